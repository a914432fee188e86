// What the canvas, the main menu and the offline-render lock hold of the
// modular tool: small adapters that answer for it. UI thread only.
#pragma once

#include <QStringList>

#include <optional>

#include "settings/render.h"
#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/menus.h"

namespace duderev {

// Named here without its header: the adapters hold just a reference to the tool, and for a
// reference the name is enough. The bodies that call into it need the full class.
class GeneratorTovraDuderevTool;

// Stands between the canvas and the tool, so that code written against CanvasHost needs no
// knowledge of the tool's class. The adapter owns nothing and keeps a reference, so the tool has
// to outlive it.
class ToolCanvasHost : public CanvasHost {
public:
    explicit ToolCanvasHost(GeneratorTovraDuderevTool& tool) : tool_(tool) {}

    ToolContext* tool_context() const override;
    EngineLibrary* engine_lib() const override;
    void _sync_cpp_graph(const nlohmann::ordered_json& nodes, const nlohmann::ordered_json& wires,
                         const std::vector<int>& order) override;
    bool block_tree_refresh() const override;
    void set_block_tree_refresh(bool on) override;
    void toggle_transport_from_shortcut() override;
    // A sequencer's engine blob: sent, then the patch is marked and recorded.
    void sync_sequence(int node_id, const std::vector<double>& data) override;
    bool opening_read_only_patch() const override;
    bool _has_get_spectrum() const override;
    bool _has_get_goniometer() const override;
    bool _has_get_stripchart() const override;
    bool _has_rtl_center_freq() const override;
    bool _has_rtl_bandwidth() const override;
    // Answered here without asking the tool, unlike the _has_ questions above, so the offer stands
    // whatever they return.
    bool offers_tune_rtl_from_display() const override { return true; }
    void tune_rtl_from_display(int node_id, long long hertz) override;
    std::optional<nlohmann::ordered_json> patch_tag_model() const override;
    nlohmann::ordered_json user_module_cache() const override;
    QString _compute_sample_dir() const override;
    QString _relativize_sample(const QString& path) const override;
    QString _resolve_sample_path(const QString& path) const override;

    GeneratorTovraDuderevTool& tool() const { return tool_; }

private:
    GeneratorTovraDuderevTool& tool_;
};

// The const getters report state that the paired setters change, so a menu can show a choice and
// carry a new one back without knowing the tool's class. The tool is borrowed and must outlive the
// adapter.
class ToolMenuHost : public MainMenuHost {
public:
    explicit ToolMenuHost(GeneratorTovraDuderevTool& tool) : tool_(tool) {}

    ToolContext* host_context() const override;
    QWidget* host_canvas() const override;
    QWidget* host_window() const override;
    // No value and an empty list are different answers, so a caller has to test the optional
    // before it reads names from it.
    std::optional<QStringList> audio_output_names() const override;
    bool engine_switched_on() const override;
    int current_sample_rate_index() const override;
    void _set_sample_rate(int index) override;
    QString minimap_size() const override;
    void _set_minimap_size(const QString& size) override;
    bool animate_enabled() const override;
    void _toggle_animation(bool on) override;
    bool magnetic_wires_enabled() const override;
    void _toggle_magnetic_wires(bool on) override;
    ThemeMenuFolder theme_tree() override;
    bool theme_editor_open() const override;
    void open_theme_editor() override;
    void switch_theme(const QString& name) override;

private:
    GeneratorTovraDuderevTool& tool_;
};

// Unlike the other two adapters this one has no setters: each query is const and is answered from
// the tool, which must outlive it.
class ToolRenderLockHost : public RenderLockHost {
public:
    explicit ToolRenderLockHost(GeneratorTovraDuderevTool& tool) : tool_(tool) {}

    ToolContext* host_context() const override;
    QWidget* host_window() const override;
    QTimer* ui_tick_timer() const override;
    bool standalone_playing() const override;
    bool daw_mode_active() const override;

private:
    GeneratorTovraDuderevTool& tool_;
};

}  // namespace duderev
