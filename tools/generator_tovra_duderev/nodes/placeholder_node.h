// A module whose type this build does not know, kept in the patch as it was
// saved: a greyed box at its saved place, titled with the type name, with the
// ports its record lists so that its wires stay. It plays no part in the
// engine, and the document gets its record back as it was loaded. UI thread
// only.
#pragma once

#include <QPointF>

#include <nlohmann/json.hpp>

#include "module_node.h"

namespace duderev::nodes {

// The node type of a placeholder; the saved record keeps the real one.
inline constexpr int PLACEHOLDER_TYPE = -4;

inline bool is_placeholder(const ModuleNode* node) { return node && node->cpp_type == PLACEHOLDER_TYPE; }

class PlaceholderNode : public ModuleNode {
    Q_OBJECT
public:
    // `record` is the saved module record; `type_name` the module name it gives.
    PlaceholderNode(const QString& type_name, const nlohmann::ordered_json& record);

    // The loaded record.
    const nlohmann::ordered_json& record() const { return record_; }
    // The record as it goes back into a document for a node of this id at
    // this place: the loaded bytes, with the id and the place changed only
    // when they differ from the loaded ones.
    nlohmann::ordered_json saved_record(int id, const QPointF& at) const;
    nlohmann::ordered_json serialize() const override;

    void _layout_node() override;
    void _rebuild_palette() override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget = nullptr) override;

    // The header's tooltip text.
    QString placeholder_tooltip() const;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    nlohmann::ordered_json record_;
};

// The ports a saved record lists under `key` ("inlets" or "outlets"): bare
// type texts or {"name", "type"} records; entries of an unknown type count
// as audio ports, so that the positions of the later ones stay.
PortList record_ports(const nlohmann::ordered_json& record, const char* key);

}  // namespace duderev::nodes
