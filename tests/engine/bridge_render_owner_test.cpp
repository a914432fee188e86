// Only one renderer at a time: the device callback and the bridge thread
// claim each block, and the application hands rendering over between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "render/render_owner.h"

using namespace tovra;

namespace {

// Restores the device as owner however a test ends.
struct OwnerGuard {
    // Each test declares its guard first, so this runs last, after the other locals are gone and
    // any turn they held has ended.
    ~OwnerGuard() { render_hand_over(RenderSource::Device); }
};

TEST(RenderOwner, OnlyTheOwnerEntersAndOneBlockAtATime) {
    OwnerGuard guard;
    render_hand_over(RenderSource::Device);
    EXPECT_FALSE(render_enter(RenderSource::Bridge));
    ASSERT_TRUE(render_enter(RenderSource::Device));
    EXPECT_TRUE(render_in_flight());
    // A refused claim returns false at once instead of blocking, so the caller has to try again
    // later.
    EXPECT_FALSE(render_enter(RenderSource::Device)) << "a second caller of the same source waits its turn";
    render_leave();
    EXPECT_FALSE(render_in_flight());

    render_hand_over(RenderSource::None);
    EXPECT_FALSE(render_enter(RenderSource::Device));
    EXPECT_FALSE(render_enter(RenderSource::Bridge));
    render_hand_over(RenderSource::Bridge);
    {
        // The turn claims the block when constructed and gives it back at the end of the scope,
        // which the check after the braces confirms.
        RenderTurn turn(RenderSource::Bridge);
        EXPECT_TRUE(turn);
        RenderTurn other(RenderSource::Device);
        EXPECT_FALSE(other);
    }
    EXPECT_FALSE(render_in_flight());
}

TEST(RenderOwner, HandOverWaitsForTheBlockInFlight) {
    OwnerGuard guard;
    render_hand_over(RenderSource::Device);
    std::atomic<bool> entered{false}, finished{false};
    std::thread device([&] {
        RenderTurn turn(RenderSource::Device);
        // Set only after the turn is constructed. The main thread waits for it, as a hand-over
        // made earlier would find no block in flight and prove nothing.
        entered.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished.store(true);
    });
    while (!entered.load()) std::this_thread::yield();
    render_hand_over(RenderSource::Bridge);
    EXPECT_TRUE(finished.load()) << "returned while the device block still ran";
    EXPECT_EQ(render_owner(), RenderSource::Bridge);
    device.join();
}

TEST(RenderOwner, AfterAHandOverOnlyTheNewOwnerRenders) {
    OwnerGuard guard;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0}, overlaps{0}, stale{0}, blocks{0};
    auto renderer = [&](RenderSource src) {
        while (!stop.load()) {
            RenderTurn turn(src);
            if (!turn) continue;
            // Zero means that nobody is rendering, so both sources need nonzero enum values. A
            // nonzero previous value means two blocks overlapped.
            if (running.exchange(static_cast<int>(src)) != 0) overlaps.fetch_add(1);
            blocks.fetch_add(1);
            // Cleared while the turn is still held; clearing it afterwards could wipe out the next
            // renderer's mark.
            running.store(0);
        }
    };
    std::thread a(renderer, RenderSource::Device), b(renderer, RenderSource::Bridge);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const RenderSource next = i % 2 ? RenderSource::Device : RenderSource::Bridge;
        render_hand_over(next);
        // Once the hand-over has returned, only 0 or the new owner may show here. The old owner's
        // value would mean its block outlived the hand-over.
        const int r = running.load();
        if (r != 0 && r != static_cast<int>(next)) stale.fetch_add(1);
    }
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(stale.load(), 0) << "a block of the previous owner ran after the hand-over returned";
    // Without any rendered block, the two zero counts above would pass without testing anything.
    EXPECT_GT(blocks.load(), 0);
}

}  // namespace
