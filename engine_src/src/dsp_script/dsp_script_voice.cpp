// The one translation unit that includes the expression library (it compiles
// slowly): the script voice, its seven functions, the build of a voice set,
// the render of a block and the reset. Keep other heavy headers out of here.
#define exprtk_enable_runtime_checks
#include <vtkexprtk/exprtk.hpp>

#include <cxxabi.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dsp/random.h"
#include "dsp/sanitize.h"
#include "dsp_script/dsp_script_node.h"
#include "engine_globals.h"
#include "engine_log.h"

namespace tovra {

namespace {

using symbol_table_t = exprtk::symbol_table<double>;
using expression_t = exprtk::expression<double>;
using parser_t = exprtk::parser<double>;

// Runs one evaluation of a script expression. An exception of the script's
// own gives false; a thread cancellation goes on through, so a cancelled
// render thread ends. The cancellation's unwind carries no exception object,
// so its handler binds a null reference, on purpose: the sanitizer's null
// check stays off in this one function.
__attribute__((no_sanitize("null"))) bool evaluate_guarded(expression_t& expr) {
    try {
        expr.value();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

// Variables of a voice, in storage order.
enum VoiceVar : int {
    kIn1 = 0,          // in1..in4, cv1..cv4: input ports 0..7
    kOut1 = 8,         // out1..out4, out_cv1..out_cv4: output ports 0..7
    kMacro0 = 16,      // eight macro slots, named by the macro list
    kSr = 24,
    kDt,
    kVoice,
    kPolyphony,
    kPi,
    kBeat,
    kPlaying,
    kVoiceVars
};
constexpr int kPortVars = 8;
// Frames a voice renders in one go.
constexpr int kChunk = 64;
constexpr double kPiValue = 3.141592653589793;

// Names of the variables that have one (the macro slots have none).
const char* const kVariableNames[] = {"in1",  "in2",     "in3",     "in4",     "cv1",     "cv2", "cv3", "cv4",
                                      "out1", "out2",    "out3",    "out4",    "out_cv1", "out_cv2",
                                      "out_cv3", "out_cv4"};
const char* const kGlobalNames[] = {"sr", "dt", "v", "polyphony", "pi", "beat", "playing"};

// Seeding of voice v: the same sequence for every node, compile and reset.
constexpr uint64_t kSeedBase = 0x6FECC3EC50DD6918ull;

// What the init texts of one compile (all its voices) may take together.
constexpr int64_t kInitLimitNs = 1'000'000'000;

// A loop in a script ends after this many passes (above the largest array,
// so a loop over a whole memory array still completes).
constexpr uint64_t kMaxLoopIterations = 2ull * kScriptMaxArraySize;

double unit_value(uint64_t* state) {
    const uint64_t z = splitmix64_next(*state);
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

struct FnRandUnit final : exprtk::ifunction<double> {
    FnRandUnit() : exprtk::ifunction<double>(0) {}
    double operator()() override { return unit_value(state); }
    uint64_t* state = nullptr;
};

struct FnRandRange final : exprtk::ifunction<double> {
    FnRandRange() : exprtk::ifunction<double>(2) {}
    double operator()(const double& a, const double& b) override { return std::fma(b - a, unit_value(state), a); }
    uint64_t* state = nullptr;
};

struct FnNoise final : exprtk::ifunction<double> {
    FnNoise() : exprtk::ifunction<double>(0) {}
    double operator()() override { return std::fma(unit_value(state), 2.0, -1.0); }
    uint64_t* state = nullptr;
};

struct FnLerp final : exprtk::ifunction<double> {
    FnLerp() : exprtk::ifunction<double>(3) {}
    double operator()(const double& a, const double& b, const double& t) override { return std::fma(b - a, t, a); }
};

struct FnWrap final : exprtk::ifunction<double> {
    FnWrap() : exprtk::ifunction<double>(2) {}
    double operator()(const double& x, const double& m) override {
        if (m <= 0.0) return 0.0;
        const double r = std::fmod(x, m);
        return r < 0.0 ? r + m : r;
    }
};

struct FnClampUnit final : exprtk::ifunction<double> {
    FnClampUnit() : exprtk::ifunction<double>(1) {}
    double operator()(const double& x) override { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }
};

struct FnChanged final : exprtk::ifunction<double> {
    FnChanged() : exprtk::ifunction<double>(1) {}
    double operator()(const double& x) override {
        const double r = (x > 0.5 && prev <= 0.5) ? 1.0 : 0.0;
        prev = x;
        return r;
    }
    double prev = 0.0;
};

// The subscript of a vector, placed on its nearest element: an index out of
// range, NaN or infinite never reaches memory outside the vector.
struct FnBoundedIndex final : exprtk::ifunction<double> {
    FnBoundedIndex() : exprtk::ifunction<double>(2) {}
    double operator()(const double& i, const double& size) override {
        const double last = size - 1.0;
        if (!(i > 0.0)) return 0.0;
        return i < last ? i : (last > 0.0 ? last : 0.0);
    }
};

// The budget of the block the render thread is running (null elsewhere: a
// compile's init run has none).
__attribute__((tls_model("initial-exec"))) thread_local ScriptBudget* t_budget = nullptr;

// The condition of a while or for loop, asked before every pass: false once
// the block's budget is spent, so every loop of the script ends at once.
struct FnLoopGo final : exprtk::ifunction<double> {
    FnLoopGo() : exprtk::ifunction<double>(1) {}
    double operator()(const double& condition) override {
        ScriptBudget* b = t_budget;
        return !b || b->check() ? condition : 0.0;
    }
};

// The condition of a repeat-until loop: true once the budget is spent.
struct FnLoopStop final : exprtk::ifunction<double> {
    FnLoopStop() : exprtk::ifunction<double>(1) {}
    double operator()(const double& condition) override {
        ScriptBudget* b = t_budget;
        return !b || b->check() ? condition : 1.0;
    }
};

// Ends a loop that runs too long, without an exception.
struct LoopCap final : exprtk::loop_runtime_check {
    LoopCap() {
        loop_set = e_all_loops;
        max_loop_iterations = kMaxLoopIterations;
    }
    void handle_runtime_violation(const violation_context&) override {}
};

}  // namespace

struct ScriptVoiceData {
    ScriptVoiceData() {
        vars[kSr] = 44100.0;
        vars[kPolyphony] = 1.0;
        vars[kPi] = kPiValue;
        voice_parser.register_loop_runtime_check(loop_cap);
    }

    double vars[kVoiceVars] = {};
    std::unordered_map<std::string, double> scalars;
    std::unordered_map<std::string, std::vector<double>> arrays;
    uint64_t rng_state = 0;
    uint64_t rng_seed = 0;
    FnRandUnit fn_rand;
    FnRandRange fn_rand_range;
    FnNoise fn_noise;
    FnLerp fn_lerp;
    FnWrap fn_wrap;
    FnClampUnit fn_clip;
    FnChanged fn_changed;
    FnBoundedIndex fn_index;
    FnLoopGo fn_loop_go;
    FnLoopStop fn_loop_stop;
    LoopCap loop_cap;
    symbol_table_t symbols;
    expression_t init_expr;
    expression_t process_expr;
    parser_t voice_parser;
    uint8_t init_ok = 0;
    uint8_t process_ok = 0;
    // Voice 0 only: the voices the set was built for.
    int built_voices = 0;
    // Voice 0 only: the set's script spent a block's budget (a ScriptMute)
    // and is silent until a compile rebuilds the set.
    std::atomic<uint8_t> muted{0};
    ScriptVoiceData* graveyard_next = nullptr;
};

namespace {

std::atomic<ScriptVoiceData*> g_vdata_graveyard{nullptr};

// The text with each (position, text) insert put in, the later positions
// first so that the earlier ones stay where they were; inserts at one
// position go in in the order they were made.
std::string with_inserts(const std::string& code, std::vector<std::pair<size_t, std::string>>& inserts) {
    if (inserts.empty()) return code;
    std::stable_sort(inserts.begin(), inserts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out = code;
    for (const auto& ins : inserts) out.insert(ins.first, ins.second);
    return out;
}

// Every subscript name[expr] of a vector (the memory arrays, and vectors the
// text declares with var) becomes name[index_fn(expr, name[])]. A literal
// subscript is left alone: the parser checks it against the size itself.
std::string bound_subscripts(const std::string& code, std::vector<std::string> vectors, const std::string& index_fn) {
    if (code.empty()) return code;
    exprtk::lexer::generator lexer;
    if (!lexer.process(code)) return code;
    using token_t = exprtk::lexer::token;
    const size_t n = lexer.size();
    auto is_vector = [&](const std::string& folded) {
        return std::find(vectors.begin(), vectors.end(), folded) != vectors.end();
    };
    std::vector<std::pair<size_t, std::string>> inserts;
    for (size_t i = 0; i + 1 < n; ++i) {
        const token_t& t = lexer[i];
        if (t.type != token_t::e_symbol || lexer[i + 1].type != token_t::e_lsqrbracket) continue;
        const std::string name = fold_case(t.value);
        if (i > 0 && lexer[i - 1].type == token_t::e_symbol && fold_case(lexer[i - 1].value) == "var") {
            if (!is_vector(name)) vectors.push_back(name);
            continue;  // the declaration's size
        }
        if (!is_vector(name)) continue;
        size_t close = i + 2;
        for (int depth = 1; close < n; ++close) {
            if (lexer[close].type == token_t::e_lsqrbracket) ++depth;
            if (lexer[close].type == token_t::e_rsqrbracket && --depth == 0) break;
        }
        if (close >= n || close == i + 2) continue;  // unbalanced, or name[] (the size)
        if (close == i + 3 && lexer[i + 2].type == token_t::e_number) continue;
        inserts.emplace_back(lexer[i + 1].position + 1, index_fn + "(");
        inserts.emplace_back(lexer[close].position, "," + t.value + "[])");
    }
    return with_inserts(code, inserts);
}

// Every loop asks the budget before each pass: the conditions of while and
// for become go(condition) (a for without one gets go(1)), and the condition
// of repeat-until becomes stop(condition).
std::string guard_loops(const std::string& code, const std::string& go, const std::string& stop) {
    if (code.empty()) return code;
    exprtk::lexer::generator lexer;
    if (!lexer.process(code)) return code;
    using token_t = exprtk::lexer::token;
    const size_t n = lexer.size();
    auto opens = [&](size_t k) {
        const auto t = lexer[k].type;
        return t == token_t::e_lbracket || t == token_t::e_lsqrbracket || t == token_t::e_lcrlbracket;
    };
    auto closes = [&](size_t k) {
        const auto t = lexer[k].type;
        return t == token_t::e_rbracket || t == token_t::e_rsqrbracket || t == token_t::e_rcrlbracket;
    };
    std::vector<std::pair<size_t, std::string>> inserts;
    for (size_t i = 0; i + 1 < n; ++i) {
        const token_t& t = lexer[i];
        if (t.type != token_t::e_symbol || lexer[i + 1].type != token_t::e_lbracket) continue;
        const std::string word = fold_case(t.value);
        const bool is_for = word == "for";
        if (!is_for && word != "while" && word != "until") continue;
        size_t close = i + 1;
        for (int depth = 0; close < n; ++close) {
            if (opens(close)) ++depth;
            if (closes(close) && --depth == 0) break;
        }
        if (close >= n || close == i + 2) continue;  // unbalanced or empty: the parser reports it
        if (!is_for) {
            inserts.emplace_back(lexer[i + 1].position + 1, (word == "while" ? go : stop) + "(");
            inserts.emplace_back(lexer[close].position, ")");
            continue;
        }
        // The header's two semicolons (the lexer gives ';' the end-of-expression type).
        size_t semi[2] = {0, 0};
        int found = 0;
        int depth = 0;
        for (size_t j = i + 2; j < close && found < 2; ++j) {
            if (opens(j)) ++depth;
            else if (closes(j)) --depth;
            else if (depth == 0 && lexer[j].type == token_t::e_eof && lexer[j].value == ";") semi[found++] = j;
        }
        if (found < 2) continue;
        if (semi[1] == semi[0] + 1) {
            inserts.emplace_back(lexer[semi[1]].position, go + "(1)");
        } else {
            inserts.emplace_back(lexer[semi[0]].position + 1, go + "(");
            inserts.emplace_back(lexer[semi[1]].position, ")");
        }
    }
    return with_inserts(code, inserts);
}

// Every statement at the top of the process text, but its declarations, runs
// only while the budget lasts: `s;` becomes `if (go(1)) { s; 0 };` (the block
// ends in a scalar whatever s gives, a vector included). A block whose
// budget is spent then leaves its evaluation after the statement that spent
// it, however long the text (a statement over a whole array takes well under
// a block). Declarations stay where they are, so the names they bring stay
// visible to the statements after them.
std::string guard_statements(const std::string& code, const std::string& go) {
    if (code.empty()) return code;
    exprtk::lexer::generator lexer;
    if (!lexer.process(code)) return code;
    using token_t = exprtk::lexer::token;
    const size_t n = lexer.size();
    std::vector<std::pair<size_t, std::string>> inserts;
    size_t first = 0;  // the statement's first token
    int depth = 0;
    // A line break before the block's end: a line comment may end the text.
    auto close_statement = [&](size_t end_token, size_t end_pos) {
        if (end_token > first && first < n) {
            const token_t& t = lexer[first];
            const bool declaration = t.type == token_t::e_symbol && fold_case(t.value) == "var";
            if (!declaration) {
                inserts.emplace_back(t.position, "if (" + go + "(1)) { ");
                inserts.emplace_back(end_pos, "\n; 0 }");
            }
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const token_t& t = lexer[i];
        const auto k = t.type;
        if (k == token_t::e_lbracket || k == token_t::e_lsqrbracket || k == token_t::e_lcrlbracket) ++depth;
        else if (k == token_t::e_rbracket || k == token_t::e_rsqrbracket || k == token_t::e_rcrlbracket) --depth;
        else if (depth == 0 && k == token_t::e_eof && t.value == ";") {
            close_statement(i, t.position);
            first = i + 1;
        }
        if (depth < 0) return code;  // unbalanced: the parser reports it
    }
    if (depth != 0) return code;
    // The last statement when no semicolon ends it.
    size_t end = n;
    while (end > first && lexer[end - 1].type == token_t::e_eof && lexer[end - 1].value != ";") --end;
    if (end > first) close_statement(end, code.size());
    return with_inserts(code, inserts);
}

// Names for the functions the build adds to a script (the bounds function and
// the two loop guards) that no list entry takes and no symbol of either text
// uses.
struct HelperNames {
    std::string index, go, stop;
};

HelperNames free_helper_names(const ScriptLists& lists, const std::string& a, const std::string& b) {
    std::vector<std::string> taken;
    for (const auto& s : lists.scalars) taken.push_back(fold_case(s.first));
    for (const auto& s : lists.arrays) taken.push_back(fold_case(s.first));
    for (const auto& s : lists.macros) taken.push_back(fold_case(s.first));
    for (const std::string* text : {&a, &b}) {
        exprtk::lexer::generator lexer;
        lexer.process(*text);
        for (size_t i = 0; i < lexer.size(); ++i)
            if (lexer[i].type == exprtk::lexer::token::e_symbol) taken.push_back(fold_case(lexer[i].value));
    }
    auto pick = [&](const std::string& base) {
        std::string name = base;
        for (int k = 1; std::find(taken.begin(), taken.end(), name) != taken.end(); ++k)
            name = base + std::to_string(k);
        taken.push_back(name);
        return name;
    };
    HelperNames names;
    names.index = pick("bounded_index");
    names.go = pick("loop_go");
    names.stop = pick("loop_stop");
    return names;
}

std::string first_diagnostic(const char* what, parser_t& parser) {
    std::string text = what;
    if (parser.error_count() > 0) text += ": " + parser.get_error(0).diagnostic;
    return text;
}

// An output variable at its port: NaN, infinities and values beyond the float
// range give 0.
float port_value(double value) {
    return std::fabs(value) <= static_cast<double>(FLT_MAX) ? static_cast<float>(value) : 0.0f;
}

}  // namespace

ScriptVoiceData* DSPScriptNode::allocate_set() { return new ScriptVoiceData[kScriptVoices]; }

void DSPScriptNode::graveyard_push(ScriptVoiceData* set) {
    ScriptVoiceData* head = g_vdata_graveyard.load(std::memory_order_relaxed);
    do {
        set->graveyard_next = head;
    } while (!g_vdata_graveyard.compare_exchange_weak(head, set, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

ScriptVoiceData* DSPScriptNode::graveyard_take() {
    if (!g_vdata_graveyard.load(std::memory_order_relaxed)) return nullptr;
    return g_vdata_graveyard.exchange(nullptr, std::memory_order_acquire);
}

void DSPScriptNode::graveyard_dispose(ScriptVoiceData* list) {
    while (list) {
        ScriptVoiceData* next = list->graveyard_next;
        delete[] list;
        list = next;
    }
}

bool DSPScriptNode::graveyard_empty() { return g_vdata_graveyard.load(std::memory_order_acquire) == nullptr; }

int DSPScriptNode::built_voices(const ScriptVoiceData* set) { return set[0].built_voices; }

namespace {

// Bytes the process holds from the heap (all threads; a compile runs while
// others allocate little). Under AddressSanitizer its own allocator serves
// the heap, and mallinfo2 knows nothing of it.
int64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks) + static_cast<int64_t>(m.hblkhd);
#endif
}

// A voice left empty: its memory goes, it renders nothing.
void empty_voice(ScriptVoiceData& d) {
    d.init_ok = d.process_ok = 0;
    d.init_expr = expression_t();
    d.process_expr = expression_t();
    d.symbols.clear();
    d.arrays.clear();
    d.scalars.clear();
}

}  // namespace

const double* DSPScriptNode::voice_variables(const ScriptVoiceData* set, int v) { return set[v].vars; }

double DSPScriptNode::voice_scalar(const ScriptVoiceData* set, int v, const std::string& name) {
    const auto it = set[v].scalars.find(name);
    return it == set[v].scalars.end() ? std::nan("") : it->second;
}

bool DSPScriptNode::build_into(ScriptVoiceData* voices, const ScriptLists& lists, const std::string& init_code,
                               const std::string& proc_code, std::string& error, const ScriptResetView* view,
                               int count) {
    count = std::clamp(count, 1, kScriptVoices);
    for (int v = 0; v < kScriptVoices; ++v) empty_voice(voices[v]);
    voices[0].built_voices = 0;
    const int64_t heap_before = heap_in_use();
    // What the first voice took, times the voices to build, against the limit;
    // over it, the compile fails with what the script needs.
    auto over_memory_limit = [&](int voices_to_build) {
        const int64_t mb =
            (std::max<int64_t>(heap_in_use() - heap_before, 0) * voices_to_build + (1 << 20) - 1) >> 20;
        if (mb <= kScriptMemoryLimitMb) return false;
        empty_voice(voices[0]);
        error = "Compile Error: the script needs " + std::to_string(mb) + " MB, the limit is " +
                std::to_string(kScriptMemoryLimitMb) + " MB";
        return true;
    };
    std::vector<std::string> vectors;
    for (const auto& a : lists.arrays) vectors.push_back(fold_case(a.first));
    const HelperNames helpers = free_helper_names(lists, init_code, proc_code);
    const std::string init_text =
        guard_loops(bound_subscripts(init_code, vectors, helpers.index), helpers.go, helpers.stop);
    const std::string proc_text = guard_statements(
        guard_loops(bound_subscripts(proc_code, vectors, helpers.index), helpers.go, helpers.stop), helpers.go);
    voices[0].muted.store(0, std::memory_order_relaxed);

    bool recorded = false;
    auto record = [&](const std::string& text) {
        if (recorded) return;
        error = text;
        recorded = true;
    };
    // The init texts of all voices together run under one time limit: their
    // loops end once it is spent and the compile fails.
    ScriptBudget init_budget;
    init_budget.begin_limit(kInitLimitNs);
    struct BudgetScope {
        ScriptBudget* saved = t_budget;
        ~BudgetScope() { t_budget = saved; }
    } budget_scope;
    t_budget = &init_budget;
    for (int v = 0; v < count; ++v) {
        ScriptVoiceData& d = voices[v];
        // The first voice shows what each takes.
        if (v == 1 && !recorded && over_memory_limit(count)) return false;
        try {
            d.symbols.clear();
            d.scalars.clear();
            d.arrays.clear();
            for (const auto& [name, value] : lists.scalars) {
                double& slot = d.scalars[name];
                slot = value;
                if (!d.symbols.add_variable(name, slot)) {
                    error = "internal: @memory var '" + name + "' failed to register";
                    return false;
                }
            }
            for (const auto& [name, size] : lists.arrays) {
                std::vector<double>& storage = d.arrays[name];
                storage.assign(static_cast<size_t>(size), 0.0);
                if (!d.symbols.add_vector(name, storage)) {
                    error = "internal: @memory array '" + name + "' failed to register";
                    return false;
                }
            }
            for (const auto& [name, slot] : lists.macros) {
                if (!d.symbols.add_variable(name, d.vars[kMacro0 + slot])) {
                    error = "internal: @param '" + name + "' failed to register";
                    return false;
                }
            }
            for (int i = 0; i < 2 * kPortVars; ++i) d.symbols.add_variable(kVariableNames[i], d.vars[i]);
            for (int i = 0; i < kVoiceVars - kSr; ++i) d.symbols.add_variable(kGlobalNames[i], d.vars[kSr + i]);

            const uint64_t s = kSeedBase + static_cast<uint64_t>(v) * kSplitMixGamma;
            d.rng_seed = d.rng_state = s ^ kSplitMixGamma;
            d.fn_rand.state = d.fn_rand_range.state = d.fn_noise.state = &d.rng_state;
            d.fn_changed.prev = 0.0;
            d.symbols.add_function("rand", d.fn_rand);
            d.symbols.add_function("rand_range", d.fn_rand_range);
            d.symbols.add_function("noise", d.fn_noise);
            d.symbols.add_function("lerp", d.fn_lerp);
            d.symbols.add_function("wrap", d.fn_wrap);
            d.symbols.add_function("clip", d.fn_clip);
            d.symbols.add_function("changed", d.fn_changed);
            d.symbols.add_function(helpers.index, d.fn_index);
            d.symbols.add_function(helpers.go, d.fn_loop_go);
            d.symbols.add_function(helpers.stop, d.fn_loop_stop);

            if (view) {
                std::fill(d.vars, d.vars + 2 * kPortVars, 0.0);
                std::copy(view->macros, view->macros + kScriptMacroSlots, d.vars + kMacro0);
                if (view->sample_rate > 0.0) {
                    d.vars[kSr] = view->sample_rate;
                    d.vars[kDt] = 1.0 / view->sample_rate;
                }
                d.vars[kVoice] = static_cast<double>(v);
                d.vars[kPolyphony] = static_cast<double>(view->voices);
                d.vars[kBeat] = view->beat;
                d.vars[kPlaying] = view->playing;
            }
            d.init_expr.register_symbol_table(d.symbols);
            d.process_expr.register_symbol_table(d.symbols);

            if (init_text.empty()) {
                d.init_ok = 1;
            } else {
                d.init_ok = d.voice_parser.compile(init_text, d.init_expr) ? 1 : 0;
                if (!d.init_ok) {
                    record(first_diagnostic("Init Error", d.voice_parser));
                    continue;
                }
                bool crashed = false;
                try {
                    d.init_expr.value();
                } catch (...) {
                    crashed = true;
                }
                if (crashed) {
                    d.init_ok = 0;
                    record("Init evaluation crashed");
                    continue;
                }
                if (init_budget.over()) {
                    d.init_ok = 0;
                    record("Init Error: the init text ran longer than the " + std::to_string(kInitLimitNs / 1'000'000) +
                           " ms limit");
                    return false;
                }
            }
            if (proc_text.empty()) {
                d.process_ok = 1;
            } else {
                d.process_ok = d.voice_parser.compile(proc_text, d.process_expr) ? 1 : 0;
                if (!d.process_ok) record(first_diagnostic("Process Error", d.voice_parser));
            }
        } catch (const std::exception& e) {
            d.init_ok = d.process_ok = 0;
            record(std::string("Internal compile error: ") + e.what());
        } catch (...) {
            d.init_ok = d.process_ok = 0;
            record("Internal compile error: unknown exception");
        }
    }
    if (!recorded && count == 1 && over_memory_limit(1)) return false;
    if (!recorded) voices[0].built_voices = count;
    return !recorded;
}

bool DSPScriptNode::is_muted() const { return live()[0].muted.load(std::memory_order_relaxed) != 0; }

ScriptMute DSPScriptNode::mute_reason() const {
    return static_cast<ScriptMute>(live()[0].muted.load(std::memory_order_relaxed));
}

void DSPScriptNode::mute(ScriptVoiceData* set, ScriptMute why) {
    if (set[0].muted.load(std::memory_order_relaxed)) return;
    set[0].muted.store(static_cast<uint8_t>(why), std::memory_order_relaxed);
    char line[kRtLogTextBytes] = {};
    if (why == ScriptMute::kTotalBudget) {
        std::snprintf(line, sizeof line,
                      "DSP Script node %d was muted: all scripts together exceeded the block's time budget",
                      log_id_.load(std::memory_order_relaxed));
    } else {
        std::snprintf(line, sizeof line, "DSP Script node %d exceeded its time budget and was muted",
                      log_id_.load(std::memory_order_relaxed));
    }
    rt_log_push(line, 2);
}

void DSPScriptNode::mute_for_total() {
    if (ScriptVoiceData* set = live_set.load()) mute(set, ScriptMute::kTotalBudget);
}

void DSPScriptNode::silence(int frames, int voices) {
    if (!out_buffers || frames < 1) return;
    const int rows = std::min<int>(kPortVars, static_cast<int>(num_outputs));
    for (int v = 0; v < voices; ++v)
        for (int p = 0; p < rows; ++p) std::fill(out(p, v), out(p, v) + frames, 0.0f);
}

void DSPScriptNode::process(int frames, float sample_rate) {
    // The block counters tell a compile when the set it swapped out is free.
    in_block.store(true);
    blocks_begun.fetch_add(1);
    struct BlockEnd {
        std::atomic<bool>& flag;
        ScriptBudget& budget;
        ~BlockEnd() {
            t_budget = nullptr;
            budget.end();
            flag.store(false);
        }
    } block_end{in_block, budget_};

    if (!ready.load(std::memory_order_acquire)) return;
    ScriptVoiceData* set = live_set.load();
    if (!set) return;
    const int voices = voice_count();
    frames = std::min(frames, kMaxFrames);
    if (set[0].muted.load(std::memory_order_relaxed)) {
        // Until a compile replaces the script: silence, and no reset runs it.
        panic_pending.take();
        silence(frames, voices);
        return;
    }
    last_rate_.store(sample_rate, std::memory_order_relaxed);
    last_voices_.store(voices, std::memory_order_relaxed);
    // More voices than the set was built for: the rebuild adds them; until
    // then they are silent.
    if (voices > set[0].built_voices && !growth_refused_.load(std::memory_order_relaxed)) queue_reset();
    // A reset is built again off this thread; the script plays on until the
    // rebuilt set takes its place.
    if (panic_pending.take()) queue_reset();
    budget_.begin(frames, sample_rate, script_ledger_left_ns());
    t_budget = &budget_;
    // Over its budget: its own is spent and it is muted; or the scripts'
    // total ran out, and it is silent for this block while the ledger
    // decides which nodes to mute.
    auto stop_here = [&] {
        const int64_t spent = budget_.spent_ns();
        if (budget_.capped()) {
            script_ledger_charge(this, spent, std::max(last_cost_ns_, spent + 1));
        } else {
            script_ledger_charge(this, spent, std::min(spent, script_ledger_total_ns(frames, sample_rate)));
            mute(set, ScriptMute::kOwnBudget);
        }
        silence(frames, voices);
    };
    if (budget_.over()) {
        stop_here();
        return;
    }

    const double sr = static_cast<double>(sample_rate);
    double beat = g_transport_beat_position.load(std::memory_order_relaxed);
    const bool running = g_transport_playing.load(std::memory_order_relaxed);
    const double playing = running ? 1.0 : 0.0;
    const double beat_step =
        running ? (static_cast<double>(global_bpm.load(std::memory_order_relaxed)) / 60.0) / sr : 0.0;
    if (frames < 1) return;
    struct Charge {
        DSPScriptNode* node;
        bool whole = true;
        ~Charge() {
            if (!whole) return;
            const int64_t spent = node->budget_.spent_ns();
            node->last_cost_ns_ = spent;
            script_ledger_charge(node, spent, spent);
        }
    } charge{this};
    const double dt = 1.0 / sr;
    const float coef = smoothing_coef(sample_rate);
    // Ports this node has rows for (the graph may give it fewer than eight).
    const int in_rows = in_buffers ? std::min<int>(kPortVars, static_cast<int>(num_inputs)) : 0;
    const int out_rows = out_buffers ? std::min<int>(kPortVars, static_cast<int>(num_outputs)) : 0;

    // Frame by frame the macros glide and the beat steps once for every voice;
    // the voices share nothing else, so each voice runs a whole chunk at a
    // time on contiguous copies of its port rows (the rows of one frame lie
    // on the same cache set, which per-frame access would keep missing).
    for (int i0 = 0; i0 < frames; i0 += kChunk) {
        const int n = std::min(kChunk, frames - i0);
        double macro[kChunk][kScriptMacroSlots];
        double beats[kChunk];
        for (int j = 0; j < n; ++j) {
            for (int m = 0; m < kScriptMacroSlots; ++m) {
                macros[m].prepare(sample_rate, coef);
                macro[j][m] = static_cast<double>(macros[m].advance());
            }
            beats[j] = beat;
            beat += beat_step;
        }
        for (int v = 0; v < voices; ++v) {
            ScriptVoiceData& d = set[v];
            if (!d.process_ok) continue;
            float in_rows_local[kPortVars][kChunk];
            float out_rows_local[kPortVars][kChunk];
            for (int p = 0; p < kPortVars; ++p) {
                if (p < in_rows) {
                    const float* src = in(p, v) + i0;
                    for (int j = 0; j < n; ++j) in_rows_local[p][j] = finite_or_zero(src[j]);
                } else {
                    std::fill(in_rows_local[p], in_rows_local[p] + n, 0.0f);
                }
            }
            double* x = d.vars;
            for (int j = 0; j < n; ++j) {
                for (int p = 0; p < kPortVars; ++p) x[kIn1 + p] = static_cast<double>(in_rows_local[p][j]);
                std::fill(x + kOut1, x + kOut1 + kPortVars, 0.0);
                std::copy(macro[j], macro[j] + kScriptMacroSlots, x + kMacro0);
                x[kSr] = sr;
                x[kDt] = dt;
                x[kVoice] = static_cast<double>(v);
                x[kPolyphony] = static_cast<double>(voices);
                x[kPi] = kPiValue;
                x[kBeat] = beats[j];
                x[kPlaying] = playing;
                if (!evaluate_guarded(d.process_expr)) std::fill(x + kOut1, x + kOut1 + kPortVars, 0.0);
                if (!budget_.check()) {
                    // Spent: the script is silent from here on, this whole block included.
                    charge.whole = false;
                    stop_here();
                    return;
                }
                for (int p = 0; p < kPortVars; ++p) out_rows_local[p][j] = port_value(x[kOut1 + p]);
            }
            for (int p = 0; p < out_rows; ++p) std::copy(out_rows_local[p], out_rows_local[p] + n, out(p, v) + i0);
        }
    }
}

}  // namespace tovra
