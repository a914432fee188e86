/*
 * Gathers the voices of an inlet into one row, passes voices through dry, folds phases and owns
 * zero-allocated sample buffers. gather_voice0() normally collects the signal-carrying rows first
 * and sums them in one pass; a global switch selects the plain voice-by-voice form instead.
 */
#include "modules/effects/effect_common.h"

#include <algorithm>
#include <cmath>

#include "engine_globals.h"
#include "resident_pages.h"

namespace tovra::fx {

void sanitize_row(const float* src, float* dst, int frames) {
    for (int i = 0; i < frames; ++i) dst[i] = sanitized(src[i]);
}

namespace {
std::atomic<bool> g_plain_voice_gather{false};

// The form before the one-pass gather: zeros, then each voice added over the
// whole row.
void gather_voice0_plain(const Module& m, int port, int frames, float* dst) {
    std::fill_n(dst, frames, 0.0f);
    if (port < 0 || static_cast<uint32_t>(port) >= m.num_inputs || !m.in_buffers) return;
    const int voices = Module::polyphony();
    for (int v = 0; v < voices; ++v) {
        if (!m.in_signal(port, v)) continue;
        const float* src = m.in(port, v);
        for (int i = 0; i < frames; ++i) dst[i] += sanitized(src[i]);
    }
}
}  // namespace

void use_plain_voice_gather(bool on) { g_plain_voice_gather.store(on, std::memory_order_relaxed); }

void gather_voice0(const Module& m, int port, int frames, float* dst) {
    if (g_plain_voice_gather.load(std::memory_order_relaxed)) {
        gather_voice0_plain(m, port, frames, dst);
        return;
    }
    const float* rows[kMaxVoices];
    int count = 0;
    // Each step takes the lowest set bit and clears it: 0b1010 yields voice 1, then voice 3. Rows
    // are thus listed in ascending voice order, as the plain form adds them.
    if (port >= 0 && static_cast<uint32_t>(port) < m.num_inputs && m.in_buffers)
        for (uint32_t set = signal_voices(m, port, Module::polyphony()); set != 0; set &= set - 1)
            rows[count++] = m.in(port, __builtin_ctz(set));
    sum_sanitized_rows(rows, count, frames, [dst](int i, F8 s) { store8(dst + i, s); },
                       [dst](int i, float s) { dst[i] = s; });
}

void pass_awake_voices(Module& m, int channels, int frames) {
    const int voices = m.voice_count();
    for (int v = 0; v < voices; ++v) {
        if (!m.awake(v)) continue;
        for (int c = 0; c < channels; ++c)
            if (float* out = output_row(m, c, v)) sanitize_row(input_row(m, c, v), out, frames);
    }
}

float fold_phase(float p) {
    p = std::fmod(p, kTwoPiF);
    if (p < 0.0f) p += kTwoPiF;
    // A tiny negative phase plus 2 pi can round to 2 pi itself, which lies outside the range and
    // becomes 0. NaN fails both comparisons and also gives 0, as does an infinite phase after
    // fmod.
    return p >= 0.0f && p < kTwoPiF ? p : 0.0f;
}

EffectBuffer::EffectBuffer(size_t n)
    : data_(static_cast<float*>(zero_block_alloc(n * sizeof(float)))), size_(n) {}

EffectBuffer::~EffectBuffer() { zero_block_free(data_, size_ * sizeof(float)); }

EffectBuffer& EffectBuffer::operator=(EffectBuffer&& o) noexcept {
    // Without this test a self-move would free the block and go on using it.
    if (this != &o) {
        zero_block_free(data_, size_ * sizeof(float));
        data_ = o.data_;
        size_ = o.size_;
        // The source gives up the block so that its destructor does not free it a second time.
        o.data_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

void EffectBuffer::clear(size_t n) { std::fill_n(data_, std::min(n, size_), 0.0f); }

}  // namespace tovra::fx
