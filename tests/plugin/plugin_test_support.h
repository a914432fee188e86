// Shared pieces of the plug-in tests: the engine driver process and a check
// that a recording carries the engine's 440 Hz sine.
#pragma once

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bridge/peer_client.h"
#include "spectrum_test_util.h"
#include "tests/support/engine/levels.h"

namespace sorvanta::test {

using tovra::test::PeerProcess;
using tovra::test::PeerReply;

// The application's engine in its own process, playing a Sine Osc (440 Hz)
// in DAW mode with DAW to MIDI feeding a MIDI Monitor.
class EngineDriver {
public:
    explicit EngineDriver(const std::string& runtime_dir) : proc_(runtime_dir, SORVANTA_ENGINE_DRIVER) {
        proc_.send("start");
    }
    PeerReply send(const std::string& command) { return proc_.send(command); }
    std::string stderr_text() const { return proc_.stderr_text(); }

private:
    PeerProcess proc_;
};

// Words "a:b:c" of a driver reply, split at the colons.
inline std::vector<std::vector<double>> reply_items(const PeerReply& r) {
    std::vector<std::vector<double>> out;
    for (const std::string& w : r.words) {
        std::vector<double> item;
        size_t start = 0;
        for (;;) {
            const size_t colon = w.find(':', start);
            item.push_back(std::stod(w.substr(start, colon - start)));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        out.push_back(item);
    }
    return out;
}

using tovra::test::peak_abs;
using tovra::test::rms;

// The dominant frequency of the last `n` samples (a power of two).
inline double tone_hz(const std::vector<float>& x, double rate, size_t n = 8192) {
    if (x.size() < n) return 0.0;
    std::vector<float> tail(x.end() - static_cast<long>(n), x.end());
    return tovra::test::peak_frequency(tail, rate);
}

}  // namespace sorvanta::test
