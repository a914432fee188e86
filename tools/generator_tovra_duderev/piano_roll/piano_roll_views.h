// The Piano Roll editor's three stacked views, which scroll together
// horizontally: the ruler with the loop brace, the roll with the keyboard rows
// and the notes, and the velocity lane; their scene items (playhead, loop
// brace, note) and the zoom slider. The views reach their editor only through
// RollHost. UI thread only.
#pragma once

#include <QGraphicsObject>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QSlider>

#include <optional>
#include <vector>

namespace duderev::piano_roll {

inline constexpr int KEYS = 128;
inline constexpr int KEY_H = 14;
inline constexpr int SCENE_H = KEYS * KEY_H;
inline constexpr int BEAT_W = 40;
inline constexpr int SCENE_W = 64 * 4 * BEAT_W;
inline constexpr double CANVAS_BEATS = 256.0;
inline constexpr int RULER_H = 30;
inline constexpr int VEL_H = 60;

class NoteItem;

// What the views use of the editor that holds them.
class RollHost {
public:
    virtual ~RollHost() = default;
    virtual double get_snap_beats() const { return 0.25; }
    virtual QString current_tool() const { return QStringLiteral("draw"); }
    virtual QGraphicsView* velocity_view() const { return nullptr; }
    virtual QSlider* zoom_slider() const { return nullptr; }
    virtual void _emit_changed() {}
};

// A scene that knows the editor of its view (none for a bare scene).
class RollScene : public QGraphicsScene {
    Q_OBJECT
public:
    RollScene(RollHost* host, QObject* parent) : QGraphicsScene(parent), host(host) {}
    RollHost* host;
    // The note items, in the scene's item order.
    std::vector<NoteItem*> notes() const;
};

// The host and the horizontal scale of the first view over an item's scene.
RollHost* host_of(const QGraphicsItem* item);
double horizontal_scale_of(const QGraphicsItem* item);
double snap_of(const QGraphicsItem* item);
// The editor's lane repaint, when it has a lane.
void repaint_velocity_lane(const QGraphicsItem* item);

class PlayheadItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit PlayheadItem(double height, bool has_triangle = false, QGraphicsItem* parent = nullptr);
    void set_height(double height);
    // Moves the grid-cell preview (relative to the line).
    void set_snap_preview(double x, double w);
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
    Q_INVOKABLE void _rebuild_palette() { update(); }

    double height;
    bool has_triangle;
    double snap_x = 0.0;
    double snap_w = 0.0;
    bool show_snap = false;
};

class LoopBraceItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit LoopBraceItem(QGraphicsItem* parent = nullptr);
    void set_height(double height);
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
    Q_INVOKABLE void _rebuild_palette() { update(); }
    // Sets start and length and repaints, without a signal.
    void set_loop(double start, double length);

    double start_beat = 0.0;
    double length_beats = 4.0;
    double height = RULER_H;
    QString drag_mode;  // "", "left", "right" or "center"

signals:
    void loop_changed();

protected:
    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    double handle_zone() const;
    QRectF area() const;
    double press_x_ = 0.0;
    double press_start_ = 0.0;
    double press_length_ = 0.0;
};

class NoteItem : public QGraphicsObject {
    Q_OBJECT
public:
    enum { Type = QGraphicsItem::UserType + 350 };
    NoteItem(double start_beat, int pitch, double length_beats = 1.0, double velocity = 0.8,
             QGraphicsItem* parent = nullptr);
    int type() const override { return Type; }
    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;
    Q_INVOKABLE void _rebuild_palette() { update(); }

    // Moves the item to its start and pitch and gives it its length.
    void sync_geometry();
    // The fill for a velocity, from the theme's control colour.
    static QColor fill_for_velocity(double velocity);
    // min(5 / m, 30 % of the width).
    double handle_zone() const;

    double start_beat;
    int pitch;
    double length_beats;
    double velocity;
    QString drag_mode;  // "", "move", "resize_left" or "resize_right"
    double press_start = 0.0;
    double press_length = 0.0;
    int press_pitch = 0;
    QPointF press_scene_pos;

protected:
    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
};

// The scroll bars that keep the ruler and the lane as wide as the roll.
void style_side_scrollbars(QGraphicsView* view);

class RulerView : public QGraphicsView {
    Q_OBJECT
public:
    explicit RulerView(QWidget* parent_editor);
    Q_INVOKABLE void _rebuild_palette();
    RollScene* ruler_scene;
    LoopBraceItem* loop_brace;

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
};

class RollView;

class VelocityView : public QGraphicsView {
    Q_OBJECT
public:
    VelocityView(RollScene* roll_scene, QWidget* parent_editor);
    Q_INVOKABLE void _rebuild_palette();
    RollScene* vel_scene;
    RollScene* roll_scene;

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void set_velocity_at(const QPoint& pos);
    RollHost* host_;
};

class RollView : public QGraphicsView {
    Q_OBJECT
public:
    explicit RollView(QWidget* parent_editor);
    Q_INVOKABLE void _rebuild_palette();
    RollScene* roll_scene;
    // The note being drawn by the current press, or null.
    NoteItem* creating = nullptr;

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    RollHost* host_;
    double create_press_x_ = 0.0;
    std::optional<DragMode> restore_drag_;
};

// The vertical grid of the roll and the lane: bars, beats and grid steps.
void draw_beat_grid(QPainter* painter, const QRectF& rect, double snap, const QColor& sub_beat);

class ZoomSlider : public QSlider {
    Q_OBJECT
public:
    explicit ZoomSlider(QWidget* parent = nullptr);
    Q_INVOKABLE void _rebuild_palette();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace duderev::piano_roll
