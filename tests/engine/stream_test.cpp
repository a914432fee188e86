#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/stream/audio_stream_in.h"
#include "modules/stream/curl_library.h"
#include "modules/stream/stream_decoder.h"
#include "modules/stream/stream_playlist.h"
#include "devices/log_capture.h"
#include "render_harness.h"
#include "spectrum_test_util.h"
#include "stream_test_util.h"
#include "tests/support/engine/levels.h"
#include "tests/support/engine/wait.h"
#include "tovra_api.h"

namespace tovra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace media = stream_media;

constexpr int kNode = 1;
constexpr int kBlock = 256;

const std::string kConnected = "Audio Stream In: connected.";
const std::string kEmptyUrl = "Audio Stream In: URL is empty.";

// One Audio Stream In node in a rendered graph, switched through the C interface.
class StreamRig {
public:
    explicit StreamRig(float sr = 48000.0f) : h(sr) {
        h.add(kNode, 900);
        h.publish();
        m = dynamic_cast<AudioStreamIn*>(h.module(kNode));
        // The decode thread takes the engine rate the render last stored.
        render();
    }
    ~StreamRig() { engine_stream_set_power(kNode, 0); }

    void url(const std::string& u) { engine_set_param_string(kNode, AudioStreamIn::kUrl, u.c_str()); }
    int power(int on) { return engine_stream_set_power(kNode, on); }
    int connected() const { return engine_get_stream_connected(kNode); }

    // One block; its L and R appended to left and right.
    void render(int frames = kBlock) {
        h.render(frames);
        const float* l = m->out(0, 0);
        const float* r = m->out(1, 0);
        left.assign(l, l + frames);
        right.assign(r, r + frames);
    }
    std::pair<std::vector<float>, std::vector<float>> render_frames(int frames) {
        std::vector<float> l, r;
        for (int done = 0; done < frames; done += kBlock) {
            render();
            l.insert(l.end(), left.begin(), left.end());
            r.insert(r.end(), right.begin(), right.end());
        }
        return {l, r};
    }

    // Powered with an empty URL: both threads end at once and the test is the
    // ring's only writer, so the render's prefill and gain can be driven by hand.
    void power_without_source(const LogCapture& log) {
        url("");
        power(1);
        ASSERT_TRUE(wait_for([&] { return log.count(kEmptyUrl, 2) == 1; }));
    }
    void fill(int frames, float l, float r) {
        for (int i = 0; i < frames; ++i) ASSERT_TRUE(m->state().ring.push(l, r));
    }

    RenderHarness h;
    AudioStreamIn* m = nullptr;
    std::vector<float> left, right;
};

class StreamModule : public ::testing::Test {
protected:
    LogCapture log;
};

// The prefill target and the 8 s limit at each rate: silent with one frame
// too few, playing from the block in which the target is met.
TEST_F(StreamModule, PlaybackStartsAtThePrefillTarget) {
    struct Case {
        float sr;
        int target;
    };
    for (const Case c : {Case{44100.0f, 88200}, Case{48000.0f, 96000}, Case{96000.0f, 131072}}) {
        SCOPED_TRACE(c.sr);
        log.clear();
        StreamRig rig(c.sr);
        EXPECT_EQ(AudioStreamIn::prefill_target(c.sr), c.target);
        rig.power_without_source(log);
        rig.fill(c.target - 1, 0.5f, -0.25f);
        rig.render();
        EXPECT_EQ(rig.connected(), 0);
        EXPECT_EQ(peak_abs(rig.left), 0.0f);
        rig.fill(1, 0.5f, -0.25f);
        rig.render();
        EXPECT_EQ(rig.connected(), 1);
        EXPECT_EQ(rig.left.front(), 0.5f);
        EXPECT_EQ(rig.right.back(), -0.25f);
    }
}

TEST_F(StreamModule, EightSecondsOfWaitingPlaysWhatTheRingHolds) {
    StreamRig rig(48000.0f);
    rig.power_without_source(log);
    rig.fill(600, 0.5f, 0.5f);
    // 384,000 frames of waiting are 1,500 blocks.
    for (int b = 1; b < 1500; ++b) {
        rig.render();
        ASSERT_EQ(rig.connected(), 0) << "block " << b;
    }
    rig.render();
    EXPECT_EQ(rig.connected(), 1);
    EXPECT_EQ(rig.left.back(), 0.5f);
    rig.render();
    rig.render();
    // 600 frames run out in the third block: silence from there and a new prefill.
    EXPECT_EQ(rig.left[600 - 2 * kBlock - 1], 0.5f);
    EXPECT_EQ(rig.left[600 - 2 * kBlock], 0.0f);
    EXPECT_EQ(rig.connected(), 0);
    // With the ring empty the next limit sets and clears playing in one block.
    for (int b = 0; b < 1500; ++b) rig.render();
    EXPECT_EQ(peak_abs(rig.left), 0.0f);
    EXPECT_EQ(rig.connected(), 0);
}

// Gain settled at each value (after a glide from 0): -1 silent, 0 exact, 1 is +24 dB.
TEST_F(StreamModule, GainMapsToSilenceUnityAndPlus24Db) {
    struct Case {
        float gain;
        float factor;
    };
    for (const Case c : {Case{-1.0f, 0.0f}, Case{-0.5f, 0.5f}, Case{0.0f, 1.0f}, Case{0.5f, 3.9810717f},
                         Case{1.0f, 15.848932f}, Case{7.0f, 15.848932f}}) {
        SCOPED_TRACE(c.gain);
        log.clear();
        StreamRig rig;
        rig.power_without_source(log);
        rig.fill(100000, 0.25f, -0.125f);
        engine_set_param(kNode, AudioStreamIn::kGain, c.gain);
        // 0.25 s settles the 15 ms glide to the target.
        rig.render_frames(12000);
        rig.render();
        EXPECT_NEAR(rig.left[100], 0.25f * c.factor, 1e-5f * c.factor + 1e-9f);
        EXPECT_NEAR(rig.right[100], -0.125f * c.factor, 1e-5f * c.factor + 1e-9f);
        if (c.gain == 0.0f) EXPECT_EQ(rig.left[100], 0.25f);
        if (c.gain == -1.0f) EXPECT_EQ(peak_abs(rig.left), 0.0f);
    }
}

TEST_F(StreamModule, GainGlidesAndRefusesNonFiniteValues) {
    StreamRig rig;
    rig.power_without_source(log);
    rig.fill(100000, 1.0f, 1.0f);
    rig.render();
    engine_set_param(kNode, AudioStreamIn::kGain, -1.0f);
    rig.render();
    // A one-pole glide: falling, not a step.
    EXPECT_LT(rig.left.back(), rig.left.front());
    EXPECT_GT(rig.left.back(), 0.5f);
    engine_set_param(kNode, AudioStreamIn::kGain, std::nanf(""));
    engine_set_param(kNode, AudioStreamIn::kGain, INFINITY);
    rig.render_frames(9600);
    EXPECT_EQ(peak_abs(rig.left), 0.0f);
}

TEST_F(StreamModule, PanicEmptiesTheRingAndStartsAFreshPrefill) {
    StreamRig rig;
    rig.power_without_source(log);
    rig.fill(96000, 0.5f, 0.5f);
    rig.render();
    ASSERT_EQ(rig.connected(), 1);
    engine_panic();
    rig.render();
    EXPECT_EQ(rig.connected(), 0);
    EXPECT_EQ(peak_abs(rig.left), 0.0f);
    EXPECT_EQ(rig.m->state().ring.count(), 0u);
    rig.fill(95999, 0.5f, 0.5f);
    rig.render();
    EXPECT_EQ(rig.connected(), 0);
    rig.fill(1, 0.5f, 0.5f);
    rig.render();
    EXPECT_EQ(rig.connected(), 1);
}

TEST_F(StreamModule, PoweredOffDrainsTheRingAndTheCInterfaceChecksTypes) {
    StreamRig rig;
    EXPECT_EQ(engine_stream_set_power(99, 1), -1);
    EXPECT_EQ(engine_get_stream_connected(99), -1);
    rig.h.add(2, 0);
    rig.h.publish();
    EXPECT_EQ(engine_stream_set_power(2, 1), -1);
    EXPECT_EQ(engine_get_stream_connected(2), -1);
    EXPECT_EQ(rig.connected(), 0);
    rig.power_without_source(log);
    EXPECT_TRUE(log.has(kEmptyUrl, 2));
    rig.fill(1000, 0.5f, 0.5f);
    EXPECT_EQ(rig.power(0), 0);
    rig.render();
    EXPECT_EQ(rig.m->state().ring.count(), 0u);
    EXPECT_EQ(peak_abs(rig.left), 0.0f);
}

TEST(StreamPlaylist, RulesOfTheParsers) {
    using namespace stream;
    EXPECT_EQ(trim_ws(" \t\r\nab c\r\n"), "ab c");
    EXPECT_EQ(trim_ws("\vx\f"), "\vx\f");
    EXPECT_EQ(kind_by_extension("http://h/a.pls?x=1.mp3"), PlaylistKind::kPls);
    EXPECT_EQ(kind_by_extension("http://h/a.M3U8#x"), PlaylistKind::kM3u);
    EXPECT_EQ(kind_by_extension("http://h/a.m3u"), PlaylistKind::kM3u);
    EXPECT_EQ(kind_by_extension("http://h/a.mp3?list.pls"), PlaylistKind::kNone);
    EXPECT_EQ(parse_pls("[playlist]\nFile=http://x\nFile1=\nFile2=http://a\nfile1 = no\nFILE1= http://b \n"
                        "File1=http://c\nFile0x=http://d\n"),
              "http://b");
    EXPECT_EQ(parse_pls("File99999999999999999999999=http://big\nFile7=http://small\n"), "http://small");
    EXPECT_EQ(parse_m3u("#EXTM3U\n\nrel/a.mp3\n# http://c\nHTTPS://B/x\nhttp://a\n"), "HTTPS://B/x");
    EXPECT_EQ(kind_by_body("  [Playlist]\nFile1=x", PlaylistKind::kM3u), PlaylistKind::kPls);
    EXPECT_EQ(kind_by_body("HTTP://x", PlaylistKind::kPls), PlaylistKind::kM3u);
    EXPECT_TRUE(is_hls("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1"));
    EXPECT_FALSE(is_hls("#EXTM3U\n#EXTINF:-1,x\nhttp://a"));
    EXPECT_TRUE(is_http_url("HtTpS://a"));
    EXPECT_FALSE(is_http_url("file:///etc/passwd"));
    EXPECT_FALSE(is_http_url("httpx://a"));
    EXPECT_EQ(redact_url("http://user:pw@host:8000/a/b.mp3?token=1#f"), "http://host:8000/a/b.mp3");
    EXPECT_EQ(redact_url("https://host/p@th"), "https://host/p@th");
    EXPECT_EQ(redact_url("http://u@h"), "http://h");
}

// libcurl is loaded by name when the first stream starts: a library that is
// missing, or that lacks one of the functions, is refused with its reason and
// binds nothing.
TEST(StreamCurlLibrary, LoadsByNameOrRefusesWithTheReason) {
    struct Row {
        const char* name;
        bool loads;
        const char* reason;  // part of the error text
    };
    const Row rows[] = {
        {"libcurl.so.4", true, ""},
        {"libtovra_no_such_curl.so.4", false, "libtovra_no_such_curl.so.4"},
        {"libm.so.6", false, "libm.so.6 has no curl_global_init"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        stream::CurlLibrary curl{};
        std::string error;
        EXPECT_EQ(stream::load_curl_library(r.name, curl, error), r.loads);
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
        EXPECT_EQ(curl.easy_init != nullptr, r.loads);
        EXPECT_EQ(curl.multi_cleanup != nullptr, r.loads);
    }
}

TEST(StreamDecoderSniff, MpegHeaderRules) {
    const auto header = [](std::vector<uint8_t> b) { return StreamDecoder::has_mpeg_frame_header(b.data(), b.size()); };
    EXPECT_TRUE(header({0, 0xFF, 0xFB, 0x90}));
    EXPECT_FALSE(header({0xFF, 0xEB, 0x90, 0}));  // reserved version
    EXPECT_FALSE(header({0xFF, 0xF9, 0x90, 0}));  // reserved layer
    EXPECT_FALSE(header({0xFF, 0xFB, 0xF0, 0}));  // bitrate index 15
    EXPECT_FALSE(header({0xFF, 0xFB, 0x9C, 0}));  // sample-rate index 3
    EXPECT_TRUE(header({0, 0, 0xFF, 0xEB}));      // third byte past the window
    std::vector<uint8_t> late(1100, 0);
    late[1030] = 0xFF;
    late[1031] = 0xFB;
    EXPECT_FALSE(header(late));
}

bool count_frame(void* context, float, float) {
    ++*static_cast<uint64_t*>(context);
    return true;
}

// The encoded tone decodes through the decoder alone; the same bytes with a
// vendor length past the packet's end (-1 or near 2^31 as the decoder's int)
// are refused with nothing decoded. (That stb_vorbis is never reached with
// them is shown by the fuzz target, whose seeds hold such headers and whose
// stb_vorbis is instrumented.)
TEST(StreamDecoderVorbis, RefusesCommentLengthsPastThePacket) {
    std::string bytes = media::read_file(media::stereo_ogg());
    ASSERT_FALSE(bytes.empty());
    const auto decode = [](const std::string& b, uint64_t& frames) {
        StreamDecoder d(48000.0f, &count_frame, &frames);
        d.append(reinterpret_cast<const uint8_t*>(b.data()), b.size());
        return d.decode();
    };
    uint64_t frames = 0;
    EXPECT_EQ(decode(bytes, frames), StreamDecoder::Result::kNeedMore);
    // 3 s at 44.1 kHz resampled to 48 kHz, less the last partial block.
    EXPECT_NEAR(static_cast<double>(frames), 144000.0, 4000.0);
    const size_t comment = bytes.find("\x03vorbis");
    ASSERT_NE(comment, std::string::npos);
    for (const uint32_t vendor : {0xFFFFFFFFu, 0x7FFFFFF0u}) {
        std::string bad = bytes;
        std::memcpy(&bad[comment + 7], &vendor, 4);
        uint64_t none = 0;
        EXPECT_EQ(decode(bad, none), StreamDecoder::Result::kVorbisInitFailed);
        EXPECT_EQ(none, 0u);
    }
}

// Streams served by a local HTTP server.
class StreamNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new media::HttpServer();
        if (!server_->ok()) return;
        server_->put_file("stereo.mp3", media::stereo_mp3());
        server_->put_file("mono22.mp3", media::mono_mp3());
        server_->put_file("stereo.ogg", media::stereo_ogg());
        server_->put_file("short.mp3", media::short_mp3());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->ok()) GTEST_SKIP() << "no local HTTP server (python3)";
    }

    // Waits until the ring holds the prefill, or the decoder has ended.
    void wait_for_prefill(StreamRig& rig, float sr) {
        const uint32_t target = static_cast<uint32_t>(AudioStreamIn::prefill_target(sr));
        ASSERT_TRUE(wait_for([&] { return rig.m->state().ring.count() >= target; })) << log.dump();
    }

    static inline media::HttpServer* server_ = nullptr;
    LogCapture log;
};

TEST_F(StreamNetwork, TonesReachBothOutletsAtEveryEngineRate) {
    struct Case {
        const char* file;
        float sr;
        bool mono;
    };
    const Case cases[] = {
        {"stereo.mp3", 44100.0f, false}, {"stereo.mp3", 48000.0f, false}, {"stereo.mp3", 96000.0f, false},
        {"stereo.ogg", 44100.0f, false}, {"stereo.ogg", 48000.0f, false}, {"stereo.ogg", 96000.0f, false},
        {"mono22.mp3", 48000.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.sr));
        log.clear();
        StreamRig rig(c.sr);
        rig.url(server_->url(c.file));
        ASSERT_EQ(rig.power(1), 0);
        wait_for_prefill(rig, c.sr);
        rig.render();
        EXPECT_EQ(rig.connected(), 1);
        // Past the encoder's lead-in.
        rig.render_frames(static_cast<int>(0.25f * c.sr));
        auto [l, r] = rig.render_frames(16384);
        l.resize(16384);
        r.resize(16384);
        EXPECT_EQ(rig.connected(), 1);
        EXPECT_NEAR(peak_frequency(l, c.sr), 1000.0, 5.0);
        EXPECT_NEAR(peak_frequency(r, c.sr), c.mono ? 1000.0 : 1500.0, 5.0);
        EXPECT_GT(peak_abs(l), 0.3f);
        EXPECT_LT(peak_abs(l), 0.7f);
        if (c.mono) EXPECT_EQ(l, r);
        EXPECT_EQ(log.count(kConnected), 1) << log.dump();
        EXPECT_TRUE(log.has(kConnected, 1));
        EXPECT_EQ(log.count("Audio Stream In: connecting to " + server_->url(c.file)), 1);
        if (c.mono) EXPECT_DOUBLE_EQ(22050.0 / 48000.0, 0.459375);
    }
}

// Each row: the URL the module is given, the playlists it needs, and the line
// that shows the outcome.
TEST_F(StreamNetwork, PlaylistsResolveToTheirStreams) {
    const std::string base = server_->base();
    const std::string stream_line = "Audio Stream In: connecting to " + server_->url("stereo.mp3");
    server_->put("list.pls", "[playlist]\nNumberOfEntries=1\nFile1=" + base + "/stereo.mp3\n");
    server_->put("LIST.M3U8", "#EXTM3U\n#EXTINF:-1,Tone\n" + base + "/stereo.mp3\n");
    server_->put("order.pls", "[playlist]\nFile=" + base + "/x.mp3\nFile1=\nFile2=" + base + "/mono22.mp3\nFile1=" +
                                  base + "/stereo.mp3\n");
    server_->put("relative.m3u", "#EXTM3U\nmusic/tone.mp3\nhttps://127.0.0.1:" + std::to_string(server_->port()) +
                                     "/stereo.mp3\n");
    server_->put("one.pls", "[playlist]\nFile1=" + base + "/two.m3u\n");
    server_->put("two.m3u", base + "/three.pls\n");
    server_->put("three.pls", "[playlist]\nFile1=" + base + "/tone.pls\n");
    server_->put_file("tone.pls", media::stereo_mp3());
    server_->put("pls_in.m3u", "\r\n[playlist]\r\nFile1=" + base + "/stereo.mp3\r\n");
    server_->put("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\n" + base + "/stereo.mp3\n");
    server_->put("empty.pls", "[playlist]\nFile1=\n");
    server_->put("file.pls", "[playlist]\nFile1=file:///etc/passwd\n");
    server_->put("big.m3u", std::string(262145, '#'));
    struct Row {
        std::string url;
        std::string line;
        int level;
        bool plays;
    };
    const Row rows[] = {
        {base + "/list.pls?sid=1&x=.mp3", stream_line, 1, true},
        {base + "/LIST.M3U8", stream_line, 1, true},
        {base + "/order.pls", stream_line, 1, true},
        {base + "/relative.m3u",
         "Audio Stream In: connecting to https://127.0.0.1:" + std::to_string(server_->port()) + "/stereo.mp3", 1,
         false},
        {base + "/one.pls", "Audio Stream In: connecting to " + base + "/tone.pls", 1, true},
        {base + "/pls_in.m3u", stream_line, 1, true},
        {base + "/master.m3u8", "Audio Stream In: HLS streams are not supported yet.", 2, false},
        {base + "/empty.pls", "Audio Stream In: playlist contained no usable stream URL.", 2, false},
        {base + "/missing.pls", "Audio Stream In: could not fetch playlist.", 2, false},
        {base + "/big.m3u", "Audio Stream In: could not fetch playlist.", 2, false},
        {base + "/file.pls", "Audio Stream In: only http and https URLs are supported.", 2, false},
        {"file:///etc/passwd", "Audio Stream In: only http and https URLs are supported.", 2, false},
        {"ftp://127.0.0.1/stereo.mp3", "Audio Stream In: only http and https URLs are supported.", 2, false},
        {base + "/missing.mp3", "Audio Stream In: server answered HTTP 404.", 2, false},
        {base + "/empty404", "Audio Stream In: server answered HTTP 404.", 2, false},
        {base + "/redirect?to=file:///etc/passwd", "Audio Stream In: server answered HTTP 302.", 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        log.clear();
        StreamRig rig;
        rig.url(row.url);
        rig.power(1);
        const auto done = [&] {
            return log.count(row.line) == 1 && (!row.plays || log.count(kConnected) == 1);
        };
        EXPECT_TRUE(wait_for(done)) << log.dump();
        EXPECT_TRUE(log.has(row.line, row.level));
        if (!row.plays) {
            rig.power(0);
            EXPECT_EQ(log.count(kConnected), 0) << log.dump();
        }
        // Exactly one connection, and only to the stream.
        EXPECT_LE(log.count_containing("connecting to"), 1) << log.dump();
    }
}

// A stream that cannot be had keeps its "disconnected." line and adds
// libcurl's reason as a warning (the level the application's log shows).
TEST_F(StreamNetwork, FailedConnectionsGiveTheirReason) {
    media::HttpServer tls_server(true);
    if (!tls_server.ok()) GTEST_SKIP() << "no local https server (python3, openssl)";
    tls_server.put_file("stereo.mp3", media::stereo_mp3());
    struct Row {
        std::string url;
        const char* reason;  // part of libcurl's text
    };
    const Row rows[] = {
        {tls_server.url("stereo.mp3"), "certificate"},
        {tls_server.url("list.pls"), "certificate"},
        {"http://127.0.0.1:1/stereo.mp3", "Failed to connect"},
        {"http://no-such-host.invalid/stereo.mp3", "resolve host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        log.clear();
        StreamRig rig;
        rig.url(row.url);
        rig.power(1);
        const auto reason = [&] { return log.count_containing("Audio Stream In: connection failed: ") == 1; };
        ASSERT_TRUE(wait_for(reason)) << log.dump();
        EXPECT_EQ(log.count_containing(row.reason), 1) << log.dump();
        bool warned = false;
        for (const auto& [text, level] : log.lines())
            if (text.rfind("Audio Stream In: connection failed: ", 0) == 0) warned = level == 2;
        EXPECT_TRUE(warned) << log.dump();
        const bool playlist = row.url.find(".pls") != std::string::npos;
        EXPECT_EQ(log.count("Audio Stream In: disconnected.", 1), playlist ? 0 : 1) << log.dump();
        EXPECT_EQ(log.count(kConnected), 0);
        rig.power(0);
    }
}

TEST_F(StreamNetwork, LogLinesNeverShowCredentials) {
    StreamRig rig;
    rig.url("http://listener:s3cret@127.0.0.1:" + std::to_string(server_->port()) + "/stereo.mp3?token=abc#frag");
    rig.power(1);
    ASSERT_TRUE(wait_for([&] { return log.count(kConnected) == 1; })) << log.dump();
    EXPECT_EQ(log.count("Audio Stream In: connecting to " + server_->url("stereo.mp3")), 1)
        << log.dump();
    EXPECT_EQ(log.count_containing("s3cret"), 0);
    EXPECT_EQ(log.count_containing("token"), 0);
    EXPECT_EQ(log.count_containing("frag"), 0);
}

TEST_F(StreamNetwork, SniffingGivesUpAfter64UnknownBytes) {
    server_->put("junk40", std::string(40, 'j'));
    server_->put("junk64", std::string(64, 'j'));
    const std::string unsupported = "Audio Stream In: unsupported stream format (v1 supports MP3 and Ogg Vorbis).";
    {
        StreamRig rig;
        rig.url(server_->url("junk40"));
        rig.power(1);
        ASSERT_TRUE(wait_for([&] { return log.count("Audio Stream In: disconnected.") == 1; }));
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(log.count(unsupported), 0) << log.dump();
        // The end of the stream leaves the module powered.
        EXPECT_TRUE(rig.m->running());
    }
    log.clear();
    {
        StreamRig rig;
        rig.url(server_->url("junk64"));
        rig.power(1);
        ASSERT_TRUE(wait_for([&] { return log.count(unsupported) == 1; })) << log.dump();
        EXPECT_TRUE(log.has(unsupported, 2));
        EXPECT_TRUE(wait_for([&] { return !rig.m->running(); }));
    }
}

// A source that sends 1 s and then nothing: the prefill limit plays what came,
// then silence; power-off returns quickly although the transfer still waits.
TEST_F(StreamNetwork, StalledSourceIsSilentAndPowerOffJoinsPromptly) {
    StreamRig rig;
    rig.url(server_->url("stall?file=short.mp3"));
    EXPECT_EQ(rig.power(1), 0);
    EXPECT_EQ(rig.power(1), 0);
    ASSERT_TRUE(wait_for([&] { return log.count(kConnected) == 1; })) << log.dump();
    uint32_t before = 0;
    ASSERT_TRUE(wait_for([&] {
        const uint32_t now = rig.m->state().ring.count();
        const bool still = now > 40000 && now == before;
        before = now;
        std::this_thread::sleep_for(20ms);
        return still;
    }));
    // About 1 s buffered: below the prefill, so the 8 s limit starts it.
    EXPECT_LT(before, 96000u);
    bool played = false;
    for (int b = 0; b < 1500 + 250; ++b) {
        rig.render();
        played = played || rig.connected() == 1;
    }
    EXPECT_TRUE(played);
    auto [l, r] = rig.render_frames(48000);
    EXPECT_EQ(peak_abs(l), 0.0f);
    EXPECT_EQ(peak_abs(r), 0.0f);
    EXPECT_EQ(rig.connected(), 0);
    EXPECT_EQ(log.count_containing("connecting to"), 1) << log.dump();
    const auto t0 = Clock::now();
    EXPECT_EQ(rig.power(0), 0);
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_FALSE(rig.m->running());
}

// The source's deficit grows by a second per second of stall: one warning
// once it passes 3 s, and only one; the module stays powered.
TEST_F(StreamNetwork, SlowSourceWarnsOnce) {
    const std::string slow =
        "Audio Stream In: source is delivering below real-time; playback will stutter (a larger buffer cannot fix a "
        "slow source).";
    StreamRig rig;
    rig.url(server_->url("stall?file=short.mp3"));
    const auto t0 = Clock::now();
    rig.power(1);
    EXPECT_TRUE(wait_for([&] { return log.count(slow) == 1; }, 7000)) << log.dump();
    // 1 s of audio arrived at once, so the deficit reaches 3 s after about 4 s.
    EXPECT_GT(Clock::now() - t0, 3500ms);
    EXPECT_TRUE(log.has(slow, 2));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(log.count(slow), 1);
    EXPECT_TRUE(rig.m->running());
}

TEST_F(StreamNetwork, PowerOffDuringAPlaylistFetchAbortsItSilently) {
    StreamRig rig;
    rig.url(server_->url("slow.pls"));
    rig.power(1);
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    rig.power(0);
    // The fetch ends at its next progress callback, which libcurl makes at
    // least once a second while nothing arrives (the margin is for a loaded machine).
    EXPECT_LT(Clock::now() - t0, 2000ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace tovra::test
