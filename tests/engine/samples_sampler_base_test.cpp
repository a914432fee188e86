/*
 * Covers what the samplers share in their base class: sorting and listing folders, building a file
 * list on load, picking an entry by a 0 to 1 value, interpolating between frames and handing
 * display heads to the user interface. Most of it runs on CountingSampler, which makes no sound
 * and counts installs, or on plain buffers built in memory. The last test goes through a rendered
 * engine graph, from the loaded file to the data the display receives. Expected values are worked
 * out independently of the sampler code, for instance with a local Hermite formula.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "modules/samplers/sampler_module.h"
#include "render_harness.h"
#include "samples/sample_cache.h"
#include "samples_test_util.h"
#include "test_modules.h"

namespace fs = std::filesystem;

namespace tovra::test {
namespace {

using namespace smp;

// Counts installs and remembers what it got.
class CountingSampler : public SamplerModule {
public:
    CountingSampler() { type_id = 122; }
    void process(int, float) override {}
    void on_sample_loaded() override { ++loads; }
    int loads = 0;
};

// Tells which list entry is installed by comparing buffer addresses, which relies on
// get_or_load_sample returning the same buffer for a path already loaded. Returns an empty string
// if nothing is installed and a question mark if no entry matches.
std::string leaf_of(const SamplerModule& s) {
    const SampleBuffer* b = s.current_sample.load();
    if (!b) return "";
    for (size_t i = 0; i < s.sample_files.size(); ++i)
        if (get_or_load_sample(s.sample_files[i]) == b) return fs::path(s.sample_files[i]).filename().string();
    return "?";
}

// Keeps the last folder and the file name, so the order across folders can be compared without the
// temporary path.
std::vector<std::string> leaves(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).parent_path().filename().string() + "/" +
                                              fs::path(p).filename().string());
    return out;
}

void wav(const std::string& path, int frames = 64) {
    write_mono_wav(path, frames, [](int i) { return i * 0.01f; });
}

TEST(SamplerNaturalOrder, ComparesDigitRunsAsNumbersAndLettersWithoutCase) {
    // Digit runs compare as numbers, so 2 comes before 10. x07 and x7 are equal in value and
    // neither is less, which a sort needs for a consistent order. Other characters go by their
    // code: the underscore comes after the hyphen.
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"Kick2.wav", "kick10.wav", true}, {"kick10.wav", "Kick2.wav", false}, {"a", "B", true},
        {"B", "a", false},                 {"x07", "x7", false},               {"x7", "x07", false},
        {"", "a", true},                   {"a", "", false},                   {"", "", false},
        {"a1b2", "a1b10", true},           {"same", "same", false},            {"a_", "a-", false},
        // A run past the 64-bit range counts as the largest value.
        {"n99999999999999999999", "n9223372036854775807", false},
        {"n9223372036854775806", "n99999999999999999999", true},
    };
    for (const Case& c : cases) EXPECT_EQ(sampler_natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(SamplerFolderListing, SubfoldersFirstDepthFirstThenOwnFiles) {
    TempDir dir;
    fs::create_directories(dir / "a/deep");
    fs::create_directories(dir / "B");
    wav(dir / "z.wav");
    wav(dir / "c.WAV");
    write_bytes(dir / "notes.txt", {1, 2, 3});
    wav(dir / "a/s10.wav");
    wav(dir / "a/s9.wav");
    wav(dir / "a/deep/d.wav");
    wav(dir / "B/b.wav");
    std::vector<std::string> list;
    sampler_flatten_dir(dir.path(), list);
    const std::string top = fs::path(dir.path()).filename().string();
    // Folder a comes before B because case is ignored, and inside a the subfolder deep precedes
    // the files s9 and s10. The upper-case .WAV is accepted and notes.txt is left out.
    EXPECT_EQ(leaves(list), (std::vector<std::string>{"deep/d.wav", "a/s9.wav", "a/s10.wav", "B/b.wav",
                                                      top + "/c.WAV", top + "/z.wav"}));
}

TEST(SamplerFolderListing, LinkCyclesEndAndDepthIsBounded) {
    TempDir dir;
    fs::create_directories(dir / "kit/sub");
    wav(dir / "kit/sub/snare.wav");
    wav(dir / "kit/kick.wav");
    fs::create_directory_symlink(dir / "kit", dir / "kit/sub/back");  // a cycle
    fs::create_directory_symlink(dir / "kit/sub", dir / "kit/again");  // a second way in
    std::vector<std::string> list;
    sampler_flatten_dir(dir / "kit", list);
    int snares = 0, kicks = 0;
    for (const auto& p : list) {
        snares += fs::path(p).filename() == "snare.wav";
        kicks += fs::path(p).filename() == "kick.wav";
    }
    EXPECT_EQ(snares, 1);
    EXPECT_EQ(kicks, 1);

    std::string deep = dir / "nest";
    std::string shallow_file;
    // Nests eight folders more than the limit. The file at level 5 lies within reach, while
    // bottom.wav in the deepest folder must not appear.
    for (int level = 0; level < kMaxFolderDepth + 8; ++level) {
        deep += "/n";
        fs::create_directories(deep);
        if (level == 5) {
            shallow_file = deep + "/shallow.wav";
            wav(shallow_file);
        }
    }
    wav(deep + "/bottom.wav");
    list.clear();
    sampler_flatten_dir(dir / "nest", list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], shallow_file);
}

TEST(SamplerLoadFile, BuildsTheListFromTheFileOrFolder) {
    TempDir dir;
    fs::create_directories(dir / "kit/sub");
    wav(dir / "kit/b2.wav");
    wav(dir / "kit/a.wav");
    wav(dir / "kit/b10.wav");
    wav(dir / "kit/sub/inner.wav");
    write_bytes(dir / "kit/kick.aif", {0, 1, 2, 3});
    fs::create_directories(dir / "empty");
    write_bytes(dir / "empty/kick.aif", {0, 1, 2, 3});
    wav(dir / "other.wav");

    // The folder of the given file supplies the list: a.wav, b2.wav and b10.wav in natural order,
    // so b10.wav has index 2. An existing file that is not in the listing falls back to the first
    // entry. A missing file leaves the list empty even though its folder holds samples.
    struct Case {
        std::string path;
        size_t list_size;
        int index;
        std::string installed;
    } cases[] = {
        {dir / "kit/b10.wav", 3, 2, "b10.wav"},
        {dir / "kit", 3, 0, "a.wav"},          // a folder: its own files only
        {dir / "kit/kick.aif", 3, 0, "a.wav"},  // not in the .wav listing
        {dir / "empty/kick.aif", 0, 0, ""},
        {dir / "kit/missing.wav", 0, 0, ""},
        {"", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CountingSampler s;
        wav(dir / "other.wav");
        // A sample is installed first, so the cases that end with nothing must really remove it.
        s.load_file((dir / "other.wav").c_str());
        ASSERT_NE(s.current_sample.load(), nullptr);
        const int before = s.loads;
        s.load_file(c.path.c_str());
        // The callback runs exactly once per load, also when the load ends without a sample.
        EXPECT_EQ(s.loads, before + 1);
        EXPECT_EQ(s.sample_files.size(), c.list_size);
        EXPECT_EQ(s.sample_index, c.index);
        EXPECT_EQ(leaf_of(s), c.installed);
        if (c.installed.empty()) EXPECT_EQ(s.current_sample.load(), nullptr);
    }
}

TEST(SamplerLoadFile, BareFileNameIsUsedAlone) {
    TempDir dir;
    wav(dir / "solo.wav");
    wav(dir / "another.wav");
    const std::string cwd = fs::current_path().string();
    // The bare name is found only from inside the folder. The working directory belongs to the
    // whole process, so it is restored right after the load, before the results are checked.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    CountingSampler s;
    s.load_file("solo.wav");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // Without a folder part no folder is scanned, so another.wav next to it stays out of the list.
    EXPECT_EQ(s.sample_files, std::vector<std::string>{"solo.wav"});
    EXPECT_NE(s.current_sample.load(), nullptr);
}

TEST(SamplerLoadFile, RootFolderGivesTheFlattenedListAndTheFilesIndex) {
    TempDir dir;
    fs::create_directories(dir / "root/a");
    wav(dir / "root/a/x.wav");
    wav(dir / "root/top.wav");
    CountingSampler s;
    // The root has to be set before the load, since load_file then takes its list from the root
    // and not from the folder of the file.
    s.root_folder = dir / "root";
    s.load_file((dir / "root/./top.wav").c_str());  // equal as weakly canonical paths
    EXPECT_EQ(s.sample_files.size(), 2u);
    // The list is a/x.wav, then top.wav, because subfolders come first.
    EXPECT_EQ(s.sample_index, 1);
    EXPECT_EQ(leaf_of(s), "top.wav");
    // A file outside the list installs the first entry.
    wav(dir / "elsewhere.wav");
    s.load_file((dir / "elsewhere.wav").c_str());
    EXPECT_EQ(s.sample_index, 0);
    EXPECT_EQ(leaf_of(s), "x.wav");
}

TEST(SamplerSampleIndex, PicksByRoundedPositionAndSkipsTheCurrentEntry) {
    TempDir dir;
    for (int i = 0; i < 5; ++i) wav(dir / ("s" + std::to_string(i) + ".wav"));
    // The index is the value times 4, the last index, rounded and held within the list: 0.375
    // gives 1.5 and rounds to 2, and 0.8 gives 3.2 and rounds to 3. Values outside 0 to 1 end at
    // the first or last entry, and NaN selects the first.
    struct Case {
        float value;
        int index;
    } cases[] = {{0.5f, 2}, {0.375f, 2}, {1.3f, 4}, {-0.2f, 0}, {NAN, 0}, {INFINITY, 4}, {0.8f, 3}, {0.1f, 0}};
    for (const Case& c : cases) {
        CountingSampler s;
        s.load_file((dir / "s1.wav").c_str());
        ASSERT_EQ(s.sample_index, 1);
        const int before = s.loads;
        s.set_sample_index_async(c.value);
        EXPECT_EQ(s.sample_index, c.index) << c.value;
        EXPECT_EQ(leaf_of(s), "s" + std::to_string(c.index) + ".wav");
        EXPECT_EQ(s.loads, before + (c.index == 1 ? 0 : 1)) << c.value;
    }
    CountingSampler empty;
    // With an empty list there is nothing to pick, and the call must not trigger an install.
    empty.set_sample_index_async(0.5f);
    EXPECT_EQ(empty.loads, 0);
}

// Builds interleaved frames from squares modulo 97. The uneven values make a tap read from a
// neighbouring frame likely to show, and the 1000 added per channel exposes a read from the wrong
// channel.
SampleBuffer indexed_buffer(int frames, int channels = 1) {
    SampleBuffer b;
    b.channels = channels;
    b.loaded = true;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) b.data.push_back(static_cast<float>(i * i % 97) + 1000.0f * c);
    b.loop_end = frames - 1;
    return b;
}

// Reference cubic through four neighbouring frames, with slopes taken from the frames on either
// side. At t = 0 it gives y0; at t = 1 the terms reduce to y0 - v, which is y1.
float hermite(float ym1, float y0, float y1, float y2, float t) {
    const float c = (y1 - ym1) * 0.5f, v = y0 - y1, w = c + v, a = w + v + (y2 - y0) * 0.5f, b = w + a;
    return ((a * t - b) * t + c) * t + y0;
}

TEST(SamplerInterpolation, HermiteFoldsTapsIntoTheLoopOrClampsThem) {
    SampleBuffer b = indexed_buffer(300, 2);
    auto y = [&](int f, int ch) { return b.data[f * 2 + ch]; };
    // Loop 100..200 at 199.5: taps 198, 199, 100, 101.
    EXPECT_FLOAT_EQ(interpolate_sample(0.0f, 199.5, &b, 1, true, 100, 200, 300),
                    hermite(y(198, 1), y(199, 1), y(100, 1), y(101, 1), 0.5f));
    // Without wrap below 0 every tap is frame 0.
    EXPECT_FLOAT_EQ(interpolate_sample(0.0f, -2.5, &b, 0, false, 0, 300, 300), y(0, 0));
    // Past the end every tap is the last frame.
    EXPECT_FLOAT_EQ(interpolate_sample(0.0f, 310.25, &b, 0, false, 0, 300, 300), y(299, 0));
    // Inside, the direct read gives the same as the formula.
    EXPECT_FLOAT_EQ(interpolate_sample(0.0f, 50.25, &b, 0, false, 0, 300, 300),
                    hermite(y(49, 0), y(50, 0), y(51, 0), y(52, 0), 0.25f));
    // Integer positions give the frame itself.
    EXPECT_FLOAT_EQ(interpolate_sample(0.0f, 77.0, &b, 1, true, 0, 300, 300), y(77, 1));
}

TEST(SamplerInterpolation, SincHitsFramesAtIntegerPositionsAndStaysInRange) {
    SampleBuffer b = indexed_buffer(64);
    // The list includes both ends of the sample, where part of the kernel reaches outside and has
    // to use clamped frames.
    for (int f : {0, 1, 3, 30, 60, 63})
        EXPECT_NEAR(interpolate_sample(1.0f, f, &b, 0, false, 0, 64, 64), b.data[f], 1e-4f) << f;
    // A constant signal keeps roughly its level between frames (the table is not normalised).
    SampleBuffer flat;
    flat.loaded = true;
    flat.data.assign(64, 0.5f);
    for (double pos : {10.25, 10.5, 10.75, 0.5, 63.5})
        EXPECT_NEAR(interpolate_sample(1.0f, pos, &flat, 0, false, 0, 64, 64), 0.5f, 0.02f) << pos;
    // Positions far outside read clamped frames rather than memory outside the sample.
    for (double pos : {-2.5, -1e12, 1e12, static_cast<double>(NAN)}) {
        // Only a finite result is required here, once with clamping and once folded into the loop
        // 10..20. The huge values and NaN test that the position is brought into range before it
        // becomes an index.
        const float v = interpolate_sample(1.0f, pos, &b, 0, false, 0, 64, 64);
        EXPECT_TRUE(std::isfinite(v)) << pos;
        const float w = interpolate_sample(1.0f, pos, &b, 0, true, 10, 20, 64);
        EXPECT_TRUE(std::isfinite(w)) << pos;
    }
    // The wrap fold keeps taps inside the loop: a loop of constant frames reads that constant.
    SampleBuffer looped = indexed_buffer(64);
    // Frames 20 to 29 hold 2.0 and the rest keep other values. At 29.5 the taps are 28, 29, 20 and
    // 21, so a tap that left the loop would change the result.
    for (int f = 20; f < 30; ++f) looped.data[f] = 2.0f;
    EXPECT_FLOAT_EQ(interpolate_sample(0.0f, 29.5, &looped, 0, true, 20, 30, 64), 2.0f);
}

TEST(SamplerDisplayHeads, CopiesAtMost144AndGivesUpOnTornReads) {
    CountingSampler s;
    for (int i = 0; i < kMaxDisplayHeads; ++i) s.display_heads[i] = {i / 144.0f, 1.0f, 0, 0};
    // The count is set beyond the 144 heads that exist; the reader has to limit it itself, or it
    // would copy past the end of the array.
    s.display_head_count.store(200);
    std::vector<DisplayHead> out(256);
    int count = -1;
    s.get_display_heads(out.data(), 256, &count);
    EXPECT_EQ(count, 144);
    EXPECT_FLOAT_EQ(out[143].pos, 143 / 144.0f);
    // The smaller of the stored count and the caller's capacity decides.
    s.get_display_heads(out.data(), 10, &count);
    EXPECT_EQ(count, 10);
    // An odd sequence number marks a write in progress. The reader then reports no heads rather
    // than a half-written set.
    s.display_head_seq.store(1);  // a writer in the middle of publishing
    s.get_display_heads(out.data(), 256, &count);
    EXPECT_EQ(count, 0);
    s.get_display_heads(nullptr, 256, &count);
    EXPECT_EQ(count, 0);
}

TEST(EngineGetSample, ReportsTheSamplerWiredToTheDisplay) {
    RenderHarness h;
    TempDir dir;
    WavImage w;
    w.channels = 2;
    w.rate = 44100;
    // The right channel is the left one negated, so the two can be told apart and their mono mix
    // cancels to zero.
    for (int i = 0; i < 4096; ++i) {
        w.frames.push_back(i / 4096.0f);
        w.frames.push_back(-i / 4096.0f);
    }
    w.loop = std::make_pair(100u, 3000u);
    write_bytes(dir / "pad.wav", w.bytes());
    h.add(1, 122);
    h.add_module(2, new ProbeModule(nullptr, 416));
    // The display finds its sampler through this sample cable, which is why the later query names
    // module 2 and not the sampler.
    h.wire(1, 2, 2, 0, kCableSample);
    h.publish();
    ASSERT_EQ(engine_load_sample(1, (dir / "pad.wav").c_str()), 1);

    std::vector<float> mn(2048), mx(2048), lmn(2048), lmx(2048), rmn(2048), rmx(2048);
    std::vector<TovraDisplayHead> heads(256);
    int bins = -1, ls = 0, le = 0, has = 0, frames = 0, version = 0, type = 0, nheads = -1, ch = 0;
    // Version -1 means that the caller holds no data yet, so the full waveform is returned.
    engine_get_sample(2, -1, mn.data(), mx.data(), 2048, &bins, &ls, &le, &has, &frames, &version, &type,
                      heads.data(), 256, &nheads, lmn.data(), lmx.data(), rmn.data(), rmx.data(), &ch);
    EXPECT_EQ(type, 122);
    EXPECT_EQ(bins, 2048);
    EXPECT_EQ(frames, 4096);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(ls, 100);
    EXPECT_EQ(le, 3000);
    EXPECT_EQ(has, 1);
    EXPECT_GT(version, 0);
    // 4096 frames in 2048 bins make two frames per bin, so the last bin covers frames 4094 and
    // 4095.
    EXPECT_FLOAT_EQ(lmx[2047], 4095 / 4096.0f);
    EXPECT_FLOAT_EQ(rmn[2047], -4095 / 4096.0f);
    EXPECT_NEAR(mx[1000], 0.0f, 1e-6f);

    // Rendering publishes the idle marker head.
    h.render(64);
    h.render(64);
    // Passing the current version skips the waveform but still delivers the heads, which change
    // while the sample does not. Outputs the caller does not need may be null.
    engine_get_sample(2, version, mn.data(), mx.data(), 2048, &bins, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, heads.data(), 256, &nheads, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(bins, 0);  // the caller already holds this version
    EXPECT_EQ(nheads, 1);
    EXPECT_FLOAT_EQ(heads[0].amp, 0.5f);

    // Not a display, or a display without a sampler: the defaults.
    engine_get_sample(1, -1, mn.data(), mx.data(), 2048, &bins, &ls, &le, &has, &frames, &version, &type,
                      heads.data(), 256, &nheads, nullptr, nullptr, nullptr, nullptr, &ch);
    // Module 1 is the sampler and not a display, so the outputs are reset to their defaults and do
    // not keep the values of the earlier call.
    EXPECT_EQ(type, 0);
    EXPECT_EQ(ls, -1);
    EXPECT_EQ(le, -1);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(ch, 1);
    // All outputs may be null at once; the call just has to return.
    engine_get_sample(2, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace tovra::test
