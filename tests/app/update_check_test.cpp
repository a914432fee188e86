// The update check end to end against a local HTTP server, the version
// comparison, the result card and its download link.
#include <QElapsedTimer>
#include <QGraphicsBlurEffect>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include "qt_test_support.h"
#include "settings/logger.h"
#include "tools/generator_tovra_duderev/menus.h"
#include "tools/tool_context.h"

namespace duderev {
namespace {

using test::process_events;
using test::QtFixture;
using test::wait_until;
using Json = nlohmann::ordered_json;

// Answers every GET with the configured status and body (or never, when
// `silent` is set) and remembers the request heads.
class VersionServer : public QObject {
public:
    VersionServer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop runs
            // until nextPendingConnection() returns null.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready(socket); });
            }
        });
    }
    QString base() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }

    // A request head may arrive in pieces, so bytes are gathered per socket until the blank line
    // that ends the head. In silent mode the head is recorded and the socket stays open, so a test
    // can answer it later by calling this method again.
    void on_ready(QTcpSocket* socket) {
        buffers[socket] += socket->readAll();
        if (!buffers[socket].contains("\r\n\r\n")) return;
        requests << QString::fromUtf8(buffers[socket]);
        if (silent) return;
        QByteArray reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        socket->write(reply);
        socket->flush();
        socket->disconnectFromHost();
    }

    QTcpServer server;
    // Entries stay after a reply, so keys() gives the sockets that have sent something; the
    // held-reply test finds its waiting socket this way.
    QMap<QTcpSocket*, QByteArray> buffers;
    QStringList requests;
    QByteArray status = "200 OK";
    QByteArray body;
    bool silent = false;
};

// Gives the menu just a context and a canvas; the other queries return fixed values and the
// setters do nothing. Both pointers are borrowed from the fixture.
class MenuHostStub : public MainMenuHost {
public:
    ToolContext* host_context() const override { return ctx; }
    QWidget* host_canvas() const override { return canvas; }
    QWidget* host_window() const override { return nullptr; }
    std::optional<QStringList> audio_output_names() const override { return std::nullopt; }
    bool engine_switched_on() const override { return false; }
    int current_sample_rate_index() const override { return 0; }
    void _set_sample_rate(int) override {}
    QString minimap_size() const override { return "Medium"; }
    void _set_minimap_size(const QString&) override {}
    bool animate_enabled() const override { return false; }
    void _toggle_animation(bool) override {}
    bool magnetic_wires_enabled() const override { return false; }
    void _toggle_magnetic_wires(bool) override {}
    ThemeMenuFolder theme_tree() override { return {}; }
    bool theme_editor_open() const override { return false; }
    void open_theme_editor() override {}
    void switch_theme(const QString&) override {}

    ToolContext* ctx = nullptr;
    QWidget* canvas = nullptr;
};

// The arguments of one run_overlay call. The blur is sampled during that call, because it is gone
// again once the check is over.
struct Card {
    QString title, message, mode, link;
    bool blurred = false;
};

class UpdateCheckTest : public QtFixture {
protected:
    void SetUp() override {
        // The order follows the pointers: the context takes the log manager, the host the context,
        // and the menu the host. The server address can come last because it is read when a check
        // runs.
        logs = std::make_unique<LogManager>(nullptr, home.path() + "/log.txt");
        ctx = std::make_unique<ToolContext>(nullptr, home.path(), home.path() + "/s.json", nullptr, logs.get(),
                                            nullptr, nullptr);
        host.ctx = ctx.get();
        host.canvas = &canvas;
        menu = std::make_unique<DuderevMainMenu>(&host);
        // Read anew on each call, so a test can change the local version between checks and keep
        // the same menu.
        menu->app_version = [this] { return local_version; };
        // Records the card and returns true at once, so no check waits for a click. Only a blur
        // radius of exactly 12 counts.
        menu->run_overlay = [this](const QString& t, const QString& m, const QString& mode, const QString& link) {
            auto* blur = qobject_cast<QGraphicsBlurEffect*>(canvas.graphicsEffect());
            cards.push_back({t, m, mode, link, blur && blur->blurRadius() == 12});
            return true;
        };
        qputenv("TOVRA_UPDATE_SERVER", server.base().toUtf8());
    }
    void TearDown() override {
        // The menu must not be destroyed while its check still runs. The 8000 ms limit is longer
        // than the five-second request timeout, so even an unanswered check can end by itself
        // first.
        wait_until([this] { return !menu->update_check_running(); }, 8000);
        menu.reset();
        qunsetenv("TOVRA_UPDATE_SERVER");
        QtFixture::TearDown();
    }

    // Runs one check and waits until its thread has ended.
    void run_check(bool silent = false) {
        // A failed ASSERT_TRUE leaves just this helper, and the calling test goes on. The events
        // processed at the end deliver what the check has queued for this thread.
        menu->_on_check_update(silent);
        ASSERT_TRUE(wait_until([this] { return !menu->update_check_running(); }, 8000));
        process_events();
    }
    QStringList lines() {
        process_events();
        QStringList out;
        for (const LogRecord& r : logs->records()) out << r.level + " " + r.message;
        return out;
    }

    // Members are destroyed in reverse order, so the server, canvas, logs and context outlive what
    // points to them. The menu's lambdas use local_version and cards, which are declared after it;
    // TearDown therefore resets the menu while both still exist.
    VersionServer server;
    QWidget canvas;
    std::unique_ptr<LogManager> logs;
    std::unique_ptr<ToolContext> ctx;
    MenuHostStub host;
    std::unique_ptr<DuderevMainMenu> menu;
    QString local_version = "1.9.5";
    std::vector<Card> cards;
};

TEST_F(UpdateCheckTest, RequestsTheVersionDocumentWithItsUserAgent) {
    server.body = R"({"major": 1, "minor": 9, "micro": 5})";
    run_check();
    ASSERT_EQ(server.requests.size(), 1);
    const QString head = server.requests[0];
    EXPECT_TRUE(head.startsWith("GET /tlversion/vsorvanta/version.json HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("User-Agent: TovraLorvi-KVB-Updater/1.0\r\n")) << head.toStdString();
    EXPECT_EQ(lines().first(), "INFO Checking for updates...");
}

TEST_F(UpdateCheckTest, ServerAddressComesFromTheEnvironmentAtCheckTime) {
    // Nothing has to listen on this port, as only the address is built. The trailing slash must
    // not become a double slash.
    qputenv("TOVRA_UPDATE_SERVER", "http://127.0.0.1:8123/");
    EXPECT_EQ(update_check_url(), "http://127.0.0.1:8123/tlversion/vsorvanta/version.json");
    qunsetenv("TOVRA_UPDATE_SERVER");
    EXPECT_EQ(update_check_url(), node_constants::text("URL_UPDATE_CHECK"));
    EXPECT_TRUE(update_check_url().startsWith("https://"));
}

TEST_F(UpdateCheckTest, VersionComparisons) {
    struct Case {
        QString local;
        QByteArray body;
        QString remote_shown;
        bool newer;
    };
    // Parts compare as numbers, from major down: 1.10.0 beats 1.9.5 because 10 > 9, though as text
    // "1.10" sorts before "1.9", and 2.0.0 beats 1.99.99 on major alone. A missing micro counts as
    // 0 on either side, so local 1.2 equals remote 1.2.0. The string "2" is accepted as a number,
    // and unknown fields are ignored.
    const Case cases[] = {
        {"1.9.5", R"({"major": 1, "minor": 10, "micro": 0, "url": "https://dl.example.org/get"})", "1.10.0", true},
        {"1.2", R"({"major": 1, "minor": 2, "micro": 0})", "1.2.0", false},
        {"1.9.0", R"({"major": 1, "minor": 9})", "1.9.0", false},
        {"1.8.9", R"({"major": 1, "minor": 9})", "1.9.0", true},
        {"2.0.0", R"({"major": 1, "minor": 99, "micro": 99})", "1.99.99", false},
        {"1.9.5", R"({"major": "2", "minor": 0, "micro": 0})", "2.0.0", true},
        {"1.9.5", R"({"major": 1, "minor": 9, "micro": 6, "extra": [1, 2]})", "1.9.6", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        local_version = c.local;
        server.body = c.body;
        // Cards and log records pile up over the checks of one test; without this, cards[0] would
        // stay the first case's card.
        cards.clear();
        logs->clear();
        run_check();
        const QStringList got = lines();
        EXPECT_TRUE(got.contains(QString("INFO Version Check: Local is v%1. Remote is v%2.").arg(c.local, c.remote_shown)))
            << got.join("\n").toStdString();
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_TRUE(cards[0].blurred);
        if (c.newer) {
            EXPECT_EQ(cards[0].title, "UPDATE AVAILABLE");
            EXPECT_EQ(cards[0].mode, "DOWNLOAD");
            EXPECT_EQ(cards[0].message,
                      QString("A newer version (v%1) is available!\n\nWould you like to download it now?")
                          .arg(c.remote_shown));
        } else {
            EXPECT_TRUE(got.contains("INFO You are currently running the latest version."));
            EXPECT_EQ(cards[0].title, "SYSTEM UP TO DATE");
            EXPECT_EQ(cards[0].mode, "PROCEED");
            EXPECT_EQ(cards[0].message, QString("You are currently running the latest version (v%1).").arg(c.local));
        }
    }
    EXPECT_EQ(canvas.graphicsEffect(), nullptr);
}

TEST_F(UpdateCheckTest, NewerVersionOffersOnlyAnHttpsPage) {
    const QString home_page = node_constants::text("URL_HOMEPAGE");
    struct Case {
        QByteArray url_field;
        QString offered;
    };
    // A link is taken over only if it is an https string; a missing field, another scheme or a
    // number falls back to the home page. Each field brings its own comma, so the empty one still
    // leaves valid JSON. The javascript row needs the x delimiter because its text contains the
    // sequence that ends a plain raw string.
    const Case cases[] = {
        {R"("url": "https://dl.example.org/sorvanta",)", "https://dl.example.org/sorvanta"},
        {"", home_page},
        {R"("url": "http://dl.example.org/sorvanta",)", home_page},
        {R"("url": "file:///etc/passwd",)", home_page},
        {R"x("url": "javascript:alert(1)",)x", home_page},
        {R"("url": 42,)", home_page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url_field.toStdString());
        server.body = "{" + c.url_field + R"("major": 1, "minor": 10, "micro": 0})";
        cards.clear();
        logs->clear();
        run_check();
        EXPECT_TRUE(lines().contains(
            "INFO A newer version of Sorvanta Duderev is available! Download it here: " + c.offered));
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].link, c.offered);
    }
}

TEST_F(UpdateCheckTest, FailuresAreReported) {
    struct Case {
        QByteArray status, body;
        QString line, title;
    };
    // The first three rows fail before there is a document to read: no JSON, a status other than
    // 200 despite a JSON body, and bytes that are not valid UTF-8. The last three are valid JSON
    // without a usable version, so they count as data errors instead.
    const Case cases[] = {
        {"200 OK", "<html>not json</html>", "WARN Update check failed. Could not connect to server.",
         "CONNECTION ERROR"},
        {"500 Internal Server Error", R"({"major": 9})", "WARN Update check failed. Could not connect to server.",
         "CONNECTION ERROR"},
        {"200 OK", "{\"major\": \"\xff\xfe\"}", "WARN Update check failed. Could not connect to server.",
         "CONNECTION ERROR"},
        {"200 OK", R"({"major": "abc", "minor": 0})", "ERROR Failed to parse remote version data: ", "DATA ERROR"},
        {"200 OK", R"({"major": null})", "ERROR Failed to parse remote version data: ", "DATA ERROR"},
        {"200 OK", R"([1, 10, 0])", "ERROR Failed to parse remote version data: ", "DATA ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        server.status = c.status;
        server.body = c.body;
        cards.clear();
        logs->clear();
        run_check();
        const QStringList got = lines();
        // filter() matches substrings, so the data error rows can leave out the varying text after
        // the colon. A size of 1 also shows that the failure is logged once.
        EXPECT_EQ(got.filter(c.line).size(), 1) << got.join("\n").toStdString();
        EXPECT_TRUE(got.filter("Version Check").isEmpty());
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].title, c.title);
        EXPECT_EQ(cards[0].mode, "PROCEED");
        if (c.title == "CONNECTION ERROR")
            EXPECT_EQ(cards[0].message, "Could not connect to the update server.\nPlease check your connection.");
        else
            EXPECT_TRUE(cards[0].message.startsWith("Failed to parse version data:\n"));
    }
    // A bad part reads as Python's own message.
    server.status = "200 OK";
    server.body = R"({"major": "abc"})";
    logs->clear();
    run_check();
    EXPECT_TRUE(lines().contains(
        "ERROR Failed to parse remote version data: invalid literal for int() with base 10: 'abc'"));
}

TEST_F(UpdateCheckTest, NoServerIsAConnectionError) {
    QTcpServer probe;
    // Binding to port 0 and closing again yields a port that was free a moment ago, so the
    // connection should be refused at once.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 closed = probe.serverPort();
    probe.close();
    qputenv("TOVRA_UPDATE_SERVER", QString("http://127.0.0.1:%1").arg(closed).toUtf8());
    run_check();
    EXPECT_TRUE(lines().contains("WARN Update check failed. Could not connect to server."));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].title, "CONNECTION ERROR");
}

TEST_F(UpdateCheckTest, SilentCheckOnlyLogs) {
    server.body = R"({"major": 3, "minor": 0, "micro": 0})";
    // The remote 3.0.0 is newer than 1.9.5, which would bring up a card in a normal check; here
    // the log line is the only trace.
    run_check(true);
    EXPECT_TRUE(cards.empty());
    EXPECT_FALSE(lines().filter("A newer version of Sorvanta Duderev is available!").isEmpty());
    server.body = "nope";
    run_check(true);
    EXPECT_TRUE(cards.empty());
    EXPECT_TRUE(lines().contains("WARN Update check failed. Could not connect to server."));
}

TEST_F(UpdateCheckTest, OneCheckAtATimeAndTheLaunchCheckStaysSilent) {
    server.silent = true;  // hold the reply
    server.body = R"({"major": 1, "minor": 9, "micro": 5})";
    menu->_on_check_update(true);
    ASSERT_TRUE(wait_until([this] { return server.requests.size() == 1; }));
    EXPECT_TRUE(menu->update_check_running());
    menu->_on_check_update(false);  // the menu item while the launch check runs
    // A single start line shows that the second call began no check. The empty card list below
    // shows that it did not make the running one report aloud either.
    EXPECT_EQ(lines().filter("Checking for updates...").size(), 1);

    // Let the held request through.
    for (QTcpSocket* socket : server.buffers.keys()) {
        server.silent = false;
        server.buffers[socket].clear();
        // on_ready() needs a blank line in the buffer before it replies. The socket has nothing
        // new to read, so this dummy head completes the "request", and it is also stored in
        // requests, which makes the count 2.
        server.buffers[socket] = "x\r\n\r\n";
        server.on_ready(socket);
    }
    ASSERT_TRUE(wait_until([this] { return !menu->update_check_running(); }, 8000));
    process_events();
    EXPECT_TRUE(cards.empty());
    EXPECT_TRUE(lines().contains("INFO You are currently running the latest version."));
    EXPECT_EQ(server.requests.size(), 2);  // one GET head, one replayed to answer it
}

TEST_F(UpdateCheckTest, UnansweredRequestTimesOutAfterFiveSeconds) {
    server.silent = true;
    QElapsedTimer clock;
    clock.start();
    run_check();
    const qint64 took = clock.elapsed();
    // The lower bound leaves half a second for timer slack and shows that the check really waited.
    // The upper bound stays below the 8000 ms that run_check() allows.
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 7500);
    EXPECT_TRUE(lines().contains("WARN Update check failed. Could not connect to server."));
}

// The card itself.
class SystemOverlayTest : public QtFixture {};

TEST_F(SystemOverlayTest, ButtonsByModeAndTheLinksTheyOpen) {
    struct Case {
        QString mode, link;
        bool press_primary;
        int result;
        QStringList opened;
    };
    // A link is opened only when the mode is DOWNLOAD, the primary button is pressed and the
    // address is https. An empty or http link still accepts the dialog but opens nothing. PROCEED
    // rows have to press the primary button, since that mode has no dismiss button.
    const Case cases[] = {
        {"DOWNLOAD", "https://dl.example.org/x", true, QDialog::Accepted, {"https://dl.example.org/x"}},
        {"DOWNLOAD", "https://dl.example.org/x", false, QDialog::Rejected, {}},
        {"DOWNLOAD", "", true, QDialog::Accepted, {}},
        {"DOWNLOAD", "http://dl.example.org/x", true, QDialog::Accepted, {}},
        {"PROCEED", "https://dl.example.org/x", true, QDialog::Accepted, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.mode + " " + c.link).toStdString());
        QStringList opened;
        SystemOverlayDialog card(nullptr, "TITLE", "Message", c.mode, c.link, [&opened](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        EXPECT_EQ(card.size(), QSize(450, 220));
        EXPECT_TRUE(card.windowFlags().testFlag(Qt::FramelessWindowHint));
        ASSERT_NE(card.primary_button(), nullptr);
        if (c.mode == "DOWNLOAD") {
            EXPECT_EQ(card.primary_button()->text(), "DOWNLOAD UPDATE");
            ASSERT_NE(card.dismiss_button(), nullptr);
            EXPECT_EQ(card.dismiss_button()->text(), "DISMISS");
        } else {
            EXPECT_EQ(card.primary_button()->text(), "PROCEED");
            EXPECT_EQ(card.dismiss_button(), nullptr);
        }
        (c.press_primary ? card.primary_button() : card.dismiss_button())->click();
        // click() runs the button's handlers before it returns, so the result is there without
        // exec() or an event loop.
        EXPECT_EQ(card.result(), c.result);
        EXPECT_EQ(opened, c.opened);
    }
}

TEST_F(SystemOverlayTest, Screenshot) {
    SystemOverlayDialog card(nullptr, "UPDATE AVAILABLE",
                             "A newer version (v1.10.0) is available!\n\nWould you like to download it now?",
                             "DOWNLOAD", "https://dl.example.org/x", [](const QUrl&) { return true; });
    card.show();
    process_events();
    card.grab().save("/tmp/nav_overlay.png");
    EXPECT_TRUE(card.isVisible());
    card.reject();
}

}  // namespace
}  // namespace duderev
