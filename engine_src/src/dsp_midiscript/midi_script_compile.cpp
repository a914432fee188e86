// compile_script: Lua source and a macro list into a new, initialised,
// sandboxed context, published to the render thread in one exchange.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include "dsp_midiscript/midi_script_host.h"
#include "dsp_midiscript/midi_script_node.h"

namespace tovra {

namespace {

// Pieces "name:index" separated by commas; malformed pieces are skipped.
void parse_macro_list(const std::string& csv, std::vector<std::pair<std::string, int32_t>>& out) {
    size_t start = 0;
    while (start < csv.size()) {
        size_t comma = csv.find(',', start);
        if (comma == std::string::npos) comma = csv.size();
        const std::string piece = csv.substr(start, comma - start);
        start = comma + 1;
        const size_t colon = piece.find(':');
        if (colon == std::string::npos) continue;
        const std::string index_text = piece.substr(colon + 1);
        const char* p = index_text.c_str();
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 10);
        if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX) continue;
        if (v < 0 || v > 7) continue;
        out.emplace_back(piece.substr(0, colon), static_cast<int32_t>(v));
    }
}

// The environment: libraries, sandbox, hook, MidiEvent and tovra. Run as a
// protected call so that exhaustion of the arena becomes a compile error.
int build_environment(lua_State* L) noexcept {
    LuaContext* ctx = static_cast<LuaContext*>(lua_touserdata(L, 1));
    luaL_requiref(L, "base", luaopen_base, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    lua_settop(L, 1);
    for (const char* name : {"dofile", "loadfile", "load", "loadstring", "require", "collectgarbage"}) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_sethook(L, lua_loop_guard_hook, LUA_MASKCOUNT, 1000);
    lua_register_midi_event(L);
    lua_register_host_table(L, ctx);
    return 0;
}

// Reads the four callback globals into their slots (inside a protected call:
// taking a registry reference may allocate).
int fetch_callbacks(lua_State* L) noexcept {
    LuaContext* ctx = static_cast<LuaContext*>(lua_touserdata(L, 1));
    LuaRef* slots[4] = {&ctx->on_init_fn, &ctx->on_midi_fn, &ctx->on_block_fn, &ctx->on_transport_fn};
    const char* names[4] = {"on_init", "on_midi", "on_block", "on_transport"};
    for (int i = 0; i < 4; ++i) {
        lua_getglobal(L, names[i]);
        *slots[i] = lua_ref_value(L, -1);
        lua_pop(L, 1);
    }
    return 0;
}

std::string chunk_name(const std::string& code) {
    if (code.size() <= 508) return code;
    return code.substr(0, 508) + "...";
}

// Runs the function below nargs arguments under the 50 ms budget; on failure
// copies the error text into err and pops it.
bool guarded_call(lua_State* L, int nargs, std::string& err) {
    lua_deadline_arm();
    const bool ok = lua_protected_call(L, nargs);
    lua_deadline_clear();
    if (!ok) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        err.assign(s ? s : "An unknown error has triggered the default error handler", s ? len : 56);
        lua_pop(L, 1);
    }
    return ok;
}

}  // namespace

bool MidiScriptNode::compile_script(const std::string& macro_csv, const std::string& code) {
    last_error.clear();
    std::unique_ptr<LuaContext> ctx;
    try {
        ctx = std::make_unique<LuaContext>();
        ctx->owner = this;
        ctx->on_compile_thread = true;
        lua_State* L = ctx->L();

        parse_macro_list(macro_csv, ctx->macro_names);

        lua_pushcfunction(L, build_environment);
        lua_pushlightuserdata(L, ctx.get());
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            const char* s = lua_tostring(L, -1);
            last_error = s ? s : "not enough memory";
            return false;
        }

        // Text only: precompiled chunks could break the interpreter.
        const std::string name = chunk_name(code);
        if (luaL_loadbufferx(L, code.data(), code.size(), name.c_str(), "t") != LUA_OK) {
            const char* s = lua_tostring(L, -1);
            last_error = s ? s : "An unknown error has triggered the default error handler";
            return false;
        }
        // The top level runs under the same budget as on_init.
        if (!guarded_call(L, 0, last_error)) return false;

        lua_pushcfunction(L, fetch_callbacks);
        lua_pushlightuserdata(L, ctx.get());
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            const char* s = lua_tostring(L, -1);
            last_error = s ? s : "not enough memory";
            return false;
        }

        if (!ctx->on_init_fn.empty()) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, ctx->on_init_fn.ref);
            if (!guarded_call(L, 0, last_error)) return false;
        }

        lua_gc(L, LUA_GCSTOP);
        lua_gc(L, LUA_GCCOLLECT);
        ctx->on_compile_thread = false;
    } catch (const std::exception& e) {
        last_error = e.what();
        return false;
    }

    LuaContext* old = live_context.exchange(ctx.release(), std::memory_order_acq_rel);
    if (old) graveyard_push(old);
    context_swapped.store(true, std::memory_order_release);
    return true;
}

}  // namespace tovra
