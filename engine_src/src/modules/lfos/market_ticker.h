// Market Ticker: four coin shapes whose speed follows the coin's volatility,
// whose lean follows its trend and whose phase is pulled onto a pulse derived
// from its price. The application's worker feeds trend, volatility and pulse
// through the reserved parameter indices below; the module does no networking.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "modules/lfos/lfo_common.h"
#include "module.h"

namespace tovra {

// Base indices of the fed values, one per coin k at base + k.
constexpr int kMarketTrendInBase = 20;
constexpr int kMarketVolInBase = 24;
constexpr int kMarketPulseInBase = 28;

class MarketTicker final : public Module {
public:
    static constexpr int kCoins = 4;
    enum Param {
        kConnect = 0,  // 0..6: used by the worker only
        kBipolar = 7,
        kMixLaw = 8,
        kSmooth = 9,
        kReactivity = 10,
        kWaveBase = 11,
        kTimeScale = 15,
    };
    enum Wave { kWaveSine = 0, kWaveTriangle, kWaveSmooth, kWaveRandom };
    enum MixLaw { kBasket = 0, kRotation, kCorrelation };
    enum Output { kOut = 0 };

    MarketTicker();

    void process(int frames, float sample_rate) override;
    // Application thread (the UI and the module's feed worker, both through
    // engine_set_param), under the graph lock; non-finite values are ignored.
    void set_param(int index, float value) override;
    // Application thread: feeds and market targets clear now; phases, noise
    // and the output glide restart at the next block.
    void panic() override;

    double coin_phase(int coin) const { return coin_[coin].own_phase; }
    // Every coin on its own (tests, bench). By default the four coins run
    // side by side as vector lanes, every lane with the coin's operations in
    // their order, and settled controls are not stepped: the same samples.
    void use_scalar_coins(bool on) { scalar_coins_ = on; }

private:
    struct Coin : FeedSlot {
        std::atomic<double> fed_pulse{0.0};
        std::atomic<bool> fed{false};
        std::atomic<int32_t> wave{kWaveSine};
        SmoothedParameter trend{0.0f};
        SmoothedParameter volatility{0.0f};
    };

    void apply_pending_reset();
    bool all_settled() const;
    void process_coins(int frames, float sample_rate);
    // A frame's mix law over the coins' sums, the polarity and the output
    // glide; returns the glided output.
    float mix_and_glide(int mix_law, bool bipolar, float sum_a, float sum_av, double sum_aq, double calm_phase);
    void process_lanes(int frames, float sample_rate);

    Coin coin_[kCoins];
    std::atomic<int32_t> mix_law_{kBasket};
    std::atomic<int32_t> bipolar_{1};
    SmoothedParameter time_scale_{1.0f};
    SmoothedParameter smooth_{0.0f};
    SmoothedParameter reactivity_{1.0f};
    float output_state_ = 0.0f;
    FeedLockCoefficient lock_;
    ResetRequest reset_;
    bool scalar_coins_ = false;
};

}  // namespace tovra
