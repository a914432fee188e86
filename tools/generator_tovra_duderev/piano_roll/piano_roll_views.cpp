/*
 * Draws and edits the piano roll: the note grid, the ruler with its loop brace, the velocity lane
 * and the playhead. The notes live as items in the roll's scene, and the velocity lane reads them
 * from there and keeps no copies. Dragged notes and the brace compute from values captured at the
 * press, in steps of the host's snap. Note and velocity edits are reported to the RollHost found
 * among the parent widgets, while the brace emits a signal. Scene units stay fixed, so sizes meant
 * in screen pixels are divided by the view's horizontal scale.
 */
#include "piano_roll_views.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::piano_roll {

namespace nc = node_constants;
using helpers::round_half_even;

namespace {

QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(std::clamp(alpha, 0, 255));
    return c;
}

// A cosmetic pen keeps its width in pixels, so grid lines do not thicken when the view is scaled.
QPen cosmetic(const QColor& c, double width) {
    QPen pen(c, width);
    pen.setCosmetic(true);
    return pen;
}

// round(value / step) x step, half to even.
double snapped(double value, double step) { return round_half_even(value / step) * step; }

// The search starts at the widget itself. It gives null when no parent is a RollHost; the views
// then fall back to a snap of 0.25 and report nothing.
RollHost* host_of_widget(QWidget* w) {
    for (; w; w = w->parentWidget())
        if (auto* host = dynamic_cast<RollHost*>(w)) return host;
    return nullptr;
}

// The side variant is invisible but just as wide, 12 px, as the roll's own bar. The ruler and the
// velocity lane so lose the same strip on the right and their viewports can line up with the
// roll's.
QString scrollbar_style(bool roll) {
    const QString dark = nc::color("COLOR_BG_DARK").name();
    if (!roll)
        return QStringLiteral("QScrollBar:vertical { width: 12px; background: transparent; border: none; }"
                              "QScrollBar::handle:vertical { background: transparent; }"
                              "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
                              "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
    const QString handle = nc::color("COLOR_HARDWARE_BG").name();
    const QString hover = nc::color("COLOR_BORDER_IDLE").name();
    return QStringLiteral("QScrollBar:vertical { width: 12px; background: %1; border: none; margin: 0px; }"
                          "QScrollBar:horizontal { height: 12px; background: %1; border: none; margin: 0px; }"
                          "QScrollBar::handle:vertical { background: %2; min-height: 20px; border-radius: 4px; margin: 2px; }"
                          "QScrollBar::handle:horizontal { background: %2; min-width: 20px; border-radius: 4px; margin: 2px; }"
                          "QScrollBar::handle:hover { background: %3; }"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(dark, handle, hover);
}

void common_view_setup(QGraphicsView* view) {
    view->setFrameShape(QFrame::NoFrame);
    view->setCacheMode(QGraphicsView::CacheNone);
    // Only changed areas are repainted, so an item that moves or grows must announce it through
    // prepareGeometryChange.
    view->setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setRenderHint(QPainter::Antialiasing, false);
    // Without an anchor, a change of the transform does not make the view scroll by itself.
    view->setTransformationAnchor(QGraphicsView::NoAnchor);
}

}  // namespace

// The static cast rests on the type number alone, so no other item in this scene may use
// NoteItem::Type. The order is the stacking order, bottom first.
std::vector<NoteItem*> RollScene::notes() const {
    std::vector<NoteItem*> out;
    const QList<QGraphicsItem*> all = items(Qt::AscendingOrder);
    out.reserve(std::size_t(all.size()));
    for (QGraphicsItem* item : all)
        if (item->type() == NoteItem::Type) out.push_back(static_cast<NoteItem*>(item));
    return out;
}

RollHost* host_of(const QGraphicsItem* item) {
    auto* scene = item ? dynamic_cast<RollScene*>(item->scene()) : nullptr;
    return scene ? scene->host : nullptr;
}

// Reads the scale of the scene's first view, so a scene shown in several views follows that one.
// The result is always positive, which lets callers divide by it.
double horizontal_scale_of(const QGraphicsItem* item) {
    if (!item || !item->scene() || item->scene()->views().isEmpty()) return 1.0;
    const double m = item->scene()->views().first()->transform().m11();
    return m > 0.0 ? m : 1.0;
}

double snap_of(const QGraphicsItem* item) {
    RollHost* host = host_of(item);
    const double snap = host ? host->get_snap_beats() : 0.25;
    // The drags divide by the snap, so zero or a negative value must not get through.
    return snap > 0.0 ? snap : 0.25;
}

// The lane paints the notes from the roll's scene, so updating a note item repaints the roll but
// not the lane. Whoever changes a note has to ask for this as well.
void repaint_velocity_lane(const QGraphicsItem* item) {
    if (RollHost* host = host_of(item))
        if (QGraphicsView* lane = host->velocity_view()) lane->viewport()->update();
}

// ---- PlayheadItem

PlayheadItem::PlayheadItem(double height, bool has_triangle, QGraphicsItem* parent)
    : QGraphicsObject(parent), height(height), has_triangle(has_triangle) {
    // Above the brace at 100 and the notes at 50.
    setZValue(10000);
}

void PlayheadItem::set_height(double h) {
    if (h == height) return;
    // Has to come before the new height is stored, since the scene needs the old rectangle to
    // clear it.
    prepareGeometryChange();
    height = h;
}

void PlayheadItem::set_snap_preview(double x, double w) {
    prepareGeometryChange();
    snap_x = x;
    snap_w = w;
    update();
}

// The preview can reach past the line on either side: with snap_x at -20 and snap_w at 40 the
// rectangle runs from -20 to 20. As show_snap alters the result, flipping it also calls for
// prepareGeometryChange first. The 6 units at each side hold the triangle, which is 5 wide to
// either side.
QRectF PlayheadItem::boundingRect() const {
    double left = -6.0, right = 6.0;
    if (show_snap) {
        left = std::min(-6.0, snap_x);
        right = std::max(6.0, snap_x + snap_w);
    }
    return QRectF(left, 0.0, right - left, height);
}

void PlayheadItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (show_snap) painter->fillRect(QRectF(snap_x, 0.0, snap_w, height), nc::color("COLOR_PIANO_PLAYHEAD_SNAP"));
    painter->setPen(QPen(nc::color("COLOR_PIANO_PLAYHEAD"), 2));
    painter->drawLine(QPointF(0.0, 0.0), QPointF(0.0, height));
    if (has_triangle) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(nc::color("COLOR_PIANO_PLAYHEAD_MARKER"));
        const QPointF tri[3] = {{-5.0, 0.0}, {5.0, 0.0}, {0.0, 10.0}};
        painter->drawPolygon(tri, 3);
    }
}

// ---- LoopBraceItem

LoopBraceItem::LoopBraceItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
    setZValue(100);
    setAcceptHoverEvents(true);
}

void LoopBraceItem::set_height(double h) {
    prepareGeometryChange();
    height = h;
}

// Emits nothing, so a loop set from code does not come back as an edit by the user.
void LoopBraceItem::set_loop(double start, double length) {
    prepareGeometryChange();
    start_beat = start;
    length_beats = length;
    update();
}

QRectF LoopBraceItem::area() const { return QRectF(start_beat * BEAT_W, 0.0, length_beats * BEAT_W, height); }

// The outline is up to 3 wide and centred on the area's edge, so part of it falls outside the
// area.
QRectF LoopBraceItem::boundingRect() const { return area().adjusted(-10, -10, 10, 10); }

void LoopBraceItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing, false);
    const QColor control = nc::color("COLOR_CONTROL");
    const QRectF r = area();
    painter->fillRect(r, with_alpha(control, nc::integer("LOOP_BRACE_ALPHA")));
    painter->setPen(QPen(control, 3));
    painter->drawLine(r.topLeft(), r.topRight());
    painter->setPen(QPen(control, 2));
    painter->drawLine(r.topLeft(), r.bottomLeft());
    painter->drawLine(r.topRight(), r.bottomRight());
    // The grip lines are inset by 10 at the top and the bottom, so at a height of 20 or less they
    // would have no length or run backwards.
    if (r.height() > 20) {
        painter->drawLine(QPointF(r.left() + 4, r.top() + 10), QPointF(r.left() + 4, r.bottom() - 10));
        painter->drawLine(QPointF(r.right() - 4, r.top() + 10), QPointF(r.right() - 4, r.bottom() - 10));
    }
}

// Eight screen pixels at any zoom: at a scale of 0.5 this is 16 scene units.
double LoopBraceItem::handle_zone() const { return 8.0 / horizontal_scale_of(this); }

// Makes the same edge test as the press, so the cursor shows beforehand whether a drag will resize
// or move.
void LoopBraceItem::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
    const double x = event->scenePos().x();
    const double zone = handle_zone();
    const bool edge = std::abs(x - start_beat * BEAT_W) <= zone || std::abs(x - (start_beat + length_beats) * BEAT_W) <= zone;
    setCursor(edge ? Qt::SizeHorCursor : Qt::SizeAllCursor);
}

void LoopBraceItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // An ignored press travels on to whatever lies beneath or around the item; the views and
        // the slider treat the right button the same way.
        event->ignore();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QGraphicsObject::mousePressEvent(event);
        return;
    }
    const double x = event->scenePos().x();
    const double zone = handle_zone();
    // The left edge is tested first, so on a loop narrow enough for both zones to cover the
    // pointer the drag resizes from the left.
    if (std::abs(x - start_beat * BEAT_W) <= zone) drag_mode = QStringLiteral("left");
    else if (std::abs(x - (start_beat + length_beats) * BEAT_W) <= zone) drag_mode = QStringLiteral("right");
    else drag_mode = QStringLiteral("center");
    // Every move is measured from these values and not from the previous move, so rounding does
    // not add up along a drag.
    press_x_ = x;
    press_start_ = start_beat;
    press_length_ = length_beats;
    event->accept();
}

void LoopBraceItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (drag_mode.isEmpty()) return;
    const double snap = snap_of(this);
    // With a snap of 0.25, a pull of 0.6 beats is 2.4 steps, rounds to 2 and gives 0.5.
    const double d = snapped((event->scenePos().x() - press_x_) / BEAT_W, snap);
    prepareGeometryChange();
    if (drag_mode == QStringLiteral("center")) {
        // Snapped a second time so that a loop starting off the grid lands on it: 0.1 + 0.5 = 0.6
        // becomes 0.5. The length stays, and the limits keep the whole loop on the canvas.
        double s = snapped(press_start_ + d, snap);
        s = std::min(std::max(s, 0.0), CANVAS_BEATS - length_beats);
        start_beat = s;
    } else if (drag_mode == QStringLiteral("left")) {
        double s = snapped(press_start_ + d, snap);
        // The right edge stays where it was and the start stops one snap before it. A loop from 4
        // with length 8, pulled to 6, gets the length 8 - (6 - 4) = 6 and still ends at 12.
        s = std::min(std::max(s, 0.0), press_start_ + press_length_ - snap);
        length_beats = press_length_ - (s - press_start_);
        start_beat = s;
    } else {
        double l = snapped(press_length_ + d, snap);
        // The start stays; the length runs from one snap to whatever is left of the canvas.
        l = std::min(std::max(l, snap), CANVAS_BEATS - start_beat);
        length_beats = l;
    }
    update();
    // Sent on every move, so listeners follow the drag live and must cope with many calls.
    emit loop_changed();
}

void LoopBraceItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    update();
    // Sent while drag_mode is still set, and after a plain click too.
    emit loop_changed();
    drag_mode.clear();
    setCursor(Qt::ArrowCursor);
}

// ---- NoteItem

NoteItem::NoteItem(double start, int p, double length, double vel, QGraphicsItem* parent)
    : QGraphicsObject(parent), start_beat(start), pitch(p), length_beats(length), velocity(vel) {
    setFlag(QGraphicsItem::ItemIsSelectable, true);
    setAcceptHoverEvents(true);
    setZValue(50);
    sync_geometry();
}

void NoteItem::sync_geometry() {
    prepareGeometryChange();
    // Pitch 127 is the top row, so pitch 60 sits 67 rows down. The length is not part of the
    // position; it only enters the rectangles below.
    setPos(start_beat * BEAT_W, (127 - pitch) * KEY_H);
    update();
}

QRectF NoteItem::boundingRect() const { return QRectF(0, 0, length_beats * BEAT_W, KEY_H).adjusted(-6, -6, 6, 6); }

// Hit tests use the bare note. The default shape would be the bounding rectangle, and a press up
// to 6 units beside a note would then catch it instead of the empty grid or its neighbour.
QPainterPath NoteItem::shape() const {
    QPainterPath path;
    path.addRect(QRectF(0, 0, length_beats * BEAT_W, KEY_H));
    return path;
}

// The control colour at full strength stands for velocity 0.5. Below that it is darkened, down to
// 30 % at 0; above it is mixed with white, up to 70 % at 1. A channel of 100 gives 65 at 0.25, 100
// at 0.5 and 208 at 1. Both branches meet at 0.5, so there is no jump.
QColor NoteItem::fill_for_velocity(double v) {
    const QColor base = nc::color("COLOR_CONTROL");
    auto channel = [&](int b) {
        double c;
        if (v < 0.5) {
            c = b * (0.3 + 0.7 * 2.0 * v);
        } else {
            const double s = 0.7 * 2.0 * (v - 0.5);
            c = b * (1.0 - s) + 255.0 * s;
        }
        // Velocities outside 0..1 (loaded data) still give a colour.
        return std::clamp(helpers::trunc_int(c), 0, 255);
    };
    return QColor(channel(base.red()), channel(base.green()), channel(base.blue()), nc::integer("NOTE_DISPLAY_ALPHA"));
}

void NoteItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing, false);
    const QRectF inner = QRectF(0, 0, length_beats * BEAT_W, KEY_H).adjusted(1, 1, -1, -1);
    QColor fill = fill_for_velocity(velocity);
    if (isSelected()) fill = fill.lighter(150);
    painter->setBrush(fill);
    painter->setPen(QPen(isSelected() ? nc::color("COLOR_TEXT_BRIGHT") : fill.darker(150), 1));
    painter->drawRoundedRect(inner, 2, 2);
    // The 4 taken off leave a gap of 2 at each end when the velocity is 1. With an inner width of
    // 40 and velocity 0.5 the bar is 20 - 4 = 16 long; a result of zero or less draws no bar.
    const double bar_w = std::max(2.0, inner.width() * velocity) - 4.0;
    if (bar_w > 0.0)
        painter->fillRect(QRectF(inner.left() + 2, inner.bottom() - 3, bar_w, 2),
                          nc::color("COLOR_PIANO_NOTE_VELOCITY_BAR"));
}

// Five screen pixels, but at most 30 % of the note at each end, so at least 40 % in the middle is
// left for moving. At scale 1 a note 10 units wide gets zones of 3 and keeps 4 between them.
double NoteItem::handle_zone() const {
    return std::min(5.0 / horizontal_scale_of(this), 0.3 * length_beats * BEAT_W);
}

void NoteItem::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
    const double x = event->pos().x();
    const double zone = handle_zone();
    setCursor((x <= zone || x >= length_beats * BEAT_W - zone) ? Qt::SizeHorCursor : Qt::ArrowCursor);
}

// Settles the selection first, then the copies, then stores the press values, because the drag
// works on whatever is selected at that point.
void NoteItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QGraphicsObject::mousePressEvent(event);
        return;
    }
    event->accept();
    // Empty means no drag: the early returns below leave it so, and the move and release handlers
    // then do nothing.
    drag_mode.clear();
    const Qt::KeyboardModifiers mods = event->modifiers();
    QGraphicsScene* sc = scene();
    if (mods & Qt::ControlModifier) {
        setSelected(!isSelected());
        if (!isSelected()) return;
    } else if (mods & Qt::ShiftModifier) {
        // Shift only adds. A plain press on a note already selected leaves the selection alone, so
        // a whole group can be dragged by one of its notes.
        setSelected(true);
    } else if (!isSelected()) {
        if (sc) sc->clearSelection();
        setSelected(true);
    }
    if (!sc) return;
    // Alt drags copies away and leaves the originals in place. The copies take over the selection,
    // and the move handler shifts selected notes only; this note still receives the mouse events
    // although it is no longer selected itself.
    if (mods & Qt::AltModifier) {
        std::vector<NoteItem*> clones;
        for (QGraphicsItem* item : sc->selectedItems())
            if (auto* n = dynamic_cast<NoteItem*>(item))
                clones.push_back(new NoteItem(n->start_beat, n->pitch, n->length_beats, n->velocity));
        // The copies are complete before this, as clearing loses which notes were meant. Once
        // added, they belong to the scene.
        sc->clearSelection();
        for (NoteItem* c : clones) {
            sc->addItem(c);
            c->setSelected(true);
        }
    }
    // Each note keeps its own start values, so one common offset moves the group without changing
    // its spacing.
    for (QGraphicsItem* item : sc->selectedItems())
        if (auto* n = dynamic_cast<NoteItem*>(item)) {
            n->press_start = n->start_beat;
            n->press_length = n->length_beats;
            n->press_pitch = n->pitch;
        }
    press_scene_pos = event->scenePos();
    const double x = event->pos().x();
    const double zone = handle_zone();
    if (x <= zone) drag_mode = QStringLiteral("resize_left");
    else if (x >= length_beats * BEAT_W - zone) drag_mode = QStringLiteral("resize_right");
    else drag_mode = QStringLiteral("move");
}

// Applies one snapped offset to every selected note. Unlike the brace, the sum is not snapped
// again, so a note off the grid keeps its distance to it: 0.1 moved by 0.5 becomes 0.6. The mode
// was chosen on the pressed note and holds for all of them.
void NoteItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (drag_mode.isEmpty() || !scene()) return;
    const double snap = snap_of(this);
    const QPointF delta = event->scenePos() - press_scene_pos;
    const double d = snapped(delta.x() / BEAT_W, snap);
    // Scene y grows downwards while pitch grows upwards, hence the subtraction below.
    const int dp = helpers::round_int(delta.y() / KEY_H);
    for (QGraphicsItem* item : scene()->selectedItems()) {
        auto* n = dynamic_cast<NoteItem*>(item);
        if (!n) continue;
        if (drag_mode == QStringLiteral("resize_right")) {
            n->length_beats = std::max(snap, n->press_length + d);
        } else if (drag_mode == QStringLiteral("resize_left")) {
            const double s = std::max(0.0, n->press_start + d);
            const double l = n->press_length - (s - n->press_start);
            // The end stays fixed. A note from 2 with length 1 and an offset of 0.5 becomes 2.5
            // with length 0.5. At an offset of 1 nothing would be left, so the note keeps the last
            // values that fitted.
            if (l >= snap) {
                n->start_beat = s;
                n->length_beats = l;
            }
        } else {
            n->start_beat = std::max(0.0, n->press_start + d);
            n->pitch = std::clamp(n->press_pitch - dp, 0, 127);
        }
        n->sync_geometry();
    }
    repaint_velocity_lane(this);
}

// The host hears of a drag once, at its end. A press without movement counts as a drag here and is
// reported too.
void NoteItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    const bool dragged = !drag_mode.isEmpty();
    drag_mode.clear();
    if (dragged)
        if (RollHost* host = host_of(this)) host->_emit_changed();
}

// ---- views

void style_side_scrollbars(QGraphicsView* view) {
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown but disabled: it is there for the room it takes, not for scrolling.
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->verticalScrollBar()->setEnabled(false);
    view->verticalScrollBar()->setStyleSheet(scrollbar_style(false));
}

// Draws the vertical lines for the exposed part only, bars strongest, then beats, then the snap
// steps between them. The ruler does not use it, as it draws its own marks.
void draw_beat_grid(QPainter* painter, const QRectF& rect, double snap, const QColor& sub_beat) {
    // A snap finer than an eighth of a beat does not make the lines any denser.
    const double step = std::max(snap, 0.125);
    // Starts on the grid line at or before the left edge: beat 3.3 with step 0.25 gives 3.25,
    // which is k = 13.
    const double left = std::max(0.0, std::floor(rect.left() / BEAT_W / step) * step);
    const double right = std::min(CANVAS_BEATS, rect.right() / BEAT_W);
    const QPen bar = cosmetic(nc::color("COLOR_BORDER_IDLE"), 2);
    const QPen beat = cosmetic(nc::color("COLOR_HARDWARE_BG"), 1);
    const QPen sub = cosmetic(sub_beat, 1);
    const long long first = std::llround(left / step);
    for (long long k = first;; ++k) {
        // Multiplied from k, not added up, so errors do not build up along the canvas and the
        // exact comparison with a whole beat works for steps such as 0.25. Beat 8 is drawn as a
        // bar, 9 as a beat and 9.25 as a step.
        const double b = double(k) * step;
        if (b > right) break;
        const double whole = std::floor(b);
        if (b == whole && std::fmod(whole, 4.0) == 0.0) painter->setPen(bar);
        else if (b == whole) painter->setPen(beat);
        else painter->setPen(sub);
        const double x = b * BEAT_W;
        painter->drawLine(QPointF(x, rect.top()), QPointF(x, rect.bottom()));
    }
}

RulerView::RulerView(QWidget* parent_editor) : QGraphicsView(parent_editor) {
    ruler_scene = new RollScene(host_of_widget(parent_editor), this);
    ruler_scene->setSceneRect(0, 0, SCENE_W, RULER_H);
    setScene(ruler_scene);
    common_view_setup(this);
    setFixedHeight(RULER_H);
    style_side_scrollbars(this);
    _rebuild_palette();
    loop_brace = new LoopBraceItem();
    // From here the scene owns the brace.
    ruler_scene->addItem(loop_brace);
}

void RulerView::_rebuild_palette() {
    setBackgroundBrush(nc::color("COLOR_BG_MID"));
    verticalScrollBar()->setStyleSheet(scrollbar_style(false));
    viewport()->update();
}

void RulerView::drawBackground(QPainter* painter, const QRectF& rect) {
    painter->fillRect(rect, nc::color("COLOR_BG_MID"));
    const double h = sceneRect().height();
    const int first = std::max(0, int(std::floor(rect.left() / BEAT_W)));
    // Exclusive, and one past the beat at the right edge so that its line is still drawn.
    const int last = std::min(256, int(std::floor(rect.right() / BEAT_W)) + 1);
    const QPen bar = cosmetic(nc::color("COLOR_BORDER_IDLE"), 2);
    const QPen beat = cosmetic(nc::color("COLOR_HARDWARE_BG"), 1);
    QFont font = QApplication::font();
    font.setPointSize(8);
    font.setBold(true);
    for (int b = first; b < last; ++b) {
        const double x = b * BEAT_W;
        if (b % 4 == 0) {
            painter->setPen(bar);
            painter->drawLine(QPointF(x, 0), QPointF(x, h));
            // The corner is mapped to device coordinates before the transform is reset, so the
            // number sits at its bar but its letters are not stretched by the horizontal scale.
            // The restore afterwards is needed for the next lines. Beat 8 is labelled 3.
            const QPointF corner = painter->transform().map(QPointF(x + 4, 0));
            painter->save();
            painter->resetTransform();
            painter->setFont(font);
            painter->setPen(nc::color("COLOR_TEXT_DIM"));
            painter->drawText(QRectF(corner.x(), corner.y(), 40, h / 2), Qt::AlignLeft | Qt::AlignVCenter,
                              QString::number(b / 4 + 1));
            painter->restore();
        } else {
            painter->setPen(beat);
            painter->drawLine(QPointF(x, h / 2), QPointF(x, h));
        }
    }
}

void RulerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    QGraphicsView::mousePressEvent(event);
    // The base class may leave the press ignored when no item takes it; accepting it here keeps it
    // from reaching the parent widget.
    event->accept();
}

// Its own scene only sets the extent and the scrolling range; the stems are painted in the
// background from the notes of the roll's scene.
VelocityView::VelocityView(RollScene* roll, QWidget* parent_editor)
    : QGraphicsView(parent_editor), roll_scene(roll), host_(host_of_widget(parent_editor)) {
    vel_scene = new RollScene(host_, this);
    vel_scene->setSceneRect(0, 0, SCENE_W, VEL_H);
    setScene(vel_scene);
    common_view_setup(this);
    setFixedHeight(VEL_H);
    style_side_scrollbars(this);
    _rebuild_palette();
}

void VelocityView::_rebuild_palette() {
    setBackgroundBrush(nc::color("COLOR_BG_DEEP"));
    setStyleSheet(QStringLiteral("QGraphicsView { border: none; border-top: 2px solid %1; }")
                      .arg(nc::color("COLOR_BORDER_IDLE").name()));
    verticalScrollBar()->setStyleSheet(scrollbar_style(false));
    viewport()->update();
}

void VelocityView::drawBackground(QPainter* painter, const QRectF& rect) {
    painter->fillRect(rect, nc::color("COLOR_BG_DEEP"));
    const double snap = host_ ? host_->get_snap_beats() : 0.25;
    draw_beat_grid(painter, rect, snap, nc::color("COLOR_BG_DARK"));
    if (!roll_scene) return;
    const double h = sceneRect().height();
    const QColor control = nc::color("COLOR_CONTROL");
    const QColor idle = nc::color("COLOR_BORDER_IDLE");
    const QColor selected_dot = nc::color("COLOR_PIANO_NOTE_SELECTED");
    const int alpha = nc::integer("NOTE_DISPLAY_ALPHA");
    painter->setRenderHint(QPainter::Antialiasing, false);
    for (NoteItem* n : roll_scene->notes()) {
        // The same offset of 2 is used when looking for the note under the mouse; change both
        // together.
        const double x = n->start_beat * BEAT_W + 2;
        if (x < rect.left() - 4 || x > rect.right() + 4) continue;
        // Loaded values outside 0..1 are drawn at the edge of the lane. The note itself is not
        // altered.
        const double v = std::clamp(n->velocity, 0.0, 1.0);
        const double top = h - v * h;
        const bool sel = n->isSelected();
        painter->setPen(QPen(sel ? control : idle, 3));
        painter->drawLine(QPointF(x, h), QPointF(x, top));
        QColor dot = selected_dot;
        if (!sel) {
            // Dots of unselected notes run from 40 % of the control colour at velocity 0 to all of
            // it at 1.
            const double f = 0.4 + 0.6 * v;
            dot = QColor(std::clamp(int(control.red() * f), 0, 255), std::clamp(int(control.green() * f), 0, 255),
                         std::clamp(int(control.blue() * f), 0, 255), alpha);
        }
        painter->setPen(Qt::NoPen);
        painter->setBrush(dot);
        painter->drawEllipse(QPointF(x - 1.5, top - 1.5), 3, 3);
    }
}

// Takes the note whose stem is nearest to the pointer, within 10 screen pixels, and gives it the
// pointer's height as velocity. In a chord all stems share one place, and the strict comparison
// then picks the note lowest in the stacking order.
void VelocityView::set_velocity_at(const QPoint& pos) {
    if (!roll_scene) return;
    const QPointF sp = mapToScene(pos);
    const double h = sceneRect().height();
    // The top of the lane is 1 and the bottom 0; a drag that leaves the lane stays at the nearer
    // limit.
    const double v = std::clamp(1.0 - sp.y() / h, 0.0, 1.0);
    const double m = transform().m11() > 0 ? transform().m11() : 1.0;
    const double reach = 10.0 / m;
    NoteItem* best = nullptr;
    double best_d = 0.0;
    for (NoteItem* n : roll_scene->notes()) {
        const double d = std::abs(n->start_beat * BEAT_W + 2 - sp.x());
        if (d < reach && (!best || d < best_d)) {
            best = n;
            best_d = d;
        }
    }
    if (!best) return;
    // A hit on a selected note sets the entire selection to the same value, which is the way to
    // reach every note of a chord.
    if (best->isSelected()) {
        for (QGraphicsItem* item : roll_scene->selectedItems())
            if (auto* n = dynamic_cast<NoteItem*>(item)) {
                n->velocity = v;
                n->update();
            }
    } else {
        best->velocity = v;
        best->update();
    }
    viewport()->update();
}

void VelocityView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    if (event->button() == Qt::LeftButton) set_velocity_at(event->pos());
    event->accept();
}

void VelocityView::mouseMoveEvent(QMouseEvent* event) {
    // The nearest note is looked up afresh on each move, so sweeping across the lane shapes a run
    // of notes in one stroke.
    if (event->buttons() & Qt::LeftButton) set_velocity_at(event->pos());
}

void VelocityView::mouseReleaseEvent(QMouseEvent* event) {
    // The moves change the notes silently; the stroke is reported here.
    if (host_) host_->_emit_changed();
}

RollView::RollView(QWidget* parent_editor) : QGraphicsView(parent_editor), host_(host_of_widget(parent_editor)) {
    roll_scene = new RollScene(host_, this);
    roll_scene->setSceneRect(0, 0, SCENE_W, SCENE_H);
    // Notes come and go in bulk (every pattern switch rebuilds them): no BSP index to keep.
    roll_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(roll_scene);
    common_view_setup(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Must exist before _rebuild_palette, which styles the corner widget without checking for
    // null.
    setCornerWidget(new QWidget(this));
    _rebuild_palette();
    setRubberBandSelectionMode(Qt::IntersectsItemShape);
    // Row 68 is the lower edge of pitch 60, so the roll opens around the middle of the keyboard.
    centerOn(0, (128 - 60) * KEY_H);
}

void RollView::_rebuild_palette() {
    horizontalScrollBar()->setStyleSheet(scrollbar_style(true));
    verticalScrollBar()->setStyleSheet(scrollbar_style(true));
    cornerWidget()->setStyleSheet(QStringLiteral("background-color: %1;").arg(nc::color("COLOR_BG_DARK").name()));
    setBackgroundBrush(nc::color("COLOR_BG_DEEP"));
    viewport()->update();
}

void RollView::drawBackground(QPainter* painter, const QRectF& rect) {
    painter->fillRect(rect, nc::color("COLOR_BG_DEEP"));
    const QColor black = nc::color("COLOR_PIANO_KEY_BLACK");
    const QColor white = nc::color("COLOR_PIANO_KEY_WHITE");
    const QPen separator = cosmetic(nc::color("COLOR_BG_DARK").darker(110), 1);
    const QColor tint = nc::color("COLOR_PIANO_C_ROW_TINT");
    const QPen c_line = cosmetic(nc::color("COLOR_BORDER_IDLE"), 1);
    const QColor label = nc::color("COLOR_BORDER_IDLE").lighter(120);
    QFont font = QApplication::font();
    font.setPointSize(7);
    painter->setFont(font);
    // Only rows that touch the exposed area are drawn.
    const int first = std::max(0, int(std::floor(rect.top() / KEY_H)));
    const int last = std::min(KEYS - 1, int(std::floor(rect.bottom() / KEY_H)));
    for (int i = first; i <= last; ++i) {
        const int n = 127 - i;
        const double y = i * KEY_H;
        const QRectF row(rect.left(), y, rect.width(), KEY_H);
        // The remainder is the place in the octave, with 0 for C. Row 67 is pitch 60: 60 % 12 = 0
        // gives the tint and the line below the row, and 60 / 12 - 1 = 4 gives the label C4.
        const int k = n % 12;
        painter->fillRect(row, (k == 1 || k == 3 || k == 6 || k == 8 || k == 10) ? black : white);
        painter->setPen(separator);
        painter->drawLine(QPointF(rect.left(), y), QPointF(rect.right(), y));
        if (k == 0) {
            painter->fillRect(row, tint);
            painter->setPen(c_line);
            painter->drawLine(QPointF(rect.left(), y + KEY_H), QPointF(rect.right(), y + KEY_H));
            painter->setPen(label);
            painter->drawText(QRectF(rect.left() + 5, y, 40, KEY_H), Qt::AlignLeft | Qt::AlignVCenter,
                              QStringLiteral("C%1").arg(n / 12 - 1));
        }
    }
    const double snap = host_ ? host_->get_snap_beats() : 0.25;
    // Comes after the rows, whose fills would cover the lines.
    draw_beat_grid(painter, rect, snap, nc::color("COLOR_PIANO_GRID_SUBBEAT"));
}

// Chooses between three things: a press on a note, or with another tool, goes to the base class
// and so to the items; on empty grid the draw tool creates a note; with Ctrl it opens a selection
// band instead. Without a host the draw tool is assumed.
void RollView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    const QPointF sp = mapToScene(event->pos());
    bool on_note = false;
    for (QGraphicsItem* item : roll_scene->items(sp))
        if (dynamic_cast<NoteItem*>(item)) on_note = true;
    const bool draw = !host_ || host_->current_tool() == QStringLiteral("draw");
    if (event->button() == Qt::LeftButton && !on_note && draw) {
        if (event->modifiers() & Qt::ControlModifier) {
            // The mode has to change before the base class sees the press, because it starts the
            // band there. The old mode is kept for the release.
            restore_drag_ = dragMode();
            setDragMode(QGraphicsView::RubberBandDrag);
            QGraphicsView::mousePressEvent(event);
            event->accept();
            return;
        }
        const double snap = host_ ? host_->get_snap_beats() : 0.25;
        // Rounds to the nearest line, not to the one before: a press at beat 1.9 with snap 0.25
        // starts the note at 2.
        const double start = std::max(0.0, snapped(sp.x() / BEAT_W, snap));
        const int pitch = std::clamp(127 - helpers::trunc_int(sp.y() / KEY_H), 0, 127);
        roll_scene->clearSelection();
        auto* note = new NoteItem(start, pitch, snap, 0.8);
        roll_scene->addItem(note);
        note->setSelected(true);
        // Filled in as the note's own press handler would do, but the scene never sees this press,
        // so the note gets no mouse events of its own. The view stretches it through the creating
        // pointer until the release.
        note->drag_mode = QStringLiteral("resize_right");
        note->press_start = start;
        note->press_length = snap;
        note->press_pitch = pitch;
        note->press_scene_pos = sp;
        creating = note;
        create_press_x_ = sp.x();
        repaint_velocity_lane(note);
        // Reported at once, before any stretching; the release reports the final length.
        if (host_) host_->_emit_changed();
        event->accept();
        return;
    }
    QGraphicsView::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) event->accept();
}

void RollView::mouseMoveEvent(QMouseEvent* event) {
    if (creating) {
        const double snap = host_ ? host_->get_snap_beats() : 0.25;
        const double dx = mapToScene(event->pos()).x() - create_press_x_;
        // Begins at one snap and never gets shorter: with snap 0.25 a pull of 0.6 beats gives 0.25
        // + 0.5 = 0.75, and pulling left of the press leaves 0.25.
        creating->length_beats = std::max(snap, snap + snapped(dx / BEAT_W, snap));
        creating->sync_geometry();
        repaint_velocity_lane(creating);
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

void RollView::mouseReleaseEvent(QMouseEvent* event) {
    if (creating) {
        creating->drag_mode.clear();
        // Cleared before the host is told, so nothing that runs from that call finds a note still
        // in the making.
        creating = nullptr;
        if (host_) host_->_emit_changed();
        return;
    }
    // The base class finishes the band while the band mode is still on; only then is the old mode
    // put back.
    QGraphicsView::mouseReleaseEvent(event);
    if (restore_drag_) {
        setDragMode(*restore_drag_);
        restore_drag_.reset();
    }
}

// Ctrl moves the zoom slider, Shift scrolls sideways, and a plain wheel is left to the base class,
// as is a purely horizontal one.
void RollView::wheelEvent(QWheelEvent* event) {
    const int dy = event->angleDelta().y();
    if (dy == 0) {
        QGraphicsView::wheelEvent(event);
        return;
    }
    if (event->modifiers() & Qt::ControlModifier) {
        if (QSlider* slider = host_ ? host_->zoom_slider() : nullptr)
            slider->setValue(slider->value() + helpers::round_int(dy / 12.0));
        event->accept();
    } else if (event->modifiers() & Qt::ShiftModifier) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dy);
        event->accept();
    } else {
        QGraphicsView::wheelEvent(event);
    }
}

// ---- ZoomSlider

ZoomSlider::ZoomSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setRange(5, 300);
    // Also the value a double click returns to, so change the two together.
    setValue(100);
    setFixedWidth(90);
    _rebuild_palette();
}

void ZoomSlider::_rebuild_palette() {
    setStyleSheet(QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border: 1px solid %2; "
                                 "border-radius: 2px; }"
                                 "QSlider::handle:horizontal { width: 12px; background: %3; border: 1px solid %2; "
                                 "border-radius: 6px; margin: -5px 0px; }"
                                 "QSlider::handle:horizontal:hover { background: %4; }")
                      .arg(nc::color("COLOR_BG_DARK").name(), nc::color("COLOR_BORDER_IDLE").name(),
                           nc::color("COLOR_TEXT_BRIGHT").name(), nc::color("COLOR_CONTROL").name()));
}

void ZoomSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->ignore();
        return;
    }
    QSlider::mousePressEvent(event);
}

void ZoomSlider::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Goes through setValue, so listeners hear of the reset as of any other change. The base
        // class is left out for the left button.
        setValue(100);
        event->accept();
        return;
    }
    QSlider::mouseDoubleClickEvent(event);
}

}  // namespace duderev::piano_roll
