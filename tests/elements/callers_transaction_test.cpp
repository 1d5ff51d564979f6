#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_impl.h"
#include "element_fixture.h"

namespace corvane {
namespace {

using test::ElementsTest;
using test::text;
using Rows = std::vector<std::vector<Value>>;

// A write refused inside the caller's transaction leaves nothing of itself there, whatever part
// of it ran before the refusal, and keeps the caller's own work and open transaction.
TEST_F(ElementsTest, RefusedWritesInsideTheCallersTransactionLeaveNothingOfThemselves) {
    const int64_t p = db->create_element("Plant", Element()
                                                      .set("label", "P")
                                                      .set("efficiency", 1.0)
                                                      .set("costs", std::vector<double>{1, 2, 3})
                                                      .set("tag", {"a", "b"}));
    db->execute_raw(
        "CREATE TRIGGER skip_negative BEFORE INSERT ON Plant_vector_costs WHEN NEW.costs < 0 "
        "BEGIN SELECT RAISE(IGNORE); END;");
    const std::string skipped =
        "no row was inserted into 'Plant_vector_costs' (ignored by a conflict clause or a trigger)";
    const std::string unique = "Failed to execute statement: UNIQUE constraint failed: Plant_set_tags.id, Plant_set_tags.tag";
    const std::vector<std::string> x{"x"};
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"update: an array value of the wrong kind",
         [&] { db->update_element("Plant", p, Element().set("efficiency", 9.0).set("costs", x)); },
         "Cannot update_element: type mismatch for array 'costs' index 0: expected REAL, got TEXT"},
        {"create: an array value of the wrong kind",
         [&] { db->create_element("Plant", Element().set("label", "Half").set("costs", x)); },
         "Cannot create_element: type mismatch for array 'costs' index 0: expected REAL, got TEXT"},
        {"update: an array no table takes",
         [&] { db->update_element("Plant", p, Element().set("efficiency", 9.0).set("height", {int64_t{1}})); },
         "Cannot update_element: array 'height' does not match any vector, set, or time series table in collection "
         "'Plant'"},
        {"create: an array no table takes",
         [&] { db->create_element("Plant", Element().set("label", "Half").set("height", {int64_t{1}})); },
         "Cannot create_element: array 'height' does not match any vector, set, or time series table in collection "
         "'Plant'"},
        {"update: unequal columns of a later table",
         [&] {
             db->update_element("Plant", p,
                                Element().set("tag", {"c"}).set("costs", std::vector<double>{1}).set("factor",
                                                                                                   std::vector<double>{}));
         },
         "Cannot update_element: vector columns in table 'Plant_vector_costs' must have the same length"},
        {"update: a set row refused by UNIQUE",
         [&] { db->update_element("Plant", p, Element().set("efficiency", 9.0).set("tag", {"c", "c"})); }, unique},
        {"create: a set row refused by UNIQUE",
         [&] { db->create_element("Plant", Element().set("label", "Half").set("tag", {"c", "c"})); }, unique},
        // The set table comes first by name: its rows are replaced before the vector row is skipped.
        {"update: a vector row a trigger skips",
         [&] {
             db->update_element("Plant", p,
                                Element().set("efficiency", 9.0).set("tag", {"z"}).set("costs", std::vector<double>{5, -1}));
         },
         "Cannot update_element: " + skipped},
        {"create: a vector row a trigger skips",
         [&] {
             db->create_element("Plant", Element().set("label", "Half").set("tag", {"z"}).set("costs",
                                                                                          std::vector<double>{-1}));
         },
         "Cannot create_element: " + skipped},
    };

    db->begin_transaction();
    db->execute("UPDATE Plant SET note = 'the caller''s own' WHERE id = ?", {p});
    const auto before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::error_message(c.write), c.message);
        EXPECT_TRUE(db->in_transaction());
        EXPECT_EQ(snapshot(), before);
    }
    // The caller goes on and commits: only its own work and its later writes are kept.
    const int64_t kept = db->create_element("Plant", Element().set("label", "Kept").set("tag", {"c"}));
    db->commit();
    EXPECT_EQ(rows("SELECT id, label, efficiency, note FROM Plant ORDER BY id"),
              (Rows{{p, text("P"), 1.0, text("the caller's own")}, {kept, text("Kept"), nullptr, nullptr}}));
    EXPECT_EQ(rows("SELECT id, vector_index, costs FROM Plant_vector_costs ORDER BY id, vector_index"),
              (Rows{{p, int64_t{1}, 1.0}, {p, int64_t{2}, 2.0}, {p, int64_t{3}, 3.0}}));
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags ORDER BY id, tag"),
              (Rows{{p, text("a")}, {p, text("b")}, {kept, text("c")}}));

    // The operations began and ended no transaction of their own.
    const std::string log = closed_log();
    EXPECT_EQ(test::occurrences(log, "Transaction rolled back"), 0u);
}

// A trigger's RAISE(ROLLBACK) rolls back the whole transaction: that is the engine's rule. Inside
// the caller's transaction the error says so, since the caller's own work is gone with it.
TEST_F(ElementsTest, ATriggersRollbackEndsTheCallersTransactionAndTheErrorSaysSo) {
    const int64_t p = db->create_element("Plant", Element().set("label", "P").set("tag", {"a"}));
    db->execute_raw(
        "CREATE TRIGGER no_boom BEFORE INSERT ON Plant_set_tags WHEN NEW.tag = 'boom' "
        "BEGIN SELECT RAISE(ROLLBACK, 'no boom'); END;");
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"create", [&] { db->create_element("Plant", Element().set("label", "Q").set("tag", {"boom"})); }},
        {"update", [&] { db->update_element("Plant", p, Element().set("capacity", 3).set("tag", {"boom"})); }},
    };
    const auto before = snapshot();
    for (const auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        db->begin_transaction();
        db->execute("UPDATE Plant SET note = 'the caller''s own' WHERE id = ?", {p});
        EXPECT_EQ(test::error_message(write),
                  "Failed to execute statement: no boom (the engine rolled back the caller's transaction, which has "
                  "ended)");
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(snapshot(), before);

        // Alone, the write's own transaction is what the engine ended: the message is the engine's.
        EXPECT_EQ(test::error_message(write), "Failed to execute statement: no boom");
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(snapshot(), before);
    }
}

// Commits the other connection's transaction when the library's connection finds the write lock
// taken, as if the other process finished while the update waited.
struct CommitWhileWaiting {
    sqlite3* other = nullptr;
    int waits = 0;
    int commit_result = -1;

    static int on_busy(void* context, int) {
        auto& self = *static_cast<CommitWhileWaiting*>(context);
        ++self.waits;
        self.commit_result = sqlite3_exec(self.other, "COMMIT;", nullptr, nullptr, nullptr);
        return 1;
    }
};

// The update checks that its element exists under the write lock it writes with: an element
// another connection deleted while the update waited for that lock is not found, and gets no rows.
// The set table has no foreign key on id, so rows written for a deleted id would stay there for the
// next element given that id.
TEST(UpdateUnderTheWriteLock, AnElementDeletedWhileTheUpdateWaitedIsNotFound) {
    for (const char* journal_mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(journal_mode);
        test::TempDir dir;
        const std::string schema = test::write_file(dir.path() / "schema.sql", R"sql(
            CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
            CREATE TABLE Shed (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, size REAL);
            CREATE TABLE Shed_set_marks (id INTEGER NOT NULL, mark TEXT NOT NULL, UNIQUE (id, mark));
        )sql");
        Database db = Database::from_schema(dir.file("study.db"), schema, test::quiet_options());
        db.execute(std::string("PRAGMA journal_mode = ") + journal_mode);
        db.create_element("Shed", Element().set("label", "A"));
        const int64_t b = db.create_element("Shed", Element().set("label", "B"));

        CommitWhileWaiting other;
        ASSERT_EQ(sqlite3_open_v2(dir.file("study.db").c_str(), &other.other, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other.other, "BEGIN IMMEDIATE; DELETE FROM Shed WHERE id = 2;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_busy_handler(db.impl().db, CommitWhileWaiting::on_busy, &other);
        for (const auto& element : {Element().set("mark", {"m"}), Element().set("size", 2.0)}) {
            EXPECT_EQ(test::error_message([&] { db.update_element("Shed", b, element); }),
                      "Element not found: 2 in collection 'Shed'");
            EXPECT_FALSE(db.in_transaction());
        }
        sqlite3_busy_timeout(db.impl().db, 5000);
        EXPECT_EQ(other.waits, 1);
        EXPECT_EQ(other.commit_result, SQLITE_OK);
        sqlite3_close(other.other);
        EXPECT_EQ(db.query_integer("SELECT count(*) FROM Shed_set_marks"), 0);
        EXPECT_EQ(db.query_integer("SELECT count(*) FROM Shed"), 1);
    }
}

// Deletes the element from another connection when the library's DELETE starts, after its
// existence check found the element.
int delete_from_other(unsigned, void* context, void*, void* sql_text) {
    if (std::string_view(static_cast<const char*>(sql_text)).starts_with("DELETE FROM \"Plant\"")) {
        sqlite3_exec(static_cast<sqlite3*>(context), "DELETE FROM Plant WHERE label = 'South'", nullptr, nullptr,
                     nullptr);
    }
    return 0;
}

TEST_F(ElementsTest, ADeleteThatFindsItsElementGoneSaysItWasNotFound) {
    db->create_element("Plant", Element().set("label", "North"));
    const int64_t south = db->create_element("Plant", Element().set("label", "South"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.file("study.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_trace_v2(db->impl().db, SQLITE_TRACE_STMT, delete_from_other, other);
    EXPECT_EQ(test::error_message([&] { db->delete_element("Plant", south); }),
              "Element not found: 2 in collection 'Plant'");
    sqlite3_trace_v2(db->impl().db, 0, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(rows("SELECT label FROM Plant"), (Rows{{text("North")}}));
}

}  // namespace
}  // namespace corvane
