// The radio's worker against the stand-in rtl_tcp: arguments, commands,
// reaping, the port checks and the ways a connection ends. The engine is a
// copy of the library in a temporary folder, next to the stand-in.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "tests/support/engine/wait.h"

extern char** environ;

namespace {

using tovra::test::wait_for;

namespace fs = std::filesystem;

// The exports of the copied library, looked up by name. dlsym carries no type, so a signature here
// must match the library's C function, or the call passes wrong arguments without a compile error.
struct Engine {
    void (*set_logger)(void (*)(const char*, int));
    void (*begin)();
    void (*add)(int, int);
    void (*published)();
    void (*clear_all)();
    void (*param)(int, int, float);
    void (*panic)();
    int (*set_power)(int, int);
    int (*powered)(int);
    int (*connected)(int);
};

struct LogEntry {
    std::string text;
    int level;
};

// Guards g_messages, which the logger fills while the radio's worker runs and the test thread
// searches and clears.
std::mutex g_log_mutex;
std::vector<LogEntry> g_messages;

// A null text is kept as an empty string, because building a std::string from null is undefined.
void collect(const char* text, int level) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_messages.push_back({text ? text : "", level});
}

// Probes by binding and closing again at once, so a true result holds no port. The bind uses
// address reuse, so connections left in TIME_WAIT do not count as busy.
bool port_free() {
    const int fd = bind_rtl_tcp_port();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

class RadioProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the folder's real name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tovra_radio_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The library is copied beside a program named rtl_tcp, since the first test expects the
        // engine to start dir_ + "/rtl_tcp".
        fs::copy_file(TOVRA_ENGINE_PATH, dir_ + "/libtovra_engine.so");
        fs::copy_file(TOVRA_FAKE_RTL_TCP, dir_ + "/rtl_tcp");
        ::chmod((dir_ + "/rtl_tcp").c_str(), 0755);
        // RTLD_NOW resolves all function references here, so a missing one fails the load and not
        // a later call. RTLD_LOCAL keeps the copy's symbols out of the lookup for other libraries.
        handle_ = ::dlopen((dir_ + "/libtovra_engine.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        bind(e_.set_logger, "engine_set_logger");
        bind(e_.begin, "engine_begin_graph_update");
        bind(e_.add, "engine_add_node");
        bind(e_.published, "engine_mark_graph_published");
        bind(e_.clear_all, "engine_clear_all_nodes");
        bind(e_.param, "engine_set_param");
        bind(e_.panic, "engine_panic");
        bind(e_.set_power, "engine_rtl_set_power");
        bind(e_.powered, "engine_rtl_get_powered");
        bind(e_.connected, "engine_rtl_get_connected");
        e_.set_logger(&collect);
    }
    static void TearDownTestSuite() {
        // The pointer is still null when the suite's setup stopped before the binding. Otherwise
        // the logger is detached, as the library stays loaded after the tests.
        if (e_.set_logger) e_.set_logger(nullptr);
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    template <class F>
    static void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(::dlsym(handle_, name));
        ASSERT_NE(f, nullptr) << name;
    }

    void SetUp() override {
        ASSERT_TRUE(wait_for(port_free, 3000)) << "port 1234 is busy";
        std::error_code ignored;
        // The log and the mode file live in the suite's shared folder. Without this reset, command
        // counts, pids and a mode such as "close" would carry over into the next test.
        fs::remove(dir_ + "/fake_log.txt", ignored);
        set_mode("stream");
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // message_level returns the first match, so an old message would answer for a new one.
        g_messages.clear();
    }
    void TearDown() override {
        // Power goes off before the nodes are cleared, while their ids still name radios. A radio
        // the test has already switched off is simply switched off again.
        for (int id : radios_) e_.set_power(id, 0);
        e_.clear_all();
        radios_.clear();
        EXPECT_TRUE(wait_for(port_free, 3000));
    }

    void set_mode(const std::string& mode) { std::ofstream(dir_ + "/fake_mode") << mode << "\n"; }
    // Adds the radios (node type 901) in one graph update and remembers their ids for TearDown.
    void add_radios(std::initializer_list<int> ids) {
        e_.begin();
        for (int id : ids) {
            e_.add(id, 901);
            radios_.push_back(id);
        }
        e_.published();
    }
    // Uses EXPECT because ASSERT needs a function that returns void. A result of 0 from set_power
    // means the request was accepted; the connection comes later and is polled for.
    bool power_and_connect(int id, int ms = 3000) {
        EXPECT_EQ(e_.set_power(id, 1), 0);
        return wait_for([&] { return e_.connected(id) == 1; }, ms);
    }

    // The stand-in's log, line by line, and the lines that start with a prefix.
    static std::vector<std::string> fake_log(const std::string& prefix = "") {
        // The file is opened afresh on each call, so a polling test sees new lines. A file that
        // does not exist yet gives an empty list.
        std::ifstream in(dir_ + "/fake_log.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        return lines;
    }
    static size_t command_count() { return fake_log("cmd ").size(); }
    // Compares whole lines, unlike message_level, which looks for a part of the text.
    static bool fake_logged(const std::string& line) {
        for (const std::string& l : fake_log())
            if (l == line) return true;
        return false;
    }
    static pid_t fake_pid() {
        const std::vector<std::string> p = fake_log("pid ");
        // Skips the four characters of "pid ". The first entry is taken, and -1 stands for no
        // process started.
        return p.empty() ? -1 : static_cast<pid_t>(std::atoi(p[0].c_str() + 4));
    }
    // The level of the first engine message containing text, -1 when none.
    static int message_level(const std::string& text) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // Tests use the -1 result to show that a message was not logged.
        for (const LogEntry& m : g_messages)
            if (m.text.find(text) != std::string::npos) return m.level;
        return -1;
    }
    // Signal 0 checks that the process exists without disturbing it. An ended child that nobody
    // has waited for still exists, so false for a child also shows that it was reaped. The pid > 0
    // guard keeps -1 from addressing every process.
    static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    static std::string dir_;
    static void* handle_;
    static Engine e_;
    std::vector<int> radios_;
};

std::string RadioProcess::dir_;
void* RadioProcess::handle_ = nullptr;
Engine RadioProcess::e_{};

TEST_F(RadioProcess, StartsTheStandInAndSendsTheStartAndChangeCommands) {
    add_radios({1});
    e_.param(1, 2, 2.0f);  // Device: SDR 3
    ASSERT_TRUE(power_and_connect(1));
    EXPECT_EQ(e_.powered(1), 1);
    EXPECT_EQ(message_level("[RTL-SDR] worker entry: dev=2 path=" + dir_ + "/rtl_tcp"), 0);
    EXPECT_TRUE(fake_logged("argv -a 127.0.0.1 -d 2"));
    EXPECT_TRUE(fake_logged("fds 0 1 2"));  // no descriptor of the engine reaches the child
    // Connected once the start batch is sent; the stand-in logs it soon after.
    ASSERT_TRUE(wait_for([] { return command_count() >= 8; }, 3000));
    // A command is one code byte and a 32-bit value, high byte first: 00 1f 40 00 is 2048000, the
    // sample rate, and 00 98 96 80 is 10000000 Hz.
    const std::vector<std::string> start = fake_log("cmd ");
    ASSERT_EQ(start.size(), 8u);
    EXPECT_EQ(start[0], "cmd 02 00 1f 40 00");
    EXPECT_EQ(start[1], "cmd 05 00 00 00 00");
    EXPECT_EQ(start[2], "cmd 01 00 98 96 80");
    EXPECT_EQ(start[3], "cmd 03 00 00 00 01");

    // Squelch and mode are the demodulator's: nothing goes to rtl_tcp.
    e_.param(1, 10, -40.0f);
    e_.param(1, 9, 0.0f);
    // There is no event to wait for when nothing should be sent, so the test gives the worker time
    // to send something wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(command_count(), start.size());

    // A frequency (the first change sends every setting once) ...
    e_.param(1, 7, 100300000.0f);
    ASSERT_TRUE(wait_for([] { return fake_logged("cmd 01 05 fa 74 e0"); }, 2000));
    // The frequency need not be the last of the seven commands, so their number is awaited
    // separately: 8 at the start and 7 more make 15.
    EXPECT_TRUE(wait_for([&] { return command_count() == start.size() + 7; }, 2000)) << command_count();
    const size_t after_first = command_count();
    // ... then only what changed.
    e_.param(1, 7, 101000000.0f);
    ASSERT_TRUE(wait_for([] { return fake_logged("cmd 01 06 05 23 40"); }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(command_count(), after_first + 1);
    // With the tuner's AGC on, the gain is not sent.
    e_.param(1, 4, 1.0f);
    ASSERT_TRUE(wait_for([] { return fake_logged("cmd 03 00 00 00 00"); }, 2000));
    const size_t with_agc = command_count();
    // The count goes from 15 to 16 with the second frequency and to 17 with the AGC switch.
    EXPECT_EQ(with_agc, after_first + 2);
    e_.param(1, 3, 0.9f);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(command_count(), with_agc);

    const pid_t child = fake_pid();
    EXPECT_TRUE(alive(child));
    // Power-off is checked without polling: when the call returns, the child must already be gone.
    EXPECT_EQ(e_.set_power(1, 0), 0);
    EXPECT_EQ(e_.powered(1), 0);
    EXPECT_EQ(e_.connected(1), 0);
    EXPECT_FALSE(alive(child));  // stopped and waited for
}

TEST_F(RadioProcess, ClosedConnectionSwitchesTheRadioOff) {
    set_mode("close");
    add_radios({1});
    // power_and_connect is not used, as the connection may open and close between two polls.
    EXPECT_EQ(e_.set_power(1, 1), 0);
    ASSERT_TRUE(wait_for([] { return fake_logged("closed"); }, 3000));
    EXPECT_TRUE(wait_for([&] { return e_.powered(1) == 0 && e_.connected(1) == 0; }, 3000));
    EXPECT_TRUE(wait_for([] { return message_level("[RTL-SDR] worker stopped, rtl_tcp terminated") == 0; }, 3000));
    EXPECT_TRUE(wait_for([] { return !alive(fake_pid()); }, 3000));
}

TEST_F(RadioProcess, PanicSwitchesTheRadioOff) {
    add_radios({1});
    ASSERT_TRUE(power_and_connect(1));
    const pid_t child = fake_pid();
    e_.panic();
    // Panic clears the powered state at once, while the worker and its child end in their own time
    // and are polled for.
    EXPECT_EQ(e_.powered(1), 0);
    EXPECT_TRUE(wait_for([] { return message_level("worker stopped") == 0; }, 3000));
    EXPECT_TRUE(wait_for([&] { return !alive(child); }, 3000));
    EXPECT_EQ(e_.connected(1), 0);
    // It can be switched on again.
    ASSERT_TRUE(power_and_connect(1));
}

TEST_F(RadioProcess, SecondRadioLeavesTheFirstOneStreaming) {
    add_radios({1, 2});
    ASSERT_TRUE(power_and_connect(1));
    // The call accepts the request, and the refusal shows afterwards as powered falling back to 0.
    // The single pid line below proves that no second program was started.
    EXPECT_EQ(e_.set_power(2, 1), 0);
    EXPECT_TRUE(wait_for([&] { return e_.powered(2) == 0; }, 2000));
    EXPECT_EQ(message_level("[RTL-SDR] port 1234 is in use by another radio module"), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(e_.connected(1), 1);
    EXPECT_EQ(fake_log("pid ").size(), 1u);
}

TEST_F(RadioProcess, ListenerThatIsNotTheChildsIsRefused) {
    set_mode("delegate");
    add_radios({1});
    EXPECT_EQ(e_.set_power(1, 1), 0);
    EXPECT_TRUE(wait_for([&] { return e_.powered(1) == 0; }, 5000));
    EXPECT_EQ(message_level("[RTL-SDR] port 1234 is held by another program"), 2);
    EXPECT_EQ(e_.connected(1), 0);
    // The radio must not have reported a connection to the foreign listener, not even briefly.
    EXPECT_EQ(message_level("connected, streaming IQ"), -1);
}

TEST_F(RadioProcess, OrphanedRtlTcpIsReaped) {
    const std::string path = dir_ + "/rtl_tcp";
    // The argument list must end with a null pointer. The casts only satisfy the C signature, as
    // posix_spawn does not change the strings.
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-a"), const_cast<char*>("127.0.0.1"),
                    const_cast<char*>("-d"), const_cast<char*>("0"), nullptr};
    pid_t orphan = -1;
    ASSERT_EQ(posix_spawn(&orphan, path.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(wait_for([] { return fake_logged("listening"); }, 3000));
    add_radios({1});
    // Allows more time than usual, because the reaping comes before the start.
    ASSERT_TRUE(power_and_connect(1, 9000));
    EXPECT_EQ(message_level("[RTL-SDR] port held by an orphaned rtl_tcp; reaping it"), 1);
    EXPECT_EQ(message_level("[RTL-SDR] killing orphaned rtl_tcp (pid " + std::to_string(orphan) + ") on port 1234"), 1);
    int status = 0;
    // The test is the real parent of this process, so it collects the exit status itself.
    ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(fake_log("pid ").size(), 2u);  // the orphan, then the radio's own
}

TEST_F(RadioProcess, PortHeldByAnotherProgramIsLeftAlone) {
    const int holder = bind_rtl_tcp_port();
    ASSERT_GE(holder, 0);
    // On Linux, sockets with address reuse can share a bound port until one of them listens, so
    // the listen call is what makes the port taken.
    ASSERT_EQ(::listen(holder, 1), 0);
    add_radios({1});
    EXPECT_EQ(e_.set_power(1, 1), 0);
    // The holder is the test process itself, so a radio that killed whoever owns the port would
    // end the test run.
    EXPECT_TRUE(wait_for([&] { return e_.powered(1) == 0; }, 12000));
    EXPECT_EQ(message_level("[RTL-SDR] port 1234 still in use after reap; aborting power-on"), 3);
    EXPECT_EQ(message_level("killing orphaned"), -1);
    EXPECT_TRUE(fake_log("pid ").empty());  // never started
    ::close(holder);
}

}  // namespace
