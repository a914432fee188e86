/*
 * Follows the transport beat sample by sample and drives a three-state stutter: idle, capturing a
 * slice, repeating it. A crossed interval boundary or a rising Repeat calls grab, which fixes the
 * slice length; once the slice is full, start_repetition sets the speed, gain and length of each
 * pass until the window ends. The wet signal then runs through the optional band filter, the limit
 * check, the mix mode and the power fade. Parameters arrive through set_param, and the integer
 * ones are read once per block into a Block, while the rest are smoothed per sample.
 */
#include "modules/pitch_time/beat_mechanic.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/random.h"
#include "dsp/sanitize.h"
#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "modules/filters/svf_section.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Division-table indices of the Interval and Grid choices, and the fold of
// each triplet grid to the next shorter straight one.
constexpr int kBmIntervalIdx[8] = {4, 5, 6, 7, 10, 13, 16, 19};
constexpr int kBmGridIdx[20] = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
constexpr int kBmNoTrplFold[20] = {0, 1, 3, 3, 4, 6, 6, 7, 9, 9, 10, 12, 12, 13, 15, 15, 16, 18, 18, 19};

constexpr float kSvfDamping = 1.4142f;
constexpr float kWetLimit = 50.0f;
// Slack for beat comparisons, so that rounding just short of the window end does not start one
// more repetition.
constexpr double kBeatEpsilon = 1e-9;

int clamp_int(int n, int lo, int hi) { return n < lo ? lo : (n > hi ? hi : n); }

// Variation clock in beats of Mode 1..3; 0 for none.
double roll_clock(int mode) { return mode == 1 ? 1.0 : (mode == 2 ? 0.5 : (mode == 3 ? 0.25 : 0.0)); }

}  // namespace

BeatMechanic::Engine::Engine() : capture_l(kCaptureLength), capture_r(kCaptureLength) {}

// The stutter back to idle; the window end, transport tracking, random state
// and filters stay.
void BeatMechanic::Engine::reset() {
    stutter_state = kIdle;
    captured = slice_len = write_index = 0;
    read_pos = 0.0;
    countdown = repeat_count = 0;
    rate = rep_gain = 1.0f;
}

// Only the filter memories go; the cached tuning stays valid, as it depends on cutoff and sample
// rate alone.
void BeatMechanic::Engine::clear_filters() {
    hp_l.clear();
    lp_l.clear();
    hp_r.clear();
    lp_r.clear();
}

float BeatMechanic::Stage::run(float x, float fc, float sample_rate, bool high) {
    // The tangent is costly, so it is computed again only when the cutoff or rate changes. The
    // initial cutoff of -1 forces it on the first call. The caller must keep fc below half the
    // sample rate, where the tangent runs to infinity.
    if (fc != cutoff || sample_rate != sr) {
        cutoff = fc;
        sr = sample_rate;
        const float g = std::tan(filt::kSvfPi * fc / sample_rate);
        coef = filt::zdf_coef(g, kSvfDamping);
    }
    const filt::SvfOut<float> o = filt::zdf_section(x, s1, s2, coef, kSvfDamping);
    // Decaying states are cut to zero before they reach the slow denormal range.
    if (std::fabs(s1) < 1e-30f) s1 = 0.0f;
    if (std::fabs(s2) < 1e-30f) s2 = 0.0f;
    return high ? o.high : o.low;
}

BeatMechanic::BeatMechanic() : engine_(new Engine()) {
    type_id = 366;
    is_poly = false;
    has_tail = true;
    seed_from_address();
}

// Folds the object's address into 32 bits. A xorshift generator stays at zero forever, so the one
// value that would XOR to zero takes another constant. A panic reseeds from the same address and
// so repeats the same random sequence.
void BeatMechanic::seed_from_address() {
    const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
    const uint32_t x = static_cast<uint32_t>(a >> 32) ^ static_cast<uint32_t>(a);
    uint32_t seed = x == 0x9E3779B9u ? 0x1234ABCDu : x ^ 0x9E3779B9u;
    for (int i = 0; i < 3; ++i) seed = xorshift32_next(seed);
    engine_->rng = seed;
}

void BeatMechanic::set_param(int index, float value) {
    // A NaN or infinity is dropped here, before it can reach a smoother or an integer conversion.
    if (!std::isfinite(value)) return;
    const int n = saturate_int(static_cast<double>(value) + 0.5, INT32_MIN + 1, INT32_MAX);
    const int32_t on = value > 0.5f ? 1 : 0;
    switch (index) {
        case kPower: power_.set(value); break;
        case kInterval: interval_.store(clamp_int(n, 0, 7)); break;
        case kOffset: offset16_.store(clamp_int(n, 0, 15)); break;
        case kGrid: grid_.store(clamp_int(n, 0, 19)); break;
        case kVariation: variation_.store(clamp_int(n, 0, 10)); break;
        case kMode: roll_mode_.store(clamp_int(n, 0, 4)); break;
        case kNoTriplets: no_triplets_.store(on); break;
        case kChance: chance_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        // Gate and Offset count quarter beats: a Gate of 7 holds the window open for 1.75 beats.
        case kGate: gate16_.store(clamp_int(n, 1, 16)); break;
        case kRepeat: repeat_.store(on); break;
        case kPitch: pitch_.set(fx::clamp_to(value, 0.0f, 12.0f)); break;
        case kPitchDecay: pitch_decay_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kFilter: filter_on_.store(on); break;
        case kFilterFreq: filter_freq_.set(fx::clamp_to(value, 50.0f, 12000.0f)); break;
        case kFilterWidth: filter_width_.set(fx::clamp_to(value, 0.5f, 8.0f)); break;
        case kMixMode: mix_mode_.store(clamp_int(n, 0, 2)); break;
        case kVolume: volume_.set(fx::clamp_to(value, 0.0f, 2.0f)); break;
        case kDecay: decay_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
}

void BeatMechanic::panic() { reset_.raise(); }

double BeatMechanic::grid_beats(int grid, int var_offset, bool no_triplets) {
    // The clamp comes first so that both table lookups stay in range, and the fold sees the varied
    // grid: grid 9 with offset -4 gives 5, which folds to 6 without triplets.
    int g = clamp_int(var_offset + grid, 0, 19);
    if (no_triplets) g = kBmNoTrplFold[g];
    return static_cast<double>(kSyncMultipliers[std::min(kBmGridIdx[g], kSyncDivisionCount - 1)]) * 4.0;
}

double BeatMechanic::interval_beats(int interval) {
    return static_cast<double>(kSyncMultipliers[kBmIntervalIdx[clamp_int(interval, 0, 7)]]) * 4.0;
}

// The grid length in samples at this block's tempo: nearest, halves away
// from zero, at least 1.
int BeatMechanic::grid_samples(const Block& b) const {
    // At 120 BPM and 48000 Hz a beat step is 2/48000, so a grid of one beat is 24000 samples.
    const double samples = grid_beats(b.grid, engine_->var_offset, b.no_triplets) / b.bps;
    return std::max(1, saturate_int(samples + 0.5, 0, INT32_MAX));
}

void BeatMechanic::roll_variation(int variation) {
    // The draw is scaled by the variation and rounded: 0.5 with a variation of 3 gives 1.5, hence
    // an offset of 2. The generator steps even when the variation is 0.
    const float u = xorshift_bipolar31((engine_->rng = xorshift32_next(engine_->rng)));
    engine_->var_offset = static_cast<int32_t>(round_half_away(u * static_cast<float>(variation)));
}

// Starts a capture, also in the middle of a repetition. The slice length is fixed here from the
// current tempo and variation offset, so a roll meant for this slice must come before the call. It
// is capped at the capture buffer's length.
void BeatMechanic::grab(const Block& b) {
    Engine& e = *engine_;
    e.stutter_state = kCapturing;
    e.captured = e.write_index = e.repeat_count = 0;
    e.slice_len = std::min(grid_samples(b), kCaptureLength);
    e.rate = e.rep_gain = 1.0f;
    e.clear_filters();
}

// The next repetition; the first one after a capture has repeat_count 0.
void BeatMechanic::start_repetition(const Block& b) {
    Engine& e = *engine_;
    // The roll precedes grid_samples so that it sets the length of this repetition. The slice
    // keeps its captured length: a shorter grid cuts it off, a longer one leaves silence after it.
    if (b.mode == 4) roll_variation(b.variation);
    const int r = e.repeat_count;
    e.read_pos = 0.0;
    e.countdown = grid_samples(b);
    e.repeat_count = r + 1;
    // Pitch drops by slower reading. With Pitch 2, decay 0.5 and r = 2 the drop is 2 + 2 * 0.5 * 2
    // = 4 semitones, a rate of about 0.794. A volume decay of 0.25 gives that repetition a gain of
    // 0.75 squared, 0.5625.
    e.rate = fast_exp2(-(pitch_.current + 2.0f * pitch_decay_.current * static_cast<float>(r)) / 12.0f);
    e.rep_gain = r == 0 ? 1.0f : std::pow(1.0f - decay_.current, static_cast<float>(r));
}

void BeatMechanic::process(int frames, float sample_rate) {
    Engine& e = *engine_;
    if (reset_.take()) {
        e.reset();
        e.clear_filters();
        // A negative last_block_beat turns off the jump test for this block, and a cleared
        // was_playing makes a running transport count as just started.
        e.last_block_beat = -1.0;
        e.prev_beat = -1e18;
        e.was_playing = e.prev_repeat = false;
        e.next_roll_beat = 0.0;
        seed_from_address();
        e.var_offset = 0;
        // The capture buffers need no clear: a repetition reads only what
        // its own capture wrote.
    }
    frames = clamp_block_frames(frames);
    fx::gather_voice0(*this, 0, frames, dry_l_);
    fx::gather_voice0(*this, 1, frames, dry_r_);
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);

    if (power_.bypassed() || !(sample_rate > 0.0f)) {
        for (int i = 0; i < frames; ++i) {
            if (out_l) out_l[i] = dry_l_[i];
            if (out_r) out_r[i] = dry_r_[i];
        }
        // The stutter and filters are reset once on entering bypass, not in every bypassed block.
        if (!bypass_reset_) {
            e.reset();
            e.clear_filters();
            bypass_reset_ = true;
        }
        tail_gap_ms = 0.0f;
        return;
    }
    bypass_reset_ = false;

    const bool playing = g_transport_playing.load(std::memory_order_relaxed);
    double beat = g_transport_beat_position.load(std::memory_order_relaxed);
    if (!std::isfinite(beat)) beat = 0.0;
    const float bpm = global_bpm.load(std::memory_order_relaxed);
    Block b{};
    b.sr = sample_rate;
    // A tempo that is zero, negative or not finite falls back to 2 beats per second, so the step
    // stays positive and grid_samples can divide by it.
    b.bps = (bpm > 0.0f && std::isfinite(bpm) ? static_cast<double>(bpm) / 60.0 : 2.0) / sample_rate;

    // A backward move, or a forward one of more than four blocks, restarts
    // the boundary tracking from the new beat.
    if (e.last_block_beat >= 0.0 && (beat < e.last_block_beat || beat > e.last_block_beat + frames * 4.0 * b.bps)) {
        e.reset();
        // One sample before the new beat, so a boundary exactly on it still counts as crossed:
        // landing on beat 8 with an interval of 4 triggers at once.
        e.prev_beat = beat - b.bps;
    }
    e.last_block_beat = beat;
    if (playing) {
        if (!e.was_playing) e.prev_beat = beat - b.bps;
        e.was_playing = true;
    } else {
        // Stopping the transport ends a running stutter. While stopped, prev_beat keeps following
        // the beat and no boundary is tested.
        if (e.was_playing) e.reset();
        e.was_playing = false;
        e.prev_beat = beat - b.bps;
    }

    b.interval = interval_.load();
    b.offset = offset16_.load();
    b.grid = grid_.load();
    b.variation = variation_.load();
    b.mode = roll_mode_.load();
    b.no_triplets = no_triplets_.load() != 0;
    b.gate = gate16_.load();
    b.repeat = repeat_.load() != 0;
    b.filter = filter_on_.load() != 0;
    b.mix_mode = mix_mode_.load();
    const double interval = interval_beats(b.interval);
    const double offset = b.offset / 4.0;
    const double gate = b.gate / 4.0;
    const double clock = roll_clock(b.mode);
    // An empty block still updates the transport tracking above.
    if (frames < 1) return;

    SmoothedParameter* smoothers[] = {&power_.power, &chance_, &pitch_, &pitch_decay_,
                                      &filter_freq_, &filter_width_, &volume_, &decay_};
    for (SmoothedParameter* s : smoothers) s->prepare(sample_rate);
    // The upper bound of both filter cutoffs, kept under half the sample rate for the tangent in
    // Stage::run.
    const float top = 0.45f * sample_rate;
    for (int i = 0; i < frames; ++i) {
        for (SmoothedParameter* s : smoothers) s->advance();
        const float p_power = power_.power.current;
        const double bt = beat + i * b.bps;
        const double p = e.prev_beat;
        e.prev_beat = bt;
        if (playing) {
            if (clock > 0.0) {
                // The next roll is placed on the clock grid when it was never set or the beat has
                // moved more than two clocks away from it. With a clock of 0.5 and beat 3.2 it
                // becomes 0.5 * (6 + 1) = 3.5.
                if (e.next_roll_beat <= 0.0 || std::fabs(e.next_roll_beat - bt) > 2.0 * clock)
                    e.next_roll_beat = clock * (std::floor(bt / clock) + 1.0);
                if (bt >= e.next_roll_beat) {
                    while (bt >= e.next_roll_beat) {
                        e.rng = xorshift32_next(e.rng);
                        e.next_roll_beat += clock;
                    }
                    e.var_offset = static_cast<int32_t>(
                        round_half_away(xorshift_bipolar31(e.rng) * static_cast<float>(b.variation)));
                }
            }
            // A rising Repeat opens a window that does not end by itself. Its release closes the
            // window at the current beat, but the test comes only when a capture or repetition
            // runs out, so the running repetition plays to its end.
            if (b.repeat && !e.prev_repeat) {
                if (b.mode == 0) roll_variation(b.variation);
                grab(b);
                e.window_end = 1e18;
            } else if (!b.repeat && e.prev_repeat && e.stutter_state != kIdle) {
                e.window_end = bt;
            }
            e.prev_repeat = b.repeat;
            // k counts intervals since the offset. With an interval of 4 and an offset of 1,
            // reaching beat 5 lifts it from 0 to 1; a gate of 1.75 then ends the window at 4 + 1 +
            // 1.75 = 6.75. A held Repeat blocks these triggers.
            const double k = std::floor((bt - offset) / interval);
            if (k > std::floor((p - offset) / interval) && !b.repeat) {
                const float u = xorshift_bipolar31((e.rng = xorshift32_next(e.rng)));
                if ((u + 1.0f) / 2.0f < chance_.current) {
                    if (b.mode == 0) roll_variation(b.variation);
                    grab(b);
                    e.window_end = k * interval + offset + gate;
                }
            }
        }

        const float dl = dry_l_[i], dr = dry_r_[i];
        float wl = 0.0f, wr = 0.0f;
        bool sounding = false;
        // Capture starts with the very sample that triggered it. The wet signal is silent until
        // the slice is full, and the first repetition sounds from the next sample.
        if (e.stutter_state == kCapturing) {
            const int32_t w = std::min(e.write_index, kCaptureLength - 1);
            e.capture_l.data()[w] = dl;
            e.capture_r.data()[w] = dr;
            e.write_index = e.captured = w + 1;
            if (e.write_index >= e.slice_len) {
                e.stutter_state = kRepeating;
                // A slice that takes as long as the window or longer is dropped without being
                // heard.
                if (b.repeat || bt < e.window_end - kBeatEpsilon) start_repetition(b);
                else e.reset();
            }
        } else if (e.stutter_state == kRepeating) {
            const double rp = e.read_pos;
            const int32_t j = rp < static_cast<double>(INT32_MAX) ? static_cast<int32_t>(rp) : INT32_MAX;
            float rl = 0.0f, rr = 0.0f;
            // Reading past the captured samples gives silence, and the last one is interpolated
            // with itself, so older buffer content is not heard.
            if (j < e.captured) {
                const int32_t j1 = j + 1 < e.captured ? j + 1 : j;
                const float t = static_cast<float>(rp - j);
                const float* cl = e.capture_l.data();
                const float* cr = e.capture_r.data();
                rl = cl[j] + t * (cl[j1] - cl[j]);
                rr = cr[j] + t * (cr[j1] - cr[j]);
            }
            e.read_pos += e.rate;
            // Taken before the countdown test, as start_repetition may replace rep_gain while this
            // sample still belongs to the old repetition.
            const float g0 = e.rep_gain;
            if (--e.countdown <= 0) {
                // Tests the beat of the next sample, because that is where a new repetition would
                // begin.
                if (b.repeat || bt + b.bps < e.window_end - kBeatEpsilon) start_repetition(b);
                else e.reset();
            }
            wl = rl * volume_.current * g0;
            wr = rr * volume_.current * g0;
            sounding = true;
        }

        // The filters also run on silence, so they ring out between repetitions. The width is in
        // octaves around the center: 1000 Hz with width 4 gives a band of about 250 to 4000 Hz.
        if (b.filter) {
            const float width = filter_width_.current;
            const float fc = filter_freq_.current;
            float lo = fc * fast_exp2(-width * 0.5f);
            float hi = fc * fast_exp2(width * 0.5f);
            lo = lo < 20.0f ? 20.0f : (lo > top ? top : lo);
            hi = hi < 20.0f ? 20.0f : (hi > top ? top : hi);
            wl = e.lp_l.run(e.hp_l.run(wl, lo, sample_rate, true), hi, sample_rate, false);
            wr = e.lp_r.run(e.hp_r.run(wr, lo, sample_rate, true), hi, sample_rate, false);
        }
        // A non-finite value would stay in the filter memories, so they are cleared and the
        // stutter ends. A merely excessive level clears the filters alone: the repetition goes on,
        // and insert mode gets silence for that sample instead of the dry input.
        if (!fx::is_finite_sample(wl) || !fx::is_finite_sample(wr)) {
            e.reset();
            e.clear_filters();
            wl = wr = 0.0f;
            sounding = false;
        } else if (std::fabs(wl) > kWetLimit || std::fabs(wr) > kWetLimit) {
            e.clear_filters();
            wl = wr = 0.0f;
        }
        // Mix adds the dry input throughout, insert passes it only while no repetition sounds, and
        // the remaining mode leaves the wet signal alone.
        if (b.mix_mode == kMix) {
            wl += dl;
            wr += dr;
        } else if (b.mix_mode == kInsert && !sounding) {
            wl = dl;
            wr = dr;
        }
        if (out_l) out_l[i] = (1.0f - p_power) * dl + p_power * wl;
        if (out_r) out_r[i] = (1.0f - p_power) * dr + p_power * wr;
    }
    // While a slice is captured or repeated, a silent stretch of it lasts at
    // most the rest of the capture and one repetition's grid.
    tail_gap_ms = e.stutter_state == kIdle
                      ? 0.0f
                      : static_cast<float>((static_cast<double>(e.slice_len) + grid_samples(b)) * 1000.0 / sample_rate) +
                            50.0f;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(BeatMechanic) { return new BeatMechanic(); }
