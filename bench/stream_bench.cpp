// Audio Stream In: decoding speed of MP3 (libmpg123) and Ogg Vorbis
// (stb_vorbis) through the resampler to 48 kHz, as seconds of source per
// second (counter "x_realtime", want at least 50), and the render's process
// per 256-frame block with the gain settled and gliding.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/stream/audio_stream_in.h"
#include "modules/stream/stream_decoder.h"
#include "stream_test_util.h"

namespace {

using tovra::AudioStreamIn;
using tovra::StreamDecoder;
namespace media = tovra::test::stream_media;

constexpr float kSr = 48000.0f;
constexpr int kFrames = 256;
constexpr double kSourceSeconds = 3.0;

struct CountingSink {
    uint64_t frames = 0;
    float last = 0.0f;
};

bool count_frame(void* context, float left, float right) {
    auto* s = static_cast<CountingSink*>(context);
    ++s->frames;
    s->last = left + right;
    return true;
}

// The whole file in network-sized chunks of 16 KiB per iteration.
void decode_file(benchmark::State& state, const std::string& path) {
    const std::string bytes = media::read_file(path);
    if (bytes.empty()) {
        state.SkipWithError("could not make the test file (sox, lame)");
        return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint64_t frames = 0;
    for (auto _ : state) {
        CountingSink sink;
        StreamDecoder decoder(kSr, &count_frame, &sink);
        for (size_t at = 0; at < bytes.size(); at += 16384) {
            decoder.append(data + at, std::min<size_t>(16384, bytes.size() - at));
            decoder.decode();
        }
        benchmark::DoNotOptimize(sink.last);
        frames = sink.frames;
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kSourceSeconds, benchmark::Counter::kIsRate);
    state.counters["frames_out"] = static_cast<double>(frames);
}

void BM_DecodeMp3Stereo44k(benchmark::State& state) { decode_file(state, media::stereo_mp3()); }
BENCHMARK(BM_DecodeMp3Stereo44k)->Unit(benchmark::kMillisecond);

void BM_DecodeMp3Mono22k(benchmark::State& state) { decode_file(state, media::mono_mp3()); }
BENCHMARK(BM_DecodeMp3Mono22k)->Unit(benchmark::kMillisecond);

void BM_DecodeVorbisStereo44k(benchmark::State& state) { decode_file(state, media::stereo_ogg()); }
BENCHMARK(BM_DecodeVorbisStereo44k)->Unit(benchmark::kMillisecond);

// A playing module without worker threads: the bench itself keeps the ring filled.
void process_blocks(benchmark::State& state, bool gliding) {
    AudioStreamIn m;
    m.allocate_ports(0, 2);
    m.state().running.store(true);
    auto refill = [&] {
        while (m.state().ring.push(0.25f, -0.25f)) {
        }
    };
    refill();
    m.set_param(AudioStreamIn::kGain, 0.3f);
    m.process(kFrames, kSr);
    // Settle the gain before timing.
    for (int i = 0; i < 200; ++i) m.process(kFrames, kSr);
    int n = 0;
    for (auto _ : state) {
        if (m.state().ring.count() < static_cast<uint32_t>(kFrames)) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        if (gliding) m.set_param(AudioStreamIn::kGain, (n++ & 1) ? 0.5f : -0.5f);
        m.process(kFrames, kSr);
        benchmark::DoNotOptimize(m.out(0, 0)[kFrames - 1]);
    }
    if (!m.playing()) state.SkipWithError("the module stopped playing");
    state.counters["ns/frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    m.state().running.store(false);
}

void BM_ProcessGainSettled(benchmark::State& state) { process_blocks(state, false); }
BENCHMARK(BM_ProcessGainSettled);

void BM_ProcessGainGliding(benchmark::State& state) { process_blocks(state, true); }
BENCHMARK(BM_ProcessGainGliding);

}  // namespace

BENCHMARK_MAIN();
