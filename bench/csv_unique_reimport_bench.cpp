// Re-import of a collection whose kept elements exchange the values of a UNIQUE column, at two
// sizes, so that the figures show whether the work grows linearly with the rows:
// - a shift (each element takes the next one's code, the last a new one), with the file in
//   element order (each value is still held when it is asked for), reversed (each is free),
//   shuffled, and sorted by label as text (coded 1, coded 10, coded 100, ...);
// - a rotation (a shift whose last element takes the first one's code: one cycle of every row);
// - swaps of neighbouring elements (a cycle of two per pair);
// - one value for all, which is refused as duplicate entries.
// "plain" is a UNIQUE column, whose holder the import looks up; "partial" a partial UNIQUE index
// and "expression" a UNIQUE index with an expression part, where only the engine can tell;
// "generated" a UNIQUE index over a generated column, whose temporaries go into the code;
// "checked" a UNIQUE index over upper(code) where a CHECK on the code admits no temporary, so a
// shift goes through only written from its free end.
// Each iteration first puts the codes back (not timed), then imports the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

constexpr const char* partial_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Coded (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER, tag TEXT);
CREATE UNIQUE INDEX coded_code ON Coded(code) WHERE code IS NOT NULL;
)";

constexpr const char* generated_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Coded (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code INTEGER, tag TEXT,
                    doubled INTEGER GENERATED ALWAYS AS (code * 2) VIRTUAL);
CREATE UNIQUE INDEX coded_doubled ON Coded(doubled);
)";

constexpr const char* checked_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Coded (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL,
                    code TEXT NOT NULL CHECK (code GLOB 'c[0-9]*'), tag TEXT);
CREATE UNIQUE INDEX coded_code ON Coded(upper(code));
)";

enum Change { SHIFT, SHIFT_REVERSED, SHIFT_SHUFFLED, SHIFT_BY_LABEL, ROTATION, SWAPS, ONE_VALUE };

// The code element i (1 to n) takes in the file.
int64_t new_code(Change change, int64_t i, int64_t n) {
    switch (change) {
        case SHIFT:
        case SHIFT_REVERSED:
        case SHIFT_SHUFFLED:
        case SHIFT_BY_LABEL:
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

// The stored code of element `i`, as SQL; `moved` gives one no file holds instead.
std::string code_of(const std::string& i, const std::string& prefix, bool moved = false) {
    if (prefix.empty()) {
        return moved ? "-" + i : i + " * 10";
    }
    return "'" + prefix + (moved ? "0' || " + i : "' || (" + i + " * 10)");
}

// `prefix`: put before every code, which makes it a text.
void reimport(benchmark::State& state, const char* schema, Change change, const std::string& prefix = "") {
    const int64_t n = state.range(0);
    Workspace workspace(schema);
    corvane::Database db = corvane::Database::from_schema(
        workspace.database(), workspace.schema(), {.read_only = false, .console_level = corvane::LogLevel::OFF});
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO Coded (id, label, code, tag) SELECT i, 'coded ' || i, " + code_of("i", prefix) +
                   ", 't' FROM n",
               {corvane::Value{n}});
    const std::string path = workspace.database() + ".csv";
    {
        std::ofstream file(path);
        std::vector<int64_t> order(static_cast<size_t>(n));
        for (int64_t k = 1; k <= n; ++k) {
            order[static_cast<size_t>(k - 1)] = change == SHIFT_REVERSED ? n + 1 - k : k;
        }
        if (change == SHIFT_SHUFFLED) {
            std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
        } else if (change == SHIFT_BY_LABEL) {
            std::sort(order.begin(), order.end(),
                      [](int64_t a, int64_t b) { return std::to_string(a) < std::to_string(b); });
        }
        file << "label,code,tag\n";
        for (const int64_t i : order) {
            file << "coded " << i << ',' << prefix << new_code(change, i, n) << ",t\n";
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        db.execute_raw("UPDATE Coded SET code = " + code_of("id", prefix, true) + "; UPDATE Coded SET code = " +
                       code_of("id", prefix) + ";");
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
void BM_PlainShiftShuffled(benchmark::State& state) { reimport(state, plain_schema, SHIFT_SHUFFLED); }
void BM_PlainShiftByLabel(benchmark::State& state) { reimport(state, plain_schema, SHIFT_BY_LABEL); }
void BM_PlainRotation(benchmark::State& state) { reimport(state, plain_schema, ROTATION); }
void BM_PlainSwaps(benchmark::State& state) { reimport(state, plain_schema, SWAPS); }
void BM_PlainOneValue(benchmark::State& state) { reimport(state, plain_schema, ONE_VALUE); }
void BM_PartialShift(benchmark::State& state) { reimport(state, partial_schema, SHIFT); }
void BM_PartialShiftReversed(benchmark::State& state) { reimport(state, partial_schema, SHIFT_REVERSED); }
void BM_PartialShiftShuffled(benchmark::State& state) { reimport(state, partial_schema, SHIFT_SHUFFLED); }
void BM_PartialShiftByLabel(benchmark::State& state) { reimport(state, partial_schema, SHIFT_BY_LABEL); }
void BM_PartialRotation(benchmark::State& state) { reimport(state, partial_schema, ROTATION); }
void BM_PartialSwaps(benchmark::State& state) { reimport(state, partial_schema, SWAPS); }
void BM_PartialOneValue(benchmark::State& state) { reimport(state, partial_schema, ONE_VALUE); }
void BM_ExpressionShift(benchmark::State& state) { reimport(state, expression_schema, SHIFT); }
void BM_ExpressionShiftReversed(benchmark::State& state) { reimport(state, expression_schema, SHIFT_REVERSED); }
void BM_ExpressionShiftShuffled(benchmark::State& state) { reimport(state, expression_schema, SHIFT_SHUFFLED); }
void BM_ExpressionShiftByLabel(benchmark::State& state) { reimport(state, expression_schema, SHIFT_BY_LABEL); }
void BM_ExpressionRotation(benchmark::State& state) { reimport(state, expression_schema, ROTATION); }
void BM_ExpressionSwaps(benchmark::State& state) { reimport(state, expression_schema, SWAPS); }
void BM_ExpressionOneValue(benchmark::State& state) { reimport(state, expression_schema, ONE_VALUE); }
void BM_GeneratedShiftShuffled(benchmark::State& state) { reimport(state, generated_schema, SHIFT_SHUFFLED); }
void BM_GeneratedRotation(benchmark::State& state) { reimport(state, generated_schema, ROTATION); }
void BM_CheckedShift(benchmark::State& state) { reimport(state, checked_schema, SHIFT, "c"); }
void BM_CheckedShiftReversed(benchmark::State& state) { reimport(state, checked_schema, SHIFT_REVERSED, "c"); }
void BM_CheckedShiftShuffled(benchmark::State& state) { reimport(state, checked_schema, SHIFT_SHUFFLED, "c"); }

#define SIZES Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(BM_PlainShift)->SIZES;
BENCHMARK(BM_PlainShiftReversed)->SIZES;
BENCHMARK(BM_PlainShiftShuffled)->SIZES;
BENCHMARK(BM_PlainShiftByLabel)->SIZES;
BENCHMARK(BM_PlainRotation)->SIZES;
BENCHMARK(BM_PlainSwaps)->SIZES;
BENCHMARK(BM_PlainOneValue)->SIZES;
BENCHMARK(BM_PartialShift)->SIZES;
BENCHMARK(BM_PartialShiftReversed)->SIZES;
BENCHMARK(BM_PartialShiftShuffled)->SIZES;
BENCHMARK(BM_PartialShiftByLabel)->SIZES;
BENCHMARK(BM_PartialRotation)->SIZES;
BENCHMARK(BM_PartialSwaps)->SIZES;
BENCHMARK(BM_PartialOneValue)->SIZES;
BENCHMARK(BM_ExpressionShift)->SIZES;
BENCHMARK(BM_ExpressionShiftReversed)->SIZES;
BENCHMARK(BM_ExpressionShiftShuffled)->SIZES;
BENCHMARK(BM_ExpressionShiftByLabel)->SIZES;
BENCHMARK(BM_ExpressionRotation)->SIZES;
BENCHMARK(BM_ExpressionSwaps)->SIZES;
BENCHMARK(BM_ExpressionOneValue)->SIZES;
BENCHMARK(BM_GeneratedShiftShuffled)->SIZES;
BENCHMARK(BM_GeneratedRotation)->SIZES;
BENCHMARK(BM_CheckedShift)->SIZES;
BENCHMARK(BM_CheckedShiftReversed)->SIZES;
BENCHMARK(BM_CheckedShiftShuffled)->SIZES;

}  // namespace

BENCHMARK_MAIN();
