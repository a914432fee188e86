// Plays the plug-in's side of the bridge for the tests: built from the bridge
// memory files alone, it maps the blocks of $XDG_RUNTIME_DIR like the plug-in
// and runs one command per line of standard input, answering each with one
// line on standard output ("ok ..." or "err ...").
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"

using namespace tovra::bridge;

namespace {

// Answers commands one at a time by reading and writing the two mapped blocks. `main` hands each
// input line to `run`, which checks in order for the attach commands, then for a mapped control
// block, then for a mapped pipeline, so a command gets an "err" reply until the memory it needs is
// there. "block" and "bench" both go through `exchange_block`, which raises a request in the
// control block and polls for the answer; the audio and events travel through the pipeline's
// rings. Besides the mapped memory, only the fixed heartbeat lasts from one command to the next.
TovraControlBlock* control() { return g_ipc_control.load(); }
TovraPipelineMemory* pipe_mem() { return g_ipc_pipeline.load(); }

// Any negative value selects the clock, so "fixhb 0" really sends a heartbeat of 0 with each
// block. "claim" and the other commands don't use it.
int64_t g_fixed_heartbeat = -1;  // -1: the wall clock

// `done` stays false when the time ran out; `wait_us` is filled in either way.
struct BlockResult {
    bool done = false;
    double wait_us = 0.0;
};

// One host block as the plug-in hands it over: host state, then done := 0,
// then request := 1, then poll for the answer.
BlockResult exchange_block(uint32_t frames, double rate, double bpm, int playing, int offline, double beat,
                           double timeout_ms) {
    TovraControlBlock& cb = *control();
    // A pinned heartbeat lets a test show the other side an old or a future one while blocks keep
    // coming.
    cb.heartbeat_ms.store(g_fixed_heartbeat >= 0 ? g_fixed_heartbeat : wall_clock_ms());
    cb.host_bpm.store(bpm);
    cb.host_playing.store(static_cast<uint8_t>(playing));
    cb.is_offline_rendering.store(static_cast<uint8_t>(offline));
    cb.sample_rate.store(rate);
    cb.frames.store(frames);
    cb.beat_position.store(beat);
    // Cleared before the request goes up: a 1 left from the block before would end the poll at
    // once and pass for this block's answer.
    cb.block_done.store(0);
    const auto start = std::chrono::steady_clock::now();
    // Raised last, so that whoever sees the request also finds this block's host state in place.
    cb.block_request.store(1);
    BlockResult r;
    for (int polls = 0;; ++polls) {
        // Only bit 0 counts. The acquire load makes what the answering side wrote before a
        // releasing store of `block_done`, such as the audio, visible to the pops that follow.
        if (cb.block_done.load(std::memory_order_acquire) & 1) {
            r.done = true;
            break;
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        // Tested after `block_done`, so even a timeout of 0 looks once for an answer. A timeout
        // doesn't lower the request.
        if (us > timeout_ms * 1000.0) break;
        // The first 64 polls spin to measure quick answers without the scheduler; after that the
        // thread yields, so that the answering side can run on a busy machine.
        if (polls >= 64) std::this_thread::yield();
    }
    r.wait_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Nine significant digits are enough to bring a float back exactly. {0.5, -1} gives "0.5,-1", and
// an empty list gives "-", so that the key never stands without a value.
std::string csv(const std::vector<float>& v) {
    std::string s;
    char buf[32];
    for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ",%.9g" : "%.9g", static_cast<double>(v[i]));
        s += buf;
    }
    return s.empty() ? "-" : s;
}

// The leading space lets the caller append the pair to a reply: a ring written to 10 and read to 4
// gives " midi=10,4".
template <typename R>
std::string counters_of(const char* name, const R& r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s=%" PRIu64 ",%" PRIu64, name, r.write.load(), r.read.load());
    return buf;
}

// Arguments left out at the end of a line keep the defaults set beside each command, because a
// stream already at its end leaves its target alone.
std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    char buf[256];
    if (cmd == "attach") {
        // Both are tried even when the first fails, so the reply tells the two results apart.
        const bool c = ipc_init_control_block();
        const bool p = ipc_init_pipeline();
        std::snprintf(buf, sizeof buf, "ok control=%d pipeline=%d", c, p);
        return buf;
    }
    if (cmd == "attach_pipeline") {
        // No control block is mapped here first; control= reports whether one is mapped once the
        // pipeline call has returned.
        const bool p = ipc_init_pipeline();
        std::snprintf(buf, sizeof buf, "ok control=%d pipeline=%d", control() != nullptr, p);
        return buf;
    }
    if (!control()) return "err control block not mapped";
    TovraControlBlock& cb = *control();
    if (cmd == "claim" || cmd == "release") {
        uint32_t id = 0;
        in >> id;
        // A claim only goes from 0 to the id and a release only from that id back to 0. With 5 in
        // place, "claim 6" and "release 6" both answer "ok 0" and change nothing.
        uint32_t expected = cmd == "claim" ? 0 : id;
        const bool ok = cb.instance_id.compare_exchange_strong(expected, cmd == "claim" ? id : 0);
        if (ok && cmd == "claim") cb.heartbeat_ms.store(wall_clock_ms());
        return ok ? "ok 1" : "ok 0";
    }
    if (cmd == "fixhb") {
        std::string v;
        in >> v;
        // Text that is no number makes stoll throw, which `main` turns into an "err" reply.
        g_fixed_heartbeat = v == "off" ? -1 : std::stoll(v);
        return "ok";
    }
    if (cmd == "ctl") {
        // The fields are loaded one by one, so with the other side running they need not belong to
        // the same moment.
        std::snprintf(buf, sizeof buf,
                      "ok magic=%u version=%u id=%u hb=%" PRId64 " req=%u done=%u live=%u served=%" PRIu64
                      " frames=%u offline=%u playing=%u",
                      cb.magic.load(), cb.version.load(), cb.instance_id.load(), cb.heartbeat_ms.load(),
                      cb.block_request.load(), cb.block_done.load(), cb.app_live.load(), cb.blocks_served.load(),
                      cb.frames.load(), cb.is_offline_rendering.load(), cb.host_playing.load());
        return buf;
    }
    if (cmd == "raise") {  // a request without waiting for it
        // Same order as in `exchange_block`, but the host state stays as the last command left it.
        cb.block_done.store(0);
        cb.block_request.store(1);
        return "ok";
    }
    if (!pipe_mem()) return "err pipeline not mapped";
    TovraPipelineMemory& p = *pipe_mem();
    if (cmd == "block") {
        // frames rate bpm playing offline beat timeout_ms pop; strtod reads "nan" and "inf" too.
        double a[8] = {256, 48000, 120, 0, 0, 0, 2000, 1};
        std::string tok;
        for (double& v : a) {
            if (!(in >> tok)) break;
            v = std::strtod(tok.c_str(), nullptr);
        }
        const uint32_t frames = static_cast<uint32_t>(a[0]);
        const double rate = a[1], bpm = a[2], beat = a[5], timeout_ms = a[6];
        const int playing = static_cast<int>(a[3]), offline = static_cast<int>(a[4]), pop = static_cast<int>(a[7]);
        const BlockResult r = exchange_block(frames, rate, bpm, playing, offline, beat, timeout_ms);
        // Counted before the pops, so the reply shows what was waiting when the exchange ended,
        // and the lists below can be cut to it.
        const uint64_t queued_l = ring_queued(p.audio_out_l), queued_r = ring_queued(p.audio_out_r);
        std::vector<float> l, r_;
        if (pop) {
            // Never asks for more than a ring's worth, however large a frame count a test sends.
            const int n = static_cast<int>(std::min<uint32_t>(frames, kRingFrames));
            l.resize(static_cast<size_t>(n));
            r_.resize(static_cast<size_t>(n));
            ring_pop_many(p.audio_out_l, l.data(), n);
            ring_pop_many(p.audio_out_r, r_.data(), n);
            // With 256 frames asked for and 64 queued, the reply lists 64 samples rather than the
            // whole buffer.
            l.resize(std::min<size_t>(l.size(), queued_l));
            r_.resize(std::min<size_t>(r_.size(), queued_r));
        }
        return "ok done=" + std::to_string(r.done) + " served=" + std::to_string(cb.blocks_served.load()) +
               " queued=" + std::to_string(queued_l) + "," + std::to_string(queued_r) + " l=" + csv(l) +
               " r=" + csv(r_);
    }
    if (cmd == "counters") {
        std::string s = "ok";
        s += counters_of("midi", p.midi_ring);
        s += counters_of("out_l", p.audio_out_l);
        s += counters_of("out_r", p.audio_out_r);
        s += counters_of("auto", p.automation_ring);
        s += counters_of("pub", p.published_values);
        s += counters_of("in_l", p.audio_in_l);
        s += counters_of("in_r", p.audio_in_r);
        s += " gen=" + std::to_string(p.slot_name_generation.load());
        s += " magic=" + std::to_string(p.magic.load()) + " version=" + std::to_string(p.version.load());
        return s;
    }
    if (cmd == "midi" || cmd == "midi_fill") {
        int n = 1, status = 0x90, d1 = 60, d2 = 100, offset = 0;
        if (cmd == "midi_fill") in >> n >> status >> d2 >> offset;
        else in >> status >> d1 >> d2 >> offset;
        int pushed = 0;
        for (int i = 0; i < n; ++i) {
            // The fill form counts the second byte up and wraps it: 130 events carry 0 to 127,
            // then 0 and 1.
            const ShmMidiEvent e{static_cast<uint8_t>(status),
                                 static_cast<uint8_t>(cmd == "midi_fill" ? i % 128 : d1),
                                 static_cast<uint8_t>(d2), 0, offset};
            pushed += ring_push(p.midi_ring, e);
        }
        return "ok " + std::to_string(pushed);
    }
    if (cmd == "auto" || cmd == "auto_fill") {
        int n = 1, slot = 0;
        std::string tok;
        if (cmd == "auto_fill") in >> n;
        in >> slot >> tok;
        // Read as a word and converted by strtof, since that takes "nan" and "inf" as well.
        const float value = std::strtof(tok.c_str(), nullptr);
        int pushed = 0;
        for (int i = 0; i < n; ++i)
            pushed += ring_push(p.automation_ring, ShmAutomationEvent{static_cast<uint16_t>(slot), 0, value, 0});
        return "ok " + std::to_string(pushed);
    }
    if (cmd == "input") {
        uint32_t channels = 0;
        int frames = 0;
        float vl = 0, vr = 0;
        in >> channels >> frames >> vl >> vr;
        p.input_channels.store(channels);
        // Each channel is a constant level, and both rings are filled whatever channel count was
        // stored.
        std::vector<float> l(static_cast<size_t>(frames), vl), r(static_cast<size_t>(frames), vr);
        const int a = ring_push_many(p.audio_in_l, l.data(), frames);
        const int b = ring_push_many(p.audio_in_r, r.data(), frames);
        return "ok " + std::to_string(a) + "," + std::to_string(b);
    }
    if (cmd == "name") {
        int slot = 0;
        in >> slot;
        // Zeroed first, so that a read that leaves it alone shows up as the empty name "-".
        char name[kSlotNameBytes] = {};
        const bool ok = ipc_read_slot_name(p, slot, name);
        std::string hex;
        for (const char* c = name; *c; ++c) {
            // Hex keeps a name with spaces or bytes beyond ASCII in one word of the reply:
            // "Cutoff" becomes 4375746f6666.
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*c));
            hex += buf;
        }
        std::snprintf(buf, sizeof buf, "ok read=%d seq=%u len=%zu gen=%" PRIu64 " name=", ok,
                      p.slot_names[slot].sequence.load(), std::strlen(name), p.slot_name_generation.load());
        return buf + (hex.empty() ? std::string("-") : hex);
    }
    if (cmd == "values") {
        int max = 256;
        in >> max;
        std::string s;
        int n = 0;
        ShmPublishedValue v{};
        // The count is tested before the pop, so a value beyond the limit stays in the ring for
        // the next command.
        while (n < max && ring_pop(p.published_values, v)) {
            std::snprintf(buf, sizeof buf, " %u:%.9g", v.slot, static_cast<double>(v.value));
            s += buf;
            ++n;
        }
        return "ok n=" + std::to_string(n) + s;
    }
    if (cmd == "drain_out") {
        ring_drain(p.audio_out_l);
        ring_drain(p.audio_out_r);
        return "ok";
    }
    if (cmd == "bench") {
        uint32_t frames = 256;
        int count = 100;
        double late_us = 0.0;  // answers slower than this are counted as late (0: none)
        in >> frames >> count >> late_us;
        std::vector<double> times;
        times.reserve(static_cast<size_t>(count));
        std::vector<float> scratch(frames);
        int timeouts = 0;
        double beat = 0;
        for (int i = 0; i < count; ++i) {
            // A block that timed out still adds its wait to the times, so it shows up in the
            // maximum as well as in the timeouts.
            const BlockResult r = exchange_block(frames, 48000, 120, 1, 0, beat, 1000);
            if (!r.done) ++timeouts;
            times.push_back(r.wait_us);
            // The samples are thrown away; popping them keeps the output rings from filling up
            // over a long run.
            ring_pop_many(p.audio_out_l, scratch.data(), static_cast<int>(frames));
            ring_pop_many(p.audio_out_r, scratch.data(), static_cast<int>(frames));
            // At 120 bpm, 256 frames are 2 beats a second times 256/48000 s, about 0.01067 beats.
            // The sleep after it takes a quarter of the block's length, 1333 us here.
            beat += 120.0 / 60.0 / 48000.0 * frames;
            // A host block period, so the service thread sees a real-time pace.
            std::this_thread::sleep_for(std::chrono::microseconds(frames * 1000000 / 48000 / 4));
        }
        std::sort(times.begin(), times.end());
        // Needs the sorted times. The index is q times the count, rounded down and capped at the
        // last: of 1000 times, 0.99 picks index 990; of 100 it picks index 99, the slowest.
        const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))]; };
        const long late = late_us > 0.0 ? std::count_if(times.begin(), times.end(), [&](double t) { return t > late_us; })
                                        : 0;
        std::snprintf(buf, sizeof buf, "ok median_us=%.3f p99_us=%.3f max_us=%.3f timeouts=%d late=%ld", at(0.5),
                      at(0.99), times.back(), timeouts, late);
        return buf;
    }
    return "err unknown command " + cmd;
}

}  // namespace

// Each line that is not empty gets exactly one reply, which keeps the client's commands and
// replies in step. It ends on "quit" or when its input closes.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::string reply;
        try {
            reply = run(line);
        } catch (const std::exception& e) {
            // A bad argument costs only its own command; the mapping and the process live on for
            // the next one.
            reply = std::string("err ") + e.what();
        }
        // Output to a pipe is not flushed line by line, so without the flush the client would wait
        // for a reply still held in the buffer.
        std::cout << reply << '\n' << std::flush;
    }
    return 0;
}
