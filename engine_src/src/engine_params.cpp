// Parameter, polyphony, raw MIDI and sequence delivery, and the engine-wide
// transport and level calls.
#include <algorithm>
#include <optional>
#include <vector>

#include "api_guard.h"
#include "engine_globals.h"
#include "resident_pages.h"
#include "engine_graph.h"
#include "module_types.h"
#include "modules/sequencers/sequencers.h"
#include "render/node_access.h"
#include "render/port_blocks.h"
#include "reaper.h"
#include "tovra_api.h"

#if __has_include("modules/midi/midi_port_nodes.h")
#include "modules/midi/midi_port_nodes.h"
#define TOVRA_HAVE_MIDI_PORT_NODES 1
#endif

using namespace tovra;

TOVRA_API void engine_set_param(int node_id, int index, float value) {
    api_guard("engine_set_param", [&] {
        if (index == 15) {
            SpinGuard g(g_audio_mutex);
            Module* m = find_node(node_id);
            if (m && module_type::is_sample_player(m->type_id)) {
                // Loading may take long: it runs outside the lock, and the pin keeps
                // the module alive should an adoption retire it meanwhile.
                ModulePin pin;
                g.unlock();
                static_cast<SamplerModule*>(m)->set_sample_index_async(value);
                return;
            }
        }
        SpinGuard g(g_audio_mutex);
        if (Module* m = find_node(node_id)) m->set_param(index, value);
    });
}

TOVRA_API void engine_set_param_string(int node_id, int index, const char* text) {
    api_guard("engine_set_param_string", [&] {
        SpinGuard g(g_audio_mutex);
        if (Module* m = find_node(node_id)) m->set_param_string(index, text ? text : "");
    });
}

TOVRA_API void engine_set_poly(int node_id, int poly) {
    // A node made monophonic writes voice 0 of its outputs only from now on
    // (what is written already stays so). A node that wrote voice 0 only gets
    // the rows of the other voices written first, outside the lock (the pin
    // keeping the module alive), before the render can see it polyphonic.
    PretouchPlan plan;
    std::optional<ModulePin> pin;
    Module* m = nullptr;
    if (!poly) {
        SpinGuard g(g_audio_mutex);
        if (Module* n = find_node(node_id)) {
            n->is_poly = false;
            rows_of(n).mono_outputs = !n->writes_every_voice;
        }
        return;
    }
    {
        SpinGuard g(g_audio_mutex);
        m = find_node(node_id);
        if (!m) return;
        NodeRows& r = rows_of(m);
        if (r.mono_outputs) {
            r.mono_outputs = false;
            plan = plan_pretouch(m, r.in_ready, r.out_ready, r.ready_voices, r.ready_frames);
            if (plan.module) pin.emplace();
        }
    }
    run_pretouch(plan);
    {
        SpinGuard g(g_audio_mutex);
        Module* now = find_node(node_id);
        if (!now) return;
        if (now == m || !rows_of(now).mono_outputs) {
            if (plan.module && now == m) commit_pretouch(plan);
            now->is_poly = true;
            return;
        }
    }
    // Another node took the id meanwhile: its rows are made ready the same way.
    engine_set_poly(node_id, poly);
}

namespace tovra {

void pretouch_rack(int voices, int frames) {
    std::vector<PretouchPlan> plans;
    std::vector<VoiceState*> states;
    std::optional<ModulePin> pin;
    {
        SpinGuard g(g_audio_mutex);
        for (auto& kv : rack) {
            const Module* m = kv.second;
            const PretouchPlan p = plan_pretouch(m, rows_of(m).in_ready, rows_of(m).out_ready, voices, frames);
            if (p.module) plans.push_back(p);
            if (VoiceState* s = dynamic_cast<VoiceState*>(kv.second); s && s->resident_voices() < voices)
                states.push_back(s);
        }
        if (plans.empty() && states.empty()) return;
        pin.emplace();
    }
    for (const PretouchPlan& p : plans) run_pretouch(p);
    for (VoiceState* s : states) s->make_voices_resident(voices);
    SpinGuard g(g_audio_mutex);
    for (const PretouchPlan& p : plans) commit_pretouch(p);
}

void set_render_block_frames(int frames) {
    frames = frames < 1 ? kMaxFrames : std::min(frames, kMaxFrames);
    if (frames > port_pretouch_frames()) pretouch_rack(pretouch_voices(), frames);
    set_port_pretouch_frames(frames);
}

}  // namespace tovra

TOVRA_API void engine_set_max_polyphony(int voices) {
    voices = voices < 1 ? 1 : std::min(voices, kMaxVoices);
    // Voices the render has not used yet get their pages pre-touched on this
    // thread, outside the lock, before the render may use them.
    if (voices > current_polyphony.load()) pretouch_rack(voices, port_pretouch_frames());
    SpinGuard g(g_audio_mutex);
    current_polyphony.store(voices);
}

TOVRA_API void engine_send_raw_midi(int node_id, uint8_t status, uint8_t data1, uint8_t data2) {
    SpinGuard g(g_audio_mutex);
    Module* m = find_node(node_id);
    if (!m || m->type_id != module_type::VirtualKeyboardMod) return;
#ifdef TOVRA_HAVE_MIDI_PORT_NODES
    static_cast<VirtualKeyboardMod*>(m)->add_event(status, data1, data2);
#endif
}

TOVRA_API void engine_update_sequence(int node_id, const float* data, int count) {
    api_guard("engine_update_sequence", [&] {
        SpinGuard g(g_audio_mutex);
        Module* m = find_node(node_id);
        if (!m || !data) return;
        sequencer_update_sequence(m, data, count);
    });
}

TOVRA_API void engine_set_master_volume(float value) {
    SpinGuard g(g_audio_mutex);
    master_volume.store(std::clamp(value, 0.0f, 1.0f));
}

TOVRA_API void engine_set_master_pan(float value) {
    SpinGuard g(g_audio_mutex);
    master_pan.store(std::clamp(value, 0.0f, 1.0f));
}

TOVRA_API void engine_set_bpm(float value) {
    SpinGuard g(g_audio_mutex);
    global_bpm.store(std::clamp(value, 20.0f, 300.0f));
}

TOVRA_API float engine_get_bpm(void) { return global_bpm.load(); }
TOVRA_API void engine_set_wire_levels_ptr(float* levels) { g_wire_levels.store(levels); }
TOVRA_API void engine_transport_play(int playing) { g_transport_playing.store(playing != 0); }
TOVRA_API void engine_transport_rewind(void) { g_transport_beat_position.store(0.0); }
TOVRA_API double engine_get_transport_beat(void) { return g_transport_beat_position.load(); }
TOVRA_API int engine_get_transport_playing(void) { return g_transport_playing.load() ? 1 : 0; }
TOVRA_API float engine_get_cpu_load(void) { return g_cpu_load.load(); }
TOVRA_API int engine_check_midi_activity(void) { return g_midi_activity.exchange(false) ? 1 : 0; }
TOVRA_API int engine_get_max_voices(void) { return kMaxVoices; }
TOVRA_API void engine_set_power(int on) { g_engine_power_on.store(on != 0); }
