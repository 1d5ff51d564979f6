// Unchanged re-import of a group (import_csv of the database's own export) at 100,000 and 400,000
// rows (1,000 elements), with two references and with the same columns holding plain values:
// - a vector group and a time-series group (hourly rows), references to a collection's id against
//   plain integers;
// - a set group of (zone, area) pairs, likewise;
// - a vector group whose references are to a text column under NOCASE, stored as the values they
//   name (codes) and stored in another letter case (respelled, so that every row keeps its stored
//   spelling), against the same group holding the same texts as plain values (texts).
// - a set group of (zone, area) code pairs stored in another letter case, from the file in export
//   order and from the same rows shuffled, which meet their stored rows by key in sorted passes;
//   and a plain time series and a plain set shuffled, which copy nothing: what the engine's own
//   writes out of order cost. Shuffled files are imported with page caches of 16 MiB.
// References to an id hold integers, which no copy is needed for. References to other columns may
// be spelled otherwise: those rows are copied into a temporary table of the engine's in the order
// the export writes them and met in step as the file is read; what a spelling names is asked once
// while it stays in a cache of fixed size.
//
// Memory does not grow with the group: about 10 MB of peak resident memory at 100,000 and at
// 400,000 rows, with references or without, and 14 MB for the respelled group at both sizes. Run
// one size at a time under /usr/bin/time -v. Shuffled files peak higher, most of it this program's
// own shuffle of the file in memory: the respelled set at 20 MB at 100,000 rows and 42 MB at
// 400,000, the plain set at 33 MB at 400,000, within 2 MB of the import before its caches grew, e.g.
//   /usr/bin/time -v csv_group_reimport_bench --benchmark_filter='BM_VectorReferences/100000'
//
//   csv_group_reimport_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_workspace.h"
#include "corvane/database.h"

namespace {

constexpr int64_t element_count = 1000;

constexpr const char* schema_sql = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT COLLATE NOCASE UNIQUE);
CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item_vector_zones (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    zones_value REAL,
    zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    area_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_numbers (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    numbers_value REAL,
    numbers_zone INTEGER,
    numbers_area INTEGER,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_codes (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    codes_value REAL,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    zone_area_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_exact_codes (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    exact_codes_value REAL,
    zone_exact_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    zone_exact_area_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_vector_texts (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    texts_value REAL,
    texts_code TEXT,
    texts_area_code TEXT,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Item_time_series_time_zones (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    time_zones_value REAL,
    zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    area_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Item_time_series_time_numbers (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    time_numbers_value REAL,
    time_zone INTEGER,
    time_area INTEGER,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Item_set_pairs (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    area_id INTEGER REFERENCES Zone(id) ON DELETE SET NULL ON UPDATE CASCADE,
    UNIQUE (id, zone_id, area_id)
);
CREATE TABLE Item_set_code_pairs (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    area_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
    UNIQUE (id, zone_code, area_code)
);
CREATE TABLE Item_set_number_pairs (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    pair_zone INTEGER,
    pair_area INTEGER,
    UNIQUE (id, pair_zone, pair_area)
);
)";

// Every group holds `rows` rows, `rows / 1,000` per element.
// Zones number as many as an element's rows, so that a set's (zone, area) pairs differ.
struct Study {
    explicit Study(int64_t rows) : workspace(schema_sql) {
        db = std::make_unique<corvane::Database>(corvane::Database::from_schema(
            workspace.database(), workspace.schema(), {.read_only = false, .console_level = corvane::LogLevel::OFF}));
        // {N}: rows per element; {E}: elements.
        std::string sql = R"sql(
            BEGIN;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {N})
            INSERT INTO Zone (id, label, code) SELECT i, 'zone ' || i, 'code' || i FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {E})
            INSERT INTO Item (id, label) SELECT i, 'item ' || i FROM n;
            INSERT INTO Item_vector_zones SELECT I.id, Z.id, Z.id * 0.5, Z.id, (Z.id + I.id) % {N} + 1 FROM Item I, Zone Z;
            INSERT INTO Item_vector_numbers SELECT * FROM Item_vector_zones;
            INSERT INTO Item_vector_codes
                SELECT id, vector_index, zones_value, 'CODE' || zone_id, 'Code' || area_id FROM Item_vector_zones;
            INSERT INTO Item_vector_texts SELECT * FROM Item_vector_codes;
            INSERT INTO Item_vector_exact_codes SELECT id, vector_index, codes_value, lower(zone_code), lower(zone_area_code)
                FROM Item_vector_codes;
            INSERT INTO Item_time_series_time_zones
                SELECT id, strftime('%Y-%m-%dT%H:%M:%S', 1704067200 + vector_index * 3600, 'unixepoch'), zones_value,
                       zone_id, area_id
                FROM Item_vector_zones;
            INSERT INTO Item_time_series_time_numbers SELECT * FROM Item_time_series_time_zones;
            INSERT INTO Item_set_pairs SELECT id, zone_id, area_id FROM Item_vector_zones;
            INSERT INTO Item_set_number_pairs SELECT * FROM Item_set_pairs;
            INSERT INTO Item_set_code_pairs SELECT id, zone_code, zone_area_code FROM Item_vector_codes;
            COMMIT;
        )sql";
        for (const auto& [name, number] : {std::pair<std::string, int64_t>{"{N}", rows / element_count},
                                           std::pair<std::string, int64_t>{"{E}", element_count}}) {
            for (size_t at = sql.find(name); at != std::string::npos; at = sql.find(name)) {
                sql.replace(at, name.size(), std::to_string(number));
            }
        }
        db->execute_raw(sql);
    }

    Workspace workspace;
    std::unique_ptr<corvane::Database> db;
};

// One database per size, kept for every benchmark of that size.
Study& study(int64_t rows) {
    static std::map<int64_t, std::unique_ptr<Study>> studies;
    std::unique_ptr<Study>& study = studies[rows];
    if (!study) {
        study = std::make_unique<Study>(rows);
    }
    return *study;
}

// The export's data rows in an order of a fixed seed, as a spreadsheet's sort or another tool
// would give them.
void shuffle_rows(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::mt19937_64 random(61);
    std::shuffle(lines.begin() + 2, lines.end(), random);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) {
        out << line << '\n';
    }
}

void reimport(benchmark::State& state, const std::string& group, bool shuffled = false) {
    const int64_t rows = state.range(0);
    Study& s = study(rows);
    const std::string path = s.workspace.database() + "." + group + (shuffled ? ".shuffled" : "") + ".csv";
    s.db->export_csv("Item", group, path);
    if (shuffled) {
        shuffle_rows(path);
    }
    for (auto _ : state) {
        try {
            s.db->import_csv("Item", group, path);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_VectorReferences(benchmark::State& state) { reimport(state, "zones"); }
void BM_VectorPlain(benchmark::State& state) { reimport(state, "numbers"); }
void BM_VectorRespelled(benchmark::State& state) { reimport(state, "codes"); }
void BM_VectorTexts(benchmark::State& state) { reimport(state, "texts"); }
void BM_VectorCodes(benchmark::State& state) { reimport(state, "exact_codes"); }
void BM_TimeSeriesReferences(benchmark::State& state) { reimport(state, "time_zones"); }
void BM_TimeSeriesPlain(benchmark::State& state) { reimport(state, "time_numbers"); }
void BM_SetReferences(benchmark::State& state) { reimport(state, "pairs"); }
void BM_SetPlain(benchmark::State& state) { reimport(state, "number_pairs"); }
void BM_SetRespelled(benchmark::State& state) { reimport(state, "code_pairs"); }
void BM_SetRespelledShuffled(benchmark::State& state) { reimport(state, "code_pairs", true); }
void BM_TimeSeriesPlainShuffled(benchmark::State& state) { reimport(state, "time_numbers", true); }
void BM_SetPlainShuffled(benchmark::State& state) { reimport(state, "number_pairs", true); }

}  // namespace

#define SIZES Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(BM_VectorPlain)->SIZES;
BENCHMARK(BM_VectorReferences)->SIZES;
BENCHMARK(BM_VectorTexts)->SIZES;
BENCHMARK(BM_VectorCodes)->SIZES;
BENCHMARK(BM_VectorRespelled)->SIZES;
BENCHMARK(BM_TimeSeriesPlain)->SIZES;
BENCHMARK(BM_TimeSeriesReferences)->SIZES;
BENCHMARK(BM_SetPlain)->SIZES;
BENCHMARK(BM_SetReferences)->SIZES;
BENCHMARK(BM_SetRespelled)->SIZES;
BENCHMARK(BM_SetRespelledShuffled)->SIZES;
BENCHMARK(BM_TimeSeriesPlainShuffled)->SIZES;
BENCHMARK(BM_SetPlainShuffled)->SIZES;

BENCHMARK_MAIN();
