#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "corvane/expression_aggregation.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

const std::string too_deep = "Cannot build expression: it would be 801 nodes deep, more than the limit of 800";

// `operand` under enough negations to stand `depth` nodes deep.
Expression negated_to(Expression operand, int64_t depth) {
    while (operand.root->depth() < depth) {
        operand = -operand;
    }
    return operand;
}

TEST(ExpressionDepth, EveryKindOfNodeRefusesToStandDeeperThanTheLimit) {
    ASSERT_EQ(ExpressionNode::max_depth, 800);
    const BinaryMetadata metadata = plain_metadata({{"s", 2}}, {"a", "b"});
    const Expression leaf(constant_node(metadata, {1.0, 2.0}));
    EXPECT_EQ(leaf.root->depth(), 1);
    EXPECT_EQ((leaf + leaf * 2.0).root->depth(), 3);
    EXPECT_EQ(ifelse(leaf, -leaf, leaf).root->depth(), 3);

    const Expression deepest = negated_to(leaf, ExpressionNode::max_depth);
    EXPECT_EQ(deepest.root->depth(), ExpressionNode::max_depth);
    const std::function<Expression()> builders[] = {
        [&] { return -deepest; },
        [&] { return !deepest; },
        [&] { return deepest + 1.0; },
        [&] { return 1.0 - deepest; },
        [&] { return leaf * deepest; },
        [&] { return ifelse(leaf, leaf, deepest); },
        [&] { return deepest.aggregate("s", AggregationOperation::SUM); },
        [&] { return deepest.aggregate_agents(AggregationOperation::MAX); },
        [&] { return deepest.select_agents({"b"}); },
        [&] { return deepest.rename_agents({}); },
    };
    for (size_t i = 0; i < std::size(builders); ++i) {
        EXPECT_EQ(error_message(builders[i]), too_deep) << "builder " << i;
    }
}

// A host may run the library on a worker thread with a small stack (1 MiB is common, and the
// default on other platforms may be smaller): a tree at the limit saves and is destroyed in under
// 200 KiB of stack in every build type, with or without sanitizers, so the test gives it 320 KiB.
// A crash in the child (stack overflow while evaluating or destroying) fails the test instead of
// ending the test program.
TEST(ExpressionDepthDeathTest, TreesAtTheLimitSaveAndAreDestroyedOnA320KiBStack) {
    TempDir dir;
    const int64_t limit = ExpressionNode::max_depth;
    const std::string input = make_file(dir.file("in"), plain_metadata({{"s", 2}}, {"a"}), {1, 2});
    const std::string grid = make_file(dir.file("grid"), plain_metadata({{"s", 2}, {"t", 2}}, {"a"}), {1, 2, 3, 4});
    // The same values as `grid`, with the dimensions the other way round.
    const std::string grid_ts =
        make_file(dir.file("grid_ts"), plain_metadata({{"t", 2}, {"s", 2}}, {"a"}), {1, 3, 2, 4});
    // Dimensions enough to fold away the last one at every level from the leaf to the limit. (Each
    // aggregation checks its metadata, so building this chain takes a while with sanitizers.)
    std::vector<std::pair<std::string, int64_t>> dimensions;
    for (int64_t i = 0; i < limit; ++i) {
        dimensions.emplace_back(fmt::format("d{}", i), i + 1 == limit ? 2 : 1);
    }
    const std::string wide = make_file(dir.file("wide"), plain_metadata(dimensions, {"a", "b"}), {1, 2, 3, 4});
    EXPECT_EXIT(
        {
            ::alarm(60);
            run_on_thread_with_stack(size_t{320} << 10, [&] {
                const Expression leaf{BinaryFile(input)};
                const Expression grid_leaf{BinaryFile(grid)};
                const Expression grid_ts_leaf{BinaryFile(grid_ts)};
                const auto fold_last = [](const Expression& e, AggregationOperation operation,
                                          std::optional<double> parameter) {
                    return e.aggregate(e.metadata().dimensions.back().name, operation, parameter);
                };
                struct Chain {
                    Expression start;
                    std::function<Expression(const Expression&)> step;
                };
                // Each kind of node on the way down, asked for runs and, under a node that asks for
                // single records, for records. The costliest hold two frames a level: sums,
                // conditionals, and aggregations over the last dimension, which ask their operand
                // for runs.
                const Chain chains[] = {
                    {leaf, [](const Expression& e) { return e + 1.0; }},
                    {leaf, [&](const Expression& e) { return e + leaf; }},
                    {leaf, [](const Expression& e) { return -e; }},
                    {leaf, [&](const Expression& e) { return ifelse(leaf, e, leaf); }},
                    {leaf, [](const Expression& e) { return e.rename_agents({}); }},
                    {leaf, [](const Expression& e) { return e.select_agents({"a"}); }},
                    {leaf, [](const Expression& e) { return e.aggregate_agents(AggregationOperation::SUM); }},
                    {Expression{BinaryFile(wide)},
                     [&](const Expression& e) { return fold_last(e, AggregationOperation::SUM, std::nullopt); }},
                    // Folded and broadcast back: two levels a step, from the 2 of a negation.
                    {-grid_leaf,
                     [&](const Expression& e) {
                         return e.aggregate("t", AggregationOperation::PERCENTILE, 0.5) + grid_leaf;
                     }},
                    // A fold of the first dimension asks for records.
                    {-grid_leaf,
                     [&](const Expression& e) { return grid_leaf + e.aggregate("s", AggregationOperation::MAX); }},
                    // A sum and a negation asked for records.
                    {-leaf, [&](const Expression& e) { return ifelse(leaf, e + leaf, leaf); }},
                    {-leaf, [](const Expression& e) { return (-e).select_agents({"a"}); }},
                    // The other order of dimensions at every level: the operand's records lie
                    // scattered along its parent's runs.
                    {grid_leaf,
                     [&](const Expression& e) {
                         return (e.metadata().dimensions.front().name == "s" ? grid_ts_leaf : grid_leaf) + e;
                     }},
                };
                for (size_t i = 0; i < std::size(chains); ++i) {
                    Expression chain = chains[i].start;
                    while (chain.root->depth() < limit) {
                        chain = chains[i].step(chain);
                    }
                    ASSERT_EQ(chain.root->depth(), limit) << "chain " << i;
                    chain.save(dir.file("chain" + std::to_string(i)));
                }
                const auto added = static_cast<double>(limit - 1);
                expect_same_bits(record_values(dir.file("chain0")), {1 + added, 2 + added});
                expect_same_bits(record_values(dir.file("chain1")), {1 + added, 2 + 2 * added});
                // The last dimension's two records, {1, 2} and {3, 4}, folded; the rest have one.
                expect_same_bits(record_values(dir.file("chain7")), {4, 6});
                // Each step adds a row's median, 1.5 or 3.5, to the file's values.
                expect_same_bits(record_values(dir.file("chain8")), {596.5, 597.5, 1392.5, 1393.5});
                // The grid added to itself at every level, ending with t first.
                expect_same_bits(record_values(dir.file("chain12")), {800, 2400, 1600, 3200});
            });
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Counts the calls of metadata() on a leaf.
class CountingLeaf : public FunctionNode {
public:
    using FunctionNode::FunctionNode;
    const BinaryMetadata& metadata() const override {
        ++metadata_calls;
        return FunctionNode::metadata();
    }
    mutable int metadata_calls = 0;
};

TEST(ExpressionDepth, AChainOfUnaryNodesAsksItsLeafForMetadataOnce) {
    // Asking down the chain on every build would make building a chain quadratic.
    auto leaf = std::make_shared<CountingLeaf>(plain_metadata({{"s", 2}}, {"a"}),
                                               [](const auto&) { return std::vector<double>{1.0}; });
    const Expression chain = negated_to(Expression(leaf), ExpressionNode::max_depth - 2);
    EXPECT_EQ(leaf->metadata_calls, 1);
    EXPECT_EQ(&chain.metadata(), &leaf->FunctionNode::metadata());
    EXPECT_EQ(abs(!chain).metadata().unit, "");
}

}  // namespace
}  // namespace corvane::test
