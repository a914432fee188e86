// The engine's side of the DAW bridge: the service thread that renders one
// host block per plug-in request in DAW mode, host automation through slot
// targets, and the record of applied values the application drains.
// Unlike the shm_* files this part belongs to the engine only.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/shm_layout.h"

namespace tovra {

// Where host automation of one slot goes. Graph lock.
struct SlotTarget {
    int32_t node_id = 0;
    int32_t param = 0;
    float min = 0.0f;
    float max = 1.0f;
    bool cubic = false;
    bool active = false;
};

struct AppliedRecord {
    uint32_t slot;
    float value;     // 0..1
    uint32_t source;  // always 0
};

extern SlotTarget g_slot_targets[bridge::kSlotCount];
extern std::atomic<bool> slot_user_grabbed[bridge::kSlotCount];
// Producer: the bridge service thread; consumer: engine_drain_applied_automation.
extern bridge::ShmRing<AppliedRecord, 4096> g_applied_ring;
extern std::atomic<bool> g_ipc_thread_active;

// Bridge service thread: serves one pending block; 1 when answered.
int ipc_serve_block();

// How long the plug-in's heartbeat may stand still before the service takes
// the plug-in for gone and restarts the rings when it comes back: 2000 ms
// unless set otherwise. Read by the service thread on every pass.
inline constexpr int64_t kHeartbeatStaleMs = 2000;
void set_heartbeat_stale_ms(int64_t ms);
int64_t heartbeat_stale_ms();

}  // namespace tovra
