// The reshapeable module: live shape values, declared maximum port counts,
// the port rebuild, the pick lists that follow a count and the selector handlers.
#include <QGraphicsScene>

#include <algorithm>

#include "module_node.h"
#include "port_item.h"
#include "reshape_layouts.h"
#include "tools/generator_tovra_duderev/faces/node_combo.h"

namespace duderev::nodes {

using faces::FaceControl;

int ModuleNode::_dynamic_param_value(const QString& wanted) const {
    for (FaceControl* c : knobs) {
        if (c->is_icon() || c->name != wanted) continue;
        const QVariant v = c->current_value();
        if (!v.isValid()) continue;
        const int value = int(faces::round_half_even(faces::_as_float(v, 0.0)));
        // A restored or hand-edited value beyond the list is read as the last option.
        if (auto* combo = qobject_cast<faces::NodeCombo*>(c); combo && !combo->options.isEmpty())
            return std::clamp(value, 0, int(combo->options.size()) - 1);
        return value;
    }
    return shape_value_in_params(params, wanted);
}

std::optional<std::pair<int, int>> ModuleNode::_reshapeable_true_max() const {
    const auto& table = _RESHAPEABLE_LAYOUTS();
    const auto it = table.find(cpp_type);
    if (it == table.end()) return std::nullopt;
    return layout_true_max(it->second, [this](const QString& name) { return _config_param_range(name); });
}

std::pair<int, int> ModuleNode::max_ports() const {
    if (auto limits = _reshapeable_true_max()) return *limits;
    return {int(inlet_ports.size()), int(outlet_ports.size())};
}

void ModuleNode::rebuild_ports_from_params() {
    auto shape = reshapeable_layout(cpp_type, [this](const QString& name) { return _dynamic_param_value(name); });
    if (!shape) return;
    for (QList<PortItem*>* list : {&inlet_ports, &outlet_ports}) {
        for (PortItem* port : *list) {
            port->setParentItem(nullptr);
            if (port->scene()) port->scene()->removeItem(port);
            delete port;
        }
        list->clear();
    }
    inlet_types = shape->first;
    outlet_types = shape->second;
    build_ports();
    if (cpp_type == NXN_SWITCH_TYPE) _refresh_selected_combo();
    if (cpp_type == MIDI_SWITCH_TYPE) _refresh_source_combo();
    _layout_node();
    // The scene keeps one cached picture per painting device but a single
    // stale mark: the minimap, painting the scene right after the publication
    // of the new ports, took that mark and the canvas went on showing the old
    // labels. Dropping the cache repaints the module in every view.
    setCacheMode(NoCache);
    setCacheMode(detail_cache_mode());
    update();
}

void ModuleNode::_refresh_count_options_combo(const QString& combo_name, int min_count) {
    const int n = std::max(1, _dynamic_param_value(QStringLiteral("Count")) + min_count);
    for (FaceControl* c : knobs) {
        auto* combo = qobject_cast<faces::NodeCombo*>(c);
        if (!combo || combo->name != combo_name) continue;
        const int index = std::clamp(int(faces::round_half_even(combo->value)), 0, n - 1);
        QStringList options;
        for (int k = 1; k <= n; ++k) options << QString::number(k);
        combo->set_options_external(options, index);
        return;
    }
}

void ModuleNode::_refresh_selected_combo() {
    _refresh_count_options_combo(QStringLiteral("Selected"), SWITCH_MIN_COUNT);
}

void ModuleNode::_refresh_source_combo() {
    _refresh_count_options_combo(QStringLiteral("Source"), MIDI_SWITCH_MIN_COUNT);
}

void ModuleNode::_on_dynamic_io_changed() {
    if (NodeHost* host = host_view()) host->reshape_dynamic_node(this);
}

void ModuleNode::_on_radio_mode_changed() {
    if (NodeHost* host = host_view()) host->republish_graph();
}

void ModuleNode::_on_spectral_mode_changed() {
    _on_dynamic_io_changed();
    _on_sized_vis_size_changed();
}

void ModuleNode::_on_mode_relayout() {
    _layout_node();
    update();
}

void ModuleNode::run_reshape_handler(const QString& handler) {
    if (handler == QLatin1String("_on_dynamic_io_changed")) _on_dynamic_io_changed();
    else if (handler == QLatin1String("_on_radio_mode_changed")) _on_radio_mode_changed();
    else if (handler == QLatin1String("_on_spectral_mode_changed")) _on_spectral_mode_changed();
    else if (handler == QLatin1String("_on_mode_relayout")) _on_mode_relayout();
    else if (handler == QLatin1String("_on_midi_mode_changed")) _on_midi_mode_changed();
    else if (handler == QLatin1String("_on_switch_type_changed")) _on_switch_type_changed();
    else if (handler == QLatin1String("_refresh_selected_combo")) _refresh_selected_combo();
    else if (handler == QLatin1String("_refresh_source_combo")) _refresh_source_combo();
}

}  // namespace duderev::nodes
