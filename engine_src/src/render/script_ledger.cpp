#include "render/script_ledger.h"

#include <algorithm>
#include <limits>

namespace tovra {

namespace {

// Script nodes one block keeps account of; more are charged to the total
// but never chosen to be muted.
constexpr int kLedgerEntries = 512;
constexpr int64_t kNoBlock = std::numeric_limits<int64_t>::max() / 4;
// Blocks of a few frames (a host may send them) still give the scripts this
// much, or a single voice's evaluation would not fit.
constexpr int64_t kTotalFloorNs = 500'000;

struct Entry {
    ScriptLedgerClient* node;
    int64_t demand_ns;
};

// The total must have been spent in this many of the last eight blocks
// before a node is muted for it, so that one slow block (a page fault, an
// interrupt) mutes nothing; meanwhile the cap keeps every block in time.
constexpr int kOverBlocksToMute = 3;

struct Ledger {
    bool open = false;
    uint8_t over_history = 0;
    int64_t total_ns = 0;
    int64_t spent_ns = 0;
    int count = 0;
    Entry entries[kLedgerEntries];
};

Ledger g_ledger;  // render thread only

}  // namespace

int64_t script_ledger_total_ns(int frames, float sample_rate) {
    if (!(sample_rate > 0.0f)) return kNoBlock;
    const double block_ns = std::max(frames, 1) * 1e9 / static_cast<double>(sample_rate);
    return std::max(static_cast<int64_t>(block_ns * kScriptTotalShare), kTotalFloorNs) * kScriptBudgetScale;
}

void script_ledger_begin(int frames, float sample_rate) {
    g_ledger.open = true;
    g_ledger.total_ns = script_ledger_total_ns(frames, sample_rate);
    g_ledger.spent_ns = 0;
    g_ledger.count = 0;
}

int64_t script_ledger_left_ns() {
    if (!g_ledger.open) return kNoBlock;
    return g_ledger.total_ns - g_ledger.spent_ns;
}

void script_ledger_charge(ScriptLedgerClient* node, int64_t spent_ns, int64_t demand_ns) {
    if (!g_ledger.open) return;
    g_ledger.spent_ns += std::max<int64_t>(spent_ns, 0);
    if (g_ledger.count < kLedgerEntries)
        g_ledger.entries[g_ledger.count++] = Entry{node, std::max<int64_t>(demand_ns, 0)};
}

void script_ledger_end() {
    Ledger& l = g_ledger;
    l.open = false;
    int64_t need = 0;
    for (int i = 0; i < l.count; ++i) need += l.entries[i].demand_ns;
    l.over_history = static_cast<uint8_t>((l.over_history << 1) | (need > l.total_ns ? 1 : 0));
    if (__builtin_popcount(l.over_history) < kOverBlocksToMute) {
        l.count = 0;
        return;
    }
    // The node that needs the most goes first; the count is small, and a
    // block that mutes anything is rare.
    while (need > l.total_ns && l.count > 0) {
        int worst = 0;
        for (int i = 1; i < l.count; ++i)
            if (l.entries[i].demand_ns > l.entries[worst].demand_ns) worst = i;
        need -= l.entries[worst].demand_ns;
        l.entries[worst].node->mute_for_total();
        l.entries[worst] = l.entries[--l.count];
    }
    l.count = 0;
}

}  // namespace tovra
