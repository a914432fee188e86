/*
 * Keeps a capsule's outer ports in step with the I/O modules of the scene it owns. The constructor
 * creates that scene and drops the ports the base class built, so ports come only from sync_ports.
 * That slot runs sync_side for inlets, then outlets; a pass matches ports to inner modules by node
 * id, so a port keeps its wires when its module is renamed or moved. The node is laid out again
 * only when a side reports a change.
 */
#include "capsule_node.h"

#include <algorithm>

#include "port_item.h"
#include "wire_item.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;

CapsuleScene::CapsuleScene(CapsuleNode* owner) : owner_capsule(owner) {
    const double size = nc::real("CANVAS_SIZE");
    setSceneRect(0, 0, size, size);
    setItemIndexMethod(QGraphicsScene::NoIndex);
}

CapsuleNode::CapsuleNode(const QString& node_name, std::optional<PortList> inlets,
                         std::optional<PortList> outlets, std::optional<std::vector<ParamEntry>> param_list,
                         const catalogue::Blueprint* bp)
    : ModuleNode(node_name, std::move(inlets), std::move(outlets), CAPSULE_TYPE, std::move(param_list), bp) {
    is_capsule = true;
    default_description = bp ? bp->description : QString();
    inner_scene = new CapsuleScene(this);
    // The capsule's own catalogue entry has no ports: only the sync makes them.
    for (PortItem* p : inlet_ports) delete p;
    for (PortItem* p : outlet_ports) delete p;
    inlet_ports.clear();
    outlet_ports.clear();
    // The base constructor laid the node out with its first ports, so the layout runs again on the
    // empty lists.
    _layout_node();
}

CapsuleNode::~CapsuleNode() { delete inner_scene; }

bool CapsuleNode::sync_side(bool outputs) {
    const int a = outputs ? CAPSULE_OUT_TYPE : CAPSULE_IN_TYPE;
    const int b = outputs ? CAPSULE_MIDI_OUT_TYPE : CAPSULE_MIDI_IN_TYPE;
    QList<ModuleNode*> sources;
    for (QGraphicsItem* item : inner_scene->items(Qt::DescendingOrder)) {
        // Ports and face controls are child items; only top-level items can be modules.
        if (item->parentItem()) continue;
        auto* node = dynamic_cast<ModuleNode*>(item);
        if (node && (node->cpp_type == a || node->cpp_type == b)) sources.push_back(node);
    }
    // Modules at the same height keep the order items() gave them.
    std::stable_sort(sources.begin(), sources.end(),
                     [](ModuleNode* x, ModuleNode* y) { return x->pos().y() < y->pos().y(); });

    QList<PortItem*>& ports = outputs ? outlet_ports : inlet_ports;
    bool changed = false;
    auto source_of = [&](const PortItem* p) -> ModuleNode* {
        for (ModuleNode* src : sources)
            if (p->inner_node_id && *p->inner_node_id == src->node_id) return src;
        return nullptr;
    };
    // Both loops walk copies, because their bodies remove entries from the lists themselves. A
    // wire leaves the lists of both its ends before it is deleted, so the port at the far end
    // keeps no dangling pointer.
    for (PortItem* p : QList<PortItem*>(ports)) {
        if (source_of(p)) continue;
        for (WireItem* w : QList<WireItem*>(p->wires)) {
            if (w->start_port) w->start_port->wires.removeAll(w);
            if (w->end_port) w->end_port->wires.removeAll(w);
            if (w->scene()) w->scene()->removeItem(w);
            delete w;
        }
        ports.removeAll(p);
        if (p->scene()) p->scene()->removeItem(p);
        delete p;
        changed = true;
    }
    QList<PortItem*> next;
    for (ModuleNode* src : sources) {
        PortItem* found = nullptr;
        for (PortItem* p : ports)
            if (p->inner_node_id && *p->inner_node_id == src->node_id) found = p;
        if (found) {
            if (found->port_name != src->name) {
                found->port_name = src->name;
                changed = true;
            }
        } else {
            const bool midi = src->cpp_type == b;
            found = new PortItem(outputs, midi ? QStringLiteral("midi") : QStringLiteral("audio"), src->name, this);
            found->inner_node_id = src->node_id;
            changed = true;
        }
        next.push_back(found);
    }
    // Catches a pure reorder: dragging B above A turns [A, B] into [B, A] with no port made or
    // removed.
    if (next != ports) {
        ports = next;
        changed = true;
    }
    return changed;
}

void CapsuleNode::sync_ports() {
    // Both calls run before the test; joined by || directly, a changed inlet side would skip the
    // outlets.
    const bool ins = sync_side(false);
    const bool outs = sync_side(true);
    if (ins || outs) {
        _layout_node();
        update_attached_wires();
        update();
    }
}

}  // namespace duderev::nodes
