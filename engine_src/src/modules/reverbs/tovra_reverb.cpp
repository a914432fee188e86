#include "modules/reverbs/tovra_reverb.h"

#include <algorithm>
#include <cmath>

#include "dsp/float8.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

TovraReverbStereo::TovraReverbStereo() {
    type_id = 287;
    input_rows_read_only = true;
    is_poly = false;
    has_tail = true;
}

SmoothedParameter* TovraReverbStereo::param_smoother(int index) {
    using namespace reverb;
    switch (index) {
        case 0: return &power_.power;
        case 2: return &horizon_.size_;
        case 3: return &tovra_.pre_ms_;
        case 4: return &plate_.pre_ms_;
        case 5: return &spring_.tension_;
        case 6: return &zimmer_.pre_ms_;
        case 7: return &horizon_.decay_;
        case 8: return &tovra_.size_;
        case 9: return &plate_.decay_;
        case 10: return &spring_.boing_;
        case 11: return &zimmer_.size_;
        case 12: return &horizon_.mod_;
        case 13: return &tovra_.decay_;
        case 14: return &plate_.damp_;
        case 15: return &spring_.decay_;
        case 16: return &zimmer_.decay_;
        case 17: return &horizon_.mix_;
        case 18: return &tovra_.diffuse_;
        case 19: return &plate_.mix_;
        case 21: return &zimmer_.diffuse_;
        case 22: return &tovra_.damp_;
        case 23: return &spring_.mix_;
        case 24: return &zimmer_.damp_;
        case 25: return &tovra_.hi_cut_;
        case 26: return &zimmer_.hi_cut_;
        case 27: return &tovra_.lf_cut_;
        case 28: return &zimmer_.lo_shelf_;
        case 29: return &tovra_.mod_depth_;
        case 30: return &zimmer_.mod_;
        case 31: return &tovra_.mod_rate_;
        case 32: return &zimmer_.fb_;
        case 33: return &tovra_.mix_;
        case 34: return &zimmer_.mix_;
        case 35: return &zimmer_.reverb_;
        default: return nullptr;
    }
}

void TovraReverbStereo::set_param(int index, float value) {
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(kParams)) return;
    if (index == 1 || index == 20) {
        const int hi = index == 1 ? 4 : 2;
        int v = param_truncate(value);
        if (v > hi) v = hi;
        if (v < 0) v = 0;
        (index == 1 ? mode_ : spring_.type_).store(v);
        return;
    }
    if (!std::isfinite(value)) return;
    if (SmoothedParameter* s = param_smoother(index)) {
        s->set(value);
        targets_moved_.fetch_add(1, std::memory_order_relaxed);
    }
}

void TovraReverbStereo::panic() { reset_.raise(); }

void TovraReverbStereo::reset_state() {
    horizon_.reset();
    tovra_.reset();
    plate_.reset();
    spring_.reset();
    zimmer_.reset();
    shared_.lfo_phase = 0.0f;
}

template <class Alg>
void TovraReverbStereo::run(Alg& alg, float wet_gain, int frames, float sr, bool active, float* out_l,
                            float* out_r) {
    if (!active) {
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = x_l_[i];
            if (out_r) out_r[i] = x_r_[i];
            alg.bypass_step();
            alg.advance(sr, shared_);
        }
        return;
    }
    const float coef = smoothing_coef(sr);
    power_.power.prepare(sr, coef);
    alg.each_param([&](SmoothedParameter& s) { s.prepare(sr, coef); });
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        alg.each_param([](SmoothedParameter& s) { s.advance(); });
        const float xl = x_l_[i];
        const float xr = x_r_[i];
        float ol = xl;
        float orr = xr;
        if (p < fx::kPowerSilentLevel) {
            alg.bypass_step();
        } else {
            float wl, wr;
            alg.step(xl, xr, sr, shared_, wl, wr);
            mix_frame(p, alg.mix_.current, xl, xr, wl, wr, wet_gain, ol, orr);
        }
        if (out_l) out_l[i] = ol;
        if (out_r) out_r[i] = orr;
        alg.advance(sr, shared_);
    }
}

bool TovraReverbStereo::mix_frame(float p, float m, float xl, float xr, float wl, float wr, float wet_gain,
                                  float& ol, float& orr) {
    wl *= wet_gain;
    wr *= wet_gain;
    ol = (1.0f - p) * xl + p * ((1.0f - m) * xl + m * wl);
    orr = (1.0f - p) * xr + p * ((1.0f - m) * xr + m * wr);
    if (!fx::is_finite_sample(ol) || !fx::is_finite_sample(orr) || std::fabs(ol) > kGuardLimit ||
        std::fabs(orr) > kGuardLimit) {
        reset_state();
        ++guard_trips_;
        ol = xl;
        orr = xr;
        return false;
    }
    return true;
}

// mix_frame for frames 0 .. n - 1, eight at a time, up to the first frame
// whose output would trip the guard: that frame and the ones after it are
// left to mix_frame. Returns the count of frames written.
int TovraReverbStereo::mix_run(const float* p, const float* m, const float* xl, const float* xr, const float* wl,
                               const float* wr, int n, float wet_gain, float* out_l, float* out_r) {
    int f = 0;
    for (; f + 8 <= n; f += 8) {
        const F8 pv = load8(p + f), mv = load8(m + f), l = load8(xl + f), r = load8(xr + f);
        const F8 ol = (1.0f - pv) * l + pv * ((1.0f - mv) * l + mv * (load8(wl + f) * wet_gain));
        const F8 orr = (1.0f - pv) * r + pv * ((1.0f - mv) * r + mv * (load8(wr + f) * wet_gain));
        // Within the limit (NaN and infinities are not): kept.
        const F8 lim = splat8(kGuardLimit);
        const I8 kept = ((F8)((I8)ol & INT32_MAX) <= lim) & ((F8)((I8)orr & INT32_MAX) <= lim);
        if (__builtin_ia32_movmskps256((F8)kept) != 0xFF) break;
        if (out_l) store8(out_l + f, ol);
        if (out_r) store8(out_r + f, orr);
    }
    return f;
}

// As run(): the smoothers step frame by frame into rows first (nothing the
// algorithm does moves them), then each run of active frames takes its steps
// together. A guard trip clears the algorithm, so the frames after it are
// stepped again from the cleared state.
void TovraReverbStereo::run_tovra(float wet_gain, int frames, float sr, bool active, float* out_l,
                                  float* out_r) {
    if (!active) {
        run(tovra_, wet_gain, frames, sr, false, out_l, out_r);
        return;
    }
    using reverb::TovraState;
    const float coef = smoothing_coef(sr);
    power_.power.prepare(sr, coef);
    tovra_.each_param([&](SmoothedParameter& s) { s.prepare(sr, coef); });
    float* p = tovra_rows_.p;
    float* mix = tovra_rows_.mix;
    float* wl = tovra_rows_.wl;
    float* wr = tovra_rows_.wr;
    reverb::TovraFrame* fr = tovra_rows_.fr;
    for (int c0 = 0; c0 < frames; c0 += TovraState::kRun) {
        const int n = std::min(TovraState::kRun, frames - c0);
        // While the last step left every smoother at its target and no
        // target has moved since (a target may move at any frame), a step
        // leaves them there: the frame's values are the previous frame's.
        bool still = false;
        uint32_t seen = 0;
        int fresh = 0;  // the last frame whose values were stepped
        for (int i = 0; i < n; ++i) {
            const uint32_t moved = targets_moved_.load(std::memory_order_relaxed);
            if (still && moved == seen) {
                p[i] = p[i - 1];
                fr[i] = fr[i - 1];
                mix[i] = mix[i - 1];
                continue;
            }
            fresh = i;
            seen = moved;
            p[i] = power_.power.advance();
            tovra_.each_param([](SmoothedParameter& s) { s.advance(); });
            fr[i] = tovra_.frame_now();
            mix[i] = tovra_.mix_.current;
            still = power_.power.settled();
            tovra_.each_param([&](SmoothedParameter& s) { still = still && s.settled(); });
        }
        for (int i = 0; i < n;) {
            const int f0 = c0 + i;
            if (p[i] < fx::kPowerSilentLevel) {
                if (out_l) out_l[f0] = x_l_[f0];
                if (out_r) out_r[f0] = x_r_[f0];
                tovra_.bypass_step();
                tovra_.advance(sr, shared_);
                ++i;
                continue;
            }
            int j = i + 1;
            // Eight frames at a time while all eight are audible.
            while (j + 8 <= n && __builtin_ia32_movmskps256((F8)(load8(p + j) >= splat8(fx::kPowerSilentLevel))) == 0xFF)
                j += 8;
            while (j < n && p[j] >= fx::kPowerSilentLevel) ++j;
            tovra_.step_run(fr + i, x_l_ + f0, x_r_ + f0, j - i, fresh <= i, sr, shared_, wl + i, wr + i);
            int t = i + mix_run(p + i, mix + i, x_l_ + f0, x_r_ + f0, wl + i, wr + i, j - i, wet_gain,
                                out_l ? out_l + f0 : nullptr, out_r ? out_r + f0 : nullptr);
            for (; t < j; ++t) {
                const int f = c0 + t;
                float ol, orr;
                const bool kept = mix_frame(p[t], mix[t], x_l_[f], x_r_[f], wl[t], wr[t], wet_gain, ol, orr);
                if (out_l) out_l[f] = ol;
                if (out_r) out_r[f] = orr;
                tovra_.advance(sr, shared_);
                if (!kept) break;
            }
            i = t < j ? t + 1 : j;
        }
    }
}

void TovraReverbStereo::process(int frames, float sample_rate) {
    if (reset_.take()) {
        reset_state();
        each_smoother([](SmoothedParameter& s) { s.current = s.get_target(); });
    }
    frames = clamp_block_frames(frames);
    if (!(sample_rate > 0.0f)) return;
    const int32_t mode = mode_.load();
    const bool active = !power_.bypassed();
    shared_.rate_scale = sample_rate > 96000.0f ? sample_rate / 96000.0f : 1.0f;
    if (active) {
        switch (mode) {
            case kZimmer: zimmer_.prepare_block(sample_rate, shared_); break;
            case kTovra: tovra_.prepare_block(sample_rate, shared_); break;
            case kSpring: spring_.prepare_block(sample_rate, shared_); break;
            case kPlate: plate_.prepare_block(sample_rate, shared_); break;
            default: horizon_.prepare_block(sample_rate, shared_); break;
        }
    }
    if (frames < 1) return;
    fx::gather_voice0(*this, 0, frames, x_l_);
    fx::gather_voice0(*this, 1, frames, x_r_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);
    // The pre-delay holds the first reflections back: the output may stay
    // silent that long after the input fell silent and still sound.
    float pre_ms = 0.0f;
    if (active) {
        if (mode == kZimmer) pre_ms = zimmer_.pre_ms_.current;
        else if (mode == kTovra) pre_ms = tovra_.pre_ms_.current;
        else if (mode == kPlate) pre_ms = plate_.pre_ms_.current;
    }
    tail_gap_ms = std::min(std::max(pre_ms, 0.0f), 1000.0f) + 50.0f;
    switch (mode) {
        case kZimmer: run(zimmer_, 1.0f, frames, sample_rate, active, out_l, out_r); break;
        case kTovra:
            if (tovra_.scalar_banks) run(tovra_, 5.0f, frames, sample_rate, active, out_l, out_r);
            else run_tovra(5.0f, frames, sample_rate, active, out_l, out_r);
            break;
        case kSpring: run(spring_, 1.0f, frames, sample_rate, active, out_l, out_r); break;
        case kPlate: run(plate_, 1.0f, frames, sample_rate, active, out_l, out_r); break;
        default: run(horizon_, 1.0f, frames, sample_rate, active, out_l, out_r); break;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(TovraReverbStereo) { return new TovraReverbStereo(); }
