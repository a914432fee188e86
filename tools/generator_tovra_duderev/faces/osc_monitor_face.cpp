/*
 * Keeps a bounded log of text lines and shows its newest part in a child text item on a fixed
 * panel. Appending, clearing and rebuilding the palette each end in refresh_text, which rebuilds
 * the shown text from the log and the measured line height.
 */
#include "tools/generator_tovra_duderev/faces/osc_monitor_face.h"

#include <QFontMetricsF>
#include <QGraphicsTextItem>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

OscMonitorUIItem::OscMonitorUIItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
    setZValue(nc::integer("Z_NODE"));
    // Lines wrap at the text width but are counted unwrapped, so the text can grow taller than the
    // panel; clipping hides the excess.
    setFlag(ItemClipsChildrenToShape, true);
    text_item = new QGraphicsTextItem(this);
    text_item->setPos(TEXT_PAD, TEXT_PAD);
    text_item->setTextWidth(PANEL_WIDTH - 2 * TEXT_PAD);
    text_item->setTextInteractionFlags(Qt::NoTextInteraction);
    _rebuild_palette();
}

QRectF OscMonitorUIItem::boundingRect() const { return QRectF(0, 0, PANEL_WIDTH, PANEL_HEIGHT); }

void OscMonitorUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(frame_);
    p->setBrush(fill_);
    p->drawRoundedRect(boundingRect(), 3.0, 3.0);
}

void OscMonitorUIItem::_rebuild_palette() {
    fill_ = QBrush(nc::color("COLOR_BG_DEEP"));
    frame_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1);
    font_ = QFont(nc::font_mono());
    font_.setPointSize(9);
    font_.setStyleHint(QFont::Monospace);
    text_item->setFont(font_);
    text_item->setDefaultTextColor(nc::color("COLOR_TEXT_BRIGHT"));
    // The floor of 1 keeps visible_count from dividing by zero. Measure before refresh_text, which
    // depends on it.
    line_height = std::max(1.0, QFontMetricsF(font_).lineSpacing());
    update();
    refresh_text();
}

void OscMonitorUIItem::append_messages(const QStringList& lines) {
    if (lines.isEmpty()) return;
    log.append(lines);
    // Drops the oldest lines first: 250 stored plus 10 new makes 260, so the first 4 go.
    if (log.size() > MAX_LINES) log.remove(0, log.size() - MAX_LINES);
    refresh_text();
}

void OscMonitorUIItem::clear_monitor() {
    log.clear();
    refresh_text();
}

int OscMonitorUIItem::visible_count() const {
    // With a line spacing of 15 the usable height is 160 - 8 = 152, giving 10 whole lines; the
    // result is at least 1.
    return std::max(1, int(std::floor((PANEL_HEIGHT - 2 * TEXT_PAD) / line_height)));
}

QString OscMonitorUIItem::shown_text() const { return text_item->toPlainText(); }

void OscMonitorUIItem::refresh_text() {
    ++refreshes;
    if (log.isEmpty()) {
        text_item->setPlainText(QString());
        return;
    }
    const int n = std::min<int>(visible_count(), log.size());
    text_item->setPlainText(log.mid(log.size() - n).join(QLatin1Char('\n')));
}

}  // namespace duderev::faces
