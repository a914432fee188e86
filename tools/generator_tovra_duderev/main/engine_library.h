// The engine library loaded at run time and the functions bound from it by
// name. A function the library does not export stays null and disables only
// its own feature; every caller tests the pointer (or its feature flag).
//
// A test may build an EngineLibrary by hand (no handle) and point any member
// at a function of its own.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace duderev {

// The engine's log callback: text (UTF-8) and level (0/1 info, 2 warning, 3 error).
using LOG_FUNC_TYPE = void (*)(const char* text, int level);

// One play head or grain of a sample player, as engine_get_sample reports it.
struct DisplayHead {
    float pos;        // 0..1 across the sample
    float amp;        // strength 0..1 (a grain's opacity)
    int32_t kind;     // 1 a grain, anything else a play head
    int32_t reverse;  // non-zero while the head moves backwards
};
static_assert(sizeof(DisplayHead) == 16, "DisplayHead is a 16-byte record");

// The engine reports at most this many heads per module.
inline constexpr int DISPLAY_HEAD_MAX = 144;
// Entries of the wire-level array, indexed by node id.
inline constexpr int WIRE_LEVEL_COUNT = 8192;
// Name getters fill a caller buffer of this size.
inline constexpr int ENGINE_NAME_BUFFER = 256;
// Folder of the engine library inside the resources, and its file name.
inline constexpr const char* ASSET_ENGINE_CORE = "assets/files/duderev/core";
QString engine_library_file_name();  // "libtovra_engine.so" here

static_assert(sizeof(std::atomic<float>) == sizeof(float) && alignof(std::atomic<float>) == alignof(float),
              "the wire-level array is shared with the engine as plain floats");
static_assert(std::atomic<float>::is_always_lock_free, "wire levels must be lock-free");

struct EngineLibrary {
    void* handle = nullptr;  // dlopen handle; never closed
    QString path;

    // Lifecycle and log
    void (*engine_set_logger)(LOG_FUNC_TYPE callback) = nullptr;
    void (*engine_init)() = nullptr;
    void (*engine_drain_rt_log)() = nullptr;
    void (*engine_set_power)(int on) = nullptr;
    void (*engine_panic)() = nullptr;
    float (*engine_get_cpu_load)() = nullptr;

    // Graph
    void (*engine_begin_graph_update)() = nullptr;
    void (*engine_mark_graph_published)() = nullptr;
    void (*engine_add_node)(int node_id, int type_id) = nullptr;
    void (*engine_remove_node)(int node_id) = nullptr;
    void (*engine_clear_all_nodes)() = nullptr;
    void (*engine_set_node_ports)(int node_id, int inputs, int outputs) = nullptr;
    void (*engine_set_node_non_signal_in_mask)(int node_id, uint32_t mask) = nullptr;
    void (*engine_set_node_flags)(int node_id, int anchor, int tail, int passive) = nullptr;
    void (*engine_add_wire)(int src, int src_port, int dst, int dst_port, int kind) = nullptr;
    void (*engine_clear_wires)() = nullptr;
    void (*engine_announce_wire_removal)(int src, int src_port, int dst, int dst_port, int kind) = nullptr;
    void (*engine_set_exec_order)(const int* ids, int count) = nullptr;  // null ids when empty

    // Parameters and sequences
    void (*engine_set_param)(int node_id, int index, float value) = nullptr;
    void (*engine_set_param_string)(int node_id, int index, const char* text) = nullptr;
    void (*engine_set_poly)(int node_id, int poly) = nullptr;
    void (*engine_set_max_polyphony)(int voices) = nullptr;
    int (*engine_get_max_voices)() = nullptr;
    void (*engine_update_sequence)(int node_id, const float* data, int count) = nullptr;
    void (*engine_send_raw_midi)(int node_id, uint8_t status, uint8_t data1, uint8_t data2) = nullptr;

    // Global transport and levels
    void (*engine_set_master_volume)(float value) = nullptr;
    void (*engine_set_bpm)(float value) = nullptr;
    float (*engine_get_bpm)() = nullptr;
    void (*engine_set_wire_levels_ptr)(float* levels) = nullptr;
    void (*engine_transport_play)(int playing) = nullptr;
    void (*engine_transport_rewind)() = nullptr;
    double (*engine_get_transport_beat)() = nullptr;
    int (*engine_get_transport_playing)() = nullptr;

    // Audio devices
    int (*engine_get_audio_output_count)() = nullptr;
    void (*engine_get_audio_output_name)(int index, char* buffer, int length) = nullptr;
    // The rates a named output offers: their count (the first `capacity` written), -1 for no such device.
    int (*engine_get_audio_output_rates)(const char* device_name, int* rates, int capacity) = nullptr;
    int (*engine_start_audio)(const char* device_name, int sample_rate, int buffer_frames) = nullptr;
    void (*engine_stop_audio)() = nullptr;

    // MIDI ports
    int (*engine_get_midi_input_count)() = nullptr;
    void (*engine_get_midi_input_name)(int index, char* buffer, int length) = nullptr;
    int (*engine_set_node_midi_port)(int node_id, int port_index) = nullptr;
    void (*engine_close_midi_input)() = nullptr;
    int (*engine_get_midi_output_count)() = nullptr;
    void (*engine_get_midi_output_name)(int index, char* buffer, int length) = nullptr;
    int (*engine_set_node_midi_output_port)(int node_id, int port_index) = nullptr;
    void (*engine_close_midi_output)() = nullptr;

    // Samples
    void (*engine_set_resource_path)(const char* path) = nullptr;
    int (*engine_load_sample)(int node_id, const char* path) = nullptr;
    int (*engine_load_sample_rooted)(int node_id, const char* root, const char* path) = nullptr;
    int (*engine_evict_unused_samples)() = nullptr;

    // Module queries and module controls
    // The flag bits of a module type, or -1 when the engine cannot build that type.
    int (*engine_get_node_flags)(int type_id) = nullptr;
    int (*engine_get_stream_connected)(int node_id) = nullptr;
    int (*engine_stream_set_power)(int node_id, int on) = nullptr;
    int (*engine_rtl_set_power)(int node_id, int on) = nullptr;
    int (*engine_rtl_get_connected)(int node_id) = nullptr;
    int (*engine_rtl_get_powered)(int node_id) = nullptr;
    double (*engine_rtl_get_center_freq)(int node_id) = nullptr;
    double (*engine_rtl_get_bandwidth)(int node_id) = nullptr;
    int (*engine_rtl_resolve_source)(int node_id) = nullptr;
    int (*engine_recording_set_record)(int node_id, int on) = nullptr;
    int (*engine_recording_get_state)(int node_id) = nullptr;
    int (*engine_recording_set_target)(int node_id, const char* folder, const char* name) = nullptr;
    void (*engine_get_vu)(int node_id, float* peak_left, float* peak_right, float* rms_left,
                          float* rms_right) = nullptr;
    void (*engine_get_scope)(int node_id, float* left, float* right, int* write_pos, int* trigger) = nullptr;
    void (*engine_get_probe_values)(int node_id, int voice, float* current, float* peak) = nullptr;
    void (*engine_get_range_analyzer)(int node_id, int voice, float* minimum, float* maximum, float* dc,
                                      int* error) = nullptr;
    void (*engine_get_pulse_sniffer)(int node_id, int voice, int* count, float* gate) = nullptr;
    void (*engine_get_tuner_freq)(int node_id, int channel, float* hertz) = nullptr;
    void (*engine_get_seq_ui_state)(int node_id, double* playhead, int* advancing, int* active_pattern) = nullptr;
    int (*engine_get_rava_state)(int node_id, float* ball_x, float* ball_y, float* red_x, float* blue_x,
                                 int* red_score, int* blue_score, int* state) = nullptr;
    void (*engine_get_spectrum)(int node_id, int quality, float* left, float* right) = nullptr;
    void (*engine_get_stripchart)(int node_id, float* buffer, int* write_pos) = nullptr;
    void (*engine_get_goniometer)(int node_id, float* left, float* right, int* write_pos) = nullptr;
    void (*engine_get_wavetable)(int node_id, float* table, float* positions, int* frame_count, int* frame_size,
                                 float* static_position, float* modulation_depth) = nullptr;
    int (*engine_tlwt_export)(int node_id, const char* path) = nullptr;
    void (*engine_get_sample)(int display_node, int known_version, float* env_min, float* env_max,
                              int env_capacity, int* env_length, int* loop_start, int* loop_end, int* has_loop,
                              int* total_frames, int* version, int* sampler_type, DisplayHead* heads,
                              int head_capacity, int* head_count, float* left_min, float* left_max,
                              float* right_min, float* right_max, int* channels) = nullptr;
    int (*engine_get_monitor_events)(int node_id, uint8_t* status, uint8_t* data1, uint8_t* data2,
                                     int maximum) = nullptr;
    int (*engine_get_osc_monitor_events)(int node_id, char* buffer, int maximum_lines) = nullptr;
    int (*engine_osc_sync)(int node_id) = nullptr;
    void (*engine_osc_housekeeping)() = nullptr;

    // Scripts
    int (*engine_compile_script)(int node_id, const char* memory_list, const char* macro_list,
                                 const char* init_code, const char* process_code, char* error,
                                 int error_length) = nullptr;
    int (*engine_script_mute_state)(int node_id) = nullptr;
    int (*engine_compile_midi_script)(int node_id, const char* macro_list, const char* code, char* error,
                                      int error_length) = nullptr;
    int (*engine_poll_midi_script_log)(int node_id, char* buffer, int length) = nullptr;
    void (*engine_gc_midi_script)(int node_id, int steps) = nullptr;

    // DAW bridge and host automation
    void (*engine_start_ipc_server)() = nullptr;
    void (*engine_stop_ipc_server)() = nullptr;
    void (*engine_shutdown_ipc_memory)() = nullptr;
    void (*engine_set_daw_mode)(int on) = nullptr;
    int64_t (*engine_get_ipc_heartbeat)() = nullptr;
    int (*engine_get_render_state)() = nullptr;
    void (*engine_publish_slot_name)(int slot, const char* name) = nullptr;
    void (*engine_clear_slot_name)(int slot) = nullptr;
    void (*engine_publish_finish)() = nullptr;
    float (*engine_publish_param_value)(int slot, float value) = nullptr;
    void (*engine_set_slot_target)(int slot, int node_id, int param, float min, float max, int cubic) = nullptr;
    void (*engine_clear_slot_target)(int slot) = nullptr;
    int (*engine_drain_applied_automation)(int* slots, float* values, int* sources, int max) = nullptr;
    void (*engine_set_slot_user_grabbed)(int slot, int grabbed) = nullptr;

    // Opens the library at `path` (resolving every symbol now). Throws
    // std::runtime_error with the loader's message when it cannot be opened.
    // Nothing is bound yet.
    static std::unique_ptr<EngineLibrary> load(const QString& path);

    // Looks `name` up in the opened library. When exported, stores the address
    // in `slot` and returns true; otherwise leaves `slot` alone and returns
    // false. Logs nothing. Without a handle nothing is ever bound.
    template <typename Fn>
    bool _bind_engine_func(const char* name, Fn& slot) {
        static_assert(std::is_pointer<Fn>::value && std::is_function<std::remove_pointer_t<Fn>>::value,
                      "bind into a function pointer");
        void* address = lookup(name);
        if (!address) return false;
        slot = reinterpret_cast<Fn>(address);
        return true;
    }
    void* lookup(const char* name) const;  // null when not exported

    // The binding groups, in the order start-up runs them:
    // 1. graph, scripts, parameters, sequences and transport;
    void bind_first_group();
    // 2. resource path, audio start/stop, panic, power, bridge, host automation, rt-log drain;
    void bind_second_group();
    // engine_set_logger and engine_init (bound only; the caller installs/calls them);
    void bind_logger_and_init();
    // 3. everything else (devices, MIDI ports, module queries, samples, displays, OSC).
    void bind_third_group();
    // All of the above in order, with no start-up steps between them.
    void bind_all();
};

// Binds engine_set_wire_levels_ptr and, when exported, hands it `levels`
// (WIRE_LEVEL_COUNT entries, owned by the caller for the engine's lifetime).
// The one registration of the array; returns true when it was registered.
bool register_wire_levels(EngineLibrary& lib, std::atomic<float>* levels);

// The WARN lines for missing host-automation publishing functions, in the
// order they are logged (empty when both are bound).
QStringList host_automation_warnings(const EngineLibrary& lib);

// Decodes a name getter's buffer up to the first NUL (or `size` bytes) as
// UTF-8; undecodable bytes become U+FFFD.
QString engine_text(const char* buffer, int size);

// Sets the tool's feature flags from what `lib` has bound (all false when
// `lib` is null).
template <typename Tool>
void apply_engine_feature_flags(Tool& tool, const EngineLibrary* lib) {
    auto has = [lib](auto member) { return lib != nullptr && lib->*member != nullptr; };
    tool._has_get_cpu = has(&EngineLibrary::engine_get_cpu_load);
    tool._has_get_vu = has(&EngineLibrary::engine_get_vu);
    tool._has_get_scope = has(&EngineLibrary::engine_get_scope);
    tool._has_get_probe = has(&EngineLibrary::engine_get_probe_values);
    tool._has_get_range = has(&EngineLibrary::engine_get_range_analyzer);
    tool._has_get_pulse = has(&EngineLibrary::engine_get_pulse_sniffer);
    tool._has_get_tuner = has(&EngineLibrary::engine_get_tuner_freq);
    tool._has_get_seq_ui_state = has(&EngineLibrary::engine_get_seq_ui_state);
    tool._has_rava_state = has(&EngineLibrary::engine_get_rava_state);
    tool._has_get_spectrum = has(&EngineLibrary::engine_get_spectrum);
    tool._has_rtl_center_freq = has(&EngineLibrary::engine_rtl_get_center_freq);
    tool._has_rtl_bandwidth = has(&EngineLibrary::engine_rtl_get_bandwidth);
    tool._has_get_stripchart = has(&EngineLibrary::engine_get_stripchart);
    tool._has_get_goniometer = has(&EngineLibrary::engine_get_goniometer);
    tool._has_rtl_resolve_source = has(&EngineLibrary::engine_rtl_resolve_source);
    tool._has_load_sample_rooted = has(&EngineLibrary::engine_load_sample_rooted);
    tool._has_evict_unused_samples = has(&EngineLibrary::engine_evict_unused_samples);
    tool._has_get_max_voices = has(&EngineLibrary::engine_get_max_voices);
    tool._has_get_sample = has(&EngineLibrary::engine_get_sample);
}

}  // namespace duderev
