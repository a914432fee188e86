/*
 * Shows a two-paddle ball game and edits its settings, without running any game logic. A change in
 * a control is written to a RavaWidget member and announced by sequence_changed, which NodeRava
 * passes on; get_data packs the members as eight numbers and load_data unpacks them. In the other
 * direction update_game_state copies positions, scores and state into RavaField, whose paintEvent
 * scales them to pixels. get_data, get_save_data and load_data share one order of values, so the
 * three must change together.
 */
#include "rava_widget.h"

#include <QGraphicsSceneMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "tools/generator_tovra_duderev/helpers/proxy_wheel.h"
#include "tools/generator_tovra_duderev/helpers/py_math.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::rava_ui {

namespace nc = node_constants;
using helpers::trunc_int;

// The combo index is stored in _speed_idx and sent as it stands, so the order here is part of the
// saved data: index 3, the default, is 20 FPS.
const char* const SPEED_LABELS[6] = {"5 FPS", "10 FPS", "15 FPS", "20 FPS", "25 FPS", "30 FPS"};

// ---- RavaField

RavaField::RavaField(QWidget* parent) : QWidget(parent) {
    setFixedSize(FIELD_PX, FIELD_PX);
    _rebuild_palette();
}

// The colours are cached for paintEvent, so a palette change shows in the field only after this
// has run again.
void RavaField::_rebuild_palette() {
    bg_ = nc::color("COLOR_BG_DARK");
    outline_ = nc::color("COLOR_BORDER_IDLE");
    update();
}

void RavaField::paintEvent(QPaintEvent*) {
    ++paints;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double w = width(), h = height();
    // Positions arrive in 400 x 400 field units. At a widget size of 300 px both factors are 0.75,
    // so an 80-unit paddle is drawn 60 px wide.
    const double sx = w / FIELD_W, sy = h / FIELD_H;
    p.fillRect(rect(), bg_);

    QPen net(QColor(255, 255, 255, 40), 1, Qt::DashLine);
    p.setPen(net);
    const int mid = int(h / 2);
    p.drawLine(QPointF(0, mid), QPointF(w, mid));

    QFont f(nc::font_mono());
    f.setPointSize(40);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 50));
    // At a height of 300 the red score fills 24 to 114 and the blue one 186 to 276, which keeps
    // both clear of the net at 150.
    p.drawText(QRectF(0, h / 2 - 0.42 * h, w, 0.3 * h), Qt::AlignCenter, QString::number(red_score));
    p.drawText(QRectF(0, h / 2 + 0.12 * h, w, 0.3 * h), Qt::AlignCenter, QString::number(blue_score));

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 68, 68));
    // Only the x of a paddle comes from the game. Its row is fixed: red's top edge lies at 18 *
    // 0.75 = 13.5 px, blue's at (400 - 30) * 0.75 = 277.5 px.
    p.drawRoundedRect(QRectF(red_x * sx, 18 * sy, PAD_W * sx, PAD_H * sy), 3, 3);
    p.setBrush(QColor(37, 150, 190));
    p.drawRoundedRect(QRectF(blue_x * sx, (FIELD_H - 30) * sy, PAD_W * sx, PAD_H * sy), 3, 3);

    if (state != ST_IDLE) {
        p.setBrush(QColor(0, 255, 102));
        // The mean of the two scales keeps the ball round even if the widget were not square; here
        // the radius is 6 * 0.75 = 4.5 px.
        const double r = BALL_R * (sx + sy) / 2;
        p.drawEllipse(QPointF(ball_x * sx, ball_y * sy), r, r);
    }

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(outline_, 1));
    // The half-pixel inset puts the 1 px pen on pixel centres, so the antialiased outline stays
    // sharp and is not cut at the edge. Drawn last, it lies over the pieces.
    p.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));
}

// ---- RavaWidget

RavaWidget::RavaWidget(QWidget* parent) : QWidget(parent) {
    setFixedSize(PANEL_W, PANEL_H);
    setAttribute(Qt::WA_StyledBackground, false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(SIDE_MARGIN, 6, SIDE_MARGIN, 6);
    outer->setSpacing(6);

    auto tiny_label = [this](const QString& text, const QColor& color) {
        auto* l = new QLabel(text, this);
        l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(color.name()).arg(nc::integer("FONT_SIZE_TINY")));
        return l;
    };
    auto spin = [this](int lo, int hi, int value, const QString& tip) {
        auto* s = new QSpinBox(this);
        s->setRange(lo, hi);
        s->setValue(value);
        s->setFixedWidth(52);
        s->setToolTip(tip);
        return s;
    };

    auto* controls = new QHBoxLayout();
    controls->setSpacing(6);
    mode_combo = new QComboBox(this);
    mode_combo->addItems({QStringLiteral("Comp"), QStringLiteral("Play")});
    mode_combo->setFixedSize(64, 22);
    mode_combo->setToolTip(QStringLiteral("Comp: the computer plays both paddles. Play: the Move inlet steers Blue."));
    speed_combo = new QComboBox(this);
    for (const char* s : SPEED_LABELS) speed_combo->addItem(QString::fromLatin1(s));
    speed_combo->setCurrentIndex(DEFAULT_SPEED_IDX);
    speed_combo->setFixedSize(72, 22);
    speed_combo->setToolTip(QStringLiteral("Game speed: how many simulation ticks run per second."));
    top_spin = spin(0, 100, _top_score,
                    QStringLiteral("Winning score. Reaching it fires Win and resets the score to 0 (play continues). 0 = "
                                   "endless."));
    run_btn = new QPushButton(QStringLiteral("Stop"), this);
    run_btn->setCheckable(true);
    // Checked and labelled Stop to agree with _running, which starts as true. The label names what
    // the next click will do, not the present state.
    run_btn->setChecked(true);
    run_btn->setToolTip(QStringLiteral("Start / Stop (pause) the game."));
    reset_btn = new QPushButton(QStringLiteral("Reset"), this);
    reset_btn->setToolTip(QStringLiteral("Reset the game (scores to 0, fresh serve)."));
    for (QPushButton* b : {run_btn, reset_btn}) {
        b->setFixedHeight(22);
        b->setCursor(Qt::PointingHandCursor);
    }
    controls->addWidget(mode_combo);
    controls->addWidget(speed_combo);
    controls->addWidget(tiny_label(QStringLiteral("Top"), nc::color("COLOR_TEXT_DIM")));
    controls->addWidget(top_spin);
    controls->addStretch(1);
    controls->addWidget(run_btn);
    controls->addWidget(reset_btn);
    outer->addLayout(controls);

    auto* notes = new QHBoxLayout();
    notes->setSpacing(6);
    red_spin = spin(0, 127, _red_note, QStringLiteral("MIDI note fired when Red scores (velocity 100)."));
    blue_spin = spin(0, 127, _blue_note, QStringLiteral("MIDI note fired when Blue scores (velocity 100)."));
    win_spin = spin(0, 127, _win_note, QStringLiteral("MIDI note fired on a Win (velocity 100)."));
    notes->addWidget(tiny_label(QStringLiteral("Red"), QColor(QStringLiteral("#e8503a"))));
    notes->addWidget(red_spin);
    notes->addWidget(tiny_label(QStringLiteral("Blue"), QColor(QStringLiteral("#3aa0e8"))));
    notes->addWidget(blue_spin);
    notes->addWidget(tiny_label(QStringLiteral("Win"), nc::color("COLOR_TEXT_BRIGHT")));
    notes->addWidget(win_spin);
    notes->addStretch(1);
    outer->addLayout(notes);

    field = new RavaField(this);
    outer->addWidget(field, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    _restyle();

    // The handlers are connected only after the controls have their starting values, so building
    // the panel sends no sequence_changed. Each handler stores first and emits second, because a
    // listener that calls get_data reads the members.
    connect(mode_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
        _mode = i;
        emit sequence_changed();
    });
    connect(speed_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
        _speed_idx = i;
        emit sequence_changed();
    });
    connect(top_spin, &QSpinBox::valueChanged, this, [this](int v) {
        _top_score = v;
        emit sequence_changed();
    });
    connect(run_btn, &QPushButton::toggled, this, [this](bool on) {
        _running = on;
        run_btn->setText(on ? QStringLiteral("Stop") : QStringLiteral("Start"));
        emit sequence_changed();
    });
    connect(reset_btn, &QPushButton::clicked, this, [this] {
        // A reset travels as a changed number in the list, so each click must give a value other
        // than the last. The mask takes 1073741823 back to 0 and keeps the counter from going
        // negative.
        _reset_seq = (_reset_seq + 1) & RESET_MASK;
        emit sequence_changed();
    });
    // One handler serves the three note boxes; the member pointer says which setting it writes.
    auto note = [this](QSpinBox* s, int RavaWidget::*member) {
        connect(s, &QSpinBox::valueChanged, this, [this, member](int v) {
            this->*member = v;
            emit sequence_changed();
        });
    };
    note(red_spin, &RavaWidget::_red_note);
    note(blue_spin, &RavaWidget::_blue_note);
    note(win_spin, &RavaWidget::_win_note);
}

// The six-string arg call fills %1 to %6 in one pass, then the second call puts the font size into
// %7, the lowest marker left. An added colour has to respect that numbering.
void RavaWidget::_restyle() {
    const QString mid = nc::color("COLOR_BG_MID").name(), bright = nc::color("COLOR_TEXT_BRIGHT").name(),
                  border = nc::color("COLOR_BORDER_IDLE").name(), hw = nc::color("COLOR_HARDWARE_BG").name(),
                  text = nc::color("COLOR_TEXT_DEFAULT").name(), control = nc::color("COLOR_CONTROL").name();
    setStyleSheet(
        QStringLiteral("QComboBox { background-color: %1; color: %2; border: 1px solid %3; padding-left: 6px; }"
                       "QComboBox::drop-down { width: 0px; border: none; } QComboBox::down-arrow { image: none; }"
                       "QComboBox QAbstractItemView { background-color: %1; color: %2; selection-background-color: %4; }"
                       "QSpinBox { background-color: %1; color: %2; border: 1px solid %3; padding: 1px 2px; }"
                       "QPushButton { background-color: %1; color: %5; border: 1px solid %3; padding: 0px 8px; "
                       "font-size: %7px; }"
                       "QPushButton:hover { background-color: %4; } QPushButton:checked { color: %6; border: 1px solid %6; }")
            .arg(mid, bright, border, hw, text, control)
            .arg(nc::integer("FONT_SIZE_TINY")));
}

void RavaWidget::_rebuild_palette() {
    _restyle();
    // The field holds its own cached colours, which the new style sheet does not reach.
    field->_rebuild_palette();
    update();
}

void RavaWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(nc::color("COLOR_BG_DARK"));
    p.drawRoundedRect(rect(), 4, 4);
}

Sequence RavaWidget::get_data() const {
    return {double(_mode),     double(_speed_idx), double(_top_score), _running ? 1.0 : 0.0,
            double(_reset_seq), double(_red_note),  double(_blue_note), double(_win_note)};
}

// Indices 3 and 4 are the running flag and the reset counter in get_data's order. Saved data
// therefore loads with the game running and the count at 0, whatever the live state was.
Sequence RavaWidget::get_save_data() const {
    Sequence out = get_data();
    out[3] = 1.0;
    out[4] = 0.0;
    return out;
}

// The members are all set before the controls follow, and the one signal comes last, so a listener
// sees the complete new set.
void RavaWidget::load_data(const Sequence& d) {
    if (d.size() < 8) return;
    _mode = trunc_int(d[0]);
    _speed_idx = trunc_int(d[1]);
    _top_score = trunc_int(d[2]);
    _running = d[3] >= 0.5;
    _reset_seq = trunc_int(d[4]);
    _red_note = trunc_int(d[5]);
    _blue_note = trunc_int(d[6]);
    _win_note = trunc_int(d[7]);
    _push_controls();
    emit sequence_changed();
}

// Signals are blocked on each control, since otherwise every changed value would run its handler
// and turn one load into several sequence_changed signals. That silences the run_btn handler too,
// so its text is set here by hand. An index outside a combo's list leaves the selection as it was.
void RavaWidget::_push_controls() {
    auto set_index = [](QComboBox* c, int i) {
        const QSignalBlocker block(c);
        if (i >= 0 && i < c->count()) c->setCurrentIndex(i);
    };
    auto set_value = [](QSpinBox* s, int v) {
        const QSignalBlocker block(s);
        s->setValue(v);
    };
    set_index(mode_combo, _mode);
    set_index(speed_combo, _speed_idx);
    set_value(top_spin, _top_score);
    set_value(red_spin, _red_note);
    set_value(blue_spin, _blue_note);
    set_value(win_spin, _win_note);
    const QSignalBlocker block(run_btn);
    run_btn->setChecked(_running);
    run_btn->setText(_running ? QStringLiteral("Stop") : QStringLiteral("Start"));
}

bool RavaWidget::update_game_state(double bx, double by, double rx, double blx, int rs, int bs, int st) {
    const GameState next{bx, by, rx, blx, double(rs), double(bs), double(st)};
    // The optional is empty until the first call, so the first state always counts as a change.
    // After that an identical state returns early and costs no repaint, and the result tells
    // NodeRava whether to update itself.
    if (_last_game_state && *_last_game_state == next) return false;
    _last_game_state = next;
    field->ball_x = bx;
    field->ball_y = by;
    field->red_x = rx;
    field->blue_x = blx;
    field->red_score = rs;
    field->blue_score = bs;
    field->state = st;
    field->update();
    return true;
}

// ---- NodeRava

NodeRava::NodeRava(QGraphicsItem* parent) : QGraphicsProxyWidget(parent) {
    // Created without a parent because a proxy can only embed a top-level widget; setWidget then
    // takes ownership. The QPointer turns null if the widget is destroyed, which is why the other
    // methods test it.
    widget_ = new RavaWidget();
    setWidget(widget_);
    setZValue(nc::real("Z_UI_PROXY"));
    setFocusPolicy(Qt::StrongFocus);
    connect(widget_, &RavaWidget::sequence_changed, this, &NodeRava::sequence_changed);
}

void NodeRava::update_game_state(float bx, float by, float rx, float blx, int rs, int bs, int st) {
    if (widget_ && widget_->update_game_state(bx, by, rx, blx, rs, bs, st)) update();
}

void NodeRava::_rebuild_palette() {
    if (widget_) widget_->_rebuild_palette();
}

void NodeRava::wheelEvent(QGraphicsSceneWheelEvent* event) {
    // The canvas helper is asked first; the embedded controls see the wheel only when it returns
    // false.
    if (!helpers::pass_wheel_to_canvas(this, event)) QGraphicsProxyWidget::wheelEvent(event);
}

void NodeRava::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // An ignored press travels on to the item underneath instead of reaching the embedded
        // controls.
        event->ignore();
        return;
    }
    // The proxy takes the keyboard focus before the press is handed to the embedded widget.
    if (event->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    QGraphicsProxyWidget::mousePressEvent(event);
}

void install_rava_face() {
    // The node becomes the parent item of the face and so deletes it along with itself.
    nodes::node_services().build_rava_face = [](nodes::ModuleNode& node) -> QGraphicsItem* { return new NodeRava(&node); };
}

}  // namespace duderev::rava_ui
