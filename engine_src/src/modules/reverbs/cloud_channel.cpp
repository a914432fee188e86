#include "modules/reverbs/cloud_channel.h"

#include <algorithm>
#include <cmath>

#include "dsp/float8.h"
#include "dsp/lfo_math.h"
#include "dsp/sanitize.h"

namespace tovra {

uint32_t g_cs_phase_rng = 3238883797u;

namespace cloud {

namespace {
constexpr double kTwoTo32 = 4294967296.0;
}  // namespace

double draw_phase() {
    g_cs_phase_rng = lcg_next(g_cs_phase_rng);
    return 0.01 + 0.98 * (g_cs_phase_rng / kTwoTo32);
}

void seed_series(int32_t seed, double cross, int n, double* out) {
    uint32_t a = static_cast<uint32_t>(seed);
    uint32_t b = ~a;
    for (int i = 0; i < n; ++i) {
        a = lcg_next(a);
        b = lcg_next(b);
        out[i] = (a / kTwoTo32) * (1.0 - cross) + cross * (b / kTwoTo32);
    }
}

int32_t ms_to_count(double ms, int32_t rate) { return saturate_int(ms_to_samples(ms, rate), 0); }

}  // namespace cloud

using cloud::kMaxChunk;

namespace {
constexpr double kTwoPi = 6.283185307179586;
inline double wrap_unit(double p) { return p > 1.0 ? p - std::floor(p) : p; }
}  // namespace

// ---------------------------------------------------------------------------

namespace {

// The cubic (Lagrange) weights of the taps at a - 1, a, a + 1 and a + 2
// for a read at a + f. In a feedback loop a linear read between a and a + 1
// loses 2 f (1 - f) (1 - cos w) of the power at w on every pass, and a
// modulated read sweeps f through every value: at a long Decay the middle
// band would ring a third shorter than the lows. Up to a sixteenth of the
// rate (3 kHz at 48 kHz) the cubic read loses at most a two-thousandth of
// the amplitude, where the linear one loses two hundredths.
inline void cubic_weights(float f, float* c) {
    c[0] = -f * (f - 1.0f) * (f - 2.0f) * (1.0f / 6.0f);
    c[1] = (f + 1.0f) * (f - 1.0f) * (f - 2.0f) * 0.5f;
    c[2] = -(f + 1.0f) * f * (f - 2.0f) * 0.5f;
    c[3] = (f + 1.0f) * f * (f - 1.0f) * (1.0f / 6.0f);
}

// A modulated delay's read for the next 8 samples: the delay a with its
// linear gains, and the cubic weights of the taps from a - 1 to a + 2.
struct CsRead {
    int32_t a;
    float ga, gb;
    float c[4];
};

// The update of CsModulatedDelay on its phase.
inline CsRead delay_read(double& phase, int32_t sample_delay, double mod_amount, double mod_rate) {
    phase = wrap_unit(phase + mod_rate * 8.0);
    double total = sample_delay + mod_amount * fast_sine(static_cast<float>(phase));
    total = std::min(static_cast<double>(CsModulatedDelay::kRing - 3), std::max(0.0, total));
    CsRead r;
    r.a = static_cast<int32_t>(total);
    r.gb = static_cast<float>(total - r.a);
    r.ga = 1.0f - r.gb;
    cubic_weights(r.gb, r.c);
    return r;
}

}  // namespace

void CsModulatedDelay::update() {
    const CsRead r = delay_read(phase, sample_delay, mod_amount, mod_rate);
    delay_a = r.a;
    gain_a = r.ga;
    gain_b = r.gb;
    std::copy_n(r.c, 4, cubic);
    counter = 0;
}


namespace {

// An allpass's read taps for the next 8 samples: the two around the total
// delay (a and b = a + 1) with their linear weights, and the four from a - 1
// to a + 2 with their cubic weights. A sound circulating in a stage meets
// its read many times a round trip.
struct CsTaps {
    int32_t a, b;
    float ga, gb;
    float c[4];
};

// The update of CsModulatedAllpass on its phase and depth.
inline CsTaps allpass_taps(double& phase, double& mod_amount, int32_t sample_delay, double mod_rate) {
    phase = wrap_unit(phase + mod_rate * 8.0);
    if (mod_amount >= sample_delay) mod_amount = sample_delay - 1;
    double total = sample_delay + mod_amount * fast_sine(static_cast<float>(phase));
    if (total <= 0.0) total = 1.0;
    total = std::min(total, static_cast<double>(CsModulatedAllpass::kRing - 2));
    CsTaps t;
    t.a = static_cast<int32_t>(total);
    t.b = t.a + 1;
    t.gb = static_cast<float>(total - t.a);
    t.ga = 1.0f - t.gb;
    cubic_weights(t.gb, t.c);
    return t;
}

}  // namespace

void CsModulatedAllpass::update() {
    const CsTaps t = allpass_taps(phase, mod_amount, sample_delay, mod_rate);
    delay_a = t.a;
    delay_b = t.b;
    gain_a = t.ga;
    gain_b = t.gb;
    std::copy_n(t.c, 4, cubic);
    counter = 0;
}

namespace {

// What tap(d) reads before each of the next eight pushes, d being 8 or more
// (every read lies behind the eight writes): eight neighbours, wrapped at
// the end, or eight zeros when all of them are older than the last reset.
// False when some are and some are not: the caller goes frame by frame.
inline __attribute__((always_inline)) bool taps8(const reverb::ReverbLine& ring, int32_t d, F8& r) {
    if (!ring.full()) {
        // Before push f, a read d behind is of a stored sample when d is
        // at most the samples written then (written() + f).
        const int32_t w = ring.written();
        if (d > w) {
            if (d < w + 8) return false;
            r = F8{};
            return true;
        }
    }
    const int32_t len = ring.length();
    int32_t start = ring.write_index() - d;
    if (start < 0) start += len;
    const float* data = ring.samples();
    if (start + 8 <= len) {
        r = load8(data + start);
    } else {
        for (int f = 0; f < 8; ++f) r[f] = data[start + f < len ? start + f : start + f - len];
    }
    return true;
}

// The eight samples of a full ring from index start (wrapped once either way).
inline __attribute__((always_inline)) F8 run8(const float* data, int32_t len, int32_t start) {
    if (start < 0) start += len;
    if (start + 8 <= len) return load8(data + start);
    F8 r;
    for (int f = 0; f < 8; ++f) r[f] = data[start + f < len ? start + f : start + f - len];
    return r;
}

// Eight pushes at once.
inline __attribute__((always_inline)) void push8(reverb::ReverbLine& ring, F8 v) {
    const int32_t len = ring.length();
    const int32_t w = ring.write_index();
    float* data = ring.samples();
    if (w + 8 <= len) {
        store8(data + w, v);
    } else {
        for (int f = 0; f < 8; ++f) data[w + f < len ? w + f : w + f - len] = v[f];
    }
    ring.pushed(8);
}

}  // namespace

// Eight frames at a time within one modulation period where every read lies
// behind the eight frames' writes (delays of 8 or more) and is either
// wholly of stored samples or wholly older than the last reset: the same
// operations as frame by frame.
void CsModulatedDelay::process(const float* in, float* out, int n) {
    const int32_t len = ring.length();
    float* data = ring.samples();
    for (int i = 0; i < n;) {
        if (counter >= 8) update();
        if (!scalar && counter == 0 && i + 8 <= n && delay_a >= 9) {
            // Whole periods in a row with the state in locals, while the
            // four reads of a period are wholly of stored samples or wholly
            // older than the last reset (taps8).
            double ph = phase;
            CsRead r{delay_a, gain_a, gain_b, {cubic[0], cubic[1], cubic[2], cubic[3]}};
            int32_t w = ring.write_index(), written = ring.written();
            int64_t cnt = 0;
            int done = 0;
            for (;;) {
                F8 y;
                if (written >= len || r.a + 2 <= written) {
                    y = run8(data, len, w - r.a + 1) * r.c[0] + run8(data, len, w - r.a) * r.c[1] +
                        run8(data, len, w - r.a - 1) * r.c[2] + run8(data, len, w - r.a - 2) * r.c[3];
                } else if (r.a >= written + 9) {
                    y = F8{};
                } else {
                    break;
                }
                const F8 x = load8(in + i);
                store8(out + i, y);
                if (w + 8 <= len)
                    store8(data + w, x);
                else
                    for (int f = 0; f < 8; ++f) data[w + f < len ? w + f : w + f - len] = x[f];
                w = w + 8 >= len ? w + 8 - len : w + 8;
                written = written > len - 8 ? len : written + 8;
                i += 8;
                done += 8;
                cnt = 8;
                if (i + 8 > n) break;
                r = delay_read(ph, sample_delay, mod_amount, mod_rate);
                cnt = 0;
                if (r.a < 9) break;
            }
            ring.pushed(done);
            phase = ph;
            delay_a = r.a;
            gain_a = r.ga;
            gain_b = r.gb;
            std::copy_n(r.c, 4, cubic);
            counter = cnt;
            if (done > 0) continue;
        }
        ring.push(in[i]);
        // After the push, tap(d + 1) is d samples old.
        out[i] = delay_a >= 1 ? ring.tap(delay_a) * cubic[0] + ring.tap(delay_a + 1) * cubic[1] +
                                    ring.tap(delay_a + 2) * cubic[2] + ring.tap(delay_a + 3) * cubic[3]
                              : ring.tap(delay_a + 1) * gain_a + ring.tap(delay_a + 2) * gain_b;
        ++counter;
        ++i;
    }
}

inline bool CsModulatedAllpass::eight(const float* in, float* out, int32_t d, int taps) {
    const float g = feedback;
    F8 r;
    if (taps == 1) {
        if (!taps8(ring, d, r)) return false;
    } else {
        F8 x[4];
        for (int k = 0; k < 4; ++k)
            if (!taps8(ring, d - 1 + k, x[k])) return false;
        r = x[0] * cubic[0] + x[1] * cubic[1] + x[2] * cubic[2] + x[3] * cubic[3];
    }
    r = r * loss;
    const F8 v = load8(in) + r * g;
    push8(ring, v);
    store8(out, r - v * g);
    return true;
}

// Eight frames at a time where every read lies behind the eight frames'
// writes (delays of 8 or more), within one modulation period, and is either
// wholly of stored samples or wholly older than the last reset: the same
// operations as frame by frame.
void CsModulatedAllpass::process(const float* in, float* out, int n) {
    const float g = feedback;
    if (!modulation) {
        const int32_t d = std::min(kRing, std::max(0, sample_delay));
        for (int i = 0; i < n;) {
            if (!scalar && d >= 8 && i + 8 <= n && eight(in + i, out + i, d, 1)) {
                i += 8;
                continue;
            }
            const float r = ring.tap(d) * loss;
            const float v = in[i] + r * g;
            ring.push(v);
            out[i] = r - v * g;
            ++i;
        }
        counter += n;
        return;
    }
    const int32_t len = ring.length();
    float* data = ring.samples();
    for (int i = 0; i < n;) {
        if (counter >= 8) update();
        // The cubic read reaches one sample nearer than delay_a.
        if (!scalar && counter == 0 && i + 8 <= n && delay_a >= 9) {
            if (ring.full()) {
                // The common case, with no reset to mind: whole periods in
                // a row, the state in locals.
                const int32_t sd = sample_delay;
                const double rate = mod_rate;
                double ph = phase, amount = mod_amount;
                CsTaps t{delay_a, delay_b, gain_a, gain_b, {cubic[0], cubic[1], cubic[2], cubic[3]}};
                int32_t w = ring.write_index();
                int64_t cnt = 0;
                for (;;) {
                    F8 r;
                    if (interpolation)
                        r = run8(data, len, w - t.a + 1) * t.c[0] + run8(data, len, w - t.a) * t.c[1] +
                            run8(data, len, w - t.a - 1) * t.c[2] + run8(data, len, w - t.a - 2) * t.c[3];
                    else
                        r = run8(data, len, w - t.a);
                    r = r * loss;
                    const F8 v = load8(in + i) + r * g;
                    if (w + 8 <= len)
                        store8(data + w, v);
                    else
                        for (int f = 0; f < 8; ++f) data[w + f < len ? w + f : w + f - len] = v[f];
                    w = w + 8 >= len ? w + 8 - len : w + 8;
                    store8(out + i, r - v * g);
                    i += 8;
                    cnt = 8;
                    if (i + 8 > n) break;
                    t = allpass_taps(ph, amount, sd, rate);
                    cnt = 0;
                    if (t.a < 9) break;
                }
                ring.set_write_index(w);
                phase = ph;
                mod_amount = amount;
                delay_a = t.a;
                delay_b = t.b;
                gain_a = t.ga;
                gain_b = t.gb;
                std::copy_n(t.c, 4, cubic);
                counter = cnt;
                continue;
            }
            if (eight(in + i, out + i, delay_a, interpolation ? 4 : 1)) {
                i += 8;
                counter += 8;
                continue;
            }
        }
        float r;
        if (!interpolation)
            r = ring.tap(delay_a);
        else if (delay_a >= 2)
            r = ring.tap(delay_a - 1) * cubic[0] + ring.tap(delay_a) * cubic[1] + ring.tap(delay_a + 1) * cubic[2] +
                ring.tap(delay_a + 2) * cubic[3];
        else
            r = ring.tap(delay_a) * gain_a + ring.tap(delay_b) * gain_b;
        r = r * loss;
        const float v = in[i] + r * g;
        ring.push(v);
        out[i] = r - v * g;
        ++counter;
        ++i;
    }
}

// ---------------------------------------------------------------------------

void CsAllpassDiffuser::update_seeds() {
    cloud::seed_series(seed, cross, 36, seeds);
    update_delays();
}

void CsAllpassDiffuser::update_delays() {
    for (int k = 0; k < kStages; ++k)
        stages[k].sample_delay = saturate_int(std::pow(10.0, seeds[k]) * 0.1 * base_delay, 0);
}

void CsAllpassDiffuser::set_delay(int32_t samples) {
    base_delay = samples;
    update_delays();
}

void CsAllpassDiffuser::set_mod_amount(double samples) {
    for (int k = 0; k < kStages; ++k) stages[k].mod_amount = samples * (0.85 + 0.3 * seeds[12 + k]);
}

void CsAllpassDiffuser::set_mod_rate(double hz) {
    mod_rate_hz = hz;
    for (int k = 0; k < kStages; ++k) stages[k].mod_rate = hz * (0.85 + 0.3 * seeds[24 + k]) / rate;
}

void CsAllpassDiffuser::set_samplerate(int32_t sr) {
    rate = sr;
    set_mod_rate(mod_rate_hz);
}

void CsAllpassDiffuser::process(const float* in, float* out, int n) {
    stages[0].process(in, out, n);
    const int count = std::min(kStages, stage_count);
    for (int k = 1; k < count; ++k) stages[k].process(out, out, n);
}

// ---------------------------------------------------------------------------

void CsMultitapDelay::update_seeds() {
    cloud::seed_series(seed, cross, kTaps * 3, seeds);
    for (int i = 0; i < kTaps; ++i) {
        float g = static_cast<float>(std::pow(10.0, (seeds[3 * i + 1] * 20.0 - 20.0) / 20.0));
        if (seeds[3 * i] >= 0.5) g = -g;
        gains[i] = g;
        positions[i] = static_cast<float>(i + seeds[3 * i + 2]);
    }
    update_taps();
}

void CsMultitapDelay::update_taps() {
    const int c = std::max(1, count);
    const double spacing = length / c;
    const double norm = 3.0 / std::sqrt(c + 1.0) * (1.0 + 2.0 * decay);
    for (int i = 0; i < kTaps; ++i) {
        const double p = spacing * positions[i];
        const double env = std::exp(p / length * -3.3) * decay + (1.0 - decay);
        offsets[i] = saturate_int(p, 0, kRing - 1);
        finals[i] = static_cast<float>(norm * gains[i] * env);
    }
}

void CsMultitapDelay::process(const float* in, float* out, int n) {
    const int c = std::min(kTaps, count);
    for (int i = 0; i < n; ++i) {
        ring.push(in[i]);
        float y = 0.0f;
        for (int k = 0; k < c; ++k) y += ring.tap(offsets[k] + 1) * finals[k];
        out[i] = y;
    }
}

// ---------------------------------------------------------------------------

void CsBiquad::set_gain_db(double db) {
    gain_db = std::min(60.0, std::max(-60.0, db));
    gain_lin = std::pow(10.0, gain_db / 20.0);
    update();
}

void CsBiquad::update() {
    // Held below Nyquist so the warp cannot fold over at any rate.
    const double f = std::min(std::max(freq, 0.0), 0.499 * rate);
    const double K = std::tan(M_PI * f * inv_rate);
    const double V = std::pow(10.0, std::fabs(gain_db) / 20.0);
    const double s = std::sqrt(2.0 * V);
    const double r = std::sqrt(2.0);
    const double K2 = K * K;
    double n;
    if (type == kLowShelf) {
        if (gain_db >= 0.0) {
            n = 1 + r * K + K2;
            b0 = 1 + s * K + V * K2, b1 = 2 * (V * K2 - 1), b2 = 1 - s * K + V * K2;
            a1 = 2 * (K2 - 1), a2 = 1 - r * K + K2;
        } else {
            n = 1 + s * K + V * K2;
            b0 = 1 + r * K + K2, b1 = 2 * (K2 - 1), b2 = 1 - r * K + K2;
            a1 = 2 * (V * K2 - 1), a2 = 1 - s * K + V * K2;
        }
    } else {
        if (gain_db >= 0.0) {
            n = 1 + r * K + K2;
            b0 = V + s * K + K2, b1 = 2 * (K2 - V), b2 = V - s * K + K2;
            a1 = 2 * (K2 - 1), a2 = 1 - r * K + K2;
        } else {
            n = V + s * K + K2;
            b0 = 1 + r * K + K2, b1 = 2 * (K2 - 1), b2 = 1 - r * K + K2;
            a1 = 2 * (K2 - V), a2 = V - s * K + K2;
        }
    }
    b0 /= n, b1 /= n, b2 /= n, a1 /= n, a2 /= n;
}

void CsBiquad::process(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        const double in = x[i];
        const double y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        x[i] = static_cast<float>(y);
    }
    if (n > 0) last = x[n - 1];
}

bool CsBiquad::same_coefficients(const CsBiquad& o) const {
    return b0 == o.b0 && b1 == o.b1 && b2 == o.b2 && a1 == o.a1 && a2 == o.a2;
}

namespace {
typedef double D4 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));
}  // namespace

// Four biquads of the same coefficients, one lane each: process() lane by
// lane, every frame through the same operations.
void CsBiquad::process4(CsBiquad* const* q, float* const* x, int n) {
    const CsBiquad& c = *q[0];
    D4 x1, x2, y1, y2;
    for (int l = 0; l < 4; ++l) {
        x1[l] = q[l]->x1;
        x2[l] = q[l]->x2;
        y1[l] = q[l]->y1;
        y2[l] = q[l]->y2;
    }
    const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    float* const x0 = x[0];
    float* const xa = x[1];
    float* const xb = x[2];
    float* const xc = x[3];
    for (int i = 0; i < n; ++i) {
        const D4 in = __builtin_convertvector((F4{x0[i], xa[i], xb[i], xc[i]}), D4);
        const D4 y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        const F4 out = __builtin_convertvector(y, F4);
        x0[i] = out[0];
        xa[i] = out[1];
        xb[i] = out[2];
        xc[i] = out[3];
    }
    for (int l = 0; l < 4; ++l) {
        CsBiquad& b = *q[l];
        b.x1 = x1[l];
        b.x2 = x2[l];
        b.y1 = y1[l];
        b.y2 = y2[l];
        if (n > 0) b.last = x[l][n - 1];
    }
}

// ---------------------------------------------------------------------------

void CsOnePole::update() {
    double f = freq;
    if (f >= 0.5 * rate) f = 0.499 * rate;
    const double b = 2.0 - std::cos(kTwoPi * f / rate);
    c = static_cast<float>(b - std::sqrt(b * b - 1.0));
    one_minus_c = 1.0f - c;
}

void CsOnePole::lowpass(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0f && state < 1e-7f) {
            state = 0.0f;
            continue;
        }
        state = one_minus_c * x[i] + c * state;
        x[i] = state;
    }
}

void CsOnePole::highpass(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0f && state < 1e-6f) continue;
        state = one_minus_c * x[i] + c * state;
        x[i] -= state;
    }
}

// ---------------------------------------------------------------------------

void CsDelayLine::process(const float* in, float* late, int n, float* u) {
    if (plain) {
        process_plain(in, late, n, u);
        return;
    }
    front(in, late, n, u);
    if (low_shelf_on) low_shelf.process(u, n);
    if (high_shelf_on) high_shelf.process(u, n);
    back(late, n, u);
}

void CsDelayLine::update_loop_gain() {
    gain_queue = q_count;
    const double trip = static_cast<double>(delay.sample_delay) + q_count;
    loop_gain = decay_log10 == -HUGE_VAL ? 0.0f : static_cast<float>(std::pow(10.0, decay_log10 * trip));
}

void CsDelayLine::front(const float* in, float* late, int n, float* u) {
    if (q_count != gain_queue) update_loop_gain();
    // The queue's next n values (0 once it is empty), a run at a time.
    int i = 0;
    while (i < n && q_count > 0) {
        const int run = std::min({n - i, q_count, kQueue - q_read});
        const float* q = queue + q_read;
        for (int k = 0; k < run; ++k) u[i + k] = in[i + k] + loop_gain * q[k];
        i += run;
        q_count -= run;
        q_read = q_read + run == kQueue ? 0 : q_read + run;
    }
    for (; i < n; ++i) u[i] = in[i] + loop_gain * 0.0f;
    delay.process(u, u, n);
    if (!tap_post)
        for (int i = 0; i < n; ++i) late[i] += u[i];
    if (diffuser_on) diffuser.process(u, u, n);
}

void CsDelayLine::back(float* late, int n, float* u) {
    if (cutoff_on) lowpass.lowpass(u, n);
    // Appended up to the queue's capacity, a run at a time.
    for (int j = 0; j < n && q_count < kQueue;) {
        const int run = std::min({n - j, kQueue - q_count, kQueue - q_write});
        std::copy_n(u + j, run, queue + q_write);
        j += run;
        q_count += run;
        q_write = q_write + run == kQueue ? 0 : q_write + run;
    }
    if (tap_post)
        for (int i = 0; i < n; ++i) late[i] += u[i];
}

// The form process() reproduces: the queue a value at a time, the delay and
// the diffuser frame by frame.
void CsDelayLine::process_plain(const float* in, float* late, int n, float* u) {
    if (q_count != gain_queue) update_loop_gain();
    for (int i = 0; i < n; ++i) {
        float q = 0.0f;
        if (q_count > 0) {
            q = queue[q_read];
            q_read = q_read + 1 == kQueue ? 0 : q_read + 1;
            --q_count;
        }
        u[i] = in[i] + loop_gain * q;
    }
    delay.process(u, u, n);
    if (!tap_post)
        for (int i = 0; i < n; ++i) late[i] += u[i];
    if (diffuser_on) diffuser.process(u, u, n);
    if (low_shelf_on) low_shelf.process(u, n);
    if (high_shelf_on) high_shelf.process(u, n);
    if (cutoff_on) lowpass.lowpass(u, n);
    for (int i = 0; i < n && q_count < kQueue; ++i) {
        queue[q_write] = u[i];
        q_write = q_write + 1 == kQueue ? 0 : q_write + 1;
        ++q_count;
    }
    if (tap_post)
        for (int i = 0; i < n; ++i) late[i] += u[i];
}

void CsDelayLine::set_plain(bool on) {
    plain = on;
    delay.scalar = on;
    for (auto& s : diffuser.stages) s.scalar = on;
}

void CsDelayLine::clear() {
    delay.clear();
    diffuser.clear();
    low_shelf.clear();
    high_shelf.clear();
    lowpass.state = 0.0f;
    q_read = q_write = q_count = 0;
}

// ---------------------------------------------------------------------------

CsReverbChannel::CsReverbChannel(CsChannelLR side) : side_(side) {
    early_.set_modulation(false);
    SetSamplerate(48000);
}

// Whether the running lines can take their shelves four at a time: not in
// the plain form, every switch alike (the late tap then adds them in line
// order as one by one) and each shelf of the coefficients of line 0's.
bool CsReverbChannel::lines_alike() const {
    const CsDelayLine& a = lines_[0];
    if (a.plain || line_count_ < 4 || (!a.low_shelf_on && !a.high_shelf_on)) return false;
    for (int i = 1; i < line_count_; ++i) {
        const CsDelayLine& b = lines_[i];
        if (b.plain || b.tap_post != a.tap_post || b.diffuser_on != a.diffuser_on ||
            b.low_shelf_on != a.low_shelf_on || b.high_shelf_on != a.high_shelf_on || b.cutoff_on != a.cutoff_on ||
            !b.low_shelf.same_coefficients(a.low_shelf) || !b.high_shelf.same_coefficients(a.high_shelf))
            return false;
    }
    return true;
}

// The lines' fronts one by one, each shelf over four lines at a time (the
// last one to three lines alone), then their backs one by one.
void CsReverbChannel::run_lines(int n) {
    const int count = line_count_;
    for (int i = 0; i < count; ++i) lines_[i].front(t_, late_, n, line_u_[i]);
    for (CsBiquad CsDelayLine::*shelf : {&CsDelayLine::low_shelf, &CsDelayLine::high_shelf}) {
        const bool on = shelf == &CsDelayLine::low_shelf ? lines_[0].low_shelf_on : lines_[0].high_shelf_on;
        if (!on) continue;
        int i = 0;
        for (; i + 4 <= count; i += 4) {
            CsBiquad* const q[4] = {&(lines_[i].*shelf), &(lines_[i + 1].*shelf), &(lines_[i + 2].*shelf),
                                    &(lines_[i + 3].*shelf)};
            float* const x[4] = {line_u_[i], line_u_[i + 1], line_u_[i + 2], line_u_[i + 3]};
            CsBiquad::process4(q, x, n);
        }
        for (; i < count; ++i) (lines_[i].*shelf).process(line_u_[i], n);
    }
    for (int i = 0; i < count; ++i) lines_[i].back(late_, n, line_u_[i]);
}

void CsReverbChannel::use_plain_forms(bool on) {
    pre_delay_.scalar = on;
    for (auto& s : early_.stages) s.scalar = on;
    for (auto& l : lines_) l.set_plain(on);
}

void CsReverbChannel::ClearBuffers() {
    pre_delay_.clear();
    multitap_.clear();
    early_.clear();
    for (auto& l : lines_) l.clear();
    high_pass_.state = 0.0f;
    low_pass_.state = 0.0f;
}

void CsReverbChannel::SetSamplerate(int32_t rate) {
    rate = std::max(1, rate);
    rate_ = rate;
    high_pass_.set_samplerate(rate);
    low_pass_.set_samplerate(rate);
    early_.set_samplerate(rate);
    for (auto& l : lines_) {
        l.diffuser.set_samplerate(rate);
        l.low_shelf.set_samplerate(rate);
        l.high_shelf.set_samplerate(rate);
        l.lowpass.set_samplerate(rate);
    }
    for (int i = 0; i < cloud::kParamCount; ++i) SetParameter(i, params_[i]);
    ClearBuffers();
    UpdateLines();
}

void CsReverbChannel::UpdateLines() {
    const double sr = rate_;
    const int32_t line_delay = cloud::ms_to_count(params_[24], rate_);
    const double line_mod = params_[25] / 1000.0 * sr;
    const double dif_mod = params_[27] / 1000.0 * sr;
    const double line_rate = params_[29];
    const double dif_rate = params_[31];
    double seeds[36];
    cloud::seed_series(delay_seed_, cross_, 36, seeds);
    for (int i = 0; i < kLines; ++i) {
        CsDelayLine& l = lines_[i];
        const double amount = line_mod * (0.7 + 0.3 * seeds[i]);
        const double rate = (0.7 + 0.3 * seeds[12 + i]) * line_rate / sr;
        double delay = (seeds[24 + i] + 0.5) * line_delay;
        if (delay < amount + 2.0) delay = amount + 2.0;
        l.delay.sample_delay = saturate_int(delay, 0);
        l.delay.mod_amount = amount;
        l.delay.mod_rate = rate;
        l.diffuser.set_modulation(dif_mod > 0.0);
        l.diffuser.set_mod_amount(dif_mod);
        l.diffuser.set_mod_rate(dif_rate);
    }
    UpdateLoopGains();
}

// Every sample of delay in a line's loop costs the same, 60 dB over Decay
// seconds: the feedback over the line's delay and the block the queue
// holds, and each late diffuser stage over its own delay. A loop whose
// parts lose by the time a sound spends in them has every frequency decay
// alike, however long the diffusers hold it back (their group delay spreads
// tenfold across frequency at a high feedback), and only the shelves and
// the lowpass shorten the bands they cut.
void CsReverbChannel::UpdateLoopGains() {
    const double decay_samples = params_[28] * static_cast<double>(rate_);
    const double per_sample = decay_samples > 0.0 ? -3.0 / decay_samples : -HUGE_VAL;
    for (int i = 0; i < kLines; ++i) {
        CsDelayLine& l = lines_[i];
        l.decay_log10 = per_sample;
        l.gain_queue = -1;
        for (CsModulatedAllpass& st : l.diffuser.stages)
            st.loss = decay_samples > 0.0 ? static_cast<float>(std::pow(10.0, per_sample * st.sample_delay)) : 1.0f;
    }
}

void CsReverbChannel::UpdatePostDiffusion() {
    for (int i = 0; i < kLines; ++i) {
        const uint32_t s = static_cast<uint32_t>(post_seed_) * static_cast<uint32_t>(i + 1);
        lines_[i].diffuser.set_seed(static_cast<int32_t>(s));
        lines_[i].diffuser.set_cross(cross_);
    }
    UpdateLoopGains();
}

void CsReverbChannel::SetParameter(int index, double value) {
    if (index < 0 || index >= cloud::kParamCount || !std::isfinite(value)) return;
    params_[index] = value;
    const bool on = value >= 0.5;
    auto level = [](double db) { return db <= -30.0 ? 0.0f : static_cast<float>(std::pow(10.0, db / 20.0)); };
    switch (index) {
        case 0:
            for (auto& l : lines_) l.diffuser.set_interpolation(on);
            break;
        case 1:
            low_cut_on_ = on;
            if (on) high_pass_.state = 0.0f;
            break;
        case 2:
            high_cut_on_ = on;
            if (on) low_pass_.state = 0.0f;
            break;
        case 3: input_mix_ = value; break;
        case 4: high_pass_.set_frequency(value); break;
        case 5: low_pass_.set_frequency(value); break;
        case 6: dry_gain_ = level(value); break;
        case 7: early_gain_ = level(value); break;
        case 8: late_gain_ = level(value); break;
        case 9:
            if (on != taps_on_) multitap_.clear();
            taps_on_ = on;
            break;
        case 10:
            multitap_.count = std::min(CsMultitapDelay::kTaps, std::max(1, saturate_int(value, INT32_MIN)));
            multitap_.update_taps();
            break;
        case 11:
            multitap_.decay = static_cast<float>(value);
            multitap_.update_taps();
            break;
        case 12: pre_delay_.sample_delay = cloud::ms_to_count(value, rate_); break;
        case 13:
            multitap_.length = std::max(cloud::ms_to_samples(value, rate_), 10.0f);
            multitap_.update_taps();
            break;
        case 14:
            if (on != early_on_) early_.clear();
            early_on_ = on;
            break;
        case 15: early_.stage_count = saturate_int(value, 1, CsAllpassDiffuser::kStages); break;
        case 16: early_.set_delay(cloud::ms_to_count(value, rate_)); break;
        case 17:
            early_.set_mod_amount(cloud::ms_to_samples(value, rate_));
            early_.set_modulation(value > 0.5);
            break;
        case 18: early_.set_feedback(static_cast<float>(value)); break;
        case 19: early_.set_mod_rate(value); break;
        case 20:
            for (auto& l : lines_) l.tap_post = on;
            break;
        case 21: line_count_ = saturate_int(value, 0, kLines); break;
        case 22:
            for (auto& l : lines_) {
                if (on != l.diffuser_on) l.diffuser.clear();
                l.diffuser_on = on;
            }
            UpdateLoopGains();
            break;
        case 23: {
            const int32_t n = saturate_int(value, 1, CsAllpassDiffuser::kStages);
            for (auto& l : lines_) l.diffuser.stage_count = n;
            UpdateLoopGains();
            break;
        }
        case 24:
        case 25:
        case 27:
        case 28:
        case 29:
        case 31: UpdateLines(); break;
        case 26: {
            const int32_t d = cloud::ms_to_count(value, rate_);
            for (auto& l : lines_) l.diffuser.set_delay(d);
            UpdateLoopGains();
            break;
        }
        case 30:
            for (auto& l : lines_) l.diffuser.set_feedback(static_cast<float>(value));
            UpdateLoopGains();
            break;
        case 32:
            for (auto& l : lines_) l.low_shelf_on = on;
            break;
        case 33:
            for (auto& l : lines_) l.high_shelf_on = on;
            break;
        case 34:
            for (auto& l : lines_) l.cutoff_on = on;
            break;
        case 35:
            for (auto& l : lines_) l.low_shelf.set_frequency(value);
            break;
        case 36:
            for (auto& l : lines_) l.high_shelf.set_frequency(value);
            break;
        case 37:
            for (auto& l : lines_) l.lowpass.set_frequency(value);
            break;
        case 38:
            for (auto& l : lines_) l.low_shelf.set_gain_db(value);
            break;
        case 39:
            for (auto& l : lines_) l.high_shelf.set_gain_db(value);
            break;
        case 40:
            cross_ = side_ == kCsRight ? 0.5 * value : 1.0 - 0.5 * value;
            multitap_.set_cross(cross_);
            early_.set_cross(cross_);
            UpdateLines();
            UpdatePostDiffusion();
            break;
        case 41: multitap_.set_seed(saturate_int(value, INT32_MIN)); break;
        case 42: early_.set_seed(saturate_int(value, INT32_MIN)); break;
        case 43:
            delay_seed_ = saturate_int(value, INT32_MIN);
            UpdateLines();
            break;
        case 44:
            post_seed_ = saturate_int(value, INT32_MIN);
            UpdatePostDiffusion();
            break;
        default: break;
    }
}

void CsReverbChannel::Process(const float* in, float* out, int n) {
    n = std::min(n, kMaxChunk);
    std::copy_n(in, n, t_);
    if (low_cut_on_) high_pass_.highpass(t_, n);
    if (high_cut_on_) low_pass_.lowpass(t_, n);
    for (int i = 0; i < n; ++i)
        if (t_[i] * t_[i] < 1e-9f) t_[i] = 0.0f;
    pre_delay_.process(t_, t_, n);
    if (taps_on_) multitap_.process(t_, t_, n);
    if (early_on_) early_.process(t_, t_, n);
    std::copy_n(t_, n, early_out_);
    std::fill_n(late_, n, 0.0f);
    if (lines_alike())
        run_lines(n);
    else
        for (int i = 0; i < line_count_; ++i) lines_[i].process(t_, late_, n, u_);
    const float late_scale = line_count_ > 0 ? late_gain_ / std::sqrt(static_cast<float>(line_count_)) : 0.0f;
    for (int i = 0; i < n; ++i) out[i] = dry_gain_ * in[i] + early_gain_ * early_out_[i] + late_scale * late_[i];
}

}  // namespace tovra
