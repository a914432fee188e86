/*
 * Runs an internet stream as a stereo source. start_worker() launches a network thread and
 * decode_loop() on one shared StreamState: bytes cross the mutex-guarded handoff, decoded frames
 * cross the lock-free ring, and process() pops them a block at a time once enough are waiting.
 * Clearing the running flag ends the decode loop and makes process() output silence. Stopping
 * joins the threads, so power changes do that work after the graph lock has been released.
 */
#include "modules/stream/audio_stream_in.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine_globals.h"
#include "engine_graph.h"
#include "modules/stream/stream_decoder.h"
#include "node_factory.h"
#include "queries/module_queries.h"
#include "reaper.h"
#include "spinlock.h"
#include "tovra_api.h"

namespace tovra {

namespace {

constexpr int kTypeId = 900;
constexpr std::chrono::milliseconds kDecodeWait{100};
constexpr std::chrono::milliseconds kRingFullSleep{10};
constexpr double kSlowSourceWarnSeconds = 3.0;

// Decode thread: the resampler's frames go into the ring, waiting in 10 ms
// steps while it is full; a frame is dropped once the module stops.
bool ring_sink(void* context, float left, float right) {
    auto* s = static_cast<StreamState*>(context);
    while (!s->ring.push(left, right)) {
        // Tested only when the ring is full, so a stop never leaves the decode thread waiting for
        // a reader that has gone quiet.
        if (!s->is_running()) return false;
        std::this_thread::sleep_for(kRingFullSleep);
    }
    return true;
}

// Decode thread: after every second, how far the source has fallen behind
// real time; one warning once the deficit reaches 3 s.
class RealTimeCheck {
public:
    void start() { mark_ = std::chrono::steady_clock::now(); }

    // Adds elapsed seconds minus the seconds of source audio decoded in them. For example, 33075
    // frames at 44100 Hz in 1000 ms add 0.25, and twelve such seconds in a row reach the 3.0 that
    // warns.
    void update(StreamDecoder& decoder, const PcmRing& ring) {
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - mark_).count();
        if (ms < 1000) return;
        const uint64_t frames = decoder.take_decoded_frames();
        if (decoder.source_rate() > 0) {
            // With this much queued, ring_sink() may be what holds the decoder back, so a low
            // frame count says nothing about the source.
            if (ring.count() > kRingNearlyFull) {
                deficit_ = 0.0;
            } else {
                deficit_ += static_cast<double>(ms) / 1000.0 -
                            static_cast<double>(frames) / static_cast<double>(decoder.source_rate());
                // A burst faster than real time pays off the deficit but earns no credit against
                // later shortfalls.
                deficit_ = std::max(deficit_, 0.0);
                if (deficit_ >= kSlowSourceWarnSeconds && !warned_) {
                    warned_ = true;
                    engine_log(
                        "Audio Stream In: source is delivering below real-time; playback will stutter (a larger "
                        "buffer cannot fix a slow source).",
                        2);
                }
            }
        }
        mark_ = now;
    }

private:
    std::chrono::steady_clock::time_point mark_;
    double deficit_ = 0.0;
    bool warned_ = false;
};

}  // namespace

// The shared pointer is held by value so that the state outlives a module whose destructor
// detached this thread. Reaching the end of the stream leaves running set, so process() can still
// play what the ring holds.
void decode_loop(std::shared_ptr<StreamState> state) {
    StreamState& s = *state;
    StreamHandoff& h = s.handoff;
    StreamDecoder decoder(s.engine_rate.load(std::memory_order_relaxed), &ring_sink, &s);
    RealTimeCheck check;
    check.start();
    bool end_seen = false;
    while (!end_seen && s.is_running()) {
        bool end_now = false;
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            // The timeout keeps the real-time check going when no bytes arrive, and bounds the
            // delay if stop(), which notifies without taking the mutex, does so just before the
            // wait begins.
            h.cv.wait_for(lock, kDecodeWait, [&] { return !h.bytes.empty() || h.end_of_stream || !s.is_running(); });
            decoder.append(h.bytes.data(), h.bytes.size());
            h.bytes.clear();
            // Read under the same lock as the bytes, so the final bytes are decoded before the
            // loop ends.
            end_now = h.end_of_stream;
        }
        // Wakes a network thread paused for room.
        h.cv.notify_one();
        if (!s.is_running()) break;
        check.update(decoder, s.ring);
        if (decoder.decode() != StreamDecoder::Result::kNeedMore) {
            // Unsupported or undecodable: the module switches off, which also
            // ends the download.
            s.stop();
            break;
        }
        end_seen = end_now;
    }
}

AudioStreamIn::AudioStreamIn() : state_(std::make_shared<StreamState>()) {
    type_id = kTypeId;
    is_poly = false;
    is_anchor = true;
}

AudioStreamIn::~AudioStreamIn() {
    state_->stop();
    // The render thread never waits for a network call: the threads end by
    // themselves and the last of them releases the shared state.
    if (std::this_thread::get_id() == render_thread_.load(std::memory_order_relaxed)) {
        if (network_thread_.joinable()) network_thread_.detach();
        if (decode_thread_.joinable()) decode_thread_.detach();
    } else {
        join_workers();
    }
    playing_.store(false, std::memory_order_release);
}

// Two seconds of frames within fixed bounds: 96000 at 48 kHz, while 96 kHz would give 192000 and
// is cut to 131072. The upper bound has to stay below the ring's capacity, or the fill level could
// never reach the target.
int AudioStreamIn::prefill_target(float sr) {
    const double frames = std::floor(2.0 * static_cast<double>(sr));
    return static_cast<int>(std::clamp(frames, 4096.0, 131072.0));
}

// Eight seconds of frames, 384000 at 48 kHz; the upper bound keeps the cast to int in range.
int AudioStreamIn::prefill_limit(float sr) {
    return static_cast<int>(std::clamp(std::floor(8.0 * static_cast<double>(sr)), 0.0, 2147483647.0));
}

// The upper half is exponential, since 24 dB / 20 = 1.2: 0.5 gives +12 dB, about 3.98. The lower
// half is linear: -0.25 gives 0.75. Both meet at 1 for g = 0. Values under -1 would invert the
// signal, which the clamp in set_param() prevents.
float AudioStreamIn::gain_factor(float g) {
    if (g >= 0.0f) return std::pow(10.0f, 1.2f * g);
    return g + 1.0f;
}

// Render thread only, because draining moves the ring's read index.
void AudioStreamIn::reset_playback() {
    state_->ring.drain();
    playing_.store(false, std::memory_order_release);
    prefill_counter_ = 0;
}

void AudioStreamIn::process(int frames, float sample_rate) {
    render_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    state_->engine_rate.store(sample_rate, std::memory_order_relaxed);
    float* left = out(0, 0);
    float* right = out(1, 0);
    const size_t block = static_cast<size_t>(frames);
    if (panic_request_.take()) {
        reset_playback();
        gain_.snap();
    }
    // Draining on each stopped block also discards frames the decode thread pushed while winding
    // down, so they are not heard after the next start.
    if (!state_->is_running()) {
        reset_playback();
        std::memset(left, 0, block * sizeof(float));
        std::memset(right, 0, block * sizeof(float));
        return;
    }
    if (!playing_.load(std::memory_order_relaxed)) {
        prefill_counter_ += frames;
        // Silence lasts only while both the fill level and the waited time are short. At 48 kHz
        // with 512-frame blocks, the 750th block reaches 384000 and starts playback with whatever
        // is queued; an empty ring then falls into the underrun branch below.
        if (static_cast<int>(state_->ring.count()) < prefill_target(sample_rate) &&
            prefill_counter_ < prefill_limit(sample_rate)) {
            std::memset(left, 0, block * sizeof(float));
            std::memset(right, 0, block * sizeof(float));
            return;
        }
        playing_.store(true, std::memory_order_release);
        prefill_counter_ = 0;
    }
    const uint32_t n = state_->ring.pop_into(left, right, static_cast<uint32_t>(frames));
    if (gain_.settled()) {
        const float factor = gain_factor(gain_.current);
        if (factor != 1.0f)
            for (uint32_t i = 0; i < n; ++i) {
                left[i] *= factor;
                right[i] *= factor;
            }
    } else {
        gain_.prepare(sample_rate);
        for (uint32_t i = 0; i < n; ++i) {
            // Smoothing runs on the control value, and the curve is applied to each smoothed step.
            const float factor = gain_factor(gain_.advance());
            left[i] *= factor;
            right[i] *= factor;
        }
    }
    if (n < static_cast<uint32_t>(frames)) {
        // Underrun: silence to the end of the block and a new prefill.
        std::memset(left + n, 0, (block - n) * sizeof(float));
        std::memset(right + n, 0, (block - n) * sizeof(float));
        playing_.store(false, std::memory_order_release);
        prefill_counter_ = 0;
    }
}

// Gain only; power goes through engine_stream_set_power(). Non-finite values are ignored and leave
// the previous gain in place.
void AudioStreamIn::set_param(int index, float value) {
    if (index != kGain || !std::isfinite(value)) return;
    gain_.set(std::clamp(value, -1.0f, 1.0f));
}

// Only stores the address, with null stored as empty text; workers already running are not
// restarted here.
void AudioStreamIn::set_param_string(int index, const char* text) {
    if (index != kUrl) return;
    std::lock_guard<std::mutex> lock(state_->url_mutex);
    state_->url = text ? text : "";
}

void AudioStreamIn::panic() { panic_request_.raise(); }

void AudioStreamIn::on_will_remove() { state_->stop(); }

// Blocks until both threads end, so running must already be false. The joinable tests allow calls
// with no thread started.
void AudioStreamIn::join_workers() {
    if (network_thread_.joinable()) network_thread_.join();
    if (decode_thread_.joinable()) decode_thread_.join();
}

void AudioStreamIn::start_worker() {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    if (state_->is_running()) return;
    // Threads that ended on their own (a format error) are still joinable.
    join_workers();
    // With both old threads joined, the handoff can be reset. A leftover end flag would make the
    // new decode loop quit after one pass.
    playing_.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(state_->handoff.mutex);
        state_->handoff.bytes.clear();
        state_->handoff.end_of_stream = false;
    }
    // Must precede the thread launches: a decode loop that finds running false exits at once.
    state_->running.store(true, std::memory_order_release);
    decode_thread_ = std::thread(decode_loop, state_);
    network_thread_ = std::thread(network_loop, state_);
}

void AudioStreamIn::stop_worker() {
    std::lock_guard<std::mutex> guard(worker_mutex_);
    // Cleared before joining, since the workers would otherwise have no reason to end.
    state_->stop();
    join_workers();
    playing_.store(false, std::memory_order_release);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(AudioStreamIn) { return new tovra::AudioStreamIn(); }

using namespace tovra;

// The worker threads start or stop after the graph lock is released, with the
// module pinned so that an adoption meanwhile cannot free it.
TOVRA_API int engine_stream_set_power(int node_id, int on) {
    g_audio_mutex.lock();
    auto* m = dynamic_cast<AudioStreamIn*>(find_node_of_type(node_id, {kTypeId}));
    if (!m) {
        g_audio_mutex.unlock();
        return -1;
    }
    ModulePin pin;
    g_audio_mutex.unlock();
    if (on) m->start_worker();
    else m->stop_worker();
    return 0;
}

// Returns 1 only while frames are being played, so a stream still prefilling reports 0; -1 means
// no such module.
TOVRA_API int engine_get_stream_connected(int node_id) {
    SpinGuard g(g_audio_mutex);
    auto* m = dynamic_cast<AudioStreamIn*>(find_node_of_type(node_id, {kTypeId}));
    if (!m) return -1;
    return m->playing() ? 1 : 0;
}
