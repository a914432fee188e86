// A line of text drawn as QPainter::drawText(rect, flags, text) draws it, but
// laid out once instead of at every paint: a face repaints its titles and
// labels on every zoom step while they stay the same.
#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <QTextLayout>

#include <memory>

class QPainter;

namespace duderev::helpers {

class StillText {
public:
    // Draws `text` in the painter's font and pen into `rect` with the
    // alignment of `flags`. Lines, tabs, wrapping and mnemonics go to
    // QPainter::drawText itself.
    void draw(QPainter* painter, const QRectF& rect, int flags, const QString& text);

private:
    QString text_;
    QFont font_;
    int dpi_ = 0;
    Qt::LayoutDirection direction_ = Qt::LayoutDirectionAuto;
    std::unique_ptr<QTextLayout> layout_;
    double height_ = 0.0;
    double width_ = 0.0;
};

}  // namespace duderev::helpers
