#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>

#include "database/database_impl.h"
#include "element_fixture.h"

namespace corvane {
namespace {

using test::ElementsTest;
using test::text;
using Rows = std::vector<std::vector<Value>>;

// A second connection to the study, as another process would hold one. It gives up at once where
// the first holds a lock, so the engine's answer shows what that connection holds at that moment.
// Watching the library's statements, it tries to write when the label look-up starts, and when
// the row is written it deletes the referenced supplier and gives its id to another one.
class Interloper {
public:
    Interloper(const std::string& path, std::string write_statement) : write_statement_(std::move(write_statement)) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &other_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~Interloper() { sqlite3_close(other_); }
    Interloper(const Interloper&) = delete;
    Interloper& operator=(const Interloper&) = delete;

    void watch(sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, this); }

    int write_at_look_up = -1;
    int swap_at_write = -1;

private:
    static int on_statement(unsigned, void* context, void*, void* sql_text) {
        auto& self = *static_cast<Interloper*>(context);
        const std::string_view sql(static_cast<const char*>(sql_text));
        if (sql.find("WHERE label = ?") != std::string_view::npos && self.write_at_look_up == -1) {
            self.write_at_look_up = self.run("BEGIN IMMEDIATE; ROLLBACK;");
        } else if (sql.starts_with(self.write_statement_) && self.swap_at_write == -1) {
            self.swap_at_write = self.run(
                "BEGIN IMMEDIATE; DELETE FROM Supplier WHERE label = 'Acme';"
                "INSERT INTO Supplier (id, label) VALUES (1, 'Impostor'); COMMIT;");
        }
        return 0;
    }

    int run(const char* sql) {
        const int result = sqlite3_exec(other_, sql, nullptr, nullptr, nullptr);
        if (sqlite3_get_autocommit(other_) == 0) {
            sqlite3_exec(other_, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        return result;
    }

    sqlite3* other_ = nullptr;
    std::string write_statement_;
};

// The label is looked up in the transaction that writes the row, under its write lock: another
// connection can neither write while the look-up runs nor replace the element it found before
// the row is written. Inside a caller's transaction the look-up is part of that transaction, and
// its read lock keeps the other connection's change from committing.
TEST_F(ElementsTest, LabelsAreLookedUpUnderTheWriteLockOfTheWrite) {
    const int64_t north = db->create_element("Plant", Element().set("label", "North"));
    ASSERT_EQ(db->query_integer("SELECT id FROM Supplier WHERE label = 'Acme'"), 1);
    struct Case {
        const char* name;
        bool callers_transaction;
        const char* write_statement;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"create", false, "INSERT OR ABORT INTO \"Plant\"",
         [&] { db->create_element("Plant", Element().set("label", "South").set("supplier_id", "Acme")); }},
        {"update", false, "UPDATE OR ABORT \"Plant\"",
         [&] { db->update_element("Plant", north, Element().set("supplier_id", "Acme")); }},
        {"create in the caller's transaction", true, "INSERT OR ABORT INTO \"Plant\"",
         [&] { db->create_element("Plant", Element().set("label", "South").set("supplier_id", "Acme")); }},
        {"update in the caller's transaction", true, "UPDATE OR ABORT \"Plant\"",
         [&] { db->update_element("Plant", north, Element().set("supplier_id", "Acme")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->execute("DELETE FROM Plant WHERE label = 'South'");
        db->execute("UPDATE Plant SET supplier_id = NULL");
        Interloper interloper(dir.file("study.db"), c.write_statement);
        interloper.watch(db->impl().db);
        if (c.callers_transaction) {
            db->begin_transaction();
        }
        c.write();
        if (c.callers_transaction) {
            db->commit();
        } else {
            EXPECT_EQ(interloper.write_at_look_up, SQLITE_BUSY);
        }
        sqlite3_trace_v2(db->impl().db, 0, nullptr, nullptr);
        EXPECT_EQ(interloper.swap_at_write, SQLITE_BUSY);
        EXPECT_EQ(rows("SELECT Plant.label, Supplier.label FROM Plant JOIN Supplier ON Supplier.id = supplier_id"),
                  (Rows{{text(c.name[0] == 'c' ? "South" : "North"), text("Acme")}}));
        EXPECT_EQ(rows("SELECT id, label FROM Supplier ORDER BY id"),
                  (Rows{{Value{int64_t{1}}, text("Acme")}, {Value{int64_t{2}}, text("Beta")}}));
    }
}

}  // namespace
}  // namespace corvane
