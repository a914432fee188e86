// The MIDI note record's file codec: what encode_midi writes (read back by
// midicsv and by python3-mido), what decode_midi reads of handmade files and
// of mido's own (format 1, other divisions, running status), its refusal of
// malformed bytes, and the round-trip rule.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tools/generator_tovra_duderev/helpers/midi_notes.h"

using namespace duderev::helpers;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests the MIDI codec in both directions and against outside programs. Small helpers run those
// programs, move bytes to and from files and wrap raw track bodies into a MIDI file. The rounded
// helper restates what a note becomes after being written at 480 ticks per beat, and random_notes
// makes input for which that forecast holds. Encoder tests compare bytes or the output of midicsv,
// decoder tests use tracks written out by hand, and the round trips join both halves. Tests that
// need a program which is not installed are skipped.
const char* PYTHON = "/usr/bin/python3";

bool have_program(const QString& path) { return QFile::exists(path); }

// Lets the interpreter try the import, since the file system alone does not tell whether the
// module can be found.
bool have_mido() {
    if (!have_program(PYTHON)) return false;
    return QProcess::execute(PYTHON, {"-c", "import mido"}) == 0;
}

// A failed exit is recorded but does not stop the test: the ASSERT macros return without a value,
// so they cannot be used in a function that returns one.
QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(20000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The assertion leaves only this function; the calling test goes on.
void write_file(const QString& path, const Bytes& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

Bytes read_file(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray b = f.readAll();
    return Bytes(b.begin(), b.end());
}

// A file of the given format and division around raw track bodies.
Bytes smf(int format, int division, const std::vector<Bytes>& tracks) {
    // Only the low byte of the track count is filled in, so at most 255 tracks fit. The division
    // is stored high byte first: 480 becomes 0x01, 0xE0.
    Bytes out{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, std::uint8_t(format), 0, std::uint8_t(tracks.size()),
              std::uint8_t(division >> 8), std::uint8_t(division)};
    for (const Bytes& t : tracks) {
        // The track length uses the lower two of its four bytes, which limits a body to 65535
        // bytes.
        out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, std::uint8_t(t.size() >> 8), std::uint8_t(t.size())});
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

MidiNote note(double start, double length, int pitch, double velocity = 100 / 127.0, int channel = 0) {
    return MidiNote{start, length, pitch, velocity, channel};
}

// What the round-trip rule says decoding an encoded note gives.
MidiNote rounded(const MidiNote& n) {
    // Start and end are each rounded to a tick, and the length is their difference. A start of 1.4
    // ticks with a length of 1.4 becomes 1 to 3, so 2 ticks long, although the length alone would
    // round to 1.
    const double start = std::nearbyint(n.start_beat * 480);
    double end = std::nearbyint((n.start_beat + n.length_beats) * 480);
    // A note that rounds to nothing still lasts one tick.
    if (end <= start) end = start + 1;
    // The lower bound is 1, because a note-on with velocity 0 means a release in MIDI.
    const int v = std::clamp(int(std::nearbyint(n.velocity * 127)), 1, 127);
    return MidiNote{start / 480, (end - start) / 480, std::clamp(n.pitch, 0, 127), v / 127.0,
                    std::clamp(n.channel, 0, 15)};
}

// Orders by start and then pitch, the order in which the decoder is expected to return notes.
void sort_notes(std::vector<MidiNote>& notes) {
    std::stable_sort(notes.begin(), notes.end(), [](const MidiNote& a, const MidiNote& b) {
        return a.start_beat != b.start_beat ? a.start_beat < b.start_beat : a.pitch < b.pitch;
    });
}

// Random notes without two of one channel and pitch overlapping.
std::vector<MidiNote> random_notes(std::mt19937& rng, int count) {
    // Draws notes until enough are accepted, dropping those that clash. A second strike of an open
    // note would replace it, and the simple forecast of rounded would no longer hold. Starts below
    // 64 and lengths below 3 keep every end under beat 67.
    std::uniform_real_distribution<double> start(0.0, 64.0), length(0.0, 3.0), vel(0.0, 1.0);
    std::uniform_int_distribution<int> pitch(0, 127), channel(0, 15);
    std::vector<MidiNote> notes;
    while (int(notes.size()) < count) {
        MidiNote n = note(start(rng), length(rng), pitch(rng), vel(rng), channel(rng));
        // Clashes are judged on the rounded notes, since two notes that are apart in beats can
        // meet once they are on ticks.
        const MidiNote r = rounded(n);
        bool clash = false;
        for (const MidiNote& o : notes) {
            const MidiNote q = rounded(o);
            // Two spans overlap when each starts before the other ends. The small margin also
            // refuses notes that merely touch, such as one ending at 1.0 and another starting
            // there.
            if (q.channel == r.channel && q.pitch == r.pitch && r.start_beat < q.start_beat + q.length_beats + 1e-9 &&
                q.start_beat < r.start_beat + r.length_beats + 1e-9)
                clash = true;
        }
        if (!clash) notes.push_back(n);
    }
    return notes;
}

// Beat 1.0 is tick 480, the end at 1.5 is tick 720, velocity 0.8 * 127 = 101.6 rounds to 102, and
// the length of 4 beats puts the end of the track at 1920.
TEST(MidiEncode, MidicsvShowsTheTempoTheNoteAndTheEndOfTrack) {
    if (!have_program("/usr/bin/midicsv")) GTEST_SKIP() << "midicsv is not installed";
    QTemporaryDir dir;
    const QString path = dir.path() + "/one.mid";
    write_file(path, encode_midi({note(1.0, 0.5, 60, 0.8, 0)}, 4.0));
    const QStringList lines = run("/usr/bin/midicsv", {path}).split('\n', Qt::SkipEmptyParts);
    QStringList events;
    // Spaces are removed so that the comparison does not depend on how midicsv pads its columns.
    for (QString line : lines) events << line.remove(' ').trimmed();
    EXPECT_TRUE(events.contains("0,0,Header,0,1,480")) << events.join('|').toStdString();
    EXPECT_TRUE(events.contains("1,0,Tempo,500000"));
    EXPECT_TRUE(events.contains("1,480,Note_on_c,0,60,102"));
    EXPECT_TRUE(events.contains("1,720,Note_off_c,0,60,0"));
    EXPECT_TRUE(events.contains("1,1920,End_track"));
    EXPECT_EQ(events.filter("Note_").size(), 2);
    EXPECT_EQ(events.filter("Time_signature").size() + events.filter("Program_c").size() +
                  events.filter("Title_t").size(),
              0);
}

TEST(MidiEncode, VelocitiesLengthsAndTheOrderAtOneTick) {
    // Velocity 0 sounds at 1, 1.0 is 127, 63.5 goes to the even 64; a zero
    // length lasts one tick; a release comes before a strike at one tick.
    const Bytes bytes = encode_midi({note(1.0, 1.0, 62, 0.5), note(0.0, 1.0, 62, 1.0), note(3.0, 0.0, 70, 0.0)}, 0.0);
    const std::vector<MidiNote> back = decode_midi(bytes);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0], note(0.0, 1.0, 62, 127 / 127.0));
    EXPECT_EQ(back[1], note(1.0, 1.0, 62, 64 / 127.0));
    EXPECT_EQ(back[2], note(3.0, 1.0 / 480, 70, 1 / 127.0));
    // Track: tempo, on 62 @0, off 62 @480, on 62 @480, off 62 @960, on 70, off 70, end.
    const Bytes track(bytes.begin() + 22, bytes.end());
    // Each 0x83, 0x60 is a delta of 480: 3 * 128 + 96. The bytes 0x07, 0xA1, 0x20 are the tempo,
    // 500000 microseconds per beat.
    const Bytes expected{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 62,   127,  0x83, 0x60,
                         0x80, 62,   0,    0x00, 0x90, 62,   64,   0x83, 0x60, 0x80, 62,   0,    0x83,
                         0x60, 0x90, 70,   1,    0x01, 0x80, 70,   0,    0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(track, expected);
    // Input order does not change the bytes.
    EXPECT_EQ(encode_midi({note(3.0, 0.0, 70, 0.0), note(0.0, 1.0, 62, 1.0), note(1.0, 1.0, 62, 0.5)}, 0.0), bytes);
}

// Pitch 300, velocity 7.0 and channel 40 end at 127, 127 and 15; the negative ones end at 0, 1 and
// 0. A velocity that is not a number becomes the quietest, 1.
TEST(MidiEncode, OutOfRangeValuesAreClampedNotRefused) {
    const std::vector<MidiNote> back =
        decode_midi(encode_midi({note(0.0, 1.0, 300, 7.0, 40), note(0.5, 1.0, -5, -1.0, -3),
                                 note(1.0, 1.0, 64, std::nan(""), 0)},
                                2.0));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0], note(0.0, 1.0, 127, 1.0, 15));
    EXPECT_EQ(back[1], note(0.5, 1.0, 0, 1 / 127.0, 0));
    EXPECT_EQ(back[2].velocity, 1 / 127.0);
}

TEST(MidiDecode, HandmadeFilesFollowTheOpenNoteRules) {
    struct Case {
        const char* what;
        Bytes file;
        std::vector<MidiNote> expected;
    };
    // Deltas to read along with: 0x83, 0x60 is 480 ticks and 0x81, 0x70 is 128 + 112 = 240. In the
    // replacement case the first strike at tick 0 yields no note at all; only the second, from 240
    // to 480, is returned.
    const Case cases[] = {
        {"division 96: start 1.0, length 0.5",
         smf(0, 96, {{0x60, 0x90, 60, 100, 0x30, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}}),
         {note(1.0, 0.5, 60, 100 / 127.0)}},
        {"an open note ends at the end of its track",
         smf(0, 480, {{0x83, 0x60, 0x90, 60, 127, 0x83, 0x60, 0xFF, 0x2F, 0x00}}),
         {note(1.0, 1.0, 60, 1.0)}},
        {"a second note-on replaces the open one",
         smf(0, 480, {{0x00, 0x90, 60, 90, 0x81, 0x70, 0x90, 60, 80, 0x81, 0x70, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}}),
         {note(0.5, 0.5, 60, 80 / 127.0)}},
        {"a note-off without an open note is ignored; velocity 0 closes",
         smf(0, 480, {{0x00, 0x80, 61, 0, 0x00, 0x91, 61, 10, 0x83, 0x60, 0x91, 61, 0, 0x00, 0xFF, 0x2F, 0x00}}),
         {note(0.0, 1.0, 61, 10 / 127.0, 1)}},
        {"running status, a controller and a meta event between",
         smf(0, 480, {{0x00, 0x90, 60, 100, 0x00, 64, 100, 0x00, 0xB0, 7, 100, 0x00, 0xFF, 0x01, 0x02, 'h', 'i',
                       0x83, 0x60, 0x80, 60, 0, 0x00, 64, 0, 0x00, 0xFF, 0x2F, 0x00}}),
         {note(0.0, 1.0, 60, 100 / 127.0), note(0.0, 1.0, 64, 100 / 127.0)}},
        {"zero-tick notes last one tick; sysex skipped",
         smf(0, 480, {{0x00, 0xF0, 0x02, 0x01, 0xF7, 0x00, 0x90, 50, 64, 0x00, 0x80, 50, 0, 0x00, 0xFF, 0x2F, 0x00}}),
         {note(0.0, 1.0 / 480, 50, 64 / 127.0)}},
        {"format 1: each track walked from tick 0, notes merged by start then pitch",
         smf(1, 480, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00},
                      {0x83, 0x60, 0x90, 70, 127, 0x83, 0x60, 0x80, 70, 0, 0x00, 0xFF, 0x2F, 0x00},
                      {0x00, 0x92, 40, 127, 0x83, 0x60, 0x90, 30, 127, 0x83, 0x60, 0x82, 40, 0, 0x00, 0x80, 30, 0,
                       0x00, 0xFF, 0x2F, 0x00}}),
         {note(0.0, 2.0, 40, 1.0, 2), note(1.0, 1.0, 30, 1.0), note(1.0, 1.0, 70, 1.0)}},
        {"format 2 and an unknown chunk",
         [] {
             // At division 240 the delta of 240 ticks is one whole beat.
             Bytes f = smf(2, 240, {{0x00, 0x90, 60, 127, 0x81, 0x70, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}});
             Bytes junk{'J', 'U', 'N', 'K', 0, 0, 0, 2, 1, 2};
             // Offset 14 is right behind the header, so the reader has to step over the foreign
             // chunk by its stated length before it reaches the track.
             f.insert(f.begin() + 14, junk.begin(), junk.end());
             return f;
         }(),
         {note(0.0, 1.0, 60, 1.0)}},
        {"no notes", smf(0, 480, {{0x00, 0xFF, 0x2F, 0x00}}), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_midi(c.file), c.expected) << c.what;
}

TEST(MidiDecode, MalformedBytesRaiseTheReadersError) {
    // The whole file is 35 bytes: 14 of header, 8 of track chunk header and a body of 13. The
    // damaged variants below are cut or altered copies of it.
    const Bytes good = smf(0, 480, {{0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}});
    struct Case {
        const char* what;
        Bytes file;
    };
    // n must not exceed the size of the good file. Cutting at 10 stops inside the header, and at
    // 18 right after the track's four-letter tag.
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)); };
    auto with_length = [&](std::uint8_t hi) {
        Bytes b = good;
        // With 0x7F here the track claims 0x7F00000D bytes while 13 follow.
        b[18] = hi;  // the track's length, most significant byte
        return b;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not a MIDI file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0}},
        {"truncated header chunk", cut(10)},
        {"truncated track chunk header", cut(18)},
        {"track length past the end", with_length(0x7F)},
        {"a header claiming 4 GiB", [] {
             // The chunk length is the largest that 32 bits can hold, in a file of 14 bytes.
             Bytes b{'M', 'T', 'h', 'd', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 1, 0xE0};
             return b;
         }()},
        {"variable-length number over 4 bytes", smf(0, 480, {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 100}})},
        {"running status without a status", smf(0, 480, {{0x00, 60, 100, 0x00, 0xFF, 0x2F, 0x00}})},
        {"event cut at the end of its track", smf(0, 480, {{0x00, 0x90, 60}})},
        {"meta length past its track", smf(0, 480, {{0x00, 0xFF, 0x01, 0x7F, 'x'}})},
        {"data byte above 127", smf(0, 480, {{0x00, 0x90, 0x80, 100}})},
        {"invalid format", smf(3, 480, {{0x00, 0xFF, 0x2F, 0x00}})},
    };
    for (const Case& c : cases) EXPECT_THROW(decode_midi(c.file), MidiFileError) << c.what;
    // A second track declared but missing.
    Bytes two = smf(1, 480, {{0x00, 0xFF, 0x2F, 0x00}});
    // Byte 11 is the low byte of the track count in the header.
    two[11] = 2;
    EXPECT_THROW(decode_midi(two), MidiFileError);
    // A null pointer with length 0 is treated like an empty file and raises the same error.
    EXPECT_THROW(decode_midi(nullptr, 0), MidiFileError);
}

TEST(MidiRoundTrip, DecodingWhatWeEncodedGivesTheRoundedNotes) {
    // The constant seed gives the same notes on each run with a given library, so a failing round
    // can be repeated.
    std::mt19937 rng(46);
    for (int round = 0; round < 20; ++round) {
        const std::vector<MidiNote> notes = random_notes(rng, 40);
        std::vector<MidiNote> expected;
        for (const MidiNote& n : notes) expected.push_back(rounded(n));
        sort_notes(expected);
        // Notes may start as late as beat 64 although the length passed is 16, so this also
        // requires that notes beyond the given length are kept.
        EXPECT_EQ(decode_midi(encode_midi(notes, 16.0)), expected) << "round " << round;
    }
}

TEST(MidiRoundTrip, MidoReadsOurFilesAndWeReadMidos) {
    if (!have_mido()) GTEST_SKIP() << "python3-mido is not installed";
    QTemporaryDir dir;
    std::mt19937 rng(7);
    const std::vector<MidiNote> notes = random_notes(rng, 60);
    std::vector<MidiNote> expected;
    for (const MidiNote& n : notes) expected.push_back(rounded(n));
    sort_notes(expected);

    // Ours, read by mido with the same open-note rules.
    const QString ours = dir.path() + "/ours.mid";
    // 70 beats lie beyond the last possible release, so the track must end at exactly 70 * 480 =
    // 33600.
    write_file(ours, encode_midi(notes, 70.0));
    // Adds up the delta times to get absolute ticks and holds each strike by channel and pitch
    // until its release. A second strike overwrites the held one and a zero length counts as one
    // tick, the same rules the decoder follows.
    const char* reader = R"(
import sys, mido
m = mido.MidiFile(sys.argv[1])
print(m.type, m.ticks_per_beat, len(m.tracks))
for track in m.tracks:
    tick, held, end = 0, {}, 0
    for msg in track:
        tick += msg.time
        if msg.type == 'set_tempo': print('tempo', msg.tempo)
        if msg.type == 'end_of_track': print('end', tick)
        if msg.type == 'note_on' and msg.velocity > 0: held[(msg.channel, msg.note)] = (tick, msg.velocity)
        elif msg.type in ('note_off', 'note_on') and (msg.channel, msg.note) in held:
            start, vel = held.pop((msg.channel, msg.note))
            print('note', start, max(1, tick - start), msg.note, vel, msg.channel, msg.type)
)";
    const QStringList lines = run(PYTHON, {"-c", reader, ours}).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // Format 0, 480 ticks per beat, one track.
    EXPECT_EQ(lines[0], "0 480 1");
    EXPECT_TRUE(lines.contains("tempo 500000"));
    EXPECT_TRUE(lines.contains("end 33600"));
    std::vector<MidiNote> seen;
    for (const QString& line : lines) {
        const QStringList f = line.split(' ');
        if (f[0] != "note") continue;
        EXPECT_EQ(f[6], "note_off") << "releases are note-off messages";
        seen.push_back(MidiNote{f[1].toDouble() / 480, f[2].toDouble() / 480, f[3].toInt(), f[4].toInt() / 127.0,
                                f[5].toInt()});
    }
    // The script prints notes in the order of their releases, so they are sorted before the
    // comparison.
    sort_notes(seen);
    EXPECT_EQ(seen, expected);

    // mido's: format 1, division 96, notes spread over two tracks; mido
    // writes running status.
    const char* writer = R"(
import sys, mido
m = mido.MidiFile(type=1, ticks_per_beat=96)
events = [[], []]
for i, line in enumerate(sys.stdin.read().split(';')):
    if not line: continue
    s, l, p, v, c = (int(x) for x in line.split(','))
    events[i % 2] += [(s, 1, mido.Message('note_on', note=p, velocity=v, channel=c)),
                      (s + l, 0, mido.Message('note_off', note=p, velocity=0, channel=c))]
for evs in events:
    t = mido.MidiTrack()
    m.tracks.append(t)
    last = 0
    for tick, _, msg in sorted(evs, key=lambda e: (e[0], e[1])):
        t.append(msg.copy(time=tick - last))
        last = tick
m.save(sys.argv[1])
)";
    // Each note becomes five numbers and a semicolon. The script deals them out to two tracks by
    // turns and puts releases before strikes at the same tick.
    QString text;
    std::vector<MidiNote> theirs;
    std::uniform_int_distribution<int> tick(0, 96 * 32), len(1, 200), pitch(0, 127), vel(1, 127);
    for (int i = 0; i < 50; ++i) {
        // One pitch per note keeps notes of a channel and pitch apart.
        const int p = (i * 37) % 128, s = tick(rng), l = len(rng), v = vel(rng), c = i % 3;
        text += QString("%1,%2,%3,%4,%5;").arg(s).arg(l).arg(p).arg(v).arg(c);
        // Here the ticks are divided by 96, the division the script gives its file.
        theirs.push_back(MidiNote{s / 96.0, l / 96.0, p, v / 127.0, c});
    }
    sort_notes(theirs);
    const QString path = dir.path() + "/mido.mid";
    QProcess p;
    p.start(PYTHON, {"-c", writer, path});
    p.waitForStarted();
    p.write(text.toUtf8());
    // The script reads its input to the end, so it would wait forever if this channel stayed open.
    p.closeWriteChannel();
    p.waitForFinished(20000);
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const Bytes file = read_file(path);
    ASSERT_GT(file.size(), 14u);
    // Bytes 8 and 9 hold the format, so this confirms that the file really is format 1; the size
    // check above keeps the access in range.
    EXPECT_EQ(file[9], 1);
    std::vector<MidiNote> decoded = decode_midi(file);
    // The decoded notes are not sorted here, so the decoder's own merging of the two tracks is
    // tested as well.
    EXPECT_EQ(decoded, theirs);
}

// Each pair is a channel and its number of notes. Channel 9 comes first because it is used first,
// not because of its number or its count.
TEST(MidiChannels, CountsPerChannelInOrderOfFirstUse) {
    const std::vector<std::pair<int, int>> expected{{9, 2}, {0, 1}};
    EXPECT_EQ(channel_note_counts({note(0, 1, 60, 1, 9), note(0, 1, 61, 1, 0), note(1, 1, 60, 1, 9)}), expected);
    EXPECT_TRUE(channel_note_counts({}).empty());
}

}  // namespace
