// Rururu Granulator Filter: a granular processor of live stereo input. Each
// voice records into its own pair of 65,536-sample rings and, at a jittered
// rate, spawns grains that read the ring a chosen distance behind the write
// point at a chosen transposition, under a raised-cosine-tapered window and
// an equal-power random pan. The grain sum is normalised by the overlap,
// trimmed by Gain and blended with the dry input.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/effects/effect_common.h"
#include "resident_pages.h"

namespace tovra {

// Inlets 0 L, 1 R, 2 Pitch Mod, 3 Delay Mod, 4 Rate Mod; outlets 0 L, 1 R.
class RorevaGranulator : public Module, public VoiceState {
public:
    static constexpr int kRingLength = 65536;
    static constexpr uint32_t kRingMask = kRingLength - 1;
    static constexpr int kMaxGrains = 256;
    enum Param {
        kPower = 0, kHdMode, kPitch, kPitchJit, kRate, kRateJit, kDelay, kDelayJit,
        kPitchDepth, kDelayDepth, kRateDepth, kMix, kGain, kParamCount
    };

    struct Grain {
        double pos = 0.0;        // read position in the ring, samples
        double inc = 1.0;        // transposition ratio
        double phase = 0.0;      // window phase, 0..1
        double phase_inc = 0.001;
        float gain_l = 0.707f;
        float gain_r = 0.707f;
    };

    RorevaGranulator();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread empties the rings and stops the
    // grains and spawners of every voice at the start of its next block. The
    // smoothers, random states and spawn jitter are kept.
    void panic() override;

    // Inspection (render thread or tests between blocks).
    int grain_count(int voice) const { return voice_[voice].grain_count; }
    const Grain& grain(int voice, int j) const { return grains_[static_cast<size_t>(voice) * kMaxGrains + j]; }
    uint32_t write_pos(int voice) const { return voice_[voice].write_pos; }

    // Tests: every voice's rings.
    const VoiceBlocks& voice_rings() const { return rings_; }

private:
    struct Voice {
        uint32_t write_pos = 0;
        // Samples written since the last clear; older ring samples read as 0,
        // so a panic costs no memory clear on the render thread.
        uint32_t valid = kRingLength;
        int32_t grain_count = 0;
        float spawn_phase = 0.0f;
        int32_t silence_run = 0;
        float spawn_threshold = 1.0f;
        float tail_env = 1.0f;
        uint32_t rng = 0;
        // Writes of +0 into both rings in a row (at most the ring length).
        int32_t zero_writes = kRingLength;
    };
    // Values every voice shares in one sample.
    struct Frame {
        bool dry;  // Power below the silent level: the sample passes dry
        float rate, length, norm, jitter, gain, mix, p;
        float pitch, pitch_jit, delay, delay_jit, pitch_depth, delay_depth, rate_depth;
    };

    float draw(int v);
    void record(int v, float xl, float xr);
    void spawn(int v, const Frame& f, float pitch_mod, float delay_mod, float sr);
    void render_grains(int v, float& sum_l, float& sum_r);
    float ring_at(int v, const float* ring, uint32_t j) const;
    void clear_voices();
    // True when voice v can neither spawn a grain (a long silence holds its
    // spawner) nor play one, so that with silent inlets it only records +0
    // and lets its tail fall: quiet_chunk does that for frames [base,
    // base + n), its outlets giving chunk_response_, as the full render would.
    bool voice_quiet(int v) const;
    void quiet_chunk(int v, int base, int n, float tail_k);
    // While both rings of voice v hold +0 throughout and its inputs are
    // silent, every grain reads +0 and adds +0: the voice then gives
    // chunk_response_ too, its spawner and grains moving as in the full
    // render without reading the rings.
    bool rings_silent(int v) const { return voice_[v].zero_writes >= kRingLength; }
    void silent_chunk(int v, int base, int n, float tail_k, float sr);
    void advance_grains(int v);

    void touch_voices(int from, int to) override { rings_.touch(from, to); }

    // The left and the right ring per voice, resident for the voices in use.
    VoiceBlocks rings_{2, static_cast<size_t>(kRingLength)};
    std::unique_ptr<Grain[]> grains_;
    Voice voice_[kMaxVoices];
    SmoothedParameter params_[kParamCount];
    ResetRequest reset_;
    static constexpr int kChunk = 64;
    Frame chunk_[kChunk] = {};
    float chunk_response_[kChunk] = {};
    // The grain length, overlap norm and gain of the last frame, with what
    // they were worked out from (NaN: none yet).
    struct FrameMemo {
        float rate = NAN, sr = NAN, gain_db = NAN;
        bool hd = false;
        float length = 0.0f, norm = 0.0f, gain = 0.0f;
    };
    FrameMemo memo_;
};

}  // namespace tovra
