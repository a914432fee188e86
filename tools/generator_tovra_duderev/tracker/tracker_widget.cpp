/*
 * Edits one tracker pattern at a time as a scrolling grid of note and velocity cells. A record
 * enters through _apply_flat_to_view, which fills the grid, loop length and rate, and leaves
 * through _capture_current_flat in the same layout. TrackerView turns drags, and handle_key turns
 * key presses, into changes of the cell under the cursor, followed by _emit_changed. Import and
 * export run on a scratch TrackerModel, so the placement rules live in the model. NodeTracker
 * scales the panel and drives the playhead band; while that shows, it and not the cursor decides
 * the scroll position.
 */
#include "tracker_widget.h"

#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionGraphicsItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "settings/midi_channel_picker.h"
#include "settings/overlay_prompt.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::tracker {

namespace nc = node_constants;
using helpers::numbered;
using helpers::set_combo;
using helpers::set_combo_text;
using helpers::set_checked;
using helpers::clamp_int;
using helpers::floor_div;
using helpers::MidiNote;
using helpers::py_mod;
using helpers::trunc_int;
using Json = nlohmann::ordered_json;

// Semitones above the C of the chosen octave. The lower letter rows give a full chromatic octave,
// 0 to 11, while the top row has only the natural notes from 12 up, because handle_key uses the
// digits above it for velocity.
const std::map<int, int> NOTE_MAP = {
    {Qt::Key_Z, 0},  {Qt::Key_S, 1},  {Qt::Key_X, 2},  {Qt::Key_D, 3},  {Qt::Key_C, 4},  {Qt::Key_V, 5},
    {Qt::Key_G, 6},  {Qt::Key_B, 7},  {Qt::Key_H, 8},  {Qt::Key_N, 9},  {Qt::Key_J, 10}, {Qt::Key_M, 11},
    {Qt::Key_Q, 12}, {Qt::Key_W, 14}, {Qt::Key_E, 16}, {Qt::Key_R, 17}, {Qt::Key_T, 19}, {Qt::Key_Y, 21},
    {Qt::Key_U, 23}, {Qt::Key_I, 24}, {Qt::Key_O, 26}, {Qt::Key_P, 28},
};

namespace {

const char* const kNames[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
// Label and beat value are paired by index with kRateBeats, and the loops over them run to a fixed
// 5, so a new rate means changing both arrays and those loops.
const char* const kRateLabels[] = {"1/4", "1/8", "1/16", "1/32", "1/64"};
const double kRateBeats[] = {1.0, 0.5, 0.25, 0.125, 0.0625};

QFont grid_font() {
    QFont f(nc::font_mono());
    f.setPointSize(10);
    f.setBold(true);
    return f;
}

QPushButton* button(QWidget* parent, const QString& text, const QString& tip, bool checkable, const char* kind) {
    auto* b = new QPushButton(text, parent);
    b->setCheckable(checkable);
    if (!tip.isEmpty()) b->setToolTip(tip);
    b->setFixedHeight(22);
    b->setCursor(Qt::PointingHandCursor);
    // Without focus of its own the button leaves the keyboard with the panel, so note keys keep
    // working after a click. combo does the same.
    b->setFocusPolicy(Qt::NoFocus);
    // The panel's style sheet selects buttons by this property, "toggle" or "action", to choose
    // their colours.
    b->setProperty("kind", kind);
    return b;
}

QComboBox* combo(QWidget* parent, const QStringList& items, const QString& tip, int width) {
    auto* c = new QComboBox(parent);
    c->addItems(items);
    if (!tip.isEmpty()) c->setToolTip(tip);
    c->setFixedWidth(width);
    c->setFixedHeight(22);
    c->setFocusPolicy(Qt::NoFocus);
    return c;
}

// The cell's note as a whole number: OFF -2, empty (any other negative) -1.
int note_value(double note) {
    if (note == -2.0) return -2;
    if (note < 0.0) return -1;
    return trunc_int(note);
}

}  // namespace

// Middle C shows how the parts combine: 60 has remainder 0, "C-", and 60 / 12 - 1 = 4, which gives
// "C-4"; 61 gives "C#4". The marks for empty and OFF need exactly -1 and -2.
QString format_note(double note) {
    if (note == -1.0) return QStringLiteral("---");
    if (note == -2.0) return QStringLiteral("OFF");
    const int v = trunc_int(note);
    return QString::fromLatin1(kNames[py_mod(v, 12)]) + QString::number(floor_div(v, 12) - 1);
}

// ---- TrackerGridItem

TrackerGridItem::TrackerGridItem() {
    // Makes Qt pass the truly exposed area in option->exposedRect. Without the flag that rectangle
    // is the whole item, and paint would go through every row each time.
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true);
    // Mouse input is worked out by TrackerView from scene positions, so the item takes no buttons.
    setAcceptedMouseButtons(Qt::NoButton);
    _rebuild_palette();
}

QRectF TrackerGridItem::boundingRect() const { return QRectF(0, 0, TOTAL_W, std::max(VISIBLE_ROWS, rows()) * ROW_H); }

void TrackerGridItem::set_loop_length(double n) {
    // Has to come before the loop length changes, since the bounding rectangle depends on the row
    // count and the scene must be told while the old one still holds.
    prepareGeometryChange();
    loop_length = n;
    update();
}

void TrackerGridItem::_rebuild_palette() {
    row_fill_ = nc::color("COLOR_BG_DARK");
    cursor_fill_ = nc::color("COLOR_TRACKER_CURSOR");
    num_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    off_pen_ = QPen(nc::color("COLOR_ERROR"));
    pitch_pen_ = QPen(nc::color("COLOR_CONTROL"));
    empty_pen_ = QPen(nc::color("COLOR_HARDWARE_BG"));
    vel_pen_ = QPen(nc::color("COLOR_AUDIO"));
    dash_pen_ = QPen(nc::color("COLOR_HARDWARE_BG"));
    font_ = grid_font();
    update();
}

void TrackerGridItem::paint(QPainter* p, const QStyleOptionGraphicsItem* option, QWidget*) {
    ++paints;
    const QRectF area = option ? option->exposedRect : boundingRect();
    const int n = rows();
    // Only rows touching the exposed area are drawn. Rounding the bottom up may include one row
    // beyond the edge, and the limit n - 1 keeps the loop inside the pattern, so an exposed area
    // below the last row draws nothing.
    const int first = std::max(0, int(std::floor(area.top() / ROW_H)));
    const int last = std::min(n - 1, int(std::ceil(area.bottom() / ROW_H)));
    p->setFont(font_);
    for (int r = first; r <= last; ++r) {
        const double y = r * ROW_H;
        if (r % 4 == 0) p->fillRect(QRectF(0, y, TOTAL_W, ROW_H), row_fill_);
        p->setPen(num_pen_);
        p->drawText(QRectF(0, y, NUM_W, ROW_H), Qt::AlignCenter, QStringLiteral("%1").arg(r, 2, 10, QLatin1Char('0')));
        for (int t = 0; t < TRACKS; ++t) {
            const double x = NUM_W + t * TRK_W;
            // The cursor is left out while the playhead band shows. That is why set_playhead_beat
            // and reset_playhead repaint the grid when the band appears or goes.
            if (!band_visible && r == cursor_r && t == cursor_t) p->fillRect(QRectF(x, y, TRK_W, ROW_H), cursor_fill_);
            const TrackerCell& c = steps[std::size_t(t)][std::size_t(r)];
            const bool pitch = c.note >= 0.0;
            p->setPen(c.note == -2.0 ? off_pen_ : (pitch ? pitch_pen_ : empty_pen_));
            p->drawText(QRectF(x + 8, y, 52, ROW_H), Qt::AlignLeft | Qt::AlignVCenter, format_note(c.note));
            // A velocity is printed only beside a real note. An empty or OFF cell shows dashes
            // even if a velocity is still stored in it.
            if (pitch) {
                p->setPen(vel_pen_);
                p->drawText(QRectF(x + 64, y, 40, ROW_H), Qt::AlignLeft | Qt::AlignVCenter,
                            QStringLiteral("%1").arg(trunc_int(c.velocity), 2, 10, QLatin1Char('0')));
            } else {
                p->setPen(dash_pen_);
                p->drawText(QRectF(x + 64, y, 40, ROW_H), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("--"));
            }
        }
    }
}

// ---- TrackerPlayheadItem

TrackerPlayheadItem::TrackerPlayheadItem() {
    // Lies above the grid, and the alpha set in _rebuild_palette lets the row's text show through.
    // It stays hidden until set_playhead_beat places it.
    setZValue(100);
    setAcceptedMouseButtons(Qt::NoButton);
    hide();
    _rebuild_palette();
}

void TrackerPlayheadItem::_rebuild_palette() {
    fill_ = nc::color("COLOR_CONTROL");
    fill_.setAlpha(nc::integer("TRACKER_PLAYHEAD_ALPHA"));
    update();
}

void TrackerPlayheadItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    p->fillRect(boundingRect(), fill_);
}

// ---- TrackerHeaderWidget

TrackerHeaderWidget::TrackerHeaderWidget(QWidget* parent) : QWidget(parent) {
    // Includes the scroll bar's width so that the header is exactly as wide as the view below it
    // and both centre to the same left edge.
    setFixedSize(TOTAL_W + SCROLL_W, ROW_H);
    _rebuild_palette();
}

void TrackerHeaderWidget::_rebuild_palette() {
    bg_ = nc::color("COLOR_BG_DARK");
    hash_pen_ = QPen(nc::color("COLOR_BORDER_IDLE"));
    text_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    update();
}

void TrackerHeaderWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), bg_);
    p.setFont(grid_font());
    p.setPen(hash_pen_);
    p.drawText(QRectF(0, 0, NUM_W, ROW_H), Qt::AlignCenter, QStringLiteral("#"));
    p.setPen(text_pen_);
    for (int t = 0; t < TRACKS; ++t) {
        const double x = NUM_W + t * TRK_W;
        // The offsets 8 and 64 repeat those in TrackerGridItem::paint; the headings stand over
        // their columns only while the two agree.
        p.drawText(QRectF(x + 8, 0, 52, ROW_H), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Note %1").arg(t + 1));
        p.drawText(QRectF(x + 64, 0, 48, ROW_H), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Vel %1").arg(t + 1));
    }
}

// ---- TrackerView

TrackerView::TrackerView(TrackerWidget* panel, QWidget* parent) : QGraphicsView(parent), panel_(panel) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A scroll bar that is always there keeps the width left for the grid constant, whatever the
    // number of rows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setRenderHint(QPainter::Antialiasing, false);
    setFrameShape(QFrame::NoFrame);
    setFixedSize(TOTAL_W + SCROLL_W, VISIBLE_ROWS * ROW_H);
    setBackgroundBrush(nc::color("COLOR_BG_DEEP"));
    // A scene smaller than the view would otherwise be centred, which would move the columns away
    // from the header.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The view never takes the keyboard; a left press gives the focus to the panel instead.
    setFocusPolicy(Qt::NoFocus);
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    setStyleSheet(QStringLiteral("QGraphicsView { border: none; background-color: %1; }"
                                 "QScrollBar:vertical { width: 16px; background: %2; margin: 0px; }"
                                 "QScrollBar::handle:vertical { background: %3; min-height: 20px; border-radius: 4px; "
                                 "margin: 2px; }"
                                 "QScrollBar::handle:vertical:hover { background: %4; }"
                                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                                 "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                      .arg(nc::color("COLOR_BG_DEEP").name(), nc::color("COLOR_BG_DARK").name(),
                           nc::color("COLOR_HARDWARE_BG").name(), nc::color("COLOR_BORDER_IDLE").name()));
}

// Qt stops at the ends of the scene rectangle, so rows near the top or bottom are shown without
// being truly centred.
void TrackerView::centre_on_row(double row) { centerOn(TOTAL_W / 2.0, row * ROW_H); }

void TrackerView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        panel_->setFocus(Qt::MouseFocusReason);
        // The scene position is taken before _after_cursor_change, which may scroll the view, so
        // the column test further down still refers to the spot that was clicked.
        const QPointF sp = mapToScene(event->position().toPoint());
        const double row = std::floor(sp.y() / ROW_H);
        // Rounded down rather than truncated: a click in the row number column gives -1 and is
        // rejected, where a plain cast would turn it into track 0.
        const double track = std::floor((sp.x() - NUM_W) / TRK_W);
        TrackerGridItem* g = panel_->grid;
        if (row >= 0 && row < g->rows() && track >= 0 && track < TRACKS) {
            g->cursor_r = int(row);
            g->cursor_t = int(track);
            panel_->_after_cursor_change();
            // Starts a possible drag. The reference is in view pixels, so scrolling the grid to
            // the cursor does not disturb it.
            ref_y_ = int(event->position().y());
            active_ = true;
            const double within = std::fmod(sp.x() - NUM_W, double(TRK_W));
            // The side of the track that was pressed decides for the whole drag whether the note
            // or the velocity changes.
            edit_note_ = within < NOTE_W;
        }
    }
    QGraphicsView::mousePressEvent(event);
}

void TrackerView::mouseMoveEvent(QMouseEvent* event) {
    if (active_ && (event->buttons() & Qt::LeftButton)) {
        const int y = int(event->position().y());
        // Positive when the mouse moves up, so dragging upwards raises the value.
        const int dy = ref_y_ - y;
        if (std::abs(dy) >= DRAG_STEP_PX) {
            const int steps = int(floor_div(dy, DRAG_STEP_PX));
            // Moves the reference by whole steps only, so the remainder counts towards the next
            // one. If a step were 4 px, a pull of 10 px would give 2 steps and keep 2 px.
            ref_y_ -= steps * DRAG_STEP_PX;
            TrackerGridItem* g = panel_->grid;
            TrackerCell& c = g->steps[std::size_t(g->cursor_t)][std::size_t(g->cursor_r)];
            if (edit_note_) {
                // The two values below note 0 are part of the scale: dragging down from 0 passes
                // through -1, empty, and stops at -2, OFF.
                const int n = clamp_int(note_value(c.note) + steps, -2, 127);
                c.note = double(n);
                // A note that is dragged out of an empty cell needs a velocity above 0, or
                // dump_notes would not export it.
                if (n >= 0 && c.velocity == 0.0) c.velocity = 80.0;
            } else {
                c.velocity = double(clamp_int(trunc_int(c.velocity) + steps, 0, 99));
            }
            g->update();
            panel_->_emit_changed();
        }
    }
    QGraphicsView::mouseMoveEvent(event);
}

void TrackerView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) active_ = false;
    QGraphicsView::mouseReleaseEvent(event);
}

void TrackerView::keyPressEvent(QKeyEvent* event) { panel_->handle_key(event); }

// ---- TrackerWidget

TrackerWidget::TrackerWidget(TrackerModel* model_, QWidget* parent)
    : SequencerEditorFrame(model_, model_ ? nullptr : std::make_unique<TrackerModel>(), parent) {
    // The order matters from here on: the controls must exist before _push_controls and
    // _apply_flat_to_view write to them. With a null model_ the frame is given a TrackerModel made
    // just for this editor.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    _build_ui();
    _push_controls();
    _apply_flat_to_view(model()._edit_pat());
    _refresh_bank();
}

void TrackerWidget::_build_ui() {
    setFixedSize(int(TrackerModel::_NATIVE_W), int(TrackerModel::_NATIVE_H));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 4, 10, 10);
    outer->setSpacing(4);
    auto new_row = [&] {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        outer->addLayout(row);
        return row;
    };
    auto label = [this](const QString& text) {
        auto* l = new QLabel(text, this);
        l->setProperty("row_label", true);
        return l;
    };

    QHBoxLayout* r1 = new_row();
    power_btn = button(this, QStringLiteral("Power"), QStringLiteral("Enable or disable playback."), true, "toggle");
    r1->addWidget(power_btn);
    r1->addWidget(label(QStringLiteral("Mode:")));
    mode_combo = combo(this, {QStringLiteral("Gate"), QStringLiteral("Play")},
                       QStringLiteral("Gate: the Gate inlet runs/pauses playback and the Reset inlet rewinds. Play: "
                                      "playback follows the transport (engine play/rewind, DAW or internal)."),
                       50);
    r1->addWidget(mode_combo);
    r1->addWidget(label(QStringLiteral("Size:")));
    size_combo = combo(this, {QStringLiteral("Small"), QStringLiteral("Big")}, QStringLiteral("Display size of the module."), 50);
    r1->addWidget(size_combo);
    r1->addStretch(1);

    QHBoxLayout* r2 = new_row();
    QStringList rates;
    for (const char* r : kRateLabels) rates << QString::fromLatin1(r);
    r2->addWidget(label(QStringLiteral("Rate:")));
    rate_combo = combo(this, rates, QString(), 50);
    rate_combo->setCurrentText(QStringLiteral("1/16"));
    r2->addWidget(rate_combo);
    r2->addWidget(label(QStringLiteral("Steps:")));
    // The choices match TrackerModel::_VALID_LOOPS, so any length that set_loop applies can also
    // be shown here.
    steps_combo = combo(this, {QStringLiteral("16"), QStringLiteral("32"), QStringLiteral("64")}, QString(), 25);
    steps_combo->setCurrentText(QStringLiteral("64"));
    r2->addWidget(steps_combo);
    r2->addWidget(label(QStringLiteral("Oct:")));
    oct_combo = combo(this, {QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6")},
                      QString(), 25);
    oct_combo->setCurrentText(QStringLiteral("4"));
    r2->addWidget(oct_combo);
    r2->addWidget(label(QStringLiteral("Jump:")));
    jump_combo = combo(this, {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("4"), QStringLiteral("8")},
                       QString(), 25);
    jump_combo->setCurrentText(QStringLiteral("1"));
    r2->addWidget(jump_combo);
    import_btn = button(this, QStringLiteral("Import"),
                        QStringLiteral("Load notes from a .mid file (replaces current content). One note per track per row "
                                       "— chords need multiple tracks."),
                        false, "action");
    export_btn = button(this, QStringLiteral("Export"), QStringLiteral("Save current grid to a .mid file"), false, "action");
    clear_btn = button(this, QStringLiteral("Clear"), QStringLiteral("Clear all notes in this pattern."), false, "action");
    copy_btn = button(this, QStringLiteral("Copy"), QStringLiteral("Copy this pattern to the clipboard (paste into any Tracker)."),
                      false, "action");
    paste_btn = button(this, QStringLiteral("Paste"),
                       QStringLiteral("Paste a copied pattern from the clipboard (replaces this pattern)."), false, "action");
    for (QPushButton* b : {import_btn, export_btn, clear_btn, copy_btn, paste_btn}) r2->addWidget(b);
    r2->addStretch(1);

    QHBoxLayout* r3 = new_row();
    follow_btn = button(this, QStringLiteral("Follow"),
                        QStringLiteral("Follow Actions. Off: play the selected pattern only. On: automatically cycle "
                                       "patterns [Start..End], Repeats loops each, in Order (the bank is read-only while "
                                       "Follow is actively playing)."),
                        true, "toggle");
    r3->addWidget(follow_btn);
    order_combo = combo(this, {QStringLiteral("Forward"), QStringLiteral("Random"), QStringLiteral("Random-Other")},
                        QStringLiteral("Pattern advance order within [Start..End]."), 96);
    start_combo = combo(this, numbered(16), QStringLiteral("First pattern in the follow cycle."), 50);
    end_combo = combo(this, numbered(16), QStringLiteral("Last pattern in the follow cycle."), 50);
    repeats_combo = combo(this, numbered(TrackerModel::_MAX_REPEATS),
                          QStringLiteral("How many times each pattern loops before advancing."), 50);
    auto add_follow = [&](const QString& text, QComboBox* c) {
        QLabel* l = label(text);
        r3->addWidget(l);
        r3->addWidget(c);
        // Label and combo are both kept in the list, because _set_follow_group_visible has to hide
        // them together.
        _follow_widgets.push_back(l);
        _follow_widgets.push_back(c);
    };
    add_follow(QStringLiteral("Order:"), order_combo);
    add_follow(QStringLiteral("Start:"), start_combo);
    add_follow(QStringLiteral("End:"), end_combo);
    add_follow(QStringLiteral("Repeats:"), repeats_combo);
    r3->addStretch(1);
    for (QWidget* w : _follow_widgets) {
        QSizePolicy p = w->sizePolicy();
        // The follow controls keep their space while hidden, so switching Follow on or off does
        // not shift the row.
        p.setRetainSizeWhenHidden(true);
        w->setSizePolicy(p);
    }

    header = new TrackerHeaderWidget(this);
    outer->addWidget(header, 0, Qt::AlignHCenter);
    view = new TrackerView(this, this);
    // The view is the scene's parent and the scene owns the items added to it, so grid and band
    // live exactly as long as the view and need no delete.
    auto* scene = new QGraphicsScene(view);
    view->setScene(scene);
    grid = new TrackerGridItem();
    band = new TrackerPlayheadItem();
    scene->addItem(grid);
    scene->addItem(band);
    outer->addWidget(view, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    outer->addWidget(_build_pattern_bank());

    // The selectors rely on the properties row_label and kind set when the widgets are made. All
    // seven colours go in with a single arg call, which fills %1 to %7 in the order given.
    const QString bg_mid = nc::color("COLOR_BG_MID").name(), border = nc::color("COLOR_BORDER_IDLE").name(),
                  bright = nc::color("COLOR_TEXT_BRIGHT").name(), dim = nc::color("COLOR_TEXT_DIM").name(),
                  hw = nc::color("COLOR_HARDWARE_BG").name(), control = nc::color("COLOR_CONTROL").name(),
                  deep = nc::color("COLOR_BG_DEEP").name();
    setStyleSheet(
        QStringLiteral(
            "QLabel[row_label=\"true\"] { color: %2; font-size: 10px; }"
            "QComboBox { background-color: %1; color: %3; border: 1px solid %2; padding-left: 6px; }"
            "QComboBox::drop-down { width: 0px; border: none; } QComboBox::down-arrow { image: none; }"
            "QComboBox QAbstractItemView { background-color: %1; color: %3; selection-background-color: %5; "
            "min-width: 50px; }"
            "QPushButton { background-color: %1; border: 1px solid %2; padding: 0px 8px; font-size: 10px; }"
            "QPushButton:hover { background-color: %5; }"
            "QPushButton[kind=\"toggle\"] { color: %4; } QPushButton[kind=\"toggle\"]:checked { color: %6; border: 1px "
            "solid %6; }"
            "QPushButton[kind=\"action\"] { color: %6; } QPushButton[kind=\"action\"]:pressed { background-color: %7; }")
            .arg(bg_mid, border, bright, dim, hw, control, deep));

    _wire_power_and_mode(power_btn, mode_combo);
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
        double r = 0.25;
        for (int i = 0; i < 5; ++i)
            if (text == QLatin1String(kRateLabels[i])) r = kRateBeats[i];
        // The beats per row are kept in the model's resolution and not in the grid;
        // _capture_current_flat reads them back from there. A text that matches no label counts as
        // 0.25.
        model().resolution = r;
        _emit_changed();
    });
    connect(steps_combo, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        // Only the number of rows in use changes. The cells past a shorter loop stay in
        // grid->steps and return when the loop is made longer again.
        grid->set_loop_length(text.toInt());
        _update_scene_bounds();
        _emit_changed();
    });
    connect(import_btn, &QPushButton::clicked, this, [this] { _import_midi(); });
    connect(export_btn, &QPushButton::clicked, this, [this] { _export_midi(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { clear_grid(); });
    connect(copy_btn, &QPushButton::clicked, this, [this] { _copy_pattern(); });
    connect(paste_btn, &QPushButton::clicked, this, [this] { _paste_pattern(); });
}

void TrackerWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(nc::color("COLOR_BG_DARK"));
    p.drawRoundedRect(rect(), 4, 4);
}

void TrackerWidget::_set_follow_group_visible(bool visible) {
    for (QWidget* w : _follow_widgets) w->setVisible(visible);
}

void TrackerWidget::_push_controls() {
    const TrackerModel& m = model();
    set_checked(power_btn, m._power);
    set_combo(mode_combo, m._mode);
    set_combo(size_combo, m._size_idx);
    set_checked(follow_btn, m._follow);
    set_combo(order_combo, m._order);
    set_combo(start_combo, m._start_pattern);
    set_combo(end_combo, m._end_pattern);
    set_combo(repeats_combo, m._repeats);
    // Visibility and size are applied directly instead of through the control handlers, as a
    // control whose value does not change sends no signal.
    _set_follow_group_visible(m._follow);
    if (_size_cb) _size_cb(m._size_idx);
}

void TrackerWidget::_update_scene_bounds() {
    // The scene never gets shorter than the visible rows, so a 16-row pattern cannot shrink it
    // below that height.
    view->scene()->setSceneRect(0, 0, TOTAL_W, std::max(VISIBLE_ROWS, grid->rows()) * ROW_H);
    grid->update();
}

int TrackerWidget::_jump() const { return jump_combo->currentText().toInt(); }
int TrackerWidget::_octave() const { return oct_combo->currentText().toInt(); }

void TrackerWidget::_after_cursor_change() {
    grid->update();
    // While the band shows, set_playhead_beat scrolls the view at each call, and centring on the
    // cursor as well would make the two pull against each other.
    if (!band->isVisible()) view->centre_on_row(grid->cursor_r);
}

// ---- the shown pattern

Sequence TrackerWidget::_capture_current_flat() const {
    Sequence out;
    out.reserve(TrackerModel::_PATTERN_FLOATS);
    out.push_back(model().resolution);
    out.push_back(0.0);
    out.push_back(grid->loop_length);
    for (int t = 0; t < TRACKS; ++t)
        for (const TrackerCell& c : grid->steps[std::size_t(t)]) {
            out.push_back(c.note);
            out.push_back(c.velocity);
        }
    return out;
}

void TrackerWidget::_apply_flat_to_view(const Sequence& r) {
    if (r.size() < std::size_t(TrackerModel::_PATTERN_FLOATS)) return;
    model().resolution = r[0];
    QString rate = QStringLiteral("1/16");
    // An exact comparison works here because the listed rates are all powers of two. A resolution
    // that is not in the list shows as 1/16, but the model keeps the value from the record.
    for (int i = 0; i < 5; ++i)
        if (r[0] == kRateBeats[i]) rate = QString::fromLatin1(kRateLabels[i]);
    {
        // With its signal on, the combo would run the rate handler, which writes the resolution
        // again and reports an edit although a pattern is only being shown.
        const QSignalBlocker block(rate_combo);
        rate_combo->setCurrentText(rate);
    }
    const int loop = trunc_int(r[2]);
    set_combo_text(steps_combo, QString::number(loop));
    grid->set_loop_length(double(loop));
    for (int t = 0; t < TRACKS; ++t)
        for (int row = 0; row < ROWS; ++row) {
            const std::size_t at = TrackerModel::_cell(t, row);
            grid->steps[std::size_t(t)][std::size_t(row)] = TrackerCell{r[at], r[at + 1]};
        }
    _update_scene_bounds();
}

// Clears the notes but keeps the shown pattern's rate and loop length, so the record passed in
// must have at least three values.
Sequence TrackerWidget::_cleared_record(const Sequence& shown) const {
    Sequence out = TrackerModel::_default_pattern_flat();
    out[0] = shown[0];
    out[2] = shown[2];
    return out;
}

void TrackerWidget::clear_grid() {
    // The rate and the loop length are left alone; only the cells go back to their defaults, in
    // all tracks and beyond the loop end too.
    for (auto& track : grid->steps) track.fill(TrackerCell{});
    grid->update();
    _emit_changed();
}

// Accepts an array of 515 or more values if the first 515 are all numbers, and ignores the rest.
// One value of another type rejects the whole clip, so a pattern is never half pasted.
std::optional<Sequence> TrackerWidget::_clip_record(const Json& data) const {
    const std::size_t need = std::size_t(TrackerModel::_PATTERN_FLOATS);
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

void TrackerWidget::load_data(const Sequence& data) {
    // Applies the length rule of TrackerModel::load_data before the frame is involved, so a dense
    // list that is too short leaves model and view alone. A compact list is passed on whatever its
    // length.
    const bool compact = !data.empty() && data[0] == TrackerModel::_COMPACT_MARKER;
    if (!compact && data.size() < std::size_t(TrackerModel::_DENSE_FLOATS)) return;
    SequencerEditorFrame::load_data(data);
}

// Answers from the grid and the live resolution, where the model's version reads the stored
// pattern, but with the same three keys.
Json TrackerWidget::loop_info() const {
    Json out;
    out["length"] = trunc_int(grid->loop_length);
    out["unit"] = "steps";
    out["resolution_beats"] = model().resolution;
    return out;
}

Json TrackerWidget::set_loop(double length) {
    // The model picks the nearest valid length, so a request for 40 is applied as 32. Grid, combo
    // and scene then follow that result, and the change is reported last, when they all agree.
    const Json result = model().set_loop(length);
    const int n = result["applied"].get<int>();
    grid->set_loop_length(double(n));
    set_combo_text(steps_combo, QString::number(n));
    _update_scene_bounds();
    _emit_changed();
    return result;
}

void TrackerWidget::set_playhead_beat(double beat) {
    const double res = usable_resolution(model().resolution);
    const double loop_beats = grid->rows() * res;
    if (!(loop_beats > 0.0) || !std::isfinite(beat)) return;
    // Wraps the beat into the loop. With 16 rows of 0.25 the loop is 4 beats long: beat 5.1
    // becomes 1.1 and lands in row 4, and beat -0.5 becomes 3.5 and lands in row 14.
    double local = std::fmod(beat, loop_beats);
    if (local < 0.0) local += loop_beats;
    // Adding the loop length to a tiny negative remainder can round to the full loop, which would
    // be one row past the end; the cap keeps the band on the last row.
    const double position = std::min(local / res, double(grid->rows()) - 1e-9);
    const bool was_hidden = !band->isVisible();
    band->setPos(0, std::floor(position) * ROW_H);
    band->show();
    grid->band_visible = true;
    // Needed only when the band appears, to remove the cursor highlight that paint now leaves out.
    if (was_hidden) grid->update();
    // The band jumps from row to row, but the view is centred on the fractional position, so the
    // grid scrolls smoothly between rows.
    view->centerOn(TOTAL_W / 2.0, position * ROW_H);
    view->viewport()->update();
}

void TrackerWidget::reset_playhead() {
    // Makes repeated calls while stopped cost nothing, and keeps them from pulling the view back
    // to the cursor after the user has scrolled away.
    if (!band->isVisible()) return;
    band->hide();
    grid->band_visible = false;
    view->centre_on_row(grid->cursor_r);
    grid->update();
    view->viewport()->update();
}

// ---- keys

void TrackerWidget::handle_key(QKeyEvent* event) {
    // Every key is accepted, including those without a function here, so none of them travels on
    // to the canvas behind the panel.
    event->accept();
    TrackerGridItem& g = *grid;
    const int rows = g.rows();
    const int key = event->key();
    // The reference is bound before the cursor moves, so an edit goes to the old cell even though
    // advance changes cursor_r.
    TrackerCell& cell = g.steps[std::size_t(g.cursor_t)][std::size_t(g.cursor_r)];
    // Entering values wraps at the loop end, while the arrow keys stop there: from row 15 of 16, a
    // jump of 4 leads to row 3.
    auto advance = [&] { g.cursor_r = int(py_mod(g.cursor_r + _jump(), rows)); };
    if (key == Qt::Key_Up) {
        g.cursor_r = std::max(g.cursor_r - 1, 0);
    } else if (key == Qt::Key_Down) {
        g.cursor_r = std::min(g.cursor_r + 1, rows - 1);
    } else if (key == Qt::Key_Left) {
        g.cursor_t = std::max(g.cursor_t - 1, 0);
    } else if (key == Qt::Key_Right) {
        g.cursor_t = std::min(g.cursor_t + 1, TRACKS - 1);
    } else if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
        cell = TrackerCell{-1.0, 0.0};
        advance();
        _emit_changed();
    } else if (key == Qt::Key_Space) {
        // An OFF ends the note above it in the same track when the pattern is exported.
        cell = TrackerCell{-2.0, 0.0};
        advance();
        _emit_changed();
    } else if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        // Shifts the digit in from the right and keeps the last two. From 80, typing 6 gives 6,
        // and then 4 gives 64, so the result stays within 0 to 99. The cursor does not move, which
        // leaves room for the second digit.
        cell.velocity = double(py_mod(trunc_int(cell.velocity), 10) * 10 + (key - Qt::Key_0));
        _emit_changed();
    } else if (const auto it = NOTE_MAP.find(key); it != NOTE_MAP.end()) {
        // At octave 4 the Z key gives 0 + 5 * 12 = 60, shown as C-4. The highest entry, P at
        // octave 6, gives 28 + 7 * 12 = 112, so the limit below matters only if octaves or keys
        // are added.
        const int note = it->second + (_octave() + 1) * 12;
        if (note <= 127) {
            cell = TrackerCell{double(note), 80.0};
            advance();
            _emit_changed();
        }
    }
    _after_cursor_change();
}

// ---- MIDI import and export

std::vector<int> TrackerWidget::_import_notes(const std::vector<MidiNote>& notes,
                                              const std::optional<std::vector<int>>& channels) {
    // The model's placement on a scratch copy of the shown pattern.
    TrackerModel scratch;
    // Taking over the shown record gives the scratch model the current resolution, which
    // apply_notes needs to turn beats into rows. The old cells are cleared there.
    scratch._edit_pat() = _capture_current_flat();
    const std::vector<int> result = scratch.apply_notes(notes, channels);
    _apply_flat_to_view(scratch._edit_pat());
    _emit_changed();
    return result;
}

std::pair<int, int> TrackerWidget::_preflight_drops(const std::vector<MidiNote>& notes,
                                                    const std::vector<int>& channels) const {
    // A trial run of the same placement that _import_notes uses, so the number of collisions in
    // the warning matches what the import will drop. View and model stay unchanged.
    TrackerModel scratch;
    scratch._edit_pat() = _capture_current_flat();
    const std::vector<int> result = scratch.apply_notes(notes, channels);
    return {result[1], result[2]};
}

QString TrackerWidget::_collision_message(int collisions, int out_of_range) const {
    QString text = QStringLiteral("%1 note(s) would be dropped because tracker is monophonic per track — only one note "
                                  "can occupy a given (track, row) cell. The first note of each chord will be kept; the "
                                  "rest will be dropped.")
                       .arg(collisions);
    if (out_of_range > 0)
        text += QStringLiteral("\n\nAdditionally, %1 note(s) will be dropped as out-of-range (past pattern end or pitch "
                               "outside 0..127).")
                    .arg(out_of_range);
    text += QStringLiteral("\n\nFor full chord import, the source MIDI needs each chord voice on a separate channel (which "
                           "you then select together in the channel picker).");
    return text;
}

QString TrackerWidget::_picker_mode() const { return MidiChannelPicker::MODE_CHANNEL_ANCHORED; }

void TrackerWidget::_confirm_import(const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels,
                                    std::function<void()> proceed) {
    // No chosen channel means no import, so proceed is not called.
    if (!channels || channels->empty()) return;
    const auto [collisions, out_of_range] = _preflight_drops(notes, *channels);
    // Without collisions the import starts at once; other dropped notes alone do not raise the
    // question.
    if (collisions <= 0) {
        proceed();
        return;
    }
    QWidget* window = _dialog_window();
    if (!window) return;
    auto* prompt = new OverlayPrompt(window, nullptr);
    _collision_prompt = prompt;
    // The callback keeps its own copy of proceed, as the parameter is gone once this method has
    // returned. Only the "accept" role runs it; with another answer the pattern stays as it is.
    prompt->show_prompt(QStringLiteral("Chord Collisions Detected"), _collision_message(collisions, out_of_range),
                        {{QStringLiteral("Cancel"), QStringLiteral("cancel"), BUTTON_NEUTRAL},
                         {QStringLiteral("Continue"), QStringLiteral("accept"), BUTTON_PRIMARY}},
                        [proceed = std::move(proceed)](const QString& role) {
                            if (role == QStringLiteral("accept")) proceed();
                        },
                        {}, nullptr, QSize(540, 360));
}

helpers::SequencerEditorFrame::ImportPlacement TrackerWidget::_place_imported_notes(
    const std::vector<MidiNote>& notes, const std::optional<std::vector<int>>& channels) {
    // The result holds kept, collided and other notes, in that order. The suffix parts begin with
    // a semicolon because _import_log_line adds them straight after its sentence, as in "across 2
    // channel(s); 3 out of range".
    const std::vector<int> r = _import_notes(notes, channels);
    ImportPlacement out;
    out.kept = r[0];
    if (r[1] > 0) out.log_suffix += QStringLiteral("; %1 dropped due to chord collisions (use multiple tracks for chords)").arg(r[1]);
    if (r[2] > 0) out.log_suffix += QStringLiteral("; %1 out of range").arg(r[2]);
    return out;
}

QString TrackerWidget::_import_log_line(int kept, const QString& file_name, const std::optional<std::vector<int>>& channels,
                                        const QString& suffix) const {
    return QStringLiteral("Imported %1 note(s) from %2 across %3 channel(s)")
               .arg(kept)
               .arg(file_name)
               .arg(channels ? int(channels->size()) : 0) +
           suffix;
}

std::vector<std::uint8_t> TrackerWidget::_export_midi_bytes() const {
    TrackerModel scratch;
    scratch._edit_pat() = _capture_current_flat();
    // The length covers all 64 rows and not just the loop, to match dump_notes, which also reads
    // every row: at 0.25 beats per row the file is 16 beats long.
    return helpers::encode_midi(scratch.dump_notes(), ROWS * usable_resolution(model().resolution));
}

// ---- NodeTracker

NodeTracker::NodeTracker(QGraphicsItem* parent, TrackerModel* model) : SequencerProxy(parent) {
    widget_ = new TrackerWidget(model);
    _install(widget_);
}

void NodeTracker::set_size_index(int index) {
    const double s = index == 1 ? 2.0 : 1.0;
    // An unchanged size returns here, which spares the node a new layout.
    if (scale() == s) return;
    prepareGeometryChange();
    setScale(s);
    if (auto* node = dynamic_cast<nodes::ModuleNode*>(parentItem())) {
        // The node is laid out only after setScale, so that it measures the face at its new size.
        // With a parent of another type, or none, only the scale changes.
        node->_layout_node();
        node->update();
    }
}

void NodeTracker::update_transport(double beat, bool playing, bool powered) {
    if (!widget_) return;
    // The band needs both power and a running transport; losing either one hides it and brings the
    // view back to the cursor.
    if (powered && playing) widget_->set_playhead_beat(beat);
    else widget_->reset_playhead();
}

}  // namespace duderev::tracker
