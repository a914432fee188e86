/*
 * Builds the Automation Lane's panel, three control rows above the curve view and the pattern
 * bank, and turns its buttons and the view's gestures into changes of the model. An edit changes
 * the model's live nodes, then goes through _rebake, which commits them to the model and redraws
 * the curve; _commit_edit does the same and also emits sequence_changed. Code that switches or
 * replaces the edited pattern calls _sync_live_refs before that. Nodes keep their list order, so
 * selection and drags hold list indices, and beat order is worked out when neighbours matter.
 * NodeAutomationLane puts the widget into a graphics scene and passes transport and context menu
 * calls on to it.
 */
#include "automation_lane_widget.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::automation_ui {

namespace nc = node_constants;
using helpers::numbered;
using helpers::set_checked;
using helpers::clamp_float;
using helpers::round_half_even;
using helpers::trunc_int;
using Json = nlohmann::ordered_json;

namespace {

// The multi-argument arg() fills both uses of %5 in a single pass, so the text and border of a
// checked button share one colour.
QString toggle_style() {
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3; padding: 0px 8px; "
                          "font-size: 10px; }"
                          "QPushButton:hover { background-color: %4; }"
                          "QPushButton:checked { color: %5; border: 1px solid %5; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_HARDWARE_BG"), nc::text("COLOR_CONTROL"));
}

QString button_style() {
    return QStringLiteral("QPushButton { background-color: %1; color: %2; font-weight: bold; border: 1px solid %3; "
                          "border-radius: 4px; padding: 0px 6px; font-size: 10px; }"
                          "QPushButton:hover { background-color: %4; color: %5; }"
                          "QPushButton:pressed { background-color: %6; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BORDER_IDLE"),
             nc::text("COLOR_HARDWARE_BG"), nc::text("COLOR_TEXT_BRIGHT"), nc::text("COLOR_BG_DARK"));
}

QString combo_style() {
    return QStringLiteral("QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: 2px; "
                          "padding-left: 4px; font-size: 10px; }"
                          "QComboBox::drop-down { border: none; }")
        .arg(nc::text("COLOR_BG_MID"), nc::text("COLOR_TEXT_DIM"), nc::text("COLOR_BORDER_IDLE"));
}

// The toggle flag picks both the checkable state and the matching style. NoFocus leaves keyboard
// focus with the editor, which takes StrongFocus in its constructor.
QPushButton* make_button(QWidget* parent, const QString& text, bool toggle) {
    auto* b = new QPushButton(text, parent);
    b->setCheckable(toggle);
    b->setFixedHeight(22);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(toggle ? toggle_style() : button_style());
    return b;
}

QComboBox* make_combo(QWidget* parent, const QStringList& items) {
    auto* c = new QComboBox(parent);
    c->addItems(items);
    c->setStyleSheet(combo_style());
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

QLabel* make_label(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 10px; }").arg(nc::text("COLOR_BORDER_IDLE")));
    return l;
}

// Signals are blocked so that showing a model value does not run the combo's handler and write
// back to the model. An index outside the list shows as no selection (-1) instead of a wrong
// entry.
void set_combo(QComboBox* c, int index) {
    const QSignalBlocker block(c);
    c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}

}  // namespace

// Without a model the frame gets a new one of its own. A model that is passed in may already hold
// data, so its state is pushed into the controls and the bank.
AutomationLaneWidget::AutomationLaneWidget(AutomationLaneModel* model, QWidget* parent)
    : SequencerEditorFrame(model, model ? nullptr : std::make_unique<AutomationLaneModel>(), parent) {
    model_life_ = this->model()._life;
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(564, 460);
    resize(564, 460);
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName(QStringLiteral("AutomationLaneWidget"));
    setStyleSheet(QStringLiteral("#AutomationLaneWidget { background-color: %1; border-radius: 4px; }")
                      .arg(nc::text("COLOR_BG_DARK")));
    // _rebake draws through lane, which _build_ui creates, so this order is fixed.
    _build_ui();
    _rebake();
    if (model) {
        _push_controls();
        _refresh_bank();
        lane->invalidate_curve();
    }
}

// Controls get their items and first values before the handlers are connected at the end. Adding
// items or checking a button also emits signals, and an earlier connect would let those write
// defaults into the model and reach lane before it exists.
void AutomationLaneWidget::_build_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    outer->setSpacing(2);
    auto row = [&] {
        auto* r = new QHBoxLayout();
        r->setSpacing(6);
        outer->addLayout(r);
        return r;
    };

    QHBoxLayout* r1 = row();
    power_btn = make_button(this, QStringLiteral("Power"), true);
    power_btn->setChecked(true);
    r1->addWidget(power_btn);
    r1->addWidget(make_label(this, QStringLiteral("Mode:")));
    mode_combo = make_combo(this, {QStringLiteral("Gate"), QStringLiteral("Play")});
    r1->addWidget(mode_combo);
    r1->addWidget(make_label(this, QStringLiteral("Size:")));
    size_combo = make_combo(this, {QStringLiteral("Small"), QStringLiteral("Big")});
    r1->addWidget(size_combo);
    r1->addWidget(make_label(this, QStringLiteral("Zoom:")));
    zoom_slider = new ZoomSlider(this);
    r1->addWidget(zoom_slider);
    r1->addWidget(make_label(this, QStringLiteral("Pol:")));
    pol_btn = make_button(this, QStringLiteral("Uni"), true);
    r1->addWidget(pol_btn);
    r1->addStretch(1);

    QHBoxLayout* r2 = row();
    r2->addWidget(make_label(this, QStringLiteral("Grid:")));
    QStringList grids;
    for (const GridOption& g : _GRID_OPTIONS) grids << QString::fromLatin1(g.label);
    grid_combo = make_combo(this, grids);
    // The clamp keeps a stored index beyond the table on a real entry, in the same way as
    // _grid_beats does.
    grid_combo->setCurrentIndex(helpers::clamp_int(model()._grid_idx, 0, int(_GRID_OPTIONS.size()) - 1));
    r2->addWidget(grid_combo);
    quant_btn = make_button(this, QStringLiteral("Quantize"), false);
    clear_btn = make_button(this, QStringLiteral("Clear"), false);
    copy_btn = make_button(this, QStringLiteral("Copy"), false);
    paste_btn = make_button(this, QStringLiteral("Paste"), false);
    for (QPushButton* b : {quant_btn, clear_btn, copy_btn, paste_btn}) r2->addWidget(b);
    scroll_btn = make_button(this, QStringLiteral("Scroll"), true);
    scroll_btn->setChecked(true);
    r2->addWidget(scroll_btn);
    r2->addStretch(1);

    QHBoxLayout* r3 = row();
    follow_btn = make_button(this, QStringLiteral("Follow"), true);
    r3->addWidget(follow_btn);
    r3->addWidget(make_label(this, QStringLiteral("Order:")));
    order_combo = make_combo(this, {QStringLiteral("Forward"), QStringLiteral("Random"), QStringLiteral("Random-Other")});
    r3->addWidget(order_combo);
    r3->addWidget(make_label(this, QStringLiteral("Start:")));
    start_combo = make_combo(this, numbered(NUM_PATTERNS));
    r3->addWidget(start_combo);
    r3->addWidget(make_label(this, QStringLiteral("End:")));
    end_combo = make_combo(this, numbered(NUM_PATTERNS));
    r3->addWidget(end_combo);
    r3->addWidget(make_label(this, QStringLiteral("Rep:")));
    repeats_combo = make_combo(this, numbered(AutomationLaneModel::_MAX_REPEATS));
    r3->addWidget(repeats_combo);
    r3->addStretch(1);

    // The stretch factor of 1 gives the lane the height left over by the control rows and the
    // bank.
    lane = new LaneView(this, this);
    outer->addWidget(lane, 1);
    outer->addWidget(_build_pattern_bank());

    // Handlers.
    _wire_power_and_mode(power_btn, mode_combo);
    // If _size_cb is set, it decides about the resize and the widget does not resize itself here;
    // otherwise set_size_index does it directly.
    connect(size_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (_size_cb) _size_cb(i);
        else set_size_index(i);
    });
    // The slider counts in percent, so 150 becomes a factor of 1.5. Zoom changes the view and not
    // the pattern, hence no sequence_changed.
    connect(zoom_slider, &QSlider::valueChanged, this, [this](int v) {
        model()._zoom = v / 100.0;
        lane->set_zoom(model()._zoom);
    });
    // The stored levels stay as they are when the polarity flips, so a repaint is enough and no
    // curve is rebuilt.
    connect(pol_btn, &QPushButton::toggled, this, [this](bool on) {
        model()._polarity = on;
        pol_btn->setText(on ? QStringLiteral("Bi") : QStringLiteral("Uni"));
        lane->viewport()->update();
        emit sequence_changed();
    });
    // A new grid moves no nodes by itself; they snap when _quantize_selection runs.
    connect(grid_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
        model()._grid_idx = i;
        lane->viewport()->update();
        emit sequence_changed();
    });
    connect(quant_btn, &QPushButton::clicked, this, [this] { _quantize_selection(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { _clear_lane(); });
    connect(copy_btn, &QPushButton::clicked, this, [this] { _copy_lane(); });
    connect(paste_btn, &QPushButton::clicked, this, [this] { _paste_lane(); });
    connect(scroll_btn, &QPushButton::toggled, this, [this](bool on) {
        model()._scroll = on;
        emit sequence_changed();
    });
    connect(follow_btn, &QPushButton::toggled, this, [this](bool on) {
        model()._follow = on;
        emit sequence_changed();
    });
    _wire_follow_actions(order_combo, start_combo, end_combo, repeats_combo);
}

// The label is set here too, because toggled does not fire when the button already has the wanted
// state.
void AutomationLaneWidget::_set_pol_button(bool on) {
    set_checked(pol_btn, on);
    pol_btn->setText(on ? QStringLiteral("Bi") : QStringLiteral("Uni"));
}

// Copies the model's state into the controls, the reverse of the handlers in _build_ui. Call it
// after the model has changed, since it reads each value from there.
void AutomationLaneWidget::_push_controls() {
    const AutomationLaneModel& m = model();
    set_checked(power_btn, m._power);
    _set_pol_button(m._polarity);
    set_checked(scroll_btn, m._scroll);
    set_checked(follow_btn, m._follow);
    set_combo(mode_combo, m._mode);
    set_combo(order_combo, m._order);
    set_combo(start_combo, m._start_pattern);
    set_combo(end_combo, m._end_pattern);
    set_combo(repeats_combo, m._repeats);
    set_combo(grid_combo, m._grid_idx);
    set_combo(size_combo, m._size_idx);
    {
        // The block stops valueChanged from writing the rounded and clamped percentage back into
        // _zoom: a zoom of 1.234 shows as 123 but stays 1.234.
        const QSignalBlocker block(zoom_slider);
        zoom_slider->setValue(helpers::clamp_int(helpers::round_int(m._zoom * 100.0), 20, 300));
    }
    // The slider's handler was blocked above, so the view has to be given the zoom directly.
    lane->set_zoom(m._zoom);
}

// ---- the sequencer interface

void AutomationLaneWidget::load_data(const Sequence& data) {
    // The model loads first because the controls, size callback and bank all read from it. Loading
    // does not emit sequence_changed from here.
    model().load_data(data);
    _push_controls();
    if (_size_cb) _size_cb(model()._size_idx);
    _refresh_bank();
    // Sets the cached path height to -1, which matches no real lane height, so the old pattern's
    // path does not count as current.
    lane->invalidate_curve();
    lane->viewport()->update();
}

Json AutomationLaneWidget::dump_curve() { return model().dump_curve(); }

std::pair<int, int> AutomationLaneWidget::apply_curve(const Json& nodes) {
    const auto result = model().apply_curve(nodes);
    // The selection holds list indices, which mean nothing for the new node list, so it is emptied
    // before the curve is redrawn.
    model()._selection.clear();
    lane->rebuild_curve();
    if (!model()._mirroring) emit sequence_changed();
    return result;
}

Json AutomationLaneWidget::set_loop(double length) {
    const Json r = model().set_loop(length);
    lane->rebuild_curve();
    emit sequence_changed();
    return r;
}

Json AutomationLaneWidget::set_polarity(bool flag) {
    const Json r = model().set_polarity(flag);
    // The button follows the polarity the model now holds, not the flag that was asked for.
    _set_pol_button(model()._polarity);
    lane->viewport()->update();
    emit sequence_changed();
    return r;
}

Json AutomationLaneWidget::select_pattern(double index) {
    const Json r = model().select_pattern(index);
    // On an error the view, bank and signal are left alone and the caller gets the model's answer.
    if (r.contains("error")) return r;
    // Must come before the rebuild, so that the curve is drawn from the newly selected pattern's
    // nodes.
    model()._sync_live_refs();
    lane->rebuild_curve();
    _refresh_bank();
    emit sequence_changed();
    return r;
}

// An index other than 0 or 1 falls back to 0. The size is the base size times the table's factor,
// cut to whole pixels.
void AutomationLaneWidget::set_size_index(int index) {
    if (index != 0 && index != 1) index = 0;
    model()._size_idx = index;
    const double f = AutomationLaneModel::_SIZE_TABLE[index];
    const int w = trunc_int(AutomationLaneModel::_BASE_W * f);
    const int h = trunc_int(AutomationLaneModel::_BASE_H * f);
    // The minimum is set first: when going from big to small, resize would otherwise stop at the
    // old, larger minimum.
    setMinimumSize(w, h);
    resize(w, h);
    // set_combo blocks signals, so this does not call the size handler again, which may itself
    // have led here.
    set_combo(size_combo, index);
    lane->viewport()->update();
}

// Folds the running beat into the edited pattern's loop. With a loop start of 4 and a length of 8,
// beat 19 has phase 3 and is drawn at beat 7, which is x = 280.
void AutomationLaneWidget::set_playhead_beat(std::optional<double> beat) {
    const AutomationLaneModel& m = model();
    const double length = m._patterns[std::size_t(m._edit_index)].loop_length;
    // The playhead is hidden for a missing, negative or non-finite beat, and when power is off.
    // Writing !(length > 0.0) also catches a NaN length, so fmod does not divide by zero or NaN.
    if (!beat || *beat < 0.0 || !std::isfinite(*beat) || !m._power || !(length > 0.0)) {
        lane->set_playhead_x(std::nullopt);
        return;
    }
    double phase = std::fmod(*beat, length);
    if (phase < 0.0) phase += length;
    lane->set_playhead_x((m._loop_start + phase) * LANE_BEAT_W);
}

void AutomationLaneWidget::reset_playhead() { lane->set_playhead_x(std::nullopt); }

// No index is stored as -1, meaning that nothing plays. With mirror set, the edited pattern
// follows the playing one.
void AutomationLaneWidget::set_active_pattern(std::optional<int> index, bool mirror) {
    AutomationLaneModel& m = model();
    const int i = index.value_or(-1);
    // Called on every UI tick: the bank's style sheets are rebuilt only when a colour changes.
    bool changed = i != m._playing_index;
    m._playing_index = i;
    // The range test keeps -1 and too large indices out of _edit_index, which is used to index
    // _patterns. While _mirroring is true, _commit_edit and apply_curve do not emit
    // sequence_changed, so following playback does not pass for a user's edit.
    if (mirror && i >= 0 && i < NUM_PATTERNS && i != m._edit_index) {
        m._mirroring = true;
        m._edit_index = i;
        m._sync_live_refs();
        _rebake();
        m._mirroring = false;
        changed = true;
    }
    if (changed) _refresh_bank();
}

void AutomationLaneWidget::set_follow_locked(bool locked) {
    // An unchanged lock state returns early and saves rebuilding the bank.
    if (locked == model()._follow_locked) return;
    model()._follow_locked = locked;
    _refresh_bank();
}

// While follow is locked a click does not change the edited pattern, but the bank is refreshed so
// that it shows the model's state again. Otherwise the index changes first, then the live
// references, and then the commit, which works on those references.
void AutomationLaneWidget::_on_bank_clicked(int index) {
    AutomationLaneModel& m = model();
    if (m._follow_locked) {
        _refresh_bank();
        return;
    }
    m._edit_index = index;
    m._sync_live_refs();
    _refresh_bank();
    _commit_edit();
}

// ---- editing operations

std::vector<int> AutomationLaneWidget::_beat_order() const {
    // Returns list indices in beat order without moving the nodes, so indices held elsewhere stay
    // valid. Nodes at beats 8, 0 and 4 give {1, 2, 0}. The stable sort keeps nodes with equal keys
    // in list order.
    const CurveNodes& nodes = *model()._nodes;
    std::vector<int> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&nodes](int a, int b) {
        return beat_sort_key(nodes[std::size_t(a)].beat) < beat_sort_key(nodes[std::size_t(b)].beat);
    });
    return order;
}

CurveNodes AutomationLaneWidget::_sorted_nodes() const { return sorted_by_beat(*model()._nodes); }

// A plain click selects one node. An additive click adds the node and then fills the whole span in
// beat order between the outermost selected nodes. With beats 8, 0 and 4, selecting index 1 and
// adding index 0 covers positions 0 to 2, so index 2 is selected as well.
void AutomationLaneWidget::_select_node(int index, bool additive) {
    AutomationLaneModel& m = model();
    if (!additive || m._selection.empty()) {
        m._selection = {index};
    } else {
        m._selection.insert(index);
        const std::vector<int> order = _beat_order();
        std::vector<std::size_t> positions;
        for (std::size_t p = 0; p < order.size(); ++p)
            if (m._selection.count(order[p])) positions.push_back(p);
        if (!positions.empty()) {
            const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end());
            for (std::size_t p = *lo; p <= *hi; ++p) m._selection.insert(order[p]);
        }
    }
    lane->viewport()->update();
}

// At the node limit the request is refused with a log line. Otherwise beat and level are clamped
// into the lane, and the new node, last in the list whatever its beat, becomes the whole
// selection.
void AutomationLaneWidget::_place_node(double beat, double level) {
    AutomationLaneModel& m = model();
    if (m._nodes->size() >= std::size_t(AUTOLANE_MAX_NODES)) {
        _log(QStringLiteral("An Automation Lane can have at most 25 nodes."));
        return;
    }
    m._nodes->push_back({clamp_float(beat, 0.0, double(LANE_BARS)), clamp_float(level, 0.0, 1.0), 0, 0.0});
    m._selection = {int(m._nodes->size()) - 1};
    _commit_edit();
}

// Moves the selected nodes by the distance the anchor has to travel: an anchor going from beat 4
// to 6 takes a node at 1 to 3. It rebakes without emitting sequence_changed, so a drag can call it
// for each small step.
void AutomationLaneWidget::_move_selection(int anchor, double beat, double level) {
    AutomationLaneModel& m = model();
    CurveNodes& nodes = *m._nodes;
    if (anchor < 0 || std::size_t(anchor) >= nodes.size()) return;
    const CurveNode& a = nodes[std::size_t(anchor)];
    // Both offsets are fixed before the loop, because a refers to a node in the list that the loop
    // may move.
    const double db = clamp_float(beat, 0.0, double(LANE_BARS)) - a.beat;
    const double dv = clamp_float(level, 0.0, 1.0) - a.v;
    for (int i : m._selection) {
        if (i < 0 || std::size_t(i) >= nodes.size()) continue;
        CurveNode& n = nodes[std::size_t(i)];
        // Each node is clamped by itself, so one that reaches an edge stops there while the others
        // go on, and the spacing between them shrinks.
        n.beat = clamp_float(n.beat + db, 0.0, double(LANE_BARS));
        n.v = clamp_float(n.v + dv, 0.0, 1.0);
    }
    _rebake();
}

void AutomationLaneWidget::_delete_node(int index) {
    AutomationLaneModel& m = model();
    // The last node cannot be deleted, so the curve keeps at least one point.
    if (m._nodes->size() <= 1) {
        _log(QStringLiteral("An Automation Lane always needs at least one node."));
        return;
    }
    if (index < 0 || std::size_t(index) >= m._nodes->size()) return;
    m._nodes->erase(m._nodes->begin() + index);
    // Erasing shifts the later list indices down by one, which would make the selection point at
    // other nodes.
    m._selection.clear();
    _commit_edit();
}

bool AutomationLaneWidget::_has_left_segment(int index) const { return _left_node_index(index).has_value(); }

// A segment belongs to the node at its left end, so this finds the owner of the segment that ends
// at index. With beats 8, 0 and 4, index 0 gives 2, while index 1 is first in beat order and gives
// nothing.
std::optional<int> AutomationLaneWidget::_left_node_index(int index) const {
    const std::vector<int> order = _beat_order();
    const auto it = std::find(order.begin(), order.end(), index);
    if (it == order.end() || it == order.begin()) return std::nullopt;
    return *(it - 1);
}

void AutomationLaneWidget::_set_segment_curve(int owner, int curve) {
    CurveNodes& nodes = *model()._nodes;
    if (owner < 0 || std::size_t(owner) >= nodes.size()) return;
    nodes[std::size_t(owner)].curve = curve;
    _commit_edit();
}

// Unlike _set_segment_curve this does not emit sequence_changed, so it suits the steps of a drag.
void AutomationLaneWidget::_set_segment_tension(int owner, double tension) {
    CurveNodes& nodes = *model()._nodes;
    if (owner < 0 || std::size_t(owner) >= nodes.size()) return;
    nodes[std::size_t(owner)].tension = tension;
    _rebake();
}

// The commit comes first, so that the view redraws from a model that already holds the edit.
void AutomationLaneWidget::_rebake() {
    model().commit_live_refs();
    lane->rebuild_curve();
}

// The ending for a completed edit: a rebake plus the signal, which stays silent while the edited
// pattern is mirroring playback.
void AutomationLaneWidget::_commit_edit() {
    _rebake();
    if (!model()._mirroring) emit sequence_changed();
}

void AutomationLaneWidget::_on_loop_changed() { _rebake(); }

double AutomationLaneWidget::_grid_beats() const {
    // The clamp maps a stored index outside the table to its nearest end, so the lookup stays in
    // range.
    return _GRID_OPTIONS[std::size_t(helpers::clamp_int(model()._grid_idx, 0, int(_GRID_OPTIONS.size()) - 1))].beats;
}

// With no selection all nodes are quantized. On a grid of 0.25, beat 1.3 is 5.2 steps, rounds to 5
// and lands on 1.25. Nodes that end up on the same beat are all kept.
void AutomationLaneWidget::_quantize_selection() {
    const double g = _grid_beats();
    // A grid of zero or less has nothing to snap to, and the division below needs a positive step.
    if (g <= 0.0) return;
    AutomationLaneModel& m = model();
    CurveNodes& nodes = *m._nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!m._selection.empty() && !m._selection.count(int(i))) continue;
        nodes[i].beat = clamp_float(round_half_even(nodes[i].beat / g) * g, 0.0, double(LANE_BARS));
    }
    _commit_edit();
}

// Clearing leaves one node at beat 0 and level 0.5 instead of an empty list, in line with the
// minimum that _delete_node keeps.
void AutomationLaneWidget::_clear_lane() {
    AutomationLaneModel& m = model();
    *m._nodes = {CurveNode{0.0, 0.5, 0, 0.0}};
    m._selection.clear();
    _commit_edit();
}

void AutomationLaneWidget::_copy_lane() { model()._copied_pattern = model()._edit_pattern(); }

// Replaces the whole edited pattern, loop length included, and does nothing before a first copy.
// The live references are synced before the commit, so that it works on the pasted nodes.
void AutomationLaneWidget::_paste_lane() {
    AutomationLaneModel& m = model();
    if (!m._copied_pattern) return;
    m._patterns[std::size_t(m._edit_index)] = *m._copied_pattern;
    m._sync_live_refs();
    _commit_edit();
}

// The message reaches the canvas through the proxy's scene and its first view. If the widget is
// not embedded, or that view is not a DuderevCanvas, the message is dropped.
void AutomationLaneWidget::_log(const QString& message, const QString& level) {
    try {
        QGraphicsProxyWidget* proxy = graphicsProxyWidget();
        if (!proxy || !proxy->scene() || proxy->scene()->views().isEmpty()) return;
        if (auto* canvas = dynamic_cast<canvas::DuderevCanvas*>(proxy->scene()->views().first()))
            canvas->_log(message, level);
    } catch (const std::exception&) {
        // The line is informational; a failing log route drops it.
    }
}

// ---- NodeAutomationLane

NodeAutomationLane::NodeAutomationLane(QGraphicsItem* parent, AutomationLaneModel* model) : SequencerProxy(parent) {
    widget_ = new AutomationLaneWidget(model);
    _install(widget_);
}

// A powered-off node hides the playhead; otherwise the beat goes on to set_playhead_beat, which
// may still hide it.
void NodeAutomationLane::update_transport(double beat, bool playing, bool powered) {
    if (!widget_) return;
    if (powered) widget_->set_playhead_beat(beat);
    else widget_->reset_playhead();
}

// The position goes from the canvas scene to the proxy, from there to the lane's viewport and then
// into the lane's own scene, where the view does its hit tests. screen_pos is passed on unchanged.
bool NodeAutomationLane::show_context_menu(const QPointF& scene_pos, const QPoint& screen_pos) {
    if (!widget_) return false;
    const QPointF local = mapFromScene(scene_pos);
    LaneView* lane = widget_->lane;
    const QPoint in_lane = lane->viewport()->mapFrom(widget_, local.toPoint());
    return lane->show_context_menu(lane->mapToScene(in_lane), screen_pos);
}

}  // namespace duderev::automation_ui
