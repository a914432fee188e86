// The knob style registry: one painter per style name for the disc of every
// knob (face controls and the toolbar's knob). Titles and value texts belong
// to the knob itself. UI thread only.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace duderev::faces::knob {

// (painter, rect, value_norm, is_bipolar, raw_value, min_val, max_val,
//  is_hovered, is_disabled)
using Painter = std::function<void(QPainter&, const QRectF&, double, bool, double, double, double,
                                   bool, bool)>;

// The registry in its fixed order (37 entries).
const std::vector<std::pair<QString, Painter>>& KNOB_STYLES();
// The registry's names in registry order.
QStringList style_names();

// Accent tables: the nine colour names with their colour, none for Green.
const std::vector<std::pair<QString, std::optional<QColor>>>& _DEFAULT_ARC_ACCENTS();
const std::vector<std::pair<QString, std::optional<QColor>>>& _TL_STANDARD_ACCENTS();
extern const QColor _TL_STANDARD_GREEN;
extern const QColor _TL_STANDARD_GREEN_2;

// Paints with the named style; an unknown name paints "Default Green" and is
// reported once per run on standard error.
void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect,
                     double value_norm, bool is_bipolar, double raw_value, double min_val,
                     double max_val, bool is_hovered = false, bool is_disabled = false);

// Rebuilds the theme-derived cache of the default family.
void rebuild_palette();

}  // namespace duderev::faces::knob
