// The read-only lamp and the decorative icon of a module face.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPen>

#include "face_control.h"
#include "tools/generator_tovra_duderev/helpers/still_text.h"

namespace duderev::faces {

// A lamp driven from outside: it has no input handlers, and its title and caption are drawn with
// pens and fonts refreshed by _rebuild_palette.
class NodeLED : public FaceControl {
    Q_OBJECT
public:
    NodeLED(const QString& name, int p_idx, const QString& tooltip = QString(),
            QGraphicsItem* parent = nullptr);

    // Kept as received; is_on and current_value convert it to a number on each call.
    QVariant value = 0.0;

    // The test is strict, so 0.5 reads as off and 0.6 as on.
    bool is_on() const { return _as_float(value) > 0.5; }
    // Gives the number, not the on/off state: a stored 0.3 comes back as 0.3 although the lamp is
    // dark.
    QVariant current_value() const override { return _as_float(value); }
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

private:
    QFont title_font_, state_font_;
    QPen title_pen_, on_pen_, off_pen_;
    helpers::StillText title_text_, state_text_;
};

// A picture with no parameter behind it: its value is an empty variant, updates are ignored and it
// reports that it has no value signal.
class NodeIcon : public FaceControl {
    Q_OBJECT
public:
    // An invalid colour means COLOR_TEXT_DIM.
    NodeIcon(const QString& icon_name, const QColor& color = QColor(),
             const QString& tooltip = QString(), QGraphicsItem* parent = nullptr);

    QString icon_name;
    QColor icon_color;

    // The same null test decides in paint between the picture and the ERR text.
    bool has_icon() const { return !icon_.isNull(); }
    QVariant current_value() const override { return QVariant(); }
    void update_value_external(const QVariant&) override {}
    bool has_value_signal() const override { return false; }
    void _rebuild_palette() override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

private:
    QIcon icon_;
    QFont error_font_;
    QPen error_pen_;
};

}  // namespace duderev::faces
