// The MIDI channel picker of the file import: both modes, the cap, labels.
#include <QGridLayout>
#include <QSignalSpy>

#include "qt_test_support.h"
#include "settings/midi_channel_picker.h"

namespace duderev {
namespace {

using test::QtFixture;
using Picker = MidiChannelPicker;

// Holds no state of its own; QtFixture supplies the setup, and each case builds its own picker
// from a map of channel to count.
class ChannelPickerTest : public QtFixture {};

// The selection has three states: no value means all channels, an empty vector means nothing is
// ticked, and a filled vector names the ticked channels. Only the empty vector is invalid here.
TEST_F(ChannelPickerTest, PitchAnchoredStartsWithAllChannels) {
    Picker picker({{0, 3}, {2, 12}}, Picker::MODE_PITCH_ANCHORED);
    ASSERT_NE(picker.all_channels_box(), nullptr);
    EXPECT_EQ(picker.all_channels_box()->objectName(), "AllChannels");
    EXPECT_TRUE(picker.all_channels_box()->isChecked());
    EXPECT_FALSE(picker.get_selection().has_value());
    EXPECT_TRUE(picker.has_valid_selection());
    for (int ch = 0; ch < 16; ++ch) EXPECT_FALSE(picker.channel_box(ch)->isEnabled()) << ch;

    QSignalSpy changed(&picker, &Picker::selection_changed);
    picker.all_channels_box()->setChecked(false);
    EXPECT_EQ(changed.count(), 1);
    // Only channels with a count in the map, 0 and 2, become tickable once "All channels" is off.
    for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(picker.channel_box(ch)->isEnabled(), ch == 0 || ch == 2) << ch;
    ASSERT_TRUE(picker.get_selection().has_value());
    EXPECT_TRUE(picker.get_selection()->empty());
    EXPECT_FALSE(picker.has_valid_selection());

    picker.channel_box(2)->setChecked(true);
    picker.channel_box(0)->setChecked(true);
    // One signal came from clearing "All channels" and one from each of the two ticks, so 1 + 2 =
    // 3.
    EXPECT_EQ(changed.count(), 3);
    // Channel 2 was ticked before 0, yet the result comes in ascending channel order.
    EXPECT_EQ(*picker.get_selection(), (std::vector<int>{0, 2}));
    EXPECT_TRUE(picker.has_valid_selection());

    // Ticks survive while "All channels" disables the boxes again.
    picker.all_channels_box()->setChecked(true);
    EXPECT_FALSE(picker.channel_box(2)->isEnabled());
    EXPECT_TRUE(picker.channel_box(2)->isChecked());
    EXPECT_FALSE(picker.get_selection().has_value());
}

TEST_F(ChannelPickerTest, ChannelAnchoredCapLocksTheRest) {
    // Channel 12 is in the map with a count of 0, which makes it as empty as a channel that is not
    // listed.
    Picker picker({{1, 5}, {3, 1}, {4, 9}, {7, 2}, {9, 4}, {12, 0}}, Picker::MODE_CHANNEL_ANCHORED, 4);
    EXPECT_EQ(picker.all_channels_box(), nullptr);
    EXPECT_EQ(*picker.get_selection(), std::vector<int>{});
    EXPECT_FALSE(picker.has_valid_selection());

    // The fourth tick reaches the cap, so the unticked channel 7 locks. The ticked boxes must stay
    // enabled, or no tick could be taken back.
    for (int ch : {9, 1, 4, 3}) picker.channel_box(ch)->setChecked(true);
    EXPECT_FALSE(picker.channel_box(7)->isEnabled());
    for (int ch : {9, 1, 4, 3}) EXPECT_TRUE(picker.channel_box(ch)->isEnabled()) << ch;
    EXPECT_EQ(*picker.get_selection(), (std::vector<int>{1, 3, 4, 9}));

    // Three ticks are below the cap of 4, which frees channel 7 again.
    picker.channel_box(4)->setChecked(false);
    EXPECT_TRUE(picker.channel_box(7)->isEnabled());
    // Empty channels stay disabled whatever the count.
    EXPECT_FALSE(picker.channel_box(12)->isEnabled());
    EXPECT_FALSE(picker.channel_box(0)->isEnabled());
}

TEST_F(ChannelPickerTest, ChannelAnchoredWithoutCapTakesAny) {
    QMap<int, int> all;
    // The + 1 gives channel 0 a count as well, so that no box is disabled for being empty.
    for (int ch = 0; ch < 16; ++ch) all[ch] = ch + 1;
    Picker picker(all, Picker::MODE_CHANNEL_ANCHORED);
    for (int ch = 0; ch < 16; ++ch) picker.channel_box(ch)->setChecked(true);
    EXPECT_EQ(picker.get_selection()->size(), 16u);
}

TEST_F(ChannelPickerTest, LabelsAndGridPlaces) {
    Picker picker({{9, 40}}, Picker::MODE_CHANNEL_ANCHORED, 4);
    struct Case {
        int channel;
        QString label;
        bool enabled;
    };
    // Labels count from 1, so channel 9 reads "10", with its count in brackets after two spaces.
    // An empty channel shows the bare number.
    for (const Case& c : {Case{9, "10  (40)", true}, Case{0, "1", false}, Case{15, "16", false}}) {
        EXPECT_EQ(picker.channel_box(c.channel)->text(), c.label);
        EXPECT_EQ(picker.channel_box(c.channel)->isEnabled(), c.enabled);
    }
    auto* grid = picker.findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    for (int ch = 0; ch < 16; ++ch) {
        int row = 0, col = 0, rs = 0, cs = 0;
        // Boxes fill the grid row by row, four to a row: channel 9 sits in row 9 / 4 = 2, column 9
        // % 4 = 1.
        grid->getItemPosition(grid->indexOf(picker.channel_box(ch)), &row, &col, &rs, &cs);
        EXPECT_EQ(row, ch / 4);
        EXPECT_EQ(col, ch % 4);
    }
}

}  // namespace
}  // namespace duderev
