// Drives the real block render without a device: builds a graph through the
// engine's C interface, then renders block by block on the calling thread.
#pragma once

#include <vector>

#include "engine_graph.h"
#include "module.h"
#include "render/process_audio.h"
#include "tovra_api.h"

namespace tovra::test {

class RenderHarness {
public:
    // Resets the engine to its load-time state (empty graph, default globals).
    explicit RenderHarness(float sample_rate = 48000.0f, int channels = 2);
    ~RenderHarness();

    // engine_add_node; with inputs/outputs >= 0 also engine_set_node_ports.
    void add(int id, int type, int inputs = -1, int outputs = -1);
    void remove(int id);
    // Puts a test module (owned by the engine from now on) into the edited
    // graph at id with 16 x 16 port rows, as engine_add_node would.
    void add_module(int id, Module* m);
    // Wires are kept by the harness and sent anew by publish().
    void wire(int src, int src_port, int dst, int dst_port, int kind = 0);
    void unwire(int src, int src_port, int dst, int dst_port);
    void param(int id, int index, float value);
    void poly(int id, bool on);
    // One bracketed publication: wires and execution order (default: the
    // order in which nodes were added).
    void publish(const std::vector<int>& order = {});

    // Renders one block and returns it interleaved (channels x frames).
    const std::vector<float>& render(int frames);
    // Renders `blocks` blocks of `frames` and returns channel ch concatenated.
    std::vector<float> render_channel(int blocks, int frames, int ch = 0);

    // The module of a node in the edited graph (null when absent).
    Module* module(int id);
    float sample_rate() const { return sr_; }
    // The rate of the blocks rendered from now on (a host rate change).
    void set_sample_rate(float sr) { sr_ = sr; }
    int channels() const { return channels_; }

    static void reset_engine();

private:
    float sr_;
    int channels_;
    std::vector<int> nodes_;
    std::vector<Cable> wires_;
    std::vector<float> out_;
};

}  // namespace tovra::test
