// The minimap: the whole scene the canvas shows drawn into a small box in the
// canvas's bottom-right corner, with the canvas's visible area as a
// translucent polygon on top; a click or a drag in it moves the canvas. The
// scene is rendered into one cached pixmap, dropped on structural changes and
// rebuilt at the next paint; a paint is otherwise one blit and one polygon.
#pragma once

#include <QBrush>
#include <QColor>
#include <QGraphicsView>
#include <QPen>
#include <QPixmap>
#include <QPointer>

#include <optional>

class QGraphicsScene;

namespace duderev::canvas {

class MinimapView : public QGraphicsView {
    Q_OBJECT
public:
    explicit MinimapView(QGraphicsView* main_view, QWidget* parent = nullptr);

    QPointer<QGraphicsView> main_view;
    // The scene shown. It is not attached as a view of the scene, so the
    // canvas stays the scene's first view and item updates do not reach here.
    QPointer<QGraphicsScene> shown_scene;
    std::optional<QPixmap> _scene_cache;
    // How often the scene was rendered into the cache.
    int cache_renders = 0;

    // Shows `scene` fitted whole into the box (aspect ignored); drops the cache.
    void update_scene(QGraphicsScene* scene);
    void _invalidate_scene_cache();
    void _rebuild_palette();
    void _apply_theme() { _rebuild_palette(); }
    void _rebuild_scene_cache();
    void _pan(const QPointF& view_point);

    // Scene point and minimap viewport point of each other, by the fit.
    QPointF scene_to_box(const QPointF& scene_point) const;
    QPointF box_to_scene(const QPointF& box_point) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:

    QPen viewport_pen_;
    QBrush viewport_fill_;
    QColor background_;
    QColor border_;
};

}  // namespace duderev::canvas
