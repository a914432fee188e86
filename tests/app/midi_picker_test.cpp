// The MIDI port picker on its own: population by remembered name, the
// absent port, the user's choice, the deferred first refresh, the list's
// lift above its neighbours and the ignored wheel.
#include <QComboBox>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QPushButton>
#include <QSignalSpy>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/midi_ui.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"

using namespace duderev;
using namespace duderev::test;
using catalogue::WidgetKind;
using faces::NodeMidiPicker;

namespace {

// The tests pass port lists to populate_ports themselves, so neither an engine nor a MIDI device
// takes part and the device indexes are whatever each test writes down.
class MidiPickerTest : public QtFixture {};

using Ports = QList<QPair<int, QString>>;

// A remembered name outranks the index. In the first case the value 1 is a valid index on the
// list, but it belongs to "JACK: synth:out"; the name "JACK: keys:out" is found at index 2, so the
// value becomes 2.
TEST_F(MidiPickerTest, PopulationResolvesTheChoiceAndEmitsNothing) {
    struct Case {
        const char* label;
        double value;
        QString saved;
        Ports ports;
        double value_after;
        QString shown;
        QString selected_after;
    };
    const Ports moved{{0, "ALSA: Midi Through"}, {1, "JACK: synth:out"}, {2, "JACK: keys:out"}};
    // The two ways to end on "(None)" differ in the value: a remembered name that is not listed
    // gives -1, while an unlisted index without a name stays as it was, here 7.
    const Case cases[] = {
        {"a remembered port at a new index is found by name", 1, "JACK: keys:out", moved, 2, "JACK: keys:out",
         "JACK: keys:out"},
        {"an absent remembered port shows (None) and keeps its name", 2, "JACK: gone:out", moved, -1, "(None)",
         "JACK: gone:out"},
        {"no remembered name: the index decides", 1, "", moved, 1, "JACK: synth:out", "JACK: synth:out"},
        {"no name and no device of that index: (None), the index kept", 7, "", moved, 7, "(None)", ""},
        {"two ports of one name: the later one", 0, "dup", Ports{{3, "dup"}, {5, "dup"}}, 5, "dup", "dup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NodeMidiPicker picker(WidgetKind::MidiPort, "Port", c.value, 0);
        // Both names start equal so that the checks can tell them apart afterwards: in the third
        // case selected_port_name is filled from index 1 with "JACK: synth:out", while
        // saved_port_name has to stay empty.
        picker.saved_port_name = picker.selected_port_name = c.saved;
        QSignalSpy values(&picker, &NodeMidiPicker::valueChanged);
        QSignalSpy ports(&picker, &NodeMidiPicker::midiPortChanged);
        picker.populate_ports(c.ports);
        EXPECT_DOUBLE_EQ(picker.value, c.value_after);
        EXPECT_EQ(picker.combo->currentText(), c.shown);
        EXPECT_EQ(picker.selected_port_name, c.selected_after);
        EXPECT_EQ(picker.saved_port_name, c.saved) << "population never changes the remembered name";
        EXPECT_EQ(picker.combo->itemText(0), "(None)");
        // "(None)" takes row 0, so the ports begin at row 1 and three ports make four rows.
        EXPECT_EQ(picker.combo->count(), c.ports.size() + 1);
        EXPECT_TRUE(picker._populated_once);
        EXPECT_EQ(values.size() + ports.size(), 0);
    }
}

TEST_F(MidiPickerTest, RowTextsChoicesAndExternalValues) {
    // Twenty characters are the longest text shown whole. One more and the row keeps the first 18
    // and adds "..", which makes 20 again.
    EXPECT_EQ(NodeMidiPicker::_row_text(QString(20, 'a')), QString(20, 'a'));
    EXPECT_EQ(NodeMidiPicker::_row_text(QString(21, 'b')), QString(18, 'b') + "..");

    NodeMidiPicker picker(WidgetKind::MidiOutputPort, "Out", -1, 4);
    EXPECT_EQ(picker.direction, "output");
    // The list may also come as pairs inside a QVariantList. Device 3 sits in row 2 here, so code
    // that mixed up row and device index would fail the checks below.
    picker.populate_ports(QVariantList{QVariantList{0, "first"}, QVariantList{3, QString(25, 'x')}});
    EXPECT_EQ(picker.combo->itemText(2), QString(18, 'x') + "..");
    QSignalSpy values(&picker, &NodeMidiPicker::valueChanged);
    QSignalSpy ports(&picker, &NodeMidiPicker::midiPortChanged);
    // Setting the row on the combo goes the way of a user's choice: value and both names change,
    // and each signal is sent once, valueChanged with the 4 from the constructor first.
    picker.combo->setCurrentIndex(2);
    EXPECT_DOUBLE_EQ(picker.value, 3);
    EXPECT_EQ(picker.saved_port_name, QString(25, 'x')) << "the full name, not the row text";
    EXPECT_EQ(picker.selected_port_name, QString(25, 'x'));
    ASSERT_EQ(values.size(), 1);
    ASSERT_EQ(ports.size(), 1);
    EXPECT_EQ(values[0][0].toInt(), 4);
    EXPECT_DOUBLE_EQ(ports[0][1].toDouble(), 3);

    // Choosing "(None)" forgets the port: both names are cleared. A port that is merely absent
    // during a population keeps its name instead.
    picker.combo->setCurrentIndex(0);
    EXPECT_DOUBLE_EQ(picker.value, -1);
    EXPECT_TRUE(picker.saved_port_name.isEmpty());
    EXPECT_TRUE(picker.selected_port_name.isEmpty());
    EXPECT_DOUBLE_EQ(values.last()[1].toDouble(), -1);
    EXPECT_DOUBLE_EQ(ports.last()[1].toDouble(), -1);

    // From outside: the row of the index, or (None) with the index kept; silent.
    values.clear();
    picker.update_value_external(3.0);
    EXPECT_EQ(picker.combo->currentIndex(), 2);
    picker.update_value_external(9.0);
    EXPECT_EQ(picker.combo->currentText(), "(None)");
    EXPECT_DOUBLE_EQ(picker.value, 9);
    EXPECT_EQ(values.size(), 0);

    // A population inside a population is dropped.
    picker._populating = true;
    // With the flag set by hand the call has to leave the list alone: "(None)" and two ports are
    // still 3 rows, where a population with one port would leave 2.
    picker.populate_ports(Ports{{1, "other"}});
    EXPECT_EQ(picker.combo->count(), 3);
}

TEST_F(MidiPickerTest, FirstRefreshIsDeferredAndSkippedAfterALoadFilledThePicker) {
    NodeMidiPicker fresh(WidgetKind::MidiPort, "Port", -1, 2);
    QSignalSpy fresh_asks(&fresh, &NodeMidiPicker::refreshRequested);
    NodeMidiPicker loaded(WidgetKind::MidiPort, "Port", -1, 2);
    QSignalSpy loaded_asks(&loaded, &NodeMidiPicker::refreshRequested);
    // This has to happen before process_events(): the request is still pending then, and the
    // picker that is already populated lets it lapse.
    loaded.populate_ports(Ports{{0, "a"}});
    EXPECT_EQ(fresh_asks.size(), 0) << "not before the event loop turns";
    process_events();
    ASSERT_EQ(fresh_asks.size(), 1);
    EXPECT_EQ(fresh_asks[0][0].toInt(), 2);
    EXPECT_EQ(loaded_asks.size(), 0);

    EXPECT_EQ(fresh.refresh_btn->text(), QString::fromUtf8("\u21bb"));
    EXPECT_EQ(fresh.refresh_btn->toolTip(), "Rescan OS MIDI Devices");
    fresh.refresh_btn->click();
    EXPECT_EQ(fresh_asks.size(), 2);
}

// A z value orders an item only among its siblings, so raising the picker alone would leave its
// open list under a neighbouring module. The parent module has to rise with it, and both return to
// their former values on closing.
TEST_F(MidiPickerTest, OpenListLiftsThePickerAndItsModuleAndTheWheelPassesOn) {
    QGraphicsScene scene;
    auto* module = new QGraphicsRectItem(0, 0, 200, 100);
    scene.addItem(module);
    auto* picker = new NodeMidiPicker(WidgetKind::MidiPort, "Port", -1, 0, QString(), module);
    picker->populate_ports(Ports{{0, "a"}, {1, "b"}});
    EXPECT_EQ(picker->zValue(), 1000);
    picker->combo->showPopup();
    EXPECT_EQ(picker->zValue(), 9999);
    EXPECT_EQ(module->zValue(), 9999);
    picker->combo->hidePopup();
    EXPECT_EQ(picker->zValue(), 1000);
    EXPECT_EQ(module->zValue(), 0);

    // An angle of -120 is one notch down, which would normally take a combo from row 0 to row 1.
    // Events start out accepted, so a false isAccepted() shows that the combo turned this one
    // down.
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(picker->combo, &wheel);
    EXPECT_FALSE(wheel.isAccepted());
    EXPECT_EQ(picker->combo->currentIndex(), 0);
}

}  // namespace
