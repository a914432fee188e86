// The Browser: the modular tool's side window over the open patch and the
// library. Four pages behind a row of icon tabs (Library, Patch Tree, Sample
// Assets, Patch Tags). The tool builds two of them, one pinned into its own
// layout and one detached as a window of its own; the shell shows one at a
// time and swaps them. Both work on the one canvas and the one tool; each
// keeps only its own view state. UI thread only.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/dock_panel.h"
#include "tools/generator_tovra_duderev/tree/library_index.h"

class QButtonGroup;
class QMenu;
class QPoint;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QTableWidget;
class QTimer;
class QUrl;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QGraphicsScene;
class QVBoxLayout;

namespace duderev {
class GeneratorTovraDuderevTool;
namespace canvas {
class DuderevCanvas;
}
namespace nodes {
class ModuleNode;
struct ParamMapping;
}  // namespace nodes
}  // namespace duderev

namespace duderev::tree {

class FlowLayout;

// Copies a file with its time stamps and permission bits; throws on failure.
void _copy_sample_file(const QString& source, const QString& destination);

// The desktop and dialog services the pages use, replaceable for tests.
struct BrowserHooks {
    // Starts a program with an argument list (never through a shell).
    std::function<bool(const QString& program, const QStringList& arguments)> start_program;
    // Hands an address to the desktop's web browser.
    std::function<bool(const QUrl& url)> open_url;
    // A folder dialog: (parent, title, start folder) -> the folder or empty.
    std::function<QString(QWidget* parent, const QString& title, const QString& start)> choose_folder;
    // A Yes/No question: true only for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask_yes_no;
    // Copies a sample with its time stamps and permission bits; throws on failure.
    std::function<void(const QString& source, const QString& destination)> copy_file;
    static BrowserHooks& instance();
};

class BindingTreeWindow : public TreeDockPanel {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    static constexpr int _PAGE_LIBRARY = 0;
    static constexpr int _PAGE_TREE = 1;
    static constexpr int _PAGE_SAMPLES = 2;
    static constexpr int _PAGE_TAGGING = 3;

    static constexpr const char* FILTER_ALL = "all";
    static constexpr const char* FILTER_AUTOMATION = "automation";
    static constexpr const char* FILTER_PRESET = "preset";
    static constexpr const char* FILTER_EITHER = "either";
    struct FilterOption {
        const char* text;
        const char* mode;
    };
    static constexpr std::array<FilterOption, 4> _FILTER_OPTIONS = {{{"Show All", FILTER_ALL},
                                                                     {"Automation IDs", FILTER_AUTOMATION},
                                                                     {"Preset Binds", FILTER_PRESET},
                                                                     {"Either", FILTER_EITHER}}};

    // The parent defaults to the tool.
    BindingTreeWindow(canvas::DuderevCanvas* canvas, GeneratorTovraDuderevTool* main_app, bool pinned = false,
                      QWidget* parent = nullptr);

    // ---- what the shell and the tool reach
    QComboBox* filter_combo() override { return filter_combo_; }
    QVariant filter_mode() const override { return _filter_mode; }
    void set_filter_mode(const QVariant& mode) override;
    void refresh_tree() override;
    void apply_tag_state(const Json& tags) override;
    QSplitter* lib_split() override { return _lib_split; }
    // Re-styles against the current theme; the shell's theme walk calls it.
    Q_INVOKABLE void _apply_theme();

    QPointer<canvas::DuderevCanvas> canvas;
    GeneratorTovraDuderevTool* main_app = nullptr;

    // ---- frame
    int current_page() const;
    void _switch_page(int index);
    QPushButton* pin_btn = nullptr;
    QLabel* pinned_header = nullptr;
    QButtonGroup* tab_group = nullptr;
    std::array<QPushButton*, 4> tab_buttons{};
    QStackedWidget* pages = nullptr;
    QSplitter* _lib_split = nullptr;  // built with the Library page
    // Called when the Library page is shown; they build its contents once.
    void _lib_ensure_built();
    void _dlc_ensure_loaded();

    // ---- Library page (library_page.cpp)
    QString _lib_search_text;
    std::optional<QString> _lib_sel_brand, _lib_sel_bank, _lib_sel_sub_bank;
    std::set<QString> _lib_sel_types;
    std::set<std::pair<QString, QString>> _lib_sel_subtypes;
    std::set<QString> _lib_sel_characters;
    std::shared_ptr<LibraryIndex> _lib_index;
    std::vector<LibraryEntry> _lib_results_entries;  // the rows of lib_results, in order
    const LibraryEntry* _lib_entry_of(QListWidgetItem* item) const;
    int _lib_build_count = 0;  // index builds run by this page
    QLineEdit* lib_search = nullptr;
    QListWidget* lib_results = nullptr;
    QPushButton* lib_clear_btn = nullptr;
    QPushButton* lib_refresh_btn = nullptr;
    FlowLayout* lib_brand_flow = nullptr;
    FlowLayout* lib_bank_flow = nullptr;
    FlowLayout* lib_sub_bank_flow = nullptr;
    FlowLayout* lib_type_flow = nullptr;
    FlowLayout* lib_character_flow = nullptr;
    QVBoxLayout* lib_subtype_block = nullptr;
    QTimer* _lib_search_timer = nullptr;
    FilterState _lib_current_filter_state() const;
    void _lib_refresh();
    void _lib_reset_filters();
    void _lib_rebuild_filters();
    void _lib_apply_filter();
    void _lib_fill_flow(FlowLayout* flow, const QStringList& labels, const std::function<bool(const QString&)>& checked,
                        void (BindingTreeWindow::*handler)(const QString&, bool));
    void _lib_on_search_changed(const QString& text);
    void _lib_on_brand_toggled(const QString& label, bool checked);
    void _lib_on_bank_toggled(const QString& label, bool checked);
    void _lib_on_sub_bank_toggled(const QString& label, bool checked);
    void _lib_on_type_toggled(const QString& label, bool checked);
    void _lib_on_character_toggled(const QString& label, bool checked);
    void _lib_on_subtype_toggled(const QString& type, const QString& subtype, bool checked);
    void _lib_on_result_activated(QListWidgetItem* item);
    // The menu is returned (shown by the handler) so that tests can read it.
    QMenu* _lib_result_menu(const QPoint& pos);
    void _lib_on_result_context_menu(const QPoint& pos);
    void _lib_apply_list_style();

    // ---- Expansions strip (library_page.cpp)
    bool _dlc_loaded = false;
    QHBoxLayout* dlc_strip = nullptr;
    QWidget* _build_dlc_pane();
    void _dlc_populate();

    // ---- Sample Assets (sample_assets.cpp)
    struct MissingSample {
        QPointer<nodes::ModuleNode> module;
        int param_index = -1;
        QString file_name;
        QString stored_path;
    };
    struct SampleRow {
        QPointer<nodes::ModuleNode> module;
        int param_index = -1;
        QString stored_path;
    };
    std::vector<SampleRow> _sample_rows;  // the table's rows, in order
    using SampleKey = std::tuple<int, int, QString>;  // node id, parameter index, stored path
    QTableWidget* sample_table = nullptr;
    QPushButton* locate_btn = nullptr;
    QPushButton* collect_btn = nullptr;
    QCheckBox* collect_folder_chk = nullptr;
    QCheckBox* rename_collisions_chk = nullptr;
    std::vector<MissingSample> _missing_samples;
    std::set<SampleKey> _current_missing;
    std::set<SampleKey> _warned_missing;
    void _samples_begin_refresh();
    void _samples_end_refresh();
    void _add_sample_rows(nodes::ModuleNode* module);
    void _locate_missing_samples();
    void _collect_samples();
    QMenu* _sample_menu(const QPoint& pos);
    void _on_sample_context_menu(const QPoint& pos);
    void _reveal_in_explorer(const QString& path);
    void _update_sample(nodes::ModuleNode* module, int param_index, const QString& new_path,
                        const std::optional<QString>& new_root = std::nullopt);
    QString _patch_folder() const;
    QString _resolve_absolute_path(const QString& stored) const;
    QString _recover_portable_sample_path(const QString& stored) const;

    // ---- Patch Tree
    QString _filter_mode = QString::fromLatin1(FILTER_ALL);
    QComboBox* filter_combo_ = nullptr;
    QTreeWidget* tree = nullptr;
    bool _tree_populated = false;
    QIcon _icon_capsule, _icon_module;
    void _rebuild_tree_icons();
    void _on_filter_changed(int index);
    bool _mapping_matches_filter(const nodes::ParamMapping& mapping) const;
    void _populate_scene(QGraphicsScene* scene, QTreeWidgetItem* parent);
    void _remove_tree_item(QTreeWidgetItem* parent, QTreeWidgetItem* item);
    // `box` is the row's Automate box, unticked again when the stored slot or
    // name conflicts with another exposed mapping.
    void _on_auto_toggled(bool state, nodes::ModuleNode* module, nodes::ParamMapping* mapping, QLineEdit* name_field,
                          QLineEdit* id_field, QCheckBox* box = nullptr);
    void _on_auto_name_changed(const QString& text, nodes::ModuleNode* module, nodes::ParamMapping* mapping,
                               QLineEdit* field);
    void _on_auto_id_changed(const QString& text, nodes::ModuleNode* module, nodes::ParamMapping* mapping,
                             QLineEdit* field);
    void _on_preset_toggled(bool state, nodes::ModuleNode* module, nodes::ParamMapping* mapping);
    static int _find_param_idx(const nodes::ModuleNode* module, const nodes::ParamMapping* mapping);
    void _sync_node(nodes::ModuleNode* module);

    // ---- Patch Tags
    bool _applying_tags = false;
    QLineEdit* tag_product = nullptr;
    QLineEdit* tag_bank = nullptr;
    QLineEdit* tag_sub_bank = nullptr;
    QLineEdit* tag_brand = nullptr;
    QLineEdit* tag_author = nullptr;
    QPlainTextEdit* tag_comment = nullptr;
    QButtonGroup* tags_subtab_group = nullptr;
    QStackedWidget* tags_stack = nullptr;
    QVBoxLayout* subtype_block = nullptr;
    QPushButton* tags_clear_btn = nullptr;
    std::set<QString> _sel_types;
    std::set<std::pair<QString, QString>> _sel_subtypes;
    std::set<QString> _sel_characters;
    QWidget* _build_tagging_page();
    QWidget* _build_tags_subpage();
    void _on_type_toggled(const QString& type, bool state);
    void _on_subtype_toggled(const QString& type, const QString& subtype, bool state);
    void _on_character_toggled(const QString& character, bool state);
    void _rebuild_subtype_sections();
    void _on_tags_clear();
    Json _read_tag_widgets() const;
    void _commit_tags();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* _build_library_page();
    QWidget* _build_tree_page();
    QWidget* _build_samples_page();
    void _on_tab_changed(int index);
    void _log(const QString& message, const QString& level) const;
    void _restyle_tab_buttons();
};

}  // namespace duderev::tree
