// The patches menu (recent files and the merged user and factory tree) and
// patch presets: the preset-bound values and sequencer patterns of the open
// patch, saved beside it in "<stem> Presets" and applied back entry by entry
// without ever changing the graph.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "patch_documents.h"
#include "settings/version.h"
#include "tool.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/reshape_layouts.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {
// Used by _after_this_handler. A dialog open for 120 ms is looked at after about 0, 50, 100 and
// 150 ms, so the work starts up to 50 ms after it closes.
constexpr int kModalRetryMs = 50;  // how often queued work looks for a closed dialog
}  // namespace


using Json = nlohmann::ordered_json;
using nodes::ModuleNode;
namespace nc = node_constants;

namespace {

// Read from the shared constants on the first call and kept for the life of the program. Saving
// and loading both ask this list, so they agree on which nodes carry a sequence.
const QList<int>& sequencer_types() {
    static const QList<int> types = [] {
        QList<int> out;
        for (const Json& t : nc::get("SEQUENCER_TYPES")) out.push_back(t.get<int>());
        return out;
    }();
    return types;
}

// Kinds whose preset value is a JSON string, besides the file kind below. A new kind that holds
// text has to be added here: it would be saved as a string, and loading would then skip it as a
// type mismatch.
bool is_text_control(const faces::FaceControl* c) {
    using catalogue::WidgetKind;
    const WidgetKind k = c->kind();
    return k == WidgetKind::Text || k == WidgetKind::PagedText || k == WidgetKind::LineEdit ||
           k == WidgetKind::StringCombo;
}

bool is_file_control(const faces::FaceControl* c) { return c->kind() == catalogue::WidgetKind::File; }


QString file_name_of(const QString& path) { return QFileInfo(path).fileName(); }

// Resolves links, so that two spellings of one file compare equal. A file that does not exist
// gives an empty string, which callers have to rule out before comparing, or two missing files
// would match.
QString canonical_or_empty(const QString& path) {
    if (path.isEmpty()) return {};
    const QString c = QFileInfo(path).canonicalFilePath();
    return c;
}

// A string comes back without quotes; other values become their JSON text, so the number 5 gives
// "5".
QString json_as_text(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QString menu_style() {
    return QStringLiteral(
               "QMenu { background: %1; color: %2; border: 1px solid %3; }"
               " QMenu::item { padding: 4px 20px 4px 20px; }"
               " QMenu::item:selected { background: %4; }"
               " QMenu::item:disabled { color: %5; }")
        .arg(nc::color("COLOR_BG_MID").name(), nc::color("COLOR_TEXT_DEFAULT").name(),
             nc::color("COLOR_BORDER_IDLE").name(), nc::color("COLOR_AUDIO").name(),
             nc::color("COLOR_TEXT_DIM").name());
}

// The submenu belongs to the parent at once but does not show in it until addMenu is called, which
// lets a caller fill it first and delete it if it stays empty.
QMenu* styled_submenu(QMenu* parent, const QString& title) {
    auto* menu = new QMenu(title, parent);
    menu->setStyleSheet(menu_style());
    return menu;
}

}  // namespace

// ---------------------------------------------------------------- natural order

std::vector<std::pair<bool, QString>> GeneratorTovraDuderevTool::_natural_sort_key(const QString& text) {
    // Alternating runs, a non-digit run first (possibly empty); digit runs
    // carry `true` and compare as numbers.
    std::vector<std::pair<bool, QString>> key;
    // The scan begins in the non-digit state, so "10 Pad" yields an empty run, then 10, then "
    // pad". Even places therefore hold text and odd places hold numbers in each key, and
    // natural_less can compare two keys place by place.
    QString run;
    bool digits = false;
    key.reserve(4);
    for (const QChar c : text) {
        // Just the digits 0 to 9 count. QChar's isDigit also accepts the digits of other scripts,
        // which stay part of the text here.
        const bool d = c.isDigit() && c.unicode() < 128;
        if (d != digits) {
            // Text is lowered so that case does not affect the order; digit runs have no case and
            // are kept as they are.
            key.emplace_back(digits, digits ? run : run.toLower());
            run.clear();
            digits = d;
        }
        run += c;
    }
    // The last run has no change of kind after it to close it. For an empty text this adds the
    // single empty run, so a key has at least one entry.
    key.emplace_back(digits, digits ? run : run.toLower());
    return key;
}

// Compares run by run, so "Kick 2" comes before "kick 10": the text runs are equal, and 2 has
// fewer digits than 10. Names that differ only in case or leading zeros, such as "Pad 1" and "pad
// 01", are equal here, and the stable sorts keep them in the order they were listed.
bool GeneratorTovraDuderevTool::natural_less(const QString& a, const QString& b) {
    const auto ka = _natural_sort_key(a), kb = _natural_sort_key(b);
    for (size_t i = 0; i < ka.size() && i < kb.size(); ++i) {
        // One side's flag is enough, because the same place in both keys holds the same kind of
        // run.
        if (ka[i].first) {
            // Whole numbers of any length: compare without leading zeros, then by length.
            QString x = ka[i].second, y = kb[i].second;
            while (x.size() > 1 && x.startsWith(QLatin1Char('0'))) x.remove(0, 1);
            while (y.size() > 1 && y.startsWith(QLatin1Char('0'))) y.remove(0, 1);
            // Without leading zeros the longer number is the larger one, and at equal length the
            // order of the characters is the order of the values. Nothing is converted to an
            // integer, so long runs cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
        } else if (ka[i].second != kb[i].second) {
            return ka[i].second < kb[i].second;
        }
    }
    // All shared runs are equal, so the name with fewer runs goes first: "Pad" before "Pad2".
    return ka.size() < kb.size();
}

// ---------------------------------------------------------------- folders

QString GeneratorTovraDuderevTool::_compute_preset_dir() const {
    // An unsaved patch has no place on disk and so no preset folder; the empty result is how
    // callers recognise that. Only the last ending is cut: "Bass.v2.json" leads to "Bass.v2
    // Presets". The folder need not exist.
    if (_current_file_path.isEmpty()) return {};
    const QFileInfo patch(_current_file_path);
    return patch.dir().filePath(patch.completeBaseName() + QStringLiteral(" Presets"));
}

namespace {

// Subfolders and preset files of a folder, each list in natural order.
std::pair<QStringList, QStringList> preset_level(const QString& folder) {
    QDir dir(folder);
    QStringList subs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList files;
    for (const QString& f : dir.entryList(QDir::Files))
        if (f.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) files << f;
    std::stable_sort(subs.begin(), subs.end(), GeneratorTovraDuderevTool::natural_less);
    std::stable_sort(files.begin(), files.end(), GeneratorTovraDuderevTool::natural_less);
    return {subs, files};
}

// Goes through subfolders before files, in the order _build_presets_menu uses, so stepping through
// presets follows the menu from top to bottom.
void walk_presets(const QString& folder, QStringList& out) {
    const auto [subs, files] = preset_level(folder);
    for (const QString& s : subs) walk_presets(QDir(folder).filePath(s), out);
    for (const QString& f : files) out << QDir(folder).filePath(f);
}

}  // namespace

QStringList GeneratorTovraDuderevTool::_flat_preset_paths() const {
    const QString folder = _compute_preset_dir();
    QStringList out;
    // A patch that has never had a preset saved may have no folder yet, which counts as an empty
    // list and not as an error.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return out;
    walk_presets(folder, out);
    return out;
}

// ---------------------------------------------------------------- patches menu

QMenu* GeneratorTovraDuderevTool::_build_tovras_menu(QWidget* parent) {
    // Builds the recent files first, then one tree made of the user's and the factory folder laid
    // over each other. Files are read from disk on each call, so the menu matches the folders at
    // the moment it is opened.
    auto* menu = new QMenu(parent);
    menu->setStyleSheet(menu_style());
    QMenu* recents = styled_submenu(menu, QStringLiteral("Recents…"));
    menu->addMenu(recents);
    if (_recent_files.isEmpty()) {
        recents->addAction(QStringLiteral("(No recent files)"))->setEnabled(false);
    } else {
        for (const QString& path : _recent_files) {
            QAction* a = recents->addAction(QFileInfo(path).fileName());
            // A file that has been moved or deleted stays in the list but cannot be picked; it
            // becomes usable again once the file is back.
            if (!QFileInfo::exists(path)) {
                a->setEnabled(false);
                continue;
            }
            connect(a, &QAction::triggered, this, [this, path] { _safe_load_tovra(path); });
        }
    }
    menu->addSeparator();

    // The patch shown with a check mark: only one that lies inside a root.
    QString current;
    const QString resolved = canonical_or_empty(_current_file_path);
    for (const QString& root : {tovras_dir, factory_tovras_dir}) {
        const QString r = canonical_or_empty(root);
        // The slash after the root keeps a neighbour out: a patch in "Tovras Old" does not count
        // as lying in "Tovras".
        if (!resolved.isEmpty() && !r.isEmpty() && resolved.startsWith(r + QLatin1Char('/'))) current = resolved;
    }

    // Fills one menu level from several folders at once and tells whether it added anything.
    // Folders of the same name become the roots of one submenu: a "Bass" in both trees shows as a
    // single "Bass" holding the files of both. The lambda refers to locals, so it must not be kept
    // after this function returns.
    std::function<bool(QMenu*, const QStringList&)> populate = [&](QMenu* target, const QStringList& roots) {
        // Full names of folders and files over every root, in root order.
        std::map<QString, QStringList> folder_paths;   // name -> folders of that name, root order
        std::map<QString, QString> file_paths;          // name -> highest-priority file
        std::set<QString> names_with_files;
        for (const QString& root : roots) {
            QDir dir(root);
            if (root.isEmpty() || !dir.exists()) continue;
            for (const QFileInfo& info : dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot)) {
                const QString name = info.fileName();
                if (info.isDir()) {
                    // Folders of this naming hold presets, as _compute_preset_dir names them, and
                    // their files are not patches to open.
                    if (name.contains(QStringLiteral("Presets"))) continue;
                    folder_paths[name].push_back(info.filePath());
                } else if (name.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) {
                    names_with_files.insert(name);
                    // The first root to offer a name keeps it. With the user's folder listed
                    // first, a user's file hides the factory file of the same name at the same
                    // level.
                    if (!file_paths.count(name)) file_paths[name] = info.filePath();
                }
            }
        }
        QStringList folder_names, file_names;
        for (const auto& [name, paths] : folder_paths) folder_names << name;
        for (const QString& name : names_with_files)
            if (!folder_paths.count(name)) file_names << name;
        std::stable_sort(folder_names.begin(), folder_names.end(), natural_less);
        std::stable_sort(file_names.begin(), file_names.end(), natural_less);
        bool added = false, submenu_added = false;
        for (const QString& name : folder_names) {
            QMenu* sub = styled_submenu(target, name);
            // A submenu is attached only once something was put in it, so branches without patches
            // leave no empty entries; the unused menu is deleted here, or it would stay with its
            // parent.
            if (populate(sub, folder_paths[name])) {
                target->addMenu(sub);
                added = submenu_added = true;
            } else {
                delete sub;
            }
        }
        if (submenu_added && !file_names.isEmpty()) target->addSeparator();
        for (const QString& name : file_names) {
            const QString path = file_paths[name];
            QAction* a = target->addAction(QFileInfo(path).completeBaseName());
            a->setCheckable(true);
            // Resolved paths are compared, so the mark also appears when the patch was opened
            // through a link. A current path that is empty marks nothing.
            a->setChecked(!current.isEmpty() && canonical_or_empty(path) == current);
            connect(a, &QAction::triggered, this, [this, path] { _safe_load_tovra(path); });
            added = true;
        }
        return added;
    };
    if (!populate(menu, {tovras_dir, factory_tovras_dir}))
        menu->addAction(QStringLiteral("(No tovras)"))->setEnabled(false);
    return menu;
}

// The menus show without a loop of their own and go once closed; what an
// item asks for runs after the menu's own handler has returned.
void GeneratorTovraDuderevTool::_show_tovras_menu() {
    QMenu* menu = _build_tovras_menu(this);
    // popup returns at once, so the menu cannot live on the stack. It deletes itself on closing;
    // as a child of the tool it would otherwise pile up with each opening.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QWidget* anchor = toolbar ? static_cast<QWidget*>(toolbar->tovras_btn) : nullptr;
    // Opens under its button, or at the mouse pointer when there is no toolbar.
    menu->popup(anchor ? anchor->mapToGlobal(anchor->rect().bottomLeft()) : QCursor::pos());
}

// Returns null for a patch without a file, which callers must check. A saved patch gets a menu
// even when its preset folder is missing or empty, with one disabled line in it.
QMenu* GeneratorTovraDuderevTool::_build_presets_menu(QWidget* parent) {
    const QString folder = _compute_preset_dir();
    if (folder.isEmpty()) return nullptr;
    auto* menu = new QMenu(parent);
    menu->setStyleSheet(menu_style());
    const QString current = canonical_or_empty(_current_preset_path);
    std::function<bool(QMenu*, const QString&)> populate = [&](QMenu* target, const QString& dir) {
        if (!QFileInfo(dir).isDir()) return false;
        const auto [subs, files] = preset_level(dir);
        bool added = false, submenu_added = false;
        for (const QString& s : subs) {
            QMenu* sub = styled_submenu(target, s);
            if (populate(sub, QDir(dir).filePath(s))) {
                target->addMenu(sub);
                added = submenu_added = true;
            } else {
                delete sub;
            }
        }
        if (submenu_added && !files.isEmpty()) target->addSeparator();
        for (const QString& f : files) {
            const QString path = QDir(dir).filePath(f);
            QAction* a = target->addAction(QFileInfo(f).completeBaseName());
            a->setCheckable(true);
            a->setChecked(!current.isEmpty() && canonical_or_empty(path) == current);
            // Loading is put off, so the preset does not start changing modules while the menu is
            // still delivering the click.
            connect(a, &QAction::triggered, this, [this, path] { _after_this_handler([this, path] { _load_preset(path); }); });
            added = true;
        }
        return added;
    };
    if (!populate(menu, folder)) menu->addAction(QStringLiteral("(No presets)"))->setEnabled(false);
    return menu;
}

void GeneratorTovraDuderevTool::_show_presets_menu() {
    QMenu* menu = _build_presets_menu(this);
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QWidget* anchor = toolbar ? static_cast<QWidget*>(toolbar->presets_btn) : nullptr;
    menu->popup(anchor ? anchor->mapToGlobal(anchor->rect().bottomLeft()) : QCursor::pos());
}

// ---------------------------------------------------------------- stepping and the dialog

void GeneratorTovraDuderevTool::_on_preset_step(int direction) {
    const QStringList list = _flat_preset_paths();
    if (list.isEmpty()) return;
    // Resolved once before the loop, so each list entry needs one lookup of its own. The result is
    // empty when no preset is current or its file is gone, and the index then stays at -1.
    const QString current = canonical_or_empty(_current_preset_path);
    int index = -1;
    for (int i = 0; i < list.size() && !current.isEmpty(); ++i)
        if (canonical_or_empty(list[i]) == current) index = i;
    int next;
    // With no current preset, a step forward starts at the first and a step back at the last.
    if (index < 0) next = direction > 0 ? 0 : int(list.size()) - 1;
    else next = ((index + direction) % int(list.size()) + int(list.size())) % int(list.size());
    _load_preset(list[next]);
}

void GeneratorTovraDuderevTool::_save_preset_dialog() {
    const QString folder = _compute_preset_dir();
    // The checks run from cheap to lasting: a patch without a file and a read-only folder are
    // turned down before anything is created on disk.
    if (folder.isEmpty()) {
        context->log(QStringLiteral("Cannot save preset: tovra has not been saved yet."), QStringLiteral("WARN"));
        return;
    }
    if (documents && documents->_read_only_folder(folder)) {
        context->log(QStringLiteral("Cannot save preset: a factory patch's presets are read-only; save the patch "
                                    "in your Tovras folder first."),
                     QStringLiteral("WARN"));
        return;
    }
    // Made before the dialog opens, since the dialog starts in this folder. mkpath also succeeds
    // when it is already there.
    if (!QDir().mkpath(folder)) {
        context->log(QStringLiteral("Could not create preset folder: cannot create '%1'").arg(folder),
                     QStringLiteral("ERROR"));
        return;
    }
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Preset"), folder,
                                                QStringLiteral("JSON (*.json)"));
    if (path.isEmpty()) return;
    // preset_level lists nothing but ".json" files, so a preset saved without the ending would not
    // show up in the menu or in stepping.
    if (!path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) path += QStringLiteral(".json");
    _save_preset(path);
}

// ---------------------------------------------------------------- path rule

namespace {

// Whether `path` names a file inside `folder` (resolved, no "..", no link
// leading out). The file itself need not exist yet.
bool inside_folder(const QString& path, const QString& folder) {
    if (folder.isEmpty() || path.isEmpty()) return false;
    // Tested on the text before anything is resolved, so "Lead/../a.json" is refused even though
    // it would end up inside the folder.
    if (QDir::fromNativeSeparators(path).split(QLatin1Char('/')).contains(QStringLiteral(".."))) return false;
    // A folder that does not exist has no canonical path, so the answer is then false. Callers
    // that are about to write create it first.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return false;
    // A relative path is taken from the folder, an absolute one stays as it is.
    const QFileInfo info(QDir(folder).absoluteFilePath(path));
    QString resolved;
    if (info.exists()) {
        resolved = info.canonicalFilePath();
    } else {
        if (info.isSymLink()) return false;  // a dangling link
        // A file still to be written has no canonical path, so its parent is resolved instead and
        // the name put back on. The parent must exist; a link among the folders above is followed
        // by this and shows where the file would really go.
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (parent.isEmpty()) return false;
        resolved = parent + QLatin1Char('/') + info.fileName();
    }
    // Both sides are resolved by now. The added slash refuses a neighbour such as "Bass Presets 2"
    // and the folder itself.
    return resolved.startsWith(root + QLatin1Char('/'));
}

}  // namespace

// ---------------------------------------------------------------- saving

Json GeneratorTovraDuderevTool::_save_preset(const QString& path, bool free_choice) {
    // With free_choice the path given decides whether writing is allowed; otherwise the preset
    // folder of the open patch does, which is also where the path is then required to lie.
    if (documents && documents->_read_only_folder(free_choice ? path : _compute_preset_dir())) {
        const QString text = QStringLiteral("presets of a factory patch cannot be written into the program's own "
                                            "folders: save the patch in your Tovras folder first");
        if (context) context->log(QStringLiteral("Preset save failed: %1").arg(text), QStringLiteral("ERROR"));
        return Json{{"error", text.toStdString()}};
    }
    if (!free_choice) {
        const QString folder = _compute_preset_dir();
        if (folder.isEmpty()) return Json{{"error", "the tovra has not been saved yet"}};
        // Has to come before inside_folder, which answers false for a folder that does not exist;
        // the first preset of a patch would otherwise be refused.
        QDir().mkpath(folder);
        const QString target = QFileInfo(path).isAbsolute() ? path : QDir(folder).filePath(path);
        if (!inside_folder(target, folder))
            return Json{{"error", QStringLiteral("preset path must lie inside '%1'").arg(folder).toStdString()}};
    }
    try {
        Json params = Json::array();
        Json sequences = Json::array();
        for (ModuleNode* node : canvas ? canvas->all_modules() : QList<ModuleNode*>()) {
            // Capsule nodes are left out altogether, with neither parameters nor a sequence of
            // their own.
            if (dynamic_cast<nodes::CapsuleNode*>(node)) continue;
            for (size_t i = 0; i < node->param_mappings.size(); ++i) {
                const nodes::ParamMapping& m = node->param_mappings[i];
                // The mapping and the control of a parameter share one position. A mapping past
                // the last control has no value to save.
                if (!m.preset_bind || int(i) >= node->knobs.size()) continue;
                faces::FaceControl* c = node->knobs[int(i)];
                if (!c || c->is_icon()) continue;
                const QVariant v = c->current_value();
                // A control without a current value is left out, so loading the preset later
                // leaves that control as it stands.
                if (!v.isValid()) continue;
                Json entry;
                entry["node_id"] = node->node_id;
                entry["cpp_type"] = node->cpp_type;
                // The index is the loader's first way to find the control again. A negative one is
                // written as null, which sends the loader to the name and then to the position.
                entry["engine_idx"] = c->engine_idx >= 0 ? Json(c->engine_idx) : Json(nullptr);
                entry["param_idx"] = int(i);
                entry["param_name"] = m.base_name.toStdString();
                // The type written here is tested on loading: text and file controls accept just a
                // string, the rest just a value that is not one.
                if (v.typeId() == QMetaType::QString) entry["value"] = v.toString().toStdString();
                else entry["value"] = v.toDouble();
                QString root;
                if (auto* picker = qobject_cast<faces::NodeFilePicker*>(c)) root = picker->sample_root;
                // Kept beside the file value so that the loader can give the picker the same
                // folder to start from again.
                if (!root.isEmpty()) entry["root"] = root.toStdString();
                params.push_back(std::move(entry));
            }
            if (sequencer_types().contains(node->cpp_type)) {
                // A sequence that cannot be read is left out with a warning, and the parameters
                // and other sequences are still saved. A node may also have nothing to save, which
                // passes without a message.
                try {
                    if (const auto blob = node->sequence_save_blob())
                        sequences.push_back(Json{{"node_id", node->node_id}, {"cpp_type", node->cpp_type}, {"data", *blob}});
                } catch (const std::exception& e) {
                    context->log(QStringLiteral("Preset save: failed to read sequence from node %1: %2")
                                     .arg(node->node_id)
                                     .arg(QString::fromUtf8(e.what())),
                                 QStringLiteral("WARN"));
                }
            }
        }
        Json doc;
        doc["app_version"] = get_app_version().toStdString();
        doc["patch_type"] = "preset";
        doc["preset_format"] = PRESET_FORMAT_VERSION;
        // The loader compares this name with the open patch and warns when they differ. It stays
        // empty for a patch without a file, and then no warning is given.
        doc["tovra_name"] =
            _current_file_path.isEmpty() ? std::string() : QFileInfo(_current_file_path).completeBaseName().toStdString();
        doc["saved_at"] = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toStdString();
        // Counted now because the arrays are moved into the document next, and the message below
        // still needs the numbers.
        const size_t n = params.size(), s = sequences.size();
        doc["params"] = std::move(params);
        doc["sequences"] = std::move(sequences);
        patch_documents::atomic_json_dump(path, doc);
        // Set after the file has been written. If writing throws, the preset that was current
        // before remains so.
        _current_preset_path = path;
        _refresh_preset_ui_state();
        context->log(QStringLiteral("Preset saved: %1 (%2 params, %3 sequences)").arg(file_name_of(path)).arg(n).arg(s));
        return Json{{"ok", true}, {"path", path.toStdString()}};
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        context->log(QStringLiteral("Preset save failed: %1").arg(text), QStringLiteral("ERROR"));
        return Json{{"error", text.toStdString()}};
    }
}

// Finds out which control names the port layout of a module type depends on, by running the layout
// with a function that notes each name it is asked for. No list of names has to be kept beside the
// layouts.
QSet<QString> GeneratorTovraDuderevTool::shape_names_read(int type) {
    QSet<QString> read;
    // A layout may ask for a second name only when the first has a certain value, so it runs with
    // 0, 1 and 2 as the answer to every question, and the names of all runs are joined.
    for (int probe : {0, 1, 2}) {
        const nodes::ShapeValue shape = [&read, probe](const QString& name) {
            read.insert(name);
            return probe;
        };
        try {
            // A type for which no layout comes back counts as having no such names, whatever was
            // noted until then.
            if (!nodes::reshapeable_layout(type, shape)) return {};
        } catch (...) {
        }
    }
    return read;
}

// ---------------------------------------------------------------- applying one value

void GeneratorTovraDuderevTool::_apply_control_value(ModuleNode* node, int position, const Json& value,
                                                     const QString& root) {
    // The position must be valid and the control not null, which _load_preset checks beforehand.
    // The kind of control decides which signal carries the value on.
    faces::FaceControl* c = node->knobs[position];
    if (is_text_control(c)) {
        c->update_value_external(json_as_text(value));
        // The signal is emitted by hand after the external update, and it carries what the control
        // now holds, which need not be the value passed in.
        emit c->textChangedSignal(position, c->current_value().toString());
    } else if (is_file_control(c)) {
        c->update_value_external(json_as_text(value));
        // The root goes along with the file, since the value by itself may not tell where the file
        // is to be looked for.
        if (canvas) emit canvas->file_loaded(node->node_id, c->current_value().toString(), root);
    } else {
        c->update_value_external(value.is_number() ? value.get<double>() : 0.0);
        if (canvas && c->has_value_signal())
            emit canvas->parameter_changed(node->node_id, position, c->current_value().toDouble());
    }
}

// The value a reshapeable module's ports follow goes the way a pick on the
// face goes: the module rebuilds its ports, moves its cables and publishes
// the graph once, then the value reaches the engine for the new ports.
void GeneratorTovraDuderevTool::_apply_shape_value(ModuleNode* node, int position, double value) {
    faces::FaceControl* c = node->knobs[position];
    // Read before the update, since the comparison below decides whether the ports have to be
    // rebuilt.
    const double before = faces::_as_float(c->current_value(), 0.0);
    c->update_value_external(value);
    const double now = faces::_as_float(c->current_value(), 0.0);
    // A preset that holds 4 for a control already at 4 changes no ports, so the rebuild is skipped
    // and the value just goes to the engine through the line below. Going from 4 to 8 takes the
    // valueChanged path and returns.
    if (now != before && c->has_value_signal()) {
        emit c->valueChanged(c->p_idx, now);
        return;
    }
    if (canvas && c->has_value_signal()) emit canvas->parameter_changed(node->node_id, position, now);
}

// ---------------------------------------------------------------- loading

Json GeneratorTovraDuderevTool::_load_preset(const QString& path, bool free_choice) {
    // Loads in passes: check the document, sort its entries into ready ones, apply those that
    // shape ports, apply the rest, then the sequences. An entry that fails is counted and skipped,
    // so a preset made for an older state of the patch still sets what fits. The result holds the
    // four counts, or an error when nothing was applied.
    auto log = [this](const QString& text, const char* level) {
        if (context) context->log(text, QString::fromLatin1(level));
    };
    const QString file = file_name_of(path);
    // Asked before anything else happens, as node ids and controls may be changing while another
    // patch is loading.
    if (_refused_while_loading(QStringLiteral("Preset load of '%1'").arg(file)))
        return Json{{"error", "another patch is still loading"}};
    if (on_patch_work_start) on_patch_work_start(QStringLiteral("preset ") + file);
    // Tested before the file is opened, so a path outside the preset folder is not even read.
    // free_choice lifts this limit.
    if (!free_choice && !inside_folder(path, _compute_preset_dir())) {
        const QString text = QStringLiteral("preset path must lie inside '%1'").arg(_compute_preset_dir());
        return Json{{"error", text.toStdString()}};
    }
    const Json read = patch_documents::read_json_file(path);
    if (read.contains("error")) {
        log(QStringLiteral("Preset load failed (read): %1").arg(QString::fromStdString(read["error"].get<std::string>())),
            "ERROR");
        return Json{{"error", read["error"]}};
    }
    const Json& doc = read["document"];
    if (!doc.is_object() || !doc.contains("params")) {
        log(QStringLiteral("Invalid preset file: '%1' has no 'params' field.").arg(file), "WARN");
        return Json{{"error", "no params"}};
    }
    const QString saved_for = doc.contains("tovra_name") && doc["tovra_name"].is_string()
                                  ? QString::fromStdString(doc["tovra_name"].get<std::string>())
                                  : QString();
    const QString current = _current_file_path.isEmpty() ? QString() : QFileInfo(_current_file_path).completeBaseName();
    // Only a difference between two known names is reported. The load goes on regardless, since
    // each entry is checked against its own node anyway.
    if (!saved_for.isEmpty() && !current.isEmpty() && saved_for != current)
        log(QStringLiteral("Preset '%1' was saved for tovra '%2' but current tovra is '%3'. Loading anyway; expect "
                           "mismatches.")
                .arg(file, saved_for, current),
            "WARN");

    // Entries name their node by id, so one pass over the canvas saves a search for each entry.
    std::map<int, ModuleNode*> by_id;
    for (ModuleNode* node : canvas ? canvas->all_modules() : QList<ModuleNode*>()) by_id[node->node_id] = node;
    // A preset over a large patch keeps the window alive as a load does.
    const canvas::DuderevCanvas::BuildHold hold(canvas, true);

    // The former values are put back later instead of false, so a caller that had already set one
    // of these flags finds it still set.
    const bool was_loading = _is_loading_preset;
    const bool held_history = _block_history;
    const bool held_tree = _block_tree_refresh;
    // While this is set, _on_param_changed_for_preset returns at once; the values applied here
    // would otherwise count as edits and clear the current preset.
    _is_loading_preset = true;
    _block_history = true;
    // Stopped so that a recording already waiting does not fire while part of the preset is
    // applied.
    if (_history_timer) _history_timer->stop();
    _block_tree_refresh = true;
    int applied = 0, skipped = 0, seq_applied = 0, seq_skipped = 0;
    QList<ModuleNode*> touched;
    // Lookup tables are filled for a node when its first entry turns up. They stay right through
    // the reading pass because nothing is applied until that has ended.
    std::map<ModuleNode*, std::map<int, int>> by_engine_idx;
    std::map<ModuleNode*, std::map<QString, int>> by_name;
    std::map<int, QSet<QString>> shape_names;
    try {
        // Something other than an array counts as an empty list, so the sequences can still be
        // applied.
        const Json params = doc["params"].is_array() ? doc["params"] : Json::array();
        // Entries that passed every check, applied once all are read: the
        // values a reshapeable module's ports follow first, so the ports are
        // rebuilt before the values that belong to them arrive.
        struct Ready {
            ModuleNode* node;
            int pos;
            int node_id;
            QString shown_name;
            Json value;
            QString root;
        };
        std::vector<Ready> shape_ready, value_ready;
        for (const Json& entry : params) {
            int node_id = 0, param_idx = 0, cpp_type = -1;
            std::optional<int> engine_idx;
            Json value;
            QString param_name;
            try {
                if (!entry.is_object()) throw std::runtime_error("not an object");
                // Accepts a whole number, a fraction cut towards zero and a number written as
                // text: 7, 7.9 and " 7 " all give 7. Anything else throws, and the entry is
                // reported as malformed.
                auto as_int = [](const Json& v) -> int {
                    if (v.is_number_integer()) return v.get<int>();
                    if (v.is_number()) return int(v.get<double>());
                    if (v.is_string()) {
                        bool ok = false;
                        const int n = QString::fromStdString(v.get<std::string>()).trimmed().toInt(&ok);
                        if (ok) return n;
                    }
                    throw std::runtime_error("not an integer: " + v.dump());
                };
                // The node, the position and the value are required, so a missing one throws.
                // Without "cpp_type" the type is -1, and the comparison below then skips the entry
                // unless the node has that type too.
                node_id = as_int(entry.at("node_id"));
                param_idx = as_int(entry.at("param_idx"));
                cpp_type = entry.contains("cpp_type") ? as_int(entry["cpp_type"]) : -1;
                if (entry.contains("engine_idx") && !entry["engine_idx"].is_null()) engine_idx = as_int(entry["engine_idx"]);
                value = entry.at("value");
                if (entry.contains("param_name") && entry["param_name"].is_string())
                    param_name = QString::fromStdString(entry["param_name"].get<std::string>());
            } catch (const std::exception& e) {
                log(QStringLiteral("Preset entry malformed: %1 (%2)")
                        .arg(QString::fromStdString(entry.dump()), QString::fromUtf8(e.what())),
                    "WARN");
                ++skipped;
                continue;
            }
            const QString shown_name = param_name.isEmpty() ? QStringLiteral("?") : param_name;
            const auto found = by_id.find(node_id);
            if (found == by_id.end()) {
                log(QStringLiteral("Preset skip: node %1 no longer exists (was '%2').").arg(node_id).arg(shown_name), "WARN");
                ++skipped;
                continue;
            }
            ModuleNode* node = found->second;
            // An id may belong to another kind of module by now, whose controls mean something
            // else, so the type has to match as well.
            if (node->cpp_type != cpp_type) {
                log(QStringLiteral("Preset skip: node %1 type changed (%2 → %3); param '%4' not applied.")
                        .arg(node_id)
                        .arg(cpp_type)
                        .arg(node->cpp_type)
                        .arg(shown_name),
                    "WARN");
                ++skipped;
                continue;
            }
            // Three ways to find the control, from the firmest to the weakest: engine index, a
            // name that is unique on the node, saved position. An entry with an engine index does
            // not fall back to the others.
            int pos = -1;
            if (engine_idx) {
                if (!by_engine_idx.count(node)) {
                    auto& map = by_engine_idx[node];
                    // When several controls share an index, the first one keeps it.
                    for (int i = 0; i < node->knobs.size(); ++i)
                        if (!map.count(node->knobs[i]->engine_idx)) map[node->knobs[i]->engine_idx] = i;
                }
                const auto& map = by_engine_idx[node];
                const auto it = map.find(*engine_idx);
                if (it == map.end()) {  // no control of that index: silent
                    ++skipped;
                    continue;
                }
                pos = it->second;
            } else {
                if (!param_name.isEmpty()) {
                    if (!by_name.count(node)) {
                        std::map<QString, int> counts_of;
                        auto& map = by_name[node];
                        for (int i = 0; i < node->knobs.size(); ++i) {
                            const QString n = node->knobs[i]->name;
                            if (n.isEmpty()) continue;
                            // A name seen once is entered and a second sighting takes it out
                            // again. With two controls called "Level" the name decides nothing,
                            // and the entry falls back to its saved position.
                            if (++counts_of[n] == 1) map[n] = i;
                            else map.erase(n);
                        }
                        for (const auto& [n, count] : counts_of)
                            if (count > 1) map.erase(n);
                    }
                    const auto& map = by_name[node];
                    const auto it = map.find(param_name);
                    if (it != map.end()) pos = it->second;
                }
                if (pos < 0) pos = param_idx;
            }
            // The fallback position comes straight from the file and may be negative or past the
            // end, so it is tested before it is used as an index.
            if (pos < 0 || pos >= node->knobs.size()) {
                log(QStringLiteral("Preset skip: node %1 param index %2 out of range.").arg(node_id).arg(pos), "WARN");
                ++skipped;
                continue;
            }
            // A parameter that is no longer bound to presets keeps its present value; this is a
            // choice and not a fault, so nothing is logged. A control past the end of the mappings
            // passes this test.
            if (pos < int(node->param_mappings.size()) && !node->param_mappings[size_t(pos)].preset_bind) {
                ++skipped;
                continue;
            }
            faces::FaceControl* c = node->knobs[pos];
            if (!c || c->is_icon()) {
                ++skipped;
                continue;
            }
            const bool wants_text = is_text_control(c) || is_file_control(c);
            // Keeps text out of a number control and a number out of a text control. Null, true
            // and false pass for a number control here, but get<double>() throws on them during
            // the apply pass.
            if (wants_text != value.is_string()) {
                log(QStringLiteral("Preset skip: node %1 '%2' value/widget type mismatch (%3 -> %4); entry not applied.")
                        .arg(node_id)
                        .arg(shown_name)
                        .arg(value.is_string() ? QStringLiteral("str") : QStringLiteral("number"))
                        .arg(QString::fromUtf8(c->metaObject()->className()).section(QStringLiteral("::"), -1)),
                    "WARN");
                ++skipped;
                continue;
            }
            QString root;
            if (is_file_control(c)) {
                root = entry.contains("root") && entry["root"].is_string()
                           ? QString::fromStdString(entry["root"].get<std::string>())
                           : QString();
            }
            // The probing depends on the module type alone, so its result is kept per type and
            // shared by all nodes of that type.
            if (!shape_names.count(node->cpp_type)) shape_names[node->cpp_type] = shape_names_read(node->cpp_type);
            const bool shapes_ports = !wants_text && shape_names[node->cpp_type].contains(c->name);
            (shapes_ports ? shape_ready : value_ready).push_back({node, pos, node_id, shown_name, value, root});
        }
        // The order of the two lists matters: once the ports have been rebuilt, the values in the
        // second list reach the controls and ports they belong to.
        for (const std::vector<Ready>* batch : {&shape_ready, &value_ready}) {
            const bool shapes_ports = batch == &shape_ready;
            for (const Ready& r : *batch) {
                if (canvas) canvas->pump_build();
                try {
                    // Looked up again by position, because applying an earlier value may have
                    // rebuilt the module since the entry was read.
                    faces::FaceControl* c = r.node->knobs[r.pos];
                    QString root;
                    if (auto* picker = qobject_cast<faces::NodeFilePicker*>(c)) {
                        // Set before the value is applied, so the picker already has the folder
                        // when the file arrives. An entry without a root uses the one the picker
                        // has.
                        if (!r.root.isEmpty()) picker->sample_root = r.root;
                        root = !r.root.isEmpty() ? r.root : picker->sample_root;
                    }
                    // A value that is not finite is refused before it can reach a control or the
                    // engine.
                    if (!r.value.is_string() && !std::isfinite(r.value.get<double>()))
                        throw std::runtime_error("not a finite number");
                    if (shapes_ports) _apply_shape_value(r.node, r.pos, r.value.get<double>());
                    else _apply_control_value(r.node, r.pos, r.value, root);
                    ++applied;
                    // Each node is listed once, so it is laid out a single time below however many
                    // of its values changed.
                    if (!touched.contains(r.node)) touched.push_back(r.node);
                } catch (const std::exception& e) {
                    log(QStringLiteral("Preset skip: apply failed for node %1 '%2': %3")
                            .arg(r.node_id)
                            .arg(r.shown_name)
                            .arg(QString::fromUtf8(e.what())),
                        "WARN");
                    ++skipped;
                }
            }
        }

        const Json seqs = doc.contains("sequences") && doc["sequences"].is_array() ? doc["sequences"] : Json::array();
        for (const Json& seq : seqs) {
            if (canvas) canvas->pump_build();
            int node_id = 0, cpp_type = -1;
            std::vector<double> data;
            try {
                if (!seq.is_object()) throw std::runtime_error("not an object");
                // Handles ids much as the parameter entries do: a fraction is cut, text must be a
                // whole number, and other types throw.
                const Json& id = seq.at("node_id");
                if (id.is_number()) node_id = int(id.get<double>());
                else if (id.is_string()) {
                    bool ok = false;
                    node_id = QString::fromStdString(id.get<std::string>()).toInt(&ok);
                    if (!ok) throw std::runtime_error("not an integer: " + id.dump());
                } else {
                    throw std::runtime_error("not an integer: " + id.dump());
                }
                if (seq.contains("cpp_type") && seq["cpp_type"].is_number()) cpp_type = int(seq["cpp_type"].get<double>());
                // The data is read in full before the node is touched. One element that is not a
                // number throws, so a damaged sequence is skipped as a whole and not half loaded.
                for (const Json& v : seq.at("data")) data.push_back(v.get<double>());
            } catch (const std::exception& e) {
                log(QStringLiteral("Preset sequence entry malformed: %1 (%2)")
                        .arg(QString::fromStdString(seq.dump()), QString::fromUtf8(e.what())),
                    "WARN");
                ++seq_skipped;
                continue;
            }
            const auto found = by_id.find(node_id);
            if (found == by_id.end()) {
                log(QStringLiteral("Preset skip: sequence node %1 no longer exists.").arg(node_id), "WARN");
                ++seq_skipped;
                continue;
            }
            ModuleNode* node = found->second;
            if (node->cpp_type != cpp_type) {
                log(QStringLiteral("Preset skip: sequence node %1 type changed (%2 → %3); sequence not applied.")
                        .arg(node_id)
                        .arg(cpp_type)
                        .arg(node->cpp_type),
                    "WARN");
                ++seq_skipped;
                continue;
            }
            if (!sequencer_types().contains(node->cpp_type)) {
                log(QStringLiteral("Preset skip: node %1 is not a sequencer (cpp_type %2); sequence not applied.")
                        .arg(node_id)
                        .arg(node->cpp_type),
                    "WARN");
                ++seq_skipped;
                continue;
            }
            try {
                // The node takes the pattern first and then produces the form the engine needs.
                // That is sent and also remembered under the node's id. A node without an engine
                // form still counts as applied.
                node->load_sequence(data);
                if (const auto blob = node->engine_sequence_blob()) {
                    _sync_cpp_sequence(node_id, *blob);
                    _active_cpp_sequences[node_id] = *blob;
                }
                ++seq_applied;
            } catch (const std::exception& e) {
                log(QStringLiteral("Preset skip: sequence apply failed for node %1: %2")
                        .arg(node_id)
                        .arg(QString::fromUtf8(e.what())),
                    "WARN");
                ++seq_skipped;
            }
        }
    } catch (...) {
    }
    _is_loading_preset = was_loading;
    _block_history = held_history;
    _block_tree_refresh = held_tree;

    // Layout waits until all values are in place. It runs with the flags restored, before the tree
    // is refreshed.
    for (ModuleNode* node : touched) {
        if (canvas) canvas->pump_build();
        node->_layout_node();
        node->update();
    }
    _refresh_active_tree();
    // The history is emptied and the loaded state recorded as its new start, so steps from before
    // the preset are gone. This comes after _block_history has been put back.
    _history.clear();
    _history_index = -1;
    // Set after the values have been applied and before the toolbar is refreshed, which takes its
    // label from this path.
    _current_preset_path = path;
    _mark_dirty();
    _push_state();
    _refresh_preset_ui_state();
    if (skipped || seq_skipped)
        log(QStringLiteral("Preset loaded: %1 (params %2 applied / %3 skipped, sequences %4 applied / %5 skipped)")
                .arg(file)
                .arg(applied)
                .arg(skipped)
                .arg(seq_applied)
                .arg(seq_skipped),
            "INFO");
    else
        log(QStringLiteral("Preset loaded: %1 (%2 params, %3 sequences)").arg(file).arg(applied).arg(seq_applied), "INFO");
    return Json{{"ok", true}, {"applied", applied}, {"skipped", skipped}, {"sequences_applied", seq_applied},
                {"sequences_skipped", seq_skipped}};
}

// ---------------------------------------------------------------- preset controls and link

void GeneratorTovraDuderevTool::_refresh_preset_ui_state() {
    // Without a patch file there is no preset folder, so a remembered preset would point at
    // nothing; it is dropped and the controls are switched off.
    if (_current_file_path.isEmpty()) {
        _current_preset_path.clear();
        if (toolbar) toolbar->set_presets_state(false, QStringLiteral("Presets"), 0);
        return;
    }
    const QString label =
        _current_preset_path.isEmpty() ? QStringLiteral("Presets") : QFileInfo(_current_preset_path).completeBaseName();
    // The count comes from walking the preset folder again, so files added or removed since the
    // last refresh are included, at the price of a disk scan for each call.
    if (toolbar) toolbar->set_presets_state(true, label, int(_flat_preset_paths().size()));
}

void GeneratorTovraDuderevTool::_on_param_changed_for_preset(int, int, double) {
    // An edit by the user means the patch no longer matches the preset, so its name and check mark
    // go. With no current preset it returns early, which spares the folder scan for each further
    // movement of a knob.
    if (_is_loading_preset || _current_preset_path.isEmpty()) return;
    _current_preset_path.clear();
    _refresh_preset_ui_state();
}

void GeneratorTovraDuderevTool::_safe_load_tovra_then_preset(const QString& patch_path, const QString& preset_path) {
    // Three steps, each of which has to wait for the one before: the calling handler returns, the
    // question about unsaved changes is settled, and the patch is loaded. The paths are captured
    // by value because all of it happens later.
    _after_this_handler([this, patch_path, preset_path] {
        _confirm_unsaved_then([this, patch_path, preset_path] {
            if (documents)
                documents->_load_and_report(patch_path);
            else
                _load_tovra(patch_path);
            // Checks that the wanted patch is really the open one. After a load that failed, the
            // preset would otherwise be applied to whatever patch is still there.
            if (QFileInfo(_current_file_path) == QFileInfo(patch_path)) _load_preset(preset_path);
        });
    });
}

void GeneratorTovraDuderevTool::_after_this_handler(std::function<void()> work) {
    if (!work) return;
    // A timer of zero runs the work on the next turn of the event loop, once the present handler
    // has left the stack. Passing this as the context drops the work if the tool is destroyed
    // first.
    QTimer::singleShot(0, this, [this, work = std::move(work)]() mutable {
        // A dialog or a menu open meanwhile turns a loop of its own, on the
        // stack of the handler that opened it (a module's face, perhaps):
        // the work waits until it has closed.
        if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
            // Starts the whole procedure again instead of running the work directly, so a second
            // dialog opened in the meantime is noticed too.
            QTimer::singleShot(kModalRetryMs, this, [this, work = std::move(work)]() mutable {
                _after_this_handler(std::move(work));
            });
            return;
        }
        // A canvas that is still building gets the work handed over to run afterwards, so it does
        // not meet a graph that is half made.
        if (canvas && canvas->building())
            canvas->after_build(std::move(work));
        else
            work();
    });
}

}  // namespace duderev
