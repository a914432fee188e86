#include "face_control.h"

#include <cmath>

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
