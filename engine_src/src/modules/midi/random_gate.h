// Random Gate: a free or transport-synced clock that, on each cycle, rolls
// against a probability and on success sends middle C for a set time.
#pragma once

#include <atomic>
#include <cstdint>

#include "module.h"

namespace tovra {

// Feeds the seeding of every Random Gate; relaxed increments.
extern std::atomic<uint32_t> g_rgg_seed_counter;

class RandomGateGen : public MidiBase {
public:
    enum Param : int { kRate = 0, kDivision, kSync, kProbability, kGateLength };
    static constexpr uint8_t kNote = 60;
    static constexpr uint8_t kVelocity = 100;

    RandomGateGen();
    // Application thread, under the graph lock.
    void set_param(int index, float value) override;
    // Graph lock held, no block rendering: reseeds, and has the next block
    // release a sounding note so gear behind the patch is not left hanging.
    void panic() override;
    // Render thread: output queue 0 only.
    void process(int frames, float sample_rate) override;
    // Render thread, as the module leaves the graph.
    void on_will_remove() override;

    double phase() const { return phase_; }
    uint32_t random_state() const { return random_state_; }
    bool gate_on() const { return gate_on_; }

private:
    void seed();

    std::atomic<float> rate_{1.0f};
    std::atomic<float> division_{10.0f};
    std::atomic<float> sync_{0.0f};
    std::atomic<float> probability_{0.5f};
    std::atomic<float> gate_length_ms_{100.0f};
    double phase_ = 0.0;
    bool gate_on_ = false;
    bool release_pending_ = false;
    int gate_frames_left_ = 0;
    uint32_t random_state_ = 1;
};

}  // namespace tovra
