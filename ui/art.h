#pragma once

#include <QIcon>
#include <QPixmap>

namespace velmora {

// One of our own PNGs from the resources, read by Qt's built-in PNG reader without first loading
// every image-format plugin to ask whether it knows the file better.
QPixmap resourcePng(const QString& path);

// The 16-colour 32 x 32 program icon, with smooth larger renditions of the same picture for
// HiDPI taskbars and window switchers.
QIcon programIcon();

}  // namespace velmora
