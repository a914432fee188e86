/*
 * Defines the shared engine values with their starting settings, and hands out noise seeds built
 * from a call counter and a per-process random salt.
 */
#include "engine_globals.h"

#include <mutex>
#include <random>

namespace tovra {

std::atomic<float> global_bpm{120.0f};
std::atomic<bool> g_transport_playing{false};
std::atomic<double> g_transport_beat_position{0.0};
std::atomic<int> current_polyphony{8};
std::atomic<float> master_volume{0.8f};
std::atomic<float> master_pan{0.5f};
std::atomic<float*> g_wire_levels{nullptr};
std::atomic<bool> g_daw_mode{false};
std::atomic<bool> g_engine_power_on{false};
std::atomic<bool> g_is_audio_running{false};
float g_audio_input_staging[2][kMaxFrames] = {};
std::atomic<int> g_audio_input_channels_active{0};
std::atomic<float> g_cpu_load{0.0f};
std::atomic<bool> g_midi_activity{false};

uint32_t next_engine_seed() {
    static const uint32_t salt = [] {
        std::random_device rd;
        return static_cast<uint32_t>(rd());
    }();
    static std::atomic<uint32_t> counter{0};
    const uint32_t c = counter.fetch_add(1, std::memory_order_relaxed);
    // The odd multiplier maps each 32-bit count to a different value, and the xor keeps them
    // different, so seeds repeat only after the counter wraps.
    return (c * 0x9E3779B1u + 0x9E3779B9u) ^ salt;
}

}  // namespace tovra
