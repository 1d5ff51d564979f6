/*
 * Tests import_csv on the Plant collection, its groups and a schema of its own. A fixture seeds
 * two suppliers and two plants, each plant with one cost row and one tag. Each test writes CSV
 * text with the fixture's csv helper and then checks either the resulting rows or the exact error
 * message. On refusal the tests also check that the tables are unchanged, that foreign keys are
 * back on and that no transaction is left open. The cases run from reading the file, through
 * parsing cells and matching labels, to the order of writes, triggers, locks, unique constraints
 * and the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

// Every scalar import starts with the "sep=," declaration and the seven Plant columns in this
// order, so each data row appended to it needs exactly seven cells.
const std::string scalar_header = "sep=,\nlabel,capacity,status,note,date_built,supplier_id,parent_id\n";

// The seed gives fixed ids: Acme is 1 and Bolt is 2, North is 1 and links Acme, South is 2 and
// links Bolt. Most expectations below are built on these numbers.
class CsvImportTest : public CsvTest {
protected:
    // The base SetUp runs first, so the seed rows go into the database it prepares.
    void SetUp() override {
        CsvTest::SetUp();
        // With this seed, plants() reads "1|North|1.5|1|~" and "2|South|2.5|2|~", the baseline
        // that refused imports must leave untouched.
        db->execute_raw(R"sql(
            INSERT INTO Supplier (id, label) VALUES (1, 'Acme'), (2, 'Bolt');
            INSERT INTO Plant (id, label, capacity, supplier_id) VALUES (1, 'North', 1.5, 1), (2, 'South', 2.5, 2);
            INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES (1, 1, 10), (2, 1, 20);
            INSERT INTO Plant_set_tags VALUES (1, 'a'), (2, 'b');
        )sql");
    }

    // Callers pass only the data rows, because the header is prepended here.
    void import_scalars(const std::string& lines, const CSVOptions& options = {}) {
        db->import_csv("Plant", "", csv("in.csv", scalar_header + lines), options);
    }
    // Returns the message error_message reports for the import, so a test can compare it with the
    // expected text in one expression.
    std::string refused_scalars(const std::string& lines, const CSVOptions& options = {}) {
        return error_message([&] { import_scalars(lines, options); });
    }

    // Has no ORDER BY, so expectations list rows in rowid order. In the expected strings "~"
    // stands for NULL.
    std::vector<std::string> plants() { return rows("SELECT id, label, capacity, supplier_id, parent_id FROM Plant"); }
};

// The cases show the order of checks. Emptiness comes before the label column, the label column
// before the column count, and the count before the column names. A reading error in a data row is
// reported with its row number, counted from 1 after the header.
TEST_F(CsvImportTest, ReadingFailuresComeInOrderAndChangeNothing) {
    // A BOM alone and a "sep=," line alone count as empty. The header with " parent_id" has the
    // right count but a name that does not match.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Cannot import_csv: CSV file is empty."},
        {"\xEF\xBB\xBF", "Cannot import_csv: CSV file is empty."},
        {"sep=,\n", "Cannot import_csv: CSV file is empty."},
        // The label rule comes before the column count.
        {"name\nx\n", "Cannot import_csv: CSV file does not contain a 'label' column."},
        {"label,capacity\nx,1\n",
         "Cannot import_csv: The number of columns in the CSV file does not match the number of columns in the "
         "database."},
        {"label,capacity,status,note,date_built,supplier_id, parent_id\n",
         "Cannot import_csv: The columns in the CSV file do not match the columns in the database."},
        // A line of commas alone is no header; one with a blank anywhere is a header of blanks.
        {",,,\r\n", "Cannot import_csv: CSV file is empty."},
        {", ,", "Cannot import_csv: CSV file does not contain a 'label' column."},
        {",, ", "Cannot import_csv: CSV file does not contain a 'label' column."},
        {",\t,", "Cannot import_csv: CSV file does not contain a 'label' column."},
        {" ,,", "Cannot import_csv: CSV file does not contain a 'label' column."},
        {", ,\t,\r\n", "Cannot import_csv: CSV file does not contain a 'label' column."},
        {scalar_header + "a,1,,,,,\nb,2,,x" + std::string(1, '\0') + "y,,,\n", "Cannot import_csv: Row 2 holds a zero byte, which a cell cannot hold."},
        {scalar_header + "a,1,,,,,\nb,2\n", "Cannot import_csv: Row 2 has 2 columns, but the header has 7."},
        // Dropped, the carriage return would join the rows: North renamed, South deleted.
        {scalar_header + "\"North\",1,,,,,\r\"South\",2,,,,,\n",
         "Cannot import_csv: Row 1 has a carriage return outside quotes that does not end a line."},
        // One extra empty line is a row of one cell.
        {scalar_header + "a,1,,,,,\n\n", "Cannot import_csv: Row 2 has 1 columns, but the header has 7."},
        // The width check comes before any cell is read.
        {scalar_header + "a,x,,,,,\nb\n", "Cannot import_csv: Row 2 has 1 columns, but the header has 7."},
    };
    // Each content is the whole file, with no header added.
    for (const auto& [content, message] : cases) {
        SCOPED_TRACE(content);
        // The init-capture &content = content is needed because C++17 lambdas cannot capture
        // structured bindings directly.
        EXPECT_EQ(error_message([&, &content = content] { db->import_csv("Plant", "", csv("in.csv", content), {}); }), message);
    }
    // With a valid collection and group, the missing file is what fails, and the message names its
    // path.
    EXPECT_EQ(error_message([&] { db->import_csv("Plant", "", dir.file("missing.csv"), {}); }),
              "Cannot import_csv: could not open file: " + dir.file("missing.csv"));
    // The group is checked before the file is opened: 'nope' is reported even though the file is
    // also missing.
    EXPECT_EQ(error_message([&] { db->import_csv("Plant", "nope", dir.file("missing.csv"), {}); }),
              "Cannot import_csv: group not found: 'nope' in collection 'Plant'");
    // An unknown collection is reported before the group or the file.
    EXPECT_EQ(error_message([&] { db->import_csv("Nope", "", dir.file("missing.csv"), {}); }),
              "Cannot import_csv: collection not found: Nope");
    // An open transaction on the same connection makes import_csv refuse before it touches the
    // file.
    db->begin_transaction();
    EXPECT_EQ(error_message([&] { db->import_csv("Plant", "", dir.file("missing.csv"), {}); }),
              "Cannot import_csv: transaction already active");
    // The rollback closes that transaction so the checks below see a clean connection.
    db->rollback();
    // A database opened without a schema refuses with "no schema loaded", ahead of the collection
    // check.
    Database bare(":memory:", quiet_options());
    EXPECT_EQ(error_message([&] { bare.import_csv("Plant", "", dir.file("missing.csv"), {}); }),
              "Cannot import_csv: no schema loaded");

    // None of the failures above changed a plant or left foreign keys off.
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1.5|1|~", "2|South|2.5|2|~"}));
    EXPECT_TRUE(foreign_keys_on());
}

// Each cell is parsed and checked against its column before any write, so a bad cell leaves the
// seed as it was.
TEST_F(CsvImportTest, ChecksEveryScalarCellBeforeWriting) {
    // The status column gets one enum label, "Open" mapping to 1, under the key "g1". The cases
    // below run without it, so status is read as a plain integer.
    CSVOptions labels;
    labels.enum_labels["status"]["g1"]["Open"] = 1;
    // Timestamps are checked against the calendar: Feb 30, Feb 29 in 2023 and 1900 (not leap
    // years) and Apr 31 are all refused. A date without a time is refused too. Integers must be
    // whole decimal numbers that fit, and floats must be finite or inf but not NaN.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {",1,,,,,\n", "Cannot import_csv: Column label cannot be NULL."},
        {"a,,,,,Nobody,\n",
         "Cannot import_csv: Could not find an existing element from collection Supplier with label Nobody.\n"
         "Create the element before referencing it."},
        {"a,,,,2024-03-05,,\n",
         "Cannot import_csv: Timestamp 2024-03-05 is not valid. Please provide a valid timestamp with format "
         "%Y-%m-%dT%H:%M:%S."},
        {"a,,,,2024-02-30T00:00:00,,\n",
         "Cannot import_csv: Timestamp 2024-02-30T00:00:00 is not valid. Please provide a valid timestamp with format "
         "%Y-%m-%dT%H:%M:%S."},
        {"a,,,,2023-02-29 10:00:00,,\n",
         "Cannot import_csv: Timestamp 2023-02-29 10:00:00 is not valid. Please provide a valid timestamp with format "
         "%Y-%m-%dT%H:%M:%S."},
        {"a,,,,1900-02-29T00:00:00,,\n",
         "Cannot import_csv: Timestamp 1900-02-29T00:00:00 is not valid. Please provide a valid timestamp with format "
         "%Y-%m-%dT%H:%M:%S."},
        {"a,,,,2024-04-31T00:00:00,,\n",
         "Cannot import_csv: Timestamp 2024-04-31T00:00:00 is not valid. Please provide a valid timestamp with format "
         "%Y-%m-%dT%H:%M:%S."},
        {"a,,1.9,,,,\n", "Cannot import_csv: Invalid integer value '1.9' for column 'status'."},
        {"a,,12abc,,,,\n", "Cannot import_csv: Invalid integer value '12abc' for column 'status'."},
        {"a,,1e3,,,,\n", "Cannot import_csv: Invalid integer value '1e3' for column 'status'."},
        {"a,,99999999999999999999,,,,\n",
         "Cannot import_csv: Invalid integer value '99999999999999999999' for column 'status'."},
        {"a,1.5x,,,,,\n", "Cannot import_csv: Invalid float value '1.5x' for column 'capacity'."},
        {"a,1e999,,,,,\n", "Cannot import_csv: Invalid float value '1e999' for column 'capacity'."},
        // The engine would store a NaN as NULL.
        {"a,nan,,,,,\n", "Cannot import_csv: Invalid float value 'nan' for column 'capacity'."},
        {"a,-NAN(1),,,,,\n", "Cannot import_csv: Invalid float value '-NAN(1)' for column 'capacity'."},
        // A later row's bad cell is found although an earlier row is fine.
        {"a,1,,,,,\nb,,x,,,,\n", "Cannot import_csv: Invalid integer value 'x' for column 'status'."},
    };
    for (const auto& [lines, message] : cases) {
        SCOPED_TRACE(lines);
        // Each case is run against a fresh header on the seeded tables.
        EXPECT_EQ(refused_scalars(lines), message);
    }
    // With labels set, a word that is not a known label is an enum error.
    EXPECT_EQ(refused_scalars("a,,Closed,,,,\n", labels), "Cannot import_csv: Invalid enum value 'Closed' for column 'status'.");
    // With labels set, even a numeric text such as 1.9 is reported as an invalid enum value, not
    // an invalid integer.
    EXPECT_EQ(refused_scalars("a,,1.9,,,,\n", labels), "Cannot import_csv: Invalid enum value '1.9' for column 'status'.");
    // The final check covers every refused case above at once.
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1.5|1|~", "2|South|2.5|2|~"}));
}

// Shows what the reader accepts: blanks around cells are trimmed and rows may end in CRLF.
TEST_F(CsvImportTest, ReadsNumbersLabelsAndTimestamps) {
    CSVOptions labels;
    labels.enum_labels["status"]["g1"]["Open"] = 1;
    // Traced: " 1e3 " becomes 1000, "OPEN" matches the label "Open" regardless of case and stores
    // 1, and "2024-03-05 10:00:00" with a space is stored with a T. Bolt resolves to supplier 2,
    // inf is kept as inf, -7 passes as a raw integer, and " \t spaced \t " becomes "spaced".
    // Finally 0x10 reads as 16 and +3 as 3. South is absent from the file and is removed.
    db->import_csv("Plant", "",
                   csv("in.csv", scalar_header +
                                     "North, 1e3 ,OPEN,,2024-03-05 10:00:00,Bolt,\r\n"
                                     "Late,inf,-7, \t spaced \t ,2024-02-29T10:00:00,,\r\n"
                                     "Sub,0x10,+3,,,,\r\n"),
                   labels);
    EXPECT_EQ(rows("SELECT label, capacity, status, note, date_built, supplier_id FROM Plant ORDER BY id"),
              (std::vector<std::string>{"North|1000|1|~|2024-03-05T10:00:00|2", "Late|inf|-7|spaced|2024-02-29T10:00:00|~",
                                        "Sub|16|3|~|~|~"}));

    // A set format is the only one accepted.
    CSVOptions format;
    // Once date_time_format is set, it replaces the default reading of timestamps.
    format.date_time_format = "%d/%m/%Y";
    // The day-first date is stored in the canonical T form. Late and Sub are removed, leaving
    // North alone.
    db->import_csv("Plant", "", csv("in.csv", scalar_header + "North,,,,05/03/2024,,\n"), format);
    EXPECT_EQ(rows("SELECT date_built FROM Plant"), (std::vector<std::string>{"2024-03-05T00:00:00"}));
    // The default ISO form is now refused, and the message names the format that was set.
    EXPECT_EQ(refused_scalars("North,,,,2024-03-05T10:00:00,,\n", format),
              "Cannot import_csv: Timestamp 2024-03-05T10:00:00 is not valid. Please provide a valid timestamp with "
              "format %d/%m/%Y.");
}

// Elements matched by label keep their ids and their group rows. Elements absent from the file are
// removed the way a delete would remove them.
TEST_F(CsvImportTest, KeptElementsKeepTheirIdsAndRowsAndRemovedOnesGoAsDeleteWould) {
    // East takes id 3 and gets its own cost row, and North's parent becomes East, so removing East
    // must clear that reference.
    db->execute_raw("INSERT INTO Plant (id, label) VALUES (3, 'East');"
                    "INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES (3, 1, 30);"
                    "UPDATE Plant SET parent_id = 3 WHERE id = 1;");
    // East, holding the highest id, leaves; New comes first in the file and must not take an id
    // a surviving or removed element had.
    import_scalars("New,9,,,,,\nSouth,2,,,,Acme,\nNorth,1,,,,,\n");
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1|~|~", "2|South|2|1|~", "4|New|9|~|~"}));
    EXPECT_EQ(rows("SELECT id, cost FROM Plant_vector_costs ORDER BY id"), (std::vector<std::string>{"1|10", "2|20"}));
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags ORDER BY id"), (std::vector<std::string>{"1|a", "2|b"}));
    // The test also checks that the import switched foreign keys back on and closed its
    // transaction.
    EXPECT_TRUE(foreign_keys_on());
    EXPECT_FALSE(db->in_transaction());

    // References to a removed element follow their ON DELETE rule (here SET NULL).
    db->import_csv("Supplier", "", csv("suppliers.csv", "label\nBolt\n"), {});
    EXPECT_EQ(rows("SELECT id, label FROM Supplier"), (std::vector<std::string>{"2|Bolt"}));
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1|~|~", "2|South|2|~|~", "4|New|9|~|~"}));
}

// Reference cells name labels. They resolve against the labels in the file, including rows further
// down, not only against stored elements.
TEST_F(CsvImportTest, SelfReferencesResolveAgainstTheFile) {
    // Nothing leaves here, so Later takes the engine's next number; below, South leaves.
    import_scalars("North,,,,,,Later\nSouth,,,,,,\nLater,,,,,,North\n");
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|~|~|3", "2|South|~|~|~", "3|Later|~|~|1"}));
    // South leaves. North and Later keep ids 1 and 3 and their mutual references.
    import_scalars("North,,,,,,Later\nLater,,,,,,North\n");
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|~|~|3", "3|Later|~|~|1"}));
    // A label found neither in the file nor in the table is refused, and the earlier state stays.
    EXPECT_EQ(refused_scalars("North,,,,,,Ghost\n"),
              "Cannot import_csv: Could not find an existing element from collection Plant with label Ghost.\n"
              "Create the element before referencing it.");
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|~|~|3", "3|Later|~|~|1"}));
}

// The trigger records every UPDATE that reaches Plant, so the writes table counts the rows the
// import really updates.
TEST_F(CsvImportTest, OnlyWhatChangesIsWritten) {
    // South gets a parent and a date so the round trip below also covers a reference and a
    // timestamp.
    db->execute_raw("UPDATE Plant SET parent_id = 1, date_built = '2024-03-05T10:00:00' WHERE id = 2;"
                    "CREATE TABLE writes (id, capacity, parent_id);"
                    "CREATE TRIGGER count_writes AFTER UPDATE ON Plant BEGIN "
                    "INSERT INTO writes VALUES (NEW.id, NEW.capacity, NEW.parent_id); END;");
    const std::string path = dir.file("plants.csv");
    // Exporting and re-importing the same data must update no row at all.
    db->export_csv("Plant", "", path);
    db->import_csv("Plant", "", path, {});
    EXPECT_EQ(rows("SELECT count(*) FROM writes"), (std::vector<std::string>{"0"}));
    // South leaves as it is; North is written once, for what it changes; a new element's
    // reference is set once every row is in.
    import_scalars("North,7,,,,,\nNew,,,,,,North\n");
    EXPECT_EQ(rows("SELECT id, capacity, parent_id FROM writes ORDER BY rowid"),
              (std::vector<std::string>{"1|7|~", "3|~|1"}));
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|7|~|~", "3|New|~|~|1"}));
}

// A failure while writing rolls everything back, including the cost rows that removing an element
// would take with it.
TEST_F(CsvImportTest, WriteFailuresRollBackAndSwitchForeignKeysOn) {
    // Delivery rows that point at the plants make removing either plant fail on a foreign key.
    db->execute_raw(
        "INSERT INTO Supplier_time_series_deliveries VALUES (1, '2024-01-01T00:00:00', 1, NULL), "
        "(2, '2024-01-01T00:00:00', NULL, 2);");
    // The second duplicate case repeats a new label, not a stored one. The last two cases each
    // remove one of the plants held by the deliveries.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"North,1,,,,,\nNorth,2,,,,,\n", "Cannot import_csv: There are duplicate entries in the CSV file."},
        {"Fresh,1,,,,,\nFresh,2,,,,,\nNorth,,,,,,\nSouth,,,,,,\n",
         "Cannot import_csv: There are duplicate entries in the CSV file."},
        // Removing North is forbidden by RESTRICT, removing South by the default NO ACTION.
        {"South,1,,,,,\n", "Failed to execute statement: FOREIGN KEY constraint failed"},
        {"North,1,,,,,\n", "Failed to execute statement: FOREIGN KEY constraint failed"},
    };
    for (const auto& [lines, message] : cases) {
        SCOPED_TRACE(lines);
        EXPECT_EQ(refused_scalars(lines), message);
        // After each refusal, both plants are as seeded and both cost rows are still there.
        EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1.5|1|~", "2|South|2.5|2|~"}));
        EXPECT_EQ(rows("SELECT count(*) FROM Plant_vector_costs"), (std::vector<std::string>{"2"}));
        EXPECT_TRUE(foreign_keys_on());
        EXPECT_FALSE(db->in_transaction());
    }
}

// Another connection holds the write lock while the import starts. The import waits instead of
// failing, then works on what was committed.
TEST_F(CsvImportTest, AnotherConnectionsWriteIsWaitedForAndThenSeen) {
    // The other connection holds the write lock and replaces North under a new id; the import
    // waits for its commit, then matches the labels it finds.
    Database other(dir.file("study.db"), quiet_options());
    other.begin_transaction();
    // North is replaced under id 7. The import must match the label to the new id, not to the 1 it
    // might have seen before.
    other.execute_raw("DELETE FROM Plant WHERE label = 'North'; INSERT INTO Plant (id, label) VALUES (7, 'North');");
    // The commit is delayed by 300 ms on another thread, so the import in the main thread has to
    // wait for the lock.
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.commit();
    });
    // The import blocks until the commit and then succeeds.
    EXPECT_NO_THROW(import_scalars("North,5,,,,,\nSouth,6,,,,Bolt,\n"));
    committer.join();
    // North keeps id 7 with capacity 5 and South keeps id 2, now with Bolt (2).
    EXPECT_EQ(plants(), (std::vector<std::string>{"2|South|6|2|~", "7|North|5|~|~"}));
    // No reference is left dangling after the two connections' writes.
    EXPECT_EQ(rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

// RAISE(IGNORE) makes South's update write no row. The import treats that as a failure, not as
// success.
TEST_F(CsvImportTest, AnUpdateThatWritesNoRowIsRefused) {
    db->execute_raw("CREATE TRIGGER skip BEFORE UPDATE ON Plant WHEN NEW.label = 'South' BEGIN SELECT RAISE(IGNORE); END;");
    EXPECT_EQ(refused_scalars("North,5,,,,,\nSouth,6,,,,,\n"), "Cannot import_csv: element South could not be updated.");
    // North's update, which did go through, is rolled back as well.
    EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1.5|1|~", "2|South|2.5|2|~"}));
}

// A statement a trigger skips would pass for written: the file would be imported without a row,
// with a new element's data on another's id, or with a removed element still there.
TEST_F(CsvImportTest, AWriteATriggerSkipsRefusesTheFileAndChangesNothing) {
    // North gets a time series row and a parent of South. These give the deletes and the
    // update-to-NULL cases something to cut short.
    db->execute_raw(
        "INSERT INTO Plant_time_series_output VALUES (1, '2023-01-01T00:00:00', 0.5);"
        "UPDATE Plant SET parent_id = 2 WHERE id = 1;");
    // This group header has no "sep=," line.
    const std::string series = "id,date_time,price\n";
    // trigger holds the part of CREATE TRIGGER after its name: the timing, the event and the WHEN
    // condition.
    struct Case {
        const char* trigger;
        std::string group;
        std::string content;
        std::string message;
    };
    // Each case's trigger ignores one write the import needs: an insert of a series row or an
    // element, a delete of an element or a tag, or the clearing of North's parent before South
    // leaves.
    const std::vector<Case> cases = {
        {"BEFORE INSERT ON Plant_time_series_output WHEN NEW.price < 0",
         "output",
         series + "North,2024-01-01T00:00:00,1\nNorth,2024-01-02T00:00:00,-1\n",
         "Cannot import_csv: no row was inserted into 'Plant_time_series_output' (ignored by a conflict clause or a "
         "trigger)"},
        {"BEFORE INSERT ON Plant WHEN NEW.label = 'Ghost'", "", scalar_header + "North,5,,,,,\nSouth,6,,,,,\nGhost,7,,,,,\n",
         "Cannot import_csv: no row was inserted into 'Plant' (ignored by a conflict clause or a trigger)"},
        {"BEFORE DELETE ON Plant WHEN OLD.label = 'South'", "", scalar_header + "North,5,,,,,\n",
         "Cannot import_csv: a row was not deleted from 'Plant' (ignored by a trigger)"},
        {"BEFORE DELETE ON Plant_set_tags WHEN OLD.tag = 'b'", "tags", "id,tag\nNorth,x\n",
         "Cannot import_csv: a row was not deleted from 'Plant_set_tags' (ignored by a trigger)"},
        // A header alone empties the table in one statement, which the trigger cuts short.
        {"BEFORE DELETE ON Plant WHEN OLD.label = 'South'", "", scalar_header,
         "Cannot import_csv: a row was not deleted from 'Plant' (ignored by a trigger)"},
        {"BEFORE DELETE ON Plant_set_tags WHEN OLD.tag = 'b'", "tags", "id,tag\n",
         "Cannot import_csv: a row was not deleted from 'Plant_set_tags' (ignored by a trigger)"},
        // North's reference to the leaving South is let go before South goes.
        {"BEFORE UPDATE OF parent_id ON Plant WHEN NEW.parent_id IS NULL", "", scalar_header + "North,5,,,,,\n",
         "Cannot import_csv: no row was updated in 'Plant' (ignored by a conflict clause or a trigger)"},
    };
    // Snapshots the four tables with a "--" after each, so a row moving from one table to another
    // would also show as a change.
    const auto everything = [&] {
        std::vector<std::string> all;
        for (const char* sql : {"SELECT * FROM Plant", "SELECT * FROM Plant_vector_costs", "SELECT * FROM Plant_set_tags",
                                "SELECT * FROM Plant_time_series_output"}) {
            const auto table = rows(sql);
            all.insert(all.end(), table.begin(), table.end());
            all.emplace_back("--");
        }
        return all;
    };
    const auto before = everything();
    for (const auto& c : cases) {
        // The parentheses build a std::string first. Without them, c.trigger + " / " would add two
        // pointers, which does not compile.
        SCOPED_TRACE(c.trigger + (" / " + c.content));
        // Every case uses the name skip, so the trigger is dropped again after its checks and the
        // next case can create it.
        db->execute_raw(std::string("CREATE TRIGGER skip ") + c.trigger + " BEGIN SELECT RAISE(IGNORE); END;");
        // Each import must be refused with a message that names the table whose write was ignored.
        EXPECT_EQ(error_message([&] { db->import_csv("Plant", c.group, csv("in.csv", c.content), {}); }), c.message);
        EXPECT_EQ(everything(), before);
        EXPECT_FALSE(db->in_transaction());
        EXPECT_TRUE(foreign_keys_on());
        db->execute_raw("DROP TRIGGER skip");
    }
}

// Unique constraints are checked against the final state only. Intermediate states that would
// collide on the way do not refuse the file.
TEST_F(CsvImportTest, AnyFinalStateTheUniqueConstraintsAllowImports) {
    // After the UPDATE, the notes are "1" and "2" and each supplier id appears once, so both
    // columns start out unique.
    db->execute_raw("CREATE UNIQUE INDEX plant_note ON Plant (note); UPDATE Plant SET note = id;"
                    "CREATE UNIQUE INDEX plant_supplier ON Plant (supplier_id);");
    const auto notes = [&] { return rows("SELECT id, label, note FROM Plant ORDER BY id"); };
    // A shift: North takes South's value before South gives it up; a swap of unique references.
    import_scalars("North,,,2,,Bolt,\nSouth,,,3,,Acme,\n");
    EXPECT_EQ(rows("SELECT id, label, note, supplier_id FROM Plant ORDER BY id"),
              (std::vector<std::string>{"1|North|2|2", "2|South|3|1"}));
    // A new element takes a value a kept element gives up further down the file.
    import_scalars("New,,,3,,,\nNorth,,,1,,,\nSouth,,,2,,,\n");
    EXPECT_EQ(notes(), (std::vector<std::string>{"1|North|1", "2|South|2", "3|New|3"}));
    // A swap, and a value of a removed element.
    import_scalars("North,,,2,,,\nSouth,,,3,,,\n");
    EXPECT_EQ(notes(), (std::vector<std::string>{"1|North|2", "2|South|3"}));
    // A final state with a value twice is still refused.
    EXPECT_EQ(refused_scalars("North,,,5,,,\nSouth,,,5,,,\n"), "Cannot import_csv: There are duplicate entries in the CSV file.");
    EXPECT_EQ(refused_scalars("North,,,5,,,\nSouth,,,6,,,\nNew,,,5,,,\n"),
              "Cannot import_csv: There are duplicate entries in the CSV file.");
    EXPECT_EQ(notes(), (std::vector<std::string>{"1|North|2", "2|South|3"}));
}

// Labels are compared with surrounding blanks ignored, both in the file and in the table.
TEST_F(CsvImportTest, LabelsMatchOnceTrimmed) {
    // The stored label has a trailing blank, and its element has a cost row of 30.
    db->execute_raw("INSERT INTO Plant (id, label) VALUES (3, 'East ');"
                    "INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES (3, 1, 30);");
    // An export of "East " quotes it; the element is kept with its id and its rows.
    import_scalars("North,,,,,,\nSouth,,,,,,\n\"East \",3,,,,,\n");
    // trim(label) keeps the check independent of whether the stored blank survives.
    EXPECT_EQ(rows("SELECT id, trim(label), capacity FROM Plant ORDER BY id"),
              (std::vector<std::string>{"1|North|~", "2|South|~", "3|East|3"}));
    EXPECT_EQ(rows("SELECT id, cost FROM Plant_vector_costs ORDER BY id"),
              (std::vector<std::string>{"1|10", "2|20", "3|30"}));

    // Two labels that become one once trimmed are refused, not merged: a group file's label is
    // one element however it is spelled, so the same index twice breaks the index rule, and
    // stored twins are refused as such.
    db->execute_raw("INSERT INTO Plant (id, label) VALUES (4, 'North ');");
    const std::string header = "id,vector_index,cost,level,backup_id\n";
    // Both spellings are the same element in a group file, so index 1 twice breaks the index rule
    // first.
    EXPECT_EQ(error_message([&] {
                  db->import_csv("Plant", "costs", csv("in.csv", header + "North,1,1,,\n\"North \",1,2,,\n"), {});
              }),
              "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1.");
    // With indexes 1 and 2 the index rule holds, and the ambiguity of the stored twins is reported
    // instead.
    EXPECT_EQ(error_message([&] {
                  db->import_csv("Plant", "costs", csv("in.csv", header + "North,1,1,,\n\"North \",2,2,,\n"), {});
              }),
              "Cannot import_csv: label 'North' matches more than one element of collection 'Plant' once "
              "surrounding blanks are ignored");
    // A scalar file with both spellings is refused for the same reason.
    EXPECT_EQ(refused_scalars("North,,,,,,\n\"North \",,,,,,\n"),
              "Cannot import_csv: label 'North' matches more than one element of collection 'Plant' once "
              "surrounding blanks are ignored");
    // Neither refused group import replaced any cost row.
    EXPECT_EQ(rows("SELECT count(*) FROM Plant_vector_costs"), (std::vector<std::string>{"3"}));
}

// New ids come only from above the largest id in the table, never from ids that are free below it.
TEST_F(CsvImportTest, NoNewIdAboveTheLargestIsRefused) {
    // The id is the largest signed 64-bit value, so no id is left above it.
    db->execute_raw("INSERT INTO Plant (id, label) VALUES (9223372036854775807, 'Last');");
    const std::string message = "Cannot import_csv: collection Plant has no id left above its largest for a new element.";
    // With an element removed, and with none.
    EXPECT_EQ(refused_scalars("North,,,,,,\nLast,,,,,,\nNew,,,,,,\n"), message);
    EXPECT_EQ(refused_scalars("North,,,,,,\nSouth,,,,,,\nLast,,,,,,\nNew,,,,,,\n"), message);
    // Both refusals left all three plants in place.
    EXPECT_EQ(rows("SELECT count(*) FROM Plant"), (std::vector<std::string>{"3"}));
    // Kept elements alone need no new id.
    import_scalars("North,4,,,,,\nLast,5,,,,,\n");
    EXPECT_EQ(rows("SELECT id, capacity FROM Plant ORDER BY id"),
              (std::vector<std::string>{"1|4", "9223372036854775807|5"}));
}

// Reference cells hold labels, but each key stores the column it references. Columns named date_*
// that hold numbers keep them as numbers.
TEST(CsvImportKeysTest, KeysStoreTheColumnTheyNameAndDateNumbersStayNumbers) {
    TempDir dir;
    // Site references Zone by label and by code, and references itself by label.
    const std::string schema = write_file(dir.path() / "schema.sql", R"sql(
        CREATE TABLE Configuration (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL);
        CREATE TABLE Zone (id INTEGER PRIMARY KEY, label TEXT UNIQUE NOT NULL, code TEXT UNIQUE);
        CREATE TABLE Site (
            id INTEGER PRIMARY KEY,
            label TEXT UNIQUE NOT NULL,
            date_year INTEGER,
            date_share REAL,
            zone_label TEXT REFERENCES Zone(label) ON DELETE SET NULL ON UPDATE CASCADE,
            zone_code TEXT REFERENCES Zone(code) ON DELETE SET NULL ON UPDATE CASCADE,
            site_parent TEXT REFERENCES Site(label) ON DELETE SET NULL ON UPDATE CASCADE
        );
    )sql");
    Database db = Database::from_schema(dir.file("study.db"), schema, quiet_options());
    // Each zone's label and code differ, so a stored code cannot be mistaken for a label.
    db.execute_raw("INSERT INTO Zone (id, label, code) VALUES (1, 'Coast', 'C1'), (2, 'Hills', 'H2');");
    // Traced: zone_code is given the label Hills and stores its code H2. zone_label stores Coast
    // as it is. site_parent names B, which comes later in the file. 1999 and 0.5 stay numbers.
    db.import_csv("Site", "",
                  write_file(dir.path() / "in.csv",
                             "label,date_year,date_share,zone_label,zone_code,site_parent\n"
                             "A,1999,0.5,Coast,Hills,B\nB,2024,,Hills,,\n"),
                  {});
    const auto sites = [&] {
        return row_texts(db, "SELECT label, date_year, date_share, zone_label, zone_code, site_parent FROM Site "
                             "ORDER BY id");
    };
    EXPECT_EQ(sites(), (std::vector<std::string>{"A|1999|0.5|Coast|H2|B", "B|2024|~|Hills|~|~"}));
    // Element writes store the referenced column too.
    db.create_element("Site", Element().set("label", "C").set("zone_label", "Hills").set("zone_code", "Coast"));
    EXPECT_EQ(sites().back(), "C|~|~|Hills|C1|~");
    // Every key that is set points at a row that exists.
    EXPECT_EQ(all_rows(db, "PRAGMA foreign_key_check").size(), 0u);
}

// A file with a header and no rows is valid and means "no rows".
TEST_F(CsvImportTest, AHeaderOnlyFileEmptiesTheTable) {
    // The costs group is emptied but both plants stay.
    db->import_csv("Plant", "costs", csv("in.csv", "sep=,\nid,vector_index,cost,level,backup_id\n"), {});
    EXPECT_TRUE(rows("SELECT * FROM Plant_vector_costs").empty());
    EXPECT_EQ(rows("SELECT count(*) FROM Plant"), (std::vector<std::string>{"2"}));

    // Elements go as delete_element takes them: their group rows follow.
    db->import_csv("Plant", "", csv("in.csv", scalar_header), {});
    EXPECT_TRUE(plants().empty());
    EXPECT_TRUE(rows("SELECT * FROM Plant_set_tags").empty());
    EXPECT_TRUE(foreign_keys_on());
}

// A group import replaces the rows of every element in the collection. Rows for one element may be
// split across the file and in any order.
TEST_F(CsvImportTest, GroupImportReplacesEveryElementsRows) {
    const std::string header = "sep=,\nid,vector_index,cost,level,backup_id\n";
    // Traced: South gets indexes 1 and 2 around North's row, backup Acme resolves to supplier 1
    // and level 2 is kept. The rows are sorted by id and index in the query.
    db->import_csv("Plant", "costs", csv("in.csv", header + "South,1,5,,Acme\nNorth,1,6,2,\nSouth,2,7,,\n"), {});
    EXPECT_EQ(rows("SELECT id, vector_index, cost, level, backup_id FROM Plant_vector_costs ORDER BY id, vector_index"),
              (std::vector<std::string>{"1|1|6|2|~", "2|1|5|~|1", "2|2|7|~|~"}));

    // The index must run 1, 2, … per element. Gaps, a wrong order, repeats, "1.0" and text are all
    // refused. The cases after the index ones show which cell errors follow.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"North,1,1,,\nNorth,3,1,,\n", "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."},
        {"North,2,1,,\nNorth,1,1,,\n", "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."},
        {"North,1,1,,\nNorth,1,1,,\n", "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."},
        {"North,1.0,1,,\n", "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."},
        {"North,x,1,,\n", "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."},
        // The index rule is seen over every row before a cell's failure is reported.
        {"Ghost,1,1,,\nNorth,2,1,,\n", "Cannot import_csv: Column vector_index must be consecutive, unique and start at 1."},
        {"Ghost,1,1,,\n", "Cannot import_csv: Element with id Ghost does not exist in collection Plant."},
        {"North,1,1,,Nobody\n",
         "Cannot import_csv: Could not find an existing element from collection Supplier with label Nobody."},
        // Numbers are read while writing: the enum rule applies to integers of any group column.
        {"North,1,1,abc,\n", "Cannot import_csv: Invalid enum value 'abc' for column 'level'."},
        {"North,1,1,1.9,\n", "Cannot import_csv: Invalid enum value '1.9' for column 'level'."},
        {"North,1,x,,\n", "Cannot import_csv: Invalid float value 'x' for column 'cost'."},
        {"North,1,nan,,\n", "Cannot import_csv: Invalid float value 'nan' for column 'cost'."},
    };
    for (const auto& [lines, message] : cases) {
        SCOPED_TRACE(lines);
        EXPECT_EQ(error_message([&, &lines = lines] { db->import_csv("Plant", "costs", csv("in.csv", header + lines), {}); }), message);
        // Three rows is the count left by the replacement at the top, so each refusal kept it.
        EXPECT_EQ(rows("SELECT count(*) FROM Plant_vector_costs"), (std::vector<std::string>{"3"}));
        EXPECT_TRUE(foreign_keys_on());
        EXPECT_FALSE(db->in_transaction());
    }

    // A set group allows several rows per element and replaces the seeded tag.
    db->import_csv("Plant", "tags", csv("in.csv", "id,tag\nNorth,x\nNorth,y\n"), {});
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags ORDER BY tag"), (std::vector<std::string>{"1|x", "1|y"}));
    // The same tag twice for one element is a duplicate, not a merge.
    EXPECT_EQ(error_message([&] { db->import_csv("Plant", "tags", csv("in.csv", "id,tag\nNorth,x\nNorth,x\n"), {}); }),
              "Cannot import_csv: There are duplicate entries in the CSV file.");
    // An empty tag cell is NULL, which the tag column refuses.
    EXPECT_EQ(error_message([&] { db->import_csv("Plant", "tags", csv("in.csv", "id,tag\nNorth,\n"), {}); }),
              "Cannot import_csv: Column tag cannot be NULL.");
}

// A separator inside quotes is cell text, whether the separator is declared, guessed or only a
// trailing comma.
TEST_F(CsvImportTest, SemicolonsAndTrailingCommasInsideQuotesStayText) {
    // With "sep=;" declared, the quoted "x;y" is one cell.
    db->import_csv("Plant", "tags", csv("in.csv", "sep=;\nid;tag\nNorth;\"x;y\"\n"), {});
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags"), (std::vector<std::string>{"1|x;y"}));
    // Without a declaration a file with no comma is semicolon-separated; quoted cells keep theirs.
    db->import_csv("Supplier", "", csv("in.csv", "label\n\"a;b\"\nc\n"), {});
    EXPECT_EQ(rows("SELECT label FROM Supplier ORDER BY id"), (std::vector<std::string>{"a;b", "c"}));
    // A header with a trailing comma allows a trailing empty cell, and the quoted comma stays part
    // of the tag.
    db->import_csv("Plant", "tags", csv("in.csv", "id,tag,\nNorth,\"tail,\",\n"), {});
    EXPECT_EQ(rows("SELECT id, tag FROM Plant_set_tags"), (std::vector<std::string>{"1|tail,"}));
}

// A successful import and a failed one log only their transaction start and end.
TEST_F(CsvImportTest, LogsOnlyTheTransactionRecords) {
    db->import_csv("Plant", "costs", csv("in.csv", "id,vector_index,cost,level,backup_id\nNorth,1,1,,\n"), {});
    EXPECT_EQ(error_message([&] {
                  db->import_csv("Plant", "costs", csv("in.csv", "id,vector_index,cost,level,backup_id\nNorth,1,x,,\n"),
                                 {});
              }),
              "Cannot import_csv: Invalid float value 'x' for column 'cost'.");
    // Destroying the database closes it before the log is read.
    db.reset();
    const std::string log = read_file(dir.path() / "corvane_database.log");
    // The search starts after the schema message, so lines logged before the schema was applied
    // are skipped.
    const auto from = log.find("Transaction started", log.find("Schema applied successfully"));
    ASSERT_NE(from, std::string::npos);
    std::vector<std::string> messages;
    // The first line starts just after the newline before from. If from is on the first line,
    // rfind gives npos and npos + 1 wraps to 0.
    for (auto line_start = log.rfind('\n', from) + 1; line_start < log.size();) {
        const auto line_end = log.find('\n', line_start);
        const std::string line = log.substr(line_start, line_end - line_start);
        // Reading stops at the close message, so lines about closing the database are not
        // compared.
        if (line.find("Closing database") != std::string::npos) {
            break;
        }
        // Keeps only the text after the last "] ", dropping the prefix each log line carries.
        messages.push_back(line.substr(line.rfind("] ") + 2));
        line_start = line_end + 1;
    }
    // The four records, in this order, show nothing else was logged between them and that the
    // failed import rolled back.
    EXPECT_EQ(messages, (std::vector<std::string>{"Transaction started", "Transaction committed", "Transaction started",
                                                  "Transaction rolled back"}));
}

}  // namespace
}  // namespace corvane::test
