// The time series of 1,000 elements with a year of hourly rows each (8,760,000 rows: a date-time
// and one REAL column), exported and imported through Database::export_csv / import_csv, beside
// the sqlite3 shell doing the same with the same database and file:
// - export, plain and with a date-time format ("%d/%m/%Y %H:%M:%S"), beside the shell's
//   "-csv" output of the same join, plain and through strftime;
// - import of the database's own export: over the stored rows (an unchanged re-import, which
//   replaces every row) and into the emptied group; beside the shell's ".import" of the same file
//   into a fresh table it creates (columns without a type), and into a table declared like the
//   group (typed, keyed by label and date-time).
// The shell benchmarks are skipped, with a message, when sqlite3 is not on PATH.
//
// A run takes minutes and writes about 400 MB beside the database: it is built, never run, by the
// test suite.
//
//   csv_time_series_shell_bench --benchmark_repetitions=1
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_workspace.h"
#include "corvane/database.h"

namespace {

constexpr int64_t element_count = 1000;
constexpr int64_t hours_per_year = 8760;
constexpr int64_t row_count = element_count * hours_per_year;

const char* const schema_sql = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant_time_series_load (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    demand REAL,
    PRIMARY KEY (id, date_time)
);
)sql";

const char* const fill_sql = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO Plant (id, label) SELECT i, 'plant ' || i FROM n;
WITH RECURSIVE h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i < 8759)
INSERT INTO Plant_time_series_load (id, date_time, demand)
SELECT P.id, strftime('%Y-%m-%dT%H:%M:%S', 1704067200 + h.i * 3600, 'unixepoch'), P.id * 0.5 + h.i FROM Plant P, h;
COMMIT;
)sql";

constexpr const char* format = "%d/%m/%Y %H:%M:%S";

struct Study {
    Study() : workspace(schema_sql) {
        db = std::make_unique<corvane::Database>(corvane::Database::from_schema(
            workspace.database(), workspace.schema(), {.read_only = false, .console_level = corvane::LogLevel::OFF}));
        db->execute_raw(fill_sql);
    }

    std::string file(const char* name) const { return workspace.database() + "." + name; }

    Workspace workspace;
    std::unique_ptr<corvane::Database> db;
};

Study& study() {
    static Study instance;
    return instance;
}

bool shell_available() {
    return std::system("command -v sqlite3 > /dev/null 2>&1") == 0;
}

// Runs a shell command once per iteration; `prepare` runs untimed before each.
template <typename Prepare>
void run_shell(benchmark::State& state, const std::string& command, Prepare&& prepare) {
    if (!shell_available()) {
        state.SkipWithError("the sqlite3 shell is not on PATH");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the sqlite3 shell failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

void export_with(benchmark::State& state, const std::string& date_time_format) {
    Study& s = study();
    corvane::CSVOptions options;
    options.date_time_format = date_time_format;
    for (auto _ : state) {
        s.db->export_csv("Plant", "load", s.file("load.csv"), options);
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

void BM_Export(benchmark::State& state) { export_with(state, ""); }
void BM_ExportFormatted(benchmark::State& state) { export_with(state, format); }

void shell_export(benchmark::State& state, const std::string& date_time) {
    Study& s = study();
    const std::string command = "sqlite3 -csv -header '" + s.workspace.database() + "' \"SELECT C.label AS id, " +
                                date_time +
                                " AS date_time, G.demand FROM Plant_time_series_load G JOIN Plant C ON C.id = G.id "
                                "ORDER BY G.id, G.date_time\" > '" + s.file("shell.csv") + "'";
    run_shell(state, command, [] {});
}

void BM_ShellExport(benchmark::State& state) { shell_export(state, "G.date_time"); }
void BM_ShellExportFormatted(benchmark::State& state) {
    shell_export(state, "strftime('" + std::string(format) + "', G.date_time)");
}

// Imports the study's own export on each iteration, after `before` (unmeasured).
template <typename Before>
void import_export(benchmark::State& state, Before before) {
    Study& s = study();
    s.db->export_csv("Plant", "load", s.file("load.csv"));
    for (auto _ : state) {
        state.PauseTiming();
        before(s);
        state.ResumeTiming();
        try {
            s.db->import_csv("Plant", "load", s.file("load.csv"));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * row_count);
}

// An unchanged re-import: every stored row is replaced by the file's.
void BM_Reimport(benchmark::State& state) {
    import_export(state, [](Study&) {});
}

void BM_ImportIntoEmptyGroup(benchmark::State& state) {
    import_export(state, [](Study& s) { s.db->execute_raw("DELETE FROM Plant_time_series_load"); });
}

// The file's first line ("sep=,") is skipped; the header names the new table's columns.
void BM_ShellImport(benchmark::State& state) {
    Study& s = study();
    s.db->export_csv("Plant", "load", s.file("load.csv"));
    const std::string target = s.file("shell.db");
    run_shell(state, "sqlite3 '" + target + "' \".import --csv --skip 1 '" + s.file("load.csv") + "' load\"",
              [&] { std::filesystem::remove(target); });
}

// Into a declared table the header is data: both first lines are skipped.
void BM_ShellImportTyped(benchmark::State& state) {
    Study& s = study();
    s.db->export_csv("Plant", "load", s.file("load.csv"));
    const std::string target = s.file("shell.db");
    const std::string create = "sqlite3 '" + target +
                               "' \"CREATE TABLE load (id TEXT NOT NULL, date_time TEXT NOT NULL, demand REAL, "
                               "PRIMARY KEY (id, date_time))\"";
    run_shell(state, "sqlite3 '" + target + "' \".import --csv --skip 2 '" + s.file("load.csv") + "' load\"", [&] {
        std::filesystem::remove(target);
        if (std::system(create.c_str()) != 0) {
            state.SkipWithError("the sqlite3 shell failed");
        }
    });
}

}  // namespace

#define ONCE Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()
BENCHMARK(BM_Export)->ONCE;
BENCHMARK(BM_ShellExport)->ONCE;
BENCHMARK(BM_ExportFormatted)->ONCE;
BENCHMARK(BM_ShellExportFormatted)->ONCE;
BENCHMARK(BM_Reimport)->ONCE;
BENCHMARK(BM_ImportIntoEmptyGroup)->ONCE;
BENCHMARK(BM_ShellImport)->ONCE;
BENCHMARK(BM_ShellImportTyped)->ONCE;

BENCHMARK_MAIN();
