#include "modules/filters/state_variable_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/param_values.h"
#include "modules/filters/lockstep.h"
#include "modules/filters/svf_section.h"
#include "modules/mixers/block_access.h"
#include "node_factory.h"

namespace tovra {

using namespace filt;

bool filter_mode_is_stereo(float value) { return param_truncate(value + 0.5f) == 1; }

namespace {

enum SvfRow { kRowP, kRowC, kRowR, kRowM1, kRowM2, kRowK };

// Whether every sample is 0 (either sign); NaN is not.
bool all_zero(const float* x, int frames) {
    bool zero = true;
    for (int i = 0; i < frames; ++i) zero &= x[i] == 0.0f;
    return zero;
}

// The four outputs of each lane; the state records are the module's.
struct SvfKernel {
    using Real = float;
    static constexpr int kOuts = 4;
    // A voice sounds the same however many others play.
    static constexpr bool kSameMathAlone = true;

    float* rec1[kMaxLanes];  // 4 floats: ZDF z1, z2, CHM low, band
    float* rec2[kMaxLanes];  // 4 records of 4 floats
    const float* row_c;
    const float* row_r;
    float sr;
    bool chm;
    bool four;
    unsigned out_mask;  // outputs (LP, HP, BP, Notch) to write
    HeldDamping damping;

    template <class V>
    struct Local {
        V a, b;        // first section
        V sa[4], sb[4];  // second sections of LP, HP, BP, Notch
    };

    int offset() const { return chm ? 2 : 0; }

    template <class V>
    void load(Local<V>& s, int first) {
        const int off = offset();
        for (int j = 0; j < Lanes<V>::kWidth; ++j) {
            set_lane(s.a, j, rec1[first + j][off]);
            set_lane(s.b, j, rec1[first + j][off + 1]);
            for (int o = 0; o < 4; ++o) {
                set_lane(s.sa[o], j, rec2[first + j][4 * o + off]);
                set_lane(s.sb[o], j, rec2[first + j][4 * o + off + 1]);
            }
        }
    }
    template <class V>
    void store(const Local<V>& s, int first) {
        const int off = offset();
        for (int j = 0; j < Lanes<V>::kWidth; ++j) {
            rec1[first + j][off] = lane(s.a, j);
            rec1[first + j][off + 1] = lane(s.b, j);
            for (int o = 0; o < 4; ++o) {
                rec2[first + j][4 * o + off] = lane(s.sa[o], j);
                rec2[first + j][4 * o + off + 1] = lane(s.sb[o], j);
            }
        }
    }
    template <class V>
    void clear(Local<V>& s) {
        s = Local<V>{};
    }
    void clear_lane(int l) {
        std::memset(rec1[l], 0, 4 * sizeof(float));
        std::memset(rec2[l], 0, 16 * sizeof(float));
    }

    template <class M, class V>
    void tick(Local<V>& s, V x, V mfm, V mkbt, V res, int f, V* y) {
        const V fc = mkbt * (mfm * row_c[f]);
        const SvfTuning<V> t = svf_tune<M>(damping, row_r[f] + res, fc, sr, chm, four);
        const SvfOut<V> o = svf_first(chm, t, x, s.a, s.b);
        if (!four) {
            y[0] = o.low;
            y[1] = o.high;
            y[2] = t.k * o.band;
            y[3] = o.low + o.high;
            return;
        }
        const V notch_in = o.low + o.high;
        y[0] = svf_second(chm, t, o.low, s.sa[0], s.sb[0]).low;
        y[1] = svf_second(chm, t, o.high, s.sa[1], s.sb[1]).high;
        y[2] = t.k * kSqrt2 * svf_second(chm, t, o.band, s.sa[2], s.sb[2]).band;
        const SvfOut<V> n = svf_second(chm, t, notch_in, s.sa[3], s.sb[3]);
        y[3] = n.low + n.high;
    }
};

}  // namespace

SVF::SVF() {
    type_id = 2;
    input_rows_read_only = true;
    reads_signal_flags = false;
    is_poly = true;
    filter_scratch();
}

void SVF::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kPower: power.set(value); break;
    case kAlgo: voicing.store(param_truncate(value), std::memory_order_relaxed); break;
    case kPoles: poles.store(2 * param_truncate(value + 1.0f), std::memory_order_relaxed); break;
    case kCutoff: cutoff.set(value); break;
    case kResonance: resonance.set(clamp_keep_nan(value, 0.0f, 1.0f)); break;
    case kFm1Depth: fm1_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kFm2Depth: fm2_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kKbtDepth: kbt_depth.set(clamp_keep_nan(value, -1.0f, 1.0f)); break;
    case kMode: stereo.store(filter_mode_is_stereo(value), std::memory_order_relaxed); break;
    default: break;
    }
}

void SVF::panic() { reset_.raise(); }

void SVF::clear_voice(int v, int channels) {
    for (int ch = 0; ch < channels; ++ch) {
        std::memset(stage1[ch][v], 0, sizeof stage1[ch][v]);
        std::memset(stage2[ch][v], 0, sizeof stage2[ch][v]);
    }
}

void SVF::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (reset_.take()) {
        std::memset(stage1, 0, sizeof stage1);
        std::memset(stage2, 0, sizeof stage2);
    }
    const int voices = poly_flag_voices(*this);
    const bool st = stereo.load(std::memory_order_relaxed);
    const int channels = st ? 2 : 1;
    FilterScratch& scratch = filter_scratch();

    // Block bypass; also taken for a rate the filter cannot be tuned at.
    const bool bypass = power.get_target() < 0.5f && power.current < kPowerFloor;
    if (bypass || !(sample_rate > 0.0f && sample_rate < 1.0e7f)) {
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            if (bypass) clear_voice(v, channels);
            for (int ch = 0; ch < channels; ++ch)
                for (int o = 0; o < 4; ++o)
                    copy_finite(input_row(*this, ch, v), output_row(*this, st ? 2 * o + ch : o, v), frames);
        }
        return;
    }
    if (frames < 1) return;

    const float c = smoothing_coef(sample_rate);
    float(&row)[FilterScratch::kRows][kMaxFrames] = scratch.row;
    fill_row(power, sample_rate, c, row[kRowP], frames);
    fill_row(cutoff, sample_rate, c, row[kRowC], frames);
    fill_row(resonance, sample_rate, c, row[kRowR], frames);
    fill_row(fm1_depth, sample_rate, c, row[kRowM1], frames);
    fill_row(fm2_depth, sample_rate, c, row[kRowM2], frames);
    fill_row(kbt_depth, sample_rate, c, row[kRowK], frames);

    SvfKernel k;
    k.row_c = row[kRowC];
    k.row_r = row[kRowR];
    k.sr = sample_rate;
    k.chm = voicing.load(std::memory_order_relaxed) != 0;
    k.four = poles.load(std::memory_order_relaxed) >= 4;
    // An output is written when one of its ports (a channel each in stereo) is wired.
    k.out_mask = 0;
    for (int o = 0; o < 4; ++o)
        for (int ch = 0; ch < channels; ++ch)
            if (outlet_wired(st ? 2 * o + ch : o)) k.out_mask |= 1u << o;

    LaneIO io[kMaxLanes];
    int lanes = 0;
    const int mod0 = st ? 2 : 1;
    for (int v = 0; v < voices; ++v) {
        if (!awake[v]) continue;
        for (int ch = 0; ch < channels; ++ch) {
            LaneIO& l = io[lanes];
            l.in = input_row(*this, ch, v);
            for (int o = 0; o < 4; ++o) {
                float* out = output_row(*this, st ? 2 * o + ch : o, v);
                l.out[o] = out ? out : scratch.sink;
            }
            l.fm1 = input_row(*this, mod0, v);
            l.fm2 = input_row(*this, mod0 + 1, v);
            l.kbt = input_row(*this, mod0 + 2, v);
            l.res = input_row(*this, mod0 + 3, v);
            k.rec1[lanes] = stage1[ch][v];
            k.rec2[lanes] = &stage2[ch][v][0][0];
            ++lanes;
        }
    }
    // Resonance still over the block and Res Mod 0 on every lane: one damping.
    bool res_held = std::all_of(row[kRowR], row[kRowR] + frames, [&](float r) { return r == row[kRowR][0]; });
    for (int l = 0; l < lanes && res_held; ++l) res_held = all_zero(io[l].res, frames);
    if (res_held) k.damping.hold(row[kRowR][0] + 0.0f);
    const FrameRows rows{row[kRowP], row[kRowM1], row[kRowM2], row[kRowK]};
    run_lockstep<8>(k, io, lanes, frames, rows);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SVF) { return new tovra::SVF(); }
