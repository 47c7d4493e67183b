#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace velmora {

// Every message box the program shows goes through here, so that tests can answer it.
using WarningHandler = std::function<void(QWidget* parent, const QString& text)>;

void showWarning(QWidget* parent, const QString& text);

// Replaces the message box (tests); an empty handler brings the box back.
void setWarningHandler(WarningHandler handler);

}  // namespace velmora
