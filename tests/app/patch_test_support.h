// Builds small patches straight from node, capsule and wire items, the way
// the canvas leaves them: modules in scenes, wires in the scene of their
// ports, listed by both ports.
#pragma once

#include <QGraphicsScene>

#include <optional>

#include "nodes_test_support.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::test {

class Patch {
public:
    // The root scene as the canvas makes it: no item index, so the scene lists
    // its items in the order they were added.
    Patch() {
        nodes::ModuleNode::set_node_counter(0);
        root.setItemIndexMethod(QGraphicsScene::NoIndex);
        root.setSceneRect(0, 0, 20000, 20000);
    }

    QGraphicsScene root;

    // A catalogue module placed in `scene` (the root by default) at height y.
    nodes::ModuleNode* add(const QString& name, QGraphicsScene* scene = nullptr, double y = 0.0) {
        return place(make_node(name), scene, y);
    }

    // A module of `bp` with the given port lists in place of the catalogue's.
    nodes::ModuleNode* add_shaped(const catalogue::Blueprint& bp, std::optional<nodes::PortList> inlets,
                                  std::optional<nodes::PortList> outlets, QGraphicsScene* scene = nullptr,
                                  double y = 0.0) {
        auto node = std::make_unique<nodes::ModuleNode>(bp.name, inlets.value_or(bp.inlets),
                                                        outlets.value_or(bp.outlets), bp.type,
                                                        nodes::param_entries_of(bp), &bp);
        return place(std::move(node), scene, y);
    }

    nodes::CapsuleNode* add_capsule(QGraphicsScene* scene = nullptr) {
        return static_cast<nodes::CapsuleNode*>(add("Capsule", scene));
    }

    // A Capsule In or Capsule Out at height y inside the capsule; the capsule's ports follow.
    nodes::ModuleNode* add_io(nodes::CapsuleNode* capsule, const QString& name, double y) {
        nodes::ModuleNode* io = add(name, capsule->inner_scene, y);
        capsule->sync_ports();
        return io;
    }

    // A wire drawn from `from` to `to`, in the scene of `from`.
    nodes::WireItem* wire(nodes::PortItem* from, nodes::PortItem* to) {
        auto* w = new nodes::WireItem(from);
        w->end_port = to;
        if (auto* owner = from->parentItem(); owner && owner->scene()) owner->scene()->addItem(w);
        from->wires.push_back(w);
        to->wires.push_back(w);
        if (auto* dst = dynamic_cast<nodes::ModuleNode*>(to->parentItem())) w->dst_node_id = dst->node_id;
        w->update_path();
        return w;
    }

    // Wires output `out` of `a` to input `in` of `b`.
    nodes::WireItem* connect(nodes::ModuleNode* a, int out, nodes::ModuleNode* b, int in) {
        return wire(a->outlet_ports.at(out), b->inlet_ports.at(in));
    }

    void unwire(nodes::WireItem* w) {
        w->start_port->wires.removeAll(w);
        if (w->end_port) w->end_port->wires.removeAll(w);
        if (w->scene()) w->scene()->removeItem(w);
        delete w;
    }

private:
    nodes::ModuleNode* place(std::unique_ptr<nodes::ModuleNode> node, QGraphicsScene* scene, double y) {
        nodes::ModuleNode* raw = node.release();
        (scene ? scene : &root)->addItem(raw);
        raw->setPos(0.0, y);
        return raw;
    }
};

}  // namespace duderev::test
