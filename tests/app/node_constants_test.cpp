/*
 * Pins a registry of named constants through its public calls: raw JSON reads, typed reads for
 * colours, text, numbers and fonts, and writes by name. Several tests read a default, override an
 * entry with nc::set and then check that an accessor which depends on it follows. The overrides
 * live in state shared behind the nc functions, so a write stays visible to later reads until
 * reset_all restores the defaults. The platform font probe takes its inputs as arguments and is
 * tested without the Qt fixture.
 */
#include <QFontDatabase>

#include <set>

#include "qt_test_support.h"
#include "settings/icons.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;
using duderev::test::QtFixture;
using Json = nlohmann::ordered_json;

namespace {

class NodeConstantsTest : public QtFixture {};

TEST_F(NodeConstantsTest, DefaultsKeepTheirValueAndKind) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"Z_FOCUS", 9999},
        {"COLOR_AUDIO", "#2596be"},
        {"COLOR_KNOB_FACE", "#0ddf61ff"},
        {"KNOB_WIDTH", 64.0},
        {"GRID_THICKNESS", 1},
        {"NODE_BG_USE_GRADIENT", false},
        {"NODE_BG_GRADIENT_FLIPPED", Json::array({"#121212", "#0a0a0a"})},
        {"FONT_APP", nullptr},
        {"MINIMAP_LARGE", Json::array({187, 125})},
        {"SAMPLE_RATE_VALS", Json::array({44100, 48000, 88200, 96000})},
        {"SHUTDOWN_TIMEOUT_MS", 6000},
        {"ZOOM_STEP", 1.2},
        {"STANDARD_SEQUENCER_TYPES", Json::array({350, 353, 356, 357, 359})},
        {"APP_NAME", "Tovra Lorvi - Sorvanta Duderev"},
        {"ICON_DETACH", "fa5s.external-link-alt"},
        {"WT_SCOPE_WIRE_SAMPLES_BIG", 96},
        {"WORLD_CLOCK_DEFAULT_CITY_INDICES", Json::array({6, 3, 1, 8})},
        {"URL_DLC_UTM", "?utm_source=sorvanta_app&utm_medium=in_app_store"},
    };
    for (const auto& [name, expected] : cases) {
        const Json value = nc::get(name);
        EXPECT_EQ(value, expected) << name;
        // The JSON library compares numbers across kinds, so 64 == 64.0 would pass the check
        // above. For arrays this compares just the outer kind, not that of the elements.
        EXPECT_EQ(value.type(), expected.type()) << name;  // 64.0 stays a real, 1 a whole number
    }
}

// Qt reads eight hex digits as AARRGGBB: "#0ddf61ff" splits into alpha 0d, red df, green 61, blue
// ff. Read as RRGGBBAA it would turn into an opaque colour with red 0d.
TEST_F(NodeConstantsTest, ColoursReadAlphaFirst) {
    const QColor knob = nc::color("COLOR_KNOB_FACE");
    EXPECT_EQ(knob.alpha(), 0x0d);
    EXPECT_EQ(knob.red(), 0xdf);
    EXPECT_EQ(knob.green(), 0x61);
    EXPECT_EQ(knob.blue(), 0xff);
    const QColor seam = nc::color("COLOR_NODE_SEAM_SHADOW");
    EXPECT_EQ(seam.alpha(), 0x5A);
    // rgb() reports an opaque alpha whatever the colour holds, so black comes back as 0xff000000
    // and the top byte has to be masked off.
    EXPECT_EQ(seam.rgb() & 0xffffff, 0u);
    EXPECT_EQ(nc::color("COLOR_ERROR"), QColor(0xe7, 0x4c, 0x3c));
}

TEST_F(NodeConstantsTest, LinksShareOneSite) {
    const QString home = nc::text("URL_HOMEPAGE");
    // Must hold before the last character is cut off below, or the site prefix would lose a real
    // letter.
    ASSERT_TRUE(home.endsWith("/"));
    const QString site = home.left(home.size() - 1);
    EXPECT_EQ(nc::text("URL_UPDATE_CHECK"), site + "/tlversion/vsorvanta/version.json");
    EXPECT_EQ(nc::text("URL_QUICKSTART"),
              site + "/tlversion/manuals/Tovra%20Lorvi%20-%20Sorvanta%20Vivozod%20Quick%20Start.pdf");
    EXPECT_EQ(nc::text("URL_ONLINE_PATCH_LIB"), site + "/sorvanta-duderev/community/");
}

TEST_F(NodeConstantsTest, WritesByNameAreSeenByLaterReadsAndResetRestores) {
    EXPECT_TRUE(nc::set("COLOR_BG_DEEP", "#010203"));
    EXPECT_EQ(nc::color("COLOR_BG_DEEP"), QColor(1, 2, 3));
    // The default stays readable while an override is in force.
    EXPECT_EQ(nc::default_value("COLOR_BG_DEEP"), "#121212");
    EXPECT_FALSE(nc::set("NO_SUCH_ENTRY", 1));
    EXPECT_FALSE(nc::contains("NO_SUCH_ENTRY"));
    // An unknown name throws instead of yielding null, because null is a legitimate value:
    // FONT_APP holds it by default.
    EXPECT_THROW(nc::get("NO_SUCH_ENTRY"), std::out_of_range);
    nc::reset_all();
    EXPECT_EQ(nc::text("COLOR_BG_DEEP"), "#121212");
}

TEST_F(NodeConstantsTest, CanvasCentreFollowsCanvasSize) {
    EXPECT_DOUBLE_EQ(nc::real("CANVAS_CENTER"), 10000.0);
    ASSERT_TRUE(nc::set("CANVAS_SIZE", 5000.0));
    // The centre is half the current size, worked out from the override: 5000 / 2 = 2500.
    EXPECT_DOUBLE_EQ(nc::real("CANVAS_CENTER"), 2500.0);
    EXPECT_FALSE(nc::set("CANVAS_CENTER", 1.0));  // derived, not stored
    EXPECT_DOUBLE_EQ(nc::default_value("CANVAS_CENTER").get<double>(), 10000.0);
}

TEST_F(NodeConstantsTest, DisplayDimensionsBySizeOption) {
    struct Case {
        const char* table;
        int option;
        std::pair<int, int> dims;
    };
    // Options outside the known sizes, here 7 and -1, fall back to 400 x 280 instead of failing.
    const Case cases[] = {
        {"STRIP_DISPLAY_DIMS", nc::SIZE_SMALL, {400, 280}}, {"ENV_DISPLAY_DIMS", nc::SIZE_BIG, {700, 500}},
        {"WF_DISPLAY_DIMS", nc::SIZE_TINY, {240, 168}},     {"WT_SCOPE_DIMS", 7, {400, 280}},
        {"WT_SCOPE_DIMS", -1, {400, 280}},
    };
    for (const Case& c : cases) EXPECT_EQ(nc::display_dims(c.table, c.option), c.dims) << c.table << " " << c.option;
    // The table is assembled from single entries, so overriding one width changes 700 x 500 to 900
    // x 500 and leaves the height alone.
    ASSERT_TRUE(nc::set("ENV_DISPLAY_W_BIG", 900));
    EXPECT_EQ(nc::display_dims("ENV_DISPLAY_DIMS", nc::SIZE_BIG), std::make_pair(900, 500));
}

TEST_F(NodeConstantsTest, LookupTablesKeepTheirRowsAndDerivedLabels) {
    const Json coins = nc::get("MARKET_TICKER_COINS");
    // The size is asserted first because indexing a const JSON array past its end is undefined
    // behaviour.
    ASSERT_EQ(coins.size(), 25u);
    EXPECT_EQ(coins[15], Json::array({"matic-network", "Polygon", "MATIC"}));
    const Json coin_labels = nc::get("MARKET_TICKER_COMBO_OPTIONS");
    ASSERT_EQ(coin_labels.size(), 25u);
    // Labels are built as name, then symbol in brackets, in the same order as the coin rows.
    EXPECT_EQ(coin_labels[0], "Bitcoin (BTC)");
    EXPECT_EQ(coin_labels[24], "Cosmos (ATOM)");

    const Json cities = nc::get("WORLD_CLOCK_CITIES");
    ASSERT_EQ(cities.size(), 9u);
    EXPECT_EQ(cities[0][4].get<double>(), -170.7136);
    EXPECT_EQ(nc::get("WORLD_CLOCK_CITY_OPTIONS")[6], "New York (GMT-5)");
    EXPECT_EQ(nc::get("WORLD_CLOCK_CITY_OPTIONS")[8], "Guam (GMT+10)");
}

TEST_F(NodeConstantsTest, NksTaxonomyHasTheVocabularyInOrder) {
    // Keep this object alive for the whole test: types and characters are references into it.
    const Json taxonomy = nc::get("NKS_TAXONOMY");
    const Json& types = taxonomy["Types"];
    ASSERT_EQ(types.size(), 18u);
    EXPECT_EQ(types.begin().key(), "Bass");
    // Stepping back from end() needs a non-empty object, which the size assertion above ensures.
    // Last means last inserted, since ordered_json keeps insertion order.
    EXPECT_EQ((--types.end()).key(), "Vocal");
    size_t sub_types = 0;
    for (const auto& [type, list] : types.items()) sub_types += list.size();
    EXPECT_EQ(sub_types, 180u);
    const Json& characters = taxonomy["Characters"];
    ASSERT_EQ(characters.size(), 46u);
    EXPECT_EQ(characters.front(), "Acoustic");
    EXPECT_EQ(characters.back(), "Wet");
}

TEST_F(NodeConstantsTest, EveryIconEntryNamesASolidGlyph) {
    if (duderev::icon_font_family().isEmpty()) GTEST_SKIP() << "icon font not fetched";
    for (const std::string& name : nc::names()) {
        // rfind with position 0 can match just at the start, which makes it a prefix test.
        if (name.rfind("ICON_", 0) != 0 && name.rfind("MODULE_FACE_", 0) != 0) continue;
        if (!nc::get(name).is_string()) continue;  // the ICON_SIZE_* entries
        EXPECT_FALSE(duderev::icon_glyph(nc::text(name)).isEmpty()) << name;
    }
}

TEST_F(NodeConstantsTest, FontRolesResolveThroughTheTheme) {
    const QString ui = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    // Taken before any override, so it serves as the platform's own family in the comparisons
    // below.
    const QString mono = nc::font_mono();
    EXPECT_FALSE(mono.isEmpty());
    EXPECT_EQ(nc::font_app(), ui);
    EXPECT_EQ(nc::font_header(), ui);

    nc::set("FONT_APP", "system-mono");
    EXPECT_EQ(nc::font_app(), mono);
    nc::set("FONT_HEADER", "Some Family");
    EXPECT_EQ(nc::font_header(), "Some Family");
    nc::set("FONT_HEADER", "system");
    EXPECT_EQ(nc::font_header(), ui);

    // The keywords work for every role tested here: "system" gives the UI family even to the mono
    // role, and other names pass through unchanged.
    nc::set("FONT_MONO", "system");
    EXPECT_EQ(nc::font_mono(), ui);
    nc::set("FONT_MONO", "system-mono");
    EXPECT_EQ(nc::font_mono(), mono);
    nc::set("FONT_MONO", "Other Mono");
    EXPECT_EQ(nc::font_mono(), "Other Mono");
}

TEST_F(NodeConstantsTest, PixelFontsHaveTheExactSizeAndWeight) {
    const QFont regular = nc::font_app_px(12);
    // pixelSize() is -1 for a font sized in points, so this also proves the size was set in
    // pixels.
    EXPECT_EQ(regular.pixelSize(), 12);
    EXPECT_EQ(regular.weight(), QFont::Normal);
    const QFont bold = nc::font_header_px(16, true);
    EXPECT_EQ(bold.pixelSize(), 16);
    EXPECT_EQ(bold.weight(), QFont::Bold);
}

// A specific system family wins outright. An empty name or "monospace" in any letter case starts a
// search through candidates in a fixed order, where DejaVu Sans Mono precedes Courier and Menlo
// precedes Consolas. With nothing installed, "monospace" is kept and an empty name becomes
// "Courier".
TEST(PlatformMonoTest, ProbesPastAGenericSystemName) {
    struct Case {
        QString system_fixed;
        std::set<QString> installed;
        QString expected;
    };
    const Case cases[] = {
        {"Hack", {}, "Hack"},
        {"Monospace", {"DejaVu Sans Mono", "Courier"}, "DejaVu Sans Mono"},
        {"monospace", {"Menlo", "Consolas"}, "Menlo"},
        {"", {"Liberation Mono"}, "Liberation Mono"},
        {"monospace", {}, "monospace"},
        {"", {}, "Courier"},
    };
    for (const Case& c : cases) {
        int probes = 0;
        // An installed family is reported in lower case, so the match must ignore case and still
        // return the candidate's own spelling: "menlo" has to yield "Menlo".
        const QString got = nc::resolve_platform_mono(c.system_fixed, [&](const QString& family) {
            ++probes;
            // A missing family resolves to some substitute.
            return c.installed.count(family) ? family.toLower() : QStringLiteral("Substitute Sans");
        });
        EXPECT_EQ(got, c.expected) << c.system_fixed.toStdString();
        // Picks the rows where a specific name came straight back, here "Hack", and requires that
        // no family was probed. "monospace" with nothing installed also returns itself, but after
        // a search, so it is excluded.
        if (c.expected == c.system_fixed && !c.system_fixed.isEmpty() &&
            c.system_fixed.compare("monospace", Qt::CaseInsensitive) != 0)
            EXPECT_EQ(probes, 0);
    }
}

}  // namespace
