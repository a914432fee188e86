// The module base keeps the render's rows of a node inside the module: a
// module built anywhere, even into memory that holds old bytes, starts with
// those rows at their defaults, and the port views a module reads through
// find each input row where the render put it this block (its own row, or a
// source's row lent for the block). A class that says it writes no MIDI (the
// render then neither empties nor forwards its output queues) leaves them
// empty while notes and gates reach it.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "module.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "render/node_rows.h"
#include "render_harness.h"
#include "tovra_api.h"

namespace tovra {
namespace {

class Plain final : public Module {
public:
    void process(int, float) override {}
};

TEST(ModuleBase, RenderRowsStartAtTheirDefaultsWhereverTheModuleIsBuilt) {
    // Placement without value-initialization leaves the bytes as they were:
    // only the constructor sets the rows.
    alignas(Plain) unsigned char place[sizeof(Plain)];
    std::memset(place, 0xA5, sizeof place);
    Plain* m = new (place) Plain;
    m->allocate_ports(3, 2);
    const NodeRows& r = rows_of(*m);
    EXPECT_EQ(r.in_store, m->in_buffers);
    EXPECT_EQ(r.out_store, m->out_buffers);
    EXPECT_EQ(m->outputs_kept_voices(), 0u);
    for (int p = 0; p < 3; ++p)
        for (int v = 0; v < kMaxVoices; ++v) {
            SCOPED_TRACE(testing::Message() << "port " << p << " voice " << v);
            EXPECT_EQ(m->in(p, v), m->in_buffers + port_offset(p, v));
            EXPECT_EQ(input_row(*m, p, v), m->in_buffers + port_offset(p, v));
            // Not yet in a rendered graph: nothing is known about the rows.
            EXPECT_FALSE(m->input_known_zero(p, v));
            EXPECT_FALSE(m->input_arrived(p, v));
        }
    m->~Plain();
}

struct LentCase {
    const char* what;
    uint32_t voices;  // lent voices of input 1
    bool poly_source;
};

class LentRows : public testing::TestWithParam<LentCase> {};

TEST_P(LentRows, PortViewsReadTheLentRowsAndTheModulesOwnElsewhere) {
    const LentCase c = GetParam();
    auto m = std::make_unique<Plain>();
    m->allocate_ports(2, 1);
    std::vector<float> source(static_cast<size_t>(kMaxVoices) * kMaxFrames, 0.25f);
    NodeRows& r = rows_of(*m);
    r.inputs_tracked = true;
    r.alias_input_voices(1, c.voices, source.data(), c.poly_source);

    const InputPortRows rows(*m, 1);
    EXPECT_EQ(rows.lent_voices(), c.voices);
    for (int v = 0; v < kMaxVoices; ++v) {
        SCOPED_TRACE(testing::Message() << "voice " << v);
        const bool lent = (c.voices >> v) & 1u;
        const float* want = lent ? source.data() + (c.poly_source ? port_offset(0, v) : 0)
                                 : m->in_buffers + port_offset(1, v);
        EXPECT_EQ(m->in(1, v), want);
        EXPECT_EQ(input_row(*m, 1, v), want);
        EXPECT_EQ(rows.row(v), want);
        EXPECT_EQ(m->input_arrived(1, v), lent);
        EXPECT_EQ(input_row_known_zero(*m, 1, v), !lent);
        float value = -1.0f;
        EXPECT_TRUE(input_row_constant(*m, 1, v, 64, value));
        EXPECT_EQ(value, lent ? 0.25f : 0.0f);
        // Input 0 lends nothing: its own rows, known to be zero.
        EXPECT_EQ(m->in(0, v), m->in_buffers + port_offset(0, v));
        EXPECT_TRUE(input_row_known_zero(*m, 0, v));
    }

    // A lent row that is not finite is no constant; one sample off is none either.
    source[0] = std::numeric_limits<float>::quiet_NaN();
    source[port_offset(0, 2) + 40] = 0.5f;
    for (int v = 0; v < kMaxVoices; ++v) {
        if (!((c.voices >> v) & 1u)) continue;
        // A mono source lends its one row (now NaN-led) to every voice; a poly
        // source lends voice 0 the NaN row and voice 2 the row with 0.5 in it.
        const bool holds = c.poly_source && v != 0 && v != 2;
        float value = 0.0f;
        EXPECT_EQ(input_row_constant(*m, 1, v, 64, value), holds) << "voice " << v;
    }

    // After the block every voice reads its own row again.
    r.drop_input_aliases();
    for (int v = 0; v < kMaxVoices; ++v) EXPECT_EQ(m->in(1, v), m->in_buffers + port_offset(1, v));
}

INSTANTIATE_TEST_SUITE_P(ModuleBase, LentRows,
                         testing::Values(LentCase{"none", 0u, false}, LentCase{"mono source to voices 0 and 2", 0b101u, false},
                                         LentCase{"poly source to every voice", 0xFFFFu, true},
                                         LentCase{"poly source to the last voice", 0x8000u, true}),
                         [](const testing::TestParamInfo<LentCase>& i) { return std::to_string(i.index); });

// Inlets the module lacks read as silence and count as zero.
TEST(ModuleBase, MissingInletsReadAsSilence) {
    auto m = std::make_unique<Plain>();
    EXPECT_EQ(input_row(*m, 0, 0), silent_row());
    EXPECT_EQ(output_row(*m, 0, 0), nullptr);
    m->allocate_ports(2, 1);
    for (int port : {-1, 2, kMaxPorts}) {
        EXPECT_EQ(input_row(*m, port, 3), silent_row()) << port;
        EXPECT_TRUE(input_row_known_zero(*m, port, 3)) << port;
        EXPECT_EQ(InputPortRows(*m, port).row(3), silent_row()) << port;
    }
    EXPECT_EQ(OutputPortRows(*m, 1).row(0), nullptr);
    EXPECT_EQ(OutputPortRows(*m, 0).row(2), m->out_buffers + port_offset(0, 2));
}

// Every built class that sets writes_no_midi, played by a keyboard through
// MIDI Parse Core: MIDI into inlet 0, the parser's five rows (pitch, gate,
// velocity and the rest) into inlets 1 to 5, notes struck and released.
// Nothing empties its output queues, so a single message it wrote would stay.
TEST(ModuleBase, ClassesThatWriteNoMidiLeaveTheirOutputQueuesEmpty) {
    constexpr int kKeys = 1, kParser = 2, kUnder = 3;
    int flagged = 0;
    for (int i = 0; i < factory_table_size(); ++i) {
        const FactoryEntry& e = factory_table()[i];
        if (!e.create) continue;
        {
            std::unique_ptr<Module> probe(create_tovra_node(e.type_id));
            if (!probe || !probe->writes_no_midi) continue;
        }
        ++flagged;
        test::RenderHarness h;
        engine_set_max_polyphony(4);
        h.add(kKeys, 14);
        h.add(kParser, 319);
        h.add(kUnder, e.type_id);
        h.wire(kKeys, 0, kParser, 0);
        h.wire(kKeys, 0, kUnder, 0);
        for (int p = 0; p < 5; ++p) h.wire(kParser, p, kUnder, p + 1);
        h.publish();
        Module* m = h.module(kUnder);
        ASSERT_NE(m, nullptr) << e.class_name;
        for (int b = 0; b < 24; ++b) {
            const uint8_t key = static_cast<uint8_t>(48 + b % 5);
            if (b % 4 == 0) engine_send_raw_midi(kKeys, 0x90, key, 100);
            if (b % 4 == 2) engine_send_raw_midi(kKeys, 0x80, key, 0);
            h.render(64);
            for (int p = 0; p < kMaxPorts; ++p)
                ASSERT_EQ(m->midi_out[p].count, 0) << e.class_name << " block " << b << " outlet " << p;
        }
    }
    EXPECT_GE(flagged, 4);  // the retrig oscillators, LFO+, envelopes and MIDI Parse Core
}

}  // namespace
}  // namespace tovra
