#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "engine_globals.h"
#include "reaper.h"
#include "render/render_graph.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// Notes whether the graph lock was free when it was destroyed.
class LockWitness : public ProbeModule {
public:
    LockWitness(std::atomic<int>* deleted, std::atomic<int>* lock_free) : ProbeModule(deleted), lock_free_(lock_free) {
        is_anchor = true;
    }
    ~LockWitness() override {
        if (g_audio_mutex.try_lock()) {
            lock_free_->fetch_add(1);
            g_audio_mutex.unlock();
        }
    }
    std::atomic<int>* lock_free_;
};

TEST(GraphProtocol, AdoptsOnlyWhenChangedAndPublished) {
    RenderHarness h;
    auto* p = new ProbeModule();
    p->is_anchor = true;
    h.add_module(1, p);

    // Changed but the bracket is still open: never adopted.
    engine_begin_graph_update();
    const int order[] = {1};
    engine_set_exec_order(order, 1);
    for (int i = 0; i < 3; ++i) h.render(64);
    EXPECT_EQ(p->process_calls, 0);

    engine_mark_graph_published();
    h.render(64);
    EXPECT_EQ(p->process_calls, 1);

    // Published but unchanged: the derived flags are not recomputed.
    auto node = [] () -> RenderedGraph::Node& { return g_rendered.nodes[g_rendered.index_of(1)]; };
    node().mono_fed_by_poly = true;
    engine_begin_graph_update();
    engine_mark_graph_published();
    h.render(64);
    EXPECT_TRUE(node().mono_fed_by_poly);
    // A change published again is adopted.
    engine_begin_graph_update();
    engine_set_exec_order(order, 1);
    engine_mark_graph_published();
    h.render(64);
    EXPECT_FALSE(node().mono_fed_by_poly);
}

TEST(GraphProtocol, RemovedNodeRendersUntilAdoptionThenIsDeletedOutsideTheLock) {
    RenderHarness h;
    std::atomic<int> deleted{0}, lock_free{0};
    auto* p = new LockWitness(&deleted, &lock_free);
    h.add_module(1, p);
    h.publish({1});
    h.render(64);
    ASSERT_EQ(p->process_calls, 1);

    engine_begin_graph_update();
    engine_remove_node(1);
    h.render(64);  // bracket open: still rendering
    EXPECT_EQ(p->process_calls, 2);
    EXPECT_NE(h.module(1), nullptr);
    const int none[] = {0};
    engine_set_exec_order(none, 0);
    engine_mark_graph_published();
    EXPECT_EQ(p->will_remove, 0);
    h.render(64);
    EXPECT_EQ(h.module(1), nullptr);
    reaper_wait_idle();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(lock_free.load(), 1);
}

TEST(GraphProtocol, ReAddingARemovedNodeBeforeAdoptionKeepsIt) {
    RenderHarness h;
    std::atomic<int> deleted{0};
    g_is_audio_running.store(true);
    auto* p = new ProbeModule(&deleted, 0);  // claims type 0 so a re-add matches
    p->is_anchor = true;
    h.add_module(1, p);
    h.publish({1});
    h.render(64);

    engine_begin_graph_update();
    engine_remove_node(1);
    engine_add_node(1, 0);  // the same id and type: the node is wanted again
    engine_mark_graph_published();
    h.render(64);
    h.render(64);
    reaper_wait_idle();
    EXPECT_EQ(h.module(1), p);
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_EQ(p->will_remove, 0);
    EXPECT_EQ(p->process_calls, 3);
    g_is_audio_running.store(false);
}

TEST(GraphProtocol, ReAddWithSameTypeResetsOnlyWhileAudioIsStopped) {
    struct Case {
        bool audio_running;
        int panics;
    };
    for (Case c : {Case{false, 1}, Case{true, 0}}) {
        RenderHarness h;
        auto* p = new ProbeModule(nullptr, 0);
        h.add_module(1, p);
        h.publish({1});
        h.render(64);
        g_node_active[1][0] = true;
        g_graph_dirty.store(false);
        g_is_audio_running.store(c.audio_running);
        engine_add_node(1, 0);
        g_is_audio_running.store(false);
        EXPECT_EQ(p->panics, c.panics) << c.audio_running;
        EXPECT_EQ(g_node_active[1][0], c.audio_running);
        EXPECT_FALSE(g_graph_dirty.load());
        EXPECT_EQ(h.module(1), p);
    }
}

TEST(GraphProtocol, TypeChangeReplacesTheInstanceWithoutOnWillRemove) {
    RenderHarness h;
    std::atomic<int> deleted{0};
    auto* p = new ProbeModule(&deleted);
    h.add_module(1, p);
    h.publish({1});
    h.render(64);
    engine_add_node(1, 0);
    Module* m = h.module(1);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, p);
    EXPECT_EQ(m->type_id, 0);
    h.publish({1});
    h.render(64);
    reaper_wait_idle();
    EXPECT_EQ(deleted.load(), 1);
}

TEST(GraphProtocol, UnknownTypeCreatesNothingAndLeavesTheGraphUnchanged) {
    RenderHarness h;
    g_graph_dirty.store(false);
    for (int type : {-3, 7, 904, 1000}) {
        engine_add_node(5, type);
        EXPECT_EQ(h.module(5), nullptr) << type;
    }
    EXPECT_FALSE(g_graph_dirty.load());
}

TEST(GraphProtocol, EmptyExecutionOrderRunsNoNode) {
    RenderHarness h;
    auto* p = new ProbeModule();
    p->is_anchor = true;
    h.add_module(1, p);
    h.publish({1});
    h.render(64);
    engine_begin_graph_update();
    engine_set_exec_order(nullptr, 3);
    engine_mark_graph_published();
    h.render(64);
    EXPECT_EQ(p->process_calls, 1);
}

TEST(GraphProtocol, WireRemovalInjectsAllNotesOffOnlyForSignalWiresOnValidPorts) {
    struct Case {
        int kind;
        int port;
        bool injected;
    };
    for (Case c : {Case{0, 0, true}, Case{1, 0, false}, Case{3, 0, false}, Case{0, 16, false}, Case{0, -1, false}}) {
        RenderHarness h;
        auto* rec = new MidiRecorderModule();
        h.add_module(2, rec);
        h.publish({2});
        h.render(64);
        engine_announce_wire_removal(1, 0, 2, c.port, c.kind);
        h.render(64);
        if (c.injected) {
            ASSERT_EQ(rec->received.size(), 1u);
            EXPECT_EQ(rec->received[0].status, 0xB0);
            EXPECT_EQ(rec->received[0].data1, 0x7B);
            EXPECT_EQ(rec->received[0].data2, 0);
        } else {
            EXPECT_TRUE(rec->received.empty()) << c.kind << " " << c.port;
        }
    }
}

TEST(GraphProtocol, RemovedNodesClosingMidiReachesItsDestinationsInTheAdoptionBlock) {
    RenderHarness h;
    h.add_module(1, new ClosingNotesModule());
    auto* rec = new MidiRecorderModule();
    h.add_module(2, rec);
    h.wire(1, 0, 2, 0);
    h.publish({1, 2});
    h.render(64);
    engine_begin_graph_update();
    h.remove(1);
    h.publish({2});
    h.render(64);
    ASSERT_EQ(rec->received.size(), 2u);
    EXPECT_EQ(rec->received[0].data1, 60);
    EXPECT_EQ(rec->received[1].data1, 64);
}

TEST(GraphProtocol, LaterLinkWireOfTheSameKindWins) {
    RenderHarness h;
    auto* d = new ProbeModule();
    h.add_module(3, d);
    h.add_module(1, new ProbeModule());
    h.add_module(2, new ProbeModule());
    h.wire(1, 0, 3, 0, 2);
    h.wire(2, 0, 3, 1, 2);
    h.wire(1, 0, 3, 2, 1);
    h.publish({1, 2, 3});
    EXPECT_EQ(d->link_source[1], 2);
    EXPECT_EQ(d->link_source[0], 1);
    EXPECT_EQ(d->link_source[2], -1);
}

TEST(GraphProtocol, ClearAllNodesDoesNothingWhileAudioRuns) {
    RenderHarness h;
    h.add(1, 0);
    g_is_audio_running.store(true);
    engine_clear_all_nodes();
    g_is_audio_running.store(false);
    EXPECT_NE(h.module(1), nullptr);
    engine_clear_all_nodes();
    EXPECT_EQ(h.module(1), nullptr);
}

// Clearing while audio is stopped, then an update that is never published (an
// interrupted publication): the next blocks must not run a deleted module.
// AddressSanitizer reports any access; without it the probes' counters show
// whether a deleted module ran. The harness's own reset publishes right after
// clearing, so this test drives the C interface by hand.
TEST(GraphProtocol, ClearAllNodesLeavesNoDeletedModuleToTheRender) {
    RenderHarness h;
    std::atomic<int> deleted{0};
    h.add(1, 0, 4, 1);  // Sine Osc
    h.add(2, 3, 2, 0);  // Audio Output
    h.wire(1, 0, 2, 0);
    h.wire(1, 0, 2, 1);
    auto* p = new ProbeModule(&deleted);
    p->is_anchor = true;
    h.add_module(3, p);
    h.publish({1, 3, 2});
    h.render(64);
    ASSERT_EQ(p->process_calls, 1);
    engine_add_node(1, 5);  // a type change: the old oscillator waits in the garbage bin

    engine_begin_graph_update();
    engine_clear_all_nodes();
    EXPECT_EQ(deleted.load(), 1);
    for (int b = 0; b < 3; ++b) {
        const std::vector<float>& out = h.render(64);
        for (float x : out) ASSERT_EQ(x, 0.0f);
    }
    // Rendering goes on normally once a new graph is published.
    h.add(4, 0, 4, 1);
    h.add(5, 3, 2, 0);
    engine_clear_wires();
    engine_add_wire(4, 0, 5, 0, 0);
    const int order[] = {4, 5};
    engine_set_exec_order(order, 2);
    engine_mark_graph_published();
    float peak = 0.0f;
    for (int b = 0; b < 4; ++b)
        for (float x : h.render(256)) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.05f);
}

// A port count beyond the rows a port block holds is held to them: the
// blocks are reserved with the module, so a resize allocates nothing and
// cannot fail, and nothing is logged.
TEST(GraphProtocol, PortResizeBeyondTheBlockIsHeldToItsRows) {
    RenderHarness h;
    h.add(1, 0, 4, 1);  // Sine Osc
    h.publish({1});
    h.render(64);
    static int failures = 0;
    failures = 0;
    engine_set_logger([](const char*, int level) {
        if (level >= 3) ++failures;
    });
    EXPECT_NO_THROW(engine_set_node_ports(1, 1 << 30, 1));
    engine_set_logger(nullptr);
    EXPECT_EQ(failures, 0);
    h.publish({1});
    h.render(64);
    EXPECT_EQ(h.module(1)->num_inputs, 16u);
    EXPECT_EQ(h.module(1)->num_outputs, 1u);
}

TEST(GraphProtocol, PortResizeShrinksOnlyAllowListedTypes) {
    RenderHarness h;
    h.add(1, 0, 4, 1);   // Sine Osc: on the allow-list
    h.add(2, 31, 2, 2);  // Pitch Control: not on the list (not built: no node)
    h.publish({1});
    h.render(64);
    Module* m = h.module(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->num_inputs, 4u);
    EXPECT_EQ(m->num_outputs, 1u);
    // A count of 0 leaves that direction without a block.
    engine_set_node_ports(1, 0, 1);
    h.render(64);
    EXPECT_EQ(m->num_inputs, 0u);
    EXPECT_EQ(m->in_buffers, nullptr);
    h.render(64);  // renders with no input block
    // Non-listed types keep 16 x 16 rows.
    auto* p = new ProbeModule();
    h.add_module(3, p);
    engine_set_node_ports(3, 2, 2);
    h.render(64);
    EXPECT_EQ(p->num_inputs, 16u);
    EXPECT_EQ(p->num_outputs, 16u);
}

}  // namespace

namespace {

// A block that finds the graph lock or the garbage lock held by another
// thread goes on with what it has; the held hand-off waits for a later block.
// Here the test thread holds the lock itself, so a render that waited would
// never return.
TEST(GraphProtocol, ABlockThatFindsALockHeldLeavesItsHandOffForALaterBlock) {
    RenderHarness h;
    std::atomic<int> deleted{0};
    auto* first = new ProbeModule(&deleted);
    first->is_anchor = true;
    h.add_module(1, first);
    h.publish({1});
    h.render(64);
    ASSERT_EQ(first->process_calls, 1);

    // Adoption, graph lock held: the new node waits, the old graph renders.
    auto* second = new ProbeModule();
    second->is_anchor = true;
    h.add_module(2, second);
    h.publish({1, 2});
    g_audio_mutex.lock();
    h.render(64);
    g_audio_mutex.unlock();
    EXPECT_EQ(first->process_calls, 2);
    EXPECT_EQ(second->process_calls, 0);
    EXPECT_TRUE(g_graph_dirty.load());
    h.render(64);
    EXPECT_EQ(second->process_calls, 1);

    // Adoption, garbage lock held: the graph is adopted, the replaced module
    // stays in the bin until an adoption can take it.
    engine_add_node(1, 0);
    h.publish({1, 2});
    g_garbage_mutex.lock();
    h.render(64);
    g_garbage_mutex.unlock();
    reaper_wait_idle();
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_TRUE(g_graph_dirty.load());
    h.render(64);
    reaper_wait_idle();
    EXPECT_EQ(deleted.load(), 1);

    // Injection, graph lock held: the All Notes Off arrives a block later.
    engine_announce_wire_removal(1, 0, 2, 3, 0);
    g_audio_mutex.lock();
    h.render(64);
    g_audio_mutex.unlock();
    EXPECT_EQ(second->midi_in[3].count, 0);
    h.render(64);
    ASSERT_EQ(second->midi_in[3].count, 1);
    EXPECT_EQ(second->midi_in[3].events[0].status, 0xB0);
    EXPECT_EQ(second->midi_in[3].events[0].data1, 0x7B);

    // A panic left for the render (one is rendering), graph lock held: it
    // stays pending until a block start finds the lock free.
    g_daw_mode.store(true);
    engine_panic();
    g_audio_mutex.lock();
    h.render(64);
    g_audio_mutex.unlock();
    EXPECT_EQ(second->panics, 0);
    h.render(64);
    EXPECT_EQ(second->panics, 1);
    g_daw_mode.store(false);
}

}  // namespace
