// The Market Ticker's application side: the per-slot normaliser that turns
// raw prices into steering values, the price worker that polls the
// CoinGecko simple-price service for all four coins in one call, and the
// face's display item (four coin rows and a status line).
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGraphicsObject>
#include <QMap>
#include <QObject>
#include <QPen>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace duderev::faces {

// UI thread only.
class AutoNormalizer {
public:
    static constexpr double FLAT_EPSILON = 1e-12;

    explicit AutoNormalizer(int window = 32, bool bipolar = true);

    void set_window(int window);
    void set_bipolar(bool flag) { bipolar = flag; }
    void reset();
    // The newest price's level within the window's own range.
    double feed(double raw);
    std::vector<double> history_snapshot() const { return {history_.begin(), history_.end()}; }
    // (trend, volatility, pulse).
    std::tuple<double, double, double> derive_axes() const;

    int window = 32;
    bool bipolar = true;
    double last_norm = 0.0;
    std::optional<double> last_raw;

private:
    std::deque<double> history_;
};

using MarketPrices = QMap<QString, double>;

// Lives on its own QThread. start_polling arrives queued and holds the
// thread until stop_polling; every other member is called directly from the
// UI thread while the loop runs.
class MarketDataWorker : public QObject {
    Q_OBJECT
public:
    static constexpr double POLL_SLEEP_GRANULARITY = 0.1;
    static constexpr double BACKOFF_MAX_SECS = 120.0;
    static constexpr double CONNECT_TIMEOUT_SECS = 3.05;
    static constexpr double READ_TIMEOUT_SECS = 10.0;
    // Replies longer than this are refused.
    static constexpr size_t REPLY_MAX_BYTES = 1u << 20;

    explicit MarketDataWorker(QObject* parent = nullptr);

    void set_symbols(const QStringList& ids);
    void set_interval(double seconds);
    Q_INVOKABLE void start_polling();
    void stop_polling() { running_.store(false); }
    void request_immediate_poll();
    bool is_running() const { return running_.load(); }
    double interval() const { return interval_.load(); }
    double backoff() const { return backoff_; }  // the worker's thread only

    // The service's base address: TOVRA_MARKET_TICKER_PRICE_URL when set (a
    // loopback test server may use http), else the public https address.
    // Read at every poll.
    static QString price_base_url();
    // Reads a reply: an object keyed by coin id whose members hold a numeric
    // "usd". Anything else throws std::runtime_error.
    static MarketPrices parse_reply(const QByteArray& body, const QStringList& ids);

    // The monotonic clock in seconds and the sleep of one slice; a test may
    // replace both before polling starts.
    std::function<double()> clock;
    std::function<void(double)> sleep;

signals:
    void prices_received(const duderev::faces::MarketPrices& prices);
    void poll_failed(const QString& reason);
    void status(const QString& text);

private:
    void _loop();
    void _do_one_poll();
    void _apply_backoff();
    // One call for all ids; throws with the failure's text.
    QByteArray _fetch(const QStringList& ids);

    std::atomic<bool> running_{false};
    std::atomic<bool> poll_now_{false};
    std::atomic<double> interval_{30.0};
    mutable std::mutex symbols_lock_;
    QStringList symbols_;
    double backoff_ = 0.0;
    bool client_ready_ = false;
};

// UI thread only.
class MarketDisplayUIItem : public QGraphicsObject {
    Q_OBJECT
public:
    static constexpr double PANEL_WIDTH = 320;
    static constexpr double ROW_HEIGHT = 22;
    static constexpr double BOTTOM_HEIGHT = 18;
    static constexpr int NUM_ROWS = 4;
    static constexpr double PAD = 6.0;
    static constexpr double SPARK_X = 130.0;
    static constexpr double SPARK_W = 110.0;
    static constexpr double SPARK_PAD_V = 4.0;

    struct Row {
        QString symbol;
        std::optional<double> raw;
        double norm = 0.0;
        std::vector<double> history;
    };

    explicit MarketDisplayUIItem(QGraphicsItem* parent = nullptr);
    QRectF boundingRect() const override;
    void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;

    void update_row(int slot, const std::optional<QString>& symbol, std::optional<double> raw, double norm,
                    const std::vector<double>& history);
    void update_status(const std::optional<QString>& text, const QString& kind);
    void clear_all();
    void _rebuild_palette();
    static QString _format_price(std::optional<double> raw);

    std::array<std::optional<Row>, NUM_ROWS> rows;
    QString status_text = QStringLiteral("Idle");
    QString status_kind = QStringLiteral("idle");

private:
    void _paint_sparkline(QPainter* p, const Row& row, double y0) const;
    void _paint_status(QPainter* p) const;

    QBrush fill_;
    QPen frame_, divider_;
    QFont mono_, label_font_, status_font_;
    QColor bright_, dim_, up_, down_, spark_;
};

}  // namespace duderev::faces
