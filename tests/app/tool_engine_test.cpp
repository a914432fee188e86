// The tool against the real engine library: start-up binding, graph sync of a
// sample player whose file appears later, the engine's own warnings in the
// application log, and shut-down.
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tool_test_support.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// Calls of the real library counted by name, the real function still called.
struct Counted {
    static std::map<std::string, int>& counts() {
        static std::map<std::string, int> c;
        return c;
    }
    static inline void (*set_param)(int, int, float) = nullptr;
    static inline void (*set_poly)(int, int) = nullptr;
    static inline int (*load_sample)(int, const char*) = nullptr;

    static void install(EngineLibrary& lib) {
        set_param = lib.engine_set_param;
        set_poly = lib.engine_set_poly;
        load_sample = lib.engine_load_sample;
        lib.engine_set_param = [](int id, int idx, float v) {
            ++counts()["set_param"];
            set_param(id, idx, v);
        };
        lib.engine_set_poly = [](int id, int poly) {
            ++counts()["set_poly"];
            set_poly(id, poly);
        };
        lib.engine_load_sample = [](int id, const char* path) {
            ++counts()["load_sample"];
            return load_sample(id, path);
        };
    }
};

// A short mono 16-bit WAV file.
void write_wav(const QString& path) {
    const int frames = 480;
    const int data_bytes = frames * 2;
    QByteArray bytes;
    auto u32 = [&bytes](quint32 v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&bytes](quint16 v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    bytes.append("RIFF");
    u32(36 + data_bytes);
    bytes.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(48000 * 2);
    u16(2);
    u16(16);
    bytes.append("data");
    u32(data_bytes);
    for (int i = 0; i < frames; ++i) u16(quint16(qint16((i % 48) * 500 - 12000)));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class ToolEngineTest : public QtFixture {};

TEST_F(ToolEngineTest, RealLibraryStartsSyncsAndShutsDown) {
    ToolContextBundle bundle(home);
    auto tool = std::make_unique<GeneratorTovraDuderevTool>(bundle.context.get());
    ASSERT_TRUE(QFileInfo::exists(tool->_engine_library_file)) << tool->_engine_library_file.toStdString();
    tool->on_load();
    ASSERT_NE(tool->engine_lib, nullptr);
    EXPECT_TRUE(bundle.lines("ERROR").isEmpty()) << bundle.lines("ERROR").join("\n").toStdString();
    EXPECT_NE(tool->engine_lib->engine_set_wire_levels_ptr, nullptr);
    EXPECT_TRUE(tool->_has_get_cpu);
    EXPECT_TRUE(tool->_has_load_sample_rooted);
    EXPECT_TRUE(tool->watchdog_timer->isActive());

    Counted::install(*tool->engine_lib);
    const QString wav = home.path() + "/later.wav";
    const Json nodes = Json::array({node_record(
        41, 122, Json::array({param(1.0, 0), param(0.2, 12), sample(wav.toStdString(), 15)}), true)});

    // The file does not exist yet: the engine refuses it on every sync (the
    // log writes the line once and counts its repeat).
    tool->_sync_cpp_graph(nodes, Json::array(), {41});
    tool->_sync_cpp_graph(nodes, Json::array(), {41});
    EXPECT_EQ(bundle.count_containing("Sample failed to load on node 41", "WARN"), 1);
    EXPECT_TRUE(wait_until([&] { return bundle.count_containing("\u2026 repeated 1 time", "WARN") == 1; }));
    EXPECT_EQ(Counted::counts()["set_param"], 2);
    EXPECT_EQ(Counted::counts()["set_poly"], 1);

    write_wav(wav);
    tool->_sync_cpp_graph(nodes, Json::array(), {41});
    tool->_sync_cpp_graph(nodes, Json::array(), {41});
    EXPECT_EQ(Counted::counts()["load_sample"], 3);
    EXPECT_EQ(bundle.count_containing("Sample failed to load on node 41", "WARN"), 1);
    EXPECT_EQ(bundle.count_containing("\u2026 repeated 1 time", "WARN"), 1);
    EXPECT_EQ(Counted::counts()["set_param"], 2);

    // A knob move reaches the engine once; the next sync does not repeat it.
    tool->_sync_cpp_param(41, 12, 0.4);
    tool->_sync_cpp_graph(Json::array({node_record(
                              41, 122, Json::array({param(1.0, 0), param(0.4, 12), sample(wav.toStdString(), 15)}),
                              true)}),
                          Json::array(), {41});
    EXPECT_EQ(Counted::counts()["set_param"], 3);

    // The engine's own warning reaches the application log.
    tool->_sync_cpp_graph(Json::array({node_record(42, 31999)}), Json::array(), {42});
    EXPECT_TRUE(wait_until([&] { return bundle.count_containing("[Engine Core] Engine: unknown module type 31999",
                                                                "WARN") == 1; }))
        << bundle.lines().join("\n").toStdString();

    tool->_sync_cpp_graph(Json::array(), Json::array(), {});
    tool->on_unload();
    EXPECT_FALSE(tool->watchdog_timer->isActive());
    const QStringList lines = bundle.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().contains("Shutdown: on_unload completed"));
    tool.reset();
}

}  // namespace
