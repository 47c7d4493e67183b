#pragma once

class QColor;

namespace velmora {

// Describes our own controls to screen readers (AT-SPI through QAccessible): an indicator as an
// indicator with its channel and state, a link as a link that can be pressed. Installs once.
void installAccessibility();

// WCAG's contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

}  // namespace velmora
