/*
 * Simulates a ball game between two paddles and plays a short MIDI note for each kind of scoring
 * event. Settings arrive through relaxed atomics; process reads them, handles the start and reset
 * edges, and then advances the game in ticks whose rate does not depend on the block size. A tick
 * only marks events as pending, and process turns them into notes after the tick loop, so several
 * points of one side within a block give one note. At the end of the block the positions and
 * scores are published in snapshot.
 */
#include "modules/sequencers/rava.h"

#include <algorithm>
#include <cmath>

#include "dsp/sanitize.h"
#include "engine_globals.h"
#include "modules/sequencers/seq_common.h"
#include "node_factory.h"

namespace tovra {

namespace {

constexpr float kField = 400.0f;
constexpr float kPaddleW = 80.0f;
// The paddle position is its left edge, so the limit is the field width less the paddle width: 400
// - 80.
constexpr float kPaddleMax = 320.0f;
constexpr float kRedLine = 30.0f;
constexpr float kBlueLine = 370.0f;
constexpr float kRadius = 6.0f;
constexpr int kMaxTicksPerBlock = 64;

}  // namespace

DSP_Rava::DSP_Rava() : rng_(next_engine_seed()) {
    type_id = 358;
    is_anchor = true;
    std::fill(std::begin(history_), std::end(history_), 200.0f);
    queue_serve(+1);
}

void DSP_Rava::update_sequence(const float* d, int count) {
    if (!d || count < 8) return;
    mode_.store(finite_or_zero(d[0]), std::memory_order_relaxed);
    speed_.store(seq::blob_int(d[1], 0, 5), std::memory_order_relaxed);
    top_score_.store(std::max(seq::blob_int(d[2]), 0), std::memory_order_relaxed);
    running_.store(d[3] >= 0.5f ? 1 : 0, std::memory_order_relaxed);
    reset_seq_.store(seq::blob_int(d[4]), std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) note_[i].store(seq::blob_int(d[5 + i], 0, 127), std::memory_order_relaxed);
}

// Serves at speed 6 whatever the angle, as sine and cosine share one argument. Direction +1 sends
// the ball towards the blue line, -1 towards the red one. The ball waits for 60 ticks first.
void DSP_Rava::queue_serve(int direction) {
    state_ = kServe;
    countdown_ = 60.0f;
    bx_ = 200.0f;
    by_ = 200.0f;
    const float a = uniform() - 0.5f;
    vx_ = 6.0f * std::sin(a);
    vy_ = 6.0f * std::cos(a) * static_cast<float>(direction);
    refresh_ai_traits();
    red_x_ = blue_x_ = 160.0f;
}

void DSP_Rava::refresh_ai_traits() {
    red_delay_ = uniform_int(1, 4);
    blue_delay_ = uniform_int(1, 4);
    red_offset_ = 44.0f * uniform() - 22.0f;
    blue_offset_ = 44.0f * uniform() - 22.0f;
}

void DSP_Rava::reset_game() {
    red_score_ = blue_score_ = 0;
    red_x_ = blue_x_ = 160.0f;
    std::fill(std::begin(history_), std::end(history_), 200.0f);
    history_index_ = 0;
    history_full_ = false;
    queue_serve(+1);
}

// Gives the computer paddles a reaction lag. Until 16 positions are recorded it returns the
// current one.
float DSP_Rava::delayed_ball_x(int delay) const {
    if (!history_full_) return bx_;
    const int d = std::clamp(delay, 0, 15);
    // The entry written d ticks before the current one (index - 1).
    return history_[(history_index_ - 1 - d + 32) & 15];
}

// Both callers pass a step smaller than the dead band, so a paddle stops short of its target and
// does not jitter around it.
float DSP_Rava::ai_target(float paddle, float target, float step, float dead_band) {
    if (target - dead_band > paddle) paddle += step;
    else if (target + dead_band < paddle) paddle -= step;
    return std::clamp(paddle, 0.0f, kPaddleMax);
}

void DSP_Rava::apply_paddle_spin(float paddle_x, float ball_x) {
    vy_ = -vy_;
    // The hit position replaces the old sideways speed: 0 at the paddle's centre, 8 at its right
    // edge. A paddle at 160 hit at 220 gives 20 / 40 * 8 = 4.
    vx_ = (ball_x - (paddle_x + kPaddleW * 0.5f)) / (kPaddleW * 0.5f) * 8.0f;
    const float h = std::sqrt(vx_ * vx_ + vy_ * vy_);
    // Each hit adds 0.25 to the speed until it reaches 18.
    if (h > 0.0001f && h < 18.0f) {
        const float k = (h + 0.25f) / h;
        vx_ *= k;
        vy_ *= k;
    }
}

void DSP_Rava::score_point(bool blue_scored) {
    if (blue_scored) {
        ++blue_score_;
        pending_[kBlue] = true;
    } else {
        ++red_score_;
        pending_[kRed] = true;
    }
    const int top = top_score_.load(std::memory_order_relaxed);
    // A top score below 1 means play without end. A win clears both scores at once, and its event
    // comes on top of the point's own.
    if (top >= 1 && (red_score_ >= top || blue_score_ >= top)) {
        pending_[kWin] = true;
        red_score_ = blue_score_ = 0;
    }
    if (mode_.load(std::memory_order_relaxed) < 0.5f) queue_serve(uniform_int(0, 1) == 1 ? +1 : -1);
    else queue_serve(blue_scored ? -1 : +1);
}

void DSP_Rava::game_tick() {
    if (state_ == kIdle) return;
    if (state_ == kServe) {
        countdown_ -= 1.0f;
        if (countdown_ <= 0.0f) state_ = kPlaying;
        return;
    }
    history_[history_index_] = bx_;
    history_index_ = (history_index_ + 1) & 15;
    if (history_index_ == 0) history_full_ = true;

    // Subtracting 40, half a paddle, turns the ball's centre into the left edge to aim for.
    red_x_ = ai_target(red_x_, delayed_ball_x(red_delay_) + red_offset_ - 40.0f, 4.5f, 5.0f);
    if (mode_.load(std::memory_order_relaxed) < 0.5f)
        blue_x_ = ai_target(blue_x_, delayed_ball_x(blue_delay_) + blue_offset_ - 40.0f, 4.3f, 7.0f);

    float nx = bx_ + vx_;
    if (nx - kRadius <= 0.0f || nx + kRadius >= kField) {
        bx_ = nx - kRadius <= 0.0f ? kRadius : kField - kRadius;
        vx_ = -vx_;
        nx = bx_ + vx_;
    }
    const float ny = by_ + vy_;
    // Tests whether the ball's edge crosses the line during this tick, so a fast ball cannot skip
    // it. From y 360 at speed 6 the edge goes from 366 to 372, across 370.
    if (vy_ > 0.0f && by_ + kRadius <= kBlueLine && kBlueLine <= ny + kRadius && blue_x_ <= nx &&
        nx <= blue_x_ + kPaddleW) {
        by_ = kBlueLine - kRadius;
        apply_paddle_spin(blue_x_, nx);
        return;
    }
    if (vy_ < 0.0f && by_ - kRadius >= kRedLine && kRedLine >= ny - kRadius && red_x_ <= nx &&
        nx <= red_x_ + kPaddleW) {
        by_ = kRedLine + kRadius;
        apply_paddle_spin(red_x_, nx);
        return;
    }
    bx_ = nx;
    by_ = ny;
    if (ny < 0.0f) score_point(true);
    else if (ny > kField) score_point(false);
}

void DSP_Rava::process(int frames, float sample_rate) {
    MidiQueue& q = midi_out[0];
    q.count = 0;
    const float start = finite_or_zero(in(0, 0)[0]);
    const float reset = finite_or_zero(in(1, 0)[0]);
    const float move = finite_or_zero(in(2, 0)[0]);
    const bool start_edge = start >= 0.5f && prev_start_ < 0.5f;
    const bool reset_edge = reset >= 0.5f && prev_reset_ < 0.5f;
    prev_start_ = start;
    prev_reset_ = reset;
    const bool running = running_.load(std::memory_order_relaxed) != 0;
    const bool running_rose = running && !prev_running_;
    prev_running_ = running;

    bool resume = false;
    if (start_edge) {
        resume = paused_;
        paused_ = !paused_;
    }
    const bool go = running && !paused_;
    const int reset_seq = reset_seq_.load(std::memory_order_relaxed);
    if (reset_seq != prev_reset_seq_ || reset_edge) {
        reset_game();
        // reset_game leaves the state at serve, so a stopped or paused game is put back to idle.
        if (!go) state_ = kIdle;
    }
    prev_reset_seq_ = reset_seq;
    // Only an idle game starts afresh; one paused in mid-rally goes on where it stood.
    if ((running_rose || resume) && state_ == kIdle) reset_game();

    const int speed = std::clamp(speed_.load(std::memory_order_relaxed), 0, 5);
    const double per_tick = static_cast<double>(sample_rate) / RAVA_TICK_HZ[speed];
    if (go && state_ != kIdle && per_tick > 0.0) {
        const bool play = mode_.load(std::memory_order_relaxed) >= 0.5f;
        const float paddle = std::clamp(move, -1.0f, 1.0f) * 160.0f + 160.0f;
        accumulator_ += frames;
        int ticks = 0;
        // The remainder carries over to later blocks: at 800 frames per tick, two blocks of 512
        // give one tick and leave 224.
        while (accumulator_ >= per_tick && ticks < kMaxTicksPerBlock) {
            if (play) blue_x_ = paddle;
            game_tick();
            // Set again because a point scored in the tick recentres both paddles.
            if (play) blue_x_ = paddle;
            accumulator_ -= per_tick;
            ++ticks;
        }
        // At the tick limit the backlog is dropped rather than carried into the next block.
        if (ticks >= kMaxTicksPerBlock) accumulator_ = 0.0;
    } else {
        accumulator_ = 0.0;
    }

    // Runs before new notes start, so their gates begin to count in the next block. A countdown of
    // 240 with blocks of 128 drops to 112, then ends at frame 111.
    for (int e = 0; e < 3; ++e) {
        int& cd = countdown_frames_[e];
        if (cd >= 1 && cd <= frames) {
            seq::send_note(q, false, sounding_note_[e], 0, cd - 1);
            sounding_note_[e] = -1;
            cd = 0;
        } else if (cd > frames) {
            cd -= frames;
        }
    }
    const int gate_frames = frames_for_ms(sample_rate, 5.0f);
    for (int e = 0; e < 3; ++e) {
        if (!pending_[e]) continue;
        pending_[e] = false;
        // A note still sounding from the previous point ends before the next.
        if (countdown_frames_[e] > 0 && sounding_note_[e] >= 0) seq::send_note(q, false, sounding_note_[e], 0, 0);
        // Remembered so the note-off matches even if the setting changes meanwhile.
        sounding_note_[e] = note_[e].load(std::memory_order_relaxed);
        seq::send_note(q, true, sounding_note_[e], 100, 0);
        countdown_frames_[e] = gate_frames;
    }

    snapshot.ball_x.store(bx_, std::memory_order_relaxed);
    snapshot.ball_y.store(by_, std::memory_order_relaxed);
    snapshot.red_x.store(red_x_, std::memory_order_relaxed);
    snapshot.blue_x.store(blue_x_, std::memory_order_relaxed);
    snapshot.red_score.store(red_score_, std::memory_order_relaxed);
    snapshot.blue_score.store(blue_score_, std::memory_order_relaxed);
    snapshot.state.store(state_, std::memory_order_relaxed);
}

void DSP_Rava::panic() {
    red_score_ = blue_score_ = 0;
    for (int e = 0; e < 3; ++e) {
        pending_[e] = false;
        countdown_frames_[e] = 0;
        sounding_note_[e] = -1;
    }
    reset_game();
    // Must follow reset_game, which queues a serve. With prev_running_ cleared below, a game still
    // set to run starts anew in the next block.
    state_ = kIdle;
    paused_ = false;
    prev_start_ = prev_reset_ = 0.0f;
    prev_running_ = false;
    prev_reset_seq_ = reset_seq_.load(std::memory_order_relaxed);
    accumulator_ = 0.0;
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(DSP_Rava) { return new DSP_Rava(); }
