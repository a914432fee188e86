/*
 * Arranges widgets in wrapping lines and tells Qt how tall the result is for a given width.
 * Measuring and placing share do_layout: heightForWidth runs it without moving anything,
 * setGeometry runs it again to place the items, so the two cannot disagree about where lines
 * break.
 */
#include "tools/generator_tovra_duderev/tree/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace duderev::tree {

FlowLayout::FlowLayout(QWidget* parent, int margin, int h_spacing, int v_spacing)
    : QLayout(parent), margin_(margin), h_spacing_(h_spacing), v_spacing_(v_spacing) {
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout() {
    // The widgets belong to their parent widget; only the layout items go.
    while (!items_.isEmpty()) delete items_.takeFirst();
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return int(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

// The caller owns the item it gets back. Null for a bad index is what ends the usual loop that
// empties a layout.
QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return do_layout(QRect(0, 0, width, 0), false); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    do_layout(rect, true);
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

// Lines can wrap down to one item each, so the widest and the tallest single item set the minimum.
QSize FlowLayout::minimumSize() const {
    int w = 0;
    int h = 0;
    for (QLayoutItem* item : items_) {
        const QSize m = item->minimumSize();
        w = std::max(w, m.width());
        h = std::max(h, m.height());
    }
    return QSize(w + 2 * margin_, h + 2 * margin_);
}

// With width 200, no margin, spacing 6 and three 80 by 20 items, x runs 0, 86, 172. Since 172 + 80
// passes 199, the third item moves to x 0, y 26, and the height returned is 46.
int FlowLayout::do_layout(const QRect& rect, bool place) const {
    const int left = rect.x() + margin_;
    const int right = rect.x() + rect.width() - 1 - margin_;
    int x = left;
    int y = rect.y() + margin_;
    int line_height = 0;
    for (QLayoutItem* item : items_) {
        const QSize hint = item->sizeHint();
        const int w = hint.width();
        const int h = hint.height();
        // The line_height test keeps an item wider than the layout on its line instead of wrapping
        // it again.
        if (x + w > right && line_height > 0) {
            x = left;
            y += line_height + v_spacing_;
            line_height = 0;
        }
        if (place) item->setGeometry(QRect(QPoint(x, y), QSize(w, h)));
        x += w + h_spacing_;
        line_height = std::max(line_height, h);
    }
    return y + line_height - rect.y() + margin_;
}

}  // namespace duderev::tree
