// The rendered copy of the graph: written by the render thread when it adopts
// a published graph, read by the block render. Render thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_graph.h"
#include "module.h"

namespace tovra {

class MidiBase;

struct RenderedGraph {
    struct Node {
        int id = 0;
        Module* module = nullptr;
        MidiBase* gate_base = nullptr;  // the module as a MidiBase when it is a gate source
        int midi_in_port = -1;           // routed MIDI input port, -1 none
        int midi_out_port = -1;          // routed MIDI output port, -1 none
        uint32_t feedback_ports = 0;     // input ports fed from inside a feedback loop
        bool has_voice_work = false;     // ran this block with an awake voice (or a gate wake)
        // The class has its own set_voice_active (the base's does nothing,
        // and the end of a block need not call it).
        bool notifies_voice_active = true;
        bool in_exec = false;  // in the execution order
        bool tracked = false;  // an id below 8192: it has sleep state
        bool gate_wakes = false;  // tracked, with a signal wire into its gate inlet
        // What the wires tell of the node, worked out at adoption:
        // fed over signal wires by a gate source or by a polyphonic gated
        // node (only such nodes and gate sources can sleep);
        bool gated = false;
        // polyphonic, with a signal wire from a mono node and none from a
        // polyphonic node that is not itself collapsed (only its voice 0 is
        // kept alive);
        bool voice_collapsed = false;
        // mono, with some wire (any kind) from a polyphonic node;
        bool mono_fed_by_poly = false;
        // a signal wire ends at the module's gate_port / mod_port (the module
        // reads these through gate_input_wired() and mod_input_wired()).
        bool gate_connected = false;
        bool mod_connected = false;
    };
    struct Wire {
        Cable c;
        int src = -1;  // node index, -1 when not rendered
        int dst = -1;
        // The one signal wire into its input row, from a node that runs
        // before the destination (once each per block), into a module whose
        // class only reads its inputs: the row reads the source's output
        // row instead of a copy. Never set with the plain paths.
        bool alias = false;
    };

    // A wire as the node loop delivers it: to a rendered node, both ports 0
    // to 15, of kind 0 to 3.
    struct Delivery {
        Module* dst = nullptr;
        const MidiQueue* src_midi = nullptr;  // the source's queue at the source port
        int dst_id = 0;
        uint8_t src_port = 0, dst_port = 0;
        uint8_t kind = 0;
        // Wire::alias, into a class that lets the render lend rows.
        bool lends = false;
        // Something reads the destination's signal flags of a lent row
        // without the wire levels: its class, its gate inlet or the device mix.
        bool flags_read = false;
        // Both rows exist: the source has the outlet's row and the
        // destination the inlet's (a rendered module's rows change only when
        // a graph is adopted).
        bool rows_exist = false;
    };

    std::vector<Node> nodes;            // sorted by id
    std::vector<Wire> wires;            // in wire-list order
    std::vector<int> exec;              // node indices in execution order (as sent)
    std::vector<int> exec_unique;       // the same, each node once
    std::vector<int> exec_tracked;      // exec_unique without the ids from 8192 on
    std::vector<int> tracked_outside_exec;  // the nodes with ids below 8192 not in the order
    // The nodes with ids below 8192 that can sleep (gated, or gate sources)
    // and those that cannot.
    std::vector<int> can_sleep, always_on;
    std::vector<int> out_start, out_list;  // per node: indices into wires, CSR
    std::vector<int> in_start, in_list;
    std::vector<int> feeder_start, feeder_list;  // per chain holder: node indices
    std::vector<int> deliver_start;               // per node: indices into deliveries, CSR
    std::vector<Delivery> deliveries;             // out_list's order
    // Per tail node: the rendered nodes with ids 0 to 8191 that the ring-out
    // and chain walks reach downstream of it (any wire kind, through tracked
    // ids only, the node itself left out). down_start[i] < 0: not built
    // (a node that was no tail node at adoption, or the room ran out); the
    // walk then searches the wires itself.
    std::vector<int> down_start, down_count, down_list;
    int output_node = -1;
    // The modules that read some row lent by a wire in the last block (each
    // once): the next block start takes the rows back from these.
    std::vector<Module*> lent_to;
    int index_of_id[kMaxNodeIds];
    std::vector<std::pair<int, int>> high_ids;  // (id, index) for ids >= 8192, sorted

    RenderedGraph();
    int index_of(int id) const;
};

extern RenderedGraph g_rendered;

// Render thread: copies the edited graph (under the graph lock) and rebuilds
// the derived tables. Called when the graph is both changed and published.
void adopt_graph();

// Tests: true makes the render take its plain forms, the ones the faster
// paths must match: every outlet counts as wired (from the next adoption),
// the activity checks read every examined frame of every row one by one,
// for every tail and voice, and the downstream walks search the wires each
// time, every wire is copied into its input row (none is lent), every MIDI
// output queue is emptied at the block start, and the per-voice flags are
// worked out voice by voice, every module told of every voice. False (the
// default) takes the faster paths: the same steps over voice masks and lists
// built at adoption.
void use_plain_render_paths(bool on);
bool plain_render_paths();

// Empties the rendered copy so that no block walks modules about to be
// deleted. Only while no render can run (audio stopped, the bridge not
// rendering); graph lock held.
void drop_rendered_graph();

}  // namespace tovra
