// The tool's remembered view (sample rate, grid, minimap, wire animation,
// magnetic wires, dark canvas, wire mode) in the setting "tool_state", the
// small toolbar and menu handlers (voices, volume, tempo, grid, zoom), the
// window toggles with their start-up button sync, the About window and the
// boot sequence. UI thread only.
#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

class QWidget;

namespace duderev {

class GeneratorTovraDuderevTool;
class TreeDockPanel;

namespace tool_state {

using Json = nlohmann::ordered_json;

inline constexpr int DEFAULT_GRID_INDEX = 4;  // "Grid: 40x40"
inline constexpr int BOOT_FRAME_SIZE = 833;

// The grid size a grid selector text stands for: 0 for "Off", the digits
// before the first "x", or nothing when the text names no size.
std::optional<int> grid_size_from_text(const QString& text);
// True when two tempi differ once both are rounded to one decimal.
bool tempo_differs(double a, double b);
// Where the boot overlay goes over `target`: the frame scaled down to fit
// (never up), centred and kept inside.
QRect boot_overlay_geometry(const QRect& target, QSize frame = QSize(BOOT_FRAME_SIZE, BOOT_FRAME_SIZE));

}  // namespace tool_state

class ToolStateManager : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    explicit ToolStateManager(GeneratorTovraDuderevTool& tool);

    // Builds the boot overlay on the main window: a widget that emits
    // animation_finished() once and deletes itself, such as the shell's
    // BootAnimationOverlay. Unset, the boot sequence finishes at once.
    std::function<QWidget*(QWidget* main_window)> make_boot_overlay;
    // Runs the About window modally over the tool.
    std::function<void(QWidget* tool)> show_about_window;

    bool _load_settings();
    void _set_tool_state(const Json& record);
    Json _get_tool_state() const;
    void _save_settings();

    void _set_sample_rate(int index);
    void _set_polyphony(int index);
    void _toggle_animation(bool on);
    void _toggle_magnetic_wires(bool on);
    void _set_minimap_size(const QString& size);
    void _on_grid_changed(const QString& text);
    void _on_zoom_slider_changed(int level);
    void _sync_zoom_slider(int level);
    void _on_master_vol_changed(double value);
    void _on_global_bpm_changed(double value);
    void _reflect_daw_bpm();

    void _toggle_tree(bool on);
    void _toggle_claude(bool on);
    void _toggle_logger(bool on);
    void _toggle_nks(bool on);
    void _on_canvas_mapping_changed();
    TreeDockPanel* _active_tree() const;
    void _refresh_active_tree();
    void _connect_logger_signal();
    void _sync_tree_btn_to_visibility();
    void _sync_claude_btn_to_visibility();
    void _show_about_dialog(bool checked = false);

    void _start_boot_sequence();

public slots:
    // Also the target of the boot overlay's animation_finished().
    void _on_boot_anim_finished();

private:
    void _apply_wire_mode(const QString& mode);
    void _apply_grid_index(int index);
    void _toggle_animation_flag(bool on);

    GeneratorTovraDuderevTool& tool_;
};

}  // namespace duderev
