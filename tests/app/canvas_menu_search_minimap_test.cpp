// The quick search (its list, scoring and keys, and Tab on the canvas) and
// the minimap (placement, the cached render, panning, following capsules).
#include <QElapsedTimer>
#include <QGraphicsRectItem>
#include <QPaintEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include "canvas_test_support.h"
#include "tools/generator_tovra_duderev/canvas/minimap_view.h"
#include "tools/generator_tovra_duderev/canvas/node_search_popup.h"

using namespace duderev;
using namespace duderev::test;
using canvas::MinimapView;
using canvas::NodeSearchPopup;
using nodes::CapsuleNode;
using nodes::ModuleNode;

namespace {

// The entry names differ from the file names on purpose ("Big Kick" is Kick.json), so a test that
// gets the path back shows that the popup looked it up and did not build it from the shown text.
// The keys also put "My Filter" before "Big Kick", the reverse of the order the popup lists them
// in.
const Json kUserModules = {
    {"", Json::array({Json{{"name", "My Filter"}, {"path", "/m/f.json"}}})},
    {"Drums", Json::array({Json{{"name", "Big Kick"}, {"path", "/m/Drums/Kick.json"}}})}};

// Reads the texts from the list widget itself, top to bottom, so a comparison covers what the user
// sees and not just the popup's own node list.
QStringList rows(const NodeSearchPopup& popup) {
    QStringList out;
    for (int i = 0; i < popup.list_widget->count(); ++i) out << popup.list_widget->item(i)->text();
    return out;
}

// sendEvent delivers the press before it returns and does not take ownership, so the event can
// live on the stack and the caller can check the effect on its next line. It reaches the target
// whether or not that widget has the focus.
void key(QWidget* target, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

class QuickSearchTest : public QtFixture {};

TEST_F(QuickSearchTest, TheListHoldsTheCatalogueThenTheUserEntries) {
    NodeSearchPopup popup(nullptr, catalogue::MODULE_REGISTRY(), kUserModules);
    // 147 is the number of catalogue entries in the registry. Adding or removing a module there
    // means changing it here and in the mid() below, which cuts off the user part.
    EXPECT_EQ(popup.all_nodes.size(), 147 + 2);
    EXPECT_EQ(popup.all_nodes.mid(147), (QStringList{"[User] Big Kick", "[User] My Filter"}));
    // With nothing typed yet the list shows the full set, unfiltered and in the same order.
    EXPECT_EQ(rows(popup), popup.all_nodes);
    EXPECT_EQ(popup.list_widget->currentRow(), 0);
    EXPECT_EQ(popup.search_box->placeholderText(), "Search modules...");
    EXPECT_EQ(popup.size(), QSize(220, 300));
}

TEST_F(QuickSearchTest, FilteringAndScores) {
    NodeSearchPopup popup(nullptr, catalogue::MODULE_REGISTRY(), kUserModules);
    // The expected lists fix order as well as content. "DC Blocker Filter" stays ahead of "Filter
    // Factory" although only the latter starts with "filter": entries that match equally well keep
    // their list order. "  SAW  " covers trimming and case, "saw super" words in another order,
    // and "user kick" a match on the "[User]" prefix.
    const struct {
        const char* text;
        QStringList expected;
    } cases[] = {
        {"filter",
         {"DC Blocker Filter", "Filter Factory", "MIDI Channel Filter", "MIDI Filter", "Rururu Granulator Filter",
          "State Variable Filter", "[User] My Filter"}},
        {"filter factory", {"Filter Factory"}},
        {"  SAW  ", {"Saw Dn LFO+", "Saw Osc", "Saw Up LFO+", "Super Saw"}},
        {"saw super", {"Super Saw"}},
        {"user kick", {"[User] Big Kick"}},
        {"zzzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        popup.search_box->setText(c.text);
        EXPECT_EQ(rows(popup), c.expected);
        // Each new text selects the first row again; an empty result leaves no current row, which
        // Qt reports as -1.
        EXPECT_EQ(popup.list_widget->currentRow(), c.expected.isEmpty() ? -1 : 0);
    }
    // A lower score is a better match: 0 when the text is the whole name, 1 when it is found in
    // one piece, 2 when its two words are found apart. No score at all means the entry is left
    // out, as one letter too many does in "saws".
    EXPECT_EQ(NodeSearchPopup::score("Super Saw", "saw super"), 2);
    EXPECT_EQ(NodeSearchPopup::score("Super Saw", "super saw"), 0);
    EXPECT_EQ(NodeSearchPopup::score("Super Saw", "saw"), 1);
    EXPECT_EQ(NodeSearchPopup::score("Super Saw", "saws"), std::nullopt);
    // A whole-text match outranks the runs.
    const QStringList mixed = popup.filtered("midi filter");
    // Must stop the test on failure, because first() on an empty list is not allowed.
    ASSERT_GE(mixed.size(), 2);
    // Both names contain the two words, and "MIDI Channel Filter" comes first alphabetically, so
    // only ranking by score can put "MIDI Filter" on top.
    EXPECT_EQ(mixed.first(), "MIDI Filter");
    EXPECT_TRUE(mixed.contains("MIDI Channel Filter"));
}

TEST_F(QuickSearchTest, ArrowsWrapAndReturnNeedsARow) {
    NodeSearchPopup popup(nullptr, catalogue::MODULE_REGISTRY(), kUserModules);
    popup.show();
    popup.search_box->setText("saw");
    // "saw" leaves four rows with row 0 selected. Up wraps to row 3, "Super Saw"; the next Down
    // wraps back to row 0, and three more reach row 3 again.
    key(popup.search_box, Qt::Key_Up);
    EXPECT_EQ(popup.list_widget->currentItem()->text(), "Super Saw");
    key(popup.search_box, Qt::Key_Down);
    EXPECT_EQ(popup.list_widget->currentItem()->text(), "Saw Dn LFO+");
    key(popup.search_box, Qt::Key_Down);
    key(popup.search_box, Qt::Key_Down);
    key(popup.search_box, Qt::Key_Down);
    EXPECT_EQ(popup.list_widget->currentItem()->text(), "Super Saw");
    EXPECT_EQ(popup.search_box->text(), "saw") << "the field never sees the arrows";
    // The pair holds a catalogue name first and a user module's path second. One of the two is set
    // for a selected row, and neither when no row is selected.
    EXPECT_EQ(popup.get_selected_node(), (std::pair<std::optional<QString>, std::optional<QString>>{"Super Saw", {}}));

    popup.search_box->setText("zzzz");
    key(popup.search_box, Qt::Key_Down);
    key(popup.search_box, Qt::Key_Return);
    // A QDialog's result is Rejected from the start, so this only rules out acceptance; the
    // visibility check below is what shows that the popup was not closed.
    EXPECT_EQ(popup.result(), QDialog::Rejected);
    EXPECT_TRUE(popup.isVisible()) << "Return without a match keeps the popup open";
    EXPECT_EQ(popup.get_selected_node(), (std::pair<std::optional<QString>, std::optional<QString>>{}));

    popup.search_box->setText("big kick");
    EXPECT_EQ(popup.get_selected_node(),
              (std::pair<std::optional<QString>, std::optional<QString>>{{}, "/m/Drums/Kick.json"}));
    key(popup.search_box, Qt::Key_Return);
    EXPECT_EQ(popup.result(), QDialog::Accepted);
}

class UserModulesHost : public RecordingCanvasHost {
public:
    // Gives the canvas the same user entries as the popup tests, so "big kick" can be found
    // through Tab too.
    Json user_module_cache() const override { return kUserModules; }
};

class CanvasOverlaysTest : public CanvasFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the next line already uses the canvas.
        CanvasFixture::SetUp();
        canvas->main_app = &user_host;
    }
    // Answers the quick search Tab opens: types `text`, then Return (or Escape).
    void answer_search(const QString& text, bool accept) {
        // The zero timer fires once events are processed again, so this is called before Tab is
        // sent and acts when the popup is up. The lambda copies its arguments because it runs
        // after this function has returned.
        QTimer::singleShot(0, [text, accept] {
            NodeSearchPopup* popup = nullptr;
            // The tests hold no pointer to the popup, so it is looked up among the top-level
            // widgets. The visibility check passes over a popup that is closed but not yet
            // deleted.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<NodeSearchPopup*>(w); p && p->isVisible()) popup = p;
            if (!popup) return;
            popup->search_box->setText(text);
            key(popup->search_box, accept ? Qt::Key_Return : Qt::Key_Escape);
            // Closes the popup whatever the search box does with Escape.
            if (!accept) popup->reject();
        });
    }
    UserModulesHost user_host;
};

TEST_F(CanvasOverlaysTest, TabOpensTheQuickSearchAndPlacesTheChoice) {
    canvas->show();
    canvas->centerOn(10000, 10000);
    const QPoint global = canvas->viewport()->mapToGlobal(QPoint(300, 200));
    QCursor::setPos(global);
    // Worked out from the cursor position read back, not from the point asked for, so the check
    // still holds if the platform does not move the cursor there.
    const QPointF expected = canvas->mapToScene(canvas->viewport()->mapFromGlobal(QCursor::pos()));

    answer_search("filter factory", true);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(canvas.get(), &tab);
    EXPECT_TRUE(tab.isAccepted());
    // The search opens without a loop of its own: the answer comes after the key's handler.
    EXPECT_EQ(module_count(canvas->root_scene), 0);
    process_events();
    ASSERT_EQ(module_count(canvas->root_scene), 1);
    for (QGraphicsItem* i : canvas->root_scene->items())
        if (auto* n = dynamic_cast<ModuleNode*>(i); n && !i->parentItem()) {
            EXPECT_EQ(n->base_name, "Filter Factory");
            // The choice made through Tab uses the scene point under the cursor, as if the user
            // had clicked there.
            EXPECT_EQ(canvas->_last_click_pos, expected);
        }

    QSignalSpy load(canvas.get(), &canvas::DuderevCanvas::load_module_requested);
    answer_search("big kick", true);
    QApplication::sendEvent(canvas.get(), &tab);
    process_events();
    // A user entry is not placed by the canvas itself: it asks for the load through the signal,
    // whose second argument is the path.
    ASSERT_EQ(load.size(), 1);
    EXPECT_EQ(load[0][1].toString(), "/m/Drums/Kick.json");

    answer_search("saw", false);
    QApplication::sendEvent(canvas.get(), &tab);
    process_events();
    // Still the one module from the first search: neither the load request nor the cancelled
    // search added another.
    EXPECT_EQ(module_count(canvas->root_scene), 1);
}

TEST_F(CanvasOverlaysTest, MinimapPlacement) {
    // Placed in the canvas's own coordinates, whatever widget holds it.
    auto placed = [&](QWidget* map) { return QRect(map->mapTo(canvas.get(), QPoint(0, 0)), map->size()); };
    MinimapView* map = canvas->minimap;
    ASSERT_NE(map, nullptr);
    EXPECT_FALSE(map->isVisible());
    // The box keeps 20 pixels from the right and bottom edges: Medium is 150 wide, so x = 1200 -
    // 150 - 20 = 1030 and y = 800 - 100 - 20 = 680. An unknown name such as "Huge" gets the Medium
    // size. On the 150 by 100 canvas Large would start at -57, -45 and is held at 0, 0.
    const struct {
        QString size;
        QSize canvas_size;
        QRect expected;
    } cases[] = {
        {"Medium", {1200, 800}, {1030, 680, 150, 100}},
        {"Small", {1200, 800}, {1068, 705, 112, 75}},
        {"Large", {1200, 800}, {993, 655, 187, 125}},
        {"Huge", {1200, 800}, {1030, 680, 150, 100}},
        {"Large", {150, 100}, {0, 0, 187, 125}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.toStdString());
        canvas->resize(c.canvas_size);
        canvas->set_minimap_size(c.size);
        EXPECT_EQ(placed(map), c.expected);
    }
}

TEST_F(CanvasOverlaysTest, MinimapRendersOncePerStructuralChange) {
    add("VCA", 10000, 10000);
    canvas->show();
    canvas->toggle_minimap(true);
    MinimapView* map = canvas->minimap;
    ASSERT_TRUE(map->isVisible());
    EXPECT_EQ(map->shown_scene, canvas->root_scene);
    // grab() paints at once, and the cached picture is made during a paint, so the counter can be
    // read straight away.
    map->grab();
    EXPECT_EQ(map->cache_renders, 1);
    // These only make the cache stale. The next grab renders it once for the whole burst and the
    // second grab reuses it, which takes the count from 1 to 2.
    for (int i = 0; i < 50; ++i) canvas->broadcast_graph();
    canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + 100);
    map->grab();
    map->grab();
    EXPECT_EQ(map->cache_renders, 2) << "a burst of publications and a scroll: one render";
    canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + 100);
    canvas->zoom_in();
    map->grab();
    EXPECT_EQ(map->cache_renders, 2) << "moving the view only redraws the rectangle";
    // New colours make the cached picture stale although the scene has not changed.
    map->_rebuild_palette();
    map->grab();
    EXPECT_EQ(map->cache_renders, 3);
    canvas->toggle_minimap(false);
    EXPECT_FALSE(map->isVisible());
}

// The viewport's paints and the pixels they cover.
class PaintWatch : public QObject {
public:
    int paints = 0;
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            // Regions are united, so a pixel painted several times counts once.
            painted += static_cast<QPaintEvent*>(event)->region();
        }
        // Lets the event through; returning true would keep the viewport from painting.
        return false;
    }
};

double area(const QRegion& region) {
    double sum = 0;
    // The rectangles of a QRegion do not overlap, so their areas can simply be added.
    for (const QRect& r : region) sum += double(r.width()) * r.height();
    return sum;
}

TEST_F(CanvasOverlaysTest, AScrollStepPaintsWhatCameIntoSightNotTheWholeViewport) {
    // Under the window's style sheet (a background for every widget) and
    // with the minimap shown, a scroll moves the viewport's pixels: the paint
    // covers the strip that came into sight and the minimap's two places.
    double x = 9700;
    for (const char* name : {"VCA", "Sine Osc", "Multi LFO"}) add(name, x += 300, 10000);
    canvas->setStyleSheet(QStringLiteral("QWidget { background-color: #2e2e2e; }"));
    canvas->resize(900, 700);
    canvas->show();
    canvas->toggle_minimap(true);
    canvas->centerOn(10000, 10000);
    MinimapView* map = canvas->minimap;
    PaintWatch watch;
    canvas->viewport()->installEventFilter(&watch);
    auto settle_paint = [&] {
        QElapsedTimer clock;
        clock.start();
        const int before = watch.paints;
        // Runs until a new paint has come and at least 100 ms have passed, so late follow-up
        // paints are included; gives up after 3 seconds if none comes.
        while (clock.elapsed() < 3000 && (watch.paints == before || clock.elapsed() < 100))
            QApplication::processEvents();
    };
    // Gets the first full paint out of the way, which would otherwise be counted in the first
    // scroll step.
    settle_paint();
    const QRect corner(map->mapTo(canvas.get(), QPoint(0, 0)), map->size());
    const QRect vp = canvas->viewport()->rect();
    for (const auto& [dx, dy] : {std::pair{0, 40}, std::pair{0, -40}, std::pair{40, 0}, std::pair{-40, 0}}) {
        SCOPED_TRACE(QStringLiteral("scroll %1, %2").arg(dx).arg(dy).toStdString());
        watch.painted = QRegion();
        canvas->horizontalScrollBar()->setValue(canvas->horizontalScrollBar()->value() + dx);
        canvas->verticalScrollBar()->setValue(canvas->verticalScrollBar()->value() + dy);
        settle_paint();
        ASSERT_FALSE(watch.painted.isEmpty());
        // The exposed strip is 40 pixels deep along the side across the scroll. For a 900 by 700
        // viewport and a 150 by 100 minimap, a vertical step gives 36000 + 30000, so the limit is
        // 99000 of 630000 pixels.
        const double strip = 40.0 * (dx ? vp.height() : vp.width());
        const double minimap = 2.0 * map->width() * map->height();
        EXPECT_LE(area(watch.painted), 1.5 * (strip + minimap)) << "of " << vp.width() * vp.height();
        EXPECT_EQ(QRect(map->mapTo(canvas.get(), QPoint(0, 0)), map->size()), corner) << "the minimap moved";
    }
}

// A face item that counts its paints.
class CountingFaceItem : public QGraphicsRectItem {
public:
    using QGraphicsRectItem::QGraphicsRectItem;
    int paints = 0;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override {
        ++paints;
        QGraphicsRectItem::paint(painter, option, widget);
    }
};

TEST_F(CanvasOverlaysTest, MinimapShowsModulesAsPlainBodiesWithoutDrawingTheirFaces) {
    ModuleNode* node = add("Big Reverb", 9000, 9000);
    ASSERT_NE(node, nullptr);
    // The module, as parent item, owns the face and deletes it.
    auto* face = new CountingFaceItem(QRectF(10, 40, 60, 60), node);
    face->setBrush(Qt::red);
    canvas->resize(1200, 800);
    canvas->show();
    canvas->toggle_minimap(true);
    MinimapView* map = canvas->minimap;
    map->grab();
    // Showing the window may already have painted the face. The count restarts here, and the cache
    // is dropped next so that the grab has to render again; a reused picture would prove nothing.
    face->paints = 0;
    map->_invalidate_scene_cache();
    const QImage box = map->viewport()->grab().toImage();
    EXPECT_EQ(face->paints, 0) << "the minimap drew a face item";
    // The module's place in the box carries its colours; far from it the background shows.
    const QPointF at = map->scene_to_box(node->sceneBoundingRect().center());
    EXPECT_NE(box.pixelColor(int(at.x()), int(at.y())), node_constants::color("COLOR_BG_DEEP"));
    const QPointF empty = map->scene_to_box(QPointF(2000, 2000));
    EXPECT_EQ(box.pixelColor(empty.toPoint()), node_constants::color("COLOR_BG_DEEP"));
    // The canvas itself still paints it.
    canvas->centerOn(node);
    canvas->grab();
    // Shows that the counter works, so the zero above does come from the minimap leaving the face
    // out.
    EXPECT_GT(face->paints, 0);
}

TEST_F(CanvasOverlaysTest, MinimapPansTheCanvasAndFollowsIntoCapsules) {
    auto* capsule = static_cast<CapsuleNode*>(add("Capsule", 10000, 10000));
    canvas->show();
    canvas->toggle_minimap(true);
    MinimapView* map = canvas->minimap;
    map->grab();
    // Off centre in both directions, so a press that moved nothing or swapped the axes would miss
    // the target.
    const QPointF click(map->viewport()->width() * 0.25, map->viewport()->height() * 0.75);
    const QPointF target = map->box_to_scene(click);
    QMouseEvent press(QEvent::MouseButtonPress, click, map->viewport()->mapToGlobal(click), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(map->viewport(), &press);
    const QPointF centre = canvas->mapToScene(canvas->viewport()->rect().center());
    EXPECT_NEAR(centre.x(), target.x(), 200);
    EXPECT_NEAR(centre.y(), target.y(), 200);

    const int renders = map->cache_renders;
    canvas->enter_capsule(capsule);
    EXPECT_EQ(map->shown_scene, capsule->inner_scene);
    // Entering a capsule only drops the old picture; the new scene is rendered at the next paint,
    // hence exactly one more render after the grab.
    EXPECT_FALSE(map->_scene_cache.has_value());
    map->grab();
    EXPECT_EQ(map->cache_renders, renders + 1);
    canvas->exit_capsule();
    EXPECT_EQ(map->shown_scene, canvas->root_scene);
    // The minimap draws the scene without being registered as one of its views.
    EXPECT_EQ(canvas->root_scene->views().size(), 1) << "the canvas stays the scene's only view";
}

}  // namespace
