// Game controllers through SDL 2: a polling thread ("HidPoll") opens each
// controller into one of four slots and forwards its buttons, axes,
// gyroscope, accelerometer and touchpad events, stamped with the monotonic
// clock, into the engine's controller ring (engine_hid_*). The UI thread
// only constructs, starts and stops the backend.
#pragma once

#include <QString>

#include <SDL2/SDL.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace duderev {

struct EngineLibrary;

class HidBackend {
public:
    static constexpr int MAX_HID_CONTROLLERS = 4;
    static constexpr int _KIND_BUTTON = 0;
    static constexpr int _KIND_AXIS = 1;
    static constexpr int _KIND_HAT = 2;
    static constexpr int _KIND_SENSOR_GYRO = 3;
    static constexpr int _KIND_SENSOR_ACCEL = 4;
    static constexpr int _KIND_TOUCHPAD_DOWN = 5;
    static constexpr int _KIND_TOUCHPAD_UP = 6;
    static constexpr int _KIND_TOUCHPAD_MOTION = 7;
    static constexpr int APPLE_VENDOR_ID = 1452;
    static constexpr double DEDUPE_WINDOW_SECS = 2.0;
    static constexpr int STOP_WAIT_MS = 200;

    using LogFn = std::function<void(const QString& message, const QString& level)>;
    // Finds an exported engine function by name (null when absent).
    using Lookup = std::function<void*(const char* name)>;

    HidBackend(const EngineLibrary* engine_lib, LogFn log);
    HidBackend(Lookup lookup, LogFn log);
    ~HidBackend();
    HidBackend(const HidBackend&) = delete;
    HidBackend& operator=(const HidBackend&) = delete;

    void start();
    void stop();

    bool enabled() const { return enabled_; }
    bool sensors_enabled() const { return sensors_; }
    bool running() const { return thread_.joinable(); }

    // A de-duplication signature: ("vidpid", vendor, product) or ("family", word).
    struct Signature {
        QString kind;
        int vendor = 0, product = 0;
        QString family;
        bool operator==(const Signature& o) const {
            return kind == o.kind && vendor == o.vendor && product == o.product && family == o.family;
        }
        // As the log writes it: ('vidpid', 1118, 654) or ('family', 'ps4').
        QString text() const;
    };
    static std::vector<Signature> _dedupe_signatures(const QString& name, int vendor, int product);
    // Monotonic nanoseconds, the engine's steady clock.
    static uint64_t _timestamp_ns();

    // One SDL event; the polling thread's work (tests and benchmarks call it
    // directly on a backend that was never started).
    void _dispatch(const SDL_Event& event);

private:
    void _init(Lookup lookup);
    void _log(const QString& message, const QString& level) const;
    void _poll_loop();
    void _push(SDL_JoystickID instance, int kind, int code, int32_t value);
    void _on_sensor_update(const SDL_ControllerSensorEvent& e);
    void _on_touchpad(const SDL_ControllerTouchpadEvent& e, int kind);
    void _on_controller_added(int device_index);
    void _on_controller_removed(SDL_JoystickID instance);
    void _probe_sensor_caps(SDL_GameController* controller, int slot, const QString& name);
    std::optional<int> _allocate_slot(const SDL_JoystickGUID& guid) const;
    int slot_of(SDL_JoystickID instance) const;

    LogFn log_;
    bool enabled_ = false;
    bool sensors_ = false;
    bool sdl_initialised_ = false;

    void (*push_event_)(uint8_t, uint8_t, uint8_t, int32_t, uint64_t) = nullptr;
    void (*set_slot_)(int, int, const uint8_t*, const char*) = nullptr;
    void (*push_sensor_)(uint8_t, uint8_t, float, float, float, uint64_t) = nullptr;
    void (*push_touchpad_)(uint8_t, uint8_t, uint8_t, uint8_t, float, float, float, uint64_t) = nullptr;

    std::atomic<bool> stop_event_{false};
    std::thread thread_;
    std::mutex exit_lock_;
    std::condition_variable exit_signal_;
    bool loop_exited_ = false;

    std::map<SDL_JoystickID, int> _instance_to_slot;
    std::map<int, SDL_GameController*> _open_controllers;
    std::array<std::optional<SDL_JoystickGUID>, MAX_HID_CONTROLLERS> _slot_guids;
    std::array<std::vector<Signature>, MAX_HID_CONTROLLERS> _slot_signatures;
    // Insertion order kept, as the pairing test walks it.
    std::vector<std::pair<Signature, double>> _recent_opens;
};

}  // namespace duderev
