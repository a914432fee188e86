/*
 * Checks how a stored sample path becomes a file to load, in three stages: joining it to the
 * resource root, recovering it when it came from another machine, and loading it into a sampler
 * through the engine calls. The resource root is global state, so the tests set it themselves and
 * clear it with a null pointer at the end. The path functions are called with g_audio_mutex held,
 * which the two helpers take care of.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine_graph.h"
#include "modules/samplers/sampler_module.h"
#include "render_harness.h"
#include "samples/sample_paths.h"
#include "samples_test_util.h"

namespace fs = std::filesystem;

namespace tovra::test {
namespace {

using namespace smp;

// Creates the parent folders first, so tests can name nested files directly.
void wav(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    write_mono_wav(path, 32, [](int i) { return i * 0.01f; });
}

std::string resolve(const char* root, const char* path) {
    // The root is set before the lock is taken; the guard covers the lookup and is released on
    // return.
    engine_set_resource_path(root);
    SpinGuard g(g_audio_mutex);
    return resolve_sample_path_locked(path);
}

// The folder flag says whether the path must name a folder or a file; a match of the other kind
// does not count.
std::string recover(const std::string& root, const char* path, bool folder) {
    engine_set_resource_path(root.c_str());
    SpinGuard g(g_audio_mutex);
    return recover_portable_sample_path(path, folder);
}

TEST(SamplePathJoin, RelativePathsJoinTheResourceRoot) {
    // A path counts as absolute if it begins with a slash or backslash, or with a drive letter,
    // colon and either separator. C:kick.wav lacks that separator and is joined like a relative
    // path. A root that already ends in a separator gets no second one. An empty root leaves the
    // path as it is, and an empty or null path gives an empty result.
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {"/Users/a/Patches", "Kits/kick.wav", "/Users/a/Patches/Kits/kick.wav"},
        {"/Users/a/Patches/", "Kits/kick.wav", "/Users/a/Patches/Kits/kick.wav"},
        {"C:\\Patches\\", "kick.wav", "C:\\Patches\\kick.wav"},
        {"/Users/a/Patches", "/abs/kick.wav", "/abs/kick.wav"},
        {"/Users/a/Patches", "\\abs\\kick.wav", "\\abs\\kick.wav"},
        {"/Users/a/Patches", "C:\\Samples\\kick.wav", "C:\\Samples\\kick.wav"},
        {"/Users/a/Patches", "C:/Samples/kick.wav", "C:/Samples/kick.wav"},
        {"/Users/a/Patches", "C:kick.wav", "/Users/a/Patches/C:kick.wav"},
        {"/Users/a/Patches", "", ""},
        {"/Users/a/Patches", nullptr, ""},
        {"", "Kits/kick.wav", "Kits/kick.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.root, c.path), c.want) << c.root << " + " << (c.path ? c.path : "null");
    engine_set_resource_path(nullptr);
}

TEST(SamplePathJoin, ResourcePathKeepsItsFirst1023Bytes) {
    std::string long_path(1500, 'x');
    engine_set_resource_path(long_path.c_str());
    // Longer roots are cut to 1023 bytes and stay terminated, as strlen shows.
    EXPECT_EQ(std::strlen(g_resource_path), 1023u);
    EXPECT_EQ(std::string(g_resource_path), long_path.substr(0, 1023));
    engine_set_resource_path(nullptr);
    EXPECT_EQ(g_resource_path[0], '\0');
}

TEST(SamplePathRecovery, FindsTheLongestTailUnderTheRoot) {
    TempDir dir;
    const std::string root = dir / "Patches";
    wav(root + "/Kits/kick.wav");
    wav(root + "/snare.wav");
    wav(root + "/Samples/deep/hat.wav");
    // A second hat.wav directly under the root: the longer tail Samples/deep/hat.wav has to win
    // over it.
    wav(root + "/hat.wav");
    fs::create_directories(root + "/Sets/Drums");
    // Leading parts are dropped one after another until the rest exists under the root:
    // C:\Samples\Kits\kick.wav matches as Kits/kick.wav. Both kinds of separator split the path
    // and empty parts are ignored. Sets/Drums is found as a folder but not as a file.
    struct Case {
        const char* stored;
        bool folder;
        std::string want;
    } cases[] = {
        {"C:\\Samples\\Kits\\kick.wav", false, root + "/Kits/kick.wav"},
        {"/Volumes/Old/Samples/snare.wav", false, root + "/snare.wav"},
        {"/Volumes/Old/Samples/deep/hat.wav", false, root + "/Samples/deep/hat.wav"},
        {"Kits//kick.wav/", false, root + "/Kits/kick.wav"},
        {"D:/Old/Sets/Drums", true, root + "/Sets/Drums"},
        {"D:/Old/Sets/Drums", false, ""},
        {"/Volumes/Old/missing.wav", false, ""},
        {"", false, ""},
        {"///", false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recover(root, c.stored, c.folder), c.want) << c.stored;
    // The stored path itself comes first when it exists.
    const std::string abs = root + "/Kits/kick.wav";
    EXPECT_EQ(recover(root, abs.c_str(), false), abs);
    // Without a root there is nowhere to search, so the result is empty.
    EXPECT_EQ(recover("", "C:\\Samples\\Kits\\kick.wav", false), "");
    engine_set_resource_path(nullptr);
}

// Gives null for a module that is missing or is not a sampler.
SamplerModule* sampler(RenderHarness& h, int id) { return dynamic_cast<SamplerModule*>(h.module(id)); }

TEST(EngineLoadSample, ResolvesRecoversAndReportsTheInstalledSample) {
    RenderHarness h;
    TempDir dir;
    const std::string root = dir / "Patches";
    wav(root + "/Kits/kick.wav");
    // The file exists but ends after six bytes, so it passes the path lookup and fails in
    // decoding.
    write_bytes(root + "/Kits/broken.wav", {'R', 'I', 'F', 'F', 0, 0});
    h.add(1, 354);
    h.add(2, 9);  // a module that takes no files
    engine_set_resource_path(root.c_str());

    EXPECT_EQ(engine_load_sample(1, "Kits/kick.wav"), 1);
    ASSERT_NE(sampler(h, 1)->current_sample.load(), nullptr);
    EXPECT_EQ(sampler(h, 1)->sample_files.at(sampler(h, 1)->sample_index), root + "/Kits/kick.wav");

    // Undecodable: 0, and the earlier sample is gone.
    EXPECT_EQ(engine_load_sample(1, "Kits/broken.wav"), 0);
    EXPECT_EQ(sampler(h, 1)->current_sample.load(), nullptr);

    // The stored folder does not exist here, so the load succeeds through recovery of the tail
    // Kits/kick.wav.
    EXPECT_EQ(engine_load_sample(1, "C:\\Elsewhere\\Kits\\kick.wav"), 1);
    EXPECT_NE(sampler(h, 1)->current_sample.load(), nullptr);

    // An empty path is a valid request to clear the sampler and returns 1; a null path or an
    // unknown module id returns 0.
    EXPECT_EQ(engine_load_sample(1, ""), 1);
    EXPECT_EQ(sampler(h, 1)->current_sample.load(), nullptr);
    EXPECT_EQ(engine_load_sample(1, nullptr), 0);
    EXPECT_EQ(engine_load_sample(77, "Kits/kick.wav"), 0);
    // A module that takes no files accepts the call, and the missing file does not matter.
    EXPECT_EQ(engine_load_sample(2, "nothing/there.wav"), 1);
    engine_set_resource_path(nullptr);
}

TEST(EngineLoadSample, RootedLoadListsTheRootAndIndex15SelectsFromIt) {
    RenderHarness h;
    TempDir dir;
    const std::string root = dir / "Patches";
    wav(root + "/Set/a/one.wav");
    wav(root + "/Set/a/two.wav");
    wav(root + "/Set/three.wav");
    h.add(1, 354);
    engine_set_resource_path(root.c_str());
    // The root as stored on another machine is recovered as a folder.
    EXPECT_EQ(engine_load_sample_rooted(1, "E:\\Old\\Set", "Set/a/two.wav"), 1);
    SamplerModule* s = sampler(h, 1);
    EXPECT_EQ(s->root_folder, root + "/Set");
    ASSERT_EQ(s->sample_files.size(), 3u);
    // Subfolders are listed before a folder's own files, which gives a/one.wav, a/two.wav,
    // three.wav.
    EXPECT_EQ(s->sample_index, 1);

    // Parameter 15 spans the list from 0 to 1, so 1.0 selects the last of the three entries.
    h.param(1, 15, 1.0f);
    EXPECT_EQ(s->sample_index, 2);
    EXPECT_EQ(fs::path(s->sample_files[2]).filename(), "three.wav");
    EXPECT_NE(s->current_sample.load(), nullptr);

    EXPECT_EQ(engine_load_sample_rooted(1, "", ""), 1);
    EXPECT_EQ(engine_load_sample_rooted(1, nullptr, nullptr), 0);
    EXPECT_EQ(engine_load_sample_rooted(99, "", "x.wav"), 0);
    // A missing file with a usable root falls back to the list's first entry.
    EXPECT_EQ(engine_load_sample_rooted(1, (root + "/Set").c_str(), "gone.wav"), 1);
    EXPECT_EQ(s->sample_index, 0);
    engine_set_resource_path(nullptr);
}

}  // namespace
}  // namespace tovra::test
