// Notes played from the Virtual Keyboard through MIDI Parse Core into the
// usual voice patches: every note releases to silence without a click, and
// effect tails fed by a played voice sound to their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "modules/midi/midi_parse.h"
#include "modules/reverbs/cloud_reverb.h"
#include "render_harness.h"
#include "tests/support/engine/levels.h"

using tovra::MidiParseCore;
using tovra::test::RenderHarness;

namespace {

constexpr float kSr = 48000.0f;

// Node ids.
enum : int { kKeys = 1, kParse = 2, kOsc = 3, kShaper = 4, kEnv = 5, kVca = 6, kEnv2 = 7, kFx = 8, kOut = 9 };

// Module types.
enum : int {
    kSineOsc = 0,
    kAudioOut = 3,
    kEnvelope = 8,
    kPlainVca = 9,
    kVirtualKeyboard = 14,
    kFilterFactory = 45,
    kDelay = 77,
    kEnvelopeVca = 191,
    kTovraReverb = 287,
    kGranulator = 290,
    kMidiParseCore = 319,
    kCloudReverb = 338,
    kBigReverb = 339,
    kAirGalactic = 340,
    kBeatMechanic = 366,
};

// ADSR: A 5 ms, D 50 ms, S 0.6, R release_ms.
void adsr(RenderHarness& h, int id, float release_ms) {
    h.param(id, 0, 3.0f);
    h.param(id, 4, 5.0f);
    h.param(id, 8, 50.0f);
    h.param(id, 10, 0.6f);
    h.param(id, 11, release_ms);
}

// Virtual Keyboard -> MIDI Parse Core -> Sine Osc. Nodes run in the order
// they are added: a modulation source is added before what it modulates.
void voice_front(RenderHarness& h) {
    h.add(kKeys, kVirtualKeyboard);
    h.add(kParse, kMidiParseCore);
    h.add(kOsc, kSineOsc);
    h.wire(kKeys, 0, kParse, 0);
    h.wire(kParse, MidiParseCore::kVOct, kOsc, 0);
}

void to_output(RenderHarness& h, int src, bool stereo_src) {
    h.wire(src, 0, kOut, 0);
    h.wire(src, stereo_src ? 1 : 0, kOut, 1);
}

// Envelope Multimode -> VCA Mod, the sine into the VCA. Returns the node the
// voice leaves from.
int env_into_vca(RenderHarness& h, float release_ms) {
    h.add(kEnv, kEnvelope);
    h.add(kVca, kPlainVca);
    h.wire(kParse, MidiParseCore::kGate, kEnv, 0);
    h.wire(kOsc, 0, kVca, 0);
    h.wire(kEnv, 0, kVca, 1);
    h.param(kVca, 0, 0.0f);
    adsr(h, kEnv, release_ms);
    return kVca;
}

// Envelope Multimode on the Filter Factory's FM 1 input, the sine into the
// filter: a four-pole state-variable low-pass at `cutoff` Hz that the
// envelope opens by up to 5 x depth octaves.
void env_on_cutoff(RenderHarness& h, int env, float release_ms, float cutoff, float depth) {
    h.add(env, kEnvelope);
    h.add(kShaper, kFilterFactory);
    h.wire(kOsc, 0, kShaper, 0);
    h.wire(kParse, MidiParseCore::kGate, env, 0);
    h.wire(env, 0, kShaper, 1);
    adsr(h, env, release_ms);
    h.param(kShaper, 1, 0.0f);
    h.param(kShaper, 2, 1.0f);
    h.param(kShaper, 3, cutoff);
    h.param(kShaper, 4, 0.0f);
    h.param(kShaper, 23, depth);
}

// The voice into a stereo effect, the effect to the output.
void into_stereo_fx(RenderHarness& h, int voice_out, int type) {
    h.add(kFx, type);
    h.wire(voice_out, 0, kFx, 0);
    h.wire(voice_out, 0, kFx, 1);
    h.add(kOut, kAudioOut);
    to_output(h, kFx, true);
}

struct Shape {
    const char* name;
    float release_ms;      // the release that shapes the level
    float tail_s;          // seconds rendered after the note-off
    float note_ms;         // how long the key is held
    bool ends;             // the sound ends within tail_s
    bool dry_release;      // the output in the release is the voice's (not a louder wet tail)
    std::function<void(RenderHarness&)> build;
    // Extra checks on the output after the note-off (samples from the note-off on).
    std::function<void(const std::vector<float>& after, float held_rms, RenderHarness& h)> check;
    // The effect itself starts or stops sounds on a hard edge (a stutter's
    // repeat): the steps before the final silence are its own.
    bool hard_edges = false;
};

using tovra::test::peak_abs;
using tovra::test::rms;

size_t ms(float t) { return static_cast<size_t>(t * 0.001f * kSr); }

std::vector<Shape> shapes() {
    std::vector<Shape> s;
    s.push_back({"envelope into a separate VCA", 200.0f, 1.5f, 300.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 200.0f);
                     h.add(kOut, kAudioOut);
                     to_output(h, v, false);
                 },
                 nullptr});
    s.push_back({"Envelope VCA Multimode", 200.0f, 1.5f, 300.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     h.add(kVca, kEnvelopeVca);
                     h.wire(kOsc, 0, kVca, 0);
                     h.wire(kParse, MidiParseCore::kGate, kVca, 1);
                     adsr(h, kVca, 200.0f);
                     h.add(kOut, kAudioOut);
                     to_output(h, kVca, false);
                 },
                 nullptr});
    // A low-pass at 30 Hz that the envelope opens by five octaves.
    s.push_back({"envelope on the Filter Factory cutoff", 200.0f, 1.5f, 300.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     env_on_cutoff(h, kEnv, 200.0f, 30.0f, 1.0f);
                     h.add(kOut, kAudioOut);
                     to_output(h, kShaper, false);
                 },
                 nullptr});
    // Two envelopes on one voice: one opens the filter (long release), one
    // drives the VCA (shorter).
    s.push_back({"two envelopes on one voice", 150.0f, 1.5f, 300.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     env_on_cutoff(h, kEnv2, 300.0f, 200.0f, 0.5f);
                     h.add(kEnv, kEnvelope);
                     h.add(kVca, kPlainVca);
                     h.wire(kParse, MidiParseCore::kGate, kEnv, 0);
                     h.wire(kShaper, 0, kVca, 0);
                     h.wire(kEnv, 0, kVca, 1);
                     h.param(kVca, 0, 0.0f);
                     adsr(h, kEnv, 150.0f);
                     h.add(kOut, kAudioOut);
                     to_output(h, kVca, false);
                 },
                 nullptr});
    // Delay 300 ms, feedback 0.6, mix 0.5, after a 150 ms note with a 100 ms
    // release: the first echo arrives after the voice has fallen silent.
    s.push_back({"through Delay Multimode", 100.0f, 6.0f, 150.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 100.0f);
                     h.add(kFx, kDelay);
                     h.wire(v, 0, kFx, 0);
                     h.param(kFx, 2, 0.0f);
                     h.param(kFx, 3, 300.0f);
                     h.param(kFx, 5, 0.6f);
                     h.param(kFx, 11, 0.5f);
                     h.add(kOut, kAudioOut);
                     to_output(h, kFx, false);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     // The echo of the held part, 300 ms after the note-on.
                     const double echo = rms(after, ms(170.0f), ms(250.0f));
                     EXPECT_GT(echo, 0.5 * held_rms) << "the first echo at its level";
                     const double second = rms(after, ms(470.0f), ms(550.0f));
                     EXPECT_GT(second, 0.25 * held_rms) << "the second echo";
                 }});
    // A 50 ms note into Tovra Reverb, mode Tovra, pre-delay 200 ms.
    s.push_back({"through Tovra Reverb", 100.0f, 12.0f, 50.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 100.0f);
                     into_stereo_fx(h, v, kTovraReverb);
                     h.param(kFx, 1, 1.0f);
                     h.param(kFx, 3, 200.0f);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     EXPECT_GT(rms(after, ms(250.0f), ms(750.0f)), 0.02 * held_rms) << "the reverb sounds";
                 }});
    // Cloud Reverb with a late decay of 60 s still sounds 10 s later (the
    // lines' filters and modulated reads take a little more than the loop
    // gain at every round trip: 2 to 2.7 dB a second, with the modulators'
    // phases, which differ from one instance to the next).
    s.push_back({"through Cloud Reverb at Decay 60 s", 100.0f, 10.5f, 200.0f, false, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 100.0f);
                     into_stereo_fx(h, v, kCloudReverb);
                     for (const auto& [i, value] : tovra::CloudReverb::kCatalogueDefaults) h.param(kFx, i, value);
                     h.param(kFx, 29, 60.0f);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     const double early = rms(after, ms(1000.0f), ms(1500.0f));
                     const double late = rms(after, ms(10000.0f), ms(10500.0f));
                     EXPECT_GT(early, 0.01 * held_rms);
                     EXPECT_GT(late, 0.0316 * early) << "60 s of decay lose under 30 dB in 10 s";
                 }});
    // No envelope: the oscillator sounds until its voice is put to sleep
    // after the key, and then ramps down within 5 ms at the output.
    s.push_back({"the oscillator straight to the output", 5.0f, 0.5f, 300.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     h.add(kOut, kAudioOut);
                     to_output(h, kOsc, false);
                 },
                 nullptr});
    // Effects whose output comes back after a silent stretch: the node runs
    // on through the silence, and sleeps once its sound has ended.
    // Cloud Reverb with a Predelay of 400 ms after a 50 ms note.
    s.push_back({"through Cloud Reverb with a 400 ms predelay", 100.0f, 3.0f, 50.0f, false, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 100.0f);
                     into_stereo_fx(h, v, kCloudReverb);
                     for (const auto& [i, value] : tovra::CloudReverb::kCatalogueDefaults) h.param(kFx, i, value);
                     h.param(kFx, 13, 400.0f);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     EXPECT_GT(rms(after, ms(450.0f), ms(1200.0f)), 0.01 * held_rms) << "the reverb sounds";
                 }});
    // Big Reverb half wet after a 20 ms note: its lines give the first wet
    // sound some 45 ms after the dry one.
    s.push_back({"through Big Reverb", 10.0f, 1.5f, 20.0f, false, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 10.0f);
                     into_stereo_fx(h, v, kBigReverb);
                     h.param(kFx, 1, 0.5f);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     EXPECT_GT(rms(after, ms(60.0f), ms(400.0f)), 0.01 * held_rms) << "the reverb sounds";
                 }});
    // The granulator reads 500 ms behind what it records, half wet.
    s.push_back({"through the granulator at Delay 500 ms", 20.0f, 4.0f, 50.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 20.0f);
                     into_stereo_fx(h, v, kGranulator);
                     h.param(kFx, 6, 500.0f);
                     h.param(kFx, 11, 0.5f);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     EXPECT_GT(rms(after, ms(460.0f), ms(560.0f)), 0.005 * held_rms) << "the grains sound";
                 }});
    // Beat Mechanic grabs half a second from 125 ms on, inside the note
    // (Interval 1/2, Offset 1/16, Grid 1/4, Gate 8/16), and repeats it once:
    // the note comes back 500 ms later, after a silent stretch.
    s.push_back({"through Beat Mechanic", 20.0f, 3.0f, 150.0f, true, true,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 20.0f);
                     into_stereo_fx(h, v, kBeatMechanic);
                     h.param(kFx, 1, 3.0f);
                     h.param(kFx, 2, 1.0f);
                     h.param(kFx, 3, 3.0f);
                     h.param(kFx, 8, 8.0f);
                     engine_transport_play(1);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness&) {
                     engine_transport_play(0);
                     EXPECT_GT(rms(after, ms(430.0f), ms(490.0f)), 0.5 * held_rms) << "the repeat at its level";
                 },
                 true});
    // A frozen Air Galactic rings on at its level until it is unfrozen, then
    // decays and the whole chain sleeps.
    s.push_back({"through a frozen Air Galactic", 100.0f, 12.0f, 200.0f, false, false,
                 [](RenderHarness& h) {
                     voice_front(h);
                     const int v = env_into_vca(h, 100.0f);
                     into_stereo_fx(h, v, kAirGalactic);
                     h.param(kFx, 1, 1.0f);
                     h.param(kFx, 2, 0.0f);
                 },
                 [](const std::vector<float>& after, float held_rms, RenderHarness& h) {
                     const double early = rms(after, ms(1000.0f), ms(2000.0f));
                     const double late = rms(after, ms(11000.0f), ms(12000.0f));
                     EXPECT_GT(early, 0.01 * held_rms);
                     EXPECT_GT(late, 0.7 * early) << "frozen: the tail holds its level";
                     // Unfrozen, it decays to silence and sleeps.
                     h.param(kFx, 2, 1.0f);
                     std::vector<float> rest = h.render_channel(static_cast<int>(30.0f * kSr / 256.0f), 256, 0);
                     size_t last = rest.size();
                     while (last > 0 && rest[last - 1] == 0.0f) --last;
                     ASSERT_LT(last, rest.size()) << "silent at last";
                     if (last > 0) EXPECT_LT(std::fabs(rest[last - 1]), 1e-3f) << "no cut-off";
                     EXPECT_FALSE(h.module(kFx)->awake(0)) << "asleep once silent";
                 }});
    return s;
}

struct Setting {
    int polyphony;
    int frames;
};

class ReleaseTails : public ::testing::TestWithParam<Setting> {};

// Per shape: a held note (one at polyphony 1, two at 16) and its release.
// After the note-off the output decays for at least the release time, no
// step is larger than the largest step of the held note, and the last
// sample before exact silence is below -60 dBFS.
TEST_P(ReleaseTails, EveryPatchShapeReleasesWithoutAClick) {
    const Setting st = GetParam();
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        RenderHarness h(kSr);
        engine_set_max_polyphony(st.polyphony);
        shape.build(h);
        h.publish();
        const int frames = st.frames;
        std::vector<float> y;
        auto blocks = [&](float seconds) {
            const int n = std::max(1, static_cast<int>(std::ceil(seconds * kSr / frames)));
            for (int b = 0; b < n; ++b) {
                const std::vector<float>& out = h.render(frames);
                for (int i = 0; i < frames; ++i) y.push_back(out[2 * i]);
            }
        };
        blocks(0.05f);
        const std::vector<uint8_t> notes = st.polyphony > 1 ? std::vector<uint8_t>{57, 64} : std::vector<uint8_t>{57};
        const size_t on = y.size();
        for (uint8_t n : notes) engine_send_raw_midi(kKeys, 0x90, n, 100);
        blocks(shape.note_ms * 0.001f);
        const size_t off = y.size();
        for (uint8_t n : notes) engine_send_raw_midi(kKeys, 0x80, n, 0);
        blocks(shape.tail_s);

        const size_t held_from = on + std::min(ms(60.0f), (off - on) / 2);
        const float held_rms = static_cast<float>(rms(y, held_from, off));
        ASSERT_GT(held_rms, 1e-3f) << "the note sounds";
        float held_step = 0.0f;
        for (size_t i = on + 1; i < off; ++i) held_step = std::max(held_step, std::fabs(y[i] - y[i - 1]));
        const std::vector<float> after(y.begin() + static_cast<std::ptrdiff_t>(off), y.end());
        // The release runs linearly from the sustain level 0.6 down.
        const size_t r = ms(0.6f * shape.release_ms);
        size_t last = after.size();
        while (last > 0 && after[last - 1] == 0.0f) --last;
        // Steps where a cut would click: through the voice's release, and the
        // last 100 ms before the output falls to exact silence. (A wet
        // reverb's tail may well step more than the dry note did.)
        auto check_steps = [&](size_t from, size_t to, const char* where) {
            float worst = 0.0f;
            size_t at = from;
            for (size_t i = std::max<size_t>(from, 1); i < std::min(to, after.size()); ++i) {
                const float d = std::fabs(after[i] - after[i - 1]);
                if (d > worst) worst = d, at = i;
            }
            EXPECT_LE(worst, held_step * 1.02f) << "a click " << at << " samples after the note-off, " << where;
        };
        {
            const float d = std::fabs(after[0] - y[off - 1]);
            EXPECT_LE(d, held_step * 1.02f) << "at the note-off";
        }
        if (shape.dry_release) check_steps(1, r + ms(20.0f), "in the release");
        if (last < after.size() && !shape.hard_edges) check_steps(last > ms(100.0f) ? last - ms(100.0f) : 1, last + 1, "at the end");
        EXPECT_GT(peak_abs(after, r * 8 / 10, r * 9 / 10), 1e-6f) << "still releasing near the end of the release";
        if (shape.ends) {
            ASSERT_LT(last, after.size()) << "the sound ends";
            EXPECT_GE(last, r * 9 / 10);
            if (last > 0) EXPECT_LT(std::fabs(after[last - 1]), 1e-3f) << "the last sample is below -60 dBFS";
        }
        if (shape.check) shape.check(after, held_rms, h);
    }
}

INSTANTIATE_TEST_SUITE_P(PolyphonyAndBlock, ReleaseTails,
                         ::testing::Values(Setting{1, 32}, Setting{1, 256}, Setting{1, 4096}, Setting{16, 32},
                                           Setting{16, 256}, Setting{16, 4096}),
                         [](const ::testing::TestParamInfo<Setting>& i) {
                             return "poly" + std::to_string(i.param.polyphony) + "_block" +
                                    std::to_string(i.param.frames);
                         });

}  // namespace
