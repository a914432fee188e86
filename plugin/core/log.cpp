/*
 * Formats one line per call and appends it to a per-user file that is opened on the first call.
 * That single attempt counts for the whole process: if it fails, the descriptor stays -1 and later
 * calls return without writing. One mutex covers the opening, the formatting and the write, so
 * lines from different threads of the process do not mix.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace sorvanta {

namespace {

std::mutex g_log_mutex;
bool g_log_tried = false;
int g_log_fd = -1;

// Creates the missing folders of an absolute path, each private (0700).
bool make_folders(const std::string& path) {
    // Cuts at each slash after the root and at the end: "/a/b" makes "/a", then "/a/b". A folder
    // that already exists counts as made.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A write may take only part of the data, so the loop sends the rest; on an error other than an
// interruption the remainder is dropped.
void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// The folder must be a directory of this user that nobody else can enter.
int open_log() {
    const std::string file = brlog_path();
    if (file.empty()) return -1;
    const std::string folder = file.substr(0, file.rfind('/'));
    if (!make_folders(folder)) return -1;
    // The checks below and the later openat both go through this descriptor, so they concern the
    // same directory even if the path is renamed in between.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    struct stat ds {};
    if (::fstat(dir, &ds) != 0 || ds.st_uid != ::geteuid() || ((ds.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0)) {
        ::close(dir);
        return -1;
    }
    const int fd = ::openat(dir, "sorvantabridge.log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (fd < 0) return -1;
    struct stat fs {};
    if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string brlog_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // A relative value is passed over in favour of HOME, since make_folders expects an absolute
    // path.
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/SorvantaBridge/sorvantabridge.log";
}

void brlog(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!g_log_tried) {
        g_log_tried = true;
        g_log_fd = open_log();
        if (g_log_fd >= 0) {
            const char banner[] = "\n=== SorvantaBridge session start ===\n";
            write_all(g_log_fd, banner, sizeof banner - 1);
        }
    }
    if (g_log_fd < 0) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    ::localtime_r(&secs, &local);
    char line[1100];
    const int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03lld  %s\n", local.tm_hour, local.tm_min,
                                local.tm_sec, ms, message);
    // snprintf returns the length it wanted, which may exceed what it stored, hence the cap. The
    // longest message (1023 characters) with 14 of time stamp and a newline makes 1038 and fits.
    if (n > 0) write_all(g_log_fd, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

}  // namespace sorvanta
