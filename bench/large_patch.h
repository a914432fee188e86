// The large patch of the canvas and memory benchmarks: modules and wires
// built from the catalogue on a canvas (every module family once, sequencers
// and visualizers among them, the rest filled with common modules), wired
// forward so that it has no loop, and saved as a patch document.
#pragma once

#include <QString>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "engine_src/src/module_types.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/catalogue/catalogue.h"
#include "tools/generator_tovra_duderev/main/patch_documents.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::bench {

struct LargePatch {
    int modules = 200;
    int wires = 300;
    int reach = 12;      // a wire goes at most this many modules forward
    int poly_index = 0;  // the patch's polyphony, less one
};

// Modules that reach outside the machine, need hardware or live only inside
// a capsule are left out; everything else of the catalogue is placed once.
inline bool placeable(const catalogue::Blueprint& bp) {
    static const std::set<int> outside = {13, 540, 541, 600, 601, 602, 700, 900, 901, 902, 903, -1};
    if (bp.capsule_only || outside.count(bp.type)) return false;
    return true;
}

inline std::vector<QString> module_names(const LargePatch& patch) {
    std::vector<QString> names;
    bool output = false;
    for (const catalogue::Blueprint* bp : catalogue::all_blueprints()) {
        if (!placeable(*bp)) continue;
        if (bp->type == tovra::module_type::AudioOutput) output = true;
        names.push_back(bp->name);
    }
    if (!output) names.push_back(QStringLiteral("Audio Output"));
    static const char* const fill[] = {"Sine Osc", "VCA", "Multi LFO", "Envelope Multimode", "Sample and Hold",
                                       "Math and Logic"};
    for (int i = 0; int(names.size()) < patch.modules; ++i) {
        const QString name = QString::fromLatin1(fill[i % std::size(fill)]);
        if (catalogue::find_blueprint(name)) names.push_back(name);
    }
    names.resize(patch.modules);
    return names;
}

inline bool connectable(const nodes::PortItem* out, const nodes::PortItem* in) {
    auto strict = [](const nodes::PortItem* p) {
        return p->port_type != QLatin1String("audio") && p->port_type != QLatin1String("control");
    };
    if (strict(out) || strict(in)) return out->port_type == in->port_type;
    return true;
}

// Places the modules in rows and wires outlets forward into free inlets, so
// the patch has no loop; one publication at the end. The number of wires.
inline int build_patch(canvas::DuderevCanvas* view, const LargePatch& patch) {
    using nodes::ModuleNode;
    using nodes::PortItem;
    const double left = view->sceneRect().center().x() - 4000;
    double x = left, y = view->sceneRect().center().y() - 2000, row_h = 0;
    std::vector<ModuleNode*> placed;
    view->block_broadcast = true;
    for (const QString& name : module_names(patch)) {
        ModuleNode* node = view->add_node(name, x, y, nullptr, false);
        if (!node) continue;
        placed.push_back(node);
        const QRectF r = node->boundingRect();
        x += r.width() + 60;
        row_h = std::max(row_h, r.height());
        if (x > left + 8000) {
            x = left;
            y += row_h + 80;
            row_h = 0;
        }
    }
    std::set<PortItem*> used;
    std::uint32_t seed = 2024;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int wires = 0;
    for (int attempt = 0; attempt < 200000 && wires < patch.wires; ++attempt) {
        const int a = int(next() % (placed.size() - 1));
        const int b = a + 1 + int(next() % std::min<size_t>(size_t(patch.reach), placed.size() - 1 - a));
        ModuleNode* from = placed[a];
        ModuleNode* to = placed[b];
        if (from->outlet_ports.isEmpty() || to->inlet_ports.isEmpty()) continue;
        PortItem* out = from->outlet_ports[int(next() % from->outlet_ports.size())];
        PortItem* in = to->inlet_ports[int(next() % to->inlet_ports.size())];
        if (used.count(in) || !connectable(out, in)) continue;
        used.insert(in);
        view->_connect_ports(out, in, view->current_scene());
        ++wires;
    }
    view->block_broadcast = false;
    view->broadcast_graph();
    return wires;
}

// Builds the patch on a canvas of its own and saves it as a patch document;
// the number of wires.
inline int write_patch(const QString& path, const LargePatch& patch) {
    canvas::DuderevCanvas canvas;
    const int wires = build_patch(&canvas, patch);
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["app_version"] = "0.0.0";
    doc["patch_type"] = "tovra";
    doc["tovra_name"] = "Large";
    doc["poly_index"] = patch.poly_index;
    doc["master_vol"] = 80;
    doc["master_bpm"] = 120.0;
    doc["canvas"] = canvas.get_state();
    PatchDocuments::_atomic_json_dump(path, doc);
    return wires;
}

}  // namespace duderev::bench
