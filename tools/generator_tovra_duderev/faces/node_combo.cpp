#include "node_combo.h"

#include <QAbstractItemView>
#include <QGraphicsProxyWidget>
#include <QKeyEvent>
#include <QLabel>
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

double _CustomComboBox::label_width() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width() - 2;
}

QFont _CustomComboBox::shown_font() const {
    return helpers::font_to_fit(font(), currentText(), label_width(), kSmallestLabelScale);
}

QString _CustomComboBox::shown_text() const {
    return helpers::elided_to_fit(shown_font(), currentText(), label_width());
}

void _CustomComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = shown_text();
    painter.setFont(shown_font());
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

NodeCombo::NodeCombo(const QString& combo_name, const QStringList& option_list, double default_v,
                     int position_index, const QString& tooltip, QGraphicsItem* parent, int span)
    : FaceControl(catalogue::WidgetKind::Combo, combo_name, position_index, parent),
      options(option_list),
      value(default_v),
      col_span(std::max(1, span)) {
    default_val = default_v;
    const double w = 65.0 * col_span;
    resize(w, 45);
    setZValue(nc::integer("Z_POPUP"));

    auto* container = new QWidget;
    container->setAttribute(Qt::WA_TranslucentBackground);
    container->setFixedSize(int(w), 45);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    label = new QLabel(combo_name);
    label->setAlignment(Qt::AlignCenter);
    combo = new _CustomComboBox(this);
    prepare_face_list(combo);
    combo->addItems(options);
    combo->setCurrentIndex(int(std::trunc(value)));
    layout->addWidget(label);
    layout->addWidget(combo);
    if (!tooltip.isEmpty()) {
        container->setToolTip(tooltip);
        combo->setToolTip(tooltip);
    }
    // Styled before it is embedded: a style sheet set on a shown proxy widget
    // re-polishes the whole widget tree once more.
    _rebuild_palette();
    proxy = new QGraphicsProxyWidget(this);
    proxy->setWidget(container);
    // The combo repaints only when it changes, not on every paint of the view.
    proxy->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    QObject::connect(combo, &QComboBox::currentIndexChanged, this,
                     [this](int index) { on_index_changed(index); });
}

void NodeCombo::_rebuild_palette() {
    // The module repaints every control when it is built and on every theme
    // change; an unchanged sheet is not set again (setting one re-polishes the
    // combo and its list, the largest part of placing a module).
    const QString label_sheet = QStringLiteral("color: %1; font-size: 9px; font-weight: bold; background: transparent;")
                                    .arg(nc::color("COLOR_TEXT_DIM").name());
    if (label->styleSheet() != label_sheet) label->setStyleSheet(label_sheet);
    const QString combo_sheet = face_combo_stylesheet();
    if (combo->styleSheet() != combo_sheet) combo->setStyleSheet(combo_sheet);
}

void NodeCombo::on_index_changed(int index) {
    if (index < 0) return;
    value = double(index);
    emit valueChanged(p_idx, value);
    refresh_host_slots();
}

void NodeCombo::pick(int index) { combo->setCurrentIndex(index); }

void NodeCombo::update_value_external(const QVariant& v) {
    value = _as_float(v, value);
    {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(int(std::trunc(value)));
    }
    refresh_host_slots();
}

void NodeCombo::set_options_external(const QStringList& new_options, int index) {
    options = new_options;
    value = double(index);
    const QSignalBlocker block(combo);
    combo->clear();
    combo->addItems(options);
    combo->setCurrentIndex(index);
}

}  // namespace duderev::faces
