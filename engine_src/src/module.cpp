#include "module.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine_globals.h"
#include "render/port_blocks.h"
#include "render/voice_masks.h"
#include "resident_pages.h"

namespace tovra {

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
    port_block_release(in_store);
    port_block_release(out_store);
    in_store = out_store = nullptr;
    in_buffers = nullptr;
    out_buffers = nullptr;
    num_inputs = 0;
    num_outputs = 0;
    in_ready = out_ready = 0;
    ready_voices = 0;
    ready_frames = 0;
    declared_in = declared_out = 0;
    out_rows_written = 0;
    in_dirty_rows = 0;
    in_stale_rows = 0;
    drop_input_aliases();
    std::memset(out_extent, 0, sizeof out_extent);
    std::memset(in_extent, 0, sizeof in_extent);
    std::memset(in_stale, 0, sizeof in_stale);
}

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

namespace {

int clamp_rows(int rows) { return rows < 0 ? 0 : (rows > kMaxPorts ? kMaxPorts : rows); }

}  // namespace

void Module::allocate_ports(int inputs, int outputs, bool pretouch) {
    release_ports();
    inputs = clamp_rows(inputs);
    outputs = clamp_rows(outputs);
    float* a = port_block_reserve();
    float* b = nullptr;
    try {
        b = port_block_reserve();
    } catch (...) {
        port_block_release(a);
        throw;
    }
    in_store = a;
    out_store = b;
    declared_in = static_cast<uint8_t>(inputs);
    declared_out = static_cast<uint8_t>(outputs);
    if (pretouch) {
        const PretouchPlan plan = plan_pretouch(this, inputs, outputs, pretouch_voices(), port_pretouch_frames());
        run_pretouch(plan);
        commit_pretouch(plan);
    }
    in_buffers = inputs > 0 ? a : nullptr;
    out_buffers = outputs > 0 ? b : nullptr;
    num_inputs = static_cast<uint32_t>(inputs);
    num_outputs = static_cast<uint32_t>(outputs);
}

void Module::set_port_counts(int inputs, int outputs) {
    inputs = clamp_rows(inputs);
    outputs = clamp_rows(outputs);
    if (inputs > in_ready) inputs = in_ready;
    if (outputs > out_ready) outputs = out_ready;
    in_buffers = inputs > 0 ? in_store : nullptr;
    out_buffers = outputs > 0 ? out_store : nullptr;
    num_inputs = static_cast<uint32_t>(inputs);
    num_outputs = static_cast<uint32_t>(outputs);
}

void Module::defer_clear_written_inputs() {
    // Per voice: stale := the larger of stale and written (a voice not
    // written keeps its stale frames), written := 0; a row at a time.
    typedef uint16_t U16 __attribute__((vector_size(32)));
    static_assert(sizeof(U16) == sizeof in_extent[0], "one row of voices per vector");
    for (uint32_t rows = in_dirty_rows; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        U16 e, st;
        std::memcpy(&e, in_extent[p], sizeof e);
        std::memcpy(&st, in_stale[p], sizeof st);
        st = st < e ? e : st;
        std::memcpy(in_stale[p], &st, sizeof st);
        std::memset(in_extent[p], 0, sizeof in_extent[p]);
        in_stale_rows |= 1u << p;
    }
    in_dirty_rows = 0;
}

// Zeroes the written extent of voice v's row of each port set in rows, and
// forgets the extents.
static void zero_input_rows(float* store, uint32_t rows, uint16_t (&extents)[kMaxPorts][kMaxVoices], int v) {
    for (; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        uint16_t& e = extents[p][v];
        if (!e) continue;
        std::memset(store + port_offset(p, v), 0, sizeof(float) * e);
        e = 0;
    }
}

// The same for every voice.
static void zero_input_rows(float* store, uint32_t rows, uint16_t (&extents)[kMaxPorts][kMaxVoices]) {
    if (!rows) return;
    for (int v = 0; v < kMaxVoices; ++v) zero_input_rows(store, rows, extents, v);
}

// Floats in the written extents of the ports set in rows, all voices.
static size_t written_input_floats(uint32_t rows, const uint16_t (&extents)[kMaxPorts][kMaxVoices]) {
    size_t n = 0;
    for (; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        for (int v = 0; v < kMaxVoices; ++v) n += extents[p][v];
    }
    return n;
}

void Module::clear_stale_inputs() {
    // Only the voices with stale frames are visited.
    for (uint32_t rows = in_stale_rows; rows; rows &= rows - 1) {
        const int p = __builtin_ctz(rows);
        for (uint32_t voices = nonzero_mask(in_stale[p]); voices; voices &= voices - 1) {
            const int v = __builtin_ctz(voices);
            std::memset(in_store + port_offset(p, v), 0, sizeof(float) * in_stale[p][v]);
            in_stale[p][v] = 0;
        }
    }
    in_stale_rows = 0;
}

void Module::clear_written_inputs() {
    clear_stale_inputs();
    zero_input_rows(in_store, in_dirty_rows, in_extent);
    in_dirty_rows = 0;
}

void Module::clear_written_inputs(int voice) {
    zero_input_rows(in_store, in_stale_rows, in_stale, voice);
    zero_input_rows(in_store, in_dirty_rows, in_extent, voice);
}

void Module::clear_written_outputs(int voice) {
    uint16_t& e = out_extent[voice];
    if (!e) return;
    for (int p = 0; p < out_rows_written; ++p) std::memset(out_store + port_offset(p, voice), 0, sizeof(float) * e);
    e = 0;
}

void Module::clear_written_outputs() {
    for (int v = 0; v < kMaxVoices; ++v) clear_written_outputs(v);
}

size_t Module::written_floats() const {
    const size_t n = written_input_floats(in_dirty_rows, in_extent) + written_input_floats(in_stale_rows, in_stale);
    size_t out = 0;
    for (int v = 0; v < kMaxVoices; ++v) out += out_extent[v];
    return n + out * out_rows_written;
}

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
