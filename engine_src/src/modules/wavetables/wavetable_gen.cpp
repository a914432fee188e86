/*
 * Computes the sample data of the wavetables. Anchor waves come from formulas, harmonic sums or
 * noise and are brought to zero mean and full scale; five of them are blended into a row of 100
 * frames. Shapers then rework single frames, and the crossfade combines one frame from each of two
 * rows. Wave, shaper and crossfade numbers outside the handled cases fall back to a sine, an
 * unchanged frame and a linear blend. The caller's Workspace holds the scratch buffers and the
 * noise state, so two renders must not share one at the same time.
 */
#include "modules/wavetables/wavetable_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tovra::wt {

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr float kTwoPiF = 6.28318530717958647692f;

// Weights indexed directly by harmonic number: 1 at 0, about 0.61 at 18 and about 0.37 at 36.
// Fading the upper harmonics softens the ringing that a series cut off sharply shows beside its
// jumps.
struct RollTable {
    float roll[37];
    RollTable() {
        for (int h = 0; h <= 36; ++h) roll[h] = std::exp(-static_cast<float>(h) / 36.0f);
    }
};

const RollTable& roll_table() {
    static const RollTable table;  // thread-safe one-time initialisation
    return table;
}

inline float S(float k, float x) { return std::sin(kTwoPiF * k * x); }
// Truncation goes toward zero, so a negative input keeps its sign: -0.25 stays -0.25. The waves
// here pass only values from 0 upward.
inline float frac(float y) { return y - std::trunc(y); }
// Starts at 1, falls to -1 at half a cycle and climbs back.
inline float tri(float y) { return 2.0f * std::fabs(2.0f * frac(y) - 1.0f) - 1.0f; }
// Runs from 0 down to -1 at half a cycle and back; the offset is left to normalize_frame.
inline float vee(float y) { return 2.0f * std::fabs(frac(y) - 0.5f) - 1.0f; }
inline float sq(float y) { return std::sin(kTwoPiF * y) > 0.0f ? 1.0f : -1.0f; }
// Zero counts as negative. In shape_sample the factor beside it is 0 there, so the product is
// still zero.
inline float sgn(float x) { return x > 0.0f ? 1.0f : -1.0f; }

// The band-limited series; each term weighted by the roll-off.
float tri_series(float k, float x) {
    const RollTable& r = roll_table();
    float sum = 0.0f;
    for (int h = 1; h <= 35; h += 2) {
        // The sign alternates over the odd harmonics: plus for 1, minus for 3, plus for 5. With k
        // = 2 the highest term makes 70 cycles per frame, far below the 1024 that 2048 samples can
        // hold.
        const float sigma = (h % 4 == 1) ? 1.0f : -1.0f;
        sum += sigma * r.roll[h] / static_cast<float>(h * h) * std::sin(kTwoPiF * k * static_cast<float>(h) * x);
    }
    return sum;
}
float saw_series(float k, float x) {
    const RollTable& r = roll_table();
    float sum = 0.0f;
    for (int h = 1; h <= 36; ++h) {
        // Alternating signs make a ramp that rises through 0 at the start of the cycle and jumps
        // at its middle.
        const float eps = (h % 2 == 1) ? 1.0f : -1.0f;
        sum += eps * r.roll[h] / static_cast<float>(h) * std::sin(kTwoPiF * k * static_cast<float>(h) * x);
    }
    return sum;
}
// Odd harmonics at 1/h with equal signs add up to a square, positive in the first half cycle.
float sq_series(float k, float x) {
    const RollTable& r = roll_table();
    float sum = 0.0f;
    for (int h = 1; h <= 35; h += 2)
        sum += r.roll[h] / static_cast<float>(h) * std::sin(kTwoPiF * k * static_cast<float>(h) * x);
    return sum;
}
// Has the harmonics of a square but alternating signs. At x = 0.25 all terms are positive and add
// up, so the wave has a sharp peak there instead of a flat top.
float asq_series(float x) {
    const RollTable& r = roll_table();
    float sum = 0.0f;
    for (int h = 1; h <= 35; h += 2) {
        const float sigma = (h % 4 == 1) ? 1.0f : -1.0f;
        sum += sigma * r.roll[h] / static_cast<float>(h) * std::sin(kTwoPiF * static_cast<float>(h) * x);
    }
    return sum;
}
// With all signs equal, the jump lies at the start of the cycle and the wave falls from it.
float fall_series(float x) {
    const RollTable& r = roll_table();
    float sum = 0.0f;
    for (int h = 1; h <= 36; ++h) sum += r.roll[h] / static_cast<float>(h) * std::sin(kTwoPiF * static_cast<float>(h) * x);
    return sum;
}

inline float sinc_at(float x) {
    // Spans -4 pi to 4 pi over the frame. At x = 0.5 the argument is exactly 0, where the quotient
    // would be 0/0, so its limit of 1 is returned.
    const float t = 8.0f * kPiF * x - 4.0f * kPiF;
    return t == 0.0f ? 1.0f : std::sin(t) / t;
}

// Nearest integer of k·x with halves away from zero, over k.
inline float quantize(float x, float k) { return std::round(k * x) / k; }

// Evaluates one sample for x from 0 to just below 1, with no state between calls. Offsets and
// levels vary freely between the cases because normalize_frame follows. Numbers 43 to 45 need a
// running state and are handled in generate_wave before this is called.
float wave_sample(int index, float x) {
    switch (index) {
        case 1: return std::sin(kPiF * x * x);
        case 2: return std::sin(kTwoPiF * x + 0.15f * S(10.0f, x));
        case 3: return std::sin(kTwoPiF * x + 0.3f * S(12.0f, x));
        case 4: return std::sin(kTwoPiF * x + 0.5f * S(15.0f, x));
        case 5: return std::sin(kTwoPiF * x + 0.7f * S(1.0f, x));
        case 6: return std::sin(kTwoPiF * x + 1.5f * S(1.0f, x));
        case 7: return std::sin(kTwoPiF * x + 3.0f * S(1.0f, x));
        // Fades from the sine at the start of the frame to the V shape at its end.
        case 8: return (1.0f - x) * S(1.0f, x) + x * vee(x);
        case 9: { const float s = S(1.0f, x); return s * s; }
        case 10: return S(2.0f, x);
        case 11: return tri(x);
        case 12: return tri_series(1.0f, x);
        case 13: return vee(x) + (2.0f * frac(x) - 1.0f);
        case 14: return tri_series(1.0f, x) + saw_series(1.0f, x);
        case 15: return tri(2.0f * x);
        case 16: return tri_series(2.0f, x);
        case 17: return 2.0f * x - 1.0f;
        case 18: return saw_series(1.0f, x);
        case 19: return std::exp(x) - 1.0f;
        case 20: return saw_series(1.0f, x) * (std::exp(x) - 1.0f);
        case 21: return x * x - 0.5f;
        // The factor climbs from -1 to 1 over the first half of the frame and then stays at 1.
        case 22: return saw_series(1.0f, x) * (2.0f * std::min(2.0f * x, 1.0f) - 1.0f);
        case 23: return 2.0f * frac(2.0f * x) - 1.0f;
        case 24: return saw_series(2.0f, x);
        case 25: return sq(x);
        case 26: return sq_series(1.0f, x);
        case 27: return (sq(x) + vee(x)) * 0.5f;
        case 28: return asq_series(x) + tri_series(1.0f, x);
        // The sign changes where x squared is 0.5, at x of about 0.707, so the positive part is
        // the longer one.
        case 29: return std::sin(kTwoPiF * x * x) > 0.0f ? 1.0f : -1.0f;
        case 30: return asq_series(x) + saw_series(1.0f, x);
        case 31: return sq(2.0f * x);
        case 32: case 42: return sq_series(2.0f, x);
        case 33: case 35: case 37: case 39: {
            // This is a threshold on the sine, not a pulse width: 0.25 leaves the wave high for
            // about 42 percent of the cycle, 0.85 for about 18 percent.
            const float p = index == 33 ? 0.15f : index == 35 ? 0.25f : index == 37 ? 0.75f : 0.85f;
            return S(1.0f, x) > p ? 1.0f : -1.0f;
        }
        case 34: case 36: case 38: case 40: {
            // Here the number is a position in the cycle: from x = p onward the falling saw is
            // inverted.
            const float p = index == 34 ? 0.15f : index == 36 ? 0.25f : index == 38 ? 0.75f : 0.85f;
            const float f = fall_series(x);
            return x < p ? f : -f;
        }
        case 41: {
            const float s = S(1.0f, x);
            const float a = s > 0.4f ? 1.0f : 0.0f;
            const float b = s < -0.4f ? 1.0f : 0.0f;
            // Gives 1, -1 or -3. The outer two last equally long, so the mean is about -1, and
            // normalising turns the levels into about 1, 0 and -1.
            return 2.0f * (a - b) - 1.0f;
        }
        case 46: return S(1, x) + S(2, x) / 2.0f + S(3, x) / 3.0f;
        case 47: return S(1, x) + S(2, x) / 2.0f + S(3, x) / 3.0f + S(4, x) / 4.0f;
        case 48: return S(1, x) + S(3, x) / 3.0f;
        case 49: return S(1, x) + S(4, x) / 3.0f;
        case 50: return S(1, x) + S(5, x) / 3.0f;
        case 51: return S(1, x) + S(7, x) / 3.0f;
        case 52: return S(1, x) + S(3, x) / 3.0f + S(5, x) / 9.0f;
        case 53: return S(1, x) + S(3, x) / 3.0f + S(8, x) / 9.0f;
        case 54: return S(1, x) + S(4, x) / 3.0f + S(7, x) / 9.0f;
        case 55: return S(1, x) + S(6, x) / 3.0f + S(9, x) / 9.0f;
        case 56: case 57: case 58: case 59: case 60: case 61:
            // Numbers 56 to 61 modulate the phase with harmonics 3 to 8.
            return std::sin(kTwoPiF * x + 0.4f * S(static_cast<float>(index - 53), x));
        case 62: case 63: case 64: case 65: case 66: case 67:
            // The same harmonics, 3 to 8, modulate the amplitude for numbers 62 to 67.
            return S(1, x) * (1.0f + 0.4f * S(static_cast<float>(index - 59), x));
        case 68:
            // Three straight pieces that meet: 0 up to 1 at x = 0.3, down to -1 at 0.7, back
            // toward 0 at the end.
            if (x < 0.3f) return x / 0.3f;
            if (x < 0.7f) return 1.0f - 2.0f * (x - 0.3f) / 0.4f;
            return (x - 0.7f) / 0.3f - 1.0f;
        case 69: { const float t = 4.0f * x - 2.0f; return std::exp(-t * t / 2.0f); }
        case 70: return std::sin(kTwoPiF * x * x);
        // The constant is ln 2, so the phase runs from 1 to 2 cycles: one cycle in all, getting
        // faster toward its end.
        case 71: return std::sin(kTwoPiF * std::exp(0.693147f * x));
        case 72: return sinc_at(x);
        case 73: return sinc_at(frac(2.0f * x));
        case 74: return std::tanh(6.0f * x - 3.0f);
        case 75: return S(1, x) * std::exp(-5.0f * x);
        default: return S(1.0f, x);  // 0 and everything above 75
    }
}

// Maps one sample through a static curve. Most power and exponential cases work on the magnitude
// and restore the sign, which keeps them symmetric. Shapers 23 to 29 move samples around instead
// and are handled in apply_shaper.
float shape_sample(int index, float x) {
    const float a = std::fabs(x);
    switch (index) {
        // The divisor is ln 4, so an input of 1 comes out as 1.
        case 1: return sgn(x) * std::log(1.0f + 3.0f * a) / 1.3862944f;
        // The divisor is e to the 2.5, minus 1, which again maps 1 to 1.
        case 2: return sgn(x) * (std::exp(2.5f * a) - 1.0f) / 11.182494f;
        case 3: return sgn(x) * std::pow(a, 1.5f);
        case 4: return sgn(x) * std::sqrt(a);
        case 5: return sgn(x) * std::pow(a, 0.7f);
        case 6: return sgn(x) * std::pow(a, 1.3f);
        case 7: return sgn(x) * std::pow(a, 2.5f);
        case 8: return 2.0f * a - 1.0f;
        case 9: return std::clamp(x, -0.7f, 0.7f);
        case 10: return std::clamp(x, -0.5f, 0.5f);
        case 11: return std::clamp(x, -0.25f, 0.25f);
        case 12: return std::tanh(2.0f * x);
        case 13: return std::tanh(5.0f * x);
        case 14: return std::tanh(8.0f * x);
        case 15: return quantize(x, 5.0f);
        case 16: return quantize(x, 3.0f);
        case 17: return quantize(x, 2.0f);
        // Only multiples of 2/3 remain: an input of 1 rounds to 2 steps and gives about 1.33, so
        // the result can exceed 1 until the frame is normalised.
        case 18: return quantize(x, 1.5f);
        // Rounds down to steps of 0.25, unlike the cases above: 0.3 gives 0.25 and -0.1 gives
        // -0.25.
        case 19: return std::floor(4.0f * (x + 1.0f)) / 4.0f - 1.0f;
        case 20: return x + 0.1f * std::sin(3.0f * kPiF * x) + 0.1f * std::sin(5.0f * kPiF * x);
        case 21: return x + 0.25f * std::sin(3.0f * kPiF * x) + 0.25f * std::sin(5.0f * kPiF * x);
        case 22: return x + 0.8f * std::sin(3.0f * kPiF * x) + 0.8f * std::sin(5.0f * kPiF * x);
        case 30: return std::sin(0.1f * kPiF * a);
        // The clamp keeps asin inside its domain; a sample slightly above 1 would otherwise turn
        // into NaN.
        case 31: return std::sin(3.75f * std::asin(std::clamp(x, -1.0f, 1.0f)));
        default: return x;
    }
}

// up(f) and down(f) of the zigzag crossfades.
float zig_up(int f) {
    // Peaks of 1 at frames 25 and 75, zeros at 0, 50 and 99. The last piece counts down from 99,
    // so frame 76 is already at 0.92.
    if (f <= 25) return f / 25.0f;
    if (f <= 50) return (50 - f) / 25.0f;
    if (f <= 75) return (f - 50) / 25.0f;
    return (99 - f) / 25.0f;
}
float zig_down(int f) {
    // The opposite zigzag: 1 at frames 0 and 50, 0 at 25 and 75, ending at 0.96. Together with
    // zig_up it sums to 1 up to frame 75 and to 0.96 after it.
    if (f <= 25) return (25 - f) / 25.0f;
    if (f <= 50) return (f - 25) / 25.0f;
    if (f <= 75) return (75 - f) / 25.0f;
    return (f - 75) / 25.0f;
}

}  // namespace

// Folds the address into 32 bits and mixes in the salt, so instances alive together normally get
// different seeds. The address can change between runs, and the noise with it.
uint32_t instance_seed(const void* instance, uint32_t salt) {
    const uint64_t a = reinterpret_cast<uintptr_t>(instance);
    Noise n;
    n.s = static_cast<uint32_t>(a) ^ static_cast<uint32_t>(a >> 32) ^ salt;
    if (n.s == 0) n.s = 0x1234ABCDu;
    for (int i = 0; i < 3; ++i) n.step();
    return n.s;
}

// Out-of-range harmonics take the nearest end: 50 gives the weight of 36, a negative number gives
// 1.
float bl_roll(int harmonic) { return roll_table().roll[std::clamp(harmonic, 0, 36)]; }

// The mean is removed before the peak is measured, since removing it changes the peak. A frame
// swinging evenly between 0 and 1 first becomes -0.5 to 0.5 and is then scaled to -1 to 1.
void normalize_frame(float* frame) {
    float sum = 0.0f;
    for (int i = 0; i < kFrameSize; ++i) sum += frame[i];
    const float m = sum * (1.0f / kFrameSize);
    float peak = 0.0f;
    for (int i = 0; i < kFrameSize; ++i) {
        frame[i] -= m;
        peak = std::max(peak, std::fabs(frame[i]));
    }
    // A nearly silent frame keeps its level, which avoids dividing by zero or raising rounding
    // residue to full scale.
    if (peak > 0.0001f)
        for (int i = 0; i < kFrameSize; ++i) frame[i] /= peak;
}

void generate_wave(int index, float* frame, Noise& noise) {
    if (index >= 43 && index <= 45) {
        float y = 0.0f;
        for (int i = 0; i < kFrameSize; ++i) {
            // One draw per sample, used raw for 43. The other two feed it into a decaying sum that
            // starts at 0 in every frame; the factor nearer to 1 forgets more slowly and gives a
            // smoother wave.
            const float w = noise.bipolar();
            if (index == 43) y = w;
            else if (index == 44) y = 0.99f * y + 0.05f * w;
            else y = 0.999f * y + 0.01f * w;
            frame[i] = y;
        }
        return;
    }
    // The last x is 2047/2048, not 1, so the looped frame does not play its starting point twice.
    for (int i = 0; i < kFrameSize; ++i) frame[i] = wave_sample(index, static_cast<float>(i) / kFrameSize);
}

void morph_wave_sequence(const int32_t anchors[5], float* table, Workspace& ws) {
    for (int k = 0; k < 5; ++k) {
        generate_wave(anchors[k], ws.anchors[k], ws.noise);
        normalize_frame(ws.anchors[k]);
    }
    for (int s = 0; s < 4; ++s) {
        const float* a = ws.anchors[s];
        const float* b = ws.anchors[s + 1];
        for (int j = 0; j < 25; ++j) {
            // Both ends are included, so an inner anchor fills two neighbouring frames: anchor 1
            // is frames 24 and 25. Segment 2 with j = 12 writes frame 62, an equal mix of anchors
            // 2 and 3.
            const float t = static_cast<float>(j) / 24.0f;
            float* out = table + static_cast<size_t>(25 * s + j) * kFrameSize;
            for (int i = 0; i < kFrameSize; ++i) out[i] = (1.0f - t) * a[i] + t * b[i];
            // Anchors that partly cancel would leave the middle frames quieter, so every blend is
            // rescaled.
            normalize_frame(out);
        }
    }
}

void apply_shaper(float* frame, int index, Workspace& ws) {
    if (index <= 0 || index >= kShaperCount) return;
    const float* in = ws.copy;
    // The reordering cases read positions that the same loop may already have overwritten, so they
    // read from this copy.
    std::memcpy(ws.copy, frame, sizeof ws.copy);
    switch (index) {
        case 23:
            // The first half plays forward and then backward; the original second half is dropped.
            for (int i = 0; i < 1024; ++i) frame[i] = frame[2047 - i] = in[i];
            return;
        case 24:
            // The second half stays in place, so the frame then holds it twice.
            for (int i = 0; i < 1024; ++i) frame[i] = in[1024 + i];
            return;
        case 25:
            for (int i = 0; i < 1024; ++i) frame[i] = frame[2047 - i] = 0.707f * (in[i] + in[2047 - i]);
            return;
        case 26:
            for (int i = 0; i < 1024; ++i) frame[i] = frame[1024 + i] = 0.707f * (in[i] + in[1024 + i]);
            return;
        case 27:
            // Every second sample, written twice, puts two cycles in the frame and raises the
            // pitch by an octave.
            for (int k = 0; k < 1024; ++k) frame[k] = frame[1024 + k] = in[2 * k];
            return;
        case 28:
            // Three copies of 682 samples cover 2046, so the last two samples keep their previous
            // values.
            for (int k = 0; k < 682; ++k) frame[k] = frame[682 + k] = frame[1364 + k] = in[3 * k];
            return;
        case 29:
            for (int k = 0; k < 512; ++k) frame[k] = frame[512 + k] = frame[1024 + k] = frame[1536 + k] = in[4 * k];
            return;
        default:
            for (int i = 0; i < kFrameSize; ++i) frame[i] = shape_sample(index, in[i]);
            return;
    }
}

// Mixes one frame, where t is the position from 0 to 1 and f the same position as a frame number.
// Modes that use neither give the same blend along the whole table. The out buffer must not
// overlap the inputs: mode 25 reads w2 backward while out is being filled, and mode 26 uses
// memcpy. Sums may exceed 1, so the caller normalises afterwards.
void apply_crossfade(const float* w1, const float* w2, float* out, float t, int f, int mode, Workspace& ws) {
    auto each = [&](auto&& fn) {
        for (int i = 0; i < kFrameSize; ++i) out[i] = fn(w1[i], w2[i], i);
    };
    switch (mode) {
        case 0: each([](float a, float, int) { return a; }); return;
        case 1: each([](float, float b, int) { return b; }); return;
        // At t = 0.5 the squared weight is 0.25, which stays near w1 longer; the square root in
        // the next mode gives about 0.71 and leaves it sooner.
        case 3: { const float q = t * t; each([q](float a, float b, int) { return (1.0f - q) * a + q * b; }); return; }
        case 4: { const float q = std::sqrt(t); each([q](float a, float b, int) { return (1.0f - q) * a + q * b; }); return; }
        case 5: each([](float a, float b, int) { return 0.707f * (a + b); }); return;
        case 6: each([t](float a, float b, int) { return a + t * b; }); return;
        case 7: each([t](float a, float b, int) { return a + (1.0f - t) * b; }); return;
        case 8: each([](float a, float b, int) { return 0.75f * a + 0.25f * b; }); return;
        case 9: each([](float a, float b, int) { return 0.65f * a + 0.35f * b; }); return;
        case 10: each([](float a, float b, int) { return 0.707f * (a - b); }); return;
        case 11: each([](float a, float b, int) { return 0.75f * a - 0.25f * b; }); return;
        case 12: {
            // Rises to 1 at frame 50, drops to 0.96 at frame 51 and reaches 0 at frame 99.
            const float g = f <= 50 ? f / 50.0f : (99 - f) / 50.0f;
            each([g](float a, float b, int) { return a + g * b; });
            return;
        }
        case 13: { const float u = zig_up(f); each([u](float a, float b, int) { return a + u * b; }); return; }
        case 14: { const float d = zig_down(f); each([d](float a, float b, int) { return a + d * b; }); return; }
        case 15: {
            const float u = zig_up(f), d = zig_down(f);
            each([u, d](float a, float b, int) { return d * a + u * b; });
            return;
        }
        case 16: each([](float a, float b, int) { return a * b; }); return;
        case 17: each([](float a, float b, int) { return 0.75f * a * b; }); return;
        case 18: each([](float a, float b, int) { return a * (b + 1.0f) * 0.5f; }); return;
        case 19: each([](float a, float b, int) { return a * (0.25f * b + 0.75f); }); return;
        case 20:
            // At t = 0 the cosine is 1 and w2 is added in full; at t = 1 its weight swings from 1
            // to nearly -1 across the frame.
            each([t](float a, float b, int i) { return a + b * std::cos(kPiF * t * static_cast<float>(i) / kFrameSize); });
            return;
        case 21: each([](float a, float b, int) { return b * std::sin(kTwoPiF * a); }); return;
        case 22: each([](float a, float b, int) { return a * std::sin(kTwoPiF * b); }); return;
        case 23: each([&](float a, float b, int) { return a + b * ws.noise.bipolar() * t; }); return;
        case 24: {
            std::memcpy(ws.stutter, w2, sizeof ws.stutter);
            // Of every 408 samples the first 204 are muted. The sixth stretch starts at 2040, so
            // its end is limited to the frame size.
            for (int start = 0; start < kFrameSize; start += 408)
                for (int i = start; i < std::min(start + 204, kFrameSize); ++i) ws.stutter[i] = 0.0f;
            const float* c = ws.stutter;
            each([t, c](float a, float, int i) { return (1.0f - t) * a + t * c[i]; });
            return;
        }
        case 25: each([t, w2](float a, float, int i) { return (1.0f - t) * a + t * w2[2047 - i]; }); return;
        case 26:
            for (int g = 0; g < 16; ++g) {
                const float u = ws.noise.uniform();
                // Each of the 16 blocks of 128 samples comes whole from one source, and w2 is
                // chosen more often as t grows.
                const float* src = u > t ? w1 : w2;
                std::memcpy(out + g * 128, src + g * 128, 128 * sizeof(float));
            }
            return;
        case 27: {
            each([t](float a, float b, int) { return (1.0f - t) * a + t * b; });
            // 21 slices of 102 samples reach past 2048, so the last one starts at 2040 and holds
            // only 8 samples.
            for (int n = 0; n < 21; ++n) {
                const int start = 102 * n;
                const int end = std::min(start + 102, kFrameSize);
                // The second draw happens only for a slice that is hit, so each hit shifts the
                // noise sequence for everything after it.
                if (ws.noise.uniform() < 0.1f) {
                    const bool zero = ws.noise.uniform() >= 0.5f;
                    for (int i = start; i < end; ++i) out[i] = zero ? 0.0f : -out[i];
                }
            }
            return;
        }
        default:  // 2 and every unknown mode
            each([t](float a, float b, int) { return (1.0f - t) * a + t * b; });
            return;
    }
}

}  // namespace tovra::wt
