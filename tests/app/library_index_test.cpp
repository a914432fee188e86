// The library index over folders the test writes: what counts as a patch or
// a preset, how a preset finds its parent, the tag facets with malformed
// values, the filter and the natural sort order.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

#include "tools/generator_tovra_duderev/tree/library_index.h"

namespace duderev::test {
namespace {

using tree::FilterState;
using tree::LibraryEntry;
using tree::LibraryIndex;

// Holds two temporary folders, a user root and a factory root. googletest constructs a new fixture
// object for each test, so both start empty and an index sees nothing but the files its own test
// wrote. The helpers write JSON, build an index and turn entries into strings that are easy to
// compare.
class LibraryIndexTest : public ::testing::Test {
protected:
    // Writes `text` to `rel` below the user root (made with its folders).
    QString write(const QString& rel, const QByteArray& text, const QString& root = {}) {
        // An empty `root` selects the user folder, so a test has to pass `factory.path()`
        // explicitly to write to the factory side.
        const QString path = QDir(root.isEmpty() ? user.path() : root).filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and would
        // not compile in a function that returns a path.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The text reaches the disk at the latest when `file` is destroyed on return, so an index
        // built afterwards reads the complete document.
        file.write(text);
        return path;
    }
    // `tags` is pasted into the document unquoted, so it has to be a JSON value itself. That lets
    // a test pass `null` in place of an object.
    QString patch(const QString& rel, const QByteArray& tags = "{}", const QString& root = {}) {
        return write(rel, "{\"canvas\": {}, \"tags\": " + tags + "}", root);
    }
    // A `params` key without a `canvas` key is what makes the document a preset. Its parent is not
    // named in the file and can only come from where the file lies.
    QString preset(const QString& rel) { return write(rel, "{\"params\": []}"); }
    // The order of `roots` matters: entries with equal sort keys keep it. Without roots the user
    // folder alone is scanned.
    LibraryIndex built(QStringList roots = {}) {
        if (roots.isEmpty()) roots << user.path();
        LibraryIndex index(roots);
        index.build();
        return index;
    }
    // The result points into `entries`, so the index must outlive it. Paths are compared as plain
    // strings, which works because the tests build them from the same root path as the scan.
    static const LibraryEntry* find(const std::vector<LibraryEntry>& entries, const QString& path) {
        for (const LibraryEntry& e : entries)
            if (e.path == path) return &e;
        return nullptr;
    }
    // Gives strings such as "tovra:Lead" and "preset:Lead", so one list comparison checks kind,
    // name and order together.
    static QStringList names(const std::vector<LibraryEntry>& entries) {
        QStringList out;
        for (const LibraryEntry& e : entries) out << e.kind + ":" + e.name;
        return out;
    }

    // QTemporaryDir deletes its folder with all contents when the fixture is destroyed.
    QTemporaryDir user, factory;
};

TEST_F(LibraryIndexTest, MissingOrFileRootsGiveAnEmptyBuiltIndex) {
    const QString file = write("plain.json", "{\"canvas\": {}}", factory.path());
    // The second root is a regular file that would count as a patch if it lay inside a root. Given
    // as the root itself it adds nothing, and neither root stops the build.
    LibraryIndex index({user.path() + "/nowhere", file});
    EXPECT_FALSE(index.built());
    index.build();
    EXPECT_TRUE(index.built());
    EXPECT_TRUE(index.entries().empty());
    // Here the first root exists but is empty, while the second was never created. `built()`
    // reports that a scan has run, not that it found something.
    LibraryIndex empty({user.path(), factory.path() + "/empty"});
    empty.build();
    EXPECT_TRUE(empty.built());
    EXPECT_TRUE(empty.entries().empty());
}

TEST_F(LibraryIndexTest, ClassifiesDocumentsAndListsPatchesBeforePresets) {
    // The preset is written first, so its place at the end of `entries()` can't come from the
    // order of writing.
    preset("Solo Presets/Orphan.json");
    // With both keys present `canvas` wins, and the document is listed once, as a patch.
    const QString both = write("Both.json", "{\"canvas\": {}, \"params\": []}");
    patch("Lead.json");
    // None of the next five files may produce an entry: cut-off JSON, an array at the top, an
    // object with neither key, an upper-case suffix and a different suffix. Together with the
    // three valid files this gives the expected size of 3.
    write("Broken.json", "{\"canvas\": ");
    write("List.json", "[{\"canvas\": {}}]");
    write("Neither.json", "{\"nodes\": []}");
    write("Upper.JSON", "{\"canvas\": {}}");
    write("notes.txt", "{\"canvas\": {}}");
    const LibraryIndex index = built();
    ASSERT_EQ(index.entries().size(), 3u);
    EXPECT_TRUE(index.entries()[0].is_tovra());
    EXPECT_TRUE(index.entries()[1].is_tovra());
    EXPECT_EQ(index.entries()[2].kind, "preset");
    EXPECT_EQ(index.entries()[2].name, "Orphan");
    ASSERT_NE(find(index.entries(), both), nullptr);
    EXPECT_EQ(find(index.entries(), both)->kind, "tovra");
}

TEST_F(LibraryIndexTest, PresetParentsAreFoundOnlyThroughTheirPresetsFolder) {
    const QString lead = patch("Lead.json", R"({"brand": "Acme"})");
    const QString pad = patch("Pads/Pad.json", R"({"brand": "Pads Inc"})");
    write("Broken.json", "not json");
    struct Case {
        const char* rel;
        QString parent;  // empty: orphan
        const char* brand;
    };
    // The parent of "X Presets/Y.json" is X.json beside the "X Presets" folder, and only the
    // folder directly around the preset is looked at. So "Pads/Pad Presets/Warm.json" leads to
    // Pads/Pad.json, while "Lead Presets/Pad Presets/Odd.json" would need Lead Presets/Pad.json.
    // Neither the outer Lead Presets folder nor Pads/Pad.json is used as a substitute.
    const std::vector<Case> cases = {
        {"Lead Presets/Soft.json", lead, "Acme"},
        {"Lead Presets/Soft/Deeper.json", {}, ""},  // a plain subfolder of the presets folder
        {"Lead Presets/Pad Presets/Odd.json", {}, ""},  // no Pad.json beside that folder
        {"Pads/Pad Presets/Warm.json", pad, "Pads Inc"},
        {"Broken Presets/B.json", user.path() + "/Broken.json", ""},  // parent exists, unreadable
        {"Misc/Loose.json", {}, ""},
        {"Ghost Presets/G.json", {}, ""},
    };
    // All presets are written before the single build, so the cases share one index and must not
    // influence each other.
    for (const Case& c : cases) preset(c.rel);
    const LibraryIndex index = built();
    for (const Case& c : cases) {
        const LibraryEntry* e = find(index.entries(), user.path() + "/" + c.rel);
        ASSERT_NE(e, nullptr) << c.rel;
        // `value_or` turns a missing parent into an empty string, which is how the table marks an
        // orphan.
        EXPECT_EQ(e->parent_tovra_path.value_or(QString()), c.parent) << c.rel;
        // The presets carry no tags, so a brand seen here was taken over from the parent. The
        // unreadable parent keeps its path but supplies an empty brand.
        EXPECT_EQ(e->brand(), c.brand) << c.rel;
    }
}

TEST_F(LibraryIndexTest, FacetsIgnoreMalformedTagValues) {
    // Bad values are dropped one by one and the good ones beside them stay. The brand is trimmed
    // to "Acme", the numeric bank and the null sub-bank vanish, `types` keeps Bass and Lead, and
    // `subtypes` keeps just the pair of exactly two strings. `characters` is a string instead of
    // an array and counts as nothing.
    patch("A.json", R"({"brand": "  Acme  ", "bank": 5, "sub_bank": null, "types": ["Bass", 3, "Lead"],
                        "subtypes": [["Bass", "Sub"], ["Bass", "Reese", "x"], ["Lead"], ["Lead", 2], "Pluck"],
                        "characters": "Warm"})");
    patch("B.json", R"({"brand": "acme", "bank": "Factory", "types": "Pad", "characters": ["Dark"]})");
    write("C.json", R"({"canvas": {}, "tags": ["brand", "X"]})");
    patch("D.json", "null");
    const LibraryIndex index = built();
    QStringList brands = index.brands();
    // The two brands differ in case alone. Sorting again by exact case puts "Acme" first, whatever
    // order the index gives such a pair.
    brands.sort(Qt::CaseSensitive);
    EXPECT_EQ(brands, (QStringList{"Acme", "acme"}));
    EXPECT_EQ(index.banks(), QStringList{"Factory"});
    // Only A.json has the brand "Acme", and its bank was the number 5, so the narrowed list is
    // empty.
    EXPECT_EQ(index.banks(QString("Acme")), QStringList());
    EXPECT_EQ(index.types(), (QStringList{"Bass", "Lead"}));
    EXPECT_EQ(index.subtypes_for("Bass"), QStringList{"Sub"});
    EXPECT_EQ(index.subtypes_for("Lead"), QStringList());
    EXPECT_EQ(index.characters(), QStringList{"Dark"});
    EXPECT_EQ(index.characters(QString("Acme")), QStringList());
    FilterState by_brand;
    // The brand is matched with its case: B.json with "acme" stays out.
    by_brand.brand = "Acme";
    ASSERT_EQ(index.filter(by_brand).size(), 1u);
    EXPECT_EQ(index.filter(by_brand)[0].name, "A");
}

TEST_F(LibraryIndexTest, FacetListsNarrowByBrandBankAndSubBank) {
    patch("1.json", R"({"brand": "X", "bank": "K1", "sub_bank": "S1", "types": ["Bass"], "characters": ["Warm"],
                        "subtypes": [["Bass", "Sub"]]})");
    // The type is Lead but the pair belongs to Bass. It is still listed under Bass below, so the
    // subtype lists follow the pairs and not `types`.
    patch("2.json", R"({"brand": "X", "bank": "K2", "sub_bank": "S2", "types": ["Lead"], "characters": ["Dark"],
                        "subtypes": [["Bass", "Reese"]]})");
    patch("3.json", R"({"brand": "Y", "bank": "K3", "types": ["Pad"]})");
    const LibraryIndex index = built();
    // An empty optional places no restriction on that level, so a later argument can be given
    // while an earlier one stays open.
    const std::optional<QString> none;
    EXPECT_EQ(index.brands(), (QStringList{"X", "Y"}));
    EXPECT_EQ(index.banks(QString("X")), (QStringList{"K1", "K2"}));
    EXPECT_EQ(index.sub_banks(QString("X"), QString("K2")), QStringList{"S2"});
    EXPECT_EQ(index.sub_banks(none, none), (QStringList{"S1", "S2"}));
    EXPECT_EQ(index.types(QString("X")), (QStringList{"Bass", "Lead"}));
    EXPECT_EQ(index.types(QString("X"), QString("K1")), QStringList{"Bass"});
    EXPECT_EQ(index.subtypes_for("Bass", QString("X")), (QStringList{"Reese", "Sub"}));
    // Sub-bank S1 leaves only 1.json, so "Reese" from 2.json drops out although brand and type
    // still fit.
    EXPECT_EQ(index.subtypes_for("Bass", QString("X"), none, QString("S1")), QStringList{"Sub"});
    EXPECT_EQ(index.characters(QString("X"), QString("K2")), QStringList{"Dark"});
}

TEST_F(LibraryIndexTest, FilterRequiresEverySelectionAndSearchesTheHaystack) {
    patch("Warm Bass.json", R"({"brand": "Acme", "bank": "Core", "types": ["Bass", "Lead"], "characters": ["Warm"],
                                "subtypes": [["Bass", "Sub"]]})");
    patch("Cold.json", R"({"brand": "Acme", "types": ["Bass"], "characters": ["Cold"], "subtypes": [["Bass", "Sub"]]})");
    patch("Other.json", R"({"brand": "Zed", "types": ["Lead"]})");
    preset("Other Presets/Soft.json");
    const LibraryIndex index = built();
    struct Case {
        const char* what;
        FilterState state;
        QStringList expected;
    };
    // Starts from a default state and lets each case set only the fields it tests. The generic
    // parameter accepts any of the lambdas below.
    const auto make = [](auto setup) {
        FilterState s;
        setup(s);
        return s;
    };
    // Results are ordered by name with both kinds mixed, so "Soft" stands between "Other" and
    // "Warm Bass", unlike `entries()`, which lists patches first. Soft also matches the type Lead
    // through its parent Other. Searching "preset" finds nothing although Soft lies in "Other
    // Presets", so folder names are not searched either.
    const std::vector<Case> cases = {
        {"nothing selected", {}, {"tovra:Cold", "tovra:Other", "preset:Soft", "tovra:Warm Bass"}},
        {"all types required", make([](FilterState& s) { s.types = {"Bass", "Lead"}; }), {"tovra:Warm Bass"}},
        {"a type", make([](FilterState& s) { s.types = {"Lead"}; }),
         {"tovra:Other", "preset:Soft", "tovra:Warm Bass"}},
        {"subtype pair", make([](FilterState& s) { s.subtypes = {{"Bass", "Sub"}}; }), {"tovra:Cold", "tovra:Warm Bass"}},
        {"character", make([](FilterState& s) { s.characters = {"Cold"}; }), {"tovra:Cold"}},
        {"brand and search", make([](FilterState& s) {
             s.brand = "Acme";
             // Surrounding spaces and case are ignored, so this works as "warm". Cold.json has the
             // same brand and fails on the search alone.
             s.search = "  WARM ";
         }),
         {"tovra:Warm Bass"}},
        {"search finds a character", make([](FilterState& s) { s.search = "cold"; }), {"tovra:Cold"}},
        {"search finds a bank", make([](FilterState& s) { s.search = "core"; }), {"tovra:Warm Bass"}},
        {"subtype names are not searched", make([](FilterState& s) { s.search = "sub"; }), {}},
        {"the kind is not searched", make([](FilterState& s) { s.search = "preset"; }), {}},
        {"a preset carries its parent's brand", make([](FilterState& s) { s.brand = "Zed"; }),
         {"tovra:Other", "preset:Soft"}},
        {"a bank nobody has", make([](FilterState& s) { s.bank = "Nope"; }), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(index.filter(c.state)), c.expected) << c.what;
}

TEST_F(LibraryIndexTest, SortsNaturallyPatchesFirstAndKeepsScanOrderForEqualKeys) {
    for (const char* name : {"Kick10", "Kick2", "Pad 2", "Pad", "10 Bass", "9 Bass", "alpha"}) patch(QString(name) + ".json");
    patch("Lead.json");
    preset("Lead Presets/Lead.json");
    patch("lead.json", "{}", factory.path());
    patch("Lead.json", "{}", factory.path());
    // The user root is passed first, and the tie checks at the end depend on that.
    const LibraryIndex index = built({user.path(), factory.path()});
    const auto results = index.filter({});
    QStringList got = names(results);
    // "lead" and "Lead" of one folder have equal keys: their order is the walk's.
    std::sort(got.begin() + 6, got.begin() + 8);
    // Digit runs compare as numbers, so 9 precedes 10 and Kick2 precedes Kick10, and case is
    // ignored, which puts "alpha" before "Kick2". The preset named Lead follows the three patches
    // whose names are equal to it without case.
    EXPECT_EQ(got, (QStringList{"tovra:9 Bass", "tovra:10 Bass", "tovra:alpha", "tovra:Kick2", "tovra:Kick10",
                                "tovra:Lead", "tovra:Lead", "tovra:lead", "preset:Lead", "tovra:Pad", "tovra:Pad 2"}));
    // Equal keys keep the user root's entry before the factory's.
    ASSERT_EQ(results.size(), 11u);
    // `results` keeps the order of the index, since only the copy in `got` was sorted. Positions 5
    // to 7 are the three patches with equal keys.
    EXPECT_TRUE(results[5].path.startsWith(user.path()));
    EXPECT_TRUE(results[6].path.startsWith(factory.path()) && results[7].path.startsWith(factory.path()));
}

TEST_F(LibraryIndexTest, NaturalOrderTable) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // "a01" and "a1" give false both ways round: leading zeros don't count, so the two are equal
    // and the scan order decides. "9 Bass" before "Bass" shows digits ahead of letters, and a name
    // that is a prefix of another comes first.
    const std::vector<Case> cases = {
        {"Kick2", "Kick10", true}, {"Kick10", "Kick2", false}, {"Pad", "Pad 2", true}, {"9 Bass", "10 Bass", true},
        {"9 Bass", "Bass", true},  {"a01", "a1", false},       {"a1", "a01", false},   {"B", "a", false},
        {"a", "B", true},          {"", "a", true},
    };
    for (const Case& c : cases) EXPECT_EQ(LibraryIndex::natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(LibraryIndexTest, FolderLinksAreNotFollowedButFileLinksCount) {
    // This folder is not handed to the index as a root, so its file can only be reached through a
    // link.
    QTemporaryDir outside;
    patch("Far.json", "{}", outside.path());
    ASSERT_TRUE(QFile::link(outside.path(), user.path() + "/linked"));
    ASSERT_TRUE(QFile::link(outside.path() + "/Far.json", user.path() + "/Near.json"));
    // A loop back into the root is not walked either.
    ASSERT_TRUE(QFile::link(user.path(), user.path() + "/loop"));
    const LibraryIndex index = built();
    // The linked file is listed under the name of the link. "Far" would appear as well if the
    // folder link had been followed.
    EXPECT_EQ(names(index.entries()), QStringList{"tovra:Near"});
}

}  // namespace
}  // namespace duderev::test
