// The assistant's chat panels: both instances around one session against a
// loopback fake of the model API (bubbles, chips, copy, busy and stop, the
// key notes, model switching, attachments, links), with screenshots of both
// panels after a turn.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextCursor>

#include "canvas_test_support.h"
#include "claude_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/claude/panel.h"
#include "tools/generator_tovra_duderev/claude/patch_attachments.h"
#include "tools/generator_tovra_duderev/claude/session.h"

namespace duderev::test {
namespace {

using claude::ClaudePanel;

class ClaudePanelTest : public CanvasFixture {
protected:
    void SetUp() override {
        CanvasFixture::SetUp();
        bundle = std::make_unique<ToolContextBundle>(home);
        session = std::make_unique<claude::ClaudeSession>(bundle->context.get(), canvas.get(), nullptr);
        session->retry_sleep_scale = 0.0;
    }
    void TearDown() override {
        session->shutdown();
        pinned.reset();
        detached.reset();
        session.reset();
        bundle.reset();
        CanvasFixture::TearDown();
    }
    void with_key() { keys.chain.entries[(claude::keystore::service_name() + "/" + claude::KEY_ACCOUNT).toStdString()] = "sk-panel"; }
    void build_panels() {
        pinned = std::make_unique<ClaudePanel>(session.get(), nullptr, true, nullptr);
        detached = std::make_unique<ClaudePanel>(session.get(), nullptr, false, nullptr);
        pinned->resize(380, 600);
        pinned->show();
        detached->show();
        ASSERT_TRUE(wait_until([&] { return session->running_listers() == 0; }, 10000));
        process_events();
    }
    static QStringList items(ClaudePanel& p) {
        QStringList out;
        for (QWidget* w : p.transcript_items()) {
            if (auto* b = qobject_cast<claude::_Bubble*>(w)) out << b->role + ": " + b->view->markdown();
            else if (auto* c = qobject_cast<claude::_Chip*>(w)) out << QString(c->error ? "error: " : "chip: ") + c->text();
        }
        return out;
    }
    bool idle() { return !pinned->busy && !detached->busy; }
    void press(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent down(QEvent::KeyPress, key, mods, key == Qt::Key_Return ? "\r" : "");
        QApplication::sendEvent(w, &down);
    }

    FakeAnthropicServer server;
    ScopedBaseUrl base{server.url()};
    ScopedKeychain keys;
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<claude::ClaudeSession> session;
    std::unique_ptr<ClaudePanel> pinned, detached;
};

TEST_F(ClaudePanelTest, TurnShowsInBothPanelsAndCopiesAsThreePieces) {
    with_key();
    build_panels();
    EXPECT_TRUE(items(*pinned).isEmpty());  // a key is stored: no note
    EXPECT_FALSE(pinned->copy_btn->isEnabled());
    EXPECT_EQ(pinned->model_btn->text(), "Claude Sonnet 4.6");
    EXPECT_EQ(detached->windowTitle(), QString::fromUtf8("Corvi \u2014 Patch Assistant"));
    EXPECT_EQ(pinned->width(), 380);

    server.push(stream_reply(AnswerBuilder().tool("t1", "read_patch", Json::object()).end("tool_use")));
    server.push(text_answer({"Your patch is **empty**. ", "Try adding an `Oscillator`."}));
    pinned->input->setPlainText("  What's in my patch?  ");
    press(pinned->input, Qt::Key_Return);
    EXPECT_TRUE(pinned->input->toPlainText().isEmpty());
    process_events();
    EXPECT_TRUE(pinned->busy && detached->busy);
    EXPECT_EQ(pinned->send_btn->toolTip(), "Stop");
    ASSERT_TRUE(wait_until([&] { return idle(); }, 15000));
    process_events();

    const QStringList expected = {"user: What's in my patch?", QString::fromUtf8("chip: Reading your patch\u2026"),
                                  "assistant: Your patch is **empty**. Try adding an `Oscillator`."};
    EXPECT_EQ(items(*pinned), expected);
    EXPECT_EQ(items(*detached), expected);
    EXPECT_EQ(pinned->send_btn->toolTip(), "Send (Enter)");
    EXPECT_EQ(pinned->transcript_text(),
              QString::fromUtf8("You: What's in my patch?\n\n[Reading your patch\u2026]\n\nCorvi: Your patch is "
                                "**empty**. Try adding an `Oscillator`."));
    pinned->_on_copy();
    EXPECT_EQ(QApplication::clipboard()->text(), pinned->transcript_text());

    detached->resize(420, 640);
    process_events();
    EXPECT_TRUE(pinned->grab().save("/tmp/corvi_panel_pinned.png"));
    EXPECT_TRUE(detached->grab().save("/tmp/corvi_panel_detached.png"));

    // Clearing empties both views at once and disables copying.
    session->reset_conversation();
    process_events();
    EXPECT_TRUE(items(*pinned).isEmpty());
    EXPECT_TRUE(items(*detached).isEmpty());
    EXPECT_FALSE(pinned->copy_btn->isEnabled());
}

TEST_F(ClaudePanelTest, ShiftEnterBreaksTheLineEnterWhileBusyWaitsAndStopCancels) {
    with_key();
    build_panels();
    ScriptedReply held = text_answer({"Once upon ", "a time"});
    held.gate_at = 3;
    server.push(held);
    pinned->input->setPlainText("line one");
    pinned->input->moveCursor(QTextCursor::End);
    press(pinned->input, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(pinned->input->toPlainText(), "line one\n");
    press(pinned->input, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return server.gate_reached(); }, 10000));
    ASSERT_TRUE(wait_until([&] { return items(*pinned).size() == 2; }, 10000));

    detached->input->setPlainText("while busy");
    press(detached->input, Qt::Key_Enter);
    EXPECT_EQ(detached->input->toPlainText(), "while busy");  // nothing sent
    pinned->send_btn->click();  // busy: stops the turn
    server.open_gate();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 10000));
    process_events();
    const QStringList expected = {"user: line one", "assistant: Once upon ", "chip: Stopped."};
    EXPECT_EQ(items(*pinned), expected);
    EXPECT_EQ(items(*detached), expected);
    EXPECT_EQ(server.message_requests().size(), 1u);
}

TEST_F(ClaudePanelTest, WithoutAKeyOrKeychainTheNoKeyNoteAndTextShow) {
    keys.chain.no_backend = true;
    build_panels();
    const QString note = "chip: No Anthropic API key set. Click the key icon above to add yours (BYOK) and start chatting.";
    EXPECT_EQ(items(*pinned), (QStringList{note}));
    EXPECT_EQ(items(*detached), (QStringList{note}));
    EXPECT_TRUE(server.requests().empty());  // no model list without a key

    pinned->input->setPlainText("hello");
    pinned->_on_send();
    process_events();
    EXPECT_EQ(items(*pinned), (QStringList{note, QStringLiteral("error: ") + claude::NO_KEY_TEXT}));
    EXPECT_FALSE(pinned->busy);

    // Each cause of an unsaved key gets its own note; a saved key its own.
    struct Case {
        bool no_backend, refuse;
        const char* key;
        QString chip;
    };
    const std::vector<Case> cases = {
        {false, false, "   ", "error: That key looked empty; nothing was saved."},
        {true, false, "sk-1", "error: No OS keychain is available to store the key; nothing was saved."},
        {false, true, "sk-1", "error: The OS keychain refused to store the key; nothing was saved."},
        {false, false, " sk-good ", QString::fromUtf8("chip: API key saved \u2014 you can start chatting.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        keys.chain.no_backend = c.no_backend;
        keys.chain.refuse_writes = c.refuse;
        pinned->key_prompt = [&](QWidget*) { return std::optional<QString>(c.key); };
        pinned->_on_set_key();
        EXPECT_EQ(items(*pinned).back(), c.chip);
    }
    EXPECT_EQ(keys.chain.stored(), "sk-good");
    EXPECT_EQ(items(*detached).size(), 2u);  // the notes stay with the instance that asked
    // The key never reaches the settings file or the log.
    process_events();
    EXPECT_FALSE(read_file(home.path() + "/settings.json").contains("sk-good"));
    EXPECT_FALSE(bundle->lines().join("\n").contains("sk-good"));
}

TEST_F(ClaudePanelTest, ModelMenuLabelsAndSwitchNote) {
    with_key();
    bundle->context->set_setting("claude_model", "claude-custom-1");
    build_panels();
    EXPECT_EQ(pinned->model_btn->text(), "claude-custom-1");  // an unknown id shows itself
    pinned->_choose_model("claude-custom-1");  // the ticked one: nothing
    EXPECT_TRUE(items(*pinned).isEmpty());
    pinned->_choose_model("claude-opus-4-8");
    EXPECT_EQ(items(*pinned), (QStringList{"chip: Switched to Claude Opus 4.8."}));
    EXPECT_TRUE(items(*detached).isEmpty());
    EXPECT_EQ(pinned->model_btn->text(), "Claude Opus 4.8");
    EXPECT_EQ(detached->model_btn->text(), "Claude Opus 4.8");
    // The caret sits at the button's right end.
    EXPECT_EQ(pinned->caret->x(), pinned->model_btn->width() - pinned->caret->width() - 8);
}

TEST_F(ClaudePanelTest, AttachmentsStageRefuseAndTravelWithTheMessage) {
    with_key();
    build_panels();
    QTemporaryDir dir;
    auto write = [&](const QString& name, const QByteArray& data) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return f.fileName();
    };
    const QString notes = write("notes.md", "abc");
    const QString zip = write("archive.zip", "PK");
    pinned->file_prompt = [&](QWidget*) { return QStringList{notes, zip}; };
    pinned->_on_attach();
    EXPECT_EQ(items(*pinned), (QStringList{QStringLiteral("error: Can't attach archive.zip: ") +
                                           QString::fromUtf8(claude::patch_attachments::ATTACH_HELP)}));
    ASSERT_EQ(pinned->staged.size(), 1u);
    EXPECT_FALSE(pinned->tray->isHidden());
    pinned->file_prompt = [&](QWidget*) { return QStringList{notes}; };
    pinned->_on_attach();  // already staged: skipped without a chip
    EXPECT_EQ(pinned->staged.size(), 1u);
    EXPECT_EQ(items(*pinned).size(), 1);

    server.push(text_answer({"Got it."}));
    pinned->_on_send();
    EXPECT_TRUE(pinned->tray->isHidden());
    ASSERT_TRUE(wait_until([&] { return idle(); }, 10000));
    process_events();
    EXPECT_EQ(items(*detached).front(), QString::fromUtf8("user: \U0001F4CE notes.md"));
    const Json content = server.message_requests().at(0).json()["messages"][0]["content"];
    // The user turn with a file is a cache carrier: its last block holds the rolling marker.
    EXPECT_EQ(content, (Json::array({{{"type", "text"},
                                      {"text", "[Attached file: notes.md]\n\nabc"},
                                      {"cache_control", {{"type", "ephemeral"}}}}})));

    // A staged file removed before sending fails the turn with its reason.
    pinned->_stage_files({notes});
    QFile::remove(notes);
    pinned->input->setPlainText("and this");
    pinned->_on_send();
    ASSERT_TRUE(wait_until([&] { return idle(); }, 10000));
    process_events();
    EXPECT_EQ(items(*pinned).back(), "error: Couldn't attach a file: that file doesn't exist.");
    EXPECT_EQ(server.message_requests().size(), 1u);
}

TEST_F(ClaudePanelTest, OnlyWebLinksOpen) {
    std::vector<QUrl> opened;
    auto saved = claude::_MarkdownView::link_opener();
    claude::_MarkdownView::link_opener() = [&](const QUrl& u) { opened.push_back(u); };
    for (const char* url : {"https://example.com/a", "http://example.com", "file:///etc/passwd", "javascript:alert(1)",
                            "mailto:x@example.com", "ftp://example.com"})
        claude::_MarkdownView::open_link(QUrl(url));
    claude::_MarkdownView::link_opener() = saved;
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].toString(), "https://example.com/a");
}

}  // namespace
}  // namespace duderev::test
