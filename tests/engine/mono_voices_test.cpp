// A module made monophonic renders voice 0 alone, whatever the engine's
// polyphony: the render reads only voice 0 of a mono node, so the rows of
// the other voices keep what they held, and a voice that does not render
// keeps nothing awake.
#include <gtest/gtest.h>

#include <cmath>

#include "engine_graph.h"
#include "module_types.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

TEST(PolyphonyOfMonoModules, RenderVoiceZeroAlone) {
    namespace t = module_type;
    const int types[] = {t::AddXN,      t::Panner,     t::VCA,        t::MixStaticXN, t::MixXN,
                         t::ModMatrixXN, t::QuadFade,   t::Crossfader, t::Math,        t::PitchControl,
                         t::BeerBottle,  t::AcousticLoom, t::StringLoom};
    constexpr float kSentinel = 12345.0f;
    for (int type : types) {
        SCOPED_TRACE(type);
        RenderHarness h;
        engine_set_max_polyphony(16);
        // Every voice of a poly source reaches the mono node's rows: a high
        // gate, pitch and velocity in each.
        auto* source = new ProbeModule();
        source->is_poly = true;
        source->output_value = 1.0f;
        h.add_module(1, source);
        h.add(2, type, 10, 4);
        h.poly(2, false);
        for (int p = 0; p < 10; ++p) h.wire(1, 0, 2, p);
        h.publish({1, 2});
        h.render(64);
        Module* m = find_node(2);
        ASSERT_NE(m, nullptr);
        for (uint32_t p = 0; p < m->num_outputs; ++p)
            for (int v = 1; v < 16; ++v)
                for (int i = 0; i < 64; ++i) m->out(static_cast<int>(p), v)[i] = kSentinel;
        h.render(64);
        for (uint32_t p = 0; p < m->num_outputs; ++p) {
            for (int i = 0; i < 64; ++i) EXPECT_TRUE(std::isfinite(m->out(static_cast<int>(p), 0)[i]));
            for (int v = 1; v < 16; ++v)
                for (int i = 0; i < 64; ++i) ASSERT_EQ(m->out(static_cast<int>(p), v)[i], kSentinel) << p << " " << v;
        }
        if (m->reports_activity)
            for (int v = 1; v < 16; ++v) EXPECT_FALSE(m->is_voice_internally_active(v)) << v;
    }
}

}  // namespace
