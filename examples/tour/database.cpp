// The tour of the database and its schema: a study built from a schema file, plain SQL with bound
// parameters and a transaction, a study brought up to date by migrations, and an existing study
// reopened. README.md and docs/database.md quote this file.
#include <corvane/database.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "tour.h"

namespace {

void build_and_query() {
    corvane::Database study = corvane::Database::from_schema("study.db", "schema.sql");
    study.execute("INSERT INTO Plant (label, capacity) VALUES (?, ?)", {std::string("North"), 120.5});
    study.begin_transaction();
    study.execute("UPDATE Plant SET capacity = ? WHERE label = ?", {150.0, std::string("North")});
    study.commit();
    std::optional<double> total = study.query_float("SELECT sum(capacity) FROM Plant");

    corvane::Database migrated = corvane::Database::from_migrations("migrated.db", "migrations");
    int64_t version = migrated.current_version();  // 2: both migrations applied

    tour::expect(total == 150.0, "a total capacity of 150");
    tour::expect(version == 2, "version 2 after the migrations");
    tour::expect(!study.in_transaction(), "no transaction open after the commit");
}

void plain_sql() {
    corvane::DatabaseOptions options;
    options.console_level = corvane::LogLevel::WARN;
    corvane::Database db("notes/notes.db", options);  // makes notes/ when it is missing
    db.execute_raw("CREATE TABLE Note (id INTEGER PRIMARY KEY, text TEXT, weight REAL);");
    db.execute("INSERT INTO Note (text, weight) VALUES (?, ?)", {std::string("  padded\n"), 2.5});
    corvane::Result notes = db.execute("SELECT id, text, weight FROM Note WHERE weight > ?", {int64_t{1}});
    for (const corvane::Row& note : notes) {
        std::cout << *note.get_integer(0) << ": '" << *note.get_string(1) << "'\n";  // 1: 'padded'
    }
    std::optional<int64_t> weight = db.query_integer("SELECT weight FROM Note");  // empty: a float is no integer

    tour::expect(notes.row_count() == 1 && notes[0].get_string(1) == "padded", "the bound text trimmed");
    tour::expect(!weight.has_value(), "no integer read from a float cell");
    tour::expect(std::filesystem::exists("notes/corvane_database.log"), "a log file beside the database");
}

void reopen_with_migrations_or_schema() {
    // A study made by its migrations earlier, and a schema file whose statements can run again.
    corvane::Database::from_migrations("study.db", "migrations");
    std::ofstream("reload.sql") << "-- the tables exist already\n";

    auto study = corvane::Database::from_migrations("study.db", "migrations");  // applies only what is pending
    // or
    corvane::Database db("study.db");
    db.apply_schema("reload.sql");  // CREATE TABLE IF NOT EXISTS ..., or only a comment

    tour::expect(study.current_version() == 2 && db.read_element_ids("Plant").empty(), "a reopened study");
}

void no_schema_loaded() {
    std::string message;
    corvane::Database db("study.db");  // the plain constructor loads no schema
    try {
        db.read_element_ids("Plant");
    } catch (const std::runtime_error& error) {
        std::cout << error.what() << '\n';  // Cannot read_element_ids: no schema loaded
        message = error.what();
    }

    tour::expect(message == "Cannot read_element_ids: no schema loaded", "the typed read refused");
}

void host_program() {
    corvane::Database db("study.db", {.read_only = false, .console_level = corvane::LogLevel::WARN});
    db.execute("INSERT INTO Plant (label) VALUES (?)", {std::string("North")});
    auto count = db.query_integer("SELECT count(*) FROM Plant");

    tour::expect(count == 1, "one plant");
}

}  // namespace

int main(int argc, char** argv) {
    return tour::run(argc, argv, "database", [] {
        build_and_query();
        plain_sql();
        std::filesystem::remove("study.db");
        reopen_with_migrations_or_schema();
        no_schema_loaded();
        host_program();
    });
}
