#include "shape.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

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
    // The scale from our pixels to the device's, whether painted on a screen or rendered into an
    // image of its own.
    const qreal scale = painter.deviceTransform().m11();
    if (qFuzzyCompare(scale, 1.0)) {
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(m_brush);
        // The outline's right and bottom pixels fall inside the widget, as a 9 x 9 circle should.
        painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
        return;
    }
    // Scaled, a one-pixel pen falls between device pixels and leaves gaps. Instead the circle is
    // worked out pixel by pixel on the device's own grid: a ring of whole device pixels around the
    // fill, each pixel covered as far as 4 x 4 samples inside it say, so it is even on every side.
    const int side = std::max(1, int(std::round(std::min(width(), height()) * scale)));
    const double ring = std::max(1.0, std::round(scale));
    const double outer = side / 2.0, inner = outer - ring;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            int inRing = 0, inFill = 0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    const double dx = x + (sx + 0.5) / 4 - outer, dy = y + (sy + 0.5) / 4 - outer;
                    const double d = std::sqrt(dx * dx + dy * dy);
                    inFill += d < inner;
                    inRing += d >= inner && d < outer;
                }
            }
            const double fill = inFill / 16.0, black = inRing / 16.0;
            image.setPixel(x, y, qRgba(int(std::lround(m_brush.red() * fill)), int(std::lround(m_brush.green() * fill)),
                                       int(std::lround(m_brush.blue() * fill)), int(std::lround(255 * (fill + black)))));
        }
    }
    painter.drawImage(QRectF(0, 0, side / scale, side / scale), image);
}

}  // namespace velmora
