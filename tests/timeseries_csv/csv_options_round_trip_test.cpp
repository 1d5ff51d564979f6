#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

// Labels and formats are written only where the import, with the same options, reads them back as
// the stored value; otherwise the export refuses before the target is opened.
class CsvOptionsRoundTripTest : public CsvTest {
protected:
    const std::string scalars = "SELECT id, label, status, typeof(date_built), date_built FROM Plant ORDER BY id";

    // Exports with `options`, re-imports the file with the same options and expects no change.
    void expect_round_trip(const std::string& group, const std::string& query, const CSVOptions& options) {
        const auto before = rows(query);
        db->export_csv("Plant", group, dir.file("out.csv"), options);
        db->import_csv("Plant", group, dir.file("out.csv"), options);
        EXPECT_EQ(rows(query), before);
    }

    // Expects the export to be refused with `message`, the target left as it was.
    void expect_refused(const std::string& group, const CSVOptions& options, const std::string& message) {
        const std::string path = csv("target.csv", "before");
        EXPECT_EQ(error_message([&] { db->export_csv("Plant", group, path, options); }), message);
        EXPECT_EQ(read_file(path), "before");
    }
};

CSVOptions labels(const std::vector<std::tuple<std::string, std::string, int64_t>>& entries) {
    CSVOptions options;
    for (const auto& [key, label, value] : entries) {
        options.enum_labels["status"][key][label] = value;
    }
    return options;
}

TEST_F(CsvOptionsRoundTripTest, EnumLabelsAreWrittenOnlyWhereTheyReadBack) {
    db->execute_raw("INSERT INTO Plant (id, label, status) VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 7), (4, 'd', 0)");
    // Labels equal but for case: each is read back by its exact spelling.
    const CSVOptions cased = labels({{"k", "Open", 1}, {"k", "OPEN", 2}});
    EXPECT_EQ(export_text("", cased), "sep=,\nlabel,capacity,status,note,date_built,supplier_id,parent_id\n"
                                      "a,,Open,,,,\nb,,OPEN,,,,\nc,,7,,,,\nd,,0,,,,\n");
    expect_round_trip("", scalars, cased);

    const std::string tail = " of table Plant has no label in enum_labels that reads back as it";
    // An empty label reads as NULL, a label that reads as another number as that number, one
    // spelled the same under two keys with two values as neither.
    expect_refused("", labels({{"k", "", 7}}), "Cannot export_csv: value 7 in column status" + tail);
    expect_refused("", labels({{"k", " ", 7}}), "Cannot export_csv: value 7 in column status" + tail);
    expect_refused("", labels({{"k", "42", 7}, {"k", "1", 0}}), "Cannot export_csv: value 7 in column status" + tail);
    expect_refused("", labels({{"k", "1", 0}}), "Cannot export_csv: value 0 in column status" + tail);
    expect_refused("", labels({{"x", "Open", 1}, {"y", "Open", 2}}),
                   "Cannot export_csv: value 1 in column status" + tail);
    // The import trims the cell, and then finds no exact spelling but another's letters.
    expect_refused("", labels({{"x", " Open", 1}, {"y", "open", 2}}), "Cannot export_csv: value 1 in column status" + tail);

    // A value none of whose labels reads back is refused only where the table holds it; a label
    // spelling its own value, or another label of the value, reads back.
    const CSVOptions unused = labels({{"k", "", 5}, {"k", "1", 0}, {"k", "zero", 0}, {"k", "7", 7}});
    EXPECT_EQ(export_text("", unused), "sep=,\nlabel,capacity,status,note,date_built,supplier_id,parent_id\n"
                                       "a,,1,,,,\nb,,2,,,,\nc,,7,,,,\nd,,zero,,,,\n");
    expect_round_trip("", scalars, unused);
}

TEST_F(CsvOptionsRoundTripTest, TheLabelWrittenIsTheBytewiseFirstThatReadsBackWhateverTheMapOrder) {
    db->execute_raw("INSERT INTO Plant (id, label, status) VALUES (1, 'a', 1)");
    std::vector<std::string> names = {"Um", "One", "Eins", "Uno", "Yksi", "Bat", "Ichi", "Hana", "Jeden", "Un",
                                      "Ena", "Moja", "Egy", "Unu", "Aon", "Een"};
    for (int shuffle = 0; shuffle < 8; ++shuffle) {
        CSVOptions options;
        // Another insertion order and another number of buckets each time.
        options.enum_labels["status"]["numbers"].reserve(static_cast<size_t>(shuffle * 7 + 1));
        for (const auto& name : names) {
            options.enum_labels["status"]["numbers"][name] = 1;
        }
        EXPECT_EQ(export_text("", options), "sep=,\nlabel,capacity,status,note,date_built,supplier_id,parent_id\n"
                                            "a,,Aon,,,,\n");
        std::rotate(names.begin(), names.begin() + 3, names.end());
    }
}

TEST_F(CsvOptionsRoundTripTest, ImportReadsALabelByItsExactSpellingFirstAndRefusesAnAmbiguousOne) {
    db->execute_raw("INSERT INTO Plant (id, label) VALUES (1, 'a')");
    db->execute_raw("INSERT INTO Plant_vector_costs (id, vector_index, level) VALUES (1, 1, 9)");
    CSVOptions options = labels({{"k", "Open", 1}, {"k", "OPEN", 2}, {"k", "Shut", 3}});
    options.enum_labels["level"] = options.enum_labels["status"];
    const std::string header = "sep=,\nlabel,capacity,status,note,date_built,supplier_id,parent_id\n";
    db->import_csv("Plant", "", csv("in.csv", header + "a,,OPEN,,,,\n"), options);
    EXPECT_EQ(rows("SELECT status FROM Plant"), std::vector<std::string>{"2"});
    db->import_csv("Plant", "", csv("in.csv", header + "a,,shut,,,,\n"), options);
    EXPECT_EQ(rows("SELECT status FROM Plant"), std::vector<std::string>{"3"});
    EXPECT_EQ(error_message([&] { db->import_csv("Plant", "", csv("in.csv", header + "a,,open,,,,\n"), options); }),
              "Cannot import_csv: Enum value 'open' for column 'status' is a label of more than one value.");
    EXPECT_EQ(error_message([&] {
                  db->import_csv("Plant", "costs", csv("in.csv", "id,vector_index,cost,level,backup_id\na,1,,oPEN,\n"),
                                 options);
              }),
              "Cannot import_csv: Enum value 'oPEN' for column 'level' is a label of more than one value.");
    EXPECT_EQ(rows("SELECT status FROM Plant"), std::vector<std::string>{"3"});
    EXPECT_EQ(rows("SELECT level FROM Plant_vector_costs"), std::vector<std::string>{"9"});
}

TEST_F(CsvOptionsRoundTripTest, TimestampsAreFormattedOnlyWhereTheyReadBack) {
    struct Case {
        std::string format;
        std::string stored;
        // The cell written and what the import reads it as, where that is not the stored value.
        std::string cell;
        std::string read;
    };
    const std::vector<Case> cases = {
        // Two-digit years read back within 1969 to 2068 only.
        {"%d/%m/%y %H:%M:%S", "1900-03-01T10:30:37", "01/03/00 10:30:37", "'2000-03-01T10:30:37'"},
        {"%d/%m/%y %H:%M:%S", "2072-06-15T10:30:37", "15/06/72 10:30:37", "'1972-06-15T10:30:37'"},
        {"%d/%m/%y %H:%M:%S", "2024-06-15T10:30:37", "", ""},
        // A format without seconds, or without the time: the data decides.
        {"%d/%m/%Y %H:%M", "2024-03-01T10:30:37", "01/03/2024 10:30", "'2024-03-01T10:30:00'"},
        {"%d/%m/%Y %H:%M", "2024-03-01T10:30:00", "", ""},
        {"%d/%m/%Y", "2024-03-01T10:30:37", "01/03/2024", "'2024-03-01T00:00:00'"},
        {"%d/%m/%Y", "2024-03-01T00:00:00", "", ""},
        // The two standard forms become one.
        {"%d/%m/%Y", "2024-03-01 00:00:00", "", ""},
        // A text that is no standard timestamp is written as stored, and read as another text or
        // not at all.
        {"%d/%m/%Y", "05/03/2024", "05/03/2024", "'2024-03-05T00:00:00'"},
        {"%d/%m/%Y", "soon", "soon",
         "nothing (Cannot import_csv: Timestamp soon is not valid. Please provide a valid timestamp with format "
         "%d/%m/%Y.)"},
    };
    for (const auto& [format, stored, cell, read] : cases) {
        SCOPED_TRACE(format + " " + stored);
        db->execute_raw("DELETE FROM Plant");
        // The case's row first: a refusal names the first cell that does not read back.
        db->execute("INSERT INTO Plant (id, label, date_built) VALUES (1, 'b', ?), (2, 'a', '2024-01-01T00:00:00')",
                    {Value{stored}});
        CSVOptions options;
        options.date_time_format = format;
        if (read.empty()) {
            const std::string path = dir.file("out.csv");
            db->export_csv("Plant", "", path, options);
            db->import_csv("Plant", "", path, options);
            EXPECT_EQ(rows("SELECT date_built FROM Plant WHERE id = 1"),
                      std::vector<std::string>{stored == "2024-03-01 00:00:00" ? "2024-03-01T00:00:00" : stored});
        } else {
            expect_refused("", options,
                           "Cannot export_csv: value '" + stored +
                               "' in column date_built of table Plant does not read back: the cell '" + cell +
                               "' is read as " + read);
        }
    }
}

TEST_F(CsvOptionsRoundTripTest, AGroupsTimestampsAndLabelsAreCheckedAsAScalarsAre) {
    db->execute_raw(R"sql(
        INSERT INTO Plant (id, label) VALUES (1, 'a'), (2, 'b');
        INSERT INTO Plant_time_series_output VALUES (1, '2024-01-01T00:00:00', 1), (2, '2024-01-02T00:00:00', 2);
        INSERT INTO Plant_vector_costs (id, vector_index, level) VALUES (1, 1, 4), (2, 1, 5);
    )sql");
    CSVOptions daily;
    daily.date_time_format = "%Y/%m/%d";
    expect_round_trip("output", "SELECT * FROM Plant_time_series_output ORDER BY id, date_time", daily);
    db->execute_raw("INSERT INTO Plant_time_series_output VALUES (2, '2024-01-02T06:00:00', 3)");
    expect_refused("output", daily,
                   "Cannot export_csv: value '2024-01-02T06:00:00' in column date_time of table "
                   "Plant_time_series_output does not read back: the cell '2024/01/02' is read as "
                   "'2024-01-02T00:00:00'");

    CSVOptions levels;
    levels.enum_labels["level"]["k"]["Four"] = 4;
    levels.enum_labels["level"]["k"]["5"] = 6;
    // The import reads vector_index as a number only, so no label of it reads back.
    levels.enum_labels["vector_index"]["k"]["first"] = 1;
    expect_refused("costs", levels,
                   "Cannot export_csv: value 1 in column vector_index of table Plant_vector_costs has no label in "
                   "enum_labels that reads back as it");
    levels.enum_labels.erase("vector_index");
    expect_round_trip("costs", "SELECT * FROM Plant_vector_costs ORDER BY id, vector_index", levels);
    db->execute_raw("UPDATE Plant_vector_costs SET level = 6 WHERE id = 2");
    expect_refused("costs", levels,
                   "Cannot export_csv: value 6 in column level of table Plant_vector_costs has no label in "
                   "enum_labels that reads back as it");
}

}  // namespace
}  // namespace corvane::test
