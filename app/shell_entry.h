// The pieces of the entry function that tests use too.
#pragma once

#include "app/input_filters.h"
#include "app/main_window.h"

#include <QStringList>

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

// Opens the patch file named on the command line (the desktop entry passes
// the file the user opened with the program) once the event loop runs; other
// arguments are left alone.
void open_patch_from_arguments(MainAppWindow& window, const QStringList& arguments);

}  // namespace duderev
