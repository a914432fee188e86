// The render's way into the rows it keeps inside each module (NodeRows), and
// the port-store operations built on them. Render and graph code only: a
// module reads its rows through Module::in() and the port views.
#pragma once

#include "module.h"
#include "render/node_rows.h"

namespace tovra {

struct NodeRowsAccess {
    static NodeRows& of(Module& m) { return m.rows_; }
    static const NodeRows& of(const Module& m) { return m.rows_; }
};

inline NodeRows& rows_of(Module& m) { return NodeRowsAccess::of(m); }
inline NodeRows& rows_of(Module* m) { return NodeRowsAccess::of(*m); }
inline const NodeRows& rows_of(const Module& m) { return NodeRowsAccess::of(m); }
inline const NodeRows& rows_of(const Module* m) { return NodeRowsAccess::of(*m); }

// Render thread (adoption): the port counts change hands without a new
// block; rows above the pre-touched ones are never handed out.
void set_port_counts(Module& m, int inputs, int outputs);

}  // namespace tovra
