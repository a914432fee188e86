// Game Controller and Game Sensors: one 256-frame block each, with every
// smoothed axis moving toward a new target.
#include <benchmark/benchmark.h>

#include <memory>

#include "io/controller_ring.h"
#include "module.h"
#include "node_factory.h"

namespace {

void BM_ControllerBlock(benchmark::State& state) {
    std::unique_ptr<tovra::Module> m(tovra::create_tovra_node(static_cast<int>(state.range(0))));
    m->allocate_ports(0, 16);
    for (int p = 1; p <= 40; p += 4) m->set_param(p, 0.05f);  // dead zones
    tovra::HidSlotState& s = tovra::g_hid_state.state[0];
    int tick = 0;
    for (auto _ : state) {
        ++tick;
        for (int k = 0; k < 6; ++k) s.axes[k] = (tick & 1) ? 30000 : -30000;
        for (int k = 0; k < 3; ++k) s.gyro[k] = s.accel[k] = (tick & 1) ? 3.0f : -3.0f;
        s.buttons[tick % 24] ^= 1;
        m->process(256, 48000.0f);
        benchmark::DoNotOptimize(m->out(0, 0));
    }
    state.SetLabel(state.range(0) == 540 ? "Game Controller" : "Game Sensors");
}
BENCHMARK(BM_ControllerBlock)->Arg(540)->Arg(541);

}  // namespace

BENCHMARK_MAIN();
