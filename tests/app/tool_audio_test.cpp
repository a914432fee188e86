// Audio control of the modular tool against a recording fake engine: the
// engine switch with the device checks, stopping audio, the transport and
// Space, the on-node keyboard, and the watchdog's DAW-mode and render-lock
// transitions.
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "settings/overlay_prompt.h"
#include "settings/render.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool_audio.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// What the fake engine answers for audio and the bridge.
struct AudioFake {
    // The answers are kept in statics behind functions, since the engine's lambdas capture
    // nothing. A test can therefore change an answer after the engine has been installed.
    static std::vector<std::string>& outputs() {
        static std::vector<std::string> list;
        return list;
    }
    // What engine_start_audio returns: the tests use 1 for a start that works and -2 for a
    // refusal, whose code then appears in the error text.
    static int& start_result() {
        static int r = 1;
        return r;
    }
    // Only a change between two polls matters to the watchdog; the tests pick the numbers freely.
    static int64_t& heartbeat() {
        static int64_t h = 0;
        return h;
    }
    static int& render_state() {
        static int r = 0;
        return r;
    }
    // The rates the device offers; a count of -1 stands for an unknown device.
    static std::vector<int>& offered_rates() {
        static std::vector<int> rates;
        return rates;
    }
    // Kept apart from the list, so that a test can tell a device without rates (0) from an unknown
    // one (-1).
    static int& rates_count() {
        static int n = -1;
        return n;
    }
    // The statics outlast a test, so SetUp calls this to keep one test's devices and results from
    // reaching the next.
    static void reset() {
        outputs().clear();
        start_result() = 1;
        heartbeat() = 0;
        render_state() = 0;
        offered_rates().clear();
        rates_count() = -1;
    }

    // Takes the general fake engine and replaces its audio entries. Calls that act on the engine
    // are recorded as text such as "start_audio(Jack,44100,256)", which the tests compare in
    // order.
    static std::unique_ptr<EngineLibrary> make() {
        auto lib = FakeEngine::make();
        lib->engine_set_power = [](int on) { FakeEngine::rec("set_power", on); };
        lib->engine_panic = [] { FakeEngine::rec("panic"); };
        // Plain queries like this one, the heartbeat and the tempo are not recorded, so they never
        // appear in the lists of calls.
        lib->engine_get_audio_output_count = [] { return int(outputs().size()); };
        // snprintf cuts a long name to the buffer and still ends it with a zero; an index outside
        // the list throws from at().
        lib->engine_get_audio_output_name = [](int i, char* buffer, int size) {
            std::snprintf(buffer, size_t(size), "%s", outputs().at(size_t(i)).c_str());
        };
        // Records before answering, so a refused start shows up among the calls as well.
        lib->engine_start_audio = [](const char* name, int rate, int frames) {
            FakeEngine::rec("start_audio", std::string(name), rate, frames);
            return start_result();
        };
        lib->engine_stop_audio = [] { FakeEngine::rec("stop_audio"); };
        // Writes no more than capacity rates but returns the count set by the test, which may be
        // -1 with the buffer left untouched. Unlike the other queries it is recorded, because a
        // test checks how often it is asked.
        lib->engine_get_audio_output_rates = [](const char* name, int* rates, int capacity) {
            FakeEngine::rec("output_rates", std::string(name));
            for (int i = 0; i < int(offered_rates().size()) && i < capacity; ++i) rates[i] = offered_rates()[size_t(i)];
            return rates_count();
        };
        lib->engine_transport_play = [](int on) { FakeEngine::rec("transport_play", on); };
        lib->engine_transport_rewind = [] { FakeEngine::rec("rewind"); };
        // The bytes are widened to int so that they are recorded as numbers.
        lib->engine_send_raw_midi = [](int id, uint8_t st, uint8_t d1, uint8_t d2) {
            FakeEngine::rec("raw_midi", id, int(st), int(d1), int(d2));
        };
        lib->engine_get_ipc_heartbeat = [] { return heartbeat(); };
        lib->engine_get_render_state = [] { return render_state(); };
        lib->engine_set_daw_mode = [](int on) { FakeEngine::rec("set_daw_mode", on); };
        lib->engine_get_bpm = [] { return 120.0f; };
        return lib;
    }
};

// The calls that audio_calls() keeps, in the order they were made. The rate query and the graph's
// "begin" are left out; tests that need them ask for them by name.
const std::vector<std::string> kAudioCalls = {"set_power", "panic", "start_audio", "stop_audio", "transport_play",
                                              "set_daw_mode", "raw_midi", "rewind", "rtl_power"};

class ToolAudioTest : public QtFixture {
protected:
    // The fakes are reset before the tool exists, and the bundle is built first because the tool
    // takes its context. The feature flags are applied again after the engine library is replaced,
    // so they describe the fake. Clearing the calls last keeps those of the set-up out of the
    // tests' lists.
    void SetUp() override {
        FakeEngine::reset();
        AudioFake::reset();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->engine_lib = AudioFake::make();
        apply_engine_feature_flags(*tool, tool->engine_lib.get());
        ASSERT_NE(tool->audio, nullptr);
        ASSERT_NE(tool->toolbar, nullptr);
        FakeEngine::calls().clear();
    }
    // The tool is marked as shutting down before it is destroyed, and it goes before the bundle
    // whose context it was given.
    void TearDown() override {
        tool->_shutting_down = true;
        tool.reset();
        QtFixture::TearDown();
    }

    void set(const std::string& key, const Json& value) { bundle->context->set_setting(key, value); }
    // The switch as the user sees it. It can differ from _is_playing: in DAW mode the switch stays
    // on while the standalone device is stopped.
    bool engine_on() const { return tool->toolbar->engine_btn->isChecked(); }
    std::vector<std::string> audio_calls() const { return FakeEngine::only(kAudioCalls); }
    // Switches standalone audio on with a listed device.
    void start_standalone() {
        set("audio_device_name", "Jack");
        // The stored name "Jack" is found as a part of this listed name, which is enough for the
        // device check.
        AudioFake::outputs() = {"Jack: system"};
        tool->_toggle_engine(true);
        ASSERT_TRUE(tool->_is_playing);
        FakeEngine::calls().clear();
    }
    // Takes one watchdog step by hand, so the tests count polls instead of waiting for a timer.
    void poll(int64_t heartbeat) {
        AudioFake::heartbeat() = heartbeat;
        tool->audio->_check_watchdog();
    }

    // Declared before the tool, so that it is destroyed after it.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ToolAudioTest, EngineSwitchChecksTheChosenDevice) {
    // Used both as the expected warning in the log and as the text of the prompt.
    const QString none = "No audio device selected. Select an audio driver from the Audio menu.";
    struct Case {
        const char* label;
        Json device;  // null: not set
        std::vector<std::string> outputs;
        int start_result;
        // Compared with the playing flag, the switch and the UI timer, which must all agree after
        // an attempt.
        bool started;
        std::vector<std::string> calls;
        QString warn;
        QString error;
        QString prompt = "";  // a text of the prompt the failure shows; empty: none
    };
    // Power goes on before the device is checked, so each case begins with set_power(1) and each
    // failure takes it back with set_power(0). A name that fails the check never reaches
    // start_audio. A refused one does, but no transport state follows it. With an empty list there
    // is nothing to check against, and the stored name is tried as it is.
    const std::vector<Case> cases = {
        {"no device chosen", nullptr, {"Jack: system"}, 1, false, {"set_power(1)", "set_power(0)"}, none, "", none},
        {"placeholder name", "No output devices", {"Jack: system"}, 1, false, {"set_power(1)", "set_power(0)"}, none,
         "", none},
        {"part of a listed name",
         "Jack",
         {"Pulse: default", "Jack: system"},
         1,
         true,
         {"set_power(1)", "start_audio(Jack,44100,256)", "transport_play(0)"},
         "",
         ""},
        {"not listed",
         "Gone Card",
         {"Jack: system"},
         1,
         false,
         {"set_power(1)", "set_power(0)"},
         "Audio device 'Gone Card' is not available. Select an audio driver from the Audio menu.",
         "",
         "Audio device 'Gone Card' is not available. Select an audio driver from the Audio menu."},
        {"empty list tries the stored name",
         "Anything",
         {},
         1,
         true,
         {"set_power(1)", "start_audio(Anything,44100,256)", "transport_play(0)"},
         "",
         ""},
        {"engine refuses",
         "Jack",
         {"Jack: system"},
         -2,
         false,
         {"set_power(1)", "start_audio(Jack,44100,256)", "set_power(0)"},
         "",
         "engine hardware error code -2",
         "Audio device 'Jack' could not be opened (engine hardware error code -2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case before may have left the engine running. Its stop calls are cleared below,
        // before the attempt under test.
        tool->_toggle_engine(false);
        set("audio_device_name", c.device.is_null() ? Json("") : c.device);
        set("audio_device_index", 3);
        AudioFake::outputs() = c.outputs;
        AudioFake::start_result() = c.start_result;
        FakeEngine::calls().clear();
        // A line between the cases, so that one case's warning repeated by
        // the next is written again rather than counted as a repeat.
        bundle->context->log(QString("case: ") + c.label);
        // The log keeps growing over the cases, so only the lines after these counts belong to
        // this one.
        const int warns = bundle->lines("WARN").size();
        const int errors = bundle->lines("ERROR").size();

        tool->_toggle_engine(true);

        EXPECT_EQ(audio_calls(), c.calls);
        EXPECT_EQ(tool->_is_playing, c.started);
        EXPECT_EQ(engine_on(), c.started);
        EXPECT_EQ(tool->_ui_timer->isActive(), c.started);
        // 33 ms is about 30 updates a second.
        if (c.started) EXPECT_EQ(tool->_ui_timer->interval(), 33);
        const QStringList new_warns = bundle->lines("WARN").mid(warns);
        const QStringList new_errors = bundle->lines("ERROR").mid(errors);
        if (c.warn.isEmpty()) {
            EXPECT_TRUE(new_warns.isEmpty()) << new_warns.join("\n").toStdString();
        } else {
            ASSERT_EQ(new_warns.size(), 1);
            EXPECT_TRUE(new_warns[0].contains(c.warn)) << new_warns[0].toStdString();
        }
        if (c.error.isEmpty()) {
            EXPECT_TRUE(new_errors.isEmpty()) << new_errors.join("\n").toStdString();
        } else {
            ASSERT_EQ(new_errors.size(), 1);
            EXPECT_TRUE(new_errors[0].contains(c.error)) << new_errors[0].toStdString();
        }
        // A failure is said on screen, over the tool, until the user answers.
        const QList<OverlayPrompt*> prompts = tool->findChildren<OverlayPrompt*>();
        if (c.prompt.isEmpty()) {
            EXPECT_TRUE(prompts.isEmpty());
        } else {
            ASSERT_EQ(prompts.size(), 1);
            QStringList texts;
            for (QLabel* label : prompts[0]->card()->findChildren<QLabel*>()) texts << label->text();
            EXPECT_TRUE(texts.join("\n").contains(c.prompt)) << texts.join("\n").toStdString();
            ASSERT_NE(prompts[0]->primary_button(), nullptr);
            // Answers the prompt and runs the pending events, so that the search below finds none
            // left and the next case starts without one.
            prompts[0]->primary_button()->click();
            process_events();
        }
        EXPECT_TRUE(tool->findChildren<OverlayPrompt*>().isEmpty());
    }
    // The unavailable device cleared both device settings.
    set("audio_device_name", "Gone Card");
    AudioFake::outputs() = {"Jack: system"};
    tool->_toggle_engine(false);
    tool->_toggle_engine(true);
    // The name becomes an empty text and the index -1, since 0 would be the first listed device.
    EXPECT_EQ(bundle->context->get_setting("audio_device_name"), Json(""));
    EXPECT_EQ(bundle->context->get_setting("audio_device_index"), Json(-1));
}

TEST_F(ToolAudioTest, ADeviceOfOneOtherRateStartsAtItsRateShownInTheAudioMenu) {
    // The common start of the log line. It is counted before and after each start, because the log
    // spans all cases.
    const QString line = "Audio device 'Jack' runs only at ";
    struct Case {
        const char* label;
        // The indexes 0 to 3 stand for 44100, 48000, 88200 and 96000 Hz.
        int stored_idx;
        int count;
        std::vector<int> rates;
        std::string call;
        int idx_after;  // what the Audio menu shows afterwards
        bool logged;
    };
    // Only a device that offers exactly one rate overrides the stored one. With index 0 and the
    // single rate 48000, the start uses 48000 and the index becomes 1. With two rates, none or -1
    // the stored rate is kept, even 44100 for a card that lists only 48000 and 96000. The single
    // rate 32000 is used and logged too, but no index matches it, so the index stays 0.
    const std::vector<Case> cases = {
        {"a JACK server at 48 kHz", 0, 1, {48000}, "start_audio(Jack,48000,256)", 1, true},
        {"a JACK server at 96 kHz", 1, 1, {96000}, "start_audio(Jack,96000,256)", 3, true},
        {"already at the device's rate", 1, 1, {48000}, "start_audio(Jack,48000,256)", 1, false},
        {"a card with a choice keeps the stored rate", 0, 2, {48000, 96000}, "start_audio(Jack,44100,256)", 0, false},
        {"a device that lists no rates", 2, 0, {}, "start_audio(Jack,88200,256)", 2, false},
        {"an engine that does not know the device", 0, -1, {}, "start_audio(Jack,44100,256)", 0, false},
        {"a rate the menu does not list", 0, 1, {32000}, "start_audio(Jack,32000,256)", 0, true},
    };
    set("audio_device_name", "Jack");
    AudioFake::outputs() = {"Jack: system"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tool->_toggle_engine(false);
        // Set anew for each case, since the start before may have moved the index to its device's
        // rate.
        tool->_current_sr_idx = c.stored_idx;
        AudioFake::rates_count() = c.count;
        AudioFake::offered_rates() = c.rates;
        FakeEngine::calls().clear();
        const int infos = bundle->count_containing(line, "INFO");

        tool->_toggle_engine(true);

        ASSERT_TRUE(tool->_is_playing);
        // The rates are asked once per start, under the stored name and not the longer listed one.
        EXPECT_EQ(FakeEngine::only({"output_rates"}), std::vector<std::string>{"output_rates(Jack)"});
        EXPECT_EQ(FakeEngine::only({"start_audio"}), std::vector<std::string>{c.call});
        EXPECT_EQ(tool->_current_sr_idx, c.idx_after);
        EXPECT_EQ(bundle->count_containing(line, "INFO") - infos, c.logged ? 1 : 0);
        // An index that moved must also be in the saved tool state. In the 32000 Hz case it does
        // not move, so there is nothing to look for.
        if (c.logged && c.idx_after != c.stored_idx)
            EXPECT_EQ(bundle->context->get_setting("tool_state")["sr_index"], c.idx_after);
    }
    // The line names both rates.
    EXPECT_EQ(bundle->count_containing("Audio device 'Jack' runs only at 48000 Hz: starting at 48000 Hz instead of "
                                       "44100 Hz.",
                                       "INFO"),
              1);
}

TEST_F(ToolAudioTest, BufferSizeAndSampleRateReachTheStart) {
    struct Case {
        Json buffer;
        int sr_idx;
        std::string call;
    };
    // The buffer size may be a positive whole number or a text holding one: 512 and "1024" are
    // passed on. Zero, a negative number, other text, null and the fraction 128.5 all give 256
    // frames.
    const std::vector<Case> cases = {
        {512, 0, "start_audio(Jack,44100,512)"},     {"1024", 1, "start_audio(Jack,48000,1024)"},
        {0, 2, "start_audio(Jack,88200,256)"},       {-64, 3, "start_audio(Jack,96000,256)"},
        {"many", 0, "start_audio(Jack,44100,256)"},  {nullptr, 0, "start_audio(Jack,44100,256)"},
        {128.5, 0, "start_audio(Jack,44100,256)"},
    };
    set("audio_device_name", "Jack");
    AudioFake::outputs() = {"Jack: system"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer.dump());
        tool->_toggle_engine(false);
        set("audio_buffer_size", c.buffer);
        tool->_current_sr_idx = c.sr_idx;
        FakeEngine::calls().clear();
        tool->_toggle_engine(true);
        EXPECT_EQ(FakeEngine::only({"start_audio"}), std::vector<std::string>{c.call});
        // Reads the expected rate out of the call text: after the first comma comes "44100,512)",
        // and stod stops at the next comma. The tool's own rate must match what the engine was
        // given.
        EXPECT_DOUBLE_EQ(tool->_sr, std::stod(c.call.substr(c.call.find(',') + 1)));
    }
}

TEST_F(ToolAudioTest, StartSendsThePlayButtonStateAndRepublishesQuietly) {
    // The play button is down before audio starts. A stop sends transport_play(0) to the engine
    // but leaves the button as it is, so the next start must send 1 again.
    tool->toolbar->set_play_state(true);
    tool->_is_dirty = false;
    // Taken before the first start, so both starts and the stop between them must leave the undo
    // history at this length.
    const auto history_before = tool->_history.size();
    start_standalone();
    tool->_toggle_engine(false);
    FakeEngine::calls().clear();
    tool->_toggle_engine(true);
    EXPECT_EQ(FakeEngine::only({"transport_play"}), std::vector<std::string>{"transport_play(1)"});
    // The republication ran (the graph sync saw a publication) without marking anything.
    EXPECT_FALSE(FakeEngine::only({"begin"}).empty());
    // The loading and history flags must be back to false as well; left set, they would outlast
    // the start.
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_FALSE(tool->_is_loading);
    EXPECT_FALSE(tool->_block_history);
    EXPECT_EQ(tool->_history.size(), history_before);
}

TEST_F(ToolAudioTest, StoppingAudioResetsLevelsPowersRadiosOffAndRepublishes) {
    auto* radio = tool->canvas->add_node("RTL-SDR Radio", 100, 100);
    ASSERT_NE(radio, nullptr);
    faces::FaceControl* power = nullptr;
    // Looks for the radio's power control: the first one on engine parameter 0 that is not an
    // icon.
    for (auto* c : radio->knobs)
        if (c->engine_idx == 0 && !c->is_icon()) {
            power = c;
            break;
        }
    ASSERT_NE(power, nullptr);
    start_standalone();
    // Cleared after the node was added, so a mark found at the end can only come from the steps
    // below.
    tool->_is_dirty = false;
    power->update_value_external(1.0);
    // Fills a few slots far apart; the loop after the stop then reads the whole array. The levels
    // are atomics, hence store and load.
    for (int i : {0, 17, 8191}) tool->_wire_levels[i].store(0.9f);

    tool->_toggle_engine(false);

    EXPECT_FALSE(tool->_is_playing);
    EXPECT_FALSE(engine_on());
    EXPECT_FALSE(tool->_ui_timer->isActive());
    // ASSERT ends the test at the first wrong slot instead of reporting each one of a large array.
    for (int i = 0; i < WIRE_LEVEL_COUNT; ++i) ASSERT_EQ(tool->_wire_levels[i].load(), 0.0f) << i;
    EXPECT_EQ(power->current_value().toDouble(), 0.0);
    // The value kept for the engine, under the node id and parameter 0, must follow the control to
    // zero.
    EXPECT_EQ((tool->_active_cpp_params[{radio->node_id, 0}]), 0.0f);
    const auto id = std::to_string(radio->node_id);
    // The order matters: power and radio go off, the transport stops and the notes are silenced
    // while the device is still open, and closing the device comes last.
    EXPECT_EQ(audio_calls(), (std::vector<std::string>{"set_power(0)", "rtl_power(" + id + ",0)", "transport_play(0)",
                                                       "panic()", "stop_audio()"}));
    // Republished after the stop, without an undo entry or modified mark.
    const auto& calls = FakeEngine::calls();
    // The search for "begin()" starts at the stop, so an earlier publication does not count. Had
    // there been no stop, stop_at would be the end and the check would fail.
    const auto stop_at = std::find(calls.begin(), calls.end(), "stop_audio()");
    EXPECT_NE(std::find(stop_at, calls.end(), "begin()"), calls.end());
    EXPECT_FALSE(tool->_is_dirty);
}

TEST_F(ToolAudioTest, WithEngineStoppedSwitchesOffOnceAndNeverBackOn) {
    start_standalone();
    int runs = 0;
    // The action runs exactly once whether or not audio was on. The engine is switched off for it
    // and stays off afterwards.
    tool->audio->_with_engine_stopped([&] { ++runs; }, "new patch");
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(engine_on());
    EXPECT_EQ(bundle->count_containing("Engine stopped for new patch.", "INFO"), 1);
    // From here the engine is already off, so the second run must make no audio call and log no
    // stop.
    FakeEngine::calls().clear();
    tool->audio->_with_engine_stopped([&] { ++runs; }, "load 'x.tovra'");
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(audio_calls().empty());
    EXPECT_EQ(bundle->count_containing("Engine stopped for load", "INFO"), 0);
}

TEST_F(ToolAudioTest, ALoadWithTheEngineRunningPublishesOnlyTheNewPatch) {
    start_standalone();
    // The old patch has one node and the new one three, so the node counts tell which patch was
    // published.
    tool->canvas->add_node("VCA", 100, 100);
    tool->canvas->broadcast_graph();
    const QString path = home.path() + "/Three.json";
    write_text(path, R"({"canvas": {"nodes": [{"base_name": "VCA", "id": 7, "x": 0, "y": 0},
                         {"base_name": "VCA", "id": 8, "x": 300, "y": 0}, {"base_name": "VCA", "id": 9, "x": 600,
                         "y": 0}], "wires": [{"src": 7, "src_port": 0, "dst": 8, "dst_port": 0}]}})");
    // The node count of each publication, in order.
    std::vector<size_t> published;
    QObject::connect(tool->canvas, &canvas::DuderevCanvas::graph_changed, tool.get(),
                     [&published](const Json& nodes, const Json&, const std::vector<int>&) {
                         published.push_back(nodes.size());
                     });
    FakeEngine::calls().clear();
    // The load stops the engine itself; the test does not switch it off first.
    ASSERT_TRUE(tool->documents->_load_tovra(path).value("ok", false));
    process_events();
    EXPECT_FALSE(engine_on());
    EXPECT_EQ(bundle->count_containing("Engine stopped for load 'Three.json'.", "INFO"), 1);
    // The old patch is not republished by the stop: it goes with the clear.
    EXPECT_EQ(published, (std::vector<size_t>{3u}));
    const auto& calls = FakeEngine::calls();
    const auto stop_at = std::find(calls.begin(), calls.end(), "stop_audio()");
    ASSERT_NE(stop_at, calls.end());
    // Together with the next check this puts the graph changes after the stop: none is sent while
    // the device is still running.
    EXPECT_EQ(std::count(stop_at, calls.end(), "begin()"), 2);  // the clear's bracket and the load's
    EXPECT_EQ(std::count(calls.begin(), stop_at, "begin()"), 0);
    // A stop that replaces nothing still republishes.
    start_standalone();
    tool->_toggle_engine(false);
    // One from the load, one from the start and one from the stop.
    EXPECT_EQ(published.size(), 3u);  // the start's and the stop's
}

TEST_F(ToolAudioTest, TransportSpaceAndKeyboard) {
    // Each press flips the play button, and the engine is told the new state, first 1 and then 0.
    tool->audio->toggle_transport_from_shortcut();
    EXPECT_TRUE(tool->toolbar->play_btn->isChecked());
    tool->audio->toggle_transport_from_shortcut();
    EXPECT_FALSE(tool->toolbar->play_btn->isChecked());
    tool->audio->_transport_rewind();
    // Node 12 gets note 60 down and up. In MIDI, 144 is note-on and 128 is note-off on the first
    // channel; the press is sent with velocity 100 and the release with 0.
    tool->audio->_handle_virtual_midi(12, 60, true);
    tool->audio->_handle_virtual_midi(12, 60, false);
    EXPECT_EQ(audio_calls(), (std::vector<std::string>{"transport_play(1)", "transport_play(0)", "rewind()",
                                                       "raw_midi(12,144,60,100)", "raw_midi(12,128,60,0)"}));

    // The host owns the transport in DAW mode: the button is disabled and Space does nothing.
    tool->toolbar->set_daw_mode(true);
    FakeEngine::calls().clear();
    tool->audio->toggle_transport_from_shortcut();
    EXPECT_TRUE(audio_calls().empty());
    EXPECT_FALSE(tool->toolbar->play_btn->isChecked());
}

TEST_F(ToolAudioTest, HeartbeatEntersAndLeavesDawMode) {
    start_standalone();
    // How the polls run: 1000 is only remembered, 1001 differs and enters DAW mode, and 1002
    // differs again and keeps it. The next three polls find 1002 unchanged and stay; the fourth
    // unchanged one leaves.
    struct Poll {
        int64_t heartbeat;
        bool daw_after;
    };
    // Baseline, a change enters, unchanged polls leave on the fourth, not the third.
    const std::vector<Poll> polls = {{1000, false}, {1001, true}, {1002, true}, {1002, true},
                                     {1002, true},  {1002, true}, {1002, false}};
    std::vector<std::string> transitions;
    for (size_t i = 0; i < polls.size(); ++i) {
        SCOPED_TRACE(i);
        // Cleared for each poll, so the lists below hold the calls of one poll only.
        FakeEngine::calls().clear();
        poll(polls[i].heartbeat);
        EXPECT_EQ(tool->_daw_mode_active, polls[i].daw_after);
        if (i == 1) {
            // Entering: the device stops, the switch stays on, the toolbar shows DAW sync.
            EXPECT_EQ(audio_calls(), (std::vector<std::string>{"set_daw_mode(1)", "transport_play(0)", "panic()",
                                                               "stop_audio()"}));
            // The standalone device is closed although the switch stays on. Leaving DAW mode later
            // looks at that switch to decide on a restart.
            EXPECT_FALSE(tool->_is_playing);
            EXPECT_TRUE(engine_on());
            EXPECT_TRUE(tool->toolbar->daw_mode());
            EXPECT_FALSE(tool->toolbar->play_btn->isEnabled());
            // The UI timer goes on in DAW mode, although the standalone stop ends it.
            EXPECT_TRUE(tool->_ui_timer->isActive());
            // In DAW mode the switch only toggles power and panics.
            tool->_toggle_engine(false);
            tool->_toggle_engine(true);
            // The calls were not cleared since the poll, so the first four are those of entering
            // and the last four those of the switch. No device is started or stopped by the switch
            // here.
            EXPECT_EQ(FakeEngine::only(kAudioCalls),
                      (std::vector<std::string>{"set_daw_mode(1)", "transport_play(0)", "panic()", "stop_audio()",
                                                "set_power(0)", "panic()", "set_power(1)", "panic()"}));
            // The switch must end up on, or the last poll would have no standalone audio to
            // restart.
            EXPECT_TRUE(engine_on());
        }
        if (i == polls.size() - 1) {
            // Leaving with the switch on restarts standalone audio.
            EXPECT_EQ(audio_calls(), (std::vector<std::string>{"set_daw_mode(0)", "panic()",
                                                               "start_audio(Jack,44100,256)", "transport_play(0)"}));
            EXPECT_TRUE(tool->_is_playing);
            EXPECT_FALSE(tool->toolbar->daw_mode());
            EXPECT_TRUE(tool->toolbar->play_btn->isEnabled());
        }
    }
    // Each transition is logged once, on the poll where it happens and not on the ones that
    // follow.
    EXPECT_EQ(bundle->count_containing("DAW Connection Detected. Engaging DAW Bridge Mode...", "INFO"), 1);
    EXPECT_EQ(bundle->count_containing("DAW Connection Severed. Reverting to Internal Mode.", "WARN"), 1);
}

TEST_F(ToolAudioTest, RenderLockFollowsTheRenderFlag) {
    ASSERT_NE(tool->render_manager, nullptr);
    const QString ignored = QString::fromUtf8("DAW requested an offline render while the engine is off");
    const QString lost = "DAW heartbeat lost during offline render. Force-exiting render mode for safety.";

    // Engine off: a rising render flag is refused with a warning.
    poll(10);
    AudioFake::render_state() = 1;
    poll(11);
    EXPECT_FALSE(tool->render_manager->is_rendering);
    EXPECT_EQ(bundle->count_containing(ignored, "WARN"), 1);
    AudioFake::render_state() = 0;
    // Lets the watchdog see the flag down, so that the next 1 is a rise again.
    poll(12);

    // Engine on (in DAW mode): the lock takes hold and releases after the cooldown.
    tool->toolbar->set_engine_state(true);
    AudioFake::render_state() = 1;
    poll(13);
    EXPECT_TRUE(tool->render_manager->is_rendering);
    // The UI timer pauses for as long as the render lock holds.
    EXPECT_FALSE(tool->_ui_timer->isActive());
    AudioFake::render_state() = 0;
    poll(14);
    // The lock outlives the flag: it still holds right after the poll that saw the flag drop, and
    // goes within the wait below.
    EXPECT_TRUE(tool->render_manager->is_rendering);
    EXPECT_TRUE(wait_until([&] { return !tool->render_manager->is_rendering; }, 3000));

    // A heartbeat that stops during a render: forced out on the fourth stale poll.
    AudioFake::render_state() = 1;
    poll(15);
    ASSERT_TRUE(tool->render_manager->is_rendering);
    // 15 was new in the poll before, so these are the first three stale polls. The render must
    // survive them without a warning, and the fourth ends it although the render flag is still 1.
    for (int i = 0; i < 3; ++i) poll(15);
    EXPECT_TRUE(tool->render_manager->is_rendering);
    EXPECT_EQ(bundle->count_containing(lost, "WARN"), 0);
    poll(15);
    EXPECT_FALSE(tool->render_manager->is_rendering);
    EXPECT_EQ(bundle->count_containing(lost, "WARN"), 1);
    // The same fourth poll left DAW mode as well.
    EXPECT_FALSE(tool->_daw_mode_active);
}

TEST_F(ToolAudioTest, WithoutAnEngineNothingStartsAndNothingIsCalled) {
    // Removed after SetUp, so the tool and its audio part exist but have no engine behind them.
    tool->engine_lib.reset();
    set("audio_device_name", "Jack");
    tool->_toggle_engine(true);
    // The switch must not stay on when there is nothing to start.
    EXPECT_FALSE(engine_on());
    EXPECT_FALSE(tool->_is_playing);
    tool->audio->_check_watchdog();
    // The second poll would compare with a baseline if the first had taken one. Without an engine
    // none is taken, and the watchdog stays uninitialized.
    tool->audio->_check_watchdog();
    EXPECT_FALSE(tool->_watchdog_initialized);
    tool->audio->toggle_transport_from_shortcut();
    tool->audio->_handle_virtual_midi(1, 60, true);
    // Looks at the whole record and not just the audio calls. The missing engine is not reported
    // as a warning either.
    EXPECT_TRUE(FakeEngine::calls().empty());
    EXPECT_TRUE(bundle->lines("WARN").isEmpty());
}

}  // namespace
