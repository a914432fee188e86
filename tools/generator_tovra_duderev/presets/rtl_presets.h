// The RTL-SDR Radio's station list: a factory file merged with the user's
// file ("Presets/RTL-SDR/RTL-SDR Presets.txt"), each line
// "Friendly Name", "frequency", "mode". Nothing raises; failures are an empty
// list or false. UI thread only.
#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace duderev::presets::rtl {

// A station: the frequency as written ("9410k", "144.39M"); the mode one of
// the Radio Mode labels, or empty to keep the current mode.
struct Preset {
    QString name, frequency, mode;
    bool operator==(const Preset& o) const { return name == o.name && frequency == o.frequency && mode == o.mode; }
};

// The commented text that seeds a missing user file (18 lines).
const char* USER_FILE_TEMPLATE();
// The entry shape: three quoted fields, found from the end of the line.
const QRegularExpression& _LINE_RE();

// Merged (a user entry overrides a factory entry of exactly its name) and
// sorted by case-folded name. An empty path contributes nothing.
QList<Preset> load_presets(const QString& factory_path, const QString& user_path);
bool save_preset(const QString& user_path, const QString& name, const QString& frequency,
                 const QString& mode);
// Whether the user file defines exactly this name.
bool is_user_preset(const QString& user_path, const QString& name);
// Removes every user line of exactly this name; false when none was removed.
bool delete_preset(const QString& user_path, const QString& name);

QList<Preset> _parse_file(const QString& path);
QString _sanitize_field(const std::optional<QString>& text);

}  // namespace duderev::presets::rtl
