// Math and Logic: one of thirteen per-sample operations on two signals A and
// B (arithmetic, comparison, Boolean logic), per voice.
#pragma once

#include <atomic>

#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class Math : public Module {
public:
    // Index order is the alphabetical order of the names.
    enum Op {
        kAdd, kAnd, kDivide, kGreaterThan, kMax, kMin, kModulo, kMultiply, kNegate, kNot, kOr, kSubtract, kXor,
        kOpCount
    };

    Math();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;

    int operation() const { return op_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> op_{kAdd};
    SilentRows silent_;
};

}  // namespace tovra
