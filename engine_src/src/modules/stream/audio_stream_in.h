// Audio Stream In: internet radio (HTTP or HTTPS, MP3 or Ogg Vorbis, direct
// or through .pls/.m3u/.m3u8 playlists) as a stereo source. While powered a
// network thread downloads the stream into a byte handoff and a decode thread
// turns it into frames at the engine rate in a lock-free ring; the render
// thread plays the ring after a prefill.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/stream/pcm_ring.h"
#include "reset_request.h"

namespace tovra {

// Compressed bytes from the network thread to the decode thread. One
// condition variable serves both directions (data queued, room made).
struct StreamHandoff {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> bytes;
    bool end_of_stream = false;

    // Every way out of the network thread ends here.
    void mark_end_of_stream() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            end_of_stream = true;
        }
        cv.notify_all();
    }
};

// What the module shares with its two worker threads. The threads hold it
// too, so a module destroyed on the render thread (which must not wait for
// them) leaves them a valid state to wind down on.
struct StreamState {
    StreamHandoff handoff;
    PcmRing ring;
    std::atomic<bool> running{false};
    std::atomic<float> engine_rate{48000.0f};
    std::mutex url_mutex;
    std::string url;

    bool is_running() const { return running.load(std::memory_order_acquire); }
    // Clears running and wakes every waiter of the handoff.
    void stop() {
        running.store(false, std::memory_order_release);
        handoff.cv.notify_all();
    }
};

// Limits of the download and playlist resolution.
constexpr size_t kHandoffPauseBytes = 262144;
constexpr size_t kHandoffCapBytes = 4194304;
constexpr size_t kPlaylistCapBytes = 262144;
constexpr int kMaxPlaylistLevels = 3;
// The decode thread warns of a slow source once the ring holds less than this.
constexpr uint32_t kRingNearlyFull = 235929;

void network_loop(std::shared_ptr<StreamState> state);
void decode_loop(std::shared_ptr<StreamState> state);

class AudioStreamIn : public Module {
public:
    enum Param { kPower = 0, kUrl = 1, kStatus = 2, kGain = 3 };

    AudioStreamIn();
    ~AudioStreamIn() override;

    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    void set_param_string(int index, const char* text) override;
    // A request the render thread carries out at its next block: the ring is
    // drained and a fresh prefill starts.
    void panic() override;
    // Render thread: tells both threads to wind down, without waiting.
    void on_will_remove() override;

    // Application thread, outside the graph lock. Starting while running does
    // nothing; stopping waits for both threads.
    void start_worker();
    void stop_worker();

    bool playing() const { return playing_.load(std::memory_order_acquire); }
    bool running() const { return state_->is_running(); }
    StreamState& state() { return *state_; }

    // Frames the render waits for before playing at sample rate sr, and the
    // longest it waits with fewer.
    static int prefill_target(float sr);
    static int prefill_limit(float sr);
    // The Gain control's linear factor: +24 dB at 1, 0 dB at 0, silence at -1.
    static float gain_factor(float g);

private:
    void join_workers();
    void reset_playback();

    std::shared_ptr<StreamState> state_;
    std::thread network_thread_;
    std::thread decode_thread_;
    std::mutex worker_mutex_;
    std::atomic<bool> playing_{false};
    std::atomic<std::thread::id> render_thread_{};
    ResetRequest panic_request_;
    int32_t prefill_counter_ = 0;
    SmoothedParameter gain_;
};

}  // namespace tovra
