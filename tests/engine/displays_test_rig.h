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
    // Poly: only `voice` carries the signal, the other voices write 0.
    explicit SignalSource(Signal f, bool poly = false, int voice = 0) : f_(std::move(f)), voice_(voice) {
        type_id = 9200;
        is_passive = true;  // runs from the first block on
        is_poly = poly;
    }
    void process(int frames, float) override {
        for (int v = 0; v < voice_count(); ++v)
            for (int i = 0; i < frames; ++i) out(0, v)[i] = v == voice_ ? f_(now + i) : 0.0f;
        now += frames;
    }
    void set(Signal f) { f_ = std::move(f); }
    // f of the frames counted from now on.
    void start(Signal f) {
        f_ = [f = std::move(f), t0 = now](int64_t t) { return f(t - t0); };
    }
    int64_t now = 0;

private:
    Signal f_;
    int voice_;
};

}  // namespace tovra::test
