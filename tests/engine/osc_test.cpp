// OSC: packet decoding, the shared listener registry over real loopback
// sockets, and the Client, Server and Monitor modules, driven by liblo's
// oscsend and oscdump where they are installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <oscpack/osc/OscOutboundPacketStream.h>

#include "modules/osc/opensound.h"
#include "modules/osc/osc_modules.h"
#include "osc_test_util.h"
#include "render_harness.h"
#include "tests/support/engine/wait.h"
#include "tovra_api.h"

namespace tovra {
namespace {

using test::wait_for;

// Exercises OSC handling at two depths. Decoding tests build byte packets with Raw and hand them
// to a listener without a socket, so results are there when the call returns. Network tests send
// datagrams to a loopback port and poll with wait_for, because delivery happens on a listener
// thread. Socket sharing and closing are checked from outside through /proc/net/udp, and logging
// through g_log, which a mutex guards. Order matters: the Client and Monitor helpers set
// parameters and then sync, while retired subscriptions give up their sockets at housekeeping,
// which the fixtures run at teardown.
constexpr const char* kOscSend = "/usr/bin/oscsend";
constexpr const char* kOscDump = "/usr/bin/oscdump";

bool have(const char* path) { return ::access(path, X_OK) == 0; }

// The probing socket is closed before the number is returned, so the port is not reserved and
// another process could still take it.
int free_port() { return test::free_udp_port(); }

// Sockets in /proc/net/udp bound to the port, optionally only on one address.
int udp_entries(int port, const char* address = nullptr) {
    // This is the kernel's own IPv4 table, so sockets of other processes count too. OscDump relies
    // on that to see its child bind.
    std::ifstream f("/proc/net/udp");
    std::string line;
    // The first row holds column titles, not a socket.
    std::getline(f, line);
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream is(line);
        std::string slot, local;
        is >> slot >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port column is hexadecimal: port 8000 appears as 1F40, which base 16 turns back into
        // 8000.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (address) {
            in_addr a{};
            ::inet_pton(AF_INET, address, &a);
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
            if (local.substr(0, colon) != hex) continue;
        }
        ++n;
    }
    return n;
}

// The command goes through the shell, which splits args at spaces, and the call returns once
// oscsend has exited. A failed assertion here leaves this helper but not the calling test.
void oscsend(int port, const std::string& args) {
    const std::string cmd = std::string(kOscSend) + " 127.0.0.1 " + std::to_string(port) + " " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void send_raw(int port, const void* data, size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
}

// Collects every line the engine logs.
std::mutex g_log_mutex;
// Lock g_log_mutex for each access: a listener thread may log while the test thread is counting.
std::vector<std::string> g_log;
void capture_log(const char* msg, int) {
    std::lock_guard<std::mutex> lk(g_log_mutex);
    g_log.emplace_back(msg);
}
// Counts lines that contain the needle, so a line holding it twice still counts once.
int log_count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(g_log_mutex);
    int n = 0;
    for (auto& l : g_log)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// Runs oscdump on a port and gathers its output lines.
class OscDump {
public:
    // Starts oscdump as a child whose standard output feeds a pipe. If pipe() fails, pid_ and fd_
    // stay -1 and ready_ stays false, so the destructor has nothing to undo and the test stops at
    // its ready() assertion.
    explicit OscDump(int port) : port_(port) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            // The -L option makes oscdump flush after each line. Output to a pipe would otherwise
            // sit in a block buffer and arrive too late for the checks.
            const std::string p = std::to_string(port);
            ::execl(kOscDump, kOscDump, "-L", p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps the read end and makes it non-blocking, so that lines() returns when
        // the pipe is empty instead of waiting for more output.
        fd_ = fds[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        // UDP drops datagrams sent before the receiver has bound, so the constructor waits until a
        // socket shows up on the port.
        ready_ = wait_for([&] { return udp_entries(port_) > 0; });
    }
    // Waiting for the child after the signal reaps it and makes sure its socket is closed before
    // the test goes on to teardown.
    ~OscDump() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return ready_; }
    // Lines received so far (reads whatever the pipe holds).
    const std::vector<std::string>& lines() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read may end in the middle of a line. With "/a 1\n/b" in partial_, "/a 1" is moved out
        // and "/b" stays until a later read completes it.
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        // The list grows over the object's whole life and is not cleared between calls, so counts
        // taken from it are running totals.
        return lines_;
    }
    // Lines after a settling pause, for checks that nothing more arrives.
    const std::vector<std::string>& settled(int ms = 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return lines();
    }

private:
    int port_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ready_ = false;
    std::string partial_;
    std::vector<std::string> lines_;
};

// Decoded messages of one packet, as the subscriptions see them.
struct Seen {
    std::string address, tags, args;
    float value;
};
// Dispatch runs in the calling thread, so seen is complete on return without waiting. The empty
// filter matches any address. Exceptions from the parser pass through to the caller, which the
// malformed-packet test needs.
std::vector<Seen> decode(const std::vector<uint8_t>& packet) {
    auto l = osc::make_unbound_listener();
    std::vector<Seen> seen;
    osc::add_subscription(*l, "", [&](const char* a, float v, const char* t, const char* s) {
        seen.push_back({a, t, s, v});
    });
    osc::dispatch_packet(l.get(), packet.data(), packet.size());
    return seen;
}

// Raw OSC building for packets oscsend cannot produce.
struct Raw {
    std::vector<uint8_t> b;
    // Appends the text, one terminating zero, then zeros up to a multiple of 4. "/x" takes 4 bytes
    // and ",ssss" takes 8. Padding is measured on the whole buffer, so the buffer must be aligned
    // beforehand.
    Raw& str(const std::string& s) {
        for (char c : s) b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // OSC numbers are big-endian: 0x01020300 is appended as 01 02 03 00 on any host.
    Raw& i32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Raw& f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return i32(v);
    }
    // High word first, which keeps the full eight bytes big-endian.
    Raw& i64(uint64_t v) { return i32(static_cast<uint32_t>(v >> 32)).i32(static_cast<uint32_t>(v)); }
    Raw& f64(double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        return i64(v);
    }
    // Writes 8 bytes of "#bundle", an 8-byte time tag of 1 (immediately), then each element after
    // its size. The first element's size therefore lies at bytes 16 to 19, which the
    // malformed-packet test overwrites.
    Raw& bundle(const std::vector<std::vector<uint8_t>>& elements) {
        str("#bundle").i64(1);
        for (auto& e : elements) {
            i32(static_cast<uint32_t>(e.size()));
            b.insert(b.end(), e.begin(), e.end());
        }
        return *this;
    }
};

std::vector<uint8_t> msg_xf_i() { return Raw().str("/x").str(",fi").f32(0.5f).i32(3).b; }

// Packet decoding.

TEST(OscDecode, ArgumentsValueAndText) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        float value;  // NaN: no numeric argument
        const char* args;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The value comes from the first numeric argument, so a leading string or blob does not hide a
    // later float. In the text each argument has a space in front. An argument that cannot be read
    // shows its tag in angle brackets and ends the walk: ",fi" with four bytes of data gives 0.25
    // and then <i>.
    const std::vector<Case> cases = {
        {"float and int", msg_xf_i(), 0.5f, " 0.5000 3"},
        {"string then float", Raw().str("/x").str(",sf").str("label").f32(0.5f).b, 0.5f, " \"label\" 0.5000"},
        {"string only", Raw().str("/x").str(",s").str("hi").b, nan, " \"hi\""},
        {"true", Raw().str("/x").str(",T").b, 1.0f, " true"},
        {"false", Raw().str("/x").str(",F").b, 0.0f, " false"},
        {"nil", Raw().str("/x").str(",N").b, 0.0f, " nil"},
        {"int64", Raw().str("/x").str(",h").i64(3).b, 3.0f, " 3"},
        {"double", Raw().str("/x").str(",d").f64(-2.25).b, -2.25f, " -2.2500"},
        {"huge double is infinite, not undefined", Raw().str("/x").str(",d").f64(1e300).b, INFINITY, " inf"},
        {"blob skipped", Raw().str("/x").str(",bf").i32(3).i32(0x01020300).f32(2.0f).b, 2.0f, " <b> 2.0000"},
        {"unknown tag stops the walk", Raw().str("/x").str(",fXi").f32(0.5f).i32(7).b, 0.5f, " 0.5000 <X>"},
        {"short buffer", Raw().str("/x").str(",fi").f32(0.25f).b, 0.25f, " 0.2500 <i>"},
        {"negative blob size", Raw().str("/x").str(",bf").i32(0xFFFFFFFF).f32(1.0f).b, nan, " <b>"},
        {"no type tags", Raw().str("/x").b, nan, ""},
        {"unterminated string", [] { auto r = Raw().str("/x").str(",s"); r.b.push_back('a'); return r.b; }(), nan,
         " \"?\""},
    };
    for (const auto& c : cases) {
        const auto seen = decode(c.packet);
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].address, "/x") << c.what;
        EXPECT_EQ(seen[0].args, c.args) << c.what;
        // NaN compares unequal to itself, so the cases without a number need their own check.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(seen[0].value)) << c.what;
        else
            EXPECT_EQ(seen[0].value, c.value) << c.what;
    }
}

TEST(OscDecode, LongArgumentTextEndsInDots) {
    Raw r;
    r.str("/long").str(",ssss");
    // Each argument takes 103 characters with its space and quotes, so four would need 412 and
    // pass the 255-character limit.
    for (int i = 0; i < 4; ++i) r.str(std::string(100, 'a' + i));
    const auto seen = decode(r.b);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].args.size(), 255u);
    EXPECT_EQ(seen[0].args.substr(252), "...");
    // Cutting the argument text leaves the type tags whole; they are passed on without the leading
    // comma.
    EXPECT_EQ(seen[0].tags, "ssss");
}

TEST(OscDecode, NestedBundlesDispatchEachMessageOnce) {
    const auto inner = Raw().bundle({msg_xf_i()}).b;
    // The last element is a bundle of 16 bytes with no messages. It must add nothing and must not
    // upset the walk.
    const auto outer = Raw().bundle({inner, Raw().str("/y").str(",i").i32(9).b, Raw().bundle({}).b}).b;
    const auto seen = decode(outer);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "/x");
    EXPECT_EQ(seen[0].tags, "fi");
    EXPECT_EQ(seen[1].address, "/y");
    EXPECT_EQ(seen[1].value, 9.0f);
}

TEST(OscDecode, MalformedPacketsThrowAndNeverReadOutside) {
    // An element size past the end of the bundle, and an address without terminator.
    auto bad = Raw().bundle({msg_xf_i()}).b;
    // Byte 19 is the low byte of the first element's size. The true size is 16; 0x7F claims 127
    // bytes where 16 follow.
    bad[19] = 0x7F;
    EXPECT_ANY_THROW(decode(bad));
    // A negative element size once sent the bundle walk round in circles.
    auto negative = Raw().bundle({msg_xf_i()}).b;
    // Together with the next line this makes the size 0xFFFFFFFC, or -4 when signed. Added to the
    // 4 bytes of the size field it gives a step of 0, so a walk that trusted it would stay on the
    // same element.
    negative[16] = negative[17] = negative[18] = 0xFF;
    negative[19] = 0xFC;
    EXPECT_ANY_THROW(decode(negative));
    // The length is a proper multiple of 4, so it is the absent terminator that has to be caught.
    EXPECT_ANY_THROW(decode(std::vector<uint8_t>{'/', 'x', 'y', 'z'}));
    EXPECT_ANY_THROW(decode({}));
}

TEST(OscDecode, SubstringMatching) {
    auto l = osc::make_unbound_listener();
    std::vector<std::string> hits;
    // The filter may occur anywhere in the address. "/1/fader12" matches because it contains the
    // filter, while "/1/fade" is shorter than the filter and does not.
    osc::add_subscription(*l, "/1/fader1", [&](const char* a, float, const char*, const char*) { hits.push_back(a); });
    for (const char* a : {"/1/fader1", "/1/fader12", "/x/1/fader1/y", "/1/fader2", "/1/fade"}) {
        const auto p = Raw().str(a).str(",f").f32(1.0f).b;
        osc::dispatch_packet(l.get(), p.data(), p.size());
    }
    EXPECT_EQ(hits, (std::vector<std::string>{"/1/fader1", "/1/fader12", "/x/1/fader1/y"}));
}

// The registry over loopback sockets.

class OscNet : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lk(g_log_mutex);
            g_log.clear();
        }
        engine_set_logger(&capture_log);
        // Some messages are limited to one line per 5 s. Resetting that state keeps an earlier
        // test from swallowing a line that this one counts.
        osc::reset_log_sites();
        port = free_port();
    }
    void TearDown() override {
        // Housekeeping comes before the logger is removed, so anything logged while listeners
        // close is still captured.
        opensound_housekeeping();
        engine_set_logger(nullptr);
    }
    int port = 0;
};

TEST_F(OscNet, ListenersAreSharedByResolvedAddress) {
    auto cb = [](const char*, float, const char*, const char*) {};
    auto* a = osc::make_subscription(port, nullptr, "/a", cb);
    auto* b = osc::make_subscription(port, "127.0.0.1", "/b", cb);
    auto* c = osc::make_subscription(port, "", "/c", cb);
    EXPECT_EQ(a->listener, b->listener);
    EXPECT_EQ(a->listener, c->listener);
    // The default binds loopback only, never every interface.
    EXPECT_EQ(udp_entries(port), 1);
    EXPECT_EQ(udp_entries(port, "127.0.0.1"), 1);
    auto* any = osc::make_subscription(port, "0.0.0.0", "/d", cb);
    EXPECT_NE(any->listener, a->listener);
    EXPECT_EQ(udp_entries(port), 2);
    EXPECT_EQ(udp_entries(port, "0.0.0.0"), 1);
    auto* junk = osc::make_subscription(port, "not an address", "/e", cb);
    EXPECT_EQ(junk->listener, a->listener);
    EXPECT_EQ(log_count("falling back to 127.0.0.1"), 1);
    // Two listeners serve the five subscriptions: a, b, c and junk share one, any has the other.
    // Each must lose its last subscription before its socket can close.
    for (auto* h : {a, b, c, any, junk}) osc::retire_subscription(h);
    opensound_housekeeping();
    EXPECT_EQ(udp_entries(port), 0);
}

TEST_F(OscNet, LastRetirementStopsTheThreadAtHousekeeping) {
    auto* h = osc::make_subscription(port, nullptr, "", [](const char*, float, const char*, const char*) {});
    // A weak pointer shows when the listener is destroyed without keeping it alive; a shared one
    // would make the later expiry check fail.
    std::weak_ptr<osc::PortListener> weak = h->listener;
    ASSERT_TRUE(osc::listener_running(h->listener.get()));
    osc::retire_subscription(h);
    EXPECT_FALSE(weak.expired());  // kept until housekeeping
    const auto t0 = std::chrono::steady_clock::now();
    opensound_housekeeping();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(weak.expired());
    EXPECT_LE(ms, 400);  // one 250 ms receive time-out at most, with slack for a loaded machine
    EXPECT_EQ(udp_entries(port), 0);
}

TEST_F(OscNet, PortAlreadyTakenLogsAndStaysInactive) {
    // A plain socket occupies the port first, so the listener's own bind has to fail.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto* h = osc::make_subscription(port, nullptr, "", [](const char*, float, const char*, const char*) {});
    // A failed bind still yields a usable handle with a listener attached, so the subscription
    // must be retired like any other.
    EXPECT_FALSE(osc::listener_bound(h->listener.get()));
    EXPECT_FALSE(osc::listener_running(h->listener.get()));
    EXPECT_EQ(log_count("OSC: bind() failed on port " + std::to_string(port)), 1);
    osc::retire_subscription(h);
    ::close(fd);
}

TEST_F(OscNet, MalformedDatagramIsLoggedAndListenerGoesOn) {
    // Atomic because the callback runs on the listener thread while the test thread polls.
    std::atomic<int> got{0};
    auto* h = osc::make_subscription(port, nullptr, "/ok",
                                     [&](const char*, float, const char*, const char*) { got.fetch_add(1); });
    // A valid bundle header and time tag followed by an element size of 0x7F000000 with no data
    // behind it.
    const uint8_t junk[] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0, 0, 0};
    send_raw(port, junk, sizeof junk);
    const auto ok = Raw().str("/ok").str(",i").i32(1).b;
    // Sent after the broken packet, so its arrival shows that the listener thread survived the
    // parse error.
    send_raw(port, ok.data(), ok.size());
    EXPECT_TRUE(wait_for([&] { return got.load() == 1; }));
    EXPECT_TRUE(wait_for([&] { return log_count("OSC: parse error on port") == 1; }));
    // The callback holds a reference to got, so the subscription has to end before got goes out of
    // scope.
    osc::retire_subscription(h);
}

// The modules through the engine's C interface.

class OscModules : public OscNet {
protected:
    void SetUp() override {
        // Must precede the skip: googletest runs TearDown for a skipped test too, and that reads
        // the port chosen here.
        OscNet::SetUp();
        if (!have(kOscSend)) GTEST_SKIP() << "liblo-tools (oscsend) is not installed";
    }
    void TearDown() override {
        // Removed modules retire their subscriptions on the reaper; the
        // housekeeping below then closes every socket they used.
        test::RenderHarness::reset_engine();
        OscNet::TearDown();
        // Checked after housekeeping, so a subscription left behind by a removed module shows up
        // as an open socket.
        EXPECT_EQ(udp_entries(port), 0);
    }
    void add_client(int id, int p, const char* bind = nullptr) {
        h.add(id, 600, 0, 16);
        engine_set_param(id, OscClient::kPort, static_cast<float>(p));
        if (bind) engine_set_param_string(id, OscClient::kListenIp, bind);
        engine_set_param_string(id, OscClient::kMessage1, "/1/fader1");
        engine_set_param(id, OscClient::kListen, 1.0f);
        // The subscription is made at the sync, so port, address and message are set before it. A
        // null bind leaves the module's default address in place.
        ASSERT_EQ(engine_osc_sync(id), 0);
    }
    void add_monitor(int id, int p, const char* bind = nullptr) {
        h.add(id, 602, 0, 0);
        engine_set_param(id, OscMonitor::kPort, static_cast<float>(p));
        if (bind) engine_set_param_string(id, OscMonitor::kListenIp, bind);
        ASSERT_EQ(engine_osc_sync(id), 0);
    }
    // Returns the last of 64 rendered frames. Each call also advances the engine by a block, so
    // polling with it inside wait_for keeps audio running.
    float out1(int id) {
        h.publish();
        h.render(64);
        return h.module(id)->out(0, 0)[63];
    }
    std::vector<std::string> fetch(int id, int maximum = 50) {
        // The C interface writes each line into its own 256-byte slot, so line i starts at i *
        // 256.
        std::vector<char> buf(static_cast<size_t>(maximum) * 256);
        const int n = engine_get_osc_monitor_events(id, buf.data(), maximum);
        std::vector<std::string> lines;
        for (int i = 0; i < n; ++i) lines.emplace_back(buf.data() + static_cast<size_t>(i) * 256);
        return lines;
    }
    // Drains the monitor until it has given n lines (or 2 s passed).
    std::vector<std::string> drain(int id, size_t n) {
        std::vector<std::string> got;
        // The result of the wait is ignored: after a time-out the caller gets the lines collected
        // so far and its own comparison fails. More than n lines can come back, as a fetch takes
        // up to 50 at once.
        wait_for([&] {
            auto l = fetch(id);
            got.insert(got.end(), l.begin(), l.end());
            return got.size() >= n;
        });
        return got;
    }
    test::RenderHarness h;
};

TEST_F(OscModules, ClientTakesNumbersKeepsThemAndSharesTheSocket) {
    add_client(1, port);
    add_monitor(2, port);
    // Client and Monitor on one port and address share one socket; an explicit
    // "0.0.0.0" gets its own.
    EXPECT_EQ(udp_entries(port), 1);
    EXPECT_EQ(udp_entries(port, "127.0.0.1"), 1);
    add_client(3, port, "0.0.0.0");
    EXPECT_EQ(udp_entries(port), 2);

    oscsend(port, "/1/fader1 i 3");
    EXPECT_TRUE(wait_for([&] { return out1(1) == 3.0f; }));
    EXPECT_EQ(drain(2, 1), std::vector<std::string>{"/1/fader1 3"});
    oscsend(port, "/1/fader1 s hello");
    // Waiting for the monitor's line proves that the datagram was received before the outlet is
    // checked for no change.
    EXPECT_EQ(drain(2, 1), std::vector<std::string>{"/1/fader1 \"hello\""});
    EXPECT_EQ(out1(1), 3.0f);
    // Accepted by the client as well, because its filter "/1/fader1" is contained in this address.
    oscsend(port, "/1/fader12 f 0.25");
    EXPECT_TRUE(wait_for([&] { return out1(1) == 0.25f; }));
    // An infinity would leave the outlet non-finite: it is ignored.
    const auto inf = Raw().str("/1/fader1").str(",f").f32(INFINITY).b;
    send_raw(port, inf.data(), inf.size());
    EXPECT_EQ(drain(2, 2).size(), 2u);  // the monitor saw it (after the /1/fader12 line)
    EXPECT_EQ(out1(1), 0.25f);

    // A message in a bundle in a bundle arrives once.
    const auto nested = Raw().bundle({Raw().bundle({Raw().str("/1/fader1").str(",f").f32(0.75f).b}).b}).b;
    send_raw(port, nested.data(), nested.size());
    EXPECT_TRUE(wait_for([&] { return out1(1) == 0.75f; }));
    EXPECT_EQ(drain(2, 1), std::vector<std::string>{"/1/fader1 0.7500"});
    EXPECT_TRUE(fetch(2).empty()) << "delivered once";

    // Listen off retires at the next sync; the outlet keeps its value.
    engine_set_param(1, OscClient::kListen, 0.0f);
    ASSERT_EQ(engine_osc_sync(1), 0);
    oscsend(port, "/1/fader1 i 5");
    // The monitor still holds the shared socket, so the message arrives there while the client
    // ignores it.
    EXPECT_EQ(drain(2, 1).size(), 1u);
    EXPECT_EQ(out1(1), 0.75f);

    EXPECT_EQ(engine_osc_sync(999), -1);
    // Module 1 is a Client, not a Monitor, so the call reports 0 lines and the null buffer is not
    // written.
    EXPECT_EQ(engine_get_osc_monitor_events(1, nullptr, 50), 0);
}

TEST_F(OscModules, MonitorLinesRingPruneAndTypes) {
    add_monitor(2, port);
    engine_set_param(2, OscMonitor::kArgTypes, 1.0f);
    oscsend(port, "/x fi 0.5 3");
    std::vector<std::string> got = drain(2, 1);
    EXPECT_EQ(got, std::vector<std::string>{"/x ,fi 0.5000 3"});

    engine_set_param(2, OscMonitor::kPrune, 1.0f);
    // The line was already fetched by the drain above, yet Prune still compares against it: the
    // last stored line is remembered after it has been read.
    oscsend(port, "/x fi 0.5 3");
    oscsend(port, "/x fi 0.5 3");
    oscsend(port, "/y i 1");
    // The repeats equal the last stored line: both are dropped.
    EXPECT_EQ(drain(2, 1), std::vector<std::string>{"/y ,i 1"});

    // An unknown type tag: delivered up to that tag.
    const auto odd = Raw().str("/odd").str(",fX").f32(1.5f).b;
    send_raw(port, odd.data(), odd.size());
    EXPECT_EQ(drain(2, 1), std::vector<std::string>{"/odd ,fX 1.5000 <X>"});

    // Timestamps: every line stored, each with its time prefix.
    engine_set_param(2, OscMonitor::kTimestamps, 1.0f);
    oscsend(port, "/t i 1");
    // Puts the two messages in different milliseconds, so their time prefixes differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    oscsend(port, "/t i 1");
    const std::vector<std::string> stamped = drain(2, 2);
    ASSERT_EQ(stamped.size(), 2u) << "stamped lines are stored even with Prune on";
    for (const auto& l : stamped) {
        EXPECT_EQ(l.size(), std::string("[hh:mm:ss.mmm] /t ,i 1").size()) << l;
        // "[hh:mm:ss.mmm]" takes 14 characters, so the rest of the line starts at index 14
        // whatever the time is.
        EXPECT_EQ(l.substr(14), " /t ,i 1") << l;
    }
}

// A string too long for the argument text is cut with the marker: the text's
// characters 252 to 254 become "...", not a string shortened and closed.
TEST_F(OscModules, MonitorCutsALongStringWithTheMarker) {
    add_monitor(2, port);
    std::string text;
    // The repeating alphabet contains no quotes, so a quote found later can come only from the
    // formatting.
    for (int i = 0; i < 400; ++i) text.push_back(static_cast<char>('a' + i % 26));
    oscsend(port, "/s s " + text);
    const std::vector<std::string> got = drain(2, 1);
    ASSERT_EQ(got.size(), 1u);
    // A space, the opening quote, 250 characters and three dots make 255. In the monitor line "/s"
    // comes first, so the cut at 255 leaves just one of the dots.
    const std::string args = " \"" + text.substr(0, 250) + "...";
    // The line is the address and that text, at most 255 characters.
    EXPECT_EQ(got[0], ("/s" + args).substr(0, 255));
    // The opening quote is at index 3, after "/s" and a space, so the search for a second one
    // begins at 4.
    EXPECT_EQ(got[0].find('"', 4), std::string::npos) << "no closing quote";

    // The argument text itself, through the decoder.
    const auto seen = decode(Raw().str("/s").str(",s").str(text).b);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, args);
    // A string that just fits keeps both quotes.
    const std::string fits(251, 'q');
    // The space, two quotes and 251 characters make 254, within the limit.
    const auto whole = decode(Raw().str("/s").str(",s").str(fits).b);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].args, " \"" + fits + "\"");
}

TEST(OscMonitorRing, KeepsTheNewest256AndClears) {
    OscMonitor m;
    // Of 300 messages the ring keeps 256, so the oldest 44, /m0 to /m43, are overwritten and /m44
    // is the first one fetched.
    for (int i = 0; i < 300; ++i) m.on_message(("/m" + std::to_string(i)).c_str(), "", "");
    std::vector<char> buf(300 * 256);
    const int n = m.fetch_messages(buf.data(), 300);
    ASSERT_EQ(n, 256);
    EXPECT_STREQ(buf.data(), "/m44");
    EXPECT_STREQ(buf.data() + 255 * 256, "/m299");
    m.on_message("/a", "", "");
    m.set_param(OscMonitor::kClear, 1.0f);
    EXPECT_EQ(m.fetch_messages(buf.data(), 300), 0);
    // A line is at most 255 characters.
    const std::string longaddr(400, 'z');
    m.on_message(longaddr.c_str(), "", "");
    ASSERT_EQ(m.fetch_messages(buf.data(), 1), 1);
    // 255 characters and the terminator fill a 256-byte slot exactly.
    EXPECT_EQ(std::strlen(buf.data()), 255u);
}

// The Server, heard by oscdump.

class OscServerTest : public OscNet {
protected:
    void SetUp() override {
        OscNet::SetUp();
        if (!have(kOscDump)) GTEST_SKIP() << "liblo-tools (oscdump) is not installed";
        // The input buffers must exist before block() writes to them.
        s.allocate_ports(16, 16);
        s.set_param(OscServer::kPort, static_cast<float>(port));
        s.osc_sync();
    }
    void block(float x, int frames = 64) {
        float* in = s.in(0, 0);
        for (int i = 0; i < frames; ++i) in[i] = x;
        s.process(frames, 48000.0f);
    }
    // A running total since the dump started, so tests compare it with earlier totals. The
    // settling pause gives late lines time to arrive.
    int sent(OscDump& d) {
        int n = 0;
        for (auto& l : d.settled())
            if (l.find("/dev/tovra/fader1") != std::string::npos) ++n;
        return n;
    }
    OscServer s;
};

TEST_F(OscServerTest, SteadyInputIsSentOnceAfterTransmit) {
    OscDump dump(port);
    ASSERT_TRUE(dump.ready());
    for (int b = 0; b < 4; ++b) block(0.0f);
    EXPECT_EQ(sent(dump), 0) << "Transmit is off";
    s.set_param(OscServer::kTransmit, 1.0f);
    for (int b = 0; b < 50; ++b) block(0.0f);
    EXPECT_EQ(sent(dump), 1) << "even 0.0 is announced once";
    // Transmit off and on again re-announces the unchanged value.
    s.set_param(OscServer::kTransmit, 0.0f);
    // No block is processed between off and on, yet the switch alone must be enough to announce
    // the value again.
    s.set_param(OscServer::kTransmit, 1.0f);
    for (int b = 0; b < 10; ++b) block(0.0f);
    EXPECT_EQ(sent(dump), 2);
    // Half the threshold. The ten blocks before it outlast the hold-off, so only the size of the
    // change keeps it from being sent.
    block(0.000005f);
    EXPECT_EQ(sent(dump), 2) << "a change below 0.00001 is not sent";
}

TEST_F(OscServerTest, RampIsHeldOffAndNonFiniteNeverSent) {
    OscDump dump(port);
    ASSERT_TRUE(dump.ready());
    s.set_param(OscServer::kTransmit, 1.0f);
    const int blocks = 40;
    // Steps of 0.01 are far above the send threshold, so the hold-off alone limits the rate. 240 /
    // 64 is 3.75, rounded up to 4 blocks: blocks 0, 4, 8 and so on to 36 send, ten in total.
    for (int b = 0; b < blocks; ++b) block(static_cast<float>(b) * 0.01f);
    // 240 samples of hold-off span four 64-frame blocks.
    EXPECT_EQ(sent(dump), blocks / 4);
    const int before = sent(dump);
    for (float bad : {NAN, INFINITY, -INFINITY})
        for (int b = 0; b < 8; ++b) block(bad);
    EXPECT_EQ(sent(dump), before);
    for (auto& l : dump.lines()) {
        EXPECT_EQ(l.find("nan"), std::string::npos) << l;
        EXPECT_EQ(l.find("inf"), std::string::npos) << l;
    }
}

TEST_F(OscServerTest, UnparseableTargetLogsOnceAndSendsNothing) {
    OscDump dump(port);
    ASSERT_TRUE(dump.ready());
    s.set_param_string(OscServer::kTargetIp, "localhost:x");
    s.osc_sync();
    // A second bad address, given at once, must not add a second log line.
    s.set_param_string(OscServer::kTargetIp, "300.1.1.1");
    s.osc_sync();
    EXPECT_EQ(log_count("OSC: server target IP '"), 1) << "one line per 5 s";
    s.set_param(OscServer::kTransmit, 1.0f);
    for (int b = 0; b < 10; ++b) block(0.5f);
    EXPECT_EQ(sent(dump), 0);
    // An empty Message field disables its inlet.
    s.set_param_string(OscServer::kTargetIp, "127.0.0.1");
    s.set_param_string(OscServer::kMessage1, "");
    s.osc_sync();
    for (int b = 0; b < 10; ++b) block(0.6f);
    EXPECT_EQ(sent(dump), 0);
    s.set_param_string(OscServer::kMessage1, "/dev/tovra/fader1");
    s.osc_sync();
    // One block suffices, because nothing has been sent yet that could still hold this value off.
    block(0.7f);
    EXPECT_EQ(sent(dump), 1);
}

}  // namespace
}  // namespace tovra
