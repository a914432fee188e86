// Panner: places a polyphonic mono signal in the stereo field with a
// constant-power law; Pan plus the Mod inlet, clamped to -1..1.
#pragma once

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/silent_rows.h"

namespace tovra {

class Panner : public Module {
public:
    enum Param { kPan = 0 };

    Panner();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: snaps the pan and forgets the cached gains at the
    // start of the next block.
    void panic() override;

private:
    void reset_caches();

    SmoothedParameter pan_;
    // Per voice: the last clamped pan and the gains computed for it.
    float last_pan_[kMaxVoices];
    float left_gain_[kMaxVoices];
    float right_gain_[kMaxVoices];
    ResetRequest reset_;
    SilentRows silent_;
    float pan_row_[kMaxFrames];
};

}  // namespace tovra
