// The canvas's two companions: the minimap in its bottom-right corner and
// the quick search that Tab opens at the pointer.
#include <QCursor>
#include <QPointer>
#include <QTimer>
#include <QPolygonF>
#include <QRegion>
#include <QEvent>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QPixmapCache>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <memory>

#include "duderev_canvas.h"
#include "minimap_view.h"
#include "node_search_popup.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/wire_raster.h"

namespace duderev::canvas {

namespace nc = node_constants;

namespace {

// Repaints the minimap when the canvas's visible area has moved (scrolling,
// zooming): a blit and a polygon, never a render of the scene. Looked at on
// every paint of the canvas's viewport; a paint that shows the same area
// (item updates, the minimap's own repaint beneath it) costs nothing.
class MinimapFollower : public QObject {
public:
    MinimapFollower(MinimapView* minimap, QGraphicsView* view) : QObject(view), minimap_(minimap), view_(view) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && minimap_ && minimap_->isVisible() && view_) {
            const QPolygonF area = view_->mapToScene(view_->viewport()->rect());
            if (area != last_area_) {
                last_area_ = area;
                minimap_->viewport()->update();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<MinimapView> minimap_;
    QPointer<QGraphicsView> view_;
    QPolygonF last_area_;
};

QSize minimap_box(const QString& size) {
    const char* key = size == QLatin1String("Small")   ? "MINIMAP_SMALL"
                      : size == QLatin1String("Large") ? "MINIMAP_LARGE"
                                                       : "MINIMAP_MEDIUM";
    const auto& pair = nc::get(key);
    return {pair[0].get<int>(), pair[1].get<int>()};
}

}  // namespace

QPoint quick_search_spot(const QPoint& cursor, const QSize& popup, const QRect& area) {
    QPoint spot = cursor;
    // Near the lower or the right edge the popup opens upward or leftward.
    if (spot.y() + popup.height() > area.bottom() + 1) spot.ry() -= popup.height();
    if (spot.x() + popup.width() > area.right() + 1) spot.rx() -= popup.width();
    spot.setX(std::clamp(spot.x(), area.left(), std::max(area.left(), area.right() + 1 - popup.width())));
    spot.setY(std::clamp(spot.y(), area.top(), std::max(area.top(), area.bottom() + 1 - popup.height())));
    return spot;
}

void DuderevCanvas::_build_minimap() {
    // A child of the viewport, not beside it: a sibling drawn over the
    // viewport makes every scroll of the viewport repaint all of it instead
    // of moving its pixels and painting the strip that came into sight.
    minimap = new MinimapView(this, viewport());
    minimap->hide();
    minimap->update_scene(current_scene());
    connect(this, &DuderevCanvas::graph_changed, minimap, [this] { minimap->_invalidate_scene_cache(); });
    for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, minimap, [this] { minimap->viewport()->update(); });
    viewport()->installEventFilter(new MinimapFollower(minimap, this));
}

void DuderevCanvas::toggle_minimap(bool visible) {
    minimap_visible = visible;
    if (!minimap) return;
    if (!visible) {
        minimap->hide();
        return;
    }
    _update_minimap_geometry();
    minimap->update_scene(current_scene());
    minimap->show();
    minimap->raise();
}

void DuderevCanvas::set_minimap_size(const QString& size) {
    minimap_size = (size == QLatin1String("Small") || size == QLatin1String("Large")) ? size
                                                                                      : QStringLiteral("Medium");
    _update_minimap_geometry();
}

void DuderevCanvas::_update_minimap_geometry() {
    if (!minimap) return;
    const QSize box = minimap_box(minimap_size);
    const int margin = nc::integer("MINIMAP_MARGIN");
    const int x = std::max(0, width() - box.width() - margin);
    const int y = std::max(0, height() - box.height() - margin);
    // In the canvas's coordinates; the minimap lives in the viewport.
    const QPoint at = QPoint(x, y) - viewport()->pos();
    minimap->setGeometry(at.x(), at.y(), box.width(), box.height());
}

void DuderevCanvas::scrollContentsBy(int dx, int dy) {
    QGraphicsView::scrollContentsBy(dx, dy);
    if (dx == 0 && dy == 0) return;
    // Once the view stands still, the embedded editors' layouts catch up
    // and those near sight are rendered ahead.
    settle_editors_later();
    // The viewport's pixels moved with its children: the minimap goes back to
    // its corner (Qt repaints where it was and where it is).
    if (minimap && minimap->isVisible()) _update_minimap_geometry();
    // The watermark stays in the middle of the viewport while the scene moves:
    // where it has pixels is painted again, and so is where the moved pixels
    // took them.
    if (!current_capsule && _watermark_pixmap) {
        const QRegion at = _watermark_region();
        const QRegion changed = at + at.translated(dx, dy);
        viewport()->update(changed - _covered_by_modules(changed.boundingRect()));
    }
}

QRegion DuderevCanvas::_covered_by_modules(const QRect& area) const {
    // A module's body moved with the scroll and hides the canvas under it:
    // the pixels the scroll brought there are already right.
    // Far out the bodies are small and many, and a few pixels each: not
    // worth the lookup.
    QGraphicsScene* scene = current_scene();
    if (!scene || area.isEmpty() || transform().m11() < nodes::ModuleNode::LOW_DETAIL_SCALE) return {};
    QRegion covered;
    const QTransform to_view = viewportTransform();
    // Unsorted, by bounding rectangle: a lookup of the index alone.
    const QList<QGraphicsItem*> near =
        scene->items(mapToScene(area).boundingRect(), Qt::IntersectsItemBoundingRect, Qt::SortOrder(-1));
    for (QGraphicsItem* item : near) {
        auto* module = dynamic_cast<nodes::ModuleNode*>(item);
        if (!module) continue;
        const QRectF body = module->opaque_rect();
        const QTransform to_pixels = module->sceneTransform() * to_view;
        if (body.isEmpty() || !nodes::is_uniform_scale(to_pixels)) continue;
        const QRectF at = to_pixels.mapRect(body);
        // Only the pixels it covers whole.
        const QPoint top_left(int(std::ceil(at.left())), int(std::ceil(at.top())));
        const QPoint past(int(std::floor(at.right())), int(std::floor(at.bottom())));
        if (past.x() > top_left.x() && past.y() > top_left.y()) covered += QRect(top_left, past - QPoint(1, 1));
    }
    return covered;
}

void DuderevCanvas::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    _update_minimap_geometry();
    make_room_for_item_pictures();
}

void DuderevCanvas::make_room_for_item_pictures() const {
    // Modules, their knobs and fields and the editors inside them keep their
    // pictures in the shared pixmap cache, in viewport pixels and layered: a
    // module partly in sight keeps all of its picture. With less room than
    // several viewports' worth the pictures in sight push each other out and
    // every pan paints them all again. The room only grows, up to 256 MB: a
    // picture takes memory only while it is kept.
    constexpr qint64 kViewports = 4;
    constexpr qint64 kMostKb = 256 * 1024;
    const qreal ratio = std::max<qreal>(1.0, viewport()->devicePixelRatioF());
    const qint64 pixels =
        qint64(std::ceil(viewport()->width() * ratio)) * qint64(std::ceil(viewport()->height() * ratio));
    const qint64 kb = std::min((pixels * 4 * kViewports + 1023) / 1024, kMostKb);
    if (kb > QPixmapCache::cacheLimit()) QPixmapCache::setCacheLimit(int(kb));
}

bool DuderevCanvas::event(QEvent* event) {
    // Tab opens the quick search instead of moving the keyboard focus; a face
    // text field keeps its own Tab, also from the window-wide Tab shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && face_field_has_focus()) {
            event->accept();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) &&
            !face_field_has_focus()) {
            event->accept();
            _show_quick_search();
            return true;
        }
    }
    return QGraphicsView::event(event);
}

void DuderevCanvas::_show_quick_search(std::optional<QPoint> global_pos) {
    const QPoint global = global_pos ? *global_pos : QCursor::pos();
    const QPointF scene_point = mapToScene(viewport()->mapFromGlobal(global));
    const nlohmann::ordered_json cache = main_app ? main_app->user_module_cache() : nlohmann::ordered_json::object();
    // The search opens without a loop of its own; the choice is placed once
    // the search's own key or click handler has returned.
    auto* popup = new NodeSearchPopup(window(), catalogue::MODULE_REGISTRY(), cache);
    QWidget* frame = window();
    popup->move(quick_search_spot(global, popup->size(), QRect(frame->mapToGlobal(QPoint(0, 0)), frame->size())));
    connect(popup, &QDialog::accepted, this, [this, popup, scene_point] {
        const auto chosen = popup->get_selected_node();
        QTimer::singleShot(0, this, [this, chosen, scene_point] {
            const auto& [module, path] = chosen;
            _last_click_pos = scene_point;
            if (path) emit load_module_requested(scene_point, *path);
            else if (module) add_node(*module, scene_point.x(), scene_point.y());
        });
    });
    connect(popup, &QDialog::finished, popup, &QObject::deleteLater);
    popup->open();
}

}  // namespace duderev::canvas
