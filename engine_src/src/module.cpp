#include "module.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine_globals.h"

namespace tovra {

namespace {

float* alloc_block(int rows) {
    if (rows < 1) return nullptr;
    const size_t n = static_cast<size_t>(rows) * kMaxVoices * kMaxFrames;
    void* p = std::calloc(n, sizeof(float));
    if (!p) throw std::bad_alloc();
    return static_cast<float*>(p);
}

}  // namespace

Module::Module() = default;

Module::~Module() { release_ports(); }

bool Module::is_voice_internally_active(int) const { return true; }
void Module::set_param(int, float) {}
void Module::set_param_string(int, const char*) {}
void Module::load_file(const char*) {}
void Module::set_voice_active(int, bool) {}
void Module::on_wake(int, float) {}
void Module::panic() {}
void Module::on_will_remove() {}

int Module::voice_count() const {
    if (!is_poly) return 1;
    const int p = current_polyphony;
    return p < 1 ? 1 : (p > kMaxVoices ? kMaxVoices : p);
}

void Module::release_ports() {
    std::free(in_buffers);
    std::free(out_buffers);
    in_buffers = nullptr;
    out_buffers = nullptr;
    num_inputs = 0;
    num_outputs = 0;
}

void Module::allocate_ports(int inputs, int outputs) {
    release_ports();
    float* a = alloc_block(inputs);
    float* b = nullptr;
    try {
        b = alloc_block(outputs);
    } catch (...) {
        std::free(a);
        throw;
    }
    in_buffers = a;
    out_buffers = b;
    num_inputs = inputs > 0 ? static_cast<uint32_t>(inputs) : 0;
    num_outputs = outputs > 0 ? static_cast<uint32_t>(outputs) : 0;
}

bool Module::has_ports(uint32_t inputs, uint32_t outputs) const {
    if (num_inputs != inputs || num_outputs != outputs) return false;
    if (inputs > 0 && !in_buffers) return false;
    if (outputs > 0 && !out_buffers) return false;
    return true;
}

MidiBase::MidiBase() = default;

}  // namespace tovra
