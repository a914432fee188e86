// Text that fits a box it cannot grow: a smaller font first, then an ellipsis
// in the middle, so a label is never cut through a glyph.
#pragma once

#include <QFont>
#include <QLineEdit>
#include <QString>

namespace duderev::helpers {

// The font scaled down (never below min_scale of its size) until text fits
// width; the font itself when it already fits.
QFont font_to_fit(const QFont& font, const QString& text, double width, double min_scale);

// Text shortened in the middle with an ellipsis to fit width in font.
QString elided_to_fit(const QFont& font, const QString& text, double width);

// A line edit that, while it has no keyboard focus, shows a long text from
// both ends with an ellipsis in the middle instead of its tail or its head
// cut at the frame; editing shows and changes the whole text.
class ElidingLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit ElidingLineEdit(const QString& text = QString(), QWidget* parent = nullptr);

    // The text as painted now.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect text_area() const;
};

}  // namespace duderev::helpers
