/*
 * Feeds several displays from one input. On the render thread process() takes pending resets, sums
 * the voices of the block and then, by display mode, tracks a pitch, measures levels or writes
 * samples into rings. On the application thread the fetch functions copy those rings while writing
 * goes on, and use counters published by record() and reset_all() to tell whether a copy was
 * overtaken. The spectrum is worked out inside the query, so its cost and its smoothing follow the
 * polling and not the audio. Settings, levels and reset requests cross between the threads as
 * atomics or request flags, without a lock on the render side.
 */
#include "modules/displays/spectrum_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/param_values.h"
#include "dsp/sanitize.h"
#include "module.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kFloorDb = -100.0f;
// A trigger needs one sample below this level and the very next at zero or above, so noise of a
// few thousandths around zero starts no sweep: -0.003 followed by 0.001 is ignored.
constexpr float kTriggerHysteresis = -0.005f;
// Samples that must follow a crossing before record() publishes it, so a published trigger has
// that much waveform recorded after it.
constexpr int kTriggerLead = 2048;
// Masking equals modulo only because kRing is a power of two; a ring size that is not would break
// the index arithmetic in this file.
constexpr int kRingMask = SpectrumAnalyzer::kRing - 1;

std::unique_ptr<float[]> zeroed(size_t n) { return std::unique_ptr<float[]>(new float[n]()); }

// Symmetric form: dividing by n - 1 makes the first and last points zero, so n must be at least 2.
std::unique_ptr<float[]> hann(int n) {
    std::unique_ptr<float[]> w(new float[static_cast<size_t>(n)]);
    for (int i = 0; i < n; ++i)
        w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * i / (n - 1))));
    return w;
}

// Raises a shared peak the query takes by exchange; never lowers it.
void raise_peak(std::atomic<float>& peak, float v) {
    float cur = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends as soon as the stored peak is at least v. If
    // read_meters() swaps in 0 meanwhile, the retry compares with 0 and the peak of this block is
    // still kept.
    while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// dB of one bin folded into its smoothed state: rises at once, falls gently.
inline float smooth_db(float& state, float magnitude, float scale) {
    // The offset keeps the logarithm finite: silence gives 20 * log10(1e-5) = -100 dB, which is
    // exactly kFloorDb.
    float db = 20.0f * std::log10(magnitude * scale + 1e-5f);
    db = std::clamp(finite_or_zero(db), kFloorDb, 0.0f);
    // The fall is per call, not per second. From 0 dB with silent input the state goes to -20,
    // then to -36, so faster polling makes the display drop faster.
    state = db > state ? db : state + 0.2f * (db - state);
    return state;
}

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer()
    : sum_l_(zeroed(kMaxFrames)),
      sum_r_(zeroed(kMaxFrames)),
      ring_l_(zeroed(kRing)),
      ring_r_(zeroed(kRing)),
      scope_l_(zeroed(kRing)),
      scope_r_(zeroed(kRing)),
      fft_small_(RealFft::get(512)),
      fft_large_(RealFft::get(kMaxFft)),
      window_small_(hann(512)),
      window_large_(hann(kMaxFft)),
      work_l_(fft_alloc_real(kMaxFft)),
      work_r_(fft_alloc_real(kMaxFft)),
      spectrum_(fft_alloc_complex(kMaxFft / 2 + 1)),
      smoothed_l_(new float[kMaxFft]),
      smoothed_r_(new float[kMaxFft]),
      scope_stage_(zeroed(size_t{4} * kRing)) {
    type_id = 406;
    is_passive = true;
    voice_sink = true;
    // These arrays come from new without initialisation; starting at the floor lets the first
    // query rise straight to the measured level.
    std::fill_n(smoothed_l_.get(), kMaxFft, kFloorDb);
    std::fill_n(smoothed_r_.get(), kMaxFft, kFloorDb);
    for (int c = 0; c < 2; ++c) {
        vu_peak_[c].store(0.0f);
        vu_rms_[c].store(0.0f);
        reduce_peak_[c].store(0.0f);
    }
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

// Non-finite values are dropped before the switch, because several cases convert the value to an
// integer.
void SpectrumAnalyzer::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    switch (index) {
    case kPower: power_.set(value); break;
    case kFreeze: freeze_.store(value, std::memory_order_relaxed); break;
    case kQuality: quality_.store(param_truncate(value), std::memory_order_relaxed); break;
    case kSize: size_.store(param_truncate(value), std::memory_order_relaxed); break;
    // Adding one half before truncating rounds to the nearest mode, so 2.6 selects 3; the clamp
    // holds the result within the Display values.
    case kDisplay: display_.store(std::clamp(param_truncate(value + 0.5f), 0, 5), std::memory_order_relaxed); break;
    case kTunerMode: {
        const int m = value >= 0.5f ? 1 : 0;
        // The exchange returns the former mode, so sending the same value again keeps the reading.
        // The published frequency is cleared at once, while the detectors, whose state process()
        // uses without a lock, wait for the next block.
        if (tuner_mode_.exchange(m, std::memory_order_relaxed) != m) {
            frequency_.store(0.0f, std::memory_order_release);
            tuner_reset_.raise();
        }
        break;
    }
    case kStereo: {
        const int m = value >= 0.5f ? 1 : 0;
        // The right ring is written only in stereo. Without this reset, switching back to stereo
        // would pair new left samples with right samples of an earlier spell.
        if (stereo_.exchange(m, std::memory_order_relaxed) != m) reset_.raise();
        break;
    }
    default: break;
    }
}

void SpectrumAnalyzer::panic() { reset_.raise(); }

void SpectrumAnalyzer::reset_tuner() {
    fast_.reset();
    yin_.reset();
    frequency_.store(0.0f, std::memory_order_release);
}

void SpectrumAnalyzer::reset_all() {
    // The count moves a whole ring first, so a window copied while the ring
    // is zeroed is seen as overwritten.
    written_ += kRing;
    // Moving by exactly one ring leaves written_ & kRingMask unchanged, yet exceeds the slack that
    // copy_window() accepts.
    published_count_.store(written_, std::memory_order_release);
    scope_sequence_.fetch_add(1, std::memory_order_release);
    // Pairs with the acquire fences of the readers: whoever picks up one of the zeros below also
    // sees the moved count and sequence.
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < kRing; ++i) {
        ring_put(&ring_l_[i], 0.0f);
        ring_put(&ring_r_[i], 0.0f);
        ring_put(&scope_l_[i], 0.0f);
        ring_put(&scope_r_[i], 0.0f);
    }
    // The smoothed spectrum belongs to the query side, so it is not touched here; fetch_spectrum()
    // refills it when it notices the new generation.
    reset_generation_.fetch_add(1, std::memory_order_release);
    scope_write_ = scope_trigger_ = countdown_ = 0;
    pending_ = -1;
    previous_sample_ = 0.0f;
    published_scope_.store(0, std::memory_order_release);
    scope_sequence_.fetch_add(1, std::memory_order_release);
    for (int c = 0; c < 2; ++c) {
        vu_peak_[c].store(0.0f, std::memory_order_release);
        vu_rms_[c].store(0.0f, std::memory_order_release);
        reduce_peak_[c].store(0.0f, std::memory_order_release);
        mean_square_[c] = 0.0f;
    }
    reset_tuner();
}

void SpectrumAnalyzer::gather(int frames, int voices) {
    sum_voices(*this, 0, voices, frames, sum_l_.get());
    if (stereo()) sum_voices(*this, 1, voices, frames, sum_r_.get());
}

// Dividing by the voice count gives the average of the voices: four voices at 0.5 sum to 2.0 and
// read 0.5. The peak is held across blocks until read_meters() takes it.
void SpectrumAnalyzer::meter_reduce(int frames, int voices) {
    const float g = 1.0f / static_cast<float>(std::max(voices, 1));
    const int sides = stereo() ? 2 : 1;
    for (int c = 0; c < sides; ++c) {
        const float* s = c == 0 ? sum_l_.get() : sum_r_.get();
        float peak = 0.0f;
        for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(g * s[i]));
        raise_peak(reduce_peak_[c], finite_or_zero(peak));
    }
}

void SpectrumAnalyzer::meter_vu(int frames, int voices, float sr) {
    // Scaling by the square root of the count keeps the level of unrelated voices about constant
    // as their number changes.
    const float g = 1.0f / std::sqrt(static_cast<float>(std::max(voices, 1)));
    // Deriving the factor from the block length gives a 0.3 second time constant whatever the
    // block size: 480 frames at 48000 give about 0.033.
    const float k = 1.0f - std::exp(-static_cast<float>(frames) / (0.3f * sr));
    const int sides = stereo() ? 2 : 1;
    for (int c = 0; c < sides; ++c) {
        const float* s = c == 0 ? sum_l_.get() : sum_r_.get();
        float peak = 0.0f, squares = 0.0f;
        for (int i = 0; i < frames; ++i) {
            const float x = g * s[i];
            peak = std::max(peak, std::fabs(x));
            squares += x * x;
        }
        // Plain load and store are enough, since while running only the render thread writes the
        // VU levels. The peak jumps up at once and closes k of the gap on the way down.
        const float old = vu_peak_[c].load(std::memory_order_relaxed);
        const float vp = peak > old ? peak : old + k * (peak - old);
        float& ms = mean_square_[c];
        ms = finite_or_zero(ms + k * (squares / static_cast<float>(frames) - ms));
        publish(vu_peak_[c], finite_or_zero(vp));
        publish(vu_rms_[c], std::sqrt(ms));
    }
}

void SpectrumAnalyzer::record(int frames, int voices, bool scope) {
    const float g = 1.0f / std::sqrt(static_cast<float>(std::max(voices, 1)));
    const bool two = stereo();
    for (int i = 0; i < frames; ++i) {
        const float l = finite_or_zero(g * sum_l_[i]);
        const float r = two ? finite_or_zero(g * sum_r_[i]) : 0.0f;
        const int at = static_cast<int>(written_ & kRingMask);
        ring_put(&ring_l_[at], l);
        if (two) ring_put(&ring_r_[at], r);
        ++written_;
        if (!scope) continue;
        ring_put(&scope_l_[scope_write_], l);
        if (two) ring_put(&scope_r_[scope_write_], r);
        // While the countdown runs no other crossing is looked for. A crossing at index 100
        // becomes the trigger when the sample at index 2148 is written, and until then the former
        // trigger stays published.
        if (countdown_ > 0) {
            if (--countdown_ == 0 && pending_ >= 0) {
                scope_trigger_ = pending_;
                pending_ = -1;
            }
        } else if (previous_sample_ < kTriggerHysteresis && l >= 0.0f) {
            pending_ = scope_write_;
            countdown_ = kTriggerLead;
        }
        previous_sample_ = l;
        scope_write_ = (scope_write_ + 1) & kRingMask;
    }
    published_count_.store(written_, std::memory_order_release);
    if (scope) {
        // One atomic holds both numbers so that a reader cannot pair the write index of one block
        // with the trigger of another. Both stay below 8192, so each fits its 16 bits and the
        // shifted value fits an int.
        published_scope_.store(scope_write_ << 16 | scope_trigger_, std::memory_order_release);
        scope_sequence_.fetch_add(1, std::memory_order_release);
    }
    // Writes of the next block stay after this publication for any reader
    // that sees one of them.
    std::atomic_thread_fence(std::memory_order_release);
}

void SpectrumAnalyzer::tuner(int frames, int voices, float sr) {
    if (voices < 1) return;
    if (!sum_voices<Voices::kMarked>(*this, 0, voices, frames, sum_l_.get())) return;  // no signal: the reading stays
    const float g = 1.0f / std::sqrt(static_cast<float>(voices));
    for (int i = 0; i < frames; ++i) sum_l_[i] = finite_or_zero(g * sum_l_[i]);
    float f = frequency_.load(std::memory_order_relaxed);
    // The detector gets the last reading in f and reports whether it wrote a new one; otherwise
    // the published frequency stands.
    const bool wrote = tuner_mode_.load(std::memory_order_relaxed) == 1 ? yin_.run(sum_l_.get(), frames, sr, f)
                                                                         : fast_.run(sum_l_.get(), frames, sr, f);
    if (wrote) frequency_.store(f, std::memory_order_release);
}

void SpectrumAnalyzer::process(int frames, float sample_rate) {
    frames = clamp_block_frames(frames);
    // Resets are taken ahead of the power and freeze checks, so a panic also clears a display that
    // is off or frozen.
    if (reset_.take()) reset_all();
    if (tuner_reset_.take()) reset_tuner();
    if (!power_.on([this] { reset_all(); })) return;
    if (freeze_.load(std::memory_order_relaxed) >= 0.5f) return;
    if (frames < 1 || !(sample_rate > 0.0f)) return;
    const int voices = Module::polyphony();
    const int display = display_.load(std::memory_order_relaxed);
    // The tuner makes its own sum and leaves before gather(), so the rings and meters do not
    // advance in this mode.
    if (display == kTuner) {
        tuner(frames, voices, sample_rate);
        return;
    }
    gather(frames, voices);
    switch (display) {
    case kMeterReduce: meter_reduce(frames, voices); break;
    case kMeterVu: meter_vu(frames, voices, sample_rate); break;
    default: record(frames, voices, display == kOscilloscope); break;
    }
}

// Application thread.

bool SpectrumAnalyzer::copy_window(int n, float* left, float* right) const {
    n = std::clamp(n, 0, kMaxFft);
    // The published count lags the writer by the block in progress (up to
    // kMaxFrames), so the window is whole only while the count moved less
    // than the ring minus the window minus that block.
    const uint64_t slack = static_cast<uint64_t>(kRing - n - kMaxFrames);
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        const uint64_t c1 = published_count_.load(std::memory_order_acquire);
        // With fewer than n samples written this wraps below zero, which the mask turns into a
        // valid index: count 100 and n 2048 start at slot 6244, still zero from construction.
        const uint64_t start = c1 - static_cast<uint64_t>(n);
        for (int i = 0; i < n; ++i) {
            const int at = static_cast<int>((start + static_cast<uint64_t>(i)) & kRingMask);
            left[i] = ring_get(&ring_l_[at]);
            if (right) right[i] = ring_get(&ring_r_[at]);
        }
        // Keeps the sample reads ahead of the second load of the count; without it the check could
        // pass on samples that were already overwritten.
        std::atomic_thread_fence(std::memory_order_acquire);
        const uint64_t c2 = published_count_.load(std::memory_order_relaxed);
        if (c2 - c1 < slack) return true;
    }
    return false;
}

void SpectrumAnalyzer::fetch_spectrum(float* left, float* right, int quality) {
    if (!left) return;
    std::lock_guard<std::mutex> lock(spectrum_mutex_);
    const uint32_t gen = reset_generation_.load(std::memory_order_acquire);
    if (gen != seen_generation_) {
        std::fill_n(smoothed_l_.get(), kMaxFft, kFloorDb);
        std::fill_n(smoothed_r_.get(), kMaxFft, kFloorDb);
        seen_generation_ = gen;
    }
    const bool hd = quality == 1;
    const int n = hd ? kMaxFft : 512;
    const int bins = n / 2;
    const RealFft* fft = hd ? fft_large_ : fft_small_;
    const float* window = hd ? window_large_.get() : window_small_.get();
    const bool want_right = right && stereo();
    if (fft && copy_window(n, work_l_.get(), want_right ? work_r_.get() : nullptr)) {
        const float scale = 2.0f / static_cast<float>(n);
        for (int side = 0; side < (want_right ? 2 : 1); ++side) {
            float* work = side == 0 ? work_l_.get() : work_r_.get();
            for (int i = 0; i < n; ++i) work[i] *= window[i];
            fft->forward(work, spectrum_.get());
            float* state = side == 0 ? smoothed_l_.get() : smoothed_r_.get();
            const fftwf_complex* s = spectrum_.get();
            // Bin 0 of a real signal has no imaginary part, so its magnitude is the absolute
            // value. The loop below stops before bin n / 2, which the transform also yields but
            // the display does not use.
            smooth_db(state[0], std::fabs(s[0][0]), scale);
            for (int k = 1; k < bins; ++k) smooth_db(state[k], std::sqrt(s[k][0] * s[k][0] + s[k][1] * s[k][1]), scale);
        }
    }
    // A window that could not be copied whole leaves the previous result.
    std::copy_n(smoothed_l_.get(), bins, left);
    if (want_right) std::copy_n(smoothed_r_.get(), bins, right);
}

void SpectrumAnalyzer::fetch_scope(float* left, float* right, int* index, int* trigger) const {
    if (!left || !index || !trigger) return;
    std::lock_guard<std::mutex> lock(scope_mutex_);
    const bool two = stereo();
    // Copies go into the slot that does not hold the good copy, so failed attempts never damage
    // the result delivered below.
    float* stage = scope_stage_.get() + static_cast<size_t>(1 - scope_good_) * 2 * kRing;
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        const uint32_t s1 = scope_sequence_.load(std::memory_order_acquire);
        const int published = published_scope_.load(std::memory_order_acquire);
        ring_copy(stage, scope_l_.get(), kRing);
        if (two) ring_copy(stage + kRing, scope_r_.get(), kRing);
        const int i = published >> 16, t = published & 0xFFFF;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (scope_sequence_.load(std::memory_order_relaxed) == s1) {
            // The slots change roles only after the sequence held still; when the attempts run
            // out, the previous samples go out with their own index and trigger.
            scope_good_ = 1 - scope_good_;
            scope_good_index_ = i;
            scope_good_trigger_ = t;
            break;
        }
    }
    const float* good = scope_stage_.get() + static_cast<size_t>(scope_good_) * 2 * kRing;
    std::memcpy(left, good, sizeof(float) * kRing);
    if (two && right) std::memcpy(right, good + kRing, sizeof(float) * kRing);
    *index = scope_good_index_;
    *trigger = scope_good_trigger_;
}

void SpectrumAnalyzer::read_meters(float* peak_left, float* peak_right, float* rms_left, float* rms_right) {
    const bool two = stereo();
    if (display_.load(std::memory_order_relaxed) == kMeterReduce) {
        // Taking the peak by exchange means each read reports the highest level since the last
        // one, so two pollers would split the peaks between them. Peak and RMS outputs receive the
        // same number here.
        const float l = reduce_peak_[0].exchange(0.0f, std::memory_order_acq_rel);
        if (peak_left) *peak_left = l;
        if (rms_left) *rms_left = l;
        if (!two) return;
        const float r = reduce_peak_[1].exchange(0.0f, std::memory_order_acq_rel);
        if (peak_right) *peak_right = r;
        if (rms_right) *rms_right = r;
        return;
    }
    if (peak_left) *peak_left = vu_peak_[0].load(std::memory_order_acquire);
    if (rms_left) *rms_left = vu_rms_[0].load(std::memory_order_acquire);
    // In mono the right outputs are not written, so the caller must give them a value beforehand.
    if (!two) return;
    if (peak_right) *peak_right = vu_peak_[1].load(std::memory_order_acquire);
    if (rms_right) *rms_right = vu_rms_[1].load(std::memory_order_acquire);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(SpectrumAnalyzer) { return new SpectrumAnalyzer(); }
