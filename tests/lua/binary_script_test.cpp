#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "binary/binary_file_impl.h"
#include "corvane/binary_file.h"
#include "lua/usertype.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Scripts over the fixture's database in a temporary directory, with `M` a two-dimensional
// metadata value (stage 2, block 3; labels a and b) and `T` one with a yearly and a monthly
// time dimension.
class BinaryScriptTest : public test::LuaTest {
protected:
    BinaryScriptTest() {
        run(R"(
M = corvane.metadata{dimensions = {"stage", "block"}, dimension_sizes = {2, 3}, labels = {"a", "b"},
                     unit = "MW", initial_datetime = "2020-01-01T00:00:00"}
T = corvane.metadata{dimensions = {"year", "month"}, dimension_sizes = {2, 12},
                     time_dimensions = {"year", "month"}, frequencies = {"yearly", "monthly"},
                     initial_datetime = "2021-03-01T00:00:00", unit = "GWh", labels = {"x"}, version = "1"})");
    }

    std::string base(const std::string& name) const {
        return std::filesystem::weakly_canonical(dir.path() / name).string();
    }
};

TEST_F(BinaryScriptTest, MetadataMethods) {
    EXPECT_EQ(eval("T:get_dimensions()"),
              "{{frequency=\"yearly\",initial_value=1,is_time_dimension=true,name=\"year\",parent_dimension_index=-1,"
              "size=2},{frequency=\"monthly\",initial_value=3,is_time_dimension=true,name=\"month\","
              "parent_dimension_index=0,size=12}}");
    EXPECT_EQ(eval("M:get_dimensions()[1]"), "{is_time_dimension=false,name=\"stage\",size=2}");
    EXPECT_EQ(eval("{T:get_number_of_time_dimensions(), M:get_number_of_time_dimensions()}"), "{2,0}");
    EXPECT_EQ(eval("{T:get_unit(), T:get_version(), T:get_initial_datetime()}"),
              "{\"GWh\",\"1\",\"2021-03-01T00:00:00\"}");
    EXPECT_EQ(eval("M:get_labels()"), "{\"a\",\"b\"}");

    // What to_toml writes reads back as a value that answers every method alike.
    run(R"(
function describe(m)
  return show({m:get_unit(), m:get_version(), m:get_initial_datetime(), m:get_labels(), m:get_dimensions(),
               m:get_number_of_time_dimensions(), m:to_toml()})
end)");
    for (const char* value : {"M", "T"}) {
        EXPECT_EQ(eval(std::string("describe(corvane.metadata_from_toml(") + value + ":to_toml()))"),
                  eval(std::string("describe(") + value + ")"))
            << value;
    }
}

TEST_F(BinaryScriptTest, MetadataTableConversions) {
    const std::string rest = "dimensions = {'d'}, labels = {'v'}, initial_datetime = '2020-01-01T00:00:00'";
    // A version that is not a string counts as absent, and so does every key of a non-table.
    EXPECT_EQ(eval("corvane.metadata{version = 2, dimension_sizes = {1}, " + rest + "}:get_version()"), "\"1\"");
    EXPECT_EQ(eval("corvane.metadata{dimensions = {'a', 'b'}, dimension_sizes = {3, 2.5}, labels = {'v'}, "
                   "initial_datetime = '2020-01-01T00:00:00'}:get_dimensions()"),
              "{{is_time_dimension=false,name=\"a\",size=3},{is_time_dimension=false,name=\"b\",size=3}}");
    EXPECT_EQ(eval("corvane.metadata{dimension_sizes = {1}, dimensions = {'d'}, labels = {1, true}, "
                   "initial_datetime = '2020-01-01T00:00:00'}:get_labels()"),
              "{\"1\",\"\"}");
    EXPECT_EQ(caught("corvane.metadata('not a table')"), caught("corvane.metadata({})"));

    EXPECT_EQ(eval("corvane.metadata_from_element{dimensions = {'d'}, dimension_sizes = {4}, labels = {'v'}, "
                   "unit = 'MW', version = '1', initial_datetime = '2020-01-01 00:00:00'}:get_dimensions()"),
              "{{is_time_dimension=false,name=\"d\",size=4}}");
    EXPECT_EQ(caught("corvane.metadata_from_element(nil)"), "Cannot from_element: missing array 'dimensions'");
    EXPECT_THAT(caught("corvane.metadata_from_toml('version = ')"), HasSubstr("end-of-file"));
    // No constructors from Lua.
    EXPECT_THAT(caught("BinaryMetadata()"), HasSubstr("attempt to call"));
    EXPECT_THAT(caught("BinaryFile()"), HasSubstr("attempt to call"));
}

TEST_F(BinaryScriptTest, WriteReadCloseAndReopen) {
    std::filesystem::create_directories(dir.path() / "data");
    run(R"(
f = db:open_file("data/out", "w", M)
opened, path = f:is_open(), f:get_file_path()
f:write({1.5, 2}, {stage = 1, block = 3})
f:write({"1.5", "x"}, {stage = 2.4, block = 2.5})
unit = f:get_metadata():get_unit()
f:close()
closed = f:is_open()
g = db:open_file("data/out", "r")
first = g:read({stage = 1, block = 3})
second = g:read({stage = 1.6, block = 3})
g:close())");
    EXPECT_EQ(eval("{opened, closed, unit}"), "{true,false,\"MW\"}");
    EXPECT_EQ(eval("path"), std::string(1, '"').append(base("data/out")).append(1, '"'));
    EXPECT_EQ(eval("first"), "{1.5,2.0}");
    EXPECT_EQ(eval("second"), "{1.5,0.0}");
}

TEST_F(BinaryScriptTest, MissingValuesNeedTheFlag) {
    run("db:open_file('gaps', 'w', M):close() f = db:open_file('gaps', 'r')");
    const std::string refusal = "Cannot read: data at {block=1, stage=1} contains null values";
    const std::string coordinates = "{stage = 1, block = 1}";
    for (const char* flag : {"", ", 1", ", 'true'", ", false"}) {
        EXPECT_THAT(caught("f:read(" + coordinates + flag + ")"),
                    testing::AnyOf(refusal, "Cannot read: data at {stage=1, block=1} contains null values"))
            << flag;
    }
    EXPECT_EQ(eval("(function() local r = f:read(" + coordinates + ", true) return {#r, r[1] ~= r[1]} end)()"),
              "{2,true}");
}

TEST_F(BinaryScriptTest, Refusals) {
    run("f = db:open_file('plain', 'w', M)");
    struct Case {
        const char* statements;
        std::string message;
    };
    const Case cases[] = {
        {"db:open_file('x', 'rw', M)", "Cannot open_file: mode must be \"r\" or \"w\""},
        {"db:open_file('x', '', M)", "Cannot open_file: mode must be \"r\" or \"w\""},
        {"db:open_file('x', 'w', {})", "Metadata must be provided when opening a file in write mode."},
        {"db:open_file('missing', 'r')", "File not found: " + base("missing")},
        {"db:open_file('plain', 'w', M)", "Cannot open_file: file is already open for writing: " + base("plain")},
        {"f:read()", "Cannot read: coordinates must be a table, got nil"},
        {"f:read('stage=1')", "Cannot read: coordinates must be a table, got string"},
        {"f:write(5, {stage = 1, block = 1})", "Cannot write: data must be a table, got number"},
        {"f:write({1, 2}, f)", "Cannot write: coordinates must be a table, got userdata"},
        {"f:write({1, 2, 3}, {stage = 1, block = 1})", "Data length 3 does not match expected length 2"},
        {"f:read({stage = 1, block = 1, extra = 1}, true)", "Expected 2 dimensions, got 3"},
        {"f:read({stage = 1, block = 4}, true)", "Dimension 'block' value 4 is out of bounds [1, 3]"},
        {"f.read({stage = 1, block = 1})", "Expected a BinaryFile value, got table"},
        {"M.get_unit(f)", "Expected a BinaryMetadata value, got BinaryFile"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caught(c.statements), c.message) << c.statements;
    }
    // Used after close: the library's refusal, the value stays safe to call.
    run("f:close()");
    EXPECT_EQ(caught("f:read({stage = 1, block = 1}, true)"), "File is not open: " + base("plain"));
    EXPECT_EQ(caught("f:write({1, 2}, {stage = 1, block = 1})"), "File is not open: " + base("plain"));
    EXPECT_EQ(eval("{f:is_open(), f:get_metadata():get_unit()}"), "{false,\"MW\"}");
}

TEST_F(BinaryScriptTest, InMemoryDatabaseRefusesFilesAfterTheModeCheck) {
    Database memory = Database::from_schema(":memory:", dir.file("schema.sql"), test::quiet_options());
    LuaRunner memory_runner(memory);
    const auto message = [&](const std::string& statements) {
        return test::error_message([&] { memory_runner.run(statements); });
    };
    EXPECT_THAT(message("db:open_file('x', 'r')"),
                StartsWith("Failed to run Lua script: Cannot open_file: database is in-memory, file operations are "
                           "unavailable\n"));
    EXPECT_THAT(message("db:open_file('x', 'a')"),
                StartsWith("Failed to run Lua script: Cannot open_file: mode must be \"r\" or \"w\"\n"));
}

// A file the script drops, one finalised while a script still reaches it, and one left open when
// the runner goes: each is closed with its data flushed and its write registration released.
TEST_F(BinaryScriptTest, FilesLuaReleasesAreClosedAndFlushed) {
    run(R"(
local dropped = db:open_file("dropped", "w", M)
dropped:write({7, 8}, {stage = 2, block = 3})
dropped = nil
collectgarbage()
collectgarbage())");
    EXPECT_FALSE(open_write_paths().contains(base("dropped")));
    EXPECT_EQ(eval("db:open_file('dropped', 'r'):read({stage = 2, block = 3})"), "{7.0,8.0}");

    // The metatable is out of reach, so only the collector finalises; a value that a finaliser
    // resurrects is refused afterwards instead of reaching the destroyed file.
    EXPECT_EQ(eval("getmetatable(db:open_file('dropped', 'r'))"), "false");
    run(R"(
local file = db:open_file("revived", "w", M)
file:write({1, 2}, {stage = 1, block = 1})
local function revive_later(value)
  setmetatable({}, {__gc = function() revived = value end})
end
revive_later(file)
file = nil
collectgarbage()
collectgarbage())");
    EXPECT_EQ(caught("revived:read({stage = 1, block = 1})"), "Cannot use a finalised BinaryFile value");
    EXPECT_EQ(caught("revived:close()"), "Cannot use a finalised BinaryFile value");
    EXPECT_FALSE(open_write_paths().contains(base("revived")));

    run(R"(
kept = db:open_file("kept", "w", M)
kept:write({3, 4}, {stage = 1, block = 2}))");
    EXPECT_TRUE(open_write_paths().contains(base("kept")));
    runner.reset();
    EXPECT_FALSE(open_write_paths().contains(base("kept")));
    BinaryFile kept = BinaryFile::open_file(base("kept"), 'r');
    EXPECT_EQ(kept.read({{"stage", 1}, {"block", 2}}, false), (std::vector<double>{3, 4}));
}

// Script code can run in the middle of a call: the metamethods of `write`'s data, and finalisers
// that an allocation runs. The calls it makes must leave the interrupted call's coordinates and
// record alone.
TEST_F(BinaryScriptTest, CallsFromScriptCodeInsideACallKeepTheirOwnCoordinates) {
    run(R"(
local g = db:open_file("nested", "w", M)
local data = setmetatable({}, {__len = function() return 2 end,
                               __index = function(_, i) g:write({9, 9}, {stage = 1, block = 1}) return i end})
g:write(data, {stage = 2, block = 3})
g:close()
local f = db:open_file("nested", "r")
local function plant() setmetatable({}, {__gc = function() f:read({block = 1, stage = 1}) end}) end
-- A collector that never pauses and steps often runs finalisers inside nearly every allocation
-- (Lua ignores parameters of 0, so 1 stands for none).
collectgarbage("incremental", 1, 100, 1)
for round = 1, 2000 do
  plant()
  local record = f:read({stage = 2, block = 3}, true)
  assert(record[1] == 1 and record[2] == 2, "wrong record")
end
collectgarbage("incremental", 200, 100, 13)
first = f:read({stage = 1, block = 1}))");
    EXPECT_EQ(eval("first"), "{9.0,9.0}");
}

// A value whose finaliser is pending, revived and then used: the finaliser runs in the middle of
// the call (from the data's metamethods, or from the collector steps that pushing the result
// takes), and the object must outlive the call. It is refused afterwards.
TEST_F(BinaryScriptTest, AValueFinalisedDuringACallOutlivesTheCall) {
    run(R"(
revive_pending(function() return db:open_file("pinned", "w", M) end)
local data = setmetatable({}, {__len = function() return 2 end,
                               __index = function(_, i) collectgarbage() return i end})
revived:write(data, {stage = 2, block = 3})
resume_collector())");
    EXPECT_EQ(caught("revived:close()"), "Cannot use a finalised BinaryFile value");
    EXPECT_FALSE(open_write_paths().contains(base("pinned")));
    EXPECT_EQ(eval("db:open_file('pinned', 'r'):read({stage = 2, block = 3})"), "{1.0,2.0}");

    // Large results take many collector steps while they are pushed.
    run(R"(
local labels, names, sizes = {}, {}, {}
for i = 1, 300 do labels[i] = "label" .. i end
for i = 1, 40 do names[i], sizes[i] = "d" .. i, 1 end
wide = {dimensions = names, dimension_sizes = sizes, labels = labels, unit = string.rep("u", 300),
        initial_datetime = "2020-01-01T00:00:00"}
path = string.rep("p", 200))");
    const std::pair<const char*, const char*> calls[] = {
        {"corvane.metadata(wide)", "get_labels"},  {"corvane.metadata(wide)", "get_dimensions"},
        {"corvane.metadata(wide)", "get_unit"},    {"corvane.metadata(wide)", "get_version"},
        {"db:open_file(path, 'w', corvane.metadata(wide))", "get_file_path"},
    };
    for (const auto& [make, method] : calls) {
        const std::string expected = eval(std::string("(") + make + "):" + method + "()");
        run("collectgarbage()");
        run(std::string("revive_pending(function() return ") + make + " end)\n" +
            "collectgarbage('restart')\n"
            "result = show(revived:" + method + "())\n"
            "resume_collector()\n"
            "collectgarbage()");
        EXPECT_EQ(global_text("result"), expected) << method;
        EXPECT_THAT(caught(std::string("revived:") + method + "()"), StartsWith("Cannot use a finalised")) << method;
    }
}

// The coordinates of a call are its own keys' texts: a number key and a string key that read
// alike are one name, and no coordinate of an earlier call fills a missing one.
TEST_F(BinaryScriptTest, CoordinatesComeFromTheCallsOwnKeys) {
    run(R"(
numbered = db:open_file("numbered", "w", corvane.metadata{dimensions = {"1", "b"}, dimension_sizes = {3, 3},
                                                          labels = {"x"}, initial_datetime = "2020-01-01T00:00:00"})
numbered:write({5}, {["1"] = 1, b = 2})
numbered:close()
numbered = db:open_file("numbered", "r"))");
    EXPECT_EQ(eval("numbered:read({['1'] = 1, b = 2})"), "{5.0}");
    EXPECT_EQ(caught("numbered:read({[1] = 3, ['1'] = 3})"), "Expected 2 dimensions, got 1");
    EXPECT_EQ(caught("numbered:read({['1'] = 3})"), "Expected 2 dimensions, got 1");
    EXPECT_EQ(eval("numbered:read({[1] = 1, b = 2})"), "{5.0}");
}

// Lua gives no finaliser to a value made while the runner closes, so no file can be opened then;
// the host can open the same path afterwards.
TEST_F(BinaryScriptTest, FinalisersCannotOpenFilesWhileTheRunnerCloses) {
    run(R"(
closing = setmetatable({}, {__gc = function()
  local ok, message = pcall(db.open_file, db, "late", "w", M)
  db:create_element("Configuration", {label = tostring(ok) .. ": " .. tostring(message)})
end}))");
    lua_State* L = runner->impl().state;
    lua_getglobal(L, "M");
    const BinaryMetadata metadata = *lua::to_object<BinaryMetadata>(L, -1);
    lua_pop(L, 1);
    runner.reset();
    EXPECT_EQ(db->read_scalar_strings("Configuration", "label"),
              (std::vector<std::optional<std::string>>{"false: Cannot open_file: the script runner is closing"}));
    EXPECT_FALSE(open_write_paths().contains(base("late")));
    BinaryFile late = BinaryFile::open_file(base("late"), 'w', metadata);
    EXPECT_TRUE(late.is_open());
}

}  // namespace
}  // namespace corvane
