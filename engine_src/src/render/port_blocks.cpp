#include "render/port_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "engine_globals.h"
#include "render/node_access.h"

namespace tovra {

float* port_block_reserve() {
    void* p = mmap(nullptr, kPortBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
    // Huge pages would make resident memory follow 2 MiB spans, not the rows in use.
    madvise(p, kPortBlockBytes, MADV_NOHUGEPAGE);
#endif
    return static_cast<float*>(p);
}

void port_block_release(float* block) {
    if (block) munmap(block, kPortBlockBytes);
}

namespace {

// Nothing renders until a device stream starts or DAW mode begins; each sets
// the frames its blocks need before it renders.
std::atomic<int> g_pretouch_frames{0};

int clamp_to(int x, int hi) { return x < 0 ? 0 : (x > hi ? hi : x); }

}  // namespace

int pretouch_voices() {
    const int p = current_polyphony.load(std::memory_order_relaxed);
    return p < 1 ? 1 : (p > kMaxVoices ? kMaxVoices : p);
}

int port_pretouch_frames() { return g_pretouch_frames.load(std::memory_order_relaxed); }

void set_port_pretouch_frames(int frames) { g_pretouch_frames.store(clamp_to(frames, kMaxFrames)); }

void port_block_pretouch(float* block, int rows, int voices, int frames, int done_rows, int done_voices,
                         int done_frames, uint32_t write_rows, uint32_t done_write_rows, int write_voices,
                         int done_write_voices) {
    if (!block) return;
    rows = clamp_to(rows, kMaxPorts);
    voices = clamp_to(voices, kMaxVoices);
    frames = clamp_to(frames, kMaxFrames);
    const long page = sysconf(_SC_PAGESIZE);
    const int stride = page > 0 ? static_cast<int>(static_cast<size_t>(page) / sizeof(float)) : 1024;
    // A written row gets a write from this thread, not a read (which would
    // map the shared zero page, and the render's first write would fault
    // again) nor a kernel-side populate (under some hypervisors the first
    // user access of a page still traps then). The pages are still untouched
    // or map the zero page, so writing zero keeps them zero-filled. A row only
    // read gets a read from this thread: the page then maps the zero page,
    // which the render reads without a fault and which adds nothing resident.
    for (int p = 0; p < rows; ++p) {
        for (int v = 0; v < voices; ++v) {
            const bool was_written = ((done_write_rows >> p) & 1u) && v < done_write_voices;
            const bool write = was_written || (((write_rows >> p) & 1u) && v < write_voices);
            volatile float* row = block + port_offset(p, v);
            const bool done = p < done_rows && v < done_voices && (was_written || !write);
            const int from = done ? done_frames : 0;
            // The first page at or after `from` that the done region did not cover.
            int f = (from + stride - 1) / stride * stride;
            if (write)
                for (; f < frames; f += stride) row[f] = 0.0f;
            else
                for (; f < frames; f += stride) (void)row[f];
        }
    }
}

uint32_t written_input_rows(const Module* m, uint32_t wired_ports) {
    if (m->writes_input_rows || m->keeps_inputs) return 0xFFFFu;
    return wired_ports & 0xFFFFu;
}

PretouchPlan plan_pretouch(const Module* m, int in_rows, int out_rows, int voices, int frames,
                           uint32_t wired_ports) {
    PretouchPlan p;
    p.module = rows_of(m).in_store || rows_of(m).out_store ? const_cast<Module*>(m) : nullptr;
    p.in_rows = std::max<int>(rows_of(m).in_ready, in_rows);
    p.out_rows = std::max<int>(rows_of(m).out_ready, out_rows);
    p.voices = std::max<int>(rows_of(m).ready_voices, voices);
    p.frames = std::max<int>(rows_of(m).ready_frames, frames);
    p.done_in = rows_of(m).in_ready;
    p.done_out = rows_of(m).out_ready;
    p.done_voices = rows_of(m).ready_voices;
    p.done_frames = rows_of(m).ready_frames;
    p.done_owned = rows_of(m).in_owned;
    // Only rows below the ready count are recorded as written: a row above it
    // is made ready (and written, when it must be) once the count reaches it.
    const uint32_t below = p.in_rows >= 32 ? 0xFFFFFFFFu : ((1u << p.in_rows) - 1u);
    p.in_owned = (p.done_owned | written_input_rows(m, wired_ports)) & below;
    p.done_out_voices = rows_of(m).out_voices;
    p.out_voices = std::max(p.done_out_voices, rows_of(m).mono_outputs ? std::min(1, p.voices) : p.voices);
    const bool grows = p.in_rows > p.done_in || p.out_rows > p.done_out || p.voices > p.done_voices ||
                       p.frames > p.done_frames || (p.in_owned & ~p.done_owned) != 0 ||
                       p.out_voices > p.done_out_voices;
    if (!grows) p.module = nullptr;
    return p;
}

void run_pretouch(const PretouchPlan& p) {
    if (!p.module) return;
    const NodeRows& r = rows_of(p.module);
    port_block_pretouch(r.in_store, p.in_rows, p.voices, p.frames, p.done_in, p.done_voices, p.done_frames,
                        p.in_owned, p.done_owned);
    port_block_pretouch(r.out_store, p.out_rows, p.voices, p.frames, p.done_out, p.done_voices, p.done_frames,
                        0xFFFFu, 0xFFFFu, p.out_voices, p.done_out_voices);
}

void commit_pretouch(const PretouchPlan& p) {
    Module* m = p.module;
    if (!m) return;
    rows_of(m).in_ready = static_cast<uint8_t>(std::max<int>(rows_of(m).in_ready, p.in_rows));
    rows_of(m).in_owned = static_cast<uint16_t>(rows_of(m).in_owned | p.in_owned);
    rows_of(m).out_voices = static_cast<uint8_t>(std::max<int>(rows_of(m).out_voices, p.out_voices));
    rows_of(m).out_ready = static_cast<uint8_t>(std::max<int>(rows_of(m).out_ready, p.out_rows));
    rows_of(m).ready_voices = static_cast<uint8_t>(std::max<int>(rows_of(m).ready_voices, p.voices));
    rows_of(m).ready_frames = static_cast<uint16_t>(std::max<int>(rows_of(m).ready_frames, p.frames));
}

}  // namespace tovra
