// The program's main window with the modular tool and the real engine
// library, offscreen, driven with the mouse: a right-click on empty canvas
// opens the Add Module menu with the whole catalogue, and choosing an entry
// places that module at the click point, wired into the engine. Modules the
// engine cannot build show it in their header.
#include <QGraphicsScene>
#include <QMenu>

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/shell_entry.h"
#include "canvas_mouse_support.h"
#include "qt_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;

namespace {

class ToolCanvasMenuTest : public QtFixture {
protected:
    void SetUp() override {
        window = std::make_unique<ShownToolWindow>();
        tool = window->tool;
        ASSERT_NE(tool, nullptr);
        ASSERT_NE(tool->engine_lib, nullptr) << "the engine library did not load";
        view = tool->canvas;
        // The launch framing has run.
        ASSERT_TRUE(wait_until([&] { return view->zoom_level == canvas::DuderevCanvas::launch_zoom_level(view->devicePixelRatioF(), view->min_zoom_level, view->max_zoom_level); }));
    }
    void TearDown() override {
        if (tool) tool->on_unload();
        window.reset();
        QtFixture::TearDown();
    }
    // A viewport point given as fractions of the viewport's size.
    QPoint point(const QPointF& f) const {
        return QPoint(int(view->viewport()->width() * f.x()), int(view->viewport()->height() * f.y()));
    }
    int modules_on_canvas() const {
        int n = 0;
        for (QGraphicsItem* item : view->current_scene()->items())
            if (!item->parentItem() && dynamic_cast<nodes::ModuleNode*>(item)) ++n;
        return n;
    }

    std::unique_ptr<ShownToolWindow> window;
    GeneratorTovraDuderevTool* tool = nullptr;
    canvas::DuderevCanvas* view = nullptr;
};

TEST_F(ToolCanvasMenuTest, AddModuleMenuPlacesTheChosenModuleAtTheClickPoint) {
    struct Case {
        QStringList path;  // below "Add Module"
        QPointF where;     // in the viewport, as fractions of its width and height
        bool engine_node;  // whether it becomes a node of the engine
    };
    const Case cases[] = {
        // Bottom right to top left, so that no click lands on a module placed before.
        {{"Effects", "Dual Delay"}, {0.7, 0.7}, true},
        {{"Effects", "Reverbs", "Cloud Reverb"}, {0.35, 0.7}, true},
        {{"Utilities", "Text Label"}, {0.05, 0.7}, false},
        {{"Mixers", "VCA"}, {0.7, 0.3}, true},
        {{"IO", "Audio", "Audio Output"}, {0.35, 0.05}, true},
        {{"Oscillators", "Simple", "Sine Osc"}, {0.05, 0.05}, true},
    };
    int placed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.join(" > ").toStdString());
        const QPoint at = point(c.where);
        const QPointF scene_at = view->mapToScene(at);
        nodes::ModuleNode* node = place_with_menu(view, at, c.path);
        ASSERT_NE(node, nullptr);
        ++placed;
        EXPECT_EQ(modules_on_canvas(), placed);
        EXPECT_EQ(node->base_name, c.path.last());
        EXPECT_EQ(node->pos(), on_grid(scene_at, view->grid()));
        EXPECT_FALSE(view->context_menu()) << "the menu closed with the choice";
        EXPECT_EQ(tool->_active_cpp_nodes.count(node->node_id), c.engine_node ? 1u : 0u);
        // Silent exactly when the engine says it cannot build the type.
        const bool refused = tool->engine_lib->engine_get_node_flags(node->cpp_type) < 0;
        EXPECT_EQ(node->engine_silent, c.engine_node && refused);
    }
    EXPECT_TRUE(tool->_is_dirty);
}

TEST_F(ToolCanvasMenuTest, TheMenuMirrorsTheCatalogueAndOffersTheSelectionToolsFirst) {
    const QPoint empty = view->viewport()->rect().center();
    QMenu* menu = right_click_canvas(view, empty);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_texts(menu), (QStringList{"Add Module", "---", "Load Module...", "---", "Paste"}));
    EXPECT_EQ(view->_last_click_pos, view->mapToScene(empty));
    QMenu* add = menu->actions().first()->menu();
    ASSERT_NE(add, nullptr);
    QStringList categories;
    for (const catalogue::CatalogueItem& item : catalogue::MODULE_REGISTRY()) categories << item.name;
    EXPECT_EQ(menu_texts(add), categories);
    EXPECT_EQ(categories.first(), "Effects");
    // Every blueprint of the catalogue is one entry, at its catalogue path.
    int entries = 0;
    QStringList path;
    catalogue::walk_blueprints(
        catalogue::MODULE_REGISTRY(),
        [&](const catalogue::Blueprint& bp, const QStringList& where) {
            QMenu* at = add;
            for (const QString& level : where) {
                QMenu* next = nullptr;
                for (QAction* a : at->actions())
                    if (a->menu() && a->text() == level) next = a->menu();
                ASSERT_NE(next, nullptr) << level.toStdString();
                at = next;
            }
            EXPECT_TRUE(menu_texts(at).contains(bp.name)) << bp.name.toStdString();
            ++entries;
        },
        path);
    EXPECT_GT(entries, 100);
    menu->close();
    process_events();

    // With two modules selected, the selection tools come first.
    nodes::ModuleNode* a = place_with_menu(view, point({0.1, 0.1}), {"Mixers", "VCA"});
    nodes::ModuleNode* b = place_with_menu(view, point({0.5, 0.1}), {"Mixers", "VCA"});
    ASSERT_TRUE(a && b);
    a->setSelected(true);
    b->setSelected(true);
    menu = right_click_canvas(view, point({0.5, 0.8}));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_texts(menu),
              (QStringList{"Group to Capsule", "Break Connections", "Swap Connections", "Align", "---", "Add Module",
                           "---", "Load Module...", "---", "Paste"}));
    menu->close();
    process_events();

    // A right-click on a module opens the module menu and places nothing.
    const QPoint on_module = view->mapFromScene(a->visible_face_scene_rect().center());
    menu = right_click_canvas(view, on_module);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_texts(menu).mid(0, 3), (QStringList{"Duplicate", "Cut", "Copy"}));
    menu->close();
    process_events();
    EXPECT_EQ(modules_on_canvas(), 2);
}

TEST_F(ToolCanvasMenuTest, AModuleTheEngineCannotBuildShowsItIsSilent) {
    // The engine's own answer decides: the first catalogue type it refuses.
    ASSERT_NE(tool->engine_lib->engine_get_node_flags, nullptr);
    QStringList refused_path;
    QString refused;
    QStringList path;
    catalogue::walk_blueprints(
        catalogue::MODULE_REGISTRY(),
        [&](const catalogue::Blueprint& bp, const QStringList& where) {
            if (!refused.isEmpty() || bp.type < 0 || bp.root_only || bp.capsule_only) return;
            if (tool->engine_lib->engine_get_node_flags(bp.type) >= 0) return;
            refused = bp.name;
            refused_path = where + QStringList{bp.name};
        },
        path);
    nodes::ModuleNode* playing = place_with_menu(view, point({0.1, 0.2}), {"Oscillators", "Simple", "Sine Osc"});
    ASSERT_NE(playing, nullptr);
    EXPECT_FALSE(playing->engine_silent);
    EXPECT_FALSE(playing->header_tooltip().contains("does not play"));
    if (refused.isEmpty()) GTEST_SKIP() << "the engine builds every catalogue type";

    nodes::ModuleNode* silent = place_with_menu(view, point({0.55, 0.2}), refused_path);
    ASSERT_NE(silent, nullptr);
    EXPECT_TRUE(silent->engine_silent) << refused.toStdString();
    EXPECT_TRUE(silent->header_tooltip().startsWith(
        QString("The engine does not play %1 yet: this module stays silent.").arg(refused)));
    // Its header is painted dimmer than that of a live module of the same kind of header.
    const QImage shot = view->viewport()->grab().toImage();
    auto header_pixel = [&](nodes::ModuleNode* n) {
        const QRectF face = n->visible_face_scene_rect();
        return shot.pixelColor(view->mapFromScene(QPointF(face.left() + 4, face.top() + 6)));
    };
    EXPECT_LT(header_pixel(silent).lightness(), header_pixel(playing).lightness() - 10);
}

}  // namespace
