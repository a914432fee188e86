// The render's way into the rows it keeps inside each module (NodeRows) and
// the per-block flags it writes there, and the port-store operations built on
// them. Render and graph code only: a module reads its rows through
// Module::in() and the port views, its flags through awake() and in_signal().
#pragma once

#include <new>

#include "module.h"
#include "render/node_rows.h"

namespace tovra {

struct NodeRowsAccess {
    static NodeRows& of(Module& m) { return *std::launder(reinterpret_cast<NodeRows*>(m.rows_)); }
    static const NodeRows& of(const Module& m) { return *std::launder(reinterpret_cast<const NodeRows*>(m.rows_)); }
    static VoiceFlags& awake(Module& m) { return m.awake_; }
    static VoiceFlags (&in_signal(Module& m))[kMaxPorts] { return m.in_signal_; }
    static void set_inlets_wired(Module& m, bool gate, bool mod) {
        m.gate_wired_ = gate;
        m.mod_wired_ = mod;
    }
    static void set_outlets_wired(Module& m, uint16_t ports) { m.out_wired_ = ports; }
};

inline NodeRows& rows_of(Module& m) { return NodeRowsAccess::of(m); }
inline NodeRows& rows_of(Module* m) { return NodeRowsAccess::of(*m); }
inline const NodeRows& rows_of(const Module& m) { return NodeRowsAccess::of(m); }
inline const NodeRows& rows_of(const Module* m) { return NodeRowsAccess::of(*m); }

// The flags a module reads through Module::awake() and Module::in_signal(),
// for the render to write (and for tests that stand in for it).
inline VoiceFlags& awake_of(Module& m) { return NodeRowsAccess::awake(m); }
inline VoiceFlags& awake_of(Module* m) { return NodeRowsAccess::awake(*m); }
inline VoiceFlags (&in_signal_of(Module& m))[kMaxPorts] { return NodeRowsAccess::in_signal(m); }
inline VoiceFlags (&in_signal_of(Module* m))[kMaxPorts] { return NodeRowsAccess::in_signal(*m); }

// What Module::gate_input_wired() and mod_input_wired() answer, set when the
// render adopts a graph (and by tests that stand in for it).
inline void set_inlets_wired(Module& m, bool gate, bool mod) { NodeRowsAccess::set_inlets_wired(m, gate, mod); }
// What Module::outlet_wired() answers, bit p for output port p.
inline void set_outlets_wired(Module& m, uint16_t ports) { NodeRowsAccess::set_outlets_wired(m, ports); }

// Render thread (adoption): the port counts change hands without a new
// block; rows above the pre-touched ones are never handed out.
void set_port_counts(Module& m, int inputs, int outputs);

}  // namespace tovra
