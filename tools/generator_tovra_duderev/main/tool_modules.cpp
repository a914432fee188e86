// Module files: the live list of the user's module files under "Modules",
// saving and loading one module with its dialogs, and JSON files dropped
// onto the tool or onto the canvas. UI thread only.
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMimeData>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <exception>
#include <functional>

#include "settings/version.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;

// Ignores case, so "Kick.JSON" passes as well as "kick.json". The name is all it looks at; the
// contents may still fail to parse.
bool ends_with_json(const QString& path) { return path.toLower().endsWith(QLatin1String(".json")); }

// Both keys are needed. A document with just one of them counts as no full patch, and the callers
// then treat it as a module or turn it down.
bool is_full_patch(const Json& document) {
    return document.is_object() && document.contains("canvas") && document.contains("poly_index");
}

// Turns the "error" of a read_json_file result into text. A string comes back without its JSON
// quotes, other values as JSON, and a result without the key gives "null". The conditional yields
// a copy, whose life the reference extends to the end of the function.
QString error_of(const Json& result) {
    const Json& e = result.contains("error") ? result["error"] : Json();
    return e.is_string() ? QString::fromStdString(e.get<std::string>()) : QString::fromStdString(e.dump());
}

// The first URL of a drag when it is a local file ending in ".json".
QString dropped_json_file(const QMimeData* mime) {
    // An empty result means "not ours". The file is not opened here, since drag moves ask this
    // again and again; its contents are read at the drop.
    if (!mime || !mime->hasUrls() || mime->urls().isEmpty()) return {};
    const QUrl url = mime->urls().front();
    if (!url.isLocalFile()) return {};
    const QString path = url.toLocalFile();
    return ends_with_json(path) ? path : QString();
}

}  // namespace

// Connects the folder watcher and the canvas's module signals to their handlers and fills the
// module list for the first time. Calling it twice would connect each signal twice, so that one
// click would run its handler two times.
void GeneratorTovraDuderevTool::_wire_module_files() {
    using canvas::DuderevCanvas;
    // The changed folder is passed on, but the scan ignores it and walks the whole tree again, so
    // a change in one subfolder also renews the others.
    if (_file_watcher)
        connect(_file_watcher, &QFileSystemWatcher::directoryChanged, this,
                [this](const QString& path) { _scan_user_modules(path); });
    _scan_user_modules();
    // Without a canvas the module list still works; just the signals below have nothing to connect
    // to.
    if (!canvas) return;
    // Each of these opens a dialog or rebuilds modules: it runs once the
    // canvas's menu or button handler that asked for it has returned.
    using nodes::ModuleNode;
    // The record is captured by value because the work runs after the signal has returned, when
    // the reference it came with may be gone.
    connect(canvas, &DuderevCanvas::save_module_requested, this, [this](const Json& record) {
        _after_this_handler(guarded([this, record] { _handle_save_module(record); }, "_handle_save_module"));
    });
    connect(canvas, &DuderevCanvas::load_module_requested, this, [this](const QPointF& pos, const QString& path) {
        _after_this_handler(guarded([this, pos, path] { _handle_load_module(pos, path); }, "_handle_load_module"));
    });
    connect(canvas, &DuderevCanvas::file_dropped, this,
            guarded([this](const QString& path, const QPointF& pos) { _on_canvas_file_dropped(path, pos); },
                    "_on_canvas_file_dropped"));
    connect(canvas, &DuderevCanvas::save_snapshot_requested, this, [this](ModuleNode* node) {
        // The node may be deleted between the click and the delayed run. The QPointer then turns
        // null and the check inside the work drops the request, where a plain pointer would
        // dangle.
        const QPointer<ModuleNode> target(node);
        _after_this_handler(guarded(
            [this, target] {
                if (target) _handle_save_snapshot(target);
            },
            "_handle_save_snapshot"));
    });
    connect(canvas, &DuderevCanvas::browse_snapshot_requested, this, [this](ModuleNode* node) {
        const QPointer<ModuleNode> target(node);
        _after_this_handler(guarded(
            [this, target] {
                if (target) _handle_browse_snapshot(target);
            },
            "_handle_browse_snapshot"));
    });
    connect(canvas, &DuderevCanvas::cycle_snapshot_requested, this, [this](ModuleNode* node, int direction) {
        const QPointer<ModuleNode> target(node);
        _after_this_handler(guarded(
            [this, target, direction] {
                if (target) _handle_cycle_snapshot(target, direction);
            },
            "_handle_cycle_snapshot"));
    });
}

// ---------------------------------------------------------------- the user module list

void GeneratorTovraDuderevTool::_scan_user_modules(const QString&) {
    // Rebuilds the list from nothing, then brings the watcher in line with the folders found. The
    // cache maps a folder relative to modules_dir to an array of name and path pairs: a module in
    // the top folder sits under the empty key, one in Drums/Low under that relative path with
    // native separators. A folder without modules gets no key, and a missing modules_dir leaves an
    // empty object.
    user_module_cache = Json::object();
    QStringList watch{modules_dir};
    const QDir root(modules_dir);
    // Folder links are followed once: a link back into a folder already
    // walked would otherwise loop.
    QSet<QString> walked;
    // A std::function, since the lambda calls itself for subfolders. It captures the locals by
    // reference and must not outlive this call.
    std::function<void(const QString&)> walk = [&](const QString& folder) {
        const QFileInfo info(folder);
        const QString canonical = info.canonicalFilePath();
        // The canonical path is empty for a link whose target is gone. For the rest it is the same
        // whichever link led here, which is what makes the walked test work.
        if (canonical.isEmpty() || walked.contains(canonical)) return;
        walked.insert(canonical);
        // modules_dir is in the list from the start, so adding it here would enter it twice.
        if (folder != modules_dir) watch << folder;
        const QDir dir(folder);
        const QString rel = folder == modules_dir ? QString() : QDir::toNativeSeparators(root.relativeFilePath(folder));
        // Files come before subfolders, so a folder's key is created ahead of those of its
        // children, and the ordered JSON keeps that order.
        for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
            if (!ends_with_json(file.fileName())) continue;
            const Json read = patch_documents::read_json_file(file.filePath());
            // One unreadable file costs its own entry and a warning; the scan goes on with the
            // next.
            if (read.contains("error")) {
                context->log(QStringLiteral("Failed to parse potential user module %1: %2")
                                 .arg(file.fileName(), error_of(read)),
                             QStringLiteral("WARN"));
                continue;
            }
            const Json& doc = read["document"];
            // A module is an object with "cpp_type" and without "canvas". Other JSON in the
            // folder, such as a whole patch, is passed over without a message because it is no
            // error to keep it there.
            if (!doc.is_object() || !doc.contains("cpp_type") || doc.contains("canvas")) continue;
            const Json& name = doc.contains("name") ? doc["name"] : Json();
            // A string name is used as it is, a missing or null one gives way to the file name
            // without its last ending, and another type is shown as JSON text: the number 808
            // becomes "808".
            const std::string display =
                name.is_string() ? name.get<std::string>()
                : name.is_null() ? file.completeBaseName().toStdString()
                                 : name.dump();
            // The first module of a folder creates the key as null, and push_back turns that null
            // into an array.
            user_module_cache[rel.toStdString()].push_back(
                Json{{"name", display}, {"path", file.absoluteFilePath().toStdString()}});
        }
        for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
            walk(sub.filePath());
    };
    if (QFileInfo(modules_dir).isDir()) walk(modules_dir);
    // The watcher does not look into subfolders by itself, so each folder walked is watched on its
    // own. Only the difference is applied: with A and B watched and A and C found, B is removed, C
    // is added and A stays untouched.
    if (!_file_watcher) return;
    const QStringList watched = _file_watcher->directories();
    QStringList gone, added;
    for (const QString& d : watched)
        if (!watch.contains(d)) gone << d;
    // modules_dir is listed even when it does not exist, and a path that is not there cannot be
    // watched, hence the folder test.
    for (const QString& d : watch)
        if (!watched.contains(d) && QFileInfo(d).isDir()) added << d;
    if (!gone.isEmpty()) _file_watcher->removePaths(gone);
    if (!added.isEmpty()) _file_watcher->addPaths(added);
}

// ---------------------------------------------------------------- save and load

void GeneratorTovraDuderevTool::_handle_save_module(const Json& record) {
    // The dialog is reached through documents; without it there is no path to ask for, and the
    // request ends quietly.
    if (!documents || !documents->save_file_dialog) return;
    const QString path = documents->save_file_dialog(QStringLiteral("Save Module Preset"), _last_module_save_dir,
                                                     QStringLiteral("JSON (*.json)"));
    if (path.isEmpty()) return;
    // Checked before the folder is remembered, so a refused place does not become the starting
    // folder of the next save dialog.
    if (documents->_read_only_folder(path)) {
        context->log(QStringLiteral("Module save failed: '%1' lies in the program's own folders, which are read-only; "
                                    "save it in your Modules folder (%2).")
                         .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(modules_dir)),
                     QStringLiteral("ERROR"));
        return;
    }
    _last_module_save_dir = QFileInfo(path).absolutePath();
    context->set_setting("last_module_save_dir", _last_module_save_dir.toStdString());
    try {
        // The two stamps go in first and the record's own copies of those keys are left out, so a
        // record that carries an older app_version cannot overwrite the current one.
        Json document = Json::object();
        document["app_version"] = get_app_version().toStdString();
        document["patch_type"] = "module";
        if (record.is_object())
            for (const auto& [key, value] : record.items())
                if (key != "app_version" && key != "patch_type") document[key] = value;
        patch_documents::atomic_json_dump(path, document);
        context->log(QStringLiteral("Module saved: %1").arg(QFileInfo(path).fileName()), QStringLiteral("INFO"));
    } catch (const std::exception& e) {
        context->log(QStringLiteral("Module save failed: %1").arg(QString::fromUtf8(e.what())), QStringLiteral("ERROR"));
    }
}

void GeneratorTovraDuderevTool::_handle_load_module(const QPointF& scene_pos, const QString& given) {
    QString path = given;
    // An empty path means the user has still to choose; a given one goes straight to the loading
    // below without a dialog.
    if (path.isEmpty()) {
        if (!documents || !documents->open_file_dialog) return;
        path = documents->open_file_dialog(QStringLiteral("Load Module Preset"), _last_module_load_dir,
                                           QStringLiteral("JSON (*.json)"));
        if (path.isEmpty()) return;
    }
    const QString file = QFileInfo(path).fileName();
    try {
        // Remembered before the file is read, so the next dialog opens in this folder even if the
        // file turns out to be unusable.
        _last_module_load_dir = QFileInfo(path).absolutePath();
        context->set_setting("last_module_load_dir", _last_module_load_dir.toStdString());
        const Json read = patch_documents::read_json_file(path);
        if (read.contains("error")) throw std::runtime_error(error_of(read).toStdString());
        const Json& document = read["document"];
        if (is_full_patch(document)) {
            context->log(QStringLiteral("Invalid Module file: '%1'. This looks like a full Tovra patch.").arg(file),
                         QStringLiteral("WARN"));
            return;
        }
        // Thrown to reach the one error message below, before the patch is marked as changed.
        if (!canvas) throw std::runtime_error("no canvas");
        // The module is placed first and the change is recorded after it. If placing it throws,
        // neither the dirty mark nor the history step follows.
        canvas->spawn_module_data(document, scene_pos);
        _mark_dirty();
        _trigger_history();
        context->log(QStringLiteral("Module loaded: %1").arg(file), QStringLiteral("INFO"));
    } catch (const std::exception& e) {
        context->log(QStringLiteral("Failed to load module: %1").arg(QString::fromUtf8(e.what())),
                     QStringLiteral("ERROR"));
    }
}

// ---------------------------------------------------------------- drops

void GeneratorTovraDuderevTool::_on_canvas_file_dropped(const QString& path, const QPointF& scene_pos) {
    // Sorts a drop on the canvas by its contents: a full patch is handed to _safe_load_tovra, and
    // other documents are spawned as a module at the drop point. The patch branch returns early
    // because loading is not an edit of the open patch.
    const QString file = QFileInfo(path).fileName();
    try {
        const Json read = patch_documents::read_json_file(path);
        if (read.contains("error")) throw std::runtime_error(error_of(read).toStdString());
        const Json& document = read["document"];
        if (is_full_patch(document)) {
            context->log(QStringLiteral("Loading full Tovra patch: %1").arg(file), QStringLiteral("INFO"));
            _safe_load_tovra(path);
            return;
        }
        context->log(QStringLiteral("Spawning module from %1").arg(file), QStringLiteral("INFO"));
        if (canvas) canvas->spawn_module_data(document, scene_pos);
        _mark_dirty();
        _trigger_history();
    } catch (const std::exception& e) {
        context->log(QStringLiteral("Failed to read dropped file: %1").arg(QString::fromUtf8(e.what())),
                     QStringLiteral("ERROR"));
    }
}

void GeneratorTovraDuderevTool::dragEnterEvent(QDragEnterEvent* event) {
    // A widget that does not accept the enter event gets no drop, so the decision is made here
    // from the name alone. Other drags go to BaseTool.
    if (!dropped_json_file(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    BaseTool::dragEnterEvent(event);
}

void GeneratorTovraDuderevTool::dragMoveEvent(QDragMoveEvent* event) {
    // Applies the same test as dragEnterEvent, so that the answer stays the same while the pointer
    // moves.
    if (!dropped_json_file(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    BaseTool::dragMoveEvent(event);
}

// Takes drops on the tool, where there is no scene position to place a module at. A full patch is
// therefore the one kind it loads; a module file gets a hint to drop it onto the canvas.
void GeneratorTovraDuderevTool::dropEvent(QDropEvent* event) {
    const QString path = dropped_json_file(event->mimeData());
    if (path.isEmpty()) return;
    const QString file = QFileInfo(path).fileName();
    const Json read = patch_documents::read_json_file(path);
    if (read.contains("error")) {
        context->log(QStringLiteral("Failed to read dropped file: %1").arg(error_of(read)), QStringLiteral("ERROR"));
    } else if (is_full_patch(read["document"])) {
        context->log(QStringLiteral("Drag-and-drop detected full Tovra patch: %1").arg(file), QStringLiteral("INFO"));
        _safe_load_tovra(path);
    } else {
        context->log(QStringLiteral("Drag-and-drop ignored: JSON is not a full Tovra patch. Module dropping requires "
                                    "dropping directly onto the canvas!"),
                     QStringLiteral("WARN"));
    }
    // Reached after a failed read and an unsuitable document too: the drop has been dealt with by
    // then, if only with a message.
    event->acceptProposedAction();
}

}  // namespace duderev
