// The tool's side of the RTL-SDR Radio and Audio Stream In faces: frequency
// texts read and written, the radio tuned from its field, its steppers, a
// station preset and the waterfall, user presets saved and deleted, and the
// preset pickers handed their providers. UI thread only.
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_string_combo.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/face_lookup.h"
#include "tools/generator_tovra_duderev/main/module_types.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/presets/rtl_presets.h"
#include "tools/generator_tovra_duderev/presets/stream_presets.h"
#include "tools/tool_context.h"

namespace duderev {

namespace {

using namespace module_types;
using namespace face_lookup;

// Both paths that send a frequency to the engine clamp to this ceiling and to zero, so a request
// of 2 GHz ends up at 1.9 GHz and is not refused.
constexpr long long kMaxTuneHz = 1900000000LL;

// Out-of-range values are pulled to the nearer end, so a step below zero ends at 0.
long long clamp_tuning(long long hz) { return std::clamp(hz, 0LL, kMaxTuneHz); }

// Round to the step grid, halves to even.
long long snap_to_step(long long hz, long long step) {
    // With a 25000 step, 100012500 Hz is 4000.5 steps, which rounds to the even 4000 and gives
    // 100000000. The step must not be zero; callers check that before calling.
    return static_cast<long long>(std::nearbyint(double(hz) / double(step))) * step;
}

// Fixed six decimals without trailing zeros, then the unit letter.
QString scaled(double value, double divisor, const char* unit) {
    // 101100000 with divisor 1e6 prints as "101.100000" and is trimmed to "101.1". The decimal
    // point stops the loop, so 100 MHz becomes "100." and never loses the zeros of its whole part.
    QString text = QString::asprintf("%.6f", value / divisor);
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    // Whole values are left with a bare point, which is dropped here to give "100M".
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text + QLatin1String(unit);
}

// A missing control reads as empty text, which the frequency parser and the preset save both turn
// down, so callers need no null check of their own.
QString control_text(const faces::FaceControl* control) {
    return control ? control->current_value().toString() : QString();
}

}  // namespace

// Turns typed text into whole hertz, or nullopt when it is empty, malformed or too large. Case and
// spacing don't matter: "101.1M", "101.1 MHz" and "101.1" all give 101100000. The result may be
// negative or above the tuning range; clamping is left to the code that tunes.
std::optional<long long> GeneratorTovraDuderevTool::_parse_frequency_hz(const QString& text) {
    QString s = text.trimmed().toLower();
    s.remove(QRegularExpression(QStringLiteral("\\s")));
    if (s.isEmpty()) return std::nullopt;
    bool has_unit = false;
    double multiplier = 1.0;
    // The "hz" ending has to go first so that "mhz" leaves the "m" for the prefix test below. It
    // also counts as a unit on its own, which keeps "500hz" at 500 instead of letting it be read
    // as megahertz.
    if (s.endsWith(QLatin1String("hz"))) {
        s.chop(2);
        has_unit = true;
    }
    if (s.endsWith(QLatin1Char('g'))) {
        multiplier = 1e9;
    } else if (s.endsWith(QLatin1Char('m'))) {
        multiplier = 1e6;
    } else if (s.endsWith(QLatin1Char('k'))) {
        multiplier = 1e3;
    }
    if (multiplier != 1.0) {
        s.chop(1);
        has_unit = true;
    }
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)(e[+-]?\\d+)?$"));
    if (!number.match(s).hasMatch()) return std::nullopt;
    bool ok = false;
    const double value = s.toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    double hz = 0;
    // A number without a unit is taken as megahertz below 30000 and as hertz from there up:
    // "162.55" becomes 162550000, while "162550000" stays as it is.
    if (has_unit) hz = value * multiplier;
    else if (value < 30000) hz = value * 1e6;
    else hz = value;
    // Scaling a decimal fraction can land a hair off the whole hertz, and a plain cast would then
    // drop one.
    hz = std::nearbyint(hz);
    // Far outside any tuning range; also keeps the conversion defined.
    if (std::abs(hz) > 9e18) return std::nullopt;
    return static_cast<long long>(hz);
}

// Whole values get an M or k suffix by size, so 162550000 becomes "162.55M" and 162550 becomes
// "162.55k". Six decimals are enough to keep every single hertz in either unit. Fractional or
// non-finite input is printed as a plain number without a suffix.
QString GeneratorTovraDuderevTool::_format_frequency(double hz) {
    if (!std::isfinite(hz) || hz != std::floor(hz))
        return QString::number(hz, 'g', QLocale::FloatingPointShortest);
    if (hz >= 1000000) return scaled(hz, 1e6, "M");
    if (hz >= 1000) return scaled(hz, 1e3, "k");
    return QString::number(static_cast<long long>(hz));
}

// The step control holds an index into RTL_TUNE_STEPS_HZ, not a frequency. A missing radio or
// control, text that isn't a number, or an index outside the table all fall back to 1000 Hz, so
// callers always get a usable answer.
long long GeneratorTovraDuderevTool::_rtl_tune_step_hz(const nodes::ModuleNode* radio) const {
    if (!radio) return 1000;
    const faces::FaceControl* step = nullptr;
    for (faces::FaceControl* control : radio->knobs) {
        if (!control || control->is_icon()) continue;
        // Either the engine index or the label is enough to identify the control; the first match
        // in knob order wins.
        if (engine_index_of(control, control->p_idx) == 8 || control->name == QLatin1String("Tune Step")) {
            step = control;
            break;
        }
    }
    if (!step) return 1000;
    const QVariant value = step->current_value();
    double index = 0;
    // An unset or empty value keeps index 0 and so picks the table's first entry, not the 1000 Hz
    // fallback used for unreadable text.
    if (!value.isNull() && !(value.typeId() == QMetaType::QString && value.toString().isEmpty())) {
        bool ok = false;
        index = value.toDouble(&ok);
        if (!ok || !std::isfinite(index)) return 1000;
    }
    const long long i = static_cast<long long>(std::nearbyint(index));
    if (i < 0 || i >= static_cast<long long>(RTL_TUNE_STEPS_HZ.size())) return 1000;
    return RTL_TUNE_STEPS_HZ[size_t(i)];
}

// Sends the clamped frequency to the engine, then shows it in the field. The two halves are
// independent: without an engine, or when its call throws, the field is still updated.
void GeneratorTovraDuderevTool::_apply_rtl_frequency(nodes::ModuleNode* radio, int node_id, double hz, int p_idx) {
    // Converting a non-finite or oversized double to long long is undefined, so such values are
    // dropped before the cast, ahead of the clamp.
    if (!std::isfinite(hz) || std::abs(hz) > 9e18) return;
    const long long value = clamp_tuning(static_cast<long long>(hz));
    EngineLibrary* lib = engine_lib.get();
    if (lib && lib->engine_set_param) {
        try {
            lib->engine_set_param(node_id, 7, float(value));
            // Kept so that graph sync sends a loaded or restored field's
            // frequency only when it differs from what the radio is on.
            _active_cpp_params[{node_id, 7}] = float(value);
        } catch (...) {
        }
    }
    // A negative p_idx, or one that finds no control, falls back to looking up the frequency field
    // by its engine index, 7.
    faces::FaceControl* field = p_idx >= 0 ? control_at(radio, p_idx) : nullptr;
    if (!field) field = control_for_engine_index(radio, 7);
    if (!field) return;
    const QString shown = _format_frequency(double(value));
    try {
        // Text that already matches is left alone, which spares the field a needless external
        // update.
        if (control_text(field) != shown) field->update_value_external(shown);
    } catch (...) {
    }
}

// Moves the frequency one tune step up or down, starting from the field's text and not from the
// engine's state. The result is snapped to the grid, so with a 25000 step 100.11M goes up to
// 100135000, is snapped to 100125000 and shows as "100.125M". A direction of zero counts as up.
void GeneratorTovraDuderevTool::_on_line_edit_step(int node_id, int p_idx, int direction) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib) return;
    nodes::ModuleNode* radio = live_node(canvas, node_id);
    if (!radio || radio->cpp_type != kRtlSdrRadio) return;
    // Steppers on the radio's other fields are ignored here; only engine index 7 carries a
    // frequency.
    if (engine_index_of(control_at(radio, p_idx), p_idx) != 7) return;
    faces::FaceControl* field = control_for_engine_index(radio, 7);
    const std::optional<long long> current = _parse_frequency_hz(control_text(field));
    if (!current) return;
    const long long step = std::max(1LL, _rtl_tune_step_hz(radio));
    const long long moved = direction >= 0 ? *current + step : *current - step;
    // Clamping comes last because snapping can round a value past the limit.
    const long long next = clamp_tuning(snap_to_step(moved, step));
    try {
        // Engine and field share one try block, so if the engine call throws, the field keeps its
        // old text.
        if (lib->engine_set_param) {
            lib->engine_set_param(node_id, 7, float(next));
            _active_cpp_params[{node_id, 7}] = float(next);
        }
        if (field) field->update_value_external(_format_frequency(double(next)));
    } catch (...) {
    }
}

// Tunes the radio behind a display to the picked frequency. The engine resolves which node feeds
// the display, the scene supplies that node, and the target is snapped to the radio's own step
// before _apply_rtl_frequency clamps, sends and shows it.
void GeneratorTovraDuderevTool::tune_rtl_from_display(int display_node_id, long long hz) {
    EngineLibrary* lib = engine_lib.get();
    if (!lib || !lib->engine_rtl_resolve_source || !canvas || !canvas->root_scene) return;
    int radio_id = -1;
    try {
        radio_id = lib->engine_rtl_resolve_source(display_node_id);
    } catch (...) {
        return;
    }
    // A negative id means no radio was resolved for this display, so there is nothing to tune.
    if (radio_id < 0) return;
    nodes::ModuleNode* radio = nullptr;
    for (QGraphicsItem* item : canvas->_get_all_items(canvas->root_scene)) {
        auto* node = dynamic_cast<nodes::ModuleNode*>(item);
        if (node && node->node_id == radio_id) {
            radio = node;
            break;
        }
    }
    if (!radio) return;
    const long long step = _rtl_tune_step_hz(radio);
    long long target = hz;
    if (step > 0) target = snap_to_step(target, step);
    _apply_rtl_frequency(radio, radio_id, double(target));
}

// Stores the radio's current frequency text and mode as a user preset, then selects it in the
// picker. An empty name is replaced by one built from both, such as "101.1M - X" for a mode called
// X, or by the frequency alone when no mode is known.
void GeneratorTovraDuderevTool::_on_rtl_preset_save(int node_id, int p_idx, const QString& name) {
    nodes::ModuleNode* radio = live_node(canvas, node_id);
    if (!radio || radio->cpp_type != kRtlSdrRadio) return;
    faces::FaceControl* control = control_at(radio, p_idx);
    auto* picker = dynamic_cast<faces::NodeStringCombo*>(control);
    if (!picker || engine_index_of(control, p_idx) != 6) return;
    const QString freq = control_text(control_for_engine_index(radio, 7)).trimmed();
    QString mode;
    if (auto* combo = dynamic_cast<faces::NodeCombo*>(control_for_engine_index(radio, 9))) {
        // The combo's value is used as an index into its options; one outside the list leaves the
        // mode empty and the preset is still saved.
        const int index = int(combo->value);
        if (index >= 0 && index < combo->options.size()) mode = combo->options[index].trimmed();
    }
    if (freq.isEmpty()) return;
    QString label = name.trimmed();
    if (label.isEmpty()) label = mode.isEmpty() ? freq : QStringLiteral("%1 - %2").arg(freq, mode);
    try {
        if (!presets::rtl::save_preset(rtl_user_presets_path, label, freq, mode)) return;
        // The key must be joined exactly as the provider in _ensure_rtl_preset_pickers_wired joins
        // it, or the new entry can't be matched to its row.
        picker->select_named(label, freq + _RTL_PRESET_SEP + mode);
    } catch (...) {
    }
}

namespace {

// The delete flow both pickers share: factory entries are refused with a
// warning, user entries removed and the picker moved without signalling.
void delete_from_picker(GeneratorTovraDuderevTool& tool, faces::NodeStringCombo* picker,
                        const std::function<bool(const QString&)>& is_user,
                        const std::function<bool(const QString&)>& remove) {
    const QString name = picker->current_selected_name().trimmed();
    if (name.isEmpty()) return;
    try {
        if (!is_user(name)) {
            if (tool.context)
                tool.context->log(QStringLiteral("'%1' is a factory preset and can't be removed.").arg(name),
                                  QStringLiteral("WARN"));
            return;
        }
        // A failed removal leaves the picker as it was, still on the selected entry.
        if (!remove(name)) return;
        picker->refresh_after_delete();
    } catch (...) {
    }
}

// Returns the picker only if the node is live, has the expected type, and the control both carries
// the expected engine index and is a string combo. Callers treat null as a request to ignore.
faces::NodeStringCombo* picker_of(const canvas::DuderevCanvas* view, int node_id, int p_idx, int type,
                                  int engine_idx) {
    nodes::ModuleNode* node = live_node(view, node_id);
    if (!node || node->cpp_type != type) return nullptr;
    faces::FaceControl* control = control_at(node, p_idx);
    if (engine_index_of(control, p_idx) != engine_idx) return nullptr;
    return dynamic_cast<faces::NodeStringCombo*>(control);
}

}  // namespace

void GeneratorTovraDuderevTool::_on_rtl_preset_delete(int node_id, int p_idx) {
    faces::NodeStringCombo* picker = picker_of(canvas, node_id, p_idx, kRtlSdrRadio, 6);
    if (!picker) return;
    const QString user = rtl_user_presets_path;
    // The lambdas capture the local path by reference, which holds because they are called before
    // this function returns.
    delete_from_picker(
        *this, picker, [&](const QString& n) { return presets::rtl::is_user_preset(user, n); },
        [&](const QString& n) { return presets::rtl::delete_preset(user, n); });
}

void GeneratorTovraDuderevTool::_on_stream_preset_delete(int node_id, int p_idx) {
    faces::NodeStringCombo* picker = picker_of(canvas, node_id, p_idx, kAudioStreamIn, 1);
    if (!picker) return;
    const QString user = stream_user_urls_path;
    delete_from_picker(
        *this, picker, [&](const QString& n) { return presets::stream::is_user_stream_url(user, n); },
        [&](const QString& n) { return presets::stream::delete_stream_url(user, n); });
}

// Saves a stream address under the given name, or under its host when the name is blank. The
// picker's rows are then rebuilt so the new entry appears.
void GeneratorTovraDuderevTool::_on_stream_preset_save(int node_id, int p_idx, const QString& url,
                                                       const QString& name) {
    faces::NodeStringCombo* picker = picker_of(canvas, node_id, p_idx, kAudioStreamIn, 1);
    if (!picker) return;
    const QString address = url.trimmed();
    if (address.isEmpty()) return;
    QString label = name.trimmed();
    if (label.isEmpty()) {
        // QUrl finds a host only after "//". Without the prefix, "somehost:8000/live" would have
        // its host read as a scheme; with it the label becomes "somehost".
        const QUrl parsed(address.contains(QLatin1String("://")) ? address : QStringLiteral("//") + address);
        label = parsed.host().toLower();
        // Text that yields no host is used whole as the label, so a saved entry is never nameless.
        if (label.isEmpty()) label = address;
    }
    try {
        if (!presets::stream::save_stream_url(stream_user_urls_path, label, address)) return;
        picker->_rebuild_items();
    } catch (...) {
    }
}

// Gives each radio's preset picker a function that supplies its rows. Pickers already wired are
// skipped, so this can be called again after nodes are added.
void GeneratorTovraDuderevTool::_ensure_rtl_preset_pickers_wired() {
    if (!canvas) return;
    for (const auto& [id, node] : canvas->active_node_index) {
        if (!node || node->cpp_type != kRtlSdrRadio) continue;
        for (faces::FaceControl* control : node->knobs) {
            auto* picker = dynamic_cast<faces::NodeStringCombo*>(control);
            if (!picker || picker->provider_wired || engine_index_of(control, control->p_idx) != 6) continue;
            try {
                const QString factory = rtl_factory_presets_path, user = rtl_user_presets_path;
                // The flag is set before the provider is handed over, so a picker whose wiring
                // throws isn't tried again.
                picker->provider_wired = true;
                // The paths are captured by value because the picker keeps the function after this
                // call ends. Presets are loaded on each call, so later saves and deletes show up
                // the next time rows are requested.
                picker->set_populate_provider([factory, user] {
                    faces::NodeStringCombo::Rows rows;
                    for (const presets::rtl::Preset& p : presets::rtl::load_presets(factory, user))
                        rows.append({p.name, p.frequency + _RTL_PRESET_SEP + p.mode});
                    return rows;
                });
            } catch (...) {
            }
        }
    }
}

// Does the same for the stream nodes, whose picker sits at engine index 1 and whose rows pair a
// name with the plain URL.
void GeneratorTovraDuderevTool::_ensure_stream_pickers_wired() {
    if (!canvas) return;
    for (const auto& [id, node] : canvas->active_node_index) {
        if (!node || node->cpp_type != kAudioStreamIn) continue;
        for (faces::FaceControl* control : node->knobs) {
            auto* picker = dynamic_cast<faces::NodeStringCombo*>(control);
            if (!picker || picker->provider_wired || engine_index_of(control, control->p_idx) != 1) continue;
            try {
                const QString factory = stream_factory_urls_path, user = stream_user_urls_path;
                picker->provider_wired = true;
                picker->set_populate_provider([factory, user] {
                    faces::NodeStringCombo::Rows rows;
                    for (const presets::stream::StreamUrl& s : presets::stream::load_stream_urls(factory, user))
                        rows.append({s.name, s.url});
                    return rows;
                });
            } catch (...) {
            }
        }
    }
}

}  // namespace duderev
