#include "still_picture.h"

#include <QHash>
#include <QImage>
#include <QTransform>

#include <cmath>
#include <list>
#include <unordered_map>

namespace duderev::faces {

namespace {

struct Key {
    std::size_t look;
    double scale;
    double x, y, w, h;
    int qx, qy;
    int hints;  // the painter's render hints, which the picture is drawn with
    bool operator==(const Key& o) const {
        return look == o.look && scale == o.scale && x == o.x && y == o.y && w == o.w && h == o.h && qx == o.qx &&
               qy == o.qy && hints == o.hints;
    }
};

struct KeyHash {
    std::size_t operator()(const Key& k) const {
        return qHashMulti(0, k.look, k.scale, k.x, k.y, k.w, k.h, k.qx, k.qy, k.hints);
    }
};

struct Picture {
    Key key;
    QImage image;
    QPoint corner;  // its top-left pixel from the whole pixel of the origin
};

// The pictures, the last used first, and where each key's picture stands.
struct Pictures {
    std::list<Picture> by_use;
    std::unordered_map<Key, std::list<Picture>::iterator, KeyHash> at;
    qsizetype held = 0;  // bytes
};

bool whole(double v) { return std::fabs(v - std::round(v)) <= 1e-6; }

// The scales of several zoom steps, the minimap's and a grab's: a scale's
// set is a hundred or so pictures, a few megabytes at the closest zoom.
constexpr qsizetype kMostHeld = 16 * 1024 * 1024;
constexpr std::size_t kMostPictures = 2048;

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

    static Pictures pictures;
    const Key key{look, s, extent.x(), extent.y(), extent.width(), extent.height(), qx, qy, int(painter.renderHints())};
    auto found = pictures.at.find(key);
    if (found != pictures.at.end()) {
        pictures.by_use.splice(pictures.by_use.begin(), pictures.by_use, found->second);
    } else {
        // The ones unused longest make room.
        while (!pictures.by_use.empty() &&
               (pictures.by_use.size() >= kMostPictures || pictures.held > kMostHeld)) {
            pictures.held -= pictures.by_use.back().image.sizeInBytes();
            pictures.at.erase(pictures.by_use.back().key);
            pictures.by_use.pop_back();
        }
        const QRectF scaled(extent.x() * s, extent.y() * s, extent.width() * s, extent.height() * s);
        // A pixel of fringe around, and one for the quarter-pixel offset.
        const QPoint corner(int(std::floor(scaled.left())) - 1, int(std::floor(scaled.top())) - 1);
        const QSize size(int(std::ceil(scaled.right())) + 2 - corner.x(), int(std::ceil(scaled.bottom())) + 2 - corner.y());
        Picture picture{key, QImage(size, QImage::Format_ARGB32_Premultiplied), corner};
        picture.image.fill(Qt::transparent);
        QPainter p(&picture.image);
        p.setRenderHints(painter.renderHints());
        p.translate(-corner.x() + qx / 4.0, -corner.y() + qy / 4.0);
        p.scale(s, s);
        draw(p);
        p.end();
        pictures.held += picture.image.sizeInBytes();
        pictures.by_use.push_front(std::move(picture));
        found = pictures.at.emplace(key, pictures.by_use.begin()).first;
    }
    const Picture& picture = *found->second;
    painter.save();
    painter.resetTransform();
    painter.drawImage(QPointF(left + picture.corner.x() - shift.x(), top + picture.corner.y() - shift.y()),
                      picture.image);
    painter.restore();
    return true;
}

}  // namespace duderev::faces
