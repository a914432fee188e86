/*
 * Plays a wavetable per voice on the render thread while its tables are built elsewhere. A changed
 * table setting is stored in an atomic, marks the table dirty and wakes the renderer thread, which
 * rebuilds all 100 frames under render_mutex_ and publishes them. Each audio block takes the
 * newest published table and reads it with interpolation between samples and between frames. The
 * display and export calls do a pending render themselves under the same mutex, then copy the
 * result out. Settings must be stored before the dirty flag, and the flag cleared before the
 * settings are read, or a change could be lost.
 */
#include "modules/wavetables/tovra_wavetable_osc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/fast_math.h"
#include "node_factory.h"

namespace tovra {

namespace {

enum Inlet : int { kVOct = 0, kPitchMod = 1, kFm = 2, kGate = 3, kPosMod = 4 };

// Counted per thread, so a caller can check which thread did the rendering. The initial-exec model
// reads the variable at a fixed offset from the thread pointer, without a lookup call.
__attribute__((tls_model("initial-exec"))) thread_local int t_renders = 0;

// With hi 75, 75.9 gives 75, 3.9 gives 3 and -2 gives 0. A NaN would pass through the clamp and
// make the cast undefined, so callers must filter it first.
int truncate_clamped(float value, int hi) {
    const float c = std::clamp(value, 0.0f, static_cast<float>(hi));
    return static_cast<int>(c);  // truncation toward zero
}

// The 44-byte header of the 100 x 2048 sample, 16-bit mono table file.
void wav_header(uint8_t* h) {
    // Bytes are stored low first by shifting, so the header comes out little-endian on any host.
    auto u32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto u16 = [&](int at, uint16_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    // 100 x 2048 samples of 2 bytes make 409600 data bytes; the RIFF size adds the 36 header bytes
    // that follow this field.
    u32(4, 409636);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    u32(16, 16);
    u16(20, 1);
    u16(22, 1);
    u32(24, 44100);
    u32(28, 88200);
    u16(32, 2);
    u16(34, 16);
    std::memcpy(h + 36, "data", 4);
    u32(40, 409600);
}

// A write may accept only part of the data, so the rest is offered again. An interrupted call is
// retried, and a return of 0 counts as failure so that the loop cannot spin.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A new file beside path that no one else uses; -1 when none can be created.
int open_temporary(const std::string& path, std::string& temp) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The process id separates processes and the counter separates calls within one. Staying
        // beside the target keeps both names on one file system, which rename needs.
        temp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
        // O_EXCL makes the open fail on an existing name instead of overwriting that file; only
        // that failure is worth another name.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

// The range tests come first, so infinities become full scale and only NaN reaches the finite
// test, giving 0. For example 0.5 gives 16383.5, which rounds to 16384.
int16_t wavetable_pcm16(float v) {
    if (v > 1.0f) return 32767;
    if (v < -1.0f) return -32767;
    if (!std::isfinite(v)) return 0;
    return static_cast<int16_t>(std::nearbyint(v * 32767.0f));
}

void fill_wavetable_snapshot(const Module& m, const std::atomic<float>* display_pos, float wt_pos, float pos_mod,
                             const WavetableSnapshot& out) {
    if (out.positions) {
        for (int v = 0; v < kMaxVoices; ++v) out.positions[v] = display_pos[v].load(std::memory_order_relaxed);
        // The render thread rewrites the awake flags every block.
        if (!__atomic_load_n(&m.awake_row()[0], __ATOMIC_RELAXED)) {
            // If no voice is awake the search finds nothing, and entry 0 keeps voice 0's own
            // stored position.
            for (int v = 1; v < kMaxVoices; ++v) {
                if (__atomic_load_n(&m.awake_row()[v], __ATOMIC_RELAXED)) {
                    out.positions[0] = out.positions[v];
                    break;
                }
            }
        }
    }
    if (out.frame_count) *out.frame_count = wt::kFrameCount;
    if (out.frame_size) *out.frame_size = wt::kFrameSize;
    if (out.wt_pos) *out.wt_pos = wt_pos;
    if (out.pos_mod) *out.pos_mod = pos_mod;
}

bool WavetablePlayControls::set(const Module& m, int index, float value) {
    if (pitch.set(index, 0, value)) return true;
    switch (index) {
        case 4: fm_depth.set(value); return true;
        case 5: {
            const float p = std::clamp(value, 0.0f, 1.0f);
            wt_pos.store(p, std::memory_order_relaxed);
            // Awake voices are skipped because process stores their position, modulation included,
            // at the end of each block.
            for (int v = 0; v < kMaxVoices; ++v)
                if (!m.awake(v)) display_pos[v].store(p, std::memory_order_relaxed);
            return true;
        }
        case 6: pos_mod.set(value); return true;
        default: return false;
    }
}

TovraWavetableOsc::TovraWavetableOsc() {
    osc::touch_zero_row();
    type_id = 204;
    is_poly = true;
    gate_port = kGate;
    for (int k = 0; k < 5; ++k) {
        w1_anchor_[k].store(0, std::memory_order_relaxed);
        w2_anchor_[k].store(1, std::memory_order_relaxed);
    }
    try {
        // Started last, since wake_ and dirty_ begin true and the new thread may read the anchors
        // at once.
        renderer_ = std::thread([this] { renderer_loop(); });
    } catch (...) {
        // Without a renderer the display and export calls still render; the
        // oscillator stays silent until one of them does.
    }
}

TovraWavetableOsc::~TovraWavetableOsc() {
    {
        // Set under the mutex so the change cannot fall between the renderer's test and its sleep,
        // where the notification would be missed. The join lets a running render finish before the
        // members it uses are destroyed.
        std::lock_guard<std::mutex> l(wake_mutex_);
        stop_ = true;
    }
    wake_cv_.notify_one();
    if (renderer_.joinable()) renderer_.join();
}

int TovraWavetableOsc::renders_on_this_thread() { return t_renders; }

void TovraWavetableOsc::wake_renderer() {
    {
        std::lock_guard<std::mutex> l(wake_mutex_);
        wake_ = true;
    }
    wake_cv_.notify_one();
}

void TovraWavetableOsc::renderer_loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> l(wake_mutex_);
            wake_cv_.wait(l, [this] { return wake_ || stop_; });
            if (stop_) return;
            // Cleared before rendering, so a wake that arrives during the render is kept and
            // causes another pass. The lock is released before the render too, so set_param does
            // not wait for it.
            wake_ = false;
        }
        render_pending();
    }
}

void TovraWavetableOsc::render_pending() {
    std::lock_guard<std::mutex> l(render_mutex_);
    // A change that arrives during a render sets the flag again: one more render.
    while (dirty_.exchange(false, std::memory_order_acq_rel)) render_locked();
}

// Polls every millisecond instead of blocking on the mutex, which a render may hold for long. The
// test comes before the clock check, so even a timeout of 0 looks once.
bool TovraWavetableOsc::wait_for_renderer(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (render_mutex_.try_lock()) {
            // The renderer clears the flag only under the mutex.
            const bool idle = !dirty_.load(std::memory_order_acquire) && table_ready();
            render_mutex_.unlock();
            if (idle) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void TovraWavetableOsc::render_locked() {
    // Each setting is read once into a local, so all frames of a table use the same values even if
    // set_param runs meanwhile.
    int32_t a1[5], a2[5];
    for (int k = 0; k < 5; ++k) {
        a1[k] = w1_anchor_[k].load(std::memory_order_relaxed);
        a2[k] = w2_anchor_[k].load(std::memory_order_relaxed);
    }
    const int s1 = w1_shaper_.load(std::memory_order_relaxed);
    const int s2 = w2_shaper_.load(std::memory_order_relaxed);
    const int xf = crossfade_.load(std::memory_order_relaxed);
    const int sm = main_shaper_.load(std::memory_order_relaxed);

    // Reseeding at every render gives the same noise for the same settings within one instance.
    ws_.noise.s = wt::instance_seed(this);
    wt::morph_wave_sequence(a1, w1_, ws_);
    wt::morph_wave_sequence(a2, w2_, ws_);
    // The rows are built first, so the back table is open only during the frame loop; each back()
    // needs its publish().
    float* final_table = final_.back();
    for (int f = 0; f < wt::kFrameCount; ++f) {
        const size_t at = static_cast<size_t>(f) * wt::kFrameSize;
        wt::apply_shaper(w1_ + at, s1, ws_);
        wt::apply_shaper(w2_ + at, s2, ws_);
        // The row frames are shaped in place, which cannot accumulate because both rows are
        // regenerated at every render. The position runs from 0 at frame 0 to exactly 1 at frame
        // 99.
        wt::apply_crossfade(w1_ + at, w2_ + at, final_table + at, static_cast<float>(f) / 99.0f, f, xf, ws_);
        wt::apply_shaper(final_table + at, sm, ws_);
        wt::normalize_frame(final_table + at);
    }
    final_.publish();
    render_count_.fetch_add(1, std::memory_order_relaxed);
    ++t_renders;
}

void TovraWavetableOsc::copy_latest(float* dst) {
    // render_mutex_ held: no table is written meanwhile.
    const float* t = final_.latest();
    if (!t) {
        std::fill(dst, dst + wt::kTableSize, 0.0f);
        return;
    }
    std::memcpy(dst, t, sizeof(float) * wt::kTableSize);
}

void TovraWavetableOsc::set_param(int index, float value) {
    // Non-finite values are dropped before any control sees them, which also keeps the later float
    // to int cast defined.
    if (!std::isfinite(value) || ctl_.set(*this, index, value)) return;
    switch (index) {
        case 7: retrig_ = value > 0.5f; return;
        default: break;
    }
    if (index < 8 || index > 21) return;
    std::atomic<int32_t>* slot;
    int hi = 31;
    // Indices 8 to 12 address the first row and 13 to 17 the second, so 14 is the second row's
    // anchor 1.
    if (index <= 12) { slot = &w1_anchor_[index - 8]; hi = 75; }
    else if (index <= 17) { slot = &w2_anchor_[index - 13]; hi = 75; }
    else if (index == 18) slot = &w1_shaper_;
    else if (index == 19) slot = &w2_shaper_;
    else if (index == 20) { slot = &crossfade_; hi = 27; }
    else slot = &main_shaper_;
    const int32_t v = truncate_clamped(value, hi);
    // Moving a control from 3.2 to 3.9 still selects 3, so no render is spent on it.
    if (slot->load(std::memory_order_relaxed) == v) return;
    slot->store(v, std::memory_order_relaxed);
    // The release store comes after the value, so a renderer that sees the flag also sees the
    // setting.
    dirty_.store(true, std::memory_order_release);
    wake_renderer();
}

void TovraWavetableOsc::process(int frames, float sr) {
    // A finished table is taken once per block; a render in progress is never seen.
    const float* table = final_.take();
    if (!(sr > 0.0f)) return;
    WavetablePlayControls::advance_block({&ctl_.pitch.fine, &ctl_.pitch.pitch_depth, &ctl_.fm_depth, &ctl_.pos_mod}, frames, sr);
    const int voices = voice_count();
    if (frames < 1) {
        for (int v = 0; v < voices; ++v)
            if (awake(v)) ctl_.display_pos[v].store(0.0f, std::memory_order_relaxed);
        return;
    }
    // The smoothers have already advanced, so they keep time even when the block ends here.
    if (!osc::has_output(this, 0)) return;
    const float base = ctl_.base();
    const float pd = 15.0f * ctl_.pitch.pitch_depth.current;
    const float fd = 8.0f * ctl_.fm_depth.current;
    const float pos_mod = ctl_.pos_mod.current;
    const float wt_pos = ctl_.wt_pos.load(std::memory_order_relaxed);
    // At 48000 Hz this is 23520 Hz, keeping each phase step below half a cycle.
    const float fmax = 0.49f * sr;
    const float inv_sr = 1.0f / sr;
    for (int v = 0; v < voices; ++v) {
        if (!awake(v)) continue;
        float* y = out(0, v);
        if (!table) {
            std::fill(y, y + frames, 0.0f);
            continue;
        }
        const float* gate = osc::inlet(this, kGate, v);
        const float* voct = osc::inlet(this, kVOct, v);
        const float* pmod = osc::inlet(this, kPitchMod, v);
        const float* fm = osc::inlet(this, kFm, v);
        const float* posm = osc::inlet(this, kPosMod, v);
        float ph = phase_[v];
        float prev = prev_gate_[v];
        float q = wt_pos;
        for (int i = 0; i < frames; ++i) {
            const float g = osc::input(gate[i]);
            // The previous gate sample is carried across blocks, so a gate held over a block
            // boundary does not restart the phase.
            if (retrig_ && g >= 0.5f && prev < 0.5f) ph = 0.0f;
            prev = g;
            const float x = std::clamp(base + osc::input(voct[i]), -32.0f, 32.0f);
            // With a base of 0, one octave at the V/Oct inlet gives 880 Hz. Strong negative
            // modulation can make the factor negative, which the floor below catches.
            float f = 440.0f * fast_exp2(x) * (1.0f + osc::input(pmod[i]) * pd);
            if (!(f >= 0.001f)) f = 0.001f;  // also a NaN product
            else if (f > fmax) f = fmax;
            q = std::clamp(wt_pos + osc::input(posm[i]) * pos_mod, 0.0f, 1.0f);
            if (!(q == q)) q = 0.0f;
            // A position of 0.5 gives 49.5: halfway between frames 49 and 50.
            const float fp = 99.0f * q;
            const int fi = std::min(static_cast<int>(fp), 99);
            const float ff = fp - static_cast<float>(fi);
            const float r = osc::read_phase(ph, fd * osc::input(fm[i]));
            const float p = 2048.0f * r;
            const int si = static_cast<int>(p);
            const float sf = p - static_cast<float>(si);
            // The mask wraps the neighbour of sample 2047 back to sample 0, so the cycle closes.
            const int s0 = si & 2047, s1 = (si + 1) & 2047;
            const float* fa = table + static_cast<size_t>(fi) * wt::kFrameSize;
            // At frame 99 the upper neighbour is frame 99 itself, which keeps the read inside the
            // table.
            const float* fb = table + static_cast<size_t>(std::min(fi, 98) + 1) * wt::kFrameSize;
            const float a = fa[s0] + sf * (fa[s1] - fa[s0]);
            const float b = fb[s0] + sf * (fb[s1] - fb[s0]);
            y[i] = 0.15f * (a + ff * (b - a));
            ph = osc::advance_phase(ph, f * inv_sr);
        }
        phase_[v] = ph;
        prev_gate_[v] = prev;
        ctl_.display_pos[v].store(q, std::memory_order_relaxed);
    }
}

void TovraWavetableOsc::on_wake(int voice, float ms) {
    if (voice < 0 || voice >= kMaxVoices || !std::isfinite(ms)) return;
    phase_[voice] = ctl_.pitch.wake(phase_[voice], ms);
}

void TovraWavetableOsc::panic() {
    const float p = ctl_.wt_pos.load(std::memory_order_relaxed);
    for (int v = 0; v < kMaxVoices; ++v) {
        // With the previous gate at 0, a gate still held counts as a new rising edge in the next
        // block.
        phase_[v] = 0.0f;
        prev_gate_[v] = 0.0f;
        ctl_.display_pos[v].store(p, std::memory_order_relaxed);
    }
}

void TovraWavetableOsc::get_wt_snapshot(const WavetableSnapshot& out) {
    if (out.table) {
        // The lock is held through the copy, so the renderer cannot overwrite the table being
        // read.
        std::lock_guard<std::mutex> l(render_mutex_);
        while (dirty_.exchange(false, std::memory_order_acq_rel)) render_locked();
        copy_latest(out.table);
    } else if (dirty_.load(std::memory_order_relaxed)) {
        render_pending();
    }
    fill_wavetable_snapshot(*this, ctl_.display_pos, ctl_.wt_pos.load(std::memory_order_relaxed), ctl_.pos_mod.get_target(), out);
}

int TovraWavetableOsc::export_wavetable_wav(const char* path) {
    if (!path || !*path) return 0;
    thread_local std::vector<float> copy;
    copy.resize(wt::kTableSize);
    {
        // The lock covers only the render and the copy; the slow file writes work on the private
        // copy.
        std::lock_guard<std::mutex> l(render_mutex_);
        while (dirty_.exchange(false, std::memory_order_acq_rel)) render_locked();
        copy_latest(copy.data());
    }
    const std::string target(path);
    std::string temp;
    const int fd = open_temporary(target, temp);
    if (fd < 0) return 0;
    uint8_t header[44];
    wav_header(header);
    bool ok = write_all(fd, header, sizeof header);
    uint8_t bytes[wt::kFrameSize * 2];
    for (int f = 0; ok && f < wt::kFrameCount; ++f) {
        const float* frame = copy.data() + static_cast<size_t>(f) * wt::kFrameSize;
        for (int i = 0; i < wt::kFrameSize; ++i) {
            const uint16_t s = static_cast<uint16_t>(wavetable_pcm16(frame[i]));
            bytes[2 * i] = static_cast<uint8_t>(s);
            bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
        }
        ok = write_all(fd, bytes, sizeof bytes);
    }
    // The data is flushed before the rename, so the target name does not point to unwritten
    // contents. The close stands first in its expression, so it runs after a failure too.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // The target is replaced only by a complete file.
    if (ok && std::rename(temp.c_str(), target.c_str()) == 0) return 1;
    ::unlink(temp.c_str());
    return 0;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(TovraWavetableOsc) { return new TovraWavetableOsc(); }
