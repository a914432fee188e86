// Spot checks of the catalogue entries for effects, instruments, samplers,
// scripts and sequencers: placement, type ids, flags, parameter values,
// option lists and which controls a selector shows.
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"

#include "dsp/tempo_sync.h"
#include "node_factory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace duderev::catalogue {
namespace {

// Categories whose entries these tests cover.
const QStringList& covered_categories() {
    // Top-level names only; a module in a subcategory is covered through the first element of its
    // path.
    static const QStringList names = {"Effects", "Instruments", "Samplers", "Scripts",
                                      "Sequencers"};
    return names;
}

// Keeps the order of all_blueprints(), which the flag test relies on when it compares joined name
// lists. An entry without a path is left out. "Big Reverb", under Effects and then Reverbs, counts
// because only the front of the path is looked up.
std::vector<const Blueprint*> covered_blueprints() {
    std::vector<const Blueprint*> out;
    for (const Blueprint* b : all_blueprints()) {
        const QStringList path = blueprint_path(b->name);
        if (!path.isEmpty() && covered_categories().contains(path.front())) out.push_back(b);
    }
    return out;
}

// Throws on an unknown name, so a misspelt or renamed module ends the test with its name in the
// message and not with a null dereference.
const Blueprint& bp(const QString& name) {
    const Blueprint* b = find_blueprint(name);
    if (!b) throw std::runtime_error("no blueprint " + name.toStdString());
    return *b;
}

std::string str(const QString& s) { return s.toStdString(); }

// Lists are compared as one string, so a failure prints both in full. Order and repeated names
// count.
std::string joined(const QStringList& list) { return str(list.join(QStringLiteral(" | "))); }

// ------------------------------------------------------------ visibility
// The face's rule, applied to the catalogue data: a condition holds when the
// first parameter of the selector's name exists and the whole-number part of
// its value is allowed; of the controls sharing a slot the first that holds
// is shown.

struct FaceValues {
    // Not owned; the blueprint must outlive this object, as the catalogue entries do.
    const Blueprint* blueprint;
    std::vector<double> values;  // by list position

    // Starts from the defaults, one value per parameter, so an index into params is also an index
    // into values. The other methods depend on the two staying in step.
    explicit FaceValues(const Blueprint& b) : blueprint(&b) {
        for (const ParamSpec& p : b.params) values.push_back(p.val.toDouble());
    }
    // Changes the first parameter of that name and returns the object for chaining. Visibility is
    // worked out anew on each query, so the order of the set calls makes no difference as long as
    // they name different parameters.
    FaceValues& set(const QString& name, double value) {
        const int pos = blueprint->param_position(name);
        if (pos < 0) throw std::runtime_error("no parameter " + name.toStdString());
        values[size_t(pos)] = value;
        return *this;
    }
    // All conditions must hold, and a parameter without conditions is shown. A selector that does
    // not exist hides the control for good, which is why the rules test at the end insists that
    // selectors exist.
    bool holds(const ParamSpec& p) const {
        for (const Condition& c : p.show_if) {
            const int pos = blueprint->param_position(c.selector);
            if (pos < 0) return false;
            // Drops the fraction towards zero: 1.9 counts as choice 1.
            const int whole = int(std::trunc(values[size_t(pos)]));
            if (!c.allowed.contains(whole)) return false;
        }
        return true;
    }
    // Positions of the controls on show.
    std::vector<int> visible() const {
        // Walks the list in order, so position decides between controls that share a slot. With
        // Sync L at 1 in Dual Delay, Time L fails its condition and leaves the slot free, and Div
        // L takes it.
        std::vector<int> out;
        QList<QVariant> filled;
        for (size_t i = 0; i < blueprint->params.size(); ++i) {
            const ParamSpec& p = blueprint->params[i];
            // Must come before the slot check: a hidden control may not claim a slot, or the one
            // meant to replace it would never appear.
            if (!holds(p)) continue;
            if (p.has_slot()) {
                // The slot is already taken by an earlier control. Controls without a slot never
                // reach this line and cannot push each other out.
                if (filled.contains(p.slot)) continue;
                filled.push_back(p.slot);
            }
            out.push_back(int(i));
        }
        return out;
    }
    // For each slot key in order of first appearance: the name on show, or "-".
    QStringList slot_row() const {
        // Keys are gathered from all parameters, hidden ones included, so a module's row has the
        // same length for every setting. Acoustic Loom gives seven cells whichever model is
        // chosen, with "-" where nothing shows.
        QList<QVariant> keys;
        for (const ParamSpec& p : blueprint->params) {
            if (p.has_slot() && !keys.contains(p.slot)) keys.push_back(p.slot);
        }
        const std::vector<int> shown = visible();
        QStringList row;
        for (const QVariant& key : keys) {
            QString name = QStringLiteral("-");
            for (int pos : shown) {
                const ParamSpec& p = blueprint->params[size_t(pos)];
                // visible() lets at most one control through per slot, so this assignment cannot
                // replace one name with another.
                if (p.has_slot() && p.slot == key) name = p.name;
            }
            row << name;
        }
        return row;
    }
    // Lists slotted and free controls alike, in list order, unlike slot_row(), which skips those
    // without a slot.
    QStringList visible_names() const {
        QStringList out;
        for (int pos : visible()) out << blueprint->params[size_t(pos)].name;
        return out;
    }
};

// ------------------------------------------------------------ placement

TEST(CatalogueSpotsB, ModulesStandInCatalogueOrderUnderTheirGroups) {
    struct Group {
        QStringList path;
        QStringList names;
    };
    // Each list is complete for its group, so a module added, removed or moved makes the
    // comparison fail. The order is the catalogue's and not alphabetical: Ring Modulator follows
    // Tovra Phaser.
    const std::vector<Group> groups = {
        {{"Effects", "Dynamics"}, {"Air Pressure", "Dynamics Engine", "Maximizer"}},
        {{"Effects", "Reverbs"},
         {"Air Clear Coat", "Air Galactic Reverb", "Big Reverb", "Cloud Reverb", "Tovra Reverb"}},
        {{"Effects"},
         {"Air Glitch Shifter", "Air Take Care", "Air To Tape Nine", "Auto Pan", "Beat Mechanic",
          "Daisy Pitch Shifter", "Daisy Resonator", "Daisy Wavefolder", "Delay Multimode",
          "Dual Delay", "Graphic EQ", "Lofi Reducer", "MDA Vocoder", "Multi Effect Engine",
          "Mutant Wah", "Tovra Phaser", "Ring Modulator", "Smash Box"}},
        {{"Instruments", "Drums"}, {"Clapper Slapper", "Cyan Kick", "Daisy Drum", "Hello Perc"}},
        {{"Instruments", "Synths"},
         {"Acoustic Loom", "Beer Bottle", "Copper Chime", "Cyan Bell", "MDA DX FM", "MDA JX SN",
          "Pi Mini", "Ping Synth", "Plank Bass", "String Loom", "KV5 Acid", "KV5 Beast",
          "Vedari Rez"}},
        {{"Samplers"}, {"Looping Sampler", "Vidizi Zozizur", "Shot Sampler"}},
        {{"Scripts"}, {"DSP Script", "MIDI Script"}},
        {{"Sequencers"},
         {"Automation Lane", "Pattern Sequencer", "Pattern Small", "Piano Roll", "Tracker",
          "Voro Vodaz"}},
    };
    for (const Group& g : groups) {
        QStringList found;
        for (const Blueprint* b : all_blueprints()) {
            // The whole path must match, so the group "Effects" holds the modules directly under
            // it and leaves out those in Dynamics and Reverbs.
            if (blueprint_path(b->name) == g.path) found << b->name;
        }
        EXPECT_EQ(joined(found), joined(g.names)) << joined(g.path);
    }
}

TEST(CatalogueSpotsB, SubcategoriesComeFirstInEffectsAndInstruments) {
    const std::vector<CatalogueItem>& tree = MODULE_REGISTRY();
    // Returns a reference into the registry, which is itself held by reference, so nothing is
    // copied. A missing category throws rather than giving back a dangling or empty item.
    auto category = [&tree](const QString& name) -> const CatalogueItem& {
        for (const CatalogueItem& item : tree) {
            if (item.name == name) return item;
        }
        throw std::runtime_error("no category " + name.toStdString());
    };

    const CatalogueItem& effects = category("Effects");
    // Two subcategories and the 18 modules listed directly under Effects. The check is fatal
    // because the lines below index the children.
    ASSERT_EQ(effects.children.size(), 20u);
    EXPECT_FALSE(effects.children[0].is_blueprint());
    EXPECT_EQ(str(effects.children[0].name), "Dynamics");
    EXPECT_FALSE(effects.children[1].is_blueprint());
    EXPECT_EQ(str(effects.children[1].name), "Reverbs");
    // Starts after the two subcategories; a subcategory placed among the modules would fail here
    // with its index.
    for (size_t i = 2; i < effects.children.size(); ++i) {
        EXPECT_TRUE(effects.children[i].is_blueprint()) << i;
    }

    const CatalogueItem& instruments = category("Instruments");
    // Instruments has no modules of its own, only the two groups.
    ASSERT_EQ(instruments.children.size(), 2u);
    EXPECT_EQ(str(instruments.children[0].name), "Drums");
    EXPECT_EQ(str(instruments.children[1].name), "Synths");
    EXPECT_FALSE(instruments.children[0].is_blueprint());
    EXPECT_FALSE(instruments.children[1].is_blueprint());
}

// The module schema the build writes for the assistant; empty when it cannot
// be read.
const nlohmann::json& written_schema() {
    // The lambda runs once, so the file is read and parsed a single time however many tests ask
    // for it.
    static const nlohmann::json schema = [] {
        QFile file(QStringLiteral(TOVRA_MODULE_SCHEMA_FILE));
        if (!file.open(QIODevice::ReadOnly)) return nlohmann::json::object();
        // With exceptions turned off, malformed text gives a discarded value instead of a throw.
        // Such a value contains no "modules" key, so callers catch a missing file and a broken one
        // with the same check.
        return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    }();
    return schema;
}

// The engine's factory table names each type id after its catalogue entry,
// and the module schema the build writes for the assistant carries the same
// pair; they must agree, or the engine builds another module than the one
// placed or the assistant asks for.
TEST(CatalogueSpotsB, TypeIdsAgreeWithTheEngineFactoryTableAndTheWrittenSchema) {
    // Keyed by type id, so a repeated id overwrites the earlier row. The size check therefore
    // counts distinct ids: 144 rows with one id used twice would give 143.
    QHash<int, QString> factory;
    for (int i = 0; i < tovra::factory_table_size(); ++i)
        factory.insert(tovra::factory_table()[i].type_id, QString::fromUtf8(tovra::factory_table()[i].catalogue_name));
    ASSERT_EQ(factory.size(), 144);

    const nlohmann::json& schema = written_schema();
    ASSERT_TRUE(schema.contains("modules")) << "the build writes " << TOVRA_MODULE_SCHEMA_FILE;
    QHash<int, QString> written;
    for (const nlohmann::json& m : schema.at("modules")) {
        const int type = m.at("type").get<int>();
        // Has to come before the insert, which would silently replace the first name.
        EXPECT_FALSE(written.contains(type)) << "type " << type << " written twice";
        written.insert(type, QString::fromStdString(m.at("name").get<std::string>()));
    }
    // Compares with the whole catalogue, not just the covered categories, so a blueprint the build
    // failed to write shows up here.
    EXPECT_EQ(written.size(), qsizetype(all_blueprints().size()));

    const std::vector<const Blueprint*> covered = covered_blueprints();
    // The sum of the groups listed in the placement test: 3 and 5 and 18 for Effects, 4 and 13 for
    // Instruments, 3 Samplers, 2 Scripts and 6 Sequencers.
    EXPECT_EQ(covered.size(), 54u);
    QSet<int> seen;
    for (const Blueprint* b : covered) {
        // value() gives an empty name for an unknown id, so a missing entry is reported as a
        // mismatch and the loop goes on.
        EXPECT_EQ(str(factory.value(b->type)), str(b->name)) << "type " << b->type;
        EXPECT_EQ(str(written.value(b->type)), str(b->name)) << "type " << b->type << " in the schema";
        EXPECT_FALSE(seen.contains(b->type)) << "type " << b->type << " twice";
        seen.insert(b->type);
        // Compares pointers: the lookup by type must return this very entry, not another one of
        // the same name.
        EXPECT_EQ(find_blueprint_by_type(b->type), b) << str(b->name);
    }
}

// ------------------------------------------------------------ flags

TEST(CatalogueSpotsB, BlueprintFlagsMarkTheirModules) {
    // One flag, the predicate that reads it, and the covered modules for which it is true. Modules
    // that are not listed must give false, so each case also guards against a flag set by
    // accident.
    struct FlagCase {
        const char* flag;
        std::function<bool(const Blueprint&)> set;
        QStringList names;
    };
    // has_randomizer and export_ are optional and so have three states. Delay Multimode is in
    // neither randomizer list, which means its entry leaves the value unset. The case "export
    // false" asks exportable() instead of the raw field, so it tests the effective answer.
    const std::vector<FlagCase> cases = {
        {"strict_mono", [](const Blueprint& b) { return b.strict_mono; },
         {"Air Pressure", "Dynamics Engine", "Maximizer", "Air Clear Coat", "Air Galactic Reverb",
          "Big Reverb", "Cloud Reverb", "Tovra Reverb", "Air Glitch Shifter", "Air Take Care",
          "Air To Tape Nine", "Auto Pan", "Beat Mechanic", "Daisy Pitch Shifter",
          "Daisy Resonator", "Graphic EQ", "MDA Vocoder", "Multi Effect Engine", "Mutant Wah",
          "Tovra Phaser", "Smash Box", "Clapper Slapper", "Cyan Kick", "Daisy Drum",
          "Hello Perc"}},
        {"has_randomizer true",
         [](const Blueprint& b) { return b.has_randomizer.has_value() && *b.has_randomizer; },
         {"Air Pressure", "Dynamics Engine", "Maximizer", "Air Clear Coat", "Air Galactic Reverb",
          "Big Reverb", "Cloud Reverb", "Tovra Reverb", "Air Glitch Shifter", "Air Take Care",
          "Air To Tape Nine", "Auto Pan", "Beat Mechanic", "Daisy Pitch Shifter",
          "Daisy Resonator", "Daisy Wavefolder", "Dual Delay", "Graphic EQ", "Lofi Reducer",
          "MDA Vocoder", "Mutant Wah", "Tovra Phaser", "Smash Box", "Acoustic Loom",
          "Beer Bottle", "Copper Chime", "Cyan Bell", "Pi Mini", "Ping Synth", "Plank Bass",
          "String Loom", "KV5 Acid", "KV5 Beast", "Vedari Rez", "Looping Sampler",
          "Vidizi Zozizur", "Shot Sampler"}},
        {"has_randomizer false",
         [](const Blueprint& b) { return b.has_randomizer.has_value() && !*b.has_randomizer; },
         {"DSP Script", "MIDI Script"}},
        {"export true", [](const Blueprint& b) { return b.export_.has_value() && *b.export_; },
         {"Clapper Slapper", "Cyan Kick", "Daisy Drum", "Hello Perc"}},
        {"export false", [](const Blueprint& b) { return !b.exportable(); },
         {"Automation Lane", "Pattern Sequencer", "Pattern Small", "Piano Roll", "Tracker",
          "Voro Vodaz"}},
        {"param_overflow", [](const Blueprint& b) { return b.param_overflow; },
         {"Air Pressure", "Cloud Reverb", "Acoustic Loom", "String Loom"}},
        {"collapse_hidden_rows", [](const Blueprint& b) { return b.collapse_hidden_rows; },
         {"Dynamics Engine", "Cloud Reverb", "Tovra Reverb", "Graphic EQ"}},
        {"wide_module", [](const Blueprint& b) { return b.wide_module; },
         {"Cloud Reverb", "Beat Mechanic", "Daisy Wavefolder", "Lofi Reducer", "MDA Vocoder",
          "Mutant Wah", "Smash Box", "MDA DX FM", "MDA JX SN", "Pi Mini", "KV5 Beast",
          "Vidizi Zozizur", "Shot Sampler"}},
        {"extra_width_cols 1", [](const Blueprint& b) { return b.extra_width_cols == 1; },
         {"Dynamics Engine", "Tovra Reverb", "Graphic EQ", "MDA Vocoder", "Multi Effect Engine",
          "Looping Sampler", "Shot Sampler", "Automation Lane", "Pattern Sequencer",
          "Pattern Small", "Piano Roll", "Tracker"}},
        {"passive", [](const Blueprint& b) { return b.passive; },
         {"Automation Lane", "Pattern Sequencer", "Pattern Small", "Tracker", "Voro Vodaz"}},
        {"force_poly", [](const Blueprint& b) { return b.force_poly; },
         {"Looping Sampler", "Shot Sampler", "MIDI Script", "Piano Roll"}},
        {"poly_absorber, root_only, capsule_only, singleton, has_keyboard, "
         "has_reveal or swap_partner",
         [](const Blueprint& b) {
             // Bundles flags that no covered module departs from. has_reveal is negated because it
             // is expected to be on everywhere; the empty list then says that none of the other
             // flags is set and that no entry lacks has_reveal.
             return b.poly_absorber || b.root_only || b.capsule_only || b.singleton ||
                    b.has_keyboard || !b.has_reveal || !b.swap_partner.isEmpty();
         },
         {}},
    };
    for (const FlagCase& c : cases) {
        QStringList found;
        for (const Blueprint* b : covered_blueprints()) {
            // Names are collected in catalogue order, so the lists above must be written in that
            // order too.
            if (c.set(*b)) found << b->name;
        }
        EXPECT_EQ(joined(found), joined(c.names)) << c.flag;
    }
}

// ------------------------------------------------------------ parameters

constexpr double kAny = std::numeric_limits<double>::quiet_NaN();

// Each row picks a parameter by its position in the list and checks the name found there, so
// inserting or moving a control is noticed even when its values stay the same.
TEST(CatalogueSpotsB, ParameterEntriesCarryTheirIndexDefaultRangeAndUnit) {
    struct Spot {
        const char* module;
        int pos;
        const char* name;
        // The engine's number for the parameter, which may differ from its position: in Air
        // Pressure, Mode stands at position 1 but has engine index 36.
        int idx;
        WidgetKind widget;
        double val;
        // Left at NaN, the range is not checked. Rows for combos, buttons and switches make use of
        // this.
        double min = kAny;  // knobs only
        double max = kAny;
        const char* unit = "";
        // The rows are filled by position, so a whole-number knob on a linear scale must spell out
        // false here to reach is_int, as Tap Seed in Cloud Reverb does.
        bool log = false;
        bool is_int = false;
    };
    using W = WidgetKind;
    const std::vector<Spot> spots = {
        // dynamics and reverbs
        {"Air Pressure", 1, "Mode", 36, W::Combo, 0},
        {"Air Pressure", 14, "Dry/Wet", 13, W::Knob, 1, 0, 1, "%"},
        {"Dynamics Engine", 1, "Mode", 36, W::Combo, 0},
        {"Dynamics Engine", 12, "Release", 11, W::Knob, 50, 10, 2000, "ms", true},
        {"Dynamics Engine", 23, "Hold", 22, W::Knob, 10, 0, 500, "ms", true},
        {"Dynamics Engine", 25, "Frequency", 24, W::Knob, 6500, 2000, 15000, "Hz", true},
        {"Dynamics Engine", 36, "Monitor", 35, W::Combo, 0},
        {"Maximizer", 2, "Ceiling", 2, W::Knob, -0.3, -60, 0, "dB"},
        {"Air Clear Coat", 1, "Select", 1, W::Combo, 16},
        {"Air Galactic Reverb", 1, "Mix", 1, W::Knob, 0.5, 0, 1, ""},
        {"Big Reverb", 2, "Size", 2, W::Knob, 0.93, 0, 1, "%"},
        {"Cloud Reverb", 1, "Page", 46, W::Combo, 0},
        {"Cloud Reverb", 2, "Dry", 7, W::Knob, -3.88, -30, 0, "dB"},
        {"Cloud Reverb", 7, "Interp", 1, W::Button, 1},
        {"Cloud Reverb", 11, "High Cut", 6, W::Knob, 2040.01, 400, 20000, "Hz", true},
        {"Cloud Reverb", 12, "Tap Seed", 42, W::Knob, 333, 0, 999, "", false, true},
        {"Cloud Reverb", 30, "Decay", 29, W::Knob, 4.8, 0.05, 60, "s", true},
        {"Cloud Reverb", 46, "Cutoff", 38, W::Knob, 18654.1, 400, 20000, "Hz", true},
        {"Tovra Reverb", 3, "Mix", 33, W::Knob, 0.3, 0, 1, "%"},
        {"Tovra Reverb", 9, "Pre", 4, W::Knob, 0.5, 0, 200, "ms"},
        {"Tovra Reverb", 16, "Size", 11, W::Knob, 1, 0.5, 2, "x"},
        {"Tovra Reverb", 34, "FB", 32, W::Knob, 0, 0, 0.95, "%"},
        {"Tovra Reverb", 35, "Reverb", 35, W::Knob, 1, 0, 1, "%"},
        // other effects
        {"Air Glitch Shifter", 1, "Note", 1, W::Knob, 0.5, 0, 1, "%"},
        {"Auto Pan", 1, "Rate", 1, W::Knob, 2, 0.1, 20, "Hz"},
        {"Beat Mechanic", 2, "Offset", 2, W::Knob, 0, 0, 15, "/16", false, true},
        {"Beat Mechanic", 3, "Grid", 3, W::Combo, 9},
        {"Beat Mechanic", 4, "Variation", 4, W::Knob, 0, 0, 10, "", false, true},
        {"Beat Mechanic", 6, "No Trpl", 6, W::Switch, 0},
        {"Beat Mechanic", 8, "Gate", 8, W::Knob, 7, 1, 16, "/16", false, true},
        {"Beat Mechanic", 10, "Pitch", 10, W::Knob, 0, 0, 12, "st", false, true},
        {"Beat Mechanic", 14, "Filter Width", 14, W::Knob, 4, 0.5, 8, "oct"},
        {"Daisy Resonator", 4, "Freq", 4, W::Knob, 440, 20, 8000, "Hz", true},
        {"Daisy Wavefolder", 2, "Gain", 2, W::Knob, 1, -8, 8, "x"},
        {"Delay Multimode", 4, "Division", 4, W::Combo, 10},
        {"Delay Multimode", 5, "Feedback", 5, W::Knob, 0.5, 0, 0.99, "%"},
        {"Delay Multimode", 12, "Sync", 12, W::Switch, 0},
        {"Dual Delay", 4, "Time R", 4, W::Knob, 375, 1, 2000, "ms", true},
        {"Dual Delay", 5, "Div R", 5, W::Combo, 12},
        {"Graphic EQ", 1, "Mode", 22, W::Combo, 0},
        {"Graphic EQ", 2, "Type", 1, W::Combo, 2},
        {"Graphic EQ", 6, "HP Freq", 18, W::Knob, 20, 20, 20000, "Hz", true},
        {"Graphic EQ", 10, "HP Poles", 19, W::Combo, 1},
        {"Graphic EQ", 22, "8 kHz", 17, W::Knob, 0, -24, 24, "dB"},
        {"Lofi Reducer", 1, "Mode", 4, W::Combo, 0},
        {"Lofi Reducer", 2, "Bits", 1, W::Knob, 16, 1, 32, "bit"},
        {"Lofi Reducer", 3, "Freq", 2, W::Knob, 48000, 1, 96000, "Hz", true},
        {"MDA Vocoder", 7, "Envelope", 7, W::Knob, 1602.24, 14, 10000, "ms", true},
        {"Multi Effect Engine", 1, "Mode", 52, W::Combo, 0},
        {"Multi Effect Engine", 2, "Type", 1, W::Combo, 1},
        {"Multi Effect Engine", 4, "Rate", 3, W::Knob, 1, 0.1, 20, "hz"},
        {"Multi Effect Engine", 7, "Shift", 6, W::Knob, 0, -5000, 5000, "Hz"},
        {"Multi Effect Engine", 13, "Rate", 12, W::Knob, 1, 0.1, 3, "x"},
        {"Multi Effect Engine", 27, "Freq", 26, W::Knob, 1000, 20, 10000, "Hz", true},
        {"Multi Effect Engine", 52, "Stereo", 51, W::Knob, 0.5, 0, 1, "%"},
        {"Mutant Wah", 1, "Mode", 7, W::Combo, 0},
        {"Mutant Wah", 2, "Type", 8, W::Combo, 0},
        {"Mutant Wah", 4, "Manual", 9, W::Knob, 0, 0, 1, "%"},
        {"Tovra Phaser", 4, "Feedback", 4, W::Knob, 0.5, 0, 0.95, "%"},
        {"Tovra Phaser", 7, "Bias", 7, W::Knob, 0, -1, 1, "%"},
        {"Smash Box", 1, "Mode", 7, W::Combo, 0},
        {"Smash Box", 7, "Amount", 6, W::Knob, 0, 0, 1, "%"},
        // drums
        {"Clapper Slapper", 3, "Bursts", 3, W::Knob, 3, 1, 4, "", false, true},
        {"Cyan Kick", 4, "Freq Curve", 4, W::Knob, -0.2, -1, 1, ""},
        {"Daisy Drum", 4, "Freq", 4, W::Knob, 3000, 500, 8000, "Hz"},
        {"Daisy Drum", 17, "FM Env Decay", 17, W::Knob, 0.3, 0, 1, "%"},
        {"Hello Perc", 6, "Res", 6, W::Knob, 0.2, 0, 0.99, ""},
        // synths
        {"Acoustic Loom", 8, "Bow Position", 8, W::Knob, 0.127236, 0.02, 0.98, ""},
        {"Acoustic Loom", 2, "Tune", 2, W::Knob, 0, -12, 12, "st", false, true},
        {"Beer Bottle", 0, "Octave", 0, W::Knob, 3, 0, 8, "", false, true},
        {"Beer Bottle", 6, "Breath", 8, W::Knob, 0.25, 0, 1, "%"},
        {"Beer Bottle", 8, "Gain", 6, W::Knob, 1, 0, 2, "x"},
        {"Copper Chime", 9, "Bright Decay", 13, W::Knob, 2000, 3, 8000, "ms", true},
        {"Copper Chime", 1, "Tune", 1, W::Knob, 0, -24, 24, "st"},
        {"Cyan Bell", 12, "Env -> FM", 12, W::Knob, 1, 0, 1, "%"},
        {"Cyan Bell", 21, "A Slope", 21, W::Knob, 0, -1, 1, ""},
        {"MDA DX FM", 3, "Ratio", 3, W::Knob, 0.842, 0, 1, ""},
        {"MDA JX SN", 11, "VCF Env", 11, W::Knob, -76, -100, 100, "%"},
        {"MDA JX SN", 5, "OSC Tune", 5, W::Knob, -7, -24, 24, "st", false, true},
        {"Pi Mini", 7, "FB", 7, W::Knob, 0.5, -0.99, 0.99, "%"},
        {"Ping Synth", 7, "Retrig", 7, W::Switch, 0},
        {"Plank Bass", 8, "Decay", 8, W::Knob, 0.7, 0.05, 8, "s", true},
        {"String Loom", 7, "Sustain", 7, W::Knob, 0.833333, 0, 1, "%"},
        {"KV5 Acid", 10, "Gain", 6, W::Knob, 1, 0, 2, "x"},
        {"KV5 Beast", 1, "Mix", 15, W::Knob, 0, -1, 1, ""},
        {"KV5 Beast", 17, "LFO Rate", 17, W::Knob, 1, 0.01, 100, "Hz", true},
        {"KV5 Beast", 20, "LFO Retrig", 20, W::Switch, 1},
        {"Vedari Rez", 3, "Velocity", 11, W::Knob, 0, 0, 1, "%"},
        {"Vedari Rez", 5, "Bandwidth", 4, W::Knob, 40, 1, 120, "ct", true},
        // samplers and scripts
        {"Looping Sampler", 3, "Pitch Depth", 3, W::Knob, 0, 0, 1, "%", true},
        {"Looping Sampler", 12, "Crossfade", 17, W::Knob, 0, 0, 100, "ms"},
        {"Vidizi Zozizur", 15, "Speed Depth", 17, W::Knob, 0, -1, 1, "%"},
        {"Shot Sampler", 9, "Attack", 9, W::Knob, 1, 0, 500, "ms", true},
        {"Shot Sampler", 17, "Response", 18, W::Knob, 0, 0, 1, "%"},
        {"DSP Script", 7, "M_Float_7", 7, W::Knob, 0, 0, 1, ""},
    };
    for (const Spot& s : spots) {
        SCOPED_TRACE(std::string(s.module) + " #" + std::to_string(s.pos));
        const Blueprint& b = bp(s.module);
        // Fatal, because the next line indexes the list. It ends the whole test, so the rows after
        // it are not checked in that run.
        ASSERT_LT(size_t(s.pos), b.params.size());
        const ParamSpec& p = b.params[size_t(s.pos)];
        EXPECT_EQ(str(p.name), s.name);
        EXPECT_EQ(p.engine_idx, s.idx);
        // Compared by name so that a failure prints the kind of widget and not an enum value.
        EXPECT_EQ(widget_name(p.widget), widget_name(s.widget));
        EXPECT_DOUBLE_EQ(p.val.toDouble(), s.val);
        // min alone decides whether the knob details are checked. isnan is needed because NaN is
        // unequal even to itself, so a comparison with kAny would not work.
        if (!std::isnan(s.min)) {
            EXPECT_DOUBLE_EQ(p.min, s.min);
            EXPECT_DOUBLE_EQ(p.max, s.max);
            EXPECT_EQ(str(p.unit), s.unit);
            EXPECT_EQ(p.log, s.log);
            EXPECT_EQ(p.is_int, s.is_int);
        }
    }
}

// The value of a combo is an index into its options, so reordering the labels would change the
// meaning of a stored value even with the same set of labels.
TEST(CatalogueSpotsB, OptionListsKeepTheirLabelsAndOrder) {
    const QStringList mono_stereo = {"Mono", "Stereo"};
    struct Options {
        const char* module;
        // Position in the parameter list, not the engine index.
        int pos;
        QStringList labels;
    };
    // Switches are covered as well as combos; their two labels belong to 0 and 1 in that order, so
    // "Trpl OK" is the off state of Beat Mechanic's No Trpl.
    const std::vector<Options> cases = {
        {"Air Pressure", 2, {"Press 4", "Press 5", "Press 6"}},
        {"Dynamics Engine", 2,
         {"Compressor", "De-Esser", "Expander", "Limiter", "Noise Gate", "Transient Shaper"}},
        {"Air Clear Coat", 1,
         {"Room 96", "Club 107", "Club 135", "Club 143", "Club 166", "Club 189", "Club 225",
          "Club 252", "Club 255", "Club 323", "Theater 427", "Theater 470", "Theater 606",
          "Theater 643", "Hall 809", "Hall 984", "Hall 1541"}},
        {"Tovra Reverb", 23, {"Guitar", "Hybrid", "Long"}},
        {"Beat Mechanic", 1, {"4 Bars", "2 Bars", "1 Bar", "1/2", "1/4", "1/8", "1/16", "1/32"}},
        // Beat Mechanic's grid is its own 20-entry list, not the 27 divisions.
        {"Beat Mechanic", 3,
         {"1/2", "1/2D", "1/2T", "1/4", "1/4D", "1/4T", "1/8", "1/8D", "1/8T", "1/16", "1/16D",
          "1/16T", "1/32", "1/32D", "1/32T", "1/64", "1/64D", "1/64T", "1/128", "1/256"}},
        {"Beat Mechanic", 6, {"Trpl OK", "No Trpl"}},
        {"Beat Mechanic", 9, {"Off", "Repeat"}},
        {"Daisy Pitch Shifter", 1, mono_stereo},
        {"Delay Multimode", 2, {"Echo", "BBD", "Shim", "Tap", "Tape"}},
        {"Delay Multimode", 4, TEMPO_DIVISIONS()},
        {"Dual Delay", 2, TEMPO_DIVISIONS()},
        {"Dual Delay", 5, TEMPO_DIVISIONS()},
        {"Graphic EQ", 2, {"3-Band", "5-Band", "8-Band", "Bracket"}},
        {"Graphic EQ", 17, {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"MDA Vocoder", 2, {"8 Band", "16 Band"}},
        {"Multi Effect Engine", 2,
         {"Analog Octaver", "Chorus", "Dimension Chorus", "Flanger", "Frequency Shifter",
          "Green Shrieker", "Harmonic Tremolo", "Octa Vex", "Phaser", "Rotary Speaker",
          "String Ensemble", "Treble Pusher", "Tremolo"}},
        {"Multi Effect Engine", 5, {"Mode 1", "Mode 2", "Mode 3", "Mode 4"}},
        {"Mutant Wah", 2, {"2-LP", "4-LP", "BP"}},
        {"Tovra Phaser", 1, {"4", "6", "8"}},
        {"Ring Modulator", 1, mono_stereo},
        {"Smash Box", 2, {"Chaos", "Color", "Crush", "Drive"}},
        {"Smash Box", 5, {"Decimate", "Lo-Fi", "Spank", "Phone", "Vinyl"}},
        {"Smash Box", 6, {"Distort", "Fuzz", "Germanium", "Overdrive", "Tape", "Tube"}},
        {"Daisy Drum", 1,
         {"Analog Kick", "Analog Snare", "Synth Hat", "Synth Kick", "Synth Snare"}},
        {"Hello Perc", 4, {"12dB LP", "24dB LP", "12dB BP", "24dB BP", "12dB HP", "24dB HP"}},
        {"Acoustic Loom", 1, {"-3", "-2", "-1", "0", "+1", "+2", "+3"}},
        {"Ping Synth", 1, {"-2", "-1", "0", "+1", "+2"}},
        {"Ping Synth", 4, {"Sine", "Triangle", "Saw", "Square", "White", "Pink"}},
        {"MDA JX SN", 1, {"-2", "-1", "0", "+1", "+2"}},
        {"KV5 Beast", 18, TEMPO_DIVISIONS()},
        {"KV5 Beast", 19, {"Free", "Sync"}},
        {"KV5 Beast", 20, {"Free", "Retrig"}},
        {"Vedari Rez", 4, {"Saw", "Odd", "Choir", "Bright", "Dark"}},
        {"Looping Sampler", 9, {"Free", "Track"}},
        {"Shot Sampler", 8, {"Normal", "Reverse"}},
    };
    // The rows that expect TEMPO_DIVISIONS() compare an entry with that shared list, so they would
    // follow any change to it. This check holds its length fixed.
    ASSERT_EQ(TEMPO_DIVISIONS().size(), 27);
    for (const Options& c : cases) {
        const Blueprint& b = bp(c.module);
        ASSERT_LT(size_t(c.pos), b.params.size()) << c.module;
        EXPECT_EQ(joined(b.params[size_t(c.pos)].options), joined(c.labels))
            << c.module << " #" << c.pos;
    }
    // Every octave combo starts on "0", whatever its length.
    for (const Blueprint* b : covered_blueprints()) {
        for (const ParamSpec& p : b->params) {
            // Some modules have a knob for the octave, such as Beer Bottle with its range of 0 to
            // 8; there the value is a number and not an index into labels.
            if (p.widget != WidgetKind::Combo) continue;
            if (!p.name.startsWith(QStringLiteral("Octave"))) continue;
            // In a list from "-2" to "+2" the default must be 2, in one from "-3" to "+3" it must
            // be 3. value() returns an empty string for an index out of range, which then fails
            // the comparison instead of crashing.
            EXPECT_EQ(str(p.options.value(p.val.toInt())), "0")
                << str(b->name) << " " << str(p.name);
        }
    }
}

// ------------------------------------------------------------ visibility

TEST(CatalogueSpotsB, SlotCellsShowTheControlsOfTheSelectedType) {
    // One setting of the selectors and the complete row of cells expected for it. Parameters that
    // are not named in settings keep their defaults.
    struct Row {
        const char* module;
        std::vector<std::pair<const char*, double>> settings;
        QStringList cells;  // slot order, "-" for an empty cell
    };
    // Empty cells are written out because the row length is fixed per module. Dynamics Engine has
    // nine slots, so Type 5 shows Attack and Sustain followed by seven dashes. In Delay Multimode,
    // Sync decides the first cell (Time or Division) and Type the second, where Type 0 has nothing
    // to show.
    const std::vector<Row> rows = {
        {"Air Pressure", {{"Type", 0}}, {"Pressure", "Speed", "Mewiness", "Output Gain", "-", "-"}},
        {"Air Pressure", {{"Type", 1}},
         {"Pressure", "Speed", "Mewiness", "PawClaw", "Output", "Dry/Wet"}},
        {"Air Pressure", {{"Type", 2}}, {"Compress", "Ratio", "-", "-", "-", "-"}},
        {"Dynamics Engine", {{"Type", 0}},
         {"Threshold", "Ratio", "Attack", "Release", "Makeup", "Detect", "Listen", "-", "-"}},
        {"Dynamics Engine", {{"Type", 1}},
         {"Threshold", "Ratio", "Attack", "Release", "Frequency", "Q", "Range", "Listen",
          "Monitor"}},
        {"Dynamics Engine", {{"Type", 2}},
         {"Threshold", "Ratio", "Attack", "Release", "Range", "Detect", "Listen", "-", "-"}},
        {"Dynamics Engine", {{"Type", 3}},
         {"Threshold", "Release", "Ceiling", "-", "-", "-", "-", "-", "-"}},
        {"Dynamics Engine", {{"Type", 4}},
         {"Threshold", "Floor", "Attack", "Hold", "Release", "Listen", "-", "-", "-"}},
        {"Dynamics Engine", {{"Type", 5}},
         {"Attack", "Sustain", "-", "-", "-", "-", "-", "-", "-"}},
        {"Tovra Reverb", {{"Mode", 0}},
         {"Mix", "Size", "Decay", "Mod", "-", "-", "-", "-", "-", "-", "-"}},
        {"Tovra Reverb", {{"Mode", 1}},
         {"Mix", "Pre", "Size", "Decay", "Diffuse", "Damp", "Hi Cut", "LF Cut", "Mod Depth",
          "Mod Rate", "-"}},
        {"Tovra Reverb", {{"Mode", 2}},
         {"Mix", "Pre", "Decay", "Damp", "-", "-", "-", "-", "-", "-", "-"}},
        {"Tovra Reverb", {{"Mode", 3}},
         {"Mix", "Tension", "Boing", "Decay", "Type", "-", "-", "-", "-", "-", "-"}},
        {"Tovra Reverb", {{"Mode", 4}},
         {"Mix", "Pre", "Size", "Decay", "Diffuse", "Damp", "Hi Cut", "Lo Shelf", "Mod", "FB",
          "Reverb"}},
        {"Delay Multimode", {{"Type", 0}, {"Sync", 0}}, {"Time", "-"}},
        {"Delay Multimode", {{"Type", 1}, {"Sync", 1}}, {"Division", "Tone"}},
        {"Delay Multimode", {{"Type", 2}, {"Sync", 0}}, {"Time", "Shimmer"}},
        {"Delay Multimode", {{"Type", 3}, {"Sync", 0}}, {"Time", "Spread"}},
        {"Delay Multimode", {{"Type", 4}, {"Sync", 1}}, {"Division", "Color"}},
        {"Dual Delay", {}, {"Time L", "Time R"}},
        {"Dual Delay", {{"Sync L", 1}}, {"Div L", "Time R"}},
        {"Dual Delay", {{"Sync R", 1}}, {"Time L", "Div R"}},
        {"Graphic EQ", {{"Type", 0}}, {"250 Hz", "1 kHz", "4 kHz", "-", "-", "-", "-", "-"}},
        {"Graphic EQ", {{"Type", 1}},
         {"100 Hz", "300 Hz", "1 kHz", "3 kHz", "10 kHz", "-", "-", "-"}},
        {"Graphic EQ", {{"Type", 2}},
         {"63 Hz", "125 Hz", "250 Hz", "500 Hz", "1 kHz", "2 kHz", "4 kHz", "8 kHz"}},
        {"Graphic EQ", {{"Type", 3}},
         {"HP Freq", "HP Poles", "LP Freq", "LP Poles", "-", "-", "-", "-"}},
        {"MDA Vocoder", {}, {"Hi Thru", "Hi Band", "Envelope", "Filter Q", "Mid Freq"}},
        {"Multi Effect Engine", {{"Type", 0}, {"Mode", 1}},
         {"Direct", "Oct Up", "Oct Down", "-", "-"}},
        {"Multi Effect Engine", {{"Type", 1}, {"Mode", 0}}, {"Rate", "Depth", "Color", "Mix", "-"}},
        {"Multi Effect Engine", {{"Type", 1}, {"Mode", 1}},
         {"Rate", "Depth", "Color", "Mix", "Stereo"}},
        {"Multi Effect Engine", {{"Type", 2}, {"Mode", 1}},
         {"Sub-Mode", "Mix", "-", "-", "Stereo"}},
        {"Multi Effect Engine", {{"Type", 2}, {"Mode", 0}}, {"Sub-Mode", "Mix", "-", "-", "-"}},
        {"Multi Effect Engine", {{"Type", 4}, {"Mode", 1}}, {"Shift", "Mix", "-", "-", "-"}},
        {"Multi Effect Engine", {{"Type", 5}}, {"Drive", "Tone", "Level", "-", "-"}},
        {"Multi Effect Engine", {{"Type", 7}}, {"Pre-Gain", "Fuzz", "Filter", "Level", "-"}},
        {"Multi Effect Engine", {{"Type", 9}, {"Mode", 1}},
         {"Speed", "Speed Glide", "Balance", "Mix", "-"}},
        {"Multi Effect Engine", {{"Type", 10}}, {"Rate", "Depth", "Mix", "-", "-"}},
        {"Multi Effect Engine", {{"Type", 11}}, {"Boost", "Freq", "Bite", "-", "-"}},
        {"Multi Effect Engine", {{"Type", 12}, {"Mode", 1}},
         {"Rate", "Depth", "Color", "Mix", "Stereo"}},
        {"Smash Box", {{"Category", 2}}, {"Crush"}},
        {"Smash Box", {{"Category", 3}}, {"Drive"}},
        {"Daisy Drum", {{"Type", 0}}, {"Freq", "Tone", "Attack FM", "Self FM"}},
        {"Daisy Drum", {{"Type", 1}}, {"Freq", "Tone", "Snappy", "-"}},
        {"Daisy Drum", {{"Type", 2}}, {"Freq", "Tone", "Noisiness", "-"}},
        {"Daisy Drum", {{"Type", 3}}, {"Freq", "Tone", "Dirtiness", "FM Env Amt"}},
        {"Daisy Drum", {{"Type", 4}}, {"Freq", "Fm Amount", "Snappy", "-"}},
        {"Acoustic Loom", {{"Model", 0}},
         {"Reed Stiff", "Noise", "Vib Rate", "Vib Depth", "Gain", "-", "-"}},
        {"Acoustic Loom", {{"Model", 1}},
         {"Reed Stiff", "Reed Aperture", "Blow Position", "Noise", "Vib Rate", "Vib Depth",
          "Gain"}},
        {"Acoustic Loom", {{"Model", 2}},
         {"Bow Pressure", "Bow Position", "Vib Rate", "Vib Depth", "Gain", "-", "-"}},
        {"Acoustic Loom", {{"Model", 3}},
         {"Reed Stiff", "Tonehole", "Register", "Noise", "Vib Rate", "Vib Depth", "Gain"}},
        {"String Loom", {{"Model", 0}}, {"Ring", "Gain", "-", "-", "-"}},
        {"String Loom", {{"Model", 1}},
         {"Pickup Position", "Sustain", "Stretch", "Ring", "Gain"}},
        {"String Loom", {{"Model", 2}}, {"Ring", "Gain", "-", "-", "-"}},
        {"String Loom", {{"Model", 3}}, {"Pluck Position", "Sustain", "Ring", "Gain", "-"}},
        {"Pi Mini", {{"Mode", 0}}, {"Harmo", "FB"}},
        {"Pi Mini", {{"Mode", 1}}, {"Mix", "Detune"}},
        {"KV5 Beast", {{"LFO Sync", 0}}, {"LFO Rate"}},
        {"KV5 Beast", {{"LFO Sync", 1}}, {"LFO Division"}},
    };
    for (const Row& r : rows) {
        // Built afresh for each row, so the settings of one row cannot leak into the next.
        FaceValues face(bp(r.module));
        std::string label = r.module;
        for (const auto& [name, value] : r.settings) {
            face.set(name, value);
            // Gives a label such as "Delay Multimode Type=1 Sync=1", which identifies the failing
            // row.
            label += std::string(" ") + name + "=" + std::to_string(int(value));
        }
        // Slots are compared in order of first appearance in the parameter list, so moving a
        // control can change the row even if the same names stay visible.
        EXPECT_EQ(joined(face.slot_row()), joined(r.cells)) << label;
    }
}

// Checks single controls, including ones that have no slot and are therefore missing from the slot
// rows. Drive in Delay Multimode appears for Type 4 and not for Type 0.
TEST(CatalogueSpotsB, ConditionalControlsShowOnlyForTheirSelection) {
    struct Shown {
        const char* module;
        std::vector<std::pair<const char*, double>> settings;
        const char* control;  // first parameter of that name
        bool visible;
    };
    // High Cut is tried with all five delay types because it shows for 0, 2 and 3 but not for 1
    // and 4; no simple range describes that.
    const std::vector<Shown> cases = {
        {"Daisy Resonator", {{"Mode", 0}}, "Detune", false},
        {"Daisy Resonator", {{"Mode", 1}}, "Detune", true},
        {"Mutant Wah", {{"Mode", 0}}, "Stereo", false},
        {"Mutant Wah", {{"Mode", 1}}, "Stereo", true},
        {"Delay Multimode", {{"Type", 4}}, "Drive", true},
        {"Delay Multimode", {{"Type", 0}}, "Drive", false},
        {"Delay Multimode", {{"Type", 0}}, "High Cut", true},
        {"Delay Multimode", {{"Type", 1}}, "High Cut", false},
        {"Delay Multimode", {{"Type", 2}}, "High Cut", true},
        {"Delay Multimode", {{"Type", 3}}, "High Cut", true},
        {"Delay Multimode", {{"Type", 4}}, "High Cut", false},
        {"Daisy Drum", {{"Type", 3}}, "FM Env Decay", true},
        {"Daisy Drum", {{"Type", 0}}, "FM Env Decay", false},
        {"Daisy Drum", {{"Type", 1}}, "Vel Sens", true},
    };
    for (const Shown& c : cases) {
        const Blueprint& b = bp(c.module);
        FaceValues face(b);
        for (const auto& [name, value] : c.settings) face.set(name, value);
        const int pos = b.param_position(c.control);
        // Without this check a misspelt control would give -1, never be found among the visible
        // positions, and pass in the cases that expect it to be hidden.
        ASSERT_GE(pos, 0) << c.control;
        const std::vector<int> shown = face.visible();
        // Searches by position and not by name, since several parameters may share a name and
        // another one of them might be on show.
        const bool on_show = std::find(shown.begin(), shown.end(), pos) != shown.end();
        EXPECT_EQ(on_show, c.visible) << c.module << " " << c.control;
    }

    // Daisy Drum with Synth Hat shows one Freq knob: engine index 4, 500 to 8000 Hz.
    const Blueprint& drum = bp("Daisy Drum");
    FaceValues hat(drum);
    hat.set("Type", 2);
    int freqs = 0;
    // The drum has five parameters named Freq, with engine indexes 2 to 6. A lookup by name would
    // return the first, so the test goes through the visible ones to find the one in use.
    for (int pos : hat.visible()) {
        const ParamSpec& p = drum.params[size_t(pos)];
        if (p.name != QLatin1String("Freq")) continue;
        ++freqs;
        EXPECT_EQ(p.engine_idx, 4);
        EXPECT_DOUBLE_EQ(p.min, 500);
        EXPECT_DOUBLE_EQ(p.max, 8000);
    }
    // Guards both ways: with none visible the checks in the loop would never run, and with two the
    // face would show a duplicate.
    EXPECT_EQ(freqs, 1);
}

TEST(CatalogueSpotsB, CloudReverbPagesShowTheirOwnGroups) {
    const Blueprint& cloud = bp("Cloud Reverb");
    // The six controls shown on every page and the pages of 11, 10, 12 and 8 add up to 47, so no
    // parameter is left without a page.
    ASSERT_EQ(cloud.params.size(), 47u);
    // These stand first in the list and stay visible whichever page is selected.
    const QStringList top = {"Power", "Page", "Dry", "Early", "Late", "In Mix"};
    struct Page {
        int index;
        const char* first;
        const char* last;
        // Counts the page's own controls, without the six above them.
        int count;
    };
    const std::vector<Page> pages = {
        {0, "Predelay", "Cross Seed", 11},
        {1, "Taps On", "Mod Rate", 10},
        {2, "Mode", "Dif Rate", 12},
        {3, "Lo Shelf On", "Cutoff", 8},
    };
    for (const Page& page : pages) {
        FaceValues face(cloud);
        face.set("Page", page.index);
        const QStringList names = face.visible_names();
        // Fatal because the names are then picked by position. For page 0 it expects 6 + 11 = 17
        // names.
        ASSERT_EQ(names.size(), top.size() + page.count) << page.index;
        EXPECT_EQ(joined(names.mid(0, top.size())), joined(top));
        // The first name after the shared ones. Together with the last name and the count it pins
        // down the page without listing every control.
        EXPECT_EQ(str(names.value(top.size())), page.first);
        EXPECT_EQ(str(names.back()), page.last);
    }
}

// ------------------------------------------------------------ marks and names

TEST(CatalogueSpotsB, DiceAndSnapshotMarksFollowTheEntries) {
    // Both lists are complete and in parameter order. An empty list is a claim too: in Daisy Drum
    // every parameter may be randomized, Type included.
    struct Marks {
        const char* module;
        QStringList not_randomized;
        QStringList not_in_snapshots;
    };
    // The two marks are independent. Tovra Reverb shields Mode and Type from the dice but keeps
    // them in snapshots, while Air Pressure excludes both from both.
    const std::vector<Marks> cases = {
        {"Air Pressure", {"Power", "Mode", "Type"}, {"Mode", "Type"}},
        {"Dynamics Engine", {"Power", "Mode"}, {"Mode"}},
        {"Cloud Reverb", {"Power", "Page", "Dry", "Early", "Late", "Interp"}, {}},
        {"Tovra Reverb", {"Power", "Mode", "Type"}, {}},
        {"Beat Mechanic", {"Power", "Repeat"}, {}},
        {"Delay Multimode", {"Power", "Mode", "Type"}, {"Mode"}},
        {"Graphic EQ", {"Mode"}, {"Mode"}},
        {"Lofi Reducer", {"Power", "Mode", "Freq"}, {"Mode"}},
        {"MDA Vocoder", {"Power", "Mode"}, {"Mode"}},
        {"Multi Effect Engine", {"Power", "Mode", "Type", "Sub-Mode"}, {"Mode"}},
        {"Smash Box", {"Power", "Mode", "Category", "Chaos", "Color", "Crush", "Drive"}, {"Mode"}},
        {"Daisy Drum", {}, {}},
        {"Cyan Kick", {"Power", "Freq"}, {}},
        {"Beer Bottle", {}, {}},
        {"KV5 Beast",
         {"Power", "Octave", "Tune", "Fine", "Octave 2", "Tune 2", "Fine 2"}, {}},
        {"Looping Sampler", {"Octave", "Tune", "Fine"}, {}},
    };
    for (const Marks& c : cases) {
        QStringList fixed, kept;
        for (const ParamSpec& p : bp(c.module).params) {
            if (!p.randomize) fixed << p.name;
            // Collects the parameters held back from snapshots, that is, those with the flag off.
            if (!p.snapshot) kept << p.name;
        }
        EXPECT_EQ(joined(fixed), joined(c.not_randomized)) << c.module;
        EXPECT_EQ(joined(kept), joined(c.not_in_snapshots)) << c.module;
    }
}

// A module may have several parameters of one name, one for each type that needs its own range or
// default. Five of the six types of Dynamics Engine show a Threshold, and there are five of them.
// Their engine indexes keep them apart, because a lookup by name reaches only the first.
TEST(CatalogueSpotsB, RepeatedNamesAreSeparateParameters) {
    struct Repeat {
        const char* module;
        const char* name;
        // The order is that of the list and need not rise: Mix in Tovra Reverb runs 17, 33, 19,
        // 23, 34. The whole vector is compared, so one parameter more or less of that name also
        // fails.
        std::vector<int> indexes;  // engine indexes in list order
    };
    const std::vector<Repeat> cases = {
        {"Dynamics Engine", "Threshold", {2, 3, 4, 5, 6}},
        {"Dynamics Engine", "Attack", {7, 14, 15, 16, 18}},
        {"Dynamics Engine", "Release", {11, 19, 20, 21, 26}},
        {"Dynamics Engine", "Listen", {30, 31, 33, 34}},
        {"Dynamics Engine", "Ratio", {8, 9, 10}},
        {"Dynamics Engine", "Range", {25, 32}},
        {"Dynamics Engine", "Detect", {27, 29}},
        {"Tovra Reverb", "Mix", {17, 33, 19, 23, 34}},
        {"Tovra Reverb", "Decay", {7, 9, 13, 15, 16}},
        {"Tovra Reverb", "Size", {2, 8, 11}},
        {"Tovra Reverb", "Pre", {3, 4, 6}},
        {"Tovra Reverb", "Damp", {14, 22, 24}},
        {"Tovra Reverb", "Mod", {12, 30}},
        {"Tovra Reverb", "Diffuse", {18, 21}},
        {"Tovra Reverb", "Hi Cut", {25, 26}},
        {"Cloud Reverb", "Decay", {12, 29}},
        {"Cloud Reverb", "Diffuse On", {15, 23}},
        {"Cloud Reverb", "Stages", {16, 24}},
        {"Cloud Reverb", "Mod Amt", {18, 26}},
        {"Cloud Reverb", "Mod Rate", {20, 30}},
        {"Air Pressure", "Pressure", {2, 3}},
        {"Air Pressure", "Speed", {5, 6}},
        {"Air Pressure", "Mewiness", {8, 9}},
        {"Graphic EQ", "250 Hz", {2, 10}},
        {"Graphic EQ", "1 kHz", {5, 9, 14}},
        {"Graphic EQ", "4 kHz", {8, 16}},
        {"Daisy Drum", "Freq", {2, 3, 4, 5, 6}},
        {"Acoustic Loom", "Noise", {6, 14}},
        {"Acoustic Loom", "Vib Rate", {10, 16}},
        {"Acoustic Loom", "Vib Depth", {13, 17}},
        {"Acoustic Loom", "Gain", {15, 18}},
        {"String Loom", "Ring", {6, 10, 11}},
        {"String Loom", "Gain", {8, 12, 13}},
    };
    for (const Repeat& c : cases) {
        std::vector<int> found;
        for (const ParamSpec& p : bp(c.module).params) {
            if (p.name == QLatin1String(c.name)) found.push_back(p.engine_idx);
        }
        EXPECT_EQ(found, c.indexes) << c.module << " " << c.name;
    }

    // Air Pressure leaves the indexes 14 to 35 unused.
    for (const ParamSpec& p : bp("Air Pressure").params) {
        // The bounds are inclusive and the neighbours are in use: Dry/Wet has index 13 and Mode
        // has 36.
        EXPECT_FALSE(p.engine_idx >= 14 && p.engine_idx <= 35) << str(p.name);
    }
}

TEST(CatalogueSpotsB, EngineIndexFollowsTheListWhereTheEntriesSaySo) {
    // Only entries in which position and engine index are the same throughout. Lofi Reducer, for
    // one, cannot be here, since its Mode stands at position 1 with engine index 4.
    const QStringList in_order = {
        "Air Glitch Shifter", "Air Take Care", "Air To Tape Nine", "Auto Pan", "Beat Mechanic",
        "Daisy Pitch Shifter", "Daisy Resonator", "Daisy Wavefolder", "Delay Multimode",
        "Dual Delay", "Clapper Slapper", "Cyan Kick", "Daisy Drum", "Hello Perc"};
    for (const QString& name : in_order) {
        const Blueprint& b = bp(name);
        for (size_t i = 0; i < b.params.size(); ++i) {
            // A control inserted in the middle of such an entry shifts all later positions, so its
            // successors would fail here unless they were renumbered.
            EXPECT_EQ(b.params[i].engine_idx, int(i)) << str(name) << " " << str(b.params[i].name);
        }
    }
}

// ------------------------------------------------------------ ports and special entries

// The parameter tables of five effects as the engine reads them (engine
// index, name, default, range), against the module schema the build writes
// (order, kind, default, range, options) and the engine index each entry
// carries.
TEST(CatalogueSpotsB, EffectEntriesMatchTheEngineParameterTables) {
    // One row of an engine table. The place in the controls vector is the position expected in the
    // schema, while engine_idx is the number the engine uses.
    struct Control {
        std::string widget;  // as the schema writes it
        std::string name;
        int engine_idx;
        double def;
        // The zero defaults match the fallback used when the schema record has no "min" or "max",
        // so controls without a range compare equal.
        double lo = 0.0, hi = 0.0;  // knobs only
        // Last in the struct, so combo rows must write 0, 0 for the range before their labels.
        std::vector<std::string> options;
    };
    struct Entry {
        const char* title;
        int type;
        std::vector<Control> controls;
    };
    const std::vector<std::string> mono_stereo = {"Mono", "Stereo"};
    std::vector<std::string> divisions;
    for (const QString& d : TEMPO_DIVISIONS()) divisions.push_back(str(d));
    // A division is stored as an index into the labels. If the engine counted a different number
    // of divisions, some labels would have no counterpart or some divisions could not be chosen.
    ASSERT_EQ(int(divisions.size()), tovra::kSyncDivisionCount) << "one label per engine division";
    const std::vector<Entry> tables = {
        {"Lofi Reducer", 41,
         {{"button", "Power", 0, 1},
          {"combo", "Mode", 4, 0, 0, 0, mono_stereo},
          {"knob", "Bits", 1, 16, 1, 32},
          {"knob", "Freq", 2, 48000, 1, 96000},
          {"knob", "Freq Depth", 3, 0, 0, 1}}},
        {"Ring Modulator", 39, {{"button", "Power", 0, 1}, {"combo", "Mode", 1, 0, 0, 0, mono_stereo}}},
        {"Auto Pan", 169,
         {{"button", "Power", 0, 1},
          {"knob", "Rate", 1, 2, 0.1, 20},
          {"knob", "Depth", 2, 0.5, 0, 1},
          {"knob", "Mix", 3, 0.5, 0, 1}}},
        {"Delay Multimode", 77,
         {{"button", "Power", 0, 1},
          {"combo", "Mode", 1, 0, 0, 0, mono_stereo},
          {"combo", "Type", 2, 0, 0, 0, {"Echo", "BBD", "Shim", "Tap", "Tape"}},
          {"knob", "Time", 3, 250, 1, 2000},
          {"combo", "Division", 4, 10, 0, 0, divisions},
          {"knob", "Feedback", 5, 0.5, 0, 0.99},
          {"knob", "Tone", 6, 0.5, 0, 1},
          {"knob", "Shimmer", 7, 0.5, 0, 1},
          {"knob", "Spread", 8, 0.5, 0, 1},
          {"knob", "Color", 9, 0.5, 0, 1},
          {"knob", "Drive", 10, 1, 1, 2},
          {"knob", "Mix", 11, 0.5, 0, 1},
          {"switch", "Sync", 12, 0},
          {"knob", "Low Cut", 13, 20, 20, 2000},
          {"knob", "High Cut", 14, 20000, 200, 20000},
          {"knob", "Time Depth", 15, 0, 0, 1}}},
        {"Dual Delay", 259,
         {{"button", "Power", 0, 1},
          {"knob", "Time L", 1, 250, 1, 2000},
          {"combo", "Div L", 2, 10, 0, 0, divisions},
          {"switch", "Sync L", 3, 0},
          {"knob", "Time R", 4, 375, 1, 2000},
          {"combo", "Div R", 5, 12, 0, 0, divisions},
          {"switch", "Sync R", 6, 0},
          {"knob", "Feedback", 7, 0.5, 0, 0.99},
          {"switch", "Ping Pong", 8, 0},
          {"knob", "Crossfeed", 9, 0, 0, 1},
          {"knob", "Low Cut", 10, 20, 20, 2000},
          {"knob", "High Cut", 11, 20000, 200, 20000},
          {"knob", "Drive", 12, 1, 1, 2},
          {"knob", "Drift", 13, 0, 0, 1},
          {"knob", "Width", 14, 1, 0, 1},
          {"knob", "Mix", 15, 0.5, 0, 1},
          {"knob", "T-L Depth", 16, 0, 0, 1},
          {"knob", "T-R Depth", 17, 0, 0, 1}}},
    };
    const nlohmann::json& schema = written_schema();
    ASSERT_TRUE(schema.contains("modules")) << "the build writes " << TOVRA_MODULE_SCHEMA_FILE;
    for (const Entry& e : tables) {
        SCOPED_TRACE(e.title);
        const nlohmann::json* record = nullptr;
        // Searches by type id, not by title, so the name check below is a test of its own. The
        // pointer refers into the static schema and stays valid after the loop.
        for (const nlohmann::json& m : schema.at("modules"))
            if (m.at("type").get<int>() == e.type) record = &m;
        // Fatal, since record is dereferenced from here on.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->at("name").get<std::string>(), e.title);
        const Blueprint& b = bp(QString::fromUtf8(e.title));
        // Equal sizes make the indexing in the loop valid; reading past the end of a constant JSON
        // array is undefined.
        ASSERT_EQ(record->at("params").size(), e.controls.size());
        // Counts how often each engine index occurs; a new key starts at zero, so its first use
        // gives 1.
        std::map<int, int> seen;
        for (size_t k = 0; k < e.controls.size(); ++k) {
            const Control& want = e.controls[k];
            const nlohmann::json& got = record->at("params")[k];
            SCOPED_TRACE(want.name);
            // The schema's index is the position, not the engine's number: for Mode of Lofi
            // Reducer the schema says 1 and the entry carries 4.
            EXPECT_EQ(got.at("index").get<int>(), int(k));
            EXPECT_EQ(got.at("widget").get<std::string>(), want.widget);
            // Fatal because the lookup further down uses this name; after a mismatch the remaining
            // checks would compare two different controls.
            ASSERT_EQ(got.at("name").get<std::string>(), want.name);
            EXPECT_DOUBLE_EQ(got.at("default").get<double>(), want.def);
            // Reads 0 where the key is absent, so a range written for a button, switch or combo
            // would be noticed unless it were zero as well.
            EXPECT_DOUBLE_EQ(got.value("min", 0.0), want.lo);
            EXPECT_DOUBLE_EQ(got.value("max", 0.0), want.hi);
            EXPECT_EQ(got.value("options", std::vector<std::string>{}), want.options);
            // The lookup by name is enough here, because no name occurs twice within any of the
            // five tables.
            const ParamSpec* spec = b.param_named(QString::fromStdString(want.name));
            ASSERT_NE(spec, nullptr);
            // The schema record is not asked for the engine index; it is read from the catalogue
            // entry, which links the two descriptions of the control.
            EXPECT_EQ(spec->engine_idx, want.engine_idx);
            EXPECT_EQ(++seen[spec->engine_idx], 1) << "engine index used twice";
        }
    }
}

// Covers modules whose ports depart from a plain pair of one input and one output, such as side
// chains, modulation inputs and stereo outputs.
TEST(CatalogueSpotsB, PortListsOfTheSpecialEntries) {
    struct Ports {
        const char* module;
        QStringList inlets;   // "name:type"
        QStringList outlets;
    };
    // Puts name and type into one string, for example "SC:audio", so a single comparison checks
    // names, types, order and count.
    auto listed = [](const std::vector<PortSpec>& ports) {
        QStringList out;
        for (const PortSpec& p : ports) out << p.name + QLatin1Char(':') + port_type_name(p.type);
        return out;
    };
    const std::vector<Ports> cases = {
        {"Dynamics Engine", {"In:audio", "SC:audio"}, {"Out:audio", "GR:control"}},
        {"Auto Pan", {"In:audio"}, {"L:audio", "R:audio"}},
        {"Delay Multimode", {"In:audio", "T-Mod:control"}, {"Out:audio"}},
        {"Dual Delay", {"L:audio", "R:audio", "T-L Mod:control", "T-R Mod:control"},
         {"L:audio", "R:audio"}},
        {"MDA Vocoder", {"Mod:audio", "Carrier:audio"}, {"Out:audio"}},
        {"Ring Modulator", {"In 1:audio", "In 2:audio"}, {"Out:audio"}},
        {"Cyan Bell", {"V/Oct:control", "Gate:control", "Vel:control", "Comb Mod:control"},
         {"Out:audio"}},
        {"Vedari Rez", {"V/Oct:control", "Gate:control", "Vel:control"}, {"L:audio", "R:audio"}},
        {"Vidizi Zozizur",
         {"V/Oct:control", "Pitch Mod:control", "Gate:control", "Start Mod:control",
          "Pos Mod:control", "Dens Mod:control", "Speed Mod:control"},
         {"L:audio", "R:audio", "SMP:smp"}},
        {"Shot Sampler",
         {"V/Oct:control", "Pitch Mod:control", "Gate:control", "Start Mod:control", "Vel:control"},
         {"L:audio", "R:audio", "SMP:smp"}},
        {"DSP Script",
         {"L:audio", "R:audio", "Aux 1:audio", "Aux 2:audio", "CV 1:control", "CV 2:control",
          "CV 3:control", "CV 4:control"},
         {"L:audio", "R:audio", "Aux 1:audio", "Aux 2:audio", "CV 1:control", "CV 2:control",
          "CV 3:control", "CV 4:control"}},
        {"MIDI Script", {"MIDI:midi"}, {"Out:midi"}},
        {"Automation Lane", {"Gate:control", "Reset:control"}, {"Out:control"}},
        {"Pattern Sequencer", {"Gate:control", "Reset:control"}, {"Out:midi"}},
        {"Piano Roll", {"Gate:control", "Reset:control"}, {"MIDI:midi"}},
        {"Tracker", {"Gate:control", "Reset:control"}, {"1:midi", "2:midi", "3:midi", "4:midi"}},
        {"Voro Vodaz", {"Start:control", "Reset:control", "Move:control"}, {"MIDI Out:midi"}},
    };
    for (const Ports& c : cases) {
        const Blueprint& b = bp(c.module);
        // Inlets and outlets are compared separately because the same name can occur on both
        // sides, as "L:audio" does in Dual Delay.
        EXPECT_EQ(joined(listed(b.inlets)), joined(c.inlets)) << c.module;
        EXPECT_EQ(joined(listed(b.outlets)), joined(c.outlets)) << c.module;
    }
}

TEST(CatalogueSpotsB, SequencersHoldNoParametersAndSamplersEndOnTheirFile) {
    // The test ties the sequencers to an empty parameter list, so none of their settings can be
    // reached through ParamSpec.
    for (const char* name : {"Automation Lane", "Pattern Sequencer", "Pattern Small", "Piano Roll",
                             "Tracker", "Voro Vodaz"}) {
        EXPECT_TRUE(bp(name).params.empty()) << name;
    }
    for (const char* name : {"Looping Sampler", "Vidizi Zozizur", "Shot Sampler"}) {
        // back() needs a list that is not empty; the three samplers all end on their file entry.
        const ParamSpec& last = bp(name).params.back();
        EXPECT_EQ(str(last.name), "Sample") << name;
        EXPECT_EQ(last.widget, WidgetKind::File) << name;
        // Last in the list does not mean the highest index: each of these samplers has a parameter
        // with engine index 17 or 18 further up.
        EXPECT_EQ(last.engine_idx, 15) << name;
        EXPECT_TRUE(last.new_row) << name;
        EXPECT_EQ(str(last.val.toString()), "") << name;
    }
    const Blueprint& looping = bp("Looping Sampler");
    // The two keys name each other as limits: Low Key may not rise above High Key, and High Key
    // may not fall below Low Key. The fields hold parameter names, so renaming either key means
    // changing the other's entry too.
    EXPECT_EQ(str(looping.param_named("Low Key")->clip_max), "High Key");
    EXPECT_EQ(str(looping.param_named("High Key")->clip_min), "Low Key");

    for (const char* name : {"DSP Script", "MIDI Script"}) {
        const Blueprint& b = bp(name);
        // Eight macro knobs and the code. Fatal, since the lines below index up to position 8.
        ASSERT_EQ(b.params.size(), 9u) << name;
        for (int m = 0; m < 8; ++m) {
            // Name, position and engine index all use the same number from 0 to 7, so M_Float_7 is
            // the eighth parameter.
            EXPECT_EQ(str(b.params[size_t(m)].name), "M_Float_" + std::to_string(m)) << name;
            EXPECT_EQ(b.params[size_t(m)].engine_idx, m) << name;
        }
        EXPECT_EQ(str(b.params[8].name), "Code") << name;
        EXPECT_EQ(b.params[8].widget, WidgetKind::Text) << name;
        // The code follows the knobs directly, at position 8 as well as engine index 8.
        EXPECT_EQ(b.params[8].engine_idx, 8) << name;
        EXPECT_EQ(str(b.params[8].val.toString()), "") << name;
    }
}

// ------------------------------------------------------------ rules every entry keeps

TEST(CatalogueSpotsB, EveryEntryKeepsTheCatalogueRules) {
    // The trace names the module in each failure. The fatal checks below end the whole test, so
    // modules after the failing one are not examined in that run.
    for (const Blueprint* b : covered_blueprints()) {
        SCOPED_TRACE(str(b->name));
        // Fresh for each module: the same engine index may occur in different modules but not
        // twice in one.
        QSet<int> indexes;
        for (const ParamSpec& p : b->params) {
            EXPECT_FALSE(indexes.contains(p.engine_idx)) << "index " << p.engine_idx << " twice";
            indexes.insert(p.engine_idx);
            EXPECT_GE(p.engine_idx, 0) << str(p.name);

            for (const Condition& c : p.show_if) {
                const ParamSpec* selector = b->param_named(c.selector);
                // A condition on a selector that does not exist never holds, so its control could
                // not be shown by any setting.
                ASSERT_NE(selector, nullptr) << str(p.name) << " names " << str(c.selector);
                // Conditions compare whole numbers, which fit the choices of a combo or the two
                // states of a switch.
                EXPECT_TRUE(selector->widget == WidgetKind::Combo ||
                            selector->widget == WidgetKind::Switch)
                    << str(c.selector);
                // Conditions find their selector by name and take the first match. If the name
                // occurred twice, changing the second parameter would have no effect on what is
                // shown.
                int named = 0;
                for (const ParamSpec& q : b->params) named += q.name == c.selector ? 1 : 0;
                EXPECT_EQ(named, 1) << "selector " << str(c.selector) << " repeats";
                // A switch has two states whether or not its entry has labels; a combo has as many
                // choices as options, so five options allow 0 to 4.
                const int choices =
                    selector->widget == WidgetKind::Switch ? 2 : int(selector->options.size());
                for (int a : c.allowed) {
                    // An allowed value outside the choices could never be selected and would leave
                    // the control hidden without any sign of why.
                    EXPECT_TRUE(a >= 0 && a < choices) << str(p.name) << " allows " << a;
                }
            }
            if (p.widget == WidgetKind::Knob) {
                // Strictly less, so a knob cannot have an empty range. The default may lie on
                // either end, as High Cut does in Delay Multimode with 20000 as both default and
                // maximum.
                EXPECT_LT(p.min, p.max) << str(p.name);
                EXPECT_GE(p.val.toDouble(), p.min) << str(p.name);
                EXPECT_LE(p.val.toDouble(), p.max) << str(p.name);
            }
            if (p.widget == WidgetKind::Combo) {
                EXPECT_GE(p.val.toInt(), 0) << str(p.name);
                // The default is an index, so a combo with three options may start on 0, 1 or 2. A
                // combo without options fails here for any default.
                EXPECT_LT(p.val.toInt(), int(p.options.size())) << str(p.name);
            }
            // A Mono/Stereo choice reshapes the ports: neither the dice nor a
            // snapshot may move it.
            if (p.name == QLatin1String("Mode") &&
                p.options == QStringList{QStringLiteral("Mono"), QStringLiteral("Stereo")}) {
                // Both the name and the exact pair of labels must match, so a Mode that offers
                // other choices is free to set these marks differently.
                EXPECT_FALSE(p.randomize);
                EXPECT_FALSE(p.snapshot);
            }
        }
        // The help text opens with a summary and names every port in its section.
        EXPECT_FALSE(b->description.isEmpty());
        // Together with the check that the Inlets heading lies beyond position 0, this makes sure
        // that some text precedes the headings.
        EXPECT_FALSE(b->description.startsWith(QLatin1Char('\n')));
        // The blank line belongs to the search text, so a mention of inlets within a sentence is
        // not taken for the heading.
        const qsizetype in_at = b->description.indexOf(QStringLiteral("\n\nInlets:"));
        const qsizetype out_at = b->description.indexOf(QStringLiteral("\n\nOutlets:"));
        // indexOf gives -1 when the heading is missing, which fails here before the value is used
        // for cutting the text. Both headings are required even if a module has no ports on one
        // side.
        ASSERT_GT(in_at, 0);
        ASSERT_GT(out_at, in_at);
        // Ends at the Outlets heading. A port name used on both sides, like L in Dual Delay, must
        // therefore be described in both sections.
        const QString inlets = b->description.mid(in_at, out_at - in_at);
        // Runs to the end of the text, so anything written after the outlets is searched as well.
        const QString outlets = b->description.mid(out_at);
        for (const PortSpec& port : b->inlets) {
            // The bullet before and the colon after the name prevent partial matches: a line for
            // "In 1" does not count as a description of "In".
            EXPECT_TRUE(inlets.contains(QStringLiteral("\u2022 ") + port.name + QLatin1Char(':')))
                << "inlet " << str(port.name);
        }
        for (const PortSpec& port : b->outlets) {
            EXPECT_TRUE(outlets.contains(QStringLiteral("\u2022 ") + port.name + QLatin1Char(':')))
                << "outlet " << str(port.name);
        }
    }
}

}  // namespace
}  // namespace duderev::catalogue
