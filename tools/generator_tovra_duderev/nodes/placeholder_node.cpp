/*
 * Stands in for a module whose type the build does not know, so that a patch keeps it through
 * loading and saving. Ports are parsed from the saved record, and a full copy of that record stays
 * in record_. Layout takes the size from this copy, and saving returns it with only the id and
 * position brought up to date. Painting relies on the layout having set the size and placed the
 * ports.
 */
#include "placeholder_node.h"

#include <QFontMetricsF>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "port_item.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;

namespace {

// Gives nothing for a missing key, a non-number or a non-finite value, so callers can fall back
// with value_or. The contains test must come before the indexing, because a const json object may
// not be indexed with an absent key.
std::optional<double> record_number(const Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_number()) return std::nullopt;
    const double v = record[key].get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Each array entry yields exactly one port, even an unusable one, so later ports keep their index:
// a string, a 7 and an object give three ports. A missing or non-array key gives an empty list.
PortList record_ports(const Json& record, const char* key) {
    PortList ports;
    if (!record.is_object() || !record.contains(key) || !record[key].is_array()) return ports;
    for (const Json& entry : record[key]) {
        catalogue::PortSpec spec;
        QString type_text;
        if (entry.is_string()) {
            type_text = QString::fromStdString(entry.get<std::string>());
            spec.bare = true;
        } else if (entry.is_object()) {
            if (entry.contains("type") && entry["type"].is_string())
                type_text = QString::fromStdString(entry["type"].get<std::string>());
            if (entry.contains("name") && entry["name"].is_string())
                spec.name = QString::fromStdString(entry["name"].get<std::string>());
        } else {
            spec.bare = true;
        }
        // A type name that is not recognised falls back to Audio instead of dropping the port.
        spec.type = catalogue::port_type_from_name(type_text).value_or(catalogue::PortType::Audio);
        ports.push_back(spec);
    }
    return ports;
}

// The base class is built before record_ exists, so the ports are read from the constructor's
// argument.
PlaceholderNode::PlaceholderNode(const QString& type_name, const Json& record)
    : ModuleNode(type_name, record_ports(record, "inlets"), record_ports(record, "outlets"), PLACEHOLDER_TYPE),
      record_(record) {
    has_reveal = false;
    has_randomizer = false;
    is_exportable = true;
    if (record.is_object() && record.contains("name") && record["name"].is_string())
        name = QString::fromStdString(record["name"].get<std::string>());
    _rebuild_palette();
    // Must follow the setting of record_, from which the layout reads width and height.
    _layout_node();
}

// Starts from a copy of the whole record, so keys this class knows nothing about survive. A record
// that is not an object is replaced by one holding just id, x and y.
Json PlaceholderNode::saved_record(int id, const QPointF& at) const {
    Json out = record_.is_object() ? record_ : Json::object();
    // The conditional makes a copy, which the reference keeps alive, so the later write to
    // out["id"] does not alter it.
    const Json& saved_id = out.contains("id") ? out["id"] : Json();
    if (!(saved_id.is_number_integer() && saved_id.get<long long>() == id)) out["id"] = id;
    // Compares by value and writes only on a difference, so a stored integer 100 stays an integer
    // when the node is at 100.0. An absent or unusable x compares unequal and is written.
    if (record_number(out, "x") != at.x()) out["x"] = at.x();
    if (record_number(out, "y") != at.y()) out["y"] = at.y();
    return out;
}

Json PlaceholderNode::serialize() const { return saved_record(node_id, pos()); }

void PlaceholderNode::_layout_node() {
    // Qt has to be told before the bounds change, or the scene's index goes stale.
    prepareGeometryChange();
    const double header_h = nc::real("NODE_HEADER_HEIGHT");
    const double y0 = nc::real("PORT_OFFSET_Y");
    const double dy = nc::real("PORT_SPACING_Y");
    const int rows = int(std::max(inlet_ports.size(), outlet_ports.size()));
    const QFontMetricsF title_metrics(nc::font_header_px(13, true));
    const double natural_w = std::max(nc::real("NODE_MIN_WIDTH"), title_metrics.horizontalAdvance(base_name) + 40);
    const double natural_h = std::max(y0 + dy * std::max(rows, 1) + 10, header_h + 75);
    // A record that carries its size keeps it.
    width = std::max(120.0, record_number(record_, "width").value_or(natural_w));
    // The floors apply to recorded sizes too: a recorded width of 80 is shown as 120. saved_record
    // still returns the recorded 80, since the size on screen is not written back.
    height = std::max(header_h + 30, record_number(record_, "height").value_or(natural_h));
    for (PortItem* p : inlet_ports) p->setVisible(true);
    for (PortItem* p : outlet_ports) p->setVisible(true);
    place_ports();
    update();
}

void PlaceholderNode::_rebuild_palette() {
    ModuleNode::_rebuild_palette();
    update();
}

QString PlaceholderNode::placeholder_tooltip() const {
    return QStringLiteral("'%1' is not known to this build. It is kept as a placeholder: it stays silent, and "
                          "its settings and wires are saved back as they were loaded.")
        .arg(base_name);
}

void PlaceholderNode::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    const double radius = nc::real("NODE_CORNER_RADIUS");
    const double header_h = nc::real("NODE_HEADER_HEIGHT");
    const QRectF box(0, 0, width, height);

    QPen border(isSelected() ? nc::color("COLOR_SELECTION") : nc::color("COLOR_TEXT_DIM"), 2, Qt::DashLine);
    QPainterPath outline;
    outline.addRoundedRect(box, radius, radius);
    painter->setPen(border);
    painter->setBrush(nc::color("COLOR_BG_DEEP"));
    painter->drawPath(outline);

    // The clip keeps the square-cornered fills inside the rounded outline; restore lifts it again
    // before the text is drawn.
    painter->save();
    painter->setClipPath(outline);
    painter->setPen(Qt::NoPen);
    QColor header = nc::color("COLOR_BG_MID");
    painter->setBrush(header);
    painter->drawRect(QRectF(0, 0, width, header_h));
    // Diagonal hatching over the body reads as "not a live module".
    QColor hatch = nc::color("COLOR_TEXT_DIM");
    hatch.setAlpha(40);
    painter->setBrush(QBrush(hatch, Qt::BDiagPattern));
    painter->drawRect(QRectF(0, header_h, width, height - header_h));
    painter->restore();

    const QColor dim = nc::color("COLOR_TEXT_DIM");
    painter->setPen(dim);
    const QFont title_font = nc::font_header_px(13, true);
    painter->setFont(title_font);
    const QString title = QFontMetricsF(title_font).elidedText(base_name, Qt::ElideRight, std::max(0.0, width - 20));
    painter->drawText(QRectF(10, 0, width - 20, header_h), Qt::AlignLeft | Qt::AlignVCenter, title);

    painter->setFont(nc::font_app_px(10));
    QStringList lines{QStringLiteral("Unknown module type — kept as saved"), QStringLiteral("silent in this build")};
    if (name != base_name && !name.isEmpty()) lines.prepend(name);
    // The 70 pixel margins clear the port labels, which end 62 pixels from each side. A width of
    // 200 leaves 60 for the text; at 120 the difference is -20 and is held at 0.
    painter->drawText(QRectF(70, header_h + 6, std::max(0.0, width - 140), height - header_h - 12),
                      Qt::AlignCenter | Qt::TextWordWrap, lines.join('\n'));

    painter->setFont(nc::font_app_px(7));
    for (PortItem* port : inlet_ports)
        if (!port->port_name.isEmpty())
            painter->drawText(QRectF(12, port->pos().y() - 6, 50, 12), Qt::AlignLeft | Qt::AlignVCenter,
                              port->port_name);
    // Mirrors the inlet labels: each box is 50 wide, ends 12 pixels from the right edge and is
    // centred on its port's height.
    for (PortItem* port : outlet_ports)
        if (!port->port_name.isEmpty())
            painter->drawText(QRectF(width - 62, port->pos().y() - 6, 50, 12), Qt::AlignRight | Qt::AlignVCenter,
                              port->port_name);
}

// Calls QGraphicsObject directly, so ModuleNode's own press handling is bypassed.
void PlaceholderNode::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    // The header carries no controls: a press only selects and drags.
    QGraphicsObject::mousePressEvent(event);
}

void PlaceholderNode::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
    const QString want = placeholder_tooltip();
    // Sets the tooltip only when the text differs, as this runs on every hover move.
    if (toolTip() != want) setToolTip(want);
    QGraphicsObject::hoverMoveEvent(event);
}

}  // namespace duderev::nodes
