// Compressed stream bytes in, stereo frames at the engine rate out: format
// sniffing (MP3 or Ogg Vorbis), libmpg123 in feed mode, stb_vorbis's push
// decoder and a linear resampler. Used by the stream's decode thread; it owns
// no thread and knows nothing of the module, so it can be driven directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct mpg123_handle_struct;
struct stb_vorbis;

namespace tovra {

// Receives one resampled frame; false drops it (the decoder stops waiting).
using StreamFrameSink = bool (*)(void* context, float left, float right);

class StreamDecoder {
public:
    enum class Format { kUnknown, kMp3, kVorbis };
    enum class Result {
        kNeedMore,          // everything decodable so far was decoded
        kUnsupported,       // 64 bytes without a known format (logged)
        kVorbisInitFailed,  // unreadable Vorbis headers (logged)
    };

    // Sniffing looks at this many bytes at most, and gives up after kSniffGiveUp.
    static constexpr size_t kSniffWindow = 1024;
    static constexpr size_t kSniffGiveUp = 64;
    // Consumed bytes are moved out of the buffer once there are more than this.
    static constexpr size_t kCompactAfter = 65536;
    // Unread bytes the Vorbis decoder may hold back waiting for one page or header.
    static constexpr size_t kMaxPendingBytes = 4194304;
    // Source rates outside this range are not a stream (a zero rate would
    // never advance the resampler).
    static constexpr long kMinSourceRate = 1000;
    static constexpr long kMaxSourceRate = 768000;
    // All of stb_vorbis's memory comes from this one block: a header that
    // asks for more (a vendor text of 2 GiB, huge codebooks) is refused
    // instead of allocated, and no scratch goes on the stack.
    static constexpr size_t kVorbisArenaBytes = 4194304;

    StreamDecoder(float engine_rate, StreamFrameSink sink, void* context);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    void append(const uint8_t* data, size_t size);
    // Sniffs, then decodes all it can of the unread bytes.
    Result decode();

    Format format() const { return format_; }
    // 0 until the first frame (MP3) or the stream header (Vorbis) tells it.
    long source_rate() const { return source_rate_; }
    // Source frames decoded since the last call.
    uint64_t take_decoded_frames() {
        const uint64_t n = decoded_frames_;
        decoded_frames_ = 0;
        return n;
    }
    size_t unread() const { return buffer_.size() - offset_; }
    size_t buffered() const { return buffer_.size(); }
    double step() const { return step_; }

    // The MPEG audio frame header search over the first min(size, 1024) bytes.
    static bool has_mpeg_frame_header(const uint8_t* data, size_t size);

private:
    Result sniff();
    void decode_mp3();
    Result decode_vorbis();
    void set_source_rate(long rate);
    void emit(int frames, const float* left, const float* right, size_t stride);
    void push(float left, float right);
    void advance(size_t bytes);
    void compact();

    float engine_rate_;
    StreamFrameSink sink_;
    void* context_;
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    Format format_ = Format::kUnknown;
    mpg123_handle_struct* mp3_ = nullptr;
    int mp3_channels_ = 0;
    stb_vorbis* vorbis_ = nullptr;
    std::unique_ptr<char[]> vorbis_arena_;
    long source_rate_ = 0;
    double step_ = 0.0;
    double phase_ = 1.0;
    float prev_left_ = 0.0f;
    float prev_right_ = 0.0f;
    uint64_t decoded_frames_ = 0;
    bool connected_logged_ = false;
};

}  // namespace tovra
