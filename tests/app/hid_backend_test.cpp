// The game-controller backend with SDL virtual game controllers in this
// process and the real engine library: slots and their log lines, the
// engine's slot state, duplicates within 2 s, a fifth pad, re-plugging into
// the old slot, buttons, sensor and touchpad events as kinds 0 and 3 to 7,
// a missing optional engine function, and SIGTERM left to the default.
#include <QStringList>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qt_test_support.h"
#include "settings/hid_backend.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"

using namespace duderev;
using namespace duderev::test;

namespace {

// What reached the engine's push functions; each call also goes on to the
// real library.
struct Pushes {
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    // The mutex guards the list because recording and the test's polling may overlap.
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& calls() {
        static std::vector<std::string> c;
        return c;
    }
    static void add(std::string s) {
        std::lock_guard<std::mutex> hold(lock());
        calls().push_back(std::move(s));
    }
    // Returns a copy, so callers can loop over it without holding the lock while new calls are
    // being added.
    static std::vector<std::string> taken() {
        std::lock_guard<std::mutex> hold(lock());
        return calls();
    }
    // The list is static and outlives a test. SetUp empties it, otherwise a line recorded by one
    // test could satisfy pushed() in the next.
    static void clear() {
        std::lock_guard<std::mutex> hold(lock());
        calls().clear();
    }
    // The library's own functions, filled in by SetUp. The rec_ functions call through them
    // without a null check, so they must be set before a backend with the recording lookup handles
    // events.
    static inline void (*event)(uint8_t, uint8_t, uint8_t, int32_t, uint64_t) = nullptr;
    static inline void (*sensor)(uint8_t, uint8_t, float, float, float, uint64_t) = nullptr;
    static inline void (*touch)(uint8_t, uint8_t, uint8_t, uint8_t, float, float, float, uint64_t) = nullptr;
    static inline uint64_t last_stamp = 0;
};

// Recorded as "event slot kind code value", so pressing button A on the first pad gives "event 0 0
// 0 1". The timestamp stays out of the text because it differs on every run and the tests compare
// whole lines.
void rec_event(uint8_t slot, uint8_t kind, uint8_t code, int32_t value, uint64_t ts) {
    Pushes::add("event " + std::to_string(slot) + " " + std::to_string(kind) + " " + std::to_string(code) + " " +
                std::to_string(value));
    Pushes::last_stamp = ts;
    Pushes::event(slot, kind, code, value, ts);
}
void rec_sensor(uint8_t slot, uint8_t kind, float x, float y, float z, uint64_t ts) {
    char line[128];
    // Two fixed decimals make the text predictable: 0.5 becomes "0.50". The uint8_t arguments
    // promote to int, which is what %d expects.
    std::snprintf(line, sizeof line, "sensor %d %d %.2f %.2f %.2f", slot, kind, x, y, z);
    Pushes::add(line);
    Pushes::sensor(slot, kind, x, y, z, ts);
}
void rec_touch(uint8_t slot, uint8_t kind, uint8_t pad, uint8_t finger, float x, float y, float p, uint64_t ts) {
    char line[128];
    std::snprintf(line, sizeof line, "touch %d %d %d %d %.2f %.2f %.2f", slot, kind, pad, finger, x, y, p);
    Pushes::add(line);
    Pushes::touch(slot, kind, pad, finger, x, y, p, ts);
}

// Collects the backend's log lines. Declare it before the backend in a test: the function from
// fn() keeps a pointer to this object, and locals are destroyed in reverse order.
struct Log {
    std::mutex lock;
    QStringList lines;
    HidBackend::LogFn fn() {
        return [this](const QString& m, const QString& l) {
            std::lock_guard<std::mutex> hold(lock);
            // The callback gets the message first and the level second; the stored line puts the
            // level in front, as in "INFO HID: ...".
            lines << l + " " + m;
        };
    }
    // Counts the lines that contain the text, over the whole life of this Log. A test that expects
    // a message a second time therefore waits for a count of 2.
    int count(const QString& needle) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const QString& line : lines)
            if (line.contains(needle)) ++n;
        return n;
    }
    QString find(const QString& needle) {
        std::lock_guard<std::mutex> hold(lock);
        for (const QString& line : lines)
            if (line.contains(needle)) return line;
        return {};
    }
};

int attach(const char* name, uint16_t vendor, uint16_t product) {
    SDL_VirtualJoystickDesc desc;
    // Zeroing leaves the callbacks null and declares no sensors or touchpads, so the caps line
    // reads "has=False" and "touchpads=0" for such a pad.
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    // Gives a device index, or a negative value on failure. An index can shift when another device
    // is removed, so the tests keep the instance id for pads they need later.
    return SDL_JoystickAttachVirtualEx(&desc);
}

// The joystick instance id of the virtual device at `index`.
SDL_JoystickID instance_at(int index) { return SDL_JoystickGetDeviceInstanceID(index); }

// Turns a lasting instance id back into the current device index, which the open and detach calls
// want. Gives -1 once the device is gone.
int device_of(SDL_JoystickID instance) {
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) return i;
    return -1;
}

class HidBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        lib = EngineLibrary::load(QStringLiteral(TOVRA_ENGINE_LIBRARY_PATH));
        auto find = [this](const char* name) { return lib->lookup(name); };
        Pushes::event = reinterpret_cast<decltype(Pushes::event)>(find("engine_hid_push_event"));
        Pushes::sensor = reinterpret_cast<decltype(Pushes::sensor)>(find("engine_hid_push_sensor"));
        Pushes::touch = reinterpret_cast<decltype(Pushes::touch)>(find("engine_hid_push_touchpad"));
        connected = reinterpret_cast<int (*)(int)>(find("engine_hid_get_slot_connected"));
        slot_name = reinterpret_cast<void (*)(int, char*, int)>(find("engine_hid_get_slot_name"));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests never call these
        // pointers while they are null.
        ASSERT_TRUE(Pushes::event && Pushes::sensor && Pushes::touch && connected && slot_name);
        Pushes::clear();
    }
    // Swaps the three push functions for the recorders and leaves every other name to the real
    // library, so the engine's slot state stays real. Passing false makes the touchpad function
    // look absent.
    HidBackend::Lookup recording_lookup(bool with_touchpad = true) {
        return [this, with_touchpad](const char* name) -> void* {
            if (!std::strcmp(name, "engine_hid_push_event")) return reinterpret_cast<void*>(&rec_event);
            if (!std::strcmp(name, "engine_hid_push_sensor")) return reinterpret_cast<void*>(&rec_sensor);
            if (!std::strcmp(name, "engine_hid_push_touchpad"))
                return with_touchpad ? reinterpret_cast<void*>(&rec_touch) : nullptr;
            return lib->lookup(name);
        };
    }
    std::string engine_name(int slot) {
        char buffer[128] = {};
        slot_name(slot, buffer, sizeof buffer);
        return buffer;
    }
    // Compares whole lines against everything recorded since SetUp. It proves that a call
    // happened, not when or how often.
    bool pushed(const std::string& call) {
        for (const std::string& c : Pushes::taken())
            if (c == call) return true;
        return false;
    }

    // Owned by the fixture, so it outlives the backend, which is a local of the test body and uses
    // functions looked up here.
    std::unique_ptr<EngineLibrary> lib;
    int (*connected)(int) = nullptr;
    void (*slot_name)(int, char*, int) = nullptr;
};

TEST_F(HidBackendTest, SlotsDuplicatesEventsAndReplug) {
    Log log;
    HidBackend backend(recording_lookup(), log.fn());
    ASSERT_TRUE(backend.enabled());
    ASSERT_TRUE(backend.sensors_enabled());
    // SDL left SIGTERM alone: the application still ends on it.
    struct sigaction current {};
    // With a null new action this only reads the current handler and changes nothing.
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    backend.start();

    const int a = attach("Test Pad A", 0x054c, 0x09cc);
    ASSERT_GE(a, 0) << SDL_GetError();
    const SDL_JoystickID pad_a = instance_at(a);
    ASSERT_TRUE(wait_until([&] { return log.count("HID: slot 1 connected: Test Pad A") == 1; }, 5000));
    EXPECT_EQ(log.count("INFO HID: slot 1 sensor caps [Test Pad A] \u2014 gyro: has=False enabled=False | accel: "
                        "has=False enabled=False | touchpads=0"),
              1);
    // The engine counts slots from 0 and the log from 1, so slot 1 in the log is slot 0 here.
    EXPECT_EQ(connected(0), 1);
    EXPECT_EQ(engine_name(0), "Test Pad A");

    // The same vendor and product within 2 s: a duplicate enumeration.
    const int dup = attach("Test Pad B", 0x054c, 0x09cc);
    // (SDL names both by the controller mapping they share: the first pad's.)
    ASSERT_TRUE(wait_until([&] { return log.count("duplicate enumeration") == 1; }, 5000));
    // The signature shows the ids in decimal: 0x054c is 1356 and 0x09cc is 2508. The start and end
    // are checked separately because the milliseconds between them vary.
    const QString line = log.find("duplicate enumeration");
    EXPECT_TRUE(line.startsWith("INFO HID: ignoring duplicate enumeration of 'Test Pad A' [vid=0x054c pid=0x09cc] "
                                "(matched signature ('vidpid', 1356, 2508) from open "))
        << line.toStdString();
    EXPECT_TRUE(line.endsWith("ms ago)"));
    EXPECT_EQ(connected(1), 0);
    SDL_JoystickDetachVirtual(device_of(instance_at(dup)));

    // Three more pads fill the slots; a fifth is turned away.
    attach("Pad Two", 0x1111, 0x0002);
    // The vendor is shared but each product id differs, so the vendor and product signatures do
    // not match and quick attaching is not taken for duplication.
    attach("Pad Three", 0x1111, 0x0003);
    attach("Pad Four", 0x1111, 0x0004);
    ASSERT_TRUE(wait_until([&] { return log.count("HID: slot 4 connected: Pad Four") == 1; }, 5000));
    const int fifth = attach("Pad Five", 0x1111, 0x0005);
    ASSERT_TRUE(wait_until([&] { return log.count("WARN HID: all 4 slots in use; ignoring Pad Five") == 1; }, 5000));
    SDL_JoystickDetachVirtual(device_of(instance_at(fifth)));

    // Button, sensor and touchpad events of pad A as the engine's kinds.
    SDL_Joystick* joy = SDL_JoystickOpen(device_of(pad_a));
    ASSERT_NE(joy, nullptr);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 1);
    ASSERT_TRUE(wait_until([&] { return pushed("event 0 0 0 1"); }, 5000));
    EXPECT_GT(Pushes::last_stamp, 0u);
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    // The virtual pad has no sensors, so these events are put straight into SDL's queue, with the
    // pad's instance id to tie them to its slot.
    e.type = SDL_CONTROLLERSENSORUPDATE;
    e.csensor.which = pad_a;
    e.csensor.sensor = SDL_SENSOR_GYRO;
    // These values are exact in binary, so they print as "0.50 -1.00 2.00" with no rounding doubt.
    e.csensor.data[0] = 0.5f;
    e.csensor.data[1] = -1.0f;
    e.csensor.data[2] = 2.0f;
    SDL_PushEvent(&e);
    e.csensor.sensor = SDL_SENSOR_ACCEL;
    SDL_PushEvent(&e);
    e.csensor.sensor = SDL_SENSOR_UNKNOWN;  // dropped
    SDL_PushEvent(&e);
    std::memset(&e, 0, sizeof e);
    e.ctouchpad.which = pad_a;
    e.ctouchpad.touchpad = 0;
    e.ctouchpad.finger = 1;
    e.ctouchpad.x = 0.25f;
    e.ctouchpad.y = 0.75f;
    e.ctouchpad.pressure = 1.0f;
    // SDL_PushEvent copies the event, so one struct serves all three types. The payload is the
    // same each time, and only the kind differs in the recorded lines: 5, 6 and 7.
    for (Uint32 type : {SDL_CONTROLLERTOUCHPADDOWN, SDL_CONTROLLERTOUCHPADMOTION, SDL_CONTROLLERTOUCHPADUP}) {
        e.type = type;
        SDL_PushEvent(&e);
    }
    ASSERT_TRUE(wait_until([&] { return pushed("touch 0 6 0 1 0.25 0.75 1.00"); }, 5000));
    EXPECT_TRUE(pushed("sensor 0 3 0.50 -1.00 2.00"));
    EXPECT_TRUE(pushed("sensor 0 4 0.50 -1.00 2.00"));
    EXPECT_TRUE(pushed("touch 0 5 0 1 0.25 0.75 1.00"));
    EXPECT_TRUE(pushed("touch 0 7 0 1 0.25 0.75 1.00"));
    int sensors = 0;
    for (const std::string& c : Pushes::taken())
        if (c.rfind("sensor", 0) == 0) ++sensors;
    // Gyro and accelerometer make two; a third line would mean the unknown sensor got through. It
    // was queued before the touchpad events, so the wait above also covers it.
    EXPECT_EQ(sensors, 2);
    SDL_JoystickClose(joy);

    // Unplugged and plugged in again at once: back in its own slot, no duplicate.
    SDL_JoystickDetachVirtual(device_of(pad_a));
    // Waiting for the disconnect first makes the next attach a re-plug. With both pads present at
    // once, the same ids would count as a duplicate, as shown earlier.
    ASSERT_TRUE(wait_until([&] { return log.count("HID: slot 1 disconnected") == 1; }, 5000));
    EXPECT_EQ(connected(0), 0);
    attach("Test Pad A", 0x054c, 0x09cc);
    ASSERT_TRUE(wait_until([&] { return log.count("HID: slot 1 connected: Test Pad A") == 2; }, 5000));
    // Still the one from the start of the test, although the ids match a pad opened moments ago.
    // Slots 2 to 4 remain occupied, so the returning pad has to get slot 1.
    EXPECT_EQ(log.count("duplicate enumeration"), 1);
    EXPECT_EQ(connected(0), 1);
    EXPECT_EQ(engine_name(0), "Test Pad A");

    backend.stop();
    EXPECT_FALSE(backend.running());
    EXPECT_EQ(log.count("did not exit cleanly"), 0);
    backend.stop();  // idempotent
}

TEST(HidBackendParts, SignaturesAndMissingEngineFunctions) {
    using Sig = HidBackend::Signature;
    auto texts = [](const std::vector<Sig>& sigs) {
        QStringList out;
        for (const Sig& s : sigs) out << s.text();
        return out;
    };
    // A name can add a family signature to the one from the ids, and the order is part of the
    // check: ids first, then family.
    EXPECT_EQ(texts(HidBackend::_dedupe_signatures("Sony DualShock 4 Wireless", 0x054c, 0x09cc)),
              (QStringList{"('vidpid', 1356, 2508)", "('family', 'ps4')"}));
    // Zero ids give no vendor and product signature; otherwise all pads without ids would match
    // each other. Here only the name is left to go by.
    EXPECT_EQ(texts(HidBackend::_dedupe_signatures("Xbox Series X Controller", 0, 0)),
              (QStringList{"('family', 'xbox')"}));
    EXPECT_TRUE(HidBackend::_dedupe_signatures("Unknown Controller", 0, 0).empty());

    Log none;
    HidBackend missing([](const char*) -> void* { return nullptr; }, none.fn());
    EXPECT_FALSE(missing.enabled());
    // Every lookup fails, but the warning names the push event function, and it is already there
    // after construction, before start() is called.
    EXPECT_EQ(none.count("WARN HID: engine_lib missing engine_hid_push_event, backend disabled"), 1);
    missing.start();
    EXPECT_FALSE(missing.running());
}

TEST_F(HidBackendTest, WithoutTheTouchpadFunctionButtonsStillFlow) {
    Log log;
    HidBackend backend(recording_lookup(false), log.fn());
    ASSERT_TRUE(backend.enabled());
    // The sensor function is still found here, yet sensors are off too: the two features are
    // enabled or disabled together.
    EXPECT_FALSE(backend.sensors_enabled());
    EXPECT_EQ(log.count("WARN HID: engine_lib missing engine_hid_push_touchpad, sensor/touchpad events disabled "
                        "(Phase 3.5)"),
              1);
    backend.start();
    const int index = attach("Lone Pad", 0x2222, 0x0001);
    const SDL_JoystickID pad = instance_at(index);
    ASSERT_TRUE(wait_until([&] { return log.count("connected: Lone Pad") == 1; }, 5000));
    EXPECT_EQ(log.count("sensor caps"), 0);
    // A copy under Apple's vendor id right after: the system's bridge seen twice.
    const int bridge = attach("Apple Bridge Pad", 0x05ac, 0x0001);
    ASSERT_TRUE(wait_until([&] { return log.count("macOS-bridge") == 1; }, 5000));
    // The ids differ, so an equal vendor and product pair cannot explain this match. The message
    // gives the reason: one of the two pads has Apple's vendor id and the other does not.
    EXPECT_EQ(log.count("INFO HID: ignoring macOS-bridge duplicate 'Apple Bridge Pad' [vid=0x05ac pid=0x0001] "
                        "— asymmetric Apple-VID pairing with recent open [vid=0x2222 pid=0x0001]"),
              1);
    SDL_JoystickDetachVirtual(device_of(instance_at(bridge)));
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = SDL_CONTROLLERSENSORUPDATE;
    e.csensor.which = pad;
    e.csensor.sensor = SDL_SENSOR_GYRO;
    // Sent before the axis move, so once the axis value arrives the backend has had its chance to
    // forward this event, and finding no sensor line means something.
    SDL_PushEvent(&e);
    SDL_Joystick* joy = SDL_JoystickOpen(device_of(pad));
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    // Kind 1 is an axis and code 0 the left stick's X. The value is the lowest a 16-bit axis can
    // hold and arrives unscaled.
    ASSERT_TRUE(wait_until([&] { return pushed("event 0 1 0 -32768"); }, 5000));
    for (const std::string& c : Pushes::taken()) EXPECT_NE(c.rfind("sensor", 0), 0u) << c;
    SDL_JoystickClose(joy);
    SDL_JoystickDetachVirtual(device_of(pad));
    backend.stop();
}

}  // namespace
