#pragma once

#include <QLabel>

namespace velmora {

// A label that reports a click (press and release over it), as the About dialog's links need.
// Its text is the classic link blue where that reads well on the background, and the palette's
// link colour (made lighter where needed) on a dark one.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyLinkColour();

    bool m_pressed = false;
    bool m_colouring = false;
};

}  // namespace velmora
