/*
 * Shrinks a font or shortens a text until it fits a given width. font_to_fit measures the text,
 * guesses a scale and steps it down; elided_to_fit cuts out the middle. ElidingLineEdit measures
 * its own text area, asks elided_to_fit what to show there, and paints by itself only when that
 * differs from the full text.
 */
#include "fitted_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace duderev::helpers {

QFont font_to_fit(const QFont& font, const QString& text, double width, double min_scale) {
    const double needed = QFontMetricsF(font).horizontalAdvance(text);
    if (needed <= width || needed <= 0 || width <= 0) return font;
    QFont out = font;
    // A font sized in points reports a pixel size of -1, so the scaling works in whichever unit
    // the font was set in.
    const bool pixels = font.pixelSize() > 0;
    const double size = pixels ? font.pixelSize() : font.pointSizeF();
    double scale = std::max(min_scale, width / needed);
    // Glyph widths do not shrink exactly in proportion: step down until it fits.
    for (int step = 0; step < 40; ++step) {
        if (pixels) out.setPixelSize(std::max(1, int(size * scale)));
        else out.setPointSizeF(std::max(1.0, size * scale));
        // At min_scale the loop ends even if the text is still too wide, so a caller cannot count
        // on a fit. A text 200 wide in a width of 150 starts at 0.75, then tries 0.7125.
        if (QFontMetricsF(out).horizontalAdvance(text) <= width || scale <= min_scale) break;
        scale = std::max(min_scale, scale * 0.95);
    }
    return out;
}

QString elided_to_fit(const QFont& font, const QString& text, double width) {
    return QFontMetricsF(font).elidedText(text, Qt::ElideMiddle, std::max(0.0, width));
}

ElidingLineEdit::ElidingLineEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

QRect ElidingLineEdit::text_area() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    area = area.marginsRemoved(textMargins());
    // The line edit keeps two pixels free on either side of its text.
    return area.adjusted(2, 0, -2, 0);
}

QString ElidingLineEdit::shown_text() const {
    // With an echo mode other than Normal the full text comes back, which sends paintEvent to
    // QLineEdit's own painting, where the mode is applied.
    if (hasFocus() || echoMode() != Normal) return text();
    return elided_to_fit(font(), text(), text_area().width());
}

void ElidingLineEdit::paintEvent(QPaintEvent* event) {
    const QString shown = shown_text();
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.setFont(font());
    painter.drawText(text_area(), int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, shown);
}

}  // namespace duderev::helpers
