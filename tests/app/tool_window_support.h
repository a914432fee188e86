// The program's main window with the modular tool, as the user first meets
// it: shown at 1400 x 900, the tool built with the real engine library.
#pragma once

#include "app/main_window.h"
#include "app/shell_entry.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/main/tool.h"

namespace duderev::test {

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
