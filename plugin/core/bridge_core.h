// The plug-in side of the DAW bridge, free of any plug-in API: hands every
// host block with its transport and MIDI to the application's engine through
// the shared bridge memory and plays the engine's output; decides which of
// several instances drives the bridge; names the 512 automation slots and
// carries slot moves both ways.
//
// Threads: process(), queue_midi(), reset() and on_param_change() run on the
// host's render thread; on_idle(), take_over() and force_host_reload() on the
// idle thread (every 20 ms), construction and destruction on the host's
// thread. The render-thread calls allocate nothing, take no lock and write
// no log line.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/shm_layout.h"
#include "host_layer.h"
#include "midi_queue.h"

namespace sorvanta {

constexpr int kNumParams = 512;
constexpr int kFirstAutomationSlot = 0;
constexpr int kMidiQueueCapacity = 4096;

enum class ParamSource { Host, PresetRecall, Editor };

// What the status editor shows.
enum class EditorStatus : int { Connecting = 0, Waiting = 1, Connected = 2, Inactive = 3 };

class BridgeCore {
public:
    explicit BridgeCore(HostLayer& host);
    ~BridgeCore();
    BridgeCore(const BridgeCore&) = delete;
    BridgeCore& operator=(const BridgeCore&) = delete;

    // ---- render thread ----
    // out: two channels of n frames (a null channel is skipped); in: the
    // host's input channels (host->input_channels() of them), may be null.
    void process(const float* const* in, float* const* out, int n);
    void queue_midi(int32_t offset, uint8_t status, uint8_t data1, uint8_t data2);
    void reset();
    // A change of slot parameter `slot` to `value` (0..1) from `source` at
    // `offset` frames into the block (-1: none).
    void on_param_change(int slot, double value, ParamSource source, int offset);

    // ---- idle thread ----
    void on_idle();
    void take_over();
    void force_host_reload();

    // Any thread.
    uint32_t instance_id() const { return instance_id_; }
    bool is_active() const { return is_active_.load(std::memory_order_relaxed); }
    bool inactive() const { return inactive_.load(std::memory_order_relaxed); }
    bool connected() const { return connected_.load(std::memory_order_relaxed); }
    EditorStatus editor_status() const { return static_cast<EditorStatus>(status_.load(std::memory_order_relaxed)); }
    double param_value(int slot) const;
    uint64_t blocks() const { return blocks_.load(std::memory_order_relaxed); }
    uint64_t spin_timeouts() const { return spin_timeouts_.load(std::memory_order_relaxed); }
    uint64_t ring_over() const { return ring_over_.load(std::memory_order_relaxed); }
    uint64_t ring_under() const { return ring_under_.load(std::memory_order_relaxed); }
    uint64_t midi_dropped() const { return midi_dropped_.load(std::memory_order_relaxed); }
    int midi_queued() const { return midi_queue_.size(); }

    // Claim the owner field when it holds `expected` (no log line).
    bool try_claim_singleton(uint32_t expected);
    void release_singleton_if_held();
    bool try_ensure_mapped();

    // The wait for the engine, in microseconds: real time and offline render.
    static constexpr int64_t kWaitBudgetUs = 8000;
    static constexpr int64_t kOfflineWaitBudgetUs = 5000000;

private:
    void refresh_slot_names(const tovra::bridge::TovraPipelineMemory& p);
    bool read_slot_name(const tovra::bridge::TovraPipelineMemory& p, int slot, char (&out)[60]) const;
    bool owner_is_me(const tovra::bridge::TovraControlBlock& cb) const;
    void become_displaced();
    void update_status_display();
    void log_pending_diag();

    HostLayer& host_;
    const uint32_t instance_id_;
    std::atomic<bool> is_active_{false};
    std::atomic<bool> inactive_{false};
    std::atomic<bool> connected_{false};
    bool was_offline_ = false;
    std::atomic<tovra::bridge::TovraPipelineMemory*> pipeline_{nullptr};
    MidiQueue midi_queue_{kMidiQueueCapacity};
    uint64_t last_generation_ = 0;
    std::atomic<float> app_value_[kNumParams];
    std::atomic<int64_t> app_value_ms_[kNumParams];
    std::atomic<float> param_value_[kNumParams];
    std::atomic<uint64_t> spin_timeouts_{0};
    std::atomic<uint64_t> ring_over_{0};
    std::atomic<uint64_t> ring_under_{0};
    std::atomic<uint64_t> blocks_{0};
    std::atomic<uint64_t> midi_dropped_{0};
    std::atomic<int> status_{static_cast<int>(EditorStatus::Connecting)};
    // DIAG line handed from the render thread to the idle thread: a sequence
    // raised per line due, with the block count and frame count it shows.
    std::atomic<uint64_t> diag_seq_{0};
    std::atomic<uint64_t> diag_blocks_{0};
    std::atomic<int> diag_frames_{0};
    uint64_t diag_logged_seq_ = 0;
};

// A random non-zero 31-bit claim token.
uint32_t make_instance_id();

}  // namespace sorvanta
