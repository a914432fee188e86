/*
 * Runs a price poller for a ticker node and turns its replies into engine values.
 * sync_market_ticker decodes the parameter records and, for a node it has no record of, builds a
 * Feed with a worker on its own thread; first and later settings both go through apply, which
 * forwards just the differences from the Feed's last_ fields. Worker signals return through queued
 * connections to the tool, where on_prices runs each price through the slot's normalizer and
 * pushes the results. Feed_alive guards those handlers, since a queued signal can arrive after its
 * record has been dropped or replaced.
 */
#include "tools/generator_tovra_duderev/main/market_feed.h"

#include <QMetaObject>
#include <QThread>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/generator_tovra_duderev/faces/market_ui.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/main/world_clock_feed.h"
#include "tools/generator_tovra_duderev/node_constants.h"
#include "tools/generator_tovra_duderev/nodes/module_node.h"

namespace nc = duderev::node_constants;

namespace duderev {

namespace {

using Json = nlohmann::ordered_json;
using faces::AutoNormalizer;
using faces::MarketDataWorker;
using faces::MarketDisplayUIItem;

// Each base is the first of four consecutive engine indices, one per slot: slot 2 writes to 22, 26
// and 30.
constexpr int kTrendBase = 20, kVolatilityBase = 24, kPulseBase = 28;

// The parameter records once decoded. The coins are row numbers in the coin table, not coin ids;
// coin_row turns them into text.
struct Settings {
    bool connect = false;
    std::array<int, 4> coins{};
    double interval = 30.0;
    int window = 32;
    bool bipolar = true;
};

// Connect, the four coin rows, Interval, Window and Bipolar by engine index;
// nothing when one is missing or not a number.
std::optional<Settings> read_settings(const Json& params) {
    if (!params.is_array()) return std::nullopt;
    std::map<int, double> by_index;
    for (size_t position = 0; position < params.size(); ++position) {
        const Json& entry = params[position];
        if (!entry.is_object()) continue;
        auto val = entry.find("val");
        if (val == entry.end()) continue;
        // Without an engine_idx the place in the array counts, and skipped entries count too: the
        // third entry is index 2 even when the first two were unusable.
        int eidx = int(position);
        if (auto e = entry.find("engine_idx"); e != entry.end()) {
            // A malformed index drops the entry instead of falling back to its position, which
            // could overwrite the meaning of another control.
            if (!e->is_number_integer()) continue;
            eidx = e->get<int>();
        }
        double d = 0;
        // Switches may come as booleans; they become 1 or 0 and are compared with 0.5 below. Text
        // values are passed over.
        if (val->is_number()) d = val->get<double>();
        else if (val->is_boolean()) d = val->get<bool>() ? 1 : 0;
        else continue;
        // emplace keeps the first entry when two carry the same index.
        by_index.emplace(eidx, d);
    }
    auto at = [&](int i) -> std::optional<double> {
        auto it = by_index.find(i);
        // The bound of 1e9 keeps the later casts to int defined, since every value let through
        // fits a 32-bit int; NaN and infinity count as missing.
        if (it == by_index.end() || !std::isfinite(it->second) || std::abs(it->second) > 1e9) return std::nullopt;
        return it->second;
    };
    Settings s;
    const auto connect = at(0), interval = at(5), window = at(6), bipolar = at(7);
    if (!connect || !interval || !window || !bipolar) return std::nullopt;
    for (int c = 0; c < 4; ++c) {
        const auto coin = at(1 + c);
        if (!coin) return std::nullopt;
        s.coins[size_t(c)] = int(*coin);
    }
    s.connect = *connect >= 0.5;
    s.interval = *interval;
    s.window = int(*window);
    s.bipolar = *bipolar >= 0.5;
    return s;
}

// (coin id, ticker) of a row; row 0 when out of range.
std::pair<QString, QString> coin_row(int index) {
    const Json rows = nc::get("MARKET_TICKER_COINS");
    if (!rows.is_array() || rows.empty()) return {};
    if (index < 0 || index >= int(rows.size())) index = 0;
    const Json& r = rows[size_t(index)];
    // A row that is too short or holds something other than text gives an empty string, so callers
    // always get a pair.
    auto text = [&](size_t i) {
        return r.size() > i && r[i].is_string() ? QString::fromStdString(r[i].get<std::string>()) : QString();
    };
    return {text(0), text(2)};
}

// State of one node's feed. The last_ fields mirror what the worker and normalizers were last
// told, so whoever changes those must update the fields too, or apply will miss or repeat a
// change. The Feed is shared by the signal handlers and the tool's record; the worker is a plain
// pointer that is deleted when its thread finishes.
struct Feed {
    int node_id = 0;
    MarketDataWorker* worker = nullptr;
    std::array<AutoNormalizer, 4> normalizers;
    // Parallel lists in slot order; the same coin may stand in several slots, each with its own
    // normalizer.
    QStringList last_symbols, last_tickers;
    double last_interval = 30.0;
    int last_window = 32;
    bool last_bipolar = true;
    bool last_connect = false;
};

// The node id alone is not enough: a newer record for the same node can hold another worker, and
// signals of the old one must not act on it.
bool feed_alive(GeneratorTovraDuderevTool& tool, const Feed& feed) {
    auto it = tool._market_ticker_state.find(feed.node_id);
    return it != tool._market_ticker_state.end() && it->second.worker == feed.worker;
}

// Looks the face up afresh on every call, so no pointer to it is kept between events. Null means
// that there is no canvas, node or face of this kind; callers then skip the drawing and still feed
// the engine.
MarketDisplayUIItem* face_of(GeneratorTovraDuderevTool& tool, int node_id) {
    try {
        if (!tool.canvas) return nullptr;
        auto it = tool.canvas->active_node_index.find(node_id);
        if (it == tool.canvas->active_node_index.end() || !it->second) return nullptr;
        return dynamic_cast<MarketDisplayUIItem*>(it->second->custom_ui_item);
    } catch (...) {
        return nullptr;
    }
}

void push_axes(GeneratorTovraDuderevTool& tool, int node_id, int slot, double trend, double volatility,
               double pulse) {
    // A slot outside the range would land in the next block: trend for slot 4 would be index 24,
    // the volatility of slot 0.
    if (slot < 0 || slot > 3) return;
    push_feed_value(tool, node_id, kTrendBase + slot, trend);
    push_feed_value(tool, node_id, kVolatilityBase + slot, volatility);
    push_feed_value(tool, node_id, kPulseBase + slot, pulse);
}

void show_status(GeneratorTovraDuderevTool& tool, int node_id, const QString& text, const QString& kind) {
    if (MarketDisplayUIItem* face = face_of(tool, node_id)) {
        try {
            face->update_status(text, kind);
        } catch (...) {
        }
    }
}

void on_prices(GeneratorTovraDuderevTool& tool, Feed& feed, const faces::MarketPrices& prices) {
    // A reply that was in flight when Connect went off belongs to the old
    // session: the module already rests at its idle values.
    if (!feed.last_connect) return;
    MarketDisplayUIItem* face = face_of(tool, feed.node_id);
    for (int s = 0; s < 4; ++s) {
        AutoNormalizer& norm = feed.normalizers[size_t(s)];
        const QString id = feed.last_symbols.value(s), ticker = feed.last_tickers.value(s);
        auto price = prices.find(id);
        if (price == prices.end()) {
            // A coin absent from the reply shows no price but keeps its last level and history;
            // its engine values stay as they were, because push_axes is skipped.
            if (face) face->update_row(s, ticker, std::nullopt, norm.last_norm, norm.history_snapshot());
            continue;
        }
        // The price goes in first, as derive_axes takes no argument and works from the
        // normalizer's state.
        const double level = norm.feed(price.value());
        const auto [trend, volatility, pulse] = norm.derive_axes();
        push_axes(tool, feed.node_id, s, trend, volatility, pulse);
        if (face) face->update_row(s, ticker, price.value(), level, norm.history_snapshot());
    }
    show_status(tool, feed.node_id, QString::fromUtf8("Live \u00b7 just now"), QStringLiteral("live"));
}

// Compares each setting with the last one applied and passes on what differs. Connect comes last,
// so that polling starts with the new coins and interval already set.
void apply(GeneratorTovraDuderevTool& tool, Feed& feed, const Settings& s) {
    QStringList ids, tickers;
    for (int c : s.coins) {
        const auto [id, ticker] = coin_row(c);
        ids << id;
        tickers << ticker;
    }
    if (ids != feed.last_symbols) {
        MarketDisplayUIItem* face = face_of(tool, feed.node_id);
        for (int slot = 0; slot < 4; ++slot) {
            // A slot whose coin is unchanged keeps its history: going from A, B, C, D to A, E, C,
            // D resets slot 1 and no other, because the range learned from one coin does not fit
            // another.
            if (ids.value(slot) == feed.last_symbols.value(slot)) continue;
            feed.normalizers[size_t(slot)].reset();
            if (face) face->update_row(slot, tickers.value(slot), std::nullopt, 0.0, {});
        }
        feed.worker->set_symbols(ids);
        feed.last_symbols = ids;
        feed.last_tickers = tickers;
        // While connected, the new coins are asked for at once instead of after the rest of the
        // interval.
        if (feed.last_connect) feed.worker->request_immediate_poll();
    }
    if (s.interval != feed.last_interval) {
        feed.worker->set_interval(s.interval);
        feed.last_interval = s.interval;
    }
    if (s.window != feed.last_window) {
        for (AutoNormalizer& n : feed.normalizers) n.set_window(s.window);
        feed.last_window = s.window;
    }
    if (s.bipolar != feed.last_bipolar) {
        for (AutoNormalizer& n : feed.normalizers) n.set_bipolar(s.bipolar);
        feed.last_bipolar = s.bipolar;
    }
    if (s.connect != feed.last_connect) {
        feed.last_connect = s.connect;
        if (s.connect) {
            // Queued, so that start_polling runs on the worker's own thread and not on the
            // caller's.
            QMetaObject::invokeMethod(feed.worker, "start_polling", Qt::QueuedConnection);
            show_status(tool, feed.node_id, QString::fromUtf8("Polling\u2026"), QStringLiteral("polling"));
        } else {
            feed.worker->stop_polling();
            // Puts the engine at the idle values, 0 for trend and volatility and 0.5 for pulse,
            // since no further price will come to replace the last ones.
            for (int slot = 0; slot < 4; ++slot) push_axes(tool, feed.node_id, slot, 0.0, 0.0, 0.5);
            if (MarketDisplayUIItem* face = face_of(tool, feed.node_id)) face->clear_all();
            show_status(tool, feed.node_id, QStringLiteral("Idle"), QStringLiteral("idle"));
        }
    }
}

// The tool is the receiver and the connections are queued, so the handlers run on the tool's
// thread. Each lambda that uses the Feed holds a share of it, which keeps it valid for the
// feed_alive check even after the record is gone.
void connect_handlers(GeneratorTovraDuderevTool& tool, const std::shared_ptr<Feed>& feed) {
    GeneratorTovraDuderevTool* t = &tool;
    QObject::connect(
        feed->worker, &MarketDataWorker::prices_received, t,
        [t, feed](const faces::MarketPrices& prices) {
            if (feed_alive(*t, *feed)) on_prices(*t, *feed, prices);
        },
        Qt::QueuedConnection);
    // A failed poll changes nothing here: the module holds its last values
    // and the worker's status tells of the failure.
    QObject::connect(feed->worker, &MarketDataWorker::poll_failed, t, [](const QString&) {}, Qt::QueuedConnection);
    QObject::connect(
        feed->worker, &MarketDataWorker::status, t,
        [t, feed](const QString& text) {
            if (!feed_alive(*t, *feed)) return;
            // Worker lines still queued from before a switch-off stay off the face.
            if (!feed->last_connect) return;
            show_status(*t, feed->node_id, text, market_status_kind(text));
        },
        Qt::QueuedConnection);
}

}  // namespace

QString market_status_kind(const QString& text) {
    const QString lower = text.toLower();
    // Error words are tested first and win over the others: "Polling failed" is an error, not
    // polling. Text that matches nothing, empty text included, is idle.
    for (const char* word : {"error", "rate limit", "failed", "missing"})
        if (lower.contains(QLatin1String(word))) return QStringLiteral("error");
    if (lower.contains(QLatin1String("polling"))) return QStringLiteral("polling");
    if (lower.contains(QLatin1String("live"))) return QStringLiteral("live");
    return QStringLiteral("idle");
}

void sync_market_ticker(GeneratorTovraDuderevTool& tool, int node_id, const Json& params) {
    if (tool._shutting_down || !tool.engine_lib) return;
    const auto read = read_settings(params);
    // Unreadable records change nothing: no worker is made, and a running one keeps its settings.
    if (!read) return;
    auto existing = tool._market_ticker_state.find(node_id);
    if (existing != tool._market_ticker_state.end()) {
        if (existing->second.set_params) existing->second.set_params(params);
        return;
    }

    auto feed = std::make_shared<Feed>();
    feed->node_id = node_id;
    auto* worker = new MarketDataWorker();
    feed->worker = worker;
    auto* thread = new QThread();
    thread->setObjectName(QStringLiteral("MarketTicker-%1").arg(node_id));
    worker->moveToThread(thread);
    // The worker has no parent, as moveToThread requires, so the end of its thread is what deletes
    // it.
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    thread->start();
    connect_handlers(tool, feed);

    for (AutoNormalizer& n : feed->normalizers) n = AutoNormalizer(read->window, read->bipolar);
    for (int c : read->coins) {
        const auto [id, ticker] = coin_row(c);
        feed->last_symbols << id;
        feed->last_tickers << ticker;
    }
    feed->last_interval = read->interval;
    feed->last_window = std::max(2, read->window);
    feed->last_bipolar = read->bipolar;
    // Left false whatever the face says, so that the apply at the end sees a switched-on Connect
    // as a change and starts polling by the usual path. The other fields already hold the values
    // read, which is why the worker is given its coins and interval directly below.
    feed->last_connect = false;
    worker->set_symbols(feed->last_symbols);
    worker->set_interval(read->interval);

    FeedWorkerRecord record;
    record.worker = worker;
    record.thread = thread;
    record.stop = [worker] { worker->stop_polling(); };
    GeneratorTovraDuderevTool* t = &tool;
    // This capture keeps the Feed alive as long as the record. Later syncs come through here, so
    // the shutdown and engine checks are made again.
    record.set_params = [t, feed](const Json& p) {
        if (t->_shutting_down || !t->engine_lib) return;
        if (const auto s = read_settings(p)) apply(*t, *feed, *s);
    };
    tool._market_ticker_state[node_id] = record;
    apply(tool, *feed, *read);
}

}  // namespace duderev
