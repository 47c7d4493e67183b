#pragma once

class QWidget;

namespace velmora {

// KDE's platform theme gives every menu item and label an Alt+letter accelerator of its own;
// this window has none, so keep them off where that machinery is loaded.
void disableAutomaticAccelerators(QWidget* window);

}  // namespace velmora
