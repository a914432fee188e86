// Collects the engine's log lines for the duration of a test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tovra_api.h"

namespace tovra::test {

class LogCapture {
public:
    LogCapture() {
        clear();
        engine_set_logger(&LogCapture::callback);
    }
    ~LogCapture() { engine_set_logger(nullptr); }

    std::vector<std::pair<std::string, int>> lines() const {
        std::lock_guard<std::mutex> g(mutex());
        return store();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex());
        store().clear();
    }
    // How many lines equal text at that level.
    int count(const std::string& text, int level) const {
        const auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), std::make_pair(text, level)));
    }
    bool has(const std::string& text, int level) const { return count(text, level) > 0; }
    // How many lines equal text at any level, or contain part.
    int count(const std::string& text) const {
        const auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.first == text; }));
    }
    int count_containing(const std::string& part) const {
        const auto all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.first.find(part) != std::string::npos;
        }));
    }
    // Every line with its level, for a failure message.
    std::string dump() const {
        std::string text;
        for (const auto& l : lines()) text += "  [" + std::to_string(l.second) + "] " + l.first + "\n";
        return text;
    }

private:
    static void callback(const char* message, int level) {
        std::lock_guard<std::mutex> g(mutex());
        store().emplace_back(message ? message : "", level);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::string, int>>& store() {
        static std::vector<std::pair<std::string, int>> s;
        return s;
    }
};

}  // namespace tovra::test
