// Delay Multimode: a polyphonic delay with five characters on one skeleton
// (Catmull-Rom read, low cut, a second low-pass, feedback into the line):
// Echo, BBD (tone filter and a little noise in the loop), Shimmer (an
// octave-up two-grain layer in the feedback), Multi-Tap (taps at 1, 1.5 and
// 2 times the delay) and Tape (wow, saturation and a colour low-pass). Mono
// and Stereo keep separate lines, so a Mode change never reads the other
// mode's echoes.
#pragma once

#include <atomic>

#include "modules/delays/delay_line.h"
#include "resident_pages.h"

namespace tovra {

// Mono:   inlets 0 In, 1 T-Mod;        outlet 0 Out.
// Stereo: inlets 0 L, 1 R, 2 T-Mod;    outlets 0 L, 1 R.
class DelayMultimode : public Module, public VoiceState {
public:
    static constexpr int kLineLength = 192000;
    static constexpr int kGrainLength = 4096;
    static constexpr float kMaxDelay = 95996.0f;
    static constexpr float kMaxTapDelay = 191996.0f;
    static constexpr float kMaxFeedback = 0.99f;
    enum Param {
        kPower = 0, kMode, kType, kTime, kDivision, kFeedback, kTone, kShimmer, kSpread, kColor, kDrive,
        kMix, kSync, kLowCut, kHighCut, kTimeDepth
    };
    enum Type { kEcho = 0, kBbd = 1, kShimmerType = 2, kMultiTap = 3, kTape = 4 };

    DelayMultimode();
    // Render thread.
    void process(int frames, float sample_rate) override;
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Application thread: the render thread clears every line and grain
    // buffer of both modes, the filters and the clocks, and snaps the
    // smoothers (not the synced time), at the start of its next block.
    void panic() override;

    // The delay time in ms of the last frame rendered.
    float time_ms() const { return last_t_; }

    // Tests and benchmarks: every frame's values and reads taken frame by
    // frame, the form before runs of frames (the same samples).
    void use_scalar_reads(bool on) { scalar_reads_ = on; }
    // Tests and benchmarks: held controls take the frame-by-frame values and
    // the runs of render_chunk, the form before held runs (the same samples).
    void use_runs_when_held(bool on) { runs_when_held_ = on; }
    // Tests and benchmarks: the loop filters in the unfused steps
    // s += (x - s) a, the form before the fused ones (which round differently).
    void use_unfused_filters(bool on) { unfused_filters_ = on; }
    // Tests: every voice's lines.
    const VoiceBlocks& voice_lines() const { return lines_; }

private:
    using Cursor = delay::LineCursor<kLineLength>;
    // One channel of one voice.
    struct Channel {
        float* line;
        float* grain;
        float tone = 0.0f;  // the second low-pass
        float cut = 0.0f;   // the low cut's low-pass
    };
    // The per-frame values every voice shares.
    struct Frame {
        float p, t, fb, mix, depth, tone, shimmer, spread, a_lc, a_hc, color, drive;
        float wow;
        int32_t o1, o2;
        float w1, w2;
    };

    void reset_state();
    void advance_clock(int type, float sr);
    Frame frame_values(int type, bool stereo, float sr);
    void flush_voice(int v, int i, bool stereo, int type);
    void frame_delays(int type, const Frame& fr, float cv, float sr, float d[2], float d15[2], float d2[2]) const;
    // One voice for one frame; `noise` holds the BBD draws of its channels.
    // j >= 0: the line reads are reads_[..][j], taken ahead by voice_run.
    template <bool Stereo>
    void voice_step(int type, const Frame& fr, int v, int i, float sr, const float* noise, int j);
    template <bool Stereo>
    void voice_run(int type, int v, int start, int n, float sr, int slot);
    template <bool Stereo>
    void loop_run(int type, int v, int start, int n, int slot);
    void prefetch_lines(int frames, int voices, bool stereo, float sr) const;
    void draw_noise(int j, int count);
    // True while every smoother and the delay time sit at their targets.
    bool controls_settled() const;
    // The low cut and the second low-pass, one step, in the form in use.
    float loop_lowcut(float& s, float tap, float a) const;
    float loop_lowpass(float& s, float x, float a) const;
    float character(int type, const Frame& fr, Channel& ch, float x, float tap, float noise, float& write_value);
    // Frames [start, start + n): the shared values first, then voice by voice.
    void render_chunk(int start, int n, int voices, bool stereo, int type, float sr);
    // Frames from `start` (at most n, at most kChunk) of a clockless
    // character while every control holds still and the power is audible:
    // one frame's values for all of them, each voice eight frames at a time
    // with the reads, filters, loop writes and outputs of voice_step. Ends
    // at the first eight frames before which a target moved (`seen`: the
    // count at the start); returns the frames done.
    int render_held(int start, int n, int voices, bool stereo, int type, float sr, uint32_t seen);
    template <bool Stereo>
    void held_voice(int type, const Frame& fr, int v, int start, int n, float sr, int slot);

    void touch_voices(int from, int to) override { lines_.touch(from, to); }

    // Mono, Stereo left and Stereo right per voice, resident for the voices in use.
    VoiceBlocks lines_{3, static_cast<size_t>(kLineLength)};
    std::vector<fx::EffectBuffer> grains_;  // the same order, 16 grain buffers each
    Channel mono_[kMaxVoices];
    Channel left_[kMaxVoices];
    Channel right_[kMaxVoices];
    Cursor mono_cursor_[kMaxVoices];
    Cursor stereo_cursor_[kMaxVoices];  // the left and right lines move together
    int32_t grain_write_[kMaxVoices] = {};
    float shimmer_phase_ = 0.0f;
    float tape_phase_ = 0.0f;
    fx::PowerFade power_;
    delay::SyncedTime time_{250.0f, 500.0f};
    SmoothedParameter feedback_{0.5f};
    SmoothedParameter tone_{0.5f};
    SmoothedParameter shimmer_{0.5f};
    SmoothedParameter spread_{0.5f};
    SmoothedParameter color_{0.5f};
    SmoothedParameter drive_{1.0f};
    SmoothedParameter mix_{0.5f};
    SmoothedParameter time_depth_{0.0f};
    SmoothedParameter low_cut_{20.0f};
    SmoothedParameter high_cut_{20000.0f};
    fx::IntParam type_{kEcho};
    uint32_t noise_state_ = kNoiseSeed;
    std::atomic<bool> stereo_{false};
    ResetRequest reset_;
    float last_t_ = 250.0f;
    float longest_read_ = 0.0f;  // samples, this block
    delay::VoiceRows rows_[kMaxVoices] = {};
    // Voice by voice over chunks of frames keeps each line's memory streams
    // few at a time; the per-frame values and the BBD noise, drawn in frame
    // order across the voices as one generator must be, are computed first.
    static constexpr int kChunk = 64;
    Frame chunk_[kChunk] = {};
    bool repeated_[kChunk] = {};  // chunk_[j] is a copy of chunk_[j - 1]
    int fresh_end_ = 1;  // every chunk_[j] from here on is a copy of chunk_[j - 1]
    float noise_[kChunk][2 * kMaxVoices] = {};
    // One voice's run: the delays and reads of its channels (0, 1), and of
    // Multi-Tap's 1.5 times (2, 3) and 2 times (4, 5) taps.
    float delays_[6][kChunk] = {};
    float reads_[6][kChunk] = {};
    // loop_run's rows: the per-frame values, and per channel the inputs,
    // taps, filtered taps and values written.
    struct LoopRows {
        float fb[kChunk], mix[kChunk], p[kChunk], spread[kChunk], a_lc[kChunk], a_lp[kChunk];
        float x[2][kChunk], tap[2][kChunk], q[2][kChunk], write[2][kChunk];
    };
    LoopRows loop_rows_{};
    bool scalar_reads_ = false;
    bool runs_when_held_ = false;
    bool unfused_filters_ = false;
    float prepared_sr_ = 0.0f;  // the rate every 15 ms smoother was prepared for
    // The values of the last held stretch and what they follow: the count of
    // set_param's stores, the rate, Type, Mode, Sync and the tempo time.
    struct HeldKey {
        uint32_t moved;
        float sr;
        int type;
        bool stereo, synced;
        float tempo_ms;
        bool operator==(const HeldKey& o) const {
            return moved == o.moved && sr == o.sr && type == o.type && stereo == o.stereo && synced == o.synced &&
                   tempo_ms == o.tempo_ms;
        }
    };
    HeldKey held_key_{};
    Frame held_frame_{};
    bool held_known_ = false;
    // Counts set_param's stores (application thread): a smoother target may
    // have moved.
    std::atomic<uint32_t> targets_moved_{0};

    static constexpr uint32_t kNoiseSeed = 1831565813u;
};

}  // namespace tovra
