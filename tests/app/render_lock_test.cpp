// The offline-render lock: entering and leaving, the cooldown, the forced
// exit, and the card that keeps input away from the window.
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include "qt_test_support.h"
#include "settings/logger.h"
#include "settings/render.h"
#include "tools/tool_context.h"

namespace duderev {
namespace {

using test::process_events;
using test::QtFixture;

// The manager under test cools down for this long instead of the full second,
// so the cases wait in fractions of it.
constexpr int kCooldown = 150;

// Plays the host the lock manager works on. Its answers come straight from public fields, so a
// case sets playing, daw_mode or reclamation_on before a transition and reads the flag and the
// pass count back afterwards.
class LockTool : public RenderLockHost {
public:
    explicit LockTool(ToolContext* ctx) : ctx_(ctx) { window.resize(800, 600); }

    ToolContext* host_context() const override { return ctx_; }
    // The interface getter is const but must hand out a mutable pointer, because the manager
    // changes what it gets; ui_tick_timer() casts for the same reason, as the lock stops and
    // restarts that timer.
    QWidget* host_window() const override { return const_cast<QWidget*>(&window); }
    QTimer* ui_tick_timer() const override { return const_cast<QTimer*>(&ui_timer); }
    bool standalone_playing() const override { return playing; }
    bool daw_mode_active() const override { return daw_mode; }
    bool background_reclamation_enabled() const override { return reclamation_on; }
    void set_background_reclamation(bool on) override { reclamation_on = on; }
    // Only counts the pass, so a case can tell how many the manager asked for.
    void run_reclamation() override { ++reclamation_runs; }

    QWidget window;
    QTimer ui_timer;
    bool playing = false;
    bool daw_mode = false;
    bool reclamation_on = true;
    int reclamation_runs = 0;

private:
    ToolContext* ctx_;
};

class RenderLockTest : public QtFixture {
protected:
    // Each object takes raw pointers to the ones built before it, so this order is fixed. The
    // canvas is a child of the window, which owns it, and is created before show() so that it
    // becomes visible with the window; the isVisible() checks depend on that.
    void SetUp() override {
        logs = std::make_unique<LogManager>(nullptr, home.path() + "/log.txt");
        ctx = std::make_unique<ToolContext>(nullptr, home.path(), home.path() + "/s.json", nullptr, logs.get(),
                                            nullptr, nullptr);
        tool = std::make_unique<LockTool>(ctx.get());
        canvas = new QWidget(&tool->window);
        tool->window.show();
        tool->ui_timer.start(33);
        manager = std::make_unique<DawRenderManager>(tool.get(), canvas, nullptr, kCooldown);
    }
    // The manager goes first because it was given raw pointers to the tool and to the canvas that
    // dies with the tool's window. The context and the log outlive both.
    void TearDown() override {
        manager.reset();
        tool.reset();
        QtFixture::TearDown();
    }

    // Runs pending events before reading the log, then counts the records whose text matches
    // exactly and whose level is INFO. The total covers the whole test, not the time since the
    // last call.
    int count_of(const QString& message) {
        process_events();
        int n = 0;
        for (const LogRecord& r : logs->records()) n += (r.message == message && r.level == "INFO") ? 1 : 0;
        return n;
    }

    std::unique_ptr<LogManager> logs;
    std::unique_ptr<ToolContext> ctx;
    std::unique_ptr<LockTool> tool;
    QWidget* canvas = nullptr;
    std::unique_ptr<DawRenderManager> manager;
};

const QString kStarted = "DAW Offline Render Started. Locking UI.";
const QString kComplete = "DAW Offline Render Complete. Restoring UI.";

TEST_F(RenderLockTest, LockHidesCanvasStopsTickAndShowsCard) {
    EXPECT_FALSE(manager->is_rendering);
    // The lock takes hold inside this call: the checks below run without processing events in
    // between.
    manager->transition_to_render_mode();
    EXPECT_TRUE(manager->is_rendering);
    EXPECT_FALSE(tool->ui_timer.isActive());
    EXPECT_FALSE(canvas->isVisible());
    EXPECT_TRUE(manager->overlay->isVisible());
    EXPECT_EQ(manager->overlay->size(), QSize(450, 220));
    EXPECT_TRUE(manager->overlay->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(manager->overlay->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(manager->overlay->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(manager->overlay->parentWidget(), &tool->window);
    // Reclamation: one pass now, then off for the render.
    EXPECT_EQ(tool->reclamation_runs, 1);
    EXPECT_FALSE(tool->reclamation_on);
    EXPECT_EQ(count_of(kStarted), 1);

    // Unless told otherwise the lock cools down for one second.
    DawRenderManager plain(tool.get(), canvas);
    // The interval and the single-shot flag are set at construction, so they can be read without a
    // lock ever being taken.
    EXPECT_EQ(plain.cooldown_timer->interval(), DawRenderManager::COOLDOWN_MS);
    EXPECT_EQ(DawRenderManager::COOLDOWN_MS, 1000);
    EXPECT_TRUE(plain.cooldown_timer->isSingleShot());
}

TEST_F(RenderLockTest, ReleaseAfterCooldownRestoresWhatRan) {
    struct Case {
        bool playing, daw, tick_after;
    };
    // The tick comes back only if something needs it: with neither playback nor DAW mode it stays
    // stopped, with either one it runs again.
    for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << "playing " << c.playing << " daw " << c.daw);
        tool->playing = c.playing;
        tool->daw_mode = c.daw;
        // 500 ms differs from the normal 33 ms on purpose: finding 33 after the release shows that
        // the release sets the interval itself and does not resume the old one.
        tool->ui_timer.start(500);
        const int runs_before = tool->reclamation_runs;
        manager->transition_to_render_mode();
        // The end of a render only starts the cooldown. The lock is still held here, and
        // is_rendering drops when the timer fires.
        manager->transition_to_realtime_mode();
        EXPECT_TRUE(manager->is_rendering);
        EXPECT_TRUE(manager->cooldown_timer->isActive());
        EXPECT_EQ(manager->cooldown_timer->interval(), kCooldown);
        EXPECT_TRUE(manager->cooldown_timer->isSingleShot());
        ASSERT_TRUE(test::wait_until([&] { return !manager->is_rendering; }, 3000));
        EXPECT_TRUE(canvas->isVisible());
        EXPECT_FALSE(manager->overlay->isVisible());
        EXPECT_EQ(tool->ui_timer.isActive(), c.tick_after);
        if (c.tick_after) EXPECT_EQ(tool->ui_timer.interval(), 33);
        EXPECT_TRUE(tool->reclamation_on);
        // One pass when the lock is taken and one when it is released, hence two more per round.
        EXPECT_EQ(tool->reclamation_runs, runs_before + 2);
    }
    EXPECT_EQ(count_of(kStarted), 3);
    EXPECT_EQ(count_of(kComplete), 3);
}

TEST_F(RenderLockTest, RestartWithinCooldownKeepsOneLock) {
    manager->transition_to_render_mode();
    manager->transition_to_realtime_mode();
    // 45 ms of the 150 ms cooldown, so the next render begins while the timer is still running.
    QTest::qWait(kCooldown * 3 / 10);
    manager->transition_to_render_mode();  // the DAW renders the next pass
    EXPECT_FALSE(manager->cooldown_timer->isActive());
    // Waits 300 ms, twice the cooldown: had the timer survived the restart, it would have released
    // the lock by now.
    QTest::qWait(kCooldown * 2);
    EXPECT_TRUE(manager->is_rendering);
    EXPECT_TRUE(manager->overlay->isVisible());
    EXPECT_EQ(count_of(kStarted), 1);
    EXPECT_EQ(count_of(kComplete), 0);

    // A second "ended" while cooling down does not restart the second.
    manager->transition_to_realtime_mode();
    // After 90 of 150 ms about 60 ms remain, below the limit of 75 checked below. A timer started
    // over would show nearly 150.
    QTest::qWait(kCooldown * 6 / 10);
    manager->transition_to_realtime_mode();
    ASSERT_TRUE(manager->cooldown_timer->isActive());
    EXPECT_LT(manager->cooldown_timer->remainingTime(), kCooldown / 2) << "the cooldown started over";
    ASSERT_TRUE(test::wait_until([&] { return !manager->is_rendering; }, 3000));
    EXPECT_EQ(count_of(kComplete), 1);
}

TEST_F(RenderLockTest, ForcedExitReleasesAtOnceAndIdleCallsDoNothing) {
    // With no lock held, both ways out must do nothing: no timer started and no completion logged.
    manager->force_exit_render_mode();
    manager->transition_to_realtime_mode();
    EXPECT_FALSE(manager->cooldown_timer->isActive());
    EXPECT_EQ(count_of(kComplete), 0);

    // Playback is on so that the release has a reason to restart the tick, which is checked below.
    tool->playing = true;
    manager->transition_to_render_mode();
    manager->transition_to_realtime_mode();
    manager->force_exit_render_mode();
    EXPECT_FALSE(manager->is_rendering);
    EXPECT_FALSE(manager->cooldown_timer->isActive());
    EXPECT_TRUE(canvas->isVisible());
    EXPECT_TRUE(tool->ui_timer.isActive());
    EXPECT_EQ(count_of(kComplete), 1);
    QTest::qWait(kCooldown * 2);  // no late cooldown release
    EXPECT_EQ(count_of(kComplete), 1);
}

// The release restores the setting found at the lock instead of switching reclamation on. The two
// passes, at lock and at release, run even with the setting off.
TEST_F(RenderLockTest, ReclamationOffBeforeTheLockStaysOff) {
    tool->reclamation_on = false;
    manager->transition_to_render_mode();
    manager->force_exit_render_mode();
    EXPECT_FALSE(tool->reclamation_on);
    EXPECT_EQ(tool->reclamation_runs, 2);
}

TEST_F(RenderLockTest, CardSwallowsInputAndRefusesToClose) {
    manager->transition_to_render_mode();
    RenderOverlay* card = manager->overlay;
    const QPointF at(10, 10);
    std::vector<std::unique_ptr<QEvent>> events;
    events.push_back(std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, at, card->mapToGlobal(at),
                                                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    events.push_back(std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, at, card->mapToGlobal(at),
                                                   Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    events.push_back(std::make_unique<QMouseEvent>(QEvent::MouseButtonDblClick, at, card->mapToGlobal(at),
                                                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    events.push_back(std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    events.push_back(std::make_unique<QKeyEvent>(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
    for (auto& e : events) {
        // A new event starts out accepted. Clearing the flag first means the check passes only if
        // handling the event accepted it.
        e->setAccepted(false);
        QCoreApplication::sendEvent(card, e.get());
        EXPECT_TRUE(e->isAccepted()) << "event type " << e->type();
    }

    // close() returns false when the widget ignores its close event, and the card then stays on
    // screen.
    EXPECT_FALSE(card->close());
    EXPECT_TRUE(card->isVisible());

    // The release permits one close; hiding does not use it up.
    manager->force_exit_render_mode();
    // The forced exit has hidden the card, yet the permission still stands. The first close below
    // uses it up, so the second is refused again.
    EXPECT_TRUE(card->close_allowed());
    card->show();
    EXPECT_TRUE(card->close());
    EXPECT_FALSE(card->close_allowed());
    card->show();
    EXPECT_FALSE(card->close());
    // Closing is refused by now, so the card is put away with hide().
    card->hide();
}

TEST_F(RenderLockTest, CardLooks) {
    manager->transition_to_render_mode();
    process_events();
    auto* title = manager->overlay->findChild<QLabel*>("Title");
    auto* sub = manager->overlay->findChild<QLabel*>("Sub");
    ASSERT_TRUE(title && sub);
    EXPECT_EQ(title->text(), "SYSTEM LOCKED");
    EXPECT_EQ(sub->text(), "DAW IS PROCESSING OFFLINE RENDER");
    const QImage shot = manager->overlay->grab().toImage();
    shot.save("/tmp/nav_render_lock.png");
    // The card is painted in the deep background colour.
    EXPECT_EQ(QColor(shot.pixel(shot.width() / 2, 5)).name(), node_constants::color("COLOR_BG_DEEP").name());
}

}  // namespace
}  // namespace duderev
