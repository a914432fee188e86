/*
 * Gives the model tools to list, save, load, start and rename patches and their presets, and to
 * read recent log lines. Each handler first gets the main tool from the canvas, cleans the names
 * it was given, turns them into paths and answers JSON with either "ok" or "error". Saves, loads
 * and new patches run through the main tool's methods, while renames work on the files directly.
 * The shared state is the main tool's own: the open file's path, the current preset's path, the
 * unsaved-changes flag and the folder paths. Overwriting saves follow a fixed order: choose the
 * target, keep a backup, then write.
 */
#include "patch_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>
#include <set>
#include <stdexcept>

#include "literal_text.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/main/tool_hosts.h"
#include "tools/tool_context.h"

namespace duderev::claude::patch_files {

namespace {

const char* const NO_APP = "internal: app reference unavailable";

std::string s(const QString& text) { return text.toStdString(); }
std::string q(const QString& text) { return quoted_text(text.toStdString()); }
Json error(const std::string& text) { return Json{{"error", text}}; }
Json names_json(const QStringList& names) {
    Json list = Json::array();
    for (const QString& n : names) list.push_back(s(n));
    return list;
}
// Drops the folder part, so the "matches" list of a refusal carries file names with their
// extension rather than full paths.
Json file_names_json(const QStringList& paths) {
    Json list = Json::array();
    for (const QString& p : paths) list.push_back(s(QFileInfo(p).fileName()));
    return list;
}
// Gives an empty text when there is no "error". The result must be an object whose "error" is a
// string, since value() throws on another type.
QString error_of(const Json& result) { return QString::fromStdString(result.value("error", std::string())); }
QString stem_of(const QString& path) { return patch_documents::file_stem(path); }

// The same file: both resolved when they can be, else their texts.
bool same_file(const QString& a, const QString& b) {
    // An empty path equals nothing, not even another empty one. Without this, two empty paths
    // would compare equal in the text comparison at the end.
    if (a.isEmpty() || b.isEmpty()) return false;
    // canonicalFilePath() is empty for a file that does not exist, so links are followed only when
    // both files are there. Otherwise the cleaned texts decide: "/a/./b.json" still equals
    // "/a/b.json".
    const QString ca = QFileInfo(a).canonicalFilePath(), cb = QFileInfo(b).canonicalFilePath();
    if (!ca.isEmpty() && !cb.isEmpty()) return ca == cb;
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

const char* const PENDING_PROMPT_NOTE =
    "There were unsaved changes, so the app is asking whether to Save or Discard — make that choice in the app to "
    "finish. A new Tovra stops audio.";

// ---- read_log

long long line_count(const Json& v) {
    // Accepts a loosely typed count: true gives 1, 12.9 gives 12 and the text " +25 " gives 25.
    // Null, lists, objects and unreadable text give 30. Zero and negative numbers pass through,
    // because the caller does the range check.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The clamp comes before the cast because converting a double outside the range of long
        // long is undefined. NaN and infinity are sorted out first and give the default.
        return std::isfinite(d) ? (long long)std::trunc(std::clamp(d, -1e15, 1e15)) : 30;
    }
    if (v.is_string()) {
        QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        if (t.startsWith('+')) t.remove(0, 1);
        bool ok = false;
        // Text must be a whole decimal number. "12.5" fails here and falls to 30, although the
        // JSON number 12.5 gives 12.
        const long long n = t.toLongLong(&ok, 10);
        if (ok) return n;
    }
    return 30;
}

Json read_log(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    if (!tool->context) return error("internal: log unavailable");
    // Bounds the request whatever was sent: 0 or -5 becomes 1 and 5000 becomes 200.
    const long long count = std::clamp(line_count(c["lines"]), 1LL, 200LL);
    QStringList levels;
    const Json& level = c["level"];
    // The level may be one text, a list or another single value; whatever is not a top-level text
    // goes through plain_text. Null leaves the list empty, and that empty list is what the log
    // reader receives.
    if (level.is_string()) {
        levels << QString::fromStdString(level.get<std::string>());
    } else if (level.is_array()) {
        for (const Json& l : level) levels << QString::fromStdString(plain_text(l));
    } else if (!level.is_null()) {
        levels << QString::fromStdString(plain_text(level));
    }
    QStringList lines;
    try {
        lines = tool->context->read_log(QVariant(count), levels);
    } catch (const std::exception& e) {
        return error(std::string("could not read log: ") + e.what());
    }
    // The count is the number of lines returned, which can be smaller than the number asked for.
    return Json{{"ok", true},
                {"lines", names_json(lines)},
                {"count", lines.size()},
                {"note",
                 "These are the most recent log lines, oldest first. The log is written lazily and sparsely, and the "
                 "engine's own logging is off in release builds, so an empty result means nothing was logged — not "
                 "that nothing happened."}};
}

// ---- patches

Json list_tovras(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    // User and factory names stay in separate lists, so a name present in both folders shows up in
    // each. An unset or absent folder gives an empty list, not an error.
    return Json{{"ok", true},
                {"tovras", names_json(_list_json_stems(tool->tovras_dir))},
                {"factory", names_json(_list_json_stems(tool->factory_tovras_dir))}};
}

// A null name saves over the open file; a given name saves into the user's folder, replacing a
// file already there after backing it up. Every refusal comes before the write, and the answer
// names the stem of the file written.
Json save_tovra(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    QString target;
    if (c["name"].is_null()) {
        target = tool->_current_file_path;
        if (target.isEmpty()) return error("this Tovra hasn't been saved yet — give it a name to save it");
        // Only the save in place needs this test, because a named save builds its target in the
        // user's folder. It keeps a factory patch from being overwritten by an unnamed save.
        if (_under(target, tool->factory_tovras_dir))
            return error("the open Tovra is a factory Tovra — give it a name to save a copy in your Tovras folder");
    } else {
        const SafeName name = _safe_name(c["name"]);
        if (!name.ok()) return error(name.error);
        if (tool->tovras_dir.isEmpty()) return error("internal: Tovras folder unavailable");
        // Creates the folder and its parents for a first save; an existing folder is no failure
        // for mkpath().
        QDir().mkpath(tool->tovras_dir);
        target = QDir(tool->tovras_dir).filePath(name.name + ".json");
    }
    // This must run before the write, while the old content is still on disk. A failed backup ends
    // the save, so an existing file is not replaced without a copy. A target that does not exist
    // yet passes with an empty reason.
    if (const QString reason = keep_backup(target); !reason.isEmpty())
        return error("save failed: couldn't keep a backup of the old file: " + s(reason));
    Json result;
    try {
        result = tool->_write_save_file(target);
    } catch (const std::exception& e) {
        return error(std::string("save failed: ") + e.what());
    }
    // The write can report failure in two ways, by throwing or by an "error" in its result, and
    // both have to be turned into a refusal.
    if (result.contains("error")) return error("save failed: " + s(error_of(result)));
    return Json{{"ok", true}, {"saved", s(stem_of(target))}};
}

Json load_tovra(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    const SafeName name = _safe_name(c["name"]);
    if (!name.ok()) return error(name.error);
    const Lookup found = find_tovra(tool, name.name, "; rename one or be more specific");
    if (found.path.isEmpty()) return found.refusal;
    // A preset or module file is answered here rather than left to the log.
    const Json read = patch_documents::read_json_file(found.path);
    if (read.contains("document") && (!read["document"].is_object() || !read["document"].contains("canvas")))
        return error(q(stem_of(found.path)) +
                     " isn't an Tovra document (it has no 'canvas') — it may be a preset, which load_preset handles");
    // With unsaved changes the load goes through the prompting method, and the answer carries the
    // pending note instead of "loaded": "ok" then means the request was handed over, not that the
    // patch is open.
    if (tool->_is_dirty) {
        // The user decides what becomes of the unsaved changes.
        try {
            tool->_safe_load_tovra(found.path);
        } catch (const std::exception& e) {
            return error(std::string("load failed: ") + e.what());
        }
        return Json{{"ok", true}, {"note", PENDING_PROMPT_NOTE}};
    }
    Json result;
    try {
        result = tool->_load_tovra(found.path);
    } catch (const std::exception& e) {
        return error(std::string("load failed: ") + e.what());
    }
    if (result.contains("error")) return error("load failed: " + s(error_of(result)));
    return Json{{"ok", true},
                {"loaded", s(stem_of(found.path))},
                {"note", "Loaded. The audio engine is stopped — press play when you're ready."}};
}

Json new_tovra(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    // Read before _new_tovra() runs, because the answer depends on the state the call found, not
    // on the state it leaves.
    const bool dirty = tool->_is_dirty;
    try {
        tool->_new_tovra();
    } catch (const std::exception& e) {
        return error(std::string("new Tovra failed: ") + e.what());
    }
    if (dirty) return Json{{"ok", true}, {"note", PENDING_PROMPT_NOTE}};
    return Json{{"ok", true}, {"note", "Started a new, empty Tovra. The audio engine is stopped."}};
}

// Both names of a rename, or the refusal.
struct NamePair {
    QString old_name, new_name;
    // Null means both names are usable; callers test this before they touch the names.
    Json refusal;
};
NamePair two_names(const ToolCall& c) {
    const SafeName a = _safe_name(c["old_name"]);
    if (!a.ok()) return {{}, {}, error("old name: " + a.error)};
    const SafeName b = _safe_name(c["new_name"]);
    if (!b.ok()) return {{}, {}, error("new name: " + b.error)};
    // Compares the cleaned names, so "Pad.json" and " Pad " count as the same. The comparison is
    // case-sensitive.
    if (a.name == b.name) return {{}, {}, error("the new name is the same as the old name")};
    return {a.name, b.name, Json()};
}

// Works in the order check, write the new file, remove the old one, move the presets folder,
// repair the open patch's paths. All checks come before the first write, so a refusal changes
// nothing on disk. Once the new file exists, failures carry "wrote": true to tell the model that
// the rename is partly done.
Json rename_tovra(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    const NamePair names = two_names(c);
    if (!names.refusal.is_null()) return names.refusal;
    const QString& old_name = names.old_name;
    const QString& new_name = names.new_name;
    if (tool->tovras_dir.isEmpty()) return error("internal: Tovras folder unavailable");
    const QDir user(tool->tovras_dir);
    // Unlike find_tovra, this takes the exact name at the top of the user folder and searches no
    // subfolders.
    const QString source = user.filePath(old_name + ".json");
    const QString target = user.filePath(new_name + ".json");
    if (!QFileInfo(source).isFile()) {
        // The factory lookup only selects the message; factory files are never renamed here.
        if (!_find_json(tool->factory_tovras_dir, old_name.toLower()).isEmpty())
            return error(q(old_name) +
                         " is a factory Tovra — it can't be renamed. Load it and save a copy under a new name instead.");
        return error("no user Tovra named " + q(old_name) + " to rename");
    }
    if (QFileInfo::exists(target))
        return error("an Tovra named " + q(new_name) + " already exists — choose a different name");
    if (!_under(source, tool->tovras_dir) || !_under(target, tool->tovras_dir))
        return error("refusing to rename outside the Tovras folder");
    const QString old_presets = user.filePath(old_name + " Presets");
    const QString new_presets = user.filePath(new_name + " Presets");
    // An existing presets folder under the new name is a conflict only when there is an old one to
    // move onto it. It is checked now because after the write it would leave a half-finished
    // rename.
    if (QFileInfo(old_presets).isDir() && QFileInfo::exists(new_presets))
        return error("a presets folder for " + q(new_name) + " already exists — choose a different name");

    const Json read = patch_documents::read_json_file(source);
    if (read.contains("error")) return error("couldn't read " + q(old_name) + ": " + read["error"].get<std::string>());
    Json document = read["document"];
    if (!document.is_object()) return error(q(old_name) + " is not a valid Tovra file");
    // The document stores its own name, which is why the file is read and rewritten instead of
    // just being renamed on disk.
    document["tovra_name"] = s(new_name);
    // Must be worked out while the source still exists. After its removal the canonical path would
    // be empty and only the path texts could be compared.
    const bool was_open = same_file(tool->_current_file_path, source);
    try {
        // The new file is written before the old one is removed, so a failure here leaves the old
        // patch as it was.
        write_json_atomically(target, document, 2, false);
    } catch (const std::exception& e) {
        return error("couldn't write " + q(new_name) + ": " + e.what());
    }
    if (QFile old_file(source); !old_file.remove())
        return Json{{"error", "wrote " + q(new_name) + " but couldn't remove the old " + q(old_name) + ": " +
                                  s(old_file.errorString()) + ". You now have both; delete the old one manually."},
                    {"wrote", true}};
    bool presets_moved = false;
    if (QFileInfo(old_presets).isDir()) {
        if (!QDir().rename(old_presets, new_presets))
            return Json{{"error", "renamed the Tovra to " + q(new_name) + " but couldn't rename its presets folder: " +
                                      s(QStringLiteral("could not move '%1' to '%2'").arg(old_presets, new_presets)) +
                                      ". Rename " + q(old_name + " Presets") + " to " + q(new_name + " Presets") +
                                      " manually."},
                        {"wrote", true}};
        presets_moved = true;
    }
    if (was_open) {
        // Without this, a later save without a name would still aim at the old path and bring the
        // old file back.
        tool->_current_file_path = target;
        // The current preset moved with its folder.
        const QString old_prefix = old_presets + "/";
        // The prefix ends in a slash so that only paths inside the folder match. Renaming "Pad" to
        // "Lead" turns ".../Pad Presets/Soft.json" into ".../Lead Presets/Soft.json"; mid() keeps
        // the part after the prefix.
        if (presets_moved && tool->_current_preset_path.startsWith(old_prefix))
            tool->_current_preset_path = new_presets + "/" + tool->_current_preset_path.mid(old_prefix.size());
        // The files are already renamed, so a failing title update must not turn the answer into
        // an error. The separate try blocks let the preset refresh run even when the title update
        // throws.
        try {
            tool->_update_title();
        } catch (...) {
        }
        try {
            tool->_refresh_preset_ui_state();
        } catch (...) {
        }
    }
    return Json{{"ok", true},
                {"renamed_from", s(old_name)},
                {"renamed_to", s(new_name)},
                {"presets_moved", presets_moved},
                {"was_open", was_open}};
}

// ---- presets of the open patch

Json list_presets(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    const QString folder = tool->_compute_preset_dir();
    // An unsaved patch has no preset folder. Listing answers that with success and an empty list,
    // while saving, loading and renaming presets refuse.
    if (folder.isEmpty())
        return Json{{"ok", true},
                    {"presets", Json::array()},
                    {"note", "this Tovra hasn't been saved yet, so it has no presets"}};
    return Json{{"ok", true}, {"presets", names_json(_list_json_stems(folder))}};
}

Json save_preset(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    const SafeName name = _safe_name(c["name"]);
    if (!name.ok()) return error(name.error);
    const QString folder = tool->_compute_preset_dir();
    if (folder.isEmpty()) return error("save the Tovra first — presets are stored alongside a saved Tovra");
    // Presets are stored alongside their patch, so saving one for an open factory patch would
    // write into the factory folder.
    if (_under(folder, tool->factory_tovras_dir))
        return error("the open Tovra is a factory Tovra — save it into your Tovras folder first, then save presets");
    if (!QDir().mkpath(folder))
        return error("couldn't create the preset folder: " + s(QStringLiteral("could not create '%1'").arg(folder)));
    const QString target = QDir(folder).filePath(name.name + ".json");
    if (const QString reason = keep_backup(target); !reason.isEmpty())
        return error("preset save failed: couldn't keep a backup of the old file: " + s(reason));
    Json result;
    try {
        result = tool->_save_preset(target, false);
    } catch (const std::exception& e) {
        return error(std::string("preset save failed: ") + e.what());
    }
    if (result.contains("error")) return error("preset save failed: " + s(error_of(result)));
    return Json{{"ok", true}, {"saved", s(name.name)}};
}

Json load_preset(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    const SafeName name = _safe_name(c["name"]);
    if (!name.ok()) return error(name.error);
    const QString folder = tool->_compute_preset_dir();
    if (folder.isEmpty()) return error("no Tovra is saved yet, so there are no presets to load");
    // The lookup ignores case and searches subfolders, so "Soft" also finds "soft.json" one level
    // down. That is how one name can have several matches, which are refused rather than picked
    // from.
    const QStringList matches = _find_json(folder, name.name.toLower());
    if (matches.isEmpty())
        return Json{{"error", "no preset named " + q(name.name) + " for this Tovra"},
                    {"available", names_json(_list_json_stems(folder))}};
    if (matches.size() > 1)
        return Json{{"error", "more than one preset is named " + q(name.name) + "; rename one or be more specific"},
                    {"matches", file_names_json(matches)}};
    Json result;
    try {
        result = tool->_load_preset(matches.front(), false);
    } catch (const std::exception& e) {
        return error(std::string("preset load failed: ") + e.what());
    }
    if (result.contains("error")) return error("preset load failed: " + s(error_of(result)));
    return Json{{"ok", true}, {"loaded", s(stem_of(matches.front()))}};
}

Json rename_preset(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = _main(c.canvas);
    if (!tool) return error(NO_APP);
    const NamePair names = two_names(c);
    if (!names.refusal.is_null()) return names.refusal;
    const QString folder = tool->_compute_preset_dir();
    if (folder.isEmpty()) return error("no Tovra is saved yet, so there are no presets to rename");
    const QStringList matches = _find_json(folder, names.old_name.toLower());
    if (matches.isEmpty())
        return Json{{"error", "no preset named " + q(names.old_name) + " for this Tovra"},
                    {"available", names_json(_list_json_stems(folder))}};
    if (matches.size() > 1)
        return Json{{"error", "more than one preset is named " + q(names.old_name) + "; be more specific"},
                    {"matches", file_names_json(matches)}};
    const QString source = matches.front();
    // The target is built in the source's own folder, so a preset found in a subfolder stays there
    // under its new name.
    const QString target = QFileInfo(source).dir().filePath(names.new_name + ".json");
    if (QFileInfo::exists(target))
        return error("a preset named " + q(names.new_name) + " already exists — choose a different name");
    if (!_under(source, folder) || !_under(target, folder)) return error("refusing to rename outside the presets folder");
    QFile file(source);
    // A plain move: the content is not rewritten, unlike in rename_tovra. QFile::rename() does not
    // overwrite an existing target.
    if (!file.rename(target)) return error("rename failed: " + s(file.errorString()));
    return Json{{"ok", true}, {"renamed_from", s(names.old_name)}, {"renamed_to", s(names.new_name)}};
}

}  // namespace

Lookup find_tovra(GeneratorTovraDuderevTool* tool, const QString& name, const char* ambiguity_tail) {
    // Any match in the user folder ends the search, so a user patch hides a factory patch of the
    // same name, and two user matches are refused without looking at the factory folder. Either
    // the path or the refusal is filled, never both.
    QStringList matches = _find_json(tool->tovras_dir, name.toLower());
    if (matches.isEmpty()) matches = _find_json(tool->factory_tovras_dir, name.toLower());
    if (matches.isEmpty()) {
        QStringList available = _list_json_stems(tool->tovras_dir);
        available << _list_json_stems(tool->factory_tovras_dir);
        return {{}, Json{{"error", "no Tovra named " + q(name) + " found"}, {"available", names_json(available)}}};
    }
    if (matches.size() > 1)
        return {{},
                Json{{"error", "more than one Tovra is named " + q(name) + ambiguity_tail},
                     {"matches", file_names_json(matches)}}};
    return {matches.front(), Json()};
}

GeneratorTovraDuderevTool* _main(canvas::DuderevCanvas* canvas) {
    if (!canvas) return nullptr;
    // The cast gives null for an unset main_app as well as for a host of another type, so both end
    // as a null tool.
    auto* host = dynamic_cast<ToolCanvasHost*>(canvas->main_app);
    return host ? &host->tool() : nullptr;
}

bool is_reserved_device_name(const QString& name) {
    // The pattern is anchored and sees only the part before the first dot: "CON.txt" is caught as
    // "con", while "console" passes.
    static const QRegularExpression reserved(QStringLiteral("^(aux|con|nul|prn|com[1-9]|lpt[1-9])$"));
    return reserved.match(name.section('.', 0, 0).toLower()).hasMatch();
}

SafeName _safe_name(const Json& value) {
    if (!value.is_string()) return {{}, "name must be text"};
    QString name = QString::fromStdString(value.get<std::string>()).trimmed();
    // One ".json" ending is dropped, whatever its case, so " Pad.JSON " becomes "Pad". The checks
    // below must follow this step: "..json" only turns into the refused "." once the ending is
    // gone.
    if (name.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) name = name.chopped(5).trimmed();
    if (name.isEmpty()) return {{}, "name is empty"};
    if (name == "." || name == ".." || name.contains('/') || name.contains('\\'))
        return {{}, "name can't contain a path separator or '..'"};
    if (is_reserved_device_name(name))
        return {{}, q(name) + " is a reserved device name on Windows — pick another name"};
    return {name, {}};
}

bool _under(const QString& path, const QString& base) { return patch_documents::path_inside(path, base); }

QStringList _list_stems(const QString& folder, const QString& pattern, bool recursive) {
    // The set both sorts and merges: two files with the same stem in different subfolders give one
    // entry. The order is case-sensitive, so "Zed" comes before "ada".
    std::set<QString> stems;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return {};
    QDirIterator it(folder, QStringList{pattern}, QDir::Files | QDir::CaseSensitive,
                    recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) stems.insert(stem_of(it.next()));
    return QStringList(stems.begin(), stems.end());
}

QStringList _list_json_stems(const QString& folder) { return _list_stems(folder, QStringLiteral("*.json"), true); }

// The caller must pass the name already lower-cased, since only the file's stem is lowered here; a
// capital letter in it would never match.
QStringList _find_json(const QString& folder, const QString& lower_name) {
    QStringList found;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return found;
    QDirIterator it(folder, QStringList{QStringLiteral("*.json")}, QDir::Files | QDir::CaseSensitive,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (stem_of(path).toLower() == lower_name) found << path;
    }
    // The directory iterator promises no order, so sorting keeps the list of matches the same from
    // call to call.
    found.sort();
    return found;
}

QString keep_backup(const QString& path) {
    if (!QFileInfo(path).isFile()) return {};
    const QString backup = path + ".bak";
    // QFile::copy() refuses to overwrite, so the previous backup has to go first. "Pad.json" is
    // kept as "Pad.json.bak", which the "*.json" listings do not pick up.
    if (QFileInfo::exists(backup) && !QFile::remove(backup))
        return QStringLiteral("could not replace '%1'").arg(backup);
    QFile file(path);
    if (!file.copy(backup)) return file.errorString();
    return {};
}

void write_json_atomically(const QString& path, const Json& document, int indent, bool ensure_ascii) {
    std::string text;
    try {
        // The whole text is built in memory before the file is touched. The strict handler throws
        // on invalid UTF-8 instead of replacing it, and the exception is rethrown as the
        // std::runtime_error callers are promised.
        text = document.dump(indent, ' ', ensure_ascii, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    patch_documents::atomic_write_bytes(path, QByteArray::fromStdString(text));
}

// The only way out for the handlers, which are local to this unit: a new one cannot be called
// until it is paired with its tool name here.
std::vector<std::pair<std::string, ToolHandler>> handlers() {
    return {{"read_log", read_log},       {"list_tovras", list_tovras},   {"save_tovra", save_tovra},
            {"load_tovra", load_tovra},   {"new_tovra", new_tovra},       {"rename_tovra", rename_tovra},
            {"list_presets", list_presets}, {"save_preset", save_preset}, {"load_preset", load_preset},
            {"rename_preset", rename_preset}};
}

}  // namespace duderev::claude::patch_files
