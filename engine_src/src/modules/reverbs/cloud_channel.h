// One channel of Cloud Reverb: input cut filters, a pre-delay, a multitap
// early-reflection delay, an allpass diffuser, then up to twelve parallel
// modulated delay lines, each with a diffuser and an EQ inside its feedback
// loop. The two channels of the module never exchange signal; their image
// comes from seeded structural randomness (every delay length, tap and
// modulation share is drawn from integer seeds), and the cross-seed sets how
// far both channels draw the same values.
//
// Every ring clears logically (reverb::ReverbLine): a clear of the whole
// channel (about 34 MB) costs a few hundred stores on the render thread.
#pragma once

#include <cmath>
#include <cstdint>

#include "modules/reverbs/reverb_primitives.h"

namespace tovra {

// Process-wide state of the modulation phase generator: every modulated
// delay and allpass takes its first phase from it, in construction order.
extern uint32_t g_cs_phase_rng;

namespace cloud {

constexpr int kMaxChunk = 1024;
constexpr int kParamCount = 45;

// The 32-bit LCG step: state * 22695477 + 1.
inline uint32_t lcg_next(uint32_t s) { return s * 22695477u + 1u; }
// A phase in [0.01, 0.99) from the shared generator.
double draw_phase();
// n values: run A from seed, run B from its complement, A (1 - cross) + cross B.
void seed_series(int32_t seed, double cross, int n, double* out);

// ms in samples, in single precision; truncated and saturated where a count is stored.
inline float ms_to_samples(double ms, int32_t rate) { return static_cast<float>(ms) / 1000.0f * static_cast<float>(rate); }
int32_t ms_to_count(double ms, int32_t rate);

// The seed and cross-seed of a seeded structure: each change redraws it
// (Owner::update_seeds).
template <class Owner>
struct Reseeding {
    int32_t seed;
    double cross = 0.0;

    explicit Reseeding(int32_t s) : seed(s) {}
    void set_seed(int32_t s) {
        seed = s;
        static_cast<Owner*>(this)->update_seeds();
    }
    void set_cross(double c) {
        cross = c;
        static_cast<Owner*>(this)->update_seeds();
    }
};

}  // namespace cloud

struct CsModulatedDelay {
    static constexpr int32_t kRing = 384000;
    reverb::ReverbLine ring{kRing};
    int64_t counter = 0;
    double phase;
    float gain_a = 1.0f, gain_b = 0.0f;
    // The cubic weights of the taps delay_a - 1 to delay_a + 2 (below a
    // delay of 1, the linear gains above).
    float cubic[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    int32_t delay_a = 0;  // samples behind the newest
    int32_t sample_delay = 100;
    double mod_amount = 0.0;  // samples
    double mod_rate = 0.0;    // cycles per sample
    // Tests and benchmarks: frame by frame only, the form eight frames at a
    // time reproduces.
    bool scalar = false;

    CsModulatedDelay() : phase(cloud::draw_phase()) { update(); }
    // The read distance and gains, every 8 samples. The total delay is held
    // inside the ring at any rate.
    void update();
    void process(const float* in, float* out, int n);
    void clear() { ring.reset(); }
};

struct CsModulatedAllpass {
    // 100 ms at 192 kHz plus the deepest modulation (2.5 ms x 1.15), with room.
    static constexpr int32_t kRing = 19968;
    reverb::ReverbLine ring{kRing};
    int64_t counter = 0;
    double phase;
    int32_t delay_a = 0, delay_b = 1;
    float gain_a = 1.0f, gain_b = 0.0f;
    // The cubic weights of the taps at delay_a - 1 to delay_a + 2, read with
    // interpolation on (below a delay of 2, the linear gains above).
    float cubic[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    int32_t sample_delay = 100;
    float feedback = 0.5f;
    // What a sample loses over the stage's delay, applied to each read of
    // the ring: 1 (none) outside a feedback loop. Inside a line's loop it
    // is the line's decay over sample_delay samples, so that a sound
    // circulating in the stage decays in time as it does in the line.
    float loss = 1.0f;
    double mod_amount = 0.0;
    double mod_rate = 0.0;
    bool interpolation = true;
    bool modulation = true;
    // Tests and benchmarks: frame by frame only, the form eight frames at a
    // time reproduces.
    bool scalar = false;

    CsModulatedAllpass() : phase(cloud::draw_phase()) { update(); }
    void update();
    void process(const float* in, float* out, int n);
    // Eight frames at the delay d (delay_a, or the unmodulated delay) read
    // from 1 tap or 4 (d - 1 to d + 2, the cubic weights); false (nothing
    // done) when the reads are partly older than the last reset.
    bool eight(const float* in, float* out, int32_t d, int taps);
    void clear() { ring.reset(); }
};

struct CsAllpassDiffuser : cloud::Reseeding<CsAllpassDiffuser> {
    static constexpr int kStages = 12;
    int32_t rate = 48000;
    CsModulatedAllpass stages[kStages];
    int32_t base_delay = 0;
    double mod_rate_hz = 0.0;
    double seeds[36];
    int32_t stage_count = 1;

    CsAllpassDiffuser() : Reseeding(23456) { update_seeds(); }
    void update_seeds();
    void set_delay(int32_t samples);
    void set_mod_amount(double samples);
    void set_mod_rate(double hz);
    void set_samplerate(int32_t sr);
    void set_modulation(bool on) {
        for (auto& s : stages) s.modulation = on;
    }
    void set_interpolation(bool on) {
        for (auto& s : stages) s.interpolation = on;
    }
    void set_feedback(float g) {
        for (auto& s : stages) s.feedback = g;
    }
    void process(const float* in, float* out, int n);
    void clear() {
        for (auto& s : stages) s.clear();
    }

private:
    void update_delays();
};

struct CsMultitapDelay : cloud::Reseeding<CsMultitapDelay> {
    static constexpr int32_t kRing = 384000;
    static constexpr int kTaps = 256;
    reverb::ReverbLine ring{kRing};
    float gains[kTaps];
    float positions[kTaps];
    double seeds[kTaps * 3];
    float finals[kTaps];
    int32_t offsets[kTaps];
    int32_t count = 1;
    float length = 1000.0f;
    float decay = 1.0f;

    CsMultitapDelay() : Reseeding(0) { update_seeds(); }
    void update_seeds();
    // Gains, envelope and offsets of every tap (each offset inside the ring).
    void update_taps();
    void process(const float* in, float* out, int n);
    void clear() { ring.reset(); }
};

struct CsBiquad {
    enum Type { kLowShelf = 0, kHighShelf = 1 };
    double rate = 48000.0, inv_rate = 1.0 / 48000.0;
    double gain_db = 0.0;
    double a1 = 0, a2 = 0, b0 = 1, b1 = 0, b2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    float last = 0.0f;
    double gain_lin = 1.0;
    int type;
    double freq;

    CsBiquad(int t, double f, double db) : type(t), freq(f) { set_gain_db(db); }
    void set_samplerate(double sr) {
        rate = sr;
        inv_rate = 1.0 / sr;
        update();
    }
    void set_frequency(double f) {
        freq = f;
        update();
    }
    void set_gain_db(double db);
    void update();
    void process(float* x, int n);
    // Four biquads of the same coefficients over their own rows, at once.
    static void process4(CsBiquad* const* q, float* const* x, int n);
    bool same_coefficients(const CsBiquad& o) const;
    void clear() {
        x1 = x2 = y1 = y2 = 0.0;
        last = 0.0f;
    }
};

// The one-pole of the input cuts and the line low-passes.
struct CsOnePole {
    double rate = 48000.0;
    float c = 0.0f, one_minus_c = 1.0f;
    double freq;
    float state = 0.0f;

    explicit CsOnePole(double f) : freq(f) { update(); }
    void set_samplerate(double sr) {
        rate = sr;
        update();
    }
    void set_frequency(double f) {
        freq = f;
        update();
    }
    void update();
    // Low-pass; a 0 sample while the state is below 1e-7 gives 0 and zeroes the state.
    void lowpass(float* x, int n);
    // High-pass (input minus the low-pass); a 0 sample while the state is
    // below 1e-6 gives 0 and leaves the state.
    void highpass(float* x, int n);
};

struct CsDelayLine {
    static constexpr int kQueue = 2048;
    CsModulatedDelay delay;
    CsAllpassDiffuser diffuser;
    CsBiquad low_shelf{CsBiquad::kLowShelf, 20.0, -20.0};
    CsBiquad high_shelf{CsBiquad::kHighShelf, 19000.0, -20.0};
    CsOnePole lowpass{1000.0};
    float queue[kQueue] = {};
    int32_t q_read = 0, q_write = 0, q_count = 0;
    // The gain of the feedback, over the delay and the queue's block: the
    // decay in log10 units per sample (-inf: no feedback) and the queue
    // length loop_gain was last worked out for (-1: not yet).
    float loop_gain = 0.0f;
    double decay_log10 = -HUGE_VAL;
    int32_t gain_queue = -1;
    bool diffuser_on = false, low_shelf_on = false, high_shelf_on = false, cutoff_on = false, tap_post = false;

    CsDelayLine() {
        diffuser.set_seed(1);
        diffuser.set_cross(0.0);
    }
    // Tests and benchmarks: the queue a value at a time and the delay and
    // diffuser frame by frame, the form process() reproduces.
    bool plain = false;
    // Adds this line's tap of the block into late.
    void process(const float* in, float* late, int n, float* u);
    void process_plain(const float* in, float* late, int n, float* u);
    // process() in two halves around the shelves: the queue, the delay and
    // the diffuser (and the late tap before the diffuser), then the lowpass,
    // the queue append (and the late tap after the diffuser).
    void front(const float* in, float* late, int n, float* u);
    void back(float* late, int n, float* u);
    void set_plain(bool on);
    void clear();

private:
    // The loop gain for the q_count samples now in the queue.
    void update_loop_gain();
};

enum CsChannelLR { kCsLeft = 0, kCsRight = 1 };

class CsReverbChannel {
public:
    static constexpr int kLines = 12;

    explicit CsReverbChannel(CsChannelLR side);
    // Stores the value and applies it; other indices are ignored.
    void SetParameter(int index, double value);
    void SetSamplerate(int32_t rate);
    // n at most kMaxChunk; in and out may not overlap.
    void Process(const float* in, float* out, int n);
    // Every ring, filter state and feedback queue to silence; positions,
    // phases and seeds stay.
    void ClearBuffers();
    // Tests and benchmarks: every line, delay and allpass in the form its
    // eight-frame form reproduces.
    void use_plain_forms(bool on);

    int32_t samplerate() const { return rate_; }
    double parameter(int index) const { return params_[index]; }
    float dry_gain() const { return dry_gain_; }
    float early_gain() const { return early_gain_; }
    float late_gain() const { return late_gain_; }
    void set_dry_gain(float g) { dry_gain_ = g; }
    int32_t line_count() const { return line_count_; }
    const CsDelayLine& line(int i) const { return lines_[i]; }
    const CsMultitapDelay& multitap() const { return multitap_; }
    const CsAllpassDiffuser& early_diffuser() const { return early_; }
    const CsModulatedDelay& pre_delay() const { return pre_delay_; }

private:
    void UpdateLines();
    void UpdatePostDiffusion();
    void UpdateLoopGains();
    bool lines_alike() const;
    void run_lines(int n);

    double params_[cloud::kParamCount] = {};
    int32_t rate_ = 48000;
    CsModulatedDelay pre_delay_;
    CsMultitapDelay multitap_;
    CsAllpassDiffuser early_;
    CsDelayLine lines_[kLines];
    CsOnePole high_pass_{20.0};
    CsOnePole low_pass_{20000.0};
    int32_t delay_seed_ = 0, post_seed_ = 0, line_count_ = 0;
    bool low_cut_on_ = false, high_cut_on_ = false, taps_on_ = false, early_on_ = false;
    double input_mix_ = 0.0;
    float dry_gain_ = 1.0f, early_gain_ = 1.0f, late_gain_ = 1.0f;
    double cross_ = 0.0;
    CsChannelLR side_;
    float t_[cloud::kMaxChunk] = {};
    float early_out_[cloud::kMaxChunk] = {};
    float late_[cloud::kMaxChunk] = {};
    float u_[cloud::kMaxChunk] = {};
    float line_u_[kLines][cloud::kMaxChunk] = {};
};

}  // namespace tovra
