// The on/off face controls (switch, button, trigger), drawn by their style
// registries. The sample and MIDI port pickers live in audio_ui.h and
// midi_ui.h, included here for the code that handles every control kind.
#pragma once

#include <QFont>
#include <QPen>

#include "audio_ui.h"
#include "face_control.h"
#include "midi_ui.h"

namespace duderev::faces {

// A painted 64 x 70 cell with a title and a state text.
class PaintedToggle : public FaceControl {
    Q_OBJECT
public:
    PaintedToggle(catalogue::WidgetKind kind, const QString& name, double value, int p_idx,
                  const QString& tooltip, QGraphicsItem* parent);

    double value = 0.0;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

protected:
    virtual QString state_text() const;
    // Stores a value and emits it.
    void set_and_emit(double v);
    QFont title_font_, state_font_;
    QPen title_pen_, state_pen_;
};

class NodeSwitch : public PaintedToggle {
    Q_OBJECT
public:
    NodeSwitch(const QString& name, double value, int p_idx, const QString& tooltip = QString(),
               QGraphicsItem* parent = nullptr);
    void update_value_external(const QVariant& v) override;
    void toggle();

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
};

class NodeButton : public PaintedToggle {
    Q_OBJECT
public:
    NodeButton(const QString& name, double value, int p_idx, const QString& tooltip = QString(),
               QGraphicsItem* parent = nullptr);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
};

class NodeTrigger : public PaintedToggle {
    Q_OBJECT
public:
    NodeTrigger(const QString& name, int p_idx, const QString& tooltip = QString(),
                QGraphicsItem* parent = nullptr);

protected:
    QString state_text() const override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
};

}  // namespace duderev::faces
