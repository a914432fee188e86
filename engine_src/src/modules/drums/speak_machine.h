// Speak Machine: a polyphonic speech oscillator. "Formant" runs a band-limited
// glottal pulse through five formant band-passes that morph over five vowels
// and five registers; "SAM" re-strikes three sine formants every glottal cycle
// after a 50 ms consonant at each gate. A voice speaks from its gate until the
// engine stops reporting it active.
#pragma once

#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/drums/daisy_svf.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Pitch Mod, 2 Gate, 3 Sound Mod, 4 Color Mod, 5 Vel; outlet 0 Out.
class SpeakMachine : public Module {
public:
    SpeakMachine();

    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: stores the engine's activity flag of the voice.
    void set_voice_active(int voice, bool active) override;
    // Render thread: the voice starts from silence.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread resets every voice at its next block.
    void panic() override;
    // Render thread: a released voice is active while it fades out.
    bool is_voice_internally_active(int voice) const override;

    SmoothedParameter power{1.0f};
    int octave = 3;
    SmoothedParameter tune{0.0f};
    SmoothedParameter fine{0.0f};
    int model = 1;  // 0 Formant, 1 SAM
    SmoothedParameter sound{0.3f};
    SmoothedParameter color{0.5f};
    SmoothedParameter gain{1.0f};
    SmoothedParameter pitch_depth{0.0f};
    SmoothedParameter sound_depth{0.0f};
    SmoothedParameter color_depth{0.0f};

    struct Voice {
        bool speaking = false;
        bool release_armed = false;
        int fade = 0;  // frames left of the fade to silence after the release, 0 none
        bool engine_active = false;
        float gate = 0.0f;
        float velocity = 1.0f;
        float velocity_gain = 1.0f;
        float pitch_exp = NAN;
        float pitch_hz = 440.0f;
        // Formant model.
        int consonant = 0;
        float glottal_phase = 0.0f;
        float next_sample = 0.0f;
        float pulse_lp = 0.0f;
        DaisySvf coloration;
        DaisySvf formant[5];
        float formant_key[5] = {1e9f, 1e9f, 1e9f, 1e9f, 1e9f};
        // SAM model.
        int sam_consonant = 0;
        int consonant_index = 0;
        float sam_phase = 0.0f;
        // The SAM output's DC blocker: its last input and output.
        float dc_in = 0.0f, dc_out = 0.0f;
        uint32_t formant_phase[3] = {};
    };
    Voice voices[kMaxVoices];

    // Cleared, a silent voice runs through every frame like a speaking one
    // (the output and the state are the same either way).
    bool skip_resting_voices = true;

private:
    // True when voice v is silent and no gate rises in this block.
    bool voice_at_rest(int v, int frames) const;
    void reset_voice(int v);
    void init_filters(Voice& s, float sr);
    float formant_sample(Voice& s, float sound_pos, float color_pos, float sr);
    float sam_sample(Voice& s, float sound_pos, float color_pos, float sr);
    void apply_pending_reset();

    float sr_ = 0.0f;  // 0: not known yet
    ResetRequest reset_requested_;
};

}  // namespace tovra
