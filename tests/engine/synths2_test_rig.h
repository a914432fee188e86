// Drives a synth voice through the real block render: a scripted source
// writes V/Oct, Gate and Vel per voice and frame into the voice's inlets 0..2;
// the voice's outlet goes on to an audio output.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "engine_globals.h"
#include "render_harness.h"
#include "rig_common.h"

namespace tovra::test {

// Outlets 0 V/Oct, 1 Gate, 2 Vel from fn(port, voice, absolute frame). Its
// per-voice gate (which wakes sleeping voices) is the block's highest Gate.
class VoiceScriptSource : public MidiBase {
public:
    using Fn = std::function<float(int port, int voice, long frame)>;
    VoiceScriptSource() {
        type_id = 9011;
        is_poly = true;
        gate_source = true;
        is_anchor = true;
    }
    void process(int frames, float) override {
        for (int v = 0; v < voice_count(); ++v) {
            float top = 0.0f;
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < frames; ++i) {
                    const float x = fn ? fn(p, v, frame + i) : 0.0f;
                    if (out_buffers) out(p, v)[i] = x;
                    if (p == 1) top = std::fmax(top, x);
                }
            voice_gate[v] = top;
        }
        frame += frames;
    }
    Fn fn;
    long frame = 0;
};

struct VoiceRig {
    using Fn = VoiceScriptSource::Fn;
    static constexpr int kBlock = 256;
    PolyScope poly;
    RenderHarness h;
    VoiceScriptSource* src = new VoiceScriptSource();
    Module* voice = nullptr;

    // Ports 0..2 of the source go to the voice; Vel only when patch_vel.
    VoiceRig(int type, int voices, bool patch_vel = true, float sr = 48000.0f) : poly(voices), h(sr) {
        h.add_module(1, src);
        h.add(2, type);
        h.add(3, 3);
        h.wire(1, 0, 2, 0);
        h.wire(1, 1, 2, 1);
        if (patch_vel) h.wire(1, 2, 2, 2);
        h.wire(2, 0, 3, 0);
        h.publish({1, 2, 3});
        voice = h.module(2);
    }

    void param(int index, float value) { h.param(2, index, value); }

    // Renders n frames (whole blocks) and returns voice v of the outlet.
    std::vector<float> run(long n, int v = 0) { return run_voices(n, v + 1)[static_cast<size_t>(v)]; }
    std::vector<std::vector<float>> run_voices(long n, int voices) {
        std::vector<std::vector<float>> y(static_cast<size_t>(voices));
        for (long done = 0; done < n; done += kBlock) {
            h.render(kBlock);
            for (int v = 0; v < voices; ++v) {
                const float* o = voice->out(0, v);
                // A sleeping voice is silent whatever its plane still holds.
                if (voice->awake[v]) y[v].insert(y[v].end(), o, o + kBlock);
                else y[v].insert(y[v].end(), kBlock, 0.0f);
            }
        }
        return y;
    }
};

}  // namespace tovra::test
