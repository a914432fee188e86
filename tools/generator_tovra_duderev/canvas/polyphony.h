// Derives every module's polyphony from the catalogue flags and the wiring,
// and colours every wire by its source's polyphony. Called by each graph
// publication. UI thread only.
#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>

class QGraphicsItem;

namespace duderev::nodes {
class ModuleNode;
}

namespace duderev::canvas {

// The dynamic property a script module sets to false when its script
// declares itself monophonic.
inline constexpr const char* SCRIPT_POLY_OVERRIDE_PROPERTY = "_script_poly_override";

// True when the node carries the script mono override.
bool has_script_mono_override(const nodes::ModuleNode* node);

// True for a node with the script mono override, or whose blueprint is
// passive, strict_mono or poly_absorber; false without a blueprint.
bool _is_poly_absorber(const nodes::ModuleNode* node);

// The wire colour for a source port type and the source's polyphony.
QColor wire_colour(const QString& port_type, bool polyphonic);

// Sets `is_poly` on every module of the walk and recolours every wire of it.
// `node_map` is the id-to-module index of the same walk.
void _update_polyphony(const QList<QGraphicsItem*>& all_items,
                       const QHash<int, nodes::ModuleNode*>& node_map);

inline void propagate_polyphony(const QList<QGraphicsItem*>& all_items,
                                const QHash<int, nodes::ModuleNode*>& node_map) {
    _update_polyphony(all_items, node_map);
}

}  // namespace duderev::canvas
