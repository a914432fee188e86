/*
 * Holds the fixed table of themable constants and answers questions about it: type, label,
 * tooltip, section, integer range, and whether a proposed value fits. The first lookup that needs
 * the schema turns the rows into one Schema, checks it for consistency and keeps it for the rest
 * of the run; an inconsistent table throws SchemaError from that lookup instead. The later lookups
 * read this shared, unchanging object, so the references handed out stay valid. Value checking
 * builds on the same lookups: the key gives the type, the type picks the rule, and an empty text
 * means the value is accepted.
 */
#include "settings/theme_schema.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>

namespace duderev::theme_schema {

namespace {

// One line of the table. The pointers refer to string literals, so a Row owns nothing and can be
// copied freely.
struct Row {
    const char* key;
    // Picks the rule that check_value applies to the key. It must not be empty, because type_of
    // uses an empty text to say that a key is not themable.
    const char* type;
    const char* label;
    // Must match an entry of section_order() letter for letter. With "Icon" instead of "Icons" the
    // key would land in no category and _validate would throw.
    const char* section;
    const char* tooltip;
};

// The themable keys in their fixed order.
const std::vector<Row>& rows() {
    // Row order matters: it becomes the order of KEY_TYPES(), of AESTHETIC_KEYS() and of the keys
    // within a section. Keys must be unique, since with a repeated key type_of answers from the
    // first row while the label and tooltip come from the last. TOGGLE_STYLE shares its type with
    // BUTTON_STYLE, so both follow the same value rule while remaining separate keys.
    static const std::vector<Row> table = {
        {"COLOR_BG_DEEP", TYPE_COLOR, "Deepest Background", "Backgrounds",
         "Deepest background. The layer behind nested panels and splitters, and the window edges."},
        {"COLOR_BG_MID", TYPE_COLOR, "Mid Background", "Backgrounds",
         "Mid background. The main widget surface: panels, dialogs, scroll areas, the log window and the "
         "toolbar body."},
        {"COLOR_BG_DARK", TYPE_COLOR, "Dark Background", "Backgrounds",
         "Dark background. Slider grooves, pressed drop-downs and inset panels."},
        {"COLOR_BG_HOVER", TYPE_COLOR, "Hover Background", "Backgrounds",
         "Hover background. Hovered buttons, list items, menu entries and tree rows; also the text selection "
         "in fields."},
        {"COLOR_BG_PRESSED", TYPE_COLOR, "Pressed Background", "Backgrounds",
         "Pressed background. Buttons while they are held down."},
        {"COLOR_GRID", TYPE_COLOR, "Canvas Grid", "Backgrounds", "Canvas grid. The colour of the canvas snap grid."},
        {"GRID_THICKNESS", TYPE_INT, "Canvas Grid Thickness", "Backgrounds",
         "Canvas grid line thickness, in pixels. 1 = the historical subtle default; 2-3 give a stronger "
         "graph-paper feel; 8 is the bold ceiling. Applies the same width to the entire grid (no separate "
         "major/minor distinction)."},
        {"COLOR_CANVAS_DARK_MODE_BG", TYPE_COLOR, "Canvas Backdrop (Dark Mode)", "Backgrounds",
         "Canvas backdrop in dark mode. The fill behind the modules while the canvas dark mode is on."},
        {"COLOR_UI_DARK", TYPE_COLOR, "Dark UI Surface", "Surfaces & Borders",
         "Dark UI surface. Headers, frame borders and darker table cells; also the canvas backdrop outside "
         "dark mode."},
        {"COLOR_UI_LIGHT", TYPE_COLOR, "UI Accent (Icons, Rims, Sliders)", "Surfaces & Borders",
         "UI accent. Toolbar icons, port rims, slider handles, drop-down arrows and pin icons."},
        {"COLOR_BORDER_IDLE", TYPE_COLOR, "Idle Border", "Surfaces & Borders",
         "Idle border. The 1 px frame of buttons, fields, drop-downs, dialogs and panels."},
        {"COLOR_HARDWARE_BG", TYPE_COLOR, "Input & Popup Background", "Surfaces & Borders",
         "Input and popup background. Text fields, unchecked boxes, drop-down popups, the tool picker menu and "
         "toolbar separators."},
        {"COLOR_BREADCRUMB_BORDER", TYPE_COLOR, "Breadcrumb Border", "Breadcrumb",
         "Breadcrumb border. The top and bottom border of the capsule path bar."},
        {"COLOR_BREADCRUMB_HOVER_BG", TYPE_COLOR, "Breadcrumb Hover Background", "Breadcrumb",
         "Breadcrumb hover background. The fill of a crumb under the pointer."},
        {"COLOR_ICON_DIM", TYPE_COLOR, "Dim Icons", "Icons",
         "Dim icons. Transport icons, folder-menu icons and idle crumb icons."},
        {"COLOR_ICON_BRIGHT", TYPE_COLOR, "Bright Icons", "Icons",
         "Bright icons. Module header icons, Browser icons and the hovered slider handle."},
        {"COLOR_PORT_HOVER", TYPE_COLOR, "Port Hover Highlight", "Ports",
         "Port hover highlight. The 2.5 px outline of a valid target port under a dragged wire."},
        {"COLOR_TEXT_DEFAULT", TYPE_COLOR, "Default Text", "Text", "Default text. All ordinary text."},
        {"COLOR_TEXT_BRIGHT", TYPE_COLOR, "Bright Text", "Text",
         "Bright text. Section titles and emphasised labels."},
        {"COLOR_TEXT_DIM", TYPE_COLOR, "Dimmed Text", "Text",
         "Dimmed text. Secondary labels \u2014 value units, status captions, the muted subtext under primary "
         "controls."},
        {"COLOR_TEXT_DISABLED", TYPE_COLOR, "Disabled Text", "Text",
         "Disabled text. The text of controls that are switched off."},
        {"COLOR_TOOLTIP_BG", TYPE_COLOR, "Tooltip Background", "Tooltips", "Tooltip background. The tooltip fill."},
        {"COLOR_TOOLTIP_TEXT", TYPE_COLOR, "Tooltip Text", "Tooltips", "Tooltip text. The text inside tooltips."},
        {"COLOR_TOOLTIP_BORDER", TYPE_COLOR, "Tooltip Border", "Tooltips", "Tooltip border. The tooltip frame."},
        {"COLOR_SELECTION", TYPE_COLOR, "Selection / Accent", "Accents",
         "Selection and accent. Selected modules and items, the rubber band and the current crumb."},
        {"COLOR_CONTROL_DARK", TYPE_COLOR, "Control Accent (Dark Variant)", "Accents",
         "Dark control accent. Slider handle rims and the borders of checked boxes."},
        {"COLOR_KNOB_FACE", TYPE_COLOR_ALPHA, "Knob Face", "Accents",
         "Knob face. The disc of the default knob style; the alpha byte comes first."},
        {"NODE_BG_USE_GRADIENT", TYPE_BOOL, "Use Gradient on Module Bodies", "Module Bodies",
         "Module body gradient. On: module bodies fade from the top colour to the bottom colour. Off: they are "
         "filled flat with the top colour."},
        {"NODE_BG_GRADIENT_NORMAL", TYPE_GRADIENT, "Module Body \u2014 Front (Top \u2192 Bottom)", "Module Bodies",
         "Module body, front. Top and bottom colour of module bodies face up."},
        {"NODE_BG_GRADIENT_FLIPPED", TYPE_GRADIENT, "Module Body \u2014 Back / Flipped (Top \u2192 Bottom)",
         "Module Bodies", "Module body, back. Top and bottom colour of flipped modules (the back panel)."},
        {"COLOR_NODE_SEAM_SHADOW", TYPE_COLOR_ALPHA, "Module Header Seam Shadow", "Module Bodies",
         "Module header seam shadow. The line between a module's title bar and its body."},
        {"NODE_CORNER_RADIUS", TYPE_INT, "Module Corner Radius", "Module Bodies",
         "Module corner radius (px). Controls how rounded every module body's corners are. 0 = perfectly "
         "sharp / rectangular; higher values = increasingly pillowy. Affects the body outline, the selection "
         "border, the drop shadow silhouette, and the hit-test shape (so very large values shrink the "
         "clickable area near the corners). 8 is the shipped default."},
        {"COLOR_VIZ_BG", TYPE_COLOR, "Visualizer Background", "Visualizers",
         "Visualizer background. Behind scope, spectrum and meter traces."},
        {"COLOR_VIZ_GRID", TYPE_COLOR_ALPHA, "Visualizer Grid", "Visualizers",
         "Visualizer grid. The plot grids of the displays."},
        {"COLOR_VIZ_INDICATOR", TYPE_COLOR_ALPHA, "Visualizer Indicator", "Visualizers",
         "Visualizer indicator. Level markers and cursor lines."},
        {"COLOR_PIANO_KEY_WHITE", TYPE_COLOR, "Piano Roll: White-Key Row", "Piano Roll",
         "Piano roll white-key rows. The lanes of the white keys."},
        {"COLOR_PIANO_KEY_BLACK", TYPE_COLOR, "Piano Roll: Black-Key Row", "Piano Roll",
         "Piano roll black-key rows. The lanes of the black keys."},
        {"COLOR_PIANO_C_ROW_TINT", TYPE_COLOR_ALPHA, "Piano Roll: C-Row Tint", "Piano Roll",
         "Piano roll C-row tint. An overlay on every C row."},
        {"COLOR_PIANO_GRID_SUBBEAT", TYPE_COLOR_ALPHA, "Piano Roll: Sub-Beat Grid", "Piano Roll",
         "Piano roll sub-beat grid. The grid lines between beats."},
        {"COLOR_PIANO_PLAYHEAD", TYPE_COLOR_ALPHA, "Piano Roll: Playhead Line", "Piano Roll",
         "Piano roll playhead. The playhead line."},
        {"COLOR_PIANO_PLAYHEAD_MARKER", TYPE_COLOR_ALPHA, "Piano Roll: Playhead Marker", "Piano Roll",
         "Piano roll playhead marker. The marker atop the playhead."},
        {"COLOR_PIANO_PLAYHEAD_SNAP", TYPE_COLOR_ALPHA, "Piano Roll: Playhead Snap Preview", "Piano Roll",
         "Piano roll snap preview. The ghost line shown while the playhead is dragged with snapping."},
        {"COLOR_PIANO_NOTE_SELECTED", TYPE_COLOR_ALPHA, "Piano Roll: Selected Note", "Piano Roll",
         "Piano roll selected note. An overlay on selected notes."},
        {"COLOR_PIANO_NOTE_VELOCITY_BAR", TYPE_COLOR_ALPHA, "Piano Roll: Velocity Bar", "Piano Roll",
         "Piano roll velocity bar. The bars that show note velocities."},
        {"COLOR_PATTERN_PLAYHEAD", TYPE_COLOR_ALPHA, "Pattern Sequencer: Playhead", "Sequencers",
         "Pattern sequencer playhead. The column of the playing step."},
        {"COLOR_TRACKER_CURSOR", TYPE_COLOR_ALPHA, "Tracker: Cursor", "Sequencers",
         "Tracker cursor. The tracker's edit cursor."},
        {"KNOB_STYLE", TYPE_KNOB_STYLE, "Knob Style", "Style", "Knob style. The look of every knob."},
        {"BUTTON_STYLE", TYPE_BUTTON_STYLE, "Button Style", "Style",
         "Button style. The look of every on/off switch."},
        {"TOGGLE_STYLE", TYPE_BUTTON_STYLE, "Toggle Style", "Style",
         "Toggle style. The look of push-button controls, styled apart from the switches from the same set of "
         "styles."},
        {"LED_STYLE", TYPE_LED_STYLE, "LED Style", "Style", "LED style. The look of every status LED."},
        {"TRIGGER_STYLE", TYPE_TRIGGER_STYLE, "Trigger Style", "Style",
         "Trigger style. The look of every momentary trigger button."},
        {"FONT_APP", TYPE_FONT, "App Font (Body UI)", "Style",
         "Body font. Used for ordinary interface text. \"system\" is the platform's UI font, \"system-mono\" "
         "the monospace font."},
        {"FONT_HEADER", TYPE_FONT, "Header Font (Module Titles)", "Style",
         "Header font. Used for module title bars and big section headers. Often bolder or more "
         "display-leaning than the body font."},
        {"FONT_MONO", TYPE_FONT, "Monospace Font (Numerics)", "Style",
         "Monospace font. Numeric readouts, the log window, tracker cells and byte tables."},
    };
    return table;
}

// Gives the order of the categories independently of the row order. A new section name used in
// rows() has to be added here too, otherwise its keys are left out of the categories.
const std::vector<const char*>& section_order() {
    static const std::vector<const char*> order = {
        "Backgrounds", "Surfaces & Borders", "Breadcrumb", "Icons",       "Ports",      "Text", "Tooltips",
        "Accents",     "Module Bodies",      "Visualizers", "Piano Roll", "Sequencers", "Style"};
    return order;
}

// Derives the parts of the schema from rows(), so a new themable key needs just a new row, plus a
// range if it is a bounded integer. The result is unchecked; checked_schema() passes it to
// _validate before anyone else sees it.
Schema build() {
    Schema s;
    for (const Row& r : rows()) {
        // key_types is a sequence and keeps the table order, while the label and tooltip are
        // stored for lookup by key.
        s.key_types.emplace_back(r.key, r.type);
        s.friendly_names[r.key] = QString::fromUtf8(r.label);
        s.tooltips[r.key] = QString::fromUtf8(r.tooltip);
    }
    for (const char* section : section_order()) {
        std::vector<std::string> keys;
        // Scans the whole table once per section, so the rows of a section need not stand together
        // and still keep their relative order. Wrapping in std::string compares the text;
        // comparing the two char pointers would depend on whether the compiler merges equal
        // literals.
        for (const Row& r : rows())
            if (std::string(r.section) == section) keys.emplace_back(r.key);
        s.categories.emplace_back(QString::fromUtf8(section), std::move(keys));
    }
    // Constants known to the schema but not open to theming. They must not appear in rows();
    // _validate rejects any overlap. Names can be close: COLOR_CONTROL belongs here, while
    // COLOR_CONTROL_DARK is themable.
    s.functional_keys = {"COLOR_AUDIO",           "COLOR_MONO_AUDIO",      "COLOR_CONTROL",
                         "COLOR_MONO_CTRL",       "COLOR_MIDI",            "COLOR_WT",
                         "COLOR_ERROR",           "COLOR_ERROR_BG",        "COLOR_WARNING",
                         "COLOR_HARDWARE_HEADER", "COLOR_HARDWARE_BORDER", "COLOR_VALIDATION_REJECT"};
    // Both ends are allowed values: a grid thickness of 1 or 8 passes, 0 or 9 does not. A TYPE_INT
    // key without an entry here accepts whole numbers without a range test.
    s.int_ranges = {{"GRID_THICKNESS", {1, 8}}, {"NODE_CORNER_RADIUS", {0, 24}}};
    return s;
}

// Formats keys for an error message, for example ['A', 'B']. The order comes from std::set, so the
// same problem gives the same text whatever the table order.
std::string joined_sorted(const std::set<std::string>& keys) {
    std::string out = "[";
    bool first = true;
    for (const std::string& k : keys) {
        // The separator goes before each key except the first, which leaves no trailing comma.
        if (!first) out += ", ";
        out += "'" + k + "'";
        first = false;
    }
    return out + "]";
}

const Schema& checked_schema() {
    // The language runs this initialiser once, even when several threads arrive together. If
    // _validate throws, the static stays uninitialised, so the exception reaches the caller and
    // the next call builds and checks again.
    static const Schema s = [] {
        Schema built = build();
        _validate(built);
        return built;
    }();
    return s;
}

}  // namespace

// Compares the key sets of the schema's parts and returns one message per kind of mismatch, or an
// empty list when they agree. It takes the schema as a parameter and throws nothing of its own, so
// it can also examine a schema that did not come from build(). For one that did, labels and
// tooltips come from the same rows as the types, which leaves a wrong section name or an overlap
// with the functional keys as the mistakes it can meet.
std::vector<std::string> find_problems(const Schema& s) {
    std::set<std::string> typed, categorized, named, tipped, functional;
    for (const auto& kt : s.key_types) typed.insert(kt.first);
    // Flattens the sections into one set; which section a key belongs to plays no part in the
    // comparison.
    for (const auto& section : s.categories) categorized.insert(section.second.begin(), section.second.end());
    for (const auto& n : s.friendly_names) named.insert(n.first);
    for (const auto& t : s.tooltips) tipped.insert(t.first);
    functional.insert(s.functional_keys.begin(), s.functional_keys.end());

    // Returns the keys of a that are not in b: {A, B} minus {B, C} gives {A}. std::set_difference
    // needs both inputs sorted, which std::set guarantees.
    auto minus = [](const std::set<std::string>& a, const std::set<std::string>& b) {
        std::set<std::string> out;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
        return out;
    };
    // Themable and functional keys must be disjoint, so here the shared keys are the problem, not
    // the missing ones.
    std::set<std::string> both;
    std::set_intersection(typed.begin(), typed.end(), functional.begin(), functional.end(),
                          std::inserter(both, both.end()));

    // Argument order decides the meaning: minus(typed, categorized) finds themable keys that no
    // section shows, and the swapped call finds section entries that have no type.
    const std::vector<std::pair<const char*, std::set<std::string>>> findings = {
        {"keys typed but not in any category: ", minus(typed, categorized)},
        {"keys in CATEGORIES but not typed: ", minus(categorized, typed)},
        {"keys without FRIENDLY_NAMES entry: ", minus(typed, named)},
        {"keys without TOOLTIPS entry: ", minus(typed, tipped)},
        {"TOOLTIPS keys not in AESTHETIC_KEYS: ", minus(tipped, typed)},
        {"keys in both AESTHETIC and FUNCTIONAL: ", both},
    };
    // Empty findings are skipped, so an empty result means that every comparison passed. _validate
    // relies on this.
    std::vector<std::string> problems;
    for (const auto& f : findings)
        if (!f.second.empty()) problems.push_back(f.first + joined_sorted(f.second));
    return problems;
}

// Turns the findings into one exception that lists them all, one per indented line, so several
// table mistakes can be corrected in one go. Returns quietly when there are none.
void _validate(const Schema& s) {
    const std::vector<std::string> problems = find_problems(s);
    if (problems.empty()) return;
    std::string text = "theme_schema inconsistent:";
    for (const std::string& p : problems) text += "\n  " + p;
    throw SchemaError(text);
}

// The other lookups go through here rather than through build(), which ensures that they see a
// schema that passed _validate. Any of them can therefore throw SchemaError if the table is
// inconsistent.
const Schema& schema() { return checked_schema(); }

const std::vector<std::pair<std::string, std::string>>& KEY_TYPES() { return schema().key_types; }

const std::vector<std::string>& AESTHETIC_KEYS() {
    // The names are copied out of key_types once, in table order, so callers can hold the returned
    // reference.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto& kt : schema().key_types) out.push_back(kt.first);
        return out;
    }();
    return keys;
}

const std::vector<std::string>& FUNCTIONAL_KEYS() { return schema().functional_keys; }

// Searches the table in order and returns an empty text for a key that is not themable, including
// the functional ones. is_aesthetic and check_value depend on that empty text.
std::string type_of(const std::string& key) {
    for (const auto& kt : schema().key_types)
        if (kt.first == key) return kt.second;
    return {};
}

bool is_aesthetic(const std::string& key) { return !type_of(key).empty(); }

// Not the opposite of is_aesthetic: for a key the schema does not know, both return false.
bool is_functional(const std::string& key) {
    const auto& f = schema().functional_keys;
    return std::find(f.begin(), f.end(), key) != f.end();
}

// No value means that no limits are recorded, either because the key is not a bounded integer or
// because it is unknown. The pair is lowest, highest, both included.
std::optional<std::pair<int, int>> int_range(const std::string& key) {
    const auto& ranges = schema().int_ranges;
    auto it = ranges.find(key);
    if (it == ranges.end()) return std::nullopt;
    return it->second;
}

// Falls back to the key itself, so an unknown key still gives something readable to show.
// tooltip() returns an empty text in that case.
QString friendly_name(const std::string& key) {
    const auto& names = schema().friendly_names;
    auto it = names.find(key);
    return it == names.end() ? QString::fromStdString(key) : it->second;
}

QString tooltip(const std::string& key) {
    const auto& tips = schema().tooltips;
    auto it = tips.find(key);
    return it == tips.end() ? QString() : it->second;
}

// Accepts '#' followed by six hex digits in either case, or by eight when with_alpha is set.
// "#1A2B3C" passes both ways, "#801A2B3C" only with alpha, and the short form "#ABC" is refused.
bool is_color_text(const std::string& text, bool with_alpha) {
    // The empty test has to come first: it protects text[0], and it keeps size() - 1 below from
    // wrapping round to a huge number.
    if (text.empty() || text[0] != '#') return false;
    const size_t digits = text.size() - 1;
    if (digits != 6 && !(with_alpha && digits == 8)) return false;
    // The cast is needed because std::isxdigit is undefined for negative values, which a plain
    // char can hold for bytes outside ASCII.
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Returns an empty text when the value suits the key, otherwise a short reason. It only judges:
// nothing is converted, clamped or stored. Functional and unknown keys are refused before the
// value is looked at. A type that matches none of the branches ends at the last return, where any
// non-empty string passes; whether a style of that name exists is not tested here.
std::string check_value(const std::string& key, const nlohmann::ordered_json& value) {
    const std::string type = type_of(key);
    if (type.empty()) return "not a themable key";
    // is_string() must be tested first, because get_ref throws when the JSON value holds another
    // type.
    auto color_ok = [&value](bool alpha) {
        return value.is_string() && is_color_text(value.get_ref<const std::string&>(), alpha);
    };
    if (type == TYPE_COLOR) return color_ok(false) ? "" : "expected a #RRGGBB colour";
    // The six-digit form stays valid for alpha keys, so a theme may leave the alpha byte out.
    if (type == TYPE_COLOR_ALPHA) return color_ok(true) ? "" : "expected a #AARRGGBB or #RRGGBB colour";
    if (type == TYPE_GRADIENT) {
        // Needs exactly two entries, top then bottom, both without alpha. One colour, three
        // colours or an eight-digit entry fails the whole value.
        const bool ok = value.is_array() && value.size() == 2 &&
                        std::all_of(value.begin(), value.end(), [](const nlohmann::ordered_json& c) {
                            return c.is_string() && is_color_text(c.get_ref<const std::string&>(), false);
                        });
        return ok ? "" : "expected two #RRGGBB colours [top, bottom]";
    }
    if (type == TYPE_BOOL) return value.is_boolean() ? "" : "expected true or false";
    if (type == TYPE_INT) {
        // Decided by the JSON number type, not by its size: 3 goes on to the range test, while 3.0
        // is stored as a floating-point number and is refused.
        if (!value.is_number_integer() && !value.is_number_unsigned()) return "expected a whole number";
        const auto range = int_range(key);
        // Read as long long so that large numbers are compared with the int limits without first
        // being cut to int. For GRID_THICKNESS, 9 gives "expected a whole number from 1 to 8".
        const long long v = value.get<long long>();
        if (range && (v < range->first || v > range->second))
            return "expected a whole number from " + std::to_string(range->first) + " to " +
                   std::to_string(range->second);
        return "";
    }
    if (type == TYPE_FONT) {
        // The family goes into stylesheets: no quotes, braces or semicolons.
        if (value.is_null()) return "";
        // null was accepted above, so a font entry may hold no name at all; other non-string
        // values stop here, before get_ref could throw.
        if (!value.is_string()) return "expected a font name";
        const std::string& name = value.get_ref<const std::string&>();
        // The limit of 200 counts bytes, so a name with non-ASCII letters reaches it with fewer
        // characters. Backslashes, angle brackets, backticks and control characters such as line
        // breaks are refused as well, since they too could end or alter the surrounding stylesheet
        // text.
        const bool clean = name.size() <= 200 && std::none_of(name.begin(), name.end(), [](char ch) {
                               return std::iscntrl(static_cast<unsigned char>(ch)) ||
                                      std::string("\"'`;{}\\<>").find(ch) != std::string::npos;
                           });
        return clean ? "" : "expected a font name without quotes, braces or semicolons";
    }
    // The four style kinds: a style name.
    return value.is_string() && !value.get_ref<const std::string&>().empty() ? "" : "expected a style name";
}

}  // namespace duderev::theme_schema
