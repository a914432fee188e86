// Sequence blobs in, playhead and game state out.
#include <random>

#include "engine_graph.h"
#include "modules/sequencers/auto_lane.h"
#include "modules/sequencers/pattern_seq.h"
#include "modules/sequencers/piano_roll.h"
#include "modules/sequencers/rava.h"
#include "modules/sequencers/sequencers.h"
#include "modules/sequencers/tracker.h"
#include "queries/module_queries.h"
#include "tovra_api.h"

namespace tovra {

namespace seq {

// Opening or reading the device can throw. The catch covers both and takes the next engine seed
// instead, so the caller gets a seed either way.
uint32_t device_seed() {
    try {
        std::random_device rd("/dev/urandom");
        return static_cast<uint32_t>(rd());
    } catch (...) {
        return next_engine_seed();
    }
}

}  // namespace seq

// The casts are unchecked and rest on type_id alone, so each id here must name the class that its
// constructor sets it for. Types 353 and 356 are one class.
void sequencer_update_sequence(Module* m, const float* data, int count) {
    switch (m->type_id) {
        case 350: static_cast<DSP_PianoRoll*>(m)->update_sequence(data, count); break;
        case 353:
        case 356: static_cast<DSP_PatternSeq*>(m)->update_sequence(data, count); break;
        case 357: static_cast<DSP_Tracker*>(m)->update_sequence(data, count); break;
        case 358: static_cast<DSP_Rava*>(m)->update_sequence(data, count); break;
        case 359: static_cast<DSP_AutoLane*>(m)->update_sequence(data, count); break;
        default: break;
    }
}

namespace {

// Type 358 has no entry because it publishes its own Snapshot instead of a SeqUi; the null result
// leaves the caller's outputs at their defaults.
const seq::SeqUi* seq_ui_of(Module* m) {
    switch (m->type_id) {
        case 350: return &static_cast<DSP_PianoRoll*>(m)->ui;
        case 353:
        case 356: return &static_cast<DSP_PatternSeq*>(m)->ui;
        case 357: return &static_cast<DSP_Tracker*>(m)->ui;
        case 359: return &static_cast<DSP_AutoLane*>(m)->ui;
        default: return nullptr;
    }
}

}  // namespace

}  // namespace tovra

using namespace tovra;

TOVRA_API void engine_get_seq_ui_state(int node_id, double* playhead, int* advancing, int* active_pattern) {
    // Defaults go in before the lookup, so an unknown node or one without a SeqUi reads -1 in all
    // three. A stopped sequencer also has playhead -1 but reports advancing 0, which tells the two
    // cases apart.
    if (playhead) *playhead = -1.0;
    if (advancing) *advancing = -1;
    if (active_pattern) *active_pattern = -1;
    // Held past the lookup because the module pointer is used until the last load. The words are
    // loaded separately and relaxed, so nothing orders them against each other.
    SpinGuard g(g_audio_mutex);
    Module* m = find_node(node_id);
    const seq::SeqUi* ui = m ? seq_ui_of(m) : nullptr;
    if (!ui) return;
    if (playhead) *playhead = ui->playhead.load(std::memory_order_relaxed);
    if (advancing) *advancing = ui->advancing.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    if (active_pattern) *active_pattern = ui->active_pattern.load(std::memory_order_relaxed);
}

// Returns 0 and leaves the outputs untouched when the node is not a type 358 module, unlike the -1
// defaults above. Null outputs are skipped.
TOVRA_API int engine_get_rava_state(int node_id, float* ball_x, float* ball_y, float* red_paddle, float* blue_paddle,
                                    int* red_score, int* blue_score, int* game_state) {
    SpinGuard g(g_audio_mutex);
    Module* m = find_node_of_type(node_id, {358});
    if (!m) return 0;
    const DSP_Rava::Snapshot& s = static_cast<DSP_Rava*>(m)->snapshot;
    if (ball_x) *ball_x = s.ball_x.load(std::memory_order_relaxed);
    if (ball_y) *ball_y = s.ball_y.load(std::memory_order_relaxed);
    if (red_paddle) *red_paddle = s.red_x.load(std::memory_order_relaxed);
    if (blue_paddle) *blue_paddle = s.blue_x.load(std::memory_order_relaxed);
    if (red_score) *red_score = s.red_score.load(std::memory_order_relaxed);
    if (blue_score) *blue_score = s.blue_score.load(std::memory_order_relaxed);
    // A DSP_Rava::State value: 0 idle, 1 serve, 2 playing.
    if (game_state) *game_state = s.state.load(std::memory_order_relaxed);
    return 1;
}
