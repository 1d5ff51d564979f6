/*
 * Checks ExpressionUnary in three ways: its static apply function on single values against IEEE
 * results, how a node built on an operand passes that operand's metadata through or adjusts it,
 * and that an operation value outside the enumeration is refused with a fixed message only when a
 * row is computed.
 */
#include <cmath>
#include <limits>

#include "expression_test_support.h"

namespace corvane::test {
namespace {

using Operation = ExpressionUnary::Operation;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(ExpressionUnary, AppliesEachOperationWithIeeeResults) {
    struct Case {
        Operation operation;
        double value;
        double expected;
    };
    // LOGICAL_NOT maps either signed zero to 1 and any other number, infinity included, to 0,
    // while a NaN stays NaN; SQRT of -0.0 keeps the minus sign, as IEEE requires.
    const Case cases[] = {
        {Operation::NEGATE, 0.0, -0.0},         {Operation::NEGATE, -inf, inf},
        {Operation::NEGATE, 2.5, -2.5},         {Operation::ABS, -0.0, 0.0},
        {Operation::ABS, -inf, inf},            {Operation::SQRT, -1.0, nan},
        {Operation::SQRT, -0.0, -0.0},          {Operation::SQRT, inf, inf},
        {Operation::SQRT, 6.25, 2.5},           {Operation::LOG, 0.0, -inf},
        {Operation::LOG, -1.0, nan},            {Operation::LOG, 1.0, 0.0},
        {Operation::EXP, 1000.0, inf},          {Operation::EXP, -inf, 0.0},
        {Operation::EXP, 0.0, 1.0},             {Operation::LOGICAL_NOT, -0.0, 1.0},
        {Operation::LOGICAL_NOT, 0.0, 1.0},     {Operation::LOGICAL_NOT, inf, 0.0},
        {Operation::LOGICAL_NOT, 0.5, 0.0},     {Operation::LOGICAL_NOT, -nan, nan},
    };
    for (const auto& [operation, value, expected] : cases) {
        const double result = ExpressionUnary::apply(operation, value);
        EXPECT_TRUE(same_value(result, expected)) << static_cast<int>(operation) << " of " << value << ": " << result;
    }
    // The two expected patterns differ only in the top bit: NEGATE flips the sign of a NaN, while
    // LOGICAL_NOT of -nan yields the pattern with that bit clear.
    EXPECT_EQ(bits(ExpressionUnary::apply(Operation::LOGICAL_NOT, -nan)), 0x7FF8000000000000u);
    EXPECT_EQ(bits(ExpressionUnary::apply(Operation::NEGATE, nan)), 0xFFF8000000000000u);
    EXPECT_EQ(error_message([] { ExpressionUnary::apply(static_cast<Operation>(6), 1.0); }),
              "Cannot apply: unhandled ExpressionUnary::Operation variant");
}

TEST(ExpressionUnary, KeepsTheOperandsMetadataExceptLogicalNotsUnit) {
    auto operand = constant_node(plain_metadata({{"s", 2}}, {"a", "b"}), {4.0, nan});
    for (const auto operation : {Operation::NEGATE, Operation::ABS, Operation::SQRT, Operation::LOG, Operation::EXP}) {
        const ExpressionUnary node(operation, operand);
        // Pointer equality: these five operations hand back the operand's own metadata object
        // rather than a copy of it.
        EXPECT_EQ(&node.metadata(), &operand->metadata());
    }
    const ExpressionUnary negation(Operation::LOGICAL_NOT, operand);
    BinaryMetadata expected = operand->metadata();
    expected.unit = "";
    EXPECT_EQ(negation.metadata(), expected);

    const ExpressionUnary root(Operation::SQRT, operand);
    // The row starts with five stale values, so the expected two-value result shows that
    // compute_row replaces the row instead of appending to it; sqrt gives 2 for 4 and NaN for NaN.
    std::vector<double> row(5, 7.0);
    root.compute_row({2}, row);
    expect_same_bits(row, {2.0, nan});
    EXPECT_EQ(operand->seen.back(), std::vector<int64_t>{2});
}

TEST(ExpressionUnary, AnOperationOutsideTheEnumerationFailsOnlyWhenEvaluated) {
    const ExpressionUnary node(static_cast<Operation>(9), constant_node(plain_metadata({{"s", 1}}, {"a"}), {1.0}));
    EXPECT_EQ(error_message([&] { row_at(node, {1}); }), "Cannot apply: unhandled ExpressionUnary::Operation variant");
}

}  // namespace
}  // namespace corvane::test
