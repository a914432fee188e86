/*
 * Gives face controls their shared groundwork: reading loose values as numbers, hosting widgets in
 * proxies, and painting fields that have no widget yet. For such a field, paint_sheet_box draws
 * the frame and place_field_text finds where the text goes, while forward_mouse passes a mouse
 * event on to a proxy. Widgets given to keep_stand_in sit in one process-wide list until the
 * application ends. FaceControl itself stores little and reaches its module through the parent
 * item.
 */
#include "face_control.h"

#include <QGraphicsProxyWidget>
#include <QHash>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QFontMetrics>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "still_picture.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

// Text is trimmed and parsed in the C locale whatever the user's settings: " 2.5 " gives 2.5,
// while "2,5" and "abc" give the fallback. A bool counts as 0 or 1; types not listed in the switch
// give the fallback too.
double _as_float(const QVariant& value, double fallback) {
    if (!value.isValid() || value.isNull()) return fallback;
    switch (value.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Bool:
            return value.toDouble();
        case QMetaType::QString: {
            bool ok = false;
            const double v = value.toString().trimmed().toDouble(&ok);
            return ok ? v : fallback;
        }
        default:
            return fallback;
    }
}

double round_half_even(double value) {
    const double r = std::round(value);
    if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
    return r;
}

QString face_label_style() {
    return QStringLiteral("color: %1; font-size: 9px; font-weight: bold; background: transparent;")
        .arg(node_constants::color("COLOR_TEXT_DIM").name());
}

// The label is handed back through the reference. Adding it to the layout makes it a child of box,
// which therefore owns both layout and label.
QVBoxLayout* titled_column(QWidget* box, const QString& title, QLabel*& label) {
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    label = new QLabel(title);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return layout;
}

// Ownership runs down a chain: owner holds the proxy as a child item, and the proxy takes over
// content, so content must come in without a parent widget. The content size is cut to whole
// units, so a w of 40.7 gives a 40 wide widget in a 40.7 wide owner.
QGraphicsProxyWidget* host_in_proxy(QGraphicsWidget* owner, QWidget* content, double w, double h) {
    content->setAttribute(Qt::WA_TranslucentBackground);
    content->setFixedSize(int(w), int(h));
    auto* proxy = new QGraphicsProxyWidget(owner);
    proxy->setWidget(content);
    // The widget repaints only when it changes, not on every paint of the view.
    proxy->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    owner->resize(w, h);
    owner->setZValue(node_constants::integer("Z_POPUP"));
    return proxy;
}

namespace {

// QPointer entries turn null if a widget is destroyed elsewhere, which keeps the final delete from
// touching it twice.
QList<QPointer<QWidget>>& stand_ins() {
    static QList<QPointer<QWidget>> widgets;
    return widgets;
}

void delete_stand_ins() {
    for (const QPointer<QWidget>& w : stand_ins()) delete w.data();
    stand_ins().clear();
}

}  // namespace

void keep_stand_in(QWidget* widget) {
    // The routine is registered with the first widget and empties the list when it runs, so a
    // widget kept later registers it again. Widgets have to go while the application object still
    // exists; leaving them to static destruction would be too late.
    if (stand_ins().isEmpty()) qAddPostRoutine(delete_stand_ins);
    stand_ins().append(widget);
    // Never shown: showing a window from inside a paint would run posted
    // events there.
    widget->setAttribute(Qt::WA_DontShowOnScreen);
}

namespace {

void draw_sheet_box(QPainter* painter, const QRect& rect, const QColor& background, const QColor& edge,
                    int radius) {
    // A radius that does not fit the box is dropped, as the style does.
    const int rw = 2 * radius > rect.width() ? 0 : radius;
    const int rh = 2 * radius > rect.height() ? 0 : radius;
    // Both radii must survive for a rounded background. With radius 9 in a 20 by 16 box rw stays
    // 9, but rh drops to 0 because 18 exceeds 16, and the background is a plain rectangle.
    const bool round = rw > 0 && rh > 0;
    // The conversion matters: QRectF::right() is x + width, while QRect::right() is one less. The
    // offsets below rely on the former.
    const QRectF r(rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    if (round) {
        // The background follows the middle of the 1 px border.
        QPainterPath path;
        double y = r.y() + 0.5;
        path.moveTo(r.x() + rw, y);
        path.lineTo(r.right() - rw, y);
        double x = r.right() - 0.5;
        // Qt angles grow counter-clockwise, so 90 with a sweep of -90 runs from the top to the
        // right-hand side. In a 20 wide box at 0 with radius 3, x is 19.5 and the arc box spans
        // 14.5 to 19.5, ending on the border's middle.
        path.arcTo(x - 2 * rw + 1, y, rw * 2 - 1, rh * 2 - 1, 90, -90);
        path.lineTo(x, r.bottom() - rh);
        y = r.bottom() - 0.5;
        path.arcTo(x - 2 * rw + 1, y - 2 * rh + 1, rw * 2 - 1, rh * 2 - 1, 0, -90);
        path.lineTo(r.x() + rw, y);
        x = r.left() + 0.5;
        path.arcTo(x, r.bottom() - 2 * rh + 0.5, rw * 2 - 1, rh * 2 - 1, 270, -90);
        path.lineTo(x, r.top() + rh);
        path.arcTo(x, r.top() + 0.5, rw * 2 - 1, rh * 2 - 1, 180, -90);
        path.closeSubpath();
        painter->fillPath(path, background);
    } else {
        painter->fillRect(r, background);
    }
    // The edges as filled strips between the corners, bottom, right, left,
    // top; each corner as a quarter of an arc at each of its two edges.
    const double w = r.width(), h = r.height();
    const QRectF bottom(r.x() + rw, r.y() + h - 1, w - 2 * rw, 1);
    const QRectF right(r.x() + w - 1, r.y() + rh, 1, h - 2 * rh);
    const QRectF left(r.x(), r.y() + rh, 1, h - 2 * rh);
    const QRectF top(r.x() + rw, r.y(), w - 2 * rw, 1);
    QPen arc(edge, 1, Qt::SolidLine, Qt::SquareCap);
    const QSizeF d(2 * rw - 1, 2 * rh - 1);
    // Leaves the arc pen set on return, so a strip must come before its drawArc calls; the pen is
    // still NoPen from the background at first.
    auto strip = [&](const QRectF& s) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(edge);
        painter->drawRect(s);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(arc);
    };
    strip(bottom);
    if (round) {
        // drawArc counts in sixteenths of a degree. This half of the bottom left corner runs from
        // 270 to 225 degrees, and the left edge later adds 180 to 225, so the two meet halfway.
        painter->drawArc(QRectF(QPointF(bottom.left() - rw + 0.5, bottom.bottom() - 2 * rh + 0.5), d), -90 * 16, -45 * 16);
        painter->drawArc(QRectF(QPointF(bottom.right() - rw + 0.5, bottom.bottom() - 2 * rh + 0.5), d), -90 * 16, 45 * 16);
    }
    strip(right);
    if (round) {
        painter->drawArc(QRectF(QPointF(right.right() - 2 * rw + 0.5, right.top() - rh + 0.5), d), 45 * 16, -45 * 16);
        painter->drawArc(QRectF(QPointF(right.right() - 2 * rw + 0.5, right.bottom() - rh + 0.5), d), 315 * 16, 45 * 16);
    }
    strip(left);
    if (round) {
        painter->drawArc(QRectF(QPointF(left.left() + 0.5, left.top() - rh + 0.5), d), 135 * 16, 45 * 16);
        painter->drawArc(QRectF(QPointF(left.left() + 0.5, left.bottom() - rh + 0.5), d), 180 * 16, 45 * 16);
    }
    strip(top);
    if (round) {
        painter->drawArc(QRectF(QPointF(top.left() - rw + 0.5, top.top() + 0.5), d), 135 * 16, -45 * 16);
        painter->drawArc(QRectF(QPointF(top.right() - rw + 0.5, top.top() + 0.5), d), 45 * 16, 45 * 16);
    }
    painter->restore();
}

}  // namespace

void paint_sheet_box(QPainter* painter, const QRect& rect, const QColor& background, const QColor& edge,
                     int radius) {
    // The hash takes in all that shapes the drawing except rect, which is passed separately. A new
    // parameter of draw_sheet_box that alters the look belongs in it too.
    const std::size_t look = qHashMulti(0, QStringLiteral("sheet box"), background.rgba(), edge.rgba(), radius);
    if (!draw_still_picture(*painter, look, QRectF(rect),
                            [&](QPainter& p) { draw_sheet_box(&p, rect, background, edge, radius); }))
        draw_sheet_box(painter, rect, background, edge, radius);
}

FieldTextPlace place_field_text(const QRect& rect, const QTextLayout& layout) {
    // Inside the border; the line edit keeps 2 px each side and centres the
    // line in what is left, rounding as it does.
    FieldTextPlace place;
    place.contents = rect.adjusted(1, 1, -1, -1);
    const QRect& r = place.contents;
    const QFontMetrics fm(layout.font());
    const int fm_height = std::max(fm.boundingRect(layout.text()).height(), fm.height());
    const QRect line(r.x() + 2, r.y() + (r.height() - fm_height + 1) / 2, r.width() - 4, fm_height);
    const QTextLine laid = layout.lineCount() > 0 ? layout.lineAt(0) : QTextLine();
    const double natural = laid.isValid() ? laid.naturalTextWidth() : 0.0;
    const int ascent = laid.isValid() ? qRound(laid.ascent()) : fm.ascent();
    const int width_used = qRound(natural) + 1;
    int hscroll = 0;
    if (width_used <= line.width()) {
        // Negative when there is room, which moves the text right: a natural width of 30 uses 31
        // of 56 px, and -25 / 2 truncates to -12. An 80 px text instead scrolls left by 80 - 56 +
        // 1 = 25.
        hscroll = (width_used - line.width()) / 2;
    } else {
        // Too long: a freshly set line edit scrolls its end (the cursor) into view.
        hscroll = qRound(natural) - line.width() + 1;
        place.clipped = true;
    }
    // Lifts the layout by its extra ascent, so the baseline stays at the font's own ascent even if
    // the laid line is taller.
    place.top_left = line.topLeft() - QPoint(hscroll, ascent - fm.ascent());
    return place;
}

// Does nothing without a proxy that is in a scene. Item positions are remapped into the proxy's
// coordinates, while scene and screen positions carry over unchanged. The accepted state of the
// copy is not written back to event.
void forward_mouse(QGraphicsItem* from, QGraphicsProxyWidget* to, QGraphicsSceneMouseEvent* event) {
    if (!to || !to->scene()) return;
    QGraphicsSceneMouseEvent forwarded(event->type());
    forwarded.setWidget(event->widget());
    forwarded.setPos(to->mapFromItem(from, event->pos()));
    forwarded.setScenePos(event->scenePos());
    forwarded.setScreenPos(event->screenPos());
    forwarded.setLastPos(to->mapFromItem(from, event->lastPos()));
    forwarded.setLastScenePos(event->lastScenePos());
    forwarded.setLastScreenPos(event->lastScreenPos());
    for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        forwarded.setButtonDownPos(b, to->mapFromItem(from, event->buttonDownPos(b)));
        forwarded.setButtonDownScenePos(b, event->buttonDownScenePos(b));
        forwarded.setButtonDownScreenPos(b, event->buttonDownScreenPos(b));
    }
    forwarded.setButton(event->button());
    forwarded.setButtons(event->buttons());
    forwarded.setModifiers(event->modifiers());
    forwarded.setSource(event->source());
    forwarded.setFlags(event->flags());
    forwarded.setTimestamp(event->timestamp());
    to->scene()->sendEvent(to, &forwarded);
}

FaceControl::FaceControl(catalogue::WidgetKind kind, QString control_name, int position,
                         QGraphicsItem* parent)
    : QGraphicsWidget(parent), name(std::move(control_name)), p_idx(position), kind_(kind) {}

// A cross cast, as ControlHost is no QGraphicsItem. It looks at the direct parent alone and yields
// null if there is none or it is not a host.
ControlHost* FaceControl::host() const {
    return dynamic_cast<ControlHost*>(parentItem());
}

void FaceControl::refresh_host_slots() {
    if (ControlHost* h = host()) h->_refresh_slots();
}

}  // namespace duderev::faces
