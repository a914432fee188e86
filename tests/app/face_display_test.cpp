// What faces show: text in boxes a face cannot grow (pick lists, the radio
// waterfall's frequency labels, the Market Ticker's prices), read back as
// painted; the rows a face pick list opens with; where the quick search opens
// near the window's edges.
#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QTest>

#include <algorithm>

#include "canvas_test_support.h"
#include "painted_text.h"
#include "tools/generator_tovra_duderev/canvas/node_search_popup.h"
#include "tools/generator_tovra_duderev/faces/fft.h"
#include "tools/generator_tovra_duderev/faces/market_ui.h"
#include "tools/generator_tovra_duderev/faces/midi_ui.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"

namespace duderev::test {
namespace {

using nodes::ModuleNode;

// The painted text either is the whole text or keeps both of its ends around
// an ellipsis; either way it fits the width.
::testing::AssertionResult whole_or_elided(const QString& shown, const QString& full) {
    if (shown == full) return ::testing::AssertionSuccess();
    const int ellipsis = shown.indexOf(QChar(0x2026));
    if (ellipsis <= 0 || ellipsis == shown.size() - 1)
        return ::testing::AssertionFailure() << "'" << shown.toStdString() << "' for '" << full.toStdString() << "'";
    if (!full.startsWith(shown.left(ellipsis)) || !full.endsWith(shown.mid(ellipsis + 1)))
        return ::testing::AssertionFailure() << "'" << shown.toStdString() << "' is not '" << full.toStdString() << "'";
    return ::testing::AssertionSuccess();
}

class FaceDisplayTest : public CanvasFixture {};

TEST_F(FaceDisplayTest, PickListBoxesShowTheirOptionWhole) {
    struct Case {
        const char* module;
        const char* control;
        const char* option;
    } cases[] = {
        {"Vector Scope", "Mode", "Correlation"},
        {"World Clock", "City 1", "Los Angeles (GMT-8)"},
        {"World Clock", "City 2", "Pago Pago (GMT-11)"},
        {"VCA", "Mode", "Stereo"},  // one that fits as it is
    };
    double x = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " / " + c.control);
        ModuleNode* node = canvas->add_node(c.module, x += 600, 0);
        ASSERT_NE(node, nullptr);
        auto* box = qobject_cast<faces::NodeCombo*>(node->control_named(c.control));
        ASSERT_NE(box, nullptr);
        const int index = box->options.indexOf(c.option);
        ASSERT_GE(index, 0);
        box->editor()->setFocus();
        box->pick(index);
        ASSERT_EQ(box->combo->currentText(), c.option);

        const std::vector<PaintedRun> runs = painted_runs(box->combo);
        ASSERT_EQ(runs.size(), 1u) << painted_texts(runs).join("|").toStdString();
        EXPECT_TRUE(whole_or_elided(runs[0].text, c.option));
        QStyleOptionComboBox option;
        option.initFrom(box->combo);
        const QRect field =
            box->combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box->combo);
        EXPECT_LE(runs[0].at.x() + runs[0].width, field.right() + 1.5);
        EXPECT_GE(runs[0].at.x(), field.left() - 0.5);
        // Short options keep the face's own font size.
        if (QString(c.option) == "Stereo") EXPECT_EQ(runs[0].font.pixelSize(), box->combo->font().pixelSize());
    }
}

TEST_F(FaceDisplayTest, RadioGridLabelsNeverOverlapOrLeaveTheDisplay) {
    struct Case {
        double half_span_hz;
        int width;
    } cases[] = {{512000, 280}, {512000, 160}, {500000, 280}, {187500, 280}, {1200000, 200}, {64000, 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.half_span_hz) + " Hz in " + std::to_string(c.width) + " px");
        faces::SpectrogramUIItem item(1, false, 0, nullptr, c.width, 120);
        item._rtl_center_hz = 100e6;
        item._rtl_half_span_eff_hz = c.half_span_hz;
        const faces::RadioGrid grid = faces::radio_grid(c.half_span_hz / 1000.0);
        QStringList tick_labels;
        for (int k : grid.ticks) tick_labels << faces::radio_label(k);

        std::vector<PaintedRun> runs = painted_runs(&item);
        std::sort(runs.begin(), runs.end(), [](const PaintedRun& a, const PaintedRun& b) { return a.at.x() < b.at.x(); });
        ASSERT_GE(runs.size(), 2u);
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_TRUE(tick_labels.contains(runs[i].text)) << runs[i].text.toStdString();
            EXPECT_GE(runs[i].at.x(), 0.0) << runs[i].text.toStdString();
            EXPECT_LE(runs[i].at.x() + runs[i].width, c.width) << runs[i].text.toStdString();
            if (i > 0)
                EXPECT_LT(runs[i - 1].at.x() + runs[i - 1].width, runs[i].at.x())
                    << runs[i - 1].text.toStdString() << " runs into " << runs[i].text.toStdString();
        }
    }
}

TEST_F(FaceDisplayTest, MarketPricesKeepAllTheirDigits) {
    struct Case {
        double price;
        const char* text;
    } cases[] = {{67234.5, "$67,234.50"}, {1234567.89, "$1,234,567.89"}, {98765432.1, "$98,765,432.10"},
                 {0.00001234, "$0.000012"}};
    faces::MarketDisplayUIItem item;
    for (int slot = 0; slot < int(std::size(cases)); ++slot)
        item.update_row(slot, QStringLiteral("C%1").arg(slot), cases[slot].price, 0.0, {});
    const std::vector<PaintedRun> runs = painted_runs(&item);
    const QStringList texts = painted_texts(runs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int at = int(texts.indexOf(c.text));
        ASSERT_GE(at, 0) << texts.join("|").toStdString();
        // The price column is 70 px wide from x = 60; the sparkline starts at 130.
        EXPECT_GE(runs[size_t(at)].at.x(), 59.5);
        EXPECT_LE(runs[size_t(at)].at.x() + runs[size_t(at)].width, 130.5);
    }
}

// A pick list on a face opens with up to ten rows before it scrolls, at the
// default zoom and zoomed out.
TEST_F(FaceDisplayTest, MidiPortPickerOpensWithUpToTenRows) {
    canvas->show();
    ModuleNode* node = canvas->add_node("MIDI In Raw", 0, 0);
    ASSERT_NE(node, nullptr);
    faces::NodeMidiPicker* picker = nullptr;
    process_events();
    for (faces::FaceControl* c : node->knobs)
        if (auto* p = qobject_cast<faces::NodeMidiPicker*>(c)) picker = p;
    ASSERT_NE(picker, nullptr);
    struct Case {
        int ports;
        int zoom_steps_out;
        bool near_bottom;  // the picker close to the lower edge of the canvas
    } cases[] = {{15, 0, false}, {4, 0, false}, {15, 3, false}, {15, 0, true}, {15, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ports) + " ports, " + std::to_string(c.zoom_steps_out) + " steps out" +
                     (c.near_bottom ? ", near the bottom" : ""));
        QList<QPair<int, QString>> ports;
        for (int i = 0; i < c.ports; ++i) ports.push_back({i, QStringLiteral("Port %1").arg(i)});
        picker->populate_ports(ports);
        canvas->reset_zoom();
        for (int i = 0; i < c.zoom_steps_out; ++i) canvas->zoom_out();
        canvas->centerOn(node);
        if (c.near_bottom) {
            // Scroll so that the picker sits 40 px above the canvas's lower edge.
            const QPoint now = canvas->mapFromScene(picker->mapToScene(picker->boundingRect().center()));
            const int lift = canvas->viewport()->height() - 40 - now.y();
            canvas->centerOn(canvas->mapToScene(canvas->viewport()->rect().center() - QPoint(0, lift)));
        }
        process_events();
        const QPoint at = canvas->mapFromScene(picker->mapToScene(picker->boundingRect().center() + QPointF(10, 10)));
        QTest::mouseClick(canvas->viewport(), Qt::LeftButton, {}, at);
        process_events();
        QAbstractItemView* list = picker->combo->view();
        ASSERT_TRUE(list->isVisible());
        const int row_h = list->sizeHintForRow(0);
        ASSERT_GT(row_h, 0);
        const int rows = std::min(10, picker->combo->count());
        const int shown_h = list->viewport()->height();
        EXPECT_GE(shown_h + 2, rows * row_h) << shown_h << " px for rows of " << row_h;
        EXPECT_LE(shown_h, rows * row_h + row_h / 2) << shown_h << " px for rows of " << row_h;
        picker->combo->hidePopup();
        process_events();
    }
}

TEST_F(FaceDisplayTest, QuickSearchOpensInsideTheWindow) {
    const QRect area(100, 50, 1200, 700);
    const QSize popup(300, 400);
    struct Case {
        QPoint cursor, expected;
    } cases[] = {
        {{400, 200}, {400, 200}},    // room below and to the right: at the pointer
        {{400, 700}, {400, 300}},    // near the bottom: above the pointer
        {{1250, 200}, {950, 200}},   // near the right edge: left of the pointer
        {{1250, 740}, {950, 340}},   // the corner
        {{400, 300}, {400, 300}},    // exactly fits below
        {{400, 120}, {400, 120}},
    };
    for (const Case& c : cases) {
        const QPoint spot = canvas::quick_search_spot(c.cursor, popup, area);
        EXPECT_EQ(spot, c.expected) << c.cursor.x() << "," << c.cursor.y();
        EXPECT_TRUE(area.contains(QRect(spot, popup))) << c.cursor.x() << "," << c.cursor.y();
    }
    // A window smaller than the popup: its top left corner.
    EXPECT_EQ(canvas::quick_search_spot({150, 80}, popup, QRect(0, 0, 200, 200)), QPoint(0, 0));
}

}  // namespace
}  // namespace duderev::test
