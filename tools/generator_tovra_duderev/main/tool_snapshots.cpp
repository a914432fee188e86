// Snapshots: one module's parameter values (and a sequencer's pattern) in a
// file under "Snapshots"/{module kind}, saved from and applied back into a
// live module; the header arrows cycle through a kind's factory and user
// snapshots. UI thread only.
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <map>

#include "settings/version.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/audio_ui.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/node_types.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;
using nodes::ModuleNode;

// A null node gives an empty name, so the callers' test for a missing name also covers a missing
// module.
QString base_name_of(const ModuleNode* node) {
    if (!node) return {};
    return !node->base_name.isEmpty() ? node->base_name : node->name;
}

Json failure(const QString& text) { return Json{{"error", text.toStdString()}}; }

// A message that is not a string is shown as its JSON text, and a record without the key gives
// "null".
QString error_of(const Json& result) {
    const Json& e = result.contains("error") ? result["error"] : Json();
    return e.is_string() ? QString::fromStdString(e.get<std::string>()) : QString::fromStdString(e.dump());
}

// Restores the loading flags on every way out of an application.
struct SnapshotApplyScope {
    GeneratorTovraDuderevTool& tool;
    // Only these two flags are put back to their earlier values. The loading flag has no saved
    // copy and is simply cleared at the end.
    bool history, tree;
    explicit SnapshotApplyScope(GeneratorTovraDuderevTool& t)
        : tool(t), history(t._block_history), tree(t._block_tree_refresh) {
        tool._is_loading_preset = true;
        tool._block_history = true;
        // A waiting history timer is stopped so that it cannot fire while the values are half
        // applied. The destructor does not restart it; _apply_snapshot_to_node pushes a fresh
        // state itself.
        if (tool._history_timer) tool._history_timer->stop();
        tool._block_tree_refresh = true;
    }
    ~SnapshotApplyScope() {
        tool._is_loading_preset = false;
        tool._block_history = history;
        tool._block_tree_refresh = tree;
    }
};

// With 12 applied and 3 skipped the text ends in "(12 applied / 3 skipped)"; with nothing skipped
// it ends in "(12 params)".
QString applied_text(const QString& what, const Json& result) {
    const int applied = result.value("applied", 0);
    const int skipped = result.value("skipped", 0);
    if (skipped > 0) return QStringLiteral("Snapshot loaded: %1 (%2 applied / %3 skipped)").arg(what).arg(applied).arg(skipped);
    return QStringLiteral("Snapshot loaded: %1 (%2 params)").arg(what).arg(applied);
}

}  // namespace

// Only builds the path. Callers that need the folder on disk create it themselves.
QString GeneratorTovraDuderevTool::_snapshot_folder(const QString& base_name) const {
    return QDir(snapshots_dir).filePath(base_name);
}

// Builds the record from loose parts, with no live module needed. The keys keep their insertion
// order, so the identifying ones stand at the top.
Json GeneratorTovraDuderevTool::_build_snapshot_envelope(const QString& base_name, int cpp_type, const Json& params,
                                                         const Json* sequence_data) {
    Json out = Json::object();
    out["app_version"] = get_app_version().toStdString();
    out["patch_type"] = "snapshot";
    out["snapshot_type"] = base_name.toStdString();
    out["base_name"] = base_name.toStdString();
    out["cpp_type"] = cpp_type;
    out["params"] = params;
    // A null pointer leaves the key out altogether, and loading then does not touch the pattern.
    if (sequence_data) out["sequence_data"] = *sequence_data;
    return out;
}

// Writes the module's serialized record behind a snapshot header. free_choice is set when the user
// picked the path in a dialog: the file may then lie outside the module's folder, and no folder is
// created for it. The read-only check applies in both cases.
Json GeneratorTovraDuderevTool::_write_snapshot_file(ModuleNode* node, const QString& path, bool free_choice) {
    if (documents && documents->_read_only_folder(path))
        return failure(QStringLiteral("'%1' lies in the program's own folders, which are read-only; save it in your "
                                      "Snapshots folder")
                           .arg(QDir::toNativeSeparators(path)));
    const QString base = base_name_of(node);
    // A null module ends here as well, so node can be dereferenced further down.
    if (base.isEmpty()) return failure(QStringLiteral("module has no name"));
    if (!free_choice && !patch_documents::path_inside(path, _snapshot_folder(base)))
        return failure(QStringLiteral("snapshot path must lie inside '%1'").arg(_snapshot_folder(base)));
    // Covers both the serializing and the writing, so an exception from either comes back as an
    // error record.
    try {
        const Json record = node->serialize();
        Json document = Json::object();
        document["app_version"] = get_app_version().toStdString();
        document["patch_type"] = "snapshot";
        document["snapshot_type"] = base.toStdString();
        // The record's own copies of the three header keys are left out. Otherwise a different
        // patch_type in the record would replace "snapshot", and _apply_snapshot_to_node would
        // refuse the file.
        for (const auto& [key, value] : record.items())
            if (key != "app_version" && key != "patch_type" && key != "snapshot_type") document[key] = value;
        if (!free_choice) QDir().mkpath(QFileInfo(path).absolutePath());
        patch_documents::atomic_json_dump(path, document);
    } catch (const std::exception& e) {
        return failure(QStringLiteral("write failed: %1").arg(QString::fromUtf8(e.what())));
    }
    return Json{{"ok", true}, {"path", path.toStdString()}, {"snapshot_type", base.toStdString()}};
}

// Checks the file completely before changing the module, then applies the values one by one and
// starts the undo history afresh. A value that cannot be used is counted as skipped and does not
// stop the rest, so a partly fitting snapshot still loads.
Json GeneratorTovraDuderevTool::_apply_snapshot_to_node(ModuleNode* node, const QString& path, bool free_choice) {
    const QString base = base_name_of(node);
    if (base.isEmpty()) return failure(QStringLiteral("module has no name"));
    const QString file = QFileInfo(path).fileName();
    // This has to come before the scope further down, whose destructor clears the loading flag and
    // would clear it for the other load too.
    if (_refused_while_loading(QStringLiteral("Snapshot load of '%1'").arg(file)))
        return failure(QStringLiteral("another patch is still loading"));
    // Called before the file is read, so the hook also hears of loads that are refused afterwards.
    if (on_patch_work_start) on_patch_work_start(QStringLiteral("snapshot ") + file);
    if (!free_choice && !patch_documents::path_inside(path, _snapshot_folder(base)))
        return failure(QStringLiteral("snapshot path must lie inside '%1'").arg(_snapshot_folder(base)));
    const Json read = patch_documents::read_json_file(path);
    if (read.contains("error")) return failure(QStringLiteral("read failed: %1").arg(error_of(read)));
    const Json& doc = read["document"];
    // Comparing JSON values lets a missing or non-string patch_type count as a mismatch, without a
    // type error being thrown.
    if (!doc.is_object() || doc.value("patch_type", Json()) != Json("snapshot"))
        return failure(QStringLiteral("'%1' is not a snapshot file").arg(file));
    // A type that is not a string is turned into its JSON text, so a missing one shows up as
    // "null" in the mismatch message below.
    const Json type_value = doc.value("snapshot_type", Json());
    const QString type = type_value.is_string() ? QString::fromStdString(type_value.get<std::string>())
                                                : QString::fromStdString(type_value.dump());
    if (type != base)
        return failure(QStringLiteral("snapshot is for '%1', not '%2' — load it into a %1 module").arg(type, base));
    // An empty list passes this test and ends with 0 applied.
    if (!doc.contains("params") || !doc["params"].is_array()) return failure(QStringLiteral("'%1' has no params").arg(file));
    const Json& params = doc["params"];

    int applied = 0, skipped = 0;
    {
        const SnapshotApplyScope scope(*this);
        // Declared after the scope, so it is destroyed first, while the loading flags are still
        // set.
        const canvas::DuderevCanvas::BuildHold hold(canvas, true);
        std::map<int, int> position_of;  // engine index -> first control carrying it
        for (int i = 0; i < node->knobs.size(); ++i)
            if (!position_of.count(node->knobs[i]->engine_idx)) position_of[node->knobs[i]->engine_idx] = i;
        std::map<int, bool> snapshot_flag;  // engine index -> the catalogue's snapshot flag
        for (const nodes::ParamEntry& p : node->params)
            if (!snapshot_flag.count(p.engine_idx)) snapshot_flag[p.engine_idx] = p.snapshot;
        // One entry that has a value but no numeric engine_idx switches the whole file to matching
        // by position. With entries {engine_idx 7, val} and {val}, the first goes to control 0 and
        // its 7 is ignored. Mixing both ways could send two entries to the same control.
        bool by_engine_idx = !params.empty();
        for (const Json& r : params)
            if (r.is_object() && r.contains("val") && (!r.contains("engine_idx") || !r["engine_idx"].is_number()))
                by_engine_idx = false;
        // The values a reshapeable module's ports are built from stay as they
        // are, so ports and engine keep agreeing.
        const QSet<QString> shape_names = shape_names_read(node->cpp_type);

        for (size_t i = 0; i < params.size(); ++i) {
            if (canvas) canvas->pump_build();
            const Json& r = params[i];
            // Entries without a value count as neither applied nor skipped, so the two counts can
            // add up to less than the length of the list.
            if (!r.is_object() || !r.contains("val")) continue;
            int pos = -1;
            bool flag = true;
            if (by_engine_idx) {
                // Read as a double first, so an index stored as 7.0 is taken as 7.
                const int eidx = int(r["engine_idx"].get<double>());
                const auto it = position_of.find(eidx);
                // No control of this module carries that index.
                if (it == position_of.end()) {
                    ++skipped;
                    continue;
                }
                pos = it->second;
                const auto f = snapshot_flag.find(eidx);
                // A control the catalogue does not list is treated as allowed in snapshots.
                flag = f == snapshot_flag.end() ? true : f->second;
            } else {
                // The index runs over all entries, including those passed over above, so a dropped
                // entry does not shift the ones after it.
                pos = int(i);
                flag = i < node->params.size() ? node->params[i].snapshot : true;
            }
            // The mappings and the controls are separate lists whose lengths may differ, so each
            // gets its own range check.
            const bool mapped = pos >= 0 && pos < int(node->param_mappings.size());
            faces::FaceControl* c = pos >= 0 && pos < node->knobs.size() ? node->knobs[pos] : nullptr;
            // The order of the tests matters: mapped guards the access to param_mappings, and the
            // null test of c guards the calls on it.
            if (!flag || !mapped || !node->param_mappings[size_t(pos)].preset_bind || !c || c->is_icon() ||
                shape_names.contains(c->name)) {
                ++skipped;
                continue;
            }
            // The try covers a single entry, so a value that makes the call throw costs only that
            // one parameter.
            try {
                const Json& value = r["val"];
                // Thrown only to reach the catch below, which counts the entry as skipped.
                if (value.is_number() && !std::isfinite(value.get<double>())) throw std::runtime_error("not finite");
                QString root;
                // Only file pickers supply a sample root; the other controls get an empty one.
                if (auto* picker = qobject_cast<faces::NodeFilePicker*>(c)) root = picker->sample_root;
                _apply_control_value(node, pos, value, root);
                // Counted after the call, so an entry whose value throws is not counted twice.
                ++applied;
            } catch (...) {
                ++skipped;
            }
        }

        if (doc.contains("sequence_data") && nodes::is_sequencer_type(node->cpp_type)) {
            try {
                nodes::Sequence data;
                // The whole list is converted before the module sees it. A non-numeric step throws
                // here, and the old pattern stays in place.
                for (const Json& v : doc["sequence_data"]) data.push_back(v.get<double>());
                node->load_sequence(data);
                // The pattern sent to the engine is also kept under the module's id. Without a
                // blob neither step happens.
                if (auto blob = node->engine_sequence_blob()) {
                    _sync_cpp_sequence(node->node_id, *blob);
                    _active_cpp_sequences[node->node_id] = *blob;
                }
            } catch (...) {
                // A failed pattern adds to skipped, but a loaded one does not add to applied,
                // which counts parameters only.
                ++skipped;
            }
        }
    }

    if (applied > 0) {
        node->_layout_node();
        node->update();
    }
    // Stands after the inner block, because the scope there blocks tree refreshes until it closes.
    _refresh_active_tree();
    // The snapshot is the new starting point: nothing to undo back to.
    _history.clear();
    // Goes with the emptied history; the push below then stores the state just loaded.
    _history_index = -1;
    _mark_dirty();
    _push_state();
    // The result is ok even when every entry was skipped, so a caller has to look at the counts.
    return Json{{"ok", true}, {"applied", applied}, {"skipped", skipped}};
}

// ---------------------------------------------------------------- header commands

void GeneratorTovraDuderevTool::_handle_save_snapshot(ModuleNode* node) {
    const QString base = base_name_of(node);
    if (base.isEmpty()) {
        context->log(QStringLiteral("Snapshot save failed: module has no name."), QStringLiteral("ERROR"));
        return;
    }
    // User snapshots go into a subfolder of the module's folder, created before the dialog opens
    // so that it has a place to start in.
    const QString user = QDir(_snapshot_folder(base)).filePath(QStringLiteral("User"));
    if (!QDir().mkpath(user)) {
        context->log(QStringLiteral("Snapshot save failed (folder): cannot create '%1'").arg(user), QStringLiteral("ERROR"));
        return;
    }
    if (!documents || !documents->save_file_dialog) return;
    const QString path = documents->save_file_dialog(QStringLiteral("Save Snapshot"), user, QStringLiteral("JSON (*.json)"));
    // An empty path means the dialog was cancelled, which is not logged.
    if (path.isEmpty()) return;
    const Json result = _write_snapshot_file(node, path, true);
    if (result.contains("error"))
        context->log(QStringLiteral("Snapshot save failed: %1").arg(error_of(result)), QStringLiteral("ERROR"));
    else
        context->log(QStringLiteral("Snapshot saved: %1").arg(QFileInfo(path).fileName()), QStringLiteral("INFO"));
}

void GeneratorTovraDuderevTool::_handle_browse_snapshot(ModuleNode* node) {
    const QString base = base_name_of(node);
    if (base.isEmpty()) {
        context->log(QStringLiteral("Snapshot load failed: module has no name."), QStringLiteral("ERROR"));
        return;
    }
    // The dialog opens at the module's folder, one level above the "User" folder where saving
    // starts, so its other subfolders are in reach too.
    const QString folder = _snapshot_folder(base);
    QDir().mkpath(QDir(folder).filePath(QStringLiteral("User")));
    if (!documents || !documents->open_file_dialog) return;
    const QString path = documents->open_file_dialog(QStringLiteral("Load Snapshot"), folder, QStringLiteral("JSON (*.json)"));
    if (path.isEmpty()) return;
    const Json result = _apply_snapshot_to_node(node, path, true);
    if (result.contains("error"))
        context->log(QStringLiteral("Snapshot load failed: %1").arg(error_of(result)), QStringLiteral("ERROR"));
    else
        context->log(applied_text(QFileInfo(path).fileName(), result), QStringLiteral("INFO"));
}

// Scans the folder anew on each call, sorts the files, finds the last loaded one by its key and
// loads its neighbour. Because the module remembers a key and not a number, files added or removed
// between two calls do not shift its place.
void GeneratorTovraDuderevTool::_handle_cycle_snapshot(ModuleNode* node, int direction) {
    const QString base = base_name_of(node);
    if (base.isEmpty()) {
        context->log(QStringLiteral("Snapshot cycle failed: module has no name."), QStringLiteral("ERROR"));
        return;
    }
    const QString folder = _snapshot_folder(base);
    // The key is the path relative to the module's folder, such as "User/Bass.json".
    std::vector<std::pair<QString, QString>> entries;  // key ("/" separated), path
    try {
        // A missing folder leaves the list empty and leads to the warning below, not to an error.
        if (QFileInfo(folder).isDir()) {
            // Links to folders are not followed, so a link loop cannot trap the scan.
            QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            const QDir root(folder);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!path.endsWith(QLatin1String(".json"))) continue;
                entries.emplace_back(QDir::fromNativeSeparators(root.relativeFilePath(path)), path);
            }
        }
    } catch (const std::exception& e) {
        context->log(QStringLiteral("Snapshot cycle failed (scan): %1").arg(QString::fromUtf8(e.what())),
                     QStringLiteral("ERROR"));
        return;
    }
    // Sorting by relative path keeps the files of one subfolder together, and upper and lower case
    // are treated alike.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first.toLower() < b.first.toLower(); });
    if (entries.empty()) {
        context->log(QStringLiteral("No snapshots to cycle for '%1' (looked in %2).").arg(base, folder),
                     QStringLiteral("WARN"));
        return;
    }
    const int count = int(entries.size());
    const int step = direction >= 0 ? 1 : -1;
    // Used when the module has no cursor or its file is gone: forward starts at the first entry,
    // backward at the last.
    int target = step > 0 ? 0 : count - 1;
    for (int i = 0; i < count; ++i)
        if (!node->snapshot_cursor.isEmpty() && entries[size_t(i)].first == node->snapshot_cursor) {
            // The extra count keeps the result positive, because the remainder of a negative
            // number is negative in C++. With 5 entries, stepping back from 0 gives (-1 + 5) % 5 =
            // 4, and stepping forward from 4 gives 0.
            target = ((i + step) % count + count) % count;
            break;
        }
    const auto& [key, path] = entries[size_t(target)];
    // The path comes from the scan of the module's own folder, so the containment check can be
    // left out.
    const Json result = _apply_snapshot_to_node(node, path, true);
    if (result.contains("error")) {
        context->log(QStringLiteral("Snapshot load failed: %1").arg(error_of(result)), QStringLiteral("ERROR"));
        return;
    }
    // The cursor moves only after a successful load. _handle_browse_snapshot does not change it,
    // so cycling goes on from the last cycled file.
    node->snapshot_cursor = key;
    context->log(applied_text(key, result), QStringLiteral("INFO"));
}

}  // namespace duderev
