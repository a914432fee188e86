// The style painters the face controls draw with. The knob and LED style
// registries install their painters here; until they do, a plain default
// painter draws every style. UI thread only.
#pragma once

#include <QPainter>
#include <QRectF>
#include <QString>

#include <functional>

namespace duderev::faces {

struct KnobPaintArgs {
    QString style;
    QRectF disc;
    double position = 0.0;  // 0..1
    bool bipolar = false;
    double value = 0.0;
    double min = 0.0;
    double max = 1.0;
    bool hover = false;
    bool disabled = false;
};

using KnobStylePainter = std::function<void(QPainter&, const KnobPaintArgs&)>;
using LedStylePainter = std::function<void(QPainter&, const QString& style, const QRectF& square,
                                           bool on, bool hover, bool disabled)>;

// The 32 x 32 artwork of the switch and button controls.
using SwitchStylePainter = LedStylePainter;

void set_knob_style_painter(KnobStylePainter painter);
void set_led_style_painter(LedStylePainter painter);
void set_switch_style_painter(SwitchStylePainter painter);

void paint_knob_for_style(QPainter& painter, const KnobPaintArgs& args);
void paint_led_for_style(QPainter& painter, const QString& style, const QRectF& square, bool on,
                         bool hover, bool disabled);
void paint_switch_for_style(QPainter& painter, const QString& style, const QRectF& square, bool on,
                            bool hover, bool disabled);

}  // namespace duderev::faces
