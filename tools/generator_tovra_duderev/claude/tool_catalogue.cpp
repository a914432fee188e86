// The 70 client tool definitions, in the order they are sent, and the
// category lists.
#include "tools.h"

#include <optional>

namespace duderev::claude {

namespace {

// Builds the JSON that tells the model which client tools it can call, and sorts the tool names
// into eight category lists. The prop helpers make small schema fragments, tool() wraps them into
// one definition, and build_specs() collects the definitions into an array. tool_definitions()
// builds that array once and keeps it, while tool_specs() hands out copies, with a cache marker if
// asked; the server tools form a separate list. Nothing here runs a tool or checks its input. No
// code ties the category lists to the definitions, so adding or renaming a tool means changing
// both.
Json prop(const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
}
// Limits a property to a fixed set of strings. With {"show", "hide", "solo"} the result carries
// "enum": ["show", "hide", "solo"], and whatever reads the tool's input has to match exactly these
// spellings. The strings are copied into the JSON, so the list need not outlive the call.
Json prop_enum(const char* type, std::initializer_list<const char*> values, const char* description) {
    Json p = {{"type", type}};
    Json e = Json::array();
    for (const char* v : values) e.push_back(v);
    p["enum"] = e;
    p["description"] = description;
    return p;
}
// Both bounds are inclusive in JSON Schema: select_pattern passes 1 and 16, so 1 and 16 fit while
// 0 and 17 do not. The parameters are int, so a fractional bound would be cut to a whole number
// before it got into the schema.
Json prop_range(const char* type, int min, int max, const char* description) {
    return Json{{"type", type}, {"minimum", min}, {"maximum", max}, {"description", description}};
}
// `items` is the schema that each element has to meet. The length of the array is not part of the
// result, so limits such as "1 to 25" or "At most 16 patterns" reach the model through the
// description alone.
Json prop_items(const Json& items, const char* description) {
    return Json{{"type", "array"}, {"items", items}, {"description", description}};
}
// The double braces matter. The inner pair is read as key and value and gives {"type": "integer"};
// with single braces the same two strings would become the array ["type", "integer"], which is no
// schema.
Json int_items() { return Json{{"type", "integer"}}; }
Json str_items() { return Json{{"type", "string"}}; }
// A port can be given in two ways, so the type is a list of two: an integer is a 0-based index, a
// string is a port name. The JSON type tells them apart, which means that 0 and "0" arrive as
// different kinds of value.
Json port_ref(const char* description) {
    return Json{{"type", Json::array({"integer", "string"})}, {"description", description}};
}

// How tool() writes the "required" key: List writes the given names, Empty writes an empty array,
// None leaves the key out. Empty and None both mean that no argument is mandatory; they differ
// only in the JSON text that is sent.
enum class Req { List, Empty, None };

// Wraps a property map into a full definition with name, description and input_schema. The names
// in `required` are used with Req::List only and are ignored for the other two values. They are
// not compared with the keys of `properties`, so a misspelt name would demand an argument that the
// schema does not describe.
Json tool(const char* name, const char* description, Json properties, Req req,
          std::initializer_list<const char*> required = {}) {
    // Tools without arguments pass nullptr, which arrives here as a JSON null. Replacing it with
    // an empty object keeps "properties" a valid schema member, so read_patch gets "properties":
    // {} and not "properties": null.
    Json schema = {{"type", "object"}, {"properties", properties.is_null() ? Json::object() : properties}};
    if (req == Req::List) {
        // Starting from an explicit array matters for an empty list: a default-constructed Json is
        // null and becomes an array only at the first push_back.
        Json r = Json::array();
        for (const char* k : required) r.push_back(k);
        schema["required"] = r;
    } else if (req == Req::Empty) {
        schema["required"] = Json::array();
    }
    // Closes the schema: an argument that is not listed in `properties` does not fit it. A new
    // argument therefore has to be added to the property map here before the model can properly
    // send it. This covers the top level only; nested objects such as note_item() set their own
    // flag.
    schema["additionalProperties"] = false;
    return Json{{"name", name}, {"description", description}, {"input_schema", schema}};
}

// Shared by the tools that act on a single module. The text names read_patch as the source of ids,
// so renaming that tool means changing this string and the other descriptions that mention it.
const char* kNodeId = "Node id of the module, as listed by read_patch.";

// The element schema of the `notes` array in set_sequence. The ranges for pitch, velocity and
// channel are given in words and not as minimum and maximum, so a pitch of 200 still fits this
// schema and the limit has to be applied where the notes are read.
Json note_item() {
    Json props = {
        {"start_beat", prop("number", "Start in beats from 0.")},
        {"length_beats", prop("number", "Length in beats, above 0.")},
        {"pitch", prop("integer", "MIDI note number, 0 to 127.")},
        {"velocity", prop("number", "Velocity, 0 to 1.")},
        {"channel", prop("integer", "MIDI channel 0 to 15; on a Tracker, the track.")},
    };
    // Velocity and channel are left out of the required names, so a note can arrive with start,
    // length and pitch alone, and the reader has to supply the other two.
    return Json{{"type", "object"},
                {"properties", props},
                {"required", Json::array({"start_beat", "length_beats", "pitch"})},
                {"additionalProperties", false}};
}

// One control node of an automation curve, shared by set_automation_curve and, through
// pattern_item(), by create_automation_snapshot. A change here alters the input of both tools.
// Curve and tension describe the segment that starts at this node, not the one that ends there.
Json curve_node_item() {
    Json props = {
        {"beat", prop("number", "Position in beats, 0 to 64.")},
        {"value", prop("number", "Level, 0 to 1.")},
        {"curve", prop_range("integer", 0, 10, "Curve type of the segment that starts here (0 to 10).")},
        {"tension", Json{{"type", "number"}, {"minimum", -1}, {"maximum", 1},
                         {"description", "Bend of the segment, -1 to 1."}}},
    };
    // A node needs only its position and level. {"beat": 0, "value": 1} is complete, and whoever
    // reads it has to choose a curve type and tension when they are missing.
    return Json{{"type", "object"},
                {"properties", props},
                {"required", Json::array({"beat", "value"})},
                {"additionalProperties", false}};
}

// One entry of the `patterns` array in create_automation_snapshot, which gives that tool three
// nested levels: patterns, then nodes, then the fields of a node. Only the nodes are required;
// loop_length can be left out of each pattern separately.
Json pattern_item() {
    Json props = {
        {"nodes", prop_items(curve_node_item(), "The pattern's control nodes, 1 to 25.")},
        {"loop_length", prop("number", "Loop length in beats, 0 to 64.")},
    };
    return Json{{"type", "object"},
                {"properties", props},
                {"required", Json::array({"nodes"})},
                {"additionalProperties", false}};
}

// The four arguments that name a wire by its two ends, shared so that connect and disconnect
// address it in the same way. The function does not mark them as required; both callers list all
// four names themselves, so a renamed key has to be changed there too.
Json port_pair(const char* verb) {
    (void)verb;
    return Json{
        {"src_id", prop("integer", "Node id of the source module (read_patch).")},
        {"out_port", port_ref("Outlet of the source: 0-based index or port name.")},
        {"dst_id", prop("integer", "Node id of the destination module (read_patch).")},
        {"in_port", port_ref("Inlet of the destination: 0-based index or port name.")},
    };
}

// The arguments of set_tags. Types, subtypes and characters each come in three forms: the plain
// name replaces the whole list, while add_ and remove_ edit it. No rule in the schema keeps the
// forms apart, so one call can carry both `types` and `add_types`. Subtypes travel as [type,
// subtype] pairs, but the schema asks only for arrays of strings and does not fix their length at
// two.
Json set_tags_props() {
    return Json{
        {"types", prop_items(str_items(), "Replace the Type tags with this list (vocabulary types).")},
        {"add_types", prop_items(str_items(), "Type tags to add.")},
        {"remove_types", prop_items(str_items(), "Type tags to remove.")},
        {"subtypes", prop_items(Json{{"type", "array"}, {"items", str_items()}},
                                "Replace the subtypes with these [type, subtype] pairs.")},
        {"add_subtypes", prop_items(Json{{"type", "array"}, {"items", str_items()}},
                                    "[type, subtype] pairs to add.")},
        {"remove_subtypes", prop_items(Json{{"type", "array"}, {"items", str_items()}},
                                       "[type, subtype] pairs to remove.")},
        {"characters", prop_items(str_items(), "Replace the Character tags with this list.")},
        {"add_characters", prop_items(str_items(), "Character tags to add.")},
        {"remove_characters", prop_items(str_items(), "Character tags to remove.")},
        {"bank", prop("string", "Library bank.")},
        {"sub_bank", prop("string", "Library sub-bank.")},
        {"brand", prop("string", "Brand (identity field: change only when the user asks).")},
        {"product", prop("string", "Product (identity field: change only when the user asks).")},
        {"author", prop("string", "Author (identity field: change only when the user asks).")},
        {"comment", prop("string", "Replace the whole comment text.")},
        {"comment_prose", prop("string", "Replace the prose part of the comment, keeping the structured block.")},
        {"comment_tovra", Json{{"type", "object"},
                               {"description", "Structured keys to merge into the comment's block: mode, "
                                               "topology, voices, script, signal."}}},
    };
}

// Returns a new array on each call; tool_definitions() calls it once and keeps the result. The
// order of the add() calls is the order of the array, and tool_specs() puts its marker on
// whichever entry comes last. The descriptions are what the model goes by when it picks and orders
// calls, so editing one can change behaviour even though no code depends on the text.
Json build_specs() {
    Json specs = Json::array();
    // Takes the definition by value and moves it into the array, so the finished JSON tree is not
    // copied a second time.
    auto add = [&specs](Json t) { specs.push_back(std::move(t)); };

    add(tool("read_patch",
             "Reads the whole live patch on screen: every node (id, type, name, changed parameters, position; "
             "capsule contents under \"inner\") and every wire with named endpoints and signal type. Use it for "
             "any question about the current patch; node ids for the other tools come from here.",
             nullptr, Req::None));
    add(tool("get_node_detail",
             "Reads one node in full: every parameter including those at their defaults, its inlets and outlets, "
             "and every wire that touches it.",
             Json{{"node_id", prop("integer", kNodeId)}}, Req::List, {"node_id"}));
    add(tool("get_module_spec",
             "The catalogue entry of one module type by name (any case) or type id: each parameter's widget, "
             "default, range or options and tooltip, the ports and the behaviour flags. The module index in the "
             "prompt lists parameter names only.",
             Json{{"name", prop("string", "Module name as in the module index, or its type id.")}}, Req::List,
             {"name"}));
    // `order` is optional, and its default is stated in the description only. The schema has no
    // "default" key, so the code that runs the tool has to fall back to alpha itself.
    add(tool("list_modules",
             "Every catalogue module (name, type, category) with a count, alphabetical or in catalogue order. "
             "The list to walk for tasks over all modules.",
             Json{{"order", prop_enum("string", {"alpha", "registry"}, "Sort order; alpha by default.")}},
             Req::Empty));
    add(tool("get_tags",
             "The live patch's tag metadata, with the comment split into prose and the structured block.",
             nullptr, Req::None));
    add(tool("list_tag_vocabulary",
             "The controlled tag vocabulary (types with their subtypes, characters) and the grammar of the "
             "structured comment. Consult it before set_tags.",
             nullptr, Req::None));
    add(tool("add_module",
             "Adds a module by catalogue name (as in the module index) at a position of the scene being shown; "
             "inside a capsule only while that capsule is open. Returns the new node id. Unknown names, "
             "root-only modules inside capsules and a second singleton are refused.",
             Json{{"name", prop("string", "Catalogue module name.")},
                  {"x", prop("number", "Scene x position.")},
                  {"y", prop("number", "Scene y position.")}},
             Req::List, {"name", "x", "y"}));
    add(tool("move_module", "Moves a module; its wires follow and the wiring stays as it is.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"x", prop("number", "New scene x position.")},
                  {"y", prop("number", "New scene y position.")}},
             Req::List, {"node_id", "x", "y"}));
    // anchor_id matters only for the four edge modes, so it is not among the required names. A
    // call with mode "top" and no anchor still fits the schema, and that case is left to the code
    // that runs the tool.
    add(tool("align_modules",
             "Snaps modules to the grid, or lines them up on one edge of an anchor module that is among them and "
             "stays put. One undo step. Also meant as a finishing pass after building.",
             Json{{"node_ids", prop_items(int_items(), "Node ids of the modules to align (read_patch).")},
                  {"mode", prop_enum("string", {"grid", "top", "bottom", "left", "right"},
                                     "grid, or the anchor edge to line up on.")},
                  {"anchor_id", prop("integer", "Node id of the anchor module for an edge alignment.")}},
             Req::List, {"node_ids", "mode"}));
    add(tool("set_tags",
             "Edits the patch's tag metadata. Tag lists are checked against the vocabulary (list_tag_vocabulary) "
             "and either replaced whole or edited by additions and removals; library fields; identity fields "
             "only when the user asks; the comment as prose plus structured keys that merge. Nothing is written "
             "when any value is refused. Tag every patch you build with at least one type and the characters "
             "that fit.",
             set_tags_props(), Req::None));
    // Only node_id is required. Leaving out x and y is meaningful here, as the copy then goes
    // beside its source, whereas add_module insists on a position.
    add(tool("duplicate_module",
             "Clones a module with its values and preset bindings, without its host-automation exposure, beside "
             "the source unless a position is given. Capsules cannot be duplicated.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"x", prop("number", "Scene x position of the copy.")},
                  {"y", prop("number", "Scene y position of the copy.")}},
             Req::List, {"node_id"}));
    add(tool("rename_module", "Changes a module's display title only.",
             Json{{"node_id", prop("integer", kNodeId)}, {"name", prop("string", "New display title.")}},
             Req::List, {"node_id", "name"}));
    // `value` has a description but no "type", so 0.5, 2 and a text all fit, as one tool serves
    // numeric, option and text parameters. param_index is there for names that occur more than
    // once on a node, where param_name alone does not identify the parameter.
    add(tool("set_param",
             "Sets one parameter by name: a number, an option index for a combo or switch, or a text. A name "
             "that several modes share addresses the current mode's variant unless param_index picks one.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"param_name", prop("string", "Parameter name (get_node_detail or get_module_spec).")},
                  {"value", Json{{"description", "The new value: a number, an option index, or a text."}}},
                  {"param_index", prop("integer", "Position of the parameter on the node (get_node_detail), "
                                                  "to pick one variant of a shared name.")}},
             Req::List, {"node_id", "param_name", "value"}));
    add(tool("connect",
             "Wires an outlet to an inlet, each port by 0-based index or by name. Audio and control connect "
             "freely; midi, wt, smp and spectrum only to their own type. Duplicates and mismatches are refused.",
             port_pair("connect"), Req::List, {"src_id", "out_port", "dst_id", "in_port"}));
    add(tool("disconnect", "Removes the wire between the two ports.", port_pair("disconnect"), Req::List,
             {"src_id", "out_port", "dst_id", "in_port"}));
    add(tool("delete_node", "Deletes a module and every wire on it.", Json{{"node_id", prop("integer", kNodeId)}},
             Req::List, {"node_id"}));
    add(tool("highlight_module", "Selects a module and centres the view on it; the patch is unchanged.",
             Json{{"node_id", prop("integer", kNodeId)}}, Req::List, {"node_id"}));
    add(tool("capture_canvas",
             "Saves a PNG of everything on the shown scene, framed with an even margin, in the Screenshots "
             "folder and returns its path. An empty canvas is refused. With a name and skip_if_exists an existing "
             "file is left alone. Loops such as add, capture, delete (or load, capture) document modules or "
             "patches.",
             Json{{"name", prop("string", "File name without .png; the patch name and time by default.")},
                  {"skip_if_exists", prop("boolean", "Leave an existing file of that name alone; false by "
                                                     "default.")}},
             Req::Empty));
    add(tool("list_screenshots", "The names of the saved screenshots, without \".png\".", nullptr, Req::Empty));
    add(tool("fit_view_to_content", "Zooms and centres the shown scene on all its modules; camera only.", nullptr,
             Req::Empty));
    add(tool("set_wire_mode",
             "The user's canvas-wide wire visibility: show all, hide all (new wires too), or solo the wires of the "
             "selected modules. Use it only when the request calls for it, and set it back to show afterwards.",
             Json{{"mode", prop_enum("string", {"show", "hide", "solo"}, "The wire visibility.")}}, Req::List,
             {"mode"}));
    // `slot` is a plain integer whose range, 0 to 511 or 512 slots, stands in the text only. Slot
    // and name can both be omitted, and the description promises a default for each, so a missing
    // value is a normal case and not an error.
    add(tool("expose_param",
             "Exposes a parameter to host (DAW) automation: slot 0 to 511, unique, the lowest free one when "
             "omitted; the name unique, by default the module and parameter names. This is not modulation.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"param_name", prop("string", "Parameter name.")},
                  {"name", prop("string", "Automation name shown in the host.")},
                  {"slot", prop("integer", "Automation slot 0 to 511.")},
                  {"param_index", prop("integer", "Position of the parameter, for a shared name.")}},
             Req::List, {"node_id", "param_name"}));
    add(tool("unexpose_param", "Ends a parameter's host-automation exposure and frees its slot.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"param_name", prop("string", "Parameter name.")},
                  {"param_index", prop("integer", "Position of the parameter, for a shared name.")}},
             Req::List, {"node_id", "param_name"}));
    // x and y belong to the capsule's inner scene, where the centre lies near 10000, 10000.
    // Positions used with add_module on another scene cannot simply be reused here.
    add(tool("add_to_capsule",
             "Adds a module into a capsule's inner scene wherever the view is (inner coordinates, centre near "
             "10000, 10000). The capsule's ports come from the Capsule In, Capsule Out, Capsule MIDI In and "
             "Capsule MIDI Out modules inside it.",
             Json{{"capsule_id", prop("integer", "Node id of the capsule (read_patch).")},
                  {"name", prop("string", "Catalogue module name.")},
                  {"x", prop("number", "Inner scene x position.")},
                  {"y", prop("number", "Inner scene y position.")}},
             Req::List, {"capsule_id", "name", "x", "y"}));
    add(tool("group_into_capsule",
             "Groups modules of the shown scene into a new capsule. Inner wires stay; wires crossing the boundary "
             "are cut and reported. Returns the capsule's id.",
             Json{{"node_ids", prop_items(int_items(), "Node ids of the modules to group (read_patch).")}},
             Req::List, {"node_ids"}));
    add(tool("enter_capsule", "Shows a capsule's inner scene.",
             Json{{"capsule_id", prop("integer", "Node id of the capsule (read_patch).")}}, Req::List,
             {"capsule_id"}));
    add(tool("exit_capsule", "Goes up one capsule level.", nullptr, Req::None));
    add(tool("list_tovras", "The names of the user's and of the factory's patches.", nullptr, Req::None));
    // A missing name is a request of its own: save over the open file. That is why the name is not
    // required here, while save_preset does require one.
    add(tool("save_tovra",
             "Saves the patch under a name in the user's Tovras folder (overwriting), or over the open file when "
             "no name is given.",
             Json{{"name", prop("string", "Plain patch name, not a path.")}}, Req::None));
    // The demand for a confirmation exists only in this description. The schema has no field for
    // it, so shortening the text would remove the instruction without any other sign.
    add(tool("load_tovra",
             "Loads a patch by name (list_tovras), replacing the current one and stopping the engine. Warn the "
             "user and get a confirmation first.",
             Json{{"name", prop("string", "Patch name from list_tovras.")}}, Req::List, {"name"}));
    add(tool("new_tovra",
             "Clears to an empty patch and stops the engine (the unsaved-changes prompt may appear). Warn the user "
             "and get a confirmation first.",
             nullptr, Req::None));
    add(tool("list_presets", "The presets of the current patch; empty while the patch was never saved.", nullptr,
             Req::None));
    add(tool("save_preset",
             "Stores the preset-bound values (and sequencer patterns) as a named preset beside the saved patch, "
             "overwriting one of the same name.",
             Json{{"name", prop("string", "Plain preset name.")}}, Req::List, {"name"}));
    add(tool("load_preset", "Applies a named preset of the current patch (list_presets).",
             Json{{"name", prop("string", "Preset name from list_presets.")}}, Req::List, {"name"}));
    add(tool("rename_tovra",
             "Renames a user patch: its file, its internal name and its presets folder. Factory patches are "
             "refused; never overwrites.",
             Json{{"old_name", prop("string", "Current patch name (list_tovras).")},
                  {"new_name", prop("string", "New plain name.")}},
             Req::List, {"old_name", "new_name"}));
    add(tool("rename_preset", "Renames a preset of the saved current patch; never overwrites.",
             Json{{"old_name", prop("string", "Current preset name (list_presets).")},
                  {"new_name", prop("string", "New plain name.")}},
             Req::List, {"old_name", "new_name"}));
    add(tool("list_snapshots",
             "The snapshot keys of a module type: paths relative to the type's folder, from a recursive scan.",
             Json{{"module", prop("string", "Module type name.")}}, Req::List, {"module"}));
    add(tool("save_snapshot", "Writes a canvas module's parameter state as a named snapshot of its type.",
             Json{{"node_id", prop("integer", kNodeId)}, {"name", prop("string", "Plain snapshot name.")}},
             Req::List, {"node_id", "name"}));
    // Parameter names differ from one module type to the next, so `params` is left open with
    // additionalProperties true, unlike the outer object that tool() closes. A misspelt parameter
    // name therefore fits the schema and has to be caught by the check against the catalogue.
    add(tool("create_snapshot",
             "Authors a snapshot file for a module type without a module on the canvas: every value is checked "
             "against the catalogue, unnamed parameters stay at their defaults, and mode chooses the algorithm "
             "of a multi-mode module.",
             Json{{"module", prop("string", "Module type name.")},
                  {"name", prop("string", "Plain snapshot name.")},
                  {"params", Json{{"type", "object"},
                                  {"additionalProperties", true},
                                  {"description", "Parameter name to value."}}},
                  {"mode", prop("string", "Mode of a multi-mode module.")}},
             Req::List, {"module", "name", "params"}));
    // The curve types are numbered by their place in the list: Single curve is 0, Hold is 4 and
    // Smooth is 10. set_automation_curve repeats the same list, and curve_node_item() limits the
    // number to 0 to 10, so the three have to change together. Patterns count from 1 but array
    // entries from 0: entry 0 fills pattern 1 and entry 15 fills pattern 16.
    add(tool("create_automation_snapshot",
             "Authors an Automation Lane snapshot of up to 16 patterns of curve nodes. Curve types 0 to 10: "
             "Single curve, Double curve, Alt single curve, Alt double curve, Hold, Stairs, Smooth stairs, "
             "Pulse, Wave, Half sine, Smooth.",
             Json{{"name", prop("string", "Plain snapshot name.")},
                  {"patterns", prop_items(pattern_item(), "At most 16 patterns; entry i fills pattern i+1.")},
                  {"polarity", prop_enum("string", {"unipolar", "bipolar"}, "Output polarity.")}},
             Req::List, {"name", "patterns"}));
    add(tool("load_snapshot",
             "Applies a snapshot of the module's own type to a canvas module; only preset-bound parameters are "
             "set.",
             Json{{"node_id", prop("integer", kNodeId)}, {"name", prop("string", "Snapshot key (list_snapshots).")}},
             Req::List, {"node_id", "name"}));
    add(tool("rename_snapshot", "Renames a snapshot inside its folder; never overwrites.",
             Json{{"module", prop("string", "Module type name.")},
                  {"old_name", prop("string", "Current snapshot key.")},
                  {"new_name", prop("string", "New plain name.")}},
             Req::List, {"module", "old_name", "new_name"}));
    add(tool("get_transport", "Engine power, transport, tempo, volume, voices, and standalone or DAW mode.",
             nullptr, Req::None));
    add(tool("get_audio_config",
             "Output device, sample rate, buffer size and whether they are locked; these are set in the Audio "
             "menu only.",
             nullptr, Req::None));
    add(tool("read_log",
             "The latest lines of the application log, optionally of one level (1 to 200 lines). The log is "
             "sparse, so an empty answer means nothing was logged.",
             Json{{"lines", prop("integer", "Number of lines, 1 to 200; 30 by default.")},
                  {"level", prop_enum("string", {"ERROR", "WARN", "INFO"}, "Only lines of this level.")}},
             Req::None));
    add(tool("set_engine", "Switches the audio engine on or off.", Json{{"on", prop("boolean", "Engine power.")}},
             Req::List, {"on"}));
    add(tool("set_master_bpm", "Sets the master tempo, 20 to 300 BPM.",
             Json{{"bpm", prop("number", "Tempo, 20 to 300.")}}, Req::List, {"bpm"}));
    add(tool("set_master_volume", "Sets the master volume, 0 to 100 %.",
             Json{{"percent", prop("number", "Volume, 0 to 100.")}}, Req::List, {"percent"}));
    add(tool("set_polyphony", "Sets the voice count, 1 to 16; stops the engine first when it runs.",
             Json{{"voices", prop("integer", "Voices, 1 to 16.")}}, Req::List, {"voices"}));
    add(tool("set_transport", "Plays or stops the transport, apart from engine power.",
             Json{{"playing", prop("boolean", "Transport playing.")}}, Req::List, {"playing"}));
    add(tool("rewind_transport", "Puts the transport back to beat zero.", nullptr, Req::None));
    add(tool("get_selection",
             "The selected modules (id, name, type), to resolve \"this\". Read it before edits, which change the "
             "selection.",
             nullptr, Req::None));
    add(tool("read_sequence",
             "The active pattern of a Piano Roll, Pattern Sequencer or Tracker as a note list, with the loop "
             "length and its unit.",
             Json{{"node_id", prop("integer", kNodeId)}}, Req::List, {"node_id"}));
    // Leaving out `channels` means that all of them are replaced, not none. The loop length stays
    // as it was, so a pattern that grows past its loop needs a separate set_loop_length call.
    add(tool("set_sequence",
             "Replaces the active pattern with the given notes and reports dropped notes, the end beat and a "
             "suggested loop; the loop length does not change.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"notes", prop_items(note_item(), "The notes of the pattern.")},
                  {"channels", prop_items(int_items(), "Channels (Tracker tracks) to replace; all by default.")}},
             Req::List, {"node_id", "notes"}));
    // The unit depends on the module: 16 means sixteen steps on a Tracker but sixteen beats on a
    // Piano Roll. One fixed range would not suit both, so the limits are given in words and the
    // type is number, which also allows fractions.
    add(tool("set_loop_length",
             "Sets the loop length in the sequencer's unit: steps (Pattern Sequencer 8 to 64, Tracker 16, 32 or "
             "64, snapped) or beats (Piano Roll, Automation Lane).",
             Json{{"node_id", prop("integer", kNodeId)}, {"length", prop("number", "Loop length.")}}, Req::List,
             {"node_id", "length"}));
    add(tool("set_sequencer_mode",
             "gate: the Gate and Reset inlets drive playback (the mode of a new sequencer); play: the transport "
             "drives it.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"mode", prop_enum("string", {"gate", "play"}, "Playback mode.")}},
             Req::List, {"node_id", "mode"}));
    // The sequence and curve tools take no pattern number and work on the active pattern. To edit
    // pattern 3 the model has to select it first, and a call made before the selection lands on
    // the pattern that was active until then.
    add(tool("select_pattern", "Chooses the active pattern that the sequence and curve tools read and write.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"pattern", prop_range("integer", 1, 16, "Pattern number, 1 to 16.")}},
             Req::List, {"node_id", "pattern"}));
    // Only node_id is required, because an omitted field means "leave as it is". The code that
    // runs the tool has to tell a missing field from one that was sent, and must not fill in
    // defaults. The schema allows up to 16 repeats for all sequencers; the tighter limits are
    // applied per sequencer by clamping.
    add(tool("set_follow_actions",
             "Automatic advance through a pattern range while playing; omitted fields stay as they are; repeats "
             "are clamped per sequencer.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"enabled", prop("boolean", "Follow actions on or off.")},
                  {"order", prop_enum("string", {"forward", "random", "random_other"}, "Advance order.")},
                  {"start_pattern", prop_range("integer", 1, 16, "First pattern of the range.")},
                  {"end_pattern", prop_range("integer", 1, 16, "Last pattern of the range.")},
                  {"repeats", prop_range("integer", 1, 16, "Plays of each pattern before advancing.")}},
             Req::List, {"node_id"}));
    add(tool("read_automation_curve",
             "An Automation Lane's active pattern as control nodes, with loop length, polarity and the shared "
             "control state.",
             Json{{"node_id", prop("integer", kNodeId)}}, Req::List, {"node_id"}));
    add(tool("set_automation_curve",
             "Draws the lane's active pattern from 1 to 25 control nodes. Curve types 0 to 10: Single curve, "
             "Double curve, Alt single curve, Alt double curve, Hold, Stairs, Smooth stairs, Pulse, Wave, Half "
             "sine, Smooth.",
             Json{{"node_id", prop("integer", kNodeId)},
                  {"nodes", prop_items(curve_node_item(), "The control nodes, 1 to 25.")},
                  {"loop_length", prop("number", "Loop length in beats.")},
                  {"polarity", prop_enum("string", {"unipolar", "bipolar"}, "Output polarity.")}},
             Req::List, {"node_id", "nodes"}));
    add(tool("read_tovra_file",
             "Reads a patch document from disk (the user's folder first, then the factory's) with a short "
             "summary, without loading it.",
             Json{{"name", prop("string", "Patch name (list_tovras).")}}, Req::List, {"name"}));
    // `document` is declared as an object and nothing more, so the schema accepts any content.
    // Whether the patch would load is decided by the tool's own check, as the description says.
    add(tool("write_tovra_file",
             "Checks a patch document and, when it would load, writes it as the name with .json in the user's "
             "folder, overwriting, without loading it. On errors nothing is written; the save envelope is added "
             "when missing. Confirm with the user before overwriting an existing patch.",
             Json{{"name", prop("string", "Plain patch name.")},
                  {"document", Json{{"type", "object"}, {"description", "The patch document."}}}},
             Req::List, {"name", "document"}));
    add(tool("list_themes", "Every theme name, the active one, and whether each is a user or built-in theme.",
             nullptr, Req::None));
    add(tool("get_theme",
             "A theme's stored values, or without a name the live value of every themable key with its type and "
             "whether it is functional or aesthetic.",
             Json{{"name", prop("string", "Theme name (list_themes).")}}, Req::None));
    add(tool("list_theme_vocabulary",
             "The editable theme keys with type, friendly name, tooltip and allowed values, and the functional "
             "keys that must never be set.",
             nullptr, Req::None));
    // `colors` is an open map because the keys come from the theme vocabulary, which is not
    // spelled out here; list_theme_vocabulary supplies it. A key outside that vocabulary still
    // fits the schema, so it takes the tool's own check to refuse it.
    add(tool("write_theme",
             "Checks a full colour map and writes it as a user theme, optionally applying it. Nothing is written "
             "when any value is refused; an existing user theme of that name is overwritten, so confirm first.",
             Json{{"name", prop("string", "Plain theme name.")},
                  {"colors", Json{{"type", "object"}, {"description", "Theme key to value."}}},
                  {"activate", prop("boolean", "Apply the theme after writing; false by default.")}},
             Req::List, {"name", "colors"}));
    add(tool("apply_theme", "Switches the live theme, as the Theme menu does.",
             Json{{"name", prop("string", "Theme name (list_themes).")}}, Req::List, {"name"}));
    add(tool("rename_theme",
             "Renames a user theme's file and internal name; never overwrites; the live selection follows.",
             Json{{"old_name", prop("string", "Current theme name.")}, {"new_name", prop("string", "New name.")}},
             Req::List, {"old_name", "new_name"}));
    add(tool("get_script_guide",
             "The authoring guide of DSP Script or MIDI Script with the names of the factory examples, "
             "optionally one example's full text. Read it before writing a script.",
             Json{{"kind", prop_enum("string", {"dsp", "midi"}, "Script kind.")},
                  {"example", prop("string", "Name of a factory example to include in full.")}},
             Req::List, {"kind"}));
    // Currently the last entry, so tool_specs() puts its cache marker here. A definition added
    // below takes over the marker without any other change.
    add(tool("compile_script",
             "Replaces a script module's source and compiles it. A failed compile leaves the previous script "
             "running and returns the error.",
             Json{{"node_id", prop("integer", kNodeId)}, {"code", prop("string", "The full script source.")}},
             Req::List, {"node_id", "code"}));
    return specs;
}

}  // namespace

// The array is built on the first call and lives until the program ends. C++ guarantees that the
// initialisation of a local static runs once even when several threads arrive together, and the
// const reference keeps callers from changing the shared copy.
const Json& tool_definitions() {
    static const Json specs = build_specs();
    return specs;
}

// Returns the definitions ready for a request. With `cache` false they equal tool_definitions();
// with true only the last entry differs.
Json tool_specs(bool cache) {
    // This is a deep copy, and it has to be one: the marker set below must not get into the shared
    // static array, or later calls with `cache` false would carry it too.
    Json specs = tool_definitions();
    // The test for an empty array protects back(), which must not be called when there is no last
    // element.
    if (cache && !specs.empty()) {
        Json last = specs.back();
        // In the Anthropic API a cache marker covers the request prefix up to and including the
        // entry that holds it, so one marker on the last tool covers the whole array. The cached
        // prefix has to match exactly, which means that a change to any description or to the
        // order makes the next request write the cache anew. The entry lives for five minutes.
        last["cache_control"] = Json{{"type", "ephemeral"}, {"ttl", "5m"}};
        specs.back() = std::move(last);
    }
    return specs;
}

// These tools run on the API's side, so they have a versioned type in place of an input_schema and
// appear in none of the category lists. max_uses limits the calls within one request. With 5
// fetches of up to 30000 tokens each, fetched pages can add about 150000 tokens to the context.
Json server_tool_specs() {
    return Json::array({
        Json{{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 8}},
        Json{{"type", "web_fetch_20250910"},
             {"name", "web_fetch"},
             {"max_uses", 5},
             {"citations", Json{{"enabled", true}}},
             {"max_content_tokens", 30000}},
    });
}

// The eight lists from here on divide the client tools without overlap: 16 + 21 + 6 + 7 + 6 + 2 +
// 6 + 6 = 70. This one does not hold every tool that only reads: read_tovra_file, list_snapshots,
// get_theme, list_themes and list_theme_vocabulary are in the lists of their own subjects. Absence
// from this list therefore does not mean that a tool changes something.
const std::vector<std::string>& READ_TOOL_NAMES() {
    static const std::vector<std::string> names = {
        "read_patch", "get_node_detail", "get_module_spec", "list_tovras", "list_presets", "get_transport",
        "get_selection", "read_sequence", "get_script_guide", "read_log", "get_audio_config", "get_tags",
        "list_tag_vocabulary", "list_modules", "list_screenshots", "read_automation_curve"};
    return names;
}
// Tools that edit modules, wires, sequences, scripts or tags of the open patch. Others can change
// the patch as well but are listed elsewhere, such as load_snapshot, load_preset and new_tovra, so
// this list alone does not answer whether a call alters the patch.
const std::vector<std::string>& WRITE_TOOL_NAMES() {
    static const std::vector<std::string> names = {
        "add_module", "duplicate_module", "move_module", "rename_module", "set_param", "connect", "disconnect",
        "delete_node", "expose_param", "unexpose_param", "add_to_capsule", "group_into_capsule", "set_sequence",
        "set_loop_length", "set_sequencer_mode", "select_pattern", "set_follow_actions",
        "set_automation_curve", "align_modules", "set_tags", "compile_script"};
    return names;
}
// These concern what is shown and not what the patch contains. capture_canvas still has an effect
// outside the view, since it saves a PNG file.
const std::vector<std::string>& VIEW_TOOL_NAMES() {
    static const std::vector<std::string> names = {"highlight_module", "enter_capsule",       "exit_capsule",
                                                   "capture_canvas",   "fit_view_to_content", "set_wire_mode"};
    return names;
}
// Saving, loading and renaming of patches and presets. The matching list_tovras and list_presets
// only read and belong to READ_TOOL_NAMES().
const std::vector<std::string>& FILE_TOOL_NAMES() {
    static const std::vector<std::string> names = {"save_tovra",  "load_tovra",   "new_tovra",    "save_preset",
                                                   "load_preset", "rename_tovra", "rename_preset"};
    return names;
}
// Holds the setters only; get_transport, which reports the same state, is in READ_TOOL_NAMES().
const std::vector<std::string>& TRANSPORT_TOOL_NAMES() {
    static const std::vector<std::string> names = {"set_engine",    "set_master_bpm", "set_master_volume",
                                                   "set_polyphony", "set_transport",  "rewind_transport"};
    return names;
}
// Both work on a patch file on disk without loading it, which sets them apart from load_tovra and
// save_tovra in FILE_TOOL_NAMES().
const std::vector<std::string>& DOC_TOOL_NAMES() {
    static const std::vector<std::string> names = {"read_tovra_file", "write_tovra_file"};
    return names;
}
// Reading and writing theme tools stand together here, so code that treats the list as one group
// also covers the harmless list_themes and get_theme.
const std::vector<std::string>& THEME_TOOL_NAMES() {
    static const std::vector<std::string> names = {"list_themes", "get_theme",   "list_theme_vocabulary",
                                                   "write_theme", "apply_theme", "rename_theme"};
    return names;
}
// Mixes different effects: list_snapshots only reads, load_snapshot changes a module on the
// canvas, and the remaining four create or rename snapshot files.
const std::vector<std::string>& SNAPSHOT_TOOL_NAMES() {
    static const std::vector<std::string> names = {"list_snapshots",  "save_snapshot",
                                                   "create_snapshot", "create_automation_snapshot",
                                                   "load_snapshot",   "rename_snapshot"};
    return names;
}

}  // namespace duderev::claude
