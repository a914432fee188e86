// The patch document validator against the application's catalogue: the
// verdict texts of small documents, the port resolver, the audits and the id
// utilities.
#include <gtest/gtest.h>

#include <functional>

#include "tools/generator_tovra_duderev/claude/literal_text.h"
#include "tools/generator_tovra_duderev/claude/patch_validator.h"

namespace duderev::claude {
namespace {

// Builds small patch documents as JSON, runs them through the validator and compares its messages
// word for word, in order. Short builders make nodes, wires and whole documents, and parameters
// are found by searching the catalogue for one with the wanted traits, so the tests don't depend
// on particular module names for them. Errors decide the verdict, while warnings leave it good.
// The later tests call the audits, the port resolver and the id utilities directly, without the
// validator's shape checks in front of them.
const SpecMap& spec() { return registry_spec_map(); }

// The first catalogue entry (and parameter position) that fits.
std::pair<const SpecEntry*, int> find_param(const std::function<bool(const SpecEntry&, const SpecParam&)>& fits) {
    // The map's order decides which match wins. The position is returned along with the entry
    // because a document's parameters are matched by position, and the pointer refers into the
    // catalogue map, not to a copy.
    for (const auto& [key, e] : spec())
        for (size_t i = 0; i < e.params.size(); ++i)
            if (fits(e, e.params[i])) return {&e, int(i)};
    // Nothing fitted; callers must check the pointer before using the position, which is -1.
    return {nullptr, -1};
}
const SpecEntry* find_entry(const std::function<bool(const SpecEntry&)>& fits) {
    for (const auto& [key, e] : spec())
        if (fits(e)) return &e;
    return nullptr;
}

// Null parameters leave the key out altogether. Any other value is stored as given, even one that
// is not a list, which is how the malformed case is made.
Json node(const std::string& name, int id, Json params = nullptr) {
    Json n = {{"id", id}, {"x", 100.0}, {"y", 200.0}, {"base_name", name}};
    if (!params.is_null()) n["params"] = params;
    return n;
}
Json wire(int s, int sp, int d, int dp) { return Json{{"src", s}, {"src_port", sp}, {"dst", d}, {"dst_port", dp}}; }
// Unlike a plain wire, a chain joins two inlets, so both port numbers count inlets, at the start
// as well as at the end.
Json chain(int a, int ap, int b, int bp) {
    return Json{{"chain", true}, {"start_node", a}, {"start_port", ap}, {"end_node", b}, {"end_port", bp}};
}
// Voice index 7 lies within 0 to 15, so the document itself adds no message about it.
Json doc(Json nodes, Json wires = Json::array()) {
    return Json{{"poly_index", 7}, {"canvas", {{"nodes", nodes}, {"wires", wires}}}};
}
// A params list that puts `value` at position `at` (nulls before it).
Json params_at(int at, Json value) {
    // Position 2 and value 0.5 give [null, null, {"val": 0.5}]. The nulls draw no message of their
    // own and leave the parameters before it unset.
    Json p = Json::array();
    for (int i = 0; i < at; ++i) p.push_back(nullptr);
    p.push_back(Json{{"val", value}});
    return p;
}

TEST(PatchValidatorTest, NumbersAndLiteralsAreWrittenTheWayTheMessagesShowThem) {
    // A whole real keeps its ".0", which sets it apart from an integer in a message.
    EXPECT_EQ(real_text(75.0), "75.0");
    EXPECT_EQ(real_text(0.1), "0.1");
    // The exponent form starts below 0.0001 and has at least two digits, hence "1e-05", while
    // 0.0001 itself is written out.
    EXPECT_EQ(real_text(1e-5), "1e-05");
    EXPECT_EQ(real_text(0.0001), "0.0001");
    EXPECT_EQ(real_text(1e16), "1e+16");
    EXPECT_EQ(real_text(-2.5), "-2.5");
    // Text is put in single quotes unless it contains an apostrophe; then double quotes are used.
    EXPECT_EQ(literal_text(Json("it's")), "\"it's\"");
    EXPECT_EQ(literal_text(Json::array({1, "a", true, 2.0})), "[1, 'a', True, 2.0]");
}

TEST(PatchValidatorTest, DocumentShapeAndEngineSettings) {
    struct Case {
        Json document;
        Json errors;
        Json warnings;
    };
    const std::string no_poly =
        "missing top-level 'poly_index' — the app won't recognize this as an Tovra without it (it'd be misread as "
        "a single-module preset). Add poly_index (0-15 = 1-16 voices) alongside 'canvas'.";
    // Pins where an error ends and a warning begins: a missing voice index is an error, but one of
    // 16 or the text "3" only a warning. A tempo of 20 and a volume of 100 sit on their limits and
    // pass, while 300.5 is just past one.
    const std::vector<Case> cases = {
        {Json::array(), {"document must be a JSON object"}, Json::array()},
        {Json{{"poly_index", 1}, {"canvas", Json::array()}},
         {"missing 'canvas' object — the loader rejects files without it (that shape is treated as a preset, not an "
          "Tovra)"},
         Json::array()},
        {Json{{"canvas", Json::object()}}, {no_poly}, Json::array()},
        {Json{{"canvas", Json::object()}, {"poly_index", 16}},
         Json::array(),
         {"poly_index 16 is unusual (expected int 0-15 = 1-16 voices)"}},
        {Json{{"canvas", Json::object()}, {"poly_index", 0}, {"master_bpm", 20}, {"master_vol", 100}},
         Json::array(), Json::array()},
        {Json{{"canvas", Json::object()}, {"poly_index", "3"}, {"master_bpm", 300.5}, {"master_vol", 75.0}},
         Json::array(),
         {"poly_index '3' is unusual (expected int 0-15 = 1-16 voices)",
          "master_bpm 300.5 is outside the usual 20-300"}},
        {Json{{"canvas", {{"nodes", Json::object()}}}, {"poly_index", 0}}, {"root: 'nodes' must be a list"},
         Json::array()},
    };
    for (const Case& c : cases) {
        const Json v = validate_tovra(c.document, spec());
        EXPECT_EQ(v["errors"], c.errors) << c.document.dump();
        EXPECT_EQ(v["warnings"], c.warnings) << c.document.dump();
        // Warnings play no part here: a document with warnings only is still ok.
        EXPECT_EQ(v["ok"], c.errors.empty());
        // The verdict keeps its members in the order they were added, and "ok" has to be the
        // first; sorted by name, "errors" would come before it.
        EXPECT_EQ(v.begin().key(), "ok");
    }
}

TEST(PatchValidatorTest, NodeChecks) {
    // Two faults meant for the inside of a capsule: id 1 is also used at the root, and an Audio
    // Output may not live there.
    Json inner = Json::array({node("VCA", 1), node("Audio Output", 3)});
    Json capsule = node("Capsule", 12);
    capsule["inner_nodes"] = Json::array({node("Capsule", 40)});
    // Capsule 40 sits in capsule 12, so messages must spell the whole path,
    // "root>capsule#12>capsule#40".
    capsule["inner_nodes"][0]["inner_nodes"] = inner;
    Json nodes = Json::array({node("VCA", 1), node("Audio Output", 2), node("Audio Output", 5), capsule,
                              node("Capsule In", 6), node("Vca", 7), Json{{"id", "x"}}, 5});
    // Index 5 is the node "Vca" with id 7. Its name still matches VCA despite the case, so it gets
    // a warning for the wrong type number and an error for the missing coordinate, but none for an
    // unknown name.
    nodes[5]["cpp_type"] = 99;
    nodes[5].erase("x");
    const Json v = validate_tovra(doc(nodes), spec());
    // The order is that of the walk: a capsule's contents are reported where the capsule stands,
    // before the root nodes after it. Node 3 earns two errors, one for its place and one for being
    // a further output. Entries without a usable id are named by index, as in node[6].
    const Json expected = {
        "root node#5: Audio Output is a singleton — only one is allowed per Tovra",
        "root>capsule#12>capsule#40 node#1: duplicate node id 1 (ids must be unique across the patch)",
        "root>capsule#12>capsule#40 node#3: Audio Output is root-only and can't live in a capsule — dropped on load",
        "root>capsule#12>capsule#40 node#3: Audio Output is a singleton — only one is allowed per Tovra",
        "root node#6: Capsule In is capsule-only and can't live at the root — dropped on load",
        "root node#7: missing/invalid 'x'/'y' (the loader requires numeric coords)",
        "root node[6]: missing or non-integer 'id' (the loader requires it)",
        "root node[7]: must be a JSON object",
    };
    EXPECT_EQ(v["errors"], expected);
    // Guards the index below, since reading the first element of an empty constant array is
    // undefined.
    ASSERT_FALSE(v["warnings"].empty());
    EXPECT_EQ(v["warnings"][0], "root node#7: cpp_type 99 doesn't match the registry (9) for VCA — the registry wins on load");
}

TEST(PatchValidatorTest, UnknownModulesGetSuggestions) {
    const Json v = validate_tovra(doc(Json::array({node("vc", 1), node("zzqx", 2)})), spec());
    ASSERT_EQ(v["errors"].size(), 2u);
    const std::string first = v["errors"][0];
    // A search from the end limited to position 0 is a test for a prefix; the order of the
    // suggestions after it is left open.
    EXPECT_EQ(first.rfind("root node#1: unknown module 'vc' — did you mean: ", 0), 0u) << first;
    EXPECT_NE(first.find("VCA"), std::string::npos);
    EXPECT_EQ(v["errors"][1],
              "root node#2: unknown module 'zzqx' — use a module name exactly as shown in the MODULE INDEX");
}

TEST(PatchValidatorTest, ParameterValues) {
    // A range of 0 to 1 makes 75 clearly too large. Modules bound to the root or to capsules are
    // left out, so that their placement can't add messages of its own.
    auto [knob_entry, knob_at] = find_param([](const SpecEntry& e, const SpecParam& p) {
        return p.widget == "knob" && p.min == Json(0.0) && p.max == Json(1.0) && !e.root_only && !e.capsule_only;
    });
    // Exactly three options, so the valid indexes are 0 to 2 and 3 is the first one out of range.
    auto [combo_entry, combo_at] = find_param([](const SpecEntry& e, const SpecParam& p) {
        return p.widget == "combo" && p.options.size() == 3 && !e.root_only && !e.capsule_only && !e.singleton;
    });
    auto [file_entry, file_at] = find_param([](const SpecEntry& e, const SpecParam& p) {
        return p.widget == "file" && !e.root_only && !e.capsule_only && !e.singleton;
    });
    // The searches can come back empty, and the names below are read through these pointers.
    ASSERT_TRUE(knob_entry && combo_entry && file_entry);
    const std::string kname = knob_entry->params[size_t(knob_at)].name;
    const std::string cname = combo_entry->params[size_t(combo_at)].name;
    const std::string fname = file_entry->params[size_t(file_at)].name;
    struct Case {
        const SpecEntry* entry;
        Json params;
        Json errors;
        Json warnings;
    };
    const std::string label = "root node#1: ";
    // Fractional combo values are judged as if cut toward zero: 2.9 counts as 2 and -0.5 as 0, so
    // both pass with three options. A flag passes for a knob, while text and lists are errors. A
    // number out of range is only a warning, because the loader would still take it.
    const std::vector<Case> cases = {
        {combo_entry, params_at(combo_at, 2.9), Json::array(), Json::array()},
        {combo_entry, params_at(combo_at, -0.5), Json::array(), Json::array()},
        {combo_entry, params_at(combo_at, 3),
         Json::array(),
         {label + "combo '" + cname + "' index 3 out of range 0-2 — fix the index; the loader applies it as-is"}},
        {knob_entry, params_at(knob_at, "0.5"), {label + "param '" + kname + "' expects a number, got text '0.5'"},
         Json::array()},
        {knob_entry, params_at(knob_at, Json::array({1})),
         {label + "param '" + kname + "' has a non-numeric value [1]"}, Json::array()},
        {knob_entry, params_at(knob_at, 75.0),
         Json::array(),
         {label + "param '" + kname + "' = 75.0 is outside [0.0, 1.0] — fix the value; the loader applies it as-is"}},
        {knob_entry, params_at(knob_at, true), Json::array(), Json::array()},
        {file_entry, params_at(file_at, 3), {label + "param '" + fname + "' expects text, got int"}, Json::array()},
        {file_entry, params_at(file_at, "kick.wav"),
         Json::array(),
         {label + "file param '" + fname +
          "' references 'kick.wav' — verify it exists under the Tovra's Samples/ folder"}},
        {knob_entry, Json::object(), {label + "'params' must be a list"}, Json::array()},
    };
    for (const Case& c : cases) {
        const Json v = validate_tovra(doc(Json::array({node(c.entry->name, 1, c.params)})), spec());
        Json warnings = Json::array();
        // Only messages about the node itself are compared. Patch-wide ones, such as those from
        // the audits, depend on which module the search happened to find.
        for (const Json& w : v["warnings"])
            if (w.get<std::string>().rfind("root node#", 0) == 0) warnings.push_back(w);
        EXPECT_EQ(v["errors"], c.errors) << c.entry->name << " " << c.params.dump();
        EXPECT_EQ(warnings, c.warnings) << c.entry->name << " " << c.params.dump();
    }
    // Extras beyond the blueprint's list are reported once and not checked.
    Json extra = Json::array();
    // Two entries more than the module has: with 4 parameters the message would read "6 params but
    // the module has 4".
    for (size_t i = 0; i < knob_entry->params.size() + 2; ++i) extra.push_back(nullptr);
    // Stands beyond the last known position, where there is no parameter to measure it against.
    extra.back() = "not checked";
    const Json v = validate_tovra(doc(Json::array({node(knob_entry->name, 1, extra)})), spec());
    EXPECT_EQ(v["warnings"][0], label + std::to_string(extra.size()) + " params but the module has " +
                                    std::to_string(knob_entry->params.size()) + " — extras are ignored on load");
}

TEST(PatchValidatorTest, TextBookPagesAreCheckedAsPageEntries) {
    // Here the entries carry names, and messages use them. There are two pages, so the active page
    // may be 1 or 2 and the 3 given is out of range.
    Json params = Json::array({Json{{"name", "Page 1"}, {"val", "intro"}}, Json{{"name", "Page 2"}, {"val", 4}},
                               Json{{"name", "Active Page"}, {"val", 3}}});
    Json v = validate_tovra(doc(Json::array({node("Text Book", 1, params)})), spec());
    EXPECT_EQ(v["errors"], Json::array({"root node#1: param 'Page 2' expects text, got int"}));
    EXPECT_EQ(v["warnings"], Json::array({"root node#1: param 'Active Page' = 3 is outside [1, 2] — fix the value; "
                                          "the loader applies it as-is"}));
    params[1]["val"] = "more";
    // 2 is the upper limit with two pages and must pass, just as page 2 passes once it holds text.
    params[2]["val"] = 2;
    v = validate_tovra(doc(Json::array({node("Text Book", 1, params)})), spec());
    EXPECT_TRUE(v["ok"]);
    EXPECT_EQ(v["warnings"], Json::array());
}

TEST(PatchValidatorTest, MappingSlots) {
    // Makes a VCA with one mapping for each slot number in the list.
    auto mapped = [](int id, Json ids) {
        Json n = node("VCA", id);
        n["mappings"] = Json::array();
        for (const Json& s : ids) n["mappings"].push_back(Json{{"auto_id", s}, {"auto_expose", false}});
        return n;
    };
    // Covers both ends: 511 is the highest slot, and -1 may repeat because it means unassigned.
    // Slot 3 is taken by node 2 first, so the error falls on node 3, which shows that slots are
    // compared across nodes.
    Json v = validate_tovra(doc(Json::array({mapped(1, {511, -1, -1}), mapped(2, {-1, 3}), mapped(3, {3, 512})})),
                            spec());
    EXPECT_EQ(v["errors"], Json::array({"root node#3: auto_id 3 is already used by another param (automation slots "
                                        "must be unique)",
                                        "root node#3: auto_id 512 must be -1 (unassigned) or in [0, 512)"}));
}

TEST(PatchValidatorTest, WireChecks) {
    // Two stand-in modules beside the catalogue: one with two sample inlets, one
    // with a fixed pair of inlets (audio, control).
    SpecMap map = spec();
    SpecEntry smp_pair;
    smp_pair.name = "Smp Pair";
    smp_pair.inlets = {{"A", "smp"}, {"B", "smp"}};
    // The key is the name in lower case, as lookups ignore case; the entry keeps the spelling for
    // display.
    map["smp pair"] = smp_pair;
    SpecEntry fixed;
    fixed.name = "Fixed Two";
    fixed.inlets = {{"In", "audio"}, {"Mod", "control"}};
    fixed.outlets = {{"Out", "audio"}};
    map["fixed two"] = fixed;
    // Taken from the map and not from the locals, so they point at the entries the validator will
    // find.
    const SpecEntry* two_smp = &map["smp pair"];
    const SpecEntry* two_in = &map["fixed two"];
    const int a = 0, b = 1;
    // A capsule whose ports are its interior's Capsule In, Capsule MIDI In and Capsule Out.
    Json capsule = node("Capsule", 30);
    // The interior gives the capsule two inlets, Capsule In at 0 and Capsule MIDI In at 1, and one
    // outlet at 0. That is why inlet 1 of node 30 is accepted below, but inlet 2 and outlet 1 are
    // not.
    capsule["inner_nodes"] = Json::array({node("Capsule In", 20), node("Capsule MIDI In", 21), node("Capsule Out", 22)});
    const Json nodes = Json::array({node("VCA", 1), node("VCA", 2), node("MIDI Parse Core", 3),
                                    node(two_smp->name, 4), node(two_smp->name, 5), node(two_in->name, 6), capsule});
    struct Case {
        Json wires;
        Json errors;
    };
    // The number is the wire's position in the list, so the second of two equal wires is reported
    // under index 1.
    const std::string w0 = "root wire[0]: ";
    const std::string w1 = "root wire[1]: ";
    // One wire can earn several messages, as when neither end is in the scene. A wire repeated
    // exactly is a duplicate, but a chain with the same numbers is not, since its start is an
    // inlet. The last two cases are a wire that is no object and a wire list that is no list.
    const std::vector<Case> cases = {
        {{wire(1, 0, 2, 5)}, Json::array()},  // a Mono/Stereo module takes any inlet index
        {{chain(4, a, 5, b)}, Json::array()},
        {{wire(1, 0, 6, 1)}, Json::array()},  // audio into control
        {{wire(1, 0, 6, 2)}, {w0 + "inlet index 2 out of range on node 6"}},
        {{wire(1, 0, 3, 0)}, {w0 + "incompatible cable — audio outlet into midi inlet"}},
        {{wire(1, 0, 2, 0), wire(1, 0, 2, 0)}, {w1 + "duplicate of an earlier wire"}},
        {{wire(1, 0, 2, 0), chain(1, 0, 2, 0)}, Json::array()},
        {{wire(9, 0, 8, 0)}, {w0 + "source node 9 not in this scene", w0 + "destination node 8 not in this scene"}},
        {{Json{{"src", 1}}}, {w0 + "missing keys (needs src, src_port, dst, dst_port)"}},
        {{Json{{"chain", true}, {"start_node", 1}}},
         {w0 + "chain wire missing keys (needs start_node, start_port, end_node, end_port)"}},
        {{chain(1, -1, 7, 0)}, {w0 + "inlet index -1 out of range on node 1", w0 + "references node 7 not in this scene"}},
        {{wire(1, 0, 30, 1), wire(30, 0, 2, 0)}, Json::array()},
        {{wire(1, 0, 30, 2), wire(30, 1, 2, 0)},
         {w0 + "inlet index 2 out of range on node 30", w1 + "outlet index 1 out of range on node 30"}},
        {{5}, {w0 + "must be a JSON object"}},
        {Json::object(), {"root: 'wires' must be a list"}},
    };
    for (const Case& c : cases) {
        // Uses the extended map; against the plain catalogue the two added modules would be
        // unknown and bring errors of their own.
        const Json v = validate_tovra(doc(nodes, c.wires), map);
        EXPECT_EQ(v["errors"], c.errors) << c.wires.dump();
    }
}

TEST(PatchValidatorTest, Audits) {
    const std::string silent =
        "no audio output module in the patch — nothing routes sound out, so it can't be heard. Add an Audio Output "
        "(or Audio to DAW in DAW mode) and feed the final audio into it.";
    // Two modules without an output are let pass and three are not, so a small fragment is not
    // called silent.
    EXPECT_TRUE(audit_silent_patch({{"nodes", {node("VCA", 1), node("VCA", 2)}}}).empty());
    EXPECT_EQ(audit_silent_patch({{"nodes", {node("VCA", 1), node("VCA", 2), node("VCA", 3)}}}),
              std::vector<std::string>{silent});
    // The output is present but no wire leads to it, which has its own message, different from the
    // one for a missing output.
    const Json out_only = {{"nodes", {node("VCA", 1), node("Audio Output", 2)}}, {"wires", Json::array()}};
    EXPECT_EQ(audit_silent_patch(out_only),
              std::vector<std::string>{"nothing is wired into the audio output — the patch produces no sound. Route "
                                       "the final audio (e.g. your VCA / effects out) into the output's L/R inlets."});
    // The chain ends at inlet 0 of the output. That counts as feeding it, so the first audit is
    // content, while the channel audit finds only the left side driven.
    const Json chained = {{"nodes", {node("VCA", 1), node("Audio Output", 2)}}, {"wires", {chain(1, 0, 2, 0)}}};
    EXPECT_TRUE(audit_silent_patch(chained).empty());
    EXPECT_EQ(audit_output_channels(chained),
              std::vector<std::string>{
                  "root node#2 (Audio Output): only the L inlet is driven — route the final audio into R too so the "
                  "patch is heard on both speakers (a mono signal can feed both). Leave one side unconnected only if "
                  "a single-channel output is intended."});

    // Unfed MIDI Parse Cores at the root and in a capsule: one warning with the count; a fed one is not counted.
    Json capsule = node("Capsule", 10);
    capsule["inner_nodes"] = {node("MIDI Parse Core", 11), node("Capsule MIDI In", 12), node("MIDI Parse Core", 13)};
    // Feeds core 11 from the capsule's MIDI inlet. Core 13 beside it and core 1 at the root stay
    // unfed, which makes the expected count 2.
    capsule["inner_wires"] = {wire(12, 0, 11, 0)};
    const Json canvas = {{"nodes", {node("MIDI Parse Core", 1), capsule}}, {"wires", Json::array()}};
    const auto voice = audit_voice_source(canvas);
    ASSERT_EQ(voice.size(), 1u);
    EXPECT_EQ(voice[0].rfind("2 MIDI Parse Cores (the voice allocator) have nothing wired into the MIDI input", 0), 0u);
    // The same canvas through the validator: the audit must run once for the whole patch and not
    // once more for the capsule.
    const Json v = validate_tovra(Json{{"poly_index", 0}, {"canvas", canvas}}, spec());
    int count = 0;
    // Each warning adds 0 or 1, depending on whether it names the module.
    for (const Json& w : v["warnings"]) count += w.get<std::string>().find("MIDI Parse Core") != std::string::npos;
    EXPECT_EQ(count, 1);
    // Compares the first 53 characters, enough to show the singular wording that is used for a
    // single core.
    EXPECT_EQ(audit_voice_source({{"nodes", {node("MIDI Parse Core", 1)}}})[0].substr(0, 53),
              "a MIDI Parse Core (the voice allocator) has nothing w");
    // Called directly, the audit has to cope with a node list that is really a number, and returns
    // nothing.
    EXPECT_TRUE(audit_voice_source({{"nodes", 3}}).empty());
}

TEST(PatchValidatorTest, PortResolution) {
    SpecEntry e;
    e.name = "Two";
    // Only inlets are given; the empty outlet list is used further down.
    e.inlets = {{"Gate", "control"}, {"In", "audio"}};
    // The resolver returns a pair of index and message. Names match without regard to case or
    // surrounding blanks.
    EXPECT_EQ(resolve_port_index(e, " gate ", false).first, 0);
    // Text made of digits is read as an index, so "1" and 1 mean the same port.
    EXPECT_EQ(resolve_port_index(e, "1", false).first, 1);
    EXPECT_EQ(resolve_port_index(e, "3", false).second, "inlet index 3 out of range (0..1)");
    EXPECT_EQ(resolve_port_index(e, 3, false).second, "inlet index 3 out of range (0..1)");
    // A flag is refused outright, although JSON libraries readily turn true into 1.
    EXPECT_EQ(resolve_port_index(e, true, false).second, "inlet must be a port index or name");
    // With no outlets the range shown ends at -1, the count of zero less one.
    EXPECT_EQ(resolve_port_index(e, 0, true).second, "outlet index 0 out of range (0..-1)");
    // The message quotes the name as it was given, with its trailing blank, though blanks are
    // ignored for matching.
    EXPECT_EQ(resolve_port_index(e, "Nope ", false).second,
              "no inlet named 'Nope ' on 'Two'; available: ['Gate', 'In']");
}

TEST(PatchValidatorTest, IdUtilities) {
    // Hands out the lowest free numbers from 1: with 1, 2 and 5 taken, three new ids are 3, 4 and
    // 6.
    EXPECT_EQ(allocate_ids(3, {1, 2, 5}), (std::vector<long long>{3, 4, 6}));
    EXPECT_TRUE(allocate_ids(0, {}).empty());
    Json capsule = node("Capsule", 4);
    capsule["inner_nodes"] = {node("VCA", 5)};
    capsule["inner_wires"] = {wire(5, 0, 5, 1)};
    // The last node has text for an id, and neither it nor the node 9 inside it appears among the
    // collected ids.
    Json d = doc({node("VCA", 1), capsule, Json{{"id", "no"}, {"inner_nodes", {node("VCA", 9)}}}},
                 {wire(1, 0, 4, 0), chain(1, 0, 4, 1)});
    EXPECT_EQ(collect_node_ids(d), (std::set<long long>{1, 4, 5}));
    // Changes the document in place. Ids that are not in the map stay as they are, such as the
    // capsule's 4.
    remap_ids(d, {{1, 10}, {5, 50}});
    EXPECT_EQ(d["canvas"]["nodes"][0]["id"], 10);
    EXPECT_EQ(d["canvas"]["nodes"][1]["inner_nodes"][0]["id"], 50);
    // Wires inside a capsule are rewritten along with its nodes, or they would point at ids that
    // are gone.
    EXPECT_EQ(d["canvas"]["nodes"][1]["inner_wires"][0], wire(50, 0, 50, 1));
    // Only node ids are replaced. The end port is 1, which equals a mapped id, and must still be 1
    // afterwards.
    EXPECT_EQ(d["canvas"]["wires"][1], chain(10, 0, 4, 1));
    // A document that is not an object has no ids; the call must return an empty set and not
    // throw.
    EXPECT_TRUE(collect_node_ids(Json::array()).empty());
}

}  // namespace
}  // namespace duderev::claude
