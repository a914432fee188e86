// What the bridge core needs of its plug-in host. The LV2 wrapper implements
// it; the tests implement it with a recording fake. Nothing here names a
// plug-in API.
#pragma once

namespace sorvanta {

// The host's transport at the start of a block.
struct HostTimeInfo {
    double tempo = 120.0;  // beats per minute
    double beat = -1.0;    // quarter notes at the block start
    bool playing = false;
};

class HostLayer {
public:
    virtual ~HostLayer() = default;

    // Render thread, once per block.
    virtual double sample_rate() = 0;
    virtual bool offline() = 0;
    virtual HostTimeInfo time_info() = 0;
    virtual int input_channels() = 0;   // connected input channels
    virtual int output_channels() = 0;  // connected output channels

    // Idle thread: a value the application moved, in one change gesture.
    virtual void begin_param_change(int slot) = 0;
    virtual void param_changed(int slot, double value) = 0;
    virtual void end_param_change(int slot) = 0;

    // Idle thread (and construction): a slot's display name, then one call
    // once a batch of names is done.
    virtual void set_param_name(int slot, const char* name) = 0;
    virtual void param_details_changed() = 0;

    // Construction and reset.
    virtual void set_latency(int frames) = 0;
};

}  // namespace sorvanta
