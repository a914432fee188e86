// Beer Bottle: a blown bottle. A breath envelope with vibrato and turbulence
// noise drives a Helmholtz resonator through the polynomial jet
// non-linearity; the DC-blocked pressure difference, a separate breath-noise
// path and a pitch-tracking high-pass against the onset thump make the output.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/physical/physical_common.h"
#include "reset_request.h"

namespace tovra {

class BeerBottle : public Module {
public:
    static constexpr float kActiveLevel = 0.0001f;

    BeerBottle();
    bool is_voice_internally_active(int voice) const override;
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;
    void reset_now();
    // Cleared, a voice at rest is rendered in full like a sounding one (the
    // output and the state are the same either way).
    bool skip_resting_voices = true;
    // Voices reset by the non-finite guard since construction.
    int guard_resets() const { return guard_resets_; }
    // Fault injection for tests: the voice's resonator memory becomes infinite.
    void inject_fault(int voice) {
        if (voice >= 0 && voice < kMaxVoices) voices_[voice].y1 = std::numeric_limits<float>::infinity();
    }

private:
    struct Voice {
        int state = kEnvIdle;
        float env = 0.0f, attack = 0.0f, release = 0.0f;
        float prev_gate = 0.0f, max_pressure = 0.0f, out_gain = 0.0f;
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
        float dc_x = 0.0f, dc_y = 0.0f;
        float vib_phase = 0.0f;
        float key_freq = -1.0f, b0 = 0.0f, a1 = 0.0f, a2 = 0.0f, thump_g = 0.0f, thump_den = 1.0f;
        float s1 = 0.0f, s2 = 0.0f, breath = 0.0f;
        Xoshiro128Plus jet, mouth;
        float peak = 0.0f;
    };
    void render_voice(Voice& vc, int v, int frames, float sr);
    // True when voice v rests (envelope idle, every filter at zero) and no
    // gate rises in this block: render_voice would output zeros.
    bool voice_at_rest(const Voice& vc, int v, int frames) const;
    void advance_at_rest(Voice& vc, int v, int frames, float sr);
    void advance_resting_generators(const int* list, int count, int frames, float sr);

    Voice voices_[kMaxVoices];
    uint64_t seed_ = 0;
    float last_sr_ = 0.0f;
    float R_ = 0.0f, c_dc_ = 0.0f, c_b_ = 0.0f;
    float octave_ = 3.0f;
    float tune_ = 0.0f;
    int guard_resets_ = 0;
    enum Row { kFine, kNoise, kVibRate, kVibDepth, kGain, kThump, kBreath, kRows };
    SmoothedParameter sm_[kRows] = {SmoothedParameter(0.0f),   SmoothedParameter(0.6667f), SmoothedParameter(5.925f),
                                    SmoothedParameter(0.0f),   SmoothedParameter(1.0f),    SmoothedParameter(0.0f),
                                    SmoothedParameter(0.25f)};
    SmoothedParameter* const list_[kRows] = {&sm_[0], &sm_[1], &sm_[2], &sm_[3], &sm_[4], &sm_[5], &sm_[6]};
    float rows_[kRows][kMaxFrames] = {};
    ResetRequest reset_;
};

}  // namespace tovra
