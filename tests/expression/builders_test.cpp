/*
 * Tests the operator and function builders of Expression, which combine expression trees record by
 * record. Saving a tree evaluates it and writes the records that record_values reads back. The
 * fixture makes files of three records with two labels, and numbers each save's output so results
 * do not overwrite each other. Further tests cover the metadata the builders give and the refusal
 * of mismatched labels. They also cover the order in which collect_input_files reports leaves, and
 * that a node shared by several parents is evaluated once per record during a save.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include "expression_test_support.h"

namespace corvane::test {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class ExpressionBuilders : public ::testing::Test {
protected:
    // One plain dimension of size 3 times the labels gives the record layout; with the default two
    // labels the six values form three records.
    Expression file_expression(const std::string& name, std::vector<double> values,
                               std::vector<std::string> labels = {"x", "y"}) {
        return Expression(BinaryFile(make_file(dir.file(name), plain_metadata({{"s", 3}}, std::move(labels)), values)));
    }
    std::vector<double> saved(const Expression& expression) {
        const std::string path = dir.file("out" + std::to_string(++saves));
        expression.save(path);
        return record_values(path);
    }

    TempDir dir;
    int saves = 0;
};

TEST_F(ExpressionBuilders, ComputesEveryBuilderRecordByRecord) {
    const Expression a = file_expression("a", {1, 4, -0.0, 9, nan, 0.25});
    const Expression b = file_expression("b", {2, 2, 0.5, -3, 1, 0});
    // Values worked out by hand from the two files.
    struct Case {
        Expression expression;
        std::vector<double> expected;
    };
    // NaN carries through every operation, comparisons and logic included, so a != b gives NaN
    // rather than 1 in the fifth slot. Signed zeros matter: 2 / -0.0 is -inf and sqrt(-0.0) stays
    // -0.0. In ifelse the last slot takes 0.0 - b = 0 since 0.25 is not above 2, and the NaN
    // condition yields NaN.
    const Case cases[] = {
        {a + b, {3, 6, 0.5, 6, nan, 0.25}},
        {a - b, {-1, 2, -0.5, 12, nan, 0.25}},
        {1.0 - a, {0, -3, 1, -8, nan, 0.75}},
        {a - 1.0, {0, 3, -1, 8, nan, -0.75}},
        {a * b, {2, 8, -0.0, -27, nan, 0}},
        {2.0 / a, {2, 0.5, -std::numeric_limits<double>::infinity(), 2.0 / 9, nan, 8}},
        {a / 2.0, {0.5, 2, -0.0, 4.5, nan, 0.125}},
        {a > b, {0, 1, 0, 1, nan, 1}},
        {a < 4.0, {1, 0, 1, 0, nan, 1}},
        {4.0 >= a, {1, 1, 1, 0, nan, 1}},
        {a <= b, {1, 0, 1, 0, nan, 0}},
        {a == 4.0, {0, 1, 0, 0, nan, 0}},
        {a != b, {1, 1, 1, 1, nan, 1}},
        {a && b, {1, 1, 0, 1, nan, 0}},
        {0.0 || a, {1, 1, 0, 1, nan, 1}},
        {-a, {-1, -4, 0.0, -9, nan, -0.25}},
        {abs(b), {2, 2, 0.5, 3, 1, 0}},
        {sqrt(a), {1, 2, -0.0, 3, nan, 0.5}},
        {log(b), {std::log(2.0), std::log(2.0), std::log(0.5), nan, 0, -std::numeric_limits<double>::infinity()}},
        {exp(b), {std::exp(2.0), std::exp(2.0), std::exp(0.5), std::exp(-3.0), std::exp(1.0), 1}},
        {!b, {0, 0, 0, 0, 0, 1}},
        {ifelse(a > 2.0, a, 0.0 - b), {-2, 4, -0.5, 9, nan, 0.0}},
        {(a + 2.0 * b) / (b + 1.0), {5.0 / 3, 8.0 / 3, 1.0 / 1.5, 3.0 / -2, nan, 0.25}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto values = saved(cases[i].expression);
        ASSERT_EQ(values.size(), cases[i].expected.size());
        for (size_t v = 0; v < values.size(); ++v) {
            EXPECT_TRUE(same_value(values[v], cases[i].expected[v]))
                << "case " << i << " value " << v << ": " << values[v] << " vs " << cases[i].expected[v];
        }
    }
}

TEST_F(ExpressionBuilders, NumbersTakeTheExpressionsMetadataAndLogicEmptiesTheUnit) {
    const Expression a = file_expression("a", sequence(6));
    // Combining with a number keeps the expression's metadata. &&, || and ! keep everything but
    // clear the unit, and ifelse keeps its branches' metadata.
    EXPECT_EQ((a + 0.0).metadata(), a.metadata());
    BinaryMetadata without_unit = a.metadata();
    without_unit.unit = "";
    EXPECT_EQ((a && 1.0).metadata(), without_unit);
    EXPECT_EQ((1.0 || a).metadata(), without_unit);
    EXPECT_EQ((!a).metadata(), without_unit);
    EXPECT_EQ(ifelse(a, a, a).metadata(), a.metadata());
}

TEST_F(ExpressionBuilders, RefuseWhatTheNodesRefuseAndLeaveTheArgumentsUsable) {
    const Expression a = file_expression("a", sequence(6));
    const Expression c = file_expression("c", sequence(9), {"x", "y", "z"});
    // Two labels against three cannot be matched, whether in a binary operator or in ifelse.
    EXPECT_EQ(error_message([&] { (void)(a + c); }), "Cannot apply: labels have incompatible sizes 2 vs 3");
    EXPECT_EQ(error_message([&] { (void)ifelse(a, a, c); }),
              "Cannot apply: labels are incompatible across operands (non-singleton label sets must match)");
    // After the refused builds, a still computes its own values.
    expect_same_bits(saved(a * 1.0), sequence(6));
}

TEST_F(ExpressionBuilders, CollectInputsDepthFirstAndReadSharedInputsOnce) {
    const Expression a = file_expression("a", sequence(6));
    const Expression b = file_expression("b", sequence(6, 10));
    std::vector<BinaryFile*> files;
    ((a + 1.0) * b).root->collect_input_files(files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->get_file_path(), dir.file("a"));
    EXPECT_EQ(files[1]->get_file_path(), dir.file("b"));

    // One leaf twice, and a second leaf of the same file: all give the same records.
    const Expression again(BinaryFile(dir.file("a")));
    files.clear();
    (a + a + again).root->collect_input_files(files);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], files[1]);
    expect_same_bits(saved(a + a + again), {3, 6, 9, 12, 15, 18});
}

TEST_F(ExpressionBuilders, SharedNodesAreComputedOncePerRecord) {
    // Thirty doublings of one node: 2^30 evaluations of the leaf if shared nodes were recomputed.
    Expression e = file_expression("a", {1, -0.0, nan, 3, 0.5, -2});
    for (int i = 0; i < 30; ++i) {
        e = e + e;
    }
    // Thirty doublings multiply each value by 2^30 while -0.0 and NaN stay as they were, which the
    // bit comparison checks.
    const double scale = std::ldexp(1.0, 30);
    expect_same_bits(saved(e), {scale, -0.0, nan, 3 * scale, 0.5 * scale, -2 * scale});

    // A node shared by three parents asks its own operand once per record within a save.
    auto counted = std::make_shared<FunctionNode>(plain_metadata({{"s", 3}}, {"x"}),
                                                  [](const auto& c) { return std::vector<double>{double(c[0])}; });
    const Expression shared = abs(Expression(counted));
    const Expression tree = ifelse(shared > 1.0, shared * 2.0, -shared);
    EXPECT_EQ(counted->calls, 0);
    // The condition, the doubled branch and the negation all read shared, yet counted runs once
    // per record. Since 1 is not above 1 the first record gives -1, then 4 and 6.
    expect_same_bits(saved(tree), {-1, 4, 6});
    EXPECT_EQ(counted->calls, 3);
    // Outside a save nothing is remembered.
    row_at(*tree.root, {2});
    row_at(*tree.root, {2});
    EXPECT_EQ(counted->calls, 3 + 2 * 3);
}

}  // namespace
}  // namespace corvane::test
