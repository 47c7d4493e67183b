#pragma once

#include <QFont>

namespace velmora {

// The windows' fonts are given by character height in pixels, as designed at 96 dpi.
inline QFont pixelFont(const QString& family, int pixels)
{
    QFont font(family);
    font.setPixelSize(pixels);
    return font;
}

}  // namespace velmora
