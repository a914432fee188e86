// One inlet or outlet on the edge of a module node. UI thread only.
#pragma once

#include <QBrush>
#include <QGraphicsPathItem>
#include <QList>
#include <QPen>
#include <QString>

#include <optional>

#include "tools/generator_tovra_duderev/helpers/still_text.h"

namespace duderev::nodes {

class WireItem;

class PortItem : public QGraphicsPathItem {
public:
    PortItem(bool is_output, const QString& port_type, const QString& port_name,
             QGraphicsItem* parent_node);

    bool is_output;
    QString port_type;  // "audio", "control", "midi", "wt", "smp" or "spectrum"
    QString port_name;
    QList<WireItem*> wires;            // in attachment order; kept by the canvas
    std::optional<int> inner_node_id;  // on a capsule port: the inner I/O module
    bool is_hovered = false;
    // The label its module paints beside it.
    helpers::StillText label_text;

    QColor base_color() const { return base_color_; }
    QPen rim_pen() const { return rim_pen_; }
    QPen hover_pen() const { return hover_pen_; }
    QRadialGradient fill_gradient() const { return gradient_; }

    // How far a port's drawing reaches from its centre, hover outline included.
    static constexpr double kReach = 14.0;

    void _rebuild_palette();
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    // The port as drawn into its shared picture.
    void paint_port(QPainter* painter) const;
    QPainterPath hover_outline() const;

    QColor base_color_;
    QRadialGradient gradient_;
    QPen rim_pen_;
    QPen hover_pen_;
};

}  // namespace duderev::nodes
