// What the meter and visualizer faces share: finding the hosting module and
// reading its controls by name, the power gate, reaching the tool through the
// first view of the scene, the visibility gate and the sample limit.
// UI thread only.
#pragma once

#include <QBrush>
#include <QGraphicsItem>
#include <QPen>
#include <QSizeF>
#include <QString>

#include <cmath>

namespace duderev {
class CanvasHost;
}

class QPainter;

namespace duderev::nodes {
class ModuleNode;
}

namespace duderev::faces {

// The nearest ancestor item that is a module (the item that has `knobs`).
nodes::ModuleNode* hosting_module(const QGraphicsItem* item);

// The value of the module's control named `name` read as a number;
// `fallback` when there is no module, no such control or no number.
double module_value(const nodes::ModuleNode* module, const QString& name, double fallback);
// The value of the module's control at `position` (icons included) read as
// a number; `fallback` when absent or not a number.
double module_value_at(const nodes::ModuleNode* module, int position, double fallback);

// The "Power" gate of the meters: on unless the module has a Power control
// whose value reads as a number below 0.5.
bool power_on(const QGraphicsItem* item);

// The tool of the first view of the item's scene, or null.
CanvasHost* viz_host(const QGraphicsItem* item);

// False while the item is hidden, outside a scene, the scene has no view, or
// the visible part of the first view misses the item's scene rectangle.
bool visible_in_view(const QGraphicsItem* item);

// A sample limited to -1 ... +1: NaN as 0, an infinity as the limit of its sign.
inline double limited_sample(double v) {
    if (std::isnan(v)) return 0.0;
    return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
}

// 10^(dB / 20).
inline double db_factor(double db) { return std::pow(10.0, db / 20.0); }

// The antialiased panel of a face: the rounded rectangle (0, 0, w, h) filled
// with `bg` and outlined with `border`.
void draw_panel(QPainter* p, double w, double h, double radius, const QBrush& bg, const QPen& border);

// The panel size of a sized visualizer from STRIP_DISPLAY_DIMS.
QSizeF strip_dims(int size_opt);

}  // namespace duderev::faces
