/*
 * Paints the automation lane and turns mouse input into edits. The ruler, grid, curve and nodes
 * are painted in drawBackground; only the playhead is a scene item. A press picks a tension
 * handle, a loop zone, a node or empty lane, in that order, and stores drag state; moves apply it,
 * and the release clears it and commits through the editor. Zoom scales x alone, so y distances
 * are device pixels while x distances need converting. The entry points that use the model first
 * ask the editor whether it is still alive.
 */
#include "automation_lane_view.h"

#include <QActionGroup>
#include <QGraphicsProxyWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/automation_ui/automation_lane_widget.h"
#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::automation_ui {

namespace nc = node_constants;
using helpers::round_half_even;

namespace {

// Hit distances in device pixels, measured from the centre to each side; _hit_tol and
// _loop_zone_at convert them to scene units. kTensionPixels is the vertical drag that changes the
// tension by 1.
constexpr double kNodeHit = 6.5 + 3.0;
constexpr double kHandleHit = 3.5 + 3.0;
constexpr double kLoopEdge = 8.0;
constexpr double kTensionPixels = 80.0;

QPen cosmetic(const QColor& c, double w) {
    QPen p(c, w);
    // A cosmetic pen keeps its width under the view's scale; otherwise vertical lines would grow
    // thicker as the lane is zoomed in.
    p.setCosmetic(true);
    return p;
}

}  // namespace

// ---- LanePlayheadItem

LanePlayheadItem::LanePlayheadItem(double height, QGraphicsItem* parent) : QGraphicsObject(parent), height_(height) {
    setZValue(10000);
    // The line keeps its width at each zoom, while its position still follows the scene.
    setFlag(QGraphicsItem::ItemIgnoresTransformations, true);
    _rebuild_palette();
}

void LanePlayheadItem::_rebuild_palette() {
    pen_ = QPen(nc::color("COLOR_TEXT_BRIGHT"), 1.5);
    update();
}

void LanePlayheadItem::set_height(double height) {
    if (height == height_) return;
    // Must run before height_ changes, since boundingRect is computed from it and the scene has to
    // learn of the old area first.
    prepareGeometryChange();
    height_ = height;
    update();
}

QRectF LanePlayheadItem::boundingRect() const { return QRectF(-2, 0, 4, height_); }

void LanePlayheadItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(pen_);
    painter->drawLine(QPointF(0, 0), QPointF(0, height_));
}

// ---- ZoomSlider

ZoomSlider::ZoomSlider(QWidget* parent) : piano_roll::ZoomSlider(parent) {
    // The model's zoom limits of 0.2 and 3.0, times 100.
    setRange(20, 300);
    setValue(100);
    setToolTip(QStringLiteral("Horizontal Zoom (double-click to reset)"));
}

// ---- LaneView

LaneView::LaneView(AutomationLaneWidget* editor, QWidget* parent) : QGraphicsView(parent), editor_(editor) {
    lane_scene = new QGraphicsScene(this);
    lane_scene->setSceneRect(0, 0, LANE_SCENE_W, 200);
    setScene(lane_scene);
    setRenderHint(QPainter::Antialiasing, true);
    // A bar that came and went would change the viewport height, and with it the lane height that
    // v_to_y depends on.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The curve is no scene item, so the scene does not notice when it changes; the edit paths
    // therefore call update on the viewport themselves.
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    setMouseTracking(true);
    setStyleSheet(QStringLiteral("QGraphicsView { border: 1px solid %1; background: %2; }"
                                 "QScrollBar:horizontal { height: 12px; background: %3; }"
                                 "QScrollBar:vertical { width: 12px; background: %3; }"
                                 "QScrollBar::handle { background: %4; min-width: 20px; min-height: 20px; "
                                 "border-radius: 4px; margin: 2px; }"
                                 "QScrollBar::handle:hover { background: %1; }"
                                 "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }")
                      .arg(nc::text("COLOR_BORDER_IDLE"), nc::text("COLOR_BG_DEEP"), nc::text("COLOR_BG_DARK"),
                           nc::text("COLOR_HARDWARE_BG")));
    _build_palette();
    playhead = new LanePlayheadItem(_lane_h());
    playhead->hide();
    // The scene takes ownership of the playhead here, and the view owns the scene.
    lane_scene->addItem(playhead);
}

void LaneView::_build_palette() {
    deep_brush_ = QBrush(nc::color("COLOR_BG_DEEP"));
    ruler_brush_ = QBrush(nc::color("COLOR_BG_MID"));
    handle_brush_ = QBrush(nc::color("COLOR_TEXT_DIM"));
    node_brush_ = QBrush(nc::color("COLOR_CONTROL"));
    selected_brush_ = QBrush(nc::color("COLOR_TEXT_BRIGHT"));
    bar_pen_ = cosmetic(nc::color("COLOR_BORDER_IDLE"), 1.5);
    beat_pen_ = cosmetic(nc::color("COLOR_HARDWARE_BG"), 1.0);
    grid_pen_ = QPen(nc::color("COLOR_AUTOLANE_GRID"), 1.0);
    center_pen_ = QPen(nc::color("COLOR_AUTOLANE_CENTERLINE"), nc::real("AUTOLANE_CENTERLINE_WIDTH"));
    loop_pen_ = cosmetic(nc::color("COLOR_CONTROL"), 1.0);
    curve_pen_ = QPen(nc::color("COLOR_CONTROL"), 2.0);
    text_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    ruler_font_ = QFont(nc::font_app());
    ruler_font_.setPointSize(8);
    ruler_font_.setBold(true);
}

// Follows the viewport height less the ruler and a small margin. The floor of 60 keeps the
// division in y_to_v away from zero in a tiny window.
double LaneView::_lane_h() const { return std::max(60.0, double(viewport()->height()) - RULER_H - 4.0); }

double LaneView::x_to_beat(double x) { return helpers::clamp_float(x / LANE_BEAT_W, 0.0, double(LANE_BARS)); }

// Level 1 lies at the lower edge of the ruler and level 0 at the bottom of the lane. With a lane
// height of 100, level 0.25 is 75 below the ruler; y_to_v is the inverse.
double LaneView::v_to_y(double v) const { return RULER_H + (1.0 - _clamp01(v)) * _lane_h(); }

double LaneView::y_to_v(double y) const { return _clamp01(1.0 - (y - RULER_H) / _lane_h()); }

double LaneView::_snap_beat(double beat) const {
    const double g = editor_->_grid_beats();
    if (g <= 0.0) return helpers::clamp_float(beat, 0.0, double(LANE_BARS));
    // With a grid of 0.25, beat 1.3 becomes round(5.2) * 0.25 = 1.25. A grid of 0 or less above
    // means no snapping.
    return helpers::clamp_float(round_half_even(beat / g) * g, 0.0, double(LANE_BARS));
}

double LaneView::_sx() const {
    const double sx = transform().m11();
    return sx <= 1e-6 ? 1.0 : sx;
}

// Only x is divided by the zoom: at scale 2, a distance of 9.5 pixels is 4.75 scene units across
// and still 9.5 down.
std::pair<double, double> LaneView::_hit_tol(double r) const { return {r / _sx(), r}; }

std::vector<int> LaneView::_beat_order() const { return editor_->_beat_order(); }

std::optional<int> LaneView::_node_at(const QPointF& p) const {
    const auto [tx, ty] = _hit_tol(kNodeHit);
    const CurveNodes& nodes = *editor_->model()._nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A box test in list order, so of two overlapping nodes the one earlier in the list is
        // found, whatever their beats.
        if (std::fabs(beat_to_x(nodes[i].beat) - p.x()) <= tx && std::fabs(v_to_y(nodes[i].v) - p.y()) <= ty)
            return int(i);
    }
    return std::nullopt;
}

QPointF LaneView::_tension_pos(const CurveNodes& sorted, std::size_t s) const {
    const CurveNode& a = sorted[s];
    const CurveNode& b = sorted[s + 1];
    const double mid = (a.beat + b.beat) / 2.0;
    // The handle sits on the curve itself, at the middle of the segment, so it moves when the
    // tension bends the curve. The caller must ensure that s + 1 is a valid position.
    const double v = _seg_value(_clamp01(a.v), _clamp01(b.v), 0.5, a.curve, a.tension);
    return QPointF(beat_to_x(mid), v_to_y(v));
}

std::optional<int> LaneView::_tension_at(const QPointF& p) const {
    const std::vector<int> order = _beat_order();
    if (order.size() < 2) return std::nullopt;
    const CurveNodes& nodes = *editor_->model()._nodes;
    CurveNodes sorted;
    sorted.reserve(order.size());
    for (int i : order) sorted.push_back(nodes[std::size_t(i)]);
    const auto [tx, ty] = _hit_tol(kHandleHit);
    for (std::size_t s = 0; s + 1 < sorted.size(); ++s) {
        // The result is the segment's left node as an index into the unsorted node list, since
        // that node holds the curve and tension; s is only a position in beat order.
        const QPointF h = _tension_pos(sorted, s);
        if (std::fabs(h.x() - p.x()) <= tx && std::fabs(h.y() - p.y()) <= ty) return order[s];
    }
    return std::nullopt;
}

QString LaneView::_loop_zone_at(const QPointF& p) const {
    if (p.y() < 0.0 || p.y() > RULER_H) return {};
    const AutomationLaneModel& m = editor_->model();
    const double lx = beat_to_x(m._loop_start);
    const double rx = beat_to_x(m._loop_start + m._loop_length);
    const double tol = kLoopEdge / std::max(0.01, _sx());
    // The left edge is tested before the right and both before the centre, so on a loop narrower
    // than the tolerance the left edge wins.
    if (std::fabs(p.x() - lx) <= tol) return QStringLiteral("left");
    if (std::fabs(p.x() - rx) <= tol) return QStringLiteral("right");
    if (lx <= p.x() && p.x() <= rx) return QStringLiteral("center");
    return {};
}

void LaneView::_drag_loop(double x) {
    double g = editor_->_grid_beats();
    if (g <= 0.0) g = 0.25;
    const double max_beat = double(LANE_BARS);
    // The shift is measured from the press, not from the last move, so rounding to the grid does
    // not add up over a long drag.
    const double d = round_half_even((x - press_x_) / LANE_BEAT_W / g) * g;
    AutomationLaneModel& m = editor_->model();
    const double s0 = press_s0_, l0 = press_l0_;
    if (_loop_drag == QLatin1String("center")) {
        double start = std::max(0.0, round_half_even((s0 + d) / g) * g);
        // Keeps the loop end within the lane; the next line covers a loop longer than the lane,
        // where this limit is negative.
        start = std::min(max_beat - m._loop_length, start);
        m._loop_start = std::max(0.0, start);
    } else if (_loop_drag == QLatin1String("left")) {
        // The end stays fixed and at least one grid step of loop remains. With start 2, length 4
        // and grid 1, a drag of one beat to the right gives start 3 and length 3, so the end is
        // still 6.
        const double start = std::max(0.0, std::min(s0 + l0 - g, round_half_even((s0 + d) / g) * g));
        m._loop_start = start;
        m._loop_length = l0 - (start - s0);
    } else if (_loop_drag == QLatin1String("right")) {
        // At least one grid step long, then cut so that the loop does not run past the lane's end.
        double length = std::max(g, round_half_even((l0 + d) / g) * g);
        m._loop_length = std::min(max_beat - m._loop_start, length);
    }
    editor_->_on_loop_changed();
    viewport()->update();
}

void LaneView::mousePressEvent(QMouseEvent* event) {
    if (!editor_->model_alive()) return;
    if (event->button() == Qt::RightButton) {
        // Ignoring the event lets it travel on to the parent; the right-click work is in
        // show_context_menu.
        event->ignore();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    const QPointF p = mapToScene(event->position().toPoint());
    // Handles come first, so where a handle and a node overlap, a left press takes the handle.
    if (const std::optional<int> seg = _tension_at(p)) {
        _drag_tension_seg = seg;
        press_y_ = p.y();
        // The tension and y at the press are the base of the whole drag; mouseMoveEvent adds the
        // total travel to them.
        press_tension_ = (*editor_->model()._nodes)[std::size_t(*seg)].tension;
        return;
    }
    // Zones exist only on the ruler. A node at level 1 reaches into it, and there the loop is
    // grabbed rather than the node.
    if (const QString zone = _loop_zone_at(p); !zone.isEmpty()) {
        _loop_drag = zone;
        press_x_ = p.x();
        press_s0_ = editor_->model()._loop_start;
        press_l0_ = editor_->model()._loop_length;
        return;
    }
    if (const std::optional<int> node = _node_at(p)) {
        editor_->_select_node(*node, event->modifiers().testFlag(Qt::ShiftModifier));
        _drag_node = node;
        return;
    }
    if (p.y() >= RULER_H) editor_->_place_node(_snap_beat(x_to_beat(p.x())), y_to_v(p.y()));
}

void LaneView::mouseMoveEvent(QMouseEvent* event) {
    if (!editor_->model_alive()) return;
    const QPointF p = mapToScene(event->position().toPoint());
    if (!_loop_drag.isEmpty()) {
        _drag_loop(p.x());
    } else if (_drag_tension_seg) {
        // Scene y grows downward, so moving up raises the tension: 40 pixels up from 0 gives 0.5.
        const double t = helpers::clamp_float(press_tension_ + (press_y_ - p.y()) / kTensionPixels, -1.0, 1.0);
        editor_->_set_segment_tension(*_drag_tension_seg, t);
    } else if (_drag_node) {
        editor_->_move_selection(*_drag_node, _snap_beat(x_to_beat(p.x())), y_to_v(p.y()));
    } else {
        QGraphicsView::mouseMoveEvent(event);
    }
}

void LaneView::mouseReleaseEvent(QMouseEvent* event) {
    if (!editor_->model_alive()) return;
    // Only the state set by the press is tested, so a click that never moved commits too.
    if (_drag_node || _drag_tension_seg || !_loop_drag.isEmpty()) {
        _drag_node.reset();
        _drag_tension_seg.reset();
        _loop_drag.clear();
        editor_->_commit_edit();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
}

void LaneView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // The scene is as high as the viewport, from a minimum of 60, so the lane fills the view
    // without vertical scrolling.
    lane_scene->setSceneRect(0, 0, LANE_SCENE_W, std::max(60, viewport()->height()));
    playhead->set_height(_lane_h());
    if (_playhead_x) playhead->setPos(*_playhead_x, RULER_H);
    // The stored points hold y values for the old lane height.
    _rebuild_curve_path();
}

void LaneView::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    // The lane opens on its first beat.
    if (!shown_once_) {
        shown_once_ = true;
        horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
    }
}

bool LaneView::show_context_menu(const QPointF& p, const QPoint& screen_pos) {
    // The return value tells the caller whether the click was used: true after a tension reset or
    // an opened menu, false when neither a handle nor a node was hit.
    if (!editor_->model_alive()) return false;
    const std::optional<int> seg = _tension_at(p);
    std::optional<int> node = _node_at(p);
    AutomationLaneModel& m = editor_->model();
    // When both are hit, the nearer one is taken. x distances are multiplied by the zoom to
    // compare in device pixels, and a tie goes to the node.
    if (seg && node) {
        const double sx = _sx();
        const CurveNode& n = (*m._nodes)[std::size_t(*node)];
        const std::vector<int> order = _beat_order();
        CurveNodes sorted;
        for (int i : order) sorted.push_back((*m._nodes)[std::size_t(i)]);
        // seg is an index into the node list, while _tension_pos expects a position in beat order.
        const auto pos = std::size_t(std::find(order.begin(), order.end(), *seg) - order.begin());
        const QPointF h = _tension_pos(sorted, pos);
        const double ndx = (beat_to_x(n.beat) - p.x()) * sx, ndy = v_to_y(n.v) - p.y();
        const double hdx = (h.x() - p.x()) * sx, hdy = h.y() - p.y();
        if (ndx * ndx + ndy * ndy > hdx * hdx + hdy * hdy) node.reset();
    }
    if (seg && !node) {
        (*m._nodes)[std::size_t(*seg)].tension = 0.0;
        // A right click on a handle straightens the segment by setting its tension to 0, and is
        // committed as an edit of its own without a menu.
        editor_->_commit_edit();
        return true;
    }
    if (!node) return false;

    QWidget* parent = nullptr;
    // The editor may be embedded in a graphics scene; the menu then belongs to the window that
    // shows that scene. Without such a window the parent stays null.
    if (QGraphicsProxyWidget* proxy = editor_->graphicsProxyWidget();
        proxy && proxy->scene() && !proxy->scene()->views().isEmpty())
        parent = proxy->scene()->views().first()->window();
    // Shown without a loop of its own; it goes once closed, and an item's
    // edit runs after the menu's handler has returned.
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
                                      "QMenu::item:selected { background-color: %4; }")
                           .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_BORDER_IDLE"),
                                nc::text("COLOR_AUDIO")));
    const int index = *node;
    // The queued actions run later, when the editor may be gone, so they hold a guarded pointer
    // and a copy of the index instead of references to this call's locals.
    QPointer<AutomationLaneWidget> editor(editor_);
    connect(menu->addAction(QStringLiteral("Delete")), &QAction::triggered, editor_, [editor, index] {
        if (editor) editor->_delete_node(index);
    }, Qt::QueuedConnection);
    if (m._selection.size() == 1 && editor_->_has_left_segment(index)) {
        // The segment that ends at the clicked node is shaped by the node on its left, so the
        // chosen curve is stored there. The submenu is offered only with one node selected.
        const int owner = *editor_->_left_node_index(index);
        menu->addSeparator();
        QMenu* sub = menu->addMenu(QStringLiteral("Curve"));
        const nlohmann::ordered_json names = nc::get("AUTOLANE_CURVE_TYPES");
        const int current = (*m._nodes)[std::size_t(owner)].curve;
        // The position of a name in the list is the curve number, as in dump_curve.
        for (std::size_t c = 0; c < names.size(); ++c) {
            QAction* a = sub->addAction(QString::fromStdString(names[c].get<std::string>()));
            a->setCheckable(true);
            a->setChecked(int(c) == current);
            connect(a, &QAction::triggered, editor_, [editor, owner, c] {
                if (editor) editor->_set_segment_curve(owner, int(c));
            }, Qt::QueuedConnection);
        }
    }
    // Returns at once with the menu still open.
    menu->popup(screen_pos);
    return true;
}

void LaneView::rebuild_curve() {
    _rebuild_curve_path();
    viewport()->update();
}

void LaneView::_rebuild_curve_path() {
    const double h = _lane_h();
    path_.clear();
    if (!editor_->model_alive()) return;
    const CurveNodes sorted = editor_->_sorted_nodes();
    if (!sorted.empty()) {
        const int last = int(LANE_SCENE_W);
        path_.reserve(last + 1);
        // One point per scene unit, so an index into path_ is also its x; drawBackground relies on
        // this to find the exposed part. Zooming needs no rebuild, as the points are in scene
        // units.
        for (int x = 0; x <= last; ++x)
            path_.append(QPointF(x, RULER_H + (1.0 - curve_value_at_beat(sorted, x / LANE_BEAT_W)) * h));
    }
    // Remembers the height the points were made for, so drawBackground can tell when they are out
    // of date.
    path_height_ = h;
}

void LaneView::set_playhead_x(std::optional<double> x) {
    if (!x) {
        playhead->hide();
        // Forgetting the position lets the next one pass the comparison below, even if it is the
        // same, and show the line again.
        _playhead_x.reset();
        return;
    }
    // A move within the same rounded unit is skipped, which saves a repaint.
    if (_playhead_x && round_half_even(*x) == round_half_even(*_playhead_x)) return;
    _playhead_x = x;
    playhead->setPos(*x, RULER_H);
    if (!playhead->isVisible()) {
        playhead->set_height(_lane_h());
        playhead->show();
    }
}

void LaneView::set_zoom(double zoom) {
    _zoom = zoom;
    // The vertical scale stays 1; _hit_tol and the tension drag depend on it.
    setTransform(QTransform::fromScale(zoom, 1.0));
    viewport()->update();
}

void LaneView::drawBackground(QPainter* painter, const QRectF& rect) {
    if (!editor_->model_alive()) {
        painter->fillRect(rect, deep_brush_);
        return;
    }
    const AutomationLaneModel& m = editor_->model();
    const double h = _lane_h();
    // The viewport height can differ from the one the path was built for, so it is checked on each
    // paint.
    if (path_height_ != h) _rebuild_curve_path();
    const double top = RULER_H, bottom = RULER_H + h;

    painter->fillRect(rect, deep_brush_);
    painter->fillRect(QRectF(0, 0, LANE_SCENE_W, RULER_H), ruler_brush_);

    // Ruler: bar lines with their numbers, beat ticks.
    const QTransform to_device = painter->transform();
    for (int b = 0; b <= LANE_BARS; ++b) {
        const double x = b * LANE_BEAT_W;
        if (b % 4 == 0) {
            painter->setPen(bar_pen_);
            painter->drawLine(QPointF(x, 0), QPointF(x, RULER_H));
        } else {
            painter->setPen(beat_pen_);
            painter->drawLine(QPointF(x, 10), QPointF(x, RULER_H));
        }
    }
    // Grid.
    const double g = editor_->_grid_beats();
    if (g > 0.0) {
        painter->setPen(grid_pen_);
        // Each line is computed as k * g rather than by repeated adding, and the tolerance keeps
        // the line at beat 64 when rounding lands just above it.
        for (int k = 0; k * g <= LANE_BARS + 1e-6; ++k) {
            const double x = beat_to_x(k * g);
            painter->drawLine(QPointF(x, top), QPointF(x, bottom));
        }
    }
    // The centre line appears only in bipolar mode, where _polarity is true.
    if (m._polarity) {
        painter->setPen(center_pen_);
        const double y = v_to_y(0.5);
        painter->drawLine(QPointF(0, y), QPointF(LANE_SCENE_W, y));
    }
    // Loop lines, curve, loop brace.
    const double lx = beat_to_x(m._loop_start), rx = beat_to_x(m._loop_start + m._loop_length);
    painter->setPen(loop_pen_);
    painter->drawLine(QPointF(lx, top), QPointF(lx, bottom));
    painter->drawLine(QPointF(rx, top), QPointF(rx, bottom));
    painter->setPen(curve_pen_);
    painter->setBrush(Qt::NoBrush);
    if (!path_.isEmpty()) {
        // The points lie one scene pixel apart from x 0: only the exposed stretch is stroked.
        const int first = std::clamp(int(std::floor(rect.left())) - 2, 0, int(path_.size()) - 1);
        // Extra points on both sides let the line run past the exposed edge without a gap. For an
        // area from 100 to 200, points 98 to 202 are drawn; the clamps keep at least one point
        // inside the path.
        const int end = std::clamp(int(std::ceil(rect.right())) + 3, first + 1, int(path_.size()));
        painter->drawPolyline(path_.constData() + first, end - first);
    }
    {
        QColor fill = nc::color("COLOR_CONTROL");
        const QColor edge = fill;
        fill.setAlpha(nc::integer("LOOP_BRACE_ALPHA"));
        const QRectF brace(lx, 0, std::max(0.0, rx - lx), RULER_H);
        painter->fillRect(brace, QBrush(fill));
        painter->setPen(QPen(edge, 3.0));
        painter->drawLine(brace.topLeft(), brace.topRight());
        painter->setPen(QPen(edge, 2.0));
        painter->drawLine(brace.topLeft(), brace.bottomLeft());
        painter->drawLine(brace.topRight(), brace.bottomRight());
    }

    // Dots and bar numbers at a constant device size.
    painter->save();
    // Under the horizontal scale the circles would become ellipses and the digits would stretch,
    // so they are drawn in device coordinates.
    painter->resetTransform();
    painter->setFont(ruler_font_);
    painter->setPen(text_pen_);
    for (int b = 0; b <= LANE_BARS; b += 4) {
        const QPointF at = to_device.map(QPointF(b * LANE_BEAT_W + 3, 0));
        // Four beats make a bar, counted from 1: beat 8 is labelled 3.
        painter->drawText(QRectF(at.x(), at.y(), 40, 20), Qt::AlignLeft | Qt::AlignVCenter, QString::number(b / 4 + 1));
    }
    painter->setPen(Qt::NoPen);
    const CurveNodes& nodes = *m._nodes;
    // A handle belongs to a segment, which takes two nodes. Handles are painted first, so a node
    // that overlaps one stays on top.
    if (nodes.size() >= 2) {
        const CurveNodes sorted = editor_->_sorted_nodes();
        painter->setBrush(handle_brush_);
        const double r = nc::real("AUTOLANE_TENSION_RADIUS");
        for (std::size_t s = 0; s + 1 < sorted.size(); ++s)
            painter->drawEllipse(to_device.map(_tension_pos(sorted, s)), r, r);
    }
    const double r_node = nc::real("AUTOLANE_NODE_RADIUS"), r_sel = nc::real("AUTOLANE_NODE_RADIUS_SELECTED");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The selection stores positions in the unsorted list, so this loop runs over that list
        // and not over the sorted copy.
        const bool selected = m._selection.count(int(i)) > 0;
        painter->setBrush(selected ? selected_brush_ : node_brush_);
        const double r = selected ? r_sel : r_node;
        painter->drawEllipse(to_device.map(QPointF(beat_to_x(nodes[i].beat), v_to_y(nodes[i].v))), r, r);
    }
    painter->restore();
}

}  // namespace duderev::automation_ui
