/*
 * Runs SettingsManager against a real file in a temporary directory that each fixture test gets
 * afresh. A test may put bytes there with write, then builds a manager with make and calls load.
 * It compares the values from get, the keys or bytes now in the file, and the messages gathered in
 * reports. Both a load that finds no usable file and a set write the file before they return, so
 * it can be read straight afterwards. The last test stands apart and checks json_truthy alone.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"

using duderev::SettingsManager;
using Json = nlohmann::ordered_json;

namespace {

struct Report {
    QString message;
    QString level;
};

class SettingsTest : public ::testing::Test {
protected:
    // The failed-write test spells this name out again with ".tmp" added, so the two must change
    // together.
    QString path() const { return dir.filePath("Tovra Lorvi - Sorvanta Duderev.json"); }

    // WriteOnly empties an existing file first, and the QFile closes on return, so a manager made
    // next sees exactly these bytes.
    void write(const QByteArray& bytes) const {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QByteArray read(const QString& p) const {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Only builds the manager; the test calls load itself. A second call on the same path plays
    // the next start of the program. The callback holds this fixture, so the manager must not
    // outlive it.
    std::unique_ptr<SettingsManager> make() {
        return std::make_unique<SettingsManager>(
            path(), [this](const QString& m, const QString& l) { reports.push_back({m, l}); });
    }

    // Json is ordered_json, which keeps keys as they stand in the file; plain nlohmann::json would
    // sort them and hide a wrong order.
    std::vector<std::string> file_keys() const {
        std::vector<std::string> keys;
        const Json doc = Json::parse(read(path()).toStdString());
        for (const auto& [k, v] : doc.items()) keys.push_back(k);
        return keys;
    }

    QTemporaryDir tmp;
    // Declared after tmp because members are initialised in that order and this one needs its
    // path.
    QDir dir{tmp.path()};
    std::vector<Report> reports;
};

// Compared whole, order included: a setting added to the defaults must be added here at the same
// place.
const std::vector<std::string> kTableOrder = {
    "audio_device_index",      "audio_device_name",        "audio_buffer_size",     "midi_input_port",
    "midi_output_port",        "tooltips_enabled",         "loading_animation_enabled", "log_color_enabled",
    "log_show_info",           "log_show_warn",            "log_show_error",        "log_view_pinned",
    "log_view_visible",        "tree_view_pinned",         "tree_view_visible",     "check_updates_on_launch",
    "previous_tool_index",     "current_tool_index",       "current_theme",         "window_geometry",
    "window_is_maximized",     "window_is_fullscreen",     "log_window_geometry",   "tree_window_geometry",
    "tree_library_split_state", "theme_editor_geometry",   "theme_editor_is_maximized", "recent_files",
    "last_module_save_dir",    "last_module_load_dir",     "last_tovra_save_dir",   "last_tovra_load_dir",
    "last_sample_dir",         "last_midi_dir",            "tool_state",            "claude_model",
    "claude_view_pinned",      "claude_view_visible",      "claude_window_geometry"};

TEST_F(SettingsTest, MissingFileIsWrittenWithEveryDefaultInTableOrder) {
    auto s = make();
    s->load();
    // A missing file is a normal first start, not an error to report.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(file_keys(), kTableOrder);
    const QByteArray text = read(path());
    EXPECT_TRUE(text.startsWith("{\n  \"audio_device_index\": null,\n  \"audio_device_name\": null,\n"
                                "  \"audio_buffer_size\": 256,\n  \"midi_input_port\": \"\",\n"));
    EXPECT_TRUE(text.contains("\n  \"recent_files\": [],\n"));
    EXPECT_TRUE(text.contains("\n  \"tool_state\": {},\n"));
    EXPECT_TRUE(text.endsWith("\n  \"claude_window_geometry\": null\n}"));
    EXPECT_FALSE(QFile::exists(path() + ".tmp"));
    EXPECT_EQ(s->get("claude_model"), "claude-sonnet-4-6");
    EXPECT_EQ(s->get("current_theme"), "Tovra Default");
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsBackupAndReplacedByTheDefaults) {
    // The last one nests a kept key's value far deeper than any real state:
    // copying or writing it would run out of stack.
    const QByteArray deep = "{\"tool_state\": {\"a\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}}";
    // Covers roots that are valid JSON but no object, text that breaks off or is empty, bytes that
    // are not UTF-8, and nesting 100000 levels deep.
    const std::vector<QByteArray> bad_files = {"[1,2]", "{\"current_theme\": ", "", "null", "\"text\"",
                                               QByteArray("{\"a\": \"\xff\xfe\"}"), deep};
    for (const QByteArray& bad : bad_files) {
        reports.clear();
        // All rounds share one directory, so the last round's backup must go before this one's is
        // checked.
        QFile::remove(path() + ".bak");
        write(bad);
        auto s = make();
        s->load();
        // ASSERT guards reports[0] below; the deep input is cut to 40 bytes to keep a failure
        // readable.
        ASSERT_EQ(reports.size(), 1u) << bad.left(40).toStdString();
        EXPECT_EQ(reports[0].level, "WARN");
        EXPECT_TRUE(reports[0].message.startsWith("Settings file read error; falling back to defaults: "));
        EXPECT_EQ(file_keys(), kTableOrder);
        EXPECT_EQ(read(path() + ".bak"), bad);
        EXPECT_EQ(s->data(), SettingsManager::_default_settings());
    }
}

TEST_F(SettingsTest, ListRootNamesTheObjectRule) {
    write("[1,2]");
    auto s = make();
    s->load();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message,
              "Settings file read error; falling back to defaults: Settings JSON root must be an object");
}

TEST_F(SettingsTest, FileValuesMergeOverDefaultsAndUnknownKeysAreDropped) {
    write(R"({"zzz_unknown": 5, "current_theme": "Night Owl", "audio_device_index": 3,
              "recent_files": ["/a.tovra"], "tool_state": {"grid_index": 2}})");
    auto s = make();
    s->load();
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(s->get("current_theme"), "Night Owl");
    EXPECT_EQ(s->get("audio_device_index"), 3);
    EXPECT_EQ(s->get("recent_files"), Json::array({"/a.tovra"}));
    EXPECT_EQ(s->get("tool_state")["grid_index"], 2);
    EXPECT_EQ(s->get("zzz_unknown", "absent"), "absent");
    s->set("log_view_pinned", true);
    // One set writes the whole table. The file had current_theme before audio_device_index, so
    // this also shows that the order comes from the table.
    EXPECT_EQ(file_keys(), kTableOrder);  // the unknown key is gone from the file
}

TEST_F(SettingsTest, ValueOfTheWrongKindFallsBackToItsDefault) {
    struct Case {
        const char* key;
        Json stored;
        Json expected;
    };
    // Kinds are matched strictly, with no conversion: 0 is no bool, "512" and 512.5 are no
    // integer. A setting whose default is null still has a kind: audio_device_name takes
    // "Speakers" but turns 7 back into null. A null for current_theme, whose default is text,
    // gives the default.
    const std::vector<Case> cases = {
        {"tooltips_enabled", "yes", true},
        {"tooltips_enabled", 0, true},
        {"log_view_pinned", true, true},
        {"audio_buffer_size", "512", 256},
        {"audio_buffer_size", 512.5, 256},
        {"audio_buffer_size", 1024, 1024},
        {"audio_device_index", "2", nullptr},
        {"audio_device_index", nullptr, nullptr},
        {"audio_device_name", 7, nullptr},
        {"audio_device_name", "Speakers", "Speakers"},
        {"window_geometry", Json::array({1}), nullptr},
        {"current_theme", nullptr, "Tovra Default"},
        {"recent_files", "not a list", Json::array()},
        {"tool_state", Json::array(), Json::object()},
    };
    for (const Case& c : cases) {
        Json file = Json::object();
        file[c.key] = c.stored;
        write(QByteArray::fromStdString(file.dump()));
        auto s = make();
        s->load();
        EXPECT_EQ(s->get(c.key), c.expected) << c.key << " = " << c.stored.dump();
    }
    // Never cleared between rounds, so this one check covers every case: a wrong kind is replaced
    // without a message.
    EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsTest, NonAsciiIsWrittenAsEscapesAndReadBackUnchanged) {
    // UTF-8 bytes of two, three and four per character. The last, U+1F3B5, lies beyond 16 bits, so
    // JSON needs the surrogate pair d83c dfb5 for it.
    const std::string folder = "/home/m\xc3\xbcsik/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xb5";
    {
        auto s = make();
        s->load();
        s->set("last_sample_dir", folder);
    }
    const QByteArray text = read(path());
    // char may be signed, and a byte of 0x80 or more would then be negative and pass; the cast
    // prevents that.
    for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    EXPECT_TRUE(text.contains("m\\u00fcsik/\\u65e5\\u672c/\\ud83c\\udfb5"));
    auto again = make();
    again->load();
    EXPECT_EQ(again->get("last_sample_dir"), folder);
}

TEST_F(SettingsTest, KeyOutsideTheTableLastsOnlyForTheRun) {
    auto s = make();
    s->load();
    s->set("scratch_key", 12);
    EXPECT_EQ(s->get("scratch_key"), 12);
    // set accepts an unknown key and writes it after the table's own; it is the next load that
    // drops it.
    EXPECT_EQ(file_keys().back(), "scratch_key");
    auto next = make();
    next->load();
    EXPECT_EQ(next->get("scratch_key", "gone"), "gone");
}

TEST_F(SettingsTest, FailedWriteReachesTheCallerAndKeepsTheOldFile) {
    auto s = make();
    s->load();
    const QByteArray before = read(path());
    ASSERT_TRUE(dir.mkdir("Tovra Lorvi - Sorvanta Duderev.json.tmp"));  // the temporary file cannot be created
    EXPECT_THROW(s->set("current_theme", "Blue"), std::runtime_error);
    // The value in memory changes before the write is tried and is not rolled back, so after the
    // exception memory and file differ.
    EXPECT_EQ(s->get("current_theme"), "Blue");
    EXPECT_EQ(read(path()), before);
}

TEST_F(SettingsTest, StoredNullComesBackAsNull) {
    auto s = make();
    s->load();
    // The fallback stands in for an absent key only; a key that is present with null returns that
    // null.
    EXPECT_TRUE(s->get("window_geometry", "fallback").is_null());
    EXPECT_EQ(s->get("absent_key", "fallback"), "fallback");
}

TEST(JsonTruthyTest, FollowsPythonTruth) {
    // Containers and strings count by being empty or not, whatever they hold: "0" and [0] are
    // true, while the number 0 is false.
    const std::vector<std::pair<Json, bool>> cases = {
        {nullptr, false}, {false, false},        {true, true},          {0, false},         {0.0, false},
        {2, true},        {-0.5, true},          {"", false},           {"0", true},        {Json::array(), false},
        {Json::array({0}), true}, {Json::object(), false}, {Json::object({{"a", 1}}), true},
    };
    for (const auto& [value, truth] : cases) EXPECT_EQ(duderev::json_truthy(value), truth) << value.dump();
}

}  // namespace
