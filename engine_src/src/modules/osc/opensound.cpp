/*
 * Receives OSC datagrams over UDP and hands their messages to callbacks. make_subscription finds
 * or opens the PortListener for a port and address and adds a subscription; the listener's thread
 * reads datagrams, unpacks bundles and runs the matching callbacks under sub_mutex. Teardown has
 * two steps: retire_subscription unhooks the callback and queues the holder, and
 * opensound_housekeeping later drops unused listeners, which may mean waiting for a thread. Where
 * both are needed, the registry mutex is taken before a listener's sub_mutex.
 */
#include "modules/osc/opensound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <oscpack/osc/OscReceivedElements.h>

#include "engine_log.h"
#include "tovra_api.h"

namespace tovra::osc {

// One UDP socket with its receive thread and the subscriptions fed from it. Holders share it, and
// a bound one is also shared by the registry, so the thread lives until both have let go. The last
// share must not be dropped on the receive thread, because the destructor joins that thread.
class PortListener {
public:
    ~PortListener() {
        // The flag is cleared before the join, or worker_loop would not leave; the socket is
        // closed after it, because the loop reads from fd until then.
        running.store(false, std::memory_order_release);
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
    }
    void worker_loop();

    ListenerKey key;
    int fd = -1;
    // Set by open_listener before the thread starts and the listener is registered, and not
    // changed afterwards, so it is read without a lock.
    bool bound = false;
    std::thread thread;
    std::atomic<bool> running{false};
    // Guards subs and is held while callbacks run. It is not recursive, so a callback must not add
    // or retire a subscription on its own listener.
    std::mutex sub_mutex;
    std::list<std::unique_ptr<OscSubscription>> subs;  // registration order
};

namespace {

constexpr int64_t kLogIntervalNs = 5'000'000'000LL;

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Holds bound listeners only. The map keeps a share of its own, so a listener outlives its holders
// until housekeeping erases the entry.
std::map<ListenerKey, std::shared_ptr<PortListener>>& registry() {
    static std::map<ListenerKey, std::shared_ptr<PortListener>> r;
    return r;
}
std::mutex& retired_mutex() {
    static std::mutex m;
    return m;
}
// Holders waiting for deletion. They still own their listener share, which puts off the thread
// join until housekeeping.
std::vector<SubscriptionHolder*>& retired() {
    static std::vector<SubscriptionHolder*> r;
    return r;
}

LogSite s_socket;
// One site serves the bind failures of all ports, so a second port failing within 5 s of the first
// gets no line of its own.
LogSite s_bind;
LogSite s_bind_ip;
LogSite s_parse;

std::unique_ptr<OscSubscription> new_subscription(const char* pattern, OscCallback callback) {
    auto sub = std::make_unique<OscSubscription>();
    sub->pattern = pattern ? pattern : "";
    sub->callback = std::move(callback);
    return sub;
}

// Rounds up to a multiple of four: 10 becomes 13 & ~3 = 12, and 12 stays 12.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Reads byte by byte, so neither the host's byte order nor the alignment of p matters. The caller
// checks that four bytes are there.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// Converting a double outside float's range is undefined in C++, so 1e300 is turned into infinity
// explicitly.
float narrow(double d) {
    if (std::isnan(d)) return static_cast<float>(d);
    if (d > FLT_MAX) return INFINITY;
    if (d < -FLT_MAX) return -INFINITY;
    return static_cast<float>(d);
}

// Appends piece to the argument text; false once the text is full (then it
// ends in "..." at characters 252 to 254).
bool append_piece(char* text, size_t& len, const char* piece) {
    const size_t n = std::strlen(piece);
    // One byte is kept for the terminator. With len 250, a piece of 4 still fits (254); a piece of
    // 5 reaches 255 and counts as full, so its end is overwritten by the dots.
    if (len + n >= kArgTextBytes - 1) {
        size_t room = kArgTextBytes - 1 - len;
        std::memcpy(text + len, piece, room);
        len = kArgTextBytes - 1;
        std::memcpy(text + 252, "...", 3);
        text[len] = '\0';
        return false;
    }
    std::memcpy(text + len, piece, n + 1);
    len += n;
    return true;
}

// Renders the arguments as text, each with a leading space, so callers can append the result
// straight to an address: 7 and 0.5 give " 7 0.5000". An argument that cannot be read leaves a
// placeholder and ends the text.
void format_args(const char* tags, const uint8_t* data, size_t size, size_t offset, char* text) {
    size_t len = 0;
    text[0] = '\0';
    ArgCursor cur(tags, data, size, offset);
    char piece[kArgTextBytes + 8];
    for (;;) {
        ArgCursor::Arg a;
        const char t = cur.next(a);
        if (t == 0) break;
        if (a.readable) {
            switch (t) {
                case 'i':
                case 'h': std::snprintf(piece, sizeof piece, " %lld", static_cast<long long>(a.integer)); break;
                case 'f':
                case 'd': std::snprintf(piece, sizeof piece, " %.4f", static_cast<double>(a.value)); break;
                case 'T': std::snprintf(piece, sizeof piece, " true"); break;
                case 'F': std::snprintf(piece, sizeof piece, " false"); break;
                case 'N': std::snprintf(piece, sizeof piece, " nil"); break;
                case 's':
                // A string too long for the text is cut by append_piece, which
                // marks the cut; the piece buffer holds more than the text can.
                case 'S': std::snprintf(piece, sizeof piece, " \"%s\"", a.text); break;
                default: std::snprintf(piece, sizeof piece, " <%c>", t); break;
            }
        } else if (t == 's' || t == 'S') {
            std::snprintf(piece, sizeof piece, " \"?\"");
        } else {
            std::snprintf(piece, sizeof piece, " <%c>", t);
        }
        if (!append_piece(text, len, piece)) break;
        if (!a.readable) break;
    }
}

// Decodes one message completely before taking the lock, then calls the matching subscriptions in
// the order they were registered.
void dispatch_message(PortListener* l, const uint8_t* d, size_t size) {
    const void* z = size ? std::memchr(d, 0, size) : nullptr;
    if (!z) throw std::runtime_error("unterminated address");
    const char* address = reinterpret_cast<const char*>(d);
    const size_t alen = static_cast<const uint8_t*>(z) - d;
    // "/1/fader1" has 9 characters and a terminator, so its type tags start at pad4(10) = 12.
    size_t pos = pad4(alen + 1);

    const char* tags = "";
    // Without a tag string the cursor has nothing to walk: value stays NaN and the argument text
    // is empty.
    size_t args_at = size;
    if (pos < size && d[pos] == ',') {
        const void* tz = std::memchr(d + pos, 0, size - pos);
        if (!tz) throw std::runtime_error("unterminated type tags");
        tags = reinterpret_cast<const char*>(d + pos + 1);
        args_at = pad4(static_cast<const uint8_t*>(tz) - d + 1);
    }

    char tag_text[kTagTextBytes];
    std::snprintf(tag_text, sizeof tag_text, "%s", tags);

    float value = NAN;
    {
        ArgCursor cur(tags, d, size, args_at);
        bool numeric = false;
        float v = 0.0f;
        // Takes the first numeric argument and skips the others, so "x", 7, 0.5 yields 7. 'T'
        // counts as 1, 'F' and 'N' as 0.
        while (cur.next(numeric, v) != 0) {
            if (numeric) {
                value = v;
                break;
            }
        }
    }
    char arg_text[kArgTextBytes];
    format_args(tags, d, size, args_at, arg_text);

    if (!l) return;
    // Holding the lock across the callbacks means that once retire_subscription returns, the
    // removed callback is neither running nor able to start.
    std::lock_guard<std::mutex> lk(l->sub_mutex);
    for (auto& s : l->subs) {
        // The pattern may sit anywhere in the address: "/1/fader1" also takes "/1/fader12".
        if (s->pattern.empty() || std::strstr(address, s->pattern.c_str()))
            s->callback(address, value, tag_text, arg_text);
    }
}

// oscpack walks bundle elements by their size fields and loops forever on a
// negative one, so the sizes are checked before it sees the bundle.
void check_bundle_sizes(const uint8_t* d, size_t size) {
    // Elements start after the 8 bytes of "#bundle" with its terminator and an 8-byte time tag.
    // With one 8-byte message in a 28-byte bundle, pos goes 16, 20, 28.
    size_t pos = 16;
    while (pos < size) {
        if (size - pos < 4) throw std::runtime_error("truncated bundle element size");
        const int32_t n = static_cast<int32_t>(be32(d + pos));
        pos += 4;
        // n is compared with the bytes that remain, so pos cannot pass size and size - pos cannot
        // wrap.
        if (n < 0 || static_cast<size_t>(n) > size - pos) throw std::runtime_error("bad bundle element size");
        pos += static_cast<size_t>(n);
    }
}

void dispatch_element(PortListener* l, const char* data, size_t size) {
    // The 8 compared bytes include the terminator. Anything shorter than the 16-byte bundle header
    // is decoded as a message.
    if (size > 15 && std::memcmp(data, "#bundle", 8) == 0) {
        check_bundle_sizes(reinterpret_cast<const uint8_t*>(data), size);
        ::osc::ReceivedBundle b(::osc::ReceivedPacket(data, size));
        for (auto it = b.ElementsBegin(); it != b.ElementsEnd(); ++it) {
            const ::osc::ReceivedBundleElement& e = *it;
            // A nested bundle gets its own size check here. Each level takes at least 20 bytes, so
            // the datagram's length bounds the recursion. When a later element throws, the earlier
            // ones have already reached their callbacks.
            dispatch_element(l, e.Contents(), static_cast<size_t>(e.Size()));
        }
        return;
    }
    dispatch_message(l, reinterpret_cast<const uint8_t*>(data), size);
}

// Opens the socket for l.key, which must be set beforehand. On failure the listener keeps fd -1,
// bound false and no thread.
void open_listener(PortListener& l) {
    const int port = l.key.port;
    if (port < 1 || port > 65535) {
        log_site(s_bind, 2, false, "OSC: bind() failed on port %d (err %d); modules on this port will be inactive",
                 port, EINVAL);
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_site(s_socket, 3, false, "OSC: socket() failed for port %d (err %d)", port, errno);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without a time-out a quiet port would block recvfrom, and with it the destructor's join. At
    // 250000 µs the loop looks at running about four times a second.
    timeval tv{};
    tv.tv_sec = 0;
    tv.tv_usec = kReceiveTimeoutUs;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = l.key.address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        log_site(s_bind, 2, false, "OSC: bind() failed on port %d (err %d); modules on this port will be inactive",
                 port, errno);
        ::close(fd);
        return;
    }
    l.fd = fd;
    l.bound = true;
    // fd and running are set before the thread starts: worker_loop reads both, and a false flag
    // would end it at once.
    l.running.store(true, std::memory_order_release);
    l.thread = std::thread([&l] { l.worker_loop(); });
}

}  // namespace

namespace {
// The head lives in a function so that it is ready whichever source file's static sites are
// constructed first.
LogSite*& log_sites() {
    static LogSite* head = nullptr;
    return head;
}
}  // namespace

LogSite::LogSite() : next(log_sites()) { log_sites() = this; }

void reset_log_sites() {
    for (LogSite* s = log_sites(); s; s = s->next) s->stamp.store(0, std::memory_order_relaxed);
}

void log_site(LogSite& site, int level, bool from_render_thread, const char* fmt, ...) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t prev = site.stamp.load(std::memory_order_relaxed);
    // Only a logged line moves the stamp, so a failure repeating every 100 ms still shows up about
    // every 5 s.
    if (prev != 0 && now - prev < kLogIntervalNs) return;
    // If several threads pass the check with the same stamp, the exchange lets one through and the
    // others drop their line.
    if (!site.stamp.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, fmt);
    if (from_render_thread) {
        char text[kRtLogTextBytes] = {};
        std::vsnprintf(text, sizeof text, fmt, ap);
        rt_log_push(text, level);
    } else {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        engine_log(text, level);
    }
    va_end(ap);
}

// Reads the datum for the next tag and moves pos_ past it. A datum can be located only by walking
// those before it, so a failed read sets ended_ and the following call returns 0.
char ArgCursor::next(Arg& a) {
    a = Arg{};
    if (ended_ || !tags_) return 0;
    const char t = *tags_;
    if (t == 0) {
        ended_ = true;
        return 0;
    }
    ++tags_;
    auto need = [this](size_t n) {
        // Alignment counts from the start of data_. fits() also rejects a pos_ already beyond
        // size_, which skipping the padding of a final string or blob can produce.
        if (pos_ % 4 != 0 || !fits(n)) {
            ended_ = true;
            return false;
        }
        return true;
    };
    switch (t) {
        case 'i':
            if (need(4)) {
                const int32_t v = static_cast<int32_t>(be32(data_ + pos_));
                a.integer = v;
                a.value = static_cast<float>(v);
                a.numeric = a.readable = true;
                pos_ += 4;
            }
            break;
        case 'h':
            if (need(8)) {
                const int64_t v = static_cast<int64_t>(be64(data_ + pos_));
                a.integer = v;
                a.value = static_cast<float>(v);
                a.numeric = a.readable = true;
                pos_ += 8;
            }
            break;
        case 'f':
            if (need(4)) {
                const uint32_t bits = be32(data_ + pos_);
                std::memcpy(&a.value, &bits, 4);
                a.numeric = a.readable = true;
                pos_ += 4;
            }
            break;
        case 'd':
            if (need(8)) {
                const uint64_t bits = be64(data_ + pos_);
                double v;
                std::memcpy(&v, &bits, 8);
                a.value = narrow(v);
                a.numeric = a.readable = true;
                pos_ += 8;
            }
            break;
        case 'T':
            a.value = 1.0f;
            a.numeric = a.readable = true;
            break;
        case 'F':
        case 'N':
            a.numeric = a.readable = true;
            break;
        case 's':
        case 'S':
            if (need(1)) {
                const void* z = std::memchr(data_ + pos_, 0, size_ - pos_);
                if (!z) {
                    ended_ = true;
                    break;
                }
                a.text = reinterpret_cast<const char*>(data_ + pos_);
                a.readable = true;
                // A string "abcd" at offset 8 has its terminator at 12, so the next argument
                // starts at pad4(13) = 16.
                pos_ = pad4(static_cast<size_t>(static_cast<const uint8_t*>(z) - data_) + 1);
            }
            break;
        case 'b':
            if (need(4)) {
                const int32_t n = static_cast<int32_t>(be32(data_ + pos_));
                pos_ += 4;
                // The length is signed on the wire; testing n < 0 first keeps it from becoming a
                // huge size_t. Only the n bytes must be present, not their padding.
                if (n < 0 || !fits(static_cast<size_t>(n))) {
                    ended_ = true;
                    break;
                }
                pos_ += pad4(static_cast<size_t>(n));
                a.readable = true;
            }
            break;
        case 'c':
        case 'm':
        case 'r':
            if (need(4)) {
                pos_ += 4;
                a.readable = true;
            }
            break;
        case 't':
            if (need(8)) {
                pos_ += 8;
                a.readable = true;
            }
            break;
        case 'I':
        case '[':
        case ']': a.readable = true; break;
        // The data size of an unknown type is not known, so nothing after it can be located.
        default: ended_ = true; break;
    }
    return t;
}

uint32_t resolve_bind_address(const char* text, int port) {
    if (!text || !*text) return htonl(INADDR_LOOPBACK);
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) == 1) return a.s_addr;
    log_site(s_bind_ip, 2, false, "OSC: invalid bind IP '%s' for port %d; falling back to 127.0.0.1", text, port);
    return htonl(INADDR_LOOPBACK);
}

void PortListener::worker_loop() {
    uint8_t buf[kReceiveBufferBytes];
    while (running.load(std::memory_order_acquire)) {
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
        // Time-outs, receive errors and empty datagrams all lead back to the check of running.
        if (n < 1) continue;
        // An exception leaving the thread function would terminate the process, so a malformed
        // packet is logged and the loop goes on.
        try {
            dispatch_packet(this, buf, static_cast<size_t>(n));
        } catch (const std::exception& e) {
            log_site(s_parse, 2, false, "OSC: parse error on port %d: %s", key.port, e.what());
        }
    }
}

void dispatch_packet(PortListener* listener, const uint8_t* data, size_t size) {
    dispatch_element(listener, reinterpret_cast<const char*>(data), size);
}

SubscriptionHolder* make_subscription(int port, const char* bind_text, const char* pattern, OscCallback callback) {
    auto* h = new SubscriptionHolder;
    h->key.port = port;
    h->key.address = resolve_bind_address(bind_text, port);
    auto sub = new_subscription(pattern, std::move(callback));

    // Held through the look-up, the bind and the insertion, so two calls with the same key cannot
    // both open a socket.
    std::lock_guard<std::mutex> lk(registry_mutex());
    auto& reg = registry();
    auto it = reg.find(h->key);
    if (it != reg.end()) {
        h->listener = it->second;
    } else {
        h->listener = std::make_shared<PortListener>();
        h->listener->key = h->key;
        open_listener(*h->listener);
        // A listener that failed to bind belongs to this holder alone; the next call with the same
        // key tries the bind again.
        if (h->listener->bound) reg[h->key] = h->listener;
    }
    // Added while the registry is held, so housekeeping cannot unregister a
    // listener between the look-up and the subscription.
    std::lock_guard<std::mutex> sl(h->listener->sub_mutex);
    h->subscription = sub.get();
    h->listener->subs.push_back(std::move(sub));
    return h;
}

// Once this returns the callback no longer runs, so whatever it captured may be destroyed. A
// holder may be passed only once, since housekeeping deletes each queued entry.
void retire_subscription(SubscriptionHolder* h) {
    if (!h) return;
    if (h->listener && h->subscription) {
        std::unique_ptr<OscSubscription> gone;  // destroyed after the mutex is released
        {
            std::lock_guard<std::mutex> sl(h->listener->sub_mutex);
            auto& subs = h->listener->subs;
            for (auto it = subs.begin(); it != subs.end(); ++it) {
                if (it->get() == h->subscription) {
                    gone = std::move(*it);
                    subs.erase(it);
                    break;
                }
            }
        }
    }
    h->subscription = nullptr;
    std::lock_guard<std::mutex> rl(retired_mutex());
    retired().push_back(h);
}

std::shared_ptr<PortListener> make_unbound_listener() { return std::make_shared<PortListener>(); }

// The list owns the subscription; the returned pointer is valid only while it stays there.
OscSubscription* add_subscription(PortListener& l, const char* pattern, OscCallback callback) {
    auto sub = new_subscription(pattern, std::move(callback));
    std::lock_guard<std::mutex> sl(l.sub_mutex);
    l.subs.push_back(std::move(sub));
    return l.subs.back().get();
}

int registered_listener_count() {
    std::lock_guard<std::mutex> lk(registry_mutex());
    return static_cast<int>(registry().size());
}
bool listener_running(const PortListener* l) { return l && l->running.load(std::memory_order_acquire); }
bool listener_bound(const PortListener* l) { return l && l->bound; }

}  // namespace tovra::osc

namespace tovra {

void opensound_housekeeping() {
    using namespace osc;
    std::vector<SubscriptionHolder*> batch;
    {
        std::lock_guard<std::mutex> rl(retired_mutex());
        // Swapping the queue out keeps retired_mutex free during the joins below, so retiring is
        // not held up.
        batch.swap(retired());
    }
    for (SubscriptionHolder* h : batch) {
        {
            std::lock_guard<std::mutex> lk(registry_mutex());
            auto& reg = registry();
            auto it = reg.find(h->key);
            // A holder whose bind failed can carry the same key as a registered listener, so the
            // pointer is compared as well. Emptiness is tested under the registry lock, which
            // keeps make_subscription from adding to the listener before it is erased.
            if (it != reg.end() && it->second == h->listener) {
                bool empty;
                {
                    std::lock_guard<std::mutex> sl(h->listener->sub_mutex);
                    empty = h->listener->subs.empty();
                }
                if (empty) reg.erase(it);
            }
        }
        delete h;  // the last share of a listener stops and joins its thread here
    }
}

}  // namespace tovra
