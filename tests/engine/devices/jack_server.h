// Starts a private JACK server (dummy driver) for one test or benchmark
// process and stops it again. Clients of this process reach it through
// JACK_DEFAULT_SERVER, so parallel runs do not meet.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <RtAudio.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tovra::test {

// Runs jackd as a child process, reports it ready once an RtAudio JACK client sees a device, and
// ends it with a signal. The state is pid_: positive while there is a child to reap, -1 otherwise.
// start() also sets the environment that picks the server, so it must come before any JACK client
// is opened.
class JackServer {
public:
    ~JackServer() { stop(); }

    // False (with the reason) when jackd cannot be started here.
    bool start(std::string& why, int rate = 48000, int period = 256) {
        name_ = "tovra_io_" + std::to_string(::getpid());
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // Built before the fork, so the child only passes existing pointers to execlp and
        // allocates nothing.
        const std::string r = std::to_string(rate);
        const std::string p = std::to_string(period);
        pid_ = ::fork();
        if (pid_ < 0) {
            why = "fork failed";
            return false;
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server outlives a crashed test
            // If the parent died before prctl took effect, no death signal would come; a parent of
            // 1 reveals that.
            if (::getppid() == 1) ::_exit(127);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execlp("jackd", "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // Catches a child that has already ended, such as exit code 127 when jackd is not
            // installed, without waiting out the 10 seconds.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why = "jackd exited at start";
                return false;
            }
            if (server_answers()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        why = "jackd did not answer";
        stop();
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Allows 100 × 20 ms, about 2 seconds, for a clean exit before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    bool running() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    static bool server_answers() {
        try {
            RtAudio probe(RtAudio::UNIX_JACK);
            probe.showWarnings(false);
            return probe.getDeviceCount() > 0;
        } catch (...) {
            return false;
        }
    }

    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace tovra::test
