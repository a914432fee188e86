// The row picker of the Browser's Sample Assets table: steps through or
// picks the samples of a row's folder (nested below the module's sample root,
// or flat in the sample's own folder) and applies every change through the
// module's own sample picker. It lists its folder only when first opened or
// stepped. UI thread only.
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "tools/generator_tovra_duderev/faces/audio_ui.h"

class QPushButton;

namespace duderev::nodes {
class ModuleNode;
}

namespace duderev::tree {

class BindingTreeWindow;
class TableSampleWidget;

// A combo box whose popup goes through the nested menu in nested mode.
class _NestedSampleComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit _NestedSampleComboBox(TableSampleWidget* owner);
    void showPopup() override;
    void show_own_popup() { QComboBox::showPopup(); }

private:
    TableSampleWidget* owner_;
};

class TableSampleWidget : public QWidget {
    Q_OBJECT
public:
    TableSampleWidget(nodes::ModuleNode* module, int param_index, const QString& stored_path,
                      BindingTreeWindow* browser);

    QPointer<nodes::ModuleNode> module;
    int param_index;
    QString stored_path;
    QPointer<BindingTreeWindow> browser;
    QStringList file_list;  // root-relative entries (nested) or bare names (flat)
    int current_index = 0;
    bool scanned = false;
    QString scan_problem;  // why a flat folder could not be listed

    QPushButton* load_btn = nullptr;
    QPushButton* prev_btn = nullptr;
    QPushButton* next_btn = nullptr;
    _NestedSampleComboBox* combo = nullptr;
    QPointer<faces::_NestedSamplePopup> popup;

    void _ensure_scanned();
    void _scan_path(const QString& path);
    // ".wav" files (any letter case) below `folder`: at each level the
    // subfolders first, each walked completely, then the files, both in
    // natural order; "/" relative paths. Unreadable folders give nothing.
    static QStringList _flatten_tree(const QString& folder);
    // Shortened display: longer than 14 characters shows 12 and "..".
    static QString _shorten(const QString& name);
    void _on_prev();
    void _on_next();
    void _on_browse_clicked();
    void _on_combo_changed(int index);
    faces::SampleMenuTree _build_menu_tree() const;
    bool _show_nested_menu();
    void _on_menu_pick(int index);
    bool _has_nested_root() const;
    void _seed_combo_display();
    Q_INVOKABLE void _apply_theme();
    void _open_list();

private:
    faces::NodeFilePicker* picker() const;
    QString flat_folder() const;
    void step(int delta);
};

}  // namespace duderev::tree
