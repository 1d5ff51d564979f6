/*
 * Tests the Lua file operations (export_csv, import_csv, bin_to_csv, csv_to_bin, open_file and
 * save) against one path rule. A path a script gives is resolved below the database directory,
 * which is fixed when the database opens. It must not leave that directory, must not name one of
 * the database's own files (the database, its -journal, -wal, -shm and log files, or any hard or
 * symbolic link to them), and must name a regular file. FileOperationsTest creates a canonical
 * base directory holding two Plant elements. Most tests run Lua through the fixture's run, caught
 * and eval and compare the exact refusal text, then check that nothing outside changed and that
 * the database still passes its integrity check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../binary/binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/csv_converter.h"
#include "database/database_impl.h"
#include "lua/script_paths.h"
#include "lua_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::error_message;
using test::read_file;

class FileOperationsTest : public test::LuaTest {
protected:
    // Every test starts with the database directory as base, an empty sub directory and two Plant
    // elements.
    FileOperationsTest() {
        // Made canonical because the expected messages embed base.string(), and the library
        // reports the resolved directory; a temporary path reached through a link would otherwise
        // make the strings differ.
        base = fs::canonical(dir.path());
        fs::create_directories(base / "sub");
        // North's date_built gives the date_time_format case a value to render, and the capacities
        // 1 and 3 are the values the enum label cases map to 'Open' and 'Closed'.
        run("db:create_element('Plant', {label = 'North', capacity = 1, date_built = '2024-03-01T10:00:00'})\n"
            "db:create_element('Plant', {label = 'South', capacity = 3})");
    }

    // Builds the expected refusal for a path that leaves base. The path is echoed as the script
    // gave it, the directory as canonical base. For example, escape("export_csv", "../a.csv")
    // gives "Cannot export_csv: path '../a.csv' escapes the database directory '<base>'".
    std::string escape(const std::string& operation, const std::string& path) const {
        return "Cannot " + operation + ": path '" + path + "' escapes the database directory '" + base.string() + "'";
    }

    // What the library itself writes for the Plant scalars with `options`.
    std::string library_export(const CSVOptions& options) {
        // The C++ API is called directly, bypassing Lua, so each Lua export can be compared byte
        // for byte with the library's output for the converted options. Every call overwrites
        // library.csv.
        const std::string path = (base / "library.csv").string();
        db->export_csv("Plant", "", path, options);
        return read_file(path);
    }

    // Canonical path of the fixture's temporary directory, which holds study.db and
    // corvane_database.log.
    fs::path base;
};

// The Lua options table must be converted to the same CSVOptions the C++ caller would pass. A
// missing table, a non-table argument and fields of the wrong type are all accepted and ignored,
// so those three cases expect default options rather than an error.
TEST_F(FileOperationsTest, ExportConvertsTheOptionsTable) {
    CSVOptions labels;
    labels.enum_labels["capacity"]["en"] = {{"Open", 1}, {"Closed", 3}};
    CSVOptions format;
    format.date_time_format = "%d/%m/%Y %H.%M";
    // Each case's text is appended after the path argument of the export call.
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
    // Every case overwrites the same sub/plants.csv, so each comparison sees only that case's
    // output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        run("db:export_csv('Plant', '', 'sub/plants.csv'" + c.options + ")");
        EXPECT_EQ(read_file(base / "sub" / "plants.csv"), library_export(c.expected));
    }
    // After the loop the file holds the last case, formatted with '%d/%m/%Y %H.%M'. North's 10:00
    // appears as 10.00 only if the format was really applied, not ignored by both sides of the
    // comparison.
    EXPECT_NE(read_file(base / "sub" / "plants.csv").find("10.00"), std::string::npos);
}

// Round trip of enum labels: capacity 3 is exported as 'Closed'.
TEST_F(FileOperationsTest, ImportReadsBackWhatExportWrote) {
    run("db:export_csv('Plant', '', 'plants.csv', {enum_labels = {capacity = {en = {Open = 1, Closed = 3}}}})");
    EXPECT_NE(read_file(base / "plants.csv").find("Closed"), std::string::npos);
    // Element 2 is South, the second created. Its capacity is changed to 7 so the import must
    // restore 3 from the 'Closed' label, giving {1,3}.
    run("db:update_element('Plant', 2, {capacity = 7})");
    run("db:import_csv('Plant', '', 'plants.csv', {enum_labels = {capacity = {en = {Open = 1, Closed = 3}}}})");
    EXPECT_EQ(eval("db:read_scalar_integers('Plant', 'capacity')"), "{1,3}");
}

// Malformed enum_labels entries are refused with a message naming the column and, one level down,
// the label group.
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
    // caught runs the call and returns its error text, which must match exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(caught(c.call), c.message);
    }
}

// Each operation applies the path rule before touching anything. The escape message echoes the
// path as given, including the empty path and '.'.
TEST_F(FileOperationsTest, EveryFileOperationFollowsThePathRule) {
    // A sibling of base, named after it, so that both '..' paths and absolute paths can reach it.
    const fs::path outside = base.parent_path() / (base.filename().string() + "_outside");
    fs::create_directories(outside);
    // base/out leads outside through a directory link. 'missing/../out/plants.csv' therefore stays
    // inside base when read as text but resolves outside, and it must still be refused.
    fs::create_directory_symlink(outside, base / "out");
    // A dangling link at P.cvn pointing outside. The conversions of 'P' are refused because the
    // data file they would open leads out.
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
        // Substitutes the path for the single '%' in the call template.
        call.replace(call.find('%'), 1, c.path);
        EXPECT_EQ(caught(call), escape(c.operation, c.path));
    }
    // The outside directory is still empty, so no refused call created anything there before
    // failing.
    EXPECT_TRUE(fs::is_empty(outside));
    // outside lies beside base, not inside it, so it is removed here.
    fs::remove_all(outside);
}

// The optional bin_to_csv flag counts only as a boolean. Only false switches the header to one
// column per dimension ('day,hour'). A missing argument, nil and the number 1 all give the same
// 'datetime' header as true.
TEST_F(FileOperationsTest, BinaryConversionsTakeTheFlagAsABooleanOnly) {
    const std::string data = (base / "sub" / "P").string();
    // Writes sub/P with a day and an hour dimension and label x, so the two header forms differ.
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
        // Only the header prefix is compared, which is enough to tell the two forms apart.
        EXPECT_EQ(read_file(data + ".csv").substr(0, c.header.size()), c.header);
    }
    // P.cvn is deleted so csv_to_bin must recreate it from P.csv. The 'sub/../sub/P' path shows
    // that '..' staying inside base is accepted.
    fs::remove(data + ".cvn");
    run("db:csv_to_bin('sub/../sub/P')");
    EXPECT_TRUE(fs::exists(data + ".cvn"));
}

// Binary data file P with its metadata, written by the library itself.
void write_binary_file(const fs::path& path) {
    // Writes data and metadata for the base name path, with one stage dimension of size 2 and
    // label x.
    BinaryFile::open_file(path.string(), 'w', test::plain_metadata({{"stage", 2}}, {"x"})).close();
}

// Writing operations refuse any target that is one of the database's files, whether by name,
// through '..', or through a hard link.
TEST_F(FileOperationsTest, NoWritingOperationReachesTheDatabasesOwnFiles) {
    // M is metadata shared by later calls. E becomes an expression (the file E plus 1) whose save
    // method is one of the writing operations.
    run("M = corvane.metadata{dimensions = {'stage'}, dimension_sizes = {2}, labels = {'x'}, "
        "initial_datetime = '2024-01-01T00:00:00'}\n"
        "db:open_file('E', 'w', M):close()\n"
        "E = db:open_file('E', 'r') + 1");
    write_binary_file(base / "B");
    write_binary_file(base / "C");
    // Other names for the database and its log, found by identity.
    fs::create_hard_link(base / "study.db", base / "sub" / "hard.db");
    // Makes H.cvn the database itself, so open_file('H', 'w') and save('H') would write over it.
    fs::create_hard_link(base / "study.db", base / "H.cvn");
    // Makes B.csv the log, so converting B would overwrite the log.
    fs::create_hard_link(base / "corvane_database.log", base / "B.csv");
    fs::remove(base / "C.cvn");
    // C.cvn is replaced rather than linked over the existing file, because creating a hard link
    // fails when the name already exists.
    fs::create_hard_link(base / "study.db", base / "C.cvn");
    // The message names the path as the script gave it and the file as found under base (for
    // example base/H.cvn), not the name of the database file it is linked to.
    const auto own = [&](const std::string& operation, const std::string& path, const fs::path& file) {
        return "Cannot " + operation + ": path '" + path + "' would write the database's own file '" + file.string() +
               "'";
    };
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        {"db:export_csv('Plant', '', 'study.db')", own("export_csv", "study.db", base / "study.db")},
        {"db:export_csv('Plant', '', 'sub/../study.db')", own("export_csv", "sub/../study.db", base / "study.db")},
        {"db:export_csv('Plant', '', 'study.db-journal')",
         own("export_csv", "study.db-journal", base / "study.db-journal")},
        {"db:export_csv('Plant', '', 'study.db-wal')", own("export_csv", "study.db-wal", base / "study.db-wal")},
        {"db:export_csv('Plant', '', 'study.db-shm')", own("export_csv", "study.db-shm", base / "study.db-shm")},
        {"db:export_csv('Plant', '', 'corvane_database.log')",
         own("export_csv", "corvane_database.log", base / "corvane_database.log")},
        {"db:export_csv('Plant', '', 'sub/hard.db')", own("export_csv", "sub/hard.db", base / "sub" / "hard.db")},
        {"db:open_file('H', 'w', M)", own("open_file", "H", base / "H.cvn")},
        {"E:save('H')", own("save", "H", base / "H.cvn")},
        {"db:bin_to_csv('B')", own("bin_to_csv", "B", base / "B.csv")},
        {"db:csv_to_bin('C')", own("csv_to_bin", "C", base / "C.cvn")},
    };
    // The log may grow while the cases run, so only its existing prefix must stay unchanged.
    const std::string log_before = read_file(base / "corvane_database.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(caught(c.call), c.message);
    }
    EXPECT_EQ(read_file(base / "corvane_database.log").substr(0, log_before.size()), log_before);
    // Confirms that no refused call damaged the database or its rows; the two Plant elements from
    // the constructor remain.
    EXPECT_EQ(db->query_string("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM Plant"), 2);
    // Reading stays allowed, and so does writing beside the database under another name.
    run("db:export_csv('Plant', '', 'study.db.csv') db:import_csv('Plant', '', 'study.db.csv')");
}

// Runs `call` in a forked child that an alarm ends, so a call that blocks fails instead of hanging.
// The child ends without destructors: it removes the directory `directory` it made itself.
void expect_refusal_within_seconds(const fs::path& directory, const std::function<std::string()>& call,
                                   const std::string& message) {
    // Runs in a gtest death-test child. If the call blocks, the alarm's SIGALRM ends the child by
    // signal, so ExitedWithCode(0) fails instead of the test hanging. The caught text goes to
    // stderr so a mismatch shows in the failure output. _Exit skips destructors and atexit
    // handlers, which is why the child removes its own directory by hand first.
    EXPECT_EXIT(
        {
            ::alarm(5);
            const std::string caught = call();
            std::fprintf(stderr, "%s\n", caught.c_str());
            std::error_code ignored;
            fs::remove_all(directory, ignored);
            std::_Exit(caught == message ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileOperationsTest, FileOperationsRefuseWhatIsNotARegularFile) {
    // The threadsafe style re-executes the test binary for each child, so every child builds its
    // own fixture and temporary directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    run("M = corvane.metadata{dimensions = {'stage'}, dimension_sizes = {2}, labels = {'x'}, "
        "initial_datetime = '2024-01-01T00:00:00'}");
    write_binary_file(base / "B");
    write_binary_file(base / "C");
    // Opening a FIFO blocks until the other end is opened, so an operation that opened one instead
    // of refusing it would hang until the alarm fires.
    ASSERT_EQ(::mkfifo((base / "fifo.csv").c_str(), 0600), 0);
    // FIFOs stand at the CSV output of bin_to_csv('B'), the CSV input of csv_to_bin('C') and the
    // data file of open_file('W').
    ASSERT_EQ(::mkfifo((base / "B.csv").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((base / "C.csv").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((base / "W.cvn").c_str(), 0600), 0);
    // A link to the FIFO. The refusal names the link F.toml, the name that open_file uses, not
    // fifo.csv.
    fs::create_symlink("fifo.csv", base / "F.toml");
    const auto not_regular = [&](const std::string& operation, const fs::path& file) {
        return "Cannot " + operation + ": '" + file.string() + "' is not a regular file";
    };
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        {"db:export_csv('Plant', '', 'fifo.csv')", not_regular("export_csv", base / "fifo.csv")},
        {"db:import_csv('Plant', '', 'fifo.csv')", not_regular("import_csv", base / "fifo.csv")},
        {"db:bin_to_csv('B')", not_regular("bin_to_csv", base / "B.csv")},
        {"db:csv_to_bin('C')", not_regular("csv_to_bin", base / "C.csv")},
        {"db:open_file('W', 'w', M)", not_regular("open_file", base / "W.cvn")},
        {"db:open_file('W', 'r')", not_regular("open_file", base / "W.cvn")},
        {"db:open_file('F', 'w', M)", not_regular("open_file", base / "F.toml")},
        {"db:export_csv('Plant', '', 'sub')", not_regular("export_csv", base / "sub")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Each case runs in its own child, so a case that hangs cannot stall the others.
        expect_refusal_within_seconds(dir.path(), [&] { return caught(c.call); }, c.message);
    }
}

// A path checked by ScriptPath and then used through held() is not followed when its names are
// swapped for links to outside after the check.
TEST_F(FileOperationsTest, AFileSwappedForALinkAfterTheCheckIsNotFollowed) {
    const fs::path outside = base.parent_path() / (base.filename().string() + "_outside");
    // R is written outside and read through a swapped link; the other outside files hold 'keep' so
    // any write through a link would be seen.
    fs::create_directories(outside);
    write_binary_file(base / "sub" / "B");
    write_binary_file(outside / "R");
    for (const char* name : {"plants.csv", "B.csv", "W.cvn", "W.toml"}) {
        test::write_file(outside / name, "keep");
    }
    // Checked while the names are plain files or missing, then swapped for links to the outside.
    const ScriptPath csv(*db, "export_csv", "sub/plants.csv", {{"", true}});
    const ScriptPath converted(*db, "bin_to_csv", "sub/B", {{".cvn", false}, {".toml", false}, {".csv", true}});
    const ScriptPath written(*db, "open_file", "sub/W", {{".cvn", true}, {".toml", true}});
    const ScriptPath read(*db, "open_file", "sub/R", {{".cvn", false}, {".toml", false}});
    // The swap: every checked name in sub now links to the same name outside.
    for (const char* name : {"plants.csv", "B.csv", "W.cvn", "W.toml", "R.cvn", "R.toml"}) {
        fs::create_symlink(outside / name, base / "sub" / name);
    }
    // Each use of a held path fails when it opens the swapped name, rather than writing through
    // the link.
    EXPECT_THAT(error_message([&] { db->export_csv("Plant", "", csv.held(), {}); }),
                ::testing::StartsWith("Failed to export_csv: could not open file"));
    EXPECT_THAT(error_message([&] { CSVConverter::bin_to_csv(converted.held(), true); }),
                ::testing::StartsWith("Failed to create CSV file"));
    EXPECT_THAT(error_message([&] {
                    BinaryFile::open_file(written.held(), 'w', test::plain_metadata({{"stage", 2}}, {"x"}));
                }),
                ::testing::StartsWith("Failed to write metadata file"));
    EXPECT_ANY_THROW(BinaryFile::open_file(read.held(), 'r'));
    // No outside file was overwritten through a swapped link.
    for (const char* name : {"plants.csv", "B.csv", "W.cvn", "W.toml"}) {
        EXPECT_EQ(read_file(outside / name), "keep") << name;
    }
    fs::remove_all(outside);
}

// Links whose targets stay inside base are followed for reading, converting, writing and CSV
// export and import.
TEST_F(FileOperationsTest, LinksThatStayInsideTheDirectoryAreFollowed) {
    fs::create_directories(base / "data");
    // data/real holds the value 1 at both stages, and meta holds 7.
    run("M = corvane.metadata{dimensions = {'stage'}, dimension_sizes = {2}, labels = {'x'}, "
        "initial_datetime = '2024-01-01T00:00:00'}\n"
        "for path, value in pairs({['data/real'] = 1, meta = 7}) do\n"
        "  local f = db:open_file(path, 'w', M) f:write({value}, {stage = 1}) f:write({value}, {stage = 2}) f:close()\n"
        "end");
    // Links at the names the operations open, relative and absolute, and a link at the path.
    fs::create_symlink("data/real.cvn", base / "lnk.cvn");
    fs::create_symlink("data/real.toml", base / "lnk.toml");
    fs::create_symlink(base / "data" / "real.cvn", base / "abs.cvn");
    fs::create_symlink(base / "data" / "real.toml", base / "abs.toml");
    fs::create_symlink("data/real", base / "whole");
    // A metadata file shared through a link beside a data file of its own.
    fs::remove(base / "meta.toml");
    // meta keeps its own data file (7) but now shares data/real's metadata through a link.
    fs::create_symlink("data/real.toml", base / "meta.toml");
    const std::string read = "f = db:open_file('%', 'r') labels = f:get_metadata():get_labels() f:close()";
    // The last path is the absolute form of lnk.
    for (const std::string& path : std::vector<std::string>{"lnk", "abs", "whole", "meta", (base / "lnk").string()}) {
        SCOPED_TRACE(path);
        std::string call = read;
        call.replace(call.find('%'), 1, path);
        run(call);
        EXPECT_EQ(eval("labels"), "{\"x\"}");
    }
    // An expression reads the data file beside the link, not the one the link's target names.
    run("(db:open_file('meta', 'r') + 1):save('sum') s = db:open_file('sum', 'r') v = s:read({stage = 2})[1] "
        "s:close()");
    EXPECT_EQ(eval("v"), "8.0");
    // Converted through the links, into a CSV file beside them.
    run("db:bin_to_csv('lnk')");
    // The CSV output is a new regular file at lnk.csv beside the links; its first row holds
    // data/real's value 1.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / "lnk.csv")));
    EXPECT_EQ(read_file(base / "lnk.csv").substr(0, 11), "stage,x\n1,1");

    // Written through the links: the files they name are replaced, the links stay.
    run("db:open_file('lnk', 'w', corvane.metadata{dimensions = {'stage'}, dimension_sizes = {3}, "
        "labels = {'y'}, initial_datetime = '2024-01-01T00:00:00'}):close()");
    EXPECT_NE(read_file(base / "data" / "real.toml").find("'y'"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(base / "lnk.toml"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / "data" / "real.toml")));

    // A CSV file through a link at the path, and at P.csv beside the data files it converts.
    fs::create_symlink("data/plants.csv", base / "current.csv");
    fs::create_symlink(base / "data" / "plants.csv", base / "absolute.csv");
    run("db:export_csv('Plant', '', 'current.csv') db:import_csv('Plant', '', 'absolute.csv')");
    EXPECT_EQ(read_file(base / "data" / "plants.csv"), library_export({}));
    EXPECT_TRUE(fs::is_symlink(base / "current.csv"));
    // Produces data/real.csv, so that conv.csv can link to it.
    run("db:bin_to_csv('data/real')");
    fs::copy_file(base / "data" / "real.toml", base / "conv.toml");
    fs::create_symlink("data/real.csv", base / "conv.csv");
    run("db:csv_to_bin('conv')");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / "conv.cvn")));
    // conv.toml is a copy of real's metadata and conv.csv holds real's values, so the rebuilt data
    // file has the same size as data/real.cvn.
    EXPECT_EQ(fs::file_size(base / "conv.cvn"), fs::file_size(base / "data" / "real.cvn"));
}

// A lone link at a name an operation writes is followed to its target, even when that target is
// missing. The target is replaced in its own directory, and links that lead out or onto the
// database's files are refused.
TEST_F(FileOperationsTest, ALinkAloneAtANameAnOperationWritesIsFollowedToTheFileItNames) {
    fs::create_directories(base / "data");
    // E holds 4 and 5 and the expression E adds 1. data/c holds 1 and 2 and is converted to
    // data/c.csv.
    run("M = corvane.metadata{dimensions = {'stage'}, dimension_sizes = {2}, labels = {'y'}, "
        "initial_datetime = '2024-01-01T00:00:00'}\n"
        "local f = db:open_file('E', 'w', M) f:write({4}, {stage = 1}) f:write({5}, {stage = 2}) f:close()\n"
        "E = db:open_file('E', 'r') + 1\n"
        "local g = db:open_file('data/c', 'w', M) g:write({1}, {stage = 1}) g:write({2}, {stage = 2}) g:close()\n"
        "db:bin_to_csv('data/c')");
    // Each a link beside a companion that is a plain file or missing: relative, absolute, a
    // chain of two, dangling, existing, and read as well as written (C.toml).
    test::write_file(base / "data" / "meta.toml", "old");
    // Existing target, so its inode can be compared before and after the write.
    fs::create_symlink("data/meta.toml", base / "P.toml");
    fs::create_symlink(base / "data" / "q.cvn", base / "Q.cvn");
    // S.toml reaches data/s.toml through two hops, and data/s.toml does not exist yet.
    fs::create_symlink("data/s.toml", base / "hop.toml");
    fs::create_symlink("hop.toml", base / "S.toml");
    write_binary_file(base / "B");
    fs::create_symlink("data/b.csv", base / "B.csv");
    // C.csv becomes a plain file in base, so csv_to_bin('C') reads its metadata through the C.toml
    // link and writes a plain C.cvn.
    fs::rename(base / "data" / "c.csv", base / "C.csv");
    fs::create_symlink("data/c.toml", base / "C.toml");
    struct stat before {};
    ASSERT_EQ(::stat((base / "data" / "meta.toml").c_str(), &before), 0);

    // P writes through an existing link, Q through a dangling absolute one, S through a chain, B
    // writes its CSV through a link, and C reads metadata through one.
    run("db:open_file('P', 'w', M):close()\n"
        "local f = db:open_file('Q', 'w', M) f:write({3}, {stage = 2}) f:close()\n"
        "E:save('S') db:bin_to_csv('B') db:csv_to_bin('C')");
    // No written link was replaced by a file.
    for (const char* link : {"P.toml", "Q.cvn", "S.toml", "hop.toml", "B.csv", "C.toml"}) {
        EXPECT_TRUE(fs::is_symlink(base / link)) << link;
    }
    // The file a link names is replaced in its own directory, by rename when it existed.
    struct stat after {};
    ASSERT_EQ(::stat((base / "data" / "meta.toml").c_str(), &after), 0);
    // A new inode means the existing target was replaced by rename rather than rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_NE(read_file(base / "data" / "meta.toml").find("'y'"), std::string::npos);
    for (const char* file : {"meta.toml", "q.cvn", "s.toml", "b.csv", "c.toml"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / "data" / file))) << file;
    }
    // The companion names that were plain or missing end up as regular files in base.
    for (const char* file : {"P.cvn", "Q.toml", "S.cvn", "C.cvn"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base / file))) << file;
    }
    // Neither directory holds any entry whose name starts with '.' after the writes.
    for (const fs::path& directory : {base, base / "data"}) {
        for (const auto& entry : fs::directory_iterator(directory)) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }
    EXPECT_EQ(read_file(base / "data" / "b.csv").substr(0, 10), "stage,x\n1,");
    run("local q = db:open_file('Q', 'r') v = q:read({stage = 2})[1] q:close()\n"
        "local s = db:open_file('S', 'r') w = s:read({stage = 2})[1] s:close()\n"
        "local c = db:open_file('C', 'r') labels = c:get_metadata():get_labels() c:close()");
    // Q wrote 3 at stage 2. S was saved from E, so stage 2 is 5 + 1 = 6.0. C's metadata came
    // through the link to data/c.toml with label y.
    EXPECT_EQ(eval("v"), "3.0");
    EXPECT_EQ(eval("w"), "6.0");
    EXPECT_EQ(eval("labels"), "{\"y\"}");

    // A link that leads out, at once or at its last hop, and one to the database's own files.
    const fs::path outside = base.parent_path() / (base.filename().string() + "_outside");
    fs::create_directories(outside);
    // O.toml leads out directly through '..', while X.csv reaches outside only at the second hop,
    // through out.csv.
    fs::create_symlink(fs::path("..") / outside.filename() / "O.toml", base / "O.toml");
    write_binary_file(base / "X");
    fs::create_symlink(outside / "x.csv", base / "out.csv");
    fs::create_symlink("out.csv", base / "X.csv");
    // Links onto the database file, its journal (not yet present) and the log. The refusal names
    // the link, not the file it reaches.
    fs::create_symlink("study.db", base / "W.toml");
    fs::create_symlink("study.db-journal", base / "J.cvn");
    write_binary_file(base / "L");
    fs::create_symlink(base / "corvane_database.log", base / "L.csv");
    const auto own = [&](const std::string& operation, const std::string& path, const std::string& file) {
        return "Cannot " + operation + ": path '" + path + "' would write the database's own file '" +
               (base / file).string() + "'";
    };
    const struct {
        std::string call;
        std::string message;
    } cases[] = {
        {"db:open_file('O', 'w', M)", escape("open_file", "O")},
        {"db:bin_to_csv('X')", escape("bin_to_csv", "X")},
        {"db:open_file('W', 'w', M)", own("open_file", "W", "W.toml")},
        {"E:save('J')", own("save", "J", "J.cvn")},
        {"db:bin_to_csv('L')", own("bin_to_csv", "L", "L.csv")},
    };
    const std::string log_before = read_file(base / "corvane_database.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(caught(c.call), c.message);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // Following J.cvn would have created the journal. Its absence shows the save was refused
    // before any write.
    EXPECT_FALSE(fs::exists(base / "study.db-journal"));
    EXPECT_EQ(read_file(base / "corvane_database.log").substr(0, log_before.size()), log_before);
    EXPECT_EQ(db->query_string("PRAGMA integrity_check"), "ok");
    fs::remove_all(outside);
}

// Only export_csv creates missing parent directories, for relative and absolute paths alike.
TEST_F(FileOperationsTest, ExportCreatesTheMissingDirectoriesOfItsPath) {
    run("db:export_csv('Plant', '', 'results/2024/plants.csv')");
    EXPECT_EQ(read_file(base / "results" / "2024" / "plants.csv"), library_export({}));
    run("db:export_csv('Plant', '', '" + (base / "sub" / "new" / "plants.csv").string() + "')");
    EXPECT_TRUE(fs::is_regular_file(base / "sub" / "new" / "plants.csv"));

    // The other operations keep refusing a directory that does not exist, and make none.
    run("M = corvane.metadata{dimensions = {'stage'}, dimension_sizes = {2}, labels = {'x'}, "
        "initial_datetime = '2024-01-01T00:00:00'}");
    // Each of these operations names a missing directory. The message repeats the path as given,
    // and no directory is created.
    const struct {
        std::string operation;
        std::string call;
        std::string path;
    } cases[] = {
        {"import_csv", "db:import_csv('Plant', '', '%')", "none/plants.csv"},
        {"open_file", "db:open_file('%', 'w', M)", "none/P"},
        {"csv_to_bin", "db:csv_to_bin('%')", "none/sub/P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        std::string call = c.call;
        call.replace(call.find('%'), 1, c.path);
        EXPECT_EQ(caught(call), "Cannot " + c.operation + ": the directory of path '" + c.path + "' does not exist");
    }
    EXPECT_FALSE(fs::exists(base / "none"));
    // Leading outside is refused before anything is made.
    EXPECT_EQ(caught("db:export_csv('Plant', '', '../made/plants.csv')"), escape("export_csv", "../made/plants.csv"));
    EXPECT_FALSE(fs::exists(base.parent_path() / "made"));
}

// Export must not create a directory at any of the database's file names, even as a parent of its
// target.
TEST_F(FileOperationsTest, ExportMakesNoDirectoryAtTheNameOfTheDatabasesOwnFiles) {
    // A directory there would stand where the engine creates its journal or log, or opens its file.
    for (const std::string name : {"study.db", "study.db-journal", "study.db-wal", "study.db-shm",
                                   "corvane_database.log"}) {
        SCOPED_TRACE(name);
        // For example 'study.db-journal/x.csv', which would make study.db-journal a directory.
        const std::string path = name + "/x.csv";
        EXPECT_EQ(caught("db:export_csv('Plant', '', '" + path + "')"),
                  "Cannot export_csv: path '" + path + "' would write the database's own file '" +
                      (base / name).string() + "'");
        EXPECT_FALSE(fs::is_directory(base / name));
    }
    // The same name in another directory is no file of the database.
    run("db:export_csv('Plant', '', 'sub/study.db-journal/x.csv')");
    EXPECT_TRUE(fs::is_regular_file(base / "sub" / "study.db-journal" / "x.csv"));

    // The host's writes, which need the journal, still work, and the file is sound.
    const int64_t id = db->create_element("Plant", Element().set("label", "East"));
    db->delete_element("Plant", 1);
    EXPECT_EQ(db->read_element_ids("Plant"), (std::vector<int64_t>{2, id}));
    // A fresh connection shows the file on disk is sound and holds those two rows.
    Database reopened(db->path(), test::quiet_options());
    EXPECT_EQ(reopened.query_string("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reopened.query_integer("SELECT count(*) FROM Plant"), 2);
}

// When the database is opened through a link, the protected names are derived from the file the
// link reaches (study.db), not from the link's own name.
TEST_F(FileOperationsTest, ADatabaseOpenedThroughALinkProtectsTheFilesTheEngineUses) {
    fs::create_symlink("study.db", base / "current.db");
    Database linked((base / "current.db").string(), test::quiet_options());
    LuaRunner runner(linked);
    // A transaction with a change, so that the live journal exists.
    runner.run("db:begin_transaction() db:query_string('UPDATE Plant SET capacity = 9 WHERE id = 1')");
    ASSERT_TRUE(fs::exists(base / "study.db-journal"));
    for (const std::string name : {"study.db-journal", "study.db-wal", "study.db-shm", "study.db"}) {
        // Also as a directory the export would make.
        for (const std::string& path : {name, name + "/x.csv"}) {
            SCOPED_TRACE(path);
            // This runner is separate from the fixture, so the error is captured with pcall and
            // read from its Lua state's global 'message'.
            runner.run("ok, message = pcall(db.export_csv, db, 'Plant', '', '" + path + "')");
            lua_State* L = runner.impl().state;
            lua_getglobal(L, "message");
            // lua_tostring returns null for a value that is neither a string nor a number. That
            // case becomes an empty string, so the expectation fails cleanly.
            const std::string message = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "";
            lua_pop(L, 1);
            EXPECT_EQ(message, "Cannot export_csv: path '" + path + "' would write the database's own file '" +
                                   (base / name).string() + "'");
        }
    }
    // Rolling back restores capacity 1, which shows the live journal was never touched.
    linked.rollback();
    EXPECT_EQ(linked.query_string("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(linked.query_integer("SELECT capacity FROM Plant WHERE id = 1"), 1);
}

// Changes the working directory, restoring the previous one on every way out.
class WorkingDirectory {
public:
    // The previous directory is saved before changing, so the destructor can return to it.
    explicit WorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
        fs::current_path(directory);
    }
    ~WorkingDirectory() {
        // The error_code overload does not throw, which keeps the destructor from throwing during
        // unwinding.
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    // Copying is disabled so only one object restores the directory.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

// A host that changes its working directory after opening the database moves neither the
// directory scripts write below nor the log file they may not write.
TEST(FileOperationsWorkingDirectoryTest, TheDatabaseDirectoryIsTakenWhenTheDatabaseOpens) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    // Each case opens its database from a relative path, then changes the working directory.
    const fs::path directory = root / "dbdir";
    fs::create_directories(directory);
    // elsewhere/dbdir exists so that the second case's astray path is writable. Its absence
    // therefore shows the export really stayed in the database directory.
    fs::create_directories(root / "elsewhere" / "dbdir");
    const std::string schema = test::write_file(root / "schema.sql", test::lua_schema);
    const fs::path log_file = directory / "corvane_database.log";
    const struct {
        std::string database;
        fs::path opened_in;
        fs::path moved_to;
        // Where the database path, taken from the new working directory, would put outside.csv.
        fs::path astray;
    } cases[] = {
        {"study.db", directory, root, root / "outside.csv"},
        {"dbdir/other.db", root, root / "elsewhere", root / "elsewhere" / "dbdir" / "outside.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        // Clears the previous case's export, so the check below sees only this case's file.
        fs::remove(directory / "outside.csv");
        // Restores the original working directory at the end of each iteration, even though the
        // current_path call below moves it again.
        const WorkingDirectory working(c.opened_in);
        Database db = Database::from_schema(c.database, schema, test::quiet_options());
        LuaRunner runner(db);
        runner.run("db:create_element('Plant', {label = 'North'})");
        // Flushed so the log file on disk can be read and later compared.
        db.impl().logger->flush();
        const std::string log = read_file(log_file);
        ASSERT_NE(log.find("Opening database: " + c.database), std::string::npos);
        // From here on, any resolution relative to the working directory would pick the wrong
        // place.
        fs::current_path(c.moved_to);

        runner.run("db:export_csv('Plant', '', 'outside.csv')");
        EXPECT_NE(read_file(directory / "outside.csv").find("North"), std::string::npos);
        EXPECT_FALSE(fs::exists(c.astray));

        // Keeps only the first line of the error, which holds the refusal.
        const auto failure = [&runner](const std::string& path) {
            const std::string message =
                error_message([&] { runner.run("db:export_csv('Plant', '', '" + path + "')"); });
            return message.substr(0, message.find('\n'));
        };
        // The log is refused by its plain name and through '..', and the message names its full
        // path.
        for (const std::string path : {"corvane_database.log", "sub/../corvane_database.log"}) {
            EXPECT_EQ(failure(path), "Failed to run Lua script: Cannot export_csv: path '" + path +
                                         "' would write the database's own file '" + log_file.string() + "'");
        }
        EXPECT_EQ(failure(log_file.string()), "Failed to run Lua script: Cannot export_csv: path '" +
                                                  log_file.string() + "' would write the database's own file '" +
                                                  log_file.string() + "'");
        EXPECT_EQ(failure("../outside.csv"), "Failed to run Lua script: Cannot export_csv: path '../outside.csv' "
                                             "escapes the database directory '" +
                                                 directory.string() + "'");
        // The log's name as seen from the new working directory now names a file below the database
        // directory.
        runner.run("db:export_csv('Plant', '', 'dbdir/corvane_database.log')");
        EXPECT_TRUE(fs::exists(directory / "dbdir" / "corvane_database.log"));
        fs::remove_all(directory / "dbdir");
        db.impl().logger->flush();
        // The log's existing content survived every case.
        EXPECT_EQ(read_file(log_file).substr(0, log.size()), log);
    }
}

// The directory is fixed when the database opens, also when its path leads there through a link
// that moves later: the working directory's own (/proc/self/cwd) or a directory link re-pointed to
// another version. In a child, whose working directory can change freely.
TEST(FileOperationsWorkingDirectoryTest, NeitherAChdirNorARepointedLinkMovesTheDatabaseDirectory) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    // v3 is the database's real directory. v4 and elsewhere are where it would wrongly move.
    for (const char* directory : {"v3", "v4", "elsewhere"}) {
        fs::create_directories(root / directory);
    }
    // current starts pointing at v3 and is re-pointed to v4 in the second case.
    fs::create_directory_symlink("v3", root / "current");
    const std::string schema = test::write_file(root / "schema.sql", test::lua_schema);
    const struct {
        std::string database;
        // What the host does once the database is open.
        std::function<void()> move;
    } cases[] = {
        {"/proc/self/cwd/study.db", [&] { fs::current_path(root / "elsewhere"); }},
        {(root / "current" / "other.db").string(),
         [&] {
             fs::remove(root / "current");
             fs::create_directory_symlink("v4", root / "current");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.database);
        // Runs in a child so its working directory can change without affecting the test process.
        // Return codes 1, 2 and 3 name the check that failed.
        const int status = test::status_in_child([&] {
            fs::current_path(root / "v3");
            Database db = Database::from_schema(c.database, schema, test::quiet_options());
            LuaRunner runner(db);
            runner.run("db:create_element('Plant', {label = 'North'})");
            c.move();
            runner.run("db:export_csv('Plant', '', 'out.csv')");
            if (read_file(root / "v3" / "out.csv").find("North") == std::string::npos) {
                return 1;
            }
            if (fs::exists(root / "elsewhere" / "out.csv") || fs::exists(root / "v4" / "out.csv")) {
                return 2;
            }
            // The refusal names the directory as it was at opening.
            const std::string message = error_message([&] { runner.run("db:export_csv('Plant', '', '../out.csv')"); });
            return message.find("escapes the database directory '" + (root / "v3").string() + "'") ==
                           std::string::npos
                       ? 3
                       : 0;
        });
        EXPECT_EQ(status, 0);
        // File system changes persist after the child exits, so the export is removed and current
        // is pointed back at v3 for the next case.
        fs::remove(root / "v3" / "out.csv");
        fs::remove(root / "current");
        fs::create_directory_symlink("v3", root / "current");
    }
}

// A database held in memory has no directory, so each listed operation is refused with the same
// message.
TEST(FileOperationsInMemoryTest, RefusesEveryFileOperation) {
    Database database(":memory:", test::quiet_options());
    LuaRunner runner(database);
    for (const std::string operation : {"export_csv", "import_csv", "bin_to_csv", "csv_to_bin"}) {
        // Only export_csv and import_csv end in 'port_csv'; they take a collection, an empty
        // string and a path, while the conversions take only 'P'.
        const bool csv = operation.ends_with("port_csv");
        const std::string call = "db:" + operation + (csv ? "('Plant', '', 'plants.csv')" : "('P')");
        EXPECT_THAT(error_message([&] { runner.run(call); }),
                    ::testing::StartsWith("Failed to run Lua script: Cannot " + operation +
                                          ": database is in-memory, file operations are unavailable\n"));
    }
}

}  // namespace
}  // namespace corvane
