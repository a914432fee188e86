// The Browser's Patch Tree page: every module of the open patch, capsule
// contents included, with one row per parameter that edits its
// host-automation mapping in place.
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <algorithm>

#include "settings/icons.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"
#include "tools/generator_tovra_duderev/helpers/fitted_text.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/tree/binding_tree_window.h"
#include "tools/generator_tovra_duderev/tree/tree_styles.h"

namespace duderev::tree {

namespace nc = node_constants;
using nodes::ModuleNode;
using nodes::ParamMapping;

namespace {

// Sets a flag for a scope and puts the previous value back.
class FlagScope {
public:
    // The old value is saved before the new one goes in, so scopes can nest: an inner scope that
    // ends while an outer one is still open puts back true, not false.
    FlagScope(bool& flag, bool value) : flag_(flag), previous_(flag) { flag_ = value; }
    ~FlagScope() { flag_ = previous_; }
    // A copy would write the old value back a second time when it ends, so copying is ruled out.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    bool previous_;
};

// Module rows keep their node_id in column 0 under this role. Parameter rows leave it unset, and
// refresh_tree tells the two kinds of row apart by that.
constexpr int kNodeIdRole = Qt::UserRole;

}  // namespace

QWidget* BindingTreeWindow::_build_tree_page() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* top = new QHBoxLayout();
    top->addWidget(_tab_title_label(QStringLiteral("Patch Tree")));
    top->addStretch();
    filter_combo_ = new QComboBox(page);
    for (const FilterOption& option : _FILTER_OPTIONS) filter_combo_->addItem(QString::fromLatin1(option.text));
    filter_combo_->setCurrentIndex(0);
    filter_combo_->setMaxVisibleItems(10);
    auto* popup = new QListView(filter_combo_);
    popup->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    filter_combo_->setView(popup);
    // The delegate is installed on the popup's view, so it is set after setView has put the new
    // list in place.
    filter_combo_->setItemDelegate(new QStyledItemDelegate(filter_combo_));
    filter_combo_->setToolTip(QStringLiteral(
        "Filter the Patch Tree to show only parameters bound to Automation, UI, or either. Nodes with no matching "
        "parameters are hidden when a filter is active."));
    // Connected after the items and the index are set, so filling the box does not call
    // _on_filter_changed while the page is half built.
    connect(filter_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { _on_filter_changed(index); });
    top->addWidget(filter_combo_);
    layout->addLayout(top);

    tree = new QTreeWidget(page);
    tree->setColumnCount(5);
    tree->setHeaderLabels({QStringLiteral("Node / Parameter"), QStringLiteral("Automate"), QStringLiteral("Auto Name"),
                           QStringLiteral("Auto ID"), QStringLiteral("Preset Bind")});
    tree->setColumnWidth(0, 220);
    tree->setColumnWidth(1, 80);
    tree->setColumnWidth(3, 80);
    tree->setColumnWidth(4, 80);
    layout->addWidget(tree, 1);
    return page;
}

// Rows take these icons when _populate_scene builds them, so rows that already exist keep the old
// ones until refresh_tree runs.
void BindingTreeWindow::_rebuild_tree_icons() {
    _icon_capsule = icon(nc::text("ICON_CAPSULE"), nc::color("COLOR_AUDIO"));
    _icon_module = icon(nc::text("ICON_MODULE"), nc::color("COLOR_ICON_BRIGHT"));
}

// Stores the mode without rebuilding the rows or moving the combo box. The caller has to run
// refresh_tree before the new mode shows.
void BindingTreeWindow::set_filter_mode(const QVariant& mode) { _filter_mode = mode.toString(); }

void BindingTreeWindow::_on_filter_changed(int index) {
    // An index outside the option table, such as the -1 a combo box reports when nothing is
    // selected, falls back to showing everything.
    _filter_mode = index >= 0 && index < int(_FILTER_OPTIONS.size())
                       ? QString::fromLatin1(_FILTER_OPTIONS[size_t(index)].mode)
                       : QString::fromLatin1(FILTER_ALL);
    refresh_tree();
}

bool BindingTreeWindow::_mapping_matches_filter(const ParamMapping& mapping) const {
    if (_filter_mode == QLatin1String(FILTER_AUTOMATION)) return mapping.auto_expose;
    if (_filter_mode == QLatin1String(FILTER_PRESET)) return mapping.preset_bind;
    if (_filter_mode == QLatin1String(FILTER_EITHER)) return mapping.auto_expose || mapping.preset_bind;
    // FILTER_ALL ends here, and so does any text that is none of the three modes above.
    return true;
}

// Rebuilds the tree from the canvas and fills the sample table in the same pass: _populate_scene
// hands each module to _add_sample_rows between the begin and end calls. Row and editor pointers
// taken before the call must not be used after it.
void BindingTreeWindow::refresh_tree() {
    if (!tree) return;
    // 1.
    const FlagScope building(_is_building, true);
    tree->setUpdatesEnabled(false);
    // Painting is switched back on by a destructor, so it also resumes when something below
    // throws. Being declared after the flag scope, it ends first, while _is_building is still set.
    struct ResumeUpdates {
        QTreeWidget* tree;
        ~ResumeUpdates() { tree->setUpdatesEnabled(true); }
    } resume{tree};

    // 2.
    QSet<int> known, expanded;
    // The ids and open states must be read before clear() deletes the rows that hold them. On the
    // first fill there is nothing to remember.
    if (_tree_populated) {
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            const QVariant id = (*it)->data(0, kNodeIdRole);
            if (!id.isValid()) continue;
            known.insert(id.toInt());
            if ((*it)->isExpanded()) expanded.insert(id.toInt());
        }
    }
    // 3.
    tree->clear();
    _samples_begin_refresh();
    // 4.
    if (canvas && canvas->root_scene) _populate_scene(canvas->root_scene, nullptr);
    // Runs after the whole canvas has been walked, because it compares old warnings with the
    // complete set of samples missing now.
    _samples_end_refresh();
    // 5.
    if (!_tree_populated) {
        tree->expandAll();
        _tree_populated = true;
    } else {
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            const QVariant id = (*it)->data(0, kNodeIdRole);
            if (!id.isValid()) continue;
            // A node stays closed only if it was listed before and closed. With nodes 3 and 5
            // listed and only 3 open, a rebuild that adds node 7 opens 3 and 7 and leaves 5
            // closed. A node that a filter had hidden counts as new when it returns.
            if (expanded.contains(id.toInt()) || !known.contains(id.toInt())) (*it)->setExpanded(true);
        }
    }
}

// Adds one row per module of this scene under parent, or at the top level when parent is null, and
// calls itself for the scene inside each capsule. Expects to run inside refresh_tree, after the
// old rows are cleared.
void BindingTreeWindow::_populate_scene(QGraphicsScene* scene, QTreeWidgetItem* parent) {
    if (!scene) return;
    // 1.
    QList<ModuleNode*> modules;
    for (QGraphicsItem* item : scene->items())
        if (auto* node = dynamic_cast<ModuleNode*>(item); node && node->scene() == scene) modules.push_back(node);
    // items() returns the stacking order, which changes as nodes are raised. Sorting by node_id
    // keeps the rows in the same order from one rebuild to the next.
    std::sort(modules.begin(), modules.end(),
              [](const ModuleNode* a, const ModuleNode* b) { return a->node_id < b->node_id; });
    const bool filtered = _filter_mode != QLatin1String(FILTER_ALL);

    for (ModuleNode* module : modules) {
        // 2.
        auto* row = new QTreeWidgetItem();
        row->setText(0, QStringLiteral("%1 (ID: %2)").arg(module->name).arg(module->node_id));
        row->setData(0, kNodeIdRole, module->node_id);
        row->setFlags(row->flags() & ~Qt::ItemIsSelectable);
        // Both the flag and the cast must agree. A module marked as a capsule that is not a
        // CapsuleNode gets an ordinary module icon and no nested rows.
        auto* capsule = module->is_capsule ? dynamic_cast<nodes::CapsuleNode*>(module) : nullptr;
        if (capsule) {
            row->setIcon(0, _icon_capsule);
            row->setForeground(0, nc::color("COLOR_AUDIO"));
        } else {
            row->setIcon(0, _icon_module);
        }
        // The row joins the tree before its children are built, because setItemWidget can place an
        // editor only on an item that already belongs to this tree.
        if (parent)
            parent->addChild(row);
        else
            tree->addTopLevelItem(row);
        // Inner modules are added first, so they stand above the capsule's own parameters. The
        // inner call has also removed its unmatched rows by then, which the childCount test below
        // depends on.
        if (capsule && capsule->inner_scene) _populate_scene(capsule->inner_scene, row);

        // 3.
        for (ParamMapping& mapping : module->param_mappings) {
            if (!_mapping_matches_filter(mapping)) continue;
            auto* param_row = new QTreeWidgetItem(row);
            param_row->setText(0, QStringLiteral("  \u21b3 %1").arg(mapping.base_name));

            auto* automate = new QCheckBox();
            automate->setChecked(mapping.auto_expose);
            automate->setStyleSheet(QStringLiteral("margin-left: 15px;"));
            auto* name_field = new helpers::ElidingLineEdit(mapping.auto_name);
            // Name and ID can be edited only while the parameter is exposed. _on_auto_toggled
            // switches both fields together with the check box.
            name_field->setEnabled(mapping.auto_expose);
            auto* id_field = new QLineEdit(QString::number(mapping.auto_id));
            id_field->setEnabled(mapping.auto_expose);
            auto* preset = new QCheckBox();
            preset->setChecked(mapping.preset_bind);
            preset->setStyleSheet(QStringLiteral("margin-left: 15px;"));
            tree->setItemWidget(param_row, 1, automate);
            tree->setItemWidget(param_row, 2, name_field);
            tree->setItemWidget(param_row, 3, id_field);
            tree->setItemWidget(param_row, 4, preset);

            // The handlers hold the module through a QPointer, so an edit that arrives after the
            // module is destroyed does nothing. The mapping is a plain pointer into
            // param_mappings, so that list must keep its elements in place for as long as these
            // rows exist.
            QPointer<ModuleNode> guard(module);
            ParamMapping* m = &mapping;
            connect(automate, &QCheckBox::toggled, this, [this, guard, m, name_field, id_field, automate](bool state) {
                if (guard) _on_auto_toggled(state, guard, m, name_field, id_field, automate);
            });
            connect(name_field, &QLineEdit::textChanged, this, [this, guard, m, name_field](const QString& text) {
                if (guard) _on_auto_name_changed(text, guard, m, name_field);
            });
            connect(id_field, &QLineEdit::textChanged, this, [this, guard, m, id_field](const QString& text) {
                if (guard) _on_auto_id_changed(text, guard, m, id_field);
            });
            connect(preset, &QCheckBox::toggled, this, [this, guard, m](bool state) {
                if (guard) _on_preset_toggled(state, guard, m);
            });
        }

        // 4.
        if (filtered && row->childCount() == 0) {
            _remove_tree_item(parent, row);
            // Taking an item out of the tree hands it to the caller, so it is deleted here.
            delete row;
        }
        // 5.
        _add_sample_rows(module);
    }
}

// Detaches the item without deleting it. An item that is not found under the given parent, or at
// the top level when parent is null, is left as it is.
void BindingTreeWindow::_remove_tree_item(QTreeWidgetItem* parent, QTreeWidgetItem* item) {
    if (!item) return;
    if (parent) {
        const int index = parent->indexOfChild(item);
        if (index >= 0) parent->takeChild(index);
    } else if (tree) {
        const int index = tree->indexOfTopLevelItem(item);
        if (index >= 0) tree->takeTopLevelItem(index);
    }
}

// Compares addresses, not contents, so two mappings with equal values still give different
// indexes. The pointer must come from this module's own list, otherwise the result is -1.
int BindingTreeWindow::_find_param_idx(const ModuleNode* module, const ParamMapping* mapping) {
    if (!module || !mapping) return -1;
    for (size_t i = 0; i < module->param_mappings.size(); ++i)
        if (&module->param_mappings[i] == mapping) return int(i);
    return -1;
}

// ---- row handlers

void BindingTreeWindow::_on_auto_toggled(bool state, ModuleNode* module, ParamMapping* mapping, QLineEdit* name_field,
                                         QLineEdit* id_field, QCheckBox* box) {
    // _is_building is set while a rebuild, a rollback or a sync is running. Changes made to the
    // editors during that time are not user edits and must not reach the mapping.
    if (_is_building || !module || !mapping) return;
    if (state && canvas) {
        // Turning exposure on makes the stored slot and name live: they must be
        // free among the exposed mappings, as a typed edit would have to be.
        const int index = _find_param_idx(module, mapping);
        // The ID is checked first and the name only if the ID passes, so a refused toggle logs one
        // message. The prefix follows whichever check ran last.
        canvas::MappingCheck check = canvas->validate_auto_id(mapping->auto_id, module, index);
        QString prefix = QStringLiteral("Auto ID rejected: %1");
        if (check.accepted) {
            check = canvas->validate_auto_name(mapping->auto_name, module, index);
            prefix = QStringLiteral("Auto name rejected: %1");
        }
        if (!check.accepted) {
            _log(prefix.arg(check.message), QStringLiteral("WARN"));
            if (box) {
                // Clearing the box emits toggled again. The flag makes that nested call return at
                // once, and auto_expose has not been touched yet, so box and mapping agree again.
                const FlagScope building(_is_building, true);
                box->setChecked(false);
            }
            return;
        }
    }
    mapping->auto_expose = state;
    if (name_field) name_field->setEnabled(state);
    if (id_field) id_field->setEnabled(state);
    _sync_node(module);
}

void BindingTreeWindow::_on_preset_toggled(bool state, ModuleNode* module, ParamMapping* mapping) {
    if (_is_building || !module || !mapping) return;
    // Binding to a preset has nothing to validate, so the new state is stored as it comes.
    mapping->preset_bind = state;
    _sync_node(module);
}

void BindingTreeWindow::_on_auto_name_changed(const QString& text, ModuleNode* module, ParamMapping* mapping,
                                              QLineEdit* field) {
    if (_is_building || !module || !mapping) return;
    if (text == mapping->auto_name) return;
    if (canvas) {
        // Runs on every change of the text, so each keystroke is validated by itself and not just
        // the finished name.
        const canvas::MappingCheck check = canvas->validate_auto_name(text, module, _find_param_idx(module, mapping));
        if (!check.accepted) {
            _log(QStringLiteral("Auto name rejected: %1").arg(check.message), QStringLiteral("WARN"));
            const FlagScope building(_is_building, true);
            // The field goes back to the last accepted name. The flag must be set first, since
            // setText emits textChanged and would start this handler again.
            if (field) field->setText(mapping->auto_name);
            return;
        }
    }
    mapping->auto_name = text;
    _sync_node(module);
}

void BindingTreeWindow::_on_auto_id_changed(const QString& text, ModuleNode* module, ParamMapping* mapping,
                                            QLineEdit* field) {
    if (_is_building || !module || !mapping) return;
    const QString cleaned = back_panel::NodeBackPanel::clean_slot_text(text);
    // An emptied field or a lone minus sign is a number still being typed. The mapping keeps its
    // old ID and nothing is logged.
    if (cleaned.isEmpty() || cleaned == QLatin1String("-")) return;
    bool ok = false;
    const int value = cleaned.toInt(&ok);
    // Text that does not fit an int ends here, and the stored ID stays.
    if (!ok) return;
    // Cleaned text that gives the same number, such as 07 for a stored 7, needs neither a check
    // nor a sync.
    if (value == mapping->auto_id) return;
    if (canvas) {
        const canvas::MappingCheck check = canvas->validate_auto_id(value, module, _find_param_idx(module, mapping));
        if (!check.accepted) {
            _log(QStringLiteral("Auto ID rejected: %1").arg(check.message), QStringLiteral("WARN"));
            const FlagScope building(_is_building, true);
            if (field) field->setText(QString::number(mapping->auto_id));
            return;
        }
    }
    mapping->auto_id = value;
    _sync_node(module);
}

// Passes a finished edit on to the other places that show it. The handlers call it after writing
// the mapping, because the panel and the ports are brought up to date from the new values.
void BindingTreeWindow::_sync_node(ModuleNode* module) {
    if (!module) return;
    // 1.
    if (auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(module->back_panel)) panel->update_from_mappings();
    // 2.
    if (auto* inner = dynamic_cast<nodes::CapsuleScene*>(module->scene()); inner && inner->owner_capsule)
        inner->owner_capsule->sync_ports();
    // 3.
    if (canvas) {
        // If a listener changes an editor on this page while the signal runs, the flag keeps that
        // change from being written back as a new edit.
        const FlagScope building(_is_building, true);
        emit canvas->mapping_changed();
    }
}

}  // namespace duderev::tree
