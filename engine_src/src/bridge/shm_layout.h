// The two memory blocks that the engine and the DAW plug-in map into both
// processes: the control block (per-block handshake, host state, liveness)
// and the pipeline (rings for MIDI, audio and automation, the slot names).
// Every offset and width here is shared with the plug-in: change nothing
// without raising kTovraLayoutVersion on both sides.
//
// This header, shm_ring.h and shm_memory.* depend only on the C++ standard
// library and POSIX, so the plug-in compiles them on their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tovra::bridge {

constexpr uint32_t kTovraLayoutVersion = 5;
constexpr uint32_t kControlMagic = 0x54564F31;   // "TVO1"
constexpr uint32_t kPipelineMagic = 0x54504950;  // "TPIP"
constexpr int kSlotCount = 512;
constexpr int kSlotNameBytes = 60;   // at most 59 bytes of UTF-8 and a NUL
constexpr int kRingFrames = 4096;    // audio and automation rings
constexpr int kMidiRingEvents = 1024;

static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<double>::is_always_lock_free,
              "shared fields must be lock-free atomics of their plain width");
static_assert(sizeof(std::atomic<double>) == 8 && sizeof(std::atomic<uint8_t>) == 1, "plain widths");

struct TovraControlBlock {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> instance_id;  // owning plug-in instance, 0 = none
    uint8_t pad0[4];
    std::atomic<int64_t> heartbeat_ms;  // owner's last block or claim, Unix epoch ms
    std::atomic<uint8_t> block_request;
    std::atomic<uint8_t> block_done;
    uint8_t pad1[6];
    std::atomic<double> host_bpm;
    std::atomic<uint8_t> host_playing;
    std::atomic<uint8_t> is_offline_rendering;
    uint8_t pad2[6];
    std::atomic<double> sample_rate;
    std::atomic<uint32_t> frames;
    uint8_t pad3[4];
    std::atomic<double> beat_position;  // quarter notes at the block start
    std::atomic<uint8_t> app_live;      // the engine's bridge service runs
    uint8_t pad4[7];
    std::atomic<uint64_t> blocks_served;
    // Blocks whose render waited for a lock, as of the last answer (engine).
    // It lies in what was padding: a peer that does not know it reads 0.
    std::atomic<uint64_t> lock_delayed_blocks;
    uint8_t pad5[32];
};

// One host MIDI event; the same bytes as the engine's MidiEvent.
struct ShmMidiEvent {
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
    uint8_t unused;
    int32_t frame;  // offset within the host block
};

// A host move of a slot parameter (plug-in to engine).
struct ShmAutomationEvent {
    uint16_t slot;
    uint16_t zero;
    float value;    // 0..1
    int32_t frame;  // never negative; the engine does not read it
};

// A slot value the application publishes to the host (engine to plug-in).
struct ShmPublishedValue {
    uint16_t slot;
    uint16_t zero;
    float value;  // 0..1
    uint32_t zero2;
};

// Single producer, single consumer. Counters only grow; the element of a
// counter value is at counter mod N.
template <typename T, int N>
struct alignas(64) ShmRing {
    static_assert((N & (N - 1)) == 0, "ring capacity is a power of two");
    static constexpr uint64_t kCapacity = N;
    std::atomic<uint64_t> write;
    uint8_t pad_write[56];
    std::atomic<uint64_t> read;
    T elements[N];
};

// Guarded by `sequence`: even = stable, odd = a write is in progress.
struct SlotNameRecord {
    std::atomic<uint32_t> sequence;
    char name[kSlotNameBytes];
};

using MidiRing = ShmRing<ShmMidiEvent, kMidiRingEvents>;
using AudioRing = ShmRing<float, kRingFrames>;
using AutomationRing = ShmRing<ShmAutomationEvent, kRingFrames>;
using PublishedRing = ShmRing<ShmPublishedValue, kRingFrames>;

struct alignas(64) TovraPipelineMemory {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    uint8_t pad0[56];
    MidiRing midi_ring;        // plug-in -> engine (DAW to MIDI)
    AudioRing audio_out_l;     // engine -> plug-in
    AudioRing audio_out_r;
    alignas(64) std::atomic<uint64_t> slot_name_generation;
    uint8_t pad1[56];
    SlotNameRecord slot_names[kSlotCount];
    AutomationRing automation_ring;  // plug-in -> engine
    PublishedRing published_values;  // engine -> plug-in
    AudioRing audio_in_l;            // plug-in -> engine
    AudioRing audio_in_r;
    std::atomic<uint32_t> input_channels;  // host input channels connected, 0 = none
    uint8_t pad2[60];
};

constexpr size_t kControlBlockBytes = 128;
constexpr size_t kPipelineBytes = 205888;

static_assert(sizeof(ShmMidiEvent) == 8 && sizeof(ShmAutomationEvent) == 12 && sizeof(ShmPublishedValue) == 12,
              "ring element records");
static_assert(sizeof(SlotNameRecord) == 64, "slot name record");

static_assert(sizeof(TovraControlBlock) == kControlBlockBytes, "control block size");
static_assert(offsetof(TovraControlBlock, magic) == 0 && offsetof(TovraControlBlock, version) == 4 &&
                  offsetof(TovraControlBlock, instance_id) == 8 && offsetof(TovraControlBlock, heartbeat_ms) == 16 &&
                  offsetof(TovraControlBlock, block_request) == 24 && offsetof(TovraControlBlock, block_done) == 25 &&
                  offsetof(TovraControlBlock, host_bpm) == 32 && offsetof(TovraControlBlock, host_playing) == 40 &&
                  offsetof(TovraControlBlock, is_offline_rendering) == 41 &&
                  offsetof(TovraControlBlock, sample_rate) == 48 && offsetof(TovraControlBlock, frames) == 56 &&
                  offsetof(TovraControlBlock, beat_position) == 64 && offsetof(TovraControlBlock, app_live) == 72 &&
                  offsetof(TovraControlBlock, blocks_served) == 80 &&
                  offsetof(TovraControlBlock, lock_delayed_blocks) == 88,
              "control block offsets");

static_assert(offsetof(MidiRing, read) == 64 && offsetof(MidiRing, elements) == 72, "ring header");
static_assert(sizeof(TovraPipelineMemory) == kPipelineBytes, "pipeline size");
static_assert(offsetof(TovraPipelineMemory, version) == 4, "pipeline version");
static_assert(offsetof(TovraPipelineMemory, midi_ring) == 64, "midi ring");
static_assert(offsetof(TovraPipelineMemory, audio_out_l) == 8384, "left output ring");
static_assert(offsetof(TovraPipelineMemory, audio_out_r) == 24896, "right output ring");
static_assert(offsetof(TovraPipelineMemory, slot_name_generation) == 41408, "slot name generation");
static_assert(offsetof(TovraPipelineMemory, slot_names) == 41472, "slot names");
static_assert(offsetof(TovraPipelineMemory, automation_ring) == 74240, "automation ring");
static_assert(offsetof(TovraPipelineMemory, published_values) == 123520, "published values");
static_assert(offsetof(TovraPipelineMemory, audio_in_l) == 172800, "left input ring");
static_assert(offsetof(TovraPipelineMemory, audio_in_r) == 189312, "right input ring");
static_assert(offsetof(TovraPipelineMemory, input_channels) == 205824, "input channels");

}  // namespace tovra::bridge
