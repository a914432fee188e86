// Loads libtovra_engine.so at run time and binds its functions by name, as
// the application does, then drives a graph through them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_test_util.h"
#include "tests/support/engine/wait.h"

namespace {

// Loads the engine shared library once for the suite and drives it through functions looked up by
// name, so a renamed export or a changed result shows up as it would for a host program. The tests
// share one library handle, and with it the engine's state, so those that build a graph clear
// their nodes before they end. A graph edit runs from the begin call through the node and wire
// calls to the publish call; scripts are compiled and streams powered after that. Log callbacks
// are plain function pointers, so what they record lives in static variables.
class EngineLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails
        // at load and not at some later call. RTLD_LOCAL keeps its symbols out of the global
        // scope, which leaves dlsym on this handle as the way in.
        handle_ = dlopen(TOVRA_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    // F must repeat the exported signature by hand: dlsym matches the name alone, so a wrong
    // parameter list still binds and then misbehaves at the call.
    template <typename F>
    static F bind(const char* name) {
        void* p = dlsym(handle_, name);
        // An ASSERT cannot be used here because it returns void from its function. A missing name
        // is recorded as a failure and comes back as a null pointer.
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }
    static void* handle_;
};

void* EngineLibrary::handle_ = nullptr;

TEST_F(EngineLibrary, ExportsTheCoreFunctionsByName) {
    const char* names[] = {
        "engine_set_logger", "engine_log", "engine_drain_rt_log", "engine_begin_graph_update", "engine_add_node",
        "engine_remove_node", "engine_clear_all_nodes", "engine_announce_wire_removal", "engine_clear_wires",
        "engine_add_wire", "engine_set_exec_order", "engine_set_node_flags", "engine_set_node_non_signal_in_mask",
        "engine_set_node_ports", "engine_mark_graph_published", "engine_lock_graph", "engine_unlock_graph",
        "engine_set_param", "engine_set_param_string", "engine_set_poly", "engine_set_max_polyphony",
        "engine_send_raw_midi", "engine_update_sequence", "engine_panic", "engine_render_canonicalize",
        "engine_set_master_volume", "engine_set_master_pan", "engine_set_bpm", "engine_get_bpm",
        "engine_set_wire_levels_ptr", "engine_transport_play", "engine_transport_rewind",
        "engine_get_transport_beat", "engine_get_transport_playing", "engine_get_cpu_load",
        "engine_get_lock_delayed_blocks", "engine_check_midi_activity", "engine_get_max_voices", "engine_set_power",
        "engine_get_factory_scan_max", "engine_get_node_flags"};
    // EXPECT lets the loop go on after a miss, so one run reports each missing name.
    for (const char* n : names) EXPECT_NE(dlsym(handle_, n), nullptr) << n;
    // Internal classes stay hidden.
    EXPECT_EQ(dlsym(handle_, "_ZN5tovra17create_tovra_nodeEi"), nullptr);
}

TEST_F(EngineLibrary, QueriesAndSettersThroughTheBoundFunctions) {
    auto get_flags = bind<int (*)(int)>("engine_get_node_flags");
    auto scan_max = bind<int (*)()>("engine_get_factory_scan_max");
    auto set_bpm = bind<void (*)(float)>("engine_set_bpm");
    auto get_bpm = bind<float (*)()>("engine_get_bpm");
    auto max_voices = bind<int (*)()>("engine_get_max_voices");
    EXPECT_EQ(get_flags(3), 9);
    EXPECT_EQ(get_flags(-1), -1);
    EXPECT_EQ(scan_max(), 1000);
    // Tempo is held to 20 to 300: 10 reads back as 20 and 500 as 300. Both limits are exact as
    // floats, so plain equality works.
    set_bpm(10.0f);
    EXPECT_EQ(get_bpm(), 20.0f);
    set_bpm(500.0f);
    EXPECT_EQ(get_bpm(), 300.0f);
    EXPECT_EQ(max_voices(), 16);
}

TEST_F(EngineLibrary, PublishesAGraphAndLogsAnUnknownType) {
    static std::string last;
    auto set_logger = bind<void (*)(void (*)(const char*, int))>("engine_set_logger");
    auto begin = bind<void (*)()>("engine_begin_graph_update");
    auto add = bind<void (*)(int, int)>("engine_add_node");
    auto ports = bind<void (*)(int, int, int)>("engine_set_node_ports");
    auto mask = bind<void (*)(int, unsigned)>("engine_set_node_non_signal_in_mask");
    auto param = bind<void (*)(int, int, float)>("engine_set_param");
    auto poly = bind<void (*)(int, int)>("engine_set_poly");
    auto clear_wires = bind<void (*)()>("engine_clear_wires");
    auto wire = bind<void (*)(int, int, int, int, int)>("engine_add_wire");
    auto order = bind<void (*)(const int*, int)>("engine_set_exec_order");
    auto published = bind<void (*)()>("engine_mark_graph_published");
    auto remove = bind<void (*)(int)>("engine_remove_node");
    auto clear_all = bind<void (*)()>("engine_clear_all_nodes");
    auto panic = bind<void (*)()>("engine_panic");
    // Without captures the lambda converts to the plain function pointer the engine takes; it can
    // still reach `last` because that is static.
    set_logger([](const char* text, int) { last = text; });
    begin();
    add(1, 0);
    ports(1, 4, 1);
    mask(1, 0xB);
    param(1, 0, 4.0f);
    poly(1, 1);
    add(2, 3);
    ports(2, 2, 0);
    // The node id is 3 and the type 7, so a "7" in the log line can come from the type but not
    // from the id.
    add(3, 7);  // no such type
    clear_wires();
    wire(1, 0, 2, 0, 0);
    // Node 3 is left out of the order because its type was refused.
    const int ids[] = {1, 2};
    order(ids, 2);
    published();
    EXPECT_NE(last.find("7"), std::string::npos) << last;
    panic();
    remove(1);
    clear_all();
    set_logger(nullptr);
}

TEST_F(EngineLibrary, MidiScriptCompileLogAndGcThroughTheBoundFunctions) {
    auto begin = bind<void (*)()>("engine_begin_graph_update");
    auto add = bind<void (*)(int, int)>("engine_add_node");
    auto published = bind<void (*)()>("engine_mark_graph_published");
    auto clear_all = bind<void (*)()>("engine_clear_all_nodes");
    auto compile = bind<int (*)(int, const char*, const char*, char*, int)>("engine_compile_midi_script");
    auto poll = bind<int (*)(int, char*, int)>("engine_poll_midi_script_log");
    auto gc = bind<void (*)(int, int)>("engine_gc_midi_script");
    begin();
    add(5, 365);
    published();
    // The preset text shows whether a call wrote to the buffer at all.
    char err[256] = "untouched";
    EXPECT_EQ(compile(99, "", "", err, sizeof err), 0);
    EXPECT_STREQ(err, "Node 99 is not a MIDI Script module");  // a failure writes its reason
    // The parameter list gives m the value 0. No block is rendered before the poll below, yet the
    // line logged by on_init is there, its two arguments joined by a space.
    EXPECT_EQ(compile(5, "m:0", "function on_init() tovra.log('ready', tovra.params.m) end", err, sizeof err), 1);
    char buf[8192];
    // The buffer is uninitialised until a poll succeeds, so the test stops here on failure. An
    // entry is one leading byte, 0 here, followed by NUL-terminated text.
    ASSERT_EQ(poll(5, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_STREQ(buf + 1, "ready 0");
    EXPECT_EQ(poll(5, nullptr, 10), 0);
    char small[8];
    // Lua's syntax message is longer than the buffer: seven characters, "[string", plus the NUL
    // fill all eight bytes.
    EXPECT_EQ(compile(5, nullptr, "x = = 1", small, sizeof small), 0);
    EXPECT_STREQ(small, "[string");
    gc(5, 64);
    // An id with no node must be tolerated; the check is simply that the call returns.
    gc(99, 64);
    EXPECT_EQ(poll(5, buf, sizeof buf), 0);
    clear_all();
}

TEST_F(EngineLibrary, DspScriptCompileThroughTheBoundFunction) {
    auto begin = bind<void (*)()>("engine_begin_graph_update");
    auto add = bind<void (*)(int, int)>("engine_add_node");
    auto published = bind<void (*)()>("engine_mark_graph_published");
    auto clear_all = bind<void (*)()>("engine_clear_all_nodes");
    using Compile = int (*)(int, const char*, const char*, const char*, const char*, char*, int);
    auto compile = bind<Compile>("engine_compile_script");
    begin();
    add(6, 360);
    add(7, 0);
    published();
    char err[256] = "untouched";
    // Neither a missing node (99) nor a node of another type (7) writes a reason here, unlike the
    // MIDI script compile, so a caller has only the 0 to go by.
    EXPECT_EQ(compile(99, "", "", "", "", err, sizeof err), 0);
    EXPECT_STREQ(err, "untouched");
    EXPECT_EQ(compile(7, "", "", "", "", err, sizeof err), 0);
    EXPECT_STREQ(err, "untouched");
    EXPECT_EQ(compile(6, "", "", "", "", err, sizeof err), 1);
    EXPECT_STREQ(err, "untouched");
    // Null sources count as empty ones, so this compiles just as the call with empty strings does.
    EXPECT_EQ(compile(6, nullptr, nullptr, nullptr, nullptr, err, sizeof err), 1);
    EXPECT_EQ(compile(6, "a:0.5,buf[8]:0", "cut:0", "a := a * 2", "out1 := a * cut + buf[1]", err, sizeof err), 1);
    EXPECT_EQ(compile(6, "", "beat:1", "", "", err, sizeof err), 0);
    EXPECT_STREQ(err, "Reserved name 'beat' (built-in variable/function) \xE2\x80\x94 rename the @param");
    EXPECT_EQ(compile(6, "", "", "", "out1 := nosuch", err, sizeof err), 0);
    // rfind with position 0 can match only at the start, so this pins the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(std::string(err).rfind("Process Error: ", 0), 0u) << err;
    // Cut to the buffer: length - 1 bytes, NUL-padded, NUL last.
    char small[6];
    // The array has six bytes but the call is told five, so the last 'x' is a guard that a write
    // past the given length would destroy.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(compile(6, "x[0]:0", "", "", "", small, 5), 0);
    EXPECT_EQ(std::string(small, 5), std::string("Arra\0", 5));
    EXPECT_EQ(small[5], 'x');
    clear_all();
    // The voice sets of the removed node go with the next compile call.
    EXPECT_EQ(compile(6, "", "", "", "", err, sizeof err), 0);
}

// The engine loads libcurl when its first stream starts, not with itself; the
// stream then plays through the library loaded that way.
TEST_F(EngineLibrary, LibcurlLoadsWhenTheFirstStreamStarts) {
    namespace media = tovra::test::stream_media;
    media::HttpServer server;
    if (!server.ok()) GTEST_SKIP() << "no local HTTP server (python3)";
    const std::string tone = media::stereo_mp3();
    ASSERT_FALSE(tone.empty()) << "sox and lame encode the test tone";
    server.put_file("tone.mp3", tone);
    auto loaded = [] {
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking
        // does not load it. A handle found this way adds a reference, which dlclose gives back.
        void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    };
    // This holds only while nothing else in the process, the test program included, has brought
    // libcurl in.
    ASSERT_FALSE(loaded()) << "loading the engine loaded libcurl";

    // The logger may run on another thread while the test polls `has`, so both take this mutex
    // around `lines`.
    static std::mutex mutex;
    static std::vector<std::string> lines;
    auto has = [](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    };
    auto set_logger = bind<void (*)(void (*)(const char*, int))>("engine_set_logger");
    auto begin = bind<void (*)()>("engine_begin_graph_update");
    auto add = bind<void (*)(int, int)>("engine_add_node");
    auto published = bind<void (*)()>("engine_mark_graph_published");
    auto clear_all = bind<void (*)()>("engine_clear_all_nodes");
    auto param_string = bind<void (*)(int, int, const char*)>("engine_set_param_string");
    auto power = bind<int (*)(int, int)>("engine_stream_set_power");
    set_logger([](const char* text, int) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(text);
    });
    begin();
    add(1, 900);  // Audio Stream In
    published();
    EXPECT_FALSE(loaded()) << "a stream that is not powered loaded libcurl";
    param_string(1, 1, server.url("tone.mp3").c_str());
    // The URL is set before power goes on, so the stream has an address when it starts. 0 means
    // success; stopping on anything else avoids a pointless wait for the connection.
    ASSERT_EQ(power(1, 1), 0);
    EXPECT_TRUE(tovra::test::wait_for([&] { return has("Audio Stream In: connected."); }, 10000));
    EXPECT_TRUE(has("Audio Stream In: connecting to " + server.url("tone.mp3")));
    EXPECT_TRUE(loaded());
    // Power goes off and the node is removed while the logger is still attached, so lines logged
    // on the way down are still collected.
    power(1, 0);
    clear_all();
    set_logger(nullptr);
}

}  // namespace
