/*
 * Keeps a MIDI port choice stable while the list of devices changes under it. The picker does not
 * scan by itself: it emits refreshRequested, and the receiver answers through populate_ports,
 * which rebuilds the list and finds the earlier choice again, by name before number. A pick by the
 * user goes through _on_index_changed, which stores number and name and then emits the signals.
 * Changes made by code block the combo's signals, so they are not taken for a pick.
 */
#include "midi_ui.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "node_combo.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;
using catalogue::WidgetKind;

// Any kind other than MidiOutputPort counts as an input.
NodeMidiPicker::NodeMidiPicker(WidgetKind kind, const QString& n, double v, int p, const QString& tip,
                               QGraphicsItem* parent)
    : FaceControl(kind, n, p, parent),
      value(v),
      direction(kind == WidgetKind::MidiOutputPort ? QStringLiteral("output") : QStringLiteral("input")) {
    default_val = v;
    auto* box = new QWidget;
    if (!tip.isEmpty()) box->setToolTip(tip);
    QVBoxLayout* layout = titled_column(box, n, label);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    refresh_btn = new QPushButton(QStringLiteral("\u21bb"));
    refresh_btn->setFixedSize(20, 20);
    refresh_btn->setToolTip(QStringLiteral("Rescan OS MIDI Devices"));
    combo = new _CustomComboBox(this);
    prepare_face_list(combo);
    row->addWidget(refresh_btn);
    row->addWidget(combo, 1);
    layout->addLayout(row);
    host_in_proxy(this, box, 130, 45);
    QObject::connect(refresh_btn, &QPushButton::clicked, this, [this] {
        // The flag is up only while the signal is being emitted, so a directly connected receiver
        // can tell a press of the button from the initial refresh.
        rescan_asked = true;
        refresh_ports();
        rescan_asked = false;
    });
    QObject::connect(combo, &QComboBox::currentIndexChanged, this, [this](int row) { _on_index_changed(row); });
    // Styles the label, button and combo, so it has to come after all three exist.
    _rebuild_palette();
    // Deferred so that the canvas has connected refreshRequested first.
    QTimer::singleShot(0, this, [this] { _initial_refresh(); });
}

void NodeMidiPicker::_show_port_state() {
    // The name shown in the tooltip is the saved one, since the combo itself stands on (None)
    // while the port is absent.
    label->setText(port_absent ? QStringLiteral("%1 - absent").arg(name) : name);
    label->setToolTip(port_absent ? QStringLiteral("'%1' is not connected. It opens again by itself when it returns; "
                                                   "pick another port to use another device.")
                                        .arg(saved_port_name)
                                  : QString());
    label->setStyleSheet(port_absent ? QStringLiteral("color: %1; font-size: 9px; font-weight: bold; "
                                                      "background: transparent;")
                                           .arg(nc::color("COLOR_WARNING").name())
                                     : face_label_style());
}

void NodeMidiPicker::_rebuild_palette() {
    const auto c = [](const char* key) { return nc::color(key).name(); };
    // The label's colour depends on port_absent as well as on the palette, so it is set in the
    // shared method.
    _show_port_state();
    refresh_btn->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 2px;"
                       " font-size: 12px; font-weight: bold; }"
                       " QPushButton:hover { background: %4; color: %5; border: 1px solid %6; }")
            .arg(c("COLOR_BG_DARK"), c("COLOR_TEXT_DIM"), c("COLOR_BORDER_IDLE"), c("COLOR_HARDWARE_BG"),
                 c("COLOR_TEXT_BRIGHT"), c("COLOR_AUDIO")));
    combo->setStyleSheet(
        // A plain list under the box (not a menu over it): it shows at most
        // the face lists' ten rows and scrolls the rest.
        QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 3px;"
                       " font-size: 9px; font-weight: bold; padding-left: 4px; combobox-popup: 0; }"
                       " QComboBox::drop-down { border: none; }"
                       " QComboBox QAbstractItemView { background: %1; color: %2; outline: none;"
                       " border: 1px solid %3; font-size: 9px; }"
                       " QComboBox QAbstractItemView::item { padding: 4px; }"
                       " QComboBox QAbstractItemView::item:hover, QComboBox QAbstractItemView::item:selected"
                       " { background: %4; color: %2; }")
            .arg(c("COLOR_BG_MID"), c("COLOR_TEXT_BRIGHT"), c("COLOR_BORDER_IDLE"), c("COLOR_HARDWARE_BG")));
}

void NodeMidiPicker::_initial_refresh() {
    // Skipped when a list has already arrived before the event loop ran this call.
    if (!_populated_once) refresh_ports();
}

void NodeMidiPicker::refresh_ports() { emit refreshRequested(p_idx); }

QString NodeMidiPicker::_row_text(const QString& name) {
    // Names of up to 20 characters stay whole. One of 21 is cut to 18 plus two dots, so a row's
    // text never exceeds 20; the full name is kept in _full_names.
    return name.size() <= 20 ? name : name.left(18) + QStringLiteral("..");
}

void NodeMidiPicker::populate_ports(const QVariantList& ports) {
    QList<QPair<int, QString>> pairs;
    for (const QVariant& p : ports) {
        const QVariantList pair = p.toList();
        // An entry needs a device number and a name, in that order; shorter ones are skipped.
        if (pair.size() < 2) continue;
        pairs.push_back({pair[0].toInt(), pair[1].toString()});
    }
    populate_ports(pairs);
}

void NodeMidiPicker::populate_ports(const QList<QPair<int, QString>>& ports) {
    // Ignores a call that arrives while the list is being rebuilt.
    if (_populating) return;
    _populating = true;
    {
        // Clearing and refilling the combo moves its current index. Unblocked, that would run
        // _on_index_changed and overwrite the saved name before it could be looked up.
        const QSignalBlocker block(combo);
        try {
            combo->clear();
            combo->addItem(QStringLiteral("(None)"), -1);
            _full_names.clear();
            // -1 means that the saved name was not found, while 0 is the (None) row, the fallback
            // when no number matches.
            int name_row = -1, index_row = 0;
            for (const auto& [device, full] : ports) {
                combo->addItem(_row_text(full), device);
                const int row = combo->count() - 1;
                _full_names[device] = full;
                if (!saved_port_name.isEmpty() && full == saved_port_name) name_row = row;
                if (double(device) == value) index_row = row;
            }
            bool kept_name = false;
            port_absent = false;
            int shown = index_row;
            // The name wins because device numbers can shift between scans. With "Keys" saved as
            // device 1 and a new list of 0 "Keys", 1 "Pads", index_row is 2 but name_row is 1, so
            // row 1 is shown and value becomes 0.
            if (name_row >= 0) {
                shown = name_row;
                value = combo->itemData(name_row).toDouble();
            } else if (!saved_port_name.isEmpty()) {
                // The saved port is missing: the value becomes -1, but saved_port_name stays, so a
                // later list that holds the name selects it again.
                shown = 0;
                value = -1.0;
                selected_port_name = saved_port_name;
                kept_name = true;
                port_absent = true;
            }
            combo->setCurrentIndex(shown);
            // Skipped for an absent port, whose name would otherwise be replaced by the empty name
            // of the (None) row.
            if (!kept_name) {
                const int device = combo->itemData(shown).toInt();
                selected_port_name = device < 0 ? QString() : _full_names.value(device);
            }
        } catch (...) {
        }
    }
    _populating = false;
    _populated_once = true;
    _show_port_state();
}

void NodeMidiPicker::_on_index_changed(int row) {
    // Qt reports -1 when the combo has no current row, which is not a pick.
    if (row < 0) return;
    const QVariant data = combo->itemData(row);
    const double device = data.isValid() ? data.toDouble() : -1.0;
    value = device;
    if (device < 0) {
        // Choosing (None) also forgets the saved name; otherwise the next populate_ports would
        // select the old port again.
        saved_port_name.clear();
        selected_port_name.clear();
    } else {
        saved_port_name = selected_port_name = _full_names.value(int(device));
    }
    port_absent = false;
    _show_port_state();
    // The signals come last, so a receiver that reads the picker finds value, names and
    // port_absent already updated.
    emit valueChanged(p_idx, value);
    emit midiPortChanged(p_idx, value);
}

void NodeMidiPicker::update_value_external(const QVariant& v) {
    // The current value is passed as the fallback. The saved name is not touched here, so it still
    // decides the next populate_ports.
    value = _as_float(v, value);
    const QSignalBlocker block(combo);
    int row = 0;
    for (int i = 0; i < combo->count(); ++i) {
        // An item without data converts to 0 and would pass for device 0, hence the isValid check.
        // If nothing matches, row 0 is shown while value keeps the number it was given.
        if (combo->itemData(i).toInt() == int(value) && combo->itemData(i).isValid()) {
            row = i;
            break;
        }
    }
    if (combo->count() > 0) combo->setCurrentIndex(row);
}

}  // namespace duderev::faces
