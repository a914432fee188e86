// The switch style registry: one painter per style name for the 32 x 32
// artwork of the on/off face controls (BUTTON_STYLE for switches,
// TOGGLE_STYLE for buttons). The control keeps its title and state text.
// UI thread only.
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

namespace duderev::faces::button {

// (painter, rect, on, hovered, disabled)
using Painter = std::function<void(QPainter&, const QRectF&, bool, bool, bool)>;

// The registry in its fixed order (63 entries).
const std::vector<std::pair<QString, Painter>>& BUTTON_STYLES();
QStringList style_names();

const std::vector<std::pair<QString, std::optional<QColor>>>& _DEFAULT_ACCENTS();
const std::vector<std::pair<QString, std::optional<QColor>>>& _ILVANE_ACCENTS();
const std::vector<std::pair<QString, std::optional<QColor>>>& _BASIC_ACCENTS();

// An unknown name paints "Default Green" and is reported once per run on
// standard error (as BUTTON_STYLE, whichever key named it).
void paint_for_style(const QString& style_name, QPainter& painter, const QRectF& rect, bool on,
                     bool hovered = false, bool disabled = false);

// Rebuilds the theme-derived cache of the Default family.
void rebuild_palette();

}  // namespace duderev::faces::button
