// Voices that rest (silent inlets, empty lines, no grain, no note, no
// sample) take a short way through the effects and sample players. A module
// learns that an inlet is silent from the render's bookkeeping of the rows it
// wrote; without that bookkeeping every row may hold something and the module
// renders every voice in full. These tests drive each module both ways over a
// script of silence, sounds, panics and sample changes and find the outlets
// the same, bit for bit (signed zeros too), at polyphony 1 and 16 and in
// blocks of 1, 64 and 256 frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "module_types.h"
#include "modules/effects/mutant_wah.h"
#include "modules/pitch_time/pitch_shifter.h"
#include "modules/samplers/sampler_module.h"
#include "modules/wavetables/zuvir_wavetable_osc.h"
#include "node_factory.h"
#include "render/node_access.h"
#include "tests/support/engine/poly_scope.h"

namespace tovra {
namespace {

constexpr float kRate = 48000.0f;

// Input (port, voice, frame); 0 leaves the row unwritten for the block when
// the whole block is 0.
using Script = std::function<float(int port, int voice, int64_t frame)>;

// What happens between blocks: t0 is the first frame of the next block, n
// its length.
using Events = std::function<void(Module& m, int64_t t0, int n)>;

// Drives one module as the render does: every voice awake, the input rows
// written from the script and noted as written, cleared after the block.
// With `tracked` the module may know which rows the render left at zero.
// The sample players' noise (one state per thread) starts afresh.
class Driver {
public:
    Driver(int type, int inputs, int outputs, bool tracked) : m_(make(type)), outputs_(outputs) {
        reset_xorshift32_samplers();
        m_->allocate_ports(inputs, outputs);
        for (bool& a : awake_of(*m_)) a = true;
        rows_of(*m_).inputs_tracked = tracked;
        inputs_ = inputs;
    }
    Module& module() { return *m_; }

    // The outlets of every voice in use, port by port, voice by voice.
    std::vector<std::vector<float>> run(int64_t total, int block, const Script& script, const Events& events) {
        const int voices = Module::polyphony();
        std::vector<std::vector<float>> rec(static_cast<size_t>(outputs_ * voices));
        for (int64_t t0 = 0; t0 < total; t0 += block) {
            const int n = static_cast<int>(std::min<int64_t>(block, total - t0));
            if (events) events(*m_, t0, n);
            for (int p = 0; p < inputs_; ++p)
                for (int v = 0; v < voices; ++v) {
                    float* row = m_->in(p, v);
                    bool any = false;
                    for (int i = 0; i < n; ++i) {
                        row[i] = script(p, v, t0 + i);
                        any = any || row[i] != 0.0f;
                    }
                    if (any) rows_of(*m_).note_input_written(p, v, n);
                    else std::memset(row, 0, sizeof(float) * static_cast<size_t>(n));
                    bool loud = false;
                    for (int i = 0; i < n; ++i) loud = loud || std::fabs(row[i]) > 1e-6f;
                    in_signal_of(*m_)[p][v] = loud;
                }
            m_->process(n, kRate);
            for (int p = 0; p < outputs_; ++p)
                for (int v = 0; v < voices; ++v) {
                    const float* o = m_->out(p, v);
                    auto& r = rec[static_cast<size_t>(p * voices + v)];
                    r.insert(r.end(), o, o + n);
                }
            rows_of(*m_).clear_written_inputs();
        }
        return rec;
    }

private:
    struct Release {
        void operator()(Module* m) const {
            if (m->type_id == module_type::ZuvirWavetableOsc) m->~Module();
            else delete m;
        }
    };
    // The wavetable player seeds its noise from its address: it is built at
    // one address every time, so that each run draws the same noise.
    static Module* make(int type) {
        if (type != module_type::ZuvirWavetableOsc) return create_tovra_node(type);
        alignas(ZuvirWavetableOsc) static unsigned char at[sizeof(ZuvirWavetableOsc)];
        std::memset(at, 0, sizeof at);
        return new (at) ZuvirWavetableOsc();
    }
    std::unique_ptr<Module, Release> m_;
    int inputs_ = 0;
    int outputs_;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// Index of the first frame whose bits differ, -1 when none.
int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(std::min(a.size(), b.size()));
}

float wave(int port, int voice, int64_t f) {
    const double t = static_cast<double>(f);
    return static_cast<float>(0.5 * std::sin(0.021 * t + port + 0.7 * voice) + 0.2 * std::sin(0.0043 * t * (voice + 1)));
}

// True within [from, to), shifted by 37 frames per voice.
bool within(int voice, int64_t f, int64_t from, int64_t to) {
    const int64_t g = f - 37 * voice;
    return g >= from && g < to;
}

// A stereo sample of 20,000 frames with a loop.
std::shared_ptr<SampleBuffer> sample() {
    auto b = std::make_shared<SampleBuffer>();
    b->channels = 2;
    b->sample_rate = 44100;
    b->loaded = true;
    for (int f = 0; f < 20000; ++f) {
        b->data.push_back(0.6f * std::sin(0.05f * static_cast<float>(f)));
        b->data.push_back(0.4f * std::sin(0.031f * static_cast<float>(f) + 1.0f));
    }
    b->loop_start = 2000;
    b->loop_end = 15000;
    b->has_loop = true;
    return b;
}

// The sample players' voices are kept active by the render while they sound;
// here: while within a stretch after each gate.
void keep_active(Module& m, int64_t t0, const std::vector<std::pair<int64_t, int64_t>>& stretches) {
    for (int v = 0; v < kMaxVoices; ++v) {
        bool active = false;
        for (const auto& [from, to] : stretches) active = active || within(v, t0, from, to);
        m.set_voice_active(v, active);
    }
}

struct Case {
    std::string name;
    int type, inputs, outputs;
    int64_t total;
    std::vector<std::pair<int, float>> params;
    Script script;
    Events events;
    // For a module that finds its silence in what it reads rather than in
    // the render's bookkeeping: turns its short way off when `full` is set.
    std::function<void(Module& m, bool full)> full_loop;
};

std::vector<Case> cases() {
    namespace t = module_type;
    std::vector<Case> c;
    auto buf = sample();

    // Bursts of input after silence that lets the lines empty, a time inlet
    // moving through the silence, a panic in the middle of a tail. The lines
    // still hold the burst before the panic where they write next: the even
    // voices play at once, the odd ones after the silence has overwritten
    // that burst and their echoes reach back to where it was.
    const auto delay_script = [](int p, int v, int64_t f) {
        if (p <= 1) return within(v, f, 1000, 1400) || within(v, f, 100000, 100300) ||
                                   (v % 2 == 0 && within(v, f, 112100, 112200)) ||
                                   (v % 2 == 1 && within(v, f, 117000, 117050))
                               ? wave(p, v, f)
                               : 0.0f;
        if (p == 2 && v % 3 == 1 && f >= 50000 && f < 60000) return 0.5f;
        return 0.0f;
    };
    const auto delay_events = [](Module& m, int64_t t0, int n) {
        if (t0 <= 112000 && 112000 < t0 + n) m.panic();
    };
    c.push_back({"Dual Delay without feedback", t::DualDelay, 4, 2, 120000,
                 {{1, 30.0f}, {4, 45.0f}, {7, 0.0f}, {16, 0.5f}}, delay_script, delay_events});
    c.push_back({"Dual Delay with Power off and on", t::DualDelay, 4, 2, 120000,
                 {{1, 30.0f}, {4, 45.0f}, {7, 0.0f}, {15, 0.8f}, {12, -1.0f}}, delay_script,
                 [delay_events](Module& m, int64_t t0, int n) {
                     delay_events(m, t0, n);
                     if (t0 <= 40000 && 40000 < t0 + n) m.set_param(0, 0.0f);
                     if (t0 <= 60000 && 60000 < t0 + n) m.set_param(0, 1.0f);
                 }});

    // Silence until the spawners rest, a burst, silence again with the voice
    // kept alive from outside for a while, a second burst, a panic.
    c.push_back({"Rururu Granulator Filter", t::RorevaGranulator, 5, 2, 150000,
                 {{5, 0.4f}, {3, 0.3f}, {7, 0.5f}},
                 [](int p, int v, int64_t f) {
                     if (p <= 1) return within(v, f, 70000, 71000) || within(v, f, 140000, 140500) ? wave(p, v, f) : 0.0f;
                     if (p == 2 && v % 2 == 1 && f >= 90000 && f < 95000) return 0.25f;
                     return 0.0f;
                 },
                 [](Module& m, int64_t t0, int n) {
                     for (int v = 0; v < kMaxVoices; ++v) rows_of(m).ext_live[v] = v % 2 == 0 && t0 >= 100000 && t0 < 120000;
                     if (t0 <= 145000 && 145000 < t0 + n) m.panic();
                 }});

    // Notes on the gate after silence, the voices active while they play.
    const auto gate_script = [](float voct) {
        return [voct](int p, int v, int64_t f) {
            if (p == 0) return v % 4 == 3 && f < 3000 ? 0.0f : voct + 0.01f * static_cast<float>(v % 4);
            if (p == 2) return within(v, f, 2000, 2600) || within(v, f, 12000, 12100) ? 1.0f : 0.0f;
            if (p == 1 && v % 3 == 2) return 0.2f;
            return 0.0f;
        };
    };
    const std::vector<std::pair<int64_t, int64_t>> active = {{2000, 8000}, {12000, 15000}};
    const auto sampler_events = [buf, active](Module& m, int64_t t0, int) {
        if (t0 == 0) static_cast<SamplerModule&>(m).current_sample.store(buf.get());
        keep_active(m, t0, active);
    };
    c.push_back({"Looping Sampler", t::LoopingSampler, 4, 2, 18000, {}, gate_script(0.1f), sampler_events});
    c.push_back({"Looping Sampler at a negative Gain", t::LoopingSampler, 4, 2, 18000, {{4, -0.5f}, {5, 0.3f}},
                 gate_script(0.1f), sampler_events});
    c.push_back({"Looping Sampler with Pan moving", t::LoopingSampler, 4, 2, 18000, {{4, -0.5f}},
                 gate_script(0.1f), [sampler_events](Module& m, int64_t t0, int n) {
                     sampler_events(m, t0, n);
                     if (t0 <= 10000 && 10000 < t0 + n) m.set_param(5, -0.8f);
                 }});
    c.push_back({"Shot Sampler", t::ShotSampler, 5, 2, 18000, {{11, 50.0f}, {17, 0.5f}}, gate_script(-0.75f),
                 sampler_events});
    c.push_back({"Vidizi Zozizur", t::RorevaSampler, 7, 2, 18000, {{8, 0.3f}}, gate_script(0.0f), sampler_events});
    c.push_back({"Vidizi Zozizur at a negative Gain", t::RorevaSampler, 7, 2, 18000, {{11, -0.7f}},
                 gate_script(0.0f), sampler_events});

    // Short effects: bursts after silence, a control inlet moving through the
    // silence, a control moving between the bursts, a panic.
    const auto effect_script = [](int audio_ports, int cv_port) {
        return [audio_ports, cv_port](int p, int v, int64_t f) {
            if (p < audio_ports) return within(v, f, 1000, 1400) || within(v, f, 9000, 9200) ? wave(p, v, f) : 0.0f;
            if (p == cv_port && v % 3 == 1 && f >= 4000 && f < 6000) return 0.7f;
            return 0.0f;
        };
    };
    const auto effect_events = [](int index, float value) {
        return [index, value](Module& m, int64_t t0, int n) {
            if (t0 <= 7000 && 7000 < t0 + n) m.set_param(index, value);
            if (t0 <= 11000 && 11000 < t0 + n) m.panic();
        };
    };
    c.push_back({"Daisy Wavefolder", t::DaisyWavefolder, 2, 2, 14000, {{3, 0.3f}, {2, 3.0f}}, effect_script(1, -1),
                 effect_events(3, -0.2f)});
    c.push_back({"Daisy Wavefolder in stereo at half Power", t::DaisyWavefolder, 2, 2, 14000,
                 {{1, 1.0f}, {0, 0.5f}, {4, 0.6f}}, effect_script(2, -1), effect_events(2, -2.0f)});
    c.push_back({"Lofi Reducer", t::LofiReducer, 2, 1, 14000, {{1, 4.0f}, {2, 3000.0f}, {3, 0.5f}},
                 effect_script(1, 1), effect_events(2, 700.0f)});
    c.push_back({"Lofi Reducer in stereo", t::LofiReducer, 3, 2, 14000, {{4, 1.0f}, {1, 3.0f}, {2, 170.0f}, {3, 1.0f}},
                 effect_script(2, 2), effect_events(0, 0.6f)});

    c.push_back({"Ring Modulator", t::RingModulator, 2, 1, 14000, {}, effect_script(1, 1), effect_events(0, 0.4f)});
    c.push_back({"Ring Modulator in stereo above full Power", t::RingModulator, 4, 2, 14000, {{1, 1.0f}, {0, 1.5f}},
                 effect_script(2, 3), effect_events(0, 0.7f)});
    const auto wah_full = [](Module& m, bool full) { static_cast<MutantWah&>(m).use_full_loop(full); };
    c.push_back({"Mutant Wah", t::MutantWah, 2, 1, 14000, {{9, 0.3f}}, effect_script(1, -1), effect_events(5, 0.9f),
                 wah_full});
    c.push_back({"Mutant Wah in stereo, four poles", t::MutantWah, 2, 2, 14000, {{7, 1.0f}, {8, 1.0f}, {6, 0.5f}},
                 effect_script(2, -1), effect_events(8, 2.0f), wah_full});

    const auto shifter_full = [](Module& m, bool full) { static_cast<DaisyPitchShifter&>(m).use_full_loop(full); };
    c.push_back({"Daisy Pitch Shifter", t::DaisyPitchShifter, 2, 1, 14000, {{2, 0.6f}, {3, 7.0f}, {4, 0.8f}},
                 effect_script(1, -1), effect_events(3, -5.0f), shifter_full});
    c.push_back({"Daisy Pitch Shifter in stereo", t::DaisyPitchShifter, 2, 2, 14000,
                 {{1, 1.0f}, {2, 0.9f}, {3, -12.0f}, {4, 0.3f}}, effect_script(2, -1), effect_events(0, 0.5f),
                 shifter_full});

    // No sample, then a sample, then none again: the phase runs on through
    // the silent table and the gates restart it at random points.
    const auto zuvir_events = [buf](Module& m, int64_t t0, int n) {
        auto& z = static_cast<ZuvirWavetableOsc&>(m);
        if (t0 <= 6000 && 6000 < t0 + n) {
            z.current_sample.store(buf.get());
            z.on_sample_loaded();
        }
        if (t0 <= 9000 && 9000 < t0 + n) {
            z.current_sample.store(nullptr);
            z.on_sample_loaded();
        }
    };
    const auto zuvir_script = [](int p, int v, int64_t f) {
        if (p == 3) return within(v, f, 3000, 3100) || within(v, f, 7000, 7100) || within(v, f, 11000, 11050) ? 1.0f : 0.0f;
        if (p == 0 && v % 3 == 1) return 0.3f;
        if (p == 1 && v % 4 == 2 && f > 4000) return 0.1f;
        if (p == 4 && v % 2 == 1) return 0.4f;
        if (p == 5 && v == 5 && f >= 12000) return 0.5f;
        return 0.0f;
    };
    c.push_back({"Vidad Adidavovo", t::ZuvirWavetableOsc, 7, 1, 14000, {{8, 0.6f}, {4, 0.3f}, {5, 0.03f}, {6, 0.1f}}, zuvir_script,
                 zuvir_events});
    c.push_back({"Vidad Adidavovo with a shaper that lifts silence", t::ZuvirWavetableOsc, 7, 1, 14000,
                 {{8, 0.6f}, {5, 0.03f}, {9, 8.0f}, {10, 0.7f}, {12, 12.0f}}, zuvir_script, zuvir_events});
    return c;
}

TEST(QuietVoices, RenderAsInFullThroughSilenceAndTheFirstSoundAfterIt) {
    for (const Case& c : cases()) {
        for (int poly : {1, 16}) {
            const test::PolyScope scope(poly);
            for (int block : {1, 64, 256}) {
                SCOPED_TRACE(testing::Message() << c.name << ", polyphony " << poly << ", blocks of " << block);
                std::vector<std::vector<float>> got[2];
                for (int tracked = 0; tracked < 2; ++tracked) {
                    Driver d(c.type, c.inputs, c.outputs, tracked == 1);
                    if (c.full_loop) c.full_loop(d.module(), tracked == 0);
                    for (const auto& [i, v] : c.params) d.module().set_param(i, v);
                    got[tracked] = d.run(c.total, block, c.script, c.events);
                }
                ASSERT_EQ(got[0].size(), got[1].size());
                bool sounded = false;
                for (size_t r = 0; r < got[0].size(); ++r) {
                    EXPECT_TRUE(same_bits(got[0][r], got[1][r]))
                        << "outlet " << r / poly << " voice " << r % poly << " first differs at frame "
                        << first_difference(got[0][r], got[1][r]);
                    for (float x : got[1][r]) sounded = sounded || std::fabs(x) > 1e-3f;
                }
                // The script makes every module sound somewhere.
                EXPECT_TRUE(sounded);
            }
        }
    }
}

// The phase of a wavetable voice runs on through a silent table exactly as it
// would while playing one, so a sample arriving later starts where it would.
TEST(QuietVoices, WavetablePhaseRunsOnThroughTheSilentTable) {
    const test::PolyScope scope(16);
    float phase[2][kMaxVoices];
    for (int tracked = 0; tracked < 2; ++tracked) {
        Driver d(module_type::ZuvirWavetableOsc, 7, 1, tracked == 1);
        d.run(
            5000, 64,
            [](int p, int v, int64_t) { return p == 0 ? 0.05f * static_cast<float>(v % 5) : 0.0f; }, nullptr);
        for (int v = 0; v < kMaxVoices; ++v) phase[tracked][v] = static_cast<ZuvirWavetableOsc&>(d.module()).phase(v);
    }
    for (int v = 0; v < kMaxVoices; ++v) {
        EXPECT_EQ(std::memcmp(&phase[0][v], &phase[1][v], sizeof(float)), 0) << "voice " << v;
        EXPECT_NE(phase[1][v], 0.0f) << "voice " << v;
    }
}

}  // namespace
}  // namespace tovra
