// The granular sampler with every voice busy, and the recorder's throughput.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "modules/recording/audio_recording.h"
#include "modules/samplers/roreva_sampler.h"
#include "render/node_access.h"

namespace {

using namespace tovra;

// Each benchmark makes its own folder here and deletes it when it ends, so files from one run
// don't reach the next.
std::string temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra_bench_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable copy of the pattern
    // that ends in a null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string("/tmp");
}

// A two-second stereo float WAV of noise-like content.
std::string write_texture(const std::string& folder) {
    const std::string path = folder + "/texture.wav";
    const int frames = 96000, channels = 2;
    // 96000 frames x 2 channels x 4 bytes = 768000 bytes; both size fields of the header are
    // derived from this.
    const uint32_t data = frames * channels * 4;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return path;
    // Both helpers write in host byte order, which matches the WAV layout on a little-endian
    // machine.
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own tag and size field: 4 bytes of WAVE, 24 of format chunk and
    // 8 of data header make the 36.
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    // Format tag 3 means IEEE float and has to agree with the 32 bits per sample written below.
    u16(3);
    u16(channels);
    u32(48000);
    u32(48000 * channels * 4);
    u16(channels * 4);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(data);
    for (int i = 0; i < frames * channels; ++i) {
        // i counts interleaved samples, so left and right take neighbouring points of one curve,
        // and a product of two sines stays within -1 to 1.
        const float x = std::sin(i * 0.0137f) * std::sin(i * 0.00071f);
        std::fwrite(&x, 4, 1, f);
    }
    std::fclose(f);
    return path;
}

// 16 voices; the density decides how many grains overlap per voice.
void BM_GranularSixteenVoices(benchmark::State& state) {
    const float density = static_cast<float>(state.range(0));
    const float quality = static_cast<float>(state.range(1));
    const std::string folder = temp_folder();
    current_polyphony.store(16);
    RorevaSampler s;
    s.allocate_ports(16, 16);
    s.load_file(write_texture(folder).c_str());
    s.set_param(RorevaSampler::kDensity, density);
    s.set_param(RorevaSampler::kSize, 200.0f);
    s.set_param(RorevaSampler::kTimeJit, 0.5f);
    s.set_param(RorevaSampler::kFreqJit, 0.2f);
    s.set_param(RorevaSampler::kQuality, quality);
    for (int v = 0; v < kMaxVoices; ++v) {
        awake_of(s)[v] = true;
        std::fill(s.in(RorevaSampler::kGate, v), s.in(RorevaSampler::kGate, v) + kMaxFrames, 1.0f);
        // The pitch input rises by 1/12 per voice, from -0.75 at voice 0 to 0.5 at voice 15, so no
        // two voices get the same value.
        std::fill(s.in(RorevaSampler::kVOct, v), s.in(RorevaSampler::kVOct, v) + kMaxFrames, -0.75f + v / 12.0f);
    }
    // 100 blocks of 256 frames are 25600 frames, about 0.53 s at 48 kHz, and stay outside the
    // timing.
    for (int i = 0; i < 100; ++i) s.process(256, 48000.0f);  // fill the grain pools
    int grains = 0;
    // The count is a snapshot taken once before the timed loop, not an average over it.
    for (int v = 0; v < kMaxVoices; ++v) grains += s.active_grains(v);
    for (auto _ : state) {
        s.process(256, 48000.0f);
        benchmark::DoNotOptimize(s.out(0, 15)[255]);
    }
    state.counters["grains"] = grains;
    // Items are frames of the whole block, not multiplied by the 16 voices.
    state.SetItemsProcessed(state.iterations() * 256);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // The polyphony is global to the process, so the 16 set above would carry over into whatever
    // runs next.
    current_polyphony.store(8);
}
// The first two pairs differ only in density, the last two only in quality.
BENCHMARK(BM_GranularSixteenVoices)->Args({10, 0})->Args({100, 0})->Args({100, 1})->Unit(benchmark::kMicrosecond);

// One second of 96 kHz stereo float per iteration: the render side pushes it,
// then disarm waits until the writer has it on disk.
void BM_RecorderThroughput96kStereoFloat(benchmark::State& state) {
    const std::string folder = temp_folder();
    AudioRecording rec;
    rec.allocate_ports(16, 16);
    in_signal_of(rec)[0][0] = in_signal_of(rec)[1][0] = true;
    for (int i = 0; i < kMaxFrames; ++i) {
        rec.in(0, 0)[i] = std::sin(i * 0.01f) * 0.5f;
        rec.in(1, 0)[i] = std::cos(i * 0.01f) * 0.5f;
    }
    rec.set_target(folder.c_str(), "bench");
    rec.set_param(AudioRecording::kMode, AudioRecording::kManual);
    rec.set_param(AudioRecording::kBitDepth, 2);
    // The division truncates to 187 blocks, so an iteration pushes 95744 frames; the item and byte
    // totals use the same product and stay exact.
    constexpr int kBlock = 512, kBlocks = 96000 / kBlock;
    for (auto _ : state) {
        rec.arm();
        for (int b = 0; b < kBlocks; ++b) rec.process(kBlock, 96000.0f);
        rec.disarm();
        // Deleting the finished recording is kept out of the timing, and stops files from piling
        // up over the iterations.
        state.PauseTiming();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(e.path(), ec);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks * kBlock);
    // 8 bytes per frame: two channels of 4-byte float.
    state.SetBytesProcessed(state.iterations() * kBlocks * kBlock * 8);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_RecorderThroughput96kStereoFloat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
