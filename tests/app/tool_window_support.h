// The program's main window with the modular tool, as the user first meets
// it: shown at 1400 x 900, the tool built with the real engine library.
#pragma once

#include <QAction>
#include <QMenu>

#include "app/main_window.h"
#include "app/shell_entry.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/main/tool.h"

namespace duderev::test {

// The first menu action, at any depth, whose text begins with `prefix`.
inline QAction* menu_action(QMenu* menu, const QString& prefix) {
    for (QAction* action : menu->actions()) {
        if (QMenu* sub = action->menu()) {
            if (QAction* found = menu_action(sub, prefix)) return found;
        } else if (action->text().startsWith(prefix)) {
            return action;
        }
    }
    return nullptr;
}

struct ShownToolWindow {
    ShownToolWindow() : window(modular_tool_factory()) {
        window.resize(1400, 900);
        window.show();
        process_events();
        tool = qobject_cast<GeneratorTovraDuderevTool*>(window._current_tool());
    }
    MainAppWindow window;
    GeneratorTovraDuderevTool* tool = nullptr;  // null when the shell built no modular tool
};

}  // namespace duderev::test
