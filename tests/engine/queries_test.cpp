// Every module query on a node that is missing or of another type gives its
// "not found" result and leaves the caller's buffers alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_globals.h"
#include "render_harness.h"
#include "test_modules.h"
#include "tovra_api.h"

namespace tovra {
namespace {

// Calls the engine's query functions with node numbers that have no matching module, then checks
// both the returned value and the memory passed in. The silent queries run from one table: each
// call gets freshly filled buffers, which are then searched for a changed element. Queries that
// write a fallback, and script compiles that report an error, have separate tests that check what
// was written. The fixture publishes one foreign node before each test, and the last test adds
// modules and wires to follow a link between nodes.
constexpr float kUntouched = 12345.0f;
constexpr int kUntouchedInt = 777;

// Memory for one query call, filled with marker values that a real result is unlikely to equal.
// The sizes leave room past what the queries are told they may use: text has 12800 bytes against
// the 8192 given to poll_midi_script_log, and each row of bytes has 64 against a limit of 50, so a
// small overrun still lands in checked memory.
struct Buffers {
    std::vector<float> a = std::vector<float>(8192, kUntouched);
    std::vector<float> b = std::vector<float>(8192, kUntouched);
    float f[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    int i[4] = {kUntouchedInt, kUntouchedInt, kUntouchedInt, kUntouchedInt};
    double d = 99.0;
    uint8_t bytes[3][64];
    char text[50 * 256];
    Buffers() {
        std::memset(bytes, 0xAB, sizeof bytes);
        std::memset(text, 'z', sizeof text);
    }
    // Exact float comparison is sound here because the markers are whole numbers that float and
    // double hold exactly. A query that wrote the marker value itself would go unnoticed.
    bool untouched() const {
        for (float v : a)
            if (v != kUntouched) return false;
        for (float v : b)
            if (v != kUntouched) return false;
        for (float v : f)
            if (v != kUntouched) return false;
        for (int v : i)
            if (v != kUntouchedInt) return false;
        for (const auto& row : bytes)
            for (uint8_t v : row)
                if (v != 0xAB) return false;
        for (char c : text)
            if (c != 'z') return false;
        return d == 99.0;
    }
};

struct Query {
    const char* name;
    // Runs the call on a node and returns its result as a double (0 for none).
    std::function<double(int, Buffers&)> call;
    // Compared exactly with the result of call, so an int -1 arrives as -1.0. For queries that
    // return nothing the lambda supplies 0.0, and only the buffer check can fail.
    double not_found;
};

// Built once, on first use. The lambdas capture nothing and get the node and buffers as arguments,
// so one table serves every node number.
const std::vector<Query>& silent_queries() {
    static const std::vector<Query> q = {
        {"stream_connected", [](int n, Buffers&) { return engine_get_stream_connected(n); }, -1},
        {"stream_set_power", [](int n, Buffers&) { return engine_stream_set_power(n, 1); }, -1},
        {"rtl_set_power", [](int n, Buffers&) { return engine_rtl_set_power(n, 1); }, -1},
        {"rtl_get_connected", [](int n, Buffers&) { return engine_rtl_get_connected(n); }, -1},
        {"rtl_get_powered", [](int n, Buffers&) { return engine_rtl_get_powered(n); }, -1},
        {"rtl_center_freq", [](int n, Buffers&) { return engine_rtl_get_center_freq(n); }, 0.0},
        {"rtl_bandwidth", [](int n, Buffers&) { return engine_rtl_get_bandwidth(n); }, 0.0},
        {"rtl_resolve_source", [](int n, Buffers&) { return engine_rtl_resolve_source(n); }, -1},
        {"vu", [](int n, Buffers& b) { engine_get_vu(n, &b.f[0], &b.f[1], &b.f[2], &b.f[3]); return 0.0; }, 0},
        {"scope", [](int n, Buffers& b) { engine_get_scope(n, b.a.data(), b.b.data(), &b.i[0], &b.i[1]); return 0.0; }, 0},
        {"probe", [](int n, Buffers& b) { engine_get_probe_values(n, 0, &b.f[0], &b.f[1]); return 0.0; }, 0},
        {"range", [](int n, Buffers& b) { engine_get_range_analyzer(n, 0, &b.f[0], &b.f[1], &b.f[2], &b.i[0]); return 0.0; }, 0},
        {"pulse", [](int n, Buffers& b) { engine_get_pulse_sniffer(n, 0, &b.i[0], &b.f[0]); return 0.0; }, 0},
        {"rava",
         [](int n, Buffers& b) {
             return engine_get_rava_state(n, &b.f[0], &b.f[1], &b.f[2], &b.f[3], &b.i[0], &b.i[1], &b.i[2]);
         },
         0},
        {"monitor", [](int n, Buffers& b) { return engine_get_monitor_events(n, b.bytes[0], b.bytes[1], b.bytes[2], 50); }, 0},
        {"osc_monitor", [](int n, Buffers& b) { return engine_get_osc_monitor_events(n, b.text, 50); }, 0},
        {"osc_sync", [](int n, Buffers&) { return engine_osc_sync(n); }, -1},
        {"goniometer", [](int n, Buffers& b) { engine_get_goniometer(n, b.a.data(), b.b.data(), &b.i[0]); return 0.0; }, 0},
        {"stripchart", [](int n, Buffers& b) { engine_get_stripchart(n, b.a.data(), &b.i[0]); return 0.0; }, 0},
        {"poll_midi_script_log", [](int n, Buffers& b) { return engine_poll_midi_script_log(n, b.text, 8192); }, 0},
        {"gc_midi_script", [](int n, Buffers&) { engine_gc_midi_script(n, 10); return 0.0; }, 0},
    };
    return q;
}

class Queries : public ::testing::Test {
protected:
    void SetUp() override {
        h.add(5, 127);  // a node of a type no query accepts
        h.publish();
    }
    test::RenderHarness h;
};

TEST_F(Queries, MissingOrForeignNodesGiveNotFoundAndWriteNothing) {
    // 999 and -3 name no node, while 5 is found and has to be turned down by its type.
    for (int node : {999, -3, 5}) {
        for (const Query& q : silent_queries()) {
            // Made anew for each call, so a write by one query can't be blamed on the next.
            Buffers b;
            EXPECT_EQ(q.call(node, b), q.not_found) << q.name << " on " << node;
            EXPECT_TRUE(b.untouched()) << q.name << " on " << node;
        }
    }
}

TEST_F(Queries, NotFoundValuesThatAreWritten) {
    for (int node : {999, 5}) {
        Buffers b;
        // The spectrum query fills its range with -100 even without a node: 256 values here, with
        // index 256 as the guard just past the end. The last pointer may be null in this mode.
        engine_get_spectrum(node, 0, b.a.data(), nullptr);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(b.a[i], -100.0f);
        EXPECT_EQ(b.a[256], kUntouched);

        // With 1 as the second argument the floor goes to the second array, 1024 values long, so
        // index 1024 is the guard.
        engine_get_spectrum(node, 1, b.a.data(), b.b.data());
        for (int i = 0; i < 1024; ++i) ASSERT_EQ(b.b[i], -100.0f);
        EXPECT_EQ(b.b[1024], kUntouched);

        engine_get_tuner_freq(node, 0, &b.f[0]);
        EXPECT_EQ(b.f[0], 0.0f);
        // Nothing to compare: the call passes by returning without touching the null pointer.
        engine_get_tuner_freq(node, 0, nullptr);

        // Start values other than -1, so that a call that wrote nothing would fail the checks
        // below.
        double playhead = 5.0;
        int advancing = 3, pattern = 4;
        engine_get_seq_ui_state(node, &playhead, &advancing, &pattern);
        EXPECT_EQ(playhead, -1.0);
        EXPECT_EQ(advancing, -1);
        EXPECT_EQ(pattern, -1);
        engine_get_seq_ui_state(node, nullptr, nullptr, nullptr);
    }
}

// A MIDI Script compile that fails always says why, within the caller's
// buffer; a DSP Script compile naming no DSP Script node leaves the buffer as
// it was.
TEST_F(Queries, FailedCompilesWriteTheirReason) {
    using Compile = std::function<int(int, char*, int)>;
    struct Case {
        const char* name;
        Compile compile;
        bool writes_reason;
    };
    const std::vector<Case> compiles = {
        {"compile_script",
         [](int n, char* e, int len) { return engine_compile_script(n, "", "", "", "out = in;", e, len); }, false},
        {"compile_midi_script", [](int n, char* e, int len) { return engine_compile_midi_script(n, "", "x", e, len); },
         true},
    };
    for (const auto& [name, compile, writes_reason] : compiles) {
        for (int node : {999, -3, 5}) {
            SCOPED_TRACE(testing::Message() << name << " on " << node);
            char error[256];
            std::memset(error, 'z', sizeof error);
            EXPECT_EQ(compile(node, error, 256), 0);
            EXPECT_EQ(compile(node, nullptr, 256), 0);
            if (!writes_reason) {
                // Built with an explicit length, so all 256 bytes are compared and a stray NUL
                // would show too.
                EXPECT_EQ(std::string(error, sizeof error), std::string(sizeof error, 'z'));
                continue;
            }
            // Bounded, since a missing NUL would otherwise send the search past the array. A
            // result below 256 proves the text was terminated, which the std::string below relies
            // on.
            const size_t n = strnlen(error, sizeof error);
            ASSERT_LT(n, sizeof error);
            EXPECT_GT(n, 0u);
            EXPECT_NE(std::string(error).find(std::to_string(node)), std::string::npos) << error;
            // A one-byte buffer gets only the NUL; a short one a cut text; none is fine.
            char one[2] = {'z', 'z'};
            // The length given is 1 though the array has 2, so one[1] shows a write past the
            // stated length.
            EXPECT_EQ(compile(node, one, 1), 0);
            EXPECT_EQ(one[0], '\0');
            EXPECT_EQ(one[1], 'z');
            char shortbuf[8];
            std::memset(shortbuf, 'z', sizeof shortbuf);
            EXPECT_EQ(compile(node, shortbuf, 5), 0);
            // A length of 5 leaves room for 4 characters and the NUL. Without the NUL the 'z'
            // filling would make this 8.
            EXPECT_EQ(strnlen(shortbuf, 8), 4u);
        }
    }
}

// A null buffer or a length of 0 gives 0, and the byte behind a valid pointer stays as it was.
TEST_F(Queries, ScriptLogWithoutABufferReturnsAtOnce) {
    char c = 'q';
    EXPECT_EQ(engine_poll_midi_script_log(5, nullptr, 100), 0);
    EXPECT_EQ(engine_poll_midi_script_log(5, &c, 0), 0);
    EXPECT_EQ(c, 'q');
    engine_osc_housekeeping();
}

// A display wired to a radio by a spectrum link stands for that radio until
// the wire goes.
TEST_F(Queries, RadioSourceFollowsTheSpectrumLink) {
    h.add_module(10, new test::ProbeModule(nullptr, 901));
    h.add_module(11, new test::ProbeModule(nullptr, 416));
    h.add_module(12, new test::ProbeModule(nullptr, 300));
    h.wire(10, 0, 11, 0, 3);
    // Same kind of wire as above, but neither end resolves to itself, so both must give -1: a link
    // alone is not enough.
    h.wire(12, 0, 5, 0, 3);
    h.publish();
    EXPECT_EQ(engine_rtl_resolve_source(10), 10);
    EXPECT_EQ(engine_rtl_resolve_source(11), 10);
    EXPECT_EQ(engine_rtl_resolve_source(5), -1);  // linked, but not to a radio
    EXPECT_EQ(engine_rtl_resolve_source(12), -1);
    // The answer has to hold after a block has been rendered, not just after publishing.
    h.render(64);
    EXPECT_EQ(engine_rtl_resolve_source(11), 10);
    h.unwire(10, 0, 11, 0);
    // The removed wire is published before asking again; node 11 then has no source left.
    h.publish();
    EXPECT_EQ(engine_rtl_resolve_source(11), -1);
}

}  // namespace
}  // namespace tovra
