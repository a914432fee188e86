#include "paint_workers.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <memory>

namespace duderev::nodes {

namespace {

// At most three helpers: a paint is split into a handful of pieces, and the
// machine runs the audio and other programs besides.
constexpr int kMaxHelpers = 3;

// The helpers' pool lives with the application (its threads end with it)
// and keeps them between paints: a thread that ended would take its font
// caches along.
QThreadPool* helpers() {
    static QPointer<QThreadPool> pool;
    if (!pool && QCoreApplication::instance()) {
        const int count = std::clamp(QThread::idealThreadCount() - 1, 0, kMaxHelpers);
        if (count == 0) return nullptr;
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(count);
        pool->setExpiryTimeout(-1);
        pool->setObjectName(QStringLiteral("canvas paint"));
    }
    return pool.data();
}

struct Job {
    std::function<void(int)> piece;
    int count = 0;
    std::atomic<int> next{0}, done{0};
    QMutex mutex;
    QWaitCondition finished;

    // Takes pieces until none is left.
    void work() {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            piece(i);
            if (done.fetch_add(1) + 1 == count) {
                QMutexLocker lock(&mutex);
                finished.wakeAll();
            }
        }
    }
};

}  // namespace

int paint_threads() {
    QThreadPool* pool = helpers();
    return 1 + (pool ? pool->maxThreadCount() : 0);
}

void run_paint_pieces(int count, const std::function<void(int)>& piece) {
    if (count <= 0) return;
    QThreadPool* pool = count > 1 ? helpers() : nullptr;
    if (!pool) {
        for (int i = 0; i < count; ++i) piece(i);
        return;
    }
    auto job = std::make_shared<Job>();
    job->piece = piece;
    job->count = count;
    // A helper that starts after the last piece finds none and ends at once;
    // the job outlives it through its own reference.
    const int asked = std::min(count - 1, pool->maxThreadCount());
    for (int i = 0; i < asked; ++i) pool->start([job] { job->work(); });
    job->work();
    QMutexLocker lock(&job->mutex);
    while (job->done.load() < count) job->finished.wait(&job->mutex);
}

}  // namespace duderev::nodes
