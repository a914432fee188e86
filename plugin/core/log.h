// The plug-in's log: one file per user, "sorvantabridge.log" in
// $XDG_STATE_HOME/SorvantaBridge/ ($HOME/.local/state when unset), one line
// per event, the local time of day with milliseconds first. The first line
// of a process is a start banner. Never from the render thread.
#pragma once

#include <string>

namespace sorvanta {

void brlog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log file's path ("" when there is no state folder); for the tests.
std::string brlog_path();

}  // namespace sorvanta
