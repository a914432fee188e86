/*
 * Frames each block of a stereo effect around its core. A raised panic is carried out and voice 0
 * gathered as the dry signal before processing, and the finished frames are copied to the outputs
 * afterwards.
 */
#include "modules/effects/air_port.h"

#include <algorithm>
#include <cmath>

namespace tovra {

uint64_t g_tt9_fpd_state = 0xA1707A9E5C0FFEE7ULL;
uint64_t g_gs_fpd_state = 0xA1617C4A5B1F7E01ULL;
uint64_t g_cc_fpd_state = 0xA1C1EA2C0A7BEEFDULL;
uint64_t g_tc_fpd_state = 0xA17ACE0CA43E11FEULL;

namespace air {

AirPort::AirPort(int type, bool tail) {
    type_id = type;
    is_poly = false;
    has_tail = tail;
}

int AirPort::open_block(int frames) {
    // This comes before the bypass test, so a panic also takes effect in a block that is bypassed.
    if (reset_.take()) {
        reset_core();
        snap_smoothers();
    }
    frames = clamp_block_frames(frames);
    fx::gather_voice0(*this, 0, frames, dry_l_);
    fx::gather_voice0(*this, 1, frames, dry_r_);
    return fx::stereo_bypass(*this, power_, bypass_reset_, dry_l_, dry_r_, frames, [&] { reset_core(); }) ? -1
                                                                                                    : frames;
}

void AirPort::set_power_or_unit(SmoothedParameter* unit, int count, int index, float value) {
    // An index equal to count is accepted, since smoother k sits at index k + 1.
    if (!std::isfinite(value) || index < 0 || index > count) return;
    if (index == 0) power_.set(value);
    else unit[index - 1].set(fx::clamp_to(value, 0.0f, 1.0f));
}

void AirPort::snap_with(SmoothedParameter* unit, int count) {
    power_.power.snap();
    for (int k = 0; k < count; ++k) unit[k].snap();
}

void AirPort::close_block(int frames) {
    // An outlet without a row is skipped.
    if (float* o = output_row(*this, 0, 0)) std::copy_n(out_l_, frames, o);
    if (float* o = output_row(*this, 1, 0)) std::copy_n(out_r_, frames, o);
}

}  // namespace air
}  // namespace tovra
