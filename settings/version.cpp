/*
 * Builds a three-part version text from a JSON file, with get_app_version reading the resource
 * file through read_version_file and keeping the result for later calls.
 */
#include "settings/version.h"

#include <QFile>

#include <optional>

#include <nlohmann/json.hpp>

#include "settings/app_paths.h"

namespace duderev {

QString read_version_file(const QString& path) {
    QFile f(path);
    // Null until parsed, so a file that does not open also takes the fallback.
    nlohmann::ordered_json doc;
    if (f.open(QIODevice::ReadOnly)) {
        try {
            doc = nlohmann::ordered_json::parse(f.readAll().toStdString());
        } catch (const std::exception&) {
            doc = nullptr;
        }
    }
    if (!doc.is_object()) return QStringLiteral("0.1.0");
    // Text or fractional values count as 0: major 2 with minor "3" gives 2.0.0.
    auto part = [&doc](const char* key) -> long long {
        auto it = doc.find(key);
        if (it == doc.end() || !(it->is_number_integer() || it->is_number_unsigned())) return 0;
        return it->get<long long>();
    };
    return QStringLiteral("%1.%2.%3").arg(part("major")).arg(part("minor")).arg(part("micro"));
}

QString get_app_version(bool) {
    // A fallback result is cached as well, until the process ends.
    static std::optional<QString> cached;
    if (!cached) cached = read_version_file(resource_path("version.json"));
    return *cached;
}

}  // namespace duderev
