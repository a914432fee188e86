// render_reference: renders the reference patch offline on this thread and
// prints its real-time factor (seconds of audio per second of this thread's
// CPU time), the mean and worst block time and the peak output level.
//
//   render_reference [--voices N] [--seconds S] [--block F] [--rate R]
//                    [--ladder] [--split] [--wav FILE]
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module.h"
#include "reference_patch.h"

using namespace tovra;
using namespace tovra::reference;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: render_reference [--voices N (1..16)] [--seconds S] [--block F (1..%d)] [--rate R]\n"
                 "                        [--ladder] [--split] [--wav FILE]\n"
                 "  --ladder  Filter Factory's vintage ladder instead of the State Variable Filter\n"
                 "  --split   also render 10 s with per-module timing and print the cost per family\n",
                 kMaxFrames);
}

bool parse_number(const char* text, double lo, double hi, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

double db(double x) { return x > 0.0 ? 20.0 * std::log10(x) : -999.0; }

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string wav;
    bool split = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        double v = 0.0;
        if (a == "--ladder") {
            o.filter = FilterKind::Ladder;
        } else if (a == "--split") {
            split = true;
        } else if (a == "--voices" && has_value && parse_number(argv[++i], 1, kMaxVoices, v) && v == std::floor(v)) {
            o.voices = static_cast<int>(v);
        } else if (a == "--seconds" && has_value && parse_number(argv[++i], 0.01, 86400.0, v)) {
            o.seconds = v;
        } else if (a == "--block" && has_value && parse_number(argv[++i], 1, kMaxFrames, v) && v == std::floor(v)) {
            o.block = static_cast<int>(v);
        } else if (a == "--rate" && has_value && parse_number(argv[++i], 8000, 384000, v)) {
            o.rate = static_cast<float>(v);
        } else if (a == "--wav" && has_value) {
            wav = argv[++i];
        } else {
            std::fprintf(stderr, "render_reference: bad or incomplete option %s\n", a.c_str());
            usage();
            return 2;
        }
    }

    build(o);
    const int64_t total_frames = static_cast<int64_t>(std::llround(o.seconds * o.rate));
    const int64_t blocks = (total_frames + o.block - 1) / o.block;
    const int64_t frames = blocks * o.block;
    // Everything the loop writes is allocated and touched here.
    std::vector<float> all;
    if (!wav.empty()) all.assign(static_cast<size_t>(frames) * 2, 0.0f);
    std::vector<float> scratch(static_cast<size_t>(o.block) * 2, 0.0f);
    std::vector<float> peaks(static_cast<size_t>(blocks), 0.0f);
    std::vector<double> energy(static_cast<size_t>(blocks), 0.0);

    ChordPlayer player(o.voices, o.block, o.rate);
    // The real-time factor takes this thread's CPU time over the whole loop.
    // The worst block is timed on the monotonic clock: reading the thread's
    // CPU clock is a system call (over a microsecond on some virtual
    // machines), which per block would be a good part of a short block.
    int64_t worst = 0;
    const int64_t start = thread_cpu_ns();
    int64_t last_wall = monotonic_ns();
    for (int64_t b = 0; b < blocks; ++b) {
        float* out = wav.empty() ? scratch.data() : all.data() + static_cast<size_t>(b) * o.block * 2;
        player.before_block();
        process_audio(out, 2, o.block, o.rate);
        const int64_t now = monotonic_ns();
        if (now - last_wall > worst) worst = now - last_wall;
        last_wall = now;
        float pk = 0.0f;
        double e = 0.0;
        for (int i = 0; i < o.block * 2; ++i) {
            pk = std::max(pk, std::fabs(out[i]));
            e += static_cast<double>(out[i]) * out[i];
        }
        peaks[static_cast<size_t>(b)] = pk;
        energy[static_cast<size_t>(b)] = e;
    }
    const int64_t last = thread_cpu_ns();
    const double cpu_s = (last - start) / 1e9;
    const double audio_s = static_cast<double>(frames) / o.rate;

    float peak = 0.0f;
    for (float p : peaks) peak = std::max(peak, p);
    // RMS of the first and the last ten seconds (or of the whole render when shorter).
    const int64_t window = std::min<int64_t>(blocks, static_cast<int64_t>(std::ceil(10.0 * o.rate / o.block)));
    auto rms = [&](int64_t b0) {
        double e = 0.0;
        for (int64_t b = b0; b < b0 + window; ++b) e += energy[static_cast<size_t>(b)];
        return std::sqrt(e / (static_cast<double>(window) * o.block * 2));
    };

    std::printf("%.1fx real time (%d voices, %g s at %g Hz)\n", cpu_s > 0.0 ? audio_s / cpu_s : 0.0, o.voices,
                o.seconds, static_cast<double>(o.rate));
    std::printf("block of %d frames: mean %.2f us, worst %.2f us (budget %.1f us)\n", o.block,
                (last - start) / 1e3 / static_cast<double>(blocks), worst / 1e3, o.block / o.rate * 1e6);
    std::printf("peak output %.4f (%.2f dBFS); RMS first %.0f s %.2f dBFS, last %.0f s %.2f dBFS\n", peak,
                db(peak), window * o.block / o.rate, db(rms(0)), window * o.block / o.rate,
                db(rms(blocks - window)));
    std::printf("filter: %s\n", o.filter == FilterKind::Svf ? "State Variable Filter" : "Filter Factory vintage ladder");

    if (split) {
        const Split s = measure_split(player, o, static_cast<int>(std::ceil(10.0 * o.rate / o.block)),
                                      scratch.data());
        print_split(stdout, s);
    }

    int rc = 0;
    if (!wav.empty()) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(o.rate));
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        if (!f) {
            std::fprintf(stderr, "render_reference: cannot write %s: %s\n", wav.c_str(), sf_strerror(nullptr));
            rc = 1;
        } else {
            const sf_count_t written = sf_writef_float(f, all.data(), frames);
            if (written != frames) {
                std::fprintf(stderr, "render_reference: short write to %s: %s\n", wav.c_str(), sf_strerror(f));
                rc = 1;
            }
            if (sf_close(f) != 0) rc = 1;
        }
    }
    clear();
    return rc;
}
