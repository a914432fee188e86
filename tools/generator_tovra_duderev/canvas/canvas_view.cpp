// The view: stepped zoom, launch framing, marquee zoom and fit to content,
// the tiled grid, background layers, dark mode, and the keyboard and wheel.
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QAbstractSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QPainter>
#include <QRubberBand>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "duderev_canvas.h"
#include "minimap_view.h"
#include "tools/generator_tovra_duderev/helpers/embedded_editors.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/capsule_node.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"
#include "tools/generator_tovra_duderev/nodes/paint_workers.h"
#include "tools/generator_tovra_duderev/nodes/wire_item.h"
#include "tools/generator_tovra_duderev/nodes/wire_raster.h"

namespace duderev::canvas {

namespace nc = node_constants;
using Json = nlohmann::ordered_json;
using nodes::ModuleNode;
using nodes::WireItem;

namespace {

double zoom_step() { return nc::real("ZOOM_STEP"); }

// Python's round(): to the nearest whole number, halves to even.
int round_even(double v) { return int(std::nearbyint(v)); }

}  // namespace

// ---------------------------------------------------------------- zoom

void DuderevCanvas::set_zoom(int level) {
    if (level == zoom_level) return;
    const int target = std::clamp(level, min_zoom_level, max_zoom_level);
    scale_view(std::pow(zoom_step(), target - zoom_level));
    zoom_level = target;
}

void DuderevCanvas::zoom_in() {
    if (zoom_level >= max_zoom_level) return;
    scale_view(zoom_step());
    zoom_level += 1;
    emit zoom_changed(zoom_level);
}

void DuderevCanvas::zoom_out() {
    if (zoom_level <= min_zoom_level) return;
    scale_view(1.0 / zoom_step());
    zoom_level -= 1;
    emit zoom_changed(zoom_level);
}

void DuderevCanvas::reset_zoom() {
    prepare_for_scale(1.0);
    resetTransform();
    zoom_level = 0;
    emit zoom_changed(zoom_level);
}

void DuderevCanvas::scale_view(double factor) {
    prepare_for_scale(transform().m11() * factor);
    scale(factor, factor);
}

void DuderevCanvas::prepare_for_scale(double scale) {
    QGraphicsScene* scene = current_scene();
    // Every module takes the detail of the new scale now, not in its first
    // paint at it: that paint would show its faces and make its picture
    // only for the paint after it, so a module coming into sight in a pan
    // was painted twice. Asked for before the scale changes, the repaints
    // of the faces join the view's own.
    const double low = ModuleNode::LOW_DETAIL_SCALE;
    if (scene && (scale < low) != (transform().m11() < low)) {
        for (QGraphicsItem* item : scene->items())
            if (auto* module = dynamic_cast<ModuleNode*>(item)) module->set_low_detail(scale < low);
        ModuleNode::follow_detail_in_cache_modes();
    }
    if (scale != transform().m11()) helpers::forget_editor_pictures();
    settle_editors_later();
}

std::pair<std::optional<QRectF>, int> DuderevCanvas::visible_content_bounds() const {
    QGraphicsScene* scene = current_scene();
    if (!scene) return {std::nullopt, 0};
    QRectF bounds;
    int count = 0;
    for (QGraphicsItem* item : scene->items()) {
        if (!item->isVisible()) continue;
        QRectF r;
        if (auto* node = dynamic_cast<ModuleNode*>(item)) r = node->visible_face_scene_rect();
        else if (dynamic_cast<WireItem*>(item)) r = item->sceneBoundingRect();
        else continue;
        if (r.isNull() || r.isEmpty()) continue;
        bounds = count ? bounds.united(r) : r;
        ++count;
    }
    if (!count) return {std::nullopt, 0};
    return {bounds, count};
}

namespace {

// The top-level modules of a scene, as the scene rectangles of their shown faces.
QList<QRectF> module_faces(QGraphicsScene* scene) {
    QList<QRectF> faces;
    if (!scene) return faces;
    for (QGraphicsItem* item : scene->items()) {
        auto* node = dynamic_cast<ModuleNode*>(item);
        if (!node || node->parentItem() || !node->isVisible()) continue;
        const QRectF r = node->visible_face_scene_rect();
        if (!r.isEmpty()) faces.push_back(r);
    }
    return faces;
}

}  // namespace

bool DuderevCanvas::_view_shows_a_module() const {
    const QRectF shown = mapToScene(viewport()->rect()).boundingRect();
    for (const QRectF& face : module_faces(current_scene()))
        if (face.intersects(shown)) return true;
    return false;
}

std::optional<int> DuderevCanvas::zoom_framing(const QList<QRectF>& modules, const QPointF& scroll,
                                               const QSizeF& viewport, int current, int min_level, int max_level) {
    if (modules.isEmpty() || viewport.width() <= 0 || viewport.height() <= 0) return std::nullopt;
    std::optional<int> best;
    double best_score = 0.0;
    for (int level = min_level; level <= max_level; ++level) {
        // A scroll-bar value is the viewport's left (top) edge in view pixels:
        // the scene coordinate times the scale.
        const double s = std::pow(zoom_step(), level);
        const QRectF shown(scroll.x() / s, scroll.y() / s, viewport.width() / s, viewport.height() / s);
        double score = 0.0;  // how many modules' worth of face area is in view
        bool framed = false;  // a whole module in view, or the view inside one module
        for (const QRectF& face : modules) {
            const QRectF seen = face.intersected(shown);
            if (!seen.isEmpty()) score += (seen.width() * seen.height()) / (face.width() * face.height());
            framed = framed || shown.contains(face) || face.contains(shown);
        }
        // Edges of modules that merely cross a view are taken as chance.
        if (score <= 0.0 || (!framed && score < 0.5)) continue;
        const bool better = score > best_score + 1e-9;
        const bool tie = !better && score > best_score - 1e-9;
        if (better || (tie && best && std::abs(level - current) < std::abs(*best - current))) {
            best = level;
            best_score = std::max(best_score, score);
        }
    }
    return best;
}

std::optional<int> DuderevCanvas::_saved_view_zoom(QGraphicsScene* scene, int h_scroll, int v_scroll) const {
    return zoom_framing(module_faces(scene), QPointF(h_scroll, v_scroll), QSizeF(viewport()->size()), zoom_level,
                        min_zoom_level, max_zoom_level);
}

int DuderevCanvas::lowest_face_level(int min_level) {
    const double low = ModuleNode::LOW_DETAIL_SCALE;
    int level = int(std::ceil(std::log(low) / std::log(zoom_step())));
    while (std::pow(zoom_step(), level) < low) ++level;
    return std::max(level, min_level);
}

int DuderevCanvas::frame_every_module() {
    const QList<QRectF> faces = module_faces(current_scene());
    if (faces.isEmpty()) return zoom_level;
    const int lowest = lowest_face_level(min_zoom_level);
    const QRectF shown = mapToScene(viewport()->rect()).boundingRect();
    const bool all_in_view =
        std::all_of(faces.begin(), faces.end(), [&](const QRectF& face) { return shown.contains(face); });
    if (zoom_level >= lowest && all_in_view) return zoom_level;
    QRectF bounds;
    for (const QRectF& face : faces) bounds = bounds.isNull() ? face : bounds.united(face);
    // A small margin, so that no module touches the window's edge.
    const double pad = 0.03 * std::max(bounds.width(), bounds.height());
    const QRectF region = bounds.adjusted(-pad, -pad, pad, pad);
    const QRect vp = viewport()->rect();
    if (vp.width() <= 0 || vp.height() <= 0 || region.width() <= 0 || region.height() <= 0) return zoom_level;
    const double ideal = std::min(vp.width() / region.width(), vp.height() / region.height());
    // Rounded down: the nearest level may be one that cuts the modules at the edges.
    int level = int(std::floor(std::log(ideal) / std::log(zoom_step()) + 1e-9));
    level = std::clamp(level, lowest, std::max(lowest, max_zoom_level));
    set_zoom(level);
    emit zoom_changed(zoom_level);
    centerOn(region.center());
    return zoom_level;
}

void DuderevCanvas::frame_loaded_view() {
    const bool read_only = main_app && main_app->opening_read_only_patch();
    if (read_only || zoom_level < lowest_face_level(min_zoom_level) || !_view_shows_a_module()) frame_every_module();
}

int DuderevCanvas::launch_zoom_level(double device_pixel_ratio, int min_level, int max_level) {
    // ZOOM_INITIAL was chosen on screens of device pixel ratio 2. There a
    // face's text at that level (titles 5 px, labels 4, port labels 3 at
    // scale 0.58) is drawn with twice as many screen pixels: 8 to 10 pixels
    // high, readable. On a ratio-1 screen the same level gives it 3 to 5
    // pixels, which no one can read. The launch level keeps the faces at the
    // size in screen pixels they had there (the same physical size on
    // screens of the same pixel pitch): ZOOM_INITIAL + log_1.2(2 / ratio),
    // rounded. On ratio 1 that is level 1 (scale 1.2, against 2 x 0.58 = 1.16
    // screen pixels per unit); on ratio 2 it stays ZOOM_INITIAL.
    const double ratio = std::isfinite(device_pixel_ratio) && device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const int level =
        nc::integer("ZOOM_INITIAL") + round_even(std::log(2.0 / ratio) / std::log(zoom_step()));
    return std::clamp(level, min_level, max_level);
}

Json DuderevCanvas::fit_to_content(double margin) {
    const Json empty = Json{{"ok", false}, {"reason", "empty"}};
    if (!current_scene()) return empty;
    const auto [bounds, count] = visible_content_bounds();
    if (!bounds || bounds->isEmpty() || bounds->width() <= 0 || bounds->height() <= 0) return empty;
    if (!std::isfinite(margin)) margin = 0.12;
    margin = std::clamp(margin, 0.0, 1.0);
    const double pad = std::max(bounds->width(), bounds->height()) * margin;
    const QRectF region = bounds->adjusted(-pad, -pad, pad, pad);
    const QRect vp = viewport()->rect();
    const double ideal = std::min(vp.width() / region.width(), vp.height() / region.height());
    if (!(ideal > 0)) return empty;
    set_zoom(round_even(std::log(ideal) / std::log(zoom_step())));
    emit zoom_changed(zoom_level);
    centerOn(region.center());
    return Json{{"ok", true}, {"framed", count}};
}

void DuderevCanvas::_apply_marquee_zoom(const QRect& rect) {
    const QRectF area = mapToScene(rect).boundingRect();
    const QRect vp = viewport()->rect();
    if (area.width() > 0 && area.height() > 0) {
        const double ideal = std::min(vp.width() / area.width(), vp.height() / area.height());
        if (ideal > 1) {
            const int steps = round_even(std::log(ideal) / std::log(zoom_step()));
            if (steps > 0) {
                const int target = std::min(max_zoom_level, zoom_level + steps);
                if (target > zoom_level) {
                    scale_view(std::pow(zoom_step(), target - zoom_level));
                    zoom_level = target;
                    emit zoom_changed(zoom_level);
                }
            }
        }
    }
    centerOn(area.center());
}

// ---------------------------------------------------------------- grid and background

void DuderevCanvas::set_grid(int size) {
    grid_size_ = size;
    _rebuild_grid_tile();
    viewport()->update();
}

void DuderevCanvas::_rebuild_grid_tile() {
    const double s = transform().m11();
    if (grid_size_ <= 0 || s <= 0) {
        _grid_tile.reset();
        _grid_tile_scale.reset();
        _grid_pattern.reset();
        return;
    }
    const int px = std::max(2, round_even(grid_size_ * s));
    QPixmap tile(px, px);
    tile.fill(Qt::transparent);
    QPainter p(&tile);
    p.setPen(grid_pen_);
    p.drawLine(0, 0, px - 1, 0);
    p.drawLine(0, 0, 0, px - 1);
    p.end();
    _grid_tile = tile;
    _grid_tile_scale = s;
    const int repeat = std::max(1, (256 + px - 1) / px);
    QPixmap pattern(px * repeat, px * repeat);
    pattern.fill(Qt::transparent);
    QPainter pp(&pattern);
    pp.drawTiledPixmap(pattern.rect(), tile);
    pp.end();
    _grid_pattern = pattern;
}

QRect DuderevCanvas::_watermark_rect() const {
    if (!_watermark_pixmap) return {};
    const QRect vp = viewport()->rect();
    const QPoint at(vp.center().x() - _watermark_pixmap->width() / 2,
                    vp.center().y() - _watermark_pixmap->height() / 2);
    return {at, _watermark_pixmap->size()};
}

QRegion DuderevCanvas::_watermark_region() const {
    if (!_watermark_pixmap) return {};
    if (!watermark_mask_ || watermark_mask_key_ != _watermark_pixmap->cacheKey()) {
        // Rows in bands of 8, each band as wide as its pixels reach: a few
        // dozen rectangles that hold every pixel not fully transparent.
        const QImage image = _watermark_pixmap->toImage().convertToFormat(QImage::Format_ARGB32);
        QRegion mask;
        constexpr int kRows = 8;
        for (int top = 0; top < image.height(); top += kRows) {
            int left = image.width(), right = -1;
            for (int y = top; y < std::min(top + kRows, image.height()); ++y) {
                const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    if (qAlpha(row[x])) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            }
            if (right >= left) mask += QRect(left, top, right - left + 1, std::min(kRows, image.height() - top));
        }
        watermark_mask_ = mask;
        watermark_mask_key_ = _watermark_pixmap->cacheKey();
    }
    return watermark_mask_->translated(_watermark_rect().topLeft());
}

void DuderevCanvas::drawBackground(QPainter* painter, const QRectF& rect) {
    painter->fillRect(rect, backgroundBrush());

    if (!current_capsule && _watermark_pixmap) {
        const double opacity = nc::real("WATERMARK_OPACITY");
        const qint64 key = _watermark_pixmap->cacheKey();
        if (!watermark_faded_ || watermark_faded_key_ != key || watermark_faded_opacity_ != opacity) {
            // The watermark drawn at its opacity over nothing is what drawing
            // it at that opacity adds to any pixel.
            QPixmap faded(_watermark_pixmap->size());
            faded.fill(Qt::transparent);
            QPainter fp(&faded);
            fp.setOpacity(opacity);
            fp.drawPixmap(0, 0, *_watermark_pixmap);
            fp.end();
            watermark_faded_ = faded;
            watermark_faded_key_ = key;
            watermark_faded_opacity_ = opacity;
        }
        painter->save();
        painter->resetTransform();
        painter->drawPixmap(_watermark_rect().topLeft(), *watermark_faded_);
        painter->restore();
    }
    if (current_capsule) {
        painter->save();
        painter->setOpacity(0.1);
        painter->setPen(caption_pen_);
        painter->setFont(caption_font_);
        painter->drawText(rect, Qt::AlignCenter, QStringLiteral("INSIDE CAPSULE: ") + current_capsule->name);
        painter->restore();
    }
    if (grid_size_ > 0) {
        const double s = painter->transform().m11();
        if (!_grid_tile || !_grid_tile_scale || std::fabs(*_grid_tile_scale - s) > 1e-6) _rebuild_grid_tile();
        if (_grid_tile && _grid_pattern) {
            const QPoint origin = mapFromScene(QPointF(0, 0));
            // The pattern repeats the tile, so offsets taken modulo its side
            // put the lines where the tile's would be.
            const int px = _grid_pattern->width();
            auto wrap = [px](int v) { return ((v % px) + px) % px; };
            painter->save();
            painter->resetTransform();
            painter->drawTiledPixmap(viewport()->rect(), *_grid_pattern, QPointF(wrap(-origin.x()), wrap(-origin.y())));
            painter->restore();
        }
    }
    draw_wire_layer(painter);
}

// ---------------------------------------------------------------- wires

namespace {

// The fewest rows of a strip of the wire layer that a thread fills alone.
constexpr int kStripRows = 96;

// The area being painted as a few rectangles that hold it: the region's
// parts in bands of rows, split where they lie far apart, then joined with
// their neighbours while that adds little area. Few rectangles keep the wire
// fill cheap (each walks the wires that cross it); the paint itself stays
// clipped to the region.
QList<QRect> paint_bands(const QRegion& region) {
    constexpr int kBand = 64;
    constexpr int kGap = 48;
    auto area = [](const QRect& r) { return double(r.width()) * r.height(); };
    QList<QRect> parts;
    const QRect all = region.boundingRect();
    for (int y = all.top(); y <= all.bottom(); y += kBand) {
        const QRegion band = region & QRect(all.left(), y, all.width(), kBand);
        QList<QRect> rects(band.begin(), band.end());
        std::sort(rects.begin(), rects.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
        QList<QRect> runs;
        for (const QRect& r : rects) {
            if (!runs.isEmpty() && r.left() <= runs.last().right() + kGap) runs.last() |= r;
            else runs << r;
        }
        // Each run joins a part of the bands above when that adds little area.
        for (const QRect& run : runs) {
            bool joined = false;
            for (QRect& part : parts) {
                if (part.bottom() + 1 < run.top()) continue;
                const QRect both = part | run;
                if (area(both) <= 1.3 * (area(part) + area(run))) {
                    part = both;
                    joined = true;
                    break;
                }
            }
            if (!joined) parts << run;
        }
    }
    return parts;
}

}  // namespace

void DuderevCanvas::settle_editors_later() {
    if (!editor_layout_timer_) {
        editor_layout_timer_ = new QTimer(this);
        editor_layout_timer_->setObjectName(QStringLiteral("editor settle"));
        editor_layout_timer_->setSingleShot(true);
        // A little per turn of the event loop, with room between turns: a
        // pan step that comes meanwhile waits for one of them at most.
        connect(editor_layout_timer_, &QTimer::timeout, this, [this] {
            if (helpers::deliver_one_editor_layout(current_scene()) ||
                helpers::render_one_editor_ahead(this, editor_settle_))
                editor_layout_timer_->start(30);
        });
    }
    ++editor_settle_;
    editor_layout_timer_->start(300);
}

void DuderevCanvas::paintEvent(QPaintEvent* event) {
    paint_region_ = event->region();
    in_paint_event_ = true;
    QGraphicsView::paintEvent(event);
    in_paint_event_ = false;
    nodes::WireItem::end_layer_pass();
    nodes::ModuleNode::follow_detail_in_cache_modes();
}

// Every wire at the wire depth lies under every module, so all of them can be
// filled right after the background, into one image per band of the painted
// area, which is then drawn once: the same pixels as each wire filling its
// outline in turn, at a fraction of the cost. Selected wires sit among the
// modules and paint themselves.
void DuderevCanvas::draw_wire_layer(QPainter* painter) {
    QGraphicsScene* scene = current_scene();
    if (!scene || !in_paint_event_ || !nodes::use_wire_layer) return;
    const QTransform world = painter->worldTransform();
    const QTransform device = painter->deviceTransform();
    if (!nodes::is_uniform_scale(world) || !nodes::is_uniform_scale(device)) return;
    // Logical viewport pixels to device pixels: a whole-number scale (a
    // high-density screen) and a whole-pixel offset, or no layer.
    const QTransform measured = world.inverted() * device;
    const double ratio = std::round(measured.m11());
    if (ratio < 1 || std::fabs(measured.m11() - ratio) > 1e-9 ||
        std::fabs(measured.dx() - std::round(measured.dx())) > 1e-6 ||
        std::fabs(measured.dy() - std::round(measured.dy())) > 1e-6)
        return;
    // Exact, so that the image lands on whole device pixels.
    const QTransform to_device(ratio, 0, 0, ratio, std::round(measured.dx()), std::round(measured.dy()));
    const QList<QRect> bands = paint_bands(paint_region_);
    if (bands.isEmpty()) return;

    const double wire_depth = nc::integer("Z_WIRE");
    struct Entry {
        nodes::WireItem* wire;
        QRectF box;  // device pixels
        QRgb colour;
    };
    std::vector<Entry> entries;
    for (nodes::WireItem* wire : nodes::WireItem::wires_in(scene)) {
        const QPen& pen = wire->pen();
        if (!wire->isVisible() || wire->zValue() != wire_depth || wire->effectiveOpacity() < 1.0 ||
            wire->graphicsEffect() || !wire->plain_stroke() || pen.brush().style() != Qt::SolidPattern ||
            !nodes::is_uniform_scale(wire->sceneTransform() * device))
            continue;
        const QTransform to_pixels = wire->sceneTransform() * device;
        entries.push_back({wire, to_pixels.mapRect(wire->boundingRect()),
                           pen.brush().color().rgba64().premultiplied().toArgb32()});
    }
    nodes::WireItem::begin_layer_pass(painter, bands);
    for (const Entry& e : entries) e.wire->mark_filled_by_layer();
    if (entries.empty()) return;

    // Each band in strips of rows, filled side by side: a pixel's coverage
    // comes from the lines within its own row, so a strip fills exactly as
    // the whole band would. The outlines are mapped first, on this thread
    // (a wire keeps them in members of its own).
    const int threads = ensure_wire_rasters();
    struct Strip {
        QRect area;
        bool filled = false;
    };
    painter->save();
    // Image pixels onto device pixels one to one.
    painter->setWorldTransform(to_device.inverted());
    painter->setOpacity(1.0);
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    std::vector<QList<QPolygonF>> outlines;
    std::vector<const Entry*> crossing;
    for (const QRect& band : bands) {
        const QRect area = to_device.mapRect(QRectF(band)).toAlignedRect();
        crossing.clear();
        outlines.clear();
        for (const Entry& e : entries) {
            if (!e.box.intersects(QRectF(area))) continue;
            const QTransform to_pixels = e.wire->sceneTransform() * device;
            crossing.push_back(&e);
            outlines.push_back(e.wire->device_outline(to_pixels, to_pixels.m11()));
        }
        if (crossing.empty()) continue;
        // Strips of at least kStripRows rows, one per paint thread at most.
        const int count = std::clamp(area.height() / kStripRows, 1, threads);
        std::vector<Strip> strips(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const int top = area.top() + area.height() * i / count;
            const int bottom = area.top() + area.height() * (i + 1) / count;
            strips[size_t(i)].area = QRect(area.left(), top, area.width(), bottom - top);
        }
        nodes::run_paint_pieces(count, [&](int i) {
            Strip& strip = strips[size_t(i)];
            nodes::WireRaster& raster = *wire_rasters_[size_t(i)];
            const QRectF bounds(strip.area);
            for (size_t k = 0; k < crossing.size(); ++k) {
                if (!crossing[k]->box.intersects(bounds)) continue;
                if (!strip.filled) {
                    raster.begin(strip.area);
                    strip.filled = true;
                }
                raster.fill(outlines[k], crossing[k]->colour);
            }
        });
        for (int i = 0; i < count; ++i) {
            const Strip& strip = strips[size_t(i)];
            if (!strip.filled) continue;
            painter->drawImage(QPointF(strip.area.topLeft()), wire_rasters_[size_t(i)]->image(),
                               QRectF(0, 0, strip.area.width(), strip.area.height()));
        }
    }
    painter->restore();
}

void DuderevCanvas::prepare_wire_layer() {
    if (!nodes::use_wire_layer) return;
    const double ratio = std::max(1.0, std::round(viewport()->devicePixelRatioF()));
    const QSize size(int(std::ceil(viewport()->width() * ratio)), int(std::ceil(viewport()->height() * ratio)));
    if (size.isEmpty()) return;
    // Each raster as large as the largest strip of the whole viewport (a
    // band too low to split is one strip of fewer than two strips' rows).
    const int threads = ensure_wire_rasters();
    const int strip_rows = std::min(size.height(), std::max((size.height() + threads - 1) / threads + 1, 2 * kStripRows));
    // An area begun and left without fills draws nothing.
    for (auto& raster : wire_rasters_) raster->begin(QRect(QPoint(0, 0), QSize(size.width(), strip_rows)));
}

int DuderevCanvas::ensure_wire_rasters() {
    const int threads = nodes::paint_threads();
    if (int(wire_rasters_.size()) < threads) wire_rasters_.resize(size_t(threads));
    for (auto& raster : wire_rasters_)
        if (!raster) raster = std::make_shared<nodes::WireRaster>();
    return threads;
}

void DuderevCanvas::set_dark_mode(bool on) {
    dark_mode = on;
    setBackgroundBrush(nc::color(on ? "COLOR_CANVAS_DARK_MODE_BG" : "COLOR_UI_DARK"));
    viewport()->update();
}

void DuderevCanvas::_rebuild_palette() {
    grid_pen_ = QPen(nc::color("COLOR_GRID"), nc::integer("GRID_THICKNESS"));
    caption_pen_ = QPen(nc::color("COLOR_HARDWARE_HEADER"));
    caption_font_ = nc::font_app_px(40, true);
    setBackgroundBrush(nc::color(dark_mode ? "COLOR_CANVAS_DARK_MODE_BG" : "COLOR_UI_DARK"));
    _rebuild_grid_tile();
    if (minimap) minimap->_rebuild_palette();
}

// ---------------------------------------------------------------- small operations

void DuderevCanvas::select_all() {
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    for (QGraphicsItem* item : scene->items()) {
        if (item->parentItem()) continue;
        if (dynamic_cast<ModuleNode*>(item) || dynamic_cast<WireItem*>(item)) item->setSelected(true);
    }
}

void DuderevCanvas::save_project() { emit save_project_requested(); }

void DuderevCanvas::_on_escape_pressed() {
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    if (dynamic_cast<QGraphicsProxyWidget*>(scene->focusItem())) {
        take_focus_from_items();
        return;
    }
    const QList<ModuleNode*> selected = selected_modules_in_order();
    if (!selected.isEmpty()) {
        for (ModuleNode* n : selected) n->toggle_flip();
        viewport()->update();
        return;
    }
    bool any = false;
    for (QGraphicsItem* item : scene->items()) {
        auto* n = dynamic_cast<ModuleNode*>(item);
        if (n && !n->parentItem() && n->is_flipped) {
            n->toggle_flip();
            any = true;
        }
    }
    if (!any) scene->clearSelection();
    viewport()->update();
}

// ---------------------------------------------------------------- keys, wheel, show

void DuderevCanvas::take_focus_from_items() {
    QGraphicsScene* scene = current_scene();
    if (!scene) return;
    if (QGraphicsItem* item = scene->focusItem()) item->clearFocus();
    scene->setFocusItem(nullptr);
}

void DuderevCanvas::register_shortcuts() {
    auto bind = [this](const QKeySequence& keys, auto slot) {
        auto* sc = new QShortcut(keys, this);
        sc->setContext(Qt::WindowShortcut);
        connect(sc, &QShortcut::activated, this, slot);
    };
    // The platform's standard key; where the platform has none, the usual one.
    auto bind_standard = [&](QKeySequence::StandardKey standard, const QKeySequence& fallback, auto slot) {
        const QList<QKeySequence> keys = QKeySequence::keyBindings(standard);
        if (keys.isEmpty()) {
            bind(fallback, slot);
            return;
        }
        for (const QKeySequence& k : keys) bind(k, slot);
    };
    bind_standard(QKeySequence::New, QKeySequence(Qt::CTRL | Qt::Key_N), [this] { emit new_project_requested(); });
    bind_standard(QKeySequence::Open, QKeySequence(Qt::CTRL | Qt::Key_O), [this] { emit open_project_requested(); });
    bind_standard(QKeySequence::SaveAs, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
                  [this] { emit save_as_project_requested(); });
    bind_standard(QKeySequence::Save, QKeySequence(Qt::CTRL | Qt::Key_S), [this] { save_project(); });
    bind(QKeySequence(Qt::Key_Escape), [this] { _on_escape_pressed(); });
    // Tab opens the quick search wherever the focus is in the window; the
    // application's Tab arbiter leaves it to text fields and spin boxes.
    bind(QKeySequence(Qt::Key_Tab), [this] { _show_quick_search(); });
    // Clipboard keys act on modules only while no face field holds the focus.
    auto unless_editing = [this](void (DuderevCanvas::*action)()) {
        return [this, action] {
            if (face_field_has_focus()) return;
            (this->*action)();
        };
    };
    bind_standard(QKeySequence::Copy, QKeySequence(Qt::CTRL | Qt::Key_C), unless_editing(&DuderevCanvas::copy_selected));
    bind_standard(QKeySequence::Cut, QKeySequence(Qt::CTRL | Qt::Key_X), unless_editing(&DuderevCanvas::cut_selected));
    bind_standard(QKeySequence::Paste, QKeySequence(Qt::CTRL | Qt::Key_V),
                  unless_editing(&DuderevCanvas::paste_selected));
    bind(QKeySequence(Qt::CTRL | Qt::Key_D), unless_editing(&DuderevCanvas::duplicate_selected));
    bind_standard(QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Plus), [this] { zoom_in(); });
    bind_standard(QKeySequence::ZoomOut, QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] { zoom_out(); });
    bind(QKeySequence(Qt::Key_Minus), [this] { zoom_out(); });
    bind(QKeySequence(Qt::Key_Equal), [this] { zoom_in(); });
    bind(QKeySequence(Qt::Key_Plus), [this] { zoom_in(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { reset_zoom(); });
}

bool DuderevCanvas::face_field_has_focus() const {
    // A text field keeps copy, cut and paste for its own text. A combo or a
    // button keeps the focus after a click too, yet has no text to copy: the
    // keys go on acting on the selected modules then.
    QGraphicsScene* scene = current_scene();
    auto* proxy = scene ? dynamic_cast<QGraphicsProxyWidget*>(scene->focusItem()) : nullptr;
    if (!proxy || !proxy->widget()) return false;
    QWidget* focused = proxy->widget()->focusWidget();
    if (!focused) focused = proxy->widget();
    return qobject_cast<QLineEdit*>(focused) || qobject_cast<QTextEdit*>(focused) ||
           qobject_cast<QPlainTextEdit*>(focused) || qobject_cast<QAbstractSpinBox*>(focused);
}

bool DuderevCanvas::marquee_modifier(const QMouseEvent* event) const {
    // Alt-drag is often taken by the window manager on Linux: Ctrl+Shift-drag too.
    const Qt::KeyboardModifiers m = event->modifiers() & ~Qt::KeypadModifier;
    return m == Qt::AltModifier || m == (Qt::ControlModifier | Qt::ShiftModifier);
}

bool DuderevCanvas::zoom_wheel_modifier(const QWheelEvent* event) const {
    // The same for Alt-wheel: Ctrl-wheel zooms as well.
    const Qt::KeyboardModifiers m = event->modifiers() & ~Qt::KeypadModifier;
    return m == Qt::AltModifier || m == Qt::ControlModifier;
}

void DuderevCanvas::keyPressEvent(QKeyEvent* event) {
    QGraphicsScene* scene = current_scene();
    if (scene && dynamic_cast<QGraphicsProxyWidget*>(scene->focusItem())) {
        QGraphicsView::keyPressEvent(event);
        return;
    }
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && !event->isAutoRepeat()) {
        if (main_app) main_app->toggle_transport_from_shortcut();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        delete_selected();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        select_all();
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void DuderevCanvas::wheelEvent(QWheelEvent* event) {
    if (zoom_wheel_modifier(event)) {
        int delta = event->angleDelta().y();
        if (delta == 0) delta = event->angleDelta().x();
        if (delta > 0) zoom_in();
        else if (delta < 0) zoom_out();
        event->accept();
        return;
    }
    QGraphicsView::wheelEvent(event);
}

void DuderevCanvas::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    QTimer::singleShot(nc::integer("DEBOUNCE_UI"), this, [this] { _update_minimap_geometry(); });
    if (_did_initial_center) return;
    _did_initial_center = true;
    QTimer::singleShot(0, this, [this] {
        set_zoom(launch_zoom_level(devicePixelRatioF(), min_zoom_level, max_zoom_level));
        emit zoom_changed(zoom_level);
        const double center = nc::real("CANVAS_CENTER");
        centerOn(center, center);
        // A patch placed before the first show stays in sight.
        if (!_view_shows_a_module()) frame_every_module();
    });
}

}  // namespace duderev::canvas
