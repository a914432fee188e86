// OSC over UDP: the process-wide registry of shared receive listeners, the
// packet decoder that hands each message to the subscriptions of a listener,
// and the rate-limited log the OSC code writes through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tovra {

class Module;

namespace osc {

constexpr int kReceiveBufferBytes = 4096;
constexpr int kReceiveTimeoutUs = 250000;
constexpr int kArgTextBytes = 256;
constexpr int kTagTextBytes = 64;  // 63 tags and a terminator

// One time stamp per call site that logs (steady clock, ns; 0 = never).
// Sites are static objects; each links itself into one list at start-up.
struct LogSite {
    LogSite();
    std::atomic<int64_t> stamp{0};
    LogSite* next = nullptr;
};
// Forgets every site's last line, so the next line of each is logged (tests).
void reset_log_sites();

// Logs at most one line per site every 5 s, across threads. With
// from_render_thread set the line goes through the real-time log ring.
void log_site(LogSite& site, int level, bool from_render_thread, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Walks the arguments of one message over its raw bytes (big-endian,
// 4-byte aligned). next() returns the next type tag, 0 at the end; a tag it
// cannot read past (unknown, short buffer, misaligned) is still returned and
// ends the walk.
class ArgCursor {
public:
    ArgCursor(const char* tags, const uint8_t* data, size_t size, size_t offset)
        : tags_(tags), data_(data), size_(size), pos_(offset) {}
    struct Arg {
        bool numeric = false;
        bool readable = false;  // the datum was there and well-formed
        float value = 0.0f;
        int64_t integer = 0;        // 'i' and 'h'
        const char* text = nullptr; // 's' and 'S': the terminated string in the packet
    };
    char next(Arg& arg);
    char next(bool& numeric, float& value) {
        Arg a;
        const char t = next(a);
        numeric = a.numeric;
        value = a.value;
        return t;
    }

private:
    bool fits(size_t n) const { return pos_ <= size_ && n <= size_ - pos_; }

    const char* tags_;
    const uint8_t* data_;
    size_t size_;
    size_t pos_;
    bool ended_ = false;
};

// Address patterns are matched as plain byte substrings; an empty pattern
// takes every message. value is NaN when the message has no numeric argument.
using OscCallback = std::function<void(const char* address, float value, const char* tags, const char* args)>;

struct OscSubscription {
    std::string pattern;
    OscCallback callback;
};

class PortListener;

// The address a listener binds: an empty or null text is loopback; "0.0.0.0"
// every interface; a text that does not parse as dotted IPv4 falls back to
// loopback (logged). Network byte order.
uint32_t resolve_bind_address(const char* text, int port);

struct ListenerKey {
    int32_t port = 0;
    uint32_t address = 0;  // network byte order
    bool operator<(const ListenerKey& o) const {
        return port != o.port ? port < o.port : address < o.address;
    }
};

struct SubscriptionHolder {
    std::shared_ptr<PortListener> listener;
    OscSubscription* subscription = nullptr;  // null once retired
    ListenerKey key;
};

// Application thread. The holder shares the listener of its (port, address);
// the subscription receives nothing when the socket could not be bound.
SubscriptionHolder* make_subscription(int port, const char* bind_text, const char* pattern, OscCallback callback);
// Removes the holder's subscription at once and queues the holder for the
// next housekeeping. Null is ignored.
void retire_subscription(SubscriptionHolder* holder);
// Frees retired holders; a listener whose last share goes is stopped and
// joined here (up to one receive time-out).
// (opensound_housekeeping lives in namespace tovra, below.)

// Decodes one datagram (message or nested bundles) and runs the callbacks of
// the listener. Throws on a malformed bundle. The listener form is for tests
// and the bench; null dispatches to nothing but still decodes.
void dispatch_packet(PortListener* listener, const uint8_t* data, size_t size);

// Test and bench access: a listener that binds no socket, and dispatch to it.
std::shared_ptr<PortListener> make_unbound_listener();
OscSubscription* add_subscription(PortListener& listener, const char* pattern, OscCallback callback);

// Number of registered (bound) listeners and whether a listener's receive
// thread is still running.
int registered_listener_count();
bool listener_running(const PortListener* listener);
bool listener_bound(const PortListener* listener);

}  // namespace osc

// Applies the OSC settings of a Client, Server or Monitor; other modules are ignored.
void opensound_sync(Module* module);
// Frees retired holders; a listener whose last share goes is stopped and
// joined here, on the caller's thread (up to one receive time-out).
void opensound_housekeeping();

}  // namespace tovra
