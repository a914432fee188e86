#include "modules/lfos/market_ticker.h"

#include <algorithm>
#include <cmath>

#include "modules/lfos/feed_lanes.h"
#include "node_factory.h"

namespace tovra {

MarketTicker::MarketTicker() {
    type_id = 700;
    const uint32_t s = address_seed(this);
    for (int k = 0; k < kCoins; ++k) {
        uint32_t x = s ^ (static_cast<uint32_t>(k + 1) * 0x9E3779B9u);
        if (x == 0) x = 0x1234ABCDu;
        for (int i = 0; i < 3; ++i) x = xorshift32_next(x);
        coin_[k].noise_state = x;
        coin_[k].draw_noise_pair();
    }
}

void MarketTicker::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    const int k = index & 3;
    if (index == kBipolar) {
        bipolar_.store(value >= 0.5f ? 1 : 0, std::memory_order_relaxed);
    } else if (index == kMixLaw) {
        mix_law_.store(param_truncate(value), std::memory_order_relaxed);
    } else if (index == kSmooth) {
        smooth_.set(std::clamp(value, 0.0f, 1.0f));
    } else if (index == kReactivity) {
        reactivity_.set(std::clamp(value, 0.0f, 1.0f));
    } else if (index >= kWaveBase && index < kWaveBase + kCoins) {
        coin_[index - kWaveBase].wave.store(std::clamp(param_truncate(value), 0, 3), std::memory_order_relaxed);
    } else if (index == kTimeScale) {
        time_scale_.set(std::clamp(value, 0.01f, 64.0f));
    } else if (index >= kMarketTrendInBase && index < kMarketTrendInBase + kCoins) {
        coin_[k].trend.set(std::clamp(value, -1.0f, 1.0f));
    } else if (index >= kMarketVolInBase && index < kMarketVolInBase + kCoins) {
        coin_[k].volatility.set(std::clamp(value, 0.0f, 1.0f));
    } else if (index >= kMarketPulseInBase && index < kMarketPulseInBase + kCoins) {
        coin_[k].fed_pulse.store(frac01(static_cast<double>(value)), std::memory_order_relaxed);
        coin_[k].fed.store(true, std::memory_order_release);
    }
}

void MarketTicker::panic() {
    for (Coin& c : coin_) {
        c.fed.store(false, std::memory_order_relaxed);
        c.fed_pulse.store(0.0, std::memory_order_relaxed);
        c.trend.set(0.0f);
        c.volatility.set(0.0f);
    }
    reset_.raise();
}

void MarketTicker::apply_pending_reset() {
    if (!reset_.take()) return;
    for (Coin& c : coin_) {
        c.restart();
    }
    output_state_ = 0.0f;
}

bool MarketTicker::all_settled() const {
    if (!time_scale_.settled() || !smooth_.settled() || !reactivity_.settled()) return false;
    for (const Coin& c : coin_)
        if (!c.trend.settled() || !c.volatility.settled()) return false;
    return true;
}

float MarketTicker::mix_and_glide(int mix_law, bool bipolar, float sum_a, float sum_av, double sum_aq, double calm_phase) {
    const float basket = sum_av / (sum_a > 1e-9f ? sum_a : 1.0f);
    float mix;
    switch (mix_law) {
        case kRotation: mix = fast_sine(static_cast<float>(frac01(sum_aq) + 0.25)); break;
        case kCorrelation: mix = basket * (fast_sine(static_cast<float>(calm_phase + 0.25)) + 1.0f) * 0.5f; break;
        default: mix = basket; break;
    }
    float y = std::clamp(mix, -1.0f, 1.0f);
    if (!bipolar) y = (y + 1.0f) * 0.5f;
    const float g = smooth_.current * 0.999f;
    output_state_ = g * output_state_ + (1.0f - g) * y;
    return output_state_;
}

void MarketTicker::process(int frames, float sample_rate) {
    if (scalar_coins_) process_coins(frames, sample_rate);
    else process_lanes(frames, sample_rate);
}

void MarketTicker::process_coins(int frames, float sample_rate) {
    apply_pending_reset();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    float* out = output_row(*this, kOut, 0);

    time_scale_.prepare(sample_rate);
    smooth_.prepare(sample_rate);
    reactivity_.prepare(sample_rate);
    for (Coin& c : coin_) {
        c.trend.prepare(sample_rate);
        c.volatility.prepare(sample_rate);
    }
    const double lock_coef = lock_.at(sample_rate);
    const int mix_law = mix_law_.load(std::memory_order_relaxed);
    const bool bipolar = bipolar_.load(std::memory_order_relaxed) != 0;
    const double sr = sample_rate;

    struct CoinBlock {
        bool fed, noisy;
        int wave;
        double fed_pulse;
        float rate;  // Hz, kept for the block while everything is settled
    } cb[kCoins];
    for (int k = 0; k < kCoins; ++k) {
        const Coin& c = coin_[k];
        cb[k].fed = c.fed.load(std::memory_order_acquire);
        cb[k].fed_pulse = c.fed_pulse.load(std::memory_order_relaxed);
        cb[k].wave = c.wave.load(std::memory_order_relaxed);
        cb[k].noisy = cb[k].wave == kWaveSmooth || cb[k].wave == kWaveRandom;
    }
    const bool settled = all_settled();
    if (settled) {
        for (int k = 0; k < kCoins; ++k)
            cb[k].rate = (1.95f * reactivity_.current * coin_[k].volatility.current + 0.05f) * time_scale_.current;
    }

    for (int i = 0; i < frames; ++i) {
        if (!settled) {
            time_scale_.advance();
            smooth_.advance();
            reactivity_.advance();
            for (Coin& c : coin_) {
                c.trend.advance();
                c.volatility.advance();
            }
        }
        const float r_react = reactivity_.current;
        const float ts = time_scale_.current;

        float sum_a = 0.0f, sum_av = 0.0f;
        double sum_aq = 0.0;
        float calmest = INFINITY;
        double calm_phase = 0.0;
        for (int k = 0; k < kCoins; ++k) {
            Coin& c = coin_[k];
            const CoinBlock& b = cb[k];
            const float vol = c.volatility.current;
            const float rate = settled ? b.rate : (1.95f * r_react * vol + 0.05f) * ts;
            c.own_phase = frac01(c.own_phase + rate / sr);
            if (b.fed) c.own_phase = frac01(c.own_phase + lock_coef * circular_distance(c.own_phase, b.fed_pulse) * r_react);

            const double p = c.own_phase;
            const double lean = std::clamp(0.5 + 0.125 * r_react * c.trend.current, 0.05, 0.95);
            const double q = p < lean ? 0.5 * p / lean : 0.5 + 0.5 * (p - lean) / (1.0 - lean);
            float value;
            if (b.wave == kWaveSine) {
                value = fast_sine(static_cast<float>(q + 0.25));
            } else if (b.wave == kWaveTriangle) {
                value = wave_triangle(static_cast<float>(q));
            } else {
                c.shimmer += (8.0 + 24.0 * r_react * vol) * rate / sr;
                if (c.shimmer >= 1.0) {
                    c.shimmer = frac01(c.shimmer);
                    c.noise_current = c.noise_next;
                    c.noise_state = xorshift32_next(c.noise_state);
                    c.noise_next = std::clamp((0.65f * r_react * vol + 0.35f) * xorshift_bipolar31(c.noise_state), -1.0f, 1.0f);
                }
                value = c.noise_value(b.wave == kWaveRandom);
            }
            value = std::clamp(value, -1.0f, 1.0f);
            const float a = 0.25f + 0.75f * r_react * vol;
            sum_a += a;
            sum_av += a * value;
            sum_aq += a * q;
            if (vol < calmest) {
                calmest = vol;
                calm_phase = c.own_phase;
            }
        }

        const float y = mix_and_glide(mix_law, bipolar, sum_a, sum_av, sum_aq, calm_phase);
        if (out) out[i] = y;
    }
}

// The coins side by side as lanes: every lane does what process_coins does
// for its coin, in the same order, and the sums over the coins are then made
// coin by coin as there. Smoothers that sit at their targets at the start of
// the block are not stepped (a step would leave them there).
void MarketTicker::process_lanes(int frames, float sample_rate) {
    using namespace feed;
    apply_pending_reset();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    float* out = output_row(*this, kOut, 0);

    SmoothedParameter* all[3 + 2 * kCoins] = {&time_scale_, &smooth_, &reactivity_};
    for (int k = 0; k < kCoins; ++k) {
        all[3 + 2 * k] = &coin_[k].trend;
        all[4 + 2 * k] = &coin_[k].volatility;
    }
    for (SmoothedParameter* p : all) p->prepare(sample_rate);
    const double lock_coef = lock_.at(sample_rate);
    const int mix_law = mix_law_.load(std::memory_order_relaxed);
    const bool bipolar = bipolar_.load(std::memory_order_relaxed) != 0;
    const double sr = sample_rate;
    const bool settled = all_settled();
    SmoothedParameter* moving[3 + 2 * kCoins];
    int n_moving = 0;
    if (!settled)
        for (SmoothedParameter* p : all)
            if (!p->settled()) moving[n_moving++] = p;

    bool noisy[kCoins], random[kCoins];
    i64x4 fed = {};
    i32x4 sine = {};
    f64x4 fed_pulse = {};
    f32x4 rate_held = {};
    bool any_fed = false, any_noisy = false;
    for (int k = 0; k < kCoins; ++k) {
        const Coin& c = coin_[k];
        fed[k] = c.fed.load(std::memory_order_acquire) ? -1 : 0;
        fed_pulse[k] = c.fed_pulse.load(std::memory_order_relaxed);
        const int wave = c.wave.load(std::memory_order_relaxed);
        sine[k] = wave == kWaveSine ? -1 : 0;
        noisy[k] = wave == kWaveSmooth || wave == kWaveRandom;
        random[k] = wave == kWaveRandom;
        any_fed |= fed[k] != 0;
        any_noisy |= noisy[k];
        if (settled)
            rate_held[k] = (1.95f * reactivity_.current * c.volatility.current + 0.05f) * time_scale_.current;
    }
    f64x4 own;
    for (int k = 0; k < kCoins; ++k) own[k] = coin_[k].own_phase;

    for (int i = 0; i < frames; ++i) {
        for (int j = 0; j < n_moving; ++j) moving[j]->advance();
        const float r_react = reactivity_.current;
        const float ts = time_scale_.current;
        f32x4 vol, trend;
        for (int k = 0; k < kCoins; ++k) vol[k] = coin_[k].volatility.current, trend[k] = coin_[k].trend.current;
        const f32x4 rate = settled ? rate_held : (1.95f * r_react * vol + 0.05f) * ts;
        own = frac01_4(own + widen4(rate) / sr);
        if (any_fed) own = fed ? frac01_4(own + lock_coef * circular_distance4(own, fed_pulse) * r_react) : own;

        const f64x4 p = own;
        f64x4 lean = 0.5 + 0.125 * r_react * widen4(trend);
        lean = lean < 0.05 ? f64x4{} + 0.05 : (0.95 < lean ? f64x4{} + 0.95 : lean);
        const f64x4 q = p < lean ? 0.5 * p / lean : 0.5 + 0.5 * (p - lean) / (1.0 - lean);
        f32x4 value = sine ? fast_sine(narrow4(q + 0.25)) : triangle4(narrow4(q));
        if (any_noisy) {
            const f64x4 rise = (8.0 + 24.0 * r_react * widen4(vol)) * widen4(rate) / sr;
            for (int k = 0; k < kCoins; ++k) {
                if (!noisy[k]) continue;
                Coin& c = coin_[k];
                c.shimmer += rise[k];
                if (c.shimmer >= 1.0) {
                    c.shimmer = frac01(c.shimmer);
                    c.noise_current = c.noise_next;
                    c.noise_state = xorshift32_next(c.noise_state);
                    c.noise_next =
                        std::clamp((0.65f * r_react * vol[k] + 0.35f) * xorshift_bipolar31(c.noise_state), -1.0f, 1.0f);
                }
                value[k] = c.noise_value(random[k]);
            }
        }
        value = value < -1.0f ? f32x4{} - 1.0f : (1.0f < value ? f32x4{} + 1.0f : value);
        const f32x4 a = 0.25f + 0.75f * r_react * vol;

        float sum_a = 0.0f, sum_av = 0.0f;
        double sum_aq = 0.0;
        float calmest = INFINITY;
        double calm_phase = 0.0;
        for (int k = 0; k < kCoins; ++k) {
            sum_a += a[k];
            sum_av += a[k] * value[k];
            sum_aq += a[k] * q[k];
            if (vol[k] < calmest) {
                calmest = vol[k];
                calm_phase = own[k];
            }
        }

        const float y = mix_and_glide(mix_law, bipolar, sum_a, sum_av, sum_aq, calm_phase);
        if (out) out[i] = y;
    }
    for (int k = 0; k < kCoins; ++k) coin_[k].own_phase = own[k];
}

Module* tovra_create_MarketTicker();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MarketTicker) { return new MarketTicker(); }
