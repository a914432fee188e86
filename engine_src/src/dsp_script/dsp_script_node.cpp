#include "dsp_script/dsp_script_node.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine_globals.h"
#include "engine_graph.h"
#include "node_factory.h"
#include "queries/module_queries.h"
#include "reaper.h"

namespace tovra {

namespace {

// How long a compile waits for the render thread to leave the set it is
// about to rebuild (a block always ends well within this).
constexpr auto kSwapWait = std::chrono::seconds(2);


// Script work between two clock reads, and the most checkpoints between them.
constexpr int64_t kCheckSpacingNs = 10'000;
constexpr int kMaxCheckSpacing = 32;

int64_t wall_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void ScriptBudget::begin(int frames, float sample_rate, int64_t cap_ns) {
    // A node's own budget is the whole of the scripts' total: alone it may
    // spend all of it, beside others what they left.
    const int64_t own = script_ledger_total_ns(frames, sample_rate);
    capped_ = cap_ns < own;
    budget_ns_ = capped_ ? std::max<int64_t>(cap_ns, 0) : own;
    over_ = budget_ns_ <= 0;
    armed_ = true;
    countdown_ = spacing_ = 1;
    last_check_ns_ = wall_ns();
    wall_deadline_ns_ = last_check_ns_ + budget_ns_;
    cpu_start_ns_ = thread_cpu_ns();
}

void ScriptBudget::begin_limit(int64_t ns) {
    capped_ = false;
    budget_ns_ = ns;
    over_ = false;
    armed_ = true;
    countdown_ = spacing_ = 1;
    last_check_ns_ = wall_ns();
    wall_deadline_ns_ = last_check_ns_ + budget_ns_;
    cpu_start_ns_ = thread_cpu_ns();
}

int64_t ScriptBudget::spent_ns() const { return thread_cpu_ns() - cpu_start_ns_; }

bool ScriptBudget::check_clock() {
    const int64_t now = wall_ns();
    // The next read comes after about kCheckSpacingNs of work at the pace of
    // the checkpoints since the last one.
    const int64_t per_checkpoint = std::max<int64_t>((now - last_check_ns_) / spacing_, 1);
    spacing_ = static_cast<int>(std::clamp<int64_t>(kCheckSpacingNs / per_checkpoint, 1, kMaxCheckSpacing));
    countdown_ = spacing_;
    last_check_ns_ = now;
    if (now < wall_deadline_ns_) return true;
    // The wall clock says the budget may be spent; only the thread's own
    // processor time counts.
    const int64_t used = thread_cpu_ns() - cpu_start_ns_;
    if (used >= budget_ns_) {
        over_ = true;
        return false;
    }
    wall_deadline_ns_ = now + (budget_ns_ - used);
    return true;
}

DSPScriptNode::DSPScriptNode() {
    type_id = 360;
    is_poly = true;
    set_a = allocate_set();
    try {
        set_b = allocate_set();
    } catch (...) {
        graveyard_dispose(set_a);
        throw;
    }
    live_set.store(set_a, std::memory_order_release);
}

DSPScriptNode::~DSPScriptNode() {
    // Freeing the voice sets is the next compile call's work, on its thread:
    // this destructor usually runs on the render thread.
    if (set_a) graveyard_push(set_a);
    if (set_b) graveyard_push(set_b);
}

void DSPScriptNode::set_param(int index, float value) {
    if (index < 0 || index >= kScriptMacroSlots || !std::isfinite(value)) return;
    macros[index].set(value);
}

void DSPScriptNode::on_wake(int, float) {}

void DSPScriptNode::panic() {
    if (ready.load(std::memory_order_acquire)) panic_pending.raise();
}

void DSPScriptNode::hold_compiling() {
    if (compiling_holds_++ == 0) compiling.store(true, std::memory_order_release);
}

void DSPScriptNode::release_compiling() {
    if (--compiling_holds_ == 0) compiling.store(false, std::memory_order_release);
}

namespace {

// The background thread's part of a reset: the node is found again by its id
// (it may have gone meanwhile) and kept from removal while it rebuilds.
void reset_job(void* encoded_id) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(encoded_id)) - 1;
    DSPScriptNode* node = nullptr;
    {
        SpinGuard g(g_audio_mutex);
        node = static_cast<DSPScriptNode*>(find_node_of_type(id, {360}));
        if (node) node->hold_compiling();
    }
    if (!node) return;
    node->rebuild_for_reset();
    SpinGuard g(g_audio_mutex);
    node->release_compiling();
}

}  // namespace

void DSPScriptNode::queue_reset() {
    const int id = log_id_.load(std::memory_order_relaxed);
    if (id < 0 || reset_queued_.exchange(true)) return;
    // The job carries the id, not the node: the node may be removed before
    // the job runs. Without the background thread the script keeps its state.
    if (!reaper_queue(&reset_job, reinterpret_cast<void*>(static_cast<intptr_t>(id) + 1))) reset_queued_.store(false);
}

bool DSPScriptNode::rebuild_for_reset() {
    std::lock_guard<std::mutex> lock(build_mutex_);
    reset_queued_.store(false);
    if (!has_source_ || is_muted()) return false;
    if (!wait_for_swap_seen()) return false;
    ScriptVoiceData* idle = live_set.load() == set_a ? set_b : set_a;
    std::string error;
    bool built = false;
    try {
        ScriptResetView view;
        view.sample_rate = last_rate_.load();
        view.voices = last_voices_.load();
        for (int m = 0; m < kScriptMacroSlots; ++m) view.macros[m] = macros[m].get_target();
        view.beat = g_transport_beat_position.load(std::memory_order_relaxed);
        view.playing = g_transport_playing.load(std::memory_order_relaxed) ? 1.0 : 0.0;
        built = build_into(idle, source_lists_, source_init_, source_proc_, error, &view,
                           std::max(view.voices, voice_count()));
    } catch (...) {
        built = false;
    }
    if (!built) {
        growth_refused_.store(true);
        return false;
    }
    live_set.store(idle);
    swap_epoch = blocks_begun.load();
    swapped = true;
    return true;
}

bool DSPScriptNode::wait_for_swap_seen() {
    if (!swapped) return true;
    const auto deadline = std::chrono::steady_clock::now() + kSwapWait;
    while (blocks_begun.load() == swap_epoch && in_block.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool DSPScriptNode::compile(const std::string& mem_csv, const std::string& macro_csv, const std::string& init_code,
                            const std::string& proc_code, char* err_buf, int err_len) {
    auto fail = [&](const std::string& text) {
        copy_error_text(text, err_buf, err_len);
        return false;
    };
    std::lock_guard<std::mutex> lock(build_mutex_);
    if (!wait_for_swap_seen()) return fail("Compile refused: the audio thread is still running the previous script");
    ScriptVoiceData* idle = live_set.load() == set_a ? set_b : set_a;

    ScriptLists lists;
    std::string error;
    if (!parse_script_lists(mem_csv, macro_csv, lists, error)) return fail(error);
    if (!check_reserved_names(lists, error)) return fail(error);
    bool built = false;
    try {
        // Voices only up to what the node plays now; more voices later are
        // built by a reset's rebuild.
        built = build_into(idle, lists, init_code, proc_code, error, nullptr, voice_count());
    } catch (const std::exception& e) {
        error = std::string("Internal compile error: ") + e.what();
    } catch (...) {
        error = "Internal compile error: unknown exception";
    }
    if (!built) return fail(error);

    growth_refused_.store(false);
    has_source_ = true;
    source_lists_ = lists;
    source_init_ = init_code;
    source_proc_ = proc_code;
    live_set.store(idle);
    ready.store(true, std::memory_order_release);
    swap_epoch = blocks_begun.load();
    swapped = true;
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSPScriptNode) { return new tovra::DSPScriptNode(); }
