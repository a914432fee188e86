// The built LV2 bundle in a small liblilv host: 256-frame blocks against the
// engine run by the driver program. The host counts heap allocations made
// inside run(); the plug-in must make none.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test_support.h"
#include "uris.h"

extern "C" {
// The C library's own entry points. The replacements below pass every request on to them, so the
// memory can still be released with the ordinary free().
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

// Heap allocations of the thread that runs the plug-in while it is inside run().
static __thread int t_counting = 0;
// Atomic because any thread may enter the replacements, while the flag that switches counting on
// belongs to one thread alone.
static std::atomic<long> g_run_allocations{0};

void* malloc(size_t n) {
    // The replacement must not allocate by itself, or it would call itself again; a plain
    // thread-local int and an atomic add need no heap.
    if (t_counting) g_run_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    if (t_counting) g_run_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    if (t_counting) g_run_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

using namespace sorvanta::test;
using namespace sorvanta::lv2;

namespace {

constexpr int kFrames = 256;
constexpr double kRate = 48000.0;
constexpr int kSlots = 512;

// The host's URID map.
struct UridMap {
    std::mutex mutex;
    std::map<std::string, LV2_URID> ids;
    // The map hands out this object's address as its handle, so a UridMap must stay where it was
    // built.
    LV2_URID_Map map{this, &UridMap::map_uri};
    static LV2_URID map_uri(LV2_URID_Map_Handle h, const char* uri) {
        auto* self = static_cast<UridMap*>(h);
        // The lock covers the lookup and the insertion together, so two threads asking for the
        // same new URI get the same number.
        std::lock_guard<std::mutex> lock(self->mutex);
        auto it = self->ids.find(uri);
        if (it != self->ids.end()) return it->second;
        // Numbers start at 1, since LV2 reserves 0 for "no URID": the first URI gets 1, the second
        // 2. A new entry allocates, so mapping a new URI inside run() on the host thread shows up
        // in the allocation count.
        const LV2_URID id = static_cast<LV2_URID>(self->ids.size() + 1);
        self->ids.emplace(uri, id);
        return id;
    }
    LV2_URID operator()(const char* uri) { return map_uri(this, uri); }
};

UridMap& urids() {
    // One map serves all instances and the test code, so a number means the same URI everywhere in
    // the process.
    static UridMap m;
    return m;
}

struct World {
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;
    World() {
        // Lilv wants the bundle's URI with its trailing slash. Loading just this bundle keeps an
        // installed copy elsewhere from being tested instead.
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, SORVANTA_BUNDLE_DIR "/");
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world, SORVANTA_BRIDGE_URI);
        // The plugin belongs to the world and is not freed separately. It is null when the bundle
        // does not describe this URI, which the fixture's SetUp checks.
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~World() { lilv_world_free(world); }
};

World& world() {
    static World w;
    return w;
}

const std::string& runtime_dir() {
    // The initialiser runs once, on the first call, so all tests share one directory. It also sets
    // the environment, and SetUp therefore calls it before an instance or an engine is created.
    static const std::string dir = [] {
        const std::string d = tovra::test::make_runtime_dir("plugin_lv2");
        ::setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        const std::string state = d + "/state";
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        return d;
    }();
    return dir;
}

// One plug-in instance with every port connected.
class Plugin {
public:
    Plugin() {
        // Static, so the feature and its list outlive every instance; the list ends with a null
        // pointer.
        static const LV2_Feature map_feature{LV2_URID__map, &urids().map};
        static const LV2_Feature* features[] = {&map_feature, nullptr};
        instance_ = lilv_plugin_instantiate(world().plugin, kRate, features);
        if (!instance_) return;
        lv2_atom_forge_init(&forge_, &urids().map);
        // The plug-in keeps these addresses and works in the member arrays directly, so a Plugin
        // must not be moved or copied while the instance exists.
        lilv_instance_connect_port(instance_, kOutLeft, left_);
        lilv_instance_connect_port(instance_, kOutRight, right_);
        lilv_instance_connect_port(instance_, kControl, control_);
        lilv_instance_connect_port(instance_, kNotify, notify_);
        lilv_instance_connect_port(instance_, kFreeWheel, &free_wheel);
        lilv_instance_connect_port(instance_, kLatency, &latency);
        lilv_instance_connect_port(instance_, kState, &state);
        for (int i = 0; i < kSlots; ++i) {
            // 0.5 is the default that the bundle gives the slot ports, so an untouched slot stands
            // at its default.
            slots[i] = 0.5f;
            lilv_instance_connect_port(instance_, kFirstSlot + static_cast<uint32_t>(i), &slots[i]);
        }
        lilv_instance_activate(instance_);
        // Opens the event sequence for the first block, so midi() and command() can be used before
        // the first run().
        begin_control();
    }
    ~Plugin() {
        if (!instance_) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    bool ok() const { return instance_ != nullptr; }

    // Events for the next block.
    void midi(int64_t frame, const std::vector<uint8_t>& msg) {
        // A sequence is read in time order, so add events with rising frames, each below 256. The
        // forge writes the time, then the atom's size and type, then the bytes, and the final
        // write pads to eight bytes.
        lv2_atom_forge_frame_time(&forge_, frame);
        lv2_atom_forge_atom(&forge_, static_cast<uint32_t>(msg.size()), urids()(LV2_MIDI__MidiEvent));
        lv2_atom_forge_write(&forge_, msg.data(), static_cast<uint32_t>(msg.size()));
    }
    void command(const char* type_uri) {
        // The command is an object without properties; its type alone says what is asked. It is
        // stamped with frame 0 and so belongs before later events of the same block.
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_frame_time(&forge_, 0);
        lv2_atom_forge_object(&forge_, &frame, 0, urids()(type_uri));
        lv2_atom_forge_pop(&forge_, &frame);
    }

    // One block; its output is appended to `left` (and `right`).
    void run() {
        // Closes the sequence opened by begin_control(). From here until the next begin_control()
        // no event may be added.
        lv2_atom_forge_pop(&forge_, &seq_frame_);
        notify_[0] = 0;
        auto* notify = reinterpret_cast<LV2_Atom_Sequence*>(notify_);
        // An output atom port starts out as a chunk whose size is the room available: 4096 x 8 - 8
        // = 32760 bytes. The plug-in replaces this header with its sequence, so it has to be set
        // again before each block.
        notify->atom.size = sizeof notify_ - sizeof(LV2_Atom);
        notify->atom.type = urids()(LV2_ATOM__Chunk);
        // Counting covers the plug-in's call alone, so the growing vectors below are left out. The
        // flag is thread-local, so work on the plug-in's other threads is left out too.
        t_counting = 1;
        lilv_instance_run(instance_, kFrames);
        t_counting = 0;
        left.insert(left.end(), left_, left_ + kFrames);
        right.insert(right.end(), right_, right_ + kFrames);
        // The notify buffer is reused by the next block, so its events are copied out now.
        read_notify();
        begin_control();
    }
    void run(int blocks) {
        // These blocks follow each other without a pause, faster than real time; run_together()
        // adds the pacing.
        for (int i = 0; i < blocks; ++i) run();
    }
    std::vector<float> take() {
        // The right channel is dropped as well, so both recordings start again at the same block.
        std::vector<float> v;
        v.swap(left);
        right.clear();
        return v;
    }

    // The outputs start at -1, which none of the tests expects, so an expected value shows that
    // the plug-in wrote the port.
    float free_wheel = 0.0f, latency = -1.0f, state = -1.0f;
    float slots[kSlots];
    std::vector<float> left, right;
    std::vector<std::pair<LV2_URID, float>> sets;  // patch:Set events seen on notify

private:
    void begin_control() {
        // Points the forge back at the start of the buffer, which discards the events of the block
        // just run. The unit 0 makes the time stamps count frames.
        lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(control_), sizeof control_);
        lv2_atom_forge_sequence_head(&forge_, &seq_frame_, 0);
    }
    void read_notify() {
        const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(notify_);
        const LV2_URID object = urids()(LV2_ATOM__Object), set = urids()(LV2_PATCH__Set);
        LV2_ATOM_SEQUENCE_FOREACH(seq, ev) {
            if (ev->body.type != object) continue;
            const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
            if (obj->body.otype != set) continue;
            const LV2_Atom *property = nullptr, *value = nullptr;
            // The list of wanted keys ends with 0. A key that the object lacks leaves its pointer
            // null, and such an event is skipped.
            lv2_atom_object_get(obj, urids()(LV2_PATCH__property), &property, urids()(LV2_PATCH__value), &value, 0);
            if (property && value)
                sets.emplace_back(reinterpret_cast<const LV2_Atom_URID*>(property)->body,
                                  reinterpret_cast<const LV2_Atom_Float*>(value)->body);
        }
    }

    LilvInstance* instance_ = nullptr;
    LV2_Atom_Forge forge_{};
    // The forge keeps a pointer to this frame from begin_control() until run() pops it, so it is a
    // member and not a local.
    LV2_Atom_Forge_Frame seq_frame_{};
    float left_[kFrames] = {}, right_[kFrames] = {};
    // Atoms need 64-bit alignment, which is why the buffers are arrays of 64-bit words: 8192 bytes
    // in and 32768 bytes out.
    alignas(8) uint64_t control_[1024] = {};
    alignas(8) uint64_t notify_[4096] = {};
};

class BridgeLv2 : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_dir();
        ASSERT_NE(world().plugin, nullptr) << "bundle not found in " SORVANTA_BUNDLE_DIR;
        // The counter is shared by the whole program, so each test starts from zero and TearDown
        // judges that test alone.
        g_run_allocations.store(0);
    }
    void TearDown() override { EXPECT_EQ(g_run_allocations.load(), 0) << "heap allocations inside run()"; }
    // A test calls this itself, because some of them need a time without the engine first. The
    // driver is a fixture member and so outlives the Plugin objects, which are locals of the test
    // body.
    void start_engine() { engine_ = std::make_unique<EngineDriver>(runtime_dir()); }
    std::unique_ptr<EngineDriver> engine_;
};

TEST(BridgeLv2Host, TheAllocationCounterSeesTheHeap) {
    // Without this check a replacement that was never linked in would let every "no allocations"
    // test pass. The vector object and its 100 integers both come from the heap, and the exchange
    // resets the count.
    t_counting = 1;
    auto* v = new std::vector<int>(100);
    t_counting = 0;
    EXPECT_GE(g_run_allocations.exchange(0), 1);
    delete v;
}

TEST_F(BridgeLv2, DescribesAnInstrumentWithTwoOutputsAnd512Slots) {
    const LilvPlugin* p = world().plugin;
    LilvNode* name = lilv_plugin_get_name(p);
    EXPECT_STREQ(lilv_node_as_string(name), "SorvantaBridge");
    lilv_node_free(name);
    LilvNode* author = lilv_plugin_get_author_name(p);
    ASSERT_NE(author, nullptr);
    EXPECT_STREQ(lilv_node_as_string(author), "Tovra Lorvi");
    lilv_node_free(author);
    LilvNode* rdf_type = lilv_new_uri(world().world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    LilvNode* instrument = lilv_new_uri(world().world, LV2_CORE__InstrumentPlugin);
    // Asks whether the bundle states this exact triple: the plug-in's URI, rdf:type, the
    // instrument class.
    EXPECT_TRUE(lilv_world_ask(world().world, lilv_plugin_get_uri(p), rdf_type, instrument));
    lilv_node_free(rdf_type);
    lilv_node_free(instrument);
    LilvNode* audio = lilv_new_uri(world().world, LV2_CORE__AudioPort);
    LilvNode* input = lilv_new_uri(world().world, LV2_CORE__InputPort);
    LilvNode* output = lilv_new_uri(world().world, LV2_CORE__OutputPort);
    LilvNode* control = lilv_new_uri(world().world, LV2_CORE__ControlPort);
    // The class list ends with a null pointer, and a port counts only if it belongs to all the
    // classes named.
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, audio, output, nullptr), 2u);
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, audio, input, nullptr), 0u);
    EXPECT_EQ(lilv_plugin_get_num_ports_of_class(p, control, input, nullptr), 513u);  // slots and free-wheeling
    EXPECT_EQ(lilv_plugin_get_latency_port_index(p), static_cast<uint32_t>(kLatency));
    // The first, an early and the last slot stand for all 512; slot 7 must be named "Slot 0007".
    for (int slot : {0, 7, 511}) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, kFirstSlot + static_cast<uint32_t>(slot));
        LilvNode* pname = lilv_port_get_name(p, port);
        char want[16];
        std::snprintf(want, sizeof want, "Slot %04d", slot);
        EXPECT_STREQ(lilv_node_as_string(pname), want);
        lilv_node_free(pname);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        // Lilv returns three new nodes here, which the caller frees; the port itself belongs to
        // the plug-in.
        lilv_port_get_range(p, port, &def, &min, &max);
        EXPECT_FLOAT_EQ(lilv_node_as_float(def), 0.5f);
        EXPECT_FLOAT_EQ(lilv_node_as_float(min), 0.0f);
        EXPECT_FLOAT_EQ(lilv_node_as_float(max), 1.0f);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
    }
    for (LilvNode* n : {audio, input, output, control}) lilv_node_free(n);
}

// The bundle carries the build's version (minor and micro; the major one
// lies in the plug-in's URI).
TEST_F(BridgeLv2, CarriesTheBuildVersion) {
    LilvNode* minor = lilv_new_uri(world().world, LV2_CORE__minorVersion);
    LilvNode* micro = lilv_new_uri(world().world, LV2_CORE__microVersion);
    LilvNodes* got_minor = lilv_plugin_get_value(world().plugin, minor);
    LilvNodes* got_micro = lilv_plugin_get_value(world().plugin, micro);
    ASSERT_TRUE(got_minor && got_micro);
    // Exactly one value each: a second statement in the bundle would leave it open which number
    // applies.
    ASSERT_EQ(lilv_nodes_size(got_minor), 1u);
    ASSERT_EQ(lilv_nodes_size(got_micro), 1u);
    EXPECT_EQ(lilv_node_as_int(lilv_nodes_get_first(got_minor)), SORVANTA_VERSION_MINOR);
    EXPECT_EQ(lilv_node_as_int(lilv_nodes_get_first(got_micro)), SORVANTA_VERSION_MICRO);
    lilv_nodes_free(got_minor);
    lilv_nodes_free(got_micro);
    lilv_node_free(minor);
    lilv_node_free(micro);
}

// The LV2 validator (the schemas of the installed LV2 specification) finds
// nothing to report about the bundle's descriptions.
TEST(BridgeLv2Bundle, PassesTheValidatorWithoutErrorsOrWarnings) {
    const std::string bundle = SORVANTA_BUNDLE_DIR;
    // The single quotes keep paths with spaces whole, and 2>&1 brings the validator's messages
    // into the text that is searched.
    const std::string command =
        "lv2_validate '" + bundle + "/manifest.ttl' '" + bundle + "/SorvantaBridge.ttl' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, got);
    const int status = ::pclose(pipe);
    // A validator that is not installed also fails here, since the shell then exits with a status
    // other than 0.
    EXPECT_EQ(status, 0) << out;
    std::string lower = out;
    // Lower case lets one search find "Error:" and "error:" alike. The summary "Found 0 errors"
    // has no colon after the word and does not match.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(out.find("Found 0 errors"), std::string::npos) << out;
    EXPECT_EQ(lower.find("error:"), std::string::npos) << out;
    EXPECT_EQ(lower.find("warning:"), std::string::npos) << out;
}

// A host runs every track's instance once per cycle, at the audio pace.
void run_together(const std::vector<Plugin*>& plugins, int cycles) {
    for (int c = 0; c < cycles; ++c) {
        for (Plugin* p : plugins) p->run();
        // One block lasts 256 / 48000 s, about 5333 microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(5333));
    }
}

// Cycles until `done` holds (at most 3 s); the idle thread updates the state
// port every 20 ms, however loaded the machine.
template <typename F>
bool run_together_until(const std::vector<Plugin*>& plugins, F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < until) run_together(plugins, 1);
    // Asked once more after the loop, so a condition met in the very last cycle still counts.
    return done();
}

TEST_F(BridgeLv2, PlaysTheEngineSineAndIsSilentWithoutTheEngine) {
    Plugin a;
    ASSERT_TRUE(a.ok());
    run_together({&a}, 10);
    EXPECT_TRUE(run_together_until({&a}, [&] { return a.state == 1.0f; }));  // "Waiting for app..."
    EXPECT_EQ(peak_abs(a.left), 0.0);
    EXPECT_EQ(a.latency, 0.0f);

    start_engine();
    // Drops the silence recorded before the engine started, which would disturb the measured
    // frequency.
    a.take();
    // 100 blocks are 25600 frames, a little over half a second or about 235 periods of 440 Hz.
    a.run(100);
    EXPECT_NEAR(tone_hz(a.left, kRate), 440.0, 2.0);
    EXPECT_NEAR(tone_hz(a.right, kRate), 440.0, 2.0);
    EXPECT_TRUE(run_together_until({&a}, [&] { return a.state == 2.0f; }));  // "Connected"
}

TEST_F(BridgeLv2, ASecondInstanceIsSilentAndTakesOverWhenTheFirstIsDestroyed) {
    start_engine();
    // Held by pointer so that the first instance can be destroyed in mid-test while the second
    // keeps running.
    auto a = std::make_unique<Plugin>();
    Plugin b;
    run_together({a.get(), &b}, 48);
    EXPECT_TRUE(run_together_until({a.get(), &b}, [&] { return b.state == 3.0f && a->state == 2.0f; }));
    // Nothing has been taken from b yet, so this covers every block since it was created,
    // including the first ones.
    EXPECT_EQ(peak_abs(b.left), 0.0);
    EXPECT_NEAR(tone_hz(a->left, kRate), 440.0, 2.0);
    a.reset();
    // Forgets b's silent blocks, so the frequency below is measured on what it plays after the
    // first is gone.
    b.take();
    run_together({&b}, 48);
    EXPECT_TRUE(run_together_until({&b}, [&] { return b.state == 2.0f; }));
    EXPECT_NEAR(tone_hz(b.left, kRate), 440.0, 2.0);
}

TEST_F(BridgeLv2, TakeOverFromTheEditorMovesOwnership) {
    start_engine();
    Plugin a, b;
    ASSERT_TRUE(run_together_until({&a, &b}, [&] { return a.state == 2.0f && b.state == 3.0f; }));
    // The command only waits in b's buffer here; the plug-in sees it at the next block.
    b.command(SORVANTA_BRIDGE_TAKE_OVER);
    // The idle thread claims within a tick; a goes silent at its next block.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while ((b.state != 2.0f || a.state != 3.0f) && std::chrono::steady_clock::now() < until)
        run_together({&a, &b}, 1);
    EXPECT_EQ(b.state, 2.0f);
    EXPECT_EQ(a.state, 3.0f);
    // Both states have changed by now, so the recordings cleared here hold only sound from after
    // the handover.
    a.take();
    b.take();
    run_together({&a, &b}, 48);
    EXPECT_EQ(peak_abs(a.left), 0.0);
    EXPECT_NEAR(tone_hz(b.left, kRate), 440.0, 2.0);
}

TEST_F(BridgeLv2, HostMidiAndSlotMovesReachTheEngineAndApplicationMovesComeBack) {
    start_engine();
    // The target is set before the first run, so that slot 12's opening report of 0.5 already has
    // somewhere to go.
    engine_->send("target 12 1 1 -12 12 0");
    Plugin a;
    a.run(4);  // the first run reports all 512 slots; slot 12 has a target
    a.midi(1, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});  // system exclusive: not cut to three bytes
    a.midi(3, {0x90, 62, 101});
    a.slots[12] = 0.75f;
    a.run(4);
    std::vector<std::vector<double>> midi, applied;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((midi.empty() || applied.size() < 2) && std::chrono::steady_clock::now() < until) {
        // Replies are collected over several rounds, because the events may arrive in different
        // blocks and need not appear in the same reply.
        for (auto& it : reply_items(engine_->send("midi"))) midi.push_back(it);
        for (auto& it : reply_items(engine_->send("applied"))) applied.push_back(it);
        a.run();
    }
    // Exactly one event shows that the system exclusive message was left out whole and did not
    // arrive as a shortened one. 144 is 0x90, the note-on status.
    ASSERT_EQ(midi.size(), 1u);
    EXPECT_EQ(midi[0], (std::vector<double>{144, 62, 101}));
    ASSERT_EQ(applied.size(), 2u);
    // The values come back on the slot's own scale of 0 to 1, not mapped onto the target's range
    // of -12 to 12, where 0.5 would be 0.
    EXPECT_EQ(applied[0], (std::vector<double>{12, 0.5}));
    EXPECT_EQ(applied[1], (std::vector<double>{12, 0.75}));

    engine_->send("publish 7 0.3");
    // The result is not used, because the size check that follows reports a timeout as well as a
    // duplicate event.
    run_together_until({&a}, [&] { return !a.sets.empty(); });
    ASSERT_EQ(a.sets.size(), 1u);
    EXPECT_EQ(a.sets[0].first, urids()(SORVANTA_BRIDGE_SLOT_PREFIX "0007"));
    EXPECT_FLOAT_EQ(a.sets[0].second, 0.3f);
}

}  // namespace
