#ifndef CORVANE_TESTS_TIMESERIES_CSV_TIME_SERIES_FIXTURE_H
#define CORVANE_TESTS_TIMESERIES_CSV_TIME_SERIES_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/database.h"
#include "test_support.h"

namespace corvane::test {

// Plant owns the usual group (output: key id and date_time), one keyed on a further column
// declared before the date (blocks), one with two date columns keyed on the second by name
// (dates), one keyed on id alone (levels) and a files table. Pump's only group has no date
// column, so Pump's groups cannot be described or read, only written. Gauge has no groups.
inline const char* const time_series_schema = R"sql(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant_time_series_output (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT NOT NULL,
    price REAL,
    volume INTEGER,
    PRIMARY KEY (id, date_time)
);
CREATE TABLE Plant_time_series_blocks (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    block INTEGER,
    date_time TEXT,
    flow REAL NOT NULL DEFAULT 7.5,
    partner_id INTEGER REFERENCES Plant(id),
    PRIMARY KEY (id, date_time, block)
);
CREATE TABLE Plant_time_series_dates (
    id INTEGER NOT NULL REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_b TEXT,
    date_a TEXT,
    note TEXT,
    PRIMARY KEY (id, date_b)
);
CREATE TABLE Plant_time_series_levels (
    id INTEGER PRIMARY KEY REFERENCES Plant(id) ON DELETE CASCADE ON UPDATE CASCADE,
    date_time TEXT,
    level REAL
);
CREATE TABLE Plant_time_series_files (demand TEXT, inflow TEXT, spare TEXT DEFAULT 'none');
CREATE TABLE Pump (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Pump_time_series_steps (
    id INTEGER NOT NULL REFERENCES Pump(id) ON DELETE CASCADE ON UPDATE CASCADE,
    dateindex INTEGER,
    amount REAL,
    PRIMARY KEY (id, dateindex)
);
CREATE TABLE Gauge (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, date_index INTEGER);
)sql";

using TimeSeriesRow = std::map<std::string, Value>;

inline Value text(const char* value) { return Value{std::string(value)}; }

class TimeSeriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string schema = write_file(dir.path() / "schema.sql", time_series_schema);
        db = std::make_unique<Database>(Database::from_schema(dir.file("study.db"), schema, quiet_options()));
        db->execute_raw(
            "INSERT INTO Plant (label) VALUES ('North'), ('South'); INSERT INTO Pump (label) VALUES ('P');");
    }

    // Every row of `sql`, each as its list of values.
    std::vector<std::vector<Value>> rows(const std::string& sql) { return all_rows(*db, sql); }

    // Closes the database and returns its log file.
    std::string closed_log() {
        db.reset();
        return read_file(dir.path() / "corvane_database.log");
    }

    TempDir dir;
    std::unique_ptr<Database> db;
};

}  // namespace corvane::test

#endif
