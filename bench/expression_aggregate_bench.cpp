// Aggregation over a dimension, beside a plain baseline that reads the same doubles with fread,
// folds them and writes the result with fwrite.
//
// The operand: 1,000,000 records of 10 labels (10^7 doubles, 80 MB), dimensions stage, scenario
// (10) and block, with the block dimension of size 10, 100 or 1,000 and as many stages as keep
// the total. NaN-free, so the baseline needs no NaN test to give the same sums.
//
//   build-rel/bench/expression_aggregate_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory());
    return 0;
}
