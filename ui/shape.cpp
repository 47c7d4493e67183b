#include "shape.h"

#include <QPainter>

namespace velmora {

Shape::Shape(QWidget* parent) : QWidget(parent) { setAccessibleDescription(QStringLiteral("off")); }

void Shape::setBrushColor(const QColor& color)
{
    if (m_brush == color)
        return;
    m_brush = color;
    setAccessibleDescription(color == QColor(Qt::red) ? QStringLiteral("on") : QStringLiteral("off"));
    update();
}

void Shape::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(m_brush);
    // The outline's right and bottom pixels fall inside the widget, as a 9 x 9 circle should.
    painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
}

}  // namespace velmora
