/*
 * Turns the expansions manifest into DLCItem records, reading each field through trimmed_text(),
 * so that a failure before the loop gives an empty list while a bad member drops out alone, and
 * builds an item's shop address.
 */
#include "tools/generator_tovra_duderev/dlc/dlc_items.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::dlc {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// A missing key and a value of another type both give an empty string, so a slug of 5 counts as
// absent just as no slug does.
QString trimmed_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

}  // namespace

QString DLCItem::product_url() const {
    return nc::text("URL_DLC_PRODUCT_BASE") + slug + nc::text("URL_DLC_UTM");
}

std::vector<DLCItem> load_dlc_items(const ResourceResolver& resolve) {
    std::vector<DLCItem> items;
    QString path;
    try {
        if (!resolve) return items;
        path = resolve(QString::fromLatin1(DLC_MANIFEST));
    } catch (...) {
        return items;
    }
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return items;
    const QByteArray bytes = file.readAll();
    // The final false turns parse errors into a discarded value instead of an exception; the check
    // below relies on it.
    const Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || doc.empty()) return items;
    const auto list = doc.find("items");
    if (list == doc.end() || !list->is_array()) return items;
    for (const Json& member : *list) {
        if (!member.is_object()) continue;
        DLCItem item;
        item.slug = trimmed_text(member, "slug");
        item.title = trimmed_text(member, "title");
        // Tested after trimming, so a title of spaces alone is refused too; the other fields may
        // stay empty.
        if (item.slug.isEmpty() || item.title.isEmpty()) continue;
        const QString thumb = trimmed_text(member, "thumbnail");
        if (!thumb.isEmpty()) item.thumbnail_rel = QString::fromLatin1(DLC_DIR) + QLatin1Char('/') + thumb;
        item.description = trimmed_text(member, "description");
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace duderev::dlc
