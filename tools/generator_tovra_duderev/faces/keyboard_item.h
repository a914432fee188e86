// The on-face piano keyboard of the Virtual Keyboard module.
#pragma once

#include <QBrush>
#include <QGraphicsObject>
#include <QMap>
#include <QPen>
#include <QRectF>
#include <QVector>

#include <optional>

namespace duderev::faces {

class KeyboardItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit KeyboardItem(QGraphicsItem* parent_node);

    static constexpr double FRAME_PAD = 4.0;

    double kb_width = 240.0;
    double kb_height = 80.0;
    int octaves = 2;
    int shift = 0;
    // Key offsets (semitones from the lowest key), ascending.
    QVector<int> WHITE_KEYS, BLACK_KEYS;
    QMap<int, QRectF> _key_rects;
    std::optional<int> current_key;

    void set_params(int octave_count, int octave_shift);
    // Sets the size and rebuilds the keys.
    void set_size(double w, double h);
    void _setup_keys();
    void _rebuild_palette();
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
    // The key offset under a point in item coordinates (black keys first).
    std::optional<int> _get_key_at_pos(const QPointF& point) const;
    // The MIDI note of a key offset, 0..127.
    int note_of(int offset) const;
    // The MIDI note under a point, or -1.
    int note_at(const QPointF& point) const;

signals:
    void note_pressed(int note);
    void note_released(int note);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    void release_held();
    QPen frame_pen_, key_pen_;
    QBrush frame_brush_, held_brush_, white_brush_, black_brush_;
};

}  // namespace duderev::faces
