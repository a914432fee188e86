#include "patch_writer.h"

#include <QGraphicsScene>
#include <QString>

#include <climits>
#include <cmath>
#include <cstdio>

#include "json_access.h"
#include "literal_text.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/back_panel/node_back_panel.h"
#include "tools/generator_tovra_duderev/faces/face_control.h"
#include "tools/generator_tovra_duderev/main/tool_hosts.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/node_types.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::claude {

using nodes::ModuleNode;
using nodes::PortItem;

std::optional<long long> node_id_integer(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return (long long)std::trunc(d);
    }
    if (v.is_string()) {
        QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        if (t.startsWith('+')) t.remove(0, 1);
        bool ok = false;
        const long long n = t.toLongLong(&ok, 10);
        if (ok && !t.isEmpty() && !t.contains(' ')) return n;
    }
    return std::nullopt;
}

std::string no_node_text(const Json& node_id) {
    return "no node with id " + plain_text(node_id) + " in the current patch";
}

NodeLookup find_node(canvas::DuderevCanvas* canvas, const Json& node_id) {
    NodeLookup out;
    const auto id = node_id_integer(node_id);
    if (canvas && id && *id >= INT_MIN && *id <= INT_MAX) {
        auto it = canvas->active_node_index.find(int(*id));
        if (it != canvas->active_node_index.end() && it->second) {
            out.node = it->second;
            return out;
        }
    }
    out.error = no_node_text(node_id);
    return out;
}

PortLookup resolve_live_port(const ModuleNode* node, const Json& port, bool is_output) {
    PortLookup out;
    const QList<PortItem*>& ports = is_output ? node->outlet_ports : node->inlet_ports;
    const std::string what = "node " + std::to_string(node->node_id) + (is_output ? " outlet" : " inlet");
    const long long last = (long long)ports.size() - 1;
    auto ranged = [&](long long index, const std::string& spec) {
        if (index >= 0 && index <= last)
            out.index = int(index);
        else
            out.error = what + " index " + spec + " out of range (0.." + std::to_string(last) + ")";
        return out;
    };
    if (port.is_boolean()) {
        out.error = what + " must be a port index or name";
        return out;
    }
    if (port.is_number_integer()) return ranged(port.get<long long>(), number_text(port));
    if (port.is_string()) {
        const QString raw = QString::fromStdString(port.get<std::string>());
        const QString text = raw.trimmed();
        for (int i = 0; i < ports.size(); ++i)
            if (ports[i]->port_name.trimmed().compare(text, Qt::CaseInsensitive) == 0) {
                out.index = i;
                return out;
            }
        bool digits = !text.isEmpty();
        for (QChar c : text)
            if (!c.isDigit()) digits = false;
        if (digits) {
            bool ok = false;
            const long long n = text.toLongLong(&ok);
            return ranged(ok ? n : LLONG_MAX, text.toStdString());
        }
        std::string names = "[";
        for (int i = 0; i < ports.size(); ++i)
            names += (i ? ", " : "") + quoted_text(ports[i]->port_name.toStdString());
        names += "]";
        out.error = "no " + what + " named " + quoted_text(raw.toStdString()) + "; available: " + names;
        return out;
    }
    out.error = what + " must be a port index or name";
    return out;
}

}  // namespace duderev::claude

// ---- the module and wire tools

namespace duderev::claude {

GeneratorTovraDuderevTool* main_tool(canvas::DuderevCanvas* canvas) {
    auto* host = canvas ? dynamic_cast<ToolCanvasHost*>(canvas->main_app) : nullptr;
    return host ? &host->tool() : nullptr;
}

std::optional<double> real_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const QString t = QString::fromStdString(v.get<std::string>()).trimmed();
        bool ok = false;
        const double d = t.toDouble(&ok);
        if (ok) return d;
        const QString l = t.toLower();
        if (l == "nan" || l == "+nan" || l == "-nan") return std::nan("");
        if (l == "inf" || l == "+inf" || l == "infinity" || l == "+infinity") return HUGE_VAL;
        if (l == "-inf" || l == "-infinity") return -HUGE_VAL;
    }
    return std::nullopt;
}

std::string general_number(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

using canvas::DuderevCanvas;
using nodes::CapsuleNode;
using nodes::WireItem;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

Json err(const std::string& text) { return Json{{"error", text}}; }

long long rounded(double v) { return (long long)std::nearbyint(v); }

bool is_strict_type(const QString& t) {
    return t == "midi" || t == "wt" || t == "smp" || t == "spectrum";
}

void refresh_back_panel(ModuleNode* node) {
    if (auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(node->back_panel)) panel->update_from_mappings();
}

// The saved record of a capsule, searched depth-first through interiors.
const Json* find_capsule_record(const Json& nodes_list, long long id) {
    if (!nodes_list.is_array()) return nullptr;
    for (const Json& n : nodes_list) {
        if (field(n, "id").is_number_integer() && field(n, "id").get<long long>() == id) return &n;
        if (const Json* inner = find_capsule_record(field(n, "inner_nodes"), id)) return inner;
    }
    return nullptr;
}

std::string type_name_of(const Json& record) {
    for (const char* key : {"base_name", "name"}) {
        const Json& v = field(record, key);
        if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    }
    return std::string();
}

template <class F>
Json guarded(const std::string& tool, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return err(tool + " failed: " + e.what());
    }
}

}  // namespace

Json add_module(DuderevCanvas* canvas, const Json& name, const Json& x, const Json& y) {
    if (!name.is_string() || name.get<std::string>().empty()) return err("add_module needs a module name (string)");
    const auto fx = real_number(x), fy = real_number(y);
    if (!fx || !fy) return err("add_module needs numeric x and y");
    const std::string text = name.get<std::string>();
    ModuleNode* node = nullptr;
    try {
        node = canvas->add_node(QString::fromStdString(text), *fx, *fy);
    } catch (const std::exception& e) {
        return err(std::string("add_module failed: ") + e.what());
    }
    if (!node)
        return err("could not add " + quoted_text(text) +
                   " — either it's not a known module, or a placement constraint (root-only / singleton) blocked it");
    return Json{{"ok", true}, {"node", Json{{"id", node->node_id}, {"name", s(node->name)}}}};
}

Json move_module(DuderevCanvas* canvas, const Json& node_id, const Json& x, const Json& y) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    const auto fx = real_number(x), fy = real_number(y);
    if (!fx || !fy) return err("move_module needs numeric x and y");
    ModuleNode* node = found.node;
    return guarded("move_module", [&] {
        node->setPos(*fx, *fy);
        try {
            for (const auto* list : {&node->inlet_ports, &node->outlet_ports})
                for (PortItem* p : *list)
                    for (WireItem* w : p->wires) w->update_path();
            node->update();
        } catch (...) {
        }
        canvas->broadcast_graph();
        return Json{{"ok", true},
                    {"node", Json{{"id", node->node_id}, {"x", rounded(node->pos().x())}, {"y", rounded(node->pos().y())}}}};
    });
}

Json align_modules(DuderevCanvas* canvas, const Json& node_ids, const Json& mode, const Json& anchor_id) {
    if (!node_ids.is_array() || node_ids.empty()) return err("align_modules needs a non-empty node_ids list");
    QList<ModuleNode*> found;
    Json unknown = Json::array();
    for (const Json& id : node_ids) {
        const NodeLookup hit = find_node(canvas, id);
        if (!hit) unknown.push_back(id);
        else if (!found.contains(hit.node)) found.push_back(hit.node);
    }
    if (found.isEmpty()) return err("none of those node ids are in the current patch: " + literal_text(node_ids));
    const std::string m =
        mode.is_null() ? std::string() : QString::fromStdString(plain_text(mode)).trimmed().toLower().toStdString();
    auto finish = [&](Json out) {
        if (!unknown.empty()) out["ignored_unknown_ids"] = unknown;
        return out;
    };
    if (m == "grid") {
        if (canvas->grid() <= 0)
            return finish(Json{{"ok", true}, {"moved", 0}, {"note", "grid is off — nothing to snap to"}});
        return guarded("align_modules", [&] {
            canvas->align_nodes_to_grid(found);
            return finish(Json{{"ok", true}, {"mode", m}, {"moved", found.size()}});
        });
    }
    if (m == "top" || m == "bottom" || m == "left" || m == "right") {
        if (anchor_id.is_null())
            return err("'" + m + "' alignment needs an anchor_id (the module the others line up to)");
        const NodeLookup anchor = find_node(canvas, anchor_id);
        if (!anchor) return err(anchor.error + " (anchor_id)");
        if (!found.contains(anchor.node)) return err("anchor_id must be one of node_ids");
        if (found.size() == 1)
            return finish(Json{{"ok", true}, {"moved", 0}, {"note", "only the anchor was given — nothing to align to it"}});
        return guarded("align_modules", [&] {
            canvas->align_nodes_to_edge(anchor.node, QString::fromStdString(m), found);
            return finish(Json{{"ok", true}, {"mode", m}, {"moved", found.size() - 1}});
        });
    }
    return err("mode must be one of: grid, top, bottom, left, right");
}

Json rename_module(DuderevCanvas* canvas, const Json& node_id, const Json& name) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    const QString text = name.is_string() ? QString::fromStdString(name.get<std::string>()).trimmed() : QString();
    if (text.isEmpty()) return err("rename_module needs a non-empty name (string)");
    ModuleNode* node = found.node;
    return guarded("rename_module", [&] {
        node->set_custom_name(text);
        if (auto* panel = dynamic_cast<back_panel::NodeBackPanel*>(node->back_panel)) panel->set_title_silently(text);
        canvas->broadcast_graph();
        return Json{{"ok", true}, {"node", Json{{"id", node->node_id}, {"name", s(text)}}}};
    });
}

Json duplicate_module(DuderevCanvas* canvas, const Json& node_id, const Json& x, const Json& y) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    ModuleNode* source = found.node;
    QPointF pos = source->pos() + QPointF(40.0, 40.0);
    if (!x.is_null() && !y.is_null()) {
        const auto fx = real_number(x), fy = real_number(y);
        if (!fx || !fy) return err("duplicate_module x,y must be numeric");
        pos = QPointF(*fx, *fy);
    }
    QGraphicsScene* scene = source->scene();
    auto* capsule = dynamic_cast<CapsuleNode*>(source);
    Json record;
    std::string type_name;
    if (capsule) {
        Json state;
        try {
            state = canvas->get_state();
        } catch (const std::exception& e) {
            return err(std::string("duplicate_module failed to read patch state: ") + e.what());
        }
        const Json* rec = find_capsule_record(field(state, "nodes"), source->node_id);
        if (!rec) return err("could not locate the capsule to duplicate");
        record = *rec;
        type_name = type_name_of(record);
        if (type_name.empty()) type_name = "Capsule";
    } else {
        try {
            record = source->serialize();
        } catch (const std::exception& e) {
            return err(std::string("duplicate_module failed to read source: ") + e.what());
        }
        type_name = type_name_of(record);
        if (type_name.empty()) return err("source module has no resolvable type name");
    }
    ModuleNode* copy = nullptr;
    try {
        copy = canvas->add_node(QString::fromStdString(type_name), pos.x(), pos.y(), &record, false, scene);
    } catch (const std::exception& e) {
        return err(std::string("duplicate_module failed: ") + e.what());
    }
    if (!copy) {
        if (capsule) return err("could not duplicate capsule " + quoted_text(type_name));
        return err("could not duplicate " + quoted_text(type_name) +
                   " — a placement constraint (root-only / singleton) blocked it");
    }
    try {
        // Mappings without slot and exposure, all Text Book pages, a capsule's
        // interior with fresh ids.
        canvas->_take_over_saved_content(copy, record);
        if (!capsule && copy->cpp_type != nodes::TEXT_BOOK_TYPE) {
            const Json& params = field(record, "params");
            if (params.is_array())
                for (int i = 0; i < int(params.size()) && i < copy->knobs.size(); ++i) {
                    const Json& entry = params[size_t(i)];
                    const Json& v = entry.is_object() ? field(entry, "val") : entry;
                    faces::FaceControl* c = copy->knobs[i];
                    if (c->is_icon() || v.is_null()) continue;
                    if (v.is_string()) c->update_value_external(QString::fromStdString(v.get<std::string>()));
                    else if (v.is_number() || v.is_boolean()) c->update_value_external(v.get<double>());
                }
        }
        refresh_back_panel(copy);
        if (copy->is_flipped != source->is_flipped) copy->toggle_flip();
        if (auto* inner = dynamic_cast<CapsuleNode*>(copy)) inner->sync_ports();
        if (scene == canvas->current_scene()) {
            scene->clearSelection();
            copy->setSelected(true);
        }
        canvas->broadcast_graph();
    } catch (const std::exception& e) {
        return err(std::string("duplicate_module failed after add: ") + e.what());
    }
    Json node{{"id", copy->node_id}, {"name", s(copy->name)}, {"x", rounded(copy->pos().x())}, {"y", rounded(copy->pos().y())}};
    if (capsule) node["is_capsule"] = true;
    return Json{{"ok", true}, {"node", node}, {"from", source->node_id}};
}

Json delete_node(DuderevCanvas* canvas, const Json& node_id) {
    const NodeLookup found = find_node(canvas, node_id);
    if (!found) return err(found.error);
    ModuleNode* node = found.node;
    const int id = node->node_id;
    return guarded("delete_node", [&] {
        // A capsule that holds the scene on show: the view first goes to the
        // scene that holds the capsule, so it never shows a deleted scene.
        if (node->is_capsule) {
            int level = -1;
            for (int i = 0; i < int(canvas->scene_stack.size()) && level < 0; ++i)
                if (canvas->scene_stack[size_t(i)].capsule == node) level = i;
            if (level < 0 && canvas->current_capsule == node) level = int(canvas->scene_stack.size());
            if (level > 0) canvas->jump_to_depth(level - 1);
        }
        QList<WireItem*> doomed;
        for (const auto* list : {&node->inlet_ports, &node->outlet_ports})
            for (PortItem* p : *list)
                for (WireItem* w : p->wires)
                    if (!doomed.contains(w)) doomed.push_back(w);
        for (WireItem* w : doomed) canvas->_destroy_wire(w, false);
        QGraphicsScene* scene = node->scene();
        canvas->active_hardware_nodes.clear();
        canvas->active_viz_nodes.clear();
        canvas->active_wires.clear();
        canvas->active_node_index.clear();
        node->release_proxy_widgets();
        if (scene) scene->removeItem(node);
        delete node;
        if (auto* inner = dynamic_cast<nodes::CapsuleScene*>(scene); inner && inner->owner_capsule) {
            inner->owner_capsule->sync_ports();
            canvas->_refresh_capsule_description(inner->owner_capsule);
        }
        canvas->broadcast_graph();
        return Json{{"ok", true}, {"deleted", id}};
    });
}

namespace {

struct WireEnds {
    ModuleNode* src = nullptr;
    ModuleNode* dst = nullptr;
    PortLookup out, in;
    Json error;
};

WireEnds wire_ends(DuderevCanvas* canvas, const Json& src_id, const Json& out_port, const Json& dst_id,
                   const Json& in_port) {
    WireEnds e;
    const NodeLookup src = find_node(canvas, src_id);
    if (!src) return e.error = err(src.error), e;
    const NodeLookup dst = find_node(canvas, dst_id);
    if (!dst) return e.error = err(dst.error), e;
    e.src = src.node;
    e.dst = dst.node;
    e.out = resolve_live_port(e.src, out_port, true);
    if (!e.out) return e.error = err(e.out.error), e;
    e.in = resolve_live_port(e.dst, in_port, false);
    if (!e.in) return e.error = err(e.in.error), e;
    return e;
}

}  // namespace

Json connect_ports(DuderevCanvas* canvas, const Json& src_id, const Json& out_port, const Json& dst_id,
                   const Json& in_port) {
    WireEnds e = wire_ends(canvas, src_id, out_port, dst_id, in_port);
    if (!e.error.is_null()) return e.error;
    PortItem* sp = e.src->outlet_ports[e.out.index];
    PortItem* dp = e.dst->inlet_ports[e.in.index];
    if ((is_strict_type(sp->port_type) || is_strict_type(dp->port_type)) && sp->port_type != dp->port_type)
        return err("incompatible cable types: " + s(sp->port_type) + " outlet into " + s(dp->port_type) + " inlet");
    for (WireItem* w : sp->wires)
        if (w->end_port == dp) return err("those two ports are already connected");
    if (e.src->scene() != e.dst->scene())
        return err("those modules are in different scenes (one is inside a capsule) — route the signal through "
                   "Capsule In/Out instead of a direct wire");
    return guarded("connect", [&] {
        auto* wire = new WireItem(sp);
        wire->end_port = dp;
        wire->dst_node_id = e.dst->node_id;
        e.src->scene()->addItem(wire);
        wire->update_path();
        sp->wires.push_back(wire);
        dp->wires.push_back(wire);
        canvas->broadcast_graph();
        return Json{{"ok", true},
                    {"from", Json{{"node", e.src->node_id}, {"outlet", e.out.index}, {"port", s(sp->port_name)}}},
                    {"to", Json{{"node", e.dst->node_id}, {"inlet", e.in.index}, {"port", s(dp->port_name)}}}};
    });
}

Json disconnect_ports(DuderevCanvas* canvas, const Json& src_id, const Json& out_port, const Json& dst_id,
                      const Json& in_port) {
    WireEnds e = wire_ends(canvas, src_id, out_port, dst_id, in_port);
    if (!e.error.is_null()) return e.error;
    PortItem* sp = e.src->outlet_ports[e.out.index];
    PortItem* dp = e.dst->inlet_ports[e.in.index];
    WireItem* hit = nullptr;
    for (WireItem* w : sp->wires)
        if (w->start_port == dp || w->end_port == dp) {
            hit = w;
            break;
        }
    if (!hit) return err("no wire between those ports");
    return guarded("disconnect", [&] {
        canvas->_destroy_wire(hit, true);
        return Json{{"ok", true},
                    {"disconnected", Json{{"from", Json{{"node", e.src->node_id}, {"outlet", e.out.index}}},
                                          {"to", Json{{"node", e.dst->node_id}, {"inlet", e.in.index}}}}}};
    });
}

}  // namespace duderev::claude
