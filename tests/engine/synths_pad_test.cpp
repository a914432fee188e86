// Vedari Rez: the table renderer (levels, spectra, phases, abandonment) and
// the module through the block render: silence until the first table and
// its fade-in, the debounce of a turned knob, the start positions after a
// panic, the freeing of retired sets, removal in mid-render.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <thread>

#include "modules/synths/velvet_pad.h"
#include "reaper.h"
#include "synths_test_rig.h"
#include "tests/support/engine/wait.h"

namespace tovra::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class PadProbe : public VelvetPad {
public:
    using VelvetPad::current_;
    using VelvetPad::previous_;
    using VelvetPad::voices_;
    using VelvetPad::xfade_;
    PadTableSet* published() const { return published_.load(); }
};

// Energy of bins k-half..k+half of the 262144-point DFT of x.
double band_energy(const float* x, double k_center, int half) {
    double e = 0.0;
    const int k0 = static_cast<int>(std::lround(k_center));
    for (int k = k0 - half; k <= k0 + half; ++k) {
        // Goertzel.
        const double w = 2.0 * M_PI * k / kPadTableSize;
        const double c = 2.0 * std::cos(w);
        double s1 = 0.0, s2 = 0.0;
        for (int i = 0; i < kPadTableSize; ++i) {
            const double s = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        e += s1 * s1 + s2 * s2 - c * s1 * s2;
    }
    return e;
}

double table_peak(const float* x) {
    double p = 0.0;
    for (int i = 0; i < kPadTableSize; ++i) p = std::max(p, std::fabs(static_cast<double>(x[i])));
    return p;
}

TEST(SynthPadTables, PeakSpectrumAndPhases) {
    PadRenderParams p;
    p.profile = 1;  // Odd
    p.bandwidth = 10.0f;
    p.sample_rate = 48000.0f;
    std::unique_ptr<PadTableSet> a(render_pad_tables(p, 1234, 1, nullptr));
    std::unique_ptr<PadTableSet> b(render_pad_tables(p, 1234, 1, nullptr));
    std::unique_ptr<PadTableSet> c(render_pad_tables(p, 1234, 2, nullptr));
    ASSERT_TRUE(a && b && c);
    EXPECT_NEAR(table_peak(a->left.get()), 0.70711, 1e-4);
    EXPECT_NEAR(table_peak(a->right.get()), 0.70711, 1e-4);
    // Same seed and render number: the same tables; the next render differs.
    EXPECT_EQ(std::memcmp(a->left.get(), b->left.get(), sizeof(float) * kPadTableSize), 0);
    EXPECT_NE(std::memcmp(a->left.get(), c->left.get(), sizeof(float) * kPadTableSize), 0);
    EXPECT_NE(std::memcmp(a->left.get(), a->right.get(), sizeof(float) * kPadTableSize), 0);
    const double bin = 440.0 / 48000.0 * kPadTableSize;
    // Band n is n times as wide as band 1 (about 7 bins at 10 cents): its
    // energy goes with A(n)^2 / n.
    const double e1l = band_energy(a->left.get(), bin, 20), e1r = band_energy(a->right.get(), bin, 20);
    const double e2l = band_energy(a->left.get(), 2 * bin, 40), e3l = band_energy(a->left.get(), 3 * bin, 60);
    const double e3r = band_energy(a->right.get(), 3 * bin, 60);
    EXPECT_LT(e2l, e1l * 1e-6);  // no even harmonics
    EXPECT_NEAR(e3l / e1l, 1.0 / 27.0, 0.002);
    // Left and right share magnitudes (their peaks set their scales).
    EXPECT_NEAR((e3l / e1l) / (e3r / e1r), 1.0, 1e-3);
    std::atomic<bool> stop{true};
    EXPECT_EQ(render_pad_tables(p, 1234, 3, &stop), nullptr);
}

// A pad rig: one held voice (gate from `gate`), a near-sine table (Dark,
// 1 cent), a 3 ms attack to full sustain.
struct PadRig {
    SynthRig r;
    PadProbe* pad = new PadProbe();
    std::function<float(long)> gate = [](long) { return 1.0f; };
    std::vector<float> out;

    PadRig() {
        r.src->fn = [this](int port, int, long f) { return port == 1 ? gate(f) : 0.0f; };
        r.add(0, pad, true, false);
        r.param(0, 3, 4.0f);
        r.param(0, 4, 1.0f);
        r.param(0, 7, 3.0f);
        r.param(0, 9, 1.0f);
        r.publish();
    }
    // Renders blocks (1 ms apart in time) until done() or the time-out.
    bool render_until(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (done()) return true;
            step();
            std::this_thread::sleep_for(milliseconds(1));
        }
        return done();
    }
    void step(int blocks = 1) {
        for (int b = 0; b < blocks; ++b) {
            const auto y = r.run(SynthRig::kBlock)[0];
            out.insert(out.end(), y.begin(), y.end());
        }
    }
};

TEST(SynthPad, SilentUntilFirstTableThenFadesInOver80ms) {
    PadRig rig;
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != nullptr; }));
    // The block that adopted the table is the last one rendered.
    const size_t k0 = rig.out.size() - SynthRig::kBlock;
    for (size_t i = 0; i < k0; ++i) ASSERT_EQ(rig.out[i], 0.0f) << i;
    EXPECT_GT(k0, 48u * 150);  // the debounce ran on in wall time while blocks rendered
    rig.step(40);
    const double steady = rms(rig.out, k0 + 4800, k0 + 4800 + 4360);
    EXPECT_GT(steady, 0.01);
    EXPECT_LT(rms(rig.out, k0, k0 + 436), 0.15 * steady);
    EXPECT_NEAR(rms(rig.out, k0 + 1920 - 436, k0 + 1920 + 436) / steady, std::sqrt(0.5), 0.08);
    EXPECT_GT(rms(rig.out, k0 + 3840 - 872, k0 + 3840) / steady, 0.9);
}

TEST(SynthPad, TurnedBandwidthRendersOnceAfterRest) {
    PadRig rig;
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != nullptr; }));
    PadTableSet* first = rig.pad->current_;
    ASSERT_EQ(rig.pad->render_count(), 1u);
    Clock::time_point last_change;
    for (int k = 0; k < 20; ++k) {
        rig.r.param(0, 4, 2.0f + k);
        last_change = Clock::now();
        rig.step();
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(rig.pad->render_count(), 1u) << k;
    }
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->render_count() == 2; }));
    EXPECT_GE(Clock::now() - last_change, milliseconds(150));
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != first; }));
    // An 80 ms equal-power crossfade from the old table, then it is dropped.
    EXPECT_EQ(rig.pad->previous_, first);
    EXPECT_LT(rig.pad->xfade_, 1.0f);
    rig.step(15);  // 80 ms are 3840 frames
    EXPECT_EQ(rig.pad->previous_, nullptr);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(rig.pad->render_count(), 2u);
    EXPECT_TRUE(all_finite(rig.out));
}

TEST(SynthPad, PanicRepeatsStartPositions) {
    PadRig rig;
    long t0 = 0;
    rig.gate = [&](long f) { return ((f - t0) / 256) % 2 == 1 ? 1.0f : 0.0f; };
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != nullptr; }));
    auto notes = [&] {
        t0 = rig.r.src->frame;
        std::vector<double> pos;
        for (int k = 0; k < 12; ++k) {
            rig.step();
            if (k % 2 == 1) pos.push_back(rig.pad->voices_[0].position);
        }
        return pos;
    };
    // From construction (the panic reseeds as the constructor did).
    engine_panic();
    const auto a = notes();
    engine_panic();
    const auto b = notes();
    EXPECT_EQ(a, b);
    EXPECT_NE(a[0], a[1]);
    EXPECT_NE(a[1], a[2]);
}

TEST(SynthPad, RetiredSetsFreedOnlyOnceReleased) {
    PadRig rig;
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != nullptr; }));
    // Two renders while the module does not process: nothing is freed, however long.
    for (int k = 0; k < 2; ++k) {
        const PadTableSet* before = rig.pad->published();
        rig.r.param(0, 5, 0.5f + 0.25f * k);
        wait_for([&] { return rig.pad->published() != before; });
        ASSERT_NE(rig.pad->published(), before);
    }
    EXPECT_EQ(rig.pad->retired_count(), 2);
    std::this_thread::sleep_for(milliseconds(650));
    EXPECT_EQ(rig.pad->retired_count(), 2);
    // Processing again: the first table crossfades out, the render thread
    // lets go of both, and the renderer frees them.
    EXPECT_TRUE(rig.render_until([&] { return rig.pad->retired_count() == 0; }, milliseconds(3000)));
}

TEST(SynthPad, RemovalInMidRenderIsClean) {
    for (int when = 0; when < 3; ++when) {
        PadRig rig;
        // 0: before the first render starts; 1: during it; 2: idle afterwards.
        const bool ok = rig.render_until([&] {
            if (when == 0) return rig.pad->worker_state() == 1;
            if (when == 1) return rig.pad->render_count() == 1 && rig.pad->published() == nullptr;
            return rig.pad->current_ != nullptr;
        });
        ASSERT_TRUE(ok) << when;
        rig.r.h.remove(rig.r.ids[0]);
        rig.r.h.remove(rig.r.ids[0] + 1);
        rig.r.ids.clear();
        rig.r.publish();
        rig.r.h.render(256);
        reaper_wait_idle();
    }
}

TEST(SynthPad, RendererEndsAfterFiveIdleSecondsAndRestartsOnDemand) {
    PadRig rig;
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != nullptr; }));
    EXPECT_EQ(rig.pad->worker_state(), 1);
    const auto idle_from = Clock::now();
    wait_for([&] { return rig.pad->worker_state() != 1; }, 8000);
    EXPECT_EQ(rig.pad->worker_state(), 2);
    EXPECT_GE(Clock::now() - idle_from, milliseconds(4900));
    // A spectral change starts a new renderer, which renders once.
    rig.r.param(0, 6, 0.5f);
    EXPECT_EQ(rig.pad->worker_state(), 1);
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->render_count() == 2; }));
}

TEST(SynthPad, NonFiniteInputsStayFinite) {
    PadRig rig;
    rig.r.src->fn = [](int port, int, long f) {
        if (f % 61 == 0) return port == 1 ? NAN : INFINITY;
        return port == 1 ? (f % 4000 < 2000 ? 1.0f : 0.0f) : (port == 0 ? 1e9f : 0.5f);
    };
    rig.r.param(0, 1, 1e30f);
    ASSERT_TRUE(rig.render_until([&] { return rig.pad->current_ != nullptr; }));
    rig.step(20);
    EXPECT_TRUE(all_finite(rig.out));
}

}  // namespace
}  // namespace tovra::test
