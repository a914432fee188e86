#include "modules/lfos/lfo_plus.h"

#include <cmath>

#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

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
        for (int v = 0; v < voices; ++v) {
            if (!awake[v]) continue;
            float* out = output_row(*this, kOut, v);
            if (!out) continue;
            out += start;
            const float* gate = input_row(*this, kGateIn, v) + start;
            const float* mod = input_row(*this, kRateModIn, v) + start;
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
