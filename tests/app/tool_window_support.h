// The program's main window with the modular tool, as the user first meets
// it: shown at 1400 x 900, the tool built with the real engine library.
#pragma once

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/shell_entry.h"
#include "menu_search.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"

namespace duderev::test {

// Chooses the first JACK device in the main menu's Audio entries and switches
// the engine on from the toolbar, as a user would.
inline ::testing::AssertionResult start_engine_on_jack(GeneratorTovraDuderevTool* tool) {
    tool->main_menu->_build_menu();
    QAction* jack = menu_action(tool->main_menu, QStringLiteral("Jack: "));
    if (!jack) return ::testing::AssertionFailure() << "no JACK device in the Audio menu";
    jack->trigger();
    process_events();
    tool->toolbar->engine_btn->click();
    process_events();
    if (!tool->_is_playing)
        return ::testing::AssertionFailure() << tool->context->read_log(20).join("\n").toStdString();
    return ::testing::AssertionSuccess();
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
