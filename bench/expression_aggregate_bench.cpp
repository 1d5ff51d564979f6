// Aggregation over a dimension, beside a plain baseline that reads the same doubles with fread,
// folds them and writes the result with fwrite.
//
// The operand: 1,000,000 records of 10 labels (10^7 doubles, 80 MB), dimensions stage, scenario
// (10) and block, with the block dimension of size 10, 100 or 1,000 and as many stages as keep
// the total. NaN-free, so the baseline needs no NaN test to give the same sums.
//
// Then the first dimension folded against the last, on operands of one label: 100 rows of B
// doubles (B 20,000 and 40,000, a file or an expression over it), 200 scenarios of 8,760 hours,
// and 20 or 40 years of hours in the calendar. Folding the first dimension reads the operand down
// its columns; it should cost about what folding the last does, and grow with the file.
//
// Last, a fold asked for in another order than its own: G(x, y) + F(a, y, x).aggregate("a") walks
// (x, y), so it asks the fold down its columns, a record at a time. Beside it the same values laid
// out as F(y, x, a), folded over the last dimension and asked in the same order; both save the
// same bytes. Operands of one label with a = 4: 16,384 to 131,072 values of x under 40 of y, and
// 1,048,576 under 4. The shapes from X = 65,536 on outgrow the records a fold keeps; the first
// layout should cost at most about twice the last, whatever X.
//
//   build-rel/bench/expression_aggregate_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/binary_file.h"
#include "corvane/expression.h"
#include "corvane/expression_aggregation.h"

namespace {

constexpr int64_t total_records = 1'000'000;
constexpr int64_t scenarios = 10;
constexpr size_t labels = 10;

const std::filesystem::path& directory() {
    static const std::filesystem::path path = [] {
        std::string name = "corvane_aggregate_bench_";
        name += std::to_string(::getpid());
        auto created = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(created);
        return created;
    }();
    return path;
}

std::string base_path(const std::string& name) {
    return (directory() / name).string();
}

int64_t stages_for(int64_t blocks) {
    return total_records / scenarios / blocks;
}

// The operand file for a block size, written once: its metadata through the library, its doubles
// straight into the data file in row-major order.
std::string operand(int64_t blocks) {
    static std::map<int64_t, std::string> made;
    if (auto found = made.find(blocks); found != made.end()) {
        return found->second;
    }
    corvane::BinaryMetadata metadata;
    metadata.add_dimension("stage", stages_for(blocks));
    metadata.add_dimension("scenario", scenarios);
    metadata.add_dimension("block", blocks);
    for (size_t i = 0; i < labels; ++i) {
        // Appended rather than concatenated: GCC 12 warns falsely about `"..." + std::string`.
        std::string label = "agent";
        label += std::to_string(i);
        metadata.labels.push_back(std::move(label));
    }
    metadata.unit = std::string("MW");
    metadata.version = std::string("1");
    std::string name = "operand_";
    name += std::to_string(blocks);
    const std::string path = base_path(name);
    corvane::BinaryFile::open_file(path, 'w', metadata).close();
    std::vector<double> values(static_cast<size_t>(total_records) * labels);
    for (size_t n = 0; n < values.size(); ++n) {
        values[n] = 1.0 + std::fmod(static_cast<double>(n) * 0.618, 97.0);
    }
    FILE* file = std::fopen((path + ".cvn").c_str(), "r+b");
    if (file == nullptr || std::fwrite(values.data(), sizeof(double), values.size(), file) != values.size()) {
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(file);
    made.emplace(blocks, path);
    return path;
}

void set_counters(benchmark::State& state) {
    state.counters["ns_per_double"] = benchmark::Counter(
        static_cast<double>(total_records * labels), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    std::string label = "block ";
    label += std::to_string(state.range(0));
    state.SetLabel(label);
}

// Reads the operand stage by stage and scenario by scenario, folds the blocks and writes one
// record per (stage, scenario); with `divide`, writes each value divided by its block sum instead.
void plain_loop(int64_t blocks, bool divide, const std::string& output) {
    FILE* in = std::fopen((operand(blocks) + ".cvn").c_str(), "rb");
    FILE* out = std::fopen((output + ".cvn").c_str(), "wb");
    if (in == nullptr || out == nullptr) {
        throw std::runtime_error("cannot open the baseline's files");
    }
    std::vector<double> block(static_cast<size_t>(blocks) * labels);
    std::vector<double> sums(labels);
    for (int64_t cell = 0; cell < stages_for(blocks) * scenarios; ++cell) {
        if (std::fread(block.data(), sizeof(double), block.size(), in) != block.size()) {
            throw std::runtime_error("short read");
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int64_t b = 0; b < blocks; ++b) {
            for (size_t l = 0; l < labels; ++l) {
                sums[l] += block[static_cast<size_t>(b) * labels + l];
            }
        }
        if (divide) {
            for (int64_t b = 0; b < blocks; ++b) {
                for (size_t l = 0; l < labels; ++l) {
                    block[static_cast<size_t>(b) * labels + l] /= sums[l];
                }
            }
            std::fwrite(block.data(), sizeof(double), block.size(), out);
        } else {
            std::fwrite(sums.data(), sizeof(double), sums.size(), out);
        }
    }
    std::fclose(in);
    std::fclose(out);
}

void BM_PlainSum(benchmark::State& state) {
    const int64_t blocks = state.range(0);
    operand(blocks);
    for (auto _ : state) {
        plain_loop(blocks, false, base_path("plain_sum"));
    }
    set_counters(state);
}

void BM_AggregateSum(benchmark::State& state) {
    const int64_t blocks = state.range(0);
    const corvane::Expression e{corvane::BinaryFile(operand(blocks))};
    const corvane::Expression sum = e.aggregate("block", corvane::AggregationOperation::SUM);
    for (auto _ : state) {
        sum.save(base_path("aggregate_sum"));
    }
    set_counters(state);
}

void BM_PlainShare(benchmark::State& state) {
    const int64_t blocks = state.range(0);
    operand(blocks);
    for (auto _ : state) {
        plain_loop(blocks, true, base_path("plain_share"));
    }
    set_counters(state);
}

// Each value over its block's sum: the parent asks for every sum once per block position.
void BM_AggregateShare(benchmark::State& state) {
    const int64_t blocks = state.range(0);
    const corvane::Expression e{corvane::BinaryFile(operand(blocks))};
    const corvane::Expression share = e / e.aggregate("block", corvane::AggregationOperation::SUM);
    for (auto _ : state) {
        share.save(base_path("aggregate_share"));
    }
    set_counters(state);
}

BENCHMARK(BM_PlainSum)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AggregateSum)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainShare)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AggregateShare)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

double sample(double n) {
    return 1.0 + std::fmod(n * 0.618, 97.0);
}

// One-label operands for folds of the first against the last dimension, written once: metadata
// through the library, every slot of the data file straight, so the slots the calendar skips hold
// values that no record reads. Slot n holds `value(n)`.
std::string one_label_operand(const std::string& name, const corvane::BinaryMetadata& metadata,
                              const std::function<double(size_t)>& value = [](size_t n) {
                                  return sample(static_cast<double>(n));
                              }) {
    static std::map<std::string, std::string> made;
    if (auto found = made.find(name); found != made.end()) {
        return found->second;
    }
    const std::string path = base_path(name);
    corvane::BinaryFile::open_file(path, 'w', metadata).close();
    std::vector<double> values(std::filesystem::file_size(path + ".cvn") / sizeof(double));
    for (size_t n = 0; n < values.size(); ++n) {
        values[n] = value(n);
    }
    FILE* file = std::fopen((path + ".cvn").c_str(), "r+b");
    if (file == nullptr || std::fwrite(values.data(), sizeof(double), values.size(), file) != values.size()) {
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(file);
    made.emplace(name, path);
    return path;
}

corvane::BinaryMetadata one_label_metadata() {
    corvane::BinaryMetadata metadata;
    metadata.labels = {"value"};
    metadata.unit = std::string("MW");
    metadata.version = std::string("1");
    return metadata;
}

// 100 rows (a) of B values (b).
std::string rows_operand(int64_t b) {
    corvane::BinaryMetadata metadata = one_label_metadata();
    metadata.add_dimension("a", 100);
    metadata.add_dimension("b", b);
    return one_label_operand("rows_" + std::to_string(b), metadata);
}

// 200 scenarios of the 8,760 hours of 2023.
std::string scenario_hours_operand() {
    corvane::BinaryMetadata metadata = one_label_metadata();
    metadata.add_dimension("scenario", 200);
    metadata.add_time_dimension("hour", 8760, "hourly");
    metadata.initial_datetime = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
    return one_label_operand("scenario_hours", metadata);
}

// `years` years of hours from 2001, each as long as the calendar makes it.
std::string year_hours_operand(int64_t years) {
    corvane::BinaryMetadata metadata = one_label_metadata();
    metadata.add_time_dimension("year", years, "yearly");
    metadata.add_time_dimension("hour", 8784, "hourly");
    metadata.initial_datetime = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
    return one_label_operand("year_hours_" + std::to_string(years), metadata);
}

// Saves the mean over `dimension`; bytes processed are those of the data file at `path`.
void fold(benchmark::State& state, const corvane::Expression& operand, const std::string& dimension,
          const std::string& path) {
    const corvane::Expression mean = operand.aggregate(dimension, corvane::AggregationOperation::MEAN);
    for (auto _ : state) {
        mean.save(base_path("fold"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path + ".cvn")));
}

void BM_FoldRows(benchmark::State& state) {
    const std::string path = rows_operand(state.range(1));
    fold(state, corvane::Expression{corvane::BinaryFile(path)}, state.range(0) == 0 ? "a" : "b", path);
    state.SetLabel(std::string(state.range(0) == 0 ? "first" : "last") + ", B " + std::to_string(state.range(1)));
}

void BM_FoldRowsOfAnExpression(benchmark::State& state) {
    const std::string path = rows_operand(state.range(1));
    const corvane::Expression e{corvane::BinaryFile(path)};
    fold(state, 2.0 * e + 1.0, state.range(0) == 0 ? "a" : "b", path);
    state.SetLabel(std::string(state.range(0) == 0 ? "first" : "last") + ", B " + std::to_string(state.range(1)));
}

void BM_FoldScenarioHours(benchmark::State& state) {
    const std::string path = scenario_hours_operand();
    fold(state, corvane::Expression{corvane::BinaryFile(path)}, state.range(0) == 0 ? "scenario" : "hour", path);
    state.SetLabel(state.range(0) == 0 ? "first (scenario)" : "last (hour)");
}

void BM_FoldYearHours(benchmark::State& state) {
    const std::string path = year_hours_operand(state.range(1));
    fold(state, corvane::Expression{corvane::BinaryFile(path)}, state.range(0) == 0 ? "year" : "hour", path);
    state.SetLabel(std::string(state.range(0) == 0 ? "first (year)" : "last (hour)") + ", " +
                   std::to_string(state.range(1)) + " years");
}

BENCHMARK(BM_FoldRows)->ArgsProduct({{0, 1}, {20'000, 40'000}})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FoldRowsOfAnExpression)
    ->ArgsProduct({{0, 1}, {20'000, 40'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_FoldScenarioHours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FoldYearHours)->ArgsProduct({{0, 1}, {20, 40}})->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int64_t across_folded = 4;

std::string shape_name(const char* prefix, int64_t x, int64_t y) {
    std::string name = prefix;
    name += std::to_string(x);
    name += "_";
    name += std::to_string(y);
    return name;
}

// F over (a, y, x) with `first`, else over (y, x, a): the value at (a, y, x) is the same in both.
std::string across_operand(bool first, int64_t x_size, int64_t y_size) {
    corvane::BinaryMetadata metadata = one_label_metadata();
    if (first) {
        metadata.add_dimension("a", across_folded);
    }
    metadata.add_dimension("y", y_size);
    metadata.add_dimension("x", x_size);
    if (!first) {
        metadata.add_dimension("a", across_folded);
    }
    const auto plane = static_cast<size_t>(x_size * y_size);
    return one_label_operand(shape_name(first ? "across_first_" : "across_last_", x_size, y_size), metadata,
                             [=](size_t n) {
                                 // The slot's (y, x) position and a, whichever layout.
                                 const size_t yx = first ? n % plane : n / across_folded;
                                 const size_t a = first ? n / plane : n % across_folded;
                                 return sample(static_cast<double>(yx * across_folded + a));
                             });
}

// G over (x, y), the parent's order.
std::string across_parent(int64_t x_size, int64_t y_size) {
    corvane::BinaryMetadata metadata = one_label_metadata();
    metadata.add_dimension("x", x_size);
    metadata.add_dimension("y", y_size);
    return one_label_operand(shape_name("across_parent_", x_size, y_size), metadata);
}

std::vector<char> data_bytes(const std::string& base) {
    std::vector<char> bytes(std::filesystem::file_size(base + ".cvn"));
    FILE* file = std::fopen((base + ".cvn").c_str(), "rb");
    if (file == nullptr || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        throw std::runtime_error("cannot read " + base);
    }
    std::fclose(file);
    return bytes;
}

// Arguments: 0 for the layout (a, y, x), 1 for (y, x, a); X; Y. The second layout's run also
// checks that both saved the same bytes.
void BM_FoldAskedAcross(benchmark::State& state) {
    const bool first = state.range(0) == 0;
    const int64_t x_size = state.range(1);
    const int64_t y_size = state.range(2);
    const corvane::Expression g{corvane::BinaryFile(across_parent(x_size, y_size))};
    const std::string path = across_operand(first, x_size, y_size);
    const corvane::Expression f{corvane::BinaryFile(path)};
    const corvane::Expression sum = g + f.aggregate("a", corvane::AggregationOperation::SUM);
    const std::string first_output = base_path(shape_name("across_sum_first_", x_size, y_size));
    const std::string last_output = base_path(shape_name("across_sum_last_", x_size, y_size));
    for (auto _ : state) {
        sum.save(first ? first_output : last_output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path + ".cvn")));
    state.SetLabel(std::string(first ? "first (a, y, x)" : "last (y, x, a)") + ", X " + std::to_string(x_size) +
                   ", Y " + std::to_string(y_size));
    if (!first && std::filesystem::exists(first_output + ".cvn") && data_bytes(first_output) != data_bytes(last_output)) {
        state.SkipWithError("the two layouts saved different bytes");
    }
}

BENCHMARK(BM_FoldAskedAcross)
    ->ArgsProduct({{0, 1}, {16'384, 65'536, 131'072}, {40}})
    ->Args({0, 1'048'576, 4})
    ->Args({1, 1'048'576, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory());
    return 0;
}
