/*
 * Turns the two creation counters into noise seeds: the first is a plain integer and needs a
 * single creating thread, while concurrent bumps of the atomic one still get distinct counts.
 */
#include "modules/physical/physical_common.h"

#include <cstdint>

namespace tovra {

uint32_t g_physical_instance_seq = 0;
std::atomic<uint32_t> g_waveguide_instance_seq{0};

uint64_t physical_class_seed(uint64_t salt) {
    const uint32_t n = ++g_physical_instance_seq;
    return counter_instance_seed(n, salt);
}

uint64_t waveguide_seed(const void* self) {
    const uint64_t n = g_waveguide_instance_seq.fetch_add(1, std::memory_order_relaxed);
    const uint64_t addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(self));
    return splitmix64_mix((addr ^ (n << 32)) + kSplitMixGamma);
}

}  // namespace tovra
