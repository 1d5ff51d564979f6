#ifndef CORVANE_TESTS_ELEMENTS_ELEMENT_FIXTURE_H
#define CORVANE_TESTS_ELEMENTS_ELEMENT_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "corvane/element.h"
#include "test_support.h"

namespace corvane::test {

// Plants with a supplier given by label, a keyword-named column, two vector tables (one holding
// supplier references), a set table and a time-series table whose reference blocks deletion.
// Configuration owns a vector and a set table sharing the column x (its groups are exempt from
// the duplicate-attribute rule). Shed refers to Supplier too.
inline const char* const study_schema = R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Configuration_vector_x (
    id INTEGER NOT NULL REFERENCES Configuration(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    x INTEGER,
    y INTEGER,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Configuration_set_x (
    id INTEGER NOT NULL REFERENCES Configuration(id) ON DELETE CASCADE ON UPDATE CASCADE,
    x INTEGER NOT NULL,
    UNIQUE (id, x)
);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity INTEGER,
    efficiency REAL,
    note TEXT,
    date_built TEXT,
    "order" INTEGER,
    supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    costs REAL,
    factor REAL DEFAULT 1.5,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_vector_backups (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    backup_supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
CREATE TABLE Plant_time_series_output (
    id INTEGER NOT NULL REFERENCES Plant(id),
    date_time TEXT NOT NULL,
    generation REAL,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Shed (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    owner_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE
);
)";

// One refused write: the call's arguments, its message, and whether it fails inside the
// transaction the operation began for itself (and so must roll it back).
struct Refusal {
    const char* name;
    std::string collection;
    int64_t id;
    std::function<Element()> element;
    std::string message;
    bool rolls_back;
};

class ElementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string schema = write_file(dir.path() / "schema.sql", study_schema);
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
        db->execute_raw("INSERT INTO Supplier (label) VALUES ('Acme'), ('Beta');");
    }

    // Every row of `sql`, each as its list of values.
    std::vector<std::vector<Value>> rows(const std::string& sql) { return all_rows(*db, sql); }

    int64_t count(const std::string& table) {
        return db->query_integer("SELECT count(*) FROM \"" + table + "\"").value();
    }

    // Everything written to the group and collection tables of Plant and Configuration, to show
    // that a failed operation left nothing behind.
    std::vector<std::vector<Value>> snapshot() {
        std::vector<std::vector<Value>> all;
        for (const char* sql :
             {"SELECT * FROM Plant ORDER BY id", "SELECT * FROM Plant_vector_costs ORDER BY id, vector_index",
              "SELECT * FROM Plant_vector_backups ORDER BY id, vector_index",
              "SELECT * FROM Plant_set_tags ORDER BY id, tag",
              "SELECT * FROM Plant_time_series_output ORDER BY id, date_time",
              "SELECT * FROM Configuration ORDER BY id",
              "SELECT * FROM Configuration_vector_x ORDER BY id, vector_index",
              "SELECT * FROM Configuration_set_x ORDER BY id, x", "SELECT * FROM Shed ORDER BY id"}) {
            for (auto& row : rows(sql)) {
                all.push_back(std::move(row));
            }
            all.push_back({std::string("--")});
        }
        return all;
    }

    // Runs every refused call: each throws its message, leaves no transaction open and nothing
    // behind. Then the log shows a rollback for exactly the cases that began their own transaction,
    // so the others began none.
    void expect_refusals(const std::vector<Refusal>& cases, const std::function<void(const Refusal&)>& call) {
        const auto before = snapshot();
        size_t rollbacks = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(error_message([&] { call(c); }), c.message);
            EXPECT_FALSE(db->in_transaction());
            EXPECT_EQ(snapshot(), before);
            rollbacks += c.rolls_back ? 1 : 0;
        }
        log = closed_log();
        EXPECT_EQ(occurrences(log, "Transaction rolled back"), rollbacks);
    }

    // Closes the database and returns its log file.
    std::string closed_log() {
        db.reset();
        return read_file(dir.path() / "corvane_database.log");
    }

    TempDir dir;
    std::unique_ptr<Database> db;
    // The log, once expect_refusals has closed the database.
    std::string log;
};

inline Value text(const char* value) {
    return Value{std::string(value)};
}

// Fails when the lines containing `needles` do not appear in that order in `log`.
inline void expect_in_order(const std::string& log, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const auto& needle : needles) {
        const auto found = log.find(needle, at);
        ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << needle << "\n" << log;
        at = found + needle.size();
    }
}

}  // namespace corvane::test

#endif
