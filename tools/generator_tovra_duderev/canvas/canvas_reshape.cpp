// Reshape re-wiring: a module that rebuilt its ports keeps its cables where
// a port of the same name, or of a synonym, still exists.
#include <QGraphicsScene>
#include <QRegularExpression>

#include <cmath>
#include <map>

#include "duderev_canvas.h"
#include "graph_publication.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"

namespace duderev::canvas {

using nodes::ModuleNode;
using nodes::PortItem;
using nodes::WireItem;

// Matches a bare "L" or "R", or one followed by a single space and digits. "R 2" passes; "Left"
// and "L2" do not.
bool is_channel_side(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^[LR]( [0-9]+)?$"));
    return re.match(name).hasMatch();
}

// Flips the first letter and keeps the rest, so "L 2" gives "R 2". Any first letter other than L
// turns into L and an empty name has no first letter, so the name must have passed is_channel_side
// before it comes here.
QString stereo_sibling(const QString& side_name) {
    QString sibling = side_name;
    sibling[0] = side_name[0] == QLatin1Char('L') ? QLatin1Char('R') : QLatin1Char('L');
    return sibling;
}

// The same shape as is_channel_side with "In" or "Out" as the word: "In" and "Out 3" pass, "Input"
// does not.
bool is_mono_name(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^(In|Out)( [0-9]+)?$"));
    return re.match(name).hasMatch();
}

// The suffix keeps its leading space, so that a side letter can be put straight in front of it:
// "In 2" gives " 2", which makes "L 2". A name without a space gives an empty suffix and ends up
// as plain "L" or "R".
QString mono_suffix(const QString& mono_name) {
    const auto space = mono_name.indexOf(QLatin1Char(' '));
    return space < 0 ? QString() : mono_name.mid(space);
}

// Finds the port that should inherit a cable from a port called old_name, or null when no
// unclaimed port fits. The claimed set is only read here; the caller adds the port it gets,
// otherwise the next cable could land on the same one.
PortItem* _find_swap_target_port(const QList<PortItem*>& ports, const QString& old_name,
                                 const QSet<PortItem*>& claimed) {
    // The exact name is tried over the whole list before any synonym, so a synonym earlier in the
    // list cannot win over a port that kept its name.
    for (PortItem* p : ports)
        if (!claimed.contains(p) && p->port_name == old_name) return p;
    for (const QStringList& set : catalogue::SWAP_PORT_SYNONYMS()) {
        if (!set.contains(old_name)) continue;
        // Within a synonym set the order of the ports decides, not the order of the words in the
        // set. When every member of this set is claimed or absent, the search goes on to the next
        // set holding the name.
        for (PortItem* p : ports)
            if (!claimed.contains(p) && set.contains(p->port_name)) return p;
    }
    return nullptr;
}

namespace {

// A cable carried across a rebuild: the far port and the name of this module's port.
struct CarriedCable {
    // A port of another module, not null once capture_cables has filled it in. That is why it can
    // still be used after this module's own ports have been rebuilt or the module deleted.
    PortItem* far = nullptr;
    QString own_name;
    // Noted at capture time, because the port it describes may no longer exist when the cable is
    // put back.
    bool own_audio = false;
};

// The two sides stay apart because inputs are matched against inlets and outputs against outlets.
// Within a side the cables keep port order, then wire order, and that order decides which cable
// claims a port first.
struct CarriedCables {
    std::vector<CarriedCable> inputs;
    std::vector<CarriedCable> outputs;
};

// Normal wires only (an output joined to an input); cables back into the same module stay behind.
CarriedCables capture_cables(ModuleNode* node) {
    CarriedCables carried;
    auto capture = [node](const QList<PortItem*>& ports, std::vector<CarriedCable>& into) {
        for (PortItem* own : ports) {
            for (WireItem* w : own->wires) {
                // A wire may have been stored in either direction, so the far end is whichever end
                // is not the port at hand.
                PortItem* far = w->start_port == own ? w->end_port : w->start_port;
                if (!far || far->is_output == own->is_output) continue;
                // A cable from the module to itself would have a far end among the very ports that
                // are about to be replaced, leaving a dangling pointer in the record.
                if (module_of(far) == node) continue;
                into.push_back({far, own->port_name, own->port_type == QLatin1String("audio")});
            }
        }
    };
    capture(node->inlet_ports, carried.inputs);
    capture(node->outlet_ports, carried.outputs);
    return carried;
}

// True when the audio ports of one side were mono by name before and are all channel sides now:
// "In" becoming "L" and "R" counts, "In" becoming "L", "R" and "Side" does not. Ports that are not
// audio play no part.
bool went_mono_to_stereo(const QStringList& old_audio, const QList<PortItem*>& ports) {
    QStringList now;
    for (PortItem* p : ports)
        if (p->port_type == QLatin1String("audio")) now << p->port_name;
    // std::all_of is true for an empty range, so without this check a module that gained its first
    // audio port or lost its last one could pass as a change to stereo.
    if (old_audio.isEmpty() || now.isEmpty()) return false;
    return std::all_of(old_audio.begin(), old_audio.end(), is_mono_name) &&
           std::all_of(now.begin(), now.end(), is_channel_side);
}

// Returns copies of the names, so the list taken before a rebuild can still be compared with the
// ports that exist after it.
QStringList audio_names(const QList<PortItem*>& ports) {
    QStringList names;
    for (PortItem* p : ports)
        if (p->port_type == QLatin1String("audio")) names << p->port_name;
    return names;
}

// Takes the first port with exactly this name, whether or not a cable has claimed it;
// channel_match makes that check itself.
PortItem* port_named(const QList<PortItem*>& ports, const QString& name) {
    for (PortItem* p : ports)
        if (p->port_name == name) return p;
    return nullptr;
}

// The mono-to-stereo pick: the far port's side (L when neutral) with the old mono suffix.
PortItem* channel_match(const QList<PortItem*>& ports, const CarriedCable& cable, const QSet<PortItem*>& claimed) {
    // The side comes from the far port and the number from this module's old port: a cable from "R
    // 1" into the old "In 2" looks for "R 2". Null sends the caller on to the search by name.
    if (!is_mono_name(cable.own_name)) return nullptr;
    const QString suffix = mono_suffix(cable.own_name);
    const QString side = is_channel_side(cable.far->port_name) ? cable.far->port_name.left(1) : QStringLiteral("L");
    PortItem* preferred = port_named(ports, side + suffix);
    return preferred && !claimed.contains(preferred) ? preferred : nullptr;
}

// Looks through the wires of the output alone, and accepts both directions because start and end
// do not tell which port is the output.
bool wire_exists(PortItem* output, PortItem* input) {
    for (WireItem* w : output->wires)
        if ((w->start_port == output && w->end_port == input) || (w->start_port == input && w->end_port == output))
            return true;
    return false;
}


// Re-points carried cables onto the node's ports: the channel match first where
// a side went mono to stereo, then by name; each new port takes one cable per side.
void reconnect(DuderevCanvas& canvas, ModuleNode* node, const CarriedCables& carried, bool inputs_to_stereo,
               bool outputs_to_stereo) {
    // With "In" rebuilt as "L" and "R", cables from a far "L" and a far "R" each find their own
    // side. A second cable from a far "L" finds "L" claimed and is left to the search by name; if
    // that fails too it is not put back, since its old wire is already gone.
    QSet<PortItem*> claimed_in, claimed_out;
    for (const CarriedCable& c : carried.inputs) {
        PortItem* p = inputs_to_stereo && c.own_audio ? channel_match(node->inlet_ports, c, claimed_in) : nullptr;
        if (!p) p = _find_swap_target_port(node->inlet_ports, c.own_name, claimed_in);
        if (!p) continue;
        claimed_in.insert(p);
        canvas._create_swap_wire(c.far, p);
    }
    for (const CarriedCable& c : carried.outputs) {
        PortItem* p = outputs_to_stereo && c.own_audio ? channel_match(node->outlet_ports, c, claimed_out) : nullptr;
        if (!p) p = _find_swap_target_port(node->outlet_ports, c.own_name, claimed_out);
        if (!p) continue;
        claimed_out.insert(p);
        // The arguments swap places compared with the inputs above, because _create_swap_wire
        // expects the output port first.
        canvas._create_swap_wire(p, c.far);
    }
}

// Every wire on the module's ports, each once, without publishing.
void destroy_module_wires(DuderevCanvas& canvas, ModuleNode* node) {
    // The wires are gathered before the first is destroyed, so the walk over the ports' wire lists
    // does not depend on what _destroy_wire does to them. A cable between two ports of this module
    // turns up under both, hence the check for duplicates.
    QList<WireItem*> doomed;
    for (const QList<PortItem*>* list : {&node->inlet_ports, &node->outlet_ports})
        for (PortItem* p : *list)
            for (WireItem* w : p->wires)
                if (!doomed.contains(w)) doomed.push_back(w);
    for (WireItem* w : doomed) canvas._destroy_wire(w, false);
}

}  // namespace

// Draws the wire in the scene that holds the output's module, which need not be the one on show,
// as with a module inside a capsule. The current scene is the fallback; with neither there is no
// wire and the result is null.
WireItem* DuderevCanvas::_create_swap_wire(PortItem* output_port, PortItem* input_port) {
    QGraphicsScene* scene = current_scene();
    if (ModuleNode* owner = module_of(output_port); owner && owner->scene()) scene = owner->scene();
    if (!scene) return nullptr;
    return _connect_ports(output_port, input_port, scene);
}

// Rebuilds a module's ports from its parameters and puts its cables back. The order matters: names
// and cables are recorded while the old ports exist, the wires go before the ports they hang on,
// and the matching runs against the new ports. Publication waits until the end, so the patch
// without its cables is not sent out from here.
void DuderevCanvas::reshape_dynamic_node(ModuleNode* node) {
    if (!node) return;
    // 1-2. what the module had and the cables it carries
    QStringList old_out_names;
    // Kept for step 8, which adds cables only to outputs whose name did not exist before the
    // rebuild.
    for (PortItem* p : node->outlet_ports) old_out_names << p->port_name;
    const QStringList old_audio_in = audio_names(node->inlet_ports);
    const QStringList old_audio_out = audio_names(node->outlet_ports);
    const CarriedCables carried = capture_cables(node);

    // 3. every wire on the module's ports goes, each once
    destroy_module_wires(*this, node);

    // 4-5. the new ports
    node->rebuild_ports_from_params();
    const bool inputs_to_stereo = went_mono_to_stereo(old_audio_in, node->inlet_ports);
    const bool outputs_to_stereo = went_mono_to_stereo(old_audio_out, node->outlet_ports);

    // 6-7. re-point inputs, then outputs
    reconnect(*this, node, carried, inputs_to_stereo, outputs_to_stereo);

    // 8. a new stereo output follows its sibling's cable onto the far sibling input
    for (PortItem* out : node->outlet_ports) {
        // Example: "Out" was cabled to a far "L" and is now "L" and "R". The reconnection puts the
        // old cable on "L"; this loop then finds the new, empty "R" and joins it to the far
        // module's "R".
        if (out->port_type != QLatin1String("audio") || !is_channel_side(out->port_name)) continue;
        if (old_out_names.contains(out->port_name) || !out->wires.isEmpty()) continue;
        PortItem* sibling = port_named(node->outlet_ports, stereo_sibling(out->port_name));
        // The far end can be mirrored only when the sibling has exactly one cable; with none there
        // is nothing to follow, and with several no single one to choose.
        if (!sibling || sibling->wires.size() != 1) continue;
        WireItem* w = sibling->wires.first();
        PortItem* far_in = w->start_port == sibling ? w->end_port : w->start_port;
        if (!far_in || far_in->is_output || !is_channel_side(far_in->port_name)) continue;
        ModuleNode* far_node = module_of(far_in);
        if (!far_node || far_node == node) continue;
        PortItem* far_sibling = port_named(far_node->inlet_ports, stereo_sibling(far_in->port_name));
        // Only a second wire between the same two ports is ruled out here; other cables on the far
        // sibling do not prevent the new one.
        if (!far_sibling || wire_exists(out, far_sibling)) continue;
        _create_swap_wire(out, far_sibling);
    }

    // 9. one publication
    broadcast_graph();
}

}  // namespace duderev::canvas

// ---------------------------------------------------------------- swap

namespace duderev::canvas {

namespace {

using Json = nlohmann::ordered_json;

// The slot of a definition with its sorted display conditions; empty without both.
QString slot_composite(const catalogue::ParamSpec& def) {
    // Builds a key that tells apart definitions sharing a slot but shown under different
    // conditions. Slot 3 shown while "mode" is 1 or 2 gives "3|mode=1,2".
    if (!def.has_slot() || def.show_if.empty()) return QString();
    QStringList conditions;
    for (const catalogue::Condition& c : def.show_if) {
        QStringList values;
        for (int v : c.allowed) values << QString::number(v);
        conditions << c.selector + QLatin1Char('=') + values.join(QLatin1Char(','));
    }
    // Sorting makes two definitions with the same conditions in a different order give the same
    // key. The values inside one condition keep the order they were written in.
    conditions.sort();
    return def.slot.toString() + QLatin1Char('|') + conditions.join(QLatin1Char(';'));
}

Json variant_json(const QVariant& v) {
    if (!v.isValid()) return nullptr;
    if (v.typeId() == QMetaType::QString) return v.toString().toStdString();
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? Json(d) : Json(v.toString().toStdString());
}

}  // namespace

// Builds the parameter list for a swap partner. Each new definition takes the old value with the
// same slot and conditions, failing that the one with the same name, failing that its own default.
// The result follows the order of the new definitions, without icons.
Json DuderevCanvas::_remap_params_by_name(const Json& old_values, const std::vector<catalogue::ParamSpec>& old_definitions,
                                          const std::vector<catalogue::ParamSpec>& new_definitions) {
    std::vector<const catalogue::ParamSpec*> named_defs;
    for (const catalogue::ParamSpec& d : old_definitions)
        if (!d.is_icon() && !d.name.isEmpty()) named_defs.push_back(&d);
    std::map<QString, Json> by_name, by_composite;
    size_t k = 0;
    if (old_values.is_array()) {
        for (const Json& e : old_values) {
            if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
            const Json value = e.contains("val") ? e["val"] : Json(nullptr);
            by_name[QString::fromStdString(e["name"].get<std::string>())] = value;
            // The k-th named value is taken to belong to the k-th named definition that is not an
            // icon. Entries without a text name are skipped without advancing k, which keeps the
            // two in step.
            if (k < named_defs.size()) {
                const QString composite = slot_composite(*named_defs[k]);
                if (!composite.isEmpty()) by_composite[composite] = value;
            }
            ++k;
        }
    }
    Json out = Json::array();
    for (const catalogue::ParamSpec& d : new_definitions) {
        if (d.is_icon()) continue;
        Json value;
        bool carried = false;
        const QString composite = slot_composite(d);
        if (!composite.isEmpty() && by_composite.count(composite)) {
            value = by_composite[composite];
            carried = true;
        } else if (by_name.count(d.name)) {
            value = by_name[d.name];
            carried = true;
        }
        // A choice beyond the end of a shorter option list falls back to the last option: with 4
        // options a saved 7 becomes 3. Rounding serves the comparison alone, so a value within
        // range is passed on as it was.
        if (carried && value.is_number() && !d.options.isEmpty()) {
            const double rounded = std::nearbyint(value.get<double>());
            if (rounded > d.options.size() - 1) value = int(d.options.size()) - 1;
        }
        if (!carried) value = variant_json(d.val);
        out.push_back(Json{{"name", d.name.toStdString()}, {"val", value}});
    }
    return out;
}

// Carries the automation settings, the preset binding and the extra keys over to mappings with the
// same base name; the other fields of the new mapping stay. Mappings without a base name are not
// matched, and if an old name occurs twice the later one counts.
void DuderevCanvas::_migrate_mappings_by_name(const std::vector<nodes::ParamMapping>& old_mappings,
                                              std::vector<nodes::ParamMapping>& new_mappings) {
    std::map<QString, const nodes::ParamMapping*> by_name;
    for (const nodes::ParamMapping& m : old_mappings)
        if (!m.base_name.isEmpty()) by_name[m.base_name] = &m;
    for (nodes::ParamMapping& m : new_mappings) {
        const auto it = by_name.find(m.base_name);
        if (m.base_name.isEmpty() || it == by_name.end()) continue;
        m.auto_expose = it->second->auto_expose;
        m.auto_name = it->second->auto_name;
        m.auto_id = it->second->auto_id;
        m.preset_bind = it->second->preset_bind;
        m.extra = it->second->extra;
    }
}

// Replaces a module by its blueprint's partner at the same position. False means that the old
// module is still in place; after true it has been deleted and the caller's pointer must not be
// used again.
bool DuderevCanvas::_swap_module(ModuleNode* node) {
    if (!node || !node->blueprint || node->blueprint->swap_partner.isEmpty()) return false;
    const QString partner_name = node->blueprint->swap_partner;
    const catalogue::Blueprint* partner = _find_blueprint(partner_name);
    if (!partner) {
        emit log_requested(QStringLiteral("Swap target '%1' not found in registry").arg(partner_name),
                           QStringLiteral("WARN"));
        return false;
    }
    QGraphicsScene* scene = node->scene();
    if (!scene) return false;
    const QPointF pos = node->pos();
    const Json saved = node->serialize();
    const bool flipped = node->is_flipped;

    // The partner is placed first: when it is refused the old module stays as it was.
    const Json overrides = {{"name", node->name.toStdString()},
                            {"params", _remap_params_by_name(saved.value("params", Json::array()),
                                                             node->blueprint->params, partner->params)}};
    ModuleNode* fresh = add_node(partner_name, pos.x(), pos.y(), &overrides, false, scene);
    if (!fresh) return false;

    // The cables have to be recorded before the wires are destroyed, and the mappings copied while
    // the old module still exists.
    const CarriedCables carried = capture_cables(node);
    destroy_module_wires(*this, node);
    _migrate_mappings_by_name(node->param_mappings, fresh->param_mappings);
    // These lists hold plain pointers and are next refilled by a publication, so the module is
    // taken out of them before it is deleted.
    active_hardware_nodes.removeAll(node);
    active_viz_nodes.removeAll(node);
    active_node_index.erase(node->node_id);
    node->release_proxy_widgets();
    // removeItem hands ownership of the item back to the caller, which is why the delete follows.
    scene->removeItem(node);
    delete node;

    if (flipped) {
        fresh->is_flipped = true;
        fresh->_layout_node();
    }
    // A swap matches by name and synonym alone; the two false flags switch off the mono-to-stereo
    // choice.
    reconnect(*this, fresh, carried, false, false);
    broadcast_graph();
    return true;
}

}  // namespace duderev::canvas
