// Hands memory that the render thread lets go of (removed modules, replaced
// port blocks, evicted samples) to a background thread that frees it, so the
// render thread never runs a destructor or a large free.
#pragma once

namespace tovra {

using DisposeFn = void (*)(void*);

// Application thread: starts the background thread once per process.
void reaper_start();
// Render thread: queues ptr for fn(ptr) on the background thread. Without a
// running reaper, or with its queue full, fn runs at once.
void reaper_dispose(DisposeFn fn, void* ptr);
// Render thread: queues fn(ptr) for the background thread and returns true;
// false (fn not run) without a running reaper or with its queue full. For
// work the render thread must not do itself (starting a thread).
bool reaper_queue(DisposeFn fn, void* ptr);
// Any thread but the render thread: waits until everything queued so far is freed.
void reaper_wait_idle();

// Keeps every module the caller found under the graph lock alive after the
// lock is released: take the pin while holding the lock; the reaper deletes
// no module while any pin is held. For application-thread calls that work on
// a module outside the lock (sample selection, display read-outs).
class ModulePin {
public:
    ModulePin();
    ~ModulePin();
    ModulePin(const ModulePin&) = delete;
    ModulePin& operator=(const ModulePin&) = delete;
};

// Helpers for the two kinds of garbage the core produces.
void dispose_module_now(void* module);
void dispose_block_now(void* block);

}  // namespace tovra
