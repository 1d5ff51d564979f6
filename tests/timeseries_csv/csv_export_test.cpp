#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

class CsvExportTest : public CsvTest {
protected:
    void SetUp() override {
        CsvTest::SetUp();
        db->execute_raw(R"sql(
            INSERT INTO Supplier (id, label) VALUES (1, 'Acme'), (2, 'Bolt');
            INSERT INTO Plant (id, label, capacity, status, note, date_built, supplier_id, parent_id) VALUES
                (1, 'North', 3.25, 2, 'New York', '2024-03-05T10:00:00', 2, NULL),
                (2, 'South Bay', 1000001.5, 7, 'a,"b"', '2024-03-05 10:00:00', NULL, 1),
                (3, 'East', 0.1, NULL, '"x"', 'soon', 1, 3),
                (4, 'West', 1e20, 1, 'c' || char(13) || 'd;e', NULL, NULL, NULL);
            INSERT INTO Plant_vector_costs VALUES
                (2, 2, 0.30000000000000004, 5, NULL), (2, 1, 100000, NULL, 1), (1, 1, 0.0001, 1, 2),
                (3, 1, -2.5e-7, NULL, NULL);
            INSERT INTO Plant_time_series_output VALUES
                (2, '2024-01-02T00:00:00', 1.5), (1, '2024-01-02T00:00:00', 2), (2, '2024-01-01T00:00:00', 3);
        )sql");
    }

    static CSVOptions labelled_options() {
        CSVOptions options;
        options.enum_labels["status"]["first"]["Open"] = 1;
        options.enum_labels["status"]["second"]["Closed"] = 2;
        options.date_time_format = "%d/%m/%Y";
        return options;
    }
};

TEST_F(CsvExportTest, WritesScalarsByteForByte) {
    // References become labels, doubles keep every digit they need, quoting covers everything
    // that would split or change a cell.
    EXPECT_EQ(export_text(),
              "sep=,\n"
              "label,capacity,status,note,date_built,supplier_id,parent_id\n"
              "North,3.25,2,\"New York\",2024-03-05T10:00:00,Bolt,\n"
              "\"South Bay\",1000001.5,7,\"a,\"\"b\"\"\",\"2024-03-05 10:00:00\",,North\n"
              "East,0.1,,\"\"\"x\"\"\",soon,Acme,East\n"
              "West,1e+20,1,\"c\rd;e\",,,\n");
}

TEST_F(CsvExportTest, AppliesEnumLabelsAndTheDateFormat) {
    EXPECT_EQ(export_text("", labelled_options()),
              "sep=,\n"
              "label,capacity,status,note,date_built,supplier_id,parent_id\n"
              "North,3.25,Closed,\"New York\",05/03/2024,Bolt,\n"
              "\"South Bay\",1000001.5,7,\"a,\"\"b\"\"\",05/03/2024,,North\n"
              "East,0.1,,\"\"\"x\"\"\",soon,Acme,East\n"
              "West,1e+20,Open,\"c\rd;e\",,,\n");
}

TEST_F(CsvExportTest, WritesGroupsWithLabelsInTheirOrder) {
    EXPECT_EQ(export_text("costs"),
              "sep=,\n"
              "id,vector_index,cost,level,backup_id\n"
              "North,1,0.0001,1,Bolt\n"
              "\"South Bay\",1,100000,,Acme\n"
              "\"South Bay\",2,0.30000000000000004,5,\n"
              "East,1,-2.5e-07,,\n");
    CSVOptions options;
    options.date_time_format = "%Y/%m/%d";
    EXPECT_EQ(export_text("output", options),
              "sep=,\n"
              "id,date_time,price\n"
              "North,2024/01/02,2\n"
              "\"South Bay\",2024/01/01,3\n"
              "\"South Bay\",2024/01/02,1.5\n");
    // A group without rows gives the declaration and the header.
    EXPECT_EQ(export_text("tags"), "sep=,\nid,tag\n");
}

TEST_F(CsvExportTest, RefusesWithTheOperationsMessages) {
    const std::string nested = dir.file("new/deeper/out.csv");
    EXPECT_EQ(error_message([&] { db->export_csv("Nope", "", nested, {}); }),
              "Cannot export_csv: collection not found: Nope");
    // The directory is made before anything is checked.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "deeper"));
    EXPECT_EQ(error_message([&] { db->export_csv("Plant", "nope", nested, {}); }),
              "Cannot export_csv: group not found: 'nope' in collection 'Plant'");
    EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", dir.path().string(), {}); }),
              "Failed to export_csv: could not open file: " + dir.path().string());

    Database bare(":memory:", quiet_options());
    EXPECT_EQ(error_message([&] { bare.export_csv("Plant", "", nested, {}); }), "Cannot export_csv: no schema loaded");
}

TEST_F(CsvExportTest, AFailedWriteThrowsAndKeepsTheOldFile) {
    db->execute_raw(
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO Plant (id, label, note) SELECT i, 'plant ' || i, printf('%.100c', 'x') FROM n;");
    const std::string path = write_file(dir.path() / "limited" / "out.csv", "old");

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string message = error_message([&] { db->export_csv("Plant", "", path, {}); });
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(message, "Failed to export_csv: could not write file: " + path);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "limited"),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace corvane::test
