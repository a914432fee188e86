/*
 * Carries SDL controller events to engine functions that are looked up by name at construction.
 * The polling thread waits for an event, dispatches it by type, translates SDL's instance id to a
 * slot and pushes the values with a timestamp. Connecting a pad filters out repeated enumerations
 * of the same device before it takes a slot; disconnecting it undoes that bookkeeping. The slot
 * maps, signatures and recent opens have no lock: they belong to the polling thread while it runs,
 * and stop() touches them only after joining it.
 */
#include "settings/hid_backend.h"

#include <pthread.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include "tools/generator_tovra_duderev/main/engine_library.h"

namespace duderev {

namespace {

struct Family {
    const char* name;
    std::vector<const char*> patterns;
};

// The first family with a matching pattern wins, and patterns are searched for in a lower-cased
// name, so a new pattern must be written in lower case.
const std::vector<Family>& family_patterns() {
    static const std::vector<Family> families = {
        {"xbox", {"xbox 360", "xbox one", "xbox series", "xbox wireless", "x-box", "xboxgip"}},
        {"switch", {"switch pro", "joy-con", "joycon", "nintendo switch"}},
        {"ps5", {"ps5 controller", "playstation(r)5", "playstation 5", "dualsense"}},
        {"ps4", {"ps4 controller", "playstation(r)4", "playstation 4", "dualshock 4"}},
        {"ps3", {"ps3 controller", "playstation(r)3", "playstation 3"}},
    };
    return families;
}

QString sdl_error() {
    const char* text = SDL_GetError();
    const QString decoded = QString::fromUtf8(text ? text : "");
    return decoded.isEmpty() ? QStringLiteral("unknown") : decoded;
}

// Keeps the low 16 bits and pads to four digits: 1118 becomes 0x045e.
QString hex_id(int id) { return QStringLiteral("0x%1").arg(id & 0xffff, 4, 16, QLatin1Char('0')); }

// The demangler allocates its result with malloc, hence the free deleter. When it fails, the raw
// type name is used.
QString type_name(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                     std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : typeid(e).name());
}

QString words(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

// Uses the steady clock, so a change of the wall clock cannot stretch or shorten the
// de-duplication window.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool same_guid(const SDL_JoystickGUID& a, const SDL_JoystickGUID& b) {
    return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

}  // namespace

QString HidBackend::Signature::text() const {
    if (kind == QLatin1String("vidpid")) return QStringLiteral("('vidpid', %1, %2)").arg(vendor).arg(product);
    return QStringLiteral("('family', '%1')").arg(family);
}

// Yields at most two signatures, ids first. "Xbox 360 Controller" with 1118 and 654 gives
// ('vidpid', 1118, 654) and ('family', 'xbox'). A pad with both ids zero and an unfamiliar name
// gives none, so it is neither matched against recent opens nor recorded among them.
std::vector<HidBackend::Signature> HidBackend::_dedupe_signatures(const QString& name, int vendor, int product) {
    std::vector<Signature> out;
    if (vendor != 0 || product != 0) out.push_back({QStringLiteral("vidpid"), vendor, product, QString()});
    const QByteArray lower = name.toLower().toUtf8();
    for (const Family& f : family_patterns()) {
        bool hit = false;
        for (const char* p : f.patterns)
            if (lower.contains(p)) hit = true;
        if (hit) {
            out.push_back({QStringLiteral("family"), 0, 0, QString::fromLatin1(f.name)});
            break;
        }
    }
    return out;
}

uint64_t HidBackend::_timestamp_ns() {
    using namespace std::chrono;
    return uint64_t(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// A null engine library makes each lookup return null, which leaves the backend constructed but
// disabled.
HidBackend::HidBackend(const EngineLibrary* engine_lib, LogFn log) : log_(std::move(log)) {
    _init([engine_lib](const char* name) -> void* { return engine_lib ? engine_lib->lookup(name) : nullptr; });
}

HidBackend::HidBackend(Lookup lookup, LogFn log) : log_(std::move(log)) { _init(std::move(lookup)); }

// An exception leaving a destructor would end the process, so failures while stopping are dropped.
HidBackend::~HidBackend() {
    try {
        stop();
    } catch (...) {
    }
}

// Runs on whichever thread has something to report, the polling thread included, so the callback
// must cope with both. What it throws is dropped, so logging cannot interrupt the caller's work.
void HidBackend::_log(const QString& message, const QString& level) const {
    if (!log_) return;
    try {
        log_(message, level);
    } catch (...) {
    }
}

// The event and slot functions are required: without either one the method returns before touching
// SDL and enabled_ stays false. The sensor and touchpad functions are optional but count as a
// pair, so lacking one turns off both kinds of event.
void HidBackend::_init(Lookup lookup) {
    auto find = [&](const char* name) -> void* { return lookup ? lookup(name) : nullptr; };
    push_event_ = reinterpret_cast<decltype(push_event_)>(find("engine_hid_push_event"));
    if (!push_event_) {
        _log(QStringLiteral("HID: engine_lib missing engine_hid_push_event, backend disabled"), QStringLiteral("WARN"));
        return;
    }
    set_slot_ = reinterpret_cast<decltype(set_slot_)>(find("engine_hid_set_slot"));
    if (!set_slot_) {
        _log(QStringLiteral("HID: engine_lib missing engine_hid_set_slot, backend disabled"), QStringLiteral("WARN"));
        return;
    }
    push_sensor_ = reinterpret_cast<decltype(push_sensor_)>(find("engine_hid_push_sensor"));
    push_touchpad_ = reinterpret_cast<decltype(push_touchpad_)>(find("engine_hid_push_touchpad"));
    for (auto [name, bound] : {std::pair<const char*, bool>{"engine_hid_push_sensor", push_sensor_ != nullptr},
                               std::pair<const char*, bool>{"engine_hid_push_touchpad", push_touchpad_ != nullptr}}) {
        if (!bound)
            _log(QStringLiteral("HID: engine_lib missing %1, sensor/touchpad events disabled (Phase 3.5)")
                     .arg(QString::fromLatin1(name)),
                 QStringLiteral("WARN"));
    }
    sensors_ = push_sensor_ && push_touchpad_;

    // SDL would otherwise turn SIGINT and SIGTERM into quit events that
    // nobody reads, and the application would no longer end on them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // By hint name: an SDL without one of them ignores it.
    static const std::pair<const char*, const char*> hints[] = {
        {"SDL_JOYSTICK_HIDAPI", "1"},      {"SDL_JOYSTICK_HIDAPI_PS3", "1"},
        {"SDL_JOYSTICK_HIDAPI_PS4", "1"},  {"SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "1"},
        {"SDL_JOYSTICK_HIDAPI_PS5", "1"},  {"SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1"},
        {"SDL_JOYSTICK_HIDAPI_XBOX", "1"}, {"SDL_JOYSTICK_HIDAPI_SWITCH", "1"},
        {"SDL_JOYSTICK_MFI", "0"},
    };
    for (const auto& [hint, value] : hints) SDL_SetHint(hint, value);

    // The hints come before this call because SDL's joystick drivers consult them while starting
    // up.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
        _log(QStringLiteral("HID: SDL_InitSubSystem failed: %1").arg(sdl_error()), QStringLiteral("ERROR"));
        return;
    }
    sdl_initialised_ = true;
    enabled_ = true;
}

// Does nothing on a disabled backend or while a thread is still held. Both exit flags are reset
// before the thread is created, so it cannot see a stop request left from earlier.
void HidBackend::start() {
    if (!enabled_ || thread_.joinable()) return;
    stop_event_.store(false);
    {
        std::lock_guard<std::mutex> hold(exit_lock_);
        loop_exited_ = false;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "HidPoll");
        _poll_loop();
        // Setting the flag under the lock keeps stop() from missing the signal between testing the
        // flag and going to sleep.
        std::lock_guard<std::mutex> hold(exit_lock_);
        loop_exited_ = true;
        exit_signal_.notify_all();
    });
}

// The timed wait only decides whether a warning is logged; the join after it has no time limit.
// Must not be called from the polling thread, for example through the log callback, because a
// thread cannot join itself.
void HidBackend::stop() {
    if (!thread_.joinable()) return;
    stop_event_.store(true);
    bool exited = false;
    {
        std::unique_lock<std::mutex> hold(exit_lock_);
        // The predicate covers a thread that finished before the wait began, as well as spurious
        // wake-ups.
        exited = exit_signal_.wait_for(hold, std::chrono::milliseconds(STOP_WAIT_MS), [this] { return loop_exited_; });
    }
    if (!exited)
        _log(QStringLiteral("HID: polling thread did not exit cleanly within %1ms").arg(STOP_WAIT_MS),
             QStringLiteral("WARN"));
    // Closing the controllers under a dispatch still running would pull them
    // out from under it: the thread ends first.
    thread_.join();
    for (auto& [slot, controller] : _open_controllers) {
        if (controller) SDL_GameControllerClose(controller);
    }
    _open_controllers.clear();
    // The subsystems are shut down after the controllers are closed, since the handles belong to
    // them.
    if (sdl_initialised_) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR);
        sdl_initialised_ = false;
    }
}

// The 1 ms timeout bounds how long an idle loop takes to notice a stop request. Exceptions are
// caught for each event, because one escaping the thread function would terminate the process; the
// loop then goes on with the next event.
void HidBackend::_poll_loop() {
    SDL_Event event;
    while (!stop_event_.load(std::memory_order_relaxed)) {
        if (!SDL_WaitEventTimeout(&event, 1)) continue;
        try {
            _dispatch(event);
        } catch (const std::exception& e) {
            _log(QStringLiteral("HID: dispatch error: %1: %2").arg(type_name(e), QString::fromUtf8(e.what())),
                 QStringLiteral("WARN"));
        } catch (...) {
            _log(QStringLiteral("HID: dispatch error: unknown: "), QStringLiteral("WARN"));
        }
    }
}

// Gives -1 for an instance that holds no slot, such as a refused duplicate, and the push methods
// then drop its events.
int HidBackend::slot_of(SDL_JoystickID instance) const {
    auto it = _instance_to_slot.find(instance);
    return it == _instance_to_slot.end() ? -1 : it->second;
}

// Needs an enabled backend, as the handlers call the two required engine functions without a null
// check. The sensors_ tests play the same part for the optional pair.
void HidBackend::_dispatch(const SDL_Event& event) {
    switch (event.type) {
        // Here "which" is a device index, valid for opening the device; in the other events
        // handled below it is the instance id.
        case SDL_CONTROLLERDEVICEADDED: _on_controller_added(event.cdevice.which); break;
        case SDL_CONTROLLERDEVICEREMOVED: _on_controller_removed(event.cdevice.which); break;
        case SDL_CONTROLLERBUTTONDOWN: _push(event.cbutton.which, _KIND_BUTTON, event.cbutton.button, 1); break;
        case SDL_CONTROLLERBUTTONUP: _push(event.cbutton.which, _KIND_BUTTON, event.cbutton.button, 0); break;
        case SDL_CONTROLLERAXISMOTION: _push(event.caxis.which, _KIND_AXIS, event.caxis.axis, event.caxis.value); break;
        case SDL_CONTROLLERSENSORUPDATE:
            if (sensors_) _on_sensor_update(event.csensor);
            break;
        case SDL_CONTROLLERTOUCHPADDOWN:
            if (sensors_) _on_touchpad(event.ctouchpad, _KIND_TOUCHPAD_DOWN);
            break;
        case SDL_CONTROLLERTOUCHPADUP:
            if (sensors_) _on_touchpad(event.ctouchpad, _KIND_TOUCHPAD_UP);
            break;
        case SDL_CONTROLLERTOUCHPADMOTION:
            if (sensors_) _on_touchpad(event.ctouchpad, _KIND_TOUCHPAD_MOTION);
            break;
        default: break;
    }
}

// Buttons arrive as 1 or 0, axes as SDL's signed 16-bit value, unscaled. The time is taken when
// the event is forwarded, not from SDL's own event timestamp.
void HidBackend::_push(SDL_JoystickID instance, int kind, int code, int32_t value) {
    const int slot = slot_of(instance);
    if (slot < 0) return;
    push_event_(uint8_t(slot), uint8_t(kind), uint8_t(code & 255), value, _timestamp_ns());
}

// Sensors other than the two plain kinds are ignored. The three values go on in SDL's units:
// radians per second for the gyroscope, metres per second squared for the accelerometer.
void HidBackend::_on_sensor_update(const SDL_ControllerSensorEvent& e) {
    const int slot = slot_of(e.which);
    if (slot < 0) return;
    int kind = -1;
    if (e.sensor == SDL_SENSOR_GYRO) kind = _KIND_SENSOR_GYRO;
    else if (e.sensor == SDL_SENSOR_ACCEL) kind = _KIND_SENSOR_ACCEL;
    else return;
    push_sensor_(uint8_t(slot), uint8_t(kind), e.data[0], e.data[1], e.data[2], _timestamp_ns());
}

void HidBackend::_on_touchpad(const SDL_ControllerTouchpadEvent& e, int kind) {
    const int slot = slot_of(e.which);
    if (slot < 0) return;
    push_touchpad_(uint8_t(slot), uint8_t(kind), uint8_t(e.touchpad & 255), uint8_t(e.finger & 255), e.x, e.y,
                   e.pressure, _timestamp_ns());
}

// Prefers a free slot last used by the same GUID, then one never used, then any free one. If pad A
// leaves slot 0 and a different pad B arrives, B gets slot 1 while that is unused, so A can return
// to 0. With all four open the result is empty.
std::optional<int> HidBackend::_allocate_slot(const SDL_JoystickGUID& guid) const {
    auto free = [this](int s) { return _open_controllers.find(s) == _open_controllers.end(); };
    for (int s = 0; s < MAX_HID_CONTROLLERS; ++s)
        if (_slot_guids[size_t(s)] && same_guid(*_slot_guids[size_t(s)], guid) && free(s)) return s;
    for (int s = 0; s < MAX_HID_CONTROLLERS; ++s)
        if (!_slot_guids[size_t(s)] && free(s)) return s;
    for (int s = 0; s < MAX_HID_CONTROLLERS; ++s)
        if (free(s)) return s;
    return std::nullopt;
}

// Until the pad is entered in _open_controllers, each early return after a successful open must
// close the handle itself; from then on removal or stop() closes it.
void HidBackend::_on_controller_added(int device_index) {
    if (!SDL_IsGameController(device_index)) return;
    SDL_GameController* controller = SDL_GameControllerOpen(device_index);
    if (!controller) {
        _log(QStringLiteral("HID: SDL_GameControllerOpen(%1) failed: %2").arg(device_index).arg(sdl_error()),
             QStringLiteral("WARN"));
        return;
    }
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
    const SDL_JoystickID instance = SDL_JoystickInstanceID(joystick);
    const SDL_JoystickGUID guid = SDL_JoystickGetGUID(joystick);
    const char* raw_name = SDL_GameControllerName(controller);
    const QByteArray name_bytes(raw_name ? raw_name : "");
    const QString name = name_bytes.isEmpty() ? QStringLiteral("Unknown Controller") : QString::fromUtf8(name_bytes);
    const int vendor = SDL_JoystickGetVendor(joystick);
    const int product = SDL_JoystickGetProduct(joystick);

    const std::vector<Signature> signatures = _dedupe_signatures(name, vendor, product);
    const double now = monotonic_seconds();

    for (const auto& [sig, when] : _recent_opens) {
        // Family signatures carry vendor 0 and would pass for a non-Apple device, so only id
        // signatures are compared here.
        if (now - when >= DEDUPE_WINDOW_SECS || sig.kind != QLatin1String("vidpid")) continue;
        // True when exactly one of the two is Apple's id. A pad with vendor 1118 arriving 0.3 s
        // after an open with 1452 is refused, and so is the reverse order; two Apple or two
        // non-Apple entries go on to the signature test.
        if ((vendor == APPLE_VENDOR_ID) != (sig.vendor == APPLE_VENDOR_ID)) {
            _log(QString::fromUtf8("HID: ignoring macOS-bridge duplicate '%1' [vid=%2 pid=%3] \u2014 asymmetric "
                                   "Apple-VID pairing with recent open [vid=%4 pid=%5]")
                     .arg(name, hex_id(vendor), hex_id(product), hex_id(sig.vendor), hex_id(sig.product)),
                 QStringLiteral("INFO"));
            SDL_GameControllerClose(controller);
            return;
        }
    }
    // One shared signature is enough, so two entries of the "ps4" family match even when their
    // product ids differ. An open 1.5 s ago still counts; one exactly 2.0 s ago does not.
    for (const Signature& mine : signatures) {
        for (const auto& [sig, when] : _recent_opens) {
            if (!(sig == mine) || now - when >= DEDUPE_WINDOW_SECS) continue;
            _log(QStringLiteral("HID: ignoring duplicate enumeration of '%1' [vid=%2 pid=%3] (matched signature %4 "
                                "from open %5ms ago)")
                     .arg(name, hex_id(vendor), hex_id(product), mine.text(),
                          QString::asprintf("%.0f", (now - when) * 1000.0)),
                 QStringLiteral("INFO"));
            SDL_GameControllerClose(controller);
            return;
        }
    }
    const std::optional<int> slot = _allocate_slot(guid);
    if (!slot) {
        _log(QStringLiteral("HID: all %1 slots in use; ignoring %2").arg(MAX_HID_CONTROLLERS).arg(name),
             QStringLiteral("WARN"));
        SDL_GameControllerClose(controller);
        return;
    }
    _instance_to_slot[instance] = *slot;
    _open_controllers[*slot] = controller;
    _slot_guids[size_t(*slot)] = guid;
    _slot_signatures[size_t(*slot)] = signatures;
    // A known signature gets a new time in place instead of a second entry, so the list holds each
    // signature once.
    for (const Signature& sig : signatures) {
        bool found = false;
        for (auto& [known, when] : _recent_opens)
            if (known == sig) {
                when = now;
                found = true;
            }
        if (!found) _recent_opens.emplace_back(sig, now);
    }
    // The limit counts UTF-8 bytes, not characters: 63 plus the terminator makes at most 64. The
    // name and GUID passed on are locals that end with this function.
    const QByteArray engine_name = name.toUtf8().left(63);
    set_slot_(*slot, 1, guid.data, engine_name.constData());
    _log(QStringLiteral("HID: slot %1 connected: %2").arg(*slot + 1).arg(name), QStringLiteral("INFO"));
    if (sensors_) _probe_sensor_caps(controller, *slot, name);
}

// Does more than report: SDL sends no gyroscope or accelerometer updates until the sensor is
// enabled here. A pad without a sensor fails that call and is logged as enabled=False, while its
// buttons and axes keep working.
void HidBackend::_probe_sensor_caps(SDL_GameController* controller, int slot, const QString& name) {
    try {
        const bool has_gyro = SDL_GameControllerHasSensor(controller, SDL_SENSOR_GYRO) == SDL_TRUE;
        const bool has_accel = SDL_GameControllerHasSensor(controller, SDL_SENSOR_ACCEL) == SDL_TRUE;
        const int touchpads = SDL_GameControllerGetNumTouchpads(controller);
        const bool gyro_en = SDL_GameControllerSetSensorEnabled(controller, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
        const bool accel_en = SDL_GameControllerSetSensorEnabled(controller, SDL_SENSOR_ACCEL, SDL_TRUE) == 0;
        _log(QString::fromUtf8("HID: slot %1 sensor caps [%2] \u2014 gyro: has=%3 enabled=%4 | accel: has=%5 "
                               "enabled=%6 | touchpads=%7")
                 .arg(slot + 1)
                 .arg(name, words(has_gyro), words(gyro_en), words(has_accel), words(accel_en))
                 .arg(touchpads),
             QStringLiteral("INFO"));
    } catch (const std::exception& e) {
        _log(QStringLiteral("HID: sensor probe error slot %1: %2: %3")
                 .arg(slot + 1)
                 .arg(type_name(e), QString::fromUtf8(e.what())),
             QStringLiteral("WARN"));
    }
}

// Instances without a slot are ignored, such as a duplicate closed on arrival.
void HidBackend::_on_controller_removed(SDL_JoystickID instance) {
    auto it = _instance_to_slot.find(instance);
    if (it == _instance_to_slot.end()) return;
    const int slot = it->second;
    _instance_to_slot.erase(it);
    auto open = _open_controllers.find(slot);
    if (open != _open_controllers.end()) {
        if (open->second) SDL_GameControllerClose(open->second);
        _open_controllers.erase(open);
    }
    // A quick re-plug of the same pad is then not taken for a duplicate.
    for (const Signature& sig : _slot_signatures[size_t(slot)]) {
        for (auto r = _recent_opens.begin(); r != _recent_opens.end();) {
            if (r->first == sig) r = _recent_opens.erase(r);
            else ++r;
        }
    }
    // _slot_guids is deliberately not cleared, as _allocate_slot uses it to give a returning pad
    // its former slot.
    _slot_signatures[size_t(slot)].clear();
    set_slot_(slot, 0, nullptr, nullptr);
    _log(QStringLiteral("HID: slot %1 disconnected").arg(slot + 1), QStringLiteral("INFO"));
}

}  // namespace duderev
