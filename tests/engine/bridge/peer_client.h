// Starts the bridge peer (the plug-in's side of the protocol), or another
// program of the same line protocol, as a child process and talks to it one
// command line at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a child program with pipes on its standard input and output and its error output in a file
// of its own. `PeerProcess::send` writes one line, collects bytes in `pending_` until a full line
// is there and splits it into a `PeerReply`. Commands go strictly one after the other, since
// replies carry nothing to match them to a command. Destroying the process object ends the child,
// waits for it and removes the error file.
extern char** environ;

namespace tovra::test {

// The environment variable wins over the path built in at compile time; without either, the path
// is worked out from the running program's own place.
inline std::string bridge_peer_path() {
    if (const char* env = std::getenv("TOVRA_BRIDGE_PEER")) return env;
#ifdef TOVRA_BRIDGE_PEER
    return TOVRA_BRIDGE_PEER;
#else
    // Benchmarks: build/bench/<program> -> build/tests/engine/bridge/bridge_peer
    char self[PATH_MAX] = {};
    // readlink writes no terminating zero, so the length it returns marks the end; a failure
    // leaves the path empty.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../tests/engine/bridge/bridge_peer";
#endif
}

// A fresh private folder to serve as $XDG_RUNTIME_DIR.
inline std::string make_runtime_dir(const char* tag) {
    std::string templ = std::string("/tmp/tovra_") + tag + "_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    ::chmod(buf.data(), 0700);
    return buf.data();
}

// One reply line: "ok key=value key=value ..." (bare words are kept in order).
struct PeerReply {
    bool ok = false;
    std::string line;
    std::map<std::string, std::string> kv;
    std::vector<std::string> words;

    bool has(const std::string& k) const { return kv.count(k) != 0; }
    std::string str(const std::string& k) const {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    }
    // A missing key gives -1, which looks the same as a real -1; ask `has` where that matters. A
    // value that is no number throws.
    double num(const std::string& k) const { return has(k) ? std::stod(str(k)) : -1.0; }
    // "a,b" of a counters pair, or a list of samples ("-" is empty).
    std::vector<double> list(const std::string& k) const {
        std::vector<double> out;
        const std::string v = str(k);
        // A missing key and the "-" of an empty list both give no samples.
        if (v.empty() || v == "-") return out;
        std::stringstream ss(v);
        std::string item;
        while (std::getline(ss, item, ',')) out.push_back(std::stod(item));
        return out;
    }
};

// Owns the child, the two pipe ends and the error file. It can't be copied, since two destructors
// would close and wait for the same things.
class PeerProcess {
public:
    // An empty runtime_dir starts the peer without XDG_RUNTIME_DIR.
    explicit PeerProcess(const std::string& runtime_dir) : PeerProcess(runtime_dir, bridge_peer_path()) {}

    // `program` runs with XDG_RUNTIME_DIR set to runtime_dir (unset when empty).
    PeerProcess(const std::string& runtime_dir, const std::string& program)
        : stderr_path_("/tmp/tovra_peer_stderr_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) +
                       ".txt") {
        // Index 0 of a pipe is the end to read from, 1 the end to write to; the child gets
        // to_child[0] as input and from_child[1] as output.
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If the child kept the write end of its own input, it would never see that input close.
        posix_spawn_file_actions_addclose(&fa, to_child[1]);
        posix_spawn_file_actions_addclose(&fa, from_child[0]);

        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env_store.emplace_back(*e);
        if (!runtime_dir.empty()) env_store.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
        std::vector<char*> envp;
        // Only after `env_store` is complete: a string added later could move the others and leave
        // these pointers dangling.
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        // posix_spawn returns its error number instead of setting errno, so rc alone tells
        // failure.
        const int rc = ::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // With the child's ends closed on this side, a child that exits shows up in `send` as end
        // of input instead of a timeout.
        write_fd_ = to_child[1];
        read_fd_ = from_child[0];
        if (rc != 0) throw std::runtime_error("cannot start " + path);
    }

    // "quit" and the closed pipe each end the bridge peer's loop, so the wait comes after both.
    // The wait has no time limit: a program that ignores both would hold up the test here.
    ~PeerProcess() {
        if (write_fd_ >= 0) {
            const char quit[] = "quit\n";
            (void)!::write(write_fd_, quit, sizeof quit - 1);
            ::close(write_fd_);
        }
        if (read_fd_ >= 0) ::close(read_fd_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::unlink(stderr_path_.c_str());
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Sends one command and waits (at most timeout_ms) for its reply.
    PeerReply send(const std::string& command, int timeout_ms = 20000) {
        // The command itself must hold no newline, or the peer would answer twice and the next
        // `send` would get the wrong reply.
        const std::string line = command + "\n";
        if (::write(write_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("peer write failed");
        std::string text;
        for (;;) {
            // Looked through before reading, because one read may bring more than a line; the rest
            // stays for the next call.
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                text = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                break;
            }
            pollfd pfd{read_fd_, POLLIN, 0};
            // 0 means the time ran out and a negative result an error; both throw.
            if (::poll(&pfd, 1, timeout_ms) <= 0) throw std::runtime_error("peer did not answer: " + command);
            char buf[65536];
            const ssize_t n = ::read(read_fd_, buf, sizeof buf);
            // 0 bytes after a successful poll means the peer closed its output, usually by ending.
            if (n <= 0) throw std::runtime_error("peer closed: " + command);
            pending_.append(buf, static_cast<size_t>(n));
        }
        PeerReply r;
        r.line = text;
        std::stringstream ss(text);
        std::string word;
        ss >> word;
        r.ok = word == "ok";
        while (ss >> word) {
            const size_t eq = word.find('=');
            // Split at the first "=", so a value may hold more of them; a key sent twice keeps the
            // last value.
            if (eq == std::string::npos) r.words.push_back(word);
            else r.kv[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return r;
    }

    // Reads the file afresh each time, so it can be called while the peer runs and gives what was
    // written so far.
    std::string stderr_text() const {
        std::ifstream f(stderr_path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    static int& counter() {
        // Together with the process id this gives each peer its own error file, also when one test
        // runs two peers or several test programs run at once.
        static int n = 0;
        return n;
    }
    pid_t pid_ = -1;
    int write_fd_ = -1;
    int read_fd_ = -1;
    std::string pending_;
    std::string stderr_path_;
};

}  // namespace tovra::test
