/*
 * Runs the assistant's chat turns on a worker thread while the patch is read and edited on the
 * thread that owns the canvas. The session starts the worker lazily, stages attachments and queues
 * each message; the worker then loops over model call, tool calls and tool results until the model
 * ends its turn. Tools cross back through the bridge: the worker fills a request slot, blocks
 * until the bridge has run it, and reads the result slot. Cancellation is a flag polled between
 * steps, and shutdown must keep processing events because the worker may be waiting on this
 * thread. Changing the key or model ends the running session, and the next message builds a new
 * one.
 */
#include "session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "literal_text.h"
#include "patch_attachments.h"
#include "prompt.h"
#include "tools.h"
#include "tools/generator_tovra_duderev/canvas/duderev_canvas.h"
#include "tools/tool_context.h"

namespace duderev::claude {

namespace {

const char* const HICCUP_TEXT = "Connection hiccup \u2014 retrying once\u2026";
const char* const COMPACT_TEXT = "Compacting earlier context to stay within the window\u2026";

// Absent keys, null values and non-object input all come back as an empty string, so callers need
// only one emptiness test. Other types go through plain_text rather than being rejected.
std::string str_in(const Json& input, const char* key) {
    if (!input.is_object() || !input.contains(key)) return {};
    const Json& v = input[key];
    if (v.is_null()) return {};
    return plain_text(v);
}

bool has_value(const Json& input, const char* key) {
    return input.is_object() && input.contains(key) && !input[key].is_null();
}

// Accepts the loose forms a model may send for a switch: " Yes " and "1" are true after trimming
// and lowercasing, while "2" or "enabled" is false. Null is false, and an array or object counts
// as true when it has elements.
bool truth_of(const Json& v) {
    if (v.is_string()) {
        const QString t = QString::fromStdString(v.get<std::string>()).trimmed().toLower();
        return t == "true" || t == "1" || t == "on" || t == "yes";
    }
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

QString g_format(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return QString::fromLatin1(buf);
}

std::string trim(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// Counts Unicode code points, not bytes or UTF-16 units, so the cut never splits a character's
// encoding. Text of n code points or fewer is returned untouched.
std::string first_chars(const std::string& s, int n) {
    const QList<uint> cps = QString::fromStdString(s).toUcs4();
    if (cps.size() <= n) return s;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()), n).toStdString();
}

// Prefers the server's own message, then the client's, then the trimmed response body, and caps
// the result at 400 code points so a long error page cannot flood the chat.
std::string detail_of(const std::string& server, const std::string& client, const std::string& text) {
    std::string chosen = !server.empty() ? server : !client.empty() ? client : trim(text);
    chosen = first_chars(chosen, 400);
    return chosen.empty() ? "no detail provided" : chosen;
}

// Treats a missing or non-numeric counter as 0, which lets the usage totals be summed without
// checking which fields a response carried.
long long num(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return 0;
    return obj[key].get<long long>();
}

}  // namespace

// ---- labels and the model list

QString activity_label(const std::string& name, const Json& in) {
    // The text literals hold UTF-8 punctuation such as the ellipsis, so they are decoded
    // explicitly before any argument is filled in.
    auto u = [](const char* s) { return QString::fromUtf8(s); };
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    const std::string nid = has_value(in, "node_id") ? plain_text(in["node_id"]) : std::string();
    const bool has_nid = has_value(in, "node_id");
    const std::string nm = str_in(in, "name"), pn = str_in(in, "param_name");
    // The node helper tests for presence and the two name helpers test for non-empty text, so an
    // empty name gives the generic label instead of a gap in the sentence.
    auto with_nid = [&](const char* tpl, const char* fb) { return has_nid ? u(tpl).arg(q(nid)) : u(fb); };
    auto with_nm = [&](const char* tpl, const char* fb) { return !nm.empty() ? u(tpl).arg(q(nm)) : u(fb); };
    auto with_pn = [&](const char* tpl, const char* fb) { return !pn.empty() ? u(tpl).arg(q(pn)) : u(fb); };
    if (name == "read_patch") return u("Reading your patch\u2026");
    if (name == "get_node_detail") return with_nid("Inspecting node #%1\u2026", "Inspecting a node\u2026");
    if (name == "get_module_spec") return with_nm("Checking the %1 spec\u2026", "Checking a module spec\u2026");
    if (name == "get_script_guide") {
        const std::string ex = str_in(in, "example");
        if (!ex.empty()) return u("Reading the %1 example\u2026").arg(q(ex));
        // The kind is lowercased before comparison, so "DSP" and "dsp" give the same label; an
        // unknown or absent kind falls back to plain "script".
        const QString kind = has_value(in, "kind") ? q(plain_text(in["kind"])).toLower() : QString();
        const char* lang = kind == "dsp" ? "DSP Script" : kind == "midi" ? "MIDI Script" : "script";
        return u("Reading the %1 guide\u2026").arg(u(lang));
    }
    if (name == "compile_script") return with_nid("Compiling the script on node #%1\u2026", "Compiling the script\u2026");
    if (name == "add_module") return with_nm("Adding %1\u2026", "Adding a module\u2026");
    if (name == "duplicate_module") return with_nid("Duplicating node #%1\u2026", "Duplicating a module\u2026");
    if (name == "rename_module") return with_nm("Renaming to \u201c%1\u201d\u2026", "Renaming a module\u2026");
    if (name == "move_module") return with_nid("Moving node #%1\u2026", "Moving a module\u2026");
    if (name == "set_param") return with_pn("Setting %1\u2026", "Setting a parameter\u2026");
    if (name == "connect") return u("Wiring a connection\u2026");
    if (name == "disconnect") return u("Removing a connection\u2026");
    if (name == "delete_node") return u("Deleting a module\u2026");
    if (name == "highlight_module") return with_nid("Showing you node #%1\u2026", "Highlighting a module\u2026");
    if (name == "expose_param") return with_pn("Exposing %1 for automation\u2026", "Exposing a parameter\u2026");
    if (name == "unexpose_param") return with_pn("Un-exposing %1\u2026", "Un-exposing a parameter\u2026");
    if (name == "add_to_capsule")
        return with_nm("Adding %1 inside the capsule\u2026", "Adding a module inside the capsule\u2026");
    if (name == "group_into_capsule") {
        // The count is shown only for a non-empty array; otherwise the label would announce zero
        // modules or read a size from the wrong type.
        if (in.is_object() && in.contains("node_ids") && in["node_ids"].is_array() && !in["node_ids"].empty())
            return u("Grouping %1 modules into a capsule\u2026").arg(in["node_ids"].size());
        return u("Grouping into a capsule\u2026");
    }
    if (name == "enter_capsule") return u("Opening the capsule\u2026");
    if (name == "exit_capsule") return u("Going back up\u2026");
    if (name == "list_tovras") return u("Looking up your Tovras\u2026");
    if (name == "save_tovra") return with_nm("Saving Tovra '%1'\u2026", "Saving the Tovra\u2026");
    if (name == "load_tovra") return with_nm("Loading Tovra '%1'\u2026", "Loading an Tovra\u2026");
    if (name == "new_tovra") return u("Starting a new Tovra\u2026");
    if (name == "list_presets") return u("Looking up presets\u2026");
    if (name == "save_preset") return with_nm("Saving preset '%1'\u2026", "Saving a preset\u2026");
    if (name == "load_preset") return with_nm("Loading preset '%1'\u2026", "Loading a preset\u2026");
    if (name == "get_transport") return u("Checking the engine\u2026");
    if (name == "set_engine")
        return truth_of(in.is_object() ? in.value("on", Json()) : Json()) ? u("Turning the engine on\u2026")
                                                                          : u("Turning the engine off\u2026");
    // Returns a pointer into the caller's input, valid only while that input lives. A number sent
    // as a string, such as "120", yields null and so the generic label.
    auto number_in = [&](const char* key) -> const Json* {
        if (!in.is_object() || !in.contains(key) || !in[key].is_number()) return nullptr;
        return &in[key];
    };
    if (name == "set_master_bpm") {
        const Json* b = number_in("bpm");
        // The %g form drops trailing zeros: 120.0 is shown as 120 and 97.5 stays 97.5.
        return b ? u("Setting tempo to %1 BPM\u2026").arg(g_format(b->get<double>())) : u("Setting the tempo\u2026");
    }
    if (name == "set_master_volume") {
        const Json* p = number_in("percent");
        return p ? u("Setting volume to %1%\u2026").arg(g_format(p->get<double>())) : u("Setting the volume\u2026");
    }
    if (name == "set_polyphony") {
        const Json* n = number_in("voices");
        return n ? u("Setting voices to %1\u2026").arg(q(number_text(*n))) : u("Setting the voice count\u2026");
    }
    if (name == "set_transport")
        return truth_of(in.is_object() ? in.value("playing", Json()) : Json()) ? u("Starting playback\u2026")
                                                                               : u("Stopping playback\u2026");
    if (name == "rewind_transport") return u("Rewinding to the start\u2026");
    if (name == "get_selection") return u("Checking what's selected\u2026");
    if (name == "read_sequence") return u("Reading the sequencer\u2026");
    if (name == "set_sequence") {
        if (in.is_object() && in.contains("notes") && in["notes"].is_array())
            return u("Writing %1 notes to the sequencer\u2026").arg(in["notes"].size());
        return u("Writing the pattern\u2026");
    }
    if (name == "set_loop_length") return u("Setting the loop length\u2026");
    if (name == "read_tovra_file") return with_nm("Reading the \u201c%1\u201d document\u2026", "Reading an Tovra document\u2026");
    if (name == "write_tovra_file")
        return with_nm("Validating and writing \u201c%1\u201d\u2026", "Validating and writing the Tovra\u2026");
    // A tool name not matched above, which includes any newly added tool, still gets a readable
    // label from its raw name.
    return u("Running %1\u2026").arg(q(name));
}

// Versions compare element by element, so {4, 5} beats {4, 1}, and a longer list beats its own
// prefix: {4, 1} beats {4}. The date decides only between equal versions.
bool ModelVersionKey::operator>(const ModelVersionKey& o) const {
    if (version != o.version) return version > o.version;
    return date > o.date;
}

// Splits the id into runs of digits: runs under eight digits are version parts in order, longer
// ones are dates, of which the largest is kept. For example "claude-sonnet-4-5-20250929" gives
// version {4, 5} and date 20250929, and "claude-3-5-haiku-20241022" gives {3, 5} and 20241022.
ModelVersionKey _model_version_key(const QString& model_id) {
    ModelVersionKey key;
    const std::string s = model_id.toStdString();
    size_t i = 0;
    while (i < s.size()) {
        if (!std::isdigit((unsigned char)s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
        const std::string run = s.substr(i, j - i);
        // A run of more than 18 digits might not fit a long long, and std::stoll would throw, so
        // it saturates at LLONG_MAX instead.
        if (run.size() < 8) key.version.push_back(std::stoll(run));
        else key.date = std::max(key.date, run.size() > 18 ? LLONG_MAX : std::stoll(run));
        i = j;
    }
    return key;
}

// Keeps one entry per known family, the one with the greatest version key, in the order the
// families first appear. Models outside the three families are all kept and follow at the end.
ModelList _latest_per_family(const ModelList& models) {
    static const char* families[] = {"opus", "sonnet", "haiku"};
    std::vector<std::pair<std::string, QPair<QString, QString>>> best;  // in first-seen order
    ModelList extras;
    for (const auto& entry : models) {
        const QString id = entry.first.toLower();
        const char* family = nullptr;
        for (const char* f : families)
            if (id.contains(QLatin1String(f))) {
                family = f;
                break;
            }
        if (!family) {
            extras << entry;
            continue;
        }
        auto it = std::find_if(best.begin(), best.end(), [&](const auto& b) { return b.first == family; });
        // The comparison is strict, so on equal keys the entry seen first stays. A newer entry
        // replaces the old one in place and does not change the family's position.
        if (it == best.end()) best.push_back({family, entry});
        else if (_model_version_key(entry.first) > _model_version_key(it->second.first)) it->second = entry;
    }
    ModelList out;
    for (const auto& b : best) out << b.second;
    out << extras;
    return out;
}

// ---- the bridge

ToolBridge::ToolBridge(canvas::DuderevCanvas* canvas, QObject* parent) : QObject(parent), canvas(canvas) {}

// Runs on the bridge's thread while the worker is blocked in run_tool, which is why the request
// and result slots need no lock. Every path leaves a value in last_result, so the worker never
// reads the answer of an earlier tool.
void ToolBridge::run_pending() {
    const std::string name = pending ? pending->first : std::string();
    const Json input = pending ? pending->second : Json::object();
    // Cleared before dispatching, so a request is consumed once even when the tool fails.
    pending.reset();
    if (canvas && canvas->building()) {
        // Handled while a load lets the event loop turn: the patch is half built.
        last_result = Json{{"error", "tool " + name + " failed: a patch is still loading; try again in a moment"}};
        return;
    }
    try {
        last_result = dispatch(name, input, canvas, schema_by_type);
    } catch (const std::exception& e) {
        // A failing tool becomes an error object that the model can read and react to; the
        // exception must not escape into the event loop that invoked this method.
        last_result = Json{{"error", "tool " + name + " failed: " + e.what()}};
    } catch (...) {
        last_result = Json{{"error", "tool " + name + " failed: unknown error"}};
    }
}

// Announces the start of a group of edits to the canvas's listeners. Exceptions are swallowed here
// and in the matching end call, so a failing listener cannot stop the turn.
void ToolBridge::begin_corvi_edit() {
    try {
        if (canvas) emit canvas->corvi_edit_began();
    } catch (...) {
    }
}

void ToolBridge::end_corvi_edit() {
    try {
        if (canvas) emit canvas->corvi_edit_ended();
    } catch (...) {
    }
}

void ToolBridge::run_audit() {
    try {
        last_findings = audit_finished_patch(canvas);
    } catch (...) {
        // Cleared on failure so that findings from an earlier turn are not reported as belonging
        // to this one.
        last_findings.clear();
    }
}

// ---- the worker

ClaudeWorker::ClaudeWorker(std::unique_ptr<AnthropicClient> client, std::string model, Json system_blocks,
                           Json tool_definitions, ToolBridge* bridge)
    : client_(std::move(client)),
      model_(std::move(model)),
      system_blocks_(std::move(system_blocks)),
      tool_definitions_(std::move(tool_definitions)),
      bridge_(bridge) {}

// Called from the session's thread while the worker may be busy, hence the mutex. The new list
// replaces whatever was staged, and the worker takes it at the start of its next turn.
void ClaudeWorker::stage_attachments(std::vector<Attachment> files) {
    std::lock_guard<std::mutex> lock(staged_mutex_);
    staged_ = std::move(files);
}

// The session queues this call onto the worker's thread, so it runs after a turn in progress and
// never changes the conversation under it.
void ClaudeWorker::reset() { conversation_ = Json::array(); }

// Blocks the worker until the target's own thread has run the method. The target must live on
// another thread with a running event loop: called from the target's thread, this would deadlock.
// False means the method was not run.
bool ClaudeWorker::invoke_on_ui(QObject* target, const char* method) {
    if (!target) return false;
    return QMetaObject::invokeMethod(target, method, Qt::BlockingQueuedConnection);
}

// The request must be in place before the invocation and the result is read only after it returns;
// the blocking call supplies that ordering. If the invocation fails, last_result is stale, so an
// error object is returned instead.
Json ClaudeWorker::run_tool(const std::string& name, const Json& input) {
    bridge_->pending = std::make_pair(name, input);
    if (!invoke_on_ui(bridge_, "run_pending"))
        return Json{{"error", "tool " + name + " failed: the tool could not be run"}};
    return bridge_->last_result;
}

// Rethrows the captured exception to sort it by type. Status 401 and 429 get their own advice and
// must be tested before the general HTTP status text, which would otherwise take them too.
QString ClaudeWorker::failure_text(std::exception_ptr error) const {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        const std::string detail = detail_of(e.server_message, e.what(), e.body);
        if (e.kind == ApiError::Kind::Status && e.status == 401)
            return QStringLiteral("Your Anthropic API key was rejected. Check it in Corvi's settings.");
        if (e.kind == ApiError::Kind::Status && e.status == 429)
            return QStringLiteral(
                "Anthropic rate-limited this request (HTTP 429). New API accounts have a low tokens-per-minute "
                "ceiling, and each Corvi message sends a large context, so a couple of quick turns can hit it. "
                "Wait ~30s and retry; the ceiling rises as the account's usage tier increases.");
        if (e.kind == ApiError::Kind::Connection)
            return QString::fromUtf8("Couldn't reach Anthropic \u2014 check your internet connection.");
        if (e.kind == ApiError::Kind::StreamError)
            return QString::fromUtf8(
                       "A web request failed partway through \u2014 usually a page or PDF that's too large or slow to "
                       "fetch. Point me at a more specific source (a chapter or article, not a whole book). [%1]")
                .arg(QString::fromStdString(detail));
        if (e.kind == ApiError::Kind::Status)
            return QStringLiteral("Anthropic API error (HTTP %1): %2").arg(e.status).arg(QString::fromStdString(detail));
        return QStringLiteral("Anthropic API error: ") + QString::fromStdString(detail);
    } catch (const std::exception& e) {
        return QStringLiteral("Corvi hit an unexpected error: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Corvi hit an unexpected error: unknown error");
    }
}

// Sends the whole conversation and streams the reply into out. Failures that happen before the
// stream opens are retried with backoff; anything else is thrown to send, which ends the turn as
// failed.
ClaudeWorker::CallEnd ClaudeWorker::call_model(FinalMessage& out) {
    Json body = Json::object();
    body["model"] = model_;
    body["max_tokens"] = CORVI_MAX_TOKENS;
    body["system"] = system_blocks_;
    body["tools"] = tool_definitions_;
    body["messages"] = conversation_;
    for (int attempt = 1;; ++attempt) {
        try {
            bool stopped = false;
            out = client_->stream_message(
                body,
                [this](const std::string& text) {
                    // Each piece of text checks the flag first, so text arriving after a cancel is
                    // neither collected nor shown.
                    if (cancel_.load()) return false;
                    answer_.push_back(text);
                    emit delta(QString::fromStdString(text));
                    return true;
                },
                &stopped);
            // A cancel that lands just as the reply completes still counts as a cancel, and the
            // caller then leaves the reply out of the conversation.
            if (stopped || cancel_.load()) return CallEnd::Cancelled;
            return CallEnd::Done;
        } catch (const ApiError& e) {
            // Once the stream has opened, some text may already have been shown, and a second
            // attempt would repeat it. Before that point, lost connections, timeouts, conflicts,
            // rate limits and server errors may pass on their own; a 400 or 401 would only fail
            // again.
            const bool retryable =
                !e.stream_opened &&
                (e.kind == ApiError::Kind::Connection ||
                 (e.kind == ApiError::Kind::Status &&
                  (e.status == 408 || e.status == 409 || e.status == 429 || e.status >= 500)));
            // Attempts count from 1, so there are at most _RETRY_MAX retries after the first call;
            // the failure after the last retry goes to the caller.
            if (!retryable || attempt > _RETRY_MAX) throw;
            // Doubles per attempt up to the cap: the base delay, then twice, then four times that.
            double delay = std::min(_RETRY_BASE_DELAY_S * std::pow(2.0, attempt - 1), _RETRY_MAX_DELAY_S);
            auto h = e.headers.find("retry-after");
            if (h != e.headers.end()) {
                bool ok = false;
                const double v = QString::fromStdString(h->second).trimmed().toDouble(&ok);
                // A numeric retry-after replaces the computed delay but is clamped between 0 and
                // the cap, so a server asking for an hour cannot stall the worker that long. The
                // date form of the header does not parse as a number and leaves the backoff in
                // force.
                if (ok && std::isfinite(v)) delay = std::clamp(v, 0.0, _RETRY_MAX_DELAY_S);
            }
            last_backoff_.store(delay);
            emit tool_activity(QString::fromUtf8(HICCUP_TEXT));
            QThread::msleep((unsigned long)std::llround(delay * sleep_scale_ * 1000.0));
            // The sleep itself is not interrupted, so the flag is checked right after it, before
            // another request goes out.
            if (cancel_.load()) return CallEnd::Cancelled;
        }
    }
}

// Logs one call and adds it to the turn's totals. A reply without a usage object changes nothing,
// not even the call count.
void ClaudeWorker::account_usage(const FinalMessage& m) {
    if (!m.usage.is_object()) return;
    const Json& u = m.usage;
    const long long write = num(u, "cache_creation_input_tokens");
    long long w5 = 0, w1 = 0;
    if (u.contains("cache_creation") && u["cache_creation"].is_object()) {
        w5 = num(u["cache_creation"], "ephemeral_5m_input_tokens");
        w1 = num(u["cache_creation"], "ephemeral_1h_input_tokens");
    }
    // When the reply gives no split by cache lifetime, the whole write is booked as one-hour, the
    // lifetime with the higher write multiplier.
    if (w5 == 0 && w1 == 0 && write != 0) w1 = write;
    const long long input = num(u, "input_tokens"), output = num(u, "output_tokens"),
                    read = num(u, "cache_read_input_tokens");
    Json call = {{"input", input}, {"output", output}, {"cache_write", write}, {"cache_read", read},
                 {"stop", m.stop_reason}};
    emit usage(QString::fromStdString(call.dump()));
    turn_usage_["calls"] = num(turn_usage_, "calls") + 1;
    turn_usage_["input"] = num(turn_usage_, "input") + input;
    turn_usage_["output"] = num(turn_usage_, "output") + output;
    turn_usage_["cache_write"] = num(turn_usage_, "cache_write") + write;
    turn_usage_["cache_write_5m"] = num(turn_usage_, "cache_write_5m") + w5;
    turn_usage_["cache_write_1h"] = num(turn_usage_, "cache_write_1h") + w1;
    turn_usage_["cache_read"] = num(turn_usage_, "cache_read") + read;
    // The prompt size of this call is the uncached, cache-read and cache-written input together:
    // 200 + 90000 + 1500 gives 91700. The next iteration passes it to the compaction check.
    context_tokens_ = input + read + write;
}

// Runs one whole turn on the worker's thread and returns when it is delivered, cancelled or
// failed. The worker's event loop is occupied meanwhile, so queued sends and resets wait for it.
void ClaudeWorker::send(const QString& text) {
    cancel_.store(false);
    answer_.clear();
    bracket_open_ = false;
    audited_ = false;
    turn_usage_ = Json{{"calls", 0},          {"input", 0},          {"output", 0},    {"cache_write", 0},
                       {"cache_write_5m", 0}, {"cache_write_1h", 0}, {"cache_read", 0}};
    std::vector<Attachment> files;
    {
        // Swapping takes the files and empties the staging slot in one step under the lock, so
        // they are not sent again with the next message.
        std::lock_guard<std::mutex> lock(staged_mutex_);
        files.swap(staged_);
    }
    Json content;
    if (files.empty()) {
        content = text.toStdString();
    } else {
        content = Json::array();
        // The text goes ahead of the files, and an empty message adds no text block, so a turn may
        // consist of attachments alone.
        if (!text.isEmpty()) content.push_back(Json{{"type", "text"}, {"text", text.toStdString()}});
        try {
            for (const Attachment& f : files) content.push_back(patch_attachments::build_block(f.path, f.kind));
            if (content.empty()) throw std::runtime_error("nothing to send");
        } catch (const std::exception& e) {
            // Nothing has been added to the conversation yet, so this exit needs no rollback.
            emit failed(QStringLiteral("Couldn't attach a file: ") + QString::fromUtf8(e.what()));
            return;
        }
    }
    // A full copy from before the user's message. A failed turn returns to it, because a history
    // ending in an unanswered message or half a tool exchange would spoil the next request.
    const Json rollback = conversation_;
    conversation_.push_back(Json{{"role", "user"}, {"content", content}});
    // Chosen once, before the loop, so that all calls of this turn send the same prefix and can
    // share its cache entry.
    _apply_prefix_ttl(system_blocks_, tool_definitions_, _prefix_ttl(previous_end_, MonoClock::now()));

    bool delivered = false, was_cancelled = false;
    try {
        // Tool rounds, resumed pauses, continuations and the build check each use up one
        // iteration, so the limit bounds every kind of loop the model could get into.
        for (int iter = 0; iter < CORVI_MAX_TOOL_ITERS && !delivered; ++iter) {
            if (cancel_.load()) {
                was_cancelled = true;
                break;
            }
            // Uses the size measured on the previous call. Compaction and pruning rewrite the
            // history, so the cache marker is placed after both, on the conversation as it will be
            // sent.
            if (_maybe_compact(conversation_, context_tokens_) > 0) {
                turn_usage_["compacted"] = num(turn_usage_, "compacted") + 1;
                emit tool_activity(QString::fromUtf8(COMPACT_TEXT));
            }
            _prune_context(conversation_);
            _apply_tail_cache(conversation_);
            FinalMessage msg;
            if (call_model(msg) == CallEnd::Cancelled) {
                was_cancelled = true;
                break;
            }
            account_usage(msg);
            // After a paused turn the history already ends with an assistant message. The
            // continuation is appended to it, so the turn stays one message instead of two
            // assistant messages in a row.
            if (!conversation_.empty() && conversation_.back().value("role", "") == "assistant" &&
                conversation_.back()["content"].is_array()) {
                for (const Json& b : msg.content) conversation_.back()["content"].push_back(b);
            } else {
                conversation_.push_back(Json{{"role", "assistant"}, {"content", msg.content}});
            }
            // These pointers refer into msg.content, which must stay unchanged until the tool loop
            // ends; the conversation holds its own copy.
            std::vector<const Json*> uses;
            for (const Json& b : msg.content)
                if (b.is_object() && b.value("type", "") == "tool_use") uses.push_back(&b);
            if (!uses.empty()) {
                // Text written before a tool call has already been streamed as deltas; dropping it
                // here leaves only what follows the last tool round in the finished answer.
                answer_.clear();
                Json results = Json::array();
                const auto& writes = WRITE_TOOL_NAMES();
                // Cancel is not checked inside this loop: the API expects a result for each
                // tool_use in the next message, so a round that has begun is completed and the
                // flag is seen at the top of the next iteration.
                for (const Json* b : uses) {
                    const std::string name = b->value("name", "");
                    const Json input = b->value("input", Json::object());
                    // Opened once, at the first tool that writes, and held until the turn ends, so
                    // all edits of a turn fall into one bracket and a turn that only reads opens
                    // none.
                    if (!bracket_open_ && std::find(writes.begin(), writes.end(), name) != writes.end()) {
                        invoke_on_ui(bridge_, "begin_corvi_edit");
                        bracket_open_ = true;
                    }
                    emit tool_activity(activity_label(name, input));
                    const Json result = run_tool(name, input);
                    results.push_back(Json{{"type", "tool_result"},
                                           {"tool_use_id", b->value("id", "")},
                                           {"content", python_json(result)}});
                }
                conversation_.push_back(Json{{"role", "user"}, {"content", results}});
                continue;
            }
            // The server paused a long turn. Sending the conversation back as it stands, with no
            // new user message, lets the model resume.
            if (msg.stop_reason == "pause_turn") continue;
            if (msg.stop_reason == "max_tokens") {
                // The reply hit the output limit, so a short user message asks for the rest. The
                // collected text is kept, and the parts are joined when the turn finishes.
                conversation_.push_back(Json{{"role", "user"}, {"content", "Continue."}});
                continue;
            }
            // Checks the patch only when a writing tool was used, and only once per turn. The flag
            // is set before the findings are read, so a finding the model leaves in place on
            // purpose cannot send the turn round again.
            if (bracket_open_ && !audited_) {
                audited_ = true;
                QStringList findings;
                if (invoke_on_ui(bridge_, "run_audit")) findings = bridge_->last_findings;
                if (!findings.isEmpty()) {
                    const QString check =
                        QString::fromUtf8("Build check (automatic \u2014 the user did not type this): ") +
                        findings.join(' ') +
                        QStringLiteral(" If this is a real problem, fix it and finish. If it's deliberate (e.g. a "
                                       "single-channel output on purpose), say so in one line and finish.");
                    conversation_.push_back(Json{{"role", "user"}, {"content", check.toStdString()}});
                    continue;
                }
            }
            delivered = true;
            std::string joined;
            for (const std::string& s : answer_) joined += s;
            emit turn_finished(QString::fromStdString(joined));
        }
        // Running out of iterations counts as delivered, so the work done so far stays in the
        // conversation and the next message can carry on from it.
        if (!delivered && !was_cancelled) {
            delivered = true;
            emit turn_finished(QString::fromUtf8(ITERATION_LIMIT_TEXT));
        }
    } catch (...) {
        emit failed(failure_text(std::current_exception()));
    }
    // Reached after success, cancel and exception alike, so a bracket that was opened gets its
    // closing call.
    if (bracket_open_) {
        invoke_on_ui(bridge_, "end_corvi_edit");
        bracket_open_ = false;
    }
    // Only a failure restores the old history. A cancelled turn keeps its finished tool rounds, so
    // the model still knows which edits it made.
    if (!delivered && !was_cancelled) conversation_ = rollback;
    // Taken at the end of the turn, since the next turn's cache lifetime depends on the idle time
    // since then, not on how long this turn ran.
    previous_end_ = MonoClock::now();
    if (num(turn_usage_, "calls") > 0) {
        Json summary = turn_usage_;
        summary["model"] = model_;
        emit usage_summary(QString::fromStdString(summary.dump()));
    }
    if (cancel_.load()) emit cancelled();
}

// ---- the model lister

void _ModelLister::run() {
    ModelList out;
    try {
        // The client is null when there is no usable key; the list then stays empty and is still
        // reported.
        auto client = make_anthropic_client({}, timeouts_);
        if (client) {
            ModelList raw;
            for (const auto& [id, name] : client->list_models()) {
                const QString qid = QString::fromStdString(id);
                // Other models the service may list are skipped, and a model without a display
                // name is shown by its id.
                if (!qid.startsWith(QLatin1String("claude")) && !qid.startsWith(QLatin1String("anthropic"))) continue;
                raw << qMakePair(qid, name.empty() ? qid : QString::fromStdString(name));
            }
            out = _latest_per_family(raw);
        }
    } catch (...) {
        out.clear();
    }
    // Emitted on every path, so the receiver always gets an answer, an empty list standing for
    // failure.
    emit listed(out);
}

// ---- the session

ClaudeSession::ClaudeSession(ToolContext* context, canvas::DuderevCanvas* canvas, QObject* parent)
    : QObject(parent), context(context), canvas(canvas) {}

ClaudeSession::~ClaudeSession() {
    // A thread still blocked in a network call is never destroyed while it
    // runs: it is left to end on its own.
    for (QThread* t : abandoned_)
        if (t && t->isRunning()) t->setParent(nullptr);
    // Waits at most half a second. The worker has no parent and is deleted by hand, but only once
    // its thread has ended; a thread still running is detached from this object, because
    // destroying a running QThread aborts the program.
    if (thread) {
        if (worker) worker->cancel();
        thread->quit();
        if (thread->wait(500)) delete worker;
        else thread->setParent(nullptr);
    }
    for (const QPointer<_ModelLister>& l : listers)
        if (l && l->isRunning() && !l->wait(500)) l->setParent(nullptr);
}

void ClaudeSession::log(const QString& message, const QString& level) const {
    try {
        if (context) context->log(message, level);
    } catch (...) {
    }
}

// Clears the way for a new worker. A finished thread is deleted together with its worker and
// bridge; a running one goes on the abandoned list, which the destructor checks. All three
// pointers end up null.
void ClaudeSession::retire_previous() {
    if (!thread) return;
    if (thread->isRunning()) {
        // Abandoned by an earlier shutdown; its worker and bridge stay with it.
        abandoned_.push_back(thread);
    } else {
        delete worker;
        delete bridge;
        delete thread;
    }
    worker = nullptr;
    bridge = nullptr;
    thread = nullptr;
}

// Does nothing when a session is running. The client is made first, so a missing key reports
// failure before any thread or bridge exists.
bool ClaudeSession::start() {
    if (ready) return true;
    auto client = make_anthropic_client(
        [this](const std::string& line) { log(QString::fromStdString(line), QStringLiteral("WARN")); },
        client_timeouts);
    if (!client) {
        emit failed(QString::fromUtf8(NO_KEY_TEXT));
        return false;
    }
    SystemPrefix prefix = build_system_prefix(context);
    // Read once and fixed for the life of the worker, which is why a model change has to end the
    // session.
    const std::string model = current_model().toStdString();
    Json tools = server_tool_specs();
    for (const Json& t : tool_specs(true)) tools.push_back(t);
    log(QString::fromUtf8("Corvi session started \u2014 model %1").arg(QString::fromStdString(model)),
        QStringLiteral("INFO"));
    retire_previous();
    // The bridge stays on this object's thread and only the worker is moved, so tool calls reach
    // the canvas from the thread that owns it.
    bridge = new ToolBridge(canvas, this);
    bridge->set_schema(std::move(prefix.schema_by_type));
    thread = new QThread(this);
    worker = new ClaudeWorker(std::move(client), model, prefix.system_blocks, tools, bridge);
    worker->set_retry_sleep_scale(retry_sleep_scale);
    // From here queued calls such as send and reset run on the new thread, and the worker's
    // signals arrive back here as queued events.
    worker->moveToThread(thread);
    connect(worker, &ClaudeWorker::delta, this, &ClaudeSession::delta);
    connect(worker, &ClaudeWorker::tool_activity, this, &ClaudeSession::tool_activity);
    connect(worker, &ClaudeWorker::turn_finished, this, &ClaudeSession::turn_finished);
    connect(worker, &ClaudeWorker::failed, this, &ClaudeSession::failed);
    connect(worker, &ClaudeWorker::cancelled, this, &ClaudeSession::cancelled);
    // Usage travels as JSON text and is parsed on this side. It only feeds the log, so text that
    // does not parse is dropped without disturbing the chat.
    connect(worker, &ClaudeWorker::usage, this, [this](const QString& text) {
        try {
            log(usage_call_line(Json::parse(text.toStdString())), QStringLiteral("INFO"));
        } catch (...) {
        }
    });
    connect(worker, &ClaudeWorker::usage_summary, this, [this](const QString& text) {
        try {
            log(usage_turn_line(Json::parse(text.toStdString())), QStringLiteral("INFO"));
        } catch (...) {
        }
    });
    thread->start();
    ready = true;
    return true;
}

// Starts the session on first use; if that fails, start has already reported why and nothing is
// shown or sent.
void ClaudeSession::send(const QString& text, const std::vector<Attachment>& attachments) {
    if (!ready && !start()) return;
    QString display = text;
    if (!attachments.empty()) {
        QStringList names;
        for (const Attachment& a : attachments) names << (a.name.isEmpty() ? QStringLiteral("file") : a.name);
        const QString note = QString::fromUtf8("\U0001F4CE ") + names.join(QStringLiteral(", "));
        // The attachment note is for display only: "Fix this" with a.png shows the text, a blank
        // line and the paperclip with the name, while the worker receives just the text and the
        // files.
        display = text.isEmpty() ? note : text + QStringLiteral("\n\n") + note;
    }
    emit user_message_added(display);
    // Must come before the queued send, because the worker collects the staged files as soon as
    // that call begins.
    worker->stage_attachments(attachments);
    QMetaObject::invokeMethod(worker, "send", Qt::QueuedConnection, Q_ARG(QString, text));
}

void ClaudeSession::cancel() {
    // Called directly rather than queued, since a queued call would wait behind the very turn it
    // is meant to stop.
    if (worker) worker->cancel();
}

// The worker forgets the conversation when it next becomes idle, but the cleared signal goes out
// at once without waiting for that.
void ClaudeSession::reset_conversation() {
    if (worker) QMetaObject::invokeMethod(worker, "reset", Qt::QueuedConnection);
    emit conversation_cleared();
}

// Asks the worker to stop and waits within a time budget. The thread and worker objects are kept,
// and the next start deletes or abandons them; the conversation they hold does not carry over.
void ClaudeSession::shutdown() {
    if (worker) worker->cancel();
    if (thread) {
        thread->quit();
        QElapsedTimer clock;
        clock.start();
        while (thread->isRunning() && clock.elapsed() < qint64(shutdown_budget_s * 1000.0)) {
            // The worker may be blocked on a call into this thread, and a plain wait would then
            // deadlock. Processing events lets that call finish, while user input is held back so
            // nothing new is started in the meantime.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            thread->wait(50);
        }
        if (thread->isRunning() && !thread->wait(500))
            log(QStringLiteral("Corvi shutdown: worker thread didn't stop in time \u2014 abandoning it; it exits when "
                               "its network call unblocks (bounded by the client timeout)."),
                QStringLiteral("WARN"));
    }
    ready = false;
}

bool ClaudeSession::has_key() const { return keystore::has_key(); }

keystore::StoreResult ClaudeSession::store_key(const QString& key) {
    const keystore::StoreResult result = keystore::store_key(key.toStdString());
    // The running client was made with the old key, so the session ends and the next message
    // builds a client with the new one. A key that could not be stored leaves the session alone.
    if (result == keystore::StoreResult::Stored && ready) shutdown();
    return result;
}

bool ClaudeSession::set_key(const QString& key) { return store_key(key) == keystore::StoreResult::Stored; }

// Falls back to the default when there is no context, when the setting is empty or not a string,
// or when reading it throws.
QString ClaudeSession::current_model() const {
    try {
        if (context) {
            const Json v = context->get_setting("claude_model", "");
            if (v.is_string() && !v.get<std::string>().empty()) return QString::fromStdString(v.get<std::string>());
        }
    } catch (...) {
    }
    return QString::fromLatin1(CORVI_MODEL_DEFAULT);
}

void ClaudeSession::set_model(const QString& model_id) {
    if (model_id.isEmpty() || model_id == current_model()) {
        // Nothing changes, but the signal still goes out, so a selector showing something else can
        // return to the model in force.
        emit model_changed(current_model());
        return;
    }
    try {
        if (context) context->set_setting("claude_model", model_id.toStdString());
    } catch (...) {
    }
    // Done after the setting is stored, because the next start reads the model from there.
    if (ready) shutdown();
    emit model_changed(model_id);
}

// Fetches the list on its own thread so a slow network does not block the caller. Without a key it
// returns quietly and no list is announced.
void ClaudeSession::request_model_list() {
    if (!has_key()) return;
    auto* lister = new _ModelLister(client_timeouts, this);
    listers.emplace_back(lister);
    connect(lister, &_ModelLister::listed, this, &ClaudeSession::models_available);
    connect(lister, &QThread::finished, this, [this, lister] {
        // Removes this lister along with entries whose object is already gone. Deletion is
        // deferred through the event loop, since this runs inside a handler for the lister's own
        // signal.
        listers.erase(std::remove_if(listers.begin(), listers.end(),
                                     [lister](const QPointer<_ModelLister>& p) { return !p || p == lister; }),
                      listers.end());
        lister->deleteLater();
    });
    lister->start();
}

}  // namespace duderev::claude
