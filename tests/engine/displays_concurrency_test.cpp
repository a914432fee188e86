// A thread polls every display query while the render runs: each ring it
// gets back is one consistent window. The input is a ramp that encodes its
// own position, so a window mixing two writes shows as a jump.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "displays_test_rig.h"
#include "modules/displays/spectrum_analyzer.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

constexpr int kRing = 8192;

// Entries going back from `newest_at` fall by `step` each for `count` entries.
bool ramp_back(const float* ring, int newest_at, int count, float step, int mask = kRing - 1) {
    for (int k = 1; k < count; ++k) {
        const float a = ring[(newest_at - k + 1) & mask], b = ring[(newest_at - k) & mask];
        if (b != a - step) return false;
    }
    return true;
}

TEST(DisplayConcurrency, PollingWhileRenderingNeverSeesATornWindow) {
    test::RenderHarness h;
    engine_set_max_polyphony(1);
    h.add_module(1, new test::SignalSource([](int64_t f) { return static_cast<float>(f); }));
    h.add(2, 415);
    h.add(3, 416);
    h.add(4, 406);
    h.add(5, 197);
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 2, 1);
    h.wire(1, 0, 3, 0);
    h.wire(1, 0, 4, 0);
    h.wire(1, 0, 5, 0);
    h.publish({1, 2, 3, 4, 5});
    h.param(4, 5, 3.0f);  // Oscilloscope: the analysis and the scope rings both record
    // Fill every ring (the strip chart spans 131072 frames) before polling.
    for (int b = 0; b < 40; ++b) h.render(4096);
    auto* analyzer = dynamic_cast<SpectrumAnalyzer*>(h.module(4));
    ASSERT_NE(analyzer, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, refused{0};
    // Torn windows per read: goniometer, strip chart, scope, analysis window, spectrum values.
    std::atomic<int> torn[5] = {};
    std::thread poller([&] {
        std::vector<float> x(kRing), y(kRing), s(kRing), l(1024), r(1024), w(2048);
        while (!stop.load(std::memory_order_relaxed)) {
            int pos = -1, trig = -1;
            engine_get_goniometer(2, x.data(), y.data(), &pos);
            // A fetch whose every attempt was overwritten returns the previous
            // result; before any, that is the empty ring.
            if (pos == 0 && x[kRing - 1] == 0.0f)
                ++refused;
            else if (!ramp_back(x.data(), pos - 1, kRing, 1.0f) || !ramp_back(y.data(), pos - 1, kRing, 1.0f)) ++torn[0];
            engine_get_stripchart(3, s.data(), &pos);
            if (pos == 0 && s[kRing - 1] == 0.0f)
                ++refused;
            else if (!ramp_back(s.data(), pos - 1, kRing, 16.0f)) ++torn[1];
            // The scope ring is whole behind the published index, up to the
            // block the render may be writing ahead of it.
            engine_get_scope(4, s.data(), nullptr, &pos, &trig);
            if (pos == 0 && s[kRing - 1] == 0.0f)
                ++refused;
            else if (!ramp_back(s.data(), pos - 1, kRing - 4096, 1.0f)) ++torn[2];
            for (int n : {2048, 512}) {
                if (!analyzer->copy_window(n, w.data(), nullptr)) {
                    ++refused;
                    continue;
                }
                if (!ramp_back(w.data(), n - 1, n, 1.0f, 2047)) ++torn[3];
            }
            for (int q : {0, 1}) {
                engine_get_spectrum(4, q, l.data(), r.data());
                for (int k = 0; k < (q ? 1024 : 256); ++k)
                    if (!(l[k] >= -100.0f && l[k] <= 0.0f)) ++torn[4];
            }
            float f[4];
            int i[2];
            engine_get_vu(4, &f[0], &f[1], &f[2], &f[3]);
            engine_get_tuner_freq(4, 0, &f[0]);
            engine_get_probe_values(5, 0, &f[0], &f[1]);
            engine_get_range_analyzer(5, 0, &f[0], &f[1], &f[2], &i[0]);
            engine_get_pulse_sniffer(5, 0, &i[0], &f[0]);
            ++polls;
        }
    });
    const int sizes[] = {64, 256, 1000, 4096, 333, 128};
    for (int b = 0; b < 3000 || polls.load() < 50; ++b) h.render(sizes[b % 6]);
    stop = true;
    poller.join();
    for (int c = 0; c < 5; ++c) EXPECT_EQ(torn[c].load(), 0) << "read " << c << " of " << polls.load() << " polls";
    EXPECT_GT(polls.load(), 0);
    RecordProperty("polls", polls.load());
    RecordProperty("refused_windows", refused.load());
}

}  // namespace
}  // namespace tovra
