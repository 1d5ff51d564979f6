// Time-series export through Database::export_csv, without a date-time format and with one
// ("%d/%m/%Y %H:%M:%S"), in two shapes: 1,000 elements with a year of hourly rows each
// (8,760,000 rows: a date-time and one REAL column), and 10 elements with 100,000 hourly rows
// each, whose dates repeat under every element. With a format, every distinct timestamp is
// formatted and read back once, in the pass that writes; the rest of the cost is the same pass
// over the rows as without a format.
//
//   csv_time_series_export_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_workspace.h"
#include "corvane/database.h"

namespace {

// Elements, and hourly rows per element.
struct Shape {
    int64_t elements;
    int64_t hours;
};
constexpr Shape year_shape{1000, 8760};
constexpr Shape long_shape{10, 100000};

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

struct Study {
    explicit Study(Shape shape) : workspace(schema_sql) {
        db = std::make_unique<corvane::Database>(corvane::Database::from_schema(
            workspace.database(), workspace.schema(), {.read_only = false, .console_level = corvane::LogLevel::OFF}));
        db->execute_raw("BEGIN;"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(shape.elements) +
                        ") INSERT INTO Plant (id, label) SELECT i, 'plant ' || i FROM n;"
                        "WITH RECURSIVE h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i < " +
                        std::to_string(shape.hours - 1) +
                        ") INSERT INTO Plant_time_series_load (id, date_time, demand) "
                        "SELECT P.id, strftime('%Y-%m-%dT%H:%M:%S', 1704067200 + h.i * 3600, 'unixepoch'), "
                        "P.id * 0.5 + h.i FROM Plant P, h;"
                        "COMMIT;");
    }

    Workspace workspace;
    std::unique_ptr<corvane::Database> db;
};

// Each shape is built once, and only when one of its benchmarks runs.
Study& study(const Shape& shape) {
    if (shape.elements == year_shape.elements) {
        static Study year(year_shape);
        return year;
    }
    static Study long_series(long_shape);
    return long_series;
}

void export_time_series(benchmark::State& state, const Shape& shape, const std::string& format) {
    Study& s = study(shape);
    corvane::CSVOptions options;
    options.date_time_format = format;
    const std::string path = s.workspace.database() + ".csv";
    for (auto _ : state) {
        s.db->export_csv("Plant", "load", path, options);
    }
    state.SetItemsProcessed(state.iterations() * shape.elements * shape.hours);
}

void BM_ExportTimeSeries(benchmark::State& state) {
    export_time_series(state, year_shape, "");
}

void BM_ExportTimeSeriesFormatted(benchmark::State& state) {
    export_time_series(state, year_shape, "%d/%m/%Y %H:%M:%S");
}

void BM_ExportLongTimeSeries(benchmark::State& state) {
    export_time_series(state, long_shape, "");
}

void BM_ExportLongTimeSeriesFormatted(benchmark::State& state) {
    export_time_series(state, long_shape, "%d/%m/%Y %H:%M:%S");
}

}  // namespace

BENCHMARK(BM_ExportTimeSeries)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ExportTimeSeriesFormatted)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ExportLongTimeSeries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExportLongTimeSeriesFormatted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
