// A scripted signal source for the display tests: a mono module whose
// output follows a function of the absolute frame, rendered through the
// real block render into a display node.
#pragma once

#include <cstdint>
#include <functional>

#include "module.h"

namespace tovra::test {

class SignalSource : public Module {
public:
    using Signal = std::function<float(int64_t)>;
    explicit SignalSource(Signal f) : f_(std::move(f)) { type_id = 9200; }
    void process(int frames, float) override {
        for (int i = 0; i < frames; ++i) out(0, 0)[i] = f_(now + i);
        now += frames;
    }
    void set(Signal f) { f_ = std::move(f); }
    int64_t now = 0;

private:
    Signal f_;
};

}  // namespace tovra::test
