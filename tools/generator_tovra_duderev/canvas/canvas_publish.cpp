// broadcast_graph: runs the graph publication over the whole patch, keeps the
// published lists and hands the three payload lists to graph_changed.
#include <QGraphicsScene>

#include "duderev_canvas.h"
#include "canvas_publisher.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::canvas {

void DuderevCanvas::broadcast_graph() {
    if (block_broadcast) return;
    if (pumping_) {
        // Reached from a call handled while a rebuild lets the event loop
        // turn: the publication in progress must end first.
        if (!broadcast_deferred_) {
            broadcast_deferred_ = true;
            after_build([this] {
                broadcast_deferred_ = false;
                broadcast_graph();
            });
        }
        return;
    }
    if (!publisher_) {
        publisher_ = std::make_unique<GraphPublisherState>();
        publisher_->publisher.set_max_ports([](const nodes::ModuleNode& node) { return node.max_ports(); });
    }
    GraphPublication pub =
        publisher_->publisher.publish(root_scene, [this](const QString& message, const QString& level) {
            _log(message, level);
        });
    active_hardware_nodes = pub.hardware_nodes;
    active_viz_nodes = pub.viz_nodes;
    active_wires = pub.wire_items;
    active_node_index.clear();
    for (auto it = pub.node_index.begin(); it != pub.node_index.end(); ++it) active_node_index[it.key()] = it.value();
    _last_error_nodes = publisher_->publisher.last_error_nodes();
    viewport()->update();

    emit graph_changed(pub.nodes, pub.wires, pub.order);

    for (const auto& [id, node] : active_node_index) {
        if (!nodes::is_sequencer_type(node->cpp_type)) continue;
        if (const auto blob = node->engine_sequence_blob()) sync_sequence(id, *blob);
    }
}

void DuderevCanvas::sync_sequence(int node_id, const nodes::Sequence& data) {
    if (main_app) main_app->sync_sequence(node_id, data);
}

}  // namespace duderev::canvas
