/*
 * Connects a plug-in instance to the engine application through shared memory: a control block
 * with flags and timing, and a pipeline of rings for audio, MIDI, automation and published values.
 * For a host block, process() writes MIDI and input, raises block_request, waits a bounded time
 * for block_done and copies the answer out. One instance at a time serves the bridge, the one
 * whose id stands in the control block; ownership changes by compare-exchange, and process()
 * checks it again before it touches the rings. on_idle() does the slower work: mapping, claiming a
 * vacated bridge, logging, slot names and values coming from the application.
 */
#include "bridge_core.h"

#include <sched.h>
#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "log.h"

namespace sorvanta {

using namespace tovra::bridge;

namespace {

// Input audio conversion; only the owner of the bridge reaches it.
float s_cvt_l[kRingFrames];
float s_cvt_r[kRingFrames];

// Least age in milliseconds of an owner's heartbeat before another instance may clear its claim;
// owner_is_stale() stretches it for long blocks.
constexpr int64_t kStaleOwnerMs = 51;
constexpr int64_t kStuckOfflineMs = 251;
// Limit of one on_idle() call; further published values stay in the ring for the next call.
constexpr int kValuesPerTick = 256;
constexpr int64_t kEchoWindowMs = 199;
constexpr float kEchoTolerance = 0.0005f;

// Clock of the heartbeats. One instance writes them and another may judge their age, so both sides
// must read this clock and not steady_us().
int64_t wall_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Clock for durations measured inside this instance, the wait budget and the echo window, which a
// change of the system time must not stretch or cut.
int64_t steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t steady_ms() { return steady_us() / 1000; }

// Null while the control block is not mapped, so callers have to test the result.
TovraControlBlock* control() { return g_ipc_control.load(std::memory_order_acquire); }

// Only the lowest bit counts. The acquire load lets the caller see what the writer stored before
// it set the flag with release.
bool flag(const std::atomic<uint8_t>& f) { return (f.load(std::memory_order_acquire) & 1u) != 0; }

void drain_output_rings(TovraPipelineMemory& p) {
    ring_drain(p.audio_out_l);
    ring_drain(p.audio_out_r);
}

// An owner's heartbeat counts as stale once it is at least 51 ms old and at
// least two of its own blocks long (frames / rate in the control block), so
// an owner working in long host blocks keeps the bridge.
bool owner_is_stale(const TovraControlBlock& cb, int64_t heartbeat, int64_t now_ms) {
    // Zero means that no heartbeat was written yet, which gives no age to judge.
    if (heartbeat < 1) return false;
    const int64_t age = now_ms - heartbeat;
    if (age < kStaleOwnerMs) return false;
    const double rate = cb.sample_rate.load(std::memory_order_relaxed);
    const uint32_t frames = cb.frames.load(std::memory_order_relaxed);
    // Without a usable rate the 51 ms limit alone decides, which also avoids a division by zero.
    // Example: 4096 frames at 44100 Hz last about 92.9 ms, so an age of 150 ms is still below the
    // 185.8 ms of two blocks and the owner stays.
    if (std::isfinite(rate) && rate > 0.0) {
        const double block_ms = static_cast<double>(frames) * 1000.0 / rate;
        if (static_cast<double>(age) < 2.0 * block_ms) return false;
    }
    return true;
}

// Slot 7 becomes "Slot 0007".
void slot_fallback_name(int slot, char (&out)[60]) { std::snprintf(out, 16, "Slot %04d", slot); }

}  // namespace

// Returns a non-zero id, because 0 in the owner field means that nobody holds the bridge.
uint32_t make_instance_id() {
    for (;;) {
        uint32_t v = 0;
        if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            // No entropy source: mix the clock and an address.
            uint64_t x = static_cast<uint64_t>(steady_us()) ^ reinterpret_cast<uintptr_t>(&v);
            // The multiply and shift rounds spread the few changing bits of clock and address over
            // the whole word before it is cut to 32 bits.
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
            v = static_cast<uint32_t>(x ^ (x >> 31));
        }
        // Clearing the top bit keeps the id positive in the log lines, which print it as int.
        v &= 0x7fffffffu;
        if (v != 0) return v;
    }
}

BridgeCore::BridgeCore(HostLayer& host) : host_(host), instance_id_(make_instance_id()) {
    for (int i = 0; i < kNumParams; ++i) {
        app_value_[i].store(0.0f, std::memory_order_relaxed);
        // Time 0 stands for no value from the application yet; the steady clock is normally far
        // beyond the echo window by then, so host changes pass.
        app_value_ms_[i].store(0, std::memory_order_relaxed);
        param_value_[i].store(0.5f, std::memory_order_relaxed);
    }
    ipc_init_control_block();
    ipc_init_pipeline();
    // May still be null here; on_idle() tries the mapping again.
    pipeline_.store(g_ipc_pipeline.load(std::memory_order_acquire), std::memory_order_release);

    if (TovraControlBlock* cb = control()) {
        uint32_t expected = 0;
        // Succeeds only while the field is 0, so of several instances starting together one wins
        // and the others start inactive.
        if (cb->instance_id.compare_exchange_strong(expected, instance_id_)) {
            is_active_.store(true, std::memory_order_relaxed);
            inactive_.store(false, std::memory_order_relaxed);
            // Stamped right after the claim, so that others do not judge the new owner by the old
            // stamp of the one before it.
            cb->heartbeat_ms.store(wall_us() / 1000, std::memory_order_release);
            brlog("ctor: claimed singleton (instance_id=%d)", static_cast<int>(instance_id_));
        } else {
            inactive_.store(true, std::memory_order_relaxed);
            brlog("ctor: another bridge active (id=%d), entering inactive state (my instance_id=%d)",
                  static_cast<int>(cb->instance_id.load(std::memory_order_acquire)), static_cast<int>(instance_id_));
        }
    }

    int named = 0;
    const TovraPipelineMemory* p = pipeline_.load(std::memory_order_acquire);
    // Read before the names: if the generation moves during the loop below, on_idle() sees a
    // difference and reads the names again.
    if (p) last_generation_ = p->slot_name_generation.load(std::memory_order_acquire);
    for (int slot = 0; slot < kNumParams; ++slot) {
        char name[60] = {};
        if (p && read_slot_name(*p, slot, name) && name[0]) {
            ++named;
        } else {
            slot_fallback_name(slot, name);
        }
        host_.set_param_name(slot, name);
    }
    host_.set_latency(0);
    brlog("ctor end: declared %d slot params (kFirstAutomationSlot=%d, kNumParams=%d), is_active=%d, instance_id=%d, "
          "ctor SHM-named=%d, initial_gen=%llu",
          kNumParams, kFirstAutomationSlot, kNumParams, is_active_.load() ? 1 : 0, static_cast<int>(instance_id_),
          named, static_cast<unsigned long long>(last_generation_));
}

// Gives the field back, so that a waiting instance can claim it on its next idle call without
// waiting for the heartbeat to go stale.
BridgeCore::~BridgeCore() { release_singleton_if_held(); }

double BridgeCore::param_value(int slot) const {
    if (slot < 0 || slot >= kNumParams) return 0.0;
    return param_value_[slot].load(std::memory_order_acquire);
}

bool BridgeCore::owner_is_me(const TovraControlBlock& cb) const {
    return cb.instance_id.load(std::memory_order_acquire) == instance_id_;
}

// Changes only this instance's own flags, since the owner field already belongs to someone else.
// From then on process() returns silence and on_idle() watches for a chance to claim.
void BridgeCore::become_displaced() {
    is_active_.store(false, std::memory_order_relaxed);
    inactive_.store(true, std::memory_order_relaxed);
}

// ---- render thread ----

void BridgeCore::queue_midi(int32_t offset, uint8_t status, uint8_t data1, uint8_t data2) {
    if (!midi_queue_.add(QueuedMidi{offset, status, data1, data2}))
        midi_dropped_.fetch_add(1, std::memory_order_relaxed);
}

void BridgeCore::process(const float* const* in, float* const* out, int n) {
    // A negative count would turn into a huge size in the memset below.
    if (n < 0) n = 0;
    // Cleared first, so that the early returns, and frames the application does not deliver, come
    // out as silence.
    for (int c = 0; c < 2; ++c)
        if (out && out[c]) std::memset(out[c], 0, sizeof(float) * static_cast<size_t>(n));
    if (inactive_.load(std::memory_order_relaxed)) return;

    TovraControlBlock* cb = control();
    TovraPipelineMemory* p = pipeline_.load(std::memory_order_acquire);
    if (!cb || !p || !flag(cb->app_live)) {
        // Makes the next block with a live application drain the output rings before use.
        connected_.store(false, std::memory_order_relaxed);
        return;
    }
    // No ring is touched unless this instance holds the owner field: an
    // instance that another one displaced would otherwise empty the owner's
    // output rings.
    if (!owner_is_me(*cb)) {
        become_displaced();
        return;
    }
    if (!connected_.load(std::memory_order_relaxed)) {
        drain_output_rings(*p);
        connected_.store(true, std::memory_order_relaxed);
    }
    const int64_t now_us = wall_us();

    const bool offline = host_.offline();
    // Only the change from live to offline drains, so that late answers to live blocks do not end
    // up at the start of the render.
    if (offline && !was_offline_) {
        if (TovraPipelineMemory* lib = g_ipc_pipeline.load(std::memory_order_acquire)) drain_output_rings(*lib);
    }
    was_offline_ = offline;
    const int64_t budget = offline ? kOfflineWaitBudgetUs : kWaitBudgetUs;

    // Host MIDI, then host input audio, each only while the field is ours.
    if (!owner_is_me(*cb)) {
        become_displaced();
        return;
    }
    // The ring counters run on without wrapping to the ring size: w - r is the number of events
    // waiting, and the remainder gives the place. When the ring is full, the rest stays in
    // midi_queue_ for the next block.
    while (!midi_queue_.empty()) {
        const uint64_t w = p->midi_ring.write.load(std::memory_order_relaxed);
        const uint64_t r = p->midi_ring.read.load(std::memory_order_acquire);
        if (w - r >= static_cast<uint64_t>(kMidiRingEvents)) break;
        const QueuedMidi& m = midi_queue_.front();
        p->midi_ring.elements[w % kMidiRingEvents] = ShmMidiEvent{m.status, m.data1, m.data2, 0, m.offset};
        // The event is written before the counter is released, so a reader that sees the new count
        // finds the event complete.
        p->midi_ring.write.store(w + 1, std::memory_order_release);
        // Popped last, because m refers to the front entry.
        midi_queue_.pop();
    }

    if (!owner_is_me(*cb)) {
        become_displaced();
        return;
    }
    const int inputs = in ? host_.input_channels() : 0;
    // Stored even when it is 0, so that the application does not go on with the count of an
    // earlier block.
    p->input_channels.store(static_cast<uint32_t>(inputs > 0 ? inputs : 0), std::memory_order_relaxed);
    if (inputs >= 1 && in[0]) {
        const float* src_l = in[0];
        // A mono input feeds both rings.
        const float* src_r = inputs >= 2 && in[1] ? in[1] : in[0];
        // The conversion buffers hold kRingFrames samples, which caps what one block can pass on.
        const int frames = n < kRingFrames ? n : kRingFrames;
        for (int j = 0; j < frames; ++j) {
            // NaN and infinity become 0 before they can enter the engine's signal path.
            s_cvt_l[j] = std::isfinite(src_l[j]) ? src_l[j] : 0.0f;
            s_cvt_r[j] = std::isfinite(src_r[j]) ? src_r[j] : 0.0f;
        }
        ring_push_many(p->audio_in_l, s_cvt_l, frames);
        ring_push_many(p->audio_in_r, s_cvt_r, frames);
    }

    const HostTimeInfo t = host_.time_info();
    // Also read by on_idle(): by other instances to find a stale owner, and by this one to notice
    // that blocks have stopped.
    cb->heartbeat_ms.store(now_us / 1000, std::memory_order_release);
    cb->host_bpm.store(t.tempo, std::memory_order_relaxed);
    cb->host_playing.store(t.playing ? 1 : 0, std::memory_order_relaxed);
    cb->is_offline_rendering.store(offline ? 1 : 0, std::memory_order_relaxed);
    cb->sample_rate.store(host_.sample_rate(), std::memory_order_relaxed);
    cb->frames.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    cb->beat_position.store(t.beat, std::memory_order_relaxed);
    // Must be cleared before the request is raised. The other way round, a quick answer could be
    // wiped out and the loop below would wait its whole budget.
    cb->block_done.store(0, std::memory_order_release);
    // The release store comes last and publishes the timing fields above together with the
    // request.
    cb->block_request.store(1, std::memory_order_release);

    const int64_t t0 = steady_us();
    // The first 64 passes poll without giving up the processor, for a short answer time; later
    // ones yield between polls.
    for (int pass = 0;; ++pass) {
        if (flag(cb->block_done)) break;
        if (pass >= 64) sched_yield();
        if (steady_us() - t0 > budget) {
            // This thread may itself have been held past the budget (the yield
            // above, a preemption) while the answer came: a block whose
            // answer is there has its audio and is no time-out.
            if (!flag(cb->block_done)) spin_timeouts_.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }

    // Measured on the left ring only and counted in frames. With n = 512, 1024 waiting frames add
    // 512 to ring_over_, and 256 waiting frames add 256 to ring_under_.
    const uint64_t avail = p->audio_out_l.write.load(std::memory_order_acquire) -
                           p->audio_out_l.read.load(std::memory_order_acquire);
    const uint64_t want = static_cast<uint64_t>(n);
    if (avail > want) ring_over_.fetch_add(avail - want, std::memory_order_relaxed);
    if (avail < want) ring_under_.fetch_add(want - avail, std::memory_order_relaxed);

    const bool right = host_.output_channels() >= 2;
    AudioRing* rings[2] = {&p->audio_out_l, &p->audio_out_r};
    for (int c = 0; c < 2; ++c) {
        AudioRing& ring = *rings[c];
        // With no destination the frames are still consumed, so the right ring does not fall out
        // of step with the left one.
        float* dst = out && out[c] && (c == 0 || right) ? out[c] : nullptr;
        uint64_t r = ring.read.load(std::memory_order_relaxed);
        // More than this block's frames queued means an earlier answer came
        // after its block had been played: drop those stale frames, so that
        // this block plays its own answer and the latency stays what the
        // plug-in reports (0) instead of growing by a block per late answer.
        const uint64_t queued = ring.write.load(std::memory_order_acquire) - r;
        if (queued > want) {
            r += queued - want;
            ring.read.store(r, std::memory_order_release);
        }
        for (int j = 0; j < n; ++j) {
            // An empty ring ends the copy; the remaining frames keep the silence written at the
            // start.
            if (ring.write.load(std::memory_order_acquire) == r) break;
            const float v = ring.elements[r % kRingFrames];
            ++r;
            ring.read.store(r, std::memory_order_release);
            if (dst) dst[j] = std::isfinite(v) ? v : 0.0f;
        }
    }

    const uint64_t count = blocks_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The render thread does not log. Every 1024 blocks, about 11 s at 512 frames and 48 kHz, it
    // stores a snapshot and then raises diag_seq_ with release, so that log_pending_diag() sees
    // the values belonging to it.
    if (count % 1024 == 0) {
        diag_blocks_.store(count, std::memory_order_relaxed);
        diag_frames_.store(n, std::memory_order_relaxed);
        diag_seq_.fetch_add(1, std::memory_order_release);
    }
}

// Restarts the block count and the error counters but leaves diag_seq_ alone, because
// log_pending_diag() compares it with the last number it logged.
void BridgeCore::reset() {
    midi_queue_.clear();
    spin_timeouts_.store(0, std::memory_order_relaxed);
    ring_over_.store(0, std::memory_order_relaxed);
    ring_under_.store(0, std::memory_order_relaxed);
    blocks_.store(0, std::memory_order_relaxed);
    host_.set_latency(0);
}

void BridgeCore::on_param_change(int slot, double value, ParamSource source, int offset) {
    if (slot < 0 || slot >= kNumParams) return;
    // Limits the value to 0..1, so 1.3 becomes 1.0; a NaN or infinite value keeps the one already
    // stored.
    const float clamped = std::isfinite(value) ? static_cast<float>(value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value))
                                               : param_value_[slot].load(std::memory_order_relaxed);
    param_value_[slot].store(clamped, std::memory_order_seq_cst);
    // The value is stored in any case, but changes from the editor and changes in an instance that
    // is not active do not go into the automation ring from here.
    if (source == ParamSource::Editor || !is_active_.load(std::memory_order_relaxed)) return;
    TovraPipelineMemory* p = pipeline_.load(std::memory_order_acquire);
    if (!p) return;
    const float v = param_value_[slot].load(std::memory_order_seq_cst);
    // Unsigned on purpose: should the stored time lie ahead of this reading, the negative age
    // becomes a huge number and the change is not taken for an echo.
    const uint64_t age = static_cast<uint64_t>(steady_ms() - app_value_ms_[slot].load(std::memory_order_relaxed));
    if (age <= static_cast<uint64_t>(kEchoWindowMs) &&
        std::fabs(v - app_value_[slot].load(std::memory_order_relaxed)) < kEchoTolerance)
        return;
    ring_push(p->automation_ring,
              ShmAutomationEvent{static_cast<uint16_t>(slot), 0, v, static_cast<int32_t>(offset < 0 ? 0 : offset)});
}

// ---- ownership ----

bool BridgeCore::try_claim_singleton(uint32_t expected) {
    TovraControlBlock* cb = control();
    if (!cb || instance_id_ == 0) return false;
    // Takes the field only if it still holds expected: 0 for a vacated bridge, or the id of the
    // owner to displace. If a third instance was faster, nothing changes.
    if (!cb->instance_id.compare_exchange_strong(expected, instance_id_)) return false;
    is_active_.store(true, std::memory_order_relaxed);
    inactive_.store(false, std::memory_order_relaxed);
    cb->heartbeat_ms.store(wall_us() / 1000, std::memory_order_release);
    return true;
}

void BridgeCore::release_singleton_if_held() {
    TovraControlBlock* cb = control();
    if (!cb || instance_id_ == 0 || !is_active_.load(std::memory_order_relaxed)) return;
    // Exchanged rather than stored, so that an instance which has taken over meanwhile keeps its
    // claim.
    uint32_t expected = instance_id_;
    cb->instance_id.compare_exchange_strong(expected, 0);
    is_active_.store(false, std::memory_order_relaxed);
}

bool BridgeCore::try_ensure_mapped() {
    const bool ok = ipc_init_pipeline();
    pipeline_.store(g_ipc_pipeline.load(std::memory_order_acquire), std::memory_order_release);
    return ok;
}

// Claims the bridge whatever the owner's heartbeat says. The displaced instance learns of it at
// its next ownership check in process().
void BridgeCore::take_over() {
    TovraControlBlock* cb = control();
    if (!cb) return;
    const uint32_t owner = cb->instance_id.load(std::memory_order_acquire);
    if (owner == instance_id_) return;
    if (try_claim_singleton(owner))
        brlog("UI: Take Over claimed singleton (displaced id=%d, my instance_id=%d)", static_cast<int>(owner),
              static_cast<int>(instance_id_));
}

// ---- idle work ----

void BridgeCore::update_status_display() {
    EditorStatus s = EditorStatus::Inactive;
    if (!inactive_.load(std::memory_order_relaxed)) {
        TovraControlBlock* cb = control();
        // connected_ changes only while process() runs, so app_live is tested as well to show an
        // application that has gone while the host is not processing.
        s = cb && connected_.load(std::memory_order_relaxed) && flag(cb->app_live) ? EditorStatus::Connected
                                                                                    : EditorStatus::Waiting;
    }
    status_.store(static_cast<int>(s), std::memory_order_relaxed);
}

void BridgeCore::log_pending_diag() {
    // Several snapshots since the last idle call give one line, with the newest numbers.
    const uint64_t seq = diag_seq_.load(std::memory_order_acquire);
    if (seq == diag_logged_seq_) return;
    diag_logged_seq_ = seq;
    // The engine's count of blocks whose render waited for a lock.
    const TovraControlBlock* cb = control();
    const uint64_t lock_delayed = cb ? cb->lock_delayed_blocks.load(std::memory_order_relaxed) : 0;
    brlog("DIAG sync: blocks=%llu spin_timeouts=%llu ring_over=%llu ring_under=%llu nFrames=%d",
          static_cast<unsigned long long>(diag_blocks_.load(std::memory_order_relaxed)),
          static_cast<unsigned long long>(spin_timeouts_.load(std::memory_order_relaxed)),
          static_cast<unsigned long long>(ring_over_.load(std::memory_order_relaxed)),
          static_cast<unsigned long long>(ring_under_.load(std::memory_order_relaxed)),
          diag_frames_.load(std::memory_order_relaxed));
    // On a line of its own, so that the sync line keeps its shape for readers
    // that take its last field as the block size.
    brlog("DIAG lock: lock_delayed=%llu", static_cast<unsigned long long>(lock_delayed));
}

void BridgeCore::on_idle() {
    log_pending_diag();
    TovraControlBlock* cb = control();
    // Retries a mapping that failed earlier, so the plug-in may be loaded before the shared memory
    // is available.
    if (!cb && ipc_init_control_block()) cb = control();
    if (cb && !pipeline_.load(std::memory_order_acquire)) try_ensure_mapped();

    if (cb && inactive_.load(std::memory_order_relaxed)) {
        const uint32_t owner = cb->instance_id.load(std::memory_order_acquire);
        if (owner == 0) {
            if (try_claim_singleton(0))
                brlog("OnIdle: auto-promoted (singleton vacated, instance_id=%d)", static_cast<int>(instance_id_));
        } else if (owner != instance_id_) {
            const int64_t hb = cb->heartbeat_ms.load(std::memory_order_acquire);
            if (owner_is_stale(*cb, hb, wall_us() / 1000)) {
                uint32_t expected = owner;
                // Only vacates the field; the claim follows in the branch above on a later idle
                // call, by whichever inactive instance comes first. Comparing with the id read
                // earlier protects an owner that arrived in between.
                cb->instance_id.compare_exchange_strong(expected, 0);
            }
        }
    }
    // Runs after the ownership step, so that a promotion shows at once.
    update_status_display();
    // Names and published values are for the active instance; popping here would take values away
    // from it.
    if (inactive_.load(std::memory_order_relaxed)) return;

    // process() writes this flag only when a block runs, so after the last offline block it would
    // stay set. A heartbeat at least 251 ms old shows that blocks have stopped.
    if (cb && owner_is_me(*cb) && flag(cb->is_offline_rendering)) {
        const int64_t hb = cb->heartbeat_ms.load(std::memory_order_acquire);
        const int64_t age = wall_us() / 1000 - hb;
        if (hb >= 1 && age >= kStuckOfflineMs) {
            cb->is_offline_rendering.store(0, std::memory_order_release);
            brlog("OnIdle: cleared stuck is_offline_rendering (heartbeat stale %lld ms, ProcessBlock stopped "
                  "post-render)",
                  static_cast<long long>(age));
        }
    }

    TovraPipelineMemory* p = pipeline_.load(std::memory_order_acquire);
    if (!p) return;
    const uint64_t gen = p->slot_name_generation.load(std::memory_order_acquire);
    if (gen != last_generation_) {
        refresh_slot_names(*p);
        // Takes the number read before the refresh, so a rename during the refresh causes another
        // one.
        last_generation_ = gen;
    }

    for (int i = 0; i < kValuesPerTick; ++i) {
        ShmPublishedValue e{};
        if (!ring_pop(p->published_values, e)) break;
        // An entry for an unknown slot is dropped but still counts towards the limit of this call.
        if (e.slot >= kNumParams) continue;
        const float v = std::isfinite(e.value) ? (e.value < 0.0f ? 0.0f : (e.value > 1.0f ? 1.0f : e.value)) : 0.0f;
        // Value and time are stored before the host is told, since the host may answer
        // param_changed() with on_param_change() for the same value, and the echo check there must
        // already find them.
        app_value_[e.slot].store(v, std::memory_order_relaxed);
        app_value_ms_[e.slot].store(steady_ms(), std::memory_order_relaxed);
        param_value_[e.slot].store(v, std::memory_order_release);
        // The begin and end calls enclose the change, so that the host gets it as one complete
        // edit.
        host_.begin_param_change(e.slot);
        host_.param_changed(e.slot, static_cast<double>(v));
        host_.end_param_change(e.slot);
    }
}

bool BridgeCore::read_slot_name(const TovraPipelineMemory& p, int slot, char (&out)[60]) const {
    return ipc_read_slot_name(p, slot, out);
}

// Renaming leaves every slot's value where the host has it.
void BridgeCore::refresh_slot_names(const TovraPipelineMemory& p) {
    for (int slot = 0; slot < kNumParams; ++slot) {
        char name[60] = {};
        // A name that cannot be read now leaves the host's present one in place, while an empty
        // name brings back the numbered fallback.
        if (!read_slot_name(p, slot, name)) continue;
        if (!name[0]) slot_fallback_name(slot, name);
        host_.set_param_name(slot, name);
    }
    // Sent once after the whole loop rather than for each slot.
    host_.param_details_changed();
}

// Only asks the host to read the parameter details again; the names are not fetched anew from
// shared memory.
void BridgeCore::force_host_reload() {
    brlog("ForceHostReload requested by user");
    brlog("  Non-VST3 build: no extra reload primitive available; relying on InformHostOfParameterDetailsChange");
    host_.param_details_changed();
}

}  // namespace sorvanta
