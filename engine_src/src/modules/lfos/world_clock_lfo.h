// World Clock: four city shapes running at planetary cycles, each locked to
// its city's clock phase and shaped by its weather. The application's worker
// feeds phases and weather through the reserved parameter indices below; the
// module itself keeps no wall clock and does no networking.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "modules/lfos/lfo_common.h"
#include "module.h"

namespace tovra {

// Base indices of the fed values, one per city k at base + k.
constexpr int WORLD_CLOCK_PHASE_IN_BASE = 24;
constexpr int WORLD_CLOCK_TEMP_IN_BASE = 28;
constexpr int WORLD_CLOCK_SOLAR_IN_BASE = 32;
constexpr int WORLD_CLOCK_WINDDIR_IN_BASE = 36;
constexpr int WORLD_CLOCK_WINDSPEED_IN_BASE = 40;

class WorldClockLFO final : public Module {
public:
    static constexpr int kCities = 4;
    enum Param {
        kCityBase = 0,      // city choice, used by the worker only
        kCycleBase = 4,
        kWeightBase = 8,
        kEnableBase = 16,
        kMixLaw = 20,
        kTimeScale = 21,
        kSmooth = 22,
        kShape = 23,
        kWeather = 44,
        kWaveBase = 45,
    };
    enum Cycle { kMinute = 0, kHour, kTwelveHour, kDay };
    enum Wave { kWaveSine = 0, kWaveTriangle, kWaveSmooth, kWaveRandom };
    enum MixLaw { kBlend = 0, kBeat, kWeave, kDrift };
    enum Output { kOut = 0 };

    WorldClockLFO();

    void process(int frames, float sample_rate) override;
    // Application thread (the UI and the module's feed worker, both through
    // engine_set_param), under the graph lock; non-finite values are ignored.
    void set_param(int index, float value) override;
    // Application thread: feeds and weather targets clear now; phases, noise
    // and the output glide restart at the next block.
    void panic() override;

    // Cycles per second of a Cycle choice; an unknown choice runs hourly.
    static double cycle_base_hz(int cycle);

    double city_phase(int city) const { return city_[city].own_phase; }
    // Every city on its own (tests, bench). By default the four cities run
    // side by side as vector lanes, every lane with the city's operations in
    // their order, and settled controls are not stepped: the same samples.
    void use_scalar_cities(bool on) { scalar_cities_ = on; }

private:
    struct City : FeedSlot {
        std::atomic<double> fed_phase{0.0};
        std::atomic<bool> fed{false};
        std::atomic<int32_t> cycle{kHour};
        std::atomic<int32_t> enable{0};
        std::atomic<int32_t> wave{kWaveSine};
        SmoothedParameter weight{0.0f};
        SmoothedParameter temperature{0.0f};
        SmoothedParameter solar{1.0f};
        SmoothedParameter wind_dir{0.0f};
        SmoothedParameter wind_speed{0.0f};
    };

    void apply_pending_reset();
    bool all_settled() const;
    void process_cities(int frames, float sample_rate);
    // What the block reads once: the lock's pull per frame, whether the real
    // time lock is on, the mix law, the polarity and the rate.
    struct BlockSettings {
        double lock_coef;
        bool locked;
        int mix_law;
        bool unipolar;
        double sr;
    };
    BlockSettings block_settings(float sample_rate);
    // A frame's mix law over the enabled cities' sums, the polarity and the
    // output glide; returns the glided output.
    float mix_and_glide(int mix_law, bool unipolar, int enabled, float sum_a, float sum_av, float product, double sum_ap,
                        double slowest_phase);
    void process_lanes(int frames, float sample_rate);

    City city_[kCities];
    std::atomic<int32_t> mix_law_{kBlend};
    std::atomic<int32_t> unipolar_{0};
    SmoothedParameter time_scale_{1.0f};
    SmoothedParameter smooth_{0.0f};
    SmoothedParameter weather_{0.0f};
    float output_state_ = 0.0f;
    FeedLockCoefficient lock_;
    ResetRequest reset_;
    bool scalar_cities_ = false;
};

}  // namespace tovra
