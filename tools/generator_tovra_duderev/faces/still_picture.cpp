#include "still_picture.h"

#include <QHash>
#include <QImage>
#include <QTransform>

#include <cmath>
#include <unordered_map>

namespace duderev::faces {

namespace {

struct Key {
    std::size_t look;
    double scale;
    double x, y, w, h;
    int qx, qy;
    bool operator==(const Key& o) const {
        return look == o.look && scale == o.scale && x == o.x && y == o.y && w == o.w && h == o.h && qx == o.qx &&
               qy == o.qy;
    }
};

struct KeyHash {
    std::size_t operator()(const Key& k) const { return qHashMulti(0, k.look, k.scale, k.x, k.y, k.w, k.h, k.qx, k.qy); }
};

struct Picture {
    QImage image;
    QPoint corner;  // its top-left pixel from the whole pixel of the origin
};

bool whole(double v) { return std::fabs(v - std::round(v)) <= 1e-6; }

constexpr qsizetype kMostHeld = 16 * 1024 * 1024;

}  // namespace

bool draw_still_picture(QPainter& painter, std::size_t look, const QRectF& extent,
                        const std::function<void(QPainter&)>& draw) {
    const QTransform world = painter.worldTransform();
    const QTransform device = painter.deviceTransform();
    const double s = world.m11();
    if (world.isRotating() || world.m22() != s || s <= 0.0 || device.isRotating() || device.m11() != s ||
        device.m22() != s)
        return false;
    // Between the world and the device only whole pixels may lie (a widget
    // rendered into another's paint); the picture goes down in device pixels.
    const QPointF at = device.map(QPointF(0, 0));
    const QPointF shift = at - world.map(QPointF(0, 0));
    if (!whole(shift.x()) || !whole(shift.y())) return false;
    double left = std::floor(at.x()), top = std::floor(at.y());
    int qx = int(std::lround((at.x() - left) * 4)), qy = int(std::lround((at.y() - top) * 4));
    if (qx == 4) qx = 0, left += 1;
    if (qy == 4) qy = 0, top += 1;

    static std::unordered_map<Key, Picture, KeyHash> pictures;
    static qsizetype held = 0;  // bytes
    const Key key{look, s, extent.x(), extent.y(), extent.width(), extent.height(), qx, qy};
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        // The scales of a few zoom steps, the minimap's and a grab's; at the
        // closest zoom that is a few megabytes.
        if (pictures.size() >= 512 || held > kMostHeld) {
            pictures.clear();
            held = 0;
        }
        const QRectF scaled(extent.x() * s, extent.y() * s, extent.width() * s, extent.height() * s);
        // A pixel of fringe around, and one for the quarter-pixel offset.
        const QPoint corner(int(std::floor(scaled.left())) - 1, int(std::floor(scaled.top())) - 1);
        const QSize size(int(std::ceil(scaled.right())) + 2 - corner.x(), int(std::ceil(scaled.bottom())) + 2 - corner.y());
        Picture picture{QImage(size, QImage::Format_ARGB32_Premultiplied), corner};
        picture.image.fill(Qt::transparent);
        QPainter p(&picture.image);
        p.setRenderHints(painter.renderHints());
        p.translate(-corner.x() + qx / 4.0, -corner.y() + qy / 4.0);
        p.scale(s, s);
        draw(p);
        p.end();
        held += picture.image.sizeInBytes();
        found = pictures.emplace(key, std::move(picture)).first;
    }
    painter.save();
    painter.resetTransform();
    painter.drawImage(QPointF(left + found->second.corner.x() - shift.x(), top + found->second.corner.y() - shift.y()),
                      found->second.image);
    painter.restore();
    return true;
}

}  // namespace duderev::faces
