/*
 * Tests the database methods that Lua scripts reach through db: state queries, element writes, the
 * transaction wrapper with its commit and rollback rules, the limits placed on script SQL, and
 * recovery from the runner's memory limit. Most tests run script text with the LuaTest fixture's
 * helpers and then check the outcome from the host side through db, showing that a refusal leaves
 * the host's connection, schema and data as they were. One test builds its own database whose
 * supplier foreign key is checked only at commit, so that the wrapper's commit fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database/database_impl.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using DatabaseMethodsTest = test::LuaTest;

TEST_F(DatabaseMethodsTest, StateOfTheDatabase) {
    EXPECT_EQ(eval("db:path()"), "\"" + db->path() + "\"");
    EXPECT_EQ(eval("db:is_healthy()"), "true");
    EXPECT_EQ(eval("db:current_version()"), "0");
    EXPECT_EQ(eval("db:in_transaction()"), "false");
    run("report = db:describe_collection('Plant')");
    // describe_collection gives the script the same text the host gets.
    EXPECT_EQ(global_text("report"), db->describe_collection("Plant"));
    Database memory(":memory:", test::quiet_options());
    LuaRunner in_memory(memory);
    // An in-memory database still reports its path, as ':memory:'.
    in_memory.run("assert(db:path() == ':memory:')");
}

TEST_F(DatabaseMethodsTest, WritesAndDeletes) {
    // A foreign key given as a label is stored as that element's id; the fixture's supplier Acme
    // has id 1.
    run("id = db:create_element('Plant', {label = 'A', supplier_id = 'Acme'})");
    EXPECT_EQ(eval("db:read_scalars_by_id('Plant', id).supplier_id"), "1");
    run("db:update_element('Plant', id, {note = 'moved'})");
    // An id given as a float or a numeric string is rounded, halves away from zero.
    EXPECT_EQ(eval("db:read_scalars_by_id('Plant', 0.5).note"), "\"moved\"");
    // A numeric string id works the same way, deleting the only row.
    run("db:delete_element('Plant', '1')");
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 0);
}

TEST_F(DatabaseMethodsTest, TransactionCommitsAndReturnsTheFirstResult) {
    // Only the function's first result is returned; the second, 'dropped', is discarded, and the
    // commit keeps the row.
    run("id = db:transaction(function(t) return t:create_element('Plant', {label = 'A'}), 'dropped' end)");
    EXPECT_EQ(global_text("id"), "1");
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 1);
    // A function returning nothing makes the wrapper return nil.
    EXPECT_EQ(eval("db:transaction(function() end)"), "nil");
}

TEST_F(DatabaseMethodsTest, TransactionRollsBackOnError) {
    run("function failing(t) t:create_element('Plant', {label = 'A'}) error('stop') end");
    const std::string error = caught("db:transaction(failing)");
    // The error keeps the chunk name, line and traceback of the failing function, and the row it
    // created is rolled back.
    EXPECT_THAT(error, StartsWith("[string \"function failing(t) t:create_element("));
    EXPECT_THAT(error, HasSubstr("...\"]:1: stop\nstack traceback:\n\t[C]: in function 'base.error'"));
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 0);
    EXPECT_FALSE(db->in_transaction());

    // Escaping the script: run adds its prefix and a second traceback.
    const std::string escaped = failure("db:transaction(function() error('again') end)");
    EXPECT_THAT(escaped, StartsWith("Failed to run Lua script: [string \"db:transaction(function() error('again')"));
    EXPECT_THAT(escaped, HasSubstr("\"]:1: again\nstack traceback:\n"));
    // Searching past the first traceback finds a second one, appended when the error leaves run.
    EXPECT_THAT(escaped.substr(escaped.find("stack traceback:") + 1), HasSubstr("\nstack traceback:\n"));

    // Calling a nil function fails as an ordinary call error and leaves no transaction open.
    EXPECT_THAT(caught("db:transaction(nil)"), StartsWith("attempt to call a nil value\nstack traceback:"));
    EXPECT_FALSE(db->in_transaction());
}

TEST_F(DatabaseMethodsTest, TransactionAgainstTheTransactionState) {
    // Nested: the inner begin fails, the outer rolls back.
    EXPECT_THAT(caught("db:transaction(function(t) t:create_element('Plant', {label = 'A'}) "
                       "t:transaction(function() end) end)"),
                StartsWith("Cannot begin_transaction: transaction already active\nstack traceback:"));
    // The outer wrapper rolled back the row it had created before the inner begin failed.
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 0);

    // Already open: refused, the open transaction untouched.
    db->begin_transaction();
    // Refused before fn runs, this error carries no traceback, unlike errors raised inside fn.
    EXPECT_EQ(caught("db:transaction(function() end)"), "Cannot begin_transaction: transaction already active");
    // The wrapper leaves alone a transaction it did not begin, so the host's stays open and is
    // rolled back here.
    EXPECT_TRUE(db->in_transaction());
    db->rollback();

    // fn commits itself: the work stays, the closing commit is refused.
    EXPECT_EQ(caught("db:transaction(function(t) t:create_element('Plant', {label = 'B'}) t:commit() end)"),
              "Cannot commit: no active transaction");
    // The row fn created and committed itself stays, although the call still fails.
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 1);

    // fn rolls back and fails: only its own error is reported.
    EXPECT_THAT(caught("db:transaction(function(t) t:rollback() error('own', 0) end)"),
                StartsWith("own\nstack traceback:"));
    EXPECT_FALSE(db->in_transaction());
}

// The wrapper owns its transaction: when its own commit fails (a deferred foreign key here), it
// rolls back and raises the commit's error, however many values the function returned.
TEST(DatabaseTransactionTest, AFailedCommitRollsBack) {
    test::TempDir dir;
    const std::string path = dir.file("deferred.db");
    // DEFERRABLE INITIALLY DEFERRED lets the insert naming supplier 99, which does not exist,
    // succeed and moves the foreign-key check to the commit.
    Database db = Database::from_schema(path, test::write_file(dir.path() / "schema.sql", R"(
CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
CREATE TABLE Plant (
    id INTEGER PRIMARY KEY,
    label TEXT UNIQUE NOT NULL,
    supplier_id INTEGER REFERENCES Supplier(id) ON DELETE SET NULL ON UPDATE CASCADE DEFERRABLE INITIALLY DEFERRED
);
)"),
                                        test::quiet_options());
    LuaRunner runner(db);
    // The counts vary how many values fn returns through table.unpack; each must still end in the
    // commit's error and a rollback.
    for (const int results : {1, 19, 200}) {
        runner.run("results = {} for i = 1, " + std::to_string(results) + " do results[i] = i end");
        // After each failure a plain create_element outside any transaction shows that the runner
        // and database still work; its label records the count.
        runner.run(R"(
ok, message = pcall(db.transaction, db, function(t)
  t:create_element("Plant", {label = "orphan", supplier_id = 99})
  return table.unpack(results)
end)
assert(not ok)
assert(message == "Failed to commit transaction: FOREIGN KEY constraint failed", tostring(message))
assert(not db:in_transaction())
db:create_element("Plant", {label = "kept" .. #results}))");
    }
    EXPECT_FALSE(db.in_transaction());
    Database reopened(path, test::quiet_options());
    // Reopening shows that only the three kept rows reached the file, none of the orphans.
    EXPECT_EQ(reopened.query_string("SELECT group_concat(label, ' ') FROM (SELECT label FROM Plant ORDER BY id)"),
              "kept1 kept19 kept200");
}

TEST_F(DatabaseMethodsTest, ScriptSqlCannotReachOtherFiles) {
    const std::string outside = (dir.path() / "outside.db").string();
    // ATTACH is refused whether the file name is literal or a bound parameter, and VACUUM INTO
    // likewise, each message naming the query method.
    const std::pair<std::string, std::string> cases[] = {
        {"db:query_string(\"ATTACH '" + outside + "' AS other\")",
         "Cannot query_string: scripts may not ATTACH databases or VACUUM INTO files"},
        {"db:query_integer('ATTACH ? AS other', {'" + outside + "'})",
         "Cannot query_integer: scripts may not ATTACH databases or VACUUM INTO files"},
        {"db:query_float(\"VACUUM INTO '" + outside + "'\")",
         "Cannot query_float: scripts may not ATTACH databases or VACUUM INTO files"},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(caught(call), message) << call;
    }
    // The refused statements created no file.
    EXPECT_FALSE(std::filesystem::exists(outside));
    // A plain VACUUM and other statements still run; the host's own SQL is not restricted.
    run("db:query_string('VACUUM')");
    // The host's own ATTACH creates the file the script could not.
    db->execute("ATTACH '" + outside + "' AS other");
    db->execute("DETACH other");
    EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST_F(DatabaseMethodsTest, ScriptSqlNeitherAttachesNorDetachesDatabases) {
    {
        Database archive(dir.file("archive.db"), test::quiet_options());
        archive.execute("CREATE TABLE Plant (label TEXT)");
        archive.execute("INSERT INTO Plant VALUES ('old')");
    }
    // The host attaches archive itself, so the script's DETACH cases aim at a schema the host
    // relies on.
    db->execute("ATTACH '" + dir.file("archive.db") + "' AS archive");
    const auto attached = [&] { return test::all_rows(*db, "SELECT name, file FROM pragma_database_list"); };
    // The attached list is captured so the end of the test can show that no script statement
    // changed it.
    const auto before = attached();

    const std::string attach = ": scripts may not ATTACH databases or VACUUM INTO files";
    const std::string detach = ": scripts may not DETACH databases";
    const std::pair<std::string, std::string> cases[] = {
        // Whatever the file name, the private ones included, and whatever the schema name.
        {"db:query_string(\"ATTACH '' AS results\")", "Cannot query_string" + attach},
        {"db:query_integer(\"ATTACH DATABASE '' AS vacuum_db\")", "Cannot query_integer" + attach},
        {"db:query_float(\"ATTACH ':memory:' AS results\")", "Cannot query_float" + attach},
        {"db:query_string('ATTACH ? AS results', {''})", "Cannot query_string" + attach},
        {"db:query_string(\"ATTACH '' || '' AS results\")", "Cannot query_string" + attach},
        {"db:query_string('DETACH archive')", "Cannot query_string" + detach},
        {"db:query_integer('DETACH DATABASE results')", "Cannot query_integer" + detach},
        {"db:query_float('DETACH main')", "Cannot query_float" + detach},
        {"db:transaction(function(t) t:query_string('DETACH archive') end)", "Cannot query_string" + detach},
    };
    for (const auto& [call, message] : cases) {
        const std::string error = caught(call);
        // Only the first line is compared because an error raised inside a transaction function
        // carries a traceback after it.
        EXPECT_EQ(error.substr(0, error.find('\n')), message) << call;
    }
    // A plain VACUUM still runs, attaching and detaching only the engine's own database.
    run("db:query_string('VACUUM') db:query_string('VACUUM main')");
    EXPECT_EQ(attached(), before);
    // The host's attached archive is still readable after the refused DETACH.
    EXPECT_EQ(db->query_string("SELECT label FROM archive.Plant"), "old");
    // The name results is still free, so none of the refused ATTACH statements left a schema
    // behind.
    EXPECT_NO_THROW(db->execute("ATTACH ':memory:' AS results"));
    db->execute("DETACH results");
}

TEST_F(DatabaseMethodsTest, ScriptSqlCannotSetPragmas) {
    // The costs vector gives this element rows in Plant_vector_costs, used at the end to check
    // that foreign keys still cascade.
    db->create_element("Plant", Element().set("label", "A").set("costs", std::vector<double>{1.0, 2.0}));
    const char* const settings[] = {
        "PRAGMA writable_schema = ON",
        "PRAGMA foreign_keys = OFF",
        "PRAGMA temp_store_directory = '/tmp'",
        "PRAGMA journal_mode = WAL",
        "PRAGMA main.locking_mode = EXCLUSIVE",
        "PRAGMA query_only(1)",
        "PRAGMA busy_timeout = 0",
    };
    // Assignment and call forms, with or without a schema prefix, are refused with the same
    // message.
    for (const std::string setting : settings) {
        EXPECT_EQ(caught("db:query_string(\"" + setting + "\")"), "Cannot query_string: scripts may not set pragmas")
            << setting;
    }
    // Schema records stay out of reach even through the statements that remain.
    EXPECT_THAT(caught("db:query_string(\"UPDATE sqlite_master SET sql = 'x' WHERE name = 'Plant'\")"),
                HasSubstr("may not be modified"));

    // Reading stays allowed, with or without an argument that names what to read.
    EXPECT_EQ(eval("db:query_integer('PRAGMA foreign_keys')"), "1");
    EXPECT_EQ(eval("db:query_string('PRAGMA journal_mode')"), "\"delete\"");
    EXPECT_EQ(eval("db:query_string('PRAGMA table_info(Plant)')"), "nil");
    EXPECT_EQ(eval("db:query_integer('SELECT count(*) FROM pragma_table_info(\\'Plant\\')')"), "7");

    // The host's connection is as it was: foreign keys cascade, defensive mode is off again.
    int defensive = -1;
    sqlite3_db_config(db->impl().db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 0);
    // The busy timeout the script tried to set to 0 is unchanged.
    EXPECT_EQ(db->query_integer("PRAGMA busy_timeout"), 5000);
    db->delete_element("Plant", 1);
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant_vector_costs"), 0);
    Database reopened(db->path(), test::quiet_options());
    // The writable_schema attempt left the file intact.
    EXPECT_EQ(reopened.query_string("PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseMethodsTest, ScriptSqlCannotCreateOrChangeTemporaryObjects) {
    db->create_element("Plant", Element().set("label", "A"));
    // A temporary table and trigger the host made for itself.
    db->execute("CREATE TEMP TABLE scratch (x INTEGER)");
    // The host's own temporary objects must survive every refused statement and be the only
    // temporary schema left at the end.
    db->execute("CREATE TEMP TRIGGER audit AFTER UPDATE ON main.Supplier "
                "BEGIN INSERT INTO scratch VALUES (NEW.id); END");
    const std::string refused = ": scripts may not create temporary tables, views, triggers or indexes";
    // In SQLite an unqualified name finds a temp object before a main one, so a temporary table or
    // view named Supplier, or a temp trigger on Plant, would change what the host's later SQL
    // does.
    const std::pair<std::string, std::string> cases[] = {
        {"db:query_string('CREATE TEMP TABLE Supplier (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL)')",
         "Cannot query_string" + refused},
        {"db:query_integer('CREATE TABLE temp.Plant AS SELECT * FROM main.Plant')", "Cannot query_integer" + refused},
        {"db:query_float('CREATE TEMPORARY VIEW Supplier AS SELECT 1 AS id, 2 AS label')",
         "Cannot query_float" + refused},
        {"db:query_string('CREATE TEMP TRIGGER keep BEFORE DELETE ON main.Plant BEGIN SELECT RAISE(IGNORE); END')",
         "Cannot query_string" + refused},
        {"db:query_string('CREATE INDEX scratch_x ON scratch (x)')", "Cannot query_string" + refused},
        {"db:query_string('CREATE VIRTUAL TABLE temp.words USING fts5(word)')", "Cannot query_string" + refused},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(caught(call), message) << call;
    }
    // However the name is spelled, and whatever else would change the temporary schema. After each,
    // the host's writes land in main: a created row exists, a deleted one is gone.
    const char* const statements[] = {
        "CREATE TRIGGER temp.swallow AFTER INSERT ON Plant BEGIN DELETE FROM Plant WHERE id = NEW.id; END",
        "CREATE TRIGGER temp.keep BEFORE DELETE ON Plant BEGIN SELECT RAISE(IGNORE); END",
        R"(CREATE TRIGGER "temp".keep_quoted BEFORE DELETE ON Plant BEGIN SELECT RAISE(IGNORE); END)",
        "CREATE TRIGGER TEMP.keep_upper BEFORE DELETE ON Plant BEGIN SELECT RAISE(IGNORE); END",
        "CREATE TRIGGER [temp].keep_bracketed BEFORE DELETE ON Plant BEGIN SELECT RAISE(IGNORE); END",
        "CREATE TRIGGER IF NOT EXISTS temp.keep_new BEFORE DELETE ON Plant BEGIN SELECT RAISE(IGNORE); END",
        R"(CREATE VIEW "temp".Supplier AS SELECT 1 AS id, 2 AS label)",
        "CREATE INDEX [TEMP].scratch_x ON scratch (x)",
        "DROP TRIGGER audit",
        "DROP TABLE main.Supplier",
        "DROP TABLE temp.scratch",
        "ALTER TABLE scratch ADD COLUMN y",
    };
    for (const std::string statement : statements) {
        SCOPED_TRACE(statement);
        // The message, or "nil" when the statement ran.
        run("ok, message = pcall(db.query_string, db, [==[" + statement + "]==])");
        EXPECT_EQ(global_text("message"), "Cannot query_string" + refused);
        // A host-side create and delete of a Plant row after each statement would be swallowed or
        // ignored if any of the temp triggers above had been made.
        const int64_t id = db->create_element("Plant", Element().set("label", statement));
        EXPECT_EQ(db->query_integer("SELECT count(*) FROM main.Plant WHERE id = ?", {id}), 1);
        EXPECT_NO_THROW(db->delete_element("Plant", id));
        EXPECT_EQ(db->query_integer("SELECT count(*) FROM main.Plant WHERE id = ?", {id}), 0);
    }
    // Only the host's audit trigger and scratch table remain, with their original definitions, so
    // neither DROP nor ALTER reached them.
    EXPECT_EQ(db->query_string("SELECT group_concat(name || ' ' || sql, '; ') FROM "
                               "(SELECT name, sql FROM sqlite_temp_master ORDER BY name)"),
              "audit CREATE TRIGGER audit AFTER UPDATE ON main.Supplier BEGIN INSERT INTO scratch VALUES (NEW.id); "
              "END; scratch CREATE TABLE scratch (x INTEGER)");

    // Permanent schema changes stay allowed; a renamed table takes the host's temporary view with it.
    run("db:query_string('CREATE INDEX plant_note ON Plant (note)')\n"
        "db:query_string('CREATE VIEW plant_labels AS SELECT label FROM Plant')\n"
        "db:query_string('CREATE TABLE Notes (x INTEGER)')");
    // The script's permanent view reads main.Plant, which holds the one row made at the start.
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM plant_labels"), 1);
    db->execute("CREATE TEMP VIEW note_count AS SELECT count(x) AS n FROM Notes");
    run("db:query_string('ALTER TABLE Notes RENAME TO Remarks')\n"
        "db:query_string('ALTER TABLE Remarks RENAME COLUMN x TO y')");
    db->execute("INSERT INTO Remarks (y) VALUES (7)");
    // After both renames the host's temporary view counts the row inserted into Remarks.
    EXPECT_EQ(db->query_integer("SELECT n FROM note_count"), 1);

    // The host's writes land in its own tables.
    EXPECT_EQ(db->create_element("Supplier", Element().set("label", "Beta")), 2);
    EXPECT_EQ(db->read_element_ids("Supplier"), (std::vector<int64_t>{1, 2}));
    db->delete_element("Plant", 1);
    Database reopened(db->path(), test::quiet_options());
    EXPECT_EQ(reopened.query_string("SELECT group_concat(label) FROM Supplier"), "Acme,Beta");
    // Reopening confirms that the host's writes reached the main database file.
    EXPECT_EQ(reopened.query_integer("SELECT count(*) FROM Plant"), 0);
}

TEST_F(DatabaseMethodsTest, MemoryExhaustionRollsBackAndLeavesTheRunnerWorking) {
    auto& binding = runner->impl().binding;
    run("collectgarbage()");
    // The limit is set 256 KiB above the memory in use after a full collection, so the hoard loop
    // soon exceeds it.
    binding.memory_limit = binding.memory_used + 256 * 1024;
    const std::string error = failure(R"(
        db:transaction(function(t)
            t:create_element('Plant', {label = 'A'})
            local hoard = {}
            for i = 1, 1e7 do hoard[i] = {i} end
        end)
    )");
    // Resetting the limit to 0 lets the following script calls allocate again.
    binding.memory_limit = 0;
    EXPECT_THAT(error, StartsWith("Failed to run Lua script: not enough memory"));
    // The error rolled back the transaction together with its Plant row.
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 0);

    // Exhaustion while a bound function builds its result.
    db->begin_transaction();
    // Two hundred rows with 500-character notes make the result of reading every note far larger
    // than the 16 KiB headroom set below.
    for (int i = 0; i < 200; ++i) {
        std::string label("P");  // appended: g++ 12 warns falsely about "literal" + std::string
        label += std::to_string(i);
        db->create_element("Plant", Element().set("label", label).set("note", std::string(500, 'x')));
    }
    db->commit();
    run("collectgarbage()");
    binding.memory_limit = binding.memory_used + 16 * 1024;
    // Exhaustion while the result is built is reported as the bare message, with no prefix.
    EXPECT_EQ(caught("db:read_scalar_strings('Plant', 'note')"), "not enough memory");
    binding.memory_limit = 0;
    // With the limit removed the same call succeeds, so the runner survived the failure.
    EXPECT_EQ(eval("#db:read_scalar_strings('Plant', 'note')"), "200");
}

}  // namespace
}  // namespace corvane
