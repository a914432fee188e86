/*
 * Builds the form on the back of a module and writes accepted edits straight into the module's own
 * mappings. Typing in a row's name or slot field starts a debounce timer; its timeout, or
 * finishing the edit, runs an apply method that has the canvas validate the value, then stores it
 * and notifies, or restores the old text and flashes. Tick boxes act at once. Rows match mappings
 * by position, so one row number indexes fields, timers and mappings alike. update_from_mappings
 * goes the other way, with signals held back.
 */
#include "node_back_panel.h"

#include <QCheckBox>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/helpers/fitted_text.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/node_services.h"

namespace duderev::back_panel {

namespace nc = node_constants;
using nodes::ModuleNode;

namespace {

// Equal stretches on both sides keep the box in the middle of its grid cell. The holder becomes
// the box's parent through the layout, and the grid then takes the holder.
QWidget* centred(QCheckBox* box) {
    auto* holder = new QWidget;
    holder->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    layout->addWidget(box);
    layout->addStretch();
    return holder;
}

}  // namespace

// The list is kept by reference, not copied, so it must outlive the panel. Rows are built once,
// here: a mapping added to the list later gets no row.
NodeBackPanel::NodeBackPanel(const QString& node_name, std::vector<nodes::ParamMapping>& list, ModuleNode* parent)
    : QGraphicsProxyWidget(parent), mappings(list), node_(parent) {
    setZValue(nc::integer("Z_POPUP"));
    _accepted_title = node_name;
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("NodeBackPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setSpacing(6);

    title_label_ = new QLabel(QStringLiteral("Node Name:"));
    grid->addWidget(title_label_, 0, 0);
    title_input = new QLineEdit(node_name);
    grid->addWidget(title_input, 0, 1, 1, 6);
    QObject::connect(title_input, &QLineEdit::textChanged, this, [this](const QString& t) { _on_title_changed(t); });
    QObject::connect(title_input, &QLineEdit::editingFinished, this, [this] { _on_title_committed(); });

    int column = 0;
    for (const char* heading : {"Param", "Automate", "Auto Name", "Auto ID", "Preset Bind"}) {
        auto* label = new QLabel(QString::fromUtf8(heading));
        headings_.push_back(label);
        grid->addWidget(label, 1, column++);
    }

    // Each field gets its own timer, so typing in one row never delays or cancels a pending edit
    // in another.
    const int debounce = nc::integer("AUTO_FIELD_DEBOUNCE_MS");
    for (size_t i = 0; i < mappings.size(); ++i) {
        const int row = int(i);
        const nodes::ParamMapping& m = mappings[i];
        auto* label = new QLabel(m.base_name);
        row_labels_.push_back(label);
        Row r;
        // The starting values go in before any signal is connected, so filling the form triggers
        // no validation and no notification.
        r.automate = new QCheckBox;
        r.automate->setChecked(m.auto_expose);
        r.name = new helpers::ElidingLineEdit(m.auto_name);
        r.slot = new QLineEdit(QString::number(m.auto_id));
        r.slot->setFixedWidth(40);
        r.preset_bind = new QCheckBox;
        r.preset_bind->setChecked(m.preset_bind);
        // Name and slot can be edited only while the parameter is exposed; _on_auto_check keeps
        // this in step later.
        r.name->setEnabled(m.auto_expose);
        r.slot->setEnabled(m.auto_expose);
        // Grid row 0 holds the title and row 1 the headings, so mapping 0 lands in grid row 2.
        grid->addWidget(label, row + 2, 0);
        grid->addWidget(centred(r.automate), row + 2, 1);
        grid->addWidget(r.name, row + 2, 2);
        grid->addWidget(r.slot, row + 2, 3);
        grid->addWidget(centred(r.preset_bind), row + 2, 4);

        auto* name_timer = new QTimer(this);
        name_timer->setSingleShot(true);
        name_timer->setInterval(debounce);
        // The handlers capture the row number, not a reference to r: r is a local, and its copy in
        // inputs can move as that vector grows.
        QObject::connect(name_timer, &QTimer::timeout, this, [this, row] { _apply_auto_name(row); });
        auto* id_timer = new QTimer(this);
        id_timer->setSingleShot(true);
        id_timer->setInterval(debounce);
        QObject::connect(id_timer, &QTimer::timeout, this, [this, row] { _apply_auto_id(row); });
        _auto_name_timers.push_back(name_timer);
        _auto_id_timers.push_back(id_timer);

        QObject::connect(r.automate, &QCheckBox::toggled, this, [this, row](bool on) { _on_auto_check(row, on); });
        QObject::connect(r.preset_bind, &QCheckBox::toggled, this, [this, row](bool on) { _on_preset_check(row, on); });
        QObject::connect(r.name, &QLineEdit::textChanged, this, [this, row] { _restart_auto_name_timer(row); });
        QObject::connect(r.slot, &QLineEdit::textChanged, this, [this, row] { _restart_auto_id_timer(row); });
        // Enter or loss of focus applies the text without waiting for the timer. The apply method
        // stops the timer first, so the same edit is not applied twice.
        QObject::connect(r.name, &QLineEdit::editingFinished, this, [this, row] { _apply_auto_name(row); });
        QObject::connect(r.slot, &QLineEdit::editingFinished, this, [this, row] { _apply_auto_id(row); });
        inputs.push_back(r);
    }
    setWidget(panel);
    // Styling needs the embedded widget in place, and it sets font sizes and padding, so it must
    // come after setWidget and before the panel is measured.
    _rebuild_palette();
    panel->adjustSize();
    resize(panel->sizeHint());
}

// ---------------------------------------------------------------- style

QString NodeBackPanel::default_style(bool slot_field) const {
    // The border colour is written here as a plain colour name, which _flash_field searches for
    // and replaces; a change to how it is written must be made in both places.
    return QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; font-size: 10px; padding: 2px;%4 }")
        .arg(nc::color("COLOR_BG_DARK").name(), nc::color("COLOR_TEXT_BRIGHT").name(),
             nc::color("COLOR_BORDER_IDLE").name(), slot_field ? QStringLiteral(" max-width: 40px;") : QString());
}

// Reads the colours afresh on each call, so calling it again restyles the whole panel. It also
// resets both fields of each row to the resting style, which ends a flash early.
void NodeBackPanel::_rebuild_palette() {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, nc::color("COLOR_BG_MID"));
    setPalette(pal);
    if (QWidget* w = widget())
        w->setStyleSheet(QStringLiteral("#NodeBackPanel { background: %1; border-radius: 4px; } QLabel { color: %2; }")
                             .arg(nc::color("COLOR_BG_MID").name(), nc::color("COLOR_TEXT_BRIGHT").name()));
    title_label_->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; font-weight: bold;")
                                    .arg(nc::color("COLOR_TEXT_DIM").name()));
    title_input->setStyleSheet(default_style(false));
    for (QLabel* h : headings_)
        h->setStyleSheet(QStringLiteral("color: %1; font-size: 9px; font-weight: bold;").arg(nc::color("COLOR_AUDIO").name()));
    for (QLabel* l : row_labels_)
        l->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; font-weight: bold;")
                             .arg(nc::color("COLOR_TEXT_BRIGHT").name()));
    for (const Row& r : inputs) {
        r.name->setStyleSheet(default_style(false));
        r.slot->setStyleSheet(default_style(true));
    }
}

// ---------------------------------------------------------------- helpers

canvas::DuderevCanvas* NodeBackPanel::_get_canvas() const {
    // Null when the node is in no scene, when no view shows that scene, or when the first view is
    // not a DuderevCanvas. The edit handlers then store values without validation, so callers must
    // handle null.
    QGraphicsScene* s = node_ ? node_->scene() : nullptr;
    if (!s || s->views().isEmpty()) return nullptr;
    return qobject_cast<canvas::DuderevCanvas*>(s->views().first());
}

int NodeBackPanel::_find_param_idx(int row) const {
    // By identity: two parameters of one name keep separate rows.
    if (!node_ || row < 0 || row >= int(mappings.size())) return -1;
    // Compares addresses, which works because mappings refers to the node's own vector. The
    // address is taken anew on each call, so a reallocation of the vector does no harm. A list
    // that is not the node's gives -1.
    const nodes::ParamMapping* wanted = &mappings[size_t(row)];
    for (size_t i = 0; i < node_->param_mappings.size(); ++i)
        if (&node_->param_mappings[i] == wanted) return int(i);
    return -1;
}

void NodeBackPanel::_log_warning(const QString& text) const {
    if (canvas::DuderevCanvas* view = _get_canvas()) emit view->log_requested(text, QStringLiteral("WARN"));
}

// Called after a mapping has been changed, never before, since listeners read the new state.
// Inside a capsule the owner's ports are synced first, so they are current when mapping_changed
// goes out.
void NodeBackPanel::_notify_canvas() {
    if (!node_ || !node_->scene()) return;
    if (auto* inner = dynamic_cast<nodes::CapsuleScene*>(node_->scene()); inner && inner->owner_capsule)
        inner->owner_capsule->sync_ports();
    if (canvas::DuderevCanvas* view = _get_canvas()) emit view->mapping_changed();
}

void NodeBackPanel::_flash_field(QLineEdit* field, bool slot_field) {
    if (!field) return;
    // The reject style is the resting style with only the border colour swapped, so the field
    // keeps its size while it flashes.
    QString flashed = default_style(slot_field);
    flashed.replace(nc::color("COLOR_BORDER_IDLE").name(), nc::color("COLOR_VALIDATION_REJECT").name());
    field->setStyleSheet(flashed);
    QPointer<QLineEdit> guard(field);
    QPointer<NodeBackPanel> self(this);
    // The field is the timer's context object, so the callback is dropped if the field goes first;
    // the guards also cover the panel. The resting style is built when the timer fires, so it uses
    // the colours of that moment.
    QTimer::singleShot(nc::integer("VALIDATION_FLASH_DURATION_MS"), field, [guard, self, slot_field] {
        if (guard && self) guard->setStyleSheet(self->default_style(slot_field));
    });
}

// Lights up the field on another module that the check reported. Nothing happens if that module
// has no NodeBackPanel or the index lies beyond its rows.
void NodeBackPanel::_flash_remote_field(ModuleNode* other, int index, bool slot_field) {
    if (!other || index < 0) return;
    auto* panel = dynamic_cast<NodeBackPanel*>(other->back_panel);
    if (!panel || index >= int(panel->inputs.size())) return;
    const Row& r = panel->inputs[size_t(index)];
    panel->_flash_field(slot_field ? r.slot : r.name, slot_field);
}

// Shared ending for a refused name or slot edit. The mapping was not touched yet, so only the
// field has to go back to the previous text.
void NodeBackPanel::_reject(int row, bool slot_field, const QString& previous, const canvas::MappingCheck& check) {
    QLineEdit* field = slot_field ? inputs[size_t(row)].slot : inputs[size_t(row)].name;
    {
        // Without the blocker, setText would emit textChanged and start the debounce timer for a
        // value nobody typed.
        const QSignalBlocker block(field);
        field->setText(previous);
    }
    _flash_field(field, slot_field);
    if (check.node && check.index >= 0) _flash_remote_field(check.node, check.index, slot_field);
    _log_warning((slot_field ? QStringLiteral("Auto ID rejected: %1") : QStringLiteral("Auto name rejected: %1"))
                     .arg(check.message));
}

QString NodeBackPanel::clean_slot_text(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // The minus counts only as the very first character of the raw text: "-1-2x" becomes
        // "-12", while "a-5" becomes "5". The result can be empty or a lone "-", which
        // _apply_auto_id handles.
        if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (i == 0 && c == QLatin1Char('-'))) out += c;
    }
    return out;
}

// ---------------------------------------------------------------- the name field

void NodeBackPanel::set_title_silently(const QString& name) {
    // With the signal blocked, rename_callback does not run, so a caller that has already renamed
    // the node gets no second rename.
    const QSignalBlocker block(title_input);
    title_input->setText(name);
    _accepted_title = name;
}

// Renames on every keystroke, before the text is accepted. _on_title_committed therefore has to
// undo the rename if it refuses the final text.
void NodeBackPanel::_on_title_changed(const QString& text) {
    if (_is_updating) return;
    if (rename_callback) rename_callback(text);
}

void NodeBackPanel::_on_title_committed() {
    const QString text = title_input->text();
    auto* inner = node_ ? dynamic_cast<nodes::CapsuleScene*>(node_->scene()) : nullptr;
    canvas::DuderevCanvas* view = _get_canvas();
    // Applies only to a text label inside a capsule scene that is given the reserved description
    // name. The canvas lookup receives this node as well, and a label found by it means the name
    // is taken.
    if (node_ && inner && node_->cpp_type == nodes::TEXT_LABEL_TYPE && text == nodes::CAPSULE_DESCRIPTION_NAME && view &&
        view->_capsule_description_label(inner, node_)) {
        {
            const QSignalBlocker block(title_input);
            title_input->setText(_accepted_title);
        }
        // The keystrokes have already passed the refused name to the callback, and the blocked
        // setText above sends nothing, so the accepted name must be passed on explicitly.
        if (rename_callback) rename_callback(_accepted_title);
        _log_warning(QStringLiteral("Only one Capsule Description allowed per Capsule"));
        return;
    }
    // From here on this is the name a later refusal falls back to. The capsule's description is
    // refreshed on any accepted commit, since a label may have just gained or lost the reserved
    // name.
    _accepted_title = text;
    if (inner && view && inner->owner_capsule) view->_refresh_capsule_description(inner->owner_capsule);
}

// ---------------------------------------------------------------- rows

void NodeBackPanel::_on_auto_check(int row, bool checked) {
    if (_is_updating || row < 0 || row >= int(inputs.size()) || row >= int(mappings.size())) return;
    const Row& r = inputs[size_t(row)];
    if (checked) {
        // Ticking makes the row active: its slot and name must then be free,
        // as an edit of either field would require.
        if (canvas::DuderevCanvas* view = _get_canvas()) {
            const int index = _find_param_idx(row);
            const nodes::ParamMapping& m = mappings[size_t(row)];
            // The slot is tested first and the name only if the slot passed, so slot_field ends up
            // naming the field that failed. With both taken, only the slot is reported.
            canvas::MappingCheck check = view->validate_auto_id(m.auto_id, node_, index);
            bool slot_field = true;
            if (check.accepted) {
                check = view->validate_auto_name(m.auto_name, node_, index);
                slot_field = false;
            }
            if (!check.accepted) {
                {
                    // Unticking would otherwise emit toggled and run this handler again as if the
                    // user had switched the parameter off.
                    const QSignalBlocker block(r.automate);
                    r.automate->setChecked(false);
                }
                _flash_field(slot_field ? r.slot : r.name, slot_field);
                if (check.node && check.index >= 0) _flash_remote_field(check.node, check.index, slot_field);
                _log_warning((slot_field ? QStringLiteral("Auto ID rejected: %1") : QStringLiteral("Auto name rejected: %1"))
                                 .arg(check.message));
                return;
            }
        }
    }
    // Reached when unticking, which needs no check, or once both checks have passed. A refused
    // tick returns earlier and leaves auto_expose and the fields as they were.
    r.name->setEnabled(checked);
    r.slot->setEnabled(checked);
    mappings[size_t(row)].auto_expose = checked;
    _notify_canvas();
}

void NodeBackPanel::_on_preset_check(int row, bool checked) {
    if (_is_updating || row < 0 || row >= int(mappings.size())) return;
    mappings[size_t(row)].preset_bind = checked;
    _notify_canvas();
}

void NodeBackPanel::_restart_auto_name_timer(int row) {
    if (_is_updating || row < 0 || row >= int(_auto_name_timers.size())) return;
    // Starting a running timer restarts it, so the value is applied only after the typing has
    // paused for the full debounce time.
    _auto_name_timers[size_t(row)]->start();
}

void NodeBackPanel::_restart_auto_id_timer(int row) {
    if (_is_updating || row < 0 || row >= int(_auto_id_timers.size())) return;
    _auto_id_timers[size_t(row)]->start();
}

void NodeBackPanel::_apply_auto_id(int row) {
    if (row < 0 || row >= int(mappings.size()) || row >= int(inputs.size())) return;
    // Covers the case where editingFinished arrives before the timeout, which would otherwise
    // apply the field again.
    _auto_id_timers[size_t(row)]->stop();
    nodes::ParamMapping& m = mappings[size_t(row)];
    const int prev = m.auto_id;
    QLineEdit* field = inputs[size_t(row)].slot;
    const QString cleaned = clean_slot_text(field->text());
    bool ok = false;
    const int value = cleaned.toInt(&ok);
    // Text without a usable number is put back quietly, with no flash or log line. That includes
    // digits too large for an int, where toInt reports failure.
    if (cleaned.isEmpty() || cleaned == QLatin1String("-") || !ok) {
        const QSignalBlocker block(field);
        field->setText(QString::number(prev));
        return;
    }
    // An unchanged value returns before validation and notification, so merely leaving the field
    // costs nothing.
    if (value == prev) return;
    canvas::DuderevCanvas* view = _get_canvas();
    if (!view) {
        m.auto_id = value;
        _notify_canvas();
        return;
    }
    // The node and the row's index tell the canvas which mapping is being edited. The record is
    // written only after acceptance.
    const canvas::MappingCheck check = view->validate_auto_id(value, node_, _find_param_idx(row));
    if (!check.accepted) {
        _reject(row, true, QString::number(prev), check);
        return;
    }
    m.auto_id = value;
    _notify_canvas();
}

// Follows the same path as _apply_auto_id but takes the text as typed, with no cleaning; an empty
// name is also passed to the canvas check.
void NodeBackPanel::_apply_auto_name(int row) {
    if (row < 0 || row >= int(mappings.size()) || row >= int(inputs.size())) return;
    _auto_name_timers[size_t(row)]->stop();
    nodes::ParamMapping& m = mappings[size_t(row)];
    const QString text = inputs[size_t(row)].name->text();
    const QString prev = m.auto_name;
    if (text == prev) return;
    canvas::DuderevCanvas* view = _get_canvas();
    if (!view) {
        m.auto_name = text;
        _notify_canvas();
        return;
    }
    const canvas::MappingCheck check = view->validate_auto_name(text, node_, _find_param_idx(row));
    if (!check.accepted) {
        _reject(row, false, prev, check);
        return;
    }
    m.auto_name = text;
    _notify_canvas();
}

void NodeBackPanel::update_from_mappings() {
    // Edits still waiting on a timer are dropped, because the reload replaces the text they would
    // have applied.
    for (QTimer* t : _auto_name_timers) t->stop();
    for (QTimer* t : _auto_id_timers) t->stop();
    _is_updating = true;
    for (size_t i = 0; i < inputs.size() && i < mappings.size(); ++i) {
        const Row& r = inputs[i];
        const nodes::ParamMapping& m = mappings[i];
        // The blockers silence the widgets' own signals, and _is_updating makes the change
        // handlers return early if they are reached some other way during the reload.
        const QSignalBlocker b1(r.automate), b2(r.name), b3(r.slot), b4(r.preset_bind);
        r.automate->setChecked(m.auto_expose);
        r.name->setText(m.auto_name);
        r.slot->setText(QString::number(m.auto_id));
        r.preset_bind->setChecked(m.preset_bind);
        r.name->setEnabled(m.auto_expose);
        r.slot->setEnabled(m.auto_expose);
    }
    _is_updating = false;
}

void install_back_panel_service() {
    nodes::node_services().build_back_panel = [](ModuleNode& node) -> QGraphicsItem* {
        auto* panel = new NodeBackPanel(node.name, node.param_mappings, &node);
        ModuleNode* target = &node;
        // The callback is set after construction, which is early enough because the constructor
        // fills the title before connecting its signal. The panel is a child item of the node, so
        // a plain pointer to the node is enough.
        panel->rename_callback = [target](const QString& name) { target->set_custom_name(name); };
        return panel;
    };
}

}  // namespace duderev::back_panel
