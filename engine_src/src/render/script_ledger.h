// What the script nodes of a patch (DSP Script and MIDI Script) may spend
// together on the render thread in one block: half the block's duration, so
// the other half stays for the rest of the graph, the driver and the other
// programs on the audio server, whatever the scripts are asked to do (in
// blocks of more than 48 frames at 48 kHz; smaller ones give 0.5 ms). Each
// node runs under its own limit capped by what is left of the total; at the
// end of a block in which the total was spent, the nodes that need the most
// are muted, one after the other, until what the others need fits.
#pragma once

#include <cstdint>

namespace tovra {

// A script node the ledger may mute (render thread).
class ScriptLedgerClient {
public:
    virtual void mute_for_total() = 0;

protected:
    ~ScriptLedgerClient() = default;
};

// The share of the block all scripts together may spend. Builds with
// sanitizers or without optimisation run scripts many times slower, so they
// give more (kScriptBudgetScale).
constexpr double kScriptTotalShare = 0.5;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr int64_t kScriptBudgetScale = 20;
#else
constexpr int64_t kScriptBudgetScale = 1;
#endif

// Render thread, around the nodes of a block.
void script_ledger_begin(int frames, float sample_rate);
void script_ledger_end();
// Processor time the scripts may still spend in the running block; a large
// value outside one (a node driven without the block render).
int64_t script_ledger_left_ns();
// The total of a block of this size.
int64_t script_ledger_total_ns(int frames, float sample_rate);
// A node's part of the running block: what it spent, and what it would need
// for a whole block (what it spent; more when it was cut short or skipped,
// from its last whole block; no more than its own budget when it ran over
// that, which its own rule deals with).
void script_ledger_charge(ScriptLedgerClient* node, int64_t spent_ns, int64_t demand_ns);

}  // namespace tovra
