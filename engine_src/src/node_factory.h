// The node factory: type id -> new module instance.
//
// A module family makes its class constructible by defining its creator in its
// own source file, at global scope (outside any namespace), after the class:
//
//     TOVRA_DEFINE_CREATOR(VCA) { return new VCA(); }
//
// The factory table names every creator; a creator that no family defines
// resolves to null, and the factory then refuses that type id.
#pragma once

#include "module.h"

#define TOVRA_DEFINE_CREATOR(Class)              \
    namespace tovra {                            \
    Module* tovra_create_##Class();              \
    }                                            \
    ::tovra::Module* ::tovra::tovra_create_##Class()

namespace tovra {

using NodeCreator = Module* (*)();

struct FactoryEntry {
    int type_id;
    const char* catalogue_name;
    const char* class_name;
    const char* base_name;
    const char* construction;
    NodeCreator create;  // null while the class is not part of this build
};

// A new instance for a known, built type id, else null. Never logs.
Module* create_tovra_node(int type_id);
// 1000: the highest id the validator tries.
int tovra_factory_scan_max();
// The full table of the 144 type ids, in id order.
const FactoryEntry* factory_table();
int factory_table_size();
const FactoryEntry* factory_entry(int type_id);
// Runs the load-time validation; returns the number of ids that resolved.
// On a mismatch it writes the fatal line to stderr and aborts.
int validate_node_factory();

}  // namespace tovra
