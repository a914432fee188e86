/*
 * Serves a Lua state's memory out of one region obtained up front. A request is rounded up to a
 * power-of-two block, taken from that class's free list or else cut from the space above top_, and
 * release puts it back on the same list. Blocks are not split or merged, so space once cut for a
 * class stays with it. The free lists and counters are updated without a lock, so calls on one
 * arena must not overlap.
 */
#include "dsp_midiscript/lua_arena.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tovra {

LuaArena::LuaArena(size_t capacity) : capacity_(capacity) {
    base_ = static_cast<unsigned char*>(std::aligned_alloc(64, capacity_));
    if (!base_) throw std::bad_alloc();
    // Every page now, on the compiling thread, so the render thread never
    // touches a fresh one.
    std::memset(base_, 0, capacity_);
}

LuaArena::~LuaArena() { std::free(base_); }

// Blocks come in power-of-two classes from 32 bytes (header included).
int LuaArena::class_of(size_t size) {
    // A request of 24 bytes needs 40 with the header and gets class 1, 64 bytes; kClasses means no
    // class is large enough.
    const size_t total = size + kHeader;
    int c = 0;
    while (c < kClasses && class_bytes(c) < total) ++c;
    return c;
}

void* LuaArena::allocate(size_t size) noexcept {
    const int c = class_of(size);
    if (c >= kClasses) return nullptr;
    unsigned char* block;
    if (FreeBlock* f = free_[c]) {
        free_[c] = f->next;
        block = reinterpret_cast<unsigned char*>(f);
    } else {
        const size_t bytes = class_bytes(c);
        // top_ never passes capacity_, so the subtraction cannot wrap.
        if (bytes > capacity_ - top_) return nullptr;
        block = base_ + top_;
        top_ += bytes;
    }
    *reinterpret_cast<uint32_t*>(block) = static_cast<uint32_t>(c);
    in_use_ += class_bytes(c);
    return block + kHeader;
}

void LuaArena::release(void* p) noexcept {
    if (!p) return;
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    const int c = static_cast<int>(*reinterpret_cast<uint32_t*>(block));
    in_use_ -= class_bytes(c);
    // The link overwrites the start of the header, so the class has to be read first; allocate
    // writes it again on reuse.
    FreeBlock* f = reinterpret_cast<FreeBlock*>(block);
    f->next = free_[c];
    free_[c] = f;
}

void* LuaArena::reallocate(void* p, size_t new_size) noexcept {
    if (!p) return allocate(new_size);
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    const int c = static_cast<int>(*reinterpret_cast<uint32_t*>(block));
    const size_t room = class_bytes(c) - kHeader;
    // A block that still fits, and is not more than four times too large, stays.
    if (new_size <= room && (c == 0 || new_size + kHeader > class_bytes(c) / 4)) return p;
    void* q = allocate(new_size);
    // A shrink that finds no smaller block keeps the old one, so only growth can fail, and then p
    // stays valid.
    if (!q) return new_size <= room ? p : nullptr;
    std::memcpy(q, p, new_size < room ? new_size : room);
    release(p);
    return q;
}

void* LuaArena::lua_alloc(void* ud, void* ptr, size_t, size_t new_size) noexcept {
    LuaArena* a = static_cast<LuaArena*>(ud);
    if (new_size == 0) {
        a->release(ptr);
        return nullptr;
    }
    return a->reallocate(ptr, new_size);
}

}  // namespace tovra
