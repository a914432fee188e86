// A stand-in for rtl_tcp, built as a program named rtl_tcp. It serves
// 127.0.0.1:1234 like the real one: the "RTL0" header with 8 more bytes,
// then I/Q bytes, which it streams from iq.bin beside itself (zeros without
// one). It appends to fake_log.txt beside itself its process id, its
// arguments, the descriptors it was started with and every 5-byte command.
// fake_mode beside itself selects a behaviour: "stream" (the default),
// "close" (closes the connection soon after the header) or "delegate" (a
// forked process serves the port; this one only waits).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

std::string g_dir;
int g_log = -1;

void log_line(const std::string& line) {
    const std::string text = line + "\n";
    if (g_log >= 0) (void)!::write(g_log, text.data(), text.size());
}

std::string read_word(const std::string& path, const std::string& fallback) {
    std::ifstream in(path);
    std::string word;
    return (in >> word) ? word : fallback;
}

void serve(const std::string& mode) {
    const int listener = bind_rtl_tcp_port();
    if (listener < 0 || ::listen(listener, 1) != 0) {
        log_line("bind failed");
        std::exit(1);
    }
    log_line("listening");
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) std::exit(1);
    const char header[12] = {'R', 'T', 'L', '0', 0, 0, 0, 5, 0, 0, 0, 29};
    ::send(conn, header, sizeof header, MSG_NOSIGNAL);
    std::ifstream in(g_dir + "/iq.bin", std::ios::binary);
    std::vector<char> iq((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (iq.size() < 2) iq.assign(16384, static_cast<char>(128));
    size_t at = 0;
    unsigned char command[5];
    size_t have = 0;
    int chunks = 0;
    for (;;) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 4) > 0) {
            const ssize_t n = ::recv(conn, command + have, sizeof command - have, 0);
            if (n <= 0) std::exit(0);
            have += static_cast<size_t>(n);
            if (have == sizeof command) {
                char line[32];
                std::snprintf(line, sizeof line, "cmd %02x %02x %02x %02x %02x", command[0], command[1], command[2],
                              command[3], command[4]);
                log_line(line);
                have = 0;
            }
        }
        const size_t n = std::min<size_t>(16384, iq.size() - at);
        if (::send(conn, iq.data() + at, n, MSG_NOSIGNAL) < 0) std::exit(0);
        at = (at + n) % iq.size();
        if (mode == "close" && ++chunks == 20) {
            ::close(conn);
            log_line("closed");
            for (;;) ::pause();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    g_dir = self;
    g_dir = g_dir.substr(0, g_dir.rfind('/'));
    std::string fds = "fds";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds += std::string(" ") + e->d_name;
        ::closedir(d);
    }
    g_log = ::open((g_dir + "/fake_log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log_line("pid " + std::to_string(::getpid()));
    std::string args = "argv";
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    log_line(args);
    log_line(fds);
    const std::string mode = read_word(g_dir + "/fake_mode", "stream");
    if (mode == "delegate") {
        const pid_t server = ::fork();
        if (server == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            log_line("server pid " + std::to_string(::getpid()));
            serve(mode);
        }
        for (;;) ::pause();
    }
    serve(mode);
}
