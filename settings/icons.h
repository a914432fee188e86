// Icons drawn from the Font Awesome 5 solid icon font, named like "fa5s.play".
// UI thread only (needs the application object).
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace duderev {

// The icon of a "fa5s." name in `color`, drawn sharp at any size. An unknown
// name, or a missing icon font, gives a null icon (with one warning per name).
QIcon icon(const QString& name, const QColor& color = QColor(0xf0, 0xf0, 0xf0));

// The glyph text of a "fa5s." name, or empty.
QString icon_glyph(const QString& name);

// The family of the loaded icon font, or empty when the font is missing.
QString icon_font_family();

}  // namespace duderev
