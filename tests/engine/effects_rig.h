// A graph rig for the effect modules: a scripted source node feeds the effect
// under test, whose outlets go to the audio output; the rig renders in blocks
// of any size and records the effect's outlets (voice 0) frame by frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_globals.h"
#include "module.h"
#include "render_harness.h"
#include "rig_common.h"
#include "tests/support/engine/levels.h"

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
        for (int i = 0; i < 8 && !fx->awake(0); ++i) h.render(1);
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


// Index of the largest magnitude within [from, to).
inline int64_t peak_in(const std::vector<float>& x, int64_t from, int64_t to) {
    std::vector<float> part(x.begin() + from, x.begin() + to);
    return from + peak_index(part);
}

constexpr float kTestRates[] = {44100.0f, 48000.0f, 96000.0f, 192000.0f};

inline std::string rate_name(float sr) { return std::to_string(static_cast<int>(sr)) + " Hz"; }

// A bounded test signal that is not periodic within a block.
inline float wobble(int port, int64_t f) {
    const double t = static_cast<double>(f);
    return static_cast<float>(0.6 * std::sin(0.0131 * t + port) + 0.3 * std::sin(0.00071 * t * (port + 1)));
}

// wobble scaled by `gain`, with NaN, +inf and -inf on every `period`-th frame
// each (period at least 4), staggered across the ports.
inline ScriptedSource::Signal hostile(int period, float gain = 1.0f) {
    return [period, gain](int p, int64_t f) {
        const int64_t k = (f + p) % period;
        if (k == 0) return std::numeric_limits<float>::quiet_NaN();
        if (k == 1) return std::numeric_limits<float>::infinity();
        if (k == 2) return -std::numeric_limits<float>::infinity();
        return gain * wobble(p, f);
    };
}

using Outlets = std::vector<std::vector<float>>;

// render(block) must give the same outlets as render(4096) for each block size.
inline ::testing::AssertionResult same_for_block_sizes(const std::function<Outlets(int)>& render,
                                                       std::initializer_list<int> blocks) {
    const Outlets ref = render(4096);
    for (int block : blocks) {
        const Outlets got = render(block);
        for (size_t p = 0; p < ref.size(); ++p)
            if (got[p] != ref[p]) return ::testing::AssertionFailure() << "block " << block << " outlet " << p;
    }
    return ::testing::AssertionSuccess();
}

// The effect's outlets over 4096 frames of wobble, then 8192 more after every
// listed parameter is halved (so the smoothers glide across block borders),
// rendered in blocks of `block`.
inline Outlets render_across_a_change(float sr, int type, int inlets, int outlets,
                                      const std::vector<std::pair<int, float>>& params, int block) {
    EffectRig r(sr, type, inlets, outlets, wobble, params);
    Outlets a = r.run_all(4096, block);
    for (const auto& [i, v] : params) r.h.param(EffectRig::kEffect, i, v * 0.5f);
    const Outlets b = r.run_all(8192, block);
    for (int p = 0; p < outlets; ++p) a[p].insert(a[p].end(), b[p].begin(), b[p].end());
    return a;
}

// One effect setting of a table-driven test.
struct EffectCase {
    const char* name;
    int type, inlets, outlets;
    std::vector<std::pair<int, float>> params;
};

// Any block split of render_across_a_change gives the samples of 4096-frame blocks.
inline ::testing::AssertionResult block_size_independent(const EffectCase& c, std::initializer_list<int> blocks) {
    return same_for_block_sizes(
        [&](int block) { return render_across_a_change(48000.0f, c.type, c.inlets, c.outlets, c.params, block); },
        blocks);
}

// 3000 frames of hostile(5, gain) input at rate sr leave every outlet finite.
inline ::testing::AssertionResult finite_under_hostile_input(const EffectCase& c, float sr, float gain = 1.0f) {
    EffectRig r(sr, c.type, c.inlets, c.outlets, hostile(5, gain), c.params);
    const Outlets out = r.run_all(3000, 256);
    for (size_t p = 0; p < out.size(); ++p)
        if (!all_finite(out[p])) return ::testing::AssertionFailure() << "outlet " << p;
    return ::testing::AssertionSuccess();
}

}  // namespace tovra::test
