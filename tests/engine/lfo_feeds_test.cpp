// World Clock and Market Ticker: the shapes, the mix laws and the phase lock
// onto the values the application's workers feed through reserved indices.
// The engine is built without floating-point contraction; the inline math of
// its headers must compile the same way here for bit-exact comparisons.
#pragma GCC optimize("fp-contract=off")

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "dsp/lfo_math.h"
#include "lfo_test_rig.h"
#include "modules/lfos/market_ticker.h"
#include "modules/lfos/world_clock_lfo.h"
#include "render/node_access.h"

namespace tovra {
namespace {

using test::make_as;
using test::ModulePtr;
using test::Runner;

constexpr float kSr = 4800.0f;  // the shapes are slow; a low rate keeps the runs short
constexpr double kTau = 6.283185307179586;
constexpr int kWorldClock = 903, kMarket = 700;

int64_t seconds(double s) { return static_cast<int64_t>(s * kSr); }

// ------------------------------------------------------------ World Clock

TEST(WorldClock, MinuteCycleIsACosineFromPlusOne) {
    ModulePtr holder;
    auto* wc = make_as<WorldClockLFO>(kWorldClock, holder);
    wc->set_param(4, 0.0f);  // Minute
    Runner r(*wc, kSr);
    const std::vector<float> out = r.run(seconds(61));
    for (double t : {0.0, 7.5, 15.0, 30.0, 44.0, 60.0}) {
        const int64_t i = seconds(t);
        EXPECT_NEAR(out[i], std::cos(kTau * (i + 1) / (60.0 * kSr)), 2e-6) << t;
    }
    // Cycle choices, an unknown one running hourly.
    const struct {
        float cycle;
        double hz;
    } cases[] = {{0.0f, 1 / 60.0}, {1.0f, 1 / 3600.0}, {2.0f, 1 / 43200.0}, {3.0f, 1 / 86400.0}, {7.0f, 1 / 3600.0},
                 {-1.0f, 1 / 3600.0}};
    for (const auto& c : cases) {
        ModulePtr h;
        auto* m = make_as<WorldClockLFO>(kWorldClock, h);
        m->set_param(4, c.cycle);
        Runner rc(*m, kSr);
        rc.run(seconds(10));
        EXPECT_NEAR(m->city_phase(0), 10 * c.hz, 1e-9) << c.cycle;
    }
}

struct LockCase {
    const char* name;
    float fed;
    double target;
};

// A fed phase pulls the city's own phase along the shorter way round with a
// 0.25 s time constant, while the time scale is exactly 1.
TEST(WorldClock, FedPhaseLocksWithAQuarterSecondTimeConstant) {
    const LockCase cases[] = {{"ahead", 0.4f, 0.4}, {"behind: the short way back", 0.9f, -0.1}, {"wrapped feed", 1.25f, 0.25},
                              {"negative feed", -0.7f, 0.3}};
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModulePtr holder;
        auto* wc = make_as<WorldClockLFO>(kWorldClock, holder);
        wc->set_param(4, 3.0f);  // Day: the free drift is negligible here
        wc->set_param(WORLD_CLOCK_PHASE_IN_BASE, c.fed);
        Runner r(*wc, kSr);
        r.run(seconds(0.25));
        const double signed_phase = [&] {
            const double p = wc->city_phase(0);
            return c.target < 0 ? p - 1.0 : p;
        }();
        EXPECT_NEAR(signed_phase, c.target * (1.0 - std::exp(-1.0)), 2e-3);
        r.run(seconds(3));
        EXPECT_NEAR(wc->city_phase(0), c.target < 0 ? 1.0 + c.target : c.target, 1e-4);
    }
}

TEST(WorldClock, ScaledTimeRunsFreeWithoutLock) {
    ModulePtr holder;
    auto* wc = make_as<WorldClockLFO>(kWorldClock, holder);
    wc->set_param(4, 3.0f);
    wc->set_param(21, 1440.0f);  // a day per minute
    wc->set_param(WORLD_CLOCK_PHASE_IN_BASE, 0.5f);
    Runner r(*wc, kSr);
    r.run(seconds(0.2));
    const double p = wc->city_phase(0);
    r.run(seconds(1));
    EXPECT_NEAR(wc->city_phase(0) - p, 1.0 / 60.0, 1e-7);
}

TEST(WorldClock, WeatherLevelsAndMixLaws) {
    // Two cities: Minute and Hour, both at full weight.
    const auto two_cities = [](ModulePtr& h) {
        auto* wc = make_as<WorldClockLFO>(kWorldClock, h);
        wc->set_param(4, 0.0f);
        wc->set_param(5, 1.0f);
        wc->set_param(9, 1.0f);
        wc->set_param(17, 1.0f);
        return wc;
    };
    const auto value = [](WorldClockLFO* wc, int k) { return fast_sine(static_cast<float>(wc->city_phase(k) + 0.25)); };

    {  // Beat: the product of the weighted values; a disabled city stays out.
        ModulePtr h;
        auto* wc = two_cities(h);
        wc->set_param(20, 1.0f);
        Runner r(*wc, kSr);
        const float last = r.run(seconds(20)).back();
        EXPECT_NEAR(last, value(wc, 0) * value(wc, 1), 1e-5);
        EXPECT_LT(last, 0.0f);  // minute city past its half cycle
    }
    {  // Blend: the weighted mean; Weave and Drift from the phases.
        ModulePtr h;
        auto* wc = two_cities(h);
        wc->set_param(9, 0.5f);
        Runner r(*wc, kSr);
        float last = r.run(seconds(20)).back();
        EXPECT_NEAR(last, (value(wc, 0) + 0.5f * value(wc, 1)) / 1.5f, 1e-5);
        wc->set_param(20, 2.0f);
        last = r.run(1).back();
        const double ap = wc->city_phase(0) + 0.5 * wc->city_phase(1);
        EXPECT_NEAR(last, fast_sine(static_cast<float>(ap - std::floor(ap) + 0.25)), 1e-5);
        wc->set_param(20, 3.0f);
        last = r.run(1).back();
        const float blend = (value(wc, 0) + 0.5f * value(wc, 1)) / 1.5f;
        EXPECT_NEAR(last, blend * (value(wc, 1) + 1.0f) * 0.5f, 1e-5);  // the hour city is the slowest
        wc->set_param(20, 9.0f);  // unknown laws blend
        last = r.run(1).back();
        EXPECT_NEAR(last, (value(wc, 0) + 0.5f * value(wc, 1)) / 1.5f, 1e-5);
    }
    {  // Full weather with the sun down silences a city; night everywhere gives 0.
        ModulePtr h;
        auto* wc = two_cities(h);
        wc->set_param(44, 1.0f);
        wc->set_param(WORLD_CLOCK_SOLAR_IN_BASE + 1, 0.0f);
        Runner r(*wc, kSr);
        float last = r.run(seconds(10)).back();
        const double p0 = wc->city_phase(0);  // Weather also shifts by the wind: 0 here
        EXPECT_NEAR(last, fast_sine(static_cast<float>(p0 + 0.25)), 1e-5);
        wc->set_param(20, 1.0f);  // Beat: a silent city makes the product 0
        EXPECT_NEAR(r.run(10).back(), 0.0f, 1e-6f);
        wc->set_param(20, 0.0f);
        wc->set_param(WORLD_CLOCK_SOLAR_IN_BASE, -3.0f);  // clamped to 0
        last = r.run(seconds(0.2)).back();
        EXPECT_NEAR(last, 0.0f, 1e-6f);
    }
}

TEST(WorldClock, RandomAndSmoothNoise) {
    ModulePtr holder;
    auto* wc = make_as<WorldClockLFO>(kWorldClock, holder);
    wc->set_param(4, 0.0f);
    wc->set_param(45, 9.0f);  // clamps to Random
    Runner r(*wc, kSr);
    const std::vector<float> out = r.run(seconds(60));
    int steps = 0;
    for (size_t i = 1; i < out.size(); ++i) steps += out[i] != out[i - 1];
    EXPECT_NEAR(steps, 64, 1);  // 64 draws per cycle at Weather 0
    // Past the two construction draws, plain noise has amplitude 0.35.
    for (size_t i = seconds(3); i < out.size(); ++i) ASSERT_LE(std::fabs(out[i]), 0.35f);
    wc->set_param(45, 2.0f);  // Smooth glides between the same draws
    const std::vector<float> smooth = r.run(seconds(5));
    float max_step = 0.0f;
    for (size_t i = 1; i < smooth.size(); ++i) max_step = std::max(max_step, std::fabs(smooth[i] - smooth[i - 1]));
    EXPECT_LT(max_step, 2e-3f);
    std::set<float> distinct(smooth.begin(), smooth.end());
    EXPECT_GT(distinct.size(), 1000u);
}

TEST(WorldClock, OutputGlideShapeAndPanic) {
    ModulePtr holder;
    auto* wc = make_as<WorldClockLFO>(kWorldClock, holder);
    wc->set_param(4, 0.0f);
    wc->set_param(22, 1.0f);
    wc->set_param(WORLD_CLOCK_PHASE_IN_BASE, 0.5f);
    Runner r(*wc, kSr);
    r.run(seconds(1));
    wc->panic();
    EXPECT_NE(wc->city_phase(0), 0.0);  // the render state waits for the next block
    // Smooth 1: the glide keeps 0.999 of its state per frame, from 0 after the panic.
    const std::vector<float> out = r.run(2);
    const double y0 = std::cos(kTau / (60.0 * kSr));
    EXPECT_NEAR(out[0], 0.001 * y0, 1e-6);
    EXPECT_NEAR(out[1], 0.999 * out[0] + 0.001 * y0, 1e-6);
    // The panic dropped the feed: no pull towards 0.5 any more.
    r.run(seconds(1));
    EXPECT_NEAR(wc->city_phase(0), (seconds(1) + 2) / (60.0 * kSr), 1e-6);
    // A Smooth beyond 1 still glides (held at 0.999), and Unipolar maps to 0..1.
    wc->set_param(22, 5.0f);
    wc->set_param(23, 1.0f);
    const std::vector<float> uni = r.run(seconds(10));
    for (float v : uni) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    // No city enabled: 0, or 0.5 when unipolar, after the glide.
    wc->set_param(16, 0.0f);
    wc->set_param(22, 0.0f);
    EXPECT_NEAR(r.run(seconds(0.2)).back(), 0.5f, 1e-6f);
    wc->set_param(23, 0.0f);
    EXPECT_NEAR(r.run(seconds(0.2)).back(), 0.0f, 1e-6f);
}

// ------------------------------------------------------------ Market Ticker

TEST(MarketTicker, VolatilityAndTimeScaleSetTheRates) {
    const struct {
        float vol, reactivity, scale;
        double hz;
    } cases[] = {{0.0f, 1.0f, 1.0f, 0.05}, {1.0f, 1.0f, 1.0f, 2.0}, {1.0f, 0.5f, 1.0f, 1.025}, {0.0f, 1.0f, 4.0f, 0.2},
                 {0.0f, 1.0f, 100.0f, 3.2}, {2.0f, 1.0f, 1.0f, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vol << " " << c.reactivity << " " << c.scale);
        ModulePtr h;
        auto* mt = make_as<MarketTicker>(kMarket, h);
        for (int k = 0; k < 4; ++k) mt->set_param(kMarketVolInBase + k, c.vol);
        mt->set_param(10, c.reactivity);
        mt->set_param(15, c.scale);
        Runner r(*mt, kSr);
        r.run(seconds(0.2));
        const double p = mt->coin_phase(2);
        r.run(seconds(0.1));
        double d = mt->coin_phase(2) - p;
        if (d < 0) d += 1.0;
        EXPECT_NEAR(d / 0.1, c.hz, c.hz * 1e-6);
    }
}

TEST(MarketTicker, PulseLockScaledByReactivity) {
    const struct {
        float pulse, reactivity;
        double target, tau;
    } cases[] = {{0.4f, 1.0f, 0.4, 0.25}, {1.2f, 1.0f, 0.2, 0.25}, {0.3f, 0.5f, 0.3, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pulse << " " << c.reactivity);
        ModulePtr h;
        auto* mt = make_as<MarketTicker>(kMarket, h);
        mt->set_param(15, 0.01f);  // the free drift is negligible here
        mt->set_param(10, c.reactivity);
        Runner r(*mt, kSr);
        r.run(seconds(0.2));  // the controls glide in
        const double start = mt->coin_phase(1);
        mt->set_param(kMarketPulseInBase + 1, c.pulse);
        r.run(seconds(c.tau));
        EXPECT_NEAR(mt->coin_phase(1), c.target + (start - c.target) * std::exp(-1.0), 1e-3);
        EXPECT_NEAR(mt->coin_phase(0), start + 0.0005 * c.tau, 1e-6);  // unfed coins run free
        r.run(seconds(10 * c.tau));
        EXPECT_NEAR(mt->coin_phase(1), c.target, 2e-3);
    }
}

TEST(MarketTicker, MixLawsLeanAndPolarity) {
    const auto value = [](MarketTicker* mt, int k) { return fast_sine(static_cast<float>(mt->coin_phase(k) + 0.25)); };
    ModulePtr h;
    auto* mt = make_as<MarketTicker>(kMarket, h);
    mt->set_param(kMarketPulseInBase, 0.5f);  // coin 1 moves away from the others
    Runner r(*mt, kSr);
    const auto basket = [&] { return (value(mt, 0) + value(mt, 1) + value(mt, 2) + value(mt, 3)) / 4.0f; };
    float last = r.run(seconds(2)).back();
    EXPECT_NEAR(last, basket(), 1e-5);
    // Correlation: the calmest coin steers; on equal volatility, the first.
    mt->set_param(8, 2.0f);
    last = r.run(1).back();
    EXPECT_NEAR(last, basket() * (value(mt, 0) + 1.0f) * 0.5f, 1e-5);
    mt->set_param(kMarketVolInBase, 0.5f);  // now coin 2 is the calmest
    r.run(seconds(0.2));
    last = r.run(1).back();
    const float b2 = [&] {
        const float a0 = 0.25f + 0.75f * 0.5f;
        return (a0 * value(mt, 0) + 0.25f * (value(mt, 1) + value(mt, 2) + value(mt, 3))) / (a0 + 0.75f);
    }();
    EXPECT_NEAR(last, b2 * (value(mt, 1) + 1.0f) * 0.5f, 1e-4);
    // Rotation: the sine of the weighted warped phases.
    mt->set_param(8, 1.0f);
    mt->set_param(kMarketVolInBase, 0.0f);
    r.run(seconds(0.2));
    last = r.run(1).back();
    double aq = 0.0;
    for (int k = 0; k < 4; ++k) aq += 0.25 * mt->coin_phase(k);
    EXPECT_NEAR(last, fast_sine(static_cast<float>(aq - std::floor(aq) + 0.25)), 1e-4);

    // Lean: a rising coin climbs in the first 0.375 of its cycle (trend +1).
    ModulePtr hl;
    auto* lean = make_as<MarketTicker>(kMarket, hl);
    for (int k = 0; k < 4; ++k) {
        lean->set_param(11 + k, 1.0f);  // Triangle
        lean->set_param(kMarketTrendInBase + k, 3.0f);  // clamped to 1
    }
    lean->set_param(15, 10.0f);
    Runner rl(*lean, kSr);
    last = rl.run(seconds(0.33)).back();
    const double p = lean->coin_phase(0);
    const double q = p < 0.625 ? 0.5 * p / 0.625 : 0.5 + 0.5 * (p - 0.625) / 0.375;
    EXPECT_NEAR(last, 2 * std::fabs(2 * q - 1) - 1, 1e-4);

    // Unipolar output is (bipolar + 1) / 2.
    ModulePtr hu;
    auto* uni = make_as<MarketTicker>(kMarket, hu);
    uni->set_param(7, 0.0f);
    uni->set_param(kMarketPulseInBase, 0.5f);
    Runner ru(*uni, kSr);
    ModulePtr hb;
    auto* bi = make_as<MarketTicker>(kMarket, hb);
    bi->set_param(kMarketPulseInBase, 0.5f);
    Runner rb(*bi, kSr);
    const std::vector<float> u = ru.run(seconds(3));
    const std::vector<float> b = rb.run(seconds(3));
    for (size_t i = 0; i < u.size(); i += 97) ASSERT_NEAR(u[i], (b[i] + 1.0f) * 0.5f, 1e-6f);
}

TEST(MarketTicker, NoiseGlideAndPanic) {
    ModulePtr h;
    auto* mt = make_as<MarketTicker>(kMarket, h);
    for (int k = 0; k < 4; ++k) mt->set_param(11 + k, 3.0f);  // Random
    mt->set_param(15, 64.0f);  // 3.2 Hz, 8 draws per cycle
    mt->set_param(9, 3.0f);    // Smooth clamped to 1
    Runner r(*mt, kSr);
    r.run(seconds(0.2));
    mt->set_param(9, 0.0f);
    r.run(seconds(0.2));
    const std::vector<float> out = r.run(seconds(10));
    std::set<float> distinct(out.begin(), out.end());
    // The four coins run in step, so their draws land on the same frames.
    EXPECT_NEAR(static_cast<double>(distinct.size()), 256.0, 3.0);
    for (float v : out) ASSERT_LE(std::fabs(v), 0.35f + 1e-6f);
    // Panic: phases, shimmer and glide restart at the next block; feeds are dropped.
    mt->set_param(kMarketPulseInBase + 3, 0.7f);
    mt->set_param(kMarketTrendInBase, 1.0f);
    mt->panic();
    r.run(1);
    EXPECT_NEAR(mt->coin_phase(3), 3.2 / kSr, 1e-9);
    r.run(seconds(0.1));
    EXPECT_NEAR(mt->coin_phase(3), 3.2 * (seconds(0.1) + 1) / kSr, 1e-6);
}

}  // namespace
}  // namespace tovra

// ------------------------------------------------- lanes against slots alone

namespace tovra {
namespace {

// One scenario of fed values and controls, in blocks of `block` frames: a
// function of the block's first frame that sets parameters, then process.
using Schedule = std::function<void(Module&, int64_t)>;

std::vector<float> render_blocks(Module& m, const Schedule& schedule, int block, int64_t total, float sr) {
    std::vector<float> out;
    for (int64_t t = 0; t < total; t += block) {
        const int n = static_cast<int>(std::min<int64_t>(block, total - t));
        schedule(m, t);
        m.process(n, sr);
        out.insert(out.end(), m.out(0, 0), m.out(0, 0) + n);
    }
    return out;
}

// Index of the first sample whose bits differ, or the length.
size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
    return a.size();
}

// Builds a module of class T in the same storage each time, so that a seed
// taken from the instance's address is the same for both forms.
template <class T>
class SamePlace {
public:
    T* make() {
        if (m_) m_->~T();
        m_ = ::new (static_cast<void*>(storage_)) T();
        m_->allocate_ports(16, 16);
        awake_of(*m_)[0] = true;
        return m_;
    }
    ~SamePlace() {
        if (m_) m_->~T();
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* m_ = nullptr;
};

}  // namespace

// The four cities side by side (the default) against every city on its own:
// the same samples bit for bit. Each mix law, every wave on every city,
// cities switched off and back on, every cycle, the real-time lock on (time scale 1)
// and off, fed phases and weather arriving now and then so the smoothers
// glide, or everything settled, in blocks of 1, 37, 64 and 256 frames at two
// rates.
TEST(WorldClock, CityLanesMatchCitiesAlone) {
    struct Case {
        int mix, block;
        float scale, sr;
        bool feeds;
    };
    std::vector<Case> cases;
    const int blocks[] = {1, 37, 64, 256};
    for (int mix : {0, 1, 2, 3, 9})
        for (int b = 0; b < 4; ++b)
            for (bool feeds : {false, true})
                cases.push_back({mix, blocks[b], (mix + b) % 2 ? 60.0f : 1.0f, b % 2 ? 4800.0f : 48000.0f, feeds});
    for (const Case& c : cases) {
        const int rot = c.mix + c.block;
        const Schedule schedule = [&](Module& m, int64_t t) {
            if (t == 0) {
                for (int k = 0; k < 4; ++k) {
                    m.set_param(4 + k, static_cast<float>((k + rot) % 5 == 4 ? 7 : (k + rot) % 4));  // cycles, one unknown
                    m.set_param(8 + k, 0.3f + 0.2f * k);
                    m.set_param(16 + k, (k + rot) % 4 == 3 ? 0.0f : 1.0f);  // one city off
                    m.set_param(45 + k, static_cast<float>((3 - k + rot) % 4));
                }
                m.set_param(20, static_cast<float>(c.mix));
                m.set_param(21, c.scale);
                m.set_param(22, 0.4f);
                m.set_param(44, 0.8f);
                for (int k = 0; k < 4; ++k) {
                    m.set_param(WORLD_CLOCK_PHASE_IN_BASE + k, 0.2f * k + 0.1f);
                    m.set_param(WORLD_CLOCK_TEMP_IN_BASE + k, 0.5f - 0.3f * k);
                    m.set_param(WORLD_CLOCK_SOLAR_IN_BASE + k, 0.25f * k);
                    m.set_param(WORLD_CLOCK_WINDDIR_IN_BASE + k, 0.15f * k);
                    m.set_param(WORLD_CLOCK_WINDSPEED_IN_BASE + k, 0.9f - 0.2f * k);
                }
            }
            if (!c.feeds || t == 0) return;
            const int64_t s = t / 300;  // a new feed every 300 frames or so
            if (t % 300 >= c.block && c.block < 300) return;
            const int k = static_cast<int>(s % 4);
            m.set_param(WORLD_CLOCK_PHASE_IN_BASE + k, 0.37f * static_cast<float>(s % 7));
            m.set_param(WORLD_CLOCK_TEMP_IN_BASE + k, -0.8f + 0.27f * static_cast<float>(s % 6));
            m.set_param(WORLD_CLOCK_SOLAR_IN_BASE + (k + 1) % 4, 0.2f * static_cast<float>(s % 5));
            m.set_param(WORLD_CLOCK_WINDDIR_IN_BASE + (k + 2) % 4, 0.11f * static_cast<float>(s % 9));
            m.set_param(WORLD_CLOCK_WINDSPEED_IN_BASE + (k + 3) % 4, 0.3f * static_cast<float>(s % 4));
            if (s % 5 == 2) m.set_param(44, 0.25f * static_cast<float>(s % 4));
            if (s % 7 == 3) m.set_param(8 + k, 0.15f * static_cast<float>(s % 7));
            if (s % 11 == 5) m.set_param(22, 0.3f * static_cast<float>(s % 4));
            if (s % 9 == 4) m.set_param(16 + (k + 3) % 4, static_cast<float>(s % 2));  // a city off or back on
        };
        auto play = [&](bool alone) {
            test::ModulePtr h;
            auto* wc = test::make_as<WorldClockLFO>(kWorldClock, h);
            wc->use_scalar_cities(alone);
            return render_blocks(*wc, schedule, c.block, 6000, c.sr);
        };
        const std::vector<float> alone = play(true), lanes = play(false);
        std::set<float> distinct(alone.begin(), alone.end());
        EXPECT_GT(distinct.size(), 100u) << "mix " << c.mix << ": the output moves";
        EXPECT_EQ(first_difference(alone, lanes), alone.size())
            << "mix " << c.mix << ", blocks of " << c.block << ", time scale " << c.scale << ", feeds " << c.feeds;
    }
}

// The four coins side by side (the default) against every coin on its own,
// both built at the same address so their noise starts alike: the same
// samples bit for bit. Each mix law, every wave on every coin, two coins tied
// as the calmest, pulses fed or not, trends and volatilities arriving now and then (so the smoothers
// glide) or settled, Reactivity and Time Scale moving, both polarities, in
// blocks of 1, 37, 64 and 256 frames at two rates.
TEST(MarketTicker, CoinLanesMatchCoinsAlone) {
    struct Case {
        int mix, block;
        float sr;
        bool feeds;
    };
    std::vector<Case> cases;
    const int blocks[] = {1, 37, 64, 256};
    for (int mix : {0, 1, 2, 5})
        for (int b = 0; b < 4; ++b)
            for (bool feeds : {false, true}) cases.push_back({mix, blocks[b], b % 2 ? 4800.0f : 48000.0f, feeds});
    SamePlace<MarketTicker> place;
    for (const Case& c : cases) {
        const int rot = c.mix + c.block;
        const Schedule schedule = [&](Module& m, int64_t t) {
            if (t == 0) {
                for (int k = 0; k < 4; ++k) {
                    m.set_param(11 + k, static_cast<float>((k + rot) % 4));
                    m.set_param(kMarketTrendInBase + k, 0.6f - 0.4f * k);
                    m.set_param(kMarketVolInBase + k, k == 1 || k == 2 ? 0.2f : 0.4f + 0.2f * k);  // 1 and 2 tie as calmest
                    if ((k + rot) % 3 != 0) m.set_param(kMarketPulseInBase + k, 0.3f * k);
                }
                m.set_param(7, (rot % 2) ? 1.0f : 0.0f);
                m.set_param(8, static_cast<float>(c.mix));
                m.set_param(9, 0.3f);
                m.set_param(10, 0.8f);
                m.set_param(15, 8.0f);
            }
            if (!c.feeds || t == 0) return;
            const int64_t s = t / 300;
            if (t % 300 >= c.block && c.block < 300) return;
            const int k = static_cast<int>(s % 4);
            m.set_param(kMarketTrendInBase + k, -0.9f + 0.3f * static_cast<float>(s % 7));
            m.set_param(kMarketVolInBase + (k + 1) % 4, 0.17f * static_cast<float>(s % 6));
            m.set_param(kMarketPulseInBase + (k + 2) % 4, 0.23f * static_cast<float>(s % 5));
            if (s % 5 == 1) m.set_param(10, 0.3f + 0.2f * static_cast<float>(s % 4));
            if (s % 7 == 4) m.set_param(15, 0.5f * static_cast<float>(1 + s % 9));
            if (s % 6 == 3) m.set_param(9, 0.25f * static_cast<float>(s % 4));
        };
        auto play = [&](bool alone) {
            MarketTicker* mt = place.make();
            mt->use_scalar_coins(alone);
            return render_blocks(*mt, schedule, c.block, 6000, c.sr);
        };
        const std::vector<float> alone = play(true), lanes = play(false);
        std::set<float> distinct(alone.begin(), alone.end());
        EXPECT_GT(distinct.size(), 100u) << "mix " << c.mix << ": the output moves";
        EXPECT_EQ(first_difference(alone, lanes), alone.size())
            << "mix " << c.mix << ", blocks of " << c.block << ", feeds " << c.feeds;
    }
}

}  // namespace tovra
