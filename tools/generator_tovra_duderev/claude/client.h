// The assistant's model API client: one streamed Messages request at a time
// (server-sent events assembled into the final message) and the account's
// model list, over libcurl. Blocking; used from the worker and the model-list
// threads, never from the UI thread. The client never retries by itself.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace duderev::claude {

using Json = nlohmann::ordered_json;

inline constexpr const char* ANTHROPIC_API_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

// The base URL requests go to: the API host, or TOVRA_ANTHROPIC_BASE_URL when
// that names a loopback host (127.0.0.0/8, ::1, localhost). Any other value
// is ignored and `warn` receives a line saying so.
std::string anthropic_base_url(const std::function<void(const std::string&)>& warn = {});
// Whether the URL's host is a loopback host.
bool is_loopback_url(const std::string& url);

// A failed request, of one of four kinds.
class ApiError : public std::runtime_error {
public:
    enum class Kind {
        Connection,   // no connection, or a time-out
        Status,       // an HTTP error status before the stream opened
        StreamError,  // an error event inside an open stream
        Other,        // anything else (an answer that cannot be read, ...)
    };
    ApiError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}

    Kind kind;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-cased names
    bool stream_opened = false;
    // The "message" of the "error" object of the body or event, when any.
    std::string server_message;
};

// The assembled answer of one streamed call.
struct FinalMessage {
    Json content = Json::array();
    std::string stop_reason;
    Json usage;  // null when the stream carried none
};

struct ClientTimeouts {
    long connect_ms = 10000;
    long read_ms = 60000;   // without any data arriving
    long write_ms = 30000;  // without any data leaving
    long pool_ms = 10000;
};

class AnthropicClient {
public:
    AnthropicClient(std::string api_key, std::string base_url, ClientTimeouts timeouts = {});

    // Streams one Messages request. `on_text` receives every text fragment and
    // answers false to close the stream, in which case `cancelled` is set and
    // an empty message returns. Throws ApiError.
    FinalMessage stream_message(const Json& body, const std::function<bool(const std::string&)>& on_text,
                                bool* cancelled = nullptr) const;

    // Every model of the account over every page: (id, display name).
    std::vector<std::pair<std::string, std::string>> list_models() const;

    const std::string& base_url() const { return base_url_; }
    const ClientTimeouts& timeouts() const { return timeouts_; }

private:
    std::string api_key_;
    std::string base_url_;
    ClientTimeouts timeouts_;
};

// Assembles the final message from server-sent events; fed the raw stream in
// pieces of any size. Public for the client's tests.
class StreamAssembler {
public:
    // Feeds bytes; calls `on_text` per text fragment. Returns false when
    // `on_text` asked to stop. Throws ApiError (StreamError) on an error event.
    bool feed(const char* data, size_t size, const std::function<bool(const std::string&)>& on_text);
    FinalMessage finish();
    bool saw_message_stop() const { return stopped_; }

private:
    bool handle_event(const std::string& name, const std::string& data,
                      const std::function<bool(const std::string&)>& on_text);

    std::string pending_;
    std::string event_name_;
    std::string event_data_;
    FinalMessage message_;
    std::map<size_t, std::string> partial_json_;
    bool stopped_ = false;
};

}  // namespace duderev::claude
