#include "dsp_script/dsp_script_node.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "node_factory.h"

namespace tovra {

namespace {

// How long a compile waits for the render thread to leave the set it is
// about to rebuild (a block always ends well within this).
constexpr auto kSwapWait = std::chrono::seconds(2);

}  // namespace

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
    if (!wait_for_swap_seen()) return fail("Compile refused: the audio thread is still running the previous script");
    ScriptVoiceData* idle = live_set.load() == set_a ? set_b : set_a;

    ScriptLists lists;
    std::string error;
    if (!parse_script_lists(mem_csv, macro_csv, lists, error)) return fail(error);
    if (!check_reserved_names(lists, error)) return fail(error);
    bool built = false;
    try {
        built = build_into(idle, lists, init_code, proc_code, error);
    } catch (const std::exception& e) {
        error = std::string("Internal compile error: ") + e.what();
    } catch (...) {
        error = "Internal compile error: unknown exception";
    }
    if (!built) return fail(error);

    live_set.store(idle);
    ready.store(true, std::memory_order_release);
    swap_epoch = blocks_begun.load();
    swapped = true;
    return true;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSPScriptNode) { return new tovra::DSPScriptNode(); }
