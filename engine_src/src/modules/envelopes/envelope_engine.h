// The per-voice envelope generator shared by the multimode envelope and VCA
// modules and their modulated variants. run_env is compiled once per mode and
// curve so the per-sample loop holds no mode or curve branch.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dsp/float8.h"
#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

enum EnvMode : int { kEnvAD = 0, kEnvAR = 1, kEnvAHD = 2, kEnvADSR = 3 };
enum EnvCurve : int { kCurveLinear = 0, kCurveAnalog = 1, kCurveCurved = 2 };

// Rows of the parameter grid; every mode has its own column of these.
enum EnvRow : int { kRowA, kRowD, kRowR, kRowH, kRowS, kRowACurve, kRowDCurve, kRowRCurve, kEnvRows };
constexpr int kEnvModes = 4;

// Per-voice envelope state. Stage numbers per mode:
//   AD   0 idle, 1 attack, 2 decay to 0
//   AR   0 idle, 1 attack, 2 full, 3 release
//   AHD  0 idle, 1 attack, 2 hold, 3 decay to 0
//   ADSR 0 idle, 1 attack, 2 decay to S, 3 sustain, 4 release
struct EnvState {
    int32_t stage[kMaxVoices] = {};
    float level[kMaxVoices] = {};
    float prev_gate[kMaxVoices] = {};
    float phase[kMaxVoices] = {};       // Curved family: position 0..1 in the segment
    float seg_start[kMaxVoices] = {};   // Curved family: level the segment departs from
    float hold_samples[kMaxVoices] = {};

    void reset_voice(int v) {
        stage[v] = 0;
        level[v] = 0.0f;
        prev_gate[v] = 0.0f;
        phase[v] = 0.0f;
        seg_start[v] = 0.0f;
        hold_samples[v] = 0.0f;
    }
    void reset_all() {
        for (int v = 0; v < kMaxVoices; ++v) reset_voice(v);
    }
    // True when voice v sits idle at exact zero with its gate low: a block
    // whose gate row holds only zeros finds no edge, writes level 0 at every
    // frame and leaves the state as it is, with the gate's last value (0).
    bool at_rest(int v) const { return stage[v] == 0 && is_plus_zero(level[v]) && prev_gate[v] < 0.5f; }
};

// The awake voices of a block that run_env must render: each one whose
// envelope is at rest and whose gate row (and every row rest_rows_zero(v)
// checks) is known to hold zeros is left out, given its silent rows (output
// ports [0, ports)) and its gate's last value.
template <class RowsZero>
void env_voices_to_run(Module& m, EnvState& st, SilentRows& silent, int voices, int frames, int gate_port,
                       int ports, RowsZero&& rest_rows_zero, bool* run) {
    for (int v = 0; v < kMaxVoices; ++v) run[v] = v < voices && m.awake(v);
    for (int v = 0; v < voices; ++v) {
        if (!run[v]) continue;
        if (st.at_rest(v) && input_row_known_zero(m, gate_port, v) && rest_rows_zero(v)) {
            run[v] = false;
            st.prev_gate[v] = 0.0f;
            silent.write(m, v, ports, frames);
        } else {
            silent.forget(v);
        }
    }
}

// The parameter grid and the two selectors. set_param (application thread)
// writes targets and selectors; process reads them once per block.
struct EnvParams {
    SmoothedParameter cell[kEnvRows][kEnvModes];
    std::atomic<int32_t> mode{kEnvAD};
    std::atomic<int32_t> curve{kCurveLinear};

    EnvParams();

    // Stores value into the cell with the conversion of its row
    // (A, D, R: ms to seconds with a 1 ms floor; H: ms, at least 0;
    // S: 0..1; curve amounts: -1..1).
    void store(int row, int column, float value);
    // The mode/curve selectors: truncated, kept within a range that never
    // overflows the dispatch arithmetic.
    static int32_t selector(float value);
    // The column that a mode value reads (unknown modes run as ADSR).
    static int column_of(int32_t mode) { return (mode >= 0 && mode < kEnvModes) ? mode : kEnvADSR; }
    // The cells of the column that mode reads, in row order.
    void column(int32_t mode, SmoothedParameter* out[kEnvRows]) {
        const int col = column_of(mode);
        for (int r = 0; r < kEnvRows; ++r) out[r] = &cell[r][col];
    }
};

// Parameter layout shared by every envelope module: index 0 selects the mode,
// 1..11 are the per-mode times and sustain; the nine per-mode curve amounts
// follow at a module-specific first index.
bool set_env_time_param(EnvParams& p, int index, float value);
bool set_env_curve_param(EnvParams& p, int slot, float value);

// Curved law: t^(1+4c) for c > 0 (slow start), t^(1/(1-4c)) for c < 0 (fast start).
inline float shape_curve(float t, float c) {
    if (c == 0.0f) return t;
    if (c > 0.0f) return std::pow(t, 1.0f + 4.0f * c);
    return std::pow(t, 1.0f / (1.0f - 4.0f * c));
}

// Per-voice modulation latches of the modulated variants. Touched only by
// the render thread.
struct ModLatch {
    float a_inc[kMaxVoices] = {};
    float d_inc[kMaxVoices] = {};
    float r_inc[kMaxVoices] = {};
    uint8_t a_latched[kMaxVoices] = {};
    uint8_t d_latched[kMaxVoices] = {};
    uint8_t r_latched[kMaxVoices] = {};
    float s_value[kMaxVoices] = {};
    float a_curve[kMaxVoices] = {};
    float d_curve[kMaxVoices] = {};
    float r_curve[kMaxVoices] = {};
    uint8_t s_latched[kMaxVoices] = {};
    uint8_t a_curve_latched[kMaxVoices] = {};
    uint8_t d_curve_latched[kMaxVoices] = {};
    uint8_t r_curve_latched[kMaxVoices] = {};
};

// Slots of ModCtx (note: not the parameter order of the depth knobs).
enum ModSlot : int { kModA, kModD, kModR, kModH, kModS, kModACurve, kModDCurve, kModRCurve, kModSlots };

struct NoModCtx {};

struct ModCtx {
    float depth[kModSlots];
    const float* inlet[kModSlots];  // voice 0 of each modulation input plane
    ModLatch* latch;
};

// The eight depth knobs of the modulated envelope and VCA, in parameter order
// (also the order of their modulation inlets), and the latches they feed.
struct EnvelopeModDepths {
    enum Depth { kADepth, kHDepth, kDDepth, kSDepth, kRDepth, kACrvDepth, kDCrvDepth, kRCrvDepth, kDepths };

    EnvelopeModDepths();
    // Application thread: stores depth k unless the value is not finite;
    // false when k is not a depth.
    bool set(int k, float value);
    // Render thread: each slot's depth and its inlet, the inlet of depth d
    // being module input first_inlet + d.
    ModCtx context(Module& module, int first_inlet);

    std::atomic<float> depth[kDepths];
    ModLatch latch;
};

// rows[v] = voice v's row of input port `port`, as in() reads it (a row the
// render lent the module included), for voices 0..voices-1.
inline void voice_input_rows(const Module& m, int port, int voices, const float* (&rows)[kMaxVoices]) {
    for (int v = 0; v < voices && v < kMaxVoices; ++v) rows[v] = m.in(port, v);
}

namespace env_detail {

// The per-frame rows a block of envelopes reads (hold, sustain and the three
// curve amounts): one set shared by every envelope of every kind, as they all
// render on the render thread, one after the other. Its constructor writes
// every page; the envelope modules' constructors call env_scratch() so that
// this happens on the application thread.
struct EnvScratch {
    float h_row[kMaxFrames];
    float s_row[kMaxFrames];
    float ac_row[kMaxFrames];
    float dc_row[kMaxFrames];
    float rc_row[kMaxFrames];
    EnvScratch();
};
EnvScratch& env_scratch();

inline float floor_time(float t) { return t >= 0.001f ? t : 0.001f; }

// Linear falls whose levels stay within one binade step by the same amount
// each frame: their frames are written from the fall's first level in one
// product and difference each, exactly the levels the frame-by-frame
// differences reach. false: the difference of every frame (tests compare
// the two, bit for bit).
extern bool g_even_falls;

// Frames i0 .. frames-1 of a linear fall (level := level - inc each frame)
// written at once when every step lands exactly on level - k d: level lies
// in the binade [2^(e-1), 2^e), on the grid of its unit u; level - inc
// rounds to level - d, d the multiple of u nearest inc (unless inc lies
// halfway between two), as long as the difference stays at or above
// 2^(e-1); k d and level - k d are then exact floats. Returns the frame the
// caller goes on from (i0 when the fall leaves the binade in the block).
// The step d of n such frames from level, or 0 where they would not all
// land on level - k d.
inline float even_fall_step(float level, float inc, int n) {
    if (n < 8 || !g_even_falls || !(level > 0.0f) || !(inc > 0.0f) || !(level < 2.0f)) return 0.0f;
    int e;
    std::frexp(level, &e);
    const float u = std::ldexp(1.0f, e - 24);
    const float r = inc / u;  // exact: u is a power of two
    if (!(r < 0x1p23f)) return 0.0f;
    const float j = std::nearbyint(r);
    if (std::fabs(r - j) == 0.5f || !(j * static_cast<float>(n) < 0x1p24f)) return 0.0f;
    const float d = j * u;
    const double lowest = static_cast<double>(level) - static_cast<double>(n) * d - u;
    if (!(lowest >= std::ldexp(1.0, e - 1))) return 0.0f;
    return d;
}

// Writes frames i0 .. frames-1 from level in steps of d (from even_fall_step)
// and leaves level at the last.
// Eight frames at a time: the frame numbers k + 1 stay exact floats (below
// 2^24), so each frame is the same product and difference.
inline void write_even_fall(float* row, int i0, int frames, float& level, float d) {
    const float from = level;
    const int n = frames - i0;
    const F8 from8 = splat8(from), d8 = splat8(d);
    F8 k8 = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        store8(row + i0 + k, from8 - k8 * d8);
        k8 += 8.0f;
    }
    for (; k < n; ++k) row[i0 + k] = from - static_cast<float>(k + 1) * d;
    level = row[frames - 1];
}

inline int fall_evenly(float* row, int i0, int frames, float& level, float inc) {
    const float d = even_fall_step(level, inc, frames - i0);
    if (!(d > 0.0f)) return i0;
    write_even_fall(row, i0, frames, level, d);
    return frames;
}
// NaN-safe clamp: a NaN lands on lo.
inline float clamp_to(float x, float lo, float hi) {
    if (x > hi) return hi;
    return x >= lo ? x : lo;
}

// Fills row with one smoothing step of cell per frame.
inline void expand_row(SmoothedParameter& cell, float* row, int frames, float sr) {
    cell.prepare(sr);
    if (cell.settled()) {
        const float t = cell.get_target();
        for (int i = 0; i < frames; ++i) row[i] = t;
        return;
    }
    for (int i = 0; i < frames; ++i) row[i] = cell.advance();
}

// Up to eight envelopes of the Linear or Analog family side by side, one voice
// per vector lane (run_env's voices when it is given their output rows). Each
// lane takes the steps of run_env's frame loop with the same operations, so a
// voice gives the same samples as alone; the stages are selected with masks
// instead of branches.

// What a block of envelopes holds constant, worked out once by run_env.
struct EnvBlock {
    float inc_a, inc_d, inc_r;
    float c_a, c_d, c_r;  // Analog coefficients
    float ms_to_samples;
    const float* h_row;  // AHD hold, ms per frame
    const float* s_row;  // ADSR sustain per frame
};

// Bit l set: lane l of a comparison holds.
inline unsigned lane_bits(I8 m) {
#if defined(__AVX__)
    return static_cast<unsigned>(__builtin_ia32_movmskps256(reinterpret_cast<F8>(m)));
#else
    unsigned bits = 0;
    for (int l = 0; l < 8; ++l) bits |= (m[l] != 0 ? 1u : 0u) << l;
    return bits;
#endif
}

// True when gate[0..n) holds no edge that moves an envelope: no rise (from
// below 0.5 to 0.5 or more), and no fall either when `falls` (the modes with
// a release); `prev` is the value before gate[0]. A row that stays below 0.5,
// or at 0.5 and above, settles it with one compare per eight frames.
inline bool gate_quiet(const float* gate, int n, float prev, bool falls) {
    const F8 half = splat8(0.5f);
    I8 any_high = {}, all_high = ~I8{};
    int i = 0;
#pragma GCC unroll 4
    for (; i + 8 <= n; i += 8) {
        const I8 high = load8(gate + i) >= half;
        any_high |= high;
        all_high &= high;
    }
    bool none = lane_bits(any_high) == 0;
    bool all = lane_bits(all_high) == 0xFF;
    for (; i < n; ++i) {
        const bool high = gate[i] >= 0.5f;
        none &= !high;
        all &= high;
    }
    // Below 0.5 (or NaN) throughout: only frame 0 can fall, from prev.
    if (none) return !(falls && gate[0] < 0.5f && prev >= 0.5f);
    // At 0.5 or more throughout: only frame 0 can rise, from prev.
    if (all) return !(prev < 0.5f);
    // Anything else: every frame against the one before.
    bool moved = (gate[0] >= 0.5f && prev < 0.5f) || (falls && gate[0] < 0.5f && prev >= 0.5f);
    for (int k = 1; k < n; ++k) {
        const float x = gate[k], p = gate[k - 1];
        moved |= (x >= 0.5f) & (p < 0.5f);
        if (falls) moved |= (x < 0.5f) & (p >= 0.5f);
    }
    return !moved;
}

// Frames y8[0..m) of lanes 0..count into the rows of `out` (voice[l] at
// voice[l] x kMaxFrames) from frame i0.
inline __attribute__((always_inline)) void env_lanes_store(const float (*y8)[8], int m, const int* voice, int count,
                                                            float* out, int i0) {
    if (m == 8) {
        alignas(32) float rows[8][8];
        transpose8x8(y8, rows);
#pragma GCC unroll 8
        for (int l = 0; l < count; ++l) store8(out + static_cast<size_t>(voice[l]) * kMaxFrames + i0, load8(rows[l]));
    } else {
        for (int l = 0; l < count; ++l)
            for (int k = 0; k < m; ++k) out[static_cast<size_t>(voice[l]) * kMaxFrames + i0 + k] = y8[k][l];
    }
}

// Renders `count` (1..8) voices voice[0..count) of one block: voice v's
// gate row at gates[v], levels into the rows of `out` (voice v at v x kMaxFrames).
template <int Mode, int Curve>
void run_env_lanes(int frames, const int* voice, int count, const float* const* gates, float* out, EnvState& st,
                   const EnvBlock& b) {
    static_assert(Curve == kCurveLinear || Curve == kCurveAnalog, "the Curved family runs voice by voice");
    constexpr bool kLinear = Curve == kCurveLinear;
    constexpr bool kHasRelease = Mode == kEnvAR || Mode == kEnvADSR;
    constexpr int kReleaseStage = Mode == kEnvAR ? 3 : 4;
    // Every mode has one stage that falls to 0: the decay of AD (2) and AHD
    // (3), the release of AR (3) and ADSR (4).
    constexpr int kFallStage = Mode == kEnvAD ? 2 : (Mode == kEnvADSR ? 4 : 3);
    constexpr bool kFallIsDecay = Mode == kEnvAD || Mode == kEnvAHD;
    const float fall_inc = kFallIsDecay ? b.inc_d : b.inc_r;
    const float fall_coef = kFallIsDecay ? b.c_d : b.c_r;

    const float* g[8];
    I8 stage = {};
    F8 level = {}, prev = {}, hold = {};
    // Eight voices in a row (the usual group) load and store their state
    // eight at a time.
    const bool in_a_row = count == 8 && voice[7] - voice[0] == 7;
    if (in_a_row) {
        const int v0 = voice[0];
        for (int l = 0; l < 8; ++l) g[l] = gates[v0 + l];
        std::memcpy(&stage, st.stage + v0, sizeof stage);
        level = load8(st.level + v0);
        prev = load8(st.prev_gate + v0);
        hold = load8(st.hold_samples + v0);
    } else {
        for (int l = 0; l < 8; ++l) {
            // Lanes beyond count read voice[0]'s gate; their results are dropped.
            const int v = voice[l < count ? l : 0];
            g[l] = gates[v];
            if (l < count) {
                stage[l] = st.stage[v];
                level[l] = st.level[v];
                prev[l] = st.prev_gate[v];
                hold[l] = st.hold_samples[v];
            }
        }
    }

    const F8 zero = {};
    const F8 one = splat8(1.0f);
    const F8 half = splat8(0.5f);
    const I8 izero = {};
    // The fall stage's step from a level, and whether it ends there.
    auto fall_from = [&](F8 from, I8& ended) {
        if constexpr (kLinear) {
            const F8 lf = from - fall_inc;
            ended = lf <= zero;
            return lf;
        } else {
            const F8 lf = from + fall_coef * (zero - from);
            ended = lf < splat8(0.001f);
            return lf;
        }
    };
    // With no lane's gate moving in the block, the rises and falls are all
    // false: the gate rows are not read frame by frame, and a lane's last
    // gate value becomes its prev at the end.
    bool quiet = true;
    for (int l = 0; l < count && quiet; ++l) quiet = gate_quiet(g[l], frames, prev[l], kHasRelease);
    alignas(32) float in8[8][8], x8[8][8], y8[8][8];
    [[maybe_unused]] bool even_asked = false;
    for (int i0 = 0; i0 < frames; i0 += 8) {
        const int m = frames - i0 < 8 ? frames - i0 : 8;
        if (quiet) {
            // Every lane falling to 0 or idle at 0 (an idle lane's fall step
            // gives 0 and stage 0 too): the fall stage's step alone.
            const I8 falling = (stage == kFallStage) | ((stage == 0) & (level == zero));
            if (lane_bits(falling) == 0xFF) {
                const I8 idle = (stage == 0) & (level == zero);
                if (lane_bits(idle) == 0xFF) {
                    // Every lane at rest: each step gives 0 and stage 0.
                    for (int l = 0; l < count; ++l) {
                        float* row = out + static_cast<size_t>(voice[l]) * kMaxFrames + i0;
                        if (m == 8) store8(row, zero);
                        else
                            for (int k = 0; k < m; ++k) row[k] = 0.0f;
                    }
                    level = zero;
                    continue;
                }
                if constexpr (kLinear) {
                    // Every falling lane stepping evenly to the block's end (see
                    // fall_evenly): its rows written from its level, with no
                    // chain of differences; the resting lanes stay at 0. Asked
                    // at the first run of the block where every lane falls
                    // only: asked at every run, the checks cost more than the
                    // runs they would save.
                    float d[8];
                    bool even = !even_asked;
                    even_asked = true;
                    for (int l = 0; l < count && even; ++l) {
                        d[l] = stage[l] == 0 ? 0.0f : even_fall_step(level[l], fall_inc, frames - i0);
                        even = stage[l] == 0 || d[l] > 0.0f;
                    }
                    if (even) {
                        for (int l = 0; l < count; ++l) {
                            float* row = out + static_cast<size_t>(voice[l]) * kMaxFrames;
                            if (stage[l] == 0) {
                                std::fill(row + i0, row + frames, 0.0f);
                            } else {
                                float lv = level[l];
                                write_even_fall(row, i0, frames, lv, d[l]);
                                level[l] = lv;
                            }
                        }
                        break;
                    }
                }
                for (int k = 0; k < m; ++k) {
                    I8 f_end;
                    const F8 lf = fall_from(level, f_end);
                    level = f_end ? zero : lf;
                    stage = f_end ? izero : stage;
                    std::memcpy(y8[k], &level, sizeof level);
                }
                env_lanes_store(y8, m, voice, count, out, i0);
                continue;
            }
            if constexpr (Mode == kEnvAR || Mode == kEnvADSR) {
                // Every lane held (AR full at 1, ADSR sustain at S) or at rest
                // at 0: each frame's level is the held value, the stages stay.
                constexpr int kHeldStage = Mode == kEnvAR ? 2 : 3;
                const I8 held = stage == kHeldStage;
                const I8 resting = held | ((stage == 0) & (level == zero));
                if (lane_bits(resting) == 0xFF) {
                    for (int k = 0; k < m; ++k) {
                        const F8 value = Mode == kEnvAR ? one : splat8(b.s_row[i0 + k]);
                        level = held ? value : zero;
                        std::memcpy(y8[k], &level, sizeof level);
                    }
                    env_lanes_store(y8, m, voice, count, out, i0);
                    continue;
                }
            }
        } else if (m == 8) {
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) store8(in8[l], load8(g[l] + i0));
            transpose8x8(in8, x8);  // x8[k][l]: lane l, frame i0 + k
        } else {
            for (int k = 0; k < m; ++k)
                for (int l = 0; l < 8; ++l) x8[k][l] = g[l][i0 + k];
        }
        for (int k = 0; k < m; ++k) {
            const int i = i0 + k;
            if (!quiet) {
                F8 x;
                std::memcpy(&x, x8[k], sizeof x);
                // A rising edge starts the attack, a falling one the release; the
                // step of the stage entered is taken in the same frame.
                const I8 rise = (x >= half) & (prev < half);
                stage = rise ? izero + 1 : stage;
                if constexpr (kHasRelease) {
                    const I8 fall = (x < half) & (prev >= half);
                    stage = fall ? izero + kReleaseStage : stage;
                }
                prev = x;
            }

            // Every stage's step from the same state; each lane keeps its own.
            F8 next = zero;      // idle, or a stage number left by another mode
            I8 next_stage = izero;

            F8 la;
            if constexpr (kLinear) la = level + b.inc_a;
            else la = level + b.c_a * (1.2f - level);
            const I8 a_end = la >= one;
            const I8 in_a = stage == 1;
            next = in_a ? (a_end ? one : la) : next;
            next_stage = in_a ? (a_end ? izero + 2 : izero + 1) : next_stage;
            if constexpr (Mode == kEnvAHD) {
                const F8 h = splat8(b.ms_to_samples * b.h_row[i]);
                hold = (in_a & a_end) ? h : hold;
            }

            I8 f_end;
            const F8 lf = fall_from(level, f_end);
            const I8 in_f = stage == kFallStage;
            next = in_f ? (f_end ? zero : lf) : next;
            next_stage = in_f ? (f_end ? izero : izero + kFallStage) : next_stage;

            if constexpr (Mode == kEnvAR) {
                const I8 in_full = stage == 2;
                next = in_full ? one : next;
                next_stage = in_full ? izero + 2 : next_stage;
            } else if constexpr (Mode == kEnvAHD) {
                const I8 in_hold = stage == 2;
                const F8 left = hold - 1.0f;
                hold = in_hold ? left : hold;
                next = in_hold ? one : next;
                next_stage = in_hold ? (left <= zero ? izero + 3 : izero + 2) : next_stage;
            } else if constexpr (Mode == kEnvADSR) {
                const F8 s = splat8(b.s_row[i]);
                F8 ld;
                I8 d_end;
                if constexpr (kLinear) {
                    ld = level - b.inc_d;
                    d_end = ld <= s;
                } else {
                    ld = level + b.c_d * (s - level);
                    d_end = ld - s < splat8(0.001f);
                }
                const I8 in_d = stage == 2;
                next = in_d ? (d_end ? s : ld) : next;
                next_stage = in_d ? (d_end ? izero + 3 : izero + 2) : next_stage;
                const I8 in_s = stage == 3;
                next = in_s ? s : next;
                next_stage = in_s ? izero + 3 : next_stage;
            }
            level = next;
            stage = next_stage;
            std::memcpy(y8[k], &level, sizeof level);
        }
        env_lanes_store(y8, m, voice, count, out, i0);
    }
    if (quiet)
        for (int l = 0; l < count; ++l) prev[l] = g[l][frames - 1];

    if (in_a_row) {
        const int v0 = voice[0];
        std::memcpy(st.stage + v0, &stage, sizeof stage);
        store8(st.level + v0, level);
        store8(st.prev_gate + v0, prev);
        store8(st.hold_samples + v0, hold);
        return;
    }
    for (int l = 0; l < count; ++l) {
        const int v = voice[l];
        st.stage[v] = stage[l];
        st.level[v] = level[l];
        st.prev_gate[v] = prev[l];
        st.hold_samples[v] = hold[l];
    }
}

}  // namespace env_detail

// Renders one block of envelopes. cells holds the mode's column in row order;
// gates[v] is voice v's gate row. prepare(frames) runs once per block,
// trigger(v, i) on every rising edge before the attack step, write(v, i, level)
// after every sample. Render thread only: the rows of env_scratch() are shared
// by every envelope.
// A caller whose trigger does nothing and whose write stores the level into
// row v of one plane may pass that plane as lane_out: the Linear and Analog
// families then run their voices eight at a time (the same samples).
template <int Mode, int Curve, bool Modulated, class Ctx, class Prepare, class Trigger, class Write>
void run_env(int frames, float sr, int voices, const bool* awake, const float* const* gates, EnvState& st,
             SmoothedParameter* const* cells, Ctx& ctx, Prepare&& prepare, Trigger&& trigger, Write&& write,
             float* lane_out = nullptr) {
    static_assert(Mode >= kEnvAD && Mode <= kEnvADSR, "unknown envelope mode");
    static_assert(Curve >= kCurveLinear && Curve <= kCurveCurved, "unknown curve");
    static_assert(!Modulated || (Curve == kCurveCurved && std::is_same<Ctx, ModCtx>::value),
                  "modulation runs the Curved family with a ModCtx");
    using env_detail::clamp_to;

    constexpr bool kLinear = Curve == kCurveLinear;
    constexpr bool kAnalog = Curve == kCurveAnalog;
    constexpr bool kCurved = Curve == kCurveCurved;
    constexpr bool kHasRelease = Mode == kEnvAR || Mode == kEnvADSR;
    constexpr int kReleaseStage = Mode == kEnvAR ? 3 : 4;

    env_detail::EnvScratch& scratch = env_detail::env_scratch();
    float* const h_row = scratch.h_row;
    float* const s_row = scratch.s_row;
    float* const ac_row = scratch.ac_row;
    float* const dc_row = scratch.dc_row;
    float* const rc_row = scratch.rc_row;

    // Times take effect per block, without a glide.
    const float t_a = env_detail::floor_time(cells[kRowA]->get_target());
    const float t_d = env_detail::floor_time(cells[kRowD]->get_target());
    const float t_r = env_detail::floor_time(cells[kRowR]->get_target());
    const float inc_a_block = 1.0f / (t_a * sr);
    const float inc_d_block = 1.0f / (t_d * sr);
    const float inc_r_block = 1.0f / (t_r * sr);
    float c_a = 0.0f, c_d = 0.0f, c_r = 0.0f;
    if constexpr (kAnalog) {
        c_a = 1.0f - std::exp(-1.79f / (t_a * sr));
        c_d = 1.0f - std::exp(-4.605f / (t_d * sr));
        c_r = 1.0f - std::exp(-4.605f / (t_r * sr));
    }

    prepare(frames);

    if constexpr (Mode == kEnvAHD) env_detail::expand_row(*cells[kRowH], h_row, frames, sr);
    if constexpr (Mode == kEnvADSR) env_detail::expand_row(*cells[kRowS], s_row, frames, sr);
    if constexpr (kCurved) {
        env_detail::expand_row(*cells[kRowACurve], ac_row, frames, sr);
        if constexpr (Mode != kEnvAR) env_detail::expand_row(*cells[kRowDCurve], dc_row, frames, sr);
        if constexpr (kHasRelease) env_detail::expand_row(*cells[kRowRCurve], rc_row, frames, sr);
    }

    const float ms_to_samples = sr / 1000.0f;

    bool in_lanes[kMaxVoices] = {};
    if constexpr (!Modulated && !kCurved) {
        if (lane_out) {
            int list[kMaxVoices];
            int n = 0;
            for (int v = 0; v < voices && v < kMaxVoices; ++v)
                if (awake[v]) list[n++] = v;
            const env_detail::EnvBlock block{inc_a_block, inc_d_block, inc_r_block, c_a, c_d, c_r,
                                             ms_to_samples, h_row, s_row};
            // A voice left alone runs below.
            for (int k = 0; n - k >= 2; k += 8) {
                const int count = n - k < 8 ? n - k : 8;
                env_detail::run_env_lanes<Mode, Curve>(frames, list + k, count, gates, lane_out, st, block);
                for (int j = 0; j < count; ++j) in_lanes[list[k + j]] = true;
            }
        }
    }

    for (int v = 0; v < voices; ++v) {
        if (!awake[v] || (v < kMaxVoices && in_lanes[v])) continue;
        const float* g = gates[v];

        int32_t stage = st.stage[v];
        float level = st.level[v];
        float prev = st.prev_gate[v];
        float phase = st.phase[v];
        float seg = st.seg_start[v];
        float hold = st.hold_samples[v];

        float inc_a = inc_a_block, inc_d = inc_d_block, inc_r = inc_r_block;
        // Latched curves and sustain (modulated variants only).
        bool a_crv_on = false, d_crv_on = false, r_crv_on = false, s_on = false;
        float a_crv = 0.0f, d_crv = 0.0f, r_crv = 0.0f, s_val = 0.0f;
        ModLatch* latch = nullptr;
        if constexpr (Modulated) {
            latch = ctx.latch;
            if (latch->a_latched[v]) inc_a = latch->a_inc[v];
            if (latch->d_latched[v]) inc_d = latch->d_inc[v];
            if (latch->r_latched[v]) inc_r = latch->r_inc[v];
            a_crv_on = latch->a_curve_latched[v] != 0;
            d_crv_on = latch->d_curve_latched[v] != 0;
            r_crv_on = latch->r_curve_latched[v] != 0;
            s_on = latch->s_latched[v] != 0;
            a_crv = latch->a_curve[v];
            d_crv = latch->d_curve[v];
            r_crv = latch->r_curve[v];
            s_val = latch->s_value[v];
        }

        // Modulation sample of a slot for this voice.
        auto mod_in = [&](int slot, int i) -> float {
            if constexpr (Modulated) return ctx.inlet[slot][static_cast<size_t>(v) * kMaxFrames + i];
            else return 0.0f;
        };
        // A stage's increment from its block time moved by 2^(depth x inlet).
        auto mod_inc = [&](int slot, float block_time, float block_inc, int i) -> float {
            if constexpr (Modulated) {
                const float x = ctx.depth[slot] * mod_in(slot, i);
                if (x == 0.0f) return block_inc;
                float t = block_time * std::exp2(x);
                if (!(t >= 0.001f)) t = 0.001f;
                return 1.0f / (sr * t);
            } else {
                return block_inc;
            }
        };
        auto a_curve_at = [&](int i) { return a_crv_on ? a_crv : ac_row[i]; };
        auto d_curve_at = [&](int i) { return d_crv_on ? d_crv : dc_row[i]; };
        auto r_curve_at = [&](int i) { return r_crv_on ? r_crv : rc_row[i]; };
        auto sustain_at = [&](int i) { return s_on ? s_val : s_row[i]; };

        auto latch_decay = [&](int i) {
            if constexpr (Modulated) {
                inc_d = mod_inc(kModD, t_d, inc_d_block, i);
                latch->d_inc[v] = inc_d;
                latch->d_latched[v] = 1;
            }
        };

        auto end_attack = [&](int i) {
            level = 1.0f;
            stage = 2;
            if constexpr (Mode == kEnvAHD) {
                float h = h_row[i];
                if constexpr (Modulated) {
                    if (ctx.depth[kModH] != 0.0f) {
                        h = h * std::exp2(ctx.depth[kModH] * mod_in(kModH, i));
                        if (!(h >= 0.0f)) h = 0.0f;
                    }
                }
                hold = ms_to_samples * h;
            }
            if constexpr (kCurved && Mode != kEnvAR) {
                seg = 1.0f;
                phase = 0.0f;
            }
            if constexpr (Mode == kEnvAD || Mode == kEnvADSR) latch_decay(i);
        };

        auto attack_step = [&](int i) {
            if constexpr (kLinear) {
                level += inc_a;
                if (level >= 1.0f) end_attack(i);
            } else if constexpr (kAnalog) {
                level += c_a * (1.2f - level);
                if (level >= 1.0f) end_attack(i);
            } else {
                const float sum = phase + inc_a;
                phase = sum < 1.0f ? sum : 1.0f;
                if (sum >= 1.0f) end_attack(i);
                else level = seg + (1.0f - seg) * shape_curve(phase, a_curve_at(i));
            }
        };

        // One step of a segment that falls to 0 (decay of AD/AHD, every release).
        auto fall_to_zero = [&](float inc, float coef, float crv) {
            if constexpr (kLinear) {
                level -= inc;
                if (level <= 0.0f) {
                    level = 0.0f;
                    stage = 0;
                }
            } else if constexpr (kAnalog) {
                level += coef * (0.0f - level);
                if (level < 0.001f) {
                    level = 0.0f;
                    stage = 0;
                }
            } else {
                const float sum = phase + inc;
                phase = sum < 1.0f ? sum : 1.0f;
                if (sum >= 1.0f) {
                    level = 0.0f;
                    stage = 0;
                } else {
                    level = seg * (1.0f - shape_curve(phase, crv));
                }
            }
        };

        auto release_step = [&](int i) {
            if constexpr (kCurved) fall_to_zero(inc_r, c_r, r_curve_at(i));
            else fall_to_zero(inc_r, c_r, 0.0f);
        };
        auto decay_to_zero_step = [&](int i) {
            if constexpr (kCurved) fall_to_zero(inc_d, c_d, d_curve_at(i));
            else fall_to_zero(inc_d, c_d, 0.0f);
        };

        auto decay_to_sustain_step = [&](int i) {
            const float s = sustain_at(i);
            if constexpr (kLinear) {
                level -= inc_d;
                if (level <= s) {
                    level = s;
                    stage = 3;
                }
            } else if constexpr (kAnalog) {
                level += c_d * (s - level);
                if (level - s < 0.001f) {
                    level = s;
                    stage = 3;
                }
            } else {
                const float sum = phase + inc_d;
                phase = sum < 1.0f ? sum : 1.0f;
                if (sum >= 1.0f) {
                    level = s;
                    stage = 3;
                } else {
                    level = seg - (seg - s) * shape_curve(phase, d_curve_at(i));
                }
            }
        };

        auto hold_step = [&](int i) {
            hold -= 1.0f;
            level = 1.0f;
            if (hold <= 0.0f) {
                stage = 3;
                if constexpr (kCurved) {
                    seg = 1.0f;
                    phase = 0.0f;
                }
                latch_decay(i);
            }
        };

        // Latches taken at note-on; a value whose depth is 0 goes back to its knob.
        auto latch_note_on = [&](int i) {
            if constexpr (Modulated) {
                inc_a = mod_inc(kModA, t_a, inc_a_block, i);
                latch->a_inc[v] = inc_a;
                latch->a_latched[v] = 1;
                latch->d_latched[v] = 0;
                latch->r_latched[v] = 0;
                inc_d = inc_d_block;
                inc_r = inc_r_block;

                auto take = [&](int slot, float knob, float lo, float hi, bool& on, float& value,
                                uint8_t& flag, float& stored) {
                    const float d = ctx.depth[slot];
                    on = d != 0.0f;
                    if (on) value = clamp_to(knob + d * mod_in(slot, i), lo, hi);
                    flag = on ? 1 : 0;
                    stored = value;
                };
                take(kModACurve, ac_row[i], -1.0f, 1.0f, a_crv_on, a_crv, latch->a_curve_latched[v],
                     latch->a_curve[v]);
                if constexpr (Mode != kEnvAR)
                    take(kModDCurve, dc_row[i], -1.0f, 1.0f, d_crv_on, d_crv, latch->d_curve_latched[v],
                         latch->d_curve[v]);
                if constexpr (kHasRelease)
                    take(kModRCurve, rc_row[i], -1.0f, 1.0f, r_crv_on, r_crv, latch->r_curve_latched[v],
                         latch->r_curve[v]);
                if constexpr (Mode == kEnvADSR)
                    take(kModS, s_row[i], 0.0f, 1.0f, s_on, s_val, latch->s_latched[v], latch->s_value[v]);
            }
        };

        // The current stage's step, for a frame with no gate edge.
        auto stage_step = [&](int i) {
            switch (stage) {
                case 1:
                    attack_step(i);
                    break;
                case 2:
                    if constexpr (Mode == kEnvAD) decay_to_zero_step(i);
                    else if constexpr (Mode == kEnvAR) level = 1.0f;
                    else if constexpr (Mode == kEnvAHD) hold_step(i);
                    else decay_to_sustain_step(i);
                    break;
                case 3:
                    if constexpr (Mode == kEnvAR) release_step(i);
                    else if constexpr (Mode == kEnvAHD) decay_to_zero_step(i);
                    else if constexpr (Mode == kEnvADSR) level = sustain_at(i);
                    else {
                        stage = 0;
                        level = 0.0f;
                    }
                    break;
                case 4:
                    if constexpr (Mode == kEnvADSR) {
                        release_step(i);
                        break;
                    }
                    [[fallthrough]];
                default:
                    // Idle, or a stage number left by another mode.
                    stage = 0;
                    level = 0.0f;
                    break;
            }
        };

        int i0 = 0;
        if constexpr (!Modulated) {
            // A block whose gate moves no envelope (the render's or the
            // previous block's gate held): each frame is the stage's step, and
            // once idle every frame is 0.
            if (lane_out && env_detail::gate_quiet(g, frames, prev, kHasRelease)) {
                // (write stores into this row.) Each stage's frames run in a
                // loop of their own, in which the stage's step is known.
                float* const row = lane_out + static_cast<size_t>(v) * kMaxFrames;
                auto run_in = [&](auto s) {
                    // The stage whose step is fall_to_zero with the one
                    // increment of this block.
                    constexpr int kStage = decltype(s)::value;
                    if constexpr (kLinear && Mode == kEnvAD && kStage == 2)
                        i0 = env_detail::fall_evenly(row, i0, frames, level, inc_d);
                    else if constexpr (kLinear && Mode == kEnvAHD && kStage == 3)
                        i0 = env_detail::fall_evenly(row, i0, frames, level, inc_d);
                    else if constexpr (kLinear && Mode == kEnvAR && kStage == 3)
                        i0 = env_detail::fall_evenly(row, i0, frames, level, inc_r);
                    else if constexpr (kLinear && Mode == kEnvADSR && kStage == 4)
                        i0 = env_detail::fall_evenly(row, i0, frames, level, inc_r);
                    while (i0 < frames) {
                        stage_step(i0);
                        row[i0++] = level;
                        if (stage != decltype(s)::value) break;
                    }
                };
                while (i0 < frames && stage != 0) {
                    switch (stage) {
                        case 1: run_in(std::integral_constant<int, 1>{}); break;
                        case 2: run_in(std::integral_constant<int, 2>{}); break;
                        case 3: run_in(std::integral_constant<int, 3>{}); break;
                        case 4: run_in(std::integral_constant<int, 4>{}); break;
                        default:
                            stage_step(i0);
                            row[i0++] = level;
                            break;
                    }
                }
                if (i0 < frames) level = 0.0f;
                std::fill(row + i0, row + frames, 0.0f);
                i0 = frames;
                prev = g[frames - 1];
            }
        }
        for (int i = i0; i < frames; ++i) {
            const float x = g[i];
            const bool rise = x >= 0.5f && prev < 0.5f;
            const bool fall = x < 0.5f && prev >= 0.5f;
            prev = x;

            if (rise) {
                trigger(v, i);
                latch_note_on(i);
                stage = 1;
                if constexpr (kCurved) {
                    phase = 0.0f;
                    seg = level;
                }
                attack_step(i);
            } else if (kHasRelease && fall) {
                if constexpr (Modulated) {
                    inc_r = mod_inc(kModR, t_r, inc_r_block, i);
                    latch->r_inc[v] = inc_r;
                    latch->r_latched[v] = 1;
                }
                stage = kReleaseStage;
                if constexpr (kCurved) {
                    phase = 0.0f;
                    seg = level;
                }
                release_step(i);
            } else {
                stage_step(i);
            }
            write(v, i, level);
        }

        st.stage[v] = stage;
        st.level[v] = level;
        st.prev_gate[v] = prev;
        st.phase[v] = phase;
        st.seg_start[v] = seg;
        st.hold_samples[v] = hold;
    }
}

// Calls fn(integral_constant<mode>, integral_constant<curve>) for the
// combination 3 x mode + curve (curve clamped to 0..2); anything else runs
// ADSR Curved.
template <class Fn>
void dispatch_env(int32_t mode, int32_t curve, Fn&& fn) {
    using std::integral_constant;
    const int32_t c = curve < 0 ? 0 : (curve > 2 ? 2 : curve);
    switch (3 * mode + c) {
        case 0: fn(integral_constant<int, kEnvAD>{}, integral_constant<int, kCurveLinear>{}); break;
        case 1: fn(integral_constant<int, kEnvAD>{}, integral_constant<int, kCurveAnalog>{}); break;
        case 2: fn(integral_constant<int, kEnvAD>{}, integral_constant<int, kCurveCurved>{}); break;
        case 3: fn(integral_constant<int, kEnvAR>{}, integral_constant<int, kCurveLinear>{}); break;
        case 4: fn(integral_constant<int, kEnvAR>{}, integral_constant<int, kCurveAnalog>{}); break;
        case 5: fn(integral_constant<int, kEnvAR>{}, integral_constant<int, kCurveCurved>{}); break;
        case 6: fn(integral_constant<int, kEnvAHD>{}, integral_constant<int, kCurveLinear>{}); break;
        case 7: fn(integral_constant<int, kEnvAHD>{}, integral_constant<int, kCurveAnalog>{}); break;
        case 8: fn(integral_constant<int, kEnvAHD>{}, integral_constant<int, kCurveCurved>{}); break;
        case 9: fn(integral_constant<int, kEnvADSR>{}, integral_constant<int, kCurveLinear>{}); break;
        case 10: fn(integral_constant<int, kEnvADSR>{}, integral_constant<int, kCurveAnalog>{}); break;
        default: fn(integral_constant<int, kEnvADSR>{}, integral_constant<int, kCurveCurved>{}); break;
    }
}

// The modulated variants always run Curved; an unknown mode runs ADSR.
template <class Fn>
void dispatch_env_curved(int32_t mode, Fn&& fn) {
    using std::integral_constant;
    using Curved = integral_constant<int, kCurveCurved>;
    switch (mode) {
        case kEnvAD: fn(integral_constant<int, kEnvAD>{}, Curved{}); break;
        case kEnvAR: fn(integral_constant<int, kEnvAR>{}, Curved{}); break;
        case kEnvAHD: fn(integral_constant<int, kEnvAHD>{}, Curved{}); break;
        default: fn(integral_constant<int, kEnvADSR>{}, Curved{}); break;
    }
}

}  // namespace tovra
