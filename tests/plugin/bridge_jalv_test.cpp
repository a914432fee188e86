// The bundle in a real host: jalv runs it under a private dummy JACK server
// while the engine driver plays the patch, jack_capture records the plug-in's
// outputs and sox finds the engine's 440 Hz sine in the recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/peer_client.h"

extern char** environ;

namespace {

// A child process with extra environment; stdin is a pipe kept open (jalv
// reads commands from it) and its output goes to a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
        int in[2];
        // Without a pipe nothing is spawned: pid_ stays -1, and started() reports the failure.
        if (::pipe(in) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // File actions run in the child in the order they are added, so descriptor 1 must be
        // opened on the log before it is duplicated onto 2.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // The child must not keep its own copy of the write end; otherwise its standard input
        // would never reach end of file when stop() closes the parent's end.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
        env_store.insert(env_store.end(), env.begin(), env.end());
        std::vector<char*> envp, argv;
        // The pointers refer into the strings of env_store, so that vector must not grow from here
        // until the spawn has returned. The same holds for the argument copy below, made because
        // argv needs writable characters.
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        // The spawn returns an error number and may leave pid_ unspecified on failure, so it is
        // set back to -1, the value the other methods take as "no child".
        if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~Child() { stop(); }
    bool started() const { return pid_ > 0; }
    bool running() {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Blocks without a time limit and returns the raw wait status, to be read with WIFEXITED and
    // WEXITSTATUS. Without a child it returns 0, which looks like a clean exit, so check started()
    // first. Clearing pid_ keeps stop() from signalling a process that is already reaped.
    int wait_exit() {
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // Closes the child's input, asks it to end with SIGTERM and polls 100 times at 20 ms, about
    // two seconds, before killing it. Both fields are reset, so a second call, such as the
    // destructor's after an explicit stop, does nothing.
    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

std::string run_output(const std::string& command) {
    // Only standard output is collected; a command that wants its error text returned must add
    // 2>&1. If the shell cannot be started the result is empty.
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

bool wait_until(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(BridgeJalv, JalvPlaysTheEngineSineUnderJack) {
    const std::string dir = tovra::test::make_runtime_dir("plugin_jalv");
    // The process id in the name keeps test runs at the same time on separate servers.
    const std::string server = "sorvanta_jalv_" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // LV2_PATH names directories that contain bundles, hence the parent of the bundle directory.
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir, "XDG_STATE_HOME=" + dir + "/state",
                                          std::string("LV2_PATH=") + SORVANTA_BUNDLE_DIR + "/.."};
    {
        // Locals are destroyed in reverse order, so declaring the server first keeps it running
        // until its clients have stopped. The enclosing block ends all of them before the
        // directory is removed.
        Child jackd({"jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"}, env, dir + "/jackd.log");
        ASSERT_TRUE(jackd.started());
        ASSERT_TRUE(wait_until([&] { return run_output("jack_lsp 2>/dev/null").find("system:") != std::string::npos; },
                               10000))
            << "jackd did not start";
        tovra::test::PeerProcess driver(dir, SORVANTA_ENGINE_DRIVER);
        ASSERT_TRUE(driver.send("start").ok);
        Child jalv({"jalv", "-n", "sbridge", "-x", "urn:tovralorvi:SorvantaBridge"}, env, dir + "/jalv.log");
        ASSERT_TRUE(wait_until([&] { return run_output("jack_lsp 2>/dev/null").find("sbridge:out_r") != std::string::npos; },
                               10000))
            << "jalv did not register its ports";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string wav = dir + "/capture.wav";
        Child capture({"jack_capture", "-s", "-dm", "-ns", "-d", "2", "-p", "sbridge:out_l", "-p", "sbridge:out_r", wav},
                      env, dir + "/capture.log");
        ASSERT_TRUE(capture.started());
        const int status = capture.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Two seconds at 48000 / 256 = 187.5 blocks per second make 375 blocks; 300 leaves some
        // slack.
        EXPECT_GE(std::stod(driver.send("state").str("served")), 300.0);

        // sox: the level, and the strongest frequency of half a second.
        const std::string stat = run_output("sox '" + wav + "' -n remix 1 stat 2>&1");
        const size_t rms_at = stat.find("RMS     amplitude:");
        ASSERT_NE(rms_at, std::string::npos) << stat;
        // The searched label is 18 characters long, so the number begins after it; stod skips the
        // spaces between.
        EXPECT_GT(std::stod(stat.substr(rms_at + 18)), 0.03) << stat;
        const std::string spectrum = run_output("sox '" + wav + "' -n remix 1 trim 0.5 0.5 stat -freq 2>&1");
        // Its bins are 11.7 Hz apart and 440 Hz falls between two: the peak is the magnitude-weighted
        // centre of the strongest bin and its neighbours.
        std::vector<std::pair<double, double>> bins;
        double hz = 0.0, mag = 0.0;
        for (size_t pos = 0; pos < spectrum.size();) {
            const size_t end = spectrum.find('\n', pos);
            const std::string line = spectrum.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            // Lines of the summary that do not begin with two numbers are passed over, and the 20
            // Hz floor keeps a constant offset from winning as the peak.
            if (std::sscanf(line.c_str(), "%lf %lf", &hz, &mag) == 2 && hz > 20.0) bins.emplace_back(hz, mag);
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        ASSERT_GE(bins.size(), 3u) << spectrum;
        size_t top = 0;
        for (size_t i = 1; i < bins.size(); ++i)
            if (bins[i].second > bins[top].second) top = i;
        double weighted = 0.0, total = 0.0;
        // The range is clamped at both ends of the list. Bins at 421.9, 433.6 and 445.3 Hz with
        // magnitudes 0, 1 and 1 give 878.9 / 2, about 439.5 Hz.
        for (size_t i = top == 0 ? 0 : top - 1; i <= std::min(top + 1, bins.size() - 1); ++i) {
            weighted += bins[i].first * bins[i].second;
            total += bins[i].second;
        }
        const double best_hz = weighted / total;
        EXPECT_NEAR(best_hz, 440.0, 6.0);
        jalv.stop();
    }
    // A failed ASSERT returns before this line, so the logs and the recording then stay for
    // inspection.
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
