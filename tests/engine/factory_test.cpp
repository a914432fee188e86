#include <gtest/gtest.h>

#include <set>
#include <string>

#include "modules/reverbs/cloud_channel.h"
#include "node_factory.h"
#include "tovra_api.h"

using namespace tovra;

namespace {

TEST(NodeFactory, TableListsTheKnownTypeIdsInOrder) {
    ASSERT_EQ(factory_table_size(), 144);
    std::set<int> ids;
    int previous = -1;
    for (int i = 0; i < factory_table_size(); ++i) {
        const FactoryEntry& e = factory_table()[i];
        EXPECT_GT(e.type_id, previous);
        EXPECT_GE(e.type_id, 0);
        EXPECT_LE(e.type_id, 903);
        previous = e.type_id;
        ids.insert(e.type_id);
        EXPECT_EQ(factory_entry(e.type_id), &e);
    }
    EXPECT_EQ(ids.size(), 144u);
    EXPECT_STREQ(factory_entry(903)->class_name, "WorldClockLFO");
    EXPECT_STREQ(factory_entry(353)->class_name, "DSP_PatternSeqSmall");
    EXPECT_STREQ(factory_entry(358)->catalogue_name, "Voro Vodaz");
}

TEST(NodeFactory, RefusesUnknownIds) {
    for (int id : {-3, -2, -1, 7, 46, 316, 904, 1000, 1001})
        EXPECT_EQ(create_tovra_node(id), nullptr) << id;
    EXPECT_EQ(engine_get_node_flags(-1), -1);
    EXPECT_EQ(engine_get_node_flags(7), -1);
}

TEST(NodeFactory, EveryBuiltTypeReportsItsOwnIdAndTheValidatorPasses) {
    int built = 0;
    for (int i = 0; i < factory_table_size(); ++i) {
        const FactoryEntry& e = factory_table()[i];
        Module* m = create_tovra_node(e.type_id);
        if (!e.create) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr) << e.type_id;
        EXPECT_EQ(m->type_id, e.type_id) << e.class_name;
        EXPECT_EQ(m->in_buffers, nullptr);  // no ports before the node enters the graph
        delete m;
        ++built;
    }
    EXPECT_EQ(validate_node_factory(), built);
    EXPECT_EQ(engine_get_factory_scan_max(), 1000);
}

TEST(NodeFactory, NodeFlagsReportTheClassDefaults) {
    struct Case {
        int type;
        int flags;
    };
    // Audio Output: anchor + voice sink; Audio Input: nothing; the
    // oscillators: polyphonic.
    for (Case c : {Case{3, 9}, Case{13, 0}, Case{0, 64}, Case{1, 64}, Case{4, 64}, Case{5, 64}, Case{6, 64}})
        EXPECT_EQ(engine_get_node_flags(c.type), c.flags) << c.type;
}

// The query answers from an instance built and deleted for it, so it moves
// the creation state that seeds later modules as a built module would.
TEST(NodeFactory, NodeFlagsQueryBuildsATemporaryInstance) {
    const uint32_t phases = g_cs_phase_rng;
    EXPECT_EQ(engine_get_node_flags(338), 4);  // Cloud Reverb: tail
    EXPECT_NE(g_cs_phase_rng, phases);
}

}  // namespace
