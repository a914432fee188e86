#include "modules/reverbs/big_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "dsp/float8.h"
#include "dsp/sanitize.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr int32_t kFracOne = 1 << 28;
constexpr int32_t kFracMask = kFracOne - 1;
constexpr double kFracScale = 268435456.0;

// The four-point cubic read at fraction x of the samples at -1, 0, +1 and
// +2, for one line (float) or eight lanes (F8) alike.
template <class T>
inline T cubic_read(T x, T sm1, T s0, T s1, T s2) {
    const T dd = (x * x - 1.0f) * (1.0f / 6.0f);
    const T half = (x + 1.0f) * 0.5f;
    const T am1 = half - 1.0f - dd;
    const T a0 = 3.0f * dd - x;
    const T a1 = half - 3.0f * dd;
    const T a2 = dd;
    return (am1 * sm1 + a0 * s0 + a1 * s1 + a2 * s2) * x + s0;
}
// The index before i (position 0 reads the line's last sample) and k
// ahead of i, wrapped inside a line of the given size.
template <class I>
inline I left_of(I i, I size) {
    return i == 0 ? size - 1 : i - 1;
}
template <class I>
inline I ahead_of(I i, int32_t k, I size) {
    return i + k >= size ? i + k - size : i + k;
}

// Low 16 bits of x, sign-extended.
inline int32_t low16(int64_t x) { return static_cast<int16_t>(static_cast<uint16_t>(x & 0xFFFF)); }

// The head moves linearly from where it stands to the line's next random
// delay over one segment.
void segment_increment(BvDelay& d, int32_t rate) {
    double cur = static_cast<double>(d.write) - (static_cast<double>(d.ipos) + d.frac / kFracScale);
    const double size = static_cast<double>(d.size);
    while (cur < 0.0) cur += size;
    cur /= rate;
    const double target = d.delay + d.drift * 0.0001 * d.rng / 32768.0;
    double inc = std::floor(((cur - target) / d.max_count * rate + 1.0) * kFracScale);
    // Between standing still and four samples a step: the fixed-point sum
    // stays far from overflow whatever the rate.
    inc = std::min(4.0 * kFracScale, std::max(0.0, inc));
    d.inc = static_cast<int32_t>(inc);
}

}  // namespace

constexpr int32_t BvImpl::kSlot[];
constexpr int32_t BvImpl::kParams[][4];

void BvImpl::init(int32_t sr) {
    rate = sr;
    cutoff = -1.0f;
    c = 1.0f;
    std::fill_n(mem, kMemory, 0.0f);
    for (int i = 0; i < kLines; ++i) {
        const int32_t* row = kParams[i];
        const double base = row[0] / 44100.0;
        BvDelay& d = lines[i];
        d.buf = mem + kSlot[i];
        const float span = static_cast<float>(base + row[1] * 0.0001 * 1.125);
        const int64_t size = static_cast<int64_t>(std::floor(span * static_cast<float>(sr) + 16.0f));
        d.size = std::min<int64_t>(size, kSlot[i + 1] - kSlot[i]);
        d.write = 0;
        double p = static_cast<double>(d.size) - (base + row[1] * 0.0001 * row[3] / 32768.0) * sr;
        p = std::fmod(p, static_cast<double>(d.size));
        if (p < 0.0) p += static_cast<double>(d.size);
        const double whole = std::floor(p);
        d.ipos = std::min(static_cast<int32_t>(whole), static_cast<int32_t>(d.size - 1));
        d.frac = std::min(kFracMask, static_cast<int32_t>(std::floor((p - whole) * kFracScale)));
        d.rng = low16(static_cast<int64_t>(row[3]) * 15625 + 1);
        d.max_count = std::max(1, saturate_int(std::floor(sr / (row[2] * 0.001)), 1));
        d.counter = d.max_count;
        d.delay = static_cast<float>(base);
        d.drift = static_cast<float>(row[1]);
        d.y = 0.0f;
        segment_increment(d, sr);
    }
}

void BvImpl::clear() {
    std::fill_n(mem, kMemory, 0.0f);
    for (BvDelay& d : lines) d.y = 0.0f;
}

void BvImpl::set_cutoff(float hz) {
    if (hz == cutoff) return;
    cutoff = hz;
    const float b = static_cast<float>(2.0 - std::cos(2.0 * M_PI * hz / rate));
    c = b - std::sqrt(b * b - 1.0f);
}

float BvImpl::step(BvDelay& d, float in, float size_gain) {
    const int32_t size = static_cast<int32_t>(d.size);
    d.buf[d.write] = in - d.y;
    if (++d.write >= size) d.write = 0;
    if (d.frac >= kFracOne) {
        d.ipos += d.frac >> 28;
        d.frac &= kFracMask;
        while (d.ipos >= size) d.ipos -= size;
    }
    const float x = static_cast<float>(d.frac) * (1.0f / 268435456.0f);
    const int32_t i0 = d.ipos;
    const float* b = d.buf;
    const float v = cubic_read(x, b[left_of(i0, size)], b[i0], b[ahead_of(i0, 1, size)], b[ahead_of(i0, 2, size)]) *
                    size_gain;
    d.frac += d.inc;
    d.y = v + c * (d.y - v);
    if (--d.counter <= 0) next_segment(d);
    return d.y;
}

void BvImpl::next_segment(BvDelay& d) {
    d.rng = low16(static_cast<int64_t>(d.rng) * 15625 + 1);
    d.counter = d.max_count;
    segment_increment(d, rate);
}

namespace {

// The eight lines side by side, one lane each: the state of BvDelay that
// changes per sample, loaded at the block start and stored at its end.
struct BvLanes {
    // wpos: where the next write goes in BvImpl::mem (the slot start plus
    // the line's write position); end: the slot start plus the line size.
    I8 base, size, end, wpos, ipos, frac, inc, counter;
    F8 y;

    explicit BvLanes(const BvImpl& core) {
        for (int i = 0; i < BvImpl::kLines; ++i) {
            const BvDelay& d = core.lines[i];
            base[i] = BvImpl::kSlot[i];
            size[i] = static_cast<int32_t>(d.size);
            end[i] = base[i] + size[i];
            wpos[i] = base[i] + d.write;
            ipos[i] = d.ipos;
            frac[i] = d.frac;
            inc[i] = d.inc;
            counter[i] = d.counter;
            y[i] = d.y;
        }
    }
    void store(BvImpl& core) const {
        for (int i = 0; i < BvImpl::kLines; ++i) put(core.lines[i], i);
    }
    void put(BvDelay& d, int i) const {
        d.write = wpos[i] - base[i];
        d.ipos = ipos[i];
        d.frac = frac[i];
        d.inc = inc[i];
        d.counter = counter[i];
        d.y = y[i];
    }
};

// Eight loads (faster here than the gather instruction).
inline F8 gather(const float* mem, I8 index) {
    F8 r;
    for (int l = 0; l < 8; ++l) r[l] = mem[index[l]];
    return r;
}

// BvImpl::step for all eight lines: the same operations lane by lane. `in`
// holds each line's input. The four taps of every line are read after its
// write, as in step().
inline void step8(BvImpl& core, BvLanes& s, F8 in, float size_gain) {
    const I8 zero = {}, one = zero + 1;
    float w[BvImpl::kLines];
    int32_t at[BvImpl::kLines];
    store8(w, in - s.y);
    std::memcpy(at, &s.wpos, sizeof at);
    for (int i = 0; i < BvImpl::kLines; ++i) core.mem[at[i]] = w[i];
    s.wpos += one;
    s.wpos = s.wpos >= s.end ? s.base : s.wpos;
    // Below one whole sample the shift adds 0 and the mask keeps the fraction.
    s.ipos += s.frac >> 28;
    s.frac &= kFracMask;
    s.ipos = s.ipos >= s.size ? s.ipos - s.size : s.ipos;
    const F8 x = __builtin_convertvector(s.frac, F8) * (1.0f / 268435456.0f);
    const I8 i0 = s.ipos;
    const float* b = core.mem;
    const F8 v = cubic_read(x, gather(b, s.base + left_of(i0, s.size)), gather(b, s.base + i0),
                            gather(b, s.base + ahead_of(i0, 1, s.size)), gather(b, s.base + ahead_of(i0, 2, s.size))) *
                 size_gain;
    s.frac += s.inc;
    s.y = v + core.c * (s.y - v);
    s.counter -= one;
    const I8 due = s.counter <= zero;
    if (__builtin_expect(_mm256_movemask_ps((__m256)due) != 0, 0)) {
        for (int i = 0; i < BvImpl::kLines; ++i) {
            if (!due[i]) continue;
            BvDelay& d = core.lines[i];
            s.put(d, i);
            core.next_segment(d);
            s.inc[i] = d.inc;
            s.counter[i] = d.counter;
        }
    }
}

}  // namespace

BigReverb::BigReverb() : core_(new BvImpl()) {
    type_id = 339;
    is_poly = false;
    has_tail = true;
    core_->init(48000);
}

void BigReverb::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kMix: mix_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kSize: size_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kCutoff: cutoff_.set(fx::clamp_to(value, 20.0f, 20000.0f)); break;
        default: break;
    }
}

void BigReverb::process(int frames, float sample_rate) {
    BvImpl& core = *core_;
    if (reset_.take()) {
        core.clear();
        bypass_cleared_ = false;
        power_.power.snap();
        mix_.snap();
        size_.snap();
        cutoff_.snap();
    }
    frames = clamp_block_frames(frames);
    if (!(sample_rate >= 1.0f) || frames < 1) return;
    if (sample_rate != core_rate_) {
        core_rate_ = sample_rate;
        core.init(saturate_int(sample_rate, 1));
    }
    fx::gather_voice0(*this, 0, frames, dry_l_);
    fx::gather_voice0(*this, 1, frames, dry_r_);
    if (fx::stereo_bypass(*this, power_, bypass_cleared_, dry_l_, dry_r_, frames, [&] { core.clear(); })) {
        tail_gap_ms = 0.0f;  // the lines are cleared: nothing is on its way
        return;
    }
    tail_gap_ms = BvImpl::longest_line_ms() + 50.0f;
    float* out_l = output_row(*this, 0, 0);
    float* out_r = output_row(*this, 1, 0);
    fx::prepare_smoothers(sample_rate, power_.power, mix_, size_, cutoff_);
    if (plain_)
        run<true>(frames, out_l, out_r);
    else
        run<false>(frames, out_l, out_r);
}

template <bool kPlain>
void BigReverb::run(int frames, float* out_l, float* out_r) {
    BvImpl& core = *core_;
    BvLanes lanes(core);
    for (int n = 0; n < frames; ++n) {
        const float p = power_.power.advance();
        const float m = mix_.advance();
        const float g = size_.advance();
        core.set_cutoff(cutoff_.advance());
        float y[BvImpl::kLines];
        if (kPlain)
            for (int i = 0; i < BvImpl::kLines; ++i) y[i] = core.lines[i].y;
        else
            store8(y, lanes.y);
        float j = 0.0f;
        for (int i = 0; i < BvImpl::kLines; ++i) j += y[i];
        j *= 0.25f;
        const float dl = dry_l_[n], dr = dry_r_[n];
        const float in_l = dl + j, in_r = dr + j;
        if (kPlain) {
            for (int i = 0; i < BvImpl::kLines; ++i) y[i] = core.step(core.lines[i], (i & 1) ? in_r : in_l, g);
        } else {
            step8(core, lanes, F8{in_l, in_r, in_l, in_r, in_l, in_r, in_l, in_r}, g);
            store8(y, lanes.y);
        }
        const float wl = 0.35f * (y[0] + y[2] + y[4] + y[6]);
        const float wr = 0.35f * (y[1] + y[3] + y[5] + y[7]);
        float ol = p * (m * wl + (1.0f - m) * dl) + (1.0f - p) * dl;
        float orr = p * (m * wr + (1.0f - m) * dr) + (1.0f - p) * dr;
        if (!(std::fabs(ol) <= kGuardLimit) || !(std::fabs(orr) <= kGuardLimit)) {
            core.clear();
            lanes.y = F8{};
            ++guard_trips_;
            ol = dl;
            orr = dr;
        }
        if (out_l) out_l[n] = ol;
        if (out_r) out_r[n] = orr;
    }
    if (!kPlain) lanes.store(core);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(BigReverb) { return new BigReverb(); }
