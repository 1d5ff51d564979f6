// Saving an expression over binary data files, beside two baselines over the same files: a plain
// loop that reads them with fread, computes the same values and writes them with fwrite, and
// numpy on memory maps of them (run by python3 in a child process; its figure is skipped when
// python3 or numpy is missing).
//
// The inputs: three files of 10^7 doubles (80 MB) each, as 10,000 x 100 records of 10 labels or
// 100,000 x 100 records of 1 label; the argument is the label count. BM_SavePeakMemory saves in a
// child process and reports its peak resident memory for 10^6 and 10^8 doubles per file.
//
//   build-rel/bench/expression_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/binary_file.h"
#include "corvane/expression.h"

namespace {

constexpr int64_t blocks = 100;
constexpr int64_t doubles_per_file = 10'000'000;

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

corvane::BinaryMetadata metadata(int64_t stage_count, size_t labels) {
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
std::string make_input(const std::string& name, int64_t stage_count, size_t labels, int seed) {
    const std::string path = base_path(name);
    corvane::BinaryFile::open_file(path, 'w', metadata(stage_count, labels)).close();
    FILE* file = std::fopen((path + ".cvn").c_str(), "wb");
    std::vector<double> chunk;
    const auto label_count = static_cast<int64_t>(labels);
    for (int64_t n = 0; n < stage_count * blocks; ++n) {
        for (int64_t label = 0; label < label_count; ++label) {
            const auto k = static_cast<double>(n * label_count + label + seed);
            chunk.push_back((n + seed) % 89 == 0 ? std::nan("") : std::sin(k) * (seed + 1) + (seed == 2 ? 1.5 : 0.0));
        }
        if (chunk.size() >= 1 << 16) {
            std::fwrite(chunk.data(), sizeof(double), chunk.size(), file);
            chunk.clear();
        }
    }
    std::fwrite(chunk.data(), sizeof(double), chunk.size(), file);
    if (std::fclose(file) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

struct Inputs {
    std::string a, b, c;
    int64_t stages;
    size_t labels;
};

// The three inputs of 10^7 doubles for a label count, made once.
const Inputs& inputs(size_t labels) {
    static std::map<size_t, Inputs> made;
    if (const auto found = made.find(labels); found != made.end()) {
        return found->second;
    }
    const int64_t stages = doubles_per_file / blocks / static_cast<int64_t>(labels);
    const std::string suffix = std::to_string(labels);
    return made[labels] = Inputs{make_input("a" + suffix, stages, labels, 0), make_input("b" + suffix, stages, labels, 1),
                                 make_input("c" + suffix, stages, labels, 2), stages, labels};
}

corvane::Expression expression_over(const Inputs& files) {
    const corvane::Expression a{corvane::BinaryFile(files.a)};
    const corvane::Expression b{corvane::BinaryFile(files.b)};
    const corvane::Expression c{corvane::BinaryFile(files.c)};
    return (a + 2.0 * b) / c;
}

bool same_bytes(const std::string& left_path, const std::string& right_path) {
    if (std::filesystem::file_size(left_path) != std::filesystem::file_size(right_path)) {
        return false;
    }
    FILE* left = std::fopen(left_path.c_str(), "rb");
    FILE* right = std::fopen(right_path.c_str(), "rb");
    std::vector<char> x(1 << 20), y(1 << 20);
    bool same = left != nullptr && right != nullptr;
    for (size_t read; same && (read = std::fread(x.data(), 1, x.size(), left)) > 0;) {
        same = std::fread(y.data(), 1, read, right) == read && std::memcmp(x.data(), y.data(), read) == 0;
    }
    if (left != nullptr) {
        std::fclose(left);
    }
    if (right != nullptr) {
        std::fclose(right);
    }
    return same;
}

// The expression's output for a label count, saved once outside any timing, for the baselines to
// be checked against.
const std::string& checked_output(const Inputs& files) {
    static std::map<size_t, std::string> saved;
    if (const auto found = saved.find(files.labels); found != saved.end()) {
        return found->second;
    }
    const std::string path = base_path("check_out" + std::to_string(files.labels));
    expression_over(files).save(path);
    return saved[files.labels] = path + ".cvn";
}

void set_counters(benchmark::State& state, const Inputs& files) {
    state.SetItemsProcessed(state.iterations() * doubles_per_file);
    state.SetLabel(fmt::format("{} label{}", files.labels, files.labels == 1 ? "" : "s"));
}

void BM_ExpressionSave(benchmark::State& state) {
    const Inputs& files = inputs(static_cast<size_t>(state.range(0)));
    const corvane::Expression expression = expression_over(files);
    const std::string output = base_path("expression_out");
    for (auto _ : state) {
        expression.save(output);
    }
    set_counters(state, files);
}

// Record by record, as a plain program would: three freads, the arithmetic, one fwrite.
void plain_loop(const Inputs& files, const std::string& output) {
    FILE* a = std::fopen((files.a + ".cvn").c_str(), "rb");
    FILE* b = std::fopen((files.b + ".cvn").c_str(), "rb");
    FILE* c = std::fopen((files.c + ".cvn").c_str(), "rb");
    FILE* out = std::fopen((output + ".cvn").c_str(), "wb");
    const size_t labels = files.labels;
    std::vector<double> ra(labels), rb(labels), rc(labels), result(labels);
    for (int64_t n = 0; n < files.stages * blocks; ++n) {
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
    const Inputs& files = inputs(static_cast<size_t>(state.range(0)));
    const std::string output = base_path("baseline_out");
    for (auto _ : state) {
        plain_loop(files, output);
    }
    set_counters(state, files);
    // Both must write the same bytes; checked once, outside the timing.
    if (!same_bytes(output + ".cvn", checked_output(files))) {
        state.SkipWithError("the expression and the plain loop wrote different values");
    }
}

// numpy's element-wise arithmetic on memory maps of the same files, into a memory-mapped output.
// The child times its own work, leaving out the interpreter's start and numpy's import.
constexpr const char* numpy_script = R"(import sys, time
import numpy as np
start = time.perf_counter()
a = np.memmap(sys.argv[1], dtype='<f8', mode='r')
b = np.memmap(sys.argv[2], dtype='<f8', mode='r')
c = np.memmap(sys.argv[3], dtype='<f8', mode='r')
out = np.memmap(sys.argv[4], dtype='<f8', mode='w+', shape=a.shape)
np.divide(a + 2.0 * b, c, out=out)
out.flush()
del out
print(time.perf_counter() - start)
)";

// The child's environment leaves out the BLAS tuning variables this machine sets: element-wise
// numpy does not use BLAS, but a mistuned library must not slow the baseline down either.
std::string python_command(const std::string& python) {
    return "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE " + python;
}

// The first python3 that imports numpy: Debian's python3-numpy serves /usr/bin/python3, which
// another python3 earlier on PATH would not see. Empty when there is none.
const std::string& numpy_python() {
    static const std::string found = [] {
        for (const std::string candidate : {"/usr/bin/python3", "python3"}) {
            if (std::system((python_command(candidate) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0) {
                return candidate;
            }
        }
        return std::string();
    }();
    return found;
}

void BM_NumpyBaseline(benchmark::State& state) {
    const Inputs& files = inputs(static_cast<size_t>(state.range(0)));
    if (numpy_python().empty()) {
        state.SkipWithError("python3 with numpy not found: no numpy figure");
        return;
    }
    const std::string script = base_path("numpy_baseline.py");
    std::ofstream(script) << numpy_script;
    const std::string output = base_path("numpy_out.cvn");
    const std::string command = fmt::format("{} {} {}.cvn {}.cvn {}.cvn {}", python_command(numpy_python()), script,
                                            files.a, files.b, files.c, output);
    for (auto _ : state) {
        FILE* child = ::popen(command.c_str(), "r");
        double seconds = -1;
        if (child == nullptr || std::fscanf(child, "%lf", &seconds) != 1 || ::pclose(child) != 0 || seconds < 0) {
            state.SkipWithError("the numpy baseline failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    set_counters(state, files);
    if (!same_bytes(output, checked_output(files))) {
        state.SkipWithError("the expression and numpy wrote different values");
    }
}

// The process's peak resident memory so far, in KiB.
int64_t peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6));
        }
    }
    return -1;
}

// `range(0)` doubles per file, 10 labels. The save runs in a child that resets its high-water
// mark first, so that neither the parent's memory nor the inputs' making counts.
void BM_SavePeakMemory(benchmark::State& state) {
    const int64_t doubles = state.range(0);
    const int64_t stages = doubles / blocks / 10;
    const std::string tag = std::to_string(doubles);
    const Inputs files{make_input("memory_a" + tag, stages, 10, 0), make_input("memory_b" + tag, stages, 10, 1),
                       make_input("memory_c" + tag, stages, 10, 2), stages, 10};
    const corvane::Expression expression = expression_over(files);
    const std::string output = base_path("memory_out" + tag);
    int64_t kib[2] = {-1, -1};
    for (auto _ : state) {
        int channel[2];
        if (::pipe(channel) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(channel[0]);
            std::ofstream("/proc/self/clear_refs") << "5";
            int64_t measured[2] = {peak_resident_kib(), -1};
            expression.save(output);
            measured[1] = peak_resident_kib();
            const bool sent = ::write(channel[1], measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
            ::_exit(sent ? 0 : 1);
        }
        ::close(channel[1]);
        const bool received = ::read(channel[0], kib, sizeof kib) == static_cast<ssize_t>(sizeof kib);
        ::close(channel[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!received || status != 0) {
            state.SkipWithError("the child's save failed");
            break;
        }
    }
    state.counters["rss_before_save_MiB"] = static_cast<double>(kib[0]) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(kib[1]) / 1024.0;
    for (const std::string& base : {files.a, files.b, files.c, output}) {
        std::filesystem::remove(base + ".cvn");
        std::filesystem::remove(base + ".toml");
    }
}

// e = a, then `range(0)` times e = e + e: a chain of shared nodes, whose cost must grow linearly.
void BM_DoublingChain(benchmark::State& state) {
    static const std::string small = make_input("small", 10, 10, 0);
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

BENCHMARK(BM_ExpressionSave)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBaseline)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumpyBaseline)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SavePeakMemory)->Arg(1'000'000)->Arg(100'000'000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DoublingChain)->Arg(10)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory());
    return 0;
}
