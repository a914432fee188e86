/*
 * Turns four coins' trend, volatility and price pulse into one control signal, one sample a frame.
 * set_param leaves new values in atomics and smoother targets; process takes a pending reset, then
 * reads them, so switches hold for a whole block while smoothed controls glide inside it. A frame
 * steps the coins' phases, bends and shapes them, weighs them by volatility and folds the sums
 * through the mix law and an output glide. Two renderers do this, coin by coin or in vector lanes,
 * on the same state, so a change to the arithmetic or its order in one has to be made in the
 * other.
 */
#include "modules/lfos/market_ticker.h"

#include <algorithm>
#include <cmath>

#include "dsp/float8.h"
#include "modules/lfos/feed_lanes.h"
#include "node_factory.h"

namespace tovra {

// Mixes the object's address seed with a different multiple of an odd constant for each coin, so
// the coins' noise does not move in step. Three generator steps pass before the first pair of
// noise values is drawn.
MarketTicker::MarketTicker() {
    type_id = 700;
    const uint32_t s = address_seed(this);
    for (int k = 0; k < kCoins; ++k) {
        uint32_t x = s ^ (static_cast<uint32_t>(k + 1) * 0x9E3779B9u);
        // An xorshift generator started at zero stays at zero, so a zero seed is swapped for a
        // fixed one.
        if (x == 0) x = 0x1234ABCDu;
        for (int i = 0; i < 3; ++i) x = xorshift32_next(x);
        coin_[k].noise_state = x;
        coin_[k].draw_noise_pair();
    }
}

// Clamps or wraps values before storing them, so the renderers can use them unchecked; the mix law
// is the exception, as its switch has a default. Indices that match no branch, such as 0 to 6,
// change nothing.
void MarketTicker::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    // The fed bases 20, 24 and 28 are multiples of four, so the low two bits of the index name the
    // coin: 26 & 3 = 2 is the volatility of coin 2. This needs kCoins to stay 4 and the bases to
    // stay multiples of four; the wave indices start at 11 and subtract their base instead.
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
        // The pulse goes in before the flag. The release store pairs with the renderers' acquire
        // load, so a block that sees the coin as fed does not read a pulse from before the feed.
        coin_[k].fed_pulse.store(frac01(static_cast<double>(value)), std::memory_order_relaxed);
        coin_[k].fed.store(true, std::memory_order_release);
    }
}

// Leaves waves, mix law and the other user settings as they are. Phases, noise and the output
// glide are plain fields that the renderers write, so they are not touched here; the raised
// request has them cleared from process.
void MarketTicker::panic() {
    for (Coin& c : coin_) {
        c.fed.store(false, std::memory_order_relaxed);
        c.fed_pulse.store(0.0, std::memory_order_relaxed);
        c.trend.set(0.0f);
        c.volatility.set(0.0f);
    }
    reset_.raise();
}

// Both renderers call this ahead of their frame count check, so an empty block still takes the
// request.
void MarketTicker::apply_pending_reset() {
    if (!reset_.take()) return;
    for (Coin& c : coin_) {
        c.restart();
    }
    output_state_ = 0.0f;
}

// Both renderers ask this once, after preparing the smoothers, and keep the answer for the block:
// when true, no smoother is stepped and the coins' rates are worked out just once.
bool MarketTicker::all_settled() const {
    if (!time_scale_.settled() || !smooth_.settled() || !reactivity_.settled()) return false;
    for (const Coin& c : coin_)
        if (!c.trend.settled() || !c.volatility.settled()) return false;
    return true;
}

float MarketTicker::mix_and_glide(int mix_law, bool bipolar, float sum_a, float sum_av, double sum_aq, double calm_phase) {
    // A weighted mean of the coin values. With reactivity and volatility in 0..1 each weight lies
    // in 0.25..1, so the sum is at least 1; the floor only guards the division.
    const float basket = sum_av / (sum_a > 1e-9f ? sum_a : 1.0f);
    float mix;
    switch (mix_law) {
        // Uses the weighted sum of the bent phases as a phase of its own, not divided by the
        // weights, so busier coins turn it faster. The quarter turn makes it a cosine, with its
        // peak at phase 0.
        case kRotation: mix = fast_sine(static_cast<float>(frac01(sum_aq) + 0.25)); break;
        // The calmest coin's phase acts as a gain on the basket: 1 at phase 0, 0.5 at a quarter
        // turn, 0 at half a turn.
        case kCorrelation: mix = basket * (fast_sine(static_cast<float>(calm_phase + 0.25)) + 1.0f) * 0.5f; break;
        default: mix = basket; break;
    }
    float y = std::clamp(mix, -1.0f, 1.0f);
    if (!bipolar) y = (y + 1.0f) * 0.5f;
    // The factor 0.999 keeps the glide from freezing: at full smoothing each frame still moves a
    // thousandth of the way to y. At zero smoothing the output is y itself. The coefficient is per
    // frame, so the glide time depends on the sample rate.
    const float g = smooth_.current * 0.999f;
    output_state_ = g * output_state_ + (1.0f - g) * y;
    return output_state_;
}

void MarketTicker::process(int frames, float sample_rate) {
    if (scalar_coins_) process_coins(frames, sample_rate);
    else process_lanes(frames, sample_rate);
}

// Finishes every coin and the mix for one frame before starting the next. The sums are floating
// point, so the order of the coins is part of the result.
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

    // Switches and pulses are read once here, so a change from the other thread in mid block is
    // heard from the next block on.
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
    // The rate runs from 0.05 Hz for a still coin to 2 Hz at full volatility and reactivity, times
    // the time scale. Volatility 0.5 with the other two at 1 gives 0.975 + 0.05 = 1.025 Hz.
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
            // Moves the phase by a fraction of its distance to the pulse, after the free step.
            // Reactivity scales the pull, so at 0 a fed coin runs free. The pull can carry the
            // phase over the end of the turn, hence the second wrap.
            if (b.fed) c.own_phase = frac01(c.own_phase + lock_coef * circular_distance(c.own_phase, b.fed_pulse) * r_react);

            const double p = c.own_phase;
            // The lean is the point of the turn where the first half of the shape ends. Full trend
            // and reactivity give 0.625. The clamp keeps both divisors below away from zero.
            const double lean = std::clamp(0.5 + 0.125 * r_react * c.trend.current, 0.05, 0.95);
            // Stretches one half of the turn and squeezes the other, meeting at 0.5. With a lean
            // of 0.625, p = 0.25 becomes 0.2 and p = 0.8125 becomes 0.75.
            const double q = p < lean ? 0.5 * p / lean : 0.5 + 0.5 * (p - lean) / (1.0 - lean);
            float value;
            if (b.wave == kWaveSine) {
                value = fast_sine(static_cast<float>(q + 0.25));
            } else if (b.wave == kWaveTriangle) {
                value = wave_triangle(static_cast<float>(q));
            } else {
                // The noise clock runs 8 to 32 times as fast as the coin. It advances just for the
                // two noise shapes, so a coin switched to sine or triangle keeps its noise where
                // it stood.
                c.shimmer += (8.0 + 24.0 * r_react * vol) * rate / sr;
                if (c.shimmer >= 1.0) {
                    c.shimmer = frac01(c.shimmer);
                    c.noise_current = c.noise_next;
                    c.noise_state = xorshift32_next(c.noise_state);
                    // The new value's range grows with volatility, from 0.35 to 1. It is fixed at
                    // the draw, so later volatility changes leave it alone.
                    c.noise_next = std::clamp((0.65f * r_react * vol + 0.35f) * xorshift_bipolar31(c.noise_state), -1.0f, 1.0f);
                }
                value = c.noise_value(b.wave == kWaveRandom);
            }
            value = std::clamp(value, -1.0f, 1.0f);
            const float a = 0.25f + 0.75f * r_react * vol;
            sum_a += a;
            sum_av += a * value;
            sum_aq += a * q;
            // The strict comparison keeps the first of equally calm coins. The phase taken is the
            // one before the lean.
            if (vol < calmest) {
                calmest = vol;
                calm_phase = c.own_phase;
            }
        }

        const float y = mix_and_glide(mix_law, bipolar, sum_a, sum_av, sum_aq, calm_phase);
        // Without an output row the state still advances, so the signal is in step when a row
        // appears.
        if (out) out[i] = y;
    }
}

// Two passes over runs of frames. The first steps what carries from frame to
// frame, frame by frame with the four coins side by side as lanes: the
// smoothers that are not at their targets (one at its target would stay
// there), the phases with their pull towards the fed pulses, and the noise
// of the noisy coins. The second works out the lean, the shapes, the sums
// and the mix law eight frames a vector, every frame's lane with the
// operations of process_coins in their order; then the output glide runs
// frame by frame.
void MarketTicker::process_lanes(int frames, float sample_rate) {
    using namespace feed;
    apply_pending_reset();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    float* out = output_row(*this, kOut, 0);

    // Three shared controls first, then trend and volatility of each coin in turn: coin 2 sits at
    // 7 and 8.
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

    int wave[kCoins];
    i64x4 fed = {};
    f64x4 fed_pulse = {};
    f32x4 rate_held = {};
    bool any_fed = false, any_noisy = false;
    for (int k = 0; k < kCoins; ++k) {
        const Coin& c = coin_[k];
        // A lane of -1 has every bit set, which is what the vector select further down takes as
        // true.
        fed[k] = c.fed.load(std::memory_order_acquire) ? -1 : 0;
        fed_pulse[k] = c.fed_pulse.load(std::memory_order_relaxed);
        wave[k] = c.wave.load(std::memory_order_relaxed);
        any_fed |= fed[k] != 0;
        any_noisy |= wave[k] == kWaveSmooth || wave[k] == kWaveRandom;
        if (settled)
            rate_held[k] = (1.95f * reactivity_.current * c.volatility.current + 0.05f) * time_scale_.current;
    }
    // From here to the end of the block the phases live in these lanes, and the coins' own_phase
    // is out of date until they are written back.
    f64x4 own;
    for (int k = 0; k < kCoins; ++k) own[k] = coin_[k].own_phase;

    constexpr int kRun = 64;
    // Per coin and frame (rows padded to whole vectors of eight).
    alignas(32) double phase[kCoins][kRun];
    alignas(32) float vol[kCoins][kRun], trend[kCoins][kRun], noise_a[kCoins][kRun], noise_b[kCoins][kRun],
        shimmer[kCoins][kRun];
    alignas(32) float react[kRun], glide[kRun], y[kRun];
    alignas(32) double calm[kRun];
    for (int f0 = 0; f0 < frames; f0 += kRun) {
        const int n = std::min(kRun, frames - f0);
        // Rounds up to whole vectors: a block of 100 frames runs as 64 and then 36, padded to 40.
        // kRun has to stay a multiple of eight for the padding to fit the rows.
        const int padded = (n + 7) / 8 * 8;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n_moving; ++j) moving[j]->advance();
            const float r_react = reactivity_.current;
            const float ts = time_scale_.current;
            f32x4 v;
            for (int k = 0; k < kCoins; ++k) {
                v[k] = coin_[k].volatility.current;
                vol[k][i] = v[k];
                trend[k][i] = coin_[k].trend.current;
            }
            react[i] = r_react;
            glide[i] = smooth_.current;
            const f32x4 rate = settled ? rate_held : (1.95f * r_react * v + 0.05f) * ts;
            own = frac01_4(own + widen(rate) / sr);
            // The pull is worked out for all four lanes and dropped in those that are not fed.
            if (any_fed) own = fed ? frac01_4(own + lock_coef * circular_distance4(own, fed_pulse) * r_react) : own;
            for (int k = 0; k < kCoins; ++k) phase[k][i] = own[k];
            // The calmest coin (the first of equal ones) and its phase.
            float calmest = INFINITY;
            for (int k = 0; k < kCoins; ++k)
                if (v[k] < calmest) {
                    calmest = v[k];
                    calm[i] = own[k];
                }
            // The noise has to stay last in this loop, because this skips the rest of the frame's
            // work.
            if (!any_noisy) continue;
            const f64x4 rise = (8.0 + 24.0 * r_react * widen(v)) * widen(rate) / sr;
            for (int k = 0; k < kCoins; ++k) {
                if (wave[k] != kWaveSmooth && wave[k] != kWaveRandom) continue;
                Coin& c = coin_[k];
                c.shimmer += rise[k];
                if (c.shimmer >= 1.0) {
                    c.shimmer = frac01(c.shimmer);
                    c.noise_current = c.noise_next;
                    c.noise_state = xorshift32_next(c.noise_state);
                    c.noise_next =
                        std::clamp((0.65f * r_react * v[k] + 0.35f) * xorshift_bipolar31(c.noise_state), -1.0f, 1.0f);
                }
                // Stored after a possible new draw, so each frame shapes the noise pair that
                // belongs to it. Rows of coins without noise stay unset, and the shapes below must
                // not load them.
                noise_a[k][i] = c.noise_current;
                noise_b[k][i] = c.noise_next;
                shimmer[k][i] = static_cast<float>(c.shimmer);
            }
        }
        // The frames past the run's end in the last vector copy its last
        // frame (worked out, never used).
        for (int i = n; i < padded; ++i) {
            for (int k = 0; k < kCoins; ++k) {
                phase[k][i] = phase[k][n - 1], vol[k][i] = vol[k][n - 1], trend[k][i] = trend[k][n - 1];
                if (wave[k] != kWaveSmooth && wave[k] != kWaveRandom) continue;
                noise_a[k][i] = noise_a[k][n - 1], noise_b[k][i] = noise_b[k][n - 1], shimmer[k][i] = shimmer[k][n - 1];
            }
            react[i] = react[n - 1], calm[i] = calm[n - 1];
        }

        for (int i0 = 0; i0 < padded; i0 += 8) {
            const F8 r8 = load8(react + i0);
            const f64x4 r_lo = widen(__builtin_shufflevector(r8, r8, 0, 1, 2, 3));
            const f64x4 r_hi = widen(__builtin_shufflevector(r8, r8, 4, 5, 6, 7));
            F8 sum_a = {}, sum_av = {};
            f64x4 sum_aq_lo = {}, sum_aq_hi = {};
            for (int k = 0; k < kCoins; ++k) {
                const F8 t8 = load8(trend[k] + i0), v8 = load8(vol[k] + i0);
                const f64x4 p_lo = {phase[k][i0], phase[k][i0 + 1], phase[k][i0 + 2], phase[k][i0 + 3]};
                const f64x4 p_hi = {phase[k][i0 + 4], phase[k][i0 + 5], phase[k][i0 + 6], phase[k][i0 + 7]};
                // Both sides of the last select are computed in every lane, so the lean has to be
                // limited before either division.
                auto warp = [](f64x4 p, f64x4 r, f64x4 t) {
                    f64x4 lean = 0.5 + 0.125 * r * t;
                    lean = lean < 0.05 ? f64x4{} + 0.05 : (0.95 < lean ? f64x4{} + 0.95 : lean);
                    return p < lean ? 0.5 * p / lean : 0.5 + 0.5 * (p - lean) / (1.0 - lean);
                };
                const f64x4 q_lo = warp(p_lo, r_lo, widen(__builtin_shufflevector(t8, t8, 0, 1, 2, 3)));
                const f64x4 q_hi = warp(p_hi, r_hi, widen(__builtin_shufflevector(t8, t8, 4, 5, 6, 7)));
                auto both = [](f32x4 lo, f32x4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); };
                F8 value;
                switch (wave[k]) {
                    case kWaveSine: value = fast_sine(both(narrow4(q_lo + 0.25), narrow4(q_hi + 0.25))); break;
                    case kWaveTriangle: {
                        const F8 q = both(narrow4(q_lo), narrow4(q_hi));
                        // Clearing the sign bit gives the absolute value, so this is 2 * |2q - 1|
                        // - 1: 1 at q = 0, 0 at 0.25 and -1 at 0.5.
                        value = 2.0f * (F8)((I8)(2.0f * q - 1.0f) & INT32_MAX) - 1.0f;
                        break;
                    }
                    case kWaveRandom: value = load8(noise_a[k] + i0); break;
                    default: {
                        // A cosine weight over half a turn: shimmer 0 gives g = 0 and the current
                        // noise, 0.5 gives an even blend, and near 1 it reaches the next noise,
                        // where the following draw takes over without a jump.
                        const F8 g = (1.0f - fast_sine(0.5f * load8(shimmer[k] + i0) + 0.25f)) * 0.5f;
                        value = load8(noise_a[k] + i0) * (1.0f - g) + load8(noise_b[k] + i0) * g;
                        break;
                    }
                }
                value = value < -1.0f ? splat8(-1.0f) : (1.0f < value ? splat8(1.0f) : value);
                const F8 a = 0.25f + 0.75f * r8 * v8;
                sum_a += a;
                sum_av += a * value;
                sum_aq_lo += widen(__builtin_shufflevector(a, a, 0, 1, 2, 3)) * q_lo;
                sum_aq_hi += widen(__builtin_shufflevector(a, a, 4, 5, 6, 7)) * q_hi;
            }
            const F8 basket = sum_av / (sum_a > 1e-9f ? sum_a : splat8(1.0f));
            F8 mix;
            switch (mix_law) {
                case kRotation:
                    mix = fast_sine(__builtin_shufflevector(narrow4(frac01_4(sum_aq_lo) + 0.25), narrow4(frac01_4(sum_aq_hi) + 0.25),
                                                            0, 1, 2, 3, 4, 5, 6, 7));
                    break;
                case kCorrelation: {
                    const f64x4 c_lo = {calm[i0], calm[i0 + 1], calm[i0 + 2], calm[i0 + 3]};
                    const f64x4 c_hi = {calm[i0 + 4], calm[i0 + 5], calm[i0 + 6], calm[i0 + 7]};
                    const F8 s = fast_sine(__builtin_shufflevector(narrow4(c_lo + 0.25), narrow4(c_hi + 0.25), 0, 1, 2, 3, 4, 5, 6, 7));
                    mix = basket * (s + 1.0f) * 0.5f;
                    break;
                }
                default: mix = basket; break;
            }
            F8 yv = mix < -1.0f ? splat8(-1.0f) : (1.0f < mix ? splat8(1.0f) : mix);
            if (!bipolar) yv = (yv + 1.0f) * 0.5f;
            store8(y + i0, yv);
        }
        // Each output depends on the one before, so this part stays scalar. It stops at n, as
        // stepping through the padding would move the glide too far. The smoothing comes from the
        // stored row because smooth_ already stands at the end of the run.
        for (int i = 0; i < n; ++i) {
            const float g = glide[i] * 0.999f;
            output_state_ = g * output_state_ + (1.0f - g) * y[i];
            if (out) out[f0 + i] = output_state_;
        }
    }
    for (int k = 0; k < kCoins; ++k) coin_[k].own_phase = own[k];
}

Module* tovra_create_MarketTicker();

}  // namespace tovra

// Keeps no pointer to the new module; whoever receives it has to release it.
TOVRA_DEFINE_CREATOR(MarketTicker) { return new MarketTicker(); }
