/*
 * Looks up the innermost widget under the pointer and climbs its parents, because the wheel may be
 * over a part inside a box, such as a number box's line edit.
 */
#include "proxy_wheel.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGraphicsProxyWidget>
#include <QGraphicsSceneWheelEvent>

namespace duderev::helpers {

bool pass_wheel_to_canvas(QGraphicsProxyWidget* proxy, QGraphicsSceneWheelEvent* event) {
    QWidget* top = proxy ? proxy->widget() : nullptr;
    if (!top) return false;
    // The proxy's own coordinates are its widget's.
    for (QWidget* w = top->childAt(event->pos().toPoint()); w && w != top; w = w->parentWidget()) {
        if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) {
            event->ignore();
            return true;
        }
    }
    return false;
}

}  // namespace duderev::helpers
