// What the tool, the menus, the Browser and the assistant reach of the main
// window: its services and the dock panels. The tool finds it as its
// top-level window (ShellWindow::of). UI thread only.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>

#include "settings/font_manager.h"
#include "settings/logger.h"
#include "settings/settings.h"
#include "tools/base_tool.h"
#include "tools/dock_panel.h"
#include "tools/tool_context.h"

namespace duderev {

class ShellWindow : public QMainWindow {
    Q_OBJECT
public:
    using QMainWindow::QMainWindow;

    // The main window that holds `widget`, or null.
    static ShellWindow* of(QWidget* widget) {
        return widget ? qobject_cast<ShellWindow*>(widget->window()) : nullptr;
    }

    const QString& app_dir() const { return app_dir_; }
    const QString& settings_path() const { return settings_path_; }
    const QString& log_file_path() const { return log_file_path_; }
    SettingsManager* settings_manager() const { return settings_manager_.get(); }
    LogManager* log_manager() const { return log_manager_.get(); }
    FontManager* font_manager() const { return font_manager_.get(); }
    ToolContext* context() const { return context_.get(); }
    const DevFlags& dev_flags() const { return dev_flags_; }
    BaseTool* _current_tool() const { return current_tool_; }

    LogView* log_view() const { return log_dock_.active; }
    LogView* log_view_detached() const { return log_dock_.detached; }
    LogView* log_view_pinned() const { return log_dock_.pinned; }
    TreeDockPanel* tree_view() const { return tree_dock_.active; }
    TreeDockPanel* tree_view_detached() const { return tree_dock_.detached; }
    TreeDockPanel* tree_view_pinned() const { return tree_dock_.pinned; }
    DockPanel* claude_view() const { return claude_dock_.active; }
    DockPanel* claude_view_detached() const { return claude_dock_.detached; }
    DockPanel* claude_view_pinned() const { return claude_dock_.pinned; }

    // The tool hands over its two Browser and two assistant panels once.
    virtual void install_tree_dock(TreeDockPanel* pinned_view, TreeDockPanel* detached_view) = 0;
    virtual void install_claude_dock(DockPanel* pinned_view, DockPanel* detached_view) = 0;
    // Mode-aware show or hide of each dock kind.
    virtual void _toggle_logger_window(bool show) = 0;
    virtual void _toggle_tree_window(bool show) = 0;
    virtual void _toggle_claude_window(bool show) = 0;

protected:
    template <class Panel>
    struct DockPair {
        QPointer<Panel> detached;
        QPointer<Panel> pinned;
        QPointer<Panel> active;
        bool pin_flag = false;
        bool installed() const { return detached && pinned; }
    };

    QString app_dir_;
    QString settings_path_;
    QString log_file_path_;
    std::unique_ptr<LogManager> log_manager_;
    std::unique_ptr<SettingsManager> settings_manager_;
    std::unique_ptr<FontManager> font_manager_;
    std::unique_ptr<ToolContext> context_;
    DevFlags dev_flags_;
    QPointer<BaseTool> current_tool_;
    DockPair<LogView> log_dock_;
    DockPair<TreeDockPanel> tree_dock_;
    DockPair<DockPanel> claude_dock_;
};

}  // namespace duderev
