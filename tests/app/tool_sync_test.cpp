// Graph and parameter sync against a fake engine that records every call:
// what reaches the engine, in which order, and what an unchanged republish
// leaves out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nodes_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"

using namespace duderev;
using namespace duderev::test;
using Calls = std::vector<std::string>;

namespace {

// Drives the tool's graph and parameter sync directly and compares the recorded engine calls. The
// base fixture builds a fresh tool and empties the recorder for each test, so a test clears the
// calls itself only between its own steps. Tests that go through a module's controls first
// register a node with place(); the others need nothing but published records. What the tool
// remembers from earlier syncs carries over within one test, so the order of the steps matters.
class ToolSyncTest : public FakeEngineToolFixture {
protected:
    void TearDown() override {
        // The canvas index holds bare pointers into live, so the entries go first, then the nodes,
        // and only then the tool in the base teardown. In another order the canvas could be left
        // pointing at destroyed nodes, or be gone before its index is cleaned.
        for (auto& [id, node] : live) tool->canvas->active_node_index.erase(id);
        live.clear();
        FakeEngineToolFixture::TearDown();
    }

    // Without arguments for them, a sync has no wires and an empty execution order.
    void sync(const Json& nodes, const Json& wires = Json::array(), const std::vector<int>& order = {}) {
        tool->_sync_cpp_graph(nodes, wires, order);
    }

    // A catalogue module the tool finds by id, as the canvas index holds it.
    nodes::ModuleNode* place(const QString& name, int id) {
        // The node is owned by live, while the canvas index and the caller get its bare address.
        // Moving the unique_ptr into the map leaves that address unchanged, so the pointer stored
        // just before the move stays valid until teardown.
        auto node = make_node(name);
        node->node_id = id;
        tool->canvas->active_node_index[id] = node.get();
        live[id] = std::move(node);
        return live[id].get();
    }
    // Gives the index that _sync_cpp_param expects for a placed node, which need not equal the
    // engine index seen in the recorded calls. An unknown control name throws, so the test fails
    // with that name instead of dereferencing null.
    static int p_idx_of(nodes::ModuleNode* node, const QString& control) {
        faces::FaceControl* c = node->control_named(control);
        if (!c) throw std::runtime_error("no control " + control.toStdString());
        return c->p_idx;
    }

    std::map<int, std::unique_ptr<nodes::ModuleNode>> live;
};

// ---- graph sync

TEST_F(ToolSyncTest, FirstSyncSendsEverythingAndAnUnchangedRepublishOnlyTheStructure) {
    // Node 1 covers each kind of value: two plain numbers, a text and a sample, plus poly, its own
    // port counts and a mask. Node 2 keeps the builder's defaults, which is why it is expected
    // with ports(2,2,2), mask(2,0) and set_poly(2,0).
    const Json nodes = Json::array({
        node_record(1, 10,
                    Json::array({param(0.5, 0), param(0.25, 1), param("hello", 2, "text"), sample("/s/a.wav", 3)}),
                    true, 2, 1, 4u),
        node_record(2, 20, Json::array({param(1.0, 0)})),
    });
    const Json wires = Json::array({wire_record(1, 0, 2, 0)});

    sync(nodes, wires, {1, 2});
    // The whole list is compared, so the order counts: each node is added and shaped before its
    // values arrive, and wires and execution order follow once both nodes exist. Numbers are
    // streamed as floats, so 1.0 reads as 1. The last 0 in add_wire is the default wire kind.
    EXPECT_EQ(FakeEngine::calls(), (Calls{
                                       "begin()",
                                       "add_node(1,10)",
                                       "ports(1,2,1)",
                                       "mask(1,4)",
                                       "set_param(1,0,0.5)",
                                       "set_param(1,1,0.25)",
                                       "set_param_string(1,2,hello)",
                                       "load_sample(1,/s/a.wav)",
                                       "set_poly(1,1)",
                                       "add_node(2,20)",
                                       "ports(2,2,2)",
                                       "mask(2,0)",
                                       "set_param(2,0,1)",
                                       "set_poly(2,0)",
                                       "clear_wires()",
                                       "add_wire(1,0,2,0,0)",
                                       "exec_order(1 2,2)",
                                       "published()",
                                   }));

    FakeEngine::calls().clear();
    // The same records again: parameters, text, sample and poly equal what was last sent and are
    // dropped, while nodes, ports, masks, wires and order are stated anew.
    sync(nodes, wires, {1, 2});
    EXPECT_EQ(FakeEngine::calls(), (Calls{
                                       "begin()",
                                       "add_node(1,10)",
                                       "ports(1,2,1)",
                                       "mask(1,4)",
                                       "add_node(2,20)",
                                       "ports(2,2,2)",
                                       "mask(2,0)",
                                       "clear_wires()",
                                       "add_wire(1,0,2,0,0)",
                                       "exec_order(1 2,2)",
                                       "published()",
                                   }));
}

TEST_F(ToolSyncTest, EmptyGraphSwitchesStreamsAndRecordersOffAnnouncesWiresThenClears) {
    // Types 900 and 902 are the ones that need switching off before removal; type 10 on node 7 is
    // the plain case. None of the three is placed in the canvas index. The second wire has kind 2
    // to show that the kind survives into the announcement.
    sync(Json::array({node_record(5, 900, Json::array({param(1.0, 0)})), node_record(6, 902),
                      node_record(7, 10, Json::array({param(0.3, 0)}))}),
         Json::array({wire_record(5, 0, 7, 0), wire_record(6, 0, 7, 1, 2)}), {5, 6, 7});
    FakeEngine::calls().clear();

    sync(Json::array(), Json::array(), {});
    // Each off call comes directly before the removal of its own node, while the engine still has
    // it. Wires are announced before clear_wires, and an empty order arrives as a null pointer
    // with count 0.
    EXPECT_EQ(FakeEngine::calls(), (Calls{
                                       "begin()",
                                       "stream_power(5,0)",
                                       "remove_node(5)",
                                       "record(6,0)",
                                       "remove_node(6)",
                                       "remove_node(7)",
                                       "announce(5,0,7,0,0)",
                                       "announce(6,0,7,1,2)",
                                       "clear_wires()",
                                       "exec_order(null,0)",
                                       "published()",
                                   }));
    // All three memories must be empty: a value left behind for a removed id would be taken as
    // already sent when that id returns.
    EXPECT_TRUE(tool->_active_cpp_nodes.empty());
    EXPECT_TRUE(tool->_active_cpp_params.empty());
    EXPECT_TRUE(tool->_active_cpp_wires.empty());

    // A node that comes back is a fresh module: it gets its values again.
    FakeEngine::calls().clear();
    // The value is the same 0.3 as before the removal, so set_param can only appear if the
    // remembered one was dropped.
    sync(Json::array({node_record(7, 10, Json::array({param(0.3, 0)}))}));
    EXPECT_EQ(FakeEngine::only({"set_param", "set_poly"}), (Calls{"set_param(7,0,0.3)", "set_poly(7,0)"}));
}

TEST_F(ToolSyncTest, OnlyVanishedWiresAreAnnouncedAndEachRecordIsAddedInListOrder) {
    // Two wires between the same nodes differ only in their ports, so telling them apart needs the
    // full record and not just the node pair.
    sync(Json::array({node_record(1, 10), node_record(2, 10)}),
         Json::array({wire_record(1, 0, 2, 0), wire_record(1, 1, 2, 1)}));
    FakeEngine::calls().clear();
    // The wire from port 0 is gone and the one from port 1 is listed twice. One announcement
    // results, and the duplicate is passed on as two add_wire calls, not merged.
    sync(Json::array({node_record(1, 10), node_record(2, 10)}),
         Json::array({wire_record(1, 1, 2, 1), wire_record(1, 1, 2, 1)}));
    EXPECT_EQ(FakeEngine::only({"announce", "clear_wires", "add_wire"}),
              (Calls{"announce(1,0,2,0,0)", "clear_wires()", "add_wire(1,1,2,1,0)", "add_wire(1,1,2,1,0)"}));
}

TEST_F(ToolSyncTest, ANodeThatReturnsWithAnotherTypeReceivesAllItsValuesAgain) {
    const Json params = Json::array({param(0.5, 0), param("txt", 1, "text"), sample("/s/b.wav", 2)});
    sync(Json::array({node_record(3, 10, params, true)}));
    FakeEngine::calls().clear();
    // Id and values are identical and only the type goes from 10 to 11, so comparing values alone
    // would send nothing to the new module.
    sync(Json::array({node_record(3, 11, params, true)}));
    EXPECT_EQ(FakeEngine::only({"add_node", "set_param", "set_param_string", "load_sample", "set_poly"}),
              (Calls{"add_node(3,11)", "set_param(3,0,0.5)", "set_param_string(3,1,txt)", "load_sample(3,/s/b.wav)",
                     "set_poly(3,1)"}));
}

TEST_F(ToolSyncTest, AKnobMoveReachesTheEngineOnceAndTheNextSyncDoesNotResendIt) {
    sync(Json::array({node_record(1, 10, Json::array({param(0.5, 0)}))}));
    FakeEngine::calls().clear();

    // Node 1 is not in the canvas index: the parameter index is the engine index.
    tool->_sync_cpp_param(1, 0, 0.75);
    // The full list holds a single call: a knob move goes out without the begin and published
    // calls that frame a graph sync.
    EXPECT_EQ(FakeEngine::calls(), (Calls{"set_param(1,0,0.75)"}));

    FakeEngine::calls().clear();
    // The record now carries the moved value, 0.75. It is skipped because the knob move stored
    // what it sent; had the memory still held 0.5, the sync would send it a second time.
    sync(Json::array({node_record(1, 10, Json::array({param(0.75, 0)}))}));
    EXPECT_TRUE(FakeEngine::only({"set_param"}).empty());
}

TEST_F(ToolSyncTest, AFailingSampleIsRetriedAndWarnedOnEverySyncUntilItLoads) {
    // The fake looks up the path argument alone and ignores the root, so this one entry makes both
    // the plain and the rooted load fail.
    FakeEngine::failing_paths() = {"/s/missing.wav"};
    const Json plain = Json::array({node_record(1, 122, Json::array({sample("/s/missing.wav", 15)}))});
    const Json rooted = Json::array({node_record(2, 122, Json::array({sample("/s/missing.wav", 15, "/lib")}))});
    // Each round publishes two graphs with different ids, so every switch also removes the other
    // node. Two rounds give two loads and two warnings per node.
    for (int round = 0; round < 2; ++round) {
        sync(plain);
        sync(rooted);
    }
    EXPECT_EQ(FakeEngine::only({"load_sample", "load_sample_rooted"}),
              (Calls{"load_sample(1,/s/missing.wav)", "load_sample_rooted(2,/lib,/s/missing.wav)",
                     "load_sample(1,/s/missing.wav)", "load_sample_rooted(2,/lib,/s/missing.wav)"}));
    EXPECT_EQ(bundle->count_containing("Sample failed to load on node 1: '/s/missing.wav' — not found / "
                                       "unresolved; will retry on next graph sync.",
                                       "WARN"),
              2);
    EXPECT_EQ(bundle->count_containing("Sample failed to load on node 2: '/s/missing.wav' (root '/lib') — not "
                                       "found / unresolved; will retry on next graph sync.",
                                       "WARN"),
              2);

    FakeEngine::failing_paths().clear();
    FakeEngine::calls().clear();
    // With the path loading again, the first sync loads the sample and the second finds it
    // remembered as sent, so two syncs make one call.
    sync(plain);
    sync(plain);
    EXPECT_EQ(FakeEngine::only({"load_sample"}), (Calls{"load_sample(1,/s/missing.wav)"}));
}

TEST_F(ToolSyncTest, OscModulesAreResyncedOnEverySync) {
    // Node 5 has type 10 and must get no osc_sync. The calls are not cleared between the two
    // syncs, so node 4 shows up once for each although its record never changed.
    const Json nodes = Json::array({node_record(4, 600, Json::array({param(1.0, 0)})), node_record(5, 10)});
    sync(nodes);
    sync(nodes);
    EXPECT_EQ(FakeEngine::only({"osc_sync"}), (Calls{"osc_sync(4)", "osc_sync(4)"}));
}

TEST_F(ToolSyncTest, MissingNodeFunctionsSkipTheNodePassButTheIdsAreHeld) {
    // Stands for an engine library without this function; the pointer is null, so the sync has to
    // test it before calling. The id is still remembered, which is what lets the empty graph
    // afterwards send remove_node(8).
    tool->engine_lib->engine_add_node = nullptr;
    sync(Json::array({node_record(8, 10, Json::array({param(0.5, 0)}))}));
    EXPECT_TRUE(FakeEngine::only({"add_node", "set_param", "set_poly"}).empty());
    EXPECT_EQ(tool->_active_cpp_nodes, std::set<int>{8});
    sync(Json::array());
    EXPECT_EQ(FakeEngine::only({"remove_node"}), (Calls{"remove_node(8)"}));
}

// A sequencer's data model, settable from the test.
class FixedSequence : public nodes::SequencerModel {
public:
    // Public so that a test can swap the blob in place, without going through load_data or any
    // signal.
    nodes::Sequence data{1, 2, 3};
    nodes::Sequence get_data() const override { return data; }
    std::optional<bool> load_data(const nodes::Sequence& d) override {
        data = d;
        return true;
    }
};

TEST_F(ToolSyncTest, ASequenceIsSentOnlyWhenItsBlobChanged) {
    // Built by hand instead of with place(), because the node needs its own type and a sequencer
    // model. The type 353 matches the one in the published record.
    catalogue::Blueprint bp = synthetic({});
    bp.type = 353;
    auto node = make_node(bp);
    node->node_id = 9;
    // The node takes ownership through sequencer_model; the bare pointer is kept only to change
    // the data later and is valid while the node is in live.
    auto* model = new FixedSequence;
    node->sequencer_model.reset(model);
    tool->canvas->active_node_index[9] = node.get();
    live[9] = std::move(node);

    const Json nodes = Json::array({node_record(9, 353)});
    // Five pushes are offered and two get through: 1 2 3 comes from two graph syncs and one direct
    // push, then 4 5 from one of each. Both routes must therefore share one memory of the last
    // blob sent.
    sync(nodes);
    sync(nodes);
    // The canvas pushes every sequencer after each publication as well.
    tool->_sync_cpp_sequence(9, model->data);
    model->data = {4, 5};
    sync(nodes);
    tool->_sync_cpp_sequence(9, model->data);
    EXPECT_EQ(FakeEngine::only({"update_sequence"}), (Calls{"update_sequence(9,1 2 3)", "update_sequence(9,4 5)"}));
}

TEST_F(ToolSyncTest, UndoingBackToAnEarlierTextSendsThatTextAgain) {
    const Json with_a = Json::array({node_record(1, 360, Json::array({param("code A", 8, "text")}))});
    const Json with_b = Json::array({node_record(1, 360, Json::array({param("code B", 8, "text")}))});
    sync(with_a);
    // The edit has to update the remembered text as well as the engine. Otherwise the next sync
    // would send code B twice, and the undo would compare code A with the stale code A and leave
    // the engine on code B.
    tool->_on_text_parameter_changed(1, 8, "code B");  // typed by the user
    sync(with_b);                                       // the publication after the edit
    sync(with_a);                                       // undo
    EXPECT_EQ(FakeEngine::only({"set_param_string"}),
              (Calls{"set_param_string(1,8,code A)", "set_param_string(1,8,code B)", "set_param_string(1,8,code A)"}));
}

// ---- parameter sync rules

TEST_F(ToolSyncTest, DelaySyncSwitchedOffMakesTheNextSyncResendItsTime) {
    nodes::ModuleNode* delay = place("Dual Delay", 11);
    // The time under test is the 250 at engine index 1. The record stays the same throughout, so a
    // resend can only come from the tool forgetting that value.
    const Json nodes = Json::array({node_record(11, 259, Json::array({param(1.0, 0), param(250.0, 1), param(0.0, 3)}))});
    sync(nodes);

    struct Case {
        double sync_value;
        bool time_resent;
    };
    // The cases run in sequence on one tool: switching on keeps the remembered time, then
    // switching off drops it and the following sync sends 250 again.
    for (const Case& c : {Case{1.0, false}, Case{0.0, true}}) {
        FakeEngine::calls().clear();
        tool->_sync_cpp_param(11, p_idx_of(delay, "Sync L"), c.sync_value);
        sync(nodes);
        // Looks for one exact call, because the switch itself may also show up as a set_param.
        const Calls params = FakeEngine::only({"set_param"});
        const bool resent = std::find(params.begin(), params.end(), "set_param(11,1,250)") != params.end();
        EXPECT_EQ(resent, c.time_resent) << "Sync L " << c.sync_value;
    }
}

TEST_F(ToolSyncTest, AudioStreamInPowerAndUrl) {
    nodes::ModuleNode* stream = place("Audio Stream In", 12);
    const int power = p_idx_of(stream, "Power");
    const int url = p_idx_of(stream, "URL");

    // Power on with an empty URL: only the power call.
    tool->_sync_cpp_param(12, power, 1.0);
    EXPECT_EQ(FakeEngine::calls(), (Calls{"stream_power(12,1)"}));
    // The URL handler goes by the value held in the control, so the test sets it by hand. Further
    // down it is set to 0.0 with no power call, and the same handler then only stores the text.
    stream->control_named("Power")->update_value_external(1.0);

    // A new URL while playing restarts the stream.
    FakeEngine::calls().clear();
    tool->_on_text_parameter_changed(12, url, "http://radio.example/a");
    // The URL is stored before the off and on pair, so the restart already uses the new address.
    EXPECT_EQ(FakeEngine::calls(),
              (Calls{"set_param_string(12,1,http://radio.example/a)", "stream_power(12,0)", "stream_power(12,1)"}));

    // While off it is only stored.
    stream->control_named("Power")->update_value_external(0.0);
    FakeEngine::calls().clear();
    tool->_on_text_parameter_changed(12, url, "http://radio.example/b");
    EXPECT_EQ(FakeEngine::calls(), (Calls{"set_param_string(12,1,http://radio.example/b)"}));

    // Switching on sends the stored URL first; the power value is cached so
    // that the graph sync does not send it as a plain parameter.
    stream->control_named("URL")->update_value_external(QString("http://radio.example/b"));
    FakeEngine::calls().clear();
    // Compare the first switch-on above: there the URL control was empty and no text was sent. Now
    // the control holds an address, and it has to reach the engine before the power call.
    tool->_sync_cpp_param(12, power, 1.0);
    EXPECT_EQ(FakeEngine::calls(), (Calls{"set_param_string(12,1,http://radio.example/b)", "stream_power(12,1)"}));
    // The key is node id and engine index, not the control's own index.
    EXPECT_EQ(tool->_active_cpp_params.at({12, 0}), 1.0f);
}

TEST_F(ToolSyncTest, AudioRecordingArmingReportsByResultAndMode) {
    nodes::ModuleNode* recorder = place("Audio Recording", 13);
    const int record = p_idx_of(recorder, "Record");
    // The result is what the fake returns from the record call and the mode is written to the Mode
    // control, so each row fixes both inputs of the message.
    struct Case {
        double value;
        int result;
        int mode;
        QString level;
        QString line;  // empty: nothing logged
    };
    // In the first row the engine refuses with -2, which turns the message into a warning. The
    // next three succeed and differ only in mode, where mode 1 stays silent. The last row disarms.
    const std::vector<Case> cases = {
        {1.0, -2, 0, "WARN",
         "Audio Recording [13]: standalone only — arming is refused while DAW-bridge mode is active."},
        {1.0, 0, 0, "INFO",
         "Audio Recording [13]: armed - Auto (take starts at >= -40.0 dB; ends after 1 s below -50.0 dB)."},
        {1.0, 0, 2, "INFO",
         "Audio Recording [13]: armed - Gate (a gate starts the take; it ends after 1 s of quiet following "
         "gate-fall)."},
        {1.0, 0, 1, "", ""},
        {0.0, 0, 0, "INFO", "Audio Recording [13]: disarmed."},
    };
    for (const Case& c : cases) {
        bundle->logs->clear();
        FakeEngine::calls().clear();
        FakeEngine::record_result() = c.result;
        recorder->control_named("Mode")->update_value_external(double(c.mode));
        tool->_sync_cpp_param(13, record, c.value);
        const bool arming = c.value > 0.5;
        // Arming names the target before it starts the record call, and does so even in the
        // refused row, since the refusal is known only from the return value. Disarming sends no
        // target.
        const Calls expected = arming ? Calls{"record_target(13,Untitled)", "record(13,1)"} : Calls{"record(13,0)"};
        EXPECT_EQ(FakeEngine::calls(), expected);
        const QStringList lines = bundle->lines();
        if (c.line.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1) << c.line.toStdString();
            EXPECT_TRUE(lines[0].contains(c.line)) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(c.level)) << lines[0].toStdString();
        }
    }
}

TEST_F(ToolSyncTest, RadioPowerIsRefusedWhileStandaloneAudioIsOff) {
    nodes::ModuleNode* radio = place("RTL-SDR Radio", 14);
    const int power = p_idx_of(radio, "Power");
    // Puts the control in the state a click would leave it in, so the reset to 0.0 checked below
    // is a real change.
    radio->control_named("Power")->update_value_external(1.0);
    tool->_sync_cpp_param(14, power, 1.0);
    EXPECT_TRUE(FakeEngine::calls().empty());
    EXPECT_EQ(bundle->count_containing("Turn on the audio engine before powering on the RTL-SDR Radio.", "WARN"), 1);
    // A refusal is undone in both places: the control shows off again and the remembered value is
    // 0, so the two agree.
    EXPECT_EQ(radio->control_named("Power")->current_value().toDouble(), 0.0);
    EXPECT_EQ(tool->_active_cpp_params.at({14, 0}), 0.0f);

    tool->_is_playing = true;
    tool->_sync_cpp_param(14, power, 1.0);
    const Calls calls = FakeEngine::calls();
    ASSERT_EQ(calls.size(), 2u);
    // Only the start of the call and the program name in it are checked, not the whole text. The
    // text must come before the power call.
    EXPECT_EQ(calls[0].rfind("set_param_string(14,0,", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find("rtl_tcp"), std::string::npos) << calls[0];
    EXPECT_EQ(calls[1], "rtl_power(14,1)");
}

TEST_F(ToolSyncTest, MarketTickerPriceSettingsReachOnlyTheWorker) {
    nodes::ModuleNode* ticker = place("Market Ticker", 15);
    std::vector<Json> handed;
    // The callback stands in for the worker and captures a local vector by reference, so it must
    // not outlive this test body.
    tool->_market_ticker_state[15].set_params = [&handed](const Json& entries) { handed.push_back(entries); };

    // This setting is handed to the worker and makes no engine call, while Mix Law below goes to
    // both. That is why two hand-overs are expected against one set_param.
    tool->_sync_cpp_param(15, p_idx_of(ticker, "Symbol 3"), 2.0);  // engine index 3
    EXPECT_TRUE(FakeEngine::calls().empty());
    tool->_sync_cpp_param(15, p_idx_of(ticker, "Mix Law"), 2.0);  // engine index 8
    EXPECT_EQ(FakeEngine::calls(), (Calls{"set_param(15,8,2)"}));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1][1]["engine_idx"], 8);
    // Teardown runs after the local vector is gone, so the callback that refers to it is dropped
    // here.
    tool->_market_ticker_state.clear();
}

TEST_F(ToolSyncTest, MidiPortWarningsNameTheDevice) {
    FakeEngine::midi_open_result() = 0;
    // Port 0 has a name and port 1 an empty one, which makes the message fall back to the number.
    // The fake uses this list for inputs and outputs alike.
    FakeEngine::midi_names() = {"Keys", ""};
    struct Case {
        bool output;
        int port;
        QString expected;  // empty: no warning
    };
    // Opening fails in every row. Port -1 must still stay quiet, so a negative port is not
    // reported as a device that could not be opened.
    const std::vector<Case> cases = {
        {false, 0, "MIDI input 'Keys' could not be opened (busy or claimed by another app). Re-pick the device on "
                   "the module to retry."},
        {false, 1, "MIDI input device 1 could not be opened"},
        {true, 0, "MIDI output 'Keys' could not be opened (busy or claimed by another app). Re-pick the device on "
                  "the module to retry."},
        {false, -1, ""},
    };
    for (const Case& c : cases) {
        bundle->logs->clear();
        if (c.output)
            tool->_sync_midi_output_port(16, c.port);
        else
            tool->_sync_midi_port(16, c.port);
        const QStringList warns = bundle->lines("WARN");
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(warns.isEmpty());
        } else {
            ASSERT_EQ(warns.size(), 1);
            EXPECT_TRUE(warns[0].contains(c.expected)) << warns[0].toStdString();
        }
    }
}

}  // namespace
