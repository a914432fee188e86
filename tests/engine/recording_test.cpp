/*
 * Renders known signals through the Audio Recording module and reads the resulting WAV files back
 * byte by byte. Most tests use a rig that drives one recorder directly, block by block, and then
 * inspect its folder through a small WAV reader; the last one goes through the engine's C
 * interface. After disarm() the files are read at once, since they must be complete by then. While
 * a take is running, or after a panic or the recorder's destruction, the files are polled, because
 * they are written outside the render call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "engine_globals.h"
#include "modules/recording/audio_recording.h"
#include "render/node_access.h"
#include "render_harness.h"
#include "samples_test_util.h"
#include "tests/support/engine/wait.h"

namespace fs = std::filesystem;

namespace tovra::test {
namespace {

using namespace smp;

// Reads little-endian bytes. The top byte is widened to unsigned first, as shifting a value of 128
// or more by 24 would run into the sign bit of an int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The fields of a recorded file, read straight from the bytes the recorder wrote.
struct Wav {
    std::vector<uint8_t> bytes;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0, data_size = 0, riff_size = 0, fact = 0;
    size_t data_at = 0;

    explicit Wav(const std::string& path) : bytes(read_bytes(path)) {
        // A file shorter than the smallest header leaves all fields at 0, so frames() returns 0.
        // Polling tests can therefore open a file that has only just been created.
        if (bytes.size() < 44) return;
        riff_size = le32(bytes, 4);
        format = le16(bytes, 20);
        channels = le16(bytes, 22);
        rate = le32(bytes, 24);
        bits = le16(bytes, 34);
        // The PCM header is 12 + 24 + 8 = 44 bytes. The float header has an fmt chunk of 26 bytes
        // and a fact chunk of 12, so 12 + 26 + 12 + 8 = 58.
        data_at = format == 3 ? 58 : 44;
        if (bytes.size() >= data_at) data_size = le32(bytes, data_at - 4);
        // The frame count of the fact chunk follows its 8-byte chunk header, which starts at 12 +
        // 26 = 38.
        if (format == 3) fact = le32(bytes, 46);
    }
    // Works from the size in the header, not from the file's length: 6000 bytes of 16-bit stereo
    // are 6000 / 4 = 1500 frames. Zero channels or bits give 0 instead of a division by zero.
    uint32_t frames() const { return channels && bits ? data_size / (channels * bits / 8) : 0; }
    // Returns integers unscaled, so full scale in 16 bits is 32767. The position is not checked,
    // so frame must be below frames().
    double sample(uint32_t frame, int ch) const {
        const size_t at = data_at + (size_t{frame} * channels + ch) * (bits / 8);
        if (format == 3) {
            float f;
            std::memcpy(&f, &bytes[at], 4);
            return f;
        }
        if (bits == 16) return static_cast<int16_t>(le16(bytes, at));
        int32_t v = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16);
        // Extends the sign of a 24-bit value: 0xFFFFFF is 16777215, and less 16777216 that is -1.
        if (v & 0x800000) v -= 0x1000000;
        return v;
    }
};

// Returns what the command printed, with a marker added when it failed, so a failed command cannot
// match an expected output. The number in the marker is the raw status from pclose.
std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
    return out;
}

bool have_sox() { return run_command("command -v soxi >/dev/null 2>&1 && echo yes") == "yes\n"; }

// One Audio Recording driven directly: voice 0 carries the L, R and Gate inputs.
class RecRig {
public:
    // At the default rate of 1000 Hz one second is 1000 frames, which keeps the one-second tails
    // short and easy to count. Node id 7 is the number that appears in the log messages.
    explicit RecRig(float sr = 1000.0f) : sr_(sr) {
        rec.allocate_ports(16, 16);
        rec.set_node_id(7);
        EXPECT_EQ(rec.set_target(dir.path().c_str(), "take"), 0);
        // Marks the three inputs as carrying a signal for voice 0.
        for (int p = 0; p < 3; ++p) in_signal_of(rec)[p][0] = true;
    }
    void set(int channels, int mode, int depth) {
        rec.set_param(AudioRecording::kChannels, channels == 1 ? 0.0f : 1.0f);
        rec.set_param(AudioRecording::kMode, static_cast<float>(mode));
        rec.set_param(AudioRecording::kBitDepth, static_cast<float>(depth));
    }
    // Renders n frames; signal(frame) gives (L, R, Gate) for every frame from the start of the rig.
    void run(int n, const std::function<std::array<float, 3>(uint64_t)>& signal) {
        // Splits long runs into blocks of at most 1024 frames: 1500 becomes 1024 and 476.
        while (n > 0) {
            const int b = std::min(n, 1024);
            for (int i = 0; i < b; ++i) {
                // The frame number continues over blocks and over calls, so a signal changes at
                // the same frame wherever the block borders fall.
                const auto v = signal(clock_ + i);
                for (int p = 0; p < 3; ++p) rec.in(p, 0)[i] = v[p];
            }
            rec.process(b, sr_);
            clock_ += b;
            n -= b;
        }
    }
    void run_constant(int n, float l, float r = 0.0f, float g = 0.0f) {
        run(n, [=](uint64_t) { return std::array<float, 3>{l, r, g}; });
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().string());
        // Sorted by name, which is not the order of recording: a space sorts before a dot, so a
        // name ending in " -2.wav" comes before the same name without a suffix.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared before the recorder, so the recorder is destroyed first, while its folder object
    // still exists.
    TempDir dir;
    AudioRecording rec;

private:
    float sr_;
    uint64_t clock_ = 0;
};

TEST(AudioRecording, WritesEachFormatWithItsHeader) {
    const bool sox = have_sox();
    struct Case {
        int channels, depth;
        uint16_t format, bits;
        const char* encoding;
    } cases[] = {{1, 0, 1, 16, "Signed Integer PCM"}, {2, 0, 1, 16, "Signed Integer PCM"},
                 {1, 1, 1, 24, "Signed Integer PCM"}, {2, 1, 1, 24, "Signed Integer PCM"},
                 {1, 2, 3, 32, "Floating Point PCM"}, {2, 2, 3, 32, "Floating Point PCM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, depth " << c.depth);
        RecRig rig;
        rig.set(c.channels, AudioRecording::kManual, c.depth);
        rig.rec.arm();
        // Spans two blocks, so the file also shows that nothing is lost or repeated between them.
        rig.run_constant(1500, 0.25f, -0.5f);
        rig.rec.disarm();
        const auto files = rig.files();
        ASSERT_EQ(files.size(), 1u);
        const Wav w(files[0]);
        const size_t header = c.format == 3 ? 58 : 44;
        EXPECT_EQ(w.bytes.size(), header + 1500u * c.channels * c.bits / 8);
        EXPECT_EQ(std::string(w.bytes.begin(), w.bytes.begin() + 4), "RIFF");
        EXPECT_EQ(std::string(w.bytes.begin() + header - 8, w.bytes.begin() + header - 4), "data");
        EXPECT_EQ(w.riff_size, w.bytes.size() - 8);
        EXPECT_EQ(w.format, c.format);
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.bits, c.bits);
        EXPECT_EQ(w.rate, 1000u);
        // Bytes per second: 24-bit stereo at 1000 Hz gives 1000 x 2 x 24 / 8 = 6000.
        EXPECT_EQ(le32(w.bytes, 28), 1000u * c.channels * c.bits / 8);
        EXPECT_EQ(w.frames(), 1500u);
        if (c.format == 3) {
            EXPECT_EQ(le32(w.bytes, 16), 18u);
            EXPECT_EQ(w.fact, 1500u);
            // 0.25 and -0.5 are exact in binary, so the float file can be compared without a
            // tolerance.
            EXPECT_EQ(w.sample(0, 0), 0.25);
            if (c.channels == 2) EXPECT_EQ(w.sample(1499, 1), -0.5);
        }
        if (sox) {
            const std::string q = "'" + files[0] + "'";
            EXPECT_EQ(run_command("soxi -c " + q), std::to_string(c.channels) + "\n");
            EXPECT_EQ(run_command("soxi -r " + q), "1000\n");
            EXPECT_EQ(run_command("soxi -b " + q), std::to_string(c.bits) + "\n");
            EXPECT_EQ(run_command("soxi -s " + q), "1500\n");
            EXPECT_EQ(run_command("soxi -e " + q), std::string(c.encoding) + "\n");
            // Lets sox decode the whole file. The exit code is printed, so it becomes the output
            // to compare.
            EXPECT_EQ(run_command("sox " + q + " -n stat 2>/dev/null >/dev/null; echo $?"), "0\n");
        }
    }
    // Comes last, so the byte checks have run for all six formats before the test is reported as
    // skipped.
    if (!sox) GTEST_SKIP() << "sox is not installed; the byte checks ran, the soxi checks did not";
}

TEST(AudioRecording, IntegerSamplesRoundAndClipSymmetrically) {
    // Covers values beyond full scale, both limits, exact halves and NaN, which must be written as
    // 0.
    const float in[] = {1.5f, -1.5f, -1.0f, 1.0f, 0.5f, -0.5f, 0.25f, 0.0f, NAN};
    struct Case {
        int depth;
        double full;
    } cases[] = {{0, 32767.0}, {1, 8388607.0}};
    for (const Case& c : cases) {
        RecRig rig;
        rig.set(1, AudioRecording::kManual, c.depth);
        rig.rec.arm();
        rig.run(9, [&](uint64_t f) { return std::array<float, 3>{in[f], 0.0f, 0.0f}; });
        rig.rec.disarm();
        const Wav w(rig.files().at(0));
        ASSERT_EQ(w.frames(), 9u);
        // Halves go to the even neighbour: 0.5 x 32767 = 16383.5 -> 16384.
        const double half = c.depth == 0 ? 16384.0 : 4194304.0;
        const double quarter = c.depth == 0 ? 8192.0 : 2097152.0;
        // -1.0 becomes -32767 and not -32768, so both signs have the same range. A quarter is 0.25
        // x 32767 = 8191.75, rounded to 8192.
        const double want[] = {c.full, -c.full, -c.full, c.full, half, -half, quarter, 0.0, 0.0};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(w.sample(i, 0), want[i]) << c.depth << " #" << i;
    }
}

TEST(AudioRecording, TakeNamesCarryTheTimeAndCollisionSuffixes) {
    RecRig rig;
    rig.set(2, AudioRecording::kManual, 0);
    for (int i = 0; i < 12; ++i) {
        rig.rec.arm();  // re-arming in Manual closes the take and opens the next one
        rig.run_constant(1, 0.1f);
    }
    rig.rec.disarm();
    const auto files = rig.files();
    ASSERT_EQ(files.size(), 12u);
    // The stamp goes down to milliseconds. The suffix counts from 2, so " -1" would be an error.
    const std::regex name(R"(take \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.\d{3}( -([2-9]|[1-9]\d))?\.wav)");
    int suffixed = 0;
    for (const auto& f : files) {
        const std::string leaf = fs::path(f).filename().string();
        EXPECT_TRUE(std::regex_match(leaf, name)) << leaf;
        if (leaf.find(" -2.wav") != std::string::npos) {
            ++suffixed;
            // " -2.wav" has seven characters. Cutting them off gives the take that had the name
            // first, which must exist, or the suffix was not needed.
            EXPECT_TRUE(fs::exists(f.substr(0, f.size() - 7) + ".wav")) << leaf;
        }
    }
    EXPECT_GE(suffixed, 1);  // twelve takes within a few milliseconds share a stamp
}

TEST(AudioRecording, AutoTakeOpensOnLevelAndClosesAfterOneSecondBelowStop) {
    RecRig rig;  // 1000 Hz: one second is 1000 frames
    rig.set(1, AudioRecording::kAuto, 2);
    rig.rec.arm();
    // The first take opens at frame 100 and falls below Stop at 600; after 1000 more frames it
    // closes with 500 + 1000 = 1500. The 0.001 level lasts until 2100 but is too low to open
    // another. The second take has 100 + 1000 = 1100 frames.
    rig.run(5000, [](uint64_t f) {
        float v = 0.0f;
        if (f >= 100 && f < 600) v = 0.02f;
        else if (f >= 600 && f < 2100) v = 0.001f;  // below Stop
        else if (f >= 3000 && f < 3100) v = 0.02f;
        return std::array<float, 3>{v, 0.0f, 0.0f};
    });
    EXPECT_EQ(rig.rec.get_state(), AudioRecording::kArmed);
    rig.rec.disarm();
    auto files = rig.files();
    ASSERT_EQ(files.size(), 2u);
    std::vector<uint32_t> frames;
    for (const auto& f : files) {
        const Wav w(f);
        frames.push_back(w.frames());
        EXPECT_FLOAT_EQ(static_cast<float>(w.sample(0, 0)), 0.02f);  // opens on the frame that crossed
        // The longer take ends while the input is still at 0.001, the shorter one in full silence.
        EXPECT_EQ(w.sample(w.frames() - 1, 0), 0.0 + (w.frames() == 1500 ? 0.001f : 0.0f));
    }
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<uint32_t>{1100, 1500}));  // the silent second is in each take
}

TEST(AudioRecording, GateTakeResumesWithinTheTailAndEndsAfterQuiet) {
    RecRig rig(48000.0f);
    rig.set(2, AudioRecording::kGate, 2);
    rig.rec.arm();
    // The gate is closed from 5000 to 20000. Those 15000 frames are less than the 48000 of the
    // tail, so the take must go on.
    auto gate = [](uint64_t f) { return (f >= 100 && f < 5000) || (f >= 20000 && f < 30000); };
    rig.run(120000, [&](uint64_t f) {
        const bool g = gate(f);
        return std::array<float, 3>{g ? 0.1f : 0.0f, g ? -0.1f : 0.0f, g ? 1.0f : 0.0f};
    });
    rig.rec.disarm();
    const auto files = rig.files();
    ASSERT_EQ(files.size(), 1u);
    const Wav w(files[0]);
    // The second gate ends at frame 30000 and the tail lasts one second, up to and including frame
    // 77999. Counted from frame 100 that is 77900 frames.
    EXPECT_EQ(w.frames(), 30000u + 47999u - 100u + 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(w.sample(0, 1)), -0.1f);
    // The file starts at frame 100 of the signal, so its frame 4900 is signal frame 5000, the
    // first one with the gate closed.
    EXPECT_EQ(w.sample(4900, 0), 0.0);         // the quiet stretch between the gates
    EXPECT_FLOAT_EQ(static_cast<float>(w.sample(19900, 0)), 0.1f);  // the same take resumed
}

TEST(AudioRecording, TargetIsFixedWhileArmedAndNamesMustBePlain) {
    LogCapture log;
    RecRig rig;
    TempDir other;
    rig.set(1, AudioRecording::kManual, 0);
    rig.rec.arm();
    // The folder and name are refused together with -3, and the take still goes to the old folder.
    EXPECT_EQ(rig.rec.set_target(other.path().c_str(), "new"), -3);
    EXPECT_TRUE(log.contains("Audio Recording [7]: target change ignored while armed or recording (disarm first).", 2));
    rig.run_constant(10, 0.1f);
    rig.rec.disarm();
    EXPECT_EQ(rig.files().size(), 1u);
    EXPECT_TRUE(fs::is_empty(other.path()));

    // Path separators, two dots in a row and control characters are refused, since the name
    // becomes part of a path. An empty name, spaces, a single dot and letters outside ASCII are
    // accepted.
    struct Case {
        const char* name;
        int result;
    } cases[] = {{"../escape", -4}, {"a/b", -4},     {"a\\b", -4},   {"..", -4},  {"x..y", -4}, {"line\nbreak", -4},
                 {"tab\tname", -4}, {"del\x7f", -4}, {"My Take", 0}, {"", 0},     {"Übung 1", 0}, {"v1.2", 0}};
    for (const Case& c : cases) EXPECT_EQ(rig.rec.set_target(other.path().c_str(), c.name), c.result) << c.name;
    // A refused name must leave the earlier target as it was. The recording that follows shows
    // which one is in use.
    EXPECT_EQ(rig.rec.set_target(other.path().c_str(), "../escape"), -4);
    rig.rec.arm();
    rig.run_constant(10, 0.1f);
    rig.rec.disarm();
    // The last accepted name ("v1.2") in the new folder; nothing left the folder.
    ASSERT_EQ(fs::path(other.path()).empty(), false);
    int count = 0;
    for (const auto& e : fs::directory_iterator(other.path())) {
        ++count;
        EXPECT_EQ(e.path().filename().string().rfind("v1.2 ", 0), 0u) << e.path();
    }
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(fs::exists(fs::path(other.path()).parent_path() / "escape"));
}

TEST(AudioRecording, UncreatableFileReportsAnErrorStateAndStaysArmed) {
    LogCapture log;
    RecRig rig;
    // Accepted although the folder does not exist; the error shows up when a take tries to create
    // its file.
    ASSERT_EQ(rig.rec.set_target((rig.dir / "no/such/folder").c_str(), "take"), 0);
    rig.set(1, AudioRecording::kAuto, 2);
    rig.rec.arm();
    rig.run_constant(100, 0.5f);
    EXPECT_TRUE(wait_for([&] {
        // Keeps blocks running during the wait, as the failure may be reported after the render
        // call that opened the take.
        rig.run_constant(1, 0.5f);
        return rig.rec.get_state() == AudioRecording::kStateFileError;
    }));
    EXPECT_TRUE(log.contains("could not create", 2));
    // 1100 quiet frames are more than the 1000 that end an Auto take. The error belongs to the
    // take, so the state returns to armed.
    rig.run_constant(1100, 0.0f);  // one second of quiet closes the take
    EXPECT_EQ(rig.rec.get_state(), AudioRecording::kArmed);
    rig.rec.disarm();
    EXPECT_EQ(rig.rec.get_state(), AudioRecording::kIdle);
    EXPECT_TRUE(rig.files().empty());
}

TEST(AudioRecording, TakesPastTheSizeLimitContinueInNewFiles) {
    LogCapture log;
    RecRig rig;
    rig.set(2, AudioRecording::kManual, 0);     // 4 bytes a frame
    rig.rec.set_max_file_bytes(44 + 1000 * 4);  // room for 1000 frames
    rig.rec.arm();
    // The value tells the frame number. The last one is 2499 / 4096, below full scale, so nothing
    // is clipped.
    rig.run(2500, [](uint64_t f) { return std::array<float, 3>{static_cast<float>(f) / 4096.0f, 0.0f, 0.0f}; });
    rig.rec.disarm();
    const auto files = rig.files();
    ASSERT_EQ(files.size(), 3u);
    std::vector<uint32_t> frames;
    double total_first = 0;
    for (const auto& f : files) {
        const Wav w(f);
        EXPECT_LE(w.bytes.size(), 44u + 4000u);
        EXPECT_EQ(w.riff_size, w.bytes.size() - 8);
        frames.push_back(w.frames());
        // The first samples are added up because the files are not listed in recording order. 1000
        // / 4096 x 32767 rounds to 8000 and 2000 / 4096 x 32767 to 16000, so the sum is 24000.
        total_first += w.sample(0, 0);
    }
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<uint32_t>{500, 1000, 1000}));
    // Each file starts where the previous stopped: frames 0, 1000 and 2000.
    EXPECT_NEAR(total_first, std::nearbyint(1000 / 4096.0 * 32767) + std::nearbyint(2000 / 4096.0 * 32767), 0.5);
    EXPECT_TRUE(log.contains("continues in a new file", 1));
}

TEST(AudioRecording, HeaderIsPatchedWhileTheTakeRuns) {
    RecRig rig;
    rig.set(1, AudioRecording::kManual, 2);
    rig.rec.arm();
    rig.run_constant(2500, 0.1f);
    // No more frames are rendered while waiting, so the header has to be brought up to date
    // without the help of further blocks.
    ASSERT_TRUE(wait_for([&] {
        const auto files = rig.files();
        return files.size() == 1 && Wav(files[0]).frames() >= 2000;
    }));
    const Wav mid(rig.files()[0]);
    // Both counts in the header must agree in the middle of a take too, so that a file cut off
    // there can still be read.
    EXPECT_EQ(mid.fact, mid.frames());
    rig.rec.disarm();
    EXPECT_EQ(Wav(rig.files()[0]).frames(), 2500u);
}

TEST(AudioRecording, DestroyedOnTheRenderThreadTheWriterStillFinishes) {
    for (bool on_render_thread : {true, false}) {
        TempDir dir;
        auto* rec = new AudioRecording();
        rec->allocate_ports(16, 16);
        in_signal_of(*rec)[0][0] = true;
        ASSERT_EQ(rec->set_target(dir.path().c_str(), "gone"), 0);
        rec->set_param(AudioRecording::kMode, AudioRecording::kManual);
        rec->arm();
        std::thread render([&] {
            // The input buffer is filled once and used for all four blocks, which gives 4 x 1000 =
            // 4000 frames.
            std::fill(rec->in(0, 0), rec->in(0, 0) + kMaxFrames, 0.3f);
            for (int i = 0; i < 4; ++i) rec->process(1000, 1000.0f);
            if (on_render_thread) {
                const auto t0 = std::chrono::steady_clock::now();
                delete rec;
                // The render thread must not be held up by the disk, so the destructor may not
                // wait there for the file to be finished.
                EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
            }
        });
        render.join();
        if (!on_render_thread) delete rec;
        // The recorder no longer exists here, so whatever finishes the file must not depend on the
        // object. An empty folder returns false and is polled again.
        EXPECT_TRUE(wait_for([&] {
            for (const auto& e : fs::directory_iterator(dir.path())) return Wav(e.path().string()).frames() == 4000;
            return false;
        })) << on_render_thread;
    }
}

TEST(AudioRecording, PanicClosesTheTakeButStaysArmed) {
    RecRig rig;
    rig.set(1, AudioRecording::kAuto, 2);
    rig.rec.arm();
    rig.run_constant(300, 0.5f);
    EXPECT_EQ(rig.rec.get_state(), AudioRecording::kRecording);
    rig.rec.panic();
    // Ten frames are far too few for the normal one-second ending, so the close comes from the
    // panic. They are silent so that Auto does not open a new take.
    rig.run_constant(10, 0.0f);
    EXPECT_EQ(rig.rec.get_state(), AudioRecording::kArmed);
    ASSERT_TRUE(wait_for([&] {
        const auto f = rig.files();
        // Exactly 300 frames: the block rendered after the panic is not part of the take.
        return f.size() == 1 && Wav(f[0]).frames() == 300;
    }));
    rig.rec.disarm();
}

TEST(EngineRecording, InterfaceCallsCheckTheNodeAndDawMode) {
    LogCapture log;
    RenderHarness h;
    TempDir dir;
    h.add(1, 902);
    h.add(2, 9);
    h.publish();
    // Node 2 exists but is not a recorder, and 99 does not exist; both give -1.
    EXPECT_EQ(engine_recording_set_record(2, 1), -1);
    EXPECT_EQ(engine_recording_get_state(2), -1);
    EXPECT_EQ(engine_recording_get_state(99), -1);
    EXPECT_EQ(engine_recording_set_target(2, dir.path().c_str(), "x"), -1);
    EXPECT_EQ(engine_recording_set_target(1, dir.path().c_str(), "x/y"), -4);
    EXPECT_EQ(engine_recording_set_target(1, dir.path().c_str(), "song"), 0);

    g_daw_mode.store(true);
    EXPECT_EQ(engine_recording_set_record(1, 1), -2);
    EXPECT_TRUE(log.contains("Audio Recording [1] is available in standalone mode only (DAW-bridge mode is active).", 2));
    // Disarming is still accepted in this mode; arming is what gets -2.
    EXPECT_EQ(engine_recording_set_record(1, 0), 0);
    // The flag is global, so it must be put back before arming here and for the tests that run
    // later.
    g_daw_mode.store(false);

    h.param(1, AudioRecording::kMode, 1.0f);  // Manual
    h.param(1, AudioRecording::kBitDepth, 0.0f);
    EXPECT_EQ(engine_recording_set_record(1, 1), 0);
    // Arming alone gives state 1. The take begins with the rendered blocks, which bring the state
    // to 2.
    EXPECT_EQ(engine_recording_get_state(1), 1);
    for (int i = 0; i < 10; ++i) h.render(256);  // the recorder runs every block (anchor)
    EXPECT_EQ(engine_recording_get_state(1), 2);
    EXPECT_EQ(engine_recording_set_target(1, dir.path().c_str(), "other"), -3);
    EXPECT_EQ(engine_recording_set_record(1, 0), 0);
    EXPECT_EQ(engine_recording_get_state(1), 0);
    EXPECT_TRUE(log.contains("Audio Recording [1]: disarmed.", 1));
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        ++files;
        EXPECT_EQ(e.path().filename().string().rfind("song ", 0), 0u);
        const Wav w(e.path().string());
        EXPECT_EQ(w.rate, 48000u);
        // Ten blocks of 256 are 2560 frames. The take may lack one block at its start, so 2304 is
        // accepted as well.
        EXPECT_GE(w.frames(), 256u * 9);
        EXPECT_LE(w.frames(), 256u * 10);
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace tovra::test
