/*
 * Keeps the application's settings in one JSON object and its file. A table of keys, defaults and
 * permitted kinds drives loading: the defaults come first, and fitting values from the file are
 * laid over them. Each set() writes the whole object through save(), which builds a temporary
 * file, forces it to disk and renames it over the old one. load() also calls save() when the file
 * is missing or cannot be used, so a failed write can surface from either call.
 */
#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace duderev {

namespace {

// Which kinds a stored value may have for its key. A key whose default is
// null also accepts null.
enum class Kind { Boolean, Integer, Text, List, Object, IntegerOrNull, TextOrNull };

// One row of the table: the key, its default, and the kind a stored value must have to replace
// that default.
struct Entry {
    const char* key;
    Json value;
    Kind kind;
};

// Row order is also the key order of the written file, since the JSON type keeps insertion order.
// A new setting needs a row here, or load() drops it.
const std::vector<Entry>& defaults_table() {
    static const std::vector<Entry> table = {
        {"audio_device_index", nullptr, Kind::IntegerOrNull},
        {"audio_device_name", nullptr, Kind::TextOrNull},
        {"audio_buffer_size", 256, Kind::Integer},
        {"midi_input_port", "", Kind::Text},
        {"midi_output_port", "", Kind::Text},
        {"tooltips_enabled", true, Kind::Boolean},
        {"loading_animation_enabled", true, Kind::Boolean},
        {"log_color_enabled", false, Kind::Boolean},
        {"log_show_info", true, Kind::Boolean},
        {"log_show_warn", true, Kind::Boolean},
        {"log_show_error", true, Kind::Boolean},
        {"log_view_pinned", false, Kind::Boolean},
        {"log_view_visible", false, Kind::Boolean},
        {"tree_view_pinned", false, Kind::Boolean},
        {"tree_view_visible", false, Kind::Boolean},
        {"check_updates_on_launch", true, Kind::Boolean},
        {"previous_tool_index", 0, Kind::Integer},
        {"current_tool_index", 0, Kind::Integer},
        {"current_theme", "Tovra Default", Kind::Text},
        {"window_geometry", nullptr, Kind::TextOrNull},
        {"window_is_maximized", false, Kind::Boolean},
        {"window_is_fullscreen", false, Kind::Boolean},
        {"log_window_geometry", nullptr, Kind::TextOrNull},
        {"tree_window_geometry", nullptr, Kind::TextOrNull},
        {"tree_library_split_state", nullptr, Kind::TextOrNull},
        {"theme_editor_geometry", nullptr, Kind::TextOrNull},
        {"theme_editor_is_maximized", false, Kind::Boolean},
        {"recent_files", Json::array(), Kind::List},
        {"last_module_save_dir", "", Kind::Text},
        {"last_module_load_dir", "", Kind::Text},
        {"last_tovra_save_dir", "", Kind::Text},
        {"last_tovra_load_dir", "", Kind::Text},
        {"last_sample_dir", "", Kind::Text},
        {"last_midi_dir", "", Kind::Text},
        {"tool_state", Json::object(), Kind::Object},
        {"claude_model", "claude-sonnet-4-6", Kind::Text},
        {"claude_view_pinned", false, Kind::Boolean},
        {"claude_view_visible", false, Kind::Boolean},
        {"claude_window_geometry", nullptr, Kind::TextOrNull},
    };
    return table;
}

// Kinds are matched strictly, without conversion: for an integer key 256 fits, while 256.0 and
// "256" do not.
bool fits(const Json& value, Kind kind) {
    const bool integer = value.is_number_integer() || value.is_number_unsigned();
    switch (kind) {
        case Kind::Boolean: return value.is_boolean();
        case Kind::Integer: return integer;
        case Kind::Text: return value.is_string();
        case Kind::List: return value.is_array();
        case Kind::Object: return value.is_object();
        case Kind::IntegerOrNull: return value.is_null() || integer;
        case Kind::TextOrNull: return value.is_null() || value.is_string();
    }
    return false;
}

std::string read_file_text(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error(f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    // readAll() returns whatever it got and reports no failure itself, so the error state has to
    // be asked for separately.
    if (f.error() != QFileDevice::NoError) throw std::runtime_error(f.errorString().toStdString());
    return bytes.toStdString();
}

// Writes `bytes` to `path` and forces them to the disk.
void write_synced(const QString& path, const std::string& bytes) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.toStdString());
    size_t done = 0;
    // write() may take fewer bytes than offered. With 5000 bytes and a first call that takes 4096,
    // done becomes 4096 and the next call offers the remaining 904.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path.toStdString());
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("cannot flush " + path.toStdString());
}

// Flushes the directory entry, so that the rename itself survives a power loss. A failure is not
// reported: by then the new file is already in place.
void sync_folder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Strings are judged by length alone, so "0" and "false" are true; a list such as [0] is true as
// well, because it has an element.
bool json_truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();  // list, object
}

SettingsManager::SettingsManager(QString settings_path, Reporter reporter)
    : path_(std::move(settings_path)), reporter_(std::move(reporter)) {}

Json SettingsManager::_default_settings() {
    Json defaults = Json::object();
    for (const Entry& e : defaults_table()) defaults[e.key] = e.value;
    return defaults;
}

void SettingsManager::load() {
    Json settings = _default_settings();
    if (!QFileInfo::exists(path_)) {
        data_ = std::move(settings);
        save();
        return;
    }
    Json file;
    try {
        // The depth is checked while parsing: a deeper value would run out
        // of stack when it is copied or written back.
        const auto depth_guard = [](int depth, Json::parse_event_t, Json&) {
            if (depth > MAX_DOCUMENT_DEPTH)
                throw std::runtime_error("the document is nested deeper than " +
                                         std::to_string(MAX_DOCUMENT_DEPTH) + " levels");
            return true;
        };
        // A parse error, a read error, the depth guard's exception and a root that is not an
        // object all end in the one handler below.
        file = Json::parse(read_file_text(path_), depth_guard);
        if (!file.is_object()) throw std::runtime_error("Settings JSON root must be an object");
    } catch (const std::exception& exc) {
        if (reporter_)
            reporter_(QString("Settings file read error; falling back to defaults: %1").arg(exc.what()), "WARN");
        const QString backup = path_ + ".bak";
        // QFile::copy() does not overwrite, so the previous backup must go first. Only the latest
        // rejected file is kept.
        QFile::remove(backup);
        QFile::copy(path_, backup);
        data_ = std::move(settings);
        save();
        return;
    }
    // The loop runs over the table, not the file, which is what drops unknown keys. A stored
    // "audio_buffer_size" of "512" is text, so 256 stays. The file itself is not rewritten here;
    // the cleaned mapping reaches it with the next save.
    for (const Entry& e : defaults_table()) {
        auto it = file.find(e.key);
        if (it != file.end() && fits(*it, e.kind)) settings[e.key] = *it;
    }
    data_ = std::move(settings);
}

void SettingsManager::save() const {
    const QFileInfo info(path_);
    if (!QDir().mkpath(info.absolutePath()))
        throw std::runtime_error("cannot create the folder " + info.absolutePath().toStdString());
    // With the replace handler, invalid UTF-8 inside a string becomes a replacement character; the
    // default handler would throw and nothing could be saved.
    const std::string text = data_.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
    // The temporary file sits in the same folder, hence on the same file system, which rename()
    // needs to swap the files in one step. Readers see either the old document or the new one.
    const QString tmp = path_ + ".tmp";
    try {
        write_synced(tmp, text);
    } catch (...) {
        QFile::remove(tmp);
        throw;
    }
    // Must follow the flush: renaming first could leave a file with incomplete content after a
    // crash.
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path_).constData()) != 0) {
        QFile::remove(tmp);
        throw std::runtime_error("cannot replace " + path_.toStdString());
    }
    sync_folder(info.absolutePath());
}

Json SettingsManager::get(const std::string& key, const Json& fallback) const {
    auto it = data_.find(key);
    return it == data_.end() ? fallback : *it;
}

// Neither the key nor the kind is checked here. An unknown key is written out but dropped by the
// next load(), and a value of the wrong kind gives way to the default then. If the save throws,
// the new value stays in memory.
void SettingsManager::set(const std::string& key, Json value) {
    data_[key] = std::move(value);
    save();
}

}  // namespace duderev
