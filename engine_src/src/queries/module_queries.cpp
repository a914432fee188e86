#include "queries/module_queries.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine_globals.h"
#include "engine_graph.h"
#include "dsp_midiscript/midi_script_node.h"
#include "modules/displays/debug_box.h"
#include "modules/displays/ring_displays.h"
#include "modules/displays/spectrum_analyzer.h"
#include "modules/midi/midi_monitor.h"
#include "modules/osc/osc_modules.h"
#include "modules/wavetables/tovra_wavetable_osc.h"
#include "engine_log.h"
#include "reaper.h"
#include "tovra_api.h"

namespace tovra {

// Supplied by the OSC family when it is part of the build.
void opensound_housekeeping() __attribute__((weak));
// Supplied by the Vidad Adidavovo oscillator when it is part of the build.
void zuvir_wavetable_snapshot(Module* module, const WavetableSnapshot& out) __attribute__((weak));

namespace {

enum QueriedType : int {
    kDebugBox = 197,
    kRava = 358,
    kDspScript = 360,
    kMidiMonitor = 361,
    kMidiScript = 365,
    kSpectrumAnalyzer = 406,
    kGoniometer = 415,
    kDisplayMultimode = 416,
    kTovraWavetable = 204,
    kZuvirWavetable = 429,
    kOscClient = 600,
    kOscServer = 601,
    kOscMonitor = 602,
    kRtlSdr = 901,
};

constexpr std::initializer_list<int> kSequencerTypes = {350, 353, 356, 357, 359};
constexpr float kSpectrumFloorDb = -100.0f;

// A query whose module family is not part of this build: a node of an
// accepted type cannot exist, so the look-up ends in the "not found" result.
template <class R>
R look_up_only(int node_id, std::initializer_list<int> types, R not_found) {
    SpinGuard g(g_audio_mutex);
    (void)find_node_of_type(node_id, types);
    return not_found;
}

void look_up_only(int node_id, std::initializer_list<int> types) {
    SpinGuard g(g_audio_mutex);
    (void)find_node_of_type(node_id, types);
}

// Finds the node under the graph lock, pins it and runs read(module) after
// releasing the lock, so copying never holds up the render thread and the
// module outlives the read even if an adoption retires it meanwhile.
// False (read not run) for a missing node or one of another type.
template <class T, class Read>
bool read_pinned(int node_id, std::initializer_list<int> types, Read&& read) {
    g_audio_mutex.lock();
    T* m = dynamic_cast<T*>(find_node_of_type(node_id, types));
    if (!m) {
        g_audio_mutex.unlock();
        return false;
    }
    ModulePin pin;
    g_audio_mutex.unlock();
    read(*m);
    return true;
}

// The Debug Box entries a query may address: the voices below the polyphony.
bool probe_voice_ok(int voice) { return voice >= 0 && voice < current_polyphony.load(); }

// A compile that cannot start: the reason goes to the caller's error buffer
// (at most length - 1 characters and a NUL). Returns 0.
int refuse_compile(int node_id, const char* module, char* error, int error_length) {
    if (error && error_length >= 1)
        std::snprintf(error, static_cast<size_t>(error_length), "Node %d is not a %s module", node_id, module);
    return 0;
}

void fill(float* buffer, int count, float value) {
    if (!buffer) return;
    for (int i = 0; i < count; ++i) buffer[i] = value;
}

}  // namespace

Module* find_node_of_type(int node_id, std::initializer_list<int> types) {
    Module* m = find_node(node_id);
    if (!m) return nullptr;
    for (int t : types)
        if (m->type_id == t) return m;
    return nullptr;
}

int resolve_radio_node(int node_id) {
    Module* m = find_node(node_id);
    if (!m) return -1;
    if (m->type_id == kRtlSdr) return node_id;
    // The render rewrites the link sources every block.
    const int32_t source = __atomic_load_n(&m->link_source[2], __ATOMIC_RELAXED);
    if (source < 0) return -1;
    Module* radio = find_node(source);
    return (radio && radio->type_id == kRtlSdr) ? source : -1;
}

}  // namespace tovra

using namespace tovra;

// The RTL-SDR radio (901).

TOVRA_API int engine_rtl_resolve_source(int node_id) {
    SpinGuard g(g_audio_mutex);
    return resolve_radio_node(node_id);
}

// Spectrum analyzer (406), displays (415, 416) and Debug Box (197).

TOVRA_API void engine_get_vu(int node_id, float* peak_left, float* peak_right, float* rms_left, float* rms_right) {
    read_pinned<SpectrumAnalyzer>(node_id, {kSpectrumAnalyzer}, [&](SpectrumAnalyzer& m) {
        m.read_meters(peak_left, peak_right, rms_left, rms_right);
    });
}

TOVRA_API void engine_get_scope(int node_id, float* left, float* right, int* write_pos, int* trigger) {
    read_pinned<SpectrumAnalyzer>(node_id, {kSpectrumAnalyzer},
                                  [&](const SpectrumAnalyzer& m) { m.fetch_scope(left, right, write_pos, trigger); });
}

TOVRA_API void engine_get_spectrum(int node_id, int resolution, float* left, float* right) {
    const int count = resolution == 1 ? 1024 : 256;
    const bool analyzer = read_pinned<SpectrumAnalyzer>(
        node_id, {kSpectrumAnalyzer}, [&](SpectrumAnalyzer& m) { m.fetch_spectrum(left, right, resolution); });
    if (analyzer) return;
    if (radio_linked_spectrum(node_id, resolution, left, right)) return;
    // No analyzer, and no display fed by a radio: the floor everywhere.
    fill(left, count, kSpectrumFloorDb);
    fill(right, count, kSpectrumFloorDb);
}

TOVRA_API void engine_get_probe_values(int node_id, int voice, float* current, float* peak) {
    if (!probe_voice_ok(voice)) return;
    read_pinned<DebugBox>(node_id, {kDebugBox}, [&](const DebugBox& m) { m.read_probe(voice, current, peak); });
}

TOVRA_API void engine_get_range_analyzer(int node_id, int voice, float* minimum, float* maximum, float* dc,
                                         int* error) {
    if (!probe_voice_ok(voice)) return;
    read_pinned<DebugBox>(node_id, {kDebugBox},
                          [&](const DebugBox& m) { m.read_range(voice, minimum, maximum, dc, error); });
}

TOVRA_API void engine_get_pulse_sniffer(int node_id, int voice, int* count, float* gate) {
    if (!probe_voice_ok(voice)) return;
    read_pinned<DebugBox>(node_id, {kDebugBox}, [&](const DebugBox& m) { m.read_pulse(voice, count, gate); });
}

TOVRA_API void engine_get_tuner_freq(int node_id, int, float* hertz) {
    float f = 0.0f;
    read_pinned<SpectrumAnalyzer>(node_id, {kSpectrumAnalyzer},
                                  [&](const SpectrumAnalyzer& m) { f = m.tuner_frequency(); });
    if (hertz) *hertz = f;
}

TOVRA_API void engine_get_goniometer(int node_id, float* left, float* right, int* write_pos) {
    read_pinned<GoniometerStereo>(node_id, {kGoniometer},
                                  [&](const GoniometerStereo& m) { m.fetch_goniometer(left, right, write_pos); });
}

TOVRA_API void engine_get_stripchart(int node_id, float* buffer, int* write_pos) {
    read_pinned<DisplayMultimode>(node_id, {kDisplayMultimode},
                                  [&](const DisplayMultimode& m) { m.fetch_stripchart(buffer, write_pos); });
}

// Wavetable oscillators (204, 429), read through a display (416).

TOVRA_API void engine_get_wavetable(int display_node_id, float* table, float* positions, int* frame_count,
                                    int* frame_size, float* wt_pos, float* pos_mod) {
    if (frame_count) *frame_count = 0;
    if (frame_size) *frame_size = 0;
    if (wt_pos) *wt_pos = 0.5f;
    if (pos_mod) *pos_mod = 0.0f;
    const WavetableSnapshot out{table, positions, frame_count, frame_size, wt_pos, pos_mod};
    g_audio_mutex.lock();
    Module* display = find_node_of_type(display_node_id, {kDisplayMultimode});
    const int32_t source_id = display ? __atomic_load_n(&display->link_source[0], __ATOMIC_ACQUIRE) : -1;
    Module* source = source_id >= 0 ? find_node_of_type(source_id, {kTovraWavetable, kZuvirWavetable}) : nullptr;
    if (!source) {
        g_audio_mutex.unlock();
        return;
    }
    // A table render or copy takes long: it runs outside the lock, with the
    // module pinned should an adoption retire it meanwhile.
    ModulePin pin;
    g_audio_mutex.unlock();
    if (source->type_id == kTovraWavetable) static_cast<TovraWavetableOsc*>(source)->get_wt_snapshot(out);
    else if (zuvir_wavetable_snapshot) zuvir_wavetable_snapshot(source, out);
}

TOVRA_API int engine_tlwt_export(int node_id, const char* path) {
    if (!path) return -1;
    g_audio_mutex.lock();
    auto* osc = static_cast<TovraWavetableOsc*>(find_node_of_type(node_id, {kTovraWavetable}));
    if (!osc) {
        g_audio_mutex.unlock();
        return -1;
    }
    ModulePin pin;
    g_audio_mutex.unlock();
    char line[96];
    if (osc->export_wavetable_wav(path) == 1) {
        std::snprintf(line, sizeof line, "Tovra Wavetable [%d]: wavetable exported to WAV.", node_id);
        engine_log(line, 1);
        return 0;
    }
    std::snprintf(line, sizeof line, "Tovra Wavetable [%d]: WAV export failed (could not write file).", node_id);
    engine_log(line, 3);
    return -2;
}

// MIDI and OSC monitors, OSC modules.

TOVRA_API int engine_get_monitor_events(int node_id, uint8_t* status, uint8_t* data1, uint8_t* data2, int maximum) {
    // The copy is small: it runs under the graph lock, so the node cannot be
    // retired while it is read.
    SpinGuard g(g_audio_mutex);
    Module* m = find_node(node_id);
    if (!m || m->type_id != kMidiMonitor) return 0;
    return static_cast<MidiMonitorNode*>(m)->fetch_events(status, data1, data2, maximum);
}

TOVRA_API int engine_get_osc_monitor_events(int node_id, char* buffer, int maximum_lines) {
    int n = 0;
    read_pinned<OscMonitor>(node_id, {kOscMonitor},
                            [&](OscMonitor& m) { n = m.fetch_messages(buffer, maximum_lines); });
    return n;
}

// Sockets, threads and subscriptions change outside the graph lock, with the
// module pinned so a concurrent adoption cannot free it meanwhile.
TOVRA_API int engine_osc_sync(int node_id) {
    const bool found = read_pinned<Module>(node_id, {kOscClient, kOscServer, kOscMonitor},
                                           [](Module& m) { opensound_sync(&m); });
    return found ? 0 : -1;
}

TOVRA_API void engine_osc_housekeeping(void) {
    if (opensound_housekeeping) opensound_housekeeping();
}

// Script modules.

TOVRA_API int engine_compile_midi_script(int node_id, const char* macro_list, const char* code, char* error,
                                         int error_length) {
    MidiScriptNode* node = nullptr;
    {
        SpinGuard g(g_audio_mutex);
        node = static_cast<MidiScriptNode*>(find_node_of_type(node_id, {kMidiScript}));
        if (!node) return refuse_compile(node_id, "MIDI Script", error, error_length);
        // Adoption keeps a pending removal of the node until this is cleared.
        node->compiling.store(true, std::memory_order_release);
    }
    const bool ok = node->compile_script(macro_list ? macro_list : "", code ? code : "");
    LuaContext* retired = nullptr;
    {
        SpinGuard g(g_audio_mutex);
        node->compiling.store(false, std::memory_order_release);
        if (!ok && error && error_length >= 1) {
            const size_t n = std::min(node->last_error.size(), static_cast<size_t>(error_length - 1));
            std::memcpy(error, node->last_error.data(), n);
            error[n] = '\0';
        }
        retired = MidiScriptNode::graveyard_take();
    }
    MidiScriptNode::graveyard_dispose(retired);
    return ok ? 1 : 0;
}

TOVRA_API int engine_poll_midi_script_log(int node_id, char* buffer, int length) {
    if (!buffer || length < 1) return 0;
    int records = 0;
    LuaContext* retired = nullptr;
    {
        SpinGuard g(g_audio_mutex);
        if (auto* node = static_cast<MidiScriptNode*>(find_node_of_type(node_id, {kMidiScript})))
            node->log_drain(buffer, length, &records);
        retired = MidiScriptNode::graveyard_take();
    }
    MidiScriptNode::graveyard_dispose(retired);
    return records;
}

TOVRA_API void engine_gc_midi_script(int node_id, int steps) {
    SpinGuard g(g_audio_mutex);
    if (auto* node = static_cast<MidiScriptNode*>(find_node_of_type(node_id, {kMidiScript}))) node->gc_step(steps);
}
