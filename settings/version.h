// The application version, read once from "version.json" at the resource root.
#pragma once

#include <QString>

namespace duderev {

// "major.minor.micro" of a version file; a missing key counts as 0 and a file
// that cannot be read or parsed gives "0.1.0".
QString read_version_file(const QString& path);

// The cached version text. The compiled program is always a packaged build,
// so `increment` never rewrites the version file.
QString get_app_version(bool increment = false);

}  // namespace duderev
