#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/physical/string_loom.h"
#include "physical_test_rig.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kLoom = 370;
constexpr int kLoomGate = 1;

TEST(StringLoom, EveryModelPlaysAtTheNote) {
    PolyScope poly(1);
    for (int model = 0; model < 4; ++model)
        for (double hz : {220.0, 440.0}) {
            auto m = make_model(kLoom, {{0, static_cast<float>(model)}});
            // The Sitar starts up to 5 % off and glides in: measure after ~0.2 s.
            const std::vector<float> x = play_note(*m, kLoomGate, hz, 9600 + 32768, 60000);
            EXPECT_NEAR(cents(peak_near(slice(x, 9600, 32768), 48000.0, hz, 0.1), hz), 0.0, 50.0)
                << "model " << model << " at " << hz;
        }
}

// The Sitar's start delay is detuned by up to 5 % (84 cents) and glides to
// its settled pitch at 0.001 % per sample. High notes, so that a short window
// resolves the start. It settles at the note (the line's length leaves room
// for the rest of the loop).
TEST(StringLoom, SitarGlidesToPitch) {
    PolyScope poly(1);
    double worst_start = 0.0;
    for (int note = 0; note < 8; ++note) {
        auto m = make_model(kLoom, {{0, 2.0f}});
        const double hz = 1760.0 * std::pow(2.0, note / 12.0);
        const std::vector<float> x = play_note(*m, kLoomGate, hz, 12288 + 8192, 60000);
        const double settled = peak_near(slice(x, 12288, 8192), 48000.0, hz, 0.1);
        const double start = cents(peak_near(slice(x, 0, 1024), 48000.0, settled, 0.1), settled);
        worst_start = std::max(worst_start, std::fabs(start));
        // The excitation noise is seeded from the instance's address, so the
        // peak of the first 1024 frames varies from run to run.
        EXPECT_LT(std::fabs(start), 84.0 + 100.0) << hz;
        EXPECT_NEAR(cents(settled, hz), 0.0, 10.0) << hz;
    }
    EXPECT_GT(worst_start, 10.0) << "some notes start audibly off pitch";
}

// Ring 0: a full-velocity release drops the loop gain to 0 and the string is
// silent once the line has emptied; Ring 1 keeps the natural loop gain.
// Each of the duplicate Ring indices sets the same value.
TEST(StringLoom, RingDecidesWhatAReleaseDoes) {
    PolyScope poly(1);
    const int gate = 4800;
    for (int ring_index : {6, 10, 11}) {
        auto m = make_model(kLoom, {{ring_index, 0.0f}});
        const std::vector<float> muted = play_note(*m, kLoomGate, 440.0, 9600, gate);
        m->set_param(ring_index, 1.0f);
        m->panic();
        const std::vector<float> ringing = play_note(*m, kLoomGate, 440.0, 9600, gate);
        const size_t after = gate + 256;  // a block after the fall: one period (109 frames) has passed
        EXPECT_GT(rms(muted, gate - 2000, gate), 1e-3);
        for (size_t i = after; i < muted.size(); ++i) ASSERT_EQ(muted[i], 0.0f) << ring_index << " " << i;
        EXPECT_GT(rms(ringing, after, after + 2000), 0.5 * rms(ringing, gate - 2000, gate)) << ring_index;
    }
}

// Gain 8, 12 and 13 are one value; the output scales with it exactly.
TEST(StringLoom, DuplicateGainIndicesSetOneValue) {
    PolyScope poly(1);
    auto m = make_model(kLoom, {{0, 3.0f}});
    const std::vector<float> unity = play_note(*m, kLoomGate, 330.0, 4096, 2000);
    for (int index : {8, 12, 13}) {
        m->set_param(8, 1.0f);
        m->set_param(index, 0.5f);
        m->panic();
        const std::vector<float> half = play_note(*m, kLoomGate, 330.0, 4096, 2000);
        for (size_t i = 0; i < unity.size(); ++i) ASSERT_EQ(half[i], 0.5f * unity[i]) << index << " " << i;
    }
}

// A Model change with a gate held resets every voice at the next block and
// plucks again in the new model: the result is the new model's note from
// silence. Setting the same Model again changes nothing.
TEST(StringLoom, ModelChangeReattacksAndTheSameModelChangesNothing) {
    PolyScope poly(1);
    auto m = make_model(kLoom, {{0, 0.0f}});
    const std::vector<float> changed = play_note(*m, kLoomGate, 330.0, 8192, 100000, 48000.0f, 0, [](Module& mod, int done) {
        if (done == 2048) mod.set_param(0, 3.0f);
    });
    m->panic();
    const std::vector<float> twang = play_note(*m, kLoomGate, 330.0, 8192 - 2048, 100000);
    for (size_t i = 0; i < twang.size(); ++i) ASSERT_EQ(changed[2048 + i], twang[i]) << i;

    m->panic();
    const std::vector<float> plain = play_note(*m, kLoomGate, 330.0, 8192, 4000);
    m->panic();
    const std::vector<float> same = play_note(*m, kLoomGate, 330.0, 8192, 4000, 48000.0f, 0, [](Module& mod, int done) {
        if (done == 2048) mod.set_param(0, 3.2f);  // rounds to 3 again
    });
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], same[i]) << i;
}

// A re-pluck adds new noise to the ringing string: the loop is not cleared.
TEST(StringLoom, ReplucksAddToTheRingingString) {
    PolyScope poly(1);
    auto m = make_model(kLoom, {{6, 1.0f}});
    auto gate_pattern = [](Module& mod, int done) {
        for (int i = 0; i < 256; ++i) mod.in(kLoomGate, 0)[i] = ((done + i) < 2000 || (done + i) >= 4000) ? 1.0f : 0.0f;
    };
    const std::vector<float> twice = play_note(*m, kLoomGate, 220.0, 8192, 0, 48000.0f, 0, gate_pattern);
    // The same second pluck from silence: equal noise (the stream position
    // after one pluck is replayed by plucking once and discarding).
    EXPECT_GT(rms(twice, 4200, 6200), 0.0);
    double diff_to_fresh = 0.0;
    m->panic();
    const std::vector<float> first_only = play_note(*m, kLoomGate, 220.0, 8192, 2000);
    for (size_t i = 4000; i < 6000; ++i) diff_to_fresh += std::fabs(twice[i] - first_only[i]);
    EXPECT_GT(diff_to_fresh, 0.0) << "the second pluck sounds";
    double carry = 0.0;
    for (size_t i = 3800; i < 4000; ++i) carry += std::fabs(twice[i]);
    EXPECT_GT(carry, 0.0) << "the first pluck still rings when the second comes";
}

// The Twang excitation is built once per panic: a second note from a silent
// string (muted by a full-velocity release at Ring 0) repeats the first (up to
// the rounding of the line's read position, which now starts elsewhere in the
// buffer), and after a panic the first note returns sample for sample.
TEST(StringLoom, TwangNotesShareTheirExcitationUntilPanic) {
    PolyScope poly(1);
    auto m = make_model(kLoom, {{0, 3.0f}});
    const std::vector<float> first = play_note(*m, kLoomGate, 330.0, 8192, 2048);
    const std::vector<float> second = play_note(*m, kLoomGate, 330.0, 8192, 2048);
    EXPECT_GT(rms(first, 0, 2048), 1e-3);
    for (size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], second[i], 3e-4f) << i;
    m->panic();
    const std::vector<float> after_panic = play_note(*m, kLoomGate, 330.0, 8192, 2048);
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], after_panic[i]) << i;
}

TEST(StringLoom, PanicReplaysEveryModelAndInstancesDiffer) {
    PolyScope poly(2);
    for (int model = 0; model < 4; ++model) {
        SCOPED_TRACE(model);
        auto a = make_model(kLoom, {{0, static_cast<float>(model)}});
        auto b = make_model(kLoom, {{0, static_cast<float>(model)}});
        expect_replay(*a, *b, notes(kLoomGate, 262.0, 4096, 1500));
    }
}

TEST(StringLoom, RingsOutThroughTheBlockRenderAndSilencesVoicesAbovePolyphony) {
    {
        ModelChain c(kLoom, kLoomGate, {{6, 1.0f}});
        c.gate->gate[0] = 1.0f;
        c.blocks(20);
        ASSERT_TRUE(c.model->awake(0));
        c.gate->gate[0] = 0.0f;
        c.blocks(5);
        EXPECT_TRUE(c.model->is_voice_internally_active(0)) << "Ring 1 rings on";
        const int slept = c.blocks_until_asleep(2000);
        ASSERT_GT(slept, 0);
        EXPECT_FALSE(c.model->is_voice_internally_active(0));
    }
    PolyScope poly(2);
    auto m = make_model(kLoom);
    // All 16 play, then the polyphony drops to 2 with every gate still held.
    for (int v = 0; v < kMaxVoices; ++v) fill_input(*m, kLoomGate, v, 1.0f);
    {
        PolyScope all(kMaxVoices);
        for (int b = 0; b < 4; ++b) m->process(256, 48000.0f);
        double ringing = 0.0;
        for (int i = 0; i < 256; ++i) ringing += std::fabs(m->out(0, 5)[i]);
        ASSERT_GT(ringing, 0.0);
    }
    m->process(256, 48000.0f);
    for (int v = 2; v < kMaxVoices; ++v)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(m->out(0, v)[i], 0.0f) << v;
}

TEST(StringLoom, NonFiniteVoiceResetsAloneWhileOthersPlayOn) {
    PolyScope poly(3);
    for (int model = 0; model < 4; ++model) {
        SCOPED_TRACE(model);
        auto m = make_model(kLoom, {{0, static_cast<float>(model)}, {6, 1.0f}});
        auto* loom = static_cast<StringLoom*>(m.get());
        const FaultRuns r = run_with_fault(*m, kLoomGate, [loom] { loom->inject_fault(1); });
        EXPECT_EQ(loom->guard_resets(), 1);
        EXPECT_EQ(r.faulty[1][1536], 0.0f) << "the faulted frame reads 0";
    }
}

TEST(StringLoom, NoiseOnEveryInputStaysFinite) {
    PolyScope poly(16);
    for (float sr : {44100.0f, 96000.0f})
        for (int model = 0; model < 4; ++model)
            EXPECT_TRUE(soak_finite(kLoom, sr, 1.0, 14, 40u + model, 1, {{0, static_cast<float>(model)}}))
                << model << " at " << sr;
}

}  // namespace
