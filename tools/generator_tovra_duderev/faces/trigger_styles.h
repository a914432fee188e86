// The trigger style registry: one painter per style name for the disc of a
// momentary trigger (24 x 24 on the face). The control keeps its title, its
// label and its mouse handling. UI thread only.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace duderev::faces::trigger {

// (painter, rect, pressed, hovered, disabled)
using Painter = std::function<void(QPainter&, const QRectF&, bool, bool, bool)>;

// The registry in its fixed order (9 entries).
const std::vector<std::pair<QString, Painter>>& TRIGGER_STYLES();
// The registry's names in registry order.
QStringList style_names();

// The fixed accents, read by name by the assistant's theme vocabulary.
extern const QColor& _TL_STANDARD_BLUE;
extern const QColor& _TL_STANDARD_PINK;
extern const QColor& _TL_STANDARD_RED;
extern const QColor& _TL_STANDARD_BLACK;
extern const QColor& _TL_STANDARD_WHITE;
extern const QColor& _TL_STANDARD_PURPLE;
extern const QColor& _TL_STANDARD_YELLOW;
extern const QColor& _TL_STANDARD_ORANGE;

// Paints with the named style; an unknown name paints "Default Green" and is
// reported once per name per run on standard error.
void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, bool is_pressed,
                     bool is_hovered = false, bool is_disabled = false);

// Rebuilds the colour cache from the current theme constants.
void rebuild_palette();

}  // namespace duderev::faces::trigger
