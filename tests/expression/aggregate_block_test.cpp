#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "corvane/expression_aggregation.h"
#include "expression/aggregate_block.h"
#include "expression_test_support.h"
#include "process_reads.h"

namespace corvane::test {
namespace {

using Op = AggregationOperation;
using Coordinates = std::vector<int64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Lifts the cap on leaving, whatever the test did.
struct BlockCap {
    explicit BlockCap(int64_t records) { AggregationBlock::cap_records(records); }
    ~BlockCap() { AggregationBlock::cap_records(0); }
    BlockCap(const BlockCap&) = delete;
    BlockCap& operator=(const BlockCap&) = delete;
};

// Lifts the cap on the records folds keep on leaving, whatever the test did.
struct KeptCap {
    explicit KeptCap(size_t values) { cap_kept_fold_values(values); }
    ~KeptCap() { cap_kept_fold_values(0); }
    KeptCap(const KeptCap&) = delete;
    KeptCap& operator=(const KeptCap&) = delete;
};

// Cases of the seeded randomised test; CORVANE_RANDOM_CASES asks for more.
int random_case_count(int default_count) {
    const char* text = std::getenv("CORVANE_RANDOM_CASES");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : default_count;
}

std::vector<Coordinates> records_of(const BinaryMetadata& metadata) {
    std::vector<Coordinates> records;
    for (std::optional<Coordinates> record = first_dimensions(metadata); record;
         record = next_dimensions(metadata, *record)) {
        records.push_back(*record);
    }
    return records;
}

// The fold written out plainly: the values along the folded dimension in ascending order, NaN
// left out, a full sort for the percentile.
double reduce(Op operation, double fraction, const std::vector<double>& along) {
    std::vector<double> values;
    for (const double value : along) {
        if (!std::isnan(value)) {
            values.push_back(value);
        }
    }
    if (values.empty()) {
        return nan;
    }
    double sum = 0;
    double least = inf;
    double most = -inf;
    for (const double value : values) {
        sum += value;
        if (value < least) {
            least = value;
        }
        if (value > most) {
            most = value;
        }
    }
    switch (operation) {
        case Op::SUM:
            return sum;
        case Op::MEAN:
            return sum / static_cast<double>(values.size());
        case Op::MIN:
            return least;
        case Op::MAX:
            return most;
        case Op::PERCENTILE: {
            std::sort(values.begin(), values.end());
            const double rank = static_cast<double>(values.size() - 1) * fraction;
            const auto low = static_cast<size_t>(std::floor(rank));
            const auto high = static_cast<size_t>(std::ceil(rank));
            if (low == high || values[low] == values[high]) {
                return values[low];
            }
            const double weight = rank - static_cast<double>(low);
            return std::clamp(values[low] * (1 - weight) + values[high] * weight, values[low], values[high]);
        }
    }
    return nan;
}

struct Shape {
    std::vector<Axis> axes;
    std::string initial;
};

// Appended rather than concatenated: GCC 12 misjudges `"p" + std::to_string(i)` at -O3 (-Wrestrict).
std::string numbered(const char* prefix, int64_t number) {
    std::string name = prefix;
    name += std::to_string(number);
    return name;
}

Shape draw_shape(std::mt19937_64& random) {
    const auto pick = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    std::vector<Axis> axes;
    switch (pick(0, 6)) {
        case 0:
        case 1: {
            // Plain dimensions, one of them sometimes long enough for runs of many records.
            const int64_t count = pick(2, 3);
            const int64_t long_one = pick(0, 2 * count - 1);
            for (int64_t i = 0; i < count; ++i) {
                axes.push_back({numbered("p", i), i == long_one ? pick(20, 40) : pick(1, 4), ""});
            }
            break;
        }
        case 2:
            axes = {{"year", pick(1, 2), "yearly"}, {"day", 366, "daily"}};
            break;
        case 3:
            axes = {{"year", 1, "yearly"}, {"month", 12, "monthly"}, {"day", 31, "daily"}};
            break;
        case 4:
            axes = {{"month", 1, "monthly"}, {"hour", 744, "hourly"}};
            break;
        case 5:
            axes = {{"week", pick(1, 2), "weekly"}, {"day", 7, "daily"}, {"hour", 24, "hourly"}};
            break;
        default:
            axes = {{"month", pick(2, 6), "monthly"}, {"day", 31, "daily"}};
            break;
    }
    if (!axes.back().frequency.empty() || pick(0, 1) == 0) {
        // A plain dimension before, between or after the time dimensions.
        const auto at = static_cast<std::ptrdiff_t>(pick(0, static_cast<int64_t>(axes.size())));
        axes.insert(axes.begin() + at, {"scenario", pick(1, 3), ""});
    }
    char initial[32];
    std::snprintf(initial, sizeof initial, "%04d-%02d-%02dT%02d:00:00", static_cast<int>(pick(2019, 2024)),
                  static_cast<int>(pick(1, 12)), static_cast<int>(pick(1, 28)), static_cast<int>(pick(0, 23)));
    return {axes, initial};
}

std::vector<double> draw_values(std::mt19937_64& random, size_t count) {
    std::vector<double> values(count);
    for (double& value : values) {
        const int kind = std::uniform_int_distribution<int>(0, 99)(random);
        const double number = static_cast<double>(std::uniform_int_distribution<int>(-60, 60)(random)) / 7.0;
        value = kind < 9 ? nan : kind < 11 ? 0.0 : kind < 13 ? -0.0 : kind < 14 ? (kind % 2 == 0 ? inf : -inf) : number;
    }
    return values;
}

// Folds of every dimension of random operands (files, sums of files, conditionals; plain and
// calendar dimensions; blocks of any size) against the values regrouped by hand: each operand
// record, in record order, joins the result record that has its coordinates without the folded
// one. The same saves with blocks of one record, each result record computed alone as before
// blocks, agree bit for bit.
TEST(AggregationBlock, FoldsAgreeWithANaiveRecompute) {
    const int cases = random_case_count(60);
    std::mt19937_64 random(54);
    const auto pick = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    const Op operations[] = {Op::SUM, Op::MEAN, Op::MIN, Op::MAX, Op::PERCENTILE};
    const double fractions[] = {0.0, 0.25, 0.5, 0.9, 1.0};
    const int64_t caps[] = {0, 1, 2, 3, 5, 8, 13, 40};
    int folded = 0;
    for (int n = 0; n < cases; ++n) {
        TempDir dir;
        const Shape shape = draw_shape(random);
        std::vector<std::string> labels;
        for (int64_t l = pick(1, 3); l > 0; --l) {
            labels.push_back(numbered("l", l));
        }
        const BinaryMetadata metadata = read_back(shape.axes, shape.initial, labels);
        const size_t k = static_cast<size_t>(pick(0, static_cast<int64_t>(shape.axes.size()) - 1));
        const Op operation = operations[pick(0, 4)];
        const double fraction = fractions[pick(0, 4)];
        const int operand_kind = static_cast<int>(pick(0, 2));
        const int64_t cap = caps[pick(0, 7)];
        SCOPED_TRACE(testing::Message() << "case " << n << ": fold " << shape.axes[k].name << " of "
                                        << metadata.to_toml() << " operation " << static_cast<int>(operation)
                                        << " operand " << operand_kind << " cap " << cap);

        const std::vector<Coordinates> records = records_of(metadata);
        const std::vector<double> f = draw_values(random, records.size() * labels.size());
        const std::vector<double> g = draw_values(random, records.size() * labels.size());
        const Expression fe{BinaryFile(make_file(dir.file("f"), metadata, f))};
        const Expression ge{BinaryFile(make_file(dir.file("g"), metadata, g))};
        const Expression operand = operand_kind == 0   ? fe
                                   : operand_kind == 1 ? fe * 0.5 - ge
                                                       : ifelse(fe > 0.0, fe, ge);
        const auto operand_value = [&](size_t i) {
            switch (operand_kind) {
                case 0:
                    return f[i];
                case 1:
                    return f[i] * 0.5 - g[i];
                default:
                    return std::isnan(f[i]) ? nan : f[i] > 0.0 ? f[i] : g[i];
            }
        };
        const std::optional<double> parameter =
            operation == Op::PERCENTILE ? std::optional<double>(fraction) : std::nullopt;
        std::optional<Expression> result;
        try {
            const BlockCap capped(cap);
            result = operand.aggregate(shape.axes[k].name, operation, parameter);
        } catch (const std::runtime_error&) {
            continue;  // a result the calendar refuses (days under months once the year is gone)
        }
        ++folded;
        result->save(dir.file("blocks"));
        const std::vector<double> saved = record_values(dir.file("blocks"));

        // Each operand record joins its result record, in record order, so ascending along k.
        std::map<Coordinates, std::vector<std::vector<double>>> along;
        for (size_t r = 0; r < records.size(); ++r) {
            Coordinates without = records[r];
            without.erase(without.begin() + static_cast<std::ptrdiff_t>(k));
            auto& values = along[without];
            values.resize(labels.size());
            for (size_t l = 0; l < labels.size(); ++l) {
                values[l].push_back(operand_value(r * labels.size() + l));
            }
        }
        std::vector<double> expected;
        for (const Coordinates& record : records_of(result->metadata())) {
            const auto found = along.find(record);
            for (size_t l = 0; l < labels.size(); ++l) {
                expected.push_back(found == along.end() ? nan : reduce(operation, fraction, found->second[l]));
            }
        }
        ASSERT_EQ(saved.size(), expected.size());
        for (size_t i = 0; i < saved.size(); ++i) {
            // Where equal values of both signs of zero meet, which of them the full sort puts at a
            // rank is its own choice.
            const bool zeros = operation == Op::PERCENTILE && saved[i] == 0.0 && expected[i] == 0.0;
            ASSERT_TRUE(zeros || same_value(saved[i], expected[i]))
                << "value " << i << ": " << saved[i] << " vs " << expected[i];
        }

        // Every record alone, as before blocks.
        std::optional<Expression> alone;
        {
            const BlockCap capped(1);
            alone = operand.aggregate(shape.axes[k].name, operation, parameter);
        }
        alone->save(dir.file("alone"));
        const std::vector<double> single = record_values(dir.file("alone"));
        ASSERT_EQ(single.size(), saved.size());
        for (size_t i = 0; i < saved.size(); ++i) {
            ASSERT_TRUE((std::isnan(saved[i]) && std::isnan(single[i])) || bits(saved[i]) == bits(single[i]))
                << "value " << i << ": " << saved[i] << " vs " << single[i];
        }
    }
    EXPECT_GT(folded, cases / 2);
}

// A failure inside a block is reported as computing the records one at a time reports it: the
// first failing record in file order names the failure, not the first operand record read.
TEST(AggregationBlock, AFailureInsideABlockIsTheFirstFailingRecordsOwn) {
    TempDir dir;
    const BinaryMetadata metadata = plain_metadata({{"p", 2}, {"a", 4}, {"b", 8}}, {"x"});
    const auto operand = std::make_shared<FunctionNode>(metadata, [](const std::vector<int64_t>& c) {
        if (c[0] == 2 && ((c[1] == 3 && c[2] == 5) || (c[1] == 1 && c[2] == 7))) {
            throw std::runtime_error("no value at a=" + std::to_string(c[1]) + ", b=" + std::to_string(c[2]));
        }
        return std::vector<double>{static_cast<double>(c[0] * 100 + c[1] * 10 + c[2])};
    });
    const Expression sum = Expression(operand).aggregate("a", Op::SUM);
    EXPECT_EQ(error_message([&] { sum.save(dir.file("out")); }), "no value at a=3, b=5");
    // The first row of the result was written before the failing one.
    std::vector<double> expected;
    for (int b = 1; b <= 8; ++b) {
        expected.push_back(4 * 100 + 100 + 4 * b);
    }
    expected.resize(16, nan);
    const std::vector<double> written = record_values(dir.file("out"));
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_TRUE(same_value(written[i], expected[i])) << i << ": " << written[i];
    }
}

// A file leaf whose data file is cut short once the save first asks for its records, after the
// save opened it and checked its size: from then on every read past `cut_bytes` fails in the stream.
class CutFile : public ExpressionNode {
public:
    CutFile(const std::string& base, int64_t cut_bytes)
        : leaf_(Expression(BinaryFile(base)).root), data_file_(base + ".cvn"), cut_bytes_(cut_bytes) {}
    const BinaryMetadata& metadata() const override { return leaf_->metadata(); }
    void compute_row(const std::vector<int64_t>& dimension_values, std::vector<double>& row) const override {
        cut();
        leaf_->compute_row(dimension_values, row);
    }
    void compute_run(const std::vector<int64_t>& dimension_values, int64_t count,
                     std::vector<double>& values) const override {
        cut();
        leaf_->compute_run(dimension_values, count, values);
    }
    void collect_input_files(std::vector<BinaryFile*>& files) const override { leaf_->collect_input_files(files); }

private:
    void cut() const {
        if (!cut_) {
            std::filesystem::resize_file(data_file_, static_cast<uintmax_t>(cut_bytes_));
            cut_ = true;
        }
    }
    std::shared_ptr<ExpressionNode> leaf_;
    std::string data_file_;
    int64_t cut_bytes_;
    mutable bool cut_ = false;
};

// A read that fails inside a block leaves its failure in the stream; the block's records, computed
// again one by one, read afresh, and the first past the cut reports the read's own failure. Rows
// within the read window and rows longer than it.
TEST(AggregationBlock, AReadFailureInsideABlockIsTheFirstFailingRecordsOwn) {
    for (const int64_t columns : {int64_t{64}, int64_t{40'000}}) {
        SCOPED_TRACE(columns);
        TempDir dir;
        const BinaryMetadata metadata = plain_metadata({{"p", 2}, {"a", 4}, {"b", columns}}, {"x"});
        std::vector<double> values;
        for (int64_t p = 1; p <= 2; ++p) {
            for (int64_t a = 1; a <= 4; ++a) {
                for (int64_t b = 1; b <= columns; ++b) {
                    values.push_back(static_cast<double>(p * 1000 + a * b));
                }
            }
        }
        const std::string base = make_file(dir.file("s"), metadata, values);
        // Cut within the last row, at p = 2, a = 4, b = 3/4 of the columns.
        const int64_t first_missing = columns * 3 / 4;
        const auto operand = std::make_shared<CutFile>(base, (7 * columns + first_missing - 1) * 8);
        const Expression sum = Expression(operand).aggregate("a", Op::SUM);
        EXPECT_EQ(error_message([&] { sum.save(dir.file("out")); }),
                  "Failed to read record from data file: " + base + ".cvn");
        // The row before the failing one was written whole.
        const std::vector<double> written = record_values(dir.file("out"));
        ASSERT_EQ(written.size(), static_cast<size_t>(2 * columns));
        for (int64_t b = 1; b <= columns; ++b) {
            ASSERT_EQ(written[static_cast<size_t>(b - 1)], static_cast<double>(4000 + 10 * b)) << "b=" << b;
        }
    }
}

// G(x, y) + F(a, y, x).aggregate("a", SUM) asks the fold down its columns. Once the fold has
// computed as many records as its result holds, it computes the result once more in its own
// order, aside, and reads each record asked from there: about two records computed per record of
// the result, where a block per record asked would compute 64 or 7 each. The bytes are those of
// the same data folded over its last dimension, and a failing operand record fails the save as it
// would alone.
TEST(AggregationBlock, AFoldAskedAcrossItsOrderComputesEachRecordAboutTwice) {
    constexpr int64_t as = 3;
    constexpr int64_t ys = 5;
    constexpr int64_t xs = 64;
    constexpr int64_t records = ys * xs;
    TempDir dir;
    std::vector<double> first;
    std::vector<double> last;
    std::vector<double> parent;
    const auto value = [](int64_t a, int64_t y, int64_t x) { return static_cast<double>(a * y + x) / 7.0; };
    for (int64_t a = 1; a <= as; ++a) {
        for (int64_t y = 1; y <= ys; ++y) {
            for (int64_t x = 1; x <= xs; ++x) {
                first.push_back(value(a, y, x));
            }
        }
    }
    for (int64_t y = 1; y <= ys; ++y) {
        for (int64_t x = 1; x <= xs; ++x) {
            for (int64_t a = 1; a <= as; ++a) {
                last.push_back(value(a, y, x));
            }
        }
    }
    for (int64_t x = 1; x <= xs; ++x) {
        for (int64_t y = 1; y <= ys; ++y) {
            parent.push_back(static_cast<double>(x - y));
        }
    }
    const Expression g{BinaryFile(make_file(dir.file("g"), plain_metadata({{"x", xs}, {"y", ys}}, {"v"}), parent))};
    const Expression f_first{
        BinaryFile(make_file(dir.file("f_first"), plain_metadata({{"a", as}, {"y", ys}, {"x", xs}}, {"v"}), first))};
    const Expression f_last{
        BinaryFile(make_file(dir.file("f_last"), plain_metadata({{"y", ys}, {"x", xs}, {"a", as}}, {"v"}), last))};
    (g + f_last.aggregate("a", Op::SUM)).save(dir.file("along_last"));
    const std::vector<double> expected = record_values(dir.file("along_last"));

    struct Case {
        int64_t block_cap;
        size_t kept_values;
    };
    for (const Case c : {Case{64, 32}, Case{7, 100}, Case{64, 319}, Case{0, 32}}) {
        SCOPED_TRACE(testing::Message() << "block " << c.block_cap << ", kept " << c.kept_values);
        const BlockCap block_cap(c.block_cap);
        const KeptCap kept_cap(c.kept_values);
        const Expression across = g + f_first.aggregate("a", Op::SUM);
        const int64_t before = AggregationBlock::records_finished();
        across.save(dir.file("across"));
        EXPECT_LE(AggregationBlock::records_finished() - before, 2 * records + c.block_cap);
        // The scratch file is gone with the save.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find("scratch"), std::string::npos) << entry.path();
        }
        const std::vector<double> saved = record_values(dir.file("across"));
        ASSERT_EQ(saved.size(), expected.size());
        for (size_t i = 0; i < saved.size(); ++i) {
            ASSERT_EQ(bits(saved[i]), bits(expected[i])) << i;
        }

        // Operand records that fail: the first record asked whose fold meets one reports it.
        const auto failing = std::make_shared<FunctionNode>(
            plain_metadata({{"a", as}, {"y", ys}, {"x", xs}}, {"v"}), [&](const std::vector<int64_t>& at) {
                if ((at[1] == 2 && at[2] == 40) || (at[1] == 4 && at[2] == 30 && at[0] == 3)) {
                    throw std::runtime_error("no value at y=" + std::to_string(at[1]) + ", x=" + std::to_string(at[2]));
                }
                return std::vector<double>{value(at[0], at[1], at[2])};
            });
        EXPECT_EQ(error_message([&] { (g + Expression(failing).aggregate("a", Op::SUM)).save(dir.file("failed")); }),
                  "no value at y=4, x=30");
    }
}

// The dimensions of `metadata` in the order `order` gives (new position -> old), parents renumbered.
BinaryMetadata reordered(const BinaryMetadata& metadata, const std::vector<size_t>& order) {
    BinaryMetadata moved = metadata;
    std::vector<int64_t> new_position(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        new_position[order[i]] = static_cast<int64_t>(i);
    }
    for (size_t i = 0; i < order.size(); ++i) {
        moved.dimensions[i] = metadata.dimensions[order[i]];
        if (auto& time = moved.dimensions[i].time_properties; time && time->parent_dimension_index >= 0) {
            time->parent_dimension_index = new_position[static_cast<size_t>(time->parent_dimension_index)];
        }
    }
    return moved;
}

// A fold asked for by a parent that walks another order, its own dimensions shuffled and one more
// at any place (every fold record asked again at each of its positions): bit for bit what the
// fold gives computed record by record in its own order, with blocks and kept records of any
// size, so that the records kept run out anywhere; and never more than about two records computed
// per record of the fold's result.
TEST(AggregationBlock, FoldsAskedInAnyOrderAgreeWithTheirOwnOrder) {
    const int cases = random_case_count(60);
    std::mt19937_64 random(60);
    const auto pick = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    const Op operations[] = {Op::SUM, Op::MEAN, Op::MIN, Op::MAX, Op::PERCENTILE};
    const int64_t block_caps[] = {0, 1, 2, 3, 5, 8, 13, 40};
    int shuffled = 0;
    for (int n = 0; n < cases; ++n) {
        TempDir dir;
        const Shape shape = draw_shape(random);
        std::vector<std::string> labels;
        for (int64_t l = pick(1, 2); l > 0; --l) {
            labels.push_back(numbered("l", l));
        }
        const BinaryMetadata metadata = read_back(shape.axes, shape.initial, labels);
        const size_t k = static_cast<size_t>(pick(0, static_cast<int64_t>(shape.axes.size()) - 1));
        const Op operation = operations[pick(0, 4)];
        const std::optional<double> parameter =
            operation == Op::PERCENTILE ? std::optional<double>(0.25 * static_cast<double>(pick(0, 4))) : std::nullopt;
        const int64_t block_cap = block_caps[pick(0, 7)];
        const auto kept = static_cast<size_t>(pick(1, 64)) * labels.size();
        const Expression f{BinaryFile(make_file(dir.file("f"), metadata,
                                                draw_values(random, records_of(metadata).size() * labels.size())))};
        std::optional<Expression> fold;
        try {
            fold = f.aggregate(shape.axes[k].name, operation, parameter);
        } catch (const std::runtime_error&) {
            continue;  // a result the calendar refuses
        }
        const BinaryMetadata& result = fold->metadata();
        SCOPED_TRACE(testing::Message() << "case " << n << ": fold " << shape.axes[k].name << " of "
                                        << metadata.to_toml() << " block " << block_cap << " kept " << kept);

        // The parent's own file: the fold's dimensions shuffled, and "z" somewhere.
        BinaryMetadata extended = result;
        Dimension z;
        z.name = "z";
        z.size = pick(1, 3);
        extended.dimensions.push_back(z);
        std::vector<size_t> order(extended.dimensions.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::optional<Expression> parent;
        std::string g_path;
        for (int attempt = 0; attempt < 8 && !parent; ++attempt) {
            std::shuffle(order.begin(), order.end(), random);
            try {
                const BinaryMetadata g_metadata = reordered(extended, order);
                g_path = make_file(dir.file(numbered("g", attempt)), g_metadata,
                                   draw_values(random, records_of(g_metadata).size() * labels.size()));
                parent = Expression(BinaryFile(g_path)) + *fold;
            } catch (const std::exception&) {
                // Time dimensions that no longer nest: another order.
            }
        }
        if (!parent) {
            continue;
        }
        ++shuffled;

        // The fold alone, record by record in its own order.
        {
            const BlockCap alone(1);
            f.aggregate(shape.axes[k].name, operation, parameter).save(dir.file("own"));
        }
        std::map<Coordinates, std::vector<double>> own;
        {
            BinaryFile saved = BinaryFile::open_file(dir.file("own"), 'r');
            for (const Coordinates& record : records_of(result)) {
                DimensionValues at;
                for (size_t i = 0; i < record.size(); ++i) {
                    at[result.dimensions[i].name] = record[i];
                }
                own[record] = saved.read(at, true);
            }
        }

        std::optional<Expression> asked;
        {
            const BlockCap capped(block_cap);
            const KeptCap kept_cap(kept);
            asked = Expression(BinaryFile(g_path)) + f.aggregate(shape.axes[k].name, operation, parameter);
        }
        const int64_t before = AggregationBlock::records_finished();
        asked->save(dir.file("asked"));
        const int64_t computed = AggregationBlock::records_finished() - before;
        int64_t grid = 1;
        for (const auto& dimension : result.dimensions) {
            grid *= dimension.size;
        }
        EXPECT_LE(computed, 3 * grid);

        BinaryFile saved = BinaryFile::open_file(dir.file("asked"), 'r');
        BinaryFile g_file = BinaryFile::open_file(g_path, 'r');
        const BinaryMetadata& parent_metadata = asked->metadata();
        for (const Coordinates& record : records_of(parent_metadata)) {
            DimensionValues at;
            for (size_t i = 0; i < record.size(); ++i) {
                at[parent_metadata.dimensions[i].name] = record[i];
            }
            Coordinates in_fold;
            for (const auto& dimension : result.dimensions) {
                in_fold.push_back(at.at(dimension.name));
            }
            const std::vector<double> got = saved.read(at, true);
            const std::vector<double> g_values = g_file.read(at, true);
            const std::vector<double>& fold_values = own.at(in_fold);
            for (size_t l = 0; l < labels.size(); ++l) {
                const double want = g_values[l] + fold_values[l];
                ASSERT_TRUE((std::isnan(got[l]) && std::isnan(want)) || bits(got[l]) == bits(want))
                    << "label " << l << ": " << got[l] << " vs " << want;
            }
        }
    }
    EXPECT_GT(shuffled, cases / 2);
}

// Folding the first dimension reads the operand's data file about once, as folding the last
// does, where reading it down its columns would read it once per result record.
TEST(AggregationBlock, EveryFoldReadsTheOperandAboutOnce) {
    if (!process_reads()) {
        GTEST_SKIP() << "no /proc/self/io";
    }
    TempDir dir;
    struct Case {
        const char* name;
        BinaryMetadata metadata;
        std::vector<const char*> dimensions;
    };
    const Case cases[] = {
        {"rows", plain_metadata({{"a", 64}, {"b", 1024}}, {"x"}), {"a", "b"}},
        {"middle", plain_metadata({{"a", 4}, {"m", 16}, {"b", 1024}}, {"x"}), {"a", "m", "b"}},
        {"hours of years", read_back({{"year", 8, "yearly"}, {"hour", 8784, "hourly"}}, "2020-01-01T00:00:00"),
         {"year", "hour"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every slot of the grid written at once: the slots no record uses are never read.
        BinaryFile::open_file(dir.file(c.name), 'w', c.metadata).close();
        const auto file_bytes = static_cast<int64_t>(std::filesystem::file_size(dir.file(c.name) + ".cvn"));
        std::vector<double> values(static_cast<size_t>(file_bytes) / sizeof(double));
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<double>(i % 101);
        }
        std::ofstream(dir.file(c.name) + ".cvn", std::ios::binary)
            .write(reinterpret_cast<const char*>(values.data()), file_bytes);
        const Expression file{BinaryFile(dir.file(c.name))};
        for (const Expression& operand : {file, 2.0 * file}) {
            for (const char* dimension : c.dimensions) {
                SCOPED_TRACE(dimension);
                const Expression fold = operand.aggregate(dimension, Op::MEAN);
                const int64_t before = process_reads()->bytes;
                fold.save(dir.file("out"));
                EXPECT_LE(process_reads()->bytes - before, 2 * file_bytes);
            }
        }
    }
}

}  // namespace
}  // namespace corvane::test
