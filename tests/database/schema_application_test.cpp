/*
 * Tests that Database::from_schema and apply_schema read a schema script, run it in one
 * transaction, check it against the library's rules and load the resulting catalogue into
 * impl().schema and impl().type_validator. from_schema removes any database at the path, along
 * with its journal, WAL and shared-memory files, and then builds a new one. Checks on the script
 * file itself, such as missing, empty, zero byte, not a regular file or the database's own file,
 * come before anything is opened or removed. A failed application rolls back and keeps the earlier
 * Schema object. Each test reads the directory's log only after every database is closed, then
 * checks the order of its lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "corvane/database.h"
#include "corvane/element.h"
#include "database/database_impl.h"
#include "database/type_validator.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// "Order" is quoted because it is a keyword; Order_vector_lines is the group table of Order, keyed
// by id and vector_index, and its rows cascade with their Order.
const std::string study_schema = R"(
    CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
    CREATE TABLE "Order" (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, amount REAL);
    CREATE TABLE Order_vector_lines (
        id INTEGER, vector_index INTEGER, quantity INTEGER,
        PRIMARY KEY (id, vector_index),
        FOREIGN KEY (id) REFERENCES "Order"(id) ON DELETE CASCADE ON UPDATE CASCADE);
)";
// Put in front of a failing statement to show that a statement which did run is undone too.
const std::string second_collection =
    "CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, height REAL);";

std::vector<std::string> loaded_tables(const Database& db) {
    return db.impl().schema ? db.impl().schema->table_names() : std::vector<std::string>{"<none>"};
}

class SchemaApplication : public ::testing::Test {
protected:
    TempDir dir;
    // A path inside the temporary directory; nothing is created there until a database opens it.
    std::string db_path = dir.file("study.db");
    // write_file returns the path it wrote, so this is the path of a script holding study_schema.
    std::string schema_file = write_file(dir.path() / "schema.sql", study_schema);

    // The log file, readable once every database of the directory is closed.
    std::string log() { return read_file(dir.path() / "corvane_database.log"); }
    // Asks the engine's catalogue directly rather than the loaded Schema, so it also sees tables
    // that were never loaded.
    bool has_table(Database& db, const std::string& table) {
        return db.query_integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}) == 1;
    }
};

TEST_F(SchemaApplication, FromSchemaBuildsAndInstalls) {
    {
        Database db = Database::from_schema(db_path, schema_file, quiet_options());
        EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "Order", "Order_vector_lines"));
        ASSERT_NE(db.impl().type_validator, nullptr);
        // Throws if Order.amount is unknown or is not REAL, which would fail the test; this shows
        // the validator was built from the new schema.
        db.impl().type_validator->validate_scalar("create_element", "Order", "amount", 1.5);
        EXPECT_FALSE(db.in_transaction());
    }
    // Read after the block above, once the database is closed and the log is complete.
    const std::string text = log();
    // find gives npos for a missing line, and npos is greater than any position, so EXPECT_LT
    // alone would pass when a later line is missing; that is why the last line is checked for
    // presence as well.
    const auto at = [&](const std::string& line) { return text.find(line); };
    EXPECT_LT(at("[info] Applying schema from: " + schema_file), at("[debug] Transaction started"));
    EXPECT_LT(at("[debug] Transaction started"), at("[debug] Transaction committed"));
    EXPECT_LT(at("[debug] Transaction committed"), at("[info] Schema applied successfully"));
    EXPECT_NE(at("[info] Schema applied successfully"), std::string::npos);
}

// Only the engine's own tables are left out of the schema: a collection whose name merely begins
// with "sqlite" is loaded with its group tables and takes elements.
TEST_F(SchemaApplication, ACollectionNamedLikeTheEnginesTablesIsLoaded) {
    write_file(schema_file, R"(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT UNIQUE NOT NULL);
        CREATE TABLE SQLiteRun (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE SQLiteRun_vector_steps (
            id INTEGER, vector_index INTEGER, step REAL, PRIMARY KEY (id, vector_index),
            FOREIGN KEY (id) REFERENCES SQLiteRun(id) ON DELETE CASCADE ON UPDATE CASCADE);
    )");
    Database db = Database::from_schema(db_path, schema_file, quiet_options());
    EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "SQLiteRun", "SQLiteRun_vector_steps"));
    // The "step" vector is stored in the group table SQLiteRun_vector_steps, so reading it back
    // shows the group table was recognised.
    const int64_t id = db.create_element("SQLiteRun", Element().set("label", "first").set("step", std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(db.read_vector_floats_by_id("SQLiteRun", "step", id), (std::vector<double>{1.5, 2.5}));
}

TEST_F(SchemaApplication, FromSchemaReplacesAnExistingDatabase) {
    {
        Database old(db_path, quiet_options());
        old.execute_raw("CREATE TABLE Old (x INTEGER); INSERT INTO Old VALUES (1);");
    }
    // Leftovers of an old database that must not be replayed into the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        // Leftover files with the names the engine gives its rollback journal, WAL and
        // shared-memory files.
        write_file(db_path + suffix, "stale");
    }
    Database db = Database::from_schema(db_path, schema_file, quiet_options());
    EXPECT_FALSE(has_table(db, "Old"));
    EXPECT_TRUE(has_table(db, "Order"));
    // from_schema removes all three, so none of them is replayed into the new file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(db_path + suffix)) << suffix;
    }
}

TEST_F(SchemaApplication, FromSchemaRefusesBeforeTouchingTheDatabase) {
    {
        Database old(db_path, quiet_options());
        old.execute_raw("CREATE TABLE Old (x INTEGER);");
    }
    // The exact bytes of the existing database, compared after each refused call.
    const std::string original = read_file(db_path);
    const std::string missing = dir.file("missing.sql");
    const std::string empty = write_file(dir.path() / "empty.sql", "");
    // A zero byte at index 0 followed by a valid schema, so only the zero-byte check can refuse
    // it.
    const std::string zero = write_file(dir.path() / "zero.sql", std::string(1, '\0') + study_schema);
    // A schema path that is one of the database's own side files; it also holds the schema text,
    // so the check has to go by path and not by content.
    const std::string journal = write_file(db_path + "-journal", study_schema);
    // A symlink to the database; it is refused under its own name as well.
    std::filesystem::create_symlink(db_path, dir.path() / "link.sql");
    struct Case {
        std::string schema;
        bool read_only;
        std::string message;
    };
    // The read-only case comes first and wins even over a missing file, so the mode is checked
    // before the file is.
    const Case cases[] = {
        {missing, true, "Cannot from_schema: read_only mode (use Database constructor to open existing)"},
        {missing, false, "Schema file not found: " + missing},
        {dir.path().string(), false, "Cannot from_schema: schema file is not a regular file: " + dir.path().string()},
        // The message apply_schema gives for such a file, but before anything is removed.
        {empty, false, "Cannot apply_schema: schema file is empty: " + empty},
        {zero, false, "Cannot apply_schema: schema file holds a zero byte at offset 0: " + zero},
        {db_path, false, "Cannot from_schema: schema file is the database file: " + db_path},
        {dir.file("link.sql"), false, "Cannot from_schema: schema file is the database file: " + dir.file("link.sql")},
        {journal, false, "Cannot from_schema: schema file is the database file: " + journal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message([&] { Database::from_schema(db_path, c.schema, quiet_options(c.read_only)); }),
                  c.message);
        // After each refusal the database is unchanged to the byte, and its journal file at 236 is
        // left in place as well.
        EXPECT_EQ(read_file(db_path), original) << c.schema;
        EXPECT_EQ(read_file(journal), study_schema);
    }
}

TEST_F(SchemaApplication, FromSchemaInMemory) {
    // ":memory:" is handed to the engine as a path; the check at 243 shows no file of that name
    // was made on disk.
    Database db = Database::from_schema(":memory:", schema_file, quiet_options());
    EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "Order", "Order_vector_lines"));
    EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

TEST_F(SchemaApplication, FailedApplicationInsideFromSchemaClosesTheDatabase) {
    // Creates a database with the study schema and one Order row; the temporary Database closes at
    // the end of the statement.
    Database::from_schema(db_path, schema_file, quiet_options()).execute_raw("INSERT INTO \"Order\" (label) VALUES ('a');");
    // Meets the library's rules in no way: it has no Configuration table, so validation fails
    // after the old database has been removed.
    const std::string broken = write_file(dir.path() / "broken.sql", "CREATE TABLE Plant (id INTEGER PRIMARY KEY);");
    EXPECT_EQ(error_message([&] { Database::from_schema(db_path, broken, quiet_options()); }),
              "Failed to validate schema: Schema must have a 'Configuration' table");
    // The failure still closes the new database, as the log shows.
    EXPECT_THAT(log(), HasSubstr("[info] Database closed"));
    // What stays is the new, empty file: the old database is gone and no table was made.
    EXPECT_EQ(std::filesystem::file_size(db_path), 0u);
    // No journal is left next to the empty file either.
    EXPECT_FALSE(std::filesystem::exists(db_path + "-journal"));
}

TEST_F(SchemaApplication, UnreadableOrEmptyFileChangesNothing) {
    // Held in an optional so that reset() can close it before the log is read.
    std::optional<Database> db{std::in_place, db_path, quiet_options()};
    const std::string missing = dir.file("missing.sql");
    const std::string empty = write_file(dir.path() / "empty.sql", "");
    EXPECT_EQ(error_message([&] { db->apply_schema(missing); }), "Failed to apply_schema: could not open file: " + missing);
    // A directory opens as a stream but is no file to read.
    EXPECT_EQ(error_message([&] { db->apply_schema(dir.path().string()); }),
              "Failed to apply_schema: could not open file: " + dir.path().string());
    EXPECT_EQ(error_message([&] { db->apply_schema(empty); }), "Cannot apply_schema: schema file is empty: " + empty);
    // None of the three refusals loads a schema.
    EXPECT_EQ(db->impl().schema, nullptr);
    db.reset();
    // The refusals come before the "Applying schema from" line is logged and before any
    // transaction starts.
    EXPECT_THAT(log(), Not(HasSubstr("Applying schema from")));
    EXPECT_THAT(log(), Not(HasSubstr("Transaction started")));
}

// The engine reads a script up to its first zero byte: the statements after it, a syntax error
// among them, would be skipped without a word.
TEST_F(SchemaApplication, ScriptWithAZeroByteIsRefusedBeforeAnythingRuns) {
    std::optional<Database> db{std::in_place, db_path, quiet_options()};
    // The zero byte sits at offset 81: "CREATE TABLE Configuration (" is 28 bytes, "id INTEGER
    // PRIMARY KEY, " is 24, and "label TEXT UNIQUE NOT NULL);\n" is 29, so 28 + 24 + 29 = 81.
    const std::string cut = write_file(dir.path() / "cut.sql", "CREATE TABLE Configuration (id INTEGER PRIMARY KEY, "
                                                               "label TEXT UNIQUE NOT NULL);\n" +
                                                                   std::string(1, '\0') + second_collection +
                                                                   " THIS IS NOT SQL;");
    EXPECT_EQ(error_message([&] { db->apply_schema(cut); }),
              "Cannot apply_schema: schema file holds a zero byte at offset 81: " + cut);
    // Not even the Configuration statement before the zero byte ran; the whole file is refused
    // before execution.
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM sqlite_master"), 0);
    EXPECT_EQ(db->impl().schema, nullptr);
    db.reset();
    EXPECT_THAT(log(), Not(HasSubstr("Applying schema from")));
}

TEST_F(SchemaApplication, CommentOnlyScriptReloadsTheCatalogue) {
    Database db(db_path, quiet_options());
    // execute_raw makes the tables without loading them into the Schema.
    db.execute_raw(study_schema);
    // The script runs nothing, yet loading still reads the catalogue, so the tables made above
    // become loaded.
    db.apply_schema(write_file(dir.path() / "comment.sql", "-- nothing to do\n"));
    EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "Order", "Order_vector_lines"));
}

TEST_F(SchemaApplication, RefusedInsideCallersTransaction) {
    Database db(db_path, quiet_options());
    db.execute_raw("CREATE TABLE t (x INTEGER);");
    db.begin_transaction();
    db.execute("INSERT INTO t VALUES (1)");
    // apply_schema starts its own transaction, and that fails inside the caller's.
    EXPECT_EQ(error_message([&] { db.apply_schema(schema_file); }),
              "Failed to begin transaction: cannot start a transaction within a transaction");
    // The caller's transaction and its inserted row survive the refusal, and are committed at 305.
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t"), 1);
    EXPECT_FALSE(has_table(db, "Order"));
    db.commit();
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM t"), 1);
}

TEST_F(SchemaApplication, FailuresRollBackAndKeepThePreviousSchema) {
    const std::string syntax_error = write_file(dir.path() / "syntax.sql", second_collection + "CREATE TABLE (;");
    const std::string breaks_rules =
        write_file(dir.path() / "rules.sql", "CREATE TABLE Tree (id INTEGER PRIMARY KEY, name TEXT);");
    // "INT" is not one of the declared types the loader maps, so this fails while the catalogue is
    // being loaded.
    const std::string bad_type = write_file(dir.path() / "type.sql", "CREATE TABLE Tree (id INT PRIMARY KEY);");
    // Accepted statement by statement, refused only at COMMIT by the deferred key.
    const std::string commit_fails = write_file(
        dir.path() / "commit.sql",
        second_collection +
            "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, plant_id INTEGER REFERENCES "
            "Plant(id) ON UPDATE CASCADE ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED);"
            "INSERT INTO Tree (label, plant_id) VALUES ('oak', 99);");
    struct Case {
        std::string file;
        std::string message;
    };
    std::vector<Case> cases = {
        {syntax_error, "Failed to execute SQL: near \"(\": syntax error"},
        {breaks_rules, "Failed to validate schema: Collection 'Tree' must have a 'label' column"},
        {bad_type, "Unknown data type: INT"},
        {commit_fails, "Failed to commit transaction: FOREIGN KEY constraint failed"},
    };
    // A script that ends the library's transaction would commit its first part for good.
    const std::string ends_transaction =
        "Failed to execute SQL: a schema or migration script may not begin, commit or roll back a transaction "
        "(savepoints are allowed)";
    // cases.size() grows with each push, so every file name is distinct.
    for (const char* statement : {"COMMIT;", "END;", "ROLLBACK;", "END TRANSACTION;", "BEGIN;"}) {
        cases.push_back({write_file(dir.path() / (std::string("ends") + std::to_string(cases.size()) + ".sql"),
                                    second_collection + statement +
                                        "CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);"),
                         ends_transaction});
    }
    // Each case runs twice: once with no Schema loaded yet, and once on top of the loaded study
    // schema.
    for (const bool with_previous : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            // A directory of its own for each case, so the log read at 365 holds only this case.
            TempDir own;
            // In an optional so reset() at 364 closes it and completes the log before it is read.
            std::optional<Database> db{std::in_place, own.file("study.db"), quiet_options()};
            if (with_previous) {
                db->apply_schema(schema_file);
            } else {
                // In the catalogue, but never loaded.
                db->execute_raw("CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);");
            }
            // The very same object must stay afterwards, which shows a failure never installs a
            // new Schema, not even an equal one.
            const Schema* before = db->impl().schema.get();
            EXPECT_EQ(error_message([&] { db->apply_schema(c.file); }), c.message);
            EXPECT_FALSE(db->in_transaction());
            // Plant is made before the failing statement in several scripts; its absence shows the
            // whole script was rolled back.
            EXPECT_FALSE(has_table(*db, "Plant"));
            EXPECT_FALSE(has_table(*db, "Tree"));
            EXPECT_EQ(db->impl().schema.get(), before);
            if (with_previous) {
                EXPECT_THAT(loaded_tables(*db), ElementsAre("Configuration", "Order", "Order_vector_lines"));
                // With the earlier schema kept, the validator still accepts Order.amount.
                db->impl().type_validator->validate_scalar("create_element", "Order", "amount", 2.0);
            } else {
                EXPECT_EQ(db->impl().type_validator, nullptr);
            }
            db.reset();
            const std::string text = read_file(own.path() / "corvane_database.log");
            // The rollback is logged before the error; 367 also checks the error line is present,
            // since a missing line gives npos and would pass EXPECT_LT.
            EXPECT_LT(text.find("[debug] Transaction rolled back"), text.find("[error] Failed to apply schema: " + c.message));
            EXPECT_NE(text.find("[error] Failed to apply schema: " + c.message), std::string::npos);
        }
    }
}

TEST_F(SchemaApplication, SavepointsInsideTheScriptStayAllowed) {
    Database db(db_path, quiet_options());
    // Plant is made after SAVEPOINT a and undone by ROLLBACK TO a, while Tree is kept when b is
    // released; neither statement is taken for ending the library's transaction.
    db.apply_schema(write_file(dir.path() / "savepoints.sql",
                               study_schema + "SAVEPOINT a;" + second_collection + "ROLLBACK TO a; RELEASE a;"
                                              "SAVEPOINT b; CREATE TABLE Tree (id INTEGER PRIMARY KEY, label TEXT "
                                              "UNIQUE NOT NULL); RELEASE b;"));
    // Tree is loaded and Plant is not, so the savepoints acted inside the script's transaction.
    EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "Order", "Order_vector_lines", "Tree"));
    EXPECT_FALSE(db.in_transaction());
    // Only while a script runs: the caller's own statements are not judged afterwards.
    db.execute("BEGIN");
    db.execute("COMMIT");
}

// The directory's log file is emptied when the new database opens; its text must have been
// read before, or the old database would be gone and the schema found empty.
TEST_F(SchemaApplication, FromSchemaReadsTheFileBeforeTheOpeningChangesIt) {
    const std::string log_file = (dir.path() / "corvane_database.log").string();
    {
        // Opening a database creates the directory's log file.
        Database first(db_path, quiet_options());
    }
    // The log file now holds the schema text and is used as the schema script.
    write_file(log_file, study_schema);
    Database db = Database::from_schema(db_path, log_file, quiet_options());
    EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "Order", "Order_vector_lines"));
}

TEST_F(SchemaApplication, FifoIsNoSchemaFile) {
    const std::string fifo = dir.file("schema_fifo.sql");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Database db(db_path, quiet_options());
    // apply_schema fails when opening the FIFO, while from_schema refuses it earlier through its
    // regular-file check, so the two calls give different messages.
    EXPECT_EQ(error_message([&] { db.apply_schema(fifo); }), "Failed to apply_schema: could not open file: " + fifo);
    EXPECT_EQ(error_message([&] { Database::from_schema(dir.file("other.db"), fifo, quiet_options()); }),
              "Cannot from_schema: schema file is not a regular file: " + fifo);
}

TEST_F(SchemaApplication, SecondScriptAddsToTheLoadedSchema) {
    Database db(db_path, quiet_options());
    db.apply_schema(schema_file);
    // The second script only adds Plant; the loaded tables are then the union of both scripts.
    db.apply_schema(write_file(dir.path() / "plant.sql", second_collection));
    EXPECT_THAT(loaded_tables(db), ElementsAre("Configuration", "Order", "Order_vector_lines", "Plant"));
    // The validator is rebuilt after the second script, so it knows Plant.height.
    db.impl().type_validator->validate_scalar("create_element", "Plant", "height", 2.0);
}

TEST_F(SchemaApplication, ReadOnlyDatabaseFailsInTheEngine) {
    { Database create(db_path, quiet_options()); }
    Database db(db_path, quiet_options(true));
    // The library does not check the read-only mode itself here; the engine refuses the first
    // write.
    EXPECT_EQ(error_message([&] { db.apply_schema(schema_file); }),
              "Failed to execute SQL: attempt to write a readonly database");
    EXPECT_EQ(db.impl().schema, nullptr);
}

}  // namespace
}  // namespace corvane
