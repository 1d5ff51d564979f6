#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../binary/binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/csv_converter.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::error_message;
using test::read_file;

class FileOperationsTest : public test::LuaTest {
protected:
    FileOperationsTest() {
        base = fs::canonical(dir.path());
        fs::create_directories(base / "sub");
        run("db:create_element('Plant', {label = 'North', capacity = 1, date_built = '2024-03-01T10:00:00'})\n"
            "db:create_element('Plant', {label = 'South', capacity = 3})");
    }

    std::string escape(const std::string& operation, const std::string& path) const {
        return "Cannot " + operation + ": path '" + path + "' escapes the database directory '" + base.string() + "'";
    }

    // What the library itself writes for the Plant scalars with `options`.
    std::string library_export(const CSVOptions& options) {
        const std::string path = (base / "library.csv").string();
        db->export_csv("Plant", "", path, options);
        return read_file(path);
    }

    fs::path base;
};

TEST_F(FileOperationsTest, ExportConvertsTheOptionsTable) {
    CSVOptions labels;
    labels.enum_labels["capacity"]["en"] = {{"Open", 1}, {"Closed", 3}};
    CSVOptions format;
    format.date_time_format = "%d/%m/%Y %H.%M";
    const struct {
        std::string options;
        CSVOptions expected;
    } cases[] = {
        {"", {}},
        {", 'not options'", {}},
        {", {date_time_format = 5, enum_labels = 'no'}", {}},
        // 2.6 rounds to 3; keys other than the two are ignored.
        {", {enum_labels = {capacity = {en = {Open = 1, Closed = 2.6}}}, other = 1}", labels},
        {", {date_time_format = '%d/%m/%Y %H.%M'}", format},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        run("db:export_csv('Plant', '', 'sub/plants.csv'" + c.options + ")");
        EXPECT_EQ(read_file(base / "sub" / "plants.csv"), library_export(c.expected));
    }
    EXPECT_NE(read_file(base / "sub" / "plants.csv").find("10.00"), std::string::npos);
}

TEST_F(FileOperationsTest, ImportReadsBackWhatExportWrote) {
    run("db:export_csv('Plant', '', 'plants.csv', {enum_labels = {capacity = {en = {Open = 1, Closed = 3}}}})");
    EXPECT_NE(read_file(base / "plants.csv").find("Closed"), std::string::npos);
    run("db:update_element('Plant', 2, {capacity = 7})");
    run("db:import_csv('Plant', '', 'plants.csv', {enum_labels = {capacity = {en = {Open = 1, Closed = 3}}}})");
    EXPECT_EQ(eval("db:read_scalar_integers('Plant', 'capacity')"), "{1,3}");
}

TEST_F(FileOperationsTest, RefusesEnumLabelEntriesThatAreNotTables) {
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        {"db:export_csv('Plant', '', 'a.csv', {enum_labels = {capacity = 5}})",
         "Cannot export_csv: enum_labels column 'capacity' must be a table of label tables"},
        {"db:import_csv('Plant', '', 'a.csv', {enum_labels = {capacity = {en = db}}})",
         "Cannot import_csv: enum_labels group 'en' of column 'capacity' must be a table of labels"},
        // The options are converted before the path is looked at.
        {"db:export_csv('Plant', '', '../a.csv', {enum_labels = {capacity = {en = 'x'}}})",
         "Cannot export_csv: enum_labels group 'en' of column 'capacity' must be a table of labels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(caught(c.call), c.message);
    }
}

TEST_F(FileOperationsTest, EveryFileOperationFollowsThePathRule) {
    const fs::path outside = base.parent_path() / (base.filename().string() + "_outside");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, base / "out");
    fs::create_symlink(outside / "P.cvn", base / "P.cvn");
    const struct {
        std::string operation;
        std::string call;
        std::string path;
    } cases[] = {
        {"export_csv", "db:export_csv('Plant', '', '%')", "../plants.csv"},
        {"export_csv", "db:export_csv('Plant', '', '%')", "missing/../out/plants.csv"},
        {"import_csv", "db:import_csv('Plant', '', '%')", "out/plants.csv"},
        {"import_csv", "db:import_csv('Plant', '', '%')", ""},
        {"bin_to_csv", "db:bin_to_csv('%')", "P"},
        {"bin_to_csv", "db:bin_to_csv('%')", (outside / "P").string()},
        {"csv_to_bin", "db:csv_to_bin('%')", "P"},
        {"csv_to_bin", "db:csv_to_bin('%')", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call + " " + c.path);
        std::string call = c.call;
        call.replace(call.find('%'), 1, c.path);
        EXPECT_EQ(caught(call), escape(c.operation, c.path));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove_all(outside);
}

TEST_F(FileOperationsTest, BinaryConversionsTakeTheFlagAsABooleanOnly) {
    const std::string data = (base / "sub" / "P").string();
    BinaryFile::open_file(data, 'w', test::read_back({{"day", 2, "daily"}, {"hour", 24, "hourly"}},
                                                     "2024-01-01T00:00:00", {"x"}))
        .close();
    const struct {
        std::string flag;
        std::string header;
    } cases[] = {
        {"", "datetime,x\n"},
        {", 1", "datetime,x\n"},
        {", nil", "datetime,x\n"},
        {", true", "datetime,x\n"},
        {", false", "day,hour,x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        run("db:bin_to_csv('sub/P'" + c.flag + ")");
        EXPECT_EQ(read_file(data + ".csv").substr(0, c.header.size()), c.header);
    }
    fs::remove(data + ".cvn");
    run("db:csv_to_bin('sub/../sub/P')");
    EXPECT_TRUE(fs::exists(data + ".cvn"));
}

TEST(FileOperationsInMemoryTest, RefusesEveryFileOperation) {
    Database database(":memory:", test::quiet_options());
    LuaRunner runner(database);
    for (const std::string operation : {"export_csv", "import_csv", "bin_to_csv", "csv_to_bin"}) {
        const bool csv = operation.ends_with("port_csv");
        const std::string call = "db:" + operation + (csv ? "('Plant', '', 'plants.csv')" : "('P')");
        EXPECT_THAT(error_message([&] { runner.run(call); }),
                    ::testing::StartsWith("Failed to run Lua script: Cannot " + operation +
                                          ": database is in-memory, file operations are unavailable\n"));
    }
}

}  // namespace
}  // namespace corvane
