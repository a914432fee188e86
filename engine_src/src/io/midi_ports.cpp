/*
 * Lists the MIDI ports of the RtMidi APIs, opens one port per index for all nodes routed to it,
 * and carries messages in and out through two rings. Both directions share rebuild, route_node,
 * close_all and copy_port_name, each given a MidiSide. Incoming messages pass from midi_callback
 * into g_midi_in_ring; outgoing ones pass from g_midi_out_ring through the worker to the handle of
 * their port. The port maps and routing change under g_audio_mutex, but devices are opened and
 * closed outside it. An index is a place in the last listing, which each count call renews.
 */
#include "io/midi_ports.h"

#include <RtMidi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "api_guard.h"
#include "engine_globals.h"
#include "engine_log.h"
#include "io/midi_in_ring.h"
#include "io/name_copy.h"
#include "tovra_api.h"

namespace tovra {

// Each API owns two neighbouring flags, input then output: API number 2 uses flags 4 and 5.
// Numbers out of range share the extra pair at the end.
bool first_unavailable_report(bool output, int api) {
    static std::atomic<bool> reported[2 * (RtMidi::NUM_APIS + 1)];
    const int slot = api >= 0 && api < RtMidi::NUM_APIS ? api : RtMidi::NUM_APIS;
    // The exchange sets the flag and returns its old value in one step, so of two threads asking
    // at once only one gets true.
    return !reported[slot * 2 + (output ? 1 : 0)].exchange(true);
}

namespace {

constexpr const char* kInputClient = "RtMidi Input Client";
constexpr const char* kOutputClient = "RtMidi Output Client";
constexpr unsigned kInputQueueLimit = 100;

std::string compose_port_name(RtMidi::Api api, const std::string& name) {
    // A blank name stays blank instead of becoming a bare API prefix, because rebuild and
    // route_node treat an empty name as one that matches nothing.
    if (name.empty()) return std::string();
    return RtMidi::getApiDisplayName(api) + ": " + name;
}

std::vector<RtMidi::Api> midi_apis() {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return apis;
}

// Runs fn on a temporary port object of one API (may throw).
template <class Fn>
void with_probe(bool output, RtMidi::Api api, Fn&& fn) {
    // The probe lives only for the duration of fn, which must not keep the reference. The cast to
    // the common base lets one callback serve both directions.
    if (output) {
        RtMidiOut probe(api, kOutputClient);
        fn(static_cast<RtMidi&>(probe));
    } else {
        RtMidiIn probe(api, kInputClient, kInputQueueLimit);
        fn(static_cast<RtMidi&>(probe));
    }
}

// An API whose system does not start (no ALSA sequencer, no JACK server
// that throws) is reported once per direction and skipped.
void report_unavailable(bool output, RtMidi::Api api, const char* what) {
    if (!first_unavailable_report(output, static_cast<int>(api))) return;
    log_line(2, "MIDI %s: %s unavailable (%s); skipped.", output ? "output" : "input",
             RtMidi::getApiDisplayName(api).c_str(), what);
}

// Owns the RtMidi input object. Destroying the handle ends the callbacks and closes the port.
class RtMidiInHandle : public MidiInHandle {
public:
    explicit RtMidiInHandle(std::unique_ptr<RtMidiIn> in) : in_(std::move(in)) {}
    ~RtMidiInHandle() override {
        // The callback is cancelled before the port closes. A destructor is noexcept by default,
        // so an exception leaving it would end the process; hence the catch.
        try {
            in_->cancelCallback();
            in_->closePort();
        } catch (...) {
        }
    }

private:
    std::unique_ptr<RtMidiIn> in_;
};

// Owns the RtMidi output object. It is held by shared_ptr, so the port closes when the last holder
// lets go, which may be the worker after a send.
class RtMidiOutHandle : public MidiOutHandle {
public:
    explicit RtMidiOutHandle(std::unique_ptr<RtMidiOut> out) : out_(std::move(out)) {}
    ~RtMidiOutHandle() override {
        try {
            out_->closePort();
        } catch (...) {
        }
    }
    void send(const uint8_t* bytes, size_t count) override { out_->sendMessage(bytes, count); }

private:
    std::unique_ptr<RtMidiOut> out_;
};

// Numbers ports across all compiled APIs: the ports of the first API come first, then those of the
// next. enumerate and resolve must walk the APIs in the same order, or an index would mean
// different ports in each.
class RtMidiBackend : public MidiBackend {
public:
    void enumerate(bool output, std::vector<MidiPortSlot>& ports) override {
        for (RtMidi::Api api : midi_apis()) {
            try {
                with_probe(output, api, [&](RtMidi& probe) {
                    const unsigned n = probe.getPortCount();
                    ports.reserve(ports.size() + n);
                    for (unsigned i = 0; i < n; ++i) {
                        MidiPortSlot s;
                        s.api = static_cast<int>(api);
                        s.local = i;
                        // A port whose name cannot be read still takes a slot with a blank name.
                        // Leaving it out would shift the index of every port after it.
                        try {
                            s.name = compose_port_name(api, probe.getPortName(i));
                        } catch (...) {
                            s.name.clear();
                        }
                        ports.push_back(std::move(s));
                    }
                });
            } catch (const std::exception& e) {
                report_unavailable(output, api, e.what());
            } catch (...) {
                report_unavailable(output, api, "unknown error");
            }
        }
    }

    bool resolve(bool output, int index, MidiPortSlot& where) override {
        if (index < 0) return false;
        // Counts down through the APIs. With 3 ports in the first and 4 in the second, index 5 is
        // not below 3, becomes 2, and so is local port 2 of the second API.
        unsigned remaining = static_cast<unsigned>(index);
        for (RtMidi::Api api : midi_apis()) {
            unsigned n = 0;
            try {
                with_probe(output, api, [&](RtMidi& probe) { n = probe.getPortCount(); });
            } catch (...) {
                // An API that does not start counts as having no ports, just as enumerate adds
                // none for it.
                n = 0;
            }
            if (remaining < n) {
                where.api = static_cast<int>(api);
                where.local = remaining;
                return true;
            }
            remaining -= n;
        }
        return false;
    }

    // The caller owns the returned handle. If any step throws, the unique_ptr frees the RtMidi
    // object and the result is null, though `name` may already have been set.
    MidiInHandle* open_input(const MidiPortSlot& where, int port_index, std::string& name) override {
        try {
            const auto api = static_cast<RtMidi::Api>(where.api);
            auto in = std::make_unique<RtMidiIn>(api, kInputClient, kInputQueueLimit);
            name = compose_port_name(api, in->getPortName(where.local));
            in->openPort(where.local, "RtMidi Input");
            // The index itself travels in the pointer value, so there is no object that must
            // outlive the callback. midi_callback casts it back.
            in->setCallback(&midi_callback, reinterpret_cast<void*>(static_cast<intptr_t>(port_index)));
            // RtMidi filters system exclusive, timing and active sensing by default. This lets
            // them all through, and midi_callback does its own filtering.
            in->ignoreTypes(false, false, false);
            return new RtMidiInHandle(std::move(in));
        } catch (...) {
            return nullptr;
        }
    }

    std::shared_ptr<MidiOutHandle> open_output(const MidiPortSlot& where, std::string& name) override {
        try {
            const auto api = static_cast<RtMidi::Api>(where.api);
            auto out = std::make_unique<RtMidiOut>(api, kOutputClient);
            name = compose_port_name(api, out->getPortName(where.local));
            out->openPort(where.local, "RtMidi Output");
            return std::make_shared<RtMidiOutHandle>(std::move(out));
        } catch (...) {
            return nullptr;
        }
    }
};

// Consulted on each midi_backend call; null selects the RtMidi backend.
MidiBackend* g_backend_override = nullptr;

// The input and output sides differ only in these.
struct MidiSide {
    bool output;
    const char* kind;
    MidiNameCache& cache;
    std::unordered_map<int, SharedMidiPort*>& ports;
    std::unordered_map<int, int>& routing;
    const char* open_failed;
    const char* swap_failed;
    const char* retired;
};

MidiNameCache g_input_cache;
MidiNameCache g_output_cache;

MidiSide input_side() {
    return {false,
            "input",
            g_input_cache,
            g_active_midi_ports,
            g_node_midi_routing,
            "Failed to open requested MIDI port (after retry).",
            "MIDI identity swap: stale port retired but fresh open FAILED after retry; holders released until reassert.",
            "MIDI input: retired orphaned/ghost handle(s) during rescan."};
}

MidiSide output_side() {
    return {true,
            "output",
            g_output_cache,
            g_active_midi_output_ports,
            g_node_midi_output_routing,
            "Failed to open requested MIDI OUTPUT port (after retry).",
            "MIDI OUTPUT identity swap: stale port retired but fresh open FAILED after retry; holders released until "
            "reassert.",
            "MIDI output: retired orphaned/ghost handle(s) during rescan."};
}

// An unchecked downcast: it relies on the port maps holding only OpenMidiPort objects, which is
// what open_port creates.
OpenMidiPort* as_open(SharedMidiPort* p) { return static_cast<OpenMidiPort*>(p); }

// Lists the ports again, blanks duplicate names, then retires each open port whose recorded name
// is no longer listed. The match is by name at any index: a port opened as A at index 0 survives a
// new listing of B, A, and route_node replaces it when a node next asks for index 0. Routing
// entries are left alone, so a node may name an index that has no open port.
void rebuild(const MidiSide& side) {
    MidiNameCache& cache = side.cache;
    cache.ports.clear();
    midi_backend().enumerate(side.output, cache.ports);

    std::vector<std::string> names;
    names.reserve(cache.ports.size());
    for (const MidiPortSlot& s : cache.ports) names.push_back(s.name);
    tvo_midi_cache_hygiene(names, side.kind);
    // The hygiene step clears names but keeps the length of the list, so the names can be written
    // back index by index.
    for (size_t i = 0; i < names.size(); ++i) cache.ports[i].name = names[i];

    std::vector<SharedMidiPort*> stale;
    {
        SpinGuard g(g_audio_mutex);
        for (auto it = side.ports.begin(); it != side.ports.end();) {
            const std::string& recorded = as_open(it->second)->name;
            bool listed = false;
            // A port that reported no name when opened cannot be recognised again, so it is
            // retired at every rebuild.
            if (!recorded.empty())
                for (const std::string& n : names)
                    if (n == recorded) {
                        listed = true;
                        break;
                    }
            if (listed) {
                ++it;
            } else {
                stale.push_back(it->second);
                it = side.ports.erase(it);
            }
        }
    }
    // Deleting a port closes its device, so it waits until the lock is released; otherwise other
    // threads would spin for as long as the close takes.
    for (SharedMidiPort* p : stale) delete p;
    if (!stale.empty()) engine_log(side.retired, 2);
    cache.valid = true;
}

// Opens the device at a combined index and returns a new port owned by the caller, or null. `port`
// must not be negative. The use count is left for route_node to set, and the port is not yet in
// the map.
OpenMidiPort* open_port(const MidiSide& side, int port) {
    MidiPortSlot where;
    const MidiNameCache& cache = side.cache;
    // A listed index uses its cached slot; an index past the end of the listing is looked up among
    // the live APIs.
    if (port < static_cast<int>(cache.ports.size())) {
        where = cache.ports[static_cast<size_t>(port)];
    } else if (!midi_backend().resolve(side.output, port, where)) {
        return nullptr;
    }
    std::string name;
    if (side.output) {
        std::shared_ptr<MidiOutHandle> h = midi_backend().open_output(where, name);
        if (!h) return nullptr;
        auto* p = new MidiOutputPort();
        p->handle = std::move(h);
        p->port_index = port;
        // Keeps the name reported at opening, not the cached one, so a device that changed since
        // the listing shows up as a mismatch in route_node.
        p->name = name;
        return p;
    }
    MidiInHandle* h = midi_backend().open_input(where, port, name);
    if (!h) return nullptr;
    auto* p = new MidiInputPort();
    p->handle.reset(h);
    p->port_index = port;
    p->name = name;
    return p;
}

// Routes a node to a port, or to none when `port` is negative; returns 1 on success and 0 when the
// open failed. It works in three stages: under the lock it decides between sharing and replacing
// an open port, without the lock it closes and opens devices, and under the lock again it drops
// the old claim and records the result.
int route_node(const MidiSide& side, int node, int port) {
    std::string wanted;
    if (port >= 0) {
        if (!side.cache.valid) rebuild(side);
        // `wanted` stays empty for a blank or unlisted port. An open port at such an index is then
        // never shared but retired and opened anew.
        if (port < static_cast<int>(side.cache.ports.size())) wanted = side.cache.ports[static_cast<size_t>(port)].name;
    }

    int previous = -1;
    bool swapped = false;
    int inherited = 0;
    bool shared = false;
    SharedMidiPort* retired = nullptr;
    {
        SpinGuard g(g_audio_mutex);
        auto r = side.routing.find(node);
        if (r != side.routing.end()) previous = r->second;
        auto p = port >= 0 ? side.ports.find(port) : side.ports.end();
        if (p != side.ports.end()) {
            if (!wanted.empty() && wanted == as_open(p->second)->name) {
                // The node already holds its claim on this port, so counting it again would keep
                // the port open after the last node left.
                if (previous == port) return 1;
                ++p->second->use_count;
                shared = true;
            } else {
                swapped = true;
                // The other nodes on this index keep their routing, so their claims must pass to
                // the replacement port.
                inherited = p->second->use_count;
                retired = p->second;
                side.ports.erase(p);
            }
        }
    }
    // Closes the old device before the new one is opened at the same index.
    delete retired;

    OpenMidiPort* opened = nullptr;
    bool ok = true;
    if (port >= 0 && !shared) {
        opened = open_port(side, port);
        if (!opened) {
            // A failed open gets one more try after 40 ms. The wait blocks the calling thread but
            // not the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            opened = open_port(side, port);
        }
        if (!opened) {
            engine_log(swapped ? side.swap_failed : side.open_failed, 2);
            ok = false;
        }
    }

    SharedMidiPort* released = nullptr;
    {
        SpinGuard g(g_audio_mutex);
        // When the node stays on the same index its claim is already part of the inherited count,
        // so nothing is released here.
        if (previous >= 0 && previous != port) {
            auto p = side.ports.find(previous);
            // The previous port may be gone already, retired by a rebuild, hence the check before
            // the count is lowered. The last claim to go takes the port out of the map.
            if (p != side.ports.end() && --p->second->use_count < 1) {
                released = p->second;
                side.ports.erase(p);
            }
        }
        // A failed open releases the node's claim on its previous port too,
        // also when that was this very index (it has been retired above).
        if (opened) {
            // Example: a replaced port had 3 claims. A node arriving from another port makes it 3
            // + 1 = 4; a node that was already routed here is among the 3, so it stays 3. A port
            // opened where none was starts at 1.
            opened->use_count = swapped ? inherited + (previous != port ? 1 : 0) : 1;
            side.ports[port] = opened;
        }
        side.routing[node] = (ok && port >= 0) ? port : -1;
        g_graph_dirty.store(true);
    }
    delete released;
    return ok ? 1 : 0;
}

// Empties the maps under the lock and closes the devices after it. The name cache stays valid, and
// with the routing cleared a later route_node starts with no previous port to release.
void close_all(const MidiSide& side) {
    std::vector<SharedMidiPort*> doomed;
    {
        SpinGuard g(g_audio_mutex);
        for (auto& kv : side.ports) doomed.push_back(kv.second);
        side.ports.clear();
        side.routing.clear();
    }
    for (SharedMidiPort* p : doomed) delete p;
}

void copy_port_name(const MidiSide& side, int index, char* buffer, int length) {
    if (!buffer || length < 1) return;
    // Lists the ports only if that has not happened yet, so names read after a count call match
    // the indexes it counted. An index out of range gives an empty string.
    if (!side.cache.valid) rebuild(side);
    const auto& ports = side.cache.ports;
    const char* name = (index >= 0 && index < static_cast<int>(ports.size())) ? ports[index].name.c_str() : "";
    copy_name_out(name, buffer, length);
}

}  // namespace

MidiBackend& midi_backend() {
    static RtMidiBackend real;
    return g_backend_override ? *g_backend_override : real;
}

void set_midi_backend_for_testing(MidiBackend* backend) {
    g_backend_override = backend;
    // Fresh caches are marked invalid, so the next request lists the ports of the new backend
    // instead of reusing old names.
    g_input_cache = MidiNameCache{};
    g_output_cache = MidiNameCache{};
}

MidiNameCache& midi_input_cache() { return g_input_cache; }
MidiNameCache& midi_output_cache() { return g_output_cache; }

void rebuild_midi_input_cache() { rebuild(input_side()); }
void rebuild_midi_output_cache() { rebuild(output_side()); }

// Keeps the first of several equal names and clears the later ones in place, so indexes do not
// move: A, B, A becomes A, B, blank, with one counted. Names already blank are skipped and not
// counted. The log line is written at level 2 when something was blanked, else at level 1.
void tvo_midi_cache_hygiene(std::vector<std::string>& names, const char* kind) {
    int blanked = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) continue;
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (names[j] == names[i]) {
                names[j].clear();
                ++blanked;
            }
        }
    }
    std::string line = std::string("MIDI ") + kind + " enumeration:";
    for (size_t k = 0; k < names.size(); ++k)
        line += " [" + std::to_string(k) + "] " + (names[k].empty() ? std::string("(blank)") : names[k]);
    if (blanked > 0)
        line += "  \xE2\x80\x94 " + std::to_string(blanked) + " ghost duplicate(s) blanked (held-open-across-replug)";
    engine_log(line.c_str(), blanked > 0 ? 2 : 1);
}

void midi_callback(double, std::vector<unsigned char>* message, void* user_data) {
    if (!message || message->empty()) return;
    const std::vector<unsigned char>& m = *message;
    // Real-time messages such as clock and active sensing have status 0xF8 and above. They are
    // dropped before the activity flag is set, so a steady clock does not count as activity.
    if (m[0] >= 0xF8) return;
    g_midi_activity.store(true);
    // The ring record has room for three bytes. Missing ones become 0: a program change C0 05 is
    // queued with data 2 = 0.
    const uint8_t d1 = m.size() >= 2 ? m[1] : 0;
    const uint8_t d2 = m.size() >= 3 ? m[2] : 0;
    g_midi_in_ring.push(m[0], d1, d2, static_cast<int32_t>(reinterpret_cast<intptr_t>(user_data)));
}

MidiOutRing g_midi_out_ring;

// The indexes run 0 to 255, and one slot stays empty so that equal indexes mean an empty ring.
// With read at 0 and write at 255, next is 0 and the push is refused with 255 messages waiting.
bool MidiOutRing::push(uint8_t status, uint8_t d1, uint8_t d2, int32_t port) {
    const uint32_t w = write.load(std::memory_order_relaxed);
    const uint32_t next = (w + 1) & 255u;
    // Pairs with the release store in pop: a slot is reused only once the consumer has finished
    // reading it.
    if (next == read.load(std::memory_order_acquire)) return false;
    entries[w].store(pack_midi_entry(status, d1, d2, port), std::memory_order_relaxed);
    // Published after the entry is stored, so a consumer that sees the new index also sees the
    // entry.
    write.store(next, std::memory_order_seq_cst);
    return true;
}

// Leaves `packed` untouched and returns false when the ring is empty. The read index moves on only
// after the entry is copied, because that hands the slot back to the producer.
bool MidiOutRing::pop(uint64_t& packed) {
    const uint32_t r = read.load(std::memory_order_relaxed);
    if (r == write.load(std::memory_order_acquire)) return false;
    packed = entries[r].load(std::memory_order_relaxed);
    read.store((r + 1) & 255u, std::memory_order_release);
    return true;
}

int midi_message_length(uint8_t status) {
    // The tests rise in order, so each covers a range over all channels: 0x93 passes the first and
    // gives 3, 0xC5 gives 2.
    if (status < 0x80) return 0;
    if (status < 0xC0) return 3;  // note off/on, poly pressure, control change
    if (status < 0xE0) return 2;  // program change, channel pressure
    if (status < 0xF0) return 3;  // pitch bend
    switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
        return 2;
    case 0xF2:  // song position
        return 3;
    case 0xF0:  // system exclusive start and end
    case 0xF7:
        return 0;
    default:  // tune request, undefined system common, real time
        return 1;
    }
}

MidiOutWorker& midi_out_worker() {
    static MidiOutWorker* w = new MidiOutWorker();  // outlives static destruction
    return *w;
}

// Sends queued messages until it is told to stop. `running` is checked only when the ring is found
// empty, so messages queued before a stop still go out first.
void midi_out_worker_loop() {
    MidiOutWorker& st = midi_out_worker();
    if (!st.running.load()) return;
    for (;;) {
        uint64_t packed = 0;
        if (!g_midi_out_ring.pop(packed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!st.running.load()) return;
            continue;
        }
        const MidiInRingEvent e = unpack_midi_entry(packed);
        if (e.port < 0) continue;
        // The handle is copied under the lock and used after it. The application thread may delete
        // the port meanwhile, and this reference keeps the device open until send returns.
        std::shared_ptr<MidiOutHandle> out;
        {
            SpinGuard g(g_audio_mutex);
            auto it = g_active_midi_output_ports.find(e.port);
            if (it != g_active_midi_output_ports.end()) out = static_cast<MidiOutputPort*>(it->second)->handle;
        }
        const int length = midi_message_length(e.status);
        // A message for a port that is not open is dropped, not kept for later.
        if (!out || length == 0) continue;
        const uint8_t bytes[3] = {e.status, e.data1, e.data2};
        // An exception leaving the thread function would end the process, so a failed send loses
        // just that message.
        try {
            out->send(bytes, static_cast<size_t>(length));
        } catch (...) {
        }
    }
}

namespace {

// Joins a running worker when the process ends, before the graph it reads
// goes away (constructed at the first start, so destroyed before the globals).
struct WorkerStopAtExit {
    ~WorkerStopAtExit() { stop_midi_out_worker(); }
};

}  // namespace

void start_midi_out_worker() {
    static WorkerStopAtExit stop_at_exit;
    (void)stop_at_exit;
    MidiOutWorker& st = midi_out_worker();
    uint8_t expected = 0;
    // Only the caller that turns `started` from 0 to 1 goes on; a second start returns without
    // touching the thread.
    if (!st.started.compare_exchange_strong(expected, 1)) return;
    // Must come before the thread is created, because the loop returns at once when it finds
    // `running` clear.
    st.running.store(1);
    try {
        st.thread = std::thread(&midi_out_worker_loop);
    } catch (...) {
        // Both flags are put back when the thread cannot be created, so a later start can try
        // again.
        st.running.store(0);
        st.started.store(0);
        throw;
    }
}

// Returns once the worker has emptied the ring and ended. It must not be called from the worker,
// which cannot join itself.
void stop_midi_out_worker() {
    MidiOutWorker& st = midi_out_worker();
    if (!st.started.load()) return;
    st.running.store(0);
    if (st.thread.joinable()) st.thread.join();
    // Cleared after the join, since a new start assigns to `thread`, and assigning to a
    // std::thread that is still joinable ends the process.
    st.started.store(0);
}

}  // namespace tovra

using namespace tovra;

TOVRA_API int engine_get_midi_input_count(void) {
    return api_guard("engine_get_midi_input_count", 0, [] {
        // Lists afresh on each call, which can also close open ports that are no longer listed.
        rebuild_midi_input_cache();
        return static_cast<int>(midi_input_cache().ports.size());
    });
}

TOVRA_API void engine_get_midi_input_name(int index, char* buffer, int length) {
    api_guard("engine_get_midi_input_name", [&] { copy_port_name(input_side(), index, buffer, length); });
}

TOVRA_API int engine_set_node_midi_port(int node_id, int port_index) {
    return api_guard("engine_set_node_midi_port", 0, [&] { return route_node(input_side(), node_id, port_index); });
}

TOVRA_API void engine_close_midi_input(void) {
    api_guard("engine_close_midi_input", [] { close_all(input_side()); });
}

TOVRA_API int engine_get_midi_output_count(void) {
    return api_guard("engine_get_midi_output_count", 0, [] {
        rebuild_midi_output_cache();
        return static_cast<int>(midi_output_cache().ports.size());
    });
}

TOVRA_API void engine_get_midi_output_name(int index, char* buffer, int length) {
    api_guard("engine_get_midi_output_name", [&] { copy_port_name(output_side(), index, buffer, length); });
}

TOVRA_API int engine_set_node_midi_output_port(int node_id, int port_index) {
    return api_guard("engine_set_node_midi_output_port", 0,
                     [&] { return route_node(output_side(), node_id, port_index); });
}

TOVRA_API void engine_close_midi_output(void) {
    api_guard("engine_close_midi_output", [] {
        // The worker goes first, so messages still queued are sent while their ports are open. It
        // stays stopped until start_midi_out_worker is called again.
        stop_midi_out_worker();
        close_all(output_side());
    });
}

TOVRA_API bool engine_midi_out_ring_push(uint8_t status, uint8_t data1, uint8_t data2, int32_t port_index) {
    return g_midi_out_ring.push(status, data1, data2, port_index);
}
