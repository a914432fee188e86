// The UI tick against a recording fake engine: the cadence of its consumers,
// the meter pass, monitors, wire animation, status lights and the drain of
// applied host automation into the knobs and the parameter cache.
#include <QGraphicsRectItem>
#include <QPushButton>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// A face item that records what the tick hands it.
class RecordingFace : public QGraphicsRectItem, public UiTickFaceApi {
public:
    // The parent goes on to QGraphicsRectItem, so the module item owns the face and deletes it
    // with its other children; the tests keep bare pointers and never free one.
    RecordingFace(QGraphicsItem* parent, VizRate rate) : QGraphicsRectItem(0, 0, 10, 10, parent), rate_(rate) {}
    VizRate _TL_VIZ_RATE() const override { return rate_; }
    void tl_viz_tick() override { events.push_back("viz"); }
    void set_buffers(const float* l, const float* r, int trigger) override {
        // Just the first left sample and the trigger go into the entry. std::to_string prints a
        // float with six decimals, so the fake's 0.25 and 42 read "buffers 0.250000 42" in the
        // expectations.
        events.push_back("buffers " + std::to_string(l[0]) + " " + std::to_string(trigger));
    }
    void set_levels(float pl, float pr, float rl, float rr) override {
        // The first and the last argument are enough to pin the order of the four levels: the
        // fake's 0.5, 0.4, 0.3, 0.2 must arrive as "levels 0.500000 0.200000".
        events.push_back("levels " + std::to_string(pl) + " " + std::to_string(rr));
    }
    void set_freq(float hz) override { events.push_back("freq " + std::to_string(int(hz))); }
    // The fake probe getter writes neither reading, so the entry notes the call and leaves the
    // values out; they say nothing about the tick.
    void set_probe_values(float current, float peak) override { events.push_back("probe"); }
    // Of the four readings the fake analyzer sets the error flag alone, which is why the three
    // floats stay unnamed and unrecorded.
    void set_range_values(float, float, float, bool error) override {
        events.push_back(std::string("range ") + (error ? "error" : "ok"));
    }
    void set_pulse_values(int count, float) override { events.push_back("pulse " + std::to_string(count)); }
    void append_messages(const QStringList& lines) override {
        // One entry per line rather than per call, so a test sees the number of lines and their
        // order.
        for (const QString& l : lines) events.push_back("msg " + l.toStdString());
    }
    std::vector<std::string> events;

private:
    VizRate rate_;
};

// Engine entries with canned readings on top of FakeEngine. The lambdas capture nothing, so
// whatever a test wants them to report has to sit in static storage. The accessors return
// references to function-local statics: a test writes through them and the lambda reads the same
// object. This state outlives a test, hence reset().
struct TickFake {
    static std::vector<std::array<int, 3>>& midi_events() {
        static std::vector<std::array<int, 3>> e;
        return e;
    }
    // Keyed by module id. The getter reads it with operator[], which inserts 0 for an unknown id,
    // so a module the test never mentions reports state 0.
    static std::map<int, int>& recording_state() {
        static std::map<int, int> s;
        return s;
    }
    static std::map<int, int>& rtl_powered() {
        static std::map<int, int> s;
        return s;
    }
    // One value for all stream modules; the getter ignores the id it is given.
    static int& stream_connected() {
        static int c = 0;
        return c;
    }
    // Pending applied automation: (slot, value).
    static std::vector<std::pair<int, float>>& applied() {
        static std::vector<std::pair<int, float>> a;
        return a;
    }
    // Has to run before each test. Automation or MIDI events left queued by one test would
    // otherwise be delivered to the first tick of the next.
    static void reset() {
        midi_events().clear();
        recording_state().clear();
        rtl_powered().clear();
        stream_connected() = 0;
        applied().clear();
    }

    // Starts from the library FakeEngine builds and replaces the entries the tick reads. Most of
    // them log their call through FakeEngine::rec, so a test can check which getters ran, for
    // which module and in what order. The caller owns the result.
    static std::unique_ptr<EngineLibrary> make() {
        auto lib = FakeEngine::make();
        lib->engine_drain_applied_automation = [](int* slot_ids, float* values, int* sources, int max) {
            FakeEngine::rec("drain_automation");
            int n = 0;
            // Stops at the caller's capacity or at the end of the queue, whichever comes first.
            // The clear after the loop empties the whole queue, so entries beyond max would be
            // dropped, not kept for the next drain; the tests queue at most three.
            for (; n < max && n < int(applied().size()); ++n) {
                slot_ids[n] = applied()[n].first;
                values[n] = applied()[n].second;
                sources[n] = 0;
            }
            applied().clear();
            return n;
        };
        lib->engine_drain_rt_log = [] { FakeEngine::rec("drain_rt_log"); };
        lib->engine_get_transport_beat = [] {
            FakeEngine::rec("beat");
            return 2.5;
        };
        lib->engine_get_transport_playing = [] { return 1; };
        lib->engine_get_cpu_load = [] {
            FakeEngine::rec("cpu");
            return 0.5f;
        };
        lib->engine_osc_housekeeping = [] { FakeEngine::rec("osc_housekeeping"); };
        lib->engine_get_scope = [](int id, float* l, float* r, int* wp, int* trig) {
            FakeEngine::rec("scope", id);
            // One sample per channel is written, since the recording face looks at l[0] alone. The
            // trigger passes through unchanged and shows up in the face's entry.
            l[0] = 0.25f;
            r[0] = -0.25f;
            *wp = 100;
            *trig = 42;
        };
        // Four different levels, so that two swapped arguments on the way to set_levels can be
        // told apart.
        lib->engine_get_vu = [](int id, float* pl, float* pr, float* rl, float* rr) {
            FakeEngine::rec("vu", id);
            *pl = 0.5f;
            *pr = 0.4f;
            *rl = 0.3f;
            *rr = 0.2f;
        };
        lib->engine_get_tuner_freq = [](int id, int ch, float* hz) {
            FakeEngine::rec("tuner", id, ch);
            *hz = 440.0f;
        };
        lib->engine_get_probe_values = [](int id, int voice, float*, float*) { FakeEngine::rec("probe", id, voice); };
        // Sets the error flag, so a face reached through this getter records "range error" and not
        // "range ok".
        lib->engine_get_range_analyzer = [](int id, int voice, float*, float*, float*, int* error) {
            FakeEngine::rec("range", id, voice);
            *error = 1;
        };
        lib->engine_get_pulse_sniffer = [](int id, int voice, int* count, float*) {
            FakeEngine::rec("pulse", id, voice);
            *count = 7;
        };
        lib->engine_get_monitor_events = [](int id, uint8_t* st, uint8_t* d1, uint8_t* d2, int max) {
            FakeEngine::rec("midi_events", id, max);
            int n = 0;
            // Splits each stored triple into the three parallel byte arrays. As with the
            // automation queue, the clear that follows makes an event show up in one poll and not
            // again in the next.
            for (; n < max && n < int(midi_events().size()); ++n) {
                st[n] = uint8_t(midi_events()[n][0]);
                d1[n] = uint8_t(midi_events()[n][1]);
                d2[n] = uint8_t(midi_events()[n][2]);
            }
            midi_events().clear();
            return n;
        };
        lib->engine_get_stream_connected = [](int id) { return stream_connected(); };
        lib->engine_rtl_get_connected = [](int) { return 1; };
        // A module without an entry reads as 0, which is powered off. A test that wants the radio
        // on must store 1 under its id first.
        lib->engine_rtl_get_powered = [](int id) { return rtl_powered()[id]; };
        lib->engine_recording_get_state = [](int id) { return recording_state()[id]; };
        return lib;
    }
};

// Finds a control by the index the engine knows it under, not by its place in the knobs list.
// Icons are passed over even if their index matches. The result is nullptr when nothing fits, so
// callers either assert on it or rely on the module having that control.
faces::FaceControl* by_engine_index(nodes::ModuleNode* node, int engine_index) {
    for (auto* c : node->knobs)
        if (!c->is_icon() && c->engine_idx == engine_index) return c;
    return nullptr;
}

double value(faces::FaceControl* c) { return c->current_value().toDouble(); }

// Builds a tool around the fake engine for each test and calls the tick by hand, so no case
// depends on timer timing.
class UiTickTest : public QtFixture {
protected:
    void SetUp() override {
        // Both resets come before the tool exists, so nothing it does while being built can read
        // state from the test before.
        FakeEngine::reset();
        TickFake::reset();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->engine_lib = TickFake::make();
        // Needs the fake already in place, because the flags are taken from the library passed in.
        // The tick consults such flags, for example _has_get_scope, before it calls a getter.
        apply_engine_feature_flags(*tool, tool->engine_lib.get());
        ASSERT_NE(tool->ui_tick, nullptr);
        // With the switch off the tick stops after its two drains, so meters, visualizers and
        // lights would never run in these tests.
        tool->toolbar->set_engine_state(true);
        // Building the tool and switching the engine on may already have logged calls. The tests
        // compare call lists exactly and must start from an empty one.
        FakeEngine::calls().clear();
    }
    void TearDown() override {
        // Raised before the tool is destroyed, so whatever its destruction sets off already sees
        // the flag.
        tool->_shutting_down = true;
        tool.reset();
        QtFixture::TearDown();
    }

    nodes::ModuleNode* add(const QString& name) {
        // Places modules 300 apart, at x = 100, 400, 700 and so on, so that no two land on the
        // same spot.
        auto* n = tool->canvas->add_node(name, 100 + 300 * count_++, 100);
        // EXPECT and not ASSERT: a fatal assertion returns without a value and cannot be used in a
        // function that returns a pointer.
        EXPECT_NE(n, nullptr) << name.toStdString();
        return n;
    }
    // Gives a module a recording face and makes it the one visualizer.
    RecordingFace* face_on(nodes::ModuleNode* node, UiTickFaceApi::VizRate rate = UiTickFaceApi::VizRate::None) {
        auto* face = new RecordingFace(node, rate);
        node->custom_ui_item = face;
        // The check keeps a module that is already listed from being entered twice, which could
        // make one tick reach its face twice and spoil the event counts.
        if (!tool->canvas->active_viz_nodes.contains(node)) tool->canvas->active_viz_nodes.append(node);
        return face;
    }
    void tick() { tool->ui_tick->_ui_tick(); }

    // Declared before the tool, so it is destroyed after it; the tool was built on a pointer to
    // this bundle's context.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    int count_ = 0;
};

TEST(MidiMonitorLines, EachStatusKindHasItsFormat) {
    struct Case {
        int st, d1, d2;
        const char* line;
    };
    // The low nibble of the status is the channel counted from 0, so 0x9F is channel 16. A Note On
    // with velocity 0 is shown as Note Off. Pitch bend joins two 7-bit halves with the low one
    // first: 0 + 64 * 128 = 8192 and 127 + 127 * 128 = 16383. Program change (0xC4) has no format
    // of its own and falls to the hex line, and 0xF8 and 0xFE print without data bytes.
    const std::vector<Case> cases = {
        {0x90, 60, 100, "Note On : Ch 01 | Key 060 | Vel 100"},
        {0x9F, 7, 0, "Note Off: Ch 16 | Key 007 | Vel 000"},
        {0x83, 64, 12, "Note Off: Ch 04 | Key 064 | Vel 012"},
        {0xB1, 1, 127, "CC      : Ch 02 | Num 001 | Val 127"},
        {0xE0, 0, 64, "PitchBnd: Ch 01 | Val 8192"},
        {0xE5, 3, 0, "PitchBnd: Ch 06 | Val 0003"},
        {0xE0, 127, 127, "PitchBnd: Ch 01 | Val 16383"},
        {0xD9, 90, 0, "Ch Pres : Ch 10 | Val 090"},
        {0xA2, 61, 33, "Poly AT : Ch 03 | Key 061 | Val 033"},
        {0xC4, 5, 0, "Sys/Othr: 0xC4 | 005 | 000"},
        {0xF2, 10, 20, "Sys/Othr: 0xF2 | 010 | 020"},
        {0xF8, 0, 0, "Realtime: 0xF8"},
        {0xFE, 0, 0, "Realtime: 0xFE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(midi_monitor_line(uint8_t(c.st), uint8_t(c.d1), uint8_t(c.d2)).toStdString(), c.line);
    }
}

TEST(OscMonitorLines, SlotsAreCutAtTheirNulOrTakenWhole) {
    // Three slots of 256 characters, filled with x, so a slot that is left alone has no terminator
    // and must come back as exactly 256 of them without running into the next.
    std::vector<char> buffer(3 * 256, 'x');
    // 24 bytes are 19 characters of text, the NUL and "rest". The explicit length is needed to
    // copy what lies behind the NUL, which must not appear in the line.
    std::memcpy(buffer.data(), "/synth/cutoff f 0.5\0rest", 24);
    // Slot 1 has no NUL at all; slot 2 holds a Latin-1 byte.
    std::memcpy(buffer.data() + 512, "/caf\xe9\0", 6);
    const QStringList lines = osc_monitor_lines(buffer.data(), 3, 256);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "/synth/cutoff f 0.5");
    EXPECT_EQ(lines[1], QString(256, 'x'));
    EXPECT_EQ(lines[2], QString::fromLatin1("/caf\xe9"));
    // A count of 0 gives an empty list even though the buffer still holds text.
    EXPECT_TRUE(osc_monitor_lines(buffer.data(), 0, 256).isEmpty());
}

TEST_F(UiTickTest, OddTicksRunMetersAndFastVisualizersEvenTicksAddTheRest) {
    auto* fast_node = add("Sine Osc");
    auto* slow_node = add("Sine Osc");
    auto* fast = face_on(fast_node, UiTickFaceApi::VizRate::Fast);
    auto* slow = face_on(slow_node, UiTickFaceApi::VizRate::Slow);
    auto* stream = add("Audio Stream In");
    TickFake::stream_connected() = 1;
    tool->_is_playing = true;
    tool->_animate_enabled = true;

    tick();
    EXPECT_EQ(tool->_tick_n, 1);
    // Checks order as well as presence: host automation is drained first, then the realtime log,
    // and the transport beat is read after both.
    EXPECT_EQ(FakeEngine::only({"drain_automation", "drain_rt_log", "beat"}),
              (std::vector<std::string>{"drain_automation()", "drain_rt_log()", "beat()"}));
    EXPECT_EQ(fast->events, std::vector<std::string>{"viz"});
    EXPECT_TRUE(slow->events.empty());
    // Index 2 is the connection light. The fake has reported a connection since before the first
    // tick, yet the light is still dark, because lights are polled on even ticks.
    EXPECT_EQ(value(by_engine_index(stream, 2)), 0.0);

    // Tick 2 is even: the fast face gets its second call, the slow face its first, and the stream
    // light catches up.
    tick();
    EXPECT_EQ(fast->events.size(), 2u);
    EXPECT_EQ(slow->events, std::vector<std::string>{"viz"});
    EXPECT_EQ(value(by_engine_index(stream, 2)), 1.0);

    // With the engine switch off only the drains run.
    tool->toolbar->set_engine_state(false);
    FakeEngine::calls().clear();
    tick();
    tick();
    // Compares the complete call log, not a filtered one, so any further engine call made while
    // the switch is off fails here.
    EXPECT_EQ(FakeEngine::calls(),
              (std::vector<std::string>{"drain_automation()", "drain_rt_log()", "drain_automation()",
                                        "drain_rt_log()"}));
    EXPECT_EQ(fast->events.size(), 2u);
    EXPECT_EQ(slow->events.size(), 1u);
}

TEST_F(UiTickTest, WiresTakeTheirDestinationLevelAndDecay) {
    auto* a = add("Sine Osc");
    auto* b = add("Sine Osc");
    ASSERT_FALSE(a->outlet_ports.isEmpty());
    ASSERT_FALSE(b->inlet_ports.isEmpty());
    tool->canvas->_connect_ports(a->outlet_ports[0], b->inlet_ports[0], tool->canvas->root_scene);
    tool->canvas->broadcast_graph();
    ASSERT_EQ(tool->canvas->active_wires.size(), 1);
    // Wires take their level from _wire_levels at the id of the module they lead to, so the test
    // drives b's entry and watches this wire.
    nodes::WireItem* wire = tool->canvas->active_wires[0];
    ASSERT_EQ(wire->dst_node_id, b->node_id);
    auto level = [&] { return tool->_wire_levels[b->node_id].load(); };

    struct Step {
        const char* label;
        bool animate, playing;
        float wire_after;  // -1: the wire keeps its level
        float entry_after;
    };
    // Animation needs both switches. Each of the first two rows turns one off, and neither the
    // wire nor the entry moves. In the third the wire takes the full 1.0 and the entry then decays
    // by a factor of 0.8.
    const std::vector<Step> steps = {
        {"animation off", false, true, -1.0f, 1.0f},
        {"standalone audio stopped", true, false, -1.0f, 1.0f},
        {"animating", true, true, 1.0f, 0.8f},
    };
    // Odd ticks never animate.
    tool->_wire_levels[b->node_id].store(1.0f);
    tool->_animate_enabled = true;
    tool->_is_playing = true;
    tick();
    EXPECT_EQ(tool->_tick_n, 1);
    EXPECT_FLOAT_EQ(float(wire->current_level), 0.0f);
    EXPECT_FLOAT_EQ(level(), 1.0f);

    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        tool->_wire_levels[b->node_id].store(1.0f);
        // Puts the wire back to 0, so a row marked -1 is checked as still 0.
        wire->update_level(0.0);
        tool->_animate_enabled = s.animate;
        tool->_is_playing = s.playing;
        // Sets the counter so that the next tick is number 2, whatever the rows before did. On an
        // odd tick the last row could not animate.
        tool->_tick_n = 1;
        tick();  // tick 2 animates
        EXPECT_FLOAT_EQ(float(wire->current_level), s.wire_after < 0 ? 0.0f : s.wire_after);
        EXPECT_FLOAT_EQ(level(), s.entry_after);
    }
    // These are ticks 3 and 4, and just the fourth animates. The wire takes the level before the
    // decay, so it ends at 0.8 while the entry goes on to 0.8 * 0.8 = 0.64.
    tick();
    tick();
    EXPECT_FLOAT_EQ(level(), 0.64f);
    EXPECT_FLOAT_EQ(float(wire->current_level), 0.8f);

    // A destination id beyond the array never animates.
    wire->dst_node_id = WIRE_LEVEL_COUNT;
    wire->update_level(0.3);
    // Called directly, with both switches still on from the last row, so neither the tick count
    // nor a switch can be the reason the wire stays at 0.3. The id is one past the last valid
    // index.
    tool->ui_tick->_animate_wires();
    EXPECT_FLOAT_EQ(float(wire->current_level), 0.3f);
}

TEST_F(UiTickTest, MeterPassFeedsDisplaysAndProbesByMode) {
    auto* display = add("Spectral Display");
    auto* probe = add("Debug Box");
    auto* display_face = face_on(display);
    auto* probe_face = face_on(probe);
    auto* display_sel = display->control_named("Display");
    auto* mode = probe->control_named("Mode");
    auto* power = probe->control_named("Power");
    ASSERT_NE(display_sel, nullptr);
    ASSERT_NE(mode, nullptr);
    ASSERT_NE(power, nullptr);
    // The ids become part of the expected call strings, in the form FakeEngine::rec logs them,
    // such as "probe(id,0)" with the voice as second argument.
    const auto d = std::to_string(display->node_id);
    const auto p = std::to_string(probe->node_id);

    struct Case {
        double display, mode, power;
        std::vector<std::string> calls;
        std::vector<std::string> display_events, probe_events;
    };
    // The Display selector picks the getter: 3 reads the scope, 1 the level meter, 5 the tuner,
    // while 0 and 4 read nothing here. A value between positions still finds a view: 2.4 reads the
    // level meter. Mode picks the probe's getter in the same way, and Power 0 silences the probe
    // whatever its mode.
    const std::vector<Case> cases = {
        {0, 0, 1, {"probe(" + p + ",0)"}, {}, {"probe"}},                              // analyzer: pumps only
        {4, 1, 1, {"range(" + p + ",0)"}, {}, {"range error"}},                        // spectrogram
        {3, 2, 1, {"scope(" + d + ")", "pulse(" + p + ",0)"}, {"buffers 0.250000 42"}, {"pulse 7"}},
        {1, 0, 0, {"vu(" + d + ")"}, {"levels 0.500000 0.200000"}, {}},                // probe powered off
        {2.4, 0, 0, {"vu(" + d + ")"}, {"levels 0.500000 0.200000"}, {}},
        {5, 0, 0, {"tuner(" + d + ",0)"}, {"freq 440"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        display_sel->update_value_external(c.display);
        mode->update_value_external(c.mode);
        power->update_value_external(c.power);
        // Cleared after the controls are set, so anything those changes caused is not mistaken for
        // the work of the meter pass.
        display_face->events.clear();
        probe_face->events.clear();
        FakeEngine::calls().clear();
        tool->ui_tick->_update_meters();
        EXPECT_EQ(FakeEngine::only({"scope", "vu", "tuner", "probe", "range", "pulse"}), c.calls);
        EXPECT_EQ(display_face->events, c.display_events);
        EXPECT_EQ(probe_face->events, c.probe_events);
    }
    // The log was last cleared before the final case, so this shows that a single pass reads the
    // load once and runs the OSC housekeeping once.
    EXPECT_EQ(FakeEngine::only({"cpu", "osc_housekeeping"}),
              (std::vector<std::string>{"cpu()", "osc_housekeeping()"}));

    // A missing getter disables only its own reading.
    tool->_has_get_scope = false;
    // Position 3 is the one that read the scope in the table above. The library still has its
    // scope entry, so the cleared flag alone must hold the call back.
    display_sel->update_value_external(3.0);
    FakeEngine::calls().clear();
    tool->ui_tick->_update_meters();
    EXPECT_TRUE(FakeEngine::only({"scope"}).empty());
}

TEST_F(UiTickTest, MidiMonitorShowsCapturedEventsWhilePowered) {
    auto* monitor = add("MIDI Monitor");
    auto* face = face_on(monitor);
    // Covers a Note On, the same key with velocity 0, which must read as Note Off, and a program
    // change, which takes the hex line.
    TickFake::midi_events() = {{0x90, 60, 100}, {0x90, 60, 0}, {0xC0, 3, 0}};
    tool->ui_tick->_update_meters();
    EXPECT_EQ(face->events, (std::vector<std::string>{"msg Note On : Ch 01 | Key 060 | Vel 100",
                                                      "msg Note Off: Ch 01 | Key 060 | Vel 000",
                                                      "msg Sys/Othr: 0xC0 | 003 | 000"}));
    // The second argument is the capacity the monitor offers for one poll, 50 events.
    EXPECT_EQ(FakeEngine::only({"midi_events"}),
              std::vector<std::string>{"midi_events(" + std::to_string(monitor->node_id) + ",50)"});

    // Powered off: not polled at all.
    monitor->control_named("Power")->update_value_external(0.0);
    FakeEngine::calls().clear();
    face->events.clear();
    // The first poll emptied the queue. Without a fresh event the face would stay silent even if
    // the monitor were still polled.
    TickFake::midi_events() = {{0x90, 1, 1}};
    tool->ui_tick->_update_meters();
    EXPECT_TRUE(FakeEngine::only({"midi_events"}).empty());
    EXPECT_TRUE(face->events.empty());
}

TEST_F(UiTickTest, RecordingLightsAndTakeLinesFollowTheEngineState) {
    auto* rec = add("Audio Recording");
    const int id = rec->node_id;
    auto* record = by_engine_index(rec, 0);
    auto* status = by_engine_index(rec, 6);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(status, nullptr);
    const QString started = QStringLiteral("Audio Recording [%1]: take started.").arg(id);
    const QString rearmed = QString::fromUtf8("Audio Recording [%1]: take finished \u2014 re-armed for the next take.").arg(id);
    // The full stop after "finished" matters: the re-armed line continues with a dash, so a
    // contains() check for this text cannot match it by mistake.
    const QString finished = QStringLiteral("Audio Recording [%1]: take finished.").arg(id);

    // One poll of the engine: 0 is idle, 1 armed and 2 in a take. record_before is where the
    // user's switch stands when the poll comes.
    struct Poll {
        int state;
        double record_before;
        QString line;  // empty: nothing logged
        double led, record_after;
    };
    // The rows are one running story, not separate cases, because a line depends on the change
    // since the previous poll: 1 to 2 logs a start, 2 to 1 a re-arm and 2 to 0 a finished take.
    // The light is on in state 2 alone. Reordering the rows changes what they test.
    const std::vector<Poll> polls = {
        {2, 1.0, "", 1.0, 1.0},         // first poll logs nothing
        {2, 1.0, "", 1.0, 1.0},         // staying in a take
        {1, 1.0, rearmed, 0.0, 1.0},    // Auto mode re-arms
        {1, 1.0, "", 0.0, 1.0},         // still armed: nothing more
        {2, 1.0, started, 1.0, 1.0},
        {0, 1.0, finished, 0.0, 0.0},   // idle: the switch follows
        {0, 1.0, "", 0.0, 0.0},         // an arming the engine refused is set back too
    };
    // Starts at 1, so the 0 expected once the engine goes idle must have been written by the poll.
    tool->_active_cpp_params[{id, 0}] = 1.0f;
    for (size_t i = 0; i < polls.size(); ++i) {
        SCOPED_TRACE(i);
        const Poll& p = polls[i];
        TickFake::recording_state()[id] = p.state;
        record->update_value_external(p.record_before);
        // The log keeps growing over the rows; mid(before) leaves the lines this poll added.
        const int before = bundle->lines("INFO").size();
        tool->ui_tick->_poll_stream_leds();
        const QStringList lines = bundle->lines("INFO").mid(before);
        if (p.line.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
        } else {
            // Fatal, because the next line reads lines[0] and must not do so on an empty list.
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].contains(p.line)) << lines[0].toStdString();
        }
        EXPECT_EQ(value(status), p.led);
        EXPECT_EQ(value(record), p.record_after);
        if (p.record_after == 0.0) {
            EXPECT_EQ((tool->_active_cpp_params[{id, 0}]), 0.0f);
        }
        // The state is remembered after each poll, including the first one, which logs nothing but
        // becomes the base for the comparison that follows.
        EXPECT_EQ(tool->_rec_last_state[id], p.state);
    }
}

TEST_F(UiTickTest, RadioPowerFollowsAnEngineThatSwitchedItOff) {
    auto* radio = add("RTL-SDR Radio");
    const int id = radio->node_id;
    auto* power = by_engine_index(radio, 0);
    ASSERT_NE(power, nullptr);
    struct Case {
        int engine_powered;
        double face_power;
        double face_after;
        bool cache_written;
    };
    // Just the first case disagrees in the direction the poll corrects: the face is on while the
    // engine is off, so switch and cache go to 0. Where the two already agree nothing is written.
    for (const Case& c : {Case{0, 1.0, 0.0, true}, Case{1, 1.0, 1.0, false}, Case{0, 0.0, 0.0, false}}) {
        TickFake::rtl_powered()[id] = c.engine_powered;
        power->update_value_external(c.face_power);
        // 0.5 is neither on nor off, so a write of either value would show.
        tool->_active_cpp_params[{id, 0}] = 0.5f;
        tool->ui_tick->_poll_stream_leds();
        EXPECT_EQ(value(power), c.face_after);
        EXPECT_EQ((tool->_active_cpp_params[{id, 0}]), c.cache_written ? 0.0f : 0.5f);
    }
    // Without the stream query no light is polled.
    tool->engine_lib->engine_get_stream_connected = nullptr;
    TickFake::rtl_powered()[id] = 0;
    // The same disagreement as in the first case, which would pull the switch to 0 if the poll
    // still ran.
    power->update_value_external(1.0);
    tool->ui_tick->_poll_stream_leds();
    EXPECT_EQ(value(power), 1.0);
}

TEST_F(UiTickTest, AppliedHostAutomationMovesKnobsAndTheParameterCache) {
    auto* osc = add("Sine Osc");
    const int id = osc->node_id;
    // The first knob with a range: find a plain knob.
    int pos = -1;
    for (int i = 0; i < osc->knobs.size(); ++i)
        if (osc->knobs[i]->kind() == catalogue::WidgetKind::Knob) {
            pos = i;
            break;
        }
    ASSERT_GE(pos, 0);
    faces::FaceControl* knob = osc->knobs[pos];
    const int eidx = knob->engine_idx;
    // An entry holds the module id, the engine index, both ends of the range, a flag for the
    // curved mapping and the control's position in the knobs list. Slots 3 and 4 aim at the same
    // knob, once curved and once linear.
    tool->_slot_target_state[3] = Json::array({id, eidx, 20.0, 20000.0, true, pos});
    tool->_slot_target_state[4] = Json::array({id, eidx, 0.0, 1.0, false, pos});
    tool->_slot_target_state[9] = Json::array({9999, 0, 0.0, 1.0, false, 0});  // a removed module

    const std::string sent_back = "set_param(" + std::to_string(id) + "," + std::to_string(eidx) + ",0.3)";
    // Publishes the graph and returns the parameters that were sent for it. A value is sent when
    // it differs from what the cache says the engine holds, so the result shows whether the cache
    // is right.
    auto republish = [&] {
        FakeEngine::calls().clear();
        tool->canvas->broadcast_graph();
        return FakeEngine::only({"set_param"});
    };
    // A knob at 0.3 is published once; an unchanged republish sends nothing.
    knob->update_value_external(0.3);
    EXPECT_EQ(republish(), std::vector<std::string>{sent_back});
    EXPECT_TRUE(republish().empty());

    // Slot 7 has no target and slot 9 points to a module that does not exist. Both come before
    // slot 3, so skipping them must not end the drain early.
    TickFake::applied() = {{7, 0.9f}, {9, 0.4f}, {3, 0.5f}};
    tool->ui_tick->_drain_applied_automation();
    // The curve is cubic: 0.5 cubed is 0.125, and 20 + 19980 * 0.125 = 2517.5. A linear mapping
    // would give 10010.
    EXPECT_NEAR(value(knob), 2517.5, 1e-3);
    EXPECT_NEAR((tool->_active_cpp_params[{id, eidx}]), 2517.5f, 1e-2);

    TickFake::applied() = {{4, 0.75f}};
    tool->ui_tick->_drain_applied_automation();
    EXPECT_NEAR(value(knob), 0.75, 1e-6);
    EXPECT_FLOAT_EQ((tool->_active_cpp_params[{id, eidx}]), 0.75f);
    // The engine already holds the drained value: nothing to send for it.
    EXPECT_TRUE(republish().empty());

    // Restoring the earlier value (as an undo does) reaches the engine again.
    knob->update_value_external(0.3);
    // The cache now holds 0.75, so 0.3 counts as a change. Had it still held the 0.3 sent earlier,
    // the value would be taken as known and the engine would stay at 0.75.
    EXPECT_EQ(republish(), std::vector<std::string>{sent_back});

    // An empty drain is one call and changes nothing.
    FakeEngine::calls().clear();
    tool->ui_tick->_drain_applied_automation();
    EXPECT_EQ(FakeEngine::calls(), std::vector<std::string>{"drain_automation()"});
}

}  // namespace
