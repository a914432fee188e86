/*
 * Turns incoming key events into a clocked note stream, one block at a time. Each powered block
 * sends note-offs still owed, folds note events into the key lists, rebuilds the sequence if a key
 * event or latch switched off asked for it, then walks the frames, moving a phase and firing a
 * step at each wrap. playing_ records the notes sent, and every later release is built from it.
 * Power off bypasses the sequencer and forwards the input, tracking those keys apart in pass_.
 */
#include "modules/midi/arpeggiator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/param_values.h"
#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Shortest gate; process multiplies it by the step rate to get a share of the step, so at 8 steps
// per second it is 0.008 * 8 = 0.064.
constexpr float kMinGateSeconds = 0.008f;

bool has_room(const MidiQueue& q) {
    return q.count < kMidiQueueSize;
}

MidiEvent note_off(int key, int frame) {
    return MidiEvent{0x80, static_cast<uint8_t>(key), 0, 0, frame};
}

// Appends into a bounded sequence; entries beyond its room are dropped.
struct SequenceWriter {
    uint8_t* out;
    int& len;
    int room;
    void put(int note) {
        if (len < room) out[len++] = static_cast<uint8_t>(note);
    }
};

}  // namespace

bool MidiArpeggiator::KeyList::contains(int k) const {
    for (int i = 0; i < count; ++i)
        if (keys[i] == k) return true;
    return false;
}

void MidiArpeggiator::KeyList::add(int k) {
    if (count < kMaxKeys && !contains(k)) keys[count++] = static_cast<uint8_t>(k);
}

bool MidiArpeggiator::KeyList::remove(int k) {
    for (int i = 0; i < count; ++i) {
        if (keys[i] != k) continue;
        // Closing the gap instead of swapping in the last key keeps the press order that the As
        // Played modes read.
        std::memmove(keys + i, keys + i + 1, static_cast<size_t>(count - i - 1));
        --count;
        return true;
    }
    return false;
}

MidiArpeggiator::MidiArpeggiator() : rng_(next_engine_seed()) {
    type_id = 349;
    is_anchor = true;
    const float initial[kParamCount] = {1.0f, 10.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < kParamCount; ++i) params_[i].store(initial[i], std::memory_order_relaxed);
}

void MidiArpeggiator::set_param(int index, float value) {
    if (index >= 0 && index < kParamCount) params_[index].store(value, std::memory_order_relaxed);
}

void MidiArpeggiator::reset_sequencer() {
    // With the phase at 1 the next rendered frame lands below it, which process takes as a wrap
    // and so as a new step.
    phase_ = 1.0f;
    held_.clear();
    arp_.clear();
    seq_len_ = 0;
    bag_len_ = bag_pos_ = 0;
    last_random_ = -1;
    step_ = 0;
    step_fired_ = false;
    released_ = true;
}

void MidiArpeggiator::panic() {
    // The engine zeroes every MIDI queue right after a panic, so the releases
    // are kept here and sent by the next block.
    for (int i = 0; i < playing_len_; ++i) release_pending_[playing_[i] & 0x7F] = true;
    for (int i = 0; i < pass_.count; ++i) release_pending_[pass_.keys[i] & 0x7F] = true;
    // Stays set if it already was, since releases from an earlier panic may still be unsent.
    any_release_pending_ = any_release_pending_ || playing_len_ > 0 || pass_.count > 0;
    playing_len_ = 0;
    pass_.clear();
    reset_sequencer();
    velocity_ = 100;
    prev_latch_ = 0.0f;
    prev_power_ = param(kPower);
}

void MidiArpeggiator::emit_pending_releases(MidiQueue& q) {
    if (!any_release_pending_) return;
    bool left = false;
    for (int k = 0; k < 128; ++k) {
        if (!release_pending_[k]) continue;
        // A full queue stops the scan with this key's flag still set, so the remaining keys are
        // tried again next block.
        if (!q.push(note_off(k, 0))) {
            left = true;
            break;
        }
        release_pending_[k] = false;
    }
    any_release_pending_ = left;
}

void MidiArpeggiator::on_will_remove() {
    MidiQueue& q = midi_out[0];
    emit_pending_releases(q);
    for (int i = 0; i < playing_len_ && has_room(q); ++i) q.push(note_off(playing_[i], 0));
    playing_len_ = 0;
}

void MidiArpeggiator::release_playing(MidiQueue& q, int frame) {
    for (int i = 0; i < playing_len_; ++i) q.push(note_off(playing_[i], frame));
    playing_len_ = 0;
}

void MidiArpeggiator::input_note(const MidiEvent& e, bool latched, bool& rebuild) {
    const int kind = e.status & 0xF0;
    const int key = e.data1 & 0x7F;
    if (kind == 0x90 && e.data2 > 0) {
        // With latch on, arp_ outlives the keys. The first key pressed after all were let go
        // replaces the old set, and further keys add to it.
        if (latched && released_) {
            arp_.clear();
            released_ = false;
        }
        held_.add(key);
        velocity_ = e.data2;
        arp_.add(key);
        rebuild = true;
        return;
    }
    held_.remove(key);
    if (held_.count == 0) {
        released_ = true;
        if (!latched) {
            arp_.clear();
            rebuild = true;
        }
    } else if (!latched) {
        if (arp_.remove(key)) rebuild = true;
    }
}

// Spreads arp_ over the octaves into e, then orders e into seq_ by mode. step_ is left alone, so a
// changed chord carries on from the running count. No keys or an unknown mode leaves the sequence
// empty.
void MidiArpeggiator::rebuild_sequence(int mode, int octaves) {
    seq_len_ = 0;
    last_random_ = -1;
    bag_len_ = bag_pos_ = 0;
    if (arp_.count == 0 || mode < 0 || mode >= kModeCount) return;

    uint8_t base[kMaxKeys];
    const int nb = arp_.count;
    std::memcpy(base, arp_.keys, static_cast<size_t>(nb));
    // The enum order matters: modes up to kThumbUpDown go by pitch, those after it keep the order
    // of pressing.
    if (mode <= kThumbUpDown) std::sort(base, base + nb);

    uint8_t e[kMaxExpanded];
    // Each octave repeats the key set 12 semitones higher and skips notes above 127: keys 60 and
    // 120 over two octaves give 60, 120, 72.
    int n = 0;
    for (int o = 0; o < octaves; ++o)
        for (int i = 0; i < nb && n < kMaxExpanded; ++i)
            if (base[i] + 12 * o <= 127) e[n++] = static_cast<uint8_t>(base[i] + 12 * o);
    if (n == 0) return;

    SequenceWriter s{seq_, seq_len_, kMaxSequence};
    auto forward = [&] {
        for (int i = 0; i < n; ++i) s.put(e[i]);
    };
    auto backward = [&] {
        for (int i = n - 1; i >= 0; --i) s.put(e[i]);
    };
    // Top and bottom in turn: E[n-1], E[0], E[n-2], E[1], ...
    uint8_t c[kMaxExpanded];
    // For 60 64 67 71 this fills c with 71 60 67 64. The inner test keeps the middle note of an
    // odd count from being taken twice.
    auto converge = [&] {
        int lo = 0, hi = n - 1, m = 0;
        while (lo <= hi) {
            c[m++] = e[hi--];
            if (lo <= hi) c[m++] = e[lo++];
        }
        return m;
    };

    switch (mode) {
        case kDown:
        case kAsPlayedRev: backward(); break;
        case kUpDown:
            forward();
            // The way back leaves out both ends because the sequence loops: 60 64 67 becomes 60 64
            // 67 64, with no end note doubled.
            for (int i = n - 2; i >= 1; --i) s.put(e[i]);
            break;
        case kDownUp:
            backward();
            for (int i = 1; i <= n - 2; ++i) s.put(e[i]);
            break;
        case kUpAndDown:
            forward();
            backward();
            break;
        case kDownAndUp:
            backward();
            forward();
            break;
        case kConverge: {
            const int m = converge();
            for (int i = 0; i < m; ++i) s.put(c[i]);
            break;
        }
        case kDiverge: {
            const int m = converge();
            for (int i = m - 1; i >= 0; --i) s.put(c[i]);
            break;
        }
        case kConAndDiverge: {
            const int m = converge();
            for (int i = 0; i < m; ++i) s.put(c[i]);
            for (int i = m - 2; i >= 0; --i) s.put(c[i]);
            break;
        }
        case kPinkyUp:
        case kPinkyUpDown:
            // With a single note the pair loops below would write nothing, leaving the sequence
            // empty.
            if (n == 1) {
                forward();
                break;
            }
            // The lowest note alternates with the others: 60 64 67 gives 60 64 60 67, and the
            // up-down form adds 60 64. That form needs 4n - 6 entries, so from n = 258 put drops
            // the tail.
            for (int i = 1; i < n; ++i) {
                s.put(e[0]);
                s.put(e[i]);
            }
            if (mode == kPinkyUpDown)
                for (int i = n - 2; i >= 1; --i) {
                    s.put(e[0]);
                    s.put(e[i]);
                }
            break;
        case kThumbUp:
        case kThumbUpDown:
            if (n == 1) {
                forward();
                break;
            }
            for (int i = n - 2; i >= 0; --i) {
                s.put(e[n - 1]);
                s.put(e[i]);
            }
            if (mode == kThumbUpDown)
                for (int i = 1; i <= n - 2; ++i) {
                    s.put(e[n - 1]);
                    s.put(e[i]);
                }
            break;
        default:  // Up, As Played, Chord and the random modes
            forward();
            break;
    }
}

void MidiArpeggiator::send_note(MidiQueue& q, int note, bool hold, int frame) {
    // Under hold a note already sounding is not struck again, so playing_ gathers distinct notes.
    if (hold)
        for (int i = 0; i < playing_len_; ++i)
            if (playing_[i] == note) return;
    // A note the queue refuses is not recorded, so no note-off follows for it.
    if (!q.push(MidiEvent{0x90, static_cast<uint8_t>(note), velocity_, 0, frame})) return;
    if (playing_len_ < kMaxSequence) playing_[playing_len_++] = static_cast<uint8_t>(note);
}

void MidiArpeggiator::send_step(MidiQueue& q, int mode, bool hold, int frame) {
    // Must be above 0 because it is a divisor below; process returns before stepping when the
    // sequence is empty.
    const int len = seq_len_;
    switch (mode) {
        case kChord:
            for (int i = 0; i < len; ++i) send_note(q, seq_[i], hold, frame);
            return;
        case kRandom: send_note(q, seq_[rng_() % static_cast<uint32_t>(len)], hold, frame); return;
        case kRandomOther: {
            int i = 0;
            if (len > 1) {
                i = static_cast<int>(rng_() % static_cast<uint32_t>(len));
                if (last_random_ >= 0 && seq_[i] == last_random_) i = (i + 1) % len;
            }
            last_random_ = seq_[i];
            send_note(q, seq_[i], hold, frame);
            return;
        }
        case kRandomOnce:
            // The bag is a shuffled copy played to its end before the next shuffle, so each entry
            // sounds once per round. A rebuild empties it.
            if (bag_pos_ >= bag_len_) {
                std::memcpy(bag_, seq_, static_cast<size_t>(len));
                bag_len_ = len;
                if (len >= 2)
                    for (int k = len; k >= 2; --k) std::swap(bag_[k - 1], bag_[rng_() % static_cast<uint32_t>(k)]);
                bag_pos_ = 0;
            }
            send_note(q, bag_[bag_pos_++], hold, frame);
            return;
        default: {
            int i = step_ % len;
            // step_ can wrap to negative values, and % then gives a negative remainder.
            if (i < 0) i += len;
            send_note(q, seq_[i], hold, frame);
            return;
        }
    }
}

void MidiArpeggiator::process(int frames, float sample_rate) {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    emit_pending_releases(q);
    MidiQueue& in_q = midi_in[0];
    const float power = param(kPower);

    if (power < 0.5f) {
        release_playing(q, 0);
        reset_sequencer();
        for (int i = 0; i < in_q.count; ++i) {
            const MidiEvent& e = in_q.events[i];
            q.push(e);
            const int kind = e.status & 0xF0;
            if (kind == 0x90 && e.data2 > 0)
                pass_.add(e.data1 & 0x7F);
            else if (kind == 0x80 || kind == 0x90)
                pass_.remove(e.data1 & 0x7F);
        }
        in_q.count = 0;
        prev_power_ = power;
        if (out_buffers && num_outputs > 0 && frames > 0)
            std::memset(out(0, 0), 0, sizeof(float) * static_cast<size_t>(frames));
        return;
    }

    // From here on input_note consumes the note-offs of keys that were passed through, so those
    // keys are released now.
    if (prev_power_ < 0.5f) {
        for (int i = 0; i < pass_.count; ++i) q.push(note_off(pass_.keys[i], 0));
        pass_.clear();
    }
    prev_power_ = power;

    const float latch = param(kLatch);
    const bool latched = latch > 0.5f;
    bool rebuild = false;
    if (latch < 0.5f && prev_latch_ >= 0.5f) {
        arp_ = held_;
        if (arp_.count == 0) released_ = true;
        rebuild = true;
    }
    prev_latch_ = latch;

    // Key changes count from the start of the block; a note's own frame is not used.
    for (int i = 0; i < in_q.count; ++i) {
        const MidiEvent& e = in_q.events[i];
        const int kind = e.status & 0xF0;
        if (kind == 0x80 || kind == 0x90)
            input_note(e, latched, rebuild);
        else
            q.push(e);
    }
    in_q.count = 0;

    const int mode = param_truncate(param(kMode));
    if (rebuild) {
        int octaves = param_truncate(param(kOctaves));
        octaves = (octaves < 0 ? 0 : (octaves > 3 ? 3 : octaves)) + 1;
        rebuild_sequence(mode, octaves);
        if (seq_len_ == 0) {
            // Besides silencing the notes, this rewinds the phase, so the next key pressed begins
            // a new step instead of waiting for the current one to end.
            release_playing(q, 0);
            phase_ = 1.0f;
            step_ = 0;
            step_fired_ = false;
        }
    }
    if (seq_len_ == 0) return;

    const float sr = sample_rate > 0.0f ? sample_rate : 44100.0f;
    const float bpm = global_bpm.load(std::memory_order_relaxed);
    const int division = param_truncate(param(kDivision));
    const double bars = sync_multiplier(division);
    const float rate = sync_rate_hz(division, bpm);
    const float step_inc = rate / sr;
    const float min_gate = rate > 0.0f ? kMinGateSeconds * rate : 0.0f;
    double beat = g_transport_beat_position.load(std::memory_order_relaxed);
    const bool running = g_transport_playing.load(std::memory_order_relaxed);
    const double beat_inc = static_cast<double>(bpm) / 60.0 / sr;
    const float gate_len = param(kGateLength);
    const float swing = param(kSwing);
    const bool hold = param(kHold) > 0.5f;

    float w = 0.0f, gate_end = 0.0f;
    // w is the swing delay and gate_end the release point, both as shares of the step. On an odd
    // step, swing 0.5 and gate 0.5 give w = 0.25 and gate_end = 0.25 + 0.75 * 0.5 = 0.625. Adding
    // w to min_gate counts the floor from the note's start.
    auto shape_step = [&] {
        w = (step_ > 0 && (step_ & 1)) ? swing * 0.5f : 0.0f;
        gate_end = std::max(min_gate + w, w + (1.0f - w) * gate_len);
    };
    shape_step();

    for (int t = 0; t < frames; ++t) {
        const float prev = phase_;
        if (running) {
            // With the transport running, the phase follows the song position, so steps stay on
            // the beat grid: with bars at 0.25 a step lasts one beat, and beat 2.5 gives phase
            // 0.5.
            const double x = beat / (4.0 * bars);
            float ph = static_cast<float>(x - std::floor(x));
            // Rounding to float can turn a fraction just below 1 into 1, which would hide the
            // wrap.
            phase_ = ph < 1.0f ? ph : 0.99999994f;
            beat += beat_inc;
        } else {
            phase_ += step_inc;
            if (phase_ >= 1.0f) phase_ -= 1.0f;
        }
        if (phase_ < prev) {
            // Counting in unsigned avoids signed overflow, which is undefined.
            step_ = static_cast<int32_t>(static_cast<uint32_t>(step_) + 1u);
            step_fired_ = false;
            shape_step();
        }
        if (!step_fired_ && phase_ >= w) {
            // Ends notes whose gate fills the step: at gate length 1 gate_end is at least 1, which
            // the phase never reaches.
            if (!hold) release_playing(q, t);
            send_step(q, mode, hold, t);
            step_fired_ = true;
        }
        if (!hold && step_fired_ && phase_ >= gate_end && playing_len_ > 0) release_playing(q, t);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MidiArpeggiator) {
    return new MidiArpeggiator();
}
