// The per-voice modules of the reference patch (MIDI Parse Core, Saw Osc,
// Sine LFO+, State Variable Filter, Envelope Multimode, VCA) with the forms
// that save work per block against their plain forms (every MIDI row
// rewritten, the oscillator and the LFO frame by frame, the filter's plain
// lock-step lanes, the envelopes voice by voice, the VCA's bias as a row):
// the same output and the same rows of every module and voice after every
// block, on a table of cases. The render's own paths are the fast ones in both, so rows fed by
// one wire are read in place and unwired rows are known to be zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "modules/envelopes/multimode_envelope.h"
#include "modules/filters/state_variable_filter.h"
#include "modules/lfos/lfo_plus.h"
#include "modules/midi/midi_parse.h"
#include "modules/mixers/vca.h"
#include "modules/oscillators/retrig_lanes.h"
#include "reference_patch.h"
#include "render_harness.h"

namespace tovra {
namespace {

using namespace reference;

struct Case {
    const char* name;
    int voices;
    int block;
    bool moving;     // controls of every module set anew while the chord plays, so they glide within blocks
    bool extra;      // also wired: LFO into the filter's Res Mod, Vel into the oscillator's Pitch Mod, Note into KBT
    bool retrig;     // the oscillator restarts on MIDI to CV's gate
    int env_mode;    // Envelope Multimode: 0 AD, 3 ADSR
    int env_curve;   // 0 Linear, 1 Analog
    bool four_poles; // the filter at 24 dB
    bool varying;    // every third block twice as long and five frames more
    bool glide;      // MIDI to CV glides between notes (30 ms)
    int keys;        // keys struck in each chord (0: one per voice); fewer rotate through sleeping voices
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Take {
    std::vector<float> out;      // the device output
    std::vector<float> rows;     // every module's output rows of every voice, after each block
    std::vector<size_t> starts;  // where each block's rows start
    std::vector<int> frames;     // each block's frames
};

// The modules whose rows are compared, with their outlet counts.
constexpr int kTapped[][2] = {{kMidiToCv, 5}, {kOsc, 1}, {kLfo, 1}, {kFilter, 4}, {kEnvelope, 1}, {kVca, 1}};

void use_plain_forms(test::RenderHarness& h, bool plain) {
    MidiParseCore::rewrite_every_row(plain);
    dsp_retrig::g_retrig_kernel = plain ? 2 : 0;
    g_lfo_plus_kernel = plain ? 1 : 0;
    g_lfo_plus_sine_spans = false;  // slow sines in spans: within a tolerance, tested apart
    static_cast<SVF*>(h.module(kFilter))->use_plain_lanes(plain);
    static_cast<MultimodeEnvelope*>(h.module(kEnvelope))->use_scalar_voices(plain);
    static_cast<VCA*>(h.module(kVca))->use_plain_block(plain);
}

Take render(const Case& c, bool plain) {
    Take t;
    {
        test::RenderHarness h;
        set_render_block_frames(c.block);
        engine_set_max_polyphony(c.voices);
        // Node, type, inputs, outputs.
        const int nodes[][4] = {{kKeyboard, 14, 0, 1}, {kMidiToCv, 319, 1, 5}, {kOsc, 1, 4, 1},
                                {kFilter, 2, 5, 4},    {kLfo, 190, 2, 1},      {kEnvelope, 8, 1, 1},
                                {kVca, 9, 2, 1},       {kVoiceSum, 12, 1, 1},  {kOutput, 3, 2, 0}};
        for (const auto& n : nodes) h.add(n[0], n[1], n[2], n[3]);
        const struct {
            int node, index;
            float value;
        } params[] = {{kMidiToCv, 6, 0.0f},
                      {kOsc, 5, c.retrig ? 1.0f : 0.0f},
                      {kOsc, 3, 0.3f},
                      {kFilter, 2, c.four_poles ? 1.0f : 0.0f},
                      {kFilter, 3, 2000.0f},
                      {kFilter, 4, 0.7f},
                      {kFilter, 5, 0.2f},
                      {kFilter, 7, c.extra ? 0.5f : 0.0f},
                      {kLfo, 0, kLfoBaseRate},
                      {kLfo, 4, kLfoRateDepth},
                      {kEnvelope, 0, static_cast<float>(c.env_mode)},
                      {kEnvelope, 12, static_cast<float>(c.env_curve)},
                      {kEnvelope, 1, 5.0f},
                      {kEnvelope, 4, 5.0f},
                      {kEnvelope, 5, 120.0f},
                      {kEnvelope, 8, 80.0f},
                      {kEnvelope, 10, 0.6f},
                      {kEnvelope, 11, 60.0f},
                      {kVca, 0, 0.0f},
                      {kVca, 1, c.env_mode == 3 ? 1.0f : 0.0f},  // Exp with the ADSR
                      {kMidiToCv, 7, c.glide ? 30.0f : 0.0f}};
        for (const auto& p : params) h.param(p.node, p.index, p.value);
        const int wires[][4] = {{kKeyboard, 0, kMidiToCv, 0}, {kMidiToCv, 0, kOsc, 0}, {kMidiToCv, 2, kEnvelope, 0},
                                {kMidiToCv, 3, kLfo, 1},      {kOsc, 0, kFilter, 0},   {kLfo, 0, kFilter, 1},
                                {kFilter, 0, kVca, 0},        {kEnvelope, 0, kVca, 1}, {kVca, 0, kVoiceSum, 0},
                                {kVoiceSum, 0, kOutput, 0},   {kVoiceSum, 0, kOutput, 1}};
        for (const auto& w : wires) h.wire(w[0], w[1], w[2], w[3]);
        if (c.extra) {
            h.wire(kLfo, 0, kFilter, 4);     // Res Mod
            h.wire(kMidiToCv, 3, kOsc, 1);   // Vel into Pitch Mod
            h.wire(kMidiToCv, 1, kFilter, 3);  // Note into KBT
        }
        if (c.retrig) h.wire(kMidiToCv, 2, kOsc, 3);
        h.publish({kKeyboard, kMidiToCv, kOsc, kLfo, kFilter, kEnvelope, kVca, kVoiceSum, kOutput});
        h.render(c.block);  // adopts the graph
        use_plain_forms(h, plain);

        // 1.3 s: a chord every 400 ms, held 250 ms; the controls move early
        // in the first two, so that they glide and then hold while it sounds.
        const int blocks = static_cast<int>(1.3 * 48000.0 / c.block) + 1;
        const int period = static_cast<int>(0.4 * 48000.0 / c.block) + 1;
        const int hold = static_cast<int>(0.25 * 48000.0 / c.block) + 1;
        const int keys = c.keys ? c.keys : c.voices;
        for (int b = 0; b < blocks; ++b) {
            if (b % period == 0)
                for (int k = 0; k < keys; ++k)
                    engine_send_raw_midi(kKeyboard, 0x90, static_cast<uint8_t>(kChord[k]),
                                         static_cast<uint8_t>(lfo_velocity(k)));
            if (b % period == hold)
                for (int k = 0; k < keys; ++k)
                    engine_send_raw_midi(kKeyboard, 0x80, static_cast<uint8_t>(kChord[k]), 0);
            if (c.moving && (b == period / 8 || b == period + period / 8)) {
                const bool second = b > period;
                h.param(kOsc, 2, second ? -4.0f : 7.0f);  // Fine
                h.param(kFilter, 3, second ? 3000.0f : 900.0f);
                h.param(kFilter, 4, second ? 0.8f : 0.3f);
                h.param(kFilter, 6, second ? 0.0f : 0.1f);  // FM 2 depth, unwired
                h.param(kLfo, 0, second ? 6.0f : 0.4f);  // the phases wrap in the last part
                h.param(kLfo, 4, second ? 0.1f : 0.2f);
                h.param(kVca, 0, second ? 0.05f : 0.1f);
            }
            if (c.moving && b == 2 * period + period / 8) {
                // One control at a time.
                h.param(kLfo, 4, 0.35f);
                h.param(kOsc, 3, 0.6f);  // Pitch Depth
            }
            const int n = c.varying && b % 3 == 2 ? std::min(2 * c.block + 5, kMaxFrames) : c.block;
            const std::vector<float>& out = h.render(n);
            t.out.insert(t.out.end(), out.begin(), out.end());
            t.starts.push_back(t.rows.size());
            t.frames.push_back(n);
            for (const auto& tap : kTapped) {
                Module* m = h.module(tap[0]);
                for (int p = 0; p < tap[1]; ++p)
                    for (int v = 0; v < c.voices; ++v) t.rows.insert(t.rows.end(), m->out(p, v), m->out(p, v) + n);
            }
        }
        use_plain_forms(h, false);
    }
    return t;
}

class VoiceModules : public testing::TestWithParam<Case> {};

TEST_P(VoiceModules, BlockSavingFormsGiveThePlainSamples) {
    const Case& c = GetParam();
    const Take plain = render(c, true);
    const Take fast = render(c, false);
    ASSERT_EQ(plain.out.size(), fast.out.size());
    ASSERT_EQ(plain.rows.size(), fast.rows.size());
    size_t first = plain.rows.size();
    for (size_t i = 0; i < plain.rows.size() && first == plain.rows.size(); ++i)
        if (std::memcmp(&plain.rows[i], &fast.rows[i], sizeof(float)) != 0) first = i;
    if (first < plain.rows.size()) {
        // Which module, outlet and voice: the rows of a block are laid out tap, outlet, voice, frame.
        const size_t block =
            static_cast<size_t>(std::upper_bound(plain.starts.begin(), plain.starts.end(), first) - plain.starts.begin()) - 1;
        const size_t n = static_cast<size_t>(plain.frames[block]);
        size_t in_block = first - plain.starts[block];
        int node = -1, outlet = -1, voice = -1;
        for (const auto& tap : kTapped) {
            const size_t span = static_cast<size_t>(tap[1]) * c.voices * n;
            if (in_block < span) {
                node = tap[0];
                outlet = static_cast<int>(in_block / (static_cast<size_t>(c.voices) * n));
                voice = static_cast<int>(in_block / n % c.voices);
                break;
            }
            in_block -= span;
        }
        ADD_FAILURE() << "node " << node << " outlet " << outlet << " voice " << voice << " differs first in block "
                      << block << ": plain " << plain.rows[first] << ", fast " << fast.rows[first];
    }
    EXPECT_EQ(0, std::memcmp(plain.out.data(), fast.out.data(), sizeof(float) * plain.out.size()))
        << "the output differs";
    float peak = 0.0f;
    for (float x : fast.out) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 1e-3f) << "the case plays";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceModules,
    testing::Values(Case{"v16_b256", 16, 256, false, false, false, 0, 0, false, false, false, 0},
                    Case{"v16_b64_moving", 16, 64, true, false, false, 0, 0, false, false, false, 0},
                    Case{"v16_b37_extra_varying", 16, 37, true, true, false, 0, 0, false, true, false, 0},
                    Case{"v16_b1", 16, 1, true, false, false, 0, 0, false, false, false, 0},
                    Case{"v16_b64_glide", 16, 64, false, false, false, 0, 0, false, false, true, 0},
                    Case{"v1_b64_moving", 1, 64, true, false, false, 0, 0, false, false, false, 0},
                    Case{"v1_b256_adsr", 1, 256, true, false, false, 3, 1, false, false, false, 0},
                    Case{"v1_b1_extra", 1, 1, true, true, true, 0, 0, false, false, false, 0},
                    Case{"v1_b37", 1, 37, false, false, false, 3, 0, true, false, false, 0},
                    Case{"v1_b64_varying_glide", 1, 64, true, false, false, 0, 0, false, true, true, 0},
                    Case{"v1_b37_varying_extra", 1, 37, true, true, false, 3, 1, false, true, false, 0},
                    Case{"v2_b64_retrig", 2, 64, true, false, true, 0, 1, false, false, false, 0},
                    Case{"v2_b1_glide", 2, 1, true, false, false, 0, 0, false, false, true, 0},
                    Case{"v2_b37_varying_four", 2, 37, false, true, false, 3, 0, true, true, false, 0},
                    Case{"v3_b64_moving", 3, 64, true, false, false, 0, 1, false, false, false, 0},
                    Case{"v3_b256_varying_retrig", 3, 256, true, false, true, 3, 0, false, true, true, 0},
                    Case{"v3_b1_extra", 3, 1, false, true, false, 0, 0, false, false, false, 0},
                    Case{"v5_b37_adsr_varying", 5, 37, true, false, false, 3, 0, false, true, false, 0},
                    Case{"v7_b37_moving_extra", 7, 37, true, true, false, 0, 0, false, false, true, 0},
                    Case{"v7_b64_varying_four", 7, 64, true, false, false, 3, 1, true, true, false, 0},
                    Case{"v7_b256", 7, 256, false, false, true, 0, 0, false, false, false, 0},
                    Case{"v4_b64_one_key", 4, 64, true, false, false, 0, 0, false, false, false, 1},
                    Case{"v7_b37_three_keys_varying", 7, 37, false, true, true, 3, 1, false, true, true, 3},
                    Case{"v16_b64_five_keys", 16, 64, true, false, false, 0, 0, false, false, false, 5},
                    Case{"v8_b64_four", 8, 64, true, true, false, 0, 0, true, false, false, 0},
                    Case{"v9_b256_extra", 9, 256, true, true, true, 3, 1, false, false, false, 0},
                    Case{"v12_b64_varying", 12, 64, false, false, false, 0, 0, false, true, false, 0},
                    Case{"v15_b37_moving", 15, 37, true, false, false, 0, 1, true, false, false, 0}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovra
