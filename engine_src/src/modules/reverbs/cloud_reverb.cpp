/*
 * Turns a stereo input into dry sound plus the output of two reverb channels, faded against the
 * plain input. Parameter changes reach the audio side by two routes: structural ones wait in a
 * queue and go to both channels at the start of a block, while the blend, the bus levels and the
 * power fade are smoothed per sample. Each block first settles the queue, a pending reset and the
 * sample rate, then gathers its inputs, and only then runs the channels in short chunks. The
 * scratch rows filled for a chunk are mixed to the outputs before the next chunk overwrites them.
 */
#include "modules/reverbs/cloud_reverb.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {

// How set_param conditions a value before it is stored or queued. kFloor clamps first and rounds
// down after, so 12.9 under {kFloor, 1, 12} becomes 12, and 3.7 becomes 3.
enum Clamp { kNone, kSwitch, kRange, kFloor };
struct Rule {
    Clamp kind;
    // Inclusive limits, read for kRange and kFloor alone: a switch compares with a fixed 0.5.
    float lo, hi;
};
// By module index; indices 0 (Power) and 46 (Page) never reach the table's use.
constexpr Rule kRules[CloudReverb::kParams] = {
    {kNone, 0, 0},        {kSwitch, 0, 1},      {kSwitch, 0, 1},     {kSwitch, 0, 1},     {kRange, 0, 1},
    {kRange, 20, 1000},   {kRange, 400, 20000}, {kRange, -30, 0},    {kRange, -30, 0},    {kRange, -30, 0},
    {kSwitch, 0, 1},      {kFloor, 1, 256},     {kRange, 0, 1},      {kRange, 0, 500},    {kRange, 10, 1000},
    {kSwitch, 0, 1},      {kFloor, 1, 12},      {kRange, 10, 100},   {kRange, 0, 2.5f},   {kRange, 0, 1},
    {kRange, 0, 5},       {kSwitch, 0, 1},      {kFloor, 1, 12},     {kSwitch, 0, 1},     {kFloor, 1, 8},
    {kRange, 20, 1000},   {kRange, 0, 2.5f},    {kRange, 10, 100},   {kRange, 0, 2.5f},   {kRange, 0.05f, 60},
    {kRange, 0, 5},       {kRange, 0, 1},       {kRange, 0, 5},      {kSwitch, 0, 1},     {kSwitch, 0, 1},
    {kSwitch, 0, 1},      {kRange, 20, 1000},   {kRange, 400, 20000}, {kRange, 400, 20000}, {kRange, -20, 0},
    {kRange, -20, 0},     {kRange, 0, 1},       {kFloor, 0, 999},    {kFloor, 0, 999},    {kFloor, 0, 999},
    {kFloor, 0, 999},     {kNone, 0, 0},
};

// The bottom of the range is a true mute: -30 dB gives exactly 0, whereas -20 dB gives 0.1 and 0
// dB gives 1.
inline float level_gain(float db) { return db <= -30.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

}  // namespace

const std::pair<int, float> CloudReverb::kCatalogueDefaults[cloud::kParamCount] = {
    {1, 1},       {2, 1},       {3, 0},       {4, 0.23f},  {5, 339.94f}, {6, 2040.01f}, {7, -3.88f},  {8, -30},
    {9, -10.16f}, {10, 0},      {11, 50},     {12, 1},     {13, 0},      {14, 986.83f}, {15, 0},      {16, 4},
    {17, 37.6f},  {18, 0.36f},  {19, 0.77f},  {20, 0.11f}, {21, 1},      {22, 12},      {23, 1},      {24, 4},
    {25, 96.08f}, {26, 0.68f},  {27, 31.6f},  {28, 0.37f}, {29, 4.8f},   {30, 0.09f},   {31, 0.85f},  {32, 0.06f},
    {33, 0},      {34, 1},      {35, 0},      {36, 193.71f}, {37, 4517.84f}, {38, 18654.1f}, {39, -8.88f},
    {40, -4.64f}, {41, 0},      {42, 333},    {43, 184},   {44, 218},    {45, 365},
};

CloudReverb::CloudReverb() : channels_(new Channels()) {
    type_id = 338;
    is_poly = false;
    has_tail = true;
    // The module mixes the dry signal itself.
    for (CsReverbChannel* c : {&channels_->left, &channels_->right}) {
        // Channel indices are module indices less one, so 6 is kDry. set_param keeps kDry out of
        // the queue, so no later change overwrites this.
        c->SetParameter(6, -31.0);
        c->set_dry_gain(0.0f);
    }
}

void CloudReverb::set_param(int index, float value) {
    if (index < 0 || index >= kParams || index == kPage || !std::isfinite(value)) return;
    if (index == kPower) {
        power_.set(value);
        return;
    }
    // kPower has returned by now and kPage was refused above, so neither is looked up.
    const Rule r = kRules[index];
    switch (r.kind) {
        case kSwitch: value = value >= 0.5f ? 1.0f : 0.0f; break;
        case kRange: value = fx::clamp_to(value, r.lo, r.hi); break;
        case kFloor: value = std::floor(fx::clamp_to(value, r.lo, r.hi)); break;
        case kNone: break;
    }
    switch (index) {
        case kInMix: in_mix_.set(value); return;
        case kDry: dry_.set(value); return;
        case kEarly: early_.set(value); return;
        case kLate: late_.set(value); return;
        // Module index 12 becomes channel index 11. The four cases above must stay out of the
        // queue because run_chunk smooths them.
        default: queue_.push(index - 1, value); return;
    }
}

void CloudReverb::clear_channels() {
    channels_->left.ClearBuffers();
    channels_->right.ClearBuffers();
}

void CloudReverb::process(int frames, float sample_rate) {
    Channels& ch = *channels_;
    queue_.drain([&](int index, double value) {
        ch.left.SetParameter(index, value);
        ch.right.SetParameter(index, value);
    });
    // Runs after the drain, so queued changes are already in the channels when these are cleared.
    if (reset_.take()) {
        clear_channels();
        bypass_cleared_ = false;
        power_.power.snap();
        in_mix_.snap();
        dry_.snap();
        early_.snap();
        late_.snap();
        // Far from any real level, so the next run_chunk sees a difference and sends both levels
        // again.
        handed_early_ = handed_late_ = -1000.0f;
    }
    frames = clamp_block_frames(frames);
    // Written as a negation so that a NaN rate is refused too. The queue and the reset have been
    // served by this point, even for an empty block.
    if (!(sample_rate >= 1.0f) || frames < 1) return;
    if (sample_rate != channel_rate_) {
        const int32_t rate = saturate_int(sample_rate, 1, 1000000);
        // The channels were built for 48 kHz and are still silent: the first
        // block at that rate has nothing to rebuild.
        const bool fresh = channel_rate_ == 0.0f && ch.left.samplerate() == rate;
        channel_rate_ = sample_rate;
        if (!fresh) {
            ch.left.SetSamplerate(rate);
            ch.right.SetSamplerate(rate);
        }
        handed_early_ = handed_late_ = -1000.0f;
    }
    fx::gather_voice0(*this, 0, frames, dry_l_);
    fx::gather_voice0(*this, 1, frames, dry_r_);
    if (fx::stereo_bypass(*this, power_, bypass_cleared_, dry_l_, dry_r_, frames, [&] { clear_channels(); })) {
        tail_gap_ms = 0.0f;  // the channels are cleared: nothing is on its way
        return;
    }
    // The longest silence before what was played comes out: the predelay,
    // the span of the early taps and the longest late line.
    const double taps_ms = ch.left.parameter(9) >= 0.5 ? ch.left.parameter(13) : 0.0;
    // With the catalogue defaults (module 10 off, 13 at 0, 25 at 96.08) this is 0 + 0 + 144.12 +
    // 50 = 194.12 ms.
    tail_gap_ms = static_cast<float>(ch.left.parameter(12) + taps_ms + 1.5 * ch.left.parameter(24)) + 50.0f;
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);
    fx::prepare_smoothers(sample_rate, power_.power, in_mix_, dry_, early_, late_);
    // The scratch rows hold kMaxChunk samples, so a longer block has to be split.
    for (int from = 0; from < frames; from += cloud::kMaxChunk) {
        const int n = std::min(cloud::kMaxChunk, frames - from);
        run_chunk(from, n, sample_rate);
        for (int i = 0; i < n; ++i) {
            const float dl = dry_l_[from + i], dr = dry_r_[from + i];
            const float p = power_at_[i], g = dry_gain_[i];
            // At p = 1 this is the full mix, at p = 0 the plain input.
            float ol = (g * dl + wet_l_[i]) * p + dl * (1.0f - p);
            float orr = (g * dr + wet_r_[i]) * p + dr * (1.0f - p);
            // The negated comparisons also catch NaN. A trip replaces this frame on both sides
            // with the plain input; the chunk's remaining wet samples are already computed, so
            // each further bad frame counts as another trip.
            if (!(std::fabs(ol) <= kGuardLimit) || !(std::fabs(orr) <= kGuardLimit)) {
                clear_channels();
                ++guard_trips_;
                ol = dl;
                orr = dr;
            }
            if (out_l) out_l[from + i] = ol;
            if (out_r) out_r[from + i] = orr;
        }
    }
}

// Needs the smoothers prepared for this block and dry_l_ and dry_r_ gathered. Leaves n wet
// samples, dry gains and power levels for process to mix.
void CloudReverb::run_chunk(int from, int n, float) {
    Channels& ch = *channels_;
    float e = 0.0f, l = 0.0f;
    for (int i = 0; i < n; ++i) {
        power_at_[i] = power_.power.advance();
        // Halved so that full In Mix gives both channels the same even blend. At 0.5, a is 0.25
        // and the left channel gets 0.75 x + 0.25 y.
        const float a = 0.5f * in_mix_.advance();
        const float d = dry_.advance();
        e = early_.advance();
        l = late_.advance();
        // The power function runs only while the level moves; a settled level reuses dry_lin_.
        if (d != dry_db_) {
            dry_db_ = d;
            dry_lin_ = level_gain(d);
        }
        dry_gain_[i] = dry_lin_;
        const float x = dry_l_[from + i], y = dry_r_[from + i];
        in_l_[i] = x * (1.0f - a) + y * a;
        in_r_[i] = y * (1.0f - a) + x * a;
    }
    // The channels get the level once per chunk, taken from its last sample, and only after a move
    // of more than 0.001 dB.
    if (std::fabs(e - handed_early_) > 0.001f) {
        handed_early_ = e;
        ch.left.SetParameter(7, e);
        ch.right.SetParameter(7, e);
    }
    if (std::fabs(l - handed_late_) > 0.001f) {
        handed_late_ = l;
        ch.left.SetParameter(8, l);
        ch.right.SetParameter(8, l);
    }
    ch.left.Process(in_l_, wet_l_, n);
    ch.right.Process(in_r_, wet_r_, n);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(CloudReverb) { return new CloudReverb(); }
