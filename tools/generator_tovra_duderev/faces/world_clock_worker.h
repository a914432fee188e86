// The World Clock feed: the pure functions that turn a city's local time,
// position and weather observation into the module's live inputs, and the
// worker that runs them on its own thread (time and sun ten times a second,
// weather every five minutes). The configuration setters and stop_ticking
// may be called from any thread; the loop runs on the worker's thread.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace duderev::faces {

// A wall-clock reading with microseconds.
struct CivilTime {
    QDate date;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    static CivilTime from(const QDateTime& t);
};

inline constexpr double _CYCLE_PERIOD_SECONDS[4] = {60, 3600, 43200, 86400};
inline constexpr int _NWS_TIMEOUT_S = 8;
inline constexpr const char* _NWS_USER_AGENT = "TovraLorvi-Sorvanta-WorldClock/1.0";
inline constexpr double TICK_SECONDS = 0.1;
inline constexpr double WEATHER_POLL_SECONDS = 300.0;
inline constexpr double WORST_CASE_POLL_SECONDS = 15.0;
// The public host of the weather service; the environment variable
// TOVRA_WORLD_CLOCK_WEATHER_URL replaces it (a loopback test server).
inline constexpr const char* WEATHER_SERVICE_BASE = "https://api.weather.gov";
// Longest weather reply read; a longer one counts as a failed fetch.
inline constexpr size_t WEATHER_REPLY_MAX_BYTES = 1 << 20;

double phase_for_cycle(const CivilTime& local, int cycle);
double solar_elevation_01(double latitude, double longitude, const CivilTime& utc);
double solar_elevation_01(double latitude, double longitude);  // now
std::optional<double> _nws_value(const nlohmann::json& properties, const char* key);
std::optional<double> normalize_temp(std::optional<double> celsius);
std::optional<double> normalize_wind_speed(std::optional<double> kmh);
std::optional<double> normalize_wind_dir(std::optional<double> degrees);
// True when the time-zone database offers any zone.
bool zone_database_available();
// "HH:MM:SS" now in the zone, none for an empty or unknown name.
std::optional<QString> local_time_string(const std::optional<QString>& zone);

// The weather base URL in force and whether it may be used: https, or plain
// http to a loopback host only.
QString weather_base_url();
bool weather_url_allowed(const QString& base);

struct WorldClockWeather {
    std::optional<double> temp, wdir, wspd;
    bool empty() const { return !temp && !wdir && !wspd; }
};
using SlotValues = QMap<int, double>;
using SlotWeather = QMap<int, WorldClockWeather>;

class WorldClockWorker : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<double()>;              // monotonic seconds
    using Fetch = std::function<std::optional<nlohmann::json>(const QString& station)>;

    WorldClockWorker();

    void set_cities(const std::vector<std::optional<QString>>& zones);
    void set_cycles(const std::vector<int>& cycles);
    void set_geo(const std::vector<std::optional<std::pair<double, double>>>& positions);
    void set_stations(const std::vector<std::optional<QString>>& stations);
    Q_INVOKABLE void start_ticking();
    void stop_ticking();
    bool running() const { return running_.load(); }

    // One pass of each, as the loop runs them.
    void _tick_once();
    void _poll_weather_once();
    std::optional<nlohmann::json> _fetch_station(const QString& station) const;

    // Test seams: the monotonic clock, the UTC clock and the fetch.
    Clock monotonic;
    std::function<QDateTime()> utc_now;
    Fetch fetch;
    double last_poll_time() const { return last_poll_.load(); }

signals:
    void phases_ready(const duderev::faces::SlotValues& phases);
    void solar_ready(const duderev::faces::SlotValues& solar);
    void weather_ready(const duderev::faces::SlotWeather& weather);
    void status(const QString& text);

private:
    const QTimeZone* _zone(const QString& name);

    mutable std::mutex mutex_;
    std::vector<std::optional<QString>> zones_, stations_;
    std::vector<int> cycles_;
    std::vector<std::optional<std::pair<double, double>>> geo_;
    std::atomic<bool> running_{false};
    std::atomic<double> last_poll_{0.0};
    std::map<QString, std::optional<QTimeZone>> zone_cache_;  // worker thread only
};

}  // namespace duderev::faces

Q_DECLARE_METATYPE(duderev::faces::WorldClockWeather)
