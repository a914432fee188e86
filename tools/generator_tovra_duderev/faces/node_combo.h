// The index-valued selector of a module face, and the combo box and preset
// name field that face pick lists share.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

#include <functional>

#include "face_control.h"
#include "tools/generator_tovra_duderev/helpers/still_text.h"

class QGraphicsProxyWidget;
class QLabel;

namespace duderev::faces {

// An option as a face combo shows it in a given width: a long one in a
// smaller font, then shortened in the middle, so it fits the box.
struct FittedLabel {
    QFont font;
    QString text;
};
FittedLabel fit_label(const QFont& font, const QString& text, double width);

// The combo box of every face pick list: ignores the wheel, lifts its control
// and module above the others while its list is open.
class _CustomComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit _CustomComboBox(FaceControl* owner);

    void showPopup() override;
    void hidePopup() override;

    // Where the current text is painted (in the combo's own coordinates), how
    // it is aligned there, and the width it may take.
    QRect label_rect() const;
    Qt::Alignment label_alignment() const;
    double label_width() const;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<FaceControl> owner_;
};

// The list set-up of every face pick list: a plain item delegate (so that
// style sheets reach the items), at most 10 visible rows, the vertical
// scroll bar always shown.
void prepare_face_list(QComboBox* combo);

// A one-line name field: losing the focus or Escape runs the cancel callback.
class _SavePresetLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit _SavePresetLineEdit(std::function<void()> on_cancel, QWidget* parent = nullptr);

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> on_cancel_;
};

// The shared style sheet of face combo boxes.
QString face_combo_stylesheet();

class NodeCombo : public FaceControl {
    Q_OBJECT
public:
    NodeCombo(const QString& name, const QStringList& options, double default_val, int p_idx,
              const QString& tooltip = QString(), QGraphicsItem* parent = nullptr,
              int col_span = 1);

    QStringList options;
    double value = 0.0;
    int col_span = 1;
    // The title and the combo box are painted until the user reaches for
    // them (the pointer over the control or a click); only then
    // are these widgets built. All three stay null until then.
    QLabel* label = nullptr;
    _CustomComboBox* combo = nullptr;
    QGraphicsProxyWidget* proxy = nullptr;
    // The combo box, built now when it is still missing.
    _CustomComboBox* editor();
    // The row shown: the combo box's current index, -1 for none.
    int shown_index() const;

    QVariant current_value() const override { return value; }
    void update_value_external(const QVariant& v) override;
    // Replaces the option list and selects `index`; emits nothing and leaves
    // slot visibility alone.
    void set_options_external(const QStringList& new_options, int index);
    // Selects an index as a user pick would (emits when it changes).
    void pick(int index);
    void _rebuild_palette() override;

    // Called before the list opens; pick lists that rebuild their items override it.
    virtual void _pre_popup_refresh() {}

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;

private:
    void on_index_changed(int index);
    void apply_sheets();
    // The row `index` selects in a list of the current options.
    int row_for(int index) const;

    QString tooltip_;
    // The row shown while there is no combo box.
    int index_ = -1;
    helpers::StillText title_text_, option_text_;
    // The shown option as fitted to the box, and what it was fitted from.
    FittedLabel fitted_;
    QString fitted_from_;
    QFont fitted_base_;
    double fitted_width_ = -1.0;
};

}  // namespace duderev::faces
