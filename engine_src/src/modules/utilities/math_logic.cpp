#include "modules/utilities/math_logic.h"

#include <algorithm>
#include <cmath>

#include "dsp/param_values.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kTrue = 0.5f;

// One operation over a block. Values pass as they are: a huge or infinite
// input or result goes on unchanged and NaN follows the comparisons as
// written (the device mix keeps a non-finite sum away from the output).
template <class F>
void apply(const float* __restrict a, const float* __restrict b, float* __restrict out, int frames, F f) {
    for (int i = 0; i < frames; ++i) out[i] = f(a[i], b[i]);
}

inline float truth(bool t) { return t ? 1.0f : 0.0f; }

void run_op(int op, const float* a, const float* b, float* out, int n) {
    switch (op) {
    case Math::kAdd: apply(a, b, out, n, [](float x, float y) { return x + y; }); break;
    case Math::kAnd: apply(a, b, out, n, [](float x, float y) { return truth(x >= kTrue && y >= kTrue); }); break;
    case Math::kDivide: apply(a, b, out, n, [](float x, float y) { return y != 0.0f ? x / y : 0.0f; }); break;
    case Math::kGreaterThan: apply(a, b, out, n, [](float x, float y) { return truth(x > y); }); break;
    case Math::kMax: apply(a, b, out, n, [](float x, float y) { return x < y ? y : x; }); break;
    case Math::kMin: apply(a, b, out, n, [](float x, float y) { return y < x ? y : x; }); break;
    case Math::kModulo:
        // a - trunc(a / b) * b, exactly: the library remainder keeps the sign
        // of a and stays right where the quotient is too large for a float.
        apply(a, b, out, n, [](float x, float y) { return y != 0.0f ? std::fmod(x, y) : 0.0f; });
        break;
    case Math::kMultiply: apply(a, b, out, n, [](float x, float y) { return x * y; }); break;
    case Math::kNegate: apply(a, b, out, n, [](float x, float) { return -x; }); break;
    case Math::kNot: apply(a, b, out, n, [](float x, float) { return truth(!(x >= kTrue)); }); break;
    case Math::kOr: apply(a, b, out, n, [](float x, float y) { return truth(x >= kTrue || y >= kTrue); }); break;
    case Math::kSubtract: apply(a, b, out, n, [](float x, float y) { return x - y; }); break;
    default: apply(a, b, out, n, [](float x, float y) { return truth((x >= kTrue) != (y >= kTrue)); }); break;
    }
}

}  // namespace

Math::Math() {
    type_id = 537;
    is_poly = true;
    skips_idle_voices = true;
}

void Math::set_param(int index, float value) {
    if (index != 0 || !std::isfinite(value)) return;
    const int op = param_truncate(value + 0.5f);
    op_.store(op < 0 ? 0 : (op >= kOpCount ? kOpCount - 1 : op), std::memory_order_relaxed);
}

void Math::process(int frames, float) {
    frames = clamp_block_frames(frames);
    const int voices = voice_count();
    if (voices < 1 || frames < 1) return;
    const int op = op_.load(std::memory_order_relaxed);
    // Both inlets silent: every frame is op(0, 0).
    const float zero[1] = {0.0f};
    float at_zero = 0.0f;
    run_op(op, zero, zero, &at_zero, 1);
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        float* out = output_row(*this, 0, v);
        if (!out) continue;
        if (input_row_known_zero(*this, 0, v) && input_row_known_zero(*this, 1, v)) {
            if (is_plus_zero(at_zero)) {
                silent_.write(*this, v, 1, frames);
            } else {
                silent_.forget(v);
                std::fill_n(out, frames, at_zero);
            }
            continue;
        }
        silent_.forget(v);
        run_op(op, input_row(*this, 0, v), input_row(*this, 1, v), out, frames);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(Math) { return new Math(); }
