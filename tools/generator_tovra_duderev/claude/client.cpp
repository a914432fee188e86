/*
 * Talks to the Anthropic API over libcurl, sending a message whose answer arrives as server-sent
 * events, and listing the models page by page. Both calls go through perform(), which runs one
 * blocking request while curl callbacks record headers, body, idle time and errors in a Transfer.
 * For a streamed answer the body callback passes each chunk to a StreamAssembler, which cuts it
 * into events, reports text as it comes and builds up the final message. Exceptions and stop
 * requests raised inside a callback are parked in the Transfer and acted on once curl has
 * returned. The base URL may be redirected by an environment variable, but only to a loopback
 * host.
 */
#include "client.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <mutex>

#include <curl/curl.h>

#include "tools.h"

namespace duderev::claude {

namespace {

using Clock = std::chrono::steady_clock;

bool is_loopback_host(QString host) {
    host = host.toLower();
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    if (host == QLatin1String("localhost") || host == QLatin1String("::1")) return true;
    const QStringList parts = host.split('.');
    if (parts.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        if (parts[i].isEmpty() || parts[i].size() > 3) return false;
        for (QChar c : parts[i])
            if (!c.isDigit()) return false;
        const int v = parts[i].toInt(&ok);
        if (!ok || v > 255) return false;
        if (i == 0 && v != 127) return false;
    }
    return true;
}

// Callers append paths that begin with a slash, so a base ending in one would otherwise yield a
// double slash.
std::string trimmed_base(const std::string& url) {
    std::string out = url;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // above 127 may have.
    for (char& c : s) c = char(std::tolower((unsigned char)c));
    return s;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace((unsigned char)s[a])) ++a;
    while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The "message" of the "error" object of a JSON body, or empty.
std::string error_message_of(const std::string& body) {
    // This runs while another failure is being reported, so a body that is not JSON, such as an
    // HTML error page, yields an empty string instead of a second exception.
    try {
        const Json doc = Json::parse(body);
        if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
            const Json& m = doc["error"].value("message", Json());
            if (m.is_string()) return m.get<std::string>();
        }
    } catch (...) {
    }
    return {};
}

// State of one request, shared between perform() and the curl callbacks through their user
// pointer. The pointers are borrowed, so what they refer to must outlive the transfer. One object
// serves one request, since status, body and flags are not reset.
struct Transfer {
    const ClientTimeouts* timeouts = nullptr;
    long status = 0;
    std::map<std::string, std::string> headers;
    std::string body;  // the body of a non-streamed or failed answer
    // Null means the answer is not streamed; a successful body is then collected in `body` as
    // well.
    StreamAssembler* assembler = nullptr;
    const std::function<bool(const std::string&)>* on_text = nullptr;
    // Set once a successful streamed body has begun, so an error can tell a stream that broke
    // midway from a request that never got that far.
    bool opened = false;
    bool stop_requested = false;
    bool timed_out = false;
    // Holds an exception caught in the body callback, because it must not unwind through curl's C
    // frames.
    std::exception_ptr error;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_dl = 0, last_ul = 0;
    CURL* handle = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    t->last_activity = Clock::now();
    // A status line starts a new header block. An interim answer such as 100 Continue comes before
    // the real one, and clearing keeps its headers from mixing with the final set.
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // Names are lower-cased because HTTP treats them without regard to case, and trim also drops
    // the line ending: \"Retry-After: 5\" is stored as retry-after with value 5. A repeated header
    // keeps its last value.
    if (colon != std::string::npos) t->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // The status decides where the bytes go, so it is fetched at the first chunk, before perform()
    // could read it.
    if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status >= 300 || !t->assembler) {
        // The size is tested before appending, so the body can pass 16 MiB by up to one chunk.
        // Later data is dropped, yet n is still returned, because a smaller count would make curl
        // abort.
        if (t->body.size() < (1u << 24)) t->body.append(data, n);
        return n;
    }
    t->opened = true;
    try {
        if (!t->assembler->feed(data, n, *t->on_text)) {
            t->stop_requested = true;
            // Returning 0 for a non-empty chunk makes curl end the transfer with a write error.
            // perform() looks at stop_requested first and so treats this as a normal end.
            return 0;
        }
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

// Enforces an idle limit rather than a total one: any movement of the byte counters restarts the
// clock, so a long answer may go on as long as data keeps coming.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
        return 0;
    }
    // While part of the request is still unsent the write limit applies, afterwards the read
    // limit. With 3000 of 5000 bytes sent it is write_ms; at 5000 it becomes read_ms.
    const bool uploading = ultotal > 0 && ulnow < ultotal;
    const long limit = uploading ? t->timeouts->write_ms : t->timeouts->read_ms;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last_activity).count();
    // A limit of zero or less turns the check off. The non-zero return makes curl stop with
    // CURLE_ABORTED_BY_CALLBACK, and timed_out lets perform() word the error as a timeout.
    if (limit > 0 && idle > limit) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// Global initialisation must happen once before any handle is used, and call_once also holds back
// other threads until it has finished.
void ensure_curl() {
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request; throws ApiError for every failure but a stop asked by `on_text`.
void perform(const std::string& api_key, const std::string& url, const ClientTimeouts& timeouts,
             const std::string* post_body, Transfer& t) {
    ensure_curl();
    CURL* h = curl_easy_init();
    if (!h) throw ApiError(ApiError::Kind::Other, "could not create a transfer");
    t.handle = h;
    t.timeouts = &timeouts;
    struct curl_slist* headers = nullptr;
    const std::string key_header = "x-api-key: " + api_key;
    // curl_slist_append copies the string, so the temporaries built here may die at once. The list
    // itself is not copied by curl and must stay until the transfer is over.
    headers = curl_slist_append(headers, key_header.c_str());
    headers = curl_slist_append(headers, (std::string("anthropic-version: ") + ANTHROPIC_VERSION).c_str());
    headers = curl_slist_append(headers, (std::string("anthropic-beta: ") + WEB_FETCH_BETA).c_str());
    if (post_body) {
        headers = curl_slist_append(headers, "content-type: application/json");
        headers = curl_slist_append(headers, "accept: text/event-stream");
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so the key header goes to the given host only, and a 3xx answer
    // ends as a Status error below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The key goes over HTTPS with verification; plain HTTP only to a loopback test host.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, is_loopback_url(url) ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "SorvantaDuderev-Corvi");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Despite its name this must be 0, or curl would never call on_progress and the idle limits
    // would not work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (post_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl keeps only the pointer to the body, so the caller's string must live until the
        // transfer ends. The explicit size spares curl from measuring it with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)post_body->size());
    }
    // Restarts the idle clock, so that time spent between creating the Transfer and this point
    // does not count.
    t.last_activity = Clock::now();
    const CURLcode rc = curl_easy_perform(h);
    // An answer without a body never reaches on_body, so its status has to be read here, before
    // the handle is freed.
    if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    t.handle = nullptr;

    // The order counts: a parked exception and a requested stop both make curl report a write
    // error, so they must be handled before rc is looked at.
    if (t.error) std::rethrow_exception(t.error);
    if (t.stop_requested) return;
    if (rc != CURLE_OK) {
        ApiError e(ApiError::Kind::Connection, t.timed_out ? "Request timed out." : curl_easy_strerror(rc));
        // The listed codes stay Connection errors, which cover network trouble and the idle abort.
        // Any other code, such as a malformed URL, becomes Other.
        switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            break;
        default:
            e = ApiError(ApiError::Kind::Other, curl_easy_strerror(rc));
        }
        e.stream_opened = t.opened;
        e.status = t.status;
        throw e;
    }
    if (t.status < 200 || t.status >= 300) {
        ApiError e(ApiError::Kind::Status, "HTTP " + std::to_string(t.status));
        e.status = t.status;
        e.body = t.body;
        e.headers = t.headers;
        e.server_message = error_message_of(t.body);
        throw e;
    }
}

}  // namespace

// The host comes from a strict parse, not from a search in the text, so a loopback name in the
// path or query does not count. Schemes other than http and https are refused.
bool is_loopback_url(const std::string& url) {
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid()) return false;
    const QString scheme = u.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    return is_loopback_host(u.host());
}

// An unset or blank variable silently gives the default. A refused value also falls back to the
// default, but is reported through `warn` if one was given.
std::string anthropic_base_url(const std::function<void(const std::string&)>& warn) {
    const QByteArray env = qgetenv("TOVRA_ANTHROPIC_BASE_URL");
    const std::string value = trim(env.toStdString());
    if (value.empty()) return ANTHROPIC_API_BASE_URL;
    if (is_loopback_url(value)) return trimmed_base(value);
    if (warn)
        warn("Corvi: TOVRA_ANTHROPIC_BASE_URL ignored — only a loopback host (127.0.0.0/8, ::1, localhost) "
             "may stand in for the API host");
    return ANTHROPIC_API_BASE_URL;
}

AnthropicClient::AnthropicClient(std::string api_key, std::string base_url, ClientTimeouts timeouts)
    : api_key_(std::move(api_key)), base_url_(trimmed_base(base_url)), timeouts_(timeouts) {}

// Blocks until the stream ends. If on_text returns false, the result is an empty message with
// *cancelled set, and the text assembled so far is discarded; every other failure is thrown.
FinalMessage AnthropicClient::stream_message(const Json& body, const std::function<bool(const std::string&)>& on_text,
                                             bool* cancelled) const {
    if (cancelled) *cancelled = false;
    Json request = body;
    request["stream"] = true;
    // Invalid UTF-8 in the request is replaced by the substitution character, where the default
    // handler would throw.
    const std::string text = request.dump(-1, ' ', false, Json::error_handler_t::replace);
    StreamAssembler assembler;
    Transfer t;
    t.assembler = &assembler;
    t.on_text = &on_text;
    perform(api_key_, base_url_ + "/v1/messages", timeouts_, &text, t);
    if (t.stop_requested) {
        if (cancelled) *cancelled = true;
        return {};
    }
    // A connection can close cleanly with status 200 while the answer is still incomplete, so only
    // the message_stop event counts as the end.
    if (!assembler.saw_message_stop()) {
        ApiError e(ApiError::Kind::Connection, "the stream ended before the message was complete");
        e.stream_opened = true;
        e.status = t.status;
        throw e;
    }
    return assembler.finish();
}

std::vector<std::pair<std::string, std::string>> AnthropicClient::list_models() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string after;
    // The bound ends the loop even if the server keeps announcing further pages.
    for (int page = 0; page < 1000; ++page) {
        std::string url = base_url_ + "/v1/models?limit=1000";
        if (!after.empty()) {
            char* esc = curl_easy_escape(nullptr, after.c_str(), (int)after.size());
            url += "&after_id=" + std::string(esc ? esc : "");
            curl_free(esc);
        }
        Transfer t;
        perform(api_key_, url, timeouts_, nullptr, t);
        Json doc;
        try {
            doc = Json::parse(t.body);
        } catch (const std::exception& e) {
            throw ApiError(ApiError::Kind::Other, std::string("unreadable model list: ") + e.what());
        }
        if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array())
            throw ApiError(ApiError::Kind::Other, "unreadable model list");
        for (const Json& m : doc["data"]) {
            // Entries without a string id are skipped, while one that merely lacks a display name
            // is kept with an empty name.
            if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
            const Json& name = m.value("display_name", Json());
            out.emplace_back(m["id"].get<std::string>(), name.is_string() ? name.get<std::string>() : std::string());
        }
        const bool more = doc.value("has_more", false) == true;
        const Json& last = doc.value("last_id", Json());
        // An absent, empty or repeated last_id ends the paging too, since it would fetch the same
        // page again. Otherwise a last_id of m3 makes the next request carry after_id=m3.
        if (!more || !last.is_string() || last.get<std::string>().empty() || last.get<std::string>() == after) break;
        after = last.get<std::string>();
    }
    return out;
}

// ---- server-sent events

bool StreamAssembler::feed(const char* data, size_t size, const std::function<bool(const std::string&)>& on_text) {
    // Chunks may break anywhere, even within a line, so the unfinished tail waits in pending_
    // until a later call brings its newline.
    pending_.append(data, size);
    size_t start = 0;
    bool go_on = true;
    while (go_on) {
        const size_t nl = pending_.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = pending_.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            // A blank line closes an event. One without data, such as after a lone comment,
            // dispatches nothing, but the name is still cleared so it cannot leak into the next
            // event.
            if (!event_data_.empty()) {
                // Each data line was stored with a newline after it, and the last one is surplus:
                // lines a and b give \"a\\nb\".
                if (!event_data_.empty() && event_data_.back() == '\n') event_data_.pop_back();
                go_on = handle_event(event_name_, event_data_, on_text);
            }
            event_name_.clear();
            event_data_.clear();
            continue;
        }
        // A leading colon marks a comment line, which servers send to keep the connection alive.
        if (line[0] == ':') continue;
        const auto colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        // Only one space after the colon belongs to the syntax; further ones are part of the
        // value.
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "event")
            event_name_ = value;
        else if (field == "data")
            event_data_ += value + "\n";
    }
    pending_.erase(0, start);
    return go_on;
}

bool StreamAssembler::handle_event(const std::string& name, const std::string& data,
                                   const std::function<bool(const std::string&)>& on_text) {
    Json ev;
    try {
        ev = Json::parse(data);
    } catch (const std::exception& e) {
        throw ApiError(ApiError::Kind::Other, std::string("unreadable stream event: ") + e.what());
    }
    // The type inside the JSON wins, and the name from the event line is used only when it is
    // missing or not a string.
    const std::string type = ev.is_object() && ev.contains("type") && ev["type"].is_string()
                                 ? ev["type"].get<std::string>()
                                 : name;
    auto index_of = [&]() -> size_t {
        const Json& i = ev.value("index", Json(0));
        return i.is_number_unsigned() || i.is_number_integer() ? (size_t)i.get<long long>() : 0;
    };
    // Fills gaps with empty objects, so index 2 on an empty message creates three blocks. Growing
    // the array can move its elements, so a returned reference must not be kept across another
    // call.
    auto block_at = [&](size_t i) -> Json& {
        while (message_.content.size() <= i) message_.content.push_back(Json::object());
        return message_.content[i];
    };
    // Such an error comes after the HTTP status was already 200, so perform() cannot detect it
    // from the status. The exception passes through feed() to on_body, which parks it.
    if (type == "error") {
        ApiError e(ApiError::Kind::StreamError, "error event in the stream");
        e.stream_opened = true;
        e.status = 200;
        if (ev.contains("error") && ev["error"].is_object()) {
            const Json& m = ev["error"].value("message", Json());
            if (m.is_string()) e.server_message = m.get<std::string>();
        }
        e.body = data;
        throw e;
    }
    if (type == "message_start") {
        const Json& m = ev.value("message", Json::object());
        if (m.contains("content") && m["content"].is_array()) message_.content = m["content"];
        if (m.contains("usage")) message_.usage = m["usage"];
        if (m.contains("stop_reason") && m["stop_reason"].is_string()) message_.stop_reason = m["stop_reason"];
    } else if (type == "content_block_start") {
        block_at(index_of()) = ev.value("content_block", Json::object());
    } else if (type == "content_block_delta") {
        const size_t i = index_of();
        Json& block = block_at(i);
        const Json& d = ev.value("delta", Json::object());
        const std::string dt = d.value("type", "");
        if (dt == "text_delta") {
            const std::string text = d.value("text", "");
            // The text is stored before on_text is asked, so the block already contains the piece
            // at which the caller stops.
            block["text"] = block.value("text", "") + text;
            if (!text.empty() && on_text && !on_text(text)) return false;
        } else if (dt == "input_json_delta") {
            // Tool input arrives as fragments that are not valid JSON by themselves, for example
            // {\"q\": and then 1}. They are joined per block index and parsed when the block
            // stops.
            partial_json_[i] += d.value("partial_json", "");
        } else if (dt == "citations_delta") {
            if (!block.contains("citations") || !block["citations"].is_array()) block["citations"] = Json::array();
            block["citations"].push_back(d.value("citation", Json()));
        } else if (dt == "thinking_delta") {
            block["thinking"] = block.value("thinking", "") + d.value("thinking", "");
        } else if (dt == "signature_delta") {
            block["signature"] = block.value("signature", "") + d.value("signature", "");
        }
    } else if (type == "content_block_stop") {
        const size_t i = index_of();
        auto it = partial_json_.find(i);
        if (it != partial_json_.end()) {
            Json& block = block_at(i);
            try {
                block["input"] = it->second.empty() ? Json::object() : Json::parse(it->second);
            } catch (const std::exception& e) {
                throw ApiError(ApiError::Kind::Other, std::string("unreadable tool input: ") + e.what());
            }
            // Removing the entry keeps finish() from parsing this input a second time.
            partial_json_.erase(it);
        }
    } else if (type == "message_delta") {
        const Json& d = ev.value("delta", Json::object());
        if (d.contains("stop_reason") && d["stop_reason"].is_string()) message_.stop_reason = d["stop_reason"];
        if (ev.contains("usage") && ev["usage"].is_object()) {
            if (!message_.usage.is_object()) message_.usage = Json::object();
            // Merges key by key, so counts from message_start survive: input_tokens 10 there and
            // output_tokens 7 here leave both. Null values do not overwrite known ones.
            for (auto it = ev["usage"].begin(); it != ev["usage"].end(); ++it)
                if (!it.value().is_null()) message_.usage[it.key()] = it.value();
        }
    } else if (type == "message_stop") {
        stopped_ = true;
    }
    // Event types not handled above fall through to here and are ignored, so an unfamiliar one
    // does not break the stream.
    return true;
}

FinalMessage StreamAssembler::finish() {
    // Tool inputs whose stop event never came are read as they stand.
    for (auto& [i, text] : partial_json_) {
        // Unlike at content_block_stop, unreadable input here becomes an empty object instead of
        // an error.
        try {
            message_.content[i]["input"] = text.empty() ? Json::object() : Json::parse(text);
        } catch (...) {
            message_.content[i]["input"] = Json::object();
        }
    }
    partial_json_.clear();
    return message_;
}

}  // namespace duderev::claude
