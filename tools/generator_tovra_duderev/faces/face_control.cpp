#include "face_control.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::faces {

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

QVBoxLayout* titled_column(QWidget* box, const QString& title, QLabel*& label) {
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    label = new QLabel(title);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return layout;
}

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
    if (stand_ins().isEmpty()) qAddPostRoutine(delete_stand_ins);
    stand_ins().append(widget);
    // Never shown: showing a window from inside a paint would run posted
    // events there. Rendering lays a hidden widget out by itself.
    widget->setAttribute(Qt::WA_DontShowOnScreen);
}

void paint_stand_in(QPainter* painter, QWidget* widget, const QPointF& at) {
    painter->save();
    painter->translate(at);
    widget->render(painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->restore();
}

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

ControlHost* FaceControl::host() const {
    return dynamic_cast<ControlHost*>(parentItem());
}

void FaceControl::refresh_host_slots() {
    if (ControlHost* h = host()) h->_refresh_slots();
}

}  // namespace duderev::faces
