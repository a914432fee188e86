/*
 * Checks the theme schema on three sides: its real tables against each other and against the
 * constants table, its consistency check against a deliberately damaged copy, and its value check
 * against a table of keys and values. The tables come from schema::schema() and are only read. The
 * damage goes into a local copy, so the tests do not depend on the order they run in.
 */
#include <set>

#include "qt_test_support.h"
#include "settings/theme_schema.h"

using namespace duderev;
namespace schema = duderev::theme_schema;
namespace nc = duderev::node_constants;
using Json = nlohmann::ordered_json;

namespace {

TEST(ThemeSchema, EveryKeyIsInOneSectionLabelledTippedAndNotFunctional) {
    const schema::Schema& s = schema::schema();
    EXPECT_EQ(s.key_types.size(), 54u);
    // Counts the sections that list a key. A key that no section lists reads as 0 here and one
    // listed twice as 2, so both fail the comparison with 1.
    std::map<std::string, int> sections_of;
    for (const auto& section : s.categories)
        for (const std::string& key : section.second) ++sections_of[key];
    for (const auto& kt : s.key_types) {
        EXPECT_EQ(sections_of[kt.first], 1) << kt.first;
        EXPECT_FALSE(schema::friendly_name(kt.first).isEmpty()) << kt.first;
        EXPECT_FALSE(schema::tooltip(kt.first).isEmpty()) << kt.first;
        EXPECT_FALSE(schema::is_functional(kt.first)) << kt.first;
        // Every themable key is an entry of the constants table whose default fits its type.
        ASSERT_TRUE(nc::contains(kt.first)) << kt.first;
        // check_value answers with an empty text for a fitting value and with the problem
        // otherwise, so a failure prints the reason.
        EXPECT_EQ(schema::check_value(kt.first, nc::default_value(kt.first)), "") << kt.first;
    }
    std::vector<std::pair<std::string, size_t>> sizes;
    for (const auto& section : s.categories) sizes.emplace_back(section.first.toStdString(), section.second.size());
    // The sizes add up to the 54 typed keys (8+4+2+2+1+4+3+3+5+3+9+2+8). This is a vector of
    // pairs, not a map, so the order of the sections is checked too; a new key needs both its
    // section size and the total raised.
    const std::vector<std::pair<std::string, size_t>> expected = {
        {"Backgrounds", 8}, {"Surfaces & Borders", 4}, {"Breadcrumb", 2}, {"Icons", 2},       {"Ports", 1},
        {"Text", 4},        {"Tooltips", 3},           {"Accents", 3},    {"Module Bodies", 5}, {"Visualizers", 3},
        {"Piano Roll", 9},  {"Sequencers", 2},         {"Style", 8}};
    EXPECT_EQ(sizes, expected);
    for (const auto& kt : s.key_types)
        if (kt.second == schema::TYPE_INT) EXPECT_TRUE(schema::int_range(kt.first).has_value()) << kt.first;
}

TEST(ThemeSchema, ConsistencyCheckNamesEachProblem) {
    // Works on a copy, because the last line of the test still expects the real schema to have no
    // problems.
    schema::Schema broken = schema::schema();
    broken.categories.back().second.push_back("COLOR_NOT_TYPED");
    broken.key_types.emplace_back("COLOR_STRAY", schema::TYPE_COLOR);
    // COLOR_AUDIO is a functional key, so typing it adds the overlap problem on top of the missing
    // section, name and tooltip. It is added after COLOR_STRAY but reported before it: the names
    // in a problem are sorted.
    broken.key_types.emplace_back("COLOR_AUDIO", schema::TYPE_COLOR);
    broken.tooltips["COLOR_TIP_ONLY"] = "x";
    try {
        schema::_validate(broken);
        FAIL() << "no error";
    } catch (const schema::SchemaError& e) {
        const std::string text = e.what();
        // rfind with position 0 matches only at the start, so this tests the prefix.
        EXPECT_EQ(text.rfind("theme_schema inconsistent:\n  ", 0), 0u) << text;
        // Each text must begin an indented line of its own. The order of the problems is left
        // open.
        for (const char* line : {"keys typed but not in any category: ['COLOR_AUDIO', 'COLOR_STRAY']",
                                 "keys in CATEGORIES but not typed: ['COLOR_NOT_TYPED']",
                                 "keys without FRIENDLY_NAMES entry: ['COLOR_AUDIO', 'COLOR_STRAY']",
                                 "keys without TOOLTIPS entry: ['COLOR_AUDIO', 'COLOR_STRAY']",
                                 "TOOLTIPS keys not in AESTHETIC_KEYS: ['COLOR_TIP_ONLY']",
                                 "keys in both AESTHETIC and FUNCTIONAL: ['COLOR_AUDIO']"})
            EXPECT_NE(text.find(std::string("\n  ") + line), std::string::npos) << line;
    }
    EXPECT_TRUE(schema::find_problems(schema::schema()).empty());
}

TEST(ThemeSchema, ValuesAreCheckedAgainstTheirType) {
    struct Case {
        const char* key;
        Json value;
        bool ok;
    };
    // Range limits are tried from both sides: GRID_THICKNESS takes 1 and 8 but not 0 or 9. Types
    // are not converted, so 1 is no boolean and 2.5 no integer. COLOR_AUDIO is refused even with a
    // well-formed colour, because the key is not themable.
    const std::vector<Case> cases = {
        {"COLOR_BG_MID", "#a0B0c0", true},
        {"COLOR_BG_MID", "#a0b0c0ff", false},
        {"COLOR_BG_MID", "#abc", false},
        {"COLOR_BG_MID", "#gg0000", false},
        {"COLOR_BG_MID", 0xffffff, false},
        {"COLOR_VIZ_GRID", "#1EFFFFFF", true},
        {"COLOR_VIZ_GRID", "#FFFFFF", true},
        {"NODE_BG_GRADIENT_NORMAL", {"#000000", "#ffffff"}, true},
        {"NODE_BG_GRADIENT_NORMAL", {"#000000", "#ffffff", "#ffffff"}, false},
        {"NODE_BG_GRADIENT_NORMAL", "#000000", false},
        {"NODE_BG_USE_GRADIENT", false, true},
        {"NODE_BG_USE_GRADIENT", 1, false},
        {"GRID_THICKNESS", 1, true},
        {"GRID_THICKNESS", 8, true},
        {"GRID_THICKNESS", 0, false},
        {"GRID_THICKNESS", 9, false},
        {"GRID_THICKNESS", 2.5, false},
        {"NODE_CORNER_RADIUS", 24, true},
        {"NODE_CORNER_RADIUS", -1, false},
        {"KNOB_STYLE", "Zelk Green", true},
        {"KNOB_STYLE", "", false},
        {"FONT_HEADER", "system-mono", true},
        {"FONT_HEADER", nullptr, true},
        {"FONT_HEADER", "Bad;Font", false},
        {"FONT_HEADER", "Quote\"d", false},
        {"COLOR_AUDIO", "#000000", false},
        {"APP_NAME", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(schema::check_value(c.key, c.value).empty(), c.ok) << c.key << " " << c.value.dump();
}

}  // namespace
