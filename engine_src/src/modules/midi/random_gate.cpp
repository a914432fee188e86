/*
 * Turns a phase that wraps once per cycle into random note-on and note-off messages on MIDI output
 * 0. The phase either accumulates from the rate or is derived from the transport beat, and a drop
 * from one frame to the next marks a new cycle, which draws one xorshift number and compares it
 * with the probability. A block reads its settings once at the start, while the gate countdown
 * carries over from block to block. A release that panic() leaves pending goes out before any
 * other message of the next block.
 */
#include "modules/midi/random_gate.h"

#include <cmath>

#include "dsp/param_values.h"
#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

std::atomic<uint32_t> g_rgg_seed_counter{0};

namespace {

constexpr uint32_t kGolden = 0x9e3779b9u;

uint32_t seed_hash(uint32_t k) {
    uint32_t z = k + kGolden;
    z = (z ^ (z >> 16)) * 0x21f0aaadu;
    z = (z ^ (z >> 15)) * 0x735a2d97u;
    return z ^ (z >> 15);
}

// A NaN parameter reads as the lower bound.
float at_least(float v, float lo) {
    return v >= lo ? v : lo;
}

}  // namespace

RandomGateGen::RandomGateGen() {
    type_id = 381;
    is_anchor = true;
    seed();
}

void RandomGateGen::seed() {
    const uint32_t k1 = g_rgg_seed_counter.fetch_add(1, std::memory_order_relaxed);
    // The hash gives zero only for the counter value that sums to zero with kGolden. A zero state
    // would hold the xorshift in process() at zero for good, so that value gets kGolden instead.
    random_state_ = (k1 + kGolden == 0) ? kGolden : seed_hash(k1);
    const uint32_t k2 = g_rgg_seed_counter.fetch_add(1, std::memory_order_relaxed);
    const uint32_t bits = (k2 + kGolden == 0) ? 10368889u : (seed_hash(k2) >> 8);
    phase_ = static_cast<double>(bits) * (1.0 / 16777216.0);
}

void RandomGateGen::set_param(int index, float value) {
    switch (index) {
        case kRate: rate_.store(at_least(value, 0.0001f), std::memory_order_relaxed); break;
        case kDivision: {
            const float d = at_least(value, 0.0f);
            division_.store(d > 26.0f ? 26.0f : d, std::memory_order_relaxed);
            break;
        }
        case kSync: sync_.store(value, std::memory_order_relaxed); break;
        case kProbability: {
            const float p = at_least(value, 0.0f);
            probability_.store(p > 1.0f ? 1.0f : p, std::memory_order_relaxed);
            break;
        }
        case kGateLength: gate_length_ms_.store(at_least(value, 1.0f), std::memory_order_relaxed); break;
        default: break;
    }
}

void RandomGateGen::panic() {
    // The engine zeroes the MIDI queues right after a panic, so the release
    // waits in the module for the next block.
    if (gate_on_) release_pending_ = true;
    gate_on_ = false;
    gate_frames_left_ = 0;
    seed();
}

void RandomGateGen::on_will_remove() {
    if (gate_on_ || release_pending_) midi_out[0].push(MidiEvent{0x80, kNote, 0, 0, 0});
    gate_on_ = false;
    release_pending_ = false;
}

void RandomGateGen::process(int frames, float sample_rate) {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    if (release_pending_) {
        q.push(MidiEvent{0x80, kNote, 0, 0, 0});
        release_pending_ = false;
    }
    const float sr = sample_rate > 0.0f ? sample_rate : 44100.0f;
    const float bpm = global_bpm.load(std::memory_order_relaxed);
    const bool playing = g_transport_playing.load(std::memory_order_relaxed);
    double beat = g_transport_beat_position.load(std::memory_order_relaxed);
    const double free_step = at_least(rate_.load(std::memory_order_relaxed), 0.0001f) / sr;
    int division = param_truncate(division_.load(std::memory_order_relaxed));
    division = division < 0 ? 0 : (division > 26 ? 26 : division);
    const double cycle_beats = sync_length_beats(division);
    const double beat_step = static_cast<double>(bpm) / 60.0 / sr;
    const bool synced = sync_.load(std::memory_order_relaxed) >= 0.5f;
    const float probability = probability_.load(std::memory_order_relaxed);
    const float gate_ms = gate_length_ms_.load(std::memory_order_relaxed);
    const bool clock_runs = !synced || playing;
    // Adding 0.5 before the cast rounds to the nearest frame: 100 ms at 44100 Hz is 4410 frames.
    // The limit below is tested on the float because casting a value beyond the int range is
    // undefined.
    const float frames_f = sr * gate_ms * 0.001f + 0.5f;
    const int gate_frames = frames_f < 2.0e9f ? static_cast<int>(frames_f) : 2000000000;

    for (int i = 0; i < frames; ++i) {
        const double old = phase_;
        if (!synced) {
            phase_ += free_step;
            if (phase_ >= 1.0) phase_ -= 1.0;
        } else if (playing) {
            const double p = beat / cycle_beats;
            phase_ = p - std::trunc(p);
            beat += beat_step;
        }
        if (gate_on_) {
            // The countdown runs ahead of the cycle test, so a gate that ends on the frame of a
            // new hit sends its note-off first, and a note still ends while a synced clock is
            // stopped.
            --gate_frames_left_;
            if (gate_frames_left_ <= 0) {
                q.push(MidiEvent{0x80, kNote, 0, 0, i});
                gate_on_ = false;
            }
        }
        if (!clock_runs || !(phase_ < old)) continue;
        uint32_t x = random_state_;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        random_state_ = x;
        // The state is never zero, so u lies above 0 and reaches at most 1: a probability of 0
        // rejects every draw and a probability of 1 accepts every draw.
        const float u = static_cast<float>(x) * (1.0f / 4294967296.0f);
        if (u > probability) continue;
        if (gate_on_) q.push(MidiEvent{0x80, kNote, 0, 0, i});
        q.push(MidiEvent{0x90, kNote, kVelocity, 0, i});
        gate_on_ = true;
        gate_frames_left_ = gate_frames;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(RandomGateGen) {
    return new RandomGateGen();
}
