/*
 * Draws a turnable value knob with a small number field and turns drags, double clicks and typed
 * text into one stored value. Drags and double clicks go through store_and_emit, typed text
 * through _on_text_edited; both hold the value within bounds that other controls of the same host
 * can narrow, then emit valueChanged. Values set from outside skip the bounds and the signal. The
 * field is only painted until the pointer or a press reaches it; editor() then builds a real line
 * edit, which takes over the drawing and gets its text from field_text_.
 */
#include "node_knob.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "face_styles.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

namespace {

// A missing or blank name gives an empty key, which _get_dynamic_bounds reads as no limit on that
// side.
QString clip_key(const std::optional<QString>& name) {
    return name ? name->trimmed().toLower() : QString();
}

// The font a value field takes from its style sheet.
QFont field_font(const QString& sheet) {
    // One hidden field serves all knobs, and the font is read again only when the sheet differs.
    // If the field has been destroyed, the remembered sheet is cleared too, so that the new field
    // gets styled.
    static QPointer<QLineEdit> field;
    static QString styled;
    static QFont font;
    if (!field) {
        field = new QLineEdit;
        keep_stand_in(field);
        styled.clear();
    }
    if (styled != sheet) {
        field->setStyleSheet(sheet);
        field->ensurePolished();
        font = field->font();
        styled = sheet;
    }
    return font;
}

}  // namespace

NodeKnob::NodeKnob(const QString& knob_name, double min_v, double max_v, double default_v,
                   int position_index, bool log, bool integer, const QString& unit_text,
                   std::optional<QString> clip_min, std::optional<QString> clip_max,
                   const QString& tooltip, QGraphicsItem* parent)
    : FaceControl(catalogue::WidgetKind::Knob, knob_name, position_index, parent),
      min_val(min_v),
      max_val(max_v),
      value(default_v),
      is_log(log),
      is_int(integer),
      unit(unit_text),
      clip_min_name(std::move(clip_min)),
      clip_max_name(std::move(clip_max)),
      parent_node(parent) {
    default_val = default_v;
    // Bipolar means zero lies exactly in the middle: -12 to 12 qualifies, -12 to 6 does not. The
    // tolerance grows with the range, so rounding noise in large limits does not matter.
    is_bipolar = min_val < 0 && max_val > 0 &&
                 std::fabs(std::fabs(min_val) - max_val) <= 1e-9 * std::max(std::fabs(min_val), max_val);
    resize(nc::real("KNOB_WIDTH"), nc::real("KNOB_HEIGHT"));
    setZValue(nc::integer("Z_CONTROL"));
    setAcceptedMouseButtons(Qt::LeftButton);

    setAcceptHoverEvents(true);
    if (!tooltip.isEmpty()) setToolTip(tooltip);
    // store_and_emit compares the elapsed time of this clock, so it has to run before the first
    // drag.
    text_clock_.start();
    _rebuild_palette();
    _format_text();
}

// Builds the field once and returns the same one afterwards. The result can be null, so check it
// before use.
QLineEdit* NodeKnob::editor() {
    // A proxy without its line edit was released with its module.
    if (line_edit || proxy) return line_edit;
    line_edit = new QLineEdit;
    line_edit->setAlignment(Qt::AlignCenter);
    line_edit->setFixedSize(int(field_rect().width()), int(field_rect().height()));
    if (!toolTip().isEmpty()) line_edit->setToolTip(toolTip());
    proxy = new QGraphicsProxyWidget(this);
    // The proxy takes ownership of the line edit and is itself a child of the knob, so both are
    // deleted with it.
    proxy->setWidget(line_edit);
    line_edit->setStyleSheet(field_sheet_);
    line_edit->setText(field_text_);
    line_edit->setModified(false);
    // The field repaints only when it changes, not on every paint of the view.
    proxy->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    proxy->setPos(field_rect().topLeft());
    proxy->setZValue(nc::integer("Z_POPUP"));
    // Enter always commits; losing the focus commits only an edit.
    QObject::connect(line_edit, &QLineEdit::returnPressed, this, [this] { _on_text_edited(); });
    // Enter fires this signal as well, right after returnPressed. By then _format_text has cleared
    // the modified flag, so the same text is not committed twice.
    QObject::connect(line_edit, &QLineEdit::editingFinished, this, [this] {
        if (line_edit->isModified()) _on_text_edited();
    });
    // The knob has to repaint without its painted field, since paint() leaves that out once the
    // proxy exists.
    update();
    return line_edit;
}

QString NodeKnob::field_sheet() const {
    return QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 2px;"
               " font-size: 7px; padding: 0px; }")
        .arg(nc::color("COLOR_BG_DARK").name(), nc::color("COLOR_TEXT_BRIGHT").name(),
             nc::color("COLOR_BORDER_IDLE").name());
}

void NodeKnob::_rebuild_palette() {
    title_pen_ = QPen(nc::color("COLOR_TEXT_DIM"));
    title_font_ = nc::font_app_px(8, true);
    field_sheet_ = field_sheet();
    field_background_ = nc::color("COLOR_BG_DARK");
    field_color_ = nc::color("COLOR_TEXT_BRIGHT");
    field_edge_ = nc::color("COLOR_BORDER_IDLE");
    // paint_field compares only the text of its cached layout, so a new font must drop the layout
    // here or the old font would stay on screen.
    if (const QFont font = field_font(field_sheet_); !(font == field_font_) || !field_layout_) {
        field_font_ = font;
        field_layout_.reset();
    }
    // Set only when it changed: the module repaints its controls once more
    // right after building them, and every sheet set re-polishes the field.
    if (line_edit) {
        if (line_edit->styleSheet() != field_sheet_) line_edit->setStyleSheet(field_sheet_);
    }
    update();
}

// Where the knob points, from 0 to 1. A log knob takes the cube root, which gives small values
// more travel: in a range of 0 to 1000, the value 125 is 0.125 of the span and sits at 0.5. An
// empty range gives 0 instead of dividing by zero.
double NodeKnob::position() const {
    const double span = max_val - min_val;
    if (span == 0.0) return 0.0;
    const double n = std::clamp((value - min_val) / span, 0.0, 1.0);
    return is_log ? std::cbrt(n) : n;
}

// Narrows the fixed range by the current values of the controls named as limits, matched without
// regard to case or outer blanks. With a range of 0 to 100 and limits at 30 and 80, the result is
// 30 to 80. A limit outside the range never widens it. The lower bound can end up above the upper
// one, so callers that clamp use ordered_bounds.
std::pair<double, double> NodeKnob::_get_dynamic_bounds() const {
    double lower = min_val;
    double upper = max_val;
    QGraphicsItem* owner_item = parent_node ? parent_node : parentItem();
    auto* owner = dynamic_cast<ControlHost*>(owner_item);
    if (!owner) return {lower, upper};
    const QString lo_key = clip_key(clip_min_name);
    const QString hi_key = clip_key(clip_max_name);
    for (FaceControl* c : owner->face_controls()) {
        if (!c) continue;
        const QString key = c->name.trimmed().toLower();
        const double v = _as_float(c->current_value());
        if (!lo_key.isEmpty() && key == lo_key && v > lower) lower = v;
        if (!hi_key.isEmpty() && key == hi_key && v < upper) upper = v;
    }
    return {lower, upper};
}

// std::clamp is undefined when its low bound exceeds the high one, so crossed limits such as 80
// and 30 are swapped to 30 and 80.
std::pair<double, double> NodeKnob::ordered_bounds() const {
    auto [lo, hi] = _get_dynamic_bounds();
    if (lo > hi) std::swap(lo, hi);
    return {lo, hi};
}

// A percent knob stores a fraction and shows whole percents, cut rather than rounded: 0.505 reads
// "50%". Other values show two decimals, or none for an integer knob, followed by the unit.
QString NodeKnob::value_text() const {
    if (unit == QLatin1String("%")) {
        return QString::number(static_cast<long long>(std::trunc(value * 100.0))) + "%";
    }
    QString text = is_int ? QString::number(static_cast<long long>(std::trunc(value)))
                          : QString::number(value, 'f', 2);
    return text + unit;
}

// Replaces whatever the field holds, including a half-typed entry, and marks it unmodified so that
// losing the focus later commits nothing.
void NodeKnob::_format_text() {
    field_text_ = value_text();
    if (line_edit) {
        line_edit->setText(field_text_);
        line_edit->setModified(false);
    } else {
        update();
    }
}

// Keeps ASCII digits, dots and minus signs, so a typed unit does no harm: "50%" becomes 50 and is
// stored as 0.5. What remains must be one plain number; "1-2" is refused, and the closing
// _format_text puts the old value back.
void NodeKnob::_on_text_edited() {
    QString kept;
    for (QChar ch : line_edit ? line_edit->text() : field_text_) {
        if (ch.isDigit() && ch.unicode() < 128) kept += ch;
        else if (ch == '.' || ch == '-') kept += ch;
    }
    static const QRegularExpression plain(QStringLiteral("^-?(\\d+\\.?\\d*|\\.\\d+)$"));
    if (plain.match(kept).hasMatch()) {
        double v = kept.toDouble();
        if (unit == QLatin1String("%")) v /= 100.0;
        const auto [lo, hi] = ordered_bounds();
        v = std::clamp(v, lo, hi);
        if (is_int) v = round_half_even(v);
        value = v;
        update();
        emit valueChanged(p_idx, value);
    }
    _format_text();
}

// Emits nothing, so a caller that sets the value does not hear its own change back.
void NodeKnob::update_value_external(const QVariant& v) {
    value = _as_float(v, value);
    update();
    _format_text();
}

// The value and the signal go out at once, but the text is rewritten at most once per interval
// unless forced. A drag can therefore leave the text behind, and mouseReleaseEvent brings it up to
// date.
void NodeKnob::store_and_emit(double v, bool force_text) {
    value = v;
    update();
    if (force_text || text_clock_.elapsed() >= text_interval_ms_) {
        _format_text();
        text_clock_.restart();
    }
    emit valueChanged(p_idx, value);
}

void NodeKnob::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(title_pen_);
    painter->setFont(title_font_);
    title_text_.draw(painter, QRectF(0, 0, 64, 15), Qt::AlignCenter, name);
    KnobPaintArgs args;
    args.style = nc::text("KNOB_STYLE");
    args.disc = QRectF(16, 16, 32, 32);
    args.position = position();
    args.bipolar = is_bipolar;
    args.value = value;
    args.min = min_val;
    args.max = max_val;
    paint_knob_for_style(*painter, args);
    if (!proxy) paint_field(painter);
}

void NodeKnob::paint_field(QPainter* painter) {
    // The field as the unfocused line edit draws it.
    const QRect rect = field_rect().toRect();
    paint_sheet_box(painter, rect, field_background_, field_edge_, 2);
    // Laying out text is the costly part, so the layout and its place are kept until the text
    // changes or _rebuild_palette drops them.
    if (!field_layout_ || field_layout_->text() != field_text_) {
        field_layout_ = std::make_unique<QTextLayout>(field_text_, field_font_);
        QTextOption option = field_layout_->textOption();
        option.setFlags(QTextOption::IncludeTrailingSpaces);
        field_layout_->setTextOption(option);
        field_layout_->setCacheEnabled(true);
        field_layout_->beginLayout();
        field_layout_->createLine();
        field_layout_->endLayout();
        field_place_ = place_field_text(rect, *field_layout_);
    }
    const FieldTextPlace& place = field_place_;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (place.clipped) painter->setClipRect(place.contents, Qt::IntersectClip);
    painter->setPen(field_color_);
    field_layout_->draw(painter, place.top_left);
    painter->restore();
}

void NodeKnob::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // A press on the field reaches the knob only before the field sits over
    // it: a click without the pointer passing over first, or right after the
    // pointer built it (the scene then still hit-tests the items it found
    // before). The field is built and the press lands in it.
    if (field_rect().contains(event->pos())) {
        if (QLineEdit* field = editor()) {
            field->setFocus(Qt::MouseFocusReason);
            forward_mouse(this, proxy, event);
            // Until the left button is released, moves go to the field too, so dragging there
            // selects text instead of turning the knob.
            field_press_ = true;
            event->accept();
            return;
        }
    }
    // Moves are measured from the press, not from the previous event. Otherwise an integer knob
    // would round each small step away and never turn on a slow drag.
    press_y_ = event->pos().y();
    press_value_ = value;
    if (line_edit && line_edit->hasFocus()) line_edit->clearFocus();
    emit grabStateChanged(p_idx, true);
    event->accept();
}

void NodeKnob::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (field_press_) return forward_mouse(this, proxy, event);
    if (!(event->buttons() & Qt::LeftButton)) return;
    // Upward is positive, and 200 units cover the whole range: 40 units up add 0.2 of the span,
    // taking 5 to 7 in a range of 0 to 10.
    const double d = (press_y_ - event->pos().y()) * 0.005;
    const double span = max_val - min_val;
    double next;
    // A log knob moves its position, not its value, and cubes it back. From 125 in 0 to 1000 the
    // drag starts at 0.5; 60 units up give 0.8, which is 512.
    if (is_log) {
        const double p0 = span == 0.0 ? 0.0 : std::cbrt(std::clamp((press_value_ - min_val) / span, 0.0, 1.0));
        const double p = std::clamp(p0 + d, 0.0, 1.0);
        next = min_val + span * p * p * p;
    } else {
        next = press_value_ + d * span;
    }
    const auto [lo, hi] = ordered_bounds();
    next = std::clamp(next, lo, hi);
    if (is_int) next = round_half_even(next);
    // Skips the signal while the result stays the same, as when dragging on past a bound.
    if (std::fabs(value - next) > 1e-6) store_and_emit(next, false);
    event->accept();
}

void NodeKnob::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (field_press_) {
        forward_mouse(this, proxy, event);
        if (event->button() == Qt::LeftButton) field_press_ = false;
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        // Shows the final value, which the throttled text may have missed during the drag.
        _format_text();
        emit grabStateChanged(p_idx, false);
    }
    QGraphicsWidget::mouseReleaseEvent(event);
}

// Returns to the default, held within the current bounds: a default of 0 becomes 30 while the
// lower limit is 30. The text is forced because no later step of a drag would refresh it.
void NodeKnob::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto [lo, hi] = ordered_bounds();
    const double target = std::clamp(_as_float(default_val), lo, hi);
    if (std::fabs(target - value) > 1e-6) store_and_emit(target, true);
    event->accept();
}

// Ignoring the event passes it on, so scrolling over a knob does not change its value.
void NodeKnob::wheelEvent(QGraphicsSceneWheelEvent* event) { event->ignore(); }

void NodeKnob::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {

    // The pointer over the field builds it, so that the click, the cursor
    // and the selection behave as the line edit's own.
    if (!proxy && field_rect().contains(event->pos())) editor();
    QGraphicsWidget::hoverEnterEvent(event);
}

// The pointer often enters over the disc or title and reaches the field later, which
// hoverEnterEvent alone would miss.
void NodeKnob::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
    if (!proxy && field_rect().contains(event->pos())) editor();
    QGraphicsWidget::hoverMoveEvent(event);
}


}  // namespace duderev::faces
