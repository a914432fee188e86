// Drives a drum module through the real block render: a gate source that
// writes scripted V/Oct, Gate and Vel rows per voice and frame, wired into the
// drum, whose output goes on to an audio output.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "engine_globals.h"
#include "render_harness.h"
#include "rig_common.h"
#include "tests/support/engine/levels.h"

namespace tovra::test {

// Outlets 0 V/Oct, 1 Gate, 2 Vel. fn(port, voice, frame) gives the value at
// an absolute frame; voices below `voices` are held awake, or with
// `row_gates` each voice's gate (which wakes it) is its block's highest Gate.
class DrumScriptSource : public MidiBase {
public:
    using Fn = std::function<float(int port, int voice, long frame)>;
    DrumScriptSource() {
        type_id = 9010;
        is_poly = true;
        gate_source = true;
        is_anchor = true;
    }
    void process(int frames, float) override {
        for (int v = 0; v < kMaxVoices; ++v) voice_gate[v] = v < voices && !row_gates ? 1.0f : 0.0f;
        if (out_buffers && fn)
            for (int v = 0; v < voice_count(); ++v)
                for (int p = 0; p < 3; ++p)
                    for (int i = 0; i < frames; ++i) {
                        out(p, v)[i] = fn(p, v, frame + i);
                        if (p == 1 && row_gates) voice_gate[v] = std::fmax(voice_gate[v], out(p, v)[i]);
                    }
        frame += frames;
    }
    Fn fn;
    int voices = 1;
    bool row_gates = false;
    long frame = 0;
};

struct DrumRig {
    static constexpr int kBlock = 256;
    RenderHarness h;
    DrumScriptSource* src = new DrumScriptSource();
    Module* drum = nullptr;

    // Ports 0..2 of the source go to the drum; Vel only when patch_vel.
    DrumRig(int type, int voices, bool patch_vel = true, float sr = 48000.0f) : h(sr) {
        current_polyphony.store(voices);
        src->voices = voices;
        h.add_module(1, src);
        h.add(2, type);
        h.add(3, 3);
        h.wire(1, 0, 2, 0);
        h.wire(1, 1, 2, 1);
        if (patch_vel) h.wire(1, 2, 2, 2);
        h.wire(2, 0, 3, 0);
        h.publish({1, 2, 3});
        drum = h.module(2);
    }
    ~DrumRig() { current_polyphony.store(8); }

    void param(int index, float value) { h.param(2, index, value); }

    // Renders n frames (whole blocks) and returns voice v of the drum's outlet 0.
    std::vector<float> run(long n, int voice = 0) {
        std::vector<std::vector<float>> all = run_voices(n, voice + 1);
        return all[voice];
    }
    std::vector<std::vector<float>> run_voices(long n, int voices) {
        std::vector<std::vector<float>> y(voices);
        for (long done = 0; done < n; done += kBlock) {
            h.render(kBlock);
            for (int v = 0; v < voices; ++v) y[v].insert(y[v].end(), drum->out(0, v), drum->out(0, v) + kBlock);
        }
        return y;
    }
};

}  // namespace tovra::test
