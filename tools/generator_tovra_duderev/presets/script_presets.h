// Script presets of the MIDI Script and DSP Script modules: per kind a
// factory folder and a user folder of plain files, scanned into one merged
// folder tree on every menu open (nothing is cached), a drop-down button
// that loads the picked file through the kind's reader, and a save that
// asks for a name and writes into the user folder. UI thread only.
#pragma once

#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace duderev::presets::script {

// A reader or writer failure: a kind name ("OSError", ...) and a message,
// shown as "kind: message".
struct PresetIoError : std::runtime_error {
    PresetIoError(QString kind_name, QString message)
        : std::runtime_error(message.toStdString()), kind(std::move(kind_name)), text(std::move(message)) {}
    QString kind;
    QString text;
};

// path -> payload; throws PresetIoError (or any exception) on failure.
using ReadFn = std::function<QVariant(const QString& path)>;
// (path, payload); throws on failure.
using WriteFn = std::function<void(const QString& path, const QVariant& payload)>;

struct KindRecord {
    QString factory;    // empty: none
    QString user;       // empty: none
    QString extension;  // with the leading dot, as ".lua"
    ReadFn read_fn;
    WriteFn write_fn;
};

// The kinds of the whole application, written at start-up.
std::map<QString, KindRecord>& SCRIPT_PATHS();

// Stores the record of a kind, replacing any earlier one; a missing reader
// or writer takes the default text one.
void register_kind(const QString& kind, const QString& factory, const QString& user, const QString& extension,
                   ReadFn reader = nullptr, WriteFn writer = nullptr);

// The whole file as strict UTF-8 text (invalid UTF-8 fails).
QVariant _default_read_text(const QString& path);
// Writes a text payload as UTF-8 through a temporary file renamed over the
// target; any other payload fails.
void _default_write_text(const QString& path, const QVariant& payload);

// An ordered folder tree: a folder entry holds its children, a file entry
// its path. Keys are folder names and whole file names.
struct TreeEntry {
    QString key;
    bool folder = false;
    QString path;
    std::vector<TreeEntry> children;
};
using Tree = std::vector<TreeEntry>;

// The matching files under a folder, entries sorted by lower-cased name;
// folders without matching files at any depth are left out. Directory links
// back into the walked path are not followed, and the walk stops at a fixed
// depth.
Tree scan_script_tree(const QString& root, const QString& extension);
// Left to right: same-named folders merge, any other clash is appended
// under the key plus " (alt)" (repeated until free).
Tree merge_trees(const std::vector<Tree>& trees);
// Fills a menu from a tree: folders as submenus, files as actions labelled
// without their extension.
void _populate_menu_from_tree(QMenu* menu, const Tree& tree, const std::function<void(const QString&)>& on_pick);

// A usable file-name stem, or none when the name is refused.
std::optional<QString> _sanitize_preset_name(const QString& name);

// Asks for a name and writes the payload into the kind's user folder; the
// path written, or none when cancelled, refused or failed.
std::optional<QString> save_preset(const QString& kind, const QVariant& payload,
                                   const std::function<void(const QString&)>& on_saved = nullptr);

// The message boxes and the name prompt, replaceable (tests answer them).
struct Dialogs {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    // none when cancelled
    std::function<std::optional<QString>(const QString& title, const QString& label)> get_text;
    // Yes / No with No the default; true only for Yes
    std::function<bool(const QString& title, const QString& text)> ask_yes_no;
};
Dialogs& dialogs();
// Back to the Qt dialogs.
void reset_dialogs();

// A drop-down button that shows the kind's merged preset tree and hands the
// picked file's path and payload to the load callback.
class ScriptPresetButton : public QPushButton {
    Q_OBJECT
public:
    using LoadCallback = std::function<void(const QString& path, const QVariant& payload)>;

    ScriptPresetButton(const QString& kind, LoadCallback on_load, const QString& label = QStringLiteral("Load Preset"),
                       QWidget* parent = nullptr);

    QString kind() const { return kind_; }
    QMenu* menu() const { return menu_; }

    void _on_clicked();
    void _rebuild_menu();
    // The screen point under the button's bottom-left corner through the
    // graphics proxy that embeds it and the view showing it; none when the
    // button is not embedded in a shown scene.
    std::optional<QPoint> _compute_popup_global_pos() const;
    void _on_action_triggered(const QString& path);

private:
    QString kind_;
    LoadCallback on_load_;
    QMenu* menu_;
};

}  // namespace duderev::presets::script
