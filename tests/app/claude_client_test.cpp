// The assistant's model client and conversation engine against a loopback
// fake of the model API: stream assembly, the four failure kinds, the model
// list, the agent loop (tool calls, undo bracket, build check, retries,
// limits, cancel), prompt caching, pruning and compaction as they show in the
// request bodies, and a fresh conversation after a key or model change.
#include <QSignalSpy>
#include <QTimer>

#include <functional>

#include "canvas_test_support.h"
#include "claude_test_support.h"
#include "tool_test_support.h"
#include "tools/generator_tovra_duderev/claude/client.h"
#include "tools/generator_tovra_duderev/claude/prompt.h"
#include "tools/generator_tovra_duderev/claude/session.h"
#include "tools/generator_tovra_duderev/claude/tools.h"

namespace duderev::test {
namespace {

using claude::AnthropicClient;
using claude::ApiError;

// Walks objects and arrays to any depth and counts each key named cache_control, wherever it
// hangs. The session tests use it to hold every request they check to at most four markers, the
// most the model API accepts in one request.
int count_cache_markers(const Json& v) {
    int n = 0;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "cache_control") ++n;
            n += count_cache_markers(it.value());
        }
    } else if (v.is_array()) {
        for (const Json& e : v) n += count_cache_markers(e);
    }
    return n;
}

// ---- the client on its own

TEST(ClaudeClientTest, StreamAssemblesTextToolInputServerBlocksAndUsage) {
    FakeAnthropicServer server;
    AnswerBuilder b;
    b.text({"Hel", "lo"});
    // The builder's text block took index 0. The server-tool blocks are written by hand as 1 and
    // 2, because their start, delta and stop events must carry matching indexes for the client to
    // assemble them.
    b.events.push_back(sse({{"type", "content_block_start"},
                            {"index", 1},
                            {"content_block", {{"type", "server_tool_use"}, {"id", "srv_1"}, {"name", "web_search"},
                                               {"input", Json::object()}}}}));
    b.events.push_back(sse({{"type", "content_block_delta"},
                            {"index", 1},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"query\": \"moog\"}"}}}}));
    b.events.push_back(sse({{"type", "content_block_stop"}, {"index", 1}}));
    // A search result arrives complete in its content_block_start and gets no deltas, so the
    // client has to keep the start block exactly as sent.
    const Json web = {{"type", "web_search_tool_result"}, {"tool_use_id", "srv_1"},
                      {"content", Json::array({{{"type", "web_search_result"}, {"url", "https://a.example"}}})}};
    b.events.push_back(sse({{"type", "content_block_start"}, {"index", 2}, {"content_block", web}}));
    b.events.push_back(sse({{"type", "content_block_stop"}, {"index", 2}}));
    // Neither an SSE comment line nor a ping may add a block or break the assembly; the count of
    // four blocks below would show it.
    b.events.push_back(": keep-alive comment\n\n");
    b.events.push_back(sse({{"type", "ping"}}));
    // The hand-written events did not advance the builder's counter, so it is moved past 1 and 2
    // by hand. Without this the next tool block would reuse an index.
    b.index = 3;
    b.tool("toolu_1", "read_patch", {{"detail", "full"}, {"name", "caf\u00e9"}});
    server.push(stream_reply(b.end("tool_use", {{"output_tokens", 42}, {"cache_read_input_tokens", 7}})));

    AnthropicClient client("sk-test-key", server.url());
    std::string streamed;
    const claude::FinalMessage m = client.stream_message(
        {{"model", "m"}, {"messages", Json::array()}}, [&](const std::string& t) {
            streamed += t;
            return true;
        });
    EXPECT_EQ(streamed, "Hello");
    ASSERT_EQ(m.content.size(), 4u);
    EXPECT_EQ(m.content[0], (Json{{"type", "text"}, {"text", "Hello"}}));
    // The block started with an empty input object. The real input came as JSON text in
    // partial_json and is parsed into a value, not left as a string.
    EXPECT_EQ(m.content[1]["input"], (Json{{"query", "moog"}}));
    EXPECT_EQ(m.content[2], web);
    EXPECT_EQ(m.content[3]["name"], "read_patch");
    // Non-ASCII text in a tool's input has to come through the JSON assembly unchanged.
    EXPECT_EQ(m.content[3]["input"], (Json{{"detail", "full"}, {"name", "caf\u00e9"}}));
    EXPECT_EQ(m.stop_reason, "tool_use");
    // The closing event sets only output_tokens and cache_read_input_tokens, so this 10 comes from
    // the builder's own events. The final usage is therefore a merge of the counts seen during the
    // stream, not just the last set.
    EXPECT_EQ(m.usage["input_tokens"], 10);
    EXPECT_EQ(m.usage["output_tokens"], 42);
    EXPECT_EQ(m.usage["cache_read_input_tokens"], 7);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].headers.at("x-api-key"), "sk-test-key");
    EXPECT_EQ(reqs[0].headers.at("anthropic-version"), claude::ANTHROPIC_VERSION);
    EXPECT_EQ(reqs[0].headers.at("anthropic-beta"), "web-fetch-2025-09-10");
    EXPECT_EQ(reqs[0].json()["stream"], true);
}

// Each case scripts one reply and names the ApiError it must raise. The field opened separates a
// failure after readable stream events from one before them, which the HTTP status alone can't
// show: two cases have status 200, one with the stream opened and one without.
TEST(ClaudeClientTest, FailuresComeBackAsTheirFourKinds) {
    struct Case {
        const char* what;
        std::function<void(FakeAnthropicServer&)> script;
        ApiError::Kind kind;
        long status;
        bool opened;
        std::string server_message;
    };
    const std::vector<Case> cases = {
        {"status with body and headers",
         [](FakeAnthropicServer& s) { s.push(status_reply(529, "overloaded now", {{"Retry-After", "3"}})); },
         ApiError::Kind::Status, 529, false, "overloaded now"},
        {"error event in an open stream",
         [](FakeAnthropicServer& s) {
             AnswerBuilder b;
             b.text({"partial"});
             b.events.push_back(sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "fetch too big"}}}}));
             s.push(stream_reply(b.events));
         },
         ApiError::Kind::StreamError, 200, true, "fetch too big"},
        {"an answer that cannot be read",
         [](FakeAnthropicServer& s) { s.push(stream_reply({"event: message_start\ndata: {not json\n\n"})); },
         ApiError::Kind::Other, 0, false, ""},
        {"stream cut before message_stop",
         [](FakeAnthropicServer& s) {
             AnswerBuilder b;
             s.push(stream_reply(b.text({"cut"}).events));
         },
         ApiError::Kind::Connection, 200, true, ""},
        {"no data within the read time-out",
         [](FakeAnthropicServer& s) {
             ScriptedReply r = text_answer({"late"});
             // The gate position counts the events sent before the server holds back, so 0 holds
             // the stream before its first event. The client has a 200 status by then but no
             // event, hence opened is false.
             r.gate_at = 0;
             s.push(r);
         },
         ApiError::Kind::Connection, 200, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAnthropicServer server;
        c.script(server);
        claude::ClientTimeouts t;
        // Keeps the silent-server case short; the other cases answer at once and don't come near
        // it.
        t.read_ms = 400;
        AnthropicClient client("k", server.url(), t);
        try {
            client.stream_message({{"model", "m"}}, [](const std::string&) { return true; });
            ADD_FAILURE() << "no failure";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind, c.kind) << e.what();
            // The 0 in the unreadable-answer row only fills the field, so the status is not
            // compared for that kind.
            if (c.kind != ApiError::Kind::Other) EXPECT_EQ(e.status, c.status);
            EXPECT_EQ(e.stream_opened, c.opened);
            EXPECT_EQ(e.server_message, c.server_message);
            if (c.status == 529) {
                // The script sends the header as Retry-After, and the lookup uses lower case:
                // header names are stored lowered, so callers must ask for them that way.
                EXPECT_EQ(e.headers.at("retry-after"), "3");
                EXPECT_NE(e.body.find("overloaded now"), std::string::npos);
            }
        }
        // Lets a reply that is still held go on before the server is destroyed at the end of this
        // pass.
        server.open_gate();
    }
    // A refused connection: a port nobody listens on.
    int closed_port = 0;
    {
        // The server lives only long enough to be given a port. Its destructor at the end of the
        // block gives the port up, so the number is copied out first.
        FakeAnthropicServer gone;
        closed_port = gone.port();
    }
    AnthropicClient client("k", "http://127.0.0.1:" + std::to_string(closed_port));
    try {
        client.stream_message({{"model", "m"}}, [](const std::string&) { return true; });
        ADD_FAILURE() << "no failure";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind, ApiError::Kind::Connection);
        EXPECT_FALSE(e.stream_opened);
    }
}

TEST(ClaudeClientTest, ModelListReadsEveryPage) {
    FakeAnthropicServer server;
    // The first page says has_more, so the client must ask again; the second ends the loop. The
    // second model has no display_name, and only its id is checked below.
    server.set_model_pages({
        R"({"data": [{"id": "claude-opus-4-8", "display_name": "Claude Opus 4.8"}], "has_more": true, "last_id": "claude-opus-4-8"})",
        R"({"data": [{"id": "claude-haiku-4-5"}], "has_more": false, "last_id": "claude-haiku-4-5"})",
    });
    AnthropicClient client("k", server.url());
    const auto models = client.list_models();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0], (std::pair<std::string, std::string>{"claude-opus-4-8", "Claude Opus 4.8"}));
    EXPECT_EQ(models[1].first, "claude-haiku-4-5");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The key must go out with the later page requests too, not just with the first.
    EXPECT_EQ(reqs[1].headers.at("x-api-key"), "k");
}

TEST(ClaudeClientTest, BaseUrlOverrideOnlyForLoopbackHosts) {
    struct Case {
        const char* url;
        bool loopback;
    };
    for (const Case& c : std::vector<Case>{{"http://127.0.0.1:8080", true},
                                           {"http://127.255.1.9", true},
                                           {"https://localhost:9", true},
                                           {"http://[::1]:7000/", true},
                                           {"http://128.0.0.1", false},
                                           {"http://127.0.0.1.evil.example", false},
                                           {"https://api.example.com", false},
                                           {"ftp://127.0.0.1", false},
                                           {"http://localhost.example", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(claude::is_loopback_url(c.url), c.loopback);
        // Built anew in each pass, so the override from one row is gone before the next row, and
        // before the final check after the loop.
        ScopedBaseUrl env(c.url);
        std::vector<std::string> warnings;
        const std::string base = claude::anthropic_base_url([&](const std::string& w) { warnings.push_back(w); });
        if (c.loopback) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_NE(base, claude::ANTHROPIC_API_BASE_URL);
        } else {
            // A refused override falls back to the public address and warns exactly once; it does
            // not stop the client from working.
            EXPECT_EQ(base, claude::ANTHROPIC_API_BASE_URL);
            EXPECT_EQ(warnings.size(), 1u);
        }
    }
    // With no override the default comes back, and the warning callback may be left out.
    EXPECT_EQ(claude::anthropic_base_url(), claude::ANTHROPIC_API_BASE_URL);
}

// ---- the conversation engine

class ClaudeSessionTest : public CanvasFixture {
protected:
    // The canvas fixture must come up first because the session is given the canvas. The key is in
    // the fake keychain before any message is sent, since a send without one fails at once.
    void SetUp() override {
        CanvasFixture::SetUp();
        bundle = std::make_unique<ToolContextBundle>(home);
        keys.chain.entries[(claude::keystore::service_name() + "/" + claude::KEY_ACCOUNT).toStdString()] = "sk-loop";
        session = std::make_unique<claude::ClaudeSession>(bundle->context.get(), canvas.get(), nullptr);
        // Retries don't really wait. The worker still records the back-off it worked out, which
        // the retry test reads through last_backoff_s().
        session->retry_sleep_scale = 0.0;
        session->client_timeouts.read_ms = 5000;
        QObject::connect(session.get(), &claude::ClaudeSession::delta, [this](const QString& t) { deltas << t; });
        QObject::connect(session.get(), &claude::ClaudeSession::tool_activity,
                         [this](const QString& t) { activity << t; });
        // Finished, failed and cancelled each raise the shared counter ends, which is how turn()
        // notices the end of a turn whichever way it went.
        QObject::connect(session.get(), &claude::ClaudeSession::turn_finished, [this](const QString& t) {
            finished << t;
            ++ends;
        });
        QObject::connect(session.get(), &claude::ClaudeSession::failed, [this](const QString& t) {
            failures << t;
            ++ends;
        });
        QObject::connect(session.get(), &claude::ClaudeSession::cancelled, [this] {
            ++cancels;
            ++ends;
        });
        // These two counters follow the undo bracket as the canvas sees it. Equal values mean that
        // every bracket that was opened was also closed.
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::corvi_edit_began, [this] { ++began; });
        QObject::connect(canvas.get(), &canvas::DuderevCanvas::corvi_edit_ended, [this] { ++ended; });
    }
    // The session holds plain pointers to the bundle's context and to the canvas, so it is shut
    // down and destroyed before either of them.
    void TearDown() override {
        session->shutdown();
        session.reset();
        bundle.reset();
        CanvasFixture::TearDown();
    }
    // Sends one message and waits for the turn's end signal.
    void turn(const QString& text) {
        // Taken before send(), because a turn can fail inside send() itself, and that end has to
        // count as well.
        const int before = ends;
        session->send(text);
        // A failed ASSERT leaves only this helper, not the calling test, so the checks after
        // turn() still run and may fail as a consequence.
        ASSERT_TRUE(wait_until([&] { return ends > before; }, 15000)) << "turn did not end";
        // Delivers signals still queued behind the end signal, so the tests see final counts.
        process_events();
    }
    // The index runs over all message requests since the fixture started, not per turn. With one
    // request per turn, request(1) is the second turn's body; an index past the end throws.
    Json request(size_t i) const { return server.message_requests().at(i).json(); }

    // Order matters here: base takes its address from server, so server must be declared first.
    // Members are destroyed in reverse, so the override is lifted before the server goes.
    FakeAnthropicServer server;
    ScopedBaseUrl base{server.url()};
    ScopedKeychain keys;
    std::unique_ptr<ToolContextBundle> bundle;
    std::unique_ptr<claude::ClaudeSession> session;
    QStringList deltas, activity, finished, failures;
    int ends = 0, cancels = 0, began = 0, ended = 0;
};

TEST_F(ClaudeSessionTest, TextStreamsAndTwoToolCallsAreAnsweredInOneMessageInCallOrder) {
    // The canvas is empty, so node 99 does not exist. The failed lookup must still yield a result
    // for t2, because the API expects an answer to each tool call.
    server.push(stream_reply(AnswerBuilder()
                                 .text({"Let me ", "look."})
                                 .tool("t1", "read_patch", Json::object())
                                 .tool("t2", "get_node_detail", {{"node_id", 99}})
                                 .end("tool_use")));
    server.push(text_answer({"Your patch ", "is empty."}));
    turn("What is in my patch?");

    // Streamed fragments are passed on one by one for every answer of the turn, while the finished
    // text leaves out what was said before the tool calls.
    EXPECT_EQ(deltas, (QStringList{"Let me ", "look.", "Your patch ", "is empty."}));
    EXPECT_EQ(finished, (QStringList{"Your patch is empty."}));
    EXPECT_EQ(activity, (QStringList{QString::fromUtf8("Reading your patch\u2026"),
                                     QString::fromUtf8("Inspecting node #99\u2026")}));
    EXPECT_EQ(began, 0);  // read tools never open the undo bracket
    ASSERT_EQ(server.message_requests().size(), 2u);
    const Json first = request(0);
    EXPECT_EQ(first["model"], "claude-sonnet-4-6");
    EXPECT_EQ(first["max_tokens"], 8192);
    EXPECT_EQ(first["tools"][0]["name"], "web_search");
    // No call came before this one, so the shorter lifetime is chosen; the prefix test below shows
    // when it changes.
    EXPECT_EQ(first["system"][0]["cache_control"], (Json{{"type", "ephemeral"}, {"ttl", "5m"}}));
    // The user's text goes out as a plain string, which has no place for a marker, so the first
    // request has none in its messages.
    EXPECT_EQ(first["messages"], (Json::array({{{"role", "user"}, {"content", "What is in my patch?"}}})));

    const Json second = request(1);
    // User message, assistant answer, then one user message holding both results.
    ASSERT_EQ(second["messages"].size(), 3u);
    const Json& results = second["messages"][2]["content"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["tool_use_id"], "t1");
    EXPECT_EQ(results[1]["tool_use_id"], "t2");
    const Json detail = Json::parse(results[1]["content"].get<std::string>());
    EXPECT_TRUE(detail.contains("error"));
    // Pins the space after the colon in the result text, the spacing Python's json module uses and
    // python_json() reproduces.
    EXPECT_NE(results[1]["content"].get<std::string>().find("\": "), std::string::npos);
    // The answer goes back as received, the tail carries the rolling marker.
    EXPECT_EQ(second["messages"][1]["content"][1]["id"], "t1");
    EXPECT_EQ(results[1]["cache_control"], (Json{{"type", "ephemeral"}}));
    for (size_t i = 0; i < server.message_requests().size(); ++i) EXPECT_LE(count_cache_markers(request(i)), 4);
}

// A turn of four requests: a read, a write, a closing answer, and one more that the engine adds by
// itself to report the audit finding. A second report would show up as a fifth request.
TEST_F(ClaudeSessionTest, WriteTurnOpensTheBracketOnceAndSendsTheAuditFindingOnce) {
    for (int i = 0; i < 3; ++i) add("VCA", 100 + 200 * i, 100);
    // Three unconnected VCAs give the audit something to report. If it found nothing, the engine
    // would have no build check to send and the script below would no longer fit.
    ASSERT_FALSE(claude::audit_finished_patch(canvas.get()).isEmpty());
    server.push(stream_reply(AnswerBuilder().tool("r1", "read_patch", Json::object()).end("tool_use")));
    server.push(stream_reply(AnswerBuilder().tool("w1", "add_module", {{"name", "LFO"}}).end("tool_use")));
    server.push(text_answer({"Added."}));
    server.push(text_answer({"It is deliberate."}));
    turn("Add an LFO");

    // The read came first and opened nothing; the bracket begins with the write and spans the rest
    // of the turn.
    EXPECT_EQ(began, 1);
    EXPECT_EQ(ended, 1);
    // The build check does not split the turn for the user: the answers before and after it arrive
    // as one text, joined with nothing between them.
    EXPECT_EQ(finished, (QStringList{"Added.It is deliberate."}));
    ASSERT_EQ(server.message_requests().size(), 4u);
    const Json last = request(3)["messages"].back();
    EXPECT_EQ(last["role"], "user");
    // The check goes out as an ordinary user message with plain text, not as a tool result,
    // because no tool call is waiting for an answer at that point.
    ASSERT_TRUE(last["content"].is_string());
    EXPECT_EQ(last["content"].get<std::string>().rfind("Build check (automatic \u2014 the user did not type this): ", 0),
              0u);
    EXPECT_TRUE(activity.contains(QString::fromUtf8("Adding LFO\u2026")));

    // A failing write turn still closes the bracket exactly once.
    server.push(stream_reply(AnswerBuilder().tool("w2", "add_module", {{"name", "VCA"}}).end("tool_use")));
    server.push(status_reply(400, "bad request"));
    turn("Add a VCA");
    EXPECT_EQ(began, 2);
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(failures.back(), "Anthropic API error (HTTP 400): bad request");
}

// The table gives the number of requests each failure costs, the back-off and the exact user text.
// A rejected key and an error event inside the stream are final at once; 429 and 5xx get one more
// try. A back-off of -1 marks rows without a retry, where it isn't checked.
TEST_F(ClaudeSessionTest, FailuresRetryAsTheLoopSaysAndRollTheTurnBack) {
    struct Case {
        const char* what;
        std::vector<ScriptedReply> replies;
        size_t requests;
        double backoff;
        QString text;
    };
    // Some text has already been streamed when the error event arrives, so this is a failure in
    // the middle of an answer, not a refused request.
    AnswerBuilder broken;
    broken.text({"Half an answer"});
    broken.events.push_back(sse({{"type", "error"}, {"error", {{"type", "x"}, {"message", "page too large"}}}}));
    const std::vector<Case> cases = {
        {"401", {status_reply(401, "invalid x-api-key")}, 1, -1,
         "Your Anthropic API key was rejected. Check it in Corvi's settings."},
        {"429 with retry-after",
         {status_reply(429, "slow down", {{"retry-after", "30"}}), status_reply(429, "slow down", {{"retry-after", "30"}})},
         2, 8.0,
         "Anthropic rate-limited this request (HTTP 429). New API accounts have a low tokens-per-minute ceiling, and "
         "each Corvi message sends a large context, so a couple of quick turns can hit it. Wait ~30s and retry; the "
         "ceiling rises as the account's usage tier increases."},
        {"500 twice", {status_reply(500, "boom"), status_reply(500, "boom")}, 2, 1.0,
         "Anthropic API error (HTTP 500): boom"},
        {"error event in the stream", {stream_reply(broken.events)}, 1, -1,
         QString::fromUtf8("A web request failed partway through \u2014 usually a page or PDF that's too large or "
                           "slow to fetch. Point me at a more specific source (a chapter or article, not a whole "
                           "book). [page too large]")},
    };
    // The server's request log keeps growing over the cases, so each case's count is the
    // difference from the last one: after 401 it stands at 1, after the two 429 requests at 3.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row scripts exactly as many replies as it expects requests, so nothing is left over
        // for the next row.
        for (const ScriptedReply& r : c.replies) server.push(r);
        failures.clear();
        activity.clear();
        turn("hello");
        EXPECT_EQ(failures, (QStringList{c.text}));
        EXPECT_EQ(server.message_requests().size() - seen, c.requests);
        // The server asked for 30 seconds, yet the back-off is 8.0: the header is honoured only up
        // to a cap. The user text still names the server's 30. Without a header, the first
        // back-off is 1.0.
        if (c.backoff >= 0) EXPECT_EQ(session->current_worker()->last_backoff_s(), c.backoff);
        EXPECT_EQ(activity.count(QString::fromUtf8("Connection hiccup \u2014 retrying once\u2026")),
                  c.requests > 1 ? 1 : 0);
        seen = server.message_requests().size();
        // Each failed turn went back to the rollback point: its message is the only one.
        EXPECT_EQ(request(seen - 1)["messages"].size(), 1u);
    }
    // A 500 and then an answer: one retry, the turn delivers.
    server.push(status_reply(503, "busy"));
    server.push(text_answer({"fine"}));
    failures.clear();
    turn("again");
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_EQ(finished.back(), "fine");
}

TEST_F(ClaudeSessionTest, RefusedConnectionIsRetriedOnceThenReported) {
    int closed_port = 0;
    {
        FakeAnthropicServer gone;
        closed_port = gone.port();
    }
    // Replaces the fixture's override for this test only. The session was built in SetUp with the
    // old one in place, so this works because the address is looked up later, when the message is
    // sent.
    ScopedBaseUrl elsewhere("http://127.0.0.1:" + std::to_string(closed_port));
    turn("hello");
    EXPECT_EQ(failures, (QStringList{QString::fromUtf8("Couldn't reach Anthropic \u2014 check your internet connection.")}));
    EXPECT_EQ(activity.count(QString::fromUtf8("Connection hiccup \u2014 retrying once\u2026")), 1);
}

// Every reply asks for another tool, so only the engine's own limit can end the turn. Reaching it
// counts as a normal finish with a fixed text, not as a failure.
TEST_F(ClaudeSessionTest, TwentyFiveCallsEndWithTheIterationLimitText) {
    for (int i = 0; i < 25; ++i)
        server.push(stream_reply(AnswerBuilder().tool("t" + std::to_string(i), "get_selection", Json::object()).end("tool_use")));
    turn("Build a huge patch");
    EXPECT_EQ(server.message_requests().size(), 25u);
    EXPECT_EQ(finished, (QStringList{QString::fromUtf8(claude::ITERATION_LIMIT_TEXT)}));
    // Only the newest get_selection result stays whole.
    const Json last = request(24);
    int placeholders = 0;
    // Messages with plain string content, such as the user's opening one, hold no blocks and are
    // passed over.
    for (const Json& m : last["messages"])
        if (m["content"].is_array())
            for (const Json& b : m["content"])
                if (b.value("type", "") == "tool_result" && b["content"] == claude::_SUPERSEDED_PLACEHOLDER) ++placeholders;
    EXPECT_EQ(placeholders, 23);
    EXPECT_LE(count_cache_markers(last), 4);
}

TEST_F(ClaudeSessionTest, CancelMidStreamKeepsTheUserMessage) {
    ScriptedReply held = text_answer({"first ", "second"});
    // Message start, block start and the first text delta are three events, so the server stops
    // just before the second fragment.
    held.gate_at = 3;  // after the first fragment
    server.push(held);
    session->send("Tell me a long story");
    // Waiting for a delta makes sure the worker is inside the stream when the cancel comes, not
    // still connecting.
    ASSERT_TRUE(wait_until([&] { return !deltas.isEmpty(); }, 10000));
    // The cancel comes before the gate opens. In the other order the second fragment could slip
    // through and the turn might finish normally.
    session->cancel();
    server.open_gate();
    ASSERT_TRUE(wait_until([&] { return cancels == 1; }, 10000));
    process_events();
    EXPECT_EQ(deltas, (QStringList{"first "}));
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_TRUE(failures.isEmpty());

    server.push(text_answer({"ok"}));
    turn("Short one then");
    EXPECT_EQ(cancels, 1);
    // The cancelled message stays in the history, but the partial answer does not, so two user
    // messages follow each other.
    const Json msgs = request(1)["messages"];
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["content"], "Tell me a long story");
    EXPECT_EQ(msgs[1]["content"], "Short one then");
}

TEST_F(ClaudeSessionTest, ShutdownDuringAToolCallLetsTheTurnCloseItsBracket) {
    server.push(stream_reply(AnswerBuilder().tool("w1", "add_module", {{"name", "LFO"}}).end("tool_use")));
    // The worker may ask for a second answer before it notices the stop, so one is ready. Whether
    // it is used depends on timing, and the checks below allow both.
    server.push(text_answer({"maybe asked for, never delivered"}));
    bool shut = false;
    QObject::connect(session.get(), &claude::ClaudeSession::tool_activity, [&](const QString&) {
        // From a timer, as the tool's unload comes from the window's own event
        // handling; the worker is in (or about to make) its blocking tool call.
        QTimer::singleShot(5, session.get(), [&] {
            // TearDown calls shutdown() again later, so a repeated call on a session already shut
            // down must be harmless.
            session->shutdown();
            shut = true;
        });
    });
    // Calls send() directly, because turn() waits for an end signal, while this test waits for the
    // shutdown to return.
    session->send("Add an LFO");
    ASSERT_TRUE(wait_until([&] { return shut; }, 10000));
    EXPECT_FALSE(session->is_ready());
    // By the time shutdown() returns the worker thread must have ended, since what it works with
    // may be taken down next.
    EXPECT_TRUE(session->thread->isFinished());
    process_events();
    EXPECT_EQ(began, 1);
    EXPECT_EQ(ended, 1);
    // The turn ended through its own closing steps: stopped, or delivered
    // when its last answer was already in.
    EXPECT_GE(cancels + finished.size(), 1);
    EXPECT_TRUE(failures.isEmpty());
    // The shutdown must succeed by the worker stopping, not by its wait running out, which would
    // leave this text in the log.
    EXPECT_EQ(bundle->count_containing("didn't stop in time"), 0);
}

TEST_F(ClaudeSessionTest, CompactionShowsInTheNextRequestBody) {
    const Json small = {{"input_tokens", 10}, {"output_tokens", 5}};
    // Cached tokens count towards the context size: 100000 + 50001 = 150001, one above the trigger
    // of 150000.
    const Json big = {{"input_tokens", 100000}, {"cache_read_input_tokens", 50001}, {"output_tokens", 5}};
    // The large usage comes with the fifth answer, so compaction can only show in the sixth
    // request.
    for (int i = 0; i < 6; ++i)
        server.push(stream_reply(AnswerBuilder().text({"ok"}).end("end_turn", i == 4 ? big : small)));
    for (int i = 1; i <= 6; ++i) turn(QStringLiteral("request %1").arg(i));
    EXPECT_EQ(activity.count(QString::fromUtf8("Compacting earlier context to stay within the window\u2026")), 1);
    const Json msgs = request(5)["messages"];
    // Six turn starts: the first two are dropped, four stay word for word.
    ASSERT_EQ(msgs.size(), 7u);
    const std::string first = msgs[0]["content"].get<std::string>();
    EXPECT_EQ(first.rfind("[Context compacted", 0), 0u);
    EXPECT_NE(first.find("  - request 1\n  - request 2"), std::string::npos);
    // The summary is put in front of the first kept question, in the same message, so the
    // conversation still begins with a user message.
    EXPECT_NE(first.find("\n\nrequest 3"), std::string::npos);
    EXPECT_EQ(msgs[6]["content"], "request 6");
}

TEST_F(ClaudeSessionTest, KeyOrModelChangeStartsAFreshConversation) {
    server.push(text_answer({"one"}));
    turn("first");
    // Created after the first turn, so it counts only the changes made below.
    QSignalSpy changed(session.get(), &claude::ClaudeSession::model_changed);
    // Choosing the current model still sends the signal, but the conversation goes on.
    session->set_model("claude-sonnet-4-6");  // the current one: nothing restarts
    EXPECT_TRUE(session->is_ready());
    EXPECT_EQ(changed.count(), 1);
    session->set_model("claude-opus-4-8");
    EXPECT_FALSE(session->is_ready());
    // The choice is written to the settings at once, without waiting for the next message.
    EXPECT_EQ(bundle->context->get_setting("claude_model", ""), "claude-opus-4-8");
    server.push(text_answer({"two"}));
    turn("second");
    EXPECT_EQ(request(1)["model"], "claude-opus-4-8");
    // Only the new question is sent; nothing from the old conversation is carried over to the
    // other model.
    EXPECT_EQ(request(1)["messages"].size(), 1u);

    // Surrounding blanks are cut off before the key is stored, so a pasted key with spaces goes
    // out clean in the header.
    EXPECT_TRUE(session->set_key("  sk-new  "));
    EXPECT_EQ(keys.chain.stored(), "sk-new");
    EXPECT_FALSE(session->is_ready());
    server.push(text_answer({"three"}));
    turn("third");
    EXPECT_EQ(server.message_requests().at(2).headers.at("x-api-key"), "sk-new");
    EXPECT_EQ(request(2)["messages"].size(), 1u);
}

TEST_F(ClaudeSessionTest, NoKeyFailsWithoutShowingTheMessage) {
    // Removed after the session was built, so the test also shows that the key is looked up on
    // sending, not remembered from construction.
    keys.chain.entries.clear();
    QSignalSpy shown(session.get(), &claude::ClaudeSession::user_message_added);
    session->send("hi");
    process_events();
    EXPECT_EQ(failures, (QStringList{claude::NO_KEY_TEXT}));
    // The message must not appear in the chat when it was never sent; the failure text is the only
    // sign.
    EXPECT_EQ(shown.count(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClaudeSessionTest, ModelListerReducesToTheNewestOfEachFamily) {
    server.set_model_pages({R"({"data": [
        {"id": "claude-opus-4-7", "display_name": "Claude Opus 4.7"},
        {"id": "claude-opus-4-8", "display_name": "Claude Opus 4.8"},
        {"id": "gpt-x", "display_name": "Other"},
        {"id": "claude-3-5-sonnet-20241022"},
        {"id": "claude-sonnet-4-6", "display_name": "Claude Sonnet 4.6"}], "has_more": false})"});
    QList<claude::ModelList> results;
    QObject::connect(session.get(), &claude::ClaudeSession::models_available,
                     [&](const claude::ModelList& l) { results << l; });
    session->request_model_list();
    // Also waits until the lister has wound down, so that no background request is still running
    // when the fixture is torn down.
    ASSERT_TRUE(wait_until([&] { return !results.isEmpty() && session->running_listers() == 0; }, 10000));
    // Opus 4.8 replaces 4.7, and Sonnet 4.6 replaces 3.5 although the older id puts its version
    // before the family name. The id gpt-x is left out altogether.
    EXPECT_EQ(results[0], (claude::ModelList{{"claude-opus-4-8", "Claude Opus 4.8"},
                                            {"claude-sonnet-4-6", "Claude Sonnet 4.6"}}));
}

// ---- prompt assembly and context management

TEST(ClaudePromptTest, PrefixLifetimeAndCostEstimate) {
    // The time of the last call decides the prefix lifetime. With no earlier call, or one up to
    // about five minutes old, it is 5m; after a longer pause, 1h. The test probes 299 and 301
    // seconds and leaves exactly 300 open.
    const auto now = claude::MonoClock::now();
    EXPECT_EQ(claude::_prefix_ttl(std::nullopt, now), "5m");
    EXPECT_EQ(claude::_prefix_ttl(now - std::chrono::seconds(299), now), "5m");
    EXPECT_EQ(claude::_prefix_ttl(now - std::chrono::seconds(301), now), "1h");
    const Json usage = {{"calls", 2}, {"input", 1000}, {"output", 200}, {"cache_write", 3000}, {"cache_write_5m", 0},
                        {"cache_write_1h", 3000}, {"cache_read", 6000}, {"model", "claude-3-5-sonnet-20241022"}};
    // A model without a known price gives an empty result, not zero, and the usage line then
    // leaves the cost out.
    EXPECT_FALSE(claude::_estimate_turn_cost("claude-3-5-sonnet-20241022", usage));
    // The share is cache reads over all input: 6000 / (1000 + 3000 + 6000) = 60%. Output tokens
    // play no part in it.
    EXPECT_EQ(claude::usage_turn_line(usage),
              QString::fromUtf8("Corvi turn \u2014 2 call(s), input 1000, cache_read 6000, cache_write 3000, output 200 "
                                "(60% cached)"));
    // Same counts with a priced model, so only the cost part of the line changes.
    Json priced = usage;
    priced["model"] = "claude-sonnet-4-6";
    // (1000*3 + 3000*3*2 + 6000*3*0.1 + 200*15) / 1e6 = 0.0258
    EXPECT_NEAR(*claude::_estimate_turn_cost("claude-sonnet-4-6", priced), 0.0258, 1e-12);
    EXPECT_TRUE(claude::usage_turn_line(priced).endsWith("(60% cached, ~$0.0258)"));
}

// One assistant message with a single tool call. Pair it with tool_result() under the same id to
// form a complete exchange as the API expects it.
Json tool_use(const std::string& id, const std::string& name, Json input) {
    return {{"role", "assistant"},
            {"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}};
}
Json tool_result(const std::string& id, const std::string& content) {
    return {{"role", "user"},
            {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}})}};
}

TEST(ClaudePromptTest, PruningCollapsesOnlySupersededReads) {
    Json conv = Json::array({{{"role", "user"}, {"content", "go"}}});
    const std::vector<std::tuple<std::string, std::string, Json>> calls = {
        {"a", "get_node_detail", {{"node_id", 3}}}, {"b", "get_node_detail", {{"node_id", 4}}},
        {"c", "get_node_detail", {{"node_id", 3}}}, {"d", "read_patch", Json::object()},
        {"e", "add_module", {{"name", "VCA"}}},      {"f", "read_patch", Json::object()}};
    // Each call adds two messages after the opening one, so the result of call k, counted from 0,
    // sits at index 2k + 2: a at 2, c at 6, f at 12.
    for (const auto& [id, name, input] : calls) {
        conv.push_back(tool_use(id, name, input));
        conv.push_back(tool_result(id, "result " + id));
    }
    // A read is superseded only by a later one with the same tool and the same input, so a and d
    // collapse while b, for another node, stays. The result's text is replaced in place and the
    // message remains, so each tool call keeps its answer.
    EXPECT_EQ(claude::_prune_context(conv), 2);
    auto content_of = [&](size_t i) { return conv[i]["content"][0]["content"].get<std::string>(); };
    EXPECT_EQ(content_of(2), claude::_SUPERSEDED_PLACEHOLDER);  // node 3, first
    EXPECT_EQ(content_of(4), "result b");
    EXPECT_EQ(content_of(6), "result c");
    EXPECT_EQ(content_of(8), claude::_SUPERSEDED_PLACEHOLDER);  // the older read_patch
    EXPECT_EQ(content_of(10), "result e");
    EXPECT_EQ(content_of(12), "result f");
    EXPECT_EQ(claude::_prune_context(conv), 0);  // running again changes nothing
}

TEST(ClaudePromptTest, CompactionThresholdsAndSummaryCut) {
    // Builds n complete turns, two messages each, numbered from 0.
    auto turns = [](int n) {
        Json conv = Json::array();
        for (int i = 0; i < n; ++i) {
            conv.push_back({{"role", "user"}, {"content", "ask " + std::to_string(i)}});
            conv.push_back({{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}});
        }
        return conv;
    };
    Json four = turns(4);
    // The last four turns are always kept, so with just four there is nothing to drop, however
    // large the context.
    EXPECT_EQ(claude::_maybe_compact(four, 200000), 0);
    Json six = turns(6);
    EXPECT_EQ(claude::_maybe_compact(six, 150000), 0);  // the trigger itself does not compact
    // The return value counts dropped turns, not messages: two turns are four messages, and 12 - 4
    // = 8 remain.
    EXPECT_EQ(claude::_maybe_compact(six, 150001), 2);
    EXPECT_EQ(six.size(), 8u);
    EXPECT_NE(six[0]["content"].get<std::string>().find("\n\nask 2"), std::string::npos);

    Json dropped = Json::array();
    // Enough request text to run past the summary's limit and force the cut.
    for (int i = 0; i < 8; ++i) dropped.push_back({{"role", "user"}, {"content", std::string(250, char('a' + i))}});
    dropped.push_back(tool_use("x", "save_tovra", {{"name", "Bass"}}));
    const std::string summary = claude::_summarize_dropped(dropped);
    // The length is measured in characters after decoding. The closing ellipsis is one character
    // but three bytes in UTF-8, so the byte length would be larger; the next check cuts off three
    // bytes for the same reason.
    EXPECT_EQ(QString::fromStdString(summary).size(), 1500);
    EXPECT_EQ(summary.substr(summary.size() - 3), "\u2026");

    Json actions = Json::array({tool_use("1", "add_module", {}), tool_use("2", "connect", {}),
                                tool_use("3", "connect", {}), tool_use("4", "read_patch", {}),
                                tool_use("5", "save_tovra", {{"name", "Pad"}}), tool_use("6", "save_tovra", {{"name", "Pad"}})});
    const std::string s = claude::_summarize_dropped(actions);
    // Tools are listed by how often they were called, so add_module comes last although it was
    // called first.
    EXPECT_NE(s.find("Changes made earlier: connectx2, save_tovrax2, add_modulex1"), std::string::npos) << s;
    EXPECT_NE(s.find("Saved/loaded: save_tovra(Pad)"), std::string::npos);
    // With no user text among the dropped messages, the heading for requests is left out entirely.
    EXPECT_EQ(s.find("Earlier requests:"), std::string::npos);
}

TEST(ClaudePromptTest, TailMarkersOnTheLastTwoCarriers) {
    Json conv = Json::array({{{"role", "user"}, {"content", "plain"}}});
    for (const char* id : {"a", "b", "c"}) {
        conv.push_back(tool_use(id, "read_patch", {}));
        conv.push_back(tool_result(id, "r"));
    }
    // Stands for a marker left by an earlier request. Old ones must be removed before new ones are
    // set, or they would pile up past the API's limit as the conversation grows.
    conv[2]["content"][0]["cache_control"] = {{"type", "ephemeral"}};
    claude::_apply_tail_cache(conv);
    EXPECT_FALSE(conv[2]["content"][0].contains("cache_control"));
    // Results sit at 2, 4 and 6, so the last two get markers. The assistant message at 5 lies
    // between them and is passed over.
    EXPECT_TRUE(conv[4]["content"][0].contains("cache_control"));
    EXPECT_TRUE(conv[6]["content"][0].contains("cache_control"));
    EXPECT_FALSE(conv[5]["content"][0].contains("cache_control"));
}

TEST(ClaudePromptTest, ActivityLabelsAndJsonText) {
    using claude::activity_label;
    // Node 0 is a real id and must be shown, not taken for a missing one; the next check covers
    // the missing case.
    EXPECT_EQ(activity_label("get_node_detail", {{"node_id", 0}}), QString::fromUtf8("Inspecting node #0\u2026"));
    EXPECT_EQ(activity_label("get_node_detail", Json::object()), QString::fromUtf8("Inspecting a node\u2026"));
    EXPECT_EQ(activity_label("set_master_bpm", {{"bpm", 92.5}}), QString::fromUtf8("Setting tempo to 92.5 BPM\u2026"));
    // A whole tempo is shown without a decimal part, a fractional one with it.
    EXPECT_EQ(activity_label("set_master_bpm", {{"bpm", 120}}), QString::fromUtf8("Setting tempo to 120 BPM\u2026"));
    // The value is trimmed and compared without regard to case, so text such as " Yes " counts as
    // on.
    EXPECT_EQ(activity_label("set_engine", {{"on", " Yes "}}), QString::fromUtf8("Turning the engine on\u2026"));
    EXPECT_EQ(activity_label("get_script_guide", {{"kind", "MIDI"}}), QString::fromUtf8("Reading the MIDI Script guide\u2026"));
    EXPECT_EQ(activity_label("rename_module", {{"name", "Bass"}}), QString::fromUtf8("Renaming to \u201cBass\u201d\u2026"));
    EXPECT_EQ(activity_label("set_sequence", {{"notes", Json::array()}}),
              QString::fromUtf8("Writing 0 notes to the sequencer\u2026"));
    // A tool without a label of its own falls back to its plain name, so a new tool still shows
    // some activity.
    EXPECT_EQ(activity_label("frobnicate", {}), QString::fromUtf8("Running frobnicate\u2026"));
    // Follows Python's default JSON output: 1.0 keeps its fraction, and non-ASCII characters are
    // escaped. U+1F3B9 lies beyond 16 bits and so becomes the surrogate pair d83c dfb9.
    EXPECT_EQ(claude::python_json({{"a", 1.0}, {"b", "caf\u00e9 \U0001F3B9"}, {"c", Json::array({true, nullptr})}}),
              "{\"a\": 1.0, \"b\": \"caf\\u00e9 \\ud83c\\udfb9\", \"c\": [true, null]}");
}

TEST(ClaudeModelListTest, LatestPerFamily) {
    using claude::ModelList;
    struct Case {
        const char* what;
        ModelList in, out;
    };
    // The version decides before the date: claude-sonnet-4-20250514 reads as version 4 with a
    // date, so 4-5 beats it even though it has none. On a tie the earlier entry wins. Ids that fit
    // no family are all kept, behind the families and in their given order.
    const std::vector<Case> cases = {
        {"newest opus by version",
         {{"claude-opus-4-8", "a"}, {"claude-opus-4-7", "b"}, {"claude-opus-4-1-20250805", "c"}},
         {{"claude-opus-4-8", "a"}}},
        {"version before date",
         {{"claude-sonnet-4-20250514", "a"}, {"claude-sonnet-4-5", "b"}},
         {{"claude-sonnet-4-5", "b"}}},
        {"old naming",
         {{"claude-3-5-sonnet-20241022", "a"}, {"claude-sonnet-4-6", "b"}},
         {{"claude-sonnet-4-6", "b"}}},
        {"equal keys keep the first", {{"claude-haiku-4-5", "first"}, {"claude-haiku-4-5", "second"}},
         {{"claude-haiku-4-5", "first"}}},
        {"extras after families, in order",
         {{"anthropic-experimental", "x"}, {"claude-haiku-4-5", "h"}, {"claude-opus-4-8", "o"}, {"claude-next", "n"}},
         {{"claude-haiku-4-5", "h"}, {"claude-opus-4-8", "o"}, {"anthropic-experimental", "x"}, {"claude-next", "n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(claude::_latest_per_family(c.in), c.out);
    }
    // The eight-digit tail is read as a date and kept apart from the version. If it were taken as
    // a third version number, dated ids would compare wrongly with undated ones.
    const auto key = claude::_model_version_key("claude-3-5-sonnet-20241022");
    EXPECT_EQ(key.version, (std::vector<long long>{3, 5}));
    EXPECT_EQ(key.date, 20241022);
}

}  // namespace
}  // namespace duderev::test
