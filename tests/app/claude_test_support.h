// Helpers of the assistant tests: a loopback fake of the model API that
// records every request and plays scripted replies, SSE builders for
// scripted answers, and an in-memory keychain that never writes anything.
// Nothing here reaches the real network.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/generator_tovra_duderev/claude/keystore.h"

namespace duderev::test {

using Json = nlohmann::ordered_json;

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
    // An empty body gives a null Json instead of a parse error. A body that is not valid JSON
    // throws from parse.
    Json json() const { return body.empty() ? Json() : Json::parse(body); }
};

// One scripted reply. A reply with `gate` set sends the events before the
// gate, then waits until the test opens it, then sends the rest.
struct ScriptedReply {
    int status = 200;
    std::map<std::string, std::string> headers;
    // Used when status is 200 and the list is not empty; in any other case the reply goes out as
    // the plain body and the events are ignored.
    std::vector<std::string> events;  // SSE events (for status 200 streams)
    std::string body;                 // a plain body (status replies, the models list)
    // The default matches no index, so the stream runs through without waiting. With 0 the client
    // gets the HTTP headers but no event until the gate opens.
    size_t gate_at = size_t(-1);      // index of the first event held back
    // The request is still recorded and this reply still used up, but the connection is closed
    // without a byte sent.
    bool close_without_reply = false;
};

// One background thread accepts connections and answers them one at a time. Tests queue replies
// with push(), and handle() takes them in that order for every path but /v1/models, which has its
// own pages. Each connection carries a single request, so a reply waiting at its gate also holds
// up the requests that come after it.
class FakeAnthropicServer {
public:
    FakeAnthropicServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so parallel test runs do not collide.
        // getsockname below reads back the port actually chosen.
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once the socket listens and port_ is set. port_ does not change
        // after this, so port() and url() read it without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAnthropicServer() {
        // stop_ is set before the gate opens, so a handler released from its wait finishes its
        // reply and then leaves the accept loop. Without open_gate() a test that ends with a reply
        // still held back would hang in join().
        stop_ = true;
        open_gate();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void push(ScriptedReply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    // Replies to GET /v1/models (every such request takes the next one, the
    // last one repeats).
    void set_model_pages(std::vector<std::string> pages) {
        std::lock_guard<std::mutex> lock(mutex_);
        model_pages_ = std::move(pages);
    }
    // Returns a copy taken under the lock, so a test can walk it while the server thread goes on
    // recording.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Takes no lock itself because requests() does; locking mutex_ here around that call would
    // deadlock, as the mutex is not recursive.
    std::vector<RecordedRequest> message_requests() const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : requests())
            if (r.path == "/v1/messages") out.push_back(r);
        return out;
    }
    size_t pending_replies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_.size();
    }
    // Opening is remembered: if the test calls this before the stream gets to its gate, the wait
    // there passes at once. Each opening lets one gate through.
    void open_gate() {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        gate_open_ = true;
        gate_cv_.notify_all();
    }
    // Turns true when the first gate is reached and stays true, so it does not tell a second gated
    // reply from the first.
    bool gate_reached() const { return gate_reached_.load(); }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }

    // send() may take only part of the data, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL makes a client that hung up, for example by cancelling a stream, show as an
    // error here instead of a SIGPIPE that would end the test process.
    static void send_all(int c, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }

    void handle(int c) {
        std::string raw;
        char buf[65536];
        size_t header_end = std::string::npos;
        // Reads until the blank line that ends the headers. A peer that closes before that leaves
        // no recorded request and uses up no reply.
        while ((header_end = raw.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            raw.append(buf, size_t(n));
        }
        RecordedRequest req;
        const std::string head = raw.substr(0, header_end);
        size_t pos = head.find("\r\n");
        const std::string first = head.substr(0, pos);
        // For "GET /v1/models?limit=5 HTTP/1.1" the spaces are at 3 and 22, so the path is the 18
        // characters from 4 on. The query is then cut off, which lets the exact path comparisons
        // match.
        const size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string query;
        if (auto q = req.path.find('?'); q != std::string::npos) req.path = req.path.substr(0, q);
        // pos stands on the line break before each header, so the line starts at pos + 2. The last
        // header has no break after it; next is then npos, the line runs to the end of head, and
        // the loop stops.
        while (pos != std::string::npos && pos < head.size()) {
            const size_t next = head.find("\r\n", pos + 2);
            const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& ch : name) ch = char(std::tolower((unsigned char)ch));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value[0] == ' ') value.erase(0, 1);
                req.headers[name] = value;
            }
            pos = next;
        }
        size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        // The reads above may already have fetched part or all of the body along with the headers.
        // Only the bytes still missing from Content-Length are read below; without that header
        // nothing more is read.
        std::string body = raw.substr(header_end + 4);
        while (body.size() < length) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, size_t(n));
        }
        req.body = body;
        ScriptedReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before any byte of the answer is sent, so once a client has its reply,
            // requests() already contains the request.
            requests_.push_back(req);
            if (req.path == "/v1/models") {
                reply.status = 200;
                // With two pages, successive requests get index 0, 1, 1 and so on. The counter
                // runs for the life of the server and set_model_pages() does not reset it, so
                // pages set after some requests do not start again from the first.
                const size_t i = std::min(models_served_++, model_pages_.empty() ? 0 : model_pages_.size() - 1);
                reply.body = model_pages_.empty() ? std::string("{\"data\": [], \"has_more\": false}") : model_pages_[i];
            } else if (!replies_.empty()) {
                reply = replies_.front();
                replies_.pop_front();
            } else {
                // A request the test did not script gets an error that says so, rather than a
                // client left waiting.
                reply.status = 500;
                reply.body = "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"no scripted reply\"}}";
            }
        }
        if (reply.close_without_reply) return;
        // The event stream is sent without a Content-Length, so closing the connection is what
        // marks its end.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        if (reply.status == 200 && !reply.events.empty()) {
            out += "Content-Type: text/event-stream\r\n\r\n";
            send_all(c, out);
            for (size_t i = 0; i < reply.events.size(); ++i) {
                if (i == reply.gate_at) {
                    // Set after the earlier events were passed to send_all() and before the wait,
                    // so a test can poll gate_reached(), check the half-finished state and then
                    // call open_gate().
                    gate_reached_ = true;
                    std::unique_lock<std::mutex> lock(gate_mutex_);
                    gate_cv_.wait(lock, [this] { return gate_open_; });
                    // Shuts the gate again, so the next gated reply waits for its own open_gate().
                    gate_open_ = false;
                }
                send_all(c, reply.events[i]);
            }
            return;
        }
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        send_all(c, out + reply.body);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards replies_, requests_, model_pages_ and models_served_, which the test thread and the
    // server thread share. It is not held while a reply is sent or waits at the gate, so push()
    // and requests() work in the middle of a stream.
    mutable std::mutex mutex_;
    std::deque<ScriptedReply> replies_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> model_pages_;
    size_t models_served_ = 0;
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool gate_open_ = false;
    std::atomic<bool> gate_reached_{false};
};

// ---- scripted answers

inline std::string sse(const Json& data) {
    // The type field doubles as the event name and must be a string. dump() without indent stays
    // on one line and escapes line breaks inside strings, so one data line holds it all, and the
    // empty line ends the event.
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// Builds one streamed answer: the constructor adds the opening event, text() and tool() append
// blocks in call order, and end() closes the message. Call end() once and last, since it appends
// the closing events to the same list.
struct AnswerBuilder {
    std::vector<std::string> events;
    // Shared by text and tool blocks, so a text followed by a tool call get 0 and 1.
    int index = 0;

    AnswerBuilder() {
        events.push_back(sse({{"type", "message_start"},
                              {"message",
                               {{"id", "msg_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"content", Json::array()},
                                {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}));
    }
    // A text block streamed in the given fragments.
    AnswerBuilder& text(const std::vector<std::string>& fragments) {
        events.push_back(
            sse({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
        for (const std::string& f : fragments)
            events.push_back(sse({{"type", "content_block_delta"},
                                  {"index", index},
                                  {"delta", {{"type", "text_delta"}, {"text", f}}}}));
        events.push_back(sse({{"type", "content_block_stop"}, {"index", index}}));
        ++index;
        return *this;
    }
    // A tool call whose input arrives in two JSON pieces.
    AnswerBuilder& tool(const std::string& id, const std::string& name, const Json& input) {
        events.push_back(sse({{"type", "content_block_start"},
                              {"index", index},
                              {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}}));
        const std::string text = input.dump();
        // The input {"a":1} is 7 characters, so the pieces are {"a and ":1}. Neither parses alone,
        // which makes the client join the pieces before it reads the input.
        const size_t half = text.size() / 2;
        for (const std::string& piece : {text.substr(0, half), text.substr(half)})
            events.push_back(sse({{"type", "content_block_delta"},
                                  {"index", index},
                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
        events.push_back(sse({{"type", "content_block_stop"}, {"index", index}}));
        ++index;
        return *this;
    }
    // A usage passed in replaces the default whole; it is not merged with it.
    std::vector<std::string> end(const std::string& stop_reason, Json usage = Json()) {
        if (usage.is_null()) usage = {{"output_tokens", 5}};
        events.push_back(sse({{"type", "message_delta"}, {"delta", {{"stop_reason", stop_reason}}}, {"usage", usage}}));
        events.push_back(sse({{"type", "message_stop"}}));
        return events;
    }
};

inline ScriptedReply stream_reply(std::vector<std::string> events) {
    ScriptedReply r;
    r.events = std::move(events);
    return r;
}
inline ScriptedReply text_answer(const std::vector<std::string>& fragments, const std::string& stop = "end_turn") {
    return stream_reply(AnswerBuilder().text(fragments).end(stop));
}
inline ScriptedReply status_reply(int status, const std::string& message,
                                  std::map<std::string, std::string> headers = {}) {
    ScriptedReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = Json{{"type", "error"}, {"error", {{"type", "x"}, {"message", message}}}}.dump();
    return r;
}

// ---- the keychain

class InMemoryKeychain : public claude::keystore::KeyBackend {
public:
    using KeyError = claude::keystore::KeyError;
    claude::keystore::KeyRead read(const QString& service, const QString& account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts every attempt, also those that fail or find nothing. stored() leaves the counter
        // alone, so a test can look at a secret without disturbing it.
        ++reads;
        if (no_backend) return {KeyError::NoBackend, {}};
        auto it = entries.find((service + "/" + account).toStdString());
        if (it == entries.end()) return {KeyError::NotFound, {}};
        return {KeyError::None, it->second};
    }
    KeyError write(const QString& service, const QString& account, const std::string& secret) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // no_backend is checked first and wins when both flags are set. refuse_writes affects only
        // write(), so reading and removing still work.
        if (no_backend) return KeyError::NoBackend;
        if (refuse_writes) return KeyError::Other;
        entries[(service + "/" + account).toStdString()] = secret;
        return KeyError::None;
    }
    KeyError remove(const QString& service, const QString& account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (no_backend) return KeyError::NoBackend;
        return entries.erase((service + "/" + account).toStdString()) ? KeyError::None : KeyError::NotFound;
    }
    // Looks straight into the map and ignores no_backend. A missing entry gives an empty string,
    // the same as a stored empty secret.
    std::string stored(const QString& account = claude::KEY_ACCOUNT) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries.find((claude::keystore::service_name() + "/" + account).toStdString());
        return it == entries.end() ? std::string() : it->second;
    }

    // Keyed by service and account joined with a slash. The mutex covers the methods only, so set
    // these public fields directly while no other thread is using the keychain.
    std::map<std::string, std::string> entries;
    bool no_backend = false;
    bool refuse_writes = false;
    int reads = 0;

private:
    std::mutex mutex_;
};

// Installs an in-memory keychain for its lifetime.
struct ScopedKeychain {
    ScopedKeychain() { claude::keystore::set_backend(&chain); }
    // Runs before chain is destroyed, so the keystore is not left with a pointer to a dead object.
    // It passes null rather than an earlier backend, so nested scopes do not restore the outer
    // one.
    ~ScopedKeychain() { claude::keystore::set_backend(nullptr); }
    InMemoryKeychain chain;
};

// Points the model client at the fake for its lifetime.
struct ScopedBaseUrl {
    explicit ScopedBaseUrl(const std::string& url) { qputenv("TOVRA_ANTHROPIC_BASE_URL", QByteArray::fromStdString(url)); }
    // The variable belongs to the whole process and is removed, not put back to an earlier value,
    // so keep one of these alive at a time.
    ~ScopedBaseUrl() { qunsetenv("TOVRA_ANTHROPIC_BASE_URL"); }
};

}  // namespace duderev::test
