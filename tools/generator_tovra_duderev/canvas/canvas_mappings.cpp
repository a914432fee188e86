// The patch-wide checks of host-automation slots and names.
#include <QGraphicsScene>

#include <functional>

#include "duderev_canvas.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace duderev::canvas {

using nodes::CapsuleNode;
using nodes::ModuleNode;

// Checks across the whole patch whether a host-automation slot or name is still free. Both
// validators hand their own test and message to first_conflict, which walks the modules found from
// the root scene and stops at the first clash. Nothing is reserved or stored here; the result only
// describes the state at the time of the call.
QList<ModuleNode*> DuderevCanvas::all_modules() const {
    QList<ModuleNode*> out;
    for (QGraphicsItem* item : _get_all_items(root_scene))
        if (auto* node = dynamic_cast<ModuleNode*>(item)) out.push_back(node);
    return out;
}

namespace {

template <class Conflicts>
MappingCheck first_conflict(const QList<ModuleNode*>& modules, ModuleNode* ignore_node, int ignore_index,
                            Conflicts conflicts, const std::function<QString(const ModuleNode*, const QString&)>& text) {
    for (ModuleNode* node : modules) {
        for (size_t i = 0; i < node->param_mappings.size(); ++i) {
            // The mapping being edited must not clash with itself. Module and index must both
            // match, so another mapping on the same module still counts.
            if (node == ignore_node && int(i) == ignore_index) continue;
            const nodes::ParamMapping& m = node->param_mappings[i];
            // Mappings that are not exposed may hold the same slot or name without a conflict.
            if (!m.auto_expose || !conflicts(m)) continue;
            const QString base = m.base_name.isEmpty() ? QStringLiteral("?") : m.base_name;
            return MappingCheck{false, text(node, base), node, int(i)};
        }
    }
    return {};
}

}  // namespace

MappingCheck DuderevCanvas::validate_auto_id(int slot_id, ModuleNode* ignore_node, int ignore_index) const {
    // The unassigned value may be shared by any number of mappings.
    if (slot_id == -1) return {};
    const int max = node_constants::integer("AUTO_ID_MAX");
    // The upper bound is exclusive: with a maximum of 10, slot 9 passes and 10 is refused. No
    // mapping is to blame here, hence the null module and index -1.
    if (slot_id < 0 || slot_id >= max)
        return MappingCheck{false, QStringLiteral("auto_id must be -1 (unassigned) or in [0, %1)").arg(max), nullptr, -1};
    return first_conflict(
        all_modules(), ignore_node, ignore_index, [slot_id](const nodes::ParamMapping& m) { return m.auto_id == slot_id; },
        [slot_id](const ModuleNode* node, const QString& base) {
            return QStringLiteral("slot %1 already assigned to %2 / %3").arg(slot_id).arg(node->name, base);
        });
}

MappingCheck DuderevCanvas::validate_auto_name(const QString& name, ModuleNode* ignore_node, int ignore_index) const {
    // Both sides are trimmed but letter case counts: " Gain " clashes with "Gain", while "gain"
    // does not.
    const QString candidate = name.trimmed();
    if (candidate.isEmpty()) return {};
    return first_conflict(
        all_modules(), ignore_node, ignore_index,
        [&candidate](const nodes::ParamMapping& m) { return !m.auto_name.isEmpty() && m.auto_name.trimmed() == candidate; },
        [&candidate](const ModuleNode* node, const QString& base) {
            return QStringLiteral("name '%1' already used by %2 / %3").arg(candidate, node->name, base);
        });
}

}  // namespace duderev::canvas
