// Sample path resolution for patches that travel between machines, and the
// two small WAV readers: chunk walking with short, odd and oversized chunks,
// and the peak windows.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

#include "tools/generator_tovra_duderev/helpers/sample_paths.h"

using namespace duderev::helpers;

namespace {

class SamplePathsTest : public ::testing::Test {
protected:
    void SetUp() override { root = QFileInfo(tmp.path()).canonicalFilePath() + "/P"; }
    void touch(const QString& rel) {
        const QString path = root + "/" + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QTemporaryDir tmp;
    QString root;
};

TEST_F(SamplePathsTest, StoredPathsResolveByThePlainReadingThenTheLongestTail) {
    touch("kick.wav");
    touch("My Song Samples/kick.wav");
    touch("Samples/kick.wav");
    touch("Samples/snare.wav");
    struct Case {
        const char* what;
        QString stored, folder, expected;
    };
    const Case cases[] = {
        {"empty, with a folder", "", root, ""},
        {"empty, without one", "", "", ""},
        {"relative without a folder is unchanged", "kick.wav", "", "kick.wav"},
        {"relative under the folder", "kick.wav", root, root + "/kick.wav"},
        {"a Windows path finds its deeper tail, not the bare name",
         "C:\\Users\\studio\\Beats\\My Song Samples\\kick.wav", root, root + "/My Song Samples/kick.wav"},
        {"another machine's absolute path", "/Users/studio/Beats/Samples/snare.wav", root, root + "/Samples/snare.wav"},
        {"an absolute path found nowhere comes back in its normal form", "//Users//studio/./Beats/../gone.wav", root,
         "//Users/studio/Beats/../gone.wav"},
        {"three leading separators collapse", "///a//./b.wav", "", "/a/b.wav"},
        {"relative with .. resolves", "Samples/../kick.wav", root, root + "/kick.wav"},
        {"relative found nowhere comes back absolute", "Nope/missing.wav", root, root + "/Nope/missing.wav"},
        {"a folder is a hit for the plain reading", "Samples", root, root + "/Samples"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_sample_path(c.stored, c.folder), c.expected) << c.what;
}

TEST_F(SamplePathsTest, RecoveryFindsFilesOrFoldersAndKeepsTheCandidateAsJoined) {
    touch("Kit/Kit/hat.wav");
    touch("Loops/x.txt");
    touch("Drums");  // a file named like the folder asked for below
    QDir().mkpath(root + "/Deep/Drums");
    // A file named like the folder is no folder.
    EXPECT_EQ(recover_portable_sample_path("D:\\old\\Drums", root, true), "");
    EXPECT_EQ(recover_portable_sample_path("/x/Deep/Drums", root, true), root + "/Deep/Drums");
    EXPECT_EQ(recover_portable_sample_path("/x/Drums", root, false), root + "/Drums");
    EXPECT_EQ(recover_portable_sample_path("/x/Loops", root, false), "");
    EXPECT_EQ(recover_portable_sample_path("/x/Loops", root, true), root + "/Loops");
    // ".." stays a component; "." and empty parts go.
    EXPECT_EQ(recover_portable_sample_path("a/./Kit//Kit/hat.wav", root), root + "/Kit/Kit/hat.wav");
    EXPECT_EQ(recover_portable_sample_path("Kit/../Kit/Kit/hat.wav", root), root + "/Kit/../Kit/Kit/hat.wav");
    EXPECT_EQ(recover_portable_sample_path("", root), "");
    EXPECT_EQ(recover_portable_sample_path("hat.wav", ""), "");
    EXPECT_EQ(recover_portable_sample_path("///", root), "");
}

// ---- WAV readers

using Bytes = std::vector<std::uint8_t>;

void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

void chunk(Bytes& b, const char* id, const Bytes& body, std::uint32_t declared = 0xFFFFFFFFu) {
    b.insert(b.end(), id, id + 4);
    le32(b, declared == 0xFFFFFFFFu ? std::uint32_t(body.size()) : declared);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
}

Bytes riff(const Bytes& chunks) {
    Bytes b{'R', 'I', 'F', 'F'};
    le32(b, std::uint32_t(chunks.size() + 4));
    b.insert(b.end(), {'W', 'A', 'V', 'E'});
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

Bytes fmt_body(int block_align) {
    Bytes f(16, 0);
    f[0] = 1;
    f[12] = std::uint8_t(block_align);
    return f;
}

Bytes smpl_body(std::uint32_t declared_loops, int present) {
    Bytes s(36, 0);
    for (int i = 0; i < 4; ++i) s[std::size_t(28 + i)] = std::uint8_t(declared_loops >> (8 * i));
    for (int l = 0; l < present; ++l) {
        Bytes rec(24, 0);
        for (int i = 0; i < 4; ++i) {
            rec[std::size_t(8 + i)] = std::uint8_t((100 * (l + 1)) >> (8 * i));
            rec[std::size_t(12 + i)] = std::uint8_t((1000 * (l + 1)) >> (8 * i));
        }
        s.insert(s.end(), rec.begin(), rec.end());
    }
    return s;
}

class WavReadersTest : public SamplePathsTest {
protected:
    QString write(const Bytes& b) {
        const QString path = tmp.path() + QString("/w%1.wav").arg(++n);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size()));
        return path;
    }
    int n = 0;
};

TEST_F(WavReadersTest, ChunksAreWalkedWithShortOddAndOversizedBodies) {
    // "smpl" declares 3 loops and holds 2; an odd chunk sits before "data";
    // chunks after "data" are read too; identifiers ignore case.
    Bytes c;
    chunk(c, "FMT ", fmt_body(4));
    chunk(c, "odd ", Bytes(3, 7));
    chunk(c, "data", Bytes(10, 0));
    chunk(c, "smpl", smpl_body(3, 2));
    const Bytes file = riff(c);
    const WavInfo info = parse_wav_info(write(file));
    EXPECT_EQ(info.block_align, 4);
    EXPECT_EQ(info.data_offset, 12 + 24 + 12 + 8);
    EXPECT_EQ(info.data_size, 10);
    EXPECT_EQ(info.loops, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 1000}, {200, 2000}}));

    // A "smpl" claiming 4 GiB at the end of the file reads what is there.
    Bytes big;
    chunk(big, "data", Bytes(4, 0));
    Bytes body = smpl_body(1, 1);
    big.insert(big.end(), {'s', 'm', 'p', 'l'});
    le32(big, 0xFFFFFFF0u);
    big.insert(big.end(), body.begin(), body.end());
    const WavInfo huge = parse_wav_info(write(riff(big)));
    EXPECT_EQ(huge.loops.size(), 1u);
    EXPECT_EQ(huge.data_size, 4);

    // A short "fmt " keeps the default alignment; "data" claiming past the end keeps its size.
    Bytes shortfmt;
    chunk(shortfmt, "fmt ", Bytes(12, 9));
    chunk(shortfmt, "data", Bytes(2, 0), 4000000000u);
    const WavInfo s = parse_wav_info(write(riff(shortfmt)));
    EXPECT_EQ(s.block_align, 2);
    EXPECT_EQ(s.data_size, 4000000000LL);

    // Not RIFF WAVE, missing, or cut inside the first header: the defaults.
    for (const QString& path : {write(Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}),
                                tmp.path() + "/absent.wav", write(Bytes(file.begin(), file.begin() + 16))}) {
        const WavInfo d = parse_wav_info(path);
        EXPECT_EQ(d.data_offset, -1);
        EXPECT_EQ(d.data_size, 0);
        EXPECT_EQ(d.block_align, 2);
        EXPECT_TRUE(d.loops.empty());
    }
}

TEST_F(WavReadersTest, PeakWindowsFollowTheDataSize) {
    // 1000 bytes, 200 peaks: windows of 4 bytes (two samples); sample i is
    // 10i with alternating sign.
    Bytes data;
    for (int i = 0; i < 500; ++i) {
        const std::int16_t v = std::int16_t(i % 2 ? -(i * 10) : i * 10);
        data.push_back(std::uint8_t(v));
        data.push_back(std::uint8_t(std::uint16_t(v) >> 8));
    }
    const QString path = write(data);
    const std::vector<double> peaks = extract_wav_peaks(path, 0, 1000, 200);
    ASSERT_EQ(peaks.size(), 200u);
    // Window k covers samples 2k and 2k+1: the peak is 10(2k+1), the last 3990.
    EXPECT_DOUBLE_EQ(peaks[0], 10.0 / 3990.0);
    EXPECT_DOUBLE_EQ(peaks[199], 1.0);
    EXPECT_DOUBLE_EQ(peaks[99], 1990.0 / 3990.0);
    // 100 bytes: windows of 2 bytes, and the walk stops after 50 peaks.
    const std::vector<double> short_peaks = extract_wav_peaks(path, 0, 100, 200);
    ASSERT_EQ(short_peaks.size(), 50u);
    EXPECT_DOUBLE_EQ(short_peaks[49], 1.0);
    EXPECT_DOUBLE_EQ(short_peaks[1], 10.0 / 490.0);
    // No peaks asked: none. One window of 1000 bytes reads its first 1024 at most.
    EXPECT_TRUE(extract_wav_peaks(path, 0, 1000, 0).empty());
    EXPECT_EQ(extract_wav_peaks(path, 0, 1000, 1), (std::vector<double>{1.0}));
    // Silence stays 0; a missing file gives nothing.
    const std::vector<double> silent = extract_wav_peaks(write(Bytes(40, 0)), 0, 40, 4);
    EXPECT_EQ(silent, (std::vector<double>(4, 0.0)));
    EXPECT_TRUE(extract_wav_peaks(tmp.path() + "/absent.wav", 0, 100).empty());
}

}  // namespace
