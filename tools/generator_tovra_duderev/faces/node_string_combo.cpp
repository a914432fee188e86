/*
 * Runs a pick list whose rows are label and payload pairs read from an injected provider.
 * _rebuild_items copies the rows into the combo box with signals blocked and finds the row for
 * text_value again, while a user's pick goes through _on_change, which stores the payload and
 * emits it. A savable list also swaps its combo row for a text field: _begin_save opens it,
 * _on_save_return or _cancel_save closes it. Saving and deleting are requested by signal, and
 * select_named or refresh_after_delete then brings the list in line.
 */
#include "node_string_combo.h"

#include <QAbstractItemView>
#include <QGraphicsProxyWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "settings/theme.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

namespace {

// Gives the colour as #rrggbb for the style sheets; any alpha is dropped.
QString hex(const char* key) { return nc::color(key).name(); }

}  // namespace

NodeStringCombo::NodeStringCombo(const QString& n, const QString& text, int p, const QString& tip,
                                 QGraphicsItem* parent, int span, bool can_save, const QString& mode)
    : NodeCombo(n, {}, 0.0, p, tip, parent, span),
      text_value(text),
      savable(can_save),
      save_mode(mode.isEmpty() ? QStringLiteral("name") : mode) {
    set_kind(catalogue::WidgetKind::StringCombo);
    default_val = text;
    // Its rows come from a provider and its save flow lives in the box: built at once.
    editor();
    // Cuts every connection from the combo box to this object, so a pick runs only the handler
    // connected below. It has to come before that connect, or it would cut the new one too.
    QObject::disconnect(combo, nullptr, this, nullptr);
    combo->setMaxVisibleItems(12);
    QObject::connect(combo, &QComboBox::currentIndexChanged, this, [this](int index) { _on_change(index); });

    if (savable) {
        // The cast is unchecked: the widget inside the proxy must be laid out by a QVBoxLayout.
        auto* layout = static_cast<QVBoxLayout*>(proxy->widget()->layout());
        // The combo box leaves the outer layout here and joins the new row with the two buttons,
        // so hiding combo_row hides all three together.
        layout->removeWidget(combo);
        combo_row = new QWidget;
        combo_row->setAttribute(Qt::WA_TranslucentBackground);
        auto* row = new QHBoxLayout(combo_row);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(2);
        add_button = new QPushButton(QStringLiteral("+"));
        delete_button = new QPushButton(QStringLiteral("\u2212"));
        for (QPushButton* b : {add_button, delete_button}) {
            b->setFixedWidth(20);
            b->setCursor(Qt::PointingHandCursor);
        }
        add_button->setToolTip(url_mode()
                                   ? QStringLiteral("Save a station: type the URL and press Enter, then a name and press Enter")
                                   : QStringLiteral("Save the current frequency + mode as a station preset"));
        delete_button->setToolTip(QStringLiteral("Delete the selected preset (user presets only)"));
        row->addWidget(combo, 1);
        row->addWidget(add_button);
        row->addWidget(delete_button);
        name_field = new _SavePresetLineEdit([this] { _cancel_save(); });
        name_field->setPlaceholderText(url_mode() ? QStringLiteral("Enter URL...") : QStringLiteral("Station name..."));
        name_field->hide();
        layout->addWidget(combo_row);
        layout->addWidget(name_field);
        QObject::connect(add_button, &QPushButton::clicked, this, [this] { _begin_save(); });
        QObject::connect(delete_button, &QPushButton::clicked, this, [this] { emit presetDeleteRequested(p_idx); });
        QObject::connect(name_field, &QLineEdit::returnPressed, this, [this] { _on_save_return(); });
        // setFocus in _begin_save has no effect on a graphics item without this flag.
        setFlag(QGraphicsItem::ItemIsFocusable);
    }
    // Runs after the buttons and the name field exist, because a savable list styles them too.
    _rebuild_palette();
    _rebuild_items();
}

void NodeStringCombo::_rebuild_palette() {
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 9px; font-weight: bold; background: transparent;")
                             .arg(hex("COLOR_TEXT_DIM")));
    ComboStyle style;
    style.background = hex("COLOR_BG_MID");
    style.text = hex("COLOR_TEXT_BRIGHT");
    style.border = hex("COLOR_BORDER_IDLE");
    style.hover_background = hex("COLOR_BG_HOVER");
    style.hover_text = hex("COLOR_TEXT_BRIGHT");
    style.font_px = 10;
    style.item_padding_px = 4;
    style.base_padding = QStringLiteral("padding-left: 4px;");
    style.border_radius_px = 3;
    style.hide_dropdown = false;
    style.dropdown_left_border = false;
    style.font_weight = QStringLiteral("bold");
    combo->setStyleSheet(combo_stylesheet(style));
    if (!savable) return;
    const QString button_style =
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 3px;"
                       " font-size: 14px; font-weight: bold; padding: 0px; }"
                       " QPushButton:hover { background: %4; } QPushButton:pressed { background: %5; }")
            .arg(hex("COLOR_BG_MID"), hex("COLOR_TEXT_DEFAULT"), hex("COLOR_BORDER_IDLE"), hex("COLOR_BG_HOVER"),
                 hex("COLOR_BG_DARK"));
    add_button->setStyleSheet(button_style);
    delete_button->setStyleSheet(button_style);
    name_field->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 3px;"
                       " padding: 1px 4px; font-size: 10px; } QLineEdit:focus { border: 1px solid %4; }")
            .arg(hex("COLOR_BG_DARK"), hex("COLOR_TEXT_BRIGHT"), hex("COLOR_BORDER_IDLE"), hex("COLOR_TEXT_DIM")));
}

// A missing provider, a throwing one and one with nothing to offer all give an empty list, so
// callers need not handle exceptions.
NodeStringCombo::Rows NodeStringCombo::call_provider() const {
    if (!populate_provider) return {};
    try {
        return populate_provider();
    } catch (...) {
        return {};
    }
}

void NodeStringCombo::set_populate_provider(Provider provider) {
    populate_provider = std::move(provider);
    _rebuild_items();
}

void NodeStringCombo::_pre_popup_refresh() { _rebuild_items(); }

void NodeStringCombo::_rebuild_items() {
    // Without a provider the combo box and _items stay as they are.
    if (!populate_provider) return;
    _items = call_provider();
    // Without the block, clear() would report index -1, and _on_change would wipe text_value
    // before the search below could use it.
    const QSignalBlocker block(combo);
    combo->clear();
    // Rows may share a payload (a saved station on a factory frequency): the
    // row last chosen or saved by name wins, else the first with the payload.
    int match = -1, named = -1;
    // Example: rows A and B both carry payload 100, text_value is 100 and _selected_name is B. The
    // loop ends with match 0 and named 1, so B is shown; with no stored name it would be A.
    for (int i = 0; i < _items.size(); ++i) {
        combo->addItem(_items[i].first);
        if (match < 0 && _items[i].second == text_value) match = i;
        if (named < 0 && !_selected_name.isEmpty() && _items[i].first == _selected_name &&
            _items[i].second == text_value)
            named = i;
    }
    if (named >= 0) match = named;
    // The extra row goes after the provider's rows and is not in _items. With three rows it gets
    // index 3, which is why index lookups elsewhere fall back to the combo box text.
    if (match < 0 && !text_value.isEmpty()) {
        combo->addItem(text_value);
        match = combo->count() - 1;
    }
    // An index of -1, left when text_value is empty and no row has an empty payload, shows no
    // selection.
    combo->setCurrentIndex(match);
}

// Three cases: a provider row gives its payload and name, the extra row gives its own text as
// payload and no name, and no selection clears both. The lookup relies on _items being in the same
// order as the combo box.
void NodeStringCombo::_on_change(int index) {
    _selected_name = index >= 0 && index < _items.size() ? _items[index].first : QString();
    if (index >= 0 && index < _items.size()) text_value = _items[index].second;
    else if (index >= 0 && index < combo->count()) text_value = combo->itemText(index);
    else text_value.clear();
    emit textChangedSignal(p_idx, text_value);
}

void NodeStringCombo::update_value_external(const QVariant& v) {
    const QString text = v.isNull() ? QString() : v.toString();
    // Returning early also keeps _selected_name, so repeating the current value doesn't jump to
    // another row with the same payload.
    if (text == text_value) return;
    text_value = text;
    // An outside value carries no row name, so the first row with that payload is taken.
    _selected_name.clear();
    _rebuild_items();
}

// Both fields are set before the rebuild, since a named match needs label and payload to agree. If
// the provider doesn't list the row yet, the payload shows as the extra row and the name is kept
// for the next rebuild.
void NodeStringCombo::select_named(const QString& name, const QString& payload) {
    text_value = payload;
    _selected_name = name;
    _rebuild_items();
}

QString NodeStringCombo::current_selected_name() const {
    const int index = combo->currentIndex();
    if (index < 0) return QString();
    if (index < _items.size()) return _items[index].first;
    return combo->itemText(index);
}

// The provider must already leave out the deleted preset. Example: deleting index 2 of four rows
// leaves three, and 2 - 1 picks index 1; deleting index 0 gives -1, which is clamped to 0. The old
// index is read first because the rebuild changes it.
void NodeStringCombo::refresh_after_delete() {
    const int old_index = combo->currentIndex();
    const Rows rows = call_provider();
    if (!rows.isEmpty()) {
        const auto& row = rows[std::clamp(old_index - 1, 0, int(rows.size()) - 1)];
        text_value = row.second;
        _selected_name = row.first;
    } else {
        text_value.clear();
        _selected_name.clear();
    }
    _rebuild_items();
}

void NodeStringCombo::show_combo_row() {
    if (name_field) name_field->hide();
    if (combo_row) combo_row->show();
}

void NodeStringCombo::_begin_save() {
    if (!savable) return;
    // The flag stays set after a finished save, so it is cleared here; otherwise Enter and cancel
    // would both be ignored in the next one.
    _save_committing = false;
    name_field->clear();
    if (url_mode()) {
        _save_stage = 1;
        _pending_url.clear();
        name_field->setPlaceholderText(QStringLiteral("Enter URL..."));
    }
    combo_row->hide();
    name_field->show();
    setFocus();
    // The focus moves once control is back in the event loop, after the field has been shown.
    // Using the field as context drops the call if the field is destroyed, and the visibility test
    // skips it if the save was closed meanwhile.
    QTimer::singleShot(0, name_field, [field = name_field] {
        if (field->isVisible()) field->setFocus();
    });
}

// In URL mode the first Enter stores the URL and reuses the field for the name, and the second
// sends both. An empty URL cancels, but an empty name is passed on to the receiver.
void NodeStringCombo::_on_save_return() {
    if (!url_mode()) return _commit_save();
    if (_save_stage == 1) {
        const QString url = name_field->text().trimmed();
        if (url.isEmpty()) return _cancel_save();
        _pending_url = url;
        _save_stage = 2;
        name_field->clear();
        name_field->setPlaceholderText(QStringLiteral("Enter Name..."));
        return;
    }
    if (_save_committing) return;
    // Set before the field is hidden, so a cancel or second Enter arriving during the switch back
    // returns at once.
    _save_committing = true;
    const QString name = name_field->text().trimmed();
    const QString url = _pending_url;
    _save_stage = 0;
    _pending_url.clear();
    show_combo_row();
    // Emitted last, when the stage is reset and the list is back, so a handler may call
    // select_named or start another save.
    emit streamPresetSaveRequested(p_idx, url, name);
}

void NodeStringCombo::_commit_save() {
    if (_save_committing) return;
    _save_committing = true;
    const QString name = name_field->text().trimmed();
    show_combo_row();
    emit presetSaveRequested(p_idx, name);
}

void NodeStringCombo::_cancel_save() {
    // A save under way can't be cancelled: its own path resets the state and shows the list.
    if (_save_committing) return;
    _save_stage = 0;
    _pending_url.clear();
    show_combo_row();
}

}  // namespace duderev::faces
