/*
 * Formats a failed call's name and reason into one log line, cut at 255 characters.
 */
#include "api_guard.h"

#include <cstdio>

#include "tovra_api.h"

namespace tovra {

void log_api_failure(const char* call, const char* reason) noexcept {
    char line[256];
    std::snprintf(line, sizeof line, "Engine: %s failed: %s", call ? call : "call", reason ? reason : "");
    engine_log(line, 3);
}

}  // namespace tovra
