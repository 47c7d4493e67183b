#include "fonts.h"

#include <QAbstractButton>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>

namespace velmora {

namespace {

QString& directory()
{
    static QString dir = QStringLiteral("/usr/share/wine/fonts");
    return dir;
}

QString textOf(const QWidget* control)
{
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->pixmap().isNull() ? label->text() : QString();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    return {};
}

// The face the windows' sizes were drawn with, or its metric twin: its texts fit as drawn, and
// need no measuring (which would shape every text once more before the first paint).
bool designedFace(const QFont& font)
{
    const QString wanted = font.family();
    const QString resolved = QFontInfo(font).family();
    return resolved == wanted || (wanted == QLatin1String("Arial") && resolved == QLatin1String("Liberation Sans"));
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

QString designFontDirectory() { return directory(); }
void setDesignFontDirectory(const QString& dir) { directory() = dir; }

void loadDesignFonts()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    // Tahoma's regular face only: no text of ours is set in bold Tahoma. Not Wine's MS Sans Serif:
    // its faces are bitmaps at 13, 16 and 20 pixels only, wrong at any scale but 1, and it has no
    // bold, so the About dialog's bold product name would come out plain.
    const QString path = directory() + QStringLiteral("/tahoma.ttf");
    if (QFile::exists(path))
        QFontDatabase::addApplicationFont(path);
}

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
        if (textOf(control).isEmpty() || designedFace(control->font()) || textWidth(control) <= textRoom(control))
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
