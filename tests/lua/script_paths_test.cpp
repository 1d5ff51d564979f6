#include "lua/script_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../binary/binary_test_support.h"
#include "corvane/binary_file.h"
#include "corvane/binary_metadata.h"
#include "test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::error_message;

// A database directory "study" with a sub-directory, a sibling "studyextra" sharing its name as a
// prefix, a directory "outside", and symbolic links planted in the database directory.
class ScriptPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(temp.path());
        base = root / "study";
        outside = root / "outside";
        fs::create_directories(base / "sub");
        fs::create_directories(root / "studyextra");
        fs::create_directories(outside);
        fs::create_directory_symlink(outside, base / "out");
        fs::create_directory_symlink(base / "sub", base / "in");
        fs::create_directory_symlink("..", base / "up");
        fs::create_symlink(outside / "new.csv", base / "dangling.csv");
        fs::create_symlink(outside / "P.cvn", base / "P.cvn");
        fs::create_symlink(base / "loop", base / "loop");
        database = std::make_unique<Database>((base / "study.db").string(), test::quiet_options());
    }

    std::string escape(const std::string& operation, const std::string& path) const {
        return "Cannot " + operation + ": path '" + path + "' escapes the database directory '" + base.string() + "'";
    }

    test::TempDir temp;
    fs::path root;
    fs::path base;
    fs::path outside;
    std::unique_ptr<Database> database;
};

TEST_F(ScriptPathsTest, AcceptsPathsBelowTheDatabaseDirectoryAndGivesTheResolvedPath) {
    const struct {
        std::string path;
        fs::path expected;
    } cases[] = {
        {"a.csv", base / "a.csv"},
        {"sub/a.csv", base / "sub" / "a.csv"},
        {(base / "sub" / "a.csv").string(), base / "sub" / "a.csv"},
        {"./sub/../a.csv", base / "a.csv"},
        {"missing/../a.csv", base / "a.csv"},
        {"in/a.csv", base / "sub" / "a.csv"},
        {"sub", base / "sub"},
        {"P", base / "P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolve_database_path(*database, "export_csv", c.path), c.expected.string());
    }
}

TEST_F(ScriptPathsTest, RefusesPathsThatLeaveOrNameTheDatabaseDirectory) {
    const std::vector<std::string> paths = {
        "",
        ".",
        "sub/..",
        "../a.csv",
        (outside / "a.csv").string(),
        (root / "studyextra" / "a.csv").string(),
        base.string(),
        // Links planted in the directory: followed wherever they stand.
        "out/a.csv",
        "missing/../out/a.csv",
        "sub/missing/../../out/a.csv",
        "dangling.csv",
        "up/a.csv",
        "in/../../a.csv",
        "loop/a.csv",
        // Opening would stop at the zero byte and reach the directory itself.
        std::string("\0/a.csv", 7),
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // An exception's text ends at its first zero byte.
        EXPECT_EQ(error_message([&] { resolve_database_path(*database, "import_csv", path); }),
                  escape("import_csv", path).c_str());
    }
}

TEST_F(ScriptPathsTest, ChecksTheFilesTheOperationOpensBesideThePathItself) {
    // P itself stays inside, but P.cvn leads out of the directory.
    EXPECT_EQ(error_message([&] { resolve_database_path(*database, "open_file", "P", {".cvn", ".toml"}); }),
              escape("open_file", "P"));
    EXPECT_EQ(resolve_database_path(*database, "csv_to_bin", "sub/P", {".cvn", ".toml", ".csv"}),
              (base / "sub" / "P").string());
}

// What the swaps of a test exchange, and for what; set before a swap runs.
fs::path swapped;
fs::path target;

// What another process may do between the check of a path and its open: exchange a directory
// inside the database directory for a link to the outside.
void swap_for_link(const fs::path& directory, const fs::path& outside) {
    fs::rename(directory, directory.string() + "_moved");
    fs::create_directory_symlink(outside, directory);
}

TEST_F(ScriptPathsTest, HoldsTheCheckedDirectoryWhateverIsSwappedAfterwards) {
    // Swapped once the text is checked, before the directory is opened: the open refuses.
    swapped = base / "sub";
    target = outside;
    after_script_path_check = [] { swap_for_link(swapped, target); };
    EXPECT_EQ(error_message([&] { ScriptPath(*database, "export_csv", "sub/a.csv", {{"", true}}); }),
              escape("export_csv", "sub/a.csv"));
    after_script_path_check = nullptr;
    fs::remove(base / "sub");
    fs::rename(base / "sub_moved", base / "sub");

    // Swapped once the directory is open: the library is handed the open directory.
    const ScriptPath csv(*database, "export_csv", "sub/a.csv", {{"", true}});
    const ScriptPath binary(*database, "open_file", "sub/P", {{".cvn", true}, {".toml", true}});
    EXPECT_EQ(csv.resolved(), (base / "sub" / "a.csv").string());
    swap_for_link(base / "sub", outside);
    std::ofstream(csv.held()) << "a\n";
    BinaryFile::open_file(binary.held(), 'w', test::plain_metadata({{"stage", 2}}, {"x"})).close();
    EXPECT_TRUE(fs::exists(base / "sub_moved" / "a.csv"));
    EXPECT_TRUE(fs::exists(base / "sub_moved" / "P.cvn"));
    EXPECT_TRUE(fs::is_empty(outside));
    // The library's messages name the directory as the script knows it.
    EXPECT_EQ(csv.named_as_resolved("File not found: " + csv.held()), "File not found: " + csv.resolved());
}

TEST_F(ScriptPathsTest, RefusesALinkSwappedInForAFileItOpens) {
    // Resolved, the path has no link left; one found on opening was put there since.
    swapped = base / "sub" / "b.csv";
    target = outside / "b.csv";
    after_script_path_check = [] { fs::create_symlink(target, swapped); };
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    EXPECT_EQ(error_message([&] { ScriptPath(*database, "import_csv", "sub/b.csv", {{"", false}}); }),
              escape("import_csv", "sub/b.csv"));
    after_script_path_check = nullptr;
    // The directory held for the refused path is closed again.
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ScriptPathsTest, FollowsALinkBesideThePathToAFileItHoldsOpen) {
    // M.toml leads to the metadata of sub/R beside a data file M.cvn of its own; the same name
    // outside holds other labels.
    for (const fs::path& file : {base / "M", base / "sub" / "R"}) {
        BinaryFile::open_file(file.string(), 'w', test::plain_metadata({{"stage", 2}}, {"x"})).close();
    }
    BinaryFile::open_file((outside / "R").string(), 'w', test::plain_metadata({{"stage", 2}}, {"far"})).close();
    fs::remove(base / "M.toml");
    fs::create_symlink("sub/R.toml", base / "M.toml");
    const std::initializer_list<OpenedFile> read{{".cvn", false}, {".toml", false}};
    const auto swap_target = [] {
        fs::rename(swapped, swapped.string() + "_moved");
        fs::create_symlink(target, swapped);
    };
    const auto restore_target = [] {
        fs::remove(swapped);
        fs::rename(swapped.string() + "_moved", swapped);
    };
    swapped = base / "sub" / "R.toml";
    target = outside / "R.toml";

    const std::initializer_list<OpenedFile> written{{".cvn", true}, {".toml", true}};

    // The link's target swapped for a link to the outside after the check: refused.
    after_script_path_check = swap_target;
    for (const auto& files : {read, written}) {
        EXPECT_EQ(error_message([&] { ScriptPath(*database, "open_file", "M", files); }), escape("open_file", "M"));
        restore_target();
    }
    after_script_path_check = nullptr;

    // Held, the target is read through its directory; swapped afterwards, it is not followed.
    const ScriptPath held(*database, "open_file", "M", read);
    EXPECT_EQ(held.resolved(), (base / "M").string());
    EXPECT_EQ(BinaryMetadata::from_toml_file(held.held()).labels, std::vector<std::string>{"x"});
    swap_target();
    EXPECT_ANY_THROW(BinaryMetadata::from_toml_file(held.held()));
    restore_target();

    // Written, the file the link names is replaced and the link stays; swapped after the check,
    // the target is not followed and the file outside keeps its labels.
    const ScriptPath writing(*database, "open_file", "M", written);
    BinaryFile::open_file(writing.held(), 'w', test::plain_metadata({{"stage", 3}}, {"y"})).close();
    EXPECT_EQ(BinaryMetadata::from_toml_file((base / "sub" / "R").string()).labels, std::vector<std::string>{"y"});
    EXPECT_TRUE(fs::is_symlink(base / "M.toml"));
    const ScriptPath swapped_later(*database, "open_file", "M", written);
    swap_target();
    EXPECT_EQ(error_message([&] {
                  BinaryFile::open_file(swapped_later.held(), 'w', test::plain_metadata({{"stage", 2}}, {"z"}));
              }),
              "Failed to write metadata file: " + swapped_later.held() + ".toml");
    restore_target();
    EXPECT_EQ(BinaryMetadata::from_toml_file((outside / "R").string()).labels, std::vector<std::string>{"far"});
}

TEST_F(ScriptPathsTest, CreatesMissingDirectoriesWithoutFollowingALinkSwappedIn) {
    swapped = base / "new";
    target = outside;
    // The first directory made is exchanged for a link to the outside before the walk goes on.
    after_script_directory_created = [] {
        if (!fs::is_symlink(swapped)) {
            swap_for_link(swapped, target);
        }
    };
    EXPECT_EQ(error_message([&] {
                  ScriptPath(*database, "export_csv", "new/sub/x.csv", {{"", true}}, MissingDirectories::create);
              }),
              escape("export_csv", "new/sub/x.csv"));
    after_script_directory_created = nullptr;
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(base / "new");
    fs::remove(base / "new_moved");

    const ScriptPath made(*database, "export_csv", "new/sub/x.csv", {{"", true}}, MissingDirectories::create);
    EXPECT_EQ(made.resolved(), (base / "new" / "sub" / "x.csv").string());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "new" / "sub")));
}

TEST(ScriptPathsInMemoryTest, RefusesEveryPathOnAnInMemoryDatabase) {
    Database database(":memory:", test::quiet_options());
    for (const std::string path : {"a.csv", "", "/tmp/a.csv"}) {
        EXPECT_EQ(error_message([&] { resolve_database_path(database, "save", path); }),
                  "Cannot save: database is in-memory, file operations are unavailable");
    }
}

TEST(ScriptPathsWorkingDirectoryTest, TakesABareDatabaseFileNameFromTheWorkingDirectory) {
    test::TempDir temp;
    const fs::path directory = fs::canonical(temp.path());
    const fs::path previous = fs::current_path();
    fs::current_path(directory);
    {
        Database database("study.db", test::quiet_options());
        EXPECT_EQ(resolve_database_path(database, "bin_to_csv", "data/P"), (directory / "data" / "P").string());
        EXPECT_EQ(error_message([&] { resolve_database_path(database, "bin_to_csv", "../P"); }),
                  "Cannot bin_to_csv: path '../P' escapes the database directory '" + directory.string() + "'");
    }
    fs::current_path(previous);
}

}  // namespace
}  // namespace corvane
