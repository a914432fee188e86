/*
 * Implements the functions a script reaches through the global table tovra, and its print. Most
 * are closures that carry the LuaContext as their first upvalue, so a call needs no global lookup
 * to find its script. Calls that send MIDI convert and limit their arguments, then stage an event
 * in the context; calls that schedule take a slot and push it on a heap, with due times counted
 * from the context's current sample or beat. The transport and params tables are proxies that read
 * the context at each access. lua_register_host_table builds all this once per context, after the
 * base library is open.
 */
#include "dsp_midiscript/midi_script_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <climits>

#include "dsp_midiscript/lua_context.h"
#include "dsp_midiscript/midi_script_node.h"

namespace tovra {

namespace {

// Works only in closures made with the context as upvalue 1, as set_bound and make_proxy do.
LuaContext* ctx_of(lua_State* L) noexcept { return static_cast<LuaContext*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Any value as a number; 0 when it does not convert (or is not finite).
double real_arg(lua_State* L, int i) noexcept {
    int ok = 0;
    // Numeric strings convert too, so "12" gives 12. A missing argument gives 0, which is why the
    // callers below do not check argument counts.
    const double d = lua_tonumberx(L, i, &ok);
    return ok && std::isfinite(d) ? d : 0.0;
}

// Reduces modulo 2^64 before the cast, because casting a double outside the range of the integer
// type is undefined. 4294967301.0, which is 2^32 + 5, gives 5.
int32_t low32(double r) noexcept {
    if (!std::isfinite(r)) return 0;
    constexpr double k2p64 = 18446744073709551616.0;
    double m = std::fmod(r, k2p64);
    if (m < 0) m += k2p64;
    // The addition above can round up to exactly 2^64, which uint64_t cannot hold.
    if (m >= k2p64) m = 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m)));
}

// Integers as they are, anything else converted and rounded half away from
// zero; then the low 32 bits.
int32_t int_arg(lua_State* L, int i) noexcept {
    // The high bits go before any caller clamps: 4294967297 becomes 1, not the upper limit.
    if (lua_isinteger(L, i)) return static_cast<int32_t>(static_cast<uint32_t>(lua_tointeger(L, i)));
    return low32(std::round(real_arg(L, i)));
}

int32_t place_frame(const LuaContext* c, lua_State* L, int i) noexcept {
    // Only a real number counts as a frame; a numeric string or a missing argument means frame 0.
    int32_t f = lua_type(L, i) == LUA_TNUMBER ? int_arg(L, i) : 0;
    if (f < 0) f = 0;
    // With 512 frames, 600 becomes 511. With a block of 0 frames this yields -1, which the last
    // line turns into 0.
    if (f >= c->block_frames) f = c->block_frames - 1;
    return f < 0 ? 0 : f;
}

// Limits instead of wrapping: 200 gives 127 and -5 gives 0.
uint8_t clamp7(int32_t v) noexcept { return static_cast<uint8_t>(std::clamp(v, 0, 127)); }
// Scripts count channels from 1 to 16, the status byte from 0 to 15. A missing channel converts to
// 0 and so ends up as the first one.
uint8_t chan(lua_State* L, int i) noexcept { return static_cast<uint8_t>(std::clamp(int_arg(L, i), 1, 16) - 1); }

int h_send_midi(lua_State* L) noexcept {
    LuaContext* c = ctx_of(L);
    // The raw form masks its data where the named calls clamp: 200 becomes 72 here, but 127
    // through clamp7. The status keeps its low 8 bits and is not checked.
    c->stage_event(static_cast<uint8_t>(int_arg(L, 1)), static_cast<uint8_t>(int_arg(L, 2) & 0x7F),
                   static_cast<uint8_t>(int_arg(L, 3) & 0x7F), place_frame(c, L, 4));
    return 0;
}

// A channel message with two clamped data bytes (data2 from argument d2,
// or 0 when d2 is 0) and the frame at argument f.
int send3(lua_State* L, uint8_t type, int d1, int d2, int f) noexcept {
    LuaContext* c = ctx_of(L);
    c->stage_event(static_cast<uint8_t>(type | chan(L, 1)), clamp7(int_arg(L, d1)),
                   d2 ? clamp7(int_arg(L, d2)) : 0, place_frame(c, L, f));
    return 0;
}

// The numbers are Lua argument positions: first data byte, second data byte, frame. Messages
// without a second value pass 0 for it, and their frame moves up to argument 3.
int h_note_on(lua_State* L) noexcept { return send3(L, 0x90, 2, 3, 4); }
int h_note_off(lua_State* L) noexcept { return send3(L, 0x80, 2, 0, 3); }
int h_note_off_vel(lua_State* L) noexcept { return send3(L, 0x80, 2, 3, 4); }
int h_cc(lua_State* L) noexcept { return send3(L, 0xB0, 2, 3, 4); }
int h_aftertouch(lua_State* L) noexcept { return send3(L, 0xD0, 2, 0, 3); }
int h_poly_aftertouch(lua_State* L) noexcept { return send3(L, 0xA0, 2, 3, 4); }
int h_program_change(lua_State* L) noexcept { return send3(L, 0xC0, 2, 0, 3); }

int h_pitchbend(lua_State* L) noexcept {
    LuaContext* c = ctx_of(L);
    // Moves the signed bend to the 14-bit range 0 to 16383, sent low 7 bits first. A bend of 100
    // gives 8292, which goes out as 100 and 64; no bend gives 0 and 64.
    const int v = std::clamp(int_arg(L, 2), -8192, 8191) + 8192;
    c->stage_event(static_cast<uint8_t>(0xE0 | chan(L, 1)), static_cast<uint8_t>(v & 0x7F),
                   static_cast<uint8_t>((v >> 7) & 0x7F), place_frame(c, L, 3));
    return 0;
}

// Schedules the function at argument 2; pushes the handle (0 = none).
int schedule(lua_State* L, uint8_t base, int64_t due_sample, double due_beat) noexcept {
    LuaContext* c = ctx_of(L);
    // Checked before anything is taken, so a refused call leaves the registry and the scheduler
    // unchanged.
    if (lua_isnoneornil(L, 2) || c->slot_free.empty()) {
        lua_pushinteger(L, 0);
        return 1;
    }
    // The reference first: it may raise a memory error, and then no slot is taken.
    const LuaRef ref = lua_ref_value(L, 2);
    // Not null, since the free list was found non-empty above.
    Scheduled* s = c->alloc_slot(base);
    // Both due times are stored, but the heap chosen by base compares only its own; the other is 0
    // from the callers.
    s->due_sample = due_sample;
    s->due_beat = due_beat;
    s->callback = ref;
    c->sched_push(s);
    lua_pushinteger(L, static_cast<lua_Integer>(s->handle));
    return 1;
}

int h_schedule_in_samples(lua_State* L) noexcept {
    const LuaContext* c = ctx_of(L);
    // A negative delay counts as 0, so the item is due at the current sample.
    return schedule(L, 0, c->now_samples + std::max(int_arg(L, 1), 0), 0.0);
}

int h_schedule_in_ms(lua_State* L) noexcept {
    const LuaContext* c = ctx_of(L);
    // Adding 0.5 before the truncating cast rounds to the nearest sample: 1.7 ms at 44100 Hz is
    // 74.97, then 75.47, then 75.
    const double d = std::max(real_arg(L, 1) * c->sample_rate / 1000.0, 0.0) + 0.5;
    // The cast would be undefined beyond the int32_t range, so long delays stop at INT32_MAX
    // samples.
    const int32_t n = d >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(d);
    return schedule(L, 0, c->now_samples + n, 0.0);
}

// Beats are not limited to the future: a beat already past is accepted and sorts ahead of later
// ones.
int h_schedule_at_beat(lua_State* L) noexcept { return schedule(L, 1, 0, real_arg(L, 1)); }
int h_schedule_in_beats(lua_State* L) noexcept { return schedule(L, 1, 0, ctx_of(L)->beat + real_arg(L, 1)); }

int h_cancel(lua_State* L) noexcept {
    const uint32_t h = static_cast<uint32_t>(int_arg(L, 1));
    // 0 is what a refused schedule call returns, so cancelling it gives false without a search.
    // True means the item was still pending and not yet cancelled.
    lua_pushboolean(L, h != 0 && ctx_of(L)->cancel(h));
    return 1;
}

int h_cancel_all(lua_State* L) noexcept {
    ctx_of(L)->cancel_all();
    return 0;
}

int h_all_notes_off(lua_State* L) noexcept {
    LuaContext* c = ctx_of(L);
    // The second argument is false while the compiling thread runs the script and true otherwise.
    if (c->owner) c->owner->flush_sounding_staged(c, !c->on_compile_thread);
    return 0;
}

// note() and note_beats(): the note-on now, the note-off scheduled.
int note_common(lua_State* L, bool beats) noexcept {
    LuaContext* c = ctx_of(L);
    // A note needs a slot for its note-off. Without one the note-on is not sent either, since
    // nothing would end the note; the drop is only counted.
    if (c->slot_free.empty()) {
        ++c->dropped_notes;
        return 0;
    }
    const uint8_t ch = chan(L, 1);
    const uint8_t note = clamp7(int_arg(L, 2));
    const uint8_t vel = clamp7(int_arg(L, 3));
    // No Lua call from here to sched_push can raise an error, so the slot cannot be lost halfway.
    Scheduled* s = c->alloc_slot(beats ? 1 : 0);
    c->stage_event(static_cast<uint8_t>(0x90 | ch), note, vel, place_frame(c, L, 5));
    // Marks the item as a note-off held in status, data1 and data2, and keeps cancel_all from
    // dropping it.
    s->is_note = true;
    s->status = static_cast<uint8_t>(0x80 | ch);
    s->data1 = note;
    s->data2 = 0;
    if (beats) {
        s->due_beat = c->beat + real_arg(L, 4);
    } else {
        const int64_t frame = lua_type(L, 5) == LUA_TNUMBER ? int_arg(L, 5) : 0;
        // The length runs from the frame of the note-on: at sample 48000, a length of 4800 and
        // frame 10 give 52810. A negative length counts as 0.
        s->due_sample = c->now_samples + std::max(int_arg(L, 4), 0) + frame;
    }
    c->sched_push(s);
    return 0;
}

int h_note(lua_State* L) noexcept { return note_common(L, false); }
int h_note_beats(lua_State* L) noexcept { return note_common(L, true); }

// Lua strings carry their length and may hold zero bytes, so the length is compared first; a mere
// prefix does not match.
bool key_is(lua_State* L, const char* key, size_t len, const char* want) noexcept {
    return len == std::strlen(want) && std::memcmp(key, want, len) == 0;
}

int h_transport_index(lua_State* L) noexcept {
    const LuaContext* c = ctx_of(L);
    // Testing the type first also keeps lua_tolstring from converting a number key in place.
    if (lua_type(L, 2) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    size_t len = 0;
    const char* k = lua_tolstring(L, 2, &len);
    if (key_is(L, k, len, "bpm"))
        lua_pushnumber(L, c->bpm);
    else if (key_is(L, k, len, "beat"))
        lua_pushnumber(L, c->beat);
    else if (key_is(L, k, len, "is_playing"))
        lua_pushboolean(L, c->playing);
    else if (key_is(L, k, len, "sample_rate"))
        lua_pushnumber(L, c->sample_rate);
    else if (key_is(L, k, len, "samples_per_beat"))
        lua_pushnumber(L, c->samples_per_beat);
    else
        lua_pushnil(L);
    return 1;
}

int h_params_index(lua_State* L) noexcept {
    const LuaContext* c = ctx_of(L);
    // Stays 0 for an unknown name, a number outside 1 to 8 or a context without macro values, so
    // scripts can calculate with the result without testing for nil.
    double v = 0.0;
    if (c->macro_values) {
        const int t = lua_type(L, 2);
        if (t == LUA_TNUMBER) {
            const int32_t k = int_arg(L, 2);
            // Scripts number macros from 1, the array from 0.
            if (k >= 1 && k <= 8) v = c->macro_values[k - 1];
        } else if (t == LUA_TSTRING) {
            size_t len = 0;
            const char* k = lua_tolstring(L, 2, &len);
            for (const auto& entry : c->macro_names)
                if (entry.first.size() == len && std::memcmp(entry.first.data(), k, len) == 0) {
                    // The stored index already counts from 0 and was limited to 0 to 7 when the
                    // macro list was parsed. A piece "cutoff:3" makes params.cutoff read the same
                    // value as params[4]. If a name occurs twice, the first entry wins.
                    v = c->macro_values[entry.second];
                    break;
                }
        }
    }
    lua_pushnumber(L, v);
    return 1;
}

int push_num(lua_State* L, double v) noexcept {
    lua_pushnumber(L, v);
    return 1;
}
// Pushed as a float, which holds whole sample counts exactly up to 2^53.
int h_now_samples(lua_State* L) noexcept { return push_num(L, static_cast<double>(ctx_of(L)->now_samples)); }
int h_now_ms(lua_State* L) noexcept {
    const LuaContext* c = ctx_of(L);
    return push_num(L, static_cast<double>(c->now_samples) / c->sample_rate * 1000.0);
}
// The conversions keep fractions: 0.5 beats at 22050 samples per beat gives 11025, and nothing is
// rounded for the script.
int h_beats_to_samples(lua_State* L) noexcept { return push_num(L, real_arg(L, 1) * ctx_of(L)->samples_per_beat); }
int h_samples_to_beats(lua_State* L) noexcept { return push_num(L, real_arg(L, 1) / ctx_of(L)->samples_per_beat); }
int h_ms_to_samples(lua_State* L) noexcept { return push_num(L, real_arg(L, 1) * ctx_of(L)->sample_rate / 1000.0); }
int h_samples_to_ms(lua_State* L) noexcept { return push_num(L, real_arg(L, 1) / ctx_of(L)->sample_rate * 1000.0); }

int h_note_name_to_number(lua_State* L) noexcept {
    size_t len = 0;
    const char* s = "";
    const int t = lua_type(L, 1);
    // A number is read as its text, which does not begin with a note letter, so the result stays
    // -1.
    if (t == LUA_TSTRING || t == LUA_TNUMBER) s = lua_tolstring(L, 1, &len);
    static const int kPitch[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
    lua_Integer result = -1;
    if (len > 0) {
        const char first = s[0];
        int pc = -1;
        if (first >= 'A' && first <= 'G') pc = kPitch[first - 'A'];
        if (first >= 'a' && first <= 'g') pc = kPitch[first - 'a'];
        if (pc >= 0) {
            size_t pos = 1;
            // Only the second character can be an accidental, so "b4" is the note B (71) and "bb3"
            // is B flat (58).
            if (len > 1 && s[1] == '#') {
                ++pc;
                pos = 2;
            } else if (len > 1 && s[1] == 'b') {
                --pc;
                pos = 2;
            }
            // The octave is required: "C" alone gives -1.
            if (pos < len) {
                // The octave text, NUL-terminated for strtol (Lua strings are).
                const char* oct = s + pos;
                char* end = nullptr;
                errno = 0;
                const long v = std::strtol(oct, &end, 10);
                // The formula puts C-1 at 0, so "C#4" is 1 + 48 + 12 = 61. Text after the digits
                // is ignored, and the result is not limited to 0 to 127. The range check keeps the
                // product within lua_Integer.
                if (end != oct && errno == 0 && v >= INT32_MIN && v <= INT32_MAX)
                    result = pc + 12 * static_cast<lua_Integer>(v) + 12;
            }
        }
    }
    lua_pushinteger(L, result);
    return 1;
}

int h_note_number_to_name(lua_State* L) noexcept {
    static const char* const kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const int32_t n = int_arg(L, 1);
    char buf[16] = "";
    // Uses the same octave numbering as the parser: 60 gives "C4", 0 gives "C-1" and 127 gives
    // "G9". Numbers outside the range give an empty string.
    if (n >= 0 && n <= 127) std::snprintf(buf, sizeof buf, "%s%d", kNames[n % 12], n / 12 - 1);
    lua_pushstring(L, buf);
    return 1;
}

void append(char* line, size_t& n, const char* s, size_t len) noexcept {
    // n must not exceed kLogText, or this unsigned subtraction would wrap. The buffers have one
    // byte more, for the closing NUL.
    const size_t room = kLogText - n;
    if (len > room) len = room;
    std::memcpy(line + n, s, len);
    n += len;
}

void push_line(LuaContext* c, const char* line) noexcept {
    // Without an owner there is no log to write to, and the line is dropped.
    if (!c->owner) return;
    if (c->on_compile_thread)
        c->owner->log_push_compile(kLogInfo, line);
    else
        c->owner->log_push(kLogInfo, line);
}

int h_log(lua_State* L) noexcept {
    LuaContext* c = ctx_of(L);
    char line[kLogText + 1];
    size_t n = 0;
    const int top = lua_gettop(L);
    for (int i = 1; i <= top; ++i) {
        // Written without append, so it needs its own test for a full line.
        if (i > 1 && n < static_cast<size_t>(kLogText)) line[n++] = ' ';
        const int t = lua_type(L, i);
        if (t == LUA_TSTRING) {
            const char* s = lua_tostring(L, i);
            // Text after an embedded zero byte is left out.
            append(line, n, s, std::strlen(s));
        } else if (t == LUA_TNUMBER) {
            char num[32];
            // Integers become doubles so that one format serves both. %g keeps six significant
            // digits: 1234567 is logged as 1.23457e+06.
            const int k = std::snprintf(num, sizeof num, "%g",
                                        lua_isinteger(L, i) ? static_cast<double>(lua_tointeger(L, i))
                                                            : lua_tonumber(L, i));
            // A negative result from snprintf means failure and adds nothing.
            append(line, n, num, static_cast<size_t>(std::max(k, 0)));
        } else if (t == LUA_TBOOLEAN) {
            const char* s = lua_toboolean(L, i) ? "true" : "false";
            append(line, n, s, std::strlen(s));
        } else {
            // Nil ends up here as well as tables and functions.
            append(line, n, "<obj>", 5);
        }
    }
    line[n] = '\0';
    push_line(c, line);
    return 0;
}

// print writes to the module's log at level 0 instead of stdout: values as
// tostring gives them, separated by tabs, cut at 191 bytes.
int h_print(lua_State* L) noexcept {
    LuaContext* c = ctx_of(L);
    char line[kLogText + 1];
    size_t n = 0;
    const int top = lua_gettop(L);
    for (int i = 1; i <= top; ++i) {
        if (i > 1) append(line, n, "\t", 1);
        size_t len = 0;
        // Honours __tostring, so it can run script code and raise; the locals here need no
        // cleanup. It pushes the text, and the pop below keeps the stack level over many
        // arguments.
        const char* s = luaL_tolstring(L, i, &len);
        append(line, n, s, ::strnlen(s, len));
        lua_pop(L, 1);
    }
    line[n] = '\0';
    push_line(c, line);
    return 0;
}

// Calls that send MIDI or change the schedule. The closing null name ends the loop in set_bound.
const luaL_Reg kBound1[] = {
    {"send_midi", h_send_midi},
    {"note_on", h_note_on},
    {"note_off", h_note_off},
    {"note_off_with_velocity", h_note_off_vel},
    {"cc", h_cc},
    {"pitchbend", h_pitchbend},
    {"aftertouch", h_aftertouch},
    {"poly_aftertouch", h_poly_aftertouch},
    {"program_change", h_program_change},
    {"schedule_in_samples", h_schedule_in_samples},
    {"schedule_in_ms", h_schedule_in_ms},
    {"schedule_at_beat", h_schedule_at_beat},
    {"schedule_in_beats", h_schedule_in_beats},
    {"cancel", h_cancel},
    {"cancel_all", h_cancel_all},
    {"all_notes_off", h_all_notes_off},
    {"note", h_note},
    {"note_beats", h_note_beats},
    {nullptr, nullptr},
};

const luaL_Reg kBound2[] = {
    {"now_samples", h_now_samples},
    {"now_ms", h_now_ms},
    {"beats_to_samples", h_beats_to_samples},
    {"samples_to_beats", h_samples_to_beats},
    {"ms_to_samples", h_ms_to_samples},
    {"samples_to_ms", h_samples_to_ms},
    {nullptr, nullptr},
};

// Expects the target table on top of the stack and leaves it there; it sits at -2 while the
// closure is above it.
void set_bound(lua_State* L, const luaL_Reg* regs, LuaContext* ctx) {
    for (const luaL_Reg* r = regs; r->name; ++r) {
        lua_pushlightuserdata(L, ctx);
        lua_pushcclosure(L, r->func, 1);
        lua_setfield(L, -2, r->name);
    }
}

// A global proxy table with a metatable holding only __index; left on the stack.
void make_proxy(lua_State* L, LuaContext* ctx, const char* global, lua_CFunction index) {
    lua_newtable(L);
    // The second table becomes the metatable. The proxy itself stays empty, because __index is
    // consulted only for keys the table lacks.
    lua_newtable(L);
    lua_pushlightuserdata(L, ctx);
    lua_pushcclosure(L, index, 1);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    // Setting the global pops a value, so a copy is pushed to leave the proxy for the caller.
    lua_pushvalue(L, -1);
    lua_setglobal(L, global);
}

}  // namespace

// Allocates tables and closures and may raise, so it belongs inside a protected call, as in
// build_environment.
void lua_register_host_table(lua_State* L, LuaContext* ctx) {
    lua_newtable(L);
    set_bound(L, kBound1, ctx);
    make_proxy(L, ctx, "__tovra_transport", h_transport_index);
    lua_setfield(L, -2, "transport");
    make_proxy(L, ctx, "__tovra_params", h_params_index);
    lua_setfield(L, -2, "params");
    set_bound(L, kBound2, ctx);
    // These two use only their arguments and so carry no context upvalue.
    lua_pushcfunction(L, h_note_name_to_number);
    lua_setfield(L, -2, "note_name_to_number");
    lua_pushcfunction(L, h_note_number_to_name);
    lua_setfield(L, -2, "note_number_to_name");
    lua_pushlightuserdata(L, ctx);
    lua_pushcclosure(L, h_log, 1);
    lua_setfield(L, -2, "log");
    // An empty table for the script's own values. Each compile builds a new context, so it starts
    // empty again.
    lua_newtable(L);
    lua_setfield(L, -2, "state");
    lua_setglobal(L, "tovra");

    // Replaces the print of the base library, so that library must be opened first or it would
    // overwrite this one.
    lua_pushlightuserdata(L, ctx);
    lua_pushcclosure(L, h_print, 1);
    lua_setglobal(L, "print");
}

}  // namespace tovra
