// Tovra Reverb: one stereo reverb hosting five algorithms behind Mode.
//   0 Horizon  two four-line Householder feedback-delay networks
//   1 Tovra    pre-delay, early reflections, modulated combs and allpasses
//   2 Plate    a figure-eight plate tank behind input diffusers
//   3 Spring   stretched allpass cascades in a feedback loop, three tanks
//   4 Zimmer   a room network behind a pre-delay with feedback
// Each algorithm owns its parameters, lines and filter states; the one not
// selected is frozen (neither stepped nor cleared) and resumes where it was
// left. Voice 0 only: the input voices are summed first.
#pragma once

#include <cstdint>

#include "modules/effects/effect_common.h"
#include "modules/reverbs/reverb_primitives.h"

namespace tovra {

namespace reverb {

// Per block, what every algorithm may read from the host.
struct Shared {
    float lfo_phase = 0.0f;  // radians, Plate and Horizon
    float rate_scale = 1.0f;  // max(1, sr / 96000): stretches the clamps of lines sized for 192 kHz
};

struct HorizonState {
    SmoothedParameter size_{0.5f}, decay_{0.6f}, mod_{0.5f}, mix_{0.3f};
    ReverbLine line_l[4]{ReverbLine(14990), ReverbLine(17330), ReverbLine(21110), ReverbLine(23710)};
    ReverbLine line_r[4]{ReverbLine(15110), ReverbLine(17470), ReverbLine(21290), ReverbLine(23810)};
    float damp_l[4] = {};
    float damp_r[4] = {};

    template <class F>
    void each_param(F f) {
        f(size_), f(decay_), f(mod_), f(mix_);
    }
    void prepare_block(float, Shared&) {}
    void step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr);
    void bypass_step();
    // As n bypass steps; `silent`: every line already holds only zeros
    // (a bypass of at least longest_line() samples since its last write),
    // so only the write indices move.
    void bypass_run(int n, bool silent);
    int32_t longest_line();
    // As n advance() calls.
    void advance_run(int n, float sr, Shared& sh);
    void advance(float sr, Shared& sh);
    void reset();
    // Every line and allpass, and every filter state zeroed (both the bypass
    // step and the reset).
    template <class F>
    void each_line(F f);
    void zero_states();
};

// The smoothed values one sample of the Tovra algorithm reads.
struct TovraFrame {
    float pre_ms, size, decay, diffuse, damp, hi_cut, lf_cut, mod_depth, mod_rate;
};

struct TovraState {
    static constexpr int kRun = 128;  // frames of one step_run at most (a multiple of 8)
    static constexpr int kCombs = 8;
    static constexpr int kAllpasses = 6;
    static constexpr int kTaps = 6;
    static constexpr int32_t kPreLine = 48000;    // 200 ms at 192 kHz with room
    static constexpr int32_t kEarlyLine = 19200;  // 53 ms at 192 kHz with room

    SmoothedParameter pre_ms_{20.0f}, size_{0.7f}, decay_{0.7f}, diffuse_{0.6f}, damp_{0.4f}, hi_cut_{12000.0f},
        lf_cut_{80.0f}, mod_depth_{0.5f}, mod_rate_{0.3f}, mix_{0.3f};
    ReverbLine comb_l[kCombs]{ReverbLine(3356), ReverbLine(3572), ReverbLine(3839), ReverbLine(4076),
                              ReverbLine(4274), ReverbLine(4481), ReverbLine(4679), ReverbLine(4859)};
    ReverbLine comb_r[kCombs]{ReverbLine(3425), ReverbLine(3641), ReverbLine(3908), ReverbLine(4145),
                              ReverbLine(4343), ReverbLine(4550), ReverbLine(4748), ReverbLine(4928)};
    float comb_state_l[kCombs] = {};
    float comb_state_r[kCombs] = {};
    ReverbAllpass ap_l[kAllpasses]{ReverbAllpass(225), ReverbAllpass(341), ReverbAllpass(441),
                                   ReverbAllpass(556), ReverbAllpass(683), ReverbAllpass(821)};
    ReverbAllpass ap_r[kAllpasses]{ReverbAllpass(248), ReverbAllpass(364), ReverbAllpass(464),
                                   ReverbAllpass(579), ReverbAllpass(706), ReverbAllpass(844)};
    ReverbLine pre_l{kPreLine}, pre_r{kPreLine};
    ReverbLine er_l{kEarlyLine}, er_r{kEarlyLine};
    float lfo_sin_l[kCombs], lfo_cos_l[kCombs], lfo_sin_r[kCombs], lfo_cos_r[kCombs];
    float hi_state_l = 0.0f, hi_state_r = 0.0f, lf_state_l = 0.0f, lf_state_r = 0.0f;
    CoefCache hi_cache, lf_cache;
    int32_t taps[kTaps] = {};  // reflection distances of this block
    // How the steps are taken, kRuns and kSampleBySample with the same
    // samples, kTiles within 4e-5 of the output's peak of them:
    //   kTiles           while the controls hold still, no smoother steps and
    //                    eight frames go through the combs (eight frames of
    //                    a line at once), diffusers and post filters together
    //                    (held_tiles), the comb LFOs turned once per eight
    //                    frames and the read distances moved on a straight
    //                    line in between (with Mod Depth 0 the same samples);
    //                    lines still filling are read a run at a time; else
    //                    as kRuns
    //   kRuns            runs of frames stage by stage, the comb banks eight
    //                    frames at a time (the form before the tiles)
    //   kSampleBySample  every step alone, the combs and phasors one line at a
    //                    time (the form the grouped work reproduces)
    enum class Form { kTiles, kRuns, kSampleBySample };
    Form form = Form::kTiles;
    bool scalar_banks = false;  // form == kSampleBySample
    // While the comb lines run side by side (every one of them full): their
    // write indices (the lines' own are set from these when the banks stop
    // running side by side), lengths and samples.
    struct CombBank {
        alignas(32) int32_t w[kCombs];
        alignas(32) int32_t len[kCombs];
        float* data[kCombs];
    };
    CombBank bank_l{}, bank_r{};
    bool banks_live = false;
    int longest_ap_[2] = {};  // each side's longest diffuser
    // step_run's rows (members, so the render thread's stack stays small).
    struct RunRows {
        float pl[kRun], pr[kRun], el[kRun], er[kRun], yl[kRun], yr[kRun], g[kRun];
    };
    RunRows run_rows{};
    // combs_run's rows: the frames' loop scalars and comb inputs (by side).
    struct CombRows {
        alignas(32) float in[2][kRun];
        alignas(32) float scale[kRun], md[kRun], fb[kRun], dmp[kRun], turn[kRun];
    };
    CombRows comb_rows{};

    TovraState();
    template <class F>
    void each_param(F f) {
        f(pre_ms_), f(size_), f(decay_), f(diffuse_), f(damp_), f(hi_cut_), f(lf_cut_), f(mod_depth_), f(mod_rate_),
            f(mix_);
    }
    template <class F>
    void each_param(F f) const {
        f(pre_ms_), f(size_), f(decay_), f(diffuse_), f(damp_), f(hi_cut_), f(lf_cut_), f(mod_depth_), f(mod_rate_),
            f(mix_);
    }
    void prepare_block(float sr, Shared& sh);
    void step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr);
    // n (at most kRun) consecutive steps, frame f reading fr[f]: the wet pairs
    // of step(), with the allpass diffusers run over all n at once. `uniform`:
    // the controls of every frame are fr[0] (the only one read).
    void step_run(const TovraFrame* fr, const float* xl, const float* xr, int n, bool uniform, float sr, Shared& sh,
                  float* wl, float* wr);
    TovraFrame frame_now() const {
        return {pre_ms_.current, size_.current,   decay_.current,     diffuse_.current, damp_.current,
                hi_cut_.current, lf_cut_.current, mod_depth_.current, mod_rate_.current};
    }
    void bypass_step();
    void bypass_run(int n, bool silent);
    int32_t longest_line();
    void advance_run(int, float, Shared&) {}
    void advance(float, Shared&) {}
    void reset();
    // Every line and allpass, and every filter state zeroed (both the bypass
    // step and the reset).
    template <class F>
    void each_line(F f);
    void zero_states();
    void start_phasors();

private:
    // The comb banks and the phasor rotation of one sample, eight lines side
    // by side (every comb line full) or one at a time; the same arithmetic.
    void combs_vector(float cl, float cr, float scale, float fb, float dmp, float md, float& sum_l, float& sum_r);
    // combs() for the frames of a run, eight at a time where their comb reads
    // all lie behind their writes (else frame by frame); false (and nothing
    // changed) unless every comb line is full.
    bool combs_run(const TovraFrame* fr, const float* pl, const float* pr, const float* el, const float* er, int n,
                   bool uniform, float sr, float* sum_l, float* sum_r);
    // step_run from the pre-delayed inputs and the reflections on, for the
    // whole eights of a run whose controls are all fr, every comb and allpass
    // line full: eight frames at a time the phasors and distances, each comb
    // bank's eight reads of a line at once, the diffusers and the post
    // filters; the wet pairs to wl, wr. Returns the frames done (0, and
    // nothing changed, unless every distance of the run keeps its reads
    // behind the eight frames' writes and one turn back at most).
    int held_tiles(const TovraFrame& fr, const float* pl, const float* pr, const float* el, const float* er, int n,
                   float sr, float* wl, float* wr);
    // combs_run's eight frames from f0: false (and nothing changed) unless
    // every comb read of them lies behind their writes.
    template <bool Uniform>
    bool combs_eight(int f0, float* sum_l, float* sum_r);
    void combs_scalar(float cl, float cr, float scale, float fb, float dmp, float md, float& sum_l, float& sum_r);
    void rotate_vector(float base);
    void rotate_scalar(float base);
    // Whether the banks run side by side from this sample on.
    bool banks_side_by_side();
    void stop_side_by_side();
    // A step up to the diffusers (the comb sums) and after them (the wet
    // pair); the part up to the diffusers is the pre-delay, the early
    // reflections and the combs.
    void front(const TovraFrame& fr, float xl, float xr, float sr, Shared& sh, float& sum_l, float& sum_r);
    void pre_delay(const TovraFrame& fr, float xl, float xr, float sr, const Shared& sh, float& pl, float& pr);
    // The same with the pre-delay worked out: pd samples.
    void pre_delay_at(int32_t pd, float xl, float xr, float& pl, float& pr);
    void early(float pl, float pr, float& el, float& er);
    void combs(const TovraFrame& fr, float pl, float pr, float el, float er, float sr, float& sum_l, float& sum_r);
    void back(const TovraFrame& fr, float yl, float yr, float sr, float& wl, float& wr);
};

struct PlateState {
    static constexpr int32_t kPreLine = 48096;
    SmoothedParameter pre_ms_{0.0f}, decay_{0.5f}, damp_{0.5f}, mix_{0.3f};
    ReverbAllpass diff_l[4]{ReverbAllpass(142), ReverbAllpass(107), ReverbAllpass(379), ReverbAllpass(277)};
    ReverbAllpass diff_r[4]{ReverbAllpass(150), ReverbAllpass(110), ReverbAllpass(385), ReverbAllpass(280)};
    ReverbLine tank_b{4485}, tank_a{3875};
    ReverbLine pre_l{kPreLine}, pre_r{kPreLine};
    float damp_a = 0.0f, damp_b = 0.0f;

    template <class F>
    void each_param(F f) {
        f(pre_ms_), f(decay_), f(damp_), f(mix_);
    }
    void prepare_block(float, Shared&) {}
    void step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr);
    void bypass_step();
    void bypass_run(int n, bool silent);
    int32_t longest_line();
    void advance_run(int n, float sr, Shared& sh);
    void advance(float sr, Shared& sh);
    void reset();
    // Every line and allpass, and every filter state zeroed (both the bypass
    // step and the reset).
    template <class F>
    void each_line(F f);
    void zero_states();
};

struct SpringType {
    int stages;
    int stretch;
    float coef;
    float base_ms;
    float feedback_ceiling;
    float drive_ceiling;
};
inline constexpr SpringType kSpringTypes[3] = {
    {80, 6, 0.62f, 70.0f, 0.88f, 6.0f},   // "Guitar"
    {100, 5, 0.65f, 90.0f, 0.90f, 5.0f},  // "Hybrid"
    {120, 4, 0.68f, 110.0f, 0.92f, 7.0f},  // "Long"
};

// The history terms of every stage: the part of each stretched allpass that
// depends only on earlier samples. Independent across stages (vector work).
void spring_history(const float* in1, const float* ink, const float* ink1, const float* out1, const float* outk,
                    const float* outk1, float a, int stages, float* h);
// The same sums one stage at a time, for comparison in the benches.
void spring_history_scalar(const float* in1, const float* ink, const float* ink1, const float* out1,
                           const float* outk, const float* outk1, float a, int stages, float* h);

struct SpringState {
    static constexpr int kSlots = 10;
    static constexpr int kMaxStages = 120;
    static constexpr int kMaxStretch = 8;
    static constexpr int32_t kLoopLine = 32768;  // Long at Tension 1 at 192 kHz

    SmoothedParameter tension_{0.5f}, boing_{0.0f}, decay_{0.5f}, mix_{0.3f};
    fx::IntParam type_{0};
    alignas(32) float stage_in_l[kSlots][kMaxStages] = {};
    alignas(32) float stage_out_l[kSlots][kMaxStages] = {};
    alignas(32) float stage_in_r[kSlots][kMaxStages] = {};
    alignas(32) float stage_out_r[kSlots][kMaxStages] = {};
    alignas(32) float hist_l_[kMaxStages] = {};
    alignas(32) float hist_r_[kMaxStages] = {};
    int32_t slot_ = 0;
    ReverbLine loop_l{kLoopLine}, loop_r{kLoopLine};
    float lp_l = 0.0f, lp_r = 0.0f;
    // Of this block.
    SpringType row_ = kSpringTypes[0];
    float a_lp_ = 0.0f;
    bool scalar_history = false;  // benches only

    template <class F>
    void each_param(F f) {
        f(tension_), f(boing_), f(decay_), f(mix_);
    }
    void prepare_block(float sr, Shared& sh);
    void step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr);
    void bypass_step();
    void bypass_run(int n, bool silent);
    int32_t longest_line();
    void advance_run(int n, float, Shared&) { slot_ = (slot_ + n % kSlots) % kSlots; }
    void advance(float, Shared&) { slot_ = slot_ + 1 >= kSlots ? 0 : slot_ + 1; }
    void reset();
    // Every line and allpass, and every filter state zeroed (both the bypass
    // step and the reset).
    template <class F>
    void each_line(F f);
    void zero_states();

private:
    void chains(float vl, float vr, float& yl, float& yr);
};

struct ZimmerState {
    static constexpr int32_t kPreLine = 96000;
    static constexpr int32_t kTankLine = 40000;
    SmoothedParameter pre_ms_{10.0f}, fb_{0.2f}, reverb_{0.5f}, decay_{0.8f}, diffuse_{0.6f}, size_{0.8f}, mod_{0.5f},
        damp_{0.2f}, lo_shelf_{1.0f}, hi_cut_{0.5f}, mix_{0.3f};
    ReverbLine pre_l{kPreLine}, pre_r{kPreLine};
    ReverbAllpass diff_l[4]{ReverbAllpass(500), ReverbAllpass(637), ReverbAllpass(774), ReverbAllpass(911)};
    ReverbAllpass diff_r[4]{ReverbAllpass(510), ReverbAllpass(651), ReverbAllpass(792), ReverbAllpass(933)};
    ReverbLine line_l[4]{ReverbLine(kTankLine), ReverbLine(kTankLine), ReverbLine(kTankLine), ReverbLine(kTankLine)};
    ReverbLine line_r[4]{ReverbLine(kTankLine), ReverbLine(kTankLine), ReverbLine(kTankLine), ReverbLine(kTankLine)};
    float damp_l[4] = {}, damp_r[4] = {};
    float hi_l = 0.0f, hi_r = 0.0f, shelf_l = 0.0f, shelf_r = 0.0f;
    float lfo_phase = 0.0f;
    CoefCache hi_cache;
    float decay_g = -1e30f, input_gain = 1.0f;  // the decay cache
    float a_shelf_ = 0.0f;

    template <class F>
    void each_param(F f) {
        f(pre_ms_), f(fb_), f(reverb_), f(decay_), f(diffuse_), f(size_), f(mod_), f(damp_), f(lo_shelf_), f(hi_cut_),
            f(mix_);
    }
    void prepare_block(float sr, Shared& sh);
    void step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr);
    void bypass_step();
    void bypass_run(int n, bool silent);
    int32_t longest_line();
    void advance_run(int n, float sr, Shared& sh);
    void advance(float sr, Shared& sh);
    void reset();
    // Every line and allpass, and every filter state zeroed (both the bypass
    // step and the reset).
    template <class F>
    void each_line(F f);
    void zero_states();
};

}  // namespace reverb

// Inlets 0 L, 1 R; outlets 0 L, 1 R (voice 0).
class alignas(32) TovraReverbStereo : public Module {
public:
    enum Mode { kHorizon = 0, kTovra = 1, kPlate = 2, kSpring = 3, kZimmer = 4 };
    static constexpr int kParams = 36;
    static constexpr float kGuardLimit = 50.0f;

    TovraReverbStereo();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock. Mode and Type are truncated
    // and clamped (NaN gives 0); other values are stored unclamped, non-finite
    // ones refused.
    void set_param(int index, float value) override;
    // Application thread: the render thread clears all five algorithms and
    // snaps every smoother at the start of its next block.
    void panic() override;

    // Clears the signal state of all five algorithms; smoothers and caches keep
    // their values. Render thread.
    void reset_state();

    int32_t mode() const { return mode_.load(); }
    int32_t spring_type() const { return spring_.type_.load(); }
    float power_level() const { return power_.power.current; }
    // Counts the output guard's trips (tests).
    int64_t guard_trips() const { return guard_trips_; }
    // Benches: the spring's history sums one stage at a time.
    void use_scalar_spring_history(bool on) { spring_.scalar_history = on; }
    // Tests and benches: the Tovra algorithm sample by sample, its comb banks
    // one line at a time.
    void use_scalar_tovra_banks(bool on) {
        use_tovra_form(on ? reverb::TovraState::Form::kSampleBySample : reverb::TovraState::Form::kTiles);
    }
    // Tests and benches: the smoothers of Horizon, Plate, Spring and Zimmer
    // stepped every frame even while they all sit at their targets (the form
    // before held controls skipped them; the same samples).
    void use_smoother_steps_every_frame(bool on) { step_every_frame_ = on; }
    // Tests and benches: a fully-off block takes one bypass step per frame,
    // clearing every line each time (the form before the steps of a block
    // were taken at once; the same samples and state).
    void use_bypass_steps_every_frame(bool on) { bypass_every_frame_ = on; }
    // Tests and benches: how the Tovra algorithm takes its steps (see Form).
    void use_tovra_form(reverb::TovraState::Form f) {
        tovra_.form = f;
        tovra_.scalar_banks = f == reverb::TovraState::Form::kSampleBySample;
    }

private:
    // An active block.
    template <class Alg>
    void run(Alg& alg, float wet_gain, int frames, float sr, float* out_l, float* out_r);
    template <class Alg>
    void bypass_block(Alg& alg, int64_t& quiet, int frames, float sr, float* out_l, float* out_r);
    // run() for the Tovra algorithm, its steps taken in runs of active frames.
    void run_tovra(float wet_gain, int frames, float sr, float* out_l, float* out_r);
    // run_tovra in the kTiles form (an active block): while the controls hold
    // still no smoother is stepped and no row of their values is written, and
    // the steps go to the tiles.
    void run_tovra_held(float wet_gain, int frames, float sr, float* out_l, float* out_r);
    // Frames [f0, f0 + n) whose power, mix and controls hold the current values.
    void tovra_held(float wet_gain, int f0, int n, float sr, float* out_l, float* out_r);
    void tovra_rows(float wet_gain, int f0, int n, int fresh, float sr, float* out_l, float* out_r);
    int mix_with_guard(const float* p, const float* mix, const float* wl, const float* wr, int f, int n,
                       float wet_gain, float sr, float* out_l, float* out_r);
    // Power and every Tovra smoother at their targets.
    bool tovra_settled() const;
    // The smoothers' coefficient for a block at rate sr (the library exp only
    // when the rate changes).
    float smoother_coef(float sr);
    // The output pair of an active frame from its wet pair; false when the
    // output guard trips (the algorithms are then cleared, the pair is dry).
    bool mix_frame(float p, float m, float xl, float xr, float wl, float wr, float wet_gain, float& ol, float& orr);
    int mix_run(const float* p, const float* m, const float* xl, const float* xr, const float* wl, const float* wr,
                int n, float wet_gain, float* out_l, float* out_r);
    SmoothedParameter* param_smoother(int index);
    template <class F>
    void each_smoother(F f) {
        f(power_.power);
        horizon_.each_param(f);
        tovra_.each_param(f);
        plate_.each_param(f);
        spring_.each_param(f);
        zimmer_.each_param(f);
    }

    fx::PowerFade power_;
    fx::IntParam mode_{0};
    ResetRequest reset_;
    // Counts the smoother targets set_param has stored (application thread).
    std::atomic<uint32_t> targets_moved_{0};
    reverb::Shared shared_;
    reverb::TovraState tovra_;
    reverb::ZimmerState zimmer_;
    reverb::PlateState plate_;
    reverb::SpringState spring_;
    reverb::HorizonState horizon_;
    int64_t guard_trips_ = 0;
    // Per mode: the samples its algorithm was bypassed since it last ran
    // (up to INT32_MAX).
    int64_t bypassed_for_[5] = {};
    float coef_sr_ = 0.0f, coef_ = 0.0f;  // smoother_coef's last rate and coefficient
    bool step_every_frame_ = false;
    bool bypass_every_frame_ = false;
    // run_tovra's rows of one run.
    struct TovraRows {
        float p[reverb::TovraState::kRun], mix[reverb::TovraState::kRun];
        float wl[reverb::TovraState::kRun], wr[reverb::TovraState::kRun];
        reverb::TovraFrame fr[reverb::TovraState::kRun];
    };
    TovraRows tovra_rows_{};
    float x_l_[kMaxFrames] = {};
    float x_r_[kMaxFrames] = {};
};

}  // namespace tovra
