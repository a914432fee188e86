// The World Clock: phase, sun and weather functions, the face's row rules,
// the worker's poll period with an injected clock, and the tool's feed
// against a loopback fake weather server (requests, headers, city and cycle
// changes, the offline status). A picture of the face goes to /tmp.
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "nodes_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/world_clock_face.h"
#include "tools/generator_tovra_duderev/faces/world_clock_worker.h"
#include "tools/generator_tovra_duderev/main/world_clock_feed.h"

using namespace duderev;
using namespace duderev::faces;
using namespace duderev::test;

namespace {

// Times here are UTC when the sun functions read them. The default date is the March equinox,
// which the sun tests need: the sun then stands almost overhead at the equator around noon.
CivilTime at(int h, int m, int s, int us, QDate date = QDate(2026, 3, 20)) { return {date, h, m, s, us}; }

// The cycle index picks the period: 0 a minute, 1 an hour, 2 twelve hours, 3 a day. At 06:30:15,
// cycle 0 gives 15/60 = 0.25; at 12:00, cycle 2 has just wrapped to 0 while cycle 3 is at 0.5. The
// two out-of-range cases use 06:30:00 because only the hour gives 0.5 there: the minute would give
// 0 and the day about 0.27.
TEST(WorldClockFunctions, PhasesOfTheFourCycles) {
    struct Case {
        CivilTime t;
        int cycle;
        double phase;
    };
    const Case cases[] = {
        {at(12, 0, 0, 0), 2, 0.0},          {at(12, 0, 0, 0), 3, 0.5},
        {at(6, 30, 15, 0), 0, 0.25},        {at(6, 30, 0, 0), 1, 0.5},
        {at(6, 30, 0, 0), -1, 0.5},         {at(6, 30, 0, 0), 4, 0.5},  // out of range: Hour
        {at(18, 0, 0, 0), 2, 0.5},          {at(0, 0, 0, 500000), 0, 0.5 / 60},
    };
    for (const Case& c : cases) EXPECT_NEAR(phase_for_cycle(c.t, c.cycle), c.phase, 1e-12) << c.cycle;
    // One microsecond before midnight the day's phase is 1 - 1e-6/86400, about 1 - 1.16e-11. The
    // bounds demand that the microseconds count and that the phase still stays below 1.
    const double last = phase_for_cycle(at(23, 59, 59, 999999), 3);
    EXPECT_LT(last, 1.0);
    EXPECT_GT(last, 1.0 - 2e-11);
}

TEST(WorldClockFunctions, SunWeatherValuesAndTheirText) {
    // Night is exactly 0; near the equator at solar noon of an equinox about 1.
    EXPECT_EQ(solar_elevation_01(40.64, -73.78, at(5, 0, 0, 0)), 0.0);  // 00:00 in New York
    // Solar noon at longitude 0 falls about seven minutes after 12:00 UTC on this date, hence
    // 12:07.
    const double noon = solar_elevation_01(0.0, 0.0, at(12, 7, 0, 0));
    EXPECT_GT(noon, 0.97);
    EXPECT_LE(noon, 1.0);
    // At 60 degrees north the equinox sun climbs to about 30 degrees. A linear share of 90
    // degrees, 0.33, is within the bound; the plain sine, 0.5, is not.
    EXPECT_LT(solar_elevation_01(60.0, 0.0, at(12, 7, 0, 0)), 0.4);

    // The temperature scale is centred on 15 °C with 30 degrees to either side: (45 - 15) / 30 =
    // 1. Readings beyond the ends are clamped, so 60 also gives 1.
    EXPECT_EQ(normalize_temp(45.0), 1.0);
    EXPECT_EQ(normalize_temp(60.0), 1.0);
    EXPECT_EQ(normalize_temp(-15.0), -1.0);
    EXPECT_EQ(normalize_temp(15.0), 0.0);
    // Full scale is 60 km/h, so 30 gives 0.5 and 90 is clamped to 1.
    EXPECT_EQ(normalize_wind_speed(90.0), 1.0);
    EXPECT_EQ(normalize_wind_speed(30.0), 0.5);
    // A direction wraps where the other two clamp: 450 is 90 past a full turn, 90/360 = 0.25, and
    // -90 becomes 270/360 = 0.75.
    EXPECT_EQ(normalize_wind_dir(360.0), 0.0);
    EXPECT_EQ(normalize_wind_dir(450.0), 0.25);
    EXPECT_EQ(normalize_wind_dir(-90.0), 0.75);
    // A missing reading must stay missing. Turned into 0 it would read as 15 °C.
    EXPECT_FALSE(normalize_temp(std::nullopt));

    // One object with several shapes of reading: a number, a null, a number in quotes, a bare
    // number where an object belongs, an array as the value, and an object with no value at all.
    const nlohmann::json props = nlohmann::json::parse(R"({
        "temperature": {"unitCode": "wmoUnit:degC", "value": 21.5},
        "windSpeed": {"value": null},
        "windDirection": {"value": "270"},
        "dewpoint": 12,
        "heatIndex": {"value": [1]},
        "barometricPressure": {}
    })");
    EXPECT_EQ(_nws_value(props, "temperature"), 21.5);
    EXPECT_FALSE(_nws_value(props, "windSpeed"));
    // A number sent as text is still accepted.
    EXPECT_EQ(_nws_value(props, "windDirection"), 270.0);
    for (const char* key : {"dewpoint", "heatIndex", "barometricPressure", "missing"})
        EXPECT_FALSE(_nws_value(props, key)) << key;
    // The container itself may have the wrong type; that yields no value and must not throw.
    EXPECT_FALSE(_nws_value(nlohmann::json::array(), "temperature"));
    // Text such as "nan" can parse as a floating-point number, so a parsed value must also be
    // finite to count.
    EXPECT_FALSE(_nws_value(nlohmann::json::parse(R"({"t": {"value": "nan"}})"), "t"));

    // The formatter undoes the normalising: 20 °C goes in as 5/30 and comes back as 20, and 30
    // km/h goes in as 0.5 and comes back as 30. The direction is a share of a turn clockwise from
    // ↑, so 0.25 draws →.
    EXPECT_EQ(_format_world_clock_weather(normalize_temp(20.0), normalize_wind_dir(90.0), normalize_wind_speed(30.0)),
              QString::fromUtf8("20°C → 30"));
    EXPECT_EQ(_format_world_clock_weather(0.25 / 30.0 * 2, std::nullopt, std::nullopt),  // 15.5 -> 16
              QString::fromUtf8("16°C"));
    // 0.99 of a turn is 356.4 degrees, nearest to a full turn, so the arrow wraps round to ↑. A
    // wind speed of 0 is a real reading and is printed, unlike a missing one.
    EXPECT_EQ(_format_world_clock_weather(std::nullopt, 0.99, 0.0), QString::fromUtf8("↑ 0"));
    EXPECT_EQ(_format_world_clock_weather(std::nullopt, std::nullopt, std::nullopt), "");
    // The kind is derived from the status text alone, so rewording a status can change the colour
    // the face gives it.
    EXPECT_EQ(world_clock_status_kind("Time-zone database unavailable"), "error");
    EXPECT_EQ(world_clock_status_kind("Running"), "running");
    EXPECT_EQ(world_clock_status_kind(QString::fromUtf8("Weather offline — holding last")), "idle");

    // Local time text and zones a day apart.
    EXPECT_TRUE(local_time_string(QString("Pacific/Guam")).has_value());
    // Eight characters are HH:MM:SS, the same width as the face's --:--:-- placeholder.
    EXPECT_EQ(local_time_string(QString("Pacific/Guam"))->size(), 8);
    // An unknown zone and a null name both give no time, which lets the caller show the
    // placeholder.
    EXPECT_FALSE(local_time_string(QString("Nowhere/Atlantis")));
    EXPECT_FALSE(local_time_string(QString()));
    // Midnight UTC on 1 June is 10:00 the same day in Guam (+10) and 13:00 on 31 May in Pago Pago
    // (-11). This also shows that the machine's zone database has both names.
    const QDateTime utc(QDate(2026, 6, 1), QTime(0, 0), QTimeZone::utc());
    EXPECT_EQ(utc.toTimeZone(QTimeZone("Pacific/Guam")).date(), QDate(2026, 6, 1));
    EXPECT_EQ(utc.toTimeZone(QTimeZone("Pacific/Pago_Pago")).date(), QDate(2026, 5, 31));

    // The service needs https, while plain http is accepted for loopback. The feed tests below
    // depend on that exception, because their fake server speaks plain http.
    EXPECT_TRUE(weather_url_allowed("https://api.weather.gov"));
    EXPECT_TRUE(weather_url_allowed("http://127.0.0.1:8080"));
    EXPECT_FALSE(weather_url_allowed("http://api.weather.gov"));
    EXPECT_FALSE(weather_url_allowed("ftp://127.0.0.1"));
    EXPECT_FALSE(weather_url_allowed("not a url"));
}

TEST(WorldClockFace, RowRulesStatusColoursAndPicture) {
    // Painting text needs an application object, so this comes before the face is made.
    qt_app();
    WorldClockDisplayUIItem face;
    EXPECT_EQ(face.boundingRect(), QRectF(0, 0, 396, 118));
    EXPECT_EQ(face.status_text, "Idle");
    for (const auto& row : face.rows) EXPECT_FALSE(row);

    // Slots run from 0 to 3. An index on either side of that range is ignored and must not touch a
    // neighbouring row.
    face.update_row(-1, QString("X"), QString("01:00:00"), QString("Hour"));
    face.update_row(4, QString("X"), QString("01:00:00"), QString("Hour"));
    for (const auto& row : face.rows) EXPECT_FALSE(row);

    face.update_row(0, QString("New York"), QString("10:11:12"), QString("Hour"));
    EXPECT_EQ(face.rows[0]->weather, "");  // the middle dot until weather arrives
    face.update_row_weather(0, QString::fromUtf8("20°C → 30"));
    // Leaving out the weather argument keeps the row's old weather. Time updates come far more
    // often than readings and would otherwise blank them.
    face.update_row(0, QString("New York"), QString("10:11:13"), QString("Day"));
    EXPECT_EQ(face.rows[0]->weather, QString::fromUtf8("20°C → 30"));  // kept
    EXPECT_EQ(face.rows[0]->cycle, "Day");
    // A null time keeps the row and shows dashes, while a null name, in the next case, leaves the
    // row empty.
    face.update_row(1, QString("Guam"), QString(), QString("Minute"));
    EXPECT_EQ(face.rows[1]->time, "--:--:--");
    face.update_row(2, QString(), QString("10:00:00"), QString("Hour"));
    EXPECT_FALSE(face.rows[2]);
    // Weather alone cannot create a row: a reading for an empty slot is dropped.
    face.update_row_weather(2, QString("ignored"));
    EXPECT_FALSE(face.rows[2]);
    face.update_row(3, QString("Honolulu"), QString("04:11:12"), QString("12-Hour"), QString::fromUtf8("27°C ↗ 12"));

    const QColor dim = node_constants::color("COLOR_TEXT_DIM");
    face.update_status(QString::fromUtf8("Weather offline — holding last"), world_clock_status_kind(QString::fromUtf8("Weather offline — holding last")));
    EXPECT_EQ(face.status_colour(), dim);
    // An unknown kind falls back to the normal control colour.
    face.update_status(QString("Something"), "strange");
    EXPECT_EQ(face.status_colour(), node_constants::color("COLOR_CONTROL"));
    face.update_status(QString("Time-zone database unavailable"), "error");
    EXPECT_EQ(face.status_colour(), node_constants::color("COLOR_ERROR"));
    // With no kind given the colour returns to normal, so the error kind set just before does not
    // stick.
    face.update_status(QString("Running"));
    EXPECT_EQ(face.status_colour(), node_constants::color("COLOR_CONTROL"));

    // The image has the size of boundingRect, so the whole face fits without scaling.
    QImage img(396, 118, QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    // The option and widget are null here, so paint must not read them.
    face.paint(&p, nullptr, nullptr);
    p.end();
    EXPECT_TRUE(img.save("/tmp/55_world_clock_face.png"));

    face.clear_all();
    EXPECT_EQ(face.status_text, "Idle");
    EXPECT_FALSE(face.rows[0]);
}

// ---- the worker with an injected clock

TEST(WorldClockWorkerLoop, PollsAtStartThenEveryFiveMinutesAndOnStationChanges) {
    qt_app();
    // The worker has no parent because moveToThread refuses an object that has one. The test owns
    // it and deletes it at the end.
    auto* worker = new WorldClockWorker();
    // The test thread moves this clock while the worker's thread reads it, hence the atomic; the
    // list of fetched stations is guarded by the mutex for the same reason.
    std::atomic<double> now{1000.0};
    std::mutex m;
    std::vector<QString> fetched;
    // Both hooks are set before the thread starts, so the worker never runs with its real clock or
    // network.
    worker->monotonic = [&] { return now.load(); };
    worker->fetch = [&](const QString& station) -> std::optional<nlohmann::json> {
        std::lock_guard<std::mutex> lock(m);
        fetched.push_back(station);
        return nlohmann::json::parse(R"({"temperature": {"value": 15}})");
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return fetched.size();
    };
    worker->set_cities({QString("America/New_York"), QString("Pacific/Guam")});
    // The middle slot has no station and is passed over, so one poll of these three slots makes
    // two fetches.
    worker->set_stations({QString("KJFK"), std::nullopt, QString("PGUM")});
    QThread thread;
    worker->moveToThread(&thread);
    thread.start();
    // Queued, so that start_ticking runs in the worker's own thread once its event loop is up, not
    // in the caller's.
    QMetaObject::invokeMethod(worker, "start_ticking", Qt::QueuedConnection);
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    EXPECT_EQ(fetched, (std::vector<QString>{"KJFK", "PGUM"}));
    QMetaObject::invokeMethod(worker, "start_ticking", Qt::QueuedConnection);  // already running: nothing

    // 299 s after the first poll nothing is due yet. The real 300 ms give a wrong poll time to
    // show itself.
    now = 1299.0;
    QThread::msleep(300);
    EXPECT_EQ(count(), 2u);
    now = 1300.0;  // 300 s after the start of the first poll
    ASSERT_TRUE(wait_until([&] { return count() == 4; }));
    worker->set_cycles({3, 3});  // no poll
    QThread::msleep(300);
    EXPECT_EQ(count(), 4u);
    worker->set_stations({QString("KJFK"), std::nullopt, QString("PGUM")});  // unchanged: no poll
    QThread::msleep(300);
    EXPECT_EQ(count(), 4u);
    // The clock still stands at 1300, so this fetch can only come from the changed station list: 4
    // + 1 = 5.
    worker->set_stations({QString("KORD")});
    ASSERT_TRUE(wait_until([&] { return count() == 5; }));
    EXPECT_EQ(fetched.back(), "KORD");

    // The order matters: ticking stops, the thread's event loop ends, and the thread is joined.
    // Only then can running() be read and the worker deleted without another thread using it.
    worker->stop_ticking();
    thread.quit();
    ASSERT_TRUE(thread.wait(3000));
    EXPECT_FALSE(worker->running());
    delete worker;
}

// ---- the tool's feed against a loopback weather server

class WeatherServer : public QObject {
public:
    // The server lives on the test's thread, so it answers only while that thread handles events.
    // A blocking call there would wait for a reply that cannot come.
    WeatherServer() {
        // Port 0 lets the system pick a free port, which base() then reports, so parallel runs do
        // not collide.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // drained.
            while (QTcpSocket* socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready(socket); });
        });
    }
    QString base() const { return QString("http://127.0.0.1:%1").arg(server.serverPort()); }
    void on_ready(QTcpSocket* socket) {
        // A request may arrive in pieces. They are gathered for each socket until the blank line
        // that ends the headers; a GET has no body to wait for.
        buffers[socket] += socket->readAll();
        if (!buffers[socket].contains("\r\n\r\n")) return;
        const QByteArray head = buffers[socket];
        requests << QString::fromUtf8(head);
        // The second word of the request line is the path: "GET /a HTTP/1.1" gives "/a".
        const QByteArray path = head.split(' ').value(1);
        // A path with no prepared body gets the same 500 as the offline state, so a test makes a
        // station fail simply by leaving it out.
        QByteArray status = "500 Internal Server Error", body = "{}";
        if (!offline && bodies.count(path)) {
            status = "200 OK";
            body = bodies[path];
        }
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/geo+json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->flush();
        // Qt sends what is still waiting to be written before it closes the socket, so the reply
        // is not cut short.
        socket->disconnectFromHost();
    }
    QStringList paths() const {
        QStringList out;
        for (const QString& r : requests) out << r.split(' ').value(1);
        return out;
    }
    QTcpServer server;
    QMap<QTcpSocket*, QByteArray> buffers;
    // Whole request heads in order of arrival; paths() and the header checks both read them.
    QStringList requests;
    std::map<QByteArray, QByteArray> bodies;
    bool offline = false;
};

// Runs the real tool with a fake engine that records calls as text and with the loopback server in
// place of the weather service.
class WorldClockFeedTest : public QtFixture {
protected:
    void SetUp() override {
        // Set before the tool exists, so no request can go to the real service.
        qputenv("TOVRA_WORLD_CLOCK_WEATHER_URL", server.base().toUtf8());
        bundle = std::make_unique<ToolContextBundle>(home);
        tool = std::make_unique<GeneratorTovraDuderevTool>(bundle->context.get());
        process_events();
        tool->engine_lib = FakeEngine::make();
        FakeEngine::reset();
    }
    // The empty graph goes first, while the engine, canvas and nodes still exist for the worker's
    // shutdown. The canvas index holds raw pointers, so its entries are erased before the nodes
    // are freed, and the tool goes before the bundle whose context it uses.
    void TearDown() override {
        tool->_sync_cpp_graph(Json::array(), Json::array(), {});  // stops the node's worker
        tool->engine_lib.reset();
        for (auto& [id, node] : live) tool->canvas->active_node_index.erase(id);
        live.clear();
        tool.reset();
        bundle.reset();
        qunsetenv("TOVRA_WORLD_CLOCK_WEATHER_URL");
        QtFixture::TearDown();
    }
    // The fixture owns the node through `live` and the canvas gets a raw pointer. Moving the
    // unique_ptr does not move the node, so both pointers stay valid until TearDown.
    nodes::ModuleNode* place(const QString& name, int id) {
        auto node = make_node(name);
        node->node_id = id;
        tool->canvas->active_node_index[id] = node.get();
        live[id] = std::move(node);
        return live[id].get();
    }
    // Builds the parameter list from the node's controls. Icons are skipped and take no position,
    // so a control without an engine index is numbered among the non-icon controls only: knob,
    // icon, knob gives 0 and 1.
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
    // Counts calls that begin with the prefix. The comma after the parameter number matters:
    // "set_param(21,2" would also count parameters 24 and 28.
    int sent_count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& call : FakeEngine::calls())
            if (call.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    WeatherServer server;
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<GeneratorTovraDuderevTool> tool;
    std::map<int, std::unique_ptr<nodes::ModuleNode>> live;
};

TEST_F(WorldClockFeedTest, PollsEachStationInSlotOrderAndFollowsCityChanges) {
    // The stations cover different outcomes: a full reading, a null value, a `properties` that is
    // no object, and a plain failure.
    server.bodies["/stations/KJFK/observations/latest"] =
        R"({"properties": {"temperature": {"value": 20}, "windDirection": {"value": 90}, "windSpeed": {"value": 30}}})";
    server.bodies["/stations/KLAX/observations/latest"] = R"({"properties": {"temperature": {"value": null}}})";
    server.bodies["/stations/PGUM/observations/latest"] = R"({"properties": "not an object"})";
    server.bodies["/stations/KORD/observations/latest"] = R"({"properties": {"windSpeed": {"value": 6}}})";
    // PHNL answers 500.

    nodes::ModuleNode* node = place("World Clock", 21);
    auto* face = dynamic_cast<WorldClockDisplayUIItem*>(node->custom_ui_item);
    ASSERT_NE(face, nullptr);
    // Syncing a graph that holds the node is what starts its feed. The names and times below are
    // checked straight after it, so they must not wait for any weather.
    tool->_sync_cpp_graph(Json::array({node_record(21, 903, records_of(node))}), Json::array(), {21});
    ASSERT_EQ(tool->_world_clock_state.count(21), 1u);
    EXPECT_EQ(face->status_text, "Running");
    for (int s = 0; s < 4; ++s) ASSERT_TRUE(face->rows[size_t(s)]) << s;
    EXPECT_EQ(face->rows[0]->name, "New York");
    EXPECT_EQ(face->rows[3]->name, "Guam");
    EXPECT_EQ(face->rows[1]->cycle, "Hour");
    EXPECT_EQ(face->rows[0]->time.size(), 8);

    // One GET per station at start, in slot order, with the service's headers.
    ASSERT_TRUE(wait_until([&] { return server.requests.size() >= 4; }, 10000));
    process_events();
    // The third station fails, yet the fourth is still asked: one failure does not end the round.
    EXPECT_EQ(server.paths(), (QStringList{"/stations/KJFK/observations/latest", "/stations/KLAX/observations/latest",
                                           "/stations/PHNL/observations/latest", "/stations/PGUM/observations/latest"}));
    for (const QString& r : server.requests) {
        EXPECT_TRUE(r.startsWith("GET ")) << r.toStdString();
        EXPECT_TRUE(r.contains("User-Agent: TovraLorvi-Sorvanta-WorldClock/1.0\r\n")) << r.toStdString();
        EXPECT_TRUE(r.contains("Accept: application/geo+json\r\n")) << r.toStdString();
    }
    // The weather reaches the engine and the face; slots without values keep the dot.
    ASSERT_TRUE(wait_until([&] { return !face->rows[0]->weather.isEmpty(); }, 5000));
    EXPECT_EQ(face->rows[0]->weather, QString::fromUtf8("20°C → 30"));
    EXPECT_EQ(face->rows[1]->weather, "");
    // Parameter 28 is the first slot's temperature and 29 the second's; 40 carries the first
    // slot's wind speed, 30/60 = 0.5. A count of 1 also shows that a reading is sent once, not on
    // each tick.
    EXPECT_EQ(sent_count("set_param(21,28,"), 1);  // New York's temperature
    EXPECT_EQ(sent_count("set_param(21,29,"), 0);  // Los Angeles reported none
    EXPECT_EQ(sent_count("set_param(21,40,0.5"), 1);
    // One station answering is enough to stay "Running"; the offline status further down appears
    // when all of them fail.
    EXPECT_EQ(face->status_text, "Running");
    // Phases and sun flow ten times a second; unchanged values are not resent.
    ASSERT_TRUE(wait_until([&] { return sent_count("set_param(21,24,") > 0 && sent_count("set_param(21,32,") > 0; }));

    // A cycle change does not poll; a city change polls at once.
    node->control_named("Cycle 1")->update_value_external(3.0);
    // The control and the feed are told separately: the line above changes the knob, this one
    // passes the value on. Value 3 is the day cycle.
    tool->_sync_cpp_param(21, node->control_named("Cycle 1")->p_idx, 3.0);
    EXPECT_EQ(face->rows[0]->cycle, "Day");
    test::process_events();
    QThread::msleep(400);
    // A connection made during the sleep waits in the system until events are handled, so this
    // call must come before the count is checked.
    process_events();
    EXPECT_EQ(server.requests.size(), 4);

    node->control_named("City 1")->update_value_external(5.0);  // Chicago
    tool->_sync_cpp_param(21, node->control_named("City 1")->p_idx, 5.0);
    EXPECT_EQ(face->rows[0]->name, "Chicago");
    // A city change polls all four slots again, not just the changed one: 4 + 4 = 8. The new round
    // starts at index 4 with slot one's new station.
    ASSERT_TRUE(wait_until([&] { return server.requests.size() >= 8; }, 10000));
    EXPECT_EQ(server.paths()[4], "/stations/KORD/observations/latest");
    ASSERT_TRUE(wait_until([&] { return face->rows[0]->weather == "6"; }, 5000));  // 6 km/h, no temperature

    // Every station failing: the offline status in the dim colour.
    server.offline = true;
    // Another city change forces a round at once, without the five-minute wait, and now each
    // station answers 500.
    node->control_named("City 2")->update_value_external(4.0);  // Denver
    tool->_sync_cpp_param(21, node->control_named("City 2")->p_idx, 4.0);
    const QString offline = QString::fromUtf8("Weather offline — holding last");
    ASSERT_TRUE(wait_until([&] { return face->status_text == offline; }, 10000));
    EXPECT_EQ(face->status_colour(), node_constants::color("COLOR_TEXT_DIM"));
    EXPECT_EQ(face->rows[0]->weather, "6");  // Chicago's last reading is held

    QImage img(396, 118, QImage::Format_ARGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    face->paint(&p, nullptr, nullptr);
    p.end();
    EXPECT_TRUE(img.save("/tmp/55_world_clock_feed.png"));

    // Removal stops the worker within the budget.
    tool->_sync_cpp_graph(Json::array(), Json::array(), {});
    // The node's state entry goes with the node, so no feed is left for an id that may be used
    // again.
    EXPECT_TRUE(tool->_world_clock_state.empty());
}

// Outside input: replies that are too long, not JSON, not UTF-8 or of the
// wrong shape, and error statuses, all read as a failed fetch.
TEST_F(WorldClockFeedTest, MalformedOrOversizedRepliesAreMissingValues) {
    // The padding alone is as long as the limit, so the whole reply exceeds it. It is otherwise
    // valid JSON with a good temperature, so only its size can make it fail.
    const QByteArray big = "{\"properties\": {\"temperature\": {\"value\": 1}}, \"pad\": \"" +
                           QByteArray(int(WEATHER_REPLY_MAX_BYTES), 'x') + "\"}";
    server.bodies["/stations/BIG/observations/latest"] = big;
    server.bodies["/stations/TEXT/observations/latest"] = "<html>no</html>";
    // The bytes 0xFF and 0xFE never occur in valid UTF-8.
    server.bodies["/stations/UTF/observations/latest"] = "{\"properties\": {\"t\": \"\xff\xfe\"}}";
    server.bodies["/stations/LIST/observations/latest"] = "[1, 2]";
    // The control case: it shows that the other stations fail because of their replies, not
    // because of the setup.
    server.bodies["/stations/GOOD/observations/latest"] = R"({"properties": {"temperature": {"value": 3}}})";
    WorldClockWorker worker;
    struct Case {
        const char* station;
        bool answer;
    };
    for (const Case& c : {Case{"BIG", false}, {"TEXT", false}, {"UTF", false}, {"LIST", false}, {"NONE", false},
                          {"../x", false}, {"GOOD", true}}) {
        std::atomic<int> state{0};
        std::optional<nlohmann::json> got;
        // The fetch blocks until its reply arrives, and the reply is sent by the server on this
        // test's thread. It therefore runs in a thread of its own while wait_until keeps events
        // moving here.
        QThread* t = QThread::create([&] {
            got = worker._fetch_station(QString::fromLatin1(c.station));
            state = 1;
        });
        t->start();
        ASSERT_TRUE(wait_until([&] { return state.load() == 1; }, 10000)) << c.station;
        // The flag is set just before the thread ends, so the thread is joined before it is
        // deleted; Qt aborts on destroying a running QThread.
        t->wait();
        delete t;
        EXPECT_EQ(got.has_value(), c.answer) << c.station;
    }
    // A station name becomes part of the request path, so one with path steps in it must not reach
    // the server as such a request.
    EXPECT_FALSE(server.paths().contains("/stations/../x/observations/latest"));
    // Plain http to a host that is not loopback is refused before any request.
    qputenv("TOVRA_WORLD_CLOCK_WEATHER_URL", "http://example.invalid");
    // Called directly on this thread, which works because the address is refused before there is
    // anything to wait for. The same worker sees the new address, so the variable is read at each
    // fetch.
    EXPECT_FALSE(worker._fetch_station("GOOD"));
}

}  // namespace
