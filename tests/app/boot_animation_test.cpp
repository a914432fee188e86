/*
 * Runs the boot animation overlay against sprite sheets that are absent, broken, shipped or
 * painted on the spot, and checks loading, playback, removal and mouse handling. Sheet path, frame
 * count, frame size and speed reach the overlay through the global node constants, so a test sets
 * them before it constructs one. Errors are read back from the log that the fixture hands over in
 * the ToolContext. An overlay that has played through, or has nothing to play, emits
 * animation_finished once and then deletes itself, so the tests that wait for this hold it in a
 * QPointer.
 */
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "qt_test_support.h"
#include "settings/loading.h"
#include "settings/logger.h"
#include "tools/tool_context.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::wait_until;
namespace nc = duderev::node_constants;

namespace {

// Stands in for the widget under the overlay. QWidget passes a double click on to mousePressEvent
// by default, so a leaked double click is counted too.
class ClickCounter : public QWidget {
public:
    using QWidget::QWidget;
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        event->accept();
    }
};

class BootAnimationTest : public QtFixture {
protected:
    void SetUp() override {
        log = std::make_unique<LogManager>(&view, home.path() + "/test.log");
        context = std::make_unique<ToolContext>(nullptr, home.path(), home.path() + "/s.json", nullptr, log.get(),
                                                [](bool, const QString&) {}, [](std::exception_ptr, const QString&) {});
        parent.resize(400, 400);
    }
    void TearDown() override {
        // The allocation limit belongs to the whole process, so a test that lowers it would
        // otherwise affect the ones after it.
        QImageReader::setAllocationLimit(saved_limit);
        QtFixture::TearDown();
    }
    QStringList error_lines() {
        // Work put off to the event loop has to run before the log is read.
        process_events();
        return log->tail(100, {"ERROR"});
    }

    // A sheet of `frames` frames of `side` pixels, frame i filled with colours[i].
    QString write_sheet(int frames, int side) {
        // The frames stand one below the other: with a side of 64, frame 2 covers rows 128 to 191.
        QImage sheet(side, side * frames, QImage::Format_RGB32);
        QPainter p(&sheet);
        for (int i = 0; i < frames; ++i) {
            // Hue moves on by 47 degrees per frame, so neighbours are easy to tell apart. The list
            // only grows, so index and frame agree for the first sheet of a test.
            colours.push_back(QColor::fromHsv((i * 47) % 360, 200, 100 + (i * 23) % 155));
            p.fillRect(QRect(0, i * side, side, side), colours.back());
        }
        p.end();
        const QString path = dir.path() + "/sheet.png";
        EXPECT_TRUE(sheet.save(path));
        return path;
    }

    // Members are destroyed in reverse order: the context goes before the log it points to, and
    // the log before its view.
    QPlainTextEdit view;
    std::unique_ptr<LogManager> log;
    std::unique_ptr<ToolContext> context;
    QWidget parent;
    QTemporaryDir dir;
    std::vector<QColor> colours;
    const int saved_limit = QImageReader::allocationLimit();
};

TEST_F(BootAnimationTest, AMissingOrBrokenSheetLogsOnceAndFinishesOnTheNextTurn) {
    QFile broken(dir.path() + "/broken.png");
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a png at all");
    broken.close();
    struct Case {
        QString sheet;      // empty: the shipped path
        QString expected;   // the path the ERROR line names
    };
    const std::vector<Case> cases = {
        {dir.path() + "/absent.png", dir.path() + "/absent.png"},
        {broken.fileName(), broken.fileName()},
    };
    for (const Case& c : cases) {
        // The constants are global, so the path set by the previous case has to be cleared.
        nc::reset_all();
        if (!c.sheet.isEmpty()) nc::set("LOAD_ANIM_PNG", c.sheet.toStdString());
        log->clear();
        int finished = 0;
        QPointer<BootAnimationOverlay> overlay = new BootAnimationOverlay(context.get(), &parent);
        QObject::connect(overlay, &BootAnimationOverlay::animation_finished, [&finished] { ++finished; });
        EXPECT_FALSE(overlay->has_sheet());
        // The signal must wait for the event loop. Emitted from the constructor, it would come
        // before anyone could connect to it.
        EXPECT_EQ(finished, 0);
        EXPECT_FALSE(overlay->timer()->isActive());
        process_events();
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(overlay.isNull());
        const QStringList errors = error_lines();
        ASSERT_EQ(errors.size(), 1) << c.expected.toStdString();
        EXPECT_TRUE(errors[0].endsWith("Failed to load boot animation at: " + c.expected)) << errors[0].toStdString();
    }
}

TEST_F(BootAnimationTest, TheShippedSheetLoadsWithEveryFrame) {
    nc::reset_all();
    log->clear();
    QPointer<BootAnimationOverlay> overlay = new BootAnimationOverlay(context.get(), &parent);
    EXPECT_TRUE(overlay->has_sheet());
    EXPECT_TRUE(error_lines().isEmpty());
    // The sheet is larger than Qt's default allocation limit.
    const QSize sheet = QImageReader(context->resource_path("assets/images/loading_anim.png")).size();
    EXPECT_EQ(sheet, QSize(833, 833 * 60));
    // The limit is given in MiB, hence the shift by 20. Decoded at 4 bytes a pixel, the sheet
    // needs 833 * 49980 * 4 = 166,533,360 bytes, nearly 159 MiB.
    EXPECT_GT(qint64(sheet.width()) * sheet.height() * 4, qint64(QImageReader::allocationLimit()) << 20);
    delete overlay;
}

TEST_F(BootAnimationTest, ASheetAboveTheImageAllocationLimitStillLoadsAndTheLimitComesBack) {
    const int frames = 6, side = 300;  // about 2 MiB decoded
    nc::set("BOOT_ANIM_FRAMES", frames);
    nc::set("BOOT_ANIM_FRAME_W", side);
    nc::set("BOOT_ANIM_FRAME_H", side);
    const QString path = write_sheet(frames, side);
    nc::set("LOAD_ANIM_PNG", path.toStdString());
    // One MiB is below the 300 * 1800 * 4 = 2,160,000 bytes of this sheet. The plain read that
    // follows proves that the limit really bites.
    QImageReader::setAllocationLimit(1);
    ASSERT_TRUE(QImage(path).isNull()) << "the limit should refuse the plain read";

    QPointer<BootAnimationOverlay> overlay = new BootAnimationOverlay(context.get(), &parent);
    // The value to come back is the one found before loading, here 1, not Qt's default.
    EXPECT_EQ(QImageReader::allocationLimit(), 1);
    ASSERT_TRUE(overlay->has_sheet());
    EXPECT_EQ(overlay->sheet().size(), QSize(side, side * frames));
    EXPECT_EQ(overlay->size(), QSize(side, side));
    EXPECT_EQ(overlay->timer()->interval(), 16);
    EXPECT_TRUE(error_lines().isEmpty());
    delete overlay.data();
}

TEST_F(BootAnimationTest, PlaysEachFrameScaledIntoTheWidgetThenFinishesOnce) {
    const int frames = 8, side = 64;
    nc::set("BOOT_ANIM_FRAMES", frames);
    nc::set("BOOT_ANIM_FRAME_W", side);
    nc::set("BOOT_ANIM_FRAME_H", side);
    nc::set("BOOT_ANIM_FPS", 20);
    nc::set("LOAD_ANIM_PNG", write_sheet(frames, side).toStdString());

    int finished = 0;
    QPointer<BootAnimationOverlay> overlay = new BootAnimationOverlay(context.get(), &parent);
    QObject::connect(overlay, &BootAnimationOverlay::animation_finished, [&finished] { ++finished; });
    // 1000 ms / 20 frames a second = 50 ms.
    EXPECT_EQ(overlay->timer()->interval(), 50);
    overlay->resize(32, 32);  // drawn scaled down into the whole widget
    overlay->show();
    std::set<int> frames_seen;
    // The overlay can vanish during qWait, so the pointer is tested before each round.
    while (overlay && finished == 0) {
        // Frame number and picture are taken without a return to the event loop, so both belong to
        // the same frame.
        const int k = overlay->current_frame();
        const QImage shot = overlay->grab().toImage();
        ASSERT_LT(k, frames);
        EXPECT_EQ(shot.pixelColor(16, 16).rgb(), colours[k].rgb()) << "frame " << k;
        EXPECT_EQ(shot.pixelColor(1, 30).rgb(), colours[k].rgb()) << "frame " << k;
        frames_seen.insert(k);
        QTest::qWait(5);
    }
    ASSERT_TRUE(wait_until([&] { return overlay.isNull(); }));
    EXPECT_EQ(finished, 1);
    // A slow machine may skip frames between two samples, so half of them is enough.
    EXPECT_GE(frames_seen.size(), size_t(frames / 2));
}

TEST_F(BootAnimationTest, ClicksDoNotReachTheWidgetsBeneath) {
    nc::set("BOOT_ANIM_FRAMES", 2);
    nc::set("BOOT_ANIM_FRAME_W", 16);
    nc::set("BOOT_ANIM_FRAME_H", 16);
    nc::set("LOAD_ANIM_PNG", write_sheet(2, 16).toStdString());
    ClickCounter canvas(&parent);
    canvas.resize(400, 400);
    // The counter is the overlay's parent because Qt hands an ignored mouse event on to the parent
    // widget.
    auto* overlay = new BootAnimationOverlay(context.get(), &canvas);
    overlay->resize(400, 400);
    parent.show();
    QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseDClick(overlay, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(canvas.presses, 0);
    delete overlay;
    // The same click with the overlay gone shows that the counter would have noticed a leak.
    QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(100, 100));
    EXPECT_EQ(canvas.presses, 1);
}

}  // namespace
