// Every tail module (delays, reverbs, the resonator, the granulator) rings to
// its end after a played note, whatever feeds it (a gated oscillator with no
// envelope, an envelope voice, or a voice beside an always-on node), at one
// voice and at sixteen, heard through the device mix, the DAW output and a
// mono chain (Poly To Mono into the effect): its sound lasts as long as its
// settings say, ends below -60 dBFS, and steps nowhere more than the held
// note did. The same voices straight to the outputs end without a step too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"
#include "engine_globals.h"
#include "module_types.h"
#include "modules/midi/midi_parse.h"
#include "modules/reverbs/cloud_reverb.h"
#include "render_harness.h"
#include "tests/support/engine/levels.h"

using tovra::MidiParseCore;
using tovra::test::RenderHarness;

namespace {

constexpr float kSr = 48000.0f;
constexpr int kBlock = 256;

enum : int { kKeys = 1, kParse = 2, kOsc = 3, kEnv = 5, kVca = 6, kAlways = 7, kSum = 8, kFx = 9, kOut = 10 };

namespace mt = tovra::module_type;

struct TailModule {
    const char* name;
    int type;
    std::vector<std::pair<int, float>> params;
    float rings_s;   // after the note-off it is still above -60 dB of its start this long
    float render_s;  // seconds rendered after the note-off, by when it has ended
    float echo_ms;   // a first echo of the note this long after its start (0: none)
    float note_ms = 400.0f;  // how long the key is held
};

std::vector<TailModule> tail_modules() {
    std::vector<std::pair<int, float>> cloud(std::begin(tovra::CloudReverb::kCatalogueDefaults),
                                             std::end(tovra::CloudReverb::kCatalogueDefaults));
    cloud.push_back({29, 2.0f});  // Decay 2 s
    cloud.push_back({9, 0.0f});   // the late bus at 0 dB
    return {
        // Echo, 300 ms, feedback 0.3, half wet.
        {"Delay Multimode", mt::DelayMultimode, {{2, 0.0f}, {3, 300.0f}, {5, 0.3f}, {11, 0.5f}}, 0.65f, 2.5f, 300.0f, 150.0f},
        // Both sides 300 ms, feedback 0.3, half wet.
        {"Dual Delay", mt::DualDelay, {{1, 300.0f}, {4, 300.0f}, {7, 0.3f}, {15, 0.5f}}, 0.65f, 2.5f, 300.0f, 150.0f},
        {"Tovra Reverb", mt::TovraReverbStereo, {{1, 1.0f}, {3, 0.0f}}, 0.5f, 6.0f, 0.0f},
        {"Cloud Reverb at Decay 2 s", mt::CloudReverb, cloud, 1.0f, 5.0f, 0.0f},
        {"Big Reverb", mt::BigReverb, {{1, 0.5f}}, 0.3f, 6.0f, 0.0f},
        {"Air Galactic Reverb", mt::AirGalactic, {{1, 0.5f}}, 0.5f, 6.0f, 0.0f},
        // Grains read 300 ms behind, half wet.
        {"Rururu Granulator Filter", mt::RorevaGranulator, {{6, 300.0f}, {11, 0.5f}}, 0.3f, 3.0f, 0.0f},
        {"Daisy Resonator", mt::DaisyResonator, {{2, 0.5f}, {7, 0.5f}}, 0.1f, 3.0f, 0.0f},
        // No effect: the voice straight to the output, where the last of a
        // voice put to sleep while it sounds fades out.
        {"no effect", -1, {}, 0.0f, 0.5f, 0.0f},
    };
}

enum class Feed { kGatedOscillator, kEnvelopeVoice, kAlwaysOnAndVoice };
enum class Path { kDevice, kDaw, kMonoChain };

const char* feed_name(Feed f) {
    switch (f) {
        case Feed::kGatedOscillator: return "a gated oscillator with no envelope";
        case Feed::kEnvelopeVoice: return "an envelope voice";
        default: return "an always-on node and a voice";
    }
}

// Builds keys -> MIDI Parse Core -> Sine Osc (-> VCA on an ADSR) -> [Poly To
// Mono ->] the effect -> Audio Output.
void build(RenderHarness& h, const TailModule& t, Feed feed, Path path) {
    h.add(kKeys, mt::VirtualKeyboardMod);
    h.add(kParse, mt::MidiParseCore);
    h.add(kOsc, mt::SineOscRetrig);
    h.wire(kKeys, 0, kParse, 0);
    h.wire(kParse, MidiParseCore::kVOct, kOsc, 0);
    int voice = kOsc;
    if (feed != Feed::kGatedOscillator) {
        h.add(kEnv, mt::MultimodeEnvelope);
        h.add(kVca, mt::VCA);
        h.wire(kParse, MidiParseCore::kGate, kEnv, 0);
        h.wire(kOsc, 0, kVca, 0);
        h.wire(kEnv, 0, kVca, 1);
        h.param(kVca, 0, 0.0f);
        // A 5 ms, D 50 ms, S 0.6, R 50 ms.
        h.param(kEnv, 0, 3.0f);
        h.param(kEnv, 4, 5.0f);
        h.param(kEnv, 8, 50.0f);
        h.param(kEnv, 10, 0.6f);
        h.param(kEnv, 11, 50.0f);
        voice = kVca;
    }
    if (path == Path::kMonoChain) {
        h.add(kSum, mt::PolyToMono);
        h.wire(voice, 0, kSum, 0);
        voice = kSum;
    }
    const int sink = t.type < 0 ? kOut : kFx;
    if (feed == Feed::kAlwaysOnAndVoice) {
        // Always on (nothing gates it), a level the effect's input reads as
        // sounding and the listener does not hear (-74 dBFS).
        h.add(kAlways, mt::ConstantFloat);
        h.param(kAlways, 1, 2e-4f);
    }
    if (t.type >= 0) {
        h.add(kFx, t.type);
        for (const auto& [i, v] : t.params) h.param(kFx, i, v);
    }
    // The output runs last, after what it hears.
    h.add(kOut, mt::AudioOutput);
    if (t.type >= 0) {
        h.wire(kFx, 0, kOut, 0);
        h.wire(kFx, 1, kOut, 1);
    }
    h.wire(voice, 0, sink, 0);
    h.wire(voice, 0, sink, 1);
    if (feed == Feed::kAlwaysOnAndVoice) h.wire(kAlways, 0, sink, 0);
}

// A pipeline of the test's own memory as the mapped one and DAW mode, for
// the life of the object: the output module writes the bridge rings.
class DawOutput {
public:
    DawOutput() {
        mem_ = ::operator new(sizeof(tovra::bridge::TovraPipelineMemory), std::align_val_t(64));
        std::memset(mem_, 0, sizeof(tovra::bridge::TovraPipelineMemory));
        pipe_ = static_cast<tovra::bridge::TovraPipelineMemory*>(mem_);
        saved_ = tovra::bridge::g_ipc_pipeline.exchange(pipe_);
        saved_daw_ = tovra::g_daw_mode.exchange(true);
    }
    ~DawOutput() {
        tovra::bridge::g_ipc_pipeline.store(saved_);
        tovra::g_daw_mode.store(saved_daw_);
        ::operator delete(mem_, std::align_val_t(64));
    }
    void take_left(std::vector<float>& y) {
        float l[4096], r[4096];
        const size_t n = tovra::bridge::ring_pop_many(pipe_->audio_out_l, l, 4096);
        tovra::bridge::ring_pop_many(pipe_->audio_out_r, r, 4096);
        y.insert(y.end(), l, l + n);
    }

private:
    void* mem_ = nullptr;
    tovra::bridge::TovraPipelineMemory* pipe_ = nullptr;
    tovra::bridge::TovraPipelineMemory* saved_ = nullptr;
    bool saved_daw_ = false;
};

using tovra::test::peak_abs;
using tovra::test::rms;

float largest_step(const std::vector<float>& y, size_t a, size_t b) {
    float s = 0.0f;
    for (size_t i = std::max<size_t>(a, 1); i < std::min(b, y.size()); ++i) s = std::max(s, std::fabs(y[i] - y[i - 1]));
    return s;
}

size_t ms(float t) { return static_cast<size_t>(t * 0.001f * kSr); }

struct Setting {
    Path path;
    const char* name;
};

class TailPaths : public ::testing::TestWithParam<Setting> {};

TEST_P(TailPaths, EveryTailRingsToItsEndWithoutAStep) {
    const Path path = GetParam().path;
    for (const TailModule& t : tail_modules())
        for (Feed feed : {Feed::kGatedOscillator, Feed::kEnvelopeVoice, Feed::kAlwaysOnAndVoice})
            for (int polyphony : {1, 16}) {
                SCOPED_TRACE(std::string(t.name) + " fed by " + feed_name(feed) + " at polyphony " +
                             std::to_string(polyphony));
                RenderHarness h(kSr);
                engine_set_max_polyphony(polyphony);
                build(h, t, feed, path);
                h.publish();
                std::unique_ptr<DawOutput> daw;
                if (path == Path::kDaw) daw.reset(new DawOutput());
                std::vector<float> y;
                auto blocks = [&](float seconds) {
                    const int n = static_cast<int>(std::ceil(seconds * kSr / kBlock));
                    for (int b = 0; b < n; ++b) {
                        const std::vector<float>& out = h.render(kBlock);
                        if (daw) {
                            daw->take_left(y);
                        } else {
                            for (int i = 0; i < kBlock; ++i) y.push_back(out[2 * i]);
                        }
                    }
                };
                blocks(0.05f);
                const std::vector<uint8_t> notes =
                    polyphony > 1 ? std::vector<uint8_t>{57, 64} : std::vector<uint8_t>{57};
                const size_t on = y.size();
                for (uint8_t n : notes) engine_send_raw_midi(kKeys, 0x90, n, 127);
                blocks(0.001f * t.note_ms);
                const size_t off = y.size();
                for (uint8_t n : notes) engine_send_raw_midi(kKeys, 0x80, n, 0);
                blocks(t.render_s);
                ASSERT_GT(y.size(), off + ms(1000.0f * t.render_s) - kBlock);

                const float held_rms = static_cast<float>(rms(y, on + ms(60.0f), off));
                ASSERT_GT(held_rms, 1e-4f) << "the note sounds";
                const float held_step = largest_step(y, on + 1, off);
                const std::vector<float> after(y.begin() + static_cast<std::ptrdiff_t>(off), y.end());

                // Lasts: the first echo at its level; still above -60 dB of
                // its start for as long as its settings say.
                if (t.echo_ms > 0.0f) {
                    const double echo = rms(after, ms(t.echo_ms - 150.0f + 20.0f), ms(t.echo_ms - 20.0f));
                    EXPECT_GT(echo, 0.3 * held_rms) << "the first echo at its level";
                }
                // Its start: the 100 ms after the voice's own release.
                const double start = rms(after, ms(100.0f), ms(200.0f));
                const size_t rung = ms(1000.0f * t.rings_s);
                if (t.rings_s > 0.0f)
                    EXPECT_GT(rms(after, rung - ms(100.0f), rung), 1e-3 * start)
                    << "still above -60 dB of its start (" << start << ") after " << t.rings_s << " s";
                // Ends below -60 dBFS.
                EXPECT_LT(peak_abs(after, after.size() - ms(100.0f), after.size()), 1e-3f) << "ends below -60 dBFS";
                // No step: at the note-off, where the oscillator with no
                // envelope is put to sleep while it sounds, nor where the
                // output falls silent. (A reverb's wet sound may go on
                // building after the note, its own steps with it: those of
                // the half second after count too, with a quarter more room;
                // a cut of the sounding voice would step some hundred times
                // more.)
                EXPECT_LE(std::fabs(after[0] - y[off - 1]), held_step * 1.02f) << "at the note-off";
                if (feed == Feed::kGatedOscillator) {
                    const float ringing_step = std::max(held_step, largest_step(after, ms(80.0f), ms(580.0f)));
                    EXPECT_LE(largest_step(after, 1, ms(80.0f)), ringing_step * 1.25f) << "as the voice stops";
                }
                size_t last = after.size();
                while (last > 0 && after[last - 1] == 0.0f) --last;
                if (last < after.size()) {
                    EXPECT_LE(largest_step(after, last > ms(100.0f) ? last - ms(100.0f) : 1, last + 1),
                              held_step * 1.02f)
                        << "where it falls silent";
                    if (last > 0) EXPECT_LT(std::fabs(after[last - 1]), 1e-3f) << "the last sample is below -60 dBFS";
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Outputs, TailPaths,
                         ::testing::Values(Setting{Path::kDevice, "device"}, Setting{Path::kDaw, "daw"},
                                           Setting{Path::kMonoChain, "mono_chain"}),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

}  // namespace
