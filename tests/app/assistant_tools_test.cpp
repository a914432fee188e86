// The assistant's tool layer: the catalogue of tool definitions, dispatch,
// the patch reader on a live canvas, the compact module index and the
// finished-patch audit.
#include <algorithm>
#include <set>
#include <string>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/claude/patch_reader.h"
#include "tools/generator_tovra_duderev/claude/patch_tags.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::test {
namespace {

using namespace duderev::claude;
using nodes::CapsuleNode;
using nodes::ModuleNode;

// Holds pointers to the lists themselves. The order must match the counts in the first test below.
const std::vector<const std::vector<std::string>*> kCategories = {
    &READ_TOOL_NAMES(), &WRITE_TOOL_NAMES(), &VIEW_TOOL_NAMES(),  &FILE_TOOL_NAMES(),
    &TRANSPORT_TOOL_NAMES(), &DOC_TOOL_NAMES(), &THEME_TOOL_NAMES(), &SNAPSHOT_TOOL_NAMES()};

TEST(AssistantToolCatalogueTest, SeventyDefinitionsInEightCategories) {
    // The false argument leaves out the cache marker, so each definition has exactly the three
    // fields checked further down.
    const Json specs = tool_specs(false);
    ASSERT_EQ(specs.size(), 70u);
    std::set<std::string> defined;
    for (const Json& s : specs) defined.insert(s["name"].get<std::string>());
    // A set drops repeats, so 70 entries here mean that no two tools share a name.
    EXPECT_EQ(defined.size(), 70u);
    // A multiset keeps repeats: a tool listed in two categories would raise the total above 70,
    // which the comparison of sets alone would not show.
    std::multiset<std::string> listed;
    // One count per category in the order of kCategories; 16 + 21 + 6 + 7 + 6 + 2 + 6 + 6 makes
    // 70.
    const std::vector<size_t> counts = {16, 21, 6, 7, 6, 2, 6, 6};
    for (size_t i = 0; i < kCategories.size(); ++i) {
        EXPECT_EQ(kCategories[i]->size(), counts[i]);
        listed.insert(kCategories[i]->begin(), kCategories[i]->end());
    }
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), defined);
    EXPECT_EQ(listed.size(), 70u);
    EXPECT_EQ(specs.front()["name"], "read_patch");
    EXPECT_EQ(specs.back()["name"], "compile_script");

    int with_required = 0, empty_required = 0, without = 0, untyped = 0;
    std::set<std::string> empties;
    for (const Json& s : specs) {
        EXPECT_EQ(s.size(), 3u);
        const Json& schema = s["input_schema"];
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_EQ(schema.back(), false);  // additionalProperties closes the schema
        // Sorts each tool into one of three groups: no required list, an empty one, or one with
        // names. The expected totals 49, 4 and 17 add up to 70.
        if (!schema.contains("required")) ++without;
        else if (schema["required"].empty()) {
            ++empty_required;
            empties.insert(s["name"]);
        } else {
            ++with_required;
            // A required name without a matching property would demand an argument that the schema
            // does not describe.
            for (const Json& r : schema["required"]) EXPECT_TRUE(schema["properties"].contains(r)) << s["name"];
        }
        for (const auto& [key, p] : schema["properties"].items()) {
            EXPECT_TRUE(p.contains("description")) << key;
            // Only the value of set_param may go without a type, and the count of 1 below makes
            // sure that it does.
            if (!p.contains("type")) {
                ++untyped;
                EXPECT_EQ(s["name"], "set_param");
                EXPECT_EQ(key, "value");
            }
        }
    }
    EXPECT_EQ(with_required, 49);
    EXPECT_EQ(empty_required, 4);
    EXPECT_EQ(without, 17);
    EXPECT_EQ(untyped, 1);
    EXPECT_EQ(empties, (std::set<std::string>{"list_modules", "capture_canvas", "list_screenshots", "fit_view_to_content"}));

    // Property order and a nested schema.
    const Json& connect = specs[13];
    // The numbered lookups from here on depend on catalogue order, so a tool inserted earlier
    // shifts them; this assertion stops the test if connect has moved.
    ASSERT_EQ(connect["name"], "connect");
    Json keys = Json::array();
    for (const auto& [k, v] : connect["input_schema"]["properties"].items()) keys.push_back(k);
    // Checks insertion order: sorted keys would begin with dst_id.
    EXPECT_EQ(keys, Json::array({"src_id", "out_port", "dst_id", "in_port"}));
    EXPECT_EQ(connect["input_schema"]["properties"]["out_port"]["type"], Json::array({"integer", "string"}));
    const Json note = specs[53]["input_schema"]["properties"]["notes"]["items"];
    EXPECT_EQ(note["required"], Json::array({"start_beat", "length_beats", "pitch"}));
    EXPECT_EQ(note["additionalProperties"], false);
    EXPECT_EQ(specs[56]["input_schema"]["properties"]["pattern"]["minimum"], 1);
    EXPECT_EQ(specs[56]["input_schema"]["properties"]["pattern"]["maximum"], 16);
    EXPECT_EQ(specs[9]["input_schema"]["properties"].size(), 17u);
    EXPECT_EQ(specs[38]["input_schema"]["properties"]["params"]["additionalProperties"], true);
}

TEST(AssistantToolCatalogueTest, RequestListAndCacheMarker) {
    Json request = server_tool_specs();
    for (const Json& s : tool_specs()) request.push_back(s);
    // Two server tools come first, then the 70 of the catalogue.
    ASSERT_EQ(request.size(), 72u);
    EXPECT_EQ(request[0]["name"], "web_search");
    EXPECT_EQ(request[0]["max_uses"], 8);
    EXPECT_EQ(request[1].dump(),
              R"({"type":"web_fetch_20250910","name":"web_fetch","max_uses":5,"citations":{"enabled":true},"max_content_tokens":30000})");
    // Covers indexes 0 to 70, so the marker may stand on the last tool only. A cache marker covers
    // the request up to and including its own block, so one at the end takes in the whole tool
    // list.
    for (size_t i = 0; i < 71; ++i) EXPECT_FALSE(request[i].contains("cache_control")) << i;
    EXPECT_EQ(request[71]["cache_control"], (Json{{"type", "ephemeral"}, {"ttl", "5m"}}));
    // Every call builds a separate list.
    Json first = tool_specs();
    first.back()["cache_control"]["ttl"] = "1h";
    EXPECT_EQ(tool_specs().back()["cache_control"]["ttl"], "5m");
    // This form is for reading the catalogue, and its last entry is a plain definition like the
    // others.
    EXPECT_FALSE(tool_specs(false).back().contains("cache_control"));
    EXPECT_STREQ(WEB_FETCH_BETA, "web-fetch-2025-09-10");
}

// The two curve-drawing tools name the lane's own shapes, index by index, so
// a model that asks for a shape by name gets that shape's index.
TEST(AssistantToolCatalogueTest, CurveToolsNameTheLaneShapesInIndexOrder) {
    const Json names = node_constants::get("AUTOLANE_CURVE_TYPES");
    ASSERT_EQ(names.size(), 11u);
    // With 11 names the text starts "Curve types 0 to 10: ", then lists the names in index order,
    // separated by commas.
    std::string expected = "Curve types 0 to " + std::to_string(names.size() - 1) + ": ";
    for (size_t i = 0; i < names.size(); ++i)
        expected += (i ? ", " : "") + names[i].get<std::string>();
    expected += ".";
    const Json specs = tool_specs(false);
    for (const char* name : {"create_automation_snapshot", "set_automation_curve"}) {
        SCOPED_TRACE(name);
        // Looks the tool up by name, so this test does not depend on catalogue order.
        const auto it = std::find_if(specs.begin(), specs.end(), [&](const Json& s) { return s["name"] == name; });
        ASSERT_NE(it, specs.end());
        const std::string description = (*it)["description"].get<std::string>();
        const size_t at = description.find("Curve types ");
        ASSERT_NE(at, std::string::npos);
        // Compares through to the end of the text, so the list of shapes must be the last thing in
        // the description.
        EXPECT_EQ(description.substr(at), expected);
    }
}

// ---- dispatch on a live canvas

class AssistantToolsTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        // Built again for each test, from the same records that the assistant works with.
        schema = index_schema(build_module_schema());
    }
    // Goes through dispatch rather than straight to a handler, so default values and input checks
    // are tested too.
    Json call(const std::string& name, const Json& input) { return dispatch(name, input, canvas.get(), schema); }
    SchemaMap schema;
};

TEST_F(AssistantToolsTest, DispatchDefaultsConversionAndUnknownNames) {
    // Twelve modules, so that ids 1 and 12 both exist for the lookups below.
    for (int i = 0; i < 12; ++i) add("VCA", 9000 + 200 * i, 9000);
    // Ids convert as Python's int() does: the text "12" and the number 12.7 both give 12,
    // surrounding spaces are ignored and true gives 1, but the text "12.5" is refused.
    EXPECT_EQ(call("get_node_detail", Json{{"node_id", "12"}})["id"], 12);
    EXPECT_EQ(call("get_node_detail", Json{{"node_id", " -3 "}})["error"], "no node with id -3 in the current patch");
    EXPECT_EQ(call("get_node_detail", Json{{"node_id", 12.7}})["id"], 12);
    EXPECT_EQ(call("get_node_detail", Json{{"node_id", true}})["id"], 1);
    EXPECT_EQ(call("get_node_detail", Json{{"node_id", "12.5"}})["error"],
              "get_node_detail needs an integer node_id, got '12.5'");
    // Refused values are quoted in Python style: text in single quotes, a list in brackets, and a
    // missing value as None.
    EXPECT_EQ(call("get_node_detail", Json{{"node_id", Json::array({1})}})["error"],
              "get_node_detail needs an integer node_id, got [1]");
    // An input that is an array instead of an object counts as having no arguments.
    EXPECT_EQ(call("get_node_detail", Json::array())["error"], "get_node_detail needs an integer node_id, got None");
    // The web search appears in the request list but runs on the server, so dispatch here does not
    // know it.
    EXPECT_EQ(call("web_search", Json::object())["error"], "unknown tool 'web_search'");
    // Every tool of the catalogue has its handler installed.
    for (const Json& spec : tool_specs(false)) EXPECT_TRUE(has_tool_handler(spec["name"].get<std::string>())) << spec["name"];
    // list_modules without input: alphabetical.
    const Json listed = call("list_modules", nullptr);
    // Null input is accepted, and the default order is filled in.
    EXPECT_EQ(listed["order"], "alpha");
    EXPECT_EQ(listed["count"], schema.size());
    // The order text is trimmed and its case ignored; an unknown order falls back to alphabetical
    // without an error.
    EXPECT_EQ(list_modules(schema, "Registry ")["order"], "registry");
    EXPECT_EQ(list_modules(schema, "sideways")["order"], "alpha");
    // The four defaults reach the handlers; a later tool family installs its handler.
    Json seen;
    // Replaces the handler for this name with one that records the arguments it receives.
    install_tool_handler("read_log", [&seen](const ToolCall& c) {
        seen = c.inputs;
        return Json{{"ok", true}};
    });
    call("read_log", Json{{"level", nullptr}, {"extra", 1}});
    // The missing line count is filled in as 30, an explicit null level stays null, and the
    // undeclared argument is dropped.
    EXPECT_EQ(seen, (Json{{"lines", 30}, {"level", nullptr}}));
    install_tool_handler("write_theme", [&seen](const ToolCall& c) {
        seen = Json{{"inputs", c.inputs}, {"schema", c.schema.size()}};
        return Json{{"ok", true}};
    });
    call("write_theme", Json{{"name", "Dusk"}});
    // Missing arguments arrive as null and false. The handler sees a schema of size 0 although
    // call() passed the full one, so a theme handler cannot rely on module records.
    EXPECT_EQ(seen, (Json{{"inputs", {{"name", "Dusk"}, {"colors", nullptr}, {"activate", false}}}, {"schema", 0}}));
}

TEST_F(AssistantToolsTest, ReadPatchListsChangedParametersAndCapsuleContents) {
    // Half positions, chosen to show how the reader rounds.
    ModuleNode* vca = add("VCA", 9000.5, 9001.5);
    ModuleNode* out = add("Audio Output", 9400, 9000);
    auto* capsule = static_cast<CapsuleNode*>(add("Capsule", 9800, 9000));
    // From here until exit_capsule, add() places modules inside the capsule.
    canvas->enter_capsule(capsule);
    ModuleNode* inner = add("VCA", 10000, 10000);
    ModuleNode* inner2 = add("VCA", 10300, 10000);
    wire(inner->outlet_ports[0], inner2->inlet_ports[0]);
    canvas->exit_capsule();
    wire(vca->outlet_ports[0], out->inlet_ports[0]);
    wire(vca->inlet_ports[0], out->inlet_ports[1]);  // chain
    faces::FaceControl* bias = vca->control_named("Bias");
    ASSERT_TRUE(bias);
    // Moves one parameter off its default, which should make it the only one listed for this
    // module.
    bias->update_value_external(0.25);
    vca->setSelected(true);

    const Json p = call("read_patch", Json::object());
    Json keys = Json::array();
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, Json::array({"where_user_is", "node_count", "wire_count", "selected", "nodes", "wires"}));
    EXPECT_EQ(p["where_user_is"], "root canvas");
    // Only the root level is counted: the two inner VCAs and their wire are missing from both
    // totals, while the chain between two inlets counts as a wire.
    EXPECT_EQ(p["node_count"], 3);
    EXPECT_EQ(p["wire_count"], 2);
    EXPECT_EQ(p["selected"], Json::array({vca->node_id}));
    const Json* vca_entry = nullptr;
    const Json* capsule_entry = nullptr;
    // The pointers refer into p, which stays alive and unchanged for the rest of the test.
    for (const Json& n : p["nodes"]) {
        if (n["id"] == vca->node_id) vca_entry = &n;
        if (n["id"] == capsule->node_id) capsule_entry = &n;
    }
    ASSERT_TRUE(vca_entry && capsule_entry);
    EXPECT_EQ((*vca_entry)["params"], Json::array({Json{{"name", "Bias"}, {"value", 0.25}}}));
    EXPECT_EQ((*vca_entry)["x"], 9000);  // 9000.5 to the even neighbour
    // 9001.5 rises while 9000.5 falls, which neither truncation nor rounding halves up would give.
    EXPECT_EQ((*vca_entry)["y"], 9002);
    ASSERT_TRUE(capsule_entry->contains("inner"));
    EXPECT_EQ((*capsule_entry)["inner"]["nodes"].size(), 2u);
    ASSERT_EQ((*capsule_entry)["inner"]["wires"].size(), 1u);
    // Both ends have the same module name, so only the ids tell which VCA is the source.
    EXPECT_EQ((*capsule_entry)["inner"]["wires"][0],
              (Json{{"from", "VCA.Out"}, {"to", "VCA.In"}, {"from_id", inner->node_id}, {"to_id", inner2->node_id},
                    {"signal", "audio"}}));
    // Inner wire found by the inner node's detail; the chain listed under both nodes' inputs.
    const Json d = call("get_node_detail", Json{{"node_id", inner2->node_id}});
    EXPECT_EQ(d["connections"]["inputs"].size(), 1u);
    const Json dv = call("get_node_detail", Json{{"node_id", vca->node_id}});
    const Json dout = call("get_node_detail", Json{{"node_id", out->node_id}});
    auto chains = [](const Json& detail) {
        int n = 0;
        // Counts the entries that describe a chain and name no source; each true condition adds 1.
        for (const Json& w : detail["connections"]["inputs"]) n += w.contains("chain") && !w.contains("from");
        return n;
    };
    EXPECT_EQ(chains(dv), 1);
    EXPECT_EQ(chains(dout), 1);
    // The chain belongs to the inputs, so the only output is the wire from the VCA's outlet.
    EXPECT_EQ(dv["connections"]["outputs"].size(), 1u);
    Json dkeys = Json::array();
    for (const auto& [k, v] : dv.items()) dkeys.push_back(k);
    EXPECT_EQ(dkeys, Json::array({"id", "type", "name", "params", "inlets", "outlets", "connections", "flags"}));

    // Selection.
    const Json sel = call("get_selection", Json::object());
    // Exactly one entry, and comparing the whole object also catches extra fields.
    EXPECT_EQ(sel, (Json{{"ok", true}, {"count", 1},
                         {"selected", {{{"id", vca->node_id}, {"name", "VCA"}, {"type", "VCA"}, {"is_capsule", false}}}},
                         {"where_user_is", "root canvas"}}));
    vca->setSelected(false);
    // The note asks the model to turn to the user when nothing is selected.
    EXPECT_EQ(call("get_selection", Json::object())["note"],
              "nothing is selected — ask the user to click a module, or tell me which one by name or id");
}

// A module whose parameter name three modes share, gated by a mode control.
struct SharedName {
    std::string module;
    std::string param;
    std::string controller;
    // Positions of the three variants, used below both as knob indexes and as expected param_index
    // values.
    std::vector<int> positions;
    // The mode values that show each variant, in the same order as positions.
    std::vector<std::set<int>> gates;
};

// Searches the live records in two passes: the first groups parameter positions by name, the
// second takes a name with exactly three positions and checks that one control gates them all.
// Returns the first match, or nothing when no module has such a name.
std::optional<SharedName> find_three_mode_name(const SchemaMap& schema) {
    for (const Json* r : schema.records()) {
        // The map is sorted, so when several names in a record qualify, the alphabetically first
        // is used.
        std::map<std::string, std::vector<int>> at;
        int pos = 0;
        for (const Json& p : (*r)["params"]) {
            // Icons and unnamed entries are passed over without advancing the position. The second
            // pass uses the same filter, so both see the same entries.
            if (p.value("widget", "") == "icon" || !p.contains("name")) continue;
            at[p["name"].get<std::string>()].push_back(pos++);
        }
        for (const auto& [name, positions] : at) {
            if (positions.size() != 3) continue;
            SharedName found{(*r)["name"], name, "", positions, {}};
            bool ok = true;
            int named = 0;
            for (const Json& p : (*r)["params"]) {
                if (p.value("widget", "") == "icon" || !p.contains("name")) continue;
                if (p["name"] != name) continue;
                // Gives the controlling parameter's name and the set of mode values, or nothing
                // when the entry has no usable condition.
                auto g = _decode_show_if(p.value("show_if", Json()));
                // A variant without a gate, or gated by a different control than the one before,
                // rules the name out.
                if (!g || (!found.controller.empty() && g->first != found.controller)) ok = false;
                if (g) {
                    found.controller = g->first;
                    found.gates.push_back(g->second);
                }
                ++named;
            }
            if (ok && named == 3) return found;
        }
    }
    return std::nullopt;
}

TEST_F(AssistantToolsTest, ResolveParamKnobPicksTheCurrentModesVariant) {
    // Taking the module from the catalogue avoids tying the test to one name, but the catalogue
    // must contain at least one such case.
    const auto shared = find_three_mode_name(schema);
    ASSERT_TRUE(shared.has_value());
    ModuleNode* node = add(QString::fromStdString(shared->module));
    const Json& record = *schema.find(node->cpp_type);
    faces::FaceControl* mode = node->control_named(QString::fromStdString(shared->controller));
    ASSERT_TRUE(mode);
    // The lowest mode that shows the second variant. Using the second means that a lookup which
    // simply took the first matching name would fail.
    const int second = *shared->gates[1].begin();
    mode->update_value_external(double(second));
    const KnobResolution hit = resolve_param_knob(node, record, QString::fromStdString(shared->param));
    ASSERT_TRUE(hit.error.is_null()) << hit.error.dump();
    EXPECT_EQ(hit.knob, node->knobs[shared->positions[1]]);
    // A mode that no variant lists.
    int none = 0;
    while (shared->gates[0].count(none) || shared->gates[1].count(none) || shared->gates[2].count(none)) ++none;
    // The loop above found the smallest value outside all three sets; gates of {0}, {1} and {2}
    // give 3.
    mode->update_value_external(double(none));
    const KnobResolution amb = resolve_param_knob(node, record, QString::fromStdString(shared->param));
    // With no variant shown, the lookup does not guess. It returns every candidate with its index
    // and modes, along with the control and its current setting, so the caller can choose.
    ASSERT_EQ(amb.error["error"], "ambiguous");
    ASSERT_EQ(amb.error["candidates"].size(), 3u);
    EXPECT_EQ(amb.error["candidates"][0]["param_index"], shared->positions[0]);
    EXPECT_TRUE(amb.error["candidates"][0].contains("modes"));
    EXPECT_EQ(amb.error["controller"], shared->controller);
    const auto options = _controller_options(record, shared->controller);
    // The current mode is given by its label when the control has named options, otherwise by its
    // number.
    EXPECT_EQ(amb.error["current_mode"], options.empty() ? Json(none) : Json(_mode_label(options, none)));
    // param_index decides first.
    const int other = shared->positions[1] == 0 ? 1 : 0;
    // An index pointing at a parameter with another name is refused, not followed. Searching
    // backwards from position 0 makes rfind a starts-with test.
    const KnobResolution wrong = resolve_param_knob(node, record, QString::fromStdString(shared->param), other);
    EXPECT_EQ(wrong.error["error"].get<std::string>().rfind("param_index " + std::to_string(other) + " is '", 0), 0u);
    // The range is checked before the name: "x" is no parameter here, yet the error is about the
    // index.
    EXPECT_EQ(resolve_param_knob(node, record, "x", 999).error["error"],
              "param_index 999 out of range (node has " + std::to_string(node->knobs.size()) + " params)");
    EXPECT_EQ(resolve_param_knob(node, record, "x", "two").error["error"], "param_index must be an integer, got 'two'");
    // Without an index, an unknown name gives this bare error with no candidates.
    EXPECT_EQ(resolve_param_knob(node, record, "No Such").error, (Json{{"error", "no_such_param"}}));
    // The detail marks the variants with their modes.
    const Json detail = get_node_detail(canvas.get(), node->node_id, schema);
    int marked = 0;
    for (const Json& p : detail["params"]) marked += p["name"] == shared->param && p.contains("modes");
    EXPECT_EQ(marked, 3);
}

TEST_F(AssistantToolsTest, ModuleSpecByTypeTextAndSuggestions) {
    // Text made of digits is looked up as a type number.
    const Json spec = call("get_module_spec", Json{{"name", "360"}});
    EXPECT_EQ(spec["type"], 360);
    // Case and surrounding spaces do not matter.
    EXPECT_EQ(call("get_module_spec", Json{{"name", " vca "}})["name"], "VCA");
    // A partial name is not taken as a match; it gives an error with one to five suggestions.
    const Json miss = call("get_module_spec", Json{{"name", "Filt"}});
    EXPECT_EQ(miss["error"], "no module named 'Filt'");
    ASSERT_TRUE(miss.contains("did_you_mean"));
    EXPECT_LE(miss["did_you_mean"].size(), 5u);
    EXPECT_GE(miss["did_you_mean"].size(), 1u);
    // A name of spaces alone counts as missing, which is a different error from an unknown name.
    EXPECT_EQ(call("get_module_spec", Json{{"name", "  "}})["error"], "get_module_spec needs a module name");
    // With nothing similar the field is left out, rather than sent as an empty list.
    EXPECT_FALSE(call("get_module_spec", Json{{"name", "qqqqzz"}}).contains("did_you_mean"));
    EXPECT_EQ(get_module_spec(SchemaMap(), "VCA"), (Json{{"error", "no module named 'VCA'"}}));
}

TEST(AssistantIndexTest, CompactIndexOrderAndPerModeNames) {
    // A small handmade schema in which each entry exercises a rule of the index: a repeated name,
    // an unnamed icon, mixed flags, a missing category, and a last record without type or name.
    const Json schema = {
        {"modules",
         {{{"type", 2},
           {"name", "Two"},
           {"category", "Filters"},
           {"description", "Summary line.\n\nInlets:\n- In: x"},
           {"inlets", {{{"name", "In"}, {"type", "audio"}}}},
           {"outlets", {{{"name", "Out"}, {"type", "audio"}}, {{"name", "Env"}, {"type", "control"}}}},
           {"params",
            {{{"name", "Mode"}}, {{"name", "Decay"}}, {{"name", "Decay"}}, {{"name", "Decay"}}, {{"name", "Decay"}},
             {{"index", 5}, {"widget", "icon"}}}},
           {"flags", {{"root_only", false}, {"singleton", true}, {"passive", true}}}},
          {{"type", 10}, {"name", "Ten"}, {"description", "Inlets: only ports"}, {"params", Json::array()}},
          {{"category", "none"}}}}};
    const SchemaMap map = index_schema(schema);
    // The record that has only a category is not indexed, so two of the three remain.
    EXPECT_EQ(map.size(), 2u);
    const std::string text = compact_index(map);
    const std::string head =
        "MODULE INDEX (compact). Every module's identity, I/O, parameter NAMES, and set flags. The description is a "
        "short summary; for a parameter's exact range, options, default, or tooltip — or a module's full description "
        "and per-port detail — call get_module_spec(name). Only set (true) flags are listed; an unlisted flag is "
        "false.\n\n";
    // Ten comes before Two although type 2 was given first. The summary of Two ends before its
    // port list, the four Decay entries fold into one with their count, and the icon is left out.
    // Ten keeps its one-line description, and its empty lists produce no lines at all.
    EXPECT_EQ(text, head +
                        "[10] Ten  (uncategorized)\n"
                        "    Inlets: only ports\n"
                        "\n"
                        "[2] Two  (Filters)\n"
                        "    Summary line.\n"
                        "    in:  In:audio\n"
                        "    out: Out:audio, Env:control\n"
                        "    params: Mode, Decay (per-mode x4)\n"
                        "    flags: singleton, passive\n"
                        "\n");
}

// ---- the finished-patch audit

class TagHost : public RecordingCanvasHost {
public:
    // Returned by value at each call, so a test can change the tags between two audits of the same
    // patch.
    Json tags = Json{{"types", Json::array()}, {"characters", Json::array()}};
    std::optional<Json> patch_tag_model() const override { return tags; }
};

class AssistantAuditTest : public QtFixture {
protected:
    void SetUp() override {
        // Restarts the numbering, because the audit text contains node ids and the test below
        // expects the output to be node#2.
        nodes::ModuleNode::set_node_counter(0);
        canvas = std::make_unique<canvas::DuderevCanvas>(&host);
    }
    void TearDown() override {
        // The canvas goes first, while its host and the base fixture are still in place.
        canvas.reset();
        QtFixture::TearDown();
    }
    TagHost host;
    // Declared after host, which it points to, so that it is also destroyed before it.
    std::unique_ptr<canvas::DuderevCanvas> canvas;
};

TEST_F(AssistantAuditTest, CleanPatchWithoutTagsGivesTheTwoTagFindings) {
    ModuleNode* vca = canvas->add_node("VCA", 9000, 9000);
    ModuleNode* out = canvas->add_node("Audio Output", 9400, 9000);
    ASSERT_TRUE(vca && out);
    // The same outlet drives both inlets of the output. Leaving either one open would add a
    // finding about a one-sided output.
    canvas->_connect_ports(vca->outlet_ports[0], out->inlet_ports[0], canvas->root_scene);
    canvas->_connect_ports(vca->outlet_ports[0], out->inlet_ports[1], canvas->root_scene);
    canvas->broadcast_graph();
    const QStringList findings = audit_finished_patch(canvas.get());
    // Only the two tag findings remain, with Type always ahead of Character here.
    ASSERT_EQ(findings.size(), 2);
    EXPECT_EQ(findings[0], "This patch has no Type tag — set at least one with set_tags (see list_tag_vocabulary).");
    EXPECT_EQ(findings[1], "This patch has no Character tags — add the Characters that describe the sound with "
                           "set_tags (not just one token tag).");
    // Each filled list removes its own finding: two findings become one, then none.
    host.tags["types"] = Json::array({"Synth"});
    EXPECT_EQ(audit_finished_patch(canvas.get()).size(), 1);
    host.tags["characters"] = Json::array({"Warm"});
    EXPECT_TRUE(audit_finished_patch(canvas.get()).isEmpty());
    // One-sided output comes before the tags.
    host.tags = Json::object();
    // Cuts the wire to the second inlet, which leaves only L driven.
    canvas->_destroy_wire(out->inlet_ports[1]->wires.front());
    const QStringList one_sided = audit_finished_patch(canvas.get());
    // One finding for the output plus the two for tags, since a tag model without either list
    // counts as having no tags.
    ASSERT_EQ(one_sided.size(), 3);
    EXPECT_TRUE(one_sided[0].startsWith("root node#2 (Audio Output): only the L inlet is driven"));
}

TEST_F(AssistantAuditTest, NoTagModelMeansNoTagFindings) {
    // Unlike TagHost, this host offers no tag model, and the tag check then stays silent instead
    // of reporting missing tags.
    RecordingCanvasHost plain;
    canvas::DuderevCanvas bare(&plain);
    EXPECT_TRUE(audit_tags_minimum(&bare).isEmpty());
}

}  // namespace
}  // namespace duderev::test
