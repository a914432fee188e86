// The RTL-SDR radio's signal path: one second of 2.048 MS/s I/Q through the
// demodulator of each mode (counter "realtime" = seconds of work per second
// of signal), and the RF spectrum read at 2048 points.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "modules/radio/rtl_demod.h"
#include "modules/radio/rtl_sdr.h"

namespace {

using tovra::RtlDemod;
using tovra::RtlSdr;

// One second of a carrier frequency-modulated by a 1 kHz tone and a 19 kHz pilot.
const std::vector<uint8_t>& one_second() {
    static const std::vector<uint8_t> bytes = [] {
        const size_t n = 2048000;
        std::vector<uint8_t> b(2 * n);
        double phase = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) / 2048000.0;
            const double hz = 30000.0 * std::sin(2.0 * M_PI * 1000.0 * t) + 7500.0 * std::sin(2.0 * M_PI * 19000.0 * t);
            phase = std::remainder(phase + 2.0 * M_PI * hz / 2048000.0, 2.0 * M_PI);
            b[2 * k] = static_cast<uint8_t>(std::lround(127.5 + 100.0 * std::cos(phase)));
            b[2 * k + 1] = static_cast<uint8_t>(std::lround(127.5 + 100.0 * std::sin(phase)));
        }
        return b;
    }();
    return bytes;
}

void BM_DemodulateOneSecond(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = one_second();
    auto radio = std::make_unique<RtlSdr>();
    radio->set_param(RtlSdr::kRadioMode, static_cast<float>(state.range(0)));
    RtlDemod demod(*radio);
    demod.begin(48000.0f);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < bytes.size(); at += 16384) {
            demod.update();
            demod.feed(bytes.data() + at, std::min<size_t>(16384, bytes.size() - at));
            // The render thread's share: take what was written.
            radio->audio_ring().read.store(radio->audio_ring().write.load());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["realtime"] = seconds / static_cast<double>(state.iterations());
    static const char* names[] = {"NFM", "WFM", "USB", "LSB", "AM", "CW"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_DemodulateOneSecond)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_FetchSpectrum2048(benchmark::State& state) {
    auto radio = std::make_unique<RtlSdr>();
    tovra::IqSnapshot& iq = radio->iq_snapshot();
    for (int k = 0; k < 8192; ++k) iq.put(std::cos(0.3f * k), std::sin(0.3f * k));
    std::vector<float> out(1024);
    radio->fetch_spectrum(out.data(), 1);  // builds the plans and buffers
    for (auto _ : state) {
        radio->fetch_spectrum(out.data(), 1);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FetchSpectrum2048)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
