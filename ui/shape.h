#pragma once

#include <QColor>
#include <QWidget>

namespace velmora {

// A channel's indicator: a circle with a one-pixel black outline and a solid fill.
class Shape : public QWidget {
    Q_OBJECT
public:
    explicit Shape(QWidget* parent = nullptr);

    QColor brushColor() const { return m_brush; }
    void setBrushColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_brush = Qt::white;
};

}  // namespace velmora
