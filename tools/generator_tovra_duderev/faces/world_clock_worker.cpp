/*
 * Turns the zones, positions and station ids held in four slots into cycle phases, sun heights and
 * normalised weather. start_ticking loops on its thread; each pass runs _tick_once and, when the
 * interval is over or the stations have changed, _poll_weather_once. The setters replace whole
 * lists under mutex_, and each pass copies what it needs under the same lock, then works on the
 * copies. Results leave as signals whose maps hold just the slots that have a value, so a missing
 * key means no value, not zero.
 */
#include "tools/generator_tovra_duderev/faces/world_clock_worker.h"

#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

namespace duderev::faces {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Cuts or pads a list to exactly four entries, which lets the loops index slots 0 to 3 unchecked.
// Two cities given leave slots 2 and 3 holding pad.
template <typename T>
std::vector<T> four(const std::vector<T>& in, const T& pad) {
    std::vector<T> out(in.begin(), in.begin() + std::min<size_t>(in.size(), 4));
    while (out.size() < 4) out.push_back(pad);
    return out;
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// libcurl write callback: returning a count other than the one offered fails the transfer. It
// counts the bytes that really arrive, so the limit also holds for a reply that declares no
// length.
size_t collect_bounded(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > WEATHER_REPLY_MAX_BYTES) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// QUrl::host() gives an IPv6 address without its brackets, hence the bare "::1".
bool loopback_host(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

}  // namespace

// Takes the fields as they read in the zone t already carries, so callers convert first. Qt
// resolves milliseconds: 250 ms becomes 250000 microseconds.
CivilTime CivilTime::from(const QDateTime& t) {
    const QTime time = t.time();
    return {t.date(), time.hour(), time.minute(), time.second(), time.msec() * 1000};
}

// Returns the part of the chosen cycle that has passed. At 15:30:00, cycle 1 gives 1800 / 3600 =
// 0.5, cycle 2 gives 12600 / 43200, about 0.29, and cycle 3 gives 55800 / 86400, about 0.65. A
// cycle outside 0 to 3 counts as 1.
double phase_for_cycle(const CivilTime& local, int cycle) {
    if (cycle < 0 || cycle > 3) cycle = 1;
    const double in_minute = local.second + local.microsecond / 1000000.0;
    const double in_hour = local.minute * 60 + in_minute;
    const double in_day = local.hour * 3600 + in_hour;
    double phase = 0.0;
    switch (cycle) {
        case 0: phase = in_minute / 60.0; break;
        case 1: phase = in_hour / 3600.0; break;
        case 2: phase = std::fmod(in_day, 43200.0) / 43200.0; break;
        default: phase = in_day / 86400.0; break;
    }
    phase = std::fmod(phase, 1.0);
    if (phase < 0) phase += 1.0;
    return phase;
}

// Sun height from the usual Fourier approximation of the equation of time and the declination: 0
// at or below the horizon, 1 overhead. Latitude and longitude are in degrees, east positive, and
// the time must be UTC.
double solar_elevation_01(double latitude, double longitude, const CivilTime& utc) {
    const int d = utc.date.dayOfYear();
    const double h = utc.hour + utc.minute / 60.0 + utc.second / 3600.0;
    // Angle of the year in radians, 0 at noon UTC on 1 January.
    const double g = 2 * kPi / 365.0 * (d - 1 + (h - 12) / 24.0);
    const double eqtime = 229.18 * (0.000075 + 0.001868 * std::cos(g) - 0.032077 * std::sin(g) -
                                    0.014615 * std::cos(2 * g) - 0.040849 * std::sin(2 * g));
    const double decl = 0.006918 - 0.399912 * std::cos(g) + 0.070257 * std::sin(g) - 0.006758 * std::cos(2 * g) +
                        0.000907 * std::sin(2 * g) - 0.002697 * std::cos(3 * g) + 0.00148 * std::sin(3 * g);
    // In minutes: the sun gains 4 per degree of longitude, so 90 degrees east is 360 minutes
    // ahead.
    const double offset = eqtime + 4 * longitude;
    const double solar_time = h * 60 + offset;
    // Solar noon, 720 minutes, gives 720 / 4 - 180 = 0 degrees; every 4 minutes adds one more.
    const double hour_angle = (solar_time / 4 - 180) * kPi / 180;
    const double phi = latitude * kPi / 180;
    double cz = std::sin(phi) * std::sin(decl) + std::cos(phi) * std::cos(decl) * std::cos(hour_angle);
    // Rounding can carry the sine of the elevation just past 1, where asin would return NaN.
    cz = std::clamp(cz, -1.0, 1.0);
    return std::clamp(std::asin(cz) / (kPi / 2), 0.0, 1.0);
}

double solar_elevation_01(double latitude, double longitude) {
    return solar_elevation_01(latitude, longitude, CivilTime::from(QDateTime::currentDateTimeUtc()));
}

// Reads properties[key]["value"]. A missing key, a null or an unexpected type gives none, so one
// bad field does not spoil the others.
std::optional<double> _nws_value(const nlohmann::json& properties, const char* key) {
    if (!properties.is_object()) return std::nullopt;
    auto entry = properties.find(key);
    if (entry == properties.end() || !entry->is_object()) return std::nullopt;
    auto value = entry->find("value");
    if (value == entry->end() || value->is_null()) return std::nullopt;
    double v = 0;
    if (value->is_number() || value->is_boolean()) {
        v = value->is_boolean() ? (value->get<bool>() ? 1.0 : 0.0) : value->get<double>();
    } else if (value->is_string()) {
        bool ok = false;
        v = QString::fromStdString(value->get<std::string>()).trimmed().toDouble(&ok);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;  // outside input: never a NaN into the engine
    return v;
}

// Maps -15 to 45 degrees onto -1 to 1, centred on 15: 30 gives 0.5, and anything beyond is
// clamped.
std::optional<double> normalize_temp(std::optional<double> c) {
    if (!c) return std::nullopt;
    return std::clamp((*c - 15.0) / 30.0, -1.0, 1.0);
}

std::optional<double> normalize_wind_speed(std::optional<double> v) {
    if (!v) return std::nullopt;
    return std::clamp(*v / 60.0, 0.0, 1.0);
}

std::optional<double> normalize_wind_dir(std::optional<double> d) {
    if (!d) return std::nullopt;
    double r = std::fmod(*d, 360.0);
    // fmod keeps the sign, so -90 becomes 270 and the result 0.75.
    if (r < 0) r += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, which has to wrap to 0 to keep the
    // result below 1.
    if (r >= 360.0) r = 0.0;
    return r / 360.0;
}

// Asked once per process and remembered, since listing the zones is too costly for a call made on
// every tick.
bool zone_database_available() {
    static const bool available = !QTimeZone::availableTimeZoneIds().isEmpty();
    return available;
}

std::optional<QString> local_time_string(const std::optional<QString>& zone) {
    if (!zone || zone->isEmpty() || !zone_database_available()) return std::nullopt;
    const QTimeZone tz(zone->toUtf8());
    if (!tz.isValid()) return std::nullopt;
    return QDateTime::currentDateTimeUtc().toTimeZone(tz).toString(QStringLiteral("HH:mm:ss"));
}

// A blank variable counts as unset. Trailing slashes go because _fetch_station appends a path that
// starts with one.
QString weather_base_url() {
    QString base = qEnvironmentVariable("TOVRA_WORLD_CLOCK_WEATHER_URL").trimmed();
    if (base.isEmpty()) base = QString::fromLatin1(WEATHER_SERVICE_BASE);
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base;
}

bool weather_url_allowed(const QString& base) {
    const QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    return scheme == QLatin1String("http") && loopback_host(url.host());
}

// ---------------------------------------------------------------- worker

WorldClockWorker::WorldClockWorker()
    : QObject(nullptr), zones_(4), stations_(4), cycles_(4, 1), geo_(4) {
    // Signals that cross threads are queued, and Qt can queue only argument types it knows by
    // name.
    qRegisterMetaType<SlotValues>("duderev::faces::SlotValues");
    qRegisterMetaType<SlotWeather>("duderev::faces::SlotWeather");
}

void WorldClockWorker::set_cities(const std::vector<std::optional<QString>>& zones) {
    auto list = four(zones, std::optional<QString>());
    std::lock_guard<std::mutex> lock(mutex_);
    zones_ = std::move(list);
}

void WorldClockWorker::set_cycles(const std::vector<int>& cycles) {
    auto list = four(cycles, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    cycles_ = std::move(list);
}

// A position with a NaN or infinite coordinate becomes an empty slot, so that slot gets no sun
// value.
void WorldClockWorker::set_geo(const std::vector<std::optional<std::pair<double, double>>>& positions) {
    auto list = four(positions, std::optional<std::pair<double, double>>());
    for (auto& p : list)
        if (p && (!std::isfinite(p->first) || !std::isfinite(p->second))) p.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    geo_ = std::move(list);
}

void WorldClockWorker::set_stations(const std::vector<std::optional<QString>>& stations) {
    auto list = four(stations, std::optional<QString>());
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the same stations again must not trigger a fetch. A real change zeroes last_poll_,
    // which the loop takes as due now.
    if (list == stations_) return;
    stations_ = std::move(list);
    last_poll_.store(0.0);
}

// Blocks its thread until stop_ticking is called. Calls queued to this object wait that long too,
// so the setters are meant to be called directly and rely on the mutex.
void WorldClockWorker::start_ticking() {
    if (running_.load()) return;
    if (!zone_database_available()) {
        emit status(QStringLiteral("Time-zone database unavailable"));
        return;
    }
    running_.store(true);
    last_poll_.store(0.0);
    emit status(QStringLiteral("Running"));
    while (running_.load()) {
        _tick_once();
        const double now = monotonic ? monotonic() : steady_seconds();
        const double last = last_poll_.load();
        if (last == 0.0 || now - last >= WEATHER_POLL_SECONDS) {
            // Stored before the poll, so that a set_stations call during a slow fetch can zero it
            // again and have the new stations polled on the next pass.
            last_poll_.store(now);
            _poll_weather_once();
        }
        QThread::msleep(static_cast<unsigned long>(TICK_SECONDS * 1000));
    }
}

// Only clears the flag: the loop may still be sleeping or inside a fetch when this returns, so
// wait for the thread before destroying the worker.
void WorldClockWorker::stop_ticking() { running_.store(false); }

// Unknown names are cached as empty, which spares a failed lookup on every tick. The pointer stays
// valid because std::map does not move its entries and none are erased.
const QTimeZone* WorldClockWorker::_zone(const QString& name) {
    if (name.isEmpty() || !zone_database_available()) return nullptr;
    auto it = zone_cache_.find(name);
    if (it == zone_cache_.end()) {
        QTimeZone tz(name.toUtf8());
        it = zone_cache_.emplace(name, tz.isValid() ? std::optional<QTimeZone>(tz) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
}

void WorldClockWorker::_tick_once() {
    std::vector<std::optional<QString>> zones;
    std::vector<int> cycles;
    std::vector<std::optional<std::pair<double, double>>> geo;
    {
        // The lock covers only the copies. The signals go out after it is released, so a directly
        // connected slot may call a setter without deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        zones = zones_;
        cycles = cycles_;
        geo = geo_;
    }
    // One reading serves all slots, so the cities cannot drift apart within a pass.
    const QDateTime now = utc_now ? utc_now() : QDateTime::currentDateTimeUtc();
    const CivilTime utc = CivilTime::from(now.toUTC());
    SlotValues phases, solar;
    for (int s = 0; s < 4; ++s) {
        if (zones[size_t(s)]) {
            if (const QTimeZone* tz = _zone(*zones[size_t(s)])) {
                const double phase = phase_for_cycle(CivilTime::from(now.toTimeZone(*tz)), cycles[size_t(s)]);
                if (std::isfinite(phase)) phases.insert(s, phase);
            }
        }
        if (geo[size_t(s)]) {
            const double e = solar_elevation_01(geo[size_t(s)]->first, geo[size_t(s)]->second, utc);
            if (std::isfinite(e)) solar.insert(s, e);
        }
    }
    if (!phases.isEmpty()) emit phases_ready(phases);
    if (!solar.isEmpty()) emit solar_ready(solar);
}

void WorldClockWorker::_poll_weather_once() {
    std::vector<std::optional<QString>> stations;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stations = stations_;
    }
    int attempts = 0, successes = 0;
    SlotWeather records;
    for (int s = 0; s < 4; ++s) {
        // Lets a stop take effect between stations. It also means that a direct call fetches
        // nothing unless running_ is set.
        if (!running_.load()) break;
        if (!stations[size_t(s)]) continue;
        ++attempts;
        const std::optional<nlohmann::json> props = fetch ? fetch(*stations[size_t(s)]) : _fetch_station(*stations[size_t(s)]);
        if (!props) continue;
        ++successes;
        WorldClockWeather w;
        w.temp = normalize_temp(_nws_value(*props, "temperature"));
        w.wdir = normalize_wind_dir(_nws_value(*props, "windDirection"));
        w.wspd = normalize_wind_speed(_nws_value(*props, "windSpeed"));
        if (!w.empty()) records.insert(s, w);
    }
    if (!records.isEmpty()) emit weather_ready(records);
    // One reply is enough for "Running", even if it held no usable value. With no station set,
    // neither status is sent.
    if (attempts > 0 && successes == 0) emit status(QString::fromUtf8("Weather offline \u2014 holding last"));
    else if (successes > 0) emit status(QStringLiteral("Running"));
}

std::optional<nlohmann::json> WorldClockWorker::_fetch_station(const QString& station) const {
    static const QRegularExpression kStation(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    // The id becomes part of the URL path: "KSEA" passes, while an empty id, "K/SEA" or a
    // nine-letter one ends here without a request.
    if (!kStation.match(station).hasMatch()) return std::nullopt;
    const QString base = weather_base_url();
    if (!weather_url_allowed(base)) return std::nullopt;
    const bool plain = QUrl(base).scheme().toLower() == QLatin1String("http");

    static std::once_flag curl_ready;
    // libcurl needs its global setup before any handle is used; call_once keeps several workers
    // from racing on it.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* handle = curl_easy_init();
    if (!handle) return std::nullopt;
    const QByteArray url = (base + QStringLiteral("/stations/%1/observations/latest").arg(station)).toUtf8();
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/geo+json");
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, _NWS_USER_AGENT);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, long(_NWS_TIMEOUT_S));
    // Without this, libcurl may use signals for timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Turns an HTTP status of 400 or above into an error code, so an error page is not parsed as
    // weather.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(WEATHER_REPLY_MAX_BYTES));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_bounded);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    // libcurl does not copy the header list, so it has to outlive the transfer.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return std::nullopt;
    // Invalid UTF-8 or JSON parses as discarded; nothing is thrown.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto props = doc.find("properties");
    if (props == doc.end() || !props->is_object()) return std::nullopt;
    return *props;
}

}  // namespace duderev::faces
