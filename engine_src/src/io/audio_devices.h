// Audio device I/O: the device lists, one duplex or output-only stream on the
// chosen device, and the device callback that feeds the block render. Every
// function runs on the application thread unless its comment names another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovra {

// One device as a backend reports it.
struct AudioDeviceDesc {
    int api = -1;           // the backend API it belongs to
    std::string api_label;  // shown before the name ("JACK", "ALSA", ...)
    unsigned id = 0;        // the device id inside its API
    std::string name;       // the backend's own name
    unsigned outputs = 0;
    unsigned inputs = 0;
    std::vector<unsigned> sample_rates;  // the rates the device can run at (a JACK server: its own one)
};

using AudioCallbackFn = int (*)(void* output, void* input, unsigned frames, double stream_time, unsigned status,
                                void* user_data);

// One backend object: at most one stream on one device of one API.
// Every call may throw std::exception with the backend's text.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual AudioDeviceDesc device_info(unsigned id) = 0;
    virtual unsigned default_output() = 0;
    // 32-bit float interleaved; 2 output channels and in_channels input
    // channels (0 = output only) from channel 0 of the same device.
    virtual void open(unsigned device, unsigned in_channels, unsigned rate, unsigned* frames, AudioCallbackFn cb,
                      void* user_data) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
    virtual bool is_open() = 0;
    virtual bool is_running() = 0;
    virtual unsigned stream_rate() = 0;
};

// The audio system behind the lists (RtAudio over every API that starts; a
// fake in tests).
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Every device of every available API, in API order then id order.
    virtual std::vector<AudioDeviceDesc> enumerate() = 0;
    // A new backend object for one API; -1 = the backend's default API. May throw.
    virtual AudioStream* create(int api) = 0;
};

AudioBackend& audio_backend();
// Tests: replaces the backend (null restores RtAudio) and forgets the device
// cache. Stop audio first.
void set_audio_backend_for_testing(AudioBackend* backend);

// A cache entry: the device id and the name shown in the Audio menu.
struct TovraAudioDevice {
    unsigned id = 0;
    std::string name;
    int api = -1;
};

extern std::vector<TovraAudioDevice> g_cached_outputs;
extern std::vector<TovraAudioDevice> g_cached_inputs;
extern bool g_devices_cached;

// The user data of the device callback.
struct TovraAudioState {
    int32_t channels = 2;
    float sample_rate = 48000.0f;
};

extern TovraAudioState g_audio_state;

// The shown names: "<API>: <name>", with " #2", " #3" ... on repeats, so
// every device of every API has its own name.
std::vector<std::string> audio_display_names(const std::vector<AudioDeviceDesc>& devices);
// The device a requested name opens: an exact name first; else the name cut
// before its last " (", exact and then as a part of a device name or the
// other way round; the first in order wins. -1 for no match.
int match_audio_device(const std::vector<std::string>& names, const std::string& requested);

void build_device_cache();
// Device callback thread.
int rtaudio_callback(void* output, void* input, unsigned frames, double stream_time, unsigned status, void* user_data);
// Stops, closes and releases the current stream object (entering DAW mode).
void release_audio_stream();

}  // namespace tovra
