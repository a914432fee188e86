// The main window: builds the shell services in a fixed order, hosts the one
// tool, owns the dock panels and runs the close and quit flow. UI thread only.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <functional>

#include "app/tool_host_view.h"
#include "settings/overlay_prompt.h"
#include "settings/theme.h"
#include "tools/shell_window.h"

namespace duderev {

class MainAppWindow : public ShellWindow, public ThemeHost {
    Q_OBJECT
public:
    // Without a factory the shell runs with no tool.
    explicit MainAppWindow(ToolFactory tool_factory = {}, QWidget* parent = nullptr);
    ~MainAppWindow() override;

    ToolHostView* tool_host() const { return tool_host_; }

    // Themes.
    ThemeManager* theme_manager() const override { return theme_manager_.get(); }
    void _on_theme_changed(const QString& theme_name) override;
    void _show_theme_editor() override;
    QWidget* theme_editor() const override { return theme_editor_; }

    // Dock views.
    void install_tree_dock(TreeDockPanel* pinned_view, TreeDockPanel* detached_view) override;
    void install_claude_dock(DockPanel* pinned_view, DockPanel* detached_view) override;
    void _toggle_logger_window(bool show) override;
    void _toggle_tree_window(bool show) override;
    void _toggle_claude_window(bool show) override;
    void _switch_active_log_view(bool pinned, bool summon);
    void _switch_active_tree_view(bool pinned, bool summon);
    void _switch_active_claude_view(bool pinned, bool summon);
    void _on_pin_toggled(bool pinned);
    void _on_tree_pin_toggled(bool pinned);
    void _on_claude_pin_toggled(bool pinned);

    // Log commands.
    void _on_clear_log();
    void _on_copy_log();
    void _on_save_log();
    // Exports the log to `path` and reports the result in the log.
    void _save_log_to(const QString& path);

    // Close and quit flow.
    void _on_quit_during_op_choice(const QString& role);
    void _proceed_with_close();
    void _do_final_cleanup();
    void _on_cancel_timeout();
    void _on_cancel_timeout_choice(const QString& role);
    void _set_running_state(bool running, const QString& message);
    void _handle_tool_exception(std::exception_ptr error, const QString& where);

    bool is_running() const { return running_; }
    bool shutdown_requested() const { return shutdown_requested_; }
    bool quit_confirmed() const { return quit_confirmed_; }
    QTimer* cancel_timer() const { return cancel_timer_; }
    // The prompt of the close flow currently shown, or null.
    OverlayPrompt* close_prompt() const { return close_prompt_; }

    // Ends the process at once for "Force Quit"; replaceable for tests.
    std::function<void(int)> hard_exit;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _create_user_folders();
    void _restore_log_settings();
    void _connect_log_panel(LogView* panel);
    void _on_log_color_toggled(LogView* source, bool on);
    void _on_log_filter_toggled();
    void _restore_window_geometry();
    void _load_window_icon();
    void _handle_unhandled_exception(std::exception_ptr error);
    void _load_tool(const ToolFactory& factory);
    void _clear_tool_content();
    // A notice over the window naming the theme values that were refused
    // and the theme files that could not be read, when there are any.
    void _show_theme_problems(const QString& theme_name);
    void _show_close_prompt(const QString& title, const QString& message, const std::vector<PromptButton>& buttons,
                            std::function<void(const QString&)> on_choice);
    bool _setting_flag(const std::string& key, bool fallback) const;
    void _store_setting(const std::string& key, nlohmann::ordered_json value);

    template <class Panel>
    bool _switch_dock(DockPair<Panel>& dock, bool pinned, bool summon, const char* geometry_key,
                      const std::function<void(Panel*)>& toggle, const std::function<void(Panel*, Panel*)>& carry);
    template <class Panel>
    void _toggle_dock(DockPair<Panel>& dock, bool show);

    std::unique_ptr<ThemeManager> theme_manager_;
    QPointer<QWidget> theme_editor_;
    ToolHostView* tool_host_ = nullptr;
    QWidget* central_ = nullptr;
    bool running_ = false;
    bool shutdown_requested_ = false;
    bool quit_confirmed_ = false;
    bool awaiting_tool_answer_ = false;
    bool cleanup_done_ = false;
    QTimer* cancel_timer_ = nullptr;
    QPointer<OverlayPrompt> close_prompt_;
    std::function<void(std::exception_ptr)> previous_exception_handler_;
};

}  // namespace duderev
