// The module save dictionary, randomize, reset, the inlet mask, capsule port
// sync, header hit boxes and an offscreen render.
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_text_controls.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::test {
namespace {

using Json = nlohmann::ordered_json;

class NodesSerializeTest : public QtFixture {};

// ordered_json iterates in insertion order, so the result shows the order in which serialize()
// wrote the keys. A plain nlohmann::json would hand them back sorted and hide a change of order.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST_F(NodesSerializeTest, ParameterEntriesKeepTheirKeyOrder) {
    auto vca = make_node("VCA");
    const Json saved = vca->serialize();
    // Mode and Response combos, then the Bias knob.
    EXPECT_EQ(keys_of(saved["params"][0]), (std::vector<std::string>{"name", "val", "engine_idx"}));
    // A knob entry has its range, taper and clip keys between val and engine_idx, while a combo
    // entry goes straight from val to engine_idx.
    EXPECT_EQ(keys_of(saved["params"][2]),
              (std::vector<std::string>{"name", "min", "max", "val", "log", "is_int", "clip_min",
                                        "clip_max", "engine_idx"}));
    // Place in the params array and engine_idx are independent: Bias is third in the array with
    // engine index 0, and the first combo has engine index 2.
    EXPECT_EQ(saved["params"][2]["engine_idx"], 0);
    EXPECT_EQ(saved["params"][0]["engine_idx"], 2);
    EXPECT_EQ(keys_of(saved["mappings"][0]),
              (std::vector<std::string>{"base_name", "auto_expose", "auto_name", "auto_id",
                                        "preset_bind", "engine_idx"}));
    // mappings runs parallel to params, so slot 2 belongs to Bias in both arrays. Its auto_name is
    // the module name, a space and the parameter name.
    EXPECT_EQ(saved["mappings"][2]["auto_name"], "VCA Bias");
    EXPECT_EQ(saved["mappings"][2]["engine_idx"], 0);
    EXPECT_EQ(saved["inlets"][1], (Json{{"name", "Mod"}, {"type", "control"}}));
}

// A single paged control spreads over nine entries: eight pages of text, then the number of the
// active page. Loading goes the other way, one named entry at a time through
// apply_serialized_entry.
TEST_F(NodesSerializeTest, TextBookSavesNineEntries) {
    auto book = make_node("Text Book");
    auto* paged = qobject_cast<faces::NodePagedText*>(book->knobs[0]);
    ASSERT_NE(paged, nullptr);
    paged->apply_serialized_entry("Page 3", "third");
    paged->apply_serialized_entry("Active Page", 3);
    // A name that is neither a page nor the active page index is turned down with false, which
    // tells the caller that the entry was not used.
    EXPECT_FALSE(paged->apply_serialized_entry("Book", "x"));
    const Json params = book->serialize()["params"];
    ASSERT_EQ(params.size(), 9u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(params[i]["name"], "Page " + std::to_string(i + 1));
        EXPECT_EQ(params[i]["widget"], "text_page");
        // All eight page entries repeat the engine index of the one control they come from, so
        // that index cannot tell the pages apart; only the name does.
        EXPECT_EQ(params[i]["engine_idx"], book->knobs[0]->engine_idx);
    }
    // Page names count from 1 and array slots from 0, so "Page 3" sits in slot 2.
    EXPECT_EQ(params[2]["val"], "third");
    EXPECT_EQ(params[8]["name"], "Active Page");
    EXPECT_EQ(params[8]["val"], 3);
    EXPECT_EQ(params[8]["widget"], "page_index");
    // The control's value is the text of the active page, not its number: Active Page 3 selects
    // "third". The stored page number therefore counts from 1 as well.
    EXPECT_EQ(paged->current_value().toString(), "third");
}

TEST_F(NodesSerializeTest, AudioStreamInSavesPowerOff) {
    auto stream = make_node("Audio Stream In");
    // Power is switched on in the live control first, so the 0.0 expected below can only come from
    // serialize() replacing the value on its way out. The last check shows that the control itself
    // stays at 1.0.
    stream->knobs[0]->update_value_external(1.0);
    const Json params = stream->serialize()["params"];
    EXPECT_EQ(params[0]["name"], "Power");
    EXPECT_EQ(params[0]["val"], 0.0);
    EXPECT_EQ(params[3]["widget"], "string_combo");
    // Other modules save a live button as it is.
    EXPECT_EQ(stream->knobs[0]->current_value().toDouble(), 1.0);
}

TEST_F(NodesSerializeTest, IconOnlyAndMidiPickerEntries) {
    const Json out = make_node("Audio Output")->serialize();
    ASSERT_EQ(out["params"].size(), 1u);
    // An icon has no engine parameter, so its engine_idx is written as null rather than left out
    // or set to a number.
    EXPECT_EQ(out["params"][0], (Json{{"widget", "icon"}, {"icon", "fa5s.volume-up"}, {"engine_idx", nullptr}}));
    // The icon still gets a mapping entry, which keeps mappings the same length as params.
    EXPECT_EQ(out["mappings"].size(), 1u);

    auto raw = make_node("MIDI In Raw");
    // The picker is found by its type, so the test doesn't depend on its place in the module. Knob
    // position and params position agree here because each control before it writes one entry.
    int picker_pos = -1;
    for (int i = 0; i < raw->knobs.size(); ++i)
        if (qobject_cast<faces::NodeMidiPicker*>(raw->knobs[i])) picker_pos = i;
    ASSERT_GE(picker_pos, 0);
    Json entry = raw->serialize()["params"][picker_pos];
    // With no port chosen the key is missing altogether, not present with an empty string, and the
    // value is -1.
    EXPECT_FALSE(entry.contains("port_name"));
    EXPECT_EQ(entry["val"], -1.0);
    // The cast needs no check because picker_pos was set only where qobject_cast had succeeded.
    // Setting the name field alone is enough for the next serialize() to write port_name.
    static_cast<faces::NodeMidiPicker*>(raw->knobs[picker_pos])->selected_port_name = "Port A";
    EXPECT_EQ(raw->serialize()["params"][picker_pos]["port_name"], "Port A");
}

TEST_F(NodesSerializeTest, ReassertHardwareLinksReannouncesMidiPorts) {
    auto raw = make_node("MIDI In Raw");
    faces::NodeMidiPicker* picker = nullptr;
    for (auto* c : raw->knobs)
        if (auto* p = qobject_cast<faces::NodeMidiPicker*>(c)) picker = p;
    ASSERT_NE(picker, nullptr);
    // The value is set before the spy is attached, so the one recorded signal must come from
    // reassert_hardware_links(). It repeats the present value although nothing has changed.
    picker->update_value_external(2.0);
    QSignalSpy spy(picker, &faces::FaceControl::midiPortChanged);
    raw->reassert_hardware_links();
    ASSERT_EQ(spy.count(), 1);
    // The signal carries the control's position p_idx first and the port value second.
    EXPECT_EQ(spy[0][0].toInt(), picker->p_idx);
    EXPECT_EQ(spy[0][1].toDouble(), 2.0);
}

TEST_F(NodesSerializeTest, RandomizeRoundsIntegersAndKeepsClipPairsApart) {
    // The poly voice allocator carries Min/Max Key and Min/Max Vel integer pairs.
    const catalogue::Blueprint* bp = nullptr;
    // The entry is picked by the parameters it has rather than by its name. The loop has no break,
    // so the last match in the catalogue wins.
    for (const catalogue::Blueprint* b : catalogue::all_blueprints())
        if (b->param_named("Min Key") && b->param_named("Max Key") && b->param_named("Min Vel")) bp = b;
    ASSERT_NE(bp, nullptr);
    auto node = make_node(*bp);
    auto knob = [&](const char* n) { return qobject_cast<faces::NodeKnob*>(node->control_named(n)); };
    // Only Min Key is watched. Its signal count at the end shows how often one randomize pass
    // announces a single control.
    QSignalSpy spy(knob("Min Key"), &faces::FaceControl::valueChanged);
    // A fixed seed gives the same draws on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        node->randomize_parameters(rng);
        for (const char* n : {"Min Key", "Max Key", "Min Vel", "Max Vel"}) {
            const double v = knob(n)->value;
            // An integer knob still stores a double, so comparing it with its own rounded value is
            // what proves that no fraction is left.
            EXPECT_EQ(v, std::round(v)) << n;
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 127);
        }
        // Key and velocity are separate pairs and each must stay ordered by itself. Independent
        // draws would soon put a minimum above its maximum within 200 rounds.
        EXPECT_LE(knob("Min Key")->value, knob("Max Key")->value);
        EXPECT_LE(knob("Min Vel")->value, knob("Max Vel")->value);
    }
    // One signal per round: putting a pair in order must not announce Min Key a second time, and
    // no round may leave it unannounced.
    EXPECT_EQ(spy.count(), 200);
}

TEST_F(NodesSerializeTest, RandomizeSkipsLockedControlsAndDrawsLogKnobsLogUniformly) {
    // One control of each kind that matters: a button, a knob marked no_random, a log knob whose
    // range starts at 0, and a text field. Only the log knob may change.
    std::vector<catalogue::ParamSpec> params = {
        catalogue::button("Power", catalogue::kAutoIndex, 0),
        catalogue::knob("Locked", catalogue::kAutoIndex, 0.5, 0, 1).no_random(),
        catalogue::knob("Freq", catalogue::kAutoIndex, 10, 0, 1000).log_taper(),
        catalogue::line_edit("Host", catalogue::kAutoIndex, "a"),
    };
    auto node = make_node(synthetic(params));
    std::mt19937 rng(3);
    int below_31 = 0;
    for (int i = 0; i < 400; ++i) {
        node->randomize_parameters(rng);
        const double f = qobject_cast<faces::NodeKnob*>(node->knobs[2])->value;
        // A logarithmic draw can't start at 0, so the range 0..1000 is drawn from 1 upward.
        EXPECT_GE(f, 1.0);
        EXPECT_LE(f, 1000.0);
        // The midpoint of 1..1000 on a log scale is the square root of 1000, about 31.6. Some 200
        // of the 400 draws should fall below it; a linear draw would put only about 12 there.
        below_31 += f < 31.6 ? 1 : 0;  // half of the log range 1..1000
    }
    // The standard deviation for 400 even draws is 10, so the limits 150 and 250 lie five
    // deviations from the expected 200.
    EXPECT_GT(below_31, 150);
    EXPECT_LT(below_31, 250);
    EXPECT_EQ(node->knobs[0]->current_value().toDouble(), 0.0);
    EXPECT_EQ(node->knobs[1]->current_value().toDouble(), 0.5);
    EXPECT_EQ(node->knobs[3]->current_value().toString(), "a");
}

TEST_F(NodesSerializeTest, ResetAnnouncesOnlyChangedControls) {
    auto vca = make_node("VCA");
    QSignalSpy bias(vca->knobs[2], &faces::FaceControl::valueChanged);
    QSignalSpy mode(vca->knobs[0], &faces::FaceControl::valueChanged);
    // update_value_external() changes the knob without emitting valueChanged. The count of 1 below
    // depends on that, since the spy is already attached.
    vca->knobs[2]->update_value_external(0.3);
    vca->reset_parameters();
    ASSERT_EQ(bias.count(), 1);
    // The first argument is the control's position in knobs, 2 for Bias, not its engine index,
    // which is 0.
    EXPECT_EQ(bias[0][0].toInt(), 2);
    EXPECT_DOUBLE_EQ(bias[0][1].toDouble(), 0.0);
    // Mode was at its default all along, so the reset passes over it without a signal.
    EXPECT_EQ(mode.count(), 0);
}

TEST_F(NodesSerializeTest, InletMaskFollowsTheLivePorts) {
    auto vca = make_node("VCA");
    // Bit i stands for inlet i and is set when that inlet doesn't carry audio. VCA has audio at 0
    // and the control inlet Mod at 1, which gives 0b10.
    EXPECT_EQ(vca->non_signal_in_mask(), 0b10u);
    // A reshaped port list is what the engine buffers see.
    nodes::node_services().reshape_ports = [](int type, const std::vector<nodes::ParamEntry>&)
        -> std::optional<std::pair<nodes::PortList, nodes::PortList>> {
        // nullopt leaves the ports of a type as the catalogue lists them; a pair replaces inlets
        // and outlets together.
        if (type != nodes::VCA_TYPE) return std::nullopt;
        return std::make_pair(nodes::PortList{catalogue::audio("L"), catalogue::audio("R"), catalogue::control("Mod")},
                              nodes::PortList{catalogue::audio("L"), catalogue::audio("R")});
    };
    auto stereo = make_node("VCA");
    // The hook is shared by all nodes, so it is cleared as soon as the node is built. Doing it
    // ahead of the ASSERT matters, because a failed ASSERT leaves the test at once and the hook
    // would stay set for later tests.
    nodes::node_services().reshape_ports = nullptr;
    ASSERT_EQ(stereo->inlet_ports.size(), 3);
    // Mod has moved from inlet 1 to inlet 2, and the mask follows it from 0b10 to 0b100.
    EXPECT_EQ(stereo->non_signal_in_mask(), 0b100u);
    EXPECT_EQ(stereo->serialize()["inlets"].size(), 3u);
}

TEST_F(NodesSerializeTest, CapsulePortsFollowInnerIoModules) {
    auto owned = make_node("Capsule");
    auto* capsule = static_cast<nodes::CapsuleNode*>(owned.get());
    // The inner modules are released from their unique_ptr because addItem() hands them to the
    // inner scene, which then owns them.
    auto* lower = make_node("Capsule In").release();
    auto* upper = make_node("Capsule In").release();
    auto* midi = make_node("Capsule MIDI In").release();
    auto* out = make_node("Capsule Out").release();
    for (auto* n : {lower, upper, midi, out}) capsule->inner_scene->addItem(n);
    // Lower is added first but placed further down. Ports are ordered by vertical position, so y
    // 40, 100 and 300 give Upper, the other Capsule In, then MIDI.
    lower->setPos(0, 100);
    upper->setPos(0, 40);
    midi->setPos(0, 300);
    upper->set_custom_name("Upper");
    capsule->sync_ports();
    ASSERT_EQ(capsule->inlet_ports.size(), 3);
    EXPECT_EQ(capsule->inlet_ports[0]->port_name, "Upper");
    // inner_node_id ties a capsule port to the module inside that it stands for.
    EXPECT_EQ(*capsule->inlet_ports[0]->inner_node_id, upper->node_id);
    EXPECT_EQ(capsule->inlet_ports[2]->port_type, "midi");
    ASSERT_EQ(capsule->outlet_ports.size(), 1);

    // Renaming relabels in place; the index and wires stay.
    nodes::PortItem* first = capsule->inlet_ports[0];
    upper->set_custom_name("Renamed");
    EXPECT_EQ(capsule->inlet_ports[0], first);
    EXPECT_EQ(first->port_name, "Renamed");

    // Moving alone changes nothing until the next sync.
    upper->setPos(0, 200);
    EXPECT_EQ(capsule->inlet_ports[0], first);
    capsule->sync_ports();
    // Upper now lies at y 200, between 100 and 300, so its port takes index 1. It is the same
    // PortItem as before, moved rather than rebuilt, so wires that point to it stay valid.
    EXPECT_EQ(capsule->inlet_ports[1], first);

    // Deleting the Capsule Out removes its outlet and the wires on it.
    QGraphicsScene root;
    // The capsule goes to the root scene, which deletes it at the end of the test. The raw capsule
    // pointer stays usable until then.
    root.addItem(owned.release());
    auto* outer = new nodes::WireItem(capsule->outlet_ports[0]);
    root.addItem(outer);
    // The wire is entered in the port's list by hand, because that list is where the sync finds
    // what hangs on the outlet.
    capsule->outlet_ports[0]->wires.push_back(outer);
    // removeItem() gives ownership back to the caller, so the module must be deleted here. The
    // capsule learns of it only at the next sync_ports().
    capsule->inner_scene->removeItem(out);
    delete out;
    capsule->sync_ports();
    EXPECT_TRUE(capsule->outlet_ports.isEmpty());
    EXPECT_TRUE(root.items().size() > 0);
    for (QGraphicsItem* item : root.items()) EXPECT_EQ(dynamic_cast<nodes::WireItem*>(item), nullptr);
}

TEST_F(NodesSerializeTest, HeaderHitBoxesAfterPaint) {
    QGraphicsScene scene;
    RecordingHost view(&scene);
    auto* vca = make_node("VCA").release();
    scene.addItem(vca);
    // Before the first paint only the flip cell reacts.
    EXPECT_FALSE(vca->handle_header_press(QPointF(vca->width - 45, 10)));
    QImage image(800, 400, QImage::Format_ARGB32);
    QPainter p(&image);
    // Rendering the scene paints the node, and that paint records the left edge of each header
    // cell.
    scene.render(&p);
    p.end();
    const double w = vca->width;
    EXPECT_EQ(vca->hit_boxes[nodes::ModuleNode::Reveal], w - 60);
    EXPECT_EQ(vca->hit_boxes[nodes::ModuleNode::Dice], w - 90);
    EXPECT_EQ(vca->hit_boxes[nodes::ModuleNode::Reset], w - 120);
    EXPECT_EQ(vca->hit_boxes[nodes::ModuleNode::Browse], w - 150);
    EXPECT_EQ(vca->hit_boxes[nodes::ModuleNode::Back], w - 240);
    double avail = 0;
    vca->elided_title(&avail);
    // The title starts 10 units in and here ends 245 before the right edge, 5 short of the Back
    // cell at w - 240.
    EXPECT_DOUBLE_EQ(avail, w - 245 - 10);
    // With every header feature the title ends 275 units before the right edge.
    vca->is_exportable = false;
    // 200 wide letters can't fit in the header, so the title must be cut and end in an ellipsis,
    // U+2026.
    vca->name = QString(200, 'W');
    const QString title = vca->elided_title(&avail);
    EXPECT_DOUBLE_EQ(avail, w - 275 - 10);
    EXPECT_TRUE(title.endsWith(QChar(0x2026)));
    vca->is_exportable = true;
    vca->name = "VCA";
    // Cells are 30 wide: w - 120.1 is still inside Browse, which runs from w - 150 to w - 120. The
    // next press lands exactly on the left edge of Back, which belongs to the cell.
    EXPECT_TRUE(vca->handle_header_press(QPointF(w - 150 + 29.9, 5)));
    EXPECT_TRUE(vca->handle_header_press(QPointF(w - 240, 5)));
    EXPECT_EQ(view.snapshot_calls, (std::vector<QString>{"browse", "back"}));
    // A press on the title is not consumed; false tells the caller so.
    EXPECT_FALSE(vca->handle_header_press(QPointF(20, 5)));
    EXPECT_TRUE(vca->handle_header_press(QPointF(w - 1, 5)));
    EXPECT_TRUE(vca->is_flipped);
    EXPECT_EQ(vca->elided_title(), "VCA (App Layer)");
}

TEST_F(NodesSerializeTest, GridSnapHalvesGoToEven) {
    QGraphicsScene scene;
    RecordingHost view(&scene);
    view.grid = 20;
    auto* node = make_node("VCA").release();
    scene.addItem(node);
    node->setPos(30, 51);
    // 30 / 20 is 1.5, a tie that goes to the even 2 and gives 40; 51 / 20 is 2.55 and rounds to 3,
    // giving 60.
    EXPECT_EQ(node->pos(), QPointF(40, 60));
    node->setPos(10, 9);
    // 10 / 20 is 0.5, and this tie goes down to the even 0. Rounding halves up would give 20.
    EXPECT_EQ(node->pos(), QPointF(0, 0));
    // While the host restores, positions are taken as they come, so saved nodes land exactly where
    // they were even off the grid.
    view.restoring = true;
    node->setPos(33, 7);
    EXPECT_EQ(node->pos(), QPointF(33, 7));
}

TEST_F(NodesSerializeTest, RenderNodesOffscreen) {
    QGraphicsScene scene;
    QList<nodes::ModuleNode*> shown;
    double x = 20;
    for (const char* name : {"VCA", "Audio Output", "Virtual Keyboard", "MIDI In Raw"}) {
        auto* n = make_node(name).release();
        scene.addItem(n);
        n->setPos(x, 20);
        x += n->width + 40;
        shown.push_back(n);
    }
    shown[1]->is_poly = true;
    shown[0]->setSelected(true);
    // x has grown by each node's width plus a gap of 40, so the image holds the whole row. Source
    // and target rectangles are equal, so one scene unit is one pixel.
    QImage image(int(x), 360, QImage::Format_ARGB32);
    image.fill(QColor("#000000"));
    QPainter p(&image);
    scene.render(&p, QRectF(0, 0, x, 360), QRectF(0, 0, x, 360));
    p.end();
    // The picture is written to disk only when this variable names a file; otherwise the pixel
    // checks are the whole test.
    const QString path = QString::fromUtf8(qgetenv("TOVRA_NODES_PNG"));
    if (!path.isEmpty()) image.save(path);
    // The body colour shows inside the VCA face, the header colour in its band.
    EXPECT_EQ(image.pixelColor(int(20 + 5), 20 + 80), node_constants::color("COLOR_BG_MID"));
    const QColor header = image.pixelColor(20 + 100, 20 + 22);
    // Only the blue channel is compared, with a margin of 30, so the header need not match the
    // palette colour exactly. The VCA was left mono, hence the mono colour.
    EXPECT_NEAR(header.blue(), node_constants::color("COLOR_MONO_AUDIO").blue(), 30);
}

}  // namespace
}  // namespace duderev::test
