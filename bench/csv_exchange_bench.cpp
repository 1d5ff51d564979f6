// CSV export and import of 100,000 scalar rows (label and four columns) and of a vector group of
// 1,000,000 rows, through Database::export_csv / import_csv and, in the same binary, through the
// bare SQLite C API: one SELECT written with a buffered writer, and one prepared INSERT in one
// transaction fed by a minimal hand-split parser. Each of these imports starts from an empty table.
//
// Re-import of 100,000 kept rows (five columns, one a timestamp): import_csv of the database's own
// export (and of files that change every row's amount), beside a bare loop of the same 100,000
// "UPDATE ... WHERE id = ?" in one transaction, beside the sqlite3 shell's ".import" of the same
// file into a fresh table (skipped when the shell is not on PATH), and beside a bare C API
// emulation of that ".import" (every cell bound as text).
//
// Memory: export and the group imports stream the file. A scalar import also keeps the
// collection's labels with their ids to match the file's against: about 112 MB of peak resident
// memory at 1,000,000 kept rows of the re-import above (labels of up to 15 bytes).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/database.h"
#include "database/database_impl.h"

namespace {

// The fill SQL below writes the same counts as literals: 100,000 items, and 1,000 items with 1,000
// values each.
constexpr int64_t scalar_rows = 100000;
constexpr int64_t vector_elements = 1000;
constexpr int64_t vector_length = 1000;

// Reading has the same shape as Item, except that a text timestamp replaces share. It is used for
// the re-import of rows that already exist.
constexpr const char* schema_sql = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Item (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    amount INTEGER,
    weight REAL,
    name TEXT,
    share REAL
);
CREATE TABLE Item_vector_values (
    id INTEGER NOT NULL REFERENCES Item(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    value REAL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Reading (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    amount INTEGER,
    weight REAL,
    name TEXT,
    date_taken TEXT
);
)";

// OK, DONE and ROW all pass. Any other code throws with the connection's current error message.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

// Two databases of the same content: one behind corvane, one on a bare connection.
class Workspace {
public:
    // A random directory name keeps separate runs apart. The library database is built from the
    // schema file, while the bare one runs the same SQL directly.
    Workspace() {
        std::random_device device;
        directory_ = std::filesystem::temp_directory_path() / ("corvane_csv_bench_" + std::to_string(device()));
        std::filesystem::create_directories(directory_);
        std::ofstream(directory_ / "schema.sql") << schema_sql;
        db = std::make_unique<corvane::Database>(corvane::Database::from_schema(
            file("library.db"), file("schema.sql"), {.read_only = false, .console_level = corvane::LogLevel::OFF}));
        check(sqlite3_open(file("bare.db").c_str(), &bare), bare);
        check(sqlite3_exec(bare, schema_sql, nullptr, nullptr, nullptr), bare);
        // Foreign keys are turned on for the bare connection, so deleting from Item there cascades
        // to Item_vector_values as the schema declares.
        check(sqlite3_exec(bare, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), bare);
        // The library database is filled through its own raw handle, so both databases hold
        // identical rows.
        fill(db->impl().db);
        fill(bare);
    }
    ~Workspace() {
        // The Database is reset and the bare connection closed before the directory holding both
        // files is removed.
        db.reset();
        sqlite3_close(bare);
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::string file(const std::string& name) const { return (directory_ / name).string(); }

    std::unique_ptr<corvane::Database> db;
    sqlite3* bare = nullptr;

private:
    // One BEGIN/COMMIT wraps all three inserts. For the vector rows, i = 1999 gives id 1999 / 1000
    // + 1 = 2, index 1999 % 1000 + 1 = 1000 and value 499.75.
    static void fill(sqlite3* connection) {
        const char* sql = R"(
            BEGIN;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
            INSERT INTO Item (id, label, amount, weight, name, share)
                SELECT i, 'item ' || i, i * 7, i / 3.0, 'name_' || (i % 97), 1.0 / i FROM n;
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
            INSERT INTO Item_vector_values (id, vector_index, value)
                SELECT i / 1000 + 1, i % 1000 + 1, i * 0.25 FROM n;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
            INSERT INTO Reading (id, label, amount, weight, name, date_taken)
                SELECT i, 'reading ' || i, i * 7, i / 3.0, 'name_' || (i % 97),
                       strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + i * 60, 'unixepoch') FROM n;
            COMMIT;
        )";
        // sqlite3_exec runs each statement in the string in turn.
        check(sqlite3_exec(connection, sql, nullptr, nullptr, nullptr), connection);
    }

    std::filesystem::path directory_;
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

// --- Baseline: the same work through the bare C API -------------------------------------------

void append_cell(std::string& out, sqlite3_stmt* statement, int column) {
    // 32 bytes hold any int64 and any shortest-form double that to_chars produces.
    char digits[32];
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: {
            const auto end = std::to_chars(digits, digits + sizeof(digits), sqlite3_column_int64(statement, column));
            out.append(digits, end.ptr);
            break;
        }
        case SQLITE_FLOAT: {
            const auto end = std::to_chars(digits, digits + sizeof(digits), sqlite3_column_double(statement, column));
            out.append(digits, end.ptr);
            break;
        }
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            // A cell is quoted when it contains a comma, space, newline or double quote. Item
            // labels such as "item 5" have a space and get quotes; "name_5" does not.
            const bool quote = std::strpbrk(text, ", \n\"") != nullptr;
            if (quote) {
                out.push_back('"');
            }
            out.append(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)));
            if (quote) {
                out.push_back('"');
            }
            break;
        }
        // NULL and blob cells are written as empty fields.
        default:
            break;
    }
}

void baseline_export(sqlite3* db, const char* sql, const char* header, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
    std::string out = header;
    const int columns = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
            if (i > 0) {
                out.push_back(',');
            }
            append_cell(out, statement, i);
        }
        out.push_back('\n');
        // The buffer is flushed once it passes 1 MiB, keeping memory bounded while writes stay
        // large.
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), file);
            out.clear();
        }
    }
    // Writes whatever remains after the last row.
    std::fwrite(out.data(), 1, out.size(), file);
    sqlite3_finalize(statement);
    std::fclose(file);
}

// Splits lines at ',' (no quotes in these files) after the "sep=," line and the header.
template <typename Row>
void for_each_row(const std::string& path, size_t columns, Row&& row) {
    // Chunks are read 1 MiB at a time. A line is built byte by byte, so a line split between two
    // chunks is joined before use.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::vector<char> chunk(1 << 20);
    std::string line;
    std::vector<std::string> cells(columns);
    // The first two lines, "sep=," and the header, are counted off and never handed to the row
    // callback.
    int skipped = 0;
    size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                line.push_back(chunk[i]);
                continue;
            }
            if (skipped < 2) {
                ++skipped;
            } else {
                size_t start = 0;
                for (size_t c = 0; c < columns; ++c) {
                    // Every cell ends at the next comma, except the last, which takes the rest of
                    // the line. For example, "item 5",35,1.66,name_5,0.2 splits into five cells.
                    const size_t end = c + 1 == columns ? line.size() : line.find(',', start);
                    cells[c].assign(line, start, end - start);
                    start = end + 1;
                }
                row(cells);
            }
            line.clear();
        }
    }
    std::fclose(file);
}

// SQLITE_TRANSIENT makes SQLite copy the text, because the cell strings are overwritten on the
// next line.
void bind_text(sqlite3_stmt* statement, int position, const std::string& text) {
    sqlite3_bind_text(statement, position, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void baseline_import_scalars(sqlite3* db, const std::string& path) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO Item (label, amount, weight, name, share) VALUES (?, ?, ?, ?, ?)", -1,
                             &insert, nullptr),
          db);
    for_each_row(path, 5, [&](const std::vector<std::string>& cells) {
        bind_text(insert, 1, cells[0]);
        // stoll and stod throw on an empty cell, so a file with NULL amounts, weights or shares
        // would stop this import.
        sqlite3_bind_int64(insert, 2, std::stoll(cells[1]));
        sqlite3_bind_double(insert, 3, std::stod(cells[2]));
        bind_text(insert, 4, cells[3]);
        sqlite3_bind_double(insert, 5, std::stod(cells[4]));
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    });
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

void baseline_import_vector(sqlite3* db, const std::string& path) {
    // The label-to-id map is loaded before the transaction, from whatever Item holds at that
    // moment. ids.at throws for a label the map lacks.
    std::unordered_map<std::string, int64_t> ids;
    sqlite3_stmt* labels = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT id, label FROM Item", -1, &labels, nullptr), db);
    while (sqlite3_step(labels) == SQLITE_ROW) {
        ids.emplace(reinterpret_cast<const char*>(sqlite3_column_text(labels, 1)), sqlite3_column_int64(labels, 0));
    }
    sqlite3_finalize(labels);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO Item_vector_values (id, vector_index, value) VALUES (?, ?, ?)", -1,
                             &insert, nullptr),
          db);
    for_each_row(path, 3, [&](const std::vector<std::string>& cells) {
        // Strips the quotes append_cell put around labels with spaces, turning "item 5" back into
        // item 5 for the lookup.
        const std::string label = cells[0].front() == '"' ? cells[0].substr(1, cells[0].size() - 2) : cells[0];
        sqlite3_bind_int64(insert, 1, ids.at(label));
        sqlite3_bind_int64(insert, 2, std::stoll(cells[1]));
        sqlite3_bind_double(insert, 3, std::stod(cells[2]));
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    });
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

// The same writes as a re-import of kept rows: one UPDATE per row by id (file order is id order).
void baseline_update_readings(sqlite3* db, const std::string& path) {
    // All 100,000 updates share one transaction and one prepared statement, reset after each row.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* update = nullptr;
    check(sqlite3_prepare_v2(db,
                             "UPDATE Reading SET label = ?, amount = ?, weight = ?, name = ?, date_taken = ? "
                             "WHERE id = ?",
                             -1, &update, nullptr),
          db);
    // The id is counted rather than read from the file. The third data line updates id 3.
    int64_t id = 0;
    for_each_row(path, 5, [&](const std::vector<std::string>& cells) {
        bind_text(update, 1, cells[0].front() == '"' ? cells[0].substr(1, cells[0].size() - 2) : cells[0]);
        sqlite3_bind_int64(update, 2, std::stoll(cells[1]));
        sqlite3_bind_double(update, 3, std::stod(cells[2]));
        bind_text(update, 4, cells[3]);
        // The timestamp is bound as text, exactly as it appears in the file.
        bind_text(update, 5, cells[4]);
        sqlite3_bind_int64(update, 6, ++id);
        check(sqlite3_step(update), db);
        sqlite3_reset(update);
    });
    sqlite3_finalize(update);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

// What the shell's ".import" does with a file into a table it creates: columns without a type,
// every cell bound as text, one INSERT per line in one transaction.
void emulated_shell_import(const std::string& database, const std::string& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open(database.c_str(), &db), db);
    // Columns without a declared type take each bound value as is, so every cell is stored as
    // text.
    check(sqlite3_exec(db, "CREATE TABLE readings (label, amount, weight, name, date_taken)", nullptr, nullptr,
                       nullptr),
          db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO readings VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), db);
    for_each_row(path, 5, [&](const std::vector<std::string>& cells) {
        for (int i = 0; i < 5; ++i) {
            bind_text(insert, i + 1, cells[static_cast<size_t>(i)]);
        }
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    });
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

bool shell_available() {
    // A zero status from system means the shell found the sqlite3 command.
    return std::system("command -v sqlite3 > /dev/null 2>&1") == 0;
}

constexpr const char* scalar_select = "SELECT label, amount, weight, name, share FROM Item ORDER BY rowid";
// The leading "sep=," line and the header are the two lines for_each_row skips.
constexpr const char* scalar_header = "sep=,\nlabel,amount,weight,name,share\n";
// The join puts each item's label in the file instead of its id. baseline_import_vector maps the
// labels back to ids.
constexpr const char* vector_select =
    "SELECT C.label, G.vector_index, G.value FROM Item_vector_values G JOIN Item C ON C.id = G.id "
    "ORDER BY G.id, G.vector_index";
constexpr const char* vector_header = "sep=,\nid,vector_index,value\n";

// --- Benchmarks ---------------------------------------------------------------------------------

void BM_ExportScalars(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        // The empty group name is paired with the scalar_select baseline below.
        w.db->export_csv("Item", "", w.file("library_scalars.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_BaselineExportScalars(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        baseline_export(w.bare, scalar_select, scalar_header, w.file("bare_scalars.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_ExportVector(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        w.db->export_csv("Item", "values", w.file("library_vector.csv"));
    }
    state.SetItemsProcessed(state.iterations() * vector_elements * vector_length);
}

void BM_BaselineExportVector(benchmark::State& state) {
    auto& w = workspace();
    for (auto _ : state) {
        baseline_export(w.bare, vector_select, vector_header, w.file("bare_vector.csv"));
    }
    state.SetItemsProcessed(state.iterations() * vector_elements * vector_length);
}

// Imports run after the exports above have written their files. The vector rows are imported
// before the scalar import empties Item.
void BM_ImportVector(benchmark::State& state) {
    auto& w = workspace();
    // The file is exported before the loop, so the import has something to read even when this
    // benchmark runs alone.
    w.db->export_csv("Item", "values", w.file("library_vector.csv"));
    for (auto _ : state) {
        // Emptying the table is excluded from timing, so each timed import starts from an empty
        // group.
        state.PauseTiming();
        w.db->execute_raw("DELETE FROM Item_vector_values");
        state.ResumeTiming();
        w.db->import_csv("Item", "values", w.file("library_vector.csv"));
    }
    state.SetItemsProcessed(state.iterations() * vector_elements * vector_length);
}

void BM_BaselineImportVector(benchmark::State& state) {
    auto& w = workspace();
    baseline_export(w.bare, vector_select, vector_header, w.file("bare_vector.csv"));
    for (auto _ : state) {
        state.PauseTiming();
        check(sqlite3_exec(w.bare, "DELETE FROM Item_vector_values", nullptr, nullptr, nullptr), w.bare);
        state.ResumeTiming();
        baseline_import_vector(w.bare, w.file("bare_vector.csv"));
    }
    state.SetItemsProcessed(state.iterations() * vector_elements * vector_length);
}

void BM_ImportScalars(benchmark::State& state) {
    auto& w = workspace();
    w.db->export_csv("Item", "", w.file("library_scalars.csv"));
    for (auto _ : state) {
        state.PauseTiming();
        // On the library side, the scalar import runs after the vector benchmarks, as the comment
        // above requires.
        w.db->execute_raw("DELETE FROM Item");
        state.ResumeTiming();
        w.db->import_csv("Item", "", w.file("library_scalars.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_BaselineImportScalars(benchmark::State& state) {
    auto& w = workspace();
    baseline_export(w.bare, scalar_select, scalar_header, w.file("bare_scalars.csv"));
    for (auto _ : state) {
        state.PauseTiming();
        // With foreign keys on, this also empties the bare Item_vector_values through the cascade.
        check(sqlite3_exec(w.bare, "DELETE FROM Item", nullptr, nullptr, nullptr), w.bare);
        state.ResumeTiming();
        baseline_import_scalars(w.bare, w.file("bare_scalars.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_ReimportKeptScalars(benchmark::State& state) {
    auto& w = workspace();
    // The file matches the table exactly, so each iteration re-imports rows that already exist
    // with identical values.
    w.db->export_csv("Reading", "", w.file("readings.csv"));
    for (auto _ : state) {
        w.db->import_csv("Reading", "", w.file("readings.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

// The same, with every row's amount changed by each import: two files taken in turn.
void BM_ReimportChangedScalars(benchmark::State& state) {
    auto& w = workspace();
    w.db->export_csv("Reading", "", w.file("readings.csv"));
    // After this update the table holds each amount plus one. Row 1 then has 8, while readings.csv
    // still says 7 and readings_changed.csv says 8.
    w.db->execute_raw("UPDATE Reading SET amount = amount + 1");
    w.db->export_csv("Reading", "", w.file("readings_changed.csv"));
    bool changed = false;
    for (auto _ : state) {
        // The first iteration imports readings.csv and the second readings_changed.csv, so each
        // import differs from the table's current amounts.
        changed = !changed;
        w.db->import_csv("Reading", "", w.file(changed ? "readings.csv" : "readings_changed.csv"));
    }
    // Restores the original amounts, so later exports of Reading match the bare database again.
    w.db->import_csv("Reading", "", w.file("readings.csv"));
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_BareUpdateLoop(benchmark::State& state) {
    auto& w = workspace();
    w.db->export_csv("Reading", "", w.file("readings.csv"));
    for (auto _ : state) {
        // The file comes from the library database, but the updates go to the bare one; both were
        // filled with identical rows.
        baseline_update_readings(w.bare, w.file("readings.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_ShellImport(benchmark::State& state) {
    auto& w = workspace();
    if (!shell_available()) {
        state.SkipWithError("the sqlite3 shell is not on PATH");
        return;
    }
    w.db->export_csv("Reading", "", w.file("readings.csv"));
    const std::string target = w.file("shell.db");
    // The first line ("sep=,") is skipped; the header names the new table's columns.
    const std::string command = "sqlite3 '" + target + "' \".import --csv --skip 1 '" + w.file("readings.csv") +
                                "' readings\"";
    for (auto _ : state) {
        state.PauseTiming();
        // The target is removed outside timing, so ".import" always creates its table in a fresh
        // file.
        std::filesystem::remove(target);
        state.ResumeTiming();
        // The timed command includes starting the shell process, in addition to its import.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the sqlite3 shell failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

void BM_EmulatedShellImport(benchmark::State& state) {
    auto& w = workspace();
    w.db->export_csv("Reading", "", w.file("readings.csv"));
    const std::string target = w.file("emulated.db");
    for (auto _ : state) {
        state.PauseTiming();
        // The database file is removed untimed, as in BM_ShellImport, so CREATE TABLE always
        // succeeds.
        std::filesystem::remove(target);
        state.ResumeTiming();
        emulated_shell_import(target, w.file("readings.csv"));
    }
    state.SetItemsProcessed(state.iterations() * scalar_rows);
}

}  // namespace

BENCHMARK(BM_ExportScalars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineExportScalars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportVector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineExportVector)->Unit(benchmark::kMillisecond);
// Import benchmarks run a fixed number of iterations, because each one deletes and refills a large
// table.
BENCHMARK(BM_ImportVector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineImportVector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportScalars)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BaselineImportScalars)->Unit(benchmark::kMillisecond)->Iterations(5);
// Real time is used so that the shell's child process, whose CPU time this process does not count,
// is timed the same way as the benchmarks beside it.
BENCHMARK(BM_ReimportKeptScalars)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ReimportChangedScalars)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareUpdateLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ShellImport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EmulatedShellImport)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
