/*
 * Serves audio blocks to a plug-in host through shared memory. A service thread polls the control
 * block, watches the host's heartbeat and calls ipc_serve_block, which takes the render turn,
 * stages the host's input, tempo and transport, applies queued automation, renders and answers the
 * request. The C calls below start and stop that thread, switch between device and DAW rendering,
 * and keep the slot targets the automation is mapped through. The control block must exist before
 * the thread starts, and the thread must be joined before the shared memory is shut down.
 */
#include "bridge/bridge_service.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api_guard.h"
#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "engine_globals.h"
#include "engine_graph.h"
#include "engine_log.h"
#include "io/audio_devices.h"
#include "render/lock_waits.h"
#include "render/port_blocks.h"
#include "render/process_audio.h"
#include "render/render_owner.h"
#include "render/render_requests.h"
#include "tovra_api.h"

namespace tovra {

using namespace bridge;

// Read and written under g_audio_mutex.
SlotTarget g_slot_targets[kSlotCount];
// Atomic, so the application can set it without g_audio_mutex. Automation that arrives for a
// grabbed slot is dropped, not kept for later.
std::atomic<bool> slot_user_grabbed[kSlotCount];
// Carries applied automation back to the application: apply_automation pushes,
// engine_drain_applied_automation pops.
ShmRing<AppliedRecord, 4096> g_applied_ring;
std::atomic<bool> g_ipc_thread_active{false};

namespace {

// Events that are popped and then skipped count towards this limit as well.
constexpr int kMaxAutomationPerBlock = 512;
std::atomic<int64_t> g_heartbeat_stale_ms{kHeartbeatStaleMs};
constexpr std::chrono::microseconds kIdleWait{200};
constexpr std::chrono::microseconds kOfflineFirstWait{10};

// Joins a service thread the application forgot to stop before exit.
struct ServiceThread {
    std::thread thread;
    // The flag must fall before the join, or the loop would never end. Destroying a std::thread
    // that is still joinable would terminate the program.
    ~ServiceThread() {
        g_ipc_thread_active.store(false);
        if (thread.joinable()) thread.join();
    }
};
ServiceThread g_service;

// Bridge service thread state.
float g_last_served_rate = 0.0f;
// This and the rate above describe the last block served with the power on; ipc_serve_block
// compares against them to find changes.
bool g_last_offline = false;
float g_scratch_out[2 * kMaxFrames];

// Monotonic, so a change of the system clock cannot make a heartbeat look stale. The result is
// compared only with other results of this function, not with the host's heartbeat value.
int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Only the lowest bit counts: 1 and 3 read as set, 2 as clear.
bool flag(const std::atomic<uint8_t>& f) { return (f.load(std::memory_order_acquire) & 1u) != 0; }

// Best effort: the thread keeps default priority when the system refuses.
void raise_priority() {
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    if (lo < 0 || hi < 0 || hi < lo) {
        engine_log("IPC: SCHED_FIFO priority range unavailable; cannot elevate IPC thread priority.", 2);
        return;
    }
    sched_param sp{};
    // On Linux the range is 1 to 99, so 70 stands; a system with a narrower range gets its nearest
    // limit.
    sp.sched_priority = std::clamp(70, lo, hi);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
        engine_log(
            "IPC: SCHED_FIFO policy set failed; thread runs at default priority \xE2\x80\x94 DAW-mode audio snappiness "
            "may degrade.",
            2);
        return;
    }
    engine_log("IPC: thread elevated to SCHED_FIFO real-time policy.", 1);
}

// Needs the render turn; ipc_serve_block calls it while holding one.
void soft_reset_now() {
    // This thread is the renderer: queue the reset and carry it out at once.
    request_render_reset(RenderReset::Canonicalize);
    carry_out_render_requests(render_max_frames_seen());
}

// Completes the handshake for a block, rendered or not. The counters are written before
// block_done, so a host that sees block_done at 1 through an acquiring load also sees them.
// Returns 1 so that ipc_serve_block can return it directly.
int answer(TovraControlBlock& cb) {
    cb.lock_delayed_blocks.store(lock_delayed_blocks(), std::memory_order_relaxed);
    cb.blocks_served.store(cb.blocks_served.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The request is cleared before block_done is set. In the other order the host could see the
    // answer and raise its next request, which this store would then wipe out.
    cb.block_request.store(0);
    cb.block_done.store(1);
    return 1;
}

void stage_host_input(TovraPipelineMemory& p, int frames) {
    ring_discard_to(p.audio_in_l, static_cast<uint64_t>(frames));
    ring_discard_to(p.audio_in_r, static_cast<uint64_t>(frames));
    for (int row = 0; row < 2; ++row) {
        float* dst = g_audio_input_staging[row];
        const int got = ring_pop_many(row == 0 ? p.audio_in_l : p.audio_in_r, dst, frames);
        // A short ring is filled up with silence: 200 samples for a block of 256 leave the last 56
        // at zero, not at the previous block's audio.
        std::fill(dst + got, dst + frames, 0.0f);
    }
    const uint32_t channels = p.input_channels.load(std::memory_order_acquire);
    // The count is capped at 64, but only two rows are staged here whatever the host reports.
    g_audio_input_channels_active.store(static_cast<int>(std::min<uint32_t>(channels, 64)), std::memory_order_release);
}

void take_host_state(const TovraControlBlock& cb) {
    // A tempo the engine cannot run at keeps the last good one.
    const double bpm = cb.host_bpm.load(std::memory_order_acquire);
    if (std::isfinite(bpm) && bpm >= 20.0 && bpm <= 300.0) global_bpm.store(static_cast<float>(bpm));
    g_transport_playing.store(flag(cb.host_playing));
    const double beat = cb.beat_position.load(std::memory_order_acquire);
    // Any finite position is taken, negative ones included; otherwise the last one stays.
    if (std::isfinite(beat)) g_transport_beat_position.store(beat);
}

void apply_automation(TovraPipelineMemory& p) {
    // The slot targets and the modules belong to the edited graph: while the
    // application holds it, the events wait in the ring for a later block.
    TrySpinGuard g(g_audio_mutex);
    if (!g.owns()) return;
    ShmAutomationEvent e{};
    // The limit is tested before the pop, so reaching it does not cost an event: the rest stays in
    // the ring for the next block.
    for (int i = 0; i < kMaxAutomationPerBlock && ring_pop(p.automation_ring, e); ++i) {
        // The range test has to come first, since the slot indexes both arrays.
        if (e.slot >= kSlotCount || slot_user_grabbed[e.slot].load(std::memory_order_acquire)) continue;
        const SlotTarget& t = g_slot_targets[e.slot];
        // NaN is dropped here because std::clamp would let it through to the parameter.
        if (!t.active || std::isnan(e.value)) continue;
        const float v = std::clamp(e.value, 0.0f, 1.0f);
        const float c = t.cubic ? v * v * v : v;
        // With min 20 and max 20020, a value of 0.5 gives 10020 on a linear slot; a cubic slot
        // turns it into 0.125 first and gives 2520.
        if (Module* m = find_node(t.node_id)) m->set_param(t.param, std::fma(c, t.max - t.min, t.min));
        // Reports the clamped 0 to 1 position, before the cubic curve and the scaling.
        ring_push(g_applied_ring, AppliedRecord{e.slot, v, 0});
    }
}

// The plug-in came back after a stale period: start its rings afresh.
void reconnect(TovraControlBlock& cb) {
    if (TovraPipelineMemory* p = g_ipc_pipeline.load(std::memory_order_acquire)) {
        ring_zero(p->audio_out_l);
        ring_zero(p->audio_out_r);
        ring_drain(p->midi_ring);
        ring_drain(p->automation_ring);
    }
    // Handshake flags left from before the pause must not pass for a current request or answer.
    cb.block_request.store(0);
    cb.block_done.store(0);
    engine_log("IPC: heartbeat resumed after stale period \xE2\x80\x94 drained rings for clean bridge reconnect.", 1);
}

// Bridge service thread.
void ipc_background_loop() {
    raise_priority();
    if (!g_ipc_thread_active.load()) return;
    // Zero means that no heartbeat has been seen yet; the stale test below stays off until a
    // nonzero one arrives.
    int64_t last_heartbeat = 0;
    int64_t last_change = steady_ms();
    bool stale = false;
    std::chrono::microseconds offline_wait = kOfflineFirstWait;
    while (g_ipc_thread_active.load()) {
        TovraControlBlock* cb = g_ipc_control.load(std::memory_order_acquire);
        if (cb) {
            const int64_t hb = cb->heartbeat_ms.load(std::memory_order_acquire);
            // Only a change of the value matters, not its size, so the host's clock need not agree
            // with this one.
            if (hb != last_heartbeat) {
                if (stale) reconnect(*cb);
                stale = false;
                last_heartbeat = hb;
                last_change = steady_ms();
            } else if (last_heartbeat != 0 && steady_ms() - last_change > heartbeat_stale_ms()) {
                // Being stale does not stop the serving of blocks. It only makes the next
                // heartbeat change go through reconnect.
                stale = true;
            }
        }
        if (ipc_serve_block()) {
            offline_wait = kOfflineFirstWait;
            // Looks for the next request at once, without sleeping.
            continue;
        }
        // No block this pass. During an offline render the host sends blocks
        // as fast as it renders them, so the wait starts short and doubles up
        // to the usual one while none comes; it is always a sleep: yielding at
        // real-time priority gives normal threads (the host's among them) no
        // time on Linux.
        if (cb && flag(cb->is_offline_rendering)) {
            std::this_thread::sleep_for(offline_wait);
            // Successive waits are 10, 20, 40, 80, 160 and then 200 microseconds; a served block
            // starts again at 10.
            offline_wait = std::min(offline_wait * 2, kIdleWait);
        } else {
            std::this_thread::sleep_for(kIdleWait);
        }
    }
}

std::string display_folder() {
    std::string folder = ipc_shm_folder();
    if (folder.empty()) return std::string("$XDG_RUNTIME_DIR/") + kTovraAppGroupId;
    const char* home = std::getenv("HOME");
    if (home && home[0]) {
        const std::string h(home);
        // The match must end at a path separator: with HOME at /home/u, /home/u/x is shortened but
        // /home/user stays whole.
        if (folder.compare(0, h.size(), h) == 0 && (folder.size() == h.size() || folder[h.size()] == '/'))
            folder = "~" + folder.substr(h.size());
    }
    return folder;
}

}  // namespace

void set_heartbeat_stale_ms(int64_t ms) { g_heartbeat_stale_ms.store(ms, std::memory_order_relaxed); }

int64_t heartbeat_stale_ms() { return g_heartbeat_stale_ms.load(std::memory_order_relaxed); }

// Serves at most one block and returns 1 when it answered. It returns 0 outside DAW mode, without
// a request, or when the render turn is not granted; the request then stays raised, so a later
// call can take it.
int ipc_serve_block() {
    if (!g_daw_mode.load()) return 0;
    TovraControlBlock* cb = g_ipc_control.load(std::memory_order_acquire);
    if (!cb || !flag(cb->block_request)) return 0;
    RenderTurn turn(RenderSource::Bridge);
    if (!turn) return 0;
    // Lock waits from here to the answer count against this block.
    struct BlockWatch {
        BlockWatch() { lock_waits_watch_this_thread(); }
        // A destructor ends the watch on each of the three returns below. As watch is declared
        // after turn, it ends before the turn is given up.
        ~BlockWatch() { lock_waits_end_block(); }
    } watch;

    ipc_init_pipeline();
    TovraPipelineMemory* p = g_ipc_pipeline.load(std::memory_order_acquire);
    const uint32_t requested = cb->frames.load(std::memory_order_acquire);
    // A frame count of 0 or above kMaxFrames falls back to 256, which keeps the staging rows and
    // the scratch buffer within bounds.
    const int frames = requested >= 1 && requested <= static_cast<uint32_t>(kMaxFrames) ? static_cast<int>(requested)
                                                                                        : 256;
    const double rate = cb->sample_rate.load(std::memory_order_acquire);
    // A rate that is not finite, not positive or above 768000 is replaced by 44100.
    const float sr = std::isfinite(rate) && rate > 0.0 && rate <= 768000.0 ? static_cast<float>(rate) : 44100.0f;
    const bool power = g_engine_power_on.load();

    if (p) {
        stage_host_input(*p, frames);
        // With the power off the host still gets its answer and is not left waiting. The input is
        // consumed all the same, while automation stays in its ring.
        if (!power) {
            ring_push_many(p->audio_out_l, static_cast<const float*>(nullptr), frames);
            ring_push_many(p->audio_out_r, static_cast<const float*>(nullptr), frames);
            return answer(*cb);
        }
    } else if (!power) {
        return answer(*cb);
    }

    take_host_state(*cb);
    const bool offline = flag(cb->is_offline_rendering);
    // The first block is no change, as the last rate is still 0. Later a step from 48000 to 44100
    // resets the engine, and so does the start of an offline render, but not its end.
    const bool rate_changed = sr != g_last_served_rate && g_last_served_rate > 0.0f;
    const bool offline_rose = offline && !g_last_offline;
    g_last_served_rate = sr;
    g_last_offline = offline;
    // The reset comes before the automation, so it cannot undo values set for this block.
    if (rate_changed || offline_rose) soft_reset_now();

    if (p) apply_automation(*p);
    process_audio(g_scratch_out, 2, frames, sr);
    return answer(*cb);
}

}  // namespace tovra

using namespace tovra;
using namespace tovra::bridge;

// A repeated call while the thread exists marks the application live and resets the fields again,
// but starts no second thread. g_service.thread has no lock of its own, so start, stop and
// shutdown must not overlap.
TOVRA_API void engine_start_ipc_server(void) {
    api_guard("engine_start_ipc_server", [] {
        if (!ipc_init_control_block()) {
            const std::string line = "ipc_init_control_block FAILED \xE2\x80\x94 DAW bridge will not function. Check " +
                                     display_folder() + "/ for stale .shm files and remove them if so.";
            engine_log(line.c_str(), 3);
            return;
        }
        g_ipc_control.load()->app_live.store(1);
        ipc_app_reset_all_v2_fields();
        if (g_service.thread.joinable()) return;
        // Raised before the thread exists, because the loop returns as soon as it finds the flag
        // down.
        g_ipc_thread_active.store(true);
        try {
            g_service.thread = std::thread(ipc_background_loop);
        } catch (...) {
            // Without a thread the flag must not stay up; the rethrow lets api_guard log the
            // reason.
            g_ipc_thread_active.store(false);
            throw;
        }
    });
}

// Blocks until the loop finishes its current pass, including a block it is serving. Without a
// running thread it only lowers the two flags.
TOVRA_API void engine_stop_ipc_server(void) {
    if (TovraControlBlock* cb = g_ipc_control.load()) cb->app_live.store(0);
    g_ipc_thread_active.store(false);
    api_guard("engine_stop_ipc_server", [] {
        if (g_service.thread.joinable()) g_service.thread.join();
    });
}

TOVRA_API void engine_shutdown_ipc_memory(void) {
    // The service thread reads the blocks: it must be gone first.
    if (g_service.thread.joinable()) engine_stop_ipc_server();
    ipc_shutdown_pipeline();
    ipc_shutdown_control_block();
}

TOVRA_API void engine_set_daw_mode(int on) {
    const bool was_daw = g_daw_mode.load();
    // Nobody renders while the mode changes; a block in flight finishes first.
    render_hand_over(RenderSource::None);
    if (on) {
        g_audio_input_channels_active.store(0);
        // The stream is released only on the way into DAW mode; a repeated call with the mode
        // already on skips this.
        if (g_is_audio_running.load() && !was_daw) {
            release_audio_stream();
            char line[128];  // no allocation while nobody renders
            std::snprintf(line, sizeof line, "%sDAW mode activating \xE2\x80\x94 stopped active RtAudio stream.",
                          kInterfacePrefix);
            engine_log(line, 1);
        }
        // The host chooses the block size, up to 4096 frames: every row is
        // made resident for it before the bridge renders a block.
        set_render_block_frames(kMaxFrames);
        g_daw_mode.store(true);
        render_hand_over(RenderSource::Bridge);
    } else {
        // Lowered before the device gets the turn, so ipc_serve_block turns requests away from
        // here on.
        g_daw_mode.store(false);
        render_hand_over(RenderSource::Device);
    }
}

// Returns 0 when there is no control block, the same as before the first heartbeat.
TOVRA_API int64_t engine_get_ipc_heartbeat(void) {
    TovraControlBlock* cb = g_ipc_control.load(std::memory_order_acquire);
    return cb ? cb->heartbeat_ms.load(std::memory_order_acquire) : 0;
}

TOVRA_API int engine_get_render_state(void) {
    TovraControlBlock* cb = g_ipc_control.load(std::memory_order_acquire);
    return cb && flag(cb->is_offline_rendering) ? 1 : 0;
}

TOVRA_API uint64_t engine_get_blocks_served(void) {
    TovraControlBlock* cb = g_ipc_control.load(std::memory_order_acquire);
    return cb ? cb->blocks_served.load(std::memory_order_acquire) : 0;
}

// Serves a waiting block on the caller's own thread, under the same conditions as the service
// thread.
TOVRA_API int engine_ipc_process_block(void) { return ipc_serve_block(); }

TOVRA_API void engine_publish_slot_name(int slot, const char* name) { ipc_publish_slot_name(slot, name); }
TOVRA_API void engine_clear_slot_name(int slot) { ipc_clear_slot_name(slot); }
TOVRA_API void engine_publish_finish(void) { ipc_publish_finish(); }
TOVRA_API float engine_publish_param_value(int slot, float value) { return ipc_publish_param_value(slot, value); }

// Takes effect from the next automation pass. A min above max inverts the slot: with min 1 and max
// 0, a linear 0.25 sets 0.75.
TOVRA_API void engine_set_slot_target(int slot, int node_id, int param, float min, float max, int cubic) {
    if (slot < 0 || slot >= kSlotCount) return;
    SpinGuard g(g_audio_mutex);
    g_slot_targets[slot] = SlotTarget{node_id, param, min, max, cubic != 0, true};
}

TOVRA_API void engine_clear_slot_target(int slot) {
    if (slot < 0 || slot >= kSlotCount) return;
    SpinGuard g(g_audio_mutex);
    // The other fields keep their old values, but apply_automation ignores them until the slot is
    // set again.
    g_slot_targets[slot].active = false;
}

TOVRA_API void engine_set_slot_user_grabbed(int slot, int grabbed) {
    if (slot < 0 || slot >= kSlotCount) return;
    slot_user_grabbed[slot].store(grabbed != 0);
}

// Returns the number of records written, at most max; sources may be null.
TOVRA_API int engine_drain_applied_automation(int* slots, float* values, int* sources, int max) {
    if (!slots || !values || max < 1) return 0;
    int n = 0;
    AppliedRecord r{};
    // The room is checked before the pop, so a record that does not fit stays in the ring for the
    // next call.
    while (n < max && ring_pop(g_applied_ring, r)) {
        slots[n] = static_cast<int>(r.slot);
        values[n] = r.value;
        if (sources) sources[n] = static_cast<int>(r.source);
        ++n;
    }
    return n;
}
