#ifndef CORVANE_LUA_RUNNER_H
#define CORVANE_LUA_RUNNER_H

#include "corvane/export.h"

#include <memory>
#include <string>

#include "corvane/database.h"

namespace corvane {

// Runs Lua 5.4 scripts against one open database.
//
// The runner owns one Lua state for its whole life and builds the scripts' environment once: the
// base, string, table, math, coroutine and utf8 libraries (no dofile, loadfile, package, io, os
// or debug; `load` takes text chunks only), the table `corvane`, the usertype `Database` and the
// global `db`, which refers to the database given here. Globals a script sets are seen by later
// scripts of the same runner.
//
// The runner does not own the database: the caller keeps that very object alive and open, and
// does not move from it, while the runner exists. Scripts share the database's transaction state
// with the host; `run` neither begins nor ends transactions.
class CORVANE_EXPORT LuaRunner {
public:
    struct CORVANE_NO_EXPORT Impl;

    // Throws std::runtime_error when the environment cannot be built.
    explicit LuaRunner(Database& database);
    ~LuaRunner();

    LuaRunner(LuaRunner&& other) noexcept;
    LuaRunner& operator=(LuaRunner&& other) noexcept;
    LuaRunner(const LuaRunner&) = delete;
    LuaRunner& operator=(const LuaRunner&) = delete;

    // Loads `script` (text only, never a precompiled chunk) as one chunk and calls it; results
    // are discarded. A compile error throws "Failed to run Lua script: " + Lua's message; an error
    // that escapes the script throws the same prefix + the error text + "\n" + Lua's stack
    // traceback. The state survives every failure. Not to be called on a moved-from runner.
    void run(const std::string& script);

    // The private record; the library's Lua bindings reach the state through it.
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane

#endif
