/*
 * Connects the host to Lua: it opens a state on an arena, keeps script functions as registry
 * references and calls them under protection. An event call goes through event_trampoline, which
 * wraps the host's event pointer in a userdata whose metatable supplies the ev_ methods.
 * lua_register_midi_event has to run before the first such call, because the trampoline looks that
 * metatable up by name. Errors come back as false plus a message with traceback in the caller's
 * buffer, and both call functions restore the stack height they found.
 */
#include "dsp_midiscript/lua_binding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp_midiscript/lua_arena.h"
#include "dsp_midiscript/lua_context.h"

namespace tovra {

namespace {

constexpr const char* kEventMeta = "MidiEvent";
constexpr const char* kUnknownError = "An unknown error has triggered the default error handler";

int panic_handler(lua_State* L) noexcept {
    // Only reachable through an unprotected error, which the host never makes.
    const char* msg = lua_tostring(L, -1);
    std::fprintf(stderr, "Tovra MIDI Script: unprotected Lua error: %s\n", msg ? msg : "?");
    std::abort();
}

// Rejects a self that is not a MidiEvent userdata. luaL_error does not return, so the methods can
// dereference the result without a null check. The userdata holds a pointer to the event, hence
// the double indirection.
MidiEventUd* self_event(lua_State* L) noexcept {
    void* p = luaL_testudata(L, 1, kEventMeta);
    if (!p) {
        luaL_error(L,
                   "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure "
                   "member variables are preceded by the actual object with '.' syntax)");
        return nullptr;
    }
    return *static_cast<MidiEventUd**>(p);
}

int ev_type(lua_State* L) noexcept {
    static const char* const kWords[8] = {"note_on", "note_off", "cc", "pitchbend",
                                          "aftertouch", "poly_aftertouch", "program_change", "raw"};
    const MidiEventUd* e = self_event(L);
    lua_pushstring(L, e->kind < 8 ? kWords[e->kind] : "unknown");
    return 1;
}

int push_int(lua_State* L, lua_Integer v) noexcept {
    lua_pushinteger(L, v);
    return 1;
}
int push_bool(lua_State* L, bool v) noexcept {
    lua_pushboolean(L, v ? 1 : 0);
    return 1;
}

// The low four bits of the status hold channels 0 to 15, which scripts see as 1 to 16: status 0x93
// gives 4.
int ev_channel(lua_State* L) noexcept { return push_int(L, (self_event(L)->status & 0x0F) + 1); }
int ev_data1(lua_State* L) noexcept { return push_int(L, self_event(L)->data1); }
int ev_data2(lua_State* L) noexcept { return push_int(L, self_event(L)->data2); }
int ev_value(lua_State* L) noexcept {
    const MidiEventUd* e = self_event(L);
    switch (e->kind) {
        case 2:
        case 5: return push_int(L, e->data2);
        // Low seven bits first, then the high seven: data1 0 and data2 64 give 8192, the centre of
        // the 0 to 16383 bend range.
        case 3: return push_int(L, e->data1 + 128 * e->data2);
        case 4: return push_int(L, e->data1);
        default: return push_int(L, 0);
    }
}
int ev_status(lua_State* L) noexcept { return push_int(L, self_event(L)->status); }
int ev_frame(lua_State* L) noexcept { return push_int(L, self_event(L)->frame); }
int ev_beat(lua_State* L) noexcept {
    lua_pushnumber(L, self_event(L)->beat);
    return 1;
}
int ev_is_note_on(lua_State* L) noexcept {
    const MidiEventUd* e = self_event(L);
    // A note-on with velocity 0 is a note-off by MIDI convention, so ev_is_note_off claims it
    // instead, although type() still reports "note_on".
    return push_bool(L, e->kind == 0 && e->data2 != 0);
}
int ev_is_note_off(lua_State* L) noexcept {
    const MidiEventUd* e = self_event(L);
    return push_bool(L, e->kind == 1 || (e->kind == 0 && e->data2 == 0));
}
int ev_is_cc(lua_State* L) noexcept { return push_bool(L, self_event(L)->kind == 2); }
int ev_is_pitchbend(lua_State* L) noexcept { return push_bool(L, self_event(L)->kind == 3); }
int ev_is_aftertouch(lua_State* L) noexcept { return push_bool(L, self_event(L)->kind == 4); }
int ev_is_poly_aftertouch(lua_State* L) noexcept { return push_bool(L, self_event(L)->kind == 5); }

const luaL_Reg kEventMethods[] = {
    {"type", ev_type},
    {"channel", ev_channel},
    {"note", ev_data1},
    {"velocity", ev_data2},
    {"controller", ev_data1},
    {"value", ev_value},
    {"program", ev_data1},
    {"data1", ev_data1},
    {"data2", ev_data2},
    {"status", ev_status},
    {"frame", ev_frame},
    {"beat", ev_beat},
    {"is_note_on", ev_is_note_on},
    {"is_note_off", ev_is_note_off},
    {"is_cc", ev_is_cc},
    {"is_pitchbend", ev_is_pitchbend},
    {"is_aftertouch", ev_is_aftertouch},
    {"is_poly_aftertouch", ev_is_poly_aftertouch},
    {nullptr, nullptr},
};

// Assigning to a key that names a method is silently ignored; any other key raises an error.
// Neither changes the event.
int ev_newindex(lua_State* L) noexcept {
    if (lua_type(L, 2) == LUA_TSTRING) {
        const char* key = lua_tostring(L, 2);
        for (const luaL_Reg* r = kEventMethods; r->name; ++r)
            if (std::strcmp(r->name, key) == 0) return 0;
    }
    return luaL_error(L, "sol: cannot set (new_index) into this object: no defined new_index operation on usertype");
}

int ev_no_constructor(lua_State* L) noexcept {
    return luaL_error(L, "sol: cannot call this constructor (tagged as non-constructible)");
}

// Runs on_midi with a fresh event object; inside the protected call so that
// a memory error while making the object is caught like any other.
int event_trampoline(lua_State* L) noexcept {
    MidiEventUd* ev = static_cast<MidiEventUd*>(lua_touserdata(L, 2));
    // Dropping the pointer's slot leaves on_midi at index 1, so the new object lands right above
    // it as the single argument of lua_call.
    lua_settop(L, 1);
    // The box stores the host's pointer, not a copy of the event, so the event must stay alive
    // while the script uses it.
    auto** box = static_cast<MidiEventUd**>(lua_newuserdatauv(L, sizeof(MidiEventUd*), 0));
    *box = ev;
    luaL_setmetatable(L, kEventMeta);
    lua_call(L, 1, 0);
    return 0;
}

}  // namespace

// The state allocates from the arena until lua_close has finished, so the arena must outlive it.
// lua_newstate gives null when the arena cannot hold the initial state.
LuaState::LuaState(LuaArena& arena) : L_(lua_newstate(&LuaArena::lua_alloc, &arena)) {
    if (!L_) throw std::bad_alloc();
    lua_atpanic(L_, panic_handler);
}

LuaState::~LuaState() { lua_close(L_); }

// Nil or a missing argument yields a default LuaRef. Otherwise luaL_ref pops the pushed copy, so
// the stack ends as it began, and the registry entry keeps the value from being collected until
// lua_ref_release.
LuaRef lua_ref_value(lua_State* L, int idx) {
    LuaRef r;
    if (lua_isnoneornil(L, idx)) return r;
    lua_pushvalue(L, idx);
    r.ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return r;
}

void lua_ref_release(lua_State* L, LuaRef& r) {
    if (!r.empty()) luaL_unref(L, LUA_REGISTRYINDEX, r.ref);
    // Clearing the reference keeps a second release from freeing a registry slot that may since
    // have been reused.
    r.ref = LUA_NOREF;
}

// Runs at the point of the error, before the stack unwinds, so the traceback still shows the
// failing calls; level 1 leaves this handler out of it.
int lua_traceback_handler(lua_State* L) noexcept {
    const char* msg = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : kUnknownError;
    luaL_traceback(L, L, msg, 1);
    return 1;
}

bool lua_protected_call(lua_State* L, int nargs) {
    // The handler must sit below the function: with a function and two arguments alone on the
    // stack, fn is 1, the handler goes in there and the function moves to 2. Removing index fn
    // afterwards leaves just the error message, or nothing on success.
    const int fn = lua_gettop(L) - nargs;
    lua_pushcfunction(L, lua_traceback_handler);
    lua_insert(L, fn);
    const int rc = lua_pcall(L, nargs, 0, fn);
    lua_remove(L, fn);
    return rc == LUA_OK;
}

void lua_copy_error(lua_State* L, int idx, char* out, size_t out_size) {
    if (!out || out_size == 0) return;
    size_t len = 0;
    const char* s = lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, &len) : kUnknownError;
    // lua_tolstring sets len only for a real string, so the fallback text needs its own count.
    // Longer messages are cut to leave room for the terminator.
    if (s == kUnknownError) len = std::strlen(s);
    if (len > out_size - 1) len = out_size - 1;
    std::memcpy(out, s, len);
    out[len] = '\0';
}

bool lua_call_ref(lua_State* L, const LuaRef& fn, LuaArg kind, lua_Integer value, char* err, size_t err_size) {
    const int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn.ref);
    int nargs = 0;
    if (kind == LuaArg::Boolean) {
        lua_pushboolean(L, value != 0);
        nargs = 1;
    } else if (kind == LuaArg::Integer) {
        lua_pushinteger(L, value);
        nargs = 1;
    }
    const bool ok = lua_protected_call(L, nargs);
    // The message is copied before lua_settop discards it; on success err is left untouched.
    if (!ok) lua_copy_error(L, -1, err, err_size);
    lua_settop(L, top);
    return ok;
}

bool lua_call_ref_with_event(lua_State* L, const LuaRef& fn, MidiEventUd* ev, char* err, size_t err_size) {
    const int top = lua_gettop(L);
    // The trampoline is the function being called, with on_midi and the event pointer as its two
    // arguments. These pushes allocate nothing, so the first allocation happens inside the
    // protected call.
    lua_pushcfunction(L, event_trampoline);
    lua_rawgeti(L, LUA_REGISTRYINDEX, fn.ref);
    lua_pushlightuserdata(L, ev);
    const bool ok = lua_protected_call(L, 2);
    if (!ok) lua_copy_error(L, -1, err, err_size);
    lua_settop(L, top);
    return ok;
}

void lua_register_midi_event(lua_State* L) {
    luaL_newmetatable(L, kEventMeta);
    lua_newtable(L);
    luaL_setfuncs(L, kEventMethods, 0);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, ev_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
    // The class table scripts see: the methods, and a constructor that refuses.
    lua_newtable(L);
    // This table is separate from the one in __index, so a script that alters the global MidiEvent
    // does not change the methods of event objects.
    luaL_setfuncs(L, kEventMethods, 0);
    lua_pushcfunction(L, ev_no_constructor);
    lua_setfield(L, -2, "new");
    lua_setglobal(L, "MidiEvent");
}

}  // namespace tovra
