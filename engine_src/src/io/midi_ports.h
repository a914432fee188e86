// MIDI port I/O: the port name lists, the ports shared by the nodes routed to
// them, the input callback into the MIDI-in ring, and the MIDI-out ring with
// the worker that sends it. Every function runs on the application thread
// unless its comment names another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_graph.h"

namespace tovra {

// Where a listed port lives: the backend API and the port number inside it.
struct MidiPortSlot {
    std::string name;  // "<API>: <port name>", empty when the name could not be read
    int api = -1;
    unsigned local = 0;
};

// An open input port; closing happens in the destructor.
class MidiInHandle {
public:
    virtual ~MidiInHandle() = default;
};

// An open output port. send may run on the MIDI-out worker while the
// application thread drops its last reference; the object lives until both are done.
class MidiOutHandle {
public:
    virtual ~MidiOutHandle() = default;
    // MIDI-out worker thread. May throw; the worker swallows it.
    virtual void send(const uint8_t* bytes, size_t count) = 0;
};

// The port system behind the lists (RtMidi over every API that starts; a
// fake in tests).
class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    // Ports of every available API, in API order then port order.
    virtual void enumerate(bool output, std::vector<MidiPortSlot>& ports) = 0;
    // The port at a combined index counted over the live APIs (for an index
    // beyond the last listing). False when no API has it.
    virtual bool resolve(bool output, int index, MidiPortSlot& where) = 0;
    // Opens a port; `name` receives the name the port reports now. Null on failure.
    // Incoming messages go to midi_callback with port_index as user data.
    virtual MidiInHandle* open_input(const MidiPortSlot& where, int port_index, std::string& name) = 0;
    virtual std::shared_ptr<MidiOutHandle> open_output(const MidiPortSlot& where, std::string& name) = 0;
};

// Whether a MIDI API's failure to start is reported now: true once per API
// (the RtMidi API number) and direction in a process. The inputs and the
// outputs are listed on two threads at once, so any thread may ask.
bool first_unavailable_report(bool output, int api);

MidiBackend& midi_backend();
// Tests: replaces the backend (null restores RtMidi). Close all ports first.
void set_midi_backend_for_testing(MidiBackend* backend);

// One open port and the name it reported when opened.
class OpenMidiPort : public SharedMidiPort {
public:
    int port_index = -1;
    std::string name;
};

class MidiInputPort : public OpenMidiPort {
public:
    std::unique_ptr<MidiInHandle> handle;
};

class MidiOutputPort : public OpenMidiPort {
public:
    std::shared_ptr<MidiOutHandle> handle;
};

struct MidiNameCache {
    std::vector<MidiPortSlot> ports;
    bool valid = false;
};

MidiNameCache& midi_input_cache();
MidiNameCache& midi_output_cache();

void rebuild_midi_input_cache();
void rebuild_midi_output_cache();
// Blanks later duplicates of a name (a device replugged while held open) and
// logs the enumeration.
void tvo_midi_cache_hygiene(std::vector<std::string>& names, const char* kind);

// Backend input thread(s): queues one message for the render thread.
void midi_callback(double timestamp, std::vector<unsigned char>* message, void* user_data);

// 256 packed entries (the MIDI-in packing, the port is the output port),
// one producer (the rendering thread) and one consumer (the MIDI-out worker).
struct MidiOutRing {
    std::atomic<uint64_t> entries[256] = {};
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> read{0};

    // Rendering thread. False when 255 messages wait.
    bool push(uint8_t status, uint8_t d1, uint8_t d2, int32_t port);
    // MIDI-out worker.
    bool pop(uint64_t& packed);
};

extern MidiOutRing g_midi_out_ring;

// Number of bytes a message with this status carries on the wire; 0 for a
// status that a three-byte record cannot carry (system exclusive, data bytes).
int midi_message_length(uint8_t status);

struct MidiOutWorker {
    std::atomic<uint8_t> started{0};
    std::atomic<uint8_t> running{0};
    std::thread thread;
};

MidiOutWorker& midi_out_worker();
// Body of the MIDI-out worker thread.
void midi_out_worker_loop();
// Starts the worker unless it runs (engine_init).
void start_midi_out_worker();
// Stops and joins the worker when it was started.
void stop_midi_out_worker();

}  // namespace tovra
