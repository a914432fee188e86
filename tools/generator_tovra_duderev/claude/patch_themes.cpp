/*
 * Lists, reads, writes, applies and renames colour themes for the assistant's tool calls,
 * answering each call with a JSON object that carries either the result or an "error" text. A call
 * first finds the window that owns the theme manager, then checks its arguments, and after that
 * touches the manager or the disk. Writing judges every colour against the theme schema and saves
 * nothing if one fails; the vocabulary answer draws on the same option and range helpers, so what
 * is offered matches what is accepted. Files are replaced through a temporary file, and the
 * manager is rescanned after a change so that applying by name finds the new document.
 */
#include "patch_themes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <unistd.h>

#include "error_text.h"
#include "literal_text.h"
#include "settings/theme.h"
#include "settings/theme_schema.h"
#include "settings/version.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/button_styles.h"
#include "tools/generator_tovra_duderev/faces/knob_styles.h"
#include "tools/generator_tovra_duderev/faces/led_styles.h"
#include "tools/generator_tovra_duderev/faces/trigger_styles.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/shell_window.h"

namespace duderev::claude {

namespace ts = duderev::theme_schema;
namespace nc = duderev::node_constants;

namespace {

// The wording tells the caller to stop, since a missing window would not be cured by repeating the
// call; host_error() pairs it with "retryable" false.
constexpr const char* HOST_ERROR =
    "internal: the theme system isn't reachable from here (could not find the application window that owns the "
    "theme manager). This is not transient — do not retry or call apply_theme; report it.";
// Characters refused in a theme name, which becomes a file name once ".json" is added. Both
// slashes are in the set, so a name cannot add a folder level to the path.
constexpr const char* NAME_CHARS = "/\\:*?\"<>|";

// The main window as the theme tools see it.
struct Host {
    QWidget* window = nullptr;
    ThemeHost* themes = nullptr;
    ShellWindow* shell = nullptr;  // settings and fonts; may be null
    // Valid on a Host built by _host(), which accepts a window when both the ThemeHost and its
    // manager exist; a default-made Host would dereference null here.
    ThemeManager* manager() const { return themes->theme_manager(); }
};

// Accepts a null widget, because dynamic_cast of null gives null. A host whose manager is not
// there yet counts as no host, which spares the callers a second null test.
ThemeHost* theme_host_of(QWidget* w) {
    auto* host = dynamic_cast<ThemeHost*>(w);
    return host && host->theme_manager() ? host : nullptr;
}

// Finds the theme owner by trying widgets in order; the first match wins. Empty when there is no
// canvas or no candidate qualifies, and the tool functions then answer with host_error().
std::optional<Host> _host(canvas::DuderevCanvas* canvas) {
    if (!canvas) return std::nullopt;
    std::vector<QWidget*> candidates = {canvas->window()};
    // The tool may sit in a different window from the canvas, so the tool widget itself and its
    // window are tried as well. The cast yields null when main_app is null or not a widget.
    if (auto* tool = dynamic_cast<QWidget*>(canvas->main_app)) {
        candidates.push_back(tool);
        candidates.push_back(tool->window());
    }
    for (QWidget* w : candidates)
        if (ThemeHost* host = theme_host_of(w)) return Host{w, host, dynamic_cast<ShellWindow*>(w)};
    return std::nullopt;
}

Json host_error() { return Json{{"error", HOST_ERROR}, {"retryable", false}}; }

std::string str(const QString& s) { return s.toStdString(); }

// Sorted as plain text, the order the answers list names in.
std::vector<std::string> sorted_names(const ThemeManager& manager) {
    std::vector<std::string> names;
    for (const auto& [name, doc] : manager.themes()) names.push_back(str(name));
    std::sort(names.begin(), names.end());
    return names;
}

// Reloads the themes from disk and swallows a failure: the caller then carries on with whatever
// the manager holds. list_themes() differs in that it reports its failure.
void rescan(ThemeManager* manager) {
    try {
        manager->load_themes();
    } catch (...) {
    }
}

// (cleaned name, error)
std::pair<QString, std::string> _safe_theme_name(const Json& value) {
    if (!value.is_string()) return {{}, "a non-empty theme name is required"};
    // Trimming comes before the empty test, so a name of blanks is refused and " Night " is
    // handled as "Night". Callers must use the returned name, not their argument.
    const QString name = QString::fromStdString(value.get<std::string>()).trimmed();
    if (name.isEmpty()) return {{}, "a non-empty theme name is required"};
    for (const char* c = NAME_CHARS; *c; ++c) {
        if (name.contains(QLatin1Char(*c))) {
            std::string listed;
            // Joins the refused characters with single spaces for the message; the empty test
            // keeps a space from leading the list.
            for (const char* d = NAME_CHARS; *d; ++d) listed += (listed.empty() ? "" : " ") + std::string(1, *d);
            return {{}, "theme name contains invalid characters (" + listed + ")"};
        }
    }
    return {name, {}};
}

// The theme named in the settings, or empty when there is no shell, no settings manager, a failed
// read or a value that is not a string. Callers treat empty as "active theme unknown" and not as
// the default theme.
std::optional<std::string> current_theme(const Host& host) {
    if (!host.shell || !host.shell->settings_manager()) return std::nullopt;
    try {
        const Json v = host.shell->settings_manager()->get("current_theme", DEFAULT_THEME_NAME);
        if (v.is_string()) return v.get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
}

// The style registry's names in registry order, for a style type.
QStringList registry_names(const std::string& type) {
    if (type == ts::TYPE_KNOB_STYLE) return faces::knob::style_names();
    if (type == ts::TYPE_BUTTON_STYLE) return faces::button::style_names();
    if (type == ts::TYPE_LED_STYLE) return faces::led::style_names();
    if (type == ts::TYPE_TRIGGER_STYLE) return faces::trigger::style_names();
    return {};
}

// Must name the same types as registry_names(). A type added here but not there would get an empty
// option list, and _check_value() would then accept any string for it.
bool is_style_type(const std::string& type) {
    return type == ts::TYPE_KNOB_STYLE || type == ts::TYPE_BUTTON_STYLE || type == ts::TYPE_LED_STYLE ||
           type == ts::TYPE_TRIGGER_STYLE;
}

// Sorted by bytes, unlike registry_names(), so the vocabulary and the error texts list the options
// in a stable order.
Json _style_options(const std::string& type) {
    QStringList names = registry_names(type);
    std::vector<std::string> sorted;
    for (const QString& n : names) sorted.push_back(str(n));
    std::sort(sorted.begin(), sorted.end());
    return Json(sorted);
}

// The two system entries come first and are present even without a font manager, so they remain
// valid choices when no family is loaded. The loaded families follow in sorted order.
Json _font_options(const Host& host) {
    Json options = Json::array({"system", "system-mono"});
    if (!host.shell || !host.shell->font_manager()) return options;
    std::vector<std::string> families;
    for (const QString& f : host.shell->font_manager()->loaded_families()) families.push_back(str(f));
    std::sort(families.begin(), families.end());
    for (const std::string& f : families) options.push_back(f);
    return options;
}

// `count` leaves out the '#': for 6 digits the text must be 7 characters long, as in "#ff00aa".
// The length test comes first, which makes reading text[0] valid for an empty string. The cast
// matters because isxdigit is undefined for negative char values.
bool hex_digits(const std::string& text, size_t count) {
    if (text.size() != count + 1 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

// The type test must stay on the left: get_ref throws when the value is not a string.
bool is_hex_color(const Json& v, size_t digits) {
    return v.is_string() && hex_digits(v.get_ref<const std::string&>(), digits);
}

// Compares whole JSON values, so the match is exact in type and in letter case.
bool contains_text(const Json& list, const Json& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A key without a range in the schema gets 0 to 100, both ends included. The check and the
// vocabulary answer share this, so the default is also the range that is shown.
std::pair<int, int> range_of(const std::string& key) {
    return ts::int_range(key).value_or(std::pair<int, int>{0, 100});
}

// (stored value, error)
std::pair<Json, std::string> _check_value(const std::string& type, const std::string& key, const Json& value,
                                          const Host& host) {
    // Rendered up front because nearly every failure text quotes it. On failure the first half of
    // the pair is null and the second holds the message; success is told by the empty message,
    // which is what write_theme() tests.
    const std::string got = literal_text(value);
    if (type == ts::TYPE_COLOR) {
        if (is_hex_color(value, 6)) return {value, {}};
        return {nullptr, key + ": expected a '#RRGGBB' colour, got " + got};
    }
    // Length alone separates the two colour forms: "#80FF00AA" has 8 digits and passes here with
    // 80 as its alpha, while "#FF00AA" has 6 and is refused.
    if (type == ts::TYPE_COLOR_ALPHA) {
        if (is_hex_color(value, 8)) return {value, {}};
        return {nullptr, key + ": expected an '#AARRGGBB' colour (alpha-first), got " + got};
    }
    if (type == ts::TYPE_GRADIENT) {
        if (value.is_array() && value.size() == 2 && is_hex_color(value[0], 6) && is_hex_color(value[1], 6))
            return {Json::array({value[0], value[1]}), {}};
        return {nullptr, key + ": expected a 2-item ['#TOP','#BOTTOM'] gradient, got " + got};
    }
    if (type == ts::TYPE_BOOL) {
        if (value.is_boolean()) return {value, {}};
        return {nullptr, key + ": expected true/false, got " + got};
    }
    if (type == ts::TYPE_INT) {
        // A number written with a fraction is refused even when it is whole: 5.0 is stored as a
        // float and fails this test, 5 passes.
        if (!value.is_number_integer()) return {nullptr, key + ": expected an integer, got " + got};
        const auto [low, high] = range_of(key);
        // Large unsigned values are capped at 2^62 before the signed cast. Without the cap
        // 18446744073709551615 would turn into -1 and could pass a range that reaches below zero;
        // capped, it lies above any int limit and is refused. The message still quotes the number
        // as given.
        const long long v = value.is_number_unsigned() ? (long long)std::min<unsigned long long>(
                                                             value.get<unsigned long long>(), (1ull << 62))
                                                       : value.get<long long>();
        if (v < low || v > high)
            return {nullptr, key + ": " + got + " out of range [" + std::to_string(low) + ", " +
                                 std::to_string(high) + "]"};
        return {value, {}};
    }
    if (is_style_type(type)) {
        if (!value.is_string()) return {nullptr, key + ": expected a style name string, got " + got};
        const Json options = _style_options(type);
        // With an empty registry there is nothing to compare against, so any string passes;
        // otherwise the name must match an option exactly.
        if (!options.empty() && !contains_text(options, value))
            return {nullptr, key + ": " + got + " is not a registered style (options: " + literal_text(options) + ")"};
        return {value, {}};
    }
    if (type == ts::TYPE_FONT) {
        if (!value.is_string()) return {nullptr, key + ": expected a font name string, got " + got};
        // Unlike the styles, this list has at least the two system names, so the membership test
        // needs no exception for an empty list.
        const Json options = _font_options(host);
        if (!contains_text(options, value))
            return {nullptr, key + ": " + got + " is not a bundled font (options: " + literal_text(options) + ")"};
        return {value, {}};
    }
    // Reached when the schema names a type that has no branch above; a new value type needs its
    // own check before its keys can be written.
    return {nullptr, key + ": unknown value type " + quoted_text(type)};
}

// Eight bytes hold '#', six digits and the closing zero. Digits are lower case and alpha is
// dropped: 255, 0, 127 gives "#ff007f".
std::string hex_of(const QColor& c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.red(), c.green(), c.blue());
    return buf;
}

// Whether the canonical form of `folder` is an ancestor of `path`'s. Empty
// when the test itself cannot be made.
std::optional<bool> inside_folder(const QString& folder, const QString& path) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return std::nullopt;
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    // canonicalFilePath is empty for a file that does not exist, which is normal for a theme about
    // to be created. The parent folder is resolved instead and the file name put back on.
    if (resolved.isEmpty()) {
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (parent.isEmpty()) return std::nullopt;
        resolved = parent + "/" + info.fileName();
    }
    // With the root /a/Themes, /a/Themes/x.json gives "x.json" and counts as inside, while
    // /a/other.json gives "../other.json" and does not. The folder itself gives "." and is
    // refused. A file name that begins with two dots is refused as well.
    const QString rel = QDir(root).relativeFilePath(resolved);
    return !rel.isEmpty() && rel != "." && !rel.startsWith("..") && !QDir::isAbsolutePath(rel);
}

// Writes the document beside `target` as "{target}.tmp", flushes it to disk
// and moves it over the target, so that a failed write never leaves a
// truncated theme behind. Returns the failure text, empty on success.
std::string write_document(const QString& target, const Json& doc) {
    // Kept in the target's own folder so that the later rename stays within one file system, where
    // it can replace the target in one step.
    const QString tmp = target + ".tmp";
    // Invalid UTF-8 is replaced by the substitution character; the default handler would throw
    // from dump().
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
    QFile out(tmp);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return str(out.errorString());
    const QByteArray bytes = QByteArray::fromStdString(text);
    // The order matters: write fills Qt's buffer, flush hands it to the system, fsync puts it on
    // the disk. A short write stops the chain and counts as a failure.
    const bool written = out.write(bytes) == bytes.size() && out.flush() && ::fsync(out.handle()) == 0;
    // Fetched before close(), which may reset the error state.
    const QString write_error = out.errorString();
    out.close();
    if (!written) {
        QFile::remove(tmp);
        return str(write_error);
    }
    // std::rename replaces an existing target on POSIX systems, whereas QFile::rename refuses to.
    // A reader sees either the old file or the complete new one.
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(target).constData()) != 0) {
        // errno is read before the clean-up, since removing the file can overwrite it.
        const std::string why = std::strerror(errno);
        QFile::remove(tmp);
        return why;
    }
    return {};
}

// Keeps the current file as "{file}.bak" before it is replaced; the theme
// scans read only ".json" files, so the copy is never served as a theme.
std::string keep_backup(const QString& file) {
    // A theme saved for the first time has nothing to keep, and the empty text means success.
    if (!QFileInfo::exists(file)) return {};
    const QString bak = file + ".bak";
    // QFile::copy does not overwrite, so the earlier backup has to go first. One generation is
    // kept: the file as it was before the latest write.
    QFile::remove(bak);
    if (!QFile::copy(file, bak)) return "couldn't keep a backup of " + str(QFileInfo(file).fileName());
    return {};
}

// An empty text on failure makes write_theme() leave out "app_version", so an unreadable version
// does not stop a save.
std::string app_version_text() {
    try {
        return str(get_app_version());
    } catch (...) {
        return {};
    }
}

}  // namespace

// Maps each style name to "theme", "fixed" or the hex colour it paints. Every registered name
// starts as "fixed" and the steps below refine it, so a style without an entry in the colour
// tables still has an answer. Types without a registry give an empty map.
Json _style_accent_map(const std::string& type) {
    const QStringList names = registry_names(type);
    Json map = Json::object();
    for (const QString& n : names) map[str(n)] = "fixed";
    if (map.empty()) return map;
    // Set before the loops, which skip the word "Green" or do not contain it for the "Default"
    // family; otherwise a fixed hex would replace "theme".
    if (map.contains("Default Green")) map["Default Green"] = "theme";
    // Changes names already in the map and does not add new ones, so a table word with no matching
    // registered style is ignored. An empty colour leaves "fixed" in place.
    auto annotate = [&map](const std::string& name, const std::optional<QColor>& colour) {
        if (colour && map.contains(name)) map[name] = hex_of(*colour);
    };
    if (type == ts::TYPE_KNOB_STYLE) {
        for (const auto& [word, colour] : faces::knob::_DEFAULT_ARC_ACCENTS())
            if (word != "Green") annotate("Default " + str(word), colour);
        // Builds names such as "TL Standard 2 Pink" for three shapes from one table. Green is left
        // out here because its colour depends on the shape: the lines after the loop give shape 1
        // one green and shapes 2 and 3 another.
        for (int shape : {1, 2, 3})
            for (const auto& [word, colour] : faces::knob::_TL_STANDARD_ACCENTS())
                if (word != "Green") annotate("TL Standard " + std::to_string(shape) + " " + str(word), colour);
        annotate("TL Standard 1 Green", faces::knob::_TL_STANDARD_GREEN);
        annotate("TL Standard 2 Green", faces::knob::_TL_STANDARD_GREEN_2);
        annotate("TL Standard 3 Green", faces::knob::_TL_STANDARD_GREEN_2);
    } else if (type == ts::TYPE_BUTTON_STYLE) {
        for (const auto& [word, colour] : faces::button::_DEFAULT_ACCENTS())
            if (word != "Green") annotate("Default " + str(word), colour);
        for (const auto& [word, colour] : faces::button::_ILVANE_ACCENTS()) annotate("Ilvane 1 " + str(word), colour);
        for (const QString& shape : {QStringLiteral("Basic 1"), QStringLiteral("Basic 2"), QStringLiteral("Basic 3"),
                                     QStringLiteral("Basic 4")})
            for (const auto& [word, colour] : faces::button::_BASIC_ACCENTS())
                annotate(str(shape) + " " + str(word), colour);
    } else {
        // LED and trigger styles share this branch, as they use the same words with their own
        // constants. Other types cannot arrive here, because their map was empty and has been
        // returned.
        const bool led = type == ts::TYPE_LED_STYLE;
        const std::vector<std::pair<const char*, QColor>> fixed = {
            {"Blue", led ? faces::led::_TL_STANDARD_BLUE : faces::trigger::_TL_STANDARD_BLUE},
            {"Pink", led ? faces::led::_TL_STANDARD_PINK : faces::trigger::_TL_STANDARD_PINK},
            {"Red", led ? faces::led::_TL_STANDARD_RED : faces::trigger::_TL_STANDARD_RED},
            {"Black", led ? faces::led::_TL_STANDARD_BLACK : faces::trigger::_TL_STANDARD_BLACK},
            {"White", led ? faces::led::_TL_STANDARD_WHITE : faces::trigger::_TL_STANDARD_WHITE},
            {"Purple", led ? faces::led::_TL_STANDARD_PURPLE : faces::trigger::_TL_STANDARD_PURPLE},
            {"Yellow", led ? faces::led::_TL_STANDARD_YELLOW : faces::trigger::_TL_STANDARD_YELLOW},
            {"Orange", led ? faces::led::_TL_STANDARD_ORANGE : faces::trigger::_TL_STANDARD_ORANGE}};
        for (const auto& [word, colour] : fixed) annotate(std::string("Default ") + word, colour);
    }
    return map;
}

// Finds a theme by the "theme_name" inside the file, not by the file name, and looks in subfolders
// too. A theme "Night" stored as sub/x.json is therefore found. Returns an empty path when the
// folder is missing or nothing matches.
QString _existing_theme_file(const QString& user_dir, const QString& name) {
    if (user_dir.isEmpty() || !QFileInfo(user_dir).isDir()) return {};
    std::vector<QString> paths;
    QDirIterator it(user_dir, {"*.json"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) paths.push_back(it.next());
    // Directory order is not fixed. Sorting, together with the strict "later than" test below,
    // makes the first path in order win when two files carry the same time.
    std::sort(paths.begin(), paths.end());
    QString best;
    QDateTime best_time;
    for (const QString& path : paths) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        // Parsing without exceptions turns broken JSON into a discarded value, which fails
        // is_object() and is skipped, so one bad file does not end the search.
        const Json doc = Json::parse(f.readAll().toStdString(), nullptr, false);
        if (!doc.is_object() || !doc.contains("theme_name") || !doc["theme_name"].is_string()) continue;
        if (QString::fromStdString(doc["theme_name"].get<std::string>()) != name) continue;
        const QDateTime modified = QFileInfo(path).lastModified();
        if (best.isEmpty() || modified > best_time) {
            best = path;
            best_time = modified;
        }
    }
    return best;
}

Json list_themes(canvas::DuderevCanvas* canvas) {
    const auto host = _host(canvas);
    if (!host) return host_error();
    try {
        // The returned names are not used, as the list below comes from themes(). A throw here
        // ends the call with an error in place of a list.
        host->manager()->get_theme_names();
    } catch (...) {
        return Json{{"error", "couldn't list themes: " + error_text(std::current_exception())}};
    }
    const auto active = current_theme(*host);
    Json themes = Json::array();
    const QString user_dir = host->manager()->user_dir();
    for (const std::string& name : sorted_names(*host->manager())) {
        // "user" means that "{name}.json" lies directly in the user folder. rename_theme() applies
        // the same test to its source, so a theme marked "factory" here is one it would turn down.
        const bool user = !user_dir.isEmpty() && QFileInfo(QDir(user_dir).filePath(QString::fromStdString(name) + ".json")).isFile();
        themes.push_back({{"name", name}, {"origin", user ? "user" : "factory"}, {"active", active && *active == name}});
    }
    return Json{{"ok", true}, {"active", active ? Json(*active) : Json(nullptr)}, {"themes", themes}};
}

// With a null name it answers with the live values, otherwise with the stored document of that
// theme. "source" tells the two apart: "stored" holds what the file lists, "live" what the node
// constants hold at present.
Json get_theme(canvas::DuderevCanvas* canvas, const Json& name_arg) {
    const auto host = _host(canvas);
    if (!host) return host_error();
    if (!name_arg.is_null()) {
        const auto [name, error] = _safe_theme_name(name_arg);
        if (!error.empty()) return Json{{"error", error}};
        // Reloaded before the lookup so that a file added or edited outside the application can be
        // found.
        rescan(host->manager());
        const auto it = host->manager()->themes().find(name);
        if (it == host->manager()->themes().end())
            return Json{{"error", "no theme named " + quoted_text(str(name))}, {"available", sorted_names(*host->manager())}};
        // A theme without "colors", or with one that is not an object, answers with an empty
        // object and not with an error.
        const Json& colors = it->second.contains("colors") ? it->second["colors"] : Json();
        return Json{{"ok", true},
                    {"name", str(name)},
                    {"source", "stored"},
                    {"colors", colors.is_object() ? colors : Json::object()}};
    }
    // The set merges both key lists, dropping duplicates and giving a sorted order. Keys the node
    // constants do not know are left out of the answer.
    std::set<std::string> keys(ts::AESTHETIC_KEYS().begin(), ts::AESTHETIC_KEYS().end());
    keys.insert(ts::FUNCTIONAL_KEYS().begin(), ts::FUNCTIONAL_KEYS().end());
    Json colors = Json::object();
    for (const std::string& key : keys)
        if (nc::contains(key)) colors[key] = nc::get(key);
    // Copied before sorting, so the schema's own order stays as it is.
    std::vector<std::string> aesthetic = ts::AESTHETIC_KEYS(), functional = ts::FUNCTIONAL_KEYS();
    std::sort(aesthetic.begin(), aesthetic.end());
    std::sort(functional.begin(), functional.end());
    return Json{{"ok", true},          {"name", nullptr},           {"source", "live"},
                {"colors", colors},    {"aesthetic_keys", aesthetic}, {"functional_keys", functional}};
}

Json list_theme_vocabulary(canvas::DuderevCanvas* canvas) {
    const auto host = _host(canvas);
    if (!host) return host_error();
    // A pointer, so that the try block covers just the loading of the schema while the result
    // stays usable after it.
    const ts::Schema* schema = nullptr;
    try {
        schema = &ts::schema();
    } catch (...) {
        return Json{{"error", "internal: theme schema unavailable"}};
    }
    Json categories = Json::array();
    for (const auto& [label, keys] : schema->categories) {
        Json described = Json::array();
        for (const std::string& key : keys) {
            const std::string type = ts::type_of(key);
            Json entry = {{"key", key}, {"type", type}, {"name", str(ts::friendly_name(key))}, {"tooltip", str(ts::tooltip(key))}};
            // The extra fields depend on the type and come from the helpers that _check_value()
            // uses. A value picked from "range" or "options" therefore passes write_theme(). Other
            // types get no extra field; their form is described once in "value_type_formats".
            if (type == ts::TYPE_INT) {
                const auto [low, high] = range_of(key);
                entry["range"] = {low, high};
            } else if (is_style_type(type)) {
                entry["options"] = _style_options(type);
                entry["option_accents"] = _style_accent_map(type);
            } else if (type == ts::TYPE_FONT) {
                entry["options"] = _font_options(*host);
            }
            described.push_back(entry);
        }
        categories.push_back({{"category", str(label)}, {"keys", described}});
    }
    std::vector<std::string> functional = schema->functional_keys;
    std::sort(functional.begin(), functional.end());
    return Json{
        {"ok", true},
        {"value_type_formats",
         {{"color", "#RRGGBB"},
          {"color_alpha", "#AARRGGBB (Qt6 alpha-first)"},
          {"gradient", "['#TOP','#BOTTOM'] — two #RRGGBB colours"},
          {"bool", "true / false"},
          {"int", "integer within the key's range"},
          {"knob_style/button_style/led_style/trigger_style", "one of the listed registry options"},
          {"font", "one of the listed bundled families, or 'system' / 'system-mono'"}}},
        {"categories", categories},
        {"functional_keys_readonly", functional},
        {"style_semantics",
         "Choose styles by their option_accents annotation, NEVER by color name alone. Each style option is "
         "annotated: 'theme' renders in the theme's COLOR_SELECTION accent (whatever that currently is); a "
         "'#rrggbb' value is the FIXED color that option always paints; 'fixed' is a fixed authored color. Names "
         "are family labels, not color promises — 'Default Green' is the theme-TRACKING slot in every registry (a "
         "back-compat name), while the TL Standard and Zelk 'Green' knobs are fixed literal greens. To MATCH a "
         "theme's accent, pick the option whose annotated hex equals or is nearest COLOR_SELECTION across all five "
         "style keys (knob, button, toggle, LED, trigger) — e.g. under a #ff00aa accent pick 'Default Pink' "
         "(#ff007f) everywhere. Pick the 'theme' option only when the user explicitly wants controls to FOLLOW "
         "future accent edits instead of holding a fixed color."},
        {"note",
         "Functional keys encode signal-flow legibility (cable/signal colours, hardware reds, error/warning "
         "palette) and are never themeable — write_theme rejects them. Design a complete, coherent palette across "
         "the aesthetic keys, not a few colours."}};
}

// Checks the name and every colour first, then makes the folder, keeps a backup, writes, rescans
// and, if asked, applies. Errors found in the checks leave the disk untouched.
Json write_theme(canvas::DuderevCanvas* canvas, const Json& name_arg, const Json& colors, const Json& activate) {
    const auto host = _host(canvas);
    if (!host) return host_error();
    try {
        // Called for its possible exception alone: the key lookups below depend on the schema, so
        // a failure is reported here before they are reached.
        ts::schema();
    } catch (...) {
        return Json{{"error", "internal: theme schema unavailable"}};
    }
    const auto [name, name_error] = _safe_theme_name(name_arg);
    if (!name_error.empty()) return Json{{"error", name_error}};
    if (!colors.is_object() || colors.empty()) return Json{{"error", "write_theme needs a non-empty 'colors' object"}};

    // Faulty keys are collected, not returned one at a time, so a single answer names everything
    // that must be corrected. One entry is enough to stop the save.
    Json errors = Json::array();
    Json valid = Json::object();
    for (auto it = colors.begin(); it != colors.end(); ++it) {
        const std::string& key = it.key();
        // Tested before the type, so a functional key gets the message that it is not themeable
        // and not a complaint about its value.
        if (ts::is_functional(key)) {
            errors.push_back(key + ": functional key — not themeable (signal-flow legibility); remove it.");
            continue;
        }
        const std::string type = ts::type_of(key);
        if (type.empty()) {
            errors.push_back(key + ": not a themeable key (see list_theme_vocabulary).");
            continue;
        }
        auto [stored, error] = _check_value(type, key, it.value(), *host);
        if (!error.empty())
            errors.push_back(error);
        else
            valid[key] = stored;
    }
    if (!errors.empty())
        return Json{{"ok", false},
                    {"wrote", false},
                    {"errors", errors},
                    {"note", "Nothing written. Fix the values (list_theme_vocabulary has the allowed types/options) "
                             "and retry."}};

    const QString user_dir = host->manager()->user_dir();
    if (user_dir.isEmpty()) return Json{{"error", "no user Themes folder is configured — cannot save"}};
    // A theme that already exists is overwritten where it lies, even in a subfolder or under
    // another file name. Always using "{name}.json" could leave two files with the same theme
    // name.
    QString target = _existing_theme_file(user_dir, name);
    if (target.isEmpty()) target = QDir(user_dir).filePath(name + ".json");
    // The folder must exist before the check below, which resolves real paths and cannot do so for
    // a missing folder.
    if (!QDir().mkpath(user_dir))
        return Json{{"error", "couldn't create the Themes folder: cannot create " + str(user_dir)}};
    if (inside_folder(user_dir, target) == false) return Json{{"error", "refusing to write outside the Themes folder"}};

    // The document is built afresh, so colours of an earlier version that are not passed again are
    // gone from the new file. "missing_aesthetic_keys" in the answer lists the aesthetic keys left
    // unset.
    Json doc = Json::object();
    doc["theme_name"] = str(name);
    doc["patch_type"] = "theme";
    if (const std::string version = app_version_text(); !version.empty()) doc["app_version"] = version;
    doc["colors"] = valid;
    // A failed backup ends the call while the old theme is still intact; the write starts once the
    // copy exists.
    if (std::string why = keep_backup(target); !why.empty()) return Json{{"error", "write failed: " + why}};
    if (std::string why = write_document(target, doc); !why.empty()) return Json{{"error", "write failed: " + why}};
    // Must come before activation, which passes nothing but the name and so relies on the manager
    // knowing the new document.
    rescan(host->manager());

    const long long count = (long long)valid.size();
    bool activated = false;
    // A boolean counts as it is. For other types null, 0 and the empty string mean no, and
    // anything else means yes, so 1 activates the theme.
    if (activate.is_boolean() ? activate.get<bool>() : (!activate.is_null() && activate != 0 && activate != "")) {
        try {
            host->themes->_on_theme_changed(name);
            activated = true;
        } catch (...) {
            // Still "ok", because the file is already saved; "activated" and the note carry the
            // failure, so the caller need not write it again.
            return Json{{"ok", true},
                        {"wrote", true},
                        {"saved", str(name)},
                        {"activated", false},
                        {"keys_written", count},
                        {"note", "Saved, but applying it failed: " + error_text(std::current_exception())}};
        }
    }
    std::vector<std::string> missing;
    for (const std::string& key : ts::AESTHETIC_KEYS())
        if (!valid.contains(key)) missing.push_back(key);
    std::sort(missing.begin(), missing.end());
    return Json{{"ok", true},
                {"wrote", true},
                {"saved", str(name)},
                {"activated", activated},
                {"keys_written", count},
                {"missing_aesthetic_keys", missing},
                {"note", activated ? "Saved to your Themes folder and applied."
                                   : "Saved to your Themes folder; apply it with apply_theme or the Theme menu."}};
}

Json apply_theme(canvas::DuderevCanvas* canvas, const Json& name_arg) {
    const auto host = _host(canvas);
    if (!host) return host_error();
    const auto [name, error] = _safe_theme_name(name_arg);
    if (!error.empty()) return Json{{"error", error}};
    rescan(host->manager());
    // An unknown name is caught here and answered with the names that do exist, before the window
    // is asked to switch.
    if (!host->manager()->themes().count(name))
        return Json{{"error", "no theme named " + quoted_text(str(name))}, {"available", sorted_names(*host->manager())}};
    try {
        host->themes->_on_theme_changed(name);
    } catch (...) {
        return Json{{"error", "applying " + quoted_text(str(name)) + " failed: " + error_text(std::current_exception())}};
    }
    return Json{{"ok", true}, {"applied", str(name)}};
}

// Renames by writing a new file and then removing the old one, because the name is stored inside
// the document as well as in the file name. Works on "{name}.json" directly in the user folder;
// built-in themes are refused.
Json rename_theme(canvas::DuderevCanvas* canvas, const Json& old_arg, const Json& new_arg) {
    const auto host = _host(canvas);
    if (!host) return host_error();
    const auto [old_name, old_error] = _safe_theme_name(old_arg);
    if (!old_error.empty()) return Json{{"error", "old name: " + old_error}};
    const auto [new_name, new_error] = _safe_theme_name(new_arg);
    if (!new_error.empty()) return Json{{"error", "new name: " + new_error}};
    if (old_name == new_name) return Json{{"error", "the new name is the same as the old name"}};
    const QString user_dir = host->manager()->user_dir();
    if (user_dir.isEmpty()) return Json{{"error", "no user Themes folder is configured — cannot rename"}};
    const QString source = QDir(user_dir).filePath(old_name + ".json");
    const QString target = QDir(user_dir).filePath(new_name + ".json");
    const std::string old_q = quoted_text(str(old_name)), new_q = quoted_text(str(new_name));
    if (!QFileInfo(source).isFile())
        return Json{{"error", old_q + " is a built-in theme (or doesn't exist) — only user themes can be renamed. Use "
                                      "write_theme to save a copy under a new name."}};
    // write_document() replaces an existing file without asking, so a name already taken has to be
    // caught here.
    if (QFileInfo::exists(target))
        return Json{{"error", "a theme named " + new_q + " already exists — choose a different name"}};
    if (inside_folder(user_dir, source) == false || inside_folder(user_dir, target) == false)
        return Json{{"error", "refusing to rename outside the Themes folder"}};

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) return Json{{"error", "couldn't read " + old_q + ": " + str(in.errorString())}};
    Json doc;
    try {
        // The throwing form of parse is used because its message goes into the answer.
        doc = Json::parse(in.readAll().toStdString());
    } catch (const std::exception& e) {
        return Json{{"error", "couldn't read " + old_q + ": " + e.what()}};
    }
    if (!doc.is_object()) return Json{{"error", old_q + " is not a valid theme file"}};
    // Just the name changes; the colours and any other fields go over as they were read.
    doc["theme_name"] = str(new_name);
    if (std::string why = write_document(target, doc); !why.empty())
        return Json{{"error", "couldn't write " + new_q + ": " + why}};
    // The new file is complete by now, so a failure here leaves two copies and loses nothing.
    // "wrote" is added to the error to show that the disk has changed.
    if (!QFile::remove(source))
        return Json{{"error", "wrote " + new_q + " but couldn't remove the old " + old_q + ": " +
                                  str(QFile(source).errorString()) + ". You now have both; delete the old one manually."},
                    {"wrote", true}};
    rescan(host->manager());

    // If the settings name the old theme, it is applied again under its new name. The rescan above
    // has to come first so that the new name can be found.
    const auto active = current_theme(*host);
    const bool was_active = active && *active == str(old_name);
    bool reapplied = false;
    if (was_active) {
        try {
            host->themes->_on_theme_changed(new_name);
            // Stays false when applying throws. The rename itself has succeeded by then, so the
            // answer is still "ok" and leaves the outcome to this flag.
            reapplied = true;
        } catch (...) {
        }
    }
    return Json{{"ok", true},
                {"renamed_from", str(old_name)},
                {"renamed_to", str(new_name)},
                {"was_active", was_active},
                {"reapplied", reapplied}};
}

// Ties the tool names to the functions above. The lambdas pass the arguments on as they came, and
// the functions check type and content, so a new tool needs its own checks too.
void install_theme_tool_handlers() {
    install_tool_handler("list_themes", [](const ToolCall& c) { return list_themes(c.canvas); });
    install_tool_handler("get_theme", [](const ToolCall& c) { return get_theme(c.canvas, c["name"]); });
    install_tool_handler("list_theme_vocabulary", [](const ToolCall& c) { return list_theme_vocabulary(c.canvas); });
    install_tool_handler("write_theme",
                         [](const ToolCall& c) { return write_theme(c.canvas, c["name"], c["colors"], c["activate"]); });
    install_tool_handler("apply_theme", [](const ToolCall& c) { return apply_theme(c.canvas, c["name"]); });
    install_tool_handler("rename_theme",
                         [](const ToolCall& c) { return rename_theme(c.canvas, c["old_name"], c["new_name"]); });
}

}  // namespace duderev::claude
