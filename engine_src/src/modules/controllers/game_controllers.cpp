/*
 * Turns the decoded state of one controller slot into block-rate control signals. Each process
 * call first handles a pending reset, then samples the slot into member values, then shapes and
 * writes them to the outlets. Most axes glide through a smoother, while buttons, touch flags and
 * the remaining axes hold one value for the whole block. Parameter changes reach process through
 * atomics.
 */
#include "modules/controllers/game_controllers.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "io/controller_ring.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kAxisScale = 1.0f / 32767.0f;

// Clears only the coefficient and its sample rate; the current value stays, so a reset does not
// itself make the output jump.
void forget_coefficient(SmoothedParameter& s) {
    s.coef = 0.0f;
    s.last_sr = 0.0f;
}

// The smoothed value of one axis, frame by frame, into its outlet (when the
// module has that row).
void write_smoothed(Module& m, int port, SmoothedParameter& s, float target, int frames, float sr) {
    // Set before the frame check, so even an empty block records the new target.
    s.set(target);
    if (frames <= 0) return;
    s.prepare(sr);
    float* out = port < static_cast<int>(m.num_outputs) ? m.out(port, 0) : nullptr;
    // At its target every step gives the target.
    if (s.settled()) {
        s.current = target;
        if (out) std::fill(out, out + frames, target);
        return;
    }
    // Advances even without an outlet row, which keeps the smoother's state moving with time.
    for (int f = 0; f < frames; ++f) {
        const float v = s.advance();
        if (out) out[f] = v;
    }
}

void write_constant(Module& m, int port, float value, int frames) {
    if (port >= static_cast<int>(m.num_outputs)) return;
    float* out = m.out(port, 0);
    // A negative frame count becomes an empty range instead of one that ends before it starts.
    std::fill(out, out + std::max(frames, 0), value);
}

}  // namespace

void AxisShape::set(int field, float value) {
    switch (field) {
        case 0: dead.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed); break;
        case 1: centre.store(value, std::memory_order_relaxed); break;
        case 2: range.store(value, std::memory_order_relaxed); break;
        default: flip.store(value >= 0.5f, std::memory_order_relaxed); break;
    }
}

// Beyond the dead zone the remaining travel is stretched back to full scale, so there is no step
// at its edge. With dead 0.2, x = -0.6 gives (0.6 - 0.2) / 0.8 = 0.5, signed as -0.5. Flip comes
// before centre and range, so it mirrors around the centre: flipped, with centre 0.5 and range
// 0.5, the result is 0.75.
float AxisShape::apply(float x) const {
    const float d = dead.load(std::memory_order_relaxed);
    float y = x;
    // Handled apart because the division below would be by zero at d = 1.
    if (d >= 1.0f) {
        y = 0.0f;
    } else if (d > 0.0f) {
        const float a = std::fabs(x);
        y = a <= d ? 0.0f : std::copysign((a - d) / (1.0f - d), x);
    }
    if (flip.load(std::memory_order_relaxed)) y = -y;
    return finite_or_zero(centre.load(std::memory_order_relaxed) + range.load(std::memory_order_relaxed) * y);
}

int hid_slot_from_param(float value) { return saturate_int(value, 0, kHidSlots - 1); }

GameController::GameController() { type_id = 540; }

void GameController::set_param(int index, float value) {
    if (set_slot_or_axis(index, value)) return;
    if (index < kFirstButtonParam || index >= kFirstButtonParam + 2 * kButtons) return;
    // Button parameters come in pairs, mode then flip: offset 5 is button 2's flip.
    const int j = (index - kFirstButtonParam) / 2;
    if ((index - kFirstButtonParam) % 2 == 0) {
        const int mode = saturate_int(value, kMoment, kPulse);
        // Only a real change of mode requests a clear, and process does the clearing, so button_
        // is not written here. The release pairs with the acquire there, so whoever takes the bit
        // also sees the new mode.
        if (mode_[j].exchange(mode, std::memory_order_relaxed) != mode)
            clear_buttons_.fetch_or(1u << j, std::memory_order_release);
    } else {
        button_flip_[j].store(value >= 0.5f, std::memory_order_relaxed);
    }
}

void GameController::sample_decoded() {
    const int slot = slot_.load(std::memory_order_relaxed);
    // With no valid slot, the last sampled values are kept.
    if (slot < 0 || slot >= kHidSlots) return;
    const HidSlotState& s = g_hid_state.state[slot];
    // The clamp matters at the negative end, where -32768 scales to slightly below -1.
    for (int k = 0; k < 4; ++k) value_[k] = std::clamp(static_cast<float>(s.axes[k]) * kAxisScale, -1.0f, 1.0f);
    for (int k = 4; k < 6; ++k) value_[k] = std::clamp(static_cast<float>(s.axes[k]) * kAxisScale, 0.0f, 1.0f);
    // Two opposed buttons form one axis of -1, 0 or 1; holding both gives 0.
    value_[6] = static_cast<float>((s.buttons[11] != 0) - (s.buttons[12] != 0));
    value_[7] = static_cast<float>((s.buttons[14] != 0) - (s.buttons[13] != 0));
    for (int j = 0; j < kButtons; ++j) {
        Button& b = button_[j];
        const bool pressed = s.buttons[kButtonCode[j]] != 0;
        // An edge lasts for one sampling, and toggle flips once per press however long the button
        // is held.
        b.edge = pressed && !b.previous;
        if (b.edge) b.toggle = !b.toggle;
        b.current = b.previous = pressed;
    }
}

void GameController::process(int frames, float sample_rate) {
    if (reset_.take()) {
        for (Button& b : button_) {
            b.toggle = b.edge = false;
            b.previous = b.current;
        }
        for (SmoothedParameter& s : smooth_) forget_coefficient(s);
    }
    // Takes all pending bits at once, before sampling, so a press first seen in this block still
    // counts under the new mode.
    if (const uint32_t cleared = clear_buttons_.exchange(0, std::memory_order_acquire))
        for (int j = 0; j < kButtons; ++j)
            if (cleared & (1u << j)) button_[j].toggle = button_[j].edge = false;
    sample_decoded();
    for (int k = 0; k < kSmoothedAxes; ++k)
        write_smoothed(*this, kAxisOutlet[k], smooth_[k], shape_[k].apply(value_[k]), frames, sample_rate);
    for (int k = kSmoothedAxes; k < kAxes; ++k) write_constant(*this, kAxisOutlet[k], shape_[k].apply(value_[k]), frames);
    for (int j = 0; j < kButtons; ++j) {
        const Button& b = button_[j];
        bool on = b.current;
        const int mode = mode_[j].load(std::memory_order_relaxed);
        // Pulse is high for the whole block in which the press is seen; any mode other than toggle
        // or pulse follows the held state.
        if (mode == kToggle) on = b.toggle;
        else if (mode == kPulse) on = b.edge;
        float v = on ? 1.0f : 0.0f;
        if (button_flip_[j].load(std::memory_order_relaxed)) v = 1.0f - v;
        write_constant(*this, 6 + j, v, frames);
    }
}

GameSensors::GameSensors() { type_id = 541; }

void GameSensors::set_param(int index, float value) { set_slot_or_axis(index, value); }

void GameSensors::sample_decoded() {
    const int slot = slot_.load(std::memory_order_relaxed);
    if (slot < 0 || slot >= kHidSlots) return;
    const HidSlotState& s = g_hid_state.state[slot];
    for (int k = 0; k < 3; ++k) {
        // Scaled so that 5 on a gyro axis or 20 on an accelerometer axis reaches full scale;
        // larger readings are clamped.
        value_[k] = std::clamp(finite_or_zero(s.gyro[k]) / 5.0f, -1.0f, 1.0f);
        value_[3 + k] = std::clamp(finite_or_zero(s.accel[k]) / 20.0f, -1.0f, 1.0f);
    }
    for (int f = 0; f < 2; ++f) {
        // Maps 0 to 1 onto -1 to 1 with y reversed: 0.25 becomes -0.5 for x but 0.5 for y. The
        // outer check catches an overflow from the doubling.
        value_[6 + 2 * f] = finite_or_zero(2.0f * finite_or_zero(s.touch_x[f]) - 1.0f);
        value_[7 + 2 * f] = finite_or_zero(1.0f - 2.0f * finite_or_zero(s.touch_y[f]));
        finger_[f] = s.touching[f] ? 1.0f : 0.0f;
    }
}

void GameSensors::process(int frames, float sample_rate) {
    if (reset_.take()) {
        // Zeroed before sampling, so after a reset without a valid slot the axes rest at their
        // shaped zero.
        std::fill(std::begin(value_), std::end(value_), 0.0f);
        finger_[0] = finger_[1] = 0.0f;
        for (SmoothedParameter& s : smooth_) forget_coefficient(s);
    }
    sample_decoded();
    for (int k = 0; k < kAxes; ++k)
        write_smoothed(*this, kAxisOutlet[k], smooth_[k], shape_[k].apply(value_[k]), frames, sample_rate);
    for (int f = 0; f < 2; ++f) write_constant(*this, kFingerOutlet[f], finger_[f], frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(GameController) { return new tovra::GameController(); }
TOVRA_DEFINE_CREATOR(GameSensors) { return new tovra::GameSensors(); }
