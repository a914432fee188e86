// A small binding over the Lua C API: the owned state, registry references,
// protected calls with the traceback message handler, and the MidiEvent
// userdata type. Lua is C and unwinds with longjmp, so every C function the
// binding hands to Lua is noexcept and keeps only trivially destructible
// locals: errors leave through lua_error alone.
#pragma once

#include <lua.hpp>

#include <cstddef>

namespace tovra {

class LuaArena;
struct MidiEventUd;

// Owns one lua_State allocated from an arena; closes it on destruction.
class LuaState {
public:
    explicit LuaState(LuaArena& arena);
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;
    lua_State* get() const { return L_; }

private:
    lua_State* L_;
};

// A function kept in the registry. Released exactly once, while the state
// is open; an empty reference is skipped.
struct LuaRef {
    int ref = LUA_NOREF;
    bool empty() const { return ref == LUA_NOREF || ref == LUA_REFNIL; }
};

// Pops nothing; references the value at idx (nil gives an empty reference).
LuaRef lua_ref_value(lua_State* L, int idx);
void lua_ref_release(lua_State* L, LuaRef& r);

// The message handler of every protected call: the error string, or "An
// unknown error has triggered the default error handler" for any other
// value, followed by the standard traceback.
int lua_traceback_handler(lua_State* L) noexcept;

// Calls the function below nargs arguments on the stack with the traceback
// handler. True on success (results dropped). On failure the error text is
// left on the top of the stack; the caller pops it.
bool lua_protected_call(lua_State* L, int nargs);

// Calls the referenced function with no arguments, or with one boolean or
// integer argument. On failure copies the error text into err (cut to
// err_size - 1 bytes). The stack is left as it was.
enum class LuaArg { None, Boolean, Integer };
bool lua_call_ref(lua_State* L, const LuaRef& fn, LuaArg kind, lua_Integer value, char* err, size_t err_size);
// Calls fn with a new MidiEvent object referring to ev.
bool lua_call_ref_with_event(lua_State* L, const LuaRef& fn, MidiEventUd* ev, char* err, size_t err_size);

// Registers the MidiEvent class (global "MidiEvent", its metatable and its
// 18 methods). Raises on memory exhaustion; call inside a protected call.
void lua_register_midi_event(lua_State* L);

// Copies the text at idx (or a fixed text for a non-string) into out.
void lua_copy_error(lua_State* L, int idx, char* out, size_t out_size);

}  // namespace tovra
