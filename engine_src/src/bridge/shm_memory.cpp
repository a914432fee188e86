/*
 * Maps the control block and the pipeline from files in a private per-user folder, and decides
 * what to do with memory another process may already be using. Each init function maps its file,
 * runs the attach rules on it and publishes the pointer through a global atomic once they accept
 * it. The writers at the end load that pointer on each call and do nothing when it is null. The
 * pipeline carries no liveness of its own, so its attach rules judge by the control block, which
 * should be initialised first.
 */
#include "bridge/shm_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bridge/shm_ring.h"

namespace tovra::bridge {

// Null until the attach rules have accepted the mapping, and null again after shutdown, so users
// must test the loaded pointer.
std::atomic<TovraControlBlock*> g_ipc_control{nullptr};
std::atomic<TovraPipelineMemory*> g_ipc_pipeline{nullptr};

namespace {

std::once_flag g_control_once;
std::once_flag g_pipeline_once;
// Set when the pointer came from the init function here; shutdown unmaps nothing without it.
std::atomic<bool> g_control_mapped{false};
std::atomic<bool> g_pipeline_mapped{false};

void sleep_10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Waits for another creator to stamp the magic: true when it appeared, false
// right after the 50th 10 ms wait.
bool wait_for_magic(const std::atomic<uint32_t>& magic, SleepFn sleep) {
    int sleeps = 0;
    // Bytes that ftruncate adds to a file read as zero, so zero means nobody has stamped yet. Any
    // other value ends the wait, even a wrong one; the callers compare it afterwards.
    while (magic.load(std::memory_order_acquire) == 0) {
        sleep();
        if (++sleeps == 50) return false;
    }
    return true;
}

// The magic goes last: whoever sees it through an acquire load also sees the version and the
// fields stored before it. Stamping it first would let a waiting process read a version that is
// not there yet.
void stamp(std::atomic<uint32_t>& version, std::atomic<uint32_t>& magic, uint32_t value) {
    version.store(kTovraLayoutVersion, std::memory_order_seq_cst);
    magic.store(value, std::memory_order_seq_cst);
}

TovraControlBlock* map_control_for_pipeline() {
    ipc_init_control_block();
    return g_ipc_control.load(std::memory_order_acquire);
}

// A slot-name write: sequence to odd, the change, sequence to even.
template <typename Write>
void write_slot_name(int slot, Write write) {
    TovraPipelineMemory* p = g_ipc_pipeline.load(std::memory_order_acquire);
    if (!p || slot < 0 || slot >= kSlotCount) return;
    SlotNameRecord& rec = p->slot_names[slot];
    // Going from 4 to 5 marks the name as changing, and the second increment to 6 marks it stable.
    // Writes to one slot must not overlap, since two increments in a row would make the number
    // even in the middle of a write.
    rec.sequence.fetch_add(1, std::memory_order_acq_rel);
    // Keeps the name bytes from becoming visible ahead of the odd sequence; it pairs with the
    // acquire fence in ipc_read_slot_name.
    std::atomic_thread_fence(std::memory_order_release);
    write(rec.name);
    rec.sequence.fetch_add(1, std::memory_order_release);
}

}  // namespace

// Uses the system clock because the heartbeat is stored as Unix epoch time and compared across
// processes.
int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool heartbeat_is_stale(int64_t heartbeat_ms, int64_t now_ms) {
    if (heartbeat_ms < 1) return true;
    // The unsigned difference makes 10000 ms still live and 10001 ms stale. A heartbeat later than
    // now wraps to a huge number and so counts as stale too.
    return static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(heartbeat_ms) >= 10001u;
}

// Gives an empty string when the variable is unset or not an absolute path, which makes
// map_shared_memory refuse.
std::string ipc_shm_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return {};
    std::string folder(runtime);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/" + kTovraAppGroupId;
}

// Returns null on any failure. `created` becomes true only when this call made the file and mapped
// it, which tells the attach rules that the memory is still unstamped.
void* map_shared_memory(const char* object_name, size_t size, bool* created) {
    if (created) *created = false;
    const std::string folder = ipc_shm_folder();
    if (folder.empty()) {
        std::fprintf(stderr,
                     "[tovra_ipc] no private runtime folder (XDG_RUNTIME_DIR unset) — refusing to map %s\n",
                     object_name);
        return nullptr;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "[tovra_ipc] cannot create %s (%s) — refusing to map %s\n", folder.c_str(),
                     std::strerror(errno), object_name);
        return nullptr;
    }
    // The folder is checked through its descriptor and the file is opened relative to the same
    // descriptor, so the folder that was checked is the one used even if the path changes
    // meanwhile.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat ds {};
    // Any group or other permission bit is refused: 0700 passes, 0750 does not.
    if (dir < 0 || ::fstat(dir, &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != ::geteuid() ||
        (ds.st_mode & 077) != 0) {
        std::fprintf(stderr, "[tovra_ipc] %s is not a private folder of this user (mode 0700) — refusing to map %s\n",
                     folder.c_str(), object_name);
        if (dir >= 0) ::close(dir);
        return nullptr;
    }

    const std::string file = std::string(object_name) + ".shm";
    bool made = false;
    // O_EXCL lets exactly one process become the creator; the others get EEXIST and open the
    // existing file.
    int fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        made = true;
    } else if (errno == EEXIST) {
        fd = ::openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        ::close(dir);
        return nullptr;
    }
    auto fail = [&]() -> void* {
        ::close(fd);
        // Removes the file only if this call made it, since an existing one may be mapped by
        // another process.
        if (made) ::unlinkat(dir, file.c_str(), 0);
        ::close(dir);
        return nullptr;
    };
    struct stat fs {};
    if (::fstat(fd, &fs) != 0) return fail();
    if (!S_ISREG(fs.st_mode) || fs.st_uid != ::geteuid()) {
        std::fprintf(stderr, "[tovra_ipc] %s/%s is not a regular file of this user — refusing to map it\n",
                     folder.c_str(), file.c_str());
        return fail();
    }
    // The file is grown but never shrunk, as cutting it would take pages away from a process that
    // has them mapped.
    if (static_cast<uint64_t>(fs.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail();

    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ::close(dir);
    if (addr == MAP_FAILED) return nullptr;
    if (created) *created = made;
    return addr;
}

// ---- attach rules ----

void reset_control_block(TovraControlBlock& cb) {
    cb.instance_id.store(0);
    cb.heartbeat_ms.store(0);
    cb.block_request.store(0);
    cb.block_done.store(0);
    cb.host_bpm.store(120.0);
    cb.host_playing.store(0);
    cb.is_offline_rendering.store(0);
    cb.sample_rate.store(44100.0);
    cb.frames.store(256);
    cb.beat_position.store(0.0);
    cb.app_live.store(0);
    cb.blocks_served.store(0);
    cb.lock_delayed_blocks.store(0);
    stamp(cb.version, cb.magic, kControlMagic);
}

AttachResult attach_control_block(TovraControlBlock& cb, bool created, int64_t now_ms, SleepFn sleep) {
    if (created) {
        stamp(cb.version, cb.magic, kControlMagic);
        return AttachResult::Stamped;
    }
    // No magic after about half a second (50 waits of 10 ms), or a foreign one, means the contents
    // cannot be relied on, so everything is rewritten.
    if (!wait_for_magic(cb.magic, sleep) || cb.magic.load(std::memory_order_acquire) != kControlMagic) {
        reset_control_block(cb);
        return AttachResult::Reset;
    }
    const uint32_t version = cb.version.load(std::memory_order_acquire);
    if (version == kTovraLayoutVersion) {
        if (!heartbeat_is_stale(cb.heartbeat_ms.load(std::memory_order_acquire), now_ms)) return AttachResult::InUse;
        // The owner has gone quiet, so its claim, pending handshake and transport state are
        // dropped. Tempo, sample rate, frames, app_live and the counters stay as they were.
        cb.instance_id.store(0);
        cb.block_request.store(0);
        cb.block_done.store(0);
        cb.is_offline_rendering.store(0);
        cb.host_playing.store(0);
        cb.beat_position.store(0.0);
        return AttachResult::InUseStaleCleared;
    }
    // Resetting a block of another layout would overwrite fields a running engine still uses, so
    // it is refused while app_live is set.
    if (cb.app_live.load(std::memory_order_acquire) & 1) {
        std::fprintf(stderr,
                     "[tovra_ipc] control block layout version %u != expected %u with a live app — refusing attach "
                     "(update the older side)\n",
                     version, kTovraLayoutVersion);
        return AttachResult::Refused;
    }
    reset_control_block(cb);
    return AttachResult::Reset;
}

void reclaim_pipeline_fresh(TovraPipelineMemory& p) {
    ring_zero(p.midi_ring);
    ring_zero(p.audio_out_l);
    ring_zero(p.audio_out_r);
    p.slot_name_generation.store(0);
    for (SlotNameRecord& rec : p.slot_names) {
        rec.sequence.store(0);
        rec.name[0] = 0;
    }
    ring_zero(p.automation_ring);
    ring_zero(p.published_values);
    ring_zero(p.audio_in_l);
    ring_zero(p.audio_in_r);
    p.input_channels.store(0);
    stamp(p.version, p.magic, kPipelineMagic);
}

void reset_pipeline(TovraPipelineMemory& p) { reclaim_pipeline_fresh(p); }

AttachResult attach_pipeline(TovraPipelineMemory& p, bool created, TovraControlBlock* control,
                             TovraControlBlock* (*map_control)(), int64_t now_ms, SleepFn sleep) {
    if (created) {
        stamp(p.version, p.magic, kPipelineMagic);
        return AttachResult::Stamped;
    }
    if (!wait_for_magic(p.magic, sleep) || p.magic.load(std::memory_order_acquire) != kPipelineMagic) {
        reset_pipeline(p);
        return AttachResult::Reset;
    }
    const uint32_t version = p.version.load(std::memory_order_acquire);
    if (version == kTovraLayoutVersion) {
        // Without a control block, staleness can't be judged and the pipeline counts as in use.
        // When stale, just the MIDI and output rings are cleared; names, automation, published
        // values and input rings are kept.
        if (control && heartbeat_is_stale(control->heartbeat_ms.load(std::memory_order_acquire), now_ms)) {
            ring_zero(p.midi_ring);
            ring_zero(p.audio_out_l);
            ring_zero(p.audio_out_r);
            return AttachResult::InUseStaleCleared;
        }
        return AttachResult::InUse;
    }
    // Control is mapped on demand here because a layout mismatch can't be settled without
    // app_live.
    if (!control && map_control) control = map_control();
    if (!control) {
        std::fprintf(stderr,
                     "[tovra_ipc] pipeline layout version %u != expected %u and app liveness is unverifiable (control "
                     "block unavailable) — refusing attach\n",
                     version, kTovraLayoutVersion);
        return AttachResult::Refused;
    }
    if (control->app_live.load(std::memory_order_acquire) & 1) {
        std::fprintf(stderr,
                     "[tovra_ipc] pipeline layout version %u != expected %u with a live app — refusing attach (update "
                     "the older side)\n",
                     version, kTovraLayoutVersion);
        return AttachResult::Refused;
    }
    reclaim_pipeline_fresh(p);
    return AttachResult::Reclaimed;
}

// ---- process-wide mapping ----

bool ipc_init_control_block() {
    // A failed or refused attempt also uses up the once-flag, so later calls return false without
    // trying again.
    std::call_once(g_control_once, [] {
        bool created = false;
        void* addr = map_shared_memory(kControlObjectName, kControlBlockBytes, &created);
        if (!addr) return;
        auto* cb = static_cast<TovraControlBlock*>(addr);
        if (attach_control_block(*cb, created, wall_clock_ms(), &sleep_10ms) == AttachResult::Refused) {
            ::munmap(addr, kControlBlockBytes);
            return;
        }
        g_control_mapped.store(true);
        g_ipc_control.store(cb, std::memory_order_release);
    });
    return g_ipc_control.load(std::memory_order_acquire) != nullptr;
}

bool ipc_init_pipeline() {
    std::call_once(g_pipeline_once, [] {
        bool created = false;
        void* addr = map_shared_memory(kPipelineObjectName, kPipelineBytes, &created);
        if (!addr) return;
        auto* p = static_cast<TovraPipelineMemory*>(addr);
        const AttachResult r = attach_pipeline(*p, created, g_ipc_control.load(std::memory_order_acquire),
                                               &map_control_for_pipeline, wall_clock_ms(), &sleep_10ms);
        if (r == AttachResult::Refused) {
            ::munmap(addr, kPipelineBytes);
            return;
        }
        g_pipeline_mapped.store(true);
        g_ipc_pipeline.store(p, std::memory_order_release);
    });
    return g_ipc_pipeline.load(std::memory_order_acquire) != nullptr;
}

void ipc_shutdown_control_block() {
    // Closes the once-flag too, so the block is never mapped again here.
    std::call_once(g_control_once, [] {});
    // The pointer is taken away before unmapping, but a thread that loaded it earlier would still
    // touch the memory, so users must have stopped by now.
    TovraControlBlock* cb = g_ipc_control.exchange(nullptr);
    if (cb && g_control_mapped.exchange(false)) ::munmap(cb, kControlBlockBytes);
}

void ipc_shutdown_pipeline() {
    std::call_once(g_pipeline_once, [] {});
    TovraPipelineMemory* p = g_ipc_pipeline.exchange(nullptr);
    if (p && g_pipeline_mapped.exchange(false)) ::munmap(p, kPipelineBytes);
}

// ---- writers ----

void ipc_publish_slot_name(int slot, const char* name) {
    // Copies at most 59 bytes and ends them with a NUL; a null name is written as an empty one.
    write_slot_name(slot, [name](char* dst) {
        size_t n = 0;
        if (name) {
            while (n < kSlotNameBytes - 1 && name[n]) ++n;
            std::memcpy(dst, name, n);
        }
        dst[n] = 0;
    });
}

void ipc_clear_slot_name(int slot) {
    write_slot_name(slot, [](char* dst) { dst[0] = 0; });
}

// Call after a batch of name writes: a reader that acquires the new generation also sees those
// names.
void ipc_publish_finish() {
    TovraPipelineMemory* p = g_ipc_pipeline.load(std::memory_order_acquire);
    if (p) p->slot_name_generation.fetch_add(1, std::memory_order_release);
}

float ipc_publish_param_value(int slot, float value) {
    TovraPipelineMemory* p = g_ipc_pipeline.load(std::memory_order_acquire);
    // Without a pipeline or with a slot outside 0..511, the value comes back unclamped and nothing
    // is pushed.
    if (!p || slot < 0 || slot >= kSlotCount) return value;
    const float v = value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f);  // NaN -> 0
    ring_push(p->published_values, ShmPublishedValue{static_cast<uint16_t>(slot), 0, v, 0});
    return v;
}

void ipc_app_reset_all_v2_fields() {
    TovraPipelineMemory* p = g_ipc_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    p->slot_name_generation.store(0);
    for (SlotNameRecord& rec : p->slot_names) {
        // Yields an odd number above the current one, even if a write was left unfinished: 6 and 7
        // both give 9, then 10. A reader that noted 6 therefore sees a change and retries, which a
        // reset to 0 would not guarantee.
        const uint32_t odd = (rec.sequence.load(std::memory_order_acquire) | 1u) + 2u;
        rec.sequence.store(odd);
        rec.name[0] = 0;
        rec.sequence.store(odd + 1, std::memory_order_release);
    }
    ring_zero(p->automation_ring);
    ring_zero(p->published_values);
}

// Returns false for a bad slot or after 16 attempts that met a write; `out` is then untouched.
bool ipc_read_slot_name(const TovraPipelineMemory& p, int slot, char (&out)[kSlotNameBytes]) {
    if (slot < 0 || slot >= kSlotCount) return false;
    const SlotNameRecord& rec = p.slot_names[slot];
    for (int attempt = 0; attempt < 16; ++attempt) {
        const uint32_t before = rec.sequence.load(std::memory_order_acquire);
        if (before & 1u) continue;
        char copy[kSlotNameBytes];
        std::memcpy(copy, rec.name, kSlotNameBytes);
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged even sequence proves that no write overlapped the copy, so it is handed out
        // only after this check.
        if (rec.sequence.load(std::memory_order_acquire) != before) continue;
        copy[kSlotNameBytes - 1] = 0;
        std::memcpy(out, copy, kSlotNameBytes);
        return true;
    }
    return false;
}

}  // namespace tovra::bridge
