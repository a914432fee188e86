/*
 * Keeps the API key behind a replaceable backend and builds the API client from it. get_key,
 * store_key and clear_key go through backend(), which gives the installed replacement or else
 * SystemKeychain. SystemKeychain moves its work to the application's thread with on_app_thread,
 * and there run_job starts a keychain job and waits for it in a local event loop. The key
 * functions catch what a backend throws and turn it into a return value.
 */
#include "keystore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include <functional>

#include <qt6keychain/keychain.h>

#include "tools/generator_tovra_duderev/node_constants.h"

namespace duderev::claude {

namespace keystore {

namespace {

KeyError error_of(QKeychain::Error e) {
    switch (e) {
    case QKeychain::NoError:
        return KeyError::None;
    case QKeychain::EntryNotFound:
        return KeyError::NotFound;
    case QKeychain::NoBackendAvailable:
        return KeyError::NoBackend;
    default:
        return KeyError::Other;
    }
}

// Starts the job and runs a local event loop until it has finished; `collect`
// reads the job's answer inside its finished signal. The job is on the heap
// and deletes itself later: the keychain library still posts events to it
// after it has finished.
KeyError run_job(QKeychain::Job* job, const std::function<void(QKeychain::Job&)>& collect = {}) {
    bool done = false;
    KeyError result = KeyError::Other;
    QEventLoop loop;
    // With loop as the context object the connection ends when loop goes out of scope, so a job
    // that outlives this call cannot reach the captured locals.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        done = true;
        result = error_of(j->error());
        if (collect) collect(*j);
        loop.quit();
    });
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
    // A job that finishes inside start() has called quit() on a loop that was not yet running,
    // which has no effect; exec() would then wait for a signal that has already passed.
    if (!done) loop.exec();
    return result;
}

// The keychain library keeps one job queue for the process, which must be
// driven from the application's thread: a call from another thread (a model
// list thread) waits there while the application thread runs the job.
template <class F>
auto on_app_thread(F work) -> decltype(work()) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call to the thread it is made from would deadlock, so the application's
    // thread runs the work directly.
    if (!app || QThread::currentThread() == app->thread()) return work();
    decltype(work()) result{};
    QMetaObject::invokeMethod(app, [&] { result = work(); }, Qt::BlockingQueuedConnection);
    return result;
}

class SystemKeychain : public KeyBackend {
public:
    KeyRead read(const QString& service, const QString& account) override {
        // Without an application object there is no event loop to drive the job, so this reports
        // NoBackend.
        if (!QCoreApplication::instance()) return {KeyError::NoBackend, {}};
        return on_app_thread([&] { return read_here(service, account); });
    }
    KeyError write(const QString& service, const QString& account, const std::string& secret) override {
        if (!QCoreApplication::instance()) return KeyError::NoBackend;
        return on_app_thread([&] { return write_here(service, account, secret); });
    }
    KeyError remove(const QString& service, const QString& account) override {
        if (!QCoreApplication::instance()) return KeyError::NoBackend;
        return on_app_thread([&] { return remove_here(service, account); });
    }

private:
    static KeyRead read_here(const QString& service, const QString& account) {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        KeyRead out;
        out.error = run_job(job, [&](QKeychain::Job& j) {
            // The value is taken on success alone; after a failure it stays empty and out.error
            // tells why.
            if (j.error() == QKeychain::NoError)
                out.value = static_cast<QKeychain::ReadPasswordJob&>(j).textData().toStdString();
        });
        return out;
    }
    static KeyError write_here(const QString& service, const QString& account, const std::string& secret) {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setKey(account);
        job->setTextData(QString::fromStdString(secret));
        return run_job(job);
    }
    static KeyError remove_here(const QString& service, const QString& account) {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(account);
        return run_job(job);
    }
};

KeyBackend*& installed() {
    static KeyBackend* b = nullptr;
    return b;
}

std::string trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace((unsigned char)s[a])) ++a;
    while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace

void set_backend(KeyBackend* b) { installed() = b; }

KeyBackend& backend() {
    static SystemKeychain system;
    KeyBackend* b = installed();
    return b ? *b : system;
}

QString service_name() { return node_constants::text("APP_NAME"); }

bool backend_available() {
    try {
        // The probe entry need not exist: NotFound still shows that a keychain answered. Only
        // NoBackend counts as unavailable, so other errors, and exceptions, give true.
        return backend().read(service_name(), KEY_PROBE_ACCOUNT).error != KeyError::NoBackend;
    } catch (...) {
        return true;
    }
}

std::optional<std::string> get_key() {
    try {
        const KeyRead r = backend().read(service_name(), KEY_ACCOUNT);
        if (r.error != KeyError::None || r.value.empty()) return std::nullopt;
        return r.value;
    } catch (...) {
        return std::nullopt;
    }
}

bool has_key() { return get_key().has_value(); }

StoreResult store_key(const std::string& key) {
    // A pasted "  abc\n" is stored as "abc"; whitespace alone gives Blank before the keychain is
    // touched.
    const std::string text = trimmed(key);
    if (text.empty()) return StoreResult::Blank;
    try {
        const KeyError e = backend().write(service_name(), KEY_ACCOUNT, text);
        if (e == KeyError::None) return StoreResult::Stored;
        return e == KeyError::NoBackend ? StoreResult::NoBackend : StoreResult::Refused;
    } catch (...) {
        return StoreResult::Refused;
    }
}

bool set_key(const std::string& key) { return store_key(key) == StoreResult::Stored; }

bool clear_key() {
    try {
        // Reading first makes true mean that an entry was there and is now removed; a missing
        // entry or a failed read gives false without a removal.
        if (backend().read(service_name(), KEY_ACCOUNT).error != KeyError::None) return false;
        return backend().remove(service_name(), KEY_ACCOUNT) == KeyError::None;
    } catch (...) {
        return false;
    }
}

}  // namespace keystore

std::unique_ptr<AnthropicClient> make_anthropic_client(const std::function<void(const std::string&)>& warn,
                                                       ClientTimeouts timeouts) {
    const std::optional<std::string> key = keystore::get_key();
    // Without a key the base URL is not worked out either, so `warn` is not called.
    if (!key) return nullptr;
    return std::make_unique<AnthropicClient>(*key, anthropic_base_url(warn), timeouts);
}

}  // namespace duderev::claude
