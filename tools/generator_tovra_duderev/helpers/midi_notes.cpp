/*
 * Turns note records into the bytes of a MIDI file and back. The writer makes an on and an off
 * event of each note, sorts them by tick and stores the gaps between them as deltas; the reader
 * adds the deltas up again, pairs each off with its open note and divides ticks by the file's
 * division to get beats. Reader objects borrow the caller's bytes, which must outlive the call,
 * and report bad input by throwing MidiFileError.
 */
#include "midi_notes.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "py_math.h"

namespace duderev::helpers {

namespace {

// The largest delta a four-byte variable-length number holds.
constexpr long long MAX_DELTA = 0x0FFFFFFF;

// Beats to ticks, rounded half to even and kept inside what a file can say.
long long beat_tick(double beat) {
    const double t = round_half_even(beat * MIDI_PPQ);
    // NaN has to go before the clamp and the cast, since converting it to an integer is undefined.
    // The limit leaves room to add and subtract ticks without overflow. Half a beat gives 240
    // ticks.
    if (std::isnan(t)) return 0;
    constexpr double limit = 4.0e15;
    return (long long)std::clamp(t, -limit, limit);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void put_varlen(std::vector<std::uint8_t>& out, long long value) {
    // The clamp to 28 bits is what makes four bytes enough. The groups of seven bits come out
    // lowest first and are written in reverse, with the top bit set on all but the last: 480
    // becomes 0x83 0x60.
    const std::uint32_t v = std::uint32_t(std::clamp(value, 0LL, MAX_DELTA));
    std::uint8_t bytes[4];
    int n = 0;
    std::uint32_t rest = v;
    do {
        bytes[n++] = std::uint8_t(rest & 0x7F);
        rest >>= 7;
    } while (rest != 0);
    for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(bytes[i] | (i > 0 ? 0x80 : 0)));
}

struct NoteEvent {
    long long tick;
    int kind;  // 0 note-off, 1 note-on: offs go first at one tick
    int channel;
    int pitch;
    int velocity;
};

// Reads a file's bytes; every read is checked against the end of its chunk.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::size_t left() const { return std::size_t(end_ - p_); }
    std::uint8_t byte() {
        if (p_ >= end_) throw MidiFileError("unexpected end of track data");
        return *p_++;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    std::uint16_t u16() {
        // The high byte is read in a statement of its own because the two operands of | have no
        // fixed order of evaluation.
        const std::uint16_t hi = byte();
        return std::uint16_t((hi << 8) | byte());
    }
    std::uint32_t varlen() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t b = byte();
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) return v;
        }
        throw MidiFileError("variable-length number longer than 4 bytes");
    }
    void skip(std::size_t n) {
        if (n > left()) throw MidiFileError("event data runs past the end of its track");
        p_ += n;
    }
    const std::uint8_t* here() const { return p_; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The chunk at the reader's position: its 4-byte name and a reader of its body.
std::pair<std::array<char, 4>, Reader> read_chunk(Reader& file) {
    if (file.left() < 8) throw MidiFileError("truncated chunk header");
    std::array<char, 4> name{};
    for (char& c : name) c = char(file.byte());
    const std::uint32_t size = file.u32();
    // This check keeps the body reader inside the file's bytes. The file reader is then moved past
    // the body, so the next call starts at the next chunk however much of this body gets read.
    if (size > file.left()) throw MidiFileError("chunk length runs past the end of the file");
    Reader body(file.here(), size);
    file.skip(size);
    return {name, body};
}

// Data bytes of a channel message by its status.
int channel_data_bytes(int status) {
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
    // messages two; the low four bits are the channel.
    const int kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

// Data bytes of a system common or real-time message (not F0, F7, FF).
int system_data_bytes(int status) {
    switch (status) {
        case 0xF1:
        case 0xF3: return 1;
        case 0xF2: return 2;
        default: return 0;
    }
}

struct OpenNote {
    long long tick;
    int velocity;
    int channel;
    int pitch;
    bool alive;
};

void read_track(Reader track, int division, std::vector<MidiNote>& out) {
    // Open notes in the order they were first opened; a replaced note keeps
    // its place, a closed one leaves it.
    std::vector<OpenNote> open;
    // Index into open of the sounding note for each channel and pitch, or -1 for none: channel 1,
    // pitch 60 is entry 188. Entries of open are never erased, so these indexes stay valid while
    // it grows.
    std::array<int, 16 * 128> slot;
    slot.fill(-1);
    auto close = [&](const OpenNote& n, long long tick) {
        // An off at the same tick as its on still gives a note of one tick, so no decoded note has
        // zero length.
        const long long length = std::max(1LL, tick - n.tick);
        out.push_back(MidiNote{double(n.tick) / division, double(length) / division, n.pitch,
                               n.velocity / 127.0, n.channel});
    };
    long long tick = 0;
    int running = -1;
    while (track.left() > 0) {
        tick += track.varlen();
        int status = track.byte();
        std::uint8_t data[2] = {0, 0};
        int have = 0;
        // A byte below 0x80 where a status is due is the first data byte of a message that repeats
        // the last status. Meta events do not replace that status, so it still holds after one.
        if (status < 0x80) {
            if (running < 0) throw MidiFileError("running status without a previous status byte");
            data[have++] = std::uint8_t(status);
            status = running;
        } else if (status != 0xFF) {
            running = status;
        }
        if (status == 0xFF) {
            track.byte();  // meta type
            track.skip(track.varlen());
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            track.skip(track.varlen());
            continue;
        }
        const int need = status >= 0xF0 ? system_data_bytes(status) : channel_data_bytes(status);
        while (have < need) data[have++] = track.byte();
        // Besides rejecting malformed data, this keeps the pitch below 128 and so the index into
        // slot in range.
        for (int i = 0; i < need; ++i)
            if (data[i] > 127) throw MidiFileError("data byte must be in range 0..127");
        const int kind = status & 0xF0;
        // Other messages had to be read this far only so that the next delta starts at the right
        // byte.
        if (status >= 0xF0 || (kind != 0x80 && kind != 0x90)) continue;
        const int channel = status & 0x0F;
        const int pitch = data[0];
        int& s = slot[std::size_t(channel * 128 + pitch)];
        if (kind == 0x90 && data[1] > 0) {
            // A second note-on for a sounding pitch restarts the open note: on at 0 and again at
            // 240, off at 480 gives one note from 240 to 480.
            if (s >= 0) {
                open[std::size_t(s)].tick = tick;
                open[std::size_t(s)].velocity = data[1];
            } else {
                s = int(open.size());
                open.push_back(OpenNote{tick, data[1], channel, pitch, true});
            }
        } else if (s >= 0) {
            close(open[std::size_t(s)], tick);
            // Marked rather than erased, so that the final pass does not emit the note twice. An
            // off without an open note falls through and has no effect.
            open[std::size_t(s)].alive = false;
            s = -1;
        }
    }
    // Notes that never got an off end at the last tick reached in the track.
    for (const OpenNote& n : open)
        if (n.alive) close(n, tick);
}

}  // namespace

std::vector<std::uint8_t> encode_midi(const std::vector<MidiNote>& notes, double end_beat) {
    std::vector<NoteEvent> events;
    events.reserve(notes.size() * 2);
    for (const MidiNote& n : notes) {
        const long long start = beat_tick(n.start_beat);
        long long end = beat_tick(n.start_beat + n.length_beats);
        // A note that rounds to no length gets one tick; otherwise its off would sort ahead of its
        // own on.
        if (end <= start) end = start + 1;
        // Velocity 0.5 gives 63.5, rounded to 64. The lower bound is 1 because a note-on with
        // velocity 0 means note-off.
        const int velocity = clamp_int(round_int(n.velocity * 127.0), 1, 127);
        const int channel = clamp_int(n.channel, 0, 15);
        const int pitch = clamp_int(n.pitch, 0, 127);
        events.push_back({start, 1, channel, pitch, velocity});
        events.push_back({end, 0, channel, pitch, 0});
    }
    // Offs sort ahead of ons at one tick, so a note repeated without a gap ends before it starts
    // again. The reader would otherwise take the second on as a restart and lose the first note.
    std::stable_sort(events.begin(), events.end(), [](const NoteEvent& a, const NoteEvent& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.channel != b.channel) return a.channel < b.channel;
        return a.pitch < b.pitch;
    });

    std::vector<std::uint8_t> track;
    track.reserve(events.size() * 5 + 16);
    // Set tempo, 500000 microseconds per quarter.
    put_varlen(track, 0);
    // The tempo takes three bytes, high byte first: 500000 is 07 A1 20.
    track.insert(track.end(), {0xFF, 0x51, 0x03, std::uint8_t(MIDI_TEMPO_120BPM >> 16),
                               std::uint8_t(MIDI_TEMPO_120BPM >> 8), std::uint8_t(MIDI_TEMPO_120BPM)});
    long long last = 0;
    for (const NoteEvent& e : events) {
        put_varlen(track, e.tick - last);
        track.push_back(std::uint8_t((e.kind ? 0x90 : 0x80) | e.channel));
        track.push_back(std::uint8_t(e.pitch));
        track.push_back(std::uint8_t(e.velocity));
        last = e.tick;
    }
    // An end_beat before the last event is raised to it, so the final delta is never negative.
    const long long end_tick = std::max(last, beat_tick(end_beat));
    put_varlen(track, end_tick - last);
    track.insert(track.end(), {0xFF, 0x2F, 0x00});

    std::vector<std::uint8_t> out;
    // The 22 extra bytes are the 14 of the header chunk and the 8 of the track chunk's name and
    // length. The track is built first because its length precedes it.
    out.reserve(track.size() + 22);
    out.insert(out.end(), {'M', 'T', 'h', 'd'});
    put_u32(out, 6);
    put_u16(out, 0);
    put_u16(out, 1);
    put_u16(out, MIDI_PPQ);
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    put_u32(out, std::uint32_t(track.size()));
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

std::vector<MidiNote> decode_midi(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t empty = 0;
    // Null data is read as zero bytes and so ends in the truncated header error.
    Reader file(data ? data : &empty, data ? size : 0);
    auto [head_name, head] = read_chunk(file);
    if (std::string(head_name.data(), 4) != "MThd") throw MidiFileError("MThd not found. Probably not a MIDI file");
    if (head.left() < 6) throw MidiFileError("header chunk shorter than 6 bytes");
    const int format = head.u16();
    const int tracks = head.u16();
    // A division of 0 becomes 1, since read_track divides by it.
    const int division = std::max(1, int(head.u16()));
    if (format > 2) throw MidiFileError("invalid format " + std::to_string(format));

    std::vector<MidiNote> notes;
    // Only MTrk chunks count toward the header's number of tracks. The loop still ends on a file
    // with too few, because each chunk uses up at least 8 bytes and read_chunk throws when they
    // run out.
    for (int t = 0; t < tracks;) {
        auto [name, body] = read_chunk(file);
        // Chunks of other kinds are skipped, as the file format asks.
        if (std::string(name.data(), 4) != "MTrk") continue;
        read_track(body, division, notes);
        ++t;
    }
    // The sort is stable: notes equal in start and pitch keep the order of their tracks.
    std::stable_sort(notes.begin(), notes.end(), [](const MidiNote& a, const MidiNote& b) {
        if (a.start_beat != b.start_beat) return a.start_beat < b.start_beat;
        return a.pitch < b.pitch;
    });
    return notes;
}

std::vector<std::pair<int, int>> channel_note_counts(const std::vector<MidiNote>& notes) {
    std::vector<std::pair<int, int>> counts;
    for (const MidiNote& n : notes) {
        // The linear search keeps the order of first use: channels 5, 0, 5 give (5, 2), (0, 1).
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == n.channel; });
        if (it == counts.end())
            counts.emplace_back(n.channel, 1);
        else
            ++it->second;
    }
    return counts;
}

}  // namespace duderev::helpers
