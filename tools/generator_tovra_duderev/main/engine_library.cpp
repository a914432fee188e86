/*
 * Opens the engine library at run time and fills the function pointers of EngineLibrary by name.
 * load returns an object with a handle and nothing bound; the bind groups then look the symbols
 * up, and a missing one leaves its pointer as it was instead of stopping start-up.
 * register_wire_levels binds and calls its function in one step, which is why bind_all does not
 * cover it. The remaining functions report missing publishing functions and decode the text the
 * engine writes into buffers.
 */
#include "tools/generator_tovra_duderev/main/engine_library.h"

#include <QStringDecoder>

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace duderev {

QString engine_library_file_name() {
#if defined(_WIN32)
    return QStringLiteral("tovra_engine.dll");
#elif defined(__APPLE__)
    return QStringLiteral("libtovra_engine.dylib");
#else
    return QStringLiteral("libtovra_engine.so");
#endif
}

std::unique_ptr<EngineLibrary> EngineLibrary::load(const QString& path) {
    // Clears an error left by an earlier call, so a message read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the engine's symbols out of the lookups of libraries loaded afterwards.
    void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // dlerror may return null, and a std::string must not be built from null, hence the
        // fallback text.
        throw std::runtime_error(why ? why : "cannot open " + path.toStdString());
    }
    auto lib = std::make_unique<EngineLibrary>();
    lib->handle = handle;
    lib->path = path;
    return lib;
}

void* EngineLibrary::lookup(const char* name) const {
    // On some platforms a null handle makes dlsym search the whole program, which could bind an
    // unrelated function of the same name.
    if (!handle) return nullptr;
    return dlsym(handle, name);
}

// The member's name is also the symbol's name, so both must be spelled alike. The address is cast
// to the member's type without a check, so the signature in the header must match the engine's.
// The returned bool is dropped: a function that was not found shows as a null pointer.
#define BIND(name) _bind_engine_func(#name, name)

// A symbol that is not found leaves its member untouched, so pointers set by hand on an object
// without a handle survive this and the other groups.
void EngineLibrary::bind_first_group() {
    BIND(engine_set_node_flags);
    BIND(engine_set_node_non_signal_in_mask);
    BIND(engine_compile_script);
    BIND(engine_script_mute_state);
    BIND(engine_compile_midi_script);
    BIND(engine_poll_midi_script_log);
    BIND(engine_gc_midi_script);
    BIND(engine_add_node);
    BIND(engine_set_node_ports);
    BIND(engine_remove_node);
    BIND(engine_clear_all_nodes);
    BIND(engine_set_param);
    BIND(engine_update_sequence);
    BIND(engine_set_poly);
    BIND(engine_transport_play);
    BIND(engine_transport_rewind);
    BIND(engine_get_transport_beat);
    BIND(engine_get_transport_playing);
    BIND(engine_get_bpm);
    BIND(engine_set_max_polyphony);
    BIND(engine_add_wire);
    BIND(engine_clear_wires);
    BIND(engine_announce_wire_removal);
    BIND(engine_set_exec_order);
    BIND(engine_begin_graph_update);
    BIND(engine_mark_graph_published);
}

void EngineLibrary::bind_second_group() {
    BIND(engine_set_resource_path);
    BIND(engine_start_audio);
    BIND(engine_stop_audio);
    BIND(engine_panic);
    BIND(engine_start_ipc_server);
    BIND(engine_stop_ipc_server);
    BIND(engine_shutdown_ipc_memory);
    BIND(engine_set_daw_mode);
    BIND(engine_set_power);
    BIND(engine_get_ipc_heartbeat);
    BIND(engine_get_render_state);
    BIND(engine_publish_slot_name);
    BIND(engine_clear_slot_name);
    BIND(engine_publish_finish);
    BIND(engine_publish_param_value);
    BIND(engine_set_slot_target);
    BIND(engine_clear_slot_target);
    BIND(engine_drain_applied_automation);
    BIND(engine_drain_rt_log);
    BIND(engine_set_slot_user_grabbed);
}

// These two form their own group so that start-up can install the logger and initialise the engine
// before it binds the third group.
void EngineLibrary::bind_logger_and_init() {
    BIND(engine_set_logger);
    BIND(engine_init);
}

void EngineLibrary::bind_third_group() {
    BIND(engine_get_cpu_load);
    BIND(engine_set_master_volume);
    BIND(engine_set_bpm);
    BIND(engine_get_audio_output_count);
    BIND(engine_get_audio_output_name);
    BIND(engine_get_audio_output_rates);
    BIND(engine_get_midi_input_count);
    BIND(engine_get_midi_input_name);
    BIND(engine_set_node_midi_port);
    BIND(engine_close_midi_input);
    BIND(engine_get_midi_output_count);
    BIND(engine_get_midi_output_name);
    BIND(engine_set_node_midi_output_port);
    BIND(engine_close_midi_output);
    BIND(engine_get_node_flags);
    BIND(engine_get_stream_connected);
    BIND(engine_stream_set_power);
    BIND(engine_rtl_set_power);
    BIND(engine_rtl_get_connected);
    BIND(engine_rtl_get_powered);
    BIND(engine_rtl_get_center_freq);
    BIND(engine_rtl_get_bandwidth);
    BIND(engine_rtl_resolve_source);
    BIND(engine_recording_set_record);
    BIND(engine_recording_get_state);
    BIND(engine_recording_set_target);
    BIND(engine_send_raw_midi);
    BIND(engine_load_sample);
    BIND(engine_load_sample_rooted);
    BIND(engine_evict_unused_samples);
    BIND(engine_get_vu);
    BIND(engine_get_scope);
    BIND(engine_get_probe_values);
    BIND(engine_get_range_analyzer);
    BIND(engine_get_pulse_sniffer);
    BIND(engine_get_tuner_freq);
    BIND(engine_get_seq_ui_state);
    BIND(engine_get_rava_state);
    BIND(engine_get_spectrum);
    BIND(engine_get_stripchart);
    BIND(engine_get_goniometer);
    BIND(engine_get_wavetable);
    BIND(engine_tlwt_export);
    BIND(engine_get_max_voices);
    BIND(engine_get_sample);
    BIND(engine_get_monitor_events);
    BIND(engine_get_osc_monitor_events);
    BIND(engine_set_param_string);
    BIND(engine_osc_sync);
    BIND(engine_osc_housekeeping);
}

#undef BIND

// The lookups do not depend on one another, so the order matters only to a caller that runs the
// groups singly with start-up steps in between.
void EngineLibrary::bind_all() {
    bind_first_group();
    bind_second_group();
    bind_logger_and_init();
    bind_third_group();
}

bool register_wire_levels(EngineLibrary& lib, std::atomic<float>* levels) {
    // Binding comes before the test of levels, so a null array returns false with the function
    // bound but not called.
    if (!lib._bind_engine_func("engine_set_wire_levels_ptr", lib.engine_set_wire_levels_ptr)) return false;
    if (!levels) return false;
    // std::atomic<float> has float's size, alignment and representation
    // (checked in the header), so the engine may write the entries as floats.
    lib.engine_set_wire_levels_ptr(reinterpret_cast<float*>(levels));
    return true;
}

// Tests pointers that bind_second_group fills, so it must run after that group; before it, both
// functions would be reported as missing.
QStringList host_automation_warnings(const EngineLibrary& lib) {
    QStringList lines;
    if (!lib.engine_publish_param_value) {
        lines << QString::fromUtf8(
            "Host-automation value publishing: NOT BOUND. engine_publish_param_value missing from engine "
            "library \u2014 rebuild required for knob changes to reach the DAW.");
    }
    if (!lib.engine_publish_slot_name) {
        lines << QString::fromUtf8(
            "Host-automation slot publishing: NOT BOUND. engine_publish_slot_name missing from engine "
            "library \u2014 rebuild required for slot names to reach the DAW.");
    }
    return lines;
}

QString engine_text(const char* buffer, int size) {
    if (!buffer || size <= 0) return {};
    // The search stops at size because a completely filled buffer may hold no NUL. With size 6 and
    // the bytes O, u, t, NUL, x, x the length is 3, and leftovers after the NUL are ignored.
    const void* nul = std::memchr(buffer, 0, static_cast<size_t>(size));
    const qsizetype length = nul ? static_cast<const char*>(nul) - buffer : size;
    // A decoder carries state between calls; a local one keeps a character cut off at the end of
    // one buffer from affecting the next.
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(QByteArrayView(buffer, length));
}

}  // namespace duderev
