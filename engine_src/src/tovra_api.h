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
TOVRA_API int engine_check_midi_activity(void);
TOVRA_API int engine_get_max_voices(void);
TOVRA_API void engine_set_power(int on);

// Factory queries
TOVRA_API int engine_get_factory_scan_max(void);
TOVRA_API int engine_get_node_flags(int type_id);
