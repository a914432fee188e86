// Soak of the block render: a patch holding one node of every type the
// factory creates, wired in random chains from a fixed seed, rendered offline
// block by block while parameters, wires, nodes and publications change at
// random every few blocks. The run is split into rounds, each on a patch built
// anew (the last one's nodes all removed and published away first), of two
// kinds taking turns:
// - musical: every parameter value finite and moderate; every outlet of every
//   node must stay finite;
// - hostile: values also NaN, infinite and huge, which a module may pass on or
//   turn into NaN by its own law; the device output must stay finite.
// In both, the render takes no heap call and no page fault and the heap does
// not grow. It runs for TOVRA_SOAK_SECONDS (default 5) and prints, per kind and
// in all, the blocks, the changes and the worst block time against the block's
// budget. TOVRA_SOAK_SEED picks other wirings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dsp/random.h"
#include "engine_globals.h"
#include "heap_watch.h"
#include "node_factory.h"
#include "program_pages.h"
#include "reaper.h"
#include "render/port_blocks.h"
#include "render/process_audio.h"
#include "render_harness.h"
#include "test_modules.h"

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
// A round lasts a quarter of the run, at most this long.
constexpr double kLongestRoundSeconds = 30.0;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

enum class Kind { Musical, Hostile };

const char* kind_name(Kind k) { return k == Kind::Musical ? "musical" : "hostile"; }

struct Soak {
    RenderHarness h;
    std::vector<int> types;  // by node: types[i] at node kFirstNode + i
    struct Wire {
        int src, src_port, dst, dst_port;
    };
    std::vector<Wire> wires;
    uint64_t rng;
    Kind kind = Kind::Musical;
    std::string last_change = "none";  // for the failure messages
    std::vector<float> out = std::vector<float>(2 * kFrames);

    explicit Soak(uint64_t seed) : h(kRate), rng(seed) {}

    uint64_t next() { return splitmix64_next(rng); }
    int pick(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }
    int node(int i) const { return kFirstNode + i; }
    int random_node() { return node(pick(static_cast<int>(types.size()))); }

    void render() { process_audio(out.data(), 2, kFrames, kRate); }

    void connect(int src, int sp, int dst, int dp) {
        h.wire(src, sp, dst, dp);
        wires.push_back({src, sp, dst, dp});
    }

    // Random chains of two to six nodes; each chain ends at the output. Each
    // call draws a new wiring from the generator.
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
        last_change = "new patch";
    }

    // Waits for the reaper, then frees what removed script modules left: their
    // compiled programs wait for the next compile or log poll the application
    // sends (a compile and a poll naming no node free them too).
    void settle_heap() {
        reaper_wait_idle();
        char text[256];
        engine_compile_script(-1, "", "", "", "", text, sizeof text);
        engine_poll_midi_script_log(-1, text, sizeof text);
    }

    // Every node removed and the empty graph published and adopted, the old
    // modules freed.
    void tear_down() {
        for (size_t i = 0; i < types.size(); ++i) h.remove(node(static_cast<int>(i)));
        h.remove(kOutputNode);
        wires.clear();
        h.publish();
        render();
        settle_heap();
    }

    float musical_value() {
        // Enumerations and counts as small integers, the rest around the
        // unit range.
        if (pick(4) == 0) return std::round(unit() * 12.0f);
        return unit() * 2.0f - 0.5f;
    }

    float hostile_value() {
        switch (pick(12)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3:
            case 4: return 1.0e6f * (unit() - 0.5f);
            default: return musical_value();
        }
    }

    void random_param() {
        const int id = random_node();
        int index = pick(16);
        if (index == kSampleIndex) index = 0;
        const float v = kind == Kind::Musical ? musical_value() : hostile_value();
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
            wires.erase(wires.begin() + static_cast<long>(k));
        }
        last_change = "rewire";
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

    bool device_output_finite() const {
        return std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); });
    }
};

struct Tally {
    long rounds = 0, blocks = 0, changes = 0;
    double worst_ms = 0.0;
};

// What a round may leave on the heap: the allocator's own bookkeeping.
constexpr long kRoundGrowthLimit = 4L << 20;

TEST(RenderSoak, EveryFactoryTypeInChangingRandomChains) {
    using clock = std::chrono::steady_clock;
    const double seconds = env_number("TOVRA_SOAK_SECONDS", 5.0);
    const uint64_t seed = static_cast<uint64_t>(env_number("TOVRA_SOAK_SEED", 1.0));
    const double round_seconds = std::min(kLongestRoundSeconds, seconds / 4.0);
    Soak s(seed);
    engine_set_max_polyphony(4);
    g_is_audio_running.store(true);  // resets are carried out by the render, as with a device

    // Warm-up on a patch of its own: every kind of change once, with hostile
    // values too, so their first runs (the render's tables reaching their
    // size) fall outside the count; the program's read-only pages and the
    // stack mapped first, so that a code path first run later does not count.
    map_read_only_program_pages();
    prefault_stack();
    s.kind = Kind::Hostile;
    s.build();
    for (int b = 0; b < 64; ++b) {
        if (b % 4 == 3) s.random_change();
        s.render();
    }
    s.random_rewire();
    s.random_rebuild();
    engine_panic();
    for (int b = 0; b < 8; ++b) s.render();
    s.tear_down();

    Tally tally[2];
    long heap_calls = 0, faults = 0, fault_lines = 0, heap_lines = 0;
    long heap_empty_first = -1, heap_empty_last = -1, heap_round_growth = 0;
    std::string bad, fault_blocks, heap_blocks;
    size_t wires_at_end = 0;
    take_heap_calls();
    const auto end = clock::now() + std::chrono::duration<double>(seconds);
    // At least one round of each kind, however short the run.
    for (long round = 0; bad.empty() && (round < 2 || clock::now() < end); ++round) {
        s.kind = round % 2 == 0 ? Kind::Musical : Kind::Hostile;
        Tally& t = tally[s.kind == Kind::Musical ? 0 : 1];
        ++t.rounds;
        s.build();
        const auto round_start = clock::now();
        const auto round_end = std::min(end, round_start + std::chrono::duration<double>(round_seconds));
        const auto checkpoint = round_start + (round_end - round_start) / 4;
        long heap_at_checkpoint = -1;
        const long round_blocks_before = t.blocks;
        for (long b = 0; b < 2 || clock::now() < round_end; ++b) {
            // The first block adopts the new patch.
            if (b % 3 == 2) {
                s.random_change();
                ++t.changes;
            } else if (b > 0) {
                s.last_change = "no change";
            }
            const long faults_before = thread_minor_faults();
            const auto t0 = clock::now();
            set_heap_counting(true);
            s.render();
            set_heap_counting(false);
            const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
            const long block_faults = thread_minor_faults() - faults_before;
            const long block_calls = take_heap_calls();
            // The first few offending blocks, each with the change just before it.
            const std::string where = std::string(kind_name(s.kind)) + " round " + std::to_string(round) + " block " +
                                      std::to_string(t.blocks - round_blocks_before);
            if (block_faults > 0 && fault_lines++ < 20)
                fault_blocks += "\n  " + where + ": " + std::to_string(block_faults) + " after " + s.last_change;
            if (block_calls > 0 && heap_lines++ < 20)
                heap_blocks += "\n  " + where + ": " + std::to_string(block_calls) + " after " + s.last_change;
            faults += block_faults;
            heap_calls += block_calls;
            t.worst_ms = std::max(t.worst_ms, ms);
            ++t.blocks;
            if (!s.device_output_finite())
                bad = "device output";
            else if (s.kind == Kind::Musical)
                bad = s.first_non_finite();
            if (!bad.empty()) {
                bad += ", in " + where + " after " + s.last_change;
                break;
            }
            if (heap_at_checkpoint < 0 && clock::now() >= checkpoint) {
                s.settle_heap();
                heap_at_checkpoint = heap_bytes_in_use();
            }
        }
        s.settle_heap();
        if (heap_at_checkpoint >= 0) {
            // Some modules free what a late change replaced only after a
            // while: a Velvet Pad keeps a replaced table set (2 MB) for half
            // a second and until the render has let go of it, and its worker
            // may still be rendering the next one. Quiet blocks, without
            // changes, give them up to two seconds; memory that is really
            // kept (the set the render holds as its previous one, a leak)
            // stays counted.
            const auto settle_end = clock::now() + std::chrono::seconds(2);
            while (heap_bytes_in_use() - heap_at_checkpoint >= kRoundGrowthLimit && clock::now() < settle_end) {
                for (int b = 0; b < 8; ++b) s.render();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                s.settle_heap();
            }
            heap_round_growth = std::max(heap_round_growth, heap_bytes_in_use() - heap_at_checkpoint);
        }
        wires_at_end = s.wires.size();
        // Empty graph against empty graph: whatever a round leaves behind.
        s.tear_down();
        heap_empty_last = heap_bytes_in_use();
        if (heap_empty_first < 0) heap_empty_first = heap_empty_last;
    }
    g_is_audio_running.store(false);
    const long heap_growth = std::max(heap_round_growth, heap_empty_last - heap_empty_first);

    const double budget_ms = 1000.0 * kFrames / kRate;
    const Tally all{tally[0].rounds + tally[1].rounds, tally[0].blocks + tally[1].blocks,
                    tally[0].changes + tally[1].changes, std::max(tally[0].worst_ms, tally[1].worst_ms)};
    std::printf("render soak: %zu types, %zu wires, %ld blocks of %d frames, %ld changes in %.0f s (seed %llu)\n",
                s.types.size(), wires_at_end, all.blocks, kFrames, all.changes, seconds,
                static_cast<unsigned long long>(seed));
    for (int k = 0; k < 2; ++k)
        std::printf("render soak: %s rounds: %ld, %ld blocks, %ld changes, worst block %.3f ms against %.3f ms\n",
                    kind_name(k == 0 ? Kind::Musical : Kind::Hostile), tally[k].rounds, tally[k].blocks,
                    tally[k].changes, tally[k].worst_ms, budget_ms);
    std::printf("render soak: worst block %.3f ms against a budget of %.3f ms; heap growth %ld bytes\n", all.worst_ms,
                budget_ms, heap_growth);
    RecordProperty("worst_block_us", static_cast<int>(all.worst_ms * 1000.0));
    RecordProperty("blocks", static_cast<int>(all.blocks));

    EXPECT_TRUE(bad.empty()) << "non-finite output: " << bad;
    EXPECT_EQ(heap_calls, 0) << "heap calls on the render thread:" << heap_blocks;
    // Under AddressSanitizer the first touch of its shadow memory faults too,
    // so page faults are refused in the plain build only.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(faults, 0) << "page faults on the render thread:" << fault_blocks;
#else
    (void)faults;
#endif
    // Freed modules and samples return their memory; a little slack for the
    // allocator's own bookkeeping.
    EXPECT_LT(heap_growth, kRoundGrowthLimit) << "the heap grew within a round or from round to round";
    // A failure ends the run early; otherwise both kinds have had a round.
    if (bad.empty()) {
        EXPECT_GT(tally[0].blocks, 0);
        EXPECT_GT(tally[1].blocks, 0);
    }
}

// In a process of its own (the soak's warm-up would hide it): each type added
// alone to a playing graph, rendered, then removed. The render writes no page
// for the first time, not even the engine's static tables at the first
// module's first block; building and removing stay on this thread outside the
// count.
TEST(RenderFirstBlocks, EachTypeJoiningAPlayingGraphTakesNoPageFault) {
    RenderHarness h;
    map_read_only_program_pages();
    prefault_stack();
    g_is_audio_running.store(true);
    h.add(kOutputNode, kOutputType, 2, 0);
    h.publish();
    for (int b = 0; b < 8; ++b) h.render(kFrames);
    long faults = 0;
    std::string where;
    const std::vector<int> types = factory_types();
    for (size_t i = 0; i < types.size(); ++i) {
        const int id = static_cast<int>(i) + 1;
        h.add(id, types[i]);
        h.wire(id, 0, kOutputNode, 0);
        h.publish();
        const long before = thread_minor_faults();
        for (int b = 0; b < 4; ++b) h.render(kFrames);
        h.remove(id);
        h.publish();
        for (int b = 0; b < 2; ++b) h.render(kFrames);
        const long f = thread_minor_faults() - before;
        if (f > 0) where += "\n  type " + std::to_string(types[i]) + ": " + std::to_string(f);
        faults += f;
    }
    g_is_audio_running.store(false);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(faults, 0) << "page faults on the render thread:" << where;
#else
    (void)faults;
#endif
}

// The changes after which the render writes port rows that were only read
// so far (a wire into an input row, a monophonic node's outputs made
// polyphonic, more voices, a longer block), on a patch of two polyphonic
// oscillators into the output, their voices held awake by a gate; `frames`
// is the block the render runs from the change on.
struct RowChange {
    const char* name;
    std::function<void()> apply;
};

constexpr int kLongerBlock = 2048;  // longer than the harness makes ready
constexpr int kGateNode = 7;

std::vector<RowChange> build_row_patch(RenderHarness& h, std::atomic<int>& frames) {
    constexpr int kSine = 0, kSaw = 1, kConstantFloat = 30;
    h.add(kOutputNode, kOutputType, 2, 0);
    h.add(1, kSine, 4, 1);
    h.add(2, kSaw, 4, 1);
    h.poly(1, true);
    h.poly(2, true);
    h.wire(1, 0, kOutputNode, 0);
    h.wire(2, 0, kOutputNode, 1);
    // Built monophonic: voice 0 of its outputs written only.
    h.add(4, kConstantFloat, 0, 1);
    h.wire(4, 0, 2, 3);
    // A held gate into every node keeps every voice in use awake.
    auto* gate = new GateSourceModule();
    for (float& g : gate->gate) g = 1.0f;
    h.add_module(kGateNode, gate);
    for (int id : {1, 2, 4, 5, 6}) h.wire(kGateNode, 0, id, 0);
    h.publish();
    frames.store(kFrames);
    return {
        {"a wire into an inlet no wire reached", [&h] { h.wire(1, 0, 2, 1); }},
        {"a second wire into that inlet", [&h] { h.wire(2, 0, 2, 1); }},
        {"the wires removed", [&h] {
             h.unwire(1, 0, 2, 1);
             h.unwire(2, 0, 2, 1);
         }},
        {"a wire added again where they were", [&h] { h.wire(1, 0, 2, 1); }},
        {"a monophonic node made polyphonic", [&h] { h.poly(4, true); }},
        {"more voices", [] { engine_set_max_polyphony(16); }},
        {"a wire into a row of the new voices", [&h] { h.wire(2, 0, 1, 2); }},
        {"a longer block", [&frames] {
             set_render_block_frames(kLongerBlock);
             frames.store(kLongerBlock);
         }},
        {"a new node wired into an inlet of another", [&h] {
             h.add(3, 0, 4, 1);
             h.wire(3, 0, 1, 3);
         }},
        {"nodes added as a patch loads them: ports, then polyphony", [&h] {
             engine_begin_graph_update();
             h.add(5, kSine, 4, 1);
             h.poly(5, true);
             h.add(6, kSaw, 4, 1);
             h.poly(6, false);
             h.wire(5, 0, kOutputNode, 0);
             h.wire(6, 0, 5, 1);
         }},
    };
}

// In the same process: the input rows no wire reached are only mapped to the
// zero page, so each change that makes the render write one must make it
// resident first, on the application thread. Here the render runs on this
// thread between the changes, and only the blocks after each are counted.
TEST(RenderFirstBlocks, WritingRowsThatOnlyReadSoFarTakesNoPageFault) {
    RenderHarness h;
    map_read_only_program_pages();
    prefault_stack();
    g_is_audio_running.store(true);
    std::atomic<int> frames{kFrames};
    const std::vector<RowChange> changes = build_row_patch(h, frames);
    std::vector<float> out(2 * kLongerBlock, 0.0f);  // written beforehand
    for (int b = 0; b < 8; ++b) process_audio(out.data(), 2, frames.load(), kRate);
    long faults = 0;
    std::string where;
    for (const RowChange& c : changes) {
        c.apply();
        h.publish();
        const long before = thread_minor_faults();
        for (int b = 0; b < 4; ++b) process_audio(out.data(), 2, frames.load(), kRate);
        const long f = thread_minor_faults() - before;
        if (f > 0) where += std::string("\n  ") + c.name + ": " + std::to_string(f);
        faults += f;
    }
    g_is_audio_running.store(false);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(faults, 0) << "page faults on the render thread:" << where;
#else
    (void)faults;
#endif
}

// The same changes made while a render thread plays on: the rows are made
// resident while the render may be reading them as zero pages, and the
// render adopts each change whenever it comes to it.
TEST(RenderFirstBlocks, WritingRowsThatOnlyReadSoFarWhilePlayingTakesNoPageFault) {
    RenderHarness h;
    map_read_only_program_pages();
    g_is_audio_running.store(true);
    std::atomic<int> frames{kFrames};
    const std::vector<RowChange> changes = build_row_patch(h, frames);
    std::atomic<long> blocks{0};
    std::atomic<bool> stop{false};
    long faults = -1;
    std::thread render([&] {
        prefault_stack();
        std::vector<float> out(2 * kLongerBlock, 0.0f);
        for (int b = 0; b < 8; ++b) process_audio(out.data(), 2, frames.load(), kRate);
        const long before = thread_minor_faults();
        blocks.store(8);
        while (!stop.load()) {
            process_audio(out.data(), 2, frames.load(), kRate);
            blocks.fetch_add(1);
        }
        faults = thread_minor_faults() - before;
    });
    auto wait_blocks = [&](long n) {
        const long until = blocks.load() + n;
        while (blocks.load() < until) std::this_thread::yield();
    };
    wait_blocks(8);
    for (const RowChange& c : changes) {
        c.apply();
        h.publish();
        wait_blocks(8);
    }
    stop.store(true);
    render.join();
    g_is_audio_running.store(false);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(faults, 0) << "page faults on the render thread";
#else
    (void)faults;
#endif
}

}  // namespace
