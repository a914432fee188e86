// Drives synth voices through the real block render: one scripted source
// (V/Oct, Gate, Vel per voice and frame) feeds every synth of the rig, each
// synth goes on to an audio output.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "drums_test_rig.h"

namespace tovra::test {

// Outlets 0 V/Oct, 1 Gate, 2 Vel from fn(port, voice, frame). Voices below
// `voices` are held awake; the others are live while their gate is high in
// the block, as a MIDI voice would be.
class SynthScriptSource : public MidiBase {
public:
    using Fn = std::function<float(int port, int voice, long frame)>;
    SynthScriptSource() {
        type_id = 9011;
        is_poly = true;
        gate_source = true;
        is_anchor = true;
    }
    void process(int frames, float) override {
        for (int v = 0; v < voice_count(); ++v) {
            float gate_max = 0.0f;
            if (out_buffers && fn)
                for (int p = 0; p < 3; ++p)
                    for (int i = 0; i < frames; ++i) {
                        const float x = fn(p, v, frame + i);
                        out(p, v)[i] = x;
                        if (p == 1 && x > gate_max) gate_max = x;
                    }
            voice_gate[v] = v < voices ? 1.0f : gate_max;
        }
        frame += frames;
    }
    Fn fn;
    int voices = 1;
    long frame = 0;
};

struct SynthRig {
    static constexpr int kBlock = 256;
    RenderHarness h;
    SynthScriptSource* src = new SynthScriptSource();
    std::vector<int> ids;

    // `held` voices are kept awake by the source; 0 lets voices sleep.
    explicit SynthRig(int voices = 1, int held = 1, float sr = 48000.0f) : h(sr) {
        current_polyphony.store(voices);
        src->voices = held;
        h.add_module(1, src);
    }
    ~SynthRig() { current_polyphony.store(8); }

    // A synth of a factory type (or a test module when m is given), its ports
    // 0..2 from the source (Vel only with patch_vel), output 0 to an output.
    Module* add(int type, Module* m = nullptr, bool patch_gate = true, bool patch_vel = true) {
        const int id = 10 + static_cast<int>(ids.size()) * 2;
        if (m)
            h.add_module(id, m);
        else
            h.add(id, type);
        h.wire(1, 0, id, 0);
        if (patch_gate) h.wire(1, 1, id, 1);
        if (patch_vel) h.wire(1, 2, id, 2);
        h.add(id + 1, 3);
        h.wire(id, 0, id + 1, 0);
        ids.push_back(id);
        return h.module(id);
    }
    void publish() {
        std::vector<int> order{1};
        for (int id : ids) {
            order.push_back(id);
            order.push_back(id + 1);
        }
        h.publish(order);
    }
    Module* synth(int k = 0) { return h.module(ids[static_cast<size_t>(k)]); }
    void param(int k, int index, float value) { h.param(ids[static_cast<size_t>(k)], index, value); }

    // Renders n frames (whole blocks); out[k] is voice `voice`, port `port` of synth k.
    std::vector<std::vector<float>> run(long n, int voice = 0, int port = 0) {
        std::vector<std::vector<float>> y(ids.size());
        for (long done = 0; done < n; done += kBlock) {
            h.render(kBlock);
            for (size_t k = 0; k < ids.size(); ++k) {
                const float* o = h.module(ids[k])->out(port, voice);
                y[k].insert(y[k].end(), o, o + kBlock);
            }
        }
        return y;
    }
};

// Mean frequency from the rising zero crossings (interpolated) in [from, to).
inline double zero_cross_hz(const std::vector<float>& x, size_t from, size_t to, double sr) {
    double first = -1.0, last = -1.0;
    int n = 0;
    for (size_t i = from + 1; i < to && i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            if (first < 0.0)
                first = t;
            else
                ++n;
            last = t;
        }
    }
    return n > 0 ? sr * n / (last - first) : 0.0;
}

}  // namespace tovra::test
