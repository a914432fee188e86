// Helpers of the canvas tests: a recording stand-in for the tool, a canvas
// fixture that records the canvas's signals, and synthetic mouse gestures.
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>

#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/canvas/canvas_host.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/main/engine_library.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::test {

using Json = nlohmann::ordered_json;

// What the canvas asked of its tool, in order ("sync", "clear_all_nodes", "transport").
inline std::vector<std::string>& host_calls() {
    // A function-local static in an inline function is one vector for the whole test program, so
    // it outlives each fixture and SetUp has to empty it.
    static std::vector<std::string> calls;
    return calls;
}

// The engine library takes this as a plain function pointer, which cannot carry a host object;
// that is why the call log is global and not a member.
inline void record_engine_clear() { host_calls().push_back("clear_all_nodes"); }

class RecordingCanvasHost : public CanvasHost {
public:
    RecordingCanvasHost() { lib.engine_clear_all_nodes = &record_engine_clear; }
    // Mutable because engine_lib() is const yet hands out a non-const pointer to it.
    mutable EngineLibrary lib;
    // Set to false, engine_lib() returns null, which lets a test run the canvas without an engine.
    bool bound = true;
    std::vector<std::tuple<Json, Json, std::vector<int>>> syncs;
    bool tree_blocked = false;

    ToolContext* tool_context() const override { return nullptr; }
    EngineLibrary* engine_lib() const override { return bound ? &lib : nullptr; }
    // The arguments go to syncs, while host_calls() gets only the name, to show where the sync
    // fell among clears and transport toggles.
    void _sync_cpp_graph(const Json& nodes, const Json& wires, const std::vector<int>& order) override {
        syncs.emplace_back(nodes, wires, order);
        host_calls().push_back("sync");
    }
    bool block_tree_refresh() const override { return tree_blocked; }
    void set_block_tree_refresh(bool on) override { tree_blocked = on; }
    void toggle_transport_from_shortcut() override { host_calls().push_back("transport"); }
};

struct Published {
    Json nodes, wires;
    std::vector<int> order;
};

class CanvasFixture : public QtFixture {
protected:
    void SetUp() override {
        host_calls().clear();
        // The counter is static and would otherwise carry on from the previous test in the same
        // process.
        nodes::ModuleNode::set_node_counter(0);
        canvas = std::make_unique<canvas::DuderevCanvas>(&host);
        canvas->resize(1200, 800);
        // These connections are made after construction and the resize, so signals sent during
        // either are not recorded.
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::graph_changed,
                         [this](const Json& n, const Json& w, const std::vector<int>& o) {
                             published.push_back({n, w, o});
                         });
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::log_requested,
                         [this](const QString& m, const QString& l) { logs.push_back({m, l}); });
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::path_changed,
                         [this](const QStringList& p) { paths.push_back(p); });
    }
    void TearDown() override {
        // The lambdas above capture this fixture, so the canvas goes first, while the host and the
        // recording vectors still exist.
        canvas.reset();
        QtFixture::TearDown();
    }

    nodes::ModuleNode* add(const QString& name, double x = 10000, double y = 10000,
                           QGraphicsScene* scene = nullptr) {
        nodes::ModuleNode* n = canvas->add_node(name, x, y, nullptr, true, scene);
        // ADD_FAILURE marks the test failed without ending it, so the null still reaches the
        // caller.
        if (!n) ADD_FAILURE() << "refused: " << name.toStdString();
        return n;
    }

    nodes::WireItem* wire(nodes::PortItem* a, nodes::PortItem* b) {
        QGraphicsScene* scene = a->scene();
        nodes::WireItem* w = canvas->_connect_ports(a, b, scene);
        // Sent whatever _connect_ports returned.
        canvas->broadcast_graph();
        return w;
    }

    // Top-level modules of a scene.
    static int module_count(QGraphicsScene* scene) {
        int n = 0;
        // items() also lists nested children; the parent check keeps a module inside another item
        // out of the count.
        for (QGraphicsItem* i : scene->items())
            if (!i->parentItem() && dynamic_cast<nodes::ModuleNode*>(i)) ++n;
        return n;
    }
    static int wire_count(QGraphicsScene* scene) {
        int n = 0;
        for (QGraphicsItem* i : scene->items())
            if (dynamic_cast<nodes::WireItem*>(i)) ++n;
        return n;
    }

    // Mouse events in viewport pixels, sent straight to the viewport.
    void mouse(QEvent::Type type, const QPoint& at, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* vp = canvas->viewport();
        // button is the one that changed and buttons those held afterwards: Left/Left for a press,
        // none/Left for a move, Left/none for a release.
        QMouseEvent ev(type, QPointF(at), vp->mapToGlobal(QPointF(at)), button, buttons, mods);
        QApplication::sendEvent(vp, &ev);
    }
    // Rounds to whole pixels at the current scroll and zoom; at level -10 the scale is 1.2^-10,
    // about 0.16, so one pixel spans about 6 scene units.
    QPoint at_scene(const QPointF& p) const { return canvas->mapFromScene(p); }
    void press(const QPointF& scene_pos, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, at_scene(scene_pos), Qt::LeftButton, Qt::LeftButton, mods);
    }
    void move(const QPointF& scene_pos) {
        mouse(QEvent::MouseMove, at_scene(scene_pos), Qt::NoButton, Qt::LeftButton);
    }
    void release(const QPointF& scene_pos) {
        mouse(QEvent::MouseButtonRelease, at_scene(scene_pos), Qt::LeftButton, Qt::NoButton);
    }
    // A whole drag from one port onto another (or onto a point).
    void drag(nodes::PortItem* from, const QPointF& to) {
        // Each step maps its scene point afresh, so the gesture stays on target even if the view
        // scrolls in between.
        press(from->scenePos());
        move(to);
        release(to);
    }

    // Declared before the canvas, which keeps a pointer to it: members are destroyed in reverse
    // order.
    RecordingCanvasHost host;
    std::unique_ptr<canvas::DuderevCanvas> canvas;
    std::vector<Published> published;
    std::vector<std::pair<QString, QString>> logs;
    std::vector<QStringList> paths;
};

}  // namespace duderev::test
