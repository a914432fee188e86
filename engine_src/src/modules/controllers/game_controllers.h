// Game Controller and Game Sensors: control sources that read one of the
// engine's four controller slots, which the render folds from the
// controller events at the start of every block (g_hid_state).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

// Dead zone, centre, range and flip of one axis.
struct AxisShape {
    std::atomic<float> dead{0.0f};
    std::atomic<float> centre{0.0f};
    std::atomic<float> range{1.0f};
    std::atomic<bool> flip{false};

    // Parameter field 0 dead zone, 1 centre, 2 range, 3 flip.
    void set(int field, float value);
    // centre + range x (the value outside the dead zone, rescaled, flipped).
    float apply(float x) const;
};

// The slot parameter (index 0): trunc(value) within 0..3.
int hid_slot_from_param(float value);

// What both controller modules share: the slot they read, the shaping of
// their axes (parameters 1 to 4 x Axes) and the reset their panic requests.
template <int Axes>
class HidSourceModule : public Module {
public:
    float apply_axis_shape(int k, float x) const { return shape_[k].apply(x); }
    // Application thread: requests the reset the render carries out at its next block.
    void panic() override { reset_.raise(); }

protected:
    // Slot and axis parameters; false for any other index. Non-finite values are refused.
    bool set_slot_or_axis(int index, float value) {
        if (!std::isfinite(value)) return true;
        if (index == 0) {
            slot_.store(hid_slot_from_param(value), std::memory_order_relaxed);
            return true;
        }
        if (index < 1 || index > Axes * 4) return false;
        shape_[(index - 1) / 4].set((index - 1) % 4, value);
        return true;
    }

    std::atomic<int> slot_{0};
    AxisShape shape_[Axes];
    ResetRequest reset_;
};

class GameController final : public HidSourceModule<8> {
public:
    static constexpr int kAxes = 8;
    static constexpr int kSmoothedAxes = 6;
    static constexpr int kButtons = 8;
    static constexpr int kFirstButtonParam = 33;
    static constexpr int kAxisOutlet[kAxes] = {0, 1, 2, 3, 4, 5, 14, 15};
    static constexpr int kButtonCode[kButtons] = {0, 1, 2, 3, 9, 10, 7, 8};
    enum ButtonMode { kMoment = 0, kToggle = 1, kPulse = 2 };

    GameController();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // panic(): toggles and edges clear, held buttons make no new edge; the
    // smoothers recompute their coefficients.

    // Render thread: the slot's record into the module's values.
    void sample_decoded();

private:
    struct Button {
        bool current = false;
        bool previous = false;
        bool edge = false;
        bool toggle = false;
    };

    SmoothedParameter smooth_[kSmoothedAxes];
    float value_[kAxes] = {};
    Button button_[kButtons];
    std::atomic<int> mode_[kButtons] = {};
    std::atomic<bool> button_flip_[kButtons] = {};
    // Raised by a mode change: that button's toggle and edge clear at the next block.
    std::atomic<uint32_t> clear_buttons_{0};
};

class GameSensors final : public HidSourceModule<10> {
public:
    static constexpr int kAxes = 10;
    static constexpr int kAxisOutlet[kAxes] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
    static constexpr int kFingerOutlet[2] = {8, 11};

    GameSensors();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // panic(): the values and finger flags clear (the slot refreshes them at
    // the next block) and the smoothers recompute their coefficients.

    void sample_decoded();

private:
    SmoothedParameter smooth_[kAxes];
    float value_[kAxes] = {};
    float finger_[2] = {};
};

}  // namespace tovra
