// The station and stream preset lists: reading, merging and sorting, saving,
// lookup and deletion, as one table over fixture files written per case.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "qt_test_support.h"
#include "settings/app_paths.h"
#include "settings/user_preset_templates.h"
#include "tools/generator_tovra_duderev/presets/rtl_presets.h"
#include "tools/generator_tovra_duderev/presets/stream_presets.h"

namespace duderev::test {
namespace {

namespace rtl = presets::rtl;
namespace stream = presets::stream;

// Runs the preset list functions on real files in temporary folders and compares what they return,
// what the merged list reads as and which bytes remain on disk. A table row describes the two
// files, at most one edit and the expected state; the loop writes the files, applies the edit and
// loads the list afterwards, so the list shows the edited state. Stations and streams share the
// table, and a flag in the row picks the loader. Separate tests cover absent paths, targets that
// cannot be written, links and the shipped lists.
QByteArray read_all(const QString& path) {
    QFile f(path);
    // The marker keeps a missing file apart from an empty one. The row that deletes from a missing
    // user file relies on it to show that no file was created.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void write_all(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT leaves this helper, not the test that called it, which carries on with the
    // failure recorded.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

struct Paths {
    QString factory, user;
};

// One row: the two files (none: missing), the edit (none: load only), what
// it returns, what the merged list then reads as ("name|field|field" rows)
// and the user file afterwards (none: unchanged).
struct Case {
    const char* what;
    bool station;
    std::optional<QByteArray> factory, user;
    // Null in rows that just load; the call is then skipped and edit_result is not looked at.
    std::function<bool(const Paths&)> edit;
    bool edit_result;
    QStringList loaded;
    // With no value the file must equal what was read before the edit, or still be missing. An
    // empty array is different: it expects a file that exists and has no content.
    std::optional<QByteArray> user_after;
};

// Gives both kinds of entry one form, so a single comparison covers content and order. An empty
// mode leaves a trailing bar, as in "A|1M|".
QStringList load_rows(bool station, const Paths& p) {
    QStringList rows;
    if (station)
        for (const auto& e : rtl::load_presets(p.factory, p.user)) rows << e.name + "|" + e.frequency + "|" + e.mode;
    else
        for (const auto& e : stream::load_stream_urls(p.factory, p.user)) rows << e.name + "|" + e.url;
    return rows;
}

QByteArray rtl_template_plus(const QByteArray& line) { return QByteArray(kRtlUserFileTemplate) + line + "\n"; }

TEST(PresetListsTest, EdgeCaseTable) {
    using B = QByteArray;
    // Returns a closure because the paths of a row are not known until its temporary folder
    // exists. The captured pointers refer to string literals, which outlive the table.
    const auto save_st = [](const char* n, const char* f, const char* m) {
        return [=](const Paths& p) { return rtl::save_preset(p.user, QString::fromUtf8(n), f, m); };
    };
    const auto del_st = [](const char* n) {
        return [=](const Paths& p) { return rtl::delete_preset(p.user, QString::fromUtf8(n)); };
    };
    // This is a query, put in the edit slot so that its answer is compared with edit_result and
    // the file is shown to stay unchanged.
    const auto is_user_st = [](const char* n) {
        return [=](const Paths& p) { return rtl::is_user_preset(p.user, QString::fromUtf8(n)); };
    };
    // Names compare in two ways. Loading, deleting and is_user_preset want the exact name, so
    // Alpha and alpha are two entries and a user line overrides the factory line of the same
    // spelling. Saving ignores case, so saving alpha rewrites the line of Alpha. When a name
    // stands twice in one file the list shows its last line; a save therefore rewrites that one,
    // while a delete removes them all, as an earlier line would otherwise reappear.
    const std::vector<Case> cases = {
        {"comment with leading blanks", true, std::nullopt, B("   # \"A\", \"1M\", \"AM\"\n\"B\", \"2M\", \"FM\"\n"),
         nullptr, false, {"B|2M|FM"}, std::nullopt},
        {"no blanks around commas, blanks inside quotes", true, std::nullopt, B("\"  Alpha \",\"1M\" ,\"  AM \"\n"),
         nullptr, false, {"Alpha|1M|AM"}, std::nullopt},
        {"empty mode; two-field station skipped; missing name skipped", true, std::nullopt,
         B("\"A\", \"1M\", \"\"\n\"B\", \"2M\"\n\"\", \"3M\", \"AM\"\n\"C\", \"\", \"AM\"\nnot a line\n"), nullptr, false,
         {"A|1M|"}, std::nullopt},
        {"stream: empty URL skipped", false, std::nullopt, B("\"A\", \"\"\n\"B\", \"http://b\"\n"), nullptr, false,
         {"B|http://b"}, std::nullopt},
        {"stream: three fields make a name of the first two", false, std::nullopt,
         B("\"A\", \"B\", \"http://x\"\n"), nullptr, false, {"A\", \"B|http://x"}, std::nullopt},
        {"CR and CR LF endings", true, std::nullopt, B("\"A\", \"1M\", \"AM\"\r\"B\", \"2M\", \"FM\"\r\n\"C\", \"3M\", \"\""),
         nullptr, false, {"A|1M|AM", "B|2M|FM", "C|3M|"}, std::nullopt},
        {"invalid UTF-8 reads as the replacement character", true, std::nullopt, B("\"A\xff\", \"1M\", \"AM\"\n"),
         nullptr, false, {QString::fromUtf8("A\xef\xbf\xbd|1M|AM")}, std::nullopt},
        {"user Alpha overrides factory Alpha", true, B("\"Alpha\", \"1M\", \"AM\"\n"), B("\"Alpha\", \"2M\", \"FM\"\n"),
         nullptr, false, {"Alpha|2M|FM"}, std::nullopt},
        {"factory Alpha and user alpha are two", true, B("\"Alpha\", \"1M\", \"AM\"\n"), B("\"alpha\", \"2M\", \"FM\"\n"),
         nullptr, false, {"Alpha|1M|AM", "alpha|2M|FM"}, std::nullopt},
        {"within one file the last line of a name wins", true, std::nullopt,
         B("\"A\", \"1M\", \"AM\"\n\"A\", \"2M\", \"FM\"\n"), nullptr, false, {"A|2M|FM"}, std::nullopt},
        {"full case folding sorts Stra\xc3\x9f" "e beside STRASSE", true,
         B("\"Strasse A\", \"1M\", \"\"\n\"Stra\xc3\x9f" "e\", \"2M\", \"\"\n\"strasse\", \"3M\", \"\"\n\"\xc3\x84pfel\", \"4M\", \"\"\n"),
         B("\"STRASSE\", \"5M\", \"\"\n\"Zulu\", \"6M\", \"\"\n"), nullptr, false,
         {QString::fromUtf8("STRASSE|5M|"), QString::fromUtf8("Stra\xc3\x9f" "e|2M|"), "strasse|3M|",
          "Strasse A|1M|", "Zulu|6M|", QString::fromUtf8("\xc3\x84pfel|4M|")},
         std::nullopt},
        {"saving alpha replaces the Alpha line", true, std::nullopt, B("# head\n\"Alpha\", \"1M\", \"AM\"\n\"B\", \"2M\", \"FM\"\n"),
         save_st("alpha", "3M", "USB"), true, {"alpha|3M|USB", "B|2M|FM"},
         B("# head\n\"alpha\", \"3M\", \"USB\"\n\"B\", \"2M\", \"FM\"\n")},
        {"a save replaces the last line of the name, the one the list shows", true, std::nullopt,
         B("\"A\", \"1M\", \"AM\"\r\n\"A\", \"2M\", \"FM\"\r\n"), save_st("A", "3M", "CW"), true, {"A|3M|CW"},
         B("\"A\", \"1M\", \"AM\"\n\"A\", \"3M\", \"CW\"\n")},
        {"a save appends a new name and keeps comments and malformed lines", true, std::nullopt,
         B("#c\n\nbroken\n\"A\", \"1M\", \"AM\""), save_st("B", "2M", ""), true, {"A|1M|AM", "B|2M|"},
         B("#c\n\nbroken\n\"A\", \"1M\", \"AM\"\n\"B\", \"2M\", \"\"\n")},
        {"quotes and unit separators are cleaned from a saved name", true, std::nullopt, B(""),
         save_st("Al\"p\x1fha", " 1M\n", "AM"), true, {"Alpha|1M|AM"}, B("\"Alpha\", \"1M\", \"AM\"\n")},
        {"a name of quotes and blanks is refused", true, std::nullopt, B("x\n"), save_st(" \" \" ", "1M", "AM"), false,
         {}, B("x\n")},
        {"an empty frequency is refused", true, std::nullopt, B("x\n"), save_st("A", " ", "AM"), false, {}, B("x\n")},
        {"a save into a missing user file writes the template first", true, std::nullopt, std::nullopt,
         save_st("BBC", "9410k", "AM"), true, {"BBC|9410k|AM"}, rtl_template_plus("\"BBC\", \"9410k\", \"AM\"")},
        {"stream save into a missing user file", false, std::nullopt, std::nullopt,
         [](const Paths& p) { return stream::save_stream_url(p.user, "Radio", "http://r/x"); }, true,
         {"Radio|http://r/x"}, QByteArray(kStreamUserFileTemplate) + "\"Radio\", \"http://r/x\"\n"},
        {"delete drops every user line of exactly that name", true, std::nullopt,
         B("\"A\", \"1M\", \"AM\"\n# \"A\", \"0M\", \"\"\n\"a\", \"2M\", \"\"\n \"A\" , \"3M\", \"FM\"\n"), del_st("A"), true,
         {"a|2M|"}, B("# \"A\", \"0M\", \"\"\n\"a\", \"2M\", \"\"\n")},
        {"the minus on factory Alpha leaves a user alpha", true, B("\"Alpha\", \"1M\", \"AM\"\n"),
         B("\"alpha\", \"2M\", \"\"\n"), del_st("Alpha"), false, {"Alpha|1M|AM", "alpha|2M|"}, std::nullopt},
        {"a factory-only name cannot be deleted", true, B("\"F\", \"1M\", \"AM\"\n"), B("# nothing\n"), del_st("F"),
         false, {"F|1M|AM"}, std::nullopt},
        {"deleting the only entry leaves an empty file", true, std::nullopt, B("\"A\", \"1M\", \"AM\""), del_st("A"),
         true, {}, B("")},
        {"deleting from a missing user file", true, std::nullopt, std::nullopt, del_st("A"), false, {}, std::nullopt},
        {"stream delete", false, B("\"A\", \"http://f\"\n"), B("\"A\", \"http://u\"\n"),
         [](const Paths& p) { return stream::delete_stream_url(p.user, "A"); }, true, {"A|http://f"}, B("")},
        {"is_user_preset matches the exact name", true, std::nullopt, B("\"Alpha\", \"1M\", \"AM\"\n"),
         is_user_st("alpha"), false, {"Alpha|1M|AM"}, std::nullopt},
        {"is_user_preset trims and finds the user's line", true, B("\"Alpha\", \"9M\", \"\"\n"),
         B("\"Alpha\", \"1M\", \"AM\"\n"), is_user_st(" Alpha "), true, {"Alpha|1M|AM"}, std::nullopt},
        {"is_user_stream_url: a factory name is not a user name", false, B("\"F\", \"http://f\"\n"), B(""),
         [](const Paths& p) { return stream::is_user_stream_url(p.user, "F"); }, false, {"F|http://f"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        // Neither folder exists yet, and write_all makes one just for a file the row supplies. A
        // save into a missing user file therefore has to create its own folder.
        Paths p{dir.filePath("factory/list.txt"), dir.filePath("user/Presets/list.txt")};
        if (c.factory) write_all(p.factory, *c.factory);
        if (c.user) write_all(p.user, *c.user);
        // Taken before the edit, since it is the reference for rows that give no user_after.
        const QByteArray before = read_all(p.user);
        if (c.edit) EXPECT_EQ(c.edit(p), c.edit_result);
        // Order counts here. Sorting uses the case-folded name, in which the German sharp s
        // becomes ss, so STRASSE and its variants stand together ahead of "Strasse A". A folded A
        // umlaut comes after z, which puts that name behind Zulu.
        EXPECT_EQ(load_rows(c.station, p), c.loaded);
        EXPECT_EQ(read_all(p.user), c.user_after.value_or(before));
    }
}

TEST(PresetListsTest, MissingPathsAndFilesGiveNothing) {
    EXPECT_TRUE(rtl::load_presets(QString(), QString()).isEmpty());
    EXPECT_TRUE(stream::load_stream_urls("/nonexistent/a.txt", "/nonexistent/b.txt").isEmpty());
    EXPECT_FALSE(rtl::is_user_preset("/nonexistent/b.txt", "A"));
    // An empty path gives the save no file to write to, so it reports failure.
    EXPECT_FALSE(rtl::save_preset(QString(), "A", "1M", "AM"));
    // QString treats a null and an empty string as equal, so this accepts either for a field
    // without a value.
    EXPECT_EQ(rtl::_sanitize_field(std::nullopt), QString());
    // Quotes, line breaks and the unit separator are dropped, not replaced, so a and b end up
    // adjacent. A quote or line break left in a field would upset the format of quoted fields with
    // one preset per line.
    EXPECT_EQ(stream::_sanitize_field(QString(" \"a\x1f\r\nb\" ")), "ab");
}

TEST(PresetListsTest, FailedFolderOrWriteLeavesTheUserFileAlone) {
    QTemporaryDir dir;
    // The folder cannot be made: a file stands in its place.
    write_all(dir.filePath("blocker"), "x");
    EXPECT_FALSE(rtl::save_preset(dir.filePath("blocker/list.txt"), "A", "1M", "AM"));
    EXPECT_EQ(read_all(dir.filePath("blocker")), "x");
    // The user file is a folder: the read fails and nothing is written.
    QDir().mkpath(dir.filePath("folder.txt"));
    // A read that fails must not count as a missing or empty file, or the save would go on to
    // write a fresh list.
    EXPECT_FALSE(stream::save_stream_url(dir.filePath("folder.txt"), "A", "http://a"));
    EXPECT_FALSE(stream::delete_stream_url(dir.filePath("folder.txt"), "A"));
    EXPECT_TRUE(QFileInfo(dir.filePath("folder.txt")).isDir());
    // A user file that is a link: the file it names is rewritten, the link stays.
    write_all(dir.filePath("real/list.txt"), "\"A\", \"http://a\"\n");
    ASSERT_TRUE(QFile::link(dir.filePath("real/list.txt"), dir.filePath("link.txt")));
    // A save that renamed a new file over the given path would replace the link and leave the real
    // file as it was. The two checks below rule that out.
    EXPECT_TRUE(stream::save_stream_url(dir.filePath("link.txt"), "B", "http://b"));
    EXPECT_TRUE(QFileInfo(dir.filePath("link.txt")).isSymLink());
    EXPECT_EQ(read_all(dir.filePath("real/list.txt")), "\"A\", \"http://a\"\n\"B\", \"http://b\"\n");
}

TEST(PresetListsTest, ShippedFactoryListsRead) {
    // This is a plain TEST without QtFixture, so the application object has to be requested by
    // hand.
    qt_app();
    const QString root = resource_path("assets/factory/presets/");
    const auto stations = rtl::load_presets(root + "rtl/rtl_sdr_presets.txt", QString());
    // A lower bound, not an exact count, so stations can be added to the shipped list without a
    // change here.
    EXPECT_GE(stations.size(), 10);
    for (const auto& s : stations) {
        EXPECT_FALSE(s.frequency.isEmpty());
        // The empty mode is allowed because a station may come without one, but its line still
        // needs the third, empty field, as a line of two fields is skipped on loading.
        EXPECT_TRUE(QStringList({"NFM", "WFM", "USB", "LSB", "AM", "CW", ""}).contains(s.mode)) << s.mode.toStdString();
    }
    const auto urls = stream::load_stream_urls(root + "stream/stream_in_urls.txt", QString());
    EXPECT_GE(urls.size(), 5);
    for (const auto& u : urls) EXPECT_TRUE(u.url.startsWith("http")) << u.url.toStdString();
    // The templates: 18 and 12 lines.
    EXPECT_EQ(QByteArray(rtl::USER_FILE_TEMPLATE()).count('\n'), 18);
    // Line breaks are counted, so adding or removing a template line means changing these numbers
    // too.
    EXPECT_EQ(QByteArray(stream::USER_FILE_TEMPLATE()).count('\n'), 12);
}

}  // namespace
}  // namespace duderev::test
