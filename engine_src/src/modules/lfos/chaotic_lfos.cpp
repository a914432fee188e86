/*
 * Generates chaotic control signals per voice, either by integrating a three-variable flow in
 * small Euler steps or by iterating a two-variable map at a clocked rate. The application thread
 * stores parameters and raises requests; the render thread takes the requests at the start of a
 * block, before it picks the system. Both renderers then work in chunks: smoothed controls are
 * advanced into arrays, one value per frame, and the awake voices read those arrays in turn. A
 * rising gate or a runaway state puts a voice back on its seed.
 */
#include "modules/lfos/chaotic_lfos.h"

#include <cmath>
#include <initializer_list>

#include "dsp/tempo_sync.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kDivergence = 1000.0f;

inline float clamp_unit(float v) { return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v); }

// False for NaN, infinities and magnitudes beyond the breaker's limit.
inline bool bounded(float v) { return std::fabs(v) <= kDivergence; }

inline void snap_all(std::initializer_list<SmoothedParameter*> params) {
    for (SmoothedParameter* p : params) p->snap();
}

inline void prepare_all(std::initializer_list<SmoothedParameter*> params, float sr) {
    for (SmoothedParameter* p : params) p->prepare(sr);
}

}  // namespace

// ---------------------------------------------------------------- Kinetic LFO

bool ChaoticLFOBase::set_clock_param(int index, float value) {
    // The same four indices lead both parameter lists.
    static_assert(KineticLFO::kType == 0 && KineticLFO::kRate == 1 && KineticLFO::kDivision == 2 &&
                  KineticLFO::kSync == 3);
    static_assert(MapLFO::kType == 0 && MapLFO::kRate == 1 && MapLFO::kDivision == 2 && MapLFO::kSync == 3);
    switch (index) {
        // The low bit of the rounded value indexes the two-entry tables: 0.6 gives 1, 2.0 gives 0.
        // A reseed is requested just on a real change, as the old state belongs to the other
        // system.
        case 0: {
            const int32_t t = param_truncate_half_up(value) & 1;
            if (type_.exchange(t, std::memory_order_relaxed) != t) reseed_.raise();
            return true;
        }
        case 1: rate_.set(value); return true;
        case 2: division_.store(param_truncate_half_up(value), std::memory_order_relaxed); return true;
        case 3: sync_.store(param_truncate_half_up(value), std::memory_order_relaxed); return true;
        default: return false;
    }
}

// Both flags are taken before they are combined: with the calls inside the ||, a pending reset
// would leave the reseed raised for a second restart one block later.
bool ChaoticLFOBase::take_requests(bool& reset) {
    reset = reset_.take();
    const bool reseed = reseed_.take();
    return reset || reseed;
}

std::optional<float> ChaoticLFOBase::synced_rate() const {
    if (sync_.load(std::memory_order_relaxed) != 1) return std::nullopt;
    return sync_rate_hz(division_.load(std::memory_order_relaxed), global_bpm.load(std::memory_order_relaxed));
}

KineticLFO::KineticLFO() {
    type_id = 289;
    is_poly = true;
    skips_idle_voices = true;
    for (int v = 0; v < kMaxVoices; ++v) reseed_voice(v, kKineticMaps[kLorenz]);
}

// Rounds 7 x (1 - character) and adds 1: 0 gives 8, 0.5 gives 5, 1 gives 1. The argument must
// already lie in 0..1; 2 would give -5, and the caller divides by the result.
int KineticLFO::substeps(float dt_character) {
    return static_cast<int>(7.0f * (1.0f - dt_character) + 0.5f) + 1;
}

void KineticLFO::reseed_voice(int v, const KineticSystem& s) {
    x_[v] = 1.0f;
    y_[v] = 1.0f;
    z_[v] = s.z0;
    last_gate_[v] = 0.0f;
}

void KineticLFO::set_param(int index, float value) {
    if (!std::isfinite(value) || set_clock_param(index, value)) return;
    switch (index) {
        case kA: a_.set(value); break;
        case kB: b_.set(value); break;
        case kC: c_.set(value); break;
        case kDt: dt_.set(value); break;
        case kADepth: a_depth_.set(value); break;
        case kBDepth: b_depth_.set(value); break;
        case kCDepth: c_depth_.set(value); break;
        case kDtDepth: dt_depth_.set(value); break;
        default: break;
    }
}

// Sleeping voices are reseeded too, so one that wakes later does not resume from the other
// system's state. A Type change lets the smoothers keep gliding; a panic snaps them.
void KineticLFO::apply_pending_requests() {
    bool reset = false;
    if (!take_requests(reset)) return;
    const KineticSystem& s = kKineticMaps[type_.load(std::memory_order_relaxed) & 1];
    for (int v = 0; v < kMaxVoices; ++v) reseed_voice(v, s);
    if (reset) snap_all({&rate_, &a_, &b_, &c_, &dt_, &a_depth_, &b_depth_, &c_depth_, &dt_depth_});
}

void KineticLFO::process(int frames, float sample_rate) {
    apply_pending_requests();
    if (type_.load(std::memory_order_relaxed) == kRossler) {
        render<kRossler>(frames, sample_rate);
    } else {
        render<kLorenz>(frames, sample_rate);
    }
}

// The smoothers belong to the module, not to a voice, so they advance ahead of the voice loop;
// inside it they would run faster with more voices.
template <int kSystem>
void KineticLFO::render(int frames, float sample_rate) {
    const KineticSystem& sys = kKineticMaps[kSystem];
    const int voices = voice_count();
    const std::optional<float> synced = synced_rate();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    // Decided once per block. While a depth is off its mod input is not multiplied in, as 0 x
    // infinity would make the bend NaN.
    const bool a_on = depth_active(a_depth_);
    const bool b_on = depth_active(b_depth_);
    const bool c_on = depth_active(c_depth_);
    const bool dt_on = depth_active(dt_depth_);
    prepare_all({&rate_, &a_, &b_, &c_, &dt_, &a_depth_, &b_depth_, &c_depth_, &dt_depth_}, sample_rate);

    float step_t[kLfoChunk];
    float ka[kLfoChunk], kb[kLfoChunk], kc[kLfoChunk], kdt[kLfoChunk];
    float da[kLfoChunk], db[kLfoChunk], dc[kLfoChunk], ddt[kLfoChunk];
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        for (int i = 0; i < n; ++i) {
            // While synced, rate_ is not advanced; it resumes from where it stood once Sync goes
            // off.
            const float rate = synced ? *synced : rate_.advance();
            ka[i] = a_.advance();
            kb[i] = b_.advance();
            kc[i] = c_.advance();
            kdt[i] = dt_.advance();
            da[i] = a_on ? a_depth_.advance() : 0.0f;
            db[i] = b_on ? b_depth_.advance() : 0.0f;
            dc[i] = c_on ? c_depth_.advance() : 0.0f;
            ddt[i] = dt_on ? dt_depth_.advance() : 0.0f;
            // System time per frame: Lorenz at 1 Hz and 48 kHz moves 1 x 8 / 48000, about 1.67e-4.
            step_t[i] = rate * sys.speed / sample_rate;
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            const float* gate = input_row(*this, kGateIn, v) + start;
            const float* am = input_row(*this, kAModIn, v) + start;
            const float* bm = input_row(*this, kBModIn, v) + start;
            const float* cm = input_row(*this, kCModIn, v) + start;
            const float* dtm = input_row(*this, kDtModIn, v) + start;
            float* ox = output_row(*this, kXOut, v);
            float* oy = output_row(*this, kYOut, v);
            float* oz = output_row(*this, kZOut, v);
            float x = x_[v], y = y_[v], z = z_[v];
            float last = last_gate_[v];
            for (int i = 0; i < n; ++i) {
                const float g = gate[i];
                if (g > 0.5f && last <= 0.5f) {
                    x = 1.0f;
                    y = 1.0f;
                    z = sys.z0;
                }
                last = g;
                // Lorenz at the default knobs: 4 + 16 x 0.375 = 10, 10 + 50 x 0.36 = 28, and 0.5 +
                // 5.5 x 0.3939, about 2.67. Depth 1 with a mod input of 1 would raise b by half
                // its window, to 53.
                const float a = chaotic_window(sys.a_lo, sys.a_hi, ka[i], a_on ? da[i] * am[i] : 0.0f);
                const float b = chaotic_window(sys.b_lo, sys.b_hi, kb[i], b_on ? db[i] * bm[i] : 0.0f);
                const float c = chaotic_window(sys.c_lo, sys.c_hi, kc[i], c_on ? dc[i] * cm[i] : 0.0f);
                float character = dt_on ? kdt[i] + 0.5f * ddt[i] * dtm[i] : kdt[i];
                // The negated test also catches NaN, which must not reach the integer conversion
                // in substeps().
                if (!(character >= 0.0f)) character = 0.0f;
                if (character > 1.0f) character = 1.0f;
                const int steps = substeps(character);
                // Dividing by the step count keeps the time covered per frame the same, so the
                // character alters the integration error and not the speed.
                const float h = step_t[i] / static_cast<float>(steps);
                for (int s = 0; s < steps; ++s) {
                    float dx, dy, dz;
                    if (kSystem == kLorenz) {
                        dx = a * (y - x);
                        dy = x * (b - z) - y;
                        dz = x * y - c * z;
                    } else {
                        dx = -y - z;
                        dy = x + a * y;
                        dz = b + z * (x - c);
                    }
                    // All three slopes are taken from the old point before any coordinate moves;
                    // updating x earlier would change dy and dz.
                    x += h * dx;
                    y += h * dy;
                    z += h * dz;
                }
                // NaN fails bounded() as well, so it cannot persist in the voice. Clearing last
                // makes a gate that is still high count as a new rise on the next frame.
                if (!bounded(x) || !bounded(y) || !bounded(z)) {
                    x = 1.0f;
                    y = 1.0f;
                    z = sys.z0;
                    last = 0.0f;
                }
                // Lorenz z is centred on 24 and scaled by 1/26, so 50 maps to 1 and -2 to -1.
                // Output rows are indexed from the block start, whereas the input pointers already
                // include start.
                if (ox) ox[start + i] = clamp_unit((x - sys.x_centre) * sys.x_scale);
                if (oy) oy[start + i] = clamp_unit((y - sys.y_centre) * sys.y_scale);
                if (oz) oz[start + i] = clamp_unit((z - sys.z_centre) * sys.z_scale);
            }
            x_[v] = x;
            y_[v] = y;
            z_[v] = z;
            last_gate_[v] = last;
        }
    }
}

// -------------------------------------------------------------------- Map LFO

MapLFO::MapLFO() {
    type_id = 291;
    is_poly = true;
    skips_idle_voices = true;
    for (int v = 0; v < kMaxVoices; ++v) reseed_voice(v, kMapLFOMaps[kDuffing], kDuffing);
}

// Held and glided values are set alike, so a restart jumps to the seed instead of gliding there:
// Duffing gives 0.1 x 0.5 = 0.05 on both outputs. The zero accumulator puts the next map step a
// full period away.
void MapLFO::reseed_voice(int v, const MapSystem& s, int system) {
    x_[v] = s.seed_x;
    y_[v] = s.seed_y;
    // Duffing leads with y (its x is the previous y); Hénon leads with x.
    const float lead = system == kDuffing ? s.seed_y : s.seed_x;
    const float trail = system == kDuffing ? s.seed_x : s.seed_y;
    held_lead_[v] = glided_lead_[v] = clamp_unit(lead * s.lead_scale);
    held_trail_[v] = glided_trail_[v] = clamp_unit(trail * s.trail_scale);
    accumulator_[v] = 0.0;
    last_gate_[v] = 0.0f;
}

void MapLFO::set_param(int index, float value) {
    if (!std::isfinite(value) || set_clock_param(index, value)) return;
    switch (index) {
        case kSmooth: smooth_.set(value); break;
        case kA: a_.set(value); break;
        case kB: b_.set(value); break;
        case kADepth: a_depth_.set(value); break;
        case kBDepth: b_depth_.set(value); break;
        default: break;
    }
}

void MapLFO::apply_pending_requests() {
    bool reset = false;
    if (!take_requests(reset)) return;
    const int system = type_.load(std::memory_order_relaxed) & 1;
    for (int v = 0; v < kMaxVoices; ++v) reseed_voice(v, kMapLFOMaps[system], system);
    if (reset) snap_all({&rate_, &smooth_, &a_, &b_, &a_depth_, &b_depth_});
}

// The exponential is recomputed just when Smooth or the sample rate changes. The time constant is
// a quarter second per unit: Smooth 1 at 48 kHz gives 12000 frames, a coefficient of about 8.3e-5.
// Smooth 0 gives 1, an immediate jump.
float MapLFO::glide_coefficient(float smooth, float sample_rate) {
    if (smooth != glide_smooth_ || sample_rate != glide_sr_) {
        glide_smooth_ = smooth;
        glide_sr_ = sample_rate;
        glide_coef_ = smooth > 0.0f ? 1.0f - std::exp(-1.0f / (smooth * 0.25f * sample_rate)) : 1.0f;
    }
    return glide_coef_;
}

void MapLFO::process(int frames, float sample_rate) {
    apply_pending_requests();
    const int system = type_.load(std::memory_order_relaxed) & 1;
    const MapSystem& sys = kMapLFOMaps[system];
    const int voices = voice_count();
    const std::optional<float> synced = synced_rate();
    frames = clamp_block_frames(frames);
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const bool a_on = depth_active(a_depth_);
    const bool b_on = depth_active(b_depth_);
    prepare_all({&rate_, &smooth_, &a_, &b_, &a_depth_, &b_depth_}, sample_rate);

    double tick[kLfoChunk];
    float glide[kLfoChunk];
    float ka[kLfoChunk], kb[kLfoChunk], da[kLfoChunk], db[kLfoChunk];
    for (int start = 0; start < frames; start += kLfoChunk) {
        const int n = chunk_length(start, frames);
        for (int i = 0; i < n; ++i) {
            const float rate = synced ? *synced : rate_.advance();
            glide[i] = glide_coefficient(smooth_.advance(), sample_rate);
            ka[i] = a_.advance();
            kb[i] = b_.advance();
            da[i] = a_on ? a_depth_.advance() : 0.0f;
            db[i] = b_on ? b_depth_.advance() : 0.0f;
            // At most one map step per frame: a rate above the sample rate
            // (or a non-finite one) would otherwise never leave the tick loop.
            double inc = phase_increment(rate, sample_rate);
            if (!(inc >= 0.0)) inc = 0.0;
            tick[i] = inc > 1.0 ? 1.0 : inc;
        }
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            const float* gate = input_row(*this, kGateIn, v) + start;
            const float* am = input_row(*this, kAModIn, v) + start;
            const float* bm = input_row(*this, kBModIn, v) + start;
            float* ox = output_row(*this, kXOut, v);
            float* oy = output_row(*this, kYOut, v);
            for (int i = 0; i < n; ++i) {
                const float g = gate[i];
                // reseed_voice() clears last_gate_, so the gate must be stored after it; otherwise
                // a held gate would restart the voice on each frame.
                if (g > 0.5f && last_gate_[v] <= 0.5f) reseed_voice(v, sys, system);
                last_gate_[v] = g;
                // With the tick at most 1 and the accumulator below 1, one subtraction is enough.
                // The remainder is kept so the average rate holds: a tick of 0.25 steps the map
                // every fourth frame.
                double acc = accumulator_[v] + tick[i];
                if (acc >= 1.0) {
                    acc -= 1.0;
                    const float a = chaotic_window(sys.a_lo, sys.a_hi, ka[i], a_on ? da[i] * am[i] : 0.0f);
                    const float b = chaotic_window(sys.b_lo, sys.b_hi, kb[i], b_on ? db[i] * bm[i] : 0.0f);
                    const float x = x_[v], y = y_[v];
                    float nx, ny;
                    // Duffing from its seed at the default knobs has a = 2.75 and b = 0.2: ny =
                    // -0.02 + 0.275 - 0.001 = 0.254 and nx = 0.1, so the held outputs become 0.127
                    // and 0.05.
                    if (system == kDuffing) {
                        nx = y;
                        ny = -b * x + a * y - y * y * y;
                    } else {
                        nx = 1.0f - a * x * x + y;
                        ny = b * x;
                    }
                    if (!bounded(nx) || !bounded(ny)) {
                        reseed_voice(v, sys, system);
                        // The local copy must be cleared too, since it is written back over the
                        // accumulator that reseed_voice() has just zeroed.
                        acc = 0.0;
                    } else {
                        x_[v] = nx;
                        y_[v] = ny;
                        const float lead = system == kDuffing ? ny : nx;
                        const float trail = system == kDuffing ? nx : ny;
                        held_lead_[v] = clamp_unit(lead * sys.lead_scale);
                        held_trail_[v] = clamp_unit(trail * sys.trail_scale);
                    }
                }
                accumulator_[v] = acc;
                const float c = glide[i];
                const float hl = held_lead_[v], ht = held_trail_[v];
                float gl = glided_lead_[v], gt = glided_trail_[v];
                // Once the gap is about a millionth, the glide lands exactly on the held value,
                // which ends the exponential tail.
                gl = std::fabs(hl - gl) <= (std::fabs(hl) + 1.0f) * 1e-6f ? hl : gl + c * (hl - gl);
                gt = std::fabs(ht - gt) <= (std::fabs(ht) + 1.0f) * 1e-6f ? ht : gt + c * (ht - gt);
                glided_lead_[v] = gl;
                glided_trail_[v] = gt;
                if (ox) ox[start + i] = gl;
                if (oy) oy[start + i] = gt;
            }
        }
    }
}

Module* tovra_create_KineticLFO();
Module* tovra_create_MapLFO();

}  // namespace tovra

TOVRA_DEFINE_CREATOR(KineticLFO) { return new KineticLFO(); }
TOVRA_DEFINE_CREATOR(MapLFO) { return new MapLFO(); }
