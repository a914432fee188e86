/*
 * Adapters through which the canvas, the main menu and the offline-render lock reach the tool
 * without depending on its whole class. Reads come straight from the tool's current fields, so an
 * answer holds for the moment of the call. Changes mostly go through the tool's own methods, which
 * pass them on to the component in charge; the tree-refresh block is written directly, and theme
 * calls go to the ThemeHost found from the tool. The hosts work on the tool itself, so they must
 * not be used once it is gone.
 */
#include "tools/generator_tovra_duderev/main/tool_hosts.h"

#include <QPushButton>

#include <vector>

#include "settings/theme.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/navigation.h"

namespace duderev {

// ---- canvas

ToolContext* ToolCanvasHost::tool_context() const { return tool_.context; }

// A borrowed pointer: the tool keeps ownership, and callers must test for null and not delete it.
EngineLibrary* ToolCanvasHost::engine_lib() const { return tool_.engine_lib.get(); }

void ToolCanvasHost::_sync_cpp_graph(const nlohmann::ordered_json& nodes, const nlohmann::ordered_json& wires,
                                     const std::vector<int>& order) {
    tool_._sync_cpp_graph(nodes, wires, order);
}

bool ToolCanvasHost::block_tree_refresh() const { return tool_._block_tree_refresh; }
std::optional<nlohmann::ordered_json> ToolCanvasHost::patch_tag_model() const { return tool_._patch_tags; }

// Returned by value, so each call copies the whole cache and edits to the result do not reach the
// tool. Keep the result in a variable rather than calling this in a loop.
nlohmann::ordered_json ToolCanvasHost::user_module_cache() const { return tool_.user_module_cache; }

void ToolCanvasHost::set_block_tree_refresh(bool on) { tool_._block_tree_refresh = on; }

void ToolCanvasHost::toggle_transport_from_shortcut() { tool_.toggle_transport_from_shortcut(); }

bool ToolCanvasHost::_has_get_spectrum() const { return tool_._has_get_spectrum; }
bool ToolCanvasHost::_has_get_goniometer() const { return tool_._has_get_goniometer; }
bool ToolCanvasHost::_has_get_stripchart() const { return tool_._has_get_stripchart; }
bool ToolCanvasHost::_has_rtl_center_freq() const { return tool_._has_rtl_center_freq; }
bool ToolCanvasHost::_has_rtl_bandwidth() const { return tool_._has_rtl_bandwidth; }
// A patch counts as read-only when its file lies inside the factory directory. The empty path of a
// patch that has no file yet is ruled out first, so such a patch is not read-only.
bool ToolCanvasHost::opening_read_only_patch() const {
    return !tool_._current_file_path.isEmpty() &&
           patch_documents::path_inside(tool_._current_file_path, tool_.factory_tovras_dir);
}
void ToolCanvasHost::tune_rtl_from_display(int node_id, long long hertz) { tool_.tune_rtl_from_display(node_id, hertz); }

QString ToolCanvasHost::_compute_sample_dir() const { return tool_._compute_sample_dir(); }
QString ToolCanvasHost::_relativize_sample(const QString& path) const { return tool_._relativize_sample(path); }
QString ToolCanvasHost::_resolve_sample_path(const QString& path) const { return tool_._resolve_sample_path(path); }

// The order matters: the new data is handed on first, then the patch is marked as changed, and the
// undo step is asked for last, after the change it belongs to.
void ToolCanvasHost::sync_sequence(int node_id, const std::vector<double>& data) {
    tool_._sync_cpp_sequence(node_id, data);
    tool_._mark_dirty();
    tool_._trigger_history();
}

// ---- main menu

namespace {

// Turns the nested theme JSON into menu folders by recursion: an object becomes a subfolder named
// by its key, a string becomes a theme entry named by its value, and other kinds are skipped.
// {"Dark": {"a": "Night"}, "b": "Plain"} gives the theme Plain and a folder Dark holding Night.
// Anything but an object yields an empty folder that keeps its name.
ThemeMenuFolder folder_from_tree(const QString& name, const nlohmann::ordered_json& tree) {
    ThemeMenuFolder folder;
    folder.name = name;
    if (!tree.is_object()) return folder;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (it.value().is_object())
            folder.folders.push_back(folder_from_tree(key, it.value()));
        else if (it.value().is_string())
            folder.themes << QString::fromStdString(it.value().get<std::string>());
    }
    return folder;
}

}  // namespace

ToolContext* ToolMenuHost::host_context() const { return tool_.context; }

QWidget* ToolMenuHost::host_canvas() const { return tool_.canvas; }

QWidget* ToolMenuHost::host_window() const { return tool_.window(); }

// No value means the engine cannot be asked, because the library or one of the two functions is
// absent; an empty list means it was asked and reported no outputs.
std::optional<QStringList> ToolMenuHost::audio_output_names() const {
    EngineLibrary* lib = tool_.engine_lib.get();
    if (!lib || !lib->engine_get_audio_output_count || !lib->engine_get_audio_output_name) return std::nullopt;
    QStringList names;
    const int count = lib->engine_get_audio_output_count();
    for (int i = 0; i < count; ++i) {
        // Declared inside the loop so that it is zeroed for each device; a call that writes
        // nothing then cannot repeat the previous device's name.
        char buffer[ENGINE_NAME_BUFFER] = {};
        lib->engine_get_audio_output_name(i, buffer, ENGINE_NAME_BUFFER);
        names << engine_text(buffer, ENGINE_NAME_BUFFER);
    }
    return names;
}

// Reports the position of the toolbar button, which is not proof that audio is running; while the
// toolbar or its button does not exist yet, the answer is false.
bool ToolMenuHost::engine_switched_on() const {
    return tool_.toolbar && tool_.toolbar->engine_btn && tool_.toolbar->engine_btn->isChecked();
}

int ToolMenuHost::current_sample_rate_index() const { return tool_._current_sr_idx; }

void ToolMenuHost::_set_sample_rate(int index) { tool_._set_sample_rate(index); }

QString ToolMenuHost::minimap_size() const { return tool_._minimap_size; }

void ToolMenuHost::_set_minimap_size(const QString& size) { tool_._set_minimap_size(size); }

bool ToolMenuHost::animate_enabled() const { return tool_._animate_enabled; }

void ToolMenuHost::_toggle_animation(bool on) { tool_._toggle_animation(on); }

bool ToolMenuHost::magnetic_wires_enabled() const { return tool_._magnetic_wires_enabled; }

void ToolMenuHost::_toggle_magnetic_wires(bool on) { tool_._toggle_magnetic_wires(on); }

// Without a theme host or its manager the menu gets an empty folder, so it needs no special case.
// The root folder has no name, as only its contents matter.
ThemeMenuFolder ToolMenuHost::theme_tree() {
    ThemeHost* host = ThemeHost::of(&tool_);
    if (!host || !host->theme_manager()) return {};
    return folder_from_tree(QString(), host->theme_manager()->get_theme_tree());
}

// The editor counts as open for as long as the theme host holds a pointer to it.
bool ToolMenuHost::theme_editor_open() const {
    ThemeHost* host = ThemeHost::of(&tool_);
    return host && host->theme_editor() != nullptr;
}

void ToolMenuHost::open_theme_editor() {
    if (ThemeHost* host = ThemeHost::of(&tool_)) host->_show_theme_editor();
}

void ToolMenuHost::switch_theme(const QString& name) {
    if (ThemeHost* host = ThemeHost::of(&tool_)) host->_on_theme_changed(name);
}

// ---- offline-render lock

ToolContext* ToolRenderLockHost::host_context() const { return tool_.context; }

QWidget* ToolRenderLockHost::host_window() const { return tool_.window(); }

// Hands out the tool's own timer, so stopping or starting it acts on the tool directly.
QTimer* ToolRenderLockHost::ui_tick_timer() const { return tool_._ui_timer; }

bool ToolRenderLockHost::standalone_playing() const { return tool_._is_playing; }

bool ToolRenderLockHost::daw_mode_active() const { return tool_._daw_mode_active; }

}  // namespace duderev
