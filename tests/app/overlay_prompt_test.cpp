/*
 * Drives OverlayPrompt with simulated clicks and keys and checks what it shows, where its card
 * sits and which role it reports. Each test creates a prompt on the fixture's host, shows it with
 * buttons and a callback, and then sends input. Answers and dismissals are delivered only once the
 * event loop runs, so process_events() has to come between the input and the check of its result.
 * A closed prompt deletes itself, which is why tests that look at one afterwards hold it in a
 * QPointer.
 */
#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "qt_test_support.h"
#include "settings/overlay_prompt.h"

using duderev::OverlayPrompt;
using duderev::PromptButton;
using duderev::test::process_events;
using duderev::test::QtFixture;

namespace {

class OverlayPromptTest : public QtFixture {
protected:
    OverlayPromptTest() {
        host.resize(1000, 800);
        target = new QWidget(&host);
        // A child counts as visible only when its parents are shown, so the isVisible() checks
        // depend on this. Prompts still open at the end of a test are deleted with the host, their
        // parent.
        host.show();
    }
    QPushButton* button_labelled(OverlayPrompt* p, const QString& text) {
        // The match is on the displayed text, which the prompt turns to upper case, so callers
        // must ask for "SAVE" and not "Save". Without a match the result is null.
        for (QPushButton* b : p->card()->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    QLabel* label(OverlayPrompt* p, const char* name) { return p->card()->findChild<QLabel*>(name); }

    QWidget host;
    QWidget* target;
    std::vector<QString> answers;
};

// Each button has a label, the role handed to the callback, and a style. Only Save is primary, so
// it is the one that Enter presses.
const std::vector<PromptButton> kThree = {
    {"Cancel", "cancel", "neutral"}, {"Discard", "discard", "destructive"}, {"Save", "save", "primary"}};

TEST_F(OverlayPromptTest, ShowsUpperCaseTextAndStyledButtons) {
    auto* p = new OverlayPrompt(&host);
    p->show_prompt("Unsaved Changes", "Save first?",
                   {{"Keep", "a", "neutral"}, {"Drop", "b", "destructive"}, {"Go", "c", "primary"},
                    {"Odd", "d", "sparkly"}},
                   [](const QString&) {});
    EXPECT_TRUE(p->isVisible());
    EXPECT_EQ(p->geometry(), host.rect());
    EXPECT_EQ(label(p, "Title")->text(), "UNSAVED CHANGES");
    EXPECT_EQ(label(p, "Msg")->text(), "Save first?");
    // "sparkly" is no known style, and the button falls back to Neutral instead of being dropped.
    const std::vector<std::pair<QString, QString>> expected = {
        {"KEEP", "Neutral"}, {"DROP", "Destructive"}, {"GO", "Primary"}, {"ODD", "Neutral"}};
    for (const auto& [text, object_name] : expected) {
        QPushButton* b = button_labelled(p, text);
        ASSERT_NE(b, nullptr) << text.toStdString();
        EXPECT_EQ(b->objectName(), object_name);
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_EQ(p->primary_button(), button_labelled(p, "GO"));
    EXPECT_EQ(p->card()->size(), QSize(450, 220));
}

TEST_F(OverlayPromptTest, EmptyMessageHidesTheMessageLine) {
    auto* p = new OverlayPrompt(&host);
    p->show_prompt("Title", "", kThree, [](const QString&) {});
    // The label still exists but is hidden.
    EXPECT_FALSE(label(p, "Msg")->isVisible());
}

TEST_F(OverlayPromptTest, CardIsCentredAndNeverAboveOrLeftOfTheHost) {
    struct Case {
        QSize host;
        QSize card;
        QPoint at;
    };
    // The card's corner is half the spare room: (1000 - 500) / 2 = 250 and (800 - 380) / 2 = 210.
    // Odd sizes drop the half, so 1001 also gives 250. A host of 300 by 200 would give negative
    // offsets, which become 0.
    const Case cases[] = {
        {{1000, 800}, {500, 380}, {250, 210}},
        {{1001, 801}, {500, 380}, {250, 210}},
        {{300, 200}, {500, 380}, {0, 0}},
        {{1000, 800}, {450, 220}, {275, 290}},
    };
    for (const Case& c : cases) {
        host.resize(c.host);
        auto* p = new OverlayPrompt(&host);
        // The empty dismiss callback and the null content only fill the places before the card
        // size.
        p->show_prompt("T", "m", kThree, [](const QString&) {}, {}, nullptr, c.card);
        EXPECT_EQ(p->card()->size(), c.card);
        EXPECT_EQ(p->card()->pos(), c.at) << c.host.width() << "x" << c.host.height();
        // Escape and one run of the event loop remove this prompt before the next case resizes the
        // host.
        QTest::keyClick(p, Qt::Key_Escape);
        process_events();
    }
}

TEST_F(OverlayPromptTest, HostResizeRecentresTheCard) {
    auto* p = new OverlayPrompt(&host);
    p->show_prompt("T", "m", kThree, [](const QString&) {});
    host.resize(650, 420);
    process_events();
    EXPECT_EQ(p->geometry(), host.rect());
    // The default card is 450 by 220, so 650 by 420 leaves 200 spare each way and 100 on each
    // side.
    EXPECT_EQ(p->card()->pos(), QPoint(100, 100));
}

TEST_F(OverlayPromptTest, ClickAnswersOnceWithTheRoleAndTheOverlayGoes) {
    QPointer<OverlayPrompt> p = new OverlayPrompt(&host);
    p->show_prompt("T", "m", kThree, [this](const QString& role) { answers.push_back(role); });
    QPushButton* discard = button_labelled(p, "DISCARD");
    QTest::mouseClick(discard, Qt::LeftButton);
    // The second click arrives before the event loop has run, while the button still exists. It
    // must not queue a second answer.
    QTest::mouseClick(discard, Qt::LeftButton);
    // The answer runs once the click's handler has returned, not inside it.
    EXPECT_TRUE(answers.empty());
    process_events();
    EXPECT_EQ(answers, std::vector<QString>{"discard"});
    EXPECT_TRUE(p.isNull());
}

TEST_F(OverlayPromptTest, CallbackMayOpenAnotherPromptOnTheSameHost) {
    QPointer<OverlayPrompt> second;
    auto* first = new OverlayPrompt(&host);
    // The callback still uses first, so the prompt object has to outlive its own callback even
    // though it is already hidden. Capturing locals by reference works because process_events()
    // below runs the callback while they are in scope.
    first->show_prompt("One", "", kThree, [&](const QString&) {
        EXPECT_FALSE(first->isVisible());  // already torn down
        second = new OverlayPrompt(&host);
        second->show_prompt("Two", "", kThree, [this](const QString& role) { answers.push_back(role); });
    });
    QTest::mouseClick(button_labelled(first, "SAVE"), Qt::LeftButton);
    process_events();
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
    QTest::mouseClick(button_labelled(second, "CANCEL"), Qt::LeftButton);
    process_events();
    EXPECT_EQ(answers, std::vector<QString>{"cancel"});
}

TEST_F(OverlayPromptTest, EnterClicksOnlyAnEnabledPrimaryButton) {
    struct Case {
        std::vector<PromptButton> buttons;
        bool disable_primary;
        std::vector<QString> expected;
    };
    // Enter presses the primary button or nothing: with Save disabled, or with no primary at all,
    // it doesn't turn to another button.
    const Case cases[] = {
        {kThree, false, {"save"}},
        {kThree, true, {}},
        {{{"Cancel", "cancel", "neutral"}, {"Drop", "drop", "destructive"}}, false, {}},
    };
    for (const Case& c : cases) {
        answers.clear();
        QPointer<OverlayPrompt> p = new OverlayPrompt(&host);
        p->show_prompt("T", "m", c.buttons, [this](const QString& role) { answers.push_back(role); });
        if (c.disable_primary) p->primary_button()->setEnabled(false);
        QTest::keyClick(p, Qt::Key_Return);
        process_events();
        EXPECT_EQ(answers, c.expected);
        // After an answer the prompt is gone and the QPointer is null. In the other cases it is
        // still open and has to be closed before the next one.
        if (p) QTest::keyClick(p, Qt::Key_Escape);
        process_events();
    }
}

TEST_F(OverlayPromptTest, EscapeCallsTheDismissCallbackWhenThereIsOne) {
    int dismissed = 0;
    QPointer<OverlayPrompt> with = new OverlayPrompt(&host);
    with->show_prompt("T", "m", kThree, [this](const QString& r) { answers.push_back(r); }, [&] { ++dismissed; });
    QTest::keyClick(with, Qt::Key_Escape);
    EXPECT_EQ(dismissed, 0);  // after the key's handler has returned
    process_events();
    EXPECT_EQ(dismissed, 1);

    QPointer<OverlayPrompt> without = new OverlayPrompt(&host);
    // Without a dismiss callback Escape just closes the prompt. Both prompts write to the same
    // answers, so the empty list at the end shows that Escape never passes for a button, not even
    // Cancel.
    without->show_prompt("T", "m", kThree, [this](const QString& r) { answers.push_back(r); });
    QTest::keyClick(without, Qt::Key_Escape);
    process_events();
    EXPECT_TRUE(without.isNull());
    EXPECT_TRUE(with.isNull());
    EXPECT_TRUE(answers.empty());
}

TEST_F(OverlayPromptTest, BackdropClicksNeitherAnswerNorClose) {
    auto* p = new OverlayPrompt(&host);
    p->show_prompt("T", "m", kThree, [this](const QString& r) { answers.push_back(r); });
    // The card starts at (275, 290) in this host, so the first click hits the backdrop. The second
    // lands in the card's corner, away from the buttons.
    QTest::mouseClick(p, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(p->card(), Qt::LeftButton, {}, QPoint(5, 5));
    process_events();
    EXPECT_TRUE(p->isVisible());
    EXPECT_TRUE(answers.empty());
}

TEST_F(OverlayPromptTest, BlursTheTargetWhileShown) {
    auto* p = new OverlayPrompt(&host, target);
    p->show_prompt("T", "m", kThree, [](const QString&) {});
    auto* blur = qobject_cast<QGraphicsBlurEffect*>(target->graphicsEffect());
    ASSERT_NE(blur, nullptr);
    EXPECT_EQ(blur->blurRadius(), 15);
    p->show_prompt("T2", "m", kThree, [](const QString&) {});
    // Showing again must keep the same effect object; setting a new one would make Qt delete the
    // old.
    EXPECT_EQ(target->graphicsEffect(), blur);  // not blurred twice
    QTest::mouseClick(button_labelled(p, "CANCEL"), Qt::LeftButton);
    // There is no process_events() before this check: the blur goes during the click itself, ahead
    // of the deferred answer.
    EXPECT_EQ(target->graphicsEffect(), nullptr);
}

TEST_F(OverlayPromptTest, ShowingAgainReplacesContentButtonsAndCallbacks) {
    auto* p = new OverlayPrompt(&host);
    QPointer<QLineEdit> first_content = new QLineEdit();
    p->show_prompt("T", "m", kThree, [this](const QString&) { answers.push_back("old"); }, {}, first_content);
    // The content gets the card as its parent, so the prompt owns it from here on and the test
    // must not delete it.
    EXPECT_EQ(first_content->parentWidget(), p->card());
    auto* second_content = new QLineEdit();
    p->show_prompt("T", "m", {{"Only", "only", "primary"}},
                   [this](const QString& r) { answers.push_back(r); }, {}, second_content);
    // The replaced content and buttons may be deleted late, so the event loop has to run before
    // they are counted.
    process_events();
    EXPECT_TRUE(first_content.isNull());
    EXPECT_EQ(p->card()->findChildren<QPushButton*>().size(), 1);
    QTest::mouseClick(button_labelled(p, "ONLY"), Qt::LeftButton);
    process_events();
    // Only the callback of the latest show may run; "old" in the list would mean that the first
    // one was still connected.
    EXPECT_EQ(answers, std::vector<QString>{"only"});
}

TEST_F(OverlayPromptTest, BlurTargetDestroyedWhileShownIsHarmless) {
    auto* p = new OverlayPrompt(&host, target);
    p->show_prompt("T", "m", kThree, [this](const QString& r) { answers.push_back(r); });
    // Deleting the widget also deletes the blur effect it owns, and takes it out of the host's
    // children. Closing the prompt afterwards has no blur left to remove and must still deliver
    // the answer.
    delete target;
    QTest::mouseClick(button_labelled(p, "SAVE"), Qt::LeftButton);
    process_events();
    EXPECT_EQ(answers, std::vector<QString>{"save"});
}

}  // namespace
