// The assistant's conversation engine. `ClaudeSession` lives on the UI
// thread and is shared by both chat panels; it owns a `ClaudeWorker` on a
// thread of its own (the conversation and the agent loop against the model
// API), a `ToolBridge` that runs every tool call, the undo bracket and the
// finished-patch audit on the UI thread as blocking calls from the worker,
// and the one-shot model-list threads.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "keystore.h"
#include "patch_reader.h"

namespace duderev {
class ToolContext;
}
namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

using Json = nlohmann::ordered_json;

inline constexpr int CORVI_MAX_TOKENS = 8192;
inline constexpr int CORVI_MAX_TOOL_ITERS = 25;
inline constexpr int _RETRY_MAX = 1;
inline constexpr double _RETRY_BASE_DELAY_S = 1.0;
inline constexpr double _RETRY_MAX_DELAY_S = 8.0;
inline constexpr const char* CORVI_MODEL_DEFAULT = "claude-sonnet-4-6";

// The texts the user sees when a turn or the start fails.
inline constexpr const char* NO_KEY_TEXT = "No Anthropic API key set. Add one in Corvi's settings to start.";
inline constexpr const char* ITERATION_LIMIT_TEXT =
    "I ran out of build steps before finishing \u2014 try asking for a smaller patch, or tell me to keep going.";

// A file staged for the next message.
struct Attachment {
    QString path;
    QString name;
    QString kind;
};

// (model id, label) pairs.
using ModelList = QList<QPair<QString, QString>>;

// The label a tool's activity line shows before it runs.
QString activity_label(const std::string& name, const Json& input);

// The model-list helpers.
struct ModelVersionKey {
    std::vector<long long> version;
    long long date = 0;
    bool operator>(const ModelVersionKey& o) const;
};
ModelVersionKey _model_version_key(const QString& model_id);
ModelList _latest_per_family(const ModelList& models);

// Runs tool calls, the undo bracket and the audit on the UI thread.
class ToolBridge : public QObject {
    Q_OBJECT
public:
    ToolBridge(canvas::DuderevCanvas* canvas, QObject* parent);

    void set_schema(SchemaMap schema) { schema_by_type = std::move(schema); }

    canvas::DuderevCanvas* canvas;
    SchemaMap schema_by_type;
    std::optional<std::pair<std::string, Json>> pending;
    Json last_result;
    QStringList last_findings;

public slots:
    void run_pending();
    void begin_corvi_edit();
    void end_corvi_edit();
    void run_audit();
};

class ClaudeWorker : public QObject {
    Q_OBJECT
public:
    ClaudeWorker(std::unique_ptr<AnthropicClient> client, std::string model, Json system_blocks,
                 Json tool_definitions, ToolBridge* bridge);

    // Called from the UI thread.
    void stage_attachments(std::vector<Attachment> files);
    void cancel() { cancel_.store(true); }
    void set_retry_sleep_scale(double scale) { sleep_scale_ = scale; }
    // The back-off of the last retry in seconds (before scaling), -1 before any.
    double last_backoff_s() const { return last_backoff_.load(); }

public slots:
    void send(const QString& text);
    void reset();

signals:
    void delta(const QString& text);
    void tool_activity(const QString& text);
    void turn_finished(const QString& text);
    void failed(const QString& text);
    void cancelled();
    void usage(const QString& usage_json);
    void usage_summary(const QString& summary_json);

private:
    enum class CallEnd { Done, Cancelled };
    CallEnd call_model(FinalMessage& out);
    void account_usage(const FinalMessage& message);
    Json run_tool(const std::string& name, const Json& input);
    QString failure_text(std::exception_ptr error) const;
    static bool invoke_on_ui(QObject* target, const char* method);

    std::unique_ptr<AnthropicClient> client_;
    std::string model_;
    Json system_blocks_;
    Json tool_definitions_;
    ToolBridge* bridge_;
    Json conversation_ = Json::array();
    std::vector<std::string> answer_;
    Json turn_usage_;
    std::atomic<bool> cancel_{false};
    std::optional<std::chrono::steady_clock::time_point> previous_end_;
    long long context_tokens_ = 0;
    std::mutex staged_mutex_;
    std::vector<Attachment> staged_;
    bool bracket_open_ = false;
    bool audited_ = false;
    double sleep_scale_ = 1.0;
    std::atomic<double> last_backoff_{-1.0};
};

// A one-shot thread that fetches the account's model list.
class _ModelLister : public QThread {
    Q_OBJECT
public:
    _ModelLister(ClientTimeouts timeouts, QObject* parent) : QThread(parent), timeouts_(timeouts) {}
signals:
    void listed(const duderev::claude::ModelList& models);

protected:
    void run() override;

private:
    ClientTimeouts timeouts_;
};

class ClaudeSession : public QObject {
    Q_OBJECT
public:
    ClaudeSession(ToolContext* context, canvas::DuderevCanvas* canvas, QObject* parent);
    ~ClaudeSession() override;

    bool start();
    void send(const QString& text, const std::vector<Attachment>& attachments = {});
    void cancel();
    void reset_conversation();
    void shutdown();

    bool has_key() const;
    bool set_key(const QString& key);
    // As set_key, telling why a key was not stored.
    keystore::StoreResult store_key(const QString& key);
    QString current_model() const;
    void set_model(const QString& model_id);
    void request_model_list();

    bool is_ready() const { return ready; }
    ClaudeWorker* current_worker() const { return worker; }
    int running_listers() const { return int(listers.size()); }

    ToolContext* context;
    canvas::DuderevCanvas* canvas;
    QThread* thread = nullptr;
    ClaudeWorker* worker = nullptr;
    ToolBridge* bridge = nullptr;
    bool ready = false;
    std::vector<QPointer<_ModelLister>> listers;

    // Network time-outs of every client this session builds.
    ClientTimeouts client_timeouts;
    // Scales the retry back-off sleep (1 in the application).
    double retry_sleep_scale = 1.0;
    // The thread-join budget of shutdown in seconds.
    double shutdown_budget_s = 5.0;

signals:
    void delta(const QString& text);
    void tool_activity(const QString& text);
    void turn_finished(const QString& text);
    void failed(const QString& text);
    void cancelled();
    void user_message_added(const QString& text);
    void conversation_cleared();
    void models_available(const duderev::claude::ModelList& models);
    void model_changed(const QString& model_id);

private:
    void log(const QString& message, const QString& level) const;
    void retire_previous();

    std::vector<QThread*> abandoned_;
};

}  // namespace duderev::claude
