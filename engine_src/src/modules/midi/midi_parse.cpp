/*
 * Turns the MIDI of input queue 0 into per-voice rows for pitch, note, gate, velocity and key
 * pressure. process() first has process_allocation() apply the block's events to the voice arrays,
 * then renders each voice from them, with change_frame_, gate_snapshot_ and retrig_ telling where
 * and how the gate moved. Two shortcuts save work: settled_ skips idle voices, and held_bits_ with
 * held_frames_ record what a row already contains. Code that changes a voice must clear settled_,
 * and code that writes a row directly must zero its held_frames_ entry.
 */
#include "modules/midi/midi_parse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/float8.h"
#include "dsp/one_pole_glide.h"
#include "dsp/param_values.h"
#include "engine_globals.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kNoGlideMs = 0.001f;

// Pitch in octaves relative to key 69: key 81 gives 1, key 60 gives -0.75.
float key_pitch(int key) {
    return static_cast<float>(key - 69) / 12.0f;
}

}  // namespace

MidiParseBase::MidiParseBase() {
    is_poly = true;
    writes_every_voice = true;
    is_anchor = true;
    gate_source = true;
    reports_activity = true;
    const float initial[kParamCount] = {0.0f, 127.0f, 0.0f, 127.0f, 0.0f, 0.0f, 2.0f, 0.0f};
    for (int i = 0; i < kParamCount; ++i) params_[i].store(initial[i], std::memory_order_relaxed);
    for (int v = 0; v < kMaxVoices; ++v) {
        // Key 0 and frame 0 are both valid, so -1 stands for no note and no change.
        note_[v] = -1;
        change_frame_[v] = -1;
    }
}

void MidiParseBase::set_param(int index, float value) {
    if (index >= 0 && index < kParamCount) params_[index].store(value, std::memory_order_relaxed);
}

void MidiParseBase::panic() {
    held_count_ = 0;
    // With -1 the next search for a free voice starts at voice 0.
    last_voice_ = -1;
    for (float* a : {voice_spare, voice_note, voice_velocity, voice_gate, voice_mod_wheel, voice_pitch_bend,
                     voice_channel_pressure, voice_poly_pressure})
        std::memset(a, 0, sizeof(float) * kMaxVoices);
    for (int v = 0; v < kMaxVoices; ++v) {
        note_[v] = -1;
        age_[v] = 0;
        target_[v] = 0.0f;
        current_[v] = 0.0f;
        retrig_[v] = 0;
        // An unsettled voice is rendered at least once more, which carries the zeroed values to
        // its rows.
        settled_[v] = 0;
    }
}

bool MidiParseBase::is_voice_internally_active(int voice) const {
    if (voice < 0 || voice >= kMaxVoices) return false;
    // A pending retrigger counts as active even when the gate has fallen again, as when a note
    // starts and ends within one block.
    return voice_gate[voice] > 0.0f || retrig_[voice] != 0;
}

bool MidiParseBase::add_held(int key) {
    // held_ lists keys in the order they were pressed. A key already listed keeps its place.
    for (int i = 0; i < held_count_; ++i)
        if (held_[i] == key) return false;
    if (held_count_ >= 128) return false;
    held_[held_count_++] = static_cast<uint8_t>(key);
    return true;
}

void MidiParseBase::remove_held(int key) {
    for (int i = 0; i < held_count_; ++i) {
        if (held_[i] != key) continue;
        // Closes the gap without changing the order, which release() needs to find the latest key.
        // Removing 60 from 60, 64, 67 moves two bytes.
        std::memmove(held_ + i, held_ + i + 1, static_cast<size_t>(held_count_ - i - 1));
        --held_count_;
        return;
    }
}

bool MidiParseBase::key_sounding(int key, int voices) const {
    for (int v = 0; v < voices; ++v)
        if (note_[v] == key && voice_gate[v] > 0.0f) return true;
    return false;
}

int MidiParseBase::find_free_voice(int voices) const {
    // Starts after the voice used last and wraps round, so voices take turns and a freshly
    // released one is not reused at once while others are free. voices must be at least 1 because
    // of the modulo.
    int v = (last_voice_ + 1) % voices;
    if (v < 0) v = 0;
    for (int n = 0; n < voices; ++n) {
        if (voice_gate[v] <= 0.0f) return v;
        v = (v + 1) % voices;
    }
    return -1;
}

// age_ counts rendered blocks since the voice's last note start, so notes begun in the same block
// tie, and the comparison operators decide which voice wins. The newest mode also picks the
// highest-numbered among equals.
int MidiParseBase::find_steal_voice(int voices) const {
    int best = -1;
    switch (param_truncate(param(kStealMode))) {
        case 0:  // oldest; the highest-numbered among equals
            for (int v = 0; v < voices; ++v)
                if (best < 0 || age_[v] >= age_[best]) best = v;
            break;
        case 1:  // newest
            for (int v = 0; v < voices; ++v)
                if (best < 0 || age_[v] <= age_[best]) best = v;
            break;
        case 2:  // lowest note; the lowest-numbered among equals
            for (int v = 0; v < voices; ++v)
                if (best < 0 || note_[v] < note_[best]) best = v;
            break;
        case 3:  // highest note
            for (int v = 0; v < voices; ++v)
                if (best < 0 || note_[v] > note_[best]) best = v;
            break;
        // An unknown mode leaves -1, and note_on() then starts no voice.
        default: break;
    }
    return best;
}

void MidiParseBase::note_on(int key, int velocity, int frame, int voices) {
    const float k = static_cast<float>(key);
    const float vel = static_cast<float>(velocity);
    // Rejected before add_held(), so a key outside the limits cannot come back later as the
    // fallback note in release().
    if (k < param(kMinKey) || k > param(kMaxKey) || vel < param(kMinVel) || vel > param(kMaxVel)) return;
    add_held(key);
    // Counted after the key was added, so 1 means it is the only key down. Legato retriggers only
    // in that case.
    const int held = held_count_;
    const int mode = param_truncate(param(kRetrig));
    const bool no_glide = param(kGlideTime) <= kNoGlideMs;

    if (param(kNoRepeat) > 0.5f) {
        for (int v = 0; v < voices; ++v) {
            // A key that is already sounding refreshes its own voice instead of taking a second
            // one. In legato with other keys down, only velocity and age change.
            if (note_[v] != key || voice_gate[v] <= 0.0f) continue;
            voice_velocity[v] = vel / 127.0f;
            age_[v] = 0;
            if (mode == kPoly || mode == kMono || (mode == kLegato && held == 1)) {
                retrig_[v] = 1;
                change_frame_[v] = frame;
            }
            settled_[v] = 0;
            return;
        }
    }

    int v = find_free_voice(voices);
    const bool was_free = v >= 0;
    if (v < 0) v = find_steal_voice(voices);
    if (v < 0) return;

    last_voice_ = v;
    note_[v] = key;
    age_[v] = 0;
    voice_gate[v] = 1.0f;
    change_frame_[v] = frame;
    voice_velocity[v] = vel / 127.0f;
    voice_note[v] = k;
    settled_[v] = 0;
    target_[v] = key_pitch(key);
    // A free voice starts right on its pitch. A stolen one keeps current_ and glides from there:
    // key 72 taking over from key 60 goes from -0.75 to 0.25.
    if (was_free || no_glide || (mode == kLegato && held <= 1)) current_[v] = target_[v];
    if (mode == kPoly || mode == kMono || (mode == kLegato && held == 1)) retrig_[v] = 1;
}

void MidiParseBase::release(int key, int frame, int voices) {
    // Must come before the search below, which would otherwise pick the released key again.
    remove_held(key);
    int v = 0;
    while (v < voices && !(note_[v] == key && voice_gate[v] > 0.0f)) ++v;
    // The key has no sounding voice, for example because its voice was stolen; leaving the held
    // list was all it needed.
    if (v == voices) return;
    voice_gate[v] = 0.0f;
    change_frame_[v] = frame;
    note_[v] = -1;
    settled_[v] = 0;

    const int mode = param_truncate(param(kRetrig));
    if (mode == kPoly) return;
    // The single-voice modes fall back to the latest key still down: with 60 then 64 held,
    // releasing 64 brings back 60. Velocity stays that of the released note. Mono retriggers,
    // while legato only moves the pitch and leaves the gate up.
    for (int i = held_count_ - 1; i >= 0; --i) {
        const int j = held_[i];
        if (key_sounding(j, voices)) continue;
        note_[v] = j;
        age_[v] = 0;
        voice_gate[v] = 1.0f;
        voice_note[v] = static_cast<float>(j);
        target_[v] = key_pitch(j);
        if (param(kGlideTime) <= kNoGlideMs) current_[v] = target_[v];
        if (mode == kMono) retrig_[v] = 1;
        return;
    }
}

void MidiParseBase::all_notes_off(int frame) {
    held_count_ = 0;
    const int poly = Module::polyphony();
    for (int v = 0; v < poly; ++v) {
        // Only a voice whose gate was up gets a change frame, as the others have no edge to
        // render.
        if (voice_gate[v] > 0.0f) change_frame_[v] = frame;
        voice_gate[v] = 0.0f;
        retrig_[v] = 0;
        note_[v] = -1;
        settled_[v] = 0;
    }
}

void MidiParseBase::process_allocation() {
    for (int v = 0; v < kMaxVoices; ++v) {
        change_frame_[v] = -1;
        // Taken before any event is applied, because rendering needs the old gate for the samples
        // ahead of the change. One frame is kept per voice, so a later change in the block
        // replaces an earlier one.
        gate_snapshot_[v] = voice_gate[v];
    }
    const int poly = Module::polyphony();
    // Every mode but poly plays on voice 0 alone. The loop below closes voices left open by a
    // switch from poly, with the edge at frame 0.
    const int voices = param(kRetrig) > 0.5f ? 1 : poly;
    if (voices == 1) {
        for (int v = 1; v < poly; ++v) {
            if (voice_gate[v] != 0.0f) change_frame_[v] = 0;
            voice_gate[v] = 0.0f;
            note_[v] = -1;
            settled_[v] = 0;
        }
    }

    MidiQueue& q = midi_in[0];
    for (int i = 0; i < q.count; ++i) {
        const MidiEvent& e = q.events[i];
        const int kind = e.status & 0xF0;
        switch (kind) {
            case 0x80: release(e.data1, e.frame, voices); break;
            case 0x90:
                if (e.data2 == 0)
                    release(e.data1, e.frame, voices);
                else
                    note_on(e.data1, e.data2, e.frame, voices);
                break;
            case 0xA0:
                for (int v = 0; v < poly; ++v) {
                    // A free voice has note -1 and matches no key, so pressure stops following a
                    // note once it is released.
                    if (note_[v] != e.data1) continue;
                    voice_poly_pressure[v] = e.data2 / 127.0f;
                    settled_[v] = 0;
                }
                break;
            case 0xB0:
                if (e.data1 == 123 || e.data1 == 120) {
                    all_notes_off(e.frame);
                } else if (e.data1 == 1) {
                    for (int v = 0; v < poly; ++v) {
                        voice_mod_wheel[v] = e.data2 / 127.0f;
                        settled_[v] = 0;
                    }
                }
                break;
            case 0xD0:
                for (int v = 0; v < poly; ++v) {
                    voice_channel_pressure[v] = e.data1 / 127.0f;
                    settled_[v] = 0;
                }
                break;
            case 0xE0: {
                // Joins two 7-bit halves around the centre 8192: 0 gives -1, 8192 gives 0, and
                // 16383 gives just under 1.
                const float bend = static_cast<float>((e.data1 | (e.data2 << 7)) - 8192) / 8192.0f;
                for (int v = 0; v < poly; ++v) {
                    voice_pitch_bend[v] = bend;
                    settled_[v] = 0;
                }
                break;
            }
            default: break;
        }
    }
    q.count = 0;
}

MidiParseCore::MidiParseCore() {
    type_id = 319;
    // MIDI reaches it through its queue: it reads no input row and no signal flag.
    input_rows_read_only = true;
    reads_signal_flags = false;
    // Its CV leaves on rows, never as MIDI.
    writes_no_midi = true;
}

namespace {

// row[0..n) = v, eight floats per store.
void fill_held(float* row, int n, float v) {
    // The stores go through memcpy, so row needs no 32-byte alignment. For n = 20 there are two
    // wide stores and four single ones. An n of 0 writes nothing, which the gate split in
    // process() relies on.
    typedef float V8 __attribute__((vector_size(32)));
    const V8 x = V8{} + v;
    int i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(row + i, &x, sizeof x);
    for (; i < n; ++i) row[i] = v;
}

bool g_rewrite_every_row = false;

// Comparing bits tells 0 from -0 and lets a NaN match itself, so hold() and the steady checks
// agree on what counts as unchanged.
uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

// The flag is shared by all instances. While it is on, hold() writes every time and no voice
// counts as steady.
void MidiParseCore::rewrite_every_row(bool on) { g_rewrite_every_row = on; }

void MidiParseCore::hold(int v, int row, int frames, float value) {
    const uint32_t bits = bits_of(value);
    // A row is good if it holds the same bits for at least this many frames: after a fill of 128,
    // a block of 64 is skipped and one of 256 is written again.
    if (held_frames_[row][v] >= frames && held_bits_[row][v] == bits && !g_rewrite_every_row) return;
    fill_held(out(row, v), frames, value);
    held_bits_[row][v] = bits;
    // The length is kept in 16 bits, so frames must not exceed 65535.
    held_frames_[row][v] = static_cast<uint16_t>(frames);
}

// Tests eight voices per pass and returns one bit per steady voice. Each pass loads eight entries
// even if fewer are in use, so the voice arrays must reach the next multiple of eight.
uint32_t MidiParseCore::steady_voices(int poly, int frames) const {
    typedef uint8_t U8x8 __attribute__((vector_size(8)));
    typedef uint16_t U16x8 __attribute__((vector_size(16)));
    if (g_rewrite_every_row) return 0;
    auto ints = [](const void* p) {
        I8 x;
        std::memcpy(&x, p, sizeof x);
        return x;
    };
    uint32_t mask = 0;
    for (int b = 0; b < poly; b += 8) {
        // What process writes for a voice with no change frame whose pitch
        // has arrived: the target, the note, the gate (0 at the change
        // sample only with a retrigger, so a retrigger needs a gate of 0),
        // the velocity and the pressure, each by hold().
        const F8 cur = load8(current_ + b), target = load8(target_ + b);
        const I8 gate = ints(voice_gate + b);
        U8x8 rt8;
        std::memcpy(&rt8, retrig_ + b, sizeof rt8);
        const I8 rt = __builtin_convertvector(rt8, I8);
        I8 ok = (ints(change_frame_ + b) < 0) & (cur == target) & ((rt == 0) | (gate == 0));
        // The order must match the row numbers that hold() uses for held_bits_, as r indexes both.
        // steady_voice() repeats this list and has to change with it.
        const I8 want[5] = {(I8)target, ints(voice_note + b), gate, ints(voice_velocity + b),
                            ints(voice_poly_pressure + b)};
        for (int r = 0; r < 5; ++r) {
            U16x8 f16;
            std::memcpy(&f16, held_frames_[r] + b, sizeof f16);
            ok &= (ints(held_bits_[r] + b) == want[r]) & (__builtin_convertvector(f16, I8) >= frames);
        }
#if defined(__AVX__)
        // A lane that passed is all ones, so its sign bit gives the voice's bit.
        mask |= static_cast<uint32_t>(__builtin_ia32_movmskps256(reinterpret_cast<F8>(ok))) << b;
#else
        for (int l = 0; l < 8; ++l)
            if (ok[l]) mask |= 1u << (b + l);
#endif
    }
    // Drops the lanes beyond poly: 5 voices keep bits 0 to 4. A shift by 32 is undefined, hence
    // the separate case.
    return poly >= 32 ? mask : mask & ((1u << poly) - 1u);
}

inline bool MidiParseCore::steady_voice(int v, int frames) const {
    // The same conditions as steady_voices, for one voice.
    const uint32_t gate = bits_of(voice_gate[v]);
    if (change_frame_[v] >= 0 || !(current_[v] == target_[v]) || (retrig_[v] != 0 && gate != 0)) return false;
    const uint32_t want[5] = {bits_of(target_[v]), bits_of(voice_note[v]), gate, bits_of(voice_velocity[v]),
                              bits_of(voice_poly_pressure[v])};
    for (int r = 0; r < 5; ++r)
        if (held_bits_[r][v] != want[r] || held_frames_[r][v] < frames) return false;
    return true;
}

void MidiParseCore::process(int frames, float sample_rate) {
    // Has to run first, since it sets the gates, targets and change frames used below.
    process_allocation();
    const int poly = Module::polyphony();
    const float glide_ms = param(kGlideTime);
    const float c = one_pole_glide_coefficient(glide_ms, sample_rate);
    const bool can_write = out_buffers && num_outputs > kPolyPressure && frames >= 1;
    // Rows the render cleared since the last block hold zeros now (it zeroes
    // them and forgets the frames it noted; it notes them again after every
    // block, written or not).
    const uint32_t kept = outputs_kept_voices();
    for (auto& row : held_frames_)
        for (int v = 0; v < kMaxVoices; ++v)
            if (!((kept >> v) & 1u)) row[v] = 0;
    // (A few voices take the checks one by one.)
    uint32_t steady = 0;
    if (can_write && !g_rewrite_every_row) {
        if (poly >= 4) {
            steady = steady_voices(poly, frames);
        } else {
            for (int v = 0; v < poly; ++v)
                if (steady_voice(v, frames)) steady |= 1u << v;
        }
    }

    for (int v = 0; v < poly; ++v) {
        const float gate = voice_gate[v];
        // Nothing can have changed since the last rendered block, so the voice only ages. Any
        // event that touches the voice clears settled_ and brings it back to rendering.
        if (gate <= 0.0f && !retrig_[v] && current_[v] == target_[v] && settled_[v]) {
            ++age_[v];
            continue;
        }
        if ((steady >> v) & 1u) {
            // What the rendering below comes to when every hold() finds its
            // row holding already and the glide has arrived.
            const float pitch = target_[v];
            current_[v] = pitch;
            retrig_[v] = 0;
            ++age_[v];
            settled_[v] = (gate <= 0.0f && pitch == target_[v] && change_frame_[v] < 0) ? 1 : 0;
            continue;
        }
        float pitch = current_[v];
        const float target = target_[v];
        if (can_write) {
            if (pitch == target) {
                // Arrived: every step gives the target (c x 0 adds nothing, then the snap).
                hold(v, kVOct, frames, target);
                pitch = target;
            } else {
                float* vo = out(kVOct, v);
                for (int i = 0; i < frames; ++i) {
                    pitch = one_pole_glide_step(pitch, target, c);
                    vo[i] = pitch;
                }
                // The row now varies from sample to sample, so it is marked as holding nothing and
                // the next hold() must write it.
                held_frames_[kVOct][v] = 0;
            }
            hold(v, kNote, frames, voice_note[v]);
            hold(v, kVelocity, frames, voice_velocity[v]);
            hold(v, kPolyPressure, frames, voice_poly_pressure[v]);
            const int f = change_frame_[v];
            // A retrigger pulls the gate to 0 for one sample, giving a new rising edge even when
            // the voice was already sounding.
            const float at_change = retrig_[v] ? 0.0f : gate;
            if (f < 0 && bits_of(at_change) == bits_of(gate)) {
                hold(v, kGate, frames, gate);
            } else if (f >= frames) {
                // The change lies past the end of this block, so the whole row keeps the old gate.
                hold(v, kGate, frames, gate_snapshot_[v]);
            } else {
                float* g = out(kGate, v);
                if (f < 0) {
                    g[0] = at_change;
                    fill_held(g + 1, frames - 1, gate);
                } else {
                    // Old gate before the change, one sample at the change, new gate after it.
                    // Retriggering a sounding voice at frame 10 of 64 gives 1 for samples 0 to 9,
                    // 0 at 10, and 1 from 11 to 63.
                    fill_held(g, f, gate_snapshot_[v]);
                    g[f] = at_change;
                    fill_held(g + f + 1, frames - f - 1, gate);
                }
                held_frames_[kGate][v] = 0;
            }
        } else {
            // The glide still advances without outputs, so the pitch is where it should be once
            // rows can be written.
            for (int i = 0; i < frames; ++i) {
                pitch = one_pole_glide_step(pitch, target, c);
            }
        }
        current_[v] = pitch;
        retrig_[v] = 0;
        ++age_[v];
        // A block in which the gate changed never settles. The voice gets one more full block,
        // which fills the gate row with the closed value before it is skipped.
        settled_[v] = (gate <= 0.0f && pitch == target && change_frame_[v] < 0) ? 1 : 0;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(MidiParseCore) {
    return new MidiParseCore();
}
