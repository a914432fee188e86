// Knob, combo, LED and icon behaviour of the face-widget kit.
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"
#include "tools/generator_tovra_duderev/faces/node_knob.h"
#include "tools/generator_tovra_duderev/faces/node_led.h"

namespace duderev::test {
namespace {

using faces::NodeKnob;

// Tests knobs, combos, LEDs and icons as separate widgets, mostly through tables of inputs and
// expected results. A knob's value can come from typed text, a drag, a double click or an outside
// update, and the tests pin down how each route rounds, clamps and signals. Where controls depend
// on their neighbours, a small host hands out the list of siblings and counts the refreshes asked
// of it. The last test covers the number helpers for reading variants and rounding.
class FacesKitTest : public QtFixture {};

// A host holding a few controls, as a module node does.
class Host : public QGraphicsWidget, public faces::ControlHost {
public:
    // Siblings look each other up by name through this list, so a test must fill it before it asks
    // for linked bounds.
    QList<faces::FaceControl*> controls;
    // Counts the refresh requests, so a test can tell which changes reach the host.
    int refreshes = 0;
    QList<faces::FaceControl*> face_controls() const override { return controls; }
    void _refresh_slots() override { ++refreshes; }
};

// Every event names the left button. It goes straight to the item, without Qt's hit testing.
void send_mouse(QGraphicsScene& scene, QGraphicsItem* item, QEvent::Type type, QPointF local) {
    QGraphicsSceneMouseEvent e(type);
    e.setButton(Qt::LeftButton);
    e.setButtons(type == QEvent::GraphicsSceneMouseRelease ? Qt::NoButton : Qt::LeftButton);
    e.setPos(local);
    e.setScenePos(item->mapToScene(local));
    scene.sendEvent(item, &e);
}

TEST_F(FacesKitTest, PositionAndBipolarTable) {
    struct Case {
        double min, max, value;
        bool log;
        double position;
        bool bipolar;
    };
    // The log scale is a cube: 125 of 1000 is 0.125, whose cube root is 0.5. A knob is bipolar
    // when its range is symmetric around zero, so -1 to 2 isn't. An empty range gives 0 instead of
    // a division by zero, and values outside the range stop at 0 or 1.
    const Case cases[] = {
        {0, 1000, 125, true, 0.5, false},   {0, 1, 0.25, false, 0.25, false},
        {-1, 1, 0, false, 0.5, true},       {-1, 2, 0, false, 1.0 / 3, false},
        {5, 5, 5, false, 0.0, false},       {0, 1, 2, false, 1.0, false},
        {0, 1, -1, true, 0.0, false},
    };
    for (const Case& c : cases) {
        NodeKnob k("K", c.min, c.max, c.value, 0, c.log);
        EXPECT_NEAR(k.position(), c.position, 1e-12) << c.min << " " << c.max << " " << c.value;
        EXPECT_EQ(k.is_bipolar, c.bipolar);
    }
}

TEST_F(FacesKitTest, ValueTextTable) {
    struct Case {
        double value;
        bool is_int;
        const char* unit;
        const char* text;
    };
    // Whole numbers and percentages are cut towards zero, not rounded: -3.7 shows -3, and 0.505 is
    // 50.5 percent and shows 50%. Other values get two decimals followed by the unit.
    const Case cases[] = {
        {0.5, false, "", "0.50"},    {-6, false, "dB", "-6.00dB"}, {440, false, "Hz", "440.00Hz"},
        {12.9, true, "st", "12st"},  {-3.7, true, "", "-3"},       {0.505, false, "%", "50%"},
        {0.5, false, "%", "50%"},    {3, true, "x", "3x"},         {-0.259, false, "%", "-25%"},
    };
    for (const Case& c : cases) {
        NodeKnob k("K", -1000, 1000, c.value, 0, false, c.is_int, c.unit);
        EXPECT_EQ(k.value_text(), c.text);
        EXPECT_EQ(k.editor()->text(), c.text);
    }
}

TEST_F(FacesKitTest, TextEntryTable) {
    struct Case {
        const char* typed;
        const char* unit;
        bool is_int;
        double expect;  // NaN: no change, no signal
    };
    const double none = std::nan("");
    // Characters other than digits, sign and dot are dropped before reading, so "1e3" becomes 13
    // and "1.5k" is 1.5. A percent knob divides by 100. Whole-number knobs round halves to the
    // even neighbour, unlike the display, which cuts, and 5000 stops at the maximum of 1000.
    const Case cases[] = {
        {"50", "%", false, 0.5},  {"-12 dB", "", false, -12}, {"440Hz", "", false, 440},
        {"1.5k", "", false, 1.5}, {"1e3", "", false, 13},     {"abc", "", false, none},
        {"-", "", false, none},   {"1.2.3", "", false, none}, {"5-", "", false, none},
        {".5", "", false, 0.5},   {"3.", "", false, 3},       {"2.5", "", true, 2},
        {"3.5", "", true, 4},     {"5000", "", false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        NodeKnob k("K", -1000, 1000, 7, 4, false, c.is_int, c.unit);
        QSignalSpy spy(&k, &faces::FaceControl::valueChanged);
        k.editor()->setText(c.typed);
        k._on_text_edited();
        // NaN doesn't equal itself, so the marker needs isnan instead of a comparison.
        if (std::isnan(c.expect)) {
            EXPECT_EQ(spy.count(), 0);
            EXPECT_EQ(k.value, 7);
        } else {
            ASSERT_EQ(spy.count(), 1);
            EXPECT_EQ(spy[0][0].toInt(), 4);
            EXPECT_DOUBLE_EQ(k.value, c.expect);
        }
        // Accepted or not, the typed text is replaced by the formatted value, so rejected text
        // doesn't stay in the field.
        EXPECT_EQ(k.editor()->text(), k.value_text());
    }
}

TEST_F(FacesKitTest, UnchangedCommitStillEmits) {
    // The field shows 0.12, so committing it untouched reads back 0.12 and drops the third decimal
    // of the value.
    NodeKnob k("K", 0, 1, 0.123, 0);
    QSignalSpy spy(&k, &faces::FaceControl::valueChanged);
    k._on_text_edited();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(k.value, 0.12);
}

TEST_F(FacesKitTest, DragFollowsTotalTravelAndRoundsHalfEven) {
    QGraphicsScene scene;
    auto* log = new NodeKnob("Freq", 0, 1000, 125, 0, true);
    auto* integer = new NodeKnob("Steps", 0, 200, 0, 1, false, true);
    scene.addItem(log);
    scene.addItem(integer);
    QSignalSpy grabs(log, &faces::FaceControl::grabStateChanged);
    send_mouse(scene, log, QEvent::GraphicsSceneMousePress, {32, 100});
    send_mouse(scene, log, QEvent::GraphicsSceneMouseMove, {32, 90});
    send_mouse(scene, log, QEvent::GraphicsSceneMouseMove, {32, 80});
    // Moving up 20 units adds 20 / 200 = 0.1 to the starting position of 0.5. The second move is
    // measured from the press, and 0.6 cubed times 1000 gives 216.
    EXPECT_NEAR(log->position(), 0.6, 1e-9);
    EXPECT_NEAR(log->value, 216.0, 1e-9);
    send_mouse(scene, log, QEvent::GraphicsSceneMouseRelease, {32, 80});
    // One change to grabbed on the press and one back on the release; the moves between add none.
    ASSERT_EQ(grabs.count(), 2);
    EXPECT_TRUE(grabs[0][1].toBool());
    EXPECT_FALSE(grabs[1][1].toBool());
    EXPECT_EQ(log->editor()->text(), "216.00");

    // 200 units span the range: 2.5 units of travel per step of 2.5.
    struct Step {
        double dy;
        double value;
    };
    for (const Step s : {Step{2.5, 2}, Step{3.5, 4}, Step{0.5, 0}, Step{1.5, 2}}) {
        // Puts the knob back to 0 so that each drag starts from the same place. Halves then go to
        // the even neighbour: 2.5 gives 2 and 3.5 gives 4.
        integer->update_value_external(0.0);
        send_mouse(scene, integer, QEvent::GraphicsSceneMousePress, {32, 100});
        send_mouse(scene, integer, QEvent::GraphicsSceneMouseMove, {32, 100 - s.dy});
        send_mouse(scene, integer, QEvent::GraphicsSceneMouseRelease, {32, 100 - s.dy});
        EXPECT_EQ(integer->value, s.value) << s.dy;
    }
}

TEST_F(FacesKitTest, ClipBoundsFromSiblings) {
    QGraphicsScene scene;
    auto* host = new Host;
    scene.addItem(host);
    // The sibling's name is given with spaces and in lower case, and must still find "Max Key".
    auto* min_key = new NodeKnob("Min Key", 0, 127, 0, 0, false, true, "", std::nullopt, QString(" max key "),
                                 "", host);
    auto* max_key = new NodeKnob("Max Key", 0, 127, 60, 1, false, true, "", QString("Min Key"), std::nullopt,
                                 "", host);
    host->controls = {min_key, max_key};
    // The upper end comes from the sibling's current value of 60, not from the knob's own 127.
    EXPECT_EQ(min_key->_get_dynamic_bounds(), std::make_pair(0.0, 60.0));
    min_key->editor()->setText("100");
    min_key->_on_text_edited();
    // Typed text is clamped to the linked range, so 100 becomes 60.
    EXPECT_EQ(min_key->value, 60);
    // Max Key below Min Key leaves Min Key alone; its own bounds reverse and are swapped.
    max_key->update_value_external(10);
    EXPECT_EQ(min_key->value, 60);
    EXPECT_EQ(min_key->ordered_bounds(), std::make_pair(0.0, 10.0));
    QSignalSpy spy(min_key, &faces::FaceControl::valueChanged);
    send_mouse(scene, min_key, QEvent::GraphicsSceneMouseDoubleClick, {32, 30});
    // A double click restores the default of 0 and signals because the value changed.
    EXPECT_EQ(min_key->value, 0);
    EXPECT_EQ(spy.count(), 1);
    send_mouse(scene, min_key, QEvent::GraphicsSceneMouseDoubleClick, {32, 30});
    EXPECT_EQ(spy.count(), 1);  // already at its default
}

TEST_F(FacesKitTest, ExternalUpdatesNeverSignal) {
    QGraphicsScene scene;
    auto* host = new Host;
    scene.addItem(host);
    auto* knob = new NodeKnob("K", 0, 1, 0, 0, false, false, "", std::nullopt, std::nullopt, "", host);
    auto* combo = new faces::NodeCombo("Mode", {"A", "B", "C"}, 0, 1, "", host);
    QSignalSpy k(knob, &faces::FaceControl::valueChanged);
    QSignalSpy c(combo, &faces::FaceControl::valueChanged);
    knob->update_value_external(5.0);  // not clamped
    EXPECT_EQ(knob->value, 5.0);
    combo->update_value_external(2.0);
    EXPECT_EQ(combo->shown_index(), 2);
    // The combo's new value asks the host for a refresh; the knob update before it did not.
    EXPECT_EQ(host->refreshes, 1);
    combo->set_options_external({"1", "2"}, 1);
    EXPECT_EQ(combo->options, (QStringList{"1", "2"}));
    EXPECT_EQ(combo->value, 1.0);
    // Replacing the options together with the index adds no refresh.
    EXPECT_EQ(host->refreshes, 1);
    EXPECT_EQ(k.count(), 0);
    EXPECT_EQ(c.count(), 0);
    // Picking is the user's route, so it signals with the control's index and the new value, and
    // refreshes the host.
    combo->pick(0);
    ASSERT_EQ(c.count(), 1);
    EXPECT_EQ(c[0][0].toInt(), 1);
    EXPECT_EQ(c[0][1].toDouble(), 0.0);
    EXPECT_EQ(host->refreshes, 2);
    // One grid unit is 65 wide, so a span of 3 gives 195.
    EXPECT_DOUBLE_EQ(combo->size().width(), 65.0);
    faces::NodeCombo wide("W", {"a"}, 0, 0, "", nullptr, 3);
    EXPECT_DOUBLE_EQ(wide.size().width(), 195.0);
}

TEST_F(FacesKitTest, LedStatesAndIconFallback) {
    struct Case {
        QVariant value;
        bool on;
    };
    // On means strictly above 0.5, so 0.5 itself is off. Numeric text is read as a number, while
    // other text and an invalid variant leave the LED off.
    const Case cases[] = {{QVariant("1"), true}, {QVariant("abc"), false}, {QVariant(), false},
                          {QVariant(0.6), true}, {QVariant(0.5), false}};
    faces::NodeLED led("Status", 0);
    for (const Case& c : cases) {
        led.update_value_external(c.value);
        EXPECT_EQ(led.is_on(), c.on) << c.value.toString().toStdString();
    }
    faces::NodeIcon missing("fa5s.no-such-icon-name");
    EXPECT_FALSE(missing.has_icon());
    QImage image(64, 70, QImage::Format_ARGB32);
    // Starting fully transparent means that any visible pixel comes from the icon's own painting.
    image.fill(Qt::transparent);
    QPainter p(&image);
    missing.paint(&p, nullptr);
    p.end();
    bool any_error_pixel = false;
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 64; ++x) any_error_pixel |= image.pixelColor(x, y).alpha() > 0;
    EXPECT_TRUE(any_error_pixel);  // "ERR" is drawn
}

TEST_F(FacesKitTest, AsFloatTable) {
    EXPECT_EQ(faces::_as_float(QVariant("2.5")), 2.5);
    // The second argument is returned when the text can't be read; without it the result is 0.
    EXPECT_EQ(faces::_as_float(QVariant("x"), -1), -1);
    EXPECT_EQ(faces::_as_float(QVariant(3)), 3);
    EXPECT_EQ(faces::_as_float(QVariant()), 0);
    EXPECT_EQ(faces::round_half_even(2.5), 2);
    // Halves go to the even neighbour on both sides of zero, and 2.6 rounds to the nearest as
    // usual.
    EXPECT_EQ(faces::round_half_even(-2.5), -2);
    EXPECT_EQ(faces::round_half_even(3.5), 4);
    EXPECT_EQ(faces::round_half_even(2.6), 3);
}

}  // namespace
}  // namespace duderev::test
