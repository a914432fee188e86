/*
 * Drives the WAV decoder, the waveform peaks built with each buffer, the path-keyed sample cache
 * and its eviction, all on WAV images made by the tests. The decoder tests serialise an image and
 * decode it from memory; the cache tests write the same bytes to a temporary directory and load
 * them by path. The cache, its version counter, the garbage bin and the graph dirty flag are
 * shared by the whole process, so tests compare against values they have just read or reset.
 * Eviction moves a buffer to the bin first, and a separate collect step passes it on.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine_graph.h"
#include "modules/samplers/sampler_module.h"
#include "reaper.h"
#include "render_harness.h"
#include "samples/sample_cache.h"
#include "samples/wav_decoder.h"
#include "samples_test_util.h"

namespace tovra::test {
namespace {

using namespace smp;

// A mismatch is recorded without stopping the test, so the buffer comes back even after a failed
// decode. Callers that index it should assert its size first.
SampleBuffer decode(const WavImage& w, bool expect_ok = true) {
    SampleBuffer b;
    std::string error;
    const std::vector<uint8_t> bytes = w.bytes();
    EXPECT_EQ(decode_wav_memory(bytes.data(), bytes.size(), b, error), expect_ok) << error;
    return b;
}

// Values rise from 0 and stay below 0.25 times the channel number: frame 500 of ramp(1000) is
// 0.125. Zero frames skips the loop, so nothing is divided by zero.
WavImage ramp(int frames, int channels = 1) {
    WavImage w;
    w.channels = channels;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) w.frames.push_back(static_cast<float>(i) / frames * (c + 1) * 0.25f);
    return w;
}

TEST(SampleDecode, ReadsEveryWavSampleFormatAsFloat) {
    struct Case {
        int format, bits;
        // Each tolerance leaves room for the format's step: 16 bits step by 1/32768, about
        // 0.00003, against 0.0001. Format 3 is already float and must match exactly.
        float tolerance;
    } cases[] = {{1, 8, 1.0f / 50}, {1, 16, 1e-4f}, {1, 24, 1e-6f}, {1, 32, 1e-7f}, {3, 32, 0.0f}};
    for (const Case& c : cases) {
        WavImage w;
        w.format = c.format;
        w.bits = c.bits;
        w.channels = 2;
        w.rate = 44100;
        for (int i = 0; i < 64; ++i) {
            w.frames.push_back(std::sin(i * 0.1f) * 0.9f);
            // The constant second channel makes swapped or misaligned interleaving show up at
            // once.
            w.frames.push_back(-0.5f);
        }
        SampleBuffer b = decode(w);
        SCOPED_TRACE(c.bits);
        ASSERT_TRUE(b.loaded);
        EXPECT_EQ(b.channels, 2u);
        EXPECT_EQ(b.sample_rate, 44100);
        ASSERT_EQ(b.frame_count(), 64);
        for (size_t i = 0; i < w.frames.size(); ++i) ASSERT_NEAR(b.data[i], w.frames[i], c.tolerance) << i;
    }
}

TEST(SampleDecode, SmplLoopIsReadUnsignedAndClampedToTheSample) {
    struct Case {
        uint32_t start, end;
        int32_t want_start, want_end;
        bool after_data;
    } cases[] = {
        {100, 500, 100, 500, false},
        {100, 500, 100, 500, true},            // smpl behind the data chunk
        {1000, 500, 0, 500, false},            // start after end: starts at 0
        {100, 5000, 100, 999, false},          // end past the last frame
        {0xFFFFFFF0u, 0xFFFFFFFFu, 0, 999, false},  // would be negative if read signed
        {0x80000000u, 200, 0, 200, false},
        {998, 999, 998, 999, false},
        {999, 999, 0, 999, false},
    };
    // The end is clamped to the last frame, 999, and a start not strictly below that end becomes
    // 0. So 999..999 turns into 0..999 while 998..999 survives. A repaired loop still counts as a
    // loop.
    for (const Case& c : cases) {
        WavImage w = ramp(1000);
        w.loop = std::make_pair(c.start, c.end);
        w.smpl_after_data = c.after_data;
        SampleBuffer b = decode(w);
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        EXPECT_TRUE(b.has_loop);
        EXPECT_EQ(b.loop_start, c.want_start);
        EXPECT_EQ(b.loop_end, c.want_end);
        EXPECT_GE(b.loop_start, 0);
        EXPECT_LT(b.loop_end, b.frame_count());
    }
}

TEST(SampleDecode, WithoutAUsableLoopTheWholeFileLoops) {
    WavImage plain = ramp(1000);
    SampleBuffer a = decode(plain);
    EXPECT_FALSE(a.has_loop);
    EXPECT_EQ(a.loop_start, 0);
    // Loop ends are inclusive, so 1000 frames end at 999.
    EXPECT_EQ(a.loop_end, 999);

    WavImage no_loops = ramp(1000);
    no_loops.loop = std::make_pair(10u, 20u);
    no_loops.loop_count = 0;  // a smpl chunk that declares no loop
    SampleBuffer b = decode(no_loops);
    EXPECT_FALSE(b.has_loop);
    EXPECT_EQ(b.loop_end, 999);
}

TEST(SampleDecode, DeclaredSizeNeverDrivesTheAllocation) {
    WavImage w = ramp(1000);
    w.declared_data_bytes = 0xFFFFFFF0u;  // claims about 1 G frames
    const std::vector<uint8_t> bytes = w.bytes();
    SampleBuffer b;
    std::string error;
    // Rejecting the file and decoding the frames really present are both accepted. What must hold
    // on success is that the buffer's size is bounded by the input's size.
    if (decode_wav_memory(bytes.data(), bytes.size(), b, error)) {
        EXPECT_LE(b.data.size(), bytes.size() * 8);
        for (int i = 0; i < 1000; ++i) ASSERT_NEAR(b.data[i], w.frames[i], 1e-7f);
    }
}

TEST(SampleDecode, RejectsWhatIsNotADecodableWav) {
    std::vector<std::vector<uint8_t>> bad;
    // An empty vector may pass a null pointer together with size 0.
    bad.push_back({});
    bad.push_back({'R', 'I', 'F', 'F'});
    std::vector<uint8_t> header_only = ramp(10).bytes();
    header_only.resize(40);
    bad.push_back(header_only);
    std::vector<uint8_t> no_frames = ramp(0).bytes();
    bad.push_back(no_frames);
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    bad.push_back(garbage);
    std::vector<uint8_t> zero_channels = ramp(10).bytes();
    // Byte 22 is the low byte of the channel count; the image is mono, so clearing it gives zero
    // channels.
    zero_channels[22] = 0;
    bad.push_back(zero_channels);
    for (const auto& bytes : bad) {
        SampleBuffer b;
        std::string error;
        EXPECT_FALSE(decode_wav_memory(bytes.data(), bytes.size(), b, error)) << bytes.size();
        EXPECT_FALSE(error.empty());
    }
}

TEST(SampleOverview, HundredStereoFramesGiveOneFramePerBin) {
    WavImage w;
    w.channels = 2;
    for (int i = 0; i < 100; ++i) {
        w.frames.push_back(i * 0.01f);
        w.frames.push_back(-i * 0.01f + 0.5f);
    }
    SampleBuffer b = decode(w);
    ASSERT_EQ(b.overview_min.size(), 2048u);
    auto frame_avg = [&](int f) { return (b.data[2 * f] + b.data[2 * f + 1]) * 0.5f; };
    // Bin b starts at frame b * 100 / 2048, rounded down: bin 20 gives 0, bin 21 gives 1 and bin
    // 2047 gives 99, whose left sample is data[198].
    for (int bin = 0; bin <= 20; ++bin) {
        EXPECT_FLOAT_EQ(b.overview_min[bin], frame_avg(0)) << bin;
        EXPECT_FLOAT_EQ(b.overview_l_max[bin], b.data[0]) << bin;
    }
    EXPECT_FLOAT_EQ(b.overview_l_min[21], b.data[2]);
    EXPECT_FLOAT_EQ(b.overview_r_max[21], b.data[3]);
    EXPECT_FLOAT_EQ(b.overview_l_max[2047], b.data[198]);
    EXPECT_FLOAT_EQ(b.overview_max[2047], frame_avg(99));
}

TEST(SampleOverview, AverageUsesEveryChannelPerChannelOnlyTheFirstTwo) {
    WavImage w;
    w.channels = 3;
    for (int i = 0; i < 4096; ++i) {
        w.frames.push_back(0.3f);
        w.frames.push_back(-0.6f);
        w.frames.push_back(0.9f);
    }
    SampleBuffer b = decode(w);
    for (int bin : {0, 1000, 2047}) {
        // All three channels average to (0.3 - 0.6 + 0.9) / 3 = 0.2; the first two alone would
        // give -0.15.
        EXPECT_NEAR(b.overview_min[bin], 0.2f, 1e-6f);
        EXPECT_NEAR(b.overview_max[bin], 0.2f, 1e-6f);
        EXPECT_FLOAT_EQ(b.overview_l_min[bin], 0.3f);
        EXPECT_FLOAT_EQ(b.overview_r_max[bin], -0.6f);
    }
    SampleBuffer mono = decode(ramp(5000));
    EXPECT_EQ(mono.overview_max.size(), 2048u);
    EXPECT_TRUE(mono.overview_l_min.empty());
    EXPECT_TRUE(mono.overview_r_max.empty());
    // Bins over several frames hold their extremes.
    const int32_t per = 5000 * 10 / 2048;
    EXPECT_LE(mono.overview_min[10], mono.data[per]);
    EXPECT_GE(mono.overview_max[10], mono.data[per]);
}

TEST(SampleCache, SharesOneBufferPerPathAndRetriesFailures) {
    TempDir dir;
    const std::string path = dir / "kick.wav";
    EXPECT_EQ(get_or_load_sample(path), nullptr);  // missing: not remembered
    write_bytes(path, ramp(256).bytes());
    SampleBuffer* a = get_or_load_sample(path);
    ASSERT_NE(a, nullptr);
    // Copied before the second lookup, because a hit returns the same buffer and must leave both
    // its version and the counter alone.
    const uint32_t version = a->load_version;
    EXPECT_EQ(version, get_sample_version_counter());
    EXPECT_EQ(get_or_load_sample(path), a);
    EXPECT_EQ(a->load_version, version);
    EXPECT_EQ(get_sample_version_counter(), version);
    // The key is the path's exact bytes.
    SampleBuffer* b = get_or_load_sample(dir.path() + "//kick.wav");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->load_version, version + 1);
}

class EvictionTest : public testing::TestWithParam<int> {};

TEST_P(EvictionTest, KeepsWhatASamplerPlaysAndBinsTheRest) {
    RenderHarness h;
    TempDir dir;
    const std::string kept = dir / "kept.wav", spare = dir / "spare.wav";
    write_bytes(kept, ramp(100).bytes());
    write_bytes(spare, ramp(200).bytes());
    h.add(1, GetParam());
    ASSERT_NE(h.module(1), nullptr);
    ASSERT_EQ(engine_load_sample(1, kept.c_str()), 1);
    ASSERT_NE(get_or_load_sample(spare), nullptr);
    // Emptying the bin on both sides of an eviction gives the exact counts below a known start.
    // This also evicts the spare sample, which is why it is loaded again afterwards.
    drain_sample_garbage_bin();
    engine_evict_unused_samples();  // whatever earlier tests left
    drain_sample_garbage_bin();

    ASSERT_NE(get_or_load_sample(spare), nullptr);
    // Cleared so that the true value read below comes from the eviction.
    g_graph_dirty.store(false);
    EXPECT_EQ(engine_evict_unused_samples(), 1);
    EXPECT_TRUE(g_graph_dirty.load());
    EXPECT_EQ(sample_garbage_count(), 1u);
    auto* s = dynamic_cast<SamplerModule*>(h.module(1));
    ASSERT_NE(s, nullptr);
    // Had the kept sample been evicted, this lookup would load a new buffer at another address
    // than the one the module holds.
    EXPECT_EQ(get_or_load_sample(kept), s->current_sample.load());

    // Nothing unused: nothing moves and the graph stays unmarked.
    g_graph_dirty.store(false);
    EXPECT_EQ(engine_evict_unused_samples(), 0);
    EXPECT_FALSE(g_graph_dirty.load());

    // The render thread hands the binned buffers to the reaper.
    sample_garbage_collect();
    EXPECT_EQ(sample_garbage_count(), 0u);
    // The bin is empty as soon as the buffers are handed over, but the reaper may still be working
    // on them, so the test waits before it ends.
    reaper_wait_idle();
}

// Runs the whole scenario once per module type, since each must protect the sample it holds.
INSTANTIATE_TEST_SUITE_P(SamplerTypes, EvictionTest, testing::Values(122, 293, 354));

}  // namespace
}  // namespace tovra::test
