/*
 * Four modules turn input MIDI queues into output queue 0 once per block: process() empties the
 * output, walks the input events, pushes those that pass, then zeroes the input counts it has
 * consumed and clears the signal output. Parameters are relaxed atomics holding raw floats, and
 * process() does the rounding and clamping. The latch and the switch also keep marks of sounding
 * notes between blocks, so that a change of latch, source or mode can flush them. In the switch
 * the flush comes before the new events are forwarded, which puts the old notes' releases ahead of
 * the new notes.
 */
#include "modules/midi/midi_filters.h"

#include <cstring>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

bool is_note(uint8_t status) {
    return (status & 0xF0) == 0x80 || (status & 0xF0) == 0x90;
}
// A note-on with velocity 0 counts as a release, so it fails here while is_note() still accepts
// it.
bool is_note_start(const MidiEvent& e) {
    return (e.status & 0xF0) == 0x90 && e.data2 > 0;
}

// A channel choice: 0 "any", 1..16 that channel (as a 0-based channel, -1 for any).
int channel_choice(float value) {
    // Written as a negated test so that NaN also ends up as "any". A value of 10 gives channel 9,
    // 20 is held to 15, and 0.7 gives channel 0.
    if (!(value > 0.5f)) return -1;
    const int c = param_truncate(value);
    return c < 1 ? 0 : (c > 16 ? 15 : c - 1);
}

bool channel_passes(int listen, uint8_t status) {
    return listen < 0 || (status & 0x0F) == listen;
}

MidiEvent moved_to(const MidiEvent& e, int channel) {
    MidiEvent out = e;
    // Replaces only the low four bits: 0x93 moved to channel 9 becomes 0x99. Callers must keep
    // statuses from 0xF0 up away from here, since their low bits tell the message kind and not a
    // channel.
    if (channel >= 0) out.status = static_cast<uint8_t>((e.status & 0xF0) | channel);
    return out;
}

}  // namespace

void HeldNoteMarks::flush_note_offs(MidiQueue& q) {
    for (int ch = 0; ch < 16; ++ch)
        for (int key = 0; key < 128; ++key) {
            if (!marks_[ch][key]) continue;
            q.push(MidiEvent{static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(key), 0, 0, 0});
            marks_[ch][key] = 0;
        }
}

void HeldNoteMarks::clear_all() {
    std::memset(marks_, 0, sizeof marks_);
}

bool HeldNoteMarks::any() const {
    for (const auto& row : marks_)
        for (uint8_t m : row)
            if (m) return true;
    return false;
}

void push_channel_resets(MidiQueue& q, int room_before) {
    // The room is tested once per group of four, so a limit of 60 lets the last group end exactly
    // at 64 and no channel gets a partial reset. From an empty queue, 16 channels fill all 64
    // places.
    for (int ch = 0; ch < 16 && q.count <= room_before; ++ch) {
        const uint8_t cc = static_cast<uint8_t>(0xB0 | ch);
        q.push(MidiEvent{cc, 123, 0, 0, 0});
        q.push(MidiEvent{cc, 64, 0, 0, 0});
        q.push(MidiEvent{cc, 1, 0, 0, 0});
        // Low byte 0 and high byte 0x40 make 64 x 128 = 8192, the value MidiParseBase turns into a
        // bend of 0.
        q.push(MidiEvent{static_cast<uint8_t>(0xE0 | ch), 0x00, 0x40, 0, 0});
    }
}

MidiStreamModule::MidiStreamModule() {
    is_poly = true;
    is_anchor = true;
}

void MidiStreamModule::clear_signal_out(int frames) {
    if (!out_buffers || num_outputs < 1 || frames < 1) return;
    const int voices = voice_count();
    for (int v = 0; v < voices; ++v) std::memset(out(0, v), 0, sizeof(float) * static_cast<size_t>(frames));
}

// MIDI Filter

MidiFilter::MidiFilter() {
    type_id = 327;
    // In Param order. Everything passes at first except program changes, whose switch starts at 0.
    const float initial[kParamCount] = {0, 0, 1, 0, 0, 127, 0, 127, 1, 1, 1, 1, 1};
    for (int i = 0; i < kParamCount; ++i) params_[i].store(initial[i], std::memory_order_relaxed);
}

void MidiFilter::set_param(int index, float value) {
    if (index >= 0 && index < kParamCount) params_[index].store(value, std::memory_order_relaxed);
}

void MidiFilter::process(int frames, float) {
    float p[kParamCount];
    // One copy per block, so a parameter changed while the events are being walked takes effect in
    // the next block.
    for (int i = 0; i < kParamCount; ++i) p[i] = params_[i].load(std::memory_order_relaxed);
    const int listen = channel_choice(p[kListenChannel]);
    const int output = channel_choice(p[kOutputChannel]);
    auto on = [&](int i) { return p[i] >= 0.5f; };

    MidiQueue& out_q = midi_out[0];
    out_q.count = 0;
    const MidiQueue& in_q = midi_in[0];
    for (int i = 0; i < in_q.count; ++i) {
        const MidiEvent& e = in_q.events[i];
        if (e.status >= 0xF0) {
            // The clock switch covers every status from 0xF8 up, so start and stop go with the
            // clock. 0xF0 to 0xF7 pass whatever the settings.
            if (e.status >= 0xF8 && !on(kPassClock)) continue;
            out_q.push(e);
            continue;
        }
        if (!channel_passes(listen, e.status)) continue;
        bool pass = true;
        switch (e.status & 0xF0) {
            case 0x80:
            case 0x90: {
                const float key = e.data1, vel = e.data2;
                pass = on(kPassNotes) && key >= p[kMinKey] && key <= p[kMaxKey];
                // The velocity window applies to note starts alone. With a minimum of 40, a
                // release of velocity 0 must still pass or the note it ends would hang.
                if (pass && is_note_start(e)) pass = vel >= p[kMinVelocity] && vel <= p[kMaxVelocity];
                break;
            }
            case 0xA0: pass = on(kPassPolyPressure); break;
            case 0xB0: pass = on(kPassCC); break;
            case 0xC0: pass = on(kPassProgramChange); break;
            case 0xD0: pass = on(kPassChannelPressure); break;
            case 0xE0: pass = on(kPassBend); break;
            default: break;
        }
        // The channel is rewritten last, so the listen test has seen the channel the message
        // arrived on.
        if (pass) out_q.push(moved_to(e, output));
    }
    midi_in[0].count = 0;
    clear_signal_out(frames);
}

// MIDI Channel Filter

MidiChannelFilter::MidiChannelFilter() {
    type_id = 362;
}

void MidiChannelFilter::set_param(int index, float value) {
    if (index == 0) listen_.store(value, std::memory_order_relaxed);
    if (index == 1) output_.store(value, std::memory_order_relaxed);
}

void MidiChannelFilter::process(int frames, float) {
    const int listen = channel_choice(listen_.load(std::memory_order_relaxed));
    const int output = channel_choice(output_.load(std::memory_order_relaxed));
    MidiQueue& out_q = midi_out[0];
    out_q.count = 0;
    const MidiQueue& in_q = midi_in[0];
    for (int i = 0; i < in_q.count; ++i) {
        const MidiEvent& e = in_q.events[i];
        // System messages carry no channel, so they skip both the test and the rewrite.
        if (e.status >= 0xF0) {
            out_q.push(e);
        } else if (channel_passes(listen, e.status)) {
            out_q.push(moved_to(e, output));
        }
    }
    midi_in[0].count = 0;
    clear_signal_out(frames);
}

// MIDI Latch

MidiLatch::MidiLatch() {
    type_id = 363;
}

void MidiLatch::set_param(int index, float value) {
    if (index == 0) latch_.store(value, std::memory_order_relaxed);
}

void MidiLatch::flush(MidiQueue& q) {
    push_channel_resets(q, 60);
    marks_.flush_note_offs(q);
}

void MidiLatch::panic() {
    for (int p = 0; p < kMaxPorts; ++p) {
        midi_in[p].count = 0;
        midi_out[p].count = 0;
    }
    // The queues must be emptied first because flush() appends. Clearing was_latched_ afterwards
    // keeps a latch that is switched off before the next block from flushing again.
    flush(midi_out[0]);
    was_latched_ = false;
}

void MidiLatch::process(int frames, float) {
    MidiQueue& out_q = midi_out[0];
    out_q.count = 0;
    const bool latched = latch_.load(std::memory_order_relaxed) > 0.5f;
    // Only the step from latched to unlatched flushes. It is seen by comparing with the state
    // stored at the end of the previous block.
    if (was_latched_ && !latched) flush(out_q);
    const MidiQueue& in_q = midi_in[0];
    for (int i = 0; i < in_q.count; ++i) {
        const MidiEvent& e = in_q.events[i];
        if (is_note_start(e)) {
            if (latched) marks_.mark(e.status, e.data1);
            out_q.push(e);
        } else if (is_note(e.status)) {
            if (latched) continue;
            marks_.clear(e.status, e.data1);
            out_q.push(e);
        } else {
            out_q.push(e);
        }
    }
    midi_in[0].count = 0;
    was_latched_ = latched;
    clear_signal_out(frames);
}

// MIDI Switch Nx1

MidiSwitchMerge::MidiSwitchMerge() {
    type_id = 328;
    // Only input 0 lets real-time messages through at first, so merging several inputs does not
    // mix their clocks.
    for (int k = 0; k < kInputs; ++k) clocks_[k].store(k == 0 ? 1.0f : 0.0f, std::memory_order_relaxed);
}

void MidiSwitchMerge::set_param(int index, float value) {
    if (index == kMode) {
        mode_.store(value, std::memory_order_relaxed);
    } else if (index == kSource) {
        source_.store(value, std::memory_order_relaxed);
    } else if (index >= kFirstClock && index < kFirstClock + kInputs) {
        // Indices 2 to 17 reach clocks_[0] to clocks_[15]; kCount follows at 18.
        clocks_[index - kFirstClock].store(value, std::memory_order_relaxed);
    } else if (index == kCount) {
        count_.store(value, std::memory_order_relaxed);
    }
}

void MidiSwitchMerge::panic() {
    // Marks are dropped here without note-offs. If the source parameter is not 0, the next block
    // in single-source mode sees a change from 0 and sends the channel resets.
    current_source_ = 0;
    marks_.clear_all();
}

void MidiSwitchMerge::flush(MidiQueue& q) {
    // Note-offs take their places first and the resets use what is left. With 8 marks and an empty
    // queue, resets go out for 13 channels and stop at 60 messages.
    marks_.flush_note_offs(q);
    push_channel_resets(q, 59);
}

void MidiSwitchMerge::process(int frames, float) {
    MidiQueue& out_q = midi_out[0];
    out_q.count = 0;
    int count = param_truncate(count_.load(std::memory_order_relaxed) + 0.5f);
    // The parameter is one less than the number of inputs: the default 1 gives 2 inputs, and 20 is
    // held to 15 and gives 16.
    count = (count < 0 ? 0 : (count > 15 ? 15 : count)) + 1;
    const bool merge = param_truncate(mode_.load(std::memory_order_relaxed) + 0.5f) >= 1;
    const bool changed = merge != was_merge_;

    if (merge) {
        if (changed) {
            // Merging sets no marks, so the notes of the single source have to be released on the
            // way in.
            flush(out_q);
            current_source_ = 0;
        }
        // Inputs are appended one after another, so the output is ordered by input and not by
        // frame, and low-numbered inputs get queue places first.
        for (int k = 0; k < count; ++k) {
            MidiQueue& in_q = midi_in[k];
            if (in_q.count == 0) continue;
            const bool clock = clocks_[k].load(std::memory_order_relaxed) >= 0.5f;
            for (int i = 0; i < in_q.count; ++i)
                if (clock || in_q.events[i].status < 0xF8) out_q.push(in_q.events[i]);
            in_q.count = 0;
        }
    } else {
        int source = param_truncate(source_.load(std::memory_order_relaxed) + 0.5f);
        // The source is held to the inputs in use, so lowering the count can itself change the
        // source: source 5 with 2 inputs becomes 1 and triggers the flush below.
        source = source < 0 ? 0 : (source > count - 1 ? count - 1 : source);
        if (source != current_source_ || changed) {
            flush(out_q);
            current_source_ = source;
        }
        const MidiQueue& in_q = midi_in[current_source_];
        for (int i = 0; i < in_q.count; ++i) {
            const MidiEvent& e = in_q.events[i];
            // Marks follow the forwarded notes, so a later flush sends note-offs only for keys
            // still down.
            if (is_note_start(e))
                marks_.mark(e.status, e.data1);
            else if (is_note(e.status))
                marks_.clear(e.status, e.data1);
            out_q.push(e);
        }
        // The inputs not selected are emptied too, or their old messages would come out when one
        // of them is chosen later.
        for (int k = 0; k < count; ++k) midi_in[k].count = 0;
    }
    was_merge_ = merge;
    clear_signal_out(frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MidiFilter) {
    return new MidiFilter();
}
TOVRA_DEFINE_CREATOR(MidiChannelFilter) {
    return new MidiChannelFilter();
}
TOVRA_DEFINE_CREATOR(MidiLatch) {
    return new MidiLatch();
}
TOVRA_DEFINE_CREATOR(MidiSwitchMerge) {
    return new MidiSwitchMerge();
}
