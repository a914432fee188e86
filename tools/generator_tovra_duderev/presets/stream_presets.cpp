/*
 * Keeps a list of named stream URLs in text files by handing the file work to list_file. format()
 * bundles the line pattern with the user template, and the load, save, lookup and delete calls
 * pass it along with their paths. Entries come back as string lists, which to_url turns into
 * StreamUrl pairs.
 */
#include "stream_presets.h"

#include "preset_list_file.h"
#include "settings/user_preset_templates.h"

namespace duderev::presets::stream {

namespace {

const list_file::Format& format() {
    static const list_file::Format f{_LINE_RE(), 2, kStreamUserFileTemplate};
    return f;
}

StreamUrl to_url(const QStringList& fields) { return StreamUrl{fields[0], fields[1]}; }

}  // namespace

const char* USER_FILE_TEMPLATE() { return kStreamUserFileTemplate; }

const QRegularExpression& _LINE_RE() {
    // The first group is greedy, so the split falls at the last quoted comma: "A", "B", "C" gives
    // the name A", "B and the URL C.
    static const QRegularExpression re(QStringLiteral(R"re(^"(.*)"\s*,\s*"(.*)"$)re"));
    return re;
}

QList<StreamUrl> _parse_file(const QString& path) {
    QList<StreamUrl> out;
    for (const QStringList& e : list_file::parse_file(format(), path)) out << to_url(e);
    return out;
}

QString _sanitize_field(const std::optional<QString>& text) {
    return text ? list_file::sanitize_field(*text) : QString();
}

QList<StreamUrl> load_stream_urls(const QString& factory_path, const QString& user_path) {
    QList<StreamUrl> out;
    for (const QStringList& e : list_file::load_merged(format(), factory_path, user_path)) out << to_url(e);
    return out;
}

bool save_stream_url(const QString& user_path, const QString& name, const QString& url) {
    return list_file::save_entry(format(), user_path, {name, url});
}

bool is_user_stream_url(const QString& user_path, const QString& name) {
    return list_file::user_has(format(), user_path, name);
}

bool delete_stream_url(const QString& user_path, const QString& name) {
    return list_file::delete_entry(format(), user_path, name);
}

}  // namespace duderev::presets::stream
