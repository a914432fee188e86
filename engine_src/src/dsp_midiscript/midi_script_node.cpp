#include "dsp_midiscript/midi_script_node.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine_globals.h"
#include "node_factory.h"
#include "render/script_ledger.h"

namespace tovra {

namespace {

constexpr int64_t kNoDeadline = INT64_MIN;
// A call outside the render (the compile's on_init) may take this long.
constexpr int64_t kBudgetNs = 50'000'000;
// In a block, all the script's calls together may take the scripts' total
// (half the block's duration, script_ledger.h), less what the scripts before
// it spent.
// Items one scheduling pass fires per block; the rest fire in later blocks.
constexpr int kMaxFiresPerPass = 4096;
// A script is stopped once this many of the last kOverrunWindow blocks ran
// over the budget, were cut at the pass limit or had a call fail: one that
// costs a block every block, or two blocks of three, ends within a few
// dozen blocks, while a rare slow block goes by.
constexpr int kOverrunWindow = 32;
constexpr int kOverrunBlocksToStop = 16;
constexpr int64_t kNoBlock = INT64_MAX;

__attribute__((tls_model("initial-exec"))) thread_local int64_t t_lua_deadline = kNoDeadline;
// The end of the running block's budget, shared by all its calls, whether a
// call of the block ran into it, and the budget itself (for the message).
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_lua_block_deadline = kNoBlock;
__attribute__((tls_model("initial-exec"))) thread_local bool t_lua_overran = false;
__attribute__((tls_model("initial-exec"))) thread_local int64_t t_lua_block_budget = 0;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<LuaContext*> g_context_graveyard{nullptr};
// Blocks begun and blocks in flight across all MIDI Script modules: a retired
// context is destroyed only once a block has begun since its retirement, or
// while none is running.
std::atomic<uint64_t> g_script_blocks{0};
std::atomic<int> g_script_active{0};

bool renderer_active() { return g_is_audio_running.load() || g_daw_mode.load(); }

}  // namespace

void lua_deadline_arm() { t_lua_deadline = std::min(steady_ns() + kBudgetNs, t_lua_block_deadline); }
void lua_deadline_clear() { t_lua_deadline = kNoDeadline; }

int64_t lua_block_budget_ns(int frames, float sample_rate) { return script_ledger_total_ns(frames, sample_rate); }

void lua_block_begin(int64_t budget_ns) {
    t_lua_block_budget = std::max<int64_t>(budget_ns, 0);
    t_lua_block_deadline = steady_ns() + t_lua_block_budget;
    t_lua_overran = t_lua_block_budget == 0;
}

bool lua_block_end() {
    t_lua_block_deadline = kNoBlock;
    return t_lua_overran;
}

bool lua_block_spent() { return t_lua_overran; }

void lua_loop_guard_hook(lua_State* L, lua_Debug*) {
    const int64_t deadline = t_lua_deadline;
    if (deadline == kNoDeadline) return;
    if (steady_ns() < deadline) return;
    t_lua_overran = true;
    if (t_lua_block_deadline != kNoBlock) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.2f", static_cast<double>(t_lua_block_budget) / 1e6);
        luaL_error(L, "Tovra MIDI Script: call exceeded the block's %s ms budget (potential infinite loop)", ms);
    }
    luaL_error(L, "Tovra MIDI Script: call exceeded %d ms wall-clock budget (potential infinite loop)", 50);
}

// Log rings.

void ScriptLogRing::push(uint8_t level, const char* text) {
    const uint32_t w = write_.load(std::memory_order_relaxed);
    uint32_t r = read_.load(std::memory_order_acquire);
    while (w - r >= kLogRecords - 1) {
        if (read_.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    Record& rec = ring_[w % kLogRecords];
    rec.stamp.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    rec.level = level;
    size_t n = 0;
    if (text)
        while (n < static_cast<size_t>(kLogText) && text[n]) ++n;
    if (n) std::memcpy(rec.text, text, n);
    rec.text[n] = '\0';
    rec.stamp.store(w + 1, std::memory_order_release);
    write_.store(w + 1, std::memory_order_release);
}

int ScriptLogRing::drain(char* buf, int capacity, int written, int* records) {
    const uint32_t w = write_.load(std::memory_order_acquire);
    uint32_t r = read_.load(std::memory_order_acquire);
    int n = written;
    char text[kLogText + 1];
    while (r != w) {
        const Record& rec = ring_[r % kLogRecords];
        const uint32_t s1 = rec.stamp.load(std::memory_order_acquire);
        const uint8_t level = rec.level;
        std::memcpy(text, rec.text, sizeof text);
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint32_t s2 = rec.stamp.load(std::memory_order_relaxed);
        text[kLogText] = '\0';
        const int t = static_cast<int>(std::strlen(text));
        const bool intact = s1 == r + 1 && s2 == s1;
        if (intact && n + t + 2 > capacity) break;
        // The writer may have discarded this record meanwhile: the read count
        // then moved past it and the copy is not used.
        if (!read_.compare_exchange_strong(r, r + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        if (!intact) {
            ++r;
            continue;
        }
        buf[n++] = static_cast<char>(level);
        std::memcpy(buf + n, text, static_cast<size_t>(t));
        n += t;
        buf[n++] = '\0';
        ++*records;
        ++r;
    }
    return n;
}

// The module.

MidiScriptNode::MidiScriptNode() {
    type_id = 365;
    is_anchor = true;
    is_passive = false;
    has_tail = false;
    allocate_ports(0, 1);
    for (auto& ch : sounding)
        for (auto& c : ch) c.store(0, std::memory_order_relaxed);
}

MidiScriptNode::~MidiScriptNode() {
    if (LuaContext* old = live_context.exchange(nullptr, std::memory_order_acq_rel)) graveyard_push(old);
}

void MidiScriptNode::set_param(int index, float value) {
    if (index < 0 || index >= 8 || !std::isfinite(value)) return;
    macros[index].target.store(value, std::memory_order_relaxed);
    macros[index].current = value;
}

void MidiScriptNode::log_push(uint8_t level, const char* text) { log_ring.push(level, text); }
void MidiScriptNode::log_push_compile(uint8_t level, const char* text) { compile_log_ring.push(level, text); }

int MidiScriptNode::log_drain(char* buf, int capacity, int* records) {
    int count = 0;
    int n = 0;
    if (buf && capacity > 0) {
        n = compile_log_ring.drain(buf, capacity, 0, &count);
        n = log_ring.drain(buf, capacity, n, &count);
    }
    if (records) *records = count;
    return n;
}

void MidiScriptNode::run_gc(LuaContext* ctx, int step) {
    lua_gc(ctx->L(), LUA_GCSTEP, std::clamp(step, 1, 256));
}

void MidiScriptNode::gc_step(int step_size) {
    const int step = std::clamp(step_size, 1, 256);
    if (!renderer_active() && g_script_active.load() == 0) {
        if (LuaContext* ctx = live_context.load(std::memory_order_acquire)) run_gc(ctx, step);
        return;
    }
    int cur = gc_request.load(std::memory_order_relaxed);
    while (cur < step && !gc_request.compare_exchange_weak(cur, step, std::memory_order_release)) {
    }
}

void MidiScriptNode::flush_sounding_to_queue() {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    for (int ch = 0; ch < 16; ++ch)
        for (int note = 0; note < 128; ++note) {
            int n = sounding[ch][note].load(std::memory_order_relaxed);
            while (n-- > 0 && q.count < kMidiQueueSize)
                q.push(MidiEvent{static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, 0, 0});
            sounding[ch][note].store(0, std::memory_order_relaxed);
            carried_offs[ch][note] = 0;
        }
    any_carried = false;
}

// The counters change when the note-offs reach the output (send_staged).
void MidiScriptNode::flush_sounding_staged(LuaContext* ctx, bool carry) {
    for (int ch = 0; ch < 16; ++ch)
        for (int note = 0; note < 128; ++note) {
            int n = sounding[ch][note].load(std::memory_order_relaxed);
            while (n-- > 0 && ctx->staged_count < kStagedMax)
                ctx->stage_event(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, 0);
            if (n >= 0 && carry) {
                carried_offs[ch][note] = static_cast<uint8_t>(std::min(255, carried_offs[ch][note] + n + 1));
                any_carried = true;
            }
        }
}

void MidiScriptNode::stage_carried_releases(LuaContext* ctx) {
    if (!any_carried) return;
    any_carried = false;
    for (int ch = 0; ch < 16; ++ch)
        for (int note = 0; note < 128; ++note) {
            int n = std::min<int>(carried_offs[ch][note], sounding[ch][note].load(std::memory_order_relaxed));
            carried_offs[ch][note] = 0;
            while (n-- > 0) {
                if (ctx->staged_count >= kStagedMax) {
                    carried_offs[ch][note] = static_cast<uint8_t>(n + 1);
                    any_carried = true;
                    break;
                }
                ctx->stage_event(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(note), 0, 0);
            }
        }
}

void MidiScriptNode::panic() {
    for (int p = 0; p < kMaxPorts; ++p) {
        midi_in[p].count = 0;
        midi_out[p].count = 0;
    }
    if (LuaContext* ctx = live_context.load(std::memory_order_acquire)) {
        ctx->clear_schedule();
        ctx->staged_count = 0;
    }
    flush_sounding_to_queue();
}

void MidiScriptNode::on_will_remove() { flush_sounding_to_queue(); }

void MidiScriptNode::log_failure(const char* err) {
    block_failed_ = true;
    log_push(kLogError, err);
}

void MidiScriptNode::run_item(LuaContext* ctx, Scheduled* s, int32_t frame) {
    if (s->is_note) {
        ctx->stage_event(s->status, s->data1, s->data2, frame);
    } else if (!s->callback.empty() && !lua_block_spent()) {
        lua_deadline_arm();
        const bool ok = lua_call_ref(ctx->L(), s->callback, LuaArg::None, 0, err_buf_, sizeof err_buf_);
        lua_deadline_clear();
        if (!ok) log_failure(err_buf_);
    }
}

void MidiScriptNode::fire_sample_items(LuaContext* ctx, int frames) {
    const int64_t end = sample_clock + frames;
    int fired = 0;
    // Once the block's budget is spent, what is due waits for the next block
    // (in its order) instead of being dropped unrun.
    while (!ctx->sample_heap.empty() && fired < kMaxFiresPerPass && !lua_block_spent()) {
        Scheduled* top = ctx->sample_heap.front();
        if (top->cancelled) {
            ctx->sched_free(ctx->sample_pop());
            continue;
        }
        if (top->due_sample >= end) break;
        Scheduled* s = ctx->sample_pop();
        const int64_t f = std::clamp<int64_t>(s->due_sample - sample_clock, 0, frames - 1);
        run_item(ctx, s, static_cast<int32_t>(f));
        ctx->sched_free(s);
        ++fired;
    }
    if (fired >= kMaxFiresPerPass) pass_cut_ = true;
}

void MidiScriptNode::fire_beat_items(LuaContext* ctx, int frames) {
    if (!ctx->playing) {
        // The transport just stopped: pending note-offs go out now instead of
        // waiting (possibly for ever) for it to run again.
        if (prev_block_playing) {
            auto& heap = ctx->beat_heap;
            size_t keep = 0;
            for (size_t i = 0; i < heap.size(); ++i) {
                Scheduled* s = heap[i];
                if (s->is_note && !s->cancelled) {
                    ctx->stage_event(s->status, s->data1, s->data2, 0);
                    ctx->sched_free(s);
                } else {
                    heap[keep++] = s;
                }
            }
            heap.resize(keep);
            ctx->rebuild_beat_heap();
        }
        return;
    }
    const double L = (frames / ctx->sample_rate) * (ctx->bpm / 60.0);
    const double T = std::max(frames, 64) / std::max(ctx->samples_per_beat, 1.0);
    const double end = ctx->beat + L;
    int fired = 0;
    while (!ctx->beat_heap.empty() && fired < kMaxFiresPerPass && !lua_block_spent()) {
        Scheduled* top = ctx->beat_heap.front();
        if (top->cancelled) {
            ctx->sched_free(ctx->beat_pop());
            continue;
        }
        if (top->due_beat >= end) break;
        Scheduled* s = ctx->beat_pop();
        if (s->due_beat < ctx->beat - T) {
            // Left behind by a transport jump: a callback is dropped, but a
            // note-off still goes out, at the block start.
            if (s->is_note) ctx->stage_event(s->status, s->data1, s->data2, 0);
            ctx->sched_free(s);
            continue;
        }
        double pos = (std::max(s->due_beat - ctx->beat, 0.0) / L) * frames;
        if (!(pos >= 0.0)) pos = 0.0;
        if (pos > frames - 1) pos = frames - 1;
        run_item(ctx, s, static_cast<int32_t>(pos));
        ctx->sched_free(s);
        ++fired;
    }
    if (fired >= kMaxFiresPerPass) pass_cut_ = true;
}

void MidiScriptNode::send_staged(LuaContext* ctx) {
    MidiEvent* st = ctx->staged;
    const int n = ctx->staged_count;
    for (int i = 1; i < n; ++i) {
        const MidiEvent e = st[i];
        int j = i - 1;
        while (j >= 0 && st[j].frame > e.frame) {
            st[j + 1] = st[j];
            --j;
        }
        st[j + 1] = e;
    }
    MidiQueue& q = midi_out[0];
    q.count = 0;
    for (int i = 0; i < n; ++i) {
        const MidiEvent& e = st[i];
        const int ch = e.status & 0x0F;
        const int note = e.data1 & 0x7F;
        const int type = e.status & 0xF0;
        const bool on = type == 0x90 && e.data2 != 0;
        const bool off = type == 0x80 || (type == 0x90 && e.data2 == 0);
        if (i < kMidiQueueSize) {
            q.events[q.count++] = MidiEvent{e.status, e.data1, e.data2, 0, e.frame};
            std::atomic<uint8_t>& c = sounding[ch][note];
            const uint8_t v = c.load(std::memory_order_relaxed);
            if (on && v < 255) c.store(v + 1, std::memory_order_relaxed);
            if (off && v > 0) c.store(v - 1, std::memory_order_relaxed);
        } else if (off) {
            // Cut by the output limit: released in the next block instead.
            if (carried_offs[ch][note] < 255) ++carried_offs[ch][note];
            any_carried = true;
        }
    }
}

void MidiScriptNode::deliver_events(LuaContext* ctx) {
    MidiQueue& in = midi_in[0];
    if (ctx->on_midi_fn.empty() || in.count <= 0) return;
    const int count = std::min<int>(in.count, kMidiQueueSize);
    for (int i = 0; i < count && !lua_block_spent(); ++i) {
        if (ctx->event_free.empty()) break;
        const uint32_t idx = ctx->event_free.back();
        ctx->event_free.pop_back();
        MidiEventUd& e = ctx->event_pool[idx];
        const MidiEvent& m = in.events[i];
        e.in_use = true;
        e.status = m.status;
        e.data1 = m.data1;
        e.data2 = m.data2;
        e.frame = m.frame;
        e.kind = midi_kind_of(m.status);
        e.beat = std::fma(e.frame / ctx->sample_rate, ctx->bpm / 60.0, ctx->beat);
        lua_deadline_arm();
        const bool ok = lua_call_ref_with_event(ctx->L(), ctx->on_midi_fn, &e, err_buf_, sizeof err_buf_);
        lua_deadline_clear();
        if (e.in_use) {
            e.in_use = false;
            if (idx < kEventPoolSize) ctx->event_free.push_back(idx);
        }
        if (!ok) {
            log_failure(err_buf_);
            break;
        }
    }
}

// Ends a script that overran block after block: what it staged in this block
// is dropped, the notes it left sounding are released, and from now on the
// context only passes out the releases still owed (until a compile).
void MidiScriptNode::stop_script(LuaContext* ctx, bool for_total) {
    ctx->stopped = true;
    ctx->staged_count = 0;
    flush_sounding_staged(ctx);
    char line[kLogText + 1];
    if (for_total) {
        std::snprintf(line, sizeof line,
                      "Tovra MIDI Script: stopped because all scripts together exceeded the block's time budget; "
                      "recompile the script to run it again");
    } else {
        std::snprintf(line, sizeof line,
                      "Tovra MIDI Script: stopped after %d of the last %d blocks over the %.2f ms budget or failing; "
                      "recompile the script to run it again",
                      __builtin_popcount(ctx->overrun_history), kOverrunWindow,
                      static_cast<double>(own_budget_ns_) / 1e6);
    }
    log_push(kLogError, line);
}

void MidiScriptNode::mute_for_total() {
    LuaContext* ctx = live_context.load(std::memory_order_acquire);
    if (ctx && !ctx->stopped) stop_script(ctx, true);
}

void MidiScriptNode::process(int frames, float sample_rate) {
    g_script_active.fetch_add(1);
    g_script_blocks.fetch_add(1);
    // Also when the thread is cancelled inside a script call.
    struct BlockEnd {
        ~BlockEnd() {
            lua_deadline_clear();
            lua_block_end();
            g_script_active.fetch_sub(1, std::memory_order_release);
        }
    } block_end;
    float* out0 = out(0, 0);
    if (out_buffers) std::memset(out0, 0, sizeof(float) * static_cast<size_t>(frames));

    LuaContext* ctx = live_context.load(std::memory_order_acquire);
    if (!ctx) {
        MidiQueue& in = midi_in[0];
        MidiQueue& o = midi_out[0];
        o.count = 0;
        for (int i = 0; i < std::min<int>(in.count, kMidiQueueSize); ++i) o.events[o.count++] = in.events[i];
        in.count = 0;
        return;
    }
    bool first_block = false;
    if (context_swapped.load(std::memory_order_relaxed) && context_swapped.exchange(false, std::memory_order_acq_rel)) {
        ctx = live_context.load(std::memory_order_acquire);
        first_block = true;
    }
    if (const int gc = gc_request.exchange(0, std::memory_order_acquire)) run_gc(ctx, gc);

    if (ctx->stopped) {
        // Nothing of the script runs; the input is dropped and only the
        // releases that did not fit before go out.
        midi_in[0].count = 0;
        ctx->staged_count = 0;
        stage_carried_releases(ctx);
        send_staged(ctx);
        sample_clock += frames;
        last_rate = sample_rate;
        return;
    }

    const double r = sample_rate;
    if (r > 0 && last_rate > 0 && sample_rate != last_rate) {
        for (Scheduled* s : ctx->sample_heap) {
            const double d = static_cast<double>(std::max<int64_t>(s->due_sample - sample_clock, 0));
            s->due_sample = sample_clock + static_cast<int64_t>(std::floor(d * r / last_rate + 0.5));
        }
        ctx->rebuild_sample_heap();
    }

    float tempo = global_bpm.load(std::memory_order_relaxed);
    if (!std::isfinite(tempo)) tempo = 120.0f;
    ctx->bpm = tempo;
    ctx->playing = g_transport_playing.load(std::memory_order_relaxed);
    double beat = g_transport_beat_position.load(std::memory_order_relaxed);
    ctx->beat = std::isfinite(beat) ? beat : 0.0;
    ctx->sample_rate = r > 0 ? r : 44100.0;
    ctx->samples_per_beat = ctx->sample_rate * 60.0 / (tempo > 0 ? tempo : 120.0);
    ctx->now_samples = sample_clock;
    ctx->block_frames = frames;
    ctx->staged_count = 0;

    if (first_block) {
        for (auto& ch : carried_offs) std::memset(ch, 0, sizeof ch);
        any_carried = false;
        flush_sounding_staged(ctx);
    } else {
        stage_carried_releases(ctx);
    }

    for (int i = 0; i < 8; ++i) macro_values[i] = macros[i].target.load(std::memory_order_relaxed);
    ctx->macro_values = macro_values;

    // One budget for every call of the block: a script that loops in one
    // callback cannot run the next ones into it again.
    own_budget_ns_ = lua_block_budget_ns(frames, sample_rate);
    const int64_t left = script_ledger_left_ns();
    const bool capped = left < own_budget_ns_;
    const int64_t block_start = steady_ns();
    lua_block_begin(capped ? left : own_budget_ns_);
    pass_cut_ = false;
    block_failed_ = false;
    lua_State* L = ctx->L();
    if (ctx->playing != last_playing && !ctx->on_transport_fn.empty()) {
        lua_deadline_arm();
        const bool ok =
            lua_call_ref(L, ctx->on_transport_fn, LuaArg::Boolean, ctx->playing ? 1 : 0, err_buf_, sizeof err_buf_);
        lua_deadline_clear();
        if (!ok) log_failure(err_buf_);
        last_playing = ctx->playing;
    }

    deliver_events(ctx);
    midi_in[0].count = 0;

    fire_sample_items(ctx, frames);
    fire_beat_items(ctx, frames);
    prev_block_playing = ctx->playing;

    if (!ctx->on_block_fn.empty() && !lua_block_spent()) {
        lua_deadline_arm();
        const bool ok = lua_call_ref(L, ctx->on_block_fn, LuaArg::Integer, frames, err_buf_, sizeof err_buf_);
        lua_deadline_clear();
        if (!ok) log_failure(err_buf_);
    }

    const bool spent = lua_block_end();
    const int64_t cost = steady_ns() - block_start;
    // Cut short by the scripts' total: the ledger decides; the node's own
    // count takes only what is its own doing.
    const bool overran = (spent && !capped) || pass_cut_ || block_failed_;
    if (spent && capped) {
        script_ledger_charge(this, cost, std::max(last_cost_ns_, cost + 1));
    } else {
        // Over its own budget the node's own count deals with it; the ledger
        // sees it need no more than that budget.
        if (!spent) last_cost_ns_ = cost;
        script_ledger_charge(this, cost, std::min(cost, own_budget_ns_));
    }
    static_assert(kOverrunWindow == 32, "the window is the 32 bits of overrun_history");
    ctx->overrun_history = (ctx->overrun_history << 1) | (overran ? 1u : 0u);
    if (__builtin_popcount(ctx->overrun_history) >= kOverrunBlocksToStop) stop_script(ctx, false);

    send_staged(ctx);

    if (ctx->dropped_notes != 0) {
        char line[kLogText + 1];
        std::snprintf(line, sizeof line,
                      "scheduler full: dropped %u note(s) this block (raise rate / shorten durations)",
                      ctx->dropped_notes);
        log_push(kLogWarn, line);
        ctx->dropped_notes = 0;
    }

    sample_clock += frames;
    last_rate = sample_rate;
}

// Graveyard.

void MidiScriptNode::graveyard_push(LuaContext* ctx) {
    ctx->retired_epoch = g_script_blocks.load();
    graveyard_link(ctx);
}

void MidiScriptNode::graveyard_link(LuaContext* ctx) {
    LuaContext* head = g_context_graveyard.load(std::memory_order_relaxed);
    do {
        ctx->graveyard_next = head;
    } while (!g_context_graveyard.compare_exchange_weak(head, ctx, std::memory_order_release,
                                                          std::memory_order_relaxed));
}

LuaContext* MidiScriptNode::graveyard_take() {
    if (!g_context_graveyard.load(std::memory_order_relaxed)) return nullptr;
    return g_context_graveyard.exchange(nullptr, std::memory_order_acquire);
}

void MidiScriptNode::graveyard_dispose(LuaContext* list) {
    while (list) {
        LuaContext* next = list->graveyard_next;
        const bool idle = g_script_active.load() == 0;
        if (idle || g_script_blocks.load() != list->retired_epoch) {
            delete list;
        } else {
            // A block that began before the retirement may still run it.
            graveyard_link(list);
        }
        list = next;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MidiScriptNode) { return new tovra::MidiScriptNode(); }
