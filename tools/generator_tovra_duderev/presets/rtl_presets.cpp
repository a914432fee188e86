/*
 * Adapts the shared list code in list_file to three-field radio presets. format() binds the
 * pattern, field count and template once; the public calls pass it on, and to_preset turns the
 * returned fields into Preset values.
 */
#include "rtl_presets.h"

#include "preset_list_file.h"
#include "settings/user_preset_templates.h"

namespace duderev::presets::rtl {

namespace {

const list_file::Format& format() {
    // Format holds a reference to the pattern, which stays valid because _LINE_RE() returns a
    // function-local static. The 3 must equal the pattern's groups, since to_preset reads indexes
    // 0 to 2.
    static const list_file::Format f{_LINE_RE(), 3, kRtlUserFileTemplate};
    return f;
}

Preset to_preset(const QStringList& fields) { return Preset{fields[0], fields[1], fields[2]}; }

}  // namespace

const char* USER_FILE_TEMPLATE() { return kRtlUserFileTemplate; }

const QRegularExpression& _LINE_RE() {
    // Greedy groups push surplus quotes into the first field: "A "B"", "9410k", "AM" gives the
    // name A "B".
    static const QRegularExpression re(QStringLiteral(R"re(^"(.*)"\s*,\s*"(.*)"\s*,\s*"(.*)"$)re"));
    return re;
}

QList<Preset> _parse_file(const QString& path) {
    QList<Preset> out;
    for (const QStringList& e : list_file::parse_file(format(), path)) out << to_preset(e);
    return out;
}

QString _sanitize_field(const std::optional<QString>& text) {
    return text ? list_file::sanitize_field(*text) : QString();
}

QList<Preset> load_presets(const QString& factory_path, const QString& user_path) {
    QList<Preset> out;
    for (const QStringList& e : list_file::load_merged(format(), factory_path, user_path)) out << to_preset(e);
    return out;
}

bool save_preset(const QString& user_path, const QString& name, const QString& frequency, const QString& mode) {
    return list_file::save_entry(format(), user_path, {name, frequency, mode});
}

bool is_user_preset(const QString& user_path, const QString& name) {
    return list_file::user_has(format(), user_path, name);
}

bool delete_preset(const QString& user_path, const QString& name) {
    return list_file::delete_entry(format(), user_path, name);
}

}  // namespace duderev::presets::rtl
