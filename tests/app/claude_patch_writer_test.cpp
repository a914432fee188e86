// The assistant's live patch writer on the modular tool's canvas (recording
// fake engine): the node and port lookups, the module and wire tools, the
// parameter, automation, capsule and view tools, each run through the tool
// runner as the model's calls are.
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/claude/patch_reader.h"
#include "tools/generator_tovra_duderev/claude/patch_writer.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::test {
namespace {

using catalogue::Blueprint;
using catalogue::WidgetKind;
using nodes::ModuleNode;

// The index is built from the catalogue on the first call and then shared by the tests in this
// process, so none of them may depend on changing it.
const claude::SchemaMap& schema() {
    static const claude::SchemaMap map = claude::index_schema(claude::build_module_schema());
    return map;
}

// The first placeable catalogue module that satisfies `pred` (root placement,
// not a singleton), or an empty name.
QString module_where(const std::function<bool(const Blueprint&)>& pred, bool root_only_too = false) {
    // Walks the catalogue tree depth first in registry order. It is a named std::function so that
    // the lambda can call itself on the children of a group, and an empty string from a branch
    // means that nothing in it fitted.
    std::function<QString(const std::vector<catalogue::CatalogueItem>&)> walk =
        [&](const std::vector<catalogue::CatalogueItem>& items) -> QString {
        for (const auto& item : items) {
            if (item.is_blueprint()) {
                const Blueprint& b = *item.blueprint;
                // The placement filters run before pred, so pred sees only modules that a test can
                // place more than once and outside a capsule. Root-only modules are left out
                // unless the caller asks for them, since some tests put a second module of the
                // same kind inside a capsule.
                if (!b.singleton && !b.capsule_only && (root_only_too || !b.root_only) && b.type >= 0 && pred(b)) return b.name;
            } else if (QString n = walk(item.children); !n.isEmpty()) {
                return n;
            }
        }
        return QString();
    };
    return walk(catalogue::MODULE_REGISTRY());
}

bool has_port(const std::vector<catalogue::PortSpec>& ports, catalogue::PortType t) {
    for (const auto& p : ports)
        if (p.type == t) return true;
    return false;
}

// Gives the first parameter that satisfies pred and has no show_if condition, so the control found
// is not tied to a mode of the module. The pointer refers into the blueprint's own list, and null
// means that no parameter fits.
const catalogue::ParamSpec* param_where(const Blueprint& b, const std::function<bool(const catalogue::ParamSpec&)>& pred) {
    for (const auto& p : b.params)
        if (pred(p) && p.show_if.empty()) return &p;
    return nullptr;
}

// The limits have to be exactly 0 and 10, because the set_param cases spell out "range [0, 10]" in
// the notes they expect and use 7 as a value that needs no clamping.
bool int_knob_0_10(const catalogue::ParamSpec& p) {
    return p.widget == WidgetKind::Knob && p.is_int && p.min == 0 && p.max == 10;
}
// Logarithmic knobs are left out, so the set_param cases work on a plain range from 0 to 1, where
// 1.7 is clamped to 1 and 0.5 passes unchanged.
bool unit_knob(const catalogue::ParamSpec& p) {
    return p.widget == WidgetKind::Knob && !p.is_int && p.min == 0 && p.max == 1 && !p.log;
}
// Three options make 2 the last valid index, which the test for an index that is too high relies
// on.
bool three_way_combo(const catalogue::ParamSpec& p) { return p.widget == WidgetKind::Combo && p.options.size() == 3; }

class PatchWriterTest : public FakeEngineToolFixture {
protected:
    void SetUp() override {
        FakeEngineToolFixture::SetUp();
        canvas = tool->canvas;
        ASSERT_NE(canvas, nullptr);
    }
    // Goes through the same dispatcher that serves the assistant, with the real module schema, so
    // argument checks and error objects are tested along with the change to the canvas.
    Json call(const std::string& name, const Json& input) { return claude::dispatch(name, input, canvas, schema()); }
    // Places a module through the add_module tool and finds the live node by the id in the reply.
    // A refusal is reported with ADD_FAILURE and a null return, because ASSERT macros work only in
    // functions that return void; callers that need the node check the pointer themselves.
    ModuleNode* add(const QString& name, double x = 10000, double y = 10000) {
        const Json r = call("add_module", {{"name", name.toStdString()}, {"x", x}, {"y", y}});
        if (!r.contains("ok")) {
            ADD_FAILURE() << name.toStdString() << ": " << r.dump();
            return nullptr;
        }
        return canvas->active_node_index.at(r["node"]["id"].get<int>());
    }
    ModuleNode* add_where(const std::function<bool(const Blueprint&)>& pred) {
        const QString name = module_where(pred);
        if (name.isEmpty()) {
            ADD_FAILURE() << "no module in the catalogue fits";
            return nullptr;
        }
        return add(name);
    }
    // Relies on the module's knobs standing in the same order as the blueprint's params, so one
    // index serves both lists. It returns the first match, or -1 when there is none, and unlike
    // param_where it does not look at show_if.
    static int knob_position(ModuleNode* n, const std::function<bool(const catalogue::ParamSpec&)>& pred) {
        for (int i = 0; i < n->knobs.size(); ++i)
            if (n->blueprint && i < int(n->blueprint->params.size()) && pred(n->blueprint->params[size_t(i)]))
                return i;
        return -1;
    }
    canvas::DuderevCanvas* canvas = nullptr;
};

TEST_F(PatchWriterTest, NodeLookupTakesIdsInEveryFormAndNamesTheIdAsPassed) {
    ModuleNode* n = add("Capsule");
    ASSERT_NE(n, nullptr);
    const int id = n->node_id;
    struct Case {
        Json given;
        bool found;
        std::string error;
    };
    // An id may come as a number or as text with spaces around it, and a fraction is cut off, so
    // id + 0.9 still finds the module. In an error the id appears as it was passed: null reads
    // None and a list keeps its brackets.
    const std::vector<Case> cases = {
        {id, true, ""},
        {std::to_string(id), true, ""},
        {" " + std::to_string(id) + " ", true, ""},
        {double(id) + 0.9, true, ""},
        {9999, false, "no node with id 9999 in the current patch"},
        {"seven", false, "no node with id seven in the current patch"},
        {nullptr, false, "no node with id None in the current patch"},
        {Json::array({id}), false, "no node with id [" + std::to_string(id) + "] in the current patch"},
    };
    for (const Case& c : cases) {
        const claude::NodeLookup hit = claude::find_node(canvas, c.given);
        EXPECT_EQ(bool(hit), c.found) << c.given.dump();
        // The node pointer is compared only for hits and the error text only for misses, since
        // each case fills in just the half that applies to it.
        if (c.found) EXPECT_EQ(hit.node, n);
        else EXPECT_EQ(hit.error, c.error);
    }
    // A module inside a capsule is found while the view shows the root.
    const Json inner = call("add_to_capsule", {{"capsule_id", id}, {"name", "Capsule In"}, {"x", 10000}, {"y", 10000}});
    ASSERT_TRUE(inner.contains("ok")) << inner.dump();
    EXPECT_TRUE(inner["created_capsule_port"].get<bool>());
    EXPECT_TRUE(claude::find_node(canvas, inner["node"]["id"]));
    // The Capsule In placed inside is what gives the capsule its inlet, which is also what
    // created_capsule_port reports.
    EXPECT_EQ(n->inlet_ports.size(), 1);
}

TEST_F(PatchWriterTest, PortLookupByIndexOrNameWithTheNodeInEveryError) {
    // Two outlets are the minimum here: the cases look up index 1 and the name of that outlet, and
    // a module with a single outlet could not tell a real lookup from a default of 0.
    ModuleNode* n = add_where([](const Blueprint& b) { return b.outlets.size() >= 2; });
    ASSERT_NE(n, nullptr);
    const std::string w = "node " + std::to_string(n->node_id) + " outlet";
    const int last = int(n->outlet_ports.size()) - 1;
    const std::string second = n->outlet_ports[1]->port_name.toStdString();
    std::string names = "[";
    // Builds the list of names as the error message prints it, with quotes and commas: for outlets
    // A and B the text is ['A', 'B'].
    for (int i = 0; i <= last; ++i) names += (i ? ", '" : "'") + n->outlet_ports[i]->port_name.toStdString() + "'";
    names += "]";
    struct Case {
        Json spec;
        int index;
        std::string error;
    };
    // Whole numbers are taken as indexes, and text is matched as a name without regard to case or
    // outer spaces, or read as an index when it is a number, so "1" finds outlet 1 and "99" gets
    // the range error. Booleans and 1.0 are refused although they could be converted. With two
    // outlets, last is 1, and index 2 is reported as out of range (0..1).
    const std::vector<Case> cases = {
        {1, 1, ""},
        {last + 1, -1, w + " index " + std::to_string(last + 1) + " out of range (0.." + std::to_string(last) + ")"},
        {-1, -1, w + " index -1 out of range (0.." + std::to_string(last) + ")"},
        {"  " + QString::fromStdString(second).toUpper().toStdString() + " ", 1, ""},
        {"1", 1, ""},
        {"99", -1, w + " index 99 out of range (0.." + std::to_string(last) + ")"},
        {"nowhere", -1, "no " + w + " named 'nowhere'; available: " + names},
        {true, -1, w + " must be a port index or name"},
        {1.0, -1, w + " must be a port index or name"},
        {nullptr, -1, w + " must be a port index or name"},
    };
    for (const Case& c : cases) {
        const claude::PortLookup p = claude::resolve_live_port(n, c.spec, true);
        EXPECT_EQ(p.index, c.index) << c.spec.dump();
        EXPECT_EQ(p.error, c.error) << c.spec.dump();
    }
}

TEST_F(PatchWriterTest, AddModuleRefusalsAndGridPlacement) {
    // Placed first so that the first case asks for a second Audio Output, which the singleton rule
    // refuses.
    ASSERT_NE(add("Audio Output"), nullptr);
    // An unknown name and a blocked placement give the same answer, so one tail of text serves the
    // three refusals in this test that come from the canvas.
    const std::string placement =
        " — either it's not a known module, or a placement constraint (root-only / singleton) blocked it";
    struct Case {
        Json input;
        std::string error;
    };
    // The last four cases fail on their arguments, before any placement is tried: the name has to
    // be non-empty text, and both coordinates have to be numeric, so a missing y is answered like
    // a word for x.
    const std::vector<Case> cases = {
        {{{"name", "Audio Output"}, {"x", 0}, {"y", 0}}, "could not add 'Audio Output'" + placement},
        {{{"name", "No Such Module"}, {"x", 0}, {"y", 0}}, "could not add 'No Such Module'" + placement},
        {{{"name", ""}, {"x", 0}, {"y", 0}}, "add_module needs a module name (string)"},
        {{{"name", 5}, {"x", 0}, {"y", 0}}, "add_module needs a module name (string)"},
        {{{"name", "Capsule"}, {"x", "left"}, {"y", 0}}, "add_module needs numeric x and y"},
        {{{"name", "Capsule"}, {"x", 0}}, "add_module needs numeric x and y"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("add_module", c.input), Json({{"error", c.error}})) << c.input.dump();

    // With a step of 20 the position goes to the nearest grid point. 10007 is 7 past 10000 and
    // falls back to it; 10033 is 13 past 10020 and moves on to 10040. The x value is passed as
    // text to show that it is converted first.
    canvas->set_grid(20);
    const Json r = call("add_module", {{"name", "Capsule"}, {"x", "10007"}, {"y", 10033.0}});
    ModuleNode* placed = canvas->active_node_index.at(r["node"]["id"].get<int>());
    EXPECT_EQ(placed->pos(), QPointF(10000, 10040));

    // Inside a capsule the view refuses a root-only module.
    canvas->enter_capsule(placed);
    EXPECT_EQ(call("add_module", {{"name", "Audio Input"}, {"x", 0}, {"y", 0}}),
              Json({{"error", "could not add 'Audio Input'" + placement}}));
}

TEST_F(PatchWriterTest, ConnectChecksTypesDuplicatesAndScenes) {
    using catalogue::PortType;
    ModuleNode* midi_src = add_where([](const Blueprint& b) { return has_port(b.outlets, PortType::Midi); });
    ModuleNode* audio_src = add_where([](const Blueprint& b) { return has_port(b.outlets, PortType::Audio); });
    // One sink with both kinds of inlet is enough for the refusal and the success: midi is refused
    // at its audio inlet, while audio is accepted at its control inlet.
    ModuleNode* sink = add_where([](const Blueprint& b) {
        return has_port(b.inlets, PortType::Audio) && has_port(b.inlets, PortType::Control);
    });
    ASSERT_TRUE(midi_src && audio_src && sink);
    // Finds the first port of a type on either side of a module, or -1 when there is none. The
    // live ports carry their type as text, unlike the blueprint's enum used to choose the modules.
    auto port_of = [](ModuleNode* n, bool out, const char* type) {
        const auto& list = out ? n->outlet_ports : n->inlet_ports;
        for (int i = 0; i < list.size(); ++i)
            if (list[i]->port_type == type) return i;
        return -1;
    };
    const int midi_out = port_of(midi_src, true, "midi"), audio_out = port_of(audio_src, true, "audio");
    const int audio_in = port_of(sink, false, "audio"), control_in = port_of(sink, false, "control");
    auto wire = [&](ModuleNode* a, int o, ModuleNode* b, int i) {
        return Json{{"src_id", a->node_id}, {"out_port", o}, {"dst_id", b->node_id}, {"in_port", i}};
    };
    EXPECT_EQ(call("connect", wire(midi_src, midi_out, sink, audio_in)),
              Json({{"error", "incompatible cable types: midi outlet into audio inlet"}}));
    const Json ok = call("connect", wire(audio_src, audio_out, sink, control_in));
    ASSERT_TRUE(ok.contains("ok")) << ok.dump();
    EXPECT_EQ(ok["to"], Json({{"node", sink->node_id},
                              {"inlet", control_in},
                              {"port", sink->inlet_ports[control_in]->port_name.toStdString()}}));
    EXPECT_EQ(FakeEngine::only({"add_wire"}).size(), 1u);  // the engine follows the publication
    // The same pair again is refused rather than wired twice, so the disconnect below has exactly
    // one wire to remove.
    EXPECT_EQ(call("connect", wire(audio_src, audio_out, sink, control_in)),
              Json({{"error", "those two ports are already connected"}}));

    EXPECT_TRUE(call("disconnect", wire(audio_src, audio_out, sink, control_in)).contains("ok"));
    // The outlet's own list must be empty as well, since a wire left there would still count as
    // connected after the tool had answered with success.
    EXPECT_TRUE(audio_src->outlet_ports[audio_out]->wires.isEmpty());
    EXPECT_EQ(call("disconnect", wire(audio_src, audio_out, sink, control_in)),
              Json({{"error", "no wire between those ports"}}));

    // A module inside a capsule cannot be wired to one at the root.
    ModuleNode* capsule = add("Capsule");
    // The module inside is of the same kind as audio_src, so the outlet index found earlier fits
    // it too, and the different scenes are the only reason for the refusal.
    const Json inner = call("add_to_capsule", {{"capsule_id", capsule->node_id},
                                                {"name", audio_src->base_name.toStdString()},
                                                {"x", 10000},
                                                {"y", 10000}});
    ASSERT_TRUE(inner.contains("ok")) << inner.dump();
    EXPECT_EQ(call("connect", {{"src_id", inner["node"]["id"]}, {"out_port", audio_out}, {"dst_id", sink->node_id},
                               {"in_port", audio_in}}),
              Json({{"error", "those modules are in different scenes (one is inside a capsule) — route the signal "
                              "through Capsule In/Out instead of a direct wire"}}));
}

TEST_F(PatchWriterTest, AlignModulesCases) {
    ModuleNode* a = add("Capsule", 10000, 10000);
    ModuleNode* b = add("Capsule", 10300, 10111);
    ModuleNode* c = add("Capsule", 10600, 10222);
    const int ia = a->node_id, ib = b->node_id, ic = c->node_id;
    struct Case {
        Json input;
        Json expected;
    };
    // None of these cases moves a module, so the positions set above still hold for the call after
    // the loop. The anchor must exist and be among node_ids: ic is a real module but not in the
    // list, and 4243 does not exist. Unknown ids are reported back, and the call fails on them
    // only when no known id remains.
    const std::vector<Case> cases = {
        {{{"node_ids", Json::array({ia, ib})}, {"mode", "grid"}},
         {{"ok", true}, {"moved", 0}, {"note", "grid is off — nothing to snap to"}}},
        {{{"node_ids", Json::array({ia, ib})}, {"mode", "left"}, {"anchor_id", ic}},
         {{"error", "anchor_id must be one of node_ids"}}},
        {{{"node_ids", Json::array({ia, 4242})}, {"mode", "top"}, {"anchor_id", ia}},
         {{"ok", true}, {"moved", 0}, {"note", "only the anchor was given — nothing to align to it"},
          {"ignored_unknown_ids", Json::array({4242})}}},
        {{{"node_ids", Json::array({ia, ib})}, {"mode", "top"}},
         {{"error", "'top' alignment needs an anchor_id (the module the others line up to)"}}},
        {{{"node_ids", Json::array({ia, ib})}, {"mode", "top"}, {"anchor_id", 4243}},
         {{"error", "no node with id 4243 in the current patch (anchor_id)"}}},
        {{{"node_ids", Json::array({ia})}, {"mode", "diagonal"}},
         {{"error", "mode must be one of: grid, top, bottom, left, right"}}},
        {{{"node_ids", Json::array({4244, "x"})}, {"mode", "top"}},
         {{"error", "none of those node ids are in the current patch: [4244, 'x']"}}},
        {{{"node_ids", Json::array()}, {"mode", "top"}}, {{"error", "align_modules needs a non-empty node_ids list"}}},
    };
    for (const Case& k : cases) EXPECT_EQ(call("align_modules", k.input), k.expected) << k.input.dump();

    // The mode is trimmed and read without case, and the anchor id may be text. The id ib appears
    // twice and "77" is unknown, so the modules to move are a and c, which makes moved 2. Both
    // take the anchor's x of 10300 and keep their own y.
    const Json r = call("align_modules", {{"node_ids", Json::array({ia, ib, "77", ic, ib})}, {"mode", " LEFT "},
                                          {"anchor_id", std::to_string(ib)}});
    EXPECT_EQ(r, Json({{"ok", true}, {"mode", "left"}, {"moved", 2}, {"ignored_unknown_ids", Json::array({"77"})}}));
    EXPECT_EQ(a->pos(), QPointF(10300, 10000));
    EXPECT_EQ(c->pos(), QPointF(10300, 10222));
}

TEST_F(PatchWriterTest, MoveRenameDeleteAndTheirErrors) {
    ModuleNode* a = add("Capsule");
    // The id is kept in a local so that the checks after the delete do not have to read the module
    // again.
    const int id = a->node_id;
    // Halves are rounded to the even neighbour, so 10100.5 goes down to 10100 and 10201.5 goes up
    // to 10202.
    EXPECT_EQ(call("move_module", {{"node_id", id}, {"x", 10100.5}, {"y", "10201.5"}}),
              Json({{"ok", true}, {"node", {{"id", id}, {"x", 10100}, {"y", 10202}}}}));
    EXPECT_EQ(call("move_module", {{"node_id", id}, {"x", "far"}, {"y", 0}}),
              Json({{"error", "move_module needs numeric x and y"}}));
    EXPECT_EQ(call("rename_module", {{"node_id", id}, {"name", "  Lead  "}}),
              Json({{"ok", true}, {"node", {{"id", id}, {"name", "Lead"}}}}));
    EXPECT_EQ(a->name, "Lead");
    // Renaming changes the shown name only. base_name stays at the catalogue name, which other
    // tests pass to add_module to get another module of the same kind.
    EXPECT_EQ(a->base_name, "Capsule");
    EXPECT_EQ(call("rename_module", {{"node_id", id}, {"name", "   "}}),
              Json({{"error", "rename_module needs a non-empty name (string)"}}));
    // The id may be given as text, but the reply always carries it as a number, which is what
    // later calls can compare with.
    EXPECT_EQ(call("delete_node", {{"node_id", std::to_string(id)}}), Json({{"ok", true}, {"deleted", id}}));
    EXPECT_EQ(canvas->active_node_index.count(id), 0u);
    EXPECT_EQ(call("delete_node", {{"node_id", id}}),
              Json({{"error", "no node with id " + std::to_string(id) + " in the current patch"}}));

    // Deleting the capsule the user is inside (two levels down) takes the view
    // back to the scene that held it.
    ModuleNode* outer = add("Capsule");
    const Json inner = call("add_to_capsule", {{"capsule_id", outer->node_id}, {"name", "Capsule"}, {"x", 10000}, {"y", 10000}});
    ASSERT_TRUE(inner.contains("ok")) << inner.dump();
    ASSERT_TRUE(call("enter_capsule", {{"capsule_id", outer->node_id}}).contains("ok"));
    ASSERT_TRUE(call("enter_capsule", {{"capsule_id", inner["node"]["id"]}}).contains("ok"));
    // The view is inside the inner capsule when the outer one goes. The whole stack of entered
    // scenes has to be dropped, not only the top one, and the empty index shows that the module
    // nested inside went with its capsule.
    EXPECT_EQ(call("delete_node", {{"node_id", outer->node_id}})["ok"], true);
    EXPECT_EQ(canvas->current_scene(), canvas->root_scene);
    EXPECT_TRUE(canvas->scene_stack.empty());
    EXPECT_TRUE(canvas->active_node_index.empty());
}

TEST_F(PatchWriterTest, DuplicateKeepsValuesAndNamesButNotExposure) {
    ModuleNode* src = add_where([](const Blueprint& b) { return param_where(b, int_knob_0_10) != nullptr; });
    ASSERT_NE(src, nullptr);
    const int pos = knob_position(src, int_knob_0_10);
    const std::string pname = src->knobs[pos]->name.toStdString();
    ASSERT_TRUE(call("set_param", {{"node_id", src->node_id}, {"param_name", pname}, {"value", 7}}).contains("ok"));
    // The source gets a changed value, an exposure and an automation name, so that each copy can
    // show which of them are carried over.
    ASSERT_TRUE(call("expose_param", {{"node_id", src->node_id}, {"param_name", pname}, {"name", "Depth"}}).contains("ok"));

    struct Case {
        Json x, y;
        QPointF expected;
    };
    // A position is used only when both coordinates are given. With x alone the copy falls back to
    // the offset of 40 by 40 from the source, just as with no coordinates at all.
    const std::vector<Case> cases = {
        {nullptr, nullptr, src->pos() + QPointF(40, 40)},
        {12000, nullptr, src->pos() + QPointF(40, 40)},
        {12000, "12100", QPointF(12000, 12100)},
    };
    for (const Case& c : cases) {
        const Json r = call("duplicate_module", {{"node_id", src->node_id}, {"x", c.x}, {"y", c.y}});
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        EXPECT_EQ(r["from"], src->node_id);
        ModuleNode* copy = canvas->active_node_index.at(r["node"]["id"].get<int>());
        EXPECT_NE(copy->node_id, src->node_id);
        EXPECT_EQ(copy->pos(), c.expected);
        EXPECT_DOUBLE_EQ(faces::_as_float(copy->knobs[pos]->current_value()), 7.0);
        EXPECT_EQ(copy->param_mappings[size_t(pos)].auto_name, "Depth");
        // The copy keeps the automation name but is not exposed and has no slot, since a copied
        // slot number would give two modules a claim to the same slot.
        EXPECT_FALSE(copy->param_mappings[size_t(pos)].auto_expose);
        EXPECT_EQ(copy->param_mappings[size_t(pos)].auto_id, -1);
        EXPECT_TRUE(copy->isSelected());
    }
    EXPECT_EQ(call("duplicate_module", {{"node_id", src->node_id}, {"x", "a"}, {"y", 1}}),
              Json({{"error", "duplicate_module x,y must be numeric"}}));

    ModuleNode* out = add("Audio Output");
    EXPECT_EQ(call("duplicate_module", {{"node_id", out->node_id}}),
              Json({{"error", "could not duplicate 'Audio Output' — a placement constraint (root-only / singleton) "
                              "blocked it"}}));

    // A module inside a capsule is copied into that capsule while the view shows the root.
    ModuleNode* capsule = add("Capsule");
    // The module is added by base_name, because the shown name need not be the one the catalogue
    // knows.
    const Json inner = call("add_to_capsule", {{"capsule_id", capsule->node_id}, {"name", src->base_name.toStdString()},
                                                {"x", 10000}, {"y", 10000}});
    const Json r = call("duplicate_module", {{"node_id", inner["node"]["id"]}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(canvas->active_node_index.at(r["node"]["id"].get<int>())->scene(),
              static_cast<nodes::CapsuleNode*>(capsule)->inner_scene);

    // A capsule copy carries its interior with fresh ids.
    const Json cap = call("duplicate_module", {{"node_id", capsule->node_id}});
    ASSERT_TRUE(cap.contains("ok")) << cap.dump();
    EXPECT_TRUE(cap["node"]["is_capsule"].get<bool>());
    // The cast gives null for a module that is not a capsule, so the ASSERT below also proves that
    // the copy is a real capsule node before its scene is used.
    auto* copy = dynamic_cast<nodes::CapsuleNode*>(canvas->active_node_index.at(cap["node"]["id"].get<int>()));
    ASSERT_NE(copy, nullptr);
    int inner_modules = 0;
    // items() also lists ports and other child items, so the cast picks out the modules. None may
    // carry the original's id, because the index can hold one module for each id.
    for (QGraphicsItem* item : copy->inner_scene->items())
        if (auto* m = dynamic_cast<ModuleNode*>(item)) {
            ++inner_modules;
            EXPECT_NE(m->node_id, inner["node"]["id"].get<int>());
        }
    EXPECT_EQ(inner_modules, 2);
}

TEST_F(PatchWriterTest, DuplicateOfATextBookCarriesEveryPageAndTheActivePage) {
    ModuleNode* book = add("Text Book");
    ASSERT_NE(book, nullptr);
    const int id = book->node_id;
    // Pages and the active page are numbered from 1 in the tool's parameters and from 0 in the
    // model: "Page 3" ends up in pages[2], and an "Active Page" of 2 is read back as active 1.
    ASSERT_TRUE(call("set_param", {{"node_id", id}, {"param_name", "Page 1"}, {"value", "first"}}).contains("ok"));
    ASSERT_TRUE(call("set_param", {{"node_id", id}, {"param_name", "Page 3"}, {"value", "third"}}).contains("ok"));
    ASSERT_TRUE(call("set_param", {{"node_id", id}, {"param_name", "Active Page"}, {"value", 2}}).contains("ok"));
    const Json r = call("duplicate_module", {{"node_id", id}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ModuleNode* copy = canvas->active_node_index.at(r["node"]["id"].get<int>());
    faces::NodePagedText* pages = nullptr;
    // The text control has no fixed place in the list of knobs, so it is found by its type.
    for (faces::FaceControl* c : copy->knobs)
        if (auto* p = qobject_cast<faces::NodePagedText*>(c)) pages = p;
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->model.pages[0], "first");
    EXPECT_EQ(pages->model.pages[2], "third");
    EXPECT_EQ(pages->model.active, 1);
}

TEST_F(PatchWriterTest, SetParamConvertsClampsRoundsAndNotes) {
    ModuleNode* ints = add_where([](const Blueprint& b) { return param_where(b, int_knob_0_10) != nullptr; });
    ModuleNode* unit = add_where([](const Blueprint& b) { return param_where(b, unit_knob) != nullptr; });
    ModuleNode* combo = add_where([](const Blueprint& b) { return param_where(b, three_way_combo) != nullptr; });
    ASSERT_TRUE(ints && unit && combo);
    auto name_of = [&](ModuleNode* n, auto pred) { return n->knobs[knob_position(n, pred)]->name.toStdString(); };
    const std::string ik = name_of(ints, int_knob_0_10), uk = name_of(unit, unit_knob), ck = name_of(combo, three_way_combo);
    const std::string third = combo->blueprint->params[size_t(knob_position(combo, three_way_combo))].options[2].toStdString();
    struct Case {
        ModuleNode* node;
        std::string param;
        Json value;
        Json applied;  // null: refused with `error`
        std::string note_or_error;
    };
    // Whole-number knobs round halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4. A note
    // appears only when the applied value differs from the request, so 6 and "0.5" have none, and
    // true counts as 1. For the combo, 7 is clamped to the last index, 2, and the note names that
    // option. "nan" does parse as a number, which is why it has an error of its own, separate from
    // that for "loud".
    const std::vector<Case> cases = {
        {ints, ik, 2.5, 2.0, "requested 2.5 adjusted to 2 (range [0, 10], integer steps)"},
        {ints, ik, 3.5, 4.0, "requested 3.5 adjusted to 4 (range [0, 10], integer steps)"},
        {ints, ik, 6, 6.0, ""},
        {unit, uk, 1.7, 1.0, "requested 1.7 adjusted to 1 (range [0, 1])"},
        {unit, uk, "0.5", 0.5, ""},
        {unit, uk, true, 1.0, ""},
        {combo, ck, 7, 2.0, "requested 7 isn't a valid option index for '" + ck + "' (0..2) — applied 2 ('" + third + "')"},
        {unit, uk, "nan", nullptr, "value 'nan' isn't a finite number"},
        {unit, uk, "loud", nullptr, "value 'loud' isn't valid for param '" + uk + "'"},
        {unit, "No Such Param", 1, nullptr, "node " + std::to_string(unit->node_id) + " has no param named 'No Such Param'"},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, so the single set_param entry expected below can come
        // only from this call.
        FakeEngine::calls().clear();
        const Json r = call("set_param", {{"node_id", c.node->node_id}, {"param_name", c.param}, {"value", c.value}});
        // A null in applied marks a refusal. The engine must then have received nothing, so a
        // rejected value cannot reach the sound while the patch shows the old one.
        if (c.applied.is_null()) {
            EXPECT_EQ(r["error"], c.note_or_error) << c.value.dump();
            EXPECT_TRUE(FakeEngine::only({"set_param"}).empty());
            continue;
        }
        ASSERT_TRUE(r.contains("ok")) << c.value.dump() << " " << r.dump();
        EXPECT_EQ(r["value"], c.applied);
        EXPECT_EQ(r.value("note", std::string()), c.note_or_error) << c.value.dump();
        // The engine took the applied value through the main tool.
        const auto sent = FakeEngine::only({"set_param"});
        ASSERT_EQ(sent.size(), 1u) << c.value.dump();
        // The value is searched for between a comma and the closing bracket, which ties it to the
        // last argument: ",2)" does not match a call that ends in ",12)".
        EXPECT_NE(sent[0].find("," + claude::general_number(c.applied.get<double>()) + ")"), std::string::npos) << sent[0];
    }
    EXPECT_EQ(call("set_param", {{"node_id", unit->node_id}, {"param_name", ""}, {"value", 1}}),
              Json({{"error", "set_param needs a param name (string)"}}));
}

// A count or a mode set by the assistant reshapes the module's ports and the
// engine's view of them exactly as the same pick on the face does, and a
// cable on a port the new shape drops goes the same way.
TEST_F(PatchWriterTest, SetParamOnAShapeValueReshapesAsTheFacePickDoes) {
    struct Case {
        int type;
        std::string param;
        int value;
    };
    const Case cases[] = {{500, "Count", 3}, {500, "Mode", 1}, {19, "Count", 5}, {12, "Count", 2}};
    auto port_names = [](const QList<nodes::PortItem*>& ports) {
        QStringList out;
        for (nodes::PortItem* p : ports) out << p->port_name;
        return out;
    };
    // Gives the arguments of the last ports call for one module, with the id cut off so that the
    // calls for two modules can be compared. Only the last one counts, because it describes the
    // final shape. An empty result means that no such call was made.
    auto last_ports_call = [](int id) {
        std::string last;
        for (const std::string& c : FakeEngine::only({"ports"}))
            if (c.rfind("ports(" + std::to_string(id) + ",", 0) == 0) last = c.substr(c.find(',') + 1);
        return last;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.param);
        const catalogue::Blueprint* bp = catalogue::find_blueprint_by_type(c.type);
        ASSERT_NE(bp, nullptr);
        // Two modules of the same kind are reshaped side by side, one through its face and one
        // through the tool, so the face serves as the reference and no port list has to be written
        // down here.
        ModuleNode* face = add(bp->name, 10000, 10000);
        ModuleNode* assistant = add(bp->name, 10000, 12000);
        ASSERT_TRUE(face && assistant);
        // A cable on the last inlet of each, which a smaller shape may drop.
        ModuleNode* source = add("VCA", 9000, 11000);
        ASSERT_NE(source, nullptr);
        // The answer to connect is not checked, because the cable may be refused for the port
        // type. Both modules start with the same inlets, so a refusal hits them alike and the wire
        // counts at the end can still be compared.
        for (ModuleNode* target : {face, assistant})
            if (!target->inlet_ports.isEmpty() && !source->outlet_ports.isEmpty())
                call("connect", {{"src_id", source->node_id}, {"out_port", 0}, {"dst_id", target->node_id},
                                 {"in_port", int(target->inlet_ports.size()) - 1}});
        // Placing and wiring the modules may have logged ports calls of their own, and these must
        // not be taken for the result of the pick.
        FakeEngine::calls().clear();
        auto* pick = qobject_cast<faces::NodeCombo*>(face->control_named(QString::fromStdString(c.param)));
        ASSERT_NE(pick, nullptr);
        pick->pick(c.value);
        const Json r = call("set_param", {{"node_id", assistant->node_id}, {"param_name", c.param}, {"value", c.value}});
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        // Lets pending events run before the ports are read, so that anything the pick or the tool
        // has queued is finished for both modules.
        process_events();
        EXPECT_EQ(port_names(assistant->inlet_ports), port_names(face->inlet_ports));
        EXPECT_EQ(port_names(assistant->outlet_ports), port_names(face->outlet_ports));
        // Without this check the comparison below would also pass if neither module had sent
        // anything, since two empty strings are equal.
        EXPECT_FALSE(last_ports_call(face->node_id).empty()) << "the face pick sent no ports";
        EXPECT_EQ(last_ports_call(assistant->node_id), last_ports_call(face->node_id));
        int face_wires = 0, assistant_wires = 0;
        for (nodes::PortItem* p : face->inlet_ports) face_wires += int(p->wires.size());
        for (nodes::PortItem* p : assistant->inlet_ports) assistant_wires += int(p->wires.size());
        EXPECT_EQ(assistant_wires, face_wires);
    }
}

TEST_F(PatchWriterTest, SetParamRefusesPortSelectorsAndWritesBookPages) {
    // The second argument, true, lets root-only modules match too, which the search otherwise
    // leaves out; here the module is placed at the root.
    const QString midi = module_where(
        [](const Blueprint& b) {
            return param_where(b, [](const catalogue::ParamSpec& p) { return p.widget == WidgetKind::MidiPort; });
        },
        true);
    ASSERT_FALSE(midi.isEmpty());
    ModuleNode* picker = add(midi);
    const int mp = knob_position(picker, [](const catalogue::ParamSpec& p) { return p.widget == WidgetKind::MidiPort; });
    const std::string mname = picker->knobs[mp]->name.toStdString();
    EXPECT_EQ(call("set_param", {{"node_id", picker->node_id}, {"param_name", mname}, {"value", 1}}),
              Json({{"error", "param '" + mname + "' is a MIDI port selector — not settable via set_param"}}));

    ModuleNode* book = add("Text Book");
    faces::NodePagedText* pages = nullptr;
    for (faces::FaceControl* c : book->knobs)
        if (auto* p = qobject_cast<faces::NodePagedText*>(c)) pages = p;
    ASSERT_NE(pages, nullptr);
    // The spy is set up before the write, so the count of one shows that a page written by the
    // assistant is announced once, even though it is not the page on view.
    QSignalSpy texts(canvas, &canvas::DuderevCanvas::text_parameter_changed);
    const Json r = call("set_param", {{"node_id", book->node_id}, {"param_name", "Page 3"}, {"value", "verse"}});
    EXPECT_EQ(r, Json({{"ok", true}, {"node_id", book->node_id}, {"param", "Page 3"}, {"value", "verse"}}));
    EXPECT_EQ(pages->model.pages[2], "verse");
    EXPECT_EQ(pages->model.active, 0);  // the visible page stays
    EXPECT_EQ(texts.count(), 1);
    // Only the start of the message is compared: rfind with start position 0 can match nowhere but
    // at the beginning, so the rest of the sentence is left free.
    const Json far = call("set_param", {{"node_id", book->node_id}, {"param_name", "Page 9"}, {"value", "x"}});
    EXPECT_EQ(far["error"].get<std::string>().rfind("node " + std::to_string(book->node_id) + ": page 9 is out of range", 0), 0u)
        << far.dump();
}

TEST_F(PatchWriterTest, SetParamLoadsASamplePathThroughThePickerAndRefusesANumber) {
    const QString name = module_where([](const Blueprint& b) {
        return param_where(b, [](const catalogue::ParamSpec& p) { return p.widget == WidgetKind::File; });
    });
    ASSERT_FALSE(name.isEmpty());
    ModuleNode* n = add(name);
    const int fp = knob_position(n, [](const catalogue::ParamSpec& p) { return p.widget == WidgetKind::File; });
    const std::string pname = n->knobs[fp]->name.toStdString();
    EXPECT_EQ(call("set_param", {{"node_id", n->node_id}, {"param_name", pname}, {"value", 3}}),
              Json({{"error", "param '" + pname + "' takes a sample file path"}}));
    // The picker lists the folder of the path it is given and falls back to
    // its first file when the path is not there: a folder of its own holds
    // the one sample, whatever else a shared temporary folder holds.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kick = dir.filePath("kick.wav");
    {
        // The file lives in a block of its own, so it is closed before the tool is asked to load
        // it. Its content is empty, since the fake engine only has to receive the path.
        QFile file(kick);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    FakeEngine::calls().clear();
    const Json r = call("set_param", {{"node_id", n->node_id}, {"param_name", pname}, {"value", kick.toStdString()}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(n->knobs[fp]->current_value().toString(), kick);
    bool loaded = false;
    // The sample may reach the engine through either of two calls, so both are accepted, and what
    // counts is that the full path is among the arguments.
    for (const std::string& c : FakeEngine::only({"load_sample", "load_sample_rooted"}))
        if (c.find(kick.toStdString()) != std::string::npos) loaded = true;
    EXPECT_TRUE(loaded);
}

TEST_F(PatchWriterTest, ExposeTakesTheLowestFreeSlotAndChecksSlotsAndNames) {
    // Four knobs without a condition are needed: three fill slots 0 to 2, and the fourth shows
    // which slot is given out after one has been released.
    ModuleNode* n = add_where([](const Blueprint& b) {
        int knobs = 0;
        for (const auto& p : b.params)
            if (p.widget == WidgetKind::Knob && p.show_if.empty()) ++knobs;
        return knobs >= 4;
    });
    ASSERT_NE(n, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < n->knobs.size() && names.size() < 4; ++i)
        if (n->blueprint->params[size_t(i)].widget == WidgetKind::Knob && n->blueprint->params[size_t(i)].show_if.empty())
            names.push_back(n->knobs[i]->name.toStdString());
    const int id = n->node_id;
    // Merges the optional slot and name over the two fixed arguments, so a case states only what
    // it adds.
    auto expose = [&](const std::string& p, Json extra = Json::object()) {
        Json input{{"node_id", id}, {"param_name", p}};
        input.update(extra);
        return call("expose_param", input);
    };
    QSignalSpy mapped(canvas, &canvas::DuderevCanvas::mapping_changed);
    EXPECT_EQ(expose(names[0])["exposed"]["slot"], 0);
    EXPECT_EQ(expose(names[1])["exposed"]["slot"], 1);
    EXPECT_EQ(expose(names[2])["exposed"]["slot"], 2);
    // An unexposed mapping that still holds a slot number does not block it.
    ASSERT_TRUE(call("unexpose_param", {{"node_id", id}, {"param_name", names[0]}}).contains("ok"));
    // The slot number is put back by hand on a mapping that is no longer exposed. The search for a
    // free slot has to go by the exposed mappings alone, otherwise the fourth knob would get slot
    // 3 instead of 0.
    n->param_mappings[size_t(knob_position(n, [&](const catalogue::ParamSpec& p) { return p.name.toStdString() == names[0]; }))].auto_id = 0;
    const int fourth = knob_position(n, [&](const catalogue::ParamSpec& p) { return p.name.toStdString() == names[3]; });
    const std::string kept = n->param_mappings[size_t(fourth)].auto_name.toStdString();  // the name it already had
    EXPECT_EQ(expose(names[3]), Json({{"ok", true},
                                      {"exposed", {{"node_id", id}, {"param", names[3]}, {"automation_name", kept}, {"slot", 0}}}}));
    // Five signals: three exposures, one removal and the fourth exposure. Writing auto_id
    // directly, as above, sends none.
    EXPECT_EQ(mapped.count(), 5);

    struct Case {
        Json extra;
        std::string error;
    };
    // Slots run from 0 to 511, so 512 is the first one refused. Slot 1 still belongs to the second
    // knob, and the error says who holds it. The refusals leave the first knob unexposed, so the
    // call after the loop can start afresh.
    const std::vector<Case> cases = {
        {{{"slot", 512}}, "auto_id must be -1 (unassigned) or in [0, 512)"},
        {{{"slot", "two"}}, "expose_param slot must be an integer"},
        {{{"slot", 1}}, "slot 1 already assigned to " + n->name.toStdString() + " / "},
        {{{"name", 5}}, "expose_param name must be a string"},
    };
    for (const Case& c : cases) {
        const Json r = expose(names[0], c.extra);
        ASSERT_TRUE(r.contains("error")) << c.extra.dump();
        EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << r.dump();
    }
    // Slot -1 exposes the knob without giving it a slot, and the automation name is trimmed before
    // it is stored.
    EXPECT_EQ(expose(names[0], {{"slot", -1}, {"name", "  Cutoff  "}})["exposed"],
              Json({{"node_id", id}, {"param", names[0]}, {"automation_name", "Cutoff"}, {"slot", -1}}));
    EXPECT_EQ(call("expose_param", {{"node_id", id}, {"param_name", "Nope"}})["error"], "node has no param named 'Nope'");
    // Not exposed: still a success and still announced.
    const int before = mapped.count();
    EXPECT_EQ(call("unexpose_param", {{"node_id", id}, {"param_name", names[3]}}),
              Json({{"ok", true}, {"unexposed", {{"node_id", id}, {"param", names[3]}}}}));
    // The second removal finds nothing to do, and still counts towards the two extra signals
    // checked below.
    EXPECT_EQ(call("unexpose_param", {{"node_id", id}, {"param_name", names[3]}})["ok"], true);
    EXPECT_EQ(mapped.count(), before + 2);
}

TEST_F(PatchWriterTest, GroupIntoCapsuleReportsTheBoundaryAndRefusesMixedScenes) {
    using catalogue::PortType;
    ModuleNode* a = add_where([](const Blueprint& b) { return has_port(b.outlets, PortType::Audio); });
    // This module is grouped along with the first but has no cable, so it must not show up in the
    // list of cut connections.
    ModuleNode* b = add(a->base_name, 10300, 10000);
    ModuleNode* c = add_where([](const Blueprint& bp) { return has_port(bp.inlets, PortType::Audio); });
    ASSERT_TRUE(a && b && c);
    auto first_audio = [](const QList<nodes::PortItem*>& ports) {
        for (int i = 0; i < ports.size(); ++i)
            if (ports[i]->port_type == "audio") return i;
        return -1;
    };
    // The one cable runs from a module that will be grouped to one that stays outside, so it
    // crosses the boundary and grouping has to cut it.
    ASSERT_TRUE(call("connect", {{"src_id", a->node_id}, {"out_port", first_audio(a->outlet_ports)},
                                 {"dst_id", c->node_id}, {"in_port", first_audio(c->inlet_ports)}})
                    .contains("ok"));
    // Grouping re-creates the modules inside: only ids and names outlive it.
    const int ia = a->node_id, ib = b->node_id;
    const std::string a_name = a->name.toStdString();
    const Json r = call("group_into_capsule", {{"node_ids", Json::array({ia, ib})}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ASSERT_TRUE(r["capsule_id"].is_number_integer());
    EXPECT_TRUE(canvas->active_node_index.at(r["capsule_id"].get<int>())->is_capsule);
    EXPECT_EQ(r["grouped"], Json::array({ia, ib}));
    EXPECT_EQ(r["disconnected"], Json::array({{{"inside", a_name}, {"outside", c->name.toStdString()}}}));
    EXPECT_EQ(r["note"], "boundary cables were cut by grouping; add Capsule In/Out inside and re-wire if those signals are needed");
    // The grouped modules kept their ids inside the capsule.
    ModuleNode* inner = canvas->active_node_index.at(ia);
    EXPECT_NE(inner->scene(), canvas->current_scene());

    // The two modules now lie in different scenes. The error names the one that is not in the
    // current view, so the other id in the list is not at fault.
    EXPECT_EQ(call("group_into_capsule", {{"node_ids", Json::array({c->node_id, inner->node_id})}}),
              Json({{"error", "node " + std::to_string(inner->node_id) +
                                  " isn't in the current view — enter the capsule/scene that contains it (or select "
                                  "nodes from one scene) before grouping"}}));
    ModuleNode* out = add("Audio Output");
    // No capsule comes out of grouping the Audio Output alone: the id is null, yet the reply is
    // not an error and still carries the note about cables.
    const Json none = call("group_into_capsule", {{"node_ids", Json::array({out->node_id})}});
    EXPECT_TRUE(none["capsule_id"].is_null()) << none.dump();
    EXPECT_EQ(none["note"], "no external cables were affected");
    EXPECT_EQ(call("group_into_capsule", {{"node_ids", Json::array()}}),
              Json({{"error", "group_into_capsule needs a non-empty list of node ids"}}));
}

TEST_F(PatchWriterTest, ViewToolsEnterExitHighlightWireModeAndFit) {
    // An empty canvas gives ok false with a note instead of an error, while leaving a capsule at
    // the top level counts as a success.
    EXPECT_EQ(call("fit_view_to_content", Json::object()),
              Json({{"ok", false}, {"framed", 0}, {"note", "nothing on the canvas to frame (it's empty)"}}));
    EXPECT_EQ(call("exit_capsule", Json::object()), Json({{"ok", true}, {"note", "already at the top level"}}));
    ModuleNode* cap = add("Capsule");
    ModuleNode* other = add("Capsule", 10400, 10000);
    // The view now shows the inside of the second capsule, so the first one, at the root, is out
    // of view and the highlight below cannot centre on it.
    EXPECT_EQ(call("enter_capsule", {{"capsule_id", other->node_id}}),
              Json({{"ok", true}, {"entered", {{"id", other->node_id}, {"name", other->name.toStdString()}}}}));
    EXPECT_EQ(canvas->current_scene(), static_cast<nodes::CapsuleNode*>(other)->inner_scene);
    EXPECT_EQ(call("highlight_module", {{"node_id", cap->node_id}}),
              Json({{"ok", true}, {"node", {{"id", cap->node_id}, {"name", cap->name.toStdString()}}}, {"centered", false},
                    {"where", "inside a capsule (open it to see the node)"}}));
    EXPECT_EQ(call("exit_capsule", Json::object()), Json({{"ok", true}, {"note", "moved up one level"}}));
    EXPECT_EQ(call("highlight_module", {{"node_id", cap->node_id}})["where"], "current view");
    EXPECT_TRUE(cap->isSelected());
    EXPECT_EQ(call("fit_view_to_content", Json::object())["where"], "current view");

    // The tool sets the mode on the toolbar and on the canvas, but the toolbar must not announce
    // it as a change of its own, which is why the count stays at 0.
    QSignalSpy toolbar_changes(tool->toolbar, &MainToolbar::wire_mode_changed);
    EXPECT_EQ(call("set_wire_mode", {{"mode", " Hide "}}),
              Json({{"ok", true}, {"wire_mode", "hide"},
                    {"note", "all cables hidden; new connections are blocked until you set it back to show"}}));
    EXPECT_EQ(tool->toolbar->get_wire_mode(), "hide");
    EXPECT_EQ(canvas->wire_mode, "hide");
    EXPECT_EQ(toolbar_changes.count(), 0);
    EXPECT_EQ(call("set_wire_mode", {{"mode", "loud"}}),
              Json({{"error", "unknown wire mode 'loud' — use 'show', 'hide', or 'solo'"}}));
    EXPECT_EQ(call("enter_capsule", {{"capsule_id", 9876}}),
              Json({{"error", "no node with id 9876 in the current patch"}}));
}

TEST_F(PatchWriterTest, CaptureAndListScreenshotsThroughTheMainTool) {
    EXPECT_EQ(call("capture_canvas", Json::object()),
              Json({{"error", "nothing on the canvas to capture (the scene is empty)"}}));
    add("Capsule");
    const Json shot = call("capture_canvas", {{"name", "first look"}});
    ASSERT_TRUE(shot.contains("ok")) << shot.dump();
    EXPECT_EQ(shot["file"], "first look.png");
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(shot["path"].get<std::string>())));
    // The file exists from the call above, so this one is skipped and gives back the same path.
    // Next, a skip_if_exists of 0 counts as false and the capture is made again.
    EXPECT_EQ(call("capture_canvas", {{"name", "first look"}, {"skip_if_exists", true}}),
              Json({{"ok", true}, {"skipped", true}, {"existed", true}, {"path", shot["path"]}, {"file", "first look.png"}}));
    EXPECT_FALSE(call("capture_canvas", {{"name", "first look"}, {"skip_if_exists", 0}}).contains("skipped"));
    // The repeated capture used the same name, so the list still has one entry, given without the
    // file extension. The count also requires that no screenshot was there before the test began.
    EXPECT_EQ(call("list_screenshots", Json::object()),
              Json({{"ok", true}, {"screenshots", Json::array({"first look"})}, {"count", 1}}));
    EXPECT_EQ(claude::dispatch("list_screenshots", Json::object(), nullptr, schema()),
              Json({{"error", "internal: screenshot listing is unavailable (no app reference)"}}));
}

TEST_F(PatchWriterTest, SetParamPicksTheCurrentModesControlOrTheOneParamIndexNames) {
    // A module with two knobs of one name, each shown in another mode.
    auto gated_pair = [](const Blueprint& b) {
        for (size_t i = 0; i < b.params.size(); ++i)
            for (size_t j = i + 1; j < b.params.size(); ++j)
                if (b.params[i].name == b.params[j].name && b.params[i].widget == WidgetKind::Knob &&
                    b.params[j].widget == WidgetKind::Knob && !b.params[i].show_if.empty() && !b.params[j].show_if.empty())
                    return true;
        return false;
    };
    ModuleNode* n = add_where(gated_pair);
    ASSERT_NE(n, nullptr);
    int first = -1, second = -1;
    // Finds the live positions of such a pair, with one index for the knobs and the blueprint's
    // params. The break leaves the inner loop, and the test on second then ends the outer one, so
    // the first pair found is kept.
    for (int i = 0; i < n->knobs.size() && second < 0; ++i)
        for (int j = i + 1; j < n->knobs.size(); ++j)
            if (n->knobs[i]->name == n->knobs[j]->name && gated_pair(*n->blueprint) &&
                !n->blueprint->params[size_t(i)].show_if.empty() && !n->blueprint->params[size_t(j)].show_if.empty() &&
                n->blueprint->params[size_t(i)].widget == WidgetKind::Knob &&
                n->blueprint->params[size_t(j)].widget == WidgetKind::Knob) {
                first = i;
                second = j;
                break;
            }
    ASSERT_GE(second, 0);
    const std::string name = n->knobs[first]->name.toStdString();
    // Evaluates the condition of the first knob against the module's present values. If it does
    // not hold, the second knob is taken as the one on show.
    const bool first_shown = n->condition_holds(n->blueprint->params[size_t(first)].show_if);
    const int current = first_shown ? first : second, other = first_shown ? second : first;
    const double before_other = faces::_as_float(n->knobs[other]->current_value());
    auto* knob = qobject_cast<faces::NodeKnob*>(n->knobs[current]);
    ASSERT_NE(knob, nullptr);
    // The middle of the range lies inside the limits, and it is made whole for an integer knob, so
    // the tool has nothing to adjust: a range of 0 to 5 gives 2.5, which std::round turns into 3.
    const double wanted = knob->is_int ? std::round((knob->min_val + knob->max_val) / 2) : (knob->min_val + knob->max_val) / 2;
    const Json r = call("set_param", {{"node_id", n->node_id}, {"param_name", name}, {"value", wanted}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["param_index"], current);
    EXPECT_DOUBLE_EQ(faces::_as_float(n->knobs[current]->current_value()), wanted);
    // The knob with the same name in the other mode must keep its value; otherwise a change made
    // now would surface when the mode is switched.
    EXPECT_DOUBLE_EQ(faces::_as_float(n->knobs[other]->current_value()), before_other);

    auto* other_knob = qobject_cast<faces::NodeKnob*>(n->knobs[other]);
    ASSERT_NE(other_knob, nullptr);
    // With param_index the choice no longer depends on the mode, so the knob that is not on show
    // takes the value. Its own maximum is used, because the two ranges may differ.
    const Json picked = call("set_param", {{"node_id", n->node_id}, {"param_name", name}, {"value", other_knob->max_val},
                                           {"param_index", other}});
    ASSERT_TRUE(picked.contains("ok")) << picked.dump();
    EXPECT_EQ(picked["param_index"], other);
    EXPECT_DOUBLE_EQ(faces::_as_float(n->knobs[other]->current_value()), other_knob->max_val);
}

}  // namespace
}  // namespace duderev::test
