/*
 * Gives each voice one gain per channel and moves those gains toward a selected channel, picked
 * per frame from the knob or the Mod inlet. In 1xN the gains scale one source into the outlets, in
 * Nx1 they weight the sources of a single sum. A new pick takes effect at once, except in Nx1 with
 * a fade, where it must first survive a hold counted in blocks. VoiceState carries selection, hold
 * and gains from block to block; on_wake and panic clear it, so the next frame rendered picks
 * afresh.
 */
#include "modules/mixers/nxn_switch.h"

#include <cmath>

#include "dsp/param_values.h"
#include "node_factory.h"

namespace tovra {

namespace {

// The Mod inlet follows the channel inlets: 1xN after In (or L, R), Nx1 after the N sources.
inline int mod_inlet(bool nx1, bool stereo, int n) { return nx1 ? (stereo ? 2 * n : n) : (stereo ? 2 : 1); }

}  // namespace

NxNSwitch::NxNSwitch(int type) {
    type_id = type;
    is_poly = true;
    // Matches mod_inlet for the default shape, 1xN Mono, where the single source is inlet 0.
    mod_port = 1;
}

void NxNSwitch::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kSelected: selected_.store(value, std::memory_order_relaxed); break;
    case kType:
        type_.store(param_nearest(value), std::memory_order_relaxed);
        recompute_mod_port();
        break;
    case kMode:
        mode_.store(param_nearest(value), std::memory_order_relaxed);
        recompute_mod_port();
        break;
    case kCount: {
        const int r = param_nearest(value);
        // Menu positions 0..5 mean 2..7 channels; larger ones stay at 7 and negative ones give 2,
        // so the count fits the gain array.
        count_.store(r < 0 ? 2 : (r <= 5 ? r + 2 : kMaxChannels), std::memory_order_relaxed);
        recompute_mod_port();
        break;
    }
    case kFade: fade_ms_.store(value < 0.0f ? 0.0f : value, std::memory_order_relaxed); break;
    default: break;
    }
}

// Must run after each change of type, mode or count, since all three move the inlet. Nx1 Stereo
// with 3 channels has sources on 0..5 and Mod on 6; the same in Mono has Mod on 3.
void NxNSwitch::recompute_mod_port() {
    const bool nx1 = type_.load(std::memory_order_relaxed) != 0;
    const bool stereo = mode_.load(std::memory_order_relaxed) == 1;
    const int n = count_.load(std::memory_order_relaxed);
    mod_port = mod_inlet(nx1, stereo, n);
}

// A selection of -1 makes the next rendered frame open its channel at full gain instead of fading
// in from these zeros.
void NxNSwitch::reset_voice(int voice) {
    VoiceState& s = voices_[voice];
    s.selection = -1;
    s.pending = -1;
    s.hold_off = 0;
    for (float& g : s.gain) g = 0.0f;
    s.settled = false;
}

void NxNSwitch::on_wake(int voice, float) {
    if (voice >= 0 && voice < kMaxVoices) reset_voice(voice);
}

void NxNSwitch::panic() { reset_.raise(); }

void NxNSwitch::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    if (frames < 1) return;
    if (reset_.take())
        for (int v = 0; v < kMaxVoices; ++v) reset_voice(v);
    const bool nx1 = type_.load(std::memory_order_relaxed) != 0;
    const bool stereo = mode_.load(std::memory_order_relaxed) == 1;
    const int n = count_.load(std::memory_order_relaxed);
    const float fade = fade_ms_.load(std::memory_order_relaxed);
    // Gain change per frame: 10 ms at 48000 Hz gives 1/480, a full fade in about 480 frames.
    // Without a fade or a valid rate the step is 1, which completes any move in one frame.
    const float step = (sample_rate > 0.0f && fade > 0.0f) ? 1.0f / (fade * 0.001f * sample_rate) : 1.0f;
    const bool mod_selects = mod_input_wired();
    const int mod_in = mod_inlet(nx1, stereo, n);

    int knob = param_nearest(selected_.load(std::memory_order_relaxed));
    // The stored knob value may exceed the current count: position 6 with 3 channels selects
    // channel 2.
    knob = knob < 0 ? 0 : (knob > n - 1 ? n - 1 : knob);
    const float bins = static_cast<float>(n);

    const int voices = voice_count();
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        VoiceState& st = voices_[v];
        // The hold counts blocks, not frames. A pick made during one block sets it to 2, the next
        // block lowers it to 1, and the one after reaches 0 and starts the crossfade.
        if (st.hold_off >= 1) {
            --st.hold_off;
            if (st.hold_off == 0 && st.pending >= 0) {
                st.selection = st.pending;
                st.pending = -1;
                st.settled = false;
            }
        }

        // Settled on the channel every frame picks, with silent sources: the
        // gains stay, every written outlet is gain x 0 (+0.0f).
        if (st.settled && st.selection >= 0 && (!mod_selects || input_row_known_zero(*this, mod_in, v)) &&
            st.selection == (mod_selects ? 0 : knob)) {
            // In Nx1 the Mod index equals the number of source inlets before it, so it doubles as
            // their count.
            const int sources = nx1 ? mod_in : (stereo ? 2 : 1);
            const bool quiet = input_rows_known_zero(*this, sources, v);
            if (quiet) {
                // The frame loop would cancel a waiting pick here, as every frame agrees with the
                // selection. Skipping the loop must do the same, or the old pick would apply
                // later.
                if (nx1 && fade > 0.0f) {
                    st.pending = -1;
                    st.hold_off = 0;
                }
                silent_.write(*this, v, nx1 ? (stereo ? 2 : 1) : (stereo ? 2 * n : n), frames);
                continue;
            }
        }
        silent_.forget(v);
        const float* mod = input_row(*this, mod_in, v);
        const float* in[2 * kMaxChannels];
        float* out[2 * kMaxChannels] = {};
        if (nx1) {
            // All rows are fetched whatever the count, because the sum below runs over all seven
            // gains.
            for (int p = 0; p < 2 * kMaxChannels; ++p) in[p] = input_row(*this, p, v);
            out[0] = output_row(*this, 0, v);
            out[1] = stereo ? output_row(*this, 1, v) : nullptr;
        } else {
            in[0] = input_row(*this, 0, v);
            // Used as the right source in Stereo; in Mono this row is the Mod inlet and is not
            // read through in[1].
            in[1] = input_row(*this, 1, v);
            for (int j = 0; j < n; ++j) {
                out[stereo ? 2 * j : j] = output_row(*this, stereo ? 2 * j : j, v);
                if (stereo) out[2 * j + 1] = output_row(*this, 2 * j + 1, v);
            }
        }

        for (int i = 0; i < frames; ++i) {
            int k = knob;
            if (mod_selects) {
                // The range 0..1 is cut into n equal bins: with 4 channels 0.5 gives 2, and 1.0
                // gives 4, which the last test lowers to 3. Limiting with fmin before the cast
                // keeps a huge or infinite value within int range.
                const float pos = mod[i] * bins;
                k = pos >= 1.0f ? static_cast<int>(std::fmin(pos, bins)) : 0;  // NaN and below 1 pick the first
                if (k > n - 1) k = n - 1;
            }

            if (st.selection < 0) {
                st.selection = k;
                st.pending = -1;
                st.hold_off = 0;
                for (int j = 0; j < kMaxChannels; ++j) st.gain[j] = j == k ? 1.0f : 0.0f;
                st.settled = true;
            } else if (!nx1) {
                // In 1xN the target can change on any frame; the gains then ramp from wherever
                // they stand.
                if (k != st.selection) {
                    st.selection = k;
                    st.settled = false;
                }
            } else if (!(fade > 0.0f)) {
                if (k != st.selection) {
                    st.selection = k;
                    for (int j = 0; j < kMaxChannels; ++j) st.gain[j] = j == k ? 1.0f : 0.0f;
                    st.settled = true;
                }
            } else if (k == st.selection) {
                // Returning to the current channel drops the waiting pick, so a brief excursion
                // leaves no trace.
                st.pending = -1;
                st.hold_off = 0;
            } else if (k != st.pending) {
                // Each different pick restarts the hold, so a control that keeps moving does not
                // switch until it stays put.
                st.pending = k;
                st.hold_off = 2;
            }

            // Opening and closing gains move by the same step, so a fade from one fully open
            // channel keeps a sum of about 1. The flag is set on the first frame where no gain
            // moves, one frame after the ramp ends.
            if (!st.settled) {
                bool moved = false;
                for (int j = 0; j < kMaxChannels; ++j) {
                    float& g = st.gain[j];
                    if (j == st.selection) {
                        if (g < 1.0f) {
                            g = std::fmin(g + step, 1.0f);
                            moved = true;
                        }
                    } else if (g > 0.0f) {
                        g = std::fmax(g - step, 0.0f);
                        moved = true;
                    }
                }
                if (!moved) st.settled = true;
            }

            if (nx1) {
                const int sides = stereo ? 2 : 1;
                for (int s = 0; s < sides; ++s) {
                    if (!out[s]) continue;
                    float acc = 0.0f;
                    for (int j = 0; j < kMaxChannels; ++j) {
                        const float g = st.gain[j];
                        if (g == 0.0f) continue;  // an unselected input never reaches the output
                        acc = std::fma(g, in[stereo ? 2 * j + s : j][i], acc);
                    }
                    out[s][i] = acc;
                }
            } else {
                for (int j = 0; j < n; ++j) {
                    const float g = st.gain[j];
                    if (stereo) {
                        if (out[2 * j]) out[2 * j][i] = g * in[0][i];
                        if (out[2 * j + 1]) out[2 * j + 1][i] = g * in[1][i];
                    } else if (out[j]) {
                        out[j][i] = g * in[0][i];
                    }
                }
            }
        }
    }
}


}  // namespace tovra

TOVRA_DEFINE_CREATOR(NxNSwitch) { return new NxNSwitch(19); }
