// The building blocks of the reverbs: a circular line with integer and
// linearly interpolated reads, the Schroeder allpass made of one, two
// one-pole low-passes and a cache for a filter coefficient.
//
// A line clears logically, as the delays do: it counts the samples written
// since the last clear, and a read of anything older gives 0. A reset of
// every line of a reverb (megabytes) then costs a few stores on the render
// thread; once a line has been written through it takes the plain path again.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "modules/effects/effect_common.h"

namespace tovra::reverb {

class ReverbLine {
public:
    explicit ReverbLine(int32_t len) : buf_(static_cast<size_t>(len)), data_(buf_.data()), len_(len), valid_(len) {}

    int32_t length() const { return len_; }
    int32_t write_index() const { return w_; }

    void push(float x) {
        data_[w_] = x;
        w_ = w_ + 1 >= len_ ? 0 : w_ + 1;
        if (valid_ < len_) ++valid_;
    }
    void clear_step() { push(0.0f); }

    // Integer distance: w - d, wrapped once; still outside the line reads index 0.
    float tap(int32_t d) const {
        int32_t i = w_ - d;
        if (i < 0) i += len_;
        if (i < 0 || i >= len_) i = 0;
        return at(i);
    }
    // Fractional distance: w - d, wrapped once upwards; NaN or still outside
    // the line reads position 0.
    float read_frac(float d) const {
        float p = static_cast<float>(w_) - d;
        if (p < 0.0f) p += static_cast<float>(len_);
        return interpolate(p);
    }
    // As read_frac, but a position at or past the end also wraps once (a
    // negative distance).
    float read_frac_wrapped(float d) const {
        float p = static_cast<float>(w_) - d;
        if (p < 0.0f)
            p += static_cast<float>(len_);
        else if (p >= static_cast<float>(len_))
            p -= static_cast<float>(len_);
        return interpolate(p);
    }
    // The sample at the write index (the oldest one), as an allpass reads it.
    float oldest() const { return at(w_); }
    // Whether every sample was written since the last reset: a read of any
    // index of samples() is then the stored sample.
    bool full() const { return valid_ >= len_; }
    // Samples written since the last reset, up to the length: a read of a
    // sample pushed d pushes ago (d from 1) gives the stored sample for d
    // up to this count, else 0.
    int32_t written() const { return valid_; }
    const float* samples() const { return data_; }
    float* samples() { return data_; }
    // For n below d and d at most the length: adds weight x what tap(d)
    // reads right after each of the next n pushes to acc[0..n), read before
    // those pushes (each such read is of an earlier sample). The reads of
    // samples from before the last reset, 0, add nothing (acc holds no -0).
    void tap_ahead(int32_t d, float weight, int n, float* acc) const {
        const int first = valid_ < len_ ? std::clamp(d - valid_ - 1, 0, n) : 0;
        int32_t s = w_ + 1 + first - d;
        if (s < 0) s += len_;
        for (int f = first; f < n;) {
            const int seg = std::min(n - f, static_cast<int>(len_ - s));
            const float* src = data_ + s;
            float* dst = acc + f;
            int k = 0;
            typedef float V __attribute__((vector_size(32)));
            for (; k + 8 <= seg; k += 8) {
                V a, x;
                std::memcpy(&a, dst + k, sizeof a);
                std::memcpy(&x, src + k, sizeof x);
                a += weight * x;
                std::memcpy(dst + k, &a, sizeof a);
            }
            for (; k < seg; ++k) dst[k] += weight * src[k];
            f += seg;
            s = 0;
        }
    }
    // out[f] = 0 + weight[0] x (what tap(d[0]) reads right after the f-th of
    // the next n pushes) + ... + weight[count - 1] x tap(d[count - 1]), added
    // in that order: zeros, then tap_ahead of each in turn. Each d[i] above n
    // and at most the length.
    void taps_ahead(const int32_t* d, const float* weight, int count, int n, float* out) const {
        constexpr int kMost = 8;
        int32_t s[kMost];
        bool whole = valid_ >= len_ && count <= kMost;  // every tap a plain span of the buffer
        for (int i = 0; whole && i < count; ++i) {
            s[i] = w_ + 1 - d[i];
            if (s[i] < 0) s[i] += len_;
            whole = s[i] + n <= len_;
        }
        if (!whole) {
            std::fill_n(out, n, 0.0f);
            for (int i = 0; i < count; ++i) tap_ahead(d[i], weight[i], n, out);
            return;
        }
        int f = count == 6 ? spans_ahead<6>(s, weight, n, out) : spans_ahead<0>(s, weight, n, out, count);
        for (; f < n; ++f) {
            float acc = 0.0f;
            for (int i = 0; i < count; ++i) acc += weight[i] * data_[s[i] + f];
            out[f] = acc;
        }
    }
    // For d from n up to the length: out[f] = what tap(d) reads right before
    // the f-th of the next n pushes (each an earlier sample).
    void tap_run(int32_t d, int n, float* out) const {
        int first = 0;
        if (valid_ < len_) {  // samples from before the last reset read 0
            first = std::clamp(d - valid_, 0, n);
            std::fill_n(out, first, 0.0f);
        }
        int32_t s = w_ + first - d;
        if (s < 0) s += len_;
        for (int f = first; f < n;) {
            const int seg = std::min(n - f, static_cast<int>(len_ - s));
            std::memcpy(out + f, data_ + s, sizeof(float) * static_cast<size_t>(seg));
            f += seg;
            s = 0;
        }
    }
    // push(x[f]) for f = 0 .. n - 1.
    void push_run(const float* x, int n) {
        for (int f = 0; f < n;) {
            const int seg = std::min(n - f, static_cast<int>(len_ - w_));
            std::memcpy(data_ + w_, x + f, sizeof(float) * static_cast<size_t>(seg));
            f += seg;
            advance(seg);
        }
        if (valid_ < len_) valid_ = n >= len_ - valid_ ? len_ : valid_ + n;
    }
    // For a full line written through samples(): where the next push goes.
    void set_write_index(int32_t w) { w_ = w >= 0 && w < len_ ? w : 0; }
    // A full line's oldest samples from the write index to the end of the
    // buffer, to be read and overwritten in place; then advance() by the
    // number overwritten (at most to the end of the buffer).
    float* oldest_run() { return data_ + w_; }
    int32_t run_length() const { return len_ - w_; }
    void advance(int32_t n) {
        w_ += n;
        if (w_ >= len_) w_ -= len_;
    }
    // After n samples (at most the length) were written through samples()
    // from the write index on, with wrap: as n pushes of them.
    void pushed(int32_t n) {
        advance(n);
        valid_ = valid_ > len_ - n ? len_ : valid_ + n;
    }

    // Every sample reads 0 from now on, the write index is 0.
    void reset() {
        w_ = 0;
        valid_ = 0;
    }

private:
    // taps_ahead's whole eights of frames over plain spans from s[i]: out[f]
    // = 0 + weight[0] x data_[s[0] + f] + ... in tap order. Count taps, or
    // count when Count is 0. Returns the frames done.
    template <int Count>
    int spans_ahead(const int32_t* s, const float* weight, int n, float* out, int count = Count) const {
        typedef float V __attribute__((vector_size(32)));
        if (Count > 0) count = Count;
        int f = 0;
        if (Count > 0) {
            // Two eights at a time: their sums are independent chains.
            V w[Count > 0 ? Count : 1];
            for (int i = 0; i < Count; ++i) w[i] = V{} + weight[i];
            for (; f + 16 <= n; f += 16) {
                V a{}, b{};
#pragma GCC unroll 8
                for (int i = 0; i < Count; ++i) {
                    V x, y;
                    std::memcpy(&x, data_ + s[i] + f, sizeof x);
                    std::memcpy(&y, data_ + s[i] + f + 8, sizeof y);
                    a += w[i] * x;
                    b += w[i] * y;
                }
                std::memcpy(out + f, &a, sizeof a);
                std::memcpy(out + f + 8, &b, sizeof b);
            }
        }
        for (; f + 8 <= n; f += 8) {
            V acc{};
            for (int i = 0; i < count; ++i) {
                V x;
                std::memcpy(&x, data_ + s[i] + f, sizeof x);
                acc += weight[i] * x;
            }
            std::memcpy(out + f, &acc, sizeof acc);
        }
        return f;
    }
    float interpolate(float p) const {
        if (!(p >= 0.0f && p < static_cast<float>(len_))) p = 0.0f;
        int32_t i = static_cast<int32_t>(p);
        if (i >= len_) i = len_ - 1;
        const float f = p - static_cast<float>(i);
        const int32_t j = i + 1 >= len_ ? 0 : i + 1;
        return at(i) * (1.0f - f) + at(j) * f;
    }
    float at(int32_t i) const {
        if (__builtin_expect(valid_ >= len_, 1)) return data_[i];
        int32_t age = w_ - 1 - i;
        if (age < 0) age += len_;
        return age < valid_ ? data_[i] : 0.0f;
    }

    fx::EffectBuffer buf_;
    float* data_;
    int32_t len_;
    int32_t w_ = 0;
    int32_t valid_;  // samples written since the last reset, up to len_
};

// A Schroeder allpass whose delay is the line length.
class ReverbAllpass {
public:
    explicit ReverbAllpass(int32_t len) : line_(len) {}
    float process(float x, float g) {
        const float b = line_.oldest();
        const float v = x + g * b;
        line_.push(v);
        return b - g * v;
    }
    // process() over n samples in place, g per sample: what the
    // sample-by-sample loop gives, eight samples at a time once the line is
    // full (every read then comes from an earlier sample, or from the same
    // position's own earlier write when n exceeds the length).
    void process_run(float* x, const float* g, int n) {
        if (!line_.full()) {
            for (int f = 0; f < n; ++f) x[f] = process(x[f], g[f]);
            return;
        }
        for (int f = 0; f < n;) {
            const int seg = std::min(n - f, static_cast<int>(line_.run_length()));
            process_span(line_.oldest_run(), x + f, g + f, seg);
            line_.advance(seg);
            f += seg;
        }
    }
    void clear_step() { line_.clear_step(); }
    void reset() { line_.reset(); }
    // The line behind it, for work that reads and writes many samples at once.
    ReverbLine& line() { return line_; }
    const ReverbLine& line() const { return line_; }

private:
    static void process_span(float* d, float* x, const float* g, int n) {
        typedef float V __attribute__((vector_size(32)));
        int f = 0;
        for (; f + 8 <= n; f += 8) {
            V b, xv, gv;
            std::memcpy(&b, d + f, sizeof b);
            std::memcpy(&xv, x + f, sizeof xv);
            std::memcpy(&gv, g + f, sizeof gv);
            const V v = xv + gv * b;
            const V y = b - gv * v;
            std::memcpy(d + f, &v, sizeof v);
            std::memcpy(x + f, &y, sizeof y);
        }
        for (; f < n; ++f) {
            const float b = d[f];
            const float v = x[f] + g[f] * b;
            d[f] = v;
            x[f] = b - g[f] * v;
        }
    }
    ReverbLine line_;
};

// s += a (x - s); returns the new s.
inline float one_pole_lp(float& s, float x, float a) {
    s = s + a * (x - s);
    return s;
}
// The trapezoidal one-pole low-pass.
inline float one_pole_tpt(float& s, float x, float a) {
    const float v = a * (x - s);
    const float y = s + v;
    s = y + v;
    return y;
}

// G / (1 + G) with G = tan(pi fc / sr). The cutoff is held within
// [0, 0.499 sr] so a value outside the audio band cannot give a pole outside
// the unit circle.
inline float lowpass_coefficient(float fc, float sr) {
    const float nyq = 0.499f * sr;
    if (!(fc > 0.0f)) fc = 0.0f;
    if (fc > nyq) fc = nyq;
    const float g = std::tan(3.14159265f * fc / sr);
    return g / (1.0f + g);
}

// The low-pass coefficient of the control value and rate it was last asked for.
using CoefCache = fx::KeyedCoef<lowpass_coefficient>;

}  // namespace tovra::reverb
