/*
 * Stereo reverb core and the module that drives it. For each frame, process turns the smoothed
 * controls into coefficients and calls render, which sends the input through a vibrato line and a
 * lowpass, mixes in the dry signal and dithers. The twelve longer lines do not run on every sample
 * at high rates: render calls tank once per cycle_end samples, and interpolate fills points with
 * the values read in between. Line counters, feedback and points carry over from block to block,
 * so start and set_size must come before the first render.
 */
#include "modules/reverbs/air_galactic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "node_factory.h"

namespace tovra {

uint64_t g_ag_fpd_state = 726946151881834478ULL;

// Before C++17, a static constexpr array indexed at run time needs a definition outside the class.
constexpr int32_t GalImpl::kCapacity[];
constexpr int32_t GalImpl::kBase[];
constexpr int32_t GalImpl::kOffset[];

namespace {
constexpr double kPi = 3.141592653589793238;

// Adds up the capacities: each line must begin exactly where the one before it ends, and the last
// must end at kTotal. An overlap would let one line overwrite another's samples.
constexpr bool offsets_follow_capacities() {
    int32_t o = 0;
    for (int k = 0; k < GalImpl::kLines; ++k) {
        if (GalImpl::kOffset[k] != o) return false;
        o += GalImpl::kCapacity[k];
    }
    return o == GalImpl::kTotal;
}
static_assert(offsets_follow_capacities(), "the lines fill the store");

// Both sides of one line sample.
typedef double D2 __attribute__((vector_size(16)));
// memcpy accepts any address, while dereferencing a D2 pointer would require 16-byte alignment,
// which an array of doubles does not promise.
inline D2 load2(const double* p) {
    D2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store2(double* p, D2 v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

// Zeroes the whole object, dither and plain included, so seeds must be set afterwards, as the
// constructor does. A sized_for of -1 matches no size the module passes, which forces the first
// set_size to compute the lengths.
void GalImpl::start() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    clear();
    vibrato = 3.0;
    // Large only until vibrato first wraps. With detune 0.5, drift is 0.000125 and the first step
    // adds about 53.7, far beyond two pi, so render resets vibrato at once and picks a rate near
    // 0.43.
    rate_factor = 429496.7295;
    sized_for = -1.0;
}

// Silences the sound but keeps the dither state, vibrato phase and line lengths.
void GalImpl::clear() {
    std::fill_n(&store[0][0], 2 * kTotal, 0.0);
    std::fill_n(&feedback[0][0], 8, 0.0);
    std::fill_n(&points[0][0], 14, 0.0);
    tone_in[0] = tone_in[1] = tone_out[0] = tone_out[1] = 0.0;
    std::fill_n(count, kLines, 1);
    cycle = 0;
}

// Called for every frame, so an unchanged size returns at once. Lengths stop at capacity minus one
// because a length is the last index used, not a sample count.
void GalImpl::set_size(double size) {
    if (size == sized_for) return;
    sized_for = size;
    for (int k = 0; k < kM; ++k)
        length[k] = std::min(kCapacity[k] - 1, std::max(0, static_cast<int32_t>(size * kBase[k])));
    length[kM] = kVibratoLength;
}

void GalImpl::interpolate(int s, double out, int32_t cycle_end) {
    double* p = points[s];
    switch (cycle_end) {
        // The last slot holds the newest output and becomes the first slot of the next cycle, so
        // the curve has no jump. From 0 to an output of 8, the slots hold 0, 2, 4, 6, 8.
        case 4:
            p[0] = p[4];
            p[2] = (p[0] + out) / 2.0;
            p[1] = (p[0] + p[2]) / 2.0;
            p[3] = (p[2] + out) / 2.0;
            p[4] = out;
            break;
        case 3:
            p[0] = p[3];
            p[2] = (p[0] + p[0] + out) / 3.0;
            p[1] = (p[0] + out + out) / 3.0;
            p[3] = out;
            break;
        case 2:
            p[0] = p[2];
            p[1] = (p[0] + out) / 2.0;
            p[2] = out;
            break;
        default: p[0] = out; break;
    }
}

// Both sides at once: the two lanes of every value are the left and the
// right side, with the operations of tank_plain in the same order.
void GalImpl::tank(double in_l, double in_r, int32_t cycle_end, double regen) {
    if (plain) {
        tank_plain(in_l, in_r, cycle_end, regen);
        return;
    }
    const D2 in = {in_l, in_r};
    const D2 g = {regen, regen};
    D2 x[4];
    // First block: each side's input plus the other side's regeneration.
    for (int k = 0; k < 4; ++k) {
        // The lanes are swapped here: left receives the right side's feedback and right receives
        // the left's.
        const D2 other = {feedback[1][k], feedback[0][k]};
        store2(line(kI + k)[count[kI + k]], in + other * g);
    }
    for (int k = 0; k < 4; ++k) x[k] = load2(line(kI + k)[advance(kI + k)]);
    // Second and third blocks, each fed the scatter of the block before.
    for (int block = kA; block <= kE; block += 4) {
        // Each scatter doubles the energy norm of its four values. A trip round the loop passes
        // three of them, a gain of 8, which regen has to offset: 0.125 gives a loop gain of 1 and
        // 0.0625 gives 0.5.
        store2(line(block + 0)[count[block + 0]], x[0] - (x[1] + x[2] + x[3]));
        store2(line(block + 1)[count[block + 1]], x[1] - (x[0] + x[2] + x[3]));
        store2(line(block + 2)[count[block + 2]], x[2] - (x[0] + x[1] + x[3]));
        store2(line(block + 3)[count[block + 3]], x[3] - (x[0] + x[1] + x[2]));
        for (int k = 0; k < 4; ++k) x[k] = load2(line(block + k)[advance(block + k)]);
    }
    const D2 f[4] = {x[0] - (x[1] + x[2] + x[3]), x[1] - (x[0] + x[2] + x[3]), x[2] - (x[0] + x[1] + x[3]),
                     x[3] - (x[0] + x[1] + x[2])};
    const D2 out = (x[0] + x[1] + x[2] + x[3]) / 8.0;
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 4; ++k) feedback[s][k] = f[k][s];
        interpolate(s, out[s], cycle_end);
    }
    ++steps;
}

void GalImpl::tank_plain(double in_l, double in_r, int32_t cycle_end, double regen) {
    const double in[2] = {in_l, in_r};
    double o[2][4];
    // First block: each side's input plus the other side's regeneration.
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 4; ++k) line(kI + k)[count[kI + k]][s] = in[s] + feedback[1 - s][k] * regen;
    // Both sides share one counter per line, so it moves once, after both have written and before
    // either reads.
    for (int k = 0; k < 4; ++k) {
        const int32_t c = advance(kI + k);
        for (int s = 0; s < 2; ++s) o[s][k] = line(kI + k)[c][s];
    }
    // Second and third blocks, each fed the scatter of the block before.
    for (int block = kA; block <= kE; block += 4) {
        for (int s = 0; s < 2; ++s) {
            const double* x = o[s];
            double* w[4];
            for (int k = 0; k < 4; ++k) w[k] = &line(block + k)[count[block + k]][s];
            *w[0] = x[0] - (x[1] + x[2] + x[3]);
            *w[1] = x[1] - (x[0] + x[2] + x[3]);
            *w[2] = x[2] - (x[0] + x[1] + x[3]);
            *w[3] = x[3] - (x[0] + x[1] + x[2]);
        }
        for (int k = 0; k < 4; ++k) {
            const int32_t c = advance(block + k);
            for (int s = 0; s < 2; ++s) o[s][k] = line(block + k)[c][s];
        }
    }
    for (int s = 0; s < 2; ++s) {
        const double* x = o[s];
        feedback[s][0] = x[0] - (x[1] + x[2] + x[3]);
        feedback[s][1] = x[1] - (x[0] + x[2] + x[3]);
        feedback[s][2] = x[2] - (x[0] + x[1] + x[3]);
        feedback[s][3] = x[3] - (x[0] + x[1] + x[2]);
        interpolate(s, (x[0] + x[1] + x[2] + x[3]) / 8.0, cycle_end);
    }
    ++steps;
}

void GalImpl::render(double& left, double& right, int32_t cycle_end, double regen, double attenuate, double lowpass,
                     double drift, double wet) {
    double x[2] = {air::tiny_guard(left, dither[0]), air::tiny_guard(right, dither[1])};
    // Taken before attenuate and the lowpass, so neither changes the dry part of the mix.
    const double dry[2] = {x[0], x[1]};
    vibrato += rate_factor * drift;
    if (vibrato > kPi * 2.0) {
        vibrato = 0.0;
        rate_factor = 0.4294967295 + dither[0] * 0.0000000000618;
    }
    double(*vib)[2] = line(kM);
    const int32_t m = count[kM];
    vib[m][0] = x[0] * attenuate;
    vib[m][1] = x[1] * attenuate;
    const int32_t cm = advance(kM);
    const int32_t len = length[kM];
    // The two sides sweep a quarter cycle apart, each between 0 and 254 samples. At vibrato 0,
    // left is at 127 and right at 254.
    const double offsets[2] = {(std::sin(vibrato) + 1.0) * 127.0, (std::sin(vibrato + kPi / 2.0) + 1.0) * 127.0};
    for (int s = 0; s < 2; ++s) {
        const int32_t w = cm + static_cast<int32_t>(offsets[s]);
        const double f = offsets[s] - std::floor(offsets[s]);
        // The line is a ring of len + 1 samples. A single subtraction is enough only while len is
        // at least 254, since the second read can lie 255 past cm.
        const int32_t a = w - (w > len ? len + 1 : 0);
        const int32_t b = w + 1 - (w + 1 > len ? len + 1 : 0);
        x[s] = vib[a][s] * (1.0 - f) + vib[b][s] * f;
        tone_in[s] = tone_in[s] * (1.0 - lowpass) + x[s] * lowpass;
        x[s] = tone_in[s];
    }
    ++cycle;
    if (cycle == cycle_end) {
        tank(x[0], x[1], cycle_end, regen);
        cycle = 0;
    }
    // After a tank run cycle is 0, so the read starts at the previous output and moves towards the
    // new one. The range check keeps the index inside points.
    const int32_t at = cycle < 0 || cycle > 4 ? 0 : cycle;
    for (int s = 0; s < 2; ++s) {
        double y = points[s][at];
        tone_out[s] = tone_out[s] * (1.0 - lowpass) + y * lowpass;
        y = tone_out[s];
        if (wet < 1.0) y = y * wet + dry[s] * (1.0 - wet);
        x[s] = air::dither(y, dither[s]);
    }
    left = x[0];
    right = x[1];
}

AirGalactic::AirGalactic() : AirPort(340, true), core_(new GalImpl()) {
    // The wet sound passes the three blocks of lines in turn: the longest
    // line of each, at 44.1 kHz steps, is the most it lags its input.
    constexpr int32_t kSteps = GalImpl::kCapacity[GalImpl::kI] + GalImpl::kCapacity[GalImpl::kA] +
                               GalImpl::kCapacity[GalImpl::kE];
    tail_gap_ms = kSteps * 1000.0f / 44100.0f + 50.0f;
    core_->start();
    core_->dither[0] = air::draw_seed(g_ag_fpd_state);
    core_->dither[1] = air::draw_seed(g_ag_fpd_state);
    core_->set_size(1.77 * 1.0 + 0.1);
}

void AirGalactic::process(int frames, float sample_rate) {
    frames = open_block(frames);
    // Written as a negation so that a NaN sample rate is turned away too.
    if (frames < 0 || !(sample_rate > 0.0f)) return;
    GalImpl& core = *core_;
    const double overall = static_cast<double>(sample_rate) / 44100.0;
    // Whole multiples of 44.1 kHz, held to 1 to 4: 48000 gives 1, 96000 gives 2, 384000 gives 4.
    const int32_t cycle_end = static_cast<int32_t>(std::min(4.0, std::max(1.0, std::floor(overall))));
    // render tests cycle for equality after adding one. If the rate drops and cycle is still 3
    // while cycle_end is now 1, the test would be passed over and tank would not run again.
    if (core.cycle >= cycle_end) core.cycle = cycle_end - 1;
    if (frames < 1) return;
    const double tone_scale = 1.0 / std::sqrt(overall);
    fx::prepare_smoothers(sample_rate, power_.power, unit_[0], unit_[1], unit_[2], unit_[3], unit_[4]);
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const double mix = unit_[0].advance();
        const double replace = unit_[1].advance();
        const double bright = unit_[2].advance();
        const double detune = unit_[3].advance();
        const double big = unit_[4].advance();
        const double regen = 0.0625 + (1.0 - replace) * 0.0625;
        // Input falls as regeneration rises. At replace 0, regen is 0.125 and attenuate is 0, so
        // the tank holds its sound and takes in nothing new; at replace 1 they are 0.0625 and
        // about 0.667.
        const double attenuate = (1.0 - regen / 0.125) * 1.333;
        // Keeps lowpass just above zero when bright is 0, so the filters still move.
        const double t = bright - 1.0 + 1.00001;
        const double lowpass = t * t * tone_scale;
        const double drift = detune * detune * detune * 0.001;
        const double dm = 1.0 - mix;
        // Rises quickly at the low end: mix 0.5 already gives 0.875 wet.
        const double wet = 1.0 - dm * dm * dm;
        core.set_size(1.77 * big + 0.1);
        double l = dry_l_[i], r = dry_r_[i];
        core.render(l, r, cycle_end, regen, attenuate, lowpass, drift, wet);
        finish_frame(i, l, r, p);
    }
    close_block(frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AirGalactic) { return new AirGalactic(); }
