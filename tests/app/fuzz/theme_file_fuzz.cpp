// libFuzzer target of the theme reader: a theme file in the user folder is
// scanned and applied. Whatever it holds, no crash, every theme found can be
// applied, and afterwards every themable entry of the constants table holds a
// value its type accepts (a bad value is skipped, never written).
#include <QDir>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "settings/theme.h"
#include "settings/theme_schema.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;
namespace schema = duderev::theme_schema;

namespace {

// Every leaf of the display tree names a theme that was found.
bool tree_names_themes(const duderev::ThemeManager::Json& node, const duderev::ThemeManager& manager) {
    for (const auto& item : node.items()) {
        if (item.value().is_object()) {
            if (!tree_names_themes(item.value(), manager)) return false;
        } else if (!item.value().is_string() ||
                   !manager.themes().count(QString::fromStdString(item.value().get<std::string>()))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString user = [] {
        const QString dir = duderev::fuzzing::scratch_dir() + "/themes";
        QDir().mkpath(dir + "/Folder");
        return dir;
    }();
    duderev::fuzzing::write_bytes(user + "/Folder/Theme.json", data, size);

    duderev::ThemeManager manager(QString(), user, [](const QString&) {});
    const QStringList names = manager.get_theme_names();
    if (!names.contains(duderev::DEFAULT_THEME_NAME)) __builtin_trap();
    if (!tree_names_themes(manager.get_theme_tree(), manager)) __builtin_trap();
    for (const QString& name : names) {
        manager.apply_theme(name);
        for (const std::string& key : schema::AESTHETIC_KEYS()) {
            if (!nc::contains(key)) continue;
            if (!schema::check_value(key, nc::get(key)).empty()) __builtin_trap();
        }
    }
    manager.apply_theme(duderev::DEFAULT_THEME_NAME);
    return 0;
}
