/*
 * Draws a small picture of a scene, marks the part the main view shows and steers that view with
 * the left mouse button. A paint runs drawBackground, which builds the cached pixmap if there is
 * none, and then drawForeground. Scene, size and palette changes only drop the cache. scene_to_box
 * and box_to_scene read the scene rectangle and viewport size at each call, so the marker and the
 * mouse follow the same fit as the picture. The scene and the main view may be destroyed at any
 * time, so their users check for null.
 */
#include "minimap_view.h"

#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <QStyleOptionGraphicsItem>

#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::canvas {

namespace nc = node_constants;

MinimapView::MinimapView(QGraphicsView* main, QWidget* parent) : QGraphicsView(parent), main_view(main) {
    setInteractive(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    // The paint covers the whole viewport.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    _rebuild_palette();
}

void MinimapView::_rebuild_palette() {
    const QColor selection = nc::color("COLOR_SELECTION");
    viewport_pen_ = QPen(selection, 2);
    QColor fill = selection;
    // The alpha is set on a copy, so the outline pen keeps the selection colour as it is.
    fill.setAlpha(nc::integer("MINIMAP_VIEWPORT_ALPHA"));
    viewport_fill_ = QBrush(fill);
    background_ = nc::color("COLOR_BG_DEEP");
    border_ = nc::color("COLOR_BORDER_IDLE");
    setStyleSheet(QStringLiteral("QGraphicsView { background: %1; border: 2px solid %2; border-radius: 6px; }")
                      .arg(background_.name(), border_.name()));
    // The background colour is painted into the pixmap, so an old cache would still show the old
    // palette.
    _invalidate_scene_cache();
}

// The same scene is not filtered out: passing it again is how a caller forces a fresh render after
// a change in it.
void MinimapView::update_scene(QGraphicsScene* scene) {
    shown_scene = scene;
    _invalidate_scene_cache();
}

// Only schedules a repaint, so several calls before the next paint cost a single render.
void MinimapView::_invalidate_scene_cache() {
    _scene_cache.reset();
    viewport()->update();
}

// Each axis scales on its own. With a scene rectangle at (-100, -50) of 400 by 200 and a box of
// 200 by 100, scene point (100, 50) maps to (100, 50), since 200 * 200 / 400 = 100 and 100 * 100 /
// 200 = 50.
QPointF MinimapView::scene_to_box(const QPointF& p) const {
    const QRectF r = shown_scene ? shown_scene->sceneRect() : QRectF();
    const QRect box = viewport()->rect();
    if (r.width() <= 0 || r.height() <= 0) return {};
    return {(p.x() - r.left()) * box.width() / r.width(), (p.y() - r.top()) * box.height() / r.height()};
}

QPointF MinimapView::box_to_scene(const QPointF& p) const {
    const QRectF r = shown_scene ? shown_scene->sceneRect() : QRectF();
    const QRect box = viewport()->rect();
    // An empty box would divide by zero, so the scene centre is used. Points outside the box are
    // not clamped and map outside the scene rectangle.
    if (box.width() <= 0 || box.height() <= 0) return r.center();
    return {r.left() + p.x() * r.width() / box.width(), r.top() + p.y() * r.height() / box.height()};
}

void MinimapView::_rebuild_scene_cache() {
    _scene_cache.reset();
    QGraphicsScene* s = shown_scene.data();
    const QSize size = viewport()->size();
    // The cache stays empty here, so the paint shows the plain background and tries again next
    // time.
    if (!s || size.isEmpty() || s->sceneRect().isEmpty()) return;
    QPixmap pixmap(size);
    pixmap.fill(background_);
    {
        // The whole scene rectangle stretched over the box. At this size a
        // face control is far below a pixel, so every module draws its plain
        // body and nothing of its face (a full render costs as much as
        // painting the whole patch at full size); wires and other items draw
        // as they are.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r = s->sceneRect();
        // Qt applies the left factor first: the scene's corner moves to the origin and is then
        // scaled.
        const QTransform to_box = QTransform::fromTranslate(-r.left(), -r.top()) *
                                  QTransform::fromScale(size.width() / r.width(), size.height() / r.height());
        QStyleOptionGraphicsItem option;
        // Ascending order paints from back to front, so overlaps look as they do on the canvas.
        for (QGraphicsItem* item : s->items(r, Qt::IntersectsItemBoundingRect, Qt::AscendingOrder)) {
            // Only top-level items are drawn; a child is not painted separately.
            if (item->parentItem() || !item->isVisible() || item->opacity() <= 0.0) continue;
            painter.save();
            painter.setTransform(item->sceneTransform() * to_box);
            painter.setOpacity(item->opacity());
            if (auto* node = dynamic_cast<nodes::ModuleNode*>(item)) {
                node->paint_plain(&painter);
            } else {
                option.exposedRect = item->boundingRect();
                item->paint(&painter, &option, nullptr);
            }
            painter.restore();
        }
    }
    ++cache_renders;
    // The block above has ended the painter by now, which must happen before the pixmap is copied.
    _scene_cache = pixmap;
}

// The scene is never painted item by item here: the background step blits
// the cache, the foreground step draws the canvas's visible area.
void MinimapView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    drawBackground(&painter, QRectF(viewport()->rect()));
    drawForeground(&painter, QRectF(viewport()->rect()));
}

void MinimapView::drawBackground(QPainter* painter, const QRectF&) {
    painter->save();
    painter->resetTransform();
    const QRect box = viewport()->rect();
    painter->fillRect(box, background_);
    if (!_scene_cache) _rebuild_scene_cache();
    if (_scene_cache) painter->drawPixmap(box, *_scene_cache);
    painter->restore();
}

void MinimapView::drawForeground(QPainter* painter, const QRectF&) {
    if (!shown_scene || !main_view) return;
    // Read afresh at each paint, so a move of the main view shows here only after a repaint.
    // Mapping the corners one by one keeps the shape right if that view is rotated.
    const QPolygonF visible = main_view->mapToScene(main_view->viewport()->rect());
    QPolygonF box;
    for (const QPointF& p : visible) box << scene_to_box(p);
    painter->save();
    painter->resetTransform();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(viewport_pen_);
    painter->setBrush(viewport_fill_);
    painter->drawPolygon(box);
    painter->restore();
}

void MinimapView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // The pixmap has the old size and would otherwise be stretched to the new box.
    _invalidate_scene_cache();
}

void MinimapView::_pan(const QPointF& view_point) {
    if (!shown_scene || !main_view) return;
    main_view->centerOn(box_to_scene(view_point));
    // Only the marker moved, so a repaint is enough and the cache is kept.
    viewport()->update();
}

void MinimapView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _pan(event->position());
        event->accept();
        return;
    }
    QGraphicsView::mousePressEvent(event);
}

void MinimapView::mouseMoveEvent(QMouseEvent* event) {
    // Move events report no single button, so the held buttons are tested instead.
    if (event->buttons() & Qt::LeftButton) {
        _pan(event->position());
        event->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

}  // namespace duderev::canvas
