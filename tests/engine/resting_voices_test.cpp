// Voices at rest between notes: the modules that skip the work of a resting
// voice render the same output, and start their next note the same, as when
// every voice is rendered in full.
#include <gtest/gtest.h>

#include <vector>

#include "modules/physical/beer_bottle.h"
#include "physical_test_rig.h"
#include "resting_voices_rig.h"

using namespace tovra;
using namespace tovra::test;

namespace {

// V/Oct, Gate and Vel of the note instruments: a pitch of its own per voice,
// a small wobble below the gate threshold on odd voices during the first
// silence, then two notes.
float note_inputs(int port, int v, int frame, int length, int again) {
    switch (port) {
        case 0: return -1.0f + 0.13f * static_cast<float>(v);
        case 1:
            if ((v & 1) && frame >= 300 && frame < 700) return 0.25f;
            return two_notes(frame, 1500 + 97 * v, length, again + 131 * v);
        case 2: return 0.4f + 0.03f * static_cast<float>(v);
        default: return 0.0f;
    }
}

TEST(RestingVoices, BeerBottleRendersAsInFull) {
    const ParamList settings[] = {{}, {{5, 0.4f}, {4, 6.0f}}, {{3, 0.0f}, {8, 1.0f}, {7, 1.0f}}};
    for (const ParamList& params : settings)
        for (const RestRun& run : kRestRuns) {
            SCOPED_TRACE(testing::Message() << "poly " << run.poly << " block " << run.block << " settings "
                                            << (&params - settings));
            // One instance twice (panic restarts its noise from its own seed).
            auto m = make_model(368, params);
            const InputAt in = [](int p, int v, int f) { return note_inputs(p, v, f, 4000, 9000); };
            const std::vector<float> fast = render_rest_run(*m, run, 16000, 3, 1, in);
            m->panic();
            static_cast<BeerBottle*>(m.get())->skip_resting_voices = false;
            expect_same_render(fast, render_rest_run(*m, run, 16000, 3, 1, in));
        }
}

}  // namespace
