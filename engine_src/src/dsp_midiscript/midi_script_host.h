// The host table `tovra` a MIDI script reaches the module through.
#pragma once

#include <lua.hpp>

namespace tovra {

class LuaContext;

// Builds `tovra`, its two proxy tables and the script-side print, bound to
// ctx. Raises on memory exhaustion; call inside a protected call.
void lua_register_host_table(lua_State* L, LuaContext* ctx);

}  // namespace tovra
