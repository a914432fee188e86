// The catalogue behind the Browser's Library page: every patch (Tovra) and
// preset document below a list of folders, with the tag facets derived from
// the patch tags and the filtered, naturally sorted result list. It reads the
// disk only in build(), never raises and follows no folder links. UI thread.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::tree {

inline constexpr const char* KIND_TOVRA = "tovra";
inline constexpr const char* KIND_PRESET = "preset";
inline constexpr const char* _PRESET_FOLDER_SUFFIX = " Presets";

using SubtypePair = std::pair<QString, QString>;

struct LibraryEntry {
    QString kind;  // KIND_TOVRA or KIND_PRESET
    QString name;  // file name without ".json"
    QString path;
    std::optional<QString> parent_tovra_path;  // presets with an existing parent only
    nlohmann::ordered_json tags = nlohmann::ordered_json::object();

    bool is_tovra() const { return kind == QLatin1String(KIND_TOVRA); }
    // Facets, derived from the tags on each call.
    QString brand() const;
    QString bank() const;
    QString sub_bank() const;
    std::set<QString> types() const;
    std::set<SubtypePair> subtype_pairs() const;
    std::set<QString> characters() const;
    QString search_haystack() const;
};

struct FilterState {
    QString search;
    std::optional<QString> brand, bank, sub_bank;
    std::set<QString> types;
    std::set<SubtypePair> subtypes;
    std::set<QString> characters;
};

class LibraryIndex {
public:
    using Opt = std::optional<QString>;

    explicit LibraryIndex(QStringList roots = {}) : roots_(std::move(roots)) {}

    void build();
    bool built() const { return built_; }
    const std::vector<LibraryEntry>& entries() const { return entries_; }
    const QStringList& roots() const { return roots_; }

    QStringList brands() const;
    QStringList banks(const Opt& brand = std::nullopt) const;
    QStringList sub_banks(const Opt& brand = std::nullopt, const Opt& bank = std::nullopt) const;
    QStringList types(const Opt& brand = std::nullopt, const Opt& bank = std::nullopt,
                      const Opt& sub_bank = std::nullopt) const;
    QStringList subtypes_for(const QString& type, const Opt& brand = std::nullopt, const Opt& bank = std::nullopt,
                             const Opt& sub_bank = std::nullopt) const;
    QStringList characters(const Opt& brand = std::nullopt, const Opt& bank = std::nullopt,
                           const Opt& sub_bank = std::nullopt) const;
    std::vector<LibraryEntry> filter(const FilterState& state) const;

    // Natural order: digit runs as whole numbers, other runs lower-cased; a
    // key that is a prefix of another comes first.
    static bool natural_less(const QString& a, const QString& b);
    // The preset's parent patch file, found only through a " Presets" folder.
    static std::optional<QString> _resolve_parent_tovra(const QString& preset_path);

private:
    QStringList roots_;
    std::vector<LibraryEntry> entries_;
    bool built_ = false;
};

}  // namespace duderev::tree
