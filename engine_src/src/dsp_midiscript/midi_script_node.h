// MIDI Script (type 365): a MIDI processor programmed in Lua 5.4. Each block
// hands the incoming MIDI to the script, runs its callbacks and scheduled
// items, and sends exactly what the script emitted. Without a script the
// input passes through unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dsp/smoothed_parameter.h"
#include "dsp_midiscript/lua_context.h"
#include "module.h"
#include "render/script_ledger.h"

namespace tovra {

constexpr int kLogRecords = 64;
constexpr int kLogText = 191;

// Single-writer ring of log records, read under the graph lock. The writer
// discards the oldest pending record itself (by compare-and-swap on the read
// count); the reader checks each slot's stamp after copying it, so a record
// overwritten meanwhile is never returned.
class ScriptLogRing {
public:
    void push(uint8_t level, const char* text);
    // Appends pending records to buf (level, text, NUL); returns bytes written.
    int drain(char* buf, int capacity, int written, int* records);

private:
    struct Record {
        std::atomic<uint32_t> stamp{0};  // 0 while written, else count + 1
        uint8_t level = 0;
        char text[kLogText + 1] = {};
    };
    Record ring_[kLogRecords];
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
};

// Every line at most 191 bytes; level 0 info, 1 error, 2 warning.
enum : uint8_t { kLogInfo = 0, kLogError = 1, kLogWarn = 2 };

class MidiScriptNode : public MidiBase, public ScriptLedgerClient {
public:
    MidiScriptNode();
    ~MidiScriptNode() override;

    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void panic() override;
    void on_will_remove() override;
    // Render thread: all the scripts together spent the block's total and
    // this node needs the most of them.
    void mute_for_total() override;

    // Compiling thread: builds, initialises and publishes a new context.
    bool compile_script(const std::string& macro_csv, const std::string& code);

    // Render thread (or the compiling thread while it runs the script, which
    // writes the second ring).
    void log_push(uint8_t level, const char* text);
    void log_push_compile(uint8_t level, const char* text);
    // Under the graph lock: the compile-thread ring first, then the render ring.
    int log_drain(char* buf, int capacity, int* records);
    // Under the graph lock: a step request, carried out at the next block
    // (at once while nothing renders).
    void gc_step(int step_size);

    void flush_sounding_to_queue();
    // Stages one note-off per counted note; with carry, those that find no
    // room are owed to the next block (render thread only).
    void flush_sounding_staged(LuaContext* ctx, bool carry = true);

    // Notes the script left sounding (render thread writes; others read).
    uint8_t sounding_count(int channel, int note) const {
        return sounding[channel][note].load(std::memory_order_relaxed);
    }
    LuaContext* context() const { return live_context.load(std::memory_order_acquire); }
    int64_t clock() const { return sample_clock; }

    // Retired contexts of all MIDI Script modules.
    static LuaContext* graveyard_take();
    // Destroys the contexts no block can still be using; defers the others.
    static void graveyard_dispose(LuaContext* list);
    static void graveyard_push(LuaContext* ctx);

private:
    static void graveyard_link(LuaContext* ctx);

public:

    std::string last_error;

private:
    void run_gc(LuaContext* ctx, int step);
    void fire_sample_items(LuaContext* ctx, int frames);
    void fire_beat_items(LuaContext* ctx, int frames);
    void run_item(LuaContext* ctx, Scheduled* s, int32_t frame);
    void log_failure(const char* err);
    void send_staged(LuaContext* ctx);
    void stage_carried_releases(LuaContext* ctx);
    void deliver_events(LuaContext* ctx);
    void stop_script(LuaContext* ctx, bool for_total);

    SmoothedParameter macros[8];
    float macro_values[8] = {};
    ScriptLogRing log_ring;
    ScriptLogRing compile_log_ring;
    std::atomic<uint8_t> sounding[16][128];
    // Note-offs cut by the 64-message output limit, released next block.
    uint8_t carried_offs[16][128] = {};
    bool any_carried = false;
    std::atomic<bool> context_swapped{false};
    std::atomic<LuaContext*> live_context{nullptr};
    std::atomic<int> gc_request{0};
    int64_t sample_clock = 0;
    bool last_playing = false;
    bool prev_block_playing = false;
    float last_rate = 0.0f;
    char err_buf_[kLogText + 1] = {};
    // A scheduling pass of the running block stopped at its limit; a call of
    // it failed.
    bool pass_cut_ = false;
    bool block_failed_ = false;
    // The running block's own budget, and the cost of the last block the
    // script ran within it.
    int64_t own_budget_ns_ = 0;
    int64_t last_cost_ns_ = 0;
};

// The loop guard's deadline of the calling thread (steady clock, ns);
// INT64_MIN while no call is armed. Inside a block a call's deadline is
// also never later than the block's (lua_block_begin).
void lua_deadline_arm();
void lua_deadline_clear();
// Render thread: every call of the block shares one budget from now on;
// lua_block_end answers whether the block ran past it.
int64_t lua_block_budget_ns(int frames, float sample_rate);
void lua_block_begin(int64_t budget_ns);
bool lua_block_end();
// The block's budget is spent: further calls of the block are skipped.
bool lua_block_spent();
// The count hook that raises the budget error once the deadline has passed.
void lua_loop_guard_hook(lua_State* L, lua_Debug* ar);

}  // namespace tovra
