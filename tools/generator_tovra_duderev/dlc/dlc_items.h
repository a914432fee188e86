// The expansion products the Library page shows: a static manifest among the
// application's resources ("assets/files/dlc/dlc.json") with SVG thumbnails
// in "assets/images/dlc". The loader never raises: a missing or malformed
// manifest or member gives fewer items. Nothing is fetched.
#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace duderev::dlc {

inline constexpr const char* DLC_MANIFEST = "assets/files/dlc/dlc.json";
inline constexpr const char* DLC_DIR = "assets/images/dlc";

// Resource-relative path -> absolute path; may throw.
using ResourceResolver = std::function<QString(const QString&)>;

struct DLCItem {
    QString slug;
    QString title;
    QString description;
    QString thumbnail_rel;  // "assets/images/dlc/<file>" or empty
    // The shop's product page: base, the slug as it is, the campaign query.
    QString product_url() const;
};

std::vector<DLCItem> load_dlc_items(const ResourceResolver& resolve);

}  // namespace duderev::dlc
