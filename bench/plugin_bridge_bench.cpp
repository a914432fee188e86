// Round trips through the plug-in's bridge core (host block in, engine
// output back) against the engine run by the driver program, next to the
// same round trip made by the bridge test peer. Counters: the median and
// 99th percentile of each (microseconds) and core / peer of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/peer_client.h"
#include "bridge_core.h"

namespace {

// A host stub with fixed answers: 48 kHz, no inputs, two outputs, and parameter and latency
// notices dropped, so the stub adds next to nothing to the timed calls.
class QuietHost : public sorvanta::HostLayer {
public:
    double sample_rate() override { return 48000.0; }
    bool offline() override { return false; }
    sorvanta::HostTimeInfo time_info() override { return {120.0, 0.0, true}; }
    int input_channels() override { return 0; }
    int output_channels() override { return 2; }
    void begin_param_change(int) override {}
    void param_changed(int, double) override {}
    void end_param_change(int) override {}
    void set_param_name(int, const char*) override {}
    void param_details_changed() override {}
    void set_latency(int) override {}
};

// The environment is set before the engine process is created, because a child inherits the
// variables as they stand at its launch; the core built later in this process sees the same
// directories.
struct Rig {
    std::string dir = tovra::test::make_runtime_dir("plugin_bench");
    std::unique_ptr<tovra::test::PeerProcess> engine;
    Rig() {
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
        engine = std::make_unique<tovra::test::PeerProcess>(dir, SORVANTA_ENGINE_DRIVER);
        engine->send("start");
    }
    ~Rig() {
        // Ends the engine's owner before its directory is deleted; left to member destruction,
        // that would happen only after this body.
        engine.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// Built on the first call and kept until exit, so both block sizes share one engine.
Rig& rig() {
    static Rig r;
    return r;
}

// Sorts in place and takes index q * n, capped at the last; v must hold at least one value. With
// 400 times, 0.5 reads index 200 and 0.99 index 396.
double at(std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_BridgeCoreRoundTrip(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    constexpr int kBlocks = 400;
    // Starts the engine ahead of the loop, so its launch is in neither the timing nor the samples.
    rig();
    double core_median = 0, core_p99 = 0, peer_median = 0, peer_p99 = 0;
    for (auto _ : state) {
        std::vector<double> times;
        {
            // The core lives only in this scope and is gone before the peer attaches.
            QuietHost host;
            sorvanta::BridgeCore core(host);
            std::vector<float> l(static_cast<size_t>(frames)), r(static_cast<size_t>(frames));
            float* out[2] = {l.data(), r.data()};
            for (int i = 0; i < kBlocks + 10; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                core.process(nullptr, out, frames);
                const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
                // The first ten blocks are warm-up, which leaves kBlocks samples.
                if (i >= 10) times.push_back(us);
                // The peer waits a quarter block period between blocks too.
                std::this_thread::sleep_for(std::chrono::microseconds(frames * 1000000 / 48000 / 4));
            }
        }
        core_p99 = at(times, 0.99);
        core_median = at(times, 0.5);
        tovra::test::PeerProcess peer(rig().dir);
        peer.send("attach");
        const tovra::test::PeerReply reply = peer.send("bench " + std::to_string(frames) + " " + std::to_string(kBlocks), 120000);
        peer_median = reply.num("median_us");
        peer_p99 = reply.num("p99_us");
    }
    state.counters["core_median_us"] = core_median;
    state.counters["core_p99_us"] = core_p99;
    state.counters["peer_median_us"] = peer_median;
    state.counters["peer_p99_us"] = peer_p99;
    // Above 1 the core is slower than the peer; a zero peer median gives 0 instead of a division
    // by zero.
    state.counters["core_over_peer"] = peer_median > 0 ? core_median / peer_median : 0.0;
}
// One iteration already holds every block, and another would overwrite the medians. The reported
// time includes the sleeps, so read the counters.
BENCHMARK(BM_BridgeCoreRoundTrip)->Arg(256)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
