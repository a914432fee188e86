// A fixed-capacity heap for one Lua state. The whole region is reserved and
// touched when the script is compiled; afterwards every allocation the state
// makes, on any thread, is served from it without the system allocator. A
// request that does not fit fails, which Lua reports as a memory error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovra {

class LuaArena {
public:
    explicit LuaArena(size_t capacity);
    ~LuaArena();
    LuaArena(const LuaArena&) = delete;
    LuaArena& operator=(const LuaArena&) = delete;

    // The lua_Alloc signature; ud is the arena.
    static void* lua_alloc(void* ud, void* ptr, size_t old_size, size_t new_size) noexcept;

    void* allocate(size_t size) noexcept;
    void release(void* p) noexcept;
    void* reallocate(void* p, size_t new_size) noexcept;

    size_t capacity() const { return capacity_; }
    size_t in_use() const { return in_use_; }

private:
    static constexpr int kClasses = 40;
    static constexpr size_t kHeader = 16;  // keeps payloads 16-byte aligned

    struct FreeBlock {
        FreeBlock* next;
    };

    static int class_of(size_t size);
    static size_t class_bytes(int c) { return size_t{32} << c; }

    unsigned char* base_ = nullptr;
    size_t capacity_ = 0;
    size_t top_ = 0;
    size_t in_use_ = 0;
    FreeBlock* free_[kClasses] = {};
};

}  // namespace tovra
