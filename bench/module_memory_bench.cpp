// The resident memory each module type's own state holds (delay lines,
// rings, tables, voices), as the graph sync builds it: every type of the
// factory entered into the graph once at polyphony 8 (MODULE_MEMORY_POLY sets
// another) with no audio running, so that no port row is made resident and
// what a build adds to the process is the module's state. Prints the total
// and the types that hold the most, largest first:
//   module state at polyphony 8: N types, X MB
//     <catalogue name> (type T): S MB
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <unistd.h>
#include <vector>

#include "node_factory.h"
#include "tovra_api.h"

namespace {

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Held {
    int type;
    double mb;
};

}  // namespace

int main() {
    const char* poly = std::getenv("MODULE_MEMORY_POLY");
    const int voices = poly ? std::clamp(std::atoi(poly), 1, 16) : 8;
    engine_set_max_polyphony(voices);
    std::vector<Held> held;
    int id = 1;
    double total = 0;
    for (int i = 0; i < tovra::factory_table_size(); ++i) {
        const tovra::FactoryEntry& e = tovra::factory_table()[i];
        if (!e.create) continue;
        ::malloc_trim(0);
        const double before = resident_mb();
        engine_begin_graph_update();
        engine_add_node(id++, e.type_id);
        engine_mark_graph_published();
        const double mb = resident_mb() - before;
        total += mb;
        held.push_back({e.type_id, mb});
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.mb > b.mb; });
    std::printf("module state at polyphony %d: %zu types, %.0f MB\n", voices, held.size(), total);
    for (size_t i = 0; i < held.size() && i < 20 && held[i].mb >= 0.5; ++i)
        std::printf("  %s (type %d): %.1f MB\n", tovra::factory_entry(held[i].type)->catalogue_name, held[i].type,
                    held[i].mb);
    engine_clear_all_nodes();
    return 0;
}
