#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/schema_validator.h"
#include "database/schema_installation.h"
#include "database/script.h"
#include "database/text_file.h"

namespace corvane {

namespace {

// The files the engine keeps beside a database; a stale journal left behind would be replayed
// into whatever database is created next at that path.
const char* const companion_suffixes[] = {"-journal", "-wal", "-shm"};

// The whole script of a schema file; an unreadable or empty file is refused.
std::string read_schema_script(const std::string& schema_file) {
    auto script = read_whole_file(schema_file);
    if (!script) {
        throw std::runtime_error("Failed to apply_schema: could not open file: " + schema_file);
    }
    if (script->empty()) {
        throw std::runtime_error("Cannot apply_schema: schema file is empty: " + schema_file);
    }
    return std::move(*script);
}

// The engine would run the script only up to its first zero byte and skip the rest unseen.
void refuse_zero_byte(const std::string& script, const std::string& schema_file) {
    if (const auto offset = zero_byte_offset(script)) {
        throw std::runtime_error("Cannot apply_schema: schema file holds a zero byte at offset " +
                                 std::to_string(*offset) + ": " + schema_file);
    }
}

// Everything that would make from_schema fail after the old database is gone is checked here,
// while the old database still exists. An unreadable or empty file, or one holding a zero byte,
// gets the message that apply_schema would give for it. Returns the script: the file is not read again once the old
// database is gone, since opening the new one may change it (the directory's log file).
std::string read_schema_file_before_removal(const std::string& db_path, const std::string& schema_file) {
    namespace fs = std::filesystem;
    if (!fs::exists(schema_file)) {
        throw std::runtime_error("Schema file not found: " + schema_file);
    }
    if (!fs::is_regular_file(schema_file)) {
        throw std::runtime_error("Cannot from_schema: schema file is not a regular file: " + schema_file);
    }
    std::string script = read_schema_script(schema_file);
    if (db_path != ":memory:") {
        std::vector<std::string> doomed{db_path};
        for (const char* suffix : companion_suffixes) {
            doomed.push_back(db_path + suffix);
        }
        for (const auto& path : doomed) {
            if (fs::exists(path) && fs::equivalent(schema_file, path)) {
                throw std::runtime_error("Cannot from_schema: schema file is the database file: " + schema_file);
            }
        }
    }
    // The database file itself holds zero bytes: that refusal says more and comes first.
    refuse_zero_byte(script, schema_file);
    return script;
}

void remove_database_files(const std::string& db_path) {
    // Companions first: should removing one fail, the database is still whole with its journal.
    for (const char* suffix : companion_suffixes) {
        std::filesystem::remove(db_path + suffix);
    }
    std::filesystem::remove(db_path);
}

}  // namespace

InstalledSchema install_schema(Database::Impl& impl) {
    auto schema = std::make_unique<Schema>(Schema::from_database(impl.db));
    SchemaValidator(*schema).validate();
    auto type_validator = std::make_unique<TypeValidator>(*schema);

    InstalledSchema previous{std::move(impl.schema), std::move(impl.type_validator)};
    impl.schema = std::move(schema);
    impl.type_validator = std::move(type_validator);
    // Statements prepared against the old tables are of no further use.
    impl.clear_statement_cache();
    return previous;
}

void restore_schema(Database::Impl& impl, InstalledSchema previous) {
    impl.type_validator = std::move(previous.type_validator);
    impl.schema = std::move(previous.schema);
    impl.clear_statement_cache();
}

namespace {

// Runs the script of `schema_file`, already read, and installs the resulting schema.
void apply_schema_script(Database::Impl& impl, const std::string& script, const std::string& schema_file) {
    impl.logger->info("Applying schema from: {}", schema_file);

    impl.begin_transaction();
    InstalledSchema previous;
    bool installed = false;
    try {
        run_script(impl, script);
        previous = install_schema(impl);
        installed = true;
        impl.commit_transaction();
    } catch (const std::exception& error) {
        impl.rollback_transaction();
        // The tables the new schema describes were rolled back with the transaction.
        if (installed) {
            restore_schema(impl, std::move(previous));
        }
        impl.logger->error("Failed to apply schema: {}", error.what());
        throw;
    }
    impl.logger->info("Schema applied successfully");
}

}  // namespace

void Database::apply_schema(const std::string& schema_file) {
    const std::string script = read_schema_script(schema_file);
    refuse_zero_byte(script, schema_file);
    apply_schema_script(*impl_, script, schema_file);
}

Database Database::from_schema(const std::string& db_path, const std::string& schema_file,
                               const DatabaseOptions& options) {
    if (options.read_only) {
        throw std::runtime_error("Cannot from_schema: read_only mode (use Database constructor to open existing)");
    }
    const std::string script = read_schema_file_before_removal(db_path, schema_file);
    if (db_path != ":memory:") {
        remove_database_files(db_path);
    }
    Database database(db_path, options);
    apply_schema_script(database.impl(), script, schema_file);
    return database;
}

}  // namespace corvane
