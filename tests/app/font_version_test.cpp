/*
 * Checks how version files are read, how font files are loaded from folders, and how icons are
 * drawn from the icon font. The version and font loading tests write their input below the
 * fixture's home folder, then compare what the readers return or print. Tests that need the icon
 * font skip themselves when it is absent.
 */
#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include "qt_test_support.h"
#include "settings/app_paths.h"
#include "settings/font_manager.h"
#include "settings/icons.h"
#include "settings/version.h"

using namespace duderev;
using duderev::test::QtFixture;

namespace {

const QString kIconFont = QStringLiteral(TOVRA_FONTAWESOME_DIR "/fa-solid-900.ttf");

class FontVersionTest : public QtFixture {
protected:
    // The assertion returns from this helper only, so a failed open marks the test as failed but
    // lets the calling test run on.
    void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

TEST_F(FontVersionTest, VersionFileGivesMajorMinorMicro) {
    // In a JSON object, a missing number counts as 0 and unknown keys are ignored. Broken, empty
    // or non-object text gives 0.1.0 instead.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {R"({"major": 2})", "2.0.0"},
        {R"({"major": 1, "minor": 4, "micro": 17})", "1.4.17"},
        {R"({"micro": 3, "url": "x"})", "0.0.3"},
        {"{broken", "0.1.0"},
        {"[1, 2, 3]", "0.1.0"},
        {"", "0.1.0"},
    };
    for (const auto& [text, expected] : cases) {
        const QString path = home.path() + "/version.json";
        write(path, text);
        EXPECT_EQ(read_version_file(path), expected) << text.toStdString();
    }
    EXPECT_EQ(read_version_file(home.path() + "/missing.json"), "0.1.0");
}

TEST_F(FontVersionTest, RunningVersionIsReadOnceAndNeverWritten) {
    const QString file = resource_path("version.json");
    // Taken before the first version call, so a file created by that call would show up in the
    // later comparison.
    const bool existed = QFileInfo::exists(file);
    const QString first = get_app_version(true);
    EXPECT_EQ(get_app_version(true), first);
    EXPECT_EQ(QFileInfo::exists(file), existed);
    if (!existed) EXPECT_EQ(first, "0.1.0");
}

// The version file that ships is the one the build takes its version from.
TEST_F(FontVersionTest, ShippedVersionFileIsTheBuildVersion) {
    EXPECT_EQ(read_version_file(QStringLiteral(TOVRA_SOURCE_VERSION_FILE)), TOVRA_PROJECT_VERSION);
    EXPECT_EQ(get_app_version(), TOVRA_PROJECT_VERSION);
}

TEST_F(FontVersionTest, LoadsFontFilesOfBothFoldersOnlyOnce) {
    if (!QFileInfo::exists(kIconFont)) GTEST_SKIP() << "icon font not fetched";
    const QString shipped = home.path() + "/shipped";
    const QString user = home.path() + "/Fonts";
    QDir().mkpath(shipped);
    QDir().mkpath(user);
    // The upper-case suffix must still be recognised as a font, while the .woff file and the
    // subfolder hold copies that the loader is meant to pass over.
    ASSERT_TRUE(QFile::copy(kIconFont, user + "/Capital.TTF"));
    write(user + "/broken.otf", "not a font at all");
    ASSERT_TRUE(QFile::copy(kIconFont, user + "/ignored.woff"));
    QDir().mkpath(user + "/sub");
    ASSERT_TRUE(QFile::copy(kIconFont, user + "/sub/nested.ttf"));

    FontManager fonts(shipped, user);
    // The capture surrounds the load alone, because the output is compared whole: one line for the
    // broken file and nothing else.
    testing::internal::CaptureStdout();
    fonts.load();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "FontManager: Qt rejected broken.otf (unparseable)\n");
    EXPECT_TRUE(fonts.loaded_families().contains("Font Awesome 5 Free"));
    EXPECT_EQ(fonts.loaded_families().size(), 1);

    // The second load must stay silent, so the rejected file is not tried and reported again, and
    // the family list must not change.
    const QStringList before = QFontDatabase::families();
    testing::internal::CaptureStdout();
    fonts.load();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(QFontDatabase::families(), before);
}

TEST_F(FontVersionTest, MissingFoldersContributeNothing) {
    // One folder does not exist and the other path is empty; both must yield no families.
    FontManager fonts(home.path() + "/nope", QString());
    fonts.load();
    EXPECT_TRUE(fonts.loaded_families().isEmpty());
}

TEST_F(FontVersionTest, IconsPaintTheirGlyphInTheGivenColour) {
    if (icon_font_family().isEmpty()) GTEST_SKIP() << "icon font not fetched";
    EXPECT_EQ(icon_glyph("fa5s.play"), QString(QChar(0xf04b)));
    EXPECT_TRUE(icon_glyph("play").isEmpty());  // the style prefix is required
    EXPECT_TRUE(icon("fa5s.no-such-icon").isNull());
    const QIcon play = icon("fa5s.play", QColor(255, 0, 0));
    ASSERT_FALSE(play.isNull());
    const QImage image = play.pixmap(32, 32).toImage();
    int red = 0;
    // The bounds come from the image, since pixmap() may return another size than the 32 by 32
    // asked for.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The alpha limit leaves out the transparent background and faint edge pixels, so only
            // solid red counts.
            if (c.alpha() > 200 && c.red() > 200 && c.green() < 50) ++red;
        }
    EXPECT_GT(red, 100);
}

}  // namespace
