#include "node_combo.h"

#include <QAbstractItemView>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/helpers/fitted_text.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

_CustomComboBox::_CustomComboBox(FaceControl* owner) : owner_(owner) {}

void _CustomComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

namespace {
// A long option may shrink to this share of the face font before it is shortened.
constexpr double kSmallestLabelScale = 0.7;
}  // namespace

FittedLabel fit_label(const QFont& font, const QString& text, double width) {
    const QFont fitted = helpers::font_to_fit(font, text, width, kSmallestLabelScale);
    return {fitted, helpers::elided_to_fit(fitted, text, width)};
}

QRect _CustomComboBox::label_rect() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
}

Qt::Alignment _CustomComboBox::label_alignment() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return option.textAlignment;
}

double _CustomComboBox::label_width() const { return label_rect().width() - 2; }

void _CustomComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const FittedLabel shown = fit_label(font(), currentText(), label_width());
    option.currentText = shown.text;
    painter.setFont(shown.font);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void _CustomComboBox::showPopup() {
    if (auto* combo_owner = qobject_cast<NodeCombo*>(owner_.data())) {
        try {
            combo_owner->_pre_popup_refresh();
        } catch (...) {
        }
    }
    if (owner_) {
        owner_->setZValue(nc::integer("Z_FOCUS"));
        if (QGraphicsItem* module = owner_->parentItem()) module->setZValue(nc::integer("Z_FOCUS"));
    }
    if (QAbstractItemView* list = view()) {
        const QFontMetrics metrics(list->font());
        int widest = 0;
        for (int i = 0; i < count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
        const int bar = list->verticalScrollBar() ? list->verticalScrollBar()->sizeHint().width() : 16;
        list->setMinimumWidth(widest + 24 + bar);
        if (list->window()) list->window()->setStyleSheet(styleSheet());
    }
    QComboBox::showPopup();
}

void _CustomComboBox::hidePopup() {
    QComboBox::hidePopup();
    if (owner_) {
        owner_->setZValue(nc::integer("Z_POPUP"));
        if (QGraphicsItem* module = owner_->parentItem()) module->setZValue(nc::integer("Z_NODE"));
    }
}

void prepare_face_list(QComboBox* combo) {
    combo->setItemDelegate(new QStyledItemDelegate(combo));
    combo->setMaxVisibleItems(10);
    combo->view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

_SavePresetLineEdit::_SavePresetLineEdit(std::function<void()> on_cancel, QWidget* parent)
    : QLineEdit(parent), on_cancel_(std::move(on_cancel)) {}

void _SavePresetLineEdit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (on_cancel_) on_cancel_();
}

void _SavePresetLineEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (on_cancel_) on_cancel_();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

QString face_combo_stylesheet() {
    return QStringLiteral(
               "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 3px;"
               " padding-left: 4px; font-size: 10px; font-weight: bold; }"
               " QComboBox::drop-down { border: none; }"
               " QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3; }"
               " QComboBox QAbstractItemView::item { padding: 4px; }"
               " QComboBox QAbstractItemView::item:hover { background: %4; color: %2; }")
        .arg(nc::color("COLOR_BG_MID").name(), nc::color("COLOR_TEXT_BRIGHT").name(),
             nc::color("COLOR_BORDER_IDLE").name(), nc::color("COLOR_BG_HOVER").name());
}

namespace {

// The title over the combo box, in a translucent box `w` wide and 45 high.
QWidget* build_combo_box(double w, const QString& title, FaceControl* owner, QLabel*& label,
                         _CustomComboBox*& combo) {
    auto* container = new QWidget;
    container->setAttribute(Qt::WA_TranslucentBackground);
    container->setFixedSize(int(w), 45);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    label = new QLabel(title);
    label->setAlignment(Qt::AlignCenter);
    combo = new _CustomComboBox(owner);
    layout->addWidget(label);
    layout->addWidget(combo);
    return container;
}

QString combo_label_sheet() {
    return QStringLiteral("color: %1; font-size: 9px; font-weight: bold; background: transparent;")
        .arg(nc::color("COLOR_TEXT_DIM").name());
}

void set_sheet(QWidget* w, const QString& sheet) {
    if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

// Where and how an unused combo of one width paints its box and its two
// texts, read off a stand-in styled as the real ones. The style draws the box
// from the sheet alone (its drop-down has no border and no arrow image).
struct ComboLook {
    QPointer<QWidget> box;
    QLabel* label = nullptr;
    _CustomComboBox* combo = nullptr;
    QString sheet;
    QRect title_rect;
    QFont title_font;
    QColor title_color;
    int title_flags = 0;
    QRect box_rect;
    QColor box_background, box_edge;
    QRect text_rect;
    int text_flags = 0;
    QFont text_font;
    QColor text_color;
    double text_width = 0.0;
};

ComboLook& combo_look(int width) {
    static QMap<int, ComboLook> looks;
    ComboLook& look = looks[width];
    if (!look.box) {
        // A title from the start, so the first layout gives it its height.
        look.box = build_combo_box(width, QStringLiteral("Title"), nullptr, look.label, look.combo);
        keep_stand_in(look.box);
        look.sheet.clear();
    }
    if (const QString sheet = face_combo_stylesheet(); look.sheet != sheet) {
        set_sheet(look.label, combo_label_sheet());
        set_sheet(look.combo, sheet);
        look.box->ensurePolished();
        look.label->ensurePolished();
        look.combo->ensurePolished();
        look.box->layout()->activate();
        look.title_rect = look.label->geometry();
        look.title_font = look.label->font();
        look.title_color = nc::color("COLOR_TEXT_DIM");
        const int align = QStyle::visualAlignment(look.label->layoutDirection(), look.label->alignment());
        look.title_flags = align | Qt::TextForceLeftToRight;
        look.box_rect = look.combo->geometry();
        look.box_background = nc::color("COLOR_BG_MID");
        look.box_edge = nc::color("COLOR_BORDER_IDLE");
        look.text_rect = look.combo->label_rect().translated(look.combo->pos());
        look.text_flags = int(look.combo->label_alignment());
        look.text_font = look.combo->font();
        look.text_color = nc::color("COLOR_TEXT_BRIGHT");
        look.text_width = look.combo->label_width();
        look.sheet = sheet;
    }
    return look;
}

}  // namespace

NodeCombo::NodeCombo(const QString& combo_name, const QStringList& option_list, double default_v,
                     int position_index, const QString& tooltip, QGraphicsItem* parent, int span)
    : FaceControl(catalogue::WidgetKind::Combo, combo_name, position_index, parent),
      options(option_list),
      value(default_v),
      col_span(std::max(1, span)),
      tooltip_(tooltip) {
    default_val = default_v;
    resize(65.0 * col_span, 45);
    setZValue(nc::integer("Z_POPUP"));
    index_ = row_for(int(std::trunc(value)));
    // Painted until first used (see paint).
    setAcceptHoverEvents(true);
    if (!tooltip.isEmpty()) setToolTip(tooltip);
}

int NodeCombo::row_for(int index) const { return index >= 0 && index < options.size() ? index : -1; }

int NodeCombo::shown_index() const { return combo ? combo->currentIndex() : index_; }

_CustomComboBox* NodeCombo::editor() {
    if (combo || proxy) return combo;
    QWidget* container = build_combo_box(65.0 * col_span, name, this, label, combo);
    prepare_face_list(combo);
    combo->addItems(options);
    combo->setCurrentIndex(index_);
    if (!tooltip_.isEmpty()) {
        container->setToolTip(tooltip_);
        combo->setToolTip(tooltip_);
    }
    // Styled before it is embedded: a style sheet set on a shown proxy widget
    // re-polishes the whole widget tree once more.
    apply_sheets();
    proxy = new QGraphicsProxyWidget(this);
    proxy->setWidget(container);
    // The combo repaints only when it changes, not on every paint of the view.
    proxy->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    QObject::connect(combo, &QComboBox::currentIndexChanged, this,
                     [this](int index) { on_index_changed(index); });
    update();
    return combo;
}

void NodeCombo::apply_sheets() {
    // The module repaints every control when it is built and on every theme
    // change; an unchanged sheet is not set again (setting one re-polishes the
    // combo and its list, the largest part of placing a module).
    set_sheet(label, combo_label_sheet());
    set_sheet(combo, face_combo_stylesheet());
}

void NodeCombo::_rebuild_palette() {
    if (combo) apply_sheets();
    update();
}

void NodeCombo::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (proxy) return;
    ComboLook& look = combo_look(int(65.0 * col_span));
    paint_sheet_box(painter, look.box_rect, look.box_background, look.box_edge, 3);

    // The title and the picked option, as the label and the combo draw them.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setFont(look.title_font);
    painter->setPen(look.title_color);
    title_text_.draw(painter, look.title_rect, look.title_flags, name);
    if (index_ >= 0 && !options[index_].isEmpty()) {
        const QString& text = options[index_];
        // Fitted and shortened to the field (no clip needed), once per option.
        if (fitted_from_ != text || fitted_width_ != look.text_width || !(fitted_base_ == look.text_font)) {
            fitted_ = fit_label(look.text_font, text, look.text_width);
            fitted_from_ = text;
            fitted_base_ = look.text_font;
            fitted_width_ = look.text_width;
        }
        painter->setFont(fitted_.font);
        painter->setPen(look.text_color);
        option_text_.draw(painter, look.text_rect, look.text_flags, fitted_.text);
    }
    painter->restore();
}

void NodeCombo::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    // A press on the box reaches this control only before the box sits over
    // it: a click without the pointer passing over first, or right after the
    // pointer built it (the scene then still hit-tests the items it found
    // before). The box is built and gets the press.
    if (event->button() != Qt::LeftButton ||
        !combo_look(int(65.0 * col_span)).combo->geometry().contains(event->pos().toPoint()) || !editor()) {
        FaceControl::mousePressEvent(event);
        return;
    }
    combo->setFocus(Qt::MouseFocusReason);
    forward_mouse(this, proxy, event);
    event->accept();
}

void NodeCombo::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
    // The pointer over the control builds it, so that clicks, the list and
    // the tooltip behave as the combo box's own.
    editor();
    FaceControl::hoverEnterEvent(event);
}


void NodeCombo::on_index_changed(int index) {
    if (index < 0) return;
    value = double(index);
    emit valueChanged(p_idx, value);
    refresh_host_slots();
}

void NodeCombo::pick(int index) {
    if (combo) return combo->setCurrentIndex(index);
    // As the combo box: a row out of range shows none and changes no value.
    const int row = row_for(index);
    if (row == index_) return;
    index_ = row;
    update();
    on_index_changed(row);
}

void NodeCombo::update_value_external(const QVariant& v) {
    value = _as_float(v, value);
    if (combo) {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(int(std::trunc(value)));
    } else {
        index_ = row_for(int(std::trunc(value)));
        update();
    }
    refresh_host_slots();
}

void NodeCombo::set_options_external(const QStringList& new_options, int index) {
    options = new_options;
    value = double(index);
    if (!combo) {
        index_ = row_for(index);
        update();
        return;
    }
    const QSignalBlocker block(combo);
    combo->clear();
    combo->addItems(options);
    combo->setCurrentIndex(index);
}

}  // namespace duderev::faces
