// The fade of a voice that stops reaching a mix while it still sounds.
#pragma once

#include <algorithm>
#include <cmath>

#include "port_layout.h"

namespace tovra {

// A voice that stops reaching a mix between two blocks (its source put to
// sleep while it still sounded, or unwired) would leave a step there: its
// last value ramps to zero over the first 5 ms instead, along a square law
// whose last steps, near zero, are tiny. One fade per mixed row group: the
// device mix and the DAW output fade a voice's two channels together, a
// tail's input fades one row per port. All zero is the idle state.
template <int Channels>
struct VoiceFade {
    float last[Channels][kMaxVoices];  // each voice's last frame of the block before, 0 when nothing arrived
    float from[Channels][kMaxVoices];  // where the running ramp started
    int left[kMaxVoices];              // frames of the ramp still to come
    bool any;                          // some last frame or ramp is non-zero
    int held_voices;                   // voices from this one on hold nothing

    // The next frames of one voice's ramp on one channel.
    struct Ramp {
        float from;
        float step;
        int left;
        float at(int i) const {
            const float r = static_cast<float>(left - i - 1) * step;
            return from * r * r;
        }
    };

    static int length_at(float sample_rate) { return std::max(1, static_cast<int>(sample_rate * 0.005f)); }

    void reset() { *this = VoiceFade{}; }

    // Voice v's ramp is dropped and its last frame forgotten (a voice that
    // does not run starts again from 0).
    void clear_voice(int v) {
        for (int c = 0; c < Channels; ++c) last[c][v] = 0.0f;
        left[v] = 0;
    }

    // Whether this block would start or continue a ramp: some voice below
    // poly with arrived(v) false whose last frame was not 0, or a ramp running.
    template <typename Arrived>
    bool ramps_due(int poly, Arrived arrived) const {
        if (!any) return false;
        for (int v = 0; v < poly; ++v)
            if (left[v] > 0 || (!arrived(v) && sounded(v))) return true;
        return false;
    }

    // One block, voice by voice below poly: arrived(v) says whether the voice
    // reached the mix in this block (asked once per voice, before any ramp is
    // added); one that did not, having ended the block before on a non-zero
    // frame, starts its ramp. mix(c, v, ramp, n) adds the n ramp frames of
    // each running ramp where they belong. Then last_frame(c, v, arrived)
    // gives each channel's last frame of this block (0 for what did not
    // arrive), kept for the next block; voices from poly on are forgotten.
    // Returns whether some ramp was mixed.
    template <typename Arrived, typename Mix, typename LastFrame>
    bool run(int frames, int poly, float sample_rate, Arrived arrived, Mix mix, LastFrame last_frame) {
        bool mixed = false;
        bool still = false;
        const bool ramps = any;
        const int length = length_at(sample_rate);
        for (int v = 0; v < poly; ++v) {
            const bool came = arrived(v);
            if (ramps) {
                if (!came && sounded(v)) {
                    for (int c = 0; c < Channels; ++c) from[c][v] = last[c][v];
                    left[v] = length;
                }
                if (left[v] > 0) {
                    const int n = std::min(frames, left[v]);
                    const float step = 1.0f / static_cast<float>(length);
                    for (int c = 0; c < Channels; ++c) mix(c, v, Ramp{from[c][v], step, left[v]}, n);
                    left[v] -= n;
                    mixed = true;
                }
            }
            for (int c = 0; c < Channels; ++c) {
                const float y = last_frame(c, v, came);
                last[c][v] = std::isfinite(y) ? y : 0.0f;
                still = still || last[c][v] != 0.0f;
            }
            still = still || left[v] > 0;
        }
        for (int v = std::max(poly, 0); v < held_voices; ++v) clear_voice(v);
        held_voices = std::max(poly, 0);
        any = still;
        return mixed;
    }

private:
    bool sounded(int v) const {
        for (int c = 0; c < Channels; ++c)
            if (last[c][v] != 0.0f) return true;
        return false;
    }
};

}  // namespace tovra
