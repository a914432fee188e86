// The bridge round trip as the plug-in sees it: host state written, request
// raised, the engine's service thread renders and answers. The peer process
// times each block; the median, 99th percentile and maximum (microseconds)
// are reported as counters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/peer_client.h"
#include "render_harness.h"
#include "test_modules.h"
#include "tovra_api.h"

using namespace tovra;

namespace {

// One rig, built on first use, serves every block size: it starts the engine's IPC server,
// publishes a small graph, powers the engine in DAW mode and attaches a peer process. A benchmark
// run then sends the peer one text command and copies numbers from its reply into counters, so the
// round trip figures are the counters, while the printed time covers the whole command.
struct BridgeRig {
    std::string dir = test::make_runtime_dir("bench");
    std::unique_ptr<test::RenderHarness> harness;
    std::unique_ptr<test::PeerProcess> peer;

    BridgeRig() {
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        // Follows the setenv so that a lookup of XDG_RUNTIME_DIR from here on gives the same
        // directory the peer receives below.
        engine_start_ipc_server();
        harness = std::make_unique<test::RenderHarness>(48000.0f);
        auto* probe = new test::ProbeModule();
        probe->output_value = 0.25f;
        harness->add_module(1, probe);
        harness->add(2, 390);
        harness->add(3, 3);
        harness->wire(1, 0, 3, 0);
        harness->wire(1, 0, 3, 1);
        harness->publish({1, 2, 3});
        engine_set_power(1);
        engine_set_daw_mode(1);
        peer = std::make_unique<test::PeerProcess>(dir);
        peer->send("attach");
        peer->send("claim 1");
        peer->send("block 256 48000 120 0 0 0 500");
    }
    ~BridgeRig() {
        // The peer goes before the server stops, and the directory both were given goes last.
        peer.reset();
        engine_set_daw_mode(0);
        engine_set_power(0);
        engine_stop_ipc_server();
        harness.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

BridgeRig& rig() {
    static BridgeRig r;
    return r;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    test::PeerReply r;
    for (auto _ : state) {
        r = rig().peer->send("bench " + std::to_string(frames) + " 400", 120000);
    }
    state.counters["median_us"] = r.num("median_us");
    state.counters["p99_us"] = r.num("p99_us");
    state.counters["max_us"] = r.num("max_us");
    state.counters["timeouts"] = r.num("timeouts");
}
// Seven sizes, 64 doubling to 4096. A single iteration suits the loop, which keeps only the last
// reply.
BENCHMARK(BM_BridgeRoundTrip)->RangeMultiplier(2)->Range(64, 4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
