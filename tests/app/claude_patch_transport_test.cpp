// The assistant's transport and engine tools on the modular tool (recording
// fake engine with a scripted audio device): truth values, conversions,
// clamps and notes, DAW-mode refusals, and the toolbar and patch values
// that follow each change.
#include <QDoubleSpinBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_reader.h"
#include "tools/generator_tovra_duderev/claude/patch_transport.h"
#include "tools/generator_tovra_duderev/claude/tools.h"
#include "tools/generator_tovra_duderev/navigation.h"

namespace duderev::test {
namespace {

// The audio side of the recording engine: one listed device that starts
// when asked, and a transport flag the tools read back.
struct DeviceFake {
    // The flag sits in a function-local static so the lambdas in install, which capture nothing,
    // can reach it. It outlives a single test, which is why install puts it back to false first.
    static bool& playing() {
        static bool p = false;
        return p;
    }
    // Replaces entries of the given engine library: the setters write their name and arguments to
    // the FakeEngine log as text such as max_polyphony(16), which the tests compare, while the
    // getters return fixed values or the playing flag.
    static void install(EngineLibrary& lib) {
        playing() = false;
        lib.engine_set_power = [](int on) { FakeEngine::rec("set_power", on); };
        lib.engine_panic = [] { FakeEngine::rec("panic"); };
        lib.engine_get_audio_output_count = [] { return 1; };
        lib.engine_get_audio_output_name = [](int, char* buffer, int size) {
            std::snprintf(buffer, size_t(size), "%s", "Jack: system");
        };
        lib.engine_start_audio = [](const char* name, int rate, int frames) {
            FakeEngine::rec("start_audio", std::string(name), rate, frames);
            return 1;
        };
        lib.engine_stop_audio = [] { FakeEngine::rec("stop_audio"); };
        // Any non-zero value counts as playing. This is the one engine call that changes the flag,
        // so what the getter returns shows whether the command reached the engine.
        lib.engine_transport_play = [](int on) {
            FakeEngine::rec("transport_play", on);
            playing() = on != 0;
        };
        lib.engine_get_transport_playing = [] { return playing() ? 1 : 0; };
        lib.engine_transport_rewind = [] { FakeEngine::rec("rewind"); };
        lib.engine_set_bpm = [](float bpm) { FakeEngine::rec("set_bpm", bpm); };
        lib.engine_set_master_volume = [](float v) { FakeEngine::rec("master_volume", v); };
        lib.engine_set_max_polyphony = [](int n) { FakeEngine::rec("max_polyphony", n); };
    }
};

class PatchTransportTest : public FakeEngineToolFixture {
protected:
    // The base set-up has to come first, since the engine library is reached through the tool. The
    // log is cleared last so that nothing recorded during set-up counts in a test.
    void SetUp() override {
        FakeEngineToolFixture::SetUp();
        DeviceFake::install(*tool->engine_lib);
        ASSERT_NE(tool->toolbar, nullptr);
        FakeEngine::calls().clear();
    }
    Json call(const std::string& name, const Json& input = Json::object()) {
        static const claude::SchemaMap none;
        return claude::dispatch(name, input, tool->canvas, none);
    }
    void select_device() { bundle->context->set_setting("audio_device_name", "Jack"); }
    // Selecting a device comes first, because set_engine answers with an error when none is
    // chosen. Clearing the log afterwards leaves only what the test itself causes. A failed ASSERT
    // here leaves this helper, not the calling test.
    void start_engine() {
        select_device();
        ASSERT_EQ(call("set_engine", {{"on", true}}), Json({{"ok", true}, {"engine", "on"}}));
        FakeEngine::calls().clear();
    }
    bool engine_on() const { return tool->toolbar->engine_btn->isChecked(); }
};

TEST(CoerceBool, TextsCountByWordOtherValuesByTruth) {
    struct Case {
        claude::Json value;
        bool expected;
    };
    // Text is trimmed and compared without case, and only words such as true, 1, on and yes give
    // true, so "maybe" and the empty text are false. Numbers are true unless zero, which makes
    // -0.5 true. A list or an object is true when it has content, so [0] is true although its one
    // element is zero.
    const std::vector<Case> cases = {
        {" TRUE ", true}, {"1", true}, {"on", true}, {"Yes", true}, {"false", false}, {"off", false},
        {"0", false},     {"", false}, {"maybe", false}, {nullptr, false}, {false, false}, {true, true},
        {0, false},       {0.0, false}, {2, true},      {-0.5, true},    {claude::Json::array(), false},
        {claude::Json::array({0}), true}, {claude::Json::object(), false}, {{{"a", 1}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(claude::_coerce_bool(c.value), c.expected) << c.value.dump();
}

TEST_F(PatchTransportTest, TempoIsClampedRoundedAndNotedAndOnlyNotedInDawMode) {
    struct Case {
        claude::Json bpm;
        claude::Json expected;
    };
    // An accepted tempo is rounded to one decimal, so 120.04 gives 120.0. Values outside 20 to 300
    // land on the nearer limit, and the note repeats the request as it was: 350 becomes 300.
    const std::vector<Case> cases = {
        {120.04, {{"ok", true}, {"bpm", 120.0}}},
        {" 92.5 ", {{"ok", true}, {"bpm", 92.5}}},
        {350, {{"ok", true}, {"bpm", 300.0}, {"note", "requested 350, clamped to 300 (range 20–300)"}}},
        {5.5, {{"ok", true}, {"bpm", 20.0}, {"note", "requested 5.5, clamped to 20 (range 20–300)"}}},
        {"fast", {{"error", "bpm must be a number"}}},
        {nullptr, {{"error", "bpm must be a number"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(call("set_master_bpm", {{"bpm", c.bpm}}), c.expected) << c.bpm.dump();
    // The cases ran in order on one tool: 5.5 was clamped to 20, and the two refusals after it
    // changed nothing, so the spin box still reads 20.
    EXPECT_DOUBLE_EQ(tool->toolbar->bpm_spinbox->value(), 20.0);
    EXPECT_FALSE(FakeEngine::only({"set_bpm"}).empty());
    EXPECT_TRUE(tool->_is_dirty);

    tool->_daw_mode_active = true;
    tool->_is_dirty = false;
    FakeEngine::calls().clear();
    EXPECT_EQ(call("set_master_bpm", {{"bpm", 140}}),
              Json({{"ok", true}, {"bpm", 140.0}, {"note", "in DAW mode the host may control tempo, so this might not take effect"}}));
    EXPECT_TRUE(FakeEngine::only({"set_bpm"}).empty());
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_EQ(call("set_transport", {{"playing", true}}),
              Json({{"error", "the DAW host controls transport — start/stop playback from your DAW"}}));
    EXPECT_EQ(call("rewind_transport"), Json({{"error", "the DAW host controls transport — rewind from your DAW"}}));
    EXPECT_TRUE(FakeEngine::only({"transport_play", "rewind"}).empty());
    EXPECT_EQ(call("get_transport")["mode"], "daw");
}

TEST_F(PatchTransportTest, VolumeIsClampedAndRoundedHalfToEven) {
    struct Case {
        claude::Json percent;
        claude::Json expected;
    };
    // 62.5 lies exactly between two whole numbers and goes to the even one, 62; rounding halves up
    // would give 63. "-3" shows that numeric text is converted before the clamp.
    const std::vector<Case> cases = {
        {150, {{"ok", true}, {"master_volume_percent", 100}, {"note", "requested 150, clamped to 100 (range 0–100)"}}},
        {62.5, {{"ok", true}, {"master_volume_percent", 62}}},
        {"-3", {{"ok", true}, {"master_volume_percent", 0}, {"note", "requested -3, clamped to 0 (range 0–100)"}}},
        {"half", {{"error", "volume must be a number (percent, 0–100)"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(call("set_master_volume", {{"percent", c.percent}}), c.expected) << c.percent.dump();
    EXPECT_EQ(FakeEngine::only({"master_volume"}).back(), "master_volume(0)");
}

TEST_F(PatchTransportTest, PolyphonyConvertsClampsAndStopsARunningEngine) {
    struct Case {
        claude::Json voices;
        claude::Json expected;
    };
    // A number is cut to its whole part, so 4.9 gives 4, while text has to spell a whole number:
    // "4.0" is refused and " 6 " is accepted. The order matters, because the number 6 gets its
    // "already" note from the 6 set just before it.
    const std::vector<Case> cases = {
        {4.9, {{"ok", true}, {"polyphony", 4}}},
        {"4.0", {{"error", "voices must be a whole number between 1 and 16"}}},
        {" 6 ", {{"ok", true}, {"polyphony", 6}}},
        {6, {{"ok", true}, {"polyphony", 6}, {"note", "already 6 voices"}}},
        {0, {{"ok", true}, {"polyphony", 1}, {"note", "requested 0, clamped to 1 (range 1–16)"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(call("set_polyphony", {{"voices", c.voices}}), c.expected) << c.voices.dump();
    // The combo index is the voice count minus one: the last case left one voice, so index 0, and
    // 16 voices further down sit at index 15.
    EXPECT_EQ(tool->toolbar->voices_combo->currentIndex(), 0);

    start_engine();
    EXPECT_EQ(call("set_polyphony", {{"voices", 20}}),
              Json({{"ok", true},
                    {"polyphony", 16},
                    {"note", "requested 20, clamped to 16 (range 1–16); the engine was stopped to apply this — press "
                             "play when you're ready"}}));
    EXPECT_FALSE(engine_on());
    EXPECT_EQ(tool->_current_poly_idx, 15);
    EXPECT_EQ(tool->toolbar->voices_combo->currentIndex(), 15);
    // The order is part of the check: audio stops before the new voice count is sent. start_engine
    // emptied the log, so both entries come from this one change.
    EXPECT_EQ(FakeEngine::only({"stop_audio", "max_polyphony"}),
              (std::vector<std::string>{"stop_audio()", "max_polyphony(16)"}));

    // Already at the count: the running engine is left alone.
    start_engine();
    // The request is clamped before it is compared: 20 becomes 16, which equals the current count,
    // so the answer is the "already" note, without the clamp text and without a stop.
    EXPECT_EQ(call("set_polyphony", {{"voices", 20}}),
              Json({{"ok", true}, {"polyphony", 16}, {"note", "already 16 voices"}}));
    EXPECT_TRUE(engine_on());
}

TEST_F(PatchTransportTest, EnginePowerAndTheMissingDevice) {
    // No device has been selected yet, so this call must stay ahead of start_engine, which stores
    // one in the settings.
    EXPECT_EQ(call("set_engine", {{"on", true}}),
              Json({{"error", "couldn't start the audio engine — make sure an audio device is selected in the Audio menu"},
                    {"engine", "off"}}));
    EXPECT_FALSE(engine_on());
    EXPECT_EQ(call("set_engine", {{"on", "no"}}), Json({{"ok", true}, {"engine", "off"}, {"note", "engine was already off"}}));
    start_engine();
    EXPECT_EQ(call("set_engine", {{"on", true}}), Json({{"ok", true}, {"engine", "on"}, {"note", "engine was already on"}}));
    EXPECT_EQ(call("set_engine", {{"on", " off "}}), Json({{"ok", true}, {"engine", "off"}}));
    EXPECT_FALSE(engine_on());
    start_engine();
    EXPECT_EQ(call("set_engine"), Json({{"ok", true}, {"engine", "off"}}));  // `on` missing
}

TEST_F(PatchTransportTest, TransportReadsTheEngineFlagAndNotesASilentEngine) {
    EXPECT_EQ(call("set_transport", {{"playing", false}}),
              Json({{"ok", true}, {"playing", false}, {"note", "transport was already stopped"}}));
    // The engine was not started in this test, so the transport runs while nothing is audible, and
    // a note says so instead of the call being refused.
    EXPECT_EQ(call("set_transport", {{"playing", "yes"}}),
              Json({{"ok", true}, {"playing", true},
                    {"note", "playback started, but the audio engine is off — turn it on to hear anything"}}));
    EXPECT_TRUE(tool->toolbar->play_btn->isChecked());
    EXPECT_TRUE(call("get_transport")["playing"].get<bool>());
    // The engine's flag, not the button, is what the tools read.
    DeviceFake::playing() = false;
    EXPECT_FALSE(call("get_transport")["playing"].get<bool>());
    EXPECT_EQ(call("rewind_transport"), Json({{"ok", true}, {"note", "playhead reset to the start"}}));
    EXPECT_EQ(FakeEngine::only({"rewind"}).size(), 1u);
}

TEST_F(PatchTransportTest, ReportsOfTheControlsAndTheAudioSetup) {
    ASSERT_TRUE(call("set_master_bpm", {{"bpm", 133.3}}).contains("ok"));
    ASSERT_TRUE(call("set_master_volume", {{"percent", 80}}).contains("ok"));
    ASSERT_TRUE(call("set_polyphony", {{"voices", 3}}).contains("ok"));
    EXPECT_EQ(call("get_transport"), Json({{"ok", true}, {"engine", "off"}, {"playing", false}, {"bpm", 133.3},
                                           {"master_volume_percent", 80}, {"polyphony", 3}, {"mode", "standalone"}}));

    // A stored buffer size of 0 means automatic: the report gives null for the frames and explains
    // it in buffer_note, whereas 256 further down is reported as it is with a null note.
    bundle->context->set_setting("audio_buffer_size", 0);
    const Json off = call("get_audio_config");
    EXPECT_EQ(off, Json({{"ok", true},
                         {"device", nullptr},
                         {"device_selected", false},
                         {"sample_rate_hz", 44100},
                         {"buffer_size_frames", nullptr},
                         {"buffer_note", "system/automatic"},
                         {"mode", "standalone"},
                         {"note", "Engine is OFF — Sample Rate and Voices can be changed now. They lock while the engine is running."},
                         {"device_warning", "No audio device is selected — turning the engine on will fail until one is "
                                            "chosen in the Audio menu."}}));
    bundle->context->set_setting("audio_buffer_size", 256);
    start_engine();
    const Json on = call("get_audio_config");
    EXPECT_EQ(on["device"], "Jack");
    EXPECT_EQ(on["buffer_size_frames"], 256);
    EXPECT_TRUE(on["buffer_note"].is_null());
    EXPECT_FALSE(on.contains("device_warning"));
    EXPECT_EQ(on["note"].get<std::string>().rfind("Engine is ON", 0), 0u);
    EXPECT_EQ(call("get_transport")["engine"], "on");
}

TEST(PatchTransportWithoutTool, EveryToolNeedsTheAppReference) {
    // The canvas is null here, so dispatch has no way to reach the tool, and the eight names must
    // answer with the same error object.
    for (const char* name : {"get_transport", "get_audio_config", "set_engine", "set_master_bpm", "set_master_volume",
                             "set_polyphony", "set_transport", "rewind_transport"})
        EXPECT_EQ(claude::dispatch(name, claude::Json::object(), nullptr, claude::SchemaMap()),
                  claude::Json({{"error", "internal: app reference unavailable"}}))
            << name;
}

}  // namespace
}  // namespace duderev::test
