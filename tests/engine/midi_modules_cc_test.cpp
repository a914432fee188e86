// MIDI Parse CC, MIDI Parse Extras and Data To MIDI CC: controller streams,
// bend scaling, smoothing and the change-only controller output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dsp/one_pole_glide.h"
#include "midi_modules_rig.h"
#include "modules/midi/midi_cc.h"
#include "node_factory.h"

namespace tovra {
namespace {

using test::ev;
using test::feed;
using test::sent;

constexpr float kSr = 48000.0f;

TEST(MidiCC, FactoryBuildsThemMonoWithTheirAnchors) {
    struct Expect {
        int type;
        bool anchor;
    };
    for (Expect e : {Expect{428, true}, Expect{318, true}, Expect{801, false}}) {
        // The factory hands back a raw pointer. Taking it into a unique_ptr frees each node at the
        // end of its pass, also when an assertion leaves the test early.
        std::unique_ptr<Module> m(create_tovra_node(e.type));
        ASSERT_NE(m, nullptr) << e.type;
        EXPECT_EQ(m->type_id, e.type);
        EXPECT_FALSE(m->is_poly) << e.type;
        EXPECT_EQ(m->is_anchor, e.anchor) << e.type;
    }
}

// Parameter 18 holds the outlet count minus one, parameter 0 the channel counted from 1, and
// parameters 2 onwards the controller of each outlet. Two outlets share controller 7 on purpose,
// so one event has to update every matching outlet and not stop at the first.
TEST(MidiParseCC, OutletsFollowTheirControllersOnTheChosenChannel) {
    auto m = test::make_midi_module<MidiParseCC>();
    m->set_param(18, 2.0f);  // three outlets
    m->set_param(1, 0.0f);   // no smoothing
    m->set_param(2, 7.0f);
    m->set_param(3, 7.0f);
    m->set_param(4, 10.0f);
    m->set_param(0, 2.0f);  // channel 2 only
    // The marker value separates a row written with zeros from one never touched: the third outlet
    // must change to 0 although its controller event is on the wrong channel, while the fourth
    // must keep -5.
    for (int k = 0; k < 4; ++k) m->out(k, 0)[0] = -5.0f;
    feed(*m, {ev(0xB1, 7, 127), ev(0xB0, 10, 127), ev(0xB1, 11, 127)});
    m->process(8, kSr);
    EXPECT_EQ(m->out(0, 0)[0], 1.0f) << "a step in the first frame without smoothing";
    EXPECT_EQ(m->out(1, 0)[7], 1.0f) << "two outlets follow one controller";
    EXPECT_EQ(m->out(2, 0)[7], 0.0f) << "channel 1 is not listened to";
    EXPECT_EQ(m->out(3, 0)[0], -5.0f) << "inactive outlets are not written";
    EXPECT_EQ(m->midi_in[0].count, 0);
}

TEST(MidiParseCC, CountParameterRoundsAndClamps) {
    struct Case {
        float value;
        int count;
    };
    for (Case c : {Case{0, 1}, Case{2.4f, 3}, Case{2.5f, 4}, Case{15, 16}, Case{40, 16}, Case{-3, 1}}) {
        auto m = test::make_midi_module<MidiParseCC>();
        m->set_param(18, c.value);
        EXPECT_EQ(m->active_count(), c.count) << c.value;
    }
}

TEST(MidiParseCC, SmoothingGlidesTowardsTheTarget) {
    auto m = test::make_midi_module<MidiParseCC>();
    m->set_param(1, 5.0f);
    feed(*m, {ev(0xB0, 1, 127)});
    m->process(64, kSr);
    // The coefficient of a one-pole glide with a 5 ms time constant, 240 frames at 48 kHz, or
    // about 0.0042. The first frame already contains one step from 0 towards 1, so it equals the
    // coefficient itself.
    const float c = 1.0f - std::exp(-1.0f / (0.005f * kSr));
    EXPECT_NEAR(m->out(0, 0)[0], c, 1e-6f);
    EXPECT_GT(m->out(0, 0)[63], m->out(0, 0)[0]);
    EXPECT_LT(m->out(0, 0)[63], 1.0f);
    feed(*m, {});
    // 5120 frames are more than 21 time constants. A float glide may still stall just short of its
    // target, so the exact comparison with 1 depends on the stream snapping once it is close.
    // Panic must then clear both current and target; a target left at 1 would make the stream
    // climb again.
    for (int i = 0; i < 20; ++i) m->process(256, kSr);
    EXPECT_EQ(m->out(0, 0)[255], 1.0f) << "snaps onto the target";
    m->panic();
    EXPECT_EQ(m->stream(0).current, 0.0f);
    EXPECT_EQ(m->stream(0).target, 0.0f);
}

struct BendCase {
    float range;
    uint8_t lsb, msb;
    float expected;
};

// The 14-bit bend is centred on 8192 and scaled to octaves by range / 12. A range of 20 gives the
// same result as 12, and 1 the same as 2, so the range is held within 2 to 12 semitones. The
// highest bend stops at 8191 / 8192 because the upper half has one value fewer than the lower.
class ExtrasBend : public ::testing::TestWithParam<BendCase> {};

TEST_P(ExtrasBend, ScaledForVOct) {
    const BendCase& c = GetParam();
    auto m = test::make_midi_module<MidiParseExtras>();
    m->set_param(MidiParseExtras::kSmoothing, 0.0f);
    m->set_param(MidiParseExtras::kBendRange, c.range);
    feed(*m, {ev(0xE0, c.lsb, c.msb)});
    m->process(4, kSr);
    EXPECT_NEAR(m->out(MidiParseExtras::kBend, 0)[3], c.expected, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(MidiParseExtras, ExtrasBend,
                         ::testing::Values(BendCase{12, 0x00, 0x00, -1.0f}, BendCase{20, 0x00, 0x00, -1.0f},
                                           BendCase{2, 0x00, 0x00, -1.0f / 6.0f}, BendCase{1, 0x00, 0x00, -1.0f / 6.0f},
                                           BendCase{12, 0x7F, 0x7F, 8191.0f / 8192.0f}, BendCase{7, 0x00, 0x40, 0.0f}));

TEST(MidiParseExtras, ChannelPressureAndChannelFilter) {
    auto m = test::make_midi_module<MidiParseExtras>();
    m->set_param(MidiParseExtras::kSmoothing, 0.0f);
    m->set_param(MidiParseExtras::kChannel, 3.0f);
    // Channel 3 is status nibble 2, so the pressure message matches. Pressure carries its value in
    // the first data byte, and 127 maps to 1.
    feed(*m, {ev(0xD2, 127, 0), ev(0xE0, 0, 0), ev(0xB2, 1, 1)});
    m->process(4, kSr);
    EXPECT_EQ(m->out(MidiParseExtras::kChannelPressure, 0)[0], 1.0f);
    EXPECT_EQ(m->out(MidiParseExtras::kBend, 0)[0], 0.0f) << "bend on channel 1 is filtered out";
}

// Feeds a converter with three active inlets. SetUp() is also called from inside tests to get a
// new module that has not sent anything yet, because the output depends on what was sent before.
class DataToCC : public ::testing::Test {
protected:
    void SetUp() override {
        m = test::make_midi_module<DataToMidiCC>();
        m->set_param(DataToMidiCC::kCount, 2.0f);  // three inlets
    }
    std::vector<MidiEvent> block(std::vector<float> last_values, int frames = 32) {
        for (size_t k = 0; k < last_values.size(); ++k) {
            // The rest of the row is zeroed and only the last frame carries the value, so a module
            // reading another frame would send the byte for 0 instead. Inlets beyond the given
            // values are left as they are.
            for (int i = 0; i < frames; ++i) m->in(static_cast<int>(k), 0)[i] = 0.0f;
            m->in(static_cast<int>(k), 0)[frames - 1] = last_values[k];
        }
        m->process(frames, kSr);
        return sent(*m);
    }
    std::unique_ptr<DataToMidiCC> m;
};

TEST_F(DataToCC, BipolarAndUnipolarMapping) {
    struct Case {
        float polarity, x;
        int byte;
    };
    // Bipolar input maps as (x + 1) / 2 x 127 and unipolar as x x 127, clamped and rounded. The
    // centre gives 63.5, which rounds to 64; 0.003 gives 0.38 and 0.004 gives 0.51, on either side
    // of the first rounding edge.
    const Case cases[] = {{1, -1.0f, 0}, {1, 0.0f, 64},  {1, 1.0f, 127}, {1, 3.0f, 127}, {1, -7.0f, 0},
                          {0, 0.5f, 64}, {0, 1.0f, 127}, {0, -0.5f, 0},  {0, 0.003f, 0}, {0, 0.004f, 1}};
    for (const Case& c : cases) {
        // With a new module each case sends exactly one message even when its byte repeats the one
        // before, as 127 does for inputs 1 and 3.
        SetUp();
        m->set_param(DataToMidiCC::kCount, 0.0f);
        m->set_param(DataToMidiCC::kFirstPolarity, c.polarity);
        const auto out = block({c.x});
        ASSERT_EQ(out.size(), 1u) << c.x;
        EXPECT_EQ(out[0].status, 0xB0);
        EXPECT_EQ(out[0].data1, 1);
        EXPECT_EQ(out[0].data2, c.byte) << "polarity " << c.polarity << " x " << c.x;
        EXPECT_EQ(out[0].frame, 0);
    }
}

TEST_F(DataToCC, SendsOnlyChangesAndReadsTheLastFrame) {
    EXPECT_EQ(block({0.0f, 0.5f, 1.0f}).size(), 3u);
    EXPECT_TRUE(block({0.0f, 0.5f, 1.0f}).empty()) << "steady inputs send nothing";
    const auto out = block({0.0f, -1.0f, 1.0f});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data1, 2);
    EXPECT_EQ(out[0].data2, 0);
    EXPECT_TRUE(block({0.0f, -1.0f, 1.0f, 1.0f}).empty()) << "the fourth inlet is not active";
}

TEST_F(DataToCC, ChannelAndControllerAreClamped) {
    struct Case {
        float channel;
        uint8_t status;
    };
    // The channel is cut to a whole number, not rounded: 10.7 means channel 10, status 0xB9.
    // Values outside 1 to 16 stick to the nearest end, and controller 300 becomes 127.
    for (Case c : {Case{0, 0xB0}, Case{1, 0xB0}, Case{10.7f, 0xB9}, Case{16, 0xBF}, Case{99, 0xBF}}) {
        SetUp();
        m->set_param(DataToMidiCC::kCount, 0.0f);
        m->set_param(DataToMidiCC::kChannel, c.channel);
        m->set_param(DataToMidiCC::kFirstController, 300.0f);
        const auto out = block({0.2f});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].status, c.status) << c.channel;
        EXPECT_EQ(out[0].data1, 127);
    }
}

TEST_F(DataToCC, NewControllerOrPolarityResendsInTheNextBlock) {
    block({0.2f, 0.3f, 0.4f});
    m->set_param(DataToMidiCC::kFirstController + 2, 30.0f);  // "CC #3"
    auto out = block({0.2f, 0.3f, 0.4f});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data1, 30);
    // Writing a parameter is enough to make its inlet due again, even when the value does not
    // change. Only that inlet resends; the other two stay silent because their bytes are the same.
    m->set_param(DataToMidiCC::kFirstPolarity + 1, 1.0f);  // "Pol 2", same value
    out = block({0.2f, 0.3f, 0.4f});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data1, 2);
    m->panic();
    EXPECT_EQ(block({0.2f, 0.3f, 0.4f}).size(), 3u) << "panic forgets what was sent";
}

TEST_F(DataToCC, NonFiniteInputSendsNothing) {
    // NaN has no place in the range, so no byte can be derived and nothing is sent. Positive
    // infinity is clamped like any large input and sends 127.
    m->set_param(DataToMidiCC::kCount, 0.0f);
    EXPECT_TRUE(block({std::numeric_limits<float>::quiet_NaN()}).empty());
    const auto out = block({std::numeric_limits<float>::infinity()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data2, 127);
}

// Streams at rest write one value per block (and zeros only once): the rows
// stay what the per-frame glide gives, bit for bit, through settles, new
// targets, a zero target after a value and changing block sizes.
TEST(MidiParseCC, RestingStreamsGiveTheGlidesSamples) {
    struct Block {
        int frames;
        std::vector<MidiEvent> events;
    };
    // The events move controllers 1 to 3 at different times while the fourth stays at zero
    // throughout. Blocks of 1 and 7 frames sit next to full ones because a shortcut that fills
    // only part of a row would show when a longer block follows.
    const std::vector<Block> blocks = {
        {64, {}},  {256, {ev(0xB0, 1, 127), ev(0xB0, 2, 64)}}, {64, {}}, {256, {}}, {256, {}}, {1, {}},
        {256, {ev(0xB0, 1, 0)}}, {256, {}}, {64, {}}, {256, {}}, {7, {ev(0xB0, 2, 0)}}, {256, {}}, {256, {}},
        {256, {}}, {64, {ev(0xB0, 3, 1)}}, {256, {}}, {256, {}}};
    for (float smoothing : {0.0f, 2.0f}) {
        SCOPED_TRACE(testing::Message() << "smoothing " << smoothing);
        auto m = test::make_midi_module<MidiParseCC>();
        m->set_param(18, 3.0f);  // four outlets
        m->set_param(1, smoothing);
        const float c = one_pole_glide_coefficient(smoothing, kSr);
        // A reference model kept beside the module, using the same glide functions frame by frame.
        // It is never resynchronised, so a skipped or extra step in the module would carry into
        // the following blocks, and the comparison is exact.
        float cur[4] = {}, target[4] = {};
        for (size_t b = 0; b < blocks.size(); ++b) {
            for (const MidiEvent& e : blocks[b].events) target[e.data1 - 1] = e.data2 / 127.0f;
            feed(*m, blocks[b].events);
            // The render zeroes the rows now and then; what a block leaves holds otherwise.
            if (b % 5 == 4)
                for (int k = 0; k < 4; ++k) std::fill_n(m->out(k, 0), kMaxFrames, 0.0f);
            m->process(blocks[b].frames, kSr);
            for (int k = 0; k < 4; ++k)
                for (int i = 0; i < blocks[b].frames; ++i) {
                    cur[k] = one_pole_glide_step(cur[k], target[k], c);
                    ASSERT_EQ(m->out(k, 0)[i], cur[k]) << "block " << b << " outlet " << k << " frame " << i;
                }
        }
    }
}

}  // namespace
}  // namespace tovra
