// The rotary value control of a module face.
#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QLineEdit>
#include <QPen>
#include <QPointer>

#include <memory>
#include <optional>
#include <utility>

#include "face_control.h"
#include "tools/generator_tovra_duderev/helpers/still_text.h"

class QGraphicsProxyWidget;

namespace duderev::faces {

class NodeKnob : public FaceControl {
    Q_OBJECT
public:
    NodeKnob(const QString& name, double min_val, double max_val, double default_val, int p_idx,
             bool is_log = false, bool is_int = false, const QString& unit = QString(),
             std::optional<QString> clip_min = std::nullopt,
             std::optional<QString> clip_max = std::nullopt, const QString& tooltip = QString(),
             QGraphicsItem* parent = nullptr);

    double min_val;
    double max_val;
    double value;
    bool is_log;
    bool is_int;
    QString unit;
    std::optional<QString> clip_min_name;
    std::optional<QString> clip_max_name;
    QGraphicsItem* parent_node = nullptr;
    bool is_bipolar = false;
    double radius = 16.0;
    // The value field is painted until the user reaches for it (the pointer
    // over it or a click on it); only then are the line edit and
    // its proxy built. Both stay null until then.
    QPointer<QLineEdit> line_edit;
    QGraphicsProxyWidget* proxy = nullptr;
    // The field's place on the knob.
    static QRectF field_rect() { return {2, 45, 60, 14}; }
    // The line edit, built now when it is still missing.
    QLineEdit* editor();

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    void _rebuild_palette() override;

    // The knob's travel position, 0..1.
    double position() const;
    // (lower, upper) narrowed by the sibling controls named by the clip names;
    // the pair may be reversed.
    std::pair<double, double> _get_dynamic_bounds() const;
    // The bounds in order.
    std::pair<double, double> ordered_bounds() const;
    // The value text the field shows.
    QString value_text() const;
    void _format_text();
    void _on_text_edited();

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    void wheelEvent(QGraphicsSceneWheelEvent* event) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    void store_and_emit(double v, bool force_text);
    QString field_sheet() const;

    // The text the field shows (set where the line edit's text is set).
    QString field_text_;
    // A press that built the field: its move and release are not a drag.
    bool field_press_ = false;

    double press_y_ = 0.0;
    double press_value_ = 0.0;
    QElapsedTimer text_clock_;
    int text_interval_ms_ = 33;
    QPen title_pen_;
    QFont title_font_;
    // The value field's style sheet in the current theme, and what it draws.
    QString field_sheet_;
    QColor field_background_, field_edge_, field_color_;
    QFont field_font_;
    // The painted field's text, laid out once per text or font.
    std::unique_ptr<QTextLayout> field_layout_;
    FieldTextPlace field_place_;
    helpers::StillText title_text_;
    void paint_field(QPainter* painter);
};

}  // namespace duderev::faces
