/*
 * Keeps the pending work of one script. Free lists hand out slots by index, and two heaps order
 * the taken scheduler slots, one by sample and one by beat. An item comes from alloc_slot, is
 * filled in by the caller, enters its heap through sched_push, leaves it through a pop and returns
 * to the free list through sched_free. Cancelling only flags an item, which stays in its heap.
 */
#include "dsp_midiscript/lua_context.h"

#include <algorithm>

#include "resident_pages.h"

namespace tovra {

namespace {

// The standard heap functions keep the largest element in front, so comparing by "later" puts the
// earliest due item there.
struct SampleLater {
    bool operator()(const Scheduled* a, const Scheduled* b) const { return a->due_sample > b->due_sample; }
};
struct BeatLater {
    bool operator()(const Scheduled* a, const Scheduled* b) const { return a->due_beat > b->due_beat; }
};

}  // namespace

// The mask drops the channel: 0x93 gives 0 just as 0x90 does, while 0xF8 gives 7.
uint8_t midi_kind_of(uint8_t status) {
    switch (status & 0xF0) {
        case 0x90: return 0;
        case 0x80: return 1;
        case 0xB0: return 2;
        case 0xE0: return 3;
        case 0xD0: return 4;
        case 0xA0: return 5;
        case 0xC0: return 6;
        default: return 7;
    }
}

LuaContext::LuaContext() : arena(kLuaArenaBytes), lua(arena) {
    event_free.reserve(kEventPoolSize);
    // Filled from the top down, so that back() hands out index 0 first.
    for (int i = kEventPoolSize - 1; i >= 0; --i) event_free.push_back(static_cast<uint32_t>(i));
    slot_free.reserve(kSchedulerSlots);
    for (int i = kSchedulerSlots - 1; i >= 0; --i) slot_free.push_back(static_cast<uint32_t>(i));
    reserve_resident(sample_heap, kSchedulerSlots);
    reserve_resident(beat_heap, kSchedulerSlots);
}

LuaContext::~LuaContext() {
    lua_State* L = lua.get();
    for (int i = kSchedulerSlots - 1; i >= 0; --i) lua_ref_release(L, slots[i].callback);
    lua_ref_release(L, on_transport_fn);
    lua_ref_release(L, on_block_fn);
    lua_ref_release(L, on_midi_fn);
    lua_ref_release(L, on_init_fn);
    // lua then closes the state, and arena frees its region.
}

void LuaContext::sched_free(Scheduled* s) {
    if (!s) return;
    lua_ref_release(lua.get(), s->callback);
    s->is_note = false;
    const ptrdiff_t index = s - slots;
    // The size check keeps push_back within the reserved capacity, so returning a slot does not
    // allocate.
    if (index >= 0 && index < kSchedulerSlots && slot_free.size() < slot_free.capacity())
        slot_free.push_back(static_cast<uint32_t>(index));
}

// The due times still hold values from an earlier use; the caller sets the one its time base sorts
// by before sched_push.
Scheduled* LuaContext::alloc_slot(uint8_t time_base) {
    if (slot_free.empty()) return nullptr;
    Scheduled* s = &slots[slot_free.back()];
    slot_free.pop_back();
    s->cancelled = false;
    s->is_note = false;
    s->time_base = time_base;
    s->handle = next_handle++;
    return s;
}

void LuaContext::sched_push(Scheduled* s) {
    if (s->time_base == 0) {
        sample_heap.push_back(s);
        std::push_heap(sample_heap.begin(), sample_heap.end(), SampleLater{});
    } else {
        beat_heap.push_back(s);
        std::push_heap(beat_heap.begin(), beat_heap.end(), BeatLater{});
    }
}

// The heap must not be empty. The popped slot stays taken until sched_free.
Scheduled* LuaContext::sample_pop() {
    std::pop_heap(sample_heap.begin(), sample_heap.end(), SampleLater{});
    Scheduled* s = sample_heap.back();
    sample_heap.pop_back();
    return s;
}

Scheduled* LuaContext::beat_pop() {
    std::pop_heap(beat_heap.begin(), beat_heap.end(), BeatLater{});
    Scheduled* s = beat_heap.back();
    beat_heap.pop_back();
    return s;
}

// Needed after due times are changed in place, which breaks the heap order.
void LuaContext::rebuild_sample_heap() { std::make_heap(sample_heap.begin(), sample_heap.end(), SampleLater{}); }
void LuaContext::rebuild_beat_heap() { std::make_heap(beat_heap.begin(), beat_heap.end(), BeatLater{}); }

bool LuaContext::cancel(uint32_t handle) {
    for (std::vector<Scheduled*>* heap : {&sample_heap, &beat_heap})
        for (Scheduled* s : *heap)
            if (s->handle == handle && !s->cancelled) {
                // Removing from the middle would break the heap, so the slot stays taken. A second
                // cancel of the same handle finds nothing and returns false.
                s->cancelled = true;
                return true;
            }
    return false;
}

// Pending note-offs are spared, so notes already started still end.
void LuaContext::cancel_all() {
    for (std::vector<Scheduled*>* heap : {&sample_heap, &beat_heap})
        for (Scheduled* s : *heap)
            if (!s->is_note) s->cancelled = true;
}

void LuaContext::stage_event(uint8_t status, uint8_t data1, uint8_t data2, int32_t frame) {
    if (staged_count >= kStagedMax) return;
    staged[staged_count++] = MidiEvent{status, data1, data2, 0, frame};
}

void LuaContext::clear_schedule() {
    // sched_free does not touch the heaps, so they can be walked here and emptied afterwards.
    // Pending note-offs are discarded without being sent.
    for (Scheduled* s : sample_heap) sched_free(s);
    for (Scheduled* s : beat_heap) sched_free(s);
    sample_heap.clear();
    beat_heap.clear();
}

}  // namespace tovra
