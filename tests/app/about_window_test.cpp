/*
 * Checks the About dialog from its size arithmetic up to the visible window. The geometry cases
 * call static functions and need no window, while the others build real dialogs, with or without a
 * parent that holds a canvas. With a canvas, the dialog takes its size from it and blurs it until
 * closed; without one it uses its largest size. The path resolver passed to the constructor
 * decides whether logo images are found.
 */
#include <QGraphicsBlurEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QtTest/QTest>

#include "qt_test_support.h"
#include "settings/about.h"
#include "settings/app_paths.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;

namespace {

class AboutWindowTest : public QtFixture {
protected:
    // A tool-like parent with a canvas child of the given size.
    QWidget* make_canvas(const QSize& size) {
        // 40 pixels larger than the canvas, which leaves a margin of 20 on each side.
        tool.resize(size + QSize(40, 40));
        auto* canvas = new QWidget(&tool);
        canvas->setObjectName("canvas");
        canvas->setGeometry(QRect(QPoint(20, 20), size));
        tool.show();
        return canvas;
    }
    // Owns the canvases made above, so a test that makes several must delete each one before the
    // next.
    QWidget tool;
};

TEST(AboutWindowGeometry, SizeFollowsTheCanvasWithinBounds) {
    struct Case {
        QSize canvas, dialog;
    };
    // Each side is the canvas side less 20, held within 380 to 450 wide and 540 to 620 high:
    // 420x600 gives 400x580, and 300x400 is raised to 380x540. An invalid or zero size gives the
    // maximum.
    for (const Case& c : {Case{{300, 400}, {380, 540}}, Case{{1600, 1000}, {450, 620}}, Case{{}, {450, 620}},
                          Case{{420, 600}, {400, 580}}, Case{{0, 0}, {450, 620}}})
        EXPECT_EQ(AboutWindow::dialog_size_for(c.canvas), c.dialog) << c.canvas.width() << "x" << c.canvas.height();

    const QRect screen(0, 0, 800, 600);
    struct Move {
        QRect in, out;
    };
    // A rectangle is moved, not resized: a bottom edge at 100 + 540 = 640 exceeds 600, so y
    // becomes 60, and a right edge at 600 + 380 = 980 puts x at 420.
    for (const Move& m : {Move{{100, 100, 380, 540}, {100, 60, 380, 540}}, Move{{-50, -20, 380, 540}, {0, 0, 380, 540}},
                          Move{{600, 300, 380, 200}, {420, 300, 380, 200}}, Move{{10, 10, 100, 100}, {10, 10, 100, 100}}})
        EXPECT_EQ(AboutWindow::keep_inside(m.in, screen), m.out);
}

TEST_F(AboutWindowTest, BlursTheCanvasWhileOpenHoweverItCloses) {
    enum class Closer { CloseButton, Escape, WindowSystem };
    for (Closer closer : {Closer::CloseButton, Closer::Escape, Closer::WindowSystem}) {
        QWidget* canvas = make_canvas({300, 400});
        AboutWindow about(resource_path, &tool);
        EXPECT_EQ(about.canvas(), canvas);
        auto* blur = qobject_cast<QGraphicsBlurEffect*>(canvas->graphicsEffect());
        // Stops the test here, since the next line dereferences the pointer.
        ASSERT_NE(blur, nullptr);
        EXPECT_EQ(blur->blurRadius(), 15);
        EXPECT_EQ(about.size(), QSize(380, 540));
        about.show();
        process_events();
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        EXPECT_TRUE(available.contains(about.frameGeometry())) << "outside the screen";

        switch (closer) {
            case Closer::CloseButton:
                QTest::mouseClick(about.findChild<QPushButton*>("aboutCloseBtn"), Qt::LeftButton);
                break;
            case Closer::Escape: QTest::keyClick(&about, Qt::Key_Escape); break;
            case Closer::WindowSystem: about.close(); break;
        }
        EXPECT_FALSE(about.isVisible());
        EXPECT_EQ(canvas->graphicsEffect(), nullptr);
        // The dialog is still alive here and is destroyed only at the end of the iteration, so its
        // destructor runs after the canvas has gone.
        delete canvas;
    }
}

TEST_F(AboutWindowTest, CreditsNameTheLibrariesOfThisBuild) {
    AboutWindow about(resource_path, nullptr);
    // Without a parent there is no canvas to measure, so the maximum size applies.
    EXPECT_EQ(about.size(), QSize(450, 620));
    const QString text = about.credits()->toPlainText();
    for (const char* present :
         {"Core Technologies & Acknowledgments", "Audio & Plugin Frameworks", "DSP & Mathematical Engines",
          "Networking", "UI & Graphics", "Qt 6", "RtAudio & RtMidi", "SDL2", "libsndfile", "libmpg123", "FFTW3",
          "Lua", "oscpack", "stb_vorbis", "libcurl", "Font Awesome 5 Free", "QtKeychain", "JSON for Modern C++",
          "CoinGecko"})
        EXPECT_TRUE(text.contains(present)) << present;
    // Names that must stay out of the credits; the match is case-sensitive and also finds them
    // inside longer words.
    for (const char* absent : {"ASIO", "iPlug2", "sol2", "PFFFT", "dr_wav", "dr_mp3", "oscpp", "Windows", "macOS"})
        EXPECT_FALSE(text.contains(absent)) << absent;
}

TEST_F(AboutWindowTest, LogosShowWhenPresentAndAWarningWhenNot) {
    {
        AboutWindow about(resource_path, nullptr);
        ASSERT_FALSE(about.logo_label()->pixmap().isNull());
        EXPECT_EQ(about.logo_label()->pixmap().size(), QSize(180, 180));
        EXPECT_NE(about.findChild<QLabel*>("aboutMakerLogo"), nullptr);
        about.show();
        process_events();
        // Also leaves a picture for viewing by eye, so the test needs a writable /tmp.
        EXPECT_TRUE(about.grab().save("/tmp/about_window.png"));
    }
    // This resolver points each resource at a path that does not exist. The main logo label then
    // remains and shows text, while the maker's label is not created at all.
    AboutWindow missing([](const QString& relative) { return "/nonexistent/" + relative; }, nullptr);
    EXPECT_TRUE(missing.logo_label()->pixmap().isNull());
    EXPECT_EQ(missing.logo_label()->text(), QString::fromUtf8("\U0001F30A Tovra Lorvi Logo Missing"));
    EXPECT_EQ(missing.findChild<QLabel*>("aboutMakerLogo"), nullptr);
}

}  // namespace
