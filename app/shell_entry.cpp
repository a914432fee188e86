#include "app/shell_entry.h"

#include <QApplication>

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
    qApp->installEventFilter(blocker);
    qApp->installEventFilter(arbiter);
    return {blocker, arbiter};
}

}  // namespace duderev
