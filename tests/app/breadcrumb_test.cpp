// The capsule breadcrumb bar: crumbs, depths, the overflow list.
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/navigation.h"

namespace duderev {
namespace {

using test::process_events;
using test::QtFixture;

// The bar is driven through update_path alone; the tests then read its layout, or click a crumb
// and look at the depth it emits.
class BreadcrumbTest : public QtFixture {
protected:
    // The row's widgets in order: crumb texts, "›" for separators, "[home]".
    QStringList row_texts() const {
        QStringList out;
        auto* row = bar.findChild<QHBoxLayout*>();
        for (int i = 0; i < row->count(); ++i) {
            QWidget* w = row->itemAt(i)->widget();
            if (auto* label = qobject_cast<QLabel*>(w)) out << label->text();
            else if (auto* btn = qobject_cast<QPushButton*>(w)) out << (btn->text().isEmpty() ? "[home]" : btn->text());
        }
        return out;
    }
    // Separators are labels and are skipped, so an index here counts buttons, the overflow button
    // among them.
    QList<QPushButton*> crumbs() const {
        QList<QPushButton*> out;
        auto* row = bar.findChild<QHBoxLayout*>();
        for (int i = 0; i < row->count(); ++i)
            if (auto* btn = qobject_cast<QPushButton*>(row->itemAt(i)->widget())) out << btn;
        return out;
    }

    // The window is declared first so that the bar is destroyed first and leaves its parent; the
    // window would otherwise try to delete a member.
    QWidget window;
    BreadcrumbBar bar{&window};
};

TEST_F(BreadcrumbTest, ShownOnlyInsideACapsule) {
    // A child of a hidden window never counts as visible, so the window has to be shown for the
    // check to mean anything.
    window.show();
    EXPECT_EQ(bar.objectName(), "BreadcrumbBar");
    EXPECT_EQ(bar.height(), 26);
    EXPECT_FALSE(bar.isVisible());
    struct Case {
        QStringList path;
        bool visible;
    };
    for (const Case& c : {Case{{"Tovra"}, false}, Case{{"Tovra", "Capsule"}, true}, Case{{}, false}}) {
        bar.update_path(c.path);
        EXPECT_EQ(bar.isVisible(), c.visible) << c.path.join("/").toStdString();
    }
    EXPECT_TRUE(row_texts().isEmpty());
}

TEST_F(BreadcrumbTest, RootAndOneCapsule) {
    QSignalSpy depths(&bar, &BreadcrumbBar::depth_clicked);
    bar.update_path({"Tovra", "Bass"});
    EXPECT_EQ(row_texts(), (QStringList{"[home]", "›", "Bass"}));
    const auto buttons = crumbs();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->toolTip(), "Tovra");
    EXPECT_EQ(buttons[0]->objectName(), "HomeCrumb");
    EXPECT_FALSE(buttons[0]->icon().isNull());
    EXPECT_EQ(buttons[1]->objectName(), "CurrentNode");
    // The last crumb is where the user already is, so clicking it emits nothing.
    buttons[1]->click();
    EXPECT_EQ(depths.count(), 0);
    buttons[0]->click();
    ASSERT_EQ(depths.count(), 1);
    // The depth is the index in the path, with the root at 0.
    EXPECT_EQ(depths[0][0].toInt(), 0);
}

TEST_F(BreadcrumbTest, HomeAloneIsCurrent) {
    bar.update_path({"Tovra"});
    const auto buttons = crumbs();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->objectName(), "CurrentNode");
    QSignalSpy depths(&bar, &BreadcrumbBar::depth_clicked);
    buttons[0]->click();
    EXPECT_EQ(depths.count(), 0);
}

TEST_F(BreadcrumbTest, FourNamesShowAll) {
    QSignalSpy depths(&bar, &BreadcrumbBar::depth_clicked);
    bar.update_path({"Tovra", "A", "B", "C"});
    EXPECT_EQ(row_texts(), (QStringList{"[home]", "›", "A", "›", "B", "›", "C"}));
    // Button 2 is "B", which is also entry 2 of the path while nothing is folded.
    crumbs()[2]->click();
    ASSERT_EQ(depths.count(), 1);
    EXPECT_EQ(depths[0][0].toInt(), 2);
    EXPECT_EQ(bar.overflow_menu(), nullptr);
}

TEST_F(BreadcrumbTest, LongPathFoldsIntoOverflow) {
    QSignalSpy depths(&bar, &BreadcrumbBar::depth_clicked);
    bar.update_path({"Tovra", "A", "B", "C", "D", "E"});
    // Root and the last two names stay, and the names between them move into the list.
    EXPECT_EQ(row_texts(), (QStringList{"[home]", "›", QStringLiteral("… ▾"), "›", "D", "›", "E"}));
    const auto buttons = crumbs();
    EXPECT_EQ(buttons.last()->objectName(), "CurrentNode");
    EXPECT_EQ(buttons[1]->cursor().shape(), Qt::PointingHandCursor);
    ASSERT_NE(bar.overflow_menu(), nullptr);
    QStringList listed;
    for (QAction* a : bar.overflow_menu()->actions()) listed << a->text();
    EXPECT_EQ(listed, (QStringList{"A", "B", "C"}));

    // Folded names keep their depth: entry 1 of the list is "B", entry 2 of the path. "D" is only
    // the third button but has depth 4.
    bar.overflow_menu()->actions()[1]->trigger();
    buttons[2]->click();  // "D"
    ASSERT_EQ(depths.count(), 2);
    EXPECT_EQ(depths[0][0].toInt(), 2);
    EXPECT_EQ(depths[1][0].toInt(), 4);
}

TEST_F(BreadcrumbTest, CrumbClickThatRebuildsThePathIsSafe) {
    // The canvas answers a jump with a new path while the click is running.
    QObject::connect(&bar, &BreadcrumbBar::depth_clicked, &bar,
            [this](int depth) { bar.update_path(bar.path().mid(0, depth + 1)); });
    bar.update_path({"Tovra", "A", "B", "C", "D", "E"});
    // "A" has depth 1, so mid(0, 2) leaves "Tovra" and "A".
    bar.overflow_menu()->actions()[0]->trigger();
    EXPECT_EQ(bar.path(), (QStringList{"Tovra", "A"}));
    // Going home leaves the root alone, which hides the bar.
    crumbs()[0]->click();
    process_events();
    EXPECT_EQ(bar.path(), (QStringList{"Tovra"}));
    EXPECT_FALSE(bar.isVisible());
}

TEST_F(BreadcrumbTest, Screenshot) {
    window.resize(520, 40);
    bar.setGeometry(0, 0, 520, 26);
    window.show();
    bar.update_path({"Tovra", "Drums", "Kick Layer", "Sub", "Env", "Curve"});
    process_events();
    bar.grab().save("/tmp/nav_breadcrumb.png");
    EXPECT_TRUE(bar.isVisible());
}

}  // namespace
}  // namespace duderev
