#ifndef CORVANE_TESTS_LUA_LUA_FIXTURE_H
#define CORVANE_TESTS_LUA_LUA_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane/database.h"
#include "corvane/lua_runner.h"
#include "lua/lua_runner_impl.h"
#include "test_support.h"

namespace corvane::test {

// Plants with every scalar type, a foreign key, three vector groups (one with an integer and a
// text column, one without value columns) and a set group.
inline const char* const lua_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity INTEGER,
    efficiency REAL DEFAULT 0.5,
    note TEXT,
    date_built TEXT,
    supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    costs REAL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_vector_steps (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    step INTEGER,
    phase TEXT,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_vector_empty (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
)";

// Renders a Lua value deterministically: strings quoted with %q, floats with their ".0",
// arrays as {a,b}, other tables as {key=value,...} in sorted key order.
inline const char* const show_function = R"lua(
function show(value)
  if type(value) == "string" then return string.format("%q", value) end
  if type(value) ~= "table" then return tostring(value) end
  local keys = {}
  for key in pairs(value) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) < type(b)
  end)
  local parts, is_array = {}, true
  for i, key in ipairs(keys) do if key ~= i then is_array = false end end
  for _, key in ipairs(keys) do
    local shown = show(value[key])
    if not is_array then
      shown = (type(key) == "string" and key or "[" .. show(key) .. "]") .. "=" .. shown
    end
    parts[#parts + 1] = shown
  end
  return "{" .. table.concat(parts, ",") .. "}"
end
)lua";

// revive_pending(make) leaves the global `revived` holding a value made by `make` whose own
// finaliser has not run yet: the finaliser of a newer table revives it, and 25 other finalisers
// stand between the two, more than one step of the collector runs. The collector is left
// stopped, without pause and taking one state per step (Lua ignores parameters of 0, so 1 stands
// for none); resume_collector() restores the defaults.
inline const char* const revive_pending_function = R"lua(
local function plant(make)
  local value = make()
  for _ = 1, 25 do setmetatable({}, {__gc = function() end}) end
  setmetatable({}, {__gc = function() revived = value end})
end
function revive_pending(make)
  collectgarbage()
  collectgarbage("incremental", 1, 100, 1)
  collectgarbage("stop")
  revived = nil
  plant(make)
  for _ = 1, 100000 do
    if revived ~= nil then return end
    collectgarbage("step", 0)
  end
  error("the value was never revived")
end
function resume_collector()
  collectgarbage("incremental", 200, 100, 13)
  collectgarbage("restart")
end
)lua";

class LuaTest : public ::testing::Test {
protected:
    LuaTest() {
        db = std::make_unique<Database>(
            Database::from_schema(dir.file("study.db"), write_file(dir.path() / "schema.sql", lua_schema),
                                  quiet_options()));
        db->execute_raw("INSERT INTO Supplier (label) VALUES ('Acme');");
        runner = std::make_unique<LuaRunner>(*db);
        runner->run(show_function);
        runner->run(revive_pending_function);
    }

    void run(const std::string& script) { runner->run(script); }

    // The message `script` fails with.
    std::string failure(const std::string& script) {
        return error_message([&] { runner->run(script); });
    }

    // `expression` evaluated by a script and rendered by show().
    std::string eval(const std::string& expression) {
        runner->run("shown_result = show(" + expression + ")");
        lua_State* L = runner->impl().state;
        lua_getglobal(L, "shown_result");
        std::string shown = lua_tostring(L, -1);
        lua_pop(L, 1);
        return shown;
    }

    // The text of a global after `script` ran (tostring of its value).
    std::string global_text(const std::string& name) {
        lua_State* L = runner->impl().state;
        lua_getglobal(L, name.c_str());
        size_t size = 0;
        const char* text = luaL_tolstring(L, -1, &size);
        std::string result(text, size);
        lua_pop(L, 2);
        return result;
    }

    // The message of the error that `statements` raise inside a script, caught there by pcall.
    std::string caught(const std::string& statements) {
        runner->run("local ok, message = pcall(function() " + statements +
                    " end)\nassert(not ok, 'no error')\ncaught_message = message");
        return global_text("caught_message");
    }

    int stack_top() { return lua_gettop(runner->impl().state); }

    TempDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<LuaRunner> runner;
};

}  // namespace corvane::test

#endif
