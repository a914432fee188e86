// A module of the oscillator families driven block by block without the
// graph: every voice awake, 16 x 16 port rows, constant or per-frame inputs.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "tests/support/engine/levels.h"
#include "tests/support/engine/poly_scope.h"

namespace tovra::test {

using Params = std::vector<std::pair<int, float>>;

class OscRig {
public:
    OscRig(int type, float sr, const Params& params = {}) : m_(create_tovra_node(type)), sr_(sr) {
        m_->allocate_ports(16, 16);
        for (int v = 0; v < kMaxVoices; ++v) awake_of(*m_)[v] = true;
        for (const auto& [index, value] : params) m_->set_param(index, value);
    }

    Module& module() { return *m_; }
    template <class T>
    T& as() {
        return static_cast<T&>(*m_);
    }

    // Holds inlet `port` of `voice` at a constant.
    void hold(int port, float value, int voice = 0) {
        for (int i = 0; i < kMaxFrames; ++i) m_->in(port, voice)[i] = value;
    }
    // V/Oct for a frequency in Hz (Octave 3, Tune 0: 0 V is 440 Hz).
    void pitch(double hz, int voice = 0) { hold(0, static_cast<float>(std::log2(hz / 440.0)), voice); }

    // Renders frames in blocks; returns outlet `port` of `voice`. Before each
    // block `feed(frame_offset, block)` may fill the inputs.
    std::vector<float> run(size_t frames, int block = 256, int voice = 0, int port = 0,
                           const std::function<void(size_t, int)>& feed = {}) {
        std::vector<float> y;
        y.reserve(frames);
        while (y.size() < frames) {
            const int n = static_cast<int>(std::min<size_t>(block, frames - y.size()));
            if (feed) feed(y.size(), n);
            m_->process(n, sr_);
            y.insert(y.end(), m_->out(port, voice), m_->out(port, voice) + n);
        }
        return y;
    }
    // Renders and throws the output away (settling).
    void skip(size_t frames, int block = 256) { run(frames, block); }

private:
    std::unique_ptr<Module> m_;
    float sr_;
};


}  // namespace tovra::test
