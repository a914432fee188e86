// Patch documents: the document layout, the atomic writer, sample paths kept
// relative to the patch, recents and tags; then New, Save, Save As, Load and
// the unsaved-changes guard on the real tool and canvas.
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QKeyEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>

#include "engine_src/src/module_types.h"
#include "tool_test_support.h"
#include "settings/overlay_prompt.h"
#include "settings/version.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/canvas/minimap_view.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/claude/session.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/world_clock_feed.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

// gtest looks PrintTo up through the namespace of the argument's type, so the overload has to sit
// where QString itself lives. The macros cover Qt builds that put their classes in a namespace and
// expand to nothing otherwise. Without the overload a failed comparison would list a string's
// elements instead of showing quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace duderev;
using namespace duderev::test;
namespace pd = duderev::patch_documents;

namespace {

// Collects the keys in iteration order, so comparing the result with a list also checks where each
// key stands in the document. The argument has to be an object: the iterators of an array have no
// key and throw when asked for one.
QStringList keys_of(const Json& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys << QString::fromStdString(it.key());
    return keys;
}

// ---------------------------------------------------------------- pure parts

class PatchDocumentPureTest : public QtFixture {};

// The state brings six keys and the document must have nine: app_version, patch_type and
// tovra_name come from the builder. Dumping the result then checks the bytes, since key order and
// indentation show only in the text.
TEST_F(PatchDocumentPureTest, DocumentKeysComeInTheirFixedOrderWithFourSpaceIndent) {
    // A state whose keys arrive in another order, as the assistant may build it.
    Json state = {{"tags", pd::default_patch_tags()}, {"canvas", {{"nodes", Json::array()}}},
                  {"master_bpm", 120.0},              {"nks", pd::default_nks_map()},
                  {"poly_index", 7},                  {"master_vol", 80}};
    const Json document = pd::build_patch_document("1.2.3", "Kit", state);
    EXPECT_EQ(keys_of(document), (QStringList{"app_version", "patch_type", "tovra_name", "poly_index", "master_vol",
                                              "master_bpm", "canvas", "nks", "tags"}));
    EXPECT_EQ(document["patch_type"], "tovra");
    const QByteArray text = pd::dump_document(document);
    EXPECT_TRUE(text.startsWith("{\n    \"app_version\": \"1.2.3\",\n    \"patch_type\": \"tovra\","))
        << text.left(80).constData();
    // The kind of each number has to survive the dump: the integer 80 is written without a
    // fraction and the double 120.0 keeps its ".0". A builder that turned both into doubles would
    // pass a plain value comparison, because the library treats 80 and 80.0 as equal.
    EXPECT_TRUE(text.contains("\n    \"master_vol\": 80,\n    \"master_bpm\": 120.0,"));
    EXPECT_EQ(keys_of(pd::default_patch_tags()), (QStringList{"product", "bank", "sub_bank", "brand", "author",
                                                              "comment", "types", "subtypes", "characters"}));
    // Non-ASCII text is escaped.
    EXPECT_TRUE(pd::dump_document(Json{{"n", "Kräuter"}}).contains("Kr\\u00e4uter"));
}

// Each case stores a different fragment and reads the merged record back. Anything that is not an
// object counts as nothing stored, and a stored value replaces a default only if it has the right
// kind: the number 5 as product leaves the default text in place.
TEST_F(PatchDocumentPureTest, StoredTagsOverlayTheDefaultsKeyByKey) {
    struct Case {
        const char* label;
        Json stored;
        const char* comment;
        const char* product;
    };
    const Case cases[] = {
        {"null", nullptr, "", "Sorvanta Duderev"},
        {"empty", Json::object(), "", "Sorvanta Duderev"},
        {"not an object", Json::array({1, 2}), "", "Sorvanta Duderev"},
        {"only comment", {{"comment", "two\nlines"}}, "two\nlines", "Sorvanta Duderev"},
        {"own product", {{"product", "Mine"}}, "", "Mine"},
        {"product of the wrong kind", {{"product", 5}}, "", "Sorvanta Duderev"},
    };
    for (const Case& c : cases) {
        const Json tags = pd::merge_patch_tags(c.stored);
        EXPECT_EQ(tags["comment"], c.comment) << c.label;
        EXPECT_EQ(tags["product"], c.product) << c.label;
        // No case stores a brand or an author, so both must come out as the defaults every time,
        // including when a neighbouring key was overridden.
        EXPECT_EQ(tags["brand"], "Tovra Lorvi Synthesis") << c.label;
        EXPECT_EQ(tags["author"], "Tovra Lorvi") << c.label;
    }
    // Every call hands out a record of its own.
    Json a = pd::default_patch_tags();
    // Changes the first copy in place. If the defaults were one shared record, "Bass" would turn
    // up in the next call's result and in the tags of patches made later.
    a["types"].push_back("Bass");
    EXPECT_TRUE(pd::default_patch_tags()["types"].empty());
}

// Writes once normally, then makes a second write to the same path fail, and compares the file
// with the bytes of the first. The temporary file beside it, path plus ".tmp", must be gone after
// success and after failure alike.
TEST_F(PatchDocumentPureTest, AtomicWriteReplacesTheFileAndAFailedWriteLeavesItByteForByte) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Kit.json");
    pd::atomic_json_dump(path, Json{{"first", 1}});
    const QByteArray first = read_file(path);
    // The file holds exactly what dump_document returns, with nothing added such as a final
    // newline.
    EXPECT_EQ(first, pd::dump_document(Json{{"first", 1}}));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    // A file-size limit makes the write itself fail half-way (root ignores
    // folder permissions, so a read-only folder would not do).
    Json big = Json::object();
    // 200 values of 64 characters make at least 12,800 bytes, far beyond the 512-byte limit set
    // below, so the write has to break off before the document is complete.
    for (int i = 0; i < 200; ++i) big["key" + std::to_string(i)] = std::string(64, 'x');
    // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored the write call returns an error instead, which is what the writer has to
    // handle.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays as it was, because a process without
    // privileges may raise its soft limit again only up to the hard one.
    rlimit small = saved;
    small.rlim_cur = 512;
    setrlimit(RLIMIT_FSIZE, &small);
    // Stays empty if the write does not throw, and then the search for "Errno" below fails, so a
    // write that wrongly succeeds is caught too.
    std::string error;
    try {
        pd::atomic_json_dump(path, big);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // The limit holds for the whole process, so it is lifted before the checks, which read files
    // and may have to print. Left in place it would cut off any later file that grows past 512
    // bytes. The signal handler goes back second, once the limit can no longer raise the signal.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_NE(error.find("Errno"), std::string::npos) << error;
    EXPECT_EQ(read_file(path), first);
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    // A folder that does not exist.
    EXPECT_THROW(pd::atomic_json_dump(dir.filePath("missing/Kit.json"), Json::object()), std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing/Kit.json.tmp")));
}

// Runs relativize_sample over pairs of patch and sample. A sample is stored relative when its
// resolved path lies in "<patch stem> Samples" or "Samples" beside the patch, and is returned as
// given otherwise.
TEST_F(PatchDocumentPureTest, SamplesInsideThePatchSampleFoldersAreStoredRelative) {
    QTemporaryDir root;
    // The temporary folder may itself be reached through a link. Starting from its canonical path
    // keeps the expected strings equal to what resolving the samples yields.
    const QString a = QFileInfo(root.path()).canonicalFilePath() + "/A";
    const QString b = QFileInfo(root.path()).canonicalFilePath() + "/B";
    write_text(a + "/Kit Samples/x/kick.wav", "RIFF");
    write_text(a + "/Samples/snare.wav", "RIFF");
    write_text(b + "/hat.wav", "RIFF");
    QDir().mkpath(root.path() + "/C");
    // A link into the patch's sample folder counts as inside once resolved.
    QFile::link(a + "/Kit Samples", b + "/linked");

    struct Case {
        QString patch, sample, expected;
    };
    // Some edges: a value that is already relative stays as it is even though no such file exists,
    // ".." is resolved before the folder is judged, and a file not yet written, not-yet.wav, still
    // counts as inside. An empty sample stays empty, and without a patch path nothing can be
    // relative.
    const Case cases[] = {
        {a + "/Kit.json", a + "/Kit Samples/x/kick.wav", "Kit Samples/x/kick.wav"},
        {a + "/Kit.json", a + "/Samples/snare.wav", "Samples/snare.wav"},
        {a + "/Kit.json", b + "/hat.wav", b + "/hat.wav"},
        {a + "/Kit.json", "Kit Samples/kept.wav", "Kit Samples/kept.wav"},
        {a + "/Kit.json", b + "/linked/x/kick.wav", "Kit Samples/x/kick.wav"},
        {a + "/Kit.json", a + "/Kit Samples/../Samples/snare.wav", "Samples/snare.wav"},
        {a + "/Kit.json", a + "/Kit Samples/not-yet.wav", "Kit Samples/not-yet.wav"},
        {a + "/Kit.json", "", ""},
        {QString(), a + "/Kit Samples/x/kick.wav", a + "/Kit Samples/x/kick.wav"},
        // After Save As elsewhere only the new folders count.
        {root.path() + "/C/Kit2.json", a + "/Kit Samples/x/kick.wav", a + "/Kit Samples/x/kick.wav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pd::relativize_sample(c.sample, c.patch), c.expected) << c.sample.toStdString();

    // Only the last suffix is cut to form the folder name: "Kit.v2.json" gives "Kit.v2 Samples",
    // not "Kit Samples". Of the recognized folders the patch's own comes first, then the shared
    // "Samples"; a patch without a path has none.
    EXPECT_EQ(pd::compute_sample_dir(a + "/Kit.json"), a + "/Kit Samples");
    EXPECT_EQ(pd::compute_sample_dir(a + "/Kit.v2.json"), a + "/Kit.v2 Samples");
    EXPECT_EQ(pd::recognized_sample_dirs(a + "/Kit.json"), (QStringList{a + "/Kit Samples", a + "/Samples"}));
    EXPECT_TRUE(pd::recognized_sample_dirs(QString()).isEmpty());
}

// The reverse direction: a stored value and the patch's folder give the path to open. A single
// file, Kit Samples/kick.wav, exists on disk, so the cases that find it can be told from those
// that fall back.
TEST_F(PatchDocumentPureTest, StoredSamplePathsResolveAgainstThePatchFolder) {
    QTemporaryDir root;
    const QString a = QFileInfo(root.path()).canonicalFilePath() + "/A";
    write_text(a + "/Kit Samples/kick.wav", "RIFF");
    struct Case {
        QString stored, folder, expected;
    };
    // For "/elsewhere/Kit Samples/kick.wav" the tail "Kit Samples/kick.wav" exists under the
    // folder and wins. An absolute path with no such match comes back unchanged, while a relative
    // one is joined to the folder even if the file is missing. Without a folder the stored value
    // is left alone.
    const Case cases[] = {
        {"", a, ""},
        {"Kit Samples/kick.wav", a, a + "/Kit Samples/kick.wav"},
        {"Kit Samples/kick.wav", "", "Kit Samples/kick.wav"},
        // A path saved on another machine finds the file by its longest tail.
        {"C:\\Users\\me\\Music\\Kit Samples\\kick.wav", a, a + "/Kit Samples/kick.wav"},
        {"/elsewhere/Kit Samples/kick.wav", a, a + "/Kit Samples/kick.wav"},
        {"/elsewhere/gone.wav", a, "/elsewhere/gone.wav"},
        {"missing.wav", a, a + "/missing.wav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pd::resolve_sample_path(c.stored, c.folder), c.expected) << c.stored.toStdString();
}

TEST_F(PatchDocumentPureTest, RecentsKeepOneEntryPerFileMostRecentFirstAndAtMostTen) {
    QStringList recents;
    // Eleven different paths, 0 to 10, go into a list that holds ten. Each lands at the front, so
    // number 10 ends up first and number 0, the oldest, drops out.
    for (int i = 0; i < 11; ++i) recents = pd::add_to_recents(recents, QString("/p/%1.json").arg(i));
    EXPECT_EQ(recents.size(), 10);
    EXPECT_EQ(recents.first(), "/p/10.json");
    EXPECT_FALSE(recents.contains("/p/0.json"));
    // The first call moves an entry up from the middle of the list, the second adds one that is
    // already at the front. Neither may leave a duplicate or push another entry out, so the size
    // stays ten.
    recents = pd::add_to_recents(recents, "/p/5.json");
    recents = pd::add_to_recents(recents, "/p/5.json");
    EXPECT_EQ(recents.first(), "/p/5.json");
    EXPECT_EQ(recents.count("/p/5.json"), 1);
    EXPECT_EQ(recents.size(), 10);
}

TEST_F(PatchDocumentPureTest, SampleValuesOfCapsuleInteriorsAreRewrittenAtAnyDepth) {
    // This node ends up two capsules deep: in the inner_nodes of a node that is itself in the
    // inner_nodes of the outer capsule. A rewrite that went down a single level would miss
    // "/deep.wav".
    Json inner = {{"params", Json::array({{{"widget", "file"}, {"val", "/deep.wav"}}})}};
    Json capsule = {{"params", Json::array()}, {"inner_nodes", Json::array({{{"inner_nodes", Json::array({inner})}}})}};
    Json canvas = {{"nodes", Json::array({capsule,
                                          {{"params", Json::array({{{"widget", "file"}, {"val", ""}},
                                                                   {{"widget", ""}, {"val", "/not-a-file"}},
                                                                   {{"widget", "file"}, {"val", "/top.wav"}}})}}})}};
    // The callback only puts "rel:" in front, so the values that were handed to it can be told
    // from those that were skipped. The canvas is changed in place.
    pd::relativize_canvas_samples(canvas, [](const QString& p) { return "rel:" + p; });
    EXPECT_EQ(canvas["nodes"][0]["inner_nodes"][0]["inner_nodes"][0]["params"][0]["val"], "rel:/deep.wav");
    // An empty file value means no sample and must not reach the callback, which would turn it
    // into "rel:". The next check covers a parameter whose widget is not "file": its value stays
    // even though it looks like a path.
    EXPECT_EQ(canvas["nodes"][1]["params"][0]["val"], "");
    EXPECT_EQ(canvas["nodes"][1]["params"][1]["val"], "/not-a-file");
    EXPECT_EQ(canvas["nodes"][1]["params"][2]["val"], "rel:/top.wav");
}

// The document reader gives what Json::parse gives: the same values of the
// same kinds, keys in file order, a repeated key's last value at its first
// place; and for a broken text the same error.
TEST_F(PatchDocumentPureTest, TheReaderParsesAsTheJsonLibraryDoes) {
    // Walks both values together and keeps the path in at, so a failure names the spot, such as
    // "/canvas/nodes/3/x". It is a std::function because a lambda cannot call itself by name. A
    // failed ASSERT leaves only the current level, not the whole test.
    std::function<void(const Json&, const Json&, const std::string&)> same = [&](const Json& a, const Json& b,
                                                                                const std::string& at) {
        // The kinds are compared first because the library calls an integer and a float of the
        // same value equal. Without this line a reader that gave 1.0 for 1 would pass.
        ASSERT_EQ(a.type(), b.type()) << at;
        if (a.is_object()) {
            // This has to stop the walk when the keys differ: looking up a key that a const object
            // does not have is undefined behaviour in the library. The lists also show whether the
            // order of the keys was kept.
            ASSERT_EQ(keys_of(a), keys_of(b)) << at;
            for (auto it = a.begin(); it != a.end(); ++it) same(it.value(), b[it.key()], at + "/" + it.key());
        } else if (a.is_array()) {
            ASSERT_EQ(a.size(), b.size()) << at;
            for (size_t i = 0; i < a.size(); ++i) same(a[i], b[i], at + "/" + std::to_string(i));
        } else {
            ASSERT_EQ(a, b) << at;
        }
    };
    // A patch-shaped text with 300 modules, mixing integers, fractions, an exponent, booleans,
    // nulls and empty containers. The comma goes in front of every entry but the first, because
    // the library refuses a trailing one.
    std::string large = "{\"canvas\": {\"nodes\": [";
    for (int i = 0; i < 300; ++i)
        large += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(i) +
                 ", \"name\": \"Sine Osc\", \"x\": -1.5e3, \"params\": [{\"name\": \"Freq\", \"val\": 440.25}," +
                 " {\"val\": true}, {\"val\": null}], \"z\": {}, \"w\": []}";
    large += "], \"wires\": []}, \"poly_index\": 7}";
    const std::vector<std::string> texts = {
        large,
        R"({"b": 1, "a": {"d": [1, -2, 18446744073709551615, -9223372036854775808, 0.5, 1e308]}, "c": "x"})",
        R"({"a": 1, "b": 2, "a": {"n": [3]}, "c": 4, "b": null})",
        R"([[], {}, [{}], "\u00e9\ud83d\ude00 \"q\" \\ \n", false, true, null, 0, -0.0, 12345678901234567890])",
        R"(  "just a text"  )",
        "42",
        // Broken texts.
        "",
        "   ",
        "{",
        R"({"a": 1,})",
        R"({"a" 1})",
        "[1, 2",
        "[1] [2]",
        R"({"a": tru})",
        "[1e999]",
        R"("\ud800")",
        "{\"a\": \"\x01\"}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        // Each parser fills either its value or its error text. Both are kept so that the outcomes
        // can be compared whichever way the library decides, without listing here which texts are
        // valid.
        std::optional<Json> expected, got;
        std::string expected_error, got_error;
        try {
            expected = Json::parse(begin, end);
        } catch (const std::exception& error) {
            expected_error = error.what();
        }
        try {
            got = pd::parse_json_text(begin, end);
        } catch (const std::exception& error) {
            got_error = error.what();
        }
        // The whole message is compared, including the position it reports, so the reader must
        // break off at the same place as the library. For valid texts both strings are empty.
        EXPECT_EQ(got_error, expected_error);
        // Has to end the test on a mismatch: the next line dereferences got whenever expected
        // holds a value.
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (expected) same(*expected, *got, "");
    }
}

// A canvas key makes an object a patch document, and poly_index beside it makes it a full one.
// cpp_type marks a module file, and the two classes must not overlap for any document here. The
// last check passes an array that merely contains the word "canvas", which is not a key.
TEST_F(PatchDocumentPureTest, DocumentsAreClassifiedByTheirKeys) {
    const Json module = {{"cpp_type", 1}, {"name", "Osc"}};
    const Json partial = {{"canvas", Json::object()}};
    const Json full = {{"canvas", Json::object()}, {"poly_index", 3}};
    EXPECT_TRUE(pd::is_module_file(module));
    EXPECT_FALSE(pd::is_patch_document(module));
    EXPECT_TRUE(pd::is_patch_document(partial));
    EXPECT_FALSE(pd::is_full_patch(partial));
    EXPECT_TRUE(pd::is_full_patch(full));
    EXPECT_FALSE(pd::is_module_file(full));
    EXPECT_FALSE(pd::is_patch_document(Json::array({"canvas"})));
}

// ---------------------------------------------------------------- with the tool

class PatchDocumentToolTest : public QtFixture {
protected:
    void SetUp() override {
        // The fake engine keeps its record in static state, so calls left by an earlier test would
        // otherwise be counted in this one.
        FakeEngine::reset();
        // The bundle comes first because the tool is built on its context and uses it for as long
        // as it lives.
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
        docs = tool->documents;
        // A fatal failure in SetUp keeps gtest from running the test body, which uses docs without
        // checking it.
        ASSERT_NE(docs, nullptr);
        // Stands in for the file dialog, so nothing waits for a user. It notes the title and the
        // start path as "title|start" and answers with next_save_path; an empty answer counts as a
        // cancelled dialog.
        docs->save_file_dialog = [this](const QString& title, const QString& start, const QString&) {
            dialog_calls << title + "|" + start;
            return next_save_path;
        };
        docs->open_file_dialog = [this](const QString& title, const QString& start, const QString&) {
            dialog_calls << title + "|" + start;
            return next_open_path;
        };
    }
    void TearDown() override {
        // The tool goes before the bundle whose context it was built on, and the base class cleans
        // up last, when neither can still use the home folder.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }

    // A fake engine that also records the calls the documents make.
    void attach_engine() {
        // Replaces the calls that the tests want to see by name. The replacements capture nothing,
        // so they also fit a plain function pointer; tests that need state inside such a call keep
        // it in statics for the same reason.
        tool->engine_lib = FakeEngine::make();
        tool->engine_lib->engine_set_master_volume = [](float v) { FakeEngine::rec("master_volume", v); };
        tool->engine_lib->engine_set_max_polyphony = [](int v) { FakeEngine::rec("max_polyphony", v); };
        tool->engine_lib->engine_set_bpm = [](float v) { FakeEngine::rec("bpm", v); };
        tool->engine_lib->engine_set_resource_path = [](const char* p) {
            FakeEngine::rec("resource_path", std::string(p));
        };
        tool->engine_lib->engine_panic = [] { FakeEngine::rec("panic"); };
        tool->engine_lib->engine_evict_unused_samples = [] {
            FakeEngine::rec("evict");
            return 0;
        };
    }

    nodes::ModuleNode* add(const QString& name, double x = 100, double y = 100) {
        return tool->canvas->add_node(name, x, y);
    }
    // Lists the modules of the top level only, in the order of the saved state. Modules inside a
    // capsule sit in its inner_nodes and are not counted, so a capsule adds one name however much
    // it holds.
    QStringList module_names() const {
        QStringList names;
        // The state has to stay in a variable of its own. Looping directly over
        // get_state()["nodes"] could leave the loop with a reference into a temporary that is
        // already gone.
        const Json state = tool->canvas->get_state();
        for (const Json& node : state["nodes"])
            names << QString::fromStdString(node.value("base_name", std::string()));
        return names;
    }
    // Reads the file back with the library's parser and not with parse_json_text, so a mistake in
    // the document reader cannot hide one in the writer.
    Json saved(const QString& path) const { return Json::parse(read_file(path).toStdString()); }
    QString user_path(const QString& name) const { return tool->tovras_dir + "/" + name; }

    // Declared before the tool, so that member destruction, which runs in reverse order, also
    // takes the tool down first.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    // Borrowed from the tool. A test that replaces the tool has to fetch this pointer again, as
    // the reopening test does, or it would point into the deleted one.
    PatchDocuments* docs = nullptr;
    QString next_save_path;
    QString next_open_path;
    // Grows through the whole test and is not cleared between saves, so tests address entries by
    // their running position: value(2) is the third dialog since SetUp.
    QStringList dialog_calls;
};

// Saves an untouched tool and checks the document as well as what a successful save does to the
// tool: the path is adopted, the modified mark is cleared, the file enters the recents in memory
// and in the settings, and one line is logged.
TEST_F(PatchDocumentToolTest, AFreshPatchSavesSevenVoicesVolumeEightyAndTempo120) {
    const QString path = user_path("Fresh.json");
    const Json result = docs->_write_save_file(path);
    ASSERT_TRUE(result.value("ok", false)) << result.dump();
    const Json document = saved(path);
    EXPECT_EQ(keys_of(document), (QStringList{"app_version", "patch_type", "tovra_name", "poly_index", "master_vol",
                                              "master_bpm", "canvas", "nks", "tags"}));
    EXPECT_EQ(document["app_version"], get_app_version().toStdString());
    EXPECT_EQ(document["tovra_name"], "Fresh");
    // This is a position and not a number of voices: the load test further down stores 2 and
    // expects the engine to be told 3.
    EXPECT_EQ(document["poly_index"], 7);
    // Kind and value are checked apart because 80 and 80.0 compare equal in the library. The
    // volume must be an integer and the tempo a float, since that decides how they are written to
    // the file.
    EXPECT_TRUE(document["master_vol"].is_number_integer());
    EXPECT_EQ(document["master_vol"], 80);
    EXPECT_TRUE(document["master_bpm"].is_number_float());
    EXPECT_EQ(document["master_bpm"], 120.0);
    EXPECT_TRUE(read_file(path).contains("\n    \"master_bpm\": 120.0,\n"));
    EXPECT_EQ(document["nks"]["groups"][0]["name"], "Performance");
    EXPECT_EQ(document["nks"]["groups"][0]["params"].size(), 8u);
    EXPECT_EQ(tool->_current_file_path, path);
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_EQ(tool->_recent_files.value(0), path);
    EXPECT_EQ(bundle->settings->get("recent_files"), Json::array({path.toStdString()}));
    EXPECT_EQ(bundle->count_containing("Tovra saved: Fresh.json", "INFO"), 1);
}

// Places each catalogue module, saves, empties the canvas, loads, and compares the states from
// before and after. A module whose parameters do not survive the trip is named in the failure by
// its base name.
TEST_F(PatchDocumentToolTest, EveryCatalogueModuleSurvivesSaveAndLoad) {
    auto* capsule = dynamic_cast<nodes::CapsuleNode*>(add("Capsule", 0, 0));
    ASSERT_NE(capsule, nullptr);
    double y = 200;
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints()) {
        // The capsule is already on the canvas, placed first because the modules that may only
        // live inside one need its inner scene.
        if (bp->name == "Capsule") continue;
        // Modules marked capsule_only go into the inner scene and are saved under the capsule's
        // inner_nodes. For the rest a null scene leaves the choice to add_node.
        QGraphicsScene* scene = bp->capsule_only ? static_cast<QGraphicsScene*>(capsule->inner_scene) : nullptr;
        tool->canvas->add_node(bp->name, 300, y, nullptr, false, scene);
        y += 400;
    }
    tool->canvas->broadcast_graph();
    const Json before = tool->canvas->get_state();
    // Guards the comparison below, which would prove next to nothing if the catalogue came up
    // short or the modules had not been placed.
    ASSERT_GT(before["nodes"].size(), 100u);

    const QString path = user_path("Everything.json");
    ASSERT_TRUE(docs->_write_save_file(path).value("ok", false));
    // Empties the canvas, and the next check makes sure of it. Otherwise a load that did nothing
    // would still find the old modules in place and pass.
    docs->_new_tovra_now();
    ASSERT_TRUE(tool->canvas->get_state()["nodes"].empty());
    const Json loaded = docs->_load_tovra(path);
    ASSERT_TRUE(loaded.value("ok", false)) << loaded.dump();

    const Json after = tool->canvas->get_state();
    EXPECT_EQ(after["wires"], before["wires"]);
    ASSERT_EQ(after["nodes"].size(), before["nodes"].size());
    // Compares position by position, so the order of the modules has to survive as well as their
    // contents.
    for (size_t i = 0; i < before["nodes"].size(); ++i) {
        const Json& a = before["nodes"][i];
        const Json& b = after["nodes"][i];
        EXPECT_EQ(b["base_name"], a["base_name"]);
        EXPECT_EQ(b["id"], a["id"]) << a["base_name"];
        EXPECT_EQ(b["params"], a["params"]) << a["base_name"];
        // The default Json() stands in on both sides, so a module without an interior compares
        // null with null, and an interior lost on one side shows up as a difference.
        EXPECT_EQ(b.value("inner_nodes", Json()), a.value("inner_nodes", Json())) << a["base_name"];
    }
    EXPECT_EQ(bundle->count_containing("Tovra loaded: Everything.json", "INFO"), 1);
}

// Goes through four situations in one run and tells them apart by the number of dialogs: the
// factory patch, the deleted file and the untitled patch each make Save open one, and an existing
// user file makes it open none.
TEST_F(PatchDocumentToolTest, SaveGoesToSaveAsForFactoryPatchesMissingFilesAndUntitledPatches) {
    // A factory patch is never written. The factory folder is the test's own:
    // a file written into the program's would be walked by the factory tests
    // running beside this one, and left there if this test stopped midway.
    tool->factory_tovras_dir = home.path() + "/factory";
    QDir().mkpath(tool->factory_tovras_dir);
    const QString factory = tool->factory_tovras_dir + "/docs_test_factory.json";
    write_text(factory, pd::dump_document(pd::build_patch_document("0.1.0", "f", {{"canvas", Json::object()}})));
    const QByteArray factory_bytes = read_file(factory);
    ASSERT_TRUE(docs->_load_tovra(factory).value("ok", false));
    next_save_path = user_path("Copy.json");
    docs->_save_tovra();
    EXPECT_EQ(read_file(factory), factory_bytes);
    QFile::remove(factory);
    // The dialog proposes the same name in the user's folder, not the factory's.
    EXPECT_EQ(dialog_calls.value(0), "Save Tovra Patch|" + QDir(tool->tovras_dir).filePath("docs_test_factory.json"));
    EXPECT_EQ(tool->_current_file_path, user_path("Copy.json"));
    // The folder picked in Save As is remembered in the tool and in the settings. The untitled
    // save further down relies on it as the place where its dialog starts.
    EXPECT_EQ(tool->_last_tovra_save_dir, tool->tovras_dir);
    EXPECT_EQ(bundle->settings->get("last_tovra_save_dir"), tool->tovras_dir.toStdString());

    // A file deleted meanwhile.
    QFile::remove(user_path("Copy.json"));
    // The empty answer cancels the dialog. The second entry shows that Save asked again, and the
    // file still missing afterwards shows that it neither wrote to the old path nor went on after
    // the cancel.
    next_save_path.clear();
    docs->_save_tovra();
    EXPECT_EQ(dialog_calls.size(), 2);
    EXPECT_FALSE(QFileInfo::exists(user_path("Copy.json")));

    // Untitled: the dialog opens at the last save folder.
    docs->_new_tovra_now();
    docs->_save_tovra();
    EXPECT_EQ(dialog_calls.value(2), "Save Tovra Patch|" + tool->tovras_dir);

    // An existing user file is written in place without a dialog.
    next_save_path = user_path("Own.json");
    // This opens the fourth dialog. The Save that follows the new module must not open a fifth, so
    // the count stays at four while the file gains its one module.
    docs->_save_as_tovra();
    add("VCA");
    docs->_save_tovra();
    EXPECT_EQ(dialog_calls.size(), 4);
    EXPECT_TRUE(saved(user_path("Own.json"))["canvas"]["nodes"].size() == 1);
}

// Runs Save As with names as a user may type them. A name without a suffix gets ".json", and a
// lone trailing dot does not lead to "mypatch..json".
TEST_F(PatchDocumentToolTest, SaveAsGivesABareNameTheJsonSuffixTheLoadDialogLists) {
    struct Case {
        const char* typed;
        const char* written;
    };
    const Case cases[] = {
        {"mypatch", "mypatch.json"},
        {"mypatch.", "mypatch.json"},
        {"mypatch.json", "mypatch.json"},
        {"Kit.v2", "Kit.v2"},  // a suffix of the user's own stays
        {".hidden", ".hidden.json"},
    };
    for (const Case& c : cases) {
        next_save_path = user_path(c.typed);
        docs->_save_as_tovra();
        EXPECT_EQ(tool->_current_file_path, user_path(c.written)) << c.typed;
        EXPECT_TRUE(QFileInfo::exists(user_path(c.written))) << c.typed;
        // Where the name was changed, nothing may be left under the name as typed, or the user
        // would find two files after one save.
        if (QString(c.typed) != c.written) EXPECT_FALSE(QFileInfo::exists(user_path(c.typed))) << c.typed;
        EXPECT_EQ(saved(user_path(c.written))["tovra_name"], pd::file_stem(user_path(c.written)).toStdString());
        EXPECT_EQ(bundle->settings->get("recent_files")[0], user_path(c.written).toStdString());
    }
}

// Saves with the view in different places, reopens in a second tool and compares what is on
// screen. If the saved view showed some of the patch it must come back the same; if it showed
// none, the patch must be framed instead.
TEST_F(PatchDocumentToolTest, ASavedPatchReopensInAFreshToolWithItsModulesOnScreen) {
    // A tool as the user meets it: shown, after its launch framing.
    auto show_fresh_tool = [this] {
        // The old tool is destroyed before the new one is built, so two tools never use the same
        // context at once. docs belongs to the old tool and is fetched again below.
        tool.reset();
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->resize(1200, 800);
        tool->show();
        docs = tool->documents;
        // The canvas takes on its launch zoom some time after it is shown. Going on before that
        // would let the late framing overwrite the zoom and position that the case is about to
        // set.
        ASSERT_TRUE(wait_until([&] { return tool->canvas->zoom_level == canvas::DuderevCanvas::launch_zoom_level(tool->canvas->devicePixelRatioF(), tool->canvas->min_zoom_level, tool->canvas->max_zoom_level); }));
    };
    struct Case {
        const char* label;
        int save_zoom;
        std::optional<QPointF> look_at;  // the view's centre when saving; none: the patch's
    };
    const Case cases[] = {
        {"zoomed in", 2, std::nullopt},
        {"zoomed in as far as it goes", 5, std::nullopt},
        {"at the launch zoom", -3, std::nullopt},
        {"zoomed out", -7, std::nullopt},
        {"scrolled off the patch", 0, QPointF(2000, 15000)},
        {"scrolled off the patch, zoomed out", -10, QPointF(2000, 3000)},
    };
    const QString path = user_path("View.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        show_fresh_tool();
        canvas::DuderevCanvas* view = tool->canvas;
        nodes::ModuleNode* osc = add("Sine Osc", 9000, 9500);
        nodes::ModuleNode* out = add("Audio Output", 9400, 9600);
        ASSERT_TRUE(osc && out);
        view->set_zoom(c.save_zoom);
        // The rectangle around both modules' visible faces. Its centre is where the view looks
        // unless the case names another point.
        const QRectF patch = osc->visible_face_scene_rect().united(out->visible_face_scene_rect());
        const bool look_away = c.look_at.has_value();
        view->centerOn(c.look_at.value_or(patch.center()));
        const QRectF saved_view = view->mapToScene(view->viewport()->rect()).boundingRect();
        // Checks the case itself: the view must really have lost the patch in the look-away cases
        // and must show some of it in the others, or the expectations below would test the wrong
        // situation.
        ASSERT_EQ(saved_view.intersects(patch), !look_away);
        ASSERT_TRUE(docs->_write_save_file(path).value("ok", false));
        const Json view_state = saved(path)["canvas"]["view_state"];
        // The document keeps its keys.
        EXPECT_EQ(view_state.size(), 4u);
        for (const char* key : {"path", "current_capsule_id", "h_scroll", "v_scroll"})
            EXPECT_TRUE(view_state.contains(key)) << key;

        // A second tool, so that zoom and scroll position can come only from the file and not from
        // what the first tool still held.
        show_fresh_tool();
        view = tool->canvas;
        ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
        std::vector<nodes::ModuleNode*> loaded;
        // Keeps the modules that have no parent item. The scene's list also holds their child
        // items, which would spoil the count of two.
        for (QGraphicsItem* item : view->current_scene()->items())
            if (auto* n = dynamic_cast<nodes::ModuleNode*>(item); n && !n->parentItem()) loaded.push_back(n);
        ASSERT_EQ(loaded.size(), 2u);
        const QRectF shown = view->mapToScene(view->viewport()->rect()).boundingRect();
        for (nodes::ModuleNode* n : loaded) {
            // Framed whole when the saved view showed nothing; else at least in sight.
            const QRectF face = n->visible_face_scene_rect();
            EXPECT_TRUE(look_away ? shown.contains(face) : shown.intersects(face)) << n->base_name.toStdString();
        }
        // The slider has to show the level the load arrived at, whether that is the saved zoom or
        // the one chosen to frame the patch.
        EXPECT_EQ(tool->toolbar->zoom_slider->value(), view->zoom_level) << "the zoom slider follows";
        if (!look_away) {
            // What was on screen is on screen: the same zoom and the same place.
            EXPECT_EQ(view->zoom_level, c.save_zoom);
            // m11 is the horizontal scale, so its inverse is the size of one view pixel in scene
            // units. At a scale of 0.5 a pixel covers 2 units and the tolerance is 4. Scroll bars
            // move in whole pixels, so an exact match cannot be asked for.
            const double pixel = 1.0 / view->transform().m11();
            EXPECT_NEAR(shown.left(), saved_view.left(), 2 * pixel);
            EXPECT_NEAR(shown.top(), saved_view.top(), 2 * pixel);
        }
    }
}

// Starts from a good save, changes the patch, and then saves to a folder that does not exist.
// Path, modified mark and old file must be as if the second save had not been tried.
TEST_F(PatchDocumentToolTest, AFailedSaveKeepsThePathTheMarkAndTheOldFile) {
    attach_engine();
    const QString path = user_path("Kept.json");
    ASSERT_TRUE(docs->_write_save_file(path).value("ok", false));
    const QByteArray old_bytes = read_file(path);
    add("VCA");
    tool->_mark_dirty();
    ASSERT_TRUE(tool->_is_dirty);
    // Drops the calls made by the good save, so that the resource_path calls counted below belong
    // to the failed one.
    FakeEngine::reset();

    const Json result = docs->_write_save_file(home.path() + "/no/such/folder/Other.json");
    EXPECT_TRUE(result.contains("error"));
    EXPECT_EQ(tool->_current_file_path, path);
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_EQ(read_file(path), old_bytes);
    EXPECT_EQ(bundle->count_containing("Tovra save failed: ", "ERROR"), 1);
    // The engine's resource folder went to the new place and came back.
    const auto calls = FakeEngine::only({"resource_path"});
    // Two calls mean there and back. The last one must name the old file's folder, because the
    // tool still has that file open.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back(), "resource_path(" + QFileInfo(path).absolutePath().toStdString() + ")");
}

TEST_F(PatchDocumentToolTest, SamplesAreStoredRelativeToTheNewLocationOnSaveAs) {
    const QString a = home.path() + "/A";
    write_text(a + "/Kit Samples/kick.wav", "RIFF");
    write_text(a + "/Kit.json", "{}");
    nodes::ModuleNode* node = nullptr;
    // Takes the first module in the catalogue with a file parameter instead of naming one, so the
    // test does not depend on a certain sampler being there.
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints()) {
        for (const catalogue::ParamSpec& p : bp->params)
            if (p.widget == catalogue::WidgetKind::File) node = add(bp->name);
        if (node) break;
    }
    ASSERT_NE(node, nullptr);
    // The sample is set by editing a copy of the state and putting it back, which gives the canvas
    // an absolute path without going through a file dialog.
    Json state = tool->canvas->get_state();
    for (Json& entry : state["nodes"][0]["params"])
        if (entry.value("widget", std::string()) == "file") entry["val"] = (a + "/Kit Samples/kick.wav").toStdString();
    ASSERT_TRUE(tool->canvas->set_state(state));

    auto stored_sample = [&](const QString& file) {
        const Json document = saved(file);
        for (const Json& entry : document["canvas"]["nodes"][0]["params"])
            if (entry.value("widget", std::string()) == "file") return QString::fromStdString(entry["val"]);
        return QString("<none>");
    };
    ASSERT_TRUE(docs->_write_save_file(a + "/Kit.json").value("ok", false));
    EXPECT_EQ(stored_sample(a + "/Kit.json"), "Kit Samples/kick.wav");
    // The canvas keeps its absolute value; only the document is relative,
    // and only to the folders of the file being written.
    QDir().mkpath(home.path() + "/C");
    // The same canvas saved elsewhere: from /C the sample lies in neither of the patch's sample
    // folders, so it stays absolute. Had the first save changed the canvas value to the relative
    // form, this document would hold a path that leads nowhere.
    ASSERT_TRUE(docs->_write_save_file(home.path() + "/C/Kit2.json").value("ok", false));
    EXPECT_EQ(stored_sample(home.path() + "/C/Kit2.json"), a + "/Kit Samples/kick.wav");
}

// The refusal has to come before anything is touched: the module stays, the path stays, and the
// engine receives not a single call, not even the one that silences it.
TEST_F(PatchDocumentToolTest, ModuleFilesAreRefusedAndTheRunningPatchStays) {
    attach_engine();
    add("VCA");
    const QString before_path = tool->_current_file_path;
    const QString module = home.path() + "/Osc.json";
    write_text(module, R"({"cpp_type": 3, "name": "Osc", "params": []})");
    FakeEngine::reset();
    const Json result = docs->_load_tovra(module);
    EXPECT_TRUE(result.contains("error"));
    EXPECT_EQ(bundle->count_containing("Invalid Tovra file: 'Osc.json'. This looks like a module preset.", "WARN"), 1);
    EXPECT_EQ(module_names(), QStringList{"VCA"});
    EXPECT_EQ(tool->_current_file_path, before_path);
    EXPECT_TRUE(FakeEngine::calls().empty());
    // A loading flag left set would be felt much later: _mark_dirty does nothing while it is on,
    // so edits after the refusal would no longer count as unsaved.
    EXPECT_FALSE(tool->_is_loading);
}

// Sets values that differ from the defaults, then loads a document that names none of them.
// Voices, volume and tempo must stay, while the tags go back to the defaults, so the comment of
// the former patch does not pass into the new one.
TEST_F(PatchDocumentToolTest, ADocumentWithOnlyACanvasKeepsVoicesVolumeAndTempo) {
    attach_engine();
    tool->toolbar->vol_dial->setValue(55);
    tool->toolbar->bpm_spinbox->setValue(99.5);
    tool->_current_poly_idx = 3;
    tool->_patch_tags["comment"] = "old";
    const QString path = home.path() + "/OnlyCanvas.json";
    write_text(path, R"({"canvas": {"nodes": [], "wires": []}})");
    ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
    EXPECT_EQ(tool->toolbar->vol_dial->value, 55);
    EXPECT_EQ(tool->toolbar->bpm_spinbox->value(), 99.5);
    EXPECT_EQ(tool->_current_poly_idx, 3);
    EXPECT_EQ(tool->_patch_tags, pd::default_patch_tags());
}

// Follows the stored values to the engine and to the toolbar. The volume is divided by 100, so 50
// becomes 0.5, and the poly_index 2 becomes a polyphony of 3. Panic and the eviction of samples
// must each happen once.
TEST_F(PatchDocumentToolTest, LoadingAppliesTheStoredVolumeTempoAndVoices) {
    attach_engine();
    const QString path = home.path() + "/Half.json";
    write_text(path, R"({"poly_index": 2, "master_vol": 50, "master_bpm": 90.5, "canvas": {"nodes": []},
                         "tags": {"comment": "hi"}})");
    FakeEngine::reset();
    ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
    EXPECT_EQ(FakeEngine::only({"master_volume"}), std::vector<std::string>{"master_volume(0.5)"});
    EXPECT_EQ(FakeEngine::only({"max_polyphony"}), std::vector<std::string>{"max_polyphony(3)"});
    EXPECT_EQ(FakeEngine::only({"bpm"}), std::vector<std::string>{"bpm(90.5)"});
    EXPECT_EQ(FakeEngine::only({"panic"}).size(), 1u);
    EXPECT_EQ(FakeEngine::only({"evict"}).size(), 1u);
    EXPECT_EQ(tool->toolbar->voices_combo->currentIndex(), 2);
    EXPECT_EQ(tool->_patch_tags["comment"], "hi");
    EXPECT_EQ(tool->_patch_tags["product"], "Sorvanta Duderev");
    EXPECT_FALSE(tool->_is_dirty);
    EXPECT_EQ(tool->_current_file_path, path);
}

TEST_F(PatchDocumentToolTest, ALoadThatFailsHalfWayPutsThePreviousPatchAndPathBack) {
    attach_engine();
    // Static because the replaced engine call captures nothing. It is set in a statement of its
    // own, so a repeated run in the same process starts from 1 again.
    static int throws_left;
    throws_left = 1;
    tool->engine_lib->engine_clear_all_nodes = [] {
        // The first clear throws and uses up the count; from then on the call passes. That matters
        // because putting the old patch back may clear the engine as well, and a second failure
        // there would test something else.
        if (throws_left-- > 0) throw std::runtime_error("engine gone");
    };
    add("VCA");
    add("VCA", 400, 100);
    const QString previous = user_path("Previous.json");
    ASSERT_TRUE(docs->_write_save_file(previous).value("ok", false));
    // These changes come after the save, so the previous patch differs from its file. The rollback
    // must bring back the values as they were in the tool and the modified mark with them, not
    // what Previous.json holds.
    tool->toolbar->vol_dial->setValue(33);
    tool->_current_poly_idx = 5;
    tool->_mark_dirty();

    const QString other = home.path() + "/Other.json";
    write_text(other, R"({"poly_index": 1, "master_vol": 50, "canvas": {"nodes": [{"base_name": "VCA", "id": 1,
                         "x": 0, "y": 0}]}})");
    const Json result = docs->_load_tovra(other);
    EXPECT_TRUE(result.contains("error"));
    EXPECT_EQ(bundle->count_containing("Tovra load failed: ", "ERROR"), 1);
    EXPECT_EQ(module_names(), (QStringList{"VCA", "VCA"}));
    EXPECT_EQ(tool->_current_file_path, previous);
    EXPECT_EQ(tool->toolbar->vol_dial->value, 33);
    EXPECT_EQ(tool->_current_poly_idx, 5);
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_FALSE(tool->_is_loading);
    EXPECT_FALSE(tool->_recent_files.contains(other));
    // Save now writes the previous patch to its own file.
    tool->_save_tovra();
    // The file of the previous patch now gets its two modules and the volume 33. If the path had
    // stayed on the new file, or the new contents on the canvas, this Save would have mixed the
    // two patches.
    EXPECT_EQ(saved(previous)["canvas"]["nodes"].size(), 2u);
    EXPECT_EQ(saved(previous)["master_vol"], 33);
}

// One MIDI module stands at the top level and one inside a capsule. The ids in the file are the
// ids the engine hears, so the selections must arrive as node 4 with port 1 and node 6 with port
// 0.
TEST_F(PatchDocumentToolTest, ALoadSendsEveryMidiPortSelectionForTheRebuiltModules) {
    attach_engine();
    FakeEngine::midi_names() = {"Keys", "Pads"};
    const QString path = home.path() + "/Midi.json";
    write_text(path, R"({"canvas": {"nodes": [
        {"base_name": "MIDI In Raw", "id": 4, "x": 0, "y": 0, "params": [{"name": "Port", "val": 1, "engine_idx": 0}]},
        {"base_name": "Capsule", "id": 5, "x": 400, "y": 0, "inner_nodes": [
            {"base_name": "MIDI In Raw", "id": 6, "x": 0, "y": 0, "params": [{"name": "Port", "val": 0, "engine_idx": 0}]}
        ], "inner_wires": []}]}})");
    FakeEngine::reset();
    FakeEngine::midi_names() = {"Keys", "Pads"};
    ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
    const std::vector<std::string> ports = FakeEngine::only({"midi_port"});
    EXPECT_NE(std::find(ports.begin(), ports.end(), "midi_port(4,1)"), ports.end()) << ports.size();
    EXPECT_NE(std::find(ports.begin(), ports.end(), "midi_port(6,0)"), ports.end()) << ports.size();
}

TEST_F(PatchDocumentToolTest, NewAndLoadStartAHistoryOfTheirOwn) {
    add("VCA");
    tool->_push_state();
    add("VCA", 400, 100);
    tool->_push_state();
    ASSERT_EQ(tool->_history.size(), 2u);

    const QString b = home.path() + "/B.json";
    write_text(b, R"({"canvas": {"nodes": []}})");
    ASSERT_TRUE(docs->_load_tovra(b).value("ok", false));
    // The load leaves one entry, the loaded patch itself, at index 0. The undo below therefore has
    // nothing to go back to, and the Save after it writes an empty canvas into B.json.
    EXPECT_EQ(tool->_history.size(), 1u);
    EXPECT_EQ(tool->_history_index, 0);
    // Undo cannot bring patch A's modules under B's name.
    tool->undo();
    EXPECT_TRUE(module_names().isEmpty());
    tool->_save_tovra();
    EXPECT_TRUE(saved(b)["canvas"]["nodes"].empty());

    add("VCA");
    tool->_push_state();
    docs->_new_tovra_now();
    EXPECT_EQ(tool->_history.size(), 1u);
    EXPECT_TRUE(tool->_current_file_path.isEmpty());
    EXPECT_FALSE(tool->_is_dirty);
}

// A chain of `count` VCAs, each wired into the next, as a patch file.
QString write_vca_chain(const QString& path, int count) {
    Json nodes = Json::array();
    Json wires = Json::array();
    for (int i = 1; i <= count; ++i) {
        nodes.push_back(Json{{"base_name", "VCA"}, {"id", i}, {"x", 300.0 * i}, {"y", 100.0}});
        // A wire needs a module before it, so the first adds none and a chain of n modules has n -
        // 1 wires: 12 modules give the 11 wires, and 10 give the 9, that the tests below count on.
        if (i > 1) wires.push_back(Json{{"src", i - 1}, {"src_port", 0}, {"dst", i}, {"dst_port", 0}});
    }
    write_text(path, QByteArray::fromStdString(Json{{"canvas", {{"nodes", nodes}, {"wires", wires}}}}.dump()));
    return path;
}

TEST_F(PatchDocumentToolTest, ALoadPublishesTheGraphOnceWithTheWholePatch) {
    attach_engine();
    add("VCA");
    add("VCA", 400, 100);
    tool->canvas->broadcast_graph();
    const QString path = write_vca_chain(home.path() + "/Chain.json", 12);
    // The load lets the event loop turn after every module here.
    tool->canvas->build_pump_interval_ms = 0;
    // One entry for each graph_changed signal, holding the numbers of modules and wires. A load
    // that announced a partly built patch would add entries such as {3, 2} before the expected
    // {12, 11}.
    std::vector<std::pair<size_t, size_t>> published;
    QObject::connect(tool->canvas, &canvas::DuderevCanvas::graph_changed, tool.get(),
                     [&published](const Json& nodes, const Json& wires, const std::vector<int>&) {
                         published.emplace_back(nodes.size(), wires.size());
                     });
    FakeEngine::reset();
    ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
    process_events();  // a publication queued by the load would come now
    EXPECT_EQ(published, (std::vector<std::pair<size_t, size_t>>{{12u, 11u}}));

    // The engine: the clear's bracket removes the old modules, then one
    // bracket adds the whole new patch.
    const std::vector<std::string> calls = FakeEngine::only({"begin", "published", "add_node", "remove_node"});
    std::vector<std::string> brackets;
    int added_in_last = 0;
    for (const std::string& c : calls) {
        if (c == "begin()") {
            brackets.push_back(c);
            // Starts over with every bracket, so after the loop it holds what the last bracket
            // added.
            added_in_last = 0;
        } else if (c.rfind("add_node(", 0) == 0) {
            ++added_in_last;
        }
    }
    EXPECT_EQ(brackets.size(), 2u);
    // Together with the total of twelve below, this shows that no module was added in the first
    // bracket and none was added twice.
    EXPECT_EQ(added_in_last, 12);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("add_node(", 0) == 0; }),
              12);
    // The old patch's first module shares its id with the first of the chain. A single removal
    // means the old one was taken out and the new one was left standing.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove_node(1)"), 1);
}

// How one load's engine calls went: the calls in order, whether each module
// was built off the UI thread, and what a call posted to the UI thread from
// inside a slow build saw when it ran.
struct BuildWatch {
    // The way from the replaced engine call, which captures nothing, to the watch of the running
    // case. The reference lets the test set the pointer and clear it again; it has to be set
    // before a load builds any module.
    static BuildWatch*& current() {
        static BuildWatch* watch = nullptr;
        return watch;
    }
    canvas::DuderevCanvas* canvas = nullptr;
    int slow_node = -1;  // its build waits until the UI thread has turned the loop
    // Atomic because the UI thread sets it while the thread that builds the module polls it. The
    // plain flags are read by the test after the load has returned.
    std::atomic<bool> turned{false};
    bool turned_during_the_build = false;
    bool built_off_the_ui_thread = true;
    bool painting_while_syncing = false, building_while_syncing = false;
};

// Loads the same six modules twice, once at full speed and once with the build of module 3 held
// up. The engine must receive exactly the same calls both times, and the event loop must have
// turned during the slow build.
TEST_F(PatchDocumentToolTest, ALoadBuildsEachEngineModuleWhileTheLoopTurnsAndSendsTheCallsInTheirOrder) {
    attach_engine();
    const QString path = write_vca_chain(home.path() + "/Chain.json", 6);
    tool->engine_lib->engine_add_node = [](int id, int type) {
        BuildWatch& watch = *BuildWatch::current();
        if (QThread::currentThread() == qApp->thread()) watch.built_off_the_ui_thread = false;
        if (id == watch.slow_node) {
            // A module that takes long to build: the UI thread answers meanwhile.
            QMetaObject::invokeMethod(
                qApp,
                [&watch] {
                    watch.painting_while_syncing = watch.canvas->updatesEnabled();
                    watch.building_while_syncing = watch.canvas->building();
                    watch.turned = true;
                },
                Qt::QueuedConnection);
            // The wait ends after three seconds at the latest. If the UI thread were blocked until
            // this build returned, the two would wait for each other for good; this way the test
            // fails with a message instead.
            QElapsedTimer waited;
            waited.start();
            while (!watch.turned && waited.elapsed() < 3000) QThread::msleep(1);
            watch.turned_during_the_build = watch.turned;
        }
        FakeEngine::rec("add_node", id, type);
    };
    struct Case {
        int slow_node;
    };
    std::vector<std::string> first_calls;
    // No module has the id -1, so the first pass holds nothing up and provides the calls that the
    // second pass is compared with.
    for (const Case c : {Case{-1}, Case{3}}) {
        SCOPED_TRACE(c.slow_node);
        BuildWatch watch;
        watch.canvas = tool->canvas;
        watch.slow_node = c.slow_node;
        BuildWatch::current() = &watch;
        docs->_new_tovra_now();  // each load starts from an empty patch
        FakeEngine::reset();
        ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
        // The watch belongs to this turn of the loop, so the pointer is cleared before the object
        // goes away.
        BuildWatch::current() = nullptr;

        EXPECT_TRUE(watch.built_off_the_ui_thread);
        if (c.slow_node > 0) {
            EXPECT_TRUE(watch.turned_during_the_build) << "the loop did not turn while a module was built";
            // The whole patch paints while the sync goes on; edits still wait.
            EXPECT_TRUE(watch.painting_while_syncing);
            EXPECT_TRUE(watch.building_while_syncing);
        }
        // Each module's own calls follow its build at once, and a slow build
        // changes nothing of what the engine receives.
        const std::vector<std::string> calls = FakeEngine::calls();
        for (int id = 1; id <= 6; ++id) {
            const auto added = std::find(calls.begin(), calls.end(), "add_node(" + std::to_string(id) + ",9)");
            ASSERT_NE(added, calls.end()) << id;
            // The next line reads the call after the build, so a record that ends with the build
            // has to stop the test here.
            ASSERT_NE(added + 1, calls.end());
            EXPECT_EQ((added + 1)->rfind("ports(" + std::to_string(id) + ",", 0), 0u) << *(added + 1);
        }
        if (first_calls.empty()) first_calls = calls;
        else EXPECT_EQ(calls, first_calls);
        EXPECT_EQ(module_names().size(), 6);
        EXPECT_EQ(tool->canvas->get_state()["wires"].size(), 5u);
        EXPECT_TRUE(tool->canvas->updatesEnabled());
        // The minimap, held while the load went on, paints again too.
        ASSERT_NE(tool->canvas->minimap, nullptr);
        EXPECT_TRUE(tool->canvas->minimap->updatesEnabled());
        EXPECT_FALSE(tool->canvas->building());
    }
}

// A load sends its sample loads with the other engine calls off the UI
// thread; what each load came to is noted once it is known.
TEST_F(PatchDocumentToolTest, ALoadNotesEachSampleItLoadedAndWarnsOfEachItCouldNot) {
    attach_engine();
    struct Case {
        const char* path;
        bool loads;
    };
    // Each case writes a patch with one sampler as node 7 and loads it. The sample must be sent
    // once either way, and a warning may come only for the path the fake engine is told to refuse.
    for (const Case c : {Case{"/s/kick.wav", true}, Case{"/s/missing.wav", false}}) {
        SCOPED_TRACE(c.path);
        const QString file = home.path() + "/Sampler.json";
        write_text(file, QByteArray::fromStdString(
                             Json{{"canvas",
                                   {{"nodes", Json::array({Json{{"base_name", "Looping Sampler"}, {"id", 7}, {"x", 0.0},
                                                                {"y", 0.0},
                                                                {"params", Json::array({Json{{"name", "Sample"},
                                                                                             {"val", c.path},
                                                                                             {"engine_idx", 15}}})}}})},
                                    {"wires", Json::array()}}}}
                                 .dump()));
        docs->_new_tovra_now();
        FakeEngine::reset();
        if (!c.loads) FakeEngine::failing_paths().insert(c.path);
        // The log is not emptied between the cases, so the number from before the load is kept and
        // the difference is compared.
        const int warned = bundle->count_containing("Sample failed to load on node 7", "WARN");
        ASSERT_TRUE(docs->_load_tovra(file).value("ok", false));
        EXPECT_EQ(FakeEngine::only({"load_sample"}), (std::vector<std::string>{"load_sample(7," + std::string(c.path) + ")"}));
        EXPECT_EQ(bundle->count_containing("Sample failed to load on node 7", "WARN") - warned, c.loads ? 0 : 1);
        // A loaded sample is not sent again; a failed one is tried again.
        FakeEngine::reset();
        if (!c.loads) FakeEngine::failing_paths().insert(c.path);
        tool->canvas->broadcast_graph();
        EXPECT_EQ(FakeEngine::only({"load_sample"}).size(), c.loads ? 0u : 1u);
    }
}

// During a load, whether the engine builds a module's type is asked among
// the queued engine calls, once per type, just after that module's build;
// the headers of the modules it refuses are dimmed once the answer is known.
TEST_F(PatchDocumentToolTest, ALoadDimsTheHeadersOfTheModulesTheEngineDoesNotBuild) {
    // The engine here refuses one type. The patch puts a sine oscillator between two VCAs, so the
    // second VCA shows that the answer for its type is used again without another question.
    attach_engine();
    static bool asked_on_the_ui_thread;
    asked_on_the_ui_thread = false;
    tool->engine_lib->engine_get_node_flags = [](int type) {
        if (QThread::currentThread() == qApp->thread()) asked_on_the_ui_thread = true;
        FakeEngine::rec("flags", type);
        // The negative answer is the refusal; 64 stands for a type that the engine does build.
        return type == tovra::module_type::VCA ? -1 : 64;  // the VCA is refused
    };
    const QString file = home.path() + "/Refused.json";
    const Json nodes = Json::array({Json{{"base_name", "VCA"}, {"id", 1}, {"x", 0.0}, {"y", 0.0}},
                                    Json{{"base_name", "Sine Osc"}, {"id", 2}, {"x", 300.0}, {"y", 0.0}},
                                    Json{{"base_name", "VCA"}, {"id", 3}, {"x", 600.0}, {"y", 0.0}}});
    write_text(file, QByteArray::fromStdString(Json{{"canvas", {{"nodes", nodes}, {"wires", Json::array()}}}}.dump()));
    FakeEngine::reset();
    ASSERT_TRUE(docs->_load_tovra(file).value("ok", false));
    EXPECT_FALSE(asked_on_the_ui_thread);

    // A copy, so that looking up a missing id with [] adds an empty entry here and not in the
    // canvas's own index. The check that follows stops the test before a null pointer is used.
    std::map<int, nodes::ModuleNode*> live = tool->canvas->active_node_index;
    ASSERT_TRUE(live[1] && live[2] && live[3]);
    EXPECT_TRUE(live[1]->engine_silent);
    EXPECT_FALSE(live[2]->engine_silent);
    EXPECT_TRUE(live[3]->engine_silent);
    EXPECT_TRUE(live[3]->header_tooltip().startsWith("The engine does not play"));

    // Each type is asked once, right after the hand-off that builds its first module.
    const int osc = live[2]->cpp_type;
    const std::vector<std::string> calls = FakeEngine::only({"add_node", "ports", "mask", "flags"});
    // The entries are beginnings of calls, since the remaining arguments do not matter here; the
    // comparison below asks whether each call starts with its entry. The third module has no flags
    // entry because its type was already answered after the first.
    const std::vector<std::string> expected = {"add_node(1,9)", "ports(1,",        "mask(1,",
                                               "flags(9)",      "add_node(2,",     "ports(2,",
                                               "mask(2,",       "flags(" + std::to_string(osc) + ")",
                                               "add_node(3,9)", "ports(3,",        "mask(3,"};
    // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].rfind(expected[i], 0), 0u) << calls[i];

    // The answers are kept: a later sync asks nothing again.
    FakeEngine::reset();
    tool->canvas->broadcast_graph();
    EXPECT_TRUE(FakeEngine::only({"flags"}).empty());
    EXPECT_TRUE(live[1]->engine_silent);
    EXPECT_FALSE(live[2]->engine_silent);
}

TEST_F(PatchDocumentToolTest, TheMidiDevicesAreListedOnceBesideALoadForEachDirectionItsPickersUse) {
    attach_engine();
    // Index 0 counts the listings of inputs and index 1 those of outputs. They are static for the
    // replaced calls and are set back to zero for every case.
    static int listed[2];
    static bool on_the_ui_thread;
    tool->engine_lib->engine_get_midi_input_count = [] {
        ++listed[0];
        // Collects with |=, so one call on the UI thread is remembered even if later ones come
        // from another thread.
        on_the_ui_thread |= QThread::currentThread() == qApp->thread();
        return int(FakeEngine::midi_names().size());
    };
    tool->engine_lib->engine_get_midi_output_count = [] {
        ++listed[1];
        on_the_ui_thread |= QThread::currentThread() == qApp->thread();
        return int(FakeEngine::midi_names().size());
    };
    struct Case {
        const char* modules;  // base names, each placed once
        int inputs, outputs;   // listings of each direction
    };
    // The last case has two input pickers and one output picker and still expects one listing of
    // each direction; the first has no picker and expects none at all.
    const Case cases[] = {
        {"VCA", 0, 0},
        {"MIDI In Raw", 1, 0},
        {"MIDI Out Raw", 0, 1},
        {"MIDI In Raw,MIDI Out Raw,MIDI In Raw", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modules);
        Json nodes = Json::array();
        int id = 0;
        for (const QString& name : QString::fromLatin1(c.modules).split(QLatin1Char(','))) {
            ++id;
            nodes.push_back(Json{{"base_name", name.toStdString()}, {"id", id}, {"x", 300.0 * id}, {"y", 100.0},
                                 {"params", Json::array({Json{{"name", "Port"}, {"val", 1}, {"engine_idx", 0}}})}});
        }
        const QString path = home.path() + "/Midi.json";
        write_text(path, QByteArray::fromStdString(Json{{"canvas", {{"nodes", nodes}, {"wires", Json::array()}}}}.dump()));
        FakeEngine::reset();
        FakeEngine::midi_names() = {"Keys", "Pads"};
        listed[0] = listed[1] = 0;
        on_the_ui_thread = false;
        ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
        EXPECT_EQ(listed[0], c.inputs);
        EXPECT_EQ(listed[1], c.outputs);
        EXPECT_FALSE(on_the_ui_thread);
        // Every picker still gets the devices and sends its selection.
        for (int n = 1; n <= id; ++n) {
            // Either call will do, because the test does not track which of the modules is an
            // input and which an output. The check is skipped for the patch without pickers, where
            // neither call is due.
            const std::vector<std::string> ports = FakeEngine::only({"midi_port", "midi_output_port"});
            const bool sent = std::any_of(ports.begin(), ports.end(), [n](const std::string& call) {
                return call == "midi_port(" + std::to_string(n) + ",1)" ||
                       call == "midi_output_port(" + std::to_string(n) + ",1)";
            });
            if (c.inputs + c.outputs > 0) EXPECT_TRUE(sent) << n;
        }
    }
}

// A live feed's value handed to the tool while a load's engine calls are
// still on their way reaches the engine after its module's build.
TEST_F(PatchDocumentToolTest, AFeedValueThatArrivesDuringALoadFollowsItsModulesBuild) {
    attach_engine();
    const QString path = write_vca_chain(home.path() + "/Chain.json", 4);
    static GeneratorTovraDuderevTool* pushing;
    static std::atomic<bool> pushed;
    pushing = tool.get();
    pushed = false;
    tool->engine_lib->engine_add_node = [](int id, int type) {
        // Holds up the build of module 3 until the UI thread has handled the feed's value. That
        // forces the order under test: the value arrives when its module is known to the tool but
        // not yet finished in the engine.
        if (id == 3) {
            // The feed's value is handled by the UI thread while this build runs.
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    push_feed_value(*pushing, 3, 24, 0.5);
                    pushed = true;
                },
                Qt::QueuedConnection);
            QElapsedTimer waited;
            waited.start();
            while (!pushed && waited.elapsed() < 3000) QThread::msleep(1);
        }
        FakeEngine::rec("add_node", id, type);
    };
    FakeEngine::reset();
    ASSERT_TRUE(docs->_load_tovra(path).value("ok", false));
    // Gives anything still queued after the load a few turns of the loop, so that a value sent
    // late is found, and a value sent twice is counted twice.
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    ASSERT_TRUE(pushed);
    const std::vector<std::string> calls = FakeEngine::calls();
    const auto added = std::find(calls.begin(), calls.end(), "add_node(3,9)");
    const auto sent = std::find(calls.begin(), calls.end(), "set_param(3,24,0.5)");
    ASSERT_NE(added, calls.end());
    ASSERT_NE(sent, calls.end()) << "the value was dropped";
    // The call after the build is what makes the value count. The checks below add that it was
    // sent once and that the tool's own record of parameter values agrees with the engine.
    EXPECT_LT(added, sent);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_param(3,24,0.5)"), 1);
    EXPECT_EQ(tool->_active_cpp_params.at({3, 24}), 0.5f);
}

// One posted call tries whatever could disturb a load: a second load, a new patch, clearing the
// canvas, a request from the assistant and closing the window. Each has to be turned down or put
// off, and the first patch must come out whole.
TEST_F(PatchDocumentToolTest, ALoadLetsTheEventLoopTurnButNothingActsOnTheHalfBuiltPatch) {
    attach_engine();
    const QString first = write_vca_chain(home.path() + "/First.json", 10);
    const QString second = write_vca_chain(home.path() + "/Second.json", 3);
    tool->canvas->build_pump_interval_ms = 0;
    claude::ToolBridge assistant(tool->canvas, nullptr);

    // A call posted before the load arrives while the modules are placed.
    struct Seen {
        // The starting values are the opposite of what is expected, or impossible, as with -1
        // modules. If the posted call never ran, the checks would fail instead of passing on
        // defaults.
        bool ran = false, building = false, painting = true;
        int modules = -1;
        Json second_load, new_patch, assistant_call;
    } seen;
    int closes = 0, closes_while_building = 0, cancels = 0;
    // The loop turns from the start of the load (the file is read beside it,
    // the open patch still whole and painted); the call waits, posting itself
    // again, until the placing has begun.
    std::function<void()> call = [&] {
        // Building while still painting is the stretch in which the file is being read. Trying the
        // calls then would say nothing about a half-placed patch, so the call steps back one turn
        // at a time until painting is off.
        if (tool->canvas->building() && tool->canvas->updatesEnabled()) {
            QTimer::singleShot(0, tool.get(), call);
            return;
        }
        seen.ran = true;
        seen.building = tool->canvas->building();
        seen.painting = tool->canvas->updatesEnabled();
        seen.modules = int(module_names().size());
        seen.second_load = docs->_load_tovra(second);
        seen.new_patch = docs->_new_tovra_now();
        // Returns nothing to check, so the refusal is seen in two other ways: the warning counted
        // below and the ten modules that are there at the end.
        tool->canvas->clear_canvas();
        assistant.pending = std::make_pair(std::string("get_patch"), Json::object());
        assistant.run_pending();
        seen.assistant_call = assistant.last_result;
        // The window asks to close: the answer waits for the whole patch.
        tool->confirm_unload(
            [&] {
                ++closes;
                if (tool->canvas->building()) ++closes_while_building;
            },
            [&] { ++cancels; });
    };
    QTimer::singleShot(0, tool.get(), call);
    // Timers wait until the patch is whole.
    int ticks = 0, ticks_while_building = 0;
    // Fires every millisecond, so it would be sure to come due during the load. Ticks are counted
    // apart while the canvas is building, and that count must stay zero.
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        if (tool->canvas->building()) ++ticks_while_building;
    });
    ticker.start();

    ASSERT_TRUE(docs->_load_tovra(first).value("ok", false));
    // The load has returned, but the question about closing must still be open: it is answered
    // from the event loop and not from within the load. The wait further down lets it arrive,
    // exactly once.
    EXPECT_EQ(closes, 0);  // before anything below turns the event loop
    EXPECT_TRUE(seen.ran);
    EXPECT_TRUE(seen.building);
    EXPECT_FALSE(seen.painting);
    EXPECT_GE(seen.modules, 0);
    EXPECT_LT(seen.modules, 10);
    EXPECT_TRUE(seen.second_load.contains("error")) << seen.second_load.dump();
    EXPECT_TRUE(seen.new_patch.contains("error")) << seen.new_patch.dump();
    EXPECT_NE(seen.assistant_call.value("error", std::string()).find("still loading"), std::string::npos)
        << seen.assistant_call.dump();
    // Two refusals with the same wording, one from the second load and one from the new patch.
    EXPECT_EQ(bundle->count_containing("refused: another patch is still loading.", "WARN"), 2);
    EXPECT_EQ(bundle->count_containing("The canvas was not cleared: a patch is still loading.", "WARN"), 1);

    // The first patch is whole, its file open, the canvas painting again.
    EXPECT_EQ(module_names().size(), 10);
    EXPECT_EQ(tool->canvas->get_state()["wires"].size(), 9u);
    EXPECT_EQ(tool->_current_file_path, first);
    EXPECT_FALSE(tool->_is_loading);
    EXPECT_FALSE(tool->canvas->building());
    EXPECT_TRUE(tool->canvas->updatesEnabled());

    EXPECT_TRUE(wait_until([&] { return closes > 0 && ticks > 0; }));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(closes_while_building, 0);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(ticks_while_building, 0);
}

// Notes, on every turn of the event loop while a rebuild lets it turn, how far
// the rebuild has come; a call handled then tries a Load and an Undo.
struct TurnWatch {
    struct Turn {
        int modules = 0;
        // Taken from the tool's record of module types in the engine, which fills up as the sync
        // goes on. With ten modules placed, a value from 1 to 9 means the sync is under way.
        size_t synced = 0;   // modules the engine sync has reached
        bool load_refused = false;
        int history_index = 0;
    };
    std::vector<Turn> turns;
    // Switched off by the test once the work is done. A call that is already queued then returns
    // without posting another, which ends the chain. The watch has to outlive any call that may
    // still run.
    bool running = true;
    void post(GeneratorTovraDuderevTool* tool, PatchDocuments* docs, const QString& other) {
        QTimer::singleShot(0, tool, [this, tool, docs, other] {
            if (!running) return;
            // Turns outside a rebuild are not recorded, and nothing is tried in them: there the
            // load would be accepted and would replace the patch.
            if (tool->canvas->building()) {
                Turn turn;
                for (QGraphicsItem* item : tool->canvas->_get_all_items(tool->canvas->root_scene))
                    if (dynamic_cast<nodes::ModuleNode*>(item)) ++turn.modules;
                turn.synced = tool->_active_cpp_node_types.size();
                turn.load_refused = docs->_load_tovra(other).contains("error");
                const int index = tool->_history_index;
                tool->history->undo();
                // Keeps the distance the undo moved the index, so 0 means that it did nothing,
                // whatever the index was before.
                turn.history_index = tool->_history_index - index;
                turns.push_back(turn);
            }
            // Posts itself again for the next turn, so one call is waiting at any time and the
            // rebuild is sampled once per turn.
            post(tool, docs, other);
        });
    }
};

TEST_F(PatchDocumentToolTest, TheEngineSyncTheReLinksAndTheUndoStateOfALoadAlsoLetTheLoopTurn) {
    attach_engine();
    const QString first = write_vca_chain(home.path() + "/First.json", 10);
    const QString second = write_vca_chain(home.path() + "/Second.json", 3);
    tool->canvas->build_pump_interval_ms = 0;
    TurnWatch watch;
    watch.post(tool.get(), docs, second);
    ASSERT_TRUE(docs->_load_tovra(first).value("ok", false));
    watch.running = false;

    // Turns came while modules were placed and again once all ten stood,
    // while the engine sync went through them, before the undo state.
    ASSERT_FALSE(watch.turns.empty());
    bool placing = false, syncing = false, after_sync = false;
    for (const TurnWatch::Turn& turn : watch.turns) {
        // Sorts the turns into three stretches: fewer than ten modules placed, all ten placed with
        // the sync partly through, and the sync complete with the canvas still building. At least
        // one turn must fall into each, or some part of the load holds the loop up.
        placing |= turn.modules < 10;
        syncing |= turn.modules == 10 && turn.synced > 0 && turn.synced < 10;
        after_sync |= turn.modules == 10 && turn.synced == 10;
        EXPECT_TRUE(turn.load_refused);
        EXPECT_EQ(turn.history_index, 0);  // an undo reached meanwhile does nothing
    }
    EXPECT_TRUE(placing);
    EXPECT_TRUE(syncing);
    EXPECT_TRUE(after_sync);

    // The outcome is the load's as it was: the patch, its file, one undo state.
    EXPECT_EQ(module_names().size(), 10);
    EXPECT_EQ(tool->canvas->get_state()["wires"].size(), 9u);
    EXPECT_EQ(tool->_current_file_path, first);
    EXPECT_FALSE(tool->canvas->building());
    EXPECT_FALSE(tool->_is_dirty);
    ASSERT_EQ(tool->_history.size(), 1u);
    // The only undo state has to equal the finished patch. One taken too early would lack modules
    // or wires, and the first undo after an edit would lead back to it.
    EXPECT_EQ(tool->_history[0], tool->_get_patch_state());
}

TEST_F(PatchDocumentToolTest, UndoAndPresetsOfALargePatchLetTheLoopTurnAndEndAsBefore) {
    attach_engine();
    const QString first = write_vca_chain(home.path() + "/First.json", 10);
    ASSERT_TRUE(docs->_load_tovra(first).value("ok", false));
    const Json ten = tool->_get_patch_state();
    // The eleventh module makes a second history entry, so the undo has a step to take: back to
    // the ten modules kept in ten.
    add("VCA", 100, 600);
    tool->canvas->broadcast_graph();
    tool->_push_state();
    ASSERT_EQ(tool->_history.size(), 2u);
    // Set after the first load, so that the undo and the preset below are what lets the loop turn
    // after every step.
    tool->canvas->build_pump_interval_ms = 0;

    TurnWatch watch;
    watch.post(tool.get(), docs, first);
    tool->history->undo();
    watch.running = false;
    ASSERT_FALSE(watch.turns.empty());
    // An undo rebuilds the canvas as a load does. While it runs, a load is refused, and a second
    // undo from the event loop must not move the index, or the first would finish on a state the
    // index no longer points to.
    for (const TurnWatch::Turn& turn : watch.turns) {
        EXPECT_TRUE(turn.load_refused);
        EXPECT_EQ(turn.history_index, 0);
    }
    EXPECT_EQ(tool->_history_index, 0);
    EXPECT_EQ(module_names().size(), 10);
    EXPECT_EQ(tool->_get_patch_state()["canvas"]["nodes"], ten["canvas"]["nodes"]);
    EXPECT_FALSE(tool->canvas->building());

    // A preset setting every module's gain turns the loop between values too
    // (once the undo's own signals are past and recording is on again).
    ASSERT_TRUE(wait_until([&] { return !tool->_block_history; }));
    Json params = Json::array();
    for (const Json& node : ten["canvas"]["nodes"])
        params.push_back(Json{{"node_id", node["id"]}, {"param_idx", 0}, {"cpp_type", node["cpp_type"]}, {"value", 0.25}});
    const QString preset = home.path() + "/Quiet.json";
    write_text(preset, QByteArray::fromStdString(Json{{"params", params}}.dump()));
    TurnWatch during_preset;
    during_preset.post(tool.get(), docs, first);
    const Json result = tool->_load_preset(preset);
    during_preset.running = false;
    EXPECT_EQ(result.value("applied", 0), 10) << result.dump();
    EXPECT_FALSE(during_preset.turns.empty());
    for (const TurnWatch::Turn& turn : during_preset.turns) EXPECT_TRUE(turn.load_refused);
    EXPECT_FALSE(tool->canvas->building());
    // The preset also leaves a history with a single entry, which must match the patch with its
    // new gains.
    ASSERT_EQ(tool->_history.size(), 1u);
    EXPECT_EQ(tool->_history[0], tool->_get_patch_state());
}

TEST_F(PatchDocumentToolTest, ModifiedMarkAndTitleFollowTheOpenPatch) {
    tool->_mark_dirty();
    EXPECT_TRUE(tool->_is_dirty);
    EXPECT_FALSE(tool->can_unload());
    const QString path = user_path("Named.json");
    docs->_write_save_file(path);
    EXPECT_TRUE(tool->can_unload());
    // While a patch is being loaded its parts are put in place by the same calls as edits, so
    // marking must have no effect, or a freshly opened patch would count as modified.
    tool->_is_loading = true;
    tool->_mark_dirty();
    EXPECT_FALSE(tool->_is_dirty);
    tool->_is_loading = false;
    // The title is the file's stem, with "*" while modified.
    tool->_mark_dirty();
    EXPECT_EQ(tool->toolbar->tovras_btn->text(), "Named*");
    docs->_new_tovra_now();
    EXPECT_EQ(tool->toolbar->tovras_btn->text(), "Untitled");
}

// ---------------------------------------------------------------- the guard

class UnsavedGuardTest : public PatchDocumentToolTest {
protected:
    // Finds the prompt by its type among the tool's children and gives null when none is open,
    // which is how the tests tell whether the question was asked.
    OverlayPrompt* prompt() const { return tool->findChild<OverlayPrompt*>(); }
    void click(const QString& label) { click_prompt_button(tool.get(), label); }
    int actions = 0;
    int cancels = 0;
    // Only asks the question; the answer is given later through click or a key. The events are
    // processed so that a prompt shown from the event loop is there when this returns.
    void guard() {
        docs->_confirm_unsaved_then([this] { ++actions; }, [this] { ++cancels; });
        process_events();
    }
};

TEST_F(UnsavedGuardTest, ACleanPatchRunsTheActionAtOnce) {
    guard();
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(prompt(), nullptr);
}

TEST_F(UnsavedGuardTest, TheChoiceDecidesWhatRuns) {
    struct Case {
        const char* choice;  // button label, or "escape"
        QString save_as;     // the Save As answer
        int actions, cancels;
        bool dirty_after;
    };
    // Discard runs the action and leaves the modified mark on, since the guard does not change the
    // patch. Save runs the action only if the patch was really written: with Save As cancelled it
    // counts as a cancel, and the patch stays modified.
    const Case cases[] = {
        {"Discard", "", 1, 0, true},
        {"Cancel", "", 0, 1, true},
        {"escape", "", 0, 1, true},
        {"Save", "", 0, 1, true},  // Save As cancelled on an untitled patch
        {"Save", "Saved.json", 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.choice);
        actions = cancels = 0;
        // Without a path the patch is untitled, so Save has to go through Save As and
        // next_save_path decides how that ends. The last case leaves a path behind, and clearing
        // it here keeps the cases independent of each other.
        tool->_current_file_path.clear();
        tool->_is_dirty = false;
        tool->_mark_dirty();
        next_save_path = c.save_as.isEmpty() ? QString() : user_path(c.save_as);
        guard();
        // While the prompt is open neither callback may have run; the sum covers both at once.
        EXPECT_EQ(actions + cancels, 0);
        ASSERT_NE(prompt(), nullptr);
        if (QString(c.choice) == "escape") {
            // The key goes straight to the prompt, so the test does not depend on which window has
            // the focus.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(prompt(), &escape);
            process_events();
        } else {
            click(c.choice);
        }
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(cancels, c.cancels);
        EXPECT_EQ(tool->_is_dirty, c.dirty_after);
        process_events();
    }
}

}  // namespace
