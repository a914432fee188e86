// Air Clear Coat: a concert-hall reverb after the Airwindows ClearCoat
// algorithm, seventeen rooms of sixteen delay lengths. Each channel runs four
// stages of four lines mixed by a Householder-type matrix, regenerating from
// the last stage into the first; a sub-bass tightener follows, and Dry/Wet
// 0.5 gives full dry plus full wet. Above 44.1 kHz the network steps once
// every two to four samples, interpolating between its outputs. Voice 0 only.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/effects/air_port.h"

namespace tovra {

struct CcImpl {
    static constexpr int kLines = 16;
    static constexpr int kRooms = 17;
    static constexpr int kCapacity[kLines] = {352, 1712, 1612, 837, 702, 1262, 1112, 1770,
                                              282, 2647, 1412, 1177, 14,  3112, 122,  2372};
    static constexpr int kTotal = 352 + 1712 + 1612 + 837 + 702 + 1262 + 1112 + 1770 + 282 + 2647 + 1412 + 1177 +
                                  14 + 3112 + 122 + 2372;
    // Line lengths A to P of each room, in network steps.
    static const int32_t kRoomLengths[kRooms][kLines];

    // The sixteen lines of each side, A to P, one after the other.
    double store_l[kTotal];
    double store_r[kTotal];
    double feedback_l[4], feedback_r[4];
    double ref_l[5], ref_r[5];
    int32_t counter_l[kLines], counter_r[kLines];
    int32_t cycle;
    double smooth_prev_l, smooth_prev_r;
    double avg_prev_l, avg_prev_r;
    int32_t length[kLines];
    int32_t room;
    double tight[8];
    uint32_t dither_l, dither_r;
    // Network steps since construction (tests and benches; no reset clears it).
    int64_t steps;

    // Everything to zero but the counters (1), the room (-1), the lengths
    // (the last room's) and the noise states.
    void clear_signal();
    // Loads a room: every line zeroed and every counter 1.
    void load_room(int32_t select);
    void render(double& left, double& right, int32_t cycle_end, double tightener_scale, double wet_gain,
                double dry_gain);

private:
    // One network step of one channel; returns its output.
    double network(double in, int side);
};

class AirClearCoat : public air::AirPort {
public:
    enum Param { kPower = 0, kSelect, kMix };

    AirClearCoat();
    void process(int frames, float sample_rate) override;
    // Application thread: Select rounds into 0..16; non-finite values are refused.
    void set_param(int index, float value) override;

    const CcImpl& core() const { return *core_; }
    int32_t room() const { return room_.load(); }

protected:
    void reset_core() override { core_->clear_signal(); }
    void snap_smoothers() override;

private:
    std::unique_ptr<CcImpl> core_;
    fx::IntParam room_{0};
    SmoothedParameter mix_{1.0f};
};

}  // namespace tovra
