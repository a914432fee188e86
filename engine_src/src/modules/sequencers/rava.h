// Voro Vodaz: a game of vertical Pong played inside the module at a fixed
// tick rate; every point and every win fires a short MIDI note.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>

#include "module.h"

namespace tovra {

// Game ticks per second by speed index.
constexpr int RAVA_TICK_HZ[6] = {5, 10, 15, 20, 25, 30};

class DSP_Rava : public Module {
public:
    enum State : int { kIdle = 0, kServe = 1, kPlaying = 2 };
    enum Event : int { kRed = 0, kBlue = 1, kWin = 2 };

    struct Snapshot {
        std::atomic<float> ball_x{200.0f}, ball_y{200.0f}, red_x{160.0f}, blue_x{160.0f};
        std::atomic<int32_t> red_score{0}, blue_score{0}, state{kServe};
    };

    DSP_Rava();

    // Application thread, graph lock held: the 8 settings.
    void update_sequence(const float* data, int count);
    void process(int frames, float sample_rate) override;
    void panic() override;

    Snapshot snapshot;

    // Render-thread game state, for tests.
    int state() const { return state_; }
    float ball_vx() const { return vx_; }
    float ball_vy() const { return vy_; }
    // Runs one tick (tests).
    void game_tick();
    // A paddle hit at ball x (tests): the spin and speed-up of a bounce.
    void apply_paddle_spin(float paddle_x, float ball_x);
    void set_ball(float x, float y, float vx, float vy) {
        bx_ = x;
        by_ = y;
        vx_ = vx;
        vy_ = vy;
        state_ = kPlaying;
    }

private:
    void queue_serve(int direction);
    void reset_game();
    void refresh_ai_traits();
    void score_point(bool blue_scored);
    float delayed_ball_x(int delay) const;
    static float ai_target(float paddle, float target, float step, float dead_band);
    float uniform() { return static_cast<float>(rng_() * (1.0 / 4294967296.0)); }
    int uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Settings, each one word (written under the graph lock while a block runs).
    std::atomic<float> mode_{0.0f};
    std::atomic<int32_t> speed_{3};
    std::atomic<int32_t> top_score_{10};
    std::atomic<uint8_t> running_{1};
    std::atomic<int32_t> reset_seq_{0};
    std::atomic<int32_t> note_[3] = {60, 62, 64};

    // Game.
    int state_ = kServe;
    float countdown_ = 60.0f;
    float bx_ = 200.0f, by_ = 200.0f, vx_ = 0.0f, vy_ = 6.0f;
    float red_x_ = 160.0f, blue_x_ = 160.0f;
    int red_score_ = 0, blue_score_ = 0;
    float history_[16];
    int history_index_ = 0;
    bool history_full_ = false;
    int red_delay_ = 1, blue_delay_ = 1;
    float red_offset_ = 0.0f, blue_offset_ = 0.0f;
    std::mt19937 rng_;

    // Control.
    float prev_start_ = 0.0f, prev_reset_ = 0.0f;
    bool prev_running_ = true;
    int prev_reset_seq_ = 0;
    bool paused_ = false;
    double accumulator_ = 0.0;
    bool pending_[3] = {};
    int countdown_frames_[3] = {};
    int sounding_note_[3] = {-1, -1, -1};
};

}  // namespace tovra
