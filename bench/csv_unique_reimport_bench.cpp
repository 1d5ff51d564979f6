// Re-import of a collection whose kept elements exchange the values of a UNIQUE column, at two
// sizes, so that the figures show whether the work grows linearly with the rows:
// - a shift (each element takes the next one's code, the last a new one), with the file in
//   element order (each value is still held when it is asked for) and reversed (each is free);
// - a rotation (a shift whose last element takes the first one's code: one cycle of every row);
// - swaps of neighbouring elements (a cycle of two per pair);
// - one value for all, which is refused as duplicate entries.
// "plain" is a UNIQUE column, whose holder the import looks up; "expression" is a UNIQUE index
// with an expression part, where only the engine can tell (shifts and the rotation only: swaps
// there cost a sweep of the waiting rows per pair).
// Each iteration first puts the codes back (not timed), then imports the same file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "bench_workspace.h"
#include "corvane/database.h"

namespace {

constexpr const char* plain_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Coded (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER UNIQUE, tag TEXT);
)";

constexpr const char* expression_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Coded (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER, tag TEXT);
CREATE UNIQUE INDEX coded_code_tag ON Coded(code, lower(tag));
)";

enum Change { SHIFT, SHIFT_REVERSED, ROTATION, SWAPS, ONE_VALUE };

// The code element i (1 to n) takes in the file.
int64_t new_code(Change change, int64_t i, int64_t n) {
    switch (change) {
        case SHIFT:
        case SHIFT_REVERSED:
            return (i + 1) * 10;
        case ROTATION:
            return (i % n + 1) * 10;
        case SWAPS:
            return (i % 2 == 1 ? i + 1 : i - 1) * 10;
        case ONE_VALUE:
            return 10;
    }
    return 0;
}

void reimport(benchmark::State& state, const char* schema, Change change) {
    const int64_t n = state.range(0);
    Workspace workspace(schema);
    corvane::Database db = corvane::Database::from_schema(
        workspace.database(), workspace.schema(), {.read_only = false, .console_level = corvane::LogLevel::OFF});
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO Coded (id, label, code, tag) SELECT i, 'coded ' || i, i * 10, 't' FROM n",
               {corvane::Value{n}});
    const std::string path = workspace.database() + ".csv";
    {
        std::ofstream file(path);
        file << "label,code,tag\n";
        for (int64_t k = 1; k <= n; ++k) {
            const int64_t i = change == SHIFT_REVERSED ? n + 1 - k : k;
            file << "coded " << i << ',' << new_code(change, i, n) << ",t\n";
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        db.execute_raw("UPDATE Coded SET code = -id; UPDATE Coded SET code = id * 10;");
        state.ResumeTiming();
        try {
            db.import_csv("Coded", "", path);
        } catch (const std::exception& error) {
            if (change != ONE_VALUE) {
                state.SkipWithError(error.what());
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_PlainShift(benchmark::State& state) { reimport(state, plain_schema, SHIFT); }
void BM_PlainShiftReversed(benchmark::State& state) { reimport(state, plain_schema, SHIFT_REVERSED); }
void BM_PlainRotation(benchmark::State& state) { reimport(state, plain_schema, ROTATION); }
void BM_PlainSwaps(benchmark::State& state) { reimport(state, plain_schema, SWAPS); }
void BM_PlainOneValue(benchmark::State& state) { reimport(state, plain_schema, ONE_VALUE); }
void BM_ExpressionShift(benchmark::State& state) { reimport(state, expression_schema, SHIFT); }
void BM_ExpressionShiftReversed(benchmark::State& state) { reimport(state, expression_schema, SHIFT_REVERSED); }
void BM_ExpressionRotation(benchmark::State& state) { reimport(state, expression_schema, ROTATION); }
void BM_ExpressionOneValue(benchmark::State& state) { reimport(state, expression_schema, ONE_VALUE); }

#define SIZES Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(BM_PlainShift)->SIZES;
BENCHMARK(BM_PlainShiftReversed)->SIZES;
BENCHMARK(BM_PlainRotation)->SIZES;
BENCHMARK(BM_PlainSwaps)->SIZES;
BENCHMARK(BM_PlainOneValue)->SIZES;
BENCHMARK(BM_ExpressionShift)->SIZES;
BENCHMARK(BM_ExpressionShiftReversed)->SIZES;
BENCHMARK(BM_ExpressionRotation)->SIZES;
BENCHMARK(BM_ExpressionOneValue)->SIZES;

}  // namespace

BENCHMARK_MAIN();
