#include "corvane/lua_runner.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lua/lua_runner_impl.h"
#include "lua/usertype.h"

namespace corvane {

namespace {

// Lua shows a string chunk's name as [string "first line..."]; the name is the script's head.
constexpr size_t chunk_name_size = 512;
constexpr size_t chunk_name_text = 508;

// The base library's `load` with its mode forced to text: a precompiled chunk can corrupt the
// interpreter's memory, so scripts never load one. The original `load` is the upvalue. Plain C
// work only: errors here are the script's own.
int load_text_only(lua_State* L) {
    int arguments = lua_gettop(L);
    if (arguments < 3) {
        // Pads chunk name and mode with nil; an absent environment (argument 4) stays absent.
        lua_settop(L, 3);
        arguments = 3;
    }
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

void open_libraries(lua_State* L) {
    static const lua::Method libraries[] = {
        {"base", luaopen_base},           {LUA_STRLIBNAME, luaopen_string}, {LUA_TABLIBNAME, luaopen_table},
        {LUA_MATHLIBNAME, luaopen_math}, {LUA_COLIBNAME, luaopen_coroutine}, {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const auto& library : libraries) {
        luaL_requiref(L, library.name, library.function, 1);
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_getglobal(L, "load");
    lua_pushcclosure(L, load_text_only, 1);
    lua_setglobal(L, "load");
}

}  // namespace

LuaRunner::Impl::Impl(Database& target) : database(&target) {
    state = lua::new_state(binding);
    binding.owner = this;
}

LuaRunner::Impl::~Impl() {
    if (state != nullptr) {
        binding.closing = true;
        lua_close(state);
    }
    // What Lua never finalised (made while it closed, or a finaliser it skipped) is closed here.
    lua::destroy_owned(binding);
}

void LuaRunner::Impl::build_environment() {
    try {
        lua::protect(state, 0, [this](lua_State* L) {
            open_libraries(L);
            lua_newtable(L);
            lua_setglobal(L, "corvane");
            bind_database();
            bind_binary();
            bind_expression();
            lua::push_box(L, lua::usertype_info<Database>())->object = database;
            lua_setglobal(L, "db");
        });
    } catch (const lua::LuaError& error) {
        throw lua::LuaPanic(std::string("lua: error: ") + error.what());
    }
}

LuaRunner::Impl& runner_of(lua_State* L) {
    return *static_cast<LuaRunner::Impl*>(lua::binding_state(L).owner);
}

LuaRunner::LuaRunner(Database& database) : impl_(std::make_unique<Impl>(database)) {
    impl_->build_environment();
}

LuaRunner::~LuaRunner() = default;
LuaRunner::LuaRunner(LuaRunner&& other) noexcept = default;

LuaRunner& LuaRunner::operator=(LuaRunner&& other) noexcept {
    if (this != &other) {
        // The record held before is destroyed (its state closed) after taking the other's.
        std::unique_ptr<Impl> previous = std::move(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void LuaRunner::run(const std::string& script) {
    lua_State* L = impl_->state;
    const int base = lua_gettop(L);

    char name[chunk_name_size];
    const size_t head = std::min(script.size(), chunk_name_text);
    std::memcpy(name, script.data(), head);
    size_t end = head;
    if (script.size() > chunk_name_text) {
        std::memcpy(name + end, "...", 3);
        end += 3;
    }
    name[end] = '\0';

    int status = luaL_loadbufferx(L, script.data(), script.size(), name, "t");
    if (status == LUA_OK) {
        lua_pushcfunction(L, lua::traceback_handler);
        lua_insert(L, base + 1);
        status = lua_pcall(L, 0, LUA_MULTRET, base + 1);
    }
    if (status != LUA_OK) {
        std::string message;
        try {
            message = "Failed to run Lua script: " + lua::error_value_text(L, -1);
        } catch (...) {
            lua_settop(L, base);
            throw;
        }
        lua_settop(L, base);
        throw std::runtime_error(message);
    }
    lua_settop(L, base);
}

}  // namespace corvane
