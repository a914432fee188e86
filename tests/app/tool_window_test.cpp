// The program's main window with the modular tool and the real engine
// library, offscreen: the tool is built with its toolbar, canvas and menu.
#include <QApplication>
#include <QCursor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "app/main_window.h"
#include "app/input_filters.h"
#include "app/shell_entry.h"
#include "qt_test_support.h"
#include "tool_window_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/canvas/node_search_popup.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::ShownToolWindow;

namespace {

class ToolWindowTest : public QtFixture {};

TEST_F(ToolWindowTest, TheShellBuildsTheToolWithCanvasToolbarAndMenu) {
    ShownToolWindow shown;
    MainAppWindow& window = shown.window;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    EXPECT_NE(tool->engine_lib, nullptr);
    ASSERT_NE(tool->canvas, nullptr);
    ASSERT_NE(tool->toolbar, nullptr);
    ASSERT_NE(tool->main_menu, nullptr);
    EXPECT_TRUE(tool->canvas->isVisible());
    EXPECT_TRUE(tool->toolbar->isVisible());
    EXPECT_GT(tool->canvas->height(), tool->toolbar->height());
    // The toolbar sits above the canvas.
    EXPECT_LT(tool->toolbar->mapTo(tool, QPoint(0, 0)).y(), tool->canvas->mapTo(tool, QPoint(0, 0)).y());

    // Modules placed and wired on the canvas reach the engine through the
    // tool's graph sync; a knob move through its parameter sync.
    canvas::DuderevCanvas* view = tool->canvas;
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    nodes::ModuleNode* sampler = view->add_node("Looping Sampler", centre.x() - 350, centre.y() - 200);
    nodes::ModuleNode* output = view->add_node("Audio Output", centre.x() + 250, centre.y() - 100);
    ASSERT_TRUE(sampler && output);
    view->_connect_ports(sampler->outlet_ports[0], output->inlet_ports[0], view->current_scene());
    view->broadcast_graph();
    process_events();
    EXPECT_EQ(tool->_active_cpp_nodes, (std::set<int>{sampler->node_id, output->node_id}));
    EXPECT_EQ(tool->_active_cpp_wires.size(), 1u);
    faces::FaceControl* start = sampler->control_named("Sample Start");
    ASSERT_NE(start, nullptr);
    emit start->valueChanged(start->p_idx, 0.5);
    EXPECT_EQ(tool->_active_cpp_params.at({sampler->node_id, start->engine_idx}), 0.5f);
    EXPECT_TRUE(tool->_is_dirty || !tool->documents);

    const QString shot = qEnvironmentVariable("TOOL_WINDOW_SHOT");
    if (!shot.isEmpty()) {
        window.grab().save(shot);
        tool->main_menu->_build_menu();
        tool->main_menu->grab().save(shot + ".menu.png");
    }
    tool->on_unload();
}

// Tab opens the quick search whatever in the window took the focus (a toolbar
// button just clicked, the canvas), and the popup opens inside the window
// also with the pointer at its lower corners.
TEST_F(ToolWindowTest, TabOpensTheQuickSearchInsideTheWindowFromAnyFocus) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    TabFocusArbiter arbiter;
    qApp->installEventFilter(&arbiter);
    const QRect frame(shown.window.mapToGlobal(QPoint(0, 0)), shown.window.size());
    struct Case {
        const char* what;
        QWidget* clicked;
        QPoint cursor;
    } cases[] = {
        {"minimap button", tool->toolbar->minimap_btn, frame.bottomLeft() + QPoint(40, -4)},
        {"wire mode button", tool->toolbar->wire_show_btn, frame.bottomRight() + QPoint(-4, -4)},
        {"canvas", tool->canvas->viewport(), frame.center()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The closed popup of the case before gives the window back its activation.
        shown.window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
        QTest::mouseClick(c.clicked, Qt::LeftButton);
        process_events();
        QCursor::setPos(c.cursor);
        QRect opened;
        bool seen = false;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* popup = qobject_cast<canvas::NodeSearchPopup*>(w); popup && popup->isVisible()) {
                    opened = popup->geometry();
                    seen = true;
                    popup->reject();
                }
        });
        // The key goes where the keyboard focus is, else to the window.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &shown.window;
        QTest::keyClick(target, Qt::Key_Tab);
        process_events();
        EXPECT_TRUE(seen) << "focus on " << target->metaObject()->className();
        EXPECT_TRUE(frame.contains(opened)) << opened.x() << "," << opened.y() << " " << opened.width() << "x"
                                            << opened.height();
    }
    qApp->removeEventFilter(&arbiter);
    tool->on_unload();
}

// Even where the layout's own minimum is smaller, the window stays wide
// enough for every toolbar control: inside the bar, its text whole.
TEST_F(ToolWindowTest, ToolbarStaysReadableAtTheWindowsMinimumWidth) {
    const double scale = node_constants::real("MIN_SIZE_SCALE");
    node_constants::set("MIN_SIZE_SCALE", 0.68);
    {
        ShownToolWindow shown;
        ASSERT_NE(shown.tool, nullptr);
        MainToolbar* bar = shown.tool->toolbar;
        shown.window.resize(816, 700);
        process_events();
        EXPECT_GE(bar->width(), bar->minimumSizeHint().width());
        const QRect inside = bar->rect();
        for (QWidget* w : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!w->isVisible()) continue;
            const QRect at(w->mapTo(bar, QPoint(0, 0)), w->size());
            EXPECT_TRUE(inside.contains(at)) << w->metaObject()->className() << " " << w->toolTip().toStdString();
        }
        QComboBox* grid = bar->grid_combo;
        EXPECT_LE(grid->fontMetrics().horizontalAdvance(grid->currentText()) + 24, grid->width());
        QLabel* dsp = bar->cpu_label;
        EXPECT_LE(dsp->fontMetrics().horizontalAdvance(QStringLiteral("DSP: 100.0%")), dsp->width());
        // On screen: the last control, About, is drawn whole at the right end.
        const QImage shot = bar->grab().toImage();
        const QRect about(bar->about_btn->mapTo(bar, QPoint(0, 0)), bar->about_btn->size());
        EXPECT_TRUE(shot.rect().contains(about));
        shown.tool->on_unload();
    }
    node_constants::set("MIN_SIZE_SCALE", scale);
}

TEST_F(ToolWindowTest, ALiveThemeSwitchRestylesTheToolbarAndTheBreadcrumbBar) {
    ShownToolWindow shown;
    MainAppWindow& window = shown.window;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    MainToolbar* bar = tool->toolbar;
    BreadcrumbBar* crumbs = tool->breadcrumb_bar;
    ASSERT_TRUE(bar && crumbs);
    // The bar shows once the user is inside a capsule.
    crumbs->update_path({"Tovra", "Inner"});
    crumbs->show();
    process_events();

    // The colour the tempo field is painted with, read from the rendered bar.
    auto field_colour = [&] {
        QDoubleSpinBox* field = bar->bpm_spinbox;
        return field->grab().toImage().pixelColor(3, field->height() / 2);
    };
    auto crumb_colour = [&] { return crumbs->grab().toImage().pixelColor(crumbs->width() - 3, crumbs->height() / 2); };
    const QColor field_before = field_colour();
    const QColor crumbs_before = crumb_colour();
    EXPECT_EQ(field_before, QColor(node_constants::text("COLOR_BG_DARK")));

    window._on_theme_changed("Midnight");
    process_events();
    const QColor midnight_dark(node_constants::text("COLOR_BG_DARK"));
    ASSERT_NE(midnight_dark, field_before) << "the theme changes the field's colour";
    EXPECT_EQ(field_colour(), midnight_dark);
    EXPECT_EQ(crumb_colour(), midnight_dark);
    EXPECT_NE(crumb_colour(), crumbs_before);
    EXPECT_TRUE(bar->bpm_spinbox->styleSheet().contains(node_constants::text("COLOR_BG_DARK")));
    EXPECT_TRUE(crumbs->styleSheet().contains(node_constants::text("COLOR_BREADCRUMB_BORDER")));

    // And back, without a restart.
    window._on_theme_changed("Tovra Default");
    process_events();
    EXPECT_EQ(field_colour(), field_before);
    EXPECT_EQ(crumb_colour(), crumbs_before);
    tool->on_unload();
}

// The scene passes over a module's children wherever the module is not (for
// paints and pointer lookups), so every module of the catalogue, with the
// face the tool builds for it, front and back, must hold what its children
// draw within its bounds and what they answer to within its shape; and a
// port answers the pointer on the half that stands out of the body.
TEST_F(ToolWindowTest, EveryModuleHoldsItsChildrenAndItsPortsAnswerThePointerOutsideTheBody) {
    ShownToolWindow shown;
    GeneratorTovraDuderevTool* tool = shown.tool;
    ASSERT_NE(tool, nullptr);
    canvas::DuderevCanvas* view = tool->canvas;
    QGraphicsScene* scene = view->current_scene();
    std::vector<nodes::ModuleNode*> placed;
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints()) {
        // Far apart, so that no two modules' bounds meet.
        const int k = int(placed.size());
        if (nodes::ModuleNode* node = view->add_node(bp->name, 3000.0 * (k % 12), 3000.0 * (k / 12)))
            placed.push_back(node);
    }
    process_events();
    auto check_children = [&](nodes::ModuleNode* node) {
        const QRectF bounds = node->sceneBoundingRect();
        // What the scene asks of the module (it keeps no clip of its own).
        const QPainterPath shape = node->sceneTransform().map(node->shape());
        ASSERT_FALSE(node->isClipped());
        std::function<void(QGraphicsItem*)> check = [&](QGraphicsItem* parent) {
            for (QGraphicsItem* child : parent->childItems()) {
                if (!child->isVisible()) continue;
                EXPECT_TRUE(bounds.contains(child->sceneBoundingRect())) << typeid(*child).name() << " draws past its module";
                // Points inside the child's outline (cell centres, clear of its edges).
                const QPainterPath outline = child->sceneTransform().map(child->shape());
                const QRectF box = outline.boundingRect();
                int outside = 0;
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 8; ++j) {
                        const QPointF at(box.left() + box.width() * (i + 0.5) / 8, box.top() + box.height() * (j + 0.5) / 8);
                        if (outline.contains(at) && !shape.contains(at)) ++outside;
                    }
                EXPECT_EQ(outside, 0) << typeid(*child).name() << " answers outside its module's shape";
                check(child);
            }
        };
        check(node);
    };
    int ports = 0;
    for (nodes::ModuleNode* node : placed) {
        SCOPED_TRACE(node->base_name.toStdString());
        check_children(node);
        node->toggle_flip();
        {
            SCOPED_TRACE("flipped");
            check_children(node);
        }
        node->toggle_flip();
        for (const QList<nodes::PortItem*>* side : {&node->inlet_ports, &node->outlet_ports})
            for (nodes::PortItem* port : *side) {
                if (!port->isVisible()) continue;
                ++ports;
                // 4 units out from the edge the port sits on, inside its disc.
                const QPointF at = port->mapToScene(QPointF(port->is_output ? 4.0 : -4.0, 0));
                const QList<QGraphicsItem*> under =
                    scene->items(at, Qt::IntersectsItemShape, Qt::DescendingOrder, view->transform());
                EXPECT_TRUE(!under.isEmpty() && under.first() == port) << "port " << port->port_name.toStdString();
            }
    }
    EXPECT_GT(placed.size(), 100u);
    EXPECT_GT(ports, 200);
    tool->on_unload();
}

}  // namespace
