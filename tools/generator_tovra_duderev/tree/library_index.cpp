/*
 * Scans the library folders for JSON files and answers the Library page's questions about them
 * from memory. build sorts the files into patches and presets, lets each preset take over the tags
 * of the patch it belongs to, and stores the lot in entries_. The list methods and filter read
 * only entries_, so changes on disk show up after the next build. Tags stay as raw JSON inside an
 * entry and are checked each time they are read, so a malformed tag counts as absent rather than
 * failing the scan.
 */
#include "tools/generator_tovra_duderev/tree/library_index.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "tools/generator_tovra_duderev/main/tool.h"

namespace duderev::tree {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A missing key, a non-string value and a blank string all come out as empty text. Trimming makes
// " Foo " and "Foo" the same brand or bank.
QString tag_text(const Json& tags, const char* key) {
    if (!tags.is_object()) return {};
    const auto it = tags.find(key);
    if (it == tags.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

// Members that are not strings are skipped and duplicates collapse. Unlike tag_text, the strings
// are kept untrimmed.
std::set<QString> tag_set(const Json& tags, const char* key) {
    std::set<QString> out;
    if (!tags.is_object()) return out;
    const auto it = tags.find(key);
    if (it == tags.end() || !it->is_array()) return out;
    for (const Json& member : *it)
        if (member.is_string()) out.insert(QString::fromStdString(member.get<std::string>()));
    return out;
}

QString from_path(const fs::path& p) { return QString::fromStdString(p.generic_string()); }

// Every "*.json" regular file below `root`, links to folders not followed,
// anything that cannot be examined skipped.
void collect_json(const fs::path& root, std::vector<fs::path>& out) {
    std::error_code ec;
    // Folders without read permission are passed over; a root that cannot be opened at all adds
    // nothing to out.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    const fs::recursive_directory_iterator end;
    while (it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code e2;
        const bool is_link = entry.is_symlink(e2);
        if (entry.is_directory(e2)) {
            // is_directory looks through links, so is_link is what tells a linked folder from a
            // real one. Staying out of it means a link back to a parent folder cannot make the
            // walk loop.
            if (is_link) it.disable_recursion_pending();
        } else if (entry.is_regular_file(e2)) {
            const std::string name = entry.path().filename().string();
            // The ending is compared case-sensitively, so "a.json" is taken and "a.JSON" is not.
            // build relies on these five characters when it cuts the name.
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) out.push_back(entry.path());
        }
        // entry refers into the iterator and must not be used after this step. If the step fails,
        // the walk of this root ends and the files found so far are kept.
        it.increment(ec);
        if (ec) break;
    }
}

std::optional<Json> read_object(const fs::path& path) {
    QFile file(from_path(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The last argument turns exceptions off, so broken or empty text gives a discarded value,
    // which the next line turns into nullopt.
    Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// Resolves links and dot segments so that two spellings of one file give the same map key. If that
// fails, the path is used as it stands.
QString canonical_text(const fs::path& path) {
    std::error_code ec;
    const fs::path c = fs::canonical(path, ec);
    return ec ? from_path(path) : from_path(c);
}

}  // namespace

QString LibraryEntry::brand() const { return tag_text(tags, "brand"); }
QString LibraryEntry::bank() const { return tag_text(tags, "bank"); }
QString LibraryEntry::sub_bank() const { return tag_text(tags, "sub_bank"); }
std::set<QString> LibraryEntry::types() const { return tag_set(tags, "types"); }
std::set<QString> LibraryEntry::characters() const { return tag_set(tags, "characters"); }

// Each subtype is stored as a two-string array of type and subtype. A member of another shape,
// such as one with three strings, is skipped without affecting the rest.
std::set<SubtypePair> LibraryEntry::subtype_pairs() const {
    std::set<SubtypePair> out;
    if (!tags.is_object()) return out;
    const auto it = tags.find("subtypes");
    if (it == tags.end() || !it->is_array()) return out;
    for (const Json& member : *it)
        if (member.is_array() && member.size() == 2 && member[0].is_string() && member[1].is_string())
            out.emplace(QString::fromStdString(member[0].get<std::string>()),
                        QString::fromStdString(member[1].get<std::string>()));
    return out;
}

// Joins name, brand, bank, sub-bank, types and characters into one lower-case line; subtypes are
// not searched. Because the parts are joined, a search can span them: name "Warm Pad" with bank
// "Basics" is found by "pad basics".
QString LibraryEntry::search_haystack() const {
    QStringList parts{name, brand(), bank(), sub_bank()};
    for (const QString& t : types()) parts << t;
    for (const QString& c : characters()) parts << c;
    parts.removeAll(QString());
    return parts.join(QLatin1Char(' ')).toLower();
}

bool LibraryIndex::natural_less(const QString& a, const QString& b) {
    return GeneratorTovraDuderevTool::natural_less(a, b);
}

// Works from the folder name alone. With S as the suffix, "lib/FooS/x.json" has the folder "FooS",
// the stem "Foo" and the candidate "lib/Foo.json", beside the folder and not in it. The result is
// nullopt if the suffix is absent or no such file exists.
std::optional<QString> LibraryIndex::_resolve_parent_tovra(const QString& preset_path) {
    const QFileInfo info(preset_path);
    const QDir folder = info.dir();
    const QString folder_name = folder.dirName();
    const QString suffix = QString::fromLatin1(_PRESET_FOLDER_SUFFIX);
    if (!folder_name.endsWith(suffix)) return std::nullopt;
    const QString stem = folder_name.left(folder_name.size() - suffix.size());
    const QString candidate = QFileInfo(folder.path()).dir().filePath(stem + QStringLiteral(".json"));
    if (!QFileInfo::exists(candidate)) return std::nullopt;
    return candidate;
}

// Works in two passes, because a preset may be found before its parent patch and can take over
// tags only once all patches are known. The results are gathered in locals, and entries_ is
// replaced in one go at the end.
void LibraryIndex::build() {
    std::vector<fs::path> files;
    for (const QString& root : roots_) {
        std::error_code ec;
        const fs::path p = root.toStdString();
        if (root.isEmpty() || !fs::is_directory(p, ec)) continue;
        collect_json(p, files);
    }
    std::vector<LibraryEntry> patches, presets;
    std::map<QString, Json> patch_tags;  // canonical path -> tags
    for (const fs::path& file : files) {
        const std::optional<Json> doc = read_object(file);
        if (!doc) continue;
        LibraryEntry entry;
        entry.path = from_path(file);
        entry.name = QString::fromStdString(file.filename().string());
        entry.name.chop(5);
        // "canvas" is tested first, so a file holding both keys counts as a patch. A file with
        // neither key is left out of the index.
        if (doc->contains("canvas")) {
            entry.kind = QString::fromLatin1(KIND_TOVRA);
            const auto tags = doc->find("tags");
            if (tags != doc->end() && tags->is_object()) entry.tags = *tags;
            // The tags must be copied into the map before the next line moves the entry away.
            patch_tags[canonical_text(file)] = entry.tags;
            patches.push_back(std::move(entry));
        } else if (doc->contains("params")) {
            entry.kind = QString::fromLatin1(KIND_PRESET);
            presets.push_back(std::move(entry));
        }
    }
    for (LibraryEntry& preset : presets) {
        preset.parent_tovra_path = _resolve_parent_tovra(preset.path);
        if (preset.parent_tovra_path) {
            // The parent may exist on disk and still be absent from the map, for example when it
            // lies outside the roots or could not be parsed. The preset then keeps its parent path
            // but takes over no tags.
            const auto it = patch_tags.find(canonical_text(preset.parent_tovra_path->toStdString()));
            // Copied rather than moved, since several presets can share one parent.
            if (it != patch_tags.end()) preset.tags = it->second;
        }
    }
    std::vector<LibraryEntry> all = std::move(patches);
    for (LibraryEntry& preset : presets) all.push_back(std::move(preset));
    entries_ = std::move(all);
    built_ = true;
}

namespace {

// An unset option accepts every entry. A set one needs an exact, case-sensitive match, so an
// option holding empty text selects just the entries without that tag.
bool matches(const LibraryEntry& e, const LibraryIndex::Opt& brand, const LibraryIndex::Opt& bank,
             const LibraryIndex::Opt& sub_bank) {
    return (!brand || e.brand() == *brand) && (!bank || e.bank() == *bank) && (!sub_bank || e.sub_bank() == *sub_bank);
}

// The set removes duplicates but sorts by plain character order, hence the second sort. drop_empty
// removes the blank that untagged entries contribute to the brand and bank lists.
QStringList sorted_list(const std::set<QString>& values, bool drop_empty) {
    QStringList out;
    for (const QString& v : values)
        if (!drop_empty || !v.isEmpty()) out << v;
    std::stable_sort(out.begin(), out.end(), LibraryIndex::natural_less);
    return out;
}

}  // namespace

QStringList LibraryIndex::brands() const {
    std::set<QString> values;
    for (const LibraryEntry& e : entries_) values.insert(e.brand());
    return sorted_list(values, true);
}

// Choosing a brand narrows the banks on offer; with none chosen, the banks of all entries are
// listed. The methods below narrow in the same way.
QStringList LibraryIndex::banks(const Opt& brand) const {
    std::set<QString> values;
    for (const LibraryEntry& e : entries_)
        if (matches(e, brand, std::nullopt, std::nullopt)) values.insert(e.bank());
    return sorted_list(values, true);
}

QStringList LibraryIndex::sub_banks(const Opt& brand, const Opt& bank) const {
    std::set<QString> values;
    for (const LibraryEntry& e : entries_)
        if (matches(e, brand, bank, std::nullopt)) values.insert(e.sub_bank());
    return sorted_list(values, true);
}

QStringList LibraryIndex::types(const Opt& brand, const Opt& bank, const Opt& sub_bank) const {
    std::set<QString> values;
    // merge takes over the nodes of the temporary set, so strings are not copied again; values
    // already present stay behind and go with the temporary.
    for (const LibraryEntry& e : entries_)
        if (matches(e, brand, bank, sub_bank)) values.merge(e.types());
    return sorted_list(values, false);
}

QStringList LibraryIndex::subtypes_for(const QString& type, const Opt& brand, const Opt& bank,
                                       const Opt& sub_bank) const {
    std::set<QString> values;
    for (const LibraryEntry& e : entries_)
        if (matches(e, brand, bank, sub_bank))
            for (const SubtypePair& pair : e.subtype_pairs())
                if (pair.first == type) values.insert(pair.second);
    return sorted_list(values, false);
}

QStringList LibraryIndex::characters(const Opt& brand, const Opt& bank, const Opt& sub_bank) const {
    std::set<QString> values;
    for (const LibraryEntry& e : entries_)
        if (matches(e, brand, bank, sub_bank)) values.merge(e.characters());
    return sorted_list(values, false);
}

// An entry must pass every test. Within types, subtypes and characters the whole selection must be
// present: an entry with {Bass, Lead} passes for {Bass} but not for {Bass, Pad}, and an empty
// selection passes for all. The result holds copies, so it outlives the next build.
std::vector<LibraryEntry> LibraryIndex::filter(const FilterState& state) const {
    const QString needle = state.search.trimmed().toLower();
    std::vector<LibraryEntry> out;
    for (const LibraryEntry& e : entries_) {
        if (!matches(e, state.brand, state.bank, state.sub_bank)) continue;
        const auto types = e.types();
        // std::includes needs both ranges sorted in the same order, which the entry's std::set
        // provides on its side.
        if (!std::includes(types.begin(), types.end(), state.types.begin(), state.types.end())) continue;
        const auto pairs = e.subtype_pairs();
        if (!std::includes(pairs.begin(), pairs.end(), state.subtypes.begin(), state.subtypes.end())) continue;
        const auto chars = e.characters();
        if (!std::includes(chars.begin(), chars.end(), state.characters.begin(), state.characters.end())) continue;
        // The search comes last because its text is assembled anew for each entry; entries already
        // ruled out, or an empty search, skip that work.
        if (!needle.isEmpty() && !e.search_haystack().contains(needle)) continue;
        out.push_back(e);
    }
    // If neither name is less than the other they count as equal, and a patch then comes before a
    // preset of the same name. Remaining ties keep their order from entries_.
    std::stable_sort(out.begin(), out.end(), [](const LibraryEntry& a, const LibraryEntry& b) {
        if (natural_less(a.name, b.name)) return true;
        if (natural_less(b.name, a.name)) return false;
        return a.is_tovra() && !b.is_tovra();
    });
    return out;
}

}  // namespace duderev::tree
