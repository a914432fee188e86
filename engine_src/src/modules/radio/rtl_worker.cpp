/*
 * Runs one power-on of a radio from start to end on its own thread. run() claims the port within
 * this engine, start_up() spawns rtl_tcp, connects to it, checks it and sends the settings, and
 * stream() then hands received bytes to the demodulator until the power goes off, the child exits
 * or the connection ends. Receives time out so that the loops can look at powered_ again. Failure
 * and normal end both go through fail(), which closes the socket, stops the child and clears the
 * radio's flags before run() gives up the port.
 */
#include "modules/radio/rtl_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine_log.h"
#include "modules/radio/rtl_process.h"
#include "modules/radio/rtl_sdr.h"

namespace tovra {

namespace {

constexpr int kAttempts = 50;
constexpr size_t kReceiveBytes = 16384;

// rtl_tcp command bytes.
enum Command : uint8_t {
    kSetFrequency = 1,
    kSetSampleRate = 2,
    kSetGainMode = 3,
    kSetPpm = 5,
    kSetRtlAgc = 8,
    kSetDirectSampling = 9,
    kSetGainIndex = 13,
    kSetBiasT = 14,
};

// The radio of this engine whose worker holds the port, from its port check
// until its rtl_tcp is stopped: a second radio must not take it over.
std::atomic<const RtlSdr*> g_port_owner{nullptr};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int gain_index(float gain) { return static_cast<int>(std::clamp(gain, 0.0f, 1.0f) * 28.0f + 0.5f); }

}  // namespace

RtlWorker::RtlWorker(RtlSdr& radio) : radio_(radio), demod_(radio), buffer_(kReceiveBytes) {}

void RtlWorker::run(RtlSdr* radio) {
    RtlWorker worker(*radio);
    const RtlSdr* none = nullptr;
    // Only the thread that swaps null for its own radio goes on. A loser powers its radio off and
    // leaves g_port_owner alone, since it names the other radio.
    if (!g_port_owner.compare_exchange_strong(none, radio, std::memory_order_acq_rel)) {
        log_line(2, "[RTL-SDR] port %d is in use by another radio module", kRtlTcpPort);
        worker.fail();
        return;
    }
    if (worker.start_up()) worker.stream();
    g_port_owner.store(nullptr, std::memory_order_release);
}

// Also runs before there is a socket; close_socket() skips the close while sock_ is -1.
void RtlWorker::fail() {
    close_socket();
    kill_child(child_);
    radio_.powered_.store(0, std::memory_order_release);
    radio_.connected_.store(0, std::memory_order_release);
}

// Polls for about 5 seconds (50 tries, 100 ms apart). False means either a timeout or a
// switch-off, so start_up() reads powered() again to tell the two apart.
bool RtlWorker::wait_for_port_free() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!radio_.powered()) return false;
        if (port_is_free(kRtlTcpPort)) return radio_.powered();
        sleep_ms(100);
    }
    return false;
}

bool RtlWorker::start_up() {
    const std::string path = find_rtl_tcp(rtl_tcp_folders());
    if (path.empty()) {
        log_line(2, "[RTL-SDR] rtl_tcp not found (install the rtl-sdr package)");
        fail();
        return false;
    }
    const int device = radio_.device_.load(std::memory_order_relaxed);
    log_line(0, "[RTL-SDR] worker entry: dev=%d path=%s", device, path.c_str());
    if (!wait_for_port_free()) {
        if (!radio_.powered()) return fail(), false;
        log_line(1, "[RTL-SDR] port held by an orphaned rtl_tcp; reaping it");
        reap_rtl_tcp(kRtlTcpPort);
        if (!wait_for_port_free()) {
            if (radio_.powered())
                log_line(3, "[RTL-SDR] port %d still in use after reap; aborting power-on", kRtlTcpPort);
            fail();
            return false;
        }
    }
    // Kept in the member at once, so that the failure paths below can stop the child through
    // fail().
    child_ = spawn_rtl_tcp(path, device);
    if (child_ < 0) {
        log_line(2, "[RTL-SDR] failed to spawn rtl_tcp (posix_spawn/CreateProcess failed)");
        fail();
        return false;
    }
    log_line(0, "[RTL-SDR] spawned rtl_tcp, connecting to 127.0.0.1:%d", kRtlTcpPort);
    if (!connect_to_child()) return fail(), false;
    if (!read_header()) {
        log_line(2, "[RTL-SDR] bad/missing RTL0 header");
        fail();
        return false;
    }
    if (!listener_is_childs()) {
        log_line(2, "[RTL-SDR] port %d is held by another program", kRtlTcpPort);
        fail();
        return false;
    }
    send_start_batch();
    radio_.settings_dirty_.store(false, std::memory_order_release);
    radio_.connected_.store(1, std::memory_order_release);
    log_line(0, "[RTL-SDR] connected, streaming IQ");
    const float rate = radio_.engine_rate_.load(std::memory_order_relaxed);
    demod_.begin(rate > 0.0f ? rate : 48000.0f);
    return true;
}

bool RtlWorker::connect_to_child() {
    int error = 0;
    // rtl_tcp needs a moment before it listens, so a refused connection is tried again, with a new
    // socket each time.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!radio_.powered()) break;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            sleep_ms(100);
            continue;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kRtlTcpPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            sock_ = fd;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // With this 250 ms limit recv() returns even when no data comes, and the receive loops
            // get to look at powered_.
            timeval timeout{0, 250000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            log_line(0, "[RTL-SDR] socket connected, reading RTL0 header");
            return true;
        }
        // Saved before close(), which may overwrite errno.
        error = errno;
        ::close(fd);
        sleep_ms(100);
    }
    log_line(2, "[RTL-SDR] could not connect to rtl_tcp on port %d (errno=%d). Child will be killed.", kRtlTcpPort,
             error);
    return false;
}

// TCP may deliver the 12 bytes in pieces, so they are collected until complete. Four are compared;
// the other eight must still be read, or stream() would take them for samples. A timeout only
// leads to another look at powered_, while a result of 0 means the peer closed the connection.
bool RtlWorker::read_header() {
    uint8_t header[12];
    size_t have = 0;
    while (have < sizeof header) {
        if (!radio_.powered()) return false;
        const ssize_t n = ::recv(sock_, header + have, sizeof header - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            return false;
        }
    }
    return std::memcmp(header, "RTL0", 4) == 0;
}

// The server side of this connection must be the child's own socket: a
// program that took the port between the check and the spawn is not rtl_tcp.
bool RtlWorker::listener_is_childs() {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const unsigned long server = server_socket_of(kRtlTcpPort, ntohs(local.sin_port));
    return server != 0 && process_holds_socket(child_, {server});
}

bool RtlWorker::send_cmd(uint8_t command, uint32_t argument) {
    // One command byte, then the argument with its high byte first: frequency 100000000
    // (0x05F5E100) goes out as 01 05 F5 E1 00.
    const uint8_t bytes[5] = {command, static_cast<uint8_t>(argument >> 24), static_cast<uint8_t>(argument >> 16),
                              static_cast<uint8_t>(argument >> 8), static_cast<uint8_t>(argument)};
    size_t sent = 0;
    while (sent < sizeof bytes) {
        // MSG_NOSIGNAL turns a closed connection into an error result instead of a SIGPIPE, which
        // by default would end the whole process.
        const ssize_t n = ::send(sock_, bytes + sent, sizeof bytes - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Sends the whole configuration without filling the sent_ fields; first_change_ therefore makes
// the first send_changes() repeat it.
void RtlWorker::send_start_batch() {
    const bool tuner_agc = radio_.tuner_agc_.load(std::memory_order_relaxed) != 0;
    send_cmd(kSetSampleRate, kRtlSampleRate);
    send_cmd(kSetPpm, static_cast<uint32_t>(radio_.ppm_.load(std::memory_order_relaxed)));
    send_cmd(kSetFrequency, radio_.center_freq_.load(std::memory_order_relaxed));
    if (tuner_agc) {
        send_cmd(kSetGainMode, 0);
    } else {
        send_cmd(kSetGainMode, 1);
        send_cmd(kSetGainIndex, static_cast<uint32_t>(gain_index(radio_.gain_.load(std::memory_order_relaxed))));
    }
    send_cmd(kSetRtlAgc, radio_.rtl_agc_.load(std::memory_order_relaxed));
    send_cmd(kSetDirectSampling, radio_.direct_sampling_.load(std::memory_order_relaxed));
    send_cmd(kSetBiasT, radio_.bias_t_.load(std::memory_order_relaxed));
}

// Compares each setting with what was last sent and sends the differences. However many of them
// ask for a retune, start_retune_mute() is called once, at the end; a new gain index or bias-T
// alone does not call it.
void RtlWorker::send_changes() {
    const bool all = first_change_;
    first_change_ = false;
    bool retune = false;
    const uint32_t freq = radio_.center_freq_.load(std::memory_order_relaxed);
    if (all || freq != sent_freq_) {
        send_cmd(kSetFrequency, freq);
        sent_freq_ = freq;
        retune = true;
    }
    const int32_t ppm = radio_.ppm_.load(std::memory_order_relaxed);
    if (all || ppm != sent_ppm_) {
        send_cmd(kSetPpm, static_cast<uint32_t>(ppm));
        sent_ppm_ = ppm;
        retune = true;
    }
    const int gain_mode = radio_.tuner_agc_.load(std::memory_order_relaxed) ? 0 : 1;
    if (all || gain_mode != sent_gain_mode_) {
        // On the way back from automatic to manual gain the index must go out again even if it is
        // unchanged. -1 is outside 0 to 28, so the comparison below is sure to differ.
        if (gain_mode == 1 && sent_gain_mode_ == 0) sent_gain_index_ = -1;
        send_cmd(kSetGainMode, static_cast<uint32_t>(gain_mode));
        sent_gain_mode_ = gain_mode;
        retune = true;
    }
    const int rtl_agc = radio_.rtl_agc_.load(std::memory_order_relaxed);
    if (all || rtl_agc != sent_rtl_agc_) {
        send_cmd(kSetRtlAgc, static_cast<uint32_t>(rtl_agc));
        sent_rtl_agc_ = rtl_agc;
        retune = true;
    }
    if (gain_mode == 1) {
        const int index = gain_index(radio_.gain_.load(std::memory_order_relaxed));
        if (all || index != sent_gain_index_) {
            send_cmd(kSetGainIndex, static_cast<uint32_t>(index));
            sent_gain_index_ = index;
        }
    }
    const int direct = radio_.direct_sampling_.load(std::memory_order_relaxed);
    if (all || direct != sent_direct_) {
        send_cmd(kSetDirectSampling, static_cast<uint32_t>(direct));
        sent_direct_ = direct;
        retune = true;
    }
    const int bias_t = radio_.bias_t_.load(std::memory_order_relaxed);
    if (all || bias_t != sent_bias_t_) {
        send_cmd(kSetBiasT, static_cast<uint32_t>(bias_t));
        sent_bias_t_ = bias_t;
    }
    if (retune) demod_.start_retune_mute();
}

void RtlWorker::stream() {
    for (;;) {
        if (child_exited(child_)) break;
        // The flag is cleared before the values are read, so a change that arrives during
        // send_changes() sets it again and is picked up in the next pass.
        if (radio_.settings_dirty_.exchange(false, std::memory_order_acq_rel)) send_changes();
        demod_.update();
        // A full buffer of 16384 bytes is 8192 I/Q pairs, or 4 ms of signal at 2048000 samples a
        // second.
        const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
        if (n > 0) {
            demod_.feed(buffer_.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // errno counts only when n is negative; n == 0 means that the other end closed the
            // connection.
            break;
        }
        if (!radio_.powered()) break;
    }
    fail();
    log_line(0, "[RTL-SDR] worker stopped, rtl_tcp terminated");
}

void RtlWorker::close_socket() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
}

}  // namespace tovra
