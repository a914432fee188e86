// Flattens the patch (capsules, chain wires, wireless links) into the engine's
// node, wire and execution-order lists. Works on the root scene and the items
// in it; the canvas holds a GraphPublisher, calls publish from broadcast_graph
// and emits the three lists. UI thread only.
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QGraphicsItem;
class QGraphicsScene;

namespace duderev::catalogue {
struct Blueprint;
}
namespace duderev::faces {
class FaceControl;
}
namespace duderev::nodes {
class ModuleNode;
class PortItem;
class WireItem;
}  // namespace duderev::nodes

namespace duderev::canvas {

// A log sink taking (message, level): "INFO", "WARN" or "ERROR".
using LogFn = std::function<void(const QString& message, const QString& level)>;
// A module's declared port maximum (inlets, outlets).
using MaxPortsFn = std::function<std::pair<int, int>(const nodes::ModuleNode& node)>;

// The item walk: every item of `scene` in the scene's listing order (topmost
// first), each capsule's interior walked directly behind the capsule.
QList<QGraphicsItem*> _get_all_items(QGraphicsScene* scene);

// The item as a module node or a wire, or null.
nodes::ModuleNode* as_module(QGraphicsItem* item);
nodes::WireItem* as_wire(QGraphicsItem* item);

// The module a port belongs to, or null.
nodes::ModuleNode* module_of(const nodes::PortItem* port);
// The module that owns an item (the item itself or, walking up its parents,
// the first module), or null.
nodes::ModuleNode* owning_module(QGraphicsItem* item);

// One source feeding a wire: an output port and its module (the module may be
// null for a port outside any module).
struct WireSource {
    nodes::ModuleNode* module = nullptr;
    nodes::PortItem* port = nullptr;
};

// The sources that feed a wire, walking back through input-to-input chains:
// one per normal wire reaching it, in wire-list order. Ends on loops.
std::vector<WireSource> _resolve_source_chain(nodes::WireItem* wire);

// A CV Tools module whose Operation (engine index 0) is "Feedback Buffer".
bool _is_feedback_seam_node(const nodes::ModuleNode* node);

// "text" for a control that signals text, "file" for a sample picker, else "".
QString _widget_kind(const faces::FaceControl* widget);

// Bit i set when catalogue inlet i (of the first 32) is not audio; 0 without a blueprint.
quint32 _non_signal_in_mask(const catalogue::Blueprint* blueprint);

// Sets the Status LED of a Wireless or MIDI Wireless module without signalling.
void _set_radio_status_led(nodes::ModuleNode* node, double value);

// Engine wire kind by the source port's type: 1 "wt", 2 "smp", 3 "spectrum", else 0.
int wire_kind(const QString& port_type);

// The live port counts (inlets, outlets): the declared maximum of modules
// whose ports do not reshape.
std::pair<int, int> live_port_counts(const nodes::ModuleNode& node);

// One publication: what graph_changed carries and the lists the canvas keeps.
struct GraphPublication {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();  // node records
    nlohmann::ordered_json wires = nlohmann::ordered_json::array();  // physical, then wireless
    std::vector<int> order;                                          // execution order

    QList<QGraphicsItem*> all_items;          // the item walk
    QList<nodes::ModuleNode*> hardware_nodes;  // active_hardware_nodes: every module, capsules and labels included
    QList<nodes::ModuleNode*> viz_nodes;       // active_viz_nodes: modules with a custom face item
    QList<nodes::WireItem*> wire_items;        // active_wires: every wire item
    QHash<int, nodes::ModuleNode*> node_index;  // active_node_index: node id to module
    std::vector<int> error_nodes;              // ids flagged by an illegal loop, in node-list order
};

class GraphPublisher {
public:
    // Walks the patch under `root`, clears every module's error flag and
    // wireless LED, propagates polyphony, builds the three lists, lights linked
    // wireless LEDs and flags illegal loops. Logs the loop error when the set
    // of flagged nodes changed, and its resolution once. A null root publishes
    // an empty graph.
    GraphPublication publish(QGraphicsScene* root, const LogFn& log = {});

    // Where max_in and max_out come from; the live port counts when unset.
    void set_max_ports(MaxPortsFn max_ports) { max_ports_ = std::move(max_ports); }

    // _last_error_nodes: the ids flagged by the previous publication.
    const QSet<int>& last_error_nodes() const { return last_error_nodes_; }

private:
    MaxPortsFn max_ports_;
    QSet<int> last_error_nodes_;
};

}  // namespace duderev::canvas
