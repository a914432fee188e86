/*
 * Mixes four slow city clocks, each running at one cycle per minute, hour, twelve hours or day,
 * into one control signal. Parameter writes land in atomics and smoothers, which a block reads at
 * its start and then, for the smoothers, frame by frame. Each frame steps the city phases, turns
 * the enabled ones into a sine, triangle or noise value bent by weather readings, combines them by
 * the mix law and glides the result into output_state_. Two renderers do this on the same City
 * state, one city by city and one in vectors, so a change to the arithmetic belongs in both.
 */
#include "modules/lfos/world_clock_lfo.h"

#include <algorithm>
#include <cmath>

#include "dsp/float8.h"
#include "modules/lfos/feed_lanes.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Distinct nonzero start states of the four cities' noise.
constexpr uint32_t kCityNoiseSeeds[WorldClockLFO::kCities] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};

// Goes through a signed 64-bit integer because converting a negative double straight to unsigned
// is undefined; this way -1.0 wraps to 0xFFFFFFFF.
inline uint32_t round_to_u32(double v) { return static_cast<uint32_t>(static_cast<int64_t>(std::round(v))); }

}  // namespace

// Each city gets its own seed before its first noise pair is drawn. Only city 0 is switched on
// here.
WorldClockLFO::WorldClockLFO() {
    type_id = 903;
    for (int k = 0; k < kCities; ++k) {
        City& c = city_[k];
        c.noise_state = kCityNoiseSeeds[k];
        c.draw_noise_pair();
    }
    city_[0].enable.store(1, std::memory_order_relaxed);
    city_[0].weight.set(1.0f);
    // The current value is set along with the target so that the first block starts at full weight
    // instead of gliding up to it.
    city_[0].weight.current = 1.0f;
}

// Unknown cycle values run as an hour, which matters because set_param stores the cycle without a
// range check. The rates are tiny: an hour at 48000 Hz moves the phase by about 5.8e-9 a frame,
// less than the spacing of floats just below 1, so the phase arithmetic has to stay in double.
double WorldClockLFO::cycle_base_hz(int cycle) {
    switch (cycle) {
        case kMinute: return 1.0 / 60.0;
        case kTwelveHour: return 1.0 / 43200.0;
        case kDay: return 1.0 / 86400.0;
        default: return 1.0 / 3600.0;
    }
}

void WorldClockLFO::set_param(int index, float value) {
    // The output glide feeds on its own last value, so a single NaN let in here would stay in
    // output_state_ until a reset.
    if (!std::isfinite(value)) return;
    // The low two bits give the city only for groups whose base is a multiple of four. A group
    // that starts elsewhere must subtract its base, as the wave group does below.
    const int k = index & 3;
    if (index >= kCycleBase && index < kCycleBase + kCities) {
        city_[k].cycle.store(param_truncate(value), std::memory_order_relaxed);
    } else if (index >= kWeightBase && index < kWeightBase + kCities) {
        city_[k].weight.set(value);
    } else if (index >= kEnableBase && index < kEnableBase + kCities) {
        city_[k].enable.store(value >= 0.5f ? 1 : 0, std::memory_order_relaxed);
    } else if (index == kMixLaw) {
        // Stored without a range check; both renderers treat an unknown law as the plain weighted
        // blend.
        mix_law_.store(param_truncate(value), std::memory_order_relaxed);
    } else if (index == kTimeScale) {
        time_scale_.set(value);
    } else if (index == kSmooth) {
        smooth_.set(value);
    } else if (index == kShape) {
        unipolar_.store(value >= 0.5f ? 1 : 0, std::memory_order_relaxed);
    } else if (index >= WORLD_CLOCK_PHASE_IN_BASE && index < WORLD_CLOCK_PHASE_IN_BASE + kCities) {
        // The phase is stored before the flag, and the flag with release. A render block that sees
        // the flag set through its acquire load therefore also sees this phase or a later one.
        city_[k].fed_phase.store(frac01(static_cast<double>(value)), std::memory_order_relaxed);
        city_[k].fed.store(true, std::memory_order_release);
    } else if (index >= WORLD_CLOCK_TEMP_IN_BASE && index < WORLD_CLOCK_TEMP_IN_BASE + kCities) {
        city_[k].temperature.set(std::clamp(value, -1.0f, 1.0f));
    } else if (index >= WORLD_CLOCK_SOLAR_IN_BASE && index < WORLD_CLOCK_SOLAR_IN_BASE + kCities) {
        city_[k].solar.set(std::clamp(value, 0.0f, 1.0f));
    } else if (index >= WORLD_CLOCK_WINDDIR_IN_BASE && index < WORLD_CLOCK_WINDDIR_IN_BASE + kCities) {
        // A direction is circular, so it is wrapped into one turn where the other readings are
        // clamped.
        city_[k].wind_dir.set(static_cast<float>(frac01(static_cast<double>(value))));
    } else if (index >= WORLD_CLOCK_WINDSPEED_IN_BASE && index < WORLD_CLOCK_WINDSPEED_IN_BASE + kCities) {
        city_[k].wind_speed.set(std::clamp(value, 0.0f, 1.0f));
    } else if (index == kWeather) {
        weather_.set(std::clamp(value, 0.0f, 1.0f));
    } else if (index >= kWaveBase && index < kWaveBase + kCities) {
        city_[index - kWaveBase].wave.store(std::clamp(param_truncate(value), 0, 3), std::memory_order_relaxed);
    }
}

// Sets the readings to neutral: temperature 0 gives a detune of 1, wind speed 0 removes the
// texture, and solar 1 leaves a city's level equal to its weight. The phases and the output state
// are left to apply_pending_reset at the start of the next block, so this call does not touch them
// while a block is using them.
void WorldClockLFO::panic() {
    for (City& c : city_) {
        c.fed.store(false, std::memory_order_relaxed);
        c.fed_phase.store(0.0, std::memory_order_relaxed);
        c.temperature.set(0.0f);
        c.wind_dir.set(0.0f);
        c.wind_speed.set(0.0f);
        c.solar.set(1.0f);
    }
    reset_.raise();
}

// Both renderers call this before checking the frame count, so a raised reset is taken even by an
// empty block.
void WorldClockLFO::apply_pending_reset() {
    if (!reset_.take()) return;
    for (City& c : city_) {
        c.restart();
    }
    output_state_ = 0.0f;
}

// When this is true the renderers advance no smoother and hold the detune for the whole block. A
// smoother added to the module must be tested here too, or it would stand still whenever the
// others are settled.
bool WorldClockLFO::all_settled() const {
    if (!time_scale_.settled() || !smooth_.settled() || !weather_.settled()) return false;
    for (const City& c : city_) {
        if (!c.weight.settled() || !c.temperature.settled() || !c.solar.settled() || !c.wind_dir.settled() ||
            !c.wind_speed.settled())
            return false;
    }
    return true;
}

WorldClockLFO::BlockSettings WorldClockLFO::block_settings(float sample_rate) {
    // The pull towards the fed clock applies only at exactly normal speed. Testing target and
    // current value together drops the lock as soon as a new speed is set, and brings it back only
    // in a block that starts with the glide finished.
    const bool locked = time_scale_.get_target() == 1.0f && time_scale_.current == 1.0f;
    return {lock_.at(sample_rate), locked, mix_law_.load(std::memory_order_relaxed),
            unipolar_.load(std::memory_order_relaxed) != 0, static_cast<double>(sample_rate)};
}

// Turns one frame's sums into the output. With levels 1 and 0.5 and values 0.8 and -0.4, sum_av is
// 0.6 and sum_a 1.5, so the blend is 0.4, while the beat law gives 0.8 * -0.2 = -0.16.
float WorldClockLFO::mix_and_glide(int mix_law, bool unipolar, int enabled, float sum_a, float sum_av, float product,
                                   double sum_ap, double slowest_phase) {
    float mix = 0.0f;
    // Without an enabled city the mix stays 0, so the product's start value of 1 does not reach
    // the output. In unipolar mode that 0 becomes 0.5.
    if (enabled > 0) {
        // If the levels add up to nearly nothing, the divisor becomes 1, which avoids a division
        // by zero when every weight is 0.
        const float blend = sum_av / (sum_a > 1e-9f ? sum_a : 1.0f);
        switch (mix_law) {
            case kBeat: mix = product; break;
            case kWeave: mix = fast_sine(static_cast<float>(frac01(sum_ap) + 0.25)); break;
            // The slowest city's cycle fades the blend: at its phase 0 the factor is 1, at phase
            // 0.5 it is 0.
            case kDrift: mix = blend * (fast_sine(static_cast<float>(slowest_phase + 0.25)) + 1.0f) * 0.5f; break;
            default: mix = blend; break;
        }
    }
    float y = std::clamp(mix, -1.0f, 1.0f);
    if (unipolar) y = (y + 1.0f) * 0.5f;
    // A Smooth outside 0..1 would make the glide diverge; it is held to that range.
    const float g = std::clamp(smooth_.current, 0.0f, 1.0f) * 0.999f;
    // The glide works per frame, not per second. Smooth 1 gives g = 0.999, a time constant of
    // about 1000 frames or 21 ms at 48000 Hz; Smooth 0 passes y straight through.
    output_state_ = g * output_state_ + (1.0f - g) * y;
    return output_state_;
}

void WorldClockLFO::process(int frames, float sample_rate) {
    if (scalar_cities_) process_cities(frames, sample_rate);
    else process_lanes(frames, sample_rate);
}

// Works through each frame city by city. process_lanes repeats these operations in the same order,
// and regrouping a product or sum in one of them can change the rounding and make the two differ.
void WorldClockLFO::process_cities(int frames, float sample_rate) {
    apply_pending_reset();
    frames = clamp_block_frames(frames);
    // Written as a negated comparison so that a NaN sample rate is turned away as well as zero and
    // negative ones.
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    float* out = output_row(*this, kOut, 0);

    time_scale_.prepare(sample_rate);
    smooth_.prepare(sample_rate);
    weather_.prepare(sample_rate);
    for (City& c : city_) {
        for (SmoothedParameter* p : {&c.weight, &c.temperature, &c.solar, &c.wind_dir, &c.wind_speed}) p->prepare(sample_rate);
    }
    const auto [lock_coef, locked, mix_law, unipolar, sr] = block_settings(sample_rate);

    struct CityBlock {
        bool enabled, fed, noisy;
        int wave;
        double base_hz, fed_phase;
        float detune;  // 2^(0.05 W T), kept for the block while everything is settled
    } cb[kCities];
    // The atomics are read once here, so a switch, cycle or wave changed during the block takes
    // effect in the next one.
    for (int k = 0; k < kCities; ++k) {
        const City& c = city_[k];
        cb[k].enabled = c.enable.load(std::memory_order_relaxed) != 0;
        cb[k].fed = c.fed.load(std::memory_order_acquire);
        cb[k].fed_phase = c.fed_phase.load(std::memory_order_relaxed);
        cb[k].wave = c.wave.load(std::memory_order_relaxed);
        // The two noise waves take their value from the random pair and ignore the phase, though
        // their phase still runs for the weave and drift laws.
        cb[k].noisy = cb[k].wave == kWaveSmooth || cb[k].wave == kWaveRandom;
        cb[k].base_hz = cycle_base_hz(c.cycle.load(std::memory_order_relaxed));
    }
    const bool settled = all_settled();
    if (settled) {
        for (int k = 0; k < kCities; ++k)
            cb[k].detune = fast_pow2(0.05f * weather_.current * city_[k].temperature.current);
    }

    for (int i = 0; i < frames; ++i) {
        if (!settled) {
            time_scale_.advance();
            smooth_.advance();
            weather_.advance();
            for (City& c : city_) {
                c.weight.advance();
                c.temperature.advance();
                c.solar.advance();
                c.wind_dir.advance();
                c.wind_speed.advance();
            }
        }
        const float w = weather_.current;
        // A negative time scale counts as 0, which stops the clocks instead of running them
        // backwards.
        const double ts = std::max(time_scale_.current, 0.0f);

        int enabled = 0;
        float sum_a = 0.0f, sum_av = 0.0f, product = 1.0f;
        double sum_ap = 0.0;
        double slowest_period = -1.0, slowest_phase = 0.0;
        for (int k = 0; k < kCities; ++k) {
            City& c = city_[k];
            const CityBlock& b = cb[k];
            const float t = c.temperature.current;
            // Full weather at temperature 1 gives 2^0.05, so the clock runs about 3.5 % fast; at
            // temperature -1 it runs about 3.4 % slow.
            const float detune = settled ? b.detune : fast_pow2(0.05f * w * t);
            const double f = b.base_hz * ts;
            c.own_phase = frac01(c.own_phase + f * detune / sr);
            // Closes a fraction lock_coef of the gap each frame instead of jumping to the fed
            // phase. The result is wrapped again because the correction can cross the end of the
            // cycle.
            if (locked && b.fed) c.own_phase = frac01(c.own_phase + lock_coef * circular_distance(c.own_phase, b.fed_phase));
            // This test comes after the phase step so that a disabled city keeps time and is in
            // the right place when it is switched on.
            if (!b.enabled) continue;

            const float dir = c.wind_dir.current;
            const float wind = c.wind_speed.current;
            // Wind direction shifts the reading point by up to a quarter cycle, for example 0.125
            // at full weather and direction 0.5. The shift is not written to own_phase, so it does
            // not build up over the frames.
            const double p = frac01(c.own_phase + 0.25 * w * dir);
            float value;
            if (!b.noisy) {
                // Adds a ripple at twice the city's rate, up to 0.3 high. The sum may pass 1, and
                // the final clamp on the mix deals with that.
                const float texture = 0.3f * w * wind * fast_sine(static_cast<float>(2.0 * p + 0.25));
                const float shape = b.wave == kWaveSine ? fast_sine(static_cast<float>(p + 0.25))
                                                        : wave_triangle(static_cast<float>(p));
                value = shape + texture;
            } else {
                // Counts towards the next noise draw, with 64 draws a cycle in still air and 256
                // at full weather and wind. On an hour cycle that is one every 56 seconds or every
                // 14 seconds.
                c.shimmer += (64.0 + 192.0 * w * wind) * b.base_hz * ts / sr;
                if (c.shimmer >= 1.0) {
                    c.shimmer = frac01(c.shimmer);
                    // The readings are packed into one word and mixed into the noise state, so the
                    // weather steers the sequence. Unsigned overflow wraps, which is harmless
                    // here; wind 0, direction 0 and temperature 0 give h = 1000000.
                    const uint32_t h = (round_to_u32(wind * 1e6) << 21) + (round_to_u32(dir * 1e6) << 11) +
                                       round_to_u32((t + 1.0) * 1e6);
                    c.noise_state = xorshift32_next(h ^ c.noise_state);
                    const float r = xorshift_bipolar31(c.noise_state);
                    // The old end point becomes the new start point, so the blended noise wave
                    // carries on without a step at a draw.
                    c.noise_current = c.noise_next;
                    // Temperature and direction move the centre while wind widens the spread:
                    // without weather only 0.35 * r remains, and at full weather and wind r counts
                    // in full. The offsets can push the sum past 1, hence the clamp.
                    c.noise_next = std::clamp(0.5f * w * t + 0.35f * w * (2.0f * dir - 1.0f) + (0.65f * w * wind + 0.35f) * r,
                                              -1.0f, 1.0f);
                }
                value = c.noise_value(b.wave == kWaveRandom);
            }
            // Low solar lowers a city's level in proportion to the weather: solar 0 halves it at
            // weather 0.5 and silences it at weather 1.
            const float a = c.weight.current * (1.0f - w * (1.0f - c.solar.current));
            ++enabled;
            sum_a += a;
            sum_av += a * value;
            product = product * a * value;
            sum_ap += a * p;
            const double period = 1.0 / (b.base_hz + 1e-12);
            // The strict comparison gives a tie to the lowest-numbered city. process_lanes uses
            // the same test and so picks the same one.
            if (period > slowest_period) {
                slowest_period = period;
                slowest_phase = c.own_phase;
            }
        }

        const float y = mix_and_glide(mix_law, unipolar, enabled, sum_a, sum_av, product, sum_ap, slowest_phase);
        // A missing output row skips only the write; phases, noise and glide have already moved
        // on.
        if (out) out[i] = y;
    }
}

// Two passes over runs of frames. The first steps what carries from frame to
// frame, frame by frame with the four cities side by side as lanes: the
// smoothers that are not at their targets (one at its target would stay
// there), the phases with their pull towards the fed clock, and the noise of
// the noisy cities. The second works out the shapes, the levels, the sums
// over the enabled cities (city by city) and the mix law eight frames a
// vector, every frame's lane with the operations of process_cities in their
// order; then the output glide runs frame by frame. What only the block's
// constants decide (the slowest city) is found once.
void WorldClockLFO::process_lanes(int frames, float sample_rate) {
    using namespace feed;
    apply_pending_reset();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    float* out = output_row(*this, kOut, 0);

    SmoothedParameter* all[3 + 5 * kCities] = {&time_scale_, &smooth_, &weather_};
    for (int k = 0; k < kCities; ++k) {
        City& c = city_[k];
        SmoothedParameter* per_city[5] = {&c.weight, &c.temperature, &c.solar, &c.wind_dir, &c.wind_speed};
        for (int j = 0; j < 5; ++j) all[3 + 5 * k + j] = per_city[j];
    }
    for (SmoothedParameter* p : all) p->prepare(sample_rate);
    const auto [lock_coef, locked, mix_law, unipolar, sr] = block_settings(sample_rate);
    const bool settled = all_settled();
    // Collects only the smoothers still gliding at the start of the block, so that the frame loop
    // does not visit all 23 of them.
    SmoothedParameter* moving[3 + 5 * kCities];
    int n_moving = 0;
    if (!settled)
        for (SmoothedParameter* p : all)
            if (!p->settled()) moving[n_moving++] = p;

    bool enabled[kCities], noisy[kCities];
    int wave[kCities];
    f64x4 base = {}, fed_phase = {};
    i64x4 pulled = {};
    // The slowest city stays -1 when none is enabled, so every use of it as an index has to be
    // guarded by n_enabled.
    int n_enabled = 0, slowest = -1;
    double slowest_period = -1.0;
    f32x4 detune_held = {};
    for (int k = 0; k < kCities; ++k) {
        const City& c = city_[k];
        enabled[k] = c.enable.load(std::memory_order_relaxed) != 0;
        wave[k] = c.wave.load(std::memory_order_relaxed);
        noisy[k] = wave[k] == kWaveSmooth || wave[k] == kWaveRandom;
        base[k] = cycle_base_hz(c.cycle.load(std::memory_order_relaxed));
        // The vector select further down needs whole-lane masks, so true is -1 with all bits set,
        // not 1.
        pulled[k] = locked && c.fed.load(std::memory_order_acquire) ? -1 : 0;
        fed_phase[k] = c.fed_phase.load(std::memory_order_relaxed);
        if (settled) detune_held[k] = fast_pow2(0.05f * weather_.current * c.temperature.current);
        // Base rate, pull mask, fed phase and held detune are filled in before this skip because
        // disabled cities go through the phase step as well.
        if (!enabled[k]) continue;
        ++n_enabled;
        const double period = 1.0 / (base[k] + 1e-12);
        if (period > slowest_period) {
            slowest_period = period;
            slowest = k;
        }
    }
    bool any_pulled = false, any_noisy = false;
    for (int k = 0; k < kCities; ++k) any_pulled |= pulled[k] != 0, any_noisy |= noisy[k] && enabled[k];
    // The phases live in this vector for the rest of the block. The City fields are out of date
    // until they are written back at the end.
    f64x4 own;
    for (int k = 0; k < kCities; ++k) own[k] = city_[k].own_phase;

    // The run length must stay a multiple of eight: a run is padded up to whole vectors, 50 frames
    // to 56 for example, and the padding has to fit in these rows.
    constexpr int kRun = 64;
    // Per city and frame (rows padded to whole vectors of eight).
    alignas(32) double phase[kCities][kRun];
    alignas(32) float dir[kCities][kRun], wind[kCities][kRun], level[kCities][kRun], noise_a[kCities][kRun],
        noise_b[kCities][kRun], shimmer[kCities][kRun];
    alignas(32) float weather[kRun], glide[kRun], y[kRun];
    alignas(32) double slow[kRun];
    for (int f0 = 0; f0 < frames; f0 += kRun) {
        const int n = std::min(kRun, frames - f0);
        const int padded = (n + 7) / 8 * 8;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n_moving; ++j) moving[j]->advance();
            const float w = weather_.current;
            const double ts = std::max(time_scale_.current, 0.0f);
            f32x4 t, d, v;
            for (int k = 0; k < kCities; ++k) {
                const City& c = city_[k];
                t[k] = c.temperature.current, d[k] = c.wind_dir.current, v[k] = c.wind_speed.current;
                dir[k][i] = d[k], wind[k][i] = v[k];
                level[k][i] = c.weight.current * (1.0f - w * (1.0f - c.solar.current));
            }
            weather[i] = w;
            glide[i] = smooth_.current;
            const f32x4 detune = settled ? detune_held : fast_pow2(0.05f * w * t);
            own = frac01_4(own + base * ts * widen(detune) / sr);
            // All four lanes compute the pull, but the mask keeps the old phase for cities that
            // are unlocked or not fed.
            if (any_pulled) own = pulled ? frac01_4(own + lock_coef * circular_distance4(own, fed_phase)) : own;
            for (int k = 0; k < kCities; ++k) phase[k][i] = own[k];
            if (n_enabled > 0) slow[i] = own[slowest];
            // Whatever every frame needs has to be stored above this line, since the rest of the
            // loop body is skipped when no enabled city uses noise.
            if (!any_noisy) continue;
            const f64x4 rise = (64.0 + 192.0 * w * widen(v)) * base * ts / sr;
            for (int k = 0; k < kCities; ++k) {
                // A disabled noisy city draws nothing and its shimmer stands still, as in
                // process_cities, where the enable test comes before the noise.
                if (!noisy[k] || !enabled[k]) continue;
                City& c = city_[k];
                c.shimmer += rise[k];
                if (c.shimmer >= 1.0) {
                    c.shimmer = frac01(c.shimmer);
                    const uint32_t h = (round_to_u32(v[k] * 1e6) << 21) + (round_to_u32(d[k] * 1e6) << 11) +
                                       round_to_u32((t[k] + 1.0) * 1e6);
                    c.noise_state = xorshift32_next(h ^ c.noise_state);
                    const float r = xorshift_bipolar31(c.noise_state);
                    c.noise_current = c.noise_next;
                    c.noise_next = std::clamp(
                        0.5f * w * t[k] + 0.35f * w * (2.0f * d[k] - 1.0f) + (0.65f * w * v[k] + 0.35f) * r, -1.0f, 1.0f);
                }
                noise_a[k][i] = c.noise_current;
                noise_b[k][i] = c.noise_next;
                shimmer[k][i] = static_cast<float>(c.shimmer);
            }
        }
        // The frames past the run's end in the last vector copy its last
        // frame (worked out, never used).
        for (int i = n; i < padded; ++i) {
            for (int k = 0; k < kCities; ++k) {
                phase[k][i] = phase[k][n - 1], dir[k][i] = dir[k][n - 1], wind[k][i] = wind[k][n - 1];
                level[k][i] = level[k][n - 1];
                // The noise rows are filled only for enabled noisy cities. The second pass reads
                // them under the same condition, so the unfilled rows are not touched.
                if (!noisy[k] || !enabled[k]) continue;
                noise_a[k][i] = noise_a[k][n - 1], noise_b[k][i] = noise_b[k][n - 1], shimmer[k][i] = shimmer[k][n - 1];
            }
            weather[i] = weather[n - 1];
            if (n_enabled > 0) slow[i] = slow[n - 1];
        }

        auto both = [](f32x4 lo, f32x4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); };
        for (int i0 = 0; i0 < padded; i0 += 8) {
            const F8 w8 = load8(weather + i0);
            const f64x4 w_lo = widen(__builtin_shufflevector(w8, w8, 0, 1, 2, 3));
            const f64x4 w_hi = widen(__builtin_shufflevector(w8, w8, 4, 5, 6, 7));
            F8 sum_a = {}, sum_av = {}, product = splat8(1.0f);
            f64x4 sum_ap_lo = {}, sum_ap_hi = {};
            for (int k = 0; k < kCities; ++k) {
                if (!enabled[k]) continue;
                const F8 d8 = load8(dir[k] + i0);
                auto shift = [](f64x4 own4, f64x4 w4, f32x4 d4) { return frac01_4(own4 + 0.25 * w4 * widen(d4)); };
                // Phases stay in double through the shift and the wrap and are narrowed to float
                // only as arguments for the shapes, so each frame needs two half vectors of four.
                const f64x4 p_lo = shift(f64x4{phase[k][i0], phase[k][i0 + 1], phase[k][i0 + 2], phase[k][i0 + 3]}, w_lo,
                                         __builtin_shufflevector(d8, d8, 0, 1, 2, 3));
                const f64x4 p_hi = shift(f64x4{phase[k][i0 + 4], phase[k][i0 + 5], phase[k][i0 + 6], phase[k][i0 + 7]},
                                         w_hi, __builtin_shufflevector(d8, d8, 4, 5, 6, 7));
                F8 value;
                if (!noisy[k]) {
                    const F8 texture = 0.3f * w8 * load8(wind[k] + i0) *
                                       fast_sine(both(narrow4(2.0 * p_lo + 0.25), narrow4(2.0 * p_hi + 0.25)));
                    F8 shape;
                    if (wave[k] == kWaveSine) {
                        shape = fast_sine(both(narrow4(p_lo + 0.25), narrow4(p_hi + 0.25)));
                    } else {
                        const F8 q = both(narrow4(p_lo), narrow4(p_hi));
                        // Clearing the sign bit takes the absolute value, which makes 2 * |2q - 1|
                        // - 1: 1 at q = 0, 0 at 0.25 and -1 at 0.5. The triangle thus peaks at
                        // phase 0 like the sine with its quarter-turn offset.
                        shape = 2.0f * (F8)((I8)(2.0f * q - 1.0f) & INT32_MAX) - 1.0f;
                    }
                    value = shape + texture;
                } else if (wave[k] == kWaveRandom) {
                    value = load8(noise_a[k] + i0);
                } else {
                    // A raised cosine from the old noise value to the new one: g is 0 at shimmer
                    // 0, 0.5 at 0.5 and close to 1 just before the next draw. It is flat at both
                    // ends, so the segments join without a corner.
                    const F8 g = (1.0f - fast_sine(0.5f * load8(shimmer[k] + i0) + 0.25f)) * 0.5f;
                    value = load8(noise_a[k] + i0) * (1.0f - g) + load8(noise_b[k] + i0) * g;
                }
                const F8 a = load8(level[k] + i0);
                sum_a += a;
                sum_av += a * value;
                product = product * a * value;
                sum_ap_lo += widen(__builtin_shufflevector(a, a, 0, 1, 2, 3)) * p_lo;
                sum_ap_hi += widen(__builtin_shufflevector(a, a, 4, 5, 6, 7)) * p_hi;
            }
            F8 mix = {};
            if (n_enabled > 0) {
                const F8 blend = sum_av / (sum_a > 1e-9f ? sum_a : splat8(1.0f));
                switch (mix_law) {
                    case kBeat: mix = product; break;
                    case kWeave:
                        // The weighted phase sum can exceed one turn, so it is wrapped in double
                        // before narrowing to keep its fine steps.
                        mix = fast_sine(both(narrow4(frac01_4(sum_ap_lo) + 0.25), narrow4(frac01_4(sum_ap_hi) + 0.25)));
                        break;
                    case kDrift: {
                        const f64x4 s_lo = {slow[i0], slow[i0 + 1], slow[i0 + 2], slow[i0 + 3]};
                        const f64x4 s_hi = {slow[i0 + 4], slow[i0 + 5], slow[i0 + 6], slow[i0 + 7]};
                        mix = blend * (fast_sine(both(narrow4(s_lo + 0.25), narrow4(s_hi + 0.25))) + 1.0f) * 0.5f;
                        break;
                    }
                    default: mix = blend; break;
                }
            }
            F8 yv = mix < -1.0f ? splat8(-1.0f) : (1.0f < mix ? splat8(1.0f) : mix);
            if (unipolar) yv = (yv + 1.0f) * 0.5f;
            store8(y + i0, yv);
        }
        // Runs to n and not to padded, because the copied frames must not enter output_state_,
        // which carries over to the next run and block.
        for (int i = 0; i < n; ++i) {
            // A Smooth outside 0..1 would make the glide diverge; it is held to that range.
            const float g = std::clamp(glide[i], 0.0f, 1.0f) * 0.999f;
            output_state_ = g * output_state_ + (1.0f - g) * y[i];
            if (out) out[f0 + i] = output_state_;
        }
    }
    // Disabled cities are written back too, since their phases also moved. Shimmer and noise were
    // updated in place and need no copy.
    for (int k = 0; k < kCities; ++k) city_[k].own_phase = own[k];
}

Module* tovra_create_WorldClockLFO();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(WorldClockLFO) { return new WorldClockLFO(); }
