/*
 * Records the summed audio inputs to WAV files. On the render thread, process() decides where a
 * take begins and ends, puts frames into a ring and posts open and close commands stamped with a
 * frame position; a Writer on its own thread takes both from the shared RecorderCore and does the
 * file work. arm() and disarm() start and join that thread and reach process() through the pending
 * flag. A generation number separates one run of the writer from the next. The exported functions
 * look the module up under g_audio_mutex and pin it where they go on without the lock.
 */
#include "modules/recording/audio_recording.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "api_guard.h"
#include "engine_globals.h"
#include "engine_graph.h"
#include "engine_log.h"
#include "module_types.h"
#include "node_factory.h"
#include "reaper.h"
#include "tovra_api.h"

namespace tovra {

namespace {

// Must be a power of two, because indices wrap with kRingMask. The empty slot lets equal indices
// mean an empty ring. At 48000 Hz the ring holds about 10.9 seconds, which is how long the disk
// may stall before frames are dropped.
constexpr uint32_t kRingFrames = 524288;  // stereo frames; one slot stays empty
constexpr uint32_t kRingMask = kRingFrames - 1;
constexpr uint32_t kCommandSlots = 64;
// Upper limit for one step(), which also bounds the conversion buffer: 4096 stereo float frames
// take 32768 bytes.
constexpr uint32_t kStepFrames = 4096;
constexpr uint32_t kOpen = 1;
constexpr uint32_t kClose = 2;
constexpr uint64_t kWavSizeLimit = 0xFFFFFFFFull;

// An order from process() to the writer. It takes effect when the writer has consumed exactly
// `frame` frames of the same generation, so takes are cut at the right sample however late the
// writer runs.
struct Command {
    uint32_t kind = 0;
    uint64_t frame = 0;
    int32_t sample_rate = 0;
    uint32_t channels = 2;
    uint32_t bit_depth = 2;
    uint32_t generation = 0;
};

}  // namespace

// What the module and its writer thread share. Held by both, so a writer left
// to finish on its own keeps it alive.
struct WavSpec {
    uint32_t sample_rate = 48000;
    uint32_t channels = 2;
    uint32_t bit_depth = 2;  // 0 16-bit, 1 24-bit, 2 32-bit float
    long riff_size_at = 4;
    // -1 means that the file has no fact chunk, as with the integer formats; rec_patch_sizes()
    // then skips that field.
    long fact_at = -1;
    long data_size_at = 40;

    uint32_t bytes_per_sample() const { return bit_depth == 0 ? 2u : (bit_depth == 1 ? 3u : 4u); }
    // 12 bytes of RIFF and WAVE, 8 + 16 of fmt and 8 of data header make 44. The float format has
    // a fmt body of 18 bytes and a 12-byte fact chunk, which gives 58.
    uint64_t header_bytes() const { return bit_depth == 2 ? 58u : 44u; }
};

struct RecorderCore {
    RecorderCore() : ring(static_cast<float*>(std::calloc(size_t{kRingFrames} * 2, sizeof(float)))) {}
    ~RecorderCore() { std::free(ring); }

    float* ring;
    // ring_write is stored by process() and ring_read by the writer, each with release after the
    // slots were filled or used up. Separate cache lines keep the two threads from slowing each
    // other down.
    alignas(64) std::atomic<uint32_t> ring_write{0};
    alignas(64) std::atomic<uint32_t> ring_read{0};
    Command commands[kCommandSlots];
    std::atomic<uint32_t> cmd_write{0};
    std::atomic<uint32_t> cmd_read{0};

    std::atomic<bool> running{false};
    std::atomic<bool> new_generation{false};
    // Asks the writer to write out what the ring holds, close the file and forget the queued
    // commands; the writer clears it afterwards.
    std::atomic<bool> flush{false};
    std::atomic<uint32_t> dropped{0};
    // process() takes this with an exchange, so of several requests between two blocks only the
    // last one counts.
    std::atomic<int> pending{0};  // 1 arm, 2 disarm
    std::atomic<int> published_state{0};
    std::atomic<uint32_t> published_generation{0};
    // Stored before published_generation, whose release and acquire make it visible to the writer.
    std::atomic<uint32_t> generation_ring_start{0};
    std::atomic<bool> take_failed{false};
    std::atomic<int> node_id{-1};
    std::atomic<uint64_t> max_file_bytes{kWavSizeLimit};

    std::mutex target_lock;  // application and writer threads only
    std::string folder;
    std::string name = "Untitled";

    // Writer thread only.
    uint32_t writer_generation = 0;
    // Frames of the current generation taken from the ring so far, whether or not a file was open;
    // compared with Command::frame. arm() resets it while no writer runs.
    uint64_t consumed = 0;
    bool have_command = false;
    Command command;
    FILE* file = nullptr;
    WavSpec spec;
    std::string path;
    uint64_t file_frames = 0;
    uint64_t since_patch = 0;
    std::vector<unsigned char> convert;
};

namespace {

// WAV fields are little-endian. Only the low 16 bits are kept, so a negative sample comes out in
// two's complement: -32767 is stored as 01 80.
void put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

const char* depth_label(uint32_t d) { return d == 0 ? "16-bit" : (d == 1 ? "24-bit" : "32-bit float"); }

// NaN becomes 0 and values beyond -1..1 are clipped, so the result lies within plus and minus
// full_scale. With 32767, an input of -2 gives -32767, and 0.5 gives 16383.5, which the default
// rounding mode takes to the even 16384.
int32_t to_int(float x, float full_scale) {
    if (!(x == x)) return 0;
    if (x < -1.0f) return static_cast<int32_t>(-full_scale);
    return static_cast<int32_t>(std::nearbyint(std::min(x, 1.0f) * full_scale));
}

// "<folder>/<name> YYYY-MM-DD HH.MM.SS.mmm" without the ".wav".
std::string take_stem(const std::string& folder, const std::string& name) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
    char msbuf[8];
    std::snprintf(msbuf, sizeof msbuf, ".%03d", ms < 0 ? 0 : ms);
    std::string s = folder;
    // The separator is added only where the folder does not end in one. An empty folder gets none,
    // which leaves the name relative to the working directory.
    if (!s.empty() && s.back() != '/' && s.back() != '\\') s += '/';
    s += name;
    s += ' ';
    s += stamp;
    s += msbuf;
    return s;
}

bool write_header(FILE* f, const WavSpec& spec) {
    unsigned char h[58] = {};
    const uint32_t block = spec.channels * spec.bytes_per_sample();
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    const bool fl = spec.bit_depth == 2;
    // Float data uses format tag 3 with an 18-byte body, whose last two bytes say that no
    // extension follows; integer data uses tag 1 and 16 bytes.
    put32(h + 16, fl ? 18 : 16);
    put16(h + 20, fl ? 3 : 1);
    put16(h + 22, spec.channels);
    put32(h + 24, spec.sample_rate);
    // Bytes per second: stereo float at 48000 Hz has 8-byte frames and gives 384000.
    put32(h + 28, spec.sample_rate * block);
    put16(h + 32, block);
    put16(h + 34, spec.bytes_per_sample() * 8);
    if (fl) {
        put16(h + 36, 0);
        std::memcpy(h + 38, "fact", 4);
        put32(h + 42, 4);
        // The frame count here and the data size below start at 0; rec_patch_sizes() fills them in
        // as the take grows.
        put32(h + 46, 0);
        std::memcpy(h + 50, "data", 4);
        put32(h + 54, 0);
    } else {
        std::memcpy(h + 36, "data", 4);
        put32(h + 40, 0);
    }
    const size_t n = fl ? 58 : 44;
    const size_t put = std::fwrite(h, 1, n, f);
    // A short write makes open_file() delete the file again and report the take as failed.
    if (put != n) return false;
    put32(h + 4, static_cast<uint32_t>(n - 8));
    return std::fflush(f) == 0;
}

}  // namespace

// Writer thread: rewrites the size fields for frames written so far.
void rec_patch_sizes(FILE* f, const WavSpec& spec, uint64_t frames) {
    if (!f) return;
    const uint64_t d64 = uint64_t{spec.channels} * frames * spec.bytes_per_sample();
    const uint32_t d = static_cast<uint32_t>(std::min<uint64_t>(d64, kWavSizeLimit));
    unsigned char b[4];
    // The RIFF size leaves out the first 8 bytes of the file. 48000 stereo float frames are 384000
    // data bytes, and 384000 + 54 - 4 = 384050 equals 58 + 384000 - 8. Each size is computed in 64
    // bits and held at the 32-bit limit, so it cannot wrap.
    put32(b, static_cast<uint32_t>(std::min<uint64_t>(d64 + spec.data_size_at - 4, kWavSizeLimit)));
    std::fseek(f, spec.riff_size_at, SEEK_SET);
    std::fwrite(b, 1, 4, f);
    if (spec.fact_at >= 0) {
        put32(b, static_cast<uint32_t>(std::min<uint64_t>(frames, kWavSizeLimit)));
        std::fseek(f, spec.fact_at, SEEK_SET);
        std::fwrite(b, 1, 4, f);
    }
    put32(b, d);
    std::fseek(f, spec.data_size_at, SEEK_SET);
    std::fwrite(b, 1, 4, f);
    // Back to the end of the data, or the next samples would overwrite the header.
    std::fseek(f, static_cast<long>(spec.header_bytes() + d), SEEK_SET);
    std::fflush(f);
}

namespace {

class Writer {
public:
    explicit Writer(RecorderCore& c) : c_(c) {}

    void run() {
        for (;;) {
            // Read before step(): when it is false, the frames and commands published before the
            // stop are already visible, and the last loop below writes them out before the thread
            // ends.
            const bool running = c_.running.load(std::memory_order_acquire);
            const uint32_t first = step();
            if (c_.flush.load(std::memory_order_acquire)) {
                // The ring is emptied before the file is closed, so the end of the take is not
                // lost.
                while (step() > 0) {
                }
                close_file();
                c_.cmd_read.store(c_.cmd_write.load(std::memory_order_acquire), std::memory_order_release);
                c_.have_command = false;
                c_.flush.store(false, std::memory_order_release);
            }
            if (!running) {
                while (step() > 0) {
                }
                close_file();
                return;
            }
            // Sleeps only when nothing was waiting; after a backlog the next step follows at once.
            // 2 ms are about 96 frames at 48000 Hz.
            if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    int node() const { return c_.node_id.load(std::memory_order_relaxed); }

    // Loads the next command of the writer's generation into c_.command and drops those of older
    // generations. The command is copied out before cmd_read moves on, because post() may reuse
    // the slot from then on.
    bool next_command() {
        uint32_t r = c_.cmd_read.load(std::memory_order_relaxed);
        const uint32_t w = c_.cmd_write.load(std::memory_order_acquire);
        while (r != w) {
            const Command cmd = c_.commands[r];
            // A command of a generation this step has not switched to yet stays queued.
            if (cmd.generation != c_.writer_generation &&
                cmd.generation == c_.published_generation.load(std::memory_order_acquire))
                return false;
            r = (r + 1) % kCommandSlots;
            c_.cmd_read.store(r, std::memory_order_release);
            if (cmd.generation == c_.writer_generation) {
                c_.command = cmd;
                c_.have_command = true;
                return true;
            }
        }
        return false;
    }

    uint32_t step() {
        // Must be read before the command queue. process() posts an open before it pushes the
        // first frame of the take, so whoever sees the frame here is sure to find the command
        // below; in the other order that frame could be consumed with no file open.
        const uint32_t w = c_.ring_write.load(std::memory_order_acquire);
        const uint32_t gen = c_.published_generation.load(std::memory_order_acquire);
        if (gen != c_.writer_generation) {
            // Frames still in the ring belong to the previous generation.
            c_.writer_generation = gen;
            // Skips to the slot where process() began the new generation. The count restarts at 0
            // with it, as frame_position_ does on the other side.
            c_.ring_read.store(c_.generation_ring_start.load(std::memory_order_relaxed), std::memory_order_release);
            c_.consumed = 0;
            c_.have_command = false;
        }
        if (!c_.have_command) next_command();
        // A loop, because several commands can share one position: arming again during a manual
        // take posts a close and an open at the same frame.
        while (c_.have_command && c_.command.frame <= c_.consumed) {
            if (c_.command.kind == kClose) {
                close_file();
                c_.take_failed.store(false, std::memory_order_release);
            } else if (c_.command.kind == kOpen) {
                close_file();
                WavSpec spec;
                // A rate below 1 is replaced, as close_file() divides by it to get the length in
                // seconds.
                spec.sample_rate = c_.command.sample_rate < 1 ? 48000u : static_cast<uint32_t>(c_.command.sample_rate);
                spec.channels = c_.command.channels == 1 ? 1u : 2u;
                spec.bit_depth = std::min<uint32_t>(c_.command.bit_depth, 2);
                // The offsets match write_header(): frame count at 46 and data size at 54 for
                // float, data size at 40 for the integer formats.
                spec.fact_at = spec.bit_depth == 2 ? 46 : -1;
                spec.data_size_at = spec.bit_depth == 2 ? 54 : 40;
                open_file(spec);
            }
            c_.have_command = false;
            next_command();
        }

        const uint32_t r = c_.ring_read.load(std::memory_order_relaxed);
        uint64_t n = (w - r) & kRingMask;
        n = std::min<uint64_t>(n, kStepFrames);
        // Stops at the next command: with 1000 frames consumed and a close at 1500, this step
        // takes at most 500. The result cannot be 0, as commands that were due have been handled
        // above.
        if (c_.have_command) n = std::min<uint64_t>(n, c_.command.frame - c_.consumed);
        if (n == 0) return 0;
        // Without an open file, as after a failed open, the frames are still consumed. The ring
        // keeps moving and the positions stay in line with the commands.
        if (c_.file) append(r, static_cast<uint32_t>(n));
        // Only now may process() reuse these slots, so this has to follow append().
        c_.ring_read.store((r + static_cast<uint32_t>(n)) & kRingMask, std::memory_order_release);
        c_.consumed += n;
        return static_cast<uint32_t>(n);
    }

    // Converts n frames in one go, then writes them in as many pieces as the size limit demands. A
    // mono file takes just the left sample of each frame.
    void append(uint32_t r, uint32_t n) {
        const WavSpec& spec = c_.spec;
        const uint32_t bps = spec.bytes_per_sample();
        const uint32_t frame_bytes = bps * spec.channels;
        c_.convert.resize(size_t{n} * frame_bytes);
        unsigned char* out = c_.convert.data();
        for (uint32_t i = 0; i < n; ++i) {
            // The mask is applied to each frame, so a block may run over the end of the ring.
            const float* fr = c_.ring + size_t{(r + i) & kRingMask} * 2;
            for (uint32_t ch = 0; ch < spec.channels; ++ch) {
                const float x = fr[ch];
                if (spec.bit_depth == 0) {
                    put16(out, static_cast<uint32_t>(to_int(x, 32767.0f)));
                } else if (spec.bit_depth == 1) {
                    const uint32_t v = static_cast<uint32_t>(to_int(x, 8388607.0f));
                    out[0] = static_cast<unsigned char>(v);
                    out[1] = static_cast<unsigned char>(v >> 8);
                    out[2] = static_cast<unsigned char>(v >> 16);
                } else {
                    std::memcpy(out, &x, 4);
                }
                out += bps;
            }
        }
        const unsigned char* src = c_.convert.data();
        uint32_t left = n;
        // The rest of a block goes on in the next file after roll_over(). If that could not be
        // opened, c_.file is null and the rest is dropped.
        while (left > 0 && c_.file) {
            const uint64_t limit = c_.max_file_bytes.load(std::memory_order_relaxed);
            const uint64_t used = spec.header_bytes() + c_.file_frames * frame_bytes;
            // Whole frames that still fit. With the default limit and stereo float this starts at
            // (4294967295 - 58) / 8 = 536870904 frames, a little over three hours at 48000 Hz.
            const uint64_t room = limit > used ? (limit - used) / frame_bytes : 0;
            if (room == 0) {
                roll_over();
                continue;
            }
            const uint32_t now = static_cast<uint32_t>(std::min<uint64_t>(room, left));
            std::fwrite(src, 1, size_t{now} * frame_bytes, c_.file);
            src += size_t{now} * frame_bytes;
            left -= now;
            c_.file_frames += now;
            c_.since_patch += now;
            // Every two seconds of audio the header is brought up to date and flushed, so a file
            // whose writing is cut short still describes nearly all of its data.
            if (c_.since_patch >= uint64_t{2} * spec.sample_rate) {
                rec_patch_sizes(c_.file, spec, c_.file_frames);
                c_.since_patch = 0;
            }
        }
    }

    // The take goes on in a fresh file: the size fields cannot describe more.
    void roll_over() {
        const WavSpec spec = c_.spec;
        const uint64_t limit = c_.max_file_bytes.load(std::memory_order_relaxed);
        // Less than one frame of space, which is below 66 bytes for stereo float, would otherwise
        // make append() open one empty file after another without end.
        if (limit < spec.header_bytes() + uint64_t{spec.bytes_per_sample()} * spec.channels) {
            close_file();  // no frame would ever fit
            return;
        }
        close_file();
        log_line(1, "Audio Recording [%d]: the take continues in a new file (a WAV file holds at most 4 GiB).",
                 node());
        // take_stem() reads the clock again, so the new file has its own time in the name.
        open_file(spec);
    }

    void open_file(const WavSpec& spec) {
        std::string stem;
        {
            // Held only while the two strings are copied; set_target() may change them from the
            // application thread.
            std::lock_guard<std::mutex> g(c_.target_lock);
            stem = take_stem(c_.folder, c_.name);
        }
        FILE* f = nullptr;
        std::string path;
        for (int k = 1; k <= 99 && !f; ++k) {
            path = k == 1 ? stem + ".wav" : stem + " -" + std::to_string(k) + ".wav";
            // The x mode fails if the file exists, so an earlier recording is not overwritten. On
            // EEXIST the next name is tried, from \" -2\" up to \" -99\"; another error ends the
            // search at once.
            f = std::fopen(path.c_str(), "wbx");
            if (!f && errno != EEXIST) break;
        }
        if (f && !write_header(f, spec)) {
            std::fclose(f);
            std::remove(path.c_str());
            f = nullptr;
        }
        if (!f) {
            log_line(2,
                     "Audio Recording [%d]: could not create '%s' \xe2\x80\x94 recording skipped (check that the "
                     "Recordings folder exists and is writable).",
                     node(), path.c_str());
            // get_state() turns this into kStateFileError. c_.file stays null, so step() discards
            // the frames of this take.
            c_.take_failed.store(true, std::memory_order_release);
            return;
        }
        c_.take_failed.store(false, std::memory_order_release);
        c_.file = f;
        c_.spec = spec;
        c_.path = path;
        c_.file_frames = 0;
        c_.since_patch = 0;
        log_line(1, "Audio Recording [%d]: recording -> '%s' (%d Hz, %s, %s).", node(), path.c_str(),
                 static_cast<int>(spec.sample_rate), spec.channels == 1 ? "Mono" : "Stereo", depth_label(spec.bit_depth));
    }

    // Does nothing without an open file, so a close that comes twice or follows a failed open is
    // harmless.
    void close_file() {
        if (!c_.file) return;
        rec_patch_sizes(c_.file, c_.spec, c_.file_frames);
        std::fclose(c_.file);
        c_.file = nullptr;
        // Taken and reset together, so the warning counts the frames lost since the previous file
        // was closed.
        const uint32_t dropped = c_.dropped.exchange(0);
        const double secs = static_cast<double>(c_.file_frames) / c_.spec.sample_rate;
        const unsigned long long frames = c_.file_frames;
        if (dropped == 0)
            log_line(1, "Audio Recording [%d]: saved '%s' (%.1f s, %llu frames).", node(), c_.path.c_str(), secs, frames);
        else
            log_line(2,
                     "Audio Recording [%d]: saved '%s' (%.1f s, %llu frames) \xe2\x80\x94 WARNING: %u frames were "
                     "dropped (disk could not keep up; the take was closed).",
                     node(), c_.path.c_str(), secs, frames, dropped);
    }

    RecorderCore& c_;
};

// Refuses \"..\" anywhere in the name, so \"a..b\" fails too, while single dots pass. Bytes are
// compared unsigned, which lets UTF-8 names through instead of treating them as control
// characters.
bool plain_take_name(const std::string& name) {
    if (name.find("..") != std::string::npos) return false;
    for (unsigned char ch : name)
        if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7F) return false;
    return true;
}

// Turns decibels into a linear level for comparison with samples: -20 gives 0.1. The clamp keeps
// the result between 0.0001 and about 0.316.
float db_to_level(float db) { return std::pow(10.0f, std::clamp(db, -80.0f, -10.0f) / 20.0f); }

}  // namespace

AudioRecording::AudioRecording() : core_(std::make_shared<RecorderCore>()) {
    type_id = 902;
    is_poly = false;
    is_anchor = true;
    voice_sink = true;
}

// Called from a thread other than the one that last ran process(), this waits for the writer, so
// the file is complete on return.
AudioRecording::~AudioRecording() {
    core_->pending.store(2);
    core_->flush.store(true);
    core_->running.store(false);
    if (writer_.joinable()) {
        // The render thread never waits for the disk: the writer finishes the
        // file by itself and releases the shared state when it ends.
        if (std::this_thread::get_id() == render_thread_.load()) writer_.detach();
        else writer_.join();
    }
}

void AudioRecording::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    // Clamped before the cast, since converting a float outside the range of int is undefined. The
    // thresholds below use the unclamped value, as db_to_level() has limits of its own.
    const int t = static_cast<int>(std::clamp(value, -1.0e6f, 1.0e6f));
    switch (index) {
    case kChannels: channels_.store(t == 0 ? 1 : 2); break;
    case kMode: mode_.store(std::clamp(t, 0, 2)); break;
    case kBitDepth: bit_depth_.store(std::clamp(t, 0, 2)); break;
    case kRecThresh: rec_thresh_.store(db_to_level(value)); break;
    case kStopThresh: stop_thresh_.store(db_to_level(value)); break;
    default: break;
    }
}

void AudioRecording::set_node_id(int id) { core_->node_id.store(id); }

// A smaller limit makes takes split earlier; a larger one is cut to what the 32-bit size fields
// can express.
void AudioRecording::set_max_file_bytes(uint64_t bytes) {
    core_->max_file_bytes.store(std::min(bytes, kWavSizeLimit));
}

// process() does not know whether a file could be created, so the writer's failure flag is laid
// over the published recording state here.
int AudioRecording::get_state() const {
    const int s = core_->published_state.load(std::memory_order_acquire);
    if (s == kRecording && core_->take_failed.load(std::memory_order_acquire)) return kStateFileError;
    return s;
}

// Returns 0 on success, -3 unless the recorder is idle and -4 for a refused name. A null or empty
// name becomes \"Untitled\", and a null folder becomes an empty one.
int AudioRecording::set_target(const char* folder, const char* name) {
    const int id = core_->node_id.load();
    if (core_->published_state.load() != kIdle) {
        log_line(2, "Audio Recording [%d]: target change ignored while armed or recording (disarm first).", id);
        return -3;
    }
    const std::string take = name && *name ? name : "Untitled";
    if (!plain_take_name(take)) {
        log_line(2,
                 "Audio Recording [%d]: take name refused (it must be a plain file name without path separators, "
                 "\"..\" or control characters).",
                 id);
        return -4;
    }
    std::lock_guard<std::mutex> g(core_->target_lock);
    core_->folder = folder ? folder : "";
    core_->name = take;
    return 0;
}

// Starts the writer if none is running, then asks process() to begin. While a writer still runs
// only the request is made, which ends a take in progress and starts over.
void AudioRecording::arm() {
    RecorderCore& c = *core_;
    if (!c.running.load()) {
        // The writer's own fields are plain variables. They may be reset here only because the old
        // thread has been joined and the new one does not exist yet.
        if (writer_.joinable()) writer_.join();
        c.dropped.store(0);
        c.flush.store(false);
        c.take_failed.store(false);
        c.writer_generation = c.published_generation.load();
        c.consumed = 0;
        c.have_command = false;
        c.new_generation.store(true);
        // Must be true before the thread starts, or run() would leave after its first pass.
        c.running.store(true);
        try {
            std::shared_ptr<RecorderCore> keep = core_;
            // The thread holds its own reference to the shared state, which therefore outlives
            // this module if the destructor detaches the writer.
            writer_ = std::thread([keep] { Writer(*keep).run(); });
        } catch (const std::system_error&) {
            // Cleared again so that the next arm() makes a new attempt; no request reaches
            // process().
            c.running.store(false);
            log_line(3, "Audio Recording [%d]: could not start the writer thread.", c.node_id.load());
            return;
        }
    }
    c.pending.store(1);
    c.published_state.store(kArmed);
    const int id = c.node_id.load();
    const int mode = mode_.load();
    if (mode == kAuto)
        log_line(1, "Audio Recording [%d]: armed - Auto (take starts at >= %.1f dB; ends after 1 s below %.1f dB).", id,
                 20.0 * std::log10(rec_thresh_.load()), 20.0 * std::log10(stop_thresh_.load()));
    else if (mode == kGate)
        log_line(1, "Audio Recording [%d]: armed - Gate (a gate starts the take; it ends after 1 s of quiet following "
                    "gate-fall).",
                 id);
}

// Blocks until the writer has written the remaining frames and closed the file. The idle state is
// stored after that, so set_target() does not change the target under a file still being finished.
void AudioRecording::disarm() {
    RecorderCore& c = *core_;
    const int was = c.published_state.load();
    c.pending.store(2);
    c.flush.store(true);
    c.running.store(false);
    if (writer_.joinable()) writer_.join();
    c.published_state.store(kIdle);
    if (was != kIdle) log_line(1, "Audio Recording [%d]: disarmed.", c.node_id.load());
}

void AudioRecording::panic() { panic_request_.raise(); }

void AudioRecording::on_will_remove() {
    core_->running.store(false);
    core_->flush.store(true);
}

// Called by process() and stamped with the number of frames pushed so far: an open posted at 0
// covers the next frame, and after 48000 frames the close carries 48000 and falls just behind the
// last one.
void AudioRecording::post(uint32_t kind, int sample_rate) {
    RecorderCore& c = *core_;
    const uint32_t w = c.cmd_write.load(std::memory_order_relaxed);
    const uint32_t next = (w + 1) % kCommandSlots;
    // With 63 commands waiting the queue is full. This one is then dropped and a flush requested,
    // which closes the file and empties the queue.
    if (next == c.cmd_read.load(std::memory_order_acquire)) {
        c.flush.store(true, std::memory_order_release);
        return;
    }
    Command& cmd = c.commands[w];
    cmd.kind = kind;
    cmd.frame = frame_position_;
    cmd.sample_rate = kind == kOpen ? sample_rate : 0;
    cmd.channels = static_cast<uint32_t>(channels_.load(std::memory_order_relaxed));
    cmd.bit_depth = static_cast<uint32_t>(bit_depth_.load(std::memory_order_relaxed));
    cmd.generation = generation_;
    // Published last, so the writer cannot see a half-filled slot.
    c.cmd_write.store(next, std::memory_order_release);
}

// Closes through a flush instead of a command. A manual recorder goes idle, while the other modes
// stay armed. Since prev_gate_ is set to 0, a gate that is still high counts as a new rise and
// starts another take in gate mode.
void AudioRecording::close_take_after_panic() {
    if (state_ == kRecording || state_ == kGateTail) {
        core_->flush.store(true, std::memory_order_release);
        state_ = mode_.load(std::memory_order_relaxed) == kManual ? kIdle : kArmed;
    }
    silence_ = 0;
    prev_gate_ = 0.0f;
    core_->published_state.store(state_ == kGateTail ? kRecording : state_, std::memory_order_release);
}

void AudioRecording::process(int frames, float sample_rate) {
    RecorderCore& c = *core_;
    // Lets the destructor find out whether it runs on the render thread, where it must not wait.
    render_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    frames = clamp_block_frames(frames);
    if (panic_request_.take()) close_take_after_panic();

    const int cmd = c.pending.exchange(0, std::memory_order_acq_rel);
    if (cmd == 2) {
        if (state_ == kRecording || state_ == kGateTail) post(kClose, 0);
        state_ = kIdle;
        c.published_state.store(kIdle, std::memory_order_release);
        return;
    }
    // Idle with no request: returns before looking at the inputs.
    if (cmd == 0 && state_ == kIdle) {
        c.published_state.store(kIdle, std::memory_order_release);
        return;
    }
    const int mode = mode_.load(std::memory_order_relaxed);
    const int sr_int = static_cast<int>(sample_rate);
    if (cmd == 1) {
        // The first arm request after a writer start begins a new generation. Position and ring
        // start are set before the number is published, because the writer reads the start as soon
        // as it sees a new number.
        if (c.new_generation.exchange(false, std::memory_order_acq_rel)) {
            frame_position_ = 0;
            ++generation_;
            c.generation_ring_start.store(c.ring_write.load(std::memory_order_relaxed), std::memory_order_relaxed);
            c.published_generation.store(generation_, std::memory_order_release);
        }
        if (state_ == kRecording || state_ == kGateTail) post(kClose, 0);
        if (mode == kManual) {
            // Manual mode records from the first frame of this block; the other modes wait for a
            // level or a gate.
            post(kOpen, sr_int);
            state_ = kRecording;
        } else {
            state_ = kArmed;
        }
        silence_ = 0;
        prev_gate_ = 0.0f;
    }

    const int poly = Module::polyphony();
    int audio_voices[kMaxVoices], gate_voices[kMaxVoices];
    int na = 0, nb = 0;
    // Collected once per block, so the loop over the frames only visits voices that have a signal.
    for (int v = 0; v < poly; ++v) {
        if (in_signal(0, v) || in_signal(1, v)) audio_voices[na++] = v;
        if (in_signal(2, v)) gate_voices[nb++] = v;
    }
    const bool stereo = channels_.load(std::memory_order_relaxed) != 1;
    const float rec_thresh = rec_thresh_.load(std::memory_order_relaxed);
    const float stop_thresh = stop_thresh_.load(std::memory_order_relaxed);
    // At least 1 for a rate of zero or less, so that closing still takes one quiet frame.
    const uint64_t one_second = sample_rate > 0.0f ? static_cast<uint64_t>(sample_rate) : 1;
    bool overflow = false;

    for (int f = 0; f < frames; ++f) {
        float l = 0.0f, r = 0.0f, gate = 0.0f;
        for (int k = 0; k < na; ++k) {
            l += input_row(*this, 0, audio_voices[k])[f];
            r += input_row(*this, 1, audio_voices[k])[f];
        }
        for (int k = 0; k < nb; ++k) gate = std::max(gate, input_row(*this, 2, gate_voices[k])[f]);
        // Mono looks at the left sum alone, the same signal that append() writes.
        const float level = stereo ? std::max(std::fabs(l), std::fabs(r)) : std::fabs(l);
        // prev_gate_ carries over from block to block, so an edge on the first frame of a block is
        // found too.
        const bool rising = gate >= 0.5f && prev_gate_ < 0.5f;
        const bool falling = gate < 0.5f && prev_gate_ >= 0.5f;

        if (state_ == kArmed) {
            // The frame that opens the take is part of it: the state changes here, and the branch
            // below then pushes this same frame.
            const bool open = mode == kAuto ? level >= rec_thresh : rising;
            if (open) {
                post(kOpen, sr_int);
                state_ = kRecording;
                silence_ = 0;
            }
        } else if (state_ == kGateTail && rising) {
            // A gate that returns during the tail carries on the same take, with no new file.
            state_ = kRecording;
            silence_ = 0;
        }

        if (state_ == kRecording || state_ == kGateTail) {
            const uint32_t w = c.ring_write.load(std::memory_order_relaxed);
            const uint32_t next = (w + 1) & kRingMask;
            if (next == c.ring_read.load(std::memory_order_acquire)) {
                // frame_position_ stays put for a dropped frame. It has to equal the number of
                // frames in the ring, or later commands would take effect too late.
                c.dropped.fetch_add(1, std::memory_order_relaxed);
                overflow = true;
            } else {
                c.ring[size_t{w} * 2] = l;
                c.ring[size_t{w} * 2 + 1] = r;
                c.ring_write.store(next, std::memory_order_release);
                ++frame_position_;
            }

            bool close = false;
            if (state_ == kGateTail || (state_ == kRecording && mode == kAuto)) {
                // Counts quiet frames in a row; one frame at or above the threshold sets it back
                // to 0. At 48000 Hz the take closes on the 48000th, so the quiet second is part of
                // the file.
                silence_ = level < stop_thresh ? silence_ + 1 : 0;
                close = silence_ >= one_second;
            } else if (state_ == kRecording && mode == kGate && falling) {
                state_ = kGateTail;
                // The frame on which the gate falls already counts towards the quiet second.
                silence_ = level < stop_thresh ? 1 : 0;
            }
            if (close) {
                // Posted after this frame was pushed, so the frame is still written.
                post(kClose, 0);
                state_ = kArmed;
                silence_ = 0;
            }
        }
        prev_gate_ = gate;
    }

    if (overflow) {
        // A take that lost frames is ended at the close of the block instead of going on with a
        // gap. A second close after the one above does no harm.
        post(kClose, 0);
        state_ = mode == kManual ? kIdle : kArmed;
    }
    // The gate tail is shown as recording, since frames are still being written.
    c.published_state.store(state_ == kGateTail ? kRecording : state_, std::memory_order_release);
}

}  // namespace tovra

using namespace tovra;

namespace {

// The caller must hold g_audio_mutex, and needs a pin to use the result after letting it go. Null
// stands for an unknown node as well as for a module of another type.
AudioRecording* find_recorder_locked(int node_id) {
    Module* m = find_node(node_id);
    return m && m->type_id == module_type::AudioRecording ? dynamic_cast<AudioRecording*>(m) : nullptr;
}

}  // namespace

TOVRA_API int engine_recording_set_record(int node_id, int on) {
    // Only switching on is refused in DAW mode; a recorder that is already running can still be
    // stopped.
    if (on && g_daw_mode.load()) {
        log_line(2, "Audio Recording [%d] is available in standalone mode only (DAW-bridge mode is active).", node_id);
        return -2;
    }
    g_audio_mutex.lock();
    AudioRecording* rec = find_recorder_locked(node_id);
    if (!rec) {
        g_audio_mutex.unlock();
        return -1;
    }
    ModulePin pin;  // disarm may wait for the disk; the module must outlive it
    g_audio_mutex.unlock();
    rec->set_node_id(node_id);
    return api_guard("engine_recording_set_record", -1, [&] {
        if (on) rec->arm();
        else rec->disarm();
        return 0;
    });
}

TOVRA_API int engine_recording_get_state(int node_id) {
    SpinGuard g(g_audio_mutex);
    AudioRecording* rec = find_recorder_locked(node_id);
    return rec ? rec->get_state() : -1;
}

// Passes on the codes of set_target(), with -1 for a node that is not a recorder. The pin is taken
// before the unlock, so the module cannot go away while the strings are checked and copied.
TOVRA_API int engine_recording_set_target(int node_id, const char* folder, const char* name) {
    g_audio_mutex.lock();
    AudioRecording* rec = find_recorder_locked(node_id);
    if (!rec) {
        g_audio_mutex.unlock();
        return -1;
    }
    ModulePin pin;
    g_audio_mutex.unlock();
    rec->set_node_id(node_id);
    return api_guard("engine_recording_set_target", -1, [&] { return rec->set_target(folder, name); });
}

TOVRA_DEFINE_CREATOR(AudioRecording) { return new AudioRecording(); }
