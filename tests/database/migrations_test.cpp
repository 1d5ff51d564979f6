/*
 * Tests the database's stored version number and the migration runner. The runner scans a
 * directory into numbered migrations and applies pending up.sql scripts in order. The Versions
 * tests read and write the version on an in-memory database. The MigrateUp tests build a temporary
 * migrations folder and database file, then read the log file from the same directory to check
 * that events happen in the right order. Failure cases check that the version stays at the last
 * migration that succeeded, that no transaction is left open and that no schema is loaded.
 * MigrationRace forks two processes or hooks statement tracing to show that a migration applied
 * meanwhile by another connection is skipped, not run twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include "corvane/database.h"
#include "corvane/migrations.h"
#include "corvane/schema.h"
#include "database/database_impl.h"
#include "test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::error_message;
using test::quiet_options;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Collects each migration's version in list order, so a scan can be compared against a plain
// vector of numbers.
std::vector<int64_t> versions_of(const std::vector<Migration>& migrations) {
    std::vector<int64_t> versions;
    for (const auto& migration : migrations) {
        versions.push_back(migration.version());
    }
    return versions;
}

// Writes only the up.sql script, because applying a migration never reads down.sql.
void add_to(const fs::path& migration, const std::string& up) {
    write_file(migration / "up.sql", up);
}

// Every table has a label column because the final schema validation refuses a collection without
// one. second_up alters Plant, so it only works after first_up has run.
const std::string first_up =
    "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);"
    "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);";
const std::string second_up = "ALTER TABLE Plant ADD COLUMN height REAL;";
const std::string third_up = "CREATE TABLE Person (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);";

// Each test gets a fresh in-memory database, which starts with nothing stored in its version.
class Versions : public ::testing::Test {
protected:
    Database db{":memory:", quiet_options()};
};

TEST_F(Versions, ReadAndWrite) {
    EXPECT_EQ(db.current_version(), 0);
    // The values cover a positive number, a negative one, both 32-bit signed extremes and a return
    // to zero; each must read back unchanged.
    for (const int64_t version : {int64_t{7}, int64_t{-1}, int64_t{std::numeric_limits<int32_t>::max()},
                                  int64_t{std::numeric_limits<int32_t>::min()}, int64_t{0}}) {
        db.set_version(version);
        EXPECT_EQ(db.current_version(), version);
    }
}

TEST_F(Versions, OutOfRangeIsRefusedNotStoredAsZero) {
    db.set_version(5);
    // 2147483648 is one past the 32-bit maximum and -2147483649 one below the minimum. Each is
    // refused with an error naming the range, and the previously stored 5 stays in place.
    for (const int64_t version : {int64_t{2147483648}, int64_t{-2147483649}, std::numeric_limits<int64_t>::max()}) {
        EXPECT_EQ(error_message([&] { db.set_version(version); }),
                  "Cannot set_version: version " + std::to_string(version) +
                      " is outside the range -2147483648 to 2147483647");
        EXPECT_EQ(db.current_version(), 5);
    }
}

int deny_user_version(void*, int action, const char* name, const char*, const char*, const char*) {
    return action == SQLITE_PRAGMA && std::string(name) == "user_version" ? SQLITE_DENY : SQLITE_OK;
}

// A progress handler that returns nonzero makes SQLite interrupt the running statement at its next
// check.
int interrupt_everything(void*) {
    return 1;
}

TEST_F(Versions, EngineFailuresCarryTheEngineMessage) {
    // The raw handle lets the test install engine hooks that the public API does not offer.
    sqlite3* handle = db.impl().db;
    sqlite3_set_authorizer(handle, deny_user_version, nullptr);
    // Both failures keep the engine's own "not authorized" text after the database's prefix, and
    // the prefix differs between reading and setting.
    EXPECT_EQ(error_message([&] { db.current_version(); }), "Failed to prepare statement: not authorized");
    EXPECT_EQ(error_message([&] { db.set_version(3); }), "Failed to set user_version: not authorized");
    // The authorizer is removed first, so that only the interrupt can cause the next failure.
    sqlite3_set_authorizer(handle, nullptr, nullptr);

    // With a count of 1 the handler fires almost at once. The read therefore fails after
    // preparing, with a different prefix than in the authorizer case.
    sqlite3_progress_handler(handle, 1, interrupt_everything, nullptr);
    EXPECT_EQ(error_message([&] { db.current_version(); }), "Failed to read user_version: interrupted");
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    // Once the handler is removed, the version still reads 0, so the failed calls left no state
    // behind.
    EXPECT_EQ(db.current_version(), 0);
}

// The version takes part in transactions: a rollback restores 3, and a commit keeps 4.
TEST_F(Versions, FollowTheTransaction) {
    db.set_version(3);
    db.begin_transaction();
    db.set_version(9);
    EXPECT_EQ(db.current_version(), 9);
    db.rollback();
    EXPECT_EQ(db.current_version(), 3);
    db.begin_transaction();
    db.set_version(4);
    db.commit();
    EXPECT_EQ(db.current_version(), 4);
}

// A name counts as a migration when it parses as a positive integer. Leading zeros, a plus sign
// and leading whitespace are accepted. Trailing characters, zero, negatives, decimals, a lone sign
// or blank, and numbers beyond int64 are rejected. 3000000000 is accepted here even though
// applying it would be refused later.
TEST(MigrationsScan, DirectoryNamesAndTheVersionsTheyGive) {
    TempDir dir;
    const fs::path root = dir.path() / "migrations";
    struct Case {
        std::string name;
        std::optional<int64_t> version;  // empty: not a migration
    };
    const Case cases[] = {
        {"2", 2},        {"10", 10},     {"1", 1},         {"007", 7},    {"+8", 8},
        {" 11", 11},     {"\t12", 12},   {"3000000000", 3000000000},
        {"abc", {}},     {"0", {}},      {"-3", {}},       {"8 ", {}},    {"1a", {}},
        {"m1", {}},      {"1.0", {}},    {"+", {}},        {" ", {}},     {"99999999999999999999", {}},
    };
    std::vector<int64_t> expected;
    for (const auto& c : cases) {
        fs::create_directories(root / c.name);
        if (c.version) {
            expected.push_back(*c.version);
        }
    }
    // Only entries that resolve to a directory count. The plain file 4, the dangling symlink 6 and
    // the symlink 9 to a file are not migrations; the symlink 5 to a real directory is.
    write_file(root / "4", "a plain file");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "5");
    fs::create_directory_symlink(dir.path() / "nowhere", root / "6");
    fs::create_symlink(root / "4", root / "9");
    // Cannot be inspected, but is no migration by name.
    fs::create_symlink(root / "loop", root / "loop");
    // Of the symlinks, only 5 is expected, because it points at an existing directory.
    expected.push_back(5);
    // The scan orders by number, not by name: "10" follows "2", and "007" sits as 7.
    std::sort(expected.begin(), expected.end());

    const Migrations migrations(root.string());
    EXPECT_EQ(versions_of(migrations.all()), expected);
    EXPECT_EQ(migrations.count(), expected.size());
    EXPECT_FALSE(migrations.empty());
    EXPECT_EQ(migrations.latest_version(), 3000000000);
    // The sorted list is 1, 2, 5, 7, 8, 10, 11, 12, 3000000000, so index 3 is version 7. Its path
    // keeps the directory name "007" as written.
    EXPECT_EQ(migrations.all()[3].path(), (root / "007").string());
    std::vector<int64_t> iterated;
    for (const auto& migration : migrations) {
        iterated.push_back(migration.version());
    }
    EXPECT_EQ(iterated, expected);
}

// pending(v) returns the migrations numbered above v, in order. With 1, 2 and 10, pending(2) gives
// 10, pending(10) gives nothing and pending(-5) gives all three.
TEST(MigrationsScan, PendingAndEmptyLists) {
    TempDir dir;
    for (const char* name : {"2", "10", "1"}) {
        fs::create_directories(dir.path() / name);
    }
    const Migrations migrations(dir.path().string());
    EXPECT_THAT(versions_of(migrations.pending(2)), ElementsAre(10));
    EXPECT_THAT(versions_of(migrations.pending(10)), IsEmpty());
    EXPECT_THAT(versions_of(migrations.pending(-5)), ElementsAre(1, 2, 10));

    const std::string file = write_file(dir.path() / "file", "x");
    // A default-constructed list, a missing path and a regular file all give an empty list whose
    // latest_version is 0.
    for (const Migrations& none : {Migrations(), Migrations(dir.file("missing")), Migrations(file)}) {
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(none.count(), 0u);
        EXPECT_EQ(none.latest_version(), 0);
    }
}

// The scripts are returned byte for byte, including the CRLF ending, and a missing script reads as
// an empty string. Ordering and equality use the version alone, so a different path still compares
// equal.
TEST(MigrationsScan, MigrationValues) {
    TempDir dir;
    write_file(dir.path() / "3" / "up.sql", "CREATE TABLE a (x);\r\n");
    write_file(dir.path() / "3" / "down.sql", "DROP TABLE a;");
    fs::create_directories(dir.path() / "4");
    const Migration three(3, dir.file("3"));
    const Migration four(4, dir.file("4"));
    EXPECT_EQ(three.up_sql(), "CREATE TABLE a (x);\r\n");
    EXPECT_EQ(three.down_sql(), "DROP TABLE a;");
    EXPECT_EQ(four.up_sql(), "");
    EXPECT_EQ(four.down_sql(), "");
    EXPECT_TRUE(three < four);
    EXPECT_EQ(three, Migration(3, "elsewhere"));
    EXPECT_EQ(three <=> Migration(3, "x"), std::strong_ordering::equal);
}

class MigrateUp : public ::testing::Test {
protected:
    TempDir dir;
    fs::path migrations = dir.path() / "migrations";
    std::string db_path = dir.file("study.db");

    void add(const std::string& name, const std::string& up) { add_to(migrations / name, up); }
    // The database writes its log into the temporary directory that also holds study.db.
    std::string log() { return read_file(dir.path() / "corvane_database.log"); }
    std::string dir_text() const { return migrations.string(); }
};

TEST_F(MigrateUp, AppliesPendingMigrationsInOrderAndInstallsTheSchema) {
    add("1", first_up);
    // The script sets user_version to 77 itself; the comment below shows which number ends up
    // stored.
    add("2", second_up + "PRAGMA user_version = 77;");
    {
        Database db = Database::from_migrations(db_path, dir_text(), quiet_options());
        // The migration's own number wins over a version the script sets.
        EXPECT_EQ(db.current_version(), 2);
        ASSERT_NE(db.impl().schema, nullptr);
        // After the run, the schema is loaded from the migrated file, and it includes the column
        // that migration 2 added.
        EXPECT_THAT(db.impl().schema->table_names(), ElementsAre("Configuration", "Plant"));
        EXPECT_TRUE(db.impl().schema->get_table("Plant")->has_column("height"));
        ASSERT_NE(db.impl().type_validator, nullptr);

        // Nothing pending: only the up-to-date line, and the loaded schema is kept as it is.
        const Schema* loaded = db.impl().schema.get();
        // The second call finds nothing pending.
        db.migrate_up(dir_text());
        // The same pointer shows that the schema was not rebuilt.
        EXPECT_EQ(db.impl().schema.get(), loaded);
    }
    const std::string text = log();
    const char* lines[] = {
        "[info] Applying 2 pending migration(s) from version 0 to 2",
        "[info] Applying migration 1",
        "[debug] Transaction started",
        "[debug] Set database version to 1",
        "[debug] Transaction committed",
        "[info] Migration 1 applied successfully",
        "[info] Applying migration 2",
        "[debug] Set database version to 2",
        "[info] Migration 2 applied successfully",
        "[info] All migrations applied successfully. Database now at version 2",
        "[debug] Database is up to date at version 2",
    };
    // Each expected line is searched from the previous match onward, so the lines must appear in
    // this order, with other lines allowed in between.
    size_t position = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line, position);
        ASSERT_NE(found, std::string::npos) << line;
        position = found;
    }
}

// Migration 3 is added only after the first file exists, so the later run must apply just 3 and
// keep the oak row.
TEST_F(MigrateUp, ExistingFileKeepsItsDataAndGetsOnlyNewerMigrations) {
    add("1", first_up);
    add("2", second_up);
    {
        Database db = Database::from_migrations(db_path, dir_text(), quiet_options());
        db.execute("INSERT INTO Plant (label, height) VALUES ('oak', 3.5)");
    }
    add("3", third_up);
    {
        // Opened plainly, nothing is loaded; an up-to-date run loads and validates it.
        Database db(db_path, quiet_options());
        EXPECT_EQ(db.impl().schema, nullptr);
        // With migration 3 moved away, the run sees nothing pending at version 2, yet it still
        // loads the schema. Person's absence confirms that 3 did not run.
        fs::rename(migrations / "3", dir.path() / "later");
        db.migrate_up(dir_text());
        ASSERT_NE(db.impl().schema, nullptr);
        EXPECT_FALSE(db.impl().schema->has_table("Person"));
        // Migration 3 is put back so that from_migrations below applies it.
        fs::rename(dir.path() / "later", migrations / "3");
    }
    Database db = Database::from_migrations(db_path, dir_text(), quiet_options());
    EXPECT_EQ(db.current_version(), 3);
    EXPECT_TRUE(db.impl().schema->has_table("Person"));
    EXPECT_EQ(db.query_float("SELECT height FROM Plant WHERE label = 'oak'"), 3.5);
}

// migrate_up treats a missing path or a regular file as having no migrations and only logs at
// debug level. from_migrations refuses both with different messages.
TEST_F(MigrateUp, NothingToApply) {
    const std::string file = write_file(dir.path() / "file", "x");
    {
        Database db(db_path, quiet_options());
        db.migrate_up(dir.file("missing"));
        db.migrate_up(file);
        EXPECT_EQ(db.impl().schema, nullptr);
    }
    EXPECT_THAT(log(), HasSubstr("[debug] No migrations found in " + dir.file("missing")));
    EXPECT_THAT(log(), HasSubstr("[debug] No migrations found in " + file));
    EXPECT_EQ(error_message([&] { Database::from_migrations(db_path, dir.file("missing"), quiet_options()); }),
              "Migrations path not found: " + dir.file("missing"));
    EXPECT_EQ(error_message([&] { Database::from_migrations(db_path, file, quiet_options()); }),
              "Cannot from_migrations: path is not a directory: " + file);
    // In read-only mode the refusal names read_only even though the path is missing, so that check
    // comes before the path check.
    EXPECT_EQ(error_message([&] { Database::from_migrations(db_path, dir.file("missing"), quiet_options(true)); }),
              "Cannot from_migrations: read_only mode (use Database constructor to open existing)");
}

// In every case migration 1 and migration 3 are good and migration 2 is broken. The run must stop
// at 2, keep version 1 and Plant, leave no transaction open and create nothing from 2 or 3.
// Scripts refused before running give a "Cannot" message and log no error. Scripts whose SQL fails
// give "Failed to" and are logged after the rollback.
TEST_F(MigrateUp, FailuresStopTheRunAndKeepEarlierMigrations) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make_second;
        std::string message;
        bool logged_as_failed;
    };
    const Case cases[] = {
        {"no up.sql", [](const fs::path& path) { fs::create_directories(path); },
         "Cannot migrate_up: migration 2 has no up.sql file", false},
        // Only a reverse script: listed, refused when applied, and the reverse script never runs.
        {"down only", [](const fs::path& path) { write_file(path / "down.sql", "DROP TABLE Plant;"); },
         "Cannot migrate_up: migration 2 has no up.sql file", false},
        {"empty up.sql", [](const fs::path& path) { write_file(path / "up.sql", ""); },
         "Cannot migrate_up: migration 2 has no up.sql file", false},
        {"second statement fails",
         [](const fs::path& path) { write_file(path / "up.sql", third_up + "INSERT INTO Nowhere VALUES (1);"); },
         "Failed to migrate_up: migration 2: Failed to execute SQL: no such table: Nowhere", true},
        {"up.sql is a FIFO",
         [](const fs::path& path) {
             fs::create_directories(path);
             // A named pipe where up.sql should be is reported as a missing script, like the other
             // refused cases.
             ASSERT_EQ(::mkfifo((path / "up.sql").c_str(), 0600), 0);
         },
         "Cannot migrate_up: migration 2 has no up.sql file", false},
        // Committing part way would leave the table without its version.
        {"script commits",
         [](const fs::path& path) { write_file(path / "up.sql", third_up + "COMMIT; INSERT INTO Nowhere VALUES (1);"); },
         "Failed to migrate_up: migration 2: Failed to execute SQL: a schema or migration script may not begin, "
         "commit or roll back a transaction (savepoints are allowed)",
         true},
        {"script rolls back",
         [](const fs::path& path) { write_file(path / "up.sql", third_up + "ROLLBACK;"); },
         "Failed to migrate_up: migration 2: Failed to execute SQL: a schema or migration script may not begin, "
         "commit or roll back a transaction (savepoints are allowed)",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and database file, so one case cannot leave state for
        // the next.
        TempDir own;
        add_to(own.path() / "m" / "1", first_up);
        c.make_second(own.path() / "m" / "2");
        add_to(own.path() / "m" / "3", "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);");
        {
            Database db(own.file("study.db"), quiet_options());
            EXPECT_EQ(error_message([&] { db.migrate_up((own.path() / "m").string()); }), c.message);
            EXPECT_EQ(db.current_version(), 1);
            EXPECT_FALSE(db.in_transaction());
            // Person comes from migration 2's first statement in the cases where it ran. Its
            // absence shows that the statements run before the failure were rolled back.
            EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master WHERE name IN ('Person', 'Tree')"), 0);
            EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master WHERE name = 'Plant'"), 1);
            // The run stopped before the schema installation.
            EXPECT_EQ(db.impl().schema, nullptr);
        }
        const std::string text = read_file(own.path() / "corvane_database.log");
        EXPECT_THAT(text, HasSubstr("[info] Applying migration 2"));
        EXPECT_THAT(text, Not(HasSubstr("[info] Applying migration 3")));
        if (c.logged_as_failed) {
            // The rollback must be logged before the error line.
            EXPECT_LT(text.find("[debug] Transaction rolled back"), text.find("[error] Migration 2 failed: "));
            // The log holds only the cause, so the "Failed to migrate_up: migration 2: " prefix is
            // cut off the expected message.
            const std::string cause = c.message.substr(std::string("Failed to migrate_up: migration 2: ").size());
            EXPECT_THAT(text, HasSubstr("[error] Migration 2 failed: " + cause));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("[error]")));
        }
    }
}

// Each migration opens its own transaction, so inside the caller's transaction the begin fails
// without naming a migration. The caller's transaction stays open, and its insert commits
// normally.
TEST_F(MigrateUp, RefusedInsideCallersTransactionUnwrapped) {
    add("1", first_up);
    Database db(db_path, quiet_options());
    db.execute_raw("CREATE TABLE t (x INTEGER);");
    db.begin_transaction();
    db.execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
              "Failed to begin transaction: cannot start a transaction within a transaction");
    EXPECT_TRUE(db.in_transaction());
    db.commit();
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t"), 1);
    EXPECT_EQ(db.current_version(), 0);
}

// Another connection holds the write lock for longer than the migration waits for it.
TEST_F(MigrateUp, TimingOutOnTheLockNamesTheMigration) {
    add("1", first_up);
    {
        Database db(db_path, quiet_options());
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock on the other connection right away.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        // A 1 ms busy timeout makes the migration give up almost at once instead of waiting.
        sqlite3_busy_timeout(db.impl().db, 1);
        EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
                  "Failed to migrate_up: migration 1: Failed to begin transaction: database is locked");
        // Closing the other connection releases its lock before the state is checked.
        sqlite3_close(other);
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(db.current_version(), 0);
    }
    EXPECT_THAT(log(), HasSubstr("[error] Migration 1 failed: Failed to begin transaction: database is locked"));
}

TEST_F(MigrateUp, ReadOnlyDatabaseFailsInTheEngine) {
    add("1", first_up);
    { Database create(db_path, quiet_options()); }
    Database db(db_path, quiet_options(true));
    EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
              "Failed to migrate_up: migration 1: Failed to execute SQL: attempt to write a readonly database");
}

// Migrations 2 and 3 both run and the version reaches 3, but the final validation fails. The
// schema loaded earlier stays in place, so even Tree is not visible in it.
TEST_F(MigrateUp, FinalSchemaBreakingTheConventions) {
    add("1", first_up);
    Database db(db_path, quiet_options());
    db.migrate_up(dir_text());
    const Schema* loaded = db.impl().schema.get();
    add("2", "CREATE TABLE Tree (id INTEGER PRIMARY KEY);");
    add("3", "CREATE TABLE Bush (id INTEGER PRIMARY KEY);");
    EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
              "Failed to validate schema: Collection 'Bush' must have a 'label' column");
    EXPECT_EQ(db.current_version(), 3);
    EXPECT_EQ(db.impl().schema.get(), loaded);
    EXPECT_FALSE(db.impl().schema->has_table("Tree"));
}

// "02" and "2" both parse to 2. The clash is found before migration 1 runs, so the file stays
// empty.
TEST_F(MigrateUp, SameNumberTwiceIsRefusedBeforeAnythingRuns) {
    add("1", first_up);
    add("02", second_up);
    add("2", second_up);
    Database db(db_path, quiet_options());
    EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
              "Cannot migrate_up: migration directories '02' and '2' have the same number 2");
    EXPECT_EQ(db.current_version(), 0);
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master"), 0);
}

TEST_F(MigrateUp, NumberBeyondTheVersionRangeIsRefusedBeforeAnythingRuns) {
    add("1", first_up);
    // 2147483648 is one past the largest 32-bit version. The scan accepts it, but migrate_up
    // refuses it before applying anything.
    add("2147483648", second_up);
    Database db(db_path, quiet_options());
    EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
              "Cannot migrate_up: migration 2147483648 is beyond the largest version 2147483647");
    EXPECT_EQ(db.current_version(), 0);
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master"), 0);

    // The largest storable number itself is fine.
    fs::rename(migrations / "2147483648", migrations / "2147483647");
    db.migrate_up(dir_text());
    EXPECT_EQ(db.current_version(), 2147483647);
}

// The engine reads a script up to its first zero byte: the statements after it, a syntax error
// among them, would be skipped while the migration is recorded as applied.
TEST_F(MigrateUp, ScriptWithAZeroByteIsRefusedBeforeAnythingRuns) {
    add("1", first_up);
    // The zero byte follows "CREATE TABLE Early (x);\n", which is 24 bytes long, so it sits at
    // zero-based offset 24.
    add("2", std::string("CREATE TABLE Early (x);\n") + '\0' + "\n" + second_up + "THIS IS NOT SQL;");
    Database db(db_path, quiet_options());
    const std::string script = (migrations / "2" / "up.sql").string();
    EXPECT_EQ(error_message([&] { db.migrate_up(dir_text()); }),
              "Cannot migrate_up: migration 2 holds a zero byte at offset 24: " + script);
    EXPECT_EQ(db.current_version(), 0);
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_master"), 0);
    // Early is not created either, because the whole script is checked before anything runs.
    EXPECT_EQ(db.impl().schema, nullptr);
}

// A study at version 1 whose migration 2 adds one to a counter: applied twice, it would add two.
// Its scalar sub-query makes the migration last about a tenth of a second while it holds the lock.
class MigrationRace : public MigrateUp {
protected:
    // Builds a study at version 1 with a counter at 0, then adds migration 2 for the tests to
    // apply.
    void SetUp() override {
        add("1",
            "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);"
            "CREATE TABLE Item (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, value INTEGER);"
            "INSERT INTO Item (label, value) VALUES ('counter', 0);");
        // The temporary Database is destroyed at the end of this statement, which closes its
        // connection before the tests open theirs.
        Database::from_migrations(db_path, dir_text(), quiet_options());
        // The sub-query counts 300000 rows, so its condition is always true and the counter goes
        // up by exactly one.
        add("2",
            "UPDATE Item SET value = value + 1 WHERE (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
            "FROM n WHERE x < 300000) SELECT count(*) FROM n) > 0;");
    }

    // Reads through a fresh connection, so only committed changes are seen.
    int64_t counter() {
        Database db(db_path, quiet_options());
        return db.query_integer("SELECT value FROM Item").value();
    }
};

// Two processes started together both find migration 2 pending; the one that gets the lock second
// must find it applied and skip it.
TEST_F(MigrationRace, TwoProcessesApplyEachMigrationOnce) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Later rounds reset the counter to 0 and the version to 1, so migration 2 is pending
        // again.
        if (round > 0) {
            Database db(db_path, quiet_options());
            db.execute("UPDATE Item SET value = 0");
            db.set_version(1);
        }
        int start[2];
        // The pipe acts as a start gate: a child's read returns only once the parent has closed
        // the write end.
        ASSERT_EQ(::pipe(start), 0);
        // Flushing stdio before fork keeps buffered output from being written again by each child.
        std::fflush(nullptr);
        pid_t children[2];
        for (pid_t& child : children) {
            child = ::fork();
            if (child == 0) {
                ::alarm(10);
                ::close(start[1]);
                char byte;
                // Both wait here until the parent closes its end, so they begin together.
                (void)!::read(start[0], &byte, 1);
                try {
                    // The child exits 0 only if it ends at version 2. An exception prints its
                    // message and exits 99. _exit skips the normal exit handling that the child's
                    // inherited test state would otherwise run.
                    Database db = Database::from_migrations(db_path, dir_text(), quiet_options());
                    ::_exit(db.current_version() == 2 ? 0 : 1);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                    ::_exit(99);
                }
            }
        }
        ::close(start[0]);
        ::close(start[1]);
        // Closing both ends in the parent releases both children at once. Each child must then
        // exit normally with status 0.
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // A counter of 1 proves that migration 2 ran once across both processes.
        EXPECT_EQ(counter(), 1);
    }
}

// Another connection that applies migration 2 itself just as this one begins the migration's
// transaction, after this one read the version outside it.
struct Interloper {
    // A second connection to the same file. A result of -1 means it has not acted yet.
    sqlite3* other = nullptr;
    int result = -1;
};

// Statement trace callback in which the fourth argument is the SQL text. On the first statement
// starting with BEGIN, the other connection adds one to the counter, sets the version to 2 and
// commits, all before this connection's transaction begins. Storing the result makes it act only
// once.
int apply_before_begin(unsigned, void* context, void*, void* sql) {
    auto& interloper = *static_cast<Interloper*>(context);
    if (interloper.result == -1 && std::string_view(static_cast<const char*>(sql)).starts_with("BEGIN")) {
        interloper.result = sqlite3_exec(
            interloper.other, "BEGIN; UPDATE Item SET value = value + 1; PRAGMA user_version = 2; COMMIT;", nullptr,
            nullptr, nullptr);
    }
    return 0;
}

// The runner has already read version 1 outside its transaction. It must then read 2 again inside
// the transaction, roll back and log a skip, so the only increment is the interloper's.
TEST_F(MigrationRace, MigrationAppliedMeanwhileIsSkipped) {
    Interloper interloper;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &interloper.other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    {
        Database db(db_path, quiet_options());
        sqlite3_trace_v2(db.impl().db, SQLITE_TRACE_STMT, apply_before_begin, &interloper);
        db.migrate_up(dir_text());
        // Tracing is removed before the checks below run their own statements.
        sqlite3_trace_v2(db.impl().db, 0, nullptr, nullptr);
        EXPECT_EQ(interloper.result, SQLITE_OK);
        EXPECT_EQ(db.current_version(), 2);
        // The run changed the file's schema, if only through another connection: it is loaded.
        ASSERT_NE(db.impl().schema, nullptr);
        EXPECT_TRUE(db.impl().schema->has_table("Item"));
    }
    sqlite3_close(interloper.other);
    const std::string text = log();
    EXPECT_EQ(counter(), 1);
    EXPECT_THAT(text, Not(HasSubstr("Migration 2 applied successfully")));
    size_t position = 0;
    for (const char* line : {"[info] Applying 1 pending migration(s) from version 1 to 2", "[info] Applying migration 2",
                             "[debug] Transaction started", "[debug] Transaction rolled back",
                             "[info] Migration 2 skipped: database already at version 2",
                             "[info] All migrations applied successfully. Database now at version 2"}) {
        const size_t found = text.find(line, position);
        ASSERT_NE(found, std::string::npos) << line;
        position = found;
    }
}

}  // namespace
}  // namespace corvane
