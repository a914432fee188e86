// The reference patch: a polyphonic subtractive voice (Saw Osc, a resonant
// low-pass swept by a Sine LFO+, a VCA on an AD envelope) re-struck as a
// chord every 500 ms, the voices summed into Delay Multimode and Tovra
// Reverb. Built through the engine's C interface and rendered offline by the
// real block render on the calling thread. Shared by the benchmark, the
// render_reference program and its test, so all use the same patch.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine_globals.h"
#include "render/port_blocks.h"
#include "render/process_audio.h"
#include "tovra_api.h"

namespace tovra::reference {

enum class FilterKind { Svf, Ladder };

// Node ids of the patch.
enum Node : int {
    kKeyboard = 1,  // Virtual Keyboard: the notes are sent to it between blocks
    kMidiToCv = 2,  // MIDI Parse Core: voice allocator and MIDI to CV
    kOsc = 3,       // Saw Osc
    kFilter = 4,    // State Variable Filter or Filter Factory (vintage ladder)
    kLfo = 5,       // Sine LFO+
    kEnvelope = 6,  // Envelope Multimode
    kVca = 7,       // VCA
    kVoiceSum = 8,  // Poly To Mono
    kDelay = 9,     // Delay Multimode
    kReverb = 10,   // Tovra Reverb
    kOutput = 11,   // Audio Output
    kNodeCount = 11
};

// The chord, one key per voice: C2 G2 C3 E3, then G C E upwards.
constexpr int kChord[16] = {36, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 91, 96, 100};

// Each voice's LFO runs at 0.3 Hz + 0.05 Hz x voice. The LFO's rate is
// 0.15 Hz x 2^(3 x Vel), Vel being the note-on velocity / 127 from MIDI to CV,
// so each voice's key is struck with the velocity that gives its rate
// (to within 0.8 %).
constexpr float kLfoBaseRate = 0.15f;
constexpr float kLfoRateDepth = 0.5f;  // 6 x 0.5 = 3 octaves over the velocity range
inline int lfo_velocity(int voice) {
    const double want = 0.3 + 0.05 * voice;
    const int vel = static_cast<int>(std::lround(127.0 / 3.0 * std::log2(want / kLfoBaseRate)));
    return std::clamp(vel, 1, 127);
}

struct Options {
    int voices = 16;
    double seconds = 120.0;
    int block = 256;
    float rate = 48000.0f;
    FilterKind filter = FilterKind::Svf;
};

inline void wire(int src, int src_port, int dst, int dst_port) { engine_add_wire(src, src_port, dst, dst_port, 0); }

inline void add(int id, int type, int inputs, int outputs) {
    engine_add_node(id, type);
    engine_set_node_ports(id, inputs, outputs);
}

// Builds the patch (replacing whatever graph there was) and renders one
// block so that the render adopts it. Application thread; the caller renders
// on the same thread.
inline void build(const Options& o) {
    g_is_audio_running.store(false);
    engine_clear_all_nodes();
    set_render_block_frames(o.block);
    engine_set_max_polyphony(o.voices);
    engine_set_master_volume(0.8f);
    engine_set_master_pan(0.5f);
    engine_set_bpm(120.0f);

    engine_begin_graph_update();
    add(kKeyboard, 14, 0, 1);
    add(kMidiToCv, 319, 1, 5);
    add(kOsc, 1, 4, 1);
    if (o.filter == FilterKind::Svf) add(kFilter, 2, 5, 4);
    else add(kFilter, 45, 5, 1);
    add(kLfo, 190, 2, 1);
    add(kEnvelope, 8, 1, 1);
    add(kVca, 9, 2, 1);
    add(kVoiceSum, 12, 1, 1);
    add(kDelay, 77, 2, 1);
    add(kReverb, 287, 2, 2);
    add(kOutput, 3, 2, 0);
    engine_set_poly(kDelay, 0);  // one delay for the summed voices

    engine_set_param(kMidiToCv, 6, 0.0f);  // Retrig: Poly

    if (o.filter == FilterKind::Svf) {
        engine_set_param(kFilter, 1, 0.0f);      // Algo: ZDF
        engine_set_param(kFilter, 2, 0.0f);      // 12 dB
        engine_set_param(kFilter, 3, 2000.0f);   // Cutoff
        engine_set_param(kFilter, 4, 0.7f);      // Resonance
        engine_set_param(kFilter, 5, 0.2f);      // FM 1: the LFO's +-1 is +-1 octave
    } else {
        engine_set_param(kFilter, 1, 12.0f);     // Type: vintage ladder
        engine_set_param(kFilter, 7, 1.0f);      // 4 poles
        engine_set_param(kFilter, 8, 2000.0f);   // Cutoff
        engine_set_param(kFilter, 9, 0.7f);      // Resonance
        engine_set_param(kFilter, 23, 0.2f);     // FM 1
    }
    engine_set_param(kLfo, 0, kLfoBaseRate);
    engine_set_param(kLfo, 4, kLfoRateDepth);

    engine_set_param(kEnvelope, 0, 0.0f);    // AD
    engine_set_param(kEnvelope, 1, 5.0f);    // attack, ms
    engine_set_param(kEnvelope, 5, 400.0f);  // decay, ms

    engine_set_param(kVca, 0, 0.0f);  // Bias
    engine_set_param(kVca, 1, 0.0f);  // Linear

    engine_set_param(kDelay, 1, 0.0f);     // Mono
    engine_set_param(kDelay, 2, 0.0f);     // Echo
    engine_set_param(kDelay, 12, 0.0f);    // free time
    engine_set_param(kDelay, 3, 375.0f);   // ms
    engine_set_param(kDelay, 5, 0.4f);     // Feedback
    engine_set_param(kDelay, 11, 0.3f);    // Mix

    engine_set_param(kReverb, 1, 1.0f);  // Mode: Tovra (combs and allpasses)

    engine_clear_wires();
    wire(kKeyboard, 0, kMidiToCv, 0);
    wire(kMidiToCv, 0, kOsc, 0);        // V/Oct
    wire(kMidiToCv, 2, kEnvelope, 0);   // Gate
    wire(kMidiToCv, 3, kLfo, 1);        // Vel into Rate Mod
    wire(kOsc, 0, kFilter, 0);
    wire(kLfo, 0, kFilter, 1);          // FM 1
    wire(kFilter, 0, kVca, 0);          // LP
    wire(kEnvelope, 0, kVca, 1);
    wire(kVca, 0, kVoiceSum, 0);
    wire(kVoiceSum, 0, kDelay, 0);
    wire(kDelay, 0, kReverb, 0);
    wire(kDelay, 0, kReverb, 1);
    wire(kReverb, 0, kOutput, 0);
    wire(kReverb, 1, kOutput, 1);
    const int order[kNodeCount] = {kKeyboard, kMidiToCv, kOsc, kLfo, kFilter, kEnvelope,
                                   kVca, kVoiceSum, kDelay, kReverb, kOutput};
    engine_set_exec_order(order, kNodeCount);
    engine_mark_graph_published();
}

inline void clear() {
    engine_clear_all_nodes();
    float scratch[2 * 64];
    process_audio(scratch, 2, 64, 48000.0f);
}

// Plays the chord between blocks: every 500 ms each voice's key is released
// and struck again, so all voices restart together.
class ChordPlayer {
public:
    ChordPlayer(int voices, int block, float rate)
        : voices_(voices), period_(static_cast<int64_t>(std::lround(0.5 * rate))), block_(block) {}

    // Before rendering the block that starts at frame `frame_`.
    void before_block() {
        if (frame_ >= next_) {
            for (int v = 0; v < voices_; ++v) {
                if (struck_) engine_send_raw_midi(kKeyboard, 0x80, static_cast<uint8_t>(kChord[v]), 0);
                engine_send_raw_midi(kKeyboard, 0x90, static_cast<uint8_t>(kChord[v]),
                                     static_cast<uint8_t>(lfo_velocity(v)));
            }
            struck_ = true;
            next_ += period_;
        }
        frame_ += block_;
    }

private:
    int voices_;
    int64_t period_;
    int block_;
    int64_t frame_ = 0;
    int64_t next_ = 0;
    bool struck_ = false;
};

inline int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The cost split: process() time of each node, summed per family, and the
// render's own share (the whole block less every node).
struct Family {
    const char* name;
    int nodes[2];
    bool per_voice;  // ns per voice-sample, else per stereo sample
};
inline constexpr Family kFamilies[] = {
    {"oscillator", {kOsc, 0}, true},      {"filter", {kFilter, 0}, true},
    {"LFO", {kLfo, 0}, true},             {"envelope", {kEnvelope, 0}, true},
    {"VCA", {kVca, 0}, true},             {"MIDI to CV", {kKeyboard, kMidiToCv}, false},
    {"voice sum", {kVoiceSum, 0}, false}, {"delay", {kDelay, 0}, false},
    {"reverb", {kReverb, 0}, false},      {"output", {kOutput, 0}, false},
};
constexpr int kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

struct Split {
    double family_ns[kFamilyCount] = {};  // per voice-sample or per sample frame
    double overhead_ns = 0.0;              // per sample frame
    double total_ns = 0.0;                 // per sample frame
    double share[kFamilyCount + 1] = {};   // of the total; the last is the render overhead
};

// Renders `blocks` blocks with node timing on (the player continues its
// chord) and returns the split. Rendering thread.
inline Split measure_split(ChordPlayer& player, const Options& o, int blocks, float* out) {
    static uint64_t table[kMaxNodeIds];
    std::fill(std::begin(table), std::end(table), 0);
    set_node_process_timing(table);
    uint64_t total = 0;
    for (int b = 0; b < blocks; ++b) {
        player.before_block();
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        process_audio(out, 2, o.block, o.rate);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        total += static_cast<uint64_t>((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec));
    }
    set_node_process_timing(nullptr);
    Split s;
    const double frames = static_cast<double>(blocks) * o.block;
    uint64_t nodes = 0;
    for (int f = 0; f < kFamilyCount; ++f) {
        uint64_t ns = 0;
        for (int id : kFamilies[f].nodes)
            if (id > 0) ns += table[id];
        nodes += ns;
        s.family_ns[f] = ns / (frames * (kFamilies[f].per_voice ? o.voices : 1));
        s.share[f] = total ? static_cast<double>(ns) / total : 0.0;
    }
    const uint64_t over = total > nodes ? total - nodes : 0;
    s.overhead_ns = over / frames;
    s.total_ns = total / frames;
    s.share[kFamilyCount] = total ? static_cast<double>(over) / total : 0.0;
    return s;
}

inline void print_split(FILE* f, const Split& s) {
    std::fprintf(f, "cost split (ns per voice-sample, or per sample frame for the shared parts):\n");
    for (int i = 0; i < kFamilyCount; ++i)
        std::fprintf(f, "  %-12s %8.3f ns %s  %5.1f %%\n", kFamilies[i].name, s.family_ns[i],
                     kFamilies[i].per_voice ? "/voice-sample" : "/frame       ", 100.0 * s.share[i]);
    std::fprintf(f, "  %-12s %8.3f ns /frame         %5.1f %%\n", "render", s.overhead_ns,
                 100.0 * s.share[kFamilyCount]);
    std::fprintf(f, "  %-12s %8.3f ns /frame\n", "total", s.total_ns);
}

}  // namespace tovra::reference
