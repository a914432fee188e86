// The wrapping flow layout of the Browser's chips: where items land for a
// given width, the measured height, and what the layout owns.
#include <QPointer>
#include <QWidget>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/tree/flow_layout.h"

namespace duderev::test {
namespace {

using tree::FlowLayout;

// Checks the wrapping layout by giving it widgets of fixed size and reading back heights,
// positions and item counts. The first test runs a table of cases, each with a fresh host: it
// measures the height for a width, then applies that width and compares positions. The second
// follows one layout through size queries, bad indices, removal of an item and deletion.
class FlowLayoutTest : public QtFixture {};

// A widget whose size hint and minimum size are fixed.
QWidget* box(int w, int h) {
    auto* widget = new QWidget();
    widget->setFixedSize(w, h);
    return widget;
}

TEST_F(FlowLayoutTest, ItemsWrapBeforePassingTheLastPixelColumn) {
    struct Case {
        const char* name;
        std::vector<QSize> items;
        int width;
        int margin;
        std::vector<QPoint> placed;
        int height;
    };
    // The default gap is 6 pixels, and a further item stays on the line only if its x plus width
    // is below the right limit. The second 100-pixel box would end at 106 + 100 = 206, so width
    // 207 holds it and 206 wraps it. With margin 5 the second box ends at 111: below 115 at width
    // 120, past 110 at width 115.
    const Case cases[] = {
        {"two fit, third wraps", {{100, 20}, {100, 20}, {100, 20}}, 210, 0, {{0, 0}, {106, 0}, {0, 26}}, 46},
        {"right edge on the width wraps", {{100, 20}, {100, 20}, {100, 20}}, 206, 0, {{0, 0}, {0, 26}, {0, 52}}, 72},
        {"one more pixel fits", {{100, 20}, {100, 20}}, 207, 0, {{0, 0}, {106, 0}}, 20},
        {"too wide stands alone", {{300, 10}, {50, 10}}, 100, 0, {{0, 0}, {0, 16}}, 26},
        {"line height is the tallest", {{40, 10}, {40, 30}, {40, 10}}, 90, 0, {{0, 0}, {46, 0}, {0, 36}}, 46},
        {"margins on all sides", {{50, 10}, {50, 10}}, 120, 5, {{5, 5}, {61, 5}}, 20},
        {"margins shrink the line", {{50, 10}, {50, 10}}, 115, 5, {{5, 5}, {5, 21}}, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget host;
        auto* flow = new FlowLayout(&host, c.margin);
        std::vector<QWidget*> widgets;
        for (const QSize& s : c.items) {
            widgets.push_back(box(s.width(), s.height()));
            flow->addWidget(widgets.back());
        }
        EXPECT_EQ(flow->heightForWidth(c.width), c.height);
        flow->setGeometry(QRect(0, 0, c.width, 500));
        for (size_t i = 0; i < widgets.size(); ++i) EXPECT_EQ(widgets[i]->pos(), c.placed[i]) << i;
    }
}

TEST_F(FlowLayoutTest, SizesItemsAndOwnership) {
    QWidget host;
    auto* flow = new FlowLayout(&host, 3, 6, 6);
    EXPECT_EQ(flow->horizontalSpacing(), 6);
    EXPECT_EQ(flow->verticalSpacing(), 6);
    EXPECT_TRUE(flow->hasHeightForWidth());
    EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
    // QPointer turns null when its widget is destroyed, so the last two checks can tell whether a
    // box survived.
    QPointer<QWidget> wide = box(80, 10);
    QPointer<QWidget> tall = box(20, 40);
    flow->addWidget(wide);
    flow->addWidget(tall);
    EXPECT_EQ(flow->minimumSize(), QSize(86, 46));  // largest of each side plus both margins
    EXPECT_EQ(flow->sizeHint(), flow->minimumSize());
    EXPECT_EQ(flow->count(), 2);
    EXPECT_EQ(flow->itemAt(2), nullptr);
    EXPECT_EQ(flow->itemAt(-1), nullptr);
    EXPECT_EQ(flow->takeAt(5), nullptr);
    // The caller owns a taken item and must delete it; that frees the layout item, not the widget
    // inside.
    QLayoutItem* taken = flow->takeAt(0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->widget(), wide.data());
    delete taken;
    EXPECT_EQ(flow->count(), 1);
    delete flow;  // the widgets stay with their parent
    EXPECT_FALSE(tall.isNull());
    EXPECT_FALSE(wide.isNull());
}

}  // namespace
}  // namespace duderev::test
