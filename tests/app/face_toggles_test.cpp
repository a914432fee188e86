// The switch, button and trigger face controls driven through a real scene
// view, the trigger style registry, and the toolbar's knob widget.
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/face_styles.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/faces/style_registries.h"
#include "tools/generator_tovra_duderev/faces/trigger_styles.h"
#include "tools/generator_tovra_duderev/navigation.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::test {
namespace {

namespace nc = node_constants;
namespace trigger = faces::trigger;

// Drives face controls with real mouse events through a view rather than by calling their
// handlers, so hit testing and coordinate mapping are part of what each test covers. The tests
// that only paint skip the view and use paint_item.
class FaceTogglesTest : public QtFixture {
protected:
    void SetUp() override {
        faces::install_style_registries();
        view = std::make_unique<QGraphicsView>(&scene);
        view->setFixedSize(200, 120);
        // The scene rect is a little smaller than the fixed view, so there is no need to scroll. A
        // 64 x 70 control placed at (10, 10) ends at (74, 80), well inside both.
        view->setSceneRect(0, 0, 190, 110);
        view->show();
    }
    void TearDown() override {
        // The view goes before the items it shows, and scene.clear() then deletes every control
        // still in the scene.
        view.reset();
        scene.clear();
        QtFixture::TearDown();
        // The palettes live outside the fixture and one test rebuilds them from a changed
        // COLOR_SELECTION, so they are rebuilt last, after the base teardown.
        faces::rebuild_style_palettes();
    }

    template <typename T>
    T* place(T* control, double x = 10) {
        // The scene takes ownership here. Callers keep a plain pointer and need not delete the
        // control; one that does so early also takes it out of the scene.
        scene.addItem(control);
        control->setPos(x, 10);
        return control;
    }

    // One mouse event on the view's viewport at an item point.
    void send(QGraphicsItem* item, QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        const QPoint p = view->mapFromScene(item->mapToScene(at));
        // Qt reports the buttons held after the event, so a release carries none while a press or
        // double-click includes its own button.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent ev(type, QPointF(p), view->viewport()->mapToGlobal(QPointF(p)), button, held, Qt::NoModifier);
        // sendEvent delivers before it returns, so a spy can be read straight after the call.
        QCoreApplication::sendEvent(view->viewport(), &ev);
    }
    // The default point is the centre of the 64 x 70 cell.
    void click(QGraphicsItem* item, QPointF at = {32, 35}, Qt::MouseButton b = Qt::LeftButton) {
        send(item, QEvent::MouseButtonPress, at, b);
        send(item, QEvent::MouseButtonRelease, at, b);
    }
    // What the window system delivers: press, release, double-click, release.
    void double_click(QGraphicsItem* item, QPointF at = {32, 35}, Qt::MouseButton b = Qt::LeftButton) {
        // The second press arrives as a double-click event, not as another press. A control
        // therefore sees one ordinary press first and has already reacted to it when the
        // double-click comes.
        click(item, at, b);
        send(item, QEvent::MouseButtonDblClick, at, b);
        send(item, QEvent::MouseButtonRelease, at, b);
    }

    static QList<double> values(const QSignalSpy& spy) {
        QList<double> out;
        // Argument 0 of a face control's valueChanged is the parameter index and argument 1 the
        // value.
        for (const auto& args : spy) out << args[1].toDouble();
        return out;
    }

    QGraphicsScene scene;
    std::unique_ptr<QGraphicsView> view;
};

// Paints a control without a scene or view. The option and widget are null, so a control tested
// this way must not use them in paint(). The transparent ground lets tests check alpha as well as
// colour.
QImage paint_item(QGraphicsItem* item, int w = 64, int h = 70) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    item->paint(&p, nullptr, nullptr);
    p.end();
    return img;
}

// Compares each channel on its own and ignores alpha, so a half-transparent fill still matches its
// pure colour.
bool near_rgb(const QColor& c, const QColor& want, int tol = 3) {
    return std::abs(c.red() - want.red()) <= tol && std::abs(c.green() - want.green()) <= tol &&
           std::abs(c.blue() - want.blue()) <= tol;
}

// Whether any pixel of a row band is close to a colour.
bool band_has(const QImage& img, int y0, int y1, const QColor& want) {
    // Row y1 is excluded. Pixels with alpha of 200 or less are skipped, so the faint edges of
    // antialiased text cannot count as a match.
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y).alpha() > 200 && near_rgb(img.pixelColor(x, y), want, 20)) return true;
    return false;
}

TEST_F(FaceTogglesTest, SwitchRestoredAboveHalfPaintsOnAndOnePressSendsZero) {
    auto* sw = place(new faces::NodeSwitch("Sync", 0.0, 3));
    EXPECT_EQ(sw->boundingRect(), QRectF(0, 0, 64, 70));
    QSignalSpy spy(sw, &faces::FaceControl::valueChanged);
    sw->update_value_external(0.7);
    EXPECT_EQ(sw->value, 1.0);
    const QImage on = paint_item(sw);
    // Saved for looking at by eye; no check reads the file.
    on.save("/tmp/50_switch_on.png");
    sw->update_value_external(0.5);  // 0.5 is not above 0.5
    EXPECT_EQ(sw->value, 0.0);
    const QImage off = paint_item(sw);
    off.save("/tmp/50_switch_off.png");
    // Values set from outside snap to 0 or 1 but emit nothing; only user input sends a change.
    EXPECT_EQ(spy.count(), 0);
    // The on state shows in the artwork and the label pen.
    EXPECT_NE(on, off);
    EXPECT_TRUE(band_has(on, 46, 60, nc::color("COLOR_TEXT_BRIGHT")));
    EXPECT_FALSE(band_has(off, 46, 60, nc::color("COLOR_TEXT_BRIGHT")));

    // Back to on, so the press below has to send 0. The press and release together must give one
    // signal, which shows that the release sends nothing.
    sw->update_value_external(0.7);
    // A press far from the disc, in the cell's corner, still acts.
    click(sw, {2, 67});
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toInt(), 3);
    EXPECT_EQ(spy[0][1].toDouble(), 0.0);
    // Other buttons do nothing.
    click(sw, {32, 35}, Qt::RightButton);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(FaceTogglesTest, DoubleClickLandsOnTheDefault) {
    struct Case {
        const char* kind;
        double start;
        QList<double> sent;
    };
    // The default is 1. From 1 the first press toggles to 0 and the double-click returns to 1, so
    // both are sent. From 0 the first press already reaches 1, and the double-click has nothing
    // left to change.
    const Case cases[] = {{"switch", 1.0, {0.0, 1.0}}, {"switch", 0.0, {1.0}},
                          {"button", 1.0, {0.0, 1.0}}, {"button", 0.0, {1.0}}};
    for (const Case& c : cases) {
        // The cast gives both branches of the conditional a common pointer type.
        faces::PaintedToggle* t = QLatin1String(c.kind) == QLatin1String("switch")
                                      ? static_cast<faces::PaintedToggle*>(new faces::NodeSwitch("S", 1.0, 0))
                                      : new faces::NodeButton("B", 1.0, 0);
        place(t);
        t->update_value_external(c.start);
        QSignalSpy spy(t, &faces::FaceControl::valueChanged);
        double_click(t);
        EXPECT_EQ(values(spy), c.sent) << c.kind << " from " << c.start;
        EXPECT_EQ(t->value, 1.0) << c.kind;
        // A right double-click does nothing.
        spy.clear();
        double_click(t, {32, 35}, Qt::RightButton);
        EXPECT_EQ(spy.count(), 0) << c.kind;
        // Deleting the control takes it out of the scene, so the next case has the same spot to
        // itself.
        delete t;
    }
}

TEST_F(FaceTogglesTest, TriggerPulsesAndShowsItsShortName) {
    auto* tr = place(new faces::NodeTrigger("Export", 2));
    QSignalSpy spy(tr, &faces::FaceControl::valueChanged);
    double_click(tr, {60, 5});
    // Each press sends 1 and each release 0, and the double-click event counts as a full second
    // press. Unlike the toggles, a trigger has no default to return to.
    EXPECT_EQ(values(spy), (QList<double>{1.0, 0.0, 1.0, 0.0}));
    EXPECT_EQ(tr->value, 0.0);
    tr->update_value_external(0.9);
    EXPECT_EQ(tr->value, 1.0);
    EXPECT_EQ(spy.count(), 4);

    // The label: "EXPO" at y 50; a short name is shown whole.
    QImage shown = paint_item(tr);
    shown.save("/tmp/50_trigger_pressed.png");
    // Draws the expected label alone, with the pen, font and box the control must use. The strips
    // are compared pixel for pixel, so anything else painted into rows 50 to 64 would fail too.
    auto label_only = [](const QString& text) {
        QImage img(64, 70, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(nc::color("COLOR_TEXT_BRIGHT"));
        p.setFont(nc::font_app_px(7, true));
        p.drawText(QRectF(0, 50, 64, 15), Qt::AlignCenter, text);
        return img.copy(0, 50, 64, 15);
    };
    EXPECT_EQ(shown.copy(0, 50, 64, 15), label_only("EXPO"));
    faces::NodeTrigger short_one("Go", 0);
    short_one.update_value_external(1.0);
    EXPECT_EQ(paint_item(&short_one).copy(0, 50, 64, 15), label_only("GO"));
}

TEST_F(FaceTogglesTest, TriggerDiscSitsAtItsSquareInTheStyleColour) {
    nc::set("TRIGGER_STYLE", "Default Red");
    faces::NodeTrigger tr("Fire", 0);
    tr.update_value_external(1.0);
    // The square spans x 20 to 44 and y 22 to 46. A 2 px border centred on its edge reaches one
    // pixel further out, so the probes at y 19 and x 17 must stay empty.
    const QImage img = paint_item(&tr);
    // Red at alpha 150 over nothing; centre of the 24 x 24 square at (32, 34).
    const QColor centre = img.pixelColor(32, 34);
    EXPECT_NEAR(centre.alpha(), 150, 3);
    EXPECT_TRUE(near_rgb(centre, QColor(255, 0, 0)));
    EXPECT_EQ(img.pixelColor(32, 19).alpha(), 0);  // above the disc (and below the title)
    // The opaque 2 px border at the square's left edge.
    EXPECT_TRUE(near_rgb(img.pixelColor(20, 34), QColor(255, 0, 0), 40));
    EXPECT_EQ(img.pixelColor(17, 34).alpha(), 0);
}

TEST_F(FaceTogglesTest, UnknownTriggerStyleWarnsOncePerName) {
    const QRectF r(0, 0, 24, 24);
    auto disc = [&](const QString& style, bool pressed) {
        QImage img(24, 24, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        trigger::paint_for_style(style, p, r, pressed);
        return img;
    };
    // The reference is painted before stderr is captured, so the captured text holds only what the
    // unknown names cause.
    const QImage green = disc("Default Green", true);
    nc::set("TRIGGER_STYLE", "Neon Lime");
    faces::NodeTrigger tr("Hit", 0);
    tr.update_value_external(1.0);
    QImage through_control;
    testing::internal::CaptureStderr();
    // One hundred paints plus the direct call below use the same unknown name and may warn once.
    // "Sunset" is painted in both states and also warns once, giving two lines in total.
    for (int i = 0; i < 100; ++i) through_control = paint_item(&tr);
    const QImage fallback = disc("Neon Lime", true);
    disc("Sunset", true);
    disc("Sunset", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fallback, green);
    // The control's disc square starts at (32 - 12, 34 - 12) = (20, 22), so this crop lines up
    // with the disc painted at the origin.
    EXPECT_EQ(through_control.copy(20, 22, 24, 24), green);
    // The warning lists the names alphabetically, while style_names() keeps an order of its own
    // that starts with the fallback.
    const QString available =
        "Default Black, Default Blue, Default Green, Default Orange, Default Pink, Default Purple, Default Red, "
        "Default White, Default Yellow";
    EXPECT_EQ(QString::fromStdString(err),
              "[trigger] Unknown TRIGGER_STYLE='Neon Lime'; falling back to 'Default Green'. Available: " + available +
                  "\n[trigger] Unknown TRIGGER_STYLE='Sunset'; falling back to 'Default Green'. Available: " +
                  available + "\n");
}

TEST_F(FaceTogglesTest, TriggerRegistryOrderAccentsAndThemeChange) {
    EXPECT_EQ(trigger::style_names(),
              (QStringList{"Default Green", "Default Blue", "Default Pink", "Default Red", "Default Black",
                           "Default White", "Default Purple", "Default Yellow", "Default Orange"}));
    EXPECT_EQ(trigger::_TL_STANDARD_BLUE, QColor(0, 243, 255));
    EXPECT_EQ(trigger::_TL_STANDARD_ORANGE, QColor(255, 128, 0));
    auto centre = [](const QString& style, bool pressed) {
        QImage img(24, 24, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        trigger::paint_for_style(style, p, QRectF(0, 0, 24, 24), pressed);
        p.end();
        return img.pixelColor(12, 12);
    };
    const QColor idle = nc::color("COLOR_UI_DARK");
    // At rest the styles share one fill; the accent shows only while pressed.
    for (const QString& s : trigger::style_names()) EXPECT_TRUE(near_rgb(centre(s, false), idle)) << s.toStdString();
    EXPECT_TRUE(near_rgb(centre("Default Yellow", true), QColor(255, 255, 0)));

    // Qt reads eight hex digits as alpha first, so this is opaque (0x33, 0x66, 0xcc). The styles
    // paint from a stored palette, so the new colour shows only after rebuild_palette(). Green
    // follows COLOR_SELECTION, while Pink keeps its fixed accent.
    nc::set("COLOR_SELECTION", "#ff3366cc");
    EXPECT_FALSE(near_rgb(centre("Default Green", true), QColor(0x33, 0x66, 0xcc)));
    trigger::rebuild_palette();
    EXPECT_TRUE(near_rgb(centre("Default Green", true), QColor(0x33, 0x66, 0xcc)));
    EXPECT_TRUE(near_rgb(centre("Default Pink", true), QColor(255, 0, 127)));
}

// ------------------------------------------------------------- KnobWidget

void drag(KnobWidget& k, double from_y, double to_y) {
    // Sends a press, a single move and a release straight to the widget, which need not be shown.
    // With x fixed only vertical travel counts, and y may leave the widget as it can in a real
    // drag.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(15, from_y), k.mapToGlobal(QPointF(15, from_y)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&k, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(15, to_y), k.mapToGlobal(QPointF(15, to_y)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&k, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(15, to_y), k.mapToGlobal(QPointF(15, to_y)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&k, &release);
}

TEST_F(FaceTogglesTest, KnobWidgetDragsTable) {
    struct Case {
        double min, max, start;
        bool log, is_int;
        double dy;  // upward pixels
        double want;
        int emits;
    };
    // A full sweep takes 200 px: 40 px down on 0..100 is 0.2 of the range, so 80 becomes 60. The
    // log flag gives a cubic curve: 125 of 1000 sits at 0.5, 20 px adds 0.1, and 0.6 cubed times
    // 1000 is 216. A result equal to the old value emits nothing.
    const Case cases[] = {
        {0, 100, 80, false, false, 50, 100, 1},     // clamped
        {0, 100, 80, false, false, -40, 60, 1},
        {0, 1000, 125, true, false, 20, 216, 1},    // position 0.5 -> 0.6
        {0, 10, 2, false, true, 5, 2, 0},          // 2.25 rounds back to 2
        {0, 10, 2, false, true, 10, 2, 0},         // 2.5 rounds to even
        {0, 10, 2, false, true, 30, 4, 1},         // 3.5 rounds to even
        {5, 5, 5, false, false, 40, 5, 0},          // no span
        {0, 100, 30, false, false, 0, 30, 0},        // back at the press height
    };
    for (const Case& c : cases) {
        KnobWidget k(c.min, c.max, c.start, c.log, c.is_int);
        QSignalSpy spy(&k, &KnobWidget::valueChanged);
        // Screen y grows downwards, so an upward distance is subtracted from the press height.
        drag(k, 25, 25 - c.dy);
        EXPECT_NEAR(k.value, c.want, 1e-9) << c.min << ".." << c.max << " dy " << c.dy;
        EXPECT_EQ(spy.count(), c.emits) << c.min << ".." << c.max << " dy " << c.dy;
    }
}

TEST_F(FaceTogglesTest, KnobWidgetSetValueDoubleClickAndBipolar) {
    KnobWidget k(0, 100, 80);
    QSignalSpy spy(&k, &KnobWidget::valueChanged);
    // setValue clamps to the range and stays silent, like the face controls' external updates.
    k.setValue(250);
    EXPECT_EQ(k.value, 100);
    k.setValue(-1);
    EXPECT_EQ(k.value, 0);
    EXPECT_EQ(spy.count(), 0);
    k.setValue(80);
    // The start value given to the constructor is also the default that a double-click restores.
    QTest::mouseDClick(&k, Qt::LeftButton);
    EXPECT_EQ(spy.count(), 0);  // already at the default
    k.setValue(10);
    QTest::mouseDClick(&k, Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    // This signal carries the value as its first argument, unlike a face control's.
    EXPECT_EQ(spy[0][0].toDouble(), 80);
    // A negative minimum alone does not make a knob bipolar: -1..1 mirrors around zero, -1..2 does
    // not.
    EXPECT_TRUE(KnobWidget(-1, 1, 0).is_bipolar);
    EXPECT_FALSE(KnobWidget(-1, 2, 0).is_bipolar);
    EXPECT_FALSE(KnobWidget(0, 1, 0).is_bipolar);
}

TEST_F(FaceTogglesTest, KnobWidgetPaintsACentredSquareTwoPixelsInside) {
    // A recording painter hook shows the square the style is given.
    QRectF seen;
    // Both start true, so reading false below proves that the hook ran and wrote them.
    bool hover = true, disabled = true;
    faces::set_knob_style_painter([&](QPainter&, const faces::KnobPaintArgs& a) {
        seen = a.disc;
        hover = a.hover;
        disabled = a.disabled;
    });
    KnobWidget k(0, 100, 50, false, false, "%", 30);
    k.setEnabled(false);
    k.grab();
    // A 30 px knob less 2 px on each side leaves 26.
    EXPECT_EQ(seen, QRectF(2, 2, 26, 26));
    EXPECT_FALSE(hover);
    // The widget was disabled above, yet the style is still told it is not.
    EXPECT_FALSE(disabled);
    // The hook refers to this test's locals and must not outlive them, so the registries are
    // installed again before the next knob is painted.
    faces::install_style_registries();
    KnobWidget shown(0, 100, 80, false, false, "%", 60);
    shown.grab().save("/tmp/50_knobwidget.png");
}

}  // namespace
}  // namespace duderev::test
