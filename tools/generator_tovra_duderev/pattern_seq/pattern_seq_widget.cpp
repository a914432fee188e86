/*
 * Shows one step pattern as a grid of cells beside draggable pitch labels, under rows of controls,
 * and fits that panel into a node scene. The shown velocities live in the grid's cells, while
 * resolution, loop length, pitches and mutes live in the model's fields; _capture_current_flat
 * joins the two into a record and _apply_flat_to_view spreads a record out again. Mouse gestures
 * change cells and report through on_changed to _emit_changed. A new loop length changes the
 * grid's width, so it must be followed by _reflow, which lets the node measure the panel and lay
 * itself out again.
 */
#include "pattern_seq_widget.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <set>

#include "settings/overlay_prompt.h"
#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::pattern_seq {

namespace nc = node_constants;
using helpers::numbered;
using helpers::set_combo;
using helpers::set_combo_text;
using helpers::set_checked;
using helpers::clamp_float;
using helpers::clamp_int;
using helpers::floor_div;
using helpers::MidiNote;
using helpers::py_mod;
using helpers::round_half_even;
using helpers::trunc_int;
using Json = nlohmann::ordered_json;

namespace {

// Paired by index with kRateBeats, and both lookups below run over exactly five entries, so a new
// rate needs both arrays and both loop bounds changed. A beat is a quarter note, which makes 1/16
// equal 0.25.
const char* const kRateLabels[] = {"1/4", "1/8", "1/16", "1/32", "1/64"};
const double kRateBeats[] = {1.0, 0.5, 0.25, 0.125, 0.0625};
const char* const kNoteNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

double rate_of(const QString& text) {
    for (int i = 0; i < 5; ++i)
        if (text == QLatin1String(kRateLabels[i])) return kRateBeats[i];
    return 0.25;
}

// The table's values are powers of two and so exact in a double, which lets == match them. A
// length outside the table, such as 0.33, is shown as 1/16 while the model can keep 0.33.
QString rate_text(double beats) {
    for (int i = 0; i < 5; ++i)
        if (beats == kRateBeats[i]) return QString::fromLatin1(kRateLabels[i]);
    return QStringLiteral("1/16");
}

QPushButton* button(QWidget* parent, const QString& text, const QString& tip, bool checkable = false) {
    auto* b = new QPushButton(text, parent);
    b->setCheckable(checkable);
    b->setToolTip(tip);
    b->setFixedHeight(22);
    b->setCursor(Qt::PointingHandCursor);
    // Keeps a click on the button from taking the keyboard focus away from where it was.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QComboBox* combo(QWidget* parent, const QStringList& items, const QString& tip, int width) {
    auto* c = new QComboBox(parent);
    c->addItems(items);
    if (!tip.isEmpty()) c->setToolTip(tip);
    c->setFixedWidth(width);
    c->setFixedHeight(22);
    return c;
}

QLabel* row_label(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setProperty("row_label", true);
    return l;
}

}  // namespace

// Floor division and modulo work as a pair: 60 gives name index 0 and octave 5 - 1, so C4, and 0
// gives C-1.
QString pitch_name(int pitch) {
    return QString::fromLatin1(kNoteNames[py_mod(pitch, 12)]) + QString::number(floor_div(pitch, 12) - 1);
}

// ---- StepItem

StepItem::StepItem(int lane_, int step_) : lane(lane_), step(step_) {
    // Lane 0 starts below the loop band. PatternGridView::_cell_at subtracts the same LOOP_BAND_H,
    // so the two must change together.
    setPos(step * STEP_W, lane * STEP_H + LOOP_BAND_H);
    setAcceptedMouseButtons(Qt::NoButton);
}

void StepItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    ++paints;
    const QRectF cell(1, 1, 28, 28);
    p->setPen(QPen(nc::color("COLOR_BORDER_IDLE"), 1));
    p->setBrush(nc::color("COLOR_BG_DARK"));
    p->drawRoundedRect(cell, 2, 2);
    if (velocity > 0.0) {
        // The bar grows from the cell's bottom and brightens with velocity: 0.5 gives a height of
        // 14, a top edge at 15 and colours scaled by 0.7. The cap at 1.0 affects the drawing only,
        // not the stored value.
        const double v = std::min(velocity, 1.0);
        const QColor base = nc::color("COLOR_CONTROL");
        const double k = 0.4 + 0.6 * v;
        QColor bar(int(base.red() * k), int(base.green() * k), int(base.blue() * k), nc::integer("STEP_ACTIVE_ALPHA"));
        p->setPen(Qt::NoPen);
        p->setBrush(bar);
        const double h = 28.0 * v;
        p->drawRoundedRect(QRectF(1, 1 + 28 - h, 28, h), 2, 2);
    }
}

// ---- PatternPlayheadItem

PatternPlayheadItem::PatternPlayheadItem(int lanes) : height_(double(lanes * STEP_H)) {
    // Lies above the cells and starts at the top of lane 0, hidden until set_playhead_beat shows
    // it.
    setZValue(10000);
    setAcceptedMouseButtons(Qt::NoButton);
    setPos(0, LOOP_BAND_H);
    hide();
}

void PatternPlayheadItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    p->setRenderHint(QPainter::Antialiasing, false);
    p->setPen(QPen(nc::color("COLOR_PATTERN_PLAYHEAD"), 2));
    p->drawLine(QPointF(0, 0), QPointF(0, height_));
}

// ---- PatternGridView

PatternGridView::PatternGridView(int lanes_, QWidget* parent) : QGraphicsView(parent), lanes(lanes_) {
    // The view is the scene's parent and deletes it, and the scene owns the items added below, so
    // the raw pointers in steps, loop_marker and playhead need no delete.
    setScene(new QGraphicsScene(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRenderHint(QPainter::Antialiasing, false);
    setFrameShape(QFrame::NoFrame);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setCacheMode(QGraphicsView::CacheNone);
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    // Nothing is antialiased, so a step's update stays inside its own cell.
    setOptimizationFlag(QGraphicsView::DontAdjustForAntialiasing, true);
    // Both vectors need their lane count before _refresh_dimming reads them at the end.
    muted.assign(std::size_t(lanes), false);
    steps.resize(std::size_t(lanes));
    for (int l = 0; l < lanes; ++l) {
        for (int s = 0; s < MAX_STEPS; ++s) {
            auto* item = new StepItem(l, s);
            scene()->addItem(item);
            steps[std::size_t(l)].push_back(item);
        }
    }
    // Has to exist before _rebuild_palette runs, since that sets its brush.
    loop_marker = scene()->addRect(0, 0, _loop_length * STEP_W, LOOP_BAND_H, Qt::NoPen);
    _rebuild_palette();
    playhead = new PatternPlayheadItem(lanes);
    scene()->addItem(playhead);
    const int h = lanes * STEP_H + LOOP_BAND_H;
    scene()->setSceneRect(0, 0, columns_ * STEP_W, h);
    setFixedSize(columns_ * STEP_W, h);
    _refresh_dimming();
}

void PatternGridView::_rebuild_palette() {
    QColor marker = nc::color("COLOR_CONTROL");
    marker.setAlpha(nc::integer("LOOP_MARKER_ALPHA"));
    loop_marker->setBrush(marker);
    resetCachedContent();
    viewport()->update();
}

void PatternGridView::drawBackground(QPainter* p, const QRectF& rect) {
    p->fillRect(rect, nc::color("COLOR_BG_DEEP"));
    const double bottom = lanes * STEP_H + LOOP_BAND_H;
    const QPen major(nc::color("COLOR_BORDER_IDLE"), 2);
    const QPen minor(nc::color("COLOR_HARDWARE_BG"), 1);
    for (int s = 0; s <= MAX_STEPS; ++s) {
        const double x = s * STEP_W;
        // Lines outside the exposed area are skipped. The 2 pixel margin keeps a thick line
        // centred just outside from losing the part that reaches in.
        if (x < rect.left() - 2 || x > rect.right() + 2) continue;
        p->setPen(s % 4 == 0 ? major : minor);
        p->drawLine(QPointF(x, LOOP_BAND_H), QPointF(x, bottom));
    }
    // At 64 steps the loop ends on the grid's own right edge, so no separate end line is drawn.
    if (_loop_length >= 1 && _loop_length <= 63) {
        p->setPen(QPen(nc::color("COLOR_CONTROL"), 2));
        p->drawLine(QPointF(_loop_length * STEP_W, LOOP_BAND_H), QPointF(_loop_length * STEP_W, bottom));
    }
}

// Fits the view to the loop, but never below MIN_DISPLAY_STEPS columns. Cells past the loop stay
// in the scene with their velocities, so a longer loop brings them back unchanged. A loop of 16
// makes the marker 480 wide.
void PatternGridView::set_loop_length(int n) {
    n = clamp_int(n, 1, MAX_STEPS);
    _loop_length = n;
    columns_ = std::max(MIN_DISPLAY_STEPS, n);
    const int h = lanes * STEP_H + LOOP_BAND_H;
    scene()->setSceneRect(0, 0, columns_ * STEP_W, h);
    setFixedSize(columns_ * STEP_W, h);
    loop_marker->setRect(0, 0, n * STEP_W, LOOP_BAND_H);
    _refresh_dimming();
    resetCachedContent();
    viewport()->update();
}

double PatternGridView::_step_opacity(int lane, int step) const {
    const bool sounding = lane >= 0 && lane < lanes && !muted[std::size_t(lane)];
    const bool inside = step < _loop_length;
    if (sounding && inside) return 1.0;
    if (sounding || inside) return 0.4;
    return 0.15;
}

void PatternGridView::_dim_lane(int lane) {
    for (StepItem* item : steps[std::size_t(lane)]) item->setOpacity(_step_opacity(lane, item->step));
}

void PatternGridView::_refresh_dimming() {
    for (int l = 0; l < lanes; ++l) _dim_lane(l);
}

// The view keeps its own copy of the mutes for dimming and sends no notification, so the caller
// has to update the model itself.
void PatternGridView::set_lane_muted(int lane, bool m) {
    if (lane < 0 || lane >= lanes) return;
    muted[std::size_t(lane)] = m;
    _dim_lane(lane);
}

bool PatternGridView::is_lane_muted(int lane) const {
    return lane >= 0 && lane < lanes && muted[std::size_t(lane)];
}

std::optional<std::pair<int, int>> PatternGridView::_cell_at(const QPoint& view_pos) const {
    const QPointF sp = mapToScene(view_pos);
    // floor is needed because a cast to int would pull a point half a cell left of the grid into
    // step 0. A point in the loop band gives a negative lane and so no cell; x = 95 and y =
    // LOOP_BAND_H + 65 give step 3, lane 2.
    const double step = std::floor(sp.x() / STEP_W);
    const double lane = std::floor((sp.y() - LOOP_BAND_H) / STEP_H);
    if (step < 0 || step >= MAX_STEPS || lane < 0 || lane >= lanes) return std::nullopt;
    return std::make_pair(int(lane), int(step));
}

void PatternGridView::_emit_changed() {
    if (on_changed) on_changed();
}

// Sends no notification itself; the callers report once their whole edit is done.
void PatternGridView::_set_velocity(StepItem* item, double v) {
    item->velocity = v;
    item->refresh();
}

// Painting touches only empty cells, so a sweep over existing steps keeps their velocities, and
// erasing touches only filled ones. The result says whether the cell changed, which lets the
// callers stay quiet while the pointer moves about inside one cell.
bool PatternGridView::_process_cell(int lane, int step) {
    StepItem* item = steps[std::size_t(lane)][std::size_t(step)];
    if (mode == Gesture::Paint && item->velocity <= 0.0) {
        _set_velocity(item, DEFAULT_PAINT_VEL);
        return true;
    }
    if (mode == Gesture::Erase && item->velocity > 0.0) {
        _set_velocity(item, 0.0);
        return true;
    }
    return false;
}

// A press on a cell only records where it began; a later move or the release decides what it
// means. A left press outside the cells is accepted but starts nothing, and other buttons are
// ignored so that they can go on to the parent.
void PatternGridView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const auto cell = _cell_at(pos);
    event->accept();
    if (!cell) return;
    mode = Gesture::Pending;
    press_pos = pos;
    press_lane = cell->first;
    press_step = cell->second;
    drag_step = nullptr;
}

void PatternGridView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || mode == Gesture::None) return;
    const QPoint pos = event->position().toPoint();
    if (mode == Gesture::Pending) {
        const int dx = std::abs(pos.x() - press_pos.x());
        const int dy = std::abs(pos.y() - press_pos.y());
        // Still inside the dead zone on both axes, so this may yet turn out to be a click.
        if (dx < DRAG_DEADZONE_PX && dy < DRAG_DEADZONE_PX) return;
        StepItem* pressed = steps[std::size_t(press_lane)][std::size_t(press_step)];
        // The larger axis picks the gesture, and a tie goes to horizontal. For a horizontal drag
        // the first cell decides the rest: begun on a filled cell it erases until release, begun
        // on an empty one it paints.
        if (dx >= dy) {
            mode = pressed->velocity > 0.0 ? Gesture::Erase : Gesture::Paint;
            bool changed = _process_cell(press_lane, press_step);
            // _process_cell stands before the || so that it still runs when the pressed cell has
            // already changed.
            if (const auto cell = _cell_at(pos)) changed = _process_cell(cell->first, cell->second) || changed;
            if (changed) _emit_changed();
        } else {
            mode = Gesture::Velocity;
            drag_step = pressed;
            // Counting from here and not from the press keeps the dead-zone travel out of the
            // velocity.
            last_y = pos.y();
            if (pressed->velocity <= 0.0) {
                // An empty cell takes this value first, and the rest of the drag raises or lowers
                // it.
                _set_velocity(pressed, VEL_PULL_SEED);
                _emit_changed();
            }
        }
        return;
    }
    if (mode == Gesture::Paint || mode == Gesture::Erase) {
        if (const auto cell = _cell_at(pos); cell && _process_cell(cell->first, cell->second)) _emit_changed();
        return;
    }
    if (mode == Gesture::Velocity && drag_step) {
        // Screen y grows downward, so moving up gives a positive dy. last_y advances even when the
        // velocity is at its limit, so turning back after overshooting 1.0 lowers it at once.
        const int dy = last_y - pos.y();
        last_y = pos.y();
        if (dy == 0) return;
        // With the 0.01 floor this gesture cannot empty a cell, as only 0 and below count as
        // empty.
        const double v = clamp_float(drag_step->velocity + dy * VEL_PER_PX, 0.01, 1.0);
        if (v != drag_step->velocity) {
            _set_velocity(drag_step, v);
            _emit_changed();
        }
    }
}

void PatternGridView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The drag never left the dead zone, so it was a click and toggles the cell.
    if (mode == Gesture::Pending) {
        StepItem* item = steps[std::size_t(press_lane)][std::size_t(press_step)];
        _set_velocity(item, item->velocity > 0.0 ? 0.0 : DEFAULT_PAINT_VEL);
        _emit_changed();
    }
    // Cleared after any left release, so a later move without a press on a cell does nothing.
    mode = Gesture::None;
    drag_step = nullptr;
    press_lane = press_step = -1;
    event->accept();
}

// ---- PitchLabel

PitchLabel::PitchLabel(QWidget* parent) : QLabel(parent) {
    setFixedSize(50, 22);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::SizeVerCursor);
    setToolTip(QStringLiteral("Click to mute lane\nDrag vertically to change pitch\nWheel = ±semitone  (Shift = ±octave)"));
    // Set by hand, because set_pitch returns early for the pitch the label already has.
    setText(pitch_name(pitch_));
    _restyle();
}

void PitchLabel::_restyle() {
    QFont f = font();
    f.setPixelSize(10);
    setFont(f);
    setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; border: 1px solid %3; } "
                                 "QLabel:hover { color: %4; }")
                      .arg(nc::color(muted_ ? "COLOR_BORDER_IDLE" : "COLOR_TEXT_DIM").name(),
                           nc::color("COLOR_BG_DEEP").name(), nc::color("COLOR_BORDER_IDLE").name(),
                           nc::color("COLOR_CONTROL").name()));
}

// Clamps first and compares second, so pushing on past 0 or 127 emits nothing more. The text is
// already up to date when pitchChanged goes out.
void PitchLabel::set_pitch(int pitch) {
    pitch = clamp_int(pitch, 0, 127);
    if (pitch == pitch_) return;
    pitch_ = pitch;
    setText(pitch_name(pitch_));
    emit pitchChanged(pitch_);
}

// Both clicks and loaded records arrive here; the early return spares an unchanged mute the
// restyling and the signal.
void PitchLabel::set_muted(bool m) {
    if (m == muted_) return;
    muted_ = m;
    _restyle();
    emit mutedChanged(muted_);
}

void PitchLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    is_click_ = true;
    press_y_ = int(event->position().y());
    // Drags are measured from this pitch and not from the previous move, so rounding does not add
    // up and going back to the press point restores it.
    press_pitch_ = pitch_;
    event->accept();
}

void PitchLabel::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return;
    const int dy = press_y_ - int(event->position().y());
    // One move past the dead zone rules out a click for good, so coming back to the press point
    // does not toggle the mute.
    if (std::abs(dy) > CLICK_DEADZONE_PX) is_click_ = false;
    set_pitch(press_pitch_ + dy / PX_PER_SEMITONE);  // C++ division truncates toward zero
    event->accept();
}

void PitchLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) {
        QLabel::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    if (is_click_) set_muted(!muted_);
    event->accept();
}

void PitchLabel::wheelEvent(QWheelEvent* event) {
    // A standard wheel notch is 120 units. A delta of 240 is 2 notches, or 24 semitones with
    // Shift; a delta of 60 is none, and the event is left to the parent.
    const long long notches = floor_div(event->angleDelta().y(), 120);
    if (notches == 0) {
        event->ignore();
        return;
    }
    const int step = (event->modifiers() & Qt::ShiftModifier) ? 12 : 1;
    // Clamped as a long long before narrowing to int, so a large delta cannot wrap round.
    set_pitch(int(std::clamp<long long>(pitch_ + notches * step, 0, 127)));
    event->accept();
}

// ---- PatternSeqWidget

PatternSeqWidget::PatternSeqWidget(PatternSeqModel* model_, QWidget* parent)
    : SequencerEditorFrame(model_, model_ ? nullptr : std::make_unique<PatternSeqModel>(), parent) {
    // paintEvent draws the panel's rounded background by hand, so none is asked of the style
    // sheet.
    setAttribute(Qt::WA_StyledBackground, false);
    // The widgets have to exist before the calls below fill them from the controls, the edit
    // pattern and the bank.
    _build_ui();
    grid->set_loop_length(model().loop_length);
    _apply_controls_to_widgets();
    _apply_flat_to_view(model()._edit_pat());
    _refresh_bank();
}

void PatternSeqWidget::_build_ui() {
    const int L = lanes();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 4, 15, 10);
    outer->setSpacing(4);
    // Holds the panel at its layout's size hint, so a change of the grid's fixed size only reaches
    // the panel once the layout is activated again.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    auto new_row = [&] {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        outer->addLayout(row);
        return row;
    };

    // Row 1
    QHBoxLayout* r1 = new_row();
    power_btn = button(this, QStringLiteral("Power"), QStringLiteral("Enable or disable sequencer playback."), true);
    r1->addWidget(power_btn);
    r1->addWidget(row_label(this, QStringLiteral("Mode:")));
    mode_combo = combo(this, {QStringLiteral("Gate"), QStringLiteral("Play")},
                       QStringLiteral("Gate: the Gate inlet runs/pauses playback and the Reset inlet rewinds. Play: "
                                      "playback follows the transport (engine play/rewind, DAW or internal)."),
                       74);
    r1->addWidget(mode_combo);
    r1->addWidget(row_label(this, QStringLiteral("Size:")));
    size_combo = combo(this, {QStringLiteral("Small"), QStringLiteral("Big")}, QStringLiteral("Display size of the module."), 74);
    r1->addWidget(size_combo);
    r1->addStretch(1);

    // Row 2
    QHBoxLayout* r2 = new_row();
    r2->addWidget(row_label(this, QStringLiteral("Steps:")));
    QStringList step_items;
    for (int n = 8; n <= 64; n += 8) step_items << QString::number(n);
    steps_combo = combo(this, step_items,
                        QStringLiteral("Pattern length in steps. Cells past this point are dimmed and won't play."), 50);
    // The starting texts are set before the combos are connected further down, so they run no
    // handler.
    steps_combo->setCurrentText(QStringLiteral("16"));
    r2->addWidget(steps_combo);
    auto* divider = new QLabel(QStringLiteral("|"), this);
    divider->setProperty("divider", true);
    r2->addWidget(divider);
    r2->addWidget(row_label(this, QStringLiteral("Rate:")));
    QStringList rates;
    for (const char* r : kRateLabels) rates << QString::fromLatin1(r);
    rate_combo = combo(this, rates, QStringLiteral("Step duration. 1/16 = sixteenth notes (4 steps per beat)."), 50);
    rate_combo->setCurrentText(QStringLiteral("1/16"));
    r2->addWidget(rate_combo);
    clear_btn = button(this, QStringLiteral("Clear"), QStringLiteral("Clear all step velocities."));
    copy_btn = button(this, QStringLiteral("Copy"),
                      QStringLiteral("Copy this pattern to the clipboard (paste into any Pattern Sequencer)."));
    paste_btn = button(this, QStringLiteral("Paste"),
                       QStringLiteral("Paste a copied pattern from the clipboard (replaces this pattern)."));
    import_btn = button(this, QStringLiteral("Import"),
                        QStringLiteral("Load notes from a .mid file (replaces current pattern). Designed for drum-pattern "
                                       "MIDI — only the %1 most-used pitches will fit (use Piano Roll for melodic content).")
                            .arg(L));
    export_btn = button(this, QStringLiteral("Export"), QStringLiteral("Save current pattern to a .mid file"));
    import_btn->setProperty("accent", true);
    export_btn->setProperty("accent", true);
    for (QPushButton* b : {clear_btn, copy_btn, paste_btn, import_btn, export_btn}) r2->addWidget(b);
    r2->addStretch(1);

    // Row 3
    QHBoxLayout* r3 = new_row();
    follow_btn = button(this, QStringLiteral("Follow"),
                        QStringLiteral("Follow Actions. Off: play the selected pattern only. On: automatically advance "
                                       "through patterns Start..End (the pattern bank is locked while Follow is actively "
                                       "playing)."),
                        true);
    r3->addWidget(follow_btn);
    order_combo = combo(this, {QStringLiteral("Forward"), QStringLiteral("Random"), QStringLiteral("Random Other")},
                        QStringLiteral("How the next pattern is chosen. Forward: in order, wrapping Start..End. Random: "
                                       "any in range. Random Other: random, never the same twice in a row."),
                        112);
    start_combo = combo(this, numbered(16), QStringLiteral("First pattern in the range. The sequence (re)starts here."), 50);
    end_combo = combo(this, numbered(16), QStringLiteral("Last pattern in the range."), 50);
    repeats_combo = combo(this, numbered(PatternSeqModel::_MAX_REPEATS),
                          QStringLiteral("How many times each pattern loops before advancing."), 50);
    auto add_follow = [&](const QString& label, QComboBox* c) {
        QLabel* l = row_label(this, label);
        r3->addWidget(l);
        r3->addWidget(c);
        _follow_widgets.push_back(l);
        _follow_widgets.push_back(c);
    };
    add_follow(QStringLiteral("Order:"), order_combo);
    add_follow(QStringLiteral("Start:"), start_combo);
    add_follow(QStringLiteral("End:"), end_combo);
    add_follow(QStringLiteral("Repeats:"), repeats_combo);
    r3->addStretch(1);
    // Hidden Follow controls keep their space, so switching Follow on and off does not shift or
    // resize the row.
    for (QWidget* w : _follow_widgets) {
        QSizePolicy p = w->sizePolicy();
        p.setRetainSizeWhenHidden(true);
        w->setSizePolicy(p);
    }

    // Lanes and grid
    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    auto* lane_col = new QVBoxLayout();
    lane_col->setContentsMargins(0, 0, 0, 0);
    lane_col->setSpacing(0);
    // Matches the band above the grid's cells, so each label lines up with its lane.
    lane_col->addSpacing(LOOP_BAND_H);
    for (int l = 0; l < L; ++l) {
        auto* cell = new QWidget(this);
        cell->setFixedSize(54, STEP_H);
        auto* cl = new QHBoxLayout(cell);
        cl->setContentsMargins(2, 0, 2, 0);
        auto* label = new PitchLabel(cell);
        cl->addWidget(label);
        lane_col->addWidget(cell);
        lane_labels.push_back(label);
        // The grid draws no pitch, so storing the value in the model is enough here.
        connect(label, &PitchLabel::pitchChanged, this, [this, l](int pitch) {
            model().pitches[std::size_t(l)] = pitch;
            _emit_changed();
        });
        // grid is only created after this loop. The handler reads the member when a mute changes,
        // and nothing changes one before then.
        connect(label, &PitchLabel::mutedChanged, this, [this, l](bool m) {
            model().muted_lanes[std::size_t(l)] = m;
            grid->set_lane_muted(l, m);
            _emit_changed();
        });
    }
    lane_col->addStretch(1);
    body->addLayout(lane_col);
    grid = new PatternGridView(L, this);
    grid->on_changed = [this] { _emit_changed(); };
    body->addWidget(grid, 0, Qt::AlignTop);
    body->addStretch(1);
    outer->addLayout(body);
    model()._playing_index = 0;
    outer->addWidget(_build_pattern_bank());

    // Wiring
    _wire_power_and_mode(power_btn, mode_combo);
    // Size and Follow are not part of a pattern record, so their handlers emit sequence_changed
    // directly, while edits to the pattern go through _emit_changed.
    connect(size_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
        model()._size_idx = i;
        if (_size_cb) _size_cb(i);
        emit sequence_changed();
    });
    connect(follow_btn, &QPushButton::toggled, this, [this](bool on) {
        model()._follow = on;
        _set_follow_group_visible(on);
        emit sequence_changed();
    });
    _wire_follow_actions(order_combo, start_combo, end_combo, repeats_combo);
    connect(rate_combo, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        model().resolution = rate_of(text);
        _emit_changed();
    });
    // The order matters: the grid takes its new width before _reflow measures it, and the change
    // is reported once model, grid and layout agree.
    connect(steps_combo, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        model().loop_length = text.toInt();
        grid->set_loop_length(model().loop_length);
        _reflow();
        _emit_changed();
    });
    connect(clear_btn, &QPushButton::clicked, this, [this] { clear_pattern(); });
    connect(copy_btn, &QPushButton::clicked, this, [this] { _copy_pattern(); });
    connect(paste_btn, &QPushButton::clicked, this, [this] { _paste_pattern(); });
    connect(import_btn, &QPushButton::clicked, this, [this] { _import_midi(); });
    connect(export_btn, &QPushButton::clicked, this, [this] { _export_midi(); });
    // Comes last because it walks lane_labels and refreshes the bank, both built above.
    _rebuild_palette();
}

// In a node the callback is NodePatternSeq::reflow_node, which resizes the proxy as well. While
// the constructor runs no callback is set yet, and activating the layout brings the panel up to
// date by itself.
void PatternSeqWidget::_reflow() {
    if (_reflow_cb) {
        _reflow_cb();
    } else if (QLayout* lay = layout()) {
        lay->invalidate();
        lay->activate();
    }
}

void PatternSeqWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(nc::color("COLOR_BG_DARK"));
    p.drawRoundedRect(rect(), 4, 4);
}

void PatternSeqWidget::_rebuild_palette() {
    const QString bg_mid = nc::color("COLOR_BG_MID").name(), border = nc::color("COLOR_BORDER_IDLE").name(),
                  bright = nc::color("COLOR_TEXT_BRIGHT").name(), dim = nc::color("COLOR_TEXT_DIM").name(),
                  hw = nc::color("COLOR_HARDWARE_BG").name(), control = nc::color("COLOR_CONTROL").name(),
                  deep = nc::color("COLOR_BG_DEEP").name();
    // The placeholders follow the argument order: %1 bg_mid, %2 border, %3 bright, %4 dim, %5 hw,
    // %6 control, %7 deep. The row_label, divider and accent selectors match dynamic properties
    // set while the panel is built.
    setStyleSheet(
        QStringLiteral(
            "QLabel[row_label=\"true\"] { color: %2; } QLabel[divider=\"true\"] { color: %5; }"
            "QComboBox { background-color: %1; color: %3; border: 1px solid %2; padding-left: 6px; }"
            "QComboBox::drop-down { width: 0px; border: none; } QComboBox::down-arrow { image: none; }"
            "QComboBox QAbstractItemView { background-color: %1; color: %3; selection-background-color: %5; }"
            "QPushButton { background-color: %1; color: %4; border: 1px solid %2; padding: 0px 8px; font-size: 10px; }"
            "QPushButton:hover { background-color: %5; } QPushButton:pressed { background-color: %7; }"
            "QPushButton:checked { color: %6; border: 1px solid %6; }"
            "QPushButton[accent=\"true\"] { color: %6; }")
            .arg(bg_mid, border, bright, dim, hw, control, deep));
    for (PitchLabel* l : lane_labels) l->_rebuild_palette();
    _refresh_bank();
    update();
}

void PatternSeqWidget::_set_follow_group_visible(bool visible) {
    for (QWidget* w : _follow_widgets) w->setVisible(visible);
}

void PatternSeqWidget::_apply_controls_to_widgets() {
    const PatternSeqModel& m = model();
    set_checked(power_btn, m._power);
    set_combo(mode_combo, m._mode);
    set_combo(size_combo, m._size_idx);
    set_checked(follow_btn, m._follow);
    set_combo(order_combo, m._order);
    set_combo(start_combo, m._start_pattern);
    set_combo(end_combo, m._end_pattern);
    set_combo(repeats_combo, m._repeats);
    _set_follow_group_visible(m._follow);
    // Called directly, so that a loaded size reaches the callback without relying on a signal from
    // the combo.
    if (_size_cb) _size_cb(m._size_idx);
}

// ---- the shown pattern

Sequence PatternSeqWidget::_capture_current_flat() const {
    // Settings come from the model's fields and velocities from the cells. The order of the pushes
    // must match the offsets _apply_flat_to_view reads with; eight lanes give 3 + 8 + 8 + 512 =
    // 531 values. The loop start is written as 0.
    const PatternSeqModel& m = model();
    const int L = lanes();
    Sequence out;
    out.reserve(std::size_t(m._PATTERN_FLOATS));
    out.push_back(m.resolution);
    out.push_back(0.0);
    out.push_back(double(m.loop_length));
    for (int l = 0; l < L; ++l) out.push_back(double(m.pitches[std::size_t(l)]));
    for (int l = 0; l < L; ++l) out.push_back(m.muted_lanes[std::size_t(l)] ? 1.0 : 0.0);
    for (int l = 0; l < L; ++l)
        for (const StepItem* item : grid->steps[std::size_t(l)]) out.push_back(item->velocity);
    return out;
}

// Loading a record is not an edit, so the signals of the rate combo and the lane labels are
// blocked while they are set. A record that does not reach the last velocity is ignored as a
// whole.
void PatternSeqWidget::_apply_flat_to_view(const Sequence& r) {
    PatternSeqModel& m = model();
    const int L = lanes();
    if (r.size() < std::size_t(m._VEL_OFFSET + MAX_STEPS * L)) return;
    m.resolution = r[0];
    {
        // Unblocked, the rate handler could write the combo's value back: a record with 0.33 shows
        // as 1/16, and its resolution would become 0.25.
        const QSignalBlocker block(rate_combo);
        rate_combo->setCurrentText(rate_text(r[0]));
    }
    m.loop_length = trunc_int(r[2]);
    set_combo_text(steps_combo, QString::number(m.loop_length));
    grid->set_loop_length(m.loop_length);
    _reflow();
    for (int l = 0; l < L; ++l) {
        const QSignalBlocker block(lane_labels[std::size_t(l)]);
        const int pitch = trunc_int(r[std::size_t(3 + l)]);
        lane_labels[std::size_t(l)]->set_pitch(pitch);
        // The label limits what it shows to 0..127, but the model keeps the record's number. A
        // lane at -1 therefore reads C-1 and is still skipped by the export.
        m.pitches[std::size_t(l)] = pitch;
    }
    for (int l = 0; l < L; ++l) {
        const bool muted = r[std::size_t(m._MUTE_OFFSET + l)] > 0.5;
        const QSignalBlocker block(lane_labels[std::size_t(l)]);
        lane_labels[std::size_t(l)]->set_muted(muted);
        m.muted_lanes[std::size_t(l)] = muted;
        // The label's signal is blocked, so the grid has to be told here.
        grid->set_lane_muted(l, muted);
    }
    for (int l = 0; l < L; ++l) {
        for (StepItem* item : grid->steps[std::size_t(l)]) {
            const double v = r[std::size_t(m._VEL_OFFSET + MAX_STEPS * l + item->step)];
            // Only cells that differ are repainted, which keeps switching between similar patterns
            // cheap.
            if (v != item->velocity) {
                item->velocity = v;
                item->refresh();
            }
        }
    }
}

Sequence PatternSeqWidget::_cleared_record(const Sequence& shown) const {
    // Resolution, loop, pitches and mutes survive; only the velocities become 0. The record must
    // hold at least _VEL_OFFSET values, or the fill would start past its end.
    Sequence out = shown;
    std::fill(out.begin() + model()._VEL_OFFSET, out.end(), 0.0);
    return out;
}

void PatternSeqWidget::clear_pattern() {
    for (auto& lane : grid->steps) {
        for (StepItem* item : lane) {
            if (item->velocity != 0.0) {
                item->velocity = 0.0;
                item->refresh();
            }
        }
    }
    // Reported once after the sweep, even when every cell was already empty.
    _emit_changed();
}

// A clip without a lanes entry counts as an eight-lane one, so a one-lane panel turns it down.
// With the entry, the number must equal this panel's lane count.
bool PatternSeqWidget::_clip_accepts(const Json& doc) const {
    const auto it = doc.find("lanes");
    if (it == doc.end()) return lanes() == 8;
    return it->is_number() && it->get<double>() == double(lanes());
}

// All or nothing: one non-number among the first 531 values, or 69 with one lane, rejects the
// clip. Values after those are not looked at.
std::optional<Sequence> PatternSeqWidget::_clip_record(const Json& data) const {
    const std::size_t need = std::size_t(model()._PATTERN_FLOATS);
    if (!data.is_array() || data.size() < need) return std::nullopt;
    Sequence out;
    out.reserve(need);
    for (std::size_t i = 0; i < need; ++i) {
        if (!data[i].is_number()) return std::nullopt;
        out.push_back(data[i].get<double>());
    }
    return out;
}

// ---- sequencer interface

Json PatternSeqWidget::loop_info() const {
    // Reads the model's editor fields, which follow the shown pattern, whereas the model's own
    // loop_info reads its stored edit record.
    Json out;
    out["length"] = model().loop_length;
    out["unit"] = "steps";
    out["resolution_beats"] = model().resolution;
    return out;
}

// The model rounds and limits the length, and the panel then uses the applied value instead of the
// requested one: asking for 100 gives 64.
Json PatternSeqWidget::set_loop(double length) {
    const Json result = model().set_loop(length);
    const int n = result["applied"].get<int>();
    model().loop_length = n;
    set_combo_text(steps_combo, QString::number(n));
    grid->set_loop_length(n);
    _reflow();
    _emit_changed();
    return result;
}

void PatternSeqWidget::set_playhead_beat(double beat) {
    PatternPlayheadItem* ph = grid->playhead;
    const bool was_hidden = !ph->isVisible();
    ph->show();
    const double loop_beats = model().loop_length * model().resolution;
    // A loop length of zero, below zero or NaN stops here, ahead of the fmod and the division by
    // the resolution.
    if (!(loop_beats > 0.0)) return;
    // Wraps the beat into the loop. Sixteen steps of 0.25 make 4 beats, so 9.5 becomes 1.5, which
    // is step 6 and x = 180. fmod keeps the sign, so -1 needs a loop added to become 3.
    double local = std::fmod(beat, loop_beats);
    if (local < 0.0) local += loop_beats;
    const QPointF at(local / model().resolution * STEP_W, LOOP_BAND_H);
    // A playhead standing still repaints nothing.
    if (!was_hidden && ph->pos() == at) return;
    ph->setPos(at);
    grid->viewport()->update();
}

void PatternSeqWidget::reset_playhead() {
    // update_transport calls this on every update while stopped, so a playhead that is already
    // hidden must not cause a repaint.
    if (!grid->playhead->isVisible()) return;
    grid->playhead->hide();
    grid->viewport()->update();
}

// ---- MIDI import and export

std::pair<int, int> PatternSeqWidget::_import_notes(const std::vector<MidiNote>& notes,
                                                    const std::optional<std::vector<int>>& channels) {
    // The model's placement runs on the shown pattern; the model's own edit
    // pattern is put back, so while mirroring only the display changes.
    Sequence& edit = model()._edit_pat();
    const Sequence saved = edit;
    // Starting from the shown pattern keeps its resolution, loop length and mutes, because
    // apply_notes rewrites only pitches and velocities.
    edit = _capture_current_flat();
    const std::vector<int> result = model().apply_notes(notes, channels);
    // edit refers to the stored record itself, so the result has to be copied out before the next
    // line puts the saved one back.
    const Sequence placed = edit;
    edit = saved;
    _apply_flat_to_view(placed);
    _emit_changed();
    return {result[0], result[1]};
}

// Returns the number of distinct pitches and the number of notes that have a lane but fall off the
// grid. Notes with a pitch outside 0..127 are in neither figure.
std::pair<int, int> PatternSeqWidget::_import_preflight(const std::vector<MidiNote>& all,
                                                        const std::optional<std::vector<int>>& channels) const {
    std::vector<MidiNote> notes;
    std::set<int> distinct;
    for (const MidiNote& n : all) {
        if (channels && std::find(channels->begin(), channels->end(), n.channel) == channels->end()) continue;
        if (n.pitch < 0 || n.pitch > 127) continue;
        notes.push_back(n);
        distinct.insert(n.pitch);
    }
    // A scratch model places the notes as the import would: its drops are the
    // notes of pitches left out plus the kept pitches' notes past the grid.
    PatternSeqModel scratch(lanes(), model()._COMPACT_MARKER);
    Sequence& p = scratch._edit_pat();
    // The step has to equal the shown one, or the notes would round to other cells than in the
    // real import.
    p[0] = model().resolution;
    const std::vector<int> placed = scratch.apply_notes(notes, std::nullopt);
    std::set<int> kept_pitches;
    // apply_notes fills the lanes from 0 upward, so only the first min(distinct, lanes) hold
    // pitches taken from the notes. The others still have default pitches and must not count as
    // kept.
    for (int l = 0; l < std::min(int(distinct.size()), lanes()); ++l) kept_pitches.insert(trunc_int(p[std::size_t(3 + l)]));
    int left_out = 0;
    for (const MidiNote& n : notes)
        if (!kept_pitches.count(n.pitch)) ++left_out;
    // On one lane at 0.25 a step, take five notes of pitch 36, one of them at beat 20, and two of
    // pitch 42. Three are dropped and two of those are left-out pitches, so the result is 2
    // pitches and 1 note past the grid.
    return {int(distinct.size()), placed[1] - left_out};
}

// Either section may be absent, but the closing advice is always added. In the first section the
// two single arg calls fill %1 and both uses of %2, which leaves %3 and %4 for the last call.
QString PatternSeqWidget::_drop_message(int unique, int past) const {
    const int L = lanes();
    QStringList sections;
    if (unique > L) {
        sections << QStringLiteral("• Pitch overage: %1 unique pitches in the selection, but this sequencer only has %2 %3. "
                                   "The %2 most-used %4 will be kept; the rest will be dropped.")
                        .arg(unique)
                        .arg(L)
                        .arg(L == 1 ? QStringLiteral("lane") : QStringLiteral("lanes"),
                             L == 1 ? QStringLiteral("pitch") : QStringLiteral("pitches"));
    }
    if (past > 0) {
        sections << QStringLiteral("• Pattern length: %1 note(s) start past step 64 (the grid only holds 64 steps at the "
                                   "current resolution) and will be dropped. Increase the resolution or shorten the source "
                                   "MIDI to fit more in.")
                        .arg(past);
    }
    sections << QStringLiteral("For melodic content or longer patterns, use the Piano Roll module instead.");
    return sections.join(QStringLiteral("\n\n"));
}

void PatternSeqWidget::_confirm_import(const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels,
                                       std::function<void()> proceed) {
    const auto [unique, past] = _import_preflight(notes, channels);
    // Nothing would be lost, so the import goes ahead at once, before this call returns.
    if (unique <= lanes() && past <= 0) {
        proceed();
        return;
    }
    QWidget* window = _dialog_window();
    // Without a window there is nowhere to ask, and the import is not run.
    if (!window) return;
    auto* prompt = new OverlayPrompt(window, nullptr);
    _drop_prompt = prompt;
    prompt->show_prompt(QStringLiteral("Notes Will Be Dropped"), _drop_message(unique, past),
                        {{QStringLiteral("Cancel"), QStringLiteral("cancel"), BUTTON_NEUTRAL},
                         {QStringLiteral("Continue"), QStringLiteral("accept"), BUTTON_PRIMARY}},
                        [proceed = std::move(proceed)](const QString& role) {
                            // Any other role leaves the pattern as it is, since proceed is the
                            // only thing that places the notes.
                            if (role == QStringLiteral("accept")) proceed();
                        },
                        {}, nullptr, QSize(540, 360));
}

helpers::SequencerEditorFrame::ImportPlacement PatternSeqWidget::_place_imported_notes(
    const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels) {
    // dropped covers pitches out of range, pitches that got no lane and starts outside the grid
    // alike. The log suffix is set only when that figure is above 0.
    const auto [kept, dropped] = _import_notes(notes, channels);
    ImportPlacement out;
    out.kept = kept;
    if (dropped > 0)
        out.log_suffix = QStringLiteral("; dropped %1 (pitch not in top-%2 / past grid)").arg(dropped).arg(lanes());
    return out;
}

std::vector<std::uint8_t> PatternSeqWidget::_export_midi_bytes() const {
    const PatternSeqModel& m = model();
    // The same floor as in the model's step_length, so the exported notes have a length above
    // zero.
    const double step = std::max(m.resolution, 0.001);
    std::vector<MidiNote> notes;
    for (int l = 0; l < lanes(); ++l) {
        const int pitch = m.pitches[std::size_t(l)];
        if (pitch < 0 || pitch > 127) continue;
        // Velocities come from the shown cells, and the lane number becomes the channel, as in
        // dump_notes. Mutes and loop length are not consulted, so steps past the loop are written
        // too.
        for (const StepItem* item : grid->steps[std::size_t(l)])
            if (item->velocity > 0.0)
                notes.push_back(MidiNote{item->step * step, step, pitch, clamp_float(item->velocity, 0.0, 1.0), l});
    }
    // The length passed is that of the whole 64-step grid, 16 beats at 0.25, whatever the loop
    // length.
    return helpers::encode_midi(notes, MAX_STEPS * step);
}

// ---- NodePatternSeq

NodePatternSeq::NodePatternSeq(QGraphicsItem* parent, PatternSeqModel* model) : SequencerProxy(parent) {
    widget_ = new PatternSeqWidget(model);
    _install(widget_);
    // Set only after the panel is built and installed, because reflow_node resizes panel and proxy
    // together. The size is cached last, once adjustSize has settled it.
    widget_->_reflow_cb = [this] { reflow_node(); };
    widget_->adjustSize();
    _cache_reserved_size();
}

// A proxy with no parent, or with a parent of another type, is left alone.
void NodePatternSeq::_relayout_parent() {
    if (auto* node = dynamic_cast<nodes::ModuleNode*>(parentItem())) {
        node->_layout_node();
        node->update();
    }
}

// Index 1 doubles the scale and any other index means 1.0; the panel keeps its own size. The
// reserved size is stored before the parent lays out, so the new figures are in the model by then.
void NodePatternSeq::set_size_index(int index) {
    const double s = index == 1 ? 2.0 : 1.0;
    if (scale() == s) return;
    prepareGeometryChange();
    setScale(s);
    _cache_reserved_size();
    _relayout_parent();
}

void NodePatternSeq::reflow_node() {
    if (!widget_) return;
    // Qt wants this call before the bounds change, as the scene's index still holds the item under
    // its old ones.
    prepareGeometryChange();
    // The layout is activated first so that sizeHint reflects the grid's new width when the panel
    // is resized to it.
    if (QLayout* lay = widget_->layout()) {
        lay->invalidate();
        lay->activate();
    }
    widget_->resize(widget_->sizeHint());
    // The proxy copies the panel's size limits only when it handles the
    // panel's posted layout request; the node measures now.
    setMinimumSize(widget_->minimumSize());
    setMaximumSize(widget_->maximumSize());
    resize(widget_->size());
    _cache_reserved_size();
    _relayout_parent();
}

void NodePatternSeq::_cache_reserved_size() {
    if (!widget_) return;
    // boundingRect is in the item's own coordinates and leaves out its scale, so the factor is
    // applied here: 600 wide at scale 2 reserves 1200. The model's reserved_view_size hands these
    // figures out.
    const QRectF r = boundingRect();
    widget_->model()._reserved_w = r.width() * scale();
    widget_->model()._reserved_h = r.height() * scale();
}

void NodePatternSeq::update_transport(double beat, bool playing, bool powered) {
    if (!widget_) return;
    // Both flags must hold for the playhead to show; stopping or powering off hides it instead of
    // leaving it at the last beat.
    if (powered && playing) widget_->set_playhead_beat(beat);
    else widget_->reset_playhead();
}

}  // namespace duderev::pattern_seq
