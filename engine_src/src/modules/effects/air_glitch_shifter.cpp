/*
 * Shifts pitch by reading a ring buffer at a different rate from the one it is written at. For
 * each frame, process turns the smoothed controls into speed, width, bias and feedback; render
 * then writes the ring, logs sign changes, moves the read offset and blends the interpolated
 * result with the input. When the offset leaves 0 to width and crossings are logged, splice picks
 * a new offset, and render softens the jump in the same frame. The channels share the write
 * position, width and air phase, but each has its own ring, log and offset.
 */
#include "modules/effects/air_glitch_shifter.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>

#include "node_factory.h"

namespace tovra {

namespace {

inline int32_t saturate32(int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
}

// Truncation toward zero of a double into 64 bits, saturated; NaN gives 0.
inline int64_t trunc64(double v) {
    if (!(v == v)) return 0;
    // Casting a double beyond the 64-bit range is undefined, so values near either end are caught
    // first.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

void GsImpl::reset() {
    // The noise states outlive a reset, so the seeds drawn once in the constructor stay in use.
    const uint32_t d0 = dither[0], d1 = dither[1];
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    last_width = 16386;
    dither[0] = d0;
    dither[1] = d1;
}

void GsImpl::splice(int c, double bias) {
    Channel& s = ch[c];
    const int64_t target = 2 * static_cast<int64_t>(s.y1) + s.y2 + s.y3;
    int best = 0;
    double best_score = 99999999.0;
    for (int x = s.cross_count - 1; x >= 0; --x) {
        int slot = s.cross_index + x;
        if (slot > 256) slot -= 256;
        assert(slot >= 0 && slot < kLog);
        const int64_t logged =
            static_cast<int64_t>(cross_val[c][slot]) + cross_prev[c][slot] + cross_prev2[c][slot];
        // The signed difference from the recent output (in 64 bits, so three
        // saturated ring values cannot overflow it), less the bias per slot.
        const int64_t diff = target - logged;
        // The lowest score wins, and a positive bias favours larger x: at bias 1, x = 100 lowers
        // the score by 100. On a tie the larger x, visited first, is kept.
        const double score = static_cast<double>(diff) - bias * x;
        if (score < best_score) {
            best_score = score;
            best = slot;
        }
    }
    // This can be negative, for example position 0 with since_zero 10 gives -10; render brings
    // such values back into range.
    s.offset = static_cast<double>(cross_pos[c][best]) - s.since_zero;
    s.cross_index = 0;
    s.cross_count = 0;
    s.splice_pending = true;
}

void GsImpl::render(double& left, double& right, double speed, int32_t width, double bias, double feedback,
                    double wet) {
    double* io[2] = {&left, &right};
    double dry[2], in[2], air[2];
    for (int c = 0; c < 2; ++c) dry[c] = in[c] = air::tiny_guard(*io[c], dither[c]);

    // The air band, on the shared alternating phase.
    for (int c = 0; c < 2; ++c) {
        Channel& s = ch[c];
        const double d = s.air_prev - in[c];
        double a, b;
        if (!flip) {
            b = s.air_b + d;
            a = s.air_a - d;
            air[c] = b;
        } else {
            a = s.air_a + d;
            b = s.air_b - d;
            air[c] = a;
        }
        s.air_b = (b - (b - a) / 256.0) / 1.0001;
        // Uses the air_b updated just above, so these two lines cannot be swapped. They draw the
        // pair together by 1/256 and leak slightly.
        s.air_a = (a - (a - s.air_b) / 256.0) / 1.0001;
        s.air_value = air[c];
        s.air_prev = in[c];
    }
    // Toggled once per frame, after both channels, so that they stay on the same phase.
    flip = !flip;

    // Logged positions refer to the old ring width and are dropped. While Tighten glides, this
    // happens on each frame whose width differs from the last.
    if (width != last_width) {
        ch[0].cross_index = ch[0].cross_count = 0;
        ch[1].cross_index = ch[1].cross_count = 0;
        last_width = width;
    }
    write_pos = write_pos < width ? write_pos + 1 : 0;
    int32_t prev = write_pos - 1, prev2 = write_pos - 2;
    if (prev < 0) prev += width;
    if (prev2 < 0) prev2 += width;

    for (int c = 0; c < 2; ++c) {
        Channel& s = ch[c];
        int32_t* ring = buffer[c];
        const int32_t v = saturate32(trunc64((in[c] + air[c]) * kFullScale + s.y1 * feedback));
        ring[write_pos] = v;
        // The second copy lets the reader take r to r + 2 past the end of the ring without
        // wrapping. At the largest width, 65536, it reaches index 131072.
        ring[write_pos + width] = v;
        const int32_t p1 = ring[prev], p2 = ring[prev2];
        // Zero counts as neither sign, so 5, 0, -3 logs nothing while 5, -3 logs one crossing.
        if ((p1 >= 1 && v < 0) || (p1 < 0 && v >= 1)) {
            const int slot = s.cross_index >= 256 ? 0 : s.cross_index + 1;
            s.cross_index = slot;
            if (s.cross_count < 256) ++s.cross_count;
            cross_pos[c][slot] = write_pos;
            cross_val[c][slot] = v;
            cross_prev[c][slot] = p1;
            cross_prev2[c][slot] = p2;
        }
    }
    for (int c = 0; c < 2; ++c) {
        Channel& s = ch[c];
        // The read point trails the write point by offset, so it advances 1 + speed per sample:
        // speed 1 reads at double rate, -0.5 at half.
        s.offset -= speed;
        if (s.offset > width) {
            if (s.cross_count == 0) s.offset -= width;
            else splice(c, bias);
        }
        // Not an else: a splice just above may leave a negative offset with an empty log, and this
        // then adds width.
        if (s.offset < 0.0) {
            if (s.cross_count == 0) s.offset += width;
            else splice(c, bias);
        }
    }
    for (int c = 0; c < 2; ++c) {
        Channel& s = ch[c];
        const int32_t* ring = buffer[c];
        const double fl = std::floor(s.offset);
        const double f = s.offset - fl;
        // Into 0 .. width by whole widths, as repeated adding or subtracting
        // would (an offset left far out by a shrinking ring wraps one width
        // per sample, so the distance can be many widths).
        int64_t r = write_pos - trunc64(fl);
        // With width 100, r = -5 becomes 95 and r = 250 becomes 50.
        if (r < 0) r = (r % width + width) % width;
        else if (r > width) r = (r - 1) % width + 1;
        assert(r >= 0 && r + 2 < kRing);
        const int64_t b0 = ring[r], b1 = ring[r + 1], b2 = ring[r + 2];
        const int64_t sum = trunc64((1.0 - f) * static_cast<double>(b0)) + b1 + trunc64(f * static_cast<double>(b2));
        // The three weights in sum, 1 - f, 1 and f, add up to 2, hence the halving; the bracket
        // subtracts a little of the local curvature.
        int64_t y = (sum - (b0 - 2 * b1 + b2) / 50) / 2;
        // An overshoot is replaced by a straight line through the last two outputs.
        if (y > kFullScale || y < -kFullScale) y = 2 * static_cast<int64_t>(s.y1) - s.y2;
        s.since_zero = s.since_zero < width ? s.since_zero + 1 : 0;
        if (s.splice_pending) {
            // Averages the new sample with the line continued from the old ones: y1 = 100, y2 = 90
            // and y = -50 give 30.
            y = (y + 2 * static_cast<int64_t>(s.y1) - s.y2) / 2;
            s.splice_pending = false;
        }
        // Has to run while y1 still holds the previous output; splice later subtracts this count
        // from the position it picks.
        if ((s.y1 > 0 && y < 0) || (s.y1 < 0 && y > 0)) s.since_zero = 0;
        s.y3 = s.y2;
        s.y2 = s.y1;
        s.y1 = saturate32(y);
        s.acc = s.y1;
        double out = static_cast<double>(s.y1) / kFullScale * wet + dry[c] * (1.0 - wet);
        if (out > 4.0) out = 4.0;
        else if (out < -4.0) out = -4.0;
        *io[c] = air::dither(out, dither[c]);
    }
}

// Note 0 gives -12 semitones, halved to speed -0.5, an octave down; 0.5 gives 0 and 1 gives speed
// 1, an octave up. The factor 24.999 keeps note 1 at step 24 instead of 25. Trim adds -1 to 1
// before the halving.
double AirGlitchShifter::speed_for(float note, float trim) {
    const double semis = static_cast<double>(static_cast<int>(static_cast<double>(note) * 24.999) - 12);
    double speed = semis / 12.0 + (2.0 * static_cast<double>(trim) - 1.0);
    if (speed < 0.0) speed *= 0.5;
    return speed;
}

// Tighten 0 gives 65536, 0.5 gives 16388 and 1 gives 6, so the width never reaches 0, which the
// modulo in render could not take.
int32_t AirGlitchShifter::width_for(float tighten) {
    const double t = 1.0 - static_cast<double>(tighten);
    return static_cast<int32_t>(65536.0 - 65530.0 * (1.0 - t * t));
}

AirGlitchShifter::AirGlitchShifter() : AirPort(347, true), core_(new GsImpl()) {
    core_->reset();
    core_->dither[0] = air::draw_seed(g_gs_fpd_state);
    core_->dither[1] = air::draw_seed(g_gs_fpd_state);
}

void AirGlitchShifter::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    const float c = fx::clamp_to(value, 0.0f, 1.0f);
    switch (index) {
        case kPower: power_.set(value); break;
        case kNote: note_.set(c); break;
        case kTrim: trim_.set(c); break;
        case kTighten: tighten_.set(c); break;
        case kFeedback: feedback_.set(c); break;
        case kMix: mix_.set(c); break;
        default: break;
    }
}

void AirGlitchShifter::snap_smoothers() {
    for (SmoothedParameter* s : {&power_.power, &note_, &trim_, &tighten_, &feedback_, &mix_}) s->snap();
}

void AirGlitchShifter::process(int frames, float sample_rate) {
    frames = open_block(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const float coef = smoothing_coef(sample_rate);
    SmoothedParameter* all[] = {&power_.power, &note_, &trim_, &tighten_, &feedback_, &mix_};
    for (SmoothedParameter* s : all) s->prepare(sample_rate, coef);
    GsImpl& core = *core_;
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const float note = note_.advance(), trim = trim_.advance(), tighten = tighten_.advance();
        const float feedback = feedback_.advance(), wet = mix_.advance();
        const double t = tighten;
        double l = dry_l_[i], r = dry_r_[i];
        // Dividing by 1.5 holds feedback to about 0.67 at most, so repeats fade. Cubing t keeps
        // the splice bias small until Tighten is high: 0.5 gives 0.125.
        core.render(l, r, speed_for(note, trim), width_for(tighten), t * t * t, feedback / 1.5, wet);
        finish_frame(i, l, r, p);
    }
    close_block(frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AirGlitchShifter) { return new AirGlitchShifter(); }
