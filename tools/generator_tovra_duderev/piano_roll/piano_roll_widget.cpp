/*
 * Builds the Piano Roll editor and keeps its ruler, roll and velocity views in step with one
 * pattern of the model. Notes live as NoteItems in the roll's scene: _capture_current_flat turns
 * them and the loop brace into a flat list of numbers, and _apply_flat_to_view rebuilds the scene
 * from such a list. Toolbar signals write model fields or call editing commands, and a command
 * that changes notes reports it through _emit_changed once the scene is complete. _build_ui must
 * run first, because it creates the widgets the other methods use. The proxy at the end passes
 * transport beats on to the playheads.
 */
#include "piano_roll_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "settings/icons.h"
#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::piano_roll {

namespace nc = node_constants;
using helpers::numbered;
using helpers::set_combo;
using helpers::set_checked;
using helpers::MidiNote;
using helpers::round_half_even;
using helpers::trunc_int;
using Json = nlohmann::ordered_json;

namespace {

// Paired by index with kGridBeats, where one beat is a quarter note: "1/4" is 1.0 beat and "1/16"
// is 0.25. A new entry has to go into both arrays at the same place, and the count of 7 in
// get_snap_beats has to grow with them.
const char* const kGridLabels[] = {"1/1", "1/2", "1/4", "1/8", "1/16", "1/32", "1/64"};
const double kGridBeats[] = {4.0, 2.0, 1.0, 0.5, 0.25, 0.125, 0.0625};

QLabel* divider(QWidget* parent) {
    auto* l = new QLabel(QStringLiteral("|"), parent);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(nc::color("COLOR_HARDWARE_BG").name()));
    return l;
}

// Only the first row gets a top margin. Every row already leaves 5 pixels below it and the outer
// layout adds no spacing, so a top margin on later rows would double the gap to 10.
QHBoxLayout* toolbar_row(QVBoxLayout* parent, bool first) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(5, first ? 5 : 0, 5, 5);
    row->setSpacing(8);
    parent->addLayout(row);
    return row;
}

// A width of 0 leaves the combo at its natural size, and an empty tip sets no tooltip.
QComboBox* combo(QWidget* parent, const QStringList& items, const QString& tip, int width = 0) {
    auto* c = new QComboBox(parent);
    c->addItems(items);
    if (!tip.isEmpty()) c->setToolTip(tip);
    if (width > 0) c->setFixedWidth(width);
    return c;
}

// NoFocus leaves the keyboard focus where it was when a button is clicked, so the shortcuts in
// keyPressEvent go on working. The height of 22 is a default that callers may replace, as
// quant_btn does with its 26 by 26 size.
QPushButton* button(QWidget* parent, const QString& text, const QString& tip, bool checkable = false) {
    auto* b = new QPushButton(text, parent);
    b->setCheckable(checkable);
    b->setToolTip(tip);
    b->setFixedHeight(22);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

// Edits the caller's model, or, when model is null, a new one passed to the frame in a unique_ptr,
// so that the widget also works without a node.
PianoRollWidget::PianoRollWidget(PianoRollModel* model, QWidget* parent)
    : SequencerEditorFrame(model, model ? nullptr : std::make_unique<PianoRollModel>(), parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    // The widgets must exist before the model's settings are pushed into them and before the
    // edited pattern is laid out as notes.
    _build_ui();
    _push_controls();
    _apply_flat_to_view(this->model()._patterns[std::size_t(this->model()._edit_index)]);
    _refresh_bank();
    // Runs on the next pass of the event loop, since the scroll range is not final until the
    // widget has been laid out. Passing this as the context object cancels the call if the widget
    // is destroyed first.
    QTimer::singleShot(0, this, [this] { roll->horizontalScrollBar()->setValue(roll->horizontalScrollBar()->minimum()); });
}

void PianoRollWidget::_build_ui() {
    setMinimumSize(564, 460);
    resize(564, 460);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    outer->setSpacing(0);

    // Row 1
    QHBoxLayout* r1 = toolbar_row(outer, true);
    power_btn = button(this, QStringLiteral("Power"), QStringLiteral("Engages or bypasses the module."), true);
    r1->addWidget(power_btn);
    r1->addWidget(new QLabel(QStringLiteral("Mode:"), this));
    mode_combo = combo(this, {QStringLiteral("Gate"), QStringLiteral("Play")},
                       QStringLiteral("Gate: the Gate inlet runs/pauses playback and the Reset inlet rewinds. Play: "
                                      "playback follows the transport (engine play/rewind, DAW or internal)."));
    r1->addWidget(mode_combo);
    r1->addWidget(new QLabel(QStringLiteral("Size:"), this));
    size_combo = combo(this, {QStringLiteral("Small"), QStringLiteral("Big")}, QStringLiteral("Display size of the module."));
    r1->addWidget(size_combo);
    r1->addWidget(new QLabel(QStringLiteral("H:"), this));
    h_zoom = new ZoomSlider(this);
    // Zoom values are percentages: _apply_zoom divides by 100, so 17 to 300 means a scale of 0.17
    // to 3.0 and 100 means unscaled.
    h_zoom->setRange(17, 300);
    h_zoom->setValue(100);
    h_zoom->setToolTip(QStringLiteral("Horizontal Zoom"));
    r1->addWidget(h_zoom);
    r1->addWidget(new QLabel(QStringLiteral("V:"), this));
    v_zoom = new ZoomSlider(this);
    v_zoom->setRange(11, 300);
    v_zoom->setValue(100);
    r1->addWidget(v_zoom);
    r1->addStretch(1);

    // Row 2
    QHBoxLayout* r2 = toolbar_row(outer, false);
    draw_btn = new QPushButton(this);
    draw_btn->setCheckable(true);
    // Checked before its toggled signal is connected, so no handler runs here. That works because
    // current_tool_ already starts as "draw"; the two starting values must agree.
    draw_btn->setChecked(true);
    draw_btn->setFixedSize(26, 26);
    draw_btn->setToolTip(QStringLiteral("Draw Mode (B)"));
    draw_btn->setFocusPolicy(Qt::NoFocus);
    r2->addWidget(draw_btn);
    r2->addWidget(divider(this));
    QStringList grids;
    for (const char* g : kGridLabels) grids << QString::fromLatin1(g);
    grid_combo = combo(this, grids, QString());
    // Index 4 is "1/16", a snap of 0.25 beats, the same value get_snap_beats falls back to.
    grid_combo->setCurrentIndex(4);
    r2->addWidget(grid_combo);
    quant_btn = button(this, QStringLiteral("Q"), QStringLiteral("Quantize Selected Notes (Q)"));
    quant_btn->setFixedSize(26, 26);
    r2->addWidget(quant_btn);
    r2->addWidget(divider(this));
    import_btn = button(this, QStringLiteral("Import"), QStringLiteral("Load notes from a .mid file (replaces current content)"));
    export_btn = button(this, QStringLiteral("Export"), QStringLiteral("Save current notes to a .mid file"));
    clear_btn = button(this, QStringLiteral("Clear"), QStringLiteral("Clear all notes in this pattern."));
    copy_btn = button(this, QStringLiteral("Copy"), QStringLiteral("Copy this pattern to the clipboard (paste into any Piano Roll)."));
    paste_btn = button(this, QStringLiteral("Paste"),
                       QStringLiteral("Paste a copied pattern from the clipboard (replaces this pattern)."));
    for (QPushButton* b : {import_btn, export_btn, clear_btn, copy_btn, paste_btn}) r2->addWidget(b);
    r2->addWidget(divider(this));
    scroll_btn = button(this, QStringLiteral("Scroll"),
                        QStringLiteral("Auto-scroll. On: the view follows the playhead as it plays, scrolling once the "
                                       "playhead moves past the visible area. Off: the view stays put."),
                        true);
    r2->addWidget(scroll_btn);
    r2->addStretch(1);

    // Row 3
    QHBoxLayout* r3 = toolbar_row(outer, false);
    follow_btn = button(this, QStringLiteral("Follow"),
                        QStringLiteral("Follow Actions. Off: play the selected pattern only. On: automatically cycle "
                                       "patterns [Start..End], Repeats loops each, in Order (the bank is read-only while "
                                       "Follow is actively playing)."),
                        true);
    r3->addWidget(follow_btn);
    // Each call records both the label and its combo in _follow_widgets, so that
    // _set_follow_group_visible hides or shows them together.
    auto add_follow = [&](const QString& label, QComboBox* c) {
        auto* l = new QLabel(label, this);
        l->setFixedHeight(22);
        c->setFixedHeight(22);
        r3->addWidget(l);
        r3->addWidget(c);
        _follow_widgets.push_back(l);
        _follow_widgets.push_back(c);
    };
    order_combo = combo(this, {QStringLiteral("Forward"), QStringLiteral("Random"), QStringLiteral("Random-Other")},
                        QStringLiteral("Pattern advance order within [Start..End]."), 110);
    start_combo = combo(this, numbered(16), QStringLiteral("First pattern in the follow cycle."), 52);
    end_combo = combo(this, numbered(16), QStringLiteral("Last pattern in the follow cycle."), 52);
    repeats_combo = combo(this, numbered(PianoRollModel::_MAX_REPEATS),
                          QStringLiteral("How many times each pattern loops before advancing."), 52);
    add_follow(QStringLiteral("Order:"), order_combo);
    add_follow(QStringLiteral("Start:"), start_combo);
    add_follow(QStringLiteral("End:"), end_combo);
    add_follow(QStringLiteral("Repeats:"), repeats_combo);
    r3->addStretch(1);
    // Hidden follow controls keep their place in the row.
    for (QWidget* w : _follow_widgets) {
        QSizePolicy p = w->sizePolicy();
        p.setRetainSizeWhenHidden(true);
        w->setSizePolicy(p);
    }

    // Views
    ruler = new RulerView(this);
    // The roll is created before the velocity view because that view is built on the roll's scene,
    // where the notes are.
    roll = new RollView(this);
    velocity_view_ = new VelocityView(roll->roll_scene, this);
    outer->addWidget(ruler);
    outer->addWidget(roll, 1);
    outer->addWidget(velocity_view_);
    // There is one playhead per scene, since a graphics item can belong to only one scene. addItem
    // hands ownership to the scene. They stay hidden until set_playhead_beat is first called.
    ruler_playhead = new PlayheadItem(RULER_H, true);
    roll_playhead = new PlayheadItem(SCENE_H, false);
    roll_playhead->show_snap = true;
    vel_playhead = new PlayheadItem(VEL_H, false);
    ruler->ruler_scene->addItem(ruler_playhead);
    roll->roll_scene->addItem(roll_playhead);
    velocity_view_->vel_scene->addItem(vel_playhead);
    for (PlayheadItem* p : {ruler_playhead, roll_playhead, vel_playhead}) p->hide();
    outer->addWidget(_build_pattern_bank());

    // Wiring
    _wire_power_and_mode(power_btn, mode_combo);
    // The model gets the new index before the callback runs. When a size callback is installed it
    // takes over the resizing; otherwise the widget resizes itself.
    connect(size_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
        model()._size_idx = i;
        if (_size_cb) _size_cb(i);
        else set_size_index(i);
        emit sequence_changed();
    });
    connect(follow_btn, &QPushButton::toggled, this, [this](bool on) {
        model()._follow = on;
        _set_follow_group_visible(on);
        emit sequence_changed();
    });
    _wire_follow_actions(order_combo, start_combo, end_combo, repeats_combo);
    connect(scroll_btn, &QPushButton::toggled, this, [this](bool on) {
        model()._scroll = on;
        emit sequence_changed();
    });
    // Keeps current_tool_ and the view's drag mode together. Rubber-band selection is on only in
    // select mode, as a drag in draw mode must not start a selection frame.
    connect(draw_btn, &QPushButton::toggled, this, [this](bool on) {
        current_tool_ = on ? QStringLiteral("draw") : QStringLiteral("select");
        roll->setDragMode(on ? QGraphicsView::NoDrag : QGraphicsView::RubberBandDrag);
    });
    // The grid affects snapping and drawing but not the stored notes, so the views are repainted
    // and no change is reported.
    connect(grid_combo, &QComboBox::currentIndexChanged, this, [this] {
        ruler->viewport()->update();
        roll->viewport()->update();
        velocity_view_->viewport()->update();
    });
    connect(quant_btn, &QPushButton::clicked, this, [this] { _quantize_selected(); });
    connect(import_btn, &QPushButton::clicked, this, [this] { _import_midi(); });
    connect(export_btn, &QPushButton::clicked, this, [this] { _export_midi(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { _clear_pattern(); });
    connect(copy_btn, &QPushButton::clicked, this, [this] { _copy_pattern(); });
    connect(paste_btn, &QPushButton::clicked, this, [this] { _paste_pattern(); });
    connect(h_zoom, &QSlider::valueChanged, this, [this] { _apply_zoom(); });
    connect(v_zoom, &QSlider::valueChanged, this, [this] { _apply_zoom(); });
    // Scrolling is linked both ways between roll and ruler, while the velocity view only follows.
    // The loop ends by itself, because a scroll bar emits valueChanged only when its value really
    // changes.
    connect(roll->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        ruler->horizontalScrollBar()->setValue(v);
        velocity_view_->horizontalScrollBar()->setValue(v);
    });
    connect(ruler->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int v) { roll->horizontalScrollBar()->setValue(v); });
    connect(ruler->loop_brace, &LoopBraceItem::loop_changed, this, [this] { _emit_changed(); });
    // Comes last because it styles draw_btn and refreshes the pattern bank, both of which have to
    // exist by now.
    _rebuild_palette();
}

// Paints the rounded background by hand; the constructor turns the styled background off, so the
// style sheet does not supply one.
void PianoRollWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(nc::color("COLOR_BG_DARK"));
    p.drawRoundedRect(rect(), 4, 4);
}

void PianoRollWidget::_rebuild_palette() {
    // One arg call with all five colours fills the placeholders in a single pass: %1 is dim text,
    // %2 normal text, %3 the background, %4 the border and %5 the checked button. %1 serves both
    // labels and disabled buttons.
    setStyleSheet(QStringLiteral("QLabel { color: %1; } QPushButton { color: %2; background-color: %3; border: 1px solid %4; "
                                 "border-radius: 3px; padding: 0px 6px; } QPushButton:checked { background-color: %5; } "
                                 "QPushButton:disabled { color: %1; } QComboBox { color: %2; background-color: %3; "
                                 "border: 1px solid %4; padding: 0px 4px; min-height: 20px; }")
                      .arg(nc::color("COLOR_TEXT_DIM").name(), nc::color("COLOR_TEXT_DEFAULT").name(),
                           nc::color("COLOR_BG_MID").name(), nc::color("COLOR_BORDER_IDLE").name(),
                           nc::color("COLOR_HARDWARE_BG").name()));
    // The icon is made with a fixed colour, so it has to be made again when the palette changes.
    // The button's own style sheet takes priority over the widget's, which gives Draw a different
    // checked colour from the other buttons.
    draw_btn->setIcon(duderev::icon(nc::text("ICON_PENCIL"), nc::color("COLOR_TEXT_BRIGHT")));
    draw_btn->setStyleSheet(QStringLiteral("QPushButton:checked { background-color: %1; }").arg(nc::color("COLOR_AUDIO").name()));
    _refresh_bank();
}

void PianoRollWidget::_set_follow_group_visible(bool visible) {
    for (QWidget* w : _follow_widgets) w->setVisible(visible);
}

// Copies the model into the controls, never the other way round.
void PianoRollWidget::_push_controls() {
    const PianoRollModel& m = model();
    set_checked(power_btn, m._power);
    set_combo(mode_combo, m._mode);
    set_combo(size_combo, m._size_idx);
    set_checked(follow_btn, m._follow);
    set_combo(order_combo, m._order);
    set_combo(start_combo, m._start_pattern);
    set_combo(end_combo, m._end_pattern);
    set_combo(repeats_combo, m._repeats);
    set_checked(scroll_btn, m._scroll);
    // Set directly and not left to the toggled signal of follow_btn, which does not fire when the
    // state stays the same. With Follow off in a new widget, the group would otherwise stay
    // visible.
    _set_follow_group_visible(m._follow);
}

// Looks up the combo's text in kGridLabels and returns the beats at the same index: "1/8" gives
// 0.5. Without a combo or a match it returns 0.25, so callers that divide by the snap never get
// zero.
double PianoRollWidget::get_snap_beats() const {
    const QString text = grid_combo ? grid_combo->currentText() : QString();
    for (int i = 0; i < 7; ++i)
        if (text == QLatin1String(kGridLabels[i])) return kGridBeats[i];
    return 0.25;
}

// Horizontal zoom applies to all three views so that a beat stays at the same x in each. Vertical
// zoom applies to the roll alone; the ruler and velocity lane keep their height.
void PianoRollWidget::_apply_zoom() {
    const double h = h_zoom->value() / 100.0;
    const double v = v_zoom->value() / 100.0;
    roll->setTransform(QTransform::fromScale(h, v));
    ruler->setTransform(QTransform::fromScale(h, 1.0));
    velocity_view_->setTransform(QTransform::fromScale(h, 1.0));
    // A new scale changes the scroll ranges, so the ruler and velocity view are set to the roll's
    // position again.
    ruler->horizontalScrollBar()->setValue(roll->horizontalScrollBar()->value());
    velocity_view_->horizontalScrollBar()->setValue(roll->horizontalScrollBar()->value());
    for (QGraphicsView* view : {static_cast<QGraphicsView*>(ruler), static_cast<QGraphicsView*>(roll),
                                static_cast<QGraphicsView*>(velocity_view_)})
        view->viewport()->update();
}

// ---- pattern record

Sequence PianoRollWidget::_capture_current_flat() const {
    std::vector<NoteItem*> notes = note_items();
    // Sorting by start and then pitch makes the record independent of the order in which notes
    // were drawn. Notes equal in both keep their scene order.
    std::stable_sort(notes.begin(), notes.end(), [](const NoteItem* a, const NoteItem* b) {
        if (a->start_beat != b->start_beat) return a->start_beat < b->start_beat;
        return a->pitch < b->pitch;
    });
    Sequence out;
    out.reserve(3 + 4 * notes.size());
    out.push_back(ruler->loop_brace->start_beat);
    out.push_back(ruler->loop_brace->length_beats);
    out.push_back(double(notes.size()));
    for (const NoteItem* n : notes) {
        out.push_back(n->start_beat);
        out.push_back(n->length_beats);
        out.push_back(double(n->pitch));
        out.push_back(n->velocity);
    }
    return out;
}

// removeItem gives ownership back to the caller, so each note must be deleted here. Reports no
// change; the caller does that once it has finished.
void PianoRollWidget::_remove_all_notes() {
    const std::vector<NoteItem*> all = note_items();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        NoteItem* n = *it;
        roll->roll_scene->removeItem(n);
        delete n;
    }
    // creating may point at a note just deleted, so it must not outlive this call.
    roll->creating = nullptr;
}

NoteItem* PianoRollWidget::_add_note(double start, int pitch, double length, double velocity) {
    auto* n = new NoteItem(start, pitch, length, velocity);
    roll->roll_scene->addItem(n);
    return n;
}

// Rebuilds the view from a record laid out as in _capture_current_flat. A short or empty record
// still works: the loop defaults to start 0 and length 4, and there are no notes. No change is
// reported, since loading a pattern is not an edit.
void PianoRollWidget::_apply_flat_to_view(const Sequence& record) {
    ruler->loop_brace->set_loop(record.size() > 0 ? record[0] : 0.0, record.size() > 1 ? record[1] : 4.0);
    const int declared = record.size() >= 3 ? std::max(0, trunc_int(record[2])) : 0;
    // Whole groups only: the declared count never reads past the record.
    const std::size_t count = std::min(std::size_t(declared), record.size() >= 3 ? (record.size() - 3) / 4 : 0);
    roll->creating = nullptr;
    // The items already in the scene take the first notes (adding and removing
    // scene items costs far more than moving them); the rest are added or removed.
    const std::vector<NoteItem*> existing = note_items();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = 3 + 4 * k;
        if (k < existing.size()) {
            NoteItem* n = existing[k];
            // A reused item still has the selection and drag state of the note it showed before,
            // so both are reset before the new values go in.
            n->setSelected(false);
            n->drag_mode.clear();
            n->start_beat = record[at];
            n->length_beats = record[at + 1];
            n->pitch = trunc_int(record[at + 2]);
            n->velocity = record[at + 3];
            n->sync_geometry();
        } else {
            // The record stores length before pitch, while _add_note takes pitch before length.
            _add_note(record[at], trunc_int(record[at + 2]), record[at + 1], record[at + 3]);
        }
    }
    // Deletes the surplus from the back: with 5 items and a count of 3, items 4 and 3 go. Nothing
    // is deleted when the record has as many notes as the scene or more.
    for (std::size_t k = existing.size(); k > count; --k) {
        roll->roll_scene->removeItem(existing[k - 1]);
        delete existing[k - 1];
    }
    velocity_view_->viewport()->update();
}

// Clearing keeps the loop and sets the note count to 0. The defaults for a short record match
// those in _apply_flat_to_view.
Sequence PianoRollWidget::_cleared_record(const Sequence& shown) const {
    return {shown.size() > 0 ? shown[0] : 0.0, shown.size() > 1 ? shown[1] : 4.0, 0.0};
}

// ---- sequencer interface

Json PianoRollWidget::loop_info() const {
    Json out;
    out["length"] = ruler->loop_brace->length_beats;
    out["unit"] = "beats";
    out["resolution_beats"] = get_snap_beats();
    return out;
}

// The model decides which length is accepted and returns it as "applied". The brace takes that
// value instead of the requested one, so view and model agree; the loop start stays where it is.
Json PianoRollWidget::set_loop(double length) {
    const Json result = model().set_loop(length);
    ruler->loop_brace->set_loop(ruler->loop_brace->start_beat, result["applied"].get<double>());
    _emit_changed();
    return result;
}

// Any index other than 0 or 1 becomes 0, which keeps the lookup in _SIZE_TABLE within the two
// known sizes.
void PianoRollWidget::set_size_index(int index) {
    if (index != 0 && index != 1) index = 0;
    model()._size_idx = index;
    const double f = PianoRollModel::_SIZE_TABLE[index];
    const int w = trunc_int(PianoRollModel::_BASE_W * f);
    const int h = trunc_int(PianoRollModel::_BASE_H * f);
    setMinimumSize(w, h);
    resize(w, h);
    // The ruler and velocity lane scale with the module: view height, scene rectangle and playhead
    // must change together, or the content would no longer fit its view. The roll needs no height
    // here, as its stretch factor gives it the remaining space.
    ruler->setFixedHeight(trunc_int(RULER_H * f));
    ruler->ruler_scene->setSceneRect(0, 0, SCENE_W, RULER_H * f);
    ruler->loop_brace->set_height(RULER_H * f);
    ruler_playhead->set_height(RULER_H * f);
    velocity_view_->setFixedHeight(trunc_int(VEL_H * f));
    velocity_view_->vel_scene->setSceneRect(0, 0, SCENE_W, VEL_H * f);
    vel_playhead->set_height(VEL_H * f);
    set_combo(size_combo, index);
}

// ---- playhead

void PianoRollWidget::set_playhead_beat(double beat) {
    for (PlayheadItem* p : {ruler_playhead, roll_playhead, vel_playhead}) p->show();
    const double s = ruler->loop_brace->start_beat;
    const double L = ruler->loop_brace->length_beats;
    double local = beat;
    if (beat >= s && L > 0.0) {
        double r = std::fmod(beat - s, L);
        if (r < 0.0) r += L;
        local = s + r;
    }
    const double x = local * BEAT_W;
    for (PlayheadItem* p : {ruler_playhead, roll_playhead, vel_playhead}) p->setPos(x, 0.0);
    const double snap = get_snap_beats();
    // Distance from the playhead back to the start of its grid cell. At beat 5.1 with a snap of
    // 0.25, floor(20.4) is 20, so the cell starts at beat 5 and the offset is -0.1 beats in
    // pixels. It is relative because the preview belongs to the playhead item, which has already
    // moved to x.
    const double offset = std::floor(local / snap) * snap * BEAT_W - x;
    // Skips the preview update while the offset has hardly moved.
    if (std::abs(offset - roll_playhead->snap_x) > 0.001) {
        roll_playhead->set_snap_preview(offset, snap * BEAT_W);
    }
    if (model()._scroll && beat >= 0.0) _auto_scroll(x);
}

void PianoRollWidget::_auto_scroll(double x) {
    // In scene coordinates, so the zoom is already taken into account.
    const QRectF visible = roll->mapToScene(roll->viewport()->rect()).boundingRect();
    // Centring to the right of x puts the playhead a third of the way across. For a visible width
    // of 600 and x = 900 the centre is 1000 and the left edge 700, so the playhead is 200 in. Near
    // the start of the scene the view cannot scroll further left, so it stays still until the
    // playhead passes that point.
    roll->centerOn(x + (0.5 - _PLAYHEAD_LOCK_FRAC) * visible.width(), visible.center().y());
}

void PianoRollWidget::reset_playhead() {
    for (PlayheadItem* p : {ruler_playhead, roll_playhead, vel_playhead}) p->hide();
}

// ---- note editing

std::vector<NoteItem*> PianoRollWidget::selected_notes() const {
    std::vector<NoteItem*> out;
    for (QGraphicsItem* item : roll->roll_scene->selectedItems())
        if (item->type() == NoteItem::Type) out.push_back(static_cast<NoteItem*>(item));
    return out;
}

void PianoRollWidget::_delete_selected() {
    int removed = 0;
    for (NoteItem* n : selected_notes()) {
        // Clears the roll's pointer to a note still being drawn before that note is deleted.
        if (n == roll->creating) roll->creating = nullptr;
        roll->roll_scene->removeItem(n);
        delete n;
        ++removed;
    }
    velocity_view_->viewport()->update();
    // Deleting with nothing selected reports no change.
    if (removed > 0) _emit_changed();
}

void PianoRollWidget::_select_all() {
    for (NoteItem* n : note_items()) n->setSelected(true);
    velocity_view_->viewport()->update();
}

// Puts the selected notes on the clipboard as JSON text tagged "pr_notes", a different tag from
// _CLIP_TYPE for whole patterns. With nothing selected the clipboard keeps its content.
void PianoRollWidget::_copy_notes() {
    const std::vector<NoteItem*> sel = selected_notes();
    if (sel.empty()) return;
    Json data = Json::array();
    for (const NoteItem* n : sel) {
        Json e;
        e["start"] = n->start_beat;
        e["pitch"] = n->pitch;
        e["len"] = n->length_beats;
        e["vel"] = n->velocity;
        data.push_back(std::move(e));
    }
    Json doc;
    doc["type"] = "pr_notes";
    doc["data"] = std::move(data);
    QApplication::clipboard()->setText(QString::fromStdString(doc.dump()));
}

void PianoRollWidget::_paste_notes() {
    // With exceptions turned off, text that is not JSON gives a discarded value, so ordinary
    // clipboard text is simply ignored.
    const Json doc = Json::parse(QApplication::clipboard()->text().toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    const auto type = doc.find("type");
    const auto data = doc.find("data");
    if (type == doc.end() || *type != "pr_notes" || data == doc.end() || !data->is_array() || data->empty()) return;
    struct Entry {
        double start, len, vel;
        int pitch;
    };
    // Every entry is checked before anything changes; the list's own length bounds the work.
    std::vector<Entry> entries;
    for (const Json& e : *data) {
        if (!e.is_object()) return;
        const auto s = e.find("start"), p = e.find("pitch"), l = e.find("len"), v = e.find("vel");
        if (s == e.end() || p == e.end() || l == e.end() || v == e.end()) return;
        if (!s->is_number() || !p->is_number() || !l->is_number() || !v->is_number()) return;
        // Pitch is limited to 0 to 127 here, so 130 becomes 127 and the note is kept, whereas a
        // MIDI import drops it.
        entries.push_back({s->get<double>(), l->get<double>(), v->get<double>(),
                           std::clamp(trunc_int(p->get<double>()), 0, 127)});
    }
    double earliest = entries.front().start;
    for (const Entry& e : entries) earliest = std::min(earliest, e.start);
    // Moves the group so that its earliest note lands on the loop start. With the loop at beat 4
    // and notes at 9.5 and 10, the shift is -5.5 and they land at 4 and 4.5, keeping their
    // spacing.
    const double shift = ruler->loop_brace->start_beat - earliest;
    // Clearing the old selection first leaves just the pasted notes selected, ready to be moved or
    // deleted as a group.
    roll->roll_scene->clearSelection();
    for (const Entry& e : entries) _add_note(e.start + shift, e.pitch, e.len, e.vel)->setSelected(true);
    velocity_view_->viewport()->update();
    _emit_changed();
}

void PianoRollWidget::_cut_notes() {
    _copy_notes();
    _delete_selected();
}

// Repeats the selection directly after itself. Notes covering beats 1 to 1.5 and 2 to 3 span 2
// beats, so the copies start at 3 and 4. The copies become the selection, so repeating the command
// continues the phrase.
void PianoRollWidget::_duplicate_notes() {
    const std::vector<NoteItem*> sel = selected_notes();
    if (sel.empty()) return;
    double first = sel.front()->start_beat, last = sel.front()->start_beat + sel.front()->length_beats;
    for (const NoteItem* n : sel) {
        first = std::min(first, n->start_beat);
        last = std::max(last, n->start_beat + n->length_beats);
    }
    const double span = last - first;
    roll->roll_scene->clearSelection();
    for (const NoteItem* n : sel) _add_note(n->start_beat + span, n->pitch, n->length_beats, n->velocity)->setSelected(true);
    velocity_view_->viewport()->update();
    _emit_changed();
}

void PianoRollWidget::_quantize_selected() {
    const std::vector<NoteItem*> sel = selected_notes();
    if (sel.empty()) return;
    const double snap = get_snap_beats();
    for (NoteItem* n : sel) {
        // Moves the start to the nearest grid line: 0.3 with a snap of 0.25 is 1.2 steps, rounds
        // to 1 and becomes 0.25. The length is unchanged, so the end moves along with the start.
        n->start_beat = round_half_even(n->start_beat / snap) * snap;
        n->sync_geometry();
    }
    velocity_view_->viewport()->update();
    _emit_changed();
}

// Replaces all notes of the shown pattern and returns {kept, dropped}. Without channels every
// channel is taken; an empty list takes none. Notes on other channels count as neither: of 10
// notes with 2 on other channels and 1 past the canvas, the result is {7, 1}.
std::pair<int, int> PianoRollWidget::_import_notes(const std::vector<MidiNote>& notes,
                                                   const std::optional<std::vector<int>>& channels) {
    int kept = 0, dropped = 0;
    _remove_all_notes();
    for (const MidiNote& n : notes) {
        if (channels && std::find(channels->begin(), channels->end(), n.channel) == channels->end()) continue;
        if (n.start_beat >= PianoRollModel::_max_beat() || n.pitch < 0 || n.pitch > 127) {
            ++dropped;
            continue;
        }
        _add_note(n.start_beat, n.pitch, n.length_beats, n.velocity);
        ++kept;
    }
    velocity_view_->viewport()->update();
    // Reported once for the whole import, even if no note was kept, because the old notes are gone
    // either way.
    _emit_changed();
    return {kept, dropped};
}

helpers::SequencerEditorFrame::ImportPlacement PianoRollWidget::_place_imported_notes(
    const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels) {
    const auto [kept, dropped] = _import_notes(notes, channels);
    ImportPlacement out;
    out.kept = kept;
    if (dropped > 0) out.log_suffix = QStringLiteral("; dropped %1 (past canvas / out of range)").arg(dropped);
    return out;
}

// Notes do not remember the channel they were imported from, so each one is written with the same
// final field, 0.
std::vector<std::uint8_t> PianoRollWidget::_export_midi_bytes() const {
    std::vector<MidiNote> notes;
    for (const NoteItem* n : note_items()) notes.push_back(MidiNote{n->start_beat, n->length_beats, n->pitch, n->velocity, 0});
    return helpers::encode_midi(notes, PianoRollModel::_max_beat());
}

// ---- keys and mouse

void PianoRollWidget::keyPressEvent(QKeyEvent* event) {
    const bool command = event->modifiers() & Qt::ControlModifier;
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        roll->roll_scene->clearSelection();
        velocity_view_->viewport()->update();
    } else if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        _delete_selected();
    } else if (command && key == Qt::Key_A) {
        _select_all();
    } else if (command && key == Qt::Key_D) {
        _duplicate_notes();
    } else if (command && key == Qt::Key_C) {
        _copy_notes();
    } else if (command && key == Qt::Key_V) {
        _paste_notes();
    } else if (command && key == Qt::Key_X) {
        _cut_notes();
    } else if (!command && key == Qt::Key_B) {
        // Toggles the button instead of setting the tool, so its toggled handler updates
        // current_tool_ and the drag mode as a click would.
        draw_btn->toggle();
    } else if (!command && key == Qt::Key_Q) {
        _quantize_selected();
    } else {
        SequencerEditorFrame::keyPressEvent(event);
        return;
    }
    event->accept();
}

void PianoRollWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // An ignored press is passed on to the parent, so a right click can be handled outside the
        // editor.
        event->ignore();
        return;
    }
    SequencerEditorFrame::mousePressEvent(event);
}

// ---- NodePianoRoll

NodePianoRoll::NodePianoRoll(QGraphicsItem* parent, PianoRollModel* model) : SequencerProxy(parent) {
    widget_ = new PianoRollWidget(model);
    _install(widget_);
}

// The playhead depends on powered alone: it stays visible while the transport is stopped and is
// hidden when the module is off.
void NodePianoRoll::update_transport(double beat, bool playing, bool powered) {
    if (!widget_) return;
    if (powered) widget_->set_playhead_beat(beat);
    else widget_->reset_playhead();
}

}  // namespace duderev::piano_roll
