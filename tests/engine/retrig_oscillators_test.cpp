#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine_globals.h"
#include "modules/oscillators/retrig_oscillators.h"
#include "node_factory.h"
#include "render/node_access.h"

using namespace tovra;

namespace {

std::unique_ptr<Module> make_osc(int type) {
    std::unique_ptr<Module> m(create_tovra_node(type));
    m->allocate_ports(16, 16);
    for (int v = 0; v < kMaxVoices; ++v) awake_of(*m)[v] = true;
    return m;
}

void set_gate(Module* m, int gate_port, int voice, int from_frame, int frames, float value) {
    for (int i = from_frame; i < frames; ++i) m->in(gate_port, voice)[i] = value;
}

TEST(RetrigOscillators, RisingGateRestartsTheWaveformOnItsFrame) {
    struct Case {
        int type;
        int gate_port;
        float want;
    };
    // Sine, saw and pulse output 0 at phase 0 (the polyBLEP midpoint); the triangle +0.15.
    for (Case c : {Case{0, 3, 0.0f}, Case{1, 3, 0.0f}, Case{4, 3, 0.15f}, Case{5, 4, 0.0f}}) {
        auto m = make_osc(c.type);
        const int retrig_index = c.type == 5 ? 7 : 5;
        m->set_param(retrig_index, 1.0f);
        current_polyphony.store(1);
        m->process(16, 48000.0f);  // runs freely first
        set_gate(m.get(), c.gate_port, 0, 5, 16, 1.0f);
        m->process(16, 48000.0f);
        EXPECT_NEAR(m->out(0, 0)[5], c.want, 1e-6f) << c.type;
        EXPECT_NE(m->out(0, 0)[4], c.want) << c.type;
        current_polyphony.store(8);
    }
}

TEST(RetrigOscillators, HeldOrUnarmedGatesDoNotReset) {
    for (bool retrig : {true, false}) {
        auto a = make_osc(0);
        auto b = make_osc(0);
        current_polyphony.store(1);
        a->set_param(5, retrig ? 1.0f : 0.0f);
        b->set_param(5, retrig ? 1.0f : 0.0f);
        // a: gate already high before the block and stays high; b: no gate at all.
        set_gate(a.get(), 3, 0, 0, 64, 1.0f);
        a->process(64, 48000.0f);
        b->process(64, 48000.0f);
        a->process(64, 48000.0f);
        b->process(64, 48000.0f);
        if (!retrig) {
            for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(a->out(0, 0)[i], b->out(0, 0)[i]);
        } else {
            // Only the first block's rise (from the stored 0) resets; afterwards it runs on.
            EXPECT_NE(a->out(0, 0)[0], 0.0f);
        }
        current_polyphony.store(8);
    }
}

TEST(RetrigOscillators, BlockSplitsRenderTheSameSine) {
    // Blocks of 7 (all single frames) and 13 (a run and five singles) follow the
    // same 440 Hz sine as one 8-multiple block, up to the fast-sine error.
    auto ref = make_osc(0);
    auto split = make_osc(0);
    current_polyphony.store(1);
    std::vector<float> a, b;
    for (int k = 0; k < 5; ++k) {
        ref->process(40, 48000.0f);
        for (int i = 0; i < 40; ++i) a.push_back(ref->out(0, 0)[i]);
    }
    for (int k = 0; k < 20; ++k) {
        const int n = (k % 2) ? 7 : 13;
        split->process(n, 48000.0f);
        for (int i = 0; i < n; ++i) b.push_back(split->out(0, 0)[i]);
    }
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const float want = 0.15f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
        EXPECT_NEAR(a[i], want, 3e-5f) << i;
        EXPECT_NEAR(b[i], want, 3e-5f) << i;
    }
    current_polyphony.store(8);
}

double duty_cycle(Module* m, int frames) {
    int high = 0;
    for (int i = 0; i < frames; ++i) high += m->out(0, 0)[i] > 0.0f;
    return static_cast<double>(high) / frames;
}

// Fine follows the 15 ms smoother: in the block after a step of 100 cents
// the pitch has hardly left the old value (a jump would put the waveform
// about 1/30 of a cycle ahead at the block's end), at two rates, each reached
// after a block at another rate.
TEST(RetrigOscillators, FineGlidesFromItsOldValue) {
    for (int type : {0, 1})
        for (float sr : {48000.0f, 96000.0f}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << sr << " Hz");
            auto still = make_osc(type);
            auto moved = make_osc(type);
            current_polyphony.store(1);
            for (Module* m : {still.get(), moved.get()}) {
                m->process(64, 44100.0f);
                m->process(64, sr);
            }
            moved->set_param(2, 100.0f);
            const int n = static_cast<int>(sr / 750.0f);  // 1/750 s
            still->process(n, sr);
            moved->process(n, sr);
            float most = 0.0f;
            for (int i = 0; i < n; ++i) most = std::max(most, std::fabs(moved->out(0, 0)[i] - still->out(0, 0)[i]));
            EXPECT_GT(most, 0.0f);
            EXPECT_LT(most, 4e-3f);  // gliding: up to 1.4e-3 here; a jump: 1e-2 and more
            current_polyphony.store(8);
        }
}

TEST(RetrigOscillators, PulseWidthClampsToItsRange) {
    struct Case {
        float pw, pw_mod_depth, pw_mod_in, want;
    };
    for (Case c : {Case{1.0f, 1.0f, 1.0f, 0.95}, Case{-1.0f, 0.0f, 0.0f, 0.05}, Case{0.0f, 0.0f, 0.0f, 0.5}}) {
        auto m = make_osc(5);
        current_polyphony.store(1);
        m->set_param(0, 0.0f);  // Octave 0: 55 Hz, long periods
        m->set_param(5, c.pw);
        m->set_param(6, c.pw_mod_depth);
        for (int i = 0; i < 4096; ++i) m->in(3, 0)[i] = c.pw_mod_in;
        for (int k = 0; k < 30; ++k) m->process(4096, 48000.0f);  // smoothers settle
        EXPECT_NEAR(duty_cycle(m.get(), 4096), c.want, 0.02) << c.pw;
        current_polyphony.store(8);
    }
}

TEST(RetrigOscillators, MultiShapeTruncatesAndClamps) {
    struct Case {
        float shape;
        int like_type;
    };
    for (Case c : {Case{7.9f, 5}, Case{-0.5f, 0}, Case{2.0f, 4}, Case{1.99f, 1}}) {
        auto multi = make_osc(6);
        auto ref = make_osc(c.like_type);
        current_polyphony.store(1);
        multi->set_param(0, c.shape);
        multi->process(64, 48000.0f);
        ref->process(64, 48000.0f);
        for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(multi->out(0, 0)[i], ref->out(0, 0)[i]) << c.shape;
        current_polyphony.store(8);
    }
}

TEST(RetrigOscillators, OnlyTheVoicesInUseAreRendered) {
    auto m = make_osc(1);
    current_polyphony.store(4);
    for (int i = 0; i < 64; ++i) m->out(0, 9)[i] = 7.0f;
    m->process(64, 48000.0f);
    EXPECT_NE(m->out(0, 3)[10], 0.0f);
    for (int v = 4; v < kMaxVoices; ++v) EXPECT_EQ(m->out(0, v)[10], v == 9 ? 7.0f : 0.0f);
    m->is_poly = false;
    for (int i = 0; i < 64; ++i) m->out(0, 1)[i] = 0.0f;
    m->process(64, 48000.0f);
    EXPECT_EQ(m->out(0, 1)[10], 0.0f);
    current_polyphony.store(8);
}

TEST(RetrigOscillators, WakeCatchUpKeepsThePhaseOfTheBasePitch) {
    auto awake_all = make_osc(4);
    auto slept = make_osc(4);
    current_polyphony.store(1);
    awake_all->process(64, 48000.0f);
    slept->process(64, 48000.0f);
    slept->on_wake(0, 250.0f);  // 110 whole turns at 440 Hz
    for (int i = 0; i < 64; ++i) slept->in(0, 0)[i] = 3.0f;  // the V/Oct input does not matter for the catch-up
    slept->in(0, 0)[0] = 0.0f;
    awake_all->process(1, 48000.0f);
    slept->process(1, 48000.0f);
    EXPECT_NEAR(slept->out(0, 0)[0], awake_all->out(0, 0)[0], 1e-4f);
    current_polyphony.store(8);
}

}  // namespace

// A non-finite sample on any inlet is read as 0 and a non-finite parameter
// value is refused: the oscillator goes on exactly like a twin that got 0 (or
// no parameter change) instead, and never outputs a non-finite value.
TEST(RetrigOscillators, NonFiniteInputsReadAsZeroAndNonFiniteParametersAreRefused) {
    struct Osc {
        int type;
        int inlets;      // V/Oct, Pitch Mod, FM, [PW Mod,] Gate
        int first_common;  // engine index of Octave
    };
    const float bads[] = {std::nanf(""), INFINITY, -INFINITY};
    current_polyphony.store(1);
    for (Osc o : {Osc{0, 4, 0}, Osc{1, 4, 0}, Osc{4, 4, 0}, Osc{5, 5, 0}, Osc{6, 5, 1}}) {
        for (int inlet = -1; inlet < o.inlets; ++inlet) {
            for (float bad : bads) {
                auto m = make_osc(o.type);
                auto twin = make_osc(o.type);
                for (Module* x : {m.get(), twin.get()}) {
                    x->set_param(o.first_common + 3, 0.3f);  // Pitch Depth
                    x->set_param(o.first_common + 4, 0.2f);  // FM Depth
                    if (o.inlets == 5) x->set_param(o.first_common + 6, 0.5f);  // PW Mod
                    x->set_param(o.first_common + (o.inlets == 5 ? 7 : 5), 1.0f);  // Retrig
                }
                if (inlet < 0) m->set_param(o.first_common + 2, bad);  // Fine
                for (int block = 0; block < 6; ++block) {
                    const int frames = block % 2 ? 13 : 64;  // runs of eight and single frames
                    for (Module* x : {m.get(), twin.get()})
                        for (int p = 0; p < o.inlets; ++p)
                            for (int i = 0; i < frames; ++i)
                                x->in(p, 0)[i] = p == o.inlets - 1 ? (i > 20 ? 1.0f : 0.0f)
                                                                   : 0.3f * std::sin(0.1f * (i + p));
                    if (inlet >= 0 && block >= 1 && block <= 3)
                        for (int i = 0; i < frames; i += 3) {
                            m->in(inlet, 0)[i] = bad;
                            twin->in(inlet, 0)[i] = 0.0f;
                        }
                    m->process(frames, 48000.0f);
                    twin->process(frames, 48000.0f);
                    for (int i = 0; i < frames; ++i) {
                        ASSERT_TRUE(std::isfinite(m->out(0, 0)[i]))
                            << "type " << o.type << " inlet " << inlet << " value " << bad << " block " << block;
                        ASSERT_EQ(m->out(0, 0)[i], twin->out(0, 0)[i])
                            << "type " << o.type << " inlet " << inlet << " value " << bad << " block " << block
                            << " frame " << i;
                    }
                }
            }
        }
    }
    current_polyphony.store(8);
}

TEST(RetrigOscillators, WakeWithAHugePitchKeepsThePhaseFinite) {
    auto m = make_osc(0);
    m->set_param(0, 1.0e30f);  // Octave: finite, but the catch-up would overflow
    m->on_wake(0, 1000.0f);
    m->set_param(0, 3.0f);
    current_polyphony.store(1);
    m->process(64, 48000.0f);
    current_polyphony.store(8);
    float peak = 0.0f;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(std::isfinite(m->out(0, 0)[i]));
        peak = std::max(peak, std::fabs(m->out(0, 0)[i]));
    }
    EXPECT_GT(peak, 0.1f);
}
