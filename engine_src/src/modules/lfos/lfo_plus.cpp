#include "modules/lfos/lfo_plus.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dsp/float8.h"
#include "dsp/tempo_sync.h"
#include "dsp/wide_math.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

int g_lfo_plus_kernel = 0;
bool g_lfo_plus_sine_spans = true;
bool g_lfo_plus_even_steps = true;

namespace {

using f64x4 = double __attribute__((vector_size(32)));
using i64x4 = int64_t __attribute__((vector_size(32)));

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

// The same waveforms on four or eight phases at once, with the same
// operations.
template <LfoPlusWave Wave, class V>
inline V lfo_plus_wave(V p) {
    typedef uint32_t U __attribute__((vector_size(sizeof(V))));
    const V one = V{} + 1.0f;
    switch (Wave) {
        case LfoPlusWave::SawUp: return 2.0f * p - one;
        case LfoPlusWave::SawDown: return one - 2.0f * p;
        case LfoPlusWave::Square: return p < V{} + 0.5f ? one : -one;
        case LfoPlusWave::Sine: return fast_sine(p);
        case LfoPlusWave::Triangle: {
            const V t = 2.0f * p - one;
            const V a = (V)((U)t & 0x7FFFFFFFu);
            return 2.0f * a - one;
        }
    }
    return V{};
}

// True when the gate rises (from below 0.5 to 0.5 or more) anywhere in
// gate[0..n), `last` being the value before gate[0]; eight frames at a time
// without branches, as the gate rows are long runs of one value.
inline bool rising_edge(const float* gate, int n, float last) {
    bool edge = (gate[0] >= 0.5f) & (last < 0.5f);
    if (n < 9) {
        for (int i = 1; i < n; ++i) edge |= (gate[i] >= 0.5f) & (gate[i - 1] < 0.5f);
        return edge;
    }
    const f32x8 half = lane::splat8(0.5f);
    // A gate that stays below 0.5 (an unwired one is all zeros), or at 0.5 or
    // more from the frame before the first on, cannot rise: one compare per
    // eight frames settles it.
    i32x8 high_any = {}, high_all = ~i32x8{};
    auto high_from = [&](int i) {
        f32x8 now;
        std::memcpy(&now, gate + i, sizeof now);
        const i32x8 high = now >= half;
        high_any |= high;
        high_all &= high;
    };
    int h = 0;
#pragma GCC unroll 4
    for (; h + 8 <= n; h += 8) high_from(h);
    if (h < n) high_from(n - 8);
    uint64_t any_words[4], all_words[4];
    std::memcpy(any_words, &high_any, sizeof any_words);
    std::memcpy(all_words, &high_all, sizeof all_words);
    if ((any_words[0] | any_words[1] | any_words[2] | any_words[3]) == 0) return false;
    if (!(last < 0.5f) && (all_words[0] & all_words[1] & all_words[2] & all_words[3]) == ~uint64_t{0}) return false;
    i32x8 any = {};
    auto eight_from = [&](int i) {
        f32x8 now, before;
        std::memcpy(&now, gate + i, sizeof now);
        std::memcpy(&before, gate + i - 1, sizeof before);
        any |= (now >= half) & (before < half);
    };
    int i = 1;
    for (; i + 8 <= n; i += 8) eight_from(i);
    if (i < n) eight_from(n - 8);  // the last eight again: frames seen twice change nothing
    uint64_t words[4];
    std::memcpy(words, &any, sizeof words);
    return edge | ((words[0] | words[1] | words[2] | words[3]) != 0);
}

// One voice whose rate is constant over a chunk.
struct SteadyLane {
    float* out;
    double* phase;
    double inc;
};

// n frames of up to four steady voices side by side: per lane the steps of
// the frame-by-frame loop (advance_phase, wave_phase, the waveform).
template <LfoPlusWave Wave>
void render_steady4(const SteadyLane* lanes, int count, int n) {
    // Where lanes beyond `count` write; on the stack, as the engine library's
    // thread-local storage must stay small enough for dlopen.
    alignas(32) float sink[kLfoChunk];
    float* out[4];
    f64x4 ph = {}, inc = {};
    for (int l = 0; l < 4; ++l) {
        out[l] = l < count ? lanes[l].out : sink;
        ph[l] = l < count ? *lanes[l].phase : 0.0;
        inc[l] = l < count ? lanes[l].inc : 0.0;
    }
    const f64x4 one = {1.0, 1.0, 1.0, 1.0};
    const f32x4 below_one = lane::splat(0.99999994f);
    for (int i = 0; i < n; ++i) {
        f64x4 q = ph + inc;
        q = q >= one ? q - one : q;
        ph = q;
        f32x4 p = __builtin_convertvector(q, f32x4);
        p = p < lane::splat(1.0f) ? p : below_one;
        const f32x4 y = lfo_plus_wave<Wave>(p);
        for (int l = 0; l < 4; ++l) out[l][i] = y[l];
    }
    for (int l = 0; l < count; ++l) *lanes[l].phase = ph[l];
}

// The same for up to eight voices per group and G groups side by side
// (G = 2 keeps four independent phase chains in flight). First the phases:
// per lane the double-precision steps of advance_phase, then wave_phase
// (`p < below_one ? p : below_one` is `p < 1 ? p : below_one` for every p),
// frame-major. Then the waveform on eight lanes, eight frames at a time,
// each voice's frames stored eight at a time (an 8 x 8 transpose).
template <LfoPlusWave Wave, int G>
void render_steady8(const SteadyLane* lanes, int count, int n) {
    alignas(32) float sink[kLfoChunk];
    float* out[8 * G];  // frame `start` of the piece below
    f64x4 ph[2 * G] = {}, inc[2 * G] = {};
    for (int l = 0; l < 8 * G; ++l) {
        ph[l / 4][l % 4] = l < count ? *lanes[l].phase : 0.0;
        inc[l / 4][l % 4] = l < count ? lanes[l].inc : 0.0;
    }
    const f64x4 one = {1.0, 1.0, 1.0, 1.0};
    const f32x8 below_one = lane::splat8(0.99999994f);
    alignas(32) float phases[G][kLfoChunk][8];  // [group][frame][lane]
    for (int start = 0; start < n; start += kLfoChunk) {
        const int m = chunk_length(start, n);
        for (int l = 0; l < 8 * G; ++l) out[l] = l < count ? lanes[l].out + start : sink;
        // The phases only grow between wraps (every increment is positive),
        // so when no lane comes near 1 within the piece (the margin covers
        // the rounding of m sums) no step wraps: the wrap test is left out.
        i64x4 near_one = {};
        for (int k = 0; k < 2 * G; ++k) near_one |= ph[k] + inc[k] * static_cast<double>(m) >= one - 1e-9;
        uint64_t near_words[4];
        std::memcpy(near_words, &near_one, sizeof near_words);
        auto phase_rows = [&](auto wrap) {
            for (int i = 0; i < m; ++i)
                for (int g = 0; g < G; ++g) {
                    f64x4 q0 = ph[2 * g] + inc[2 * g];
                    if constexpr (decltype(wrap)::value) q0 = q0 >= one ? q0 - one : q0;
                    ph[2 * g] = q0;
                    f64x4 q1 = ph[2 * g + 1] + inc[2 * g + 1];
                    if constexpr (decltype(wrap)::value) q1 = q1 >= one ? q1 - one : q1;
                    ph[2 * g + 1] = q1;
                    const f32x4 p0 = __builtin_convertvector(q0, f32x4);
                    const f32x4 p1 = __builtin_convertvector(q1, f32x4);
                    f32x8 p = __builtin_shufflevector(p0, p1, 0, 1, 2, 3, 4, 5, 6, 7);
                    p = p < below_one ? p : below_one;
                    std::memcpy(phases[g][i], &p, sizeof p);
                }
        };
        if ((near_words[0] | near_words[1] | near_words[2] | near_words[3]) == 0) phase_rows(std::false_type{});
        else phase_rows(std::true_type{});
        for (int g = 0; g < G; ++g) {
            float* const* rows_out = out + 8 * g;
            int i = 0;
            for (; i + 8 <= m; i += 8) {
                alignas(32) float frames8[8][8];  // [frame][lane]
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    f32x8 p;
                    std::memcpy(&p, phases[g][i + k], sizeof p);
                    const f32x8 y = lfo_plus_wave<Wave>(p);
                    std::memcpy(frames8[k], &y, sizeof y);
                }
                alignas(32) float rows[8][8];  // [lane][frame]
                transpose8x8(frames8, rows);
#pragma GCC unroll 8
                for (int l = 0; l < 8; ++l) store8(rows_out[l] + i, load8(rows[l]));
            }
            for (; i < m; ++i) {
                f32x8 p;
                std::memcpy(&p, phases[g][i], sizeof p);
                const f32x8 y = lfo_plus_wave<Wave>(p);
                for (int l = 0; l < 8; ++l) rows_out[l][i] = y[l];
            }
        }
    }
    for (int l = 0; l < count; ++l) *lanes[l].phase = ph[l / 4][l % 4];
}

// The phases of eight frames (double precision, as advance_phase keeps them)
// as the float waveforms read them (wave_phase): `p < below_one ? p : below_one`
// is `p < 1 ? p : below_one` for every p.
inline f32x8 wave_phases8(const double* q) {
    f64x4 lo, hi;
    std::memcpy(&lo, q, sizeof lo);
    std::memcpy(&hi, q + 4, sizeof hi);
    const f32x4 a = __builtin_convertvector(lo, f32x4);
    const f32x4 b = __builtin_convertvector(hi, f32x4);
    const f32x8 p = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
    const f32x8 below_one = lane::splat8(0.99999994f);
    return p < below_one ? p : below_one;
}

// One steady voice alone, eight frames at a time: the double-precision steps
// of advance_phase (without the wrap test where the phase cannot reach 1
// within the chunk, as in render_steady8), then wave_phase and the waveform
// of the eight frames at once.
template <LfoPlusWave Wave>
void render_steady_lone(const SteadyLane& one, int n) {
    double ph = *one.phase;
    const double inc = one.inc;
    for (int start = 0; start < n; start += kLfoChunk) {
        const int m = chunk_length(start, n);
        const bool wraps = ph + inc * static_cast<double>(m) >= 1.0 - 1e-9;
        float* out = one.out + start;
        int i = 0;
        alignas(32) double q[8];
        for (; i + 8 <= m; i += 8) {
            if (wraps) {
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) q[k] = ph = advance_phase(ph, inc);
            } else {
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) q[k] = ph += inc;
            }
            const f32x8 y = lfo_plus_wave<Wave>(wave_phases8(q));
            std::memcpy(out + i, &y, sizeof y);
        }
        for (; i < m; ++i) {
            ph = advance_phase(ph, inc);
            out[i] = lfo_plus_wave<Wave>(wave_phase(ph));
        }
    }
    *one.phase = ph;
}

// The straight line between the sines of frames h apart strays from the
// sine by at most (2 pi h inc)^2 / 8: spans of h frames are taken while
// h inc stays within kSpanTurns, which keeps that below 4e-7 (the rest of
// kSineSpanTolerance covers the rounding of the sine and of the line).
constexpr double kSpanTurns = 2.8469e-4;  // sqrt(8 x 4e-7) / (2 pi)
constexpr int kSpanLengths[3] = {32, 16, 8};

// The phases of sixteen lanes after m steps of advance_phase (kWrap: with
// the wrap test, else the phases stay below 1 without it).
template <bool kWrap>
inline __attribute__((always_inline)) void advance_phases(f64x4 (&ph)[4], const f64x4 (&inc)[4], int m) {
    const f64x4 one = {1.0, 1.0, 1.0, 1.0};
    f64x4 p0 = ph[0], p1 = ph[1], p2 = ph[2], p3 = ph[3];
    const f64x4 i0 = inc[0], i1 = inc[1], i2 = inc[2], i3 = inc[3];
#pragma GCC unroll 8
    for (int i = 0; i < m; ++i) {
        p0 += i0;
        p1 += i1;
        p2 += i2;
        p3 += i3;
        if constexpr (kWrap) {
            p0 = p0 >= one ? p0 - one : p0;
            p1 = p1 >= one ? p1 - one : p1;
            p2 = p2 >= one ? p2 - one : p2;
            p3 = p3 >= one ? p3 - one : p3;
        }
    }
    ph[0] = p0;
    ph[1] = p1;
    ph[2] = p2;
    ph[3] = p3;
}

// The sines of sixteen lanes' phases, as wave_phase and fast_sine give them
// (of the first eight only when `lanes` is at most 8).
inline __attribute__((always_inline)) void sines16(const f64x4 (&ph)[4], float* y, int lanes = 16) {
    const f32x8 below_one = lane::splat8(0.99999994f);
    const int end = lanes > 8 ? 4 : 2;
    for (int k = 0; k < end; k += 2) {
        const f32x4 a = __builtin_convertvector(ph[k], f32x4);
        const f32x4 b = __builtin_convertvector(ph[k + 1], f32x4);
        f32x8 p = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
        p = p < below_one ? p : below_one;
        const f32x8 s = fast_sine(p);
        std::memcpy(y + 4 * k, &s, sizeof s);
    }
}

// Whether n steps ph := ph + inc (no wrap) each add the same d, and which:
// while ph lies in the binade [2^(e-1), 2^e) it sits on the grid of that
// binade's unit u, so ph + inc rounds to ph + d with d the multiple of u
// nearest inc, unless inc lies halfway between two multiples (the even one
// would then depend on ph). After k steps the phase is ph + k d exactly (a
// multiple of u below 2^e) as long as ph + n d stays below 2^e.
inline bool even_steps(double ph, double inc, int n, double& d) {
    if (!(ph > 0.0) || !(inc >= 0.0) || !(ph < 1.0)) return false;
    int e;
    std::frexp(ph, &e);
    const double u = std::ldexp(1.0, e - 53);
    const double r = inc / u;  // exact: u is a power of two, the quotient far below overflow
    if (!(r < 0x1p52)) return false;
    const double j = std::nearbyint(r);
    if (std::fabs(r - j) == 0.5) return false;
    d = j * u;
    return ph + static_cast<double>(n) * d < std::ldexp(1.0, e);
}

// Up to sixteen steady sine voices in spans of H frames: every frame's phase
// advances as advance_phase does (so the phases end as the sine of every
// frame leaves them), the sine is taken at the last frame of each span and
// the frames of the span lie on the line from the sine of the frame before
// it (the phase the voice comes in with, for the first span).
template <int H, bool kWrap>
void render_sine_spans_as(const SteadyLane* lanes, int c, int n, const float* ramp, const float* tail_ramp) {
    f64x4 ph[4] = {}, inc[4] = {};
    float* out[16];
    for (int l = 0; l < c; ++l) {
        ph[l / 4][l % 4] = *lanes[l].phase;
        inc[l / 4][l % 4] = lanes[l].inc;
        out[l] = lanes[l].out;
    }
    alignas(32) float y0[16] = {}, y1[16] = {};
    sines16(ph, y0, c);
    // Without a wrap, voices whose steps are even (see even_steps) reach each
    // span's end in one product and sum instead of H dependent sums.
    bool even = !kWrap && g_lfo_plus_even_steps;
    f64x4 first[4] = {}, step[4] = {};
    for (int l = 0; l < c && even; ++l) {
        double d = 0.0;
        even = even_steps(ph[l / 4][l % 4], inc[l / 4][l % 4], n, d);
        first[l / 4][l % 4] = ph[l / 4][l % 4];
        step[l / 4][l % 4] = d;
    }
    auto advance = [&](int to, int m) {
        if (even) {
            const double k = static_cast<double>(to);
            for (int q = 0; q < 4; ++q) ph[q] = first[q] + step[q] * k;
        } else {
            advance_phases<kWrap>(ph, inc, m);
        }
    };
    int s = 0;
    for (; s + H <= n; s += H) {
        advance(s + H, H);
        sines16(ph, y1, c);
        for (int l = 0; l < c; ++l) {
            const F8 a = splat8(y0[l]), d = splat8(y1[l] - y0[l]);
#pragma GCC unroll 4
            for (int i = 0; i < H; i += 8) store8(out[l] + s + i, a + d * load8(ramp + i));
        }
        std::memcpy(y0, y1, sizeof y0);
    }
    if (s < n) {
        const int tail = n - s;
        advance(n, tail);
        sines16(ph, y1, c);
        for (int l = 0; l < c; ++l) {
            const float a = y0[l], d = y1[l] - y0[l];
            for (int i = 0; i < tail; ++i) out[l][s + i] = a + d * tail_ramp[i];
        }
    }
    for (int l = 0; l < c; ++l) *lanes[l].phase = ph[l / 4][l % 4];
}

template <int H>
void render_sine_spans(const SteadyLane* lanes, int count, int n) {
    alignas(32) float ramp[H], tail_ramp[H];
    for (int i = 0; i < H; ++i) ramp[i] = static_cast<float>(i + 1) / static_cast<float>(H);
    const int tail = n % H;
    for (int i = 0; i < tail; ++i) tail_ramp[i] = static_cast<float>(i + 1) / static_cast<float>(tail);
    for (int l0 = 0; l0 < count; l0 += 16) {
        const int c = std::min(16, count - l0);
        // No phase comes near 1 within the n frames (the margin covers the
        // rounding of n sums): the wrap test is left out.
        bool wraps = false;
        for (int l = l0; l < l0 + c; ++l)
            wraps |= *lanes[l].phase + lanes[l].inc * static_cast<double>(n) >= 1.0 - 1e-9;
        if (wraps) render_sine_spans_as<H, true>(lanes + l0, c, n, ramp, tail_ramp);
        else render_sine_spans_as<H, false>(lanes + l0, c, n, ramp, tail_ramp);
    }
}

// The steady voices of n frames (any number; the four- and one-lane forms
// take them a chunk at a time), sixteen, eight, four or one at a time.
// Slow sine voices go in spans (render_sine_spans).
template <LfoPlusWave Wave>
void render_steady_voices(const SteadyLane* lanes, int count, int n) {
    SteadyLane rest[kMaxVoices];
    if constexpr (Wave == LfoPlusWave::Sine) {
        if (g_lfo_plus_sine_spans && n >= 8) {
            SteadyLane spans[3][kMaxVoices];
            int counts[3] = {}, left = 0;
            for (int l = 0; l < count; ++l) {
                int b = 0;
                while (b < 3 && !(lanes[l].inc * kSpanLengths[b] <= kSpanTurns)) ++b;
                if (b < 3) spans[b][counts[b]++] = lanes[l];
                else rest[left++] = lanes[l];
            }
            if (counts[0] > 0) render_sine_spans<32>(spans[0], counts[0], n);
            if (counts[1] > 0) render_sine_spans<16>(spans[1], counts[1], n);
            if (counts[2] > 0) render_sine_spans<8>(spans[2], counts[2], n);
            lanes = rest;
            count = left;
        }
    }
    if (count == 0) return;
    int l = 0;
    for (; count - l > 12; l += 16) render_steady8<Wave, 2>(lanes + l, std::min(16, count - l), n);
    for (; count - l > 4; l += 8) render_steady8<Wave, 1>(lanes + l, std::min(8, count - l), n);
    if (l >= count) return;
    if (count - l == 1) {
        render_steady_lone<Wave>(lanes[l], n);
        return;
    }
    for (int start = 0; start < n; start += kLfoChunk) {
        const int m = chunk_length(start, n);
        SteadyLane piece[4] = {};
        const int left = std::min(4, count - l);
        for (int k = 0; k < left; ++k) piece[k] = SteadyLane{lanes[l + k].out + start, lanes[l + k].phase, lanes[l + k].inc};
        render_steady4<Wave>(piece, left, m);
    }
}

// One voice whose rate or gate may change from frame to frame; rows and
// state at frame 0 of the chunk.
struct MovingLane {
    float* out;
    const float* gate;
    const float* mod;
    double* phase;
    float* last_gate;
    bool steady_rate;  // the base rate, depth and Rate Mod hold still over the chunk
};

// The frame-by-frame steps of up to eight such voices side by side, per lane
// the same operations as the one-voice loop: the retrigger, the modulated
// rate (modulated_lfo_rate / limit_lfo_rate), the double-precision increment
// rate / sample rate, advance_phase, wave_phase and the waveform. Gates and
// Rate Mods go in and outputs go out eight frames at a time (8 x 8
// transposes).
template <LfoPlusWave Wave>
void render_moving8(const MovingLane* lanes, int count, int n, const float* base, const float* depth,
                    bool modulated, bool retrig, float sample_rate) {
    alignas(32) float sink[kLfoChunk];
    const float* gate[8];
    const float* mod[8];
    float* out[8];
    f64x4 ph[2] = {};
    f32x8 last = {};
    for (int l = 0; l < 8; ++l) {
        // Lanes beyond count read lane 0's rows; their results are dropped.
        const MovingLane& src = lanes[l < count ? l : 0];
        gate[l] = src.gate;
        mod[l] = src.mod;
        out[l] = l < count ? src.out : sink;
        if (l < count) {
            ph[l / 4][l % 4] = *src.phase;
            last[l] = *src.last_gate;
        }
    }
    const f32x8 half = lane::splat8(0.5f);
    const f32x8 lo = lane::splat8(kLfoMinRate);
    const f32x8 hi = lane::splat8(kLfoMaxRateRatio * sample_rate);
    const f32x8 below_one = lane::splat8(0.99999994f);
    const f64x4 sr = {sample_rate, sample_rate, sample_rate, sample_rate};
    const f64x4 one = {1.0, 1.0, 1.0, 1.0};
    const i32x8 retrig_mask = retrig ? ~i32x8{} : i32x8{};
    // Per frame: the modulated rate (modulated_lfo_rate / limit_lfo_rate) and
    // the double-precision increment rate / sample rate of each lane.
    f64x4 inc[2] = {};
    auto increments = [&](float base_i, float depth_i, f32x8 x) {
        const f32x8 b = lane::splat8(base_i);
        f32x8 rate = b;
        if (modulated) rate = b * fast_pow2(lane::splat8(depth_i) * x * 6.0f);
        const f32x8 mag = (f32x8)((i32x8)rate & INT32_MAX);
        rate = mag <= lane::splat8(FLT_MAX) ? rate : b;  // not finite: the base rate
        rate = rate >= lo ? rate : lo;                   // NaN too
        rate = rate > hi ? hi : rate;
        inc[0] = wide::widen(__builtin_shufflevector(rate, rate, 0, 1, 2, 3)) / sr;
        inc[1] = wide::widen(__builtin_shufflevector(rate, rate, 4, 5, 6, 7)) / sr;
    };
    // Every lane's rate holding still over the chunk (restarted by its gate
    // only): the increments of frame 0 serve every frame.
    bool steady = true;
    for (int l = 0; l < count; ++l) steady = steady && lanes[l].steady_rate;
    if (steady) {
        f32x8 x = {};
        if (modulated)
            for (int l = 0; l < 8; ++l) x[l] = mod[l][0];
        increments(base[0], modulated ? depth[0] : 0.0f, x);
    }
    for (int i0 = 0; i0 < n; i0 += 8) {
        const int m = std::min(8, n - i0);
        alignas(32) float g8[8][8], m8[8][8], y8[8][8];  // [frame][lane]
        if (m == 8) {
            alignas(32) float rows[8][8];
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) store8(rows[l], load8(gate[l] + i0));
            transpose8x8(rows, g8);
            if (modulated && !steady) {
#pragma GCC unroll 8
                for (int l = 0; l < 8; ++l) store8(rows[l], load8(mod[l] + i0));
                transpose8x8(rows, m8);
            }
        } else {
            for (int k = 0; k < m; ++k)
                for (int l = 0; l < 8; ++l) {
                    g8[k][l] = gate[l][i0 + k];
                    m8[k][l] = modulated && !steady ? mod[l][i0 + k] : 0.0f;
                }
        }
        for (int k = 0; k < m; ++k) {
            const int i = i0 + k;
            f32x8 g;
            std::memcpy(&g, g8[k], sizeof g);
            const i32x8 restart = retrig_mask & (g >= half) & (last < half);
            last = g;
            if (!steady) {
                f32x8 x = {};
                if (modulated) std::memcpy(&x, m8[k], sizeof x);
                increments(base[i], modulated ? depth[i] : 0.0f, x);
            }
            const i32x4 z0 = __builtin_shufflevector(restart, restart, 0, 1, 2, 3);
            const i32x4 z1 = __builtin_shufflevector(restart, restart, 4, 5, 6, 7);
            f64x4 q0 = __builtin_convertvector(z0, i64x4) ? f64x4{} : ph[0];
            f64x4 q1 = __builtin_convertvector(z1, i64x4) ? f64x4{} : ph[1];
            q0 += inc[0];
            q1 += inc[1];
            q0 = q0 >= one ? q0 - one : q0;
            q1 = q1 >= one ? q1 - one : q1;
            ph[0] = q0;
            ph[1] = q1;
            const f32x4 p0 = __builtin_convertvector(q0, f32x4);
            const f32x4 p1 = __builtin_convertvector(q1, f32x4);
            f32x8 p = __builtin_shufflevector(p0, p1, 0, 1, 2, 3, 4, 5, 6, 7);
            p = p < below_one ? p : below_one;
            const f32x8 y = lfo_plus_wave<Wave>(p);
            std::memcpy(y8[k], &y, sizeof y);
        }
        if (m == 8) {
            alignas(32) float rows[8][8];
            transpose8x8(y8, rows);
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) store8(out[l] + i0, load8(rows[l]));
        } else {
            for (int k = 0; k < m; ++k)
                for (int l = 0; l < count; ++l) out[l][i0 + k] = y8[k][l];
        }
    }
    for (int l = 0; l < count; ++l) {
        *lanes[l].phase = ph[l / 4][l % 4];
        *lanes[l].last_gate = last[l];
    }
}

// One such voice alone, eight frames at a time: the retriggers, the
// modulated rates (modulated_lfo_rate / limit_lfo_rate) and the
// double-precision increments rate / sample rate of the eight frames at once,
// then the phases frame by frame (advance_phase), then wave_phase and the
// waveform of the eight at once: per frame the operations of the one-voice
// loop.
template <LfoPlusWave Wave>
void render_moving_lone(const MovingLane& one, int n, const float* base, const float* depth, bool modulated,
                        bool retrig, float sample_rate) {
    double ph = *one.phase;
    float last = *one.last_gate;
    const f32x8 half = lane::splat8(0.5f);
    const f32x8 lo = lane::splat8(kLfoMinRate);
    const f32x8 hi = lane::splat8(kLfoMaxRateRatio * sample_rate);
    const f64x4 sr = {sample_rate, sample_rate, sample_rate, sample_rate};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        f32x8 g;
        std::memcpy(&g, one.gate + i, sizeof g);
        // Each frame's gate before it: the last one, then frames 0 to 6.
        const f32x8 before = __builtin_shufflevector(g, lane::splat8(last), 8, 0, 1, 2, 3, 4, 5, 6);
        last = g[7];
        const i32x8 restart = retrig ? (g >= half) & (before < half) : i32x8{};
        f32x8 b;
        std::memcpy(&b, base + i, sizeof b);
        f32x8 rate = b;
        if (modulated) {
            f32x8 d, x;
            std::memcpy(&d, depth + i, sizeof d);
            std::memcpy(&x, one.mod + i, sizeof x);
            rate = b * fast_pow2(d * x * 6.0f);
        }
        const f32x8 mag = (f32x8)((i32x8)rate & INT32_MAX);
        rate = mag <= lane::splat8(FLT_MAX) ? rate : b;  // not finite: the base rate
        rate = rate >= lo ? rate : lo;                   // NaN too
        rate = rate > hi ? hi : rate;
        alignas(32) double inc[8];
        const f64x4 i0 = wide::widen(__builtin_shufflevector(rate, rate, 0, 1, 2, 3)) / sr;
        const f64x4 i1 = wide::widen(__builtin_shufflevector(rate, rate, 4, 5, 6, 7)) / sr;
        std::memcpy(inc, &i0, sizeof i0);
        std::memcpy(inc + 4, &i1, sizeof i1);
        alignas(32) double q[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            if (restart[k]) ph = 0.0;
            q[k] = ph = advance_phase(ph, inc[k]);
        }
        const f32x8 y = lfo_plus_wave<Wave>(wave_phases8(q));
        std::memcpy(one.out + i, &y, sizeof y);
    }
    for (; i < n; ++i) {
        const float g = one.gate[i];
        if (retrig && g >= 0.5f && last < 0.5f) ph = 0.0;
        last = g;
        const float rate = modulated ? modulated_lfo_rate(base[i], depth[i] * one.mod[i] * 6.0f, sample_rate)
                                     : limit_lfo_rate(base[i], base[i], sample_rate);
        ph = advance_phase(ph, phase_increment(rate, sample_rate));
        one.out[i] = lfo_plus_wave<Wave>(wave_phase(ph));
    }
    *one.phase = ph;
    *one.last_gate = last;
}

}  // namespace

template <LfoPlusWave Wave>
LfoPlus<Wave>::LfoPlus(int type_id) {
    this->type_id = type_id;
    is_poly = true;
    skips_idle_voices = true;
    writes_no_midi = true;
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

    // While both smoothers sit at their targets, every frame of the block has
    // one base rate and one depth. A voice whose Rate Mod then holds one value
    // over the whole block and whose gate does not restart it advances by one
    // constant increment all block: its checks and its rate are done here once.
    const bool lanes = g_lfo_plus_kernel == 0;
    const bool settled_controls = lanes && rate_.settled() && rate_depth_.settled();
    const float settled_base = synced ? synced_rate : rate_.current;
    const float settled_depth = rate_depth_.current;
    bool whole_block[kMaxVoices] = {};
    double whole_inc[kMaxVoices];
    bool all_whole = settled_controls;
    SteadyLane steady_all[kMaxVoices];
    int steady_all_count = 0;
    if (settled_controls) {
        for (int v = 0; v < voices; ++v) {
            float* out;
            if (!awake(v) || !(out = output_row(*this, kOut, v))) continue;
            const float* gate = input_row(*this, kGateIn, v);
            const float* mod = input_row(*this, kRateModIn, v);
            // A gate row the render left at zero cannot rise.
            if ((modulated && !row_holds_one_value(mod, frames)) ||
                (retrig && !input_known_zero(kGateIn, v) && rising_edge(gate, frames, last_gate_[v]))) {
                all_whole = false;
                continue;
            }
            // The increment of the last block whose values were the same, bit for bit.
            const float m0 = modulated ? mod[0] : 0.0f;
            const float key[5] = {m0, settled_base, settled_depth, sample_rate, modulated ? 1.0f : 0.0f};
            if (!steady_memo_[v].find(key, whole_inc[v])) {
                const float rate = modulated ? modulated_lfo_rate(settled_base, settled_depth * m0 * 6.0f, sample_rate)
                                             : limit_lfo_rate(settled_base, settled_base, sample_rate);
                whole_inc[v] = phase_increment(rate, sample_rate);
                steady_memo_[v].keep(key, whole_inc[v]);
            }
            whole_block[v] = true;
            steady_all[steady_all_count++] = SteadyLane{out, &phase_[v], whole_inc[v]};
            // (The chunks below, if some voice takes them, store the same.)
            last_gate_[v] = gate[frames - 1];
        }
    }

    if (all_whole) {
        // Every voice: the whole block in one pass.
        render_steady_voices<Wave>(steady_all, steady_all_count, frames);
        return;
    }

    float base[kLfoChunk];
    float depth[kLfoChunk];
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        if (settled_controls) {
            // advance() would return the same value every frame; the rows are
            // read only by the voices that do not run the whole block.
            if (!all_whole) {
                for (int i = 0; i < n; ++i) base[i] = settled_base;
                if (modulated)
                    for (int i = 0; i < n; ++i) depth[i] = settled_depth;
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const float r = rate_.advance();
                base[i] = synced ? synced_rate : r;
                if (modulated) depth[i] = rate_depth_.advance();
            }
        }
        // Over a chunk where the rate and depth hold still, a voice whose Rate
        // Mod holds still and whose gate does not restart it advances by one
        // constant increment: those voices run up to sixteen at a time.
        const bool steady_controls =
            settled_controls || (lanes && row_holds_one_value(base, n) && (!modulated || row_holds_one_value(depth, n)));
        SteadyLane steady[kMaxVoices];
        int steady_count = 0;
        MovingLane moving[kMaxVoices];
        int moving_count = 0;
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            float* out = output_row(*this, kOut, v);
            if (!out) continue;
            out += start;
            const float* gate = input_row(*this, kGateIn, v) + start;
            if (whole_block[v]) {
                steady[steady_count++] = SteadyLane{out, &phase_[v], whole_inc[v]};
                last_gate_[v] = gate[n - 1];
                continue;
            }
            const float* mod = input_row(*this, kRateModIn, v) + start;
            const bool steady_rate = steady_controls && (!modulated || row_holds_one_value(mod, n));
            if (steady_rate) {
                // A gate that rises in the chunk restarts the voice: that
                // voice runs frame by frame.
                const float last = gate[n - 1];
                if (!retrig || !rising_edge(gate, n, last_gate_[v])) {
                    const float rate = modulated ? modulated_lfo_rate(base[0], depth[0] * mod[0] * 6.0f, sample_rate)
                                                 : limit_lfo_rate(base[0], base[0], sample_rate);
                    steady[steady_count++] = SteadyLane{out, &phase_[v], phase_increment(rate, sample_rate)};
                    last_gate_[v] = last;
                    continue;
                }
            }
            if (lanes) {
                moving[moving_count++] = MovingLane{out, gate, mod, &phase_[v], &last_gate_[v], steady_rate};
                continue;
            }
            frame_by_frame(out, gate, mod, v, n, base, depth, modulated, retrig, sample_rate);
        }
        render_steady_voices<Wave>(steady, steady_count, n);
        // The moving voices eight at a time; one left over runs alone.
        int k = 0;
        for (; moving_count - k >= 2; k += 8)
            render_moving8<Wave>(moving + k, std::min(8, moving_count - k), n, base, depth, modulated, retrig, sample_rate);
        if (k < moving_count)
            render_moving_lone<Wave>(moving[k], n, base, depth, modulated, retrig, sample_rate);
    }
}

template <LfoPlusWave Wave>
void LfoPlus<Wave>::frame_by_frame(float* out, const float* gate, const float* mod, int v, int n, const float* base,
                                   const float* depth, bool modulated, bool retrig, float sample_rate) {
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
