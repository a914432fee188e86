// Which port rows are resident: the output rows and the input rows something
// writes (a wire ends there, or the module writes its own inputs), for the
// voices and the block size in use. An input row no wire ends at is only read
// beforehand: it maps the system's shared zero page and costs no memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "engine_graph.h"
#include "render/node_access.h"
#include "render/port_blocks.h"
#include "render_harness.h"
#include "reaper.h"
#include "test_modules.h"
#include "tovra_api.h"

using namespace tovra;
using namespace tovra::test;

namespace {

size_t page_bytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Pages of [p, p + bytes) present in the page table, and those of them that
// are the process's own (a page of its own, not the shared zero page), read
// from /proc/self/pagemap.
struct Pages {
    size_t mapped = 0;
    size_t own = 0;
};

Pages pages_in(const void* p, size_t bytes) {
    const size_t page = page_bytes();
    const uintptr_t from = reinterpret_cast<uintptr_t>(p) / page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) / page;
    std::vector<uint64_t> entries(to - from);
    const int fd = open("/proc/self/pagemap", O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    const ssize_t want = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
    EXPECT_EQ(pread(fd, entries.data(), static_cast<size_t>(want), static_cast<off_t>(from * sizeof(uint64_t))), want);
    close(fd);
    Pages n;
    for (uint64_t e : entries) {
        const bool present = (e >> 63) & 1u;
        const bool exclusive = (e >> 56) & 1u;
        n.mapped += present;
        n.own += present && exclusive;
    }
    return n;
}

// The pages of row `port` for voices [0, voices), frames [0, frames).
Pages row_pages(const float* block, int port, int voices, int frames) {
    Pages all;
    for (int v = 0; v < voices; ++v) {
        const Pages p = pages_in(block + port_offset(port, v), sizeof(float) * static_cast<size_t>(frames));
        all.mapped += p.mapped;
        all.own += p.own;
    }
    return all;
}

// Pages one voice's row of `frames` frames spans (rows start on a page).
size_t pages_per_row(int frames) {
    return (sizeof(float) * static_cast<size_t>(frames) + page_bytes() - 1) / page_bytes();
}

// What the process's port blocks hold resident, in bytes: the Rss of its
// mappings that are both unreserved and kept off huge pages (only the port
// blocks are), as bench/app_memory_bench reads it.
size_t port_block_rss() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    size_t rss = 0, total = 0;
    while (std::getline(smaps, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            std::istringstream(line.substr(4)) >> rss;
        } else if (line.rfind("VmFlags:", 0) == 0) {
            const bool nr = line.find(" nr") != std::string::npos;
            const bool nh = line.find(" nh") != std::string::npos;
            if (nr && nh) total += rss * 1024;
        }
    }
    return total;
}

struct PretouchCase {
    const char* name;
    // A first pre-touch (rows, voices, frames, rows written), then a second
    // one over the first.
    int first_rows, first_voices, first_frames;
    uint32_t first_written;
    int rows, voices, frames;
    uint32_t written;
};

// The rows written get pages of their own over the whole region, those only
// read map the zero page there; nothing outside the region is touched, and
// every row reads zero.
TEST(PortRows, PretouchWritesTheRowsAskedAndOnlyReadsTheOthers) {
    const PretouchCase cases[] = {
        {"a fresh block", 0, 0, 0, 0, 4, 2, 1024, 0b0101},
        {"every row read", 0, 0, 0, 0, 3, 4, 2048, 0},
        {"a row read before is written whole once asked", 4, 2, 1024, 0b0001, 4, 2, 1024, 0b0011},
        {"a read row written while the region grows", 4, 2, 1024, 0b0001, 4, 4, 2048, 0b0101},
        {"more voices and frames keep each row as it was", 4, 2, 512, 0b0001, 4, 8, 3000, 0b0001},
        {"a written row stays written when no longer asked", 2, 2, 1024, 0b11, 2, 2, 2048, 0b01},
        {"more rows", 2, 2, 1024, 0b10, 5, 2, 1024, 0b10010},
        {"frames within one page", 0, 0, 0, 0, 2, 3, 100, 0b01},
    };
    for (const PretouchCase& c : cases) {
        SCOPED_TRACE(c.name);
        float* block = port_block_reserve();
        if (c.first_rows > 0)
            port_block_pretouch(block, c.first_rows, c.first_voices, c.first_frames, 0, 0, 0, c.first_written, 0);
        port_block_pretouch(block, c.rows, c.voices, c.frames, c.first_rows, c.first_voices, c.first_frames,
                            c.written, c.first_written);
        const uint32_t owned = c.written | c.first_written;
        const size_t region = pages_per_row(c.frames) * static_cast<size_t>(c.voices);
        for (int p = 0; p < kMaxPorts; ++p) {
            SCOPED_TRACE("row " + std::to_string(p));
            const Pages in = row_pages(block, p, c.voices, c.frames);
            const Pages whole = row_pages(block, p, kMaxVoices, kMaxFrames);
            if (p >= c.rows) {
                EXPECT_EQ(whole.mapped, 0u);
                continue;
            }
            EXPECT_EQ(in.mapped, region);
            EXPECT_EQ(in.own, (owned >> p) & 1u ? region : 0u);
            EXPECT_EQ(whole.mapped, region) << "pages outside the region were touched";
            for (int v = 0; v < c.voices; ++v) {
                const float* row = block + port_offset(p, v);
                for (int f = 0; f < c.frames; ++f) ASSERT_EQ(row[f], 0.0f);
            }
        }
        port_block_release(block);
    }
}

constexpr int kSine = 0;    // 4 inputs, 1 output as declared below
constexpr int kOutput = 3;  // 2 inputs
constexpr int kCvTools = 69;  // clears its own input rows (keeps_inputs)

// A module class that writes into its own input rows without keeping them.
class InputScribbler : public Module {
public:
    InputScribbler() {
        type_id = 9100;
        writes_input_rows = true;
    }
    void process(int frames, float) override {
        for (uint32_t p = 0; p < num_inputs; ++p) std::memset(in(static_cast<int>(p), 0), 0, sizeof(float) * frames);
    }
};

// After a publication: each input row of a node is resident exactly when
// something writes it; the others are mapped to the zero page for the voices
// in use. Output rows are resident.
TEST(PortRows, InputRowsAreResidentOnlyWhereSomethingWritesThem) {
    struct Node {
        const char* name;
        int id;
        uint32_t expect_own;  // bit p: input row p resident
    };
    RenderHarness h;
    const int frames = port_pretouch_frames();
    const int voices = pretouch_voices();
    h.add(1, kSine, 4, 1);
    h.add(2, kSine, 4, 1);
    h.add(3, kCvTools, 1, 1);
    auto* scribbler = new InputScribbler();
    scribbler->allocate_ports(16, 16, false);  // as the engine builds a node: ready at the publication
    h.add_module(4, scribbler);
    h.add(10, kOutput, 2, 0);
    h.wire(1, 0, 10, 0);
    h.wire(2, 0, 10, 1);
    h.wire(1, 0, 2, 2);
    h.wire(3, 0, 10, 0);
    h.publish();
    for (int b = 0; b < 4; ++b) h.render(256);
    const Node nodes[] = {
        {"nothing wired in", 1, 0}, {"one inlet wired", 2, 0b0100}, {"clears its own inputs", 3, 0b1},
        {"writes its own inputs", 4, 0xFFFF}, {"both inlets wired", 10, 0b11},
    };
    for (const Node& n : nodes) {
        SCOPED_TRACE(n.name);
        Module* m = h.module(n.id);
        ASSERT_NE(m, nullptr);
        const NodeRows& r = rows_of(m);
        ASSERT_GE(r.ready_voices, voices);
        ASSERT_GE(r.ready_frames, frames);
        EXPECT_EQ(r.in_owned, n.expect_own);
        for (int p = 0; p < static_cast<int>(m->num_inputs); ++p) {
            SCOPED_TRACE("input " + std::to_string(p));
            const Pages in = row_pages(r.in_store, p, voices, frames);
            EXPECT_EQ(in.mapped, pages_per_row(frames) * voices);
            EXPECT_EQ(in.own, (n.expect_own >> p) & 1u ? in.mapped : 0u);
        }
        for (int p = 0; p < static_cast<int>(m->num_outputs); ++p)
            EXPECT_EQ(row_pages(r.out_store, p, voices, frames).own, pages_per_row(frames) * voices);
    }
}

// A wire into an inlet that only read so far has its row resident as soon
// as it is stored, before the publication lets the render adopt it; the row
// then grows with the polyphony and the block size like any written row.
TEST(PortRows, AWireMakesItsRowResidentBeforeTheRenderCanAdoptIt) {
    RenderHarness h;
    h.add(1, kSine, 4, 1);
    h.add(2, kSine, 4, 1);
    h.add(10, kOutput, 2, 0);
    h.wire(2, 0, 10, 0);
    h.publish();
    h.render(256);
    Module* m = h.module(2);
    ASSERT_NE(m, nullptr);
    const int frames = port_pretouch_frames();
    const int voices = pretouch_voices();
    const size_t row = pages_per_row(frames) * voices;
    EXPECT_EQ(row_pages(rows_of(m).in_store, 1, voices, frames).own, 0u);

    engine_begin_graph_update();
    engine_add_wire(1, 0, 2, 1, 0);
    EXPECT_EQ(row_pages(rows_of(m).in_store, 1, voices, frames).own, row);
    // Wires of other kinds write no row.
    engine_add_wire(1, 0, 2, 3, kCableSample);
    EXPECT_EQ(row_pages(rows_of(m).in_store, 3, voices, frames).own, 0u);
    engine_mark_graph_published();
    h.wire(1, 0, 2, 1);
    h.render(256);

    engine_set_max_polyphony(12);
    set_render_block_frames(2 * frames);
    EXPECT_EQ(row_pages(rows_of(m).in_store, 1, 12, 2 * frames).own, pages_per_row(2 * frames) * 12);
    const Pages unwired = row_pages(rows_of(m).in_store, 0, 12, 2 * frames);
    EXPECT_EQ(unwired.mapped, pages_per_row(2 * frames) * 12);
    EXPECT_EQ(unwired.own, 0u);
    set_port_pretouch_frames(frames);
}

// A monophonic node writes voice 0 of its outputs only: the rows of the
// other voices are only read, until engine_set_poly makes the node
// polyphonic, which writes them before the render can see the flag. What
// was written stays written, and a class that writes every voice whatever
// its flag keeps them all.
TEST(PortRows, AMonophonicNodeHoldsVoiceZeroOfItsOutputsUntilMadePolyphonic) {
    constexpr int kConstantFloat = 30;  // built monophonic
    constexpr int kSampleAndHold = 68;  // writes every voice
    struct Case {
        const char* name;
        int type;
        int poly_before;  // engine_set_poly before the publication, -1 none
        int poly_after;   // and after it
        bool bracketed;   // built and given its ports inside a bracketed update
        bool all_voices;  // every voice of the outputs written at the end
    };
    const Case cases[] = {
        {"monophonic class", kConstantFloat, -1, -1, false, false},
        {"made polyphonic before the publication", kConstantFloat, 1, -1, false, true},
        {"made polyphonic inside the bracket", kConstantFloat, 1, -1, true, true},
        {"made polyphonic while published", kConstantFloat, -1, 1, false, true},
        {"made polyphonic and back", kConstantFloat, 1, 0, false, true},
        // Ports given outside a bracket are ready for the render at once.
        {"polyphonic class made monophonic after its ports", kSine, 0, -1, false, true},
        {"polyphonic class made monophonic inside the bracket", kSine, 0, -1, true, false},
        {"polyphonic class inside the bracket", kSine, -1, -1, true, true},
        {"made monophonic while published", kSine, -1, 0, true, true},
        {"a class that writes every voice made monophonic", kSampleAndHold, 0, -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderHarness h;
        const int frames = port_pretouch_frames();
        const int voices = pretouch_voices();
        if (c.bracketed) engine_begin_graph_update();
        h.add(1, c.type, 0, 1);
        if (c.poly_before >= 0) engine_set_poly(1, c.poly_before);
        h.add(10, kOutput, 2, 0);
        h.wire(1, 0, 10, 0);
        h.publish();
        h.render(256);
        if (c.poly_after >= 0) engine_set_poly(1, c.poly_after);
        Module* m = h.module(1);
        ASSERT_NE(m, nullptr);
        const float* out = rows_of(m).out_store;
        const Pages first = row_pages(out, 0, 1, frames);
        EXPECT_EQ(first.own, pages_per_row(frames));
        Pages rest;
        for (int v = 1; v < voices; ++v) {
            const Pages p = pages_in(out + port_offset(0, v), sizeof(float) * frames);
            rest.mapped += p.mapped;
            rest.own += p.own;
        }
        EXPECT_EQ(rest.mapped, pages_per_row(frames) * (voices - 1));
        EXPECT_EQ(rest.own, c.all_voices ? rest.mapped : 0u);
        h.render(256);
    }
}

// A large patch with few wires: its port rows hold the output rows and the
// wired input rows, well below what rows for every declared port would.
TEST(PortRows, AFewWiresAmongManyModulesHoldLessThanRowsForEveryPort) {
    RenderHarness h;
    reaper_wait_idle();
    const size_t rss_before = port_block_rss();
    constexpr int kModules = 200;
    // Polyphonic oscillators, and monophonic Graphic EQ, Auto Pan and Constant Float.
    const int types[] = {0, 1, 170, 169, 30};
    for (int i = 0; i < kModules; ++i) h.add(100 + i, types[i % 5], -1, -1);
    h.add(10, kOutput, 2, 0);
    // A chain through the first twenty, into the output.
    for (int i = 1; i < 20; ++i) h.wire(100 + i - 1, 0, 100 + i, 0);
    h.wire(119, 0, 10, 0);
    h.publish();
    for (int b = 0; b < 4; ++b) h.render(256);

    const int frames = port_pretouch_frames();
    const int voices = pretouch_voices();
    const size_t row = pages_per_row(frames) * static_cast<size_t>(voices);
    size_t own = 0, every_row = 0, expected = 0;
    for (int i = 0; i < kModules; ++i) {
        Module* m = h.module(100 + i);
        ASSERT_NE(m, nullptr);
        const NodeRows& r = rows_of(m);
        for (int p = 0; p < r.in_ready; ++p) own += row_pages(r.in_store, p, kMaxVoices, kMaxFrames).own;
        for (int p = 0; p < r.out_ready; ++p) own += row_pages(r.out_store, p, kMaxVoices, kMaxFrames).own;
        every_row += (r.in_ready + r.out_ready) * row;
        const int out_voices = m->is_poly ? voices : 1;
        expected += r.out_ready * pages_per_row(frames) * out_voices + __builtin_popcount(r.in_owned) * row;
        EXPECT_EQ(r.out_voices, out_voices) << "module " << i;
        EXPECT_EQ(r.in_owned, i >= 1 && i < 20 ? 1u : 0u) << "module " << i;
    }
    EXPECT_EQ(own, expected);
    const size_t page = page_bytes();
    std::printf("port rows of %d modules: %zu KiB resident, %zu KiB with rows for every port\n", kModules,
                own * page / 1024, every_row * page / 1024);
    EXPECT_LT(own * 3, every_row * 2) << "expected at most two thirds of the rows for every port";
    // The accounting the memory benchmark reads agrees: the port blocks grew by
    // about the rows resident, not by every row (the output node's rows and the
    // allocator's own bookkeeping are the slack).
    const size_t grown = port_block_rss() - rss_before;
    EXPECT_LT(grown, own * page + 64 * row * page);
    EXPECT_LT(grown, every_row * page);
}

}  // namespace
