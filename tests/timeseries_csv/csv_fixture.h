/*
 * Sets up the CSV tests: each one gets a fresh study.db in a temporary directory, built from
 * csv_schema, and helpers turn query results into strings that can be compared exactly. row_texts
 * puts each row on one line, and typed_rows builds the query that adds each cell's storage class.
 * CsvTest makes the database in SetUp. export_text always exports Plant to out.csv and reads the
 * file back, so each call overwrites the previous output.
 */
#ifndef CORVANE_TESTS_TIMESERIES_CSV_CSV_FIXTURE_H
#define CORVANE_TESTS_TIMESERIES_CSV_CSV_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "test_support.h"

namespace corvane::test {

// Plants with a supplier reference, a reference to another plant, one group of each kind, and a
// time-series table of Supplier whose references to plants forbid removing them (one RESTRICT,
// one left to the default NO ACTION).
inline const char* const csv_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    capacity REAL,
    status INTEGER,
    note TEXT,
    date_built TEXT,
    supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE,
    parent_id INTEGER REFERENCES Plant(id) ON DELETE SET NULL ON UPDATE CASCADE
);
CREATE TABLE Plant_vector_costs (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    vector_index INTEGER NOT NULL,
    cost REAL,
    level INTEGER,
    backup_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE,
    PRIMARY KEY (id, vector_index)
);
CREATE TABLE Plant_set_tags (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    tag TEXT NOT NULL,
    UNIQUE (id, tag)
);
CREATE TABLE Plant_time_series_output (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    price REAL,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Supplier_time_series_deliveries (
    id INTEGER NOT NULL REFERENCES Supplier(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    restricted_plant_id INTEGER REFERENCES Plant(id) ON DELETE RESTRICT,
    plain_plant_id INTEGER REFERENCES Plant(id),
    PRIMARY KEY (id, date_time)
);
)sql";

// The rows of `sql` as text, cells separated by '|', NULL as "~", reals with every digit.
inline std::vector<std::string> row_texts(Database& db, const std::string& sql) {
    std::vector<std::string> all;
    for (const auto& row : all_rows(db, sql)) {
        std::string line;
        for (const Value& cell : row) {
            // The separator goes before every cell except the first, found by comparing each
            // cell's address with row.front().
            line += &cell == &row.front() ? "" : "|";
            if (const auto* number = std::get_if<int64_t>(&cell)) {
                line += std::to_string(*number);
            } else if (const auto* real = std::get_if<double>(&cell)) {
                char buffer[64];
                // %.17g prints enough digits to tell doubles apart, so 0.30000000000000004 does
                // not read back as 0.3.
                std::snprintf(buffer, sizeof(buffer), "%.17g", *real);
                line += buffer;
            } else if (const auto* text = std::get_if<std::string>(&cell)) {
                line += *text;
            } else {
                // Any other alternative of Value, NULL included, is written as "~".
                line += "~";
            }
        }
        all.push_back(line);
    }
    return all;
}

// Every cell of `table` with its storage class, so that '7', 7 and 7.0 differ; rows in rowid order.
inline std::vector<std::string> typed_rows(Database& db, const std::string& table) {
    // LIMIT 0 returns the column names without reading any rows.
    const auto columns = db.execute("SELECT * FROM " + table + " LIMIT 0").columns();
    std::string select;
    for (const auto& column : columns) {
        // Each column gives typeof(c) || ':' || quote(c), joined with '|'. An integer 7 reads
        // "integer:7" and a text '7' reads "text:'7'".
        select += (select.empty() ? "" : " || '|' || ") + std::string("typeof(") + column + ") || ':' || quote(" +
                  column + ")";
    }
    return row_texts(db, "SELECT " + select + " FROM " + table + " ORDER BY rowid");
}

class CsvTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string schema = write_file(dir.path() / "schema.sql", csv_schema);
        // The database file is study.db in the temporary directory, the same path that
        // RefusesTheOpenDatabaseFileByIdentity tries to export to.
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
    }

    std::vector<std::string> rows(const std::string& sql) { return row_texts(*db, sql); }

    std::string export_text(const std::string& group = "", const CSVOptions& options = {}) {
        const std::string path = dir.file("out.csv");
        db->export_csv("Plant", group, path, options);
        return read_file(path);
    }

    std::string csv(const std::string& name, const std::string& content) {
        return write_file(dir.path() / name, content);
    }

    // value_or(0) treats a query that returns no value as foreign keys being off.
    bool foreign_keys_on() { return db->query_integer("PRAGMA foreign_keys").value_or(0) == 1; }

    TempDir dir;
    std::unique_ptr<Database> db;
};

}  // namespace corvane::test

#endif
