/*
 * Builds a two-row toolbar, a breadcrumb bar and the small widgets they use: a knob, combo boxes,
 * a slider and buttons with shortened text. User input leaves as Qt signals, and the owner pushes
 * state back in through setters such as set_engine_state, set_play_state and set_wire_mode, which
 * block button signals so that the update does not echo. Colours, sizes and icon names are looked
 * up by name in node_constants when a style or icon is made, so after a theme change _apply_theme
 * must run to rebuild them. That method touches the widgets directly and therefore needs both rows
 * to exist first. The breadcrumb bar keeps no widgets between paths: update_path throws the old
 * crumbs away and builds new ones, which report a clicked depth.
 */
#include "tools/generator_tovra_duderev/navigation.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QFile>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "settings/icons.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/face_styles.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/tool_context.h"

namespace duderev {

namespace nc = node_constants;

namespace {

// Looks the constant up at each call, so a style string built from it is a snapshot of the theme
// at that moment.
QString c(const char* name) { return nc::text(name); }

// The text colour for hover is optional: %5 sits inside the hover rule and is filled with an empty
// string when the flag is off, which leaves the rule valid.
QString plain_button_style(bool bright_text_on_hover = false) {
    return QString("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0px; }"
                   "QPushButton:hover { background-color: %3;%5 }"
                   "QPushButton:pressed { background-color: %4; }")
        .arg(c("COLOR_BG_MID"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"), c("COLOR_BG_DARK"),
             bright_text_on_hover ? QString(" color: %1;").arg(c("COLOR_TEXT_BRIGHT")) : QString());
}

// The checked rule comes last on purpose. Hover, pressed and checked have equal weight in a Qt
// style sheet, so the later rule wins and a checked button keeps its dark face under the mouse.
QString toggle_button_style() {
    return plain_button_style() + QString("QPushButton:checked { background-color: %1; border: 1px solid %2; }")
                                      .arg(c("COLOR_BG_DARK"), c("COLOR_BORDER_IDLE"));
}

// The 2px left padding shifts the icon a little to the right in the unchecked state. The checked
// rule takes the padding back to 0px, so the other icon sits in the centre.
QString play_button_style() {
    return QString("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0px;"
                   " padding-left: 2px; }"
                   "QPushButton:hover { background-color: %3; }"
                   "QPushButton:pressed { background-color: %4; }"
                   "QPushButton:checked { background-color: %4; border: 1px solid %5; padding-left: 0px; }")
        .arg(c("COLOR_BG_MID"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"), c("COLOR_BG_DARK"), c("COLOR_ERROR"));
}

// The first arg call fills %1 to %5. Each later single call fills the lowest marker still left, so
// the order font size (%6), padding (%7), dim colour (%8) must be kept, although %7 stands before
// %6 in the text.
QString menu_button_style(int font_px, bool padded) {
    return QString("QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
                   " padding: %7; font-size: %6px; font-weight: bold; text-align: left; }"
                   "QPushButton:hover { background-color: %4; }"
                   "QPushButton:pressed { background-color: %5; }"
                   "QPushButton:disabled { background-color: %5; color: %8; }")
        .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"),
             c("COLOR_BG_DARK"))
        .arg(font_px)
        .arg(padded ? QStringLiteral("2px 22px 2px 10px") : QStringLiteral("0px"))
        .arg(c("COLOR_TEXT_DIM"));
}

// Serves two shapes of combo box: the narrow voices box without an arrow, and the wide one that
// reserves 22px on the right for its arrow.
QString combo_style(bool voices) {
    QString s = QString("QComboBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
                        " padding: %6; font-size: 12px; font-weight: bold; text-align: left; combobox-popup: 1; }"
                        "QComboBox:hover { background-color: %4; }"
                        "QComboBox:on { background-color: %5; }")
                    .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"),
                         c("COLOR_BG_DARK"), voices ? QStringLiteral("2px 4px") : QStringLiteral("2px 22px 2px 10px"));
    // Giving the drop-down part no width leaves the whole narrow box to the centred number.
    if (voices) {
        s += "QComboBox::drop-down { width: 0px; height: 0px; border: none; }"
             "QComboBox::down-arrow { width: 0px; height: 0px; border: none; image: none; }";
    } else {
        // The arrow itself is painted by ArrowComboBox.
        s += QString("QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 22px;"
                     " border: none; background: transparent; }"
                     "QComboBox::down-arrow { image: none; width: 0px; height: 0px; border: none; }");
    }
    // The popup list needs its own colours here, because the rules for the box itself do not style
    // its item view.
    s += QString("QComboBox QAbstractItemView { background-color: %1; color: %2; border: 1px solid %3; outline: none;"
                 " padding: 2px; }"
                 "QComboBox QAbstractItemView::item { padding: %5; min-height: 18px; }"
                 "QComboBox QAbstractItemView::item:selected { background-color: %4; }")
             .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"),
                  voices ? QStringLiteral("4px 6px") : QStringLiteral("4px 12px"));
    return s;
}

// Takes the name of a colour constant, not a colour value.
QString label_style(const char* color) {
    return QString("QLabel { color: %1; font-size: 11px; font-weight: bold; background: transparent; }").arg(c(color));
}

}  // namespace

// ---------------------------------------------------------------- KnobWidget

KnobWidget::KnobWidget(double min_v, double max_v, double default_v, bool log, bool integer, const QString& unit_text,
                       int size, QWidget* parent)
    : QWidget(parent),
      min_val(min_v),
      max_val(max_v),
      value(default_v),
      default_val(default_v),
      is_log(log),
      is_int(integer),
      unit(unit_text) {
    // Bipolar means that the range spans zero and its two ends are equally far from it, within a
    // relative tolerance. For example -12 to 12 passes, while -12 to 24 and 0 to 100 do not.
    is_bipolar = min_val < 0 && max_val > 0 &&
                 std::fabs(std::fabs(min_val) - max_val) <= 1e-9 * std::max(std::fabs(min_val), max_val);
    setFixedSize(size, size);
}

// Turns a value into knob travel from 0 to 1. A log knob uses the cube root, which gives low
// values more travel: in a range of 0 to 100 the value 12.5 is n = 0.125 and lands at 0.5.
// mouseMoveEvent applies the inverse, so the two formulas must change together.
double KnobWidget::_position_of(double v) const {
    const double span = max_val - min_val;
    // An empty range would divide by zero below, so it rests at the start of the travel.
    if (span == 0.0) return 0.0;
    const double n = std::clamp((v - min_val) / span, 0.0, 1.0);
    return is_log ? std::cbrt(n) : n;
}

double KnobWidget::_clamped(double v) const {
    // std::clamp needs its lower bound first. Sorting the two limits lets a knob run backwards,
    // with min_val above max_val.
    double out = std::clamp(v, std::min(min_val, max_val), std::max(min_val, max_val));
    if (is_int) out = faces::round_half_even(out);
    return out;
}

// The way in for program code: the value is clamped and repainted but no signal is sent, so a
// listener that writes a value back cannot start a loop. Changes of 1e-6 or less are ignored.
void KnobWidget::setValue(double v) {
    const double next = _clamped(v);
    if (std::fabs(next - value) > 1e-6) {
        value = next;
        update();
    }
}

// The way in for mouse input, and the one place that emits valueChanged. It does not clamp, so the
// caller must pass a value that is already in range. The new value is stored before the signal
// goes out, so a listener reading the knob sees it.
void KnobWidget::_user_set(double v) {
    if (std::fabs(v - value) <= 1e-6) return;
    value = v;
    update();
    emit valueChanged(value);
}

void KnobWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Leaves a margin of 2 px around the disc: a 30 px knob gets a 26 px disc that starts at 2, 2.
    const double side = std::min(width(), height()) - 4;
    faces::KnobPaintArgs args;
    // The style is read again at each paint, so a changed knob style needs no more than a repaint.
    args.style = nc::text("KNOB_STYLE");
    args.disc = QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    args.position = _position_of(value);
    args.bipolar = is_bipolar;
    args.value = value;
    args.min = min_val;
    args.max = max_val;
    args.hover = false;
    args.disabled = false;
    faces::paint_knob_for_style(painter, args);
}

void KnobWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Remembers where the drag began and the value at that time. Moves are measured from this
    // anchor and not from the previous move, so small steps on an integer knob add up instead of
    // being rounded away.
    drag_start_y_ = event->position().y();
    drag_start_value_ = value;
    event->accept();
}

void KnobWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const double span = max_val - min_val;
    // Screen y grows downwards, so moving up gives a positive delta. At 0.005 per pixel the full
    // travel takes 200 px.
    const double delta = (drag_start_y_ - event->position().y()) * 0.005;
    double next;
    if (is_log) {
        // A log knob drags in travel, not in value. With a range of 0 to 1000, starting at 0 and
        // moving up 100 px gives position 0.5, and 0.5 cubed times 1000 is 125.
        const double start_pos = _position_of(drag_start_value_);
        const double pos = std::clamp(start_pos + delta, 0.0, 1.0);
        next = min_val + span * pos * pos * pos;
    } else {
        // A linear knob drags in value: with a range of 0 to 100, moving up 20 px adds 0.1 * 100 =
        // 10.
        next = drag_start_value_ + delta * span;
    }
    // Clamping comes after the sum and leaves the anchor alone, so a drag that overshoots an end
    // by 50 px must come back those 50 px before the value moves again.
    _user_set(_clamped(next));
    event->accept();
}

void KnobWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Goes through _user_set, so listeners hear of the reset, unless the knob already stands
        // at its default.
        _user_set(default_val);
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

// ------------------------------------------------------- small toolbar widgets

void CenteredComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // Takes the text and icon out of the option before the frame is drawn, so that the text can be
    // painted by hand in the centre of the field.
    const QString text = option.currentText;
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    // Falls back to the whole widget when the style reports no usable edit field.
    painter.drawText(field.isValid() ? field : rect(), Qt::AlignCenter, text);
}

void ArrowComboBox::paintEvent(QPaintEvent* event) {
    // The base class must paint first, since the triangle goes on top of its background.
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(nc::color("COLOR_UI_LIGHT"));
    // The triangle is 8 px wide and 5 px high, ends 8 px from the right edge and is centred
    // vertically. In a box of 100 by 30 its corners are (84, 12.5), (92, 12.5) and (88, 17.5),
    // inside the 22px that combo_style reserves.
    const double right = width() - 8.0;
    const double top = height() / 2.0 - 2.5;
    const QPointF triangle[3] = {{right - 8.0, top}, {right, top}, {right - 4.0, top + 5.0}};
    painter.drawPolygon(triangle, 3);
}

void ZoomSlider::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Zero is the neutral zoom. setValue emits valueChanged when the slider moves, so the
        // toolbar's zoom_changed follows without extra code.
        setValue(0);
        event->accept();
        return;
    }
    QSlider::mouseDoubleClickEvent(event);
}

ElidedMenuButton::ElidedMenuButton(const QString& text, QWidget* parent) : QPushButton(text, parent), name_(text) {
    caret_ = new QLabel(QStringLiteral("▾"), this);
    // The caret is a child widget lying over the button. Without this flag it would catch the
    // clicks made on it.
    caret_->setAttribute(Qt::WA_TransparentForMouseEvents);
    caret_->adjustSize();
}

// Keeps the full name and suffix, so each later resize shortens the original text again and not an
// already shortened one.
void ElidedMenuButton::set_elided(const QString& name, const QString& suffix) {
    name_ = name;
    suffix_ = suffix;
    refresh_elide();
}

void ElidedMenuButton::refresh_elide() {
    // Makes Qt apply the style sheet's font now. Before that, the metrics could belong to the
    // default font and the width would be measured wrongly.
    ensurePolished();
    const QFontMetrics metrics = fontMetrics();
    // The 32 px are the 10px left and 22px right padding from menu_button_style, so a 200 px
    // button has 168 px for text. The lower limit of 88 px matches the minimum width of 120 and
    // covers calls made while the button is narrower than that.
    const int budget = std::max(width() - 32, 120 - 32);
    const QString full = name_ + suffix_;
    if (metrics.horizontalAdvance(full) <= budget) {
        setText(full);
        return;
    }
    // The suffix gets its room first, so the mark of an unsaved file stays visible however long
    // the name is. With a budget of 168 px and a suffix of 8 px, the name may use 160 px.
    const int name_budget = std::max(0, budget - metrics.horizontalAdvance(suffix_));
    setText(metrics.elidedText(name_, Qt::ElideMiddle, name_budget) + suffix_);
}

void ElidedMenuButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    caret_->adjustSize();
    // Places the caret 8 px from the right edge, within the right padding that the text keeps
    // clear of.
    caret_->move(width() - caret_->width() - 8, (height() - caret_->height()) / 2);
    refresh_elide();
}

// ---------------------------------------------------------------- MainToolbar

namespace {

// Keeps the window at least as wide as the bar's fixed-size controls need
// (with the room beside the bar), so the window's own, smaller minimum never
// squeezes a control until its text is cut.
class ToolbarWidthGuard : public QObject {
public:
    // The guard is a child of the bar and is deleted with it. That is why its creator need not
    // keep the pointer, and why bar_ stays valid for as long as the guard lives.
    explicit ToolbarWidthGuard(QWidget* bar) : QObject(bar), bar_(bar) { bar->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The needed width can change when the bar first appears and when its content or fonts
        // change, and these two events report just that.
        if (watched == bar_ && (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)) {
            QWidget* top = bar_->window();
            // A bar without a parent window is its own top level and has nothing to widen.
            if (top != bar_ && bar_->isVisible()) {
                // Counts what shares the window's width with the bar. A window of 1400 with a bar
                // of 1100 has 300 beside it, so a bar that needs 1150 raises the window's minimum
                // to 1450.
                const int beside = std::max(0, top->width() - bar_->width());
                const int needed = bar_->minimumSizeHint().width() + beside;
                // The minimum is raised here but not lowered, so a larger limit set elsewhere
                // stays in force.
                if (top->minimumWidth() < needed) top->setMinimumWidth(needed);
            }
        }
        // Returning false lets the bar handle the event as usual.
        return false;
    }

private:
    QWidget* bar_;
};

}  // namespace

// The order matters: _apply_theme uses the widgets of both rows and must follow the two build
// calls. The context may be null, in which case the developer button is not made and the About
// button gets a plain icon.
MainToolbar::MainToolbar(ToolContext* context, QWidget* parent) : QWidget(parent), context_(context) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(5, 5, 5, 5);
    outer->setSpacing(4);
    auto* first = new QHBoxLayout();
    first->setContentsMargins(0, 0, 0, 0);
    auto* second = new QHBoxLayout();
    second->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(first);
    outer->addLayout(second);
    _build_first_row(first);
    _build_second_row(second);
    _apply_theme();
    new ToolbarWidthGuard(this);
}

QLabel* MainToolbar::_separator() {
    auto* sep = new QLabel(QStringLiteral("|"), this);
    // Registered so that _apply_theme can colour it. The separator has no style of its own until
    // then.
    separators_.push_back(sep);
    return sep;
}

void MainToolbar::_add_sep(QHBoxLayout* row) {
    row->addSpacing(5);
    row->addWidget(_separator());
    row->addSpacing(5);
}

// Returns a button without icon or style. A new button must therefore also be added to
// _apply_theme and _reload_icons, or to a state setter that does both jobs.
QPushButton* MainToolbar::_square_button(const QString& tooltip, bool checkable) {
    auto* btn = new QPushButton(this);
    const int side = nc::integer("BTN_SIZE_SQ");
    btn->setFixedSize(side, side);
    btn->setToolTip(tooltip);
    btn->setCheckable(checkable);
    return btn;
}

void MainToolbar::_build_first_row(QHBoxLayout* row) {
    menu_btn = _square_button("Main Menu", false);
    connect(menu_btn, &QPushButton::clicked, this, [this] { emit menu_clicked(); });
    row->addWidget(menu_btn);
    _add_sep(row);

    tree_btn = _square_button("Browser", true);
    // Connected to clicked and not to toggled: clicked answers the user, while a setChecked call
    // from code does not emit it. The same holds for the other checkable buttons of this row,
    // apart from the wire modes.
    connect(tree_btn, &QPushButton::clicked, this, &MainToolbar::tree_toggled);
    row->addWidget(tree_btn);
    claude_btn = _square_button(QStringLiteral("Corvi — Patch Assistant"), true);
    connect(claude_btn, &QPushButton::clicked, this, &MainToolbar::claude_toggled);
    row->addWidget(claude_btn);
    // This button exists just for developers, so later code must test nks_btn for null before
    // using it.
    if (context_ && context_->dev_flags().developer) {
        nks_btn = _square_button("NKS Map: Assign parameters to hardware screens", true);
        connect(nks_btn, &QPushButton::clicked, this, &MainToolbar::nks_toggled);
        row->addWidget(nks_btn);
    }
    log_btn = _square_button("Tovra Log Console", true);
    connect(log_btn, &QPushButton::clicked, this, &MainToolbar::log_toggled);
    row->addWidget(log_btn);
    _add_sep(row);

    engine_btn = _square_button("Audio Engine Power", true);
    // Without focus the button does not take the keyboard away from the current widget, and the
    // space bar cannot press it by accident.
    engine_btn->setFocusPolicy(Qt::NoFocus);
    connect(engine_btn, &QPushButton::clicked, this, &MainToolbar::engine_toggled);
    row->addWidget(engine_btn);
    row->addSpacing(5);

    voices_combo = new CenteredComboBox(this);
    for (int v = 1; v <= nc::integer("POLYPHONY_MAX"); ++v) {
        voices_combo->addItem(QString::number(v));
        // The popup rows are aligned through item data, since CenteredComboBox centres the closed
        // box and not its list. Row v - 1 stands for v voices.
        voices_combo->setItemData(v - 1, int(Qt::AlignCenter), Qt::TextAlignmentRole);
    }
    voices_combo->setToolTip("Polyphony (voice count)");
    voices_combo->setCursor(Qt::PointingHandCursor);
    voices_combo->setMinimumHeight(30);
    voices_combo->setFixedWidth(30);
    // The popup may be wider than the 30 px box.
    voices_combo->view()->setMinimumWidth(50);
    // Connected after the rows are added, because the first addItem moves the index from -1 to 0
    // and would emit. What is passed on is the row index, one less than the number of voices
    // shown.
    connect(voices_combo, &QComboBox::currentIndexChanged, this, &MainToolbar::polyphony_changed);
    row->addWidget(voices_combo);
    _add_sep(row);

    rewind_btn = _square_button("Rewind to Zero", false);
    rewind_btn->setFocusPolicy(Qt::NoFocus);
    connect(rewind_btn, &QPushButton::clicked, this, [this] { emit rewind_clicked(); });
    row->addWidget(rewind_btn);
    play_btn = _square_button("Play Transport", true);
    play_btn->setFocusPolicy(Qt::NoFocus);
    connect(play_btn, &QPushButton::clicked, this, &MainToolbar::play_toggled);
    row->addWidget(play_btn);
    row->addSpacing(10);

    // An indicator without a click handler. Its icon, style and tooltip come from set_daw_mode.
    clock_btn = _square_button(QString(), false);
    clock_btn->setFocusPolicy(Qt::NoFocus);
    row->addWidget(clock_btn);

    bpm_label = new QLabel("BPM", this);
    row->addWidget(bpm_label);
    bpm_spinbox = new QDoubleSpinBox(this);
    // The range must come before the value: a new QDoubleSpinBox ends at 99.99 and would cut a
    // higher default tempo down to that.
    bpm_spinbox->setRange(nc::real("BPM_MIN"), nc::real("BPM_MAX"));
    bpm_spinbox->setDecimals(1);
    bpm_spinbox->setValue(nc::real("BPM_DEFAULT"));
    bpm_spinbox->setFixedWidth(nc::integer("SPINBOX_WIDTH"));
    bpm_spinbox->setButtonSymbols(QAbstractSpinBox::NoButtons);
    bpm_spinbox->setToolTip("Global BPM");
    connect(bpm_spinbox, &QDoubleSpinBox::valueChanged, this, &MainToolbar::bpm_changed);
    row->addWidget(bpm_spinbox);
    _add_sep(row);

    vol_label = new QLabel("Vol", this);
    row->addWidget(vol_label);
    vol_dial = new KnobWidget(0.0, 100.0, nc::real("VOL_DEFAULT"), false, false, "%", 30, this);
    vol_dial->setToolTip("Master Volume");
    connect(vol_dial, &KnobWidget::valueChanged, this, &MainToolbar::vol_changed);
    row->addWidget(vol_dial);
    _add_sep(row);

    // The stretch pushes what follows to the right end of the bar.
    row->addStretch();
    _add_sep(row);

    grid_combo = new ArrowComboBox(this);
    grid_combo->addItems({"Grid: Off", "Grid: 10x10", "Grid: 20x20", "Grid: 30x30", "Grid: 40x40", "Grid: 60x60",
                          "Grid: 100x100", "Grid: 140x140", "Grid: 200x200", "Grid: 260x260"});
    grid_combo->setToolTip("Snap-to-Grid Resolution");
    grid_combo->setCursor(Qt::PointingHandCursor);
    grid_combo->setMinimumHeight(30);
    // Sends the text of the row, such as "Grid: 20x20", and not its index. Changing a label above
    // therefore changes what the receivers of grid_changed get.
    connect(grid_combo, &QComboBox::currentIndexChanged, this,
            [this] { emit grid_changed(grid_combo->currentText()); });
    row->addWidget(grid_combo);

    minimap_btn = _square_button("Minimap", true);
    connect(minimap_btn, &QPushButton::clicked, this, &MainToolbar::minimap_toggled);
    row->addWidget(minimap_btn);

    zoom_slider = new ZoomSlider(Qt::Horizontal, this);
    zoom_slider->setFixedWidth(nc::integer("SLIDER_WIDTH"));
    zoom_slider->setRange(nc::integer("ZOOM_MIN"), nc::integer("ZOOM_MAX"));
    // Set before the connection below, so the starting value causes no zoom_changed.
    zoom_slider->setValue(0);
    zoom_slider->setToolTip("Zoom Level (Double-click to reset)");
    connect(zoom_slider, &QSlider::valueChanged, this, &MainToolbar::zoom_changed);
    row->addWidget(zoom_slider);
    _add_sep(row);

    // The exclusive group unchecks the old mode when a new one is checked. get_wire_mode relies on
    // this when it returns the first checked button.
    wire_group_ = new QButtonGroup(this);
    wire_group_->setExclusive(true);
    // Ties each mode name to the member that holds its button. The names are also the keys of
    // wire_buttons_ and the text that wire_mode_changed sends.
    const struct {
        const char* mode;
        QPushButton** slot;
        QString tooltip;
    } modes[] = {
        {"show", &wire_show_btn, QStringLiteral("Wire Mode: Show — all wires visible")},
        {"hide", &wire_hide_btn, QStringLiteral("Wire Mode: Hide — all wires hidden, no new connections")},
        {"solo", &wire_solo_btn, QStringLiteral("Wire Mode: Solo — only the selected module(s)' wires")},
    };
    for (const auto& m : modes) {
        QPushButton* btn = _square_button(m.tooltip, true);
        *m.slot = btn;
        wire_group_->addButton(btn);
        wire_buttons_.insert(m.mode, btn);
        row->addWidget(btn);
    }
    // Checked before the signals are connected, so the starting mode is not announced.
    wire_show_btn->setChecked(true);
    for (auto it = wire_buttons_.cbegin(); it != wire_buttons_.cend(); ++it) {
        const QString mode = it.key();
        // A change of mode toggles two buttons, the old one off and the new one on. Reacting to
        // "on" alone gives one signal per change. toggled also fires for changes made by code,
        // which is why set_wire_mode has to block it.
        connect(it.value(), &QPushButton::toggled, this, [this, mode](bool on) {
            if (on) emit wire_mode_changed(mode);
        });
    }
    _add_sep(row);

    cpu_label = new QLabel("DSP: 0.0%", this);
    cpu_label->setFixedWidth(60);
    cpu_label->setToolTip("Audio Engine CPU Load");
    row->addWidget(cpu_label);
    _add_sep(row);

    about_btn = _square_button("About Tovra Lorvi", false);
    connect(about_btn, &QPushButton::clicked, this, [this] { emit about_clicked(); });
    row->addWidget(about_btn);
}

void MainToolbar::_build_second_row(QHBoxLayout* row) {
    new_btn = _square_button("New Tovra", false);
    connect(new_btn, &QPushButton::clicked, this, [this] { emit patch_new_requested(); });
    row->addWidget(new_btn);
    _add_sep(row);

    load_btn = _square_button(QStringLiteral("Load Tovra…"), false);
    connect(load_btn, &QPushButton::clicked, this, [this] { emit patch_load_requested(); });
    row->addWidget(load_btn);
    save_btn = _square_button("Save Tovra", false);
    connect(save_btn, &QPushButton::clicked, this, [this] { emit patch_save_requested(); });
    row->addWidget(save_btn);
    save_as_btn = _square_button(QStringLiteral("Save As Tovra…"), false);
    connect(save_as_btn, &QPushButton::clicked, this, [this] { emit patch_save_as_requested(); });
    row->addWidget(save_as_btn);
    _add_sep(row);

    auto make_menu_button = [this](const QString& text, const QString& tooltip) {
        auto* btn = new ElidedMenuButton(text, this);
        btn->setToolTip(tooltip);
        btn->setCursor(Qt::PointingHandCursor);
        btn->setMinimumSize(120, 30);
        btn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Kept so that _apply_theme can style the caret, which is a label of its own and needs a
        // colour from the theme.
        carets_.push_back(btn->caret());
        return btn;
    };
    tovras_btn = make_menu_button("Untitled", "Browse Tovras");
    connect(tovras_btn, &QPushButton::clicked, this, [this] { emit tovras_menu_requested(); });
    // The stretch of 1 here and on the presets button shares the spare width of the row equally
    // between the two.
    row->addWidget(tovras_btn, 1);

    _add_sep(row);
    // Together with the separator before it, this draws three bars that set the file group apart
    // from the preset group.
    row->addWidget(_separator());
    row->addSpacing(5);
    row->addWidget(_separator());
    row->addSpacing(5);

    presets_btn = make_menu_button("Presets", "Browse Presets");
    connect(presets_btn, &QPushButton::clicked, this, [this] { emit presets_menu_requested(); });
    row->addWidget(presets_btn, 1);

    auto make_small = [this](const QString& text, const QString& tooltip) {
        auto* btn = new QPushButton(text, this);
        const int side = nc::integer("BTN_SIZE_SQ");
        btn->setFixedSize(side, side);
        btn->setToolTip(tooltip);
        return btn;
    };
    preset_save_btn = make_small("+", "Save current state as a preset for this tovra");
    connect(preset_save_btn, &QPushButton::clicked, this, [this] { emit preset_save_requested(); });
    row->addWidget(preset_save_btn);
    _add_sep(row);
    preset_prev_btn = make_small("<", "Previous preset (wraps)");
    // The bar does not know which preset is current. It sends just the direction, -1 or +1, and
    // leaves the choice to the receiver.
    connect(preset_prev_btn, &QPushButton::clicked, this, [this] { emit preset_step_requested(-1); });
    row->addWidget(preset_prev_btn);
    preset_next_btn = make_small(">", "Next preset (wraps)");
    connect(preset_next_btn, &QPushButton::clicked, this, [this] { emit preset_step_requested(+1); });
    row->addWidget(preset_next_btn);

    // The preset controls start disabled and wait for set_presets_state. The cast is needed
    // because a braced list must hold one type, and presets_btn is an ElidedMenuButton.
    for (QPushButton* b : {static_cast<QPushButton*>(presets_btn), preset_save_btn, preset_prev_btn, preset_next_btn})
        b->setEnabled(false);
}

void MainToolbar::update_filename(const QString& name, bool modified) {
    patch_name_ = name;
    patch_dirty_ = modified;
    // The star goes in as the suffix, not as part of the name, so shortening a long name cannot
    // remove it.
    tovras_btn->set_elided(name, modified ? QStringLiteral("*") : QString());
}

// Saving and stepping are enabled separately. With presets enabled and a count of 0, the save
// button stays on so that a first preset can be made, while the step buttons are off.
void MainToolbar::set_presets_state(bool enabled, const QString& label, std::optional<int> count) {
    presets_btn->setEnabled(enabled);
    preset_save_btn->setEnabled(enabled);
    // A missing count means that the number is unknown, and stepping is then allowed. With presets
    // enabled, no count or a count of 3 turns stepping on, and 0 turns it off.
    const bool stepping = enabled && (!count || *count >= 1);
    preset_prev_btn->setEnabled(stepping);
    preset_next_btn->setEnabled(stepping);
    if (!enabled) {
        // The caller's label is ignored while presets are disabled, and the plain word is shown.
        preset_label_ = QStringLiteral("Presets");
        presets_btn->setToolTip("Save the tovra first to enable presets");
        preset_save_btn->setToolTip("Save the tovra first to enable preset saving");
        preset_prev_btn->setToolTip("Save the tovra first to enable preset browsing");
        preset_next_btn->setToolTip("Save the tovra first to enable preset browsing");
    } else {
        presets_btn->setToolTip("Browse Presets");
        preset_save_btn->setToolTip("Save current state as a preset for this tovra");
        if (stepping) {
            preset_prev_btn->setToolTip("Previous preset (wraps)");
            preset_next_btn->setToolTip("Next preset (wraps)");
        } else {
            const QString none = QStringLiteral("No presets for this tovra yet — save one with +");
            preset_prev_btn->setToolTip(none);
            preset_next_btn->setToolTip(none);
        }
        preset_label_ = label;
    }
    presets_btn->set_elided(preset_label_);
}

QString MainToolbar::get_wire_mode() const {
    for (auto it = wire_buttons_.cbegin(); it != wire_buttons_.cend(); ++it)
        if (it.value()->isChecked()) return it.key();
    // Used when no button is checked, so callers always get a valid mode name.
    return QStringLiteral("show");
}

void MainToolbar::set_wire_mode(const QString& mode) {
    // An unknown mode falls back to the show button.
    QPushButton* btn = wire_buttons_.value(mode, wire_show_btn);
    std::vector<std::unique_ptr<QSignalBlocker>> quiet;
    // All the mode buttons are blocked and not just the target, because the exclusive group also
    // toggles the one that was checked before. The blockers last until the method returns, so no
    // wire_mode_changed is sent and the caller must apply the mode itself.
    for (QPushButton* b : wire_buttons_) quiet.push_back(std::make_unique<QSignalBlocker>(b));
    btn->setChecked(true);
}

// Smooths the load readings, shows the result on every sixth call and colours the label while the
// load is high. A load of exactly 0 is taken as a stop, not as a reading.
void MainToolbar::update_cpu(double load) {
    if (load == 0.0) {
        // Audio stopped: start the readout over from zero.
        cpu_smoothed_ = 0.0;
        cpu_counter_ = 0;
        cpu_label->setText(QStringLiteral("DSP: 0.0%"));
        if (cpu_overloaded_) {
            cpu_overloaded_ = false;
            _style_cpu_label();
        }
        return;
    }
    // A running average that takes 15% of each new reading. Starting from 0 with a steady load of
    // 50 it goes 7.5, 13.9 and so on, and the sixth call shows about 31.1%.
    cpu_smoothed_ = cpu_smoothed_ * 0.85 + load * 0.15;
    if (++cpu_counter_ < 6) return;
    cpu_counter_ = 0;
    cpu_label->setText(QStringLiteral("DSP: %1%").arg(cpu_smoothed_, 0, 'f', 1));
    // Two thresholds keep the colour from flickering: the warning starts at 85 and ends below 80.
    // A value of 82 keeps whichever state the label already has.
    const bool overloaded = cpu_overloaded_ ? cpu_smoothed_ >= 80.0 : cpu_smoothed_ >= 85.0;
    // The style sheet is rebuilt when the state changes and not for each reading, since setting
    // one makes Qt restyle the label.
    if (overloaded != cpu_overloaded_) {
        cpu_overloaded_ = overloaded;
        _style_cpu_label();
    }
}

void MainToolbar::_style_cpu_label() {
    cpu_label->setStyleSheet(label_style(cpu_overloaded_ ? "COLOR_ERROR" : "COLOR_TEXT_DIM"));
}

void MainToolbar::_fit_cpu_label() {
    // 60 px, or wider when the font needs it to show a full-load reading.
    QFont font = cpu_label->font();
    // Size and weight repeat those in label_style and must be kept equal to them, or the measured
    // width will not fit the text shown.
    font.setPixelSize(11);
    font.setBold(true);
    const int needed = QFontMetrics(font).horizontalAdvance(QStringLiteral("DSP: 100.0%")) + 2;
    cpu_label->setFixedWidth(std::max(60, needed));
}

// Shows the given state and starts or stops nothing. It also runs on each theme change with the
// current state, so it must stay harmless when repeated.
void MainToolbar::set_engine_state(bool on) {
    {
        const QSignalBlocker quiet(engine_btn);
        engine_btn->setChecked(on);
    }
    // The number of voices can be changed while the engine is off, not while it is on.
    voices_combo->setEnabled(!on);
    const int sm = nc::integer("ICON_SIZE_SM");
    engine_btn->setIconSize(QSize(sm, sm));
    if (on) {
        engine_btn->setIcon(icon(c("ICON_POWER"), nc::color("COLOR_CONTROL")));
        engine_btn->setStyleSheet(
            QString("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0px; }")
                .arg(c("COLOR_BG_DARK"), c("COLOR_CONTROL")));
    } else {
        engine_btn->setIcon(icon(c("ICON_POWER"), nc::color("COLOR_ERROR")));
        // The checked rule covers the moment after a click, when the button has checked itself but
        // this method has not yet been called with the new state.
        engine_btn->setStyleSheet(
            QString("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0px; }"
                    "QPushButton:hover { background-color: %3; }"
                    "QPushButton:checked { background-color: %4; border: 1px solid %5; }")
                .arg(c("COLOR_BG_MID"), c("COLOR_BORDER_IDLE"), c("COLOR_BG_HOVER"), c("COLOR_BG_DARK"),
                     c("COLOR_CONTROL")));
    }
}

// Updates the check mark, icon and tooltip. The frame comes from play_button_style, whose checked
// rule follows the check mark set here.
void MainToolbar::set_play_state(bool playing) {
    {
        const QSignalBlocker quiet(play_btn);
        play_btn->setChecked(playing);
    }
    const int sm = nc::integer("ICON_SIZE_SM");
    play_btn->setIconSize(QSize(sm, sm));
    if (playing) {
        play_btn->setIcon(icon(c("ICON_STOP"), nc::color("COLOR_ERROR")));
        play_btn->setToolTip("Stop Transport");
    } else {
        play_btn->setIcon(icon(c("ICON_PLAY"), nc::color("COLOR_ICON_DIM")));
        play_btn->setToolTip("Play Transport");
    }
}

void MainToolbar::set_daw_mode(bool on) {
    // Remembered so that _apply_theme can replay the mode with new colours.
    daw_mode_ = on;
    const int sm = nc::integer("ICON_SIZE_SM");
    clock_btn->setIconSize(QSize(sm, sm));
    // One rule names all four states, so the indicator looks the same whether or not the mouse is
    // over it.
    const QString style = "QPushButton, QPushButton:hover, QPushButton:pressed, QPushButton:disabled"
                          " { background-color: %1; border: 1px solid %2; border-radius: 4px; padding: 0px; }";
    if (on) {
        clock_btn->setIcon(icon(c("ICON_CLOCK_DAW"), nc::color("COLOR_CONTROL")));
        clock_btn->setStyleSheet(style.arg(c("COLOR_BG_DARK"), c("COLOR_CONTROL")));
        clock_btn->setToolTip("Clock source: DAW Sync (synced to the host's transport)");
    } else {
        clock_btn->setIcon(icon(c("ICON_CLOCK_INTERNAL"), nc::color("COLOR_ICON_DIM")));
        clock_btn->setStyleSheet(style.arg(c("COLOR_BG_MID"), c("COLOR_BORDER_IDLE")));
        clock_btn->setToolTip("Clock source: Internal (the app's own transport)");
    }
    // In this mode the host drives tempo and transport, so the controls for them are locked, and
    // they are released again when it ends.
    bpm_spinbox->setEnabled(!on);
    play_btn->setEnabled(!on);
    rewind_btn->setEnabled(!on);
}

// An icon gets its colour when it is made, so a theme change needs new icons. The engine, play and
// clock icons are missing here because their state setters make them.
void MainToolbar::_reload_icons() {
    const QColor light = nc::color("COLOR_UI_LIGHT");
    const int md = nc::integer("ICON_SIZE_MD");
    auto put = [](QPushButton* b, const QIcon& i, int px) {
        // Covers nks_btn, which is null outside developer mode.
        if (!b) return;
        b->setIcon(i);
        b->setIconSize(QSize(px, px));
    };
    put(menu_btn, icon(c("ICON_MENU"), light), md);
    put(tree_btn, icon(c("ICON_TREE"), light), md);
    put(claude_btn, icon(c("ICON_CLAUDE"), light), md);
    put(nks_btn, icon(c("ICON_NKS"), light), md);
    put(log_btn, icon(c("ICON_LOG"), light), md);
    put(rewind_btn, icon(c("ICON_REWIND"), nc::color("COLOR_ICON_DIM")), nc::integer("ICON_SIZE_SM"));
    put(minimap_btn, icon(c("ICON_MAP"), light), md);
    put(wire_show_btn, icon(c("ICON_WIRE_SHOW"), light), md);
    put(wire_hide_btn, icon(c("ICON_WIRE_HIDE"), light), md);
    put(wire_solo_btn, icon(c("ICON_WIRE_SOLO"), light), md);
    put(new_btn, icon(c("ICON_PATCH_NEW"), light), md);
    put(load_btn, icon(c("ICON_PATCH_LOAD"), light), md);
    put(save_btn, icon(c("ICON_PATCH_SAVE"), light), md);
    put(save_as_btn, icon(c("ICON_PATCH_SAVE_AS"), light), md);

    const QString logo = context_ ? context_->resource_path(c("ASSET_LOGO_SVG")) : QString();
    // Without a context, a path or the file itself, the About button falls back to the info icon.
    const bool has_logo = !logo.isEmpty() && QFile::exists(logo);
    put(about_btn, has_logo ? QIcon(logo) : icon(c("ICON_INFO"), light), nc::integer("ICON_SIZE_LG"));
}

// Restyles the whole bar from the current constants, and also gives it its first look from the
// constructor. It may be called again at any time and keeps the states of the engine, transport
// and clock.
void MainToolbar::_apply_theme() {
    for (QLabel* sep : separators_)
        sep->setStyleSheet(QString("QLabel { color: %1; font-weight: bold; background: transparent; }")
                               .arg(c("COLOR_HARDWARE_BG")));
    for (QPushButton* b : {menu_btn, about_btn, new_btn, load_btn, save_btn, save_as_btn})
        b->setStyleSheet(plain_button_style());
    rewind_btn->setStyleSheet(plain_button_style(true));
    for (QPushButton* b : {tree_btn, claude_btn, nks_btn, log_btn, minimap_btn, wire_show_btn, wire_hide_btn,
                           wire_solo_btn})
        if (b) b->setStyleSheet(toggle_button_style());
    play_btn->setStyleSheet(play_button_style());
    tovras_btn->setStyleSheet(menu_button_style(12, true));
    presets_btn->setStyleSheet(menu_button_style(12, true));
    for (QPushButton* b : {preset_save_btn, preset_prev_btn, preset_next_btn}) b->setStyleSheet(menu_button_style(16, false));
    for (QLabel* caret : carets_)
        caret->setStyleSheet(QString("QLabel { color: %1; font-size: 12px; font-weight: bold; background: transparent; }")
                                 .arg(c("COLOR_TEXT_DEFAULT")));
    bpm_label->setStyleSheet(label_style("COLOR_TEXT_DIM"));
    vol_label->setStyleSheet(label_style("COLOR_TEXT_DIM"));
    _style_cpu_label();
    _fit_cpu_label();
    bpm_spinbox->setStyleSheet(
        QString("QDoubleSpinBox { background-color: %1; color: %2; border: 1px solid %3; border-radius: 2px;"
                " padding: 2px; }")
            .arg(c("COLOR_BG_DARK"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE")));
    grid_combo->setStyleSheet(combo_style(false));
    voices_combo->setStyleSheet(combo_style(true));
    zoom_slider->setStyleSheet(
        QString("QSlider::groove:horizontal { height: 4px; background: %1; border: 1px solid %2; border-radius: 2px; }"
                "QSlider::handle:horizontal { background: %3; border: 1px solid %2; width: 12px; margin: -5px 0;"
                " border-radius: 6px; }"
                "QSlider::handle:horizontal:hover { background: %4; }")
            .arg(c("COLOR_BG_DARK"), c("COLOR_BORDER_IDLE"), c("COLOR_UI_LIGHT"), c("COLOR_ICON_BRIGHT")));

    // These three setters build colours into their icons and some of their styles, so they are
    // called again with the state they already have.
    set_engine_state(engine_btn->isChecked());
    set_play_state(play_btn->isChecked());
    set_daw_mode(daw_mode_);
    _reload_icons();
    // Comes after the style sheets, because a new font size changes how much of the name fits.
    tovras_btn->refresh_elide();
    presets_btn->refresh_elide();
}

// -------------------------------------------------------------- BreadcrumbBar

BreadcrumbBar::BreadcrumbBar(QWidget* parent) : QWidget(parent) {
    // The selectors in _apply_theme match this name, so the two must stay equal.
    setObjectName("BreadcrumbBar");
    // A subclass of QWidget does not paint the background and borders of its style sheet without
    // this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(26);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(10, 0, 10, 0);
    row_->setSpacing(2);
    row_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _apply_theme();
    hide();
}

// One style sheet on the bar covers the crumbs too, so new crumbs need no styling of their own.
// Their object names, CurrentNode and HomeCrumb, pick the matching rules.
void BreadcrumbBar::_apply_theme() {
    setStyleSheet(
        QString("QWidget#BreadcrumbBar { background-color: %1; border-top: 1px solid %2; border-bottom: 1px solid %2; }"
                "QWidget#BreadcrumbBar QPushButton { background: transparent; border: 1px solid transparent;"
                " color: %3; font-size: 11px; font-weight: bold; padding: 2px 8px; border-radius: 4px; }"
                "QWidget#BreadcrumbBar QPushButton:hover { background-color: %4; color: %5; }"
                "QWidget#BreadcrumbBar QPushButton:pressed { background-color: %1; color: %6; }"
                "QWidget#BreadcrumbBar QPushButton#CurrentNode, QWidget#BreadcrumbBar QPushButton#CurrentNode:hover"
                " { background-color: %7; border: 1px solid %8; color: %8; }"
                "QWidget#BreadcrumbBar QPushButton#HomeCrumb { padding: 2px 6px; }"
                "QWidget#BreadcrumbBar QLabel { color: %9; font-size: 14px; font-weight: bold; background: transparent;"
                " border: none; margin: 0px 1px; }")
            .arg(c("COLOR_BG_DARK"), c("COLOR_BREADCRUMB_BORDER"), c("COLOR_TEXT_DIM"), c("COLOR_BREADCRUMB_HOVER_BG"),
                 c("COLOR_TEXT_DEFAULT"), c("COLOR_TEXT_BRIGHT"), c("COLOR_BG_MID"), c("COLOR_SELECTION"),
                 c("COLOR_BORDER_IDLE")));
}

// The top level shows an icon, with its name in the tooltip. When it is the current level it has
// no click handler, as there is nowhere to go.
QPushButton* BreadcrumbBar::_home_crumb(const QString& name, bool current) {
    auto* btn = new QPushButton(this);
    btn->setFlat(true);
    btn->setToolTip(name);
    btn->setIconSize(QSize(14, 14));
    if (current) {
        btn->setObjectName("CurrentNode");
        btn->setIcon(icon(c("ICON_HOME"), nc::color("COLOR_SELECTION")));
    } else {
        btn->setObjectName("HomeCrumb");
        btn->setIcon(icon(c("ICON_HOME"), nc::color("COLOR_ICON_DIM")));
        btn->setCursor(Qt::PointingHandCursor);
        connect(btn, &QPushButton::clicked, this, [this] { emit depth_clicked(0); });
    }
    return btn;
}

QPushButton* BreadcrumbBar::_name_crumb(const QString& name, int depth, bool current) {
    auto* btn = new QPushButton(name, this);
    btn->setFlat(true);
    if (current) {
        btn->setObjectName("CurrentNode");
    } else {
        btn->setCursor(Qt::PointingHandCursor);
        // The depth is copied into the handler. It is the crumb's index in the path given to
        // update_path, with 0 for the home crumb.
        connect(btn, &QPushButton::clicked, this, [this, depth] { emit depth_clicked(depth); });
    }
    return btn;
}

QLabel* BreadcrumbBar::_separator() { return new QLabel(QStringLiteral("›"), this); }

// Rebuilds the bar for a path whose first entry is the top level and whose last is the current
// one.
void BreadcrumbBar::update_path(const QStringList& path) {
    path_ = path;
    // A crumb may be the sender of the signal that led here: delete later.
    while (QLayoutItem* item = row_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so the old crumb is hidden at once to keep it
            // from showing among the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands the layout item to the caller, who must delete it. The widget is owned by
        // the bar and is not deleted with the item.
        delete item;
    }
    if (overflow_menu_) {
        // One of the menu's own actions may have led here, so the menu too is deleted later.
        overflow_menu_->deleteLater();
        overflow_menu_ = nullptr;
    }
    // At the top level there is nothing to go back to, so a path of one entry or none hides the
    // bar.
    setVisible(path.size() > 1);
    if (path.isEmpty()) return;

    const int n = int(path.size());
    // Up to four levels fit in full. A longer path shows the home crumb, a menu and the last two
    // levels.
    if (n <= 4) {
        for (int i = 0; i < n; ++i) {
            if (i > 0) row_->addWidget(_separator());
            const bool current = i == n - 1;
            row_->addWidget(i == 0 ? _home_crumb(path[0], current) : _name_crumb(path[i], i, current));
        }
    } else {
        row_->addWidget(_home_crumb(path[0], false));
        row_->addWidget(_separator());
        auto* more = new QPushButton(QStringLiteral("… ▾"), this);
        more->setFlat(true);
        more->setCursor(Qt::PointingHandCursor);
        overflow_menu_ = new QMenu(this);
        overflow_menu_->setStyleSheet(
            QString("QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
                    "QMenu::item { padding: 4px 20px; }"
                    "QMenu::item:selected { background-color: %4; }")
                .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_DEFAULT"), c("COLOR_BORDER_IDLE"), c("COLOR_AUDIO")));
        // The menu holds the levels between the home crumb and the last two. With six entries it
        // gets depths 1 to 3, and depths 4 and 5 follow as crumbs.
        for (int depth = 1; depth <= n - 3; ++depth) {
            QAction* action = overflow_menu_->addAction(path[depth]);
            connect(action, &QAction::triggered, this, [this, depth] { emit depth_clicked(depth); });
        }
        // The handler captures this menu and not the member, which a later call replaces, so the
        // button stays tied to the menu made with it.
        QMenu* menu = overflow_menu_;
        connect(more, &QPushButton::clicked, this, [more, menu] {
            // popup returns at once, so the click handler has ended before the user picks a level
            // and the bar is rebuilt.
            menu->popup(more->mapToGlobal(more->rect().bottomLeft()));
        });
        row_->addWidget(more);
        row_->addWidget(_separator());
        row_->addWidget(_name_crumb(path[n - 2], n - 2, false));
        row_->addWidget(_separator());
        row_->addWidget(_name_crumb(path[n - 1], n - 1, true));
    }
    // Takes up the spare width so that the crumbs stay together on the left.
    row_->addStretch();
}

}  // namespace duderev
