/*
 * Lists, saves, loads, renames and authors module snapshots, which are JSON files below the tool's
 * Snapshots folder, grouped in one folder per module. Each handler takes a ToolCall, resolves the
 * tool, then the names and the module, and answers with a Json that holds either "ok": true or the
 * reason for refusing. Snapshot names pass _safe_name or _safe_relkey before they become part of a
 * path. Saving and loading work on a node on the canvas, while the two create handlers build the
 * file from the schema and the given values. New files go to the module's User folder, after a
 * backup step for an older file of that name.
 */
#include "patch_snapshots.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <map>

#include "json_access.h"
#include "literal_text.h"
#include "patch_files.h"
#include "patch_writer.h"
#include "tools/generator_tovra_duderev/automation_ui/automation_lane_model.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::claude::patch_snapshots {

namespace {

constexpr int DSP_SCRIPT_TYPE = 360;
constexpr int MIDI_SCRIPT_TYPE = 365;
// Has to equal the type number of the lane's record in the schema, because
// create_automation_snapshot finds that record through _spec_for by this number.
constexpr int AUTOMATION_LANE_TYPE = 359;
// Upper bound for the pattern numbers handed to the lane model, which run from 0 to 15 here.
// Further entries are counted as dropped and reported, not treated as an error.
constexpr int LANE_PATTERNS = 16;

const char* const NO_APP = "internal: app reference unavailable";
const char* const NO_FOLDER = "internal: Snapshots folder unavailable";
const char* const SCRIPT_REFUSAL = "Script modules (DSP Script / MIDI Script) don't support snapshots";

using Strings = std::vector<std::string>;

Json error(const std::string& text) { return Json{{"error", text}}; }
QString qs(const std::string& s) { return QString::fromStdString(s); }
// Goes through QString so that letters outside ASCII are lowered too. Names, labels and modes are
// compared in this form on both sides, so " Hall " and "hall" are equal.
std::string lower_trimmed(const std::string& s) { return qs(s).trimmed().toLower().toStdString(); }
std::string joined(const Strings& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// "Snapshots"/{module}, or empty without a Snapshots folder.
QString _module_dir(const GeneratorTovraDuderevTool* tool, const std::string& module) {
    // An empty result makes the handlers answer NO_FOLDER. Without this test QDir would take the
    // empty path as the current directory and the snapshots would land there.
    if (tool->snapshots_dir.isEmpty()) return {};
    return QDir(tool->snapshots_dir).filePath(qs(module));
}

// A file's key: its path below the module folder without ".json".
QString key_of(const QString& folder, const QString& path) {
    // For a module folder "Reverb", the file "Reverb/User/warm.json" gets the key "User/warm". The
    // 5 is the length of ".json", and a path without that ending stays whole.
    QString rel = QDir(folder).relativeFilePath(path);
    if (rel.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) rel.chop(5);
    return rel;
}

// Walks the module folder and its subfolders and returns full paths. A missing folder gives an
// empty list, so a module without snapshots is not an error here. The iterator promises no order,
// which is why both callers sort.
QStringList snapshot_files(const QString& folder) {
    QStringList files;
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return files;
    // The name filter is case-sensitive, so a file ending in ".JSON" is not found. Links to
    // folders are not followed, since FollowSymlinks is not set.
    QDirIterator it(folder, QStringList{QStringLiteral("*.json")}, QDir::Files | QDir::CaseSensitive,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    return files;
}

// Sorts twice to get an order that ignores case yet does not depend on the directory walk. The
// first sort puts "Warm" before "warm"; the second must be stable, or keys that differ only in
// case could swap places between calls.
QStringList _list_keys(const QString& folder) {
    QStringList keys;
    for (const QString& f : snapshot_files(folder)) keys << key_of(folder, f);
    std::sort(keys.begin(), keys.end());
    std::stable_sort(keys.begin(), keys.end(),
                     [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    return keys;
}

// Collects the files whose full key or bare file name equals lower_key, which the caller must
// already have lowered. With "leads/warm.json" and "User/warm.json" present, "warm" finds both
// while "leads/warm" finds one. It returns all matches, because the callers refuse to pick one
// when there are several.
QStringList _find_snapshot_file(const QString& folder, const QString& lower_key) {
    QStringList found;
    for (const QString& f : snapshot_files(folder))
        if (key_of(folder, f).toLower() == lower_key || QFileInfo(f).completeBaseName().toLower() == lower_key)
            found << f;
    found.sort();
    return found;
}

Json keys_json(const QStringList& keys) {
    Json list = Json::array();
    for (const QString& k : keys) list.push_back(k.toStdString());
    return list;
}

// Gives the name of the node's snapshot folder, the type name first and the node's own name as a
// fallback. Saving and loading must both use it, or a saved snapshot would be looked for in
// another folder. The result can be empty, which both callers refuse.
QString module_name_of(const nodes::ModuleNode* node) {
    return !node->base_name.isEmpty() ? node->base_name : node->name;
}

// ---- the schema

struct Spec {
    // Points into the schema and is not owned, so a Spec must not outlive the SchemaMap it came
    // from. Null means that no record matched.
    const Json* record = nullptr;
    std::string name;
    int type = 0;
};

// Accepts a module either by its type number or by its name, ignoring case and outer spaces in the
// name: 359 and "359" are compared as the same text. The first match in the schema's order wins. A
// record without a numeric type gives type 0.
Spec _spec_for(const SchemaMap& schema, const Json& module) {
    const std::string wanted = lower_trimmed(plain_text(module));
    for (const Json* record : schema.records()) {
        const Json& type = field(*record, "type");
        const Json& name = field(*record, "name");
        const std::string name_text = name.is_string() ? name.get<std::string>() : std::string();
        if (plain_text(type) == wanted || lower_trimmed(name_text) == wanted)
            return {record, name_text, type.is_number() ? type.get<int>() : 0};
    }
    return {};
}

// Icon entries carry no value. They are left out when a parameter is looked up by name, but
// create_snapshot still writes them.
bool is_icon(const Json& p) { return field(p, "widget") == "icon"; }

// Turns a mode given as an index or a label into an option index of the controller. Numbers are
// cut toward zero before the range test, so with three options 2.9 gives 2 and 3 gives nothing.
// Text is compared with labels only, so "1" counts only if an option is labelled that way.
// Booleans are refused, not read as 0 or 1.
std::optional<int> _resolve_mode_value(const Json& record, const std::string& controller, const Json& mode) {
    const Strings options = _controller_options(record, controller);
    if (mode.is_boolean()) return std::nullopt;
    if (mode.is_number()) {
        const double d = mode.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        const double i = std::trunc(d);
        if (i >= 0 && i < double(options.size())) return int(i);
        return std::nullopt;
    }
    if (mode.is_string()) {
        const std::string wanted = lower_trimmed(mode.get<std::string>());
        for (size_t i = 0; i < options.size(); ++i)
            if (lower_trimmed(options[i]) == wanted) return int(i);
    }
    return std::nullopt;
}

// The controller named by the first of these records with a valid gate.
std::optional<std::string> controller_of(const std::vector<const Json*>& params) {
    // Takes the controller from the first gate that decodes and does not check that later gates
    // name the same one. The callers thus work with a single controller per module or per group of
    // candidates.
    for (const Json* p : params)
        if (auto gate = _decode_show_if(field(*p, "show_if"))) return gate->first;
    return std::nullopt;
}

// Finds the one schema record that a parameter name stands for, or returns null with the reason. A
// name can occur several times, each record shown only in certain modes. If two records share a
// name, one gated to mode 0 and the other to modes 1 and 2, then a mode that resolves to 2 picks
// the second. The returned pointer belongs to the schema record.
std::pair<const Json*, std::string> _resolve_spec_param(const Json& record, const std::string& name,
                                                        const Json& mode) {
    std::vector<const Json*> candidates;
    const std::string wanted = lower_trimmed(name);
    for (const Json& p : field(record, "params")) {
        if (is_icon(p)) continue;
        const Json& n = field(p, "name");
        if (n.is_string() && lower_trimmed(n.get<std::string>()) == wanted) candidates.push_back(&p);
    }
    const std::string quoted = quoted_text(name);
    if (candidates.empty()) return {nullptr, quoted + ": not a parameter of this module"};
    // A name that occurs once needs no mode, so a given mode is not even checked here.
    if (candidates.size() == 1) return {candidates.front(), {}};
    const auto controller = controller_of(candidates);
    // Gathers the mode labels of each candidate for the message, so the caller learns which modes
    // to choose from. If none of the gates decodes, the text says "multiple".
    Strings modes;
    for (const Json* p : candidates)
        if (auto gate = _decode_show_if(field(*p, "show_if"))) {
            const Strings options = _controller_options(record, gate->first);
            Strings labels;
            for (int v : gate->second) labels.push_back(_mode_label(options, v));
            modes.push_back(joined(labels));
        }
    const std::string modes_text = modes.empty() ? "multiple" : joined(modes);
    if (mode.is_null() || !controller)
        return {nullptr, quoted + " exists once per mode (" + modes_text + ") — pass \"mode\" to say which one"};
    const auto index = _resolve_mode_value(record, *controller, mode);
    if (!index)
        return {nullptr, "mode " + literal_text(mode) + " is not a valid " + *controller + " (" +
                             joined(_controller_options(record, *controller)) + ")"};
    // A gate lists a set of modes, so a candidate fits if its set holds the index. Candidates
    // without a gate that decodes are passed over. Exactly one must remain; none and several are
    // reported apart.
    std::vector<const Json*> in_mode;
    for (const Json* p : candidates)
        if (auto gate = _decode_show_if(field(*p, "show_if")); gate && gate->second.count(*index)) in_mode.push_back(p);
    if (in_mode.empty()) return {nullptr, quoted + " has no variant in mode " + literal_text(mode)};
    if (in_mode.size() > 1) return {nullptr, quoted + " is ambiguous even within mode " + literal_text(mode)};
    return {in_mode.front(), {}};
}

// The target User/{name}.json below the module folder, created; or the refusal.
std::pair<QString, Json> user_target(const GeneratorTovraDuderevTool* tool, const QString& module_dir,
                                     const std::string& name) {
    // Creates the User folder as a side effect, so the handlers call this only after their other
    // checks have passed. mkpath also succeeds if the folder already exists. An empty path in the
    // result means refusal, and the Json then holds the answer to send.
    const QString user = QDir(module_dir).filePath(QStringLiteral("User"));
    if (!QDir().mkpath(user))
        return {{}, error("couldn't create the module's Snapshots folder: " +
                          QStringLiteral("could not create '%1'").arg(user).toStdString())};
    const QString target = QDir(user).filePath(qs(name) + ".json");
    if (!patch_files::_under(target, tool->snapshots_dir))
        return {{}, error("refusing to write outside the Snapshots folder")};
    return {target, Json()};
}

// Writes an authored snapshot through a temporary file, keeping the old one.
std::string write_authored(const QString& target, const Json& document) {
    // The backup comes first, and a failure there ends the call, so the old file is not replaced
    // unless the backup step went through. An empty string returned from this function means
    // success.
    if (const QString reason = patch_files::keep_backup(target); !reason.isEmpty())
        return "write failed: couldn't keep a backup of the old file: " + reason.toStdString();
    try {
        duderev::patch_documents::atomic_json_dump(target, document);
    } catch (const std::exception& e) {
        return std::string("write failed: ") + e.what();
    }
    return {};
}

// ---- the tools

Json list_snapshots(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return error(NO_APP);
    const auto [module, err] = _safe_name(c["module"]);
    if (!module) return error("module name: " + err);
    const QString dir = _module_dir(tool, *module);
    if (dir.isEmpty()) return error(NO_FOLDER);
    return Json{{"ok", true}, {"module", *module}, {"snapshots", keys_json(_list_keys(dir))}};
}

// Drops the reason the lookup may give and hands back only the node, so the callers word the error
// themselves when it is null.
nodes::ModuleNode* _node(canvas::DuderevCanvas* canvas, const Json& node_id) {
    const NodeLookup found = find_node(canvas, node_id);
    return found.node;
}

// Files the node's current state under its module name. The script types and an empty module name
// are refused before user_target runs, so a refused call leaves no new folder behind.
Json save_snapshot(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return error(NO_APP);
    nodes::ModuleNode* node = _node(c.canvas, c["node_id"]);
    if (!node) return error("no module on the canvas with node_id " + literal_text(c["node_id"]));
    const auto [name, err] = _safe_name(c["name"]);
    if (!name) return error(err);
    const QString module = module_name_of(node);
    if (module.isEmpty()) return error("that module has no type name to file under");
    if (node->cpp_type == DSP_SCRIPT_TYPE || node->cpp_type == MIDI_SCRIPT_TYPE) return error(SCRIPT_REFUSAL);
    const QString dir = _module_dir(tool, module.toStdString());
    if (dir.isEmpty()) return error(NO_FOLDER);
    const auto [target, refusal] = user_target(tool, dir, *name);
    if (target.isEmpty()) return refusal;
    // tool->_write_snapshot_file does the writing here, not write_authored, so the backup step has
    // to be made in this place. It must stay before the write, which targets the same path.
    if (const QString reason = patch_files::keep_backup(target); !reason.isEmpty())
        return error("write failed: couldn't keep a backup of the old file: " + reason.toStdString());
    const Json result = tool->_write_snapshot_file(node, target, false);
    if (result.contains("error")) return error(result["error"].get<std::string>());
    return Json{{"ok", true}, {"saved", *name}, {"module", module.toStdString()}};
}

// Looks the name up in the node's own module folder, so a snapshot of another module is not found
// by its name. A miss answers with the available keys and an ambiguous name with the matching
// paths, which lets the caller retry without a separate list call. The tool's counts of applied
// and skipped values are passed on, with 0 where one is absent.
Json load_snapshot(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return error(NO_APP);
    nodes::ModuleNode* node = _node(c.canvas, c["node_id"]);
    if (!node) return error("no module on the canvas with node_id " + literal_text(c["node_id"]));
    const auto [key, err] = _safe_relkey(c["name"]);
    if (!key) return error(err);
    const QString module = module_name_of(node);
    if (module.isEmpty()) return error("that module has no type name to look under");
    const QString dir = _module_dir(tool, module.toStdString());
    if (dir.isEmpty()) return error(NO_FOLDER);
    const QStringList matches = _find_snapshot_file(dir, qs(*key).toLower());
    const std::string quoted = quoted_text(*key);
    if (matches.isEmpty())
        return Json{{"error", "no snapshot named " + quoted + " for " + module.toStdString()},
                    {"available", keys_json(_list_keys(dir))}};
    if (matches.size() > 1) {
        Json rel = Json::array();
        for (const QString& m : matches) rel.push_back(QDir(dir).relativeFilePath(m).toStdString());
        return Json{{"error", quoted + " matches more than one snapshot for " + module.toStdString() +
                                  " — pass the full relative key"},
                    {"matches", rel}};
    }
    if (!patch_files::_under(matches.front(), dir))
        return error("refusing to load from outside the module's Snapshots folder");
    const Json result = tool->_apply_snapshot_to_node(node, matches.front(), false);
    if (result.contains("error")) return error(result["error"].get<std::string>());
    return Json{{"ok", true},
                {"loaded", *key},
                {"module", module.toStdString()},
                {"applied", result.value("applied", 0)},
                {"skipped", result.value("skipped", 0)}};
}

// Renames a file within the folder it already lies in: renaming "leads/warm" to "cold" gives
// "leads/cold". For that reason the old name may be a relative key while the new one must be a
// single segment.
Json rename_snapshot(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return error(NO_APP);
    const auto [module, module_err] = _safe_name(c["module"]);
    if (!module) return error("module name: " + module_err);
    const auto [old_key, old_err] = _safe_relkey(c["old_name"]);
    if (!old_key) return error("old name: " + old_err);
    const auto [new_name, new_err] = _safe_name(c["new_name"]);
    if (!new_name) return error("new name: " + new_err);
    const QString dir = _module_dir(tool, *module);
    if (dir.isEmpty()) return error(NO_FOLDER);
    if (!QFileInfo(dir).isDir()) return error("no snapshots saved for " + quoted_text(*module));
    const QStringList matches = _find_snapshot_file(dir, qs(*old_key).toLower());
    const std::string quoted_old = quoted_text(*old_key);
    if (matches.isEmpty()) return error("no snapshot " + quoted_old + " for " + quoted_text(*module));
    if (matches.size() > 1) {
        Json full = Json::array();
        for (const QString& m : matches) full.push_back(m.toStdString());
        return Json{{"error", quoted_old + " matches more than one snapshot (" + std::to_string(matches.size()) +
                                  "); pass the full relative key (e.g. 'leads/warm') to disambiguate"},
                    {"matches", full}};
    }
    const QString source = matches.front();
    const QString target = QFileInfo(source).dir().filePath(qs(*new_name) + ".json");
    // Tested before the existence check, because the source itself exists and would otherwise be
    // reported as another snapshot in the way. cleanPath makes two spellings of one path compare
    // equal.
    if (QDir::cleanPath(target) == QDir::cleanPath(source)) return error("the new name is the same as the old name");
    const std::string target_key = key_of(dir, target).toStdString();
    // An existing snapshot is never replaced by a rename, so no backup is made here, unlike in the
    // saving handlers.
    if (QFileInfo::exists(target))
        return error("a snapshot named " + quoted_text(target_key) + " already exists — choose a different name");
    if (!patch_files::_under(source, tool->snapshots_dir) || !patch_files::_under(target, tool->snapshots_dir))
        return error("refusing to rename outside the Snapshots folder");
    QFile file(source);
    if (!file.rename(target)) return error("rename failed: " + file.errorString().toStdString());
    return Json{{"ok", true}, {"module", *module}, {"renamed_from", *old_key}, {"renamed_to", target_key}};
}

// Writes a snapshot from given values without a node. All values are checked first and their
// errors gathered, so the caller can mend them in one go, and a single bad value means that
// nothing is written. Parameters that were not given get their schema default.
Json create_snapshot(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return error(NO_APP);
    const auto [name, name_err] = _safe_name(c["name"]);
    if (!name) return error(name_err);
    const Json& given = c["params"];
    if (!given.is_object()) return error("params must be an object of {param_name: value}");
    const Spec spec = _spec_for(c.schema, c["module"]);
    if (!spec.record)
        return error("no module type named " + literal_text(c["module"]) +
                     " (see the MODULE INDEX / get_module_spec)");
    if (spec.type == DSP_SCRIPT_TYPE || spec.type == MIDI_SCRIPT_TYPE) return error(SCRIPT_REFUSAL);
    const Json& record = *spec.record;
    const Json& mode = c["mode"];

    Strings errors;
    std::map<long long, double> values;  // by the parameter's "index"
    for (auto it = given.begin(); it != given.end(); ++it) {
        const auto [param, resolve_err] = _resolve_spec_param(record, it.key(), mode);
        if (!param) {
            errors.push_back(resolve_err);
            continue;
        }
        const auto [value, value_err] = _check_param_value(*param, it.value());
        if (!value) {
            errors.push_back(value_err);
            continue;
        }
        // Keyed by index and not by name, because one name can stand for a different record in
        // each mode. The file is later filled by looking up each record's index.
        values[field(*param, "index").is_number() ? field(*param, "index").get<long long>() : -1] = *value;
    }
    // The mode that picked the variants must also be stored, or the file would hold values for one
    // mode while its controller stayed at the default. This runs after the given parameters, so
    // the mode overrides a value given for the controller itself.
    if (!mode.is_null() && errors.empty()) {
        std::vector<const Json*> all;
        for (const Json& p : field(record, "params")) all.push_back(&p);
        if (const auto controller = controller_of(all))
            if (const auto index = _resolve_mode_value(record, *controller, mode))
                for (const Json& p : field(record, "params"))
                    if (field(p, "name") == *controller) {
                        values[field(p, "index").is_number() ? field(p, "index").get<long long>() : -1] = *index;
                        break;
                    }
    }
    if (!errors.empty())
        return Json{{"ok", false},
                    {"wrote", false},
                    {"errors", errors},
                    {"note",
                     "Nothing written. Fix the values (get_module_spec has each param's range/options; pass \"mode\" "
                     "for a multi-algorithm module) and retry."}};

    // Goes through the schema's parameters in their order and writes one entry for each, icons
    // included, so the list has the same length and order as the record's. Changing or skipping
    // entries here would shift the ones after them.
    Json params = Json::array();
    for (const Json& p : field(record, "params")) {
        if (is_icon(p)) {
            Json entry = {{"widget", "icon"}};
            if (p.contains("icon")) entry["icon"] = p["icon"];
            params.push_back(entry);
            continue;
        }
        Json entry = {{"name", field(p, "name")}};
        const Json& index = field(p, "index");
        auto v = index.is_number() ? values.find(index.get<long long>()) : values.end();
        // Given values are stored as numbers, with an option as its index, even if the caller
        // passed a label. A default is copied as it stands in the schema.
        entry["val"] = v != values.end() ? Json(v->second) : field(p, "default");
        if (p.contains("widget") && !p["widget"].is_null()) entry["widget"] = p["widget"];
        params.push_back(entry);
    }
    const Json document = GeneratorTovraDuderevTool::_build_snapshot_envelope(qs(spec.name), spec.type, params);
    const QString dir = _module_dir(tool, spec.name);
    if (dir.isEmpty()) return error(NO_FOLDER);
    const auto [target, refusal] = user_target(tool, dir, *name);
    if (target.isEmpty()) return refusal;
    if (const std::string failed = write_authored(target, document); !failed.empty()) return error(failed);
    // "params_set" counts stored values, including the controller set through "mode": two other
    // parameters plus a mode that resolves give 3.
    return Json{{"ok", true}, {"wrote", true}, {"saved", *name}, {"module", spec.name}, {"params_set", values.size()}};
}

// Builds a lane snapshot by filling a local lane model and storing its save data, so no lane on
// the canvas is touched. The position in the patterns list is the pattern number. Lost nodes,
// surplus patterns and unusable loop lengths don't stop the write; nodes and patterns that were
// dropped are counted in the answer.
Json create_automation_snapshot(const ToolCall& c) {
    GeneratorTovraDuderevTool* tool = patch_files::_main(c.canvas);
    if (!tool) return error(NO_APP);
    const auto [name, name_err] = _safe_name(c["name"]);
    if (!name) return error(name_err);
    const Json& patterns = c["patterns"];
    if (!patterns.is_array() || patterns.empty())
        return error("patterns must be a non-empty list of {nodes:[...], loop_length?} objects");
    const Spec spec = _spec_for(c.schema, AUTOMATION_LANE_TYPE);
    if (!spec.record) return error("internal: Automation Lane (type 359) not in the module schema");

    std::optional<bool> polarity;
    if (!c["polarity"].is_null()) {
        polarity = _coerce_lane_polarity(c["polarity"]);
        if (!polarity) return error("polarity must be \"unipolar\" or \"bipolar\"");
    }

    automation_ui::AutomationLaneModel lane;
    // With 18 entries this gives 2, and the loop below handles the first 16. The max keeps shorter
    // lists from giving a negative count.
    const int dropped_patterns = std::max(0, int(patterns.size()) - LANE_PATTERNS);
    int written = 0, applied = 0, dropped = 0;
    for (int i = 0; i < int(patterns.size()) && i < LANE_PATTERNS; ++i) {
        const Json& entry = patterns[size_t(i)];
        // A skipped entry still uses up its number. If the second of three entries is null,
        // patterns 0 and 2 are filled and "patterns_written" is 2.
        if (!entry.is_object()) continue;
        // Has to come before apply_curve and set_loop, which take no pattern number and so depend
        // on the selection. An entry without a nodes list still goes through apply_curve, with an
        // empty list.
        lane.select_pattern(i);
        const Json nodes = entry.contains("nodes") && entry["nodes"].is_array() ? entry["nodes"] : Json::array();
        const auto [kept, lost] = lane.apply_curve(nodes);
        applied += kept;
        dropped += lost;
        ++written;
        // Accepts a number, a boolean as 1 or 0, or text that reads as a number. Text is parsed
        // with a decimal point whatever the user's locale. With anything else set_loop is not
        // called for this pattern.
        const Json& loop = field(entry, "loop_length");
        std::optional<double> length;
        if (loop.is_number() && !loop.is_boolean()) length = loop.get<double>();
        if (loop.is_boolean()) length = loop.get<bool>() ? 1.0 : 0.0;
        if (loop.is_string()) {
            bool ok = false;
            const double d = qs(loop.get<std::string>()).trimmed().toDouble(&ok);
            if (ok) length = d;
        }
        if (length && std::isfinite(*length)) lane.set_loop(*length);
    }
    // Polarity is set once for the lane and not per pattern. If it was not given, the model's own
    // setting stays and the answer leaves the field out.
    if (polarity) lane.set_polarity(*polarity);
    Json data = Json::array();
    // The first pattern is selected again so that the data is not read with the last filled one
    // selected, and commit_live_refs runs before get_save_data. An exception ends the call before
    // a folder or file is made.
    try {
        lane.select_pattern(0);
        lane.commit_live_refs();
        for (double v : lane.get_save_data()) data.push_back(v);
    } catch (const std::exception& e) {
        return error(std::string("couldn't build the lane data: ") + e.what());
    }
    // The lane's content travels in the data argument, so the parameter list stays empty, the
    // reverse of create_snapshot.
    const Json document =
        GeneratorTovraDuderevTool::_build_snapshot_envelope(qs(spec.name), spec.type, Json::array(), &data);
    const QString dir = _module_dir(tool, spec.name);
    if (dir.isEmpty()) return error(NO_FOLDER);
    const auto [target, refusal] = user_target(tool, dir, *name);
    if (target.isEmpty()) return refusal;
    if (const std::string failed = write_authored(target, document); !failed.empty()) return error(failed);
    Json result = {{"ok", true},          {"wrote", true},           {"saved", *name},
                   {"module", spec.name}, {"patterns_written", written}, {"nodes_applied", applied},
                   {"nodes_dropped", dropped}};
    if (polarity) result["polarity"] = *polarity ? "bipolar" : "unipolar";
    if (dropped_patterns > 0) {
        result["patterns_dropped"] = dropped_patterns;
        result["note"] = std::to_string(dropped_patterns) + " extra pattern(s) dropped — a lane has 16 patterns.";
    }
    return result;
}

}  // namespace

// Cleans a name meant to be a single path segment, or returns the reason for refusing it.
// "Warm.JSON " becomes "Warm": spaces go first so the ending can be seen, then the ending, then
// spaces that stood before it. Only a whole "." or ".." is refused, so "v1..2" passes.
std::pair<std::optional<std::string>, std::string> _safe_name(const Json& value) {
    if (!value.is_string()) return {std::nullopt, "name must be text"};
    QString name = qs(value.get<std::string>()).trimmed();
    if (name.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) name = name.chopped(5).trimmed();
    if (name.isEmpty()) return {std::nullopt, "name is empty"};
    if (name == "." || name == ".." || name.contains('/'))
        return {std::nullopt, "name can't contain a path separator or '..'"};
    return {name.toStdString(), {}};
}

// Like _safe_name, but allows subfolders, as in "leads/warm". Backslashes become slashes first, so
// the checks below see one kind of separator.
std::pair<std::optional<std::string>, std::string> _safe_relkey(const Json& value) {
    if (!value.is_string()) return {std::nullopt, "name must be text"};
    QString key = qs(value.get<std::string>()).trimmed().replace('\\', '/');
    if (key.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive)) key = key.chopped(5).trimmed();
    if (key.isEmpty()) return {std::nullopt, "name is empty"};
    // The colon test refuses paths that begin with a drive letter, which have no leading slash.
    if (key.startsWith('/') || key.contains(':')) return {std::nullopt, "name can't be an absolute path"};
    // Splitting keeps empty parts, so "leads//warm" and "leads/" are refused along with parts that
    // step up a folder.
    for (const QString& part : key.split('/'))
        if (part.isEmpty() || part == "." || part == "..")
            return {std::nullopt, "name can't contain '..' or empty path segments"};
    return {key.toStdString(), {}};
}

// Checks one value against its schema record and returns the number to store, or a message that
// begins with the parameter's name. With an options list the result is an option index, which may
// be given as index, label or boolean; without one only numbers are accepted, within min and max
// where these are numeric.
std::pair<std::optional<double>, std::string> _check_param_value(const Json& param, const Json& value) {
    const Json& name = field(param, "name");
    const std::string label = name.is_string() ? name.get<std::string>() : "?";
    const Json& options = field(param, "options");
    if (options.is_array() && !options.empty()) {
        const long long last = (long long)options.size() - 1;
        const std::string range = "0.." + std::to_string(last);
        if (value.is_boolean()) {
            const long long i = value.get<bool>() ? 1 : 0;
            if (i > last) return {std::nullopt, label + ": " + literal_text(value) + " out of option range " + range};
            return {double(i), {}};
        }
        if (value.is_number()) {
            const double d = value.get<double>();
            // The fraction is cut off before the range test: with three options 2.9 is stored as
            // 2, while 3 is refused. A value that is not finite is left as it is, so the next test
            // catches it and the message shows it through literal_text.
            const double i = std::isfinite(d) ? std::trunc(d) : d;
            if (!std::isfinite(i) || i < 0 || i > double(last))
                return {std::nullopt, label + ": option index " +
                                          (std::isfinite(i) ? std::to_string((long long)i) : literal_text(value)) +
                                          " out of range " + range};
            return {i, {}};
        }
        // Text is matched against labels only, never read as an index. The labels gathered on the
        // way serve the error message, which is complete because that point is reached only after
        // the whole list.
        if (value.is_string()) {
            const std::string wanted = lower_trimmed(value.get<std::string>());
            Strings labels;
            for (size_t i = 0; i < options.size(); ++i) {
                labels.push_back(plain_text(options[i]));
                if (lower_trimmed(labels.back()) == wanted) return {double(i), {}};
            }
            return {std::nullopt, label + ": " + literal_text(value) + " is not an option (" + joined(labels) + ")"};
        }
        return {std::nullopt, label + ": expected an option index or label, got " + literal_text(value)};
    }
    if (!value.is_number()) return {std::nullopt, label + ": expected a number, got " + literal_text(value)};
    const double v = value.get<double>();
    const Json& min = field(param, "min");
    const Json& max = field(param, "max");
    if (min.is_number() && v < min.get<double>())
        return {std::nullopt, label + ": " + literal_text(value) + " below min " + number_text(min)};
    if (max.is_number() && v > max.get<double>())
        return {std::nullopt, label + ": " + literal_text(value) + " above max " + number_text(max)};
    return {v, {}};
}

// True stands for bipolar and false for unipolar. The text forms "0" and "1" are accepted, but the
// bare numbers are not and give no result, as does unknown text.
std::optional<bool> _coerce_lane_polarity(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_string()) return std::nullopt;
    const std::string v = lower_trimmed(value.get<std::string>());
    if (v == "unipolar" || v == "uni" || v == "0" || v == "false") return false;
    if (v == "bipolar" || v == "bi" || v == "1" || v == "true") return true;
    return std::nullopt;
}

// The handlers sit in the unnamed namespace, so this list is the way to reach them from outside. A
// new tool must be added here under the name by which it is called.
std::vector<std::pair<std::string, ToolHandler>> handlers() {
    return {{"list_snapshots", list_snapshots},   {"save_snapshot", save_snapshot},
            {"load_snapshot", load_snapshot},     {"rename_snapshot", rename_snapshot},
            {"create_snapshot", create_snapshot}, {"create_automation_snapshot", create_automation_snapshot}};
}

}  // namespace duderev::claude::patch_snapshots
