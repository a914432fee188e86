/*
 * Sums the input voices into one mono or stereo signal, filters it through a cascade of peaking
 * biquads or a chain of one-pole stages, and crossfades the result with the dry input by Power.
 * After construction, application-thread calls only set smoother targets, store atomics or raise
 * requests. process() takes those requests first, so band frequencies and filter memory are
 * rewritten on the render thread, then gathers the input, handles bypass and hands the block to
 * run_bands or run_bracket by active_type_. Filter memory lives in members between blocks and is
 * zeroed on a configure, a panic or a bypassed block.
 */
#include "modules/effects/graphic_eq.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {

struct Layout {
    int bands;
    float q;
    float freq[GraphicEQ3::kBands];
};
// Indexed by Type, so the rows keep the order k3Band, k5Band, k8Band. run_bands repeats the band
// counts 3, 5 and 8 and has to change together with this table.
constexpr Layout kLayoutTable[GraphicEQ3::kLayouts] = {
    {3, 1.0f, {250.0f, 1000.0f, 4000.0f}},
    {5, 1.414f, {100.0f, 300.0f, 1000.0f, 3000.0f, 10000.0f}},
    {8, 1.414f, {63.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f}},
};

// Parameter index - 2 -> (layout, band), in the order of the catalogue's
// interleaved gain knobs.
constexpr int kGainRoute[16][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2},
                                   {2, 2}, {1, 3}, {2, 3}, {1, 4}, {2, 4}, {2, 5}, {2, 6}, {2, 7}};

// For +24 dB, A = 2^1.993 = 3.98; the peaking filter's gain at its centre is A squared, about
// 15.85.
constexpr float kDbToLog2Amp40 = 0.0830482f;  // log2(10) / 40: A = 2^(G x this) = 10^(G / 40)
// Compared with the gain last turned into coefficients, not the last one seen, so a slow glide's
// tiny steps add up until they cross it.
constexpr float kGainEpsilonDb = 0.0001f;
// Gains far outside the catalogue's +-24 dB are held here so the
// coefficients stay finite.
constexpr float kGainLimitDb = 48.0f;
// A band angle at or beyond Nyquist (only at rates below about 20.4 kHz)
// would put the poles outside the unit circle; it is held just below.
constexpr double kMaxBandAngle = 0.98 * M_PI;
constexpr float kBracketMinHz = 20.0f;
// At 48 kHz this holds both cutoffs to 16800 Hz, so the default low-pass target of 20000 Hz is
// lowered to that.
constexpr float kBracketMaxRatio = 0.35f;

// Maps the choice 0..7 to 1..8 stages and holds anything outside: -3 gives 1, 12 gives 8. The
// result indexes the stage state arrays, so it must not exceed kMaxStages.
inline int stage_count(float v) {
    const int t = param_truncate(v);
    return t < 0 ? 1 : (t > 7 ? 7 : t) + 1;
}

// One one-pole TPT stage: returns the stage's low-pass output.
inline float tpt_lowpass(float x, float g, float& s) {
    // g is already t / (1 + t), which solves the trapezoidal integrator without iteration. With g
    // = 0.5, s = 0 and x = 1: v = 0.5, the output is 0.5 and s becomes 1, so the next output for x
    // = 1 is 1.
    const float v = g * (x - s);
    const float lp = s + v;
    s = lp + v;
    return lp;
}

// The transposed direct form II biquad.
struct Tdf2 {
    float b0, b1, b2, a1, a2;
    float run(float x, float& z1, float& z2) const {
        const float y = b0 * x + z1;
        // z1 takes the previous frame's z2, so it has to be updated before z2 is overwritten.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

}  // namespace

// Parameter 11 reads entry 9, {1, 3}: the 3000 Hz band of the five-band layout. On false, layout
// and band are left untouched.
bool GraphicEQ3::gain_slot(int index, int& layout, int& band) {
    if (index < kFirstGain || index > kLastGain) return false;
    layout = kGainRoute[index - kFirstGain][0];
    band = kGainRoute[index - kFirstGain][1];
    return true;
}

// Works in two levels: sine and cosine are renewed only when the frequency or rate changes, the
// gain-dependent part when the gain has moved enough or recompute is set. This keeps per-sample
// calls cheap for bands at rest.
void GraphicEQ3::Band::update(float gain_db, float sr) {
    if (freq != cached_freq || sr != cached_sr) {
        double w = 2.0 * M_PI * static_cast<double>(freq) / static_cast<double>(sr);
        if (w > kMaxBandAngle) w = kMaxBandAngle;
        sin_w = static_cast<float>(std::sin(w));
        cos_w = static_cast<float>(std::cos(w));
        cached_freq = freq;
        cached_sr = sr;
        recompute = true;
    }
    if (std::fabs(gain_db - cached_gain) < kGainEpsilonDb && !recompute) return;
    const float a = std::exp2(gain_db * kDbToLog2Amp40);
    // The gain enters as alpha x A above and alpha / A below, so at 0 dB (A = 1) numerator and
    // denominator are equal and the band passes its input unchanged. Dividing by a0 means a0 need
    // not be stored.
    const float alpha = sin_w / (2.0f * q);
    const float a0 = 1.0f + alpha / a;
    b0 = (1.0f + alpha * a) / a0;
    b1 = -2.0f * cos_w / a0;
    b2 = (1.0f - alpha * a) / a0;
    a1 = -2.0f * cos_w / a0;
    a2 = (1.0f - alpha / a) / a0;
    cached_gain = gain_db;
    recompute = false;
}

// run_bracket limits f before calling; at 0.35 of the rate t is about 1.96 and G about 0.66, well
// away from the tangent's pole at half the rate.
float GraphicEQ3::StageCoef::get(float f, float rate) {
    if (f != freq || rate != sr) {
        freq = f;
        sr = rate;
        const float t = std::tan(static_cast<float>(M_PI) * f / rate);
        g = t / (1.0f + t);
    }
    return g;
}

GraphicEQ3::GraphicEQ3() {
    type_id = 170;
    is_poly = false;
    has_tail = true;
    for (int b = 0; b < kLayoutTable[k3Band].bands; ++b) {
        bands_[b].freq = kLayoutTable[k3Band].freq[b];
        bands_[b].q = kLayoutTable[k3Band].q;
    }
}

void GraphicEQ3::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    int layout = 0, band = 0;
    if (gain_slot(index, layout, band)) {
        gains_[layout][band].set(fx::clamp_to(value, -kGainLimitDb, kGainLimitDb));
        return;
    }
    switch (index) {
        case kPower: power_.set(value); break;
        case kType: {
            // Types outside the four are taken as the nearest one.
            const int t = param_truncate(value);
            const int type = t < k3Band ? k3Band : (t > kBracket ? kBracket : t);
            // Compared with the last requested type, so repeating the current choice does not
            // clear the filters and cause a break in the sound.
            if (type != type_.load()) configure(type);
            break;
        }
        case kHpFreq: hp_freq_.set(value); break;
        case kHpPoles: hp_stages_.store(stage_count(value)); break;
        case kLpFreq: lp_freq_.set(value); break;
        case kLpPoles: lp_stages_.store(stage_count(value)); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        default: break;
    }
}

void GraphicEQ3::configure(int type) {
    // The type is stored before the request is raised; in the other order a block could take the
    // request and still apply the old type.
    type_.store(type);
    configure_.raise();
}

void GraphicEQ3::panic() { reset_.raise(); }

// Band::clear also sets recompute, so the next update() rebuilds the coefficients even if the gain
// has not changed.
void GraphicEQ3::clear_filters() {
    for (Band& b : bands_) b.clear();
    for (int k = 0; k < kMaxStages; ++k) hp_l_[k] = hp_r_[k] = lp_l_[k] = lp_r_[k] = 0.0f;
}

void GraphicEQ3::apply_configure(int type) {
    active_type_ = type;
    // configure() accepts any integer, so the range is tested before the table is indexed. Bracket
    // leaves the band frequencies alone, and update() notices changed ones through cached_freq.
    if (type >= k3Band && type <= k8Band) {
        const Layout& l = kLayoutTable[type];
        for (int b = 0; b < l.bands; ++b) {
            bands_[b].freq = l.freq[b];
            bands_[b].q = l.q;
        }
    }
    clear_filters();
}

void GraphicEQ3::process(int frames, float sample_rate) {
    if (configure_.take()) apply_configure(type_.load());
    if (reset_.take()) {
        // Gains of all three layouts are snapped, including those not playing, so a later Type
        // change does not start with an old glide.
        fx::snap_currents(power_.power, hp_freq_, lp_freq_);
        for (auto& layout : gains_)
            for (SmoothedParameter& g : layout) fx::snap_currents(g);
        clear_filters();
    }
    frames = clamp_block_frames(frames);
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    fx::gather_voice0(*this, 0, frames, x_l_);
    if (stereo) fx::gather_voice0(*this, 1, frames, x_r_);

    if (power_.bypassed()) {
        clear_filters();
        float* out_l = output_row(*this, 0, 0);
        float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_l_[i];
            if (out_r) out_r[i] = x_r_[i];
        }
        return;
    }
    // The negated test also turns away a NaN rate. Leaving when the left output row is absent lets
    // the settled path of run_bands write it without a check.
    if (frames < 1 || !(sample_rate > 0.0f) || !output_row(*this, 0, 0)) return;
    if (active_type_ == kBracket) run_bracket(frames, sample_rate, stereo);
    else run_bands(frames, sample_rate, stereo);
}

void GraphicEQ3::run_bands(int frames, float sr, bool stereo) {
    // Out-of-range types fall to the nearest layout here, and count follows the same rule. Only
    // the active layout's gains advance; a gain set in another layout starts gliding once that
    // layout plays.
    const int layout = active_type_ < k3Band ? k3Band : (active_type_ > k8Band ? k8Band : active_type_);
    const int count = active_type_ < 1 ? 3 : (active_type_ == 1 ? 5 : 8);
    SmoothedParameter* gains = gains_[layout];
    SmoothedParameter& pw = power_.power;
    bool moving = !pw.settled();
    for (int b = 0; b < count; ++b) moving = moving || !gains[b].settled();

    // The settled path relies on this single update for its coefficients; the moving path updates
    // again for each frame.
    for (int b = 0; b < count; ++b) bands_[b].update(gains[b].current, sr);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;

    if (!moving) {
        // Constant coefficients: each band runs over the whole block in turn,
        // which gives the same samples as band after band per frame.
        float* yl = out_l;
        float* yr = out_r ? out_r : x_r_;
        // The filters take the input bounded to +-1e6 (an overflowed sum
        // cannot latch into their state); the dry blend takes it as it is.
        for (int i = 0; i < frames; ++i) yl[i] = bounded_sample(x_l_[i]);
        if (stereo && yr != x_r_)
            for (int i = 0; i < frames; ++i) yr[i] = bounded_sample(x_r_[i]);
        for (int b = 0; b < count; ++b) {
            Band& bd = bands_[b];
            const Tdf2 f{bd.b0, bd.b1, bd.b2, bd.a1, bd.a2};
            float z1 = bd.zl1, z2 = bd.zl2;
            for (int i = 0; i < frames; ++i) yl[i] = f.run(yl[i], z1, z2);
            bd.zl1 = z1;
            bd.zl2 = z2;
            if (!stereo) continue;
            z1 = bd.zr1;
            z2 = bd.zr2;
            for (int i = 0; i < frames; ++i) yr[i] = f.run(yr[i], z1, z2);
            bd.zr1 = z1;
            bd.zr2 = z2;
        }
        // At full Power the filtered rows already are the output, so the mix is skipped.
        const float p = pw.current;
        if (p != 1.0f) {
            for (int i = 0; i < frames; ++i) yl[i] = yl[i] * p + x_l_[i] * (1.0f - p);
            if (stereo)
                for (int i = 0; i < frames; ++i) yr[i] = yr[i] * p + x_r_[i] * (1.0f - p);
        }
        return;
    }

    const float c = smoothing_coef(sr);
    pw.prepare(sr, c);
    for (int b = 0; b < count; ++b) gains[b].prepare(sr, c);
    for (int i = 0; i < frames; ++i) {
        const float p = pw.advance();
        // Each frame has its own gain, so the bands run one after another within the frame here;
        // running a band over the whole block would need a stored coefficient set per frame.
        for (int b = 0; b < count; ++b) bands_[b].update(gains[b].advance(), sr);
        float yl = bounded_sample(x_l_[i]);
        float yr = stereo ? bounded_sample(x_r_[i]) : 0.0f;
        for (int b = 0; b < count; ++b) {
            Band& bd = bands_[b];
            const Tdf2 f{bd.b0, bd.b1, bd.b2, bd.a1, bd.a2};
            yl = f.run(yl, bd.zl1, bd.zl2);
            if (stereo) yr = f.run(yr, bd.zr1, bd.zr2);
        }
        if (out_l) out_l[i] = yl * p + x_l_[i] * (1.0f - p);
        if (out_r) out_r[i] = yr * p + x_r_[i] * (1.0f - p);
    }
}

void GraphicEQ3::run_bracket(int frames, float sr, bool stereo) {
    SmoothedParameter& pw = power_.power;
    const bool moving = !fx::all_settled(pw, hp_freq_, lp_freq_);
    const int nh = hp_stages_.load();
    const int nl = lp_stages_.load();
    const float top = kBracketMaxRatio * sr;
    float gh = 0.0f, gl = 0.0f;
    // The high-pass cutoff is limited first because it is the floor of the low-pass: with 5000 Hz
    // and 1000 Hz set, both run at 5000 Hz and the passband cannot invert.
    auto coefficients = [&]() {
        float fh = hp_freq_.current;
        fh = fh > top ? top : fh;
        fh = fh < kBracketMinHz ? kBracketMinHz : fh;
        float fl = lp_freq_.current;
        fl = fl < fh ? fh : (fl > top ? top : fl);
        gh = hp_coef_.get(fh, sr);
        gl = lp_coef_.get(fl, sr);
    };
    if (moving) fx::prepare_smoothers(sr, pw, hp_freq_, lp_freq_);
    // Needed when nothing is moving, since the loop then never calls it. StageCoef keeps the
    // tangent from being computed again for an unchanged cutoff.
    coefficients();
    float* out_l = output_row(*this, 0, 0);
    float* out_r = stereo ? output_row(*this, 1, 0) : nullptr;
    auto chain = [&](float x, float* hs, float* ls) {
        x = bounded_sample(x);
        // A high-pass stage is the input minus its own low-pass, so both halves of the chain share
        // one kernel. Each stage needs its own state slot, and left and right pass separate
        // arrays.
        for (int k = 0; k < nh; ++k) x -= tpt_lowpass(x, gh, hs[k]);
        for (int k = 0; k < nl; ++k) x = tpt_lowpass(x, gl, ls[k]);
        return x;
    };
    for (int i = 0; i < frames; ++i) {
        if (moving) {
            fx::advance_smoothers(pw, hp_freq_, lp_freq_);
            coefficients();
        }
        const float p = pw.current;
        const float xl = x_l_[i];
        const float yl = chain(xl, hp_l_, lp_l_);
        if (out_l) out_l[i] = yl * p + xl * (1.0f - p);
        if (stereo) {
            const float xr = x_r_[i];
            // The right chain runs even without a right output row, so its state stays in step
            // with the left.
            const float yr = chain(xr, hp_r_, lp_r_);
            if (out_r) out_r[i] = yr * p + xr * (1.0f - p);
        }
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(GraphicEQ3) { return new GraphicEQ3(); }
