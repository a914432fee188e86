// The assistant's tools for whole patches and their presets (list, save,
// load, new, rename), the log reader, and the file routines the other file
// tool families share: the main-tool lookup, the name rule, the containment
// test, stem listings and lookup by name, the one-generation backup kept
// before a file is overwritten and the write through a temporary file.
// Saves and loads go through the main tool's dialog-free methods.
// UI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools.h"

namespace duderev {
class GeneratorTovraDuderevTool;
}

namespace duderev::claude::patch_files {

// The main tool behind the canvas, or null.
GeneratorTovraDuderevTool* _main(canvas::DuderevCanvas* canvas);

// The cleaned name, or an empty name and the refusal.
struct SafeName {
    QString name;
    std::string error;
    bool ok() const { return error.empty(); }
};
SafeName _safe_name(const Json& value);
// Whether the lower-cased part of `name` before its first "." is a device
// name Windows reserves.
bool is_reserved_device_name(const QString& name);

// True when `path`, resolved, lies inside the resolved `base` (or is it).
bool _under(const QString& path, const QString& base);

// The sorted distinct stems of the entries matching `pattern` below `folder`.
QStringList _list_stems(const QString& folder, const QString& pattern = QStringLiteral("*.json"),
                        bool recursive = true);
QStringList _list_json_stems(const QString& folder);
// Every "*.json" below `folder` whose lower-cased stem is `lower_name`.
QStringList _find_json(const QString& folder, const QString& lower_name);

// The one patch file a plain name finds: the user folder first, the factory
// folder only when the user folder has none; or the refusal ("available"
// with the names of both folders, "matches" with `ambiguity_tail` after the
// quoted name).
struct Lookup {
    QString path;
    Json refusal;
};
Lookup find_tovra(GeneratorTovraDuderevTool* tool, const QString& name, const char* ambiguity_tail);

// Before a tool overwrites `path`: the current file is copied to
// "{path}.bak", replacing the previous backup. Empty on success (also when
// there is nothing to keep), else the reason.
QString keep_backup(const QString& path);
// `document` as UTF-8 JSON with `indent` (non-ASCII escaped or as it is),
// written to "{path}.tmp", flushed and renamed over `path`. Throws
// std::runtime_error; on failure the old file stays.
void write_json_atomically(const QString& path, const Json& document, int indent, bool ensure_ascii);

// The handlers of read_log, list_tovras, save_tovra, load_tovra, new_tovra,
// rename_tovra, list_presets, save_preset, load_preset and rename_preset.
std::vector<std::pair<std::string, ToolHandler>> handlers();

}  // namespace duderev::claude::patch_files
