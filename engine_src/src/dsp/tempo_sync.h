// Tempo-synced note lengths: the Division table every synced module indexes,
// and the three ways of reading an entry against the engine tempo.
#pragma once

namespace tovra {

constexpr int kSyncDivisionCount = 27;
// Index 10 ("1/4") is the catalogue default of every Division parameter.
constexpr int kSyncDefaultDivision = 10;

// Note lengths in bars of four beats, in the order of the Division combo:
// each note value, then its dotted, then its triplet form (not sorted by
// length). The triplets, 1/64D, 1/128 and 1/256 are stored as six-decimal
// truncations, and synced rates are expected to carry exactly those values.
inline constexpr float kSyncMultipliers[kSyncDivisionCount] = {
    64.0f,     32.0f,     16.0f,     8.0f,      4.0f,      2.0f,      1.0f,       // 64/1 .. 1/1
    0.5f,      0.75f,     0.333333f,                                             // 1/2, 1/2D, 1/2T
    0.25f,     0.375f,    0.166666f,                                             // 1/4
    0.125f,    0.1875f,   0.083333f,                                             // 1/8
    0.0625f,   0.09375f,  0.041666f,                                             // 1/16
    0.03125f,  0.046875f, 0.020833f,                                             // 1/32
    0.015625f, 0.023437f, 0.010416f,                                             // 1/64
    0.007812f, 0.003906f,                                                        // 1/128, 1/256
};

// The entry of a division index; indices outside 0..26 read the nearest end.
float sync_multiplier(int division);

// The note length in beats.
float sync_length_beats(int division);

// The note length in milliseconds at bpm; a tempo of 0 or below counts as 120.
float sync_period_ms(int division, float bpm);

// One cycle per note length, in Hz; 1 Hz when the period vanishes.
float sync_rate_hz(int division, float bpm);

// Transport-locked phase in [0, 1) of a note length at a beat position.
double sync_transport_phase(int division, double beat_position);

}  // namespace tovra
