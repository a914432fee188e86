// Pi Mini: a compact polyphonic voice. Mode Feed is a band-limited saw into a
// self-resonating comb tuned to a multiple of the pitch, mode Super a cluster
// of seven detuned saws; either feeds a four-pole transistor ladder with tanh
// on every stage, a pitch-tracking high-pass and two exponential ADSRs.
#pragma once

#include <memory>

#include "module.h"
#include "modules/synths/voice_conventions.h"
#include "reset_request.h"

namespace tovra {

// Inlets 0 V/Oct, 1 Gate, 2 Vel; outlet 0 Out.
class PiMini : public Module {
public:
    static constexpr int kCombSize = 4096;
    static constexpr int kCombMask = kCombSize - 1;
    static constexpr int kCluster = 7;

    // Smoother slots: parameter index 0 and 4..25 (Mode, Octave and Tune are plain).
    enum Slot {
        kPower,
        kFine,
        kHarmo,
        kMix,
        kFb,
        kDetune,
        kAmpAtt,
        kAmpDec,
        kAmpSus,
        kAmpRel,
        kAmpVel,
        kCutoff,
        kRes,
        kFiltEnv,
        kKbt,
        kDrive,
        kFltAtt,
        kFltDec,
        kFltSus,
        kFltRel,
        kFltVel,
        kHpTrack,
        kGain,
        kSlots
    };

    // Exponential ADSR: 0 idle, 1 attack (aimed at 1.2), 2 decay, 3 sustain, 4 release.
    struct ExpAdsr {
        int stage = 0;
        float level = 0.0f;
        // One frame with the three pole coefficients and the current Sustain.
        float advance(float a_att, float a_dec, float a_rel, float sus);
    };

    PiMini();
    ~PiMini() override;

    bool is_voice_internally_active(int voice) const override;
    // Render thread.
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // Render thread: comb, ladder and high-pass start from rest; the saw and
    // cluster phases catch up with the time asleep.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: the render thread clears every voice at its next block.
    void panic() override;

    synth::SmootherBank<kSlots> sm;
    bool super_mode = false;
    float octave = 3.0f;
    float tune = 0.0f;

    struct Voice {
        float saw_phase = 0.0f;
        float cluster[kCluster] = {};
        float* comb = nullptr;
        int write = 0;
        float s[4] = {};
        float w[4] = {};  // tanh of each stage
        float hp_z = 0.0f;
        ExpAdsr amp, filt;
        synth::VoiceGate gate;
        synth::NoteVelocity vel;
        float filter_velocity = 1.0f;
        // The high-pass gain of the last cutoff (computed again when it moves).
        float hp_key = -1.0f;
        float hp_gain = 0.0f;
        // Between notes (Feed mode) the oscillator and the comb run on while
        // the ladder and the high-pass stand still: the frames they skipped,
        // replayed from the comb's record of its input before they run again.
        int rest_frames = 0;
        // The oscillator frequency of a resting voice, kept while its V/Oct,
        // Octave and Tune, Fine and the rate hold.
        BlockMemo<4, float> frequency;
        // The V/Oct of the rest, which the replay uses (a change of it, or of
        // a control, ends the rest).
        float rest_voct = 0.0f;
    };
    Voice voices[kMaxVoices];

    // The Super cluster's frequency ratio of saw k at a Detune value.
    static float cluster_ratio(int k, float detune);

    // The ladder with the library tanh (tests, bench); by default with the
    // rational fit rational_tanh (within 2.6e-7, relative).
    // The most frames the ladder and high-pass of a voice replay when a note
    // ends its rest (at most the comb's length).
    static constexpr int kCatchUpFrames = 2048;
    // Cleared, the ladder and high-pass run through the rests between notes.
    bool skip_resting_voices = true;

    void use_library_tanh(bool on) { library_tanh_ = on; }
    // Every voice frame by frame (tests, bench). By default the block's
    // shared values are worked out a chunk ahead and eight awake voices run
    // side by side in vector lanes, which gives the same samples.
    void use_scalar_voices(bool on) { scalar_voices_ = on; }

private:
    template <bool kLibraryTanh>
    void render(int frames, float sample_rate);
    void render_lanes(int frames, float sample_rate);
    // Block start of both forms: the pending reset, the frame bound and the
    // smoothers' coefficient; false when there is nothing to render.
    bool begin_block(int& frames, float sample_rate);
    // What a block's frames share: the pitch offset of Octave and Tune, the
    // pitch and cutoff limits, 2 pi log2(e) / sr and the mode.
    struct Tuning {
        float pitch_base, f_top, fc_top, two_pi_log2e_over_sr;
        bool super;
    };
    Tuning block_tuning(float sample_rate) const;
    // The envelope poles of the frame's smoothed times, worked out again
    // only where a time moved.
    void update_poles(float sample_rate);
    bool library_tanh_ = false;
    bool scalar_voices_ = false;
    // A lane that pads the last group of eight: its own comb line and state.
    Voice spare_;
    void apply_pending_reset();
    void clear_filters(Voice& s);
    // Marks the voices at rest in this block (resting_) and runs their
    // oscillator and comb through it; a voice whose rest ends catches up.
    // True when every awake voice rests and every control stands still: the
    // frames then have nothing left to do.
    template <bool kLibraryTanh>
    bool rest_voices(int frames, float sr);
    template <bool kLibraryTanh>
    void catch_up(Voice& s, int v, float sr);
    int catch_up_frames(Voice& s, float sr, float& g);
    void catch_up_lanes(const int* list, int count, float sr);
    // The frames after which the ladder and high-pass no longer show where
    // they started, for V/Oct pitch.
    float filter_memory_frames(float pitch, float sr) const;
    bool resting_[kMaxVoices] = {};
    ResetRequest reset_requested_;
    std::unique_ptr<float[]> combs_;
    // Envelope pole coefficients and their times (ms) for the cache.
    float coef_key_[6] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    float coef_[6] = {};
    float coef_sr_ = 0.0f;
    float ratio_key_ = -1.0f;
    float ratio_[kCluster] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};

}  // namespace tovra
