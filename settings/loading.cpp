/*
 * Decodes a tall sprite sheet once, then lets a timer step a frame index while paintEvent() copies
 * the matching slice out of the sheet. A failed load and the last frame both end in _finish(),
 * whose flag lets the signal out a single time. The widget then schedules its own deletion, so a
 * raw pointer to it must not be used once control is back in the event loop.
 */
#include "settings/loading.h"

#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/tool_context.h"

namespace duderev {

namespace nc = node_constants;

namespace {

// The ceiling for one image; the sheet needs about 160 MiB.
constexpr int kMaxAllocationMiB = 2048;

// QImageReader's allocation limit is one setting for the whole process, so it must go back on
// every way out of the scope. Copying is deleted because a second destructor would restore it
// again.
class AllocationLimitGuard {
public:
    explicit AllocationLimitGuard(int mib) : previous_(QImageReader::allocationLimit()) {
        // A limit of 0 means unlimited in Qt, and a higher limit is left alone, so the guard can
        // raise the limit but not tighten it.
        if (previous_ != 0 && mib > previous_) QImageReader::setAllocationLimit(mib);
    }
    ~AllocationLimitGuard() { QImageReader::setAllocationLimit(previous_); }
    AllocationLimitGuard(const AllocationLimitGuard&) = delete;
    AllocationLimitGuard& operator=(const AllocationLimitGuard&) = delete;

private:
    int previous_;
};

}  // namespace

QImage BootAnimationOverlay::load_large_image(const QString& path) {
    QImageReader reader(path);
    const QSize size = reader.size();
    int needed_mib = 0;
    if (size.isValid()) {
        // Decoded as 32-bit pixels, with room for a format conversion.
        const double bytes = double(size.width()) * double(size.height()) * 4.0;
        // A 1000 x 10000 sheet needs 40,000,000 bytes, 38.1 MiB, which rounds up to 39 and becomes
        // 40. The cap is applied while the value is still a double, so the cast to int can't
        // overflow.
        needed_mib = int(std::min<double>(kMaxAllocationMiB, std::ceil(bytes / (1024.0 * 1024.0)) + 1));
    }
    // Must stay a named local: a temporary would restore the limit before read() runs. Without a
    // size in the header needed_mib is 0 and the current limit applies.
    const AllocationLimitGuard guard(needed_mib);
    return reader.read();
}

BootAnimationOverlay::BootAnimationOverlay(ToolContext* context, QWidget* parent)
    : QWidget(parent),
      frame_count_(nc::integer("BOOT_ANIM_FRAMES")),
      frame_w_(nc::integer("BOOT_ANIM_FRAME_W")),
      frame_h_(nc::integer("BOOT_ANIM_FRAME_H")) {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);

    const QString anim_path = context ? context->resource_path(nc::text("LOAD_ANIM_PNG")) : nc::text("LOAD_ANIM_PNG");
    sheet_ = load_large_image(anim_path);
    if (sheet_.isNull()) {
        if (context) context->log(QString("Failed to load boot animation at: %1").arg(anim_path), "ERROR");
        // Deferred because nobody can have connected to animation_finished() while the constructor
        // is still running.
        QTimer::singleShot(0, this, [this] { _finish(); });
        return;
    }
    resize(frame_w_, frame_h_);
    const int fps = std::max(1, nc::integer("BOOT_ANIM_FPS"));
    // Whole milliseconds: 60 fps gives 16 ms. The floor of 1 above keeps a zero setting from
    // dividing by zero.
    timer_.setInterval(1000 / fps);
    connect(&timer_, &QTimer::timeout, this, [this] { _step(); });
    timer_.start();
}

void BootAnimationOverlay::_step() {
    ++current_frame_;
    // Frame 0 shows before the first tick, so with 10 frames the indexes 0 to 9 are painted and
    // the tenth tick finishes.
    if (current_frame_ >= frame_count_) {
        _finish();
        return;
    }
    update();
}

void BootAnimationOverlay::_finish() {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    emit animation_finished();
    deleteLater();
}

void BootAnimationOverlay::paintEvent(QPaintEvent*) {
    if (sheet_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Frames are stacked downwards: with a frame height of 100, frame 3 starts at y = 300.
    const QRect source(0, current_frame_ * frame_h_, frame_w_, frame_h_);
    painter.drawImage(QRectF(rect()), sheet_, QRectF(source));
}

// Accepting a mouse event stops Qt from passing it on to the parent widget.
void BootAnimationOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
void BootAnimationOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void BootAnimationOverlay::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void BootAnimationOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

}  // namespace duderev
