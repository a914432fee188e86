// The Filter Factory's block engines on the lock-step lane framework:
// state-variable, vintage ladder (double precision, 2x oversampled),
// Butterworth / Chebyshev cascades, vowel formant, tilt and one-pole.
#include <algorithm>
#include <cmath>

#include "modules/filters/factory_lanes.h"
#include "modules/filters/filter_factory.h"
#include "modules/filters/lockstep.h"
#include "modules/filters/svf_section.h"

namespace tovra {

using namespace filt;

namespace {

// Base of the Factory kernels: one FilterState per lane; a group's state is
// N values per lane, slot i of a lane being the float Derived::slot(state, i).
template <class Derived, int N>
struct FactoryKernel {
    // Indexed by lane number, not by voice. run_factory points it at its own local table just
    // before the run, so it is valid only during that call.
    FilterState* const* st = nullptr;
    float sr = 0.0f;

    // Working copy of one group's state: v[i] holds slot i of every lane in the group, in the
    // kernel's own precision.
    template <class V>
    struct Local {
        V v[N];
    };
    // Transposes per-voice floats into lanes: lane j of the group comes from st[first + j], so
    // first is the number of the group's first lane.
    template <class V>
    void load(Local<V>& L, int first) {
        for (int j = 0; j < Lanes<V>::kWidth; ++j)
            for (int i = 0; i < N; ++i) set_lane(L.v[i], j, *self().slot(*st[first + j], i));
    }
    // The inverse of load. The cast to float means that a double kernel must already hold
    // float-sized values, or splitting a block would change the sound.
    template <class V>
    void store(const Local<V>& L, int first) {
        for (int j = 0; j < Lanes<V>::kWidth; ++j)
            for (int i = 0; i < N; ++i)
                *self().slot(*st[first + j], i) = static_cast<float>(lane(L.v[i], j));
    }
    // Zeroes the working copy only; the FilterState behind it changes when store runs.
    template <class V>
    void clear(Local<V>& L) {
        L = Local<V>{};
    }
    // Works on the stored state instead, and clears the fields of every filter family, not just
    // this kernel's slots.
    void clear_lane(int l) { clear_bypassed_state(*st[l]); }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// Ties one of an engine's own smoothed controls to the scratch row that its per-frame values go
// into.
struct RowFill {
    SmoothedParameter* param;
    int row;
};

// Steps Power, the depths and the engine's own parameters once per frame into
// their rows; returns the rows every kernel reads.
template <size_t N>
FrameRows fill_rows(RBJBiquad& m, int frames, float sr, const RowFill (&own)[N]) {
    // The rows are shared scratch, so the kernel has to finish with them before another fill
    // overwrites them.
    float(&row)[FilterScratch::kRows][kMaxFrames] = filter_scratch().row;
    const float c = smoothing_coef(sr);
    fill_row(m.power, sr, c, row[kRowP], frames);
    fill_row(m.fm1_depth, sr, c, row[kRowM1], frames);
    fill_row(m.fm2_depth, sr, c, row[kRowM2], frames);
    fill_row(m.kbt_depth, sr, c, row[kRowK], frames);
    // The rows in own must differ from the four above, otherwise power or a depth would be
    // overwritten before the kernel reads it.
    for (const RowFill& r : own) fill_row(*r.param, sr, c, row[r.row], frames);
    return FrameRows{row[kRowP], row[kRowM1], row[kRowM2], row[kRowK]};
}

const float* scratch_row(int r) { return filter_scratch().row[r]; }

// kPad: two or more lanes past the last full group are joined by silent
// lanes (zero input and modulation, their own zero state, output to the
// sink) into one more group (a single one runs alone, which takes less time
// than a group); for a kernel whose lanes compute lane for lane the same
// alone and in a group.
template <int G, int W = G, bool kPad = false, class Kernel>
void run_factory(RBJBiquad& m, Kernel& k, int frames, const FrameRows& rows) {
    FactoryLanes lanes;
    build_factory_lanes(m, lanes);
    // Padding adds at most G - 2 lanes, so G - 1 states are enough. They live on this stack frame
    // and their final values are dropped.
    FilterState pad[G - 1];
    if constexpr (kPad) {
        static_assert(SameMathAlone<Kernel>::value, "a lane alone computes what it computes in a group");
        FilterScratch& scratch = filter_scratch();
        // With G = 4 and 6 lanes the remainder is 2, so two silent lanes bring the count to 8.
        // With 5 lanes the remainder is 1 and nothing is added.
        for (int i = 0; lanes.count % G > 1; ++i, ++lanes.count) {
            LaneIO& l = lanes.io[lanes.count];
            l.in = l.fm1 = l.fm2 = l.kbt = l.res = scratch.zeros;
            l.out[0] = l.out[1] = l.out[2] = l.out[3] = scratch.sink;
            lanes.st[lanes.count] = &pad[i];
        }
    }
    // Set after padding so that the table includes the silent lanes. It points into this frame, so
    // the kernel must not be run again after the return.
    k.st = lanes.st;
    if constexpr (W == G) run_lockstep<G>(k, lanes.io, lanes.count, frames, rows);
    else run_lockstep_wide<G, W>(k, lanes.io, lanes.count, frames, rows);
}

// ---------------------------------------------------------------- state-variable

struct SvfEngine : FactoryKernel<SvfEngine, 4> {
    using Real = float;
    static constexpr int kOuts = 1;
    // As the State Variable Filter: the same arithmetic for a lane alone.
    static constexpr bool kSameMathAlone = true;
    const float* row_c;
    const float* row_r;
    // Selects both the arithmetic and the stored pair set (svf_chm or svf_zdf), so the two
    // voicings never share integrators.
    bool chm;
    bool four;
    int response;

    // First-stage pair, then second-stage pair, of the voicing in use.
    float* slot(FilterState& f, int i) const { return (chm ? f.svf_chm : f.svf_zdf) + i; }
    template <class M, class V>
    void tick(Local<V>& L, V x, V mfm, V mkbt, V res, int f, V* y) {
        // Cutoff in Hz: the smoothed control times the FM factor, then times the keyboard factor.
        const V fc = mkbt * (mfm * row_c[f]);
        const SvfTuning<V> t = svf_tune<M>(row_r[f] + res, fc, sr, chm, four);
        const SvfOut<V> o = svf_first(chm, t, x, L.v[0], L.v[1]);
        // The two-pole path returns early, so the second-stage pair L.v[2] and L.v[3] goes back to
        // storage unchanged.
        if (!four) {
            y[0] = svf_pick(response, o, t.k);
            return;
        }
        // The first stage is picked with a factor of 1 and the k * sqrt2 factor is handed over for
        // the second stage, so it is not applied twice along the chain.
        const V in2 = svf_pick(response, o, splat<V>(1.0f));
        y[0] = svf_pick(response, svf_second(chm, t, in2, L.v[2], L.v[3]), t.k * kSqrt2);
    }
};

// ---------------------------------------------------------------- vintage ladder

struct VintageEngine : FactoryKernel<VintageEngine, 13> {
    using Real = double;
    static constexpr int kOuts = 1;
    // A lane alone takes the groups' approximations: a voice sounds the same
    // however many others play.
    static constexpr bool kSameMathAlone = true;
    const float* row_c;
    const float* row_r;
    const float* row_d;
    bool four;
    // The former arithmetic: the full tanh polynomial in groups and the
    // library functions for lanes alone.
    bool former = false;

    // Stages s0..s3, saturated t0..t2, delays d0..d5.
    float* slot(FilterState& f, int i) const {
        // Slots 0..3 are stages, 4..6 saturated values and 7..12 delays: slot 5 is
        // ladder_stage_tanh[1] and slot 12 is ladder_delay[5]. advance_as relies on the same
        // offsets.
        return i < 4 ? f.ladder_stage + i : i < 7 ? f.ladder_stage_tanh + (i - 4) : f.ladder_delay + (i - 7);
    }
    // What a frame's two passes need: the driven input, the integrator gain
    // and the feedback gain.
    template <class V>
    struct Tuning {
        V u, tune, fb;
    };
    // Picks the math set for the coefficients. advance makes the same choice, so both halves of a
    // sample always use matching functions.
    template <class M, class V>
    __attribute__((always_inline)) Tuning<V> tune(V x, V mfm, V mkbt, V res, int f) const {
        if (!former) return tune_as<M>(x, mfm, mkbt, res, f);
        if constexpr (Lanes<V>::kWidth == 1) return tune_as<LibMath>(x, mfm, mkbt, res, f);
        else return tune_as<ApproxMathFullTanh>(x, mfm, mkbt, res, f);
    }
    // Runs the sample with the tuning computed by tune; only this half changes the state in L.
    template <class M, class V>
    __attribute__((always_inline)) void advance(Local<V>& L, const Tuning<V>& tu, V* y) const {
        if (!former) return advance_as<M>(L, tu, y);
        if constexpr (Lanes<V>::kWidth == 1) advance_as<LibMath>(L, tu, y);
        else advance_as<ApproxMathFullTanh>(L, tu, y);
    }
    template <class M, class V>
    __attribute__((always_inline)) Tuning<V> tune_as(V x, V mfm, V mkbt, V res, int f) const {
        constexpr double kT = 2.5e-5;
        constexpr double kPiD = 3.141592653589793;
        const double srd = sr;
        // At 48 kHz the cutoff is held to 20..21600 Hz before the polynomials below see it.
        const V fc = limit_cutoff(mkbt * mfm * static_cast<double>(row_c[f]), 20.0, 0.45 * srd);
        const V r = vclamp(static_cast<double>(row_r[f]) + res, 0.0, 1.0);
        const V u = round_to_float(x * static_cast<double>(row_d[f]));
        const V n = fc / srd;
        // Polynomial correction of the cutoff, in terms of fc / sr. At fc / sr = 0.2 the factor is
        // about 1.004, so it is a fine adjustment.
        V ft = fc * (1.00198005 + n * (-0.184183254 + n * (2.01141505 + n * (-6.45710392 + n * 6.25265555))));
        ft = round_to_float(vmin(ft, splat<V>(0.49 * srd)));
        const V phi = ft / srd;
        const V warp = 0.9988 - 0.649 * phi + 0.4955 * phi * phi + 1.873 * phi * phi * phi;
        // phi is halved because advance_as makes two passes per sample, so each pass covers half a
        // sample period. Dividing by kT undoes the kT inside the tanh: for small signals the stage
        // gain is then just 1 - exp(...).
        const V tune = (1.0 - M::exp_d(-2.0 * kPiD * (phi / 2.0) * warp)) / kT;
        // Negative, so that adding fb * d[5] subtracts the feedback. At r = 1 and a very low
        // cutoff it is about -3.995, just short of the gain of 4 at which four equal linear poles
        // self-oscillate.
        const V fb =
            -0.999 * r *
            (3.99930254 +
             phi * (6.22760849 +
                    phi * (-4.99508835 + phi * (-46.0917456 + phi * (151.122782 + phi * (-317.045572 + phi * 259.820752))))));
        return {u, tune, fb};
    }
    // One sample as two identical passes over the four stages with the same input. Each stage
    // reads the fresh tanh of the stage before it, so the order of the lines matters.
    template <class M, class V>
    __attribute__((always_inline)) void advance_as(Local<V>& L, const Tuning<V>& tu, V* y) const {
        constexpr double kT = 2.5e-5;
        const V u = tu.u, tune = tu.tune, fb = tu.fb;
        V* s = L.v;
        V* t = L.v + 4;
        V* d = L.v + 7;
        for (int pass = 0; pass < 2; ++pass) {
            // d[5] still holds the feedback from the previous pass, which closes the loop without
            // solving for it.
            const V in = M::tanh_d((u + fb * d[5]) * kT);
            // t[0] is the previous pass's tanh of this stage; it is replaced only on the next
            // line, after it has been used.
            s[0] = d[0] + tune * (in - t[0]);
            t[0] = M::tanh_d(s[0] * kT);
            d[0] = s[0];
            s[1] = d[1] + tune * (t[0] - t[1]);
            t[1] = M::tanh_d(s[1] * kT);
            d[1] = s[1];
            s[2] = d[2] + tune * (t[1] - t[2]);
            t[2] = M::tanh_d(s[2] * kT);
            d[2] = s[2];
            // The last stage has no stored tanh, so it is taken again from its delayed value d[3].
            s[3] = d[3] + tune * (t[2] - M::tanh_d(d[3] * kT));
            d[3] = s[3];
            // Averages this pass's output with the last one, a half-pass delay in the loop. It
            // must come before d[4] is overwritten: with s[3] = 0.4 and d[4] = 0.2, d[5] becomes
            // 0.3 and then d[4] becomes 0.4.
            d[5] = (s[3] + d[4]) * 0.5;
            d[4] = s[3];
        }
        // Four poles take the averaged fourth stage; two poles take the second stage directly,
        // while all four stages still run in the feedback loop.
        y[0] = four ? d[5] : s[1];
        // The state lives in floats between samples.
        for (int i = 0; i < 4; ++i) s[i] = round_to_float(s[i]);
        // Rounding every slot here makes store lossless, so the result does not depend on where
        // blocks begin and end.
        for (int i = 0; i < 3; ++i) t[i] = round_to_float(t[i]);
        for (int i = 0; i < 6; ++i) d[i] = round_to_float(d[i]);
    }
};

// ---------------------------------------------------------------- cascades

struct CascadeEngine : FactoryKernel<CascadeEngine, 8> {
    using Real = float;
    static constexpr int kOuts = 1;
    const float* row_c;
    int count;
    bool lowpass;
    bool cheby;
    // Highest allowed cutoff in Hz, worked out by process_cascade_lockstep so that no section's
    // own frequency passes 0.35 of the sample rate.
    float limit;
    // Twice the section damping, the form zdf_coef takes; sized for the maximum of four sections.
    float damping2[4];
    float scale[4];
    float gain;

    // Band integrators of the four sections, then their low integrators.
    float* slot(FilterState& f, int i) const { return i < 4 ? f.cascade_ic1 + i : f.cascade_ic2 + (i - 4); }
    template <class M, class V>
    void tick(Local<V>& L, V x, V mfm, V mkbt, V res, int f, V* y) {
        const V fc = limit_cutoff(mkbt * mfm * row_c[f], 20.0f, limit);
        V u = x;
        V g = splat<V>(0.0f);
        // Butterworth sections share one corner frequency, so one tangent per frame serves them
        // all.
        if (!cheby) g = M::tan35(kSvfPi * fc / sr);
        for (int k = 0; k < count; ++k) {
            if (cheby) {
                // Chebyshev sections each have their own frequency: low-pass multiplies by the
                // scale and high-pass divides. A cutoff of 30 Hz with a scale of 0.5 gives 15 Hz
                // in low-pass, which is raised to 20.
                const V fk = vmax(lowpass ? fc * scale[k] : fc / scale[k], splat<V>(20.0f));
                g = M::tan35(kSvfPi * fk / sr);
            }
            const V d = splat<V>(damping2[k]);
            const SvfOut<V> o = zdf_section(u, L.v[k], L.v[4 + k], zdf_coef(g, d), d);
            // Each section feeds the next, so the sections' responses multiply.
            u = lowpass ? o.low : o.high;
        }
        y[0] = cheby ? gain * u : u;
    }
};

// ---------------------------------------------------------------- formant

// F1, F2, F3 of the vowels A, E, I, O, U.
constexpr float kFormantFreqs[5][3] = {
    {800.0f, 1150.0f, 2900.0f}, {400.0f, 1600.0f, 2700.0f}, {250.0f, 2300.0f, 3000.0f},
    {400.0f, 800.0f, 2600.0f},  {350.0f, 600.0f, 2700.0f}};

// Runs three band-pass sections in parallel on the same input, one per formant, and sums them.
// They share one damping value, and modulation shifts all three formants by the same ratio.
struct FormantEngine : FactoryKernel<FormantEngine, 6> {
    using Real = float;
    static constexpr int kOuts = 1;
    // Formant frequencies in Hz per frame, already blended between vowels by
    // process_formant_lockstep.
    const float* row_f[3];
    const float* row_r;

    float* slot(FilterState& f, int i) const { return i < 3 ? f.formant_ic1 + i : f.formant_ic2 + (i - 3); }
    template <class M, class V>
    void tick(Local<V>& L, V x, V mfm, V mkbt, V res, int f, V* y) {
        const V r = vclamp(row_r[f] + res, 0.0f, 0.99f);
        const V k = svf_damping<M>(r);
        const V mod = mkbt * mfm;
        V band[3];
        for (int n = 0; n < 3; ++n) {
            // Each formant is limited on its own, so strong upward modulation can push the higher
            // ones together at 0.35 of the sample rate.
            const V fn = limit_cutoff(mod * row_f[n][f], 20.0f, 0.35f * sr);
            const V g = M::tan35(kSvfPi * fn / sr);
            band[n] = zdf_section(x, L.v[n], L.v[3 + n], zdf_coef(g, k), k).band;
        }
        // A state-variable band output peaks at 1 / k, so scaling by k keeps each peak near 1
        // whatever the resonance.
        const V s = k * band[0] + k * band[1] + k * band[2];
        // Make-up gain in dB: 0 up to r = 0.2, then 11 dB per unit, held at 5. At r = 0.5 it is
        // 3.3 dB, and the cap is reached near r = 0.65.
        const V d = vclamp((r - 0.2f) * 11.0f, 0.0f, 5.0f);
        // 0.1151 is ln(10) / 20, so the exponential turns dB into a linear factor; 5 dB gives
        // about 1.78.
        y[0] = M::exp(0.115129254758358f * d) * s;
    }
};

// ---------------------------------------------------------------- tilt

struct TiltEngine : FactoryKernel<TiltEngine, 1> {
    using Real = float;
    static constexpr int kOuts = 1;
    const float* row_c;
    // Linear gains minus 1 for the low and high bands, so that a value of 0 leaves its band alone.
    const float* row_lg;
    const float* row_hg;

    float* slot(FilterState& f, int) const { return &f.tilt_lp; }
    template <class M, class V>
    void tick(Local<V>& L, V x, V mfm, V mkbt, V res, int f, V* y) {
        const V fc = limit_cutoff(mkbt * mfm * row_c[f], 20.0f, 0.45f * sr);
        const V g = M::tan45(kSvfPi * fc / sr);
        V& lp = L.v[0];
        // Trapezoidal one-pole: v is half the change of the integrator, added once for the output
        // and again for the state.
        const V v = g / (1.0f + g) * (x - lp);
        const V low = lp + v;
        lp = low + v;
        // The high band is whatever the low-pass leaves, so the two always add up to x and zero
        // gains return x unchanged.
        const V high = x - low;
        y[0] = x + row_lg[f] * low + row_hg[f] * high;
    }
};

// ---------------------------------------------------------------- one-pole

struct OnepoleEngine : FactoryKernel<OnepoleEngine, 2> {
    using Real = float;
    static constexpr int kOuts = 1;
    const float* row_c;
    // Type 22 is mode 0, the low-pass; any value other than 1 or 2 lands there as well.
    int mode;  // 1 high-pass, 2 all-pass, else low-pass

    // onepole_s has two meanings: the integrator state for low-pass and high-pass, and the
    // previous output for all-pass.
    float* slot(FilterState& f, int i) const { return i == 0 ? &f.onepole_s : &f.onepole_x1; }
    template <class M, class V>
    void tick(Local<V>& L, V x, V mfm, V mkbt, V res, int f, V* y) {
        // The floor is 10 Hz here, lower than the 20 Hz of the other engines.
        const V fc = limit_cutoff(mkbt * mfm * row_c[f], 10.0f, 0.45f * sr);
        const V g = M::tan45(kSvfPi * fc / sr);
        V& s1 = L.v[0];
        V& x1 = L.v[1];
        if (mode == 2) {
            // The coefficient runs from near -1 at low cutoffs up through 0 at a quarter of the
            // sample rate, where the filter becomes a plain one-sample delay.
            const V a = (g - 1.0f) / (g + 1.0f);
            // Direct form: previous input x1 and previous output s1. Both must be read before the
            // next two lines replace them.
            y[0] = a * x + x1 - a * s1;
            x1 = x;
            s1 = y[0];
            return;
        }
        const V v = g / (1.0f + g) * (x - s1);
        const V low = s1 + v;
        s1 = low + v;
        y[0] = mode == 1 ? x - low : low;
    }
};

}  // namespace

void RBJBiquad::process_svf_lockstep(int frames, float sr) {
    if (frames < 1) return;
    const RowFill own[] = {{&sv_cutoff, kRowC}, {&sv_resonance, kRowR}};
    const FrameRows rows = fill_rows(*this, frames, sr, own);
    const int type = filter_type.load(std::memory_order_relaxed);
    SvfEngine k;
    k.sr = sr;
    k.row_c = scratch_row(kRowC);
    k.row_r = scratch_row(kRowR);
    // The lowest bit of the Type is the voicing and the rest is the response: Type 5 gives chm =
    // true and response 2.
    k.chm = (type & 1) != 0;
    k.response = type >> 1;
    k.four = sv_poles.load(std::memory_order_relaxed) >= 4;
    run_factory<8>(*this, k, frames, rows);
}

void RBJBiquad::process_ladder_vintage(int frames, float sr) {
    if (frames < 1) return;
    const RowFill own[] = {{&ladder_cutoff, kRowC}, {&ladder_resonance, kRowR}, {&ladder_drive, kRowD}};
    const FrameRows rows = fill_rows(*this, frames, sr, own);
    VintageEngine k;
    k.sr = sr;
    k.row_c = scratch_row(kRowC);
    k.row_r = scratch_row(kRowR);
    k.row_d = scratch_row(kRowD);
    // ladder_poles holds 2 * n, so 4 and above mean the four-pole tap and 2 means the two-pole
    // one.
    k.four = ladder_poles.load(std::memory_order_relaxed) > 3;
    k.former = ladder_former_;
    // Groups of four lanes, two groups side by side while eight remain.
    // Two or more lanes past the last group fill one more group (the former
    // arithmetic ran them alone with the library functions).
    if (ladder_former_) run_factory<4, 8>(*this, k, frames, rows);
    else if (ladder_groups_apart_) run_factory<4, 4, true>(*this, k, frames, rows);
    else run_factory<4, 8, true>(*this, k, frames, rows);
}

void RBJBiquad::process_cascade_lockstep(int frames, float sr) {
    if (frames < 1) return;
    const int type = filter_type.load(std::memory_order_relaxed);
    CascadeEngine k;
    k.sr = sr;
    k.cheby = type >= 17;
    k.lowpass = type == 15 || type == 17;
    // Bounds the loop to the four-entry arrays of the kernel and guarantees at least one section.
    k.count = std::clamp(section_count, 1, 4);
    k.gain = section_gain;
    float smax = 0.0f, smin = 0.0f;
    for (int i = 0; i < k.count; ++i) {
        k.damping2[i] = 2.0f * section_damping[i];
        k.scale[i] = section_freq_scale[i];
        // The first section seeds both extremes, so the zeros they start from never take part.
        smax = i == 0 ? k.scale[i] : std::max(smax, k.scale[i]);
        smin = i == 0 ? k.scale[i] : std::min(smin, k.scale[i]);
    }
    // Low-pass needs fc * scale <= base for the largest scale, high-pass fc / scale <= base for
    // the smallest. At 48 kHz base is 16800, and a high-pass with a smallest scale of 0.5 is
    // limited to 8400 Hz.
    const float base = 0.35f * sr;
    if (!k.cheby) k.limit = base;
    else if (k.lowpass) k.limit = base / std::max(1.0f, smax);
    else k.limit = smin > 0.0f ? base * smin : base;
    // Only the cutoff of the family in use is stepped; the other keeps its place until its Type is
    // chosen.
    const RowFill own[] = {{k.cheby ? &cheby_cutoff : &butter_cutoff, kRowC}};
    const FrameRows rows = fill_rows(*this, frames, sr, own);
    k.row_c = scratch_row(kRowC);
    run_factory<8>(*this, k, frames, rows);
}

void RBJBiquad::process_formant_lockstep(int frames, float sr) {
    if (frames < 1) return;
    const RowFill own[] = {{&formant_vowel, kRowT}, {&formant_resonance, kRowR}};
    const FrameRows rows = fill_rows(*this, frames, sr, own);
    float(&row)[FilterScratch::kRows][kMaxFrames] = filter_scratch().row;
    for (int i = 0; i < frames; ++i) {
        const float v = row[kRowT][i];
        // v = 2.25 gives a = 2, j = 3 and phi = 0.25, so F1 is 0.75 * 250 + 0.25 * 400 = 287.5 Hz.
        // At v = 4 both indices are 4 and phi is 0, which keeps j inside the table.
        const int a = std::clamp(static_cast<int>(v), 0, 4);
        const int j = std::min(a, 3) + 1;
        const float phi = v - static_cast<float>(a);
        for (int n = 0; n < 3; ++n)
            row[kRowF0 + n][i] = (1.0f - phi) * kFormantFreqs[a][n] + phi * kFormantFreqs[j][n];
    }
    FormantEngine k;
    k.sr = sr;
    // Relies on kRowF0, kRowF1 and kRowF2 being consecutive in FactoryRow.
    for (int n = 0; n < 3; ++n) k.row_f[n] = row[kRowF0 + n];
    k.row_r = row[kRowR];
    run_factory<8>(*this, k, frames, rows);
}

void RBJBiquad::process_tilt_lockstep(int frames, float sr) {
    if (frames < 1) return;
    const RowFill own[] = {{&tilt_cutoff, kRowC}, {&tilt_amount, kRowT}};
    const FrameRows rows = fill_rows(*this, frames, sr, own);
    float(&row)[FilterScratch::kRows][kMaxFrames] = filter_scratch().row;
    for (int i = 0; i < frames; ++i) {
        const float t = row[kRowT][i];
        // Full tilt is 6 dB each way: t = 1 stores about -0.499 for the lows and 0.995 for the
        // highs. The powers are taken once per frame and shared by all lanes.
        row[kRowLg][i] = std::pow(10.0f, -6.0f * t / 20.0f) - 1.0f;
        row[kRowHg][i] = std::pow(10.0f, 6.0f * t / 20.0f) - 1.0f;
    }
    TiltEngine k;
    k.sr = sr;
    k.row_c = row[kRowC];
    k.row_lg = row[kRowLg];
    k.row_hg = row[kRowHg];
    run_factory<8>(*this, k, frames, rows);
}

void RBJBiquad::process_onepole_lockstep(int frames, float sr) {
    if (frames < 1) return;
    const RowFill own[] = {{&onepole_cutoff, kRowC}};
    const FrameRows rows = fill_rows(*this, frames, sr, own);
    OnepoleEngine k;
    k.sr = sr;
    k.row_c = scratch_row(kRowC);
    // Types 22, 23 and 24 become modes 0, 1 and 2: low-pass, high-pass and all-pass.
    k.mode = filter_type.load(std::memory_order_relaxed) - 22;
    run_factory<8>(*this, k, frames, rows);
}

}  // namespace tovra
