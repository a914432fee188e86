/*
 * Connects the modular tool, the application-wide event filters and the command-line patch to the
 * main window, which has to exist before the last two are called.
 */
#include "app/shell_entry.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "tools/generator_tovra_duderev/main/tool.h"

namespace duderev {

ToolFactory modular_tool_factory() {
    return [](ToolContext* context, QWidget* parent) -> BaseTool* {
        return new GeneratorTovraDuderevTool(context, parent);
    };
}

ApplicationFilters install_application_filters(MainAppWindow& window) {
    SettingsManager* settings = window.settings_manager();
    auto* blocker = new TooltipBlocker(
        [settings](const std::string& key, const nlohmann::ordered_json& fallback) {
            return settings->get(key, fallback);
        },
        &window);
    auto* arbiter = new TabFocusArbiter(&window);
    // Qt runs the filter installed last first, so the arbiter sees each event before the blocker
    // does.
    qApp->installEventFilter(blocker);
    qApp->installEventFilter(arbiter);
    return {blocker, arbiter};
}

void open_patch_from_arguments(MainAppWindow& window, const QStringList& arguments) {
    QString path;
    for (const QString& argument : arguments.mid(1)) {
        if (!argument.startsWith('-')) {
            // Made absolute at once, so a later change of working directory cannot redirect the
            // delayed load.
            path = QFileInfo(argument).absoluteFilePath();
            break;
        }
    }
    auto* tool = qobject_cast<GeneratorTovraDuderevTool*>(window._current_tool());
    if (path.isEmpty() || !tool) return;
    QPointer<GeneratorTovraDuderevTool> guarded(tool);
    // With the tool as context, Qt drops the call if the tool is destroyed first.
    QTimer::singleShot(0, tool, [guarded, path] {
        if (guarded) guarded->_safe_load_tovra(path);
    });
}

}  // namespace duderev
