#include "linklabel.h"

#include "accessibility.h"

#include <QEvent>
#include <QMouseEvent>

namespace velmora {

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { applyLinkColour(); }

void LinkLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_colouring)
        applyLinkColour();
}

void LinkLabel::applyLinkColour()
{
    constexpr double Readable = 4.5;  // WCAG AA for text
    const QColor background = palette().color(QPalette::Window);
    QColor colour = Qt::blue;
    if (contrastRatio(colour, background) < Readable) {
        // The palette's link colour, moved towards white (or black) until it reads well.
        const QColor link = palette().color(QPalette::Link);
        const QColor towards = background.lightnessF() < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
        for (int step = 0; step <= 10; ++step) {
            const double t = step / 10.0;
            colour = QColor::fromRgbF(link.redF() + (towards.redF() - link.redF()) * t,
                                      link.greenF() + (towards.greenF() - link.greenF()) * t,
                                      link.blueF() + (towards.blueF() - link.blueF()) * t);
            if (contrastRatio(colour, background) >= Readable)
                break;
        }
    }
    if (palette().color(QPalette::WindowText) == colour)
        return;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour);
    m_colouring = true;
    setPalette(pal);
    m_colouring = false;
}

void LinkLabel::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click)
        emit clicked();
}

}  // namespace velmora
