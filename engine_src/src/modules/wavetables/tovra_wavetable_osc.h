// Tovra Wavetable: a polyphonic oscillator playing a table of 100 frames of
// 2048 samples that it builds from two rows of five anchor waves, three
// shapers and a crossfade, with a morph position, a display read-out and a
// WAV export of the table.
//
// Table renders never run on the render thread: a renderer thread of the
// instance, woken by set_param, builds the table (or the application thread
// does, in the display and export calls), serialised by a mutex the render
// thread never takes, and publishes it through a PublishedTable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "dsp/smoothed_parameter.h"
#include "module.h"
#include "modules/oscillators/osc_common.h"
#include "modules/wavetables/published_table.h"
#include "modules/wavetables/wavetable_gen.h"

namespace tovra {

// The display read-out both wavetable oscillators give; every pointer may be null.
struct WavetableSnapshot {
    float* table = nullptr;      // 100 x 2048
    float* positions = nullptr;  // 16
    int* frame_count = nullptr;
    int* frame_size = nullptr;
    float* wt_pos = nullptr;
    float* pos_mod = nullptr;
};

// Display positions of the 16 voices, with entry 0 standing for the lowest
// awake voice when voice 0 sleeps; frame count, size, WT Pos and Pos Mod.
void fill_wavetable_snapshot(const Module& m, const std::atomic<float>* display_pos, float wt_pos, float pos_mod,
                             const WavetableSnapshot& out);

// A table sample as the export writes it: beyond +-1 as +-32767, else the
// nearest integer to v x 32767 (ties to even). Never -32768.
int16_t wavetable_pcm16(float v);

// Pitch, FM, morph position and the per-voice display positions, the
// controls both wavetable oscillators share at parameter indices 0 to 6.
struct WavetablePlayControls {
    osc::PitchControls pitch;  // 0 Octave, 1 Tune, 2 Fine, 3 Pitch Depth
    SmoothedParameter fm_depth{0.0f};
    std::atomic<float> wt_pos{0.5f};
    SmoothedParameter pos_mod{1.0f};
    // The morph position each voice last played, for the display.
    std::atomic<float> display_pos[kMaxVoices];

    WavetablePlayControls() { show_all(0.5f); }
    // Indices 0 to 6; false for the others. WT Pos also moves the display
    // position of every sleeping voice of m.
    bool set(const Module& m, int index, float value);
    void show_all(float p) {
        for (auto& d : display_pos) d.store(p, std::memory_order_relaxed);
    }
    // Steps each smoother by `frames` (when it is still moving); the block
    // then uses the resulting values.
    static void advance_block(std::initializer_list<SmoothedParameter*> list, int frames, float sr) {
        const float coef = smoothing_coef(sr);
        for (SmoothedParameter* s : list) {
            s->prepare(sr, coef);
            if (frames >= 1 && !s->settled())
                for (int i = 0; i < frames; ++i) s->advance();
        }
    }
    // The pitch of the block in octaves around 440 Hz (V/Oct added per frame).
    float base() const { return pitch.fine.current / 1200.0f + pitch.base(); }
};

class TovraWavetableOsc : public Module {
public:
    TovraWavetableOsc();
    ~TovraWavetableOsc() override;

    void process(int frames, float sample_rate) override;
    void set_param(int index, float value) override;
    void on_wake(int voice, float ms_asleep) override;
    void panic() override;

    // Application thread, outside the graph lock: renders first when a
    // change is pending, then copies the newest table.
    void get_wt_snapshot(const WavetableSnapshot& out);
    // Application thread: writes the table as a 16-bit mono WAV file through
    // a temporary file beside path. 1 written, 0 failed (no file left behind).
    int export_wavetable_wav(const char* path);

    bool table_ready() const { return final_.ready(); }
    // Renders on the calling thread while a change is pending.
    void render_pending();
    // Application thread: waits (up to timeout_ms) until the renderer thread
    // has rendered every pending change; true when it has.
    bool wait_for_renderer(int timeout_ms);
    int render_count() const { return render_count_.load(std::memory_order_relaxed); }
    // Renders carried out by the calling thread, over every instance.
    static int renders_on_this_thread();
    float display_position(int voice) const { return ctl_.display_pos[voice].load(std::memory_order_relaxed); }
    float phase(int voice) const { return phase_[voice]; }

private:
    void wake_renderer();
    void renderer_loop();
    // render_mutex_ held.
    void render_locked();
    void copy_latest(float* dst);

    // The final table: written under render_mutex_, played by the render thread.
    wt::PublishedTable final_;
    float w1_[wt::kTableSize] = {};
    float w2_[wt::kTableSize] = {};
    wt::Workspace ws_{};

    float phase_[kMaxVoices] = {};
    float prev_gate_[kMaxVoices] = {};
    bool retrig_ = true;
    WavetablePlayControls ctl_;

    // Table settings: written by set_param, read by whoever renders.
    std::atomic<int32_t> w1_anchor_[5];
    std::atomic<int32_t> w2_anchor_[5];
    std::atomic<int32_t> w1_shaper_{0}, w2_shaper_{0}, crossfade_{0}, main_shaper_{0};
    std::atomic<bool> dirty_{true};
    std::atomic<int> render_count_{0};

    std::mutex render_mutex_;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool wake_ = true;   // wake_mutex_
    bool stop_ = false;  // wake_mutex_
    std::thread renderer_;
};

}  // namespace tovra
