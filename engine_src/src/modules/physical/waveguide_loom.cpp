/*
 * Runs one audio block of a loom. set_model and panic only leave requests, and process acts on
 * them at the start of a block: a reset or a new sample rate first, then a model change, then the
 * parameter rows, then the voices. Each voice row is rendered, skipped as silent, or filled with
 * zeros.
 */
#include "modules/physical/waveguide_loom.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/param_values.h"

namespace tovra {

WaveguideLoom::WaveguideLoom(int type, int gate) {
    type_id = type;
    is_poly = true;
    is_anchor = true;
    reports_activity = true;
    has_tail = false;
    is_passive = false;
    gate_port = gate;
    seed_ = waveguide_seed(this);
}

void WaveguideLoom::set_model(float value) {
    // With rounding, 1.6 gives 2, and 7 is held at 3.
    int m = param_truncate(value + 0.5f);
    m = m < 0 ? 0 : (m > 3 ? 3 : m);
    // Setting the current model again raises no flag, so ringing voices are not cut. The model is
    // stored before the release store of the flag, so a block that sees the flag also sees the new
    // model.
    if (m != model_.load(std::memory_order_relaxed)) {
        model_.store(m, std::memory_order_relaxed);
        model_changed_.store(true, std::memory_order_release);
    }
}

void WaveguideLoom::panic() { reset_.raise(); }

void WaveguideLoom::process(int frames, float sr) {
    const auto reset = [this] {
        reset_all();
        last_sr_ = 0.0f;
        // reset_all has already reset the voices, so a pending model change needs no second pass.
        model_changed_.store(false, std::memory_order_relaxed);
    };
    const auto new_rate = [this, sr] {
        rate_changed(sr);
        for (int v = 0; v < kMaxVoices; ++v) reset_voice(v);
    };
    if (!begin_physical_block(frames, sr, reset_, last_sr_, reset, new_rate)) return;
    if (model_changed_.exchange(false, std::memory_order_acquire))
        for (int v = 0; v < kMaxVoices; ++v) reset_voice(v);
    fill_rows(frames, sr);
    const int model = model_.load(std::memory_order_relaxed);
    const int n = voice_count();
    const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
    // Voices from the voice count up are silent. Only rows an earlier block
    // wrote (a higher polyphony then) need clearing: the others still hold
    // their zero pages, which may be untouched and would fault in here.
    const int written = std::max(n, voices_written_);
    // When the count falls from 8 to 3, rows 3 to 7 are cleared in this block and left alone
    // afterwards.
    voices_written_ = n;
    for (int v = 0; v < written; ++v) {
        const bool render = v < n && (awake(v) || is_voice_internally_active(v));
        if (render) {
            if (skip_silence_ && skip_silent_voice(v, model, frames, sr)) {
                ++silent_blocks_;
                if (float* out = output_row(*this, 0, v)) std::memset(out, 0, bytes);
                continue;
            }
            render_voice(v, model, frames, sr);
        } else if (float* out = output_row(*this, 0, v)) {
            std::memset(out, 0, bytes);
        }
    }
}

}  // namespace tovra
