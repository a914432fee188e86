// Audio Recording: a sink that records the sum of its inputs to WAV files.
// The render thread only copies frames into a lock-free ring and posts
// frame-stamped open and close commands; one writer thread per armed module
// writes the files (16-bit, 24-bit or 32-bit float, mono or stereo).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "module.h"

namespace tovra {

struct RecorderCore;

class AudioRecording : public Module {
public:
    enum Param { kChannels = 1, kMode = 2, kBitDepth = 3, kRecThresh = 4, kStopThresh = 5 };
    enum Mode { kAuto = 0, kManual = 1, kGate = 2 };
    enum State { kIdle = 0, kArmed = 1, kRecording = 2, kGateTail = 3 };
    // What get_state reports for an open take whose file could not be created.
    static constexpr int kStateFileError = 3;

    AudioRecording();
    ~AudioRecording() override;

    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Closes an open take at the start of the next block; an armed module stays armed.
    void panic() override;
    // Render thread, at adoption: the writer finishes the file and ends.
    void on_will_remove() override;

    // Application thread, outside the graph lock. disarm waits for the writer
    // to finish the file.
    void arm();
    void disarm();
    // Application thread. 0 when set, -3 while armed or recording, -4 for a
    // take name that is not a plain file name.
    int set_target(const char* folder, const char* name);
    // 0 idle, 1 armed, 2 recording, 3 recording without a file.
    int get_state() const;
    void set_node_id(int id);

    // Files never grow past this many bytes; a take that would is continued
    // in a new file. 4 GiB - 1 unless a test lowers it.
    void set_max_file_bytes(uint64_t bytes);

private:
    void post(uint32_t kind, int sample_rate);
    void close_take_after_panic();

    std::shared_ptr<RecorderCore> core_;
    std::thread writer_;
    std::atomic<std::thread::id> render_thread_{};
    ResetRequest panic_request_;

    std::atomic<int> channels_{2};
    std::atomic<int> mode_{kAuto};
    std::atomic<int> bit_depth_{2};
    std::atomic<float> rec_thresh_{0.01f};
    std::atomic<float> stop_thresh_{0.0031623f};

    // Render thread.
    int state_ = kIdle;
    uint64_t frame_position_ = 0;
    uint32_t generation_ = 0;
    uint64_t silence_ = 0;
    float prev_gate_ = 0.0f;
};

}  // namespace tovra
