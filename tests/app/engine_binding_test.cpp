// Binding the engine library by name: the real library, a partial stand-in
// that exports only some functions, and a library that cannot be opened.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/tool_ui_tick.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using duderev::EngineLibrary;

namespace {

// Pairs an exported name with a reader for the matching EngineLibrary field. The reader returns
// void*, so functions of different signatures fit in one table and can be compared with null or
// with a dlsym result.
struct Entry {
    const char* name;
    std::function<void*(const EngineLibrary&)> get;
};

// The argument is used both as text and as member name, so the two cannot drift apart. The lambda
// captures nothing and takes the library as its parameter, which lets one table serve every
// library a test opens.
#define ENTRY(fn) Entry{#fn, [](const EngineLibrary& l) { return reinterpret_cast<void*>(l.fn); }}

// Every function the application binds, by name.
const std::vector<Entry>& all_entries() {
    // Built once, on the first call, and then shared by reference. The checks below loop over this
    // table, so a newly bound function is covered only after it gets an entry here.
    static const std::vector<Entry> entries = {
        ENTRY(engine_set_logger), ENTRY(engine_init), ENTRY(engine_drain_rt_log), ENTRY(engine_set_power),
        ENTRY(engine_panic), ENTRY(engine_get_cpu_load), ENTRY(engine_begin_graph_update),
        ENTRY(engine_mark_graph_published), ENTRY(engine_add_node), ENTRY(engine_remove_node),
        ENTRY(engine_clear_all_nodes), ENTRY(engine_set_node_ports), ENTRY(engine_set_node_non_signal_in_mask),
        ENTRY(engine_set_node_flags), ENTRY(engine_add_wire), ENTRY(engine_clear_wires),
        ENTRY(engine_announce_wire_removal), ENTRY(engine_set_exec_order), ENTRY(engine_set_param),
        ENTRY(engine_set_param_string), ENTRY(engine_set_poly), ENTRY(engine_set_max_polyphony),
        ENTRY(engine_get_max_voices), ENTRY(engine_update_sequence), ENTRY(engine_send_raw_midi),
        ENTRY(engine_set_master_volume), ENTRY(engine_set_bpm), ENTRY(engine_get_bpm), ENTRY(engine_set_wire_levels_ptr),
        ENTRY(engine_transport_play), ENTRY(engine_transport_rewind),
        ENTRY(engine_get_transport_beat), ENTRY(engine_get_transport_playing), ENTRY(engine_get_audio_output_count),
        ENTRY(engine_get_audio_output_name), ENTRY(engine_start_audio), ENTRY(engine_stop_audio),
        ENTRY(engine_get_midi_input_count), ENTRY(engine_get_midi_input_name), ENTRY(engine_set_node_midi_port),
        ENTRY(engine_close_midi_input), ENTRY(engine_get_midi_output_count), ENTRY(engine_get_midi_output_name),
        ENTRY(engine_set_node_midi_output_port), ENTRY(engine_close_midi_output), ENTRY(engine_set_resource_path),
        ENTRY(engine_load_sample), ENTRY(engine_load_sample_rooted), ENTRY(engine_evict_unused_samples),
        ENTRY(engine_get_stream_connected), ENTRY(engine_stream_set_power), ENTRY(engine_rtl_set_power),
        ENTRY(engine_rtl_get_connected), ENTRY(engine_rtl_get_powered), ENTRY(engine_rtl_get_center_freq),
        ENTRY(engine_rtl_get_bandwidth), ENTRY(engine_rtl_resolve_source), ENTRY(engine_recording_set_record),
        ENTRY(engine_recording_get_state), ENTRY(engine_recording_set_target), ENTRY(engine_get_vu),
        ENTRY(engine_get_scope), ENTRY(engine_get_probe_values), ENTRY(engine_get_range_analyzer),
        ENTRY(engine_get_pulse_sniffer), ENTRY(engine_get_tuner_freq), ENTRY(engine_get_seq_ui_state),
        ENTRY(engine_get_rava_state), ENTRY(engine_get_spectrum), ENTRY(engine_get_stripchart),
        ENTRY(engine_get_goniometer), ENTRY(engine_get_wavetable), ENTRY(engine_tlwt_export),
        ENTRY(engine_get_sample), ENTRY(engine_get_monitor_events), ENTRY(engine_get_osc_monitor_events),
        ENTRY(engine_osc_sync), ENTRY(engine_osc_housekeeping), ENTRY(engine_compile_script),
        ENTRY(engine_compile_midi_script), ENTRY(engine_start_ipc_server), ENTRY(engine_stop_ipc_server),
        ENTRY(engine_shutdown_ipc_memory), ENTRY(engine_set_daw_mode), ENTRY(engine_get_ipc_heartbeat),
        ENTRY(engine_get_render_state), ENTRY(engine_publish_slot_name), ENTRY(engine_clear_slot_name),
        ENTRY(engine_publish_finish), ENTRY(engine_publish_param_value), ENTRY(engine_set_slot_target),
        ENTRY(engine_clear_slot_target), ENTRY(engine_drain_applied_automation),
        ENTRY(engine_set_slot_user_grabbed),
    };
    return entries;
}

// A field that is not null counts as bound. Returning a set makes comparisons independent of the
// table order and lets a failed check print the whole difference.
std::set<std::string> bound_names(const EngineLibrary& lib) {
    std::set<std::string> names;
    for (const Entry& e : all_entries())
        if (e.get(lib)) names.insert(e.name);
    return names;
}

// The feature flags the tool carries, on a stand-in.
struct FlagHolder {
    // The flags start as true, so a false seen later must have been written by
    // apply_engine_feature_flags and cannot be a leftover initial value.
    bool _has_get_cpu = true, _has_get_vu = true, _has_get_scope = true, _has_get_probe = true,
         _has_get_range = true, _has_get_pulse = true, _has_get_tuner = true, _has_get_seq_ui_state = true,
         _has_rava_state = true, _has_get_spectrum = true, _has_rtl_center_freq = true,
         _has_rtl_bandwidth = true, _has_get_stripchart = true, _has_get_goniometer = true,
         _has_rtl_resolve_source = true, _has_load_sample_rooted = true, _has_evict_unused_samples = true,
         _has_get_max_voices = true, _has_get_sample = true;
};

// Reaches the stub's own helper functions, for which EngineLibrary has no fields. The caller
// supplies the signature and nothing verifies it. A name that is not exported yields a null
// pointer, so the result may be called only for names the opened library has.
template <typename Fn>
Fn probe(const EngineLibrary& lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib.handle, name));
}

}  // namespace

// The comparison works in both directions: an exported function must be bound to exactly its
// symbol, and one that is not exported must leave its field null.
TEST(EngineBinding, BoundMeansExportedForRealAndPartialLibraries) {
    for (const char* path : {TOVRA_ENGINE_LIBRARY_PATH, TOVRA_ENGINE_STUB_PATH}) {
        SCOPED_TRACE(path);
        auto lib = EngineLibrary::load(QString::fromUtf8(path));
        ASSERT_NE(lib->handle, nullptr);
        EXPECT_EQ(lib->path, QString::fromUtf8(path));
        lib->bind_all();
        // bind_all leaves this entry out. Without binding it by hand, its field would stay null
        // and differ from the symbol found by dlsym.
        lib->_bind_engine_func("engine_set_wire_levels_ptr", lib->engine_set_wire_levels_ptr);
        for (const Entry& e : all_entries()) {
            // dlsym returns null for an absent name, so one equality check covers both the bound
            // and the unbound case.
            void* exported = dlsym(lib->handle, e.name);
            EXPECT_EQ(e.get(*lib), exported) << e.name;
        }
    }
}

TEST(EngineBinding, RealLibraryBindsEverythingItExports) {
    auto lib = EngineLibrary::load(QString::fromUtf8(TOVRA_ENGINE_LIBRARY_PATH));
    lib->bind_all();
    std::set<std::string> unbound;
    for (const Entry& e : all_entries())
        if (!e.get(*lib)) unbound.insert(e.name);
    // The wire-level entry is bound only by the registration.
    EXPECT_EQ(unbound, (std::set<std::string>{"engine_set_wire_levels_ptr"}));

    // Calls go through the typed entries.
    lib->engine_set_bpm(133.5f);
    // Reading back the value just set takes a float through both typed pointers. A wrong signature
    // on either side would be likely to spoil the 133.5.
    EXPECT_FLOAT_EQ(lib->engine_get_bpm(), 133.5f);
    // The tempo belongs to the loaded library, and opening the same library again in one process
    // gives the same instance, so the test does not leave 133.5 behind.
    lib->engine_set_bpm(120.0f);
    char name[duderev::ENGINE_NAME_BUFFER] = {};
    // A machine without audio outputs has no name at index 0, so the name check is then skipped.
    if (lib->engine_get_audio_output_count() > 0) {
        lib->engine_get_audio_output_name(0, name, sizeof name);
        EXPECT_FALSE(duderev::engine_text(name, sizeof name).isEmpty());
    }
}

TEST(EngineBinding, PartialLibraryBindsOnlyItsExports) {
    auto lib = EngineLibrary::load(QString::fromUtf8(TOVRA_ENGINE_STUB_PATH));
    lib->bind_all();
    // Comparing whole sets catches an extra binding as well as a missing one. The stub also
    // exports the wire-level function, as the registration test shows, but bind_all does not bind
    // it, so it is absent from these eight names.
    EXPECT_EQ(bound_names(*lib),
              (std::set<std::string>{"engine_get_cpu_load", "engine_set_power", "engine_panic", "engine_add_node",
                                     "engine_set_param", "engine_publish_slot_name", "engine_get_ipc_heartbeat",
                                     "engine_get_scope"}));
    // Calling the function shows that the pointer really leads into the stub, which answers with a
    // fixed 0.25.
    EXPECT_FLOAT_EQ(lib->engine_get_cpu_load(), 0.25f);

    FlagHolder flags;
    // Each checked flag follows its function: the stub exports the CPU load and scope functions,
    // so those two stay true, while the flags for functions it lacks drop to false.
    duderev::apply_engine_feature_flags(flags, lib.get());
    EXPECT_TRUE(flags._has_get_cpu);
    EXPECT_TRUE(flags._has_get_scope);
    EXPECT_FALSE(flags._has_get_vu);
    EXPECT_FALSE(flags._has_get_tuner);
    EXPECT_FALSE(flags._has_get_probe);
    EXPECT_FALSE(flags._has_get_sample);
    EXPECT_FALSE(flags._has_load_sample_rooted);

    // A null library is accepted and counts as having no functions. The two flags checked here are
    // the ones that had just stayed true, so this call must have cleared them.
    duderev::apply_engine_feature_flags(flags, nullptr);
    EXPECT_FALSE(flags._has_get_cpu);
    EXPECT_FALSE(flags._has_get_scope);
}

TEST(EngineBinding, GroupsBindInStartUpOrder) {
    auto lib = EngineLibrary::load(QString::fromUtf8(TOVRA_ENGINE_LIBRARY_PATH));
    // One stage of start-up: run binds a group, then the first list must be bound and the second
    // must still be null. The second list catches a group that binds too much too early.
    struct Step {
        std::function<void()> run;
        std::vector<const char*> now_bound;
        std::vector<const char*> still_unbound;
    };
    // The steps share one library and must run in this order, because bindings accumulate. For
    // example, engine_set_param_string is still null after the second group and is bound by the
    // third, while engine_get_cpu_load stays null through the first three steps.
    const std::vector<Step> steps = {
        {[&] { lib->bind_first_group(); },
         {"engine_set_param", "engine_add_wire", "engine_get_transport_beat", "engine_compile_script"},
         {"engine_start_audio", "engine_set_power", "engine_set_logger", "engine_get_cpu_load", "engine_set_bpm"}},
        {[&] { lib->bind_second_group(); },
         {"engine_start_audio", "engine_set_power", "engine_publish_param_value", "engine_drain_rt_log"},
         {"engine_set_logger", "engine_init", "engine_get_cpu_load", "engine_set_param_string"}},
        {[&] { lib->bind_logger_and_init(); }, {"engine_set_logger", "engine_init"},
         {"engine_get_cpu_load", "engine_get_sample", "engine_get_audio_output_count"}},
        {[&] { lib->bind_third_group(); },
         {"engine_get_cpu_load", "engine_get_sample", "engine_get_audio_output_count", "engine_set_param_string",
          "engine_osc_housekeeping", "engine_send_raw_midi"},
         {}},
    };
    for (const Step& step : steps) {
        step.run();
        // The names are collected afresh after each step, since the fields have changed since the
        // previous one.
        const auto bound = bound_names(*lib);
        for (const char* n : step.now_bound) EXPECT_TRUE(bound.count(n)) << n;
        for (const char* n : step.still_unbound) EXPECT_FALSE(bound.count(n)) << n;
    }
    // The wire-level registration is its own step, outside every group.
    EXPECT_EQ(lib->engine_set_wire_levels_ptr, nullptr);
}

TEST(EngineBinding, LoadFailuresThrowWithTheLoadersReason) {
    QTemporaryDir dir;
    const QString not_a_library = dir.filePath("libtovra_engine.so");
    {
        // The inner block closes the file before load is called, so the text has been flushed to
        // disk by then.
        QFile f(not_a_library);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is no shared object\n");
    }
    // Two different failures are tried: a path that does not exist, and a file that exists but is
    // not a shared object. Both file names are the same, so one check on the message serves both.
    for (const QString& path : {dir.filePath("missing/libtovra_engine.so"), not_a_library}) {
        SCOPED_TRACE(path.toStdString());
        try {
            // load reports failure by throwing, not by returning a null library, so reaching the
            // next line fails the test. An exception of another type is not caught here and fails
            // it too.
            EngineLibrary::load(path);
            FAIL() << "load succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("libtovra_engine.so"), std::string::npos) << e.what();
        }
    }
}

TEST(EngineBinding, WireLevelsAreRegisteredOnceAndSharedWithTheEngine) {
    auto lib = EngineLibrary::load(QString::fromUtf8(TOVRA_ENGINE_STUB_PATH));
    std::unique_ptr<std::atomic<float>[]> levels(new std::atomic<float>[duderev::WIRE_LEVEL_COUNT]);
    // Before C++20, new leaves the atomics without a defined value, so each one is stored
    // explicitly. The later check that slot 4 is still 0 depends on this.
    for (int i = 0; i < duderev::WIRE_LEVEL_COUNT; ++i) levels[i].store(0.0f, std::memory_order_relaxed);

    // The counter lives in the stub, which other tests of this program may have loaded and
    // registered with already. Only the difference from this starting value is meaningful.
    const int before = probe<int (*)()>(*lib, "stub_wire_level_registrations")();
    ASSERT_TRUE(duderev::register_wire_levels(*lib, levels.get()));
    EXPECT_EQ(probe<int (*)()>(*lib, "stub_wire_level_registrations")(), before + 1);
    // The stub hands back a plain float pointer, so the address of the atomic array is cast to the
    // same type. Equal addresses mean that the array is shared, not copied.
    EXPECT_EQ(probe<float* (*)()>(*lib, "stub_wire_levels")(), reinterpret_cast<float*>(levels.get()));

    // What the engine writes shows up in the application's array.
    probe<void (*)(int, float)>(*lib, "stub_raise_wire_level")(8191, 0.75f);
    probe<void (*)(int, float)>(*lib, "stub_raise_wire_level")(3, 0.5f);
    // A high and a low index are raised. Slot 4, next to the raised slot 3, must stay at 0, so a
    // write that lands one place off is noticed.
    EXPECT_FLOAT_EQ(levels[8191].load(std::memory_order_relaxed), 0.75f);
    EXPECT_FLOAT_EQ(levels[3].load(std::memory_order_relaxed), 0.5f);
    EXPECT_FLOAT_EQ(levels[4].load(std::memory_order_relaxed), 0.0f);

    // Binding the other groups never registers the array again.
    lib->bind_all();
    EXPECT_EQ(probe<int (*)()>(*lib, "stub_wire_level_registrations")(), before + 1);

    // A library without the function never receives the array.
    EngineLibrary none;
    // A default-constructed EngineLibrary has this pointer null. The registration then returns
    // false instead of calling through it, and it does not try to fill the field in.
    EXPECT_FALSE(duderev::register_wire_levels(none, levels.get()));
    EXPECT_EQ(none.engine_set_wire_levels_ptr, nullptr);
}

TEST(EngineBinding, HostAutomationWarningsNameEachMissingFunction) {
    // The expected texts are compared in full. fromUtf8 is needed because the dash in the literal
    // takes several bytes in UTF-8.
    const QString value_line = QString::fromUtf8(
        "Host-automation value publishing: NOT BOUND. engine_publish_param_value missing from engine library "
        "\u2014 rebuild required for knob changes to reach the DAW.");
    const QString slot_line = QString::fromUtf8(
        "Host-automation slot publishing: NOT BOUND. engine_publish_slot_name missing from engine library "
        "\u2014 rebuild required for slot names to reach the DAW.");

    auto real = EngineLibrary::load(QString::fromUtf8(TOVRA_ENGINE_LIBRARY_PATH));
    real->bind_all();
    auto stub = EngineLibrary::load(QString::fromUtf8(TOVRA_ENGINE_STUB_PATH));
    stub->bind_all();
    // A library object that was never loaded has no functions bound, so it stands for one that
    // lacks both publishing functions.
    EngineLibrary empty;

    struct Case {
        const char* label;
        // Borrowed pointer: the three libraries are locals of this test and outlive the table of
        // cases.
        const EngineLibrary* lib;
        QStringList expected;
    };
    // The stub exports engine_publish_slot_name but not engine_publish_param_value, so it yields
    // just the value line. With both absent the list comparison also fixes the order: value first,
    // then slot.
    const std::vector<Case> cases = {
        {"everything exported", real.get(), {}},
        {"value publishing missing", stub.get(), {value_line}},
        {"both missing", &empty, {value_line, slot_line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(duderev::host_automation_warnings(*c.lib), c.expected);
    }
}

TEST(EngineBinding, NameBuffersDecodeUpToTheFirstNul) {
    struct Case {
        QByteArray bytes;
        QString expected;
    };
    // Explicit lengths keep bytes that the plain constructor would cut at the first NUL: 12 for
    // "Jack: system", 1 for the NUL and 7 for "garbage" make 20. Without a NUL the size alone ends
    // the text. The five bytes of the third case decode to four characters, the invalid byte 0xff
    // becomes U+FFFD, and a leading NUL gives an empty string.
    const std::vector<Case> cases = {
        {QByteArray("Jack: system\0garbage", 20), QStringLiteral("Jack: system")},
        {QByteArray("no terminator"), QStringLiteral("no terminator")},
        {QByteArray("Caf\xc3\xa9", 5), QString::fromUtf8("Caf\xc3\xa9")},
        {QByteArray("bad \xff byte"), QString::fromUtf8("bad \xef\xbf\xbd byte")},
        {QByteArray("\0abc", 4), QString()},
    };
    for (const Case& c : cases) {
        // The bytes are reported in hex on failure, because some cases contain a NUL or invalid
        // UTF-8 and would not print properly.
        EXPECT_EQ(duderev::engine_text(c.bytes.constData(), c.bytes.size()), c.expected) << c.bytes.toHex().constData();
    }
    // A null buffer gives an empty string even with a length of 10, so the pointer is tested
    // before anything is read. A length of 0 gives the same result for a valid pointer.
    EXPECT_EQ(duderev::engine_text(nullptr, 10), QString());
    EXPECT_EQ(duderev::engine_text("abc", 0), QString());
}

// The tool started on the partial library: one warning for the missing
// value publishing, the array registered once, and only the features of the
// missing functions off.
class PartialEngineStartUp : public duderev::test::QtFixture {};

TEST_F(PartialEngineStartUp, WarnsOnceAndDisablesOnlyTheMissingFeatures) {
    using namespace duderev;
    // Declared before the tool, which receives a raw pointer to the context. Reverse destruction
    // then removes the tool first.
    test::ToolContextBundle bundle(home);
    auto tool = std::make_unique<GeneratorTovraDuderevTool>(bundle.context.get());
    // The path must be set before on_load, which opens the library and does the binding and the
    // registration checked below.
    tool->_engine_library_file = QString::fromUtf8(TOVRA_ENGINE_STUB_PATH);
    // The stub may already be loaded by another test of this program: count from here.
    auto before = EngineLibrary::load(tool->_engine_library_file);
    // This second opening refers to the same loaded stub that the tool will use, so the count read
    // here can be compared with the one read later through the tool's own library.
    const int registrations = probe<int (*)()>(*before, "stub_wire_level_registrations")();
    tool->on_load();
    ASSERT_NE(tool->engine_lib, nullptr);

    // The stub has the slot function, so only the value warning may appear, and only once. Missing
    // functions are not treated as a failure of the engine as a whole, hence no error line.
    EXPECT_EQ(bundle.count_containing("Host-automation value publishing: NOT BOUND", "WARN"), 1);
    EXPECT_EQ(bundle.count_containing("Host-automation slot publishing", "WARN"), 0);
    EXPECT_EQ(bundle.count_containing("Engine Core failure", "ERROR"), 0);

    EXPECT_EQ(probe<float* (*)()>(*tool->engine_lib, "stub_wire_levels")(), reinterpret_cast<float*>(tool->_wire_levels.get()));
    // Exactly one more registration: start-up must register the array, and binding the groups must
    // not repeat it.
    EXPECT_EQ(probe<int (*)()>(*tool->engine_lib, "stub_wire_level_registrations")(), registrations + 1);
    EXPECT_TRUE(tool->_has_get_cpu);
    EXPECT_TRUE(tool->_has_get_scope);
    EXPECT_FALSE(tool->_has_get_vu);
    EXPECT_FALSE(tool->_has_get_tuner);
    EXPECT_FALSE(tool->_has_get_seq_ui_state);

    // The engine switch and the UI tick run on what exists and skip the rest.
    auto* display = tool->canvas->add_node("Spectral Display", 100, 100);
    ASSERT_NE(display, nullptr);
    display->control_named("Display")->update_value_external(2.0);
    tool->toolbar->set_engine_state(true);
    // With a display node in the canvas and the engine switched on, each tick has to pass over the
    // absent functions. A call through a null pointer would crash the test here.
    for (int i = 0; i < 4; ++i) tool->ui_tick->_ui_tick();
    tool->toolbar->set_engine_state(false);
    bundle.context->set_setting("audio_device_name", "Anything");
    tool->_toggle_engine(true);  // no engine_start_audio: nothing starts
    // A start that cannot happen must leave the tool's state and the button agreeing that the
    // engine is off, although true was requested.
    EXPECT_FALSE(tool->_is_playing);
    EXPECT_FALSE(tool->toolbar->engine_btn->isChecked());
    // The stub is asked too, so that the library's own state is checked and not just the tool's
    // view of it.
    EXPECT_EQ(probe<int (*)()>(*tool->engine_lib, "stub_power")(), 0);
    tool->on_unload();
}
