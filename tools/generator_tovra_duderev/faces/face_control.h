// The common base of every control on a module face: the members the module
// node and the canvas rely on, and the signals the canvas forwards.
// UI thread only.
#pragma once

#include <QGraphicsWidget>
#include <QTextLayout>
#include <QList>
#include <QPointF>
#include <QString>
#include <QVariant>

#include "tools/generator_tovra_duderev/catalogue/catalogue.h"

class QGraphicsProxyWidget;
class QGraphicsSceneMouseEvent;
class QLabel;
class QPainter;
class QVBoxLayout;
class QWidget;

namespace duderev::faces {

class FaceControl;

// What a face control may ask of the module that holds it.
class ControlHost {
public:
    virtual ~ControlHost() = default;
    // The module's controls in parameter order, icons included.
    virtual QList<FaceControl*> face_controls() const = 0;
    // Re-resolves which controls are shown after a selector changed.
    virtual void _refresh_slots() = 0;
};

// The value as a double when it is a number or a text that reads as one;
// `fallback` otherwise.
double _as_float(const QVariant& value, double fallback = 0.0);

// Round half to even, as the knobs and the randomizer round integer values.
double round_half_even(double value);

// The style sheet of a face control's title label: 9 px bold in
// COLOR_TEXT_DIM on a transparent background.
QString face_label_style();

class FaceControl : public QGraphicsWidget {
    Q_OBJECT
public:
    FaceControl(catalogue::WidgetKind kind, QString name, int p_idx, QGraphicsItem* parent);

    catalogue::WidgetKind kind() const { return kind_; }
    bool is_icon() const { return kind_ == catalogue::WidgetKind::Icon; }

    QString name;
    int p_idx = -1;
    int engine_idx = -1;
    QVariant default_val = 0.0;

    // The current value: a double for value controls, a text for text controls.
    virtual QVariant current_value() const = 0;
    // Sets the value from outside and refreshes the display; emits nothing.
    virtual void update_value_external(const QVariant& value) = 0;
    // False for controls without a value signal (the icon).
    virtual bool has_value_signal() const { return true; }
    // Re-reads theme colours and fonts.
    virtual void _rebuild_palette() {}

    // The host module, when the parent item is one.
    ControlHost* host() const;

signals:
    void valueChanged(int p_idx, double value);
    void grabStateChanged(int p_idx, bool grabbed);
    void textChangedSignal(int p_idx, const QString& text);
    void stepSignal(int p_idx, int direction);
    void fileSelected(int p_idx, const QString& path);
    void midiPortChanged(int p_idx, double port);
    void refreshRequested(int p_idx);
    void presetSaveRequested(int p_idx, const QString& name);
    void presetDeleteRequested(int p_idx);
    void streamPresetSaveRequested(int p_idx, const QString& url, const QString& name);

protected:
    // Asks the host to re-resolve its slots, when there is a host.
    void refresh_host_slots();
    // For controls built on another control class.
    void set_kind(catalogue::WidgetKind kind) { kind_ = kind; }

private:
    catalogue::WidgetKind kind_;
};

// The column of a proxied face control: a vertical layout of `box` without
// margins and 2 units of spacing, holding the centred title label.
QVBoxLayout* titled_column(QWidget* box, const QString& title, QLabel*& label);

// Hosts `content` (fixed at w x h, translucent) in a proxy item under
// `owner`, sizes the owner to it and lifts the owner to Z_POPUP.
QGraphicsProxyWidget* host_in_proxy(QGraphicsWidget* owner, QWidget* content, double w, double h);

// Stand-ins: one shared, never-used widget per look tells how a face field
// that has no widget of its own yet is to be painted (its font, its layout),
// so a face builds its real field only when the user reaches for it. A
// stand-in is never shown, and goes with the application.
void keep_stand_in(QWidget* widget);
// Paints what a style sheet rule "background: <background>; border: 1px solid
// <edge>; border-radius: <radius>px" draws for a widget filling `rect`, shape
// for shape, so a painted field and the widget it stands for look the same.
void paint_sheet_box(QPainter* painter, const QRect& rect, const QColor& background, const QColor& edge,
                     int radius);
// Where an unfocused line edit filling `rect` (1 px border, no padding, centred
// text) puts the one line `layout` holds, in the layout's font: the top-left
// corner to draw it at, and whether the text overflows the contents (and must
// be clipped to them).
struct FieldTextPlace {
    QPoint top_left;
    QRect contents;
    bool clipped = false;
};
FieldTextPlace place_field_text(const QRect& rect, const QTextLayout& layout);
// Hands a mouse event that `from` received on to `to` (a proxy over it), as
// if the scene had delivered it there.
void forward_mouse(QGraphicsItem* from, QGraphicsProxyWidget* to, QGraphicsSceneMouseEvent* event);

}  // namespace duderev::faces
