// DSP Script (type 360): user expressions evaluated once per sample and voice.
// Two sets of 16 script voices: the render thread runs the live one while a
// compile rebuilds the other on the caller's thread and publishes it with one
// atomic store, so a failed compile leaves the running script sounding. A
// reset (panic, audio stop and start, load, host mode, rate change) builds
// the script again the same way on the engine's background thread, so its
// init never runs on the render thread; the script plays on meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "dsp/smoothed_parameter.h"
#include "dsp_script/script_lists.h"
#include "module.h"
#include "render/script_ledger.h"
#include "reset_request.h"

namespace tovra {

// One script voice (variables, memory, functions, compiled expressions);
// defined with the expression library in dsp_script_voice.cpp only.
struct ScriptVoiceData;

constexpr int kScriptVoices = 16;
// What the voices of one compile may take together.
constexpr int64_t kScriptMemoryLimitMb = 512;

// What one DSP Script node may spend on the render thread in one block: the
// scripts' total for the block (half its duration, script_ledger.h) of the
// thread's processor time, less what the scripts before it spent. The loops of a script and the end of every evaluation are checkpoints;
// the clock is read at a spacing that keeps its cost small, and the thread's
// own processor time only when the wall clock says the budget may be spent,
// so time the thread spends preempted is never charged to the script.
class ScriptBudget {
public:
    // Render thread, at the start of the node's block; cap_ns is what is left
    // of all the scripts' total.
    void begin(int frames, float sample_rate, int64_t cap_ns);
    void end() { armed_ = false; }
    // Any thread: a plain limit of processor time from now on (a compile's
    // init run).
    void begin_limit(int64_t ns);
    // Processor time spent since begin.
    int64_t spent_ns() const;
    // The budget of this block was the total's rest, not the node's own.
    bool capped() const { return capped_; }
    // A checkpoint: false once the budget is spent (and from then on until
    // the next begin). Outside a block it always answers true.
    bool check() {
        if (!armed_) return true;
        if (over_) return false;
        if (--countdown_ > 0) return true;
        return check_clock();
    }
    bool over() const { return over_; }

private:
    bool check_clock();

    bool armed_ = false;
    bool over_ = false;
    bool capped_ = false;
    int countdown_ = 1;
    int spacing_ = 1;
    int64_t budget_ns_ = 0;
    int64_t cpu_start_ns_ = 0;
    int64_t wall_deadline_ns_ = 0;
    int64_t last_check_ns_ = 0;
};

// What a reset's init run sees in every voice besides its memory: the
// running script's rate, voice count, macros and transport (a compile's init
// sees the set's variables as they are).
struct ScriptResetView {
    double sample_rate = 0.0;
    int voices = 1;
    double macros[kScriptMacroSlots] = {};
    double beat = 0.0;
    double playing = 0.0;
};

// Why a script is silent until its next compile.
enum class ScriptMute : uint8_t { kNone = 0, kOwnBudget = 1, kTotalBudget = 2 };

class DSPScriptNode : public Module, public ScriptLedgerClient {
public:
    DSPScriptNode();
    ~DSPScriptNode() override;

    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    // Caller's thread with `compiling` raised: builds the idle set and makes
    // it live. False with the reason in err_buf (cut to err_len - 1 bytes).
    bool compile(const std::string& mem_csv, const std::string& macro_csv, const std::string& init_code,
                 const std::string& proc_code, char* err_buf, int err_len);
    // Builds the first `count` voices of a set (the others are left empty
    // and silent); false with the first error in error. With a view (a
    // reset), the init text of voice v sees v, the view's rate, voice count,
    // macros and transport. A script whose voices would take more memory than
    // kScriptMemoryLimitMb together fails before the second voice is built.
    static bool build_into(ScriptVoiceData* voices, const ScriptLists& lists, const std::string& init_code,
                           const std::string& proc_code, std::string& error,
                           const ScriptResetView* view = nullptr, int count = kScriptVoices);
    // Voices the set was built for.
    static int built_voices(const ScriptVoiceData* set);
    // Background thread with `compiling` raised: the reset of a running
    // script, as a compile of its last texts; false when there is none or it
    // no longer builds (the running set then plays on unchanged).
    bool rebuild_for_reset();
    // Under the graph lock: `compiling` stays raised while any holder has it
    // (a compile and a reset's rebuild may overlap).
    void hold_compiling();
    void release_compiling();
    // Reset rebuilds asked for by the render thread and not yet begun.
    bool reset_queued() const { return reset_queued_.load(); }

    // Retired voice sets of all DSP Script modules: take the whole chain
    // (any thread), then free it on the thread that took it.
    static ScriptVoiceData* graveyard_take();
    static void graveyard_dispose(ScriptVoiceData* list);
    static bool graveyard_empty();

    bool is_ready() const { return ready.load(std::memory_order_acquire); }
    // The running script spent its budget in a block and stays silent until
    // the next successful compile.
    bool is_muted() const;
    ScriptMute mute_reason() const;
    // Render thread: all the scripts together spent the block's total and
    // this node needs the most of them.
    void mute_for_total() override;
    // The node id the mute's log line names (set by the compile entry).
    void set_log_id(int id) { log_id_.store(id, std::memory_order_relaxed); }
    // The voice set the render thread runs (tests read its variables).
    ScriptVoiceData* live() const { return live_set.load(std::memory_order_acquire); }
    const ScriptVoiceData* idle_set() const { return live() == set_a ? set_b : set_a; }
    // Variables of voice v of the live set, in their storage order (in1 .. playing).
    static const double* voice_variables(const ScriptVoiceData* set, int v);
    static double voice_scalar(const ScriptVoiceData* set, int v, const std::string& name);

    SmoothedParameter macros[kScriptMacroSlots];

private:
    ScriptVoiceData* allocate_set();
    void mute(ScriptVoiceData* set, ScriptMute why);
    void silence(int frames, int voices);
    static void graveyard_push(ScriptVoiceData* set);
    // Until a block has begun since the last swap, or none is running: the
    // render thread may still read the set a compile is about to rebuild.
    bool wait_for_swap_seen();

    ScriptVoiceData* set_a = nullptr;
    ScriptVoiceData* set_b = nullptr;
    std::atomic<ScriptVoiceData*> live_set{nullptr};
    std::atomic<bool> ready{false};
    ResetRequest panic_pending;
    // Blocks begun, whether one is running, and the count at the last swap.
    std::atomic<uint64_t> blocks_begun{0};
    std::atomic<bool> in_block{false};
    uint64_t swap_epoch = 0;
    bool swapped = false;
    ScriptBudget budget_;
    // One compile or reset rebuild at a time; the texts of the last compile
    // that succeeded.
    std::mutex build_mutex_;
    bool has_source_ = false;
    ScriptLists source_lists_;
    std::string source_init_, source_proc_;
    int compiling_holds_ = 0;  // under the graph lock
    std::atomic<bool> reset_queued_{false};
    std::atomic<float> last_rate_{0.0f};
    std::atomic<int> last_voices_{1};
    // A rebuild for more voices failed: no further one until a compile.
    std::atomic<bool> growth_refused_{false};
    // Render thread: hands a reset to the background thread.
    void queue_reset();
    // Processor time of the last block the script ran whole.
    int64_t last_cost_ns_ = 0;
    std::atomic<int> log_id_{-1};
};

}  // namespace tovra
