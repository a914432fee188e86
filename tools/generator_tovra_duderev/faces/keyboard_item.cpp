/*
 * Draws a piano keyboard and turns left-button presses and drags into paired note signals. The key
 * rectangles are built by _setup_keys() from the octave count and the size, and both painting and
 * hit testing read them, so either change must rebuild them. A press stores the offset under the
 * mouse in current_key. Dragging releases the old note before pressing the new one, and letting go
 * of the button or leaving the item releases what is held.
 */
#include "keyboard_item.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

namespace nc = node_constants;

namespace {
bool is_white(int offset) {
    switch (offset % 12) {
    case 0: case 2: case 4: case 5: case 7: case 9: case 11: return true;
    default: return false;
    }
}
}  // namespace

KeyboardItem::KeyboardItem(QGraphicsItem* parent_node) : QGraphicsObject(parent_node) {
    setAcceptedMouseButtons(Qt::LeftButton);
    setAcceptHoverEvents(true);
    // The picture is cached between paints, so a change of state shows only after update().
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    _rebuild_palette();
    _setup_keys();
}

void KeyboardItem::_rebuild_palette() {
    frame_pen_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1);
    key_pen_ = QPen(nc::color("COLOR_BG_DEEP"), 1);
    frame_brush_ = QBrush(nc::color("COLOR_HARDWARE_BG"));
    held_brush_ = QBrush(nc::color("COLOR_CONTROL"));
    white_brush_ = QBrush(nc::color("COLOR_UI_LIGHT"));
    black_brush_ = QBrush(nc::color("COLOR_BG_DARK"));
    update();
}

void KeyboardItem::_setup_keys() {
    WHITE_KEYS.clear();
    BLACK_KEYS.clear();
    _key_rects.clear();
    // One key beyond the whole octaves closes the keyboard on a C: 2 octaves give offsets 0 to 24,
    // which is 15 white and 10 black keys. A count of zero or less leaves key 0 alone, so the
    // division by the white key count below stays defined.
    const int last = std::max(0, octaves) * 12;
    for (int k = 0; k <= last; ++k) (is_white(k) ? WHITE_KEYS : BLACK_KEYS).push_back(k);
    const double usable_w = kb_width - 2 * FRAME_PAD, usable_h = kb_height - 2 * FRAME_PAD;
    const double white_w = usable_w / WHITE_KEYS.size();
    const double black_w = 0.65 * white_w, black_h = 0.6 * usable_h;
    for (int j = 0; j < WHITE_KEYS.size(); ++j)
        _key_rects.insert(WHITE_KEYS[j], QRectF(FRAME_PAD + j * white_w, FRAME_PAD, white_w, usable_h));
    for (int b : BLACK_KEYS) {
        // The offset just below a black key is a white one, and the black key is centred on that
        // key's right edge. Offset 6 follows white offset 5, at index 3, so its centre lies four
        // white widths in.
        const int j = int(WHITE_KEYS.indexOf(b - 1));
        _key_rects.insert(b, QRectF(FRAME_PAD + j * white_w + white_w - black_w / 2, FRAME_PAD, black_w, black_h));
    }
}

void KeyboardItem::set_params(int octave_count, int octave_shift) {
    octaves = octave_count;
    shift = octave_shift;
    _setup_keys();
    update();
}

void KeyboardItem::set_size(double w, double h) {
    // Must come before the new size is stored, because boundingRect() is computed from it.
    prepareGeometryChange();
    kb_width = w;
    kb_height = h;
    _setup_keys();
    update();
}

QRectF KeyboardItem::boundingRect() const { return QRectF(0, 0, kb_width, kb_height); }

std::optional<int> KeyboardItem::_get_key_at_pos(const QPointF& p) const {
    // Black keys lie over the upper part of the white ones, so they are tested first.
    for (int b : BLACK_KEYS)
        if (_key_rects.value(b).contains(p)) return b;
    for (int w : WHITE_KEYS)
        if (_key_rects.value(w).contains(p)) return w;
    return std::nullopt;
}

int KeyboardItem::note_of(int offset) const {
    // Floor division, as octaves may be any integer.
    const int half = octaves >= 0 ? octaves / 2 : -((-octaves + 1) / 2);
    // Puts note 60 at the start of the middle octave: 2 octaves with no shift give base 48, so
    // offset 12 is 60.
    const int base = 60 - half * 12 + shift * 12;
    return std::clamp(base + offset, 0, 127);
}

int KeyboardItem::note_at(const QPointF& p) const {
    const auto key = _get_key_at_pos(p);
    return key ? note_of(*key) : -1;
}

void KeyboardItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(frame_pen_);
    painter->setBrush(frame_brush_);
    painter->drawRoundedRect(boundingRect(), 3, 3);
    painter->setPen(key_pen_);
    // White keys go first so that the black ones cover them.
    for (const QVector<int>* keys : {&WHITE_KEYS, &BLACK_KEYS}) {
        const QBrush& idle = keys == &WHITE_KEYS ? white_brush_ : black_brush_;
        for (int k : *keys) {
            painter->setBrush(current_key == k ? held_brush_ : idle);
            painter->drawRect(_key_rects.value(k));
        }
    }
}

void KeyboardItem::release_held() {
    if (!current_key) return;
    // The note is worked out before the offset is cleared, and the offset is cleared before the
    // signal, so a slot already finds no key held.
    const int note = note_of(*current_key);
    current_key.reset();
    emit note_released(note);
    update();
}

void KeyboardItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    const auto key = _get_key_at_pos(event->pos());
    if (!key) return;
    current_key = key;
    emit note_pressed(note_of(*key));
    update();
}

void KeyboardItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const auto key = _get_key_at_pos(event->pos());
    // Two empty values also compare equal, so moves outside the keys emit nothing.
    if (key == current_key) return;
    if (current_key) emit note_released(note_of(*current_key));
    current_key = key;
    if (key) emit note_pressed(note_of(*key));
    update();
}

void KeyboardItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::LeftButton) release_held();
    event->accept();
}

void KeyboardItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
    release_held();
    QGraphicsObject::hoverLeaveEvent(event);
}

}  // namespace duderev::faces
