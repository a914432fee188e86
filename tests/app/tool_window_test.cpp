// The program's main window with the modular tool and the real engine
// library, offscreen: the tool is built with its toolbar, canvas and menu.
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/main_window.h"
#include "app/shell_entry.h"
#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/generator_tovra_duderev/navigation.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;

namespace {

class ToolWindowTest : public QtFixture {};

TEST_F(ToolWindowTest, TheShellBuildsTheToolWithCanvasToolbarAndMenu) {
    MainAppWindow window(modular_tool_factory());
    window.resize(1400, 900);
    window.show();
    process_events();

    auto* tool = qobject_cast<GeneratorTovraDuderevTool*>(window._current_tool());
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

}  // namespace
