// The pieces of the entry function that tests use too.
#pragma once

#include "app/input_filters.h"
#include "app/main_window.h"

namespace duderev {

struct ApplicationFilters {
    TooltipBlocker* tooltip_blocker;
    TabFocusArbiter* tab_focus_arbiter;
};

// Builds the modular tool inside the shell's tool area.
ToolFactory modular_tool_factory();

// Creates the tooltip blocker (reading the window's settings) and the Tab
// arbiter (parented to the window) and installs both on the application.
ApplicationFilters install_application_filters(MainAppWindow& window);

}  // namespace duderev
