// The shared layouts on the bytes, and the ring rules both sides follow.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bridge/shm_layout.h"
#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"

using namespace tovra::bridge;

namespace {

// Pins the shared control block and pipeline memory to fixed byte offsets, then checks the ring
// functions at their limits. The layout tests store values through the typed fields and read them
// back as raw bytes, so a field that moves or changes size fails here even though the code still
// compiles. The ring tests set the counters directly to reach a wrap, a full ring or an impossible
// state at once. Each test works on its own zero-filled block, so nothing carries over between
// them.
struct AlignedFree {
    // The alignment must match the one given to operator new in zeroed(). No destructor of T runs;
    // only the storage is released.
    void operator()(void* p) const { ::operator delete(p, std::align_val_t(64)); }
};

template <typename T>
using ZeroedPtr = std::unique_ptr<T, AlignedFree>;

// Hands out zero-filled storage as a T without running a constructor, so ring counters start at 0
// and padding reads 0. T must be a type for which all-zero bytes are a usable state.
template <typename T>
ZeroedPtr<T> zeroed() {
    void* mem = ::operator new(sizeof(T), std::align_val_t(64));
    std::memset(mem, 0, sizeof(T));
    return ZeroedPtr<T>(static_cast<T*>(mem));
}

// Copying the bytes avoids the alignment and aliasing rules that a cast pointer would have to
// meet.
uint64_t u64_at(const void* base, size_t off) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + off, 8);
    return v;
}

TEST(BridgeLayout, ControlBlockFieldsLandOnTheirBytes) {
    auto cb = zeroed<TovraControlBlock>();
    const auto* b = reinterpret_cast<const uint8_t*>(cb.get());
    cb->magic.store(kControlMagic);
    cb->version.store(5);
    // Four different bytes show the order as well as the place: little-endian storage puts 0x04 at
    // offset 8 and 0x01 at offset 11.
    cb->instance_id.store(0x01020304);
    cb->heartbeat_ms.store(0x1122334455667788LL);
    cb->block_request.store(1);
    cb->block_done.store(1);
    cb->host_bpm.store(133.5);
    cb->host_playing.store(1);
    cb->is_offline_rendering.store(1);
    cb->sample_rate.store(96000.0);
    cb->frames.store(0xAABBCCDD);
    cb->beat_position.store(7.25);
    cb->app_live.store(1);
    cb->blocks_served.store(0x0102030405060708ULL);
    cb->lock_delayed_blocks.store(0x1112131415161718ULL);

    const uint8_t magic_bytes[4] = {0x31, 0x4F, 0x56, 0x54};  // "TVO1" little-endian
    EXPECT_EQ(0, std::memcmp(b, magic_bytes, 4));
    EXPECT_EQ(b[4], 5);
    EXPECT_EQ(b[8], 0x04);
    EXPECT_EQ(b[11], 0x01);
    EXPECT_EQ(u64_at(b, 16), 0x1122334455667788ULL);
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25], 1);
    double d;
    std::memcpy(&d, b + 32, 8);
    EXPECT_EQ(d, 133.5);
    EXPECT_EQ(b[40], 1);
    EXPECT_EQ(b[41], 1);
    std::memcpy(&d, b + 48, 8);
    EXPECT_EQ(d, 96000.0);
    EXPECT_EQ(b[56], 0xDD);
    EXPECT_EQ(b[59], 0xAA);
    std::memcpy(&d, b + 64, 8);
    EXPECT_EQ(d, 7.25);
    EXPECT_EQ(b[72], 1);
    EXPECT_EQ(u64_at(b, 80), 0x0102030405060708ULL);
    EXPECT_EQ(u64_at(b, 88), 0x1112131415161718ULL);
    // Padding stays untouched.
    for (size_t off : {12u, 13u, 14u, 15u, 26u, 31u, 42u, 47u, 60u, 63u, 73u, 79u, 96u, 127u}) EXPECT_EQ(b[off], 0) << off;
}

TEST(BridgeLayout, PipelineRingsAndFieldsLandOnTheirBytes) {
    auto p = zeroed<TovraPipelineMemory>();
    const auto* b = reinterpret_cast<const uint8_t*>(p.get());
    p->magic.store(kPipelineMagic);
    p->version.store(5);
    const uint8_t magic_bytes[4] = {0x50, 0x49, 0x50, 0x54};  // "TPIP"
    EXPECT_EQ(0, std::memcmp(b, magic_bytes, 4));
    EXPECT_EQ(b[4], 5);

    struct RingAt {
        const char* name;
        std::atomic<uint64_t>* write;
        std::atomic<uint64_t>* read;
        const void* first_element;
        size_t write_off;
    };
    // The number in each row is the offset of the write counter, and the loop derives the rest
    // from it: for midi at 64, the read counter is at 128 and the first element at 136.
    const RingAt rings[] = {
        {"midi", &p->midi_ring.write, &p->midi_ring.read, &p->midi_ring.elements[0], 64},
        {"out_l", &p->audio_out_l.write, &p->audio_out_l.read, &p->audio_out_l.elements[0], 8384},
        {"out_r", &p->audio_out_r.write, &p->audio_out_r.read, &p->audio_out_r.elements[0], 24896},
        {"automation", &p->automation_ring.write, &p->automation_ring.read, &p->automation_ring.elements[0], 74240},
        {"published", &p->published_values.write, &p->published_values.read, &p->published_values.elements[0],
         123520},
        {"in_l", &p->audio_in_l.write, &p->audio_in_l.read, &p->audio_in_l.elements[0], 172800},
        {"in_r", &p->audio_in_r.write, &p->audio_in_r.read, &p->audio_in_r.elements[0], 189312},
    };
    for (const RingAt& r : rings) {
        r.write->store(0xA1A2A3A4A5A6A7A8ULL);
        r.read->store(0xB1B2B3B4B5B6B7B8ULL);
        EXPECT_EQ(u64_at(b, r.write_off), 0xA1A2A3A4A5A6A7A8ULL) << r.name;
        EXPECT_EQ(u64_at(b, r.write_off + 64), 0xB1B2B3B4B5B6B7B8ULL) << r.name;
        EXPECT_EQ(static_cast<const uint8_t*>(r.first_element) - b, static_cast<ptrdiff_t>(r.write_off + 72)) << r.name;
    }
    // Last elements end where the tables say.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p->midi_ring.elements[1023] + 1) - b, 8328);
    // The elements start at 8384 + 72 = 8456, and 4096 floats of 4 bytes bring the end to 24840.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p->audio_out_l.elements[4095] + 1) - b, 24840);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p->automation_ring.elements[4095] + 1) - b, 123464);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p->audio_in_r.elements[4095] + 1) - b, 205768);

    p->slot_name_generation.store(0x0807060504030201ULL);
    EXPECT_EQ(u64_at(b, 41408), 0x0807060504030201ULL);
    p->slot_names[3].sequence.store(0x11223344);
    p->slot_names[3].name[0] = 'X';
    // Name records are 64 bytes apart, so record 3 starts at 41472 + 192 = 41664, with its
    // sequence in the first four bytes and the text right after.
    EXPECT_EQ(b[41472 + 64 * 3], 0x44);
    EXPECT_EQ(b[41472 + 64 * 3 + 4], 'X');
    p->input_channels.store(2);
    EXPECT_EQ(b[205824], 2);

    // Element records: MIDI reads as one uint64 status + d1<<8 + d2<<16 + offset<<32.
    p->midi_ring.elements[0] = ShmMidiEvent{0x90, 60, 100, 0, 17};
    EXPECT_EQ(u64_at(b, 136), 0x90ULL + (60ULL << 8) + (100ULL << 16) + (17ULL << 32));
    p->automation_ring.elements[0] = ShmAutomationEvent{511, 0, 0.5f, 9};
    // 511 is 0x01FF, so the low byte 0xFF comes first. The record starts at 74240 + 72 = 74312;
    // its float lies 4 bytes in and its last field 8 bytes in.
    EXPECT_EQ(b[74312], 0xFF);
    EXPECT_EQ(b[74313], 0x01);
    float f;
    std::memcpy(&f, b + 74316, 4);
    EXPECT_EQ(f, 0.5f);
    EXPECT_EQ(b[74320], 9);
}

TEST(BridgeRing, CountersWrapAndFullRingsDrop) {
    auto p = zeroed<TovraPipelineMemory>();
    MidiRing& r = p->midi_ring;
    r.write.store(kMidiRingEvents - 2);  // the next pushes wrap the array
    r.read.store(kMidiRingEvents - 2);
    // Exactly as many pushes as the ring has places must succeed, so no place is kept free to tell
    // full from empty. The loop index travels in the frame field, which lets the pops below check
    // the order across the wrap.
    for (int i = 0; i < kMidiRingEvents; ++i)
        ASSERT_TRUE(ring_push(r, ShmMidiEvent{0x90, static_cast<uint8_t>(i & 127), 1, 0, i}));
    EXPECT_FALSE(ring_push(r, ShmMidiEvent{0x80, 0, 0, 0, 0})) << "full ring drops the event";
    EXPECT_EQ(ring_queued(r), static_cast<uint64_t>(kMidiRingEvents));
    ShmMidiEvent e{};
    for (int i = 0; i < kMidiRingEvents; ++i) {
        ASSERT_TRUE(ring_pop(r, e));
        ASSERT_EQ(e.frame, i);
    }
    EXPECT_FALSE(ring_pop(r, e));
    EXPECT_EQ(r.write.load(), r.read.load());
    // Starting at N - 2 and pushing N events gives 2N - 2: the counters are not reduced to an
    // array index when they are stored.
    EXPECT_EQ(r.write.load(), static_cast<uint64_t>(2 * kMidiRingEvents - 2)) << "counters only grow";
}

TEST(BridgeRing, AudioProducerWritesWhatFitsAndWraps) {
    auto p = zeroed<TovraPipelineMemory>();
    AudioRing& r = p->audio_out_l;
    r.read.store(4100);
    // The write counter becomes 8096, which is index 4000 modulo 4096. Of the 100 samples that
    // fit, 96 go to indices 4000 to 4095 and 4 to indices 0 to 3.
    r.write.store(4100 + 3996);  // 100 free places from write index 4000 on
    std::vector<float> block(256);
    for (int i = 0; i < 256; ++i) block[static_cast<size_t>(i)] = static_cast<float>(i + 1);
    EXPECT_EQ(ring_push_many(r, block.data(), 256), 100);
    EXPECT_EQ(r.write.load(), 4100u + 4096u);
    EXPECT_EQ(r.elements[4000], 1.0f);
    EXPECT_EQ(r.elements[4095], 96.0f);
    EXPECT_EQ(r.elements[0], 97.0f) << "wraps to the array start";
    EXPECT_EQ(r.elements[3], 100.0f);
    EXPECT_EQ(ring_push_many(r, block.data(), 256), 0);
    std::vector<float> out(4096);
    EXPECT_EQ(ring_pop_many(r, out.data(), 4096), 4096);
    // The pop returns the 3996 older samples first, so the last of the 100 new ones ends up at the
    // very end.
    EXPECT_EQ(out[4095], 100.0f);
}

TEST(BridgeRing, CountersFromABadPeerStayInsideTheRing) {
    auto p = zeroed<TovraPipelineMemory>();
    AudioRing& r = p->audio_in_l;
    // A read counter ahead of the write counter: claims an absurd amount queued.
    r.write.store(5);
    r.read.store(1000000);
    // 5 - 1000000 wraps to a huge unsigned number, so the count has to be capped at the ring size
    // before anyone uses it as a length.
    EXPECT_EQ(ring_queued(r), static_cast<uint64_t>(kRingFrames));
    EXPECT_EQ(ring_push_many(p->audio_out_l, static_cast<const float*>(nullptr), 0), 0);
    ring_discard_to(r, 256);
    // The unsigned difference is what counts as queued, so it can be 256 even though the write
    // counter started at only 5.
    EXPECT_EQ(r.write.load() - r.read.load(), 256u);
    std::vector<float> out(4096);
    EXPECT_EQ(ring_pop_many(r, out.data(), 4096), 256);

    AudioRing& w = p->audio_out_r;
    w.write.store(1u << 20);
    w.read.store(0);  // "more than full"
    const float one = 1.0f;
    // With 1048576 apparently queued, size minus queued would wrap to a large free space; both
    // push functions must report no room instead.
    EXPECT_EQ(ring_push_many(w, &one, 1), 0);
    EXPECT_FALSE(ring_push(w, 1.0f));
}

}  // namespace
