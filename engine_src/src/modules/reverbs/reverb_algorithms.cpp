// The five algorithms of Tovra Reverb. Each step() reads the current values
// of its own smoothers (the host steps them) and returns the wet pair.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/float8.h"
#include "modules/delays/delay_line.h"
#include "modules/reverbs/tovra_reverb.h"

namespace tovra::reverb {

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = fx::kTwoPiF;

// Base read distances of the two four-line blocks (Horizon and Zimmer).
constexpr float kBaseL[4] = {1499.0f, 1733.0f, 2111.0f, 2371.0f};
constexpr float kBaseR[4] = {1511.0f, 1747.0f, 2129.0f, 2381.0f};

// Reads all eight lines of a two-block network at base x scale plus the
// modulation terms, ms = 20 m sin(phi), mc = 20 m cos(phi); returns the
// Householder sums A and B (half the sum of each block's reads).
inline void read_network(const ReverbLine (&l)[4], const ReverbLine (&r)[4], float scale, float ms, float mc,
                         float (&rl)[4], float (&rr)[4], float& a, float& b) {
    rl[0] = l[0].read_frac(kBaseL[0] * scale + ms);
    rl[1] = l[1].read_frac(kBaseL[1] * scale + mc);
    rl[2] = l[2].read_frac(kBaseL[2] * scale - ms);
    rl[3] = l[3].read_frac(kBaseL[3] * scale - mc);
    rr[0] = r[0].read_frac(kBaseR[0] * scale + mc);
    rr[1] = r[1].read_frac(kBaseR[1] * scale - ms);
    rr[2] = r[2].read_frac(kBaseR[2] * scale - mc);
    rr[3] = r[3].read_frac(kBaseR[3] * scale + ms);
    a = 0.5f * (rl[0] + rl[1] + rl[2] + rl[3]);
    b = 0.5f * (rr[0] + rr[1] + rr[2] + rr[3]);
}

// phi + step, wrapped once below 2 pi.
inline float advance_phase(float phi, float step) {
    phi += step;
    if (phi >= kTwoPi) phi -= kTwoPi;
    return phi;
}

// A distance in ms as samples within [1, hi]; NaN gives 1.
inline float ms_distance(float ms, float sr, float hi) { return delay::clamp_delay(ms / 1000.0f * sr, 1.0f, hi); }

template <class T, int N, class F>
void each_of(T (&xs)[N], F f) {
    for (T& x : xs) f(x);
}
// One clearing step, or a reset, of every line of an algorithm.
template <class S>
void clear_lines(S& s) {
    s.each_line([](auto& l) { l.clear_step(); });
}
inline ReverbLine& line_of(ReverbLine& l) { return l; }
inline ReverbLine& line_of(ReverbAllpass& a) { return a.line(); }
// n clearing steps of every line of an algorithm, a line's length at a time
// (silent: its samples are zeros already, only the index and the count of
// written samples move).
template <class S>
void clear_lines(S& s, int n, bool silent) {
    s.each_line([&](auto& line) {
        ReverbLine& l = line_of(line);
        for (int left = n; left > 0;) {
            const int32_t c = std::min<int32_t>(left, l.length());
            if (!silent) {
                const int32_t w = l.write_index();
                const int32_t seg = std::min(c, l.length() - w);
                std::memset(l.samples() + w, 0, sizeof(float) * static_cast<size_t>(seg));
                std::memset(l.samples(), 0, sizeof(float) * static_cast<size_t>(c - seg));
            }
            l.pushed(c);
            left -= c;
        }
    });
}
template <class S>
int32_t longest_line(S& s) {
    int32_t most = 0;
    s.each_line([&](auto& line) { most = std::max(most, line_of(line).length()); });
    return most;
}
template <class S>
void reset_lines(S& s) {
    s.each_line([](auto& l) { l.reset(); });
}
template <int N>
float diffuse(ReverbAllpass (&aps)[N], float x, float g) {
    for (ReverbAllpass& a : aps) x = a.process(x, g);
    return x;
}

}  // namespace

// ---- Horizon ---------------------------------------------------------------

void HorizonState::step(float xl, float xr, float, Shared& sh, float& wl, float& wr) {
    const float g = 0.5f + 0.47f * decay_.current;
    const float scale = 0.4f + 1.1f * size_.current;
    const float m20 = 20.0f * mod_.current;
    const float ms = m20 * fx::poly_sin_rad(sh.lfo_phase);
    const float mc = m20 * fx::poly_cos_rad(sh.lfo_phase);
    float rl[4], rr[4], a, b;
    read_network(line_l, line_r, scale, ms, mc, rl, rr, a, b);
    for (int k = 0; k < 4; ++k) {
        damp_l[k] = 0.2f * damp_l[k] + 0.8f * (a - rl[k]);
        line_l[k].push(xl + g * damp_l[k]);
        damp_r[k] = 0.2f * damp_r[k] + 0.8f * (b - rr[k]);
        line_r[k].push(xr + g * damp_r[k]);
    }
    wl = rl[0];
    wr = rr[0];
}

template <class F>
void HorizonState::each_line(F f) {
    each_of(line_l, f);
    each_of(line_r, f);
}

void HorizonState::zero_states() {
    std::fill_n(damp_l, 4, 0.0f);
    std::fill_n(damp_r, 4, 0.0f);
}

void HorizonState::bypass_step() {
    clear_lines(*this);
    zero_states();
}

void HorizonState::bypass_run(int n, bool silent) {
    clear_lines(*this, n, silent);
    zero_states();
}

int32_t HorizonState::longest_line() { return reverb::longest_line(*this); }

void HorizonState::advance(float sr, Shared& sh) { sh.lfo_phase = advance_phase(sh.lfo_phase, kPi / sr); }

void HorizonState::advance_run(int n, float sr, Shared& sh) {
    const float step = kPi / sr;
    float phi = sh.lfo_phase;
    for (int i = 0; i < n; ++i) phi = advance_phase(phi, step);
    sh.lfo_phase = phi;
}

void HorizonState::reset() {
    reset_lines(*this);
    zero_states();
}

// ---- Tovra -----------------------------------------------------------------

namespace {
constexpr float kCombBase[TovraState::kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr float kRightOffset = 23.0f;
constexpr float kLfoRatio[TovraState::kCombs] = {1.0f, 1.07f, 1.13f, 0.91f, 1.21f, 0.97f, 1.03f, 1.17f};
constexpr float kTapTime[TovraState::kTaps] = {0.005f, 0.011f, 0.019f, 0.028f, 0.041f, 0.053f};
constexpr float kTapWeight[TovraState::kTaps] = {0.85f, 0.7f, 0.55f, 0.45f, 0.35f, 0.25f};

// row[0 .. n) = v, eight at a time: the rows are kRun long, a multiple of 8.
void fill_row(float* row, int n, float v) {
    for (int f = 0; f < n; f += 8) store8(row + f, splat8(v));
}
}  // namespace

TovraState::TovraState() {
    start_phasors();
    for (int j = 0; j < kAllpasses; ++j) {
        if (ap_l[j].line().length() > ap_l[longest_ap_[0]].line().length()) longest_ap_[0] = j;
        if (ap_r[j].line().length() > ap_r[longest_ap_[1]].line().length()) longest_ap_[1] = j;
    }
}

void TovraState::start_phasors() {
    for (int k = 0; k < kCombs; ++k) {
        const double a = k * 3.14159265358979 / 4.0;
        lfo_sin_l[k] = static_cast<float>(std::sin(a));
        lfo_cos_l[k] = static_cast<float>(std::cos(a));
        lfo_sin_r[k] = static_cast<float>(std::sin(a + 3.14159265358979 / 2.0));
        lfo_cos_r[k] = static_cast<float>(std::cos(a + 3.14159265358979 / 2.0));
    }
}

void TovraState::prepare_block(float sr, Shared& sh) {
    // Every phasor at once: q = 1.5 - 0.5 (s^2 + c^2), s and c times q.
    auto renorm = [](float* s_row, float* c_row) {
        const F8 s = load8(s_row), c = load8(c_row);
        const F8 q = 1.5f - 0.5f * (s * s + c * c);
        store8(s_row, s * q);
        store8(c_row, c * q);
    };
    renorm(lfo_sin_l, lfo_cos_l);
    renorm(lfo_sin_r, lfo_cos_r);
    const float hi = std::floor(9599.0f * sh.rate_scale);
    for (int i = 0; i < kTaps; ++i) taps[i] = static_cast<int32_t>(delay::clamp_delay(sr * kTapTime[i], 0.0f, hi));
}

namespace {
// The pre-delay in whole samples.
int32_t pre_delay_samples(float pre_ms, float sr, const Shared& sh) {
    return static_cast<int32_t>(
        delay::clamp_delay(std::trunc(pre_ms * 0.001f * sr), 0.0f, std::floor(23999.0f * sh.rate_scale)));
}
}  // namespace

void TovraState::pre_delay(const TovraFrame& fr, float xl, float xr, float sr, const Shared& sh, float& pl,
                           float& pr) {
    pre_delay_at(pre_delay_samples(fr.pre_ms, sr, sh), xl, xr, pl, pr);
}

void TovraState::pre_delay_at(int32_t pd, float xl, float xr, float& pl, float& pr) {
    // The input of pd samples ago, the input itself at pd = 0.
    pl = pd == 0 ? xl : pre_l.tap(pd);
    pr = pd == 0 ? xr : pre_r.tap(pd);
    pre_l.push(xl);
    pre_r.push(xr);
}

void TovraState::early(float pl, float pr, float& el, float& erv) {
    er_l.push(pl);
    er_r.push(pr);
    el = 0.0f;
    erv = 0.0f;
    for (int i = 0; i < kTaps; ++i) {
        el += kTapWeight[i] * er_l.tap(taps[i]);
        erv += kTapWeight[i] * er_r.tap(taps[i]);
    }
}

void TovraState::combs(const TovraFrame& fr, float pl, float pr, float el, float erv, float sr, float& sum_l,
                       float& sum_r) {
    const float scale = 0.7f + 2.3f * fr.size;
    const float fb = 0.7f + 0.28f * fr.decay;
    const float dmp = 0.4f * fr.damp;
    const float md = 3.0f * fr.mod_depth;
    const float cl = (pl + 0.5f * el) * 0.015f;
    const float cr = (pr + 0.5f * erv) * 0.015f;

    sum_l = 0.0f;
    sum_r = 0.0f;
    if (banks_side_by_side()) combs_vector(cl, cr, scale, fb, dmp, md, sum_l, sum_r);
    else combs_scalar(cl, cr, scale, fb, dmp, md, sum_l, sum_r);

    // Small-angle rotation of the sixteen phasors: no sine per sample.
    const float base = kTwoPi * (0.1f + 1.9f * fr.mod_rate) / sr;
    if (scalar_banks) rotate_scalar(base);
    else rotate_vector(base);
}

void TovraState::front(const TovraFrame& fr, float xl, float xr, float sr, Shared& sh, float& sum_l,
                       float& sum_r) {
    float pl, pr, el, erv;
    pre_delay(fr, xl, xr, sr, sh, pl, pr);
    early(pl, pr, el, erv);
    combs(fr, pl, pr, el, erv, sr, sum_l, sum_r);
}

void TovraState::back(const TovraFrame& fr, float yl, float yr, float sr, float& wl, float& wr) {
    const float ah = hi_cache.get(fr.hi_cut, sr);
    const float hl = one_pole_lp(hi_state_l, yl, ah);
    const float hr = one_pole_lp(hi_state_r, yr, ah);
    const float al = lf_cache.get(fr.lf_cut, sr);
    wl = hl - one_pole_lp(lf_state_l, hl, al);
    wr = hr - one_pole_lp(lf_state_r, hr, al);
}

void TovraState::step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr) {
    const TovraFrame fr = frame_now();
    const float g = 0.3f + 0.25f * fr.diffuse;
    float sum_l, sum_r;
    front(fr, xl, xr, sr, sh, sum_l, sum_r);
    const float yl = diffuse(ap_l, sum_l, g);
    const float yr = diffuse(ap_r, sum_r, g);
    back(fr, yl, yr, sr, wl, wr);
}

void TovraState::step_run(const TovraFrame* fr, const float* xl, const float* xr, int n, bool uniform, float sr,
                          Shared& sh, float* wl, float* wr) {
    // Held controls in the kTiles form: lines that are still filling are read
    // a run at a time too, and from the reflections on the frames go through
    // the tiles.
    const bool held = uniform && form == Form::kTiles;
    float* pl = run_rows.pl;
    float* pr = run_rows.pr;
    float* el = run_rows.el;
    float* erv = run_rows.er;
    float* yl = run_rows.yl;
    float* yr = run_rows.yr;
    float* g = run_rows.g;
    // The pre-delay: while it holds still at n samples or more on full
    // lines, the run's reads come before its pushes.
    int32_t pd = pre_delay_samples(fr[0].pre_ms, sr, sh);
    bool still = true;
    if (!uniform)
        for (int f = 1; f < n; ++f) still &= fr[f].pre_ms == fr[0].pre_ms;
    const bool pre_plain = held ? pre_l.written() == pre_r.written() : pre_l.full() && pre_r.full();
    if (still && pre_plain && (pd == 0 || (pd >= n && pd <= pre_l.length()))) {
        if (pd == 0) {
            std::memcpy(pl, xl, sizeof(float) * static_cast<size_t>(n));
            std::memcpy(pr, xr, sizeof(float) * static_cast<size_t>(n));
        } else {
            pre_l.tap_run(pd, n, pl);
            pre_r.tap_run(pd, n, pr);
        }
        pre_l.push_run(xl, n);
        pre_r.push_run(xr, n);
    } else {
        for (int f = 0; f < n; ++f) {
            if (!uniform && f > 0 && fr[f].pre_ms != fr[f - 1].pre_ms) pd = pre_delay_samples(fr[f].pre_ms, sr, sh);
            pre_delay_at(pd, xl[f], xr[f], pl[f], pr[f]);
        }
    }
    // The reflections of the whole run read before its pushes when every
    // tap reaches back past the run.
    bool ahead = held ? er_l.written() == er_r.written() : er_l.full() && er_r.full();
    for (int i = 0; i < kTaps; ++i) ahead = ahead && taps[i] > n && taps[i] <= er_l.length();
    if (ahead && held) {
        er_l.taps_ahead(taps, kTapWeight, kTaps, n, el);
        er_r.taps_ahead(taps, kTapWeight, kTaps, n, erv);
        er_l.push_run(pl, n);
        er_r.push_run(pr, n);
    } else if (ahead) {
        std::fill_n(el, n, 0.0f);
        std::fill_n(erv, n, 0.0f);
        for (int i = 0; i < kTaps; ++i) {
            er_l.tap_ahead(taps[i], kTapWeight[i], n, el);
            er_r.tap_ahead(taps[i], kTapWeight[i], n, erv);
        }
        er_l.push_run(pl, n);
        er_r.push_run(pr, n);
    } else {
        for (int f = 0; f < n; ++f) early(pl[f], pr[f], el[f], erv[f]);
    }
    // Held controls: whole eights of frames through the combs, the diffusers
    // and the post filters at once; the rest stage by stage.
    const int done = held ? held_tiles(fr[0], pl, pr, el, erv, n, sr, wl, wr) : 0;
    if (done == n) return;
    pl += done, pr += done, el += done, erv += done, wl += done, wr += done;
    if (!uniform) fr += done;
    n -= done;
    if (uniform) fill_row(g, n, 0.3f + 0.25f * fr[0].diffuse);
    else
        for (int f = 0; f < n; ++f) g[f] = 0.3f + 0.25f * fr[f].diffuse;
    if (!combs_run(fr, pl, pr, el, erv, n, uniform, sr, yl, yr))
        for (int f = 0; f < n; ++f) combs(fr[uniform ? 0 : f], pl[f], pr[f], el[f], erv[f], sr, yl[f], yr[f]);
    // Each allpass over the whole run, then the next: the same samples as
    // allpass after allpass within each frame.
    for (ReverbAllpass& a : ap_l) a.process_run(yl, g, n);
    for (ReverbAllpass& a : ap_r) a.process_run(yr, g, n);
    // back() frame by frame, its coefficients looked up when a cutoff moves.
    float ah = 0.0f, al = 0.0f;
    float hs_l = hi_state_l, hs_r = hi_state_r, ls_l = lf_state_l, ls_r = lf_state_r;
    if (uniform) {
        ah = hi_cache.get(fr[0].hi_cut, sr);
        al = lf_cache.get(fr[0].lf_cut, sr);
    }
    for (int f = 0; f < n; ++f) {
        if (!uniform) {
            if (f == 0 || fr[f].hi_cut != fr[f - 1].hi_cut) ah = hi_cache.get(fr[f].hi_cut, sr);
            if (f == 0 || fr[f].lf_cut != fr[f - 1].lf_cut) al = lf_cache.get(fr[f].lf_cut, sr);
        }
        const float hl = one_pole_lp(hs_l, yl[f], ah);
        const float hr = one_pole_lp(hs_r, yr[f], ah);
        wl[f] = hl - one_pole_lp(ls_l, hl, al);
        wr[f] = hr - one_pole_lp(ls_r, hr, al);
    }
    hi_state_l = hs_l, hi_state_r = hs_r, lf_state_l = ls_l, lf_state_r = ls_r;
}

void TovraState::combs_scalar(float cl, float cr, float scale, float fb, float dmp, float md, float& sum_l,
                              float& sum_r) {
    for (int k = 0; k < kCombs; ++k) {
        const float r = comb_l[k].read_frac_wrapped(scale * kCombBase[k] - md * lfo_sin_l[k]);
        comb_state_l[k] = dmp * comb_state_l[k] + (1.0f - dmp) * r;
        comb_l[k].push(cl + fb * comb_state_l[k]);
        sum_l += r;
    }
    for (int k = 0; k < kCombs; ++k) {
        const float r = comb_r[k].read_frac_wrapped(scale * (kCombBase[k] + kRightOffset) - md * lfo_sin_r[k]);
        comb_state_r[k] = dmp * comb_state_r[k] + (1.0f - dmp) * r;
        comb_r[k].push(cr + fb * comb_state_r[k]);
        sum_r += r;
    }
}

namespace {

typedef float Bank __attribute__((vector_size(32)));
typedef int32_t BankIndex __attribute__((vector_size(32)));
static_assert(TovraState::kCombs == 8, "one comb bank fills one vector");

inline Bank load_bank(const float* p) {
    Bank v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_bank(float* p, Bank v) { std::memcpy(p, &v, sizeof v); }
inline BankIndex load_index(const int32_t* p) {
    BankIndex v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The samples at index i of each line of the bank (loads one by one: the
// processor's gathers are slower here).
inline Bank gather_bank(const TovraState::CombBank& b, BankIndex i) {
    return Bank{b.data[0][i[0]], b.data[1][i[1]], b.data[2][i[2]], b.data[3][i[3]],
                b.data[4][i[4]], b.data[5][i[5]], b.data[6][i[6]], b.data[7][i[7]]};
}

// read_frac_wrapped of eight full lines at the distances d.
inline Bank read_bank(const TovraState::CombBank& b, Bank d) {
    const BankIndex n = load_index(b.len);
    const Bank len = __builtin_convertvector(n, Bank);
    const Bank zero = {};
    Bank p = __builtin_convertvector(load_index(b.w), Bank) - d;
    p = p < zero ? p + len : (p >= len ? p - len : p);
    p = (p >= zero) & (p < len) ? p : zero;  // NaN or still outside: position 0
    BankIndex i = __builtin_convertvector(p, BankIndex);
    i = i >= n ? n - 1 : i;
    const Bank f = p - __builtin_convertvector(i, Bank);
    const BankIndex j = i + 1 >= n ? BankIndex{} : i + 1;
    return gather_bank(b, i) * (1.0f - f) + gather_bank(b, j) * f;
}

// One bank: reads, damped feedback states, writes; the reads summed in line order.
inline float run_bank(TovraState::CombBank& b, float* state, Bank d, float in, float fb, float dmp) {
    const Bank r = read_bank(b, d);
    const Bank s = dmp * load_bank(state) + (1.0f - dmp) * r;
    store_bank(state, s);
    const Bank v = in + fb * s;
    BankIndex w = load_index(b.w);
    float sum = 0.0f;
    for (int k = 0; k < TovraState::kCombs; ++k) {
        b.data[k][w[k]] = v[k];
        sum += r[k];
    }
    w += 1;
    w = w >= load_index(b.len) ? BankIndex{} : w;
    std::memcpy(b.w, &w, sizeof w);
    return sum;
}

}  // namespace

bool TovraState::banks_side_by_side() {
    if (scalar_banks) {
        stop_side_by_side();
        return false;
    }
    if (banks_live) return true;
    for (int k = 0; k < kCombs; ++k)
        if (!comb_l[k].full() || !comb_r[k].full()) return false;
    auto view = [](ReverbLine (&lines)[kCombs], CombBank& b) {
        for (int k = 0; k < kCombs; ++k) {
            b.w[k] = lines[k].write_index();
            b.len[k] = lines[k].length();
            b.data[k] = lines[k].samples();
        }
    };
    view(comb_l, bank_l);
    view(comb_r, bank_r);
    return banks_live = true;
}

void TovraState::stop_side_by_side() {
    if (!banks_live) return;
    for (int k = 0; k < kCombs; ++k) {
        comb_l[k].set_write_index(bank_l.w[k]);
        comb_r[k].set_write_index(bank_r.w[k]);
    }
    banks_live = false;
}

void TovraState::combs_vector(float cl, float cr, float scale, float fb, float dmp, float md, float& sum_l,
                              float& sum_r) {
    const Bank base = load_bank(kCombBase);
    sum_l += run_bank(bank_l, comb_state_l, scale * base - md * load_bank(lfo_sin_l), cl, fb, dmp);
    sum_r += run_bank(bank_r, comb_state_r, scale * (base + kRightOffset) - md * load_bank(lfo_sin_r), cr, fb, dmp);
}

bool TovraState::combs_run(const TovraFrame* fr, const float* pl, const float* pr, const float* el, const float* er,
                           int n, bool uniform, float sr, float* sum_l, float* sum_r) {
    if (n < 1 || !banks_side_by_side()) return false;
    CombRows& rows = comb_rows;
    // The loop scalars of every frame, as combs() works them out.
    for (int f = 0; f < (uniform ? 1 : n); ++f) {
        rows.scale[f] = 0.7f + 2.3f * fr[f].size;
        rows.md[f] = 3.0f * fr[f].mod_depth;
        rows.fb[f] = 0.7f + 0.28f * fr[f].decay;
        rows.dmp[f] = 0.4f * fr[f].damp;
        rows.turn[f] = kTwoPi * (0.1f + 1.9f * fr[f].mod_rate) / sr;
    }
    if (uniform)
        for (float* row : {rows.scale, rows.md, rows.fb, rows.dmp, rows.turn}) fill_row(row, n, row[0]);
    for (int f = 0; f < n; f += 8) {  // rows are kRun long: past n they hold stale values
        store8(rows.in[0] + f, (load8(pl + f) + 0.5f * load8(el + f)) * 0.015f);
        store8(rows.in[1] + f, (load8(pr + f) + 0.5f * load8(er + f)) * 0.015f);
    }
    int f0 = 0;
    for (; f0 + 8 <= n; f0 += 8)
        if (!(uniform ? combs_eight<true>(f0, sum_l + f0, sum_r + f0) : combs_eight<false>(f0, sum_l + f0, sum_r + f0)))
            for (int f = f0; f < f0 + 8; ++f)
                combs(fr[uniform ? 0 : f], pl[f], pr[f], el[f], er[f], sr, sum_l[f], sum_r[f]);
    for (; f0 < n; ++f0) combs(fr[uniform ? 0 : f0], pl[f0], pr[f0], el[f0], er[f0], sr, sum_l[f0], sum_r[f0]);
    return true;
}

namespace {

// Eight frames of one bank whose read distances d[f][k] all lie behind the
// eight frames' writes: each line's eight reads at once (read_bank's
// operations), their sums in line order, the damped states frame after frame,
// then each line's eight writes.
// NoWrap: no line's write index reaches its end within the eight frames.
// Uniform: fb and dmp hold one value.
template <bool NoWrap, bool Uniform>
void bank_eight(TovraState::CombBank& b, const float (*d)[8], float* state, const float* in, const float* fb,
                const float* dmp, float* sums) {
    const I8 step = {0, 1, 2, 3, 4, 5, 6, 7};
    alignas(32) float by_line[8][8];
    alignas(32) float reads[8][8];
    transpose8x8(d, by_line);
    F8 acc = {};
#pragma GCC unroll 8
    for (int k = 0; k < TovraState::kCombs; ++k) {
        const int32_t len = b.len[k];
        const float lenf = static_cast<float>(len);
        const float* line = b.data[k];
        I8 w = step + b.w[k];
        if (!NoWrap) w = w >= len ? w - len : w;
        F8 p = __builtin_convertvector(w, F8) - load8(by_line[k]);
        // d lies within [10, len - 2]: p lies above -len and below len, so
        // it wraps upwards at most, to 2 or more; only the rounding of that
        // sum can reach len (read as position 0).
        p = p < F8{} ? p + lenf : p;
        p = p < lenf ? p : F8{};
        const I8 i = __builtin_convertvector(p, I8);
        const F8 f = p - __builtin_convertvector(i, F8);
        F8 a, c;
        // The distance mostly changes by less than a sample over eight
        // frames: the reads are then eight neighbours and their next ones
        // (none of them wrapping to index 0).
        const int32_t i0 = i[0];
        if (__builtin_ia32_movmskps256((F8)(i == step + i0)) == 0xFF && i0 + 8 < len) {
            a = load8(line + i0);
            c = load8(line + i0 + 1);
            __builtin_prefetch(line + i0 + 48);
        } else {
            const I8 j = i + 1 >= len ? I8{} : i + 1;
            for (int l = 0; l < 8; ++l) {
                a[l] = line[i[l]];
                c[l] = line[j[l]];
            }
        }
        const F8 r = a * (1.0f - f) + c * f;
        store8(reads[k], r);
        acc += r;
    }
    store8(sums, 0.0f + acc);  // combs() adds each bank's sum to 0
    alignas(32) float by_frame[8][8];
    transpose8x8(reads, by_frame);
    F8 st = load8(state);
    const F8 dmp0 = splat8(dmp[0]), undamped = splat8(1.0f - dmp[0]), fb0 = splat8(fb[0]);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
        if (Uniform) {
            st = dmp0 * st + undamped * load8(by_frame[t]);
            store8(by_frame[t], in[t] + fb0 * st);
        } else {
            st = dmp[t] * st + (1.0f - dmp[t]) * load8(by_frame[t]);
            store8(by_frame[t], in[t] + fb[t] * st);
        }
    }
    store8(state, st);
    transpose8x8(by_frame, by_line);
    if (NoWrap) {
        const I8 w = load_index(b.w);
#pragma GCC unroll 8
        for (int k = 0; k < TovraState::kCombs; ++k) store8(b.data[k] + w[k], load8(by_line[k]));
        const I8 len = load_index(b.len);
        I8 next = w + 8;
        next = next >= len ? next - len : next;
        std::memcpy(b.w, &next, sizeof next);
        return;
    }
    for (int k = 0; k < TovraState::kCombs; ++k) {
        const int32_t len = b.len[k];
        int32_t w = b.w[k];
        if (w + 8 <= len) {
            store8(b.data[k] + w, load8(by_line[k]));
            w += 8;
            if (w >= len) w = 0;
        } else {
            for (int t = 0; t < 8; ++t) {
                b.data[k][w] = by_line[k][t];
                w = w + 1 >= len ? 0 : w + 1;
            }
        }
        b.w[k] = w;
    }
}

}  // namespace

template <bool Uniform>
bool TovraState::combs_eight(int f0, float* sum_l, float* sum_r) {
    const CombRows& rows = comb_rows;
    const F8 base = load8(kCombBase);
    const F8 base_r = base + kRightOffset;
    const F8 ratio = load8(kLfoRatio);
    // Frame f reads from d - 1 to d behind its write index (d + 1 at the
    // wrap): at least 10 keeps that behind the eight frames' writes, at most
    // the length less 2 keeps it one turn back at most.
    const F8 lo = splat8(10.0f);
    const F8 hi_l = __builtin_convertvector(load_index(bank_l.len), F8) - 2.0f;
    const F8 hi_r = __builtin_convertvector(load_index(bank_r.len), F8) - 2.0f;
    F8 sl = load8(lfo_sin_l), cl = load8(lfo_cos_l), sr = load8(lfo_sin_r), cr = load8(lfo_cos_r);
    alignas(32) float dl[8][8], dr[8][8];
    I8 fits = ~I8{};
    // Held controls: the same products every frame.
    const F8 base_scaled = rows.scale[f0] * base, base_r_scaled = rows.scale[f0] * base_r;
    const F8 th0 = rows.turn[f0] * ratio;
    const F8 h0 = 1.0f - th0 * th0 / 2.0f;
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
        const F8 md = splat8(rows.md[Uniform ? f0 : f0 + t]);
        const F8 a = (Uniform ? base_scaled : rows.scale[f0 + t] * base) - md * sl;
        const F8 b = (Uniform ? base_r_scaled : rows.scale[f0 + t] * base_r) - md * sr;
        fits &= (a >= lo) & (a <= hi_l) & (b >= lo) & (b <= hi_r);
        store8(dl[t], a);
        store8(dr[t], b);
        // rotate_vector's small-angle rotation.
        const F8 th = Uniform ? th0 : rows.turn[f0 + t] * ratio;
        const F8 h = Uniform ? h0 : 1.0f - th * th / 2.0f;
        const F8 sl1 = sl * h + th * cl, cl1 = cl * h - th * sl;
        const F8 sr1 = sr * h + th * cr, cr1 = cr * h - th * sr;
        sl = sl1, cl = cl1, sr = sr1, cr = cr1;
    }
    uint64_t all[4];
    std::memcpy(all, &fits, sizeof all);
    if ((all[0] & all[1] & all[2] & all[3]) != ~uint64_t{0}) return false;  // nothing moved
    store8(lfo_sin_l, sl), store8(lfo_cos_l, cl), store8(lfo_sin_r, sr), store8(lfo_cos_r, cr);
    auto run_bank8 = [&](CombBank& b, const float (*d)[8], float* state, const float* in, float* sums) {
        const I8 w = load_index(b.w), len = load_index(b.len);
        if (__builtin_ia32_movmskps256((F8)(w + 8 <= len)) == 0xFF)
            bank_eight<true, Uniform>(b, d, state, in, rows.fb + f0, rows.dmp + f0, sums);
        else
            bank_eight<false, Uniform>(b, d, state, in, rows.fb + f0, rows.dmp + f0, sums);
    };
    run_bank8(bank_l, dl, comb_state_l, rows.in[0] + f0, sum_l);
    run_bank8(bank_r, dr, comb_state_r, rows.in[1] + f0, sum_r);
    return true;
}

// ---- Tovra, controls held: eight frames at a time through the whole chain ----

namespace {

inline bool all_lanes(I8 m) { return __builtin_ia32_movmskps256((F8)m) == 0xFF; }

// a b + c rounded once, in every lane: the tiles' comb reads (the second
// sample's share added to the first's), damping and writes, the steps of
// their distances, the diffusers and the post filters.
inline F8 fused(F8 a, F8 b, F8 c) {
#if defined(__FMA__)
    return __builtin_ia32_vfmaddps256(a, b, c);
#else
    F8 r;
    for (int k = 0; k < 8; ++k) r[k] = std::fma(a[k], b[k], c[k]);
    return r;
#endif
}
inline f32x4 fused(f32x4 a, f32x4 b, f32x4 c) {
#if defined(__FMA__)
    return __builtin_ia32_vfmaddps(a, b, c);
#else
    f32x4 r;
    for (int k = 0; k < 4; ++k) r[k] = std::fma(a[k], b[k], c[k]);
    return r;
#endif
}

// An index moved by less than one length, put back into [0, len).
inline int32_t ring_index(int32_t i, int32_t len) { return i < 0 ? i + len : (i >= len ? i - len : i); }

inline void ring_store8(float* data, int32_t s, int32_t len, F8 v) {
    if (__builtin_expect(s + 8 <= len, 1)) {
        store8(data + s, v);
        return;
    }
    for (int k = 0; k < 8; ++k) data[ring_index(s + k, len)] = v[k];
}

// Eight frames of one comb bank: d[t] the read distances of frame t (one lane
// per line), each within [10, len - 2], so every read lies behind the eight
// frames' writes and wraps upwards at most. The reads interpolated as
// read_frac_wrapped does, the damped states frame after frame (st), the
// values in[t] + fb x state written; returns the frames' sums of the reads in
// line order. NoWrap: no line's write index reaches its end within the eight.
template <bool NoWrap>
[[gnu::always_inline]] inline F8 comb_tile(TovraState::CombBank& b, const F8 (&d)[8], F8& st, const float* in, F8 fb,
                                          F8 dmp, F8 undamped) {
    const I8 w = load_index(b.w), len = load_index(b.len);
    const F8 lenf = __builtin_convertvector(len, F8);
    // The write index of frame t as a float (exact), and the read position
    // there, as read_frac_wrapped finds it.
    auto write_at = [&](int t) {
        if (NoWrap) return __builtin_convertvector(w, F8) + static_cast<float>(t);
        I8 wi = w + t;
        wi = wi >= len ? wi - len : wi;
        return __builtin_convertvector(wi, F8);
    };
    auto wrapped = [&](F8 wt, F8 dt) {  // read_frac_wrapped's wrap upwards
        const F8 p = wt - dt;
        // The length where p < 0, else +0: p + 0 is p (no difference of a
        // whole write index and a distance is -0), NaN stays NaN.
        return p + (F8)((I8)lenf & (p < F8{}));
    };
    auto position = [&](F8 wt, F8 dt) {
        const F8 p = wrapped(wt, dt);
        return p < lenf ? p : F8{};  // the rounding of the wrap reached the end: position 0
    };
    // Each line's eight reads are eight neighbours and their next ones when
    // every frame's position p(t) lies within [i0 + t, i0 + t + 1), i0 the
    // first frame's whole part: then f(t) = p(t) - (t + i0), exact for
    // positions from 8 on (as (p(t) - t) - i0 is), is read_frac_wrapped's
    // fraction. A position at the end (the wrap's rounding) fails the test.
    alignas(32) float frac[8][8];  // [frame][line]
    F8 wt = write_at(0);
    const F8 p0 = wrapped(wt, d[0]);
    const I8 i0 = __builtin_convertvector(p0, I8);
    const F8 fi0 = __builtin_convertvector(i0, F8);
    const F8 f0 = p0 - fi0;
    store8(frac[0], f0);
    F8 f7 = f0;
#pragma GCC unroll 7
    for (int t = 1; t < 8; ++t) {
        wt = NoWrap ? wt + 1.0f : write_at(t);  // whole numbers: exact
        const F8 f = wrapped(wt, d[t]) - (fi0 + static_cast<float>(t));
        store8(frac[t], f);
        f7 = f;
    }
    // The distances move on a straight line within the tile, each fraction
    // off it by the roundings of its distance, its position and the wrap
    // (under 7.5e-4 together), and a wrap of the line moves every later
    // position by its length: with the first and the last fraction at least
    // twice that inside [0, 1) all eight are inside. Else every fraction is
    // looked at. (A fraction just outside would still read inside the line.)
    const I8 whole = (i0 >= 8) & (i0 + 8 < len);
    I8 neighbours = whole & (f0 >= 2e-3f) & (f0 < 0.998f) & (f7 >= 2e-3f) & (f7 < 0.998f);
    if (__builtin_expect(!all_lanes(neighbours), 0)) {
        F8 lowest = f0, highest = f0;
        for (int t = 1; t < 8; ++t) {
            const F8 f = load8(frac[t]);
            lowest = f < lowest ? f : lowest;
            highest = f > highest ? f : highest;
        }
        neighbours = whole & (lowest >= 0.0f) & (highest < 1.0f);
    }
    alignas(32) float by_frame[8][8], by_line[8][8];
    F8 acc{};
    auto neighbour_reads = [&](int k, const int32_t* first) __attribute__((always_inline)) {
        const float* line = b.data[k] + first[k];
        const F8 f = load8(by_line[k]);
        const F8 r = fused(load8(line + 1), f, load8(line) * (1.0f - f));
        store8(by_line[k], r);
        acc += r;
    };
    transpose8x8(frac, by_line);
    alignas(32) int32_t first[8];
    std::memcpy(first, &i0, sizeof first);
    if (__builtin_expect(all_lanes(neighbours), 1)) {
#pragma GCC unroll 8
        for (int k = 0; k < TovraState::kCombs; ++k) neighbour_reads(k, first);
    } else {
        // The lines whose reads are not eight neighbours (a read at the end
        // of the line, or a whole part that moves) read frame by frame; the
        // others as above.
        F8 at_frame[8];
        for (int t = 0; t < 8; ++t) at_frame[t] = position(write_at(t), d[t]);
        for (int k = 0; k < TovraState::kCombs; ++k) {
            if (neighbours[k]) {
                neighbour_reads(k, first);
                continue;
            }
            for (int t = 0; t < 8; ++t) {
                const float p = at_frame[t][k];
                const int32_t i = static_cast<int32_t>(p);
                const float f = p - static_cast<float>(i);
                const float a = b.data[k][i];
                const float c = b.data[k][i + 1 >= b.len[k] ? 0 : i + 1];
                by_line[k][t] = a * (1.0f - f) + c * f;
            }
            acc += load8(by_line[k]);
        }
    }
    transpose8x8(by_line, by_frame);
    // The damped states and the writes, each rounded once.
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
        st = fused(dmp, st, undamped * load8(by_frame[t]));
        store8(by_frame[t], fused(fb, st, splat8(in[t])));
    }
    transpose8x8(by_frame, by_line);
    if (NoWrap) {
#pragma GCC unroll 8
        for (int k = 0; k < TovraState::kCombs; ++k) store8(b.data[k] + w[k], load8(by_line[k]));
    } else {
        for (int k = 0; k < TovraState::kCombs; ++k) ring_store8(b.data[k], w[k], b.len[k], load8(by_line[k]));
    }
    I8 next = w + 8;
    next = next >= len ? next - len : next;
    std::memcpy(b.w, &next, sizeof next);
    return 0.0f + acc;  // combs() adds each bank's sum to 0
}

// One of the diffusers over eight frames: each frame's read of the oldest
// sample comes before its write, and the line (longer than eight) gives every
// frame its own sample. `at` walks the line from the write index.
struct TileAllpass {
    float* data;
    float* at;
    float* end;

    F8 process(F8 x, F8 g) {
        if (__builtin_expect(at + 8 <= end, 1)) {
            const F8 b = load8(at);
            const F8 v = fused(g, b, x);
            store8(at, v);
            at += 8;
            if (at == end) at = data;
            return fused(-g, v, b);
        }
        const int32_t len = static_cast<int32_t>(end - data);
        const int32_t w = static_cast<int32_t>(at - data);
        F8 b;
        for (int k = 0; k < 8; ++k) b[k] = data[ring_index(w + k, len)];
        const F8 v = fused(g, b, x);
        for (int k = 0; k < 8; ++k) data[ring_index(w + k, len)] = v[k];
        at = data + ring_index(w + 8, len);
        return fused(-g, v, b);
    }
};

}  // namespace

int TovraState::held_tiles(const TovraFrame& fr, const float* pl, const float* pr, const float* el,
                           const float* er, int n, float sr, float* wl, float* wr) {
    n &= ~7;
    if (n < 8 || !banks_side_by_side()) return 0;
    // Every diffuser of a side takes one sample per frame on every path, and
    // all are cleared together: the side's longest is full last.
    if (!ap_l[longest_ap_[0]].line().full() || !ap_r[longest_ap_[1]].line().full()) return 0;
    // combs()'s loop scalars and the rotation of the phasors.
    const float scale = 0.7f + 2.3f * fr.size;
    const float md = 3.0f * fr.mod_depth;
    const F8 fb = splat8(0.7f + 0.28f * fr.decay);
    const float dmp_s = 0.4f * fr.damp;
    const F8 dmp = splat8(dmp_s), undamped = splat8(1.0f - dmp_s);
    const F8 base = load8(kCombBase);
    const F8 bs_l = scale * base, bs_r = scale * (base + kRightOffset);
    const F8 th = (kTwoPi * (0.1f + 1.9f * fr.mod_rate) / sr) * load8(kLfoRatio);
    const F8 h = 1.0f - th * th / 2.0f;
    F8 sl = load8(lfo_sin_l), cl = load8(lfo_cos_l), s_r = load8(lfo_sin_r), c_r = load8(lfo_cos_r);
    // Every comb distance of the run within [10, len - 2]: with phasors of
    // length at most 1.01 and at most 0.05 radians per frame, no sine reaches
    // 1.02 within 4096 frames, and the distances' rounding stays far below 0.01.
    {
        const float reach = std::fabs(md) * 1.02f + 0.01f;
        const F8 len_l = __builtin_convertvector(load_index(bank_l.len), F8);
        const F8 len_r = __builtin_convertvector(load_index(bank_r.len), F8);
        const F8 abs_th = (F8)((I8)th & INT32_MAX);
        const I8 ok = (sl * sl + cl * cl <= 1.0201f) & (s_r * s_r + c_r * c_r <= 1.0201f) & (abs_th <= 0.05f) &
                      (bs_l - reach >= 10.0f) & (bs_l + reach <= len_l - 2.0f) & (bs_r - reach >= 10.0f) &
                      (bs_r + reach <= len_r - 2.0f);
        if (!all_lanes(ok) || !(reach < 1e6f)) return 0;
    }
    const F8 g = splat8(0.3f + 0.25f * fr.diffuse);
    TileAllpass aps[2][kAllpasses];
    for (int j = 0; j < kAllpasses; ++j) {
        ReverbLine* lines[2] = {&ap_l[j].line(), &ap_r[j].line()};
        for (int c = 0; c < 2; ++c) {
            float* d = lines[c]->samples();
            aps[c][j] = {d, d + lines[c]->write_index(), d + lines[c]->length()};
        }
    }
    // The post filters' states and coefficients, lanes 0 and 1 the left and
    // the right side.
    const f32x4 ah = f32x4{} + hi_cache.get(fr.hi_cut, sr);
    const f32x4 al = f32x4{} + lf_cache.get(fr.lf_cut, sr);
    f32x4 hs = {hi_state_l, hi_state_r, 0.0f, 0.0f}, ls = {lf_state_l, lf_state_r, 0.0f, 0.0f};
    F8 st_l = load8(comb_state_l), st_r = load8(comb_state_r);
    // The phasors turn once per tile, by eight of the frames' rotations at
    // once: as a complex number c + i s each frame multiplies the phasor by
    // h + i th, so a tile multiplies it by (h + i th)^8, worked out in double
    // from the frames' own h and th (the phasors follow the frames'
    // rotations to within float rounding). Within a tile each sine moves on
    // a straight line from its value at the tile's start to that at the next
    // one's: at the fastest LFO (2.42 Hz, 0.003 radians per tile at 44.1 kHz)
    // the line is off the sine by less than 1e-6, the distances by less than
    // 3e-6 samples, far below the rounding of the distances themselves.
    F8 turn_c, turn_s;
    for (int k = 0; k < kCombs; ++k) {
        double re = h[k], im = th[k];
        for (int i = 0; i < 3; ++i) {  // squared three times: the eighth power
            const double r2 = re * re - im * im, i2 = 2.0 * re * im;
            re = r2, im = i2;
        }
        turn_c[k] = static_cast<float>(re);
        turn_s[k] = static_cast<float>(im);
    }
    // The comb distances of each frame of a tile. Two sets, [tile
    // parity][side][frame]: the next tile's are worked out while the current
    // tile reads its own.
    F8 dists[2][2][8];
    auto distances = [&](F8 (&d)[2][8]) __attribute__((always_inline)) {
        const F8 sl8 = sl * turn_c + turn_s * cl, cl8 = cl * turn_c - turn_s * sl;
        const F8 sr8 = s_r * turn_c + turn_s * c_r, cr8 = c_r * turn_c - turn_s * s_r;
        // The modulation md s in steps of md (s8 - s) / 8.
        const F8 m_l = md * sl, m_r = md * s_r;
        const F8 step_l = md * ((sl8 - sl) * 0.125f), step_r = md * ((sr8 - s_r) * 0.125f);
        d[0][0] = bs_l - m_l;
        d[1][0] = bs_r - m_r;
#pragma GCC unroll 7
        for (int t = 1; t < 8; ++t) {
            const float ft = static_cast<float>(t);
            d[0][t] = bs_l - fused(splat8(ft), step_l, m_l);
            d[1][t] = bs_r - fused(splat8(ft), step_r, m_r);
        }
        sl = sl8, cl = cl8, s_r = sr8, c_r = cr8;
    };
    // The hi cut and the LF cut (one_pole_lp) of a tile's diffused pairs,
    // frame after frame, both sides at once.
    auto post = [&](F8 y_l, F8 y_r, int f0) __attribute__((always_inline)) {
        // Frame t's pair (left, right) in lanes 0 and 1 of pair[t].
        const F8 lo = __builtin_shufflevector(y_l, y_r, 0, 8, 1, 9, 4, 12, 5, 13);
        const F8 hi = __builtin_shufflevector(y_l, y_r, 2, 10, 3, 11, 6, 14, 7, 15);
        const f32x4 pair[8] = {
            __builtin_shufflevector(lo, lo, 0, 1, 2, 3), __builtin_shufflevector(lo, lo, 2, 3, 0, 1),
            __builtin_shufflevector(hi, hi, 0, 1, 2, 3), __builtin_shufflevector(hi, hi, 2, 3, 0, 1),
            __builtin_shufflevector(lo, lo, 4, 5, 6, 7), __builtin_shufflevector(lo, lo, 6, 7, 4, 5),
            __builtin_shufflevector(hi, hi, 4, 5, 6, 7), __builtin_shufflevector(hi, hi, 6, 7, 4, 5)};
        alignas(32) float out[16];
#pragma GCC unroll 8
        for (int t = 0; t < 8; ++t) {
            hs = fused(ah, pair[t] - hs, hs);
            ls = fused(al, hs - ls, ls);
            const f32x4 w = hs - ls;
            std::memcpy(out + 2 * t, &w, 2 * sizeof(float));
        }
        const F8 a = load8(out), b = load8(out + 8);
        const F8 even = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
        const F8 odd = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
        store8(wl + f0, __builtin_shufflevector(even, even, 0, 1, 4, 5, 2, 3, 6, 7));
        store8(wr + f0, __builtin_shufflevector(odd, odd, 0, 1, 4, 5, 2, 3, 6, 7));
    };
    // Software-pipelined: a tile's combs and diffusers come after the
    // distances of the next tile and the post filters of the one before, so
    // the three chains of dependent steps overlap.
    distances(dists[0]);
    F8 y_l = {}, y_r = {};
    for (int f0 = 0; f0 < n; f0 += 8) {
        alignas(32) float in_l[8], in_r[8];
        store8(in_l, (load8(pl + f0) + 0.5f * load8(el + f0)) * 0.015f);
        store8(in_r, (load8(pr + f0) + 0.5f * load8(er + f0)) * 0.015f);
        const int cur = (f0 >> 3) & 1;
        const F8(&d_l)[8] = dists[cur][0];
        const F8(&d_r)[8] = dists[cur][1];
        if (f0 + 8 < n) distances(dists[cur ^ 1]);
        if (f0 > 0) post(y_l, y_r, f0 - 8);
        auto bank = [&](CombBank& b, const F8(&d)[8], F8& st, const float* in) __attribute__((always_inline)) {
            return all_lanes(load_index(b.w) + 8 <= load_index(b.len))
                       ? comb_tile<true>(b, d, st, in, fb, dmp, undamped)
                       : comb_tile<false>(b, d, st, in, fb, dmp, undamped);
        };
        y_l = bank(bank_l, d_l, st_l, in_l);
        y_r = bank(bank_r, d_r, st_r, in_r);
        // The diffusers.
        for (int j = 0; j < kAllpasses; ++j) {
            y_l = aps[0][j].process(y_l, g);
            y_r = aps[1][j].process(y_r, g);
        }
    }
    post(y_l, y_r, n - 8);
    store8(lfo_sin_l, sl), store8(lfo_cos_l, cl), store8(lfo_sin_r, s_r), store8(lfo_cos_r, c_r);
    store8(comb_state_l, st_l), store8(comb_state_r, st_r);
    hi_state_l = hs[0], hi_state_r = hs[1], lf_state_l = ls[0], lf_state_r = ls[1];
    for (int j = 0; j < kAllpasses; ++j) {
        ap_l[j].line().set_write_index(static_cast<int32_t>(aps[0][j].at - aps[0][j].data));
        ap_r[j].line().set_write_index(static_cast<int32_t>(aps[1][j].at - aps[1][j].data));
    }
    return n;
}

void TovraState::rotate_scalar(float base) {
    for (int k = 0; k < kCombs; ++k) {
        const float th = base * kLfoRatio[k];
        const float h = 1.0f - th * th / 2.0f;
        float s = lfo_sin_l[k], c = lfo_cos_l[k];
        lfo_sin_l[k] = s * h + th * c;
        lfo_cos_l[k] = c * h - th * s;
        s = lfo_sin_r[k];
        c = lfo_cos_r[k];
        lfo_sin_r[k] = s * h + th * c;
        lfo_cos_r[k] = c * h - th * s;
    }
}

void TovraState::rotate_vector(float base) {
    const Bank th = base * load_bank(kLfoRatio);
    const Bank h = 1.0f - th * th / 2.0f;
    auto turn = [&](float* sin_row, float* cos_row) {
        const Bank s = load_bank(sin_row), c = load_bank(cos_row);
        store_bank(sin_row, s * h + th * c);
        store_bank(cos_row, c * h - th * s);
    };
    turn(lfo_sin_l, lfo_cos_l);
    turn(lfo_sin_r, lfo_cos_r);
}

template <class F>
void TovraState::each_line(F f) {
    each_of(comb_l, f);
    each_of(comb_r, f);
    each_of(ap_l, f);
    each_of(ap_r, f);
    f(pre_l), f(pre_r), f(er_l), f(er_r);
}

void TovraState::zero_states() {
    std::fill_n(comb_state_l, kCombs, 0.0f);
    std::fill_n(comb_state_r, kCombs, 0.0f);
    hi_state_l = hi_state_r = lf_state_l = lf_state_r = 0.0f;
}

// The phasors stand still.
void TovraState::bypass_step() {
    stop_side_by_side();
    clear_lines(*this);
    zero_states();
}

void TovraState::bypass_run(int n, bool silent) {
    stop_side_by_side();
    clear_lines(*this, n, silent);
    zero_states();
}

int32_t TovraState::longest_line() { return reverb::longest_line(*this); }

void TovraState::reset() {
    stop_side_by_side();
    reset_lines(*this);
    zero_states();
    start_phasors();
}

// ---- Plate -----------------------------------------------------------------

void PlateState::step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr) {
    const float dec = 0.3f + 0.62f * decay_.current;
    const float dmp = 0.95f * damp_.current;
    const float pd = ms_distance(pre_ms_.current, sr, static_cast<float>(kPreLine - 1));
    const float pl = pre_l.read_frac(pd);
    const float pr = pre_r.read_frac(pd);
    pre_l.push(xl);
    pre_r.push(xr);
    const float yl = diffuse(diff_l, pl, 0.75f);
    const float yr = diffuse(diff_r, pr, 0.75f);
    const float s = fx::poly_sin_rad(sh.lfo_phase);
    const float c = fx::poly_cos_rad(sh.lfo_phase);
    const float a = tank_a.read_frac(3720.0f + 10.0f * c);
    damp_a = dmp * damp_a + (1.0f - dmp) * a;
    wl = tank_b.tap(4453);
    tank_b.push(yl + dec * damp_a);
    const float b = tank_b.read_frac(4453.0f + 10.0f * s);
    damp_b = dmp * damp_b + (1.0f - dmp) * b;
    wr = tank_a.tap(3720);
    tank_a.push(yr + dec * damp_b);
}

template <class F>
void PlateState::each_line(F f) {
    f(pre_l), f(pre_r);
    each_of(diff_l, f);
    each_of(diff_r, f);
    f(tank_a), f(tank_b);
}

void PlateState::zero_states() { damp_a = damp_b = 0.0f; }

void PlateState::bypass_step() {
    clear_lines(*this);
    zero_states();
}

void PlateState::bypass_run(int n, bool silent) {
    clear_lines(*this, n, silent);
    zero_states();
}

int32_t PlateState::longest_line() { return reverb::longest_line(*this); }

void PlateState::advance(float sr, Shared& sh) { sh.lfo_phase = advance_phase(sh.lfo_phase, kTwoPi / sr); }

void PlateState::advance_run(int n, float sr, Shared& sh) {
    const float step = kTwoPi / sr;
    float phi = sh.lfo_phase;
    for (int i = 0; i < n; ++i) phi = advance_phase(phi, step);
    sh.lfo_phase = phi;
}

void PlateState::reset() {
    reset_lines(*this);
    zero_states();
}

// ---- Spring ----------------------------------------------------------------

void spring_history(const float* in1, const float* ink, const float* ink1, const float* out1, const float* outk,
                    const float* outk1, float a, int stages, float* h) {
    using v4 = f32x4;
    auto ld = [](const float* p) {
        v4 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const float ha = 0.5f * a;
    int m = 0;
    for (; m + 4 <= stages; m += 4) {
        const v4 r = ha * ld(in1 + m) + a * ld(ink + m) + ld(ink1 + m) - a * ld(out1 + m) - ha * ld(outk + m) -
                     0.5f * ld(outk1 + m);
        std::memcpy(h + m, &r, sizeof r);
    }
    for (; m < stages; ++m)
        h[m] = ha * in1[m] + a * ink[m] + ink1[m] - a * out1[m] - ha * outk[m] - 0.5f * outk1[m];
}

__attribute__((optimize("no-tree-vectorize"))) void spring_history_scalar(
    const float* in1, const float* ink, const float* ink1, const float* out1, const float* outk, const float* outk1,
    float a, int stages, float* h) {
    const float ha = 0.5f * a;
    for (int m = 0; m < stages; ++m)
        h[m] = ha * in1[m] + a * ink[m] + ink1[m] - a * out1[m] - ha * outk[m] - 0.5f * outk1[m];
}

void SpringState::prepare_block(float sr, Shared&) {
    int32_t t = type_.load();
    t = t < 0 ? 0 : (t > 2 ? 2 : t);
    row_ = kSpringTypes[t];
    row_.stages = std::min(row_.stages, kMaxStages);
    row_.stretch = std::min(row_.stretch, kMaxStretch);
    a_lp_ = lowpass_coefficient(sr / (2.0f * static_cast<float>(row_.stretch)), sr);
}

// Both channels' cascades, interleaved in the serial pass so the two
// dependency chains overlap.
void SpringState::chains(float vl, float vr, float& yl, float& yr) {
    const int k = row_.stretch;
    const int t = slot_;
    const int t1 = t == 0 ? kSlots - 1 : t - 1;
    int tk = t - k;
    if (tk < 0) tk += kSlots;
    int tk1 = t - k - 1;
    if (tk1 < 0) tk1 += kSlots;
    const int stages = row_.stages;
    const auto history = scalar_history ? spring_history_scalar : spring_history;
    history(stage_in_l[t1], stage_in_l[tk], stage_in_l[tk1], stage_out_l[t1], stage_out_l[tk], stage_out_l[tk1],
            row_.coef, stages, hist_l_);
    history(stage_in_r[t1], stage_in_r[tk], stage_in_r[tk1], stage_out_r[t1], stage_out_r[tk], stage_out_r[tk1],
            row_.coef, stages, hist_r_);
    float* il = stage_in_l[t];
    float* ol = stage_out_l[t];
    float* ir = stage_in_r[t];
    float* orr = stage_out_r[t];
    float xl = vl, xr = vr;
    for (int m = 0; m < stages; ++m) {
        const float nl = hist_l_[m] + 0.5f * xl;
        const float nr = hist_r_[m] + 0.5f * xr;
        il[m] = xl;
        ol[m] = nl;
        ir[m] = xr;
        orr[m] = nr;
        xl = nl;
        xr = nr;
    }
    yl = xl;
    yr = xr;
}

void SpringState::step(float xl, float xr, float sr, Shared& sh, float& wl, float& wr) {
    const float dist = row_.base_ms * 0.001f * sr * (tension_.current + 0.5f);
    const float hi = 16000.0f * sh.rate_scale;
    const float dl = delay::clamp_delay(dist, 8.0f, hi);
    const float dr = delay::clamp_delay(1.03f * dist, 8.0f, hi);
    const float rl = loop_l.read_frac(dl);
    const float rr = loop_r.read_frac(dr);
    const float gd = 1.0f + (row_.drive_ceiling - 1.0f) * boing_.current;
    const float gl = gd * xl, gr = gd * xr;
    const float ul = dsp_simd::fast_tanh(gl + 0.15f * gl * gl);
    const float ur = dsp_simd::fast_tanh(gr + 0.15f * gr * gr);
    const float fbk = 0.3f + (row_.feedback_ceiling - 0.3f) * decay_.current;
    float cl, cr;
    chains(ul + fbk * rl, ur + fbk * rr, cl, cr);
    const float ol = one_pole_tpt(lp_l, cl, a_lp_);
    const float orr = one_pole_tpt(lp_r, cr, a_lp_);
    loop_l.push(ol);
    loop_r.push(orr);
    wl = rl;
    wr = rr;
}

template <class F>
void SpringState::each_line(F f) {
    f(loop_l), f(loop_r);
}

void SpringState::zero_states() { lp_l = lp_r = 0.0f; }

// Zeroes the current ring slot: ten bypassed samples clear the whole ring.
void SpringState::bypass_step() {
    clear_lines(*this);
    for (auto* rows : {stage_in_l, stage_out_l, stage_in_r, stage_out_r}) std::fill_n(rows[slot_], kMaxStages, 0.0f);
    zero_states();
}

// The ring slots from the current one on (the host advances the slot after
// each step), every slot after ten.
void SpringState::bypass_run(int n, bool silent) {
    clear_lines(*this, n, silent);
    if (!silent)
        for (int k = 0; k < std::min(n, kSlots); ++k) {
            const int s = (slot_ + k) % kSlots;
            for (auto* rows : {stage_in_l, stage_out_l, stage_in_r, stage_out_r}) std::fill_n(rows[s], kMaxStages, 0.0f);
        }
    zero_states();
}

int32_t SpringState::longest_line() { return std::max<int32_t>(reverb::longest_line(*this), kSlots); }

void SpringState::reset() {
    for (auto* rows : {stage_in_l, stage_out_l, stage_in_r, stage_out_r})
        std::memset(rows, 0, sizeof stage_in_l);
    reset_lines(*this);
    zero_states();
    slot_ = 0;
}

// ---- Zimmer ----------------------------------------------------------------

void ZimmerState::prepare_block(float sr, Shared&) { a_shelf_ = lowpass_coefficient(250.0f, sr); }

void ZimmerState::step(float xl, float xr, float sr, Shared&, float& wl, float& wr) {
    const float g = 0.5f + 0.45f * decay_.current;
    if (g != decay_g) {
        decay_g = g;
        input_gain = std::min(1.5f * std::sqrt(std::max(0.0f, 1.0f - g * g)), 1.0f);
    }
    const float dif = 0.4f + 0.45f * diffuse_.current;
    const float scale = 0.4f + 1.1f * size_.current;
    const float m20 = 20.0f * mod_.current;

    const float pd = ms_distance(pre_ms_.current, sr, static_cast<float>(kPreLine - 1));
    const float pl = pre_l.read_frac(pd);
    const float pr = pre_r.read_frac(pd);
    const float fb = 0.85f * fb_.current;
    pre_l.push(xl + fb * pl);
    pre_r.push(xr + fb * pr);
    const float il = reverb_.current * diffuse(diff_l, pl, dif);
    const float ir = reverb_.current * diffuse(diff_r, pr, dif);

    const float ms = m20 * fx::poly_sin_rad(lfo_phase);
    const float mc = m20 * fx::poly_cos_rad(lfo_phase);
    float rl[4], rr[4], a, b;
    read_network(line_l, line_r, scale, ms, mc, rl, rr, a, b);
    const float d = damp_.current;
    const float gin_l = input_gain * il, gin_r = input_gain * ir;
    constexpr float kSignL[4] = {1.0f, -1.0f, -1.0f, 1.0f};
    constexpr float kSignR[4] = {1.0f, -1.0f, 1.0f, -1.0f};
    for (int k = 0; k < 4; ++k) {
        damp_l[k] = d * damp_l[k] + (1.0f - d) * (a - rl[k]);
        line_l[k].push(g * damp_l[k] + kSignL[k] * gin_l);
        damp_r[k] = d * damp_r[k] + (1.0f - d) * (b - rr[k]);
        line_r[k].push(g * damp_r[k] + kSignR[k] * gin_r);
    }
    const float ah = hi_cache.get((1.0f - hi_cut_.current) * 15000.0f + 100.0f, sr);
    const float hl = one_pole_tpt(hi_l, rl[0], ah);
    const float hr = one_pole_tpt(hi_r, rr[0], ah);
    const float keep = 1.0f - lo_shelf_.current;
    const float sl = one_pole_tpt(shelf_l, hl, a_shelf_);
    const float sr2 = one_pole_tpt(shelf_r, hr, a_shelf_);
    wl = (hl - sl) + sl * keep;
    wr = (hr - sr2) + sr2 * keep;
}

template <class F>
void ZimmerState::each_line(F f) {
    f(pre_l), f(pre_r);
    each_of(diff_l, f);
    each_of(diff_r, f);
    each_of(line_l, f);
    each_of(line_r, f);
}

void ZimmerState::zero_states() {
    std::fill_n(damp_l, 4, 0.0f);
    std::fill_n(damp_r, 4, 0.0f);
    hi_l = hi_r = shelf_l = shelf_r = 0.0f;
}

void ZimmerState::bypass_step() {
    clear_lines(*this);
    zero_states();
}

void ZimmerState::bypass_run(int n, bool silent) {
    clear_lines(*this, n, silent);
    zero_states();
}

int32_t ZimmerState::longest_line() { return reverb::longest_line(*this); }

void ZimmerState::advance(float sr, Shared&) { lfo_phase = advance_phase(lfo_phase, kTwoPi * 1.2f / sr); }

void ZimmerState::advance_run(int n, float sr, Shared&) {
    const float step = kTwoPi * 1.2f / sr;
    float phi = lfo_phase;
    for (int i = 0; i < n; ++i) phi = advance_phase(phi, step);
    lfo_phase = phi;
}

void ZimmerState::reset() {
    reset_lines(*this);
    zero_states();
    lfo_phase = 0.0f;
}

}  // namespace tovra::reverb
