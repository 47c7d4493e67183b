#pragma once

#include <QString>

class QWidget;

namespace velmora {

// Where Debian's fonts-wine keeps Tahoma, a metric twin of the face the windows were drawn with.
// fontconfig does not index that folder.
QString designFontDirectory();
void setDesignFontDirectory(const QString& directory);  // tests

// Makes the windows' own faces known to Qt where they are installed: just those files, once.
void loadDesignFonts();

// No text is ever clipped, whatever face stands in: a left-aligned label grows to its text, up
// to the next control or its panel's edge; a centred label or a button keeps its size, and its
// text is set one or two pixels smaller where it would not fit otherwise.
void fitTexts(QWidget* window);

// The room a control's text has: a label's width, a button's inside its frame.
int textRoom(const QWidget* control);
int textWidth(const QWidget* control);

}  // namespace velmora
