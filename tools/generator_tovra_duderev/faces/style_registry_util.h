// Helpers shared by the knob, switch and LED style registries.
#pragma once

#include <QColor>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace duderev::faces::style_util {

// The colour words of the accent tables, in registry order.
inline const QStringList& colour_words() {
    static const QStringList words = {"Green", "Red",    "Black", "White", "Blue",
                                      "Yellow", "Orange", "Pink",  "Purple"};
    return words;
}

// The accent table shared by the registries: Green is left to each family.
inline std::vector<std::pair<QString, std::optional<QColor>>> accent_table(
    std::optional<QColor> green) {
    return {{"Green", green},
            {"Red", QColor(255, 0, 0)},
            {"Black", QColor(0, 0, 0)},
            {"White", QColor(255, 255, 255)},
            {"Blue", QColor(0, 243, 255)},
            {"Yellow", QColor(255, 255, 0)},
            {"Orange", QColor(255, 128, 0)},
            {"Pink", QColor(255, 0, 127)},
            {"Purple", QColor(170, 0, 255)}};
}

inline QColor with_alpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

// A name → position index over a registry in order.
template <typename Entries>
QHash<QString, int> index_of(const Entries& entries) {
    QHash<QString, int> index;
    for (int i = 0; i < int(entries.size()); ++i) index.insert(entries[i].first, i);
    return index;
}

// Writes the once-per-name line for a style the registry does not hold:
// "[tag] Unknown KEY='name'; falling back to 'Default Green'. Available: ...".
template <typename Entries>
void report_missing(QSet<QString>& warned, const char* tag, const char* key, const QString& name,
                    const Entries& entries) {
    if (warned.contains(name)) return;
    warned.insert(name);
    QStringList names;
    for (const auto& e : entries) names << e.first;
    names.sort(Qt::CaseSensitive);
    const QString line = QStringLiteral("[%1] Unknown %2='%3'; falling back to 'Default Green'. Available: %4\n")
                             .arg(QLatin1String(tag), QLatin1String(key), name, names.join(", "));
    std::fputs(line.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// The names of a registry in registry order.
template <typename Entries>
QStringList names_of(const Entries& entries) {
    QStringList names;
    for (const auto& e : entries) names << e.first;
    return names;
}

// The position of a style; an unknown name reports itself once and gives
// the first entry ("Default Green").
template <typename Entries>
int lookup(const QHash<QString, int>& index, QSet<QString>& warned, const char* tag, const char* key,
           const QString& name, const Entries& entries) {
    const auto it = index.constFind(name);
    if (it != index.constEnd()) return it.value();
    report_missing(warned, tag, key, name, entries);
    return 0;
}

}  // namespace duderev::faces::style_util
