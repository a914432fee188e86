// The settings store: one JSON document of known keys with defaults, loaded
// once at start-up and written back whole after every change. UI thread only.
#pragma once

#include <QString>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace duderev {

using Json = nlohmann::ordered_json;

// Python-style truth of a stored value: null, false, 0, "" and empty
// containers are false.
bool json_truthy(const Json& value);

class SettingsManager {
public:
    // A file nested deeper is refused like one that does not parse.
    static constexpr int MAX_DOCUMENT_DEPTH = 256;

    // (message, level) — the store's one warning goes through it.
    using Reporter = std::function<void(const QString&, const QString&)>;

    SettingsManager(QString settings_path, Reporter reporter);

    // The defaults table, in table order.
    static Json _default_settings();

    // Reads the file over the defaults, or writes the defaults when the file
    // is missing or unreadable (a file that fails to parse, or is nested
    // deeper than MAX_DOCUMENT_DEPTH, is first kept beside it with ".bak"
    // appended). Values whose kind does not fit their key fall back to the
    // default; keys outside the table are dropped.
    // Throws std::runtime_error when the file cannot be written.
    void load();

    // Writes the whole mapping (indent 2, ASCII) to "<file>.tmp", flushes it
    // to disk and renames it over the file. Throws std::runtime_error on
    // failure; the mapping is unchanged either way.
    void save() const;

    // The stored value, or `fallback` when the key is absent (a stored null
    // comes back as null).
    Json get(const std::string& key, const Json& fallback = nullptr) const;

    // Stores the value and saves at once (the save may throw).
    void set(const std::string& key, Json value);

    Json& data() { return data_; }
    const Json& data() const { return data_; }
    const QString& path() const { return path_; }

private:
    QString path_;
    Reporter reporter_;
    Json data_ = Json::object();
};

}  // namespace duderev
