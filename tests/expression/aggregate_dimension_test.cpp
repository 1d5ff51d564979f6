/*
 * Tests aggregating an Expression over one dimension. They cover the order of the builder's checks
 * and its exact error messages, and reductions over plain dimensions that skip NaN. They check
 * reductions over calendar dimensions against sums rebuilt independently from dates. They also
 * check that a parent asking an aggregate for the same record again does not trigger a
 * recomputation. Inputs are written with make_file, results are saved to temporary files and
 * compared bit for bit with expect_same_bits. Calendar inputs store value_at of each record's
 * datetime, so expected values can be recomputed from plain date arithmetic without reading the
 * operand.
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "binary/record_calendar.h"
#include "corvane/expression_aggregation.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono;
using Op = AggregationOperation;
// Stands for a missing label in inputs and for an empty reduction in expected results;
// expect_same_bits compares by bits, so expected NaNs are written with this value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Value of the hour starting at `instant`: small integers, so every sum is exact in any order.
double value_at(sys_time<hours> instant) {
    // The remainder keeps values in [1, 997], for example hour count 1000 gives 1000 % 997 + 1 =
    // 4. Counts before 1970 would give non-positive values, but every date used here is later.
    // Even 8784 hours at 997 stay far below 2^53, so sums are exact.
    return static_cast<double>(instant.time_since_epoch().count() % 997 + 1);
}

// A daily record is keyed by the hour at which its day starts (hour 0 by default), matching
// calendar_file, which floors each record datetime to the hour.
double value_at(sys_days day, int hour = 0) {
    return value_at(sys_time<hours>(day) + hours(hour));
}

// A file whose record at each position holds value_at of the record's datetime.
std::string calendar_file(const std::string& path, const BinaryMetadata& metadata) {
    // The calendar maps a coordinate vector to its datetime; positions are visited in record order
    // so values line up with the file layout.
    const RecordCalendar calendar(metadata);
    std::vector<double> values;
    std::optional<std::vector<int64_t>> record = first_dimensions(metadata);
    while (record) {
        // Flooring to hours makes the argument a sys_time<hours>, so a daily record at midnight
        // gets exactly value_at(day).
        values.push_back(value_at(floor<hours>(calendar.datetime(*record))));
        record = next_dimensions(metadata, *record);
    }
    return make_file(path, metadata, values);
}

sys_days date(int y, int m, int d) {
    return sys_days(year(y) / m / d);
}

// Every day from `first` to `last` with their values, in order.
template <typename Action>
void each_day(sys_days first, sys_days last, Action action) {
    // Inclusive of `last`; if `first` is after `last`, the action is never called.
    for (sys_days day = first; day <= last; day += days(1)) {
        action(day);
    }
}

// Inclusive sum of the midnight values, for example date(2021, 1, 15) to date(2021, 1, 31) adds 17
// days.
double sum_of_days(sys_days first, sys_days last) {
    double sum = 0;
    each_day(first, last, [&](sys_days day) { sum += value_at(day); });
    return sum;
}

// Inclusive of both ends, so start to start + hours(1) adds two hours.
double sum_of_hours(sys_time<hours> first, sys_time<hours> last) {
    double sum = 0;
    for (auto hour = first; hour <= last; hour += hours(1)) {
        sum += value_at(hour);
    }
    return sum;
}

// The last day of the month, for example end_of_month(2022, 2) is 28 February 2022.
sys_days end_of_month(int y, int m) {
    return sys_days(year(y) / m / last);
}

// The day of year `y` at month m, day d of `reference`, if that date exists and is not before
// `start`.
std::optional<sys_days> same_date_in(int y, year_month_day reference, sys_days start) {
    // For reference 29 February and y = 2021, the candidate is not ok() and gives nullopt. A date
    // earlier than `start` is refused too, because the operand holds no record there.
    const year_month_day candidate = year(y) / reference.month() / reference.day();
    if (!candidate.ok() || sys_days(candidate) < start) {
        return std::nullopt;
    }
    return sys_days(candidate);
}

TEST(ExpressionAggregate, BuilderChecksTheParameterThenTheDimensionThenTheResult) {
    TempDir dir;
    // Twelve records: 3 scenarios times 4 blocks, one label each.
    const Expression plain{BinaryFile(make_file(dir.file("plain"), plain_metadata({{"scenario", 3}, {"block", 4}}, {"a"}),
                                                sequence(12)))};
    const BinaryMetadata nested_metadata =
        read_back({{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "2021-01-01T00:00:00", {"value"});
    const Expression nested{BinaryFile(make_file(dir.file("nested"), nested_metadata, sequence(730)))};
    // Ninety-two records cover October to December 1677: 31 + 30 + 31 days.
    const BinaryMetadata early_metadata =
        read_back({{"year", 1, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}}, "1677-10-01T00:00:00", {"value"});
    const Expression early{BinaryFile(make_file(dir.file("early"), early_metadata, sequence(92)))};
    struct Case {
        const Expression* operand;
        const char* dimension;
        Op operation;
        std::optional<double> parameter;
        const char* message;
    };
    // The "nope" cases show the parameter is checked before the dimension name. The value
    // 1.0000001 prints as 1.000000 yet is still refused, so the upper bound is exact. NaN is
    // refused as well. "Scenario" shows dimension names are case-sensitive. The nested case fails
    // on the result's metadata: once month is folded, day (31) sits directly under yearly and
    // needs 365 or 366.
    const Case cases[] = {
        {&plain, "scenario", Op::PERCENTILE, std::nullopt, "Cannot aggregate: operation 'percentile' requires a parameter"},
        {&plain, "nope", Op::PERCENTILE, 1.5, "Cannot aggregate: percentile must be in [0, 1], got 1.500000"},
        {&plain, "scenario", Op::PERCENTILE, 1.0000001, "Cannot aggregate: percentile must be in [0, 1], got 1.000000"},
        {&plain, "scenario", Op::PERCENTILE, nan, "Cannot aggregate: percentile must be in [0, 1], got nan"},
        {&plain, "nope", Op::SUM, 0.5, "Cannot aggregate: operation 'sum' does not accept a parameter"},
        {&plain, "scenario", static_cast<Op>(7), 0.5, "Cannot label aggregation: unhandled Operation variant"},
        {&plain, "Scenario", Op::SUM, std::nullopt, "Dimension not found: 'Scenario' in operand metadata"},
        {&nested, "month", Op::SUM, std::nullopt,
         "Time dimension 'day' with frequency 'daily' has size 31 which is out of bounds [365, 366] based on the next "
         "lower frequency: 'yearly'"},
        // The result would start on 1 January 1677, before the range of datetimes.
        {&early, "year", Op::SUM, std::nullopt,
         "Cannot aggregate: the first period of time dimension 'year' starts before the earliest representable "
         "datetime (1677-09-21)"},
    };
    // Each refusal must produce exactly the listed message; the trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_message([&] { c.operand->aggregate(c.dimension, c.operation, c.parameter); }), c.message);
    }
    // A refused call leaves the handle as it was.
    EXPECT_EQ(plain.metadata().dimensions.size(), 2u);
    // Both bounds of the percentile range are inclusive (0 here, 1 below). Folding scenario leaves
    // block as the only dimension.
    const Expression accepted = plain.aggregate("scenario", Op::PERCENTILE, 0.0);
    EXPECT_EQ(accepted.metadata().dimensions.size(), 1u);
    EXPECT_EQ(accepted.metadata().dimensions[0].name, "block");
    EXPECT_NO_THROW(plain.aggregate("scenario", Op::PERCENTILE, 1.0));
    // With no parameter, the builder accepts operation 7; the label that rejected it above is only
    // built when a parameter has to be refused.
    EXPECT_NO_THROW(plain.aggregate("scenario", static_cast<Op>(7), std::nullopt));
}

TEST(ExpressionAggregate, PlainDimensionReductionsLeaveNaNOut) {
    TempDir dir;
    // a = 10 s + b; label c = s * b, missing throughout block 2.
    std::vector<double> values;
    // Records run scenario-major with two labels each, so a and c alternate in `values`.
    for (int s = 1; s <= 3; ++s) {
        for (int b = 1; b <= 4; ++b) {
            values.push_back(10.0 * s + b);
            values.push_back(b == 2 ? nan : s * b);
        }
    }
    const BinaryMetadata metadata = plain_metadata({{"scenario", 3}, {"block", 4}}, {"a", "c"});
    const Expression operand{BinaryFile(make_file(dir.file("in"), metadata, values))};
    struct Case {
        Op operation;
        std::optional<double> parameter;
        std::function<double(double)> a;  // of the block
        std::function<double(double)> c;
    };
    // For block b, a takes the values 10 + b, 20 + b and 30 + b across scenarios. Their sum is 60
    // + 3b, the mean 20 + b and the median 20 + b. The 0.25 percentile lies at rank 0.25 * (3 - 1)
    // = 0.5, halfway between 10 + b and 20 + b, giving 15 + b. An unknown operation without a
    // parameter yields NaN for every record.
    const Case cases[] = {
        {Op::SUM, std::nullopt, [](double b) { return 60 + 3 * b; }, [](double b) { return 6 * b; }},
        {Op::MEAN, std::nullopt, [](double b) { return 20 + b; }, [](double b) { return 2 * b; }},
        {Op::MIN, std::nullopt, [](double b) { return 10 + b; }, [](double b) { return b; }},
        {Op::MAX, std::nullopt, [](double b) { return 30 + b; }, [](double b) { return 3 * b; }},
        {Op::PERCENTILE, 0.5, [](double b) { return 20 + b; }, [](double b) { return 2 * b; }},
        {Op::PERCENTILE, 0.25, [](double b) { return 15 + b; }, [](double b) { return 1.5 * b; }},
        {static_cast<Op>(9), std::nullopt, [](double) { return nan; }, [](double) { return nan; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        const Expression result = operand.aggregate("scenario", c.operation, c.parameter);
        result.save(dir.file("out"));
        std::vector<double> expected;
        for (int b = 1; b <= 4; ++b) {
            expected.push_back(c.a(b));
            // Label c is NaN in every scenario of block 2, so even SUM gives NaN there rather than
            // 0.
            expected.push_back(b == 2 ? nan : c.c(b));
        }
        expect_same_bits(record_values(dir.file("out")), expected);
        // Only the folded dimension leaves the metadata; the labels stay.
        EXPECT_EQ(result.metadata(), plain_metadata({{"block", 4}}, {"a", "c"}));
    }
    operand.aggregate("block", Op::SUM).save(dir.file("blocks"));
    // Summing over block for scenario 1 gives a = 11 + 12 + 13 + 14 = 50 and c = 1 + 3 + 4 = 8,
    // skipping the NaN of block 2; scenarios 2 and 3 follow likewise.
    expect_same_bits(record_values(dir.file("blocks")), {50, 8, 90, 16, 130, 24});
}

// Sums over calendar dimensions, against sums taken day by day (or hour by hour) from the
// calendar itself; the operand holds every real position from its initial datetime to the end of
// its grid.
TEST(ExpressionAggregate, TimeDimensionsReduceOverTheRealPeriodsFromTheStart) {
    struct Case {
        const char* name;
        std::vector<Axis> dimensions;
        const char* initial;
        const char* aggregated;
        Op operation;
        const char* result_initial;
        std::function<std::vector<double>()> expected;
    };
    // The first month holds only 15 to 31 January, since records before the initial datetime do
    // not exist. Later months run over their real lengths (28 days for February).
    const Case cases[] = {
        {"days in months", {{"month", 3, "monthly"}, {"day", 31, "daily"}}, "2021-01-15T00:00:00", "day", Op::SUM,
         "2021-01-15T00:00:00",
         [] {
             return std::vector<double>{sum_of_days(date(2021, 1, 15), date(2021, 1, 31)),
                                        sum_of_days(date(2021, 2, 1), date(2021, 2, 28)),
                                        sum_of_days(date(2021, 3, 1), date(2021, 3, 31))};
         }},
        {"days in years, leap first", {{"year", 2, "yearly"}, {"day", 366, "daily"}}, "2020-01-01T00:00:00", "day",
         Op::SUM, "2020-01-01T00:00:00",
         [] {
             return std::vector<double>{sum_of_days(date(2020, 1, 1), date(2020, 12, 31)),
                                        sum_of_days(date(2021, 1, 1), date(2021, 12, 31))};
         }},
        {"hours in years", {{"year", 2, "yearly"}, {"hour", 8784, "hourly"}}, "2020-12-31T22:00:00", "hour", Op::SUM,
         "2020-12-31T22:00:00",
         [] {
             const sys_time<hours> start = sys_time<hours>(date(2020, 12, 31)) + hours(22);
             return std::vector<double>{sum_of_hours(start, start + hours(1)),
                                        sum_of_hours(sys_time<hours>(date(2021, 1, 1)),
                                                     sys_time<hours>(date(2021, 12, 31)) + hours(23))};
         }},
        {"hours in months", {{"month", 2, "monthly"}, {"hour", 744, "hourly"}}, "2021-02-01T00:00:00", "hour",
         Op::SUM, "2021-02-01T00:00:00",
         [] {
             return std::vector<double>{sum_of_hours(sys_time<hours>(date(2021, 2, 1)),
                                                     sys_time<hours>(date(2021, 3, 1)) - hours(1)),
                                        sum_of_hours(sys_time<hours>(date(2021, 3, 1)),
                                                     sys_time<hours>(date(2021, 4, 1)) - hours(1))};
         }},
        // Weeks count from 1 January: the first is 8 to 14 January, entered on the 10th.
        {"days in weeks", {{"week", 3, "weekly"}, {"day", 7, "daily"}}, "2021-01-10T00:00:00", "day", Op::SUM,
         "2021-01-10T00:00:00",
         [] {
             return std::vector<double>{sum_of_days(date(2021, 1, 10), date(2021, 1, 14)),
                                        sum_of_days(date(2021, 1, 15), date(2021, 1, 21)),
                                        sum_of_days(date(2021, 1, 22), date(2021, 1, 28))};
         }},
        // Only the first month starts late; November 2022 is reduced over all its 30 days.
        {"days in months in years", {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
         "2021-11-30T00:00:00", "day", Op::SUM, "2021-11-30T00:00:00",
         [] {
             std::vector<double> sums{sum_of_days(date(2021, 11, 30), date(2021, 11, 30)),
                                      sum_of_days(date(2021, 12, 1), date(2021, 12, 31))};
             for (int m = 1; m <= 12; ++m) {
                 sums.push_back(sum_of_days(date(2022, m, 1), end_of_month(2022, m)));
             }
             return sums;
         }},
        // The first time dimension folded away: the result runs from 1 January of the initial
        // year, and each day sums the years in which that date lies in the operand.
        {"years of year-month-day", {{"year", 2, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
         "2021-11-30T00:00:00", "year", Op::SUM, "2021-01-01T00:00:00",
         [] {
             std::vector<double> sums;
             each_day(date(2021, 1, 1), date(2021, 12, 31), [&](sys_days day) {
                 double sum = 0;
                 int count = 0;
                 for (int y : {2021, 2022}) {
                     if (auto found = same_date_in(y, year_month_day(day), date(2021, 11, 30))) {
                         sum += value_at(*found);
                         ++count;
                     }
                 }
                 sums.push_back(count == 0 ? nan : sum);
             });
             return sums;
         }},
        // A leap start year gives the result a 29 February that later years lack: read nowhere.
        {"years from a leap year", {{"year", 3, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}},
         "2020-03-01T00:00:00", "year", Op::MAX, "2020-01-01T00:00:00",
         [] {
             std::vector<double> maxima;
             each_day(date(2020, 1, 1), date(2020, 12, 31), [&](sys_days day) {
                 std::optional<double> maximum;
                 for (int y : {2020, 2021, 2022}) {
                     if (auto found = same_date_in(y, year_month_day(day), date(2020, 3, 1))) {
                         maximum = std::max(maximum.value_or(-1.0), value_at(*found));
                     }
                 }
                 maxima.push_back(maximum.value_or(nan));
             });
             return maxima;
         }},
        {"weeks of week-day-hour", {{"week", 2, "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}},
         "2021-01-10T05:00:00", "week", Op::SUM, "2021-01-08T00:00:00",
         [] {
             const sys_time<hours> start = sys_time<hours>(date(2021, 1, 10)) + hours(5);
             std::vector<double> sums;
             for (int d = 0; d < 7; ++d) {
                 for (int h = 0; h < 24; ++h) {
                     double sum = 0;
                     int count = 0;
                     for (int w = 0; w < 2; ++w) {
                         const auto instant = sys_time<hours>(date(2021, 1, 8) + days(7 * w + d)) + hours(h);
                         if (instant >= start) {
                             sum += value_at(instant);
                             ++count;
                         }
                     }
                     sums.push_back(count == 0 ? nan : sum);
                 }
             }
             return sums;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // read_back builds the metadata from the case; the expected values are computed only
        // inside the loop, per case.
        const BinaryMetadata metadata = read_back(c.dimensions, c.initial, {"value"});
        const Expression operand{BinaryFile(calendar_file(dir.file("in"), metadata))};
        const Expression result = operand.aggregate(c.aggregated, c.operation);
        // The result's initial datetime is checked separately from its records, since folding an
        // outer time dimension moves it to the start of the first period.
        EXPECT_EQ(calendar::format_datetime(result.metadata().initial_datetime), c.result_initial);
        result.save(dir.file("out"));
        // Saving writes metadata that must read back equal to the in-memory result's.
        EXPECT_EQ(BinaryMetadata::from_toml_file(dir.file("out")), result.metadata());
        expect_same_bits(record_values(dir.file("out")), c.expected());
    }
}

// Passes its operand's records through, counting them.
class CountingNode : public ExpressionNode {
public:
    explicit CountingNode(std::shared_ptr<ExpressionNode> operand) : operand_(std::move(operand)) {}
    const BinaryMetadata& metadata() const override { return operand_->metadata(); }
    void compute_row(const std::vector<int64_t>& coordinates, std::vector<double>& row) const override {
        ++calls;
        operand_->compute_row(coordinates, row);
    }
    void collect_input_files(std::vector<BinaryFile*>& files) const override { operand_->collect_input_files(files); }
    mutable int64_t calls = 0;

private:
    std::shared_ptr<ExpressionNode> operand_;
};

// Each record of `whole` divided by the record of `total` at the same coordinates without
// dimension `k`: a parent that asks its aggregated child once per position of the folded
// dimension, as (e / e.aggregate(...)) does.
class ShareNode : public ExpressionNode {
public:
    ShareNode(std::shared_ptr<ExpressionNode> whole, std::shared_ptr<ExpressionNode> total, size_t k)
        : whole_(std::move(whole)), total_(std::move(total)), k_(k) {}
    const BinaryMetadata& metadata() const override { return whole_->metadata(); }
    void compute_row(const std::vector<int64_t>& coordinates, std::vector<double>& row) const override {
        whole_->compute_row(coordinates, row);
        reduced_ = coordinates;
        reduced_.erase(reduced_.begin() + static_cast<std::ptrdiff_t>(k_));
        total_->compute_row(reduced_, total_row_);
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] /= total_row_[i];
        }
    }
    void collect_input_files(std::vector<BinaryFile*>& files) const override {
        whole_->collect_input_files(files);
        total_->collect_input_files(files);
    }

private:
    std::shared_ptr<ExpressionNode> whole_;
    std::shared_ptr<ExpressionNode> total_;
    size_t k_;
    mutable std::vector<int64_t> reduced_;
    mutable std::vector<double> total_row_;
};

// Every result record is computed once per save, wherever the folded dimension stands, and the
// values are those of plain evaluation bit for bit.
TEST(ExpressionAggregate, ParentsAskingAgainGetTheRecordComputedOnce) {
    const std::vector<std::vector<std::pair<std::string, int64_t>>> layouts = {
        {{"stage", 3}, {"block", 4}, {"scenario", 2}},
        {{"block", 4}, {"stage", 3}, {"scenario", 2}},
        {{"stage", 3}, {"scenario", 2}, {"block", 4}},
    };
    for (const auto& layout : layouts) {
        TempDir dir;
        size_t k = 0;
        // k is the position of "block" in this layout: 0, 1 or 2 across the three layouts.
        while (layout[k].first != "block") {
            ++k;
        }
        // Value n of the file; label b is missing wherever n is a multiple of 3.
        std::vector<double> values;
        for (int n = 0; n < 24; ++n) {
            values.push_back(0.1 * (n + 1));
            values.push_back(n % 3 == 0 ? nan : 1.0 / (n + 1));
        }
        const std::string path = make_file(dir.file("in"), plain_metadata(layout, {"a", "b"}), values);
        // `leaf` is shared: ShareNode reads it directly, uncounted, and the aggregate reads it
        // through `counted`, so the count shows only the aggregate's reads.
        const auto leaf = Expression(BinaryFile(path)).root;
        const auto counted = std::make_shared<CountingNode>(leaf);
        const auto total = std::make_shared<ExpressionAggregate>(Op::SUM, counted, "block", std::nullopt);
        // ShareNode asks the aggregate once for each of its 24 records, so every total row is
        // requested four times, once per block.
        const Expression share(std::make_shared<ShareNode>(leaf, total, k));

        // Plain evaluation: the sums over the block dimension in ascending block order.
        std::vector<double> expected(values.size());
        for (size_t n = 0; n < 24; ++n) {
            std::vector<int64_t> c(3);
            // Decodes record n into coordinates with the last dimension varying fastest, matching
            // the file's record order.
            for (size_t i = 3, rest = n; i-- > 0;) {
                c[i] = static_cast<int64_t>(rest % static_cast<size_t>(layout[i].second));
                rest /= static_cast<size_t>(layout[i].second);
            }
            for (size_t label = 0; label < 2; ++label) {
                double sum = 0;
                int count = 0;
                for (int64_t b = 0; b < 4; ++b) {
                    std::vector<int64_t> at = c;
                    at[k] = b;
                    // Row-major index of the record with the block coordinate replaced by b.
                    const size_t m = static_cast<size_t>((at[0] * layout[1].second + at[1]) * layout[2].second + at[2]);
                    const double v = values[m * 2 + label];
                    if (!std::isnan(v)) {
                        sum += v;
                        ++count;
                    }
                }
                // Blocks where label b is NaN are skipped; if all four were NaN, the divisor would
                // be NaN rather than 0.
                expected[n * 2 + label] = values[n * 2 + label] / (count == 0 ? nan : sum);
            }
        }
        for (int save = 1; save <= 2; ++save) {
            share.save(dir.file("out"));
            expect_same_bits(record_values(dir.file("out")), expected);
            // Per save, the 6 total rows each read 4 leaf records, 24 reads in all. Answering each
            // of ShareNode's 24 requests anew would cost 96 reads. The second save adds another
            // 24, so cached totals do not carry over between saves.
            EXPECT_EQ(counted->calls, 24 * save) << layout[0].first;
        }
        // The same through the division builder, which broadcasts the sums over the blocks.
        (Expression(leaf) / Expression(total)).save(dir.file("divided"));
        expect_same_bits(record_values(dir.file("divided")), expected);
        EXPECT_EQ(counted->calls, 24 * 3) << layout[0].first;
    }
}

// Records are scenario-major, so summing scenarios gives 1 + 3 = 4 and 2 + 4 = 6. After the input
// is rewritten, the same Expression must give 40 and 60, so no values are kept from the first
// save.
TEST(ExpressionAggregate, ASecondSaveReadsTheFilesAgain) {
    TempDir dir;
    const BinaryMetadata metadata = plain_metadata({{"scenario", 2}, {"block", 2}}, {"a"});
    const Expression result = Expression(BinaryFile(make_file(dir.file("in"), metadata, {1, 2, 3, 4})))
                                  .aggregate("scenario", Op::SUM);
    result.save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), {4, 6});
    make_file(dir.file("in"), metadata, {10, 20, 30, 40});
    result.save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), {40, 60});
}

}  // namespace
}  // namespace corvane::test
