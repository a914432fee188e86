// The on-face piano keyboard of the Virtual Keyboard module.
#pragma once

#include <QGraphicsObject>

namespace duderev::faces {

class KeyboardItem : public QGraphicsObject {
    Q_OBJECT
public:
    explicit KeyboardItem(QGraphicsItem* parent_node);

    double kb_width = 240.0;
    double kb_height = 80.0;
    int octaves = 1;
    int shift = 0;

    void set_params(int octave_count, int octave_shift);
    void set_size(double w, double h);
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
    // The MIDI note under a point in item coordinates, or -1.
    int note_at(const QPointF& point) const;

signals:
    void note_pressed(int note);
    void note_released(int note);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

private:
    int held_ = -1;
};

}  // namespace duderev::faces
