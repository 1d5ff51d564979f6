#include <cmath>
#include <filesystem>
#include <limits>

#include "corvane/expression_aggregation.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Op = AggregationOperation;

// The whole tree under it, asked record by record: a node with only compute_row, which a save
// evaluates one record at a time, as it did every tree before runs.
class PerRecord : public ExpressionNode {
public:
    explicit PerRecord(std::shared_ptr<ExpressionNode> root) : root_(std::move(root)) {}
    const BinaryMetadata& metadata() const override { return root_->metadata(); }
    void compute_row(const std::vector<int64_t>& coordinates, std::vector<double>& row) const override {
        root_->compute_row(coordinates, row);
    }
    void collect_input_files(std::vector<BinaryFile*>& files) const override { root_->collect_input_files(files); }

private:
    std::shared_ptr<ExpressionNode> root_;
};

// Values of every kind a file holds: signs, zeros of both signs, missing values.
std::vector<double> varied(size_t count, int seed) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) {
        const double x = std::sin(static_cast<double>(i * 7 + static_cast<size_t>(seed))) * (seed + 1.5);
        values[i] = (i + static_cast<size_t>(seed)) % 13 == 0 ? std::numeric_limits<double>::quiet_NaN()
                    : (i + static_cast<size_t>(seed)) % 17 == 0 ? -0.0
                                                                : x;
    }
    return values;
}

size_t record_count(const BinaryMetadata& metadata) {
    size_t count = 1;
    std::vector<int64_t> coordinates = first_dimensions(metadata);
    while (auto next = next_dimensions(metadata, coordinates)) {
        coordinates = std::move(*next);
        ++count;
    }
    return count;
}

Expression file_of(TempDir& dir, const std::string& name, const BinaryMetadata& metadata, int seed) {
    const size_t values = record_count(metadata) * metadata.labels.size();
    return Expression(BinaryFile(make_file(dir.file(name), metadata, varied(values, seed))));
}

// A user node of `metadata` whose values follow from the coordinates, NaN at some.
Expression user_node(const BinaryMetadata& metadata) {
    const size_t labels = metadata.labels.size();
    return Expression(std::make_shared<FunctionNode>(metadata, [labels](const std::vector<int64_t>& c) {
        std::vector<double> row(labels);
        for (size_t l = 0; l < labels; ++l) {
            int64_t k = static_cast<int64_t>(l) + 1;
            for (const int64_t coordinate : c) {
                k = k * 31 + coordinate;
            }
            row[l] = k % 11 == 0 ? std::numeric_limits<double>::quiet_NaN() : std::cos(static_cast<double>(k));
        }
        return row;
    }));
}

// Saves `expression` by runs and record by record; both files must hold the same values, bit for
// bit. Only a NaN may differ in sign: from two NaN operands IEEE leaves open which one an
// operation passes on, and the compiler may swap the operands of + and * in either loop.
void expect_runs_agree(TempDir& dir, const std::string& name, const Expression& expression) {
    SCOPED_TRACE(name);
    expression.save(dir.file(name + "_runs"));
    Expression(std::make_shared<PerRecord>(expression.root)).save(dir.file(name + "_records"));
    const std::vector<double> runs = record_values(dir.file(name + "_runs"));
    const std::vector<double> records = record_values(dir.file(name + "_records"));
    ASSERT_EQ(runs.size(), records.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!(std::isnan(runs[i]) && std::isnan(records[i]))) {
            ASSERT_EQ(bits(runs[i]), bits(records[i])) << "value " << i << ": " << runs[i] << " vs " << records[i];
        }
    }
    EXPECT_EQ(fs::file_size(dir.file(name + "_runs.cvn")), fs::file_size(dir.file(name + "_records.cvn")));
}

TEST(RunEvaluation, AgreesWithRecordByRecordOnBroadcastTrees) {
    TempDir dir;
    const std::vector<std::string> labels = {"x", "y", "z"};
    const Expression a = file_of(dir, "a", plain_metadata({{"s", 4}, {"t", 5}}, labels), 0);
    // The last dimension alone: one run of the parent is one run of it.
    const Expression b = file_of(dir, "b", plain_metadata({{"t", 5}}, labels), 1);
    // No last dimension, one label: a single value serves a whole run.
    const Expression c = file_of(dir, "c", plain_metadata({{"s", 4}}, {"x"}), 2);
    // The dimensions the other way round: the run is scattered over its records.
    const Expression d = file_of(dir, "d", plain_metadata({{"t", 5}, {"s", 4}}, labels), 3);
    // Size 1 along the run.
    const Expression e = file_of(dir, "e", plain_metadata({{"s", 4}, {"t", 1}}, labels), 4);
    const Expression f = user_node(plain_metadata({{"s", 4}, {"t", 5}}, {"x"}));
    const Expression shared = a + b;

    expect_runs_agree(dir, "arithmetic", (a + 2.0 * b) / c - d * e);
    expect_runs_agree(dir, "user node", f * a - f / 3.0 + user_node(plain_metadata({{"t", 5}}, labels)));
    expect_runs_agree(dir, "comparisons", (a > b) || (!(c <= 0.25) && (d != e)));
    expect_runs_agree(dir, "unary", -sqrt(abs(a)) + exp(log(abs(d))));
    expect_runs_agree(dir, "conditional", ifelse(a > 0.0, b, c * e) + f);
    expect_runs_agree(dir, "shared", shared * shared + (shared - shared * 2.0));
    expect_runs_agree(dir, "constant", Expression(std::make_shared<ExpressionScalar>(
                                           -1.5, plain_metadata({{"s", 2}, {"t", 3}}, labels))) +
                                           1.0);
}

TEST(RunEvaluation, AgreesWithRecordByRecordOnCalendars) {
    TempDir dir;
    struct Case {
        std::string name;
        std::vector<Axis> axes;
        std::string initial;
    };
    const std::vector<Case> cases = {
        {"days in months", {{"month", 14, "monthly"}, {"day", 31, "daily"}}, "2023-11-15T00:00:00"},
        {"days in years", {{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-03-01T00:00:00"},
        {"hours in weeks", {{"week", 2, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}},
         "2020-03-31T23:00:00"},
        {"plain dimension last", {{"month", 3, "monthly"}, {"day", 31, "daily"}, {"block", 3, ""}},
         "2024-02-01T00:00:00"},
    };
    for (const auto& c : cases) {
        const BinaryMetadata metadata = read_back(c.axes, c.initial, {"x", "y"});
        const Expression a = file_of(dir, c.name + " a", metadata, 5);
        const Expression b = file_of(dir, c.name + " b", metadata, 6);
        expect_runs_agree(dir, c.name, (a + 2.0 * b) / user_node(metadata) - abs(a));
    }
}

TEST(RunEvaluation, AgreesWithRecordByRecordOnAggregationTrees) {
    TempDir dir;
    const std::vector<std::string> labels = {"x", "y"};
    const BinaryMetadata plain = plain_metadata({{"s", 3}, {"scenario", 2}, {"t", 6}}, labels);
    const Expression e = file_of(dir, "e", plain, 7);
    const Expression f = user_node(plain);
    expect_runs_agree(dir, "block share", e / e.aggregate("t", Op::SUM));
    expect_runs_agree(dir, "inner fold", e - e.aggregate("scenario", Op::MEAN) * f.aggregate("s", Op::MAX));
    expect_runs_agree(dir, "user operand", (e + f).aggregate("t", Op::PERCENTILE, 0.25) + f);
    expect_runs_agree(dir, "labels", e.aggregate_agents(Op::SUM) * e.select_agents({"y", "x"}) +
                                         e.rename_agents({{"x", "w"}}).aggregate_agents(Op::MIN));

    const BinaryMetadata calendar = read_back({{"month", 3, "monthly"}, {"day", 31, "daily"}}, "2024-01-15T00:00:00",
                                              labels);
    const Expression g = file_of(dir, "g", calendar, 8);
    expect_runs_agree(dir, "calendar share", g / g.aggregate("day", Op::SUM) + user_node(calendar));
    expect_runs_agree(dir, "calendar months", g.aggregate("month", Op::MEAN) * 2.0 - 1.0);
}

TEST(RunEvaluation, AUserNodeWithOnlyComputeRowIsAskedOncePerRecord) {
    TempDir dir;
    const BinaryMetadata metadata = read_back({{"month", 2, "monthly"}, {"day", 31, "daily"}}, "2023-02-01T00:00:00");
    auto node = std::make_shared<FunctionNode>(metadata, [](const std::vector<int64_t>& c) {
        return std::vector<double>{static_cast<double>(c[0] * 100 + c[1])};
    });
    (Expression(node) * 2.0).save(dir.file("out"));
    // February and March 2023: every record once, in file order, none off the calendar.
    ASSERT_EQ(node->calls, 28 + 31);
    EXPECT_EQ(node->seen.front(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(node->seen[27], (std::vector<int64_t>{1, 28}));
    EXPECT_EQ(node->seen[28], (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(node->seen.back(), (std::vector<int64_t>{2, 31}));
    const std::vector<double> values = record_values(dir.file("out"));
    EXPECT_EQ(values[27], 256.0);
    EXPECT_EQ(values.back(), 462.0);
}

}  // namespace
}  // namespace corvane::test
