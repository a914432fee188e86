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
// The bookkeeping over voice masks must match the plain form too where it
// skips work: a gate into the oscillator (gate wake and refill), keys
// released one by one (only some voices kept, voice 0 the last), a
// collapsed and a passive tail, an output node without sleep state, wire
// levels shown, a module that hears set_voice_active and on_wake, and a mono
// node holding a poly node's gate inlet high (it reaches only the awake
// voices there and wakes none that sleep).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_graph.h"
#include "modules/midi/midi_parse.h"
#include "reference_patch.h"
#include "render/node_access.h"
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
    unsigned extras = 0;  // Extra bits below
};

// Shape variations the voice-mask bookkeeping must follow.
enum Extra : unsigned {
    kOscGate = 1u << 0,        // MIDI to CV's gate also into the oscillator's gate inlet (gate wake)
    kStagger = 1u << 1,        // keys released one block apart, the lowest voice last
    kCollapsedDelay = 1u << 2,  // the delay stays polyphonic after the voice sum: a collapsed tail
    kPassiveReverb = 1u << 3,  // the reverb is made passive (a passive tail)
    kHighOutput = 1u << 4,     // the output node's id has no sleep state
    kWireLevels = 1u << 5,     // a wire-level array is registered
    kListener = 1u << 6,       // a module after the VCA hears every voice change
    kTailToListener = 1u << 7,  // the reverb feeds the listener too (a gated node downstream of the tail)
    kCollapsedRinger = 1u << 8,  // a tail that rings on by itself, collapsed while the patch is rewired
    kListenerUnrun = 1u << 9,    // the listener is left unwired and out of the execution order
    kMidiTicker = 1u << 10,      // a module early in the order sends the listener a MIDI message every block
    kOutputGap = 1u << 11,       // the reverb is unwired from the output while the patch is rewired
    kMonoGate = 1u << 12,        // a mono node early in the order holds the ringer's gate inlet high
};

// Passes input 0 to output 0 for its awake voices and writes down, in
// order, every set_voice_active and on_wake the render sends it.
class VoiceListener : public Module {
public:
    VoiceListener() {
        type_id = 9010;
        is_poly = true;
    }
    void process(int frames, float) override {
        note_midi();
        for (int v = 0; v < voice_count(); ++v)
            if (awake(v))
                for (int i = 0; i < frames; ++i) out(0, v)[i] = in(0, v)[i] + in(1, v)[i];
    }
    void set_voice_active(int voice, bool active) override { heard.push_back(voice * 2 + (active ? 1 : 0)); }
    // Also writes down how many MIDI messages reached inlet 2.
    void note_midi() { heard.push_back(-midi_in[2].count); }
    void on_wake(int voice, float ms) override {
        heard.push_back(1000 + voice);
        uint32_t bits;
        std::memcpy(&bits, &ms, sizeof bits);
        heard.push_back(static_cast<int>(bits & 0x7FFFFFFF));
    }
    std::vector<int> heard;
};

// A polyphonic tail with a gate inlet, whose inputs the render is told to
// ignore: each voice it renders sounds, so it rings on by itself. Fed by a
// mono node only, it is collapsed.
class GatedRinger : public Module {
public:
    GatedRinger() {
        type_id = 9011;
        is_poly = true;
        has_tail = true;
        tail_ms = 200.0f;
        gate_port = 1;
    }
    void process(int frames, float) override {
        for (int v = 0; v < voice_count(); ++v)
            if (awake(v))
                for (int i = 0; i < frames; ++i) out(0, v)[i] = 0.25f;
    }
};

// Appends one message to its MIDI outlet 0 every block, trusting the render
// to have emptied the queue since the last.
class MidiTicker : public Module {
public:
    MidiTicker() {
        type_id = 9012;
        is_anchor = true;
    }
    void process(int, float) override { midi_out[0].push(MidiEvent{0x90, 60, 100, 0, 0}); }
};

constexpr int kListenerId = 12;
constexpr int kRingerId = 13;
constexpr int kTickerId = 14;
constexpr int kGateHighId = 15;
constexpr int kHighOutputId = 9000;

// Holds its outlet 0 at 1 (a gate that never falls).
class GateHigh : public Module {
public:
    GateHigh() {
        type_id = 9013;
        is_anchor = true;
    }
    void process(int frames, float) override {
        for (int i = 0; i < frames; ++i) out(0, 0)[i] = 1.0f;
    }
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

struct Take {
    std::vector<float> out;
    std::vector<uint8_t> active;  // g_node_active of every node and voice, after each block
    // The rest of the sleep state (was active, kept alive, ring-out age, time
    // asleep, the module's awake flags) of every node and voice, as bytes,
    // after each block.
    std::vector<uint8_t> sleep;
    int lent_wires = 0;           // wires whose destination reads the source's rows, after the first block
    std::vector<float> cv;        // MIDI to CV's five rows of every voice, after each block
    std::vector<float> levels;    // the wire levels of every node, after each block
    std::vector<int> heard;       // what the listener was told
};

int output_id(const Shape& s) { return (s.extras & kHighOutput) ? kHighOutputId : kOutput; }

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
    if (lp_to_vca || !(s.extras & kOutputGap))
        for (int p = 0; p < 2; ++p) h.wire(kReverb, p, output_id(s), p);
    if (s.feedback) h.wire(kReverb, 0, kDelay, 1);
    if (s.extras & kOscGate) h.wire(kMidiToCv, 2, kOsc, 3);
    if ((s.extras & kListener) && !(s.extras & kListenerUnrun)) h.wire(kVca, 0, kListenerId, 0);
    if (s.extras & kTailToListener) h.wire(kReverb, 0, kListenerId, 1);
    // Fed by the VCA, and while the filter's HP is wired, by the voice sum
    // alone: its voices that sounded ring on in a collapsed node.
    if (s.extras & kCollapsedRinger)
        for (int dp = 0; dp < 2; ++dp) h.wire(lp_to_vca ? kVca : kVoiceSum, 0, kRingerId, dp);
    if (s.extras & kMidiTicker) h.wire(kTickerId, 0, kListenerId, 2);
    if (s.extras & kMonoGate) h.wire(kGateHighId, 0, kRingerId, 1);
}

std::vector<int> node_ids(const Shape& s) {
    std::vector<int> ids;
    for (int id = 1; id <= kNodeCount; ++id) ids.push_back(id == kOutput ? output_id(s) : id);
    if (s.extras & kListener) ids.push_back(kListenerId);
    if (s.extras & kCollapsedRinger) ids.push_back(kRingerId);
    if (s.extras & kMidiTicker) ids.push_back(kTickerId);
    if (s.extras & kMonoGate) ids.push_back(kGateHighId);
    return ids;
}

std::vector<int> exec_order(const Shape& s) {
    std::vector<int> order = {kKeyboard, kMidiToCv, kOsc,   kLfo,    kFilter,     kEnvelope,
                              kVca,      kVoiceSum, kDelay, kReverb, output_id(s)};
    if (s.poly_delay) std::swap(order[7], order[8]);
    // After the VCA, or after the reverb when the reverb feeds it.
    if ((s.extras & kListener) && !(s.extras & kListenerUnrun))
        order.insert(order.begin() + ((s.extras & kTailToListener) ? 10 : 7), kListenerId);
    if (s.extras & kCollapsedRinger) order.push_back(kRingerId);
    if (s.extras & kMidiTicker) order.insert(order.begin() + 1, kTickerId);
    if (s.extras & kMonoGate) order.insert(order.begin() + 1, kGateHighId);
    return order;
}

void publish(test::RenderHarness& h, const Shape& s, bool lp_to_vca) {
    const std::vector<int> ids = node_ids(s);
    for (int src : ids)
        for (int sp = 0; sp < 16; ++sp)
            for (int dst : ids)
                for (int dp = 0; dp < 4; ++dp) h.unwire(src, sp, dst, dp);
    wire_patch(h, s, lp_to_vca);
    h.publish(exec_order(s));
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
                                {kReverb, 287, 2, 2},  {output_id(s), 3, 2, 0}};
        for (const auto& n : nodes) h.add(n[0], n[1], n[2], n[3]);
        VoiceListener* listener = nullptr;
        if (s.extras & kListener) h.add_module(kListenerId, listener = new VoiceListener);
        if (s.extras & kMidiTicker) h.add_module(kTickerId, new MidiTicker);
        if (s.extras & kMonoGate) h.add_module(kGateHighId, new GateHigh);
        if (s.extras & kCollapsedRinger) {
            h.add_module(kRingerId, new GatedRinger);
            engine_set_node_non_signal_in_mask(kRingerId, 0x3u);  // its inputs never count as sounding
        }
        if (!s.poly_delay && !(s.extras & kCollapsedDelay)) h.poly(kDelay, false);
        if (s.mono_lfo) h.poly(kLfo, false);
        if (s.extras & kPassiveReverb) engine_set_node_flags(kReverb, 0, 1, 1);
        std::vector<float> levels(kMaxNodeIds, 0.0f);
        if (s.extras & kWireLevels) engine_set_wire_levels_ptr(levels.data());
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
            for (int k = 0; k < s.keys; ++k) {
                // Staggered: the highest key first, one block apart.
                const int release = hold + ((s.extras & kStagger) ? s.keys - 1 - k : 0);
                if (b % period == release) engine_send_raw_midi(kKeyboard, 0x80, static_cast<uint8_t>(kChord[k]), 0);
            }
            if (s.poly_later && b == blocks / 2) engine_set_max_polyphony(s.poly_later);
            if (s.rewire && b == blocks / 3) publish(h, s, false);
            if (s.rewire && b == 2 * blocks / 3) publish(h, s, true);
            const std::vector<float>& out = h.render(s.block);
            if (b == 0)
                for (const RenderedGraph::Wire& w : g_rendered.wires) t.lent_wires += w.alias ? 1 : 0;
            t.out.insert(t.out.end(), out.begin(), out.end());
            for (int id = 1; id <= kNodeCount; ++id)
                t.active.insert(t.active.end(), g_node_active[id], g_node_active[id] + kMaxVoices);
            for (int id = kListenerId; id <= kTickerId; ++id)
                t.active.insert(t.active.end(), g_node_active[id], g_node_active[id] + kMaxVoices);
            for (int id = 1; id <= kTickerId; ++id) {
                auto keep = [&](const void* p, size_t n) {
                    const uint8_t* b = static_cast<const uint8_t*>(p);
                    t.sleep.insert(t.sleep.end(), b, b + n);
                };
                keep(g_node_was_active[id], sizeof g_node_was_active[id]);
                static const bool kNone[kMaxVoices] = {};
                const Module* m = h.module(id);
                keep(m ? rows_of(m).ext_live : kNone, sizeof kNone);
                keep(g_selfring_age_ms[id], sizeof g_selfring_age_ms[id]);
                keep(g_time_asleep_ms[id], sizeof g_time_asleep_ms[id]);
                if (Module* m = h.module(id)) keep(m->awake_row(), sizeof m->awake_row());
            }
            if (s.extras & kWireLevels) t.levels.insert(t.levels.end(), levels.begin(), levels.begin() + 16);
            Module* cv = h.module(kMidiToCv);
            for (int p = 0; p < 5; ++p)
                for (int v = 0; v < kMaxVoices; ++v) t.cv.insert(t.cv.end(), cv->out(p, v), cv->out(p, v) + s.block);
        }
        if (listener) t.heard = listener->heard;
        engine_set_wire_levels_ptr(nullptr);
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
    EXPECT_TRUE(plain.sleep == fast.sleep) << "the ages, times asleep or kept-alive flags differ";
    ASSERT_EQ(plain.cv.size(), fast.cv.size());
    EXPECT_EQ(0, std::memcmp(plain.cv.data(), fast.cv.data(), sizeof(float) * plain.cv.size()))
        << "MIDI to CV's rows differ";
    ASSERT_EQ(plain.levels.size(), fast.levels.size());
    EXPECT_TRUE(plain.levels.empty() ||
                std::memcmp(plain.levels.data(), fast.levels.data(), sizeof(float) * plain.levels.size()) == 0)
        << "the wire levels differ";
    EXPECT_TRUE(plain.heard == fast.heard) << "the listener heard other voice changes";
    if ((s.extras & kListener) && !(s.extras & kListenerUnrun)) EXPECT_FALSE(fast.heard.empty());
    if (s.extras & kWireLevels) {
        float top = 0.0f;
        for (float x : fast.levels) top = std::max(top, x);
        EXPECT_GT(top, 1e-3f) << "no wire level was raised";
    }
    // The plain paths copy every wire; the fast ones lend most rows (every
    // single-source wire into the oscillator, filter, LFO, VCA, voice sum,
    // delay, reverb and output, that is not a feedback edge).
    EXPECT_EQ(plain.lent_wires, 0);
    EXPECT_GE(fast.lent_wires, 8);
    // Voice 0 of the VCA both sleeps and wakes in the render.
    bool slept = false, woke = false;
    const size_t stride = static_cast<size_t>(kTickerId) * kMaxVoices;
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
                    Shape{"summed_mono_lfo_b96", 12, 96, 4, 0, true, false, true, false, true, true},
                    Shape{"osc_gate_b64", 16, 64, 6, 0, false, false, false, false, false, false, kOscGate},
                    Shape{"osc_gate_mono_lfo_b256", 8, 256, 8, 3, false, false, true, false, true, false, kOscGate},
                    Shape{"stagger_b32", 16, 32, 16, 0, false, false, false, false, false, false, kStagger},
                    Shape{"stagger_poly_delay_b64", 12, 64, 9, 0, true, false, false, true, false, false,
                          kStagger | kListener},
                    Shape{"collapsed_delay_b64", 8, 64, 6, 0, false, false, false, false, false, false,
                          kCollapsedDelay | kStagger},
                    Shape{"passive_reverb_b128", 16, 128, 5, 0, true, false, false, false, false, false,
                          kPassiveReverb | kStagger},
                    Shape{"passive_reverb_listener_b64", 16, 64, 8, 0, false, false, false, false, false, false,
                          kPassiveReverb | kStagger | kListener | kTailToListener},
                    Shape{"reverb_listener_b96", 8, 96, 8, 0, true, false, false, false, false, false,
                          kStagger | kListener | kTailToListener},
                    Shape{"collapsed_ringer_b64", 8, 64, 8, 0, false, false, true, false, false, false,
                          kCollapsedRinger | kStagger},
                    Shape{"collapsed_ringer_b256", 16, 256, 5, 9, false, false, true, false, false, false,
                          kCollapsedRinger},
                    Shape{"mono_gate_sleeping_b128", 16, 128, 3, 0, false, false, false, false, false, false,
                          kCollapsedRinger | kMonoGate},
                    Shape{"high_output_b64", 4, 64, 4, 0, false, false, false, false, false, false,
                          kHighOutput | kListener},
                    Shape{"unrun_listener_b128", 8, 128, 8, 0, false, false, false, false, false, false,
                          kListener | kListenerUnrun},
                    Shape{"midi_ticker_b64", 8, 64, 8, 0, false, false, false, false, false, false,
                          kListener | kMidiTicker},
                    Shape{"output_gap_b64", 8, 64, 8, 0, false, false, true, false, false, false, kOutputGap},
                    Shape{"output_gap_poly_b256", 16, 256, 12, 6, true, true, true, true, false, false,
                          kOutputGap | kListener | kMidiTicker},
                    Shape{"levels_b64", 16, 64, 7, 0, true, true, true, false, true, true, kWireLevels},
                    Shape{"levels_listener_b512", 6, 512, 6, 2, false, false, false, true, false, false,
                          kWireLevels | kListener | kOscGate},
                    Shape{"everything_b37", 10, 37, 10, 14, true, true, true, false, true, true,
                          kOscGate | kStagger | kCollapsedDelay | kWireLevels | kListener}),
    [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tovra
