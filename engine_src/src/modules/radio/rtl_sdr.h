// RTL-SDR Radio: a receiver for an RTL2832U dongle served by the outside
// program rtl_tcp. A worker thread per powered module starts rtl_tcp,
// configures the tuner over its command protocol and demodulates the 8-bit
// I/Q stream into the audio ring, which the render thread copies to the two
// outlets; a snapshot of the raw I/Q feeds the RF spectrum of a display
// wired to the RF outlet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dsp/fft.h"
#include "module.h"
#include "reset_request.h"

namespace tovra {

constexpr int kRtlTcpPort = 1234;
constexpr uint32_t kRtlSampleRate = 2048000;

// Single producer (the worker), single consumer (the render thread).
struct RadioAudioRing {
    static constexpr uint32_t kSize = 524288;
    std::unique_ptr<float[]> slots{new float[kSize]()};
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> read{0};

    // Worker: slots that can still be written (one is always left free).
    uint32_t free_slots() const {
        return (read.load(std::memory_order_acquire) - write.load(std::memory_order_relaxed) - 1) & (kSize - 1);
    }
    // Worker: writes one sample and publishes it.
    void put(float x) {
        const uint32_t w = write.load(std::memory_order_relaxed);
        slots[w] = x;
        write.store((w + 1) & (kSize - 1), std::memory_order_release);
    }
};

// The last 8192 raw samples, for the spectrum (single producer). The reader
// takes no lock, so a spectrum may mix samples of two moments; each value is
// an atomic of its own so that such a read is still well defined.
struct IqSnapshot {
    static constexpr uint32_t kSize = 8192;
    std::unique_ptr<std::atomic<float>[]> iq{new std::atomic<float>[2 * kSize]()};
    std::atomic<uint32_t> write{0};

    void put(float i, float q) {
        const uint32_t w = write.load(std::memory_order_relaxed);
        iq[2 * w].store(i, std::memory_order_relaxed);
        iq[2 * w + 1].store(q, std::memory_order_relaxed);
        write.store((w + 1) & (kSize - 1), std::memory_order_release);
    }
    float i(uint32_t k) const { return iq[2 * k].load(std::memory_order_relaxed); }
    float q(uint32_t k) const { return iq[2 * k + 1].load(std::memory_order_relaxed); }
};

class RtlSdr final : public Module {
public:
    enum Param {
        kPower = 0,
        kDevice = 2,
        kGain = 3,
        kTunerAgc = 4,
        kDirectSampling = 5,
        kPreset = 6,
        kCenterFreq = 7,
        kTuneStep = 8,
        kRadioMode = 9,
        kSquelch = 10,
        kDeemphasis = 11,
        kBiasT = 12,
        kRtlAgc = 13,
        kPpm = 14,
        kAmBw = 15,
        kUsbBw = 16,
        kLsbBw = 17,
        kCwBw = 18,
    };
    enum Output { kOutL = 0, kOutR = 1, kOutRf = 2 };
    enum Mode { kNfm = 0, kWfm, kUsb, kLsb, kAm, kCw };

    RtlSdr();
    ~RtlSdr() override;

    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock; non-finite values are refused.
    void set_param(int index, float value) override;
    // Index 0 keeps the application's rtl_tcp path for the log only: the
    // program that runs is always the one the engine finds itself.
    void set_param_string(int index, const char* text) override;
    // Switches the radio off; the ring is drained at the next block.
    void panic() override;

    // Application thread, outside the graph lock (engine_rtl_set_power).
    void start_worker();
    void stop_worker();

    // Application thread: 1024 dB values for resolution 1, else 256.
    void fetch_spectrum(float* out, int resolution);

    bool powered() const { return powered_.load(std::memory_order_acquire) != 0; }
    bool connected() const { return connected_.load(std::memory_order_acquire) != 0; }
    uint32_t center_freq() const { return center_freq_.load(std::memory_order_relaxed); }
    float bandwidth() const { return bandwidth_.load(std::memory_order_relaxed); }
    bool stereo() const { return stereo_.load(std::memory_order_acquire) != 0; }
    std::string app_path() const;

    // The Center Freq value as the tuner takes it: saturated, NaN and
    // negative values giving 0.
    static uint32_t frequency_from_param(float value);

    // The rings and flags the worker and the demodulator share.
    RadioAudioRing& audio_ring() { return ring_; }
    IqSnapshot& iq_snapshot() { return iq_; }
    std::atomic<uint8_t>& powered_flag() { return powered_; }

private:
    friend class RtlWorker;
    friend class RtlDemod;

    void build_fft_();
    void destroy_fft_();

    // Settings: written under the graph lock, read by the worker.
    std::atomic<int32_t> device_{0};
    std::atomic<int32_t> mode_{kWfm};
    std::atomic<float> gain_{0.0f};
    std::atomic<uint8_t> tuner_agc_{0};
    std::atomic<uint8_t> direct_sampling_{0};
    std::atomic<float> squelch_{-100.0f};
    std::atomic<uint8_t> bias_t_{0};
    std::atomic<uint8_t> rtl_agc_{0};
    std::atomic<int32_t> ppm_{0};
    std::atomic<float> am_bw_{0.0f};
    std::atomic<float> usb_bw_{0.0f};
    std::atomic<float> lsb_bw_{0.0f};
    std::atomic<float> cw_bw_{0.0f};
    std::atomic<int32_t> deemphasis_{1};
    std::atomic<uint32_t> center_freq_{10000000};

    std::atomic<bool> settings_dirty_{true};
    std::atomic<bool> filters_dirty_{false};
    std::atomic<bool> deemphasis_dirty_{false};

    std::atomic<uint8_t> powered_{0};
    std::atomic<uint8_t> connected_{0};
    std::atomic<uint8_t> stereo_{0};
    std::atomic<float> bandwidth_{0.0f};
    std::atomic<float> engine_rate_{48000.0f};

    mutable std::mutex path_mutex_;
    std::string path_;

    std::mutex power_mutex_;  // start_worker / stop_worker
    std::thread worker_;

    float discard_[2][kMaxFrames] = {};
    RadioAudioRing ring_;
    IqSnapshot iq_;
    ResetRequest drain_;

    // Spectrum state, built by the first fetch_spectrum.
    std::mutex spectrum_mutex_;
    const ComplexFft* fft_512_ = nullptr;
    const ComplexFft* fft_2048_ = nullptr;
    std::unique_ptr<float[]> window_512_;
    std::unique_ptr<float[]> window_2048_;
    FftComplex fft_in_;
    FftComplex fft_out_;
    FftComplex fft_work_;
    std::unique_ptr<float[]> smoothed_db_;
    bool fft_built_ = false;
};

}  // namespace tovra
