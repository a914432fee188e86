// The files that start-up puts into the per-user folder: the user preset
// lists and the factory module snapshots.
#pragma once

#include <QString>

#include <functional>

namespace duderev {

using LogFunction = std::function<void(const QString& message, const QString& level)>;

// Writes `text` (UTF-8) to `path` unless the file exists, creating its folder.
// Returns false on failure.
bool write_template_if_missing(const QString& path, const char* text);

// Copies each module folder of `source_dir` into "<snapshots_dir>/<module>/Factory"
// (replacing the old one) when the stamp file ".factory_version" in
// `snapshots_dir` differs from `running_version`, then writes the stamp.
// "User" folders are never touched. Returns false when nothing was done.
bool sync_factory_snapshots(const QString& source_dir, const QString& snapshots_dir,
                            const QString& running_version, const LogFunction& log);

}  // namespace duderev
