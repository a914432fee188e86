// What a module class's constructor sets of the flags the engine reports per
// type (engine_get_node_flags): bits 1 anchor, 2 passive, 4 tail, 8 voice
// sink, 16 gate source, 32 reports activity, 64 poly; -1 for a type the
// factory does not build.
#pragma once

namespace tovra {

// From the table kept beside the factory: no instance is built, so the query
// costs nothing and no creation counter or phase generator moves.
int node_flags_from_table(int type_id);
// Builds a temporary instance, reads its flags and deletes it: the form the
// table reproduces.
int node_flags_by_construction(int type_id);
// Tests: engine_get_node_flags builds a temporary instance again.
void use_constructed_node_flags(bool on);
bool constructed_node_flags();

}  // namespace tovra
