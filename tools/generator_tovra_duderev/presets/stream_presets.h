// The Audio Stream In's URL list: a factory file merged with the user's file
// ("Presets/Stream/Stream In User URLs.txt"), each line
// "Friendly Name", "URL". Nothing raises; failures are an empty list or
// false. UI thread only.
#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace duderev::presets::stream {

struct StreamUrl {
    QString name, url;
    bool operator==(const StreamUrl& o) const { return name == o.name && url == o.url; }
};

// The commented text that seeds a missing user file (12 lines).
const char* USER_FILE_TEMPLATE();
// The entry shape: two quoted fields, found from the end of the line.
const QRegularExpression& _LINE_RE();

QList<StreamUrl> load_stream_urls(const QString& factory_path, const QString& user_path);
bool save_stream_url(const QString& user_path, const QString& name, const QString& url);
bool is_user_stream_url(const QString& user_path, const QString& name);
bool delete_stream_url(const QString& user_path, const QString& name);

QList<StreamUrl> _parse_file(const QString& path);
QString _sanitize_field(const std::optional<QString>& text);

}  // namespace duderev::presets::stream
