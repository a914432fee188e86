// The Automation Lane's curve editor: LaneView draws the ruler, grid, loop,
// curve, nodes and tension handles of the edit pattern in beat space and
// turns the mouse into the editor's editing operations; LanePlayheadItem is
// its playhead and ZoomSlider the panel's horizontal zoom. The view keeps no
// pattern data: it reads the editor's fields, which are the model's.
#pragma once

#include <QBrush>
#include <QFont>
#include <QGraphicsObject>
#include <QGraphicsView>
#include <QPolygonF>
#include <QPen>

#include <optional>

#include "tools/generator_tovra_duderev/automation_ui/automation_curves.h"
#include "tools/generator_tovra_duderev/piano_roll/piano_roll_views.h"

namespace duderev::automation_ui {

class AutomationLaneWidget;

inline constexpr double LANE_BEAT_W = 40.0;
inline constexpr double LANE_SCENE_W = 2560.0;
inline constexpr double RULER_H = 20.0;

class LanePlayheadItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit LanePlayheadItem(double height, QGraphicsItem* parent = nullptr);
    void set_height(double height);
    double height() const { return height_; }
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
    Q_INVOKABLE void _rebuild_palette();

private:
    double height_;
    QPen pen_;
};

// The piano roll's zoom slider over 20 to 300 percent.
class ZoomSlider : public piano_roll::ZoomSlider {
    Q_OBJECT
public:
    explicit ZoomSlider(QWidget* parent = nullptr);
};

class LaneView : public QGraphicsView {
    Q_OBJECT
public:
    explicit LaneView(AutomationLaneWidget* editor, QWidget* parent = nullptr);

    void rebuild_curve();
    void invalidate_curve() { path_height_ = -1.0; }
    void set_playhead_x(std::optional<double> x);
    void set_zoom(double zoom);
    bool show_context_menu(const QPointF& scene_pos, const QPoint& screen_pos);

    // ---- mappings
    double _lane_h() const;
    static double beat_to_x(double beat) { return beat * LANE_BEAT_W; }
    static double x_to_beat(double x);
    double v_to_y(double v) const;
    double y_to_v(double y) const;
    double _snap_beat(double beat) const;
    // The scene tolerance (horizontal, vertical) of a dot of device radius r.
    std::pair<double, double> _hit_tol(double r) const;
    double _sx() const;

    // ---- hit tests (list indices)
    std::optional<int> _node_at(const QPointF& p) const;
    // The list index of the left node of the segment whose handle is under p.
    std::optional<int> _tension_at(const QPointF& p) const;
    // The handle of segment s (between beat-order neighbours s and s + 1).
    QPointF _tension_pos(const CurveNodes& sorted, std::size_t s) const;
    QString _loop_zone_at(const QPointF& p) const;
    void _drag_loop(double x);

    void _rebuild_curve_path();
    // The curve at every scene x from 0 to 2560 (empty without nodes).
    const QPolygonF& curve_path() const { return path_; }
    double curve_path_height() const { return path_height_; }

    double _zoom = 1.0;
    std::optional<int> _drag_node;
    std::optional<int> _drag_tension_seg;
    QString _loop_drag;
    std::optional<double> _playhead_x;
    LanePlayheadItem* playhead = nullptr;
    QGraphicsScene* lane_scene = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;

private:
    void _build_palette();
    // Every (list index, sorted position) in beat order.
    std::vector<int> _beat_order() const;

    AutomationLaneWidget* editor_;
    QPolygonF path_;
    double path_height_ = -1.0;
    bool shown_once_ = false;
    // The start of a drag.
    double press_y_ = 0.0, press_tension_ = 0.0;
    double press_x_ = 0.0, press_s0_ = 0.0, press_l0_ = 0.0;

    // Built once with the view.
    QBrush deep_brush_, ruler_brush_, handle_brush_, node_brush_, selected_brush_;
    QPen bar_pen_, beat_pen_, grid_pen_, center_pen_, loop_pen_, curve_pen_, text_pen_;
    QFont ruler_font_;
};

}  // namespace duderev::automation_ui
