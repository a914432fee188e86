// Voices at rest between notes: the modules that skip the work of a resting
// voice render the same output, and start their next note the same, as when
// every voice is rendered in full.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "modules/drums/hello_perc.h"
#include "modules/drums/speak_machine.h"
#include "modules/physical/beer_bottle.h"
#include "modules/physical/daisy_drip.h"
#include "modules/synths/copper_chime.h"
#include "modules/synths/kv5.h"
#include "modules/synths/pi_mini.h"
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

// Renders `type` with `params` through the table of runs, first with its
// resting-voice shortcut and then, after a panic (which restarts any noise
// from the instance's own seed), with `render_in_full` applied; the two must
// agree. per_block(m, -1) restores the knobs it moves before each run.
void expect_rest_shortcut_exact(int type, const ParamList& params, const std::function<void(Module&)>& render_in_full,
                                int inputs, int total, const InputAt& in, bool zero_sign_free = false,
                                int keep_port = -1, const BlockHook& per_block = nullptr) {
    for (const RestRun& run : kRestRuns) {
        SCOPED_TRACE(testing::Message() << "poly " << run.poly << " block " << run.block);
        auto m = make_model(type, params);
        // Both runs start silent with the controls settled at their values.
        const auto settle = [&] {
            if (per_block) per_block(*m, -1);
            render_rest_run(*m, {run.poly, 4096}, 48000, inputs, 1, [](int, int, int) { return 0.0f; });
            m->panic();
        };
        settle();
        const std::vector<float> fast = render_rest_run(*m, run, total, inputs, 1, in, keep_port, per_block);
        render_in_full(*m);
        settle();
        expect_same_render(fast, render_rest_run(*m, run, total, inputs, 1, in, keep_port, per_block),
                           zero_sign_free);
    }
}

TEST(RestingVoices, BeerBottleRendersAsInFull) {
    const ParamList settings[] = {{}, {{5, 0.4f}, {4, 6.0f}}, {{3, 0.0f}, {8, 1.0f}, {7, 1.0f}}};
    for (const ParamList& params : settings) {
        SCOPED_TRACE(testing::Message() << "settings " << (&params - settings));
        expect_rest_shortcut_exact(
            368, params, [](Module& m) { static_cast<BeerBottle&>(m).skip_resting_voices = false; }, 3, 16000,
            [](int p, int v, int f) { return note_inputs(p, v, f, 4000, 9000); });
    }
}

// Outputs of a voice at rest are zeros of either sign (the level times the
// operators); every other sample is the same bit for bit. The settings: the
// defaults, vibrato with a long release, and a gliding V/Oct.
TEST(RestingVoices, CopperChimeRendersAsInFull) {
    const ParamList settings[] = {{}, {{7, 5.0f}, {8, 0.5f}, {12, 50.0f}, {4, 20.0f}}, {{1, 3.0f}, {3, 2.0f}}};
    for (const ParamList& params : settings) {
        SCOPED_TRACE(testing::Message() << "settings " << (&params - settings));
        const bool glide = &params == &settings[2];
        expect_rest_shortcut_exact(
            336, params, [](Module& m) { static_cast<CopperChime&>(m).skip_resting_voices = false; }, 3, 12000,
            [glide](int p, int v, int f) {
                if (p == 0 && glide) return note_inputs(p, v, f, 2000, 6000) + 1e-4f * static_cast<float>(f % 300);
                return note_inputs(p, v, f, 2000, 6000);
            },
            true);
    }
}

// Density at zero: only the Trigger, and the Density Mod input on even voices
// through its amount, let drops fall. Mono and Stereo.
TEST(RestingVoices, DaisyDripRendersAsInFull) {
    const ParamList settings[] = {{{0, 0.0f}}, {{0, 0.0f}, {5, 0.5f}}, {{0, 0.0f}, {5, 0.5f}, {7, 1.0f}}};
    for (const ParamList& params : settings) {
        SCOPED_TRACE(testing::Message() << "settings " << (&params - settings));
        expect_rest_shortcut_exact(
            334, params, [](Module& m) { static_cast<DaisyDrip&>(m).skip_resting_voices = false; }, 3, 30000,
            [](int p, int v, int f) {
                if (p == 0) return two_notes(f, 1500 + 97 * v, 40, 20000 + 131 * v);
                if (p == 1) return (v % 2 == 0 && f >= 8000 && f < 9000) ? 0.6f : 0.0f;
                return 0.0f;
            },
            true);
    }
}

// The filters stand still between hits and replay the skipped noise before
// the next one: where they forget within the replay (the usual cutoffs and
// resonances, with the randomiser and two stages) the output is the same bit
// for bit.
TEST(RestingVoices, HelloPercRendersAsInFull) {
    const ParamList settings[] = {{}, {{4, 3.0f}, {5, 5000.0f}}, {{9, 0.5f}, {10, 30.0f}, {8, 1.0f}}, {{5, 600.0f}}};
    for (const ParamList& params : settings) {
        SCOPED_TRACE(testing::Message() << "settings " << (&params - settings));
        expect_rest_shortcut_exact(
            383, params, [](Module& m) { static_cast<DSP_HelloPerc&>(m).skip_resting_voices = false; }, 3, 40000,
            [](int p, int v, int f) { return note_inputs(p, v, f, 2000, 20000); }, true);
    }
}

// Across cutoffs, resonances and filter types, down to filters that remember
// more than a replay covers (which then keep running between hits).
TEST(RestingVoices, HelloPercAcrossFilterSettings) {
    for (float cutoff : {40.0f, 300.0f, 1000.0f, 3000.0f, 10000.0f})
        for (float res : {0.0f, 0.6f, 0.9f, 0.99f})
            for (float type : {0.0f, 3.0f, 5.0f}) {
                SCOPED_TRACE(testing::Message() << cutoff << " Hz, res " << res << ", type " << type);
                const ParamList params = {{5, cutoff}, {6, res}, {4, type}};
                const InputAt in = [](int p, int v, int f) { return note_inputs(p, v, f, 2000, 20000); };
                const RestRun run{4, 64};
                auto m = make_model(383, params);
                render_rest_run(*m, {run.poly, 4096}, 48000, 3, 1, [](int, int, int) { return 0.0f; });
                m->panic();
                const std::vector<float> fast = render_rest_run(*m, run, 32000, 3, 1, in);
                m->panic();
                static_cast<DSP_HelloPerc&>(*m).skip_resting_voices = false;
                expect_same_render(fast, render_rest_run(*m, run, 32000, 3, 1, in), true);
            }
}

// Speak Machine's Gate is inlet 2 and its Vel inlet 5; both models. A voice
// the engine stops keeping awake fades out and falls silent again.
TEST(RestingVoices, SpeakMachineRendersAsInFull) {
    for (float model : {0.0f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        expect_rest_shortcut_exact(
            396, {{4, model}},
            [](Module& m) {
                static_cast<SpeakMachine&>(m).skip_silence(false);
            },
            6, 12000,
            [](int p, int v, int f) {
                const int port[6] = {0, -1, 1, -1, -1, 2};
                return port[p] < 0 ? 0.0f : note_inputs(port[p], v, f, 2000, 6000);
            },
            false, 2);
    }
}

// KV5 Beast (and KV5 Acid, which shares its render): accented and plain
// notes, a held note gliding, Power switched off for a stretch.
TEST(RestingVoices, KV5RendersAsInFull) {
    for (int type : {364, 351})
        for (float power : {1.0f, 0.0f}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " power " << power);
            expect_rest_shortcut_exact(
                type, {}, [](Module& m) { static_cast<KV5Acid&>(m).skip_resting_voices = false; }, 3, 16000,
                [](int p, int v, int f) {
                    if (p == 0 && f > 2500 && f < 3000) return 0.5f;
                    if (p == 2) return v % 3 == 0 ? 0.9f : 0.5f;
                    return note_inputs(p, v, f, 2000, 9000);
                },
                false, -1, [power](Module& m, int done) {
                    m.set_param(0, done >= 6000 && done < 7000 ? power : 1.0f);
                });
        }
}

// Pi Mini between notes in Feed mode: the oscillator and comb run on, the
// ladder and high-pass replay the comb's record before the next note. Rests
// longer than the replay (short releases), a resonant brighter ladder, the
// library tanh, and Super mode (which runs through its rests).
TEST(RestingVoices, PiMiniRendersAsInFull) {
    const ParamList settings[] = {{{12, 10.0f}, {22, 10.0f}},
                                  {{12, 10.0f}, {22, 10.0f}, {14, 3000.0f}, {15, 0.5f}, {7, -0.7f}},
                                  {{12, 10.0f}, {22, 10.0f}, {1, 1.0f}},
                                  {{12, 10.0f}, {22, 10.0f}, {14, 150.0f}, {15, 0.9f}}};
    for (bool library_tanh : {false, true})
        for (const ParamList& params : settings) {
            if (library_tanh && &params != &settings[0]) continue;
            SCOPED_TRACE(testing::Message() << "settings " << (&params - settings) << " library tanh " << library_tanh);
            expect_rest_shortcut_exact(
                352, params,
                [library_tanh](Module& m) {
                    static_cast<PiMini&>(m).skip_resting_voices = false;
                    static_cast<PiMini&>(m).use_library_tanh(library_tanh);
                },
                3, 20000,
                [](int p, int v, int f) {
                    if (p == 1) return two_notes(f, 5000 + 97 * v, 2000, 14000 + 131 * v);
                    return note_inputs(p, v, f, 2000, 14000);
                },
                true, -1, [library_tanh](Module& m, int) { static_cast<PiMini&>(m).use_library_tanh(library_tanh); });
        }
}

// V/Oct glides during a rest, and a knob moves in it:
// each ends the rest (the replay runs with what the skipped frames had) and
// the voice runs in full until it rests again, so the next note is the same
// bit for bit.
TEST(RestingVoices, InputsAndKnobsMovingDuringARest) {
    struct Case {
        int type, inputs;
        ParamList params;
        int knob;
        float knob_from, knob_to;
        std::function<void(Module&)> full;
    };
    const Case cases[] = {
        {383, 3, {{8, 1.0f}}, 5, 2000.0f, 3000.0f,
         [](Module& m) { static_cast<DSP_HelloPerc&>(m).skip_resting_voices = false; }},
        {352, 3, {{12, 10.0f}, {22, 10.0f}, {17, 1.0f}}, 14, 1000.0f, 2000.0f,
         [](Module& m) { static_cast<PiMini&>(m).skip_resting_voices = false; }},
    };
    constexpr int kNote = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        expect_rest_shortcut_exact(
            c.type, c.params, c.full, c.inputs, 26000,
            [](int p, int v, int f) {
                const bool moving = f > 12000 && f < kNote - 4000;
                const float glide = moving ? static_cast<float>(f - 12000) / 4000.0f : (f >= kNote - 4000 ? 1.0f : 0.0f);
                if (p == 0) return -1.0f + 0.13f * static_cast<float>(v) + glide;
                if (p == 1) return two_notes(f, 1500 + 97 * v, 2000, kNote);
                if (p == 2) return 0.7f;
                return moving ? 0.5f * std::sin(0.003f * static_cast<float>(f)) : 0.0f;
            },
            true, -1, [&c](Module& m, int done) {
                if (done < 0) m.set_param(c.knob, c.knob_from);
                if (done >= 9000 && done < 9300) m.set_param(c.knob, c.knob_to);
            });
    }
}

}  // namespace
