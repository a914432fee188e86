// The on/off face controls (switch, button, trigger), drawn by their style
// registries. The sample and MIDI port pickers live in audio_ui.h and
// midi_ui.h, included here for the code that handles every control kind.
#pragma once

#include <QFont>
#include <QPen>

#include "audio_ui.h"
#include "face_control.h"
#include "tools/generator_tovra_duderev/helpers/still_text.h"
#include "midi_ui.h"

namespace duderev::faces {

// A painted 64 x 70 cell (the whole cell is the hit area) with a title, the
// style registry's artwork and a state label.
class PaintedToggle : public FaceControl {
    Q_OBJECT
public:
    PaintedToggle(catalogue::WidgetKind kind, const QString& name, double value, int p_idx,
                  const QString& tooltip, QGraphicsItem* parent);

    double value = 0.0;

    QVariant current_value() const override { return value; }
    // Stores exactly 0.0 or 1.0 (on above 0.5); emits nothing.
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

    bool is_on() const { return value > 0.5; }

protected:
    virtual QString state_text() const;
    virtual QRectF art_rect() const;
    virtual double state_label_y() const { return 45; }
    virtual void paint_art(QPainter& painter, const QRectF& square) const;
    // Stores a value, repaints and emits it.
    void set_and_emit(double v);
    // The double-click reset: false when the value already sits at the default.
    bool toggle_to_default();
    QFont title_font_, state_font_;
    QPen title_pen_, on_pen_, off_pen_;
    helpers::StillText title_text_, state_text_;
};

// On/off switch, painted in BUTTON_STYLE; refreshes the module's slots.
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

// On/off button (Power and the like), painted in TOGGLE_STYLE.
class NodeButton : public PaintedToggle {
    Q_OBJECT
public:
    NodeButton(const QString& name, double value, int p_idx, const QString& tooltip = QString(),
               QGraphicsItem* parent = nullptr);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
};

// Momentary push: 1 while held, 0 on release; painted by the trigger style
// registry (TRIGGER_STYLE), labelled with the first four name characters.
class NodeTrigger : public PaintedToggle {
    Q_OBJECT
public:
    NodeTrigger(const QString& name, int p_idx, const QString& tooltip = QString(),
                QGraphicsItem* parent = nullptr);

protected:
    QString state_text() const override;
    QRectF art_rect() const override;
    double state_label_y() const override { return 50; }
    void paint_art(QPainter& painter, const QRectF& square) const override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
};

}  // namespace duderev::faces
