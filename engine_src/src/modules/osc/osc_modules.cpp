/*
 * Three modules connect the engine to OSC: the Client holds received values on its outlets, the
 * Server sends inlet values as messages, and the Monitor keeps received messages as text lines.
 * Parameter setters store settings under mutex_ and mark them pending; osc_sync, reached through
 * opensound_sync, turns them into subscriptions or a send configuration. The render side does not
 * wait for that mutex: the Client reads atomics and the Server skips sending for a block when the
 * mutex is taken. Received data arrives on a listener's thread and passes through atomics or the
 * Monitor's spin-locked ring.
 */
#include "modules/osc/osc_modules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <oscpack/osc/OscOutboundPacketStream.h>

#include "node_factory.h"

namespace tovra {

namespace {

// Copies text (null = empty) into a field of N bytes, always terminated.
template <size_t N>
void copy_text(char (&dst)[N], const char* text) {
    std::snprintf(dst, N, "%s", text ? text : "");
}

// Count parameter: integer part of value + 0.5 in 0..15, plus one.
int32_t count_from(float value) {
    // 3.4 gives floor(3.9) = 3 and a count of 4; 3.5 gives 5. The result, 1 to 16, is the
    // unchecked limit of loops over the channel arrays, so kOscChannels must not be smaller than
    // 16.
    float v = std::floor(value + 0.5f);
    if (v < 0.0f) v = 0.0f;
    if (v > 15.0f) v = 15.0f;
    return static_cast<int32_t>(v) + 1;
}

// Drops the fraction, so 8000.9 becomes 8000. Clamping comes before the cast because converting an
// out-of-range value to int32_t is undefined. Results below 1 leave Client and Monitor
// unsubscribed.
int32_t port_from(float value) {
    const double v = std::trunc(static_cast<double>(value));
    if (v < -1.0) return -1;
    if (v > 65536.0) return 65536;  // out of range: refused when subscribing
    return static_cast<int32_t>(v);
}

osc::LogSite s_server_socket;
osc::LogSite s_server_target;
osc::LogSite s_server_send;
osc::LogSite s_server_encode;

}  // namespace

// OSC Client.

OscClient::OscClient() {
    // opensound_sync picks its cast by this number, so the two must agree.
    type_id = 600;
    for (int k = 0; k < kOscChannels; ++k) {
        values_[k].store(0.0f, std::memory_order_relaxed);
        std::snprintf(patterns_[k], sizeof patterns_[k], "/1/fader%d", k + 1);
    }
}

// The callbacks capture this, so they are unhooked before the members go away. The listeners
// themselves are released at the next housekeeping, which keeps the thread join out of the
// destructor.
OscClient::~OscClient() {
    for (auto*& h : holders_) {
        osc::retire_subscription(h);
        h = nullptr;
    }
}

void OscClient::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    std::lock_guard<std::mutex> lk(mutex_);
    if (index == kListen) {
        listen_ = value;
    } else if (index == kPort) {
        port_ = port_from(value);
    } else if (index == kCount) {
        count_ = count_from(value);
        // The render thread reads this copy without the mutex, so a new count reaches process()
        // before the next osc_sync.
        count_rt_.store(count_, std::memory_order_relaxed);
    } else {
        return;
    }
    pending_ = true;
}

void OscClient::set_param_string(int index, const char* text) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (index == kListenIp) {
        copy_text(bind_, text);
    } else if (index >= kMessage1 && index < kMessage1 + kOscChannels) {
        copy_text(patterns_[index - kMessage1], text);
    } else {
        return;
    }
    pending_ = true;
}

// Fills each counted outlet with the last value received for it, held constant over the block.
// Outlets beyond the count are not written.
void OscClient::process(int frames, float) {
    const int n = count_rt_.load(std::memory_order_relaxed);
    for (int k = 0; k < n; ++k) {
        const float v = values_[k].load(std::memory_order_relaxed);
        float* o = out(k, 0);
        for (int i = 0; i < frames; ++i) o[i] = v;
    }
}

// Rebuilds the subscriptions from the current settings on each call. The values already on the
// outlets are kept.
void OscClient::osc_sync() {
    float listen;
    int32_t port, count;
    char bind[sizeof bind_];
    char patterns[kOscChannels][sizeof patterns_[0]];
    {
        // The settings are copied out so that opening sockets and joining threads below do not
        // block the setters.
        std::lock_guard<std::mutex> lk(mutex_);
        pending_ = false;
        listen = listen_;
        port = port_;
        count = count_;
        std::memcpy(bind, bind_, sizeof bind);
        std::memcpy(patterns, patterns_, sizeof patterns);
    }
    osc::SubscriptionHolder* fresh[kOscChannels] = {};
    if (listen >= 0.5f && port >= 1) {
        for (int k = 0; k < count; ++k) {
            // An empty pattern would match every message, so an unnamed channel gets no
            // subscription.
            if (!patterns[k][0]) continue;
            fresh[k] = osc::make_subscription(port, bind[0] ? bind : nullptr, patterns[k],
                                              [this, k](const char*, float v, const char*, const char*) {
                                                  // Outlets stay finite: NaN (no number) and infinities are ignored.
                                                  if (std::isfinite(v)) values_[k].store(v, std::memory_order_relaxed);
                                              });
        }
    }
    // The new subscriptions exist before the old ones are retired. With port and address
    // unchanged, both use the same listener, so its socket stays open and its thread keeps
    // running. When listening is off, fresh holds nulls and this only unsubscribes.
    for (int k = 0; k < kOscChannels; ++k) {
        osc::SubscriptionHolder* old = holders_[k];
        holders_[k] = fresh[k];
        osc::retire_subscription(old);
    }
    opensound_housekeeping();
}

// OSC Server.

OscServer::OscServer() {
    type_id = 601;
    is_anchor = true;
    for (int k = 0; k < kOscChannels; ++k) {
        // NaN marks a channel as not sent yet, which makes process() send its first finite value
        // whatever it is.
        last_sent_[k] = NAN;
        std::snprintf(addresses_[k], sizeof addresses_[k], "/dev/tovra/fader%d", k + 1);
    }
}

OscServer::~OscServer() {
    if (socket_ >= 0) ::close(socket_);
}

void OscServer::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    if (index == kTransmit) {
        // exchange returns the old value, so only a step from below 0.5 to 0.5 or more asks for
        // all channels to be sent again; going from 0.6 to 1 does not.
        const float before = transmit_.exchange(value, std::memory_order_relaxed);
        // The render thread owns last-sent values and hold-offs: it clears them.
        if (before < 0.5f && value >= 0.5f) announce_.store(true, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    if (index == kPort) {
        const int32_t p = port_from(value);
        // Only a real change marks the settings pending; the string setter below does so on each
        // accepted call.
        if (p != port_) pending_ = true;
        port_ = p;
    } else if (index == kCount) {
        const int32_t c = count_from(value);
        if (c != count_) pending_ = true;
        count_ = c;
    }
}

void OscServer::set_param_string(int index, const char* text) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (index == kTargetIp) {
        copy_text(target_, text);
    } else if (index >= kMessage1 && index < kMessage1 + kOscChannels) {
        copy_text(addresses_[index - kMessage1], text);
    } else {
        return;
    }
    pending_ = true;
}

void OscServer::osc_sync() {
    std::lock_guard<std::mutex> lk(mutex_);
    // This comes before the pending check, so a socket that could not be created is tried again on
    // the next sync even with unchanged settings.
    if (socket_ < 0) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            osc::log_site(s_server_socket, 3, false, "OSC: server socket() failed (err %d)", errno);
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
            socket_ = fd;
        }
    }
    if (!pending_) return;
    pending_ = false;
    // The configuration is built from scratch, so an unusable target or a cleared address does not
    // leave older settings in force. An empty target disables sending without a log line.
    SendConfig c;
    in_addr a{};
    if (port_ >= 1 && port_ <= 65535 && target_[0] && ::inet_pton(AF_INET, target_, &a) == 1) {
        c.valid = true;
        c.target.sin_family = AF_INET;
        c.target.sin_port = htons(static_cast<uint16_t>(port_));
        c.target.sin_addr = a;
    } else if (target_[0]) {
        osc::log_site(s_server_target, 2, false,
                      "OSC: server target IP '%s' is not parseable; transmit disabled until fixed", target_);
    }
    for (int k = 0; k < count_; ++k) {
        if (!addresses_[k][0]) continue;
        copy_text(c.address[k], addresses_[k]);
        c.enabled[k] = true;
    }
    config_ = c;
}

void OscServer::process(int frames, float sample_rate) {
    if (announce_.exchange(false, std::memory_order_acquire)) {
        for (int k = 0; k < kOscChannels; ++k) {
            last_sent_[k] = NAN;
            hold_off_[k] = 0;
        }
    }
    // Counted down before the lock attempt, so blocks that skip sending still use up the hold-off.
    for (auto& h : hold_off_) h = h > frames ? h - frames : 0;
    // The render thread must not wait for a setter or osc_sync. A skipped block loses no change
    // for good, because last_sent_ stays as it was and the next block compares again.
    if (!mutex_.try_lock()) return;
    if (transmit_.load(std::memory_order_relaxed) >= 0.5f && config_.valid && socket_ >= 0) {
        // 5 ms in samples: 240 at 48 kHz. With 64-frame blocks it falls to 176, 112, 48 and 0, so
        // a channel can send again on the fourth block after a send.
        const int32_t hold = static_cast<int32_t>(0.005f * sample_rate);
        for (int k = 0; k < count_; ++k) {
            if (!config_.enabled[k] || hold_off_[k] >= 1) continue;
            // The last sample stands for the whole block, so frames must be at least 1.
            const float x = in(k, 0)[frames - 1];
            if (!std::isfinite(x)) continue;
            // Differences up to 0.00001 from the last sent value count as unchanged.
            if (!std::isnan(last_sent_[k]) && std::fabs(x - last_sent_[k]) <= 0.00001f) continue;
            size_t size = 0;
            try {
                ::osc::OutboundPacketStream p(packet_, sizeof packet_);
                p << ::osc::BeginMessage(config_.address[k]) << x << ::osc::EndMessage;
                size = p.Size();
            } catch (const std::exception& e) {
                osc::log_site(s_server_encode, 2, true, "OSC: server encode failed: %s", e.what());
                continue;
            }
            const ssize_t sent = ::sendto(socket_, packet_, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&config_.target), sizeof config_.target);
            if (sent >= 0) {
                // Updated only after a successful send, so a failed one is tried again in the next
                // block without a hold-off.
                last_sent_[k] = x;
                hold_off_[k] = hold;
            } else {
                osc::log_site(s_server_send, 2, true, "OSC: sendto() to port %d failed (err %d)",
                              static_cast<int>(ntohs(config_.target.sin_port)), errno);
            }
        }
    }
    mutex_.unlock();
}

// OSC Monitor.

OscMonitor::OscMonitor() {
    type_id = 602;
    is_anchor = true;
    std::memset(ring_, 0, sizeof ring_);  // touched here, not on the receive thread
}

OscMonitor::~OscMonitor() {
    osc::retire_subscription(holder_);
    holder_ = nullptr;
}

void OscMonitor::clear_ring() {
    SpinGuard g(ring_lock_);
    write_ = read_ = count_ = 0;
    // Emptying last_ as well lets the next message through even if it equals the one stored before
    // the clear.
    last_[0] = '\0';
}

void OscMonitor::set_param(int index, float value) {
    if (!std::isfinite(value)) return;
    // These settings take effect at once and need no new subscription; on_message reads the
    // atomics on the receive thread.
    switch (index) {
        case kClear:
            if (value > 0.5f) clear_ring();
            return;
        case kPrune: prune_.store(value, std::memory_order_relaxed); return;
        case kTimestamps: timestamps_.store(value, std::memory_order_relaxed); return;
        case kArgTypes: arg_types_.store(value, std::memory_order_relaxed); return;
        default: break;
    }
    std::lock_guard<std::mutex> lk(mutex_);
    if (index == kListen) {
        if (value != listen_) pending_ = true;
        listen_ = value;
    } else if (index == kPort) {
        const int32_t p = port_from(value);
        if (p != port_) pending_ = true;
        port_ = p;
    }
}

void OscMonitor::set_param_string(int index, const char* text) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (index == kListenIp) {
        copy_text(bind_, text);
    } else if (index == kFilter) {
        copy_text(filter_, text);
    } else {
        return;
    }
    pending_ = true;
}

void OscMonitor::process(int, float) {}

void OscMonitor::osc_sync() {
    float listen;
    int32_t port;
    char bind[sizeof bind_];
    char filter[sizeof filter_];
    {
        std::lock_guard<std::mutex> lk(mutex_);
        pending_ = false;
        listen = listen_;
        port = port_;
        std::memcpy(bind, bind_, sizeof bind);
        std::memcpy(filter, filter_, sizeof filter);
    }
    osc::SubscriptionHolder* fresh = nullptr;
    if (listen >= 0.5f && port >= 1) {
        // Unlike in the Client, an empty filter is passed on, and the Monitor then shows every
        // message.
        fresh = osc::make_subscription(port, bind[0] ? bind : nullptr, filter,
                                       [this](const char* address, float, const char* tags, const char* args) {
                                           on_message(address, tags, args);
                                       });
    }
    osc::SubscriptionHolder* old = holder_;
    holder_ = fresh;
    osc::retire_subscription(old);
    opensound_housekeeping();
}

// Runs on the listener's receive thread. The line is formatted before the spin lock is taken, so
// the lock covers only the comparison and the copies.
void OscMonitor::on_message(const char* address, const char* tags, const char* args) {
    char line[kLineBytes];
    int len = 0;
    if (timestamps_.load(std::memory_order_relaxed) > 0.5f) {
        timeval tv{};
        ::gettimeofday(&tv, nullptr);
        tm t{};
        const time_t secs = tv.tv_sec;
        ::localtime_r(&secs, &t);
        len = std::snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d] ", t.tm_hour, t.tm_min, t.tm_sec,
                            static_cast<int>(tv.tv_usec / 1000));
    }
    // args begins with a space, so a float 0.5 sent to /a reads "/a ,f 0.5000" with types and "/a
    // 0.5000" without.
    if (arg_types_.load(std::memory_order_relaxed) > 0.5f && tags && tags[0])
        std::snprintf(line + len, sizeof line - len, "%s ,%s%s", address, tags, args);
    else
        std::snprintf(line + len, sizeof line - len, "%s%s", address, args);

    SpinGuard g(ring_lock_);
    // The comparison covers the whole line, timestamp included, and still applies when the
    // previous line has already been fetched.
    if (prune_.load(std::memory_order_relaxed) > 0.5f && std::strcmp(line, last_) == 0) return;
    std::memcpy(ring_[write_], line, sizeof line);
    std::memcpy(last_, line, sizeof line);
    write_ = (write_ + 1) % kLines;
    // In a full ring write_ equals read_, so the copy above replaced the oldest line and read_
    // moves on to the next oldest.
    if (count_ == kLines)
        read_ = (read_ + 1) % kLines;
    else
        ++count_;
}

// Takes up to maximum lines out of the ring, oldest first, and returns how many. The buffer must
// hold maximum * kLineBytes bytes; each line starts at a multiple of kLineBytes.
int OscMonitor::fetch_messages(char* buffer, int maximum) {
    if (!buffer || maximum <= 0) return 0;
    SpinGuard g(ring_lock_);
    int n = 0;
    while (n < maximum && count_ > 0) {
        std::memcpy(buffer + static_cast<size_t>(n) * kLineBytes, ring_[read_], kLineBytes);
        buffer[static_cast<size_t>(n) * kLineBytes + kLineBytes - 1] = '\0';
        read_ = (read_ + 1) % kLines;
        --count_;
        ++n;
    }
    return n;
}

void opensound_sync(Module* m) {
    if (!m) return;
    switch (m->type_id) {
        case 600: static_cast<OscClient*>(m)->osc_sync(); break;
        case 601: static_cast<OscServer*>(m)->osc_sync(); break;
        case 602: static_cast<OscMonitor*>(m)->osc_sync(); break;
        default: break;
    }
}

}  // namespace tovra

TOVRA_DEFINE_CREATOR(OscClient) { return new tovra::OscClient(); }
TOVRA_DEFINE_CREATOR(OscServer) { return new tovra::OscServer(); }
TOVRA_DEFINE_CREATOR(OscMonitor) { return new tovra::OscMonitor(); }
