#include "modules/stream/stream_decoder.h"

#include <mpg123.h>

#include <cmath>
#include <cstring>
#include <mutex>

#define STB_VORBIS_HEADER_ONLY
#include "stb_vorbis.h"

#include "dsp/sanitize.h"
#include "tovra_api.h"

namespace tovra {

namespace {

void mpg123_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

// A feed-mode handle that decodes every rate and channel count to 32-bit float.
mpg123_handle* open_mp3_feed() {
    mpg123_init_once();
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) return nullptr;
    // Quiet; ID3v2 tags are skipped rather than parsed (a tag may claim up
    // to 256 MiB, which the parser would hold); no resync limit, so junk
    // between frames is scanned through as a stream decoder must.
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
    mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open_feed(mh) != MPG123_OK) {
        mpg123_delete(mh);
        return nullptr;
    }
    return mh;
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The Vorbis comment header (the stream's second packet) checked before
// stb_vorbis reads it: its vendor and comment lengths are sizes that the
// decoder allocates and writes without checking them against the packet, so
// a length past the packet's end (or one that wraps) is refused here.
enum class HeaderCheck { kNeedMore, kOk, kBad };

HeaderCheck check_comment_header(const uint8_t* data, size_t size) {
    std::vector<uint8_t> packet;
    int complete = 0;
    size_t page = 0;
    while (complete < 2) {
        if (size - page < 27) return HeaderCheck::kNeedMore;
        const uint8_t* p = data + page;
        if (std::memcmp(p, "OggS", 4) != 0) return HeaderCheck::kOk;  // stb_vorbis reports it
        const size_t segments = p[26];
        if (size - page < 27 + segments) return HeaderCheck::kNeedMore;
        size_t body = page + 27 + segments;
        for (size_t i = 0; i < segments && complete < 2; ++i) {
            const size_t lace = p[27 + i];
            if (body + lace > size) return HeaderCheck::kNeedMore;
            if (complete == 1) packet.insert(packet.end(), data + body, data + body + lace);
            body += lace;
            if (lace < 255) ++complete;
        }
        // The next page starts after this one's body.
        page = body;
    }
    // Not a comment header: stb_vorbis refuses it by itself.
    if (packet.size() < 7 || packet[0] != 3 || std::memcmp(&packet[1], "vorbis", 6) != 0) return HeaderCheck::kOk;
    size_t at = 7;
    const auto take_length = [&](uint32_t& length) {
        if (packet.size() - at < 4) return false;
        length = le32(&packet[at]);
        at += 4;
        return true;
    };
    uint32_t length = 0;
    if (!take_length(length) || length > packet.size() - at) return HeaderCheck::kBad;
    at += length;
    uint32_t comments = 0;
    if (!take_length(comments) || comments > (packet.size() - at) / 4) return HeaderCheck::kBad;
    for (uint32_t i = 0; i < comments; ++i) {
        if (!take_length(length) || length > packet.size() - at) return HeaderCheck::kBad;
        at += length;
    }
    return HeaderCheck::kOk;
}

}  // namespace

StreamDecoder::StreamDecoder(float engine_rate, StreamFrameSink sink, void* context)
    : engine_rate_(engine_rate > 0.0f && std::isfinite(engine_rate) ? engine_rate : 48000.0f),
      sink_(sink),
      context_(context) {}

StreamDecoder::~StreamDecoder() {
    if (mp3_) mpg123_delete(mp3_);
    if (vorbis_) stb_vorbis_close(vorbis_);
}

void StreamDecoder::append(const uint8_t* data, size_t size) {
    if (size) buffer_.insert(buffer_.end(), data, data + size);
}

bool StreamDecoder::has_mpeg_frame_header(const uint8_t* data, size_t size) {
    const size_t window = size < kSniffWindow ? size : kSniffWindow;
    for (size_t p = 0; p + 1 < window; ++p) {
        if (data[p] != 0xFF || data[p + 1] < 0xE0) continue;
        // A candidate whose third byte lies past the window passes on its first two.
        if (p + 2 >= window) return true;
        const uint8_t b1 = data[p + 1];
        const uint8_t b2 = data[p + 2];
        if ((b1 & 0x18) != 0x08 && (b1 & 0x06) != 0 && b2 <= 0xEF && (b2 & 0x0C) != 0x0C) return true;
    }
    return false;
}

StreamDecoder::Result StreamDecoder::sniff() {
    const size_t n = unread();
    if (n < 4) return Result::kNeedMore;
    const uint8_t* d = buffer_.data() + offset_;
    if (std::memcmp(d, "ID3", 3) == 0) format_ = Format::kMp3;
    else if (std::memcmp(d, "OggS", 4) == 0) format_ = Format::kVorbis;
    else if (has_mpeg_frame_header(d, n)) format_ = Format::kMp3;
    if (format_ != Format::kUnknown) return Result::kNeedMore;
    if (n >= kSniffGiveUp) {
        engine_log("Audio Stream In: unsupported stream format (v1 supports MP3 and Ogg Vorbis).", 2);
        return Result::kUnsupported;
    }
    return Result::kNeedMore;
}

StreamDecoder::Result StreamDecoder::decode() {
    if (format_ == Format::kUnknown) {
        const Result r = sniff();
        if (r != Result::kNeedMore || format_ == Format::kUnknown) return r;
    }
    Result r = Result::kNeedMore;
    if (format_ == Format::kMp3) decode_mp3();
    else r = decode_vorbis();
    compact();
    return r;
}

void StreamDecoder::set_source_rate(long rate) {
    source_rate_ = rate;
    step_ = static_cast<double>(rate) / static_cast<double>(engine_rate_);
    phase_ = 1.0;
    prev_left_ = 0.0f;
    prev_right_ = 0.0f;
}

void StreamDecoder::decode_mp3() {
    if (!mp3_) {
        mp3_ = open_mp3_feed();
        if (!mp3_) return;
    }
    // The feeder keeps its own copy: everything unread goes to it at once.
    if (unread()) {
        if (mpg123_feed(mp3_, buffer_.data() + offset_, unread()) != MPG123_OK) return;
        advance(unread());
    }
    for (;;) {
        off_t frame_number = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int r = mpg123_decode_frame(mp3_, &frame_number, &audio, &bytes);
        if (r == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mp3_, &rate, &channels, &encoding);
            mp3_channels_ = channels;
            if (source_rate_ == 0 && rate > 0) set_source_rate(rate);
            continue;
        }
        // Needs more data, ended, or an error the next feed may resync past.
        if (r != MPG123_OK) return;
        if (mp3_channels_ < 1 || source_rate_ == 0 || !audio) continue;
        const int frames = static_cast<int>(bytes / (sizeof(float) * static_cast<size_t>(mp3_channels_)));
        const float* pcm = reinterpret_cast<const float*>(audio);
        emit(frames, pcm, mp3_channels_ > 1 ? pcm + 1 : pcm, static_cast<size_t>(mp3_channels_));
    }
}

StreamDecoder::Result StreamDecoder::decode_vorbis() {
    if (!vorbis_) {
        const HeaderCheck header = check_comment_header(buffer_.data() + offset_, unread());
        if (header == HeaderCheck::kNeedMore && unread() <= kMaxPendingBytes) return Result::kNeedMore;
        if (header != HeaderCheck::kOk) {
            engine_log("Audio Stream In: Vorbis decoder init failed.", 2);
            return Result::kVorbisInitFailed;
        }
        if (!vorbis_arena_) vorbis_arena_.reset(new char[kVorbisArenaBytes]);
        const stb_vorbis_alloc arena{vorbis_arena_.get(), static_cast<int>(kVorbisArenaBytes)};
        int used = 0, error = 0;
        const int n = static_cast<int>(unread() < static_cast<size_t>(INT32_MAX) ? unread() : INT32_MAX);
        vorbis_ = stb_vorbis_open_pushdata(buffer_.data() + offset_, n, &used, &error, &arena);
        if (!vorbis_) {
            if (error == VORBIS_need_more_data && unread() <= kMaxPendingBytes) return Result::kNeedMore;
            engine_log("Audio Stream In: Vorbis decoder init failed.", 2);
            return Result::kVorbisInitFailed;
        }
        advance(static_cast<size_t>(used));
        const stb_vorbis_info info = stb_vorbis_get_info(vorbis_);
        const long rate = static_cast<long>(info.sample_rate);
        if (rate < kMinSourceRate || rate > kMaxSourceRate || info.channels < 1) {
            engine_log("Audio Stream In: Vorbis decoder init failed.", 2);
            return Result::kVorbisInitFailed;
        }
        set_source_rate(rate);
    }
    for (;;) {
        int channels = 0, samples = 0;
        float** planes = nullptr;
        const int n = static_cast<int>(unread() < static_cast<size_t>(INT32_MAX) ? unread() : INT32_MAX);
        const int used = stb_vorbis_decode_frame_pushdata(vorbis_, buffer_.data() + offset_, n, &channels, &planes,
                                                          &samples);
        if (used <= 0) {
            // One page larger than the cap cannot be a radio stream: skip what
            // is held, and the decoder resynchronises on the next page.
            if (unread() > kMaxPendingBytes) {
                stb_vorbis_flush_pushdata(vorbis_);
                advance(unread());
            }
            return Result::kNeedMore;
        }
        advance(static_cast<size_t>(used));
        if (samples > 0 && channels > 0 && planes)
            emit(samples, planes[0], channels > 1 ? planes[1] : planes[0], 1);
    }
}

void StreamDecoder::emit(int frames, const float* left, const float* right, size_t stride) {
    if (frames <= 0) return;
    if (!connected_logged_) {
        connected_logged_ = true;
        engine_log("Audio Stream In: connected.", 1);
    }
    decoded_frames_ += static_cast<uint64_t>(frames);
    for (int i = 0; i < frames; ++i) push(left[i * stride], right[i * stride]);
}

void StreamDecoder::push(float left, float right) {
    const float x_left = finite_or_zero(left);
    const float x_right = finite_or_zero(right);
    while (phase_ < 1.0) {
        const float t = static_cast<float>(phase_);
        const float out_left = prev_left_ + (x_left - prev_left_) * t;
        const float out_right = prev_right_ + (x_right - prev_right_) * t;
        if (!sink_(context_, out_left, out_right)) break;
        phase_ += step_;
    }
    // A dropped frame (stopping) leaves the phase where it was; keep it in range.
    if (phase_ >= 1.0) phase_ -= 1.0;
    else phase_ = 0.0;
    prev_left_ = x_left;
    prev_right_ = x_right;
}

void StreamDecoder::advance(size_t bytes) {
    offset_ += bytes < unread() ? bytes : unread();
}

void StreamDecoder::compact() {
    if (offset_ <= kCompactAfter) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
}

}  // namespace tovra
