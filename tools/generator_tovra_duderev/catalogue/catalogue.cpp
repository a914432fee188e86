/*
 * Defines the module catalogue: small builder functions describe ports, controls and blueprints,
 * and the registry gathers them into a tree of categories. The tree is built on first use from the
 * contributor functions in category_sources, and wrapping a blueprint in a CatalogueItem is the
 * step that settles its engine indexes. A flat index, also built once, walks that tree and keeps
 * pointers into it for the lookups by name, type and path. Registry and index are never changed
 * afterwards, so those pointers stay good for the life of the program. The same data is exported
 * as JSON by assistant_spec_map.
 */
#include "catalogue.h"

#include <QHash>

#include <nlohmann/json.hpp>

#include <utility>

namespace duderev::catalogue {

// ---------------------------------------------------------------- ports

namespace {

struct PortTypeText {
    PortType type;
    const char* text;
};

// Used for both directions of the conversion, so a new port type needs just one row here. Without
// it, the type would be written as "audio" and its name wouldn't be recognised.
constexpr PortTypeText kPortTypeTexts[] = {
    {PortType::Audio, "audio"}, {PortType::Control, "control"}, {PortType::Midi, "midi"},
    {PortType::Wt, "wt"},       {PortType::Smp, "smp"},         {PortType::Spectrum, "spectrum"},
};

PortSpec port(const QString& name, PortType type) {
    PortSpec p;
    p.name = name;
    p.type = type;
    return p;
}

}  // namespace

QString port_type_name(PortType type) {
    for (const PortTypeText& t : kPortTypeTexts) {
        if (t.type == type) return QString::fromLatin1(t.text);
    }
    return QStringLiteral("audio");
}

// The match is exact and case-sensitive, so "Audio" gives nothing. Unlike port_type_name, there is
// no fallback, and the caller can tell an unknown name from real audio.
std::optional<PortType> port_type_from_name(const QString& text) {
    for (const PortTypeText& t : kPortTypeTexts) {
        if (text == QLatin1String(t.text)) return t.type;
    }
    return std::nullopt;
}

PortSpec audio(const QString& name) { return port(name, PortType::Audio); }
PortSpec control(const QString& name) { return port(name, PortType::Control); }
PortSpec midi(const QString& name) { return port(name, PortType::Midi); }
PortSpec wt(const QString& name) { return port(name, PortType::Wt); }
PortSpec smp(const QString& name) { return port(name, PortType::Smp); }
PortSpec spectrum(const QString& name) { return port(name, PortType::Spectrum); }

std::vector<PortSpec> voice_inlets() {
    return {control(QStringLiteral("V/Oct")), control(QStringLiteral("Gate")), control(QStringLiteral("Vel"))};
}
std::vector<PortSpec> stereo_ports() { return {audio(QStringLiteral("L")), audio(QStringLiteral("R"))}; }

// Has an empty name and is marked bare, which makes assistant_spec_map leave it out of the port
// lists.
PortSpec bare_port(PortType type) {
    PortSpec p = port(QString(), type);
    p.bare = true;
    return p;
}

// ---------------------------------------------------------------- widgets

namespace {

struct WidgetText {
    WidgetKind kind;
    const char* text;
};

// Read in both directions, like the port table. A kind without a row would be written as "knob"
// and come back as a knob.
constexpr WidgetText kWidgetTexts[] = {
    {WidgetKind::Knob, "knob"},
    {WidgetKind::Combo, "combo"},
    {WidgetKind::Switch, "switch"},
    {WidgetKind::Button, "button"},
    {WidgetKind::Trigger, "trigger"},
    {WidgetKind::Led, "led"},
    {WidgetKind::Text, "text"},
    {WidgetKind::PagedText, "paged_text"},
    {WidgetKind::LineEdit, "line_edit"},
    {WidgetKind::StringCombo, "string_combo"},
    {WidgetKind::File, "file"},
    {WidgetKind::MidiPort, "midi_port"},
    {WidgetKind::MidiOutputPort, "midi_output_port"},
    {WidgetKind::Icon, "icon"},
};

}  // namespace

QString widget_name(WidgetKind kind) {
    for (const WidgetText& w : kWidgetTexts) {
        if (w.kind == kind) return QString::fromLatin1(w.text);
    }
    return QStringLiteral("knob");
}

// Unknown text gives a knob without any signal, so a caller that must reject bad names has to
// check them itself.
WidgetKind widget_from_name(const QString& text) {
    for (const WidgetText& w : kWidgetTexts) {
        if (text == QLatin1String(w.text)) return w.kind;
    }
    return WidgetKind::Knob;
}

// ---------------------------------------------------------------- parameter builders

ParamSpec& ParamSpec::tip(const QString& t) {
    // Like the other builder methods, this changes the object in place and returns it, so calls
    // can be chained on a freshly built control.
    tooltip = t;
    return *this;
}

ParamSpec& ParamSpec::show(const QString& selector, QList<int> allowed) {
    // Appends, so a second call adds a further condition and keeps the first.
    show_if.push_back(Condition{selector, std::move(allowed)});
    return *this;
}

ParamSpec& ParamSpec::in_slot(int key) {
    // Both overloads write the same field, so a control has either a number or a text as its slot
    // key, and the last call wins.
    slot = key;
    return *this;
}

ParamSpec& ParamSpec::in_slot(const QString& key) {
    slot = key;
    return *this;
}

ParamSpec& ParamSpec::row() {
    new_row = true;
    return *this;
}

ParamSpec& ParamSpec::span(int columns) {
    col_span = columns;
    return *this;
}

ParamSpec& ParamSpec::no_random() {
    randomize = false;
    return *this;
}

ParamSpec& ParamSpec::no_snapshot() {
    snapshot = false;
    return *this;
}

ParamSpec& ParamSpec::log_taper() {
    log = true;
    return *this;
}

ParamSpec& ParamSpec::integer() {
    is_int = true;
    return *this;
}

ParamSpec& ParamSpec::at_least(const QString& sibling) {
    // Stores only the sibling's name. Nothing here checks that a control of that name exists, so a
    // renamed sibling must be renamed here too.
    clip_min = sibling;
    return *this;
}

ParamSpec& ParamSpec::at_most(const QString& sibling) {
    clip_max = sibling;
    return *this;
}

ParamSpec& ParamSpec::labels(QStringList option_labels) {
    // Replaces the whole list, including options given earlier to combo or toggle, which use the
    // same field.
    options = std::move(option_labels);
    return *this;
}

ParamSpec& ParamSpec::save_preset(const QString& mode) {
    savable = true;
    save_mode = mode;
    return *this;
}

ParamSpec& ParamSpec::with_steppers() {
    steppers = true;
    return *this;
}

namespace {

// Sets the four fields that all controls share and leaves the rest at the defaults of ParamSpec.
// The builders below add only what their kind needs.
ParamSpec control_entry(const QString& name, int idx, WidgetKind kind, QVariant val) {
    ParamSpec p;
    p.name = name;
    p.engine_idx = idx;
    p.widget = kind;
    p.val = std::move(val);
    return p;
}

}  // namespace

ParamSpec knob(const QString& name, int idx, double val, double min, double max,
               const QString& unit) {
    ParamSpec p = control_entry(name, idx, WidgetKind::Knob, val);
    p.min = min;
    p.max = max;
    p.unit = unit;
    return p;
}

ParamSpec combo(const QString& name, int idx, int val, QStringList options) {
    // The chosen option is stored as a double, as a knob's value is, so val holds the same type
    // for all numeric controls.
    ParamSpec p = control_entry(name, idx, WidgetKind::Combo, double(val));
    p.options = std::move(options);
    return p;
}

ParamSpec toggle(const QString& name, int idx, int val, QStringList labels) {
    // The labels go into options, the field a combo uses for its choices, so code that lists
    // options covers switches as well.
    ParamSpec p = control_entry(name, idx, WidgetKind::Switch, double(val));
    p.options = std::move(labels);
    return p;
}

ParamSpec button(const QString& name, int idx, int val) {
    return control_entry(name, idx, WidgetKind::Button, double(val));
}

ParamSpec trigger(const QString& name, int idx) {
    return control_entry(name, idx, WidgetKind::Trigger, 0.0);
}

ParamSpec led(const QString& name, int idx) {
    return control_entry(name, idx, WidgetKind::Led, 0.0);
}

ParamSpec text(const QString& name, int idx, const QString& val) {
    return control_entry(name, idx, WidgetKind::Text, val);
}

ParamSpec paged_text(const QString& name, int idx, int pages, int rows) {
    // The text starts out empty; pages and rows are kept as given, without a range check.
    ParamSpec p = control_entry(name, idx, WidgetKind::PagedText, QString());
    p.pages = pages;
    p.rows = rows;
    return p;
}

ParamSpec line_edit(const QString& name, int idx, const QString& val) {
    return control_entry(name, idx, WidgetKind::LineEdit, val);
}

ParamSpec string_combo(const QString& name, int idx, const QString& val) {
    return control_entry(name, idx, WidgetKind::StringCombo, val);
}

ParamSpec file_picker(const QString& name, int idx, const QString& val) {
    return control_entry(name, idx, WidgetKind::File, val);
}

ParamSpec midi_port(const QString& name, int idx) {
    return control_entry(name, idx, WidgetKind::MidiPort, -1.0);
}

ParamSpec midi_output_port(const QString& name, int idx) {
    return control_entry(name, idx, WidgetKind::MidiOutputPort, -1.0);
}

ParamSpec icon(const QString& icon_id) {
    // An icon has no name, no value and no engine index. Lookups and index numbering therefore
    // have to skip it, which they do through is_icon().
    ParamSpec p = control_entry(QString(), kAutoIndex, WidgetKind::Icon, QVariant());
    p.icon = icon_id;
    return p;
}

// The chain returns a reference to a temporary, but returning by value copies it before the
// temporary ends. Returning a reference from here would leave it dangling.
ParamSpec power_button(const QString& tip) { return button(QStringLiteral("Power"), 0, 1).no_random().tip(tip); }

// Starts on "Mono", the option at index 0.
ParamSpec mono_stereo(int idx, const QString& tip) {
    return combo(QStringLiteral("Mode"), idx, 0, {QStringLiteral("Mono"), QStringLiteral("Stereo")})
        .no_random()
        .no_snapshot()
        .tip(tip);
}

// ---------------------------------------------------------------- blueprints

const ParamSpec* Blueprint::param_named(const QString& wanted) const {
    // Icons have empty names, so without the is_icon() test a search for an empty name would find
    // one. If a name occurs twice, the first control wins.
    for (const ParamSpec& p : params) {
        if (!p.is_icon() && p.name == wanted) return &p;
    }
    return nullptr;
}

// Gives the position in params with icons counted, which is not the engine index. For an icon
// followed by A and B, the position of B is 2, while its automatic engine index is 1.
int Blueprint::param_position(const QString& wanted) const {
    for (size_t i = 0; i < params.size(); ++i) {
        if (!params[i].is_icon() && params[i].name == wanted) return int(i);
    }
    return -1;
}

// Engine indexes may still be kAutoIndex in the result. They are settled when the blueprint is
// wrapped in a CatalogueItem.
Blueprint blueprint(const QString& name, int type, std::initializer_list<flag::Flag> flags,
                    const QString& description, std::vector<PortSpec> inlets,
                    std::vector<PortSpec> outlets, std::vector<ParamSpec> params) {
    Blueprint b;
    b.name = name;
    b.type = type;
    b.description = description;
    b.inlets = std::move(inlets);
    b.outlets = std::move(outlets);
    b.params = std::move(params);
    // Flags are applied in the order given, so of has_randomizer and no_randomizer the later one
    // counts.
    for (flag::Flag f : flags) {
        switch (f) {
            case flag::has_randomizer: b.has_randomizer = true; break;
            case flag::no_randomizer: b.has_randomizer = false; break;
            case flag::no_export: b.export_ = false; break;
            case flag::export_true: b.export_ = true; break;
            case flag::has_keyboard: b.has_keyboard = true; break;
            // Assigns 1 and doesn't add, so repeating the flag makes the module no wider.
            case flag::extra_width_col: b.extra_width_cols = 1; break;
            case flag::wide_module: b.wide_module = true; break;
            case flag::param_overflow: b.param_overflow = true; break;
            case flag::collapse_hidden_rows: b.collapse_hidden_rows = true; break;
            case flag::strict_mono: b.strict_mono = true; break;
            case flag::passive: b.passive = true; break;
            case flag::poly_absorber: b.poly_absorber = true; break;
            case flag::force_poly: b.force_poly = true; break;
            case flag::root_only: b.root_only = true; break;
            case flag::capsule_only: b.capsule_only = true; break;
            case flag::singleton: b.singleton = true; break;
        }
    }
    return b;
}

// Puts the port roles below the summary as bulleted sections. With one inlet "In" and no outlets,
// the text is the summary, a blank line, "Inlets:" and one bullet; the outlet heading is left out.
QString describe(const QString& summary, const PortRoles& inlets, const PortRoles& outlets) {
    QString out = summary;
    auto section = [&out](const char* heading, const PortRoles& roles) {
        if (roles.empty()) return;
        out += QStringLiteral("\n\n") + QLatin1String(heading);
        for (const auto& [port_name, role] : roles) {
            out += QStringLiteral("\n\u2022 ") + port_name + QStringLiteral(": ") + role;
        }
    };
    section("Inlets:", inlets);
    section("Outlets:", outlets);
    return out;
}

// ---------------------------------------------------------------- the tree

CatalogueItem::CatalogueItem(Blueprint module) : name(module.name) {
    // A control without an explicit engine index takes its position among the
    // module's non-icon controls.
    int position = 0;
    // Explicit indexes use up a position too. For A automatic, an icon, B with index 5 and C
    // automatic, the results are A 0, B 5 and C 2. Inserting a control therefore shifts the
    // automatic indexes after it.
    for (ParamSpec& p : module.params) {
        if (p.is_icon()) continue;
        if (p.engine_idx == kAutoIndex) p.engine_idx = position;
        ++position;
    }
    // Done last, since the indexes can't be changed once the blueprint is const. Copies of the
    // item share this one object, so its address survives when items are copied or moved between
    // vectors.
    blueprint = std::make_shared<const Blueprint>(std::move(module));
}

// A group leaves blueprint unset and owns its children by value.
CatalogueItem::CatalogueItem(QString group_name, std::vector<CatalogueItem> items)
    : name(std::move(group_name)), children(std::move(items)) {}

CatalogueItem subcategory(const QString& name, std::vector<CatalogueItem> items) {
    return CatalogueItem(name, std::move(items));
}

namespace {

using Contributor = std::vector<CatalogueItem> (*)();

// Holds functions, not finished items, so listing the categories doesn't build any modules.
struct CategorySource {
    const char* name;
    std::vector<Contributor> contributors;
};

// Catalogue order: the categories, and inside each the contributors in turn.
const std::vector<CategorySource>& category_sources() {
    // Several contributors can fill one category: under "Instruments" the drums come before the
    // synths.
    static const std::vector<CategorySource> sources = {
        {"Effects", {catalogue_effects}},
        {"Envelopes", {catalogue_envelopes}},
        {"Filters", {catalogue_filters}},
        {"Instruments", {catalogue_drums, catalogue_synths}},
        {"IO", {catalogue_io}},
        {"LFOs", {catalogue_lfos}},
        {"Meters", {catalogue_meters}},
        {"MIDI", {catalogue_midi}},
        {"Mixers", {catalogue_mixers}},
        {"Oscillators", {catalogue_oscillators}},
        {"Samplers", {catalogue_samplers}},
        {"Scripts", {catalogue_scripts}},
        {"Sequencers", {catalogue_sequencers}},
        {"Utilities", {catalogue_utilities}},
    };
    return sources;
}

std::vector<CatalogueItem> build_registry() {
    std::vector<CatalogueItem> categories;
    for (const CategorySource& source : category_sources()) {
        std::vector<CatalogueItem> items;
        for (Contributor contribute : source.contributors) {
            // The returned vector is a temporary that lives until the loop ends, so its items can
            // be moved out instead of copied.
            for (CatalogueItem& item : contribute()) items.push_back(std::move(item));
        }
        categories.emplace_back(QString::fromLatin1(source.name), std::move(items));
    }
    return categories;
}

// in_order keeps every blueprint, including those that share a name, while by_name and paths hold
// only the first of each name. The pointers refer to blueprints owned by the registry.
struct FlatIndex {
    std::vector<const Blueprint*> in_order;
    QHash<QString, const Blueprint*> by_name;
    QHash<QString, QStringList> paths;
};

const FlatIndex& flat_index() {
    static const FlatIndex index = [] {
        FlatIndex built;
        QStringList path;
        // Asks for the registry first, which builds it if needed. Contributors must therefore not
        // use the lookups below while the registry is being built, or the static initialisation
        // would re-enter itself.
        walk_blueprints(MODULE_REGISTRY(), [&built](const Blueprint& b, const QStringList& at) {
            built.in_order.push_back(&b);
            // One test guards both inserts, so the blueprint and the path found for a name belong
            // to the same entry.
            if (!built.by_name.contains(b.name)) {
                built.by_name.insert(b.name, &b);
                built.paths.insert(b.name, at);
            }
        }, path);
        return built;
    }();
    return index;
}

}  // namespace

// Built on the first call and kept until the program ends. Initialisation of a local static is
// thread-safe, so two first callers can't build it twice.
const std::vector<CatalogueItem>& MODULE_REGISTRY() {
    static const std::vector<CatalogueItem> registry = build_registry();
    return registry;
}

// Reads the source table instead of the registry, so asking for the names doesn't trigger the full
// build.
const QStringList& category_names() {
    static const QStringList names = [] {
        QStringList out;
        for (const CategorySource& source : category_sources()) out << QString::fromLatin1(source.name);
        return out;
    }();
    return names;
}

const std::vector<const Blueprint*>& all_blueprints() { return flat_index().in_order; }

// Keeps catalogue order and doesn't remove repeated names.
QStringList blueprint_names() {
    QStringList names;
    for (const Blueprint* b : all_blueprints()) names << b->name;
    return names;
}

// Exact and case-sensitive; an unknown name gives a null pointer that the caller must check.
const Blueprint* find_blueprint(const QString& name) {
    return flat_index().by_name.value(name, nullptr);
}

// Scans in catalogue order, so if two blueprints share a type number, the earlier one is returned.
// The cost grows with the size of the catalogue, unlike the hashed lookup by name.
const Blueprint* find_blueprint_by_type(int type) {
    for (const Blueprint* b : all_blueprints()) {
        if (b->type == type) return b;
    }
    return nullptr;
}

// Returns an empty list for an unknown name.
QStringList blueprint_path(const QString& name) { return flat_index().paths.value(name); }

// Builds a new object on each call, keyed by lower-case module name. The ordered JSON type keeps
// catalogue order for the modules and insertion order for their fields.
nlohmann::ordered_json assistant_spec_map() {
    using Json = nlohmann::ordered_json;
    auto ports = [](const std::vector<PortSpec>& list) {
        Json out = Json::array();
        for (const PortSpec& p : list) {
            if (p.bare) continue;
            // The outer braces hold two key and value pairs, which the JSON library reads as one
            // object, so each port adds a single element to the array.
            out.push_back({{"name", p.name.toStdString()}, {"type", port_type_name(p.type).toStdString()}});
        }
        return out;
    };
    Json map = Json::object();
    for (const Blueprint* b : all_blueprints()) {
        const std::string key = b->name.toLower().toStdString();
        // Names that differ only in case share a key. The first one in catalogue order stays, as
        // in the flat index.
        if (map.contains(key)) continue;
        Json params = Json::array();
        for (const ParamSpec& p : b->params) {
            if (p.is_icon()) continue;
            Json entry = {{"name", p.name.toStdString()}, {"widget", widget_name(p.widget).toStdString()}};
            // Only knobs get a range, so a reader must expect min and max to be absent for the
            // other kinds.
            if (p.widget == WidgetKind::Knob) {
                entry["min"] = p.min;
                entry["max"] = p.max;
            }
            // Covers combos and switches alike, as both keep their labels in options. The field is
            // left out, not written as an empty list, when there are none.
            if (!p.options.isEmpty()) {
                Json options = Json::array();
                for (const QString& o : p.options) options.push_back(o.toStdString());
                entry["options"] = options;
            }
            params.push_back(entry);
        }
        map[key] = {{"name", b->name.toStdString()},
                    {"type", b->type},
                    {"inlets", ports(b->inlets)},
                    {"outlets", ports(b->outlets)},
                    {"params", params},
                    {"root_only", b->root_only},
                    {"singleton", b->singleton}};
    }
    return map;
}

// ---------------------------------------------------------------- shared lists

const std::vector<QStringList>& SWAP_PORT_SYNONYMS() {
    // A name may stand in several sets, and membership doesn't chain: "In" shares a set with "L",
    // and "L" shares one with "Out", yet no set holds both "In" and "Out". Merging sets that
    // overlap would make inputs and outputs synonyms.
    static const std::vector<QStringList> sets = {
        {"In", "L"},
        {"L", "Mix", "Out", "Sum", "Out L"},
        {"GR", "GR L"},
        {"LP", "LP L"},
        {"HP", "HP L"},
        {"BP", "BP L"},
        {"Notch", "Notch L"},
        {"Carrier", "Carrier L"},
        {"In 1", "In L"},
        {"In 2", "Mod L"},
        {"1", "1L", "1R"},
        {"2", "2L", "2R"},
        {"3", "3L", "3R"},
        {"4", "4L", "4R"},
        {"5", "5L", "5R"},
        {"6", "6L", "6R"},
        {"7", "7L", "7R"},
        {"In", "In 1"},
        {"Mod", "Mod 1"},
        {"L", "L 1"},
        {"R", "R 1"},
        {"In 1", "L 1"},
        {"In 2", "L 2"},
        {"In 3", "L 3"},
        {"In 4", "L 4"},
        {"In 5", "L 5"},
        {"Poly", "Poly 1"},
        {"Mono", "Mono 1"},
        {"Out", "Out 1"},
        {"Out 1", "L 1"},
        {"Out 2", "L 2"},
        {"Out 3", "L 3"},
        {"Out 4", "L 4"},
        {"1", "1 L"},
        {"2", "2 L"},
        {"3", "3 L"},
        {"4", "4 L"},
    };
    return sets;
}

const QStringList& TEMPO_DIVISIONS() {
    // Runs from long to short, and from 1/2 to 1/64 each plain value is followed by its D and T
    // forms. Positions matter to code that stores an index: "1/4" is at 10, and a label inserted
    // before it would move it.
    static const QStringList labels = {
        "64/1", "32/1",  "16/1",  "8/1",   "4/1",  "2/1",   "1/1",   "1/2",  "1/2D",
        "1/2T", "1/4",   "1/4D",  "1/4T",  "1/8",  "1/8D",  "1/8T",  "1/16", "1/16D",
        "1/16T", "1/32", "1/32D", "1/32T", "1/64", "1/64D", "1/64T", "1/128", "1/256",
    };
    return labels;
}

const QStringList& OCTAVE_OPTIONS() {
    // The index minus 3 is the octave, so index 3 is "0" and index 6 is "+3".
    static const QStringList labels = {"-3", "-2", "-1", "0", "+1", "+2", "+3"};
    return labels;
}

// Both ends are included: 1 and 4 give "1" to "4", so index 0 stands for the value first. If last
// is below first, the list is empty.
QStringList count_options(int first, int last) {
    QStringList labels;
    for (int n = first; n <= last; ++n) labels << QString::number(n);
    return labels;
}

// Includes both ends, so 2 and 4 give 2, 3 and 4. The result has the type that ParamSpec::show
// takes for its allowed values, which saves writing out a long run of indexes.
QList<int> index_range(int first, int last) {
    QList<int> indexes;
    for (int i = first; i <= last; ++i) indexes << i;
    return indexes;
}

}  // namespace duderev::catalogue
