#include "modules/lfos/lfo_plus.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

int g_lfo_plus_kernel = 0;

namespace {

using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = int64_t __attribute__((vector_size(32)));
using u32x4v = uint32_t __attribute__((vector_size(16)));

template <LfoPlusWave Wave>
inline float lfo_plus_wave(float p) {
    switch (Wave) {
        case LfoPlusWave::SawUp: return wave_saw_up(p);
        case LfoPlusWave::SawDown: return wave_saw_down(p);
        case LfoPlusWave::Square: return wave_square(p);
        case LfoPlusWave::Sine: return fast_sine(p);
        case LfoPlusWave::Triangle: return wave_triangle(p);
    }
    return 0.0f;
}

// The same waveforms on four phases at once, with the same operations.
template <LfoPlusWave Wave>
inline f32x4 lfo_plus_wave(f32x4 p) {
    const f32x4 one = lane::splat(1.0f);
    switch (Wave) {
        case LfoPlusWave::SawUp: return lane::splat(2.0f) * p - one;
        case LfoPlusWave::SawDown: return one - lane::splat(2.0f) * p;
        case LfoPlusWave::Square: return p < lane::splat(0.5f) ? one : -one;
        case LfoPlusWave::Sine: return fast_sine(p);
        case LfoPlusWave::Triangle: {
            const f32x4 t = lane::splat(2.0f) * p - one;
            const f32x4 a = (f32x4)((u32x4v)t & 0x7FFFFFFFu);
            return lane::splat(2.0f) * a - one;
        }
    }
    return lane::splat(0.0f);
}

// True when row[0..n) holds one value, bit for bit.
inline bool constant_run(const float* row, int n) {
    return n < 2 || std::memcmp(row, row + 1, sizeof(float) * static_cast<size_t>(n - 1)) == 0;
}

// One voice whose rate is constant over a chunk.
struct SteadyLane {
    float* out;
    double* phase;
    double inc;
};

// n frames of up to 4 x Groups steady voices side by side, in groups of four
// whose phase chains overlap: per lane the steps of the frame-by-frame loop
// (advance_phase, wave_phase, the waveform).
template <LfoPlusWave Wave, int Groups>
void render_steady(const SteadyLane* lanes, int count, int n) {
    // Where lanes beyond `count` write; on the stack, as the engine library's
    // thread-local storage must stay small enough for dlopen.
    alignas(32) float sink[kLfoChunk];
    float* out[4 * Groups];
    f64x4 ph[Groups] = {}, inc[Groups] = {};
    for (int l = 0; l < 4 * Groups; ++l) {
        out[l] = l < count ? lanes[l].out : sink;
        ph[l / 4][l % 4] = l < count ? *lanes[l].phase : 0.0;
        inc[l / 4][l % 4] = l < count ? lanes[l].inc : 0.0;
    }
    const f64x4 one = {1.0, 1.0, 1.0, 1.0};
    const f32x4 below_one = lane::splat(0.99999994f);
    for (int i = 0; i < n; ++i) {
        for (int g = 0; g < Groups; ++g) {
            f64x4 q = ph[g] + inc[g];
            q = q >= one ? q - one : q;
            ph[g] = q;
            f32x4 p = __builtin_convertvector(q, f32x4);
            p = p < lane::splat(1.0f) ? p : below_one;
            const f32x4 y = lfo_plus_wave<Wave>(p);
            out[4 * g][i] = y[0];
            out[4 * g + 1][i] = y[1];
            out[4 * g + 2][i] = y[2];
            out[4 * g + 3][i] = y[3];
        }
    }
    for (int l = 0; l < count; ++l) *lanes[l].phase = ph[l / 4][l % 4];
}

// One steady voice alone.
template <LfoPlusWave Wave>
void render_steady_one(const SteadyLane& lane, int n) {
    double ph = *lane.phase;
    for (int i = 0; i < n; ++i) {
        ph = advance_phase(ph, lane.inc);
        lane.out[i] = lfo_plus_wave<Wave>(wave_phase(ph));
    }
    *lane.phase = ph;
}

// The steady voices of a chunk, eight, four or one at a time.
template <LfoPlusWave Wave>
void render_steady_voices(const SteadyLane* lanes, int count, int n) {
    int l = 0;
    for (; count - l > 4; l += 8) render_steady<Wave, 2>(lanes + l, std::min(8, count - l), n);
    for (; count - l > 1; l += 4) render_steady<Wave, 1>(lanes + l, count - l, n);
    if (l < count) render_steady_one<Wave>(lanes[l], n);
}

}  // namespace

template <LfoPlusWave Wave>
LfoPlus<Wave>::LfoPlus(int type_id) {
    this->type_id = type_id;
    is_poly = true;
    skips_idle_voices = true;
    gate_port = kGateIn;
}

template <LfoPlusWave Wave>
void LfoPlus<Wave>::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kRate: rate_.set(value); break;
        case kDivision: division_.store(param_truncate(value), std::memory_order_relaxed); break;
        case kSync: sync_.store(param_truncate(value), std::memory_order_relaxed); break;
        case kRetrig: retrig_.store(param_truncate(value), std::memory_order_relaxed); break;
        case kRateDepth: rate_depth_.set(value); break;
        default: break;
    }
}

template <LfoPlusWave Wave>
void LfoPlus<Wave>::panic() {
    reset_.raise();
}

template <LfoPlusWave Wave>
void LfoPlus<Wave>::apply_pending_reset() {
    if (!reset_.take()) return;
    for (int v = 0; v < kMaxVoices; ++v) {
        phase_[v] = 0.0;
        last_gate_[v] = 0.0f;
    }
}

template <LfoPlusWave Wave>
float LfoPlus<Wave>::base_rate_now() const {
    if (sync_.load(std::memory_order_relaxed) == 1) {
        return sync_rate_hz(division_.load(std::memory_order_relaxed), global_bpm.load(std::memory_order_relaxed));
    }
    return rate_.get_target();
}

template <LfoPlusWave Wave>
void LfoPlus<Wave>::on_wake(int voice, float ms_asleep) {
    apply_pending_reset();
    if (voice < 0 || voice >= kMaxVoices) return;
    phase_[voice] = catch_up_phase(phase_[voice], ms_asleep, base_rate_now());
}

template <LfoPlusWave Wave>
void LfoPlus<Wave>::process(int frames, float sample_rate) {
    apply_pending_reset();
    const int voices = voice_count();
    const bool synced = sync_.load(std::memory_order_relaxed) == 1;
    const float synced_rate =
        synced ? sync_rate_hz(division_.load(std::memory_order_relaxed), global_bpm.load(std::memory_order_relaxed)) : 0.0f;
    const bool retrig = retrig_.load(std::memory_order_relaxed) == 1;
    const bool modulated = depth_active(rate_depth_);
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    rate_.prepare(sample_rate);
    rate_depth_.prepare(sample_rate);

    float base[kLfoChunk];
    float depth[kLfoChunk];
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        for (int i = 0; i < n; ++i) {
            const float r = rate_.advance();
            base[i] = synced ? synced_rate : r;
            if (modulated) depth[i] = rate_depth_.advance();
        }
        // Over a chunk where the rate and depth hold still, a voice whose Rate
        // Mod holds still and whose gate does not restart it advances by one
        // constant increment: those voices run up to eight at a time.
        const bool steady_controls = g_lfo_plus_kernel == 0 && constant_run(base, n) &&
                                     (!modulated || constant_run(depth, n));
        SteadyLane steady[kMaxVoices];
        int steady_count = 0;
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            float* out = output_row(*this, kOut, v);
            if (!out) continue;
            out += start;
            const float* gate = input_row(*this, kGateIn, v) + start;
            const float* mod = input_row(*this, kRateModIn, v) + start;
            if (steady_controls && (!modulated || constant_run(mod, n))) {
                // A rising gate anywhere in the chunk (without branches: the
                // gate rows are long runs of one value).
                bool edge = false;
                float last = last_gate_[v];
                if (retrig)
                    for (int i = 0; i < n; ++i) {
                        edge |= (gate[i] >= 0.5f) & (last < 0.5f);
                        last = gate[i];
                    }
                else
                    last = gate[n - 1];
                if (!edge) {
                    const float rate = modulated ? modulated_lfo_rate(base[0], depth[0] * mod[0] * 6.0f, sample_rate)
                                                 : limit_lfo_rate(base[0], base[0], sample_rate);
                    steady[steady_count++] = SteadyLane{out, &phase_[v], phase_increment(rate, sample_rate)};
                    last_gate_[v] = last;
                    continue;
                }
            }
            double ph = phase_[v];
            float last = last_gate_[v];
            for (int i = 0; i < n; ++i) {
                const float g = gate[i];
                if (retrig && g >= 0.5f && last < 0.5f) ph = 0.0;
                last = g;
                const float rate = modulated ? modulated_lfo_rate(base[i], depth[i] * mod[i] * 6.0f, sample_rate)
                                             : limit_lfo_rate(base[i], base[i], sample_rate);
                ph = advance_phase(ph, phase_increment(rate, sample_rate));
                out[i] = lfo_plus_wave<Wave>(wave_phase(ph));
            }
            phase_[v] = ph;
            last_gate_[v] = last;
        }
        render_steady_voices<Wave>(steady, steady_count, n);
    }
}

template class LfoPlus<LfoPlusWave::SawUp>;
template class LfoPlus<LfoPlusWave::SawDown>;
template class LfoPlus<LfoPlusWave::Square>;
template class LfoPlus<LfoPlusWave::Sine>;
template class LfoPlus<LfoPlusWave::Triangle>;

Module* tovra_create_SawUpLFOPlus();
Module* tovra_create_SawDnLFOPlus();
Module* tovra_create_SquareLFOPlus();
Module* tovra_create_SineLFOPlus();
Module* tovra_create_TriLFOPlus();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SawUpLFOPlus) { return new SawUpLFOPlus(); }
TOVRA_DEFINE_CREATOR(SawDnLFOPlus) { return new SawDnLFOPlus(); }
TOVRA_DEFINE_CREATOR(SquareLFOPlus) { return new SquareLFOPlus(); }
TOVRA_DEFINE_CREATOR(SineLFOPlus) { return new SineLFOPlus(); }
TOVRA_DEFINE_CREATOR(TriLFOPlus) { return new TriLFOPlus(); }
