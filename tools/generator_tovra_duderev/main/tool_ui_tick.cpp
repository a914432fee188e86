/*
 * Drives the periodic refresh of the tool's window from the engine. _ui_tick() counts ticks,
 * drains the engine's queues on each one, then runs the meters, visualizers, wire glow and status
 * lights at their own divisors. Data flows from optional engine function pointers into buffers
 * kept on the tool, and from there to a module's face or knobs. Knob changes go through
 * update_value_external(), and the sent-parameter cache _active_cpp_params is brought in line
 * where the engine's value replaces the knob's. Apart from the two drains and the wire animation's
 * levels, work is skipped when an engine function is absent.
 */
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"

#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/module_types.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev {

namespace {

using namespace module_types;

// Compared with node->cpp_type to choose a module's refresh branch; the named types used further
// down come from module_types.
constexpr int DEBUG_BOX_TYPE = 197;
constexpr int VORO_VODAZ_TYPE = 358;
constexpr int MIDI_MONITOR_TYPE = 361;
constexpr int SPECTRAL_DISPLAY_TYPE = 406;
constexpr int OSC_MONITOR_TYPE = 602;

// Gives null for a null node, for a node without a custom face and for a face that lacks this
// interface, so one check of the result covers all three cases.
UiTickFaceApi* face_of(const nodes::ModuleNode* node) {
    return node ? dynamic_cast<UiTickFaceApi*>(node->custom_ui_item) : nullptr;
}

// Searches by the engine's parameter index, which need not equal the position in knobs. Null
// entries and icons are passed over, and the first match wins.
faces::FaceControl* control_with_engine_index(const nodes::ModuleNode* node, int engine_index) {
    for (faces::FaceControl* control : node->knobs) {
        if (control && !control->is_icon() && control->engine_idx == engine_index) return control;
    }
    return nullptr;
}

// Finds the control that the monitor modules use as their on/off switch, without depending on its
// name.
faces::FaceControl* first_value_control(const nodes::ModuleNode* node) {
    for (faces::FaceControl* control : node->knobs) {
        if (control && !control->is_icon()) return control;
    }
    return nullptr;
}

// The fallback lets each caller decide what a missing control means: 1.0 keeps a display running
// without a power switch, 0.0 keeps a light poll from acting on a control that isn't there.
double value_of(const faces::FaceControl* control, double fallback) {
    return control ? control->current_value().toDouble() : fallback;
}

// A selector's value rounded half to even, as the displays read it.
int rounded_value(const nodes::ModuleNode* node, const QString& name) {
    const faces::FaceControl* control = node->control_named(name);
    if (!control) return 0;
    const double v = control->current_value().toDouble();
    // NaN and infinity become 0, because converting them to int is undefined behaviour.
    return std::isfinite(v) ? static_cast<int>(std::nearbyint(v)) : 0;
}

// Sets a control from the engine's side, without signalling, when it differs.
void show_value(faces::FaceControl* control, double value) {
    // Accepts null, so the result of a failed lookup can be passed straight in.
    if (control && control->current_value().toDouble() != value) control->update_value_external(value);
}

// The result is at least 1 as long as the fallback is, since it is used as the right side of a
// modulo. A constant that is below 1, or whose lookup throws, gives the fallback.
int divisor(const char* name, int fallback) {
    try {
        const int d = node_constants::integer(name);
        return d >= 1 ? d : fallback;
    } catch (...) {
        return fallback;
    }
}

}  // namespace

// Formats one MIDI message as a fixed-width text line. The low four bits of the status are the
// channel, shown from 1: status 0x93 gives channel 04. Status bytes without a branch of their own,
// such as program change 0xC0, reach the last line as raw values.
QString midi_monitor_line(uint8_t st, uint8_t d1, uint8_t d2) {
    const int kind = st & 0xF0;
    const QString ch = QStringLiteral("%1").arg((st & 0x0F) + 1, 2, 10, QChar('0'));
    auto n3 = [](int v) { return QStringLiteral("%1").arg(v, 3, 10, QChar('0')); };
    auto hex = [](int v) { return QStringLiteral("%1").arg(v, 2, 16, QChar('0')).toUpper(); };
    // Tested before the channel messages because realtime bytes carry no channel or data, so the
    // other two bytes are left out.
    if (st >= 0xF8) return QStringLiteral("Realtime: 0x%1").arg(hex(st));
    if (st < 0xF0) {
        // A note-on with velocity 0 means note-off in MIDI, so it falls through to the next
        // branch.
        if (kind == 0x90 && d2 > 0) return QStringLiteral("Note On : Ch %1 | Key %2 | Vel %3").arg(ch, n3(d1), n3(d2));
        if (kind == 0x80 || kind == 0x90)
            return QStringLiteral("Note Off: Ch %1 | Key %2 | Vel %3").arg(ch, n3(d1), n3(d2));
        if (kind == 0xB0) return QStringLiteral("CC      : Ch %1 | Num %2 | Val %3").arg(ch, n3(d1), n3(d2));
        if (kind == 0xE0) {
            // Joins two 7-bit halves, low half first: d1 = 0 and d2 = 64 give 8192, the centre of
            // the 0 to 16383 range.
            const int val = d1 + 128 * d2;
            return QStringLiteral("PitchBnd: Ch %1 | Val %2").arg(ch, QStringLiteral("%1").arg(val, 4, 10, QChar('0')));
        }
        if (kind == 0xD0) return QStringLiteral("Ch Pres : Ch %1 | Val %2").arg(ch, n3(d1));
        if (kind == 0xA0) return QStringLiteral("Poly AT : Ch %1 | Key %2 | Val %3").arg(ch, n3(d1), n3(d2));
    }
    return QStringLiteral("Sys/Othr: 0x%1 | %2 | %3").arg(hex(st), n3(d1), n3(d2));
}

// Splits a buffer of fixed-width slots into strings. With line_max = 8, entry 1 starts at byte 8
// whatever the length of entry 0. The buffer must hold count * line_max bytes.
QStringList osc_monitor_lines(const char* buffer, int count, int line_max) {
    QStringList lines;
    if (!buffer || line_max <= 0) return lines;
    for (int i = 0; i < count; ++i) {
        const char* slot = buffer + static_cast<size_t>(i) * line_max;
        // The search stops at the slot's end, so a slot filled without a terminator yields
        // line_max characters instead of running into the next one.
        const void* nul = std::memchr(slot, 0, static_cast<size_t>(line_max));
        const int length = nul ? static_cast<int>(static_cast<const char*>(nul) - slot) : line_max;
        lines << QString::fromLatin1(slot, length);
    }
    return lines;
}

// The tool becomes the QObject parent and so deletes this object; the stored reference relies on
// the tool outliving it.
ToolUiTick::ToolUiTick(GeneratorTovraDuderevTool& tool) : QObject(&tool), tool_(tool) {}

// A borrowed pointer, null while no engine library is held, so callers check it on each use.
EngineLibrary* ToolUiTick::lib() const { return tool_.engine_lib.get(); }

// A missing toolbar or button counts as switched off.
bool ToolUiTick::engine_switched_on() const {
    return tool_.toolbar && tool_.toolbar->engine_btn && tool_.toolbar->engine_btn->isChecked();
}

void ToolUiTick::log(const QString& message, const QString& level) const {
    if (tool_.context) tool_.context->log(message, level);
}

// The counter is raised before the tests, so the first tick is 1 and a divisor of 3 fires on ticks
// 3, 6, 9. The drains come first and run on every tick, so knobs already show applied automation
// when the meters and displays are refreshed.
void ToolUiTick::_ui_tick() {
    const int tick = ++tool_._tick_n;
    _drain_applied_automation();
    _drain_rt_log();
    if (tick % divisor("UI_TICK_DIVISOR_METERS", DIVISOR_METERS) == 0) _update_meters();
    if (tick % divisor("UI_TICK_DIVISOR_FAST_VIZ", DIVISOR_FAST_VIZ) == 0) _tick_fast_visualizers();
    if (tick % divisor("UI_TICK_DIVISOR_WIRES", DIVISOR_WIRES) == 0 && tool_._animate_enabled && tool_._is_playing)
        _animate_wires();
    if (tick % divisor("UI_TICK_DIVISOR_SLOW_VIZ", DIVISOR_SLOW_VIZ) == 0) {
        _tick_slow_visualizers();
        _poll_stream_leds();
    }
}

// Moves knobs to the values that automation has already applied in the engine. Each drained slot
// is looked up in _slot_target_state for its node, parameter and range, then the value is scaled
// and shown on the knob.
void ToolUiTick::_drain_applied_automation() {
    EngineLibrary* engine = lib();
    if (!engine || !engine->engine_drain_applied_automation) return;
    const int capacity = GeneratorTovraDuderevTool::_auto_drain_max;
    // The three buffers must have their full size before the call, because the engine writes
    // through raw pointers and knows only the capacity passed with them.
    tool_._auto_drain_slots.resize(capacity);
    tool_._auto_drain_values.resize(capacity);
    tool_._auto_drain_sources.resize(capacity);
    int count = engine->engine_drain_applied_automation(tool_._auto_drain_slots.data(), tool_._auto_drain_values.data(),
                                                        tool_._auto_drain_sources.data(), capacity);
    if (count <= 0) return;
    // Keeps the loop inside the buffers even if the engine reports more entries than fit.
    count = std::min(count, capacity);
    canvas::DuderevCanvas* view = tool_.canvas;
    for (int i = 0; i < count; ++i) {
        // Caught per entry: a target record with a wrong JSON type makes get() throw, and only
        // that entry is lost.
        try {
            const auto target = tool_._slot_target_state.find(tool_._auto_drain_slots[i]);
            if (target == tool_._slot_target_state.end()) continue;
            const auto& t = target->second;  // [node id, engine index, min, max, is_log, face position]
            if (!t.is_array() || t.size() < 6) continue;
            const int node_id = t[0].get<int>();
            const int engine_index = t[1].get<int>();
            const double lo = t[2].get<double>();
            const double hi = t[3].get<double>();
            const bool is_log = t[4].get<bool>();
            const int position = t[5].get<int>();
            if (!view) continue;
            // The node is looked up afresh by id, so an entry for a module no longer in the index
            // is dropped.
            const auto found = view->active_node_index.find(node_id);
            if (found == view->active_node_index.end() || !found->second) continue;
            nodes::ModuleNode* node = found->second;
            if (position < 0 || position >= node->knobs.size() || !node->knobs[position]) continue;
            double v = tool_._auto_drain_values[i];
            // The cube undoes a cube-root position. With lo = 20, hi = 20020 and v = 0.5, v
            // becomes 0.125 and the value 2520; without is_log it would be 10020.
            if (is_log) v = v * v * v;
            const double value = lo + v * (hi - lo);
            node->knobs[position]->update_value_external(value);
            // The engine holds this value now: a later send of the value the
            // cache had before must not be taken for "unchanged".
            tool_._active_cpp_params[{node_id, engine_index}] = static_cast<float>(value);
        } catch (...) {
        }
    }
}

void ToolUiTick::_drain_rt_log() {
    EngineLibrary* engine = lib();
    if (engine && engine->engine_drain_rt_log) engine->engine_drain_rt_log();
}

void ToolUiTick::_update_meters() {
    EngineLibrary* engine = lib();
    if (!engine || !engine_switched_on()) return;
    canvas::DuderevCanvas* view = tool_.canvas;
    if (!view) return;

    // Without the engine's beat function the modules are given beat 0.
    const double beat = engine->engine_get_transport_beat ? engine->engine_get_transport_beat() : 0.0;
    bool running = false;
    if (engine->engine_get_transport_playing) {
        running = engine->engine_get_transport_playing() != 0;
    } else {
        // The play button stands in for the transport state when the engine can't report it.
        running = tool_.toolbar && tool_.toolbar->play_btn && tool_.toolbar->play_btn->isChecked();
    }

    // Iterates over a copy, so a change to the canvas list during the updates doesn't disturb the
    // loop.
    const auto modules = view->active_hardware_nodes;
    for (nodes::ModuleNode* node : modules) {
        if (!node) continue;
        UiTickFaceApi* face = face_of(node);
        if (is_standard_sequencer(node->cpp_type) && tool_._has_get_seq_ui_state && engine->engine_get_seq_ui_state) {
            engine->engine_get_seq_ui_state(node->node_id, &tool_._seq_ph, &tool_._seq_adv, &tool_._seq_ap);
            // A negative position means the sequencer isn't playing.
            const bool playing = tool_._seq_ph >= 0.0;
            if (face) {
                const bool follow = face->follow();
                // _seq_adv is 1 for advancing and 0 for not; a negative value gives no answer, and
                // then the playing state decides. The face follows the active pattern only if its
                // follow option is on as well.
                const bool advancing = tool_._seq_adv >= 0 ? tool_._seq_adv == 1 : playing;
                const bool drive = follow && advancing;
                face->set_active_pattern(tool_._seq_ap, drive);
                face->set_follow_locked(drive);
            }
            node->update_transport(tool_._seq_ph, playing);
        } else {
            node->update_transport(beat, running);
        }
        if (node->cpp_type == VORO_VODAZ_TYPE && tool_._has_rava_state && engine->engine_get_rava_state && face &&
            face->offers_game_state()) {
            float bx = 0, by = 0, rx = 0, blx = 0;
            int rs = 0, bs = 0, state = 0;
            // A return of 0 leaves the face showing its previous state.
            if (engine->engine_get_rava_state(node->node_id, &bx, &by, &rx, &blx, &rs, &bs, &state) != 0)
                face->update_game_state(bx, by, rx, blx, rs, bs, state);
        }
    }

    try {
        if (tool_._has_get_cpu && engine->engine_get_cpu_load && tool_.toolbar)
            tool_.toolbar->update_cpu(engine->engine_get_cpu_load());
        if (engine->engine_osc_housekeeping) {
            // Has its own catch so that a failure here doesn't skip the second meter pass below.
            try {
                engine->engine_osc_housekeeping();
            } catch (...) {
            }
        }
        meter_second_pass(*engine);
    } catch (...) {
    }
}

// Feeds the displays whose data depends on the mode chosen on the module. Only the reading for the
// current mode is fetched, and a mode without a branch fetches nothing.
void ToolUiTick::meter_second_pass(EngineLibrary& engine) {
    canvas::DuderevCanvas* view = tool_.canvas;
    // Falls back to all hardware nodes when no visualizer list is filled; nodes without a suitable
    // face are then skipped in the loop.
    const auto modules = view->active_viz_nodes.isEmpty() ? view->active_hardware_nodes : view->active_viz_nodes;
    for (nodes::ModuleNode* node : modules) {
        // Also filters null nodes, which is why node can be dereferenced below.
        UiTickFaceApi* face = face_of(node);
        if (!face) continue;
        const int id = node->node_id;
        switch (node->cpp_type) {
        case SPECTRAL_DISPLAY_TYPE: {
            // A module without this control reads as 0, which matches no branch.
            const int display = rounded_value(node, QStringLiteral("Display"));
            if (display == 3 && tool_._has_get_scope && engine.engine_get_scope) {
                tool_.scope_buf_l.resize(SCOPE_BUFFER_SIZE);
                tool_.scope_buf_r.resize(SCOPE_BUFFER_SIZE);
                engine.engine_get_scope(id, tool_.scope_buf_l.data(), tool_.scope_buf_r.data(), &tool_.scope_wptr,
                                        &tool_.scope_trig);
                face->set_buffers(tool_.scope_buf_l.data(), tool_.scope_buf_r.data(), tool_.scope_trig);
            } else if ((display == 1 || display == 2) && tool_._has_get_vu && engine.engine_get_vu) {
                engine.engine_get_vu(id, &tool_.vu_pl, &tool_.vu_pr, &tool_.vu_rl, &tool_.vu_rr);
                face->set_levels(tool_.vu_pl, tool_.vu_pr, tool_.vu_rl, tool_.vu_rr);
            } else if (display == 5 && tool_._has_get_tuner && engine.engine_get_tuner_freq) {
                float hertz = 0.0f;
                engine.engine_get_tuner_freq(id, 0, &hertz);
                face->set_freq(hertz);
            }
            break;
        }
        case DEBUG_BOX_TYPE: {
            // A module without a Power control counts as on.
            if (value_of(node->control_named(QStringLiteral("Power")), 1.0) < 0.5) break;
            const int mode = rounded_value(node, QStringLiteral("Mode"));
            if (mode == 0 && tool_._has_get_probe && engine.engine_get_probe_values) {
                float current = 0.0f, peak = 0.0f;
                engine.engine_get_probe_values(id, 0, &current, &peak);
                face->set_probe_values(current, peak);
            } else if (mode == 1 && tool_._has_get_range && engine.engine_get_range_analyzer) {
                float lo = 0.0f, hi = 0.0f, dc = 0.0f;
                int error = 0;
                engine.engine_get_range_analyzer(id, 0, &lo, &hi, &dc, &error);
                face->set_range_values(lo, hi, dc, error != 0);
            } else if (mode == 2 && tool_._has_get_pulse && engine.engine_get_pulse_sniffer) {
                int count = 0;
                float gate = 0.0f;
                engine.engine_get_pulse_sniffer(id, 0, &count, &gate);
                face->set_pulse_values(count, gate);
            }
            break;
        }
        case MIDI_MONITOR_TYPE: {
            if (!engine.engine_get_monitor_events) break;
            if (value_of(first_value_control(node), 1.0) < 0.5) break;
            const int max = GeneratorTovraDuderevTool::_midi_mon_max_events;
            tool_._midi_mon_status.resize(max);
            tool_._midi_mon_data1.resize(max);
            tool_._midi_mon_data2.resize(max);
            // Limits the count to the size of the three buffers; zero or a negative result leaves
            // the face untouched.
            const int n = std::min(max, engine.engine_get_monitor_events(id, tool_._midi_mon_status.data(),
                                                                         tool_._midi_mon_data1.data(),
                                                                         tool_._midi_mon_data2.data(), max));
            if (n <= 0) break;
            QStringList lines;
            for (int i = 0; i < n; ++i)
                lines << midi_monitor_line(tool_._midi_mon_status[i], tool_._midi_mon_data1[i], tool_._midi_mon_data2[i]);
            face->append_messages(lines);
            break;
        }
        case OSC_MONITOR_TYPE: {
            if (!engine.engine_get_osc_monitor_events) break;
            if (value_of(first_value_control(node), 1.0) < 0.5) break;
            const int max = GeneratorTovraDuderevTool::_osc_mon_max_events;
            const int line_max = GeneratorTovraDuderevTool::_osc_mon_line_max;
            // One slot of line_max bytes per event, the layout osc_monitor_lines() splits again.
            tool_._osc_mon_buffer.resize(static_cast<size_t>(max) * line_max);
            const int n = std::min(max, engine.engine_get_osc_monitor_events(id, tool_._osc_mon_buffer.data(), max));
            if (n <= 0) break;
            face->append_messages(osc_monitor_lines(tool_._osc_mon_buffer.data(), n, line_max));
            break;
        }
        default:
            break;
        }
    }
}

// Shared by the fast and slow ticks: each face names its own rate and is ticked only by the pass
// for that rate. Exceptions are caught per module, so one failing face doesn't stop the rest.
void ToolUiTick::pump_visualizers(UiTickFaceApi::VizRate rate) {
    if (!lib() || !engine_switched_on() || !tool_.canvas) return;
    canvas::DuderevCanvas* view = tool_.canvas;
    const auto modules = view->active_viz_nodes.isEmpty() ? view->active_hardware_nodes : view->active_viz_nodes;
    for (nodes::ModuleNode* node : modules) {
        UiTickFaceApi* face = face_of(node);
        if (!face || face->_TL_VIZ_RATE() != rate) continue;
        try {
            face->tl_viz_tick();
        } catch (...) {
        }
    }
}

void ToolUiTick::_tick_fast_visualizers() { pump_visualizers(UiTickFaceApi::VizRate::Fast); }

void ToolUiTick::_tick_slow_visualizers() { pump_visualizers(UiTickFaceApi::VizRate::Slow); }

void ToolUiTick::_animate_wires() {
    if (!engine_switched_on() || !tool_.canvas || !tool_._wire_levels) return;
    std::atomic<float>* levels = tool_._wire_levels.get();
    for (nodes::WireItem* wire : tool_.canvas->active_wires) {
        // The id indexes the level array directly, so ids outside 0 to WIRE_LEVEL_COUNT - 1 are
        // skipped.
        if (!wire || wire->dst_node_id < 0 || wire->dst_node_id >= WIRE_LEVEL_COUNT) continue;
        std::atomic<float>& entry = levels[wire->dst_node_id];
        const float level = entry.load(std::memory_order_relaxed);
        wire->update_level(level);
        // Lets the glow fade when no new level arrives: with one wire into the node, 1.0 becomes
        // 0.8, then 0.64 on the following passes.
        entry.store(level * 0.8f, std::memory_order_relaxed);
    }
}

void ToolUiTick::_poll_stream_leds() {
    EngineLibrary* engine = lib();
    // The stream input branch of poll_module_lights() calls engine_get_stream_connected without a
    // check of its own and relies on this one.
    if (!engine || !engine_switched_on() || !engine->engine_get_stream_connected || !tool_.canvas) return;
    const auto modules = tool_.canvas->active_hardware_nodes;
    for (nodes::ModuleNode* node : modules) {
        if (!node) continue;
        try {
            poll_module_lights(*engine, node);
        } catch (...) {
        }
    }
}

void ToolUiTick::poll_module_lights(EngineLibrary& engine, nodes::ModuleNode* node) {
    const int id = node->node_id;
    switch (node->cpp_type) {
    case kRtlSdrRadio: {
        if (!engine.engine_rtl_get_connected || !engine.engine_rtl_get_powered) return;
        faces::FaceControl* power = control_with_engine_index(node, 0);
        // Power switched off on the engine's side turns the knob off too. A missing control reads
        // as 0.0 and fails the test, so power isn't null inside. The cache is set with it, so that
        // switching on again counts as a change.
        if (engine.engine_rtl_get_powered(id) == 0 && value_of(power, 0.0) > 0.5) {
            power->update_value_external(0.0);
            tool_._active_cpp_params[{id, 0}] = 0.0f;
        }
        return;
    }
    case kAudioRecording: {
        if (!engine.engine_recording_get_state) return;
        const int state = engine.engine_recording_get_state(id);
        const auto previous = tool_._rec_last_state.find(id);
        // The first poll of a module has nothing to compare with, so it stores the state without
        // logging. Later polls log only changes into or out of state 2, a running take.
        if (previous != tool_._rec_last_state.end()) {
            const int before = previous->second;
            if (state == 2 && before != 2) {
                log(QStringLiteral("Audio Recording [%1]: take started.").arg(id));
            } else if (before == 2 && state == 1) {
                log(QString::fromUtf8("Audio Recording [%1]: take finished \u2014 re-armed for the next take.").arg(id));
            } else if (before == 2 && state == 0) {
                log(QStringLiteral("Audio Recording [%1]: take finished.").arg(id));
            }
        }
        tool_._rec_last_state[id] = state;
        // This control is lit only while a take is running.
        show_value(control_with_engine_index(node, 6), state == 2 ? 1.0 : 0.0);
        faces::FaceControl* record = control_with_engine_index(node, 0);
        // State 0 means recording has ended, so the record knob is released. State 1 is armed for
        // another take and leaves the knob on.
        if (state == 0 && value_of(record, 0.0) > 0.5) {
            record->update_value_external(0.0);
            tool_._active_cpp_params[{id, 0}] = 0.0f;
        }
        return;
    }
    case kAudioStreamIn:
        show_value(control_with_engine_index(node, 2), engine.engine_get_stream_connected(id) == 1 ? 1.0 : 0.0);
        return;
    default:
        return;
    }
}

}  // namespace duderev
