// The stack a save takes at the depth limit, chain kind by chain kind. Each chain of
// ExpressionNode::max_depth nodes is saved on a thread whose stack was painted beforehand; the
// deepest byte the thread changed gives the figure. Thread start and thread-local storage are
// counted, as a host's thread pays them too; "thread start" is that part alone, and "a file
// alone" the save of a single file (reading the side files takes most of it, at any depth). The
// digest of the saved data file is the same in every build type.
//
//   build-rel/bench/expression_stack_bench
#include <fmt/format.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/binary_file.h"
#include "corvane/expression.h"
#include "corvane/expression_aggregation.h"

namespace {

using corvane::AggregationOperation;
using corvane::BinaryFile;
using corvane::BinaryMetadata;
using corvane::Expression;

// Far more than any build takes.
constexpr size_t stack_bytes = size_t{16} << 20;
constexpr unsigned char paint = 0xA5;

// The painted stack is read after the thread has ended, past what the sanitizer knows of it.
[[gnu::no_sanitize_address]] size_t untouched_bytes(const unsigned char* stack) {
    size_t untouched = 0;
    while (untouched < stack_bytes && stack[untouched] == paint) {
        ++untouched;
    }
    return untouched;
}

// The bytes of stack `action` takes on a thread of its own, start-up included.
size_t stack_used(const std::function<void()>& action) {
    void* mapping =
        ::mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::runtime_error("cannot map a thread stack");
    }
    std::memset(mapping, paint, stack_bytes);
    struct Work {
        const std::function<void()>& action;
        std::exception_ptr error;
    } work{action, nullptr};
    const auto entry = [](void* argument) -> void* {
        auto& running = *static_cast<Work*>(argument);
        try {
            running.action();
        } catch (...) {
            running.error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int result = pthread_attr_setstack(&attributes, mapping, stack_bytes);
    pthread_t thread;
    if (result == 0) {
        result = pthread_create(&thread, &attributes, entry, &work);
    }
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        ::munmap(mapping, stack_bytes);
        throw std::runtime_error("cannot start a thread on a painted stack");
    }
    pthread_join(thread, nullptr);
    const size_t used = stack_bytes - untouched_bytes(static_cast<const unsigned char*>(mapping));
    ::munmap(mapping, stack_bytes);
    if (work.error) {
        std::rethrow_exception(work.error);
    }
    return used;
}

BinaryMetadata metadata(const std::vector<std::pair<std::string, int64_t>>& dimensions,
                        std::vector<std::string> labels) {
    BinaryMetadata result;
    for (const auto& [name, size] : dimensions) {
        result.add_dimension(name, size);
    }
    result.labels = std::move(labels);
    result.unit = std::string("MW");
    result.version = std::string("1");
    return result;
}

// Writes a file whose records, in record order, hold 1, 2, 3, ... (labels fastest); its base path.
std::string make_file(const std::string& path, const BinaryMetadata& described) {
    BinaryFile file = BinaryFile::open_file(path, 'w', described);
    const BinaryMetadata& stored = file.get_metadata();
    std::vector<int64_t> coordinates = corvane::first_dimensions(stored);
    double next = 1;
    for (;;) {
        corvane::DimensionValues by_name;
        for (size_t i = 0; i < coordinates.size(); ++i) {
            by_name[stored.dimensions[i].name] = coordinates[i];
        }
        std::vector<double> record(stored.labels.size());
        for (double& value : record) {
            value = next++;
        }
        file.write(record, by_name);
        auto following = corvane::next_dimensions(stored, coordinates);
        if (!following) {
            break;
        }
        coordinates = *following;
    }
    file.close();
    return path;
}

// FNV-1a over the saved data file.
uint64_t digest(const std::string& path) {
    std::vector<char> bytes(std::filesystem::file_size(path + ".cvn"));
    std::ifstream file(path + ".cvn", std::ios::binary);
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw std::runtime_error("cannot read " + path);
    }
    uint64_t hash = 0xcbf29ce484222325;
    for (const char byte : bytes) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3;
    }
    return hash;
}

struct Chain {
    std::string name;
    Expression start;
    std::function<Expression(const Expression&)> step;
};

int run() {
    const auto directory = std::filesystem::temp_directory_path() /
                           ("corvane_expression_stack_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto file = [&](const std::string& name) { return (directory / name).string(); };
    const int64_t limit = corvane::ExpressionNode::max_depth;

    const Expression x{BinaryFile(make_file(file("x"), metadata({{"s", 2}}, {"a", "b"})))};
    const Expression grid_st{BinaryFile(make_file(file("grid_st"), metadata({{"s", 2}, {"t", 2}}, {"a"})))};
    const Expression grid_ts{BinaryFile(make_file(file("grid_ts"), metadata({{"t", 2}, {"s", 2}}, {"a"})))};
    // Dimensions enough to fold away the last one at every level from the leaf to the limit.
    std::vector<std::pair<std::string, int64_t>> dimensions;
    for (int64_t i = 0; i < limit; ++i) {
        dimensions.emplace_back(fmt::format("d{}", i), i + 1 == limit ? 2 : 1);
    }
    const Expression wide{BinaryFile(make_file(file("wide"), metadata(dimensions, {"a", "b"})))};
    BinaryMetadata calendar = metadata({}, {"a"});
    calendar.add_time_dimension("month", 2, "monthly");
    calendar.add_time_dimension("day", 31, "daily");
    calendar.initial_datetime = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
    const Expression days{BinaryFile(make_file(file("days"), calendar))};

    const auto fold_last = [](const Expression& e, AggregationOperation operation, std::optional<double> parameter) {
        return e.aggregate(e.metadata().dimensions.back().name, operation, parameter);
    };
    // A chain asks its operand for runs (arithmetic), for single records (conditionals, label
    // nodes, folds of another than the last dimension), or for runs from within a record (folds
    // of the last dimension); the steps of two levels mix them.
    const std::vector<Chain> chains = {
        {"e + 1", x, [](const Expression& e) { return e + 1.0; }},
        {"1 - e", x, [](const Expression& e) { return 1.0 - e; }},
        {"e + x", x, [&](const Expression& e) { return e + x; }},
        {"x * e", x, [&](const Expression& e) { return x * e; }},
        {"e > x", x, [&](const Expression& e) { return e > x; }},
        {"e && 1", x, [](const Expression& e) { return e && 1.0; }},
        {"-e", x, [](const Expression& e) { return -e; }},
        {"abs(e)", x, [](const Expression& e) { return abs(e); }},
        {"sqrt(e)", x, [](const Expression& e) { return sqrt(e); }},
        {"!e", x, [](const Expression& e) { return !e; }},
        // The grid's other order at every level: the operand's records lie scattered along the run.
        {"g + e, scattered", grid_st,
         [&](const Expression& e) { return (e.metadata().dimensions.front().name == "s" ? grid_ts : grid_st) + e; }},
        {"ifelse(x, e, x)", x, [&](const Expression& e) { return ifelse(x, e, x); }},
        {"ifelse(e, x, x)", x, [&](const Expression& e) { return ifelse(e, x, x); }},
        {"select", x, [](const Expression& e) { return e.select_agents({"b", "a"}); }},
        {"rename", x, [](const Expression& e) { return e.rename_agents({}); }},
        {"aggregate_agents", x, [](const Expression& e) { return e.aggregate_agents(AggregationOperation::SUM); }},
        {"select(e + 1)", -x, [](const Expression& e) { return (e + 1.0).select_agents({"b", "a"}); }},
        {"select(-e)", -x, [](const Expression& e) { return (-e).select_agents({"b", "a"}); }},
        {"fold last", wide, [&](const Expression& e) { return fold_last(e, AggregationOperation::SUM, std::nullopt); }},
        {"fold t + g", -grid_st,
         [&](const Expression& e) {
             return e.aggregate("t", AggregationOperation::PERCENTILE, 0.5) + grid_st;
         }},
        {"g + fold s", -grid_st,
         [&](const Expression& e) { return grid_st + e.aggregate("s", AggregationOperation::MAX); }},
        {"fold day + days", -days,
         [&](const Expression& e) { return e.aggregate("day", AggregationOperation::MEAN) + days; }},
    };

    std::printf("%-20s %10s  %s\n", "chain", "stack KiB", "digest");
    std::printf("%-20s %10.1f\n", "thread start", static_cast<double>(stack_used([] {})) / 1024);
    std::printf("%-20s %10.1f\n", "a file alone",
                static_cast<double>(stack_used([&] { x.save(file("alone")); })) / 1024);
    size_t most = 0;
    std::string costliest;
    for (const Chain& chain : chains) {
        Expression deep = chain.start;
        while (deep.root->depth() < limit) {
            deep = chain.step(deep);
        }
        if (deep.root->depth() != limit) {
            throw std::logic_error(chain.name + " overshoots the limit");
        }
        const std::string output = file("out");
        const size_t used = stack_used([&] { deep.save(output); });
        std::printf("%-20s %10.1f  %016llx\n", chain.name.c_str(), static_cast<double>(used) / 1024,
                    static_cast<unsigned long long>(digest(output)));
        if (used > most) {
            most = used;
            costliest = chain.name;
        }
    }
    std::printf("costliest: %s, %.1f KiB at depth %lld\n", costliest.c_str(), static_cast<double>(most) / 1024,
                static_cast<long long>(limit));
    std::filesystem::remove_all(directory);
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
