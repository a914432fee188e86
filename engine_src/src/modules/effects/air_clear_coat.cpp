/*
 * Reverberates a stereo signal by sending each side through sixteen delay lines in four mixed
 * stages, then applies a tightener and blends the input back in. For each block, process works out
 * how many samples one network step spans, loads a newly selected room and calls render frame by
 * frame. render runs network on the last sample of a cycle and plays stored ref values on the
 * others. All signal state lives in one CcImpl; clear_signal marks its room as unloaded, so
 * load_room has to run before the next frame is rendered.
 */
#include "modules/effects/air_clear_coat.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "node_factory.h"

namespace tovra {

// A line of length n uses slots 0 to n, so each entry must stay below that line's kCapacity: 3104
// in the last row fits a line of 3112 slots.
const int32_t CcImpl::kRoomLengths[kRooms][kLines] = {
    {65, 124, 83, 180, 200, 291, 108, 189, 73, 410, 479, 310, 11, 928, 23, 654},           // Room 96
    {114, 205, 498, 195, 205, 318, 143, 254, 64, 721, 512, 324, 11, 782, 26, 394},         // Club 107
    {118, 272, 292, 145, 200, 241, 204, 504, 50, 678, 424, 412, 11, 1124, 47, 766},        // Club 135
    {19, 474, 301, 275, 260, 321, 371, 571, 50, 410, 697, 414, 11, 986, 47, 522},          // Club 143
    {112, 387, 452, 289, 173, 476, 321, 593, 73, 343, 829, 91, 11, 1055, 43, 862},         // Club 166
    {60, 368, 295, 272, 210, 284, 326, 830, 125, 236, 737, 486, 11, 1178, 75, 902},        // Club 189
    {73, 311, 472, 251, 134, 509, 393, 591, 124, 1070, 340, 525, 11, 1367, 75, 816},       // Club 225
    {159, 518, 514, 165, 275, 494, 296, 667, 75, 1101, 116, 414, 11, 1261, 79, 998},       // Club 252
    {41, 741, 274, 59, 306, 332, 291, 767, 42, 881, 959, 422, 11, 1237, 45, 958},          // Club 255
    {251, 437, 783, 189, 130, 272, 244, 761, 128, 1190, 320, 491, 11, 1409, 58, 455},      // Club 323
    {316, 510, 1087, 349, 359, 74, 79, 1269, 34, 693, 749, 511, 11, 1751, 93, 403},        // Theater 427
    {254, 651, 845, 316, 373, 267, 182, 857, 215, 1535, 1127, 315, 11, 1649, 97, 829},     // Theater 470
    {113, 101, 673, 357, 340, 229, 278, 1008, 265, 1890, 155, 267, 11, 2233, 116, 600},    // Theater 606
    {218, 1058, 862, 505, 297, 580, 532, 1387, 120, 576, 1409, 473, 11, 1991, 76, 685},    // Theater 643
    {78, 760, 982, 528, 445, 1128, 130, 708, 22, 2144, 354, 1169, 11, 2782, 58, 1515},     // Hall 809
    {330, 107, 1110, 371, 620, 143, 1014, 1763, 184, 2068, 1406, 595, 11, 2639, 33, 1594}, // Hall 984
    {336, 1660, 386, 623, 693, 1079, 891, 1574, 24, 2641, 1239, 775, 11, 3104, 55, 2366},  // Hall 1541
};

namespace {

// Where each line starts in a side's store.
struct Offsets {
    int at[CcImpl::kLines];
    constexpr Offsets() : at() {
        int o = 0;
        for (int k = 0; k < CcImpl::kLines; ++k) {
            at[k] = o;
            o += CcImpl::kCapacity[k];
        }
    }
};
constexpr Offsets kOffsets;

// The letters of each stage: the left side in order, the right side across.
constexpr int kStageLines[2][4][4] = {
    {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}},
    {{3, 7, 11, 15}, {2, 6, 10, 14}, {1, 5, 9, 13}, {0, 4, 8, 12}},
};

}  // namespace

void CcImpl::clear_signal() {
    const uint32_t dl = dither_l, dr = dither_r;
    const int64_t counted = steps;
    // This works only while the struct holds plain numbers; a member that owns memory or has a
    // constructor would be corrupted.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    steps = counted;
    for (int k = 0; k < kLines; ++k) counter_l[k] = counter_r[k] = 1;
    std::memcpy(length, kRoomLengths[kRooms - 1], sizeof length);
    // set_param stores rooms 0 to 16 only, so -1 makes the next process see a mismatch and load
    // the selected room.
    room = -1;
    dither_l = dl;
    dither_r = dr;
}

void CcImpl::load_room(int32_t select) {
    // The old samples were laid out for other lengths and would return at wrong delays. Feedback,
    // ref and tightener states carry over.
    std::fill_n(store_l, kTotal, 0.0);
    std::fill_n(store_r, kTotal, 0.0);
    for (int k = 0; k < kLines; ++k) counter_l[k] = counter_r[k] = 1;
    const int row = select < 0 ? 0 : (select > kRooms - 2 ? kRooms - 1 : select);
    std::memcpy(length, kRoomLengths[row], sizeof length);
    // Keeps the unclamped select, since process compares it with the request; storing row would
    // reload an out-of-range request on every block.
    room = select;
}

// Each four-way mix doubles the overall level of its four values. Three mixes between stages and
// the one that forms fb give 16, and 16 * 0.04166666666 is about 0.67, so each trip round the loop
// loses level and the tail dies away. The final clamp limits the output only, not the loop.
double CcImpl::network(double in, int side) {
    double* store = side == 0 ? store_l : store_r;
    int32_t* counter = side == 0 ? counter_l : counter_r;
    double* fb = side == 0 ? feedback_l : feedback_r;
    double& smooth_prev = side == 0 ? smooth_prev_l : smooth_prev_r;
    double w[4] = {in + fb[0] * 0.04166666666, in + fb[1] * 0.04166666666, in + fb[2] * 0.04166666666,
                   in + fb[3] * 0.04166666666};
    double x[4] = {};
    for (int stage = 0; stage < 4; ++stage) {
        for (int k = 0; k < 4; ++k) {
            const int line = kStageLines[side][stage][k];
            double* slots = store + kOffsets.at[line];
            int32_t& c = counter[line];
            assert(c >= 0 && c < kCapacity[line]);
            slots[c] = w[k];
            // Write, advance, then read gives a delay of exactly length steps: with length 11, a
            // value written at slot 0 is read 11 steps later, when c wraps from 11 to 0.
            c = (c >= length[line] || c < -1) ? 0 : c + 1;
            x[k] = slots[c];
        }
        if (stage < 3) {
            const double sum = x[0] + x[1] + x[2] + x[3];
            for (int k = 0; k < 4; ++k) w[k] = 2.0 * x[k] - sum;
        }
    }
    // smooth_prev keeps the raw x[0], so this is a weighted mean of two samples and not a
    // recursive filter. The smoothed x0 replaces x[0] in both feedback and output.
    const double x0 = (3.0 * x[0] + smooth_prev) / 4.0;
    smooth_prev = x[0];
    fb[0] = x0 - (x[1] + x[2] + x[3]);
    fb[1] = x[1] - (x0 + x[2] + x[3]);
    fb[2] = x[2] - (x0 + x[1] + x[3]);
    fb[3] = x[3] - (x0 + x[1] + x[2]);
    const double o = (x0 + x[1] + x[2] + x[3]) / 8.0;
    return o > 1.0 ? 1.0 : (o < -1.0 ? -1.0 : o);
}

void CcImpl::render(double& left, double& right, int32_t cycle_end, double tightener_scale, double wet_gain,
                    double dry_gain) {
    const double dry[2] = {air::tiny_guard(left, dither_l), air::tiny_guard(right, dither_r)};
    double* refs[2] = {ref_l, ref_r};
    double y[2];
    ++cycle;
    // Inputs that arrive inside a cycle never enter the network; they are heard only through the
    // dry path.
    if (cycle != cycle_end) {
        assert(cycle >= 0 && cycle < 5);
        y[0] = ref_l[cycle];
        y[1] = ref_r[cycle];
    } else {
        for (int c = 0; c < 2; ++c) {
            const double o = network(dry[c], c);
            double* ref = refs[c];
            const double q = ref[cycle_end];
            switch (cycle_end) {
                case 2:
                    ref[0] = q;
                    ref[1] = (q + o) / 2.0;
                    ref[2] = o;
                    break;
                case 3:
                    ref[0] = q;
                    ref[1] = (q + 2.0 * o) / 3.0;
                    ref[2] = (2.0 * q + o) / 3.0;
                    ref[3] = o;
                    break;
                case 4:
                    ref[0] = q;
                    // The midpoint comes first because both quarter points are derived from it: q
                    // = 0 and o = 1 give 0, 0.25, 0.5, 0.75, 1.
                    ref[2] = (q + o) / 2.0;
                    ref[1] = (q + ref[2]) / 2.0;
                    ref[3] = (ref[2] + o) / 2.0;
                    ref[4] = o;
                    break;
                default: ref[0] = o; break;
            }
        }
        cycle = 0;
        ++steps;
        // With cycle_end 2 to 4, ref[0] is the previous network output, so the wet sound trails by
        // one cycle; with 1 it is the new output.
        y[0] = ref_l[0];
        y[1] = ref_r[0];
    }
    double* avg_prev[2] = {&avg_prev_l, &avg_prev_r};
    uint32_t* noise[2] = {&dither_l, &dither_r};
    double* io[2] = {&left, &right};
    for (int c = 0; c < 2; ++c) {
        // The sub-bass tightener.
        double x = y[c] * tightener_scale;
        // Four passes in series, each fed the t of the one before. The sides are interleaved in
        // tight, pass k of side c at 2k + c.
        for (int k = 0; k < 4; ++k) {
            double& s = tight[2 * k + c];
            const double g = std::fabs(x) / 2.0 + 0.5;
            const double t = s + g * std::sin(s - x);
            s = g * t;
            x = t;
        }
        // The clamp bounds the correction to 4 either way.
        double v = y[c] - 16.0 * std::min(0.25, std::max(-0.25, x));
        // Only needed when ref values are replayed. avg_prev takes the value before averaging, so
        // the mean does not feed back on itself.
        if (cycle_end > 1) {
            const double before = v;
            v = (v + *avg_prev[c]) / 2.0;
            *avg_prev[c] = before;
        }
        if (wet_gain < 1.0) v *= wet_gain;
        v += dry_gain >= 1.0 ? dry[c] : dry[c] * dry_gain;
        *io[c] = air::dither(v, *noise[c]);
    }
}

AirClearCoat::AirClearCoat() : AirPort(348, true), core_(new CcImpl()) {
    // The wet sound passes four scatter stages of four lines in turn: the
    // longest line of each, at 44.1 kHz steps, is the most it lags its input.
    int32_t steps = 0;
    // The maxima are 1712, 1770, 2647 and 3112, in total 9241 steps or about 210 ms. The right
    // side's grouping adds up to 7798, so this covers both sides.
    for (int stage = 0; stage < CcImpl::kLines; stage += 4)
        steps += *std::max_element(CcImpl::kCapacity + stage, CcImpl::kCapacity + stage + 4);
    tail_gap_ms = static_cast<float>(steps) * 1000.0f / 44100.0f + 50.0f;
    // clear_signal preserves steps and the noise states, so their starting zeros come from the
    // parentheses in new CcImpl().
    core_->clear_signal();
    core_->dither_l = air::draw_seed(g_cc_fpd_state);
    core_->dither_r = air::draw_seed(g_cc_fpd_state);
}

void AirClearCoat::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kPower) {
        power_.set(value);
    } else if (index == kSelect) {
        const double r = std::trunc(static_cast<double>(value) + 0.5);
        // Clamping while still a double keeps a huge value from overflowing the cast. Halves round
        // up: 2.5 selects 3.
        room_.store(static_cast<int32_t>(std::min(16.0, std::max(0.0, r))));
    } else if (index == kMix) {
        mix_.set(fx::clamp_to(value, 0.0f, 1.0f));
    }
}

void AirClearCoat::snap_smoothers() {
    power_.power.snap();
    mix_.snap();
}

void AirClearCoat::process(int frames, float sample_rate) {
    frames = open_block(frames);
    if (frames < 0 || !(sample_rate > 0.0f)) return;
    CcImpl& core = *core_;
    const double overall = static_cast<double>(sample_rate) / 44100.0;
    // 44100 gives 1, 96000 gives floor(2.18) = 2 and 192000 gives 4, the highest index in ref;
    // lower rates are raised to 1.
    const int32_t cycle_end = static_cast<int32_t>(std::min(4.0, std::max(1.0, std::floor(overall))));
    const double scale = 0.001 / overall;
    // After a drop in sample rate, cycle could already be past cycle_end; render tests for
    // equality, so it would miss the step and index beyond ref.
    if (core.cycle >= cycle_end) core.cycle = cycle_end - 1;
    const int32_t room = room_.load();
    if (room != core.room) core.load_room(room);
    // Returning only here lets a block of zero frames still load a new room.
    if (frames < 1) return;
    const float coef = smoothing_coef(sample_rate);
    power_.power.prepare(sample_rate, coef);
    mix_.prepare(sample_rate, coef);
    for (int i = 0; i < frames; ++i) {
        const float p = power_.power.advance();
        const double w = mix_.advance();
        // w = 0.25 gives wet 0.5 and dry 1; w = 0.75 gives wet 1 and dry 0.5.
        const double wet_gain = std::max(0.0, std::min(2.0 * w, 1.0));
        const double dry_gain = std::max(0.0, std::min(2.0 - 2.0 * w, 1.0));
        double l = dry_l_[i], r = dry_r_[i];
        core.render(l, r, cycle_end, scale, wet_gain, dry_gain);
        finish_frame(i, l, r, p);
    }
    close_block(frames);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AirClearCoat) { return new AirClearCoat(); }
