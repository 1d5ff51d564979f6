// Time-series group writes and reads of 100 elements with a year of hourly rows each (a date-time
// and two REAL columns), through Database::update_time_series_group and read_time_series_group,
// beside hand-written loops over the bare SQLite C API doing the same statements on the same
// connection: per element one transaction, one DELETE and one prepared INSERT stepped per row,
// and one SELECT ordered by the date-time.
//
// The as-of read of one column for every element, Database::read_time_series_row, beside the bare
// loop of one index seek per element (the element ids, then per id the latest row at or before
// the date-time with the value present); for scale, the same answer from one grouped query over
// the whole table, which the library used before.
//
//   time_series_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"

namespace {

// Each element has one row per hour, so a full write or read moves 100 × 8760 = 876,000 rows.
constexpr int64_t element_count = 100;
constexpr int64_t hours_per_year = 8760;

const char* const schema_sql = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant_time_series_load (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    demand REAL,
    price REAL,
    PRIMARY KEY (id, date_time)
);
)sql";

using TimeSeriesRow = std::map<std::string, corvane::Value>;

// The hours of 2024 as the library writes date-times.
std::vector<std::string> hourly_date_times() {
    // Built in UTC with gmtime_r and formatted without a zone suffix; the 32-byte buffer holds the
    // 19 characters. Hour 25 gives "2024-01-02T01:00:00".
    std::vector<std::string> texts;
    texts.reserve(hours_per_year);
    const std::time_t start = 1704067200;  // 2024-01-01T00:00:00Z
    for (int64_t hour = 0; hour < hours_per_year; ++hour) {
        const std::time_t moment = start + static_cast<std::time_t>(hour * 3600);
        std::tm parts{};
        gmtime_r(&moment, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        texts.emplace_back(text);
    }
    return texts;
}

// Deterministic values, so the library and the bare loop insert identical rows: id 3, hour 26
// gives demand 30 + 2 × 0.5 = 31.0 and price 30 + 29 × 0.25 = 37.25.
double demand_of(int64_t id, int64_t hour) {
    return static_cast<double>(id) * 10.0 + static_cast<double>(hour % 24) * 0.5;
}
double price_of(int64_t id, int64_t hour) { return 30.0 + static_cast<double>((id + hour) % 50) * 0.25; }

// One file database shared by every benchmark of the run, every element holding its rows, so
// each write replaces a year of rows on both sides. Removed at exit.
class Study {
public:
    // The directory is cleared first so nothing from an earlier run stays beside the new database
    // file.
    Study() : directory_(std::filesystem::temp_directory_path() / "corvane_time_series_bench") {
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        const std::string schema_file = (directory_ / "schema.sql").string();
        // The schema goes through a file because from_schema takes a path.
        std::ofstream(schema_file) << schema_sql;
        corvane::DatabaseOptions options;
        options.console_level = corvane::LogLevel::OFF;
        db_ = std::make_unique<corvane::Database>(
            corvane::Database::from_schema((directory_ / "study.db").string(), schema_file, options));
        // A recursive CTE inserts ids 1..element_count in one statement, labelled "Plant 1" to
        // "Plant 100".
        db_->execute(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
            "INSERT INTO Plant (id, label) SELECT x, 'Plant ' || x FROM n",
            {corvane::Value{element_count}});

        date_times_ = hourly_date_times();
        // Indexed by id - 1; the rows are kept so every later library write passes the same
        // prepared vectors and is timed on the update alone.
        rows_.resize(element_count);
        for (int64_t id = 1; id <= element_count; ++id) {
            auto& rows = rows_[static_cast<size_t>(id - 1)];
            rows.reserve(hours_per_year);
            for (int64_t hour = 0; hour < hours_per_year; ++hour) {
                rows.push_back({{"date_time", date_times_[static_cast<size_t>(hour)]},
                                {"demand", demand_of(id, hour)},
                                {"price", price_of(id, hour)}});
            }
            db_->update_time_series_group("Plant", "load", id, rows);
        }
        // A page cache that holds the whole file, so both sides measure their own work.
        db_->execute_raw("PRAGMA cache_size = -262144");
    }

    // The connection is closed before its directory is removed; the error_code overload keeps the
    // destructor from throwing.
    ~Study() {
        db_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    corvane::Database& db() { return *db_; }
    // The library's own connection, so the bare loops share its file, page cache and data.
    sqlite3* connection() { return db_->impl().db; }
    const std::vector<std::string>& date_times() const { return date_times_; }
    // Precondition: id in 1..element_count.
    const std::vector<TimeSeriesRow>& rows_of(int64_t id) const { return rows_[static_cast<size_t>(id - 1)]; }

private:
    std::filesystem::path directory_;
    std::unique_ptr<corvane::Database> db_;
    std::vector<std::string> date_times_;
    std::vector<std::vector<TimeSeriesRow>> rows_;
};

// Built on the first call from whichever benchmark runs first, outside its timing loop, and
// destroyed at exit.
Study& study() {
    static Study instance;
    return instance;
}

// The bare loop's statement: prepared once per run of the loop and finalised as a direct caller would.
class BareStatement {
public:
    BareStatement(sqlite3* db, const char* sql) : db_(db) {
        // Length -1 makes SQLite read the SQL up to its terminating NUL; failure throws with the
        // connection's message.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    ~BareStatement() { sqlite3_finalize(stmt_); }
    // Copying would finalise one statement twice.
    BareStatement(const BareStatement&) = delete;
    BareStatement& operator=(const BareStatement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    // Returns true while a row is ready and false once done; any other result code throws.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        return rc == SQLITE_ROW;
    }
    // Steps to the end and makes the statement ready for the next bindings.
    void run() {
        // Drains the statement, then resets it. Clearing the bindings sets every parameter back to
        // NULL, so callers must rebind all of them before the next run.
        while (step()) {
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

void bare_write_all(sqlite3* db, const std::vector<std::string>& date_times) {
    // Both statements are prepared on each call, so the timed loop includes their preparation, as
    // a direct caller's would.
    BareStatement remove(db, R"(DELETE FROM "Plant_time_series_load" WHERE id = ?)");
    BareStatement insert(
        db, R"(INSERT INTO "Plant_time_series_load" (id, "date_time", "demand", "price") VALUES (?, ?, ?, ?))");
    for (int64_t id = 1; id <= element_count; ++id) {
        exec(db, "BEGIN TRANSACTION;");
        sqlite3_bind_int64(remove.get(), 1, id);
        remove.run();
        for (int64_t hour = 0; hour < hours_per_year; ++hour) {
            const std::string& date_time = date_times[static_cast<size_t>(hour)];
            // The id is bound again for every row because run() clears all bindings after each
            // insert.
            sqlite3_bind_int64(insert.get(), 1, id);
            // SQLITE_TRANSIENT makes SQLite copy the text during the bind.
            sqlite3_bind_text(insert.get(), 2, date_time.data(), static_cast<int>(date_time.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(insert.get(), 3, demand_of(id, hour));
            sqlite3_bind_double(insert.get(), 4, price_of(id, hour));
            insert.run();
        }
        exec(db, "COMMIT;");
    }
}

// The bare loop's cell, as the engine stores it.
corvane::Value bare_cell(sqlite3_stmt* statement, int column) {
    // Maps the column's storage class to a Value alternative; BLOB and NULL both become null.
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return corvane::Value{static_cast<int64_t>(sqlite3_column_int64(statement, column))};
        case SQLITE_FLOAT:
            return corvane::Value{sqlite3_column_double(statement, column)};
        case SQLITE_TEXT:
            // The text is fetched before its byte count, and that count sets the string's length.
            return corvane::Value{std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))};
        default:
            return corvane::Value{nullptr};
    }
}

// The same SELECT per element into the same containers the library returns: one map per row.
std::vector<std::vector<TimeSeriesRow>> bare_read_all(sqlite3* db) {
    // The ISO date-time text sorts in the same order as time, so ORDER BY gives chronological
    // rows.
    BareStatement select(db, R"(SELECT "date_time", "demand", "price" FROM "Plant_time_series_load" WHERE id = ? )"
                             R"(ORDER BY "date_time")");
    // The keys are in ascending map order ("date_time" < "demand" < "price"), so the end() hint is
    // right for each insert.
    const std::string names[] = {"date_time", "demand", "price"};
    std::vector<std::vector<TimeSeriesRow>> all;
    all.reserve(element_count);
    for (int64_t id = 1; id <= element_count; ++id) {
        sqlite3_bind_int64(select.get(), 1, id);
        std::vector<TimeSeriesRow> rows;
        while (select.step()) {
            TimeSeriesRow row;
            for (int column = 0; column < 3; ++column) {
                row.emplace_hint(row.end(), names[column], bare_cell(select.get(), column));
            }
            rows.push_back(std::move(row));
        }
        // Reset without clearing bindings so the next id can be bound over the old one.
        sqlite3_reset(select.get());
        all.push_back(std::move(rows));
    }
    return all;
}

// For scale only: the same SELECT into plain structs, which shows what the row maps of the
// library's interface cost by themselves.
struct PlainRow {
    std::string date_time;
    double demand;
    double price;
};

// Same statement and loop as bare_read_all, but each row is copied straight into a struct, with no
// Value conversion or map node.
std::vector<std::vector<PlainRow>> bare_read_all_plain(sqlite3* db) {
    BareStatement select(db, R"(SELECT "date_time", "demand", "price" FROM "Plant_time_series_load" WHERE id = ? )"
                             R"(ORDER BY "date_time")");
    std::vector<std::vector<PlainRow>> all;
    all.reserve(element_count);
    for (int64_t id = 1; id <= element_count; ++id) {
        sqlite3_bind_int64(select.get(), 1, id);
        std::vector<PlainRow> rows;
        while (select.step()) {
            sqlite3_stmt* s = select.get();
            // Text first, then its byte count, as in bare_cell.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            rows.push_back({std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, 0))),
                            sqlite3_column_double(s, 1), sqlite3_column_double(s, 2)});
        }
        sqlite3_reset(select.get());
        all.push_back(std::move(rows));
    }
    return all;
}

void write_with_library(benchmark::State& state) {
    Study& s = study();
    for (auto _ : state) {
        // Every iteration rewrites all 100 elements; each call replaces that element's year of
        // rows.
        for (int64_t id = 1; id <= element_count; ++id) {
            s.db().update_time_series_group("Plant", "load", id, s.rows_of(id));
        }
    }
    // Rows, not elements: iterations × 876,000.
    state.SetItemsProcessed(state.iterations() * element_count * hours_per_year);
}

void write_baseline_c_api(benchmark::State& state) {
    Study& s = study();
    for (auto _ : state) {
        bare_write_all(s.connection(), s.date_times());
    }
    state.SetItemsProcessed(state.iterations() * element_count * hours_per_year);
}

void read_with_library(benchmark::State& state) {
    Study& s = study();
    for (auto _ : state) {
        // A fresh outer vector each iteration, reserved like the bare reader's, so both sides do
        // the same allocation work.
        std::vector<std::vector<TimeSeriesRow>> all;
        all.reserve(element_count);
        for (int64_t id = 1; id <= element_count; ++id) {
            all.push_back(s.db().read_time_series_group("Plant", "load", id));
        }
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count * hours_per_year);
}

void read_baseline_c_api(benchmark::State& state) {
    Study& s = study();
    for (auto _ : state) {
        auto all = bare_read_all(s.connection());
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count * hours_per_year);
}

void read_plain_rows_c_api(benchmark::State& state) {
    Study& s = study();
    for (auto _ : state) {
        auto all = bare_read_all_plain(s.connection());
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count * hours_per_year);
}

// Lies between two hourly rows, so each element's answer is the 12:00 price of that day.
constexpr const char* as_of_date_time = "2024-07-01T12:30:00";

void read_row_with_library(benchmark::State& state) {
    Study& s = study();
    for (auto _ : state) {
        auto values = s.db().read_time_series_row("Plant", "load", "price", as_of_date_time);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count);
}

void read_row_baseline_c_api(benchmark::State& state) {
    Study& s = study();
    sqlite3* db = s.connection();
    // Both statements are prepared once, outside the timing loop. Because id is INTEGER PRIMARY
    // KEY it is the rowid, so the ids come out 1..100.
    BareStatement ids(db, R"(SELECT id FROM "Plant" ORDER BY rowid)");
    // Only the newest row at or before the date-time whose price is not NULL; the (id, date_time)
    // primary key lets the engine seek rather than scan.
    BareStatement seek(db, R"(SELECT "price" FROM "Plant_time_series_load" WHERE id = ? AND "date_time" <= ? )"
                           R"(AND "price" IS NOT NULL ORDER BY "date_time" DESC LIMIT 1)");
    for (auto _ : state) {
        std::vector<int64_t> elements;
        while (ids.step()) {
            elements.push_back(sqlite3_column_int64(ids.get(), 0));
        }
        sqlite3_reset(ids.get());
        std::vector<corvane::Value> values;
        values.reserve(elements.size());
        for (const int64_t id : elements) {
            sqlite3_bind_int64(seek.get(), 1, id);
            // SQLITE_STATIC is enough because the literal lives for the whole program.
            sqlite3_bind_text(seek.get(), 2, as_of_date_time, -1, SQLITE_STATIC);
            // An element with no qualifying row gets null, so values always has one entry per
            // element.
            values.push_back(seek.step() ? bare_cell(seek.get(), 0) : corvane::Value{nullptr});
            sqlite3_reset(seek.get());
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count);
}

void read_row_whole_table_c_api(benchmark::State& state) {
    Study& s = study();
    // Takes each id's latest date-time in one grouped pass and joins it back for the price.
    // Elements with no qualifying row are left out here, where the seek loop gives them null.
    BareStatement grouped(s.connection(),
                          R"(SELECT t.id, t."price" FROM "Plant_time_series_load" t INNER JOIN (SELECT id, )"
                          R"(MAX("date_time") AS max_dt FROM "Plant_time_series_load" WHERE "date_time" <= ? AND )"
                          R"("price" IS NOT NULL GROUP BY id) latest ON t.id = latest.id AND t."date_time" = )"
                          R"(latest.max_dt AND t."price" IS NOT NULL ORDER BY t.id)");
    for (auto _ : state) {
        sqlite3_bind_text(grouped.get(), 1, as_of_date_time, -1, SQLITE_STATIC);
        std::vector<corvane::Value> values;
        while (grouped.step()) {
            values.push_back(bare_cell(grouped.get(), 1));
        }
        sqlite3_reset(grouped.get());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * element_count);
}

// Whole-table writes and reads are reported in milliseconds, the single as-of reads in
// microseconds.
BENCHMARK(write_with_library)->Unit(benchmark::kMillisecond);
BENCHMARK(write_baseline_c_api)->Unit(benchmark::kMillisecond);
BENCHMARK(read_with_library)->Unit(benchmark::kMillisecond);
BENCHMARK(read_baseline_c_api)->Unit(benchmark::kMillisecond);
BENCHMARK(read_plain_rows_c_api)->Unit(benchmark::kMillisecond);
BENCHMARK(read_row_with_library)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_row_baseline_c_api)->Unit(benchmark::kMicrosecond);
BENCHMARK(read_row_whole_table_c_api)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
