// The on/off face controls (switch, button, trigger) and the two pickers that
// hold a path or a MIDI port. They keep the face-control contract; their
// looks are plain until their style registries draw them.
#pragma once

#include <QFont>
#include <QPen>

#include "face_control.h"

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

// Sample file picker: the chosen sample's path and its sample folder.
class NodeFilePicker : public FaceControl {
    Q_OBJECT
public:
    NodeFilePicker(const QString& name, const QString& path, int p_idx,
                   const QString& tooltip = QString(), QGraphicsItem* parent = nullptr);

    QString value;
    QString sample_root;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
};

// MIDI port picker: the port index (-1 for none) and the remembered name.
class NodeMidiPicker : public FaceControl {
    Q_OBJECT
public:
    NodeMidiPicker(catalogue::WidgetKind kind, const QString& name, double value, int p_idx,
                   const QString& tooltip = QString(), QGraphicsItem* parent = nullptr);

    double value = -1.0;
    QString saved_port_name;
    QString selected_port_name;
    QString direction;  // "input" or "output"

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
};

}  // namespace duderev::faces
