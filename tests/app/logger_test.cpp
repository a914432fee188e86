/*
 * Checks the application log, where a line given to the manager ends up as a record in memory, as
 * text in a view and as a line in a file. Logging only queues the line, so most tests log, process
 * events and then look at the three places. Warnings and errors are then already on disk, while
 * INFO lines may take a little longer and are polled for. Filters and colours affect the view
 * alone, and shutdown ends writing to the file but not to the view. Repeated lines are folded into
 * a count, which the last tests check by text, level and total.
 */
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QThread>

#include <thread>

#include "qt_test_support.h"
#include "settings/logger.h"

using duderev::LogManager;
using duderev::test::process_events;
using duderev::test::QtFixture;
using duderev::test::read_file;
using duderev::test::wait_until;

namespace {

class LoggerTest : public QtFixture {
protected:
    // The view is created first because the manager is given a raw pointer to it. Its small size
    // makes the scroll test overflow with few lines.
    LoggerTest() {
        view = std::make_unique<QPlainTextEdit>();
        view->resize(400, 120);
        manager = std::make_unique<LogManager>(view.get(), log_path());
    }
    QString log_path() const { return home.path() + "/logs/app.log"; }
    // Drops the empty piece after the final newline, so "a\n" counts as one line and an empty file
    // as none.
    QStringList file_lines() const {
        const QString text = QString::fromUtf8(read_file(log_path()));
        QStringList lines = text.split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }
    // Returns the bare messages, without the time and level that the view and the file add.
    QStringList messages() const {
        QStringList out;
        for (const auto& r : manager->records()) out << r.message;
        return out;
    }

    // Members are destroyed in reverse order, so the manager goes first, while the view it writes
    // to still exists.
    std::unique_ptr<QPlainTextEdit> view;
    std::unique_ptr<LogManager> manager;
};

TEST_F(LoggerTest, LevelsOutsideTheThreeNamesAreStoredAsInfo) {
    // The names are matched exactly: "warning" and "error" are not recognised and become INFO. The
    // message is the same in each call, yet each call is expected to make its own record.
    const std::vector<std::pair<QString, QString>> cases = {
        {"INFO", "INFO"}, {"WARN", "WARN"}, {"ERROR", "ERROR"}, {"warning", "INFO"},
        {"error", "INFO"}, {"", "INFO"},    {"DEBUG", "INFO"},
    };
    for (const auto& [given, stored] : cases) manager->log("m", given);
    process_events();
    ASSERT_EQ(manager->records().size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(manager->records()[i].level, cases[i].second) << i;
}

TEST_F(LoggerTest, LinesReachTheViewAndFileOnlyThroughTheEventLoop) {
    manager->log("Welcome to Sorvanta Duderev");
    // Nothing is stored during the call itself. The record appears once the event loop has run.
    EXPECT_TRUE(manager->records().empty());
    process_events();
    ASSERT_EQ(manager->records().size(), 1u);
    // The same pattern is used for the view and for the file, so both must show the time, the
    // level and the message in one format.
    const QRegularExpression line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] Welcome to Sorvanta Duderev$)");
    EXPECT_TRUE(line.match(view->toPlainText()).hasMatch()) << view->toPlainText().toStdString();
    ASSERT_TRUE(wait_until([&] { return file_lines().size() == 1; }));
    EXPECT_TRUE(line.match(file_lines()[0]).hasMatch());
}

TEST_F(LoggerTest, WarningsAndErrorsAreOnDiskAtOnceInfoWithinATick) {
    manager->log("something failed", "ERROR");
    process_events();  // no waiting: the line must already be on disk
    ASSERT_EQ(file_lines().size(), 1);
    EXPECT_TRUE(file_lines()[0].endsWith("[ERROR] something failed"));

    manager->log("routine");
    process_events();
    // An INFO line may be held back for a moment, so the test polls for up to 500 ms instead of
    // expecting it at once.
    EXPECT_TRUE(wait_until([&] { return file_lines().size() == 2; }, 500));
    manager->log("careful", "WARN");
    process_events();
    EXPECT_EQ(file_lines().size(), 3);
}

TEST_F(LoggerTest, LinesLoggedJustBeforeShutdownStillReachTheFile) {
    manager->log("Shutdown: on_unload completed");
    // No events are processed before this call, so shutdown itself has to deliver the queued line
    // and write it out.
    manager->shutdown();
    ASSERT_EQ(file_lines().size(), 1);
    EXPECT_TRUE(file_lines()[0].endsWith("[INFO] Shutdown: on_unload completed"));
}

TEST_F(LoggerTest, AfterShutdownRecordsReachTheViewButNotTheFile) {
    manager->log("before");
    process_events();
    manager->shutdown();
    manager->shutdown();  // a second call does nothing
    // ERROR is the level that is written at once, so its absence from the file shows that the file
    // is closed and not merely behind.
    manager->log("after", "ERROR");
    process_events();
    EXPECT_EQ(file_lines().size(), 1);
    EXPECT_TRUE(view->toPlainText().contains("[ERROR] after"));
    EXPECT_FALSE(manager->file_open());
}

TEST_F(LoggerTest, TheTenThousandAndFirstRecordDropsTheFirst) {
    for (int i = 0; i <= 10000; ++i) manager->log(QString("line %1").arg(i));
    process_events();
    ASSERT_EQ(manager->records().size(), 10000u);
    EXPECT_EQ(manager->records().front().message, "line 1");
    EXPECT_EQ(view->document()->blockCount(), 10000);
    EXPECT_TRUE(manager->tail(1)[0].endsWith("line 10000"));
    const QString exported = home.path() + "/export.txt";
    manager->export_current_ui_log(exported);
    const QStringList lines = QString::fromUtf8(read_file(exported)).split('\n');
    // The export has no newline at the end, so splitting gives exactly one piece per record.
    ASSERT_EQ(lines.size(), 10000);
    EXPECT_TRUE(lines.first().endsWith("line 1"));
    EXPECT_FALSE(read_file(exported).endsWith('\n'));
}

TEST_F(LoggerTest, FiltersHideFromTheViewOnly) {
    manager->log("i");
    manager->log("w", "WARN");
    manager->log("e", "ERROR");
    process_events();
    // The arguments stand for INFO, WARN and ERROR in this order, so only the warning stays
    // visible.
    manager->set_filters(false, true, false);
    EXPECT_EQ(view->toPlainText().count('\n'), 0);
    EXPECT_TRUE(view->toPlainText().endsWith("[WARN] w"));
    manager->set_filters(false, false, false);
    EXPECT_TRUE(view->toPlainText().isEmpty());
    // Logged while all levels are hidden. The line must still reach the records and the file,
    // which is why four lines are expected there and in the export.
    manager->log("late");
    process_events();
    EXPECT_TRUE(view->toPlainText().isEmpty());
    EXPECT_TRUE(wait_until([&] { return file_lines().size() == 4; }));
    const QString exported = home.path() + "/export.txt";
    manager->export_current_ui_log(exported);
    EXPECT_EQ(QString::fromUtf8(read_file(exported)).split('\n').size(), 4);
    manager->set_filters(true, true, true);
    // The view is filled again from the records, so "late" appears although it was hidden when it
    // arrived.
    EXPECT_EQ(view->document()->blockCount(), 4);
}

TEST_F(LoggerTest, ClearEmptiesViewModelAndFileAndTheFileStartsAfresh) {
    manager->log("old", "WARN");
    process_events();
    // Empties the file while the manager goes on using it. The next line must land at the start,
    // which the single line at the end confirms.
    manager->clear();
    EXPECT_TRUE(manager->records().empty());
    EXPECT_TRUE(view->toPlainText().isEmpty());
    EXPECT_TRUE(read_file(log_path()).isEmpty());
    manager->log("new", "WARN");
    process_events();
    ASSERT_EQ(file_lines().size(), 1);
    EXPECT_TRUE(file_lines()[0].endsWith("[WARN] new"));
}

TEST_F(LoggerTest, TailTakesCountsAsNumbersOrTextAndFiltersByLevel) {
    // Every fourth line from n0 to n36 is a warning, which makes 10 warnings among 40 lines.
    for (int i = 0; i < 40; ++i) manager->log(QString("n%1").arg(i), i % 4 == 0 ? "WARN" : "INFO");
    process_events();
    struct Case {
        QVariant count;
        QStringList levels;
        int expected;
    };
    // Text is trimmed and read as a number, 5.9 is cut to 5, negative counts give nothing, and a
    // missing or unreadable count means 30. Levels are matched without case and before counting:
    // the last three lines, n37 to n39, are INFO, yet asking for 3 warnings still returns 3.
    const Case cases[] = {
        {QVariant(5), {}, 5},           {QVariant("5"), {}, 5},       {QVariant(" 7 "), {}, 7},
        {QVariant("many"), {}, 30},     {QVariant(), {}, 30},         {QVariant(0), {}, 0},
        {QVariant(-3), {}, 0},          {QVariant(5.9), {}, 5},       {QVariant(100), {}, 40},
        {QVariant(100), {"warn"}, 10},  {QVariant(3), {"Warn", "error"}, 3},
    };
    for (const Case& c : cases) {
        const QStringList got = manager->tail(c.count, c.levels);
        EXPECT_EQ(got.size(), c.expected) << c.count.toString().toStdString();
        for (const QString& line : got)
            if (!c.levels.isEmpty()) EXPECT_TRUE(line.contains("[WARN]"));
    }
    EXPECT_TRUE(manager->tail(2)[0].endsWith("n38"));  // oldest first
    EXPECT_TRUE(manager->tail(2)[1].endsWith("n39"));
}

TEST_F(LoggerTest, ScrolledUpViewStaysAndFollowsAgainAtTheBottom) {
    // The view has to be shown so that it is laid out and its scroll bar gets a real range.
    view->show();
    for (int i = 0; i < 200; ++i) manager->log(QString("fill %1").arg(i));
    process_events();
    QScrollBar* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Moves away from the bottom, as a reader of older lines would. New lines must not pull the
    // view down from there.
    bar->setValue(3);
    manager->log("more");
    process_events();
    EXPECT_EQ(bar->value(), 3);
    bar->setValue(bar->maximum());
    manager->log("and more");
    process_events();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LoggerTest, ColourFollowsTheLevelWhenSwitchedOn) {
    manager->log("bad", "ERROR");
    manager->log("fine");
    process_events();
    // Reads the colour of the first piece of text in a line, and each line of the view is one
    // block.
    auto first_colour = [&](int block) {
        return view->document()->findBlockByNumber(block).begin().fragment().charFormat().foreground().color();
    };
    // Switching colour on also recolours the lines already in the view, since both were logged
    // before.
    manager->set_color_enabled(true);
    EXPECT_EQ(first_colour(0), duderev::node_constants::color("COLOR_ERROR"));
    EXPECT_EQ(first_colour(1), duderev::node_constants::color("COLOR_CONTROL"));
    manager->set_color_enabled(false);
    EXPECT_NE(first_colour(0), duderev::node_constants::color("COLOR_ERROR"));
}

TEST_F(LoggerTest, MultiLineMessageIsOneRecord) {
    manager->log("first\nsecond\nthird", "ERROR");
    process_events();
    EXPECT_EQ(manager->records().size(), 1u);
    EXPECT_EQ(view->document()->blockCount(), 3);
    // `tail` counts records and not lines of text, so the whole message comes back as one element.
    EXPECT_EQ(manager->tail(5).size(), 1);
}

TEST_F(LoggerTest, AnotherViewGetsTheWholeRetainedLog) {
    for (int i = 0; i < 5; ++i) manager->log(QString("x%1").arg(i));
    process_events();
    QPlainTextEdit other;
    // The new view receives the retained records at once. From then on the old view gets nothing,
    // as the check on "y" shows.
    manager->set_text_view(&other);
    EXPECT_EQ(other.document()->blockCount(), 5);
    manager->log("y");
    process_events();
    EXPECT_TRUE(other.toPlainText().endsWith("y"));
    EXPECT_FALSE(view->toPlainText().endsWith("y"));
    // `other` is destroyed at the end of this test while the manager lives on, so the manager must
    // be pointed back at the fixture's view first.
    manager->set_text_view(view.get());
}

TEST_F(LoggerTest, LinesFromWorkerThreadsArriveInOrder) {
    std::thread worker([this] {
        for (int i = 0; i < 200; ++i) manager->log(QString("w%1").arg(i));
    });
    // The worker has ended before events are processed, so all 200 lines are waiting by then and
    // are stored on the main thread in the order they were logged.
    worker.join();
    process_events();
    ASSERT_EQ(manager->records().size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(manager->records()[i].message, QString("w%1").arg(i));
}

TEST_F(LoggerTest, ALineRepeatedIsWrittenOnceThenCountedBeforeTheNextLine) {
    struct Case {
        int repeats;
        const char* summary;  // none when the line came once
    };
    // The first line is written as it is and the count covers the rest: 500 calls give the line
    // and "repeated 499 times".
    const Case cases[] = {{1, nullptr}, {2, "\u2026 repeated 1 time"}, {500, "\u2026 repeated 499 times"}};
    for (const Case& c : cases) {
        // Each case starts from an empty log, so positions in the records can be compared
        // directly.
        manager->clear();
        manager->log("before");
        for (int i = 0; i < c.repeats; ++i) manager->log("Stream underflow", "WARN");
        // The same text at another level is another line.
        manager->log("Stream underflow", "ERROR");
        process_events();
        QStringList expected{"before", "Stream underflow"};
        if (c.summary) expected << QString::fromUtf8(c.summary);
        expected << "Stream underflow";
        EXPECT_EQ(messages(), expected) << c.repeats;
        if (c.summary) {
            // Record 2 follows "before" and the first warning. The count takes the level of the
            // line it stands for and not that of the ERROR line that ended the run.
            EXPECT_EQ(manager->records()[2].level, "WARN");
            EXPECT_TRUE(view->toPlainText().contains(QString("[WARN] ") + QString::fromUtf8(c.summary)));
        }
        EXPECT_EQ(view->document()->blockCount(), expected.size());
        ASSERT_TRUE(wait_until([&] { return file_lines().size() == expected.size(); })) << c.repeats;
        for (int i = 0; i < expected.size(); ++i) EXPECT_TRUE(file_lines()[i].endsWith(expected[i])) << i;
    }
}

TEST_F(LoggerTest, AFloodIsCountedAtMostOnceASecondAndNothingIsLost) {
    QElapsedTimer clock;
    clock.start();
    int logged = 0;
    while (clock.elapsed() < 2500) {
        for (int i = 0; i < 20; ++i, ++logged) manager->log("Stream underflow", "WARN");
        // Events are processed inside the loop, so the periodic counts can be written while the
        // flood is still going on.
        process_events();
        QThread::msleep(5);
    }
    const qint64 elapsed = clock.elapsed();
    // A different line ends the run and forces out the repeats that have not been counted yet.
    // Without it the total below would fall short.
    manager->log("done");
    process_events();
    const QStringList got = messages();
    ASSERT_GE(got.size(), 3);
    EXPECT_EQ(got.first(), "Stream underflow");
    EXPECT_EQ(got.last(), "done");
    int counted = 0;
    const QRegularExpression summary(QString::fromUtf8("^\u2026 repeated (\\d+) times?$"));
    // Skips the first record, the line itself, and the last, "done". Everything between them must
    // be a count.
    for (int i = 1; i < got.size() - 1; ++i) {
        const QRegularExpressionMatch m = summary.match(got[i]);
        ASSERT_TRUE(m.hasMatch()) << got[i].toStdString();
        counted += m.captured(1).toInt();
    }
    // The one added is the first line, which was written in full. With it the counts must account
    // for each call.
    EXPECT_EQ(counted + 1, logged);
    // One count per whole second of flooding, plus the one the last line forced out.
    EXPECT_LE(got.size() - 2, int(elapsed / 1000) + 1);
    // A flood that stops gets its count without a further line.
    manager->log("Stream underflow", "WARN");
    // The second call is the single repeat, and its count has to appear through the event loop
    // alone. The wait allows 5 seconds.
    manager->log("Stream underflow", "WARN");
    ASSERT_TRUE(wait_until([&] { return messages().last() == QString::fromUtf8("\u2026 repeated 1 time"); }, 5000));
}

TEST_F(LoggerTest, AnUnopenableFileLeavesTheViewWorking) {
    // A folder already stands where the log file should be, so opening it for writing fails.
    QDir().mkpath(home.path() + "/dir.log");
    LogManager broken(view.get(), home.path() + "/dir.log");
    EXPECT_FALSE(broken.file_open());
    broken.log("still shown", "ERROR");
    process_events();
    EXPECT_TRUE(view->toPlainText().endsWith("still shown"));
    // An export that can't be written throws, whereas a log file that can't be opened only leaves
    // `file_open()` false and the view in use.
    EXPECT_THROW(broken.export_current_ui_log(home.path() + "/no/such/dir/x.txt"), std::runtime_error);
}

}  // namespace
