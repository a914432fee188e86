#include "tools/generator_tovra_duderev/helpers/embedded_editors.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QList>
#include <QPointer>
#include <QRegion>
#include <QWidget>

namespace duderev::helpers {

namespace {

QList<QPointer<QGraphicsProxyWidget>>& editors() {
    static QList<QPointer<QGraphicsProxyWidget>> list;
    return list;
}

bool has_pending_geometry(const QWidget* widget) {
    if (widget->testAttribute(Qt::WA_PendingMoveEvent) || widget->testAttribute(Qt::WA_PendingResizeEvent))
        return true;
    for (const QObject* child : widget->children())
        if (const auto* w = qobject_cast<const QWidget*>(child); w && has_pending_geometry(w)) return true;
    return false;
}

}  // namespace

void register_embedded_editor(QGraphicsProxyWidget* proxy) {
    proxy->setCacheMode(QGraphicsItem::NoCache);
    editors().removeAll(nullptr);
    editors().append(proxy);
}

void paint_embedded_editor(QGraphicsProxyWidget* proxy, QPainter* painter, const QStyleOptionGraphicsItem* option,
                           QWidget* widget) {
    QWidget* editor = proxy->widget();
    QPaintEngine* engine = painter->paintEngine();
    if (!editor || !engine || painter->device()->devType() != QInternal::Widget) {
        // Into an image (a grab, a print): as Qt paints a proxy.
        proxy->QGraphicsProxyWidget::paint(painter, option, widget);
        return;
    }
    if (!editor->isVisible()) return;
    QRegion exposed((option->exposedRect & proxy->rect()).toAlignedRect());
    // The area being painted is the engine's clip, in device pixels.
    bool invertible = false;
    const QTransform to_item = painter->deviceTransform().inverted(&invertible);
    const QRegion painted = engine->systemClip();
    if (invertible && to_item.type() <= QTransform::TxScale && !painted.isEmpty()) {
        QRegion within;
        for (const QRect& rect : painted) within += to_item.mapRect(QRectF(rect)).toAlignedRect();
        exposed &= within;
    }
    if (exposed.isEmpty()) return;
    editor->render(painter, exposed.boundingRect().topLeft(), exposed);
}

bool deliver_one_editor_layout(const QGraphicsScene* scene) {
    for (const QPointer<QGraphicsProxyWidget>& proxy : editors()) {
        if (!proxy || proxy->scene() != scene || !proxy->widget() || !proxy->widget()->isVisible()) continue;
        if (!has_pending_geometry(proxy->widget())) continue;
        // A render of one pixel delivers them all first, as a paint would.
        QImage pixel(1, 1, QImage::Format_ARGB32_Premultiplied);
        proxy->widget()->render(&pixel, QPoint(), QRegion(0, 0, 1, 1));
        return true;
    }
    return false;
}

}  // namespace duderev::helpers
