// Creating, attaching, repairing and refusing the bridge block files, seen on
// the files themselves. Each case starts a fresh peer process (the mapping is
// once per process) in its own private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/peer_client.h"
#include "bridge/shm_layout.h"
#include "bridge/shm_memory.h"
#include "bridge/shm_ring.h"

using namespace tovra::bridge;
using tovra::test::make_runtime_dir;
using tovra::test::PeerProcess;

namespace {

// Puts block files into a private folder, lets a peer process attach to them and compares the
// files with what was left there. A typical test fills a zeroed `Block`, writes it with
// `write_block`, sends "attach" and reads the outcome back through `load_block`, while the error
// text tells why an attach was refused. The files have to be in place before the attach command,
// not before the process starts. The last two tests call the attach and heartbeat rules directly
// on memory and need no files.
struct Folder {
    std::string runtime = make_runtime_dir("attach");
    // Each path is built from the member before it, so the order of these declarations matters.
    std::string group = runtime + "/" + kTovraAppGroupId;
    std::string control = group + "/TovraControlBlock.shm";
    std::string pipeline = group + "/TovraMem.shm";

    void make_group(mode_t mode = 0700) const {
        ::mkdir(group.c_str(), mode);
        ::chmod(group.c_str(), mode);
    }
    // Tests declare the folder before the peer, so the peer has ended by the time its files are
    // removed.
    ~Folder() { std::system(("rm -rf '" + runtime + "'").c_str()); }
};

// A missing file gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes the object's bytes as they lie in memory, so the file has exactly the block's size. The
// mode is set to 0600, the one a freshly created block file has.
template <typename T>
void write_block(const std::string& path, const T& block) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(&block), sizeof(T));
    f.close();
    ::chmod(path.c_str(), 0600);
}

// No constructor runs: the block starts as all zero bytes, padding included, like a new file that
// nobody has stamped. The 64-byte alignment has to be matched by the delete in `Block`.
template <typename T>
T* alloc_zeroed() {
    void* mem = ::operator new(sizeof(T), std::align_val_t(64));
    std::memset(mem, 0, sizeof(T));
    return static_cast<T*>(mem);
}

// Sole owner of one zeroed block. Don't copy it, as both copies would free the same memory.
template <typename T>
struct Block {
    T* p = alloc_zeroed<T>();
    ~Block() { ::operator delete(p, std::align_val_t(64)); }
    T* operator->() { return p; }
};

// The assertion leaves only this helper: after a short file the test is marked as failed but goes
// on with `into` unchanged.
template <typename T>
void load_block(const std::string& path, T& into) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    ASSERT_GE(bytes.size(), sizeof(T));
    std::memcpy(static_cast<void*>(&into), bytes.data(), sizeof(T));
}

// A control block as another run could have left it.
void leave_control(TovraControlBlock& cb, uint32_t magic, uint32_t version, uint8_t live, int64_t heartbeat) {
    cb.magic.store(magic);
    cb.version.store(version);
    cb.app_live.store(live);
    cb.heartbeat_ms.store(heartbeat);
    // From here on the values differ from zero and from what a reset writes (120 bpm, 44100 Hz,
    // 256 frames), so a test can tell a field that was kept from one that was cleared or reset.
    cb.instance_id.store(77);
    cb.block_request.store(1);
    cb.block_done.store(1);
    cb.host_playing.store(1);
    cb.is_offline_rendering.store(1);
    cb.beat_position.store(12.5);
    cb.host_bpm.store(90.0);
    cb.sample_rate.store(96000.0);
    cb.frames.store(64);
    cb.blocks_served.store(1234);
}

// Not even the group folder exists beforehand; the attach has to create it along with both files.
TEST(BridgeAttach, FreshFolderGetsStampedFilesOfExactSizeAndPrivateModes) {
    Folder f;
    PeerProcess peer(f.runtime);
    const auto r = peer.send("attach");
    ASSERT_EQ(r.str("control"), "1");
    ASSERT_EQ(r.str("pipeline"), "1");

    struct stat st {};
    ASSERT_EQ(::stat(f.group.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::vector<uint8_t> c = read_bytes(f.control), p = read_bytes(f.pipeline);
    ASSERT_EQ(c.size(), 128u);
    ASSERT_EQ(p.size(), 205888u);
    // Spelled out as bytes to pin down the order in the file: the magic, then version 5 as 5, 0,
    // 0, 0, lowest byte first.
    const uint8_t cmagic[8] = {0x31, 0x4F, 0x56, 0x54, 5, 0, 0, 0};
    const uint8_t pmagic[8] = {0x50, 0x49, 0x50, 0x54, 5, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(c.data(), cmagic, 8));
    EXPECT_EQ(0, std::memcmp(p.data(), pmagic, 8));
    // A new block is not given the host defaults that a reset block gets, so 120 bpm or 256 frames
    // here would be an error.
    for (size_t i = 8; i < c.size(); ++i) ASSERT_EQ(c[i], 0) << "a new control block is zero behind its stamp, byte " << i;
    for (const std::string& file : {f.control, f.pipeline}) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

// Refused leaves the file as it was, Reset brings every checked field to its default, and
// StaleCleared empties only what belongs to the last session, such as the owner's id and the
// request, and keeps tempo, frames and the served count.
struct ControlCase {
    const char* name;
    uint32_t magic;
    uint32_t version;
    uint8_t live;
    // Subtracted from the current time, so a negative age lies ahead: -5000 gives a heartbeat 5 s
    // in the future.
    int64_t heartbeat_age_ms;  // INT64_MIN: heartbeat 0 (never written)
    enum { Refused, Reset, Kept, StaleCleared } expect;
};

// The cases also show which rule goes first. A foreign magic resets the block even with a live app
// and a fresh heartbeat; another version is refused or reset by the live flag alone; only a block
// of this layout is judged by its heartbeat.
TEST(BridgeAttach, ControlBlockLeftBehindIsKeptRepairedOrRefused) {
    const ControlCase cases[] = {
        {"fresh heartbeat", kControlMagic, 5, 1, 100, ControlCase::Kept},
        {"heartbeat 10001 ms old", kControlMagic, 5, 1, 10001, ControlCase::StaleCleared},
        {"heartbeat 8.5 s old", kControlMagic, 5, 1, 8500, ControlCase::Kept},
        {"heartbeat 5 s in the future", kControlMagic, 5, 1, -5000, ControlCase::StaleCleared},
        {"heartbeat never written", kControlMagic, 5, 0, INT64_MIN, ControlCase::StaleCleared},
        {"older layout, live app", kControlMagic, 4, 1, 100, ControlCase::Refused},
        {"older layout, no app", kControlMagic, 4, 0, 100, ControlCase::Reset},
        {"foreign magic", 0xDEADBEEF, 5, 1, 100, ControlCase::Reset},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        f.make_group();
        Block<TovraControlBlock> left;
        // The peer compares with its own, later clock, so ages only grow: 10001 ms stays beyond
        // the 10000 ms limit, while 8500 ms leaves 1.5 s for the peer to start before the case
        // would turn stale.
        const int64_t now = wall_clock_ms();
        leave_control(*left.p, c.magic, c.version, c.live,
                      c.heartbeat_age_ms == INT64_MIN ? 0 : now - c.heartbeat_age_ms);
        write_block(f.control, *left.p);
        // Taken before the peer starts, so a refused attach can be compared byte by byte.
        const std::vector<uint8_t> before = read_bytes(f.control);

        PeerProcess peer(f.runtime);
        const auto r = peer.send("attach");
        Block<TovraControlBlock> after;
        // Read while the peer still has the file mapped; its changes show up because the mapping
        // is shared with the file.
        load_block(f.control, *after.p);
        switch (c.expect) {
            case ControlCase::Refused:
                EXPECT_EQ(r.str("control"), "0");
                EXPECT_EQ(read_bytes(f.control), before) << "a refused block is left untouched";
                EXPECT_NE(peer.stderr_text().find("[tovra_ipc] control block layout version 4 != expected 5 with a "
                                                  "live app \xE2\x80\x94 refusing attach (update the older side)\n"),
                          std::string::npos)
                    << peer.stderr_text();
                break;
            case ControlCase::Reset:
                EXPECT_EQ(r.str("control"), "1");
                EXPECT_EQ(after->magic.load(), kControlMagic);
                EXPECT_EQ(after->version.load(), 5u);
                EXPECT_EQ(after->instance_id.load(), 0u);
                EXPECT_EQ(after->heartbeat_ms.load(), 0);
                // The host fields get working defaults instead of zeros, unlike those of a new
                // block.
                EXPECT_EQ(after->host_bpm.load(), 120.0);
                EXPECT_EQ(after->sample_rate.load(), 44100.0);
                EXPECT_EQ(after->frames.load(), 256u);
                EXPECT_EQ(after->app_live.load(), 0);
                EXPECT_EQ(after->blocks_served.load(), 0u);
                EXPECT_EQ(after->block_request.load(), 0);
                break;
            case ControlCase::Kept:
            case ControlCase::StaleCleared: {
                EXPECT_EQ(r.str("control"), "1");
                const bool cleared = c.expect == ControlCase::StaleCleared;
                // 77 is the owner left behind by `leave_control`. Clearing it lets a new instance
                // claim the block, since a claim only succeeds from 0.
                EXPECT_EQ(after->instance_id.load(), cleared ? 0u : 77u);
                EXPECT_EQ(after->block_request.load(), cleared ? 0 : 1);
                EXPECT_EQ(after->block_done.load(), cleared ? 0 : 1);
                EXPECT_EQ(after->host_playing.load(), cleared ? 0 : 1);
                EXPECT_EQ(after->is_offline_rendering.load(), cleared ? 0 : 1);
                EXPECT_EQ(after->beat_position.load(), cleared ? 0.0 : 12.5);
                // Never touched by the stale clean-up.
                EXPECT_EQ(after->app_live.load(), c.live);
                EXPECT_EQ(after->blocks_served.load(), 1234u);
                EXPECT_EQ(after->host_bpm.load(), 90.0);
                EXPECT_EQ(after->frames.load(), 64u);
                break;
            }
        }
    }
}

// A magic of 0 is first taken for another process still at work on the block; when no stamp
// appears, the block is reset like a foreign one.
TEST(BridgeAttach, ControlBlockNeverStampedIsResetAfterTheWait) {
    Folder f;
    f.make_group();
    Block<TovraControlBlock> left;
    // A mark that must be gone afterwards: 256 in its place shows that the block was reset and not
    // just stamped.
    left->frames.store(99);
    write_block(f.control, *left.p);  // magic 0: a creator that never finished
    PeerProcess peer(f.runtime);
    const auto r = peer.send("attach");
    EXPECT_EQ(r.str("control"), "1");
    Block<TovraControlBlock> after;
    load_block(f.control, *after.p);
    EXPECT_EQ(after->magic.load(), kControlMagic);
    EXPECT_EQ(after->frames.load(), 256u);
}

// Marks the rings, one slot and the channel count with values other than zero, so each test can
// see which parts were restarted and which were left alone.
void fill_pipeline(TovraPipelineMemory& p, uint32_t magic, uint32_t version) {
    p.magic.store(magic);
    p.version.store(version);
    p.midi_ring.write.store(10);
    p.midi_ring.read.store(4);
    p.audio_out_l.write.store(300);
    p.audio_out_r.write.store(300);
    p.automation_ring.write.store(8);
    p.published_values.write.store(9);
    p.audio_in_l.write.store(11);
    p.slot_name_generation.store(5);
    p.slot_names[7].sequence.store(6);
    std::strcpy(p.slot_names[7].name, "Cutoff");
    p.input_channels.store(2);
}

// Version 6 is foreign to both sides here, so whether the memory may be wiped depends on the
// control block alone: it must be readable and say that no app is live.
TEST(BridgeAttach, PipelineOfAnotherLayoutIsReclaimedOnlyWithoutALiveApp) {
    struct Case {
        const char* name;
        bool control_ok;  // control block of this layout (else version 4, which is refused while live)
        uint8_t live;
        bool reclaimed;
        const char* message;
    };
    const Case cases[] = {
        {"no live app", true, 0, true, nullptr},
        {"live app", true, 1, false,
         "[tovra_ipc] pipeline layout version 6 != expected 5 with a live app \xE2\x80\x94 refusing attach (update the "
         "older side)\n"},
        {"control block unavailable", false, 1, false,
         "[tovra_ipc] pipeline layout version 6 != expected 5 and app liveness is unverifiable (control block "
         "unavailable) \xE2\x80\x94 refusing attach\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        f.make_group();
        Block<TovraControlBlock> cb;
        // The heartbeat is fresh in all three cases, so it is the live flag that decides. Version
        // 4 with a live app makes the control block itself refuse, which leaves the flag unknown
        // to the pipeline.
        leave_control(*cb.p, kControlMagic, c.control_ok ? 5 : 4, c.live, wall_clock_ms());
        write_block(f.control, *cb.p);
        Block<TovraPipelineMemory> left;
        fill_pipeline(*left.p, kPipelineMagic, 6);
        write_block(f.pipeline, *left.p);
        const std::vector<uint8_t> before = read_bytes(f.pipeline);

        PeerProcess peer(f.runtime);
        // Sent without an "attach" before it, so the pipeline call has to deal with the control
        // block on its own.
        const auto r = peer.send("attach_pipeline");
        Block<TovraPipelineMemory> after;
        load_block(f.pipeline, *after.p);
        if (c.reclaimed) {
            EXPECT_EQ(r.str("pipeline"), "1");
            EXPECT_EQ(after->version.load(), 5u);
            EXPECT_EQ(after->magic.load(), kPipelineMagic);
            // Reclaiming starts the whole memory over, names and channel count included, and not
            // only the rings that a stale heartbeat restarts.
            EXPECT_EQ(after->midi_ring.write.load(), 0u);
            EXPECT_EQ(after->audio_out_l.write.load(), 0u);
            EXPECT_EQ(after->automation_ring.write.load(), 0u);
            EXPECT_EQ(after->published_values.write.load(), 0u);
            EXPECT_EQ(after->audio_in_l.write.load(), 0u);
            EXPECT_EQ(after->slot_name_generation.load(), 0u);
            EXPECT_EQ(after->slot_names[7].sequence.load(), 0u);
            EXPECT_EQ(after->slot_names[7].name[0], 0);
            EXPECT_EQ(after->input_channels.load(), 0u);
        } else {
            EXPECT_EQ(r.str("pipeline"), "0");
            // Refusing must not change a single byte, because a live app may still be using the
            // memory in its own layout.
            EXPECT_EQ(read_bytes(f.pipeline), before);
            EXPECT_NE(peer.stderr_text().find(c.message), std::string::npos) << peer.stderr_text();
        }
    }
}

// Notes and output audio of a dead session must not play in the next one, so those rings start
// again at zero. Automation, input audio and slot names survive, and with a fresh heartbeat
// everything does.
TEST(BridgeAttach, PipelineOfThisLayoutRestartsOnlyItsLiveRingsWhenTheHeartbeatIsStale) {
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale" : "fresh");
        Folder f;
        f.make_group();
        Block<TovraControlBlock> cb;
        // 20000 ms is well beyond the 10000 ms limit. The app counts as live in both runs, so only
        // the heartbeat differs.
        leave_control(*cb.p, kControlMagic, 5, 1, wall_clock_ms() - (stale ? 20000 : 0));
        write_block(f.control, *cb.p);
        Block<TovraPipelineMemory> left;
        fill_pipeline(*left.p, kPipelineMagic, 5);
        write_block(f.pipeline, *left.p);

        PeerProcess peer(f.runtime);
        ASSERT_EQ(peer.send("attach").str("pipeline"), "1");
        Block<TovraPipelineMemory> after;
        load_block(f.pipeline, *after.p);
        EXPECT_EQ(after->midi_ring.write.load(), stale ? 0u : 10u);
        EXPECT_EQ(after->midi_ring.read.load(), stale ? 0u : 4u);
        EXPECT_EQ(after->audio_out_l.write.load(), stale ? 0u : 300u);
        EXPECT_EQ(after->audio_out_r.write.load(), stale ? 0u : 300u);
        // The rest stays as found either way.
        EXPECT_EQ(after->automation_ring.write.load(), 8u);
        EXPECT_EQ(after->audio_in_l.write.load(), 11u);
        EXPECT_EQ(after->slot_name_generation.load(), 5u);
        EXPECT_STREQ(after->slot_names[7].name, "Cutoff");
    }
}

// The version is the right one, so the magic alone causes the reset. No control block was left
// either; the same command creates it.
TEST(BridgeAttach, PipelineWithForeignMagicIsResetWholly) {
    Folder f;
    f.make_group();
    Block<TovraPipelineMemory> left;
    fill_pipeline(*left.p, 0x12345678, 5);
    write_block(f.pipeline, *left.p);
    PeerProcess peer(f.runtime);
    ASSERT_EQ(peer.send("attach").str("pipeline"), "1");
    Block<TovraPipelineMemory> after;
    load_block(f.pipeline, *after.p);
    EXPECT_EQ(after->magic.load(), kPipelineMagic);
    EXPECT_EQ(after->midi_ring.write.load(), 0u);
    EXPECT_EQ(after->audio_in_l.write.load(), 0u);
    EXPECT_EQ(after->slot_names[7].name[0], 0);
    EXPECT_EQ(after->input_channels.load(), 0u);
}

// `send` waits for each reply, so the second process attaches to files that the first has already
// created and stamped. Both attach before either one claims.
TEST(BridgeAttach, TwoProcessesCreatingAtOnceShareOneStampedBlock) {
    Folder f;
    PeerProcess a(f.runtime), b(f.runtime);
    const auto ra = a.send("attach");
    const auto rb = b.send("attach");
    EXPECT_EQ(ra.str("control"), "1");
    EXPECT_EQ(rb.str("control"), "1");
    EXPECT_EQ(rb.str("pipeline"), "1");
    // Both see the same memory: a claim by one is visible to the other.
    EXPECT_EQ(a.send("claim 5").words.at(0), "1");
    // Fails because 5 is already in place. The id that "ctl" then reads through the second process
    // was written by the first, which proves that the memory is shared.
    EXPECT_EQ(b.send("claim 6").words.at(0), "0");
    EXPECT_EQ(b.send("ctl").str("id"), "5");
}

// An attach must not follow links or accept a folder that others can open, or the blocks could end
// up outside the private folder.
TEST(BridgeAttach, RefusesFoldersAndFilesThatAreNotPrivate) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing and get the folder
        // passed in.
        void (*prepare)(const Folder&);
        // Null where only the refusal is checked and not its wording.
        const char* message;
    };
    const Case cases[] = {
        {"folder open to others", [](const Folder& f) { f.make_group(0755); }, "is not a private folder"},
        {"folder is a link",
         [](const Folder& f) {
             // The folder behind the link has private modes itself, so the link is the only reason
             // left to refuse it.
             const std::string elsewhere = f.runtime + "/elsewhere";
             ::mkdir(elsewhere.c_str(), 0700);
             ASSERT_EQ(::symlink(elsewhere.c_str(), f.group.c_str()), 0);
         },
         "is not a private folder"},
        {"block file is a link",
         [](const Folder& f) {
             f.make_group();
             const std::string target = f.runtime + "/target";
             // Known content behind the link, so that a write through it would show.
             std::ofstream(target) << "keep";
             ASSERT_EQ(::symlink(target.c_str(), f.control.c_str()), 0);
         },
         nullptr},
        {"block file is a folder",
         [](const Folder& f) {
             f.make_group();
             ::mkdir(f.control.c_str(), 0700);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        c.prepare(f);
        PeerProcess peer(f.runtime);
        EXPECT_EQ(peer.send("attach").str("control"), "0");
        if (c.message) EXPECT_NE(peer.stderr_text().find(c.message), std::string::npos) << peer.stderr_text();
        const std::string target = f.runtime + "/target";
        // Only the case with the linked block file creates this target; the others skip the check.
        if (::access(target.c_str(), F_OK) == 0) {
            std::ifstream in(target);
            std::string s;
            in >> s;
            EXPECT_EQ(s, "keep") << "the link's target is never written";
        }
    }
}

// The empty name starts the peer without XDG_RUNTIME_DIR, and the attach must then fail rather
// than pick some other folder.
TEST(BridgeAttach, WithoutARuntimeFolderNothingIsMapped) {
    PeerProcess peer("");
    const auto r = peer.send("attach");
    EXPECT_EQ(r.str("control"), "0");
    EXPECT_EQ(r.str("pipeline"), "0");
    EXPECT_NE(peer.stderr_text().find("[tovra_ipc] no private runtime folder"), std::string::npos);
}

// The rules on memory directly, for what a file cannot show: the wait for
// another creator gives up after exactly 50 waits.
TEST(BridgeAttach, WaitForAnotherCreatorEndsAfterFiftyWaits) {
    // Static because the callback captures nothing and can only reach variables of static storage;
    // set to 0 again below in case the test runs more than once in a process.
    static int waits = 0;
    waits = 0;
    Block<TovraControlBlock> cb;
    // The callback never stamps the zeroed block, so the wait runs to its end and the block is
    // reset.
    EXPECT_EQ(attach_control_block(*cb.p, false, wall_clock_ms(), [] { ++waits; }), AttachResult::Reset);
    EXPECT_EQ(waits, 50);

    // A stamp that appears during the wait is used as found.
    static TovraControlBlock* pending = nullptr;
    Block<TovraControlBlock> late;
    // Without a fresh heartbeat the block would count as stale once stamped, and the id checked
    // below would be cleared.
    late->heartbeat_ms.store(wall_clock_ms());
    late->instance_id.store(3);
    // All other fields are in place before the magic appears, since the magic is what the waiting
    // side looks for.
    late->version.store(5);
    pending = late.p;
    waits = 0;
    EXPECT_EQ(attach_control_block(*late.p, false, wall_clock_ms(),
                                   [] {
                                       // Stands in for the other creator: the stamp comes during
                                       // the third wait, so the count must stop at 3 instead of
                                       // running on to 50.
                                       if (++waits == 3) pending->magic.store(kControlMagic);
                                   }),
              AttachResult::InUse);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(late->instance_id.load(), 3u);
}

// The limit itself still counts as fresh: an age of 10000 ms passes and 10001 ms does not. Ahead
// of the clock there is no allowance, so a single millisecond is already stale. A fixed `now`
// keeps the real clock out of it.
TEST(BridgeAttach, StaleHeartbeatBoundaries) {
    const int64_t now = 1700000000000;
    struct Case {
        int64_t heartbeat;
        bool stale;
    } cases[] = {{0, true}, {-1, true}, {now, false}, {now - 10000, false}, {now - 10001, true}, {now + 1, true}};
    for (const Case& c : cases) EXPECT_EQ(heartbeat_is_stale(c.heartbeat, now), c.stale) << c.heartbeat;
}

}  // namespace
