/*
 * Exercises what a tool and its host share without opening the main window: guarded callbacks, the
 * context's callbacks and settings, the developer marker, the status line, the tooltip and Tab
 * event filters, the tooltip style and the catch at event dispatch. The fixture builds contexts
 * whose callbacks append to two vectors, so the tests of guarded calls act on a BaseTool and then
 * read what was reported. Event filters and styles are tested apart from any tool, by feeding them
 * events or asking them directly.
 */
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <stdexcept>

#include "app/input_filters.h"
#include "app/tool_host_view.h"
#include "qt_test_support.h"
#include "tools/base_tool.h"

using namespace duderev;
using duderev::test::process_events;
using duderev::test::QtFixture;
using Json = nlohmann::ordered_json;

namespace {

// An error as it came through the context's callback, with the exception already reduced to its
// text.
struct Reported {
    QString text;
    QString place;
};

class ToolContractTest : public QtFixture {
protected:
    // The callbacks capture the fixture, so a context must not be used after its test ends; the
    // tests keep theirs in local variables.
    std::unique_ptr<ToolContext> make_context(ToolContext::LogToggleCallback toggle = {},
                                              std::optional<DevFlags> flags = std::nullopt) {
        return std::make_unique<ToolContext>(
            nullptr, home.path(), home.path() + "/s.json", nullptr, nullptr,
            [this](bool running, const QString& message) { running_calls.emplace_back(running, message); },
            [this](std::exception_ptr e, const QString& place) { reported.push_back({exception_text(e), place}); },
            std::move(toggle), flags);
    }
    // Grows across calls within one test, so a test that checks several cases clears it before
    // each.
    std::vector<Reported> reported;
    std::vector<std::pair<bool, QString>> running_calls;
};

// A guarded call wraps its result in an optional, which lets a caller tell a failure from a real
// value: 2 + 3 arrives as optional(5). A callable returning void can be guarded as well, and the
// place may be left out.
TEST_F(ToolContractTest, GuardedPassesArgumentsAndResultsThrough) {
    auto ctx = make_context();
    BaseTool tool(ctx.get(), nullptr);
    auto add = tool.guarded([](int a, int b) { return a + b; }, "add");
    EXPECT_EQ(add(2, 3), std::optional<int>(5));
    int seen = 0;
    auto store = tool.guarded([&seen](int v) { seen = v; });
    store(7);
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(reported.empty());
}

TEST_F(ToolContractTest, GuardedReportsExceptionsWithThePlace) {
    auto ctx = make_context();
    BaseTool tool(ctx.get(), nullptr);
    struct Case {
        QString place;
        QString expected_place;
    };
    // An empty place is reported as "callback", so a report still says something about its origin.
    for (const Case& c : {Case{"_on_play", "_on_play"}, Case{"", "callback"}}) {
        reported.clear();
        auto failing = tool.guarded([]() -> int { throw std::runtime_error("engine gone"); }, c.place);
        EXPECT_EQ(failing(), std::nullopt);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].text, "engine gone");
        EXPECT_EQ(reported[0].place, c.expected_place);
    }
    reported.clear();
    // A thrown int carries no message, so the text falls back to the name of the thrown type.
    tool.guarded([] { throw 42; }, "odd")();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].text, "int");
}

// The exception has to stop inside the guard, before it reaches Qt's signal code. The second click
// shows that the connection still works after the first one threw.
TEST_F(ToolContractTest, GuardedSlotsConnectToSignalsAndSurviveThrowing) {
    auto ctx = make_context();
    BaseTool tool(ctx.get(), nullptr);
    QPushButton button;
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, &tool, tool.guarded([&clicks] {
        ++clicks;
        throw std::runtime_error("boom");
    }, "_on_click"));
    button.click();
    button.click();
    EXPECT_EQ(clicks, 2);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].place, "_on_click");
}

TEST_F(ToolContractTest, BaseOperationsAreHarmless) {
    auto ctx = make_context();
    BaseTool tool(ctx.get(), nullptr);
    EXPECT_TRUE(tool.can_unload());
    tool.request_cancel();
    tool.on_load();
    tool.on_unload();
    EXPECT_FALSE(tool.offers_confirm_unload());
    EXPECT_FALSE(tool.offers_apply_theme_to_widgets());
    EXPECT_STREQ(BaseTool::TOOLID, "base");
    EXPECT_STREQ(BaseTool::TOOLNAME, "Base Tool");
    EXPECT_STREQ(BaseTool::TOOLVERSION, "0.0");
}

TEST_F(ToolContractTest, ContextWithoutOptionalPartsStillAnswers) {
    auto ctx = make_context();
    ctx->toggle_logger(true);  // no callback: nothing happens
    EXPECT_FALSE(ctx->dev_flags().developer);
    // Nothing is stored under this key, so the caller's default of 3 comes back.
    EXPECT_EQ(ctx->get_setting("anything", 3), 3);
    EXPECT_TRUE(ctx->read_log().isEmpty());
    ctx->set_running(true);
    ASSERT_EQ(running_calls.size(), 1u);
    EXPECT_EQ(running_calls[0], std::make_pair(true, QString()));

    std::vector<bool> toggles;
    // The flags are handed in directly here, so developer mode is on without a marker file.
    auto with_toggle = make_context([&toggles](bool show) { toggles.push_back(show); }, DevFlags{true});
    with_toggle->toggle_logger(false);
    EXPECT_EQ(toggles, std::vector<bool>{false});
    EXPECT_TRUE(with_toggle->dev_flags().developer);
}

// Existence alone is not enough: a folder with the marker's name leaves developer mode off, and
// nothing is logged unless the mode is on.
TEST_F(ToolContractTest, DeveloperFlagNeedsARegularMarkerFile) {
    struct Case {
        const char* make;  // "file", "folder" or "none"
        bool developer;
    };
    for (const Case& c : {Case{"file", true}, Case{"folder", false}, Case{"none", false}}) {
        // A new root for each case keeps the marker of one case from deciding the next.
        QTemporaryDir root;
        const QString marker = root.filePath(DEV_FLAG_FILENAME);
        if (std::string(c.make) == "file") {
            // An empty file is enough; it is closed at the end of this block, before detection
            // runs.
            QFile f(marker);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        } else if (std::string(c.make) == "folder") {
            ASSERT_TRUE(QDir().mkpath(marker));
        }
        QStringList lines;
        const DevFlags flags = DevFlags::detect(root.path(), [&lines](const QString& m, const QString& l) {
            lines << l + " " + m;
        });
        EXPECT_EQ(flags.developer, c.developer) << c.make;
        EXPECT_EQ(lines, c.developer ? QStringList{"INFO Developer mode ENABLED"} : QStringList{});
    }
}

TEST_F(ToolContractTest, ExceptionTraceNamesTheType) {
    const auto error = std::make_exception_ptr(std::out_of_range("index 9"));
    EXPECT_EQ(exception_text(error), "index 9");
    EXPECT_EQ(exception_trace(error), "std::out_of_range: index 9");
}

TEST_F(ToolContractTest, StatusLineShowsOnlyTrimmedNonEmptyText) {
    ToolHostView host;
    // A child widget counts as visible only while its parents are shown, so without this the later
    // check for a visible label would fail.
    host.show();
    EXPECT_FALSE(host.status_label->isVisible());
    EXPECT_EQ(host.status_label->objectName(), "statusLabel");
    EXPECT_EQ(host.tool_content->objectName(), "toolContent");
    host.set_status("  Rendering…  ");
    EXPECT_TRUE(host.status_label->isVisible());
    EXPECT_EQ(host.status_label->text(), "Rendering…");
    host.set_status("   ");
    EXPECT_FALSE(host.status_label->isVisible());
}

// False, an empty string and null all count as tooltips switched off. If reading the setting
// throws, tooltips stay on.
TEST_F(ToolContractTest, TooltipBlockerFollowsTheSettingAtEveryTooltip) {
    struct Case {
        std::function<Json()> read;
        bool blocked;
    };
    const Case cases[] = {
        {[] { return Json(true); }, false},
        {[] { return Json(false); }, true},
        {[] { return Json(""); }, true},
        {[] { return Json(nullptr); }, true},
        {[]() -> Json { throw std::runtime_error("settings gone"); }, false},
    };
    QWidget widget;
    for (const Case& c : cases) {
        TooltipBlocker blocker([&c](const std::string& key, const Json&) {
            EXPECT_EQ(key, "tooltips_enabled");
            return c.read();
        });
        QHelpEvent tip(QEvent::ToolTip, QPoint(1, 1), QPoint(1, 1));
        // Returning true from an event filter stops the event, so true here means the tooltip is
        // suppressed.
        EXPECT_EQ(blocker.eventFilter(&widget, &tip), c.blocked);
        // Other event types must pass even while tooltips are off.
        QEvent other(QEvent::Enter);
        EXPECT_FALSE(blocker.eventFilter(&widget, &other));
    }
}

TEST_F(ToolContractTest, TabReachesTextFieldsInsteadOfTheWindowShortcut) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit();
    auto* plain = new QPlainTextEdit();
    auto* rich = new QTextEdit();
    auto* spin = new QSpinBox();
    auto* editable = new QComboBox();
    editable->setEditable(true);
    auto* fixed_combo = new QComboBox();
    fixed_combo->addItems({"a", "b"});
    auto* button = new QPushButton("b");
    for (QWidget* w : std::initializer_list<QWidget*>{line, plain, rich, spin, editable, fixed_combo, button})
        layout->addWidget(w);
    int shortcut_hits = 0;
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Tab), &window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, [&] { ++shortcut_hits; });
    TabFocusArbiter arbiter;
    // Installed on the application, the filter sees the events of every widget before the widget
    // does.
    qApp->installEventFilter(&arbiter);
    window.show();
    window.activateWindow();
    // A window shortcut fires only in the active window, so the cases expecting a hit depend on
    // this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct Case {
        QWidget* focus;
        bool reaches_shortcut;
    };
    // Widgets that take typed text keep Tab, the editable combo box included; the fixed combo box
    // and the button leave it to the shortcut.
    const Case cases[] = {{line, false},   {plain, false},        {rich, false}, {spin, false},
                          {editable, false}, {fixed_combo, true}, {button, true}};
    for (const Case& c : cases) {
        shortcut_hits = 0;
        c.focus->setFocus();
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, Qt::Key_Tab);
        EXPECT_EQ(shortcut_hits, c.reaches_shortcut ? 1 : 0) << c.focus->metaObject()->className();
    }
    plain->setFocus();
    // The loop above already typed a tab into this field; without clearing, the text would be two
    // tabs.
    plain->clear();
    QTest::keyClick(plain, Qt::Key_Tab);
    EXPECT_EQ(plain->toPlainText(), "\t");
    qApp->removeEventFilter(&arbiter);
}

TEST_F(ToolContractTest, TooltipDelayStyleAnswersTwoSeconds) {
    TooltipDelayStyle style;
    EXPECT_EQ(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 2000);
    // Only the wake-up delay is replaced; this hint must match the base style's answer.
    EXPECT_EQ(style.styleHint(QStyle::SH_ToolTip_FallAsleepDelay),
              style.baseStyle()->styleHint(QStyle::SH_ToolTip_FallAsleepDelay));
    install_tooltip_delay_style("Fusion");
    ASSERT_NE(qobject_cast<TooltipDelayStyle*>(QApplication::style()), nullptr);
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 2000);
    EXPECT_EQ(static_cast<QProxyStyle*>(QApplication::style())->baseStyle()->name().toLower(), "fusion");
}

class ThrowingObject : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("handler blew up");
        return QObject::event(e);
    }
};

// Two events are posted so that the second proves dispatch goes on after the first handler threw.
TEST_F(ToolContractTest, ExceptionsEscapingEventHandlersStopAtTheDispatch) {
    DuderevApplication& app = duderev::test::qt_app();
    std::vector<QString> caught;
    // The handler refers to a local vector, so the previous one must be put back before this test
    // returns.
    auto previous = app.set_unhandled_exception_handler(
        [&caught](std::exception_ptr e) { caught.push_back(exception_text(e)); });
    ThrowingObject target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    process_events();
    EXPECT_EQ(caught, (std::vector<QString>{"handler blew up", "handler blew up"}));
    app.set_unhandled_exception_handler(previous);
}

}  // namespace
