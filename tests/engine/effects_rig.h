// A graph rig for the effect modules: a scripted source node feeds the effect
// under test, whose outlets go to the audio output; the rig renders in blocks
// of any size and records the effect's outlets (voice 0) frame by frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine_globals.h"
#include "module.h"
#include "render_harness.h"

namespace tovra::test {

// Outputs signal(port, absolute frame) on outlets 0..7, voice 0.
class ScriptedSource : public Module {
public:
    using Signal = std::function<float(int port, int64_t frame)>;
    ScriptedSource(Signal s, int ports) : signal_(std::move(s)), ports_(ports) { type_id = 9100; }
    void process(int frames, float) override {
        for (int p = 0; p < ports_; ++p)
            for (int i = 0; i < frames; ++i) out(p, 0)[i] = armed ? signal_(p, frame_ + i) : 0.0f;
        if (armed) frame_ += frames;
    }
    // Silent, frame counter held, until armed.
    bool armed = false;
    void rewind() { frame_ = 0; }

private:
    Signal signal_;
    int ports_;
    int64_t frame_ = 0;
};

struct EffectRig {
    static constexpr int kSource = 1;
    static constexpr int kEffect = 2;
    static constexpr int kOutput = 3;

    RenderHarness h;
    Module* fx = nullptr;
    int outlets;

    // Source outlet p feeds effect inlet p for p < inlets; effect outlets go
    // to the output node (outlet 1 to its right input when there are two).
    EffectRig(float sr, int type, int inlets, int outlets_, ScriptedSource::Signal s,
              const std::vector<std::pair<int, float>>& params = {})
        : h(sr), outlets(outlets_) {
        h.add_module(kSource, new ScriptedSource(std::move(s), inlets));
        h.add(kEffect, type);
        h.add(kOutput, 3);
        for (int p = 0; p < inlets; ++p) h.wire(kSource, p, kEffect, p);
        h.wire(kEffect, 0, kOutput, 0);
        h.wire(kEffect, outlets > 1 ? 1 : 0, kOutput, 1);
        for (const auto& [i, v] : params) h.param(kEffect, i, v);
        h.publish({kSource, kEffect, kOutput});
        fx = h.module(kEffect);
        source = static_cast<ScriptedSource*>(h.module(kSource));
        // The render wakes voices from the previous block's activity: one-frame
        // blocks of silence until the effect runs, then the script starts.
        for (int i = 0; i < 8 && !fx->awake[0]; ++i) h.render(1);
        source->armed = true;
    }
    ScriptedSource* source = nullptr;

    // Renders `total` frames in blocks of `block` and returns outlet `port`.
    std::vector<float> run(int64_t total, int block, int port = 0) {
        std::vector<std::vector<float>> all = run_all(total, block);
        return all[static_cast<size_t>(port)];
    }
    std::vector<std::vector<float>> run_all(int64_t total, int block) {
        std::vector<std::vector<float>> rec(static_cast<size_t>(outlets));
        for (auto& r : rec) r.reserve(static_cast<size_t>(total));
        int64_t done = 0;
        while (done < total) {
            const int n = static_cast<int>(std::min<int64_t>(block, total - done));
            h.render(n);
            for (int p = 0; p < outlets; ++p)
                rec[static_cast<size_t>(p)].insert(rec[static_cast<size_t>(p)].end(), fx->out(p, 0), fx->out(p, 0) + n);
            done += n;
        }
        return rec;
    }
};

// A unit click at frame `at` on the given port, silence elsewhere.
inline ScriptedSource::Signal click_at(int64_t at, int port = 0) {
    return [at, port](int p, int64_t f) { return (p == port && f == at) ? 1.0f : 0.0f; };
}

// Index of the largest magnitude at or after `from`.
inline int64_t peak_index(const std::vector<float>& x, int64_t from = 0) {
    int64_t best = from;
    for (int64_t i = from; i < static_cast<int64_t>(x.size()); ++i)
        if (std::fabs(x[static_cast<size_t>(i)]) > std::fabs(x[static_cast<size_t>(best)])) best = i;
    return best;
}

inline bool all_finite(const std::vector<float>& x) {
    for (float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

constexpr float kTestRates[] = {44100.0f, 48000.0f, 96000.0f, 192000.0f};

}  // namespace tovra::test
