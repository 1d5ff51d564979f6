#ifndef CORVANE_SRC_LUA_USERTYPE_H
#define CORVANE_SRC_LUA_USERTYPE_H

// Usertypes: C++ classes exposed to scripts as userdata values with a method table.
//
// A value is a full userdata holding a Box: a pointer to the object and, for values Lua owns, the
// object's Lifetime record. The metatable of each usertype is kept in the registry under the
// address of the type's UsertypeInfo, and is what identifies a value's type: a receiver is
// checked by comparing metatables, never trusted. Metatables are protected (`__metatable`), so
// scripts cannot reach `__gc`; a finalised value keeps its userdata but its object pointer is
// cleared, and any use of it is refused with a Lua error instead of touching freed memory.
//
// An object a bound function takes from a value (check_object, to_object) is pinned until the
// function returns: a finaliser that runs in the middle of the call (script code the call runs, or
// a collector step one of its allocations takes) leaves it to the call's end to destroy it. The
// runner destroys whatever Lua never finalised once it has closed the state.
//
// Registering a usertype also stores a read-only proxy under the type's global name: indexing it
// gives the methods, assigning to it is refused, calling it is not possible (no constructors).
//
// Adding a usertype, in short:
//
//     const Method file_methods[] = {
//         {"close", member<&BinaryFile::close>},          // member function, arguments converted
//         {"read", bound<read_record>},                     // own body: int read_record(lua_State*)
//     };
//     const Method file_operators[] = {{"__add", bound<add>}};
//     register_usertype(L, usertype_info<BinaryFile>(), "BinaryFile", file_methods, file_operators);
//
// and in a body: `BinaryFile& file = check_object<BinaryFile>(L, 1);` for the receiver,
// `to_object<Expression>(L, 2)` to test an operand's type, `push_owned(L, std::move(file))` to hand
// a new value to Lua, `return_value(L, result)` or `protect(L, 0, [&](lua_State* state) {...})` to
// push results. register_usertype and set_functions are raw: call them while the environment is
// built (LuaRunner::Impl's bind steps run protected).

#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lua/binding.h"

namespace corvane::lua {

struct Method {
    const char* name;
    lua_CFunction function;
};

// One per C++ type; its address is the registry key of the type's metatable.
struct UsertypeInfo {
    const char* name = nullptr;
};

template <typename T>
UsertypeInfo& usertype_info() {
    static UsertypeInfo info;
    return info;
}

struct Box {
    void* object;
    // Null for a value that only refers to its object.
    Lifetime* lifetime;
};

// An object Lua owns, in one allocation with its Lifetime record.
template <typename T>
struct Owned final : Lifetime {
    explicit Owned(T&& moved) : value(std::move(moved)) {
        destroy = [](Lifetime* lifetime) noexcept { delete static_cast<Owned*>(lifetime); };
    }
    T value;
};

// Raw (call under `protect`, or while building the environment): creates the metatable with
// `methods` behind __index and the `metamethods` (operators such as __add) beside them, then the
// global proxy `name`.
void register_usertype(lua_State* L, UsertypeInfo& info, const char* name, std::span<const Method> methods,
                       std::span<const Method> metamethods = {});

// Adds `functions` to the table at `index` (for example the global table `corvane`). Raw.
void set_functions(lua_State* L, int index, std::span<const Method> functions);

// The box of the value at `index` when it is a value of the usertype, else null. Never raises.
Box* box_of(lua_State* L, int index, const UsertypeInfo& info);

// Raw: a new userdata of the usertype with an empty box.
Box* push_box(lua_State* L, const UsertypeInfo& info);

// The object of a live value in `box`, pinned for the running bound function; null for a
// finalised value (or a null box).
void* use_object(lua_State* L, Box* box);

// The object of a value of T, or null when the value is not one or has been finalised. It stays
// alive until the running bound function returns.
template <typename T>
T* to_object(lua_State* L, int index) {
    return static_cast<T*>(use_object(L, box_of(L, index, usertype_info<T>())));
}

// Throws the refusal for a value at `index` that is not a live value of the usertype.
[[noreturn]] void refuse_value(lua_State* L, int index, const UsertypeInfo& info);

// The object of a value of T; anything else (a finalised value included) throws.
template <typename T>
T& check_object(lua_State* L, int index) {
    T* object = to_object<T>(L, index);
    if (object == nullptr) {
        refuse_value(L, index, usertype_info<T>());
    }
    return *object;
}

// Pushes a value that refers to `object` without owning it: Lua's collector never destroys it.
template <typename T>
void push_reference(lua_State* L, T& object) {
    protect(L, 0, [&object](lua_State* state) { push_box(state, usertype_info<T>())->object = &object; });
}

// Pushes a value that owns a heap copy of `value`, destroyed when Lua finalises the value (or by
// the runner, when Lua never does).
template <typename T>
T& push_owned(lua_State* L, T value) {
    auto owned = std::make_unique<Owned<T>>(std::move(value));
    Box* box = nullptr;
    protect(L, 0, [&box](lua_State* state) { box = push_box(state, usertype_info<T>()); });
    Owned<T>* object = owned.release();
    adopt(binding_state(L), *object);
    box->object = &object->value;
    box->lifetime = object;
    return object->value;
}

// ---- Member functions as methods ---------------------------------------------------------------

template <typename Member>
struct MemberTraits;
template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...)> {
    using Class = C;
};
template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...) const> {
    using Class = const C;
};

// Calls `call` with the Lua arguments from index 2 (after self) converted to A..., then pushes
// the result: through `Push` (raw Lua work, run protected) when given, else with return_value.
template <auto Push, typename R, typename... A, typename Call>
int call_with_arguments(lua_State* L, Call&& call) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
        // Braced initialisation reads the arguments left to right.
        std::tuple<std::decay_t<A>...> arguments{argument<std::decay_t<A>>(L, static_cast<int>(I) + 2)...};
        if constexpr (std::is_void_v<R>) {
            std::apply(call, arguments);
            return 0;
        } else {
            decltype(auto) result = std::apply(call, arguments);
            if constexpr (std::is_same_v<decltype(Push), std::nullptr_t>) {
                return return_value(L, result);
            } else {
                protect(L, 0, [&result](lua_State* state) { Push(state, result); });
                return 1;
            }
        }
    }(std::index_sequence_for<A...>{});
}

template <auto Push, typename C, typename R, typename... A>
int call_member(lua_State* L, C& object, R (C::*member)(A...)) {
    return call_with_arguments<Push, R, A...>(L, [&](auto&... arguments) -> decltype(auto) {
        return (object.*member)(arguments...);
    });
}
template <auto Push, typename C, typename R, typename... A>
int call_member(lua_State* L, const C& object, R (C::*member)(A...) const) {
    return call_with_arguments<Push, R, A...>(L, [&](auto&... arguments) -> decltype(auto) {
        return (object.*member)(arguments...);
    });
}

// The body of a method that calls a member function on the receiver: text and integer
// parameters are read from the arguments, and the result is pushed (nothing for void) by
// `Push` when given, else as a plain value or array.
template <auto Member, auto Push = nullptr>
int member_body(lua_State* L) {
    using Class = std::remove_const_t<typename MemberTraits<decltype(Member)>::Class>;
    return call_member<Push>(L, check_object<Class>(L, 1), Member);
}

template <auto Member, auto Push = nullptr>
inline constexpr lua_CFunction member = &bound<&member_body<Member, Push>>;

// Raw: a new array holding one table per item, each pushed by `Each`.
template <auto Each, typename T>
void push_each(lua_State* L, const std::vector<T>& items) {
    lua_createtable(L, static_cast<int>(items.size()), 0);
    lua_Integer position = 0;
    for (const auto& item : items) {
        Each(L, item);
        lua_rawseti(L, -2, ++position);
    }
}

}  // namespace corvane::lua

#endif
