/*
 * Carries view preferences, toolbar changes, panel toggles and the launch sequence between the
 * widgets, the canvas, the engine and the shared tool object, which holds most of the state.
 * Preference handlers store a value on the tool, pass it to the canvas and save one JSON record,
 * which _load_settings reads back through _set_tool_state. Polyphony, volume and tempo go to the
 * engine instead and mark the patch dirty with a history step. At launch _start_boot_sequence
 * always leads to _on_boot_anim_finished, with or without an overlay.
 */
#include "tools/generator_tovra_duderev/main/tool_state.h"

#include <QGraphicsBlurEffect>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "settings/about.h"
#include "settings/settings.h"
#include "tools/dock_panel.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"
#include "tools/shell_window.h"
#include "tools/generator_tovra_duderev/nks/nks_mapper_window.h"
#include "tools/tool_context.h"

namespace duderev {

namespace tool_state {

// Takes the number before the first "x" that follows digits, so "32x32" gives 32, and "Off" gives
// 0. Text without such a number, or with one too large for an int, gives no value, which callers
// must keep apart from 0.
std::optional<int> grid_size_from_text(const QString& text) {
    if (text.contains(QLatin1String("Off"))) return 0;
    static const QRegularExpression size_pattern(QStringLiteral("(\\d+)x"));
    const QRegularExpressionMatch match = size_pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const int size = match.captured(1).toInt(&ok);
    return ok ? std::optional<int>(size) : std::nullopt;
}

// Compares two tempos as they read with one decimal: 120.04 and 120.0 both print as "120.0" and
// count as equal, while 120.06 prints as "120.1" and differs.
bool tempo_differs(double a, double b) {
    // The C library rounds the exact binary value, halves to even, as a
    // one-decimal round does.
    char left[64];
    char right[64];
    std::snprintf(left, sizeof left, "%.1f", a);
    std::snprintf(right, sizeof right, "%.1f", b);
    return std::strcmp(left, right) != 0;
}

// Fits the frame into the target with its proportions kept, never enlarged, and centres it. A 1600
// by 900 frame in an 800 by 600 target at the origin gets scale 0.5 and becomes 800 by 450 at (0,
// 74). Both frame sides must be above zero, as they are divisors.
QRect boot_overlay_geometry(const QRect& target, QSize frame) {
    const double target_w = std::max(1, target.width());
    const double target_h = std::max(1, target.height());
    const double scale = std::min({target_w / frame.width(), target_h / frame.height(), 1.0});
    const int w = int(frame.width() * scale);
    const int h = int(frame.height() * scale);
    const QPoint centre = target.center();
    int x = centre.x() - w / 2;
    int y = centre.y() - h / 2;
    // QRect::center rounds down, so an overlay as wide as the target can land one pixel outside:
    // 399 - 400 = -1 in the example above. The clamp brings it back to 0.
    x = std::max(target.left(), std::min(x, target.left() + target.width() - w));
    y = std::max(target.top(), std::min(y, target.top() + target.height() - h));
    return QRect(x, y, w, h);
}

}  // namespace tool_state

namespace {

using Json = nlohmann::ordered_json;

const char* const WIRE_MODES[] = {"show", "hide", "solo"};
const char* const MINIMAP_SIZES[] = {"Small", "Medium", "Large"};

// Returns the matching choice or the fallback, so a stored value of another type or spelling never
// reaches the widgets. The comparison is case-sensitive.
template <size_t N>
QString one_of(const Json& value, const char* const (&choices)[N], const char* fallback) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        for (const char* choice : choices)
            if (text == choice) return QString::fromLatin1(choice);
    }
    return QString::fromLatin1(fallback);
}

// A setting that has never been stored counts as on.
bool setting_on(const ToolContext* context, const char* key) { return json_truthy(context->get_setting(key, true)); }

}  // namespace

// The tool is the QObject parent, so it deletes this manager along with itself.
ToolStateManager::ToolStateManager(GeneratorTovraDuderevTool& tool) : QObject(&tool), tool_(tool) {
    // Kept as a replaceable function, which _show_about_dialog calls if it is set. The window is a
    // local object, and exec does not return until it is closed.
    show_about_window = [this](QWidget* parent) {
        ToolContext* context = tool_.context;
        AboutWindow about([context](const QString& relative) { return context->resource_path(relative); }, parent,
                          tool_.canvas);
        about.exec();
    };
}

// ---- stored tool state

bool ToolStateManager::_load_settings() {
    // True is returned only when a stored record was applied; both defaults and a failure give
    // false.
    try {
        const Json stored = tool_.context->get_setting("tool_state", Json::object());
        if (json_truthy(stored)) {
            // Thrown so that a value of the wrong type takes the same logged path as any other
            // failure.
            if (!stored.is_object()) throw std::runtime_error("the stored tool state is not a record");
            _set_tool_state(stored);
            return true;
        }
        // Defaults for a start without stored state: the default grid, the minimap shown and all
        // wires visible.
        _apply_grid_index(tool_state::DEFAULT_GRID_INDEX);
        if (tool_.toolbar && tool_.toolbar->minimap_btn) tool_.toolbar->minimap_btn->setChecked(true);
        if (tool_.canvas) tool_.canvas->toggle_minimap(true);
        _apply_wire_mode(QStringLiteral("show"));
        return false;
    } catch (const std::exception& error) {
        // Nothing is rolled back here, so fields set before the exception keep their new values.
        tool_.context->log(
            QStringLiteral("Failed to load previous patch state: %1").arg(QString::fromUtf8(error.what())),
            QStringLiteral("WARN"));
        return false;
    }
}

// A key of the wrong kind is taken as absent.
void ToolStateManager::_set_tool_state(const Json& record) {
    MainToolbar* bar = tool_.toolbar;
    canvas::DuderevCanvas* view = tool_.canvas;
    // No value means the key is missing or not a boolean, and the current setting then stays. The
    // grid, wire mode and minimap size differ: they fall back to their defaults.
    const auto flag = [&record](const char* key) -> std::optional<bool> {
        if (record.contains(key) && record[key].is_boolean()) return record[key].get<bool>();
        return std::nullopt;
    };

    if (record.contains("sr_index") && record["sr_index"].is_number_integer()) {
        const int index = record["sr_index"].get<int>();
        // Only indices 0 to 3 are taken; with any other the current one stays.
        if (index >= 0 && index < 4) tool_._current_sr_idx = index;
    }
    int grid_index = tool_state::DEFAULT_GRID_INDEX;
    if (record.contains("grid_index") && record["grid_index"].is_number_integer())
        grid_index = record["grid_index"].get<int>();
    _apply_grid_index(grid_index);
    if (auto shown = flag("minimap_checked")) {
        if (bar && bar->minimap_btn) bar->minimap_btn->setChecked(*shown);
        // The canvas is told directly as well, since a button that already has the wanted state
        // emits no toggled signal.
        if (view) view->toggle_minimap(*shown);
    }
    // The variant without saving is used, so reading the settings does not write them again.
    if (auto animate = flag("animate_enabled")) _toggle_animation_flag(*animate);
    if (auto magnetic = flag("magnetic_wires")) {
        tool_._magnetic_wires_enabled = *magnetic;
        if (view) view->set_magnetic_wires(*magnetic);
    }
    if (auto dark = flag("canvas_dark_mode")) {
        tool_._dark_mode_enabled = *dark;
        if (view) view->set_dark_mode(*dark);
    }
    _apply_wire_mode(one_of(record.value("wire_mode", Json()), WIRE_MODES, "show"));
    tool_._minimap_size = one_of(record.value("minimap_size", Json()), MINIMAP_SIZES, "Medium");
    if (view) view->set_minimap_size(tool_._minimap_size);

    tool_._reassert_all_hardware_links();
    tool_._refresh_preset_ui_state();
}

// The counterpart of _set_tool_state: a key renamed here has to be renamed there too, or its value
// is ignored on the next start. Polyphony, tempo and master volume are not part of it, as their
// handlers treat them as patch changes.
Json ToolStateManager::_get_tool_state() const {
    const MainToolbar* bar = tool_.toolbar;
    Json state = Json::object();
    state["sr_index"] = tool_._current_sr_idx;
    // The grid choice has no field on the tool; the selector itself holds it.
    state["grid_index"] = bar && bar->grid_combo ? bar->grid_combo->currentIndex() : tool_state::DEFAULT_GRID_INDEX;
    state["minimap_checked"] = bar && bar->minimap_btn ? bar->minimap_btn->isChecked() : true;
    state["animate_enabled"] = tool_._animate_enabled;
    state["magnetic_wires"] = tool_._magnetic_wires_enabled;
    state["canvas_dark_mode"] = tool_._dark_mode_enabled;
    state["minimap_size"] = tool_._minimap_size.toStdString();
    state["wire_mode"] = (bar ? bar->get_wire_mode() : QStringLiteral("show")).toStdString();
    return state;
}

// Runs after each preference change, so a failed write is dropped and does not disturb the handler
// that called it.
void ToolStateManager::_save_settings() {
    try {
        tool_.context->set_setting("tool_state", _get_tool_state());
    } catch (...) {
    }
}

void ToolStateManager::_apply_wire_mode(const QString& mode) {
    if (tool_.toolbar) tool_.toolbar->set_wire_mode(mode);
    if (tool_.canvas) tool_.canvas->apply_wire_mode(mode);
}

// The selector's change signal sets the canvas grid; when the index does not
// change there is no signal, so the grid is set here.
void ToolStateManager::_apply_grid_index(int index) {
    QComboBox* combo = tool_.toolbar ? tool_.toolbar->grid_combo : nullptr;
    if (!combo) return;
    // An index outside the selector's entries, such as -1, becomes the default, so a stored value
    // needs no check before this call.
    if (index < 0 || index >= combo->count()) index = tool_state::DEFAULT_GRID_INDEX;
    if (combo->currentIndex() == index)
        _on_grid_changed(combo->currentText());
    else
        combo->setCurrentIndex(index);
}

// Turning the animation off sets the wires to level 0, since they would otherwise stay frozen at
// their last level. Turning it on changes only the flag.
void ToolStateManager::_toggle_animation_flag(bool on) {
    tool_._animate_enabled = on;
    if (on || !tool_.canvas) return;
    for (nodes::WireItem* wire : tool_.canvas->active_wires)
        if (wire) wire->update_level(0.0);
}

// ---- handlers

void ToolStateManager::_set_sample_rate(int index) {
    // Unlike the view toggles, the sample rate both marks the patch dirty and is saved with the
    // settings.
    tool_._current_sr_idx = index;
    tool_._mark_dirty();
    _save_settings();
}

void ToolStateManager::_set_polyphony(int index) {
    MainToolbar* bar = tool_.toolbar;
    // The refusal comes before the index is stored, so the tool's value and the engine's limit
    // stay the same while the engine button is on.
    if (bar && bar->engine_btn && bar->engine_btn->isChecked()) {
        tool_.context->log(QStringLiteral("Polyphony change ignored: stop the audio engine first."),
                           QStringLiteral("WARN"));
        return;
    }
    tool_._current_poly_idx = index;
    EngineLibrary* lib = tool_.engine_lib.get();
    // The index starts at 0 and the engine expects a count, so index 7 asks for 8 voices. If the
    // library lacks this function, the index is still stored.
    if (lib && lib->engine_set_max_polyphony) lib->engine_set_max_polyphony(index + 1);
    tool_._mark_dirty();
    tool_._trigger_history();
}

// The entry for user changes: the flag is set as during loading, and then saved.
void ToolStateManager::_toggle_animation(bool on) {
    _toggle_animation_flag(on);
    _save_settings();
}

void ToolStateManager::_toggle_magnetic_wires(bool on) {
    tool_._magnetic_wires_enabled = on;
    if (tool_.canvas) tool_.canvas->set_magnetic_wires(on);
    _save_settings();
}

void ToolStateManager::_set_minimap_size(const QString& size) {
    tool_._minimap_size = size;
    if (tool_.canvas) tool_.canvas->set_minimap_size(size);
    _save_settings();
}

void ToolStateManager::_on_grid_changed(const QString& text) {
    const std::optional<int> size = tool_state::grid_size_from_text(text);
    // The test asks whether a size was found, not whether it is above zero, so the 0 for "Off"
    // still reaches the canvas.
    if (size && tool_.canvas) tool_.canvas->set_grid(*size);
}

void ToolStateManager::_on_zoom_slider_changed(int level) {
    if (tool_.canvas) tool_.canvas->set_zoom(level);
}

void ToolStateManager::_sync_zoom_slider(int level) {
    if (!tool_.toolbar || !tool_.toolbar->zoom_slider) return;
    // The slider follows a zoom level decided elsewhere. Without the blocker setValue would emit
    // its change signal and could send the level back to the canvas through
    // _on_zoom_slider_changed.
    const QSignalBlocker blocker(tool_.toolbar->zoom_slider);
    tool_.toolbar->zoom_slider->setValue(level);
}

void ToolStateManager::_on_master_vol_changed(double value) {
    EngineLibrary* lib = tool_.engine_lib.get();
    // The control works in percent and the engine in fractions, so 80 is sent as 0.8.
    if (lib && lib->engine_set_master_volume) lib->engine_set_master_volume(float(value / 100.0));
    tool_._mark_dirty();
    tool_._trigger_history();
}

void ToolStateManager::_on_global_bpm_changed(double value) {
    // In DAW mode an edit is dropped before it reaches the engine, the dirty mark or the history.
    if (tool_._daw_mode_active) return;
    EngineLibrary* lib = tool_.engine_lib.get();
    if (lib && lib->engine_set_bpm) lib->engine_set_bpm(float(value));
    tool_._mark_dirty();
    tool_._trigger_history();
}

// The opposite direction to _on_global_bpm_changed: shows the engine's tempo in the box. The
// blocker keeps this from counting as a user edit, and a difference that one decimal does not show
// leaves the box alone.
void ToolStateManager::_reflect_daw_bpm() {
    EngineLibrary* lib = tool_.engine_lib.get();
    if (!lib || !lib->engine_get_bpm || !tool_.toolbar || !tool_.toolbar->bpm_spinbox) return;
    const double engine_bpm = lib->engine_get_bpm();
    QDoubleSpinBox* box = tool_.toolbar->bpm_spinbox;
    if (!tool_state::tempo_differs(engine_bpm, box->value())) return;
    const QSignalBlocker blocker(box);
    box->setValue(engine_bpm);
}

// ---- windows

void ToolStateManager::_toggle_tree(bool on) {
    ShellWindow* window = ShellWindow::of(&tool_);
    if (!window) return;
    // The tree is refreshed before it appears, because _refresh_active_tree passes over a hidden
    // one. A failed refresh does not keep the window from opening.
    if (on) {
        try {
            if (TreeDockPanel* view = window->tree_view()) view->refresh_tree();
        } catch (...) {
        }
    }
    window->_toggle_tree_window(on);
}

TreeDockPanel* ToolStateManager::_active_tree() const {
    ShellWindow* window = ShellWindow::of(&tool_);
    return window ? window->tree_view() : nullptr;
}

void ToolStateManager::_refresh_active_tree() {
    if (tool_._block_tree_refresh) return;
    TreeDockPanel* view = _active_tree();
    // A hidden tree is left for _toggle_tree to refresh on opening, and one that is being built is
    // not entered a second time.
    if (!view || !view->isVisible() || view->_is_building) return;
    try {
        view->refresh_tree();
    } catch (...) {
    }
}

void ToolStateManager::_toggle_claude(bool on) {
    if (ShellWindow* window = ShellWindow::of(&tool_)) window->_toggle_claude_window(on);
}

void ToolStateManager::_toggle_logger(bool on) { tool_.context->toggle_logger(on); }

void ToolStateManager::_toggle_nks(bool on) {
    // The check stands before both branches, so without developer mode the call neither shows nor
    // hides the window.
    if (!tool_.context->dev_flags().developer) {
        tool_.context->log(QStringLiteral("NKS Map: blocked — developer mode is not enabled "
                                          "(tldeveloper.txt not present at launch)."),
                           QStringLiteral("WARN"));
        return;
    }
    nks::NksMapperWindow* window = tool_.nks_window;
    if (!window) return;
    if (on) {
        // The contents are brought up to date before the window is shown; raise and activate then
        // bring forward one that was already open.
        window->refresh_from_canvas();
        window->show();
        window->raise();
        window->activateWindow();
    } else {
        window->hide();
    }
}

void ToolStateManager::_on_canvas_mapping_changed() {
    _refresh_active_tree();
    tool_._refresh_visible_nks();
}

void ToolStateManager::_connect_logger_signal() {
    ShellWindow* window = ShellWindow::of(&tool_);
    if (!window || !tool_.toolbar || !tool_.toolbar->log_btn) return;
    QPushButton* button = tool_.toolbar->log_btn;
    // Closing the detached panel by its own window control has to release the button as well. With
    // the button as context object, the connection ends when the button is deleted.
    if (DockPanel* detached = window->log_view_detached())
        connect(detached, &DockPanel::window_closed, button, [button] { button->setChecked(false); });
    if (QWidget* pinned = window->log_view_pinned()) button->setChecked(pinned->isVisible());
}

void ToolStateManager::_sync_tree_btn_to_visibility() {
    ShellWindow* window = ShellWindow::of(&tool_);
    if (!window || !tool_.toolbar || !tool_.toolbar->tree_btn) return;
    QWidget* view = window->tree_view();
    // isHidden looks only at the panel's own state, where isVisible would also be false while a
    // parent window is not yet shown.
    tool_.toolbar->tree_btn->setChecked(view && !view->isHidden());
}

void ToolStateManager::_sync_claude_btn_to_visibility() {
    ShellWindow* window = ShellWindow::of(&tool_);
    if (!window || !tool_.toolbar || !tool_.toolbar->claude_btn) return;
    QWidget* view = window->claude_view();
    tool_.toolbar->claude_btn->setChecked(view && !view->isHidden());
}

void ToolStateManager::_show_about_dialog(bool) {
    // The function may be empty, in which case nothing opens.
    if (show_about_window) show_about_window(&tool_);
}

// ---- boot sequence

void ToolStateManager::_start_boot_sequence() {
    // Stays true if reading the setting throws, so the animation is then still tried.
    bool animate = true;
    try {
        animate = setting_on(tool_.context, "loading_animation_enabled");
    } catch (...) {
    }
    QWidget* main_window = tool_.window();
    // The overlay is missing if the animation is off, if no maker is set or if the maker returns
    // null. All three lead straight to the finishing step.
    QWidget* overlay = animate && make_boot_overlay ? make_boot_overlay(main_window) : nullptr;
    if (!overlay) {
        // Queued rather than called, so this function has returned before the finishing step runs,
        // just as with an animation.
        QTimer::singleShot(0, this, &ToolStateManager::_on_boot_anim_finished);
        return;
    }
    if (tool_.canvas) {
        auto* blur = new QGraphicsBlurEffect(tool_.canvas);
        blur->setBlurRadius(node_constants::real("BOOT_ANIM_BLUR_RADIUS"));
        // The canvas takes ownership of the effect, so nothing here deletes it.
        tool_.canvas->setGraphicsEffect(blur);
    }
    // The overlay is known only as a QWidget, so the connection goes by name and is checked at run
    // time. An overlay without an animation_finished() signal would never lead to the step that
    // removes the blur.
    connect(overlay, SIGNAL(animation_finished()), this, SLOT(_on_boot_anim_finished()));
    // These pointers become null if a widget is deleted before the timer fires.
    QPointer<QWidget> placed(overlay);
    QPointer<QWidget> view(tool_.canvas);
    QPointer<QWidget> window(main_window);
    // Sizes are read once the event loop runs, since the canvas may not have its final layout
    // during this call.
    QTimer::singleShot(0, this, [placed, view, window] {
        if (!placed || !window) return;
        // The target is in window coordinates. mapTo requires the window to be an ancestor of the
        // canvas, and without a canvas the whole window is used.
        const QRect target = view ? QRect(view->mapTo(window, QPoint(0, 0)), view->size()) : window->rect();
        const QSize frame(node_constants::integer("BOOT_ANIM_FRAME_W"), node_constants::integer("BOOT_ANIM_FRAME_H"));
        const QRect geometry = tool_state::boot_overlay_geometry(target, frame);
        placed->setFixedSize(geometry.size());
        placed->move(geometry.topLeft());
        placed->raise();
        placed->show();
    });
}

void ToolStateManager::_on_boot_anim_finished() {
    // Setting no effect removes the blur and deletes it; without a blur it changes nothing.
    if (tool_.canvas) tool_.canvas->setGraphicsEffect(nullptr);
    try {
        if (setting_on(tool_.context, "check_updates_on_launch") && tool_.main_menu) {
            QPointer<DuderevMainMenu> menu(tool_.main_menu);
            // The check waits 1.5 seconds, and the guarded pointer skips it if the menu has been
            // deleted by then.
            QTimer::singleShot(1500, this, [menu] {
                if (menu) menu->_on_check_update(true);
            });
        }
    } catch (const std::exception& error) {
        // Logging may throw too, and an exception must not leave a slot that Qt's event loop has
        // called.
        try {
            tool_.context->log(QStringLiteral("Auto update check skipped: %1").arg(QString::fromUtf8(error.what())),
                               QStringLiteral("WARN"));
        } catch (...) {
        }
    }
}

}  // namespace duderev
