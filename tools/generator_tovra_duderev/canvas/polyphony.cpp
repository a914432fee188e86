/*
 * Works out which modules are polyphonic and recolours the wires to match. One update sorts the
 * items into modules and wires, resets each module's is_poly to its starting value, turns the
 * wires into directed edges between modules, spreads polyphony along those edges and only then
 * colours the wires. The order matters, because spreading starts from the reset flags and needs
 * the complete set of edges, while colouring reads the final flags. Ports of a capsule are traced
 * to the inner module behind them, so a capsule can carry different polyphony on different ports.
 */
#include "polyphony.h"

#include <QGraphicsItem>
#include <QVariant>

#include <vector>

#include "graph_publication.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

namespace {

// The module whose polyphony a port stands for: a capsule port with an inner
// node of the index reads that inner module.
ModuleNode* behind_port(ModuleNode* module, const PortItem* port, const QHash<int, ModuleNode*>& node_map) {
    if (module && module->is_capsule && port && port->inner_node_id) {
        if (ModuleNode* inner = node_map.value(*port->inner_node_id, nullptr)) return inner;
    }
    // Also reached when the inner id isn't in node_map. The capsule then stands for itself, and a
    // null module stays null.
    return module;
}

// True for a wire that joins two inputs. Both ports are dereferenced, so callers pass only wires
// with both ends set.
bool is_chain(const WireItem* wire) { return !wire->start_port->is_output && !wire->end_port->is_output; }

// The propagation rules as a graph: once a node is polyphonic, every target
// of it becomes polyphonic. The least fixed point of repeated passes over the
// wires is the set reached from the starting modules.
class PolyGraph {
public:
    // Ignores missing modules and self-loops. Duplicate edges are harmless, as spread skips a
    // target that is already polyphonic.
    void edge(ModuleNode* from, ModuleNode* to) {
        if (!from || !to || from == to) return;
        targets_[slot(from)].push_back(to);
    }

    // A module reached through an edge is queued only when its flag turns true, so the loop ends
    // even on feedback. With A polyphonic and edges A to B and B to A, A marks B, then B finds A
    // already marked and the work list runs empty.
    void spread(const std::vector<ModuleNode*>& modules) {
        std::vector<ModuleNode*> work;
        for (ModuleNode* m : modules)
            if (m->is_poly) work.push_back(m);
        while (!work.empty()) {
            ModuleNode* m = work.back();
            work.pop_back();
            const auto found = slots_.constFind(m);
            // Only modules with outgoing edges have a slot, so this one has nothing to pass on.
            if (found == slots_.constEnd()) continue;
            for (ModuleNode* t : targets_[*found]) {
                if (t->is_poly) continue;
                t->is_poly = true;
                work.push_back(t);
            }
        }
    }

private:
    int slot(ModuleNode* m) {
        auto found = slots_.constFind(m);
        if (found != slots_.constEnd()) return *found;
        // The size before the append is the new list's index: the first module gets 0, the second
        // 1.
        slots_.insert(m, int(targets_.size()));
        targets_.emplace_back();
        return int(targets_.size()) - 1;
    }

    QHash<ModuleNode*, int> slots_;
    std::vector<std::vector<ModuleNode*>> targets_;
};

}  // namespace

// An unset property reads as an invalid QVariant and doesn't count. Only a value that is present
// and converts to false is an override.
bool has_script_mono_override(const ModuleNode* node) {
    if (!node) return false;
    const QVariant flag = node->property(SCRIPT_POLY_OVERRIDE_PROPERTY);
    return flag.isValid() && !flag.toBool();
}

bool _is_poly_absorber(const ModuleNode* node) {
    if (!node) return false;
    // Tested before the blueprint, so a script module without one can still absorb.
    if (has_script_mono_override(node)) return true;
    return node->blueprint && node->blueprint->absorbs_polyphony();
}

QColor wire_colour(const QString& port_type, bool polyphonic) {
    namespace nc = node_constants;
    // MIDI and data wires have one colour each, whatever the polyphony. Types not named here,
    // control among them, end up with the control colours.
    if (port_type == QLatin1String("midi")) return nc::color("COLOR_MIDI");
    if (port_type == QLatin1String("wt") || port_type == QLatin1String("smp") ||
        port_type == QLatin1String("spectrum"))
        return nc::color("COLOR_DATA");
    if (port_type == QLatin1String("audio"))
        return polyphonic ? nc::color("COLOR_AUDIO") : nc::color("COLOR_MONO_AUDIO");
    return polyphonic ? nc::color("COLOR_CONTROL") : nc::color("COLOR_MONO_CTRL");
}

void _update_polyphony(const QList<QGraphicsItem*>& all_items, const QHash<int, ModuleNode*>& node_map) {
    std::vector<ModuleNode*> modules;
    std::vector<WireItem*> wires;
    for (QGraphicsItem* item : all_items) {
        if (ModuleNode* m = as_module(item)) modules.push_back(m);
        else if (WireItem* w = as_wire(item)) {
            // A wire with a missing end is left out entirely and keeps its present colour.
            if (w->start_port && w->end_port) wires.push_back(w);
        }
    }

    // Overwrites the result of the previous update, so a module loses its polyphony once its
    // source is gone. The script override wins over force_poly.
    for (ModuleNode* m : modules)
        m->is_poly = !has_script_mono_override(m) && m->blueprint && m->blueprint->force_poly;

    // Chain sources do not depend on polyphony: resolve each chain once.
    std::vector<std::vector<WireSource>> chain_sources(wires.size());
    PolyGraph graph;
    for (size_t i = 0; i < wires.size(); ++i) {
        WireItem* w = wires[i];
        if (is_chain(w)) {
            // Stored before the receiver is checked, because the colouring loop needs the sources
            // even when no edge is added.
            chain_sources[i] = _resolve_source_chain(w);
            ModuleNode* receiver = behind_port(module_of(w->end_port), w->end_port, node_map);
            // An absorber gets no incoming edge here. It keeps its starting value, so force_poly
            // can still make it polyphonic.
            if (!receiver || _is_poly_absorber(receiver)) continue;
            // Any one polyphonic source of the chain is enough to make the receiver polyphonic.
            for (const WireSource& s : chain_sources[i])
                if (s.module) graph.edge(behind_port(s.module, s.port, node_map), receiver);
            continue;
        }
        // A wire may have been stored in either direction, so the output end is found by its flag
        // and the other end is the input.
        PortItem* output = w->start_port->is_output ? w->start_port : w->end_port;
        PortItem* input = output == w->start_port ? w->end_port : w->start_port;
        ModuleNode* source_module = module_of(output);
        ModuleNode* receiver_module = module_of(input);
        if (!source_module || !receiver_module) continue;
        ModuleNode* source = behind_port(source_module, output, node_map);
        // An inner module that feeds a capsule's output also makes the capsule itself polyphonic.
        if (source != source_module) graph.edge(source, source_module);
        ModuleNode* receiver = behind_port(receiver_module, input, node_map);
        // The capsule takes on the source's polyphony even when the inner module behind this inlet
        // absorbs it. The absorber test below concerns only the module that really receives the
        // signal.
        if (receiver != receiver_module) graph.edge(source, receiver_module);
        if (!_is_poly_absorber(receiver)) graph.edge(source, receiver);
    }
    graph.spread(modules);

    for (size_t i = 0; i < wires.size(); ++i) {
        WireItem* w = wires[i];
        WireSource source;
        if (is_chain(w)) {
            // Without a source there is nothing to derive a colour from, so the wire stays as it
            // is.
            if (chain_sources[i].empty()) continue;
            // A chain with several sources is coloured after the first one, although all of them
            // took part in the spreading.
            source = chain_sources[i].front();
        } else {
            PortItem* output = w->start_port->is_output ? w->start_port : w->end_port;
            source = {module_of(output), output};
        }
        ModuleNode* behind = behind_port(source.module, source.port, node_map);
        const bool polyphonic = behind && behind->is_poly;
        w->is_mono = !polyphonic;
        w->set_wire_colour(wire_colour(source.port->port_type, polyphonic));
    }
}

}  // namespace duderev::canvas
