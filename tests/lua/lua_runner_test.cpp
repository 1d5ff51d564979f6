/*
 * Tests of the script runner on the fixture's database, covering the global state shared between
 * runs, the names the environment holds, the text and stack effects of failures, chunk names,
 * moves, text-only loading, the guarded Database usertype, receiver checks, finalised values,
 * coroutines and the panic handler. Every test uses LuaTest's helpers: `run` executes a script,
 * `failure` returns the message a failing run throws to C++, `caught` returns the message an error
 * has inside the script after pcall, and `eval` returns a value rendered by show(). Tests that
 * need the raw `lua_State` reach it through `impl()`.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lua_fixture.h"

namespace corvane {
namespace {

using test::error_message;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using LuaRunnerTest = test::LuaTest;

// A global set by one run is read by the next, so every script shares one state, and `db` in Lua
// reports the same description as the fixture's C++ Database.
TEST_F(LuaRunnerTest, ScriptsShareTheStateAndReachTheDatabase) {
    run("report = db:describe()");
    EXPECT_EQ(global_text("report"), db->describe());
    run("counter = 41");
    run("counter = counter + 1");
    EXPECT_EQ(global_text("counter"), "42");
}

TEST_F(LuaRunnerTest, EnvironmentHoldsOnlyTheListedLibraries) {
    for (const char* missing : {"require", "io", "os", "debug", "dofile", "loadfile", "package"}) {
        // eval renders strings with %q, so the type name comes back wrapped in double quotes.
        EXPECT_EQ(eval(std::string("type(") + missing + ")"), "\"nil\"") << missing;
    }
    for (const char* present : {"load", "pcall", "print", "string", "table", "math", "coroutine", "utf8", "corvane",
                                "Database", "db"}) {
        EXPECT_NE(eval(std::string("type(") + present + ")"), "\"nil\"") << present;
    }
    EXPECT_EQ(eval("base == _G"), "true");
}

// Each case gives a script, the text its failure message must start with, and whether a traceback
// follows. The syntax error fails while loading and gets no traceback. The runtime errors get one,
// and error values that are a table, a number or nil all give the same generic handler text.
TEST_F(LuaRunnerTest, ErrorMessages) {
    struct Case {
        const char* script;
        std::string starts;
        bool traceback;
    };
    const Case cases[] = {
        {"x = = 1", "Failed to run Lua script: [string \"x = = 1\"]:1: unexpected symbol near '='", false},
        {"local a = 1\nerror('boom')", "Failed to run Lua script: [string \"local a = 1...\"]:2: boom\n", true},
        {"error({})", "Failed to run Lua script: An unknown error has triggered the default error handler\n", true},
        {"error(7)", "Failed to run Lua script: An unknown error has triggered the default error handler\n", true},
        {"error()", "Failed to run Lua script: An unknown error has triggered the default error handler\n", true},
        {"db:delete_element('Plant', 99)",
         "Failed to run Lua script: Element not found: 99 in collection 'Plant'\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The top is recorded before each failure and compared afterwards, so a failed run must
        // pop everything it pushed, including the error value.
        const int top = stack_top();
        const std::string message = failure(c.script);
        EXPECT_THAT(message, StartsWith(c.starts));
        if (c.traceback) {
            EXPECT_THAT(message, HasSubstr("\nstack traceback:\n\t"));
        } else {
            // With no traceback the message must equal the expected start exactly, with nothing
            // after it.
            EXPECT_EQ(message, c.starts);
        }
        EXPECT_EQ(stack_top(), top);
    }
    // The state survives: the next script runs.
    EXPECT_EQ(eval("1 + 1"), "2");
}

TEST_F(LuaRunnerTest, BoundFunctionErrorsReachScriptsWithExactlyTheLibraryText) {
    EXPECT_EQ(caught("db:delete_element('Plant', 99)"), "Element not found: 99 in collection 'Plant'");
    EXPECT_EQ(caught("db:commit()"), "Cannot commit: no active transaction");
}

TEST_F(LuaRunnerTest, ChunkNameIsTheScriptsHead) {
    // Lua shortens the name it shows; a long first line still begins the position prefix.
    const std::string script = "error('x') --" + std::string(600, 'a');
    EXPECT_THAT(failure(script), StartsWith("Failed to run Lua script: [string \"error('x') --aaaa"));
    // The 13 characters of "error('y') --" plus 495 'b's give exactly 508 characters, and the
    // position prefix must still begin with the script's head.
    const std::string exact = "error('y') --" + std::string(508 - 13, 'b');
    ASSERT_EQ(exact.size(), 508u);
    EXPECT_THAT(failure(exact), StartsWith("Failed to run Lua script: [string \"error('y') --bbbb"));
}

// Neither values returned by a chunk nor an empty script may change the stack top.
TEST_F(LuaRunnerTest, ResultsAreDiscardedAndTheStackIsLeftAsItWas) {
    const int top = stack_top();
    run("return 1, 2, {}");
    run("");
    EXPECT_EQ(stack_top(), top);
}

// A transaction begun by one script stays open after a later script fails in the middle of a
// write, so the test must roll it back itself.
TEST_F(LuaRunnerTest, TransactionsOutliveTheScript) {
    run("db:begin_transaction()");
    EXPECT_TRUE(db->in_transaction());
    EXPECT_THAT(failure("db:create_element('Plant', {label = 'A'}) error('late')"), HasSubstr("late"));
    EXPECT_TRUE(db->in_transaction());
    db->rollback();
}

// Move construction and move assignment both carry the Lua state with its globals. Move assignment
// drops the target's own state, so its 'other' marker is gone.
TEST_F(LuaRunnerTest, MovesKeepTheState) {
    run("marker = 'kept'");
    LuaRunner moved(std::move(*runner));
    runner.reset();
    moved.run("assert(marker == 'kept')");

    LuaRunner other(*db);
    other.run("marker = 'other'");
    other = std::move(moved);
    other.run("assert(marker == 'kept')");
    // Through a second name: the compiler rightly warns about a self-move spelled out.
    LuaRunner& same = other;
    // A self-move through a reference must leave the runner usable.
    other = std::move(same);
    other.run("assert(db:is_healthy())");
}

// string.dump yields the bytes of a binary chunk, which are read straight off the stack because
// they are not readable text.
TEST_F(LuaRunnerTest, OnlyTextChunksAreLoaded) {
    run("dumped = string.dump(function() return 1 end)");
    lua_State* L = runner->impl().state;
    lua_getglobal(L, "dumped");
    size_t size = 0;
    const char* bytes = lua_tolstring(L, -1, &size);
    const std::string binary(bytes, size);
    lua_pop(L, 1);

    EXPECT_EQ(failure(binary), "Failed to run Lua script: attempt to load a binary chunk (mode is 't')");
    EXPECT_EQ(eval("select(2, load(dumped))"), "\"attempt to load a binary chunk (mode is 't')\"");
    // Asking load for mode 'b' still refuses the binary chunk, and text still loads under 'b' in
    // the next checks, so loading is always text-only.
    EXPECT_EQ(eval("select(2, load(dumped, 'x', 'b'))"), "\"attempt to load a binary chunk (mode is 't')\"");
    EXPECT_EQ(eval("load('return 1 + 1')()"), "2");
    EXPECT_EQ(eval("load('return x', 'chunk', 'b', {x = 5})()"), "5");
    // An explicit nil environment stays an environment, as the base library has it.
    EXPECT_THAT(caught("load('return x', 'chunk', 't', nil)()"), HasSubstr("attempt to index a nil value"));
}

// getmetatable gives false for both the value and the global, so the metatable cannot be reached
// and indexing that result fails.
TEST_F(LuaRunnerTest, UsertypesAreProtected) {
    EXPECT_EQ(eval("getmetatable(db)"), "false");
    EXPECT_EQ(eval("getmetatable(Database)"), "false");
    EXPECT_THAT(caught("getmetatable(db).__gc(db)"), EndsWith(":1: attempt to index a boolean value"));
    EXPECT_EQ(caught("db.anything = 1"), "Cannot assign 'anything' on a Database value: it has no assignable fields");
    EXPECT_EQ(caught("Database.describe = nil"),
              "Cannot assign 'describe' on a Database value: it has no assignable fields");
    // rawset reaches only the global proxy; the methods every value shares stay.
    run("rawset(Database, 'describe', false)");
    EXPECT_EQ(eval("type(db.describe)"), "\"function\"");
    EXPECT_THAT(caught("Database()"), HasSubstr("attempt to call a table value"));
}

// Calling with a dot passes no receiver, so the first case reports "no value". `io` is absent from
// the environment, so the last case reports nil.
TEST_F(LuaRunnerTest, MethodsRefuseAReceiverOfAnotherType) {
    const std::pair<const char*, const char*> cases[] = {
        {"db.describe()", "Expected a Database value, got no value"},
        {"Database.describe(1)", "Expected a Database value, got number"},
        {"Database.describe('db')", "Expected a Database value, got string"},
        {"Database.describe({})", "Expected a Database value, got table"},
        {"Database.describe(coroutine.create(print))", "Expected a Database value, got thread"},
        {"Database.describe(io)", "Expected a Database value, got nil"},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(caught(call), message) << call;
    }
}

// The holder's finaliser stores the database value in a global, so after two full collections the
// value stays reachable even though its own __gc has run. Methods then refuse it with the message
// checked below.
TEST_F(LuaRunnerTest, AFinalisedValueIsRefused) {
    // A finaliser that runs first resurrects the database value after its own __gc has run.
    run(R"(
        local holder = setmetatable({value = db}, {__gc = function(t) zombie = t.value end})
        db, holder = nil, nil
        collectgarbage()
        collectgarbage()
    )");
    EXPECT_EQ(caught("zombie:describe()"), "Cannot use a finalised Database value");
}

TEST_F(LuaRunnerTest, BoundFunctionsWorkInsideCoroutines) {
    // `%s` is replaced by the body, and `error(e, 0)` re-raises the coroutine's error without
    // adding a position, so `caught` sees the library text unchanged.
    const std::string resume = "local _, e = coroutine.resume(coroutine.create(function() %s end)) error(e, 0)";
    const auto in_coroutine = [&](const std::string& body) {
        // The offset of 2 skips the two characters of the placeholder.
        return caught(resume.substr(0, resume.find("%s")) + body + resume.substr(resume.find("%s") + 2));
    };
    EXPECT_EQ(in_coroutine("db:delete_element('Plant', 9)"), "Element not found: 9 in collection 'Plant'");
    // A transaction whose function yields cannot continue: it is rolled back like any failure.
    EXPECT_THAT(in_coroutine("db:transaction(function(t) t:create_element('Plant', {label = 'A'}) "
                             "coroutine.yield() end)"),
                StartsWith("attempt to yield across a C-call boundary\nstack traceback:"));
    // The yield fails across the C call, after which no transaction is open and the created plant
    // is gone.
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 0);
}

TEST_F(LuaRunnerTest, PanicHandlerThrows) {
    // Errors outside any protected call only happen while the environment is built; raise two
    // by hand on a spare runner's state, which is not used afterwards.
    const std::pair<bool, const char*> cases[] = {
        {true, "lua: error: boom"},
        {false, "An unexpected error occurred and panic has been invoked"},
    };
    // A fresh spare runner is made for each case, because a state whose error reached the panic
    // handler is not used again. A string error value is passed into the message, while a table
    // gives the generic text.
    for (const auto& [text, message] : cases) {
        LuaRunner spare(*db);
        lua_State* L = spare.impl().state;
        EXPECT_EQ(error_message([&, text = text] {
                      if (text) {
                          lua_pushstring(L, "boom");
                      } else {
                          lua_newtable(L);
                      }
                      lua_error(L);
                  }),
                  message);
    }
}

}  // namespace
}  // namespace corvane
