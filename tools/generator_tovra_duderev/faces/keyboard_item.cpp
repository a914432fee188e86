#include "keyboard_item.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

namespace {
constexpr int kWhiteSteps[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr bool kBlackAfter[7] = {true, true, false, true, true, true, false};
}  // namespace

KeyboardItem::KeyboardItem(QGraphicsItem* parent_node) : QGraphicsObject(parent_node) {
    setAcceptedMouseButtons(Qt::LeftButton);
}

void KeyboardItem::set_params(int octave_count, int octave_shift) {
    prepareGeometryChange();
    octaves = std::max(1, octave_count);
    shift = octave_shift;
    update();
}

void KeyboardItem::set_size(double w, double h) {
    prepareGeometryChange();
    kb_width = w;
    kb_height = h;
    update();
}

QRectF KeyboardItem::boundingRect() const { return QRectF(0, 0, kb_width, kb_height); }

int KeyboardItem::note_at(const QPointF& p) const {
    if (!boundingRect().contains(p)) return -1;
    const int whites = 7 * octaves;
    const double key_w = kb_width / whites;
    const int base = 60 + 12 * shift;
    const int white = std::clamp(int(p.x() / key_w), 0, whites - 1);
    if (p.y() < kb_height * 0.6) {
        for (int w = 0; w < whites; ++w) {
            if (!kBlackAfter[w % 7]) continue;
            const double x = (w + 1) * key_w - key_w * 0.3;
            if (p.x() >= x && p.x() < x + key_w * 0.6)
                return base + 12 * (w / 7) + kWhiteSteps[w % 7] + 1;
        }
    }
    return base + 12 * (white / 7) + kWhiteSteps[white % 7];
}

void KeyboardItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const int whites = 7 * octaves;
    const double key_w = kb_width / whites;
    painter->setPen(QPen(nc::color("COLOR_BORDER_IDLE"), 1));
    painter->setBrush(nc::color("COLOR_TEXT_DEFAULT"));
    for (int w = 0; w < whites; ++w) painter->drawRect(QRectF(w * key_w, 0, key_w, kb_height));
    painter->setBrush(nc::color("COLOR_BG_DEEP"));
    for (int w = 0; w < whites - 1; ++w) {
        if (kBlackAfter[w % 7])
            painter->drawRect(QRectF((w + 1) * key_w - key_w * 0.3, 0, key_w * 0.6, kb_height * 0.6));
    }
}

void KeyboardItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    held_ = note_at(event->pos());
    if (held_ >= 0) emit note_pressed(held_);
    event->accept();
}

void KeyboardItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (held_ >= 0) emit note_released(held_);
    held_ = -1;
    event->accept();
}

}  // namespace duderev::faces
