// Small modules that make the render's decisions visible to the tests.
#pragma once

#include <atomic>
#include <vector>

#include "module.h"

namespace tovra::test {

// Counts its calls; its destructor reports to a shared flag.
class ProbeModule : public Module {
public:
    explicit ProbeModule(std::atomic<int>* deleted = nullptr, int type = 9000) : deleted_(deleted) { type_id = type; }
    ~ProbeModule() override {
        if (deleted_) deleted_->fetch_add(1);
    }
    void process(int frames, float) override {
        ++process_calls;
        last_frames = frames;
        for (int v = 0; v < kMaxVoices; ++v) awake_seen[v] = awake(v);
        if (out_buffers && num_outputs > 0)
            for (int v = 0; v < voice_count(); ++v)
                if (awake(v) || !is_poly)
                    for (int i = 0; i < frames; ++i) out(0, v)[i] = output_value;
    }
    void on_wake(int voice, float ms) override { wakes.push_back({voice, ms}); }
    void panic() override { ++panics; }
    void on_will_remove() override { ++will_remove; }
    void set_param(int index, float value) override { last_param = {index, value}; }

    struct Wake {
        int voice;
        float ms;
    };
    std::atomic<int>* deleted_;
    int process_calls = 0;
    int last_frames = 0;
    int panics = 0;
    int will_remove = 0;
    float output_value = 0.0f;
    bool awake_seen[kMaxVoices] = {};
    std::vector<Wake> wakes;
    std::pair<int, float> last_param{-1, 0.0f};
};

// A MIDI-to-gate stand-in: a gate source whose per-voice gate the test sets.
// While a voice's gate is high it writes 1 to that voice of outlet 0.
class GateSourceModule : public MidiBase {
public:
    GateSourceModule() {
        type_id = 9001;
        is_poly = true;
        gate_source = true;
        is_anchor = true;
    }
    void process(int frames, float) override {
        for (int v = 0; v < voice_count(); ++v) {
            voice_gate[v] = gate[v];
            if (!out_buffers) continue;
            for (int i = 0; i < frames; ++i) out(0, v)[i] = gate[v] > 0.5f ? 1.0f : 0.0f;
        }
    }
    float gate[kMaxVoices] = {};
};

// Rings on by itself: outputs `level` on every voice it renders while its
// inputs may be silent; a tail node.
class TailModule : public Module {
public:
    explicit TailModule(bool chain = false) {
        type_id = 9002;
        is_poly = true;
        has_tail = true;
        holds_chain = chain;
        tail_ms = 100.0f;
    }
    void process(int frames, float) override {
        ++process_calls;
        for (int v = 0; v < voice_count(); ++v) {
            if (!awake(v)) continue;
            for (int i = 0; i < frames; ++i) out(0, v)[i] = level + in(0, v)[i];
        }
    }
    float level = 0.5f;
    int process_calls = 0;
};

// Passes input 0 to output 0 per awake voice.
class PassModule : public Module {
public:
    explicit PassModule(bool poly = true) {
        type_id = 9003;
        is_poly = poly;
    }
    void process(int frames, float) override {
        ++process_calls;
        for (int v = 0; v < voice_count(); ++v) {
            if (!awake(v) && is_poly) continue;
            for (int i = 0; i < frames; ++i) out(0, v)[i] = in(0, v)[i];
        }
    }
    int process_calls = 0;
};

}  // namespace tovra::test

namespace tovra::test {

// Records the MIDI that reaches its input 0 and anchors itself so it runs.
class MidiRecorderModule : public Module {
public:
    MidiRecorderModule() {
        type_id = 9004;
        is_anchor = true;
    }
    void process(int, float) override {
        for (int i = 0; i < midi_in[0].count; ++i) received.push_back(midi_in[0].events[i]);
    }
    std::vector<MidiEvent> received;
};

// Emits note-offs when it leaves the graph.
class ClosingNotesModule : public Module {
public:
    ClosingNotesModule() {
        type_id = 9005;
        is_anchor = true;
    }
    void process(int, float) override {}
    void on_will_remove() override {
        midi_out[0].push(MidiEvent{0x80, 60, 0, 0, 0});
        midi_out[0].push(MidiEvent{0x80, 64, 0, 0, 0});
    }
};

}  // namespace tovra::test
