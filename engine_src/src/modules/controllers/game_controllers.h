// Game Controller and Game Sensors: control sources that read one of the
// engine's four controller slots, which the render folds from the
// controller events at the start of every block (g_hid_state).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "render/reset_request.h"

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

class GameController final : public Module {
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
    // Toggles and edges clear, held buttons make no new edge; the smoothers
    // recompute their coefficients. Carried out at the next block.
    void panic() override;

    // Render thread: the slot's record into the module's values.
    void sample_decoded();
    float apply_axis_shape(int k, float x) const { return shape_[k].apply(x); }

private:
    struct Button {
        bool current = false;
        bool previous = false;
        bool edge = false;
        bool toggle = false;
    };

    std::atomic<int> slot_{0};
    AxisShape shape_[kAxes];
    SmoothedParameter smooth_[kSmoothedAxes];
    float value_[kAxes] = {};
    Button button_[kButtons];
    std::atomic<int> mode_[kButtons] = {};
    std::atomic<bool> button_flip_[kButtons] = {};
    // Raised by a mode change: that button's toggle and edge clear at the next block.
    std::atomic<uint32_t> clear_buttons_{0};
    ResetRequest reset_;
};

class GameSensors final : public Module {
public:
    static constexpr int kAxes = 10;
    static constexpr int kAxisOutlet[kAxes] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
    static constexpr int kFingerOutlet[2] = {8, 11};

    GameSensors();
    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    // The values and finger flags clear (the slot refreshes them at the next
    // block) and the smoothers recompute their coefficients.
    void panic() override;

    void sample_decoded();
    float apply_axis_shape(int k, float x) const { return shape_[k].apply(x); }

private:
    std::atomic<int> slot_{0};
    AxisShape shape_[kAxes];
    SmoothedParameter smooth_[kAxes];
    float value_[kAxes] = {};
    float finger_[2] = {};
    ResetRequest reset_;
};

}  // namespace tovra
