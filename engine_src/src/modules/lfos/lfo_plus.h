// The LFO+ family: five polyphonic single-waveform LFOs with a free or
// tempo-synced rate, gate retrigger and exponential rate modulation.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "modules/lfos/lfo_common.h"
#include "module.h"

namespace tovra {

// 0: voices run side by side, up to sixteen at a time while their rate holds
// still, eight at a time while it moves; 1: every voice frame by frame (the two
// give the same samples; tests compare them).
extern int g_lfo_plus_kernel;

// Sine LFO+ voices run side by side and slow enough (at most 1.7 Hz at
// 48 kHz) take the sine every 8, 16 or 32 frames and the frames between on
// the straight line from the one before: within kSineSpanTolerance of the
// sine of every frame. false: the sine of every frame (tests compare them).
extern bool g_lfo_plus_sine_spans;
constexpr float kSineSpanTolerance = 1e-6f;

// Spans whose phases stay within one binade step by a whole number of the
// binade's units each frame: the phase at a span's end is then worked out
// from the block's first phase in one product and one sum, exactly the value
// the frame-by-frame sums reach. false: the sums of every frame (tests
// compare the two, bit for bit).
extern bool g_lfo_plus_even_steps;

enum class LfoPlusWave { SawUp, SawDown, Square, Sine, Triangle };

template <LfoPlusWave Wave>
class LfoPlus : public Module {
public:
    enum Param { kRate = 0, kDivision = 1, kSync = 2, kRetrig = 3, kRateDepth = 4 };
    enum Input { kGateIn = 0, kRateModIn = 1 };
    enum Output { kOut = 0 };

    explicit LfoPlus(int type_id);

    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are ignored.
    void set_param(int index, float value) override;
    // Render thread: catches the phase up by the time asleep at the base rate.
    void on_wake(int voice, float ms_asleep) override;
    // Application thread: phases and gates restart at the next block.
    void panic() override;

    float phase(int voice) const { return static_cast<float>(phase_[voice]); }

private:
    void apply_pending_reset();
    // n frames of voice v one frame at a time (rows at frame 0 of the chunk).
    void frame_by_frame(float* out, const float* gate, const float* mod, int v, int n, const float* base,
                        const float* depth, bool modulated, bool retrig, float sample_rate);
    float base_rate_now() const;

    // A steady voice's increment by Rate Mod, base rate, depth, sample rate
    // and whether it is modulated.
    BlockMemo<5, double> steady_memo_[kMaxVoices];
    double phase_[kMaxVoices] = {};
    float last_gate_[kMaxVoices] = {};
    SmoothedParameter rate_{1.0f};
    SmoothedParameter rate_depth_{0.0f};
    std::atomic<int32_t> sync_{0};
    std::atomic<int32_t> division_{10};
    std::atomic<int32_t> retrig_{1};
    ResetRequest reset_;
};

class SawUpLFOPlus final : public LfoPlus<LfoPlusWave::SawUp> {
public:
    SawUpLFOPlus() : LfoPlus(183) {}
};

class SawDnLFOPlus final : public LfoPlus<LfoPlusWave::SawDown> {
public:
    SawDnLFOPlus() : LfoPlus(184) {}
};

class SquareLFOPlus final : public LfoPlus<LfoPlusWave::Square> {
public:
    SquareLFOPlus() : LfoPlus(186) {}
};

class SineLFOPlus final : public LfoPlus<LfoPlusWave::Sine> {
public:
    SineLFOPlus() : LfoPlus(190) {
        input_rows_read_only = true;
        reads_signal_flags = false;
    }
};

class TriLFOPlus final : public LfoPlus<LfoPlusWave::Triangle> {
public:
    TriLFOPlus() : LfoPlus(198) {}
};

extern template class LfoPlus<LfoPlusWave::SawUp>;
extern template class LfoPlus<LfoPlusWave::SawDown>;
extern template class LfoPlus<LfoPlusWave::Square>;
extern template class LfoPlus<LfoPlusWave::Sine>;
extern template class LfoPlus<LfoPlusWave::Triangle>;

}  // namespace tovra
