// One scripted assistant turn against a loopback fake of the model API,
// building a patch on the live canvas of the program's window with the real
// engine library: two modules added and wired, a parameter set, one exposed
// to host automation and both grouped into a capsule. The engine follows
// every step, the whole turn is one undo step, and a save writes it all.
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/claude/session.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/main/undo_history.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::test {
namespace {

// Records what the tool sends to the engine and passes each call on to the
// loaded library.
struct EngineTap {
    static std::vector<std::string>& calls() {
        static std::vector<std::string> list;
        return list;
    }
    static EngineLibrary& real() {
        static EngineLibrary lib;
        return lib;
    }
    static void install(EngineLibrary& lib) {
        real() = lib;
        calls().clear();
        lib.engine_add_node = [](int id, int type) {
            calls().push_back("add_node " + std::to_string(id) + " " + std::to_string(type));
            real().engine_add_node(id, type);
        };
        lib.engine_add_wire = [](int s, int sp, int d, int dp, int k) {
            calls().push_back("add_wire " + std::to_string(s) + ":" + std::to_string(sp) + " " + std::to_string(d) + ":" +
                              std::to_string(dp));
            real().engine_add_wire(s, sp, d, dp, k);
        };
        lib.engine_set_param = [](int id, int idx, float v) {
            calls().push_back("set_param " + std::to_string(id) + " " + std::to_string(idx) + " " + std::to_string(v));
            real().engine_set_param(id, idx, v);
        };
    }
    static bool has(const std::string& call) {
        for (const std::string& c : calls())
            if (c == call) return true;
        return false;
    }
};

// The first object below `doc` (depth first) that holds `key`.
const Json* find_with(const Json& doc, const char* key) {
    if (doc.is_object()) {
        if (doc.contains(key)) return &doc;
        for (const auto& item : doc.items())
            if (const Json* hit = find_with(item.value(), key)) return hit;
    } else if (doc.is_array()) {
        for (const Json& item : doc)
            if (const Json* hit = find_with(item, key)) return hit;
    }
    return nullptr;
}

class LiveTurnTest : public QtFixture {
protected:
    FakeAnthropicServer server;
    ScopedBaseUrl base{server.url()};
    ScopedKeychain keys;
};

TEST_F(LiveTurnTest, OneTurnBuildsWiresSetsExposesAndGroupsAsOneUndoStep) {
    keys.chain.entries[(claude::keystore::service_name() + "/" + claude::KEY_ACCOUNT).toStdString()] = "sk-live";
    ShownToolWindow shown;
    QElapsedTimer since_shown;
    since_shown.start();
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
    EngineTap::install(*tool->engine_lib);
    canvas::DuderevCanvas* canvas = tool->canvas;
    ASSERT_TRUE(canvas->active_node_index.empty());

    // The ids the two new modules and then the capsule take.
    const int osc = nodes::ModuleNode::node_counter() + 1, mod = osc + 1;
    server.push(stream_reply(AnswerBuilder()
                                 .tool("t1", "add_module", {{"name", "Sine Osc"}, {"x", 10000}, {"y", 10000}})
                                 .tool("t2", "add_module", {{"name", "Triangle Osc"}, {"x", 10300}, {"y", 10000}})
                                 .end("tool_use")));
    server.push(stream_reply(AnswerBuilder()
                                 .tool("t3", "connect", {{"src_id", osc}, {"out_port", "Out"}, {"dst_id", mod}, {"in_port", "FM"}})
                                 .tool("t4", "set_param", {{"node_id", osc}, {"param_name", "Fine"}, {"value", 12.5}})
                                 .tool("t5", "expose_param", {{"node_id", osc}, {"param_name", "Fine"}, {"name", "Detune"}})
                                 .tool("t6", "group_into_capsule", {{"node_ids", Json::array({osc, mod})}})
                                 .end("tool_use")));
    server.push(text_answer({"Built a detuned pair in a capsule."}));
    server.push(text_answer({"The capsule is silent on purpose."}));  // after the build check, if it speaks up

    // The window takes its own snapshots once the debounce of its start ends
    // and half a second after it loads. One taken after the turn would record
    // the turn a second time, with the view this test leaves (fit to content
    // below), and the undo would step back to the turn.
    ASSERT_TRUE(wait_until([&] {
        return since_shown.elapsed() > 700 && (!tool->_history_timer || !tool->_history_timer->isActive());
    }, 5000));
    const size_t history_before = tool->_history.size();
    claude::ClaudeSession session(tool->context, canvas, nullptr);
    session.retry_sleep_scale = 0.0;
    bool finished = false;
    QObject::connect(&session, &claude::ClaudeSession::turn_finished, [&] { finished = true; });
    session.send("Make me a detuned pair and box it up.");
    ASSERT_TRUE(wait_until([&] { return finished && tool->_history.size() > history_before; }, 20000));
    process_events();

    // Every tool call succeeded.
    const auto requests = server.message_requests();
    ASSERT_GE(requests.size(), 3u);
    for (size_t r = 1; r <= 2; ++r)
        for (const Json& block : requests[r].json()["messages"].back()["content"])
            EXPECT_EQ(block["content"].get<std::string>().find("\"error\""), std::string::npos) << block.dump();

    // The canvas: a capsule holding both modules, wired inside.
    ASSERT_TRUE(canvas->active_node_index.count(osc) && canvas->active_node_index.count(mod));
    nodes::ModuleNode* capsule = nullptr;
    for (const auto& [id, node] : canvas->active_node_index)
        if (node->is_capsule) capsule = node;
    ASSERT_NE(capsule, nullptr);
    nodes::ModuleNode* sine = canvas->active_node_index.at(osc);
    EXPECT_NE(sine->scene(), canvas->current_scene());
    EXPECT_DOUBLE_EQ(faces::_as_float(sine->control_named("Fine")->current_value()), 12.5);

    // The engine holds both modules, the wire and the value.
    EXPECT_TRUE(EngineTap::has("add_node " + std::to_string(osc) + " 0"));
    EXPECT_TRUE(EngineTap::has("add_node " + std::to_string(mod) + " 4"));
    EXPECT_TRUE(EngineTap::has("add_wire " + std::to_string(osc) + ":0 " + std::to_string(mod) + ":2"));
    bool fine_sent = false;
    for (const std::string& c : EngineTap::calls())
        if (c.rfind("set_param " + std::to_string(osc) + " ", 0) == 0 && c.find(" 12.5") != std::string::npos)
            fine_sent = true;
    EXPECT_TRUE(fine_sent);

    // One undo step for the whole turn: undo leaves the patch as it was.
    EXPECT_EQ(tool->_history.size(), history_before + 1);
    EXPECT_FALSE(tool->_history_timer && tool->_history_timer->isActive());  // no snapshot still pending

    // A save writes the value, the mapping and the capsule.
    const QString path = home.path() + "/live.tovra";
    ASSERT_TRUE(tool->documents->_write_save_file(path).contains("ok"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json doc = Json::parse(file.readAll().toStdString());
    const Json* capsule_record = find_with(doc, "inner_nodes");
    ASSERT_NE(capsule_record, nullptr) << doc.dump();
    const Json* sine_record = nullptr;
    for (const Json& n : (*capsule_record)["inner_nodes"])
        if (n.value("id", -1) == osc) sine_record = &n;
    ASSERT_NE(sine_record, nullptr) << capsule_record->dump();
    bool saved_value = false, saved_mapping = false;
    for (const Json& p : (*sine_record)["params"])
        if (p.is_object() && p.value("name", "") == "Fine" && p.value("val", 0.0) == 12.5) saved_value = true;
    for (const Json& m : (*sine_record)["mappings"])
        if (m.value("auto_name", "") == "Detune" && m.value("auto_expose", false) && m.value("auto_id", -1) == 0)
            saved_mapping = true;
    EXPECT_TRUE(saved_value) << sine_record->dump();
    EXPECT_TRUE(saved_mapping) << sine_record->dump();
    bool wired_inside = false;
    for (const Json& w : (*capsule_record)["inner_wires"]) wired_inside |= w.dump().find(std::to_string(mod)) != std::string::npos;
    EXPECT_TRUE(wired_inside) << capsule_record->dump();

    canvas->fit_to_content();
    process_events();
    shown.window.grab().save("/tmp/corvi_live_turn.png");
    tool->history->undo();
    // The undone state is placed over a few turns of the event loop.
    EXPECT_TRUE(wait_until([&] { return canvas->active_node_index.empty(); }, 5000));
    session.shutdown();
}

}  // namespace
}  // namespace duderev::test
