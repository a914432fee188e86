/*
 * Finds, starts and stops the rtl_tcp child process and clears leftover ones that hold a port. A
 * port is traced to a process in two steps: the kernel's TCP tables give the socket inodes on it,
 * and the links in a process's /proc fd folder show whether it holds one of them. reap_rtl_tcp()
 * joins both with a check of user and process name before it sends a signal. The pid from
 * spawn_rtl_tcp() belongs to the caller, who passes it by reference to child_exited() or
 * kill_child(); both set it to -1 once the child is collected.
 */
#include "modules/radio/rtl_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_log.h"

extern char** environ;

namespace tovra {

namespace {

bool executable_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Picks the process and descriptor numbers out of /proc folders; an empty name, "." and ".." give
// false.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The port after the last ':' of a /proc/net/tcp address ("0100007F:04D2").
int address_port(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    // The port is hexadecimal: "04D2" gives 1234.
    return static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
}

// Calls f(local port, remote port, inode) for every socket line of
// /proc/net/tcp and /proc/net/tcp6.
template <class F>
void for_each_tcp_socket(F&& f) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            // Inode 0 marks entries no process holds any more, such as connections in TIME_WAIT.
            if (inode != 0) f(address_port(local), address_port(remote), inode);
        }
    }
}

// Gives an empty string when the process has gone, which then matches no name.
std::string proc_comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::vector<std::string> rtl_tcp_folders() {
    std::vector<std::string> folders;
    Dl_info info{};
    // Looks up which loaded file contains this function's address, so the folder is found wherever
    // the library was installed.
    if (::dladdr(reinterpret_cast<void*>(&find_rtl_tcp), &info) && info.dli_fname) {
        const std::string library = info.dli_fname;
        const size_t slash = library.rfind('/');
        // Only a shared library counts: linked into a program, the name is the program's.
        if (slash != std::string::npos && library.find(".so") != std::string::npos)
            folders.push_back(library.substr(0, slash));
    }
    folders.emplace_back("/usr/bin");
    return folders;
}

std::string find_rtl_tcp(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        // An empty folder would otherwise turn into "/rtl_tcp" in the root folder.
        if (folder.empty()) continue;
        const std::string candidate = folder + "/rtl_tcp";
        if (executable_file(candidate)) return candidate;
    }
    return {};
}

bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // With this option, old connections in TIME_WAIT do not block the bind, while a listening
    // socket on the port still does.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // The probe socket is closed again, so the answer holds only for this moment; another process
    // may take the port before it is used.
    return bound;
}

std::vector<unsigned long> sockets_on_port(int port) {
    std::vector<unsigned long> inodes;
    for_each_tcp_socket([&](int local, int, unsigned long inode) {
        if (local == port) inodes.push_back(inode);
    });
    return inodes;
}

unsigned long server_socket_of(int port, int client_port) {
    unsigned long found = 0;
    for_each_tcp_socket([&](int local, int remote, unsigned long inode) {
        // Both ends of a loopback connection have a line. For port 1234 and client port 40000
        // these are 1234 to 40000 and 40000 to 1234, and only the first is the server's. A
        // listening socket has remote port 0 and does not match.
        if (local == port && remote == client_port) found = inode;
    });
    return found;
}

bool process_holds_socket(pid_t pid, const std::vector<unsigned long>& inodes) {
    if (pid <= 0 || inodes.empty()) return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // Also the result when the process has ended or its descriptors may not be read, so false does
    // not prove that it holds none.
    if (!d) return false;
    bool held = false;
    while (dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        char target[64];
        // readlink() adds no terminator, so one byte is kept free for the one set below.
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        // Only sockets have this form of link, such as "socket:[48213]"; files and pipes are
        // skipped.
        if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
        for (unsigned long want : inodes)
            if (inode == want) held = true;
        if (held) break;
    }
    ::closedir(d);
    return held;
}

bool is_users_rtl_tcp(pid_t pid) {
    struct stat st{};
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    return st.st_uid == ::getuid() && proc_comm(pid) == "rtl_tcp";
}

// Signals without waiting for the exit, so the port may still be taken for a moment after the
// return.
int reap_rtl_tcp(int port) {
    const std::vector<unsigned long> inodes = sockets_on_port(port);
    if (inodes.empty()) return 0;
    int signalled = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid < 1 || pid == self || !is_users_rtl_tcp(pid) || !process_holds_socket(pid, inodes)) continue;
        // The descriptor pins the process: checked again through it, the
        // signal cannot reach a process that took over a recycled id.
        const int pidfd = pidfd_open(pid);
        // No descriptor means no signal; there is no fallback to the bare process id.
        if (pidfd < 0) continue;
        if (is_users_rtl_tcp(pid)) {
            log_line(1, "[RTL-SDR] killing orphaned rtl_tcp (pid %ld) on port %d", static_cast<long>(pid), port);
            if (pidfd_send_signal(pidfd, SIGKILL) == 0) ++signalled;
        }
        ::close(pidfd);
    }
    ::closedir(d);
    return signalled;
}

pid_t spawn_rtl_tcp(const std::string& path, int device) {
    // argv points into this string and into path, so both must live until posix_spawn() returns.
    const std::string device_text = std::to_string(device);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-a"), const_cast<char*>("127.0.0.1"),
                    const_cast<char*>("-d"), const_cast<char*>(device_text.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Closes everything from 3 up, so the child cannot keep this process's sockets or files open.
    // Descriptors 1 and 2 stay shared, and the child's output goes where this process's does.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals would pass to the child through exec. An empty mask and default
    // actions let the SIGTERM of kill_child() take effect; without the flags below, both settings
    // would be ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool child_exited(pid_t& pid) {
    if (pid <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid() gives 0 while the child runs. ECHILD means there is no such child left to collect,
    // which counts as exited. Setting pid to -1 keeps later calls from signalling a reused id.
    if (r == pid || (r < 0 && errno == ECHILD)) {
        pid = -1;
        return true;
    }
    return false;
}

void kill_child(pid_t& pid) {
    // Must come before kill(), where 0 or -1 would address a whole group of processes instead of
    // one.
    if (pid <= 0) {
        pid = -1;
        return;
    }
    ::kill(pid, SIGTERM);
    // Gives the child about a second to close down by itself, and returns as soon as it has.
    for (int i = 0; i < 20; ++i) {
        if (child_exited(pid)) return;
        sleep_ms(50);
    }
    if (child_exited(pid)) return;
    sleep_ms(50);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the killed child is collected, so no zombie remains; a wait interrupted by a
    // signal is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace tovra
