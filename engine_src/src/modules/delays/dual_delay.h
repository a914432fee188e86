// Dual Delay: a stereo delay per voice with independent left and right times
// (each free or tempo-synced, each with its own exponential time input),
// crossfeed or ping-pong routing, and a low cut, high cut and saturator in
// each loop; a slow drift moves the two times in opposite directions.
#pragma once

#include "modules/delays/delay_line.h"
#include "resident_pages.h"

namespace tovra {

// Inlets 0 L, 1 R, 2 T-L Mod, 3 T-R Mod; outlets 0 L, 1 R.
class DualDelay : public Module, public VoiceState {
public:
    static constexpr int kLineLength = 96000;
    static constexpr float kMaxDelay = 95996.0f;
    enum Param {
        kPower = 0, kTimeL, kDivL, kSyncL, kTimeR, kDivR, kSyncR, kFeedback, kPingPong, kCrossfeed,
        kLowCut, kHighCut, kDrive, kDrift, kWidth, kMix, kTimeDepthL, kTimeDepthR
    };

    DualDelay();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread clears both lines of every voice,
    // the loop filters and the drift, and snaps the smoothers (not the synced
    // times), at the start of its next block.
    void panic() override;

    // The left and right delay times in ms of the last frame rendered.
    float time_l_ms() const { return last_t_l_; }
    float time_r_ms() const { return last_t_r_; }
    // Tests: every voice's lines.
    const VoiceBlocks& voice_lines() const { return lines_; }

private:
    using Cursor = delay::LineCursor<kLineLength>;
    struct Voice {
        Cursor cursor;  // both lines advance together
        float tone_l = 0.0f, tone_r = 0.0f;
        float cut_l = 0.0f, cut_r = 0.0f;
        // Writes of +0 into both lines in a row (at most the line length).
        int32_t zero_writes = kLineLength;
    };

    void reset_state();
    void advance_drift(float sr);
    void flush_voice(int v, int i);
    // The values every voice shares in one frame.
    struct Frame {
        float p, t_l, t_r, fb, drive, width, mix, depth_l, depth_r, a_lc, a_hc, c, d_off;
    };
    void voice_step(const Frame& f, int v, int i, float sr);
    // True when voice v's lines read as +0 throughout and its loop filters
    // hold +0: with silent audio inlets it then writes +0 into its lines,
    // keeps its filters at +0 and its outlets give what the frame's controls
    // make of silence (zero_response), sample for sample as voice_step.
    bool voice_quiet(int v) const;
    static float zero_response(const Frame& f);
    // Frames [start, start + n) of a quiet voice with silent audio inlets.
    void quiet_chunk(int v, int start, int n, const float* response, float reach);
    // The longest read of the chunk's frames with the time inlets at zero.
    float zero_cv_reach(int n, float sr) const;

    void touch_voices(int from, int to) override { lines_.touch(from, to); }

    // The left and the right line per voice, resident for the voices in use.
    VoiceBlocks lines_{2, static_cast<size_t>(kLineLength)};
    Voice voice_[kMaxVoices];
    float drift_phase_ = 0.0f;
    fx::PowerFade power_;
    delay::SyncedTime time_l_{250.0f, 500.0f};
    delay::SyncedTime time_r_{375.0f, 375.0f};
    SmoothedParameter feedback_{0.5f};
    fx::IntParam ping_pong_{0};
    SmoothedParameter crossfeed_{0.0f};
    SmoothedParameter low_cut_{20.0f};
    SmoothedParameter high_cut_{20000.0f};
    SmoothedParameter drive_{1.0f};
    SmoothedParameter drift_{0.0f};
    SmoothedParameter width_{1.0f};
    SmoothedParameter mix_{0.5f};
    SmoothedParameter time_depth_l_{0.0f};
    SmoothedParameter time_depth_r_{0.0f};
    ResetRequest reset_;
    float last_t_l_ = 250.0f;
    float last_t_r_ = 375.0f;
    float longest_read_ = 0.0f;  // samples, this block
    delay::VoiceRows rows_[kMaxVoices] = {};
    // Voice by voice over chunks of frames, the shared values computed first.
    static constexpr int kChunk = 64;
    Frame chunk_[kChunk] = {};
    float response_[kChunk] = {};
};

}  // namespace tovra
