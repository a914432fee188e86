/*
 * Holds the parameter side of the envelopes: it routes flat parameter indexes to cells of a
 * row-by-mode grid, converts values to the units the renderer reads, and collects the modulation
 * depths and inlets for a block. The set functions validate and store; context is called when
 * rendering, and its result feeds the per-voice loop.
 */
#include "modules/envelopes/envelope_engine.h"

#include <cmath>
#include <initializer_list>

namespace tovra {

namespace {

struct CellRef {
    int row;
    int column;
};

// Indexes 1..11 of every envelope module.
constexpr CellRef kTimeCells[11] = {
    {kRowA, kEnvAD}, {kRowA, kEnvAR}, {kRowA, kEnvAHD}, {kRowA, kEnvADSR},
    {kRowD, kEnvAD}, {kRowR, kEnvAR}, {kRowH, kEnvAHD}, {kRowD, kEnvADSR},
    {kRowD, kEnvAHD}, {kRowS, kEnvADSR}, {kRowR, kEnvADSR},
};

// The nine per-mode curve amounts, in parameter order.
constexpr CellRef kCurveCells[9] = {
    {kRowACurve, kEnvAD}, {kRowACurve, kEnvAR}, {kRowACurve, kEnvAHD}, {kRowACurve, kEnvADSR},
    {kRowDCurve, kEnvAD}, {kRowRCurve, kEnvAR}, {kRowDCurve, kEnvAHD}, {kRowDCurve, kEnvADSR},
    {kRowRCurve, kEnvADSR},
};

// Already in stored units, as the constructor does not go through EnvParams::store: 0.0037 is an
// attack of 3.7 ms in seconds, while the hold of 100 stays in milliseconds.
float initial_value(int row) {
    switch (row) {
        case kRowA: return 0.0037f;
        case kRowD: return 0.5f;
        case kRowR: return 0.1f;
        case kRowH: return 100.0f;
        case kRowS: return 0.85f;
        default: return 0.0f;
    }
}

}  // namespace

namespace env_detail {

bool g_even_falls = true;


EnvScratch::EnvScratch() {
    // Zero-filled static storage keeps its pages untouched until written;
    // volatile, so that the zeros are stored although they are already there.
    for (float* row : {h_row, s_row, ac_row, dc_row, rc_row}) {
        volatile float* r = row;
        for (int i = 0; i < kMaxFrames; ++i) r[i] = 0.0f;
    }
}

EnvScratch& env_scratch() {
    static EnvScratch s;
    return s;
}

}  // namespace env_detail

EnvParams::EnvParams() {
    for (int r = 0; r < kEnvRows; ++r)
        for (int c = 0; c < kEnvModes; ++c) cell[r][c] = SmoothedParameter(initial_value(r));
}

// Times arrive in ms: 250 is stored as 0.25 s, and 0 becomes 0.001 s, which keeps the 1 / (time *
// rate) increments finite.
void EnvParams::store(int row, int column, float value) {
    float v = value;
    switch (row) {
        case kRowA:
        case kRowD:
        case kRowR:
            v = env_detail::floor_time(value / 1000.0f);
            break;
        case kRowH:
            v = value > 0.0f ? value : 0.0f;
            break;
        case kRowS:
            v = env_detail::clamp_to(value, 0.0f, 1.0f);
            break;
        default:
            v = env_detail::clamp_to(value, -1.0f, 1.0f);
            break;
    }
    cell[row][column].set(v);
}

int32_t EnvParams::selector(float value) {
    // Limited before the cast, since converting a float beyond the int32_t range is undefined
    // behaviour; a NaN lands on -1000.
    const float v = env_detail::clamp_to(value, -1000.0f, 1000.0f);
    return static_cast<int32_t>(v);
}

// The result tells whether the index belongs to this layout, not whether a value was stored: a NaN
// for index 4 is dropped and still returns true.
bool set_env_time_param(EnvParams& p, int index, float value) {
    if (index < 0 || index > 11) return false;
    // Non-finite values would poison the voice state for good; they are dropped.
    if (!std::isfinite(value)) return true;
    if (index == 0) {
        p.mode.store(EnvParams::selector(value), std::memory_order_relaxed);
        return true;
    }
    // Index 0 is the mode, so the table starts at index 1: index 10 reads entry 9, the ADSR
    // sustain.
    const CellRef c = kTimeCells[index - 1];
    p.store(c.row, c.column, value);
    return true;
}

bool set_env_curve_param(EnvParams& p, int slot, float value) {
    if (slot < 0 || slot > 8) return false;
    if (!std::isfinite(value)) return true;
    const CellRef c = kCurveCells[slot];
    p.store(c.row, c.column, value);
    return true;
}

EnvelopeModDepths::EnvelopeModDepths() {
    // Before C++20 a default-constructed std::atomic has no defined value, so each depth is set
    // explicitly.
    for (auto& d : depth) d.store(0.0f, std::memory_order_relaxed);
}

bool EnvelopeModDepths::set(int k, float value) {
    if (k < 0 || k >= kDepths) return false;
    if (std::isfinite(value)) depth[k].store(value, std::memory_order_relaxed);
    return true;
}

// Depths are copied, so they stay constant for the block, but latch points into this object, which
// must outlive the returned context.
ModCtx EnvelopeModDepths::context(Module& module, int first_inlet) {
    // Depth knob of each modulation slot.
    static constexpr int kSlotDepth[kModSlots] = {kADepth, kDDepth, kRDepth, kHDepth,
                                                  kSDepth, kACrvDepth, kDCrvDepth, kRCrvDepth};
    ModCtx ctx;
    for (int s = 0; s < kModSlots; ++s) {
        // Slots and knobs are ordered differently: slot kModD is 1 while kDDepth is 2, so decay
        // reads depth[2] and inlet first_inlet + 2.
        ctx.depth[s] = depth[kSlotDepth[s]].load(std::memory_order_relaxed);
        ctx.inlet[s] = module.in(first_inlet + kSlotDepth[s], 0);
    }
    ctx.latch = &latch;
    return ctx;
}

}  // namespace tovra
