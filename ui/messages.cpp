#include "messages.h"

#include <QApplication>
#include <QMessageBox>

namespace velmora {

namespace {
WarningHandler& handler()
{
    static WarningHandler h;
    return h;
}
}  // namespace

void showWarning(QWidget* parent, const QString& text)
{
    if (handler()) {
        handler()(parent, text);
        return;
    }
    QMessageBox::warning(parent, QApplication::applicationName(), text);
}

void setWarningHandler(WarningHandler h) { handler() = std::move(h); }

}  // namespace velmora
