// Gain, routing and filter modules with nothing at their inlets: a voice whose
// sources the render left untouched renders the same samples, bit for bit,
// as one whose rows were written with zeros, through stretches of silence,
// sound on the mod inlets only, and the first sound after a long silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "engine_globals.h"
#include "module_types.h"
#include "modules/displays/ring_displays.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "render/node_rows.h"
#include "tests/support/engine/poly_scope.h"

namespace tovra {
namespace {

constexpr float kSr = 48000.0f;

// One argument pair for Module::set_param; the index means something different for each node type.
struct ParamSet {
    int index;
    float value;
};

// One row of the case tables, filled by position: name, type, params, sources, mods, glide,
// mod_wired. The last two have defaults, so a row may stop after its mods, and a row that sets
// mod_wired has to spell out an empty glide first.
struct SilentCase {
    // Not owned, so the text must outlive the test run. It also becomes the test's name suffix,
    // which gtest requires to be unique within its suite and free of spaces and punctuation.
    const char* name;
    int type;
    std::vector<ParamSet> params;
    std::vector<int> sources;  // audio inlets
    std::vector<int> mods;     // control inlets
    // Block 5 is the last sounding block of the first burst, so a change made there is still
    // settling when the 40 silent blocks begin. Block 46 is the first with the mods alone.
    std::vector<ParamSet> glide = {};  // set while silent, at blocks 5 and 46
    bool mod_wired = false;            // what mod_input_wired() answers
};

// gtest finds this by argument-dependent lookup and prints the case by name on failure instead of
// dumping its bytes.
std::ostream& operator<<(std::ostream& os, const SilentCase& c) { return os << c.name; }

// What reaches the inlets in one stretch of blocks.
struct Phase {
    bool sources;
    bool mods;
    int blocks;
};

// Silence from the start, sound, a long silence, the mods alone, silence, the sources alone, silence.
const Phase kPhases[] = {{false, false, 3}, {true, true, 3}, {false, false, 40}, {false, true, 3}, {false, false, 5},
                         {true, false, 2}, {false, false, 4},  {true, true, 2}};

float signal(int port, int voice, long t) {
    return 0.9f * std::sin(0.013f * static_cast<float>(t) + 0.5f * static_cast<float>(port) +
                           0.7f * static_cast<float>(voice));
}

// Both modules of a pair go through these same steps in the same order, so they start from equal
// state. Returns null if the factory makes nothing for the type, which the test asserts on before
// using the module.
std::unique_ptr<Module> make(const SilentCase& c) {
    std::unique_ptr<Module> m(create_tovra_node(c.type));
    if (!m) return m;
    // Sixteen inlets cover the tables, where the highest inlet fed is 10.
    m->allocate_ports(16, 16);
    for (const ParamSet& p : c.params) m->set_param(p.index, p.value);
    m->panic();
    set_inlets_wired(*m, false, c.mod_wired);
    return m;
}

struct Shape {
    int voices;
    // Picked by block number modulo the size: with {64, 256, 7, 256}, block 5 has 256 frames and
    // block 6 has 7.
    std::vector<int> blocks;  // frames per block, repeated
};

// Flush-to-zero and denormals-are-zero, as the render thread runs, for the
// life of a test: a decaying state then reaches exact zero.
class FlushToZero {
public:
    // Or-ing the two bits in keeps the rounding mode and exception masks as they were. The
    // register belongs to the thread, so this covers only code run on the test's own thread.
    FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushToZero() { _mm_setcsr(saved_); }
    // A copy would write the saved word back a second time, at the end of its own life.
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    unsigned saved_;
};

class SilentRows : public ::testing::TestWithParam<SilentCase> {};

// `tracked` renders with inlets the render would leave untouched while
// silent (known zero); `written` gets the same rows written with zeros.
TEST_P(SilentRows, SameSamplesAsWrittenZeros) {
    const SilentCase& c = GetParam();
    FlushToZero ftz;
    // One voice and sixteen, with blocks from a single frame up to 256. Lengths 1 and 7 are not
    // multiples of four, and the last shape changes length between blocks, so state has to carry
    // over uneven boundaries.
    for (const Shape& shape : {Shape{1, {64}}, Shape{16, {1}}, Shape{16, {64}}, Shape{16, {256}},
                               Shape{16, {64, 256, 7, 256}}}) {
        SCOPED_TRACE(testing::Message() << "voices " << shape.voices << " first block " << shape.blocks[0]);
        // Constructed before the modules and so destroyed after them, which keeps the scope in
        // force for their whole life.
        test::PolyScope poly(shape.voices);
        std::unique_ptr<Module> tracked = make(c);
        std::unique_ptr<Module> written = make(c);
        ASSERT_NE(tracked, nullptr);
        // Set on this module alone: it is the one intended difference between the two, so a
        // mismatch in output comes from how silent rows are handled.
        rows_of(*tracked).inputs_tracked = true;
        for (int v = 0; v < shape.voices; ++v) {
            awake_of(*tracked)[v] = true;
            awake_of(*written)[v] = true;
        }
        // Counts frames, not blocks, and keeps running through silence, so the signal has no phase
        // jump at block boundaries whatever the block length.
        long t = 0;
        // Runs on across the phases, from 0 to 61, because the block lengths and the glide points
        // are both chosen by it.
        size_t block = 0;
        for (const Phase& ph : kPhases) {
            for (int b = 0; b < ph.blocks; ++b, ++block) {
                const int frames = shape.blocks[block % shape.blocks.size()];
                if (block == 5 || block == 46)
                    for (const ParamSet& g : c.glide) {
                        // The second change flips the sign: VcaLinear starts at 0.5, goes to 0.9
                        // at block 5 and to -0.9 at block 46. Both modules must get the same value
                        // before the same block.
                        tracked->set_param(g.index, block == 5 ? g.value : -g.value);
                        written->set_param(g.index, block == 5 ? g.value : -g.value);
                    }
                NodeRows& rows = rows_of(*tracked);
                for (int v = 0; v < shape.voices; ++v) {
                    // Fills one inlet row of one voice in both modules. It has to run for silent
                    // inlets too, since the extent from the previous block would otherwise stay in
                    // place.
                    auto feed = [&](int port, bool on) {
                        float* a = tracked->in(port, v);
                        float* w = written->in(port, v);
                        // The whole row is cleared, not just this block's frames, so a 7-frame
                        // block leaves nothing behind from the 256-frame one before it. The
                        // tracked row therefore truly holds zeros whenever its extent says so.
                        std::fill_n(a, kMaxFrames, 0.0f);
                        std::fill_n(w, kMaxFrames, 0.0f);
                        // Zero marks the row as known silence; otherwise the extent covers the
                        // block. It is an upper bound, not a promise that samples are nonzero:
                        // voice 0 on port 0 starts at exactly 0 when t is 0.
                        rows.in_extent[port][v] = on ? static_cast<uint16_t>(frames) : 0;
                        if (!on) return;
                        for (int i = 0; i < frames; ++i) a[i] = w[i] = signal(port, v, t + i);
                    };
                    for (int p : c.sources) feed(p, ph.sources);
                    for (int p : c.mods) feed(p, ph.mods);
                }
                tracked->process(frames, kSr);
                written->process(frames, kSr);
                t += frames;
                // Bytes are compared because == would treat -0.0f and 0.0f as equal, and would
                // call two identical NaNs different. Only this block's frames are checked, and the
                // first mismatch ends the test, since later blocks would only repeat the
                // divergence.
                for (uint32_t p = 0; p < tracked->num_outputs; ++p)
                    for (int v = 0; v < shape.voices; ++v)
                        ASSERT_EQ(std::memcmp(tracked->out(static_cast<int>(p), v), written->out(static_cast<int>(p), v),
                                              sizeof(float) * static_cast<size_t>(frames)),
                                  0)
                            << "block " << block << " port " << p << " voice " << v;
            }
        }
    }
}

// Negative gains matter here: 0.0f * -0.5f is -0.0f, so a module that takes a shortcut on a silent
// row must still write the sign the full calculation would give. Cases with a glide also check
// that a parameter moves on by the same amount while its sources are silent.
INSTANTIATE_TEST_SUITE_P(Mixers, SilentRows, ::testing::Values(
    SilentCase{"VcaLinear", 9, {{0, 0.5f}}, {0}, {1}, {{0, 0.9f}}},
    SilentCase{"VcaLinearNegativeBiasWritesMinusZero", 9, {{0, -0.5f}}, {0}, {1}},
    SilentCase{"VcaExpStereo", 9, {{0, 0.7f}, {1, 1}, {2, 1}}, {0, 1}, {2}},
    SilentCase{"PannerCentre", 71, {}, {0}, {1}},
    SilentCase{"PannerHardRightWritesMinusZero", 71, {{0, 1.0f}}, {0}, {1}},
    SilentCase{"PannerGliding", 71, {{0, -0.6f}}, {0}, {}, {{0, 0.9f}}},
    SilentCase{"AddXNMono", 54, {{1, 2.0f}}, {0, 1, 2, 3}, {}, {{0, 0.5f}}},
    SilentCase{"AddXNStereoNegativeGain", 54, {{0, -1.5f}, {1, 1.0f}, {2, 1.0f}}, {0, 1, 2, 3, 4, 5}, {}},
    SilentCase{"QuadFadeMono", 342, {{0, 0.3f}, {1, -0.2f}, {2, 0.5f}, {3, 0.5f}}, {0, 1, 2, 3}, {4, 5}, {{0, 0.7f}, {6, 0.5f}}},
    SilentCase{"QuadFadeStereoGains", 342, {{4, 1.0f}, {5, -0.4f}, {7, 0.6f}}, {0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}},
    SilentCase{"CrossfaderMono", 70, {{0, 0.25f}, {1, 0.8f}}, {0, 1}, {2}, {{0, 0.6f}}},
    SilentCase{"CrossfaderStereo", 70, {{2, 1.0f}, {1, -1.0f}}, {0, 1, 2, 3}, {4}},
    SilentCase{"MixXNMono", 500, {{17, 2.0f}, {1, -0.5f}, {4, 0.3f}}, {0, 2, 4}, {1, 3, 5}, {{1, 0.7f}}},
    SilentCase{"MixXNModulated", 500, {{3, 0.8f}}, {0, 2}, {1, 3}},
    SilentCase{"MixXNStereoAtten", 500, {{0, 1.0f}, {16, 1.0f}, {17, 1.0f}}, {0, 1, 3, 4}, {2, 5}, {{2, 0.3f}}},
    SilentCase{"MixStaticGains", 501, {{18, 3.0f}, {1, 0.4f}, {3, -0.5f}}, {0, 1, 2, 3}, {}, {{1, 0.8f}}},
    SilentCase{"MixStaticStereoLevels", 501, {{0, 1.0f}, {17, 1.0f}, {18, 1.0f}, {2, 0.3f}}, {0, 1, 2, 3}, {}},
    SilentCase{"SwitchOnOffUntilTheMod", 18, {{0, 0.0f}, {7, 1.0f}}, {0, 2}, {1, 3}, {{0, 1.0f}}},
    SilentCase{"SwitchOnStereoOn", 18, {{6, 1.0f}, {7, 2.0f}}, {0, 1, 3, 4, 6, 7}, {2, 5, 8}},
    SilentCase{"NxNOneToFour", 19, {{3, 2.0f}, {0, 2.0f}}, {0}, {}, {{0, 1.0f}}},
    SilentCase{"NxNStereoOneToThreeByMod", 19, {{2, 1.0f}, {3, 1.0f}}, {0, 1}, {2}, {}, true},
    SilentCase{"NxNThreeToOneStereoFading", 19, {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 5.0f}}, {0, 1, 2, 3, 4, 5},
               {6}, {}, true},
    SilentCase{"NxNThreeToOneHardByKnob", 19, {{1, 1.0f}, {3, 1.0f}, {4, 0.0f}, {0, 1.0f}}, {0, 1, 2}, {3},
               {{0, 2.0f}}},
    SilentCase{"SwitchOnSingleMixed", 18, {{5, 1.0f}, {1, 0.0f}, {2, 1.0f}, {7, 1.0f}}, {0, 2}, {1, 3}}
), [](const testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

// Filter Factory: every Type in mono with FM and keyboard depth, a few in
// stereo, one with Power above 1 (its silence is not +0.0f).
std::vector<SilentCase> factory_cases() {
    // The cases keep c_str() pointers into these strings. Growing a deque at its end leaves
    // existing elements where they are, while a vector would move them and leave the pointers of
    // short strings dangling. Static storage keeps them alive after the function returns.
    static std::deque<std::string> names;
    constexpr int kFactory = 45;
    constexpr int kType = 1, kFm1Depth = 23, kKbtDepth = 25, kMode = 26;
    std::vector<SilentCase> cases;
    for (int type = 0; type < 25; ++type) {
        names.push_back("MonoType" + std::to_string(type));
        cases.push_back({names.back().c_str(), kFactory, {{kType, float(type)}, {kFm1Depth, 0.3f}, {kKbtDepth, 0.2f}},
                         {0}, {1, 2, 3, 4}, {}});
    }
    // With the mode set to 1 the second audio inlet is port 1, so the control inlets move up by
    // one, from 1-4 to 2-5.
    for (int type : {0, 9, 12, 16, 20, 22}) {
        names.push_back("StereoType" + std::to_string(type));
        cases.push_back({names.back().c_str(), kFactory, {{kType, float(type)}, {kMode, 1.0f}, {kFm1Depth, -0.4f}},
                         {0, 1}, {2, 3, 4, 5}, {}});
    }
    cases.push_back({"PowerAboveOne", kFactory, {{kType, 9.0f}, {0, 2.0f}}, {0}, {1}, {}});
    cases.push_back({"CutoffGliding", kFactory, {{kType, 2.0f}}, {0}, {1}, {{3, 3000.0f}}});
    // Another family's cutoff moves while the state-variable Type plays.
    cases.push_back({"OtherFamilyGliding", kFactory, {{kType, 1.0f}}, {0}, {1}, {{5, 3000.0f}}});
    return cases;
}

// Rows with no sources, such as the Multimode ones, stay silent through the sources-only phase, so
// their last silence lasts 11 blocks, 49 to 59. The Follower rows have no mods, and their silence
// runs unbroken from block 6 to 53.
INSTANTIATE_TEST_SUITE_P(Envelopes, SilentRows, ::testing::Values(
    SilentCase{"FollowerDefaults", 393, {}, {0}, {}},
    SilentCase{"FollowerSlowReleaseGained", 393, {{2, 40.0f}, {3, 1.7f}}, {0}, {}, {{1, 30.0f}}},
    SilentCase{"FollowerPoweredDown", 393, {{0, 0.0f}}, {0}, {}, {{0, 1.0f}}},
    SilentCase{"MultimodeADLinear", 8, {{0, 0}, {1, 0.002f}, {5, 0.005f}, {12, 0}}, {}, {0}},
    SilentCase{"MultimodeARAnalog", 8, {{0, 1}, {2, 0.002f}, {6, 0.005f}, {12, 1}}, {}, {0}},
    SilentCase{"MultimodeAHDCurved", 8, {{0, 2}, {3, 0.002f}, {7, 2.0f}, {9, 0.005f}, {12, 2}}, {}, {0}},
    SilentCase{"MultimodeADSRLinear", 8, {{0, 3}, {4, 0.002f}, {8, 0.003f}, {10, 0.5f}, {11, 0.005f}, {12, 0}},
               {}, {0}, {{10, 0.3f}}},
    SilentCase{"MultimodeModADSR", 192, {{0, 3}, {4, 0.002f}, {8, 0.003f}, {11, 0.005f}, {22, 0.5f}, {24, 0.4f}},
               {}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    SilentCase{"VcaMonoAR", 191, {{0, 1}, {2, 0.002f}, {6, 0.005f}, {12, 0.5f}, {13, 0.7f}}, {0}, {1, 2}},
    SilentCase{"VcaStereoADSRAnalog", 191, {{24, 1}, {0, 3}, {4, 0.002f}, {11, 0.005f}, {14, 1}}, {0, 1}, {2, 3},
               {{12, 0.8f}}},
    SilentCase{"VcaModAD", 193, {{0, 0}, {1, 0.002f}, {5, 0.005f}, {25, 0.5f}}, {0},
               {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}
), [](const testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

// Silence in need not mean silence out: some of these give -0.0f or 1 for a zero input, so filling
// the outputs with zeros would fail. MathAdd switches at block 5 to the operation MathNotIsOne
// starts with, so the operation changes under a running module.
INSTANTIATE_TEST_SUITE_P(Utilities, SilentRows, ::testing::Values(
    SilentCase{"PitchControlDefaults", 31, {}, {0, 1}, {2}},
    SilentCase{"PitchControlOctaveFineDepth", 31, {{0, 5.0f}, {1, 3.0f}, {3, 0.5f}}, {0, 1}, {2}, {{2, 40.0f}}},
    SilentCase{"SampleAndHold", 68, {}, {0}, {1}},
    SilentCase{"CvToolsAudioToGate", 69, {{1, 0.3f}, {2, 5.0f}}, {0}, {}},
    SilentCase{"CvToolsFromAnotherOperation", 69, {{0, 4.0f}, {1, 0.2f}}, {0}, {}, {{0, 0.0f}}},
    SilentCase{"MathAdd", 537, {}, {0, 1}, {}, {{0, 9.0f}}},
    SilentCase{"MathNegateWritesMinusZero", 537, {{0, 8.0f}}, {0}, {1}},
    SilentCase{"MathNotIsOne", 537, {{0, 9.0f}}, {0}, {1}, {{0, 2.0f}}},
    SilentCase{"MathDivide", 537, {{0, 2.0f}}, {0}, {1}}
), [](const testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(FilterFactory, SilentRows, ::testing::ValuesIn(factory_cases()),
                         [](const testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

// The display sinks sum every voice: rows known to be zero are passed over,
// which leaves every published value as it was, bit for bit (rows holding
// -0.0f and silent voices between sounding ones included).
TEST(SilentDisplays, SumsPassOverKnownZeroRows) {
    FlushToZero ftz;
    test::PolyScope poly(16);
    // Voices 0, 3, 6, 9, 12 and 15 sound in every block, and voice 5 joins them in blocks 1, 5 and
    // 9, so silent rows lie between sounding ones and the set changes over time.
    auto voice_sounds = [](int v, size_t block) { return (v % 3 == 0) || (block % 4 == 1 && v == 5); };
    // Every seventh sample of a voice is -0.0f. Adding 0.0f to -0.0f gives 0.0f, so leaving a zero
    // row out of a sum can change the sign bit of the result. Voice 9 is inverted so that the sum
    // also meets cancelling values.
    auto sample = [](int port, int v, long t) {
        return (t + v) % 7 == 0 ? -0.0f : signal(port, v, t) * (v == 9 ? -1.0f : 1.0f);
    };
    for (int frames : {1, 64, 256}) {
        SCOPED_TRACE(testing::Message() << "block " << frames);
        // In each pair, index 0 has its inlets tracked and index 1 reads plain zero-filled rows.
        std::unique_ptr<GoniometerStereo> scope[2] = {std::make_unique<GoniometerStereo>(),
                                                      std::make_unique<GoniometerStereo>()};
        std::unique_ptr<DisplayMultimode> chart[2] = {std::make_unique<DisplayMultimode>(),
                                                      std::make_unique<DisplayMultimode>()};
        // Borrowed pointers, so one loop can feed all four; the unique_ptrs above keep ownership.
        Module* all[4] = {scope[0].get(), scope[1].get(), chart[0].get(), chart[1].get()};
        // No outlets: what these modules produce is read back through their fetch calls.
        for (Module* m : all) m->allocate_ports(2, 0);
        rows_of(*scope[0]).inputs_tracked = true;
        rows_of(*chart[0]).inputs_tracked = true;
        long t = 0;
        for (size_t block = 0; block < 12; ++block, t += frames) {
            for (Module* m : all) {
                const bool tracked = m == scope[0].get() || m == chart[0].get();
                for (int p = 0; p < 2; ++p)
                    for (int v = 0; v < 16; ++v) {
                        float* row = m->in(p, v);
                        std::fill_n(row, kMaxFrames, 0.0f);
                        const bool on = voice_sounds(v, block);
                        // Only the tracked pair is told which rows are silent; the samples written
                        // are the same for all four.
                        if (tracked) rows_of(*m).in_extent[p][v] = on ? static_cast<uint16_t>(frames) : 0;
                        if (on)
                            for (int i = 0; i < frames; ++i) row[i] = sample(p, v, t + i);
                    }
                m->process(frames, kSr);
            }
            // Fetched after every block, so a difference is reported at the block where it first
            // appears. resize fills the buffers with zeros, so any part a fetch leaves unwritten
            // compares equal.
            std::vector<float> x[2], y[2], c[2];
            int pos[4] = {};
            for (int k = 0; k < 2; ++k) {
                x[k].resize(8192);
                y[k].resize(8192);
                c[k].resize(8192);
                scope[k]->fetch_goniometer(x[k].data(), y[k].data(), &pos[k]);
                chart[k]->fetch_stripchart(c[k].data(), &pos[2 + k]);
            }
            // Positions are checked without stopping, so a wrong position and a wrong sample can
            // both be reported for the same block.
            EXPECT_EQ(pos[0], pos[1]);
            EXPECT_EQ(pos[2], pos[3]);
            ASSERT_EQ(std::memcmp(x[0].data(), x[1].data(), 8192 * sizeof(float)), 0) << "block " << block;
            ASSERT_EQ(std::memcmp(y[0].data(), y[1].data(), 8192 * sizeof(float)), 0) << "block " << block;
            ASSERT_EQ(std::memcmp(c[0].data(), c[1].data(), 8192 * sizeof(float)), 0) << "block " << block;
        }
    }
}

}  // namespace
}  // namespace tovra
