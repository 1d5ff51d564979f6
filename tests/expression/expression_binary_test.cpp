/*
 * Tests ExpressionBinary in two layers: the static apply on single doubles, and the node built
 * from two operand nodes. The node's constructor merges and checks the operands' metadata, and its
 * rows are read through row_at. Operands are constant leaves or FunctionNode leaves that record
 * the coordinates they were read at. build_error turns a construction failure into its message, so
 * each refusal can be matched exactly.
 */
#include <cmath>
#include <limits>

#include "expression/broadcasting.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

using Operation = ExpressionBinary::Operation;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Fills in one 1.0 per label when no values are given, so a caller that only cares about metadata
// need not size the vector. Values that are given are passed on as they are.
std::shared_ptr<FunctionNode> node_of(BinaryMetadata metadata, std::vector<double> values = {}) {
    if (values.empty()) {
        values.assign(metadata.labels.size(), 1.0);
    }
    return constant_node(std::move(metadata), std::move(values));
}

// Takes the metadata by value, so the caller's copy keeps its own unit and several cases can
// derive from one base.
BinaryMetadata with_unit(BinaryMetadata metadata, const std::string& unit) {
    metadata.unit = unit;
    return metadata;
}

// The node is built and thrown away inside the lambda, so the checks exercised here all run in the
// constructor and no row is ever requested.
std::string build_error(Operation operation, const BinaryMetadata& lhs, const BinaryMetadata& rhs) {
    return error_message([&] { ExpressionBinary(operation, node_of(lhs), node_of(rhs)); });
}

TEST(ExpressionBinary, AppliesArithmeticComparisonsAndLogicWithNaNRules) {
    struct Case {
        Operation operation;
        double lhs;
        double rhs;
        double expected;
    };
    // Worked cases: -2 times 0 gives -0, and 0 equal to -0 gives 1. A comparison with NaN yields
    // NaN rather than 0. Logic treats any nonzero value, including -2 and both infinities, as true
    // and -0 as false. A NaN operand makes a logical result NaN even where the other side alone
    // would decide it, as AND of NaN and 0 shows.
    const Case cases[] = {
        {Operation::ADD, 1.5, 2.25, 3.75},      {Operation::ADD, -0.0, -0.0, -0.0},
        {Operation::SUBTRACT, 1.0, 3.0, -2.0},  {Operation::MULTIPLY, -2.0, 0.0, -0.0},
        {Operation::DIVIDE, 1.0, 0.0, inf},     {Operation::DIVIDE, -1.0, 0.0, -inf},
        {Operation::DIVIDE, 0.0, 0.0, nan},     {Operation::GREATER, 2.0, 1.0, 1.0},
        {Operation::GREATER, 1.0, 1.0, 0.0},    {Operation::LESS, -inf, 1.0, 1.0},
        {Operation::GREATER_EQUAL, 1.0, 1.0, 1.0}, {Operation::LESS_EQUAL, 2.0, 1.0, 0.0},
        {Operation::EQUAL, 0.0, -0.0, 1.0},     {Operation::NOT_EQUAL, nan, 1.0, nan},
        {Operation::EQUAL, nan, nan, nan},      {Operation::GREATER, 1.0, nan, nan},
        {Operation::LOGICAL_AND, -0.0, 1.0, 0.0}, {Operation::LOGICAL_AND, inf, -2.0, 1.0},
        {Operation::LOGICAL_AND, nan, 0.0, nan}, {Operation::LOGICAL_OR, 0.0, -0.0, 0.0},
        {Operation::LOGICAL_OR, 0.0, -inf, 1.0}, {Operation::LOGICAL_OR, 1.0, nan, nan},
    };
    // The check has to accept a NaN result when NaN is expected, which plain == never does.
    for (const auto& [operation, lhs, rhs, expected] : cases) {
        EXPECT_TRUE(same_value(ExpressionBinary::apply(operation, lhs, rhs), expected))
            << static_cast<int>(operation) << " of " << lhs << ", " << rhs;
    }
    // Comparisons and logic give the quiet NaN itself, whatever NaN came in.
    for (int operation = 4; operation <= 11; ++operation) {
        // Operations are cast straight from int, so the range 4 to 11 depends on the enumeration's
        // order. -nan sets the sign bit, yet the result must still be the positive quiet NaN
        // pattern.
        EXPECT_EQ(bits(ExpressionBinary::apply(static_cast<Operation>(operation), -nan, 1.0)), 0x7FF8000000000000u);
    }
    // Arithmetic keeps the payload of a NaN operand.
    const double payload = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
    EXPECT_EQ(bits(ExpressionBinary::apply(Operation::ADD, payload, 1.0)), bits(payload));
    // Value 12 has no case in apply, so the call throws instead of returning a number.
    EXPECT_EQ(error_message([] { ExpressionBinary::apply(static_cast<Operation>(12), 1.0, 1.0); }),
              "Cannot apply: unhandled ExpressionBinary::Operation variant");
}

TEST(ExpressionBinary, RefusesOperandsThatDoNotCombine) {
    // plain_year reuses the name year without time properties, so it can clash with yearly on that
    // one dimension.
    const BinaryMetadata ab = plain_metadata({{"a", 2}}, {"x", "y"});
    const BinaryMetadata yearly = read_back({{"year", 2, "yearly"}}, "2020-01-01T00:00:00", {"x", "y"});
    const BinaryMetadata monthly_years = read_back({{"year", 2, "yearly"}, {"month", 12, "monthly"}},
                                                   "2020-01-01T00:00:00", {"x", "y"});
    const BinaryMetadata plain_year = plain_metadata({{"year", 2}}, {"x", "y"});
    struct Case {
        BinaryMetadata lhs;
        BinaryMetadata rhs;
        std::string message;
    };
    // In the second case a and b come in opposite orders on the two sides, and the error names a,
    // following the left side's order.
    const Case cases[] = {
        {with_unit(ab, "m"), with_unit(ab, "s"), "Cannot apply: units differ ('m' vs 's')"},
        {plain_metadata({{"a", 2}, {"b", 3}}, {"x"}), plain_metadata({{"b", 4}, {"a", 3}}, {"x"}),
         "Cannot apply: dimension 'a' has incompatible sizes 2 vs 3 (broadcasting requires n x n, 1 x n, or n x 1)"},
        // Sizes are checked for every dimension before any time property.
        {read_back({{"year", 2, "yearly"}, {"b", 2, ""}}, "2020-01-01T00:00:00", {"x", "y"}),
         plain_metadata({{"year", 2}, {"b", 3}}, {"x", "y"}),
         "Cannot apply: dimension 'b' has incompatible sizes 2 vs 3 (broadcasting requires n x n, 1 x n, or n x 1)"},
        {yearly, plain_year, "Cannot apply: dimension 'year' is a time dimension on lhs but not on rhs"},
        {plain_year, yearly, "Cannot apply: dimension 'year' is a time dimension on rhs but not on lhs"},
        {read_back({{"year", 2, "yearly"}, {"month", 12, "monthly"}}, "2020-03-01T00:00:00", {"x", "y"}),
         monthly_years, "Cannot apply: time dimension 'month' has incompatible TimeProperties"},
        {read_back({{"month", 12, "monthly"}}, "2020-01-01T00:00:00", {"x", "y"}), monthly_years,
         "Cannot apply: time dimension 'month' has incompatible TimeProperties"},
        {read_back({{"year", 2, "yearly"}}, "2021-01-01T00:00:00", {"x", "y"}), yearly,
         "Cannot apply: initial_datetime differs"},
        // A time dimension of size 1 is not broadcast: the other periods' calendars differ (a
        // month of 28 days against 31, 29 February, a start before the narrow file's own).
        {read_back({{"month", 1, "monthly"}, {"day", 31, "daily"}}, "2021-02-01T00:00:00", {"x", "y"}),
         read_back({{"month", 3, "monthly"}, {"day", 31, "daily"}}, "2021-02-01T00:00:00", {"x", "y"}),
         "Cannot apply: time dimension 'month' has sizes 1 vs 3 (a time dimension is not broadcast)"},
        {read_back({{"year", 3, "yearly"}, {"day", 366, "daily"}}, "2020-01-01T00:00:00", {"x", "y"}),
         read_back({{"year", 1, "yearly"}, {"day", 366, "daily"}}, "2020-01-01T00:00:00", {"x", "y"}),
         "Cannot apply: time dimension 'year' has sizes 3 vs 1 (a time dimension is not broadcast)"},
        {yearly, read_back({{"year", 1, "yearly"}}, "2020-01-01T00:00:00", {"x", "y"}),
         "Cannot apply: time dimension 'year' has sizes 2 vs 1 (a time dimension is not broadcast)"},
        {ab, plain_metadata({{"a", 2}}, {"y", "x"}), "Cannot apply: labels have same size 2 but different content"},
        {plain_metadata({{"a", 2}}, {"x"}), plain_metadata({{"a", 2}}, {"y"}),
         "Cannot apply: labels have same size 1 but different content"},
        {ab, plain_metadata({{"a", 2}}, {"x", "y", "z"}), "Cannot apply: labels have incompatible sizes 2 vs 3"},
        // A coarser time dimension behind a finer one, and one that would not nest in the one before.
        {read_back({{"month", 12, "monthly"}}, "2020-01-01T00:00:00", {"x", "y"}), yearly,
         "Time dimension frequencies must be ordered from lowest to highest frequency."},
        {yearly, read_back({{"month", 12, "monthly"}}, "2020-01-01T00:00:00", {"x", "y"}),
         "Cannot apply: time dimension 'month' would not nest in the preceding time dimension 'year'"},
        {monthly_years, read_back({{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-01-01T00:00:00", {"x", "y"}),
         "Cannot apply: time dimension 'day' would not nest in the preceding time dimension 'month'"},
    };
    // Every case is built with ADD, and each message comes from the metadata checks run at
    // construction.
    for (const auto& [lhs, rhs, message] : cases) {
        EXPECT_EQ(build_error(Operation::ADD, lhs, rhs), message);
    }
}

TEST(ExpressionBinary, LogicalOperatorsIgnoreAndEmptyTheUnitOthersKeepTheLeftOne) {
    const BinaryMetadata metres = with_unit(plain_metadata({{"a", 2}}, {"x"}), "m");
    const BinaryMetadata seconds = with_unit(plain_metadata({{"a", 2}}, {"x"}), "s");
    // Logical operations accept operands in metres and seconds, which ADD refuses above, and give
    // an empty unit. A comparison of two metre operands keeps 'm'.
    for (const auto operation : {Operation::LOGICAL_AND, Operation::LOGICAL_OR}) {
        EXPECT_EQ(ExpressionBinary(operation, node_of(metres), node_of(seconds)).metadata().unit, "");
    }
    EXPECT_EQ(ExpressionBinary(Operation::GREATER, node_of(metres), node_of(metres)).metadata().unit, "m");
}

TEST(ExpressionBinary, BroadcastsDimensionsOfSizeOneOneSidedDimensionsAndSingleLabels) {
    // Left (a of 3), right (b of 4): result a then b, each side read at its own coordinate.
    auto left = std::make_shared<FunctionNode>(plain_metadata({{"a", 3}}, {"x"}),
                                               [](const auto& c) { return std::vector<double>{10.0 * c[0]}; });
    auto right = std::make_shared<FunctionNode>(plain_metadata({{"b", 4}}, {"p", "q", "r"}), [](const auto& c) {
        return std::vector<double>{1.0 * c[0], 2.0 * c[0], 3.0 * c[0]};
    });
    // Traced at {2, 3}: left is read at a = 2, giving 20, and right at b = 3, giving 3, 6 and 9.
    // The left's single label x is added to each of p, q and r, giving 23, 26 and 29.
    const ExpressionBinary sum(Operation::ADD, left, right);
    EXPECT_EQ(sum.metadata(), plain_metadata({{"a", 3}, {"b", 4}}, {"p", "q", "r"}));
    expect_same_bits(row_at(sum, {2, 3}), {23.0, 26.0, 29.0});
    EXPECT_EQ(left->seen.back(), std::vector<int64_t>{2});
    EXPECT_EQ(right->seen.back(), std::vector<int64_t>{3});

    // Left a of size 1 against right a of size 5: the left is always read at a = 1.
    auto narrow = std::make_shared<FunctionNode>(plain_metadata({{"a", 1}, {"b", 2}}, {"x"}), [](const auto& c) {
        return std::vector<double>{100.0 * c[0] + c[1]};
    });
    auto wide = node_of(plain_metadata({{"b", 2}, {"a", 5}}, {"x"}), {0.5});
    // The result keeps the left's dimension order, with a widened to 5. At {4, 2} the narrow side
    // gives 100 * 1 + 2 = 102. The wide side is read in its own order, b = 2 then a = 4, and gives
    // 0.5, so the row is 102 - 0.5 = 101.5.
    const ExpressionBinary difference(Operation::SUBTRACT, narrow, wide);
    EXPECT_EQ(difference.metadata(), plain_metadata({{"a", 5}, {"b", 2}}, {"x"}));
    expect_same_bits(row_at(difference, {4, 2}), {101.5});
    EXPECT_EQ(narrow->seen.back(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(wide->seen.back(), (std::vector<int64_t>{2, 4}));
}

TEST(ExpressionBinary, MergesTimeDimensionsAndTakesTheStartFromTheSideThatHasThem) {
    const BinaryMetadata plain = plain_metadata({{"scenario", 2}}, {"x"});
    const BinaryMetadata timed =
        read_back({{"year", 2, "yearly"}, {"month", 12, "monthly"}}, "2021-03-01T00:00:00", {"x"});
    // The left's scenario dimension comes first, then the right's year and month. month's parent
    // index therefore moves from 0 to 1, and the start datetime comes from the timed right side.
    const ExpressionBinary merged(Operation::MULTIPLY, node_of(plain), node_of(timed));
    const BinaryMetadata& result = merged.metadata();
    ASSERT_EQ(result.dimensions.size(), 3u);
    EXPECT_EQ(result.dimensions[0], plain.dimensions[0]);
    EXPECT_EQ(result.dimensions[1], timed.dimensions[0]);
    EXPECT_EQ(result.dimensions[2].time_properties->parent_dimension_index, 1);
    EXPECT_EQ(result.dimensions[2].time_properties->initial_value, 3);
    EXPECT_EQ(result.initial_datetime, timed.initial_datetime);
    // MULTIPLY keeps the left unit, and since construction passed the unit check, both sides
    // already shared it.
    EXPECT_EQ(result.unit, "MW");
}

TEST(ExpressionBinary, AnOperationOutsideTheEnumerationFailsOnlyWhenEvaluated) {
    const BinaryMetadata metadata = plain_metadata({{"a", 1}}, {"x"});
    // Building with operation value 40 succeeds; the value is only checked when a row is computed.
    const ExpressionBinary node(static_cast<Operation>(40), node_of(metadata), node_of(metadata));
    EXPECT_EQ(error_message([&] { row_at(node, {1}); }), "Cannot apply: unhandled ExpressionBinary::Operation variant");
}

}  // namespace
}  // namespace corvane::test
