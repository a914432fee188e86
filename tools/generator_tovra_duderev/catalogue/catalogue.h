// The module catalogue: every module the editor knows, as one constant,
// ordered tree of blueprints, plus the lookups the editor runs on it.
//
// Shape of the tree (`MODULE_REGISTRY()`): the 14 categories in menu order;
// a category holds items, each either a module blueprint or a subcategory
// (any depth, the catalogue uses one level). Items keep catalogue order, and
// the Add Module menu shows them in exactly that order.
//
// How an entry file adds its category
// -----------------------------------
// Each category's blueprints are one data table in a file of its own,
// `catalogue_<category>.cpp` in this folder. The file defines one of the
// contributor functions declared at the end of this header; it returns the
// category's items in catalogue order, written with the builders below:
//
//     std::vector<CatalogueItem> catalogue_mixers() {
//         return {
//             blueprint("VCA", 9, {flag::has_randomizer},
//                       describe("Voltage-controlled amplifier.",
//                                {{"In", "signal to amplify"}, {"Mod", "gain control"}},
//                                {{"Out", "amplified signal"}}),
//                       {audio("In"), control("Mod")}, {audio("Out")},
//                       {
//                           combo("Mode", 2, 0, {"Mono", "Stereo"}).no_random().no_snapshot(),
//                           knob("Bias", 0, 0, 0, 1, "%").tip("Baseline level"),
//                       }),
//             subcategory("Some Group", { blueprint(...), blueprint(...) }),
//         };
//     }
//
// The assembly in catalogue.cpp calls the contributors in catalogue order and
// puts their items under the category names, so the category order never
// depends on the entry files. Instruments is built from two contributors
// (the "Drums" and the "Synths" subcategory, in that order); every other
// category from one. After assembly every parameter without an explicit
// engine index (`kAutoIndex`) carries its position among the module's
// non-icon controls.
//
// Everything here is built once, on first use, on the UI thread, and is
// read-only afterwards; consumers hold pointers into it and never copy it.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace duderev::catalogue {

// ---------------------------------------------------------------- ports

enum class PortType { Audio, Control, Midi, Wt, Smp, Spectrum };

// "audio", "control", "midi", "wt", "smp", "spectrum".
QString port_type_name(PortType type);
// The port type of a type text; nothing for an unknown text.
std::optional<PortType> port_type_from_name(const QString& text);

struct PortSpec {
    QString name;           // label; empty for a bare entry
    PortType type = PortType::Audio;
    bool bare = false;      // written as a bare type text instead of a record
};

PortSpec audio(const QString& name);
PortSpec control(const QString& name);
PortSpec midi(const QString& name);
PortSpec wt(const QString& name);
PortSpec smp(const QString& name);
PortSpec spectrum(const QString& name);
// An unnamed port given by its type alone.
PortSpec bare_port(PortType type);
// Ports many modules share: a voice's V/Oct, Gate and Vel controls, and a
// stereo pair of audio ports L and R.
std::vector<PortSpec> voice_inlets();
std::vector<PortSpec> stereo_ports();

// ---------------------------------------------------------------- parameters

enum class WidgetKind {
    Knob,
    Combo,
    Switch,
    Button,
    Trigger,
    Led,
    Text,
    PagedText,
    LineEdit,
    StringCombo,
    File,
    MidiPort,
    MidiOutputPort,
    Icon,
};

// The widget text of a kind ("knob" for Knob, "combo", "switch", ...,
// "midi_output_port", "icon").
QString widget_name(WidgetKind kind);
// The kind of a widget text; a text outside the known kinds builds a knob.
WidgetKind widget_from_name(const QString& text);

// One `show_if` condition: the first parameter named `selector` must exist and
// the whole-number part of its value must be one of `allowed`.
struct Condition {
    QString selector;
    QList<int> allowed;
};

inline constexpr int kAutoIndex = -1;

struct ParamSpec {
    QString name;
    int engine_idx = kAutoIndex;   // resolved at assembly; -1 stays only on icons
    QVariant val = 0.0;            // a number, or a text for the text-like kinds
    QString tooltip;
    WidgetKind widget = WidgetKind::Knob;
    double min = 0.0;
    double max = 1.0;
    QString unit;
    bool log = false;
    bool is_int = false;
    QString clip_min;              // sibling whose value bounds this knob from below
    QString clip_max;              // ... from above
    QStringList options;
    std::vector<Condition> show_if;  // all must hold; empty means always shown
    QVariant slot;                 // int or text; invalid when the entry has none
    bool new_row = false;
    int col_span = 1;
    bool randomize = true;
    bool snapshot = true;
    QString icon = QStringLiteral("fa5s.circle");
    bool savable = false;
    QString save_mode = QStringLiteral("name");
    bool steppers = false;
    int pages = 8;
    int rows = 20;
    bool is_bool = false;
    bool is_trig = false;
    bool show_host = false;

    bool is_icon() const { return widget == WidgetKind::Icon; }
    bool has_slot() const { return slot.isValid(); }

    // Modifiers for the data tables; each returns the entry itself.
    ParamSpec& tip(const QString& text);
    ParamSpec& show(const QString& selector, QList<int> allowed);  // adds a condition
    ParamSpec& in_slot(int key);
    ParamSpec& in_slot(const QString& key);
    ParamSpec& row();                   // new_row
    ParamSpec& span(int columns);       // col_span
    ParamSpec& no_random();             // randomize false
    ParamSpec& no_snapshot();           // snapshot false
    ParamSpec& log_taper();             // log
    ParamSpec& integer();               // is_int
    ParamSpec& at_least(const QString& sibling);  // clip_min
    ParamSpec& at_most(const QString& sibling);   // clip_max
    ParamSpec& labels(QStringList option_labels);  // options (switch labels too)
    ParamSpec& save_preset(const QString& mode = QStringLiteral("name"));  // savable
    ParamSpec& with_steppers();
};

// Builders of the parameter kinds. `idx` is the engine index (kAutoIndex for
// the position rule); `val` the default.
ParamSpec knob(const QString& name, int idx, double val, double min, double max,
               const QString& unit = QString());
ParamSpec combo(const QString& name, int idx, int val, QStringList options);
ParamSpec toggle(const QString& name, int idx, int val, QStringList labels = {});  // "switch"
ParamSpec button(const QString& name, int idx, int val);
ParamSpec trigger(const QString& name, int idx);
ParamSpec led(const QString& name, int idx);
ParamSpec text(const QString& name, int idx, const QString& val);
ParamSpec paged_text(const QString& name, int idx, int pages, int rows);
ParamSpec line_edit(const QString& name, int idx, const QString& val);
ParamSpec string_combo(const QString& name, int idx, const QString& val);
ParamSpec file_picker(const QString& name, int idx, const QString& val);
ParamSpec midi_port(const QString& name, int idx);          // val -1: no port
ParamSpec midi_output_port(const QString& name, int idx);   // val -1: no port
ParamSpec icon(const QString& icon_id);                     // not a parameter

// Entries many modules share.
// Power: index 0, on by default, left alone by the randomiser.
ParamSpec power_button(const QString& tip = QStringLiteral("Switches the module on or off"));
// Mode: "Mono" or "Stereo" (Mono by default), left alone by the randomiser
// and kept out of snapshots, since a change rebuilds the ports.
ParamSpec mono_stereo(int idx, const QString& tip = QStringLiteral("Mono or stereo ports"));

// ---------------------------------------------------------------- blueprints

namespace flag {
// Blueprint flags as the data tables write them; each sets the key of the
// same name to true, except `no_randomizer` and `no_export` (the key set to
// false) and `export_true` (`export` written out as true).
enum Flag {
    has_randomizer,
    no_randomizer,
    no_export,
    export_true,
    has_keyboard,
    extra_width_col,  // extra_width_cols 1
    wide_module,
    param_overflow,
    collapse_hidden_rows,
    strict_mono,
    passive,
    poly_absorber,
    force_poly,
    root_only,
    capsule_only,
    singleton,
};
}  // namespace flag

struct Blueprint {
    QString name;                 // the module name (`base_name`), unique
    QString description;
    int type = 0;                 // type id; negative for the editor-only types
    std::vector<PortSpec> inlets;
    std::vector<PortSpec> outlets;
    std::vector<ParamSpec> params;

    // Optional keys: absent keys take their default.
    std::optional<bool> has_randomizer;  // default false
    std::optional<bool> export_;         // the key `export`; default true
    bool has_keyboard = false;
    int extra_width_cols = 0;
    bool wide_module = false;
    bool param_overflow = false;
    bool collapse_hidden_rows = false;
    bool strict_mono = false;
    bool passive = false;
    bool poly_absorber = false;
    bool force_poly = false;
    bool root_only = false;
    bool capsule_only = false;
    bool singleton = false;
    bool has_reveal = true;
    QString swap_partner;              // empty: none

    bool shows_randomizer() const { return has_randomizer.value_or(false); }
    bool exportable() const { return export_.value_or(true); }
    // strict_mono, passive and poly_absorber act alike on polyphony.
    bool absorbs_polyphony() const { return strict_mono || passive || poly_absorber; }
    // The first parameter entry of that name, in list order; null when none.
    const ParamSpec* param_named(const QString& name) const;
    // Its list position, or -1.
    int param_position(const QString& name) const;
};

// One module blueprint in the order the data tables write it.
Blueprint blueprint(const QString& name, int type, std::initializer_list<flag::Flag> flags,
                    const QString& description, std::vector<PortSpec> inlets,
                    std::vector<PortSpec> outlets, std::vector<ParamSpec> params);

// A help text: the summary, then an "Inlets:" and an "Outlets:" section with one
// bullet line per (port, role) pair; a section without lines is left out.
using PortRoles = std::vector<std::pair<QString, QString>>;
QString describe(const QString& summary, const PortRoles& inlets, const PortRoles& outlets);

// ---------------------------------------------------------------- the tree

struct CatalogueItem {
    QString name;
    std::shared_ptr<const Blueprint> blueprint;  // set for a module
    std::vector<CatalogueItem> children;         // a (sub)category's items otherwise

    CatalogueItem(Blueprint module);  // NOLINT: implicit, so tables list blueprints directly
    CatalogueItem(QString group_name, std::vector<CatalogueItem> items);

    bool is_blueprint() const { return blueprint != nullptr; }
};

CatalogueItem subcategory(const QString& name, std::vector<CatalogueItem> items);

// The 14 categories in catalogue order.
const std::vector<CatalogueItem>& MODULE_REGISTRY();
// Their names: "Effects", "Envelopes", ..., "Utilities".
const QStringList& category_names();

// Depth-first walk in catalogue order; the path holds the (sub)category names
// above the blueprint.
template <typename Visit>
void walk_blueprints(const std::vector<CatalogueItem>& items, Visit&& visit,
                     QStringList& path) {
    for (const CatalogueItem& item : items) {
        if (item.is_blueprint()) {
            visit(*item.blueprint, static_cast<const QStringList&>(path));
        } else {
            path.push_back(item.name);
            walk_blueprints(item.children, visit, path);
            path.pop_back();
        }
    }
}

// Every blueprint, in catalogue order.
const std::vector<const Blueprint*>& all_blueprints();
// Every module name, in catalogue order.
QStringList blueprint_names();
// The blueprint of that exact (case-sensitive) name; the first in catalogue
// order wins; null for an unknown name.
const Blueprint* find_blueprint(const QString& name);
// The first blueprint with that type id; null when none.
const Blueprint* find_blueprint_by_type(int type);
// The category path of a module ({"IO", "Audio"}), empty for an unknown name.
QStringList blueprint_path(const QString& name);

// The catalogue reduced for the patch assistant's validator: keyed by the
// lower-cased module name, each entry holds "name", "type", the record-form
// "inlets" and "outlets" ({"name", "type"}), "params" (each control's "name"
// and "widget", "min" and "max" for knobs, "options" where it has any) and the
// "root_only" and "singleton" flags.
nlohmann::ordered_json assistant_spec_map();

// The ordered sets of port names a wire may move between when its own port
// name is gone (module swap, port reshape).
const std::vector<QStringList>& SWAP_PORT_SYNONYMS();

// The 27 tempo-division labels; division controls store the option index.
const QStringList& TEMPO_DIVISIONS();
// "-3" ... "+3": the octave choices (index 3 is "0").
const QStringList& OCTAVE_OPTIONS();
// The numbers first..last as texts.
QStringList count_options(int first, int last);
// The option indexes first..last, for `show_if` lists.
QList<int> index_range(int first, int last);

// The option lists of the wavetable oscillators.
const QStringList& TLWT_WAVES();
const QStringList& TLWT_SHAPERS();
const QStringList& ZUVIR_SHAPERS();
const QStringList& TLWT_CROSSFADES();

// ---------------------------------------------------------------- contributors
// Defined by the entry files; called only by the assembly.

std::vector<CatalogueItem> catalogue_effects();      // Effects
std::vector<CatalogueItem> catalogue_envelopes();    // Envelopes
std::vector<CatalogueItem> catalogue_filters();      // Filters
std::vector<CatalogueItem> catalogue_drums();        // Instruments: {subcategory("Drums", ...)}
std::vector<CatalogueItem> catalogue_synths();       // Instruments: {subcategory("Synths", ...)}
std::vector<CatalogueItem> catalogue_io();           // IO
std::vector<CatalogueItem> catalogue_lfos();         // LFOs
std::vector<CatalogueItem> catalogue_meters();       // Meters
std::vector<CatalogueItem> catalogue_midi();         // MIDI
std::vector<CatalogueItem> catalogue_mixers();       // Mixers
std::vector<CatalogueItem> catalogue_oscillators();  // Oscillators
std::vector<CatalogueItem> catalogue_samplers();     // Samplers
std::vector<CatalogueItem> catalogue_scripts();      // Scripts
std::vector<CatalogueItem> catalogue_sequencers();   // Sequencers
std::vector<CatalogueItem> catalogue_utilities();    // Utilities

}  // namespace duderev::catalogue
