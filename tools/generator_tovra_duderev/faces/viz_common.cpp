/*
 * Walks from a graphics item up to its module or out to its scene's first view, so faces can read
 * knobs and visibility without holding pointers of their own. The lookups chain: power_on() uses
 * hosting_module(), then module_value(), which ends in number_of(). A missing link gives the
 * fallback, null or false, so callers may pass null items and modules.
 */
#include "tools/generator_tovra_duderev/faces/viz_common.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::faces {

nodes::ModuleNode* hosting_module(const QGraphicsItem* item) {
    // The walk starts at the parent, so an item that is itself a module is not its own host.
    for (QGraphicsItem* p = item ? item->parentItem() : nullptr; p; p = p->parentItem())
        if (auto* m = dynamic_cast<nodes::ModuleNode*>(p)) return m;
    return nullptr;
}

namespace {
double number_of(const FaceControl* control, double fallback) {
    if (!control) return fallback;
    bool ok = false;
    const double v = control->current_value().toDouble(&ok);
    // "nan" and "inf" can parse as numbers, so the finite test sends them to the fallback too.
    return ok && std::isfinite(v) ? v : fallback;
}
}  // namespace

double module_value(const nodes::ModuleNode* module, const QString& name, double fallback) {
    if (!module) return fallback;
    // The first control with the name decides: if its value is no number, the fallback is returned
    // and later controls are not tried.
    for (const FaceControl* c : module->knobs)
        if (c && c->name == name) return number_of(c, fallback);
    return fallback;
}

double module_value_at(const nodes::ModuleNode* module, int position, double fallback) {
    if (!module || position < 0 || position >= module->knobs.size()) return fallback;
    return number_of(module->knobs[position], fallback);
}

bool power_on(const QGraphicsItem* item) { return module_value(hosting_module(item), "Power", 1.0) >= 0.5; }

CanvasHost* viz_host(const QGraphicsItem* item) {
    QGraphicsScene* scene = item ? item->scene() : nullptr;
    if (!scene || scene->views().isEmpty()) return nullptr;
    auto* canvas = dynamic_cast<canvas::DuderevCanvas*>(scene->views().first());
    return canvas ? canvas->main_app : nullptr;
}

bool visible_in_view(const QGraphicsItem* item) {
    if (!item || !item->isVisible() || !item->scene()) return false;
    const QList<QGraphicsView*> views = item->scene()->views();
    if (views.isEmpty()) return false;
    QGraphicsView* view = views.first();
    // mapToScene() returns a polygon, since a view may be rotated; its bounding rectangle can be
    // slightly larger than what is shown.
    const QRectF shown = view->mapToScene(view->viewport()->rect()).boundingRect();
    return shown.intersects(item->sceneBoundingRect());
}

void draw_panel(QPainter* p, double w, double h, double radius, const QBrush& bg, const QPen& border) {
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(border);
    p->setBrush(bg);
    p->drawRoundedRect(QRectF(0, 0, w, h), radius, radius);
}

QSizeF strip_dims(int size_opt) {
    const auto [w, h] = node_constants::display_dims("STRIP_DISPLAY_DIMS", size_opt);
    return QSizeF(w, h);
}

}  // namespace duderev::faces
