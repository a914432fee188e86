// Device lists, name matching, stream start and stop with their texts, and
// the device callback, on a fake audio system.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <stdexcept>

#include "async_cancel.h"
#include "devices/log_capture.h"
#include "engine_globals.h"
#include "engine_log.h"
#include "io/audio_devices.h"
#include "render/node_access.h"
#include "render/port_blocks.h"
#include "render_harness.h"
#include "test_modules.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::LogCapture;

const std::string kPrefix = kInterfacePrefix;

// An audio system with a scripted device list and scripted failures.
class FakeAudio : public AudioBackend {
public:
    // What a successful open was asked for. Refusals throw before the entry is added, so a
    // rejected duplex attempt leaves no trace here.
    struct Opened {
        unsigned device = 0;
        unsigned inputs = 0;
        unsigned rate = 0;
        unsigned frames = 0;
    };

    class Stream : public AudioStream {
    public:
        // A negative api means the default one, taken from the first device in the list; with an
        // empty list at() throws.
        Stream(FakeAudio& f, int api) : f_(f), api_(api < 0 ? f.devices.at(0).api : api) {}
        AudioDeviceDesc device_info(unsigned id) override {
            if (f_.info_throws) throw std::runtime_error("no info");
            // Ids are unique only within one API: id 0 is both the JACK device and an ALSA card in
            // the fixture's list, so both fields have to match.
            for (const AudioDeviceDesc& d : f_.devices)
                if (d.api == api_ && d.id == id) return d;
            throw std::runtime_error("bad id");
        }
        unsigned default_output() override { return f_.default_id; }
        void open(unsigned device, unsigned in, unsigned rate, unsigned* frames, AudioCallbackFn cb, void* user) override {
            // Two separate refusals let a case fail the duplex attempt alone, so that an
            // output-only retry passes, or fail both.
            if (in > 0 && f_.refuse_duplex) throw std::runtime_error("duplex refused");
            if (in == 0 && f_.refuse_output) throw std::runtime_error("output refused");
            f_.opened.push_back({device, in, rate, *frames});
            f_.callback = cb;
            f_.user = user;
            open_ = true;
        }
        void start() override {
            if (f_.refuse_start) throw std::runtime_error("start refused");
            running_ = true;
        }
        void stop() override {
            // Throws before the flag is cleared, so the stream still reports itself as running
            // after a failed stop.
            if (f_.stop_throws) throw std::runtime_error("stuck");
            running_ = false;
        }
        void close() override { open_ = false; }
        bool is_open() override { return open_; }
        bool is_running() override { return running_; }
        // Independent of the rate passed to open, so a case can tell whether the engine keeps the
        // rate it asked for or the one the stream reports.
        unsigned stream_rate() override { return f_.reported_rate; }

    private:
        FakeAudio& f_;
        int api_;
        bool open_ = false;
        bool running_ = false;
    };

    std::vector<AudioDeviceDesc> enumerate() override { return devices; }
    AudioStream* create(int api) override {
        // Noted before the possible throw, so failed attempts count as well; an empty list
        // therefore proves that no stream was even tried.
        created_apis.push_back(api);
        if (create_throws) throw std::runtime_error("no api");
        return new Stream(*this, api);
    }

    std::vector<AudioDeviceDesc> devices;
    unsigned default_id = 0;
    unsigned reported_rate = 48000;
    bool info_throws = false, refuse_duplex = false, refuse_output = false, refuse_start = false;
    bool stop_throws = false, create_throws = false;
    std::vector<Opened> opened;
    std::vector<int> created_apis;
    AudioCallbackFn callback = nullptr;
    void* user = nullptr;
};

// Outputs come before inputs in the arguments. The list of sample rates stays empty unless a case
// fills it in.
AudioDeviceDesc device(int api, const char* label, unsigned id, const char* name, unsigned out, unsigned in) {
    AudioDeviceDesc d;
    d.api = api;
    d.api_label = label;
    d.id = id;
    d.name = name;
    d.outputs = out;
    d.inputs = in;
    return d;
}

class AudioDevices : public ::testing::Test {
protected:
    void SetUp() override {
        set_audio_backend_for_testing(&fake);
        // Cases of other suites in the same process may leave a bridge's
        // input count behind.
        g_audio_input_channels_active.store(0);
        // Three of the four devices have outputs and three have inputs: the second USB card is
        // output-only and the microphone input-only. The two ALSA cards share a name on purpose.
        fake.devices = {device(1, "JACK", 0, "system", 2, 2), device(2, "ALSA", 0, "USB Audio", 2, 1),
                        device(2, "ALSA", 1, "USB Audio", 2, 0), device(2, "ALSA", 2, "Mic", 0, 1)};
    }
    void TearDown() override {
        // The stream keeps a reference to the fake, so it is stopped and released while the fake
        // is still alive and installed; the backend is taken out last.
        engine_stop_audio();
        release_audio_stream();
        g_daw_mode.store(false);
        set_audio_backend_for_testing(nullptr);
    }
    FakeAudio fake;
    LogCapture log;
};

TEST(AudioDeviceNames, EveryDeviceOfEveryApiGetsItsOwnName) {
    const std::vector<AudioDeviceDesc> devices = {device(1, "JACK", 0, "system", 2, 2),
                                                  device(2, "ALSA", 0, "USB Audio", 2, 1),
                                                  device(2, "ALSA", 1, "USB Audio", 2, 0),
                                                  device(3, "Pulse", 0, "USB Audio", 2, 2),
                                                  device(2, "ALSA", 2, "USB Audio", 2, 0)};
    // Numbering counts equal names within one API. The Pulse card keeps its plain name, and the
    // last ALSA card becomes #3 although the Pulse one stands between it and #2.
    EXPECT_EQ(audio_display_names(devices),
              (std::vector<std::string>{"JACK: system", "ALSA: USB Audio", "ALSA: USB Audio #2", "Pulse: USB Audio",
                                        "ALSA: USB Audio #3"}));
}

TEST(AudioDeviceNames, MatchPrefersExactNamesThenParts) {
    const std::vector<std::string> names = {"ALSA: USB Audio #2", "ALSA: USB Audio", "JACK: system",
                                            "ALSA: HDA Intel (Analog)"};
    // The order of the names matters: a search by parts alone would give index 0 for "ALSA: USB
    // Audio", because "ALSA: USB Audio #2" contains it and comes first. The "(Digital)" request is
    // cut to "ALSA: HDA Intel", which equals no name but is a part of the one at index 3.
    struct Case {
        const char* requested;
        int index;
    } cases[] = {
        {"ALSA: USB Audio", 1},            // exact, although an earlier name contains it
        {"ALSA: USB Audio #2", 0},         //
        {"ALSA: USB Audio (2 ch)", 1},     // a parenthesised note is cut first
        {"JACK: system (out)", 2},         //
        {"system", 2},                     // a part of a device name
        {"JACK: system playback", 2},      // contains a device name
        {"ALSA: HDA Intel (Analog)", 3},   // exact before the cut
        {"ALSA: HDA Intel (Digital)", 3},  // cut, then a part
        {" (anything)", 0},                // nothing left after the cut: the first device
        {"Nope", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(match_audio_device(names, c.requested), c.index) << c.requested;
    EXPECT_EQ(match_audio_device({}, "x"), -1);
}

TEST_F(AudioDevices, ListsOutputsAndInputsSeparately) {
    ASSERT_EQ(engine_get_audio_output_count(), 3);
    ASSERT_EQ(engine_get_audio_input_count(), 3);
    char buf[32];
    engine_get_audio_output_name(2, buf, sizeof buf);
    EXPECT_STREQ(buf, "ALSA: USB Audio #2");
    engine_get_audio_input_name(2, buf, sizeof buf);
    EXPECT_STREQ(buf, "ALSA: Mic");
    // The lists are built once; later devices appear only to a start.
    fake.devices.push_back(device(2, "ALSA", 3, "Late", 2, 0));
    // Four devices with outputs exist by now, yet the count stays at the three found when the list
    // was built.
    EXPECT_EQ(engine_get_audio_output_count(), 3);
}

TEST_F(AudioDevices, NameGettersCopyLikeEveryNameGetter) {
    // The length includes the terminator, so 5 leaves room for "JACK" and 1 for the terminator
    // alone. Index 3 is one past the three outputs and gives an empty text, as -1 does. A length
    // of zero or less must leave the buffer untouched.
    struct Case {
        int index;
        int length;
        const char* expect;  // null: nothing written
    } cases[] = {{0, 32, "JACK: system"}, {0, 5, "JACK"}, {0, 1, ""}, {-1, 32, ""}, {3, 32, ""}, {0, 0, nullptr},
                 {0, -4, nullptr}};
    for (const Case& c : cases) {
        char buf[32];
        // A filler that is neither zero nor part of an expected text, so each byte shows whether
        // it was written.
        std::memset(buf, 'x', sizeof buf);
        engine_get_audio_output_name(c.index, buf, c.length);
        if (!c.expect) {
            EXPECT_EQ(buf[0], 'x');
            continue;
        }
        EXPECT_STREQ(buf, c.expect) << c.index << "/" << c.length;
        // The rest of the given length must be zero, not just the first byte after the text, and
        // the byte beyond the length must still hold the filler. That last check is skipped at
        // length 32, where the buffer ends.
        for (int i = static_cast<int>(std::strlen(c.expect)); i < c.length; ++i) EXPECT_EQ(buf[i], 0);
        if (c.length < static_cast<int>(sizeof buf)) EXPECT_EQ(buf[c.length], 'x');
    }
}

TEST_F(AudioDevices, EmptyNameIsRefusedEvenInDawMode) {
    EXPECT_EQ(engine_start_audio(nullptr, 48000, 256), -1);
    EXPECT_EQ(engine_start_audio("", 48000, 256), -1);
    g_daw_mode.store(true);
    // The same -1 as without DAW mode, where a real name would return 1, so the name has to be
    // checked before the mode. The empty log and the untouched backend show that the call goes no
    // further.
    EXPECT_EQ(engine_start_audio("", 48000, 256), -1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fake.created_apis.empty());
}

TEST_F(AudioDevices, DawModeOpensNoDevice) {
    g_daw_mode.store(true);
    EXPECT_EQ(engine_start_audio("JACK: system", 96000, 256), 1);
    EXPECT_TRUE(g_is_audio_running.load());
    // With no stream to report a rate, the requested one is stored as it is.
    EXPECT_EQ(g_audio_state.sample_rate, 96000.0f);
    EXPECT_TRUE(fake.created_apis.empty());
    EXPECT_TRUE(log.has(kPrefix + "DAW mode active \xE2\x80\x94 engine engaged via IPC, no local audio device opened.", 1));
    // The flag was raised without any stream behind it, so it is lowered by hand before the
    // teardown.
    g_is_audio_running.store(false);
}

TEST_F(AudioDevices, RatesOfANamedOutputComeFromTheLiveDevice) {
    fake.devices[0].sample_rates = {48000};                       // a JACK server runs at one rate
    fake.devices[1].sample_rates = {44100, 48000, 88200, 96000};  // a sound card offers several
    struct Case {
        const char* name;
        int capacity;
        int count;
        std::vector<int> written;  // the filled front of an 8-entry buffer
    } cases[] = {
        {"JACK: system", 8, 1, {48000}},
        {"ALSA: USB Audio", 8, 4, {44100, 48000, 88200, 96000}},
        {"ALSA: USB Audio", 2, 4, {44100, 48000}},  // the count, even past the room
        {"ALSA: USB Audio (ch 1-2)", 8, 4, {44100, 48000, 88200, 96000}},
        {"ALSA: USB Audio #2", 8, 0, {}},  // lists no rates
        {"No Such Card", 8, -1, {}},
        {"", 8, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.capacity));
        // Entries the call must not touch stay at -7. For the capacity of 2 the whole buffer has
        // to read 44100, 48000 and six times -7, while the return value is still 4.
        std::vector<int> buf(8, -7);
        EXPECT_EQ(engine_get_audio_output_rates(c.name, buf.data(), c.capacity), c.count);
        std::vector<int> expect = c.written;
        expect.resize(8, -7);
        EXPECT_EQ(buf, expect);
    }
    EXPECT_EQ(engine_get_audio_output_rates(nullptr, nullptr, 0), -1);
    // A null buffer with no room is a plain question for the count.
    EXPECT_EQ(engine_get_audio_output_rates("JACK: system", nullptr, 0), 1);
    // A device that appeared after the lists were built is found too.
    fake.devices.push_back(device(2, "ALSA", 3, "Late", 2, 0));
    fake.devices.back().sample_rates = {96000};
    int rate = 0;
    EXPECT_EQ(engine_get_audio_output_rates("ALSA: Late", &rate, 1), 1);
    EXPECT_EQ(rate, 96000);
    EXPECT_TRUE(fake.created_apis.empty()) << "a query opens no stream";
}

TEST_F(AudioDevices, StartsTheChosenDeviceWithItsInputs) {
    // The device number is the id within its API, so "ALSA: USB Audio #2" is ALSA device 1, not
    // its position in the list. The expected inputs are those the device itself has.
    struct Case {
        const char* name;
        int api;
        unsigned device;
        unsigned inputs;
    } cases[] = {
        {"JACK: system", 1, 0, 2},
        {"ALSA: USB Audio", 2, 0, 1},
        {"ALSA: USB Audio #2", 2, 1, 0},  // output-only: no duplex attempt
        {"ALSA: USB Audio (ch 1-2)", 2, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake and the log gather entries across the rows, and the checks below want exactly
        // one open, one API and one line. The previous row's stop message would otherwise be
        // counted too.
        fake.opened.clear();
        fake.created_apis.clear();
        log.clear();
        ASSERT_EQ(engine_start_audio(c.name, 44100, 128), 1);
        ASSERT_EQ(fake.opened.size(), 1u);
        EXPECT_EQ(fake.created_apis, std::vector<int>{c.api});
        EXPECT_EQ(fake.opened[0].device, c.device);
        EXPECT_EQ(fake.opened[0].inputs, c.inputs);
        EXPECT_EQ(fake.opened[0].rate, 44100u);
        EXPECT_EQ(fake.opened[0].frames, 128u);
        EXPECT_EQ(g_audio_input_channels_active.load(), static_cast<int>(c.inputs));
        EXPECT_EQ(g_audio_state.sample_rate, 48000.0f);  // what the stream reports
        EXPECT_TRUE(g_is_audio_running.load());
        EXPECT_EQ(log.lines(), (std::vector<std::pair<std::string, int>>{{kPrefix + "Audio stream started successfully.", 1}}));
        engine_stop_audio();
    }
}

TEST_F(AudioDevices, FallbacksAreLoggedWithTheirTexts) {
    // No matching name: the default device of the default API.
    fake.default_id = 0;
    ASSERT_EQ(engine_start_audio("Nope (x)", 48000, 0), 1);
    EXPECT_TRUE(log.has("Audio device name match failed for 'Nope'; falling back to backend default.", 2));
    // The stream is created with API -1, which the fake turns into its first device's API. The log
    // shows the name after its parenthesised part was cut, and a block size of 0 becomes 256
    // frames.
    EXPECT_EQ(fake.created_apis.back(), -1);
    EXPECT_EQ(fake.opened.back().frames, 256u);
    engine_stop_audio();

    // Duplex refused: output only.
    log.clear();
    fake.refuse_duplex = true;
    ASSERT_EQ(engine_start_audio("JACK: system", 48000, 256), 1);
    EXPECT_TRUE(log.has("Audio Input: duplex openStream failed (duplex refused); retrying output-only.", 2));
    // Only the retry got past the refusal, so the last entry is the output-only one. The active
    // input count has to follow what was really opened, not the two inputs the device offers.
    EXPECT_EQ(fake.opened.back().inputs, 0u);
    EXPECT_EQ(g_audio_input_channels_active.load(), 0);
    engine_stop_audio();

    // Device info unreadable: output only.
    log.clear();
    // Duplex is allowed again, so the missing inputs can come only from the unreadable device
    // info.
    fake.refuse_duplex = false;
    fake.info_throws = true;
    ASSERT_EQ(engine_start_audio("JACK: system", 48000, 256), 1);
    EXPECT_TRUE(log.has("Audio Input: getDeviceInfo failed for target device; opening stream output-only, AudioInput "
                        "will emit silence.",
                        2));
    EXPECT_EQ(fake.opened.back().inputs, 0u);
    engine_stop_audio();
}

TEST_F(AudioDevices, FailuresReturnMinusTwoWithTheirTexts) {
    // In the second row both opens fail, and the text must carry the retry's error, "output
    // refused", not the first one's. In the third row the stream opens with its inputs and fails
    // only when it is started.
    struct Case {
        bool create_throws, refuse_duplex, refuse_output, refuse_start;
        std::string text;
    } cases[] = {
        {true, false, false, false, "Audio API Initialization Failed."},
        {false, true, true, false, "\n=== AUDIO REJECTION ===\noutput refused\n======================\n"},
        {false, false, false, true, "\n=== AUDIO START ERROR ===\nstart refused\n========================\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fake.create_throws = c.create_throws;
        fake.refuse_duplex = c.refuse_duplex;
        fake.refuse_output = c.refuse_output;
        fake.refuse_start = c.refuse_start;
        log.clear();
        EXPECT_EQ(engine_start_audio("JACK: system", 48000, 256), -2);
        EXPECT_TRUE(log.has(c.text, 3));
        // Everything has to be undone whichever step failed, including the input count in the row
        // where the stream had already opened.
        EXPECT_FALSE(g_is_audio_running.load());
        EXPECT_EQ(g_audio_input_channels_active.load(), 0);
        // A second stop after a failed start logs nothing.
        log.clear();
        engine_stop_audio();
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(AudioDevices, SecondStopLogsNothing) {
    ASSERT_EQ(engine_start_audio("JACK: system", 48000, 256), 1);
    log.clear();
    engine_stop_audio();
    engine_stop_audio();
    // Comparing the whole list proves there is one line, not two: the second stop finds nothing to
    // report.
    EXPECT_EQ(log.lines(), (std::vector<std::pair<std::string, int>>{{kPrefix + "RtAudio stream stopped.", 1}}));
    EXPECT_FALSE(g_is_audio_running.load());
    EXPECT_EQ(g_audio_input_channels_active.load(), 0);
}

TEST_F(AudioDevices, StopErrorIsLoggedAndAudioStillStops) {
    ASSERT_EQ(engine_start_audio("JACK: system", 48000, 256), 1);
    fake.stop_throws = true;
    log.clear();
    engine_stop_audio();
    EXPECT_TRUE(log.has("RtAudio Stop Error: stuck", 3));
    EXPECT_TRUE(log.has(kPrefix + "RtAudio stream stopped.", 1));
    EXPECT_FALSE(g_is_audio_running.load());
    // Cleared before the teardown, which stops and releases the stream once more.
    fake.stop_throws = false;
}

TEST_F(AudioDevices, StartResetsTheGraph) {
    test::RenderHarness h;
    auto* probe = new test::ProbeModule();
    h.add_module(1, probe);
    h.publish();
    h.render(64);
    ASSERT_EQ(engine_start_audio("JACK: system", 48000, 256), 1);
    // The count also covers the publish and the 64-frame render before the start, so exactly one
    // panic belongs to the start itself.
    EXPECT_EQ(probe->panics, 1);
    engine_stop_audio();
}

// Port rows are made resident for the blocks a renderer will run, on the
// calling thread, before that renderer can run one: none while nothing
// renders, a stream's block size when it starts (a longer one than before
// extends every node first), every size for the bridge in DAW mode.
TEST_F(AudioDevices, PortRowsAreResidentForTheBlockSizeBeforeTheRenderRuns) {
    test::RenderHarness h;
    // The setting is shared by the whole process, so one left by an earlier case would make the
    // new nodes' rows resident at once.
    set_port_pretouch_frames(0);  // a fresh engine: nothing renders yet
    engine_set_max_polyphony(4);
    h.add(1, 1, 4, 1);  // Saw Osc
    h.add(2, 3, 2, 0);
    h.wire(1, 0, 2, 0);
    h.publish();
    const Module* saw = h.module(1);
    ASSERT_NE(saw, nullptr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The resident pages of the first `rows` rows of a block, voices below
    // the polyphony, each row counted from its start.
    auto resident = [&](const float* block, int rows) {
        // mincore writes one byte for each page, with residency in the lowest bit, and fails
        // unless the address lies on a page boundary. Checking its result therefore also checks
        // that every voice's row begins on a page of its own.
        size_t n = 0;
        std::vector<unsigned char> vec(kMaxFrames * sizeof(float) / page);
        for (int p = 0; p < rows; ++p)
            for (int v = 0; v < 4; ++v) {
                EXPECT_EQ(0, mincore(const_cast<float*>(block + port_offset(p, v)), kMaxFrames * sizeof(float),
                                     vec.data()));
                for (unsigned char c : vec) n += c & 1;
            }
        return n;
    };
    // Rounds up to whole pages. With 4096-byte pages, 256 frames take 1024 bytes and one page,
    // 2048 frames take 8192 bytes and two, and 0 frames take none.
    auto pages_for = [&](int frames) { return (frames * sizeof(float) + page - 1) / page; };
    auto expect_rows = [&](int frames) {
        // Four input rows and one output row, each with four voices. At 2048 frames and 4096-byte
        // pages that makes 32 resident pages for the inputs and 8 for the outputs.
        EXPECT_EQ(resident(rows_of(saw).in_store, 4), 4 * 4 * pages_for(frames));
        EXPECT_EQ(resident(rows_of(saw).out_store, 1), 4 * pages_for(frames));
    };
    {
        SCOPED_TRACE("nothing renders");
        expect_rows(0);
    }
    // The steps build on each other and must keep their order. Residency only grows: after 2048
    // frames a stream of 64 leaves the longer rows resident, while the size for new nodes drops to
    // 64. Stopping changes neither number.
    struct Step {
        const char* what;
        int start_frames;  // 0: stop the stream, -1: DAW mode
        int resident_frames;
        int new_node_frames;  // what a node added from now on gets
    } steps[] = {
        {"a stream of 256 frames", 256, 256, 256},
        {"the stream stopped", 0, 256, 256},
        {"a stream of 2048 frames", 2048, 2048, 2048},
        {"a stream of 64 frames", 64, 2048, 64},
        {"DAW mode", -1, kMaxFrames, kMaxFrames},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.start_frames > 0) {
            ASSERT_EQ(engine_start_audio("JACK: system", 48000, s.start_frames), 1);
        } else if (s.start_frames == 0) {
            engine_stop_audio();
        } else {
            // The stream from the step before is still running, so it is stopped before the bridge
            // takes over.
            engine_stop_audio();
            engine_set_daw_mode(1);
        }
        // The stream is started but has not called back: the rows it will use
        // are resident already.
        expect_rows(s.resident_frames);
        EXPECT_EQ(port_pretouch_frames(), s.new_node_frames);
    }
    engine_set_daw_mode(0);
}

// These cases call the callback directly with a hand-made state of two channels at 48000 Hz, so no
// device, fake or thread is involved unless a case starts one.
class AudioCallback : public ::testing::Test {
protected:
    void TearDown() override {
        g_audio_input_channels_active.store(0);
        g_daw_mode.store(false);
        // Moving the read position up to the write position drops unread lines without logging
        // them, so the next case starts with an empty ring.
        g_rt_log_ring.read.store(g_rt_log_ring.write.load());
    }
    test::RenderHarness h;
    TovraAudioState state{2, 48000.0f};
};

TEST_F(AudioCallback, SplitsLongCallbacksInto4096FrameChunks) {
    auto* probe = new test::ProbeModule();
    probe->is_anchor = true;
    h.add_module(1, probe);
    h.publish();
    // Filled with ones, so the silence checked below must have been written by the callback.
    std::vector<float> out(2 * 10000, 1.0f);
    EXPECT_EQ(rtaudio_callback(out.data(), nullptr, 10000, 0.0, 0, &state), 0);
    EXPECT_EQ(probe->process_calls, 3);
    // 10000 frames split into 4096, 4096 and 1808, which gives three calls and 1808 as the last
    // size.
    EXPECT_EQ(probe->last_frames, 1808);
    for (float s : out) ASSERT_EQ(s, 0.0f);  // no output node: silence everywhere
    // A callback of no frames succeeds without running a block, so the count stays at three.
    EXPECT_EQ(rtaudio_callback(out.data(), nullptr, 0, 0.0, 0, &state), 0);
    EXPECT_EQ(probe->process_calls, 3);
}

TEST_F(AudioCallback, StagesDeviceInputByChannelCount) {
    constexpr int kFrames = 100;
    std::vector<float> in(2 * kFrames), out(2 * kFrames);
    for (int i = 0; i < 2 * kFrames; ++i) in[i] = static_cast<float>(i);
    // The input values start at 0 and rise, so -5 can only be a staging entry that was left alone.
    for (int row = 0; row < 2; ++row) std::fill_n(g_audio_input_staging[row], kFrames, -5.0f);

    g_audio_input_channels_active.store(0);
    rtaudio_callback(out.data(), in.data(), kFrames, 0.0, 0, &state);
    // With no active input channels the staging rows keep their old content, even though an input
    // buffer was passed.
    EXPECT_EQ(g_audio_input_staging[0][10], -5.0f);

    g_audio_input_channels_active.store(2);
    rtaudio_callback(out.data(), in.data(), kFrames, 0.0, 0, &state);
    for (int i = 0; i < kFrames; ++i) {
        // Stereo input is interleaved, so frame 10 comes from samples 20 and 21, one for each row.
        ASSERT_EQ(g_audio_input_staging[0][i], static_cast<float>(2 * i));
        ASSERT_EQ(g_audio_input_staging[1][i], static_cast<float>(2 * i + 1));
    }

    g_audio_input_channels_active.store(1);
    rtaudio_callback(out.data(), in.data(), kFrames, 0.0, 0, &state);
    for (int i = 0; i < kFrames; ++i) {
        // Mono input goes to both rows, with one sample per frame: frame 10 is sample 10 in each.
        // Only the first half of the buffer is read.
        ASSERT_EQ(g_audio_input_staging[0][i], static_cast<float>(i));
        ASSERT_EQ(g_audio_input_staging[1][i], static_cast<float>(i));
    }
}

TEST_F(AudioCallback, DawModeOutputsSilenceAndRendersNothing) {
    auto* probe = new test::ProbeModule();
    probe->is_anchor = true;
    h.add_module(1, probe);
    h.publish();
    // A render outside DAW mode first, so the count taken next belongs to a module that is already
    // in the published graph.
    h.render(64);
    const int before = probe->process_calls;
    g_daw_mode.store(true);
    std::vector<float> out(2 * 256, 1.0f);
    // The status is non-zero, which outside DAW mode would queue a stream warning; the ring check
    // at the end shows that none is queued here.
    rtaudio_callback(out.data(), nullptr, 256, 0.0, 1, &state);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(probe->process_calls, before);
    EXPECT_EQ(g_rt_log_ring.write.load(), g_rt_log_ring.read.load());
}

// A module busy in code that may not throw, as much of a render is (a
// destructor, a function marked so): an unwind that starts in it ends the
// program.
class NoThrowBusyModule : public Module {
public:
    void process(int, float) noexcept override {
        // The two counters differ only while a block is in progress or if one was cut short, which
        // is what the test looks for once the thread has ended.
        started.fetch_add(1);
        // The deadline is fixed when the lambda is made, so each call stays busy for about two
        // milliseconds, leaving a wide window for the cancellation to land in.
        const std::function<bool()> busy = [until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2)] {
            return std::chrono::steady_clock::now() < until;
        };
        while (busy()) {
        }
        finished.fetch_add(1);
    }
    std::atomic<int> started{0}, finished{0};
};

// JACK cancels its process thread asynchronously when the server goes away.
// Cancelled in the middle of a block (here, always inside code that may not
// throw) the thread finishes the block and then ends, and the program goes
// on; taken where it landed, the cancellation would abort the program.
TEST_F(AudioCallback, ACancelledDeviceThreadEndsAfterItsBlockAndTheProgramGoesOn) {
    auto* busy = new NoThrowBusyModule();
    busy->is_anchor = true;
    h.add_module(1, busy);
    h.publish();
    // Runs in the child process of the death test and reports through its exit code: 3 when the
    // thread did not end by cancellation, 4 when a block was left unfinished, 5 when the render
    // afterwards did not run exactly one block. An abort would give none of these.
    auto cancel_mid_block = [this, busy] {
        struct Block {
            TovraAudioState* state;
            std::vector<float> out = std::vector<float>(2 * 64);
        } block{&state};
        auto render = [](void* p) {
            auto* b = static_cast<Block*>(p);
            rtaudio_callback(b->out.data(), nullptr, 64, 0.0, 0, b->state);
        };
        // The address of a local object, passed to the helper as a marker for failure that cannot
        // be confused with the value a cancelled thread ends with.
        void* const failed = &block;
        for (int round = 0; round < 20; ++round) {
            // The thread's loop never returns: its end is the cancellation.
            const void* ended =
                test::cancel_while_looping(render, &block, std::chrono::microseconds(3000 + 700 * round), failed);
            // The delays run from 3000 to 16300 microseconds in steps of 700. Against blocks of
            // about 2000 they fall at shifting points: roughly 1000 into a block, then 1700, then
            // 400.
            if (ended == failed) std::exit(3);
            if (busy->finished.load() != busy->started.load()) std::exit(4);
        }
        // The render is free for the next thread.
        const int before = busy->finished.load();
        render(&block);
        // The 64 frames fit in one chunk, so a callback that really renders adds exactly one
        // finished block.
        std::exit(busy->finished.load() == before + 1 ? 0 : 5);
    };
    // The threadsafe style starts the test program afresh for the child instead of only forking,
    // so the child does not inherit a process whose other threads have vanished.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cancel_mid_block(), ::testing::ExitedWithCode(0), "");
}

// Seventy over/underflows between two drains: 64 lines arrive, 6 are lost.
TEST_F(AudioCallback, StreamWarningsQueueAtMost64Lines) {
    // Lines left by earlier work are drained before the capture starts, so they cannot add to the
    // 64.
    engine_drain_rt_log();
    LogCapture log;
    std::vector<float> out(2 * 64);
    for (int i = 0; i < 70; ++i) rtaudio_callback(out.data(), nullptr, 64, 0.0, 2, &state);
    // A callback with status 0 queues nothing of its own.
    rtaudio_callback(out.data(), nullptr, 64, 0.0, 0, &state);
    engine_drain_rt_log();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 64u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.first, "RtAudio Warning: Stream underflow/overflow detected.");
        EXPECT_EQ(l.second, 2);
    }
    log.clear();
    engine_drain_rt_log();
    // The six lines that found no room are gone; a later drain does not bring them back.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tovra
