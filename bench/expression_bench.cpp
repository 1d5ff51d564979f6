// Saving an expression over binary data files, beside a plain baseline that reads the same files
// with fread, computes the same values and writes them with fwrite.
//
// The inputs: three files of 10,000 x 100 records of 10 labels (10^7 doubles, 80 MB each).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/binary_file.h"
#include "corvane/expression.h"

namespace {

constexpr int64_t stages = 10'000;
constexpr int64_t blocks = 100;
constexpr size_t labels = 10;

const std::filesystem::path& directory() {
    static const std::filesystem::path path = [] {
        auto created = std::filesystem::temp_directory_path() / ("corvane_expression_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(created);
        return created;
    }();
    return path;
}

std::string base_path(const std::string& name) {
    return (directory() / name).string();
}

corvane::BinaryMetadata metadata(int64_t stage_count) {
    corvane::BinaryMetadata result;
    result.add_dimension("stage", stage_count);
    result.add_dimension("block", blocks);
    for (size_t i = 0; i < labels; ++i) {
        result.labels.push_back(fmt::format("label{}", i));
    }
    // Assigned from strings: GCC 12 misreads an inlined assignment from a literal here (-Wrestrict).
    result.unit = std::string("MW");
    result.version = std::string("1");
    return result;
}

// A file of `stage_count` x 100 records whose values are varied, some missing, some zero.
std::string make_input(const std::string& name, int64_t stage_count, int seed) {
    const std::string path = base_path(name);
    corvane::BinaryFile::open_file(path, 'w', metadata(stage_count)).close();
    FILE* file = std::fopen((path + ".cvn").c_str(), "wb");
    std::vector<double> record(labels);
    for (int64_t n = 0; n < stage_count * blocks; ++n) {
        for (size_t label = 0; label < labels; ++label) {
            const auto k = static_cast<double>(n * static_cast<int64_t>(labels) + static_cast<int64_t>(label) + seed);
            record[label] = (n + seed) % 89 == 0 ? std::nan("") : std::sin(k) * (seed + 1) + (seed == 2 ? 1.5 : 0.0);
        }
        std::fwrite(record.data(), sizeof(double), labels, file);
    }
    std::fclose(file);
    return path;
}

struct Inputs {
    std::string a, b, c;
};

const Inputs& inputs() {
    static const Inputs files{make_input("a", stages, 0), make_input("b", stages, 1), make_input("c", stages, 2)};
    return files;
}

void BM_ExpressionSave(benchmark::State& state) {
    const Inputs& files = inputs();
    const corvane::Expression a{corvane::BinaryFile(files.a)};
    const corvane::Expression b{corvane::BinaryFile(files.b)};
    const corvane::Expression c{corvane::BinaryFile(files.c)};
    const corvane::Expression expression = (a + 2.0 * b) / c;
    const std::string output = base_path("expression_out");
    for (auto _ : state) {
        expression.save(output);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
}

// Record by record, as a plain program would: three freads, the arithmetic, one fwrite.
void plain_loop(const Inputs& files, const std::string& output) {
    FILE* a = std::fopen((files.a + ".cvn").c_str(), "rb");
    FILE* b = std::fopen((files.b + ".cvn").c_str(), "rb");
    FILE* c = std::fopen((files.c + ".cvn").c_str(), "rb");
    FILE* out = std::fopen((output + ".cvn").c_str(), "wb");
    std::vector<double> ra(labels), rb(labels), rc(labels), result(labels);
    for (int64_t n = 0; n < stages * blocks; ++n) {
        if (std::fread(ra.data(), sizeof(double), labels, a) != labels ||
            std::fread(rb.data(), sizeof(double), labels, b) != labels ||
            std::fread(rc.data(), sizeof(double), labels, c) != labels) {
            throw std::runtime_error("short read");
        }
        for (size_t i = 0; i < labels; ++i) {
            result[i] = (ra[i] + 2.0 * rb[i]) / rc[i];
        }
        std::fwrite(result.data(), sizeof(double), labels, out);
    }
    std::fclose(a);
    std::fclose(b);
    std::fclose(c);
    if (std::fclose(out) != 0) {
        throw std::runtime_error("write failed");
    }
}

void BM_PlainBaseline(benchmark::State& state) {
    const Inputs& files = inputs();
    const std::string output = base_path("baseline_out");
    for (auto _ : state) {
        plain_loop(files, output);
    }
    state.SetItemsProcessed(state.iterations() * stages * blocks);
    // Both must write the same bytes; checked once, outside the timing.
    const corvane::Expression expression = (corvane::Expression{corvane::BinaryFile(files.a)} +
                                            2.0 * corvane::Expression{corvane::BinaryFile(files.b)}) /
                                           corvane::Expression{corvane::BinaryFile(files.c)};
    expression.save(base_path("check_out"));
    const auto size = std::filesystem::file_size(output + ".cvn");
    if (size != std::filesystem::file_size(base_path("check_out") + ".cvn")) {
        state.SkipWithError("the expression and the baseline differ in size");
        return;
    }
    FILE* left = std::fopen((output + ".cvn").c_str(), "rb");
    FILE* right = std::fopen((base_path("check_out") + ".cvn").c_str(), "rb");
    std::vector<char> x(1 << 20), y(1 << 20);
    bool same = true;
    for (size_t read; (read = std::fread(x.data(), 1, x.size(), left)) > 0;) {
        same = same && std::fread(y.data(), 1, read, right) == read && std::memcmp(x.data(), y.data(), read) == 0;
    }
    std::fclose(left);
    std::fclose(right);
    if (!same) {
        state.SkipWithError("the expression and the baseline wrote different values");
    }
}

// e = a, then `range(0)` times e = e + e: a chain of shared nodes, whose cost must grow linearly.
void BM_DoublingChain(benchmark::State& state) {
    static const std::string small = make_input("small", 10, 0);
    corvane::Expression e{corvane::BinaryFile(small)};
    for (int64_t i = 0; i < state.range(0); ++i) {
        e = e + e;
    }
    const std::string output = base_path("chain_out");
    for (auto _ : state) {
        e.save(output);
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ExpressionSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoublingChain)->Arg(10)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory());
    return 0;
}
