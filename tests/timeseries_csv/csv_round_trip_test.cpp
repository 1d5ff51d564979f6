#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_fixture.h"

namespace corvane::test {
namespace {

class CsvRoundTripTest : public CsvTest {
protected:
    void SetUp() override {
        CsvTest::SetUp();
        db->execute_raw(R"sql(
            INSERT INTO Supplier (id, label) VALUES (1, 'Acme, Inc.'), (2, 'Bolt "B"');
            INSERT INTO Plant (id, label, capacity, status, note, date_built, supplier_id, parent_id) VALUES
                (1, 'North', 1000001.5, 1, 'a"b', '2024-03-05T10:30:00', 2, 3),
                (2, 'South;Bay', 0.30000000000000004, 2, '"x"', '2023-12-31T23:59:00', NULL, 1),
                (3, 'East', 1e-300, 7, 'c' || char(13) || 'd', '0999-12-31T00:00:00', 1, NULL),
                (4, 'West', 4.9406564584124654e-324, NULL, 'i' || char(10) || 'j,k;l m', NULL, NULL, 4),
                (5, 'Far', 123456789012345678, -3, 'plain', NULL, NULL, NULL);
            INSERT INTO Plant_vector_costs VALUES
                (1, 1, 1e20, 1, 2), (1, 2, 0.1, 2, NULL), (2, 1, -2.5e-7, NULL, 1), (4, 1, 100000, 5, NULL);
            INSERT INTO Plant_set_tags VALUES (1, 'x,y'), (1, '"q"'), (3, 'r' || char(13) || 's');
            INSERT INTO Plant_time_series_output VALUES
                (1, '2024-01-01T00:00:00', 0.0001), (1, '2024-01-01T06:00:00', 1e-7), (5, '2024-02-29T12:00:00', NULL),
                (5, '0033-01-01T00:00:00', 2);
        )sql");
    }
};

TEST_F(CsvRoundTripTest, ExportImportExportGivesTheSameFileAndRows) {
    CSVOptions options;
    options.enum_labels["status"]["states"]["Open"] = 1;
    options.enum_labels["status"]["states"]["Closed"] = 2;
    options.enum_labels["level"]["levels"]["Low"] = 1;
    options.date_time_format = "%d.%m.%Y %H:%M";

    const std::vector<std::pair<std::string, std::string>> tables = {
        {"", "SELECT id, label, capacity, status, note, date_built, supplier_id, parent_id FROM Plant ORDER BY id"},
        {"costs", "SELECT * FROM Plant_vector_costs ORDER BY id, vector_index"},
        {"tags", "SELECT * FROM Plant_set_tags ORDER BY id, tag"},
        {"output", "SELECT * FROM Plant_time_series_output ORDER BY id, date_time"},
    };
    for (const auto& [group, query] : tables) {
        SCOPED_TRACE(group);
        for (const CSVOptions& used : {CSVOptions{}, options}) {
            const auto before = rows(query);
            const std::string first = export_text(group, used);
            db->import_csv("Plant", group, dir.file("out.csv"), used);
            EXPECT_EQ(rows(query), before);
            EXPECT_EQ(export_text(group, used), first);
        }
    }
}

}  // namespace
}  // namespace corvane::test
