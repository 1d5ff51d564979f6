// Writes 100,000 elements (four scalars, one of them a foreign key given by label, a 10-value
// vector and a 3-value set) into a file database inside one transaction, once through
// Database::create_element and once through the bare SQLite C API with reused prepared
// statements, so the two times can be compared; then updates every element the same two ways.
// Last, 5,000 elements each in a transaction of its own, where create_element takes the write lock
// before its label look-up, against the C API doing the same per element; both connections skip
// the sync at commit, which would otherwise be all that is measured.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_workspace.h"
#include "corvane/database.h"

namespace {

constexpr int64_t element_count = 100000;
constexpr int64_t supplier_count = 50;
constexpr int vector_length = 10;
constexpr int64_t own_transaction_count = 5000;

constexpr const char* schema_sql = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity INTEGER,
    efficiency REAL,
    supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    costs REAL,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
)";

// Element i maps to supplier number i % supplier_count, one of those open_study made, so i = 123
// refers to supplier 23; the updates pass i + 1, so each plant moves to the next supplier, and
// supplier 49 wraps to 0.
std::string supplier_label(int64_t i) {
    return numbered("Supplier ", i % supplier_count);
}

// Value k is i + k * 0.5 + shift, so i = 3 with shift 0 gives 3.0, 3.5, ... 7.5; the updates pass
// shift 1.0, so every stored cost changes.
std::vector<double> costs_of(int64_t i, double shift) {
    std::vector<double> costs(vector_length);
    for (int k = 0; k < vector_length; ++k) {
        costs[k] = static_cast<double>(i) + k * 0.5 + shift;
    }
    return costs;
}

// The three prefixes differ, so an element's tags are never duplicates under UNIQUE (id, tag);
// shift 1 turns element 0's t0, u0, v0 into t1, u1, v1 for the updates.
std::vector<std::string> tags_of(int64_t i, int64_t shift) {
    return {numbered("t", i % 7 + shift), numbered("u", i % 11 + shift), numbered("v", i % 13 + shift)};
}

// Builds the file from the schema and commits the 50 suppliers, so every measured write finds
// them; both the library and the C API studies start here.
corvane::Database open_study(const Workspace& workspace) {
    corvane::DatabaseOptions options;
    options.console_level = corvane::LogLevel::OFF;
    corvane::Database db = corvane::Database::from_schema(workspace.database(), workspace.schema(), options);
    db.begin_transaction();
    for (int64_t s = 0; s < supplier_count; ++s) {
        db.create_element("Supplier", corvane::Element().set("label", supplier_label(s)));
    }
    db.commit();
    return db;
}

// One transaction around all elements; supplier_id is given as a label, and costs and tag fill the
// vector and set tables.
void create_with_library(corvane::Database& db) {
    db.begin_transaction();
    for (int64_t i = 0; i < element_count; ++i) {
        corvane::Element element;
        element.set("label", numbered("Plant ", i))
            .set("capacity", i)
            .set("efficiency", 0.25 + static_cast<double>(i % 100) / 200.0)
            .set("supplier_id", supplier_label(i))
            .set("costs", costs_of(i, 0.0))
            .set("tag", tags_of(i, 0));
        db.create_element("Plant", element);
    }
    db.commit();
}

// The same work on the bare C API, every statement prepared once and reused.
class RawConnection {
public:
    // Opens without SQLITE_OPEN_CREATE, so the file must already exist (open_study makes it);
    // foreign keys are switched on so the REFERENCES clauses are enforced on this connection too.
    explicit RawConnection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        exec("PRAGMA foreign_keys = ON;");
    }
    // Every statement is finalized before the close, as sqlite3_close refuses a connection that
    // still has unfinalized statements.
    ~RawConnection() {
        for (sqlite3_stmt* statement : statements_) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(db_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }
    // Records each statement so the destructor finalizes it; callers never finalize the pointers
    // they get.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        statements_.push_back(statement);
        return statement;
    }
    // Steps once and accepts SQLITE_ROW as well as SQLITE_DONE, so a SELECT such as `exists` can
    // go through it too; the reset and cleared bindings leave the statement ready to be bound
    // again.
    void finish(sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    // SQLITE_TRANSIENT has SQLite copy the label, since `label` may be a temporary; a label with
    // no row throws.
    int64_t supplier_id(sqlite3_stmt* select, const std::string& label) {
        sqlite3_bind_text(select, 1, label.c_str(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW) {
            throw std::runtime_error("label not found: " + label);
        }
        const int64_t id = sqlite3_column_int64(select, 0);
        sqlite3_reset(select);
        sqlite3_clear_bindings(select);
        return id;
    }
    // Writes vector_length cost rows with vector_index 1 to 10, and one row per tag; `costs` must
    // hold at least vector_length values.
    void write_groups(sqlite3_stmt* insert_cost, sqlite3_stmt* insert_tag, int64_t id, const std::vector<double>& costs,
                      const std::vector<std::string>& tags) {
        for (int k = 0; k < vector_length; ++k) {
            sqlite3_bind_int64(insert_cost, 1, id);
            sqlite3_bind_int64(insert_cost, 2, k + 1);
            sqlite3_bind_double(insert_cost, 3, costs[k]);
            finish(insert_cost);
        }
        for (const std::string& tag : tags) {
            sqlite3_bind_int64(insert_tag, 1, id);
            sqlite3_bind_text(insert_tag, 2, tag.c_str(), static_cast<int>(tag.size()), SQLITE_TRANSIENT);
            finish(insert_tag);
        }
    }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// The statements of the baseline, prepared once on a connection of their own.
struct RawStatements {
    // Initializers run in declaration order, which matches the members below; the pointers belong
    // to `raw`, whose destructor finalizes them.
    explicit RawStatements(RawConnection& raw)
        : exists(raw.prepare("SELECT 1 FROM Plant WHERE id = ?")),
          select_supplier(raw.prepare("SELECT id FROM Supplier WHERE label = ?")),
          insert_plant(raw.prepare("INSERT INTO Plant (capacity, efficiency, label, supplier_id) VALUES (?, ?, ?, ?)")),
          update_plant(raw.prepare("UPDATE Plant SET capacity = ?, efficiency = ?, supplier_id = ? WHERE id = ?")),
          delete_costs(raw.prepare("DELETE FROM Plant_vector_costs WHERE id = ?")),
          delete_tags(raw.prepare("DELETE FROM Plant_set_tags WHERE id = ?")),
          insert_cost(raw.prepare("INSERT INTO Plant_vector_costs (id, vector_index, costs) VALUES (?, ?, ?)")),
          insert_tag(raw.prepare("INSERT INTO Plant_set_tags (id, tag) VALUES (?, ?)")) {}

    // Stepped in the updates only to look the element up before it is changed; its result is not
    // read.
    sqlite3_stmt* exists;
    sqlite3_stmt* select_supplier;
    sqlite3_stmt* insert_plant;
    sqlite3_stmt* update_plant;
    sqlite3_stmt* delete_costs;
    sqlite3_stmt* delete_tags;
    sqlite3_stmt* insert_cost;
    sqlite3_stmt* insert_tag;
};

// The INSERT binds capacity, efficiency, label and supplier in its column order and leaves id out,
// so the row's id is read back with sqlite3_last_insert_rowid.
void create_with_c_api(RawConnection& raw, const RawStatements& statements) {
    raw.exec("BEGIN TRANSACTION;");
    for (int64_t i = 0; i < element_count; ++i) {
        const std::string label = numbered("Plant ", i);
        const int64_t supplier = raw.supplier_id(statements.select_supplier, supplier_label(i));
        sqlite3_stmt* insert = statements.insert_plant;
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_double(insert, 2, 0.25 + static_cast<double>(i % 100) / 200.0);
        sqlite3_bind_text(insert, 3, label.c_str(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, supplier);
        raw.finish(insert);
        const int64_t id = sqlite3_last_insert_rowid(raw.handle());
        raw.write_groups(statements.insert_cost, statements.insert_tag, id, costs_of(i, 0.0), tags_of(i, 0));
    }
    raw.exec("COMMIT;");
}

// No begin_transaction here, so each create_element runs on its own.
void create_each_in_own_transaction_with_library(corvane::Database& db) {
    for (int64_t i = 0; i < own_transaction_count; ++i) {
        corvane::Element element;
        element.set("label", numbered("Plant ", i))
            .set("capacity", i)
            .set("efficiency", 0.25 + static_cast<double>(i % 100) / 200.0)
            .set("supplier_id", supplier_label(i))
            .set("costs", costs_of(i, 0.0))
            .set("tag", tags_of(i, 0));
        db.create_element("Plant", element);
    }
}

// Per element: the write lock first, then the look-up and the rows, as create_element does alone.
void create_each_in_own_transaction_with_c_api(RawConnection& raw, const RawStatements& statements) {
    for (int64_t i = 0; i < own_transaction_count; ++i) {
        // IMMEDIATE takes the write lock at BEGIN, before the supplier SELECT, instead of at the
        // first INSERT.
        raw.exec("BEGIN IMMEDIATE TRANSACTION;");
        const std::string label = numbered("Plant ", i);
        const int64_t supplier = raw.supplier_id(statements.select_supplier, supplier_label(i));
        sqlite3_stmt* insert = statements.insert_plant;
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_double(insert, 2, 0.25 + static_cast<double>(i % 100) / 200.0);
        sqlite3_bind_text(insert, 3, label.c_str(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, supplier);
        raw.finish(insert);
        const int64_t id = sqlite3_last_insert_rowid(raw.handle());
        raw.write_groups(statements.insert_cost, statements.insert_tag, id, costs_of(i, 0.0), tags_of(i, 0));
        raw.exec("COMMIT;");
    }
}

// Ids i + 1 match the rows create_with_library made in order in a fresh table; the label is not
// set and stays as it was.
void update_with_library(corvane::Database& db) {
    db.begin_transaction();
    for (int64_t i = 0; i < element_count; ++i) {
        corvane::Element element;
        element.set("capacity", i + 1)
            .set("efficiency", 0.5)
            .set("supplier_id", supplier_label(i + 1))
            .set("costs", costs_of(i, 1.0))
            .set("tag", tags_of(i, 1));
        db.update_element("Plant", i + 1, element);
    }
    db.commit();
}

// Replaces each element's groups by deleting its cost and tag rows and inserting the new ones.
void update_with_c_api(RawConnection& raw, const RawStatements& statements) {
    raw.exec("BEGIN TRANSACTION;");
    for (int64_t i = 0; i < element_count; ++i) {
        const int64_t id = i + 1;
        sqlite3_bind_int64(statements.exists, 1, id);
        raw.finish(statements.exists);
        const int64_t supplier = raw.supplier_id(statements.select_supplier, supplier_label(i + 1));
        sqlite3_stmt* update = statements.update_plant;
        sqlite3_bind_int64(update, 1, i + 1);
        sqlite3_bind_double(update, 2, 0.5);
        sqlite3_bind_int64(update, 3, supplier);
        sqlite3_bind_int64(update, 4, id);
        raw.finish(update);
        // The deletes must come first: reinserting over old rows would break the primary key (id,
        // vector_index) and UNIQUE (id, tag).
        sqlite3_bind_int64(statements.delete_costs, 1, id);
        raw.finish(statements.delete_costs);
        sqlite3_bind_int64(statements.delete_tags, 1, id);
        raw.finish(statements.delete_tags);
        raw.write_groups(statements.insert_cost, statements.insert_tag, id, costs_of(i, 1.0), tags_of(i, 1));
    }
    raw.exec("COMMIT;");
}

// The bare C API's connection with its prepared statements, closed in that order.
struct CApi {
    // `raw` is declared first, so it is built before the statements are prepared on it and
    // destroyed after `statements`, its destructor finalizing them all.
    explicit CApi(const std::string& path) : raw(path), statements(raw) {}
    RawConnection raw;
    RawStatements statements;
};

// Each iteration starts from a fresh database: `open` makes what `measured` writes through.
// Setting up and tearing down (building the file, closing connections, removing files) stays
// outside the measured time.
template <typename Open, typename Measured>
void each_fresh_study(benchmark::State& state, int64_t items, Open open, Measured measured) {
    // The subject is reset before the workspace, so its connection is closed before the workspace
    // goes.
    for (auto _ : state) {
        state.PauseTiming();
        auto workspace = std::make_unique<Workspace>(schema_sql);
        auto subject = open(*workspace);
        state.ResumeTiming();

        measured(*subject);

        state.PauseTiming();
        subject.reset();
        workspace.reset();
        state.ResumeTiming();
    }
    // `items` is the count written per iteration, giving elements per second.
    state.SetItemsProcessed(state.iterations() * items);
}

// Moves the Database that open_study returns onto the heap, the form each_fresh_study resets.
std::unique_ptr<corvane::Database> library_study(const Workspace& workspace) {
    return std::make_unique<corvane::Database>(open_study(workspace));
}

// The study's file made by the library, then written through the C API alone.
std::unique_ptr<CApi> c_api_study(const Workspace& workspace) {
    // The returned Database is a temporary destroyed at the end of this statement, so its
    // connection is closed before the C API opens the same file.
    open_study(workspace);
    return std::make_unique<CApi>(workspace.database());
}

void BM_CreateElement(benchmark::State& state) {
    // Each iteration times 100,000 creations through the library on a new file holding only the
    // suppliers.
    each_fresh_study(state, element_count, library_study, [](corvane::Database& db) { create_with_library(db); });
}

void BM_CreateBaselineCApi(benchmark::State& state) {
    each_fresh_study(state, element_count, c_api_study,
                     [](CApi& api) { create_with_c_api(api.raw, api.statements); });
}

// The creations are part of setup, outside the timed part; only update_with_library is measured.
void BM_UpdateElement(benchmark::State& state) {
    each_fresh_study(
        state, element_count,
        [](const Workspace& workspace) {
            auto db = library_study(workspace);
            create_with_library(*db);
            return db;
        },
        [](corvane::Database& db) { update_with_library(db); });
}

void BM_UpdateBaselineCApi(benchmark::State& state) {
    each_fresh_study(
        state, element_count,
        [](const Workspace& workspace) {
            // The library's Database is a temporary here as well, so the file is complete and its
            // connection closed when the C API opens it.
            create_with_library(*library_study(workspace));
            return std::make_unique<CApi>(workspace.database());
        },
        [](CApi& api) { update_with_c_api(api.raw, api.statements); });
}

void BM_CreateElementOwnTransactions(benchmark::State& state) {
    each_fresh_study(
        state, own_transaction_count,
        [](const Workspace& workspace) {
            auto db = library_study(workspace);
            // Per-element commits would otherwise each wait for a sync to disk.
            db->execute("PRAGMA synchronous = OFF");
            return db;
        },
        [](corvane::Database& db) { create_each_in_own_transaction_with_library(db); });
}

void BM_CreateOwnTransactionsBaselineCApi(benchmark::State& state) {
    each_fresh_study(
        state, own_transaction_count,
        [](const Workspace& workspace) {
            auto api = c_api_study(workspace);
            // The same setting on the baseline's connection, so both sides skip the sync at
            // commit.
            api->raw.exec("PRAGMA synchronous = OFF;");
            return api;
        },
        [](CApi& api) { create_each_in_own_transaction_with_c_api(api.raw, api.statements); });
}

}  // namespace

// One iteration each, since every iteration rebuilds the file and the timed run already writes
// 100,000 or 5,000 elements.
BENCHMARK(BM_CreateElement)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateBaselineCApi)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpdateElement)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpdateBaselineCApi)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateElementOwnTransactions)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateOwnTransactionsBaselineCApi)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
