// The controller ring: pushes, the per-block decode into slot state, the
// full-ring rule and the slot records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "io/controller_ring.h"
#include "tovra_api.h"

namespace tovra {
namespace {

// Drives the controller entry points and checks what arrives in g_hid_state, the global ring and
// slot table that the tests share. Pushed events show in a slot's buttons, axes, touches and
// motion values only after decode_pending_events has run, so a test pushes, calls block() in place
// of a render block, then reads through slot(). The fixture resets the state on both sides of a
// test because it outlives each one. Connection, GUID and name records take a separate path: they
// are set and read back directly, with no decode between.
class Controllers : public ::testing::Test {
protected:
    void SetUp() override { g_hid_state.reset(); }
    void TearDown() override { g_hid_state.reset(); }
    static const HidSlotState& slot(int s) { return g_hid_state.state[s]; }
    static void block() { g_hid_state.decode_pending_events(); }
};

TEST_F(Controllers, DecodeKeepsTheLastValueOfEachControl) {
    engine_hid_push_event(0, kHidButton, 3, 1, 10);
    engine_hid_push_event(0, kHidButton, 4, 1, 11);
    engine_hid_push_event(0, kHidButton, 4, 0, 12);  // pressed and released between blocks
    engine_hid_push_event(1, kHidAxis, 2, -32768, 13);
    engine_hid_push_event(1, kHidAxis, 2, 1200, 14);
    engine_hid_push_event(2, kHidHat, 0, 5, 15);
    engine_hid_push_sensor(3, kHidGyro, 0.5f, -1.0f, 2.0f, 16);
    engine_hid_push_sensor(3, kHidAccel, 9.8f, 0.1f, -0.2f, 17);
    EXPECT_EQ(slot(0).buttons[3], 0);  // nothing before the block
    block();
    EXPECT_EQ(slot(0).buttons[3], 1);
    EXPECT_EQ(slot(0).buttons[4], 0);
    EXPECT_EQ(slot(1).axes[2], 1200);
    EXPECT_EQ(slot(3).gyro[0], 0.5f);
    EXPECT_EQ(slot(3).gyro[1], -1.0f);
    EXPECT_EQ(slot(3).gyro[2], 2.0f);
    EXPECT_EQ(slot(3).accel[0], 9.8f);
    // Exact float comparison works here because the value is stored as the same float that was
    // pushed, even though -0.2 has no exact binary form.
    EXPECT_EQ(slot(3).accel[2], -0.2f);
    // Comparing the whole object against a default-built one catches a change to any field,
    // without naming the fields a hat might touch.
    HidSlotState empty;
    EXPECT_EQ(std::memcmp(&slot(2), &empty, sizeof empty), 0);  // a hat changes nothing
}

TEST_F(Controllers, OutOfRangeEventsChangeNothing) {
    // Each case breaks a single limit: button 24, axis 8, slots 4 and 200, kinds 9 and 255. Slots
    // 4 and 200 are both multiples of four, so an index that wrapped instead of being rejected
    // would land on slot 0 and show in the comparison below.
    struct Case {
        uint8_t slot, kind, control;
        int32_t value;
    } cases[] = {{0, kHidButton, 24, 1}, {0, kHidAxis, 8, 99}, {4, kHidButton, 0, 1}, {200, kHidAxis, 0, 5},
                 {0, 9, 0, 1},           {0, 255, 3, 1}};
    for (const Case& c : cases) engine_hid_push_event(c.slot, c.kind, c.control, c.value, 0);
    engine_hid_push_sensor(4, kHidGyro, 1.0f, 1.0f, 1.0f, 0);
    engine_hid_push_touchpad(7, kHidTouchDown, 0, 0, 0.5f, 0.5f, 1.0f, 0);
    block();
    HidSlotState empty;
    for (int s = 0; s < kHidSlots; ++s) EXPECT_EQ(std::memcmp(&slot(s), &empty, sizeof empty), 0) << s;
}

TEST_F(Controllers, TouchUsesTouchpadZeroFingersZeroAndOne) {
    engine_hid_push_touchpad(0, kHidTouchDown, 0, 0, 0.25f, 0.75f, 0.9f, 0);
    // Finger 1 gets a motion with no down before it, and the motion alone is enough to mark it as
    // touching.
    engine_hid_push_touchpad(0, kHidTouchMotion, 0, 1, 0.5f, 0.6f, 0.9f, 0);
    engine_hid_push_touchpad(0, kHidTouchDown, 1, 0, 0.9f, 0.9f, 0.9f, 0);  // touchpad 1: ignored
    engine_hid_push_touchpad(0, kHidTouchDown, 0, 2, 0.9f, 0.9f, 0.9f, 0);  // finger 2: ignored
    block();
    EXPECT_EQ(slot(0).touching[0], 1);
    EXPECT_EQ(slot(0).touching[1], 1);
    EXPECT_EQ(slot(0).touch_x[0], 0.25f);
    EXPECT_EQ(slot(0).touch_y[0], 0.75f);
    EXPECT_EQ(slot(0).touch_x[1], 0.5f);
    // The up carries position 0, 0, so the checks after the next block would fail if an up stored
    // its coordinates.
    engine_hid_push_touchpad(0, kHidTouchUp, 0, 0, 0.0f, 0.0f, 0.0f, 0);
    block();
    EXPECT_EQ(slot(0).touching[0], 0);
    EXPECT_EQ(slot(0).touch_x[0], 0.25f);  // an up keeps the last position
    EXPECT_EQ(slot(0).touch_y[0], 0.75f);
    EXPECT_EQ(slot(0).touching[1], 1);
}

TEST_F(Controllers, TouchpadControlPacksPadAndFinger) {
    // The control byte is pad mod 16 plus 16 times the finger: pad 17 becomes 1, finger 1 adds 16,
    // giving 17. The event is read straight from index 0, which holds it because the ring was just
    // reset and nothing has been decoded.
    engine_hid_push_touchpad(1, kHidTouchDown, 17, 1, 0.0f, 0.0f, 0.0f, 0);  // 17 mod 16 = pad 1
    EXPECT_EQ(g_hid_state.events[0].control, 1 + 16);
    EXPECT_EQ(g_hid_state.events[0].value, 0);
    EXPECT_EQ(g_hid_state.events[0].z, 0.0f);
}

// The ring holds 1023 events. A full ring drops the new event without moving
// the read index; the block after still shows the newest values.
TEST_F(Controllers, FullRingDropsTheNewestButTheStateEndsNewest) {
    // The loop pushes 4000 events. The ring is full after the axis event of i = 511 (2 * 511 + 1 =
    // 1023), so the final values 1999 and 1 checked below cannot have come from the ring itself.
    for (int i = 0; i < 2000; ++i) {
        engine_hid_push_event(0, kHidAxis, 0, i, static_cast<uint64_t>(i));
        engine_hid_push_event(0, kHidButton, 1, i % 2, static_cast<uint64_t>(i));
    }
    EXPECT_EQ(g_hid_state.read.load(), 0u);
    EXPECT_EQ(g_hid_state.write.load(), kHidRingCapacity);
    EXPECT_EQ(g_hid_state.events[0].value, 0);  // the oldest event was not overwritten
    block();
    EXPECT_EQ(slot(0).axes[0], 1999);
    EXPECT_EQ(slot(0).buttons[1], 1);
    EXPECT_EQ(g_hid_state.read.load(), g_hid_state.write.load());

    // A release that found the ring full is not lost.
    g_hid_state.reset();
    // The press takes the first place and axis values 0 to 1021 take the other 1022, so the
    // release finds no room. The press is still decoded from the ring, and the button ends up only
    // if the newer release is applied after it.
    engine_hid_push_event(0, kHidButton, 5, 1, 0);
    for (int i = 0; i < 1100; ++i) engine_hid_push_event(0, kHidAxis, 1, i, 0);
    engine_hid_push_event(0, kHidButton, 5, 0, 0);
    block();
    EXPECT_EQ(slot(0).buttons[5], 0);
    EXPECT_EQ(slot(0).axes[1], 1099);

    // With room again, events flow through the ring as before.
    engine_hid_push_event(0, kHidAxis, 1, -7, 0);
    block();
    EXPECT_EQ(slot(0).axes[1], -7);
}

// The controller thread pushes while the render decodes: the decoded value
// never goes back in time and ends at the last push.
TEST_F(Controllers, ConcurrentPushAndDecodeMoveForwardOnly) {
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Values rise by one from 1, so a decode that shows less than the one before it must have
        // applied an older event over a newer one.
        for (int i = 1; i <= 200000; ++i) engine_hid_push_event(2, kHidAxis, 3, i, 0);
        done.store(true);
    });
    int last = 0;
    bool forward = true;
    while (!done.load()) {
        block();
        const int v = slot(2).axes[3];
        if (v < last) forward = false;
        last = v;
    }
    producer.join();
    // The producer may push between the loop's last decode and its check of done. Only a decode
    // after the join is sure to see the final push.
    block();
    EXPECT_TRUE(forward);
    EXPECT_EQ(slot(2).axes[3], 200000);
}

TEST_F(Controllers, SlotRecords) {
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    engine_hid_set_slot(4, 1, guid, "Nope");
    engine_hid_set_slot(-1, 1, guid, "Nope");
    EXPECT_EQ(engine_hid_get_slot_connected(4), 0);

    engine_hid_set_slot(0, 1, guid, "Pad One");
    EXPECT_EQ(engine_hid_get_slot_connected(0), 1);
    uint8_t g[16] = {};
    engine_hid_get_slot_guid(0, g);
    EXPECT_EQ(std::memcmp(g, guid, 16), 0);

    engine_hid_set_slot(0, 0, nullptr, "Ignored");  // disconnecting keeps GUID and name
    EXPECT_EQ(engine_hid_get_slot_connected(0), 0);
    char name[32];
    engine_hid_get_slot_name(0, name, sizeof name);
    EXPECT_STREQ(name, "Pad One");

    struct Case {
        int length;
        const char* expect;
    } cases[] = {{1, ""}, {4, "Pad"}, {32, "Pad One"}};
    // The length counts the terminator, so 4 leaves room for "Pad". The byte just past the given
    // length must keep its 'x', while with the full 32 bytes the last one must be zero, which
    // shows that the rest of the buffer is cleared.
    for (const Case& c : cases) {
        std::memset(name, 'x', sizeof name);
        engine_hid_get_slot_name(0, name, c.length);
        EXPECT_STREQ(name, c.expect);
        EXPECT_EQ(name[c.length < 32 ? c.length : 31], c.length < 32 ? 'x' : 0);
    }
    // Neither a slot out of range nor a length of zero may write a byte, not even a terminator.
    std::memset(name, 'x', sizeof name);
    engine_hid_get_slot_name(5, name, sizeof name);
    engine_hid_get_slot_name(0, name, 0);
    EXPECT_EQ(name[0], 'x');

    // The 128-byte buffer could take all 100 characters, so the cut to 63 comes from the stored
    // name and not from the copy out.
    const std::string long_name(100, 'n');
    engine_hid_set_slot(1, 1, nullptr, long_name.c_str());
    char big[128];
    engine_hid_get_slot_name(1, big, sizeof big);
    EXPECT_EQ(std::strlen(big), 63u);
}

}  // namespace
}  // namespace tovra
