/*
 * Paints a line of text from a kept QTextLayout, placed as QPainter::drawText would place it. Text
 * that needs more than one plain line goes straight to drawText; otherwise the layout is rebuilt
 * if text, font, DPI or direction changed, and then drawn at an offset worked out from the
 * rectangle and flags. Rectangle, alignment and pen are not part of the comparison, so moving or
 * recolouring a label reuses its layout. An object holds one layout, so it pays off when it serves
 * one label.
 */
#include "still_text.h"

#include <QPaintDevice>
#include <QPainter>
#include <QTextLine>

namespace duderev::helpers {

namespace {

// What drawText would lay out otherwise than one plain line.
bool plain_line(const QString& text, int flags) {
    if (flags & (Qt::TextWordWrap | Qt::TextWrapAnywhere | Qt::TextExpandTabs | Qt::TextJustificationForced |
                 Qt::AlignJustify | Qt::TextDontClip))
        return false;
    const bool mnemonics = flags & (Qt::TextShowMnemonic | Qt::TextHideMnemonic);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // An ampersand matters only with a mnemonic flag: "A&B" is plain without one.
        if (u == u'\n' || u == u'\r' || u == u'\t' || u == u'\x9c' || (mnemonics && u == u'&')) return false;
    }
    return true;
}

}  // namespace

void StillText::draw(QPainter* painter, const QRectF& rect, int flags, const QString& text) {
    if (text.isEmpty() || painter->pen().style() == Qt::NoPen) return;
    if (!plain_line(text, flags)) {
        painter->drawText(rect, flags, text);
        return;
    }
    Qt::LayoutDirection direction = painter->layoutDirection();
    if (flags & Qt::TextForceLeftToRight) direction = Qt::LeftToRight;
    else if (flags & Qt::TextForceRightToLeft) direction = Qt::RightToLeft;
    const QFont& font = painter->font();
    const int dpi = painter->device() ? painter->device()->logicalDpiY() : 0;
    // DPI counts because a font's point size gives other metrics on another device.
    if (!layout_ || text_ != text || dpi_ != dpi || direction_ != direction || !(font_ == font)) {
        // As drawText lays a line out: left aligned, as wide as it likes.
        layout_ = std::make_unique<QTextLayout>(text, font, painter->device());
        QTextOption option;
        option.setTextDirection(direction);
        option.setAlignment(Qt::AlignLeft);
        layout_->setTextOption(option);
        layout_->setCacheEnabled(true);
        layout_->beginLayout();
        QTextLine line = layout_->createLine();
        // About 16.7 million units wide, so the text is not wrapped and lineAt(0) below finds it.
        line.setLineWidth(0x01000000);
        line.setPosition(QPointF(0, 0));
        layout_->endLayout();
        // The line's own height, as drawText takes it (not rounded up).
        height_ = line.ascent() + line.descent();
        width_ = line.naturalTextWidth();
        text_ = text;
        font_ = font;
        dpi_ = dpi;
        direction_ = direction;
    }
    // The alignment as drawText reads it: right to left swaps the sides.
    int align = flags;
    if (!(align & Qt::AlignHorizontal_Mask)) align |= Qt::AlignLeft;
    // For right-to-left text the XOR turns AlignLeft into AlignRight and back; AlignAbsolute
    // prevents the swap.
    if (!(align & Qt::AlignAbsolute) && (align & (Qt::AlignLeft | Qt::AlignRight)) && direction == Qt::RightToLeft)
        align ^= (Qt::AlignLeft | Qt::AlignRight);
    double yoff = 0.0;
    if (align & Qt::AlignBottom) yoff = rect.height() - height_;
    else if (align & Qt::AlignVCenter) yoff = (rect.height() - height_) / 2;
    double xoff = 0.0, bounds_x = 0.0;
    const QTextLine line = layout_->lineAt(0);
    // The advance places the text and the natural width places the box for the clip test, as the
    // two can differ. In a box 100 wide, an advance of 40 gives xoff 60 here and 30 when centred.
    if (align & Qt::AlignRight) {
        bounds_x = rect.width() - width_;
        xoff = rect.width() - line.horizontalAdvance();
    } else if (align & Qt::AlignHCenter) {
        bounds_x = (rect.width() - width_) / 2;
        xoff = (rect.width() - line.horizontalAdvance()) / 2;
    }
    // A line larger than its box is cut at the box.
    const QRectF bounds(rect.x() + bounds_x, rect.y() + yoff, width_, height_);
    const bool clip = !rect.contains(bounds);
    if (clip) {
        painter->save();
        // Intersecting keeps a clip the caller has already set.
        painter->setClipRect(rect, Qt::IntersectClip);
    }
    layout_->draw(painter, QPointF(rect.x() + xoff, rect.y() + yoff));
    if (clip) painter->restore();
}

}  // namespace duderev::helpers
