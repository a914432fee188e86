/*
 * Reads clamped Division table entries as beats, milliseconds, hertz or phase, with
 * sync_multiplier beneath them all: division 10 at 120 bpm is 0.25 of a 2000 ms bar, so 500 ms and
 * 2 Hz.
 */
#include "dsp/tempo_sync.h"

#include <cmath>

namespace tovra {

float sync_multiplier(int division) {
    if (division < 0) division = 0;
    if (division > kSyncDivisionCount - 1) division = kSyncDivisionCount - 1;
    return kSyncMultipliers[division];
}

float sync_length_beats(int division) { return sync_multiplier(division) * 4.0f; }

float sync_period_ms(int division, float bpm) {
    const float bar_ms = bpm > 0.0f ? 60000.0f / bpm * 4.0f : 2000.0f;
    return sync_multiplier(division) * bar_ms;
}

float sync_rate_hz(int division, float bpm) {
    const float period = sync_period_ms(division, bpm);
    if (!(period > 0.001f)) return 1.0f;
    return 1000.0f / period;
}

double sync_transport_phase(int division, double beat_position) {
    const double x = beat_position / static_cast<double>(sync_length_beats(division));
    if (!std::isfinite(x)) return 0.0;
    const double f = x - std::floor(x);
    // For a tiny negative x such as -1e-20, x - floor(x) rounds to 1.0, which must wrap to 0.
    return f < 1.0 ? f : 0.0;
}

}  // namespace tovra
