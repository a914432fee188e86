// A crash during a save loses nothing: a child process saves a large patch,
// the settings file and a theme in a loop through the application's own save
// functions and is killed with SIGKILL at a random moment, again and again.
// After every kill each file must be one whole version, the one there before
// or one the child wrote, and must load through the application's own loader.
// TOVRA_KILL_ROUNDS sets the number of kills (default 150; more for a longer
// run).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/theme.h"
#include "settings/theme_editor.h"
#include "settings/theme_schema.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace {

namespace pd = duderev::patch_documents;
namespace nc = duderev::node_constants;
using duderev::SettingsManager;
using Json = nlohmann::ordered_json;

constexpr int kNodes = 300;
constexpr std::int64_t kRoundSpan = 1000000;  // more saves than one round can make
const char* const kThemeName = "Kill Test";
// The theme carries the generation in two colours, 24 bits each.
const char* const kThemeLowKey = "COLOR_BG_MID";
const char* const kThemeHighKey = "COLOR_BG_DARK";
const char* const kSettingsKey = "previous_tool_index";

int rounds_from_environment() {
    const char* text = std::getenv("TOVRA_KILL_ROUNDS");
    const int rounds = text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 150;
}

// A patch of many wired modules whose every node carries the generation, so
// that any mix of two versions differs from both.
Json patch_document(std::int64_t generation) {
    Json nodes = Json::array();
    Json wires = Json::array();
    for (int i = 0; i < kNodes; ++i) {
        Json params = Json::array();
        params.push_back({{"name", "Freq"}, {"widget", "knob"}, {"val", double(generation % 1000) + i * 0.25}});
        params.push_back({{"name", "File"}, {"widget", "file"}, {"val", "Samples/take " + std::to_string(i) + ".wav"}});
        nodes.push_back({{"id", i + 1},
                         {"base_name", "Sine Oscillator"},
                         {"name", "Osc " + std::to_string(i)},
                         {"cpp_type", 10},
                         {"x", double(i % 40) * 180.0},
                         {"y", double(i / 40) * 120.0},
                         {"params", params},
                         {"mappings", Json::array()},
                         {"generation", generation}});
        if (i > 0) wires.push_back({{"src", i}, {"src_port", 0}, {"dst", i + 1}, {"dst_port", 0}});
    }
    Json tags = pd::default_patch_tags();
    tags["comment"] = "generation " + std::to_string(generation);
    const Json state = {{"poly_index", 3},
                        {"master_vol", 80},
                        {"master_bpm", 120.0},
                        {"canvas", {{"nodes", nodes}, {"wires", wires}}},
                        {"nks", pd::default_nks_map()},
                        {"tags", tags}};
    return pd::build_patch_document("1.0.0", "Big", state);
}

std::string theme_color(std::int64_t bits) {
    return QStringLiteral("#%1").arg(qulonglong(bits & 0xffffff), 6, 16, QLatin1Char('0')).toStdString();
}

struct Files {
    QString patch;
    QString settings;
    QString themes;
};

void save_all(const Files& files, SettingsManager& settings, std::int64_t generation) {
    pd::atomic_json_dump(files.patch, patch_document(generation));
    settings.set(kSettingsKey, generation);
    nc::set(kThemeLowKey, theme_color(generation));
    nc::set(kThemeHighKey, theme_color(generation >> 24));
    const QString error = duderev::_write_theme_file(files.themes + "/" + kThemeName + ".json", kThemeName);
    if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
}

// The generation the patch file holds, or a failure when it is not one
// whole version or does not pass the loader's checks.
::testing::AssertionResult patch_generation(const QString& path, std::int64_t& generation) {
    const Json read = pd::read_json_file(path);
    if (!read.contains("document"))
        return ::testing::AssertionFailure() << "patch does not read: " << read.value("error", std::string());
    const Json& document = read["document"];
    if (auto problem = pd::validate_patch_document(document))
        return ::testing::AssertionFailure() << "patch refused: " << problem->toStdString();
    const std::string comment = document.value("tags", Json::object()).value("comment", std::string());
    generation = std::atoll(comment.substr(comment.find(' ') + 1).c_str());
    if (document != patch_document(generation))
        return ::testing::AssertionFailure() << "patch is not the whole version " << generation;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult settings_generation(const QString& path, std::int64_t& generation) {
    QString warning;
    SettingsManager settings(path, [&](const QString& message, const QString&) { warning = message; });
    settings.load();
    if (!warning.isEmpty()) return ::testing::AssertionFailure() << "settings refused: " << warning.toStdString();
    generation = settings.get(kSettingsKey).get<std::int64_t>();
    Json expected = SettingsManager::_default_settings();
    expected[kSettingsKey] = generation;
    if (settings.data() != expected)
        return ::testing::AssertionFailure() << "settings are not the whole version " << generation;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult theme_generation(const QString& folder, std::int64_t& generation) {
    QString report;
    duderev::ThemeManager manager(QString(), folder, [&](const QString& line) { report += line + "\n"; });
    if (!report.isEmpty()) return ::testing::AssertionFailure() << "theme scan reported: " << report.toStdString();
    const auto found = manager.themes().find(kThemeName);
    if (found == manager.themes().end()) return ::testing::AssertionFailure() << "the theme is gone";
    const Json& colors = found->second["colors"];
    for (const std::string& key : duderev::theme_schema::AESTHETIC_KEYS()) {
        if (!colors.contains(key)) return ::testing::AssertionFailure() << "theme lacks " << key;
        if (key != kThemeLowKey && key != kThemeHighKey && colors[key] != nc::get(key))
            return ::testing::AssertionFailure() << "theme value of " << key << " changed";
    }
    auto bits = [&](const char* key) { return std::stoll(colors[key].get<std::string>().substr(1), nullptr, 16); };
    generation = (bits(kThemeHighKey) << 24) | bits(kThemeLowKey);
    return ::testing::AssertionSuccess();
}

TEST(KillDuringSave, EveryFileIsAWholeVersionAfterEachKill) {
    // In memory where the system offers it: a kill stops the process, not the
    // machine, so what the next reader sees is the same there, and the save
    // cycle stays short.
    QTemporaryDir dir(QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm/kill-save-XXXXXX") : QString());
    ASSERT_TRUE(dir.isValid());
    const Files files{dir.filePath("Big.json"), dir.filePath("settings.json"), dir.filePath("themes")};
    ASSERT_TRUE(QDir().mkpath(files.themes));
    SettingsManager settings(files.settings, {});
    settings.load();
    save_all(files, settings, 0);

    std::mt19937 random(68);
    std::int64_t last[3] = {0, 0, 0};
    std::int64_t saves_seen = 0;
    const int rounds = rounds_from_environment();
    for (int round = 1; round <= rounds; ++round) {
        const std::int64_t base = round * kRoundSpan;
        // Memory the checks freed goes back to the system first; otherwise
        // both processes copy every heap page the child writes to.
        ::malloc_trim(0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                SettingsManager own(files.settings, {});
                own.load();
                // One whole cycle first, timed: the parent picks its moment
                // within the next two.
                const auto started = std::chrono::steady_clock::now();
                save_all(files, own, base + 1);
                const std::int64_t cycle_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count();
                (void)!::write(ready[1], &cycle_us, sizeof cycle_us);
                for (std::int64_t g = base + 2;; ++g) save_all(files, own, g);
            } catch (...) {
            }
            ::_exit(3);  // a save failed: the parent sees an exit instead of the kill
        }
        ::close(ready[1]);
        std::int64_t cycle_us = 0;
        ASSERT_EQ(::read(ready[0], &cycle_us, sizeof cycle_us), ssize_t(sizeof cycle_us)) << "the child failed";
        ::close(ready[0]);
        std::uniform_int_distribution<std::int64_t> delay_us(0, 2 * cycle_us);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped saving by itself";

        std::int64_t now[3];
        ASSERT_TRUE(patch_generation(files.patch, now[0])) << "after kill " << round;
        ASSERT_TRUE(settings_generation(files.settings, now[1])) << "after kill " << round;
        ASSERT_TRUE(theme_generation(files.themes, now[2])) << "after kill " << round;
        for (int f = 0; f < 3; ++f) {
            // The old version, or one this child wrote.
            const bool old_version = now[f] == last[f];
            const bool new_version = now[f] > base && now[f] < base + kRoundSpan;
            const char* const names[] = {"the patch", "the settings file", "the theme"};
            ASSERT_TRUE(old_version || new_version)
                << names[f] << " holds version " << now[f] << " after kill " << round;
            if (new_version) saves_seen += now[f] - std::max(last[f], base);
            last[f] = now[f];
        }
    }
    // Every child saved at least once before the kill could come.
    EXPECT_GE(saves_seen, 3 * rounds);
}

}  // namespace
