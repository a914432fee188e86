/*
 * Turns the open patch into a JSON document on disk and back, and guards the open patch against
 * being lost on the way. The first half is free functions on paths, bytes and JSON that know
 * nothing of the tool; the second half, PatchDocuments, works on the tool's shared state: the
 * current file path, the dirty and loading flags, the tags and the recent files. Saving captures a
 * state, builds a document and writes it through a temporary file. Loading reads and validates the
 * whole file first, then applies it with the engine stopped, and puts back a captured restore
 * point if applying throws. The current path has to be set before a state is captured or applied,
 * since stored sample paths are relative to the patch's folder.
 */
#include "tools/generator_tovra_duderev/main/patch_documents.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsItem>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalBlocker>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_src/src/module_types.h"
#include "settings/app_paths.h"
#include "settings/overlay_prompt.h"
#include "settings/version.h"
#include "tools/dock_panel.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/helpers/sample_paths.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nks/nks_mapper_window.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/shell_window.h"

namespace duderev::patch_documents {

namespace {

// The state keys that go into a saved document, in the order they are written. A key added to the
// captured state but not to this list is not saved.
const char* const STATE_KEYS[] = {"poly_index", "master_vol", "master_bpm", "canvas", "nks", "tags"};

QString folder_of(const QString& path) { return QFileInfo(path).absolutePath(); }

// The absolute path with links and ".." removed; the part below the deepest
// existing folder is kept as written.
QString resolve_path(const QString& path) { return helpers::real_path(path); }

// Both arguments must already be resolved, because this compares text. The slash added to the
// folder keeps "/p/Samples2/a.wav" from counting as inside "/p/Samples"; a root folder already
// ends with one and gets no second.
bool inside_or_equal(const QString& resolved, const QString& resolved_folder) {
    if (resolved == resolved_folder) return true;
    const QString prefix = resolved_folder.endsWith('/') ? resolved_folder : resolved_folder + "/";
    return resolved.startsWith(prefix);
}

// Gives text such as "[Errno 2] No such file or directory: '/p/Lead.json'". The message and the
// path are filled in by one arg call, so a "%1" that happens to be in the path is not taken for a
// placeholder.
QString errno_text(int code, const QString& path) {
    return QStringLiteral("[Errno %1] %2: '%3'").arg(code).arg(QString::fromLocal8Bit(std::strerror(code)), path);
}

// The nesting depth of a JSON text, read without parsing it.
int json_depth(const QByteArray& text) {
    // For {"a":[1,{"b":2}]} the depth goes 1, 2, 3 and the result is 3. The caller uses this to
    // refuse a deep document before any recursive walk over it, such as check_node_list, can use
    // up the stack.
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    // Brackets within strings must not count, so the scan tracks quotes and backslashes: ["[["]
    // has depth 1, and in "\"[" the escaped quote does not end the string.
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    // The deepest level seen, not the final depth, which is back at 0 for balanced text.
    return deepest;
}

// Builds the document of a JSON text as Json::parse does, key order,
// repeated keys (the last value at the first place) and errors included. A
// record's members are gathered first and the record made once at its size:
// a record grown member by member copies every value it already holds (its
// entries cannot move) each time it outgrows its room.
class DocumentBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Empties the builder, so it may be called once, after the parse has finished.
    Json take() { return std::move(root_); }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) {
        // Opens a level on the stack. Values that follow go into it through put until the matching
        // end call closes it; the size hint from the parser is not used.
        open_.push_back(Open{true, {}, Json()});
        return true;
    }
    bool key(string_t& name) {
        // Adds the name with a null value as a place holder. The parser reports the member's value
        // next, and put writes it into this last entry.
        open_.back().members.emplace_back(std::move(name), Json());
        return true;
    }
    bool end_object() {
        // The members are moved out before the pop destroys their level. The pop has to come
        // before put, so that the finished record lands in the level that encloses it and not in
        // itself.
        std::vector<std::pair<std::string, Json>> members = std::move(open_.back().members);
        open_.pop_back();
        Json record = Json::object();
        Json::object_t& entries = record.get_ref<Json::object_t&>();
        entries.reserve(members.size());
        // Looking a name up again finds the entry made the first time, so {"a":1,"b":2,"a":3}
        // becomes a=3, b=2. The reserve above is for the number of members, repeats included, so
        // the entries do not move while they are filled.
        for (auto& [name, value] : members) entries[name] = std::move(value);
        return put(std::move(record));
    }
    bool start_array(std::size_t) {
        open_.push_back(Open{false, {}, Json::array()});
        return true;
    }
    bool end_array() {
        // Same order as in end_object: take the list out, close the level, then hand the list to
        // the enclosing one.
        Json list = std::move(open_.back().list);
        open_.pop_back();
        return put(std::move(list));
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Throwing here ends the parse with the library's own exception, so parse_json_text does
        // not need to look at the result of sax_parse.
        throw error;
    }

private:
    // One record or list that has been started but not ended. A record uses members, a list uses
    // list; the other one stays empty.
    struct Open {
        bool record;
        std::vector<std::pair<std::string, Json>> members;  // a record's, in order
        Json list;                                          // a list's
    };
    // Puts a finished value where it belongs: as the root when no level is open, as the value of
    // the last key in a record, or at the end of a list.
    bool put(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Open& open = open_.back(); open.record) {
            open.members.back().second = std::move(value);
        } else {
            open.list.get_ref<Json::array_t&>().push_back(std::move(value));
        }
        return true;
    }
    // Innermost level last; empty before the root starts and again once it is complete.
    std::vector<Open> open_;
    Json root_;
};

QString short_json_error(const std::exception& error) {
    QString text = QString::fromUtf8(error.what());
    if (text.startsWith("[json.exception.")) {
        const int close = text.indexOf("] ");
        if (close > 0) text = text.mid(close + 2);
    }
    return text;
}

// Why a text did not parse, in plain words.
QString plain_parse_reason(const QByteArray& text, const std::exception& error) {
    if (text.trimmed().isEmpty()) return QStringLiteral("the file is empty");
    const QString message = QString::fromUtf8(error.what());
    // The place is taken from the exception's text; when the text has none, the reason is given
    // without a place.
    const QRegularExpressionMatch where = QRegularExpression(QStringLiteral("at line (\\d+), column (\\d+)")).match(message);
    const QString place = where.hasMatch()
                              ? QStringLiteral(" (line %1, column %2)").arg(where.captured(1), where.captured(2))
                              : QString();
    // A text that stops inside a value (a character of several bytes, an
    // escape, a literal) fails on its last bytes rather than at its end.
    const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error);
    // The byte position may lie up to 4 bytes before the end. In a text of 100 bytes an error at
    // byte 96 still counts as cut short, one at byte 95 does not.
    const bool at_end = parse && parse->byte + 4 >= static_cast<std::size_t>(text.size()) &&
                        !message.contains(QLatin1String("number overflow"));
    if (message.contains(QLatin1String("unexpected end of input")) || at_end)
        return QStringLiteral("it is cut short: its JSON text ends too early") + place;
    if (message.contains(QLatin1String("number overflow")))
        return QStringLiteral("it holds a number too large to read") + place;
    return QStringLiteral("it is not a patch file: its content is not valid JSON text") + place;
}

// Returns the problem, or nothing when the value is usable. A missing key and a null are both
// fine, and _set_patch_state skips both in turn.
std::optional<QString> check_number(const Json& document, const char* key, bool whole) {
    if (!document.contains(key) || document[key].is_null()) return std::nullopt;
    const Json& value = document[key];
    if (!value.is_number() || value.is_boolean())
        return QStringLiteral("'%1' must be a number, not %2").arg(key, value.type_name());
    const double v = value.get<double>();
    // An infinite or NaN value would pass through the later clamps or casts with no sensible
    // result, so it is refused here.
    if (!std::isfinite(v)) return QStringLiteral("'%1' is not a finite number").arg(key);
    // Whole means by value, not by type: 3 and 3.0 pass, 3.5 does not. The limit of 1e9 keeps the
    // value within the range of int, which _set_patch_state casts it to.
    if (whole && (v != std::floor(v) || std::fabs(v) > 1e9))
        return QStringLiteral("'%1' must be a whole number").arg(key);
    return std::nullopt;
}

// Checks the shape of a node list and, through "inner_nodes", of each list nested in it, and
// returns the first problem found. A null list counts as empty. The recursion goes one call deeper
// per nesting level, which for a file is bounded by the depth check in read_json_file.
std::optional<QString> check_node_list(const Json& list, const QString& where) {
    if (list.is_null()) return std::nullopt;
    if (!list.is_array()) return QStringLiteral("'%1' must be a list").arg(where);
    for (const Json& node : list) {
        if (!node.is_object()) return QStringLiteral("'%1' holds an entry that is not an object").arg(where);
        if (node.contains("params") && !node["params"].is_null() && !node["params"].is_array())
            return QStringLiteral("'params' of a module in '%1' must be a list").arg(where);
        // The problem has to be passed up at once; going on with the loop would lose it.
        if (node.contains("inner_nodes"))
            if (auto problem = check_node_list(node["inner_nodes"], "inner_nodes")) return problem;
        if (node.contains("inner_wires") && !node["inner_wires"].is_null() && !node["inner_wires"].is_array())
            return QStringLiteral("'inner_wires' must be a list");
    }
    return std::nullopt;
}

// A stored tag value of the same kind as its default (lists of text, and
// pairs of text for "subtypes").
bool tag_value_fits(const Json& fallback, const Json& value) {
    // The kind of the default decides: text accepts only text, a list accepts only a list, and a
    // default of another kind accepts nothing.
    if (fallback.is_string()) return value.is_string();
    if (!fallback.is_array() || !value.is_array()) return false;
    // An empty list fits, since no item in it can fail. A list may mix plain texts and pairs of
    // two texts; a list of three texts as an item makes the whole value unfit.
    return std::all_of(value.begin(), value.end(), [](const Json& item) {
        if (item.is_string()) return true;
        return item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string();
    });
}

}  // namespace

// Cuts at the last dot only: "Lead.v2.json" gives "Lead.v2". A dot at the very start or end is
// part of the name, so ".hidden" and "Lead." come back whole and the stem is empty only for a path
// without a file name.
QString file_stem(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf('.');
    return (dot > 0 && dot < name.size() - 1) ? name.left(dot) : name;
}

// Any extension counts, not just "json": "Bass.txt" is left alone and "Bass" becomes "Bass.json".
QString with_json_suffix(const QString& path) {
    if (path.isEmpty()) return path;
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf('.');
    if (dot > 0 && dot < name.size() - 1) return path;
    // A name that already ends in a dot gets only the letters, so "Bass." becomes "Bass.json" and
    // not "Bass..json".
    return path + (path.endsWith('.') && dot > 0 ? QStringLiteral("json") : QStringLiteral(".json"));
}

// These keys and the kinds of their values are also the pattern merge_patch_tags checks stored
// tags against, so a new tag has to be added here with a default of the right kind.
Json default_patch_tags() {
    Json tags = Json::object();
    tags["product"] = node_constants::text("TAG_DEFAULT_PRODUCT").toStdString();
    tags["bank"] = "";
    tags["sub_bank"] = "";
    tags["brand"] = node_constants::text("TAG_DEFAULT_BRAND").toStdString();
    tags["author"] = node_constants::text("TAG_DEFAULT_AUTHOR").toStdString();
    tags["comment"] = "";
    tags["types"] = Json::array();
    tags["subtypes"] = Json::array();
    tags["characters"] = Json::array();
    return tags;
}

// Starts from the defaults and lays the stored tags over them, so the known keys are present in
// the result whatever was stored. Anything but an object, null included, gives the plain defaults.
Json merge_patch_tags(const Json& stored) {
    Json tags = default_patch_tags();
    if (!stored.is_object()) return tags;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (tags.contains(it.key())) {
            // A known key with a value of the wrong kind keeps its default instead of failing the
            // load, so a number stored as "author" is ignored.
            if (tag_value_fits(tags[it.key()], it.value())) tags[it.key()] = it.value();
        } else {
            // Keys without a default are carried over unchecked, so that loading and saving a
            // patch does not drop tags this code does not know.
            tags[it.key()] = it.value();
        }
    }
    return tags;
}

// One group of eight unassigned parameters, with indexes 0 to 7. It stands in for the mapping in a
// captured state while there is no NKS window to ask.
Json default_nks_map() {
    Json params = Json::array();
    for (int i = 0; i < 8; ++i) {
        params.push_back(Json{{"index", i},
                              {"ui_var", ""},
                              {"name", ""},
                              {"section", ""},
                              {"nks_type", "$NI_NKS_TYPE_CONTINUOUS_UNI"},
                              {"nks_style", "$NI_NKS_STYLE_KNOB"},
                              {"values", ""}});
    }
    Json group = {{"group_idx", 0}, {"name", "Performance"}, {"params", params}};
    return Json{{"groups", Json::array({group})}, {"current_group_idx", 0}};
}

// The name in the document comes from the caller, which passes the stem of the target file, so a
// copy saved under another name also carries that name inside.
Json build_patch_document(const QString& app_version, const QString& tovra_name, const Json& state) {
    Json document = Json::object();
    document["app_version"] = app_version.toStdString();
    document["patch_type"] = PATCH_TYPE;
    document["tovra_name"] = tovra_name.toStdString();
    // Keys the state lacks are left out rather than written as null, and keys outside the list are
    // not copied.
    for (const char* key : STATE_KEYS)
        if (state.contains(key)) document[key] = state[key];
    return document;
}

QByteArray dump_document(const Json& record) {
    const std::string text = record.dump(4, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

// The whole text is made in memory first, so a record that cannot be turned into text fails before
// the disk is touched.
void atomic_json_dump(const QString& path, const Json& record) {
    QByteArray data;
    try {
        data = dump_document(record);
    } catch (const std::exception& error) {
        throw std::runtime_error(short_json_error(error).toStdString());
    }
    // Outside the try on purpose: a FileError has to reach the caller as that type, because
    // _write_save_file reads its code to choose the message.
    atomic_write_bytes(path, data);
}

// Replaces the file completely or leaves it as it was. The bytes go into a temporary file beside
// the target, are forced to disk, and only then take the target's name. Throws a FileError
// carrying the errno value on failure.
void atomic_write_bytes(const QString& path, const QByteArray& data) {
    // In the same folder as the target, because rename works only within one file system.
    const QString tmp = path + ".tmp";
    const QByteArray tmp_name = QFile::encodeName(tmp);
    // Cleans up the temporary file and throws. The code is passed by value, so the unlink, which
    // may set errno itself, cannot change what gets reported.
    auto fail = [&](int code, const QString& where) {
        ::unlink(tmp_name.constData());
        throw FileError(errno_text(code, where).toStdString(), code);
    };
    // O_TRUNC clears a temporary file left behind by an interrupted save; without it the end of a
    // longer old text could remain after the new one.
    const int fd = ::open(tmp_name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, tmp);
    const char* cursor = data.constData();
    qsizetype left = data.size();
    // A write may take fewer bytes than asked for. With 10000 bytes left and 4096 written, the
    // cursor moves on by 4096 and the next round writes the remaining 5904.
    while (left > 0) {
        const ssize_t written = ::write(fd, cursor, size_t(left));
        if (written < 0) {
            // A signal arrived before anything was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            // Saved before the close below, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            fail(code, tmp);
        }
        cursor += written;
        left -= written;
    }
    // Must come before the rename. Otherwise a crash could leave the patch's name pointing at a
    // file whose content never reached the disk.
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        fail(code, tmp);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) fail(errno, tmp);
    // From here on readers see the new content; until this call they see the old file untouched. A
    // failure names the target path, as the temporary file was fine.
    if (::rename(tmp_name.constData(), QFile::encodeName(path).constData()) != 0) fail(errno, path);
}

// Returns part of a sentence, without a capital or a full stop, because _write_then places it
// after "could not be saved:".
QString plain_write_reason(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
            return QStringLiteral("there is no permission to write in that folder");
        case ENOSPC:
        case EDQUOT:
            return QStringLiteral("the disk is full");
        case ENOENT:
            return QStringLiteral("the folder does not exist (any more)");
        case ENOTDIR:
            return QStringLiteral("a part of the folder's path is a file, not a folder");
        case EROFS:
            return QStringLiteral("the disk is read-only");
        case EFBIG:
            return QStringLiteral("the file would be larger than this system allows");
        case EISDIR:
            return QStringLiteral("a folder of that name is in the way");
        case ENAMETOOLONG:
            return QStringLiteral("the file name is too long");
        case EIO:
            return QStringLiteral("the disk reported an error while writing");
        default:
            return QStringLiteral("the system refused the write (%1)").arg(QString::fromLocal8Bit(std::strerror(code)));
    }
}

// Throws the JSON library's exception when the text is not valid. The range does not need to end
// with a zero byte.
Json parse_json_text(const char* begin, const char* end) {
    DocumentBuilder builder;
    Json::sax_parse(begin, end, &builder);
    return builder.take();
}

// Gives back either "ok" with "document", or "error" with "reason": the first is the technical
// text for the log, the second the plain one for the user. It uses nothing but its path argument,
// which lets _load_tovra run it on another thread. Missing files, folders and sizes are checked
// before reading, and nesting before parsing, so the costly steps are reached only by files that
// pass the cheap ones.
Json read_json_file(const QString& path) {
    auto refused = [](const QString& error, const QString& reason) {
        return Json{{"error", error.toStdString()}, {"reason", reason.toStdString()}};
    };
    QFile file(path);
    if (!file.exists()) return refused(errno_text(ENOENT, path), QStringLiteral("the file does not exist"));
    const QFileInfo info(path);
    if (info.isDir())
        return refused(errno_text(EISDIR, path), QStringLiteral("it is a folder, not a file"));
    // Checked before readAll, so an oversized file is not pulled into memory. The shift by 20
    // gives whole megabytes, rounded down: 70000000 bytes are shown as 66 MB.
    if (info.size() > MAX_DOCUMENT_BYTES)
        return refused(QStringLiteral("the file is larger than %1 bytes (%2 bytes)").arg(MAX_DOCUMENT_BYTES).arg(info.size()),
                       QStringLiteral("it is too large for a patch (%1 MB; the limit is %2 MB)")
                           .arg(info.size() >> 20)
                           .arg(MAX_DOCUMENT_BYTES >> 20));
    if (!file.open(QIODevice::ReadOnly)) {
        const QString reason = file.error() == QFileDevice::PermissionsError
                                   ? QStringLiteral("there is no permission to read it")
                                   : QStringLiteral("it could not be read (%1)").arg(file.errorString());
        return refused(file.errorString() + ": '" + path + "'", reason);
    }
    const QByteArray text = file.readAll();
    // No bytes can mean an empty file or a failed read; the error state tells them apart. A file
    // that is really empty goes on to the parser and is reported as empty by plain_parse_reason.
    if (text.isEmpty() && file.error() != QFileDevice::NoError)
        return refused(file.errorString() + ": '" + path + "'",
                       QStringLiteral("it could not be read (%1)").arg(file.errorString()));
    // Only a list or a record can nest; anything else fails to parse at once.
    const auto first = std::find_if(text.begin(), text.end(), [](char c) { return !std::isspace((unsigned char)c); });
    // Blank text leaves first at the end, which must not be dereferenced, hence the order of the
    // two tests.
    const bool nests = first != text.end() && (*first == '{' || *first == '[');
    if (nests && json_depth(text) > MAX_DOCUMENT_DEPTH)
        return refused(QStringLiteral("the document is nested deeper than %1 levels").arg(MAX_DOCUMENT_DEPTH),
                       QStringLiteral("it is nested too deeply to be a patch"));
    try {
        return Json{{"ok", true}, {"document", parse_json_text(text.constData(), text.constData() + text.size())}};
    } catch (const std::exception& error) {
        return refused(short_json_error(error), plain_parse_reason(text, error));
    }
}

// Stricter than validate_patch_state: a document from disk must have a canvas, while a bare state
// may do without one.
std::optional<QString> validate_patch_document(const Json& document) {
    if (!document.is_object()) return QStringLiteral("the document is not a JSON object");
    if (!document.contains("canvas")) return QStringLiteral("the document has no 'canvas'");
    return validate_patch_state(document);
}

// Looks only at the shape of the parts this code reads; _set_patch_state and the loader also ask
// the canvas to validate its own part. Returns the first problem, or nothing.
std::optional<QString> validate_patch_state(const Json& state) {
    if (!state.is_object()) return QStringLiteral("the patch state is not a JSON object");
    if (auto problem = check_number(state, "poly_index", true)) return problem;
    if (auto problem = check_number(state, "master_vol", false)) return problem;
    if (auto problem = check_number(state, "master_bpm", false)) return problem;
    // A state may hold just some of the parts; what is absent is not applied.
    if (!state.contains("canvas")) return std::nullopt;
    const Json& canvas = state["canvas"];
    if (!canvas.is_object()) return QStringLiteral("'canvas' must be an object, not %1").arg(canvas.type_name());
    if (canvas.contains("nodes"))
        if (auto problem = check_node_list(canvas["nodes"], "nodes")) return problem;
    if (canvas.contains("wires") && !canvas["wires"].is_null() && !canvas["wires"].is_array())
        return QStringLiteral("'wires' must be a list");
    if (canvas.contains("view_state") && !canvas["view_state"].is_null() && !canvas["view_state"].is_object())
        return QStringLiteral("'view_state' must be an object");
    return std::nullopt;
}

bool is_patch_document(const Json& document) { return document.is_object() && document.contains("canvas"); }

// A document with a canvas but no "poly_index" is a patch document, yet not a full one.
bool is_full_patch(const Json& document) { return is_patch_document(document) && document.contains("poly_index"); }

// A canvas rules this out even when "cpp_type" is there, so no document is both a module file and
// a patch document.
bool is_module_file(const Json& document) {
    return document.is_object() && document.contains("cpp_type") && !document.contains("canvas");
}

// The patch's own sample folder, next to it: "/p/Lead.json" gives "/p/Lead Samples". It follows
// the file name, so the same patch saved under another name has another folder.
QString compute_sample_dir(const QString& patch_path) {
    if (patch_path.isEmpty()) return {};
    return folder_of(patch_path) + "/" + file_stem(patch_path) + " Samples";
}

// The folders whose samples are stored relative to the patch: its own one and a "Samples" folder
// beside it that neighbouring patches can share.
QStringList recognized_sample_dirs(const QString& patch_path) {
    if (patch_path.isEmpty()) return {};
    return {compute_sample_dir(patch_path), folder_of(patch_path) + "/Samples"};
}

// Shortens an absolute path only when the sample lies in one of the recognized folders. With the
// patch "/p/Lead.json", "/p/Lead Samples/kick.wav" is stored as "Lead Samples/kick.wav", while
// "/q/kick.wav" stays absolute because it would not move along with the patch.
QString relativize_sample(const QString& path, const QString& patch_path) {
    if (path.isEmpty()) return {};
    // A path that is already relative is left alone, and without a patch path there is no folder
    // to be relative to.
    if (QDir::isRelativePath(path) || patch_path.isEmpty()) return path;
    // Both sides are resolved before they are compared, so a folder reached through a link is
    // still recognized.
    const QString resolved = resolve_path(path);
    const QString patch_folder = resolve_path(folder_of(patch_path));
    for (const QString& folder : recognized_sample_dirs(patch_path)) {
        if (inside_or_equal(resolved, resolve_path(folder))) return QDir(patch_folder).relativeFilePath(resolved);
    }
    return path;
}

QString resolve_sample_path(const QString& stored, const QString& patch_folder) {
    return helpers::resolve_sample_path(stored, patch_folder);
}

// Edits the canvas in place, so the caller passes a captured copy. What happens to each path is
// left to the given function; this only finds the values, namely non-empty texts in "val" of
// parameters whose "widget" is "file".
void relativize_canvas_samples(Json& canvas, const std::function<QString(const QString&)>& relativize) {
    if (!canvas.is_object() || !canvas.contains("nodes")) return;
    // A stack of lists still to visit, used in place of recursion. The pointers stay valid because
    // the walk changes values only and adds no entry to any list or record.
    std::vector<Json*> lists{&canvas["nodes"]};
    while (!lists.empty()) {
        Json* list = lists.back();
        lists.pop_back();
        if (!list->is_array()) continue;
        for (Json& node : *list) {
            if (!node.is_object()) continue;
            if (node.contains("params") && node["params"].is_array()) {
                for (Json& param : node["params"]) {
                    if (!param.is_object() || param.value("widget", Json()) != "file") continue;
                    // The value method returns a copy, and the reference keeps that copy alive, so
                    // overwriting "val" below does not pull the text away while it is read.
                    const Json& value = param.value("val", Json());
                    if (!value.is_string() || value.get<std::string>().empty()) continue;
                    param["val"] = relativize(QString::fromStdString(value.get<std::string>())).toStdString();
                }
            }
            if (node.contains("inner_nodes")) lists.push_back(&node["inner_nodes"]);
        }
    }
}

// Removing first means that a path already listed moves to the front instead of appearing twice.
// The oldest entries fall off the end once the limit is passed.
QStringList add_to_recents(QStringList recents, const QString& path) {
    recents.removeAll(path);
    recents.prepend(path);
    while (recents.size() > MAX_RECENT_FILES) recents.removeLast();
    return recents;
}

// An empty path or folder is inside nothing. Without this test an empty text would be resolved to
// some real folder and could match.
bool path_inside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty()) return false;
    return inside_or_equal(resolve_path(path), resolve_path(folder));
}

}  // namespace duderev::patch_documents

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;

QString file_name_of(const QString& path) { return QFileInfo(path).fileName(); }

QString error_text(const Json& record) { return QString::fromStdString(record.value("error", std::string())); }

Json failure(const QString& text) { return Json{{"error", text.toStdString()}}; }

// The dial's value as the document stores it: whole values as integers.
Json volume_value(double value) {
    // So 80.0 is stored as 80, while 72.5 stays as it is. The bound keeps the cast within the
    // range of int.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e9) return int(value);
    return value;
}

// The sentences of the prompt after a load that kept placeholders or dropped wires.
QStringList load_problems(const canvas::LoadReport& report) {
    QStringList lines;
    const int unknown = int(report.placeholders.size());
    if (unknown > 0) {
        // The count is taken before duplicates are removed, so three modules of one type read as
        // "3 modules" with the type named once.
        QStringList names = report.placeholders;
        names.removeDuplicates();
        lines << (unknown == 1 ? QStringLiteral("1 module is of a type this build does not know (%1). It is kept as a "
                                                "placeholder: silent, and saved back as it was.")
                                     .arg(names.join(QStringLiteral(", ")))
                               : QStringLiteral("%1 modules are of types this build does not know (%2). They are kept "
                                                "as placeholders: silent, and saved back as they were.")
                                     .arg(unknown)
                                     .arg(names.join(QStringLiteral(", "))));
    }
    const int refused = int(report.refused.size());
    // These differ from the unknown types above: the type is known, but the place is not allowed,
    // so the user can resolve it by moving or deleting the module.
    if (refused > 0) {
        QStringList names = report.refused;
        names.removeDuplicates();
        lines << (refused == 1 ? QStringLiteral("1 module (%1) may not stand where it was saved (one per patch, or "
                                                "top level only). It is kept as a placeholder: silent, and saved "
                                                "back as it was; delete or move it to use the patch as it is.")
                                     .arg(names.join(QStringLiteral(", ")))
                               : QStringLiteral("%1 modules (%2) may not stand where they were saved (one per patch, "
                                                "or top level only). They are kept as placeholders: silent, and "
                                                "saved back as they were; delete or move them to use the patch as "
                                                "it is.")
                                     .arg(refused)
                                     .arg(names.join(QStringLiteral(", "))));
    }
    const size_t dropped = report.dropped_wires.size();
    if (dropped > 0) {
        const QString wires = canvas::dropped_wires_text(report.dropped_wires, 8);
        lines << (dropped == 1 ? QStringLiteral("1 wire was dropped because a module or port it names is missing: %1.")
                                     .arg(wires)
                               : QStringLiteral("%1 wires were dropped because a module or port they name is "
                                                "missing: %2.")
                                     .arg(dropped)
                                     .arg(wires));
    }
    return lines;
}

// "major.minor.micro" as numbers; missing parts count as 0.
std::vector<long long> version_numbers(const QString& text) {
    std::vector<long long> parts;
    // "1.2" becomes 1, 2, 0, which makes it equal to "1.2.0" in the comparison below.
    for (const QString& part : text.split('.')) parts.push_back(part.trimmed().toLongLong());
    while (parts.size() < 3) parts.push_back(0);
    return parts;
}

// The document's version when it is newer than this build's.
std::optional<QString> newer_version(const Json& document) {
    if (!document.contains("app_version") || !document["app_version"].is_string()) return std::nullopt;
    const QString saved = QString::fromStdString(document["app_version"].get<std::string>());
    // Only one to three plain numbers are compared. Any other form, such as "1.2b", gives no
    // result instead of a doubtful warning.
    static const QRegularExpression form(QStringLiteral("^\\d+(\\.\\d+){0,2}$"));
    if (!form.match(saved).hasMatch()) return std::nullopt;
    // Vectors compare number by number from the left, so "1.10" is newer than "1.9.3", which a
    // text comparison would get wrong.
    if (version_numbers(saved) > version_numbers(get_app_version())) return saved;
    return std::nullopt;
}

// Other scene items are skipped by the cast. The list holds plain pointers owned elsewhere, so it
// is good only for immediate use. No view or no scene gives an empty list.
QList<nodes::ModuleNode*> all_module_nodes(canvas::DuderevCanvas* view) {
    QList<nodes::ModuleNode*> found;
    if (!view || !view->root_scene) return found;
    for (QGraphicsItem* item : view->_get_all_items(view->root_scene))
        if (auto* node = dynamic_cast<nodes::ModuleNode*>(item)) found << node;
    return found;
}

QString node_label(const nodes::ModuleNode* node) { return node->name.isEmpty() ? QStringLiteral("?") : node->name; }

// Holds a flag at a value for one scope and puts the old value back after.
class FlagScope {
public:
    // The old value is kept instead of assuming false, so scopes can nest, and the destructor puts
    // it back on early returns and exceptions as well.
    FlagScope(bool& flag, bool value) : flag_(flag), old_(flag) { flag_ = value; }
    ~FlagScope() { flag_ = old_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    bool old_;
};

// Shared by the log line, the returned failure and the load outcome, so the three read the same.
const QString kStillLoading = QStringLiteral("another patch is still loading");

}  // namespace

// A New, Load, preset or snapshot reached from a call handled while a load
// lets the event loop turn is refused, with a WARN line.
bool GeneratorTovraDuderevTool::_refused_while_loading(const QString& what) {
    // Returns true when the caller must stop. Without a canvas nothing can be building, so the
    // request goes on.
    if (!canvas || !canvas->building()) return false;
    context->log(QStringLiteral("%1 refused: %2.").arg(what, kStillLoading), QStringLiteral("WARN"));
    return true;
}

// Being a child of the tool, the object goes away with it. The two file dialogs are held as
// callable members, so they can be replaced or left empty; callers test for an empty one and treat
// it as a cancelled dialog.
PatchDocuments::PatchDocuments(GeneratorTovraDuderevTool& tool)
    : QObject(&tool), tool_(tool) {
    save_file_dialog = [this](const QString& title, const QString& start, const QString& filter) {
        // The default suffix lets the dialog ask about overwriting the name that is written.
        QFileDialog dialog(&tool_, title, start, filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("json"));
        if (dialog.exec() != QDialog::Accepted) return QString();
        const QStringList chosen = dialog.selectedFiles();
        return chosen.isEmpty() ? QString() : chosen.first();
    };
    open_file_dialog = [this](const QString& title, const QString& start, const QString& filter) {
        return QFileDialog::getOpenFileName(&tool_, title, start, filter);
    };
}

// ---- New

void PatchDocuments::_new_tovra() {
    _confirm_unsaved_then([this] { _new_tovra_now(); });
}

// Empties the patch without asking; _new_tovra asks first. Failures come back as a record with
// "error" and are logged, not thrown.
Json PatchDocuments::_new_tovra_now() {
    if (tool_._refused_while_loading(QStringLiteral("New patch"))) return failure(kStillLoading);
    // While this is set _mark_dirty does nothing, so clearing the canvas does not flag the new
    // patch as changed.
    tool_._is_loading = true;
    Json result;
    try {
        tool_._with_engine_stopped(QStringLiteral("new patch"), [this] {
            if (tool_.canvas) tool_.canvas->clear_canvas();
            tool_._patch_tags = _default_patch_tags();
            _project_tags_to_views();
            // Cleared before the resource path is updated, because that update derives the folder
            // from this path.
            tool_._current_file_path.clear();
            tool_._current_preset_path.clear();
            _update_engine_resource_path();
        });
        EngineLibrary* lib = tool_.engine_lib.get();
        // Runs after the canvas is cleared; before that the old patch's samples would still be in
        // use. The function is looked up in the engine library and may be missing, hence the test.
        if (lib && lib->engine_evict_unused_samples) lib->engine_evict_unused_samples();
        tool_._sync_automation_slots();
        tool_._is_dirty = false;
        _update_title();
        tool_._refresh_preset_ui_state();
        _after_load_or_new();
        result = Json{{"ok", true}};
    } catch (const std::exception& error) {
        tool_.context->log(QStringLiteral("New patch failed: %1").arg(QString::fromUtf8(error.what())),
                           QStringLiteral("ERROR"));
        result = failure(QString::fromUtf8(error.what()));
    }
    tool_._is_loading = false;
    return result;
}

// A new or loaded patch starts a history of its own, so that no undo step
// can bring another patch's content under this file name.
void PatchDocuments::_after_load_or_new() {
    // Clearing has to come first; after the push it would also remove the new patch's own starting
    // point.
    if (tool_.history) tool_.history->clear();
    tool_._push_state();
}

// ---- Save

void PatchDocuments::_save_tovra() { _save_then({}, {}, QString()); }

void PatchDocuments::_save_as_tovra() { _save_as_then({}, {}, QString()); }

// True for paths the user may not save to: the factory patches and the program's resources. The
// switch writes_program_folders turns the rule off altogether.
bool PatchDocuments::_read_only_folder(const QString& path) const {
    if (writes_program_folders || path.isEmpty()) return false;
    return patch_documents::path_inside(path, tool_.factory_tovras_dir) || inside_program_resources(path);
}

void PatchDocuments::_save_then(std::function<void()> on_saved, std::function<void()> on_not_saved,
                                const QString& note) {
    const QString path = tool_._current_file_path;
    // Writes straight to the current file only if it still exists and may be written. An untitled
    // patch, one whose file has gone, and a factory patch all go to Save As.
    if (!path.isEmpty() && QFileInfo::exists(path) && !_read_only_folder(path)) {
        _write_then(path, std::move(on_saved), std::move(on_not_saved), note);
        return;
    }
    _save_as_then(std::move(on_saved), std::move(on_not_saved), note);
}

void PatchDocuments::_save_as_then(std::function<void()> on_saved, std::function<void()> on_not_saved,
                                   const QString& note) {
    // A patch of the program's own folders (a factory patch) is saved as a
    // copy in the user's folder, under its own name.
    QString start = tool_._current_file_path;
    if (start.isEmpty() || _read_only_folder(start)) {
        // The last used folder may itself be one of the program's own, in which case the dialog
        // starts in the user's patch folder.
        const QString folder =
            _read_only_folder(tool_._last_tovra_save_dir) ? tool_.tovras_dir : tool_._last_tovra_save_dir;
        // An untitled patch offers just the folder; a factory patch offers that folder with its
        // own file name, for example "<user folder>/Lead.json".
        start = start.isEmpty() ? folder : QDir(folder).filePath(QFileInfo(start).fileName());
    }
    const QString chosen =
        save_file_dialog ? save_file_dialog(QStringLiteral("Save Tovra Patch"), start, QStringLiteral("JSON (*.json)"))
                         : QString();
    // Closing the dialog counts as not saved, so an action waiting for the save does not go on.
    if (chosen.isEmpty()) {
        if (on_not_saved) on_not_saved();
        return;
    }
    // The Load dialog lists only ".json" files: a bare name gets the suffix.
    const QString path = patch_documents::with_json_suffix(chosen);
    // A read-only folder is not remembered as the last one; the write below then refuses the path
    // with an explanation.
    if (!_read_only_folder(path)) {
        tool_._last_tovra_save_dir = QFileInfo(path).absolutePath();
        try {
            tool_.context->set_setting("last_tovra_save_dir", tool_._last_tovra_save_dir.toStdString());
        } catch (...) {
        }
    }
    _write_then(path, std::move(on_saved), std::move(on_not_saved), note);
}

// A failed write leaves the patch unsaved and says why, offering Save As.
void PatchDocuments::_write_then(const QString& path, std::function<void()> on_saved,
                                 std::function<void()> on_not_saved, const QString& note) {
    // The reason is filled in only on failure. Choosing Save As in the prompt leads through
    // _save_as_then back here, so the user can try again as often as needed, with the same
    // callbacks carried along.
    QString reason;
    if (_write_save_file(path, &reason).value("ok", false)) {
        if (on_saved) on_saved();
        return;
    }
    QString message = QStringLiteral("'%1' could not be saved: %2.\nThe patch is still unsaved; nothing on disk was "
                                     "changed.")
                          .arg(file_name_of(path), reason);
    if (!note.isEmpty()) message += QStringLiteral("\n") + note;
    auto* prompt = new OverlayPrompt(&tool_, tool_.canvas);
    // The prompt answers later, when this object may be gone; the guarded pointer then turns null
    // and the callbacks do nothing.
    QPointer<PatchDocuments> self(this);
    prompt->show_prompt(
        QStringLiteral("Save Failed"), message,
        {{QStringLiteral("Cancel"), QStringLiteral("cancel"), BUTTON_NEUTRAL},
         {QStringLiteral("Save As\u2026"), QStringLiteral("save_as"), BUTTON_PRIMARY}},
        [self, on_saved, on_not_saved, note](const QString& role) {
            if (!self) return;
            if (role == QLatin1String("save_as")) {
                self->_save_as_then(on_saved, on_not_saved, note);
            } else if (on_not_saved) {
                on_not_saved();
            }
        },
        [self, on_not_saved] {
            if (self && on_not_saved) on_not_saved();
        },
        nullptr, QSize(520, 260));
}

// Writes the patch and makes the path the current one. On success the recents, dirty flag and
// title follow; on failure the previous path comes back and the dirty flag is left alone. The
// optional reason receives the text for the user.
Json PatchDocuments::_write_save_file(const QString& path, QString* reason) {
    const QString previous = tool_._current_file_path;
    try {
        if (_read_only_folder(path))
            throw std::runtime_error(QStringLiteral("'%1' lies in the program's own folders, which are read-only; "
                                                    "save it in your Tovras folder (%2)")
                                         .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()),
                                              QDir::toNativeSeparators(tool_.tovras_dir))
                                         .toStdString());
        // Set before the state is captured, because sample paths are made relative to this file.
        // Saving "/a/Lead.json" as "/b/Lead.json" must measure them from "/b", not "/a".
        tool_._current_file_path = path;
        _update_engine_resource_path();
        const Json state = _get_patch_state();
        const Json document =
            patch_documents::build_patch_document(get_app_version(), patch_documents::file_stem(path), state);
        _atomic_json_dump(path, document);
        _add_to_recents(path);
        tool_._is_dirty = false;
        _update_title();
        tool_._refresh_preset_ui_state();
        tool_.context->log(QStringLiteral("Tovra saved: %1").arg(file_name_of(path)));
        return Json{{"ok", true}, {"path", path.toStdString()}, {"file", file_name_of(path).toStdString()}};
    } catch (const std::exception& error) {
        const QString text = QString::fromUtf8(error.what());
        if (reason) {
            // Only a failed system call carries an errno code with a plain sentence; other errors
            // show their own text.
            const auto* refused = dynamic_cast<const patch_documents::FileError*>(&error);
            *reason = refused ? patch_documents::plain_write_reason(refused->code)
                              : QStringLiteral("the patch could not be written (%1)").arg(text);
        }
        // Undoes the switch made above, and the engine's resource folder with it, so a later save
        // still goes to the old file.
        tool_._current_file_path = previous;
        _update_engine_resource_path();
        tool_.context->log(QStringLiteral("Tovra save failed: %1").arg(text), QStringLiteral("ERROR"));
        return failure(text);
    }
}

void PatchDocuments::_atomic_json_dump(const QString& path, const Json& record) {
    patch_documents::atomic_json_dump(path, record);
}

// ---- Load

void PatchDocuments::_load_tovra_dialog() {
    // The question about unsaved changes comes before the file dialog, so a user who cancels there
    // has not picked a file for nothing.
    _confirm_unsaved_then([this] {
        const QString chosen = open_file_dialog
                                   ? open_file_dialog(QStringLiteral("Load Tovra Patch"), tool_._last_tovra_load_dir,
                                                      QStringLiteral("JSON (*.json)"))
                                   : QString();
        if (chosen.isEmpty()) return;
        tool_._last_tovra_load_dir = QFileInfo(chosen).absolutePath();
        try {
            tool_.context->set_setting("last_tovra_load_dir", tool_._last_tovra_load_dir.toStdString());
        } catch (...) {
        }
        // Reached also when the folder setting could not be stored, since that error is swallowed
        // above.
        _load_and_report(chosen);
    });
}

// Asked for from a menu, the Browser, a drop or the assistant: the guard and
// the load run once the asking handler has returned.
void PatchDocuments::_safe_load_tovra(const QString& path) {
    // Checked again at each later step: once the handler has returned, and once the user has
    // answered the prompt, either of which can come after this object is gone.
    QPointer<PatchDocuments> self(this);
    tool_._after_this_handler([self, path] {
        if (self) self->_confirm_unsaved_then([self, path] {
            if (self) self->_load_and_report(path);
        });
    });
}

void PatchDocuments::_show_notice(const QString& title, const QString& message) {
    auto* prompt = new OverlayPrompt(&tool_, tool_.canvas);
    prompt->show_prompt(title, message, {{QStringLiteral("OK"), QStringLiteral("ok"), BUTTON_PRIMARY}},
                        [](const QString&) {}, {}, nullptr, QSize(560, 300));
}

// Runs the load and tells the user only when something needs saying: a failure, or a patch that
// opened with placeholders, dropped wires or a newer version. A load without problems shows
// nothing.
void PatchDocuments::_load_and_report(const QString& path) {
    LoadOutcome outcome;
    const Json result = _load_tovra(path, &outcome);
    const QString file = file_name_of(path);
    if (result.contains("error")) {
        _show_notice(QStringLiteral("Load Failed"),
                     QStringLiteral("'%1' could not be opened: %2.\nThe open patch is unchanged.")
                         .arg(file, outcome.reason.isEmpty() ? error_text(result) : outcome.reason));
    } else if (!outcome.problems.isEmpty()) {
        _show_notice(QStringLiteral("Loaded With Problems"),
                     QStringLiteral("'%1' is open, but:\n").arg(file) + outcome.problems.join(QStringLiteral("\n")));
    }
}

// The load in order: refuse if one is running, read and check the file, list the MIDI devices
// beside it, apply with the engine stopped, then re-link, recompile and start a new history.
// Returns "ok" or "error"; the optional outcome gets the plain reason or the list of problems.
Json PatchDocuments::_load_tovra(const QString& path, LoadOutcome* outcome) {
    const QString file = file_name_of(path);
    // A call handled while another load lets the event loop turn.
    if (tool_._refused_while_loading(QStringLiteral("Tovra load of '%1'").arg(file))) {
        if (outcome) outcome->reason = kStillLoading;
        return failure(kStillLoading);
    }
    if (tool_.on_patch_work_start) tool_.on_patch_work_start(QStringLiteral("load ") + file);
    // Stays set until the function returns, on each path out, so nothing the load changes marks
    // the patch as unsaved.
    const FlagScope loading(tool_._is_loading, true);
    // Used for failures from here on: it fills the outcome, logs the technical text and builds the
    // result. Without a separate reason the user sees the technical text.
    auto fail = [&](const QString& text, const QString& reason = QString()) {
        if (outcome) outcome->reason = reason.isEmpty() ? text : reason;
        tool_.context->log(QStringLiteral("Tovra load failed: %1").arg(text), QStringLiteral("ERROR"));
        return failure(text);
    };

    // From here to the end the canvas counts as building: the file is read
    // and the patch placed, synced to the engine and re-linked with the
    // window kept alive, and nothing reached meanwhile acts on the patch
    // before it is whole.
    const canvas::DuderevCanvas::BuildHold hold(tool_.canvas, true);
    // Everything is read and checked before the open patch is touched (the
    // file is parsed beside the event loop).
    std::future<Json> reading = std::async(std::launch::async, [path] { return patch_documents::read_json_file(path); });
    // Meanwhile: what a load that fails while applying puts back.
    const Json restore_point = _capture_restore_point();
    // Waits in steps of a millisecond and lets the canvas pump in between, so the window stays
    // responsive while a large file is parsed on the other thread.
    while (reading.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        if (tool_.canvas) tool_.canvas->pump_build_while_waiting();
    const Json read = reading.get();
    if (read.contains("error"))
        return fail(error_text(read), QString::fromStdString(read.value("reason", std::string())));
    // Refers into read, which therefore has to live until the end of the function; the version
    // check after the apply still uses it.
    const Json& document = read["document"];
    if (!document.is_object())
        return fail(QStringLiteral("the document is not a JSON object"),
                    QStringLiteral("it is not a patch file: it holds no patch record"));
    // Caught before the general validation so that a module preset gets a message of its own,
    // logged as a warning and not as an error.
    if (!document.contains("canvas")) {
        const QString text = QStringLiteral("Invalid Tovra file: '%1'. This looks like a module preset.").arg(file);
        tool_.context->log(text, QStringLiteral("WARN"));
        if (outcome) outcome->reason = QStringLiteral("it is not a patch: it has no canvas and looks like a module preset");
        return failure(text);
    }
    if (auto problem = patch_documents::validate_patch_document(document))
        return fail(*problem, QStringLiteral("its content is damaged (%1)").arg(*problem));
    if (auto problem = canvas::DuderevCanvas::validate_state(document["canvas"]))
        return fail(*problem, QStringLiteral("its content is damaged (%1)").arg(*problem));

    // Re-linking the MIDI pickers after the graph sync first lists each
    // direction's devices, a MIDI client opened and closed per direction:
    // the listing runs beside the load meanwhile.
    _list_midi_ports_beside(document["canvas"]);
    // Drops device listings that nobody took, on each way out of the function. As they are waited
    // for there, no listing is still running on the engine library after the load has returned.
    const struct ListedPorts {
        PatchDocuments& documents;
        ~ListedPorts() { documents._forget_listed_midi_ports(); }
    } listed_ports{*this};

    if (tool_.canvas) tool_.canvas->pump_build();
    QString apply_error;
    tool_._with_engine_stopped(QStringLiteral("load '%1'").arg(file), [&] {
        try {
            // The path and the engine's resource folder change before the state is placed, so
            // relative sample paths resolved during the apply start from the new patch's folder.
            tool_._current_file_path = path;
            tool_._current_preset_path.clear();
            _update_engine_resource_path();
            EngineLibrary* lib = tool_.engine_lib.get();
            if (lib && lib->engine_panic) {
                if (tool_.canvas) tool_.canvas->beside_the_build([lib] { lib->engine_panic(); });
                else lib->engine_panic();
            }
            // Holds back tree refreshes while modules are placed; _refresh_active_tree does it
            // once at the end.
            const FlagScope no_tree_refresh(tool_._block_tree_refresh, true);
            _set_patch_state(document, false);
        } catch (const std::exception& error) {
            apply_error = QString::fromUtf8(error.what());
            // An empty text stands for success after this block, so an exception without a message
            // needs a text of its own or the failure would go unnoticed.
            if (apply_error.isEmpty()) apply_error = QStringLiteral("unknown error");
        } catch (...) {
            apply_error = QStringLiteral("unknown error");
        }
    });
    if (!apply_error.isEmpty()) {
        // By now the old patch may be partly replaced, so it is put back from the state captured
        // before the file was applied.
        _restore(restore_point);
        return fail(apply_error, QStringLiteral("it could not be applied (%1)").arg(apply_error));
    }
    if (outcome && tool_.canvas) outcome->problems = load_problems(tool_.canvas->last_load_report);
    if (const auto newer = newer_version(document)) {
        tool_.context->log(QStringLiteral("Tovra '%1' was saved by version %2, newer than this one (%3).")
                               .arg(file, *newer, get_app_version()),
                           QStringLiteral("WARN"));
        if (outcome)
            outcome->problems << QStringLiteral("It was saved by a newer version (%1) than this one (%2): what this "
                                                "version does not know of it may be missing.")
                                     .arg(*newer, get_app_version());
    }

    try {
        _add_to_recents(path);
        _reassert_all_hardware_links();
        _reapply_all_script_compiles();
        EngineLibrary* lib = tool_.engine_lib.get();
        if (lib && lib->engine_evict_unused_samples) lib->engine_evict_unused_samples();
        tool_._refresh_active_tree();
        // Cleared after links and scripts have been redone, and before the title is drawn, which
        // shows the flag.
        tool_._is_dirty = false;
        _update_title();
        tool_._refresh_preset_ui_state();
        if (tool_.canvas) tool_.canvas->pump_build();
        // Last of the steps, so that the first entry of the new history is the patch with its
        // links and scripts already in place.
        _after_load_or_new();
    } catch (const std::exception& error) {
        return fail(QString::fromUtf8(error.what()));
    }
    tool_.context->log(QStringLiteral("Tovra loaded: %1").arg(file));
    return Json{{"ok", true}, {"path", path.toStdString()}, {"file", file.toStdString()}};
}

// Captures the patch together with its file and preset paths. Unlike _get_patch_state it leaves
// sample paths as the canvas gives them, since this record is not written to a file that could
// move. Controls that do not exist are left out, and the apply skips them.
Json PatchDocuments::_capture_restore_point() {
    Json state = Json::object();
    state["poly_index"] = tool_._current_poly_idx;
    if (tool_.toolbar && tool_.toolbar->vol_dial) state["master_vol"] = tool_.toolbar->vol_dial->value;
    if (tool_.toolbar && tool_.toolbar->bpm_spinbox) state["master_bpm"] = tool_.toolbar->bpm_spinbox->value();
    if (tool_.canvas) state["canvas"] = tool_.canvas->get_state();
    state["nks"] = _nks_state();
    state["tags"] = tool_._patch_tags;
    return Json{{"state", state},
                {"path", tool_._current_file_path.toStdString()},
                {"preset_path", tool_._current_preset_path.toStdString()}};
}

// Puts back the patch and the file link held before a failed load.
void PatchDocuments::_restore(const Json& restore_point) {
    // The paths come back before the state, in the same order as in a load, so the engine's
    // resource folder matches the patch being placed.
    tool_._current_file_path = QString::fromStdString(restore_point["path"].get<std::string>());
    tool_._current_preset_path = QString::fromStdString(restore_point["preset_path"].get<std::string>());
    _update_engine_resource_path();
    try {
        // Putting the old patch back is not an edit, so it must not add undo steps.
        const FlagScope no_history(tool_._block_history, true);
        const FlagScope no_tree_refresh(tool_._block_tree_refresh, true);
        _set_patch_state(restore_point["state"], false);
        _reassert_all_hardware_links();
        _reapply_all_script_compiles();
    } catch (const std::exception& error) {
        // Logged and not thrown, because the caller is already reporting the failed load that led
        // here.
        tool_.context->log(
            QStringLiteral("Restoring the previous patch failed: %1").arg(QString::fromUtf8(error.what())),
            QStringLiteral("ERROR"));
    }
    _update_title();
}

// ---- capture and apply

Json PatchDocuments::_get_patch_state() {
    Json canvas_state = tool_.canvas ? tool_.canvas->get_state() : Json::object();
    // Done on the captured copy, so the open modules keep their full paths. An untitled patch has
    // no folder to be relative to and keeps them as they are.
    if (!tool_._current_file_path.isEmpty())
        patch_documents::relativize_canvas_samples(canvas_state,
                                                   [this](const QString& path) { return _relativize_sample(path); });
    Json state = Json::object();
    state["poly_index"] = tool_._current_poly_idx;
    state["master_vol"] =
        volume_value(tool_.toolbar && tool_.toolbar->vol_dial ? tool_.toolbar->vol_dial->value : 80.0);
    state["master_bpm"] = tool_.toolbar && tool_.toolbar->bpm_spinbox ? tool_.toolbar->bpm_spinbox->value() : 120.0;
    state["canvas"] = std::move(canvas_state);
    state["nks"] = _nks_state();
    state["tags"] = tool_._patch_tags;
    return state;
}

// Applies the parts of the state that are present and leaves the other controls alone; only the
// tags are set in any case. Throws when the state is refused, so callers need a catch and a way
// back.
void PatchDocuments::_set_patch_state(const Json& state, bool preserve_view) {
    // Both checks run before anything is touched, so a state refused here leaves the open patch as
    // it was.
    if (auto problem = patch_documents::validate_patch_state(state)) throw std::runtime_error(problem->toStdString());
    if (state.contains("canvas") && tool_.canvas)
        if (auto problem = canvas::DuderevCanvas::validate_state(state["canvas"]))
            throw std::runtime_error(problem->toStdString());

    EngineLibrary* lib = tool_.engine_lib.get();
    MainToolbar* bar = tool_.toolbar;
    if (state.contains("poly_index") && state["poly_index"].is_number()) {
        // The stored index counts from 0, the engine's voice limit from 1: index 3 means 4 voices.
        // An index of 40 is pulled down to 15, which is 16 voices.
        const int index = std::clamp(int(state["poly_index"].get<double>()), 0, 15);
        tool_._current_poly_idx = index;
        if (lib && lib->engine_set_max_polyphony) lib->engine_set_max_polyphony(index + 1);
        if (bar && bar->voices_combo) {
            // The engine has just been told the limit directly, so the combo box must not announce
            // the same change through its signal.
            const QSignalBlocker blocker(bar->voices_combo);
            bar->voices_combo->setCurrentIndex(index);
        }
    }
    if (state.contains("master_vol") && state["master_vol"].is_number()) {
        const double volume = std::clamp(state["master_vol"].get<double>(), 0.0, 100.0);
        if (bar && bar->vol_dial) bar->vol_dial->setValue(volume);
        // The dial runs from 0 to 100 and the engine from 0 to 1, so 72.5 is sent as 0.725.
        if (lib && lib->engine_set_master_volume) lib->engine_set_master_volume(float(volume / 100.0));
    }
    if (state.contains("master_bpm") && state["master_bpm"].is_number()) {
        const double bpm = std::clamp(state["master_bpm"].get<double>(), 20.0, 300.0);
        if (bar && bar->bpm_spinbox) bar->bpm_spinbox->setValue(bpm);
    }
    if (state.contains("canvas") && tool_.canvas) {
        QString error;
        // This can still fail after the controls above have changed, which is why the loader keeps
        // a restore point.
        if (!tool_.canvas->set_state(state["canvas"], preserve_view, &error))
            throw std::runtime_error(
                (error.isEmpty() ? QStringLiteral("the canvas refused the patch") : error).toStdString());
    }
    if (state.contains("nks") && tool_.nks_window) tool_.nks_window->set_state(state["nks"]);
    // A state without tags resets them to the defaults, so the previous patch's tags do not carry
    // over. A state without "nks", by contrast, leaves the mapping window as it is.
    tool_._patch_tags = patch_documents::merge_patch_tags(state.value("tags", Json()));
    _project_tags_to_views();
    _update_title();
    tool_._sync_automation_slots();
}

// ---- guard, mark and title

void PatchDocuments::_confirm_unsaved_then(std::function<void()> action, std::function<void()> on_cancel,
                                           const QString& stop_note) {
    // With nothing to lose the action runs at once, before this call returns; otherwise it runs
    // later, from the prompt. Callers must not count on either timing.
    if (!tool_._is_dirty) {
        if (action) action();
        return;
    }
    auto* prompt = new OverlayPrompt(&tool_, tool_.canvas);
    QPointer<PatchDocuments> self(this);
    prompt->show_prompt(
        QStringLiteral("Unsaved Changes"),
        QStringLiteral("You have unsaved changes. Do you want to save before proceeding?"),
        {{QStringLiteral("Cancel"), QStringLiteral("cancel"), BUTTON_NEUTRAL},
         {QStringLiteral("Discard"), QStringLiteral("discard"), BUTTON_DESTRUCTIVE},
         {QStringLiteral("Save"), QStringLiteral("save"), BUTTON_PRIMARY}},
        [self, action, on_cancel, stop_note](const QString& role) {
            if (!self) return;
            if (role == QLatin1String("save")) {
                // A failed write asks again (Save As or Cancel) before anything goes on.
                self->_save_then(
                    [self, action, on_cancel] {
                        // Asked again after the save, because the patch may have been changed in
                        // the meantime. In that case the action would lose work, so it is dropped
                        // and treated as a cancel.
                        if (self && !self->tool_._is_dirty) {
                            if (action) action();
                        } else if (on_cancel) {
                            on_cancel();
                        }
                    },
                    on_cancel, stop_note);
            } else if (role == QLatin1String("discard")) {
                if (action) action();
            } else if (on_cancel) {
                on_cancel();
            }
        },
        [self, on_cancel] {
            if (self && on_cancel) on_cancel();
        });
}

void PatchDocuments::_mark_dirty() {
    // Leaves early when already dirty as well, so a run of edits does not redraw the title each
    // time.
    if (tool_._is_loading || tool_._is_dirty) return;
    tool_._is_dirty = true;
    _update_title();
}

void PatchDocuments::_update_title() {
    if (!tool_.toolbar) return;
    const QString name = tool_._current_file_path.isEmpty() ? QStringLiteral("Untitled")
                                                            : patch_documents::file_stem(tool_._current_file_path);
    tool_.toolbar->update_filename(name, tool_._is_dirty);
}

void PatchDocuments::_update_engine_resource_path() {
    EngineLibrary* lib = tool_.engine_lib.get();
    if (!lib || !lib->engine_set_resource_path) return;
    // An untitled patch sends an empty text, which replaces the folder of the patch that was open
    // before.
    const QString folder =
        tool_._current_file_path.isEmpty() ? QString() : QFileInfo(tool_._current_file_path).absolutePath();
    // Kept in a variable so that the bytes live until the engine call has returned.
    const QByteArray utf8 = folder.toUtf8();
    lib->engine_set_resource_path(utf8.constData());
}

void PatchDocuments::_add_to_recents(const QString& path) {
    tool_._recent_files = patch_documents::add_to_recents(tool_._recent_files, path);
    Json list = Json::array();
    for (const QString& entry : tool_._recent_files) list.push_back(entry.toStdString());
    // The list in memory is what the menu shows; a settings file that cannot
    // be written must not fail the save or load that called us.
    try {
        tool_.context->set_setting("recent_files", list);
    } catch (...) {
    }
}

// ---- sample paths

std::optional<QString> PatchDocuments::_compute_sample_dir() const {
    // Nothing for an untitled patch, so callers can tell "no folder yet" from a real path.
    if (tool_._current_file_path.isEmpty()) return std::nullopt;
    return patch_documents::compute_sample_dir(tool_._current_file_path);
}

QStringList PatchDocuments::_recognized_sample_dirs() const {
    return patch_documents::recognized_sample_dirs(tool_._current_file_path);
}

QString PatchDocuments::_relativize_sample(const QString& path) const {
    return patch_documents::relativize_sample(path, tool_._current_file_path);
}

// The way back from _relativize_sample: a stored path is looked up from the current patch's
// folder, or from an empty one while the patch is untitled.
QString PatchDocuments::_resolve_sample_path(const QString& path) const {
    const QString folder =
        tool_._current_file_path.isEmpty() ? QString() : QFileInfo(tool_._current_file_path).absolutePath();
    return patch_documents::resolve_sample_path(path, folder);
}

// ---- tags and re-established links

Json PatchDocuments::_nks_state() const {
    return tool_.nks_window ? tool_.nks_window->get_state() : patch_documents::default_nks_map();
}

Json PatchDocuments::_default_patch_tags() { return patch_documents::default_patch_tags(); }

void PatchDocuments::_project_tags_to_views() {
    // Either view may be missing; each one that exists gets the same tags, so the pinned and the
    // detached view agree.
    for (TreeDockPanel* view : {tool_.tree_view_pinned, tool_.tree_view_detached})
        if (view) view->apply_tag_state(tool_._patch_tags);
}

namespace {

// Which directions (input, output) of MIDI port pickers the nodes of a saved
// canvas place, capsule interiors included.
void picker_directions(const Json& nodes, bool (&wanted)[2]) {
    // Only ever sets flags to true, so the caller starts with both false and the results of nested
    // calls add up. Index 0 is input, index 1 output.
    if (!nodes.is_array()) return;
    for (const Json& node : nodes) {
        if (!node.is_object()) continue;
        // The name is used for the lookup only when there is no "base_name" text. A node found
        // under neither is skipped, but its inner nodes are still visited.
        const char* key = node.contains("base_name") && node["base_name"].is_string() ? "base_name" : "name";
        if (node.contains(key) && node[key].is_string()) {
            if (const catalogue::Blueprint* bp =
                    catalogue::find_blueprint(QString::fromStdString(node[key].get<std::string>()))) {
                for (const catalogue::ParamSpec& p : bp->params) {
                    if (p.widget == catalogue::WidgetKind::MidiPort) wanted[0] = true;
                    if (p.widget == catalogue::WidgetKind::MidiOutputPort) wanted[1] = true;
                }
            }
        }
        if (node.contains("inner_nodes")) picker_directions(node["inner_nodes"], wanted);
    }
}

}  // namespace

// Starts a listing on another thread only for the directions the patch has pickers for, so a patch
// without MIDI pickers costs nothing. _reassert_all_hardware_links collects the results through
// _take_listed_midi_ports.
void PatchDocuments::_list_midi_ports_beside(const Json& canvas) {
    // Results left from an earlier load would be out of date, so they are dropped first.
    _forget_listed_midi_ports();
    const EngineLibrary* lib = tool_.engine_lib.get();
    if (!lib || !canvas.is_object() || !canvas.contains("nodes")) return;
    bool wanted[2] = {false, false};
    picker_directions(canvas["nodes"], wanted);
    for (int output = 0; output < 2; ++output)
        if (wanted[output])
            listed_midi_ports_[output] = GeneratorTovraDuderevTool::_list_midi_ports_apart(lib, output != 0);
}

void PatchDocuments::_forget_listed_midi_ports() {
    for (auto& listing : listed_midi_ports_) {
        // A running listing still uses the engine library, so it is waited for before its result
        // is thrown away.
        if (listing.valid()) listing.wait();
        listing = {};
    }
}

// Hands over a direction's listing once. Nothing comes back when none was started, when it was
// already taken or when it failed; the caller then lists the devices itself.
std::optional<QVariantList> PatchDocuments::_take_listed_midi_ports(bool output) {
    // Moved out before the wait, because pumping the canvas may run other code, which then finds
    // the slot empty instead of the same future.
    std::future<std::optional<QVariantList>> listing = std::move(listed_midi_ports_[output ? 1 : 0]);
    if (!listing.valid()) return std::nullopt;
    while (listing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        if (tool_.canvas) tool_.canvas->pump_build_while_waiting();
    try {
        return listing.get();
    } catch (...) {
        return std::nullopt;  // listed again, as a failed listing is
    }
}

void PatchDocuments::_reassert_all_hardware_links() {
    // Each direction's devices are listed once for all the pickers (a
    // listing asks the MIDI system afresh), beside the load when one lists
    // them; a failed listing is tried again by the next picker, as a
    // refresh of its own would.
    std::optional<QVariantList> listed[2];
    // Fills the MIDI pickers of each module first and then lets the module renew its links, so
    // that the links are made with the current devices in the pickers.
    for (nodes::ModuleNode* node : all_module_nodes(tool_.canvas)) {
        if (tool_.canvas) tool_.canvas->pump_build();
        for (faces::FaceControl* control : node->knobs) {
            auto* picker = qobject_cast<faces::NodeMidiPicker*>(control);
            if (!picker) continue;
            try {
                const bool output = picker->direction == QLatin1String("output");
                std::optional<QVariantList>& ports = listed[output ? 1 : 0];
                // Tried in order: the list already in hand, the one made beside the load, and a
                // fresh listing. With five input pickers the devices are therefore listed once,
                // provided the listing succeeds.
                if (!ports) ports = _take_listed_midi_ports(output);
                if (!ports) ports = tool_._midi_port_list(output);
                if (ports) tool_._populate_midi_picker(picker, *ports);
            } catch (const std::exception& error) {
                tool_.context->log(QStringLiteral("MIDI picker pre-resolve failed for node [%1]: %2")
                                       .arg(node_label(node), QString::fromUtf8(error.what())),
                                   QStringLiteral("WARN"));
            }
        }
        node->reassert_hardware_links();
    }
}

// Script modules offer Q_INVOKABLE compile_script(QString code, bool force_sync,
// QObject* main_app) and keep their source in the property "script_code".
void PatchDocuments::_reapply_all_script_compiles() {
    for (nodes::ModuleNode* node : all_module_nodes(tool_.canvas)) {
        if (!tovra::module_type::is_script_node(node->cpp_type)) continue;
        if (tool_.canvas) tool_.canvas->pump_build();
        const QMetaObject* meta = node->metaObject();
        // A script module without exactly this method is passed over, as a call by name would fail
        // on it. The signature must be written as the meta-object system stores it, without
        // spaces.
        if (meta->indexOfMethod("compile_script(QString,bool,QObject*)") < 0) continue;
        try {
            const QString code = node->property("script_code").toString();
            // A direct connection runs the compile within this loop, and force_sync is passed as
            // true, so that the history entry made after the load comes after the compile calls.
            QMetaObject::invokeMethod(node, "compile_script", Qt::DirectConnection, Q_ARG(QString, code),
                                      Q_ARG(bool, true), Q_ARG(QObject*, &tool_));
        } catch (const std::exception& error) {
            tool_.context->log(QStringLiteral("Script recompile on load failed for node [%1]: %2")
                                   .arg(node_label(node), QString::fromUtf8(error.what())),
                               QStringLiteral("WARN"));
        }
    }
}

}  // namespace duderev
