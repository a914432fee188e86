// Copies a name into a caller's buffer the way every name getter does.
#pragma once

#include <cstring>

namespace tovra {

// At most length - 1 bytes of name, then zeros up to length; nothing for a
// length below 1. A null name gives an empty string.
inline void copy_name_out(const char* name, char* buffer, int length) {
    if (!buffer || length < 1) return;
    const size_t cap = static_cast<size_t>(length) - 1;
    size_t n = name ? std::strlen(name) : 0;
    if (n > cap) n = cap;
    if (n) std::memcpy(buffer, name, n);
    std::memset(buffer + n, 0, static_cast<size_t>(length) - n);
}

}  // namespace tovra
