#include "tools/generator_tovra_duderev/helpers/embedded_editors.h"

#include <QEvent>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QList>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QStyleOptionGraphicsItem>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tools/generator_tovra_duderev/nodes/wire_raster.h"

namespace duderev::helpers {

namespace {

// An editor's picture: its pixels at one scale and sub-pixel offset, as far
// as they have been rendered. Any repaint the editor asks for (an edit, a
// hover, a playhead) drops them all; the parts in sight are rendered again
// as they are painted.
struct Editor : QObject {
    QPointer<QGraphicsProxyWidget> proxy;
    QPointer<QWidget> watched;
    QImage image;
    double scale = 0.0;
    QPointF offset;  // of the editor's corner within its first pixel
    QSize size;      // of the editor the picture is of
    QRegion valid;   // the pixels of `image` that hold the editor
    int warmed = -1;  // the settle it was last rendered ahead in
    int bands = 0;    // rendered ahead in the settle `band_settle`
    int band_settle = -1;

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) valid = QRegion();
        return false;
    }
    void watch() {
        QWidget* widget = proxy ? proxy->widget() : nullptr;
        if (widget == watched) return;
        if (watched) watched->removeEventFilter(this);
        watched = widget;
        valid = QRegion();
        if (widget) widget->installEventFilter(this);
    }
    // Matches the picture to the editor at this device scale and corner
    // (viewport pixels), starting it anew when either changed.
    void follow(double s, QPointF corner) {
        const QPointF at(corner.x() - std::floor(corner.x()), corner.y() - std::floor(corner.y()));
        const QSize now = proxy->widget()->size();
        // Scrolls move the view by whole pixels: the offset within the
        // pixel stays (up to rounding).
        const bool same_offset = std::abs(at.x() - offset.x()) < 1e-6 && std::abs(at.y() - offset.y()) < 1e-6;
        if (s == scale && same_offset && now == size && !image.isNull()) return;
        scale = s;
        offset = at;
        size = now;
        valid = QRegion();
        image = QImage(int(std::ceil(now.width() * s + at.x())), int(std::ceil(now.height() * s + at.y())),
                       QImage::Format_ARGB32_Premultiplied);
    }
    // The pixels of the picture that do not hold the editor yet.
    QRegion missing() const { return QRegion(image.rect()) - valid; }
    // Its editor is in this scene and shown.
    bool shown_in(const QGraphicsScene* scene) const {
        return proxy && proxy->scene() == scene && proxy->widget() && proxy->widget()->isVisible();
    }
    QTransform to_picture() const { return QTransform(scale, 0, 0, scale, offset.x(), offset.y()); }
    // The picture's pixels that show these parts of the editor (its own
    // coordinates).
    QRegion pixels_of(const QRegion& parts) const {
        QRegion out;
        const QTransform t = to_picture();
        for (const QRect& r : parts) out += t.mapRect(QRectF(r)).toAlignedRect();
        return out & image.rect();
    }
    // Renders those pixels of the picture that do not hold the editor yet.
    void render(const QRegion& pixels) {
        const QRegion missing = pixels - valid;
        if (missing.isEmpty()) return;
        QRegion parts;
        const QTransform back = to_picture().inverted();
        for (const QRect& r : missing) parts += back.mapRect(QRectF(r)).toAlignedRect();
        QWidget* widget = proxy->widget();
        parts &= widget->rect();
        QPainter p(&image);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : missing) p.fillRect(r, Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setClipRegion(missing);
        p.setTransform(to_picture());
        if (!parts.isEmpty()) widget->render(&p, parts.boundingRect().topLeft(), parts);
        p.end();
        valid += missing;
    }
};

std::vector<std::unique_ptr<Editor>>& editors() {
    static std::vector<std::unique_ptr<Editor>> list;
    return list;
}

Editor* editor_of(const QGraphicsProxyWidget* proxy) {
    for (const auto& e : editors())
        if (e->proxy == proxy) return e.get();
    return nullptr;
}

// The view's scale and the editor's corner in viewport pixels, when the
// editor is drawn with a plain scale on a screen of one device pixel per
// pixel: what its picture is made for.
bool plain_placement(const QTransform& to_viewport, qreal device_ratio, double* scale, QPointF* corner) {
    if (device_ratio != 1.0 || !nodes::is_uniform_scale(to_viewport)) return false;
    *scale = to_viewport.m11();
    *corner = to_viewport.map(QPointF(0, 0));
    return true;
}

bool has_pending_geometry(const QWidget* widget) {
    if (widget->testAttribute(Qt::WA_PendingMoveEvent) || widget->testAttribute(Qt::WA_PendingResizeEvent))
        return true;
    for (const QObject* child : widget->children())
        if (const auto* w = qobject_cast<const QWidget*>(child); w && has_pending_geometry(w)) return true;
    return false;
}

}  // namespace

void register_embedded_editor(QGraphicsProxyWidget* proxy) {
    proxy->setCacheMode(QGraphicsItem::NoCache);
    auto& list = editors();
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& e) { return !e->proxy; }), list.end());
    auto editor = std::make_unique<Editor>();
    editor->proxy = proxy;
    // The picture goes with the editor (the entry at the next register).
    Editor* entry = editor.get();
    QObject::connect(proxy, &QObject::destroyed, entry, [entry] {
        entry->image = QImage();
        entry->valid = QRegion();
    });
    list.push_back(std::move(editor));
}

void paint_embedded_editor(QGraphicsProxyWidget* proxy, QPainter* painter, const QStyleOptionGraphicsItem* option,
                           QWidget* widget) {
    QWidget* content = proxy->widget();
    QPaintEngine* engine = painter->paintEngine();
    if (!content || !engine || painter->device()->devType() != QInternal::Widget) {
        // Into an image (a grab, a print): as Qt paints a proxy.
        proxy->QGraphicsProxyWidget::paint(painter, option, widget);
        return;
    }
    if (!content->isVisible()) return;
    QRegion exposed((option->exposedRect & proxy->rect()).toAlignedRect());
    // The area being painted is the engine's clip, in device pixels.
    bool invertible = false;
    const QTransform to_item = painter->deviceTransform().inverted(&invertible);
    const QRegion painted = engine->systemClip();
    if (invertible && to_item.type() <= QTransform::TxScale && !painted.isEmpty()) {
        QRegion within;
        for (const QRect& rect : painted) within += to_item.mapRect(QRectF(rect)).toAlignedRect();
        exposed &= within;
    }
    if (exposed.isEmpty()) return;
    Editor* editor = editor_of(proxy);
    double scale = 0.0;
    QPointF corner;
    if (!editor ||
        !plain_placement(painter->worldTransform(), painter->device()->devicePixelRatio(), &scale, &corner)) {
        content->render(painter, exposed.boundingRect().topLeft(), exposed);
        return;
    }
    editor->watch();
    editor->follow(scale, corner);
    const QRegion pixels = editor->pixels_of(exposed);
    editor->render(pixels);
    const QPoint origin(int(std::floor(corner.x())), int(std::floor(corner.y())));
    painter->save();
    painter->setWorldTransform(QTransform());
    for (const QRect& r : pixels) painter->drawImage(origin + r.topLeft(), editor->image, r);
    painter->restore();
}

void forget_editor_pictures() {
    for (const auto& e : editors()) {
        e->image = QImage();
        e->valid = QRegion();
    }
}

bool render_one_editor_ahead(const QGraphicsView* view, int settle) {
    const QGraphicsScene* scene = view->scene();
    const QRect port = view->viewport()->rect();
    const QRectF sight = view->mapToScene(port).boundingRect();
    const QRectF near = view->mapToScene(port.adjusted(-port.width(), -port.height(), port.width(), port.height()))
                            .boundingRect();
    // The nearest editor first: the one a pan brings into sight soonest.
    Editor* next = nullptr;
    double next_distance = 0.0;
    for (const auto& e : editors()) {
        if (!e->shown_in(scene)) continue;
        QGraphicsProxyWidget* proxy = e->proxy;
        if (e->warmed == settle || !proxy->isVisible() || proxy->effectiveOpacity() <= 0.0) continue;
        const QRectF at = proxy->sceneBoundingRect();
        if (!at.intersects(near)) continue;
        double scale = 0.0;
        QPointF corner;
        const QTransform to_viewport = proxy->deviceTransform(view->viewportTransform());
        if (!plain_placement(to_viewport, view->viewport()->devicePixelRatio(), &scale, &corner)) continue;
        e->watch();
        e->follow(scale, corner);
        if (e->missing().isEmpty()) continue;
        const double dx = std::max({0.0, sight.left() - at.right(), at.left() - sight.right()});
        const double dy = std::max({0.0, sight.top() - at.bottom(), at.top() - sight.bottom()});
        const double distance = dx + dy;
        if (!next || distance < next_distance) {
            next = e.get();
            next_distance = distance;
        }
    }
    if (!next) return false;
    const QRegion missing = next->missing();
    // A band of rows at a time: a pan step that comes meanwhile waits for
    // one band at most.
    constexpr int kBand = 96;
    next->render(missing & QRect(0, missing.boundingRect().top(), next->image.width(), kBand));
    if (next->band_settle != settle) {
        next->band_settle = settle;
        next->bands = 0;
    }
    // Done when whole; or, should rendering it ask for a repaint each time
    // (which drops the picture), after one picture's worth.
    ++next->bands;
    if (next->missing().isEmpty() || next->bands > next->image.height() / kBand + 1)
        next->warmed = settle;
    return true;
}

bool deliver_one_editor_layout(const QGraphicsScene* scene) {
    for (const auto& e : editors()) {
        // Far out an editor is not painted: its layouts can wait for the
        // settle after the zoom that brings its detail back.
        if (!e->shown_in(scene) || e->proxy->effectiveOpacity() <= 0.0) continue;
        if (!has_pending_geometry(e->proxy->widget())) continue;
        // A render of one pixel delivers them all first, as a paint would.
        QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
        e->proxy->widget()->render(&pixel, QPoint(), QRegion(0, 0, 1, 1));
        return true;
    }
    return false;
}

}  // namespace duderev::helpers
