// libFuzzer target of the OSC packet decoder: any datagram must decode into
// terminated texts of bounded length or be refused with an exception, never
// read outside the packet or crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "modules/osc/opensound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(tovra::osc::kReceiveBufferBytes)) size = tovra::osc::kReceiveBufferBytes;
    // An exact-size copy, so the sanitizer sees any read past the datagram.
    std::vector<uint8_t> packet(data, data + size);
    static auto listener = [] {
        auto l = tovra::osc::make_unbound_listener();
        tovra::osc::add_subscription(*l, "", [](const char* a, float v, const char* t, const char* s) {
            if (std::strlen(t) >= static_cast<size_t>(tovra::osc::kTagTextBytes)) __builtin_trap();
            if (std::strlen(s) >= static_cast<size_t>(tovra::osc::kArgTextBytes)) __builtin_trap();
            (void)std::strlen(a);
            (void)std::isnan(v);
        });
        return l;
    }();
    try {
        tovra::osc::dispatch_packet(listener.get(), packet.data(), packet.size());
    } catch (const std::exception&) {
    }
    return 0;
}
