#include "lua/binding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace corvane::lua {

namespace {

// Frees and reallocates through the C heap, counting what the state holds so that a limit can
// refuse an allocation the way real exhaustion would (Lua then raises its memory error).
void* allocate(void* user_data, void* block, size_t old_size, size_t new_size) {
    auto* state = static_cast<BindingState*>(user_data);
    // Without a block, old_size encodes the kind of object, not a size.
    const size_t held = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        state->memory_used -= held;
        return nullptr;
    }
    if (state->memory_limit != 0 && new_size > held &&
        state->memory_used - held + new_size > state->memory_limit) {
        return nullptr;
    }
    void* resized = std::realloc(block, new_size);
    if (resized != nullptr) {
        state->memory_used = state->memory_used - held + new_size;
    }
    return resized;
}

// Lua calls this for an error outside any protected call; returning would abort the process, so
// it throws instead (Lua's own frames are left behind; the state must not be used afterwards).
int panic(lua_State* L) {
    if (lua_type(L, -1) == LUA_TSTRING) {
        throw LuaPanic(std::string("lua: error: ") + lua_tostring(L, -1));
    }
    throw LuaPanic("An unexpected error occurred and panic has been invoked");
}

struct ProtectedCall {
    RawWork work;
    void* context;
};

// Runs a piece of protected work. A C++ exception from it is caught here and raised as a Lua
// error once the try block is over, so it never travels through lua_pcall's frames.
int run_protected(lua_State* L) {
    const auto* call = static_cast<const ProtectedCall*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    const int base = lua_gettop(L);
    bool failed = false;
    try {
        call->work(L, call->context);
    } catch (...) {
        store_current_exception(L);
        failed = true;
    }
    if (failed) {
        return raise_pending_error(L);
    }
    return lua_gettop(L) - base;
}

}  // namespace

lua_State* new_state(BindingState& state) {
    // Room for the pins of calls nested a few deep, so that a call rarely allocates to pin.
    state.pinned.reserve(16);
    lua_State* L = lua_newstate(allocate, &state);
    if (L == nullptr) {
        throw LuaPanic("lua: error: not enough memory");
    }
    *static_cast<BindingState**>(lua_getextraspace(L)) = &state;
    lua_atpanic(L, panic);
    return L;
}

BindingState& binding_state(lua_State* L) {
    // Threads copy the main thread's extra space when they are created.
    return **static_cast<BindingState**>(lua_getextraspace(L));
}

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text != nullptr ? text : "";
    } catch (...) {
        return "caught (...) exception";
    }
}

void store_current_exception(lua_State* L) noexcept {
    BindingState& state = binding_state(L);
    try {
        state.pending_error = current_exception_text();
        state.pending_out_of_memory = false;
    } catch (...) {
        state.pending_out_of_memory = true;
    }
}

int raise_pending_error(lua_State* L) {
    BindingState& state = binding_state(L);
    // A body may have filled its frame (a call that returned many results); what it left there is
    // dropped by the error anyway.
    if (lua_checkstack(L, 1) == 0) {
        lua_settop(L, 0);
    }
    if (state.pending_out_of_memory) {
        state.pending_out_of_memory = false;
        lua_pushliteral(L, "not enough memory");
    } else {
        lua_pushlstring(L, state.pending_error.data(), state.pending_error.size());
        state.pending_error.clear();
    }
    return lua_error(L);
}

namespace {

void unlink_and_destroy(BindingState& state, Lifetime& lifetime) noexcept {
    if (lifetime.previous != nullptr) {
        lifetime.previous->next = lifetime.next;
    } else {
        state.owned = lifetime.next;
    }
    if (lifetime.next != nullptr) {
        lifetime.next->previous = lifetime.previous;
    }
    lifetime.destroy(&lifetime);
}

}  // namespace

void adopt(BindingState& state, Lifetime& lifetime) noexcept {
    lifetime.previous = nullptr;
    lifetime.next = state.owned;
    if (state.owned != nullptr) {
        state.owned->previous = &lifetime;
    }
    state.owned = &lifetime;
}

void pin(BindingState& state, Lifetime& lifetime) {
    state.pinned.push_back(&lifetime);
    ++lifetime.pins;
}

void release_pins(BindingState& state, size_t kept) noexcept {
    while (state.pinned.size() > kept) {
        Lifetime* lifetime = state.pinned.back();
        state.pinned.pop_back();
        if (--lifetime->pins == 0 && lifetime->finalised) {
            unlink_and_destroy(state, *lifetime);
        }
    }
}

void finalise(BindingState& state, Lifetime& lifetime) noexcept {
    lifetime.finalised = true;
    if (lifetime.pins == 0) {
        unlink_and_destroy(state, lifetime);
    }
}

void destroy_owned(BindingState& state) noexcept {
    // Pins taken outside any bound function have no call to release them.
    state.pinned.clear();
    while (state.owned != nullptr) {
        unlink_and_destroy(state, *state.owned);
    }
}

std::string error_value_text(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return std::string(text, size);
    }
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

int traceback_handler(lua_State* L) {
    const char* message = lua_type(L, 1) == LUA_TSTRING
                              ? lua_tostring(L, 1)
                              : "An unknown error has triggered the default error handler";
    luaL_traceback(L, L, message, 1);
    return 1;
}

void protect_raw(lua_State* L, int arguments, RawWork work, void* context) {
    ProtectedCall call{work, context};
    if (lua_checkstack(L, 2) == 0) {
        throw LuaError("stack overflow");
    }
    const int base = lua_gettop(L) - arguments;
    lua_pushcfunction(L, run_protected);
    lua_insert(L, base + 1);
    lua_pushlightuserdata(L, &call);
    if (lua_pcall(L, arguments + 1, LUA_MULTRET, 0) != LUA_OK) {
        std::string message = error_value_text(L, -1);
        lua_pop(L, 1);
        throw LuaError(message);
    }
}

int64_t length_of(lua_State* L, int index) {
    index = lua_absindex(L, index);
    // A table without a metatable has no __len: its raw length is Lua's length and cannot fail.
    if (lua_type(L, index) == LUA_TTABLE && lua_getmetatable(L, index) == 0) {
        return static_cast<int64_t>(lua_rawlen(L, index));
    }
    if (lua_type(L, index) == LUA_TTABLE) {
        lua_pop(L, 1);
    }
    lua_pushvalue(L, index);
    protect(L, 1, [](lua_State* state) { lua_len(state, 1); });
    const int64_t length = to_integer(L, -1);
    lua_pop(L, 1);
    return length;
}

void push_element(lua_State* L, int index, int64_t position) {
    index = lua_absindex(L, index);
    if (lua_type(L, index) == LUA_TTABLE && lua_getmetatable(L, index) == 0) {
        lua_rawgeti(L, index, static_cast<lua_Integer>(position));
        return;
    }
    if (lua_type(L, index) == LUA_TTABLE) {
        lua_pop(L, 1);
    }
    lua_pushvalue(L, index);
    protect(L, 1, [position](lua_State* state) { lua_geti(state, 1, static_cast<lua_Integer>(position)); });
    // Only the element stays; the protected call left it above the popped argument.
}

bool next_field(lua_State* L, int index, bool guarded) {
    index = lua_absindex(L, index);
    if (!guarded) {
        return lua_next(L, index) != 0;
    }
    lua_pushvalue(L, index);
    lua_insert(L, -2);
    protect(L, 2, [](lua_State* state) {
        lua_pushvalue(state, 2);
        if (lua_next(state, 1) == 0) {
            lua_pushnil(state);
            lua_pushnil(state);
        }
    });
    if (lua_isnil(L, -2)) {
        lua_pop(L, 2);
        return false;
    }
    return true;
}

std::string to_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING: {
            size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            return std::string(text, size);
        }
        case LUA_TNUMBER: {
            char buffer[64];
            if (lua_isinteger(L, index)) {
                std::snprintf(buffer, sizeof buffer, LUA_INTEGER_FMT, static_cast<LUAI_UACINT>(lua_tointeger(L, index)));
                return buffer;
            }
            int length = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT,
                                       static_cast<LUAI_UACNUMBER>(lua_tonumber(L, index)));
            // Lua marks an integral float with ".0" so that it reads back as a float.
            if (buffer[std::strspn(buffer, "-0123456789")] == '\0') {
                buffer[length++] = '.';
                buffer[length++] = '0';
                buffer[length] = '\0';
            }
            return buffer;
        }
        default:
            return std::string();
    }
}

double to_number(lua_State* L, int index) {
    int is_number = 0;
    const lua_Number number = lua_tonumberx(L, index, &is_number);
    return is_number != 0 ? static_cast<double>(number) : 0.0;
}

int64_t round_to_integer(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::round(value);
    if (rounded >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (rounded < -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(rounded);
}

int64_t to_integer(lua_State* L, int index) {
    if (lua_isinteger(L, index)) {
        return static_cast<int64_t>(lua_tointeger(L, index));
    }
    // A numeric string holding an integer gives it exactly, without a trip through a double.
    if (lua_type(L, index) == LUA_TSTRING) {
        int is_integer = 0;
        const lua_Integer integer = lua_tointegerx(L, index, &is_integer);
        if (is_integer != 0) {
            return static_cast<int64_t>(integer);
        }
    }
    return round_to_integer(to_number(L, index));
}

}  // namespace corvane::lua
