// Text laid out once and pictures shared between faces must draw what the
// painter would have drawn itself, wherever and at whatever scale it is.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/still_picture.h"
#include "tools/generator_tovra_duderev/helpers/still_text.h"
#include "tools/generator_tovra_duderev/nodes/port_item.h"

namespace duderev::test {
namespace {

QImage backdrop() {
    QImage image(180, 70, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(30, 30, 30));
    return image;
}

TEST(StillTextTest, DrawsEachLineAsDrawTextDoes) {
    qt_app();
    struct Case {
        const char* text;
        int flags;
        QRectF rect;
        QTransform transform;
        int pixel_size;
    };
    const Case cases[] = {
        {"Cutoff", Qt::AlignCenter, {0, 0, 64, 15}, {}, 8},
        {"Cutoff", Qt::AlignCenter, {0, 0, 64, 15}, {}, 8},  // again, from the kept layout
        {"Decay Rand", Qt::AlignLeft | Qt::AlignVCenter, {10, 5, 120, 20}, QTransform::fromScale(0.73, 0.73), 9},
        {"Out", Qt::AlignRight | Qt::AlignVCenter, {30, 10, 50, 12}, QTransform::fromTranslate(0.37, 0.61), 9},
        {"A title far wider than its box", Qt::AlignCenter, {20, 10, 40, 15}, {}, 9},  // cut at the box
        {"Gain", Qt::AlignCenter | Qt::TextForceLeftToRight, {0, 0, 64, 15}, QTransform::fromScale(1.6, 1.6), 12},
        {"Two\nlines", Qt::AlignCenter, {0, 0, 100, 40}, {}, 9},  // handed to drawText
        {"Gain", Qt::AlignBottom | Qt::AlignHCenter, {5, 5, 64, 40}, {}, 10},  // another font, same text
    };
    helpers::StillText still;  // one for all: each new text, font or place is laid out anew
    for (const Case& c : cases) {
        QFont font = QGuiApplication::font();
        font.setPixelSize(c.pixel_size);
        font.setBold(true);
        QImage expected = backdrop(), got = backdrop();
        for (QImage* image : {&expected, &got}) {
            QPainter p(image);
            p.setTransform(c.transform);
            p.setFont(font);
            p.setPen(QColor(200, 220, 240));
            if (image == &expected) p.drawText(c.rect, c.flags, QString::fromUtf8(c.text));
            else still.draw(&p, c.rect, c.flags, QString::fromUtf8(c.text));
        }
        EXPECT_EQ(got, expected) << c.text;
        EXPECT_NE(got, backdrop()) << c.text;
    }
}

// A ring and a translucent square, as a knob's still parts are drawn.
void still_parts(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 255, 102), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(0, 0), 12, 12);
    p.fillRect(QRectF(-4, -4, 8, 8), QColor(255, 255, 255, 180));
}

TEST(StillPictureTest, SharedPicturesLandWhereTheDrawingWould) {
    qt_app();
    const std::size_t look = 0x5ee1;
    for (const double scale : {1.0, 0.63, 1.37}) {
        for (const QPointF at : {QPointF(40, 30), QPointF(40.25, 30.5), QPointF(40.6, 29.9), QPointF(91.875, 31.125)}) {
            QImage direct = backdrop(), shared = backdrop();
            for (QImage* image : {&direct, &shared}) {
                QPainter p(image);
                p.translate(at);
                p.scale(scale, scale);
                if (image == &direct) still_parts(p);
                else EXPECT_TRUE(faces::draw_still_picture(p, look, QRectF(-16, -16, 32, 32), still_parts));
            }
            const auto [worst, off] = image_difference(direct, shared, 40);
            const bool whole = scale == 1.0 && at == at.toPoint();
            // At whole pixels only the rounding of the blend; elsewhere the
            // picture stands within an eighth of a pixel of the drawing (a
            // pixel off, some hundred pixels would differ by far more).
            EXPECT_LE(worst, whole ? 2 : 80) << scale << " at " << at.x() << "," << at.y();
            EXPECT_LE(off, whole ? 0 : 40) << scale << " at " << at.x() << "," << at.y();
            EXPECT_NE(shared, backdrop());
        }
    }
    // A turned painter gets no picture and nothing is drawn.
    QImage turned = backdrop();
    {
        QPainter p(&turned);
        p.translate(60, 30);
        p.rotate(30);
        EXPECT_FALSE(faces::draw_still_picture(p, look, QRectF(-16, -16, 32, 32), still_parts));
    }
    EXPECT_EQ(turned, backdrop());
}

// Zooming through many scales fills the pictures up; the one still in use
// stays while those unused longest make room, and is not drawn again.
TEST(StillPictureTest, APictureInUseOutlastsAFullSetOfOthers) {
    qt_app();
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.translate(32, 32);
    int kept_drawn = 0, others_drawn = 0;
    auto kept = [&kept_drawn](QPainter& q) {
        ++kept_drawn;
        still_parts(q);
    };
    auto other = [&others_drawn](QPainter& q) {
        ++others_drawn;
        q.fillRect(QRectF(0, 0, 2, 2), Qt::red);
    };
    // Far more other looks than the pictures held, the kept one used between.
    const int others = 6000;
    for (int i = 0; i < others; ++i) {
        if (i % 200 == 0) EXPECT_TRUE(faces::draw_still_picture(p, 0x4ee9, QRectF(-16, -16, 32, 32), kept));
        EXPECT_TRUE(faces::draw_still_picture(p, 0x10000 + std::size_t(i), QRectF(0, 0, 2, 2), other));
    }
    EXPECT_EQ(kept_drawn, 1);
    EXPECT_EQ(others_drawn, others);
    // The first of the others went long ago: it is drawn anew.
    EXPECT_TRUE(faces::draw_still_picture(p, 0x10000, QRectF(0, 0, 2, 2), other));
    EXPECT_EQ(others_drawn, others + 1);
}

// A picture takes the painter's render hints: one drawn with antialiasing is
// not what a painter without it gets.
TEST(StillPictureTest, APainterWithOtherHintsGetsItsOwnPicture) {
    qt_app();
    auto line = [](QPainter& p) {
        p.setPen(QPen(Qt::white, 1.5));
        p.drawLine(QPointF(-10, -7), QPointF(10, 6));
    };
    for (const bool smooth : {true, false}) {
        QImage direct = backdrop(), shared = backdrop();
        for (QImage* image : {&direct, &shared}) {
            QPainter p(image);
            p.setRenderHint(QPainter::Antialiasing, smooth);
            p.translate(50, 30);
            if (image == &direct) line(p);
            else EXPECT_TRUE(faces::draw_still_picture(p, 0x11e5, QRectF(-12, -12, 24, 24), line));
        }
        EXPECT_EQ(image_difference(direct, shared, 2).pixels, 0) << (smooth ? "smooth" : "plain");
    }
}

// Ports share one picture per look: each still shows its own type and hover.
TEST(PortPictureTest, APortShowsItsOwnTypeAndHover) {
    qt_app();
    nodes::PortItem audio(false, QStringLiteral("audio"), QStringLiteral("In"), nullptr);
    nodes::PortItem other(true, QStringLiteral("audio"), QStringLiteral("Out"), nullptr);
    nodes::PortItem midi(false, QStringLiteral("midi"), QStringLiteral("In"), nullptr);
    auto shot = [](nodes::PortItem& port) {
        QImage image = backdrop();
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(40, 30);
        port.paint(&p, nullptr, nullptr);
        return image;
    };
    const QImage plain = shot(audio);
    EXPECT_NE(plain, backdrop());
    EXPECT_EQ(shot(other), plain);
    EXPECT_NE(shot(midi), plain);
    audio.is_hovered = true;
    const QImage hovered = shot(audio);
    EXPECT_NE(hovered, plain);
    EXPECT_EQ(shot(other), plain);  // the other port of that look is not hovered
    audio.is_hovered = false;
    EXPECT_EQ(shot(audio), plain);
}

}  // namespace
}  // namespace duderev::test
