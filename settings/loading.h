// The boot animation: a frameless, transparent overlay that plays the frames
// of one vertical sprite sheet over the canvas, blocks the mouse beneath it
// and signals once when done. UI thread only.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

namespace duderev {

class ToolContext;

class BootAnimationOverlay : public QWidget {
    Q_OBJECT
public:
    // Loads the sheet through the context's resource path and starts playing.
    // A missing or unreadable sheet logs an ERROR line and finishes on the
    // next event-loop turn without drawing.
    BootAnimationOverlay(ToolContext* context, QWidget* parent);

    int current_frame() const { return current_frame_; }
    bool has_sheet() const { return !sheet_.isNull(); }
    const QImage& sheet() const { return sheet_; }
    QTimer* timer() { return &timer_; }

    // Reads an image with the allocation limit raised to what its header
    // asks for, then puts the limit back.
    static QImage load_large_image(const QString& path);

signals:
    void animation_finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void _step();
    void _finish();

    QImage sheet_;
    QTimer timer_;
    int current_frame_ = 0;
    int frame_count_;
    int frame_w_;
    int frame_h_;
    bool finished_ = false;
};

}  // namespace duderev
