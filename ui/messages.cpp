#include "messages.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>

#include <cmath>

namespace velmora {

namespace {

WarningHandler& handler()
{
    static WarningHandler h;
    return h;
}

// The text in lines of at most `width` pixels (a line's fractional width rounded up, as the label
// sizes itself), broken at spaces only. A word wider than a line gets a line of its own.
QString breakAtSpaces(const QString& text, const QFontMetricsF& metrics, int width)
{
    QString result;
    QString line;
    bool first = true;
    for (const QString& word : text.split(QLatin1Char(' '))) {
        const QString longer = first ? word : line + QLatin1Char(' ') + word;
        if (!first && !line.isEmpty() && std::ceil(metrics.horizontalAdvance(longer)) > width) {
            result += line + QLatin1Char('\n');
            line = word;
        } else {
            line = longer;
        }
        first = false;
    }
    return result + line;
}

}  // namespace

void showWarning(QWidget* parent, const QString& text)
{
    if (handler()) {
        handler()(parent, text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(), text, QMessageBox::Ok, parent);
    // Qt wraps a long text at half the screen (500 pixels at most), and would also break it after
    // a slash, cutting a path such as /dev/port in two. So the lines are broken here, at spaces
    // only, as wide as Qt would make them; they fit, and Qt leaves them as they are.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        const int softLimit = std::min(box.screen()->availableGeometry().width() / 2, 500);
        const int around = box.layout()->totalMinimumSize().width() - label->minimumSizeHint().width();
        box.setText(breakAtSpaces(text, QFontMetricsF(label->font()), softLimit - around));
    }
    box.exec();
}

void setWarningHandler(WarningHandler h) { handler() = std::move(h); }

}  // namespace velmora
