/*
 * Holds one table of named settings as JSON values and hands them out converted to text, colours,
 * numbers, pairs or fonts. The table is built on first use as two maps, the defaults and the
 * current values, and set() changes only the current one. The typed readers go through get(),
 * which looks up a plain entry or computes a derived one afresh from the current values of its
 * sources. Font lookups add one more piece of shared state, a cached platform monospace family.
 * There is no lock, so reads and writes must not overlap across threads.
 */
#include "tools/generator_tovra_duderev/node_constants.h"

#include <QFontDatabase>
#include <QFontInfo>

#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace duderev::node_constants {

namespace {

// Scheme and host of the maker's web site, shared by every link.
constexpr const char* kSiteBase = "https://www.tovralorvi.com";
constexpr const char* kManualPrefix = "/tlversion/manuals/Tovra%20Lorvi%20-%20Sorvanta%20Vivozod%20";

// The path must begin with a slash, because the base ends without one and the two are simply
// joined.
std::string site(const std::string& path) { return std::string(kSiteBase) + path; }
// The title goes straight into the address, so it must already be percent-encoded. The prefix ends
// in an encoded space, which is why "Quick%20Start" needs no separator and ends up as
// "%20Quick%20Start.pdf".
std::string manual(const std::string& title) { return site(std::string(kManualPrefix) + title + ".pdf"); }

// Json::array() forces an array, so the result never depends on how the JSON library reads a
// braced list. pair() accepts this shape, while the string pairs made by colours() are rejected
// there.
Json pair_of(int a, int b) { return Json::array({a, b}); }
Json colours(const char* top, const char* bottom) { return Json::array({top, bottom}); }

// Entries in table order. Values keep their kind: 64.0 is a real, 1 a whole number.
std::vector<std::pair<std::string, Json>> build_defaults() {
    // A vector keeps the order in which the rows are written, which names() later reports. Names
    // must be unique: table() would keep the value of the first of two equal names but list the
    // name twice.
    std::vector<std::pair<std::string, Json>> t;
    auto add = [&t](const char* name, Json value) { t.emplace_back(name, std::move(value)); };

    // Stacking order of canvas items.
    add("Z_WIRE", -1);
    // Qt paints a higher Z value on top, so wires at -1 run beneath nodes at 0, and controls at
    // 100 lie above both.
    add("Z_NODE", 0);
    add("Z_UI_PROXY", 10);
    add("Z_CONTROL", 100);
    add("Z_POPUP", 1000);
    add("Z_FOCUS", 9999);

    // Signal colours.
    add("COLOR_AUDIO", "#2596be");
    add("COLOR_MONO_AUDIO", "#9b59b6");
    add("COLOR_CONTROL", "#00ff66");
    add("COLOR_MONO_CTRL", "#e67e22");
    add("COLOR_MIDI", "#d926ff");
    add("COLOR_DATA", "#e8e8e6");
    add("COLOR_WT", "#00d9d9");
    add("COLOR_ERROR", "#e74c3c");
    add("COLOR_ERROR_BG", "#660000");
    add("COLOR_WARNING", "#e67e22");
    add("COLOR_HARDWARE_HEADER", "#a43131");
    add("COLOR_HARDWARE_BORDER", "#a43131");
    add("COLOR_VALIDATION_REJECT", "#ff4444");

    // Themable palette.
    add("COLOR_BG_DEEP", "#121212");
    add("COLOR_BG_DARK", "#1a1a1a");
    add("COLOR_BG_MID", "#2e2e2e");
    add("COLOR_BG_HOVER", "#555555");
    add("COLOR_BG_PRESSED", "#707070");
    add("COLOR_GRID", "#1a1a1a");
    add("COLOR_CANVAS_DARK_MODE_BG", "#000000");
    add("COLOR_UI_DARK", "#2e2e2e");
    add("COLOR_UI_LIGHT", "#f0f0f0");
    add("COLOR_BORDER_IDLE", "#5c5c5c");
    add("COLOR_HARDWARE_BG", "#3c3c3c");
    add("COLOR_BREADCRUMB_BORDER", "#3c3c3c");
    add("COLOR_BREADCRUMB_HOVER_BG", "#3c3c3c");
    add("COLOR_ICON_DIM", "#a0a0a0");
    add("COLOR_ICON_BRIGHT", "#ffffff");
    add("COLOR_PORT_HOVER", "#ffffff");
    add("COLOR_TEXT_DEFAULT", "#f0f0f0");
    add("COLOR_TEXT_BRIGHT", "#ffffff");
    add("COLOR_TEXT_DIM", "#a0a0a0");
    add("COLOR_TEXT_DISABLED", "#7a7a7a");
    add("COLOR_TOOLTIP_BG", "#3c3c3c");
    add("COLOR_TOOLTIP_TEXT", "#f0f0f0");
    add("COLOR_TOOLTIP_BORDER", "#5c5c5c");
    add("COLOR_SELECTION", "#00ff66");
    add("COLOR_CONTROL_DARK", "#00cc55");
    add("COLOR_KNOB_FACE", "#0ddf61ff");
    // Eight-digit colours put alpha first. Here 5A is 90 of 255, black at about 35 percent,
    // whereas a six-digit colour is fully opaque.
    add("COLOR_NODE_SEAM_SHADOW", "#5A000000");
    add("COLOR_VIZ_BG", "#000000");
    add("COLOR_VIZ_GRID", "#1EFFFFFF");
    add("COLOR_VIZ_INDICATOR", "#64FFFFFF");
    add("COLOR_PIANO_KEY_WHITE", "#1f1f1f");
    add("COLOR_PIANO_KEY_BLACK", "#0a0a0a");
    add("COLOR_PIANO_C_ROW_TINT", "#1AFFFFFF");
    add("COLOR_PIANO_GRID_SUBBEAT", "#14FFFFFF");
    add("COLOR_PIANO_PLAYHEAD", "#96FFFFFF");
    add("COLOR_PIANO_PLAYHEAD_MARKER", "#C8FFFFFF");
    add("COLOR_PIANO_PLAYHEAD_SNAP", "#0AFFFFFF");
    add("COLOR_PIANO_NOTE_SELECTED", "#C8FFFFFF");
    add("COLOR_PIANO_NOTE_VELOCITY_BAR", "#64FFFFFF");
    add("COLOR_PATTERN_PLAYHEAD", "#96FFFFFF");
    add("COLOR_TRACKER_CURSOR", "#28FFFFFF");
    add("GRID_THICKNESS", 1);
    add("NODE_CORNER_RADIUS", 8);
    add("NODE_BG_USE_GRADIENT", false);
    // Gradients hold two colour strings in one entry, so color() can't read them. A caller takes
    // the array from get() and passes each string to parse_color().
    add("NODE_BG_GRADIENT_NORMAL", colours("#2e2e2e", "#1f1f1f"));
    add("NODE_BG_GRADIENT_FLIPPED", colours("#121212", "#0a0a0a"));
    add("KNOB_STYLE", "Zelk Green");
    add("BUTTON_STYLE", "Default Green");
    add("TOGGLE_STYLE", "Default Green");
    add("LED_STYLE", "Default Green");
    add("TRIGGER_STYLE", "Default Green");
    // Null means that no family has been chosen. role_family() then answers with the system's
    // interface font for this entry and FONT_HEADER, and font_mono() looks for a platform font for
    // FONT_MONO.
    add("FONT_APP", nullptr);
    add("FONT_HEADER", nullptr);
    add("FONT_MONO", nullptr);

    add("COLOR_AUTOLANE_CENTERLINE", "#40FFFFFF");
    add("COLOR_AUTOLANE_GRID", "#1FFFFFFF");

    // Alphas applied to palette colours.
    add("NODE_TRIGGER_PRESSED_ALPHA", 150);
    add("SPECTRUM_FILL_ALPHA_TOP", 200);
    add("SPECTRUM_FILL_ALPHA_BOT", 20);
    add("VIZ_TRACE_ALPHA", 100);
    add("STEP_ACTIVE_ALPHA", 200);
    add("LOOP_MARKER_ALPHA", 150);
    add("NOTE_DISPLAY_ALPHA", 200);
    add("LOOP_BRACE_ALPHA", 40);
    add("TRACKER_PLAYHEAD_ALPHA", 60);
    add("MINIMAP_VIEWPORT_ALPHA", 40);
    add("NODE_SHADOW_ALPHA", 160);

    // Module, port and wire geometry (scene units).
    add("KNOB_WIDTH", 64.0);
    add("KNOB_HEIGHT", 70.0);
    add("ROW_HEIGHT", 70.0);
    add("WIDE_MODULE_SCALE", 1.25);
    add("PORT_RADIUS", 6.0);
    // Stored on its own and not computed from PORT_RADIUS, so changing the radius of 6.0 leaves
    // this 12.0 as it is. Change the two together.
    add("PORT_DIAMETER", 12.0);
    add("PORT_MIDI_SIZE", 7.5);
    add("PORT_OFFSET_Y", 45.0);
    add("PORT_SPACING_Y", 25.0);
    add("NODE_HEADER_HEIGHT", 25.0);
    add("NODE_MIN_WIDTH", 380.0);
    add("NODE_BOTTOM_PAD", 12.0);
    add("KNOB_FACE_MARGIN", 2.0);
    add("NODE_SHADOW_BLUR", 15.0);
    add("NODE_SHADOW_Y_OFFSET", 6.0);
    add("WIRE_BEZIER_OFFSET", 40.0);

    // Timing (milliseconds).
    add("UI_TICK_INTERVAL_MS", 33);
    add("UI_TICK_DIVISOR_METERS", 1);
    add("UI_TICK_DIVISOR_FAST_VIZ", 1);
    add("UI_TICK_DIVISOR_WIRES", 2);
    add("UI_TICK_DIVISOR_SLOW_VIZ", 2);
    add("DEBOUNCE_HISTORY", 400);
    add("DEBOUNCE_UI", 50);
    add("TOOLTIP_DELAY_TIME", 2000);
    add("SHUTDOWN_TIMEOUT_MS", 6000);
    add("VALIDATION_FLASH_DURATION_MS", 350);
    add("AUTO_FIELD_DEBOUNCE_MS", 200);

    // Canvas.
    add("CANVAS_SIZE", 20000.0);
    // The null only reserves the name. It lets contains() and names() see the entry, while get()
    // computes the value and set() refuses to overwrite it.
    add("CANVAS_CENTER", nullptr);  // derived: half of CANVAS_SIZE
    add("WIRE_SNAP_DIST", 20.0);
    add("WIRE_BREAK_DIST", 35.0);
    add("ZOOM_MIN", -10);
    add("ZOOM_MAX", 5);
    add("ZOOM_STEP", 1.2);
    add("ZOOM_INITIAL", -3);
    // Stored as [width, height], two numbers, so that pair() can return both sides in one call.
    add("MINIMAP_SMALL", pair_of(112, 75));
    add("MINIMAP_MEDIUM", pair_of(150, 100));
    add("MINIMAP_LARGE", pair_of(187, 125));
    add("MINIMAP_MARGIN", 20);
    add("WATERMARK_SIZE", 600);
    add("WATERMARK_OPACITY", 0.04);
    add("SEARCH_POPUP_W", 220);
    add("SEARCH_POPUP_H", 300);

    // Audio and transport choices.
    add("BPM_MIN", 20.0);
    add("BPM_MAX", 300.0);
    add("BPM_DEFAULT", 120.0);
    add("BUFFER_SIZES", Json::array({64, 128, 256, 512, 1024, 2048}));
    // This is a size and not a position in BUFFER_SIZES, unlike the default lists of the ticker
    // and the clock further down.
    add("BUFFER_DEFAULT", 256);
    add("SAMPLE_RATES", Json::array({"44100 Hz", "48000 Hz", "88200 Hz", "96000 Hz"}));
    // Runs parallel to SAMPLE_RATES: position 1 is "48000 Hz" there and 48000 here. Add, remove or
    // reorder rates in both lists at once, or a label will stand for another rate.
    add("SAMPLE_RATE_VALS", Json::array({44100, 48000, 88200, 96000}));
    add("POLYPHONY_MAX", 16);
    add("VOL_DEFAULT", 80);

    // Widget sizes (pixels).
    add("BTN_SIZE_SQ", 30);
    add("ICON_SIZE_XS", 12);
    add("ICON_SIZE_SM", 14);
    add("ICON_SIZE_MD", 16);
    add("ICON_SIZE_LG", 18);
    add("FONT_SIZE_TINY", 10);
    add("FONT_SIZE_SMALL", 11);
    add("FONT_SIZE_BODY", 12);
    add("FONT_SIZE_HEADER", 13);
    add("SPINBOX_WIDTH", 60);
    add("SLIDER_WIDTH", 100);
    add("TOOLTIP_PADDING_V", 4);
    add("TOOLTIP_PADDING_H", 6);
    add("TOOLTIP_BORDER_RADIUS", 4);

    // Windows and docks (pixels).
    add("APP_LAYOUT_WIDTH", 1200);
    add("APP_LAYOUT_HEIGHT", 700);
    add("MIN_SIZE_SCALE", 1.0);
    add("LOG_WINDOW_W", 800);
    add("LOG_WINDOW_H", 400);
    add("LOG_DOCK_HEIGHT_PX", 150);
    add("TREE_WINDOW_W", 850);
    add("TREE_WINDOW_H", 700);
    add("TREE_DOCK_WIDTH_PX", 700);
    add("CLAUDE_DOCK_WIDTH_PX", 380);
    add("CLAUDE_WINDOW_W", 420);
    add("CLAUDE_WINDOW_H", 640);
    add("ABOUT_WINDOW_W", 450);
    add("ABOUT_WINDOW_H", 620);
    add("ABOUT_LOGO_SIZE", 180);
    add("ABOUT_TL_LOGO_SIZE", 80);
    add("LOG_MAX_LINES", 10000);

    // Boot animation.
    add("BOOT_ANIM_FPS", 60);
    add("BOOT_ANIM_FRAMES", 60);
    add("BOOT_ANIM_FRAME_W", 833);
    add("BOOT_ANIM_FRAME_H", 833);
    add("BOOT_ANIM_BLUR_RADIUS", 15);

    // Host automation.
    add("AUTO_ID_UNASSIGNED", -1);
    add("AUTO_ID_MAX", 512);

    // Module display sizes.
    add("SIZE_SMALL", SIZE_SMALL);
    add("SIZE_BIG", SIZE_BIG);
    add("SIZE_TINY", SIZE_TINY);
    // Each family gets the same seven entries, and derived() rebuilds their names from the family
    // name, so the suffixes here and there must match. A new family needs only its name in this
    // list, for its *_DIMS entry is recognised by the suffix.
    for (const char* family : {"STRIP_DISPLAY", "ENV_DISPLAY", "WF_DISPLAY", "WT_SCOPE"}) {
        const std::string f(family);
        t.emplace_back(f + "_W", 400);
        t.emplace_back(f + "_H", 280);
        t.emplace_back(f + "_W_BIG", 700);
        t.emplace_back(f + "_H_BIG", 500);
        t.emplace_back(f + "_W_TINY", 240);
        t.emplace_back(f + "_H_TINY", 168);
        t.emplace_back(f + "_DIMS", nullptr);  // derived from the six entries above
    }
    add("WT_SCOPE_PADDING", 24);
    add("WT_SCOPE_SINGLE_SAMPLES", 512);
    add("WT_SCOPE_SINGLE_SAMPLES_BIG", 1024);
    add("WT_SCOPE_WIRE_FRAMES", 50);
    add("WT_SCOPE_WIRE_FRAMES_BIG", 80);
    add("WT_SCOPE_WIRE_SAMPLES", 64);
    add("WT_SCOPE_WIRE_SAMPLES_BIG", 96);
    add("WT_SCOPE_WIRE_DX_PER_FRAME", 1.6);
    add("WT_SCOPE_WIRE_DY_PER_FRAME", -2.2);
    add("WT_SCOPE_WIRE_ALPHA", 90);
    add("WT_SCOPE_ACTIVE_ALPHA", 255);
    add("WF_DISPLAY_PADDING", 24);
    add("WF_DISPLAY_RENDER_BUCKETS", 512);
    add("WF_DISPLAY_RENDER_BUCKETS_BIG", 1024);
    add("WF_DISPLAY_MAX_HEADS_PER_VOICE", 16);
    add("WF_ENV_ALPHA", 200);
    add("WF_LOOP_REGION_ALPHA", 40);
    add("WF_LOOP_BORDER_ALPHA", 180);
    add("WF_PLAYHEAD_ALPHA", 230);
    add("WF_GRAIN_ALPHA_MAX", 220);
    add("WF_GRAIN_RADIUS", 3.0);
    add("WF_GRAIN_RADIUS_BIG", 4.0);
    add("ENV_DISPLAY_PADDING", 24);
    add("ENV_DISPLAY_SAMPLES", 256);
    add("ENV_DISPLAY_SAMPLES_BIG", 512);
    add("ENV_DISPLAY_CURVE_ALPHA", 230);
    add("ENV_DISPLAY_FILL_ALPHA", 60);
    add("ENV_DISPLAY_DOT_RADIUS", 3.0);
    add("ENV_DISPLAY_DOT_RADIUS_BIG", 4.0);
    add("DEBUG_ITEM_H", 45);

    // Sequencers.
    add("SEQUENCER_TYPES", Json::array({350, 353, 356, 357, 358, 359}));
    // The list above without 358. Neither is computed from the other, so a new type has to be
    // entered in each list it belongs to.
    add("STANDARD_SEQUENCER_TYPES", Json::array({350, 353, 356, 357, 359}));
    add("AUTOLANE_MAX_NODES", 25);
    add("AUTOLANE_MAX_STEPS", 64);
    add("AUTOLANE_RASTER_SAMPLES", 512);
    add("AUTOLANE_NODE_RADIUS", 5.0);
    add("AUTOLANE_NODE_RADIUS_SELECTED", 6.5);
    add("AUTOLANE_TENSION_RADIUS", 3.5);
    add("AUTOLANE_CENTERLINE_WIDTH", 1.0);
    add("AUTOLANE_CURVE_TYPES",
        Json::array({"Single curve", "Double curve", "Alt single curve", "Alt double curve", "Hold", "Stairs",
                     "Smooth stairs", "Pulse", "Wave", "Half sine", "Smooth"}));

    // Assets and the application name.
    add("ASSET_LOGO_SVG", "assets/images/logo_vector.svg");
    add("LOAD_ANIM_PNG", "assets/images/loading_anim.png");
    add("TOVRA_LOGO", "assets/images/logo_tl.svg");
    add("ASSET_ENGINE_CORE", "assets/files/duderev/core");
    add("APP_NAME", "Tovra Lorvi - Sorvanta Duderev");

    // Web links.
    add("URL_HOMEPAGE", site("/"));
    add("URL_UPDATE_CHECK", site("/tlversion/vsorvanta/version.json"));
    add("URL_MANUAL", manual("User%20Manual"));
    add("URL_COMPONENTS", manual("Component%20Reference"));
    add("URL_QUICKSTART", manual("Quick%20Start"));
    add("URL_MIDI_SCRIPT", manual("MIDI%20Script%20Manual"));
    add("URL_DSP_SCRIPT", manual("DSP%20Script%20Manual"));
    add("URL_THEME_EDITOR", manual("Theme%20Editor%20Manual"));
    add("URL_ONLINE_MODULE_REF", site("/sorvanta-duderev/modules/"));
    add("URL_ONLINE_PATCH_LIB", site("/sorvanta-duderev/community/"));
    add("URL_DLC_PRODUCT_BASE", site("/product/"));
    // A query string to be put behind a complete link. It brings its own question mark, so the
    // link before it must not have a query yet.
    add("URL_DLC_UTM", "?utm_source=sorvanta_app&utm_medium=in_app_store");
    add("DLC_CARD_W", 180);
    add("DLC_THUMB_W", 164);
    add("DLC_THUMB_H", 92);
    add("DLC_CARD_SPACING", 10);

    // Icons (Font Awesome 5 solid glyph names).
    add("ICON_MENU", "fa5s.bars");
    add("ICON_TREE", "fa5s.sitemap");
    add("ICON_NKS", "fa5s.dot-circle");
    add("ICON_LOG", "fa5s.terminal");
    add("ICON_CLAUDE", "fa5s.robot");
    add("ICON_WIRE_SHOW", "fa5s.eye");
    add("ICON_WIRE_HIDE", "fa5s.eye-slash");
    add("ICON_WIRE_SOLO", "fa5s.bullseye");
    add("ICON_PIN", "fa5s.thumbtack");
    add("ICON_DETACH", "fa5s.external-link-alt");
    add("ICON_ATTACH", "fa5s.paperclip");
    add("ICON_COPY", "fa5s.copy");
    add("ICON_KEY", "fa5s.id-card");
    add("ICON_SAVE", "fa5s.save");
    add("ICON_PATCH_NEW", "fa5s.file");
    add("ICON_PATCH_LOAD", "fa5s.file-import");
    add("ICON_PATCH_SAVE", "fa5s.save");
    add("ICON_PATCH_SAVE_AS", "fa5s.file-export");
    add("ICON_CHECK", "fa5s.check");
    add("ICON_SEND", "fa5s.paper-plane");
    add("ICON_TAB_LIBRARY", "fa5s.book");
    add("ICON_TAB_TREE", "fa5s.sitemap");
    add("ICON_TAB_SAMPLES", "fa5s.wave-square");
    add("ICON_TAB_TAGGING", "fa5s.tags");
    add("ICON_REFRESH", "fa5s.sync-alt");
    add("ICON_LIB_CLEAR", "fa5s.times-circle");
    add("ICON_RESULT_TOVRA", "fa5s.layer-group");
    add("ICON_RESULT_PRESET", "fa5s.sliders-h");
    add("ICON_FLIP", "fa5s.cog");
    add("ICON_RANDOMIZE", "fa5s.dice");
    add("ICON_RESET_PARAMS", "fa5s.undo");
    add("ICON_NOT_EXPORTABLE", "fa5s.desktop");
    add("MODULE_FACE_SHOW", "fa5s.eye");
    add("MODULE_FACE_HIDE", "fa5s.eye-slash");
    add("ICON_SNAPSHOT_SAVE", "fa5s.save");
    add("ICON_SNAPSHOT_BROWSE", "fa5s.book");
    add("ICON_SNAPSHOT_BACK", "fa5s.chevron-left");
    add("ICON_SNAPSHOT_FORWARD", "fa5s.chevron-right");
    add("ICON_BROWSE", "fa5s.folder-open");
    add("ICON_SAMPLE_CLEAR", "fa5s.times");
    add("ICON_MODULE", "fa5s.cog");
    add("ICON_CAPSULE", "fa5s.box");
    add("ICON_POWER", "fa5s.power-off");
    add("ICON_REWIND", "fa5s.step-backward");
    add("ICON_PLAY", "fa5s.play");
    add("ICON_STOP", "fa5s.square");
    add("ICON_MAP", "fa5s.map");
    add("ICON_CLOCK_INTERNAL", "fa5s.desktop");
    add("ICON_CLOCK_DAW", "fa5s.plug");
    add("ICON_INFO", "fa5s.info-circle");
    add("ICON_HOME", "fa5s.home");
    add("ICON_FOLDER", "fa5s.folder-open");
    add("ICON_PENCIL", "fa5s.pencil-alt");

    // Patch tag defaults.
    add("TAG_DEFAULT_PRODUCT", "Sorvanta Duderev");
    add("TAG_DEFAULT_BRAND", "Tovra Lorvi Synthesis");
    add("TAG_DEFAULT_AUTHOR", "Tovra Lorvi");

    // Market Ticker coins: patches store positions, so rows are only ever appended.
    add("MARKET_TICKER_COINS", Json::array({
        Json::array({"bitcoin", "Bitcoin", "BTC"}),
        Json::array({"ethereum", "Ethereum", "ETH"}),
        Json::array({"tether", "Tether", "USDT"}),
        Json::array({"binancecoin", "BNB", "BNB"}),
        Json::array({"solana", "Solana", "SOL"}),
        Json::array({"ripple", "XRP", "XRP"}),
        Json::array({"usd-coin", "USD Coin", "USDC"}),
        Json::array({"dogecoin", "Dogecoin", "DOGE"}),
        Json::array({"cardano", "Cardano", "ADA"}),
        Json::array({"tron", "TRON", "TRX"}),
        Json::array({"avalanche-2", "Avalanche", "AVAX"}),
        Json::array({"shiba-inu", "Shiba Inu", "SHIB"}),
        Json::array({"chainlink", "Chainlink", "LINK"}),
        Json::array({"polkadot", "Polkadot", "DOT"}),
        Json::array({"bitcoin-cash", "Bitcoin Cash", "BCH"}),
        Json::array({"matic-network", "Polygon", "MATIC"}),
        Json::array({"litecoin", "Litecoin", "LTC"}),
        Json::array({"near", "NEAR Protocol", "NEAR"}),
        Json::array({"uniswap", "Uniswap", "UNI"}),
        Json::array({"dai", "Dai", "DAI"}),
        Json::array({"ethereum-classic", "Ethereum Classic", "ETC"}),
        Json::array({"stellar", "Stellar", "XLM"}),
        Json::array({"monero", "Monero", "XMR"}),
        Json::array({"aptos", "Aptos", "APT"}),
        Json::array({"cosmos", "Cosmos", "ATOM"}),
    }));
    add("MARKET_TICKER_COMBO_OPTIONS", nullptr);  // derived from MARKET_TICKER_COINS
    // Positions in MARKET_TICKER_COINS counted from 0, here Bitcoin, Ethereum, Solana and
    // Dogecoin. Inserting a coin before one of them would shift the choice.
    add("MARKET_TICKER_DEFAULT_INDICES", Json::array({0, 1, 4, 7}));

    // World Clock cities: patches store positions in this list.
    add("WORLD_CLOCK_CITIES", Json::array({
        Json::array({"Pago Pago", "Pacific/Pago_Pago", "GMT-11", -14.331, -170.7136, "NSTU"}),
        Json::array({"Honolulu", "Pacific/Honolulu", "GMT-10", 21.3187, -157.9225, "PHNL"}),
        Json::array({"Anchorage", "America/Anchorage", "GMT-9", 61.1743, -149.9962, "PANC"}),
        Json::array({"Los Angeles", "America/Los_Angeles", "GMT-8", 33.9416, -118.4085, "KLAX"}),
        Json::array({"Denver", "America/Denver", "GMT-7", 39.8561, -104.6737, "KDEN"}),
        Json::array({"Chicago", "America/Chicago", "GMT-6", 41.9742, -87.9073, "KORD"}),
        Json::array({"New York", "America/New_York", "GMT-5", 40.6398, -73.7789, "KJFK"}),
        Json::array({"San Juan", "America/Puerto_Rico", "GMT-4", 18.4394, -66.0018, "TJSJ"}),
        Json::array({"Guam", "Pacific/Guam", "GMT+10", 13.4836, 144.796, "PGUM"}),
    }));
    add("WORLD_CLOCK_CITY_OPTIONS", nullptr);  // derived from WORLD_CLOCK_CITIES
    add("WORLD_CLOCK_CYCLE_OPTIONS", Json::array({"Minute", "Hour", "12-Hour", "Day"}));
    add("WORLD_CLOCK_LAW_OPTIONS", Json::array({"Blend", "Beat", "Weave", "Drift"}));
    add("WORLD_CLOCK_SHAPE_OPTIONS", Json::array({"Sine", "Triangle", "Smooth", "Random"}));
    // Positions in WORLD_CLOCK_CITIES counted from 0: New York, Los Angeles, Honolulu and Guam. As
    // with the coins, a row inserted earlier in the list would make them point elsewhere.
    add("WORLD_CLOCK_DEFAULT_CITY_INDICES", Json::array({6, 3, 1, 8}));
    // This base and the four after it are spaced four apart, so offsets 0 to 3 stay clear of the
    // next block: 24 to 27 here, then 28 to 31. A fifth offset would run into the following base.
    add("WORLD_CLOCK_PHASE_IN_BASE", 24);
    add("WORLD_CLOCK_TEMP_IN_BASE", 28);
    add("WORLD_CLOCK_SOLAR_IN_BASE", 32);
    add("WORLD_CLOCK_WINDDIR_IN_BASE", 36);
    add("WORLD_CLOCK_WINDSPEED_IN_BASE", 40);
    add("WORLD_CLOCK_TEMP_REF_C", 15.0);
    add("WORLD_CLOCK_TEMP_SPAN_C", 30.0);
    add("WORLD_CLOCK_WINDSPEED_MAX_KMH", 60.0);

    // NKS tag vocabulary.
    Json types = Json::object();
    // A braced list of plain strings becomes a JSON array. The library makes an object only when
    // every element is itself a two-element array starting with a string.
    types["Bass"] = {"Fingered", "Fretless", "Line", "Picked", "Slapped", "Synth", "Upright"};
    types["Bowed Strings"] = {"Cello", "Double Bass", "Ensemble", "Synth", "Viola", "Violin"};
    types["Brass"] = {"Ensemble", "Flugelhorn", "French Horn", "Synth", "Trombone", "Trumpet", "Tuba"};
    types["Drums"] = {"China Cymbal", "Clap", "Clash Cymbal", "Crash Cymbal", "Drum Pattern", "Finger Cymbal",
                      "Hi-Hat", "Hi-Hat Closed", "Hi-Hat Open", "Hi-Hat Pedal", "Kick", "Ride Bell",
                      "Ride Cymbal", "Shaker", "Sizzle Cymbal", "Sliced Drum Loop", "Snare", "Snare Brush",
                      "Snare Rimshot", "Snare Roll", "Snare Side Stick", "Splash Cymbal", "Tom"};
    types["Flute"] = {"Concert", "Didgeridoo", "Ocarina", "Pan Pipe", "Piccolo", "Recorder", "Shakuhachi",
                      "Synth", "Whistle"};
    types["Guitar"] = {"Acoustic", "Classical", "Dobro", "Electric", "Jazz", "Lap", "Lute", "Pedal Steel",
                       "Slide"};
    types["Mallet Instruments"] = {"Chime", "Glockenspiel", "Gong", "Marimba", "Other", "Vibraphone",
                                   "Xylophone"};
    types["Organ"] = {"Accordion", "Electric", "Other", "Pipe", "Reed", "Synth"};
    types["Percussion"] = {"Agogo", "Bell", "Block", "Bongo", "Cajon", "Castanets", "Clave", "Click", "Conga",
                           "Cowbell", "Darabuka", "Djembe", "Frame Drum", "Gong", "Guiro", "Hand Drum", "Kit",
                           "Loop", "Mallet Drum", "Other", "Shaker", "Small Metal", "Snap", "Steel Drum",
                           "Tabla", "Taiko", "Talking Drum", "Tambourine", "Timbale", "Timpani", "Triangle",
                           "Udu", "Wood"};
    types["Piano / Keys"] = {"Celesta", "Clavinet", "Digital Piano", "Electric Piano", "Grand Piano",
                             "Harpsichord", "Other Piano / Keys", "Toy Piano", "Upright Piano"};
    types["Plucked Strings"] = {"Banjo", "Harp", "Koto", "Mandolin", "Other", "Oud", "Sitar", "Ukulele"};
    types["Reed Instruments"] = {"Bagpipes", "Bassoon", "Clarinet", "Harmonica", "Melodica", "Oboe",
                                 "Saxophone", "Synth", "Wind Ensemble"};
    types["Sound Effects"] = {"Big & Bad", "Distortion", "Field Recording", "Foley", "Machines", "Metal",
                              "Nature", "Noise", "Orchestra", "Other FX", "Shots", "Synth", "Vinyl", "Water"};
    types["Soundscapes"] = {"Ambivalent", "Destructive", "Gloomy", "Heavenly", "Hypnotizing", "Insanity",
                            "Peaceful", "Wind & Noise"};
    types["Synth Lead"] = {"Classic Mono", "Classic Poly", "Other", "Soft", "Sync", "Vox"};
    types["Synth Misc"] = {"Classic", "FX", "Melodic Sequences", "Other Sequences", "Percussive",
                           "Sweeps & Swells"};
    types["Synth Pad"] = {"Basic", "Chime", "Other"};
    types["Vocal"] = {"Computer", "Creature", "Female Choir", "Female Solo", "Male Choir", "Male Solo",
                      "Mixed Choir", "Phoneme", "Solo Voice", "Synth Choir"};
    Json taxonomy = Json::object();
    // The tree is moved to avoid copying it, so types must not be read after this point.
    taxonomy["Types"] = std::move(types);
    taxonomy["Characters"] = {
        "Acoustic", "Additive", "Airy", "Analog", "Arpeggiated", "Bright", "Chord", "Clean", "Dark", "Deep",
        "Digital", "Dirty", "Distorted", "Dry", "Electric", "Evolving", "FM", "Filtered", "Glide / Pitch Mod",
        "Granular", "Huge", "Human", "Layered", "Lead", "Lick", "Lo-Fi", "Long Release", "Melodic", "Metallic",
        "Mono Aftertouch", "Monophonic", "Percussive", "Physical Model", "Poly Aftertouch", "Processed",
        "Riser", "Sample-based", "Stabs & Hits", "Sub", "Surround", "Synthetic", "Tempo-synced", "Top", "Vinyl",
        "Vocoded", "Wet"};
    add("NKS_TAXONOMY", std::move(taxonomy));
    return t;
}

// Both maps hold the same keys from start to finish: set() replaces the values of existing keys
// only, and nothing removes one. The separate order vector is needed because an unordered_map
// forgets the sequence of the rows.
struct Table {
    std::vector<std::string> order;
    std::unordered_map<std::string, Json> defaults;
    std::unordered_map<std::string, Json> current;
};

// Judges by the text alone, so any name with something before "_DIMS" passes, even one that isn't
// in the table. Callers therefore check separately that the entry exists.
bool is_derived(const std::string& name) {
    return name == "CANVAS_CENTER" || name == "MARKET_TICKER_COMBO_OPTIONS" || name == "WORLD_CLOCK_CITY_OPTIONS" ||
           (name.size() > 5 && name.compare(name.size() - 5, 5, "_DIMS") == 0);
}

// A function-local static is built on the first call, so code that runs during the static
// initialisation of another source file can already use the table.
Table& table() {
    static Table t = [] {
        Table built;
        for (auto& [name, value] : build_defaults()) {
            built.order.push_back(name);
            // emplace() leaves an existing key untouched, which is why the first of two rows with
            // the same name would win.
            built.defaults.emplace(name, value);
        }
        built.current = built.defaults;
        return built;
    }();
    return t;
}

// Returns a reference into the current map, so copy the value before calling anything that
// replaces the map, such as reset_all(). For a derived name this yields the null placeholder,
// which is why outside callers come through get().
const Json& stored(const std::string& name) {
    Table& t = table();
    auto it = t.current.find(name);
    if (it == t.current.end()) throw std::out_of_range("node_constants: no entry " + name);
    return it->second;
}

// Nothing is kept between calls, so a changed source shows in the next read. With CANVAS_SIZE at
// 20000.0 the centre is 10000.0; after setting the size to 8000 it is 4000.0. The caller must pass
// a name that is_derived() accepts and the table contains, since whatever matches no earlier case
// is treated as a *_DIMS name.
Json derived(const std::string& name) {
    if (name == "CANVAS_CENTER") return stored("CANVAS_SIZE").get<double>() / 2.0;
    // Builds one label per coin from the second and third columns, such as "Bitcoin (BTC)". The
    // labels keep the order of the rows, so a position stored in a patch fits both lists.
    if (name == "MARKET_TICKER_COMBO_OPTIONS") {
        Json options = Json::array();
        for (const Json& row : stored("MARKET_TICKER_COINS"))
            options.push_back(row[1].get<std::string>() + " (" + row[2].get<std::string>() + ")");
        return options;
    }
    // Labels join the city and the offset text, as in "Denver (GMT-7)". The offset is the text in
    // the row and isn't worked out from the time zone in the second column.
    if (name == "WORLD_CLOCK_CITY_OPTIONS") {
        Json options = Json::array();
        for (const Json& row : stored("WORLD_CLOCK_CITIES"))
            options.push_back(row[0].get<std::string>() + " (" + row[2].get<std::string>() + ")");
        return options;
    }
    // A *_DIMS table: size option (as text) -> [width, height].
    const std::string family = name.substr(0, name.size() - 5);
    // The family is the name without its last five characters, so "WT_SCOPE_DIMS" reads
    // WT_SCOPE_W, WT_SCOPE_H and their _BIG and _TINY forms. JSON object keys are text, hence the
    // to_string() here and again in display_dims().
    Json dims = Json::object();
    dims[std::to_string(SIZE_SMALL)] = Json::array({stored(family + "_W"), stored(family + "_H")});
    dims[std::to_string(SIZE_BIG)] = Json::array({stored(family + "_W_BIG"), stored(family + "_H_BIG")});
    dims[std::to_string(SIZE_TINY)] = Json::array({stored(family + "_W_TINY"), stored(family + "_H_TINY")});
    return dims;
}

// Empty until font_mono() first has to search. Resolving that late matters because Qt's font
// database needs a running GUI application, which may not exist yet when static objects are built.
std::optional<QString>& mono_cache() {
    static std::optional<QString> cached;
    return cached;
}

QString system_ui_family() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); }

// Turns a font entry into a family name. Null, another non-string value, empty text and "system"
// give the interface font, "system-mono" gives the monospace choice, and other text is passed on
// as a family name without checking that it is installed.
QString role_family(std::string_view entry) {
    const Json value = get(entry);
    if (!value.is_string()) return system_ui_family();
    const QString v = QString::fromStdString(value.get<std::string>());
    if (v.isEmpty() || v == "system") return system_ui_family();
    // This can't loop, because font_mono() answers "system" through system_ui_family() and never
    // calls back here.
    if (v == "system-mono") return font_mono();
    return v;
}

// The size is in pixels, not points, so it doesn't scale with the screen's logical DPI. It must be
// above zero, as Qt ignores other pixel sizes.
QFont font_px(const QString& family, int px, bool bold) {
    QFont f(family);
    f.setPixelSize(px);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
}

}  // namespace

// Returns a copy, so changing the result doesn't alter the table; use set() for that. An unknown
// name throws std::out_of_range, and contains() can test for it first.
Json get(std::string_view name) {
    const std::string key(name);
    // Without the count() test an unknown name such as "FOO_DIMS" would reach derived() and fail
    // with a complaint about "FOO_W". This way the error carries the name that was asked for.
    if (is_derived(key) && table().defaults.count(key)) return derived(key);
    return stored(key);
}

bool contains(std::string_view name) { return table().defaults.count(std::string(name)) != 0; }

// Returns false and changes nothing for an unknown or derived name. The kind of the value isn't
// checked: text stored under a number's name is accepted here, and integer() or real() throws
// later when it is read.
bool set(std::string_view name, Json value) {
    const std::string key(name);
    Table& t = table();
    if (!t.current.count(key) || is_derived(key)) return false;
    // The key is known to exist at this point, so operator[] replaces a value and can't add an
    // entry that the defaults lack.
    t.current[key] = std::move(value);
    return true;
}

// Gives the value an entry had before any set(), for derived entries too. If CANVAS_SIZE has been
// set to 8000, the default of CANVAS_CENTER is still 10000.0. Unknown names throw, as in get().
Json default_value(std::string_view name) {
    const std::string key(name);
    Table& t = table();
    auto it = t.defaults.find(key);
    if (it == t.defaults.end()) throw std::out_of_range("node_constants: no entry " + key);
    if (!is_derived(key)) return it->second;
    // Derived from the defaults of its sources.
    auto saved = t.current;
    // derived() reads its sources through stored(), which sees only the current map. The defaults
    // therefore stand in for it during the call, and the saved values are moved back afterwards.
    t.current = t.defaults;
    Json value = derived(key);
    t.current = std::move(saved);
    return value;
}

// Derived entries need no step of their own, as they follow their sources. The cached monospace
// family stays, which is right because it depends on the installed fonts and not on an entry.
void reset_all() { table().current = table().defaults; }

// A copy in the order the table was written, derived entries included. A caller that passes each
// name to set() must expect false for those.
std::vector<std::string> names() { return table().order; }

// Strings come back without JSON quotes and null as an empty string. Other kinds are written as
// JSON, so 64.0 gives "64.0", true gives "true" and the small minimap size gives "[112,75]".
QString text(std::string_view name) {
    const Json v = get(name);
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_null()) return QString();
    return QString::fromStdString(v.dump());
}

// Text that Qt can't read gives an invalid QColor and no exception, so callers that accept user
// input should test isValid(). Spaces at either end are removed first.
QColor parse_color(const QString& text) {
    // QColor reads "#AARRGGBB" alpha first, as the table writes it.
    return QColor::fromString(text.trimmed());
}

// A null entry becomes empty text and so an invalid colour, while an unknown name throws from
// get().
QColor color(std::string_view name) { return parse_color(text(name)); }

// Reals are cut towards zero and not rounded: 7.5 becomes 7 and -2.2 becomes -2. Booleans need
// their own branch because the JSON library doesn't count them as numbers. The value must fit an
// int, since the range isn't checked; text, null and containers throw.
int integer(std::string_view name) {
    const Json v = get(name);
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int>();
    if (v.is_number_float()) return static_cast<int>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw std::invalid_argument("node_constants: " + std::string(name) + " is not a number");
}

// Whole numbers are widened, so a value set as 8000 reads the same as 8000.0. Strings throw even
// when they spell a number.
double real(std::string_view name) {
    const Json v = get(name);
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    throw std::invalid_argument("node_constants: " + std::string(name) + " is not a number");
}

// Never throws for the kind of value, unlike the number readers. Numbers are compared as reals, so
// 0.04 is true where integer() would give 0. A string counts as true unless empty, which makes the
// text "false" true.
bool flag(std::string_view name) {
    const Json v = get(name);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

std::pair<double, double> pair(std::string_view name) {
    const Json v = get(name);
    // The size test has to come before the element tests, because indexing a constant JSON array
    // past its end is undefined.
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number())
        throw std::invalid_argument("node_constants: " + std::string(name) + " is not a pair of numbers");
    return {v[0].get<double>(), v[1].get<double>()};
}

// Looks up [width, height] for a size option. For "WF_DISPLAY_DIMS" with the defaults, SIZE_BIG
// gives 700 by 500, and an option that isn't in the table gives the small 400 by 280.
std::pair<int, int> display_dims(std::string_view table_name, int size_option) {
    const Json dims = get(table_name);
    auto it = dims.find(std::to_string(size_option));
    // The second search isn't tested, because derived() writes the small size into each *_DIMS
    // table. The name passed in must therefore be one of those entries.
    if (it == dims.end()) it = dims.find(std::to_string(SIZE_SMALL));
    return {(*it)[0].get<int>(), (*it)[1].get<int>()};
}

// The order is the order of preference, as resolve_platform_mono() stops at the first family that
// is present. The list is static, so the returned reference stays valid.
const std::vector<QString>& mono_probe_candidates() {
    static const std::vector<QString> candidates = {"Menlo",           "Consolas",    "DejaVu Sans Mono",
                                                    "Liberation Mono", "Courier New", "Courier"};
    return candidates;
}

// Chooses a concrete monospace family from what the system reports. The font lookup comes in as a
// function, so the choice can be exercised with made-up families and without Qt's font database.
QString resolve_platform_mono(const QString& system_fixed_family,
                              const std::function<QString(const QString&)>& resolved_family) {
    // "monospace" is a generic alias and not the name of a real font, so it is treated like an
    // empty answer and leads to the search below.
    if (!system_fixed_family.isEmpty() && system_fixed_family.compare("monospace", Qt::CaseInsensitive) != 0)
        return system_fixed_family;
    for (const QString& candidate : mono_probe_candidates()) {
        // Qt substitutes another font for a missing one, so a candidate is present only if its own
        // name comes back. If "Menlo" resolves to "Arial" it is skipped, and "Consolas" is tried
        // next.
        if (resolved_family(candidate).compare(candidate, Qt::CaseInsensitive) == 0) return candidate;
    }
    // With no candidate present, the alias is still better than nothing and Qt may map it;
    // "Courier" is used only if the system gave no name.
    return system_fixed_family.isEmpty() ? QStringLiteral("Courier") : system_fixed_family;
}

// An explicit family in FONT_MONO wins and is read on each call, so a change takes effect at once.
// Null, empty text and "system-mono" lead to the platform search, whose result is kept for the
// rest of the run.
QString font_mono() {
    const Json value = get("FONT_MONO");
    if (value.is_string()) {
        const QString v = QString::fromStdString(value.get<std::string>());
        if (!v.isEmpty() && v != "system-mono") return v == "system" ? system_ui_family() : v;
    }
    std::optional<QString>& cached = mono_cache();
    if (!cached) {
        // QFontInfo reports the family Qt really matched, while QFont::family() would only repeat
        // the requested name and make each candidate look installed.
        cached = resolve_platform_mono(QFontDatabase::systemFont(QFontDatabase::FixedFont).family(),
                                       [](const QString& family) { return QFontInfo(QFont(family)).family(); });
    }
    return *cached;
}

// The entry is looked up on each call, so a new family reaches fonts made afterwards, but a QFont
// already handed out keeps the old one.
QString font_app() { return role_family("FONT_APP"); }
QString font_header() { return role_family("FONT_HEADER"); }

QFont font_app_px(int px, bool bold) { return font_px(font_app(), px, bold); }
QFont font_header_px(int px, bool bold) { return font_px(font_header(), px, bold); }

}  // namespace duderev::node_constants
