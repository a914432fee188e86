// The Market Ticker: the normaliser's levels and steering values, the price
// texts, the worker's back-off on an injected clock, and the tool's feed
// against a loopback fake price server run by /usr/bin/python3 (one batched
// request per poll, rows and engine values, Connect off, rate limiting,
// malformed replies, a stalled request that leaves the UI running).
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "nodes_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/market_ui.h"
#include "tools/generator_tovra_duderev/main/market_feed.h"

using namespace duderev;
using namespace duderev::faces;
using namespace duderev::test;

namespace {

// Checks the price ticker from its arithmetic up to the running tool. The first tests call the
// normaliser, the display face and the reply parser directly. The later ones start a Python server
// on a loopback port and choose its behaviour through the first path segment of an address put
// into an environment variable. ClockedWorker runs a polling worker on simulated time, so minutes
// of back-off pass quickly, while MarketFeedTest drives the whole tool in real time with a fake
// engine that records its calls. The server must be up before an address is built, because the
// address carries its port.
TEST(MarketNormalizer, LevelsAndSteeringValues) {
    struct Case {
        std::vector<double> prices;
        bool bipolar;
        double level, trend, volatility, pulse;
    };
    // The expected numbers fit a window scaled by its own lowest and highest price. For 0.00001,
    // 0.00003, 0.00002 the range is 0.00002: the last price sits in the middle (level 0, pulse
    // 0.5), the net rise of 0.00001 is half the range (trend 0.5) and the mean step of 0.000015 is
    // three quarters of it (volatility 0.75). A single price or a flat window has no range to
    // divide by and gives the neutral values. The pulse stops at 0.999999, just short of 1.
    const std::vector<Case> cases = {
        {{100}, true, 0.0, 0.0, 0.0, 0.5},
        {{100, 110}, true, 1.0, 1.0, 1.0, 0.999999},
        {{100, 110, 100}, true, -1.0, 0.0, 1.0, 0.0},
        {{100, 105, 110}, false, 1.0, 1.0, 0.5, 0.999999},
        {{7, 7, 7, 7}, true, 0.0, 0.0, 0.0, 0.5},
        {{0.00001, 0.00003, 0.00002}, true, 0.0, 0.5, 0.75, 0.5},
    };
    for (const Case& c : cases) {
        // A new normaliser per case keeps one case's prices out of the next one's range.
        AutoNormalizer n(32, c.bipolar);
        double level = 0;
        // Only the level of the last price is compared; the steering values are derived afterwards
        // from the whole window.
        for (double p : c.prices) level = n.feed(p);
        const auto [trend, volatility, pulse] = n.derive_axes();
        EXPECT_NEAR(level, c.level, 1e-9) << c.prices.size();
        EXPECT_NEAR(trend, c.trend, 1e-9);
        EXPECT_NEAR(volatility, c.volatility, 1e-9);
        EXPECT_NEAR(pulse, c.pulse, 1e-9);
    }
}

// After 0 to 39 a window of 32 has dropped 0 to 7, and cutting it to 8 must drop from the old end,
// leaving 32 to 39. Growing cannot bring prices back, so the size stays 8. A request for 1 is
// raised to 2, the fewest prices that have a step between them.
TEST(MarketNormalizer, WindowShrinksToTheNewestAndNeverBelowTwo) {
    AutoNormalizer n(32);
    for (int i = 0; i < 40; ++i) n.feed(i);
    EXPECT_EQ(n.history_snapshot().size(), 32u);
    n.set_window(8);
    EXPECT_EQ(n.history_snapshot(), (std::vector<double>{32, 33, 34, 35, 36, 37, 38, 39}));
    n.set_window(64);  // growing loses nothing more
    EXPECT_EQ(n.history_snapshot().size(), 8u);
    n.set_window(1);
    EXPECT_EQ(n.window, 2);
    EXPECT_EQ(n.history_snapshot(), (std::vector<double>{38, 39}));
    // 300 feeds overfill the larger window, which shows that 256 is now the limit and not the 32
    // given at construction.
    n.set_window(256);
    for (int i = 0; i < 300; ++i) n.feed(i);
    EXPECT_EQ(n.history_snapshot().size(), 256u);
    // A reset clears the remembered results along with the prices; last_raw becomes empty rather
    // than 0, which would read as a price.
    n.reset();
    EXPECT_TRUE(n.history_snapshot().empty());
    EXPECT_EQ(n.last_norm, 0.0);
    EXPECT_FALSE(n.last_raw);
}

TEST(MarketFace, PriceTextsRowsStatusAndPicture) {
    // Painting text needs a Qt application object, so it has to exist before the face is drawn.
    qt_app();
    // The format is picked from the raw price before rounding: 999.9996 is below 1000, so it gets
    // three decimals and no thousands comma and reads $1000.000. An absent price and NaN both
    // become a dash.
    const std::vector<std::pair<std::optional<double>, QString>> prices = {
        {67234.5, "$67,234.50"}, {2.5, "$2.500"},        {0.1234, "$0.1234"}, {0.00001234, "$0.000012"},
        {1234567.891, "$1,234,567.89"}, {999.9996, "$1000.000"}, {std::nullopt, QString::fromUtf8("\u2014")},
        {std::nan(""), QString::fromUtf8("\u2014")},
    };
    for (const auto& [raw, text] : prices) EXPECT_EQ(MarketDisplayUIItem::_format_price(raw), text);

    MarketDisplayUIItem face;
    EXPECT_EQ(face.boundingRect(), QRectF(0, 0, 320, 118));
    EXPECT_EQ(face.status_text, "Idle");
    face.update_row(0, QStringLiteral("BTC"), 67234.5, 0.37, {1, 3, 2, 5});
    // This row has neither a price nor any spread in its history, so the painting below meets both
    // edge cases.
    face.update_row(1, QStringLiteral("ETH"), std::nullopt, -1.0, {2, 2});
    face.update_row(7, QStringLiteral("XXX"), 1.0, 0, {});  // ignored
    // A status kind the face does not know falls back to live.
    face.update_status(QStringLiteral("Live \u00b7 just now"), "sideways");
    EXPECT_EQ(face.status_kind, "live");
    ASSERT_TRUE(face.rows[0]);
    EXPECT_FALSE(face.rows[2]);

    QImage img(320, 118, QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    face.paint(&p, nullptr, nullptr);
    p.end();
    // Only the writing of the picture is checked; how it looks is for a person to judge.
    EXPECT_TRUE(img.save("/tmp/56_market_face.png"));
    face.clear_all();
    EXPECT_EQ(face.status_text, "Idle");
    EXPECT_FALSE(face.rows[0]);
}

// The wanted ids hold bitcoin twice and ethereum once, while the reply has bitcoin and dogecoin.
// The result has bitcoin once, leaves out the coin nobody asked for and treats the absent ethereum
// as no error. A value of the wrong type is an error, even a number written as a string.
TEST(MarketReply, OnlyAnObjectOfNumericPricesCounts) {
    const QStringList ids = {"bitcoin", "ethereum", "bitcoin"};
    const MarketPrices good = MarketDataWorker::parse_reply(R"({"bitcoin": {"usd": 5}, "dogecoin": {"usd": 1}})", ids);
    EXPECT_EQ(good, (MarketPrices{{"bitcoin", 5.0}}));
    for (const char* bad : {"[1, 2]", "{\"bitcoin\": 5}", "{\"bitcoin\": {\"usd\": \"5\"}}", "not json", ""})
        EXPECT_THROW(MarketDataWorker::parse_reply(bad, ids), std::runtime_error) << bad;
    EXPECT_THROW(MarketDataWorker::parse_reply(QByteArray(int(MarketDataWorker::REPLY_MAX_BYTES) + 1, ' '), ids),
                 std::runtime_error);
}

// ---- the fake price service

const char* kServerScript = R"PY(
import http.server, json, sys, threading, time
count = [0]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        count[0] += 1
        sys.stdout.write("REQ " + self.path + "\n"); sys.stdout.flush()
        mode = self.path.split("/")[1]
        if mode == "stall": time.sleep(10)
        if mode == "fail": return self.send(500, b"oops")
        if mode == "limit": return self.send(429, b"slow down")
        if mode == "bad": return self.send(200, b"[1, 2]")
        if mode == "big": return self.send(200, b"{\"a\": \"" + b"x" * (2 << 20) + b"\"}")
        k = 1 + 0.01 * count[0]
        body = {"bitcoin": {"usd": 67234.5 * k}, "ethereum": {"usd": 2.5 * k},
                "tether": {"usd": 0.1234 * k}, "binancecoin": {"usd": 0.00001234 * k}}
        if mode == "first":
            body = {"bitcoin": {"usd": 67234.5}, "ethereum": {"usd": 2.5},
                    "tether": {"usd": 0.1234}, "binancecoin": {"usd": 0.00001234}}
        self.send(200, json.dumps(body).encode())
    def send(self, code, body):
        try:
            self.send_response(code); self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
        except Exception: pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
sys.stdout.write("PORT %d\n" % s.server_address[1]); sys.stdout.flush()
s.serve_forever()
)PY";

// Runs the script above as a child process and learns about it only through its standard output:
// one PORT line at the start, then one REQ line per request. The script is written into a
// temporary directory that lasts as long as this object.
struct PriceServer {
    // Blocks until the PORT line has been read, or until 5 seconds pass without output. The script
    // binds port 0, so the system picks a free port and the number is known only from that line.
    PriceServer() {
        QFile f(dir.filePath("server.py"));
        f.open(QIODevice::WriteOnly);
        f.write(kServerScript);
        f.close();
        process.start("/usr/bin/python3", {dir.filePath("server.py")});
        process.waitForStarted();
        while (port == 0 && process.waitForReadyRead(5000)) read();
    }
    // Waits for the end after the kill, so that the process is gone before its QProcess and the
    // script's directory are destroyed.
    ~PriceServer() {
        process.kill();
        process.waitForFinished();
    }
    // Takes complete lines only; a half-written line stays in the buffer for the next call.
    void read() {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (line.startsWith("PORT ")) port = line.mid(5).toInt();
            else if (line.startsWith("REQ ")) requests << line.mid(4);
        }
    }
    // Collects whatever has arrived without waiting, and returns all requests since the server
    // started, not just the new ones. The script prints the request before it acts on the mode, so
    // a stalled request is listed too.
    QStringList paths() {
        process.waitForReadyRead(0);
        read();
        return requests;
    }
    // The mode becomes the first path segment, which the script splits off to choose its answer;
    // the worker appends the rest of the path.
    QString base(const char* mode) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(mode); }

    QTemporaryDir dir;
    QProcess process;
    int port = 0;
    QStringList requests;
};

// Gives each test its own server, so request lists and the script's counter start from nothing.
class MarketServerTest : public QtFixture {
protected:
    // Can also be called while a worker is running: the feed test switches from "first" to "rise"
    // this way and expects the next polls to use the new address.
    void use(const char* mode) { qputenv("TOVRA_MARKET_TICKER_PRICE_URL", server.base(mode).toUtf8()); }
    // The variable belongs to the whole process and would otherwise leak into later tests.
    void TearDown() override {
        qunsetenv("TOVRA_MARKET_TICKER_PRICE_URL");
        QtFixture::TearDown();
    }
    PriceServer server;
};

// A worker on its own thread with a clock that runs 0.1 s per sleep slice.
struct ClockedWorker {
    // Clock, sleep and the status connection are all set before the thread starts, so the worker
    // never sees them half installed.
    ClockedWorker() {
        worker = new MarketDataWorker();
        worker->clock = [this] { return double(ticks.load()) / 10.0; };
        // Ignores the requested duration: each call moves the simulated clock by 0.1 s and costs
        // about 100 microseconds of real time. A 30 s pause thus takes 300 slices.
        worker->sleep = [this](double) {
            ticks.fetch_add(1);
            QThread::usleep(100);
        };
        // The direct connection runs the slot in the emitting thread, at the moment of the signal.
        // A queued one would read the clock later, after it had moved on, and the measured gaps
        // would be wrong.
        QObject::connect(
            worker, &MarketDataWorker::status, worker,
            [this](const QString& text) {
                std::lock_guard<std::mutex> hold(lock);
                statuses << text;
                if (text == QString::fromUtf8("Polling\u2026")) polls.push_back(double(ticks.load()) / 10.0);
            },
            Qt::DirectConnection);
        worker->moveToThread(&thread);
        thread.start();
    }
    // The order matters: polling is told to stop first, because quit takes effect only once the
    // thread is back in its event loop. The worker is deleted after the thread has ended and
    // before the members its callbacks use.
    ~ClockedWorker() {
        worker->stop_polling();
        thread.quit();
        thread.wait();
        delete worker;
    }
    size_t poll_count() {
        std::lock_guard<std::mutex> hold(lock);
        return polls.size();
    }
    // Returns a copy made under the lock, so the caller can read it while the worker adds more.
    QStringList status_list() {
        std::lock_guard<std::mutex> hold(lock);
        return statuses;
    }
    MarketDataWorker* worker = nullptr;
    QThread thread;
    // Simulated time in tenths of a second, advanced by the worker's thread and read from both.
    std::atomic<long long> ticks{0};
    std::mutex lock;
    // Simulated seconds at which each poll began; guarded by the lock, as are the statuses.
    std::vector<double> polls;
    QStringList statuses;
};

// Five polls give four gaps: 30, 60, then 120 twice, which shows that the doubling stops at the
// cap. The tolerance of 0.15 s leaves room for one slice of the simulated clock.
TEST_F(MarketServerTest, FailuresBackOffThirtySixtyThenTheCap) {
    use("fail");
    ClockedWorker w;
    w.worker->set_symbols({" Bitcoin ", "", "ethereum"});
    // Queued, so that polling runs in the worker's thread and not in the test's.
    QMetaObject::invokeMethod(w.worker, "start_polling", Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return w.poll_count() >= 5; }, 20000));
    w.worker->stop_polling();
    // The worker may still be finishing a round after the stop, so the lists are read under the
    // lock.
    std::lock_guard<std::mutex> hold(w.lock);
    const std::vector<double> expected = {30, 60, 120, 120};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(w.polls[i + 1] - w.polls[i], expected[i], 0.15) << i;
    EXPECT_TRUE(w.statuses.contains("Network error: HTTP 500"));
    // One request per poll, the ids cleaned and batched.
    EXPECT_TRUE(server.paths().first().startsWith("/fail/simple/price?ids=bitcoin,ethereum&vs_currencies=usd"))
        << server.paths().first().toStdString();
}

// The first status is the polling notice and the second the outcome, hence the wait for two and
// the look at index 1.
TEST_F(MarketServerTest, RateLimitMalformedAndRefusedAddresses) {
    struct Case {
        const char* mode;
        QString status;
    };
    const std::vector<Case> cases = {
        {"limit", "Rate limited, backing off"},
        {"bad", "Network error: reply is not an object keyed by coin id"},
        {"big", "Network error: reply too long"},
    };
    for (const Case& c : cases) {
        use(c.mode);
        // Created inside the loop, so its thread has ended before the next case changes the
        // environment variable.
        ClockedWorker w;
        w.worker->set_symbols({"bitcoin"});
        QMetaObject::invokeMethod(w.worker, "start_polling", Qt::QueuedConnection);
        ASSERT_TRUE(wait_until([&] { return w.status_list().size() >= 2; }, 10000)) << c.mode;
        EXPECT_EQ(w.status_list()[1], c.status) << c.mode;
    }
    // Plain http only to a loopback test address.
    qputenv("TOVRA_MARKET_TICKER_PRICE_URL", "http://example.invalid/api");
    // The address is refused after the polling notice, so the outcome is again at index 1.
    ClockedWorker w;
    w.worker->set_symbols({"bitcoin"});
    QMetaObject::invokeMethod(w.worker, "start_polling", Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return w.status_list().size() >= 2; }, 10000));
    EXPECT_EQ(w.status_list()[1], "Network error: refused price address (https only)");
    // No ids: nothing asked.
    ClockedWorker empty;
    QMetaObject::invokeMethod(empty.worker, "start_polling", Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return !empty.status_list().isEmpty(); }, 5000));
    // With no ids even the polling notice is left out: this is the very first status.
    EXPECT_EQ(empty.status_list()[0], "No symbols");
}

class MarketFeedTest : public MarketServerTest {
protected:
    // The tool is built on the bundle's context, so the bundle comes first. The recorded calls are
    // cleared last, and a test counts only its own.
    void SetUp() override {
        MarketServerTest::SetUp();
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        process_events();
        tool->engine_lib = FakeEngine::make();
        FakeEngine::reset();
    }
    // Syncing an empty graph takes the tickers away, and the 300 ms with events running give their
    // threads time to end. The canvas index holds plain pointers, so its entries go before the
    // nodes they point to, and the tool goes before the bundle it was built on.
    void TearDown() override {
        tool->_sync_cpp_graph(Json::array(), Json::array(), {});
        wait_until([] { return false; }, 300);
        tool->engine_lib.reset();
        for (auto& [id, node] : live) tool->canvas->active_node_index.erase(id);
        live.clear();
        tool.reset();
        bundle.reset();
        MarketServerTest::TearDown();
    }
    // Moving the owning pointer into the map does not move the node, so the address already stored
    // in the canvas index stays valid. Symbols 1 to 4 get choices 0 to 3, which the tests expect
    // to be BTC, ETH, USDT and BNB.
    nodes::ModuleNode* place(int id) {
        auto node = make_node("Market Ticker");
        node->node_id = id;
        tool->canvas->active_node_index[id] = node.get();
        for (int s = 0; s < 4; ++s) node->control_named(QStringLiteral("Symbol %1").arg(s + 1))->update_value_external(s);
        live[id] = std::move(node);
        return live[id].get();
    }
    // Controls without an engine index use their position among the non-icon controls. That
    // position also advances past controls with an index of their own: with indices -1, 5, -1 the
    // records get 0, 5 and 2.
    static Json records_of(nodes::ModuleNode* node) {
        Json params = Json::array();
        int position = 0;
        for (faces::FaceControl* c : node->knobs) {
            if (c->is_icon()) continue;
            params.push_back(param(c->current_value().toDouble(), c->engine_idx >= 0 ? c->engine_idx : position));
            ++position;
        }
        return params;
    }
    // Changes the control and then reports the value to the tool, as two separate steps.
    void set(nodes::ModuleNode* node, const char* name, double value) {
        faces::FaceControl* c = node->control_named(name);
        c->update_value_external(value);
        tool->_sync_cpp_param(node->node_id, c->p_idx, value);
    }
    // Counts recorded calls by prefix. Including the closing bracket makes the match exact:
    // "set_param(30,20,1)" does not count a call that sends 1.5.
    static int sent(const std::string& prefix) {
        int n = 0;
        for (const std::string& call : FakeEngine::calls())
            if (call.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    std::map<int, std::unique_ptr<nodes::ModuleNode>> live;
};

TEST_F(MarketFeedTest, ConnectPollsFillsRowsPushesAndSwitchesOff) {
    use("first");
    nodes::ModuleNode* node = place(30);
    auto* face = dynamic_cast<MarketDisplayUIItem*>(node->custom_ui_item);
    ASSERT_NE(face, nullptr);
    tool->_sync_cpp_graph(Json::array({node_record(30, 700, records_of(node))}), Json::array(), {30});
    ASSERT_EQ(tool->_market_ticker_state.count(30), 1u);
    // The condition never holds, so this simply lets events run for 300 ms, time in which an
    // unwanted request would show up.
    wait_until([] { return false; }, 300);
    EXPECT_TRUE(server.paths().isEmpty());  // Connect off: no traffic
    EXPECT_EQ(face->status_text, "Idle");

    set(node, "Connect", 1.0);
    ASSERT_TRUE(wait_until([&] { return face->status_text == QString::fromUtf8("Live \u00b7 just now"); }, 10000));
    ASSERT_EQ(server.paths().size(), 1);
    EXPECT_EQ(server.paths()[0], "/first/simple/price?ids=bitcoin,ethereum,tether,binancecoin&vs_currencies=usd");
    const QStringList texts = {"$67,234.50", "$2.500", "$0.1234", "$0.000012"};
    const QStringList tickers = {"BTC", "ETH", "USDT", "BNB"};
    // For slot s, input 20 + s carries the trend and 28 + s the pulse; with 24 + s they make up
    // the twelve inputs checked further down.
    for (int s = 0; s < 4; ++s) {
        ASSERT_TRUE(face->rows[size_t(s)]) << s;
        EXPECT_EQ(MarketDisplayUIItem::_format_price(face->rows[size_t(s)]->raw), texts[s]);
        EXPECT_EQ(face->rows[size_t(s)]->symbol, tickers[s]);
        EXPECT_EQ(sent("set_param(30," + std::to_string(28 + s) + ",0.5)"), 1);  // a first price: mid phase
    }

    // Rising prices every second: trend and pulse go to the top.
    use("rise");
    set(node, "Interval", 1.0);
    ASSERT_TRUE(wait_until([&] { return sent("set_param(30,20,1)") == 1; }, 10000));
    EXPECT_GE(sent("set_param(30,28,0.999999)"), 1);

    // Connect off: all twelve inputs to their rest at once, rows cleared, Idle.
    FakeEngine::reset();
    set(node, "Connect", 0.0);
    // No events are processed between the switch and these checks, so the rest values must be sent
    // from within the call itself.
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(sent("set_param(30," + std::to_string(20 + s) + ",0)"), 1) << s;
        EXPECT_EQ(sent("set_param(30," + std::to_string(24 + s) + ",0)"), 1) << s;
        EXPECT_EQ(sent("set_param(30," + std::to_string(28 + s) + ",0.5)"), 1) << s;
    }
    EXPECT_EQ(face->status_text, "Idle");
    EXPECT_FALSE(face->rows[0]);
    // A reply still in flight when Connect went off is dropped.
    FakeEngine::reset();
    auto* worker = qobject_cast<MarketDataWorker*>(tool->_market_ticker_state[30].worker);
    ASSERT_NE(worker, nullptr);
    // Emitting the worker's own signals by hand imitates a late reply without depending on timing;
    // process_events then delivers whatever was queued.
    emit worker->prices_received(MarketPrices{{"bitcoin", 1.0}});
    emit worker->status(QString::fromUtf8("Live \u00b7 just now"));
    process_events();
    EXPECT_TRUE(FakeEngine::calls().empty());
    EXPECT_FALSE(face->rows[0]);
    EXPECT_EQ(face->status_text, "Idle");

    QImage img(320, 118, QImage::Format_ARGB32);
    face->update_row(0, QStringLiteral("BTC"), 67234.5, 0.5, {1, 2, 1.5, 3});
    img.fill(Qt::black);
    QPainter p(&img);
    face->paint(&p, nullptr, nullptr);
    p.end();
    EXPECT_TRUE(img.save("/tmp/56_market_feed.png"));
}

TEST_F(MarketFeedTest, AStalledRequestLeavesTheUiRunningAndRemovalNeverWaits) {
    use("stall");
    nodes::ModuleNode* node = place(31);
    tool->_sync_cpp_graph(Json::array({node_record(31, 700, records_of(node))}), Json::array(), {31});
    set(node, "Connect", 1.0);
    // The request is listed before the script starts its 10 s sleep, so from here on the worker is
    // waiting for a reply.
    ASSERT_TRUE(wait_until([&] { return server.paths().size() == 1; }, 10000));
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(33);
    wait_until([] { return false; }, 500);
    // A 33 ms timer could fire about 15 times in 500 ms; asking for 5 leaves room for a busy
    // machine.
    EXPECT_GE(ticks, 5);
    auto* face = dynamic_cast<MarketDisplayUIItem*>(node->custom_ui_item);
    EXPECT_EQ(face->status_text, QString::fromUtf8("Polling\u2026"));

    // Removal returns at once; the switched-off worker drops its call and ends.
    QPointer<QThread> thread(tool->_market_ticker_state[31].thread);
    tool->_sync_cpp_graph(Json::array(), Json::array(), {});
    // Checked before any events run: the state must be gone when the sync call returns.
    EXPECT_TRUE(tool->_market_ticker_state.empty());
    ASSERT_TRUE(wait_until([&] { return thread.isNull(); }, 5000));
    EXPECT_EQ(bundle->count_containing("on removal", "WARN"), 0);
}

}  // namespace
