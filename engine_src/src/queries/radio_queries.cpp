// The C interface of the RTL-SDR radio (901), and the RF spectrum a display
// (416) reads from the radio its spectrum link names.
#include <algorithm>

#include "engine_globals.h"
#include "engine_graph.h"
#include "modules/radio/rtl_sdr.h"
#include "queries/module_queries.h"
#include "reaper.h"
#include "tovra_api.h"

namespace tovra {

namespace {

constexpr int kRadioType = 901;
constexpr int kDisplayType = 416;

RtlSdr* radio_of(int node_id) { return static_cast<RtlSdr*>(find_node_of_type(node_id, {kRadioType})); }

// The radio a node stands for (graph lock held), or null.
RtlSdr* resolved_radio(int node_id) {
    const int id = resolve_radio_node(node_id);
    return id >= 0 ? radio_of(id) : nullptr;
}

// Switching blocks for the worker's start or end: it runs outside the graph
// lock, with the module pinned.
int switch_power(int node_id, bool on) {
    g_audio_mutex.lock();
    RtlSdr* radio = radio_of(node_id);
    if (!radio) {
        g_audio_mutex.unlock();
        return -1;
    }
    ModulePin pin;
    g_audio_mutex.unlock();
    if (on) radio->start_worker();
    else radio->stop_worker();
    return 0;
}

template <class Read>
int read_flag(int node_id, Read read) {
    SpinGuard g(g_audio_mutex);
    RtlSdr* radio = radio_of(node_id);
    return radio ? (read(*radio) ? 1 : 0) : -1;
}

}  // namespace

bool radio_linked_spectrum(int node_id, int resolution, float* out, float* copy) {
    g_audio_mutex.lock();
    Module* display = find_node_of_type(node_id, {kDisplayType});
    const int32_t source = display ? __atomic_load_n(&display->link_source[2], __ATOMIC_ACQUIRE) : -1;
    RtlSdr* radio = source >= 0 ? radio_of(source) : nullptr;
    if (!radio) {
        g_audio_mutex.unlock();
        return false;
    }
    ModulePin pin;
    g_audio_mutex.unlock();
    const int count = resolution == 1 ? 1024 : 256;
    float* target = out ? out : copy;
    radio->fetch_spectrum(target, resolution);
    if (target && copy && copy != target) std::copy(target, target + count, copy);
    return true;
}

}  // namespace tovra

using namespace tovra;

TOVRA_API int engine_rtl_set_power(int node_id, int on) { return switch_power(node_id, on != 0); }

TOVRA_API int engine_rtl_get_connected(int node_id) {
    return read_flag(node_id, [](const RtlSdr& r) { return r.connected(); });
}

TOVRA_API int engine_rtl_get_powered(int node_id) {
    return read_flag(node_id, [](const RtlSdr& r) { return r.powered(); });
}

TOVRA_API double engine_rtl_get_center_freq(int node_id) {
    SpinGuard g(g_audio_mutex);
    const RtlSdr* radio = resolved_radio(node_id);
    return radio ? static_cast<double>(radio->center_freq()) : 0.0;
}

TOVRA_API double engine_rtl_get_bandwidth(int node_id) {
    SpinGuard g(g_audio_mutex);
    const RtlSdr* radio = resolved_radio(node_id);
    return radio ? static_cast<double>(radio->bandwidth()) : 0.0;
}
