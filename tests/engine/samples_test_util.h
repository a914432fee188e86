// Helpers of the sample and recording tests: WAV images built byte by byte
// (so headers and smpl chunks can be crafted), temporary folders, and a
// logger that keeps the engine's lines.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovra_api.h"

namespace tovra::test::smp {

struct WavImage {
    int channels = 1;
    int rate = 48000;
    // 1 integer PCM (bits 8, 16, 24 or 32), 3 float (bits 32)
    int format = 3;
    int bits = 32;
    std::vector<float> frames;  // interleaved
    // First smpl loop (start, end); loop_count says how many loops the chunk declares.
    std::optional<std::pair<uint32_t, uint32_t>> loop;
    uint32_t loop_count = 1;
    bool smpl_after_data = false;
    // Overrides the data chunk's declared size when set.
    std::optional<uint32_t> declared_data_bytes;

    // Writes the chunks in file order: fmt, smpl when it comes first, data, smpl when it comes
    // last. The RIFF size is written as 0 and patched at the end, once the length is known.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        auto u16 = [&](uint16_t v) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        };
        auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
        tag("RIFF");
        u32(0);
        tag("WAVE");
        tag("fmt ");
        u32(16);
        u16(static_cast<uint16_t>(format));
        u16(static_cast<uint16_t>(channels));
        u32(static_cast<uint32_t>(rate));
        const int bps = bits / 8;
        u32(static_cast<uint32_t>(rate * channels * bps));
        u16(static_cast<uint16_t>(channels * bps));
        u16(static_cast<uint16_t>(bits));
        auto smpl = [&] {
            if (!loop) return;
            tag("smpl");
            // Nine 32-bit words of header and six for one loop. The size stays that of one loop
            // whatever loop_count declares, so a test can make the two disagree.
            u32(36 + 24);
            // The third word is the sample period in nanoseconds, 1e9 / 48000 = 20833, whatever
            // the rate; the fourth is the unity note.
            for (int i = 0; i < 7; ++i) u32(i == 2 ? 20833 : (i == 3 ? 60 : 0));
            u32(loop_count);
            u32(0);
            u32(0);
            u32(0);
            u32(loop->first);
            u32(loop->second);
            u32(0);
            u32(0);
        };
        if (!smpl_after_data) smpl();
        tag("data");
        const uint32_t data_bytes = static_cast<uint32_t>(frames.size() * bps);
        u32(declared_data_bytes ? *declared_data_bytes : data_bytes);
        for (float x : frames) {
            if (format == 3) {
                uint32_t v;
                std::memcpy(&v, &x, 4);
                u32(v);
            } else {
                // Full scale is the largest positive value, and the cast truncates toward zero:
                // 0.5 at 16 bits becomes 16383. WAV stores 8-bit samples unsigned around 128,
                // hence the offset below.
                const double scale = bits == 8 ? 127.0 : (bits == 16 ? 32767.0 : (bits == 24 ? 8388607.0 : 2147483647.0));
                const int64_t q = static_cast<int64_t>(x * scale);
                if (bits == 8) b.push_back(static_cast<uint8_t>(q + 128));
                else
                    for (int i = 0; i < bps; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(q) >> (8 * i)));
            }
        }
        // RIFF chunks start on even offsets, so odd data gets a pad byte. It counts in the RIFF
        // size but not in the data chunk's own.
        if (data_bytes & 1) b.push_back(0);
        if (smpl_after_data) smpl();
        const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
        std::memcpy(b.data() + 4, &riff, 4);
        return b;
    }
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A file that cannot be opened is skipped silently; the test notices only when it reads the
    // file.
    if (!f) return;
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A missing file and an empty one both give an empty vector.
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// A mono float WAV whose frame i holds value(i).
template <typename F>
inline void write_mono_wav(const std::string& path, int frames, F value, int rate = 48000) {
    WavImage w;
    w.rate = rate;
    for (int i = 0; i < frames; ++i) w.frames.push_back(value(i));
    write_bytes(path, w.bytes());
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovra_smp_XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs a writable, terminated buffer.
        // If it fails, path_ stays empty.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Collects the engine's log lines while alive.
class LogCapture {
public:
    LogCapture() {
        // The lines are static and shared by all captures, so they are cleared before the callback
        // is installed. Two captures alive at once would disturb each other.
        std::lock_guard<std::mutex> g(mutex());
        lines().clear();
        engine_set_logger(&LogCapture::callback);
    }
    ~LogCapture() { engine_set_logger(nullptr); }
    std::vector<std::pair<std::string, int>> take() {
        // Returns a copy and leaves the lines in place, so contains() can be called repeatedly and
        // searches without holding the lock.
        std::lock_guard<std::mutex> g(mutex());
        return lines();
    }
    bool contains(const std::string& part, int level) {
        for (auto& l : take())
            if (l.second == level && l.first.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static void callback(const char* text, int level) {
        std::lock_guard<std::mutex> g(mutex());
        lines().emplace_back(text ? text : "", level);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::string, int>>& lines() {
        static std::vector<std::pair<std::string, int>> l;
        return l;
    }
};

}  // namespace tovra::test::smp
