// Turning the sample paths a patch stores into local ones: the resource root
// (the open patch's folder), joining, and recovery of paths from other machines.
#pragma once

#include <string>

namespace tovra {

constexpr int kResourcePathBytes = 1024;
// NUL-terminated UTF-8; read and written under the graph lock.
extern char g_resource_path[kResourcePathBytes];

// "/..." , "\..." and drive paths such as "C:/" or "C:\".
bool is_absolute_sample_path(const std::string& path);
// A relative path joined to the resource root; other paths unchanged. Graph lock held.
std::string resolve_sample_path_locked(const char* path);
// The longest tail of path that exists under the resource root (as a folder
// with want_folder, else as a regular file); empty when none does. Graph lock held.
std::string recover_portable_sample_path(const char* path, bool want_folder);

}  // namespace tovra
