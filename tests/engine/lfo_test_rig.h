// Drives an LFO module directly through process(): inputs as functions of
// the absolute frame, outputs recorded per port and voice.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"

namespace tovra::test {

constexpr float kLfoSr = 48000.0f;
constexpr float kUnwritten = 7.0f;

// Sets polyphony and tempo for one test and restores them after.
class GlobalsScope {
public:
    explicit GlobalsScope(int polyphony = 1, float bpm = 120.0f)
        : poly_(current_polyphony.load()), bpm_(global_bpm.load()) {
        current_polyphony.store(polyphony);
        global_bpm.store(bpm);
    }
    ~GlobalsScope() {
        current_polyphony.store(poly_);
        global_bpm.store(bpm_);
    }

private:
    int poly_;
    float bpm_;
};

using ModulePtr = std::unique_ptr<Module>;

// A module from the factory with 16 x 16 port rows, voices below `awake`
// marked awake and every output preset to kUnwritten.
inline ModulePtr make_lfo(int type, int awake = 1) {
    ModulePtr m(create_tovra_node(type));
    if (!m) return m;
    m->allocate_ports(16, 16);
    std::fill_n(m->out_buffers, size_t{16} * kMaxVoices * kMaxFrames, kUnwritten);
    for (int v = 0; v < awake; ++v) awake_of(*m)[v] = true;
    return m;
}

template <class T>
inline T* make_as(int type, ModulePtr& holder, int awake = 1) {
    holder = make_lfo(type, awake);
    return static_cast<T*>(holder.get());
}

using Signal = std::function<float(int64_t frame)>;

class Runner {
public:
    explicit Runner(Module& m, float sr = kLfoSr, int block = 256) : m_(m), sr_(sr), block_(block) {}

    // Input `port` of `voice` follows f from now on (replacing an earlier drive).
    void drive(int port, int voice, Signal f) {
        for (Drive& d : drives_)
            if (d.port == port && d.voice == voice) {
                d.f = std::move(f);
                return;
            }
        drives_.push_back({port, voice, std::move(f)});
    }
    void constant(int port, int voice, float value) {
        drive(port, voice, [value](int64_t) { return value; });
    }

    // Renders `frames` and returns output `port` of `voice`.
    std::vector<float> run(int64_t frames, int port = 0, int voice = 0) {
        return std::move(run_taps(frames, {{port, voice}})[0]);
    }

    struct Tap {
        int port, voice;
    };
    std::vector<std::vector<float>> run_taps(int64_t frames, const std::vector<Tap>& taps) {
        std::vector<std::vector<float>> rec(taps.size());
        for (auto& r : rec) r.reserve(static_cast<size_t>(frames));
        while (frames > 0) {
            const int n = static_cast<int>(std::min<int64_t>(frames, block_));
            for (Drive& d : drives_) {
                float* row = m_.in(d.port, d.voice);
                for (int i = 0; i < n; ++i) row[i] = d.f(now + i);
            }
            m_.process(n, sr_);
            for (size_t t = 0; t < taps.size(); ++t) {
                const float* o = m_.out(taps[t].port, taps[t].voice);
                rec[t].insert(rec[t].end(), o, o + n);
            }
            now += n;
            frames -= n;
        }
        return rec;
    }

    int64_t now = 0;

private:
    struct Drive {
        int port, voice;
        Signal f;
    };
    Module& m_;
    float sr_;
    int block_;
    std::vector<Drive> drives_;
};

// A gate that is high from frame `on` (inclusive) to frame `off` (exclusive).
inline Signal gate_window(int64_t on, int64_t off = INT64_MAX) {
    return [on, off](int64_t f) { return f >= on && f < off ? 1.0f : 0.0f; };
}

}  // namespace tovra::test
