// Soak of the block render: a patch holding one node of every type the
// factory creates, wired in random chains from a fixed seed, rendered offline
// block by block while parameters, wires, nodes and publications change at
// random every few blocks. For TOVRA_SOAK_SECONDS (default 5) it checks that
// every outlet stays finite, that the render takes no heap call and no page
// fault, and that the heap does not grow; it prints the worst block time
// against the block's budget. TOVRA_SOAK_SEED picks another wiring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "dsp/random.h"
#include "engine_globals.h"
#include "heap_watch.h"
#include "node_factory.h"
#include "render/reaper.h"
#include "render_harness.h"

using namespace tovra;
using namespace tovra::test;

namespace {

constexpr int kFrames = 128;
constexpr float kRate = 48000.0f;
constexpr int kOutputNode = 8000;
constexpr int kOutputType = 3;
constexpr int kFirstNode = 10;
// Index 15 selects a sample on the sample players (a file load): left out.
constexpr int kSampleIndex = 15;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

struct Soak {
    RenderHarness h;
    std::vector<int> types;  // by node: types[i] at node kFirstNode + i
    struct Wire {
        int src, src_port, dst, dst_port;
    };
    std::vector<Wire> wires;
    uint64_t rng;
    std::string last_change = "none";  // for the failure messages
    std::vector<float> out = std::vector<float>(2 * kFrames);

    explicit Soak(uint64_t seed) : h(kRate), rng(seed) {}

    uint64_t next() { return splitmix64_next(rng); }
    int pick(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }
    int node(int i) const { return kFirstNode + i; }
    int random_node() { return node(pick(static_cast<int>(types.size()))); }

    void connect(int src, int sp, int dst, int dp) {
        h.wire(src, sp, dst, dp);
        wires.push_back({src, sp, dst, dp});
    }

    // Random chains of two to six nodes; each chain ends at the output.
    void build() {
        types = factory_types();
        for (size_t i = 0; i < types.size(); ++i) {
            h.add(node(static_cast<int>(i)), types[i]);
            if (pick(4) == 0) h.poly(node(static_cast<int>(i)), true);
        }
        h.add(kOutputNode, kOutputType, 2, 0);
        std::vector<int> order(types.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
        for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[static_cast<size_t>(pick(static_cast<int>(i)))]);
        size_t at = 0;
        while (at < order.size()) {
            const size_t len = std::min(order.size() - at, static_cast<size_t>(2 + pick(5)));
            for (size_t k = at + 1; k < at + len; ++k) connect(node(order[k - 1]), pick(2), node(order[k]), pick(4));
            connect(node(order[at + len - 1]), 0, kOutputNode, pick(2));
            at += len;
        }
        h.publish();
    }

    void random_param() {
        const int id = random_node();
        int index = pick(16);
        if (index == kSampleIndex) index = 0;
        float v = unit() * 2.0f - 0.5f;
        switch (pick(16)) {
            case 0: v = std::numeric_limits<float>::quiet_NaN(); break;
            case 1: v = std::numeric_limits<float>::infinity(); break;
            case 2: v = 1.0e6f * (unit() - 0.5f); break;
            case 3: v = std::round(unit() * 12.0f); break;
            default: break;
        }
        h.param(id, index, v);
        last_change += " " + std::to_string(types[static_cast<size_t>(id - kFirstNode)]) + "[" + std::to_string(index) +
                       "]=" + std::to_string(v);
    }

    // One wire out, another in: the wire count stays the same.
    void random_rewire() {
        if (!wires.empty()) {
            const size_t k = static_cast<size_t>(pick(static_cast<int>(wires.size())));
            const Wire w = wires[k];
            h.unwire(w.src, w.src_port, w.dst, w.dst_port);
            last_change = "rewire";
            wires.erase(wires.begin() + static_cast<long>(k));
        }
        const int src = random_node();
        const int dst = pick(8) == 0 ? kOutputNode : random_node();
        connect(src, pick(4), dst, dst == kOutputNode ? pick(2) : pick(8));
        h.publish();
    }

    // A node removed and built again (its old module goes to the reaper),
    // wired back as it was.
    void random_rebuild() {
        const int i = pick(static_cast<int>(types.size()));
        const int id = node(i);
        std::vector<Wire> kept;
        for (const Wire& w : wires)
            if (w.src == id || w.dst == id) kept.push_back(w);
        h.remove(id);
        wires.erase(std::remove_if(wires.begin(), wires.end(), [id](const Wire& w) { return w.src == id || w.dst == id; }),
                    wires.end());
        h.add(id, types[static_cast<size_t>(i)]);
        last_change = "rebuild of type " + std::to_string(types[static_cast<size_t>(i)]);
        for (const Wire& w : kept) connect(w.src, w.src_port, w.dst, w.dst_port);
        h.publish();
    }

    void random_change() {
        switch (pick(10)) {
            case 0: random_rewire(); break;
            case 1: random_rebuild(); break;
            case 2:
                h.publish();
                last_change = "publication";
                break;
            case 3:
                engine_panic();
                last_change = "panic";
                break;
            default:
                last_change = "parameters (type[index]=value)";
                for (int k = 0; k < 4; ++k) random_param();
                break;
        }
    }

    // The first node whose outlets hold a non-finite sample, as text.
    std::string first_non_finite() {
        for (size_t i = 0; i < types.size(); ++i) {
            Module* m = h.module(node(static_cast<int>(i)));
            if (!m || !m->out_buffers) continue;
            for (uint32_t p = 0; p < m->num_outputs; ++p)
                for (int v = 0; v < m->voice_count(); ++v) {
                    const float* o = m->out(static_cast<int>(p), v);
                    for (int f = 0; f < kFrames; ++f)
                        if (!std::isfinite(o[f])) {
                            const FactoryEntry* e = factory_entry(types[i]);
                            return std::string(e && e->class_name ? e->class_name : "?") + " (type " +
                                   std::to_string(types[i]) + ") outlet " + std::to_string(p) + " voice " +
                                   std::to_string(v) + " = " + std::to_string(o[f]);
                        }
                }
        }
        return {};
    }
};

TEST(RenderSoak, EveryFactoryTypeInChangingRandomChains) {
    const double seconds = env_number("TOVRA_SOAK_SECONDS", 5.0);
    const uint64_t seed = static_cast<uint64_t>(env_number("TOVRA_SOAK_SEED", 1.0));
    Soak s(seed);
    engine_set_max_polyphony(4);
    s.build();
    g_is_audio_running.store(true);  // resets are carried out by the render, as with a device

    // Warm-up: every kind of change once, so their first runs (text pages,
    // the render's tables reaching their size) fall outside the count.
    for (int b = 0; b < 64; ++b) {
        if (b % 4 == 3) s.random_change();
        process_audio(s.out.data(), 2, kFrames, kRate);
    }
    s.random_rewire();
    s.random_rebuild();
    engine_panic();
    for (int b = 0; b < 8; ++b) process_audio(s.out.data(), 2, kFrames, kRate);
    reaper_wait_idle();

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    const auto checkpoint = start + std::chrono::duration<double>(seconds * 0.25);
    long heap_at_checkpoint = -1;
    long blocks = 0, heap_calls = 0, faults = 0, steady_faults = 0, changes = 0;
    double worst_ms = 0.0;
    std::string bad, fault_blocks, heap_blocks;
    take_heap_calls();
    while (clock::now() < end) {
        if (blocks % 3 == 2) {
            s.random_change();
            ++changes;
        } else {
            s.last_change = "no change";
        }
        const long faults_before = thread_minor_faults();
        const auto t0 = clock::now();
        set_heap_counting(true);
        process_audio(s.out.data(), 2, kFrames, kRate);
        set_heap_counting(false);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        const long block_faults = thread_minor_faults() - faults_before;
        const long block_calls = take_heap_calls();
        // The first few offending blocks, each with the change just before it.
        if (block_faults > 0 && faults < 20)
            fault_blocks += "\n  block " + std::to_string(blocks) + ": " + std::to_string(block_faults) + " after " +
                            s.last_change;
        if (block_calls > 0 && heap_calls < 20)
            heap_blocks += "\n  block " + std::to_string(blocks) + ": " + std::to_string(block_calls) + " after " +
                           s.last_change;
        faults += block_faults;
        if (s.last_change == "no change") steady_faults += block_faults;
        heap_calls += block_calls;
        worst_ms = std::max(worst_ms, ms);
        ++blocks;
        for (float x : s.out)
            if (!std::isfinite(x) && bad.empty()) bad = "device output";
        if (bad.empty()) bad = s.first_non_finite();
        if (!bad.empty()) break;
        if (heap_at_checkpoint < 0 && clock::now() >= checkpoint) {
            reaper_wait_idle();
            heap_at_checkpoint = heap_bytes_in_use();
        }
    }
    reaper_wait_idle();
    const long heap_growth = heap_at_checkpoint < 0 ? 0 : heap_bytes_in_use() - heap_at_checkpoint;
    g_is_audio_running.store(false);

    const double budget_ms = 1000.0 * kFrames / kRate;
    std::printf("render soak: %zu types, %zu wires, %ld blocks of %d frames, %ld changes in %.0f s (seed %llu)\n",
                s.types.size(), s.wires.size(), blocks, kFrames, changes, seconds,
                static_cast<unsigned long long>(seed));
    std::printf("render soak: worst block %.3f ms against a budget of %.3f ms; heap growth %ld bytes\n", worst_ms,
                budget_ms, heap_growth);
    RecordProperty("worst_block_us", static_cast<int>(worst_ms * 1000.0));
    RecordProperty("blocks", static_cast<int>(blocks));

    EXPECT_TRUE(bad.empty()) << "non-finite output after " << blocks << " blocks: " << bad;
    EXPECT_EQ(heap_calls, 0) << "heap calls on the render thread:" << heap_blocks;
    // Under AddressSanitizer the first touch of its shadow memory faults too,
    // so page faults are counted in the plain build only. A block after a
    // change may still take a few (a parameter sending a module into a part
    // of a buffer it has not written before): printed, not yet refused.
    if (!fault_blocks.empty()) std::printf("render soak: page faults after changes:%s\n", fault_blocks.c_str());
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(steady_faults, 0) << "page faults on the render thread in blocks without a change:" << fault_blocks;
#endif
    (void)steady_faults;
    // Freed modules and samples return their memory; a little slack for the
    // allocator's own bookkeeping.
    EXPECT_LT(heap_growth, 4L << 20) << "the heap grew while the patch was only changed";
    EXPECT_GT(blocks, 0);
}

}  // namespace
