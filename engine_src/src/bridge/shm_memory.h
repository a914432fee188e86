// Mapping and attaching the two bridge blocks, and the slot-name and value
// writers. The same code runs in the engine and in the plug-in.
//
// The block files live in a private folder of the user: $XDG_RUNTIME_DIR
// followed by the application-group identifier (mode 0700, owned by the
// user). Without such a folder nothing is mapped: there is no fallback to a
// shared temporary folder, where another local user could read the audio or
// inject MIDI.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bridge/shm_layout.h"

namespace tovra::bridge {

// Compiled identically into the engine and the plug-in.
constexpr const char* kTovraAppGroupId = "group.com.sorvanta.tovra";
constexpr const char* kControlObjectName = "TovraControlBlock";
constexpr const char* kPipelineObjectName = "TovraMem";

// The mapped blocks of this process, null while not mapped.
extern std::atomic<TovraControlBlock*> g_ipc_control;
extern std::atomic<TovraPipelineMemory*> g_ipc_pipeline;

// The folder of the block files ($XDG_RUNTIME_DIR/<group id>); empty when
// XDG_RUNTIME_DIR is unset or not an absolute path.
std::string ipc_shm_folder();

// Maps `size` bytes of the block file "<object name>.shm" shared for reading
// and writing; null on failure. `created` tells whether this call created the
// file. Refuses (with a line on standard error) when the folder is not a
// private folder of this user or the file is not a regular file of this user.
void* map_shared_memory(const char* object_name, size_t size, bool* created);

// First call in the process maps and attaches; later calls return the
// outcome of that one attempt. True while the block is mapped.
bool ipc_init_control_block();
bool ipc_init_pipeline();
// Unmap (the file stays); the block is never mapped again in this process.
void ipc_shutdown_control_block();
void ipc_shutdown_pipeline();

// Application-side writers; each does nothing while the pipeline is unmapped.
void ipc_publish_slot_name(int slot, const char* name);
void ipc_clear_slot_name(int slot);
void ipc_publish_finish();
// Returns the value clamped to 0..1 (unchanged for a bad slot or no pipeline).
float ipc_publish_param_value(int slot, float value);
void ipc_app_reset_all_v2_fields();

// Plug-in-side reader: up to 16 attempts at a stable copy; on success writes
// at most 59 bytes and a NUL into out and returns true.
bool ipc_read_slot_name(const TovraPipelineMemory& p, int slot, char (&out)[kSlotNameBytes]);

// ---- The attach rules, on a block already mapped (exposed for tests) ----

enum class AttachResult { Stamped, InUse, InUseStaleCleared, Reset, Reclaimed, Refused };

// Wall clock in ms since the Unix epoch.
int64_t wall_clock_ms();
// Never written, more than 10 s old, or later than the clock.
bool heartbeat_is_stale(int64_t heartbeat_ms, int64_t now_ms);

using SleepFn = void (*)();  // one 10 ms wait for another creator's stamp

AttachResult attach_control_block(TovraControlBlock& cb, bool created, int64_t now_ms, SleepFn sleep);
void reset_control_block(TovraControlBlock& cb);

// `control` is the control block mapped in this process (null if none);
// `map_control` maps it when the rules need the application's liveness.
AttachResult attach_pipeline(TovraPipelineMemory& p, bool created, TovraControlBlock* control,
                             TovraControlBlock* (*map_control)(), int64_t now_ms, SleepFn sleep);
void reset_pipeline(TovraPipelineMemory& p);
void reclaim_pipeline_fresh(TovraPipelineMemory& p);

}  // namespace tovra::bridge
