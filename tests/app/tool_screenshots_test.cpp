// Screenshots of the canvas: file names, the rendered size with its margin
// and cap (read back with ImageMagick's identify), and the failure and skip
// paths.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

using namespace duderev;
using namespace duderev::test;
using nodes::ModuleNode;

namespace {

// Checks the tool's canvas screenshots from the requested name down to the pixels on disk. The
// tests go through `_capture_canvas_png`, whose Json answer is compared with what really lies in
// `screenshots_dir`, while the naming rules are tried on `_screenshot_stem` alone. Tests that need
// a picture first lay out two modules with `content_of`, so that the size of the content is known
// exactly and the expected image size can be worked out by hand. Each test gets its own context
// bundle and tool.
class ToolScreenshotsTest : public QtFixture {
protected:
    void SetUp() override {
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        // Grid 0 is the off setting; `content_of` places a module at fractional positions and then
        // checks the span to 1e-6, which a snapped position would miss.
        tool->canvas->set_grid(0);
    }
    void TearDown() override {
        // The tool was built on a raw pointer to the bundle's context, so it has to be destroyed
        // before the bundle.
        tool.reset();
        bundle.reset();
        QtFixture::TearDown();
    }
    // Two modules whose visible faces span exactly `w` × `h` scene units.
    void content_of(double w, double h) {
        tool->canvas->clear_canvas();
        ModuleNode* a = tool->canvas->add_node("VCA", 10000, 10000);
        ModuleNode* b = tool->canvas->add_node("VCA", 10000, 10000);
        ASSERT_TRUE(a && b);
        const QRectF ra = a->visible_face_scene_rect();
        const QRectF rb = b->visible_face_scene_rect();
        // Both modules start at the same place, so b is shifted until its right and bottom edges
        // lie w and h from a's left and top. For a face 100 wide and w = 1000 the shift is 900. w
        // and h must be no smaller than one face: b would otherwise move left or up past a, and
        // the checks below would fail.
        b->setPos(b->pos() + QPointF(ra.left() + w - rb.right(), ra.top() + h - rb.bottom()));
        const auto [bounds, count] = tool->canvas->visible_content_bounds();
        ASSERT_TRUE(bounds.has_value());
        ASSERT_NEAR(bounds->width(), w, 1e-6);
        ASSERT_NEAR(bounds->height(), h, 1e-6);
    }
    // Reads the size from the file with an outside program, independent of Qt. It needs `identify`
    // on the PATH; without it the output is empty and the comparison fails.
    static QString identify(const QString& path) {
        QProcess p;
        p.start("identify", {"-format", "%w x %h", path});
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
};

TEST_F(ToolScreenshotsTest, FileStems) {
    // The folder part, the trailing blank and the extension in either case are dropped, and the
    // colon becomes an underscore.
    EXPECT_EQ(tool->_screenshot_stem("../x/My:Shot.PNG "), "My_Shot");
    // Each of the seven forbidden characters becomes one underscore. The backslash is replaced as
    // well, not taken as a folder separator.
    EXPECT_EQ(tool->_screenshot_stem("a<b>c\"d|e?f*g\\h"), "a_b_c_d_e_f_g_h");
    EXPECT_EQ(tool->_screenshot_stem("  Night.. "), "Night");
    // Nothing is left once dots and blanks are stripped, so the stem falls back to "Screenshot"
    // and a time stamp; the 20 is the start of the year.
    EXPECT_TRUE(tool->_screenshot_stem(" ... ").startsWith("Screenshot 20"));
    const QRegularExpression stamp("^Untitled \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d-\\d\\d$");
    EXPECT_TRUE(stamp.match(tool->_screenshot_stem()).hasMatch()) << tool->_screenshot_stem().toStdString();
    EXPECT_TRUE(stamp.match(tool->_screenshot_stem("   ")).hasMatch());
    tool->_current_file_path = QDir(home.path()).filePath("Song.json");
    // A name that is not a string counts as no name, and with a patch file set its base name takes
    // the place of "Untitled".
    EXPECT_TRUE(tool->_screenshot_stem(42).startsWith("Song 20"));
}

// The margin is a share of the longer side, added on all four sides: 1000 x 500 at 0.08 gains 80
// per side, giving 1160 x 660. Then the longer side is capped: 10000 x 1000 grows to 11600 x 2600
// and shrinks by 4096 / 11600 to 4096 x 918. In the last case the margin of 1 gives 3000 x 2500,
// which the cap of 64 turns into 64 x 53.
TEST_F(ToolScreenshotsTest, SizeFollowsTheMarginAndTheCap) {
    const struct {
        double w, h;
        Json margin, longest;
        const char* size;
    } cases[] = {
        {1000, 500, 0.08, 4096, "1160 x 660"},
        {10000, 1000, 0.08, 4096, "4096 x 918"},
        {1000, 500, "wide", nullptr, "1160 x 660"},  // not numbers: the defaults
        {1000, 500, 0.0, 4096, "1000 x 500"},
        {1000, 500, 5.0, 10, "64 x 53"},  // margin clamped to 1; the cap at least 64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        content_of(c.w, c.h);
        const Json result = tool->_capture_canvas_png("shot", c.margin, c.longest);
        ASSERT_TRUE(result.value("ok", false)) << result.dump();
        const QString path = QString::fromStdString(result["path"].get<std::string>());
        EXPECT_EQ(identify(path), c.size);
        // The size reported in the answer must agree with the one measured in the file.
        EXPECT_EQ(QString("%1 x %2").arg(result["width"].get<int>()).arg(result["height"].get<int>()), c.size);
    }
}

TEST_F(ToolScreenshotsTest, SavedUnderItsCleanedNameAndListed) {
    content_of(400, 300);
    const Json result = tool->_capture_canvas_png("../x/My:Shot.PNG ");
    ASSERT_TRUE(result.value("ok", false)) << result.dump();
    const QString expected = QDir(tool->screenshots_dir).filePath("My_Shot.png");
    EXPECT_EQ(result["path"], expected.toStdString());
    EXPECT_EQ(result["file"], "My_Shot.png");
    EXPECT_TRUE(QFileInfo::exists(expected));
    EXPECT_FALSE(QFileInfo::exists(QDir(home.path()).filePath("x")));

    // skip-if-exists leaves the file as it is.
    const QDateTime written = QFileInfo(expected).lastModified();
    // Cutting the file to 10 bytes makes a rewrite visible, since a new picture would change the
    // size.
    QFile(expected).resize(10);
    const Json skipped = tool->_capture_canvas_png("My_Shot", 0.08, 4096, true);
    EXPECT_EQ(skipped, (Json{{"ok", true}, {"skipped", true}, {"existed", true},
                             {"path", expected.toStdString()}, {"file", "My_Shot.png"}}));
    EXPECT_EQ(QFileInfo(expected).size(), 10);
    (void)written;

    tool->_capture_canvas_png("Another");
    // A file that is not a picture must not show up in the list or in the count.
    QFile(QDir(tool->screenshots_dir).filePath("notes.txt")).open(QIODevice::WriteOnly);
    EXPECT_EQ(tool->_list_screenshots(),
              (Json{{"ok", true}, {"screenshots", Json::array({"Another", "My_Shot"})}, {"count", 2}}));
}

TEST_F(ToolScreenshotsTest, AnEmptySceneWritesNothing) {
    tool->canvas->clear_canvas();
    EXPECT_EQ(tool->_capture_canvas_png("empty"),
              (Json{{"error", "nothing on the canvas to capture (the scene is empty)"}}));
    EXPECT_TRUE(QDir(tool->screenshots_dir).entryList(QDir::Files).isEmpty());
    // With the folder itself gone, listing still succeeds with an empty array instead of an error.
    QDir(tool->screenshots_dir).removeRecursively();
    EXPECT_EQ(tool->_list_screenshots(), (Json{{"ok", true}, {"screenshots", Json::array()}, {"count", 0}}));
}

}  // namespace
