#include "modules/delays/delay_multimode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/lfo_math.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr int L = DelayMultimode::kLineLength;
constexpr int G = DelayMultimode::kGrainLength;
constexpr float kPiF = 3.1415927f;
constexpr float kThreePi = 9.424778f;  // the 1.5 Hz wow, radians per second
constexpr float kGrainStep = 1.0f / 2048.0f;
constexpr float kWowSeconds = 0.003f;
constexpr float kNoiseLevel = 0.001f;

// Whether each of x[0 .. n) reads (non-finite as 0) with the bits `bits`.
inline bool held_bits(const float* x, int n, uint32_t bits) {
    int j = 0;
    const I8 want = I8{} + static_cast<int32_t>(bits);
    for (; j + 8 <= n; j += 8) {
        const F8 v = load8(x + j);
        const I8 mag = (I8)v & INT32_MAX;
        const I8 got = mag < 0x7F800000 ? (I8)v : I8{};
        if (__builtin_ia32_movmskps256((F8)(got == want)) != 0xFF) return false;
    }
    for (; j < n; ++j) {
        const float s = fx::sanitized(x[j]);
        uint32_t b;
        std::memcpy(&b, &s, sizeof b);
        if (b != bits) return false;
    }
    return true;
}

// The loop filters' one-pole steps as s' = (1 - a) s + a x, fused: the
// product a x lies off the chain, so each filter carries one dependent
// operation from frame to frame instead of three.
inline float fused_lowcut(float& s, float tap, float a) {
    s = std::fma(1.0f - a, s, a * tap);
    return tap - s;
}
inline float fused_lowpass(float& s, float x, float a) {
    s = std::fma(1.0f - a, s, a * x);
    return s;
}

inline float grain_at(const float* grain, int32_t write, int32_t offset) {
    int32_t j = write - offset;
    if (j < 0) j += G;
    return grain[j];
}

}  // namespace

DelayMultimode::DelayMultimode() : grains_(fx::make_buffers(3 * kMaxVoices, G)) {
    type_id = 77;
    writes_no_midi = true;
    input_rows_read_only = true;
    reads_signal_flags = false;
    is_poly = true;
    has_tail = true;
    skips_idle_voices = true;
    for (int v = 0; v < kMaxVoices; ++v) {
        Channel* sets[] = {&mono_[v], &left_[v], &right_[v]};
        for (int k = 0; k < 3; ++k) {
            sets[k]->line = lines_.block(v, k);
            sets[k]->grain = grains_[static_cast<size_t>(k * kMaxVoices + v)].data();
        }
    }
    make_engine_voices_resident();
}

// Feedback is held to the catalogue's [0, 0.99]: at 1 or more the Echo, BBD,
// Shimmer and Multi-Tap loops have no limiter and would grow without bound.
// Tone, Color, Shimmer, Spread and Mix are held to [0, 1], where the loop
// filters stay stable and the blends stay blends.
void DelayMultimode::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
        case kPower: power_.set(value); break;
        case kMode: stereo_.store(fx::mode_is_stereo(value), std::memory_order_relaxed); break;
        case kType: type_.store(std::min(param_truncate(value), static_cast<int>(kTape))); break;
        case kTime: time_.free_ms.set(value); break;
        case kDivision: time_.division.store(param_truncate(value)); break;
        case kFeedback: feedback_.set(fx::clamp_to(value, 0.0f, kMaxFeedback)); break;
        case kTone: tone_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kShimmer: shimmer_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kSpread: spread_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kColor: color_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kDrive: drive_.set(value); break;
        case kMix: mix_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        case kSync: time_.sync.store(param_truncate(value)); break;
        case kLowCut: low_cut_.set(value); break;
        case kHighCut: high_cut_.set(value); break;
        case kTimeDepth: time_depth_.set(fx::clamp_to(value, 0.0f, 1.0f)); break;
        default: break;
    }
    targets_moved_.fetch_add(1, std::memory_order_relaxed);
}

void DelayMultimode::panic() { reset_.raise(); }

// The lines clear logically (a cursor store each); the 786 KB of grain
// buffers are cleared outright.
void DelayMultimode::reset_state() {
    held_known_ = false;
    for (int v = 0; v < kMaxVoices; ++v) {
        mono_cursor_[v].clear();
        stereo_cursor_[v].clear();
        grain_write_[v] = 0;
        for (Channel* c : {&mono_[v], &left_[v], &right_[v]}) c->tone = c->cut = 0.0f;
    }
    for (fx::EffectBuffer& g : grains_) g.clear();
    shimmer_phase_ = 0.0f;
    tape_phase_ = 0.0f;
    noise_state_ = kNoiseSeed;
    SmoothedParameter* snapped[] = {&power_.power, &time_.free_ms, &feedback_, &tone_, &shimmer_, &spread_,
                                    &color_, &drive_, &mix_, &time_depth_, &low_cut_, &high_cut_};
    for (SmoothedParameter* s : snapped) s->current = s->get_target();
}

void DelayMultimode::advance_clock(int type, float sr) {
    if (type == kShimmerType) {
        shimmer_phase_ += kGrainStep;
        if (shimmer_phase_ >= 1.0f) shimmer_phase_ -= 1.0f;
    } else if (type == kTape) {
        tape_phase_ += kThreePi / sr;
        if (tape_phase_ >= fx::kTwoPiF) tape_phase_ -= fx::kTwoPiF;
    }
}

// Steps the smoothers and the character clock by one frame.
DelayMultimode::Frame DelayMultimode::frame_values(int type, bool stereo, float sr) {
    Frame f{};
    f.p = power_.power.advance();
    f.t = time_.step();
    f.fb = feedback_.advance();
    f.mix = mix_.advance();
    f.depth = time_depth_.advance();
    f.tone = tone_.advance();
    f.shimmer = shimmer_.advance();
    f.spread = spread_.advance();
    f.a_lc = delay::onepole_coefficient(low_cut_.advance(), sr);
    f.a_hc = delay::onepole_coefficient(high_cut_.advance(), sr);
    f.color = color_.advance();
    f.drive = drive_.advance();
    last_t_ = f.t;
    if (type == kMultiTap) {
        // The taps sum to 1 + 2 Spread (Stereo: 1 + Spread) before the loop
        // filters, whose gains stay within 1: holding Feedback times that sum
        // to 0.99 keeps the loop decaying.
        const float taps = 1.0f + (stereo ? 1.0f : 2.0f) * f.spread;
        f.fb = std::min(f.fb, kMaxFeedback / taps);
    }
    if (type == kShimmerType) {
        advance_clock(type, sr);
        const float phi1 = shimmer_phase_;
        float phi2 = phi1 + 0.5f;
        if (phi2 >= 1.0f) phi2 -= 1.0f;
        f.o1 = static_cast<int32_t>((1.0f - phi1) * 2048.0f);
        f.o2 = static_cast<int32_t>((1.0f - phi2) * 2048.0f);
        f.w1 = std::sin(kPiF * phi1);
        f.w2 = std::sin(kPiF * phi2);
    } else if (type == kTape) {
        f.wow = std::sin(tape_phase_) * kWowSeconds * sr;
        advance_clock(type, sr);
    }
    return f;
}

// The character's filters and loop write for one channel; returns the wet sample.
float DelayMultimode::character(int type, const Frame& fr, Channel& ch, float x, float tap, float noise,
                                float& write_value) {
    const float h = loop_lowcut(ch.cut, tap, fr.a_lc);
    switch (type) {
        case kBbd: {
            const float q = loop_lowpass(ch.tone, h, 0.02f + 0.2f * fr.tone);
            write_value = x + fr.fb * q + noise;
            return q;
        }
        case kTape: {
            const float q = loop_lowpass(ch.tone, dsp_simd::fast_tanh(fr.drive * h), 0.05f + 0.8f * fr.color);
            write_value = x + fr.fb * q;
            return q;
        }
        default: {  // Echo, Shimmer (before its grain layer) and Multi-Tap
            const float q = loop_lowpass(ch.tone, h, fr.a_hc);
            write_value = x + fr.fb * q;
            return q;
        }
    }
}

// The delays of one voice's frame: d[0], d[1] of the two channels (the same
// in Mono), and for Multi-Tap the 1.5 and 2 times taps of each (d15, d2).
void DelayMultimode::frame_delays(int type, const Frame& fr, float cv, float sr, float d[2], float d15[2],
                                  float d2[2]) const {
    const float m = delay::octave_ratio(fr.depth, cv);
    if (type == kMultiTap) {
        d[0] = d[1] = delay::clamp_delay((fr.t / 1000.0f) * sr * m, 2.0f, kMaxDelay);
        for (int c = 0; c < 2; ++c) {
            d15[c] = delay::clamp_delay(1.5f * d[c], 2.0f, kMaxTapDelay);
            d2[c] = delay::clamp_delay(2.0f * d[c], 2.0f, kMaxTapDelay);
        }
    } else if (type == kTape) {
        const float base = (fr.t / 1000.0f) * sr * m;
        d[0] = delay::clamp_delay(base + fr.wow, 2.0f, kMaxDelay);
        d[1] = delay::clamp_delay(base - fr.wow, 2.0f, kMaxDelay);
    } else {
        d[0] = d[1] = delay::clamp_delay((fr.t * m / 1000.0f) * sr, 2.0f, kMaxDelay);
    }
}

template <bool Stereo>
void DelayMultimode::voice_step(int type, const Frame& fr, int v, int i, float sr, const float* noise, int j) {
    constexpr int kChannels = Stereo ? 2 : 1;
    Channel* ch[2] = {Stereo ? &left_[v] : &mono_[v], &right_[v]};
    Cursor& cursor = Stereo ? stereo_cursor_[v] : mono_cursor_[v];
    float x[2];
    const delay::VoiceRows& rows = rows_[v];
    for (int c = 0; c < kChannels; ++c) x[c] = fx::sanitized(rows.in[c][i]);

    // Reads worked out ahead for the run (j >= 0), else from the line now.
    float main[2], r15[2] = {}, r2[2] = {};
    if (j >= 0) {
        for (int c = 0; c < kChannels; ++c) {
            main[c] = reads_[c][j];
            r15[c] = reads_[2 + c][j];
            r2[c] = reads_[4 + c][j];
        }
    } else {
        float d[2], d15[2], d2[2];
        frame_delays(type, fr, fx::sanitized(rows.in[Stereo ? 2 : 1][i]), sr, d, d15, d2);
        const float reach = (type == kMultiTap ? 2.0f : 1.0f) * std::max(d[0], d[1]);
        if (reach > longest_read_) longest_read_ = reach;
        for (int c = 0; c < kChannels; ++c) {
            main[c] = delay::read<L>(ch[c]->line, cursor, d[c]);
            if (type == kMultiTap) {
                // Stereo reads the 1.5 times tap on the left, the 2 times on the right.
                if (!Stereo || c == 0) r15[c] = delay::read<L>(ch[c]->line, cursor, d15[c]);
                if (!Stereo || c == 1) r2[c] = delay::read<L>(ch[c]->line, cursor, d2[c]);
            }
        }
    }

    float wet[2];
    float write_value[2];
    for (int c = 0; c < kChannels; ++c) {
        Channel& s = *ch[c];
        float tap;
        if (type == kMultiTap) {
            if constexpr (Stereo)
                tap = main[c] + fr.spread * (c == 0 ? r15[c] : r2[c]);
            else
                tap = main[c] + fr.spread * (r15[c] + r2[c]);
        } else {
            tap = main[c];
        }
        wet[c] = character(type, fr, s, x[c], tap, noise[c], write_value[c]);
        if (type == kShimmerType) {
            const float f = wet[c];
            const float g1 = grain_at(s.grain, grain_write_[v], fr.o1);
            const float g2 = grain_at(s.grain, grain_write_[v], fr.o2);
            wet[c] = fr.shimmer * (fr.w2 * g2 + fr.w1 * g1) + (1.0f - fr.shimmer) * f;
            write_value[c] = x[c] + fr.fb * wet[c];
            s.grain[grain_write_[v]] = f;
        }
    }
    if constexpr (Stereo) ch[0]->line[cursor.write] = write_value[0];
    cursor.put(ch[kChannels - 1]->line, write_value[kChannels - 1]);
    if (type == kShimmerType) grain_write_[v] = grain_write_[v] + 1 == G ? 0 : grain_write_[v] + 1;

    for (int c = 0; c < kChannels; ++c)
        if (float* out = rows.out[c])
            out[i] = (1.0f - fr.p) * x[c] + fr.p * (fr.mix * wet[c] + (1.0f - fr.mix) * x[c]);
}

// Frames [start, start + n) of one voice whose Power is up all along. When
// every read of the run reaches behind all that the run writes, the reads
// are taken first, eight frames at a time, then the loop runs frame by frame.
template <bool Stereo>
void DelayMultimode::voice_run(int type, int v, int start, int n, float sr, int slot) {
    constexpr int kChannels = Stereo ? 2 : 1;
    const Cursor& cursor = Stereo ? stereo_cursor_[v] : mono_cursor_[v];
    bool ahead = !scalar_reads_ && cursor.valid >= L;
    if (ahead) {
        const delay::VoiceRows& rows = rows_[v];
        float nearest = kMaxTapDelay;
        const float* cv_row = rows.in[Stereo ? 2 : 1] + start;
        uint32_t cv_before = 0;
        bool tried = false;
        for (int j = 0; j < n; ++j) {
            // The frames from fresh_end_ on repeat the one before: with
            // T-Mod held too, they have the delays of the one before.
            if (!tried && j >= fresh_end_ && (j & 7) == 0 && j > 0) {
                tried = true;
                if (held_bits(cv_row + j, n - j, cv_before)) {
                    const int m = type == kMultiTap ? 6 : 2;
                    for (int k = 0; k < m; ++k) {
                        const F8 v = splat8(delays_[k][j - 1]);
                        for (int i = j; i < n; i += 8) store8(delays_[k] + i, v);  // rows are kChunk long
                    }
                    break;
                }
            }
            // A frame that repeats the one before with the same T-Mod has its delays.
            const float cv = fx::sanitized(cv_row[j]);
            uint32_t cv_bits;
            std::memcpy(&cv_bits, &cv, sizeof cv_bits);
            const bool same = repeated_[j] && cv_bits == cv_before && j > 0;
            cv_before = cv_bits;
            if (same) {
                delays_[0][j] = delays_[0][j - 1];
                delays_[1][j] = delays_[1][j - 1];
                if (type == kMultiTap)
                    for (int k = 2; k < 6; ++k) delays_[k][j] = delays_[k][j - 1];
                continue;
            }
            float d[2], d15[2], d2[2];
            frame_delays(type, chunk_[j], cv, sr, d, d15, d2);
            const float reach = (type == kMultiTap ? 2.0f : 1.0f) * std::max(d[0], d[1]);
            if (reach > longest_read_) longest_read_ = reach;
            for (int c = 0; c < 2; ++c) {
                delays_[c][j] = d[c];
                if (type == kMultiTap) {
                    delays_[2 + c][j] = d15[c];
                    delays_[4 + c][j] = d2[c];
                }
            }
            nearest = std::min(nearest, std::min(d[0], d[1]));  // the longer taps reach further back
        }
        // A read d behind the write position touches the samples d - 2 to
        // d + 1 behind it; frame j's must all precede the run's first write.
        ahead = nearest >= static_cast<float>(n + 4);
    }
    if (!ahead) {
        for (int j = 0; j < n; ++j) voice_step<Stereo>(type, chunk_[j], v, start + j, sr, &noise_[j][slot], -1);
        return;
    }
    const Channel* ch[2] = {Stereo ? &left_[v] : &mono_[v], &right_[v]};
    for (int c = 0; c < kChannels; ++c) {
        delay::read_run<L>(ch[c]->line, cursor.write, delays_[c], n, reads_[c]);
        if (type == kMultiTap) {
            if (!Stereo || c == 0) delay::read_run<L>(ch[c]->line, cursor.write, delays_[2 + c], n, reads_[2 + c]);
            if (!Stereo || c == 1) delay::read_run<L>(ch[c]->line, cursor.write, delays_[4 + c], n, reads_[4 + c]);
        }
    }
    if (type == kShimmerType || type == kTape) {
        for (int j = 0; j < n; ++j) voice_step<Stereo>(type, chunk_[j], v, start + j, sr, &noise_[j][slot], j);
        return;
    }
    loop_run<Stereo>(type, v, start, n, slot);
}

// voice_step over a run whose reads are taken (Echo, BBD, Multi-Tap): the
// filters frame by frame, the taps, loop writes and outputs eight frames at a
// time, each with voice_step's operations.
template <bool Stereo>
void DelayMultimode::loop_run(int type, int v, int start, int n, int slot) {
    constexpr int kChannels = Stereo ? 2 : 1;
    Channel* ch[2] = {Stereo ? &left_[v] : &mono_[v], &right_[v]};
    Cursor& cursor = Stereo ? stereo_cursor_[v] : mono_cursor_[v];
    const delay::VoiceRows& rows = rows_[v];
    LoopRows& lr = loop_rows_;
    // The frames from `copies` on repeat the one before: their rows are
    // filled first (from the eight frames holding the last fresh one), then
    // the frames before are written over.
    const int copies = std::min(fresh_end_, n);
    {
        const Frame& fr = chunk_[copies - 1];
        const float values[6] = {fr.fb, fr.mix, fr.p, fr.spread, fr.a_lc,
                                 type == kBbd ? 0.02f + 0.2f * fr.tone : fr.a_hc};
        float* rows6[6] = {lr.fb, lr.mix, lr.p, lr.spread, lr.a_lc, lr.a_lp};
        for (int k = 0; k < 6; ++k)
            for (int j = (copies - 1) & ~7; j < n; j += 8) store8(rows6[k] + j, splat8(values[k]));  // kChunk long
    }
    for (int j = 0; j < copies; ++j) {
        const Frame& fr = chunk_[j];
        lr.fb[j] = fr.fb;
        lr.mix[j] = fr.mix;
        lr.p[j] = fr.p;
        lr.spread[j] = fr.spread;
        lr.a_lc[j] = fr.a_lc;
        lr.a_lp[j] = type == kBbd ? 0.02f + 0.2f * fr.tone : fr.a_hc;
    }
    const int whole = n & ~7;
    for (int c = 0; c < kChannels; ++c) {
        const float* in = rows.in[c] + start;
        float* x = lr.x[c];
        float* tap = lr.tap[c];
        int j = 0;
        for (; j < whole; j += 8) {
            const F8 xv = load8(in + j);
            const I8 mag = (I8)xv & INT32_MAX;
            store8(x + j, mag < 0x7F800000 ? xv : F8{});
            F8 t = load8(reads_[c] + j);
            if (type == kMultiTap) {
                if constexpr (Stereo)
                    t = t + load8(lr.spread + j) * load8(reads_[c == 0 ? 2 : 5] + j);
                else
                    t = t + load8(lr.spread + j) * (load8(reads_[2] + j) + load8(reads_[4] + j));
            }
            store8(tap + j, t);
        }
        for (; j < n; ++j) {
            x[j] = fx::sanitized(in[j]);
            float t = reads_[c][j];
            if (type == kMultiTap) {
                if constexpr (Stereo)
                    t = t + lr.spread[j] * reads_[c == 0 ? 2 : 5][j];
                else
                    t = t + lr.spread[j] * (reads_[2][j] + reads_[4][j]);
            }
            tap[j] = t;
        }
        // The loop filters, frame after frame.
        Channel& s = *ch[c];
        float cut = s.cut, tone = s.tone;
        float* q = lr.q[c];
        if (unfused_filters_) {
            for (j = 0; j < n; ++j) {
                const float h = delay::lowcut(cut, tap[j], lr.a_lc[j]);
                q[j] = delay::lowpass(tone, h, lr.a_lp[j]);
            }
        } else {
            for (j = 0; j < n; ++j) {
                const float h = fused_lowcut(cut, tap[j], lr.a_lc[j]);
                q[j] = fused_lowpass(tone, h, lr.a_lp[j]);
            }
        }
        s.cut = cut;
        s.tone = tone;
        // The values written into the loop, and the outputs.
        float* wv = lr.write[c];
        float* out = rows.out[c] ? rows.out[c] + start : nullptr;
        j = 0;
        for (; j < whole; j += 8) {
            const F8 xv = load8(x + j), qv = load8(q + j), fb = load8(lr.fb + j);
            F8 w = xv + fb * qv;
            if (type == kBbd) {
                F8 nz;
                for (int k = 0; k < 8; ++k) nz[k] = noise_[j + k][slot + c];
                w = w + nz;
            }
            store8(wv + j, w);
            if (out) {
                const F8 p = load8(lr.p + j), m = load8(lr.mix + j);
                store8(out + j, (1.0f - p) * xv + p * (m * qv + (1.0f - m) * xv));
            }
        }
        for (; j < n; ++j) {
            float w = x[j] + lr.fb[j] * q[j];
            if (type == kBbd) w = w + noise_[j][slot + c];
            wv[j] = w;
            if (out) out[j] = (1.0f - lr.p[j]) * x[j] + lr.p[j] * (lr.mix[j] * q[j] + (1.0f - lr.mix[j]) * x[j]);
        }
    }
    // The run's writes, line by line (the run's reads all lie behind them).
    const int32_t w0 = cursor.write;
    for (int c = 0; c < kChannels; ++c) {
        int32_t w = w0;
        for (int j = 0; j < n;) {
            const int seg = std::min(n - j, static_cast<int>(L - w));
            std::memcpy(ch[c]->line + w, lr.write[c] + j, sizeof(float) * static_cast<size_t>(seg));
            j += seg;
            w += seg;
            if (w >= L) w -= L;
        }
    }
    cursor.write = w0 + n >= L ? w0 + n - L : w0 + n;
}

float DelayMultimode::loop_lowcut(float& s, float tap, float a) const {
    return unfused_filters_ ? delay::lowcut(s, tap, a) : fused_lowcut(s, tap, a);
}

float DelayMultimode::loop_lowpass(float& s, float x, float a) const {
    return unfused_filters_ ? delay::lowpass(s, x, a) : fused_lowpass(s, x, a);
}

void DelayMultimode::flush_voice(int v, int i, bool stereo, int type) {
    const int channels = stereo ? 2 : 1;
    for (int c = 0; c < channels; ++c)
        if (float* out = rows_[v].out[c]) out[i] = fx::sanitized(rows_[v].in[c][i]);
    Channel* ch[2] = {stereo ? &left_[v] : &mono_[v], &right_[v]};
    Cursor& cursor = stereo ? stereo_cursor_[v] : mono_cursor_[v];
    for (int c = 0; c < channels; ++c) {
        ch[c]->tone = ch[c]->cut = 0.0f;
        if (c + 1 < channels) ch[c]->line[cursor.write] = 0.0f;
        if (type == kShimmerType) ch[c]->grain[grain_write_[v]] = 0.0f;
    }
    cursor.put(ch[channels - 1]->line, 0.0f);
    if (type == kShimmerType) grain_write_[v] = grain_write_[v] + 1 == G ? 0 : grain_write_[v] + 1;
}

void DelayMultimode::process(int frames, float sample_rate) {
    if (reset_.take()) reset_state();
    frames = clamp_block_frames(frames);
    if (!(sample_rate > 0.0f)) return;
    const float sr = sample_rate;
    time_.begin_block(global_bpm.load(std::memory_order_relaxed), sr);
    const int voices = voice_count();
    const bool stereo = stereo_.load(std::memory_order_relaxed);
    const int type = std::max(0, type_.load());  // a negative Type is Echo
    for (int v = 0; v < voices; ++v)
        if (awake(v)) rows_[v].fetch(*this, v);

    if (power_.bypassed()) {
        for (int i = 0; i < frames; ++i) {
            for (int v = 0; v < voices; ++v)
                if (awake(v)) flush_voice(v, i, stereo, type);
            advance_clock(type, sr);
        }
        tail_gap_ms = 0.0f;  // the lines are cleared: no echo is on its way
        return;
    }

    if (sr != prepared_sr_) {  // nothing else moves a smoother's rate
        SmoothedParameter* fifteen_ms[] = {&power_.power, &feedback_, &tone_, &shimmer_, &spread_, &color_,
                                           &drive_, &mix_, &time_depth_, &low_cut_, &high_cut_};
        for (SmoothedParameter* s : fifteen_ms) s->prepare(sr);
        prepared_sr_ = sr;
    }
    longest_read_ = 0.0f;
    prefetch_lines(frames, voices, stereo, sr);
    const bool clockless = type != kShimmerType && type != kTape;
    for (int start = 0; start < frames;) {
        const int n = std::min(kChunk, frames - start);
        if (clockless && !scalar_reads_ && !runs_when_held_) {
            // A step of settled smoothers moves nothing: while no target
            // moves, every frame has the values of the one before.
            const uint32_t seen = targets_moved_.load(std::memory_order_relaxed);
            if (controls_settled() && power_.power.current >= fx::kPowerSilentLevel) {
                start += render_held(start, frames - start, voices, stereo, type, sr, seen);
                continue;
            }
        }
        render_chunk(start, n, voices, stereo, type, sr);
        start += n;
    }
    tail_gap_ms = delay::echo_gap_ms(longest_read_, sr);
}

// The line samples the block will read at its delay time and the ones it
// will write, asked for before the block needs them: between blocks the rest
// of a patch pushes them out of the inner caches.
void DelayMultimode::prefetch_lines(int frames, int voices, bool stereo, float sr) const {
    const float t = time_.on ? time_.synced_ms.current : time_.free_ms.current;
    const int32_t back = static_cast<int32_t>(delay::clamp_delay((t / 1000.0f) * sr, 2.0f, kMaxDelay)) + 3;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        const int32_t w = (stereo ? stereo_cursor_[v] : mono_cursor_[v]).write;
        const int32_t r = w - back < 0 ? w - back + L : w - back;
        const Channel* ch[2] = {stereo ? &left_[v] : &mono_[v], &right_[v]};
        for (int c = 0; c < (stereo ? 2 : 1); ++c)
            for (int k = 0; k < frames + 8; k += 16) {
                __builtin_prefetch(ch[c]->line + (r + k < L ? r + k : r + k - L));
                __builtin_prefetch(ch[c]->line + (w + k < L ? w + k : w + k - L), 1);
            }
    }
}

bool DelayMultimode::controls_settled() const {
    if (!fx::all_settled(power_.power, feedback_, tone_, shimmer_, spread_, color_, drive_, mix_, time_depth_,
                         low_cut_, high_cut_))
        return false;
    if (time_.on) return time_.synced_ms.current == time_.tempo_ms;
    return time_.free_ms.settled();
}

// The BBD noise of frame j of a chunk: frame order, then voice order, then
// left before right, as one generator must draw it.
void DelayMultimode::draw_noise(int j, int count) {
    for (int k = 0; k < count; ++k) {
        noise_state_ = xorshift32_step(noise_state_);
        noise_[j][k] = xorshift_bipolar31(noise_state_) * kNoiseLevel;
    }
}

void DelayMultimode::render_chunk(int start, int n, int voices, bool stereo, int type, float sr) {
    held_known_ = false;  // its steps may move the smoothers
    const int channels = stereo ? 2 : 1;
    int awake_count = 0;
    for (int v = 0; v < voices; ++v) awake_count += awake(v) ? 1 : 0;
    // While no character clock runs, the last step left every smoother at
    // its target and no target has moved since (a target may move at any
    // frame), a frame's values are the previous frame's.
    const bool clockless = !scalar_reads_ && type != kShimmerType && type != kTape;
    bool still = false;
    bool audible = true;
    uint32_t seen = 0;
    for (int j = 0; j < n; ++j) {
        const uint32_t moved = targets_moved_.load(std::memory_order_relaxed);
        repeated_[j] = still && moved == seen;
        if (repeated_[j]) {
            chunk_[j] = chunk_[j - 1];  // audible as the frame before
        } else {
            fresh_end_ = j + 1;
            seen = moved;
            chunk_[j] = frame_values(type, stereo, sr);
            still = clockless && controls_settled();
            audible = audible && chunk_[j].p >= fx::kPowerSilentLevel;
        }
        if (type == kBbd && chunk_[j].p >= fx::kPowerSilentLevel) draw_noise(j, awake_count * channels);
    }
    int rank = 0;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        const int slot = channels * rank++;
        if (audible) {
            if (stereo) voice_run<true>(type, v, start, n, sr, slot);
            else voice_run<false>(type, v, start, n, sr, slot);
            continue;
        }
        for (int j = 0; j < n; ++j) {
            const Frame& fr = chunk_[j];
            const int i = start + j;
            if (fr.p < fx::kPowerSilentLevel) flush_voice(v, i, stereo, type);
            else if (stereo) voice_step<true>(type, fr, v, i, sr, &noise_[j][slot], -1);
            else voice_step<false>(type, fr, v, i, sr, &noise_[j][slot], -1);
        }
    }
}

int DelayMultimode::render_held(int start, int n, int voices, bool stereo, int type, float sr, uint32_t seen) {
    int m = std::min(8, n);
    while (m < n && targets_moved_.load(std::memory_order_relaxed) == seen) m = std::min(m + 8, n);
    // The values of every frame: a step that moves nothing, or the values of
    // the last held stretch while nothing they follow has changed since.
    const HeldKey key{seen, sr, type, stereo, time_.on, time_.on ? time_.tempo_ms : 0.0f};
    if (!held_known_ || !(key == held_key_)) {
        held_frame_ = frame_values(type, stereo, sr);
        held_key_ = key;
        held_known_ = true;
    }
    const Frame fr = held_frame_;
    const int channels = stereo ? 2 : 1;
    int awake_count = 0;
    for (int v = 0; v < voices; ++v) awake_count += awake(v) ? 1 : 0;
    for (int c0 = 0; c0 < m; c0 += kChunk) {
        const int cn = std::min(kChunk, m - c0);
        if (type == kBbd)
            for (int j = 0; j < cn; ++j) draw_noise(j, awake_count * channels);
        int rank = 0;
        for (int v = 0; v < voices; ++v) {
            if (!awake(v)) continue;
            const int slot = channels * rank++;
            if (stereo) held_voice<true>(type, fr, v, start + c0, cn, sr, slot);
            else held_voice<false>(type, fr, v, start + c0, cn, sr, slot);
        }
    }
    return m;
}

template <bool Stereo>
void DelayMultimode::held_voice(int type, const Frame& fr, int v, int start, int n, float sr, int slot) {
    constexpr int kChannels = Stereo ? 2 : 1;
    const delay::VoiceRows& rows = rows_[v];
    Cursor& cursor = Stereo ? stereo_cursor_[v] : mono_cursor_[v];
    Channel* ch[2] = {Stereo ? &left_[v] : &mono_[v], &right_[v]};
    const bool taps3 = type == kMultiTap;
    // The delays of every frame: once while T-Mod holds its value (in held[]),
    // else frame by frame (in delays_).
    const float* cv_row = rows.in[Stereo ? 2 : 1] + start;
    const float cv0 = fx::sanitized(cv_row[0]);
    uint32_t cv_bits;
    std::memcpy(&cv_bits, &cv0, sizeof cv_bits);
    const bool held_cv = held_bits(cv_row, n, cv_bits);
    float held[6] = {};
    float nearest = kMaxTapDelay;
    for (int j = 0; j < (held_cv ? 1 : n); ++j) {
        float d[2], d15[2], d2[2];
        frame_delays(type, fr, fx::sanitized(cv_row[j]), sr, d, d15, d2);
        const float reach = (taps3 ? 2.0f : 1.0f) * std::max(d[0], d[1]);
        if (reach > longest_read_) longest_read_ = reach;
        const float all[6] = {d[0], d[1], d15[0], d15[1], d2[0], d2[1]};
        for (int k = 0; k < (taps3 ? 6 : 2); ++k) (held_cv ? held[k] : delays_[k][j]) = all[k];
        nearest = std::min(nearest, std::min(d[0], d[1]));  // the longer taps reach further back
    }
    // A read d behind the write position touches the samples d - 2 to d + 1
    // behind it: every read of the frames must precede their first write.
    if (cursor.valid < L || nearest < static_cast<float>(n + 4)) {
        for (int j = 0; j < n; ++j) voice_step<Stereo>(type, fr, v, start + j, sr, &noise_[j][slot], -1);
        return;
    }
    const float a_lp = type == kBbd ? 0.02f + 0.2f * fr.tone : fr.a_hc;
    const F8 fb = splat8(fr.fb), p = splat8(fr.p), mix = splat8(fr.mix), spread = splat8(fr.spread);
    float state_cut[2] = {ch[0]->cut, ch[1]->cut}, state_tone[2] = {ch[0]->tone, ch[1]->tone};
    int32_t w = cursor.write;
    // Tap k of eight frames from j: the held delay or the frames' own.
    auto read8 = [&](int c, int k, int j) __attribute__((always_inline)) {
        return delay::read8<L>(ch[c]->line, w, held_cv ? splat8(held[k]) : load8(delays_[k] + j));
    };
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        for (int c = 0; c < kChannels; ++c) {
            const float* in = rows.in[c] + start + j;
            float* out = rows.out[c] ? rows.out[c] + start + j : nullptr;
            F8 t = read8(c, c, j);
            if (taps3) {
                if constexpr (Stereo) t = t + spread * (c == 0 ? read8(0, 2, j) : read8(1, 5, j));
                else t = t + spread * (read8(0, 2, j) + read8(0, 4, j));
            }
            // The loop filters, frame after frame (the fused steps kept in
            // registers: a vector load of eight lone stores would wait for
            // them to leave the store buffer).
            float cut = state_cut[c], tone = state_tone[c];
            F8 qv;
            if (unfused_filters_) {
                alignas(32) float tap[8], q[8];
                store8(tap, t);
                for (int k = 0; k < 8; ++k) {
                    const float h = delay::lowcut(cut, tap[k], fr.a_lc);
                    q[k] = delay::lowpass(tone, h, a_lp);
                }
                qv = load8(q);
            } else {
                float q[8];
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) q[k] = fused_lowpass(tone, fused_lowcut(cut, t[k], fr.a_lc), a_lp);
                qv = F8{q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]};
            }
            state_cut[c] = cut;
            state_tone[c] = tone;
            const F8 xv = finite_or_zero(load8(in));
            F8 wv = xv + fb * qv;
            if (type == kBbd) {
                F8 nz;
                for (int k = 0; k < 8; ++k) nz[k] = noise_[j + k][slot + c];
                wv = wv + nz;
            }
            if (out) store8(out, (1.0f - p) * xv + p * (mix * qv + (1.0f - mix) * xv));
            // Every read lies behind the frames' writes.
            float* line = ch[c]->line;
            if (w + 8 <= L) {
                store8(line + w, wv);
            } else {
                for (int k = 0; k < 8; ++k) line[w + k < L ? w + k : w + k - L] = wv[k];
            }
        }
        w = w + 8 >= L ? w + 8 - L : w + 8;
    }
    cursor.write = w;
    for (int c = 0; c < kChannels; ++c) {
        ch[c]->cut = state_cut[c];
        ch[c]->tone = state_tone[c];
    }
    // The frames past the last whole eight, as voice_step takes them.
    if (j < n) {
        if (held_cv)
            for (int k = 0; k < (taps3 ? 6 : 2); ++k) std::fill_n(delays_[k] + j, n - j, held[k]);
        for (int c = 0; c < kChannels; ++c) {
            delay::read_run<L>(ch[c]->line, w, delays_[c] + j, n - j, reads_[c] + j);
            if (taps3) {
                if (!Stereo || c == 0) delay::read_run<L>(ch[c]->line, w, delays_[2 + c] + j, n - j, reads_[2 + c] + j);
                if (!Stereo || c == 1) delay::read_run<L>(ch[c]->line, w, delays_[4 + c] + j, n - j, reads_[4 + c] + j);
            }
        }
        for (; j < n; ++j) voice_step<Stereo>(type, fr, v, start + j, sr, &noise_[j][slot], j);
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DelayMultimode) { return new DelayMultimode(); }
