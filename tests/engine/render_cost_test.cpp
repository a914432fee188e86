// Render cost: the Retrig oscillators' lane kernels against the frame-by-frame
// kernel, the render's clearing of what it wrote, pre-touched port rows and
// the rendering thread's page faults in steady state, and which blocks a
// module build makes resident.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_globals.h"
#include "modules/delays/delay_multimode.h"
#include "modules/delays/dual_delay.h"
#include "modules/oscillators/retrig_lanes.h"
#include "modules/pitch_time/granulator.h"
#include "modules/reverbs/cloud_reverb.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "render/port_blocks.h"
#include "reaper.h"
#include "render/render_graph.h"
#include "render_harness.h"
#include "resident_pages.h"
#include "test_modules.h"
#include "tovra_api.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// What the render worked out at adoption about the node with this id.
const RenderedGraph::Node& rendered_node(int id) { return g_rendered.nodes[g_rendered.index_of(id)]; }

struct KernelCase {
    const char* name;
    int type;
    int shape;  // Multi Osc shape, -1 for the fixed-waveform types
    int frames;
    bool retrig;
    // Inputs per voice: 0 zero, 1 constant V/Oct and Pitch Mod, 2 constant FM,
    // 3 V/Oct changing within the block, 4 gate held high, 5 constant PW Mod,
    // 6 constant V/Oct four octaves lower (bass notes, whose edges are few).
    int inputs;
    bool param_change;  // a Fine change mid-way, so the smoothers run for a while
};

std::string case_name(const testing::TestParamInfo<KernelCase>& i) { return i.param.name; }

class RetrigLanes : public testing::TestWithParam<KernelCase> {};

void fill_inputs(Module* m, const KernelCase& c, int block, int frames) {
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int i = 0; i < frames; ++i) {
            float voct = 0.0f, pmod = 0.0f, fm = 0.0f, pwm = 0.0f, gate = 0.0f;
            if (c.inputs == 1) voct = 0.11f * v - 0.7f, pmod = 0.02f * (v % 3);
            if (c.inputs == 2) fm = 0.05f * v - 0.3f;
            if (c.inputs == 3) voct = 0.001f * i + 0.1f * v;
            if (c.inputs == 4) gate = (block >= 1 && v % 2 == 0) ? 1.0f : 0.0f;
            if (c.inputs == 5) pwm = 0.06f * v - 0.4f;
            if (c.inputs == 6) voct = 0.11f * v - 4.7f;
            m->in(0, v)[i] = voct;
            m->in(1, v)[i] = pmod;
            m->in(2, v)[i] = fm;
            const bool square = c.type == 5 || c.type == 6;
            m->in(3, v)[i] = square ? pwm : gate;
            if (square) m->in(4, v)[i] = gate;
        }
    }
}

void check_kernels_match(const KernelCase& c, int poly) {
    SCOPED_TRACE(testing::Message() << "polyphony " << poly);
    current_polyphony.store(poly);
    std::unique_ptr<Module> mods[3];
    for (int k = 0; k < 3; ++k) {
        mods[k].reset(create_tovra_node(c.type));
        ASSERT_NE(mods[k], nullptr);
        mods[k]->allocate_ports(16, 16, false);
        const int off = c.type == 6 ? 1 : 0;
        if (c.type == 6) mods[k]->set_param(0, static_cast<float>(c.shape));
        mods[k]->set_param(off + 0, 4.0f);      // Octave
        mods[k]->set_param(off + 1, 3.0f);      // Tune
        mods[k]->set_param(off + 3, 0.4f);      // Pitch Depth
        mods[k]->set_param(off + 4, 0.3f);      // FM Depth
        const bool pw = c.type == 5 || c.type == 6;
        if (pw) {
            mods[k]->set_param(off + 5, 0.3f);  // PW
            mods[k]->set_param(off + 6, 0.5f);  // PW Mod
        }
        mods[k]->set_param(off + (pw ? 7 : 5), c.retrig ? 1.0f : 0.0f);
        for (int v = 0; v < kMaxVoices; ++v) awake_of(*mods[k])[v] = v % 5 != 3;
    }
    const int saved = dsp_retrig::g_retrig_kernel;
    for (int block = 0; block < 40; ++block) {
        for (int k = 0; k < 3; ++k) {
            Module* m = mods[k].get();
            if (c.param_change && block == 3) m->set_param(c.type == 6 ? 3 : 2, 35.0f);
            if (block == 20) awake_of(*m)[3] = true;
            fill_inputs(m, c, block, c.frames);
            dsp_retrig::g_retrig_kernel = k;  // 0 run-time choice, 1 portable lanes, 2 frame by frame
            m->process(c.frames, 48000.0f);
        }
        for (int v = 0; v < kMaxVoices; ++v) {
            if (!mods[2]->awake(v)) continue;
            const float* ref = mods[2]->out(0, v);
            for (int k = 0; k < 2; ++k)
                ASSERT_EQ(0, std::memcmp(mods[k]->out(0, v), ref, sizeof(float) * c.frames))
                    << "kernel " << k << " block " << block << " voice " << v;
        }
    }
    dsp_retrig::g_retrig_kernel = saved;
    current_polyphony.store(8);
}

// The same module rendered with each kernel gives the same samples, bit for
// bit: the lanes run the frame-by-frame steps. Polyphonies 1 and 2 (and the
// ninth and tenth voices at 11) take the kernel with frames in the lanes.
TEST_P(RetrigLanes, MatchTheFrameByFrameKernel) {
    for (int poly : {16, 1, 2, 11}) check_kernels_match(GetParam(), poly);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RetrigLanes,
    testing::Values(KernelCase{"SineZero", 0, -1, 256, false, 0, false},
                    KernelCase{"SineConstantPitch", 0, -1, 256, false, 1, true},
                    KernelCase{"SineConstantFm", 0, -1, 256, false, 2, false},
                    KernelCase{"SineMovingPitch", 0, -1, 256, false, 3, false},
                    KernelCase{"SineTail", 0, -1, 100, false, 1, false},
                    KernelCase{"SawConstantPitch", 1, -1, 256, false, 1, true},
                    KernelCase{"SawRetrigGate", 1, -1, 64, true, 4, false},
                    KernelCase{"SawShortBlock", 1, -1, 5, false, 1, false},
                    KernelCase{"SawBlocksOf37", 1, -1, 37, false, 1, true},
                    KernelCase{"SawBlocksOf1", 1, -1, 1, false, 1, true},
                    KernelCase{"SawBass", 1, -1, 256, false, 6, false},
                    KernelCase{"TriangleConstantFm", 4, -1, 256, false, 2, true},
                    KernelCase{"TriangleRetrigGate", 4, -1, 256, true, 4, false},
                    KernelCase{"SquareConstantPwMod", 5, -1, 256, false, 5, true},
                    KernelCase{"SquareRetrigGate", 5, -1, 72, true, 4, false},
                    KernelCase{"MultiSine", 6, 0, 256, false, 1, false},
                    KernelCase{"MultiSaw", 6, 1, 128, false, 2, true},
                    KernelCase{"MultiTriangle", 6, 2, 256, false, 3, false},
                    KernelCase{"MultiPulse", 6, 3, 200, false, 5, false}),
    case_name);

// A voice rendered alone steps its phase through each run of eight frames
// in one product and sum where the run stays within one binade: the samples
// and the phase it ends on are those of the chain of sums, bit for bit, for
// increments halfway between two of a binade's units (where the sums would
// not all add the same), from phases at a binade's end, at 0 and below the
// normal range, for slow and fast voices, every waveform.
TEST(RetrigLanes, EvenRunsMatchTheChainOfSums) {
    const float u = std::ldexp(1.0f, -24);  // the unit of [0.5, 1)
    struct Case {
        const char* name;
        float phase;
        float dt;
    };
    const Case cases[] = {
        {"a bass note from 0", 0.0f, 0.0023f},
        // From an odd multiple of the unit the ties round to even by turns
        // up and down.
        {"halfway between two units of [0.5, 1)", 0.5f + u, 1001.5f * u},
        {"halfway between two units of [0.25, 0.5)", 0.25f + 0.5f * u, 1000.25f * u},
        {"a whole number of units", 0.6f, 4096.0f * u},
        {"eight steps from the end of a binade", 0.5f - 7.0f * 0.0001f, 0.0001f},
        {"just below the wrap", std::nextafter(1.0f, 0.0f), 0.01f},
        {"below the normal range", 1e-38f, 0.001f},
        {"less than half a unit", 0.75f, 0.25f * u},
        {"a fast voice", 0.1f, 0.3f},
    };
    std::unique_ptr<Module> m(create_tovra_node(1));
    ASSERT_NE(m, nullptr);
    m->allocate_ports(4, 1, false);
    const bool saved = dsp_retrig::g_retrig_even_runs;
    for (int waveform : {dsp_retrig::kSine, dsp_retrig::kSaw, dsp_retrig::kTriangle, dsp_retrig::kPulse})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", waveform " << waveform);
            std::vector<float> out[2];
            float end[2];
            for (int even = 0; even < 2; ++even) {
                dsp_retrig::g_retrig_even_runs = even == 1;
                dsp_retrig::Lane lane{0, c.phase, c.dt, 0.0f, 0.4f};
                for (int block = 0; block < 20; ++block) {
                    dsp_retrig::render_lanes(waveform, &lane, 1, 32, m.get());
                    out[even].insert(out[even].end(), m->out(0, 0), m->out(0, 0) + 256);
                }
                end[even] = lane.phase;
            }
            EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(&end[0], &end[1], sizeof(float)), 0);
        }
    dsp_retrig::g_retrig_even_runs = saved;
}

}  // namespace

namespace {

// Through the block render, where unwired inlets and rows the render did not
// write are known to be zero without being read: a patch of oscillators, some
// with wired inlets (a constant V/Oct, an FM from another oscillator, a gate),
// renders the same samples with the run-time kernel as frame by frame.
TEST(RenderCost, KnownZeroInletsRenderAsTheFrameKernel) {
    auto render_patch = [](int kernel, int poly) {
        const int saved = dsp_retrig::g_retrig_kernel;
        dsp_retrig::g_retrig_kernel = kernel;
        RenderHarness h;
        engine_set_max_polyphony(poly);
        h.add(1, 0, 4, 1);   // Sine Osc, nothing wired in
        h.add(2, 1, 4, 1);   // Saw Osc with Retrig, its gate from a gate source
        h.param(2, 5, 1.0f);
        auto* gate = new GateSourceModule();
        h.add_module(3, gate);
        h.wire(3, 0, 2, 3);
        h.add(4, 4, 4, 1);   // Tri Osc, FM from the Sine
        h.wire(1, 0, 4, 2);
        h.add(5, 5, 5, 1);   // Square Osc
        h.add(9, 3, 2, 0);
        for (int id : {1, 2, 4, 5}) h.wire(id, 0, 9, id % 2);
        h.publish();
        std::vector<float> out;
        for (int b = 0; b < 24; ++b) {
            for (int v = 0; v < kMaxVoices; ++v) gate->gate[v] = (b / 5) % 2 ? 1.0f : 0.0f;
            const std::vector<float>& o = h.render(b % 3 ? 256 : 100);
            out.insert(out.end(), o.begin(), o.end());
            for (int id : {1, 2, 4, 5}) {
                const Module* m = h.module(id);
                for (int v = 0; v < poly; ++v) out.insert(out.end(), m->out_buffers + port_offset(0, v),
                                                          m->out_buffers + port_offset(0, v) + 100);
            }
        }
        dsp_retrig::g_retrig_kernel = saved;
        return out;
    };
    for (int poly : {1, 3, 16}) {
        const std::vector<float> ref = render_patch(2, poly);
        const std::vector<float> got = render_patch(0, poly);
        ASSERT_EQ(ref.size(), got.size());
        EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), sizeof(float) * ref.size())) << "polyphony " << poly;
    }
}

// The flags adoption derives along the wires do not depend on the order the
// nodes are listed in (by id): a gated chain and a voice-collapsed chain (each
// node fed by the previous one and by a mono node) whose ids fall along the
// signal flow get the same flags as ones whose ids rise.
// Unfed loops stay ungated, and a polyphonic node feeding itself never
// collapses.
TEST(RenderCost, DerivedFlagsFollowChainsListedInReverse) {
    constexpr int kLen = 300;
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "ids fall along the chains" : "ids rise along the chains");
        RenderHarness h;
        // id of the k-th node of chain c (0 = the gate source / mono head).
        auto id = [&](int c, int k) { return 1 + c * 1000 + (reverse ? kLen - k : k); };
        h.add_module(id(0, 0), new GateSourceModule());
        h.add_module(id(1, 0), new PassModule(false));
        for (int c = 0; c < 2; ++c)
            for (int k = 1; k <= kLen; ++k) {
                // Chain 0 ends in one mono node, which is gated but does not pass it on.
                h.add_module(id(c, k), new PassModule(!(c == 0 && k == kLen - 1)));
                h.wire(id(c, k - 1), 0, id(c, k), 0);
                // A node collapses when a mono node feeds it too.
                if (c == 1) h.wire(id(1, 0), 0, id(1, k), 1);
            }
        // An unfed loop, and a polyphonic node that feeds itself and is also fed by a mono node.
        h.add_module(5001, new PassModule(true));
        h.add_module(5002, new PassModule(true));
        h.wire(5001, 0, 5002, 0);
        h.wire(5002, 0, 5001, 0);
        h.add_module(5003, new PassModule(true));
        h.wire(5003, 0, 5003, 0);
        h.wire(id(1, 0), 0, 5003, 1);
        h.publish();
        h.render(64);
        for (int k = 1; k <= kLen; ++k) {
            ASSERT_EQ(rendered_node(id(0, k)).gated, k <= kLen - 1) << "gated chain node " << k;
            ASSERT_TRUE(rendered_node(id(1, k)).voice_collapsed) << "collapsed chain node " << k;
            ASSERT_FALSE(rendered_node(id(1, k)).gated);
        }
        EXPECT_FALSE(rendered_node(5001).gated);
        EXPECT_FALSE(rendered_node(5002).gated);
        EXPECT_FALSE(rendered_node(5001).voice_collapsed);
        EXPECT_FALSE(rendered_node(5003).voice_collapsed);
    }
}

long thread_minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// A patch with always-on oscillators, a gated chain that sleeps and wakes,
// a panic and a republication: after a warm-up that has seen each of them,
// the rendering thread takes no page fault in 1,000 blocks.
TEST(RenderCost, RenderingThreadTakesNoPageFaultInSteadyState) {
    RenderHarness h;
    engine_set_max_polyphony(16);
    for (int i = 0; i < 40; ++i) {
        h.add(10 + i, 0, 4, 1);
        h.wire(10 + i, 0, 500, i % 2);
    }
    auto* gate = new GateSourceModule();
    h.add_module(1, gate);
    for (int i = 0; i < 8; ++i) {
        h.add(100 + i, 1, 4, 1);
        h.wire(1, 0, 100 + i, 3);
        h.wire(100 + i, 0, 500, 0);
    }
    h.add(500, 3, 2, 0);
    h.publish();
    g_is_audio_running.store(true);  // resets are carried out by the rendering thread

    long faults = -1;
    std::atomic<int> block{0};
    std::thread render([&] {
        std::vector<float> out(2 * 256);
        auto run = [&](int n) {
            for (int b = 0; b < n; ++b) {
                // The gate source opens and closes every 40 blocks.
                for (int v = 0; v < kMaxVoices; ++v) gate->gate[v] = (block.load() / 40) % 2 ? 1.0f : 0.0f;
                process_audio(out.data(), 2, 256, 48000.0f);
                block.fetch_add(1);
            }
        };
        run(300);
        const long before = thread_minor_faults();
        run(1000);
        faults = thread_minor_faults() - before;
    });
    // Warm-up takes a panic and a republication too, so the window's are not
    // the first run of that code (its text pages fault in on first use).
    while (block.load() < 100) std::this_thread::yield();
    engine_panic();
    while (block.load() < 200) std::this_thread::yield();
    h.publish();
    while (block.load() < 500) std::this_thread::yield();
    engine_panic();
    while (block.load() < 800) std::this_thread::yield();
    h.publish();
    render.join();
    g_is_audio_running.store(false);
    EXPECT_EQ(faults, 0);
}

// Rows no declared port reaches are never touched: a node declared with four
// inputs and one output keeps the other rows of its blocks out of memory.
TEST(RenderCost, UndeclaredRowsStayUntouched) {
    RenderHarness h;
    h.add(1, 0, 4, 1);
    h.add(2, 3, 2, 0);
    h.wire(1, 0, 2, 0);
    h.publish();
    for (int b = 0; b < 8; ++b) h.render(256);
    Module* m = h.module(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->num_inputs, 4u);
    EXPECT_EQ(m->num_outputs, 1u);
    const long page = sysconf(_SC_PAGESIZE);
    auto resident_pages = [&](const float* block, int from_row) {
        const char* start = reinterpret_cast<const char*>(block + static_cast<size_t>(from_row) * kPortRowFloats);
        const size_t bytes = static_cast<size_t>(kMaxPorts - from_row) * kPortRowFloats * sizeof(float);
        std::vector<unsigned char> vec(bytes / static_cast<size_t>(page));
        EXPECT_EQ(0, mincore(const_cast<char*>(start), bytes, vec.data()));
        size_t n = 0;
        for (unsigned char c : vec) n += c & 1;
        return n;
    };
    EXPECT_EQ(resident_pages(rows_of(m).in_store, 4), 0u);
    EXPECT_EQ(resident_pages(rows_of(m).out_store, 1), 0u);
    EXPECT_GT(resident_pages(rows_of(m).in_store, 0), 0u);
}

// Pages of [p, p + bytes) that are resident, and how many whole pages it spans.
std::pair<size_t, size_t> resident_share(const void* p, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to <= from) return {0, 0};
    std::vector<unsigned char> vec((to - from) / page);
    EXPECT_EQ(0, mincore(reinterpret_cast<void*>(from), to - from, vec.data()));
    size_t n = 0;
    for (unsigned char c : vec) n += c & 1;
    return {n, vec.size()};
}

// A zero block reads zero at every size, and is resident unless it was taken
// for an instance that is only looked at (then a large one stays unmapped).
TEST(RenderCost, ZeroBlocksReadZeroAndAreResidentUnlessScratch) {
    for (size_t bytes : {size_t(1), size_t(4000), size_t(64 * 1024), size_t(1536000), size_t(6 << 20)}) {
        for (bool scratch : {false, true}) {
            SCOPED_TRACE(std::to_string(bytes) + (scratch ? " scratch" : " resident"));
            std::optional<ScratchBuild> build;
            if (scratch) build.emplace();
            auto* p = static_cast<unsigned char*>(zero_block_alloc(bytes));
            const auto [resident, pages] = resident_share(p, bytes);
            if (!scratch) EXPECT_EQ(resident, pages);
#if !defined(__SANITIZE_ADDRESS__)  // there every block is a heap block the allocator may write
            if (scratch && bytes >= 64 * 1024) EXPECT_EQ(resident, 0u);
#endif
            // Reading maps the shared zero page, not a page of its own.
            EXPECT_EQ(std::count(p, p + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
            zero_block_free(p, bytes);
        }
    }
}

// The delay lines and rings kept per voice are resident for the voices below the
// polyphony, written on this thread when a module is built and when the
// polyphony rises, before the render can use them; the other voices' lines
// take no memory, and lowering the polyphony keeps what was made resident.
TEST(RenderCost, DelayLinesAreResidentOnlyForTheVoicesInUse) {
    struct Case {
        int type;
        int lines;  // per voice
    } cases[] = {{77, 3}, {259, 2}, {290, 2}};  // Delay Multimode, Dual Delay, Rururu Granulator Filter
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        RenderHarness h;
        engine_set_max_polyphony(4);
        h.add(1, c.type, 2, 2);
        h.add(2, 3, 2, 0);
        h.wire(1, 0, 2, 0);
        h.publish();
        Module* m = h.module(1);
        ASSERT_NE(m, nullptr);
        const VoiceBlocks& lines = c.type == 77    ? static_cast<DelayMultimode*>(m)->voice_lines()
                                   : c.type == 259 ? static_cast<DualDelay*>(m)->voice_lines()
                                                   : static_cast<RorevaGranulator*>(m)->voice_rings();
        auto expect_resident = [&](int voices) {
            SCOPED_TRACE(voices);
            for (int v = 0; v < kMaxVoices; ++v)
                for (int k = 0; k < c.lines; ++k) {
                    const auto [resident, pages] = resident_share(lines.block(v, k), lines.floats() * sizeof(float));
                    ASSERT_EQ(resident, v < voices ? pages : 0u) << "voice " << v << " line " << k;
                }
        };
        expect_resident(4);
        engine_set_max_polyphony(8);
        expect_resident(8);
        engine_set_max_polyphony(2);
        for (int b = 0; b < 4; ++b) h.render(256);
        expect_resident(8);
        // Built while the polyphony was 2, then raised before the graph is
        // published: the publication makes the new voices resident.
        engine_begin_graph_update();
        engine_add_node(3, c.type);
        engine_set_node_ports(3, 2, 2);
        current_polyphony.store(6);  // as another thread raising it meanwhile would leave it
        engine_mark_graph_published();
        const Module* late = h.module(3);
        ASSERT_NE(late, nullptr);
        EXPECT_EQ(dynamic_cast<const VoiceState*>(late)->resident_voices(), 6);
        engine_set_max_polyphony(8);
    }
}

// A Cloud Reverb built to be rendered has every page of its rings resident;
// one built for the flags query leaves them untouched, yet draws the same
// phases from the shared generator and moves it as far.
TEST(RenderCost, ScratchBuildLeavesTheRingsUntouchedAndDrawsTheSamePhases) {
    const uint32_t start = g_cs_phase_rng;
    std::unique_ptr<CloudReverb> plain(new CloudReverb());
    const uint32_t after_plain = g_cs_phase_rng;
    g_cs_phase_rng = start;
    std::unique_ptr<CloudReverb> scratch;
    {
        const ScratchBuild build;
        scratch.reset(new CloudReverb());
    }
    EXPECT_EQ(g_cs_phase_rng, after_plain);
    for (int side : {0, 1}) {
        const CsReverbChannel& a = plain->channel(side);
        const CsReverbChannel& b = scratch->channel(side);
        EXPECT_EQ(a.pre_delay().phase, b.pre_delay().phase);
        for (int i = 0; i < CsReverbChannel::kLines; ++i) {
            EXPECT_EQ(a.line(i).delay.phase, b.line(i).delay.phase);
            EXPECT_EQ(a.line(i).diffuser.stages[11].phase, b.line(i).diffuser.stages[11].phase);
        }
        struct Ring {
            const char* name;
            const reverb::ReverbLine& plain;
            const reverb::ReverbLine& scratch;
        };
        for (const Ring& r : {Ring{"pre-delay", a.pre_delay().ring, b.pre_delay().ring},
                              Ring{"multitap", a.multitap().ring, b.multitap().ring},
                              Ring{"last line", a.line(11).delay.ring, b.line(11).delay.ring}}) {
            SCOPED_TRACE(r.name);
            const size_t bytes = static_cast<size_t>(r.plain.length()) * sizeof(float);
            const auto [resident, pages] = resident_share(r.plain.samples(), bytes);
            EXPECT_EQ(resident, pages);
#if !defined(__SANITIZE_ADDRESS__)
            EXPECT_EQ(resident_share(r.scratch.samples(), bytes).first, 0u);
#endif
        }
    }
    // The flags query builds its instance so.
    g_cs_phase_rng = start;
    EXPECT_EQ(engine_get_node_flags(338), 4);
    EXPECT_EQ(g_cs_phase_rng, after_plain);
}

// Block sizes that shrink and grow again, a wire that goes away and a
// resize: every block sees exactly what the wires bring, nothing left over.
TEST(RenderCost, ClearingOnlyWhatWasWrittenLeavesNothingBehind) {
    RenderHarness h;
    engine_set_max_polyphony(4);
    h.add(1, 1, 4, 1);  // Saw Osc, feeds the output and a second saw's FM
    h.add(2, 1, 4, 1);
    h.add(3, 3, 2, 0);
    h.wire(1, 0, 2, 2);
    h.wire(1, 0, 3, 0);
    h.wire(2, 0, 3, 1);
    h.publish();
    Module* src = h.module(1);
    Module* dst = h.module(2);
    for (int frames : {1024, 64, 1024, 300, 7, 1024}) {
        h.render(frames);
        for (int v = 0; v < 4; ++v)
            ASSERT_EQ(0, std::memcmp(dst->in(2, v), src->out(0, v), sizeof(float) * frames))
                << frames << " frames, voice " << v;
    }
    h.unwire(1, 0, 2, 2);
    h.publish();
    for (int frames : {64, 1024}) {
        h.render(frames);
        for (int v = 0; v < 4; ++v)
            for (int i = 0; i < frames; ++i) ASSERT_EQ(dst->in(2, v)[i], 0.0f) << frames << " frames, voice " << v;
    }
    // Shrinking the inputs to two rows and growing them back hands out clean rows.
    h.wire(1, 0, 2, 2);
    h.publish();
    h.render(512);
    engine_set_node_ports(2, 2, 1);
    h.render(64);
    EXPECT_EQ(dst->num_inputs, 2u);
    engine_set_node_ports(2, 4, 1);
    h.unwire(1, 0, 2, 2);
    h.publish();
    h.render(512);
    EXPECT_EQ(dst->num_inputs, 4u);
    for (int v = 0; v < 4; ++v)
        for (int i = 0; i < 512; ++i) ASSERT_EQ(dst->in(2, v)[i], 0.0f);
}

// A soft reset zeroes every port buffer the render wrote, whatever block
// sizes and voice counts it ran, while it only clears what was written.
TEST(RenderCost, SoftResetLeavesEveryBufferZero) {
    RenderHarness h;
    engine_set_max_polyphony(16);
    h.add(1, 0, 4, 1);
    h.add(2, 1, 4, 1);
    h.add(3, 3, 2, 0);
    h.wire(1, 0, 2, 0);
    h.wire(2, 0, 3, 0);
    h.publish();
    h.render(1024);
    engine_set_max_polyphony(3);
    h.render(64);
    engine_panic();  // no renderer runs: carried out at once
    for (int id : {1, 2, 3}) {
        Module* m = h.module(id);
        for (uint32_t p = 0; p < m->num_inputs; ++p)
            for (int v = 0; v < kMaxVoices; ++v)
                for (int i = 0; i < 1024; ++i) ASSERT_EQ(m->in(p, v)[i], 0.0f) << id << " in " << p << " " << v;
        for (uint32_t p = 0; p < m->num_outputs; ++p)
            for (int v = 0; v < kMaxVoices; ++v)
                for (int i = 0; i < 1024; ++i) ASSERT_EQ(m->out(p, v)[i], 0.0f) << id << " out " << p << " " << v;
    }
}

}  // namespace

namespace {

// A patch that ran 4096-frame blocks at 16 voices and now runs 64-frame
// blocks: a panic finds far more to zero than one block writes, so the
// clear is spread over the following block starts. A module still waiting
// is neither run nor summed into the nodes it feeds (its stale rows stay
// as they were), and once the spread ends no sample of the old blocks is
// left in any row.
TEST(RenderCost, ResetTooBigForOneBlockIsSpreadWithTheModulesSilent) {
    RenderHarness h;
    set_port_pretouch_frames(kMaxFrames);
    engine_set_max_polyphony(16);
    constexpr int kOsc = 24;
    for (int i = 0; i < kOsc; ++i) {
        h.add(1 + i, 1, 4, 1);  // Saw Osc, polyphonic
        h.poly(1 + i, true);
        h.wire(1 + i, 0, 100, 0);
    }
    h.add(100, 3, 2, 0);
    h.publish();
    for (int b = 0; b < 3; ++b) h.render(4096);
    for (int b = 0; b < 3; ++b) h.render(64);
    std::vector<Module*> osc;
    for (int i = 0; i < kOsc; ++i) osc.push_back(h.module(1 + i));
    Module* out = h.module(100);

    g_is_audio_running.store(true);  // the reset is left to the next block
    engine_panic();
    int blocks = 0;
    bool saw_partial = false;
    std::vector<float> stale(64);
    while (blocks < 200) {
        // Stale samples of the modules that will still wait after this block.
        std::vector<std::vector<float>> before(kOsc);
        for (int i = 0; i < kOsc; ++i)
            before[i].assign(osc[i]->out(0, 5), osc[i]->out(0, 5) + 64);
        h.render(64);
        ++blocks;
        int waiting = 0;
        for (int i = 0; i < kOsc; ++i) {
            if (!rows_of(osc[i]).reset_clear_pending) continue;
            ++waiting;
            // Not run: its rows keep what the old blocks left.
            ASSERT_EQ(0, std::memcmp(osc[i]->out(0, 5), before[i].data(), sizeof(float) * 64)) << "oscillator " << i;
        }
        if (!rows_of(out).reset_clear_pending) {
            // The output node sums only oscillators that are no longer waiting.
            for (int v = 0; v < 16; ++v) {
                std::vector<float> sum(64, 0.0f);
                for (int i = 0; i < kOsc; ++i) {
                    if (rows_of(osc[i]).reset_clear_pending || rows_of(osc[i]).outputs_zeroed || !osc[i]->awake(v)) continue;
                    for (int f = 0; f < 64; ++f) sum[f] += osc[i]->out(0, v)[f];
                }
                ASSERT_EQ(0, std::memcmp(out->in(0, v), sum.data(), sizeof(float) * 64))
                    << "block " << blocks << " voice " << v;
            }
        }
        if (waiting > 0 && waiting < kOsc) saw_partial = true;
        if (waiting == 0 && !rows_of(out).reset_clear_pending) break;
    }
    g_is_audio_running.store(false);
    EXPECT_TRUE(saw_partial) << "the clear was not spread";
    EXPECT_GT(blocks, 2);
    ASSERT_LT(blocks, 200) << "the clear never ended";
    // Every oscillator plays again, and nothing of the 4096-frame blocks is left.
    for (int b = 0; b < 3; ++b) h.render(64);
    for (Module* m : osc) EXPECT_TRUE(m->awake(0));
    for (Module* m : osc) {
        for (int v = 0; v < 16; ++v) {
            for (int f = 64; f < kMaxFrames; ++f) ASSERT_EQ(m->out(0, v)[f], 0.0f) << "voice " << v << " frame " << f;
            for (int p = 0; p < 4; ++p)
                for (int f = 64; f < kMaxFrames; ++f) ASSERT_EQ(m->in(p, v)[f], 0.0f);
        }
    }
    for (int p = 0; p < 2; ++p)
        for (int v = 0; v < 16; ++v)
            for (int f = 64; f < kMaxFrames; ++f) ASSERT_EQ(out->in(p, v)[f], 0.0f);
    // A panic with the budget to spare clears everything in the block it arrives.
    g_is_audio_running.store(true);
    engine_panic();
    h.render(64);
    g_is_audio_running.store(false);
    for (Module* m : osc) EXPECT_FALSE(rows_of(m).reset_clear_pending);
}

// An unchanged graph published again keeps every buffer as the last block
// left it: the adoption zeroes nothing.
TEST(RenderCost, AdoptingAnUnchangedGraphZeroesNothing) {
    RenderHarness h;
    engine_set_max_polyphony(4);
    h.add(1, 1, 4, 1);
    h.add(2, 1, 4, 1);
    h.add(3, 3, 2, 0);
    h.wire(1, 0, 2, 2);
    h.wire(2, 0, 3, 0);
    h.publish();
    for (int b = 0; b < 3; ++b) h.render(256);
    auto snapshot = [&] {
        std::vector<float> all;
        for (int id : {1, 2, 3}) {
            Module* m = h.module(id);
            for (uint32_t p = 0; p < m->num_inputs; ++p)
                for (int v = 0; v < 4; ++v) all.insert(all.end(), m->in(p, v), m->in(p, v) + 256);
            for (uint32_t p = 0; p < m->num_outputs; ++p)
                for (int v = 0; v < 4; ++v) all.insert(all.end(), m->out(p, v), m->out(p, v) + 256);
        }
        return all;
    };
    const std::vector<float> before = snapshot();
    // The application's publication: every node added again with its ports.
    engine_begin_graph_update();
    for (int id : {1, 2}) {
        engine_add_node(id, 1);
        engine_set_node_ports(id, 4, 1);
    }
    engine_add_node(3, 3);
    engine_set_node_ports(3, 2, 0);
    h.publish();
    ASSERT_TRUE(g_graph_dirty.exchange(false));
    adopt_graph();
    const std::vector<float> after = snapshot();
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(0, std::memcmp(before.data(), after.data(), sizeof(float) * before.size()));
}

}  // namespace
