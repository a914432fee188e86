// The module catalogue: the whole tree checked for consistency, the lookups,
// and spot checks of the IO, meter, utility, oscillator, mixer, filter,
// envelope, LFO and MIDI entries.
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"

#include "node_factory.h"
#include "tools/generator_tovra_duderev/claude/patch_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QSet>

#include <map>
#include <set>

namespace cat = duderev::catalogue;
using cat::Blueprint;
using cat::CatalogueItem;
using cat::ParamSpec;
using cat::PortType;
using cat::WidgetKind;

namespace {

// toStdString encodes as UTF-8, so the comparisons below run on bytes. Expected literals with
// characters beyond ASCII, such as the multiplication sign in World Clock's Time-Scale row, match
// as long as the compiler also stores narrow literals as UTF-8. Converting also lets gtest print
// names as readable text when a check fails.
std::string s(const QString& q) { return q.toStdString(); }

// Looks a module up by exact name and returns a reference to the object find_blueprint points at,
// not a copy. An unknown name throws, so a typo in a table ends that one test with the name in the
// message instead of a null dereference; gtest catches the exception and goes on with the next
// test.
const Blueprint& bp(const char* name) {
    const Blueprint* b = cat::find_blueprint(QString::fromUtf8(name));
    if (!b) throw std::runtime_error(std::string("no blueprint ") + name);
    return *b;
}

// Ten significant digits in 'g' form drop trailing zeros, so 20000.0 prints as "20000" and 0.5 as
// "0.5". The precision is part of the expected rows: Shaping Osc's Shape default prints as
// 0.111111111 with nine ones, while an exact 1/9 would print ten and fail.
QString number(double v) { return QString::number(v, 'g', 10); }

// "1-4,7": an allowed-index list with runs folded.
QString runs(const QList<int>& values) {
    // Expects ascending input. A list that steps down, such as {2, 1}, does not fold and comes out
    // as "2,1", so the order in which the catalogue stores the allowed indexes shows in the text.
    // An empty list gives an empty string.
    QStringList parts;
    for (int i = 0; i < values.size();) {
        // i marks the start of a run and j is pushed to its last member, the last index whose
        // value is exactly one above its predecessor. The bound on j + 1 is tested before the
        // element is read, so the last element ends its run without reading past the list.
        int j = i;
        while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
        // A dash is used from three members up; two neighbours are written as a pair and a lone
        // value as itself. {0,1,2,3} gives "0-3", {17,18} gives "17,18", and {2,3,4,6} gives
        // "2-4,6", the form the Texture Noise row expects.
        parts << (j > i + 1 ? QStringLiteral("%1-%2").arg(values[i]).arg(values[j])
                            : (j == i + 1 ? QStringLiteral("%1,%2").arg(values[i]).arg(values[j])
                                          : QString::number(values[i])));
        // Restarting behind the run's last member means no value is written twice, and since j is
        // at least i the loop moves forward on each pass.
        i = j + 1;
    }
    return parts.join(',');
}

// One line that tells every key of a parameter entry that is not at its default.
std::string signature(const ParamSpec& p) {
    // An icon has neither a name nor an engine index, so its line is just the glyph name and none
    // of the later keys are looked at. Rows for icon entries therefore pin down the glyph and
    // nothing else.
    if (p.is_icon()) return s("icon " + p.icon);
    QStringList out;
    // These three fields and the default value are written for each non-icon entry, default or
    // not. Fields are separated by single spaces although names may hold spaces themselves: "Bit
    // Depth 3 combo 2" is the name "Bit Depth", engine index 3, a combo, default 2.
    out << p.name << QString::number(p.engine_idx) << cat::widget_name(p.widget);
    // The stored type decides the form, not the widget. Quotes make an empty text default visible
    // as '' and keep a text such as '10M' apart from a number. A combo stores the index of its
    // chosen option, so its default prints as that index rather than as the option's label.
    if (p.val.typeId() == QMetaType::QString) {
        out << "'" + p.val.toString() + "'";
    } else {
        out << number(p.val.toDouble());
    }
    // Range, unit, log and int are reported for knobs alone; on another widget a stray min, max or
    // log setting would not appear in the signature.
    if (p.widget == WidgetKind::Knob) {
        out << number(p.min) + ".." + number(p.max) + (p.unit.isEmpty() ? QString() : " " + p.unit);
        if (p.log) out << "log";
        if (p.is_int) out << "int";
    }
    if (!p.options.isEmpty()) {
        // Up to eight options are spelled out. Longer lists are cut to size, first and last, as in
        // "[27:64/1..1/256]", so a changed entry in the middle of a long list does not alter the
        // signature. Passing first and last in one arg call fills both places in a single pass, so
        // a percent sign inside an option is not taken for a placeholder.
        out << (p.options.size() <= 8
                    ? "[" + p.options.join(',') + "]"
                    : QStringLiteral("[%1:%2..%3]").arg(p.options.size()).arg(p.options.first(),
                                                                              p.options.last()));
    }
    QStringList conditions;
    // The allowed numbers are option indexes, not labels: for Mix xN, whose Count offers 1 to 5,
    // "Count=1-4" means two to five channels. Conditions are joined in stored order, so "Count=4 &
    // Type=1" and "Type=1 & Count=4" are different signatures.
    for (const cat::Condition& c : p.show_if) conditions << c.selector + "=" + runs(c.allowed);
    if (!conditions.isEmpty()) out << "if " + conditions.join(" & ");
    // A slot may be a number or a text key, as with slot=3 in Display Multimode and slot=cvt1 in
    // CV Tools; toString brings both to one form. Entries that share a slot are alternatives for
    // the same place, told apart by their conditions.
    if (p.has_slot()) out << "slot=" + p.slot.toString();
    if (p.new_row) out << "row";
    if (p.col_span != 1) out << QStringLiteral("span=%1").arg(p.col_span);
    // Randomize and snapshot are on by default, so it is the switched-off state that gets a word.
    // The keys around them are off by default and are named when they are set. An entry with all
    // of these at their defaults ends after its value, range, options and conditions.
    if (!p.randomize) out << "norand";
    if (!p.snapshot) out << "nosnap";
    if (p.savable) out << "savable=" + p.save_mode;
    if (p.steppers) out << "steppers";
    // The clip keys hold the name of another parameter, not a number. MIDI Parse Core shows the
    // pair: Min Key prints "atmost=Max Key" and Max Key prints "atleast=Min Key", so neither may
    // be renamed without its partner's key following.
    if (!p.clip_min.isEmpty()) out << "atleast=" + p.clip_min;
    if (!p.clip_max.isEmpty()) out << "atmost=" + p.clip_max;
    if (p.widget == WidgetKind::PagedText) out << QStringLiteral("%1x%2").arg(p.pages).arg(p.rows);
    return s(out.join(' '));
}

// Joins the ports in declaration order, so reordering them fails a row even if the set stays the
// same. A bare port prints as its type in angle brackets, "<midi>", with the name left out; an
// ordinary one prints as "In:audio". An empty list gives an empty string.
std::string ports_signature(const std::vector<cat::PortSpec>& ports) {
    QStringList out;
    for (const cat::PortSpec& p : ports) {
        out << (p.bare ? "<" + cat::port_type_name(p.type) + ">" : p.name + ":" + cat::port_type_name(p.type));
    }
    return s(out.join(", "));
}

// Writes the flags in one fixed order, whatever order the catalogue set them in, so the expected
// strings in the module rows must follow that order, for example "has_randomizer
// extra_width_cols=1 wide_module". A module with no flag set gives an empty string.
std::string flags_signature(const Blueprint& b) {
    QStringList out;
    // has_randomizer and export_ have three states. The outer test asks whether a value was given
    // at all and the dereference reads it, so an explicit false prints as "has_randomizer=false"
    // while an absent value prints nothing. Dropping the outer test would dereference an empty
    // optional.
    if (b.has_randomizer) out << (*b.has_randomizer ? "has_randomizer" : "has_randomizer=false");
    if (b.export_) out << (*b.export_ ? "export=true" : "export=false");
    if (b.has_keyboard) out << "has_keyboard";
    // Any non-zero number of extra columns counts as set and is printed with its value, so a
    // change from 1 to 2 would show up in the row.
    if (b.extra_width_cols) out << QStringLiteral("extra_width_cols=%1").arg(b.extra_width_cols);
    if (b.wide_module) out << "wide_module";
    if (b.param_overflow) out << "param_overflow";
    if (b.collapse_hidden_rows) out << "collapse_hidden_rows";
    if (b.strict_mono) out << "strict_mono";
    if (b.passive) out << "passive";
    if (b.poly_absorber) out << "poly_absorber";
    if (b.force_poly) out << "force_poly";
    if (b.root_only) out << "root_only";
    if (b.capsule_only) out << "capsule_only";
    if (b.singleton) out << "singleton";
    return s(out.join(' '));
}

// Runs the predicate over the whole catalogue and collects the names that pass. A set is returned
// so expected lists can be written in any order; the tests can compare its contents or take its
// size as a count. The count is one per module as long as names are unique, which
// NamesAndTypeIdsAreUnique checks.
template <typename Pred>
std::set<std::string> modules_where(Pred pred) {
    std::set<std::string> names;
    for (const Blueprint* b : cat::all_blueprints()) {
        if (pred(*b)) names.insert(s(b->name));
    }
    return names;
}

// Stops at the first matching control, so a module with several controls of one kind still counts
// once. Icons are entries in params like the others, so the Icon kind can be asked for too.
bool uses_widget(const Blueprint& b, WidgetKind kind) {
    for (const ParamSpec& p : b.params) {
        if (p.widget == kind) return true;
    }
    return false;
}

// ---------------------------------------------------------------- tree and order

TEST(CatalogueTree, FourteenCategoriesInOrder) {
    // The order is alphabetical with case ignored. A plain byte comparison would put IO before
    // Instruments and MIDI before Meters, because capitals sort before small letters, so a
    // category added by such a sort would land in the wrong place.
    const std::vector<std::string> expected = {"Effects", "Envelopes", "Filters",    "Instruments", "IO",
                                               "LFOs",    "Meters",    "MIDI",       "Mixers",      "Oscillators",
                                               "Samplers", "Scripts",  "Sequencers", "Utilities"};
    std::vector<std::string> got;
    for (const CatalogueItem& item : cat::MODULE_REGISTRY()) {
        // At the top level there are categories and nothing else; a module placed directly in the
        // registry fails here and also adds its name to the list compared below.
        EXPECT_FALSE(item.is_blueprint());
        got.push_back(s(item.name));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(cat::category_names().size(), 14);
}

// Each category's menu: subcategories in brackets, where they stand among the
// category's own entries.
TEST(CatalogueTree, MenuOutlinePerCategory) {
    // Keyed by category name, so the order of these entries carries no meaning; the order of the
    // categories themselves is checked in the test above. Each value is the text that the loop
    // below builds: bracketed groups first, then plain modules separated by commas.
    const std::map<std::string, std::string> expected = {
        {"Effects", "[Dynamics] [Reverbs] Air Glitch Shifter, Air Take Care, Air To Tape Nine, Auto Pan, "
                    "Beat Mechanic, Daisy Pitch Shifter, Daisy Resonator, Daisy Wavefolder, Delay Multimode, "
                    "Dual Delay, Graphic EQ, Lofi Reducer, MDA Vocoder, Multi Effect Engine, Mutant Wah, "
                    "Tovra Phaser, Ring Modulator, Smash Box"},
        {"Envelopes", "Envelope Multimode, Envelope Multimode Mod, Envelope VCA Multimode, "
                      "Envelope VCA Multimode Mod"},
        {"Filters", "DC Blocker Filter, Filter Factory, State Variable Filter, Rururu Granulator Filter"},
        {"Instruments", "[Drums] [Synths]"},
        {"IO", "[Audio] [Capsule] [Data Streams] [Input Devices] [Open Sound] [Poly] [Wireless]"},
        {"LFOs", "[Complex] [Simple Plus]"},
        {"Meters", "Debug Box, Display Multimode, Spectral Display, Vector Scope"},
        {"MIDI", "[Effects] [Parsers] [Utilities] DAW to MIDI, MIDI In Raw, MIDI Out Raw, Virtual Keyboard"},
        {"Mixers", "Add xN, Crossfader, Mix xN, Mix Static xN, Mod Matrix, Panner, Quad Fade, Switch NxN, "
                   "Switch On xN, VCA"},
        {"Oscillators", "[Complex] [Simple]"},
        {"Samplers", "Looping Sampler, Vidizi Zozizur, Shot Sampler"},
        {"Scripts", "DSP Script, MIDI Script"},
        {"Sequencers", "Automation Lane, Pattern Sequencer, Pattern Small, Piano Roll, Tracker, Voro Vodaz"},
        {"Utilities", "Constant Float, CV Tools, Envelope Follower, Math and Logic, Pitch Control, "
                      "Random Gate, Sample and Hold, Text Book, Text Label"},
    };
    for (const CatalogueItem& category : cat::MODULE_REGISTRY()) {
        QStringList groups, modules;
        QString outline;
        for (const CatalogueItem& item : category.children) {
            if (item.is_blueprint()) {
                modules << item.name;
            } else {
                // The outline is assembled with all groups ahead of all modules, so a subcategory
                // standing between modules would leave the text unchanged. This check is what
                // catches it: once a module has been collected, no group may follow.
                EXPECT_TRUE(modules.isEmpty()) << "subcategory after a plain entry in " << s(category.name);
                groups << "[" + item.name + "]";
            }
        }
        outline = groups.join(' ');
        // The space is added if there are groups in front. Filters, with no subcategory, starts
        // directly with its first module, while Instruments, with no plain modules, ends after
        // "[Drums] [Synths]".
        if (!modules.isEmpty()) outline += (outline.isEmpty() ? "" : " ") + modules.join(", ");
        // A category without an entry in the map makes at() throw and ends the test, so a new
        // category needs its own outline above.
        EXPECT_EQ(s(outline), expected.at(s(category.name))) << s(category.name);
    }
}

// One expected module: the categories that contain it joined by slashes, its exact name and its
// type id. Ids from 0 up are those the engine factory knows; -1, -2 and -3 belong to modules the
// factory does not build.
struct Listed {
    const char* path;
    const char* name;
    int type;
};

// Every module in catalogue order. Until every entry file is in, this is the
// test that fails.
const Listed kAllModules[] = {
    {"Effects/Dynamics", "Air Pressure", 344}, {"Effects/Dynamics", "Dynamics Engine", 341},
    {"Effects/Dynamics", "Maximizer", 367},
    {"Effects/Reverbs", "Air Clear Coat", 348}, {"Effects/Reverbs", "Air Galactic Reverb", 340},
    {"Effects/Reverbs", "Big Reverb", 339}, {"Effects/Reverbs", "Cloud Reverb", 338},
    {"Effects/Reverbs", "Tovra Reverb", 287},
    {"Effects", "Air Glitch Shifter", 347}, {"Effects", "Air Take Care", 345},
    {"Effects", "Air To Tape Nine", 346}, {"Effects", "Auto Pan", 169}, {"Effects", "Beat Mechanic", 366},
    {"Effects", "Daisy Pitch Shifter", 543}, {"Effects", "Daisy Resonator", 542},
    {"Effects", "Daisy Wavefolder", 343}, {"Effects", "Delay Multimode", 77}, {"Effects", "Dual Delay", 259},
    {"Effects", "Graphic EQ", 170}, {"Effects", "Lofi Reducer", 41}, {"Effects", "MDA Vocoder", 288},
    {"Effects", "Multi Effect Engine", 110}, {"Effects", "Mutant Wah", 264}, {"Effects", "Tovra Phaser", 539},
    {"Effects", "Ring Modulator", 39}, {"Effects", "Smash Box", 460},
    {"Envelopes", "Envelope Multimode", 8}, {"Envelopes", "Envelope Multimode Mod", 192},
    {"Envelopes", "Envelope VCA Multimode", 191}, {"Envelopes", "Envelope VCA Multimode Mod", 193},
    {"Filters", "DC Blocker Filter", 118}, {"Filters", "Filter Factory", 45},
    {"Filters", "State Variable Filter", 2}, {"Filters", "Rururu Granulator Filter", 290},
    {"Instruments/Drums", "Clapper Slapper", 385}, {"Instruments/Drums", "Cyan Kick", 382},
    {"Instruments/Drums", "Daisy Drum", 384}, {"Instruments/Drums", "Hello Perc", 383},
    {"Instruments/Synths", "Acoustic Loom", 369}, {"Instruments/Synths", "Beer Bottle", 368},
    {"Instruments/Synths", "Copper Chime", 336}, {"Instruments/Synths", "Cyan Bell", 380},
    {"Instruments/Synths", "MDA DX FM", 391}, {"Instruments/Synths", "MDA JX SN", 392},
    {"Instruments/Synths", "Pi Mini", 352}, {"Instruments/Synths", "Ping Synth", 394},
    {"Instruments/Synths", "Plank Bass", 395}, {"Instruments/Synths", "String Loom", 370},
    {"Instruments/Synths", "KV5 Acid", 351}, {"Instruments/Synths", "KV5 Beast", 364},
    {"Instruments/Synths", "Vedari Rez", 337},
    {"IO/Audio", "Audio Input", 13}, {"IO/Audio", "Audio Stream In", 900}, {"IO/Audio", "Audio Output", 3},
    {"IO/Audio", "Audio Recording", 902},
    {"IO/Capsule", "Capsule", -1}, {"IO/Capsule", "Capsule In", 298}, {"IO/Capsule", "Capsule MIDI In", 322},
    {"IO/Capsule", "Capsule MIDI Out", 323}, {"IO/Capsule", "Capsule Out", 299},
    {"IO/Data Streams", "Market Ticker", 700}, {"IO/Data Streams", "World Clock", 903},
    {"IO/Data Streams", "RTL-SDR Radio", 901},
    {"IO/Input Devices", "Game Controller", 540}, {"IO/Input Devices", "Game Sensors", 541},
    {"IO/Open Sound", "OSC Client xN", 600}, {"IO/Open Sound", "OSC Monitor", 602},
    {"IO/Open Sound", "OSC Server xN", 601},
    {"IO/Poly", "Poly To Mono", 12},
    {"IO/Wireless", "Wireless", 300}, {"IO/Wireless", "MIDI Wireless", 324},
    {"LFOs/Complex", "Kinetic LFO", 289}, {"LFOs/Complex", "Map LFO", 291}, {"LFOs/Complex", "Multi LFO", 185},
    {"LFOs/Complex", "Multi LFO Env", 189}, {"LFOs/Complex", "Sine LFO xN", 432},
    {"LFOs/Simple Plus", "Saw Dn LFO+", 184}, {"LFOs/Simple Plus", "Saw Up LFO+", 183},
    {"LFOs/Simple Plus", "Sine LFO+", 190}, {"LFOs/Simple Plus", "Square LFO+", 186},
    {"LFOs/Simple Plus", "Triangle LFO+", 198},
    {"Meters", "Debug Box", 197}, {"Meters", "Display Multimode", 416}, {"Meters", "Spectral Display", 406},
    {"Meters", "Vector Scope", 415},
    {"MIDI/Effects", "Arpeggiator", 349},
    {"MIDI/Parsers", "MIDI Parse Extras", 318}, {"MIDI/Parsers", "MIDI Parse CC xN", 428},
    {"MIDI/Parsers", "Data To MIDI CC xN", 801}, {"MIDI/Parsers", "MIDI Parse Core", 319},
    {"MIDI/Utilities", "MIDI Channel Filter", 362}, {"MIDI/Utilities", "MIDI Latch", 363},
    {"MIDI/Utilities", "MIDI Filter", 327}, {"MIDI/Utilities", "MIDI Switch Nx1", 328},
    {"MIDI/Utilities", "MIDI Monitor", 361},
    {"MIDI", "DAW to MIDI", 390}, {"MIDI", "MIDI In Raw", 127}, {"MIDI", "MIDI Out Raw", 800},
    {"MIDI", "Virtual Keyboard", 14},
    {"Mixers", "Add xN", 54}, {"Mixers", "Crossfader", 70}, {"Mixers", "Mix xN", 500},
    {"Mixers", "Mix Static xN", 501}, {"Mixers", "Mod Matrix", 502}, {"Mixers", "Panner", 71},
    {"Mixers", "Quad Fade", 342}, {"Mixers", "Switch NxN", 19}, {"Mixers", "Switch On xN", 18},
    {"Mixers", "VCA", 9},
    {"Oscillators/Complex", "Amber Bar", 335}, {"Oscillators/Complex", "Daisy Drawbars", 355},
    {"Oscillators/Complex", "Daisy Drip", 334}, {"Oscillators/Complex", "KS Pluck Plus", 109},
    {"Oscillators/Complex", "Vidad Adidavovo", 429}, {"Oscillators/Complex", "Multi Dual FM", 88},
    {"Oscillators/Complex", "Tovra Macro FM", 90}, {"Oscillators/Complex", "Tovra Wavetable", 204},
    {"Oscillators/Complex", "Shaping Osc", 94}, {"Oscillators/Complex", "Sine Bank", 89},
    {"Oscillators/Complex", "Speak Machine", 396}, {"Oscillators/Complex", "Super Saw", 93},
    {"Oscillators/Complex", "Texture Noise", 312},
    {"Oscillators/Simple", "Multi Osc", 6}, {"Oscillators/Simple", "Saw Osc", 1},
    {"Oscillators/Simple", "Sine Osc", 0}, {"Oscillators/Simple", "Square Osc", 5},
    {"Oscillators/Simple", "Triangle Osc", 4},
    {"Samplers", "Looping Sampler", 122}, {"Samplers", "Vidizi Zozizur", 293}, {"Samplers", "Shot Sampler", 354},
    {"Scripts", "DSP Script", 360}, {"Scripts", "MIDI Script", 365},
    {"Sequencers", "Automation Lane", 359}, {"Sequencers", "Pattern Sequencer", 356},
    {"Sequencers", "Pattern Small", 353}, {"Sequencers", "Piano Roll", 350}, {"Sequencers", "Tracker", 357},
    {"Sequencers", "Voro Vodaz", 358},
    {"Utilities", "Constant Float", 30}, {"Utilities", "CV Tools", 69}, {"Utilities", "Envelope Follower", 393},
    {"Utilities", "Math and Logic", 537}, {"Utilities", "Pitch Control", 31}, {"Utilities", "Random Gate", 381},
    {"Utilities", "Sample and Hold", 68}, {"Utilities", "Text Book", -3}, {"Utilities", "Text Label", -2},
};

// Turns both sides into lines such as "IO/Capsule > Capsule In #298" and compares the two lists in
// order, so one check covers place, name, type id and sequence. A module that moves to another
// category, is renamed or changes its id shows up as a single differing line.
TEST(CatalogueTree, AllModulesInCatalogueOrder) {
    std::vector<std::string> expected, got;
    for (const Listed& m : kAllModules) {
        expected.push_back(std::string(m.path) + " > " + m.name + " #" + std::to_string(m.type));
    }
    // The walk is handed an empty path to start from, so the paths given to the callback begin at
    // the category. They name the containers only, and the module's own name is added separately.
    QStringList path;
    cat::walk_blueprints(cat::MODULE_REGISTRY(), [&got](const Blueprint& b, const QStringList& at) {
        got.push_back(s(at.join('/')) + " > " + s(b.name) + " #" + std::to_string(b.type));
    }, path);
    // A fixed total beside the table means that adding a module takes a deliberate change here as
    // well. The last line holds blueprint_names() to the same number, so the name list and the
    // walk cannot drift apart in size.
    EXPECT_EQ(expected.size(), 147u);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(cat::blueprint_names().size(), 147);
}

// ---------------------------------------------------------------- consistency

// The build writes the assistant's module schema from the catalogue; the file
// it wrote is the schema of this catalogue, every module in catalogue order.
TEST(CatalogueConsistency, TheWrittenSchemaIsThisCatalogue) {
    QFile file(QStringLiteral(TOVRA_MODULE_SCHEMA_FILE));
    // Stops the test if the file cannot be opened, since an empty read would make the later checks
    // fail with less useful messages. The path is a macro that the build has to define.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the build writes " << TOVRA_MODULE_SCHEMA_FILE;
    const std::string written = file.readAll().toStdString();
    // Compared byte for byte, so indentation of two spaces and the closing newline are part of the
    // expected file. A schema left over from an earlier catalogue fails here even if the
    // difference is a single description.
    EXPECT_EQ(written, duderev::claude::build_module_schema().dump(2) + "\n");
    // Parsing with exceptions turned off gives a discarded value on broken text instead of
    // throwing. contains() is false for such a value, so the next line ends the test with a plain
    // failure.
    const nlohmann::json schema = nlohmann::json::parse(written, nullptr, false);
    ASSERT_TRUE(schema.contains("modules"));
    std::vector<std::string> names;
    for (const nlohmann::json& m : schema.at("modules")) names.push_back(m.at("name").get<std::string>());
    std::vector<std::string> in_order;
    for (const Blueprint* b : cat::all_blueprints()) in_order.push_back(s(b->name));
    // Compares as lists, not as sets, so the modules in the file must follow the same sequence as
    // all_blueprints() as well as carry the same names.
    EXPECT_EQ(names, in_order);
}

// Both sets span the whole catalogue, so a clash between two categories is caught too. insert()
// reports false in its second member when the value was already there, and the message then names
// the duplicate. Other tests lean on this uniqueness when they count modules by name or key a map
// by type id.
TEST(CatalogueConsistency, NamesAndTypeIdsAreUnique) {
    std::set<std::string> names;
    std::set<int> types;
    for (const Blueprint* b : cat::all_blueprints()) {
        EXPECT_TRUE(names.insert(s(b->name)).second) << "name twice: " << s(b->name);
        EXPECT_TRUE(types.insert(b->type).second) << "type twice: " << b->type;
    }
}

// Maps each side from type id to name and compares the two maps whole. That covers both
// directions: a module the engine does not know, an engine type with no catalogue entry, and an id
// that carries different names on the two sides.
TEST(CatalogueConsistency, TypeIdsAgreeWithTheEngineFactory) {
    std::map<int, std::string> factory;
    for (int i = 0; i < tovra::factory_table_size(); ++i) {
        factory[tovra::factory_table()[i].type_id] = tovra::factory_table()[i].catalogue_name;
    }
    std::map<int, std::string> engine_types;
    std::set<int> editor_only;
    for (const Blueprint* b : cat::all_blueprints()) {
        // Modules with a negative id are held apart, because leaving them in engine_types would
        // make the map comparison fail. They are compared as a set of their own below, so a new id
        // under zero has to be added there on purpose.
        if (b->type < 0) {
            editor_only.insert(b->type);
        } else {
            engine_types[b->type] = s(b->name);
        }
    }
    EXPECT_EQ(engine_types, factory);
    EXPECT_EQ(editor_only, (std::set<int>{-3, -2, -1}));
    EXPECT_EQ(bp("Capsule").type, -1);
    EXPECT_EQ(bp("Text Label").type, -2);
    EXPECT_EQ(bp("Text Book").type, -3);
}

TEST(CatalogueConsistency, EngineIndexesAreUniqueAndResolved) {
    for (const Blueprint* b : cat::all_blueprints()) {
        // The set is created afresh for each module, as engine indexes have to be unique within
        // one module only; index 0 turns up in many of them.
        std::set<int> seen;
        for (const ParamSpec& p : b->params) {
            if (p.is_icon()) {
                // An icon keeps the automatic marker, since it controls nothing in the engine, and
                // has no name. Giving an icon a real index would take it out of the numbering that
                // MissingEngineIndexTakesPositionAmongNonIconControls describes.
                EXPECT_EQ(p.engine_idx, cat::kAutoIndex) << s(b->name);
                EXPECT_TRUE(p.name.isEmpty()) << s(b->name);
                continue;
            }
            EXPECT_GE(p.engine_idx, 0) << s(b->name) << " " << s(p.name);
            // Catches a clash between hand-written and automatic indexes. If an earlier control
            // claimed index 2 explicitly and the third control were left automatic, both would end
            // up at 2, and the two controls would address the same engine parameter.
            EXPECT_TRUE(seen.insert(p.engine_idx).second)
                << s(b->name) << ": index " << p.engine_idx << " twice (" << s(p.name) << ")";
        }
    }
}

TEST(CatalogueConsistency, ShowIfNamesAnExistingSelectorAndItsOptions) {
    for (const Blueprint* b : cat::all_blueprints()) {
        for (const ParamSpec& p : b->params) {
            for (const cat::Condition& c : p.show_if) {
                const ParamSpec* selector = b->param_named(c.selector);
                // A fatal check, because the selector is dereferenced from the next line on. The
                // first condition naming an unknown parameter therefore ends the whole test, and
                // later modules are not looked at until it is corrected.
                ASSERT_NE(selector, nullptr) << s(b->name) << " " << s(p.name) << ": " << s(c.selector);
                // A condition lists allowed positions, so its selector must be a control with a
                // countable set of them. A knob's continuous value could not be compared with such
                // a list.
                ASSERT_TRUE(selector->widget == WidgetKind::Combo || selector->widget == WidgetKind::Switch)
                    << s(b->name) << ": selector " << s(c.selector);
                EXPECT_FALSE(c.allowed.isEmpty()) << s(b->name) << " " << s(p.name);
                // A combo has as many positions as options; a switch has two whether or not it
                // carries labels, so its option list must not be used for the count. Radio Mode
                // has six options, which makes 0 to 5 valid: "Radio Mode=5" for CW BW passes and a
                // 6 would fail.
                const int choices = selector->widget == WidgetKind::Combo ? int(selector->options.size()) : 2;
                for (int v : c.allowed) {
                    EXPECT_TRUE(v >= 0 && v < choices)
                        << s(b->name) << " " << s(p.name) << ": " << s(c.selector) << " = " << v;
                }
            }
        }
    }
}

TEST(CatalogueConsistency, DefaultsLieInsideRangesAndOptionLists) {
    for (const Blueprint* b : cat::all_blueprints()) {
        for (const ParamSpec& p : b->params) {
            const std::string where = s(b->name) + " " + s(p.name);
            // Each widget kind has its own rule for the default value. With no default label, a
            // compiler that warns about unhandled enumerators can point here when a new kind is
            // added.
            switch (p.widget) {
                case WidgetKind::Knob:
                    // Strictly less, so a knob whose ends coincide is refused. The default may sit
                    // on either end, as with Tune Step-like limits such as CW BW, which defaults
                    // to its upper bound of 1.5.
                    EXPECT_LT(p.min, p.max) << where;
                    EXPECT_GE(p.val.toDouble(), p.min) << where;
                    EXPECT_LE(p.val.toDouble(), p.max) << where;
                    break;
                case WidgetKind::Combo:
                    EXPECT_FALSE(p.options.isEmpty()) << where;
                    EXPECT_GE(p.val.toInt(), 0) << where;
                    // The default is a zero-based index, so it must stay below the option count:
                    // with 27 tempo divisions the usual default of 10 is valid and 27 would not
                    // be. The empty-list check above gives a clearer message for a combo that has
                    // no options at all.
                    EXPECT_LT(p.val.toInt(), p.options.size()) << where;
                    break;
                case WidgetKind::Switch:
                case WidgetKind::Button:
                    // Switches and buttons share this rule: the default is exactly 0 or 1. Labels
                    // are optional, but if there are any, there must be one for each state, off
                    // first, as in [Free,Sync].
                    EXPECT_TRUE(p.val.toDouble() == 0 || p.val.toDouble() == 1) << where;
                    EXPECT_TRUE(p.options.isEmpty() || p.options.size() == 2) << where;
                    break;
                case WidgetKind::Trigger:
                case WidgetKind::Led:
                    // A trigger fires on an event and a led shows a state, so neither may start in
                    // the on position.
                    EXPECT_EQ(p.val.toDouble(), 0) << where;
                    break;
                case WidgetKind::Text:
                case WidgetKind::PagedText:
                case WidgetKind::LineEdit:
                case WidgetKind::StringCombo:
                case WidgetKind::File:
                    // The type is checked, not the content, so an empty text is fine. It matters
                    // for the string combo, which holds its chosen text where an ordinary combo
                    // holds an index.
                    EXPECT_EQ(p.val.typeId(), QMetaType::QString) << where;
                    break;
                case WidgetKind::MidiPort:
                case WidgetKind::MidiOutputPort:
                    // Both MIDI port selectors must start at -1 rather than at a port number, so a
                    // fresh module does not begin with a particular port chosen.
                    EXPECT_EQ(p.val.toDouble(), -1) << where;
                    break;
                case WidgetKind::Icon:
                    break;
            }
        }
    }
}

// Requires a description on each module and a tooltip on each control. Trimming first means that a
// text of blanks counts as absent. Icons are exempt, as they are not controls.
TEST(CatalogueConsistency, EveryModuleAndControlIsDescribed) {
    for (const Blueprint* b : cat::all_blueprints()) {
        EXPECT_FALSE(b->description.trimmed().isEmpty()) << s(b->name);
        for (const ParamSpec& p : b->params) {
            if (!p.is_icon()) EXPECT_FALSE(p.tooltip.trimmed().isEmpty()) << s(b->name) << " " << s(p.name);
        }
    }
}

TEST(CatalogueConsistency, LinkPortTypesOnlyWhereTheyBelong) {
    std::set<std::string> link_ports;
    for (const Blueprint* b : cat::all_blueprints()) {
        // Walks the two port lists through pointers so one loop body serves both. The pointer is
        // needed again below: comparing it with the address of b->inlets is what tells whether a
        // port is labelled "in" or "out".
        for (const auto* list : {&b->inlets, &b->outlets}) {
            for (const cat::PortSpec& p : *list) {
                if (p.type == PortType::Wt || p.type == PortType::Smp || p.type == PortType::Spectrum) {
                    link_ports.insert(s(b->name + (list == &b->inlets ? " in " : " out ") + p.name + ":" +
                                        cat::port_type_name(p.type)));
                }
            }
        }
    }
    // Comparing the complete set means that a wavetable, sample or spectrum port added to any
    // other module fails until it is listed here. As listed, six modules send such links and
    // Display Multimode is the one that receives them, with one inlet per type.
    EXPECT_EQ(link_ports, (std::set<std::string>{
                              "Vidad Adidavovo out WT:wt", "Tovra Wavetable out WT:wt",
                              "Looping Sampler out SMP:smp", "Vidizi Zozizur out SMP:smp",
                              "Shot Sampler out SMP:smp", "RTL-SDR Radio out RF:spectrum",
                              "Display Multimode in SMP:smp", "Display Multimode in WT:wt",
                              "Display Multimode in RF:spectrum"}));
}

// The engine holds at most 16 inlets and 16 outlets per module: the largest
// shape each count family reaches with its catalogue option list.
struct CountFamily {
    const char* module;
    const char* in_count;  // shape parameter that sets the inlets; null: fixed
    // The inlet count grows in a straight line: the smallest channel count on offer, the ports
    // each channel brings, and the ports that exist whatever the count. With n options the widest
    // shape has (n - 1 + in_min) * in_per_channel + in_fixed inlets.
    int in_min, in_per_channel, in_fixed;
    const char* out_count;
    // The same three numbers for the outlets. If out_count is null, out_fixed is the whole answer
    // and the other two are not used.
    int out_min, out_per_channel, out_fixed;
    // The expected result of the formula, written out by hand, so that a longer option list fails
    // even when it would still fit the limit of 16.
    int max_in, max_out;
};

// Worked through for Switch NxN: its Count offers 2 to 7, six options, so the widest form has 6 -
// 1 + 2 = 7 channels, giving 7 * 2 + 1 = 15 inlets and 7 * 2 = 14 outlets. For Sine LFO xN, twelve
// options from 1 give 12 + 1 = 13 inlets. A new module with a channel count needs a row here to
// have its widest form checked.
const CountFamily kCountFamilies[] = {
    // Stereo is the widest shape where a module has one.
    {"Switch NxN", "Count", 2, 2, 1, "Count", 2, 2, 0, 15, 14},
    {"Add xN", "Count", 2, 2, 0, nullptr, 0, 0, 2, 16, 2},
    {"Mix xN", "Count", 1, 3, 0, nullptr, 0, 0, 2, 15, 2},
    {"Mix Static xN", "Count", 1, 2, 0, nullptr, 0, 0, 2, 16, 2},
    {"Mod Matrix", "Inputs", 2, 1, 0, "Outputs", 2, 1, 0, 8, 8},
    {"Switch On xN", "Count", 1, 3, 0, "Count", 1, 2, 0, 12, 8},
    {"Poly To Mono", "Count", 1, 1, 0, "Count", 1, 1, 0, 16, 16},
    {"Sine LFO xN", "Count", 1, 1, 1, "Count", 1, 1, 0, 13, 12},
    {"Wireless", "Count", 1, 1, 0, "Count", 1, 1, 0, 16, 16},
    {"MIDI Wireless", "Count", 1, 1, 0, "Count", 1, 1, 0, 16, 16},
    {"MIDI Switch Nx1", "Count", 1, 1, 0, nullptr, 0, 0, 1, 16, 1},
    {"MIDI Parse CC xN", nullptr, 0, 0, 1, "Count", 1, 1, 0, 1, 16},
    {"OSC Client xN", nullptr, 0, 0, 0, "Count", 1, 1, 0, 0, 16},
    {"OSC Server xN", "Count", 1, 1, 0, nullptr, 0, 0, 0, 16, 0},
    {"Data To MIDI CC xN", "Count", 1, 1, 0, nullptr, 0, 0, 1, 16, 1},
};

TEST(CatalogueConsistency, ReshapeMaximumStaysWithinSixteenPorts) {
    // Works out the widest port count from the option list in the catalogue, taking the options to
    // be consecutive numbers that start at min. It uses EXPECT because gtest's fatal checks cannot
    // be used in a function that returns a value; an unknown count parameter is reported and
    // yields 0.
    auto widest = [](const Blueprint& b, const char* count, int min, int per, int fixed) {
        if (!count) return fixed;
        const ParamSpec* p = b.param_named(count);
        EXPECT_NE(p, nullptr) << s(b.name) << " " << count;
        return p ? (int(p->options.size()) - 1 + min) * per + fixed : 0;
    };
    for (const CountFamily& f : kCountFamilies) {
        const Blueprint& b = bp(f.module);
        const int in = widest(b, f.in_count, f.in_min, f.in_per_channel, f.in_fixed);
        const int out = widest(b, f.out_count, f.out_min, f.out_per_channel, f.out_fixed);
        EXPECT_EQ(in, f.max_in) << f.module;
        EXPECT_EQ(out, f.max_out) << f.module;
        // Kept apart from the equality above, so that raising an expected maximum past 16 in the
        // table still fails.
        EXPECT_LE(in, 16) << f.module;
        EXPECT_LE(out, 16) << f.module;
    }
    // Covers the ports as declared for all modules, with or without a channel count. The table
    // above covers the shapes that some of them can grow into.
    for (const Blueprint* b : cat::all_blueprints()) {
        EXPECT_LE(b->inlets.size(), 16u) << s(b->name);
        EXPECT_LE(b->outlets.size(), 16u) << s(b->name);
    }
}

// ---------------------------------------------------------------- flags and widgets

TEST(CatalogueFlags, CountsComeOutOfTheData) {
    // Comparing an optional with true or false is false when it holds nothing, so the first two
    // counts leave out modules that do not say. 79 with the randomizer on and 20 with it off
    // account for 99 of the 147, and the other 48 leave it unset.
    auto count = [](auto pred) { return modules_where(pred).size(); };
    EXPECT_EQ(count([](const Blueprint& b) { return b.has_randomizer == true; }), 79u);
    EXPECT_EQ(count([](const Blueprint& b) { return b.has_randomizer == false; }), 20u);
    EXPECT_EQ(count([](const Blueprint& b) { return b.export_ == false; }), 23u);
    // Counts the value 1 exactly. A module widened to two columns would drop out of this number,
    // whereas flags_signature would still report it.
    EXPECT_EQ(count([](const Blueprint& b) { return b.extra_width_cols == 1; }), 43u);
    EXPECT_EQ(count([](const Blueprint& b) { return b.wide_module; }), 29u);
    EXPECT_EQ(count([](const Blueprint& b) { return b.collapse_hidden_rows; }), 17u);
    EXPECT_EQ(count([](const Blueprint& b) { return b.strict_mono; }), 26u);
    EXPECT_EQ(count([](const Blueprint& b) { return b.force_poly; }), 16u);
}

TEST(CatalogueFlags, NamedSetsComeOutOfTheData) {
    using Names = std::set<std::string>;
    // Selects the modules that set export explicitly to true. Those that leave it unset are
    // exportable as well, as DefaultsOfAbsentKeys shows, but do not belong in this list.
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.export_ == true; }),
              (Names{"Clapper Slapper", "Cyan Kick", "Daisy Drum", "Hello Perc"}));
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.param_overflow; }),
              (Names{"Air Pressure", "Cloud Reverb", "Acoustic Loom", "String Loom", "Mod Matrix",
                     "Daisy Drawbars"}));
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.passive; }),
              (Names{"Debug Box", "Display Multimode", "Spectral Display", "Vector Scope", "Automation Lane",
                     "Pattern Sequencer", "Pattern Small", "Tracker", "Voro Vodaz"}));
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.poly_absorber; }),
              (Names{"Poly To Mono", "MIDI Parse Extras", "MIDI Parse CC xN", "Data To MIDI CC xN",
                     "MIDI Monitor"}));
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.force_poly; }),
              (Names{"Capsule MIDI In", "Capsule MIDI Out", "MIDI Wireless", "MIDI Parse Core",
                     "MIDI Channel Filter", "MIDI Latch", "MIDI Filter", "MIDI Switch Nx1", "DAW to MIDI",
                     "MIDI In Raw", "MIDI Out Raw", "Virtual Keyboard", "Looping Sampler", "Shot Sampler",
                     "MIDI Script", "Piano Roll"}));
    // One list serves both flags: the modules confined to the root are the same ones that may
    // exist once. Setting just one of the two flags on a module makes one of these comparisons
    // fail.
    const Names io_singletons = {"Audio Input", "Audio Output", "DAW to MIDI"};
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.root_only; }), io_singletons);
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.singleton; }), io_singletons);
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.capsule_only; }),
              (Names{"Capsule In", "Capsule MIDI In", "Capsule MIDI Out", "Capsule Out"}));
    EXPECT_EQ(modules_where([](const Blueprint& b) { return b.has_keyboard; }), (Names{"Virtual Keyboard"}));
    // Expected to be empty: no module turns has_reveal off or names a swap partner.
    // flags_signature prints neither, so this line is what notices a module that starts to use
    // them.
    EXPECT_EQ(modules_where([](const Blueprint& b) { return !b.has_reveal || !b.swap_partner.isEmpty(); }),
              Names{});
}

TEST(CatalogueFlags, WidgetKindsAppearWhereTheyBelong) {
    using Names = std::set<std::string>;
    // Pairs a widget kind with the exact set of modules that use it. Knob, combo, switch and
    // button are left out of the table below; the ten other kinds are all listed.
    struct Case {
        WidgetKind kind;
        Names modules;
    };
    const Case cases[] = {
        {WidgetKind::Led, {"Audio Stream In", "Audio Recording", "Wireless", "MIDI Wireless"}},
        {WidgetKind::Trigger, {"Constant Float", "MIDI Monitor", "OSC Monitor", "Tovra Wavetable"}},
        {WidgetKind::File, {"Looping Sampler", "Vidizi Zozizur", "Shot Sampler", "Vidad Adidavovo"}},
        {WidgetKind::Text, {"DSP Script", "MIDI Script", "Text Label"}},
        {WidgetKind::StringCombo, {"Audio Stream In", "RTL-SDR Radio"}},
        {WidgetKind::PagedText, {"Text Book"}},
        {WidgetKind::MidiPort, {"MIDI In Raw"}},
        {WidgetKind::MidiOutputPort, {"MIDI Out Raw"}},
        {WidgetKind::LineEdit, {"OSC Client xN", "OSC Monitor", "OSC Server xN", "RTL-SDR Radio"}},
        {WidgetKind::Icon, {"Audio Input", "Audio Output", "DAW to MIDI", "Sample and Hold", "Capsule In",
                            "Capsule MIDI In", "Capsule MIDI Out", "Capsule Out"}},
    };
    for (const Case& c : cases) {
        // Equality works both ways: a listed module that loses its last control of the kind fails,
        // and so does an unlisted module that gains one. The capture by reference is fine since
        // the predicate is used up inside this call.
        EXPECT_EQ(modules_where([&c](const Blueprint& b) { return uses_widget(b, c.kind); }), c.modules)
            << s(cat::widget_name(c.kind));
    }
    // An icon is the only entry of the modules that have one.
    for (const Blueprint* b : cat::all_blueprints()) {
        // An icon stands in for a module's controls, so a module may not have both an icon and
        // further entries.
        if (uses_widget(*b, WidgetKind::Icon)) EXPECT_EQ(b->params.size(), 1u) << s(b->name);
    }
}

// ---------------------------------------------------------------- lookups

TEST(CatalogueLookup, ByNameIsExactAndCaseSensitive) {
    // Fatal, because the next line reads through the pointer. The lookups after it show that case,
    // a trailing blank and an empty name all lead to null rather than to a nearest match.
    ASSERT_NE(cat::find_blueprint("VCA"), nullptr);
    EXPECT_EQ(cat::find_blueprint("VCA")->type, 9);
    EXPECT_EQ(cat::find_blueprint("vca"), nullptr);
    EXPECT_EQ(cat::find_blueprint("VCA "), nullptr);
    EXPECT_EQ(cat::find_blueprint(""), nullptr);
    EXPECT_EQ(cat::find_blueprint("Reverbs"), nullptr);  // a subcategory, not a module
    // The same object every time: consumers hold pointers into the tree.
    EXPECT_EQ(cat::find_blueprint("Wireless"), cat::find_blueprint("Wireless"));
    EXPECT_EQ(cat::find_blueprint_by_type(358), cat::find_blueprint("Voro Vodaz"));
    // 7 is a gap in the list of type ids, between Multi Osc at 6 and Envelope Multimode at 8. An
    // id nobody uses gives null, as an unknown name does.
    EXPECT_EQ(cat::find_blueprint_by_type(7), nullptr);
}

TEST(CatalogueLookup, ModulesNamedLikeTheirSubcategory) {
    for (const char* name : {"Capsule", "Wireless"}) {
        const Blueprint* b = cat::find_blueprint(name);
        ASSERT_NE(b, nullptr) << name;
        // The path holds the containers and not the module itself, so the second element here is
        // the subcategory that happens to share the name. A search that stopped at the first item
        // called "Capsule" would find that group, which has no blueprint, instead of the module.
        EXPECT_EQ(cat::blueprint_path(name), (QStringList{"IO", name}));
    }
    EXPECT_EQ(bp("Capsule").type, -1);
    EXPECT_EQ(bp("Wireless").type, 300);
    EXPECT_TRUE(cat::blueprint_path("Nope").isEmpty());
}

TEST(CatalogueLookup, AssistantSpecMap) {
    const nlohmann::ordered_json map = cat::assistant_spec_map();
    // The keys are lower-case names, so two modules differing only in case would fall together.
    // Equal sizes show that none do.
    EXPECT_EQ(map.size(), cat::all_blueprints().size());
    const auto& vca = map.at("vca");
    EXPECT_EQ(vca.at("name"), "VCA");
    EXPECT_EQ(vca.at("type"), 9);
    // Compared as compact text, which fixes the order of the keys as well as their values; that is
    // why the map is an ordered_json, since the plain json type sorts its keys.
    EXPECT_EQ(vca.at("inlets").dump(),
              R"([{"name":"In","type":"audio"},{"name":"Mod","type":"control"}])");
    // Position 2 is Bias, after Mode and Response. Its entry carries name, widget and range and
    // nothing else, so the engine index, default and unit that the catalogue holds are not passed
    // on. Both limits print with a decimal point because they are stored as floating-point
    // numbers.
    EXPECT_EQ(vca.at("params").at(2).dump(), R"({"name":"Bias","widget":"knob","min":0.0,"max":1.0})");
    EXPECT_EQ(vca.at("params").at(0).at("options").dump(), R"(["Mono","Stereo"])");
    EXPECT_EQ(map.at("audio output").at("root_only"), true);
    EXPECT_EQ(map.at("audio output").at("singleton"), true);
    EXPECT_TRUE(map.at("audio output").at("params").empty());  // the icon is no parameter
    // The bare inlet has no name, so the validator does not see it.
    EXPECT_TRUE(map.at("midi channel filter").at("inlets").empty());
}

TEST(CatalogueLookup, SwapPortSynonyms) {
    const auto& sets = cat::SWAP_PORT_SYNONYMS();
    // Fatal, since the lines below index into the list and read its first and last element.
    ASSERT_EQ(sets.size(), 37u);
    EXPECT_EQ(sets.front(), (QStringList{"In", "L"}));
    EXPECT_EQ(sets[1], (QStringList{"L", "Mix", "Out", "Sum", "Out L"}));
    EXPECT_EQ(sets.back(), (QStringList{"4", "4 L"}));
    // "In" meets {In, L} before {In, In 1}.
    int first_in = -1, in_in1 = -1;
    for (int i = 0; i < int(sets.size()); ++i) {
        if (first_in < 0 && sets[i].contains("In")) first_in = i;
        if (sets[i] == QStringList{"In", "In 1"}) in_in1 = i;
    }
    EXPECT_EQ(first_in, 0);
    EXPECT_EQ(in_in1, 17);
}

// ---------------------------------------------------------------- the structure's rules

TEST(CatalogueRules, MissingEngineIndexTakesPositionAmongNonIconControls) {
    // Mixes an icon, automatic indexes and an explicit one, and reads the result back through the
    // catalogue item. The icon keeps the marker and is not counted, so A is control 0. B keeps its
    // 7. C takes 2, its place among the controls, and neither 1 for the next free number nor 8 for
    // the one after B.
    CatalogueItem item(cat::blueprint("Probe", 999, {}, "probe", {}, {},
                                      {cat::icon("fa5s.magnet"), cat::knob("A", cat::kAutoIndex, 0, 0, 1),
                                       cat::knob("B", 7, 0, 0, 1), cat::toggle("C", cat::kAutoIndex, 0)}));
    const Blueprint& b = *item.blueprint;
    EXPECT_EQ(b.params[0].engine_idx, cat::kAutoIndex);
    EXPECT_EQ(b.params[1].engine_idx, 0);
    EXPECT_EQ(b.params[2].engine_idx, 7);
    EXPECT_EQ(b.params[3].engine_idx, 2);
}

TEST(CatalogueRules, DefaultsOfAbsentKeys) {
    // A blueprint with nothing beyond the required arguments, and one plain knob. Rows elsewhere
    // rely on these defaults, because signature and flags_signature stay silent about a key at its
    // default value.
    const Blueprint b = cat::blueprint("Probe", 999, {}, "probe", {}, {}, {cat::knob("A", 0, 0, 0, 1)});
    // shows_randomizer and exportable turn the optional flags into a yes or no, and an unset value
    // is read differently in each: no randomizer, but exportable.
    EXPECT_FALSE(b.shows_randomizer());
    EXPECT_TRUE(b.exportable());
    EXPECT_TRUE(b.has_reveal);
    EXPECT_EQ(b.extra_width_cols, 0);
    const ParamSpec& p = b.params[0];
    EXPECT_EQ(p.widget, WidgetKind::Knob);
    EXPECT_TRUE(p.randomize);
    EXPECT_TRUE(p.snapshot);
    EXPECT_EQ(p.col_span, 1);
    EXPECT_FALSE(p.has_slot());
    // These values are present on a knob too, though an icon, a savable control and a paged text
    // are what use them. The 8 pages of 20 rows are what the Text Book row prints as "8x20".
    EXPECT_EQ(s(p.icon), "fa5s.circle");
    EXPECT_EQ(s(p.save_mode), "name");
    EXPECT_EQ(p.pages, 8);
    EXPECT_EQ(p.rows, 20);
}

TEST(CatalogueRules, WidgetAndPortTypeTexts) {
    // Sends each text to its enumerator and back. All fourteen widget kinds are covered, so a new
    // one that is added to just one of the two conversions would be noticed once its text is
    // listed here.
    for (const char* text : {"knob", "combo", "switch", "button", "trigger", "led", "text", "paged_text",
                             "line_edit", "string_combo", "file", "midi_port", "midi_output_port", "icon"}) {
        EXPECT_EQ(s(cat::widget_name(cat::widget_from_name(text))), text);
    }
    // An unknown widget text quietly becomes a knob, while an unknown port type gives no value, as
    // the last line of the test shows. Code that reads port types must therefore check the result,
    // and code that reads widgets gets no sign of a typo.
    EXPECT_EQ(cat::widget_from_name("slider"), WidgetKind::Knob);
    for (const char* text : {"audio", "control", "midi", "wt", "smp", "spectrum"}) {
        ASSERT_TRUE(cat::port_type_from_name(text).has_value()) << text;
        EXPECT_EQ(s(cat::port_type_name(*cat::port_type_from_name(text))), text);
    }
    EXPECT_FALSE(cat::port_type_from_name("Audio").has_value());
}

TEST(CatalogueRules, DescriptionSections) {
    // Shows the exact layout: a blank line before each section, a heading, then one bulleted line
    // per port, with no newline at the end. A section with no ports is left out together with its
    // heading, so a module without ports keeps just its first text.
    EXPECT_EQ(s(cat::describe("Sum.", {{"In", "signal"}}, {{"Out", "result"}, {"Aux", "copy"}})),
              "Sum.\n\nInlets:\n\u2022 In: signal\n\nOutlets:\n\u2022 Out: result\n\u2022 Aux: copy");
    EXPECT_EQ(s(cat::describe("Note.", {}, {})), "Note.");
}

TEST(CatalogueRules, SharedOptionLists) {
    const QStringList& div = cat::TEMPO_DIVISIONS();
    // The positions matter as much as the texts, because combos store an index. Rows such as
    // "Division 1 combo 10" mean 1/4 through entry 10, and a division inserted ahead of it would
    // change the default of each control that uses the list.
    ASSERT_EQ(div.size(), 27);
    EXPECT_EQ(div[10], "1/4");
    EXPECT_EQ(div.first(), "64/1");
    EXPECT_EQ(div.last(), "1/256");
    // Entry 3 is octave 0, the middle of seven, which is why the Octave rows default to 3.
    EXPECT_EQ(cat::OCTAVE_OPTIONS()[3], "0");
    // Both ends are included, so 1 to 16 gives sixteen options, and option index i stands for the
    // count i + 1.
    EXPECT_EQ(cat::count_options(1, 16).size(), 16);
    EXPECT_EQ(cat::count_options(1, 16).last(), "16");
}

// ---------------------------------------------------------------- spot checks

struct ParamRow {
    const char* module;
    // The place in the module's params list, counted from zero with icons included. It is not the
    // engine index, which is the number after the name in the expected text; the two often differ.
    int position;
    const char* expected;
};

// Checks a table of rows against the catalogue through signature. It works in a void function so
// that the fatal check can be used.
void check_rows(const ParamRow* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const ParamRow& r = rows[i];
        const Blueprint& b = bp(r.module);
        // Guards the element access below. A failure leaves check_rows at once, so the remaining
        // rows of that table go unchecked, while the calling test carries on after the call. The
        // cast turns a negative position into a huge number, which fails here as well.
        ASSERT_LT(size_t(r.position), b.params.size()) << r.module << " #" << r.position;
        EXPECT_EQ(signature(b.params[r.position]), r.expected) << r.module << " #" << r.position;
    }
}

// The expected outline of one module: its flags and ports in the form the signature helpers print,
// and the number of entries in params, where an icon counts as one. The fields are plain pointers,
// so the text behind them has to outlive the row.
struct ModuleRow {
    const char* module;
    const char* flags;
    const char* inlets;
    const char* outlets;
    size_t params;
};

// Unlike check_rows this uses non-fatal checks throughout, so one run reports each differing field
// of each module. An unknown module name still throws out of bp and ends the test.
void check_modules(const ModuleRow* rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const ModuleRow& r = rows[i];
        const Blueprint& b = bp(r.module);
        EXPECT_EQ(flags_signature(b), r.flags) << r.module;
        EXPECT_EQ(ports_signature(b.inlets), r.inlets) << r.module;
        EXPECT_EQ(ports_signature(b.outlets), r.outlets) << r.module;
        EXPECT_EQ(b.params.size(), r.params) << r.module;
    }
}

TEST(CatalogueSpotsIO, Modules) {
    const ModuleRow rows[] = {
        {"Audio Input", "export=false root_only singleton", "", "L:audio, R:audio", 1},
        {"Audio Stream In", "has_randomizer=false export=false", "", "L:audio, R:audio", 4},
        {"Audio Recording", "has_randomizer=false export=false", "L:audio, R:audio, Gate:control", "", 7},
        {"Capsule", "", "", "", 0},
        {"Capsule MIDI In", "force_poly capsule_only", "", "Out:midi", 1},
        {"Capsule Out", "capsule_only", "In:audio", "", 1},
        {"Poly To Mono", "poly_absorber", "Poly:audio", "Mono:audio", 2},
        {"Wireless", "has_randomizer=false collapse_hidden_rows", "", "1:audio", 4},
        {"MIDI Wireless", "has_randomizer=false collapse_hidden_rows force_poly", "", "1:midi", 4},
        {"Market Ticker", "has_randomizer=false extra_width_cols=1", "", "Market:control", 16},
        {"World Clock", "has_randomizer=false", "", "Out:control", 25},
        {"RTL-SDR Radio", "has_randomizer=false export=false wide_module", "",
         "L:audio, R:audio, RF:spectrum", 18},
        {"Game Controller", "has_randomizer=false export=false", "",
         "LX:control, LY:control, RX:control, RY:control, LTRIG:control, RTRIG:control, A:control, "
         "B:control, X:control, Y:control, LB:control, RB:control, LTHUMB:control, RTHUMB:control, "
         "DPUD:control, DPLR:control",
         49},
        {"Game Sensors", "export=false", "",
         "Gyro X:control, Gyro Y:control, Gyro Z:control, Accel X:control, Accel Y:control, "
         "Accel Z:control, TPAD1 X:control, TPAD1 Y:control, TPAD1 ON:control, TPAD2 X:control, "
         "TPAD2 Y:control, TPAD2 ON:control",
         41},
        {"OSC Monitor", "has_randomizer=false", "", "", 8},
    };
    check_modules(rows, std::size(rows));
    // The sixteen outlets are declared up front although Count defaults to index 0, which means
    // one message. Wireless is set up the other way, with the single outlet of its default count.
    EXPECT_EQ(bp("OSC Client xN").outlets.size(), 16u);
    EXPECT_EQ(s(bp("OSC Client xN").outlets.back().name), "Out 16");
    EXPECT_EQ(s(bp("OSC Server xN").inlets.back().name), "In 16");
}

TEST(CatalogueSpotsIO, Parameters) {
    // World Clock shows why position and index are listed separately. Its four cities take five
    // entries each, so City 4 stands at position 15 and its Wave at 19, while their engine indexes
    // are grouped by kind: the cities take 0 to 3 and the waves 45 to 48. Sorting the list by
    // index would break up the rows on screen, and renumbering by position would address other
    // engine parameters.
    const ParamRow rows[] = {
        {"Audio Input", 0, "icon fa5s.microphone"},
        {"Audio Output", 0, "icon fa5s.volume-up"},
        {"Capsule In", 0, "icon fa5s.sign-in-alt"},
        {"Capsule MIDI Out", 0, "icon fa5s.sign-out-alt"},
        {"Audio Stream In", 1, "Status 2 led 0 norand"},
        {"Audio Stream In", 2, "Gain 3 knob 0 -1..1 % norand"},
        {"Audio Stream In", 3, "URL 1 string_combo '' row span=3 norand savable=url_name"},
        {"Audio Recording", 0, "Record 0 switch 0 [Off,Record] norand"},
        {"Audio Recording", 1, "Status 6 led 0 norand"},
        {"Audio Recording", 4, "Bit Depth 3 combo 2 [16,24,32] row norand"},
        {"Audio Recording", 5, "Rec Thresh 4 knob -40 -80..-10 dB if Mode=0 norand"},
        {"Audio Recording", 6, "Stop Thresh 5 knob -50 -80..-10 dB if Mode=0,2 norand"},
        {"Poly To Mono", 0, "Count 0 combo 0 [16:1..16]"},
        {"Poly To Mono", 1, "Type 1 combo 0 [Clean,Warm] norand nosnap"},
        {"Wireless", 1, "Mode 1 combo 0 [Down,Up] if Type=1 norand"},
        {"MIDI Wireless", 3, "Status 3 led 0"},
        {"Market Ticker", 1, "Mix Law 8 combo 0 [Basket,Rotation,Correlation] span=2 norand"},
        {"Market Ticker", 2, "Bipolar 7 switch 1 [Unipolar,Bipolar] norand"},
        {"Market Ticker", 3, "Symbol 1 1 combo 0 [25:Bitcoin (BTC)..Cosmos (ATOM)] row span=2 norand"},
        {"Market Ticker", 5, "Symbol 3 3 combo 4 [25:Bitcoin (BTC)..Cosmos (ATOM)] row span=2 norand"},
        {"Market Ticker", 6, "Symbol 4 4 combo 7 [25:Bitcoin (BTC)..Cosmos (ATOM)] span=2 norand"},
        {"Market Ticker", 7, "Wave 1 11 combo 0 [Sine,Triangle,Smooth,Random] row norand"},
        {"Market Ticker", 11, "Interval 5 knob 30 5..300 s log int row norand"},
        {"Market Ticker", 13, "Time Scale 15 knob 1 0.01..64 x log norand"},
        {"Market Ticker", 15, "Smooth 9 knob 0.2 0..1 norand"},
        {"World Clock", 0, "City 1 0 combo 6 [9:Pago Pago (GMT-11)..Guam (GMT+10)] row span=2 norand"},
        {"World Clock", 1, "Cycle 1 4 combo 1 [Minute,Hour,12-Hour,Day] norand"},
        {"World Clock", 3, "Enable 1 16 switch 1 [Off,On] norand"},
        {"World Clock", 4, "Wave 1 45 combo 0 [Sine,Triangle,Smooth,Random] norand"},
        {"World Clock", 5, "City 2 1 combo 3 [9:Pago Pago (GMT-11)..Guam (GMT+10)] row span=2 norand"},
        {"World Clock", 10, "City 3 2 combo 1 [9:Pago Pago (GMT-11)..Guam (GMT+10)] row span=2 norand"},
        {"World Clock", 15, "City 4 3 combo 8 [9:Pago Pago (GMT-11)..Guam (GMT+10)] row span=2 norand"},
        {"World Clock", 19, "Wave 4 48 combo 0 [Sine,Triangle,Smooth,Random] norand"},
        {"World Clock", 20, "Mix Law 20 combo 0 [Blend,Beat,Weave,Drift] row norand"},
        {"World Clock", 21, "Time-Scale 21 knob 1 1..1440 \u00d7 log norand"},
        {"World Clock", 23, "Shape 23 switch 0 [Bipolar,Unipolar] norand"},
        {"World Clock", 24, "Weather 44 knob 0 0..1 % norand"},
        {"RTL-SDR Radio", 3, "PPM 14 knob 0 -200..200 ppm int norand"},
        {"RTL-SDR Radio", 9, "De-emphasis 11 combo 1 [Off,50 us,75 us] if Radio Mode=1 norand"},
        {"RTL-SDR Radio", 10, "Preset 6 string_combo '' row span=3 norand savable=name"},
        {"RTL-SDR Radio", 11, "Center Freq 7 line_edit '10M' row span=2 norand steppers"},
        {"RTL-SDR Radio", 12, "Tune Step 8 combo 3 [1 Hz,10 Hz,100 Hz,1 kHz,10 kHz,100 kHz,1 MHz,10 MHz] norand"},
        {"RTL-SDR Radio", 13, "Radio Mode 9 combo 2 [NFM,WFM,USB,LSB,AM,CW] norand"},
        {"RTL-SDR Radio", 14, "AM BW 15 knob 5 2.5..8 kHz if Radio Mode=4 slot=30 norand"},
        {"RTL-SDR Radio", 17, "CW BW 18 knob 1.5 0.1..1.5 kHz if Radio Mode=5 slot=30 norand"},
        {"Game Controller", 0, "Slot 0 combo 0 [Slot 1,Slot 2,Slot 3,Slot 4]"},
        {"Game Controller", 17, "LT Dead 17 knob 0.02 0..1 % row"},
        {"Game Controller", 31, "DPLR Range 31 knob 1 -2..2"},
        {"Game Controller", 37, "X Mode 37 combo 0 [Moment,Toggle,Pulse] row"},
        {"Game Controller", 48, "RTh Flip 48 switch 0 [Off,On]"},
        {"Game Sensors", 1, "GyX Deadzone 1 knob 0 0..1 % row"},
        {"Game Sensors", 39, "T2Y Range 39 knob 1 -2..2 x"},
        {"Game Sensors", 40, "T2Y Flip 40 switch 0 [Off,On]"},
        {"OSC Client xN", 1, "Count 19 combo 0 [16:1..16] norand"},
        {"OSC Client xN", 2, "Port 1 knob 8000 0..65535 int norand"},
        {"OSC Client xN", 3, "Listen IP 2 line_edit '' span=2 norand"},
        {"OSC Client xN", 4, "Message 1 3 line_edit '/1/fader1' if Count=0-15 row span=2 norand"},
        {"OSC Client xN", 19, "Message 16 18 line_edit '/1/fader16' if Count=15 span=2 norand"},
        {"OSC Server xN", 3, "Target IP 2 line_edit '127.0.0.1' span=2 norand"},
        {"OSC Server xN", 18, "Message 15 17 line_edit '/dev/tovra/fader15' if Count=14,15 row span=2 norand"},
        {"OSC Monitor", 0, "Listen 0 button 1 norand"},
        {"OSC Monitor", 1, "Clear 1 trigger 0 norand"},
        {"OSC Monitor", 7, "Address Filter 7 line_edit '' row span=3 norand"},
    };
    check_rows(rows, std::size(rows));
}

TEST(CatalogueSpotsIO, ControllerParametersFollowTheirRule) {
    const Blueprint& gc = bp("Game Controller");
    for (size_t i = 0; i < gc.params.size(); ++i) {
        EXPECT_EQ(gc.params[i].engine_idx, int(i)) << s(gc.params[i].name);
        EXPECT_TRUE(gc.params[i].randomize);
    }
    // After Slot at position 0, each of the eight axes takes four entries, with the dead zone
    // first and the flip last. Axis k therefore starts at 1 + 4k and ends at 4 + 4k: for LT, k is
    // 4, so its dead zone is at 17, the same position the row table uses, and its flip at 20.
    const char* axes[] = {"LX", "LY", "RX", "RY", "LT", "RT", "DPUD", "DPLR"};
    // Default dead zones in the order of the axes above: the four stick axes, the two triggers,
    // then the two directional-pad axes, which have none.
    const double dead[] = {0.05, 0.05, 0.05, 0.05, 0.02, 0.02, 0, 0};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(s(gc.params[1 + 4 * k].name), std::string(axes[k]) + " Dead");
        EXPECT_DOUBLE_EQ(gc.params[1 + 4 * k].val.toDouble(), dead[k]);
        EXPECT_EQ(s(gc.params[4 + 4 * k].name), std::string(axes[k]) + " Flip");
    }
    // The axes end at 4 + 4 * 7 = 32, so the buttons begin at 33 with two entries each. The eighth
    // button's mode is at 33 + 2 * 7 = 47 and its flip at 48, the last of the 49 entries.
    EXPECT_EQ(s(gc.params[33].name), "A Mode");
    EXPECT_EQ(s(gc.params[47].name), "RTh Mode");
    const Blueprint& sensors = bp("Game Sensors");
    for (size_t i = 0; i < sensors.params.size(); ++i) EXPECT_EQ(sensors.params[i].engine_idx, int(i));
    // The same stride of four applies here: six gyro and acceleration axes come first, so the
    // first touchpad axis starts at 1 + 4 * 6 = 25.
    EXPECT_EQ(s(sensors.params[25].name), "T1X Deadzone");
}

TEST(CatalogueSpotsMetersUtilities, Modules) {
    // Empty port strings are meaningful: they assert that the side has no ports at all, as for the
    // two text modules, which have neither inlets nor outlets.
    const ModuleRow rows[] = {
        {"Debug Box", "export=false passive", "In:audio", "", 2},
        {"Display Multimode", "export=false wide_module passive",
         "Mod:control, Env:control, SMP:smp, WT:wt, RF:spectrum", "", 10},
        {"Spectral Display", "export=false wide_module passive", "In:audio", "", 8},
        {"Vector Scope", "export=false wide_module passive", "X:audio, Y:audio", "", 5},
        {"Constant Float", "", "", "Out:control", 6},
        {"CV Tools", "has_randomizer=false collapse_hidden_rows", "In:audio", "Out:audio", 8},
        {"Envelope Follower", "strict_mono", "In:audio", "Env:control", 4},
        {"Math and Logic", "", "A:audio, B:audio", "Out:audio", 1},
        {"Pitch Control", "has_randomizer=false extra_width_cols=1",
         "V/Oct:control, Bend:control, Pitch Mod:control", "V/Oct:control", 4},
        {"Random Gate", "has_randomizer", "", "MIDI Out:midi", 5},
        {"Sample and Hold", "", "In:audio, Trig:control", "Out:audio", 1},
        {"Text Book", "has_randomizer=false export=false", "", "", 1},
        {"Text Label", "has_randomizer=false export=false", "", "", 1},
    };
    check_modules(rows, std::size(rows));
}

TEST(CatalogueSpotsMetersUtilities, Parameters) {
    // Constant Float shows how slots are shared. Both Value knobs, the Switch and the Trigger sit
    // in slot 1, and their conditions exclude one another: Type 0 is split by Mode between the two
    // knobs, and Types 1 and 2 choose the other two. Conditions that overlapped would make two
    // controls compete for one place. CV Tools does the same with text keys, cvt1 and cvt2.
    const ParamRow rows[] = {
        {"Debug Box", 1, "Mode 1 combo 0 [Probe,Range,Pulse] norand"},
        {"Display Multimode", 1, "Mode 1 combo 0 [Modulation,Envelope,Waveform,Wavetable,Radio] span=2 norand"},
        {"Display Multimode", 2, "Disp Gain 2 knob 0 -24..24 dB if Mode=0 slot=3 row"},
        {"Display Multimode", 3, "Fill 3 switch 0 if Mode=1 slot=3 norand"},
        {"Display Multimode", 4, "View Mode 4 combo 0 [Single,Split] if Mode=2 slot=3 norand"},
        {"Display Multimode", 5, "View Mode 5 combo 0 [2D,3D] if Mode=3 slot=3 norand"},
        {"Display Multimode", 6, "Zoom 7 knob 1 1..32 log if Mode=4 slot=3 norand"},
        {"Display Multimode", 7, "WF Min 8 knob -100 -120..-20 dB if Mode=4 slot=4 norand"},
        {"Display Multimode", 8, "WF Max 9 knob 0 -80..0 dB if Mode=4 slot=5 norand"},
        {"Display Multimode", 9, "Size 6 combo 0 [Small,Big,Tiny] norand"},
        {"Spectral Display", 1, "Mode 7 combo 0 [Mono,Stereo] norand nosnap"},
        {"Spectral Display", 2,
         "Display 5 combo 0 [Analyzer,Meter Reduce,Meter VU,Oscilloscope,Spectrogram,Tuner] span=2 norand"},
        {"Spectral Display", 4, "Quality 2 combo 1 [Eco,HD] if Display=0,3,4"},
        {"Spectral Display", 5, "Disp Gain 3 knob 0 -40..40 dB if Display=0,3,4"},
        {"Spectral Display", 6, "Tuner Mode 6 combo 0 [Fast,Precision] if Display=5 norand"},
        {"Vector Scope", 2, "Disp Gain 2 knob 0 -24..24 dB"},
        {"Vector Scope", 4, "Mode 4 combo 1 [Correlation,Gonio,XY] norand"},
        {"Constant Float", 0, "Type 3 combo 0 [Knob,Switch,Trigger]"},
        {"Constant Float", 2, "Value 1 knob 0 -1..1 if Type=0 & Mode=0 slot=1"},
        {"Constant Float", 3, "Value 2 knob 0 0..1 if Type=0 & Mode=1 slot=1"},
        {"Constant Float", 4, "Switch 4 switch 0 if Type=1 slot=1"},
        {"Constant Float", 5, "Trigger 5 trigger 0 if Type=2 slot=1"},
        {"CV Tools", 1, "Threshold 1 knob 0.5 0..1 v if Operation=0 slot=cvt1 row"},
        {"CV Tools", 2, "Length 3 knob 100 1..10000 ms log if Operation=2 slot=cvt1"},
        {"CV Tools", 3, "Mode 4 combo 0 [Normal,Full,Half,Invert Full,Invert Half] if Operation=4 slot=cvt1"},
        {"CV Tools", 5, "Time 2 knob 50 1..1000 ms log if Operation=0 slot=cvt2"},
        {"CV Tools", 7, "Mode 7 combo 0 [Bi to Uni,Uni to Bi] if Operation=6 slot=cvt1"},
        {"Envelope Follower", 1, "Attack 1 knob 5 0.1..500 ms log"},
        {"Envelope Follower", 3, "Gain 3 knob 1 0..2 x"},
        {"Math and Logic", 0, "Operation 0 combo 0 [13:Add..XOR] span=2"},
        {"Pitch Control", 0, "Octave 0 combo 3 [-3,-2,-1,0,+1,+2,+3] norand"},
        {"Pitch Control", 3, "Pitch Depth 3 knob 0 0..1 % log"},
        {"Random Gate", 0, "Rate 0 knob 1 0.01..20 Hz log if Sync=0 slot=30"},
        {"Random Gate", 1, "Division 1 combo 10 [27:64/1..1/256] if Sync=1 slot=30"},
        {"Random Gate", 2, "Sync 2 switch 0 [Free,Sync]"},
        {"Random Gate", 4, "Gate Len 4 knob 100 10..2000 ms log"},
        {"Sample and Hold", 0, "icon fa5s.magnet"},
        {"Text Book", 0, "Book 0 paged_text '' 8x20"},
        {"Text Label", 0, "Text 0 text 'Double-click to add a comment...'"},
    };
    check_rows(rows, std::size(rows));
    // Random Gate: nothing is kept out of the dice.
    for (const ParamSpec& p : bp("Random Gate").params) EXPECT_TRUE(p.randomize) << s(p.name);
}

TEST(CatalogueSpotsOscillators, Modules) {
    // Rows here fix the inlet order as well as the names. V/Oct and Pitch Mod lead on each module
    // that is played by pitch, and Texture Noise, which has no pitch, starts with its Grit Mod.
    const ModuleRow rows[] = {
        {"Amber Bar", "has_randomizer extra_width_cols=1",
         "V/Oct:control, Pitch Mod:control, Gate:control, Vel:control, Decay Mod:control, Bright Mod:control",
         "Out:audio", 13},
        {"Daisy Drawbars", "has_randomizer wide_module param_overflow",
         "V/Oct:control, Pitch Mod:control, Gate:control", "Out:audio", 13},
        {"Tovra Macro FM", "has_randomizer extra_width_cols=1 wide_module",
         "V/Oct:control, Pitch Mod:control, FM:audio, Index Mod:control, Ratio Mod:control, Level Mod:control",
         "Out:audio", 15},
        {"Sine Bank", "has_randomizer extra_width_cols=1",
         "V/Oct:control, Pitch Mod:control, FM:audio, Gate:control, AM 1:control, AM 2:control, AM 3:control, "
         "AM 4:control, AM 5:control, AM 6:control, AM 7:control, AM 8:control",
         "Out:audio", 30},
        {"Texture Noise", "extra_width_cols=1", "Grit Mod:control", "Out:audio", 4},
        {"Vidad Adidavovo", "has_randomizer extra_width_cols=1 wide_module",
         "V/Oct:control, Pitch Mod:control, FM:audio, Gate:control, Pos Mod:control, Shaper 1 Mod:control, "
         "Shaper 2 Mod:control",
         "Out:audio, WT:wt", 17},
        {"Tovra Wavetable", "has_randomizer extra_width_cols=1 wide_module",
         "V/Oct:control, Pitch Mod:control, FM:audio, Gate:control, WT Pos Mod:control", "Out:audio, WT:wt", 23},
        {"Sine Osc", "has_randomizer extra_width_cols=1",
         "V/Oct:control, Pitch Mod:control, FM:audio, Gate:control", "Out:audio", 6},
        {"Square Osc", "has_randomizer extra_width_cols=1",
         "V/Oct:control, Pitch Mod:control, FM:audio, PW Mod:control, Gate:control", "Out:audio", 8},
    };
    check_modules(rows, std::size(rows));
}

TEST(CatalogueSpotsOscillators, Parameters) {
    // Conditions follow the option order, so reordering a list means revisiting them. Texture
    // Noise shows Grit for "Mode=2-4,6", which in its list are Crackle, Decimated, LFSR and
    // Velvet. Amber Bar's nine models are split without overlap: Position belongs to 0-7 and
    // Structure to 8, the last one, Modal.
    const ParamRow rows[] = {
        {"Amber Bar", 0, "Octave 0 combo 3 [-3,-2,-1,0,+1,+2,+3] norand"},
        {"Amber Bar", 1, "Tune 1 knob 0 -24..24 st norand"},
        {"Amber Bar", 2, "Fine 2 knob 0 -100..100 ct norand"},
        {"Amber Bar", 3, "Model 3 combo 0 [9:Marimba..Modal] row"},
        {"Amber Bar", 4, "Structure 4 knob 0.5 0..1 % if Model=8"},
        {"Amber Bar", 8, "Position 8 knob 0.5 0..1 % if Model=0-7"},
        {"Amber Bar", 10, "Pitch Depth 10 knob 0 0..1 % row"},
        {"Daisy Drawbars", 3, "Pitch Mod Depth 3 knob 0 0..1 % norand"},
        {"Daisy Drawbars", 5, "Gain 12 knob 1 0..1 % norand"},
        {"Daisy Drawbars", 6, "Saw 8' 5 knob 1 0..1 % row"},
        {"Daisy Drawbars", 12, "Saw 1' 11 knob 0 0..1 %"},
        {"Daisy Drip", 0, "Mode 7 combo 0 [Mono,Stereo] norand nosnap"},
        {"Daisy Drip", 7, "Freq Mod 6 knob 0 -1..1 %"},
        {"KS Pluck Plus", 3, "Decay 3 knob 0.98 0..1 % row"},
        {"KS Pluck Plus", 6, "Position 6 knob 0.1 0.01..0.5 x"},
        {"Multi Dual FM", 0, "O1 Shape 0 combo 1 [Sine,Saw,Triangle,Square,White Noise,Pink Noise]"},
        {"Multi Dual FM", 7, "O1 Retrig 7 switch 1"},
        {"Multi Dual FM", 8, "FM 2->1 8 knob 0 0..1 x"},
        {"Multi Dual FM", 14, "O2 FM 14 knob 0 0..1 %"},
        {"Multi Dual FM", 18, "FM Mode 18 combo 0 [Linear Hz,Phase Mod] row span=2"},
        {"Multi Dual FM", 19, "Mix 19 knob -1 -1..1 %"},
        {"Tovra Macro FM", 0, "Mode 14 combo 0 [Mono,Stereo] norand nosnap"},
        {"Tovra Macro FM", 8, "Ratio 7 knob 2 0.5..8 x"},
        {"Tovra Macro FM", 14, "Level Depth 13 knob 1 -1..1 %"},
        {"Shaping Osc", 4, "Pitch Depth 4 knob 0 0..1 % log row"},
        {"Shaping Osc", 6, "Shape 6 knob 0.111111111 0..1 %"},
        {"Sine Bank", 6, "P1 Ratio 6 knob 1 0.01..40 x row norand"},
        {"Sine Bank", 7, "P1 Level 7 knob 1 0..1 %"},
        {"Sine Bank", 28, "P8 Level 28 knob 0 0..1 %"},
        {"Speak Machine", 0, "Power 0 button 1 norand"},
        {"Speak Machine", 4, "Model 4 combo 1 [Formant,SAM] row"},
        {"Speak Machine", 5, "Sound 5 knob 0.3 0..1"},
        {"Speak Machine", 7, "Gain 7 knob 1 0..2 x"},
        {"Speak Machine", 10, "Color Depth 10 knob 0 -1..1"},
        {"Super Saw", 0, "Mode 6 combo 0 [Mono,Stereo] norand nosnap"},
        {"Super Saw", 1, "Octave 0 combo 3 [-3,-2,-1,0,+1,+2,+3] norand"},
        {"Texture Noise", 0, "Mode 0 combo 7 [Blue,Brown,Crackle,Decimated,LFSR,Pink,Velvet,White]"},
        {"Texture Noise", 2, "Grit 2 knob 0.1 0..1 % if Mode=2-4,6"},
        {"Multi Osc", 6, "PW 6 knob 0 -1..1 % if Shape=3"},
        {"Multi Osc", 8, "Retrig 8 switch 0"},
        {"Saw Osc", 3, "Pitch Depth 3 knob 0 0..1 % log row"},
        {"Saw Osc", 4, "FM Depth 4 knob 0 0..1 % log"},
        {"Square Osc", 5, "PW 5 knob 0 -1..1 %"},
        {"Square Osc", 7, "Retrig 7 switch 0"},
        {"Vidad Adidavovo", 9, "Retrig 16 switch 1 [Free,Retrig]"},
        {"Vidad Adidavovo", 10, "Shaper 1 9 combo 0 [25:None..Phase Warp] row span=2"},
        {"Vidad Adidavovo", 16, "Sample 15 file '' row"},
        {"Tovra Wavetable", 8, "W1 Anchor 1 8 combo 0 [76:Sine..Damped Sine] row span=2"},
        {"Tovra Wavetable", 13, "W2 Anchor 1 13 combo 1 [76:Sine..Damped Sine] row span=2"},
        {"Tovra Wavetable", 17, "W2 Anchor 5 17 combo 1 [76:Sine..Damped Sine] span=2"},
        {"Tovra Wavetable", 20, "Crossfade 20 combo 2 [28:Off \u2014 W1 Only..Glitch Cross] span=2"},
        {"Tovra Wavetable", 21, "Main Shaper 21 combo 0 [32:None..Phase Warp] span=2"},
        {"Tovra Wavetable", 22, "Export 22 trigger 0 norand nosnap"},
    };
    check_rows(rows, std::size(rows));
}

// Oscillators, wavetables, mixers and filters use exactly the indexes 0 to n-1.
TEST(CatalogueSpots, EngineIndexesAreDenseWhereTheFamilyPromisesIt) {
    for (const char* category : {"Oscillators", "Mixers", "Filters"}) {
        for (const Blueprint* b : cat::all_blueprints()) {
            // The first path element is the category. value(0) gives an empty string for an empty
            // path where an ordinary index would be out of range, so such a module would merely be
            // skipped.
            if (cat::blueprint_path(b->name).value(0) != category) continue;
            std::set<int> indexes;
            for (const ParamSpec& p : b->params) indexes.insert(p.engine_idx);
            // Together these three checks prove the claim: as many distinct indexes as entries,
            // the smallest 0 and the largest n - 1, leave room for nothing but 0 to n - 1 once
            // each. Reading the first and last element needs a non-empty set, so a module in these
            // categories must have at least one parameter.
            EXPECT_EQ(indexes.size(), b->params.size()) << s(b->name);
            EXPECT_EQ(*indexes.begin(), 0) << s(b->name);
            EXPECT_EQ(*indexes.rbegin(), int(b->params.size()) - 1) << s(b->name);
        }
    }
}

TEST(CatalogueSpotsOscillators, SharedListsAndRules) {
    EXPECT_EQ(cat::TLWT_WAVES().size(), 76);
    // Spot checks on entries with characters beyond ASCII, where a wrong source encoding or a
    // lookalike letter would show. The position is fixed too, since the anchor combos store
    // indexes into this list.
    EXPECT_EQ(cat::TLWT_WAVES()[8], "Sine\u2192Tri Morph");
    EXPECT_EQ(cat::TLWT_WAVES()[9], "Sine\u00b2");
    EXPECT_EQ(cat::TLWT_WAVES()[20], "Exp\u00d7BL Saw");
    EXPECT_EQ(cat::TLWT_SHAPERS().size(), 32);
    EXPECT_EQ(cat::ZUVIR_SHAPERS().size(), 25);
    // The two shaper lists agree for the first 23 entries and part ways after that: index 23 is
    // "Mirror 1st" in one and "Harmonic Warp" in the other, which the longer list holds at 30. An
    // index above 22 must therefore not be carried from one list to the other; the name has to be
    // looked up again.
    for (int i = 0; i <= 22; ++i) EXPECT_EQ(cat::TLWT_SHAPERS()[i], cat::ZUVIR_SHAPERS()[i]) << i;
    EXPECT_EQ(cat::TLWT_SHAPERS()[23], "Mirror 1st");
    EXPECT_EQ(cat::TLWT_SHAPERS().indexOf("Harmonic Warp"), 30);
    EXPECT_EQ(cat::ZUVIR_SHAPERS().indexOf("Harmonic Warp"), 23);
    EXPECT_EQ(cat::ZUVIR_SHAPERS().indexOf("Phase Warp"), 24);
    EXPECT_EQ(cat::TLWT_CROSSFADES().size(), 28);
    EXPECT_EQ(cat::TLWT_CROSSFADES()[21], "Phase Mod W1\u2192W2");
    // Sine Bank partial p: Ratio, Level, AM Depth at 3p+3 .. 3p+5, Ratio defaulting to p.
    const Blueprint& bank = bp("Sine Bank");
    // For the last partial, p = 8, the ratio is at 27, the level at 28 and the depth at 29, which
    // is the end of the 30 entries. The six entries before the first partial are the reason for
    // the offset of 3 at p = 1.
    for (int p = 1; p <= 8; ++p) {
        const ParamSpec& ratio = bank.params[3 * p + 3];
        EXPECT_EQ(s(ratio.name), "P" + std::to_string(p) + " Ratio");
        EXPECT_EQ(ratio.engine_idx, 3 * p + 3);
        EXPECT_EQ(ratio.val.toDouble(), p);
        // Just the first partial starts at full level, so a fresh module sounds one partial until
        // others are raised.
        EXPECT_EQ(bank.params[3 * p + 4].val.toDouble(), p == 1 ? 1 : 0);
    }
    // Sine and Triangle Osc have Saw Osc's table.
    for (const char* twin : {"Sine Osc", "Triangle Osc"}) {
        // The sizes must agree before the loop, because the twin's index is also used on Saw Osc's
        // list. The comparison goes through signature, so tooltips may differ between the three
        // modules.
        ASSERT_EQ(bp(twin).params.size(), bp("Saw Osc").params.size());
        for (size_t i = 0; i < bp(twin).params.size(); ++i) {
            EXPECT_EQ(signature(bp(twin).params[i]), signature(bp("Saw Osc").params[i])) << twin << " #" << i;
        }
    }
}

TEST(CatalogueSpotsMixers, Modules) {
    // Modules with a channel count are listed in the shape of their default count: Add xN offers 2
    // as its first option and declares two inlets, and Mix xN defaults to two channels, each with
    // a signal and a modulation inlet.
    const ModuleRow rows[] = {
        {"Add xN", "", "1:audio, 2:audio", "Sum:audio", 4},
        {"Crossfader", "has_randomizer", "In 1:audio, In 2:audio, Mod:control", "Out:audio", 3},
        {"Mix xN", "has_randomizer collapse_hidden_rows", "In 1:audio, Mod 1:control, In 2:audio, Mod 2:control",
         "Out:audio", 18},
        {"Mix Static xN", "has_randomizer collapse_hidden_rows", "In 1:audio, In 2:audio", "Out:audio", 19},
        {"Mod Matrix", "has_randomizer param_overflow collapse_hidden_rows", "A:audio, B:audio",
         "1:audio, 2:audio", 66},
        {"Panner", "has_randomizer", "In:audio, Mod:control", "L:audio, R:audio", 1},
        {"Quad Fade", "has_randomizer wide_module",
         "1:audio, 2:audio, 3:audio, 4:audio, X Mod:control, Y Mod:control", "Out:audio", 9},
        {"Switch NxN", "extra_width_cols=1 wide_module", "In:audio, Mod:control", "1:audio, 2:audio", 5},
        {"Switch On xN", "collapse_hidden_rows", "In:audio, Mod:control", "Out:audio", 8},
        {"VCA", "has_randomizer", "In:audio, Mod:control", "Out:audio", 3},
    };
    check_modules(rows, std::size(rows));
}

TEST(CatalogueSpotsMixers, Parameters) {
    // Mod Matrix stores eight rows of eight depths, so output r and input column c, both from
    // zero, have engine index 8r + c and stand two positions later, behind the two count
    // selectors. Depth 3A is 8 * 2 + 0 = 16 at position 18, and Depth 8H is 63 at 65. The stride
    // stays 8 even when fewer ports are in use; smaller sizes just hide entries, as with
    // Outputs=1-6 for the third row, since option 1 means three outputs.
    const ParamRow rows[] = {
        {"Add xN", 0, "Mode 2 combo 0 [Mono,Stereo] norand nosnap"},
        {"Add xN", 1, "Count 1 combo 0 [2,3,4,5,6,7,8]"},
        {"Add xN", 2, "Type 3 combo 0 [Clean,Divide] norand nosnap"},
        {"Add xN", 3, "Gain 0 knob 0 -1..1 %"},
        {"Mix xN", 2, "Count 17 combo 1 [1,2,3,4,5] norand"},
        {"Mix xN", 3, "Gain 1 1 knob 0 -1..1 % if Type=0 slot=1 row"},
        {"Mix xN", 4, "Level 1 2 knob 1 0..1 % if Type=1 slot=1"},
        {"Mix xN", 5, "Depth 1 3 knob 0 -1..1 %"},
        {"Mix xN", 6, "Gain 2 4 knob 0 -1..1 % if Count=1-4 & Type=0 slot=4 row"},
        {"Mix xN", 16, "Level 5 14 knob 1 0..1 % if Count=4 & Type=1 slot=13"},
        {"Mix xN", 17, "Depth 5 15 knob 0 -1..1 % if Count=4"},
        {"Mix Static xN", 2, "Count 18 combo 1 [1,2,3,4,5,6,7,8] norand"},
        {"Mix Static xN", 3, "Gain 1 1 knob 0 -1..1 % if Type=0 row"},
        {"Mix Static xN", 4, "Level 1 2 knob 1 0..1 % if Type=1 row"},
        {"Mix Static xN", 11, "Gain 5 9 knob 0 -1..1 % if Count=4-7 & Type=0 row"},
        {"Mix Static xN", 18, "Level 8 16 knob 1 0..1 % if Count=7 & Type=1"},
        {"Mod Matrix", 0, "Inputs 64 combo 0 [2,3,4,5,6,7,8] norand"},
        {"Mod Matrix", 1, "Outputs 65 combo 0 [2,3,4,5,6,7,8] norand"},
        {"Mod Matrix", 2, "Depth 1A 0 knob 0 0..1 % row"},
        {"Mod Matrix", 3, "Depth 1B 1 knob 0 0..1 %"},
        {"Mod Matrix", 4, "Depth 1C 2 knob 0 0..1 % if Inputs=1-6"},
        {"Mod Matrix", 18, "Depth 3A 16 knob 0 0..1 % if Outputs=1-6 row"},
        {"Mod Matrix", 65, "Depth 8H 63 knob 0 0..1 % if Outputs=6 & Inputs=6"},
        {"Panner", 0, "Pan 0 knob 0 -1..1"},
        {"Quad Fade", 0, "Mode 4 combo 0 [Mono,Stereo] norand nosnap"},
        {"Quad Fade", 5, "Gain 1 5 knob 0 -1..1 % row"},
        {"Switch NxN", 2, "Count 3 combo 0 [2,3,4,5,6,7]"},
        {"Switch NxN", 3, "Selected 0 combo 0 [1,2]"},
        {"Switch NxN", 4, "Fade 4 knob 4 0..50 ms log"},
        {"Switch On xN", 3, "On 0 switch 1 if Type=0"},
        {"Switch On xN", 4, "On 1 1 switch 1 if Type=1 row"},
        {"Switch On xN", 5, "On 2 2 switch 1 if Type=1 & Count=1-3"},
        {"Switch On xN", 7, "On 4 4 switch 1 if Type=1 & Count=3"},
        {"VCA", 1, "Response 1 combo 0 [Linear,Exp]"},
        {"VCA", 2, "Bias 0 knob 0 0..1 %"},
    };
    check_rows(rows, std::size(rows));
    EXPECT_TRUE(bp("Panner").params[0].unit.isEmpty());
}

TEST(CatalogueSpotsFilters, ModulesAndParameters) {
    const ModuleRow modules[] = {
        {"DC Blocker Filter", "has_randomizer=false", "In:audio", "Out:audio", 2},
        {"Filter Factory", "wide_module",
         "In:audio, FM 1:control, FM 2:control, KBT:control, Res Mod:control", "Out:audio", 27},
        {"State Variable Filter", "has_randomizer extra_width_cols=1",
         "In:audio, FM 1:audio, FM 2:audio, KBT:control, Res Mod:control",
         "LP:audio, HP:audio, BP:audio, Notch:audio", 9},
        {"Rururu Granulator Filter", "has_randomizer extra_width_cols=1",
         "L:audio, R:audio, Pitch Mod:control, Delay Mod:control, Rate Mod:control", "L:audio, R:audio", 13},
    };
    check_modules(modules, std::size(modules));
    // Filter Factory repeats names: there are three Poles and several Cutoff entries, each with
    // its own engine index, default and set of Types. That is why rows address controls by
    // position and why a name alone does not identify one here. Entries for one slot differ in the
    // Types they allow.
    const ParamRow rows[] = {
        {"DC Blocker Filter", 1, "Mode 1 combo 0 [Mono,Stereo] norand nosnap"},
        {"Filter Factory", 1, "Mode 26 combo 0 [Mono,Stereo] norand nosnap"},
        {"Filter Factory", 2, "Type 1 combo 0 [25:SV LP ZDF..1P AP] span=2"},
        {"Filter Factory", 3, "Poles 2 combo 0 [2 Poles,4 Poles] if Type=0-7 slot=1"},
        {"Filter Factory", 4, "Poles 7 combo 1 [2 Poles,4 Poles] if Type=12 slot=1"},
        {"Filter Factory", 6, "Poles 13 combo 1 [2 Poles,4 Poles,6 Poles,8 Poles] if Type=17,18 slot=1"},
        {"Filter Factory", 7, "Cutoff 3 knob 1000 20..20000 hz log if Type=0-7 slot=2 row"},
        {"Filter Factory", 12, "Freq 16 knob 440 20..2000 hz log if Type=19 slot=2"},
        {"Filter Factory", 13, "Vowel 18 knob 0 0..4 if Type=20 slot=2"},
        {"Filter Factory", 15, "Cutoff 22 knob 1000 20..20000 hz log if Type=22-24 slot=2"},
        {"Filter Factory", 19, "Ripple 15 knob 1 0.1..5 dB if Type=17,18 slot=3"},
        {"Filter Factory", 20, "Feedback 17 knob 0.5 -0.99..0.99 if Type=19 slot=3"},
        {"Filter Factory", 21, "Resonance 19 knob 0.5 0..0.99 if Type=20 slot=3"},
        {"Filter Factory", 23, "Drive 10 knob 1 0.1..10 if Type=12-14 slot=4"},
        {"Filter Factory", 24, "FM 1 Depth 23 knob 0 -1..1 row"},
        {"Filter Factory", 26, "KBT Depth 25 knob 0 -1..1"},
        {"State Variable Filter", 1, "Mode 8 combo 0 [Mono,Stereo] norand nosnap"},
        {"State Variable Filter", 4, "Cutoff 3 knob 1000 20..20000 Hz log row"},
        {"Rururu Granulator Filter", 4, "Rate 4 knob 50 0.1..1000 Hz log row"},
        {"Rururu Granulator Filter", 6, "Delay 6 knob 1 0..500 ms log"},
        {"Rururu Granulator Filter", 12, "Gain 12 knob 0 -24..24 dB"},
    };
    check_rows(rows, std::size(rows));
}

// Filter Factory: which Type fills which slot (first visible member wins).
TEST(CatalogueSpotsFilters, FilterFactorySlotsPerType) {
    const Blueprint& ff = bp("Filter Factory");
    // Tells whether a slot has a visible control for a given Type. It walks the entries in order
    // and returns at the first one that matches the slot and whose conditions hold.
    auto filled = [&ff](int type, int slot) {
        for (const ParamSpec& p : ff.params) {
            // Both sides are compared as variants, so an entry without a slot does not match any
            // number and is passed over.
            if (p.slot != QVariant(slot)) continue;
            bool holds = true;
            // Each condition must be about Type and allow the given one. A condition on any other
            // selector counts as not met, since its state is not known here; an entry without
            // conditions would hold for all Types.
            for (const cat::Condition& c : p.show_if) holds = holds && c.selector == "Type" && c.allowed.contains(type);
            if (holds) return true;
        }
        return false;
    };
    // Types for which no control may claim the slot. Type 12 is absent from the first list because
    // it has a Poles choice of its own, and 17 and 18 because they choose among up to eight poles;
    // 22 to 24 leave both slots open.
    const QList<int> slot1_empty = {8, 9, 10, 11, 13, 14, 19, 20, 21, 22, 23, 24};
    const QList<int> slot3_empty = {15, 16, 22, 23, 24};
    // Runs over all 25 Types. Slot 2 must be filled for each, slots 1 and 3 except where listed
    // above, and slot 4 for 12 to 14, the Types that have a Drive.
    for (int type = 0; type < 25; ++type) {
        EXPECT_EQ(filled(type, 1), !slot1_empty.contains(type)) << type;
        EXPECT_TRUE(filled(type, 2)) << type;
        EXPECT_EQ(filled(type, 3), !slot3_empty.contains(type)) << type;
        EXPECT_EQ(filled(type, 4), type >= 12 && type <= 14) << type;
    }
}

TEST(CatalogueSpotsEnvelopes, Modules) {
    const char* mod_inlets =
        "A Mod:control, H Mod:control, D Mod:control, S Mod:control, R Mod:control, A Crv Mod:control, "
        "D Crv Mod:control, R Crv Mod:control";
    // The joined texts are kept in named strings because the rows store the pointer from c_str().
    // Built inside the table as temporaries, they would be gone before check_modules reads them.
    const std::string env_mod = std::string("Gate:control, ") + mod_inlets;
    const std::string vca_mod = std::string("In:audio, Gate:control, Vel:control, ") + mod_inlets;
    // The Mod forms differ from their plain partners by one selector and eight depths: 22 - 1 + 8
    // = 29 entries for the first pair and 25 - 1 + 8 = 32 for the second, one depth for each of
    // the eight added inlets.
    const ModuleRow rows[] = {
        {"Envelope Multimode", "has_randomizer wide_module", "Gate:control", "Env:control", 22},
        {"Envelope Multimode Mod", "has_randomizer extra_width_cols=1 wide_module", env_mod.c_str(),
         "Env:control", 29},
        {"Envelope VCA Multimode", "has_randomizer", "In:audio, Gate:control, Vel:control",
         "Out:audio, Env:control", 25},
        {"Envelope VCA Multimode Mod", "has_randomizer extra_width_cols=1 wide_module", vca_mod.c_str(),
         "Out:audio, Env:control", 32},
    };
    check_modules(rows, std::size(rows));
}

TEST(CatalogueSpotsEnvelopes, Parameters) {
    // In the plain forms a curve knob needs both the matching envelope type and Curve=2, the
    // Curved option. The Mod forms have no Curve selector, so their curve knobs depend on the type
    // alone. They keep the engine index of the plain form all the same: A Crv is index 13 in both,
    // although it moves from position 13 to 12.
    const ParamRow rows[] = {
        {"Envelope Multimode", 0, "Mode 0 combo 3 [AD,AR,AHD,ADSR]"},
        {"Envelope Multimode", 1, "A 1 knob 3.7 3..5000 ms log if Mode=0 slot=1"},
        {"Envelope Multimode", 6, "R 6 knob 100 3..5000 ms log if Mode=1 slot=2"},
        {"Envelope Multimode", 7, "H 7 knob 100 3..5000 ms log if Mode=2 slot=2"},
        {"Envelope Multimode", 9, "D 9 knob 500 3..5000 ms log if Mode=2 slot=3"},
        {"Envelope Multimode", 10, "S 10 knob 0.85 0..1 % if Mode=3 slot=3"},
        {"Envelope Multimode", 11, "R 11 knob 100 3..5000 ms log if Mode=3 slot=4"},
        {"Envelope Multimode", 12, "Curve 12 combo 0 [Linear,Analog,Curved] row"},
        {"Envelope Multimode", 13, "A Crv 13 knob 0 -1..1 if Mode=0 & Curve=2 slot=5"},
        {"Envelope Multimode", 18, "R Crv 18 knob 0 -1..1 if Mode=1 & Curve=2 slot=6"},
        {"Envelope Multimode", 21, "R Crv 21 knob 0 -1..1 if Mode=3 & Curve=2 slot=7"},
        {"Envelope Multimode Mod", 12, "A Crv 13 knob 0 -1..1 if Mode=0 slot=5 row"},
        {"Envelope Multimode Mod", 20, "R Crv 21 knob 0 -1..1 if Mode=3 slot=7"},
        {"Envelope Multimode Mod", 21, "A Depth 22 knob 0 -2..2 row"},
        {"Envelope Multimode Mod", 24, "S Depth 25 knob 0 -1..1"},
        {"Envelope Multimode Mod", 26, "A Crv Depth 27 knob 0 -1..1 row"},
        {"Envelope Multimode Mod", 28, "R Crv Depth 29 knob 0 -1..1"},
        {"Envelope VCA Multimode", 0, "Mode 24 combo 0 [Mono,Stereo] norand nosnap"},
        {"Envelope VCA Multimode", 1, "Type 0 combo 3 [AD,AR,AHD,ADSR]"},
        {"Envelope VCA Multimode", 2, "Response 12 combo 0 [Linear,Exponential]"},
        {"Envelope VCA Multimode", 3, "Vel Sens 13 knob 0 0..1"},
        {"Envelope VCA Multimode", 4, "A 1 knob 3.7 3..5000 ms log if Type=0 slot=1 row"},
        {"Envelope VCA Multimode", 15, "Curve 14 combo 0 [Linear,Analog,Curved] row"},
        {"Envelope VCA Multimode", 16, "A Crv 15 knob 0 -1..1 if Type=0 & Curve=2 slot=9"},
        {"Envelope VCA Multimode", 24, "R Crv 23 knob 0 -1..1 if Type=3 & Curve=2 slot=11"},
        {"Envelope VCA Multimode Mod", 15, "A Crv 15 knob 0 -1..1 if Type=0 slot=9 row"},
        {"Envelope VCA Multimode Mod", 24, "A Depth 25 knob 0 -2..2 row"},
        {"Envelope VCA Multimode Mod", 31, "R Crv Depth 32 knob 0 -1..1"},
    };
    check_rows(rows, std::size(rows));
    // The Mod forms leave one index free: the missing Curve selector's.
    auto has_index = [](const Blueprint& b, int idx) {
        for (const ParamSpec& p : b.params) {
            if (p.engine_idx == idx) return true;
        }
        return false;
    };
    // The gap must stay open. Closing it by renumbering would shift the index of each control
    // behind it away from the plain form and from the rows above.
    EXPECT_FALSE(has_index(bp("Envelope Multimode Mod"), 12));
    EXPECT_FALSE(has_index(bp("Envelope VCA Multimode Mod"), 14));
    EXPECT_EQ(bp("Envelope Multimode Mod").param_named("Curve"), nullptr);
}

TEST(CatalogueSpotsLfos, Parameters) {
    // Sine LFO xN holds twelve lanes of five controls, so lane n begins at engine index 5(n - 1)
    // and its slot is 99 + n. Lane 2's rate is index 5 in slot 101, and lane 12 runs from 55 to
    // 59. Count stands first on screen but has index 60, behind all lanes. Within a lane, Rate and
    // Div share the slot and the lane's own Sync picks one of them.
    const ParamRow rows[] = {
        {"Kinetic LFO", 0, "Type 0 combo 0 [Lorenz,R\u00f6ssler] norand"},
        {"Kinetic LFO", 1, "Rate 1 knob 1 0.01..100 Hz log if Sync=0 slot=30"},
        {"Kinetic LFO", 2, "Division 2 combo 10 [27:64/1..1/256] if Sync=1 slot=30"},
        {"Kinetic LFO", 3, "Sync 3 switch 0 [Free,Sync]"},
        {"Kinetic LFO", 6, "C 6 knob 0.394 0..1 %"},
        {"Kinetic LFO", 8, "A Depth 8 knob 0 -1..1 % row"},
        {"Map LFO", 0, "Type 0 combo 0 [Duffing,H\u00e9non] norand"},
        {"Map LFO", 5, "A 5 knob 0.786 0..1 % row"},
        {"Multi LFO", 0, "Waveform 0 combo 0 [Sine,Square,Saw Up,Saw Dwn,Triangle,S&H,Smooth]"},
        {"Multi LFO", 4, "Retrig 4 switch 1 [Free,Retrig] row"},
        {"Multi LFO Env", 6, "Delay 6 knob 0 0..5000 ms"},
        {"Multi LFO Env", 9, "Rate Depth 9 knob 0 -1..1 % row"},
        {"Sine LFO xN", 0, "Count 60 combo 7 [12:1..12] row norand"},
        {"Sine LFO xN", 1, "Rate 1 0 knob 1 0.01..100 Hz log if Sync 1=0 slot=100 row"},
        {"Sine LFO xN", 2, "Div 1 1 combo 10 [27:64/1..1/256] if Sync 1=1 slot=100"},
        {"Sine LFO xN", 3, "Sync 1 2 switch 0 [Free,Sync]"},
        {"Sine LFO xN", 6, "Rate 2 5 knob 1 0.01..100 Hz log if Count=1-11 & Sync 2=0 slot=101 row"},
        {"Sine LFO xN", 59, "Retrig 12 58 switch 1 [Free,Retrig] if Count=11"},
        {"Sine LFO xN", 60, "RM Depth 12 59 knob 0 -1..1 % if Count=11"},
        {"Saw Dn LFO+", 0, "Rate 0 knob 1 0.01..100 Hz log if Sync=0 slot=30"},
        {"Saw Dn LFO+", 3, "Retrig 3 switch 1 [Off,On]"},
        {"Triangle LFO+", 4, "Rate Depth 4 knob 0 -1..1 %"},
    };
    check_rows(rows, std::size(rows));
    // Every lane parameter's index is its position minus 1.
    const Blueprint& bank = bp("Sine LFO xN");
    // One Count plus twelve lanes of five. Fatal, so the loop below does not run on a list of
    // another size.
    ASSERT_EQ(bank.params.size(), 61u);
    for (size_t i = 1; i < bank.params.size(); ++i) EXPECT_EQ(bank.params[i].engine_idx, int(i) - 1);
    // The five Simple Plus modules share one table and their ports.
    for (const char* twin : {"Saw Up LFO+", "Sine LFO+", "Square LFO+", "Triangle LFO+"}) {
        // Five is also the bound of the loop that follows, so a shorter table has to stop the test
        // here instead of being read past its end.
        ASSERT_EQ(bp(twin).params.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(signature(bp(twin).params[i]), signature(bp("Saw Dn LFO+").params[i])) << twin;
        }
        EXPECT_EQ(ports_signature(bp(twin).inlets), "Gate:control, Rate Mod:control");
        EXPECT_EQ(flags_signature(bp(twin)), "has_randomizer extra_width_cols=1");
    }
    EXPECT_EQ(flags_signature(bp("Sine LFO xN")), "has_randomizer extra_width_cols=1 collapse_hidden_rows");
    EXPECT_EQ(ports_signature(bp("Kinetic LFO").outlets), "X:control, Y:control, Z:control");
}

TEST(CatalogueSpotsMidi, Modules) {
    // Entry counts follow from the sixteen channels: MIDI Parse CC xN has 3 general controls and
    // one per channel, 19; Data To MIDI CC xN has 2 general ones and a number and polarity per
    // channel, 34; MIDI Switch Nx1 has 3 and a clock switch per source, 19.
    const ModuleRow rows[] = {
        {"Arpeggiator", "has_randomizer", "MIDI:midi", "Out:midi", 8},
        {"MIDI Parse Extras", "poly_absorber", "MIDI:midi", "Bend:control, Ch AT:control", 3},
        {"MIDI Parse CC xN", "collapse_hidden_rows poly_absorber", "MIDI:midi",
         "Out 1:control, Out 2:control, Out 3:control, Out 4:control, Out 5:control, Out 6:control, "
         "Out 7:control, Out 8:control, Out 9:control, Out 10:control, Out 11:control, Out 12:control, "
         "Out 13:control, Out 14:control, Out 15:control, Out 16:control",
         19},
        {"Data To MIDI CC xN", "collapse_hidden_rows poly_absorber",
         "1:control, 2:control, 3:control, 4:control, 5:control, 6:control, 7:control, 8:control, 9:control, "
         "10:control, 11:control, 12:control, 13:control, 14:control, 15:control, 16:control",
         "MIDI:midi", 34},
        {"MIDI Parse Core", "extra_width_cols=1 force_poly", "MIDI:midi",
         "V/Oct:control, Note:control, Gate:control, Vel:control, Poly AT:control", 8},
        {"MIDI Channel Filter", "force_poly", "<midi>", "Out:midi", 2},
        {"MIDI Switch Nx1", "collapse_hidden_rows force_poly", "1:midi, 2:midi", "Out:midi", 19},
        {"MIDI Monitor", "has_randomizer=false poly_absorber", "In:midi", "", 2},
        {"DAW to MIDI", "has_randomizer=false export=false force_poly root_only singleton", "", "MIDI:midi", 1},
        {"MIDI In Raw", "export=false force_poly", "", "MIDI:midi", 1},
        {"MIDI Out Raw", "export=false force_poly", "MIDI:midi", "", 1},
        {"Virtual Keyboard", "export=false has_keyboard force_poly", "", "MIDI:midi", 3},
    };
    check_modules(rows, std::size(rows));
    // The signature "<midi>" shows that the port is bare but leaves the name out, so the empty
    // name is checked here directly. AssistantSpecMap relies on it when it expects this module's
    // inlet list to be empty.
    const cat::PortSpec& bare = bp("MIDI Channel Filter").inlets.front();
    EXPECT_TRUE(bare.name.isEmpty());
    EXPECT_EQ(bare.type, PortType::Midi);
}

TEST(CatalogueSpotsMidi, Parameters) {
    // In Data To MIDI CC xN the number and polarity of a channel stand side by side, at positions
    // 2n and 2n + 1, but have engine indexes n and 16 + n: channel 16's polarity is at position 33
    // with index 32. A channel appears from Count index n - 1 up, so CC #2 is shown for 1-15. The
    // key and velocity limits name each other as bounds, which keeps a minimum from passing its
    // maximum.
    const ParamRow rows[] = {
        {"Arpeggiator", 1, "Division 1 combo 10 [27:64/1..1/256] row"},
        {"Arpeggiator", 2, "Mode 2 combo 0 [19:Up..Random Once] span=2"},
        {"Arpeggiator", 4, "Gate Len 4 knob 0.5 0.05..1 % row"},
        {"Arpeggiator", 7, "Hold 7 switch 0 norand"},
        {"MIDI Parse Extras", 0, "Channel 0 knob 0 0..16 int"},
        {"MIDI Parse Extras", 2, "Bend Range 2 knob 2 2..12 st int"},
        {"MIDI Parse CC xN", 0, "Count 18 combo 0 [16:1..16] norand"},
        {"MIDI Parse CC xN", 3, "CC #1 2 knob 1 0..127 int if Count=0-15 row"},
        {"MIDI Parse CC xN", 7, "CC #5 6 knob 5 0..127 int if Count=4-15 row"},
        {"MIDI Parse CC xN", 18, "CC #16 17 knob 16 0..127 int if Count=15"},
        {"Data To MIDI CC xN", 0, "Count 33 combo 0 [16:1..16] norand"},
        {"Data To MIDI CC xN", 1, "Channel 0 knob 1 1..16 int"},
        {"Data To MIDI CC xN", 2, "CC #1 1 knob 1 0..127 int if Count=0-15 row"},
        {"Data To MIDI CC xN", 3, "Pol 1 17 switch 1 [Uni,Bi] if Count=0-15"},
        {"Data To MIDI CC xN", 4, "CC #2 2 knob 2 0..127 int if Count=1-15"},
        {"Data To MIDI CC xN", 33, "Pol 16 32 switch 1 [Uni,Bi] if Count=15"},
        {"MIDI Parse Core", 0, "Min Key 0 knob 0 0..127 int atmost=Max Key"},
        {"MIDI Parse Core", 1, "Max Key 1 knob 127 0..127 int atleast=Min Key"},
        {"MIDI Parse Core", 7, "Glide Time 7 knob 0 0..2000 ms log"},
        {"MIDI Channel Filter", 0, "Listen Ch 0 combo 0 [17:Any..16]"},
        {"MIDI Channel Filter", 1, "Output Ch 1 combo 0 [17:Original..16]"},
        {"MIDI Filter", 0, "Listen Ch 0 combo 0 [17:Omni..16]"},
        {"MIDI Filter", 1, "Output Ch 1 combo 0 [17:As Input..16]"},
        {"MIDI Filter", 2, "Pass Clock 2 switch 1"},
        {"MIDI Filter", 3, "Pass Prg Chg 3 switch 0"},
        {"MIDI Filter", 4, "Min Key 4 knob 0 0..127 int row atmost=Max Key"},
        {"MIDI Filter", 7, "Max Vel 7 knob 127 0..127 int atleast=Min Vel"},
        {"MIDI Filter", 8, "Pass Notes 8 switch 1 row"},
        {"MIDI Switch Nx1", 0, "Mode 0 combo 0 [Switch,Merge] norand"},
        {"MIDI Switch Nx1", 1, "Count 18 combo 1 [16:1..16] norand"},
        {"MIDI Switch Nx1", 2, "Source 1 combo 0 [1,2] if Mode=0"},
        {"MIDI Switch Nx1", 3, "Clock 1 2 switch 1 if Mode=1 & Count=0-15 row"},
        {"MIDI Switch Nx1", 4, "Clock 2 3 switch 0 if Mode=1 & Count=1-15"},
        {"MIDI Switch Nx1", 18, "Clock 16 17 switch 0 if Mode=1 & Count=15"},
        {"MIDI Monitor", 0, "Power 0 button 1 norand"},
        {"MIDI Monitor", 1, "Clear 1 trigger 0"},
        {"DAW to MIDI", 0, "icon fa5s.sign-in-alt"},
        {"MIDI In Raw", 0, "Port 0 midi_port -1"},
        {"MIDI Out Raw", 0, "Port 0 midi_output_port -1"},
        {"Virtual Keyboard", 0, "Octaves 0 combo 2 [1,2,3]"},
        {"Virtual Keyboard", 1, "Shift 1 combo 3 [-3,-2,-1,0,+1,+2,+3]"},
        {"Virtual Keyboard", 2, "Size 2 combo 2 [Small,Medium,Large,Huge,Giant]"},
    };
    check_rows(rows, std::size(rows));
}

}  // namespace
