// The knob, switch and LED style registries: their names and order, the
// once-per-name report of a missing style, the theme-following styles and the
// fixed colours, by pixels.
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "tools/generator_tovra_duderev/faces/button_styles.h"
#include "tools/generator_tovra_duderev/faces/knob_styles.h"
#include "tools/generator_tovra_duderev/faces/led_styles.h"
#include "tools/generator_tovra_duderev/faces/node_led.h"
#include "tools/generator_tovra_duderev/faces/node_toggles.h"
#include "tools/generator_tovra_duderev/faces/style_registries.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::test {
namespace {

namespace nc = node_constants;
namespace knob = faces::knob;
namespace button = faces::button;
namespace led = faces::led;

// Tests here change theme constants with nc::set and rebuild single palettes, so the fixture
// installs the registries before a test and rebuilds the palettes after it.
class FacesStylesTest : public QtFixture {
protected:
    void SetUp() override { faces::install_style_registries(); }
    void TearDown() override {
        // The base teardown goes first, so the palettes are rebuilt from the constants as it
        // leaves them; the other way round they would be built while the test's own values could
        // still be set.
        QtFixture::TearDown();
        faces::rebuild_style_palettes();
    }
};

// QImage leaves new pixels uninitialised, so the fill is what lets a test read alpha 0 as "nothing
// was painted here".
QImage blank(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

// Runs draw on a transparent w x h image with antialiasing on. The painter is ended before the
// image is returned, so callers compare and sample a finished picture.
template <typename F>
QImage render(int w, int h, F&& draw) {
    QImage img = blank(w, h);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    p.end();
    return img;
}

QColor rgb(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// Compares red, green and blue within tol but not alpha, so a half-transparent pixel of the right
// colour passes; tests that care about coverage check alpha separately.
void expect_rgb(const QColor& c, int r, int g, int b, int tol = 2) {
    EXPECT_NEAR(c.red(), r, tol);
    EXPECT_NEAR(c.green(), g, tol);
    EXPECT_NEAR(c.blue(), b, tol);
}

// Takes its list by value, so the caller keeps registry order. The missing-style report lists
// names sorted, while the registries keep them in their own order.
QStringList sorted(QStringList names) {
    names.sort(Qt::CaseSensitive);
    return names;
}

TEST_F(FacesStylesTest, RegistriesHoldTheirNamesInOrder) {
    const QStringList k = knob::style_names();
    // ASSERT rather than EXPECT, because a shorter list would make the indexing below run out of
    // range. The positions fit 9 + 1 + 3 * 9 = 37, with the second TL Standard run starting at 10
    // + 9 = 19.
    ASSERT_EQ(k.size(), 37);
    EXPECT_EQ(k.first(), "Default Green");
    EXPECT_EQ(k[8], "Default Purple");
    EXPECT_EQ(k[9], "Zelk Green");
    EXPECT_EQ(k[10], "TL Standard 1 Green");
    EXPECT_EQ(k[19], "TL Standard 2 Green");
    EXPECT_EQ(k.last(), "TL Standard 3 Purple");

    const QStringList b = button::style_names();
    // Seven runs of nine make 63: index 53 ends the sixth run and 54 starts the seventh. That last
    // run opens with Black and has Green third, unlike the runs that open with Green.
    ASSERT_EQ(b.size(), 63);
    EXPECT_EQ(b[0], "Default Green");
    EXPECT_EQ(b[9], "Ilvane 1 Green");
    EXPECT_EQ(b[18], "Basic 1 Green");
    EXPECT_EQ(b[27], "Basic 2 Green");
    EXPECT_EQ(b[53], "Basic 4 Purple");
    EXPECT_EQ(b[54], "TLZ Black");
    EXPECT_EQ(b[56], "TLZ Green");
    EXPECT_EQ(b.last(), "TLZ Purple");
    // removeDuplicates changes the list it is called on and returns how many entries it dropped,
    // hence the temporary copy and the expected 0.
    EXPECT_EQ(QStringList(b).removeDuplicates(), 0);

    const QStringList l = led::style_names();
    EXPECT_EQ(l, QStringList({"Default Green", "Default Blue", "Default Pink", "Default Red", "Default Black",
                              "Default White", "Default Purple", "Default Yellow", "Default Orange"}));
}

TEST_F(FacesStylesTest, MissingNamesAreReportedOncePerNameOnStandardError) {
    // One row per family: tag and key are the words its report uses, names feeds the list of
    // available styles, and paint hides the different paint_for_style signatures behind one call.
    struct Case {
        const char* tag;
        const char* key;
        QStringList names;
        std::function<void(QPainter&, const QString&)> paint;
    };
    const Case cases[] = {
        {"knob", "KNOB_STYLE", knob::style_names(),
         [](QPainter& p, const QString& s) { knob::paint_for_style(s, p, QRectF(0, 0, 32, 32), 0.5, false, 0.5, 0, 1); }},
        {"button", "BUTTON_STYLE", button::style_names(),
         [](QPainter& p, const QString& s) { button::paint_for_style(s, p, QRectF(0, 0, 32, 32), true); }},
        {"led", "LED_STYLE", led::style_names(),
         [](QPainter& p, const QString& s) { led::paint_for_style(s, p, QRectF(6, 6, 20, 20), true); }},
    };
    for (const Case& c : cases) {
        const QString missing = QStringLiteral("Missing %1").arg(c.tag);
        QImage fallback_img, missing_img;
        // Capture starts before the valid style is painted too, so the exact comparison below also
        // proves that a known name reports nothing.
        testing::internal::CaptureStderr();
        fallback_img = render(32, 32, [&](QPainter& p) { c.paint(p, "Default Green"); });
        missing_img = render(32, 32, [&](QPainter& p) { c.paint(p, missing); });
        // The second paint of the same missing name must add no line; its picture is not needed.
        render(32, 32, [&](QPainter& p) { c.paint(p, missing); });
        // Differs from a real name by case alone and is expected to be reported, which pins the
        // lookup as case-sensitive.
        render(32, 32, [&](QPainter& p) { c.paint(p, "default green"); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(missing_img, fallback_img) << c.tag;
        // The multi-argument arg() fills its placeholders in one pass, so a percent sign inside an
        // inserted name is not taken for another placeholder.
        const QString expected =
            QStringLiteral("[%1] Unknown %2='%3'; falling back to 'Default Green'. Available: %4\n")
                .arg(c.tag, c.key, missing, sorted(c.names).join(", ")) +
            QStringLiteral("[%1] Unknown %2='default green'; falling back to 'Default Green'. Available: %3\n")
                .arg(c.tag, c.key, sorted(c.names).join(", "));
        EXPECT_EQ(QString::fromStdString(err), expected) << c.tag;
    }
}

TEST_F(FacesStylesTest, ButtonControlReportsABadToggleStyleAsButtonStyle) {
    // The bad name is put in TOGGLE_STYLE, yet the report is expected to speak of BUTTON_STYLE,
    // because the control paints through the button registry.
    nc::set("TOGGLE_STYLE", "Basic 9 Green");
    faces::NodeButton b("B", 1.0, 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) render(64, 70, [&](QPainter& p) { b.paint(&p, nullptr); });
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with"; the list of names that follows is left unchecked.
    EXPECT_EQ(err.rfind("[button] Unknown BUTTON_STYLE='Basic 9 Green'; falling back to 'Default Green'.", 0), 0u)
        << err;
    // A report ends in one newline, so a count of 1 after three paints shows that the later two
    // stayed silent.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(FacesStylesTest, DefaultGreenLedFollowsTheThemeAndBlueKeepsItsColour) {
    // The disc has its centre at (32, 34) and radius 10, spanning y 24 to 44. With the 4 px halo
    // it spans 20 to 48, so samples at 21 and 47 hit the halo while 19 and 49 lie outside.
    const QRectF square(22, 24, 20, 20);
    auto lit = [&](const QString& style) {
        return render(64, 70, [&](QPainter& p) { led::paint_for_style(style, p, square, true); });
    };
    const QColor sel = nc::color("COLOR_SELECTION");
    QImage img = lit("Default Green");
    expect_rgb(rgb(img, 32, 34), sel.red(), sel.green(), sel.blue());
    // The halo reaches 4 px beyond the disc at alpha 50 and no further.
    const QColor halo = rgb(img, 32, 21);
    EXPECT_NEAR(halo.alpha(), 50, 6);
    // A colour blended at alpha 50 keeps about 50 steps per channel, roughly 255 / 50 = 5 levels
    // each, so the tolerance is wider than the default 2.
    expect_rgb(halo, sel.red(), sel.green(), sel.blue(), 6);
    EXPECT_EQ(rgb(img, 32, 19).alpha(), 0);
    EXPECT_EQ(rgb(img, 32, 49).alpha(), 0);
    EXPECT_GT(rgb(img, 32, 47).alpha(), 30);

    QImage dark = render(64, 70, [&](QPainter& p) { led::paint_for_style("Default Green", p, square, false); });
    const QColor bg = nc::color("COLOR_BG_DARK");
    expect_rgb(rgb(dark, 32, 34), bg.red(), bg.green(), bg.blue());
    // This point is 12 px above the centre, inside the band the lit halo covers, so alpha 0 shows
    // that an unlit LED has no halo.
    EXPECT_EQ(rgb(dark, 32, 22).alpha(), 0);

    nc::set("COLOR_SELECTION", "#ffff00ff");  // ARGB
    nc::set("COLOR_BG_DARK", "#ff102030");
    // Both constants are set before the rebuild and the painting after it. Default Green then
    // takes the new selection colour; Default Blue keeps its lit colour, but its unlit disc still
    // follows the theme background.
    led::rebuild_palette();
    expect_rgb(rgb(lit("Default Green"), 32, 34), 255, 0, 255);
    expect_rgb(rgb(lit("Default Blue"), 32, 34), 0, 243, 255);
    dark = render(64, 70, [&](QPainter& p) { led::paint_for_style("Default Blue", p, square, false); });
    expect_rgb(rgb(dark, 32, 34), 0x10, 0x20, 0x30);
}

TEST_F(FacesStylesTest, LedControlPaintsItsDiscAtTheRegistrySquare) {
    faces::NodeLED l("Link", 0);
    l.update_value_external(1.0);
    // The style changes after the control was built and given its value, so the red disc also
    // shows that a later change of LED_STYLE reaches an existing control.
    nc::set("LED_STYLE", "Default Red");
    QImage img = render(64, 70, [&](QPainter& p) { l.paint(&p, nullptr); });
    expect_rgb(rgb(img, 32, 34), 255, 0, 0);
}

TEST_F(FacesStylesTest, KnobStylesPaintTheirArcColours) {
    // v is the travel from 0 to 1. For a bipolar knob the matching value in -1 to 1 is passed as
    // well: v = 0.75 gives 0.75 * 2 - 1 = 0.5.
    auto paint = [](const QString& style, double v, bool bipolar = false) {
        return render(64, 64, [&](QPainter& p) {
            knob::paint_for_style(style, p, QRectF(0, 0, 64, 64), v, bipolar, bipolar ? v * 2 - 1 : v,
                                  bipolar ? -1 : 0, 1);
        });
    };
    const QColor sel = nc::color("COLOR_SELECTION");
    // At full travel the arc passes the top centre (32, 0).
    expect_rgb(rgb(paint("Default Green", 1.0), 32, 0), sel.red(), sel.green(), sel.blue(), 10);
    expect_rgb(rgb(paint("Default Red", 1.0), 32, 0), 255, 0, 0, 10);
    // At zero the top shows the theme's track colour instead.
    const QColor track = nc::color("COLOR_UI_DARK");
    expect_rgb(rgb(paint("Default Red", 0.0), 32, 0), track.red(), track.green(), track.blue(), 10);

    // The brand knob fills its disc from the bottom up.
    const QImage half = paint("Zelk Green", 0.5);
    // At half travel the fill's surface is at mid-height, y 32, so y 40 is filled and y 24 is not;
    // full travel fills y 24 too.
    expect_rgb(rgb(half, 32, 40), 0, 255, 102, 4);
    EXPECT_NE(rgb(half, 32, 24).rgb(), QColor(0, 255, 102).rgb());
    const QImage empty = paint("Zelk Green", 0.0);
    EXPECT_NE(rgb(empty, 32, 40).rgb(), QColor(0, 255, 102).rgb());
    expect_rgb(rgb(paint("Zelk Green", 1.0), 32, 24), 0, 255, 102, 4);

    // Standard 2 bipolar: a value arc up to the pointer and a rim dot 26
    // units out; Standard 1 has neither.
    const QImage s2 = paint("TL Standard 2 Green", 0.75, true);
    const QImage s1 = paint("TL Standard 1 Green", 0.75, true);
    // Pointer at 0.75: 67.5 degrees clockwise from twelve o'clock.
    const double a = 67.5 * 3.14159265358979 / 180.0;
    // With sin 0.924 and cos 0.383 the point is about (56.02, 22.05), and truncation picks the
    // pixel that contains it, (56, 22).
    const int dot_x = int(32 + 26 * std::sin(a)), dot_y = int(32 - 26 * std::cos(a));
    expect_rgb(rgb(s2, dot_x, dot_y), 11, 255, 109, 10);
    // The value arc's green has red 11, so a high red here rules out both the arc and the dot.
    EXPECT_GT(rgb(s1, dot_x, dot_y).red(), 200);  // only the white track
    // The track's top opening: shape 2 leaves 40 degrees, shape 1 32.
    // At the middle (no value arc) 11 degrees left of the top lies in shape
    // 2's opening, and under shape 1's track end with its round cap.
    const QImage m2 = paint("TL Standard 2 Green", 0.5, true);
    const QImage m1 = paint("TL Standard 1 Green", 0.5, true);
    const double g = 11 * 3.14159265358979 / 180.0;
    // Gives pixel (27, 6). The half openings are 20 and 16 degrees, so shape 1's track ends 5
    // degrees short of this point, about 2.3 units at radius 26, which its cap has to bridge.
    const int gx = int(std::lround(32 - 26 * std::sin(g))), gy = int(std::lround(32 - 26 * std::cos(g)));
    EXPECT_LT(rgb(m2, gx, gy).alpha(), 10);
    EXPECT_GT(rgb(m1, gx, gy).alpha(), 30);
    // Shapes 1 and 3 paint alike but for their own green.
    EXPECT_EQ(paint("TL Standard 1 Red", 0.3), paint("TL Standard 3 Red", 0.3));
    EXPECT_NE(paint("TL Standard 1 Green", 0.3), paint("TL Standard 3 Green", 0.3));
}

TEST_F(FacesStylesTest, BipolarDefaultKnobAtItsMiddleShowsATick) {
    const QImage img = render(64, 64, [](QPainter& p) {
        knob::paint_for_style("Default Red", p, QRectF(0, 0, 64, 64), 0.5, true, 0.0, -1, 1);
    });
    // The value is 0 in a range of -1 to 1, so an arc from the middle would have no length and the
    // red must come from the tick. The wide tolerance leaves room for antialiasing.
    expect_rgb(rgb(img, 32, 0), 255, 0, 0, 40);
    const QImage zelk = render(64, 64, [](QPainter& p) {
        knob::paint_for_style("Zelk Green", p, QRectF(0, 0, 64, 64), 0.5, true, 0.0, -1, 1);
    });
    EXPECT_NE(rgb(zelk, 24, 32).rgb(), QColor(0, 255, 102).rgb());
}

TEST_F(FacesStylesTest, SwitchStylesPaintTheirColours) {
    auto paint = [](const QString& style, bool on) {
        return render(64, 64, [&](QPainter& p) { button::paint_for_style(style, p, QRectF(0, 0, 64, 64), on); });
    };
    const QColor sel = nc::color("COLOR_SELECTION");
    // Pill 64 x 32 at y 16; the handle moves right when on, so (12, 32) is pill fill.
    expect_rgb(rgb(paint("Default Green", true), 12, 32), sel.red(), sel.green(), sel.blue());
    expect_rgb(rgb(paint("Default Red", true), 12, 32), 255, 0, 0);
    const QColor off = nc::color("COLOR_UI_DARK");
    // Off puts the handle on the left, so the fill is sampled on the mirrored side, at x = 64 - 12
    // = 52.
    expect_rgb(rgb(paint("Default Red", false), 52, 32), off.red(), off.green(), off.blue());
    expect_rgb(rgb(paint("Ilvane 1 Green", true), 12, 32), 0, 255, 102);
    // Basic 1: the ring of diameter 50 passes (32, 7).
    expect_rgb(rgb(paint("Basic 1 Green", true), 32, 7), 11, 255, 109);
    // TLZ Red lit: the LED centre.
    const QImage tlz = paint("TLZ Red", true);
    EXPECT_GT(rgb(tlz, 32, 32).red(), 240);
    EXPECT_LT(rgb(tlz, 32, 32).green(), 10);
    EXPECT_NE(paint("TLZ Red", false), tlz);
    // Basic 3 off shows the faint dot in its top gap; Basic 2 off does not.
    EXPECT_GT(rgb(paint("Basic 3 Green", false), 32, 6).red(), 240);
    expect_rgb(rgb(paint("Basic 3 Green", true), 32, 6), 11, 255, 109, 4);
    EXPECT_GT(rgb(paint("Basic 2 Green", false), 32, 6).red(), 240);  // the ring, no dot

    nc::set("COLOR_SELECTION", "#ffff00ff");  // ARGB
    // After the rebuild Default Green must show the new selection colour, while Ilvane 1 Green
    // keeps the fixed green it had before.
    button::rebuild_palette();
    expect_rgb(rgb(paint("Default Green", true), 12, 32), 255, 0, 255);
    expect_rgb(rgb(paint("Ilvane 1 Green", true), 12, 32), 0, 255, 102);
}

// One sheet per family, saved for a look by eye.
TEST_F(FacesStylesTest, SheetsPerFamily) {
    const int cell = 40;
    auto sheet = [&](const QStringList& names, auto&& draw, const char* file) {
        // Rounds up to whole rows: 37 names give (37 + 8) / 9 = 5. The image is two cells high per
        // row, as a style's two states are stacked.
        const int cols = 9, rows = (int(names.size()) + cols - 1) / cols;
        QImage img(cols * cell, rows * cell * 2, QImage::Format_ARGB32);
        img.fill(nc::color("COLOR_BG_MID"));
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < names.size(); ++i)
            for (int state = 0; state < 2; ++state) {
                const QRectF r((i % cols) * cell + 4, ((i / cols) * 2 + state) * cell + 4, 32, 32);
                draw(p, names[i], r, state == 1);
            }
        p.end();
        // The sheet test checks nothing but that the file could be written, so it needs a writable
        // /tmp; the pixels are left to the viewer.
        EXPECT_TRUE(img.save(QString("/tmp/49_%1.png").arg(file)));
    };
    sheet(knob::style_names(),
          [](QPainter& p, const QString& n, const QRectF& r, bool bi) {
              // For knobs the second state means bipolar, not on: travel 0.7 becomes the value 0.7
              // * 2 - 1 = 0.4.
              knob::paint_for_style(n, p, r, 0.7, bi, bi ? 0.4 : 0.7, bi ? -1 : 0, 1);
          },
          "knobs");
    sheet(button::style_names(),
          [](QPainter& p, const QString& n, const QRectF& r, bool on) { button::paint_for_style(n, p, r, on); },
          "switches");
    sheet(led::style_names(),
          [](QPainter& p, const QString& n, const QRectF& r, bool on) {
              // Shrinks the face to the 20 px square the other LED tests use, leaving room inside
              // the cell for the 4 px halo.
              led::paint_for_style(n, p, r.adjusted(6, 6, -6, -6), on);
          },
          "leds");
}

}  // namespace
}  // namespace duderev::test
