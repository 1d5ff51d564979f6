#ifndef CORVANE_SRC_LUA_BINDING_H
#define CORVANE_SRC_LUA_BINDING_H

// The binding layer between the library's C++ classes and Lua 5.4, in the manner of lauxlib.
//
// The one rule everything here serves: Lua raises errors with longjmp, which must never cross a
// C++ frame that holds an object with a destructor, and a C++ exception must never cross a Lua
// frame. So a bound function is split in two worlds:
//
//  * `bound<body>` is the lua_CFunction Lua sees. It calls `body`, a plain C++ function that may
//    throw anything, catches every exception, and raises the Lua error (carrying exactly the
//    exception's text) only after the try block has ended and every C++ object of the body is
//    gone.
//  * Inside a body, Lua is touched only through operations that cannot raise (raw reads,
//    type tests, pushing numbers) or through `protect`, which runs a piece of Lua work under
//    lua_pcall and turns a Lua error (a metamethod's error, memory exhaustion) into a `LuaError`
//    exception. Work given to `protect` pushes results and keeps no C++ object with a destructor
//    of its own alive while it calls Lua; it reads the C++ data it needs by reference from the
//    caller.
//
// Everything the layer keeps lives in the Lua registry or in the state's extra space, never in
// the global table.

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::lua {

// An object Lua owns through a value. The state's record keeps every one as well as the value
// does, because Lua's collector cannot be trusted with them alone: a finaliser may run while a
// bound function still uses the object (the value revived by another finaliser, then collected
// during the call), and Lua gives no finaliser to a value made while the state closes, nor retries
// one whose call failed to start for want of memory.
struct Lifetime {
    // Destroys the object and this record together.
    void (*destroy)(Lifetime* lifetime) noexcept = nullptr;
    // Calls of bound functions using the object now. A finaliser that runs meanwhile only marks
    // it; the last call to return destroys it.
    int pins = 0;
    bool finalised = false;
    // The state's list of what it owns.
    Lifetime* previous = nullptr;
    Lifetime* next = nullptr;
};

// What the layer keeps per Lua state, reached from every thread (coroutine) of the state through
// its extra space. Owned by the state's owner and outliving the state.
struct BindingState {
    // The text of the exception a bound function caught, until it is raised as a Lua error.
    std::string pending_error;
    // Set instead of pending_error when even storing the text ran out of memory.
    bool pending_out_of_memory = false;
    // Bytes the state holds now, and the most it may hold (0: no limit). The limit lets tests
    // exhaust memory at will.
    size_t memory_used = 0;
    size_t memory_limit = 0;
    // The object that owns the state (the runner's record), for bindings that need it.
    void* owner = nullptr;
    // Every object Lua owns, newest first, and the pins of the bound functions running now, in
    // the order they were taken (calls nest, so each call releases the pins above its own mark).
    Lifetime* owned = nullptr;
    std::vector<Lifetime*> pinned;
    // Set while the state closes: no new object may be made then that needs to be closed.
    bool closing = false;
};

// A Lua error that surfaced in C++ code: its text, unchanged.
class LuaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by the panic handler for an error outside any protected call, and when the environment
// cannot be built: "lua: error: " + the message.
class LuaPanic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A fresh state whose allocator counts into `state`, with the panic handler installed and
// `state` reachable through binding_state(). Throws LuaPanic when no state can be made.
lua_State* new_state(BindingState& state);
BindingState& binding_state(lua_State* L);

// ---- Errors -------------------------------------------------------------------------------

// The text of the exception being handled: what() (up to its first NUL byte), a thrown string,
// or "caught (...) exception". Only to be called inside a catch block.
std::string current_exception_text();

// Raises the stored pending error as a Lua error. Never returns.
int raise_pending_error(lua_State* L);

// Stores the text of the exception being handled as the pending error. Never throws.
void store_current_exception(lua_State* L) noexcept;

// ---- Lifetimes ------------------------------------------------------------------------------

// Adds `lifetime` to what the state owns. Never throws.
void adopt(BindingState& state, Lifetime& lifetime) noexcept;

// Keeps the object alive until the running bound function returns.
void pin(BindingState& state, Lifetime& lifetime);

// Releases the pins taken after the first `kept`, destroying the finalised objects no call uses.
void release_pins(BindingState& state, size_t kept) noexcept;

// The finaliser's part: destroys the object now, or when the last call using it returns.
void finalise(BindingState& state, Lifetime& lifetime) noexcept;

// Destroys everything the state still owns; for the owner, once the state is closed.
void destroy_owned(BindingState& state) noexcept;

using Body = int (*)(lua_State* L);

// Runs a C++ body and converts any exception into a Lua error raised after the body's frames are
// gone, and the objects it used are released; returns the body's result count.
inline int dispatch(lua_State* L, Body body) {
    BindingState& state = binding_state(L);
    const size_t pins = state.pinned.size();
    int results = -1;
    try {
        results = body(L);
    } catch (...) {
        store_current_exception(L);
    }
    if (state.pinned.size() > pins) {
        release_pins(state, pins);
    }
    if (results < 0) {
        return raise_pending_error(L);
    }
    return results;
}

// The lua_CFunction of a C++ body; every bound function and method goes through it.
template <Body body>
int bound(lua_State* L) {
    return dispatch(L, body);
}

// The text of a Lua error value: the string itself, or a note naming the value's type.
std::string error_value_text(lua_State* L, int index);

// The message handler of every protected call of a script: the error string (or "An unknown
// error has triggered the default error handler" for any other value) followed by "\n" and
// Lua's stack traceback from level 1.
int traceback_handler(lua_State* L);

// ---- Protected Lua work -------------------------------------------------------------------

using RawWork = void (*)(lua_State* L, void* context);

// Pops `arguments` values, calls `work` under lua_pcall with them at indices 1.. and leaves what
// `work` pushed on the stack. A Lua error (or an exception thrown by `work`) becomes LuaError.
void protect_raw(lua_State* L, int arguments, RawWork work, void* context);

template <typename Work>
void protect(lua_State* L, int arguments, Work&& work) {
    using Type = std::remove_reference_t<Work>;
    protect_raw(
        L, arguments, [](lua_State* state, void* context) { (*static_cast<Type*>(context))(state); },
        const_cast<void*>(static_cast<const void*>(&work)));
}

// Lua's length of the value at `index` (the __len metamethod honoured) as a count: an integer as
// it is, any other result converted to a number and rounded, halves away from zero.
int64_t length_of(lua_State* L, int index);

// Pushes element `position` of the value at `index` with Lua's indexing (__index honoured).
void push_element(lua_State* L, int index, int64_t position);

// lua_next on the table at `index` (key on top). A traversal may run metamethods (__len,
// __index of its values) which can change the table so that lua_next raises "invalid key to
// 'next'"; after those, pass guarded = true to take the step under protection.
bool next_field(lua_State* L, int index, bool guarded);

// ---- Reading values -------------------------------------------------------------------------

// Lua's string conversion without touching the state's memory: a string as it is (embedded zero
// bytes kept), a number in Lua's text form (LUA_NUMBER_FMT, "%.14g", for floats, ".0" added to integral ones),
// anything else the empty text.
std::string to_text(lua_State* L, int index);

// A number as it is, a string that reads as a number that number, anything else 0.
double to_number(lua_State* L, int index);

// An integer as it is; anything else through to_number, rounded to the nearest integer with
// halves away from zero (NaN gives 0, values beyond the 64-bit range the nearest bound).
int64_t to_integer(lua_State* L, int index);

// Round-to-nearest with halves away from zero into the 64-bit range.
int64_t round_to_integer(double value);

// The arguments of bound functions, by Lua's conversions (missing arguments are nil).
inline std::string text_argument(lua_State* L, int index) {
    return to_text(L, index);
}
inline int64_t integer_argument(lua_State* L, int index) {
    return to_integer(L, index);
}
// An optional table argument counts as given only when it is a table or a userdata.
inline bool table_given(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

template <typename T>
T argument(lua_State* L, int index);
template <>
inline std::string argument<std::string>(lua_State* L, int index) {
    return text_argument(L, index);
}
template <>
inline int64_t argument<int64_t>(lua_State* L, int index) {
    return integer_argument(L, index);
}

// ---- Pushing values (raw: may raise memory errors, so only inside `protect`) ------------------

inline void push(lua_State* L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
}
inline void push(lua_State* L, int64_t value) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}
inline void push(lua_State* L, double value) {
    lua_pushnumber(L, value);
}
inline void push(lua_State* L, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
}
template <typename T>
void push(lua_State* L, const std::optional<T>& value) {
    if (value) {
        push(L, *value);
    } else {
        lua_pushnil(L);
    }
}

// Stores the value on top at key `key` of the table below it, popping the value.
inline void set_field(lua_State* L, const std::string& key) {
    push(L, key);
    lua_insert(L, -2);
    lua_rawset(L, -3);
}

// A new table with entry i (from 1) of `values`; an empty optional leaves its index empty.
template <typename T>
void push_array(lua_State* L, const std::vector<T>& values) {
    lua_createtable(L, static_cast<int>(values.size()), 0);
    lua_Integer position = 0;
    for (const auto& value : values) {
        ++position;
        if constexpr (requires { value.has_value(); }) {
            if (!value.has_value()) {
                continue;
            }
        }
        push(L, value);
        lua_rawseti(L, -2, position);
    }
}

// A new table holding one array per inner sequence, at indices from 1.
template <typename T>
void push_array(lua_State* L, const std::vector<std::vector<T>>& groups) {
    lua_createtable(L, static_cast<int>(groups.size()), 0);
    lua_Integer position = 0;
    for (const auto& group : groups) {
        push_array(L, group);
        lua_rawseti(L, -2, ++position);
    }
}

// Pushes one C++ value as the single result of a bound function.
template <typename T>
int return_value(lua_State* L, const T& value) {
    protect(L, 0, [&](lua_State* state) {
        if constexpr (requires { push_array(state, value); }) {
            push_array(state, value);
        } else {
            push(state, value);
        }
    });
    return 1;
}

}  // namespace corvane::lua

#endif
