// Render cost: the Retrig oscillators' lane kernels against the frame-by-frame
// kernel, the render's clearing of what it wrote, pre-touched port rows and
// the rendering thread's page faults in steady state.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_globals.h"
#include "modules/oscillators/retrig_lanes.h"
#include "node_factory.h"
#include "render/port_blocks.h"
#include "render/reaper.h"
#include "render_harness.h"
#include "test_modules.h"

using namespace tovra;
using namespace tovra::test;

namespace {

struct KernelCase {
    const char* name;
    int type;
    int shape;  // Multi Osc shape, -1 for the fixed-waveform types
    int frames;
    bool retrig;
    // Inputs per voice: 0 zero, 1 constant V/Oct and Pitch Mod, 2 constant FM,
    // 3 V/Oct changing within the block, 4 gate held high, 5 constant PW Mod.
    int inputs;
    bool param_change;  // a Fine change mid-way, so the smoothers run for a while
};

std::string case_name(const testing::TestParamInfo<KernelCase>& i) { return i.param.name; }

class RetrigLanes : public testing::TestWithParam<KernelCase> {};

void fill_inputs(Module* m, const KernelCase& c, int block, int frames) {
    for (int v = 0; v < kMaxVoices; ++v) {
        for (int i = 0; i < frames; ++i) {
            float voct = 0.0f, pmod = 0.0f, fm = 0.0f, pwm = 0.0f, gate = 0.0f;
            if (c.inputs == 1) voct = 0.11f * v - 0.7f, pmod = 0.02f * (v % 3);
            if (c.inputs == 2) fm = 0.05f * v - 0.3f;
            if (c.inputs == 3) voct = 0.001f * i + 0.1f * v;
            if (c.inputs == 4) gate = (block >= 1 && v % 2 == 0) ? 1.0f : 0.0f;
            if (c.inputs == 5) pwm = 0.06f * v - 0.4f;
            m->in(0, v)[i] = voct;
            m->in(1, v)[i] = pmod;
            m->in(2, v)[i] = fm;
            const bool square = c.type == 5 || c.type == 6;
            m->in(3, v)[i] = square ? pwm : gate;
            if (square) m->in(4, v)[i] = gate;
        }
    }
}

// The same module rendered with each kernel gives the same samples, bit for
// bit: the lanes run the frame-by-frame steps.
TEST_P(RetrigLanes, MatchTheFrameByFrameKernel) {
    const KernelCase& c = GetParam();
    current_polyphony.store(16);
    std::unique_ptr<Module> mods[3];
    for (int k = 0; k < 3; ++k) {
        mods[k].reset(create_tovra_node(c.type));
        ASSERT_NE(mods[k], nullptr);
        mods[k]->allocate_ports(16, 16, false);
        const int off = c.type == 6 ? 1 : 0;
        if (c.type == 6) mods[k]->set_param(0, static_cast<float>(c.shape));
        mods[k]->set_param(off + 0, 4.0f);      // Octave
        mods[k]->set_param(off + 1, 3.0f);      // Tune
        mods[k]->set_param(off + 3, 0.4f);      // Pitch Depth
        mods[k]->set_param(off + 4, 0.3f);      // FM Depth
        const bool pw = c.type == 5 || c.type == 6;
        if (pw) {
            mods[k]->set_param(off + 5, 0.3f);  // PW
            mods[k]->set_param(off + 6, 0.5f);  // PW Mod
        }
        mods[k]->set_param(off + (pw ? 7 : 5), c.retrig ? 1.0f : 0.0f);
        for (int v = 0; v < kMaxVoices; ++v) mods[k]->awake[v] = v % 5 != 3;
    }
    const int saved = dsp_retrig::g_retrig_kernel;
    for (int block = 0; block < 40; ++block) {
        for (int k = 0; k < 3; ++k) {
            Module* m = mods[k].get();
            if (c.param_change && block == 3) m->set_param(c.type == 6 ? 3 : 2, 35.0f);
            if (block == 20) m->awake[3] = true;
            fill_inputs(m, c, block, c.frames);
            dsp_retrig::g_retrig_kernel = k;  // 0 run-time choice, 1 portable lanes, 2 frame by frame
            m->process(c.frames, 48000.0f);
        }
        for (int v = 0; v < kMaxVoices; ++v) {
            if (!mods[2]->awake[v]) continue;
            const float* ref = mods[2]->out(0, v);
            for (int k = 0; k < 2; ++k)
                ASSERT_EQ(0, std::memcmp(mods[k]->out(0, v), ref, sizeof(float) * c.frames))
                    << "kernel " << k << " block " << block << " voice " << v;
        }
    }
    dsp_retrig::g_retrig_kernel = saved;
    current_polyphony.store(8);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RetrigLanes,
    testing::Values(KernelCase{"SineZero", 0, -1, 256, false, 0, false},
                    KernelCase{"SineConstantPitch", 0, -1, 256, false, 1, true},
                    KernelCase{"SineConstantFm", 0, -1, 256, false, 2, false},
                    KernelCase{"SineMovingPitch", 0, -1, 256, false, 3, false},
                    KernelCase{"SineTail", 0, -1, 100, false, 1, false},
                    KernelCase{"SawConstantPitch", 1, -1, 256, false, 1, true},
                    KernelCase{"SawRetrigGate", 1, -1, 64, true, 4, false},
                    KernelCase{"SawShortBlock", 1, -1, 5, false, 1, false},
                    KernelCase{"TriangleConstantFm", 4, -1, 256, false, 2, true},
                    KernelCase{"TriangleRetrigGate", 4, -1, 256, true, 4, false},
                    KernelCase{"SquareConstantPwMod", 5, -1, 256, false, 5, true},
                    KernelCase{"SquareRetrigGate", 5, -1, 72, true, 4, false},
                    KernelCase{"MultiSine", 6, 0, 256, false, 1, false},
                    KernelCase{"MultiSaw", 6, 1, 128, false, 2, true},
                    KernelCase{"MultiTriangle", 6, 2, 256, false, 3, false},
                    KernelCase{"MultiPulse", 6, 3, 200, false, 5, false}),
    case_name);

}  // namespace
