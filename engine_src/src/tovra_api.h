// The engine's flat C interface. Every function is called from the
// application thread unless its comment names another.
#pragma once

#include <stdint.h>

#define TOVRA_API extern "C" __attribute__((visibility("default")))

typedef void (*tovra_log_callback)(const char* message, int level);

// Lifecycle and log
TOVRA_API void engine_set_logger(tovra_log_callback callback);
TOVRA_API void engine_log(const char* message, int level);  // any thread
TOVRA_API void engine_drain_rt_log(void);
TOVRA_API void engine_init(void);

// Graph
TOVRA_API void engine_begin_graph_update(void);
TOVRA_API void engine_add_node(int node_id, int type_id);
TOVRA_API void engine_remove_node(int node_id);
TOVRA_API void engine_clear_all_nodes(void);
TOVRA_API void engine_announce_wire_removal(int src, int src_port, int dst, int dst_port, int kind);
TOVRA_API void engine_clear_wires(void);
TOVRA_API void engine_add_wire(int src, int src_port, int dst, int dst_port, int kind);
TOVRA_API void engine_set_exec_order(const int* ids, int count);
TOVRA_API void engine_set_node_flags(int node_id, int anchor, int tail, int passive);
TOVRA_API void engine_set_node_non_signal_in_mask(int node_id, uint32_t mask);
TOVRA_API void engine_set_node_ports(int node_id, int inputs, int outputs);
TOVRA_API void engine_mark_graph_published(void);
TOVRA_API void engine_lock_graph(void);
TOVRA_API void engine_unlock_graph(void);

// Parameters, polyphony, raw MIDI and sequences
TOVRA_API void engine_set_param(int node_id, int index, float value);
TOVRA_API void engine_set_param_string(int node_id, int index, const char* text);
TOVRA_API void engine_set_poly(int node_id, int poly);
TOVRA_API void engine_set_max_polyphony(int voices);
TOVRA_API void engine_send_raw_midi(int node_id, uint8_t status, uint8_t data1, uint8_t data2);
TOVRA_API void engine_update_sequence(int node_id, const float* data, int count);

// Render resets
TOVRA_API void engine_panic(void);
TOVRA_API void engine_render_canonicalize(void);

// Transport, tempo and global levels
TOVRA_API void engine_set_master_volume(float value);
TOVRA_API void engine_set_master_pan(float value);
TOVRA_API void engine_set_bpm(float value);
TOVRA_API float engine_get_bpm(void);
TOVRA_API void engine_set_wire_levels_ptr(float* levels);
TOVRA_API void engine_transport_play(int playing);
TOVRA_API void engine_transport_rewind(void);
TOVRA_API double engine_get_transport_beat(void);
TOVRA_API int engine_get_transport_playing(void);
TOVRA_API float engine_get_cpu_load(void);
// Blocks so far whose render (device callback or bridge service) had to wait
// for a lock; 0 in a healthy run.
TOVRA_API uint64_t engine_get_lock_delayed_blocks(void);
TOVRA_API int engine_check_midi_activity(void);
TOVRA_API int engine_get_max_voices(void);
TOVRA_API void engine_set_power(int on);

// Factory queries
TOVRA_API int engine_get_factory_scan_max(void);
TOVRA_API int engine_get_node_flags(int type_id);

// Samples: resolution, loading, eviction and the sample display
// A play head (kind 0) or grain mark (kind 1) of a sample player.
typedef struct TovraDisplayHead {
    float pos;        // 0..1 across the sample
    float amp;        // drawing strength 0..1
    int32_t kind;     // 0 play head, 1 grain
    int32_t reverse;  // 1 when the head moves backwards
} TovraDisplayHead;
TOVRA_API void engine_set_resource_path(const char* path);
TOVRA_API int engine_load_sample(int node_id, const char* path);
TOVRA_API int engine_load_sample_rooted(int node_id, const char* root, const char* path);
TOVRA_API int engine_evict_unused_samples(void);
TOVRA_API void engine_get_sample(int display_node, int known_version, float* overview_min, float* overview_max,
                                 int capacity, int* bins, int* loop_start, int* loop_end, int* has_loop, int* frames,
                                 int* version, int* sampler_type, TovraDisplayHead* heads, int heads_capacity,
                                 int* head_count, float* left_min, float* left_max, float* right_min, float* right_max,
                                 int* channels);

// Recording
// 0 when done; -1 missing node or another type; -2 arming refused in DAW mode.
TOVRA_API int engine_recording_set_record(int node_id, int on);
// 0 idle, 1 armed, 2 recording, 3 a take is open but its file could not be
// created; -1 missing node or another type.
TOVRA_API int engine_recording_get_state(int node_id);
// 0 when set; -1 missing node or another type; -3 while armed or recording;
// -4 a take name that is not a plain file name (separators, "..", control characters).
TOVRA_API int engine_recording_set_target(int node_id, const char* folder, const char* name);

// ---- Devices, MIDI ports, controllers and module queries ----

// Audio devices
TOVRA_API int engine_get_audio_output_count(void);
TOVRA_API void engine_get_audio_output_name(int index, char* buffer, int length);
TOVRA_API int engine_get_audio_input_count(void);
TOVRA_API void engine_get_audio_input_name(int index, char* buffer, int length);
// 1 running, -1 no device name, -2 failure.
// The sample rates the output device of that name offers: writes the first
// `capacity` of them into `rates` and returns how many there are (0 when the
// device lists none), or -1 when no device has that name. Application thread.
TOVRA_API int engine_get_audio_output_rates(const char* device_name, int* rates, int capacity);
TOVRA_API int engine_start_audio(const char* device_name, int sample_rate, int buffer_frames);
TOVRA_API void engine_stop_audio(void);

// MIDI ports
TOVRA_API int engine_get_midi_input_count(void);
TOVRA_API void engine_get_midi_input_name(int index, char* buffer, int length);
// 1 routed (always for a negative port), 0 the port could not be opened.
TOVRA_API int engine_set_node_midi_port(int node_id, int port_index);
TOVRA_API void engine_close_midi_input(void);
TOVRA_API int engine_get_midi_output_count(void);
TOVRA_API void engine_get_midi_output_name(int index, char* buffer, int length);
TOVRA_API int engine_set_node_midi_output_port(int node_id, int port_index);
TOVRA_API void engine_close_midi_output(void);
// Rendering thread: queues one message for an output port; false when full.
TOVRA_API bool engine_midi_out_ring_push(uint8_t status, uint8_t data1, uint8_t data2, int32_t port_index);

// Game controllers (the application's controller thread)
TOVRA_API void engine_hid_push_event(uint8_t slot, uint8_t kind, uint8_t control, int32_t value, uint64_t timestamp_ns);
TOVRA_API void engine_hid_push_sensor(uint8_t slot, uint8_t kind, float x, float y, float z, uint64_t timestamp_ns);
TOVRA_API void engine_hid_push_touchpad(uint8_t slot, uint8_t kind, uint8_t touchpad, uint8_t finger, float x, float y,
                                        float pressure, uint64_t timestamp_ns);
TOVRA_API void engine_hid_set_slot(int slot, int connected, const uint8_t* guid, const char* name);
TOVRA_API int engine_hid_get_slot_connected(int slot);
TOVRA_API void engine_hid_get_slot_name(int slot, char* buffer, int length);
TOVRA_API void engine_hid_get_slot_guid(int slot, uint8_t* guid);

// Module queries. Each call answers for one module family and gives its
// "not found" result for any other node (and for every node while that
// family is not part of the build):
//   Audio Stream In (900): engine_get_stream_connected, engine_stream_set_power;
//   RTL-SDR radio (901; other nodes through their spectrum link): engine_rtl_*;
//   Spectrum Analyzer (406): engine_get_vu, engine_get_scope, engine_get_tuner_freq,
//     and with Display Multimode (416) engine_get_spectrum;
//   Debug Box (197): engine_get_probe_values, engine_get_range_analyzer, engine_get_pulse_sniffer;
//   Goniometer (415): engine_get_goniometer; Display Multimode (416): engine_get_stripchart;
//   the sequencers (350, 353, 356, 357, 359): engine_get_seq_ui_state; Voro Vodaz (358): engine_get_rava_state;
//   MIDI Monitor (361): engine_get_monitor_events;
//   OSC Monitor (602): engine_get_osc_monitor_events; OSC modules (600 to 602): engine_osc_sync;
//   DSP Script (360): engine_compile_script, engine_script_mute_state (0 playing, 1 muted over its own
//   time budget, 2 muted because all scripts together spent the block's; -1 for no DSP Script node);
//   MIDI Script (365): engine_compile_midi_script, engine_poll_midi_script_log, engine_gc_midi_script.
// A compile that fails writes its reason to the error buffer; engine_compile_script
// for an id that names no DSP Script node returns 0 and leaves the buffer as it was.
TOVRA_API int engine_get_stream_connected(int node_id);
TOVRA_API int engine_stream_set_power(int node_id, int on);
TOVRA_API int engine_rtl_set_power(int node_id, int on);
TOVRA_API int engine_rtl_get_connected(int node_id);
TOVRA_API int engine_rtl_get_powered(int node_id);
TOVRA_API double engine_rtl_get_center_freq(int node_id);
TOVRA_API double engine_rtl_get_bandwidth(int node_id);
TOVRA_API int engine_rtl_resolve_source(int node_id);
TOVRA_API void engine_get_vu(int node_id, float* peak_left, float* peak_right, float* rms_left, float* rms_right);
TOVRA_API void engine_get_scope(int node_id, float* left, float* right, int* write_pos, int* trigger);
TOVRA_API void engine_get_spectrum(int node_id, int resolution, float* left, float* right);
TOVRA_API void engine_get_probe_values(int node_id, int voice, float* current, float* peak);
TOVRA_API void engine_get_range_analyzer(int node_id, int voice, float* minimum, float* maximum, float* dc, int* error);
TOVRA_API void engine_get_pulse_sniffer(int node_id, int voice, int* count, float* gate);
TOVRA_API void engine_get_tuner_freq(int node_id, int channel, float* hertz);
TOVRA_API void engine_get_seq_ui_state(int node_id, double* playhead, int* advancing, int* active_pattern);
TOVRA_API int engine_get_rava_state(int node_id, float* ball_x, float* ball_y, float* red_paddle, float* blue_paddle,
                                    int* red_score, int* blue_score, int* state);
TOVRA_API int engine_get_monitor_events(int node_id, uint8_t* status, uint8_t* data1, uint8_t* data2, int maximum);
TOVRA_API int engine_get_osc_monitor_events(int node_id, char* buffer, int maximum_lines);
TOVRA_API int engine_osc_sync(int node_id);
TOVRA_API void engine_osc_housekeeping(void);
TOVRA_API int engine_compile_script(int node_id, const char* memory_decls, const char* macro_list, const char* init_code,
                                    const char* sample_code, char* error, int error_length);
TOVRA_API int engine_script_mute_state(int node_id);
TOVRA_API void engine_get_goniometer(int node_id, float* left, float* right, int* write_pos);
TOVRA_API void engine_get_stripchart(int node_id, float* buffer, int* write_pos);
// The wavetable a display (type 416) is linked to: 100 x 2048 table floats, 16
// voice positions, frame count and size, WT Pos and Pos Mod. Each non-null
// output is preset (0, 0, 0.5, 0) and left so when there is no such table.
TOVRA_API void engine_get_wavetable(int display_node_id, float* table, float* positions, int* frame_count,
                                    int* frame_size, float* wt_pos, float* pos_mod);
// Writes the table of a Tovra Wavetable node (type 204) to path as a 16-bit
// mono WAV file: 0 written, -1 no path or no such node, -2 the file could not
// be written.
TOVRA_API int engine_tlwt_export(int node_id, const char* path);
TOVRA_API int engine_compile_midi_script(int node_id, const char* macro_list, const char* code, char* error,
                                         int error_length);
TOVRA_API int engine_poll_midi_script_log(int node_id, char* buffer, int length);
TOVRA_API void engine_gc_midi_script(int node_id, int steps);
// ---- end of devices, MIDI ports, controllers and module queries ----

// ---- DAW bridge ----
// The bridge service thread serves one host block per plug-in request while
// DAW mode is on; the rest of these calls come from the application thread.
TOVRA_API void engine_start_ipc_server(void);
TOVRA_API void engine_stop_ipc_server(void);
TOVRA_API void engine_shutdown_ipc_memory(void);
TOVRA_API void engine_set_daw_mode(int on);
TOVRA_API int64_t engine_get_ipc_heartbeat(void);
TOVRA_API int engine_get_render_state(void);
TOVRA_API uint64_t engine_get_blocks_served(void);
// 1 when a pending request was answered, 0 when none was pending or DAW mode is off.
TOVRA_API int engine_ipc_process_block(void);
TOVRA_API void engine_publish_slot_name(int slot, const char* name);
TOVRA_API void engine_clear_slot_name(int slot);
TOVRA_API void engine_publish_finish(void);
TOVRA_API float engine_publish_param_value(int slot, float value);
TOVRA_API void engine_set_slot_target(int slot, int node_id, int param, float min, float max, int cubic);
TOVRA_API void engine_clear_slot_target(int slot);
TOVRA_API void engine_set_slot_user_grabbed(int slot, int grabbed);
// Pops up to max applied host-automation records; sources may be null.
TOVRA_API int engine_drain_applied_automation(int* slots, float* values, int* sources, int max);
// ---- end of DAW bridge ----
