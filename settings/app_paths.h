// Where the application keeps its files: the per-user folder in the Documents
// location, the resources that ship with it and the folder of the executable.
#pragma once

#include <QString>
#include <QStringList>

namespace duderev {

// The per-user folder, the Documents location joined with APP_NAME (the
// "Documents" folder in the home folder when the platform reports none). It
// is created with its parents on every call; throws std::runtime_error when
// that fails.
QString get_documents_app_dir();

// Joins a relative resource path to the resource root. Resources are looked
// up beside the executable, in the build tree (where the engine library is
// built) and in the source tree, in that order; the first place that holds
// the path wins. A path found nowhere is joined to the source tree.
//
// An installed program (its resources in the data folder of its prefix, which
// holds "version.json") looks only there, and finds the engine core folder
// in the prefix's library folder.
QString resource_path(const QString& relative);

// The installed program's resource folder, or an empty text when the program
// runs from a build tree.
QString installed_resource_root();

// The folders of the program's own resources, read-only to the user's saves:
// "assets" and "share" under each place resources are looked up in.
QStringList program_resource_folders();
// True when `path` (resolved, links followed) lies inside one of them.
bool inside_program_resources(const QString& path);

// The folder that holds the running executable.
QString _resolve_app_root_dir();

}  // namespace duderev
