// One idle thread per process runs the 20 ms idle work of every bridge
// instance: started when the first instance registers, joined when the last
// one leaves. Commands that an editor posts from any thread (Take Over,
// Refresh Names) run on it before the instance's next idle pass.
#pragma once

#include <atomic>

namespace sorvanta {

class BridgeCore;

// Per-instance commands, set from any thread (the render thread included:
// setting one is a relaxed store).
struct IdleCommands {
    std::atomic<bool> take_over{false};
    std::atomic<bool> refresh_names{false};
};

namespace idle_thread {

constexpr int kTickMs = 20;

// Host's thread. After unregister_core returns, the idle thread no longer
// touches the instance.
void register_core(BridgeCore* core, IdleCommands* commands);
void unregister_core(BridgeCore* core);
// For the tests: whether the thread runs, and how many passes it made.
bool running();
unsigned long long passes();

}  // namespace idle_thread
}  // namespace sorvanta
