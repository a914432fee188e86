// Helpers of the modular-tool tests: a tool context with a real settings
// store and log, a fake engine whose functions record every call in order,
// and builders for the records the canvas publishes.
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QPushButton>

#include "qt_test_support.h"
#include "settings/overlay_prompt.h"
#include "settings/logger.h"
#include "settings/settings.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/tool_context.h"

namespace duderev::test {

using Json = nlohmann::ordered_json;

// Every .json file below folder, its subfolders included, sorted by path.
inline QStringList json_files_below(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    files.sort();
    return files;
}

// Every node record of a saved canvas state, capsule interiors included.
inline void walk_nodes(const Json& nodes, const std::function<void(const Json&)>& visit) {
    if (!nodes.is_array()) return;
    for (const Json& n : nodes) {
        visit(n);
        if (n.contains("inner_nodes")) walk_nodes(n["inner_nodes"], visit);
    }
}
// The modules of a canvas state at every level.
inline size_t node_count(const Json& canvas) {
    size_t n = 0;
    walk_nodes(canvas.value("nodes", Json::array()), [&n](const Json&) { ++n; });
    return n;
}
// The wires of a canvas state at every level.
inline size_t wire_count(const Json& canvas) {
    size_t n = canvas.value("wires", Json::array()).size();
    walk_nodes(canvas.value("nodes", Json::array()), [&n](const Json& node) {
        if (node.contains("inner_wires")) n += node["inner_wires"].size();
    });
    return n;
}

// Clicks the button of the overlay prompt open over `owner` whose text is
// `label` in any letter case, then delivers the events it queued. What asks
// (a load from a menu or a drop) shows the prompt once its own handler has
// returned: queued events are delivered first.
inline void click_prompt_button(const QObject* owner, const QString& label) {
    process_events();
    OverlayPrompt* p = owner->findChild<OverlayPrompt*>();
    ASSERT_NE(p, nullptr);
    for (QPushButton* button : p->findChildren<QPushButton*>())
        if (button->text().compare(label, Qt::CaseInsensitive) == 0) {
            button->click();
            process_events();
            return;
        }
    FAIL() << "no button " << label.toStdString();
}

// Log lines of the given level (all levels when empty) holding needle, after
// delivering queued ones.
inline int count_log_lines(const ToolContext& context, const QString& needle, const QString& level = QString()) {
    process_events();
    int n = 0;
    for (const QString& line : context.read_log(100000, level.isEmpty() ? QStringList() : QStringList{level}))
        if (line.contains(needle)) ++n;
    return n;
}

// A tool context over a settings file and a log file in the temporary home.
struct ToolContextBundle {
    explicit ToolContextBundle(const TempHome& home)
        : settings(std::make_unique<SettingsManager>(home.path() + "/settings.json", nullptr)),
          logs(std::make_unique<LogManager>(nullptr, home.path() + "/log.txt")),
          context(std::make_unique<ToolContext>(nullptr, home.app_dir(), home.path() + "/settings.json",
                                                settings.get(), logs.get(), nullptr, nullptr)) {
        settings->load();
    }
    // Lines of the given level (all levels when empty), after delivering queued ones.
    QStringList lines(const QString& level = QString()) const {
        process_events();
        return context->read_log(100000, level.isEmpty() ? QStringList() : QStringList{level});
    }
    int count_containing(const QString& needle, const QString& level = QString()) const {
        return count_log_lines(*context, needle, level);
    }

    std::unique_ptr<SettingsManager> settings;
    std::unique_ptr<LogManager> logs;
    std::unique_ptr<ToolContext> context;
};

// ---- the recording fake engine

struct FakeEngine {
    static std::vector<std::string>& calls() {
        static std::vector<std::string> list;
        return list;
    }
    // Paths that fail to load; every other load succeeds.
    static std::set<std::string>& failing_paths() {
        static std::set<std::string> paths;
        return paths;
    }
    // The result engine_recording_set_record and the MIDI port calls give.
    static int& record_result() {
        static int result = 0;
        return result;
    }
    static int& midi_open_result() {
        static int result = 1;
        return result;
    }
    static std::vector<std::string>& midi_names() {
        static std::vector<std::string> names;
        return names;
    }

    template <class... A>
    static void rec(const char* name, const A&... args) {
        std::ostringstream out;
        out << name << '(';
        bool first = true;
        ((out << (first ? "" : ",") << args, first = false), ...);
        out << ')';
        calls().push_back(out.str());
    }

    static void reset() {
        calls().clear();
        failing_paths().clear();
        record_result() = 0;
        midi_open_result() = 1;
        midi_names().clear();
    }

    // Only the calls whose name starts with one of `prefixes`.
    static std::vector<std::string> only(const std::vector<std::string>& prefixes) {
        std::vector<std::string> out;
        for (const std::string& call : calls())
            for (const std::string& p : prefixes)
                if (call.rfind(p + "(", 0) == 0) {
                    out.push_back(call);
                    break;
                }
        return out;
    }

    static std::unique_ptr<EngineLibrary> make() {
        auto lib = std::make_unique<EngineLibrary>();
        lib->engine_begin_graph_update = [] { rec("begin"); };
        lib->engine_mark_graph_published = [] { rec("published"); };
        lib->engine_add_node = [](int id, int type) { rec("add_node", id, type); };
        lib->engine_remove_node = [](int id) { rec("remove_node", id); };
        lib->engine_set_node_ports = [](int id, int in, int out) { rec("ports", id, in, out); };
        lib->engine_set_node_non_signal_in_mask = [](int id, uint32_t mask) { rec("mask", id, mask); };
        lib->engine_add_wire = [](int s, int sp, int d, int dp, int k) { rec("add_wire", s, sp, d, dp, k); };
        lib->engine_clear_wires = [] { rec("clear_wires"); };
        lib->engine_announce_wire_removal = [](int s, int sp, int d, int dp, int k) {
            rec("announce", s, sp, d, dp, k);
        };
        lib->engine_set_exec_order = [](const int* ids, int count) {
            std::string list = ids ? "" : "null";
            for (int i = 0; i < count; ++i) list += (i ? " " : "") + std::to_string(ids[i]);
            rec("exec_order", list, count);
        };
        lib->engine_set_param = [](int id, int idx, float v) { rec("set_param", id, idx, v); };
        lib->engine_set_param_string = [](int id, int idx, const char* text) {
            rec("set_param_string", id, idx, std::string(text));
        };
        lib->engine_set_poly = [](int id, int poly) { rec("set_poly", id, poly); };
        lib->engine_update_sequence = [](int id, const float* data, int count) {
            std::string list;
            for (int i = 0; i < count; ++i) list += (i ? " " : "") + std::to_string(int(data[i]));
            rec("update_sequence", id, list);
        };
        lib->engine_load_sample = [](int id, const char* path) {
            rec("load_sample", id, std::string(path));
            return failing_paths().count(path) ? 0 : 1;
        };
        lib->engine_load_sample_rooted = [](int id, const char* root, const char* path) {
            rec("load_sample_rooted", id, std::string(root), std::string(path));
            return failing_paths().count(path) ? 0 : 1;
        };
        lib->engine_osc_sync = [](int id) {
            rec("osc_sync", id);
            return 0;
        };
        lib->engine_stream_set_power = [](int id, int on) {
            rec("stream_power", id, on);
            return 0;
        };
        lib->engine_recording_set_record = [](int id, int on) {
            rec("record", id, on);
            return record_result();
        };
        lib->engine_recording_set_target = [](int id, const char* folder, const char* name) {
            rec("record_target", id, std::string(name));
            (void)folder;
            return 0;
        };
        lib->engine_rtl_set_power = [](int id, int on) {
            rec("rtl_power", id, on);
            return 0;
        };
        lib->engine_set_node_midi_port = [](int id, int port) {
            rec("midi_port", id, port);
            return midi_open_result();
        };
        lib->engine_set_node_midi_output_port = [](int id, int port) {
            rec("midi_output_port", id, port);
            return midi_open_result();
        };
        lib->engine_get_midi_input_count = [] { return int(midi_names().size()); };
        lib->engine_get_midi_input_name = [](int index, char* buffer, int size) {
            if (index < 0 || index >= int(midi_names().size())) return;
            std::snprintf(buffer, size_t(size), "%s", midi_names()[size_t(index)].c_str());
        };
        lib->engine_stop_ipc_server = [] { rec("stop_ipc_server"); };
        lib->engine_shutdown_ipc_memory = [] { rec("shutdown_ipc_memory"); };
        lib->engine_close_midi_input = [] { rec("close_midi_input"); };
        lib->engine_close_midi_output = [] { rec("close_midi_output"); };
        lib->engine_set_logger = [](LOG_FUNC_TYPE callback) { rec("set_logger", callback ? "callback" : "null"); };
        lib->engine_get_midi_output_count = lib->engine_get_midi_input_count;
        lib->engine_get_midi_output_name = lib->engine_get_midi_input_name;
        return lib;
    }
};

// ---- records as the canvas publishes them

inline Json param(const Json& val, int engine_idx, const std::string& widget = std::string()) {
    return Json{{"val", val}, {"engine_idx", engine_idx}, {"widget", widget}};
}

inline Json sample(const std::string& path, int engine_idx, const std::string& root = std::string()) {
    Json entry = param(path, engine_idx, "file");
    if (!root.empty()) entry["sample_root"] = root;
    return entry;
}

inline Json node_record(int id, int type, Json params = Json::array(), bool poly = false, int max_in = 2,
                        int max_out = 2, unsigned mask = 0) {
    return Json{{"id", id},         {"type", type},       {"params", std::move(params)}, {"is_poly", poly},
                {"max_in", max_in}, {"max_out", max_out}, {"non_signal_in_mask", mask}};
}

inline Json wire_record(int src, int src_port, int dst, int dst_port, int kind = 0) {
    return Json{{"src", src}, {"src_port", src_port}, {"dst", dst}, {"dst_port", dst_port}, {"kind", kind}};
}

// A tool over the recording fake engine, built fresh for each test.
class FakeEngineToolFixture : public QtFixture {
protected:
    // How many sequences the recording engine was sent for node `id`.
    static int pushes(int id) {
        int n = 0;
        for (const std::string& c : FakeEngine::only({"update_sequence"}))
            if (c.rfind("update_sequence(" + std::to_string(id) + ",", 0) == 0) ++n;
        return n;
    }
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        process_events();
        tool->engine_lib = FakeEngine::make();
        FakeEngine::reset();
    }
    void TearDown() override {
        tool->engine_lib.reset();
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

}  // namespace duderev::test
