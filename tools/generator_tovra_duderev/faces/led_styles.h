// The LED style registry: one painter per style name for the indicator disc
// of the status LED face control. UI thread only.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace duderev::faces::led {

// (painter, rect, lit, hovered, disabled)
using Painter = std::function<void(QPainter&, const QRectF&, bool, bool, bool)>;

// The registry in its fixed order (9 entries).
const std::vector<std::pair<QString, Painter>>& LED_STYLES();
QStringList style_names();

extern const QColor _TL_STANDARD_BLUE, _TL_STANDARD_PINK, _TL_STANDARD_RED, _TL_STANDARD_BLACK,
    _TL_STANDARD_WHITE, _TL_STANDARD_PURPLE, _TL_STANDARD_YELLOW, _TL_STANDARD_ORANGE;

// An unknown name paints "Default Green" and is reported once per run on
// standard error.
void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, bool lit,
                     bool hovered = false, bool disabled = false);

// Rebuilds every style's brushes and the shared dark state from the theme.
void rebuild_palette();

}  // namespace duderev::faces::led
