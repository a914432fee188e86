/*
 * Draws a panel of four city rows above a status line. The update methods put texts into rows,
 * status_text and status_kind and ask for a repaint; paint later reads that state and works out
 * nothing about time or weather itself. An empty optional in rows marks a disabled slot, and
 * update_row is the one method here that fills it. Colours, pens and fonts are looked up in
 * _rebuild_palette and kept, so a changed constant shows only after another call.
 */
#include "tools/generator_tovra_duderev/faces/world_clock_face.h"

#include <QPainter>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

WorldClockDisplayUIItem::WorldClockDisplayUIItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
    setZValue(nc::integer("Z_NODE"));
    _rebuild_palette();
}

// Height is 4 * 22 for the rows, 18 for the status line and 2 * 6 of padding, 118 in all. It never
// changes at run time, so no update has to call prepareGeometryChange.
QRectF WorldClockDisplayUIItem::boundingRect() const {
    return QRectF(0, 0, PANEL_WIDTH, NUM_ROWS * ROW_HEIGHT + BOTTOM_HEIGHT + 2 * PAD);
}

void WorldClockDisplayUIItem::_rebuild_palette() {
    fill_ = QBrush(nc::color("COLOR_BG_DEEP"));
    frame_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1);
    divider_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1, Qt::DotLine);
    mono_ = QFont(nc::font_mono());
    mono_.setPointSize(9);
    // If the named family is missing, the hint steers Qt to a fixed-pitch substitute, so the time
    // does not shift sideways as its digits change.
    mono_.setStyleHint(QFont::Monospace);
    name_font_ = QFont(nc::font_app());
    name_font_.setPointSize(9);
    name_font_.setBold(true);
    cycle_font_ = QFont(nc::font_app());
    cycle_font_.setPointSize(9);
    status_font_ = QFont(nc::font_app());
    status_font_.setPointSize(10);
    bright_ = nc::color("COLOR_TEXT_BRIGHT");
    dim_ = nc::color("COLOR_TEXT_DIM");
    running_ = nc::color("COLOR_CONTROL");
    error_ = nc::color("COLOR_ERROR");
    weather_ = nc::color("COLOR_AUDIO");
    update();
}

// A missing or empty name disables the slot and discards its weather as well. Otherwise the row is
// built anew: a missing time shows dashes and a missing cycle shows nothing.
void WorldClockDisplayUIItem::update_row(int slot, const std::optional<QString>& name,
                                         const std::optional<QString>& time, const std::optional<QString>& cycle,
                                         const std::optional<QString>& weather) {
    if (slot < 0 || slot >= NUM_ROWS) return;
    auto& row = rows[size_t(slot)];
    if (!name || name->isEmpty()) {
        row.reset();
        update();
        return;
    }
    Row next;
    next.name = *name;
    next.time = time && !time->isEmpty() ? *time : QStringLiteral("--:--:--");
    next.cycle = cycle.value_or(QString());
    // Absent means keep and empty means clear: a call with only name, time and cycle leaves the
    // last weather text standing. The old row must be read here, before it is overwritten.
    next.weather = weather ? *weather : (row ? row->weather : QString());
    row = next;
    update();
}

// A disabled slot ignores the text, so a late weather reply cannot bring a row back. Unlike in
// update_row, an absent value clears the weather.
void WorldClockDisplayUIItem::update_row_weather(int slot, const std::optional<QString>& weather) {
    if (slot < 0 || slot >= NUM_ROWS || !rows[size_t(slot)]) return;
    rows[size_t(slot)]->weather = weather.value_or(QString());
    update();
}

void WorldClockDisplayUIItem::update_status(const std::optional<QString>& text, const QString& kind) {
    status_text = text.value_or(QString());
    if (kind == QLatin1String("idle")) status_kind = Kind::Idle;
    else if (kind == QLatin1String("error")) status_kind = Kind::Error;
    else status_kind = Kind::Running;
    update();
}

void WorldClockDisplayUIItem::clear_all() {
    for (auto& r : rows) r.reset();
    status_text = QStringLiteral("Idle");
    status_kind = Kind::Idle;
    update();
}

QColor WorldClockDisplayUIItem::status_colour() const {
    switch (status_kind) {
        case Kind::Running: return running_;
        case Kind::Error: return error_;
        default: return dim_;
    }
}

void WorldClockDisplayUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(frame_);
    p->setBrush(fill_);
    p->drawRoundedRect(boundingRect(), 3.0, 3.0);
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    for (int s = 0; s < NUM_ROWS; ++s) {
        const double y = PAD + s * ROW_HEIGHT;
        if (s > 0) {
            p->setPen(divider_);
            p->drawLine(QLineF(PAD, y, PANEL_WIDTH - PAD, y));
        }
        const auto& row = rows[size_t(s)];
        if (!row) {
            p->setPen(dim_);
            p->setFont(name_font_);
            p->drawText(QRectF(PAD, y, PANEL_WIDTH - 2 * PAD, ROW_HEIGHT), left, QStringLiteral("(disabled)"));
            continue;
        }
        p->setPen(bright_);
        p->setFont(name_font_);
        // Columns in x: name 6 to 110, time 110 to 182, weather 186 to 310, cycle right-aligned
        // from 310 to 390. Widening one means moving its neighbours.
        p->drawText(QRectF(PAD, y, 104, ROW_HEIGHT), left, row->name);
        p->setFont(mono_);
        p->drawText(QRectF(110, y, 72, ROW_HEIGHT), left, row->time);
        if (row->weather.isEmpty()) {
            p->setPen(dim_);
            // A dim middle dot keeps the weather column visibly present while there is no text for
            // it.
            p->drawText(QRectF(186, y, 124, ROW_HEIGHT), left, QString(QChar(0x00B7)));
        } else {
            p->setPen(weather_);
            p->drawText(QRectF(186, y, 124, ROW_HEIGHT), left, row->weather);
        }
        p->setPen(dim_);
        p->setFont(cycle_font_);
        p->drawText(QRectF(PANEL_WIDTH - 86, y, 86 - PAD, ROW_HEIGHT), Qt::AlignRight | Qt::AlignVCenter, row->cycle);
    }
    p->setPen(status_colour());
    p->setFont(status_font_);
    p->drawText(QRectF(PAD, PAD + NUM_ROWS * ROW_HEIGHT, PANEL_WIDTH - 2 * PAD, BOTTOM_HEIGHT), left, status_text);
}

}  // namespace duderev::faces
