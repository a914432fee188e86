/*
 * Plays notes from long looping tables that a worker thread renders in the background, taking each
 * finished pair over without a lock. set_param writes the spectral settings under mu_ and wakes
 * the worker, which waits for quiet, renders and swaps the new pair into published_. process()
 * picks that pointer up once per block, fades over to it, mixes the voices, then publishes the
 * pairs it still holds and counts the block in ack_. The worker uses that count and those pointers
 * to decide when a replaced pair may be deleted. Shutdown must join the worker before the
 * remaining pairs are freed.
 */
#include "modules/synths/velvet_pad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "modules/gate_rows.h"
#include "dsp/sanitize.h"
#include "node_factory.h"
#include "reaper.h"

namespace tovra {

namespace {

std::atomic<uint64_t> g_pad_instance_seq{0};

// Masking stands in for a modulo only while kPadTableSize is a power of two.
constexpr int kTableMask = kPadTableSize - 1;
constexpr double kTableLength = kPadTableSize;
constexpr float kHalfPi = 1.57079632679489662f;

// Four-point Catmull-Rom read at position i + t, wrapping at the table end.
inline float catmull_rom(const float* y, int i, float t) {
    // At i = 0 the index -1 masks to the last sample, so the loop seam is interpolated like any
    // other point. The curve passes through y0 at t = 0 and y1 at t = 1; samples 0, 0, 1, 0 read
    // at t = 0.5 give 0.5625.
    const float ym = y[(i - 1) & kTableMask], y0 = y[i & kTableMask];
    const float y1 = y[(i + 1) & kTableMask], y2 = y[(i + 2) & kTableMask];
    const float c1 = 0.5f * (y1 - ym);
    const float c2 = ym - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
    const float c3 = 1.5f * (y0 - y1) + 0.5f * (y2 - ym);
    return ((c3 * t + c2) * t + c1) * t + y0;
}

// One splitmix64 stream runs on through all voices, so the same seed gives the same set of
// generator states. An all-zero state would make xoshiro return zeros forever, hence the
// replacement word.
void seed_voices(uint64_t seed, Xoshiro128Plus* rngs) {
    uint64_t state = seed;
    for (int v = 0; v < kMaxVoices; ++v) {
        for (uint32_t& w : rngs[v].s) w = static_cast<uint32_t>(splitmix64_next(state));
        if (rngs[v].all_zero()) rngs[v].s[0] = 0xACE1u;
    }
}

}  // namespace

VelvetPad::VelvetPad() {
    synth::init_voice_flags(*this, 337);
    const float init[kSmootherCount] = {1.0f, 0.0f, 1.0f, 400.0f, 1000.0f, 0.8f, 800.0f, 0.0f};
    for (int i = 0; i < kSmootherCount; ++i) sm_[i] = SmoothedParameter(init[i]);
    const uint64_t n = g_pad_instance_seq.fetch_add(1);
    uint64_t state = ((n + 1) * kSplitMixGamma) ^ 0xDBB0000B1A2EDull;
    seed_ = splitmix64_next(state);
    reset_voices();
    retired_.reserve(16);
}

VelvetPad::~VelvetPad() {
    {
        // Setting stop_ under mu_ keeps the worker from missing the notify between its check of
        // stop_ and its wait.
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
        stop_flag_.store(true);
    }
    cv_.notify_all();
    // A start handed to the reaper runs before the reaper deletes a module;
    // a module deleted elsewhere waits for it here.
    if (start_queued_.load()) reaper_wait_idle();
    {
        std::lock_guard<std::mutex> lk(thread_mu_);
        if (thread_.joinable()) thread_.join();
    }
    // With the worker joined, nothing else touches published_ or retired_. current_ and previous_
    // only refer to sets owned by these two, so they are not deleted separately.
    delete published_.exchange(nullptr);
    free_retired(true);
}

// Reseeding from seed_ makes the random start positions repeat after each reset. The cleared gate
// memory also means that a gate still held high counts as a new rising edge.
void VelvetPad::reset_voices() {
    Xoshiro128Plus rngs[kMaxVoices];
    seed_voices(seed_, rngs);
    for (int v = 0; v < kMaxVoices; ++v) {
        voices_[v] = Voice{};
        voices_[v].rng = rngs[v];
    }
}

void VelvetPad::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    // Carries out a start that process() asked for and the reaper has not yet performed.
    if (start_wanted_.exchange(false)) ensure_worker();
    switch (index) {
        case 0: sm_[kPower].set(value); return;
        case 1: sm_[kTune].set(value); return;
        case 2: sm_[kGain].set(clamp_to(value, 0.0f, 2.0f)); return;
        // The 1 ms floor on the envelope times keeps segment_increment from dividing by zero.
        case 7: sm_[kAttack].set(std::max(value, 1.0f)); return;
        case 8: sm_[kDecay].set(std::max(value, 1.0f)); return;
        case 9: sm_[kSustain].set(clamp_to(value, 0.0f, 1.0f)); return;
        case 10: sm_[kRelease].set(std::max(value, 1.0f)); return;
        case 11: sm_[kVelocity].set(clamp_to(value, 0.0f, 1.0f)); return;
        case 3:
        case 4:
        case 5:
        case 6: break;
        default: return;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        switch (index) {
            case 3: params_.profile = static_cast<int>(clamp_to(value, 0.0f, 4.0f)); break;
            case 4: params_.bandwidth = clamp_to(value, 1.0f, 120.0f); break;
            case 5: params_.bw_scale = clamp_to(value, 0.0f, 2.0f); break;
            default: params_.stretch = clamp_to(value, 0.0f, 1.0f); break;
        }
        dirty_ = true;
    }
    render_request_.store(true);
    cv_.notify_one();
    // Before the first block the rate is 0 and there is nothing to render at; process() then
    // requests the start itself.
    if (sample_rate_.load() > 0.0f) ensure_worker();
}

void VelvetPad::ensure_worker() {
    int s = worker_state_.load();
    // Only the caller that moves the state from 0 or 2 to 1 goes on, so two threads cannot both
    // start a worker.
    if (s == 1 || !worker_state_.compare_exchange_strong(s, 1)) return;
    std::lock_guard<std::mutex> lk(thread_mu_);
    // An exited worker is still joinable, and assigning over a joinable std::thread would
    // terminate the program.
    if (thread_.joinable()) thread_.join();
    try {
        thread_ = std::thread([this] { worker_main(); });
    } catch (const std::system_error&) {
        worker_state_.store(2);  // the next request tries again
    }
}

void VelvetPad::start_from_reaper(void* self) {
    auto* pad = static_cast<VelvetPad*>(self);
    pad->start_wanted_.store(false);
    pad->ensure_worker();
    // Cleared last, because the destructor relies on this flag to know whether a queued start may
    // still use the module.
    pad->start_queued_.store(false);
}

// Render thread: hands the start to the reaper's thread; without one, the
// next set_param carries it out.
void VelvetPad::request_start() {
    start_wanted_.store(true);
    if (start_queued_.exchange(true)) return;
    // If the queue refuses the request, clearing the flag lets a later block try again.
    if (!reaper_queue(&VelvetPad::start_from_reaper, this)) start_queued_.store(false);
}

void VelvetPad::worker_main() {
    std::unique_lock<std::mutex> lk(mu_);
    Clock::time_point last_activity = Clock::now();
    // State 2 is set while mu_ is held. A change made under mu_ is therefore either seen by this
    // worker before it quits, or followed by an ensure_worker that finds state 2 and starts
    // another.
    auto quit = [this] { worker_state_.store(2); };
    if (stop_) return quit();
    for (;;) {
        const float sr = sample_rate_.load();
        if (sr > 0.0f && (dirty_ || sr != last_rendered_sr_)) {
            // Debounce: 150 ms without a further change.
            dirty_ = false;
            // Each change restarts the wait: changes at 0 and 100 ms lead to one render at about
            // 250 ms. wait_until releases mu_, so set_param can get in meanwhile.
            Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(150);
            for (;;) {
                if (stop_) return quit();
                if (dirty_) {
                    dirty_ = false;
                    deadline = Clock::now() + std::chrono::milliseconds(150);
                }
                if (Clock::now() >= deadline) break;
                cv_.wait_until(lk, deadline);
            }
            PadRenderParams p = params_;
            render_request_.store(false);
            p.sample_rate = sample_rate_.load();
            // The render works on the copy p without the lock, so set_param is not held up by it.
            lk.unlock();
            const uint64_t r = render_count_.fetch_add(1) + 1;
            PadTableSet* set = render_pad_tables(p, seed_, r, &stop_flag_);
            if (set) {
                PadTableSet* old = published_.exchange(set);
                if (old) {
                    retired_.push_back({old, Clock::now(), ack_.load()});
                    retired_count_.store(static_cast<int>(retired_.size()));
                }
            }
            free_retired(false);
            lk.lock();
            // Stores the rate actually rendered; if the rate changed meanwhile, the next pass sees
            // the difference and renders again.
            last_rendered_sr_ = p.sample_rate;
            last_activity = Clock::now();
            if (stop_) return quit();
            continue;
        }
        // After about five idle seconds the thread ends. Until then the 100 ms wait also serves to
        // poll for a new sample rate and for retired sets, as process() does not notify cv_.
        if (Clock::now() - last_activity > std::chrono::nanoseconds(4999999999LL)) return quit();
        cv_.wait_for(lk, std::chrono::milliseconds(100));
        if (stop_) return quit();
        lk.unlock();
        free_retired(false);
        lk.lock();
    }
}

// Frees the retired sets that are old enough and that the render thread has
// acknowledged letting go of (all of them once it no longer renders).
void VelvetPad::free_retired(bool all) {
    const Clock::time_point now = Clock::now();
    // ack_ is read before the held pointers, the reverse of the order in which process() writes
    // them, so the pointers are at least as recent as the count.
    const uint64_t ack = ack_.load();
    PadTableSet* const hc = held_current_.load();
    PadTableSet* const hp = held_previous_.load();
    size_t keep = 0;
    for (size_t i = 0; i < retired_.size(); ++i) {
        const Retired& e = retired_[i];
        // Two further blocks are needed because one may have been under way at the swap. With a
        // count of 10 at retirement, that block ends as 11 and may still have loaded the old set;
        // the one ending as 12 has seen the new pointer and published what it holds.
        const bool released = now - e.when >= kRetireDelay && ack >= e.ack + 2 && e.set != hc && e.set != hp;
        if (all || released)
            delete e.set;
        else
            retired_[keep++] = e;
    }
    retired_.resize(keep);
    retired_count_.store(static_cast<int>(keep));
}

void VelvetPad::panic() { reset_.raise(); }

bool VelvetPad::is_voice_internally_active(int voice) const {
    return voice >= 0 && voice < kMaxVoices && voices_[voice].env.active();
}

void VelvetPad::process(int frames, float sr) {
    frames = synth::block_frames(*this, frames, sr);
    if (frames == 0) return;
    if (reset_.take()) {
        // The previous set stays on the retired list; only the reference goes.
        reset_voices();
        previous_ = nullptr;
        xfade_ = 1.0f;
        sm_.snap_all();
    }
    if (sr != sample_rate_.load()) {
        sample_rate_.store(sr);
        request_start();
    } else if (worker_state_.load() != 1 && (render_request_.load() || !published_.load())) {
        request_start();
    }
    PadTableSet* pub = published_.load(std::memory_order_acquire);
    if (pub != current_) {
        // At the first publication previous_ is null, so the pad fades in from silence.
        previous_ = current_;
        current_ = pub;
        xfade_ = 0.0f;
    }

    sm_.prepare(sr);
    const float xfade_step = 1.0f / (0.08f * sr);
    const int nv = voice_count();
    const bool stereo = num_outputs >= 2;
    // A voice with its envelope at rest and no gate in the block plays
    // silence throughout: its rows are zeroed here and its frames skipped.
    // Its table position is not run on either, as a note starts from a
    // position of its own drawing.
    uint32_t resting = 0;
    if (skip_silence_) {
        for (int vi = 0; vi < nv; ++vi) {
            Voice& v = voices_[vi];
            float last = 0.0f;
            if (!awake(vi) || v.env.active() || v.env.level != 0.0f ||
                synth::gate_high(v.gate.prev, synth::GateRule::kFromHalf) ||
                !gate_row_stays_low(*this, synth::kGatePort, vi, frames, last))
                continue;
            resting |= 1u << vi;
            // The gate is not stepped for a skipped voice, so its last value is kept for edge
            // detection in the next block.
            v.gate.prev = finite_or_zero(last);  // any low value acts alike
            for (int p = 0; p < (stereo ? 2 : 1); ++p)
                std::memset(out(p, vi), 0, sizeof(float) * static_cast<size_t>(frames));
            ++silent_blocks_;
        }
    }
    // With every awake voice at rest, a frame has only the module's own
    // state to move.
    const bool all_resting = resting == awake_voice_mask(*this, nv);
    for (int i = 0; i < frames; ++i) {
        sm_.advance();
        float gN = 1.0f, gO = 0.0f;
        if (xfade_ < 1.0f) {
            xfade_ += xfade_step;
            if (xfade_ >= 1.0f) {
                xfade_ = 1.0f;
                previous_ = nullptr;
            }
            // Sine and cosine keep the summed power constant: halfway, both gains are about 0.707.
            gN = std::sin(xfade_ * kHalfPi);
            gO = std::cos(xfade_ * kHalfPi);
        }
        if (all_resting) continue;
        const float power = sm_.value(kPower);
        // While muted, gates, envelopes and positions stand still. A gate that rises now and is
        // still high when Power returns is taken as a rising edge then.
        if (power < synth::kPowerFloor) {
            for (int vi = 0; vi < nv; ++vi)
                if (awake(vi) && !((resting >> vi) & 1u)) synth::write_silence(*this, vi, i, stereo ? 2 : 1);
            continue;
        }
        const float dA = synth::segment_increment(sm_.value(kAttack), sr);
        const float dD = synth::segment_increment(sm_.value(kDecay), sr);
        const float dR = synth::segment_increment(sm_.value(kRelease), sr);
        const float sustain = sm_.value(kSustain);
        // Semitones to octaves, to add to the V/Oct input: Tune 12 with 1 V gives a step of
        // exp2(2) = 4 table samples per frame.
        const float tune = sm_.value(kTune) / 12.0f;
        const float out_gain = power * sm_.value(kGain) * 0.15f;
        const float velocity = sm_.value(kVelocity);
        const float* cl = current_ ? current_->left.get() : nullptr;
        const float* cr = current_ ? current_->right.get() : nullptr;
        const float* pl = previous_ ? previous_->left.get() : nullptr;
        const float* pr = previous_ ? previous_->right.get() : nullptr;
        for (int vi = 0; vi < nv; ++vi) {
            if (!awake(vi) || ((resting >> vi) & 1u)) continue;
            Voice& v = voices_[vi];
            const synth::GateEdge edge = v.gate.step(in(synth::kGatePort, vi)[i], synth::GateRule::kFromHalf);
            if (edge == synth::GateEdge::kRising) {
                v.env.gate_on();
                v.vel.capture(in(synth::kVelPort, vi)[i]);
                v.position = static_cast<double>(rand_unipolar24(v.rng.next())) * kTableLength;
                // Keeps the position below the table length even if the draw rounds up to 1.
                if (v.position >= kTableLength) v.position = 0.0;
            } else if (edge == synth::GateEdge::kFalling) {
                v.env.gate_off();
            }
            const float level = v.env.advance(dA, dD, dR, sustain);
            float l = 0.0f, r = 0.0f;
            if (cl) {
                const int ip = static_cast<int>(v.position);
                const float t = static_cast<float>(v.position - ip);
                l = gN * catmull_rom(cl, ip, t);
                r = gN * catmull_rom(cr, ip, t);
                if (pl) {
                    l += gO * catmull_rom(pl, ip, t);
                    r += gO * catmull_rom(pr, ip, t);
                }
                // At most one table length per frame, so the wrap below is
                // bounded whatever the pitch.
                double step = std::exp2(static_cast<double>(tune) +
                                        static_cast<double>(bounded_sample(in(synth::kVoctPort, vi)[i])));
                // The negated test also catches NaN and infinity.
                if (!(step <= kTableLength)) step = kTableLength;
                v.position += step;
                while (v.position >= kTableLength) v.position -= kTableLength;
            }
            const float a = out_gain * level * v.vel.level(velocity);
            out(0, vi)[i] = l * a;
            if (stereo) out(1, vi)[i] = r * a;
        }
    }
    // The pointers must be stored before the count goes up, since free_retired takes the count as
    // proof that they are current.
    held_current_.store(current_);
    held_previous_.store(previous_);
    ack_.fetch_add(1);
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(VelvetPad) { return new ::tovra::VelvetPad(); }
