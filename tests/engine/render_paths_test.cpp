// The render's faster paths (outlets skipped when unwired, the activity
// checks four frames at a time and within the frames written, the downstream
// walks over lists built at adoption) give the same samples and the same
// sleep and wake states, block for block, as its plain forms, on a table of
// patch shapes: polyphony changes, sleeping voices, a feedback loop, a
// filter with some outlets wired and re-wired while it plays, a delay per
// voice whose echoes decide when the voice sleeps, and blocks of 32 to 4096
// frames. Rows fed by one wire read the source's rows there (lent rows):
// poly to poly, poly to mono, a mono LFO broadcast to every voice's filter,
// fan-out, sleeping sources, wires added and removed between blocks; a
// feedback edge and a row fed by two wires stay copies. MIDI Parse Core
// leaves rows alone that already hold the block's value: all five of its
// rows, wired or not, must read as when it rewrites them every block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_graph.h"
#include "modules/midi/midi_parse.h"
#include "reference_patch.h"
#include "render/render_graph.h"
#include "render_harness.h"

namespace tovra {
namespace {

using namespace reference;

struct Shape {
    const char* name;
    int voices;       // polyphony at the start
    int block;        // frames per block
    int keys;         // keys struck each time (voices above sleep)
    int poly_later;   // polyphony from the middle of the render on (0: unchanged)
    bool feedback;    // the reverb's left output also feeds the delay's second input
    bool hp_wired;    // the filter's HP outlet is wired too (BP and Notch stay unwired)
    bool rewire;      // from a third on the filter feeds the VCA from HP, from two thirds from LP again
    bool poly_delay;  // a delay per voice after the VCA, its echoes keeping the voice awake
    bool mono_lfo;    // the LFO is mono: every voice's velocity into its one row set, its one row to every filter
    bool summed;      // the LFO also feeds the filter's audio input beside the oscillator (a row fed by two wires)
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

struct Take {
    std::vector<float> out;
    std::vector<uint8_t> active;  // g_node_active of every node and voice, after each block
    int lent_wires = 0;           // wires whose destination reads the source's rows, after the first block
    std::vector<float> cv;        // MIDI to CV's five rows of every voice, after each block
};

void wire_patch(test::RenderHarness& h, const Shape& s, bool lp_to_vca) {
    // Source, port, destination, port: the voice up to the VCA.
    const int voice[][4] = {{kKeyboard, 0, kMidiToCv, 0}, {kMidiToCv, 0, kOsc, 0}, {kMidiToCv, 2, kEnvelope, 0},
                            {kMidiToCv, 3, kLfo, 1},      {kOsc, 0, kFilter, 0},   {kLfo, 0, kFilter, 1},
                            {kEnvelope, 0, kVca, 1}};
    for (const auto& w : voice) h.wire(w[0], w[1], w[2], w[3]);
    h.wire(kFilter, lp_to_vca ? 0 : 1, kVca, 0);
    if (s.summed) h.wire(kLfo, 0, kFilter, 0);
    if (s.hp_wired && lp_to_vca) h.wire(kFilter, 1, kVoiceSum, 0);
    // VCA, voice sum and delay in a line (the delay first when it is per
    // voice), the last one into both reverb inputs.
    const int line[3] = {kVca, s.poly_delay ? kDelay : kVoiceSum, s.poly_delay ? kVoiceSum : kDelay};
    for (int i = 0; i < 2; ++i) h.wire(line[i], 0, line[i + 1], 0);
    for (int dp = 0; dp < 2; ++dp) h.wire(line[2], 0, kReverb, dp);
    for (int p = 0; p < 2; ++p) h.wire(kReverb, p, kOutput, p);
    if (s.feedback) h.wire(kReverb, 0, kDelay, 1);
}

const std::vector<int> kOrder = {kKeyboard, kMidiToCv, kOsc, kLfo, kFilter, kEnvelope,
                                 kVca,      kVoiceSum, kDelay, kReverb, kOutput};
const std::vector<int> kPolyDelayOrder = {kKeyboard, kMidiToCv, kOsc,      kLfo,    kFilter, kEnvelope,
                                          kVca,      kDelay,    kVoiceSum, kReverb, kOutput};

void publish(test::RenderHarness& h, const Shape& s, bool lp_to_vca) {
    for (int src = 1; src <= kNodeCount; ++src)
        for (int sp = 0; sp < 16; ++sp)
            for (int dst = 1; dst <= kNodeCount; ++dst)
                for (int dp = 0; dp < 2; ++dp) h.unwire(src, sp, dst, dp);
    wire_patch(h, s, lp_to_vca);
    h.publish(s.poly_delay ? kPolyDelayOrder : kOrder);
}

Take render(const Shape& s, bool plain) {
    use_plain_render_paths(plain);
    MidiParseCore::rewrite_every_row(plain);
    Take t;
    {
        test::RenderHarness h;
        set_render_block_frames(s.block);
        engine_set_max_polyphony(s.voices);
        // Node, type, inputs, outputs.
        const int nodes[][4] = {{kKeyboard, 14, 0, 1}, {kMidiToCv, 319, 1, 5}, {kOsc, 1, 4, 1},
                                {kFilter, 2, 5, 4},    {kLfo, 190, 2, 1},      {kEnvelope, 8, 1, 1},
                                {kVca, 9, 2, 1},       {kVoiceSum, 12, 1, 1},  {kDelay, 77, 2, 1},
                                {kReverb, 287, 2, 2},  {kOutput, 3, 2, 0}};
        for (const auto& n : nodes) h.add(n[0], n[1], n[2], n[3]);
        if (!s.poly_delay) h.poly(kDelay, false);
        if (s.mono_lfo) h.poly(kLfo, false);
        // Node, parameter, value: the reference patch's voice with a short
        // decay and a short echo, so that voices sleep between the chords.
        const struct {
            int node, index;
            float value;
        } params[] = {{kMidiToCv, 6, 0.0f}, {kFilter, 3, 2000.0f},        {kFilter, 4, 0.7f},   {kFilter, 5, 0.2f},
                      {kLfo, 0, kLfoBaseRate}, {kLfo, 4, kLfoRateDepth}, {kEnvelope, 0, 0.0f}, {kEnvelope, 1, 5.0f},
                      {kEnvelope, 5, 120.0f}, {kVca, 0, 0.0f},          {kVca, 1, 0.0f},      {kDelay, 1, 0.0f},
                      {kDelay, 2, 0.0f},      {kDelay, 12, 0.0f},       {kDelay, 3, 90.0f},   {kDelay, 5, 0.4f},
                      {kDelay, 11, 0.3f},     {kReverb, 1, 1.0f}};
        for (const auto& p : params) h.param(p.node, p.index, p.value);
        publish(h, s, true);

        // About 2.4 s: a chord every 400 ms, held 150 ms, so that the voices
        // sleep between the chords once the envelope and the tails are done.
        const int blocks = static_cast<int>(2.4 * 48000.0 / s.block) + 1;
        const int period = static_cast<int>(0.4 * 48000.0 / s.block) + 1;
        const int hold = static_cast<int>(0.15 * 48000.0 / s.block) + 1;
        for (int b = 0; b < blocks; ++b) {
            if (b % period == 0)
                for (int k = 0; k < s.keys; ++k)
                    engine_send_raw_midi(kKeyboard, 0x90, static_cast<uint8_t>(kChord[k]),
                                         static_cast<uint8_t>(lfo_velocity(k)));
            if (b % period == hold)
                for (int k = 0; k < s.keys; ++k)
                    engine_send_raw_midi(kKeyboard, 0x80, static_cast<uint8_t>(kChord[k]), 0);
            if (s.poly_later && b == blocks / 2) engine_set_max_polyphony(s.poly_later);
            if (s.rewire && b == blocks / 3) publish(h, s, false);
            if (s.rewire && b == 2 * blocks / 3) publish(h, s, true);
            const std::vector<float>& out = h.render(s.block);
            if (b == 0)
                for (const RenderedGraph::Wire& w : g_rendered.wires) t.lent_wires += w.alias ? 1 : 0;
            t.out.insert(t.out.end(), out.begin(), out.end());
            for (int id = 1; id <= kNodeCount; ++id)
                t.active.insert(t.active.end(), g_node_active[id], g_node_active[id] + kMaxVoices);
            Module* cv = h.module(kMidiToCv);
            for (int p = 0; p < 5; ++p)
                for (int v = 0; v < kMaxVoices; ++v) t.cv.insert(t.cv.end(), cv->out(p, v), cv->out(p, v) + s.block);
        }
    }
    use_plain_render_paths(false);
    MidiParseCore::rewrite_every_row(false);
    return t;
}

class RenderPaths : public testing::TestWithParam<Shape> {};

TEST_P(RenderPaths, FastPathsGiveThePlainSamplesAndSleepStates) {
    const Shape& s = GetParam();
    const Take plain = render(s, true);
    const Take fast = render(s, false);
    ASSERT_EQ(plain.out.size(), fast.out.size());
    size_t first = plain.out.size();
    for (size_t i = 0; i < plain.out.size() && first == plain.out.size(); ++i)
        if (std::memcmp(&plain.out[i], &fast.out[i], sizeof(float)) != 0) first = i;
    EXPECT_EQ(first, plain.out.size()) << "first differing sample " << first << " (frame " << first / 2 << ")";
    EXPECT_TRUE(plain.active == fast.active) << "the sleep states differ";
    ASSERT_EQ(plain.cv.size(), fast.cv.size());
    EXPECT_EQ(0, std::memcmp(plain.cv.data(), fast.cv.data(), sizeof(float) * plain.cv.size()))
        << "MIDI to CV's rows differ";
    // The plain paths copy every wire; the fast ones lend most rows (every
    // single-source wire into the oscillator, filter, LFO, VCA, voice sum,
    // delay, reverb and output, that is not a feedback edge).
    EXPECT_EQ(plain.lent_wires, 0);
    EXPECT_GE(fast.lent_wires, 8);
    // Voice 0 of the VCA both sleeps and wakes in the render.
    bool slept = false, woke = false;
    const size_t stride = static_cast<size_t>(kNodeCount) * kMaxVoices;
    for (size_t b = 0; b * stride < fast.active.size(); ++b) {
        const bool on = fast.active[b * stride + static_cast<size_t>(kVca - 1) * kMaxVoices] != 0;
        slept = slept || !on;
        woke = woke || on;
    }
    EXPECT_TRUE(slept && woke);
    // The case plays: something reaches the output.
    float peak = 0.0f;
    for (float x : fast.out) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RenderPaths,
    testing::Values(Shape{"ref16_b256", 16, 256, 16, 0, false, false, false, false, false, false},
                    Shape{"ref16_b64", 16, 64, 16, 0, false, false, false, false, false, false},
                    Shape{"ref16_b32", 16, 32, 16, 0, false, false, false, false, false, false},
                    Shape{"ref8_b4096", 8, 4096, 8, 0, false, false, false, false, false, false},
                    Shape{"ref1_b256", 1, 256, 1, 0, false, false, false, false, false, false},
                    Shape{"sleeping_b128", 16, 128, 3, 0, false, false, false, false, false, false},
                    Shape{"poly_down_b64", 16, 64, 16, 5, false, false, false, false, false, false},
                    Shape{"poly_up_b256", 4, 256, 12, 12, false, false, false, false, false, false},
                    Shape{"feedback_b64", 8, 64, 8, 0, true, false, false, false, false, false},
                    Shape{"partial_b96", 8, 96, 5, 0, false, true, false, false, false, false},
                    Shape{"rewired_b64", 8, 64, 6, 0, false, false, true, false, false, false},
                    Shape{"rewired_feedback_b200", 12, 200, 12, 3, true, true, true, false, false, false},
                    Shape{"poly_delay_b32", 8, 32, 4, 0, false, false, false, true, false, false},
                    Shape{"poly_delay_b64", 16, 64, 5, 0, false, false, false, true, false, false},
                    Shape{"poly_delay_b160", 8, 160, 8, 0, false, false, false, true, false, false},
                    Shape{"poly_delay_b256", 16, 256, 16, 7, false, false, false, true, false, false},
                    Shape{"poly_delay_rewired_b512", 6, 512, 3, 0, true, true, true, true, false, false},
                    Shape{"mono_lfo_b256", 16, 256, 16, 0, false, false, false, false, true, false},
                    Shape{"mono_lfo_sleeping_b64", 16, 64, 3, 0, false, false, false, false, true, false},
                    Shape{"mono_lfo_rewired_b128", 8, 128, 5, 4, true, true, true, true, true, false},
                    Shape{"summed_b64", 8, 64, 8, 0, false, false, false, false, false, true},
                    Shape{"summed_mono_lfo_b96", 12, 96, 4, 0, true, false, true, false, true, true}),
    [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovra
