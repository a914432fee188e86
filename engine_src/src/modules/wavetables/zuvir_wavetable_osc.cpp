/*
 * Renders a polyphonic wavetable oscillator: each output sample is read from a table of 100 frames
 * by 2048 samples, interpolated in both directions and passed through two shapers in series.
 * on_sample_loaded() fills the back table, notes whether it is all zeros and publishes it;
 * process() takes the newest table once per block. Restarts and panics also travel as requests
 * that process() picks up before it renders. An all-zero table can take a shorter path that leaves
 * phase and gate history as the full loop would. get_wt_snapshot() keeps a shaped copy of its own,
 * checked against the table's sequence count and rebuilt when marked stale.
 */
#include "modules/wavetables/zuvir_wavetable_osc.h"

#include <algorithm>
#include <cmath>

#include "dsp/fast_math.h"
#include "dsp/float8.h"
#include "modules/oscillators/osc_common.h"
#include "modules/wavetables/zuvir_shapers.h"
#include "node_factory.h"

namespace tovra {

namespace {
enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kGate = 3, kPosMod = 4, kShaper1Mod = 5, kShaper2Mod = 6 };
constexpr int kDisplayAttempts = 4;

// The slice table is written on the loading thread while the display copy
// may read it (the sequence count then rejects that copy): element accesses
// on both sides are relaxed atomics, plain moves on this hardware.
inline void put(float* p, float v) { __atomic_store(p, &v, __ATOMIC_RELAXED); }
inline float get(const float* p) {
    float v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}
}  // namespace

// The display read-out of engine_get_wavetable for a node of this type.
void zuvir_wavetable_snapshot(Module* module, const WavetableSnapshot& out) {
    static_cast<ZuvirWavetableOsc*>(module)->get_wt_snapshot(out);
}

ZuvirWavetableOsc::ZuvirWavetableOsc() {
    osc::touch_zero_row();
    // Has to equal the id of this class's factory row: validate_node_factory() aborts the process
    // on a mismatch.
    type_id = 429;
    is_poly = true;
    gate_port = kGate;
    seed_noise();
    // A silent table until a sample arrives, so the voices run from the start.
    note_table(slices_.back(), true);
    slices_.publish();
}

// Takes the slot that already has this address, or else the first empty one; slots are never
// emptied, so a known address is met before an empty slot. Three slots serve three table
// addresses. A fourth would go unnoted and noted_silent() would answer false for it, which costs
// only the full render.
void ZuvirWavetableOsc::note_table(const float* t, bool silent) {
    for (TableNote& n : table_notes_) {
        const float* held = n.table.load(std::memory_order_relaxed);
        if (held == t || held == nullptr) {
            n.silent.store(silent, std::memory_order_relaxed);
            n.table.store(t, std::memory_order_relaxed);
            return;  // publish() hands both over with the table
        }
    }
}

bool ZuvirWavetableOsc::noted_silent(const float* t) const {
    for (const TableNote& n : table_notes_)
        if (n.table.load(std::memory_order_relaxed) == t) return n.silent.load(std::memory_order_relaxed);
    return false;
}

// Gives each voice its own salt, so voices draw different numbers. The seeds depend only on the
// instance's address and the voice, so a panic restarts the same random sequence.
void ZuvirWavetableOsc::seed_noise() {
    for (int k = 0; k < kMaxVoices; ++k)
        noise_[k] = wt::instance_seed(this, 0x9E3779B9u + static_cast<uint32_t>(k) * 0x3C6EF372u);
}

// Offers the index to the shared controls first and handles what they decline. Cases that break
// change what the display copy is made of, a shaper or its depth, and mark it stale; cases that
// return leave it valid.
void ZuvirWavetableOsc::set_param(int index, float value) {
    if (!std::isfinite(value) || ctl_.set(*this, index, value)) return;
    // Clamped before the cast, which then truncates: 7.9 selects 7, 30 selects 24 and -3 selects
    // 0.
    auto shaper_index = [](float v) { return static_cast<int32_t>(std::clamp(v, 0.0f, 24.0f)); };
    switch (index) {
        case 7: phase_start_ = std::clamp(value, 0.0f, 1.0f); return;
        case 8: phase_random_ = std::clamp(value, 0.0f, 1.0f); return;
        case 9: shaper1_.store(shaper_index(value), std::memory_order_relaxed); break;
        case 10: s1_depth_.set(value); break;
        case 11: s1_mod_.set(value); return;
        case 12: shaper2_.store(shaper_index(value), std::memory_order_relaxed); break;
        case 13: s2_depth_.set(value); break;
        case 14: s2_mod_.set(value); return;
        case 16: retrig_ = value > 0.5f; return;
        default: return;  // 15 (Sample) goes to the sample selection
    }
    display_dirty_.store(true, std::memory_order_release);
}

// Mixes the channels to mono and lays the file end to end into the table. A file of 48000 sample
// frames fills table frames 0 to 22 and 896 samples of frame 23, with zeros after that; anything
// beyond 204800 is dropped. No usable sample gives an all-zero table.
void ZuvirWavetableOsc::on_sample_loaded() {
    const SampleBuffer* buf = current_sample.load(std::memory_order_acquire);
    float* table = slices_.back();
    const int n = buf && buf->loaded ? buf->frame_count() : 0;
    bool silent = true;
    if (n > 0) {
        // A count of 0 is treated as mono, which also keeps the division below from dividing by
        // zero.
        const int c = buf->channels < 2 ? 1 : static_cast<int>(buf->channels);
        const int used = std::min(n, wt::kTableSize);
        const float* d = buf->data.data();
        for (int k = 0; k < used; ++k) {
            const float* frame = d + static_cast<size_t>(k) * c;
            float sum = 0.0f;
            for (int ch = 0; ch < c; ++ch) sum += frame[ch];
            const float x = sum / static_cast<float>(c);
            silent = silent && x == 0.0f;  // a sum from +0 is never -0
            put(table + k, x);
        }
        for (int k = used; k < wt::kTableSize; ++k) put(table + k, 0.0f);
    } else {
        for (int k = 0; k < wt::kTableSize; ++k) put(table + k, 0.0f);
    }
    // The note goes in before the publish, so the render thread finds it as soon as it takes the
    // table.
    note_table(table, silent);
    slices_.publish();
    phase_reset_.raise();
    const float p = ctl_.wt_pos.load(std::memory_order_relaxed);
    ctl_.show_all(p);
    display_dirty_.store(true, std::memory_order_release);
}

// Clearing prev_gate_ makes a gate that is still held high count as a new rising edge, so with
// retrigger on the voice starts again from its start phase.
void ZuvirWavetableOsc::reset_voices() {
    for (int v = 0; v < kMaxVoices; ++v) {
        phase_[v] = 0.0f;
        prev_gate_[v] = 0.0f;
    }
}

void ZuvirWavetableOsc::process(int frames, float sr) {
    if (panic_request_.take()) {
        reset_voices();
        seed_noise();
        phase_reset_.take();  // the panic's reset covers a pending sample restart
    }
    if (phase_reset_.take()) reset_voices();
    const float* table = slices_.take();
    if (table != played_table_) {
        played_table_ = table;
        played_silent_ = table && noted_silent(table);
    }
    publish_display_heads();
    if (!(sr > 0.0f)) return;
    WavetablePlayControls::advance_block({&ctl_.pitch.fine, &ctl_.pitch.pitch_depth, &ctl_.fm_depth, &ctl_.pos_mod, &s1_depth_, &s1_mod_, &s2_depth_, &s2_mod_}, frames, sr);
    const int voices = voice_count();
    const float wt_pos = ctl_.wt_pos.load(std::memory_order_relaxed);
    // render_silent_voice() reads sample frames - 1, so an empty block must end here.
    if (frames < 1) {
        for (int v = 0; v < voices; ++v)
            if (awake(v)) ctl_.display_pos[v].store(wt_pos, std::memory_order_relaxed);
        return;
    }
    if (!osc::has_output(this, 0)) return;
    const float base = ctl_.base();
    // With depth 1 an input of 1 gives a factor of 1 + 15 = 16, four octaves up.
    const float pd = 15.0f * ctl_.pitch.pitch_depth.current;
    const float fd = 8.0f * ctl_.fm_depth.current;
    const float pos_mod = ctl_.pos_mod.current;
    const float s1d = s1_depth_.current, s1m = s1_mod_.current;
    const float s2d = s2_depth_.current, s2m = s2_mod_.current;
    const int sh1 = shaper1_.load(std::memory_order_relaxed);
    const int sh2 = shaper2_.load(std::memory_order_relaxed);
    const float fmax = 0.49f * sr;
    const float inv_sr = 1.0f / sr;
    // What the shapers make of a silent table with their inlets at zero (the
    // interpolation of +0 samples gives +0 whatever the weights).
    float silent_y = 0.0f;
    // Silence in need not be silence out: shaper 8 turns 0 into -1, so with shaper1_ at 8, its
    // depth at 0.5 and shaper2_ at 0 the row holds 0.15 * -0.5 = -0.075.
    if (played_silent_) {
        const float d1 = std::clamp(s1d + 0.0f * s1m, 0.0f, 1.0f);
        const float x1 = zuvir::shape_mix(0.0f, sh1, d1 == d1 ? d1 : 0.0f);
        const float d2 = std::clamp(s2d + 0.0f * s2m, 0.0f, 1.0f);
        silent_y = 0.15f * zuvir::shape_mix(x1, sh2, d2 == d2 ? d2 : 0.0f);
    }
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        float* y = out(0, v);
        if (!table) {
            std::fill(y, y + frames, 0.0f);
            ctl_.display_pos[v].store(wt_pos, std::memory_order_relaxed);
            continue;
        }
        if (played_silent_ && render_silent_voice(v, frames, silent_y, base, pd, fmax, inv_sr, wt_pos, pos_mod))
            continue;
        const float* gate = osc::inlet(this, kGate, v);
        const float* voct = osc::inlet(this, kVOct, v);
        const float* pmod = osc::inlet(this, kPitchMod, v);
        const float* fm = osc::inlet(this, kFm, v);
        const float* posm = osc::inlet(this, kPosMod, v);
        const float* m1 = osc::inlet(this, kShaper1Mod, v);
        const float* m2 = osc::inlet(this, kShaper2Mod, v);
        float ph = phase_[v];
        float prev = prev_gate_[v];
        float q = wt_pos;
        for (int i = 0; i < frames; ++i) {
            const float g = osc::input(gate[i]);
            if (retrig_ && g >= 0.5f && prev < 0.5f) {
                uint32_t& s = noise_[v];
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                const float u = static_cast<float>(s) * 2.3283064e-10f;
                float p = phase_start_ + phase_random_ * u;
                // Keeps the fraction: a start of 0.75 plus a random part of 0.4 is 1.15 and
                // becomes 0.15.
                p -= std::trunc(p);
                if (p < 0.0f) p += 1.0f;
                ph = p >= 1.0f ? 0.0f : p;
            }
            prev = g;
            const float x = std::clamp(base + osc::input(voct[i]), -32.0f, 32.0f);
            float f = (1.0f + osc::input(pmod[i]) * pd) * 440.0f * fast_exp2(x);
            // Written as a negated test so that NaN lands here too, along with the negative
            // frequencies a deep pitch modulation can give.
            if (!(f >= 0.001f)) f = 0.001f;
            else if (f > fmax) f = fmax;
            q = std::clamp(wt_pos + osc::input(posm[i]) * pos_mod, 0.0f, 1.0f);
            if (!(q == q)) q = 0.0f;
            const float fp = 99.0f * q;
            // q = 0.25 gives fp = 24.75: frame 24 with weight 0.75 towards frame 25. At q = 1 it
            // is frame 99 with weight 0.
            const int fi = std::min(static_cast<int>(fp), 99);
            const float u = fp - static_cast<float>(fi);
            const float r = osc::read_phase(ph, fd * osc::input(fm[i]));
            const float p = 2048.0f * r;
            const int si = static_cast<int>(p);
            const float t = p - static_cast<float>(si);
            const float t2 = t * t, t3 = t2 * t;
            // Catmull-Rom weights, which add up to 1: t = 0.5 gives -0.0625, 0.5625, 0.5625 and
            // -0.0625, and t = 0 gives the sample at b alone.
            const float wm = -0.5f * t3 + t2 - 0.5f * t;
            const float w0 = 1.5f * t3 - 2.5f * t2 + 1.0f;
            const float w1 = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
            const float w2 = 0.5f * t3 - 0.5f * t2;
            const int a = (si - 1) & 2047, b = si & 2047, c = (si + 1) & 2047, d = (si + 2) & 2047;
            // Samples wrap round the cycle by the mask, but frames stop at the table's ends: fi =
            // 0 reads 0, 0, 1, 2 and fi = 99 reads 98, 99, 99, 99.
            const int frames_at[4] = {std::max(fi, 1) - 1, fi, std::min(fi, 98) + 1, std::min(fi, 97) + 2};
            float yj[4];
            for (int j = 0; j < 4; ++j) {
                const float* fr = table + static_cast<size_t>(frames_at[j]) * wt::kFrameSize;
                yj[j] = wm * fr[a] + w0 * fr[b] + w1 * fr[c] + w2 * fr[d];
            }
            const float x0 =
                yj[1] + u * (0.5f * (yj[2] - yj[0]) +
                             u * ((yj[0] - 2.5f * yj[1] + 2.0f * yj[2] - 0.5f * yj[3]) +
                                  u * (1.5f * (yj[1] - yj[2]) + 0.5f * (yj[3] - yj[0]))));
            const float d1 = std::clamp(s1d + osc::input(m1[i]) * s1m, 0.0f, 1.0f);
            // std::clamp lets NaN through, so the self-comparison turns it into depth 0.
            const float x1 = zuvir::shape_mix(x0, sh1, d1 == d1 ? d1 : 0.0f);
            const float d2 = std::clamp(s2d + osc::input(m2[i]) * s2m, 0.0f, 1.0f);
            const float x2 = zuvir::shape_mix(x1, sh2, d2 == d2 ? d2 : 0.0f);
            y[i] = 0.15f * x2;
            ph = osc::advance_phase(ph, f * inv_sr);
        }
        phase_[v] = ph;
        prev_gate_[v] = prev;
        ctl_.display_pos[v].store(q, std::memory_order_relaxed);
    }
    if (steady_count_ > 0) advance_steady_phases(frames);
}

// Adds the step once per sample instead of frames times the step at once, so the float rounding
// matches the full loop. One subtraction per sample is enough, since the frequency cap keeps a
// step at about 0.49 or below.
void ZuvirWavetableOsc::advance_steady_phases(int frames) {
    // Sixteen lanes, each with the steps of advance_phase; lanes beyond the
    // steady voices stay at 0.
    float ph[kMaxVoices] = {}, dt[kMaxVoices] = {};
    for (int k = 0; k < steady_count_; ++k) {
        ph[k] = phase_[steady_voice_[k]];
        dt[k] = steady_dt_[k];
    }
    F8 a = load8(ph), b = load8(ph + 8);
    const F8 da = load8(dt), db = load8(dt + 8);
    const F8 one = splat8(1.0f);
    for (int i = 0; i < frames; ++i) {
        a = a + da;
        a = a >= one ? a - one : a;
        b = b + db;
        b = b >= one ? b - one : b;
    }
    store8(ph, a);
    store8(ph + 8, b);
    for (int k = 0; k < steady_count_; ++k) phase_[steady_voice_[k]] = ph[k];
    steady_count_ = 0;
}

// Returns false before touching anything when an inlet might be live, and the caller then runs the
// full loop. A gate known to be zero cannot retrigger, so the voice's noise state is left alone
// too.
bool ZuvirWavetableOsc::render_silent_voice(int v, int frames, float y_value, float base, float pd, float fmax,
                                            float inv_sr, float wt_pos, float pos_mod) {
    if (!input_row_known_zero(*this, kGate, v) || !input_row_known_zero(*this, kShaper1Mod, v) ||
        !input_row_known_zero(*this, kShaper2Mod, v))
        return false;
    fill_resting_row(out(0, v), frames, y_value);
    // The frequency of each sample, as the full render works it out.
    auto freq = [&](float voct, float pmod) {
        const float x = std::clamp(base + osc::input(voct), -32.0f, 32.0f);
        float f = (1.0f + osc::input(pmod) * pd) * 440.0f * fast_exp2(x);
        if (!(f >= 0.001f)) f = 0.001f;
        else if (f > fmax) f = fmax;
        return f;
    };
    float ph = phase_[v];
    if (input_row_known_zero(*this, kVOct, v) && input_row_known_zero(*this, kPitchMod, v)) {
        // Moved with the other steady voices after the voice loop.
        steady_voice_[steady_count_] = v;
        steady_dt_[steady_count_] = freq(0.0f, 0.0f) * inv_sr;
        ++steady_count_;
    } else {
        const float* voct = osc::inlet(this, kVOct, v);
        const float* pmod = osc::inlet(this, kPitchMod, v);
        for (int i = 0; i < frames; ++i) ph = osc::advance_phase(ph, freq(voct[i], pmod[i]) * inv_sr);
    }
    // For a steady voice this writes back the unchanged phase; advance_steady_phases() moves it
    // later.
    phase_[v] = ph;
    prev_gate_[v] = 0.0f;
    float q = std::clamp(wt_pos + osc::input(osc::inlet(this, kPosMod, v)[frames - 1]) * pos_mod, 0.0f, 1.0f);
    if (!(q == q)) q = 0.0f;
    ctl_.display_pos[v].store(q, std::memory_order_relaxed);
    return true;
}

void ZuvirWavetableOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    phase_[voice] = ctl_.pitch.wake(phase_[voice], ms);
}

void ZuvirWavetableOsc::panic() {
    // The voices restart (phase, gate, noise) at the next block.
    SamplerModule::panic();
    const float p = ctl_.wt_pos.load(std::memory_order_relaxed);
    ctl_.show_all(p);
}

void ZuvirWavetableOsc::get_wt_snapshot(const WavetableSnapshot& out) {
    if (out.table) {
        std::lock_guard<std::mutex> l(display_mutex_);
        // Cleared before the build, so a change during it marks the copy stale again.
        if (display_dirty_.exchange(false, std::memory_order_acq_rel)) {
            bool accepted = false;
            for (int attempt = 0; attempt < kDisplayAttempts && !accepted; ++attempt) {
                const uint32_t seq = slices_.seq();
                // An odd count means a table is being written; the attempt is spent without a
                // copy.
                if (seq & 1u) continue;
                const float* src = slices_.latest();
                const int sh1 = shaper1_.load(std::memory_order_relaxed);
                const int sh2 = shaper2_.load(std::memory_order_relaxed);
                // The targets, not the smoothed values, so the copy shows the settled setting and
                // needs no rebuild while the depth glides.
                const float d1 = s1_depth_.get_target(), d2 = s2_depth_.get_target();
                for (int k = 0; k < wt::kTableSize; ++k) {
                    const float x = src ? get(src + k) : 0.0f;
                    const float x1 = zuvir::shape_mix(x, sh1, d1);
                    display_table_[k] = zuvir::shape_mix(x1, sh2, d2);
                }
                // Keeps the relaxed element reads above from sinking below the second look at the
                // count; otherwise a table overwritten halfway could pass as whole.
                std::atomic_thread_fence(std::memory_order_acquire);
                accepted = slices_.seq() == seq;
            }
            if (!accepted) display_dirty_.store(true, std::memory_order_release);
        }
        std::copy(display_table_, display_table_ + wt::kTableSize, out.table);
    }
    fill_wavetable_snapshot(*this, ctl_.display_pos, ctl_.wt_pos.load(std::memory_order_relaxed), ctl_.pos_mod.get_target(), out);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(ZuvirWavetableOsc) { return new ZuvirWavetableOsc(); }
