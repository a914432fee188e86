/*
 * Flattens a nested patch of scenes into plain node, wire and order lists. The walk gathers items
 * from the root scene and the capsule interiors; flags and LEDs are then cleared and the polyphony
 * pass runs before node records read is_poly. Drawn wires and name-matched radio pairs end up in
 * one list of wire records, which is both published and fed to a topological sort. Nodes the sort
 * cannot place are flagged as errors but still listed. The flagged ids survive between calls, so
 * an unchanged error is not logged again.
 */
#include "graph_publication.h"

#include <QGraphicsScene>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>

#include "polyphony.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/node_types.h"
#include "tools/generator_tovra_duderev/nodes/placeholder_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

using nlohmann::ordered_json;
using nodes::CapsuleNode;
using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

// The seen set is shared by the whole recursion, so a scene reached twice, or one nested in
// itself, is listed once and the walk ends. The same test handles a capsule whose inner scene is
// null.
void append_walk(QGraphicsScene* scene, QList<QGraphicsItem*>& out, QSet<QGraphicsScene*>& seen) {
    if (!scene || seen.contains(scene)) return;
    seen.insert(scene);
    const QList<QGraphicsItem*> items = scene->items();
    out.reserve(out.size() + items.size());
    for (QGraphicsItem* item : items) {
        out.push_back(item);
        ModuleNode* module = as_module(item);
        if (module && module->is_capsule)
            if (auto* capsule = dynamic_cast<CapsuleNode*>(module)) append_walk(capsule->inner_scene, out, seen);
    }
}

void guarded_log(const LogFn& log, const QString& message, const QString& level) {
    if (!log) return;
    try {
        log(message, level);
    } catch (...) {
        // A failing log sink must not break a publication.
    }
}

// A missing control yields the fallback, so a radio without a Type control reads 0 and counts as a
// receiver.
double widget_number(const faces::FaceControl* widget, double fallback = 0.0) {
    return widget ? faces::_as_float(widget->current_value(), fallback) : fallback;
}

ordered_json value_json(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) return value.toString().toStdString();
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok ? ordered_json(number) : ordered_json(0);
}

ordered_json node_record(const ModuleNode& node, const MaxPortsFn& max_ports) {
    // Controls that share an engine index replace each other by a display
    // condition: the group publishes its first visible member.
    std::vector<std::pair<int, std::vector<int>>> groups;
    // Maps a key to its position in groups, so the groups keep the order in which their first
    // control appears in knobs.
    QHash<int, int> group_of;
    for (int pos = 0; pos < node.knobs.size(); ++pos) {
        const faces::FaceControl* w = node.knobs[pos];
        // Script controls carry no engine index: the engine binds them by script index.
        const bool script_control = !w->is_icon() && w->engine_idx < 0 &&
                                    (node.cpp_type == nodes::DSP_SCRIPT_TYPE || node.cpp_type == nodes::MIDI_SCRIPT_TYPE);
        // A script control uses p_idx, an icon or other control without an engine index uses its
        // knob position, and the rest use engine_idx. For example, the control at position 4 with
        // engine_idx 2 gets key 2, while an icon at position 4 gets key 4.
        const int key = script_control ? w->p_idx : (w->is_icon() || w->engine_idx < 0) ? pos : w->engine_idx;
        auto found = group_of.constFind(key);
        if (found == group_of.constEnd()) {
            group_of.insert(key, int(groups.size()));
            groups.push_back({key, {pos}});
        } else {
            groups[*found].second.push_back(pos);
        }
    }
    ordered_json params = ordered_json::array();
    for (const auto& [key, members] : groups) {
        // A lone control is published even when hidden. In a larger group, positions 3 and 5
        // sharing key 1 with 3 hidden publish the value of 5; if both are hidden, chosen stays -1
        // and the group is left out. A position without a visibility entry counts as visible.
        int chosen = -1;
        if (members.size() == 1) {
            chosen = members.front();
        } else {
            for (int pos : members) {
                if (node.visibility.value(pos, true)) {
                    chosen = pos;
                    break;
                }
            }
        }
        if (chosen < 0) continue;
        const faces::FaceControl* w = node.knobs[chosen];
        ordered_json entry;
        entry["val"] = w->is_icon() ? ordered_json(0) : value_json(w->current_value());
        // This is the group key, so for script controls it carries p_idx. Readers must use it
        // rather than the array position, because hidden groups leave no entry.
        entry["engine_idx"] = key;
        entry["widget"] = _widget_kind(w).toStdString();
        if (const auto* picker = qobject_cast<const faces::NodeFilePicker*>(w))
            if (!picker->sample_root.isEmpty()) entry["sample_root"] = picker->sample_root.toStdString();
        params.push_back(std::move(entry));
    }
    const auto [max_in, max_out] = max_ports ? max_ports(node) : live_port_counts(node);
    ordered_json record;
    record["id"] = node.node_id;
    record["type"] = node.cpp_type;
    record["params"] = std::move(params);
    record["is_poly"] = node.is_poly;
    record["max_in"] = max_in;
    record["max_out"] = max_out;
    record["non_signal_in_mask"] = _non_signal_in_mask(node.blueprint);
    return record;
}

// The scene one level up: the scene holding the capsule whose interior this is.
QGraphicsScene* enclosing_scene(QGraphicsScene* scene) {
    // A scene that is not a capsule interior gives null, and this ends every upward walk.
    auto* interior = dynamic_cast<nodes::CapsuleScene*>(scene);
    if (!interior || !interior->owner_capsule) return nullptr;
    return interior->owner_capsule->scene();
}

// True when `outer` is met going up from the scene above `inner`.
bool scene_encloses(QGraphicsScene* outer, QGraphicsScene* inner) {
    // The walk starts one level above inner, so a scene does not enclose itself unless ownership
    // loops, and the set stops the walk if it does. Two radios in the same scene therefore do not
    // link.
    QSet<QGraphicsScene*> seen;
    for (QGraphicsScene* s = enclosing_scene(inner); s && !seen.contains(s); s = enclosing_scene(s)) {
        if (s == outer) return true;
        seen.insert(s);
    }
    return false;
}

// The ends are node ids with zero-based port indices, not pointers, and either end may name a node
// inside a capsule.
struct WireRecord {
    int src, src_port, dst, dst_port, kind;
};

// Engine end of an input: a capsule inlet stands for its inner Capsule In.
bool destination_of(PortItem* input, int& id, int& port) {
    ModuleNode* module = module_of(input);
    if (!module) return false;
    // Capsules get no node record, so the wire has to name the inner node, always at port 0.
    // indexOf gives -1 for a port that is not in the list, and max turns that into port 0.
    if (module->is_capsule && input->inner_node_id) {
        id = *input->inner_node_id;
        port = 0;
    } else {
        id = module->node_id;
        port = std::max(0, int(module->inlet_ports.indexOf(input)));
    }
    return true;
}

// Engine end of an output: a capsule outlet stands for its inner Capsule Out.
void source_of(ModuleNode* module, PortItem* output, int& id, int& port) {
    if (module->is_capsule && output->inner_node_id) {
        id = *output->inner_node_id;
        port = 0;
    } else {
        id = module->node_id;
        port = std::max(0, int(module->outlet_ports.indexOf(output)));
    }
}

void physical_wires(const QList<WireItem*>& wires, std::vector<WireRecord>& out) {
    for (WireItem* wire : wires) {
        PortItem* start = wire->start_port;
        PortItem* end = wire->end_port;
        if (!start || !end) continue;
        std::vector<WireSource> sources;
        PortItem* input = nullptr;
        // A wire may have been drawn from either end, so the output end is looked for on both
        // sides. Such a wire has exactly one source.
        if (start->is_output || end->is_output) {
            PortItem* output = start->is_output ? start : end;
            input = output == start ? end : start;
            sources.push_back({module_of(output), output});
        } else {
            // For an input-to-input wire the start is the upstream side and the end is fed. With
            // A.out to B.in and B.in to C.in, the second wire is published as A to C; if B.in has
            // two sources, it gives two records.
            sources = _resolve_source_chain(wire);
            input = end;
        }
        int dst = 0, dst_port = 0;
        if (!destination_of(input, dst, dst_port)) continue;
        // A placeholder has no engine module: its wires carry nothing.
        if (nodes::is_placeholder(module_of(input))) continue;
        for (const WireSource& source : sources) {
            // Sources are skipped one at a time, so a placeholder among them does not silence the
            // others.
            if (!source.module || nodes::is_placeholder(source.module)) continue;
            int src = 0, src_port = 0;
            source_of(source.module, source.port, src, src_port);
            out.push_back({src, src_port, dst, dst_port, wire_kind(source.port->port_type)});
        }
    }
}

struct Radio {
    ModuleNode* node;
    QGraphicsScene* scene;
};

bool is_radio(const ModuleNode* node) {
    return node->cpp_type == nodes::RADIO_TYPE || node->cpp_type == nodes::MIDI_WIRELESS_TYPE;
}

// Pairs radios by comparing every transmitter with every receiver, so one transmitter can feed
// several receivers and the reverse. The LEDs are only switched on here, which relies on publish
// having cleared them first.
void wireless_links(const std::vector<ModuleNode*>& modules, std::vector<WireRecord>& out) {
    std::vector<Radio> transmitters, receivers;
    for (ModuleNode* node : modules) {
        if (!is_radio(node)) continue;
        const bool tx = widget_number(node->control_named(QStringLiteral("Type"))) >= 0.5;
        (tx ? transmitters : receivers).push_back({node, node->scene()});
    }
    QSet<ModuleNode*> linked;
    for (const Radio& tx : transmitters) {
        // In down mode the transmitter reaches receivers nested below its own scene; otherwise it
        // reaches receivers in the scenes above it.
        const bool down = widget_number(tx.node->control_named(QStringLiteral("Mode"))) < 0.5;
        for (const Radio& rx : receivers) {
            // Both name and type must match, so a Wireless and a MIDI Wireless module do not link
            // even under one name.
            if (tx.node->name != rx.node->name || tx.node->cpp_type != rx.node->cpp_type) continue;
            const bool links = down ? scene_encloses(tx.scene, rx.scene) : scene_encloses(rx.scene, tx.scene);
            if (!links) continue;
            // Channels pair index by index up to the smaller count: 4 inlets against 2 outlets
            // give 0 to 0 and 1 to 1.
            const int channels = int(std::min(tx.node->inlet_ports.size(), rx.node->outlet_ports.size()));
            for (int i = 0; i < channels; ++i) out.push_back({tx.node->node_id, i, rx.node->node_id, i, 0});
            linked.insert(tx.node);
            linked.insert(rx.node);
        }
    }
    for (ModuleNode* node : modules)
        if (linked.contains(node)) _set_radio_status_led(node, 1.0);
}

ordered_json wire_json(const WireRecord& w) {
    ordered_json record;
    record["src"] = w.src;
    record["src_port"] = w.src_port;
    record["dst"] = w.dst;
    record["dst_port"] = w.dst_port;
    record["kind"] = w.kind;
    return record;
}

}  // namespace

ModuleNode* as_module(QGraphicsItem* item) {
    if (!item) return nullptr;
    // An exact type match allows the cheap static cast. Subclasses may report their own type above
    // UserType and need the dynamic cast, while built-in Qt items are rejected without one.
    if (item->type() == ModuleNode::Type) return static_cast<ModuleNode*>(item);
    if (item->type() > QGraphicsItem::UserType) return dynamic_cast<ModuleNode*>(item);
    return nullptr;
}

WireItem* as_wire(QGraphicsItem* item) {
    // Wires share their type value with plain path items, so the cast below is what tells them
    // apart.
    if (!item || item->type() != QGraphicsPathItem::Type) return nullptr;
    return dynamic_cast<WireItem*>(item);
}

// Looks at the direct parent only; owning_module climbs the whole parent chain.
ModuleNode* module_of(const PortItem* port) {
    return port ? as_module(port->parentItem()) : nullptr;
}

ModuleNode* owning_module(QGraphicsItem* item) {
    for (; item; item = item->parentItem())
        if (ModuleNode* node = as_module(item)) return node;
    return nullptr;
}

QList<QGraphicsItem*> _get_all_items(QGraphicsScene* scene) {
    QList<QGraphicsItem*> out;
    QSet<QGraphicsScene*> seen;
    append_walk(scene, out, seen);
    return out;
}

std::vector<WireSource> _resolve_source_chain(WireItem* wire) {
    std::vector<WireSource> sources;
    // Ends the walk when chains loop, and keeps a wire pushed twice from adding its source twice.
    QSet<WireItem*> visited;
    // Depth first in wire-list order, without recursion: long chains stay safe.
    std::vector<WireItem*> stack{wire};
    while (!stack.empty()) {
        WireItem* w = stack.back();
        stack.pop_back();
        if (!w || visited.contains(w)) continue;
        visited.insert(w);
        if (!w->start_port || !w->end_port) continue;
        if (w->start_port->is_output) {
            sources.push_back({module_of(w->start_port), w->start_port});
        } else if (w->end_port->is_output) {
            sources.push_back({module_of(w->end_port), w->end_port});
        } else {
            const QList<WireItem*>& upstream = w->start_port->wires;
            // Pushed in reverse because the stack pops the last entry first: for wires a, b, c the
            // push order is c, b, a, so a and everything behind it is resolved before b.
            for (auto it = upstream.crbegin(); it != upstream.crend(); ++it)
                if (*it != w) stack.push_back(*it);
        }
    }
    return sources;
}

// The first non-icon control with engine index 0 decides, and later ones are not looked at.
bool _is_feedback_seam_node(const ModuleNode* node) {
    if (!node || node->cpp_type != nodes::CV_TOOLS_TYPE) return false;
    for (const faces::FaceControl* w : node->knobs) {
        if (w->is_icon() || w->engine_idx != 0) continue;
        const QVariant value = w->current_value();
        if (value.typeId() == QMetaType::QString) return false;
        bool ok = false;
        const double number = value.toDouble(&ok);
        // The value is rounded before the test, so 0.9 counts as 1 and 1.9 does not. A text value
        // is already rejected above, even if it reads "1".
        return ok && std::isfinite(number) && faces::round_half_even(number) == 1.0;
    }
    return false;
}

QString _widget_kind(const faces::FaceControl* widget) {
    if (!widget) return QString();
    switch (widget->kind()) {
        case catalogue::WidgetKind::Text:
        case catalogue::WidgetKind::PagedText:
        case catalogue::WidgetKind::LineEdit:
        case catalogue::WidgetKind::StringCombo:
            return QStringLiteral("text");
        case catalogue::WidgetKind::File:
            return QStringLiteral("file");
        default:
            return QString();
    }
}

quint32 _non_signal_in_mask(const catalogue::Blueprint* blueprint) {
    if (!blueprint) return 0;
    quint32 mask = 0;
    // The limit matches the width of the mask, since shifting a 32-bit value by 32 or more is
    // undefined. If only inlets 1 and 3 are not audio, the mask is 2 + 8 = 10.
    for (size_t i = 0; i < blueprint->inlets.size() && i < 32; ++i)
        if (blueprint->inlets[i].type != catalogue::PortType::Audio) mask |= quint32(1) << i;
    return mask;
}

void _set_radio_status_led(ModuleNode* node, double value) {
    // Other modules are ignored, so publish can call this for every module in the patch.
    if (!node || !is_radio(node)) return;
    if (faces::FaceControl* status = node->control_named(QStringLiteral("Status")))
        status->update_value_external(value);
}

int wire_kind(const QString& port_type) {
    if (port_type == QLatin1String("wt")) return 1;
    if (port_type == QLatin1String("smp")) return 2;
    if (port_type == QLatin1String("spectrum")) return 3;
    return 0;
}

std::pair<int, int> live_port_counts(const ModuleNode& node) {
    return {int(node.inlet_ports.size()), int(node.outlet_ports.size())};
}

GraphPublication GraphPublisher::publish(QGraphicsScene* root, const LogFn& log) {
    GraphPublication pub;
    pub.all_items = _get_all_items(root);

    std::vector<ModuleNode*> modules;
    for (QGraphicsItem* item : pub.all_items) {
        if (ModuleNode* module = as_module(item)) {
            modules.push_back(module);
            pub.hardware_nodes.push_back(module);
            if (module->custom_ui_item) pub.viz_nodes.push_back(module);
            pub.node_index.insert(module->node_id, module);
        } else if (WireItem* wire = as_wire(item)) {
            pub.wire_items.push_back(wire);
        }
    }

    // Clears what the last publication left behind. This must come before wireless_links and the
    // sort, which only set LEDs and flags and never clear them.
    for (ModuleNode* module : modules) {
        module->has_error = false;
        _set_radio_status_led(module, 0.0);
        module->update();
    }

    // Needs the complete item list and index, and has to run before node_record copies is_poly.
    _update_polyphony(pub.all_items, pub.node_index);

    std::vector<ModuleNode*> published;
    for (ModuleNode* module : modules) {
        // A capsule is left out, but the nodes inside it are published on their own because the
        // walk listed them too.
        if (module->is_capsule || nodes::is_placeholder(module) || module->cpp_type == nodes::TEXT_LABEL_TYPE) continue;
        published.push_back(module);
        pub.nodes.push_back(node_record(*module, max_ports_));
    }

    std::vector<WireRecord> wires;
    physical_wires(pub.wire_items, wires);
    wireless_links(modules, wires);
    for (const WireRecord& w : wires) pub.wires.push_back(wire_json(w));

    // Kahn's order over the published ids (each id once, in node-list order).
    std::vector<int> ids;
    std::vector<ModuleNode*> id_nodes;
    // Maps a node id to a dense slot from 0 to count - 1, which indexes ids, id_nodes, in_degree,
    // successors and placed alike.
    QHash<int, int> slot_of;
    for (ModuleNode* module : published) {
        if (slot_of.contains(module->node_id)) continue;
        slot_of.insert(module->node_id, int(ids.size()));
        ids.push_back(module->node_id);
        id_nodes.push_back(module);
    }
    const size_t count = ids.size();
    std::vector<int> in_degree(count, 0);
    std::vector<std::vector<int>> successors(count);
    for (const WireRecord& w : wires) {
        const auto src = slot_of.constFind(w.src);
        const auto dst = slot_of.constFind(w.dst);
        // A wire with an unpublished end stays in the wire list but does not affect the order.
        // Parallel wires are counted once each in both successors and in_degree, so the counts
        // still reach 0.
        if (src == slot_of.constEnd() || dst == slot_of.constEnd()) continue;
        successors[*src].push_back(*dst);
        ++in_degree[*dst];
    }
    std::vector<char> placed(count, 0);
    std::deque<int> queue;
    for (size_t i = 0; i < count; ++i)
        if (in_degree[i] == 0) queue.push_back(int(i));
    pub.order.reserve(count);
    // With A to B, A to C and B to C, the in-degrees are 0, 1, 2. Placing A leaves 0 and 1,
    // placing B frees C, and the order is A, B, C.
    auto drain = [&] {
        while (!queue.empty()) {
            const int n = queue.front();
            queue.pop_front();
            placed[n] = 1;
            pub.order.push_back(ids[n]);
            for (int next : successors[n])
                if (--in_degree[next] == 0) queue.push_back(next);
        }
    };
    drain();
    // Seams are released only when the first pass got stuck, so in a patch without loops they keep
    // their normal place. For a loop of X and seam S, neither is placed at first; releasing S
    // brings X to 0, and the order becomes S, X.
    if (pub.order.size() < count) {
        for (size_t i = 0; i < count; ++i) {
            if (placed[i] || !_is_feedback_seam_node(id_nodes[i])) continue;
            // Released seams: later decrements take them below 0, never back to 0.
            in_degree[i] = 0;
            queue.push_back(int(i));
        }
        drain();
    }

    QSet<int> flagged;
    QStringList names;
    // What remains is on an unbroken loop or fed by one. The ids are still appended, so the order
    // holds each published id exactly once.
    for (size_t i = 0; i < count; ++i) {
        if (placed[i]) continue;
        pub.order.push_back(ids[i]);
        pub.error_nodes.push_back(ids[i]);
        flagged.insert(ids[i]);
        ModuleNode* module = id_nodes[i];
        names.push_back(module->name.isEmpty()
                            ? QStringLiteral("id %1").arg(ids[i])
                            : QStringLiteral("%1 (id %2)").arg(module->name).arg(ids[i]));
    }
    // Goes over published rather than id_nodes, so every module that carries a flagged id is
    // marked.
    for (ModuleNode* module : published) {
        if (!flagged.contains(module->node_id)) continue;
        module->has_error = true;
        module->update();
    }
    if (!flagged.isEmpty()) {
        // Sets are compared, so a different group of nodes is reported anew while the same group
        // stays quiet.
        if (flagged != last_error_nodes_) {
            guarded_log(log,
                        QStringLiteral("Invalid patch: feedback loop without a CV Tools (Feedback Buffer) seam — ") +
                            names.join(QStringLiteral(", ")),
                        QStringLiteral("ERROR"));
        }
        last_error_nodes_ = flagged;
    } else if (!last_error_nodes_.isEmpty()) {
        guarded_log(log, QStringLiteral("Patch error resolved: feedback loop fixed."), QStringLiteral("INFO"));
        last_error_nodes_.clear();
    }
    return pub;
}

}  // namespace duderev::canvas
