/*
 * Lists audio devices, opens an output or duplex stream on one of them and turns its callbacks
 * into process_audio blocks. A start tears down the previous stream, matches the requested name
 * against a live enumeration, opens and then starts. The device thread enters through
 * rtaudio_callback and reads the sample rate and input channel count that the start published. A
 * stop closes the stream but keeps its object, which the next start or release_audio_stream
 * deletes. In DAW mode a start opens no device and the callback writes silence.
 */
#include "io/audio_devices.h"

#include <RtAudio.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "api_guard.h"
#include "engine_globals.h"
#include "engine_log.h"
#include "io/name_copy.h"
#include "module.h"
#include "render/port_blocks.h"
#include "render/process_audio.h"
#include "render/render_owner.h"
#include "tovra_api.h"

namespace tovra {

// The two lists are filled once by build_device_cache and serve the count and name calls, so an
// index stays valid between those calls. Starting a stream and querying rates enumerate afresh
// instead.
std::vector<TovraAudioDevice> g_cached_outputs;
std::vector<TovraAudioDevice> g_cached_inputs;
bool g_devices_cached = false;
// Its address goes to the stream as user data, so it has to outlive every callback; the callback
// takes its sample rate from here.
TovraAudioState g_audio_state;

namespace {

constexpr unsigned kOutputChannels = 2;
constexpr unsigned kDefaultBufferFrames = 256;
// The stream's name: JACK names its client after it, so patchbays show the program.
constexpr const char* kStreamName = "SorvantaDuderev";

// Prebuilt and zero-padded, so the device thread copies it without string work.
constexpr char kStreamWarning[kRtLogTextBytes] = "RtAudio Warning: Stream underflow/overflow detected.";

// When the stream's callback last began (steady clock, ns), and how long a
// stop waits for a stream whose callbacks have ceased to close by itself.
std::atomic<int64_t> g_last_callback_ns{0};
// 100 ms without a new callback counts as ceased. At 48000 Hz a 256-frame buffer calls back about
// every 5.3 ms, so that is roughly 18 missed buffers.
constexpr int64_t kCallbacksCeasedNs = 100'000'000;
constexpr auto kSelfCloseWait = std::chrono::seconds(2);

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A JACK server that goes away shuts the client down: RtAudio then closes the
// stream on a thread of its own, after JACK has ended the process thread. A
// stop meanwhile would wait for a drain that thread can no longer signal
// (and block that close for good), so while no callback has begun for a
// while, a stop first gives that close its time.
bool still_running(AudioStream& dac) {
    const auto until = std::chrono::steady_clock::now() + kSelfCloseWait;
    while (dac.is_running()) {
        // Callbacks still arrive (or the close takes too long): an ordinary stop.
        if (steady_now_ns() - g_last_callback_ns.load(std::memory_order_relaxed) < kCallbacksCeasedNs) return true;
        if (std::chrono::steady_clock::now() >= until) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The stream ended by itself, so callers skip stop and go straight to the is_open check. True,
    // in contrast, asks for an ordinary stop, also when the two seconds ran out.
    return false;
}

AudioStream* g_dac = nullptr;  // kept after a stop, released by the next start

class RtAudioStream : public AudioStream {
public:
    explicit RtAudioStream(RtAudio::Api api) : dac_(api) { dac_.showWarnings(false); }

    AudioDeviceDesc device_info(unsigned id) override {
        const RtAudio::DeviceInfo info = dac_.getDeviceInfo(id);
        AudioDeviceDesc d;
        d.api = static_cast<int>(dac_.getCurrentApi());
        d.api_label = RtAudio::getApiDisplayName(dac_.getCurrentApi());
        d.id = id;
        d.name = info.name;
        d.outputs = info.outputChannels;
        d.inputs = info.inputChannels;
        d.sample_rates = info.sampleRates;
        return d;
    }
    unsigned device_count() { return dac_.getDeviceCount(); }
    unsigned default_output() override { return dac_.getDefaultOutputDevice(); }
    // Opens output and input on the same device id, with interleaved 32-bit float samples. Zero
    // input channels passes a null input description, which makes the stream output-only. RtAudio
    // may change *frames to the buffer size it really uses, so the caller must read it back after
    // the call.
    void open(unsigned device, unsigned in_channels, unsigned rate, unsigned* frames, AudioCallbackFn cb,
              void* user_data) override {
        RtAudio::StreamParameters out;
        out.deviceId = device;
        out.nChannels = kOutputChannels;
        out.firstChannel = 0;
        RtAudio::StreamParameters in;
        in.deviceId = device;
        in.nChannels = in_channels;
        in.firstChannel = 0;
        RtAudio::StreamOptions options;
        options.flags = RTAUDIO_SCHEDULE_REALTIME;
        options.priority = 90;
        options.numberOfBuffers = 0;
        options.streamName = kStreamName;
        dac_.openStream(&out, in_channels > 0 ? &in : nullptr, RTAUDIO_FLOAT32, rate, frames, cb, user_data,
                        &options, nullptr);
    }
    void start() override { dac_.startStream(); }
    void stop() override { dac_.stopStream(); }
    void close() override { dac_.closeStream(); }
    bool is_open() override { return dac_.isStreamOpen(); }
    bool is_running() override { return dac_.isStreamRunning(); }
    unsigned stream_rate() override { return dac_.getStreamSampleRate(); }

private:
    RtAudio dac_;
};

class RtAudioBackend : public AudioBackend {
public:
    // Probes each compiled API with its own RtAudio object. The inner try skips a single device
    // that fails, the outer one an API that can't be probed, so one broken driver doesn't hide the
    // remaining devices. Ids are counted per API from 0, so an id identifies a device only
    // together with the api stored beside it.
    std::vector<AudioDeviceDesc> enumerate() override {
        std::vector<AudioDeviceDesc> all;
        std::vector<RtAudio::Api> apis;
        RtAudio::getCompiledApi(apis);
        for (RtAudio::Api api : apis) {
            try {
                RtAudioStream probe(api);
                const unsigned n = probe.device_count();
                for (unsigned id = 0; id < n; ++id) {
                    try {
                        AudioDeviceDesc d = probe.device_info(id);
                        if (d.outputs == 0 && d.inputs == 0) continue;
                        all.push_back(std::move(d));
                    } catch (...) {
                    }
                }
            } catch (...) {
            }
        }
        return all;
    }
    // A negative api leaves the choice of API to RtAudio; start_stream passes -1 when no device
    // name matched.
    AudioStream* create(int api) override {
        return new RtAudioStream(api < 0 ? RtAudio::UNSPECIFIED : static_cast<RtAudio::Api>(api));
    }
};

AudioBackend* g_backend_override = nullptr;

// Not derived from std::exception, so start_stream catches it separately and logs the prepared
// text unchanged.
struct AudioFailure {
    std::string text;
};

// Stop and close have separate try blocks, so a stop that throws doesn't prevent the close. The
// object is deleted and the pointer cleared in either case, which makes a second call do nothing.
void teardown_stream() {
    if (!g_dac) return;
    try {
        if (still_running(*g_dac)) g_dac->stop();
    } catch (...) {
    }
    try {
        if (g_dac->is_open()) g_dac->close();
    } catch (...) {
    }
    delete g_dac;
    g_dac = nullptr;
    g_is_audio_running.store(false);
    // The rows stay resident for the blocks this stream ran: the next stream
    // pre-touches for its own blocks, DAW mode for every block size.
}

std::string interface_line(const char* text) { return std::string(kInterfacePrefix) + text; }

// Returns 1 when the stream runs and -2 on a handled failure. The old stream goes first, because
// g_dac holds a single stream and the device may still be in use by it. After a failed open or
// start the closed object stays in g_dac until the next teardown.
int start_stream(const std::string& requested, int sample_rate, int buffer_frames) {
    teardown_stream();

    // This shortened name serves the log line below; match_audio_device gets the full request and
    // does its own shortening.
    std::string target = requested;
    const size_t cut = target.rfind(" (");
    if (cut != std::string::npos) target.erase(cut);

    // Live devices, so a device connected after the cache was built is found.
    const std::vector<AudioDeviceDesc> devices = audio_backend().enumerate();
    // The names are in the same order as devices, so the returned index is valid for both.
    const int chosen = match_audio_device(audio_display_names(devices), requested);
    if (chosen < 0)
        log_line(2, "Audio device name match failed for '%s'; falling back to backend default.", target.c_str());

    try {
        g_dac = audio_backend().create(chosen >= 0 ? devices[static_cast<size_t>(chosen)].api : -1);
    } catch (...) {
        g_dac = nullptr;
    }
    if (!g_dac) {
        engine_log("Audio API Initialization Failed.", 3);
        return -2;
    }

    g_audio_state.channels = 2;
    g_audio_state.sample_rate = static_cast<float>(sample_rate);
    unsigned frames = buffer_frames > 0 ? static_cast<unsigned>(buffer_frames) : kDefaultBufferFrames;

    try {
        // Without a match the default output of the API that RtAudio chose is used.
        const unsigned device = chosen >= 0 ? devices[static_cast<size_t>(chosen)].id : g_dac->default_output();
        unsigned inputs = 0;
        // Input is optional: a device that can't be queried is opened for output alone, and more
        // than two input channels are reduced to 2, the number of staging channels the callback
        // fills.
        try {
            const unsigned n = g_dac->device_info(device).inputs;
            inputs = n > 2 ? 2 : n;
        } catch (...) {
            engine_log(
                "Audio Input: getDeviceInfo failed for target device; opening stream output-only, AudioInput will emit "
                "silence.",
                2);
            inputs = 0;
        }

        bool opened = false;
        std::string error;
        try {
            g_dac->open(device, inputs, static_cast<unsigned>(sample_rate), &frames, &rtaudio_callback, &g_audio_state);
            opened = true;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // A device may refuse duplex yet accept plain output, so the open is repeated without
        // input. If that fails too, error holds the message of the second attempt. inputs is
        // zeroed first, so the count published later agrees with the stream that was really
        // opened.
        if (!opened && inputs > 0) {
            log_line(2, "Audio Input: duplex openStream failed (%s); retrying output-only.", error.c_str());
            inputs = 0;
            try {
                g_dac->open(device, 0, static_cast<unsigned>(sample_rate), &frames, &rtaudio_callback, &g_audio_state);
                opened = true;
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        if (!opened) {
            g_audio_input_channels_active.store(0);
            throw AudioFailure{"\n=== AUDIO REJECTION ===\n" + error + "\n======================\n"};
        }

        // The device may run at another rate than the one requested, so the actual rate replaces
        // it before start, while this stream has no callback reading it yet. The block size below
        // likewise uses the frames value that open may have changed.
        g_audio_state.sample_rate = static_cast<float>(g_dac->stream_rate());
        // The device's callbacks are cut into blocks of at most 4096 frames.
        set_render_block_frames(static_cast<int>(frames));
        engine_panic();

        try {
            // A stream counts as calling back from its start.
            g_last_callback_ns.store(steady_now_ns(), std::memory_order_relaxed);
            g_dac->start();
        } catch (const std::exception& e) {
            g_audio_input_channels_active.store(0);
            throw AudioFailure{"\n=== AUDIO START ERROR ===\n" + std::string(e.what()) + "\n========================\n"};
        }

        // Published with release once the start has succeeded; the callback loads it with acquire
        // and picks the input layout from it.
        g_audio_input_channels_active.store(static_cast<int>(inputs), std::memory_order_release);
        g_is_audio_running.store(true);
        engine_log(interface_line("Audio stream started successfully.").c_str(), 1);
        return 1;
    } catch (const AudioFailure& f) {
        try {
            if (g_dac->is_open()) g_dac->close();
        } catch (...) {
        }
        engine_log(f.text.c_str(), 3);
    } catch (const std::exception& e) {
        try {
            if (g_dac->is_open()) g_dac->close();
        } catch (...) {
        }
        // An exception with an empty message gets a generic text, so the log line is never blank.
        engine_log(e.what()[0] ? e.what() : "Audio Stream Connection Failed: Unknown Hardware Exception.", 3);
    } catch (...) {
        try {
            if (g_dac->is_open()) g_dac->close();
        } catch (...) {
        }
        engine_log("Audio Stream Connection Failed: Unknown Hardware Exception.", 3);
    }
    return -2;
}

// An index outside the list yields an empty name rather than an error. A null buffer or a length
// below 1 leaves everything untouched.
void copy_device_name(const std::vector<TovraAudioDevice>& list, int index, char* buffer, int length) {
    if (!buffer || length < 1) return;
    const char* name = (index >= 0 && index < static_cast<int>(list.size())) ? list[index].name.c_str() : "";
    copy_name_out(name, buffer, length);
}

}  // namespace

AudioBackend& audio_backend() {
    static RtAudioBackend real;
    return g_backend_override ? *g_backend_override : real;
}

// Dropping the cached lists makes the next count or name call enumerate through the new backend.
// The override is not owned here; null brings the real backend back.
void set_audio_backend_for_testing(AudioBackend* backend) {
    g_backend_override = backend;
    g_cached_outputs.clear();
    g_cached_inputs.clear();
    g_devices_cached = false;
}

// Builds one name per device, in the same order, as "label: name" or the bare name when the label
// is empty. Equal names are numbered by counting the earlier ones: three devices called "X" become
// "X", "X #2" and "X #3". The first keeps its plain name, and the suffix depends on enumeration
// order.
std::vector<std::string> audio_display_names(const std::vector<AudioDeviceDesc>& devices) {
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const AudioDeviceDesc& d : devices) {
        const std::string base = d.api_label.empty() ? d.name : d.api_label + ": " + d.name;
        int repeat = 1;
        for (const AudioDeviceDesc& e : devices) {
            if (&e == &d) break;
            const std::string other = e.api_label.empty() ? e.name : e.api_label + ": " + e.name;
            if (other == base) ++repeat;
        }
        names.push_back(repeat > 1 ? base + " #" + std::to_string(repeat) : base);
    }
    return names;
}

// Tries three passes from strict to loose, so an exact name wins over a partial one wherever it
// stands in the list. "Card (stereo)" is first sought as it is, then as "Card", then as a
// substring in either direction. Within a pass the first hit wins, and a target that is empty
// after the cut takes the first device. -1 means no match.
int match_audio_device(const std::vector<std::string>& names, const std::string& requested) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == requested) return static_cast<int>(i);
    std::string target = requested;
    const size_t cut = target.rfind(" (");
    if (cut != std::string::npos) target.erase(cut);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == target) return static_cast<int>(i);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (target.empty() || n.find(target) != std::string::npos || target.find(n) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

void build_device_cache() {
    if (g_devices_cached) return;
    try {
        const std::vector<AudioDeviceDesc> devices = audio_backend().enumerate();
        const std::vector<std::string> names = audio_display_names(devices);
        for (size_t i = 0; i < devices.size(); ++i) {
            // A device with both directions goes into both lists under the same name, so its index
            // may differ between the output and input calls.
            const TovraAudioDevice entry{devices[i].id, names[i], devices[i].api};
            if (devices[i].outputs > 0) g_cached_outputs.push_back(entry);
            if (devices[i].inputs > 0) g_cached_inputs.push_back(entry);
        }
    } catch (...) {
    }
    // Set even when the enumeration threw: the lists then keep what they have, and later calls
    // don't probe the hardware again.
    g_devices_cached = true;
}

namespace {

// Runs on the device thread. The turn is held until the function returns, covering every block of
// the buffer. If it is refused, or DAW mode is on, the buffer must still be filled with zeros,
// since the device plays whatever it contains.
void render_device_block(float* out, const float* in, unsigned frames, unsigned status, const TovraAudioState* state) {
    RenderTurn turn(RenderSource::Device);
    if (!turn || g_daw_mode.load(std::memory_order_relaxed)) {
        if (out) std::memset(out, 0, sizeof(float) * 2 * frames);
        return;
    }
    // The warning goes through the lock-free ring, because the log callback may do work that is
    // unsuitable for the audio thread.
    if (status != 0) rt_log_push(kStreamWarning, 2);
    if (frames < 1 || !out) return;
    // Cuts the device buffer into blocks the engine can take. With a limit of 4096, 10000 frames
    // give blocks of 4096, 4096 and 1808; the third starts at frame 8192, which is float 16384 of
    // the interleaved stereo output.
    for (unsigned o = 0; o < frames; o += kMaxFrames) {
        const unsigned n = frames - o < static_cast<unsigned>(kMaxFrames) ? frames - o : kMaxFrames;
        if (in) {
            // Two channels arrive interleaved and are split into the two staging rows; a mono
            // input is copied to both. With a count of 0 the staging rows are left as they are.
            const int channels = g_audio_input_channels_active.load(std::memory_order_acquire);
            if (channels >= 2) {
                const float* src = in + 2 * static_cast<size_t>(o);
                for (unsigned i = 0; i < n; ++i) {
                    g_audio_input_staging[0][i] = src[2 * i];
                    g_audio_input_staging[1][i] = src[2 * i + 1];
                }
            } else if (channels == 1) {
                const float* src = in + o;
                std::memcpy(g_audio_input_staging[0], src, sizeof(float) * n);
                std::memcpy(g_audio_input_staging[1], src, sizeof(float) * n);
            }
        }
        process_audio(out + 2 * static_cast<size_t>(o), 2, static_cast<int>(n), state->sample_rate);
    }
}

}  // namespace

// JACK ends its process thread with an asynchronous cancellation when the
// server goes away. Taken in the middle of a block (in a destructor, or in a
// function that may not throw) the cancellation would end the whole program,
// so the block runs with cancellation held off and a pending one is taken on
// the way out, where nothing of ours is half done. Holding it off is a flag in
// the thread's own state: no system call, no lock.
int rtaudio_callback(void* output, void* input, unsigned frames, double, unsigned status, void* user_data) {
    int cancellation = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancellation);
    g_last_callback_ns.store(steady_now_ns(), std::memory_order_relaxed);
    render_device_block(static_cast<float*>(output), static_cast<const float*>(input), frames, status,
                        static_cast<const TovraAudioState*>(user_data));
    // Puts back the state the thread had on entry instead of forcing cancellation on. The 0
    // returned afterwards tells RtAudio to keep the stream going.
    pthread_setcancelstate(cancellation, nullptr);
    return 0;
}

// The input count is cleared first, so a callback still running during the teardown stops reading
// device input at its next block.
void release_audio_stream() {
    g_audio_input_channels_active.store(0);
    teardown_stream();
}

}  // namespace tovra

using namespace tovra;

TOVRA_API int engine_get_audio_output_count(void) {
    return api_guard("engine_get_audio_output_count", 0, [] {
        build_device_cache();
        return static_cast<int>(g_cached_outputs.size());
    });
}

TOVRA_API void engine_get_audio_output_name(int index, char* buffer, int length) {
    api_guard("engine_get_audio_output_name", [&] {
        build_device_cache();
        copy_device_name(g_cached_outputs, index, buffer, length);
    });
}

TOVRA_API int engine_get_audio_input_count(void) {
    return api_guard("engine_get_audio_input_count", 0, [] {
        build_device_cache();
        return static_cast<int>(g_cached_inputs.size());
    });
}

TOVRA_API void engine_get_audio_input_name(int index, char* buffer, int length) {
    api_guard("engine_get_audio_input_name", [&] {
        build_device_cache();
        copy_device_name(g_cached_inputs, index, buffer, length);
    });
}

// Returns how many rates the device offers, which may exceed what was written: with 10 offered and
// a capacity of 4, four are stored and 10 is returned. A null rates pointer therefore just asks
// for the count. -1 stands for a missing name, no matching device or a failed enumeration.
TOVRA_API int engine_get_audio_output_rates(const char* device_name, int* rates, int capacity) {
    if (!device_name || !device_name[0]) return -1;
    try {
        const std::vector<AudioDeviceDesc> devices = audio_backend().enumerate();
        const int chosen = match_audio_device(audio_display_names(devices), device_name);
        if (chosen < 0) return -1;
        const std::vector<unsigned>& offered = devices[static_cast<size_t>(chosen)].sample_rates;
        for (size_t i = 0; rates && i < offered.size() && static_cast<int>(i) < capacity; ++i)
            rates[i] = static_cast<int>(offered[i]);
        return static_cast<int>(offered.size());
    } catch (...) {
        return -1;
    }
}

// Returns 1 on success, -1 for a null or empty device name and -2 when the stream can't be opened
// or started. In DAW mode it records the sample rate and marks audio as running without touching a
// device.
TOVRA_API int engine_start_audio(const char* device_name, int sample_rate, int buffer_frames) {
    if (!device_name || !device_name[0]) return -1;
    return api_guard("engine_start_audio", -2, [&] {
        if (g_daw_mode.load()) {
            const std::string line =
                interface_line("DAW mode active \xE2\x80\x94 engine engaged via IPC, no local audio device opened.");
            g_audio_state.channels = 2;
            g_audio_state.sample_rate = static_cast<float>(sample_rate);
            g_is_audio_running.store(true);
            engine_log(line.c_str(), 1);
            return 1;
        }
        // A throw tears the half-opened stream down again.
        try {
            return start_stream(device_name, sample_rate, buffer_frames);
        } catch (...) {
            teardown_stream();
            throw;
        }
    });
}

// Does nothing more than clear the input count when audio isn't running or no stream object
// exists. The running flag is cleared even if stopping throws, and g_dac is kept for the next
// start to delete.
TOVRA_API void engine_stop_audio(void) {
    g_audio_input_channels_active.store(0);
    if (!g_is_audio_running.load() || !g_dac) return;
    try {
        if (still_running(*g_dac)) g_dac->stop();
        if (g_dac->is_open()) g_dac->close();
    } catch (const std::exception& e) {
        log_line(3, "RtAudio Stop Error: %s", e.what()[0] ? e.what() : "Unknown");
    } catch (...) {
        engine_log("RtAudio Stop Error: Unknown", 3);
    }
    g_is_audio_running.store(false);
    engine_log(interface_line("RtAudio stream stopped.").c_str(), 1);
}
