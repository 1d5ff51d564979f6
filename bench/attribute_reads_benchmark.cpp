// Attribute readers against hand-written loops over the bare SQLite C API that run the same
// SELECT on the same connection into the same containers.
//
//   attribute_reads_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"

namespace {

// 100,000 Plant rows. Together with values_per_vector this gives 1,000,000 rows in
// Plant_vector_costs. It is also the upper bound the first recursive CTE counts to.
constexpr int element_count = 100000;
constexpr int values_per_vector = 10;

// The schema goes to a file because Database::from_schema takes a path. Plant_vector_costs is
// keyed by (id, vector_index) and cascades from Plant.
const char* const schema_sql = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, capacity REAL);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    cost REAL,
    PRIMARY KEY (id, vector_index)
);
)sql";

// One file database shared by every benchmark of the run, removed at exit.
class Study {
public:
    // Removing the directory first drops anything an interrupted earlier run left behind, so the
    // database is always built fresh from the schema.
    Study() : directory_(std::filesystem::temp_directory_path() / "corvane_attribute_reads_benchmark") {
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        const std::string schema_file = (directory_ / "schema.sql").string();
        std::ofstream(schema_file) << schema_sql;
        corvane::DatabaseOptions options;
        options.console_level = corvane::LogLevel::OFF;
        db_ = std::make_unique<corvane::Database>(
            corvane::Database::from_schema((directory_ / "study.db").string(), schema_file, options));
        // Both inserts share one transaction, so 1.1 million rows reach the file in a single
        // commit rather than one commit per statement.
        db_->begin_transaction();
        // The CTE counts x from 1 to element_count. Every 97th capacity is NULL, so id 97 reads as
        // an empty optional, while id 2 reads as 2 * 0.5 = 1.0.
        db_->execute(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
            "INSERT INTO Plant (id, label, capacity) "
            "SELECT x, 'Plant number ' || x, CASE WHEN x % 97 = 0 THEN NULL ELSE x * 0.5 END FROM n",
            {corvane::Value{int64_t{element_count}}});
        // n runs from 0 to values_per_vector - 1, and the cross join gives each plant ten rows
        // with vector_index 1..10. For example, plant 3 at index 2 gets cost 3 + 1 * 0.25 = 3.25.
        db_->execute(
            "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < ? - 1) "
            "INSERT INTO Plant_vector_costs (id, vector_index, cost) "
            "SELECT Plant.id, n.x + 1, Plant.id + n.x * 0.25 FROM Plant CROSS JOIN n",
            {corvane::Value{int64_t{values_per_vector}}});
        db_->commit();
        // A page cache that holds the whole file: both sides then measure their own work, not
        // the page copies of the operating system, whose timing varies far more.
        db_->execute_raw("PRAGMA cache_size = -262144");
    }

    // The Database is reset before the directory is removed, so its connection has closed the file
    // before the file is deleted.
    ~Study() {
        db_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    corvane::Database& db() { return *db_; }
    // This is the same sqlite3 handle the Database uses. Both sides therefore read through one
    // connection and one page cache.
    sqlite3* connection() { return db_->impl().db; }

private:
    std::filesystem::path directory_;
    std::unique_ptr<corvane::Database> db_;
};

// A function-local static, built on the first benchmark's first call and destroyed at program
// exit. Every benchmark shares this one database.
Study& study() {
    static Study instance;
    return instance;
}

// The bare loop's statement: prepared, stepped and finalised as a direct caller of the C API would.
class BareStatement {
public:
    BareStatement(sqlite3* db, const char* sql) {
        // A length of -1 makes SQLite read the SQL up to its NUL. On failure the connection's own
        // error message is thrown.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~BareStatement() { sqlite3_finalize(stmt_); }
    BareStatement(const BareStatement&) = delete;
    BareStatement& operator=(const BareStatement&) = delete;

    // Returns false on SQLITE_DONE and also on any error code, so a failing step simply ends the
    // caller's loop.
    bool step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Times one read per iteration; the counter tells how many entries the read returned.
template <typename Read>
void measure(benchmark::State& state, Read read) {
    // Only the last iteration's size is reported, since every iteration reads the same rows.
    size_t entries = 0;
    for (auto _ : state) {
        auto values = read();
        entries = values.size();
        // Passing the data pointer to DoNotOptimize keeps the compiler from discarding the whole
        // read as unused.
        benchmark::DoNotOptimize(values.data());
    }
    state.counters["entries"] = static_cast<double>(entries);
}

std::vector<std::optional<double>> bare_scalar_floats(sqlite3* db) {
    BareStatement statement(db, R"(SELECT "capacity" FROM "Plant" ORDER BY rowid)");
    std::vector<std::optional<double>> values;
    while (statement.step()) {
        // Only REAL cells become values. NULL, and any other storage class, becomes an empty
        // optional, matching one entry per Plant row.
        if (sqlite3_column_type(statement.get(), 0) == SQLITE_FLOAT) {
            values.emplace_back(sqlite3_column_double(statement.get(), 0));
        } else {
            values.emplace_back();
        }
    }
    return values;
}

std::vector<std::optional<std::string>> bare_scalar_strings(sqlite3* db) {
    BareStatement statement(db, R"(SELECT "label" FROM "Plant" ORDER BY rowid)");
    std::vector<std::optional<std::string>> values;
    while (statement.step()) {
        if (sqlite3_column_type(statement.get(), 0) == SQLITE_TEXT) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so the
            // string takes exactly the text's bytes.
            values.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0))));
        } else {
            values.emplace_back();
        }
    }
    return values;
}

std::vector<std::vector<double>> bare_vector_floats(sqlite3* db) {
    BareStatement statement(db, R"(SELECT id, "cost" FROM "Plant_vector_costs" ORDER BY id, vector_index)");
    std::vector<std::vector<double>> values;
    // Rows arrive ordered by id, and a new inner vector starts whenever the id changes. The seen
    // flag makes the very first row open a vector even if its id equals the initial previous of 0.
    bool seen = false;
    int64_t previous = 0;
    while (statement.step()) {
        // A row whose id is not an integer is skipped entirely and does not affect grouping.
        if (sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER) {
            continue;
        }
        const int64_t id = sqlite3_column_int64(statement.get(), 0);
        if (!seen || id != previous) {
            values.emplace_back();
        }
        // A NULL cost is left out rather than stored, so that id's vector comes out shorter
        // instead of holding a gap.
        if (sqlite3_column_type(statement.get(), 1) == SQLITE_FLOAT) {
            values.back().push_back(sqlite3_column_double(statement.get(), 1));
        }
        seen = true;
        previous = id;
    }
    return values;
}

// The library reader and its baseline below select the same column of the same table, so their
// times compare directly.
void read_scalar_floats(benchmark::State& state) {
    measure(state, [] { return study().db().read_scalar_floats("Plant", "capacity"); });
}
void baseline_scalar_floats(benchmark::State& state) {
    measure(state, [] { return bare_scalar_floats(study().connection()); });
}
void read_scalar_strings(benchmark::State& state) {
    measure(state, [] { return study().db().read_scalar_strings("Plant", "label"); });
}
void baseline_scalar_strings(benchmark::State& state) {
    measure(state, [] { return bare_scalar_strings(study().connection()); });
}
void read_vector_floats(benchmark::State& state) {
    measure(state, [] { return study().db().read_vector_floats("Plant", "cost"); });
}
void baseline_vector_floats(benchmark::State& state) {
    measure(state, [] { return bare_vector_floats(study().connection()); });
}

// Each library reader is registered right before its bare baseline, and all are reported in
// milliseconds.
BENCHMARK(read_scalar_floats)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_scalar_floats)->Unit(benchmark::kMillisecond);
BENCHMARK(read_scalar_strings)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_scalar_strings)->Unit(benchmark::kMillisecond);
BENCHMARK(read_vector_floats)->Unit(benchmark::kMillisecond);
BENCHMARK(baseline_vector_floats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
