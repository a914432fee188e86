#include "modules/reverbs/tovra_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/float8.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

TovraReverbStereo::TovraReverbStereo() {
    type_id = 287;
    writes_no_midi = true;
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

// A fully-off block: the dry input, and the bypass steps of every frame at
// once. Once the lines have been cleared through (`quiet`, the samples
// bypassed since the algorithm last ran, reaches the longest line), the
// steps only move the write indices.
template <class Alg>
void TovraReverbStereo::bypass_block(Alg& alg, int64_t& quiet, int frames, float sr, float* out_l, float* out_r) {
    const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
    if (out_l) std::memcpy(out_l, x_l_, bytes);
    if (out_r) std::memcpy(out_r, x_r_, bytes);
    if (bypass_every_frame_) {
        for (int i = 0; i < frames; ++i) {
            alg.bypass_step();
            alg.advance(sr, shared_);
        }
        return;
    }
    alg.bypass_run(frames, quiet >= alg.longest_line());
    quiet = std::min<int64_t>(quiet + frames, INT32_MAX);
    alg.advance_run(frames, sr, shared_);
}

template <class Alg>
void TovraReverbStereo::run(Alg& alg, float wet_gain, int frames, float sr, float* out_l, float* out_r) {
    const float coef = smoother_coef(sr);
    power_.power.prepare(sr, coef);
    alg.each_param([&](SmoothedParameter& s) { s.prepare(sr, coef); });
    // While every smoother sits at its target and no target has moved since
    // (looked for every eight frames), a step would leave them there: no
    // smoother is stepped. The Tovra algorithm's sample-by-sample form steps
    // them every frame, as the reference of its other forms.
    const bool skip_held = !step_every_frame_ && !std::is_same_v<Alg, reverb::TovraState>;
    auto settled = [&] {
        bool still = power_.power.settled();
        alg.each_param([&](const SmoothedParameter& s) { still = still && s.settled(); });
        return still;
    };
    uint32_t seen = targets_moved_.load(std::memory_order_relaxed);
    bool still = skip_held && settled();
    for (int i = 0; i < frames; ++i) {
        if (still && (i & 7) == 0 && targets_moved_.load(std::memory_order_relaxed) != seen) still = false;
        if (!still) {
            seen = targets_moved_.load(std::memory_order_relaxed);
            power_.power.advance();
            alg.each_param([](SmoothedParameter& s) { s.advance(); });
            still = skip_held && settled();
        }
        const float p = power_.power.current;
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

float TovraReverbStereo::smoother_coef(float sr) {
    if (sr != coef_sr_) {
        coef_sr_ = sr;
        coef_ = smoothing_coef(sr);
    }
    return coef_;
}

// Frames [f0, f0 + n) of the block from the rows of their power, mix and
// controls (fresh: the last row stepped, every later one a copy of it): each
// run of audible frames takes its steps together, then its mix. A guard trip
// clears the algorithm, so the frames after it are stepped again from the
// cleared state.
void TovraReverbStereo::tovra_rows(float wet_gain, int f0, int n, int fresh, float sr, float* out_l,
                                   float* out_r) {
    const float* p = tovra_rows_.p;
    const float* mix = tovra_rows_.mix;
    float* wl = tovra_rows_.wl;
    float* wr = tovra_rows_.wr;
    const reverb::TovraFrame* fr = tovra_rows_.fr;
    for (int i = 0; i < n;) {
        const int f = f0 + i;
        if (p[i] < fx::kPowerSilentLevel) {
            if (out_l) out_l[f] = x_l_[f];
            if (out_r) out_r[f] = x_r_[f];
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
        tovra_.step_run(fr + i, x_l_ + f, x_r_ + f, j - i, fresh <= i, sr, shared_, wl + i, wr + i);
        i = mix_with_guard(p + i, mix + i, wl + i, wr + i, f, j - i, wet_gain, sr, out_l, out_r) + i;
    }
}

// The mix of frames [f, f + n) of the block from their wet pairs, eight at a
// time up to the first guard trip; returns the frames taken (to the trip
// frame and including it).
int TovraReverbStereo::mix_with_guard(const float* p, const float* mix, const float* wl, const float* wr, int f,
                                      int n, float wet_gain, float sr, float* out_l, float* out_r) {
    int t = mix_run(p, mix, x_l_ + f, x_r_ + f, wl, wr, n, wet_gain, out_l ? out_l + f : nullptr,
                    out_r ? out_r + f : nullptr);
    for (; t < n; ++t) {
        float ol, orr;
        const bool kept = mix_frame(p[t], mix[t], x_l_[f + t], x_r_[f + t], wl[t], wr[t], wet_gain, ol, orr);
        if (out_l) out_l[f + t] = ol;
        if (out_r) out_r[f + t] = orr;
        tovra_.advance(sr, shared_);
        if (!kept) return t + 1;
    }
    return n;
}

// As run(): the smoothers step frame by frame into rows first (nothing the
// algorithm does moves them), then the rows go to tovra_rows.
void TovraReverbStereo::run_tovra(float wet_gain, int frames, float sr, float* out_l, float* out_r) {
    using reverb::TovraState;
    const float coef = smoother_coef(sr);
    power_.power.prepare(sr, coef);
    tovra_.each_param([&](SmoothedParameter& s) { s.prepare(sr, coef); });
    float* p = tovra_rows_.p;
    float* mix = tovra_rows_.mix;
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
            still = tovra_settled();
        }
        tovra_rows(wet_gain, c0, n, fresh, sr, out_l, out_r);
    }
}

bool TovraReverbStereo::tovra_settled() const {
    bool still = power_.power.settled();
    tovra_.each_param([&](const SmoothedParameter& s) { still = still && s.settled(); });
    return still;
}

// While every smoother sits at its target and no target has moved since
// (looked for every eight frames), a step would leave them there: those
// frames share the current values, and no smoother is stepped.
void TovraReverbStereo::run_tovra_held(float wet_gain, int frames, float sr, float* out_l, float* out_r) {
    using reverb::TovraState;
    const float coef = smoother_coef(sr);
    power_.power.prepare(sr, coef);
    // The Tovra smoothers are always prepared together: one of them tells
    // the rate of all.
    if (tovra_.mix_.last_sr != sr) tovra_.each_param([&](SmoothedParameter& s) { s.prepare(sr, coef); });
    uint32_t seen = targets_moved_.load(std::memory_order_relaxed);
    bool still = tovra_settled();
    for (int f = 0; f < frames;) {
        if (still && targets_moved_.load(std::memory_order_relaxed) == seen) {
            int j = std::min(f + 8, frames);
            while (j < frames && targets_moved_.load(std::memory_order_relaxed) == seen) j = std::min(j + 8, frames);
            tovra_held(wet_gain, f, j - f, sr, out_l, out_r);
            f = j;
            continue;
        }
        // Stepped frame by frame until they all hold still again.
        float* p = tovra_rows_.p;
        float* mix = tovra_rows_.mix;
        reverb::TovraFrame* fr = tovra_rows_.fr;
        const int limit = std::min(TovraState::kRun, frames - f);
        int n = 0;
        do {
            seen = targets_moved_.load(std::memory_order_relaxed);
            p[n] = power_.power.advance();
            tovra_.each_param([](SmoothedParameter& s) { s.advance(); });
            fr[n] = tovra_.frame_now();
            mix[n] = tovra_.mix_.current;
            still = tovra_settled();
            ++n;
        } while (n < limit && !(still && targets_moved_.load(std::memory_order_relaxed) == seen));
        tovra_rows(wet_gain, f, n, n - 1, sr, out_l, out_r);
        f += n;
    }
}

void TovraReverbStereo::tovra_held(float wet_gain, int f0, int n, float sr, float* out_l, float* out_r) {
    using reverb::TovraState;
    const float p = power_.power.current;
    if (p < fx::kPowerSilentLevel) {
        for (int f = f0; f < f0 + n; ++f) {
            if (out_l) out_l[f] = x_l_[f];
            if (out_r) out_r[f] = x_r_[f];
            tovra_.bypass_step();
            tovra_.advance(sr, shared_);
        }
        return;
    }
    const reverb::TovraFrame fr = tovra_.frame_now();
    float* p_row = tovra_rows_.p;
    float* mix_row = tovra_rows_.mix;
    const int rows = std::min(n, TovraState::kRun);
    std::fill_n(p_row, rows, p);
    std::fill_n(mix_row, rows, tovra_.mix_.current);
    float* wl = tovra_rows_.wl;
    float* wr = tovra_rows_.wr;
    for (int i = 0; i < n;) {
        const int c = std::min(TovraState::kRun, n - i);
        const int f = f0 + i;
        tovra_.step_run(&fr, x_l_ + f, x_r_ + f, c, true, sr, shared_, wl, wr);
        i += mix_with_guard(p_row, mix_row, wl, wr, f, c, wet_gain, sr, out_l, out_r);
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
    // Any other mode value runs Horizon.
    int64_t& quiet = bypassed_for_[mode >= kHorizon && mode <= kZimmer ? mode : kHorizon];
    if (active) quiet = 0;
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
    if (!active) {
        switch (mode) {
            case kZimmer: bypass_block(zimmer_, quiet, frames, sample_rate, out_l, out_r); break;
            case kTovra: bypass_block(tovra_, quiet, frames, sample_rate, out_l, out_r); break;
            case kSpring: bypass_block(spring_, quiet, frames, sample_rate, out_l, out_r); break;
            case kPlate: bypass_block(plate_, quiet, frames, sample_rate, out_l, out_r); break;
            default: bypass_block(horizon_, quiet, frames, sample_rate, out_l, out_r); break;
        }
        return;
    }
    switch (mode) {
        case kZimmer: run(zimmer_, 1.0f, frames, sample_rate, out_l, out_r); break;
        case kTovra:
            if (tovra_.scalar_banks) run(tovra_, 5.0f, frames, sample_rate, out_l, out_r);
            else if (tovra_.form == reverb::TovraState::Form::kRuns) run_tovra(5.0f, frames, sample_rate, out_l, out_r);
            else run_tovra_held(5.0f, frames, sample_rate, out_l, out_r);
            break;
        case kSpring: run(spring_, 1.0f, frames, sample_rate, out_l, out_r); break;
        case kPlate: run(plate_, 1.0f, frames, sample_rate, out_l, out_r); break;
        default: run(horizon_, 1.0f, frames, sample_rate, out_l, out_r); break;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(TovraReverbStereo) { return new TovraReverbStereo(); }
