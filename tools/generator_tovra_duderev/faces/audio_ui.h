// The sample folder picker of the sampler modules and its nested folder
// popup (also used by the Browser's sample table). The picker lists a folder
// tree in the engine's own listing order, so the position the engine applies
// names the same file on both sides. UI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <vector>

#include "face_control.h"
#include "node_combo.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace duderev {
class CanvasHost;
}

namespace duderev::faces {

// One level of the nested sample map, in insertion order: a folder holds its
// own level, a sample its flat position in the picker's list.
struct SampleMenuEntry {
    QString name;
    bool folder = false;
    int index = -1;
    std::vector<SampleMenuEntry> children;
};
using SampleMenuTree = std::vector<SampleMenuEntry>;

// The nested map of a list of "/"-separated relative paths, in list order; a
// later entry of the same name replaces an earlier one in its place.
SampleMenuTree build_sample_menu_tree(const QStringList& file_list);

// The folder-by-folder popup of a sample list: folders open and close, a
// sample row closes the popup and hands its flat index to the pick callback.
class _NestedSamplePopup : public QDialog {
    Q_OBJECT
public:
    static constexpr int _WIDTH = 260;
    static constexpr int _ROW_H = 20;
    static constexpr int _MAX_ROWS = 12;

    _NestedSamplePopup(const SampleMenuTree& tree, std::function<void(int)> on_pick, QWidget* parent = nullptr);

    // Moves the popup to `pos` kept inside the screen's available area, and shows it.
    void show_at(const QPoint& pos);

    QTreeWidget* tree = nullptr;
    // The number of rows the popup shows at its current height.
    int visible_rows() const;

private:
    void _build_items(const SampleMenuTree& level, QTreeWidgetItem* parent);
    void _apply_height();
    void _clamp_on_screen();
    void _on_item_clicked(QTreeWidgetItem* item);

    std::function<void(int)> on_pick_;
};

class NodeFilePicker;

// The picker's list box: in root mode its list is the nested popup.
class _FileComboBox : public _CustomComboBox {
    Q_OBJECT
public:
    explicit _FileComboBox(NodeFilePicker* picker);
    void showPopup() override;

    NodeFilePicker* proxy_ref;
};

class NodeFilePicker : public FaceControl {
    Q_OBJECT
public:
    NodeFilePicker(const QString& name, const QString& default_value, int p_idx,
                   const QString& tooltip = QString(), QGraphicsItem* parent = nullptr);

    QString value;
    QString sample_root;
    QStringList file_list;
    QString current_folder;
    int current_index = 0;
    QPointer<_NestedSamplePopup> _nested_popup;

    QLabel* label = nullptr;
    QPushButton* browse_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* prev_btn = nullptr;
    QPushButton* next_btn = nullptr;
    _FileComboBox* combo = nullptr;

    QVariant current_value() const override { return value; }
    // Stores the value and rebuilds the list; emits nothing.
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;

    // Why the chosen file cannot be played, shown in the label in the
    // error colour with what to do in the tooltip; empty clears it.
    QString problem, problem_detail;
    void show_problem(const QString& short_text, const QString& detail);

    // Points the picker at a folder as Browse does, and emits fileSelected.
    void set_folder(const QString& folder, CanvasHost* tool = nullptr);

    // The ".wav" files below `root` as root-relative "/" paths: each folder's
    // subfolders first, then its own files, names in the engine's order.
    static QStringList _flatten_tree(const QString& root);
    // The nested map of file_list: folder names to maps, file names to positions.
    SampleMenuTree _build_menu_tree() const;
    // The root joined with an entry by "/"; the entry alone without a root.
    QString _compose_sample_value(const QString& entry) const;
    // An entry as the list box shows it (long ones cut to 25 characters and "..").
    static QString _display_text(const QString& entry);
    // The tool of the first canvas showing the picker's module, looking out
    // through capsules; null when there is none.
    CanvasHost* _resolve_main_app() const;

    void _scan_path(const QString& path);
    void _notify_siblings(int i, bool emit_signal);

    // The user actions.
    void _on_file_clicked();
    void _on_clear_clicked();
    void _on_prev_clicked();
    void _on_next_clicked();
    void _on_combo_changed(int index);
    void _show_nested_menu();
    void _on_menu_pick(int index);

    // The folder chooser Browse opens: (parent, title, start folder) -> the
    // chosen folder or empty. Replaceable so that tests need no dialog.
    using FolderChooser = std::function<QString(QWidget*, const QString&, const QString&)>;
    static FolderChooser& folder_chooser();

private:
    bool root_mode() const { return !sample_root.isEmpty(); }
    QString resolved(const QString& path, CanvasHost* tool) const;
};

}  // namespace duderev::faces
