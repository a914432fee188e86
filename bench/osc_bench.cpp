// OSC: decoding and dispatch of received packets, and the Server's block
// cost with 16 inlets, idle and sending.
#include <benchmark/benchmark.h>


#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modules/osc/opensound.h"
#include "modules/osc/osc_modules.h"
#include "osc_test_util.h"

using namespace tovra;

namespace {

// The zero terminator goes in before padding, so the string is terminated even when its length is
// already a multiple of four: ",fi" becomes 4 bytes, "/1/fader1" becomes 10 and is padded to 12.
// Padding counts from the start of the whole buffer, so b must be four-byte aligned on entry.
void put_str(std::vector<uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    while (b.size() % 4) b.push_back(0);
}
// Most significant byte first, the byte order OSC requires whatever the host uses.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// One float and one int argument, 24 bytes for each k from 0 to 15: 12 of address, 4 of type tags,
// 4 per argument.
std::vector<uint8_t> message(int k) {
    std::vector<uint8_t> b;
    put_str(b, "/1/fader" + std::to_string(k + 1));
    put_str(b, ",fi");
    float f = 0.5f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(b, bits);
    put_u32(b, 3);
    return b;
}

// The subscriptions take the addresses message() generates, counting from k = 0. The messages
// argument only scales the reported item rate, so it must equal the number of messages in the
// packet.
void run_dispatch(benchmark::State& state, const std::vector<uint8_t>& packet, int subscriptions, int messages) {
    auto l = osc::make_unbound_listener();
    volatile float sink = 0.0f;
    for (int k = 0; k < subscriptions; ++k)
        osc::add_subscription(*l, ("/1/fader" + std::to_string(k + 1)).c_str(),
                              [&sink](const char*, float v, const char*, const char*) { sink = v; });
    for (auto _ : state) osc::dispatch_packet(l.get(), packet.data(), packet.size());
    state.SetItemsProcessed(state.iterations() * messages);
}

void BM_DispatchOneMessage(benchmark::State& state) { run_dispatch(state, message(0), 1, 1); }
void BM_DispatchSixteenSubscriptions(benchmark::State& state) { run_dispatch(state, message(0), 16, 1); }
void BM_DispatchBundleOf32(benchmark::State& state) {
    std::vector<uint8_t> b;
    put_str(b, "#bundle");
    put_u32(b, 0);
    // With the zero word before it, this forms the 64-bit time tag 1, which OSC defines as
    // "immediately".
    put_u32(b, 1);
    for (int k = 0; k < 32; ++k) {
        const auto m = message(k % 16);
        // Each bundle element is preceded by its byte size. As k wraps at 16, each address occurs
        // twice.
        put_u32(b, static_cast<uint32_t>(m.size()));
        b.insert(b.end(), m.begin(), m.end());
    }
    run_dispatch(state, b, 16, 32);
}


// Arg 0: idle (steady inputs, nothing to send); 1: every inlet changes every
// block (256 frames outlast the 5 ms hold-off, so all 16 are sent each block).
void BM_ServerProcess16(benchmark::State& state) {
    const bool sending = state.range(0) != 0;
    const int frames = 256;
    OscServer s;
    s.allocate_ports(16, 16);
    s.set_param(OscServer::kPort, static_cast<float>(test::free_udp_port()));
    s.set_param(OscServer::kCount, 15.0f);
    s.osc_sync();
    s.set_param(OscServer::kTransmit, 1.0f);
    float x = 0.0f;
    for (auto _ : state) {
        if (sending) x += 0.001f;
        // Only voice 0's last frame is written; when idle, x stays 0 and inlet k holds the
        // constant k.
        for (int k = 0; k < 16; ++k) s.in(k, 0)[frames - 1] = x + static_cast<float>(k);
        s.process(frames, 48000.0f);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DispatchOneMessage);
BENCHMARK(BM_DispatchSixteenSubscriptions);
BENCHMARK(BM_DispatchBundleOf32);
BENCHMARK(BM_ServerProcess16)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
