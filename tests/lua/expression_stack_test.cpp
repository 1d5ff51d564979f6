#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "corvane/binary_file.h"
#include "corvane/expression.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

// A host that runs scripts on a worker thread with a 1 MiB stack: a script's expression at the
// depth limit saves and is collected there. A crash in the child fails the test instead of ending
// the test program.
class ExpressionStackDeathTest : public test::LuaTest {
protected:
    // Lua that writes the file "f": stage 1 holds 1, stage 2 holds 2.
    static constexpr const char* write_file_f = R"(
local f = db:open_file("f", "w", corvane.metadata{dimensions = {"stage"}, dimension_sizes = {2}, labels = {"a"},
                                                  initial_datetime = "2020-01-01T00:00:00"})
f:write({1}, {stage = 1})
f:write({2}, {stage = 2})
f:close()
)";
};

TEST_F(ExpressionStackDeathTest, AScriptSavesAndDropsAnExpressionAtTheDepthLimitOnA1MiBStack) {
    run(std::string(write_file_f) + "F = db:open_file('f', 'r')");
    // The file counts as one level and every addition adds one.
    const std::string script = fmt::format(
        "local e = F for i = 1, {} do e = e + 1 end e:save('deep') e = nil collectgarbage()",
        ExpressionNode::max_depth - 1);
    EXPECT_EXIT(
        {
            ::alarm(60);
            test::run_on_thread_with_stack(size_t{1} << 20, [&] { run(script); });
            BinaryFile saved = BinaryFile::open_file(dir.file("deep"), 'r');
            const double last = saved.read({{"stage", 2}}, true).at(0);
            std::exit(last == static_cast<double>(2 + ExpressionNode::max_depth - 1) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Sixty doublings share every node with two parents: a save from a script looks at each input
// once, not along each of the 2^60 paths.
TEST_F(ExpressionStackDeathTest, AScriptSavesATreeOfSharedNodesInLinearTime) {
    EXPECT_EXIT(
        {
            ::alarm(30);
            run(std::string(write_file_f) + "local e = db:open_file('f', 'r') for i = 1, 60 do e = e + e end e:save('doubled')");
            BinaryFile saved = BinaryFile::open_file(dir.file("doubled"), 'r');
            std::exit(saved.read({{"stage", 2}}, true).at(0) == 2.0 * 0x1p60 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
