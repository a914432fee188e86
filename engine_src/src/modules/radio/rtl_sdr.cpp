/*
 * Holds a radio's settings, audio path and spectrum while a worker thread does the receiving.
 * Parameters go into atomics, and settings_dirty_ tells the worker to pass tuner settings on. The
 * worker side fills ring_, which process() empties on the render thread; powered_ is the shared
 * switch that start_worker() raises and that ends the worker's loops once cleared.
 * fetch_spectrum() stands apart from that path: it reads the iq_ snapshot with buffers built on
 * first use under spectrum_mutex_.
 */
#include "modules/radio/rtl_sdr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/sanitize.h"
#include "modules/radio/rtl_worker.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kFloorDb = -100.0f;

uint8_t flag_of(float v) { return v >= 0.5f ? 1 : 0; }

void fill_hann(float* w, int n) {
    for (int i = 0; i < n; ++i)
        w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * i / (n - 1))));
}

}  // namespace

RtlSdr::RtlSdr() { type_id = 901; }

// The worker holds a pointer to this object, so it must be joined before the members go. The
// second join covers a worker that cleared powered_ itself through fail(), or was switched off by
// panic(): the exchange then finds 0, yet the thread is still joinable.
RtlSdr::~RtlSdr() {
    if (powered_.exchange(0, std::memory_order_acq_rel)) {
        if (worker_.joinable()) worker_.join();
        connected_.store(0, std::memory_order_release);
    }
    if (worker_.joinable()) worker_.join();
    destroy_fft_();
}

uint32_t RtlSdr::frequency_from_param(float value) {
    if (!(value > 0.0f)) return 0;  // NaN and negative values too
    // 4294967295 has no exact float and rounds to 2^32, so this catches the values the cast could
    // not hold. The largest float below that, 4294967040, still fits.
    if (value >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

void RtlSdr::set_param(int index, float value) {
    // kCenterFreq passes here because frequency_from_param() gives each non-finite value a defined
    // result: 0 for NaN and minus infinity, UINT32_MAX for plus infinity.
    if (!std::isfinite(value) && index != kCenterFreq) return;
    switch (index) {
        case kDevice:
            device_.store(saturate_int(value, INT32_MIN, INT32_MAX), std::memory_order_relaxed);
            break;
        case kGain:
            gain_.store(value, std::memory_order_relaxed);
            // The flag is set after the value and with release, so a worker that takes it with
            // acquire also sees the new value.
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kTunerAgc:
            tuner_agc_.store(flag_of(value), std::memory_order_relaxed);
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kDirectSampling:
            direct_sampling_.store(flag_of(value), std::memory_order_relaxed);
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kCenterFreq:
            center_freq_.store(frequency_from_param(value), std::memory_order_relaxed);
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kRadioMode:
            mode_.store(saturate_int(value, INT32_MIN, INT32_MAX), std::memory_order_relaxed);
            break;
        case kSquelch:
            squelch_.store(value, std::memory_order_relaxed);
            break;
        case kDeemphasis:
            deemphasis_.store(saturate_int(static_cast<double>(value) + 0.5, INT32_MIN, INT32_MAX),
                              std::memory_order_relaxed);
            deemphasis_dirty_.store(true, std::memory_order_release);
            break;
        case kBiasT:
            bias_t_.store(flag_of(value), std::memory_order_relaxed);
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kRtlAgc:
            rtl_agc_.store(flag_of(value), std::memory_order_relaxed);
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kPpm:
            ppm_.store(saturate_int(value, INT32_MIN, INT32_MAX), std::memory_order_relaxed);
            settings_dirty_.store(true, std::memory_order_release);
            break;
        case kAmBw:
        case kUsbBw:
        case kLsbBw:
        case kCwBw: {
            std::atomic<float>* bw[] = {&am_bw_, &usb_bw_, &lsb_bw_, &cw_bw_};
            bw[index - kAmBw]->store(value, std::memory_order_relaxed);
            filters_dirty_.store(true, std::memory_order_release);
            break;
        }
        default:
            break;
    }
}

void RtlSdr::set_param_string(int index, const char* text) {
    if (index != 0) return;
    std::lock_guard<std::mutex> lock(path_mutex_);
    path_ = text ? text : "";
}

std::string RtlSdr::app_path() const {
    std::lock_guard<std::mutex> lock(path_mutex_);
    return path_;
}

void RtlSdr::process(int frames, float sample_rate) {
    engine_rate_.store(sample_rate, std::memory_order_relaxed);
    frames = std::clamp(frames, 0, kMaxFrames);
    // Outlets the node does not have take the samples into scratch rows.
    float* left = out_buffers && num_outputs > kOutL ? out(kOutL, 0) : discard_[0];
    float* right = out_buffers && num_outputs > kOutR ? out(kOutR, 0) : discard_[1];
    if (out_buffers && num_outputs > kOutRf) std::memset(out(kOutRf, 0), 0, sizeof(float) * static_cast<size_t>(frames));
    RadioAudioRing& ring = ring_;
    const uint32_t mask = RadioAudioRing::kSize - 1;
    uint32_t r = ring.read.load(std::memory_order_relaxed);
    const uint32_t w = ring.write.load(std::memory_order_acquire);
    if (drain_.take()) r = w;
    int f = 0;
    if (powered_.load(std::memory_order_acquire)) {
        if (!stereo_.load(std::memory_order_acquire)) {
            for (; f < frames && r != w; ++f) {
                left[f] = right[f] = ring.slots[r];
                r = (r + 1) & mask;
            }
        } else {
            // The worker starts every pair at an even slot.
            if ((r & 1u) && r != w) r = (r + 1) & mask;
            // A pair is taken only when both slots are filled: with w - r = 1 the loop stops and
            // the single sample waits for a later block.
            for (; f < frames && ((w - r) & mask) >= 2; ++f) {
                left[f] = ring.slots[r];
                right[f] = ring.slots[(r + 1) & mask];
                r = (r + 2) & mask;
            }
        }
    }
    for (; f < frames; ++f) left[f] = right[f] = 0.0f;
    ring.read.store(r, std::memory_order_release);
}

// Does not wait for the worker, which sees the cleared flag by itself. The thread stays joinable
// until the next start_worker() or the destructor, as stop_worker() now returns early.
void RtlSdr::panic() {
    powered_.store(0, std::memory_order_release);
    connected_.store(0, std::memory_order_release);
    drain_.raise();
}

void RtlSdr::start_worker() {
    std::lock_guard<std::mutex> lock(power_mutex_);
    if (powered_.load(std::memory_order_acquire)) return;
    // A worker that ended by itself must be joined before worker_ is assigned, since assigning
    // over a joinable std::thread terminates the program. It also has to be gone before powered_
    // is raised, or its fail() would switch the new power-on off again.
    if (worker_.joinable()) worker_.join();
    connected_.store(0, std::memory_order_release);
    settings_dirty_.store(true, std::memory_order_release);
    drain_.raise();
    powered_.store(1, std::memory_order_release);
    worker_ = std::thread(&RtlWorker::run, this);
}

void RtlSdr::stop_worker() {
    std::lock_guard<std::mutex> lock(power_mutex_);
    if (!powered_.exchange(0, std::memory_order_acq_rel)) return;
    if (worker_.joinable()) worker_.join();
    connected_.store(0, std::memory_order_release);
}

void RtlSdr::build_fft_() {
    if (fft_built_) return;
    fft_512_ = ComplexFft::get(512);
    fft_2048_ = ComplexFft::get(2048);
    window_512_.reset(new float[512]);
    window_2048_.reset(new float[2048]);
    fill_hann(window_512_.get(), 512);
    fill_hann(window_2048_.get(), 2048);
    fft_in_ = fft_alloc_complex(2048);
    fft_out_ = fft_alloc_complex(2048);
    fft_work_ = fft_alloc_complex(2048);
    smoothed_db_.reset(new float[1024]);
    std::fill(smoothed_db_.get(), smoothed_db_.get() + 1024, kFloorDb);
    fft_built_ = true;
}

void RtlSdr::destroy_fft_() {
    // The plans belong to the engine-wide cache; only this module's buffers go.
    fft_512_ = fft_2048_ = nullptr;
    window_512_.reset();
    window_2048_.reset();
    fft_in_.reset();
    fft_out_.reset();
    fft_work_.reset();
    smoothed_db_.reset();
    fft_built_ = false;
}

void RtlSdr::fetch_spectrum(float* out, int resolution) {
    if (!out) return;
    std::lock_guard<std::mutex> lock(spectrum_mutex_);
    build_fft_();
    const int n = resolution == 1 ? 2048 : 512;
    const ComplexFft* fft = n == 2048 ? fft_2048_ : fft_512_;
    const float* window = n == 2048 ? window_2048_.get() : window_512_.get();
    if (!fft || !window || !iq_.iq || !fft_in_ || !fft_out_ || !smoothed_db_) {
        std::fill(out, out + n / 2, kFloorDb);
        return;
    }
    const uint32_t mask = IqSnapshot::kSize - 1;
    const uint32_t end = iq_.write.load(std::memory_order_acquire);
    // Unsigned wrap and the mask give the position of the oldest of the n samples: end = 100 and n
    // = 512 give 7780.
    uint32_t at = (end - static_cast<uint32_t>(n)) & mask;
    fftwf_complex* in = fft_in_.get();
    for (int i = 0; i < n; ++i) {
        in[i][0] = iq_.i(at) * window[i];
        in[i][1] = iq_.q(at) * window[i];
        at = (at + 1) & mask;
    }
    fft->forward(in, fft_out_.get());
    const fftwf_complex* spectrum = fft_out_.get();
    // A Hann window averages one half, so a full-scale tone reaches about n / 2 in its bin; 2 / n
    // brings that to 1, or 0 dB.
    const float scale = 2.0f / static_cast<float>(n);
    float* stored = smoothed_db_.get();
    for (int j = 0; j < n / 2; ++j) {
        // Only the middle half of the band is kept, with the tuned frequency at j = n / 4. For n =
        // 512, j = 0 reads bin 384 on the negative side, j = 128 reads bin 0 and j = 255 reads bin
        // 127.
        int k = j - n / 4;
        if (k < 0) k += n;
        const float mag = std::hypot(spectrum[k][0], spectrum[k][1]);
        const float db = std::clamp(20.0f * std::log10(scale * mag + 1e-5f), kFloorDb, 0.0f);
        // Peaks rise at once and fall by a fifth of the gap per call: from -20 towards -100 dB the
        // next value is -36.
        if (db > stored[j]) stored[j] = db;
        else stored[j] += 0.2f * (db - stored[j]);
        out[j] = stored[j];
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(RtlSdr) { return new tovra::RtlSdr(); }
