/*
 * Decodes WAV data from an open file or a memory image into interleaved floats, with its loop and
 * display overviews. Both entry points wrap their input in a Source and share one decode path: a
 * check of the chunk sizes, then libsndfile reading through the src_ callbacks, then the loop and
 * the overviews, which need the channel count and samples already in place. On failure the error
 * text is set and the output may be partly filled, so the caller has to discard it.
 */
#include "samples/wav_decoder.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace tovra {

namespace {

// One source for libsndfile's virtual I/O: an open file or a memory image.
struct Source {
    // When null, reads come from bytes. Source owns neither of them; both must outlive the decode
    // call.
    FILE* file = nullptr;
    const unsigned char* bytes = nullptr;
    sf_count_t size = 0;
    // Kept in step with the position of file, so that relative seeks and src_tell work alike for
    // both kinds of input.
    sf_count_t pos = 0;
};

sf_count_t src_length(void* user) { return static_cast<Source*>(user)->size; }

// Turns each request into an absolute position. A target before the start is refused and leaves
// pos unchanged; one past the end is accepted, and the next read then returns 0.
sf_count_t src_seek(sf_count_t offset, int whence, void* user) {
    Source& s = *static_cast<Source*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = s.pos;
    else if (whence == SEEK_END) base = s.size;
    else if (whence != SEEK_SET) return -1;
    const sf_count_t target = base + offset;
    if (target < 0) return -1;
    if (s.file && fseeko(s.file, static_cast<off_t>(target), SEEK_SET) != 0) return -1;
    s.pos = target;
    return s.pos;
}

sf_count_t src_read(void* ptr, sf_count_t count, void* user) {
    Source& s = *static_cast<Source*>(user);
    // A negative count would become a huge size_t in the calls below.
    if (count <= 0) return 0;
    if (s.file) {
        const size_t got = std::fread(ptr, 1, static_cast<size_t>(count), s.file);
        s.pos += static_cast<sf_count_t>(got);
        return static_cast<sf_count_t>(got);
    }
    if (s.pos >= s.size) return 0;
    const sf_count_t n = std::min(count, s.size - s.pos);
    std::memcpy(ptr, s.bytes + s.pos, static_cast<size_t>(n));
    s.pos += n;
    return n;
}

// The stream is opened with SFM_READ, so this merely fills the slot in the callback table.
sf_count_t src_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t src_tell(void* user) { return static_cast<Source*>(user)->pos; }

bool is_wav_container(int format) {
    // The mask strips the sample encoding and byte order bits, leaving the container type.
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
            return true;
        default:
            return false;
    }
}

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int. Bytes 24 08 00 00 (hex) give 2084.
uint32_t read_le32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// A RIFF/WAVE file whose chunks (other than the sample data, which may be cut
// short) claim more bytes than the file holds is refused before the decoder
// sees it: such headers can keep the decoder busy for minutes.
bool riff_chunks_fit(Source& src) {
    unsigned char head[12];
    src_seek(0, SEEK_SET, &src);
    const bool riff = src_read(head, 12, &src) == 12 && std::memcmp(head, "RIFF", 4) == 0 &&
                      std::memcmp(head + 8, "WAVE", 4) == 0;
    bool ok = true;
    if (riff) {
        sf_count_t pos = 12;
        // The loop condition keeps pos + 8 within the file, so the subtraction below cannot go
        // negative. The guard bounds the walk through a file full of tiny chunks.
        for (int guard = 0; guard < 100000 && pos + 8 <= src.size; ++guard) {
            unsigned char ch[8];
            src_seek(pos, SEEK_SET, &src);
            if (src_read(ch, 8, &src) != 8) break;
            const sf_count_t len = read_le32(ch + 4);
            if (std::memcmp(ch, "data", 4) == 0) break;
            // In a file of 100 bytes, a chunk at 36 has 100 - 44 = 56 bytes left for its body, so
            // a length of 60 is refused.
            if (len > src.size - (pos + 8)) {
                ok = false;
                break;
            }
            // RIFF pads odd chunks to an even length: a length of 5 advances by 8 + 5 + 1 = 14.
            pos += 8 + len + (len & 1);
        }
    }
    // The decoder must find the source at its start again.
    src_seek(0, SEEK_SET, &src);
    return ok;
}

bool decode(Source& src, SampleBuffer& out, std::string& error) {
    if (!riff_chunks_fit(src)) {
        error = "malformed WAV chunk (size beyond the end of the file)";
        return false;
    }
    SF_VIRTUAL_IO vio{src_length, src_seek, src_read, src_write, src_tell};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&vio, SFM_READ, &info, &src);
    if (!sf) {
        // With no handle to ask, a null argument fetches the error of the failed open.
        error = sf_strerror(nullptr);
        return false;
    }
    // Closes the handle on each return below, while the source it reads from is still open.
    struct Closer {
        SNDFILE* sf;
        ~Closer() { sf_close(sf); }
    } closer{sf};

    if (!is_wav_container(info.format)) {
        error = "not a WAV file";
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        error = "invalid channel count or sample rate";
        return false;
    }
    const uint64_t channels = static_cast<uint64_t>(info.channels);
    // The declared length only sizes the buffer up to what the file could
    // hold: no WAV codec packs more than a few samples into a byte.
    const uint64_t by_size = static_cast<uint64_t>(std::max<sf_count_t>(src.size, 1)) * 8;
    // The limit counts single values, so it is divided by the channels: a stereo file of 1000
    // bytes may claim at most 8000 values, or 4000 frames, if kMaxSampleValues is not lower.
    const uint64_t max_frames = std::min(kMaxSampleValues, by_size) / channels;
    const uint64_t frames =
        info.frames > 0 ? std::min(static_cast<uint64_t>(info.frames), max_frames) : uint64_t{0};
    if (frames == 0) {
        error = "no audio frames";
        return false;
    }

    out.channels = static_cast<uint32_t>(channels);
    out.sample_rate = info.samplerate;
    try {
        out.data.assign(static_cast<size_t>(frames * channels), 0.0f);
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the decoded sample";
        return false;
    }

    uint64_t done = 0;
    while (done < frames) {
        const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(frames - done, 65536));
        const sf_count_t got = sf_readf_float(sf, out.data.data() + done * channels, want);
        // A decode that stops early keeps the frames it got. The rest stays at the zeros written
        // by assign, and the buffer keeps its full length.
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
    }
    if (done == 0) {
        error = "no audio frames could be decoded";
        return false;
    }

    SF_INSTRUMENT inst;
    std::memset(&inst, 0, sizeof inst);
    const bool has_inst = sf_command(sf, SFC_GET_INSTRUMENT, &inst, sizeof inst) == SF_TRUE;
    // libsndfile reports the loop end one past the smpl chunk's value.
    const bool has_loop = has_inst && inst.loop_count >= 1;
    // Subtracting 1 restores the inclusive end: a reported 1000 becomes frame 999. A reported 0
    // wraps to the largest uint32_t, which apply_smpl_loop clamps to the last frame.
    apply_smpl_loop(out, has_loop, has_loop ? inst.loops[0].start : 0u, has_loop ? inst.loops[0].end - 1u : 0u);

    out.loaded = true;
    try {
        build_sample_overviews(out);
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the sample overview";
        return false;
    }
    return true;
}

}  // namespace

// Takes an inclusive end and clamps the loop to the buffer, whose data and channels must be set
// first. Without a loop the range spans the whole sample and has_loop stays false. With 1000
// frames, a loop from 1200 to 5000 ends at 999, and its start, no longer before the end, falls
// back to 0.
void apply_smpl_loop(SampleBuffer& buf, bool has_loop, uint32_t start, uint32_t end) {
    const int32_t n = buf.frame_count();
    const uint32_t last = n > 0 ? static_cast<uint32_t>(n - 1) : 0u;
    buf.loop_start = 0;
    buf.loop_end = static_cast<int32_t>(last);
    buf.has_loop = false;
    if (!has_loop) return;
    const uint32_t e = end < static_cast<uint32_t>(n) ? end : last;
    buf.loop_end = static_cast<int32_t>(e);
    buf.loop_start = start < e ? static_cast<int32_t>(start) : 0;
    buf.has_loop = true;
}

// Every frame is averaged over all channels for the main overview; channels 0 and 1 also get their
// own when there are two or more. With 4096 frames a bin spans 2, so bin 3 covers frames 6 and 7.
// An empty buffer leaves the bins at zero.
void build_sample_overviews(SampleBuffer& buf) {
    const int32_t n = buf.frame_count();
    const uint32_t ch = buf.channels > 0 ? buf.channels : 1;
    const bool split = ch > 1;
    buf.overview_min.assign(kOverviewBins, 0.0f);
    buf.overview_max.assign(kOverviewBins, 0.0f);
    buf.overview_l_min.assign(split ? kOverviewBins : 0, 0.0f);
    buf.overview_l_max.assign(split ? kOverviewBins : 0, 0.0f);
    buf.overview_r_min.assign(split ? kOverviewBins : 0, 0.0f);
    buf.overview_r_max.assign(split ? kOverviewBins : 0, 0.0f);
    if (n <= 0) return;

    const float per_bin = static_cast<float>(n) / static_cast<float>(kOverviewBins);
    const float inv = 1.0f / static_cast<float>(ch);
    const float* d = buf.data.data();
    for (int b = 0; b < kOverviewBins; ++b) {
        const int64_t s = static_cast<int64_t>(per_bin * static_cast<float>(b));
        int64_t e = static_cast<int64_t>(per_bin * static_cast<float>(b + 1));
        // With fewer frames than bins, neighbours share a frame: for 1024 frames, bins 2 and 3
        // both show frame 1.
        if (e <= s) e = s + 1;
        // Past 2^24 frames the float count can round up, as 16777219 does to 16777220, and the
        // last bin would then read beyond the data.
        if (e > n) e = n;
        if (s >= n) continue;
        float lo = 1e30f, hi = -1e30f, llo = 1e30f, lhi = -1e30f, rlo = 1e30f, rhi = -1e30f;
        for (int64_t f = s; f < e; ++f) {
            const float* frame = d + static_cast<size_t>(f) * ch;
            float sum = 0.0f;
            for (uint32_t c = 0; c < ch; ++c) sum += frame[c];
            const float avg = sum * inv;
            lo = std::min(lo, avg);
            hi = std::max(hi, avg);
            if (split) {
                llo = std::min(llo, frame[0]);
                lhi = std::max(lhi, frame[0]);
                rlo = std::min(rlo, frame[1]);
                rhi = std::max(rhi, frame[1]);
            }
        }
        buf.overview_min[b] = lo;
        buf.overview_max[b] = hi;
        if (split) {
            buf.overview_l_min[b] = llo;
            buf.overview_l_max[b] = lhi;
            buf.overview_r_min[b] = rlo;
            buf.overview_r_max[b] = rhi;
        }
    }
}

bool decode_wav_file(const char* path, SampleBuffer& out, std::string& error) {
    if (!path || !*path) {
        error = "empty path";
        return false;
    }
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Opening a folder can succeed on POSIX systems, so the type is checked. Asking the open
    // handle makes sure that type and size belong to the very file being read.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        error = "not a regular file";
        return false;
    }
    Source src;
    src.file = f;
    src.size = static_cast<sf_count_t>(st.st_size);
    const bool ok = decode(src, out, error);
    std::fclose(f);
    return ok;
}

// Reads the image in place without copying it, so it must stay valid until the call returns.
bool decode_wav_memory(const void* bytes, size_t size, SampleBuffer& out, std::string& error) {
    Source src;
    src.bytes = static_cast<const unsigned char*>(bytes);
    src.size = static_cast<sf_count_t>(size);
    // A null image counts as empty whatever size says, which keeps src_read from copying out of
    // it.
    if (!bytes) src.size = 0;
    return decode(src, out, error);
}

}  // namespace tovra
