/*
 * Tests ExpressionTernary's IFELSE in three parts: the static apply on doubles,
 * resolve_ternary_labels on three label sets, and the node built from a condition and two branch
 * nodes. The node's constructor checks units and dimensions and merges them. Leaves come from
 * node_of, which gives one 1.0 per label, or from FunctionNode leaves that record the coordinates
 * each operand was read at.
 */
#include <cmath>
#include <limits>
#include <tuple>

#include "expression/broadcasting.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

using Operation = ExpressionTernary::Operation;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::shared_ptr<FunctionNode> node_of(BinaryMetadata metadata) {
    std::vector<double> values(metadata.labels.size(), 1.0);
    return constant_node(std::move(metadata), std::move(values));
}

TEST(ExpressionTernary, SelectsABranchByTheConditionAndPassesNaNThrough) {
    struct Case {
        double condition;
        double if_true;
        double if_false;
        double expected;
    };
    // Any nonzero condition, -inf included, takes if_true, and either zero takes if_false. A NaN
    // condition gives NaN, while a NaN in the branch not chosen does not come through.
    const Case cases[] = {
        {1.0, 2.0, 3.0, 2.0},  {0.0, 2.0, 3.0, 3.0}, {-0.0, 2.0, 3.0, 3.0}, {-inf, 2.0, 3.0, 2.0},
        {0.25, nan, 3.0, nan}, {5.0, 2.0, nan, 2.0}, {nan, 2.0, 3.0, nan},  {0.0, -0.0, -0.0, -0.0},
    };
    for (const auto& [condition, if_true, if_false, expected] : cases) {
        EXPECT_EQ(bits(ExpressionTernary::apply(Operation::IFELSE, condition, if_true, if_false)), bits(expected))
            << condition << " ? " << if_true << " : " << if_false;
    }
    EXPECT_EQ(error_message([] { ExpressionTernary::apply(static_cast<Operation>(1), 1.0, 1.0, 1.0); }),
              "Cannot apply: unhandled ExpressionTernary::Operation variant");
}

TEST(ExpressionTernary, ResolvesLabelsAcrossThreeOperands) {
    using Labels = std::vector<std::string>;
    EXPECT_EQ(resolve_ternary_labels({"c"}, {"a", "b", "c"}, {"a", "b", "c"}), (Labels{"a", "b", "c"}));
    EXPECT_EQ(resolve_ternary_labels({"a", "b"}, {"x"}, {"a", "b"}), (Labels{"a", "b"}));
    // With only singleton sets, the result is the if_true set, here b. A singleton yields to any
    // larger set, and larger sets must match each other in content and in order.
    EXPECT_EQ(resolve_ternary_labels({"a"}, {"b"}, {"c"}), (Labels{"b"}));
    // The tuple itself is captured: clang before 16 cannot capture structured bindings.
    for (const auto& operands : {std::tuple<Labels, Labels, Labels>{{"a", "b"}, {"b", "a"}, {"z"}},
                                 {{"z"}, {"a", "b"}, {"a", "b", "c"}}}) {
        EXPECT_EQ(error_message([&operands] {
                      resolve_ternary_labels(std::get<0>(operands), std::get<1>(operands), std::get<2>(operands));
                  }),
                  "Cannot apply: labels are incompatible across operands (non-singleton label sets must match)");
    }
}

TEST(ExpressionTernary, ComparesOnlyTheBranchUnitsAndChecksEveryPairOfOperands) {
    BinaryMetadata metres = plain_metadata({{"a", 2}}, {"x"});
    metres.unit = "m";
    BinaryMetadata kilograms = metres;
    kilograms.unit = "kg";
    EXPECT_EQ(error_message([&] { ExpressionTernary(Operation::IFELSE, node_of(metres), node_of(metres), node_of(kilograms)); }),
              "Cannot apply: units differ ('m' vs 'kg')");
    // The condition's unit takes no part: a kilogram condition over metre branches gives metres.
    EXPECT_EQ(ExpressionTernary(Operation::IFELSE, node_of(kilograms), node_of(metres), node_of(metres)).metadata().unit,
              "m");

    // Only the third pair (condition, if_false) meets t twice; the condition is its lhs.
    const BinaryMetadata timed = read_back({{"t", 3, "yearly"}}, "2020-01-01T00:00:00", {"x"});
    const BinaryMetadata other = plain_metadata({{"s", 2}}, {"x"});
    const BinaryMetadata plain_t = plain_metadata({{"t", 3}}, {"x"});
    // timed and other share no dimension, and neither do other and plain_t, so only the pair of
    // condition and if_false can report the clash.
    EXPECT_EQ(error_message([&] { ExpressionTernary(Operation::IFELSE, node_of(timed), node_of(other), node_of(plain_t)); }),
              "Cannot apply: dimension 't' is a time dimension on lhs but not on rhs");
    EXPECT_EQ(error_message([&] {
                  ExpressionTernary(Operation::IFELSE, node_of(timed), node_of(other),
                                    node_of(read_back({{"month", 12, "monthly"}}, "2020-01-01T00:00:00", {"x"})));
              }),
              "Cannot apply: time dimension 'month' would not nest in the preceding time dimension 't'");
}

TEST(ExpressionTernary, MergesDimensionsInOperandOrderAndBroadcasts) {
    // The condition's a of size 1 is read at 1; its single label serves every label.
    auto condition = std::make_shared<FunctionNode>(plain_metadata({{"a", 1}}, {"c"}), [](const auto& c) {
        return std::vector<double>{c[0] == 1 ? 1.0 : nan};
    });
    auto if_true = std::make_shared<FunctionNode>(plain_metadata({{"b", 2}, {"a", 4}}, {"x", "y"}), [](const auto& c) {
        return std::vector<double>{10.0 * c[0] + c[1], -1.0};
    });
    auto if_false = node_of(plain_metadata({{"a", 4}}, {"x", "y"}));
    // The result follows operand order: the condition's a, widened to 4, then if_true's b. At {3,
    // 2} the condition gives 1, so the row is if_true's, read in its own order at b = 2, a = 3.
    // That gives 10 * 2 + 3 = 23, and -1.
    const ExpressionTernary node(Operation::IFELSE, condition, if_true, if_false);
    EXPECT_EQ(node.metadata(), plain_metadata({{"a", 4}, {"b", 2}}, {"x", "y"}));
    expect_same_bits(row_at(node, {3, 2}), {23.0, -1.0});
    EXPECT_EQ(condition->seen.back(), std::vector<int64_t>{1});
    EXPECT_EQ(if_true->seen.back(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(if_false->seen.back(), std::vector<int64_t>{3});
    // Both branches are evaluated whatever the condition says.
    EXPECT_EQ(if_false->calls, 1);

    const BinaryMetadata timed = read_back({{"year", 2, "yearly"}}, "2022-01-01T00:00:00", {"x"});
    // Only if_false has time dimensions, so the start datetime and the year dimension come from
    // it, placed after s.
    const ExpressionTernary started(Operation::IFELSE, node_of(plain_metadata({{"s", 2}}, {"x"})),
                                    node_of(plain_metadata({{"s", 2}}, {"x"})), node_of(timed));
    EXPECT_EQ(started.metadata().initial_datetime, timed.initial_datetime);
    EXPECT_EQ(started.metadata().dimensions.at(1), timed.dimensions.at(0));
}

}  // namespace
}  // namespace corvane::test
