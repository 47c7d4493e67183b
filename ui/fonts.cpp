#include "fonts.h"

#include <QAbstractButton>
#include <QLabel>

namespace velmora {

namespace {

QString textOf(const QWidget* control)
{
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->pixmap().isNull() ? label->text() : QString();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    return {};
}

// Sets the control's text one pixel smaller, at most twice, until it fits.
void shrinkToFit(QWidget* control)
{
    QFont font = control->font();
    for (int step = 0; step < 2 && textWidth(control) > textRoom(control) && font.pixelSize() > 6; ++step) {
        font.setPixelSize(font.pixelSize() - 1);
        control->setFont(font);
    }
}

}  // namespace

int textWidth(const QWidget* control)
{
    const QString text = textOf(control);
    return text.isEmpty() ? 0 : control->fontMetrics().horizontalAdvance(text);
}

int textRoom(const QWidget* control)
{
    if (qobject_cast<const QAbstractButton*>(control))
        return control->width() - 4;  // the frame and a pixel of air on each side
    return control->width();
}

void fitTexts(QWidget* window)
{
    for (QWidget* control : window->findChildren<QWidget*>()) {
        if (textOf(control).isEmpty() || textWidth(control) <= textRoom(control))
            continue;
        const auto* label = qobject_cast<QLabel*>(control);
        if (label && (label->alignment() & Qt::AlignHorizontal_Mask & ~Qt::AlignLeft) == 0) {
            // Grow rightwards, up to the next control beside it or the panel's inner edge.
            QWidget* parent = control->parentWidget();
            int limit = parent->contentsRect().right() + 1;
            const QRect g = control->geometry();
            for (const QWidget* other : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const QRect o = other->geometry();
                if (other != control && o.left() > g.left() && o.top() < g.bottom() + 1 && o.bottom() + 1 > g.top())
                    limit = std::min(limit, o.left() - 2);
            }
            control->resize(std::min(textWidth(control), limit - g.left()), g.height());
        }
        shrinkToFit(control);
    }
}

}  // namespace velmora
