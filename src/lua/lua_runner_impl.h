#ifndef CORVANE_SRC_LUA_LUA_RUNNER_IMPL_H
#define CORVANE_SRC_LUA_LUA_RUNNER_IMPL_H

#include "corvane/lua_runner.h"
#include "lua/binding.h"

namespace corvane {

// The runner's private record: the database it serves (not owned) and the Lua state it owns,
// with the binding layer's per-state record. The state is closed when the record is destroyed;
// closing runs the finalisers of every value scripts still hold, and the objects Lua owned but
// never finalised are destroyed after it.
struct LuaRunner::Impl {
    Database* database;
    lua::BindingState binding;
    lua_State* state = nullptr;

    explicit Impl(Database& target);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Builds the environment scripts see; throws LuaPanic ("lua: error: " + Lua's message) when
    // Lua fails while building it. Called once, by the runner's constructor.
    void build_environment();

    // Registration steps, raw Lua work run while the environment is built. Each registers its
    // usertype under the global of the class's name; later steps (binary files, expressions) add
    // theirs after bind_database and may add functions to the global table `corvane`.
    void bind_database();
    // BinaryMetadata and BinaryFile, with corvane.metadata, metadata_from_toml and
    // metadata_from_element.
    void bind_binary();
    // Expression, with the expression functions of corvane.
    void bind_expression();
};

// The record of the runner that owns the state `L` (any thread of it).
LuaRunner::Impl& runner_of(lua_State* L);

}  // namespace corvane

#endif
