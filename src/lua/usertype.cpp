#include "lua/usertype.h"

namespace corvane::lua {

namespace {

// __gc of every usertype. The box is emptied before the object goes, so a second call (a
// resurrected value finalised again) finds nothing to free. A bound function still using the
// object destroys it when it returns.
int finalise_value(lua_State* L) {
    auto* box = static_cast<Box*>(lua_touserdata(L, 1));
    if (box == nullptr || lua_rawlen(L, 1) != sizeof(Box)) {
        return 0;
    }
    Lifetime* lifetime = box->lifetime;
    box->object = nullptr;
    box->lifetime = nullptr;
    if (lifetime != nullptr) {
        finalise(binding_state(L), *lifetime);
    }
    return 0;
}

// __newindex of values and of the global proxies: usertypes have no fields to assign. The type's
// name is the closure's upvalue.
int refuse_assignment(lua_State* L) {
    throw std::runtime_error("Cannot assign '" + to_text(L, 2) + "' on a " + to_text(L, lua_upvalueindex(1)) +
                             " value: it has no assignable fields");
}

void push_assignment_refusal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_pushcclosure(L, bound<refuse_assignment>, 1);
}

}  // namespace

void register_usertype(lua_State* L, UsertypeInfo& info, const char* name, std::span<const Method> methods,
                       std::span<const Method> metamethods) {
    info.name = name;

    lua_createtable(L, 0, static_cast<int>(metamethods.size()) + 5);
    const int metatable = lua_gettop(L);
    lua_createtable(L, 0, static_cast<int>(methods.size()));
    set_functions(L, -1, methods);
    const int method_table = lua_gettop(L);
    lua_pushvalue(L, method_table);
    lua_setfield(L, metatable, "__index");
    set_functions(L, metatable, metamethods);
    push_assignment_refusal(L, name);
    lua_setfield(L, metatable, "__newindex");
    lua_pushcfunction(L, finalise_value);
    lua_setfield(L, metatable, "__gc");
    // getmetatable() answers false: scripts never see the metatable, so never call __gc.
    lua_pushboolean(L, 0);
    lua_setfield(L, metatable, "__metatable");
    lua_pushstring(L, name);
    lua_setfield(L, metatable, "__name");
    lua_pushvalue(L, metatable);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &info);

    // The global is a proxy, so no script can change the methods every value shares.
    lua_newtable(L);
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, method_table);
    lua_setfield(L, -2, "__index");
    push_assignment_refusal(L, name);
    lua_setfield(L, -2, "__newindex");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_setglobal(L, name);
    lua_settop(L, metatable - 1);
}

void set_functions(lua_State* L, int index, std::span<const Method> functions) {
    index = lua_absindex(L, index);
    for (const Method& function : functions) {
        lua_pushcfunction(L, function.function);
        lua_setfield(L, index, function.name);
    }
}

Box* box_of(lua_State* L, int index, const UsertypeInfo& info) {
    auto* box = static_cast<Box*>(lua_touserdata(L, index));
    if (box == nullptr || lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0) {
        return nullptr;
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, &info);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same ? box : nullptr;
}

void* use_object(lua_State* L, Box* box) {
    if (box == nullptr || box->object == nullptr) {
        return nullptr;
    }
    if (box->lifetime != nullptr) {
        pin(binding_state(L), *box->lifetime);
    }
    return box->object;
}

Box* push_box(lua_State* L, const UsertypeInfo& info) {
    auto* box = static_cast<Box*>(lua_newuserdatauv(L, sizeof(Box), 0));
    box->object = nullptr;
    box->lifetime = nullptr;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &info);
    lua_setmetatable(L, -2);
    return box;
}

// The name of a value's type for messages: a usertype's own name, else Lua's type name.
std::string type_name(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA) {
        return lua_type(L, index) == LUA_TNONE ? "no value" : luaL_typename(L, index);
    }
    lua_pushvalue(L, index);
    protect(L, 1, [](lua_State* state) {
        const int type = luaL_getmetafield(state, 1, "__name");
        if (type != LUA_TSTRING) {
            if (type != LUA_TNIL) {
                lua_pop(state, 1);
            }
            lua_pushstring(state, luaL_typename(state, 1));
        }
    });
    std::string name = to_text(L, -1);
    lua_pop(L, 1);
    return name;
}

void refuse_value(lua_State* L, int index, const UsertypeInfo& info) {
    const char* name = info.name != nullptr ? info.name : "usertype";
    if (box_of(L, index, info) != nullptr) {
        throw std::runtime_error(std::string("Cannot use a finalised ") + name + " value");
    }
    const bool vowel = std::string_view("AEIOUaeiou").find(name[0]) != std::string_view::npos;
    throw std::runtime_error(std::string(vowel ? "Expected an " : "Expected a ") + name + " value, got " +
                             type_name(L, index));
}

}  // namespace corvane::lua
