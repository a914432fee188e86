/*
 * Keeps one list of registered cores and one thread that walks it every tick while holding the
 * list's lock. The first registration starts the thread; the last removal stops and joins it.
 * Because a pass holds the list lock throughout, removing a core waits for a running pass to end,
 * and later passes no longer find it. Where both locks are needed, g_life is taken before g_mutex.
 */
#include "idle_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_core.h"

namespace sorvanta::idle_thread {

namespace {

struct Entry {
    BridgeCore* core;
    IdleCommands* commands;
};

std::mutex g_life;   // serialises starting and joining the thread
std::mutex g_mutex;  // guards the list; held through each pass
std::condition_variable g_wake;
std::vector<Entry> g_entries;
std::thread g_thread;
bool g_stop = false;
std::atomic<unsigned long long> g_passes{0};

void run_pass() {
    for (const Entry& e : g_entries) {
        if (e.commands) {
            // The exchange reads and clears the flag in one step, so a command posted several
            // times between two passes runs once.
            if (e.commands->take_over.exchange(false)) e.core->take_over();
            if (e.commands->refresh_names.exchange(false)) e.core->force_host_reload();
        }
        e.core->on_idle();
    }
    g_passes.fetch_add(1);
}

void loop() {
    std::unique_lock<std::mutex> lock(g_mutex);
    auto next = std::chrono::steady_clock::now();
    while (!g_stop) {
        next += std::chrono::milliseconds(kTickMs);
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // no burst of catch-up passes after a stall
        g_wake.wait_until(lock, next, [] { return g_stop; });
        if (g_stop) break;
        run_pass();
    }
}

}  // namespace

void register_core(BridgeCore* core, IdleCommands* commands) {
    std::lock_guard<std::mutex> life(g_life);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.push_back(Entry{core, commands});
    if (!g_thread.joinable()) {
        g_stop = false;
        g_thread = std::thread(loop);
    }
}

void unregister_core(BridgeCore* core) {
    std::lock_guard<std::mutex> life(g_life);
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_entries.erase(std::remove_if(g_entries.begin(), g_entries.end(),
                                       [core](const Entry& e) { return e.core == core; }),
                        g_entries.end());
        if (!g_entries.empty() || !g_thread.joinable()) return;
        g_stop = true;
        // The handle is moved out so that the join happens after g_mutex is released: the loop
        // must retake that lock to wake and see g_stop. g_life stays held, so no registration can
        // set g_stop back to false before the old thread has ended.
        finished = std::move(g_thread);
    }
    g_wake.notify_all();
    finished.join();
}

bool running() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_thread.joinable();
}

unsigned long long passes() { return g_passes.load(); }

}  // namespace sorvanta::idle_thread
