#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "lua/binding.h"
#include "lua/usertype.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

// A value type that counts its destructions, owned by Lua through the binding layer.
struct Counter {
    int* destroyed;
    int64_t total = 0;

    ~Counter() { ++*destroyed; }
    explicit Counter(int* counter) : destroyed(counter) {}
    Counter(Counter&& other) noexcept : destroyed(other.destroyed), total(other.total) { other.destroyed = &spare; }
    Counter& operator=(Counter&&) = delete;

    int64_t add(int64_t amount) { return total += amount; }
    std::string describe(const std::string& prefix) const { return prefix + std::to_string(total); }
    void fail() { throw std::string("thrown text"); }

    static inline int spare = 0;
};

int destroyed = 0;

int make_counter(lua_State* L) {
    lua::push_owned(L, Counter(&destroyed));
    return 1;
}

// Runs a full collection while it uses the counter it was given, and answers how many counters
// were destroyed before it returned.
int collect_during(lua_State* L) {
    Counter& counter = lua::check_object<Counter>(L, 1);
    lua::protect(L, 0, [](lua_State* state) { lua_gc(state, LUA_GCCOLLECT); });
    counter.add(1);
    lua_pushinteger(L, destroyed);
    return 1;
}

int throw_odd(lua_State*) {
    throw 42;
}

class BindingTest : public test::LuaTest {
protected:
    void SetUp() override {
        destroyed = 0;
        static const lua::Method methods[] = {
            {"add", lua::member<&Counter::add>},
            {"describe", lua::member<&Counter::describe>},
            {"fail", lua::member<&Counter::fail>},
        };
        lua::protect(runner->impl().state, 0, [](lua_State* L) {
            lua::register_usertype(L, lua::usertype_info<Counter>(), "Counter", methods);
            lua_getglobal(L, "corvane");
            static const lua::Method functions[] = {{"counter", lua::bound<make_counter>},
                                                    {"throw_odd", lua::bound<throw_odd>}};
            lua::set_functions(L, -1, functions);
            lua_pop(L, 1);
        });
    }
};

TEST_F(BindingTest, OwnedValuesAreDestroyedOnceByTheCollector) {
    run("local c = corvane.counter() c:add(2) assert(c:add(3) == 5) assert(c:describe('n=') == 'n=5')");
    run("collectgarbage() collectgarbage()");
    EXPECT_EQ(destroyed, 1);

    // A value resurrected after its finaliser ran is refused, and not destroyed again.
    run(R"(
        local holder = setmetatable({}, {__gc = function(t) zombie = t.value end})
        holder.value = corvane.counter()
        holder = nil
        collectgarbage() collectgarbage()
    )");
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(caught("zombie:add(1)"), "Cannot use a finalised Counter value");
    EXPECT_EQ(caught("Counter.add(db, 1)"), "Expected a Counter value, got Database");
    run("zombie = nil collectgarbage()");
    EXPECT_EQ(destroyed, 2);

    // Values still held are destroyed when the runner closes its state.
    run("kept = corvane.counter()");
    runner.reset();
    EXPECT_EQ(destroyed, 3);
}

// Lua can miss a value's finaliser: under memory exhaustion the call of __gc may fail to start,
// and a value made while the state closes gets no finaliser at all. The runner destroys what is
// left when it goes.
TEST_F(BindingTest, TheRunnerDestroysValuesThatMissedTheirFinaliser) {
    // Taking the metatable away from C is how a skipped finaliser looks to the collector.
    run("skipped = corvane.counter()");
    lua_State* L = runner->impl().state;
    lua_getglobal(L, "skipped");
    lua_pushnil(L);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    run("skipped = nil collectgarbage() collectgarbage()");
    EXPECT_EQ(destroyed, 0);

    run("closing = setmetatable({}, {__gc = function() late = corvane.counter() late:add(1) end})");
    runner.reset();
    EXPECT_EQ(destroyed, 2);
}

// The object of a value whose finaliser runs during a call is destroyed once the call returns.
TEST_F(BindingTest, AValueFinalisedDuringACallIsDestroyedWhenTheCallReturns) {
    static const lua::Method methods[] = {{"collect_during", lua::bound<collect_during>}};
    lua::protect(runner->impl().state, 0, [](lua_State* L) {
        lua_getglobal(L, "corvane");
        lua::set_functions(L, -1, methods);
        lua_pop(L, 1);
    });
    run("revive_pending(corvane.counter) destroyed_during = corvane.collect_during(revived) resume_collector()");
    EXPECT_EQ(global_text("destroyed_during"), "0");
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(caught("revived:add(1)"), "Cannot use a finalised Counter value");
}

TEST_F(BindingTest, ThrownValuesBecomeLuaErrors) {
    EXPECT_EQ(caught("corvane.counter():fail()"), "thrown text");
    EXPECT_EQ(caught("corvane.throw_odd()"), "caught (...) exception");
}

TEST_F(BindingTest, LuaTextFormsOfNumbers) {
    lua_State* L = runner->impl().state;
    const std::pair<const char*, const char*> cases[] = {
        {"return 1", "1"},          {"return -7", "-7"},       {"return 2.0", "2.0"},   {"return 2.5", "2.5"},
        {"return 1e100", "1e+100"}, {"return 1/0", "inf"},     {"return 0.1", "0.1"},   {"return 'x\\0y'", "x\0y"},
        {"return nil", ""},         {"return true", ""},       {"return {}", ""},
    };
    for (const auto& [chunk, text] : cases) {
        ASSERT_EQ(luaL_dostring(L, chunk), LUA_OK);
        const std::string expected = std::string(chunk) == "return 'x\\0y'" ? std::string("x\0y", 3) : text;
        EXPECT_EQ(lua::to_text(L, -1), expected) << chunk;
        // The conversion does not change the value in place, as lua_tolstring would.
        EXPECT_EQ(lua_type(L, -1) == LUA_TSTRING, std::string(chunk).find('\'') != std::string::npos);
        lua_pop(L, 1);
    }
    const std::pair<const char*, int64_t> integers[] = {
        {"return 2.5", 3}, {"return -2.5", -3}, {"return '7'", 7}, {"return ' 0x10 '", 16},
        {"return 'x'", 0}, {"return 0/0", 0},   {"return 1e300", INT64_MAX},
    };
    for (const auto& [chunk, value] : integers) {
        ASSERT_EQ(luaL_dostring(L, chunk), LUA_OK);
        EXPECT_EQ(lua::to_integer(L, -1), value) << chunk;
        lua_pop(L, 1);
    }
}

}  // namespace
}  // namespace corvane
