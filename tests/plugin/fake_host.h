// A HostLayer that records what the bridge core tells its host and hands it
// the transport, rate and channel counts a test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bridge_core.h"

namespace sorvanta::test {

// The callbacks append to calls as text in arrival order, so a test can check a sequence such as
// "begin 3", "change 3", "end 3".
class FakeHost : public HostLayer {
public:
    struct Change {
        int slot;
        double value;
    };

    double rate = 48000.0;
    bool is_offline = false;
    HostTimeInfo time{};
    int inputs = 0;
    int outputs = 2;

    double sample_rate() override { return rate; }
    bool offline() override { return is_offline; }
    HostTimeInfo time_info() override { return time; }
    int input_channels() override { return inputs; }
    int output_channels() override { return outputs; }

    void begin_param_change(int slot) override { record("begin " + std::to_string(slot)); }
    void param_changed(int slot, double value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        changes.push_back({slot, value});
        // Pushed directly, since record() would lock the non-recursive mutex_ a second time and
        // deadlock. The value itself goes only into changes.
        calls.push_back("change " + std::to_string(slot));
    }
    void end_param_change(int slot) override { record("end " + std::to_string(slot)); }
    void set_param_name(int slot, const char* name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A slot outside 0 to kNumParams - 1 stores no name but still counts in names_set; calls
        // gets no entry either way.
        if (slot >= 0 && slot < kNumParams) names[slot] = name;
        ++names_set;
    }
    void param_details_changed() override { record("details"); }
    void set_latency(int frames) override {
        latency = frames;
        record("latency " + std::to_string(frames));
    }

    // Compares the whole text, so "change 1" does not count "change 12".
    int count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }
    // names and latency keep their last values, so a check after clear() can still see the result
    // of an earlier call.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.clear();
        changes.clear();
        names_set = 0;
    }

    std::vector<std::string> calls;
    std::vector<Change> changes;
    std::string names[kNumParams];
    int names_set = 0;
    // Stays -1 until set_latency() is first called.
    int latency = -1;

private:
    void record(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls.push_back(c);
    }
    // Held while the methods touch calls, changes, names and names_set.
    std::mutex mutex_;
};

}  // namespace sorvanta::test
