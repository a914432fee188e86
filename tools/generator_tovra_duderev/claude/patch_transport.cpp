/*
 * Answers the assistant's tool calls that read or change engine power, tempo, volume, voice count
 * and playback. Each handler calls reach() first and returns its error unchanged. The setters then
 * convert the loosely typed JSON argument, clamp it where it is a number, call the tool's own
 * operation and read the state back, so the answer reports what took effect rather than what was
 * asked. Failures carry an "error" key and successes "ok", with clamps and side effects explained
 * in "note". install_patch_transport_handlers() connects the handlers to the dispatch table.
 */
#include "patch_transport.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QString>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "patch_writer.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/tool_context.h"

namespace duderev::claude {

namespace {

Json err(const std::string& text) { return Json{{"error", text}}; }

// The main tool and, when asked, its toolbar; or the "internal: " answer.
struct Reach {
    GeneratorTovraDuderevTool* tool = nullptr;
    // Can be null even when error is null, namely when the caller did not ask for the toolbar;
    // such callers must check it before use.
    MainToolbar* bar = nullptr;
    // Stays null on success, which is what callers test before they touch tool or bar.
    Json error;
};
Reach reach(canvas::DuderevCanvas* canvas, bool need_toolbar) {
    Reach r;
    r.tool = main_tool(canvas);
    if (!r.tool) {
        r.error = err("internal: app reference unavailable");
        return r;
    }
    r.bar = r.tool->toolbar;
    if (need_toolbar && !r.bar) r.error = err("internal: toolbar unavailable");
    return r;
}

bool daw_mode(const GeneratorTovraDuderevTool* tool) { return tool->_daw_mode_active; }

// Empty means the state can't be read, which is not the same as off. Each caller picks its own
// fallback: get_audio_config assumes off, set_engine assumes the wanted state, and set_transport
// assumes on so that it gives no needless warning.
std::optional<bool> engine_on(const MainToolbar* bar) {
    if (!bar || !bar->engine_btn) return std::nullopt;
    return bar->engine_btn->isChecked();
}

// Asks the engine library first and falls back to the play button when the library or its entry
// point is absent or the call throws. With neither source, transport counts as stopped.
bool transport_playing(GeneratorTovraDuderevTool* tool) {
    try {
        if (tool->engine_lib && tool->engine_lib->engine_get_transport_playing)
            return tool->engine_lib->engine_get_transport_playing() != 0;
    } catch (...) {
    }
    if (tool->toolbar && tool->toolbar->play_btn) return tool->toolbar->play_btn->isChecked();
    return false;
}

// Rounds to one decimal. With the default rounding mode nearbyint sends ties to the even
// neighbour, so 120.25 becomes 1202.5, then 1202, then 120.2.
double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

// Numbers as they are, decimal texts, flags as 1 and 0.
std::optional<double> number_of(const Json& v) {
    // A float can still be NaN or infinite here, so callers test for NaN themselves; infinity is
    // left for their clamp to bring into range.
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const auto d = real_number(v);
        if (d) return d;
    }
    return std::nullopt;
}

// Integers as they are, reals cut toward zero, texts of a whole decimal
// number, flags as 1 and 0.
std::optional<long long> whole_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The cast below is undefined for values outside long long. The limit 9e18 lies just under
        // 2^63 (about 9.22e18), so whatever passes fits, and 7.9 becomes 7.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return (long long)std::trunc(d);
    }
    if (v.is_string()) {
        QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        // The sign is removed only from this copy used for the digit check, while toLongLong
        // parses the full text. So "+5" gives 5, but "4.0" and "--5" are refused.
        QString digits = t;
        if (digits.startsWith('+') || digits.startsWith('-')) digits.remove(0, 1);
        if (digits.isEmpty()) return std::nullopt;
        for (QChar c : digits)
            if (!c.isDigit()) return std::nullopt;
        bool ok = false;
        const long long n = t.toLongLong(&ok);
        // A digit string too long for long long leaves ok false and falls through to the empty
        // result instead of yielding a wrong number.
        if (ok) return n;
    }
    return std::nullopt;
}

std::string join_notes(const std::vector<std::string>& notes) {
    std::string out;
    for (const std::string& n : notes) out += (out.empty() ? "" : "; ") + n;
    return out;
}

}  // namespace

bool _coerce_bool(const Json& v) {
    if (v.is_string()) {
        const QString t = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
        // Text is decided here by the word list alone, so "false", "off" and the empty text are
        // all false although a non-empty text might be expected to count as true.
        return t == "true" || t == "1" || t == "on" || t == "yes";
    }
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

Json get_transport(canvas::DuderevCanvas* canvas) {
    const Reach r = reach(canvas, true);
    if (!r.error.is_null()) return r.error;
    // The three controls are the source of the reported values, so one missing control fails the
    // whole report rather than returning a partial one.
    if (!r.bar->engine_btn || !r.bar->bpm_spinbox || !r.bar->vol_dial)
        return err("couldn't read transport state: toolbar control missing");
    const bool on = r.bar->engine_btn->isChecked();
    const double bpm = round1(r.bar->bpm_spinbox->value());
    // The dial holds a real value; the report rounds it to a whole percent, as set_master_volume
    // does in its answer.
    const long long vol = (long long)std::nearbyint(r.bar->vol_dial->value);
    return Json{{"ok", true},
                {"engine", on ? "on" : "off"},
                {"playing", transport_playing(r.tool)},
                {"bpm", bpm},
                {"master_volume_percent", vol},
                {"polyphony", r.tool->_current_poly_idx + 1},
                {"mode", daw_mode(r.tool) ? "daw" : "standalone"}};
}

// Works without a toolbar, since only the engine state depends on it and engine_on() accepts a
// null bar. A setting or buffer size that can't be read is reported as null instead of failing the
// call.
Json get_audio_config(canvas::DuderevCanvas* canvas) {
    const Reach r = reach(canvas, false);
    if (!r.error.is_null()) return r.error;
    Json device = nullptr;
    try {
        if (r.tool->context) {
            const Json stored = r.tool->context->get_setting("audio_device_name", nullptr);
            // An empty or non-text setting counts as no device, which also triggers the
            // device_warning below outside DAW mode.
            if (stored.is_string() && !stored.get<std::string>().empty()) device = stored;
        }
    } catch (...) {
        device = nullptr;
    }
    int buffer = 0;
    try {
        buffer = r.tool->_get_shell_buffer_size();
    } catch (...) {
        buffer = 0;
    }
    const bool daw = daw_mode(r.tool);
    const bool on = engine_on(r.bar).value_or(false);
    Json out{{"ok", true},
             {"device", device},
             {"device_selected", !device.is_null()},
             {"sample_rate_hz", (long long)r.tool->_sr},
             {"buffer_size_frames", buffer > 0 ? Json(buffer) : Json(nullptr)},
             {"buffer_note", buffer > 0 ? Json(nullptr) : Json("system/automatic")},
             {"mode", daw ? "daw" : "standalone"}};
    // DAW mode is tested first because the host then owns the sample rate, which makes the advice
    // about engine state in the other two notes irrelevant.
    if (daw)
        out["note"] = "Running under a DAW — the host owns sample rate and transport; the app follows it.";
    else if (on)
        out["note"] =
            "Engine is ON — Sample Rate and Voices are locked (greyed out) until you power the engine down. Buffer "
            "size and device can change while running.";
    else
        out["note"] = "Engine is OFF — Sample Rate and Voices can be changed now. They lock while the engine is running.";
    if (!daw && device.is_null())
        out["device_warning"] =
            "No audio device is selected — turning the engine on will fail until one is chosen in the Audio menu.";
    return out;
}

Json set_engine(canvas::DuderevCanvas* canvas, const Json& on) {
    const Reach r = reach(canvas, true);
    if (!r.error.is_null()) return r.error;
    const bool wanted = _coerce_bool(on);
    const auto current = engine_on(r.bar);
    if (!current) return err("couldn't read engine state: no engine button");
    // Returning here avoids toggling an engine that is already in the wanted state.
    if (*current == wanted)
        return Json{{"ok", true}, {"engine", wanted ? "on" : "off"},
                    {"note", wanted ? "engine was already on" : "engine was already off"}};
    try {
        r.tool->_toggle_engine(wanted);
    } catch (const std::exception& e) {
        return err(std::string("set_engine failed: ") + e.what());
    }
    // Starting can fail without an exception, so the button is read again after the toggle. A
    // start that leaves it off becomes an error that points to the audio device.
    const bool now = engine_on(r.bar).value_or(wanted);
    if (wanted && !now)
        return Json{{"error", "couldn't start the audio engine — make sure an audio device is selected in the Audio menu"},
                    {"engine", "off"}};
    return Json{{"ok", true}, {"engine", now ? "on" : "off"}};
}

Json set_master_bpm(canvas::DuderevCanvas* canvas, const Json& bpm) {
    const Reach r = reach(canvas, true);
    if (!r.error.is_null()) return r.error;
    const auto requested = number_of(bpm);
    // NaN has to be refused before the clamp, because it compares false with both limits and would
    // pass through unchanged.
    if (!requested || std::isnan(*requested)) return err("bpm must be a number");
    const double clamped = std::clamp(*requested, _BPM_MIN, _BPM_MAX);
    try {
        if (r.bar->bpm_spinbox) r.bar->bpm_spinbox->setValue(clamped);
        // Called directly as well as setting the box, because setValue emits no change signal when
        // the box already holds the value, and the box may be absent.
        r.tool->_on_global_bpm_changed(clamped);
    } catch (const std::exception& e) {
        return err(std::string("set_master_bpm failed: ") + e.what());
    }
    // The box rounds to its own number of decimals, so the answer quotes its value. The note below
    // compares the unrounded numbers, so a request of 500 is explained as clamped to 300 while
    // mere rounding is not mentioned.
    const double got = r.bar->bpm_spinbox ? round1(r.bar->bpm_spinbox->value()) : round1(clamped);
    std::vector<std::string> notes;
    if (clamped != *requested)
        notes.push_back("requested " + general_number(*requested) + ", clamped to " + general_number(got) +
                        " (range 20–300)");
    if (daw_mode(r.tool)) notes.push_back("in DAW mode the host may control tempo, so this might not take effect");
    Json out{{"ok", true}, {"bpm", got}};
    if (!notes.empty()) out["note"] = join_notes(notes);
    return out;
}

Json set_master_volume(canvas::DuderevCanvas* canvas, const Json& percent) {
    const Reach r = reach(canvas, true);
    if (!r.error.is_null()) return r.error;
    const auto requested = number_of(percent);
    if (!requested || std::isnan(*requested)) return err("volume must be a number (percent, 0–100)");
    const double clamped = std::clamp(*requested, _VOL_MIN, _VOL_MAX);
    try {
        // The dial and the tool are both given the clamped value: a request of 150 sends 100 to
        // each and adds the note below.
        if (r.bar->vol_dial) r.bar->vol_dial->setValue(clamped);
        r.tool->_on_master_vol_changed(clamped);
    } catch (const std::exception& e) {
        return err(std::string("set_master_volume failed: ") + e.what());
    }
    const long long got = (long long)std::nearbyint(r.bar->vol_dial ? r.bar->vol_dial->value : clamped);
    Json out{{"ok", true}, {"master_volume_percent", got}};
    if (clamped != *requested)
        out["note"] = "requested " + general_number(*requested) + ", clamped to " + std::to_string(got) +
                      " (range 0–100)";
    return out;
}

// Changes the voice count, stopping a running engine first and leaving it stopped. Requests are
// cut to whole numbers and clamped, so 7.9 asks for 7 voices and 40 for 16.
Json set_polyphony(canvas::DuderevCanvas* canvas, const Json& voices) {
    const Reach r = reach(canvas, true);
    if (!r.error.is_null()) return r.error;
    const auto requested = whole_of(voices);
    if (!requested) return err("voices must be a whole number between 1 and 16");
    const int clamped = int(std::clamp<long long>(*requested, _POLY_MIN, _POLY_MAX));
    // The tool stores a zero-based index, so index 7 means 8 voices. Leaving here when nothing
    // changes also spares a running engine the stop below.
    if (r.tool->_current_poly_idx + 1 == clamped)
        return Json{{"ok", true}, {"polyphony", clamped}, {"note", "already " + std::to_string(clamped) + " voices"}};
    bool stopped = false;
    if (engine_on(r.bar).value_or(false)) {
        try {
            r.tool->_toggle_engine(false);
            stopped = true;
        } catch (const std::exception& e) {
            return err(std::string("set_polyphony failed while stopping the engine: ") + e.what());
        }
    }
    try {
        r.tool->_set_polyphony(clamped - 1);
    } catch (const std::exception& e) {
        return err(std::string("set_polyphony failed: ") + e.what());
    }
    const int now = r.tool->_current_poly_idx + 1;
    // _set_polyphony returns no result that is used here, so a refused change shows only as an
    // index that did not move.
    if (now != clamped) return err("couldn't change voices — the engine is still running; stop it and try again");
    if (r.bar->voices_combo) {
        // Signals are blocked so that bringing the combo in line with the new count does not set
        // off its change handlers for a change already made.
        const QSignalBlocker quiet(r.bar->voices_combo);
        r.bar->voices_combo->setCurrentIndex(now - 1);
    }
    std::vector<std::string> notes;
    if (clamped != *requested)
        notes.push_back("requested " + std::to_string(*requested) + ", clamped to " + std::to_string(clamped) +
                        " (range 1–16)");
    if (stopped) notes.push_back("the engine was stopped to apply this — press play when you're ready");
    Json out{{"ok", true}, {"polyphony", now}};
    if (!notes.empty()) out["note"] = join_notes(notes);
    return out;
}

Json set_transport(canvas::DuderevCanvas* canvas, const Json& playing) {
    const Reach r = reach(canvas, true);
    if (!r.error.is_null()) return r.error;
    // Tested before the argument is read, because under a host this tool must not start or stop
    // playback at all.
    if (daw_mode(r.tool)) return err("the DAW host controls transport — start/stop playback from your DAW");
    const bool wanted = _coerce_bool(playing);
    if (transport_playing(r.tool) == wanted)
        return Json{{"ok", true}, {"playing", wanted},
                    {"note", wanted ? "transport was already playing" : "transport was already stopped"}};
    try {
        r.tool->_transport_toggle(wanted);
    } catch (const std::exception& e) {
        return err(std::string("set_transport failed: ") + e.what());
    }
    const bool now = transport_playing(r.tool);
    Json out{{"ok", true}, {"playing", now}};
    // Playback can run with the engine off, which is silent, so the answer points that out.
    if (wanted && now && !engine_on(r.bar).value_or(true))
        out["note"] = "playback started, but the audio engine is off — turn it on to hear anything";
    return out;
}

Json rewind_transport(canvas::DuderevCanvas* canvas) {
    const Reach r = reach(canvas, false);
    if (!r.error.is_null()) return r.error;
    if (daw_mode(r.tool)) return err("the DAW host controls transport — rewind from your DAW");
    try {
        r.tool->_transport_rewind();
    } catch (const std::exception& e) {
        return err(std::string("rewind_transport failed: ") + e.what());
    }
    return Json{{"ok", true}, {"note", "playhead reset to the start"}};
}

void install_patch_transport_handlers() {
    // Makes repeated calls harmless. A plain flag is enough because installation stays on the UI
    // thread.
    static bool done = false;
    if (done) return;
    done = true;
    install_tool_handler("get_transport", [](const ToolCall& c) { return get_transport(c.canvas); });
    install_tool_handler("get_audio_config", [](const ToolCall& c) { return get_audio_config(c.canvas); });
    install_tool_handler("set_engine", [](const ToolCall& c) { return set_engine(c.canvas, c["on"]); });
    install_tool_handler("set_master_bpm", [](const ToolCall& c) { return set_master_bpm(c.canvas, c["bpm"]); });
    install_tool_handler("set_master_volume",
                         [](const ToolCall& c) { return set_master_volume(c.canvas, c["percent"]); });
    install_tool_handler("set_polyphony", [](const ToolCall& c) { return set_polyphony(c.canvas, c["voices"]); });
    install_tool_handler("set_transport", [](const ToolCall& c) { return set_transport(c.canvas, c["playing"]); });
    install_tool_handler("rewind_transport", [](const ToolCall& c) { return rewind_transport(c.canvas); });
}

}  // namespace duderev::claude
