// Helpers of the node-model tests: building a node from a catalogue entry the
// way the canvas does, and a view that records what nodes ask of it.
#pragma once

#include <QGraphicsScene>
#include <QGraphicsView>

#include <memory>
#include <stdexcept>
#include <vector>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::test {

// Throws with the name in the message instead of returning null, so a misspelt module name fails
// where it is looked up and not later at a null pointer.
inline const catalogue::Blueprint& blueprint_named(const QString& name) {
    const catalogue::Blueprint* bp = catalogue::find_blueprint(name);
    if (!bp) throw std::runtime_error("no catalogue entry " + name.toStdString());
    return *bp;
}

// A node from a catalogue entry, its parameter entries optionally edited first.
template <typename Edit = std::nullptr_t>
std::unique_ptr<nodes::ModuleNode> make_node(const catalogue::Blueprint& bp, Edit edit = nullptr) {
    std::vector<nodes::ParamEntry> params = nodes::param_entries_of(bp);
    // The default Edit is nullptr_t, which can't be called, so this has to be decided at compile
    // time. A callable gets the entries by reference and changes them before the node is built.
    if constexpr (!std::is_same_v<Edit, std::nullptr_t>) edit(params);
    // Capsules need their own class: tests cast the result to CapsuleNode, which would be invalid
    // for a plain ModuleNode.
    if (bp.type == nodes::CAPSULE_TYPE)
        return std::make_unique<nodes::CapsuleNode>(bp.name, bp.inlets, bp.outlets, params, &bp);
    return std::make_unique<nodes::ModuleNode>(bp.name, bp.inlets, bp.outlets, bp.type, params, &bp);
}

inline std::unique_ptr<nodes::ModuleNode> make_node(const QString& name) {
    return make_node(blueprint_named(name));
}

// A synthetic entry for layout cases.
inline catalogue::Blueprint synthetic(std::vector<catalogue::ParamSpec> params, int outlets = 0) {
    catalogue::Blueprint bp;
    bp.name = "Synthetic";
    bp.type = 9999;
    bp.params = std::move(params);
    int position = 0;
    for (catalogue::ParamSpec& p : bp.params) {
        // Icons take no engine slot and don't advance the count, so an icon followed by two knobs
        // gives the knobs 0 and 1.
        if (p.is_icon()) continue;
        // An index given by hand is kept but still uses up a position: auto, 7, auto becomes 0, 7,
        // 2.
        if (p.engine_idx < 0) p.engine_idx = position;
        ++position;
    }
    for (int i = 0; i < outlets; ++i) bp.outlets.push_back(catalogue::audio(QString::number(i + 1)));
    return bp;
}

// Acts as both view and host: it is built on the scene under test, answers the nodes' questions
// from plain fields and logs their requests for the test to read.
class RecordingHost : public QGraphicsView, public nodes::NodeHost {
public:
    explicit RecordingHost(QGraphicsScene* scene) : QGraphicsView(scene) {}
    // Tests set grid and restoring directly; 0 is the starting grid size.
    double grid = 0.0;
    bool restoring = false;
    int republished = 0;
    std::vector<std::pair<int, nodes::Sequence>> synced;
    std::vector<QString> snapshot_calls;

    double grid_size() const override { return grid; }
    bool is_restoring() const override { return restoring; }
    void republish_graph() override { ++republished; }
    void sync_sequence(int id, const nodes::Sequence& data) override { synced.push_back({id, data}); }
    void save_snapshot_requested(nodes::ModuleNode*) override { snapshot_calls.push_back("save"); }
    void browse_snapshot_requested(nodes::ModuleNode*) override { snapshot_calls.push_back("browse"); }
    void cycle_snapshot_requested(nodes::ModuleNode*, int d) override {
        // Only the sign of the step is logged, so -1 and -3 both read "back", and 0 counts as
        // "forward".
        snapshot_calls.push_back(d < 0 ? "back" : "forward");
    }
};

}  // namespace duderev::test
