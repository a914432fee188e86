// The LV2 face of the bridge core: ports in, ports out, nothing else. Slot
// control ports that changed since the last run are host changes at offset 0
// (the first run reports all of them, as a restored project); application
// moves leave on the notify port as patch:Set events. Names cannot change in
// LV2 (the TTL fixes "Slot 0000" ... "Slot 0511"), so the name calls are no-ops.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bridge_core.h"
#include "idle_thread.h"
#include "uris.h"

namespace sorvanta::lv2 {

namespace {

// Holds the integer ids of the URIs in use, looked up once at construction so that run compares
// and writes plain numbers and never calls the host's mapper.
struct Uris {
    LV2_URID atom_blank, atom_object, atom_float, atom_double, atom_long, atom_int, atom_urid, atom_sequence,
        midi_event, time_position, time_bpm, time_speed, time_beat, time_beat_unit, patch_set, patch_property,
        patch_value, take_over, refresh_names;
    LV2_URID slot[kNumParams];

    void map_all(LV2_URID_Map* m) {
        auto map = [m](const char* uri) { return m->map(m->handle, uri); };
        atom_blank = map(LV2_ATOM__Blank);
        atom_object = map(LV2_ATOM__Object);
        atom_float = map(LV2_ATOM__Float);
        atom_double = map(LV2_ATOM__Double);
        atom_long = map(LV2_ATOM__Long);
        atom_int = map(LV2_ATOM__Int);
        atom_urid = map(LV2_ATOM__URID);
        atom_sequence = map(LV2_ATOM__Sequence);
        midi_event = map(LV2_MIDI__MidiEvent);
        time_position = map(LV2_TIME__Position);
        time_bpm = map(LV2_TIME__beatsPerMinute);
        time_speed = map(LV2_TIME__speed);
        time_beat = map(LV2_TIME__beat);
        time_beat_unit = map(LV2_TIME__beatUnit);
        patch_set = map(LV2_PATCH__Set);
        patch_property = map(LV2_PATCH__property);
        patch_value = map(LV2_PATCH__value);
        take_over = map(SORVANTA_BRIDGE_TAKE_OVER);
        refresh_names = map(SORVANTA_BRIDGE_REFRESH_NAMES);
        for (int i = 0; i < kNumParams; ++i) {
            char uri[96];
            // Four digits with leading zeros: slot 7 ends in "0007". The result must match the
            // slot's URI in the TTL for the host to recognise the parameter.
            std::snprintf(uri, sizeof uri, SORVANTA_BRIDGE_SLOT_PREFIX "%04d", i);
            slot[i] = map(uri);
        }
    }
};

// Idle thread to render thread: application moves waiting for the notify port.
class ValueQueue {
public:
    struct Item {
        int slot;
        float value;
    };
    // One writer and one reader share the ring without a lock. The counters only grow and are
    // reduced modulo kCap on access; their unsigned difference is the fill level even after they
    // wrap, and because 4096 divides 2^32 the slot sequence continues across the wrap.
    void push(const Item& it) {  // idle thread
        const uint32_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= kCap) return;  // full: the move is not shown
        items_[w % kCap] = it;
        // The release store publishes the item written just before it; the acquire load in peek
        // then sees the complete item.
        write_.store(w + 1, std::memory_order_release);
    }
    // Copies the oldest item without removing it, so write_notify can leave it queued when the
    // port has no room. pop is valid only after a peek that returned true.
    bool peek(Item& it) const {  // render thread
        const uint32_t r = read_.load(std::memory_order_relaxed);
        if (write_.load(std::memory_order_acquire) == r) return false;
        it = items_[r % kCap];
        return true;
    }
    void pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
    static constexpr uint32_t kCap = 4096;
    Item items_[kCap];
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
};

// Reads whichever of the four number types the host chose. A missing property (null) or another
// type yields the fallback, which lets read_position keep its present value.
double atom_number(const LV2_Atom* a, const Uris& u, double fallback) {
    if (!a) return fallback;
    if (a->type == u.atom_float) return reinterpret_cast<const LV2_Atom_Float*>(a)->body;
    if (a->type == u.atom_double) return reinterpret_cast<const LV2_Atom_Double*>(a)->body;
    if (a->type == u.atom_long) return static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(a)->body);
    if (a->type == u.atom_int) return reinterpret_cast<const LV2_Atom_Int*>(a)->body;
    return fallback;
}

// Joins one plug-in instance's ports to its core. The render thread enters through run and the
// idle thread through the HostLayer calls; application moves pass between them in values_, and
// editor commands in commands_.
class Lv2Bridge final : public HostLayer {
public:
    Lv2Bridge(double rate, LV2_URID_Map* map) : rate_(rate) {
        uris_.map_all(map);
        lv2_atom_forge_init(&forge_, map);
        // Made in the body, once every member has its initial value: the core may call back into
        // this object during construction, and a latency set then would be overwritten if latency_
        // were initialised afterwards.
        core_ = std::make_unique<BridgeCore>(*this);
        // Comes last because the idle thread may run a pass on the core as soon as it is
        // registered.
        idle_thread::register_core(core_.get(), &commands_);
    }
    ~Lv2Bridge() override {
        // Must precede the reset: it returns only when no pass is using the core. The core then
        // goes while values_ and the other members it can call into still exist.
        idle_thread::unregister_core(core_.get());
        core_.reset();
    }

    // Only stores the pointer; the data is read or written during run. A null pointer is accepted
    // and marks the port as unconnected, which the users of these members test for.
    void connect(uint32_t port, void* data) {
        switch (port) {
            case kOutLeft: out_[0] = static_cast<float*>(data); break;
            case kOutRight: out_[1] = static_cast<float*>(data); break;
            case kControl: control_ = static_cast<const LV2_Atom_Sequence*>(data); break;
            case kNotify: notify_ = static_cast<LV2_Atom_Sequence*>(data); break;
            case kFreeWheel: free_wheel_ = static_cast<const float*>(data); break;
            case kLatency: latency_port_ = static_cast<float*>(data); break;
            case kState: state_ = static_cast<float*>(data); break;
            default:
                if (port >= kFirstSlot && port < kFirstSlot + kNumParams)
                    slots_[port - kFirstSlot] = static_cast<const float*>(data);
        }
    }

    void activate() { core_->reset(); }

    // The order matters: control events and slot changes must reach the core before process, which
    // consumes the queued MIDI and the transport of this block. The transport moves on only
    // afterwards, so time_info describes the block's start.
    void run(uint32_t n) {
        const int frames = static_cast<int>(n);
        read_control(frames);
        for (int i = 0; i < kNumParams; ++i) {
            if (!slots_[i]) continue;
            const float v = *slots_[i];
            // Slot ports hold a value rather than events, so a change is found by comparing with
            // the previous run. On the first run the comparison is skipped and every connected
            // slot is reported.
            if (!first_run_ && v == last_slot_[i]) continue;
            last_slot_[i] = v;
            core_->on_param_change(i, v, first_run_ ? ParamSource::PresetRecall : ParamSource::Host, 0);
        }
        first_run_ = false;
        core_->process(nullptr, out_, frames);
        advance_time(frames);
        write_notify();
        if (latency_port_) *latency_port_ = static_cast<float>(latency_);
        if (state_) *state_ = static_cast<float>(static_cast<int>(core_->editor_status()));
    }

    // HostLayer
    double sample_rate() override { return rate_; }
    // An unconnected port counts as real time.
    bool offline() override { return free_wheel_ && *free_wheel_ > 0.5f; }
    HostTimeInfo time_info() override { return time_; }
    int input_channels() override { return 0; }
    int output_channels() override { return (out_[0] ? 1 : 0) + (out_[1] ? 1 : 0); }
    void begin_param_change(int) override {}
    // Called on the idle thread, so the move is queued here and written out by the next run that
    // has room for it.
    void param_changed(int slot, double value) override { values_.push({slot, static_cast<float>(value)}); }
    void end_param_change(int) override {}
    void set_param_name(int, const char*) override {}
    void param_details_changed() override {}
    void set_latency(int frames) override { latency_ = frames; }

private:
    void read_control(int frames) {
        if (!control_) return;
        LV2_ATOM_SEQUENCE_FOREACH(control_, ev) {
            const LV2_Atom& a = ev->body;
            const int64_t offset = ev->time.frames;
            if (a.type == uris_.midi_event) {
                const uint8_t* msg = reinterpret_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&a));
                // The bridge carries three-byte messages: system exclusive
                // (and anything that is not a status byte first) is left out
                // rather than cut short.
                if (a.size < 1 || a.size > 3 || msg[0] < 0x80 || msg[0] == 0xF0) continue;
                // Holds the offset within 0 to the block length: in a block of 256 frames, an
                // event stamped 300 is queued at 256.
                const int32_t at = static_cast<int32_t>(offset < 0 ? 0 : (offset > frames ? frames : offset));
                // Absent data bytes become 0, so the two-byte program change C0 05 is queued as C0
                // 05 00.
                core_->queue_midi(at, msg[0], a.size > 1 ? msg[1] : 0, a.size > 2 ? msg[2] : 0);
            } else if (a.type == uris_.atom_object || a.type == uris_.atom_blank) {
                // An object starts with an ordinary atom header, so the same address can be read
                // as the larger type once the type id has been checked.
                const auto* obj = reinterpret_cast<const LV2_Atom_Object*>(&a);
                if (obj->body.otype == uris_.time_position) {
                    read_position(obj, offset);
                } else if (obj->body.otype == uris_.take_over) {
                    // Only a flag is set here, because take_over belongs to the idle thread, which
                    // picks the flag up at its next pass.
                    commands_.take_over.store(true, std::memory_order_relaxed);
                } else if (obj->body.otype == uris_.refresh_names) {
                    commands_.refresh_names.store(true, std::memory_order_relaxed);
                }
            }
        }
    }

    // Quarter notes per frame at the current tempo and speed.
    double quarters_per_frame() const {
        if (!(rate_ > 0.0)) return 0.0;
        // Tempo over 60 gives beats per second, 4 / beat_unit_ turns beats into quarters, and the
        // rate divides that into frames. At 120 bpm, unit 4, speed 1 and 48000 Hz this is 1/24000,
        // so 480 frames advance 0.02 quarters. Speed 0 stands still and a negative speed runs
        // backwards.
        return time_.tempo / 60.0 * (4.0 / beat_unit_) * speed_ / rate_;
    }

    // Takes in a transport event that may carry only some properties; each one missing or out of
    // range leaves the earlier value in place. Unit, tempo and speed are handled before the beat,
    // since converting the beat uses all three.
    void read_position(const LV2_Atom_Object* obj, int64_t offset) {
        const LV2_Atom *bpm = nullptr, *speed = nullptr, *beat = nullptr, *unit = nullptr;
        lv2_atom_object_get(obj, uris_.time_bpm, &bpm, uris_.time_speed, &speed, uris_.time_beat, &beat,
                            uris_.time_beat_unit, &unit, 0);
        const double b = atom_number(bpm, uris_, time_.tempo);
        if (std::isfinite(b) && b > 0.0) time_.tempo = b;
        const double u = atom_number(unit, uris_, beat_unit_);
        // Units below 1 are refused, which also keeps zero out of the divisions by beat_unit_.
        if (std::isfinite(u) && u >= 1.0) beat_unit_ = u;
        const double s = atom_number(speed, uris_, speed_);
        if (std::isfinite(s)) speed_ = s;
        time_.playing = speed_ != 0.0;
        if (beat) {
            // With unit 8, beat 6 is 6 * 4 / 8 = 3 quarters. If that event stands at frame 240
            // with 120 bpm, speed 1 and 48000 Hz, the block start lies 0.005 earlier, at 2.995.
            const double q = atom_number(beat, uris_, 0.0) * 4.0 / beat_unit_;
            // The event stands at `offset`: move it back to the block start.
            if (std::isfinite(q)) time_.beat = q - static_cast<double>(offset) * quarters_per_frame();
            have_position_ = true;
        }
    }

    // Hosts may send a position only when something changes, so the beat is carried forward
    // between events. Until a beat has arrived it stays at its -1.0 default.
    void advance_time(int frames) {
        if (have_position_) time_.beat += static_cast<double>(frames) * quarters_per_frame();
    }

    void write_notify() {
        if (!notify_) return;
        // On entry the host's atom size states the space available. It must be read first, because
        // writing the sequence head replaces it with the size of the content.
        const uint32_t capacity = notify_->atom.size;
        lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(notify_), capacity);
        LV2_Atom_Forge_Frame seq;
        // The head is written even when no move is waiting, so the host then reads an empty
        // sequence.
        if (!lv2_atom_forge_sequence_head(&forge_, &seq, 0)) return;
        ValueQueue::Item it{};
        // One patch:Set takes well under 96 bytes; what does not fit waits.
        while (values_.peek(it) && forge_.offset + 96 <= capacity) {
            // Each event takes 72 bytes: 8 of time stamp, 16 of object header and two properties
            // of 24. After the 16-byte sequence head, a capacity of 4096 therefore holds 56
            // events.
            LV2_Atom_Forge_Frame frame;
            lv2_atom_forge_frame_time(&forge_, 0);
            lv2_atom_forge_object(&forge_, &frame, 0, uris_.patch_set);
            lv2_atom_forge_key(&forge_, uris_.patch_property);
            lv2_atom_forge_urid(&forge_, uris_.slot[it.slot]);
            lv2_atom_forge_key(&forge_, uris_.patch_value);
            lv2_atom_forge_float(&forge_, it.value);
            lv2_atom_forge_pop(&forge_, &frame);
            // Removed only once written, which frees the place for the idle thread.
            values_.pop();
        }
        lv2_atom_forge_pop(&forge_, &seq);
    }

    double rate_;
    Uris uris_{};
    LV2_Atom_Forge forge_{};
    std::unique_ptr<BridgeCore> core_;
    IdleCommands commands_;
    ValueQueue values_;
    float* out_[2] = {nullptr, nullptr};
    const LV2_Atom_Sequence* control_ = nullptr;
    LV2_Atom_Sequence* notify_ = nullptr;
    const float* free_wheel_ = nullptr;
    float* latency_port_ = nullptr;
    float* state_ = nullptr;
    const float* slots_[kNumParams] = {};
    // Has meaning only after the first run has filled it; until then first_run_ bypasses it.
    float last_slot_[kNumParams] = {};
    bool first_run_ = true;
    int latency_ = 0;
    HostTimeInfo time_{};
    double beat_unit_ = 4.0;
    double speed_ = 0.0;
    bool have_position_ = false;
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(features[i]->data);
    // Without the URID map no event could be read or written, so the instance is refused with a
    // null handle.
    if (!map) return nullptr;
    // Exceptions must not cross the C interface into the host, so a failed construction also
    // becomes a null handle.
    try {
        return new Lv2Bridge(rate, map);
    } catch (...) {
        return nullptr;
    }
}

void connect_port(LV2_Handle h, uint32_t port, void* data) { static_cast<Lv2Bridge*>(h)->connect(port, data); }
void activate(LV2_Handle h) { static_cast<Lv2Bridge*>(h)->activate(); }
void run(LV2_Handle h, uint32_t n) { static_cast<Lv2Bridge*>(h)->run(n); }
// Nothing to stop here: the idle thread goes on serving the instance until cleanup deletes it.
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle h) { delete static_cast<Lv2Bridge*>(h); }
const void* extension_data(const char*) { return nullptr; }

// The entries follow the field order of LV2_Descriptor. The object is static because the host
// keeps using the pointer after lv2_descriptor returns.
const LV2_Descriptor kDescriptor = {SORVANTA_BRIDGE_URI, instantiate, connect_port, activate, run,
                                    deactivate,          cleanup,     extension_data};

}  // namespace
}  // namespace sorvanta::lv2

// A host asks for index 0, 1 and so on until it gets null, so this library offers a single
// plug-in.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &sorvanta::lv2::kDescriptor : nullptr;
}
