#include "resident_pages.h"

#include "render/port_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

// Under AddressSanitizer every block stays a heap allocation of its own, so
// that a read past one is caught.
#if defined(__SANITIZE_ADDRESS__)
#define TOVRA_HEAP_BLOCKS_ONLY 1
#endif

namespace tovra {

namespace {

constexpr size_t kSmallest = 64 * 1024;  // below it the kernel's call costs more than it saves
thread_local int scratch_depth = 0;

size_t page_size() {
    static const size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t(4096);
    }();
    return size;
}

#ifndef TOVRA_HEAP_BLOCKS_ONLY
bool mapped_block(size_t bytes) { return bytes >= kSmallest; }
#else
bool mapped_block(size_t) { return false; }
#endif

}  // namespace

void map_pages_for_writing(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (!p || bytes < kSmallest) return;
    const uintptr_t mask = static_cast<uintptr_t>(page_size()) - 1;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~mask;
    // A refusal (an older kernel, no memory left) leaves the pages to the write.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

ScratchBuild::ScratchBuild() { ++scratch_depth; }
ScratchBuild::~ScratchBuild() { --scratch_depth; }
bool ScratchBuild::active() { return scratch_depth > 0; }

void* zero_block_alloc(size_t bytes) {
    if (bytes == 0) bytes = 1;
    const bool resident = !ScratchBuild::active();
    if (mapped_block(bytes)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (resident) {
            map_pages_for_writing(p, bytes);
            // Zero already: one store per page is the write each page needs.
            volatile unsigned char* b = static_cast<unsigned char*>(p);
            for (size_t i = 0; i < bytes; i += page_size()) b[i] = 0;
        }
        return p;
    }
    void* p = resident ? std::malloc(bytes) : std::calloc(bytes, 1);
    if (!p) throw std::bad_alloc();
    if (resident) {
        std::memset(p, 0, bytes);
        // The compiler may fold malloc and memset into calloc, which leaves
        // fresh heap pages unwritten: a volatile store in each page writes it
        // whatever became of the memset.
        volatile unsigned char* b = static_cast<unsigned char*>(p);
        const uintptr_t mask = static_cast<uintptr_t>(page_size()) - 1;
        const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + mask) & ~mask;
        b[0] = 0;
        for (uintptr_t at = first; at < reinterpret_cast<uintptr_t>(p) + bytes; at += page_size())
            b[at - reinterpret_cast<uintptr_t>(p)] = 0;
    }
    return p;
}

void* zero_block_reserve(size_t bytes) {
    const ScratchBuild untouched;
    return zero_block_alloc(bytes);
}

void make_block_resident(void* p, size_t bytes) {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (!mapped_block(bytes)) {
        // A heap block: the allocator may have written parts of it already.
        std::memset(p, 0, bytes);
        asm volatile("" : : "r"(p) : "memory");
        return;
    }
    map_pages_for_writing(p, bytes);
    volatile unsigned char* b = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < bytes; i += page_size()) b[i] = 0;
}

void VoiceState::make_voices_resident(int voices) {
    if (ScratchBuild::active()) return;
    voices = std::clamp(voices, 0, kMaxVoices);
    if (voices <= resident_voices()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    const int from = resident_.load(std::memory_order_relaxed);
    if (voices <= from) return;
    touch_voices(from, voices);
    resident_.store(voices, std::memory_order_release);
}

void VoiceState::make_engine_voices_resident() { make_voices_resident(pretouch_voices()); }

VoiceBlocks::VoiceBlocks(int per_voice, size_t floats) : per_voice_(per_voice), floats_(floats) {
    blocks_.reserve(static_cast<size_t>(kMaxVoices * per_voice));
    try {
        for (int i = 0; i < kMaxVoices * per_voice; ++i)
            blocks_.push_back(static_cast<float*>(zero_block_reserve(floats * sizeof(float))));
    } catch (...) {
        for (float* b : blocks_) zero_block_free(b, floats_ * sizeof(float));
        throw;
    }
}

VoiceBlocks::~VoiceBlocks() {
    for (float* b : blocks_) zero_block_free(b, floats_ * sizeof(float));
}

void VoiceBlocks::touch(int from, int to) {
    for (int v = from; v < to; ++v)
        for (int k = 0; k < per_voice_; ++k) make_block_resident(block(v, k), floats_ * sizeof(float));
}

void zero_block_free(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes == 0) bytes = 1;
    if (mapped_block(bytes))
        munmap(p, bytes);
    else
        std::free(p);
}

namespace {

// The engine's zero-initialised and initialised static storage (the sleep
// tables, shared rows, the rendered graph) starts as pages no one has written:
// the first write, often the render thread's, would fault. They are written
// once when the library loads instead, each with an atomic add of nothing, so
// that no value changes even were another thread already writing. The pages
// made read-only after relocation are left alone. The sanitizers poison the
// storage between variables, and their builds do not count faults: there it
// is left as it is.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Called for each loaded object; writes the one whose code holds `data`.
int write_writable_segments(dl_phdr_info* info, size_t, void* data) {
    const uintptr_t own = reinterpret_cast<uintptr_t>(data);
    bool ours = false;
    for (int i = 0; i < info->dlpi_phnum && !ours; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
        ours = ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && own >= from && own < from + ph.p_memsz;
    }
    if (!ours) return 0;
    const uintptr_t page = page_size();
    uintptr_t relro_from = 0, relro_to = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_GNU_RELRO) continue;
        // As the loader protects it: the whole pages from its start's page.
        relro_from = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
        relro_to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = start + ph.p_memsz;
        for (uintptr_t at = start & ~(page - 1); at < end; at += page) {
            if (at >= relro_from && at < relro_to) continue;
            // The first page may begin before the segment: its first byte is
            // then the segment's own.
            __atomic_fetch_add(reinterpret_cast<unsigned char*>(std::max(at, start)), 0, __ATOMIC_RELAXED);
        }
    }
    return 1;
}

// Once, as the library's static objects are built.
const int g_static_storage_written =
    dl_iterate_phdr(write_writable_segments, reinterpret_cast<void*>(&write_writable_segments));
#endif

}  // namespace

}  // namespace tovra
