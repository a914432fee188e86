/*
 * Records incoming MIDI in a ring that the render thread fills and the application drains.
 * process() only tries the lock, so rendering does not wait for a reader; a block that finds the
 * lock taken parks its messages in held_, and the next block that gets it appends them first.
 * Draining, clearing and counting wait for the lock.
 */
#include "modules/midi/midi_monitor.h"

#include "node_factory.h"

namespace tovra {

MidiMonitorNode::MidiMonitorNode() {
    type_id = 361;
    is_anchor = true;
}

void MidiMonitorNode::clear_ring() {
    SpinGuard g(lock_);
    write_ = read_ = count_ = 0;
}

void MidiMonitorNode::set_param(int index, float value) {
    if (index == kPower) {
        power_.store(value, std::memory_order_relaxed);
    } else if (index == kClear) {
        clear_.store(value, std::memory_order_relaxed);
        if (value > 0.5f) clear_ring();
    }
}

void MidiMonitorNode::panic() {
    held_count_ = 0;
    clear_ring();
}

void MidiMonitorNode::push(const MidiEvent* events, int count) {
    for (int i = 0; i < count; ++i) {
        ring_[write_] = events[i];
        write_ = (write_ + 1) % kRingSize;
        // In a full ring write_ has just overwritten the oldest message, so read_ moves along with
        // it: both go from 5 to 6 and count_ stays 256.
        if (count_ == kRingSize)
            read_ = (read_ + 1) % kRingSize;
        else
            ++count_;
    }
}

void MidiMonitorNode::process(int, float) {
    MidiQueue& q = midi_in[0];
    // Held messages alone are enough to go on, so a backlog reaches the ring even when no new
    // input follows.
    if (power_.load(std::memory_order_relaxed) < 0.5f || (q.count == 0 && held_count_ == 0)) {
        q.count = 0;
        return;
    }
    {
        TrySpinGuard g(lock_);
        if (g.owns()) {
            // Held messages are older than the queue's, so they go in first to keep arrival order.
            push(held_, held_count_);
            held_count_ = 0;
            push(q.events, q.count);
        } else {
            // The face is draining the ring: the messages wait here for the
            // next block (as many as one queue holds).
            for (int i = 0; i < q.count && held_count_ < kMidiQueueSize; ++i) held_[held_count_++] = q.events[i];
        }
    }
    q.count = 0;
}

int MidiMonitorNode::fetch_events(uint8_t* status, uint8_t* data1, uint8_t* data2, int maximum) {
    if (!status || !data1 || !data2 || maximum <= 0) return 0;
    SpinGuard g(lock_);
    int n = 0;
    while (n < maximum && count_ > 0) {
        const MidiEvent& e = ring_[read_];
        status[n] = e.status;
        data1[n] = e.data1;
        data2[n] = e.data2;
        read_ = (read_ + 1) % kRingSize;
        --count_;
        ++n;
    }
    return n;
}

int MidiMonitorNode::captured_count() {
    SpinGuard g(lock_);
    return count_;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MidiMonitorNode) {
    return new MidiMonitorNode();
}
