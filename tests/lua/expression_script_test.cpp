/*
 * Drives expression building from Lua scripts over two small binary files and checks the results
 * by reading saved outputs back in C++. Operators and corvane functions combine open files and
 * numbers into new expression values, aggregations and label operations change their metadata, and
 * save writes a new file under the database directory. The fixture's saved helper walks a saved
 * file record by record, so each case can compare against values computed directly from the known
 * contents of F and G. Failing cases compare the exact error text raised into the script.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane/binary_file.h"
#include "corvane/expression.h"
#include "lua/usertype.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two files over stage (2) and block (3) with labels a and b, open for reading as F and G:
// F holds {10 * stage + block, 1} and G holds {2, 1} at every record.
class ExpressionScriptTest : public test::LuaTest {
protected:
    ExpressionScriptTest() {
        // Both files are closed before they are reopened for reading; saving an expression over a
        // file still open for writing is refused, as a later test shows.
        run(R"(
M = corvane.metadata{dimensions = {"stage", "block"}, dimension_sizes = {2, 3}, labels = {"a", "b"},
                     unit = "MW", initial_datetime = "2020-01-01T00:00:00"}
local f, g = db:open_file("f", "w", M), db:open_file("g", "w", M)
for stage = 1, 2 do
  for block = 1, 3 do
    f:write({10 * stage + block, 1}, {stage = stage, block = block})
    g:write({2, 1}, {stage = stage, block = block})
  end
end
f:close()
g:close()
F, G = db:open_file("f", "r"), db:open_file("g", "r"))");
    }

    // Reads f's metadata outside Lua so that side files with the same shape can be written
    // directly in the path test.
    BinaryMetadata F_metadata() { return BinaryFile::open_file(dir.file("f"), 'r').get_metadata(); }

    // Every value of the saved file `name` in record order, label after label.
    std::vector<double> saved(const std::string& name) {
        BinaryFile file = BinaryFile::open_file(dir.file(name), 'r');
        std::vector<double> values;
        const BinaryMetadata& metadata = file.get_metadata();
        // Starts at the first coordinates and advances with next_dimensions until it reports no
        // further record, which is the only exit. For f this visits six records and appends two
        // values each, label a then label b, twelve in all.
        for (auto coordinates = first_dimensions(metadata);;) {
            DimensionValues at;
            for (size_t i = 0; i < coordinates.size(); ++i) {
                at[metadata.dimensions[i].name] = coordinates[i];
            }
            for (const double value : file.read(at, true)) {
                values.push_back(value);
            }
            const auto next = next_dimensions(metadata, coordinates);
            if (!next) {
                return values;
            }
            coordinates = *next;
        }
    }
};

TEST_F(ExpressionScriptTest, OperatorsAndFunctionsOverFilesAndNumbers) {
    using Values = std::function<double(double f, double g)>;
    struct Case {
        const char* expression;
        Values value;
    };
    // Logical and comparison results are checked as 1 or 0, so truth turns the C++ condition into
    // those values.
    const auto truth = [](bool condition) { return condition ? 1.0 : 0.0; };
    const Case cases[] = {
        {"F + 1", [](double f, double) { return f + 1; }},
        {"1 + F", [](double f, double) { return 1 + f; }},
        {"F * G", [](double f, double g) { return f * g; }},
        {"-F / 2", [](double f, double) { return -f / 2; }},
        {"2 - F", [](double f, double) { return 2 - f; }},
        {"F - 2", [](double f, double) { return f - 2; }},
        {"8 / G", [](double, double g) { return 8 / g; }},
        {"(F + 2 * G) / G", [](double f, double g) { return (f + 2 * g) / g; }},
        {"F & G", [&](double f, double g) { return truth(f != 0 && g != 0); }},
        {"F | 0", [&](double f, double) { return truth(f != 0); }},
        {"~F", [&](double f, double) { return truth(f == 0); }},
        {"corvane.gt(F, 12.5)", [&](double f, double) { return truth(f > 12.5); }},
        {"corvane.lt(12.5, F)", [&](double f, double) { return truth(12.5 < f); }},
        {"corvane.gte(F, 13)", [&](double f, double) { return truth(f >= 13); }},
        {"corvane.lte(F, 13)", [&](double f, double) { return truth(f <= 13); }},
        {"corvane.eq(F, G)", [&](double f, double g) { return truth(f == g); }},
        {"corvane.neq(F, G)", [&](double f, double g) { return truth(f != g); }},
        {"corvane.expression(F)", [](double f, double) { return f; }},
        {"corvane.abs(-F)", [](double f, double) { return f; }},
        {"corvane.sqrt(F)", [](double f, double) { return std::sqrt(f); }},
        {"corvane.log(F)", [](double f, double) { return std::log(f); }},
        {"corvane.exp(-G)", [](double, double g) { return std::exp(-g); }},
        {"corvane.ifelse(corvane.gt(F, 20), F, G)", [](double f, double g) { return f > 20 ? f : g; }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string name = "out" + std::to_string(++index);
        // The assert requires a new value with a save method, so even corvane.expression(F) must
        // wrap F rather than return the file itself. Each case saves under its own name, out1,
        // out2 and so on.
        run(std::string("local e = ") + c.expression + "\nassert(e.save and e ~= F)\ne:save('" + name + "')");
        std::vector<double> expected;
        for (int stage = 1; stage <= 2; ++stage) {
            for (int block = 1; block <= 3; ++block) {
                // Label a sees f = 10 * stage + block with g = 2, and label b sees f = g = 1; for
                // F + 1 at stage 1, block 2 that gives 13 then 2.
                expected.push_back(c.value(10.0 * stage + block, 2));
                expected.push_back(c.value(1, 1));
            }
        }
        const std::vector<double> actual = saved(name);
        // Sizes are asserted first so the index loop never reads past the saved values.
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(actual[i], expected[i]) << "value " << i;
        }
    }
}

TEST_F(ExpressionScriptTest, OperandRefusals) {
    const std::string operand = "Cannot build expression: operand must be an expression or a binary file";
    // A call with no expression or file among its operands is refused, as are metadata, tables,
    // strings and booleans; ifelse refuses a number condition and also two number branches.
    for (const char* statements :
         {"corvane.gt(1, 2)", "corvane.abs(3)", "corvane.expression(nil)", "corvane.ifelse(F, 1, 2)",
          "corvane.ifelse(1, F, G)", "corvane.sqrt(M)", "corvane.eq(F, {})", "return F + 'x'", "return F + true"}) {
        EXPECT_EQ(caught(statements), operand) << statements;
    }
    // Operators that are not registered keep Lua's own errors.
    for (const char* statements : {"return F % 2", "return F ^ 2", "return F // 2", "return F .. 'x'", "return F << 1",
                                   "return F ~ G", "return F < G"}) {
        // Comparison with < falls here too, so ordering has to go through corvane.lt and its
        // siblings.
        EXPECT_THAT(caught(statements), HasSubstr("attempt to")) << statements;
    }
    // Incompatible operands: the library's message passes through.
    run("U = corvane.metadata{dimensions = {'stage'}, dimension_sizes = {2}, labels = {'a'}, unit = 'GWh', "
        "initial_datetime = '2020-01-01T00:00:00'} db:open_file('u', 'w', U):close()");
    // U differs from F in both dimensions and unit, and the reported message is the unit one.
    EXPECT_EQ(caught("return F + db:open_file('u', 'r')"), "Cannot apply: units differ ('MW' vs 'GWh')");
}

TEST_F(ExpressionScriptTest, AggregationsAndLabels) {
    struct Case {
        const char* expression;
        std::string dimensions;
        std::string labels;
    };
    const std::string stage_only = "{\"stage\"}";
    const std::string both = "{\"stage\",\"block\"}";
    // Aggregating a dimension removes it but keeps the labels; aggregating agents keeps both
    // dimensions and leaves a single label named after the operation. select_agents keeps the
    // given order, and an empty rename changes nothing.
    const Case cases[] = {
        {"E:aggregate('block', 'mean')", stage_only, "{\"a\",\"b\"}"},
        {"E:aggregate('block', 'percentile', 0.5)", stage_only, "{\"a\",\"b\"}"},
        {"E:aggregate_agents('percentile', 0.9)", both, "{\"percentile\"}"},
        {"E:aggregate_agents('max', '5')", both, "{\"max\"}"},
        {"E:select_agents({'b', 'a'})", both, "{\"b\",\"a\"}"},
        {"E:rename_agents({a = 'x', b = 'y'})", both, "{\"x\",\"y\"}"},
        {"E:rename_agents({})", both, "{\"a\",\"b\"}"},
    };
    run("E = corvane.expression(F)");
    run("function names(e) local out = {} for i, d in ipairs(e:metadata():get_dimensions()) do "
        "out[i] = d.name end return out end");
    for (const auto& c : cases) {
        EXPECT_EQ(eval(std::string("names(") + c.expression + ")"), c.dimensions) << c.expression;
        EXPECT_EQ(eval(std::string(c.expression) + ":metadata():get_labels()"), c.labels) << c.expression;
    }
    run("E:aggregate('block', 'mean'):save('means') E:aggregate_agents('sum'):save('sums')");
    // Means over blocks: at stage 1 label a averages 11, 12 and 13 to 12 and label b stays 1, and
    // stage 2 gives 22 and 1. The agent sum adds a and b at each record, so 11 + 1 = 12 through 23
    // + 1 = 24.
    EXPECT_EQ(saved("means"), (std::vector<double>{12, 1, 22, 1}));
    EXPECT_EQ(saved("sums"), (std::vector<double>{12, 13, 14, 22, 23, 24}));

    struct Refusal {
        const char* statements;
        std::string message;
    };
    // Operation and dimension names are matched case-sensitively, a nil dimension is reported as
    // an empty name, and a percentile parameter given as a string counts as missing, while max
    // accepts an extra one. Calling Expression.save directly on a file fails the type check.
    const Refusal refusals[] = {
        {"E:aggregate('block', 'Mean')", "Cannot aggregate: unknown operation 'Mean'"},
        {"E:aggregate_agents('average')", "Cannot aggregate_agents: unknown operation 'average'"},
        {"E:aggregate_agents('percentile', '0.5')", "Cannot aggregate_agents: operation 'percentile' requires a parameter"},
        {"E:aggregate('Block', 'sum')", "Dimension not found: 'Block' in operand metadata"},
        {"E:select_agents({'c'})", "Cannot select_agents: label not found: 'c'"},
        {"E:select_agents('a')", "Cannot select_agents: labels must be a table, got string"},
        {"E:rename_agents()", "Cannot rename_agents: renames must be a table, got nil"},
        {"E:aggregate(nil, 'sum')", "Dimension not found: '' in operand metadata"},
        {"Expression.save(F, 'x')", "Expected an Expression value, got BinaryFile"},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(caught(refusal.statements), refusal.message) << refusal.statements;
    }
}

TEST_F(ExpressionScriptTest, AScriptBuildsAndSavesAtTheDepthLimitAndIsRefusedPastIt) {
    // F counts as one level, so 799 additions reach exactly the limit of 800, and the first saved
    // value is F's 11 plus 799. Dropping e and forcing a collection also destroys that deep chain
    // within the test.
    run("local e = F for i = 1, 799 do e = e + 1 end e:save('deep') e = nil collectgarbage()");
    EXPECT_EQ(saved("deep")[0], 11 + 799);
    // The 800th addition fails while building, so the loop ends there and nothing is saved.
    EXPECT_EQ(caught("local e = F for i = 1, 100000 do e = e + 1 end e:save('deeper')"),
              "Cannot build expression: it would be 801 nodes deep, more than the limit of 800");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "deeper.toml"));
}

TEST_F(ExpressionScriptTest, SaveFollowsThePathRuleAndTheWriteRegistry) {
    // Built over a file still open for writing (only its metadata is read), saved once it is closed.
    run("W = db:open_file('w', 'w', M) W:write({5, 6}, {stage = 1, block = 1}) E = W * 2");
    EXPECT_EQ(caught("E:save('doubled')"), "Cannot open_file: file is already open for writing: " +
                                               std::filesystem::weakly_canonical(dir.path() / "w").string());
    run("W:close() E:save('doubled')");
    // W holds 5 at the first record, doubled to 10; its other records are not checked.
    EXPECT_EQ(saved("doubled")[0], 10);
    run("(F + 1):save('" + dir.file("absolute") + "')");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "absolute.cvn"));

    // An absolute path is accepted when it stays inside the directory, while a relative one
    // climbing out of it, or one naming an input, is refused.
    EXPECT_THAT(caught("(F + 1):save('../outside')"), StartsWith("Cannot save: path '../outside' escapes the database directory '"));
    EXPECT_EQ(caught("(F + 1):save('f')"), "Cannot save: output path collides with input file '" +
                                              std::filesystem::weakly_canonical(dir.path() / "f").string() + "'");

    // Inputs are reopened at save under the rule: a directory swapped for a link since the script
    // opened the file is refused, not read through.
    const std::filesystem::path base = std::filesystem::weakly_canonical(dir.path());
    const std::filesystem::path outside = base.string() + "_outside";
    std::filesystem::create_directories(base / "sub");
    std::filesystem::create_directories(outside);
    for (const auto& directory : {base / "sub", outside}) {
        BinaryFile::open_file((directory / "A").string(), 'w', F_metadata()).close();
    }
    // A is closed once E is built; E still saves later because inputs are reopened at save time,
    // which is what lets the swapped directory be caught.
    run("A = db:open_file('sub/A', 'r') E = F + A A:close()");
    std::filesystem::rename(base / "sub", base / "sub_moved");
    std::filesystem::create_directory_symlink(outside, base / "sub");
    EXPECT_EQ(caught("E:save('from_a')"), "Cannot save: path '" + (base / "sub" / "A").string() +
                                              "' escapes the database directory '" + base.string() + "'");
    EXPECT_FALSE(std::filesystem::exists(base / "from_a.cvn"));
    // A leaf built now reads the side file under the rule too.
    EXPECT_EQ(caught("return A * 2"), "Cannot build expression: path '" + (base / "sub" / "A").string() +
                                          "' escapes the database directory '" + base.string() + "'");
    // Once the real directory is back the same E saves, and the closed A still reports its path
    // under the canonical base.
    std::filesystem::remove(base / "sub");
    std::filesystem::rename(base / "sub_moved", base / "sub");
    run("E:save('from_a')");
    // Built with fmt: GCC 12 misreads an inlined literal + string here in Release (-Wrestrict).
    EXPECT_EQ(eval("A:get_file_path()"), fmt::format("\"{}\"", (base / "sub" / "A").string()));
    std::filesystem::remove_all(outside);

    // A script on an in-memory database cannot open files; an expression handed to it by the host
    // is refused at save.
    Database memory = Database::from_schema(":memory:", dir.file("schema.sql"), test::quiet_options());
    LuaRunner memory_runner(memory);
    lua_State* L = memory_runner.impl().state;
    // The expression is pushed through the C API because a script on this database cannot open the
    // file itself; the runner prefixes the message and ends it with a newline.
    lua::push_owned(L, Expression(BinaryFile(dir.file("f"))));
    lua_setglobal(L, "E");
    EXPECT_THAT(test::error_message([&] { memory_runner.run("E:save('x')"); }),
                StartsWith("Failed to run Lua script: Cannot save: database is in-memory, file operations are "
                           "unavailable\n"));
}

// A labels table whose __index runs the pending finaliser of the receiver: the expression stays
// alive for the call, and is refused afterwards.
TEST_F(ExpressionScriptTest, AValueFinalisedDuringACallOutlivesTheCall) {
    run(R"(
revive_pending(function() return F * 2 end)
local labels = setmetatable({}, {__len = function() return 1 end,
                                 __index = function() collectgarbage() return "a" end})
selected = revived:select_agents(labels)
resume_collector())");
    EXPECT_EQ(caught("revived:select_agents({'a'})"), "Cannot use a finalised Expression value");
    run("selected:save('selected')");
    // selected, built during the finalising call, still saves F * 2 for label a only: 2 times 11,
    // 12, 13, 21, 22 and 23.
    EXPECT_EQ(saved("selected"), (std::vector<double>{22, 24, 26, 42, 44, 46}));
}

}  // namespace
}  // namespace corvane
