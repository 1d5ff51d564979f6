// Scripts against the same work written in C++ in this binary: 100,000 elements (a label, two
// scalars and a 3-value vector each) created inside one transaction, by db:create_element within
// db:transaction and by a Database::create_element loop; then the same elements read back with
// the script reads and with the library's reads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_workspace.h"
#include "corvane/database.h"
#include "corvane/lua_runner.h"

namespace {

// Spliced into create_script as the Lua loop bound and used by every benchmark for its items
// count, so the C++ and Lua runs report the same amount of work per iteration.
constexpr int64_t element_count = 100000;

constexpr const char* schema_sql = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, capacity INTEGER, efficiency REAL);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    costs REAL,
    PRIMARY KEY (id, vector_index)
);
)";

// A std::string built by concatenation at static initialisation, since std::to_string is not
// constant; this keeps the script's loop bound equal to element_count. Each call passes costs as a
// three-value table, matching the C++ loop's vector.
const std::string create_script = R"(
db:transaction(function(t)
    for i = 1, )" + std::to_string(element_count) + R"( do
        t:create_element('Plant', {label = 'P' .. i, capacity = i, efficiency = i * 0.5,
                                   costs = {i * 1.0, i * 2.0, i * 3.0}})
    end
end)
)";

// The script keeps none of the three results; its assert raises an error if the integer read and
// the vector read disagree in length.
constexpr const char* read_script = R"(
local capacities = db:read_scalar_integers('Plant', 'capacity')
local efficiencies = db:read_scalar_floats('Plant', 'efficiency')
local costs = db:read_vector_floats('Plant', 'costs')
assert(#capacities == #costs)
)";

corvane::Database fresh_database(const Workspace& workspace) {
    // Writable, with console logging off so log output stays out of the timings.
    return corvane::Database::from_schema(workspace.database(), workspace.schema(),
                                          {.read_only = false, .console_level = corvane::LogLevel::OFF});
}

void create_in_cpp(corvane::Database& db) {
    // One transaction around every creation, as the script's db:transaction does, so both sides
    // pay a single commit.
    db.begin_transaction();
    for (int64_t i = 1; i <= element_count; ++i) {
        const double value = static_cast<double>(i);
        corvane::Element element;
        // For i = 4: capacity 4, efficiency 2.0, costs {4.0, 8.0, 12.0}, the same values the
        // script computes.
        element.set("label", numbered("P", i))
            .set("capacity", i)
            .set("efficiency", value * 0.5)
            .set("costs", std::vector<double>{value, value * 2.0, value * 3.0});
        db.create_element("Plant", element);
    }
    db.commit();
}

void BM_CreateElementsCpp(benchmark::State& state) {
    Workspace workspace(schema_sql);
    for (auto _ : state) {
        // Opening the database is left outside the measured time; only create_in_cpp is timed.
        state.PauseTiming();
        auto db = fresh_database(workspace);
        state.ResumeTiming();
        create_in_cpp(db);
    }
    // With the three iterations registered below, this reports 300,000 items.
    state.SetItemsProcessed(state.iterations() * element_count);
}

void BM_CreateElementsLua(benchmark::State& state) {
    Workspace workspace(schema_sql);
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_database(workspace);
        // The runner is also built untimed, so the figure covers running the script alone, like
        // the C++ loop.
        corvane::LuaRunner runner(db);
        state.ResumeTiming();
        runner.run(create_script);
    }
    state.SetItemsProcessed(state.iterations() * element_count);
}

// One database filled once for both read benchmarks.
corvane::Database& filled_database() {
    // Function-local statics are built on the first call, outside any timing loop, and reused by
    // the later read benchmark.
    static Workspace workspace(schema_sql);
    static corvane::Database db = [] {
        auto created = fresh_database(workspace);
        create_in_cpp(created);
        return created;
    }();
    return db;
}

void BM_ReadElementsCpp(benchmark::State& state) {
    auto& db = filled_database();
    for (auto _ : state) {
        auto capacities = db.read_scalar_integers("Plant", "capacity");
        auto efficiencies = db.read_scalar_floats("Plant", "efficiency");
        auto costs = db.read_vector_floats("Plant", "costs");
        // Passing the data pointers keeps the compiler from discarding reads whose results are
        // never used.
        benchmark::DoNotOptimize(capacities.data());
        benchmark::DoNotOptimize(efficiencies.data());
        benchmark::DoNotOptimize(costs.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count);
}

void BM_ReadElementsLua(benchmark::State& state) {
    auto& db = filled_database();
    // Built once, outside the loop, so each iteration times only the script.
    corvane::LuaRunner runner(db);
    for (auto _ : state) {
        runner.run(read_script);
    }
    state.SetItemsProcessed(state.iterations() * element_count);
}

}  // namespace

// The creation benchmarks rebuild a database each iteration, so they run a fixed three; the reads
// run for at least one second.
BENCHMARK(BM_CreateElementsCpp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateElementsLua)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadElementsCpp)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadElementsLua)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
