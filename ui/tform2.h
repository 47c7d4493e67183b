#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

namespace velmora {

class LinkLabel;

// The About dialog: created once, hidden, and shown modally again and again, so every showing is
// the same window, where the user last left it.
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);

    static QUrl mailTarget();
    static QUrl webTarget();

    void WebAdresseClick();
    void Label1Click();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_placed = false;

    QPushButton* OKButton = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* ProgramIcon = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* Version = nullptr;
    QLabel* Copyright = nullptr;
    LinkLabel* WebAdresse = nullptr;
    QLabel* Date = nullptr;
    LinkLabel* Label1 = nullptr;
};

}  // namespace velmora
