/*
 * Turns blocks of samples into a frequency in hertz, either by timing zero crossings or by
 * searching for the lag at which the signal best repeats. Both run methods write the frequency
 * only when they return true, so the caller's value stands between readings. The lag search is
 * spread over calls: run fills a ring, freezes it into a snapshot, computes one slice of
 * differences per block and hands the full table to finish.
 */
#include "modules/displays/pitch_tuners.h"

#include <cmath>
#include <cstring>

namespace tovra {

// Fast.

void FastTuner::reset() { *this = FastTuner(); }

bool FastTuner::run(const float* x, int frames, float sr, float& frequency) {
    const float c = std::exp(-2.0f * 3.14159265358979f * 600.0f / sr);
    bool wrote = false;
    for (int i = 0; i < frames; ++i) {
        const float y = x[i] + c * (y_ - x[i]);
        if (y >= 0.0f && prev_ < 0.0f && samples_ >= 1) {
            if (crossings_ >= 3) {
                // Between two readings four periods pass from one closing crossing to the next:
                // 436 samples at 48 kHz give about 440.4 Hz.
                frequency = static_cast<float>(4.0 * sr / static_cast<double>(samples_));
                wrote = true;
                crossings_ = 0;
                samples_ = 0;
            } else {
                ++crossings_;
            }
        }
        ++samples_;
        prev_ = y;
        y_ = y;
        // Four periods have to fit in this second, so pitches below about 4 Hz read as none.
        if (static_cast<double>(samples_) > sr) {  // a second without a measurement
            frequency = 0.0f;
            wrote = true;
            samples_ = 0;
            crossings_ = 0;
        }
    }
    return wrote;
}

// Precision (YIN).

YinTuner::YinTuner() : ring_(new float[kRing]()), snapshot_(new float[kRing]()), diff_(new float[kHalf]()) {}

void YinTuner::reset() {
    std::memset(ring_.get(), 0, sizeof(float) * kRing);
    std::memset(snapshot_.get(), 0, sizeof(float) * kRing);
    std::memset(diff_.get(), 0, sizeof(float) * kHalf);
    write_ = 0;
    fresh_ = 0;
    in_progress_ = false;
    next_lag_ = 0;
}

namespace {

// sum over j < 2048 of (s[2048 + j] - s[2048 + j - tau])^2, in eight lanes.
float difference(const float* s, int tau) {
    const float* a = s + YinTuner::kHalf;
    const float* b = a - tau;
    float lane[8] = {};
    for (int j = 0; j < YinTuner::kHalf; j += 8)
        for (int k = 0; k < 8; ++k) {
            const float d = a[j + k] - b[j + k];
            lane[k] += d * d;
        }
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

}  // namespace

bool YinTuner::run(const float* x, int frames, float sr, float& frequency) {
    for (int i = 0; i < frames; ++i) {
        ring_[write_] = x[i];
        write_ = (write_ + 1) & (kRing - 1);
    }
    fresh_ += frames;
    if (!in_progress_ && fresh_ >= kHalf) {
        double energy = 0.0;
        for (int k = 0; k < kRing; ++k) {
            // write_ points at the oldest sample, so the copy runs in time order, and input
            // arriving later cannot disturb the analysis.
            const float v = ring_[(write_ + k) & (kRing - 1)];
            snapshot_[k] = v;
            energy += static_cast<double>(v) * v;
        }
        fresh_ = 0;
        if (std::sqrt(energy / kRing) < 0.001) {
            frequency = 0.0f;
            return true;
        }
        next_lag_ = 0;
        in_progress_ = true;
    }
    if (!in_progress_) return false;
    const int first = next_lag_;
    const int end = (first < kHalf - kLagsPerBlock ? first : kHalf - kLagsPerBlock) + kLagsPerBlock;
    for (int tau = first; tau < end; ++tau) diff_[tau] = difference(snapshot_.get(), tau);
    next_lag_ = end;
    if (end < kHalf) return false;
    in_progress_ = false;
    return finish(sr, frequency);
}

bool YinTuner::finish(float sr, float& frequency) {
    // Cumulative mean normalised difference, in place.
    float* d = diff_.get();
    double running = 0.0;
    d[0] = 1.0f;
    for (int tau = 1; tau < kHalf; ++tau) {
        // Adds the raw difference before the next line overwrites it: raw values 2 and 1 at lags 1
        // and 2 become 1 and 1 * 2 / 3 = 0.67.
        running += d[tau];
        d[tau] = running == 0.0 ? 1.0f : static_cast<float>(d[tau] * tau / running);
    }
    // The shortest lag searched: 12 at 48 kHz, which is 4000 Hz.
    const int tau0 = static_cast<int>(sr / 4000.0f);
    if (tau0 > kHalf - 1 || tau0 < 0) return false;
    int lag = -1;
    for (int tau = tau0; tau < kHalf; ++tau) {
        // Takes the first dip, not the deepest, because multiples of the period dip as well and
        // would read an octave or more too low.
        if (d[tau] < kThreshold) {
            while (tau + 1 < kHalf && d[tau + 1] < d[tau]) ++tau;
            lag = tau;
            break;
        }
    }
    if (lag < 0) {
        float best = INFINITY;
        for (int tau = tau0; tau < kHalf; ++tau)
            if (std::isfinite(d[tau]) && d[tau] < best) {
                best = d[tau];
                lag = tau;
            }
    }
    if (lag < 1) return false;
    double refined = lag;
    if (lag > tau0 && lag < kHalf - 1) {
        const double a = d[lag - 1], b = d[lag], c = d[lag + 1];
        const double den = a - 2.0 * b + c;
        // The lowest point of a parabola through three values: 0.3, 0.1 and 0.2 move the lag by
        // 0.5 * 0.1 / 0.3 = 0.17.
        if (den != 0.0) refined = lag + 0.5 * (a - c) / den;
    }
    if (!(refined > 0.0)) return false;
    const float f = static_cast<float>(sr / refined);
    if (!std::isfinite(f)) return false;
    frequency = f;
    return true;
}

}  // namespace tovra
