// Host MIDI waiting for the next block: a fixed ring allocated once, kept in
// frame-offset order (a message goes behind every queued one whose offset is
// not larger). Full: the newest message is dropped and counted. One thread
// at a time (the host's render thread) uses it.
#pragma once

#include <cstdint>
#include <memory>

namespace sorvanta {

struct QueuedMidi {
    int32_t offset;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

class MidiQueue {
public:
    explicit MidiQueue(int capacity) : cap_(capacity > 0 ? capacity : 1), buf_(new QueuedMidi[cap_]) {}

    bool empty() const { return count_ == 0; }
    int size() const { return count_; }
    int capacity() const { return cap_; }
    uint64_t dropped() const { return dropped_; }

    // False (and counted) when full.
    bool add(const QueuedMidi& m) {
        if (count_ == cap_) {
            ++dropped_;
            return false;
        }
        int pos = count_;
        while (pos > 0 && at(pos - 1).offset > m.offset) {
            at(pos) = at(pos - 1);
            --pos;
        }
        at(pos) = m;
        ++count_;
        return true;
    }
    const QueuedMidi& front() const { return buf_[head_]; }
    void pop() {
        if (count_ == 0) return;
        head_ = (head_ + 1) % cap_;
        --count_;
    }
    void clear() {
        head_ = 0;
        count_ = 0;
    }

private:
    QueuedMidi& at(int i) { return buf_[(head_ + i) % cap_]; }

    int cap_;
    std::unique_ptr<QueuedMidi[]> buf_;
    int head_ = 0;
    int count_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace sorvanta
