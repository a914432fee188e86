// Wiring: the wire drag with its magnetic snap, the connection rules, the
// wire display modes, and the selection tools that break, swap or delete.
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QRubberBand>
#include <QScrollBar>

#include <deque>
#include <set>

#include "duderev_canvas.h"
#include "graph_publication.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

namespace nc = node_constants;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

// Every port type other than "audio" and "control" is strict. Both drag paths, the candidate list
// built on press and the check on release, reach this through types_compatible, so a new loose
// type has to be named here.
bool is_strict(const PortItem* p) {
    return p->port_type != QLatin1String("audio") && p->port_type != QLatin1String("control");
}

// One strict end is enough to demand equal types. Audio to control passes because neither is
// strict, while a strict type joins only a port of the very same type.
bool types_compatible(const PortItem* a, const PortItem* b) {
    if (is_strict(a) || is_strict(b)) return a->port_type == b->port_type;
    return true;
}

double distance(const QPointF& a, const QPointF& b) { return QLineF(a, b).length(); }

}  // namespace

// ---------------------------------------------------------------- rules

bool DuderevCanvas::_can_connect_port(const PortItem* port) const {
    // Decides whether a press on this port may begin a wire. A refusal does not swallow the press:
    // mousePressEvent goes on to its later branches, so the click can still select or move the
    // module.
    if (!port) return false;
    if (wire_mode == QLatin1String("hide")) return false;
    if (wire_mode == QLatin1String("solo")) {
        // In solo mode just the wires of selected modules are shown, so a wire may start only from
        // a module that is selected. A port without a module is refused.
        ModuleNode* node = module_of(port);
        return node && node->isSelected();
    }
    return true;
}

// Searches breadth first from target along inlet-to-inlet wires and reports whether from can be
// reached. With wires A to B and B to C in place, a drag from C to A starts at A, visits B, then
// C, and returns true. Equal ports count as a cycle at once, and a null port gives false.
bool DuderevCanvas::_would_create_chain_cycle(const PortItem* from, const PortItem* target) const {
    if (!from || !target) return false;
    // The seen set starts with target and takes each port once, so the search ends even if the
    // existing wires already form a loop.
    std::set<const PortItem*> seen{target};
    std::deque<const PortItem*> queue{target};
    while (!queue.empty()) {
        const PortItem* p = queue.front();
        queue.pop_front();
        if (p == from) return true;
        for (const WireItem* w : p->wires) {
            // A port lists the wires that arrive as well as those that leave. Only a wire that
            // starts here and ends on an inlet carries the chain onward, so arrivals and wires
            // drawn back to an outlet are passed over.
            if (w->start_port != p || !w->end_port || w->end_port->is_output) continue;
            if (seen.insert(w->end_port).second) queue.push_back(w->end_port);
        }
    }
    return false;
}

void DuderevCanvas::set_magnetic_wires(bool enabled) { magnetic_wires_enabled = enabled; }

// With no mode given, the current one is applied again. Callers use that after the set of wires or
// the selection has changed. The mode is stored even when there is no scene to apply it to.
void DuderevCanvas::apply_wire_mode(const std::optional<QString>& mode) {
    if (mode) wire_mode = *mode;
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    for (QGraphicsItem* item : scene->items()) {
        auto* wire = dynamic_cast<WireItem*>(item);
        // The wire under the cursor has no end port yet and must stay in sight while it is
        // dragged, so its visibility is left alone.
        if (!wire || wire == active_wire) continue;
        bool visible = true;
        if (wire_mode == QLatin1String("hide")) {
            visible = false;
        } else if (wire_mode == QLatin1String("solo")) {
            ModuleNode* a = module_of(wire->start_port);
            ModuleNode* b = module_of(wire->end_port);
            // One selected end is enough in solo mode. A wire between a selected and an unselected
            // module stays visible, and one between two unselected modules is hidden.
            visible = (a && a->isSelected()) || (b && b->isSelected());
        }
        wire->setVisible(visible);
    }
    viewport()->update();
}

// Visibility depends on the selection in solo mode alone, so the walk over the scene is spared in
// the other modes.
void DuderevCanvas::on_scene_selection_changed() {
    if (wire_mode == QLatin1String("solo")) apply_wire_mode();
}

// Joins two ports without asking the connection rules, so the caller must have settled types,
// duplicates and cycles. Both ports must be non-null. Nothing is broadcast, which lets a caller
// make several wires and publish once.
WireItem* DuderevCanvas::_connect_ports(PortItem* first, PortItem* second, QGraphicsScene* scene) {
    auto* wire = new WireItem(first);
    wire->end_port = second;
    if (ModuleNode* dst = module_of(second)) wire->dst_node_id = dst->node_id;
    scene->addItem(wire);
    // The path is computed after end_port is set, because with no cursor position given the wire
    // has its own two ports to go by.
    wire->update_path();
    first->wires.push_back(wire);
    second->wires.push_back(wire);
    return wire;
}

// Takes the wire out of every list that this canvas and its ports keep before deleting it, so none
// is left with a dangling pointer. Callers that remove many wires pass broadcast as false and
// publish once at the end. They must not walk a port's own wires list while calling this, since
// the list shrinks under them.
void DuderevCanvas::_destroy_wire(WireItem* wire, bool broadcast) {
    if (!wire) return;
    if (wire->start_port) wire->start_port->wires.removeAll(wire);
    if (wire->end_port) wire->end_port->wires.removeAll(wire);
    active_wires.removeAll(wire);
    // removeItem hands ownership back to the caller, which is why the delete follows here.
    if (wire->scene()) wire->scene()->removeItem(wire);
    delete wire;
    if (broadcast) broadcast_graph();
}

// ---------------------------------------------------------------- the drag

void DuderevCanvas::release_snap() {
    // Gives the held port its resting size and outline back before forgetting it. The take step in
    // mouseMoveEvent changes both, so snapped_port must not be overwritten without coming through
    // here, or the old port would stay enlarged.
    if (!snapped_port) return;
    snapped_port->setScale(1.0);
    snapped_port->setPen(QPen(nc::color("COLOR_UI_LIGHT"), 1.5));
    snapped_port = nullptr;
}

// Drops a drag without making a connection and can be called when none is running. The dragged
// wire is entered in port lists only by finish_wire, so there is nothing to take out of them here.
void DuderevCanvas::cancel_wire_drag() {
    release_snap();
    _candidate_ports.clear();
    start_port = nullptr;
    if (!active_wire) return;
    WireItem* wire = active_wire;
    // The member is cleared before the item leaves the scene, so code that runs during the removal
    // no longer finds a drag in progress.
    active_wire = nullptr;
    if (wire->scene()) wire->scene()->removeItem(wire);
    delete wire;
}

void DuderevCanvas::mousePressEvent(QMouseEvent* event) {
    QGraphicsScene* scene = current_scene();
    const QPointF scene_pos = mapToScene(event->pos());
    // Recorded for every button, and before the branches, because the Add Module menu places its
    // new node at this point.
    _last_click_pos = scene_pos;
    QGraphicsItem* under = itemAt(event->pos());
    if (!under) take_focus_from_items();

    // The marquee is tested first, so it also starts on top of a port or module. The visible band
    // is itself the flag that tells the move and release handlers that a marquee is running.
    if (event->button() == Qt::LeftButton && marquee_modifier(event)) {
        marquee_origin_ = event->pos();
        marquee_band_->setGeometry(QRect(marquee_origin_, QSize()));
        marquee_band_->show();
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton) {
        // On empty canvas the press only leads to the menu: the scene would
        // clear the selection the menu's selection tools act on.
        if (!under) {
            event->accept();
            return;
        }
        QGraphicsView::mousePressEvent(event);
        return;
    }
    auto* port = dynamic_cast<PortItem*>(under);
    if (event->button() == Qt::LeftButton && port && scene && _can_connect_port(port)) {
        // From here until the release, active_wire marks the drag. The move and release handlers
        // test it ahead of panning and of the default handling.
        start_port = port;
        active_wire = new WireItem(port);
        scene->addItem(active_wire);
        active_wire->update_path(scene_pos);
        _candidate_ports.clear();
        // The published hardware nodes come first and the other modules of the scene follow. The
        // order settles ties: the snap search replaces its best port only for a strictly smaller
        // distance, so the earlier of two equally near ports wins.
        QList<ModuleNode*> order;
        // The published list may name modules of another scene, so each one is checked against the
        // scene in view.
        for (ModuleNode* n : active_hardware_nodes)
            if (n->scene() == scene && !order.contains(n)) order.push_back(n);
        for (QGraphicsItem* item : scene->items())
            if (auto* n = dynamic_cast<ModuleNode*>(item); n && !order.contains(n)) order.push_back(n);
        for (ModuleNode* n : order) {
            // Only inlets are offered to the magnetic snap. A drag that should end on an outlet
            // has to be released right over it, where finish_wire looks at the items under the
            // cursor.
            for (PortItem* p : n->inlet_ports) {
                if (p == port) continue;
                // Only inlet-to-inlet wires form chains, so a drag from an outlet skips the
                // search. Filtering here means the snap never pulls towards a port that the
                // release would refuse as a cycle.
                if (!port->is_output && _would_create_chain_cycle(port, p)) continue;
                if (!types_compatible(port, p)) continue;
                _candidate_ports.push_back(p);
            }
        }
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier) && under) {
        // A wire is toggled itself, while any other item stands for the module that owns it. An
        // item with no owning module falls through to the handling below.
        QGraphicsItem* target = dynamic_cast<WireItem*>(under) ? under : owning_module(under);
        if (target) {
            target->setSelected(!target->isSelected());
            event->accept();
            return;
        }
    }
    if (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ControlModifier)) {
        // The drag mode has to be set before the base class sees the press, since it is that call
        // which starts the rubber band.
        setDragMode(QGraphicsView::RubberBandDrag);
    } else if (event->button() == Qt::MiddleButton) {
        // Qt's hand drag follows the left button only; the middle button pans here.
        middle_pan_ = event->pos();
        setDragMode(QGraphicsView::ScrollHandDrag);
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    } else if (!under) {
        // The scene keeps its selection when a press arrives in hand drag mode, so a plain click
        // on empty canvas has to clear it here. Shift or Control leaves the selection as it is.
        if (event->button() == Qt::LeftButton && !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) &&
            scene)
            scene->clearSelection();
        setDragMode(QGraphicsView::ScrollHandDrag);
    }
    QGraphicsView::mousePressEvent(event);
}

void DuderevCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!marquee_band_->isHidden()) {
        // The band is normalized so that dragging up or to the left still gives a rectangle of
        // positive size.
        marquee_band_->setGeometry(QRect(marquee_origin_, event->pos()).normalized());
        event->accept();
        return;
    }
    if (active_wire) {
        const QPointF pos = mapToScene(event->pos());
        if (magnetic_wires_enabled) {
            // Both distances are measured in scene units, because the cursor is mapped to the
            // scene first. The reach of the snap on screen therefore grows and shrinks with the
            // zoom.
            const double snap = nc::real("WIRE_SNAP_DIST");
            const double brk = nc::real("WIRE_BREAK_DIST");
            PortItem* nearest = nullptr;
            double best = 0.0;
            for (PortItem* p : _candidate_ports) {
                const double d = distance(pos, p->scenePos());
                if (!nearest || d < best) {
                    nearest = p;
                    best = d;
                }
            }
            auto take = [&](PortItem* p) {
                snapped_port = p;
                p->setScale(1.3);
                p->setPen(QPen(nc::color("COLOR_PORT_HOVER"), 2.5));
            };
            // A held port is let go only beyond the break distance, or when another candidate is
            // within snap distance and strictly closer. With the held port 9 away and another 6
            // away, the snap moves over if 6 is below the snap distance; at 9 and 9 it stays put.
            if (snapped_port) {
                const double held = distance(pos, snapped_port->scenePos());
                if (held > brk) {
                    // No new port is taken in the same step. The next mouse move starts with
                    // nothing held and may then snap afresh.
                    release_snap();
                } else if (nearest && nearest != snapped_port && best < snap && best < held) {
                    release_snap();
                    take(nearest);
                }
            } else if (nearest && best < snap) {
                take(nearest);
            }
        }
        // While a port is held the wire's end sits on the port and not under the cursor, which
        // shows where a release would connect.
        active_wire->update_path(snapped_port && magnetic_wires_enabled ? snapped_port->scenePos() : pos);
        event->accept();
        return;
    }
    if (middle_pan_) {
        const QPoint delta = event->pos() - *middle_pan_;
        // The stored point moves along with the cursor, so each event scrolls by its own step
        // only. A move from x 100 to 110 lowers the horizontal bar by 10, and the canvas follows
        // the hand.
        middle_pan_ = event->pos();
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        event->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

void DuderevCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (!marquee_band_->isHidden()) {
        marquee_band_->hide();
        const QRect band = marquee_band_->geometry();
        // Both sides must be under 5 pixels to count as a click, which zooms out. A thin band of 3
        // by 40 still zooms in on its area.
        if (band.width() < 5 && band.height() < 5) zoom_out();
        else _apply_marquee_zoom(band);
        event->accept();
        return;
    }
    // While a wire is being dragged, the release of any button ends it.
    if (active_wire) {
        finish_wire(event);
        setDragMode(QGraphicsView::NoDrag);
        event->accept();
        return;
    }
    if (middle_pan_ && event->button() == Qt::MiddleButton) {
        middle_pan_.reset();
        viewport()->unsetCursor();
        setDragMode(QGraphicsView::NoDrag);
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
    setDragMode(QGraphicsView::NoDrag);
}

// Settles the drag: the wire is either registered with both ports and published, or removed and
// deleted. It relies on active_wire being set, which mouseReleaseEvent checks before calling.
void DuderevCanvas::finish_wire(QMouseEvent* event) {
    WireItem* wire = active_wire;
    PortItem* from = start_port;
    PortItem* target = nullptr;
    // A snapped port wins over whatever lies under the cursor, as the cursor may be some way off
    // the port it snapped to.
    if (magnetic_wires_enabled && snapped_port) {
        target = snapped_port;
    } else {
        for (QGraphicsItem* item : items(event->pos())) {
            // The dragged wire ends at the cursor and would hide what is below it. The topmost
            // item after it decides alone: if that is not a port, the wire is dropped, even with a
            // port further down.
            if (item == wire) continue;
            target = dynamic_cast<PortItem*>(item);
            break;
        }
    }
    // The target has been read by now, so the snap can be released. All drag state is cleared
    // before the wire is judged, so both outcomes leave the canvas ready for the next press.
    release_snap();
    _candidate_ports.clear();
    active_wire = nullptr;
    start_port = nullptr;

    bool keep = false;
    if (target && from && target != from) {
        // Two inlets make a chain, and an inlet with an outlet is a normal wire in either drawing
        // direction. Two outlets fit neither case and are refused.
        const bool chain = !target->is_output && !from->is_output;
        const bool normal = target->is_output != from->is_output;
        keep = (chain || normal) && types_compatible(from, target) &&
               !(chain && _would_create_chain_cycle(from, target));
        if (keep) {
            // A second wire between the same two ports is refused whichever way it was drawn.
            // Looking through one port's list is enough, because a finished wire is entered at
            // both ends.
            for (const WireItem* w : from->wires) {
                if ((w->start_port == from && w->end_port == target) ||
                    (w->start_port == target && w->end_port == from)) {
                    keep = false;
                    break;
                }
            }
        }
    }
    if (!keep) {
        if (wire->scene()) wire->scene()->removeItem(wire);
        delete wire;
        return;
    }
    wire->end_port = target;
    wire->update_path();
    from->wires.push_back(wire);
    target->wires.push_back(wire);
    if (ModuleNode* dst = module_of(target)) wire->dst_node_id = dst->node_id;
    // The new wire has to follow the current display mode like the others. It is no longer
    // active_wire at this point, so the walk does not skip it.
    apply_wire_mode();
    broadcast_graph();
}

void DuderevCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    QGraphicsItem* under = itemAt(event->pos());
    if (!under) {
        // A double click on empty canvas leaves the capsule in view. On the top layer there is
        // nothing to leave, and the event goes to the base class.
        if (!scene_stack.empty()) {
            exit_capsule();
            event->accept();
            return;
        }
    } else if (auto* wire = dynamic_cast<WireItem*>(under)) {
        _destroy_wire(wire, true);
        event->accept();
        return;
    } else if (auto* capsule = dynamic_cast<CapsuleNode*>(owning_module(under))) {
        enter_capsule(capsule);
        event->accept();
        return;
    }
    QGraphicsView::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------- selection tools

void DuderevCanvas::break_selected_connections() {
    if (wire_mode == QLatin1String("hide")) return;
    // The wires are gathered first and destroyed afterwards, since _destroy_wire edits the port
    // lists being walked. A wire between two selected modules appears in both of their lists and
    // must be collected once, or it would be deleted twice.
    QList<WireItem*> doomed;
    for (ModuleNode* node : _selected_module_nodes()) {
        for (const QList<PortItem*>* list : {&node->inlet_ports, &node->outlet_ports})
            for (PortItem* p : *list)
                for (WireItem* w : p->wires)
                    if (!doomed.contains(w)) doomed.push_back(w);
    }
    for (WireItem* w : doomed) _destroy_wire(w, false);
    if (!doomed.isEmpty()) broadcast_graph();
}

void DuderevCanvas::swap_selected_connections() {
    if (wire_mode == QLatin1String("hide")) return;
    const QSet<ModuleNode*> selected = _selected_module_nodes();
    // Which of the two becomes a or b depends on the set's order. That makes no difference,
    // because the pairing below is entered in both directions.
    if (selected.size() != 2) return;
    ModuleNode* a = *selected.begin();
    ModuleNode* b = *std::next(selected.begin());

    QHash<PortItem*, PortItem*> partner;
    auto pair_side = [&](const QList<PortItem*>& xs, const QList<PortItem*>& ys) {
        // Where a module has two ports of one name, the later one takes part.
        QHash<QString, PortItem*> by_name_x, by_name_y;
        for (PortItem* p : xs) by_name_x[p->port_name] = p;
        for (PortItem* p : ys) by_name_y[p->port_name] = p;
        for (auto it = by_name_x.begin(); it != by_name_x.end(); ++it) {
            PortItem* y = by_name_y.value(it.key());
            // Ports pair up only when name and type both match. A port without a counterpart keeps
            // its wires.
            if (!y || y->port_type != it.value()->port_type) continue;
            partner[it.value()] = y;
            partner[y] = it.value();
        }
    };
    pair_side(a->inlet_ports, b->inlet_ports);
    pair_side(a->outlet_ports, b->outlet_ports);
    if (partner.isEmpty()) return;

    QList<WireItem*> handled;
    for (PortItem* p : partner.keys())
        for (WireItem* w : p->wires)
            if (!handled.contains(w)) handled.push_back(w);
    // Every wire against its ports as they were before the swap.
    struct Plan {
        WireItem* wire;
        PortItem *old_start, *old_end, *new_start, *new_end;
    };
    std::vector<Plan> plans;
    // Ports with no partner map to themselves. If in on a pairs with in on b, a wire from X to a's
    // in is planned as X to b's in.
    for (WireItem* w : handled) {
        PortItem* s = w->start_port;
        PortItem* e = w->end_port;
        plans.push_back({w, s, e, partner.value(s, s), partner.value(e, e)});
    }
    bool changed = false;
    for (const Plan& plan : plans) {
        ModuleNode* ms = module_of(plan.new_start);
        ModuleNode* me = module_of(plan.new_end);
        // A wire that would begin and end on one module is destroyed. Take a wire from a's out to
        // b's in where only the out ports pair up: its start moves to b's out, so both ends would
        // sit on b.
        if (ms && ms == me) {
            _destroy_wire(plan.wire, false);
            changed = true;
            continue;
        }
        if (plan.new_start != plan.old_start) {
            if (plan.old_start) plan.old_start->wires.removeAll(plan.wire);
            plan.new_start->wires.push_back(plan.wire);
            plan.wire->start_port = plan.new_start;
            changed = true;
        }
        if (plan.new_end != plan.old_end) {
            if (plan.old_end) plan.old_end->wires.removeAll(plan.wire);
            if (plan.new_end) plan.new_end->wires.push_back(plan.wire);
            plan.wire->end_port = plan.new_end;
            changed = true;
        }
        // The stored destination id has to follow the end port, or the wire would still name the
        // module it was moved away from.
        if (ModuleNode* dst = module_of(plan.wire->end_port)) plan.wire->dst_node_id = dst->node_id;
    }
    if (!changed) return;
    for (const Plan& plan : plans) {
        bool alive = false;
        // Some planned wires were deleted above. Their pointers are only compared with the items
        // still in the scene, and update_path is called just for those found there.
        for (QGraphicsItem* item : current_scene()->items())
            if (item == plan.wire) alive = true;
        if (alive) plan.wire->update_path();
    }
    broadcast_graph();
}

void DuderevCanvas::delete_selected() {
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    // A drag in progress may have started on a module about to be deleted, so its wire and its
    // port pointers are dropped first.
    cancel_wire_drag();
    const QSet<ModuleNode*> doomed_nodes = _selected_module_nodes();
    QList<WireItem*> doomed_wires;
    for (QGraphicsItem* item : scene->selectedItems())
        if (auto* w = dynamic_cast<WireItem*>(item)) doomed_wires.push_back(w);
    for (ModuleNode* node : doomed_nodes)
        for (const QList<PortItem*>* list : {&node->inlet_ports, &node->outlet_ports})
            for (PortItem* p : *list)
                for (WireItem* w : p->wires)
                    if (!doomed_wires.contains(w)) doomed_wires.push_back(w);
    if (doomed_nodes.isEmpty() && doomed_wires.isEmpty()) return;
    // Wires go before modules, because _destroy_wire writes to the ports at both ends and they
    // must still exist.
    for (WireItem* w : doomed_wires) _destroy_wire(w, false);
    // A deleted capsule takes its interior with it: drop every published
    // pointer until the publication below rebuilds the lists.
    active_hardware_nodes.clear();
    active_viz_nodes.clear();
    active_wires.clear();
    active_node_index.clear();
    for (ModuleNode* node : doomed_nodes) {
        node->release_proxy_widgets();
        scene->removeItem(node);
        delete node;
    }
    if (current_capsule) {
        // The deleted modules may have included the capsule's IO modules or its description label,
        // so its ports and description are brought up to date before the graph is published.
        current_capsule->sync_ports();
        _refresh_capsule_description(current_capsule);
    }
    broadcast_graph();
}

}  // namespace duderev::canvas
