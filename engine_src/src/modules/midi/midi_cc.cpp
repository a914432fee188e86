/*
 * Converts between MIDI controller messages and control signals. The two parsers scan their input
 * queue to set stream targets, empty it, then let render_stream glide each stream towards its
 * target across the block. The sender works the other way: it samples each active inlet once per
 * block and queues a message when the resulting byte differs from the last one sent. Parameters
 * arrive through atomics that process reads, while stream values and last bytes carry over between
 * blocks.
 */
#include "modules/midi/midi_cc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/one_pole_glide.h"
#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

// Count parameters: "1" to "16" stored as 0 to 15.
int count_from_param(float value) {
    // The added half rounds to the nearest step, so a stored 2.9999 still means 4; anything
    // outside 0 to 15 ends at 1 or 16.
    const int n = param_truncate(value + 0.5f);
    return (n < 0 ? 0 : (n > 15 ? 15 : n)) + 1;
}

// Glides one stream over the block and writes it scaled. With a null dst the state still advances,
// so the stream stays current without an output row.
void render_stream(SmoothedStream& s, float* dst, int frames, float c, float scale) {
    float cur = s.current;
    const float target = s.target;
    // At its target every step gives the target: one value over the block.
    if (cur == target && frames > 0) {
        s.current = target;
        if (!dst) return;
        const float value = scale * target;
        if (!is_plus_zero(value)) {
            s.zeroed = 0;
            std::fill_n(dst, frames, value);
        } else if (s.zeroed < frames) {
            // zeroed lets a row resting at zero skip this clear: after a 128-frame clear, blocks
            // up to 128 frames write nothing, and a 256-frame block clears again. It relies on
            // nothing else writing to the row between blocks.
            std::memset(dst, 0, sizeof(float) * static_cast<size_t>(frames));
            s.zeroed = frames;
        }
        return;
    }
    s.zeroed = 0;
    for (int i = 0; i < frames; ++i) {
        cur = one_pole_glide_step(cur, target, c);
        if (dst) dst[i] = scale * cur;
    }
    s.current = cur;
}

}  // namespace

bool midi_channel_accepted(float channel_param, uint8_t status) {
    if (channel_param <= 0.5f) return true;
    return (status & 0x0F) + 1 == param_truncate(channel_param);
}

// MIDI Parse CC

MidiParseCCBase::MidiParseCCBase(int max_streams)
    : max_streams_(max_streams < 1 ? 1 : (max_streams > kStreams ? kStreams : max_streams)),
      count_index_(kFirstController + max_streams_) {
    is_anchor = true;
    for (int k = 0; k < kStreams; ++k) controllers_[k].store(static_cast<float>(k + 1), std::memory_order_relaxed);
}

void MidiParseCCBase::set_param(int index, float value) {
    if (index == kChannel) {
        channel_.store(value, std::memory_order_relaxed);
    } else if (index == kSmoothing) {
        smoothing_ms_.store(value, std::memory_order_relaxed);
    } else if (index >= kFirstController && index < count_index_) {
        controllers_[index - kFirstController].store(value, std::memory_order_relaxed);
    } else if (index == count_index_) {
        // The index depends on the stream count: with 16 streams, controllers take 2 to 17 and
        // Count is 18.
        const int n = count_from_param(value);
        active_count_.store(n > max_streams_ ? max_streams_ : n, std::memory_order_relaxed);
    }
}

void MidiParseCCBase::panic() {
    // Resets current as well as target, so outputs drop to zero at once instead of gliding there.
    for (SmoothedStream& s : streams_) s = SmoothedStream{};
}

void MidiParseCCBase::process(int frames, float sample_rate) {
    const int count = active_count();
    const float channel = channel_.load(std::memory_order_relaxed);
    int numbers[kStreams];
    for (int k = 0; k < count; ++k) numbers[k] = param_truncate(controllers_[k].load(std::memory_order_relaxed));

    MidiQueue& q = midi_in[0];
    for (int i = 0; i < q.count; ++i) {
        const MidiEvent& e = q.events[i];
        if ((e.status & 0xF0) != 0xB0 || !midi_channel_accepted(channel, e.status)) continue;
        // There is no early exit, so outlets sharing a controller number all follow it. With
        // several messages in a block the last one sets the target for the whole block.
        for (int k = 0; k < count; ++k)
            if (numbers[k] == e.data1) streams_[k].target = e.data2 / 127.0f;
    }
    q.count = 0;

    const float c = one_pole_glide_coefficient(smoothing_ms_.load(std::memory_order_relaxed), sample_rate);
    for (int k = 0; k < count; ++k) {
        // An outlet without a row gets null, and its stream keeps gliding.
        float* dst = (out_buffers && static_cast<uint32_t>(k) < num_outputs) ? out(k, 0) : nullptr;
        render_stream(streams_[k], dst, frames, c, 1.0f);
    }
}

MidiParseCC::MidiParseCC() : MidiParseCCBase(kStreams) {
    type_id = 428;
}

// MIDI Parse Extras

MidiParseExtras::MidiParseExtras() {
    type_id = 318;
    is_anchor = true;
}

void MidiParseExtras::set_param(int index, float value) {
    switch (index) {
        case kChannel: channel_.store(value, std::memory_order_relaxed); break;
        case kSmoothing: smoothing_ms_.store(value, std::memory_order_relaxed); break;
        case kBendRange: bend_range_.store(value, std::memory_order_relaxed); break;
        default: break;
    }
}

void MidiParseExtras::panic() {
    bend_ = SmoothedStream{};
    pressure_ = SmoothedStream{};
}

void MidiParseExtras::process(int frames, float sample_rate) {
    const float channel = channel_.load(std::memory_order_relaxed);
    MidiQueue& q = midi_in[0];
    for (int i = 0; i < q.count; ++i) {
        const MidiEvent& e = q.events[i];
        if (!midi_channel_accepted(channel, e.status)) continue;
        const int kind = e.status & 0xF0;
        if (kind == 0xD0) {
            pressure_.target = e.data1 / 127.0f;
        } else if (kind == 0xE0) {
            // Joins two 7-bit halves into 0 to 16383 and centres it: data bytes 0 and 64 give 8192
            // and so 0.0. The lowest value gives -1, the highest 8191 / 8192, just under 1.
            bend_.target = static_cast<float>((e.data1 | (e.data2 << 7)) - 8192) / 8192.0f;
        }
    }
    q.count = 0;

    float range = bend_range_.load(std::memory_order_relaxed);
    range = range < 2.0f ? 2.0f : (range > 12.0f ? 12.0f : range);
    // NaN fails both comparisons above and passes through the clamp, so it is caught here.
    if (!(range == range)) range = 2.0f;
    const float c = one_pole_glide_coefficient(smoothing_ms_.load(std::memory_order_relaxed), sample_rate);
    const bool has_out = out_buffers && num_outputs > kChannelPressure;
    // The range acts as an output scale, so a change applies at once without a glide: a full
    // downward bend gives about -0.167 at range 2 and -1 at range 12.
    render_stream(bend_, has_out ? out(kBend, 0) : nullptr, frames, c, range / 12.0f);
    render_stream(pressure_, has_out ? out(kChannelPressure, 0) : nullptr, frames, c, 1.0f);
}

// Data To MIDI CC

DataToMidiCC::DataToMidiCC() {
    type_id = 801;
    for (int k = 0; k < kInlets; ++k) {
        controllers_[k].store(static_cast<float>(k + 1), std::memory_order_relaxed);
        polarities_[k].store(1.0f, std::memory_order_relaxed);
        last_sent_[k] = kNothingSent;
    }
}

void DataToMidiCC::set_param(int index, float value) {
    if (index == kChannel) {
        channel_.store(value, std::memory_order_relaxed);
    } else if (index >= kFirstController && index < kFirstController + kInlets) {
        controllers_[index - kFirstController].store(value, std::memory_order_relaxed);
        // The value is stored before the bit is set with release order, so a block that takes the
        // bit with acquire also sees the new controller number.
        resend_.fetch_or(1u << (index - kFirstController), std::memory_order_release);
    } else if (index >= kFirstPolarity && index < kFirstPolarity + kInlets) {
        polarities_[index - kFirstPolarity].store(value, std::memory_order_relaxed);
        resend_.fetch_or(1u << (index - kFirstPolarity), std::memory_order_release);
    } else if (index == kCount) {
        active_count_.store(count_from_param(value), std::memory_order_relaxed);
    }
}

void DataToMidiCC::panic() {
    resend_.store(0xFFFFu, std::memory_order_release);
}

void DataToMidiCC::process(int frames, float) {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    const uint32_t resend = resend_.exchange(0, std::memory_order_acquire);
    // kNothingSent is 255, which no 7-bit value can equal, so a flagged inlet passes the change
    // test below.
    for (int k = 0; k < kInlets; ++k)
        if ((resend >> k) & 1u) last_sent_[k] = kNothingSent;

    int channel = param_truncate(channel_.load(std::memory_order_relaxed));
    channel = channel < 1 ? 1 : (channel > 16 ? 16 : channel);
    const int count = active_count_.load(std::memory_order_relaxed);
    const int last = frames < 1 ? 0 : frames - 1;
    for (int k = 0; k < count; ++k) {
        if (!in_buffers || static_cast<uint32_t>(k) >= num_inputs) break;
        const float x = in(k, 0)[last];
        const bool bipolar = polarities_[k].load(std::memory_order_relaxed) >= 0.5f;
        // Bipolar maps -1, 0 and 1 to 0, 63.5 and 127, and rounding takes the middle to 64.
        // Unipolar maps 0 to 1 onto the same span.
        const float y = bipolar ? (x + 1.0f) * 63.5f : x * 127.0f;
        if (!(y == y)) continue;  // a NaN control sends nothing
        const float r = std::round(y);
        const uint8_t b = static_cast<uint8_t>(r < 0.0f ? 0.0f : (r > 127.0f ? 127.0f : r));
        // With the queue full last_sent_ keeps its old byte, so the change is tried again next
        // block.
        if (b == last_sent_[k] || q.count >= kMidiQueueSize) continue;
        int cc = param_truncate(controllers_[k].load(std::memory_order_relaxed));
        cc = cc < 0 ? 0 : (cc > 127 ? 127 : cc);
        q.push(MidiEvent{static_cast<uint8_t>(0xB0 | (channel - 1)), static_cast<uint8_t>(cc), b, 0, 0});
        last_sent_[k] = b;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MidiParseCC) {
    return new MidiParseCC();
}
TOVRA_DEFINE_CREATOR(MidiParseExtras) {
    return new MidiParseExtras();
}
TOVRA_DEFINE_CREATOR(DataToMidiCC) {
    return new DataToMidiCC();
}
