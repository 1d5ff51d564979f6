// What export_csv's read-back checks cost: an export of a labelled column with 1,000 and with
// 32,000 labels (each label indexed once, each cell looked up once), and an export of 200,000
// distinct timestamps without a format and with one: every timestamp is formatted, read back
// and kept once, so the formatted export pays for the cache without any repeat to save on.
//
//   csv_export_checks_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_workspace.h"
#include "corvane/database.h"

namespace {

constexpr int64_t labelled_rows = 10000;
constexpr int64_t timestamp_rows = 200000;

const char* const schema_sql = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    status INTEGER,
    date_built DATE_TIME
);
)sql";

struct Study {
    explicit Study(int64_t rows) : workspace(schema_sql) {
        db = std::make_unique<corvane::Database>(corvane::Database::from_schema(
            workspace.database(), workspace.schema(), {.read_only = false, .console_level = corvane::LogLevel::OFF}));
        db->execute_raw("BEGIN;"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(rows) +
                        ") INSERT INTO Plant (id, label, status, date_built) SELECT i, 'plant ' || i, i, "
                        "strftime('%Y-%m-%dT%H:%M:%S', 946684800 + i * 61, 'unixepoch') FROM n;"
                        "COMMIT;");
    }

    Workspace workspace;
    std::unique_ptr<corvane::Database> db;
};

void export_plants(benchmark::State& state, int64_t rows, const corvane::CSVOptions& options) {
    static Study labelled(labelled_rows);
    static Study dated(timestamp_rows);
    Study& s = rows == labelled_rows ? labelled : dated;
    const std::string path = s.workspace.database() + ".csv";
    for (auto _ : state) {
        s.db->export_csv("Plant", "", path, options);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// Every status from 1 to the row count has a label when there are as many labels as rows; with
// more labels, the extra ones stand for values no row holds.
void BM_ExportLabels(benchmark::State& state) {
    corvane::CSVOptions options;
    auto& labels = options.enum_labels["status"]["states"];
    for (int64_t value = 1; value <= state.range(0); ++value) {
        labels.emplace(numbered("State ", value), value);
    }
    export_plants(state, labelled_rows, options);
}

void BM_ExportTimestamps(benchmark::State& state) {
    export_plants(state, timestamp_rows, {});
}

void BM_ExportTimestampsFormatted(benchmark::State& state) {
    corvane::CSVOptions options;
    options.date_time_format = "%d/%m/%Y %H:%M:%S";
    export_plants(state, timestamp_rows, options);
}

}  // namespace

BENCHMARK(BM_ExportLabels)->Arg(1000)->Arg(32000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportTimestamps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportTimestampsFormatted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
