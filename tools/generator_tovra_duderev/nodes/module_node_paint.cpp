// Palette, shadow, body and header painting, header clicks, hover and moves.
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPointer>
#include <QPainter>
#include <qdrawutil.h>
#include <QStringList>
#include <QStyleOptionGraphicsItem>
#include <QGraphicsView>

#include <array>
#include <cmath>
#include <utility>

#include "module_node.h"
#include "port_item.h"
#include "wire_item.h"
#include "wire_raster.h"
#include "settings/icons.h"
#include "tools/generator_tovra_duderev/faces/still_picture.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::nodes {

namespace nc = node_constants;
using catalogue::WidgetKind;

namespace {

constexpr double kCell = 30.0;

QHash<QPair<QString, QString>, QIcon>& icon_cache() {
    static QHash<QPair<QString, QString>, QIcon> cache;
    return cache;
}

QBrush header_gradient(const QColor& c) {
    QLinearGradient g(0, 0, 0, nc::real("NODE_HEADER_HEIGHT"));
    g.setColorAt(0, c.lighter(130));
    g.setColorAt(1, c);
    return QBrush(g);
}

QBrush two_colour_gradient(const nc::Json& pair, double h) {
    QLinearGradient g(0, 0, 0, h);
    const QString a = pair.is_array() && pair.size() > 0 ? QString::fromStdString(pair[0].get<std::string>()) : QString();
    const QString b = pair.is_array() && pair.size() > 1 ? QString::fromStdString(pair[1].get<std::string>()) : a;
    g.setColorAt(0, nc::parse_color(a));
    g.setColorAt(1, nc::parse_color(b));
    return QBrush(g);
}

QString widget_text(const ParamEntry& e) { return catalogue::widget_name(e.widget); }

}  // namespace

void ModuleNode::rebuild_header_icon_cache() { icon_cache().clear(); }

QIcon ModuleNode::header_icon(const QString& icon_id, const QColor& color) {
    const QPair<QString, QString> key{icon_id, color.name(QColor::HexArgb)};
    auto it = icon_cache().find(key);
    if (it == icon_cache().end()) it = icon_cache().insert(key, duderev::icon(icon_id, color));
    return *it;
}

void ModuleNode::_rebuild_palette() {
    Palette& p = palette_;
    p.border_idle = QPen(nc::color("COLOR_BORDER_IDLE"), 2);
    p.border_selected = QPen(nc::color("COLOR_SELECTION"), 2);
    p.border_hardware = QPen(nc::color("COLOR_HARDWARE_BORDER"), 2);
    p.border_error = QPen(nc::color("COLOR_ERROR"), 2);
    const QColor poly = nc::color("COLOR_AUDIO");
    const QColor mono = nc::color("COLOR_MONO_AUDIO");
    const QColor hw = nc::color("COLOR_HARDWARE_HEADER");
    p.header_poly = header_gradient(poly);
    p.header_mono = header_gradient(mono);
    p.header_hw = header_gradient(hw);
    p.header_poly_flipped = header_gradient(poly.darker(150));
    p.header_mono_flipped = header_gradient(mono.darker(150));
    p.header_hw_flipped = header_gradient(hw.darker(150));
    p.header_error = header_gradient(nc::color("COLOR_ERROR_BG").lighter(120));
    p.gradient_bodies = nc::flag("NODE_BG_USE_GRADIENT");
    p.body_normal = QBrush(nc::color("COLOR_BG_MID"));
    p.body_flipped = QBrush(nc::color("COLOR_BG_DEEP"));
    p.body_error = QBrush(nc::color("COLOR_ERROR_BG"));
    p.gradient_height = -1.0;
    p.seam = QPen(nc::color("COLOR_NODE_SEAM_SHADOW"), 1);
    p.text_bright = QPen(nc::color("COLOR_TEXT_BRIGHT"));
    p.text_dim = QPen(nc::color("COLOR_TEXT_DIM"));
    p.title_font = nc::font_header_px(13, true);
    p.port_font = nc::font_app_px(7);
    const double pad = nc::real("NODE_SHADOW_BLUR"), drop = nc::real("NODE_SHADOW_Y_OFFSET");
    if (pad != shadow_pad_ || drop != shadow_drop_) {
        prepareGeometryChange();
        shadow_pad_ = pad;
        shadow_drop_ = drop;
    }
    for (PortItem* port : inlet_ports) port->_rebuild_palette();
    for (PortItem* port : outlet_ports) port->_rebuild_palette();
    for (faces::FaceControl* c : knobs) c->_rebuild_palette();
    // An embedded editor with a palette hook of its own follows the theme too.
    if (QGraphicsObject* ui = custom_ui_item ? custom_ui_item->toGraphicsObject() : nullptr;
        ui && ui->metaObject()->indexOfMethod("_rebuild_palette()") >= 0)
        QMetaObject::invokeMethod(ui, "_rebuild_palette", Qt::DirectConnection);
    update();
}

bool ModuleNode::has_reset() const {
    if (is_capsule) return false;
    for (const ParamEntry& e : params)
        if (e.has_val) return true;
    return false;
}

bool ModuleNode::has_snapshot() const {
    if (is_capsule || cpp_type == DSP_SCRIPT_TYPE || cpp_type == MIDI_SCRIPT_TYPE) return false;
    if (is_sequencer_type(cpp_type)) return true;
    for (const ParamEntry& e : params)
        if (e.has_val && !NON_SNAPSHOT_WIDGETS.contains(widget_text(e))) return true;
    return false;
}

namespace {

// The blurred shadow of a w x h rounded rectangle, padded by `pad` all round.
QPixmap blurred_shadow(double w, double h, double r, int pad) {
    const QSize size(int(w + 2 * pad), int(h + 2 * pad));
    QPixmap base(size);
    base.fill(Qt::transparent);
    {
        QPainter bp(&base);
        bp.setRenderHint(QPainter::Antialiasing);
        bp.setPen(Qt::NoPen);
        bp.setBrush(QColor(0, 0, 0, nc::integer("NODE_SHADOW_ALPHA")));
        bp.drawRoundedRect(QRectF(pad, pad, w, h), r, r);
    }
    QGraphicsScene throwaway;
    auto* item = new QGraphicsPixmapItem(base);
    auto* blur = new QGraphicsBlurEffect;
    blur->setBlurRadius(nc::real("NODE_SHADOW_BLUR"));
    blur->setBlurHints(QGraphicsBlurEffect::PerformanceHint);
    item->setGraphicsEffect(blur);
    throwaway.addItem(item);
    QPixmap out(size);
    out.fill(Qt::transparent);
    {
        QPainter op(&out);
        throwaway.render(&op, QRectF(0, 0, size.width(), size.height()),
                         QRectF(0, 0, size.width(), size.height()));
    }
    return out;
}

// A shadow's corners reach 3 pads and the radius in from its edges; between
// them every row and column is the same. So one shadow of the smallest such
// rectangle, its middle row and column stretched, draws the shadow of every
// larger node: one blur and one small pixmap for all of them.
int shadow_margin(double r, int pad) { return 3 * pad + int(std::ceil(r)); }

struct ShadowTileKey {
    double radius;
    int pad, alpha;
    bool operator==(const ShadowTileKey& o) const { return radius == o.radius && pad == o.pad && alpha == o.alpha; }
};

const QPixmap& shadow_tile(double r, int pad) {
    static ShadowTileKey key{-1, -1, -1};
    static QPixmap tile;
    const ShadowTileKey want{r, pad, nc::integer("NODE_SHADOW_ALPHA")};
    if (tile.isNull() || !(key == want)) {
        const double side = 2 * (shadow_margin(r, pad) - pad) + 1;
        tile = blurred_shadow(side, side, r, pad);
        key = want;
    }
    return tile;
}

// The shared tile as the canvas draws it at one scale: corners `px` device
// pixels a side and the middle row and column one pixel, sampled as pieces
// drawn at that scale sample it, and the four edges as strips to repeat.
struct PixelShadow {
    qint64 tile_key = 0;
    int margin = 0;
    QImage corners;  // 2 px + 1 a side
    QPixmap top, bottom, left, right;
};

constexpr int kStripLength = 256;

const PixelShadow& pixel_shadow(const QPixmap& tile, int m, int px) {
    // A zoom in and back out finds its scales again.
    static std::array<PixelShadow, 4> made;
    static size_t next = 0;
    for (const PixelShadow& one : made)
        if (one.tile_key == tile.cacheKey() && one.margin == px) return one;
    PixelShadow& out = made[next];
    next = (next + 1) % made.size();
    const int side = 2 * px + 1;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        const int from[4] = {0, m, m + 1, 2 * m + 1};  // the tile is 2 m + 1 a side
        const int to[4] = {0, px, px + 1, side};
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                painter.drawPixmap(QRect(to[col], to[row], to[col + 1] - to[col], to[row + 1] - to[row]), tile,
                                   QRect(from[col], from[row], from[col + 1] - from[col], from[row + 1] - from[row]));
    }
    out.tile_key = tile.cacheKey();
    out.margin = px;
    out.corners = image;
    // Strips a few hundred pixels long: a pixmap is tiled one copy at a time.
    auto strip = [&image](int x, int y, int w, int h) {
        const bool along = w == 1;  // a column repeated sideways, or a row downwards
        QImage repeated(along ? kStripLength : w, along ? h : kStripLength, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&repeated);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawTiledPixmap(repeated.rect(), QPixmap::fromImage(image.copy(x, y, w, h)));
        p.end();
        return QPixmap::fromImage(repeated);
    };
    out.top = strip(px, 0, 1, px);
    out.bottom = strip(px, px + 1, 1, px);
    out.left = strip(0, px, px, 1);
    out.right = strip(px + 1, px, px, 1);
    return out;
}

}  // namespace

void ModuleNode::rebuild_shadow() {
    const int pad = int(std::lround(nc::real("NODE_SHADOW_BLUR")));
    const double r = nc::real("NODE_CORNER_RADIUS");
    const double least = 2 * (shadow_margin(r, pad) - pad) + 1;
    shadow_ = width >= least && height >= least ? shadow_tile(r, pad) : blurred_shadow(width, height, r, pad);
    shadow_key_ = {width, height, r};
}

void ModuleNode::draw_shadow(QPainter* painter) const {
    const int pad = int(std::lround(nc::real("NODE_SHADOW_BLUR")));
    const QPointF at(-nc::real("NODE_SHADOW_BLUR"), -nc::real("NODE_SHADOW_BLUR") + nc::real("NODE_SHADOW_Y_OFFSET"));
    const QSize size(int(width + 2 * pad), int(height + 2 * pad));
    if (shadow_.size() == size) {
        painter->drawPixmap(at, shadow_);
        return;
    }
    // The shared tile: corners as they are, edges and middle stretched.
    const int m = shadow_margin(std::get<2>(shadow_key_), pad);
    const QRect target(at.toPoint(), size);
    if (painter->opacity() < 1.0 || !body_brush().isOpaque()) {
        qDrawBorderPixmap(painter, target, QMargins(m, m, m, m), shadow_);
        return;
    }
    // The middle lies well inside the opaque body, which covers it: only the
    // rim is drawn, cut as the whole tile would be.
    const QTransform world = painter->worldTransform();
    if (is_uniform_scale(world)) {
        // In device pixels: the tile scaled once for this scale, its corners
        // copied and its edges repeated, at whole pixels (half a pixel of a
        // blur is not seen). Scaling each piece as it is drawn cost a fifth
        // of a zoom step.
        const QTransform device = painter->deviceTransform();
        const int px = int(std::lround(m * device.m11()));
        const QRectF on_device = device.mapRect(QRectF(target));
        const int left = int(std::lround(on_device.left())), top = int(std::lround(on_device.top()));
        const int right = int(std::lround(on_device.right())), bottom = int(std::lround(on_device.bottom()));
        if (px >= 1 && right - left > 2 * px && bottom - top > 2 * px) {
            const PixelShadow& rim = pixel_shadow(shadow_, m, px);
            const int inner_w = right - left - 2 * px, inner_h = bottom - top - 2 * px;
            painter->save();
            const double ratio = device.m11() / world.m11();  // device pixels per logical one
            painter->setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
            painter->drawImage(QPoint(left, top), rim.corners, QRect(0, 0, px, px));
            painter->drawImage(QPoint(right - px, top), rim.corners, QRect(px + 1, 0, px, px));
            painter->drawImage(QPoint(left, bottom - px), rim.corners, QRect(0, px + 1, px, px));
            painter->drawImage(QPoint(right - px, bottom - px), rim.corners, QRect(px + 1, px + 1, px, px));
            painter->drawTiledPixmap(QRect(left + px, top, inner_w, px), rim.top);
            painter->drawTiledPixmap(QRect(left + px, bottom - px, inner_w, px), rim.bottom);
            painter->drawTiledPixmap(QRect(left, top + px, px, inner_h), rim.left);
            painter->drawTiledPixmap(QRect(right - px, top + px, px, inner_h), rim.right);
            painter->restore();
            return;
        }
    }
    const double xt[4] = {double(target.left()), double(target.left() + m), double(target.left() + target.width() - m),
                          double(target.left() + target.width())};
    const double yt[4] = {double(target.top()), double(target.top() + m), double(target.top() + target.height() - m),
                          double(target.top() + target.height())};
    const double xs[4] = {0, double(m), double(shadow_.width() - m), double(shadow_.width())};
    const double ys[4] = {0, double(m), double(shadow_.height() - m), double(shadow_.height())};
    const bool aa = painter->testRenderHint(QPainter::Antialiasing);
    if (aa && painter->combinedTransform().type() != QTransform::TxNone)
        painter->setRenderHint(QPainter::Antialiasing, false);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            if (row == 1 && col == 1) continue;
            const QRectF to(QPointF(xt[col], yt[row]), QPointF(xt[col + 1], yt[row + 1]));
            const QRectF from(QPointF(xs[col], ys[row]), QPointF(xs[col + 1], ys[row + 1]));
            if (!to.isEmpty() && !from.isEmpty()) painter->drawPixmap(to, shadow_, from);
        }
    }
    painter->setRenderHint(QPainter::Antialiasing, aa);
}

QString ModuleNode::elided_title(double* available_width) const {
    const bool front = !is_flipped;
    double margin = 35 + (has_reveal ? 30 : 0);
    if (front) {
        if (has_randomizer) margin += 30;
        if (has_reset()) margin += 30;
        if (!is_exportable) margin += 30;
        if (has_snapshot()) margin += 120;
    }
    const double avail = width - margin - 10;
    if (available_width) *available_width = avail;
    const QString title = is_flipped ? name + " (App Layer)" : name;
    // Every paint asks; the answer changes only with the title, font or room.
    if (elided_width_ != avail || elided_from_ != title || !(elided_font_ == palette_.title_font)) {
        elided_ = QFontMetricsF(palette_.title_font).elidedText(title, Qt::ElideRight, std::max(0.0, avail));
        elided_from_ = title;
        elided_font_ = palette_.title_font;
        elided_width_ = avail;
    }
    return elided_;
}

namespace {

// Modules whose cache mode is to follow their detail at the end of a paint.
QList<QPointer<ModuleNode>>& cache_modes_to_follow() {
    static QList<QPointer<ModuleNode>> pending;
    return pending;
}

}  // namespace

void ModuleNode::set_low_detail(bool low) {
    if (low == low_detail_) return;
    low_detail_ = low;
    for (QGraphicsItem* child : childItems())
        if (!dynamic_cast<PortItem*>(child)) child->setOpacity(low ? 0.0 : 1.0);
    // Usually called from within a paint of this module, which holds the
    // cached picture being drawn: the mode changes once the paint is over.
    if (cacheMode() != detail_cache_mode()) cache_modes_to_follow().append(this);
}

QGraphicsItem::CacheMode ModuleNode::detail_cache_mode() const {
    return low_detail_ ? NoCache : DeviceCoordinateCache;
}

const QBrush& ModuleNode::body_brush() const {
    const Palette& p = palette_;
    return has_error ? p.body_error : (is_flipped && !is_hardware ? p.body_flipped : p.body_normal);
}

QRectF ModuleNode::opaque_rect() const {
    if (!body_brush().isOpaque() || !isVisible() || effectiveOpacity() < 1.0 || graphicsEffect()) return {};
    const double r = nc::real("NODE_CORNER_RADIUS");
    if (width <= 2 * r || height <= 2 * r) return {};
    return QRectF(r, r, width - 2 * r, height - 2 * r);
}

void ModuleNode::follow_detail_in_cache_modes() {
    // A switch between no cache and the device cache shows nothing new, so
    // it asks for no repaint.
    for (const QPointer<ModuleNode>& node : std::exchange(cache_modes_to_follow(), {}))
        if (node && node->cacheMode() != node->detail_cache_mode()) node->setCacheMode(node->detail_cache_mode());
}

namespace {

// How many device pixels one unit of the item spans; 0 on a rotated,
// sheared or mirrored painter.
double device_scale(const QPainter* painter) {
    const QTransform device = painter->deviceTransform();
    return is_uniform_scale(device) ? device.m11() : 0.0;
}

}  // namespace

const ModuleNode::BodyPaths& ModuleNode::body_paths(double radius, double border_width, double header_height,
                                                    double scale) const {
    BodyPaths& paths = body_paths_;
    const auto key = std::make_tuple(width, height, radius, border_width, header_height);
    if (paths.key != key) {
        paths.key = key;
        // A stroke of the outline covers half the pen's width each side of
        // it: the outer edge less the inner one (odd-even).
        const double half = border_width / 2;
        paths.ring = QPainterPath();
        paths.ring.addRoundedRect(QRectF(-half, -half, width + 2 * half, height + 2 * half), radius + half,
                                  radius + half);
        paths.ring.addRoundedRect(
            QRectF(half, half, std::max(0.0, width - 2 * half), std::max(0.0, height - 2 * half)),
            std::max(0.0, radius - half), std::max(0.0, radius - half));
        // The outline's top corners, as addRoundedRect draws them (its radius
        // at most half the side), down to the header's foot.
        const double r = std::min({radius, width / 2, height / 2});
        paths.header_fits = header_height >= r + 0.5 && header_height + 0.5 <= height - r;
        paths.header = QPainterPath();
        if (paths.header_fits) {
            paths.header.moveTo(0, header_height);
            paths.header.lineTo(0, r);
            paths.header.arcTo(QRectF(0, 0, 2 * r, 2 * r), 180, -90);
            paths.header.lineTo(width - r, 0);
            paths.header.arcTo(QRectF(width - 2 * r, 0, 2 * r, 2 * r), 90, -90);
            paths.header.lineTo(width, header_height);
            paths.header.closeSubpath();
        }
        paths.hairline_scale = -1;
    }
    if (scale > 0 && scale != paths.hairline_scale) {
        // The outline flattened as finely as this scale shows it.
        QPainterPath outline;
        outline.addRoundedRect(QRectF(0, 0, width, height), radius, radius);
        const QTransform to_device = QTransform::fromScale(scale, scale);
        paths.hairline = outline.toFillPolygon(to_device) * to_device.inverted();
        paths.hairline_scale = scale;
    }
    return paths;
}

void ModuleNode::draw_border(QPainter* painter, const QPen& border, double radius, double header_height) const {
    const double scale = device_scale(painter);
    if (scale > 0 && border.widthF() * scale <= 1.0) {
        // Less than a pixel wide on the device, a stroke is drawn as a
        // one-pixel line along the outline: along its flattened polygon it
        // costs far less than along its curves.
        const BodyPaths& paths = body_paths(radius, border.widthF(), header_height, scale);
        painter->setPen(border);
        painter->setBrush(Qt::NoBrush);
        painter->drawPolygon(paths.hairline);
        painter->setPen(Qt::NoPen);
        return;
    }
    // Wider, it covers a ring the pen's width across, filled: the pixels of
    // the stroke without the cost of stroking.
    painter->setPen(Qt::NoPen);
    painter->setBrush(border.brush());
    painter->drawPath(body_paths(radius, border.widthF(), header_height).ring);
}

// Too small to read: the body with its border and header colour, no shadow,
// title, icons or labels.
void ModuleNode::paint_plain(QPainter* painter) const {
    const Palette& p = palette_;
    const double radius = nc::real("NODE_CORNER_RADIUS");
    const QBrush* band = is_hardware ? &p.header_hw : (is_poly ? &p.header_poly : &p.header_mono);
    QPen border = isSelected() ? p.border_selected : (is_hardware ? p.border_hardware : p.border_idle);
    if (has_error) {
        border = p.border_error;
        band = &p.header_error;
    }
    painter->setPen(Qt::NoPen);
    painter->setBrush(body_brush());
    painter->drawRoundedRect(QRectF(0, 0, width, height), radius, radius);
    const double header_h = nc::real("NODE_HEADER_HEIGHT");
    draw_border(painter, border, radius, header_h);
    painter->setBrush(*band);
    painter->drawRect(QRectF(1, 1, std::max(0.0, width - 2), header_h));
}

void ModuleNode::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
    Palette& p = palette_;
    const double lod = option ? QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform()) : 1.0;
    bool low = lod < LOW_DETAIL_SCALE;
    // Only a paint at the canvas's own scale (directly or into the item cache)
    // decides what the children paint; renders into images at other scales
    // (minimap, screenshots) follow it.
    const QList<QGraphicsView*> views = scene() ? scene()->views() : QList<QGraphicsView*>();
    const double view_lod = views.isEmpty() || !dynamic_cast<NodeHost*>(views.first())
                                ? -1.0
                                : QStyleOptionGraphicsItem::levelOfDetailFromTransform(views.first()->transform());
    if (view_lod > 0 && std::fabs(lod - view_lod) <= 1e-3 * view_lod) set_low_detail(low);
    else low = low && low_detail_;
    painter->setRenderHint(QPainter::Antialiasing);
    const double radius = nc::real("NODE_CORNER_RADIUS");
    if (low) {
        paint_plain(painter);
        return;
    }
    if (shadow_.isNull() || shadow_key_ != std::make_tuple(width, height, radius)) rebuild_shadow();
    draw_shadow(painter);

    QPen border;
    const QBrush* header;
    if (is_hardware) {
        border = isSelected() ? p.border_selected : p.border_hardware;
        header = is_flipped ? &p.header_hw_flipped : &p.header_hw;
    } else {
        border = isSelected() ? p.border_selected : p.border_idle;
        header = is_poly ? (is_flipped ? &p.header_poly_flipped : &p.header_poly)
                         : (is_flipped ? &p.header_mono_flipped : &p.header_mono);
    }
    if (has_error) {
        border = p.border_error;
        header = &p.header_error;
    }
    if (p.gradient_bodies && p.gradient_height != height) {
        p.body_normal = two_colour_gradient(nc::get("NODE_BG_GRADIENT_NORMAL"), height);
        p.body_flipped = two_colour_gradient(nc::get("NODE_BG_GRADIENT_FLIPPED"), height);
        p.gradient_height = height;
    }
    const QBrush& body = body_brush();
    // The body, its border, then the header band over the border's inner
    // half, cut by the outline, and the seam below it. Filled paths give the
    // pixels of a stroke and a clip to the outline at a fraction of the cost.
    const double header_h = nc::real("NODE_HEADER_HEIGHT");
    painter->setPen(Qt::NoPen);
    painter->setBrush(body);
    painter->drawRoundedRect(QRectF(0, 0, width, height), radius, radius);
    draw_border(painter, border, radius, header_h);
    const BodyPaths& shapes = body_paths(radius, border.widthF(), header_h);
    painter->save();
    if (!shapes.header_fits) {
        // A body hardly taller than its header: its corners reach into it.
        QPainterPath outline;
        outline.addRoundedRect(QRectF(0, 0, width, height), radius, radius);
        painter->setClipPath(outline);
    }
    auto fill_header = [&](const QBrush& brush) {
        painter->setBrush(brush);
        if (shapes.header_fits) painter->drawPath(shapes.header);
        else painter->drawRect(QRectF(0, 0, width, header_h));
    };
    fill_header(*header);
    if (engine_silent) {
        // Greyed over, so a silent module reads as not alive at a glance.
        QColor veil = nc::color("COLOR_BG_DEEP");
        veil.setAlpha(170);
        fill_header(veil);
    }
    QPen seam = p.seam;
    seam.setCapStyle(Qt::FlatCap);  // from edge to edge of the outline
    painter->setPen(seam);
    painter->drawLine(QPointF(0, header_h), QPointF(width, header_h));
    painter->restore();

    double title_w = 0;
    const QString title = elided_title(&title_w);
    painter->setPen(engine_silent ? p.text_dim : p.text_bright);
    painter->setFont(p.title_font);
    title_text_.draw(painter, QRectF(10, 0, std::max(0.0, title_w), header_h), Qt::AlignLeft | Qt::AlignVCenter, title);

    const int icon_px = nc::integer("ICON_SIZE_XS");
    const QColor bright = nc::color("COLOR_ICON_BRIGHT");
    auto draw_icon = [&](const char* constant, double cell_left, const QColor& color) {
        // Every module shows the same few icons: drawn from pictures they share.
        const QString id = nc::text(constant);
        const QRect box(0, 0, icon_px, icon_px);
        painter->save();
        painter->translate(int(cell_left + 9), 6);
        const std::size_t look = qHashMulti(0, QStringLiteral("header icon"), id, color.rgba());
        if (!faces::draw_still_picture(*painter, look, QRectF(box),
                                       [&](QPainter& p) { header_icon(id, color).paint(&p, box); }))
            header_icon(id, color).paint(painter, box);
        painter->restore();
    };
    hit_boxes.fill(std::nullopt);
    draw_icon("ICON_FLIP", width - kCell, is_flipped ? nc::color("COLOR_CONTROL") : bright);
    double cell = width - kCell;
    if (has_reveal) {
        cell -= kCell;
        draw_icon(is_masked ? "MODULE_FACE_HIDE" : "MODULE_FACE_SHOW", cell, bright);
        hit_boxes[Reveal] = cell;
    }
    if (!is_flipped) {
        if (has_randomizer) {
            cell -= kCell;
            draw_icon("ICON_RANDOMIZE", cell, bright);
            hit_boxes[Dice] = cell;
        }
        if (has_reset()) {
            cell -= kCell;
            draw_icon("ICON_RESET_PARAMS", cell, bright);
            hit_boxes[Reset] = cell;
        }
        if (!is_exportable) {
            cell -= kCell;
            draw_icon("ICON_NOT_EXPORTABLE", cell, bright);
        }
        if (has_snapshot()) {
            const std::pair<HitBox, const char*> snapshot_cells[] = {
                {Browse, "ICON_SNAPSHOT_BROWSE"}, {SnapshotSave, "ICON_SNAPSHOT_SAVE"},
                {Forward, "ICON_SNAPSHOT_FORWARD"}, {Back, "ICON_SNAPSHOT_BACK"}};
            for (const auto& [box, constant] : snapshot_cells) {
                cell -= kCell;
                draw_icon(constant, cell, bright);
                hit_boxes[box] = cell;
            }
        }

        painter->setPen(p.text_dim);
        painter->setFont(p.port_font);
        const bool out_named = cpp_type == CAPSULE_OUT_TYPE || cpp_type == CAPSULE_MIDI_OUT_TYPE;
        const bool in_named = cpp_type == CAPSULE_IN_TYPE || cpp_type == CAPSULE_MIDI_IN_TYPE;
        for (PortItem* port : inlet_ports) {
            QString label = port->port_name;
            if (out_named && label == QLatin1String("In")) label = name;
            if (label.isEmpty()) continue;
            port->label_text.draw(painter, QRectF(12, port->pos().y() - 6, 50, 12), Qt::AlignLeft | Qt::AlignVCenter,
                                  label);
        }
        for (PortItem* port : outlet_ports) {
            QString label = port->port_name;
            if (in_named && label == QLatin1String("Out")) label = name;
            if (label.isEmpty()) continue;
            port->label_text.draw(painter, QRectF(width - 62, port->pos().y() - 6, 50, 12),
                                  Qt::AlignRight | Qt::AlignVCenter, label);
        }
    }
}

void ModuleNode::toggle_flip() {
    is_flipped = !is_flipped;
    _layout_node();
    update();
}

void ModuleNode::toggle_mask() {
    is_masked = !is_masked;
    if (is_masked && !is_text_label()) {
        _apply_mask();
    } else {
        _build_lazy_sequencer_widget();
        _layout_node();
    }
    update();
}

bool ModuleNode::handle_header_press(const QPointF& pos) {
    if (pos.y() > nc::real("NODE_HEADER_HEIGHT")) return false;
    auto inside = [&](HitBox box) {
        return hit_boxes[box] && pos.x() >= *hit_boxes[box] && pos.x() < *hit_boxes[box] + kCell;
    };
    if (pos.x() >= width - kCell) {
        toggle_flip();
        return true;
    }
    if (inside(Reveal)) {
        toggle_mask();
        return true;
    }
    if (is_flipped) return false;
    if (inside(Dice)) {
        randomize_parameters();
        return true;
    }
    if (inside(Reset)) {
        reset_parameters();
        return true;
    }
    NodeHost* host = host_view();
    if (inside(SnapshotSave)) {
        if (host) host->save_snapshot_requested(this);
        return true;
    }
    if (inside(Browse)) {
        if (host) host->browse_snapshot_requested(this);
        return true;
    }
    if (inside(Back)) {
        if (host) host->cycle_snapshot_requested(this, -1);
        return true;
    }
    if (inside(Forward)) {
        if (host) host->cycle_snapshot_requested(this, +1);
        return true;
    }
    return false;
}

void ModuleNode::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton && handle_header_press(event->pos())) {
        event->accept();
        return;
    }
    QGraphicsObject::mousePressEvent(event);
}

void ModuleNode::set_engine_silent(bool silent) {
    if (engine_silent == silent) return;
    engine_silent = silent;
    update();
}

QString ModuleNode::header_tooltip() const {
    QStringList parts;
    if (engine_silent)
        parts << QStringLiteral("The engine does not play %1 yet: this module stays silent.").arg(base_name);
    if (!module_description.isEmpty()) parts << module_description;
    return parts.join(QStringLiteral("\n\n"));
}

void ModuleNode::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
    const bool in_header = event->pos().y() <= nc::real("NODE_HEADER_HEIGHT");
    const QString want = in_header ? header_tooltip() : QString();
    if (toolTip() != want) setToolTip(want);
    QGraphicsObject::hoverMoveEvent(event);
}

void ModuleNode::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
    setToolTip(QString());
    QGraphicsObject::hoverLeaveEvent(event);
}

QVariant ModuleNode::itemChange(GraphicsItemChange change, const QVariant& value) {
    if (change == ItemPositionChange) {
        if (NodeHost* host = host_view()) {
            const double g = host->grid_size();
            if (!host->is_restoring() && g > 0) {
                const QPointF p = value.toPointF();
                return QPointF(g * faces::round_half_even(p.x() / g), g * faces::round_half_even(p.y() / g));
            }
        }
    } else if (change == ItemPositionHasChanged) {
        update_attached_wires();
    } else if (change == ItemSelectedHasChanged) {
        update();
    }
    return QGraphicsObject::itemChange(change, value);
}

}  // namespace duderev::nodes
