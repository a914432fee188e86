#include "module.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "resident_pages.h"

namespace tovra {

Module::~Module() { release_ports(); }

bool Module::is_voice_internally_active(int) const { return true; }
void Module::set_param(int, float) {}
void Module::set_param_string(int, const char*) {}
void Module::load_file(const char*) {}
void Module::set_voice_active(int, bool) {}
void Module::on_wake(int, float) {}
void Module::panic() {}
void Module::on_will_remove() {}

namespace {

// Zero-fills a fresh allocation, so that each of its pages is written now
// (an instance built for a query only needs the zeros).
void* written(void* p, size_t size) {
    if (!ScratchBuild::active()) map_pages_for_writing(p, size);
    std::memset(p, 0, size);
    // The stores must reach memory: an allocation just made holds nothing
    // the compiler would otherwise have to keep.
    asm volatile("" : : "r"(p) : "memory");
    return p;
}

}  // namespace

void* Module::operator new(size_t size) { return written(::operator new(size), size); }

void* Module::operator new(size_t size, std::align_val_t align) { return written(::operator new(size, align), size); }

void Module::operator delete(void* p) noexcept { ::operator delete(p); }

void Module::operator delete(void* p, std::align_val_t align) noexcept { ::operator delete(p, align); }

bool Module::has_ports(uint32_t inputs, uint32_t outputs) const {
    if (num_inputs != inputs || num_outputs != outputs) return false;
    if (inputs > 0 && !in_buffers) return false;
    if (outputs > 0 && !out_buffers) return false;
    return true;
}

namespace {

// A class that keeps every operation of the base but process; one instance,
// built when the library loads (not first by the render thread).
class BaseOperations final : public Module {
public:
    void process(int, float) override {}
};
BaseOperations g_base_operations;

}  // namespace

bool overrides_set_voice_active(Module& m) {
#if defined(__GNUC__) && !defined(__clang__)
    // GCC turns a pointer to a virtual member, bound to an object, into the
    // function that object's class calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
    using Fn = void (*)(Module*, int, bool);
    const Fn own = (Fn)(m.*(&Module::set_voice_active));
    const Fn plain = (Fn)(static_cast<Module&>(g_base_operations).*(&Module::set_voice_active));
#pragma GCC diagnostic pop
    return own != plain;
#else
    (void)m;
    return true;
#endif
}

MidiBase::MidiBase() = default;

}  // namespace tovra
