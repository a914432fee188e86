// libFuzzer target of the settings file reader: whatever the file holds, the
// store ends with exactly the known keys, each of its default's kind, and
// what it then writes loads back unchanged without a warning.
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"
#include "settings/settings.h"

using duderev::Json;
using duderev::SettingsManager;

namespace {

bool same_kind(const Json& value, const Json& fallback) {
    if (fallback.is_null()) return value.is_null() || value.is_string() || value.is_number_integer();
    if (fallback.is_number_integer()) return value.is_number_integer();
    return value.type() == fallback.type();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString path = duderev::fuzzing::scratch_dir() + "/settings.json";
    duderev::fuzzing::write_bytes(path, data, size);

    int warnings = 0;
    SettingsManager store(path, [&](const QString&, const QString&) { ++warnings; });
    try {
        store.load();
    } catch (const std::exception&) {
        __builtin_trap();  // the folder is writable: a load must not fail
    }
    const Json defaults = SettingsManager::_default_settings();
    const Json& loaded = store.data();
    if (!loaded.is_object() || loaded.size() != defaults.size()) __builtin_trap();
    auto it = loaded.begin();
    for (const auto& item : defaults.items()) {
        if (it.key() != item.key() || !same_kind(it.value(), item.value())) __builtin_trap();
        ++it;
    }

    store.save();
    int warnings_again = 0;
    SettingsManager again(path, [&](const QString&, const QString&) { ++warnings_again; });
    again.load();
    if (warnings_again != 0 || again.data() != loaded) __builtin_trap();
    return 0;
}
