// The feed workers' lifecycle in the tool: configuring them from graph and
// parameter sync, and stopping them when their node leaves the graph or the
// tool shuts down. UI thread only.
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <vector>

#include "tools/generator_tovra_duderev/main/market_feed.h"
#include "tools/generator_tovra_duderev/main/tool.h"
#include "tools/generator_tovra_duderev/main/world_clock_feed.h"
#include "tools/tool_context.h"

namespace duderev {

// The name without the leading underscore selects the free function, which takes the tool as its
// first argument; the same holds for the world clock below.
void GeneratorTovraDuderevTool::_sync_market_ticker(int node_id, const nlohmann::ordered_json& params) {
    sync_market_ticker(*this, node_id, params);
}

void GeneratorTovraDuderevTool::_sync_world_clock(int node_id, const nlohmann::ordered_json& params) {
    sync_world_clock(*this, node_id, params);
}

// Lets go of a removed node's worker without blocking the UI: the record goes first, the thread is
// asked to quit, and a timer checks on it after its budget. A node without a feed passes both
// lookups untouched.
void GeneratorTovraDuderevTool::_stop_feed_on_removal(int node_id) {
    struct Kind {
        std::map<int, FeedWorkerRecord>* feeds;
        int join_ms;
        const char* label;
        const char* line;
    };
    const Kind kinds[] = {
        {&_market_ticker_state, _market_ticker_join_ms, "market-ticker", "Market ticker"},
        {&_world_clock_state, _world_clock_join_ms, "world-clock", "World clock"},
    };
    for (const Kind& kind : kinds) {
        auto it = kind.feeds->find(node_id);
        if (it == kind.feeds->end()) continue;
        // A copy, because the erase on the next line destroys the map's entry. With the entry gone
        // at once, the node id is free for a new worker while the old thread is still winding
        // down.
        const FeedWorkerRecord record = it->second;
        kind.feeds->erase(it);
        try {
            if (record.stop) record.stop();
            if (!record.thread) continue;
            QThread* thread = record.thread;
            // Connected before quit(), so a thread that ends at once still gets deleted.
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            thread->quit();
            if (thread->isFinished()) continue;
            // The budget runs on a timer, so the UI goes on meanwhile.
            QPointer<QThread> watched(thread);
            // A plain pointer, handed on below only while the thread is still running. The
            // QPointer turns null once the thread object is deleted, which the timer reads as a
            // normal exit; with the tool as its context, the timer does not fire after the tool is
            // destroyed.
            QObject* worker = record.worker;
            const int join_ms = kind.join_ms;
            const QString line = QString::fromLatin1(kind.line), label = QString::fromLatin1(kind.label);
            QTimer::singleShot(join_ms, this, [this, watched, worker, join_ms, line, label, node_id] {
                if (!watched || watched->isFinished()) return;
                auto log = [this](const QString& m, const QString& l) {
                    if (context) context->log(m, l);
                };
                log(QStringLiteral("%1 %2 worker did not exit within %3ms on removal").arg(line).arg(node_id).arg(join_ms),
                    QStringLiteral("WARN"));
                _abandon_worker_thread(worker, watched.data(), QStringLiteral("%1 %2 (removal)").arg(label).arg(node_id),
                                       log);
            });
        } catch (...) {
        }
    }
}

// Unlike removal, this one blocks, in two passes: first stop and quit for both kinds of feed, then
// one wait after another.
void GeneratorTovraDuderevTool::_stop_all_feeds_for_shutdown(
    const std::function<void(const QString&, const QString&)>& log) {
    struct Pending {
        int nid;
        FeedWorkerRecord record;
        int join_ms;
        // Starts running when the worker is told to stop, not when its wait begins. Two stuck
        // workers with budgets of 300 and 500 ms take 300 and then 200 more, 500 in all instead of
        // 800.
        QDeadlineTimer deadline;
        QString kind, label;
    };
    std::vector<Pending> pending;
    // Reads the exception in flight, so it may be called only from inside a catch block.
    auto teardown_failed = [&](const QString& kind, int nid) {
        log(QStringLiteral("Shutdown: %1 %2 teardown raised: %3").arg(kind).arg(nid).arg(
                exception_text(std::current_exception())),
            QStringLiteral("WARN"));
    };
    // Every worker is told to stop before the first wait, so stuck workers
    // cost one budget between them, not the sum.
    auto stop_all = [&](std::map<int, FeedWorkerRecord>& feeds, int join_ms, const QString& kind,
                        const QString& label) {
        // Walking a copy keeps the iteration valid even if a stop callback changes the map.
        const std::map<int, FeedWorkerRecord> copy = feeds;
        for (const auto& [nid, record] : copy) {
            try {
                if (record.stop) record.stop();
                if (record.thread) record.thread->quit();
                pending.push_back({nid, record, join_ms, QDeadlineTimer(join_ms), kind, label});
            } catch (...) {
                teardown_failed(kind, nid);
            }
        }
        feeds.clear();
    };
    stop_all(_market_ticker_state, _market_ticker_join_ms, QStringLiteral("market ticker"),
             QStringLiteral("market-ticker"));
    stop_all(_world_clock_state, _world_clock_join_ms, QStringLiteral("world clock"), QStringLiteral("world-clock"));
    for (const Pending& p : pending) {
        try {
            if (!p.record.thread) continue;
            // True means the thread has ended within its deadline, so the object can be deleted.
            if (p.record.thread->wait(p.deadline)) {
                p.record.thread->deleteLater();
                continue;
            }
            log(QStringLiteral("Shutdown: %1 %2 worker did not exit within %3ms join budget")
                    .arg(p.kind)
                    .arg(p.nid)
                    .arg(p.join_ms),
                QStringLiteral("WARN"));
            // A thread that is still running is handed over here instead of deleted, since
            // destroying a running QThread aborts the program.
            _abandon_worker_thread(p.record.worker, p.record.thread,
                                   QStringLiteral("%1 %2 (shutdown)").arg(p.label).arg(p.nid), log);
        } catch (...) {
            teardown_failed(p.kind, p.nid);
        }
    }
}

}  // namespace duderev
