/*
 * Reports a module type's behaviour flags as one bit mask, normally without building a module. A
 * lookup first asks the factory whether it can build the type, then searches a constant table by
 * type id, and builds a temporary instance only when the table has no row. The atomic switch is
 * merely stored and handed out here; neither lookup consults it.
 */
#include "queries/node_flags.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "node_factory.h"

namespace tovra {

namespace {

// Rows must stay in ascending type_id order because the lookup is a binary search. bits is the sum
// flag_bits gives for a new instance: {109, 101} reads 64 + 32 + 4 + 1, so poly, reports activity,
// tail and anchor.
struct TypeFlags {
    int type_id;
    int bits;
};

// Per type id, in id order: the flags its class's constructor leaves set.
// The factory test holds every row against a freshly built instance.
constexpr TypeFlags kTypeFlags[] = {
    {0, 64}, {1, 64}, {2, 64}, {3, 9}, {4, 64}, {5, 64}, {6, 64}, {8, 68},
    {9, 64}, {12, 12}, {13, 0}, {14, 65}, {18, 64}, {19, 64}, {30, 0}, {31, 64},
    {39, 64}, {41, 68}, {45, 68}, {54, 64}, {68, 64}, {69, 64}, {70, 64}, {71, 64},
    {77, 68}, {88, 64}, {89, 64}, {90, 64}, {93, 64}, {94, 64}, {109, 101}, {110, 4},
    {118, 64}, {122, 64}, {127, 65}, {169, 0}, {170, 4}, {183, 64}, {184, 64}, {185, 64},
    {186, 64}, {189, 64}, {190, 64}, {191, 68}, {192, 68}, {193, 68}, {197, 10}, {198, 64},
    {204, 64}, {259, 68}, {264, 4}, {287, 4}, {288, 4}, {289, 64}, {290, 68}, {291, 64},
    {293, 64}, {298, 64}, {299, 64}, {300, 64}, {312, 64}, {318, 1}, {319, 113}, {322, 65},
    {323, 65}, {324, 65}, {327, 65}, {328, 65}, {334, 101}, {335, 101}, {336, 97}, {337, 97},
    {338, 4}, {339, 4}, {340, 4}, {341, 4}, {342, 64}, {343, 64}, {344, 4}, {345, 0},
    {346, 4}, {347, 4}, {348, 4}, {349, 1}, {350, 1}, {351, 97}, {352, 97}, {353, 1},
    {354, 101}, {355, 64}, {356, 1}, {357, 1}, {358, 1}, {359, 1}, {360, 64}, {361, 1},
    {362, 65}, {363, 65}, {364, 97}, {365, 1}, {366, 4}, {367, 4}, {368, 101}, {369, 97},
    {370, 97}, {380, 97}, {381, 1}, {382, 4}, {383, 68}, {384, 4}, {385, 4}, {390, 1},
    {391, 101}, {392, 101}, {393, 68}, {394, 101}, {395, 101}, {396, 96}, {406, 10}, {415, 66},
    {416, 66}, {428, 1}, {429, 64}, {432, 64}, {460, 4}, {500, 64}, {501, 64}, {502, 64},
    {537, 64}, {539, 0}, {540, 0}, {541, 0}, {542, 0}, {543, 0}, {600, 0}, {601, 1},
    {602, 1}, {700, 0}, {800, 65}, {801, 0}, {900, 1}, {901, 0}, {902, 9}, {903, 0},
};
// Checks the number of rows only; a misplaced row or a wrong mask still compiles.
static_assert(std::size(kTypeFlags) == 144, "one row per type id of the factory");

std::atomic<bool> g_constructed_flags{false};

int flag_bits(const Module& m) {
    int bits = 0;
    if (m.is_anchor) bits |= 1;
    if (m.is_passive) bits |= 2;
    if (m.has_tail) bits |= 4;
    if (m.voice_sink) bits |= 8;
    if (m.gate_source) bits |= 16;
    if (m.reports_activity) bits |= 32;
    if (m.is_poly) bits |= 64;
    return bits;
}

}  // namespace

int node_flags_by_construction(int type_id) {
    Module* m = create_tovra_node(type_id);
    if (!m) return -1;
    const int bits = flag_bits(*m);
    delete m;
    return bits;
}

int node_flags_from_table(int type_id) {
    const FactoryEntry* e = factory_entry(type_id);
    // An id the factory cannot build gives -1 here, even if the table holds a row for it.
    if (!e || !e->create) return -1;
    const TypeFlags* end = std::end(kTypeFlags);
    // Finds the first row whose id is not below type_id: 7 lands on the row of 8, and an id above
    // 903 on end, which must be ruled out before the row is read.
    const TypeFlags* it = std::lower_bound(std::begin(kTypeFlags), end, type_id,
                                           [](const TypeFlags& row, int id) { return row.type_id < id; });
    // A type without a row is asked of an instance.
    if (it == end || it->type_id != type_id) return node_flags_by_construction(type_id);
    return it->bits;
}

void use_constructed_node_flags(bool on) { g_constructed_flags.store(on); }
bool constructed_node_flags() { return g_constructed_flags.load(); }

}  // namespace tovra
