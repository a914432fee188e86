// Instruction sets probed at run time, for kernels with a wide form chosen
// when the processor has it.
#pragma once

namespace tovra {

#if defined(__x86_64__) || defined(__i386__)
// AVX2 with FMA. The first call probes; call it once off the render thread
// (at load) so that the render thread only reads the answer.
inline bool cpu_has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

}  // namespace tovra
