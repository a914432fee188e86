/*
 * Fetches coin prices over HTTP, scales price series to a common range and draws them as a panel
 * of rows. MarketDataWorker loops in the thread that calls start_polling(), and other threads
 * steer it through atomics and a locked symbol list. Each poll fetches, checks the reply and
 * reports by signals, and failures lengthen the wait before the next poll. AutoNormalizer keeps a
 * sliding window of values and derives its outputs from it. MarketDisplayUIItem only stores what
 * it is given through its update methods and paints that.
 */
#include "tools/generator_tovra_duderev/faces/market_ui.h"

#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/generator_tovra_duderev/helpers/fitted_text.h"
#include "tools/generator_tovra_duderev/node_constants.h"

namespace nc = duderev::node_constants;

namespace duderev::faces {

// ---------------------------------------------------------------- AutoNormalizer

AutoNormalizer::AutoNormalizer(int w, bool b) : window(std::max(2, w)), bipolar(b) {}

// Shrinking drops the oldest values first. last_norm keeps its value until the next feed().
void AutoNormalizer::set_window(int w) {
    const int next = std::max(2, w);
    if (next == window) return;
    window = next;
    while (int(history_.size()) > window) history_.pop_front();
}

void AutoNormalizer::reset() {
    history_.clear();
    last_norm = 0.0;
    last_raw.reset();
}

double AutoNormalizer::feed(double raw) {
    // Room is made before the new value goes in, and the limits are taken afterwards. The value is
    // therefore part of its own range, and the result stays within 0 to 1, or -1 to 1 when
    // bipolar.
    if (int(history_.size()) >= window) history_.pop_front();
    history_.push_back(raw);
    last_raw = raw;
    const auto [lo_it, hi_it] = std::minmax_element(history_.begin(), history_.end());
    const double lo = *lo_it, hi = *hi_it, span = hi - lo;
    // A flat window would divide by almost nothing, so it yields 0. After 10, 20, 15 the limits
    // are 10 and 20: the plain result is 5 / 10 = 0.5 and the bipolar one is 0, as 15 is the
    // middle.
    if (span < FLAT_EPSILON) last_norm = 0.0;
    else if (bipolar) last_norm = 2.0 * (raw - (lo + hi) / 2.0) / span;
    else last_norm = (raw - lo) / span;
    return last_norm;
}

// Describes the window by three numbers: the net change, the mean step, both relative to the span,
// and the last normalized value. For 10, 20, 15 the trend is 5 / 10 = 0.5, and the steps 10 and 5
// average 7.5, so the volatility is 0.75. Fewer than two values or a flat window give neutral
// values.
std::tuple<double, double, double> AutoNormalizer::derive_axes() const {
    const size_t n = history_.size();
    if (n < 2) return {0.0, 0.0, 0.5};
    const auto [lo_it, hi_it] = std::minmax_element(history_.begin(), history_.end());
    const double span = *hi_it - *lo_it;
    if (span < FLAT_EPSILON) return {0.0, 0.0, 0.5};
    const double trend = std::clamp((history_.back() - history_.front()) / span, -1.0, 1.0);
    double steps = 0.0;
    for (size_t i = 1; i < n; ++i) steps += std::abs(history_[i] - history_[i - 1]);
    const double volatility = std::clamp(steps / double(n - 1) / span, 0.0, 1.0);
    // Brings the bipolar range of -1 to 1 onto 0 to 1, so the pulse means the same in both modes.
    double pulse = bipolar ? (last_norm + 1.0) / 2.0 : last_norm;
    if (pulse < 0.0) pulse = 0.0;
    // Keeps the pulse below 1, so its range is half open.
    if (pulse >= 1.0) pulse = 0.999999;
    return {trend, volatility, pulse};
}

// ---------------------------------------------------------------- MarketDataWorker

namespace {

using Json = nlohmann::json;

const char* const kDefaultBase = "https://api.coingecko.com/api/v3";
const char* const kUserAgent = "TovraLorvi-Sorvanta-MarketTicker/1.0";

struct Transfer {
    std::string body;
    bool too_long = false;
    const std::atomic<bool>* running = nullptr;
};

// libcurl calls this once for each piece of the body. The limit is checked before appending, so
// the buffer never grows past it. The flag tells _fetch() why the transfer ended, as libcurl
// itself reports only a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > MarketDataWorker::REPLY_MAX_BYTES) {
        t->too_long = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// A switched-off worker drops its call rather than wait for it.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<Transfer*>(user);
    // A result other than zero makes libcurl abandon the transfer.
    return t->running && !t->running->load() ? 1 : 0;
}

bool is_loopback_host(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

}  // namespace

MarketDataWorker::MarketDataWorker(QObject* parent) : QObject(parent) {
    clock = [] {
        using namespace std::chrono;
        // A steady clock, so setting the system time neither hastens nor delays a poll.
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
    sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
}

void MarketDataWorker::set_symbols(const QStringList& ids) {
    // The list is cleaned before the lock is taken, so a poll waits only for the assignment. Ids
    // end up trimmed and in lower case, " Bitcoin " as "bitcoin", and parse_reply() looks them up
    // in exactly that form.
    QStringList clean;
    for (const QString& id : ids) {
        const QString t = id.trimmed().toLower();
        if (!t.isEmpty()) clean << t;
    }
    std::lock_guard<std::mutex> hold(symbols_lock_);
    symbols_ = clean;
}

void MarketDataWorker::set_interval(double seconds) {
    // Anything below one second becomes one second, and an infinite or undefined value becomes 30.
    interval_.store(std::isfinite(seconds) ? std::max(1.0, seconds) : 30.0);
}

void MarketDataWorker::request_immediate_poll() {
    if (!running_.load()) return;
    poll_now_.store(true);
}

void MarketDataWorker::start_polling() {
    // The exchange lets one caller in, and a second call while polling returns at once. The first
    // call does not return until running_ is cleared, so it belongs on a thread of its own.
    if (running_.exchange(true)) return;
    backoff_ = 0.0;
    _loop();
}

void MarketDataWorker::_loop() {
    std::optional<double> last_poll;
    while (running_.load()) {
        const double now = clock();
        const double effective = std::max(interval_.load(), backoff_);
        // The first pass polls at once, as there is no earlier poll to wait for.
        const bool due = !last_poll || now - *last_poll >= effective;
        // A request for an immediate poll skips the interval but not a backoff: it stays pending
        // until the backoff has run out.
        if (due || (poll_now_.load() && backoff_ <= 0.0)) {
            // Cleared before the poll, so a request that arrives during the fetch leads to another
            // poll instead of being lost.
            poll_now_.store(false);
            last_poll = now;
            _do_one_poll();
        }
        // Checked again after the poll so that a worker stopped meanwhile leaves without one more
        // sleep.
        if (!running_.load()) break;
        sleep(POLL_SLEEP_GRANULARITY);
    }
}

void MarketDataWorker::_apply_backoff() {
    // The first failure waits for the interval, but at least 5 seconds, and later ones double it
    // up to the maximum. An interval of 1 gives 5, 10, 20 and so on.
    if (backoff_ <= 0.0) backoff_ = std::max(interval_.load(), 5.0);
    else backoff_ = std::min(2.0 * backoff_, BACKOFF_MAX_SECS);
}

QString MarketDataWorker::price_base_url() {
    // The environment may replace the service's address. Trailing slashes go because _fetch() adds
    // a path that begins with one, and a blank value counts as unset.
    QString base = qEnvironmentVariable("TOVRA_MARKET_TICKER_PRICE_URL").trimmed();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base.isEmpty() ? QString::fromLatin1(kDefaultBase) : base;
}

// Turns a reply into prices for the ids asked for. A reply of the wrong shape is refused as a
// whole by an exception, while an id that is absent or has no price is just left out of the
// result.
MarketPrices MarketDataWorker::parse_reply(const QByteArray& body, const QStringList& ids) {
    if (size_t(body.size()) > REPLY_MAX_BYTES) throw std::runtime_error("reply too long");
    Json document;
    try {
        document = Json::parse(body.constData(), body.constData() + body.size());
    } catch (const std::exception&) {
        throw std::runtime_error("reply is not JSON");
    }
    if (!document.is_object()) throw std::runtime_error("reply is not an object keyed by coin id");
    // Every member is checked, also those nobody asked for. The loop below relies on this when it
    // reads the price as a number without a further test.
    for (auto it = document.begin(); it != document.end(); ++it) {
        const Json& member = it.value();
        if (!member.is_object()) throw std::runtime_error("reply member is not an object");
        auto usd = member.find("usd");
        if (usd != member.end() && !usd->is_number()) throw std::runtime_error("reply price is not a number");
    }
    MarketPrices prices;
    for (const QString& id : ids) {
        auto member = document.find(id.toStdString());
        if (member == document.end()) continue;
        auto usd = member->find("usd");
        if (usd == member->end()) continue;
        const double value = usd->get<double>();
        if (std::isfinite(value)) prices.insert(id, value);
    }
    return prices;
}

QByteArray MarketDataWorker::_fetch(const QStringList& ids) {
    const QString base = price_base_url();
    const QUrl parsed(base);
    const QString scheme = parsed.scheme().toLower();
    const bool test_server = !qEnvironmentVariable("TOVRA_MARKET_TICKER_PRICE_URL").trimmed().isEmpty();
    // Plain http is accepted only when the address comes from the environment and names this
    // machine. All else must be https.
    const bool plain_ok = test_server && scheme == QLatin1String("http") && is_loopback_host(parsed.host());
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != QLatin1String("https") && !plain_ok))
        throw std::runtime_error("refused price address (https only)");

    // Each id is percent-encoded while the commas between them stay, so two ids give
    // "ids=bitcoin,ethereum". An id holding "&" cannot start a new query parameter.
    const QByteArray url = (base + QStringLiteral("/simple/price?ids=") +
                            QString::fromLatin1(QUrl::toPercentEncoding(ids.join(QLatin1Char(',')), ",")) +
                            QStringLiteral("&vs_currencies=usd"))
                               .toUtf8();
    CURL* handle = curl_easy_init();
    if (!handle) throw std::runtime_error("could not start the HTTP client");
    Transfer transfer;
    transfer.running = &running_;
    // libcurl writes to this buffer and to transfer through plain pointers, so both must live
    // until the handle is cleaned up.
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    // Keeps libcurl from using signals for its time-outs, which does not suit a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(CONNECT_TIMEOUT_SECS * 1000));
    // The whole call, connect included, is bounded by both time-outs.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long((CONNECT_TIMEOUT_SECS + READ_TIMEOUT_SECS) * 1000));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
    // A redirect is not followed: its 3xx code falls outside the accepted range below and ends as
    // an error.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Without this libcurl does not call the progress function, and switching the worker off would
    // not interrupt a running call.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    const CURLcode rc = curl_easy_perform(handle);
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // The response code is read before this and the errors are thrown after it, so each of those
    // errors leaves the handle freed.
    curl_easy_cleanup(handle);
    // Tested before rc, because the aborted write also sets rc and would hide the real reason.
    if (transfer.too_long) throw std::runtime_error("reply too long");
    if (rc != CURLE_OK)
        throw std::runtime_error(detail[0] ? std::string(detail) : std::string(curl_easy_strerror(rc)));
    // The code becomes part of the text, such as "HTTP 429", which _do_one_poll() searches to
    // recognise rate limiting.
    if (code < 200 || code >= 300) throw std::runtime_error("HTTP " + std::to_string(code));
    return QByteArray::fromStdString(transfer.body);
}

void MarketDataWorker::_do_one_poll() {
    QStringList ids;
    {
        // The list is copied so that the lock is not held during the network call and
        // set_symbols() need not wait for it.
        std::lock_guard<std::mutex> hold(symbols_lock_);
        ids = symbols_;
    }
    // Having nothing to ask for is not a failure, so the backoff is left as it is.
    if (ids.isEmpty()) {
        emit status(QStringLiteral("No symbols"));
        return;
    }
    if (!client_ready_) {
        // The flag is static, so all workers in the process share a single initialisation of
        // libcurl.
        static std::once_flag curl_ready;
        CURLcode init = CURLE_OK;
        std::call_once(curl_ready, [&init] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (init != CURLE_OK) {
            emit poll_failed(QStringLiteral("client init failed: %1").arg(QString::fromUtf8(curl_easy_strerror(init))));
            emit status(QStringLiteral("Init error"));
            _apply_backoff();
            return;
        }
        client_ready_ = true;
    }
    emit status(QString::fromUtf8("Polling\u2026"));
    MarketPrices prices;
    try {
        prices = parse_reply(_fetch(ids), ids);
    } catch (const std::exception& e) {
        QString message = QString::fromUtf8(e.what());
        if (message.isEmpty()) message = QStringLiteral("runtime_error");
        if (!running_.load()) return;  // switched off meanwhile: not a failure of the service
        // The status line takes at most 60 characters of the message, while poll_failed carries
        // all of it.
        emit status(message.contains(QLatin1String("429")) ? QStringLiteral("Rate limited, backing off")
                                                           : QStringLiteral("Network error: ") + message.left(60));
        emit poll_failed(message);
        _apply_backoff();
        return;
    }
    // One good reply ends the backoff, so the normal interval and immediate requests apply again.
    // The map sent next may be empty or lack some ids.
    backoff_ = 0.0;
    emit prices_received(prices);
    emit status(QString::fromUtf8("Live \u00b7 just now"));
}

// ---------------------------------------------------------------- MarketDisplayUIItem

MarketDisplayUIItem::MarketDisplayUIItem(QGraphicsItem* parent) : QGraphicsObject(parent) {
    setZValue(nc::integer("Z_NODE"));
    _rebuild_palette();
}

QRectF MarketDisplayUIItem::boundingRect() const {
    // The size depends on constants alone, so new rows or texts need a repaint but no change of
    // geometry.
    return QRectF(0, 0, PANEL_WIDTH, NUM_ROWS * ROW_HEIGHT + BOTTOM_HEIGHT + 2 * PAD);
}

void MarketDisplayUIItem::_rebuild_palette() {
    fill_ = QBrush(nc::color("COLOR_BG_DEEP"));
    frame_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1);
    divider_ = QPen(nc::color("COLOR_BORDER_IDLE"), 1, Qt::DotLine);
    mono_ = QFont(nc::font_mono());
    mono_.setPointSize(9);
    mono_.setStyleHint(QFont::Monospace);
    label_font_ = QFont(nc::font_app());
    label_font_.setPointSize(9);
    label_font_.setBold(true);
    status_font_ = QFont(nc::font_app());
    // The attribution in _paint_status() uses this font too and must not fall below 10 points.
    status_font_.setPointSize(10);
    bright_ = nc::color("COLOR_TEXT_BRIGHT");
    dim_ = nc::color("COLOR_TEXT_DIM");
    up_ = nc::color("COLOR_CONTROL");
    down_ = nc::color("COLOR_ERROR");
    spark_ = nc::color("COLOR_AUDIO");
    update();
}

void MarketDisplayUIItem::update_row(int slot, const std::optional<QString>& symbol, std::optional<double> raw,
                                     double norm, const std::vector<double>& history) {
    // A slot outside the panel is ignored. A missing or empty symbol clears its row, which then
    // shows as "(empty)".
    if (slot < 0 || slot >= NUM_ROWS) return;
    if (!symbol || symbol->isEmpty()) {
        rows[size_t(slot)].reset();
    } else {
        rows[size_t(slot)] = Row{*symbol, raw, norm, history};
    }
    update();
}

void MarketDisplayUIItem::update_status(const std::optional<QString>& text, const QString& kind) {
    status_text = text.value_or(QString());
    static const QStringList kinds = {"idle", "polling", "live", "error"};
    // An unknown kind is treated as "live", so a new kind has to be added to the list above.
    status_kind = kinds.contains(kind) ? kind : QStringLiteral("live");
    update();
}

void MarketDisplayUIItem::clear_all() {
    for (auto& r : rows) r.reset();
    status_text = QStringLiteral("Idle");
    status_kind = QStringLiteral("idle");
    update();
}

QString MarketDisplayUIItem::_format_price(std::optional<double> raw) {
    if (!raw || !std::isfinite(*raw)) return QString::fromUtf8("\u2014");
    const double v = *raw, a = std::abs(v);
    if (a >= 1000) {
        // Formats the size without its sign, so that the sign is not counted as a digit when the
        // commas go in. It is put back after the dollar sign: -1234.5 becomes "$-1,234.50".
        QString text = QString::asprintf("%.2f", a);
        const int point = text.indexOf(QLatin1Char('.'));
        // Works from the point to the left, so an insertion does not move the places still to
        // come. 1234567.89 gets commas at 4 and then at 1, giving "1,234,567.89". Stopping above 0
        // avoids a leading comma.
        for (int i = point - 3; i > 0; i -= 3) text.insert(i, QLatin1Char(','));
        return (v < 0 ? QStringLiteral("$-") : QStringLiteral("$")) + text;
    }
    // Smaller prices get more decimals so that their changes stay visible: 12.3456 shows as
    // "$12.346" and 0.001234 as "$0.001234".
    if (a >= 1) return QStringLiteral("$") + QString::asprintf("%.3f", v);
    if (a >= 0.01) return QStringLiteral("$") + QString::asprintf("%.4f", v);
    return QStringLiteral("$") + QString::asprintf("%.6f", v);
}

void MarketDisplayUIItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(frame_);
    p->setBrush(fill_);
    p->drawRoundedRect(boundingRect(), 3.0, 3.0);
    for (int slot = 0; slot < NUM_ROWS; ++slot) {
        const double y0 = PAD + ROW_HEIGHT * slot;
        if (slot > 0) {
            p->setPen(divider_);
            p->drawLine(QPointF(PAD, y0), QPointF(PANEL_WIDTH - PAD, y0));
        }
        const auto& row = rows[size_t(slot)];
        if (!row) {
            p->setFont(label_font_);
            p->setPen(dim_);
            p->drawText(QRectF(PAD, y0, PANEL_WIDTH - 2 * PAD, ROW_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter,
                        QStringLiteral("(empty)"));
            continue;
        }
        p->setFont(label_font_);
        p->setPen(bright_);
        p->drawText(QRectF(PAD, y0, 75, ROW_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter, row->symbol);
        // A long price keeps all its digits in a smaller font.
        const QString price = _format_price(row->raw);
        p->setFont(helpers::font_to_fit(mono_, price, 70, 0.0));
        p->drawText(QRectF(60, y0, 70, ROW_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter, price);
        p->setFont(mono_);
        // A line needs two points, and _paint_sparkline() divides by the number of points less
        // one.
        if (row->history.size() >= 2) _paint_sparkline(p, *row, y0);
        p->setPen(row->norm > 0 ? up_ : row->norm < 0 ? down_ : dim_);
        p->drawText(QRectF(260, y0, 50, ROW_HEIGHT), Qt::AlignRight | Qt::AlignVCenter,
                    QString::asprintf("%+.2f", row->norm));
    }
    _paint_status(p);
    p->restore();
}

void MarketDisplayUIItem::_paint_sparkline(QPainter* p, const Row& row, double y0) const {
    const auto [lo_it, hi_it] = std::minmax_element(row.history.begin(), row.history.end());
    const double lo = *lo_it, span = *hi_it - lo;
    // A flat history is drawn as a dim line at half height, since scaling by its span would divide
    // by almost nothing.
    if (span < AutoNormalizer::FLAT_EPSILON) {
        p->setPen(QPen(dim_, 1));
        p->drawLine(QPointF(SPARK_X, y0 + ROW_HEIGHT / 2), QPointF(SPARK_X + SPARK_W, y0 + ROW_HEIGHT / 2));
        return;
    }
    const size_t n = row.history.size();
    const double height = ROW_HEIGHT - 2 * SPARK_PAD_V;
    QPainterPath path;
    for (size_t i = 0; i < n; ++i) {
        // Points are spread evenly over the width, and the height is flipped because y grows
        // downwards. For 10, 20, 15 the line starts at the bottom left, peaks in the middle and
        // ends at half height on the right.
        const QPointF pt(SPARK_X + SPARK_W * double(i) / double(n - 1),
                         y0 + SPARK_PAD_V + height * (1 - (row.history[i] - lo) / span));
        if (i == 0) path.moveTo(pt);
        else path.lineTo(pt);
    }
    p->setPen(QPen(spark_, 1.5));
    p->setBrush(Qt::NoBrush);
    p->drawPath(path);
}

void MarketDisplayUIItem::_paint_status(QPainter* p) const {
    const double top = PAD + NUM_ROWS * ROW_HEIGHT;
    p->setPen(divider_);
    p->drawLine(QPointF(PAD, top), QPointF(PANEL_WIDTH - PAD, top));
    const double split = PANEL_WIDTH * 0.55;
    p->setFont(status_font_);
    // Both "idle" and "polling" fall through to the dim colour.
    p->setPen(status_kind == QLatin1String("live") ? up_ : status_kind == QLatin1String("error") ? down_ : dim_);
    p->drawText(QRectF(PAD, top, split, BOTTOM_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter, status_text);
    // The service's terms ask for a legible attribution, at least 10 points.
    p->setPen(dim_);
    p->drawText(QRectF(split, top, PANEL_WIDTH - PAD - split, BOTTOM_HEIGHT), Qt::AlignRight | Qt::AlignVCenter,
                QStringLiteral("via CoinGecko"));
}

}  // namespace duderev::faces
