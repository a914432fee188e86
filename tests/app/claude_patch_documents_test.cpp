// The assistant's offline patch documents through dispatch on the real tool:
// reading by name without loading, and writing a composed document with its
// envelope completed, port names resolved, validation, the refusal order,
// the containment test, the backup of a replaced file and the write through
// a temporary file; a written document then opens on the canvas.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "claude_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/claude/session.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/patch_documents.h"
#include "tools/generator_tovra_duderev/claude/tools.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// Json::parse throws on malformed text, so a truncated file ends the test with an exception
// instead of a quiet mismatch.
Json parse_file(const QString& path) { return Json::parse(read_file(path).toStdString()); }

// Collects the keys in the order the object iterates them. Compared with a QStringList, this
// checks position as well as presence, and it needs a Json type that keeps insertion order: the
// expected lists below are not alphabetical.
QStringList keys_of(const Json& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys << QString::fromStdString(it.key());
    return keys;
}

Json node(int id, const char* name, int x = 100) {
    return Json{{"id", id}, {"base_name", name}, {"x", x}, {"y", 100}};
}
// Ports are taken as Json so one helper builds both forms: a name such as "Out" for the document
// sent in, and an index such as 0 for the wire expected in the written file.
Json wire(int src, Json src_port, int dst, Json dst_port) {
    return Json{{"src", src}, {"src_port", src_port}, {"dst", dst}, {"dst_port", dst_port}};
}

// Sine into a VCA into both output channels, ports given by name.
Json composed() {
    // Holds nothing but "canvas", so the envelope has to be supplied by the writer. The ports mix
    // the accepted forms: "in" differs in case from the VCA's own 'In', and the last wire gives
    // its source as the index 0 beside the name "R".
    return Json{{"canvas",
                 {{"nodes", {node(1, "Sine Osc"), node(2, "VCA", 300), node(3, "Audio Output", 500)}},
                  {"wires", {wire(1, "Out", 2, "in"), wire(2, "Out", 3, "L"), wire(2, 0, 3, "R")}}}}};
}

class ClaudePatchDocumentsTest : public QtFixture {
protected:
    // The engine fake is reset before anything is built, so calls recorded by an earlier test
    // cannot leak in. The tool takes the bundle's raw context pointer, hence the bundle comes
    // first. The factory folder is redirected under the fixture's home so that installed patches
    // play no part.
    void SetUp() override {
        FakeEngine::reset();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        tool->factory_tovras_dir = home.path() + "/factory";
    }
    // Reverse order of SetUp: the tool still holds the bundle's context pointer, so it must be
    // gone before the bundle, and both go before the base fixture is taken down.
    void TearDown() override {
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    Json call(const std::string& name, const Json& input) {
        return claude::dispatch(name, input, tool->canvas, claude::SchemaMap{});
    }
    QString user(const QString& rel) const { return tool->tovras_dir + "/" + rel; }

    // Declared before the tool because members are destroyed in reverse order, which keeps the
    // context alive longer than its user.
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ClaudePatchDocumentsTest, AComposedDocumentIsWrittenCompletedAndOpensOnTheCanvas) {
    // The leading blank and the extension are part of the check: " Drone.json" must come back as
    // the bare stem "Drone" and land in Drone.json, not Drone.json.json.
    const Json r = call("write_tovra_file", {{"name", " Drone.json"}, {"document", composed()}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump(2);
    EXPECT_EQ(r["saved"], "Drone");
    EXPECT_EQ(r["wrote"], true);
    EXPECT_EQ(r["note"],
              "Written to your Tovras folder. Use load_tovra to open it (that replaces the live patch and stops the "
              "engine).");
    const QString path = user("Drone.json");
    // The temporary file must have been moved into place, not copied and left behind.
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
    const QByteArray text = read_file(path);
    EXPECT_TRUE(text.startsWith("{\n  \"app_version\": ")) << text.left(60).constData();
    const Json written = parse_file(path);
    // app_version was missing and goes in front, while the other missing keys are appended after
    // the document's own "canvas".
    EXPECT_EQ(keys_of(written), (QStringList{"app_version", "canvas", "poly_index", "master_vol", "master_bpm"}));
    EXPECT_EQ(written["poly_index"], 7);
    EXPECT_EQ(written["master_vol"], 75);
    EXPECT_EQ(written["master_bpm"], 120);
    // Port names became the indexes of the module's ports.
    EXPECT_EQ(written["canvas"]["wires"][0], wire(1, 0, 2, 0));
    // Both channel names are resolved on the Audio Output: "L" becomes 0 here and "R" becomes 1 in
    // the next wire, whose numeric source port 0 passes through unchanged.
    EXPECT_EQ(written["canvas"]["wires"][1], wire(2, 0, 3, 0));
    EXPECT_EQ(written["canvas"]["wires"][2], wire(2, 0, 3, 1));
    // Nothing live changed.
    EXPECT_TRUE(tool->canvas->get_state()["nodes"].empty());
    // The clean flag matters for the next step too: with unsaved changes, load_tovra would stop at
    // the save prompt and answer without "loaded".
    EXPECT_FALSE(tool->_is_dirty);

    ASSERT_EQ(call("load_tovra", {{"name", "drone"}})["loaded"], "Drone");
    const Json state = tool->canvas->get_state();
    QStringList names;
    for (const Json& n : state["nodes"]) names << QString::fromStdString(n["base_name"].get<std::string>());
    EXPECT_EQ(names, (QStringList{"Sine Osc", "VCA", "Audio Output"}));
    EXPECT_EQ(state["wires"].size(), 3u);
}

TEST_F(ClaudePatchDocumentsTest, TheDocumentsOwnKeysStayAndAReplacedFileIsKeptAsABackup) {
    // The null master_vol and the late app_version are deliberate. A key that is present counts as
    // given, whatever its value, and is neither replaced by a default nor moved to the front.
    Json doc = {{"master_bpm", 90}, {"tovra_name", "Mine"}, {"master_vol", nullptr}};
    doc["canvas"] = composed()["canvas"];
    doc["app_version"] = "0.1";
    ASSERT_TRUE(call("write_tovra_file", {{"name", "Keys"}, {"document", doc}}).value("ok", false));
    const Json first = parse_file(user("Keys.json"));
    // Only poly_index was absent, so it is the single key added, at the end. app_version keeps the
    // fifth place the document gave it.
    EXPECT_EQ(keys_of(first),
              (QStringList{"master_bpm", "tovra_name", "master_vol", "canvas", "app_version", "poly_index"}));
    EXPECT_EQ(first["master_bpm"], 90);
    EXPECT_TRUE(first["master_vol"].is_null());
    // The exact bytes are kept before the second write, so the backup can be compared as a file
    // and not just as equivalent JSON.
    const QByteArray old_text = read_file(user("Keys.json"));

    Json other = composed();
    other["comment"] = "Grüße";
    ASSERT_TRUE(call("write_tovra_file", {{"name", "Keys"}, {"document", other}}).value("ok", false));
    EXPECT_EQ(read_file(user("Keys.json.bak")), old_text);
    EXPECT_TRUE(read_file(user("Keys.json")).contains("Gr\\u00fc\\u00dfe"));
    // The backup is not a patch of its own.
    EXPECT_EQ(call("read_tovra_file", {{"name", "Keys"}})["document"]["comment"], "Grüße");
}

TEST_F(ClaudePatchDocumentsTest, RefusalsComeInTheirOrderAndWriteNothing) {
    const std::string port_note =
        "Not written — a wire names a port that doesn't exist on that module. Check the module's inlets/outlets in "
        "the MODULE INDEX and fix the wire, then call write_tovra_file again.";
    // The message names the canvas level, the node at the faulty end of the wire, the port asked
    // for and the ports on offer. Here the faulty end is the destination, so it speaks of node 2
    // and of inlets.
    const std::string gain_error = "root wire on node 2 (VCA): no inlet named 'Gain' on 'VCA'; available: ['In', 'Mod']";
    Json bad_port = composed();
    bad_port["canvas"]["wires"][0]["dst_port"] = "Gain";
    // Carries two faults at once: the unknown port and, with the third node's id changed from 3 to
    // 2, a repeated id. Only the port may be reported, which shows that port resolution ends the
    // call before validation.
    Json bad_port_and_duplicate = bad_port;
    bad_port_and_duplicate["canvas"]["nodes"][2]["id"] = 2;
    Json duplicate = composed();
    duplicate["canvas"]["nodes"][2]["id"] = 2;
    Json capsule_port = composed();
    // Puts the bad wire one level down, so the check must descend into inner_wires and report the
    // path "root>capsule#9". 'Output' fails because the VCA's outlet is called 'Out'; names have
    // to match in full.
    capsule_port["canvas"]["nodes"].push_back(
        Json{{"id", 9}, {"base_name", "Capsule"}, {"x", 0}, {"y", 300},
             {"inner_nodes", {node(11, "VCA"), node(12, "VCA")}},
             {"inner_wires", {wire(11, "Output", 12, "In")}}});

    const struct {
        const char* label;
        Json name;
        Json document;
        std::vector<std::string> errors;  // empty: an "error" text is expected instead
        std::string error;
        std::string note;
    } cases[] = {
        {"bad name first", "..", bad_port, {}, "name can't contain a path separator or '..'", ""},
        {"reserved name", "aux", composed(), {}, "'aux' is a reserved device name on Windows — pick another name", ""},
        {"wrong port",
         "P",
         bad_port,
         {gain_error},
         "",
         port_note},
        {"only the port error", "P", bad_port_and_duplicate, {gain_error}, "", port_note},
        {"inside a capsule",
         "P",
         capsule_port,
         {"root>capsule#9 wire on node 11 (VCA): no outlet named 'Output' on 'VCA'; available: ['Out']"},
         "",
         port_note},
        {"then validation", "P", duplicate, {}, "", "Not written — fix the errors and call write_tovra_file again."},
        {"not an object", "P", Json::array({1}), {"document must be a JSON object"}, "",
         "Not written — fix the errors and call write_tovra_file again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Json r = call("write_tovra_file", {{"name", c.name}, {"document", c.document}});
        if (!c.error.empty()) {
            // A refused name answers with "error" alone, without "ok" or "wrote". The exact
            // comparison also shows that in the first row, where name and port are both wrong, the
            // name is judged first.
            EXPECT_EQ(r, (Json{{"error", c.error}}));
            continue;
        }
        EXPECT_EQ(r["ok"], false) << r.dump(2);
        EXPECT_EQ(r["wrote"], false);
        EXPECT_EQ(r["note"], c.note);
        // The duplicate row lists no errors, so its text is left to the check after the loop.
        if (!c.errors.empty()) EXPECT_EQ(r["errors"], Json(c.errors)) << r.dump(2);
        if (c.note == port_note) EXPECT_EQ(r["warnings"], Json::array());
    }
    // Once the port is fixed the validator reports the duplicate id.
    const Json r = call("write_tovra_file", {{"name", "P"}, {"document", duplicate}});
    ASSERT_FALSE(r["errors"].empty());
    EXPECT_NE(r["errors"].dump().find("duplicate"), std::string::npos) << r.dump(2);
    EXPECT_FALSE(QFileInfo::exists(user("P.json")));
    EXPECT_FALSE(QFileInfo::exists(tool->tovras_dir + "/../P.json"));
}

TEST_F(ClaudePatchDocumentsTest, ReadingFindsByNameAndSummarises) {
    // The two extra nodes cover how the summary names modules: id 9 has only "name", which is used
    // in place of base_name, and id 10 has neither, which gives null. The list thus stays as long
    // as node_count, 3 + 2 = 5.
    Json bass = composed();
    bass["canvas"]["nodes"].push_back(
        Json{{"id", 9}, {"name", "Capsule"}, {"inner_nodes", Json::array()}, {"inner_wires", Json::array()}});
    bass["canvas"]["nodes"].push_back(Json{{"id", 10}});
    write_text(user("Bass.json"), QByteArray::fromStdString(bass.dump()));
    // A factory namesake with an empty canvas: were it chosen over the user's file, the node count
    // of 5 below would fail.
    write_text(tool->factory_tovras_dir + "/Bass.json", QByteArray::fromStdString(Json{{"canvas", Json::object()}}.dump()));
    write_text(tool->factory_tovras_dir + "/Keys/Organ.json", QByteArray::fromStdString(composed().dump()));
    write_text(user("A/Twin.json"), "{}");
    write_text(user("B/Twin.json"), "{}");
    write_text(user("Soft.json"), R"({"tovra_name": "Kit"})");
    write_text(user("Bad.json"), "{");

    for (const char* name : {"Bass.json", "bass", " BASS "}) {
        SCOPED_TRACE(name);
        const Json r = call("read_tovra_file", {{"name", name}});
        EXPECT_EQ(r["name"], "Bass");
        EXPECT_EQ(r["summary"], (Json{{"node_count", 5},
                                      {"wire_count", 3},
                                      {"modules", {"Sine Osc", "VCA", "Audio Output", "Capsule", nullptr}},
                                      {"has_capsules", true}}));
        EXPECT_EQ(r["document"], bass);
    }
    EXPECT_EQ(call("read_tovra_file", {{"name", "organ"}})["summary"]["node_count"], 3);
    Json r = call("read_tovra_file", {{"name", "Twin"}});
    // Matches are given as file names without their folders, so the two files in A and B look
    // alike in the answer.
    EXPECT_EQ(r, (Json{{"error", "more than one Tovra is named 'Twin'; be more specific"},
                       {"matches", {"Twin.json", "Twin.json"}}}));
    r = call("read_tovra_file", {{"name", "Lead"}});
    // User names come first, then factory names. A repeated name is dropped within one folder
    // tree, so Twin is listed once, but not across the two, so Bass is listed twice.
    EXPECT_EQ(r, (Json{{"error", "no Tovra named 'Lead' found"},
                       {"available", {"Bad", "Bass", "Soft", "Twin", "Bass", "Organ"}}}));
    EXPECT_EQ(call("read_tovra_file", {{"name", "Soft"}})["error"],
              "'Soft' isn't an Tovra document (it has no 'canvas') — it may be a preset, which load_preset handles");
    // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
    EXPECT_EQ(call("read_tovra_file", {{"name", "Bad"}})["error"].get<std::string>().rfind("couldn't read 'Bad': ", 0),
              0u);
}

// One conversation turn against the loopback fake of the model API: the
// model writes a document and opens it; the results travel back as JSON.
TEST_F(ClaudePatchDocumentsTest, AModelTurnWritesADocumentAndOpensIt) {
    FakeAnthropicServer server;
    ScopedBaseUrl base{server.url()};
    ScopedKeychain keys;
    keys.chain.entries[(claude::keystore::service_name() + "/" + claude::KEY_ACCOUNT).toStdString()] = "sk-loop";
    auto session = std::make_unique<claude::ClaudeSession>(bundle->context.get(), tool->canvas, nullptr);
    session->retry_sleep_scale = 0.0;
    session->client_timeouts.read_ms = 5000;
    // Success and failure both count as an end, so a failed turn stops the wait at once instead of
    // using up the 15 seconds.
    int ends = 0;
    QObject::connect(session.get(), &claude::ClaudeSession::turn_finished, [&](const QString&) { ++ends; });
    QObject::connect(session.get(), &claude::ClaudeSession::failed, [&](const QString&) { ++ends; });

    // Both tool calls sit in one reply and must run in order, since the second opens the file that
    // the first writes. The "tool_use" ending makes the session send the results back in another
    // request.
    server.push(stream_reply(AnswerBuilder()
                                 .tool("d1", "write_tovra_file", {{"name", "Loop Drone"}, {"document", composed()}})
                                 .tool("d2", "load_tovra", {{"name", "loop drone"}})
                                 .end("tool_use")));
    server.push(text_answer({"Your drone is open."}));
    server.push(text_answer({"Done."}));
    session->send("Build me a drone and open it.");
    ASSERT_TRUE(wait_until([&] { return ends > 0; }, 15000)) << "turn did not end";
    process_events();
    session->shutdown();

    ASSERT_GE(server.message_requests().size(), 2u);
    // In the second request, message 0 is the user's prompt, 1 the assistant's reply with the tool
    // calls and 2 the user message carrying their results, in call order.
    const Json results = server.message_requests()[1].json()["messages"][2]["content"];
    ASSERT_EQ(results.size(), 2u);
    // A result's content is a string that itself holds JSON, so it has to be parsed a second time.
    const Json wrote = Json::parse(results[0]["content"].get<std::string>());
    EXPECT_EQ(wrote["saved"], "Loop Drone");
    EXPECT_EQ(wrote["wrote"], true);
    const Json loaded = Json::parse(results[1]["content"].get<std::string>());
    EXPECT_EQ(loaded["loaded"], "Loop Drone");
    EXPECT_EQ(parse_file(user("Loop Drone.json"))["canvas"]["wires"][0], wire(1, 0, 2, 0));
    const Json state = tool->canvas->get_state();
    EXPECT_EQ(state["nodes"].size(), 3u);
    EXPECT_EQ(tool->_current_file_path, user("Loop Drone.json"));
}

}  // namespace
