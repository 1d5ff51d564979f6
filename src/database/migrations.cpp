#include "corvane/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/database_impl.h"
#include "database/schema_installation.h"
#include "database/script.h"
#include "database/text_file.h"

namespace corvane {

namespace {

constexpr int64_t smallest_version = std::numeric_limits<int32_t>::min();
constexpr int64_t largest_version = std::numeric_limits<int32_t>::max();

// Logs the failure of a migration and throws it again, naming the migration.
[[noreturn]] void fail_migration(spdlog::logger& logger, int64_t version, const std::exception& error) {
    logger.error("Migration {} failed: {}", version, error.what());
    throw std::runtime_error("Failed to migrate_up: migration " + std::to_string(version) + ": " + error.what());
}

// The whole name as a positive decimal, by the C library's strtoll rules (leading white space and
// a sign allowed), with nothing after the digits.
std::optional<int64_t> parse_migration_number(const std::string& name) {
    const char* begin = name.c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || end != begin + name.size() || errno == ERANGE || number <= 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

// Empty when the script is missing or unreadable; a refused existence check still throws.
std::string read_script(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) {
        return {};
    }
    return read_whole_file(path).value_or("");
}

std::string directory_name(const Migration& migration) {
    return std::filesystem::path(migration.path()).filename().string();
}

// Two directories with one number would both be applied, the second over the first's version.
void refuse_duplicate_numbers(const Migrations& migrations) {
    const auto& all = migrations.all();
    const auto twin = std::adjacent_find(all.begin(), all.end());
    if (twin != all.end()) {
        throw std::runtime_error("Cannot migrate_up: migration directories '" + directory_name(*twin) + "' and '" +
                                 directory_name(*(twin + 1)) + "' have the same number " +
                                 std::to_string(twin->version()));
    }
}

}  // namespace

std::string Migration::up_sql() const {
    return read_script(std::filesystem::path(path_) / "up.sql");
}

std::string Migration::down_sql() const {
    return read_script(std::filesystem::path(path_) / "down.sql");
}

Migrations::Migrations(const std::string& migrations_dir) {
    namespace fs = std::filesystem;
    if (!fs::exists(migrations_dir) || !fs::is_directory(migrations_dir)) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(migrations_dir)) {
        // The name first: an entry that is no migration by name is never inspected, so one that
        // cannot be (a link that loops) is skipped like any other.
        const auto number = parse_migration_number(entry.path().filename().string());
        if (!number || !entry.is_directory()) {
            continue;
        }
        migrations_.emplace_back(*number, (fs::path(migrations_dir) / entry.path().filename()).string());
    }
    // By version; the path only settles the order of equal numbers, so listings are repeatable.
    std::sort(migrations_.begin(), migrations_.end(), [](const Migration& a, const Migration& b) {
        return a.version() != b.version() ? a.version() < b.version() : a.path() < b.path();
    });
}

std::vector<Migration> Migrations::pending(int64_t version) const {
    std::vector<Migration> above;
    for (const auto& migration : migrations_) {
        if (migration.version() > version) {
            above.push_back(migration);
        }
    }
    return above;
}

int64_t Database::current_version() const {
    Statement statement(impl_->db, "PRAGMA user_version;");
    if (sqlite3_step(statement.handle()) != SQLITE_ROW) {
        throw std::runtime_error("Failed to read user_version: " + engine_message(impl_->db));
    }
    return static_cast<int64_t>(sqlite3_column_int(statement.handle(), 0));
}

void Database::set_version(int64_t version) {
    // The engine would silently store 0 for a number it cannot hold.
    if (version < smallest_version || version > largest_version) {
        throw std::runtime_error("Cannot set_version: version " + std::to_string(version) +
                                 " is outside the range " + std::to_string(smallest_version) + " to " +
                                 std::to_string(largest_version));
    }
    const std::string sql = "PRAGMA user_version = " + std::to_string(version) + ";";
    char* error = nullptr;
    if (sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "Unknown error";
        sqlite3_free(error);
        throw std::runtime_error("Failed to set user_version: " + message);
    }
    impl_->logger->debug("Set database version to {}", version);
}

void Database::migrate_up(const std::string& migrations_dir) {
    auto& logger = *impl_->logger;
    const Migrations migrations(migrations_dir);
    if (migrations.empty()) {
        logger.debug("No migrations found in {}", migrations_dir);
        return;
    }
    refuse_duplicate_numbers(migrations);

    const int64_t current = current_version();
    const std::vector<Migration> pending = migrations.pending(current);
    if (pending.empty()) {
        logger.debug("Database is up to date at version {}", current);
        if (!impl_->schema) {
            install_schema(*impl_);
        }
        return;
    }
    // Refused before anything runs: such a number cannot be recorded as the version.
    if (pending.back().version() > largest_version) {
        throw std::runtime_error("Cannot migrate_up: migration " + std::to_string(pending.back().version()) +
                                 " is beyond the largest version " + std::to_string(largest_version));
    }

    // Every script is read before the first runs: one the engine would cut short at a zero byte
    // refuses the whole run, before a migration is recorded as applied without its tail.
    std::vector<std::string> scripts;
    scripts.reserve(pending.size());
    for (const auto& migration : pending) {
        scripts.push_back(migration.up_sql());
        if (const auto offset = zero_byte_offset(scripts.back())) {
            throw std::runtime_error("Cannot migrate_up: migration " + std::to_string(migration.version()) +
                                     " holds a zero byte at offset " + std::to_string(*offset) + ": " +
                                     (std::filesystem::path(migration.path()) / "up.sql").string());
        }
    }

    logger.info("Applying {} pending migration(s) from version {} to {}", pending.size(), current,
                migrations.latest_version());
    for (size_t i = 0; i < pending.size(); ++i) {
        const int64_t version = pending[i].version();
        logger.info("Applying migration {}", version);
        const std::string& script = scripts[i];
        if (script.empty()) {
            throw std::runtime_error("Cannot migrate_up: migration " + std::to_string(version) +
                                     " has no up.sql file");
        }
        // The write lock is taken before the version is read again: another process migrating the
        // same file either applied this migration first (it is skipped here) or waits for this
        // one, so no migration runs twice.
        try {
            impl_->begin_transaction(true);
        } catch (const std::exception& error) {
            // Beginning inside the caller's transaction is refused as it is, leaving that untouched;
            // any other refusal (the lock not taken in time) is this migration's failure.
            if (in_transaction()) {
                throw;
            }
            fail_migration(logger, version, error);
        }
        int64_t stored = 0;
        try {
            stored = current_version();
            if (stored < version) {
                run_script(*impl_, script);
                set_version(version);
                impl_->commit_transaction();
            }
        } catch (const std::exception& error) {
            impl_->rollback_transaction();
            fail_migration(logger, version, error);
        }
        if (stored >= version) {
            impl_->rollback_transaction();
            logger.info("Migration {} skipped: database already at version {}", version, stored);
            continue;
        }
        logger.info("Migration {} applied successfully", version);
    }

    install_schema(*impl_);
    logger.info("All migrations applied successfully. Database now at version {}", current_version());
}

Database Database::from_migrations(const std::string& db_path, const std::string& migrations_dir,
                                   const DatabaseOptions& options) {
    if (options.read_only) {
        throw std::runtime_error("Cannot from_migrations: read_only mode (use Database constructor to open existing)");
    }
    if (!std::filesystem::exists(migrations_dir)) {
        throw std::runtime_error("Migrations path not found: " + migrations_dir);
    }
    if (!std::filesystem::is_directory(migrations_dir)) {
        throw std::runtime_error("Cannot from_migrations: path is not a directory: " + migrations_dir);
    }
    Database database(db_path, options);
    database.migrate_up(migrations_dir);
    return database;
}

}  // namespace corvane
