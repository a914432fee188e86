/*
 * Runs a background clock worker for each node and carries its readings to the engine and the
 * node's face. sync_world_clock builds the worker, its thread and a record in the tool's
 * _world_clock_state; a later call for the same node goes through the record's set_params into
 * update_feed. The worker's signals come back queued to the UI thread, pass feed_alive and end in
 * push_feed_value or in the face's rows. A shared Feed keeps the cities and cycles last handed
 * over, which decides what counts as a change. The record must be stored before a queued handler
 * runs, because feed_alive looks it up.
 */
#include "tools/generator_tovra_duderev/main/world_clock_feed.h"

#include <QMetaObject>
#include <QThread>

#include <array>
#include <cmath>
#include <memory>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/world_clock_face.h"
#include "tools/generator_tovra_duderev/faces/world_clock_worker.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace nc = duderev::node_constants;

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;
using faces::WorldClockDisplayUIItem;
using faces::WorldClockWorker;

// Filled from columns 0, 1, 3, 4 and 5 of a WORLD_CLOCK_CITIES row; column 2 is not read.
struct CityRow {
    QString name, zone;
    double latitude = 0, longitude = 0;
    QString station;
};

// An index outside the table falls back to row 0, so an odd control value still yields a city. A
// column that is absent or of the wrong type becomes an empty text or 0, and only an empty table
// gives a wholly empty row.
CityRow city_row(int index) {
    const Json rows = nc::get("WORLD_CLOCK_CITIES");
    if (!rows.is_array() || rows.empty()) return {};
    if (index < 0 || index >= int(rows.size())) index = 0;
    const Json& r = rows[size_t(index)];
    auto text = [&](size_t i) { return r.size() > i && r[i].is_string() ? QString::fromStdString(r[i].get<std::string>()) : QString(); };
    auto number = [&](size_t i) { return r.size() > i && r[i].is_number() ? r[i].get<double>() : 0.0; };
    return {text(0), text(1), number(3), number(4), text(5)};
}

// Tells a real index from one that city_row would replace with row 0.
bool valid_city(int index) {
    const Json rows = nc::get("WORLD_CLOCK_CITIES");
    return rows.is_array() && index >= 0 && index < int(rows.size());
}

// Has no fallback row, unlike city_row: a bad index gives an empty label.
QString cycle_label(int index) {
    const Json options = nc::get("WORLD_CLOCK_CYCLE_OPTIONS");
    if (!options.is_array() || index < 0 || index >= int(options.size()) || !options[size_t(index)].is_string())
        return QString();
    return QString::fromStdString(options[size_t(index)].get<std::string>());
}

// The array position is the slot number, 0 to 3, which the worker's result maps use as their key.
struct Slots {
    std::array<int, 4> cities{}, cycles{}, enables{};
};

// The City, Cycle and Enable values by position; nothing when one is
// missing or not a number.
std::optional<Slots> read_slots(const Json& params) {
    if (!params.is_array()) return std::nullopt;
    auto value_at = [&](size_t pos) -> std::optional<int> {
        if (pos >= params.size() || !params[pos].is_object()) return std::nullopt;
        auto v = params[pos].find("val");
        if (v == params[pos].end()) return std::nullopt;
        double d = 0;
        if (v->is_number()) d = v->get<double>();
        else if (v->is_boolean()) d = v->get<bool>() ? 1 : 0;
        else return std::nullopt;
        // Converting a double that an int cannot hold is undefined, so NaN, infinities and
        // anything beyond 1e9 are refused before the cast.
        if (!std::isfinite(d) || std::abs(d) > 1e9) return std::nullopt;
        return int(d);  // truncated, as the catalogue's integer reading
    };
    Slots s;
    for (size_t c = 0; c < 4; ++c) {
        // Each slot takes five positions: City at +0, Cycle at +1, Enable at +3. Slot 2 therefore
        // reads 10, 11 and 13, and slot 3 reaches up to 18, so fewer than 19 records give no
        // result.
        auto city = value_at(5 * c), cycle = value_at(5 * c + 1), enable = value_at(5 * c + 3);
        // One unreadable value rejects the whole set, so callers never act on a half-read node.
        if (!city || !cycle || !enable) return std::nullopt;
        s.cities[c] = *city;
        s.cycles[c] = *cycle;
        s.enables[c] = *enable;
    }
    return s;
}

// What the tool keeps of a node's feed beside its record.
struct Feed {
    int node_id = 0;
    WorldClockWorker* worker = nullptr;
    // What the worker was last given. update_feed compares against these and the handlers label
    // the rows from them, so they must change together with the worker's own settings.
    std::array<int, 4> last_cities{}, last_cycles{};
};

// A queued signal can arrive after the node's record was removed, or after a new worker took over
// the same node id. Comparing the worker pointer as well as the id turns both away.
bool feed_alive(GeneratorTovraDuderevTool& tool, const Feed& feed) {
    auto it = tool._world_clock_state.find(feed.node_id);
    return it != tool._world_clock_state.end() && it->second.worker == feed.worker;
}

// The face is looked up at each use rather than kept, so a handler holds no pointer to an item
// that may be gone. The result is null without a canvas, a node or a face of this type.
WorldClockDisplayUIItem* face_of(GeneratorTovraDuderevTool& tool, int node_id) {
    if (!tool.canvas) return nullptr;
    auto it = tool.canvas->active_node_index.find(node_id);
    if (it == tool.canvas->active_node_index.end() || !it->second) return nullptr;
    return dynamic_cast<WorldClockDisplayUIItem*>(it->second->custom_ui_item);
}

void push(GeneratorTovraDuderevTool& tool, int node_id, int index, double value) {
    push_feed_value(tool, node_id, index, value);
}

// The local time is worked out at the moment of the call, so a row's clock moves on only when it
// is filled again.
void fill_row(WorldClockDisplayUIItem* face, int slot, int city, int cycle) {
    if (!face) return;
    const CityRow row = city_row(city);
    face->update_row(slot, row.name, faces::local_time_string(row.zone), cycle_label(cycle));
}

// Reads the Feed, not the parameters, so last_cities and last_cycles must be up to date before the
// call.
void fill_rows(GeneratorTovraDuderevTool& tool, const Feed& feed) {
    WorldClockDisplayUIItem* face = face_of(tool, feed.node_id);
    for (int s = 0; s < 4; ++s) fill_row(face, s, feed.last_cities[size_t(s)], feed.last_cycles[size_t(s)]);
}

// Builds three parallel lists with one entry per slot, so a slot without a zone or station holds
// an empty optional instead of shifting the others. The setters are called directly from the UI
// thread although the worker lives on another one.
void hand_cities(WorldClockWorker* worker, const std::array<int, 4>& cities) {
    std::vector<std::optional<QString>> zones, stations;
    std::vector<std::optional<std::pair<double, double>>> geo;
    for (int c : cities) {
        const CityRow row = city_row(c);
        zones.emplace_back(row.zone.isEmpty() ? std::nullopt : std::optional<QString>(row.zone));
        stations.emplace_back(row.station.isEmpty() ? std::nullopt : std::optional<QString>(row.station));
        geo.emplace_back(std::make_pair(row.latitude, row.longitude));
    }
    worker->set_cities(zones);
    worker->set_geo(geo);
    worker->set_stations(stations);
}

// Unreadable parameters leave the worker and the face as they were. Cities and cycles are compared
// separately, so a new cycle does not hand the cities over again.
void update_feed(GeneratorTovraDuderevTool& tool, Feed& feed, const Json& params) {
    if (tool._shutting_down || !tool.engine_lib) return;
    const auto read = read_slots(params);
    if (!read) return;
    const bool cities_changed = read->cities != feed.last_cities;
    const bool cycles_changed = read->cycles != feed.last_cycles;
    if (cities_changed) {
        hand_cities(feed.worker, read->cities);
        feed.last_cities = read->cities;
    }
    if (cycles_changed) {
        feed.worker->set_cycles({read->cycles.begin(), read->cycles.end()});
        feed.last_cycles = read->cycles;
    }
    // Comes after both arrays are stored, so the face shows the new names and labels at once
    // instead of waiting for the next phases signal.
    if (cities_changed || cycles_changed) fill_rows(tool, feed);
}

// The tool is the context object of each connection: the handlers run on its thread and are
// dropped if it is destroyed. They hold the Feed by shared_ptr, so it outlives the record while a
// signal is still queued.
void connect_handlers(GeneratorTovraDuderevTool& tool, const std::shared_ptr<Feed>& feed) {
    WorldClockWorker* worker = feed->worker;
    const int id = feed->node_id;
    // The engine index of a value is its base plus the slot, so the phase of slot 2 goes to
    // phase_base + 2.
    const int phase_base = nc::integer("WORLD_CLOCK_PHASE_IN_BASE");
    const int temp_base = nc::integer("WORLD_CLOCK_TEMP_IN_BASE");
    const int solar_base = nc::integer("WORLD_CLOCK_SOLAR_IN_BASE");
    const int dir_base = nc::integer("WORLD_CLOCK_WINDDIR_IN_BASE");
    const int speed_base = nc::integer("WORLD_CLOCK_WINDSPEED_IN_BASE");
    GeneratorTovraDuderevTool* t = &tool;
    QObject::connect(
        worker, &WorldClockWorker::phases_ready, t,
        [t, feed, id, phase_base](const faces::SlotValues& phases) {
            if (!feed_alive(*t, *feed)) return;
            WorldClockDisplayUIItem* face = face_of(*t, id);
            for (auto it = phases.begin(); it != phases.end(); ++it) {
                const int s = it.key();
                // The key indexes four-element arrays below, so other slots are skipped.
                if (s < 0 || s > 3) continue;
                push(*t, id, phase_base + s, it.value());
                // The phases signal also serves to refresh the row's local time. With a city index
                // outside the table the row is left alone, as fill_row would write the first city
                // into it.
                if (valid_city(feed->last_cities[size_t(s)]))
                    fill_row(face, s, feed->last_cities[size_t(s)], feed->last_cycles[size_t(s)]);
            }
        },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &WorldClockWorker::solar_ready, t,
        [t, feed, id, solar_base](const faces::SlotValues& solar) {
            if (!feed_alive(*t, *feed)) return;
            for (auto it = solar.begin(); it != solar.end(); ++it)
                if (it.key() >= 0 && it.key() <= 3) push(*t, id, solar_base + it.key(), it.value());
        },
        Qt::QueuedConnection);
    // The three readings are independent: an absent one sends nothing to the engine, which keeps
    // its earlier value, while the face text is rebuilt without it.
    QObject::connect(
        worker, &WorldClockWorker::weather_ready, t,
        [t, feed, id, temp_base, dir_base, speed_base](const faces::SlotWeather& weather) {
            if (!feed_alive(*t, *feed)) return;
            WorldClockDisplayUIItem* face = face_of(*t, id);
            for (auto it = weather.begin(); it != weather.end(); ++it) {
                const int s = it.key();
                if (s < 0 || s > 3) continue;
                const faces::WorldClockWeather& w = it.value();
                if (w.temp) push(*t, id, temp_base + s, *w.temp);
                if (w.wdir) push(*t, id, dir_base + s, *w.wdir);
                if (w.wspd) push(*t, id, speed_base + s, *w.wspd);
                if (face) face->update_row_weather(s, _format_world_clock_weather(w.temp, w.wdir, w.wspd));
            }
        },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &WorldClockWorker::status, t,
        [t, feed, id](const QString& text) {
            if (!feed_alive(*t, *feed)) return;
            if (WorldClockDisplayUIItem* face = face_of(*t, id)) face->update_status(text, world_clock_status_kind(text));
        },
        Qt::QueuedConnection);
}

}  // namespace

// Drops the value without an engine, during a repeat or when it is not finite; during a build it
// postpones it. The cache is written only after the engine call returned normally.
void push_feed_value(GeneratorTovraDuderevTool& tool, int node_id, int index, double value) {
    EngineLibrary* lib = tool.engine_lib.get();
    if (!lib || !lib->engine_set_param || !std::isfinite(value)) return;
    // A load may still have its module's build on the way to the engine:
    // the value follows once the load is over.
    if (tool.canvas && tool.canvas->building()) {
        GeneratorTovraDuderevTool* t = &tool;
        // The postponed call runs through all the checks again, so a value that matches the cache
        // by then is not sent.
        tool.canvas->after_build([t, node_id, index, value] { push_feed_value(*t, node_id, index, value); });
        return;
    }
    // Narrowed before the comparison because the cache holds what the engine received: two doubles
    // that round to the same float count as unchanged.
    const float f = float(value);
    const auto key = std::make_pair(node_id, index);
    auto cached = tool._active_cpp_params.find(key);
    if (cached != tool._active_cpp_params.end() && cached->second == f) return;
    try {
        lib->engine_set_param(node_id, index, f);
    } catch (...) {
        return;  // not cached: the value goes again with the next push
    }
    tool._active_cpp_params[key] = f;
}

// Matching ignores case, and the error words are tested first: "Running, weather unavailable"
// gives "error".
QString world_clock_status_kind(const QString& text) {
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("unavailable")) || lower.contains(QLatin1String("error")))
        return QStringLiteral("error");
    if (lower.contains(QLatin1String("running"))) return QStringLiteral("running");
    return QStringLiteral("idle");
}

// Absent or non-finite readings are left out, so the text may have one part, two or three, or be
// empty.
QString _format_world_clock_weather(std::optional<double> temp, std::optional<double> direction,
                                    std::optional<double> speed) {
    static const char* const kArrows[8] = {"\u2191", "\u2197", "\u2192", "\u2198",
                                           "\u2193", "\u2199", "\u2190", "\u2196"};
    QStringList parts;
    if (temp && std::isfinite(*temp)) {
        const double c = *temp * nc::real("WORLD_CLOCK_TEMP_SPAN_C") + nc::real("WORLD_CLOCK_TEMP_REF_C");
        parts << QString::asprintf("%.0f", c) + QString::fromUtf8("\u00B0C");
    }
    if (direction && std::isfinite(*direction) && std::abs(*direction) < 1e9) {
        // Scales a full turn of 0 to 1 to eight arrows and rounds to the nearest: 0.3 gives 2.9,
        // cut to 2, the right arrow; 0.97 gives 8.26, cut to 8, which wraps to 0. The added 8
        // keeps the index from going negative.
        const int octant = ((int(*direction * 8 + 0.5) % 8) + 8) % 8;
        parts << QString::fromUtf8(kArrows[octant]);
    }
    if (speed && std::isfinite(*speed)) parts << QString::asprintf("%.0f", *speed * nc::real("WORLD_CLOCK_WINDSPEED_MAX_KMH"));
    return parts.join(QLatin1Char(' '));
}

void sync_world_clock(GeneratorTovraDuderevTool& tool, int node_id, const Json& params) {
    if (tool._shutting_down || !tool.engine_lib) return;
    auto existing = tool._world_clock_state.find(node_id);
    if (existing != tool._world_clock_state.end()) {
        if (existing->second.set_params) existing->second.set_params(params);
        return;
    }
    const auto read = read_slots(params);
    // Without complete parameters no worker is made and no record stored, so the next sync tries
    // again.
    if (!read) return;

    auto feed = std::make_shared<Feed>();
    feed->node_id = node_id;
    // Made without a parent, since Qt does not move an object with a parent to another thread.
    auto* worker = new WorldClockWorker();
    feed->worker = worker;
    auto* thread = new QThread();
    worker->moveToThread(thread);
    // The worker is freed as its thread finishes; the QThread object itself is not deleted here.
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    // The thread already runs, but ticking is requested only at the end, after the handlers are
    // connected.
    connect_handlers(tool, feed);

    FeedWorkerRecord record;
    record.worker = worker;
    record.thread = thread;
    record.stop = [worker] { worker->stop_ticking(); };
    GeneratorTovraDuderevTool* t = &tool;
    record.set_params = [t, feed](const Json& p) { update_feed(*t, *feed, p); };
    tool._world_clock_state[node_id] = record;

    feed->last_cities = read->cities;
    feed->last_cycles = read->cycles;
    hand_cities(worker, read->cities);
    worker->set_cycles({read->cycles.begin(), read->cycles.end()});
    fill_rows(tool, *feed);
    // Posted to the worker's own thread, and last, so the first tick finds its cities and cycles
    // in place. It is called by name, so start_ticking must stay known to Qt's meta-object system.
    QMetaObject::invokeMethod(worker, "start_ticking", Qt::QueuedConnection);
    if (WorldClockDisplayUIItem* face = face_of(tool, node_id))
        face->update_status(QStringLiteral("Running"), QStringLiteral("running"));
}

}  // namespace duderev
