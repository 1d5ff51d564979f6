/*
 * Drives Database through opening, closing and moving, and checks what each step leaves in the log
 * file "corvane_database.log" beside the database, on stderr and on disk. Console output is
 * captured with gtest's stderr capture. Logger names carry a number in order of opening, and the
 * tests check that number through the log lines. Tests that change the working directory restore
 * it before asserting, so later tests and the temporary directory's cleanup see the usual
 * directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "corvane/database.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::read_file;
using test::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DatabaseLifecycle, FileDatabaseLogsOpeningAndClosingInOrder) {
    TempDir dir;
    const std::string path = dir.file("study.db");
    {
        Database db(path, quiet_options());
        EXPECT_TRUE(db.is_healthy());
        EXPECT_EQ(db.path(), path);
    }
    // The log file sits in the database file's own directory.
    const std::string log = read_file(dir.path() / "corvane_database.log");
    const std::vector<std::string> expected = {
        "[corvane_database_0] [debug] Opening database: " + path,
        "[corvane_database_0] [debug] Database opened successfully, foreign keys enabled",
        "[corvane_database_0] [info] Database opened successfully: " + path,
        "[corvane_database_0] [debug] Closing database: " + path,
        "[corvane_database_0] [info] Database closed",
    };
    size_t position = 0;
    for (const auto& line : expected) {
        // Each line is searched for only after the end of the previous match, so the five lines
        // must appear in this order, though other lines may come between them.
        const auto found = log.find(line, position);
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
        position = found + line.size();
    }
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DatabaseLifecycle, InMemoryDatabaseWritesNoLogFile) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    // Changing into the empty temporary directory means any relative log file would land there, so
    // is_empty below proves that none was written.
    std::filesystem::current_path(dir.path());
    {
        Database db(":memory:", quiet_options());
        EXPECT_EQ(db.path(), ":memory:");
        EXPECT_TRUE(db.is_healthy());
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DatabaseLifecycle, InMemoryWarningReachesConsole) {
    DatabaseOptions options;
    // WARN shows the in-memory warning but not the debug "Opening database" line.
    options.console_level = LogLevel::WARN;
    ::testing::internal::CaptureStderr();
    { Database db(":memory:", options); }
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(console, HasSubstr("[corvane_database_0] [warning] Database is in-memory only; no file logging will be performed."));
    EXPECT_THAT(console, Not(HasSubstr("Opening database")));
}

TEST(DatabaseLifecycle, ConsoleLevelMapping) {
    struct Case {
        int level;
        bool shows_warning;
        bool shows_info;
        bool shows_debug;
    };
    // Levels 0 to 4 show progressively less: 0 shows debug, 1 info, 2 only warnings, and 3 and 4
    // none of these. The out-of-range values 7 and -1 behave like level 1.
    const Case cases[] = {{0, true, true, true},    {1, true, true, false},   {2, true, false, false},
                          {3, false, false, false}, {4, false, false, false}, {7, true, true, false},
                          {-1, true, true, false}};
    for (const auto& c : cases) {
        TempDir dir;
        DatabaseOptions options;
        options.console_level = static_cast<LogLevel>(c.level);
        ::testing::internal::CaptureStderr();
        { Database db(dir.file("x.db"), options); }
        // The in-memory warning tells WARN apart from ERROR.
        { Database db(":memory:", options); }
        const std::string console = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(console.find("Database is in-memory only") != std::string::npos, c.shows_warning) << c.level;
        EXPECT_EQ(console.find("Database opened successfully: ") != std::string::npos, c.shows_info) << c.level;
        EXPECT_EQ(console.find("Opening database: ") != std::string::npos, c.shows_debug) << c.level;
        // The file always records from debug up.
        EXPECT_THAT(read_file(dir.path() / "corvane_database.log"), HasSubstr("Opening database: "));
    }
}

TEST(DatabaseLifecycle, BareFileNameLogsInWorkingDirectory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    { Database db("plain.db", quiet_options()); }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "plain.db"));
    EXPECT_THAT(read_file(dir.path() / "corvane_database.log"), HasSubstr("Opening database: plain.db"));
}

TEST(DatabaseLifecycle, OnlyTheExactMemoryNameIsInMemory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Only the exact text ":memory:" is in memory. Other case, a prefix or a trailing space make
    // an ordinary file. A missing subdirectory is created, and the log goes beside the file.
    for (const std::string path : {":MEMORY:", "./:memory:", ":memory: ", "sub/relative.db"}) {
        { Database db(path, quiet_options()); }
        const std::filesystem::path file = dir.path() / path;
        EXPECT_TRUE(std::filesystem::exists(file)) << path;
        EXPECT_THAT(read_file(file.parent_path() / "corvane_database.log"), HasSubstr("Opening database: " + path + "\n"))
            << path;
    }
    std::filesystem::current_path(previous);
}

TEST(DatabaseLifecycle, FileColonPathIsAPlainFileName) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        // The text is used literally as a file name, so its "mode=ro" part has no effect and the
        // table can be created.
        Database db("file:study.db?mode=ro", quiet_options());
        EXPECT_EQ(db.path(), "file:study.db?mode=ro");
        db.execute("CREATE TABLE t (x INTEGER)");
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:study.db?mode=ro"));
}

TEST(DatabaseLifecycle, MissingDirectoryIsCreatedForLogAndDatabase) {
    TempDir dir;
    const std::string path = (dir.path() / "a" / "b" / "study.db").string();
    { Database db(path, quiet_options()); }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "corvane_database.log"));
}

TEST(DatabaseLifecycle, SecondOpeningInDirectoryTruncatesSharedLog) {
    TempDir dir;
    { Database first(dir.file("one.db"), quiet_options()); }
    { Database second(dir.file("two.db"), quiet_options()); }
    // Each opening truncates the shared log, so nothing from one.db survives. Loggers are numbered
    // by opening order, so the second opening carries 1.
    const std::string log = read_file(dir.path() / "corvane_database.log");
    EXPECT_THAT(log, Not(HasSubstr("one.db")));
    EXPECT_THAT(log, HasSubstr("[corvane_database_1] [info] Database opened successfully: " + dir.file("two.db")));
}

TEST(DatabaseLifecycle, ReadOnlyMissingFileFailsAndLogsTheError) {
    TempDir dir;
    const std::string path = dir.file("missing.db");
    test::write_file(dir.path() / "corvane_database.log", "stale line\n");
    // With quiet_options(true) a missing file is not created and the constructor throws. The log
    // is still truncated, because the stale line is gone, and no close is logged because nothing
    // opened.
    const std::string message = error_message([&] { Database db(path, quiet_options(true)); });
    EXPECT_EQ(message, "Failed to open database: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::string log = read_file(dir.path() / "corvane_database.log");
    EXPECT_THAT(log, HasSubstr("[error] Failed to open database: unable to open database file"));
    EXPECT_THAT(log, Not(HasSubstr("Database closed")));
    EXPECT_THAT(log, Not(HasSubstr("stale line")));
}

TEST(DatabaseLifecycle, FailedOpeningStillTakesALoggerNumber) {
    TempDir dir;
    // The failed opening consumes a number, so the third opening is numbered 2.
    EXPECT_ANY_THROW(Database(dir.file("missing.db"), quiet_options(true)));
    { Database second(dir.file("second.db"), quiet_options()); }
    { Database third(dir.file("third.db"), quiet_options()); }
    EXPECT_THAT(read_file(dir.path() / "corvane_database.log"), HasSubstr("[corvane_database_2] [info] Database opened"));
}

TEST(DatabaseLifecycle, UnusableLogFileFallsBackToConsole) {
    // Every set-up fails even for root, who ignores permissions: a path through a regular file, a
    // directory where the log file should be, and entries that are not the directory's own
    // regular file (a link to another file, a dangling link, a FIFO). Nothing a link points at
    // may be emptied or created.
    enum class Blocker { FILE_ON_PATH, DIRECTORY, LINK_TO_FILE, DANGLING_LINK, FIFO };
    struct Case {
        Blocker blocker;
        std::string database;
        bool opens;
    };
    // Only FILE_ON_PATH keeps the database itself from opening, since its directory cannot exist.
    // In every other case the log sink fails, but the database opens and works.
    const Case cases[] = {{Blocker::FILE_ON_PATH, "blocker/study.db", false},
                          {Blocker::DIRECTORY, "study.db", true},
                          {Blocker::LINK_TO_FILE, "study.db", true},
                          {Blocker::DANGLING_LINK, "study.db", true},
                          {Blocker::FIFO, "study.db", true}};
    for (const auto& c : cases) {
        TempDir dir;
        const auto log_path = dir.path() / "corvane_database.log";
        const auto target = dir.path() / "precious.txt";
        switch (c.blocker) {
            case Blocker::FILE_ON_PATH:
                test::write_file(dir.path() / "blocker", "not a directory");
                break;
            case Blocker::DIRECTORY:
                std::filesystem::create_directory(log_path);
                break;
            case Blocker::LINK_TO_FILE:
                test::write_file(target, "keep me\n");
                std::filesystem::create_symlink(target, log_path);
                break;
            case Blocker::DANGLING_LINK:
                std::filesystem::create_symlink(target, log_path);
                break;
            case Blocker::FIFO:
                ASSERT_EQ(::mkfifo(log_path.c_str(), 0600), 0);
                break;
        }
        DatabaseOptions options;
        options.console_level = LogLevel::WARN;
        ::testing::internal::CaptureStderr();
        std::string message;
        try {
            Database db(dir.file(c.database), options);
            EXPECT_TRUE(db.is_healthy());
            db.execute("CREATE TABLE t (x INTEGER)");
        } catch (const std::exception& error) {
            message = error.what();
        }
        const std::string console = ::testing::internal::GetCapturedStderr();
        // Every case must print the fallback warning, with a non-empty reason, on stderr.
        EXPECT_THAT(console, ContainsRegex("\\[warning\\] Failed to create file sink: [^\n]+\\. Logging to console only\\.\n"))
            << static_cast<int>(c.blocker);
        if (c.opens) {
            EXPECT_EQ(message, "") << static_cast<int>(c.blocker);
            EXPECT_TRUE(std::filesystem::exists(dir.file(c.database)));
        } else {
            EXPECT_THAT(message, HasSubstr("Failed to open database: ")) << c.database;
        }
        if (c.blocker == Blocker::LINK_TO_FILE) {
            // The file sink must not follow the link and truncate its target.
            EXPECT_EQ(read_file(target), "keep me\n");
        }
        if (c.blocker == Blocker::DANGLING_LINK) {
            // Nor may it create the file a dangling link names.
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

TEST(DatabaseLifecycle, ReadOnlyOpeningDoesNotEmptyALinkedFile) {
    TempDir dir;
    const auto target = dir.path() / "precious.txt";
    test::write_file(target, "keep me\n");
    std::filesystem::create_symlink(target, dir.path() / "corvane_database.log");
    // The failed read-only opening must not truncate the linked target either.
    EXPECT_ANY_THROW(Database(dir.file("missing.db"), quiet_options(true)));
    EXPECT_EQ(read_file(target), "keep me\n");
}

TEST(DatabaseLifecycle, MovesTransferTheConnection) {
    TempDir dir;
    Database a(dir.file("a.db"), quiet_options());
    a.execute("CREATE TABLE t (x INTEGER)");
    Database b(std::move(a));
    // The moved-from object is left unhealthy and no longer refers to the connection.
    EXPECT_FALSE(a.is_healthy());
    EXPECT_TRUE(b.is_healthy());
    EXPECT_EQ(b.path(), dir.file("a.db"));
    EXPECT_EQ(b.query_integer("SELECT count(*) FROM t"), 0);

    Database c(dir.file("c.db"), quiet_options());
    auto& self = c;
    // Self-move assignment must keep the connection and path intact.
    c = std::move(self);
    EXPECT_TRUE(c.is_healthy());
    EXPECT_EQ(c.path(), dir.file("c.db"));
    // Assigning over c closes c.db, and b is left empty.
    c = std::move(b);
    EXPECT_FALSE(b.is_healthy());
    EXPECT_EQ(c.path(), dir.file("a.db"));
    a = std::move(c);
    EXPECT_TRUE(a.is_healthy());
}

TEST(DatabaseLifecycle, MovedFromObjectClosesNothing) {
    TempDir dir;
    {
        Database a(dir.file("a.db"), quiet_options());
        Database b(std::move(a));
    }
    const std::string log = read_file(dir.path() / "corvane_database.log");
    const auto first = log.find("Closing database: ");
    ASSERT_NE(first, std::string::npos);
    // Only one close is logged: the moved-from object's destructor closes nothing.
    EXPECT_EQ(log.find("Closing database: ", first + 1), std::string::npos) << log;
}

TEST(DatabaseLifecycle, MoveAssignmentClosesThePreviousDatabase) {
    TempDir first_dir;
    TempDir second_dir;
    {
        Database a(first_dir.file("a.db"), quiet_options());
        Database b(second_dir.file("b.db"), quiet_options());
        a = std::move(b);
        EXPECT_EQ(a.path(), second_dir.file("b.db"));
        const std::string first_log = read_file(first_dir.path() / "corvane_database.log");
        // Move assignment closes the previous database at once, so its close appears under logger
        // 0 in the first directory's log before the scope ends.
        EXPECT_THAT(first_log, HasSubstr("[corvane_database_0] [debug] Closing database: " + first_dir.file("a.db")));
        EXPECT_THAT(first_log, HasSubstr("[corvane_database_0] [info] Database closed"));
    }
    EXPECT_THAT(read_file(second_dir.path() / "corvane_database.log"), HasSubstr("[corvane_database_1] [info] Database closed"));
}

TEST(DatabaseLifecycle, DoubleQuotedStringLiteralsAreRefused) {
    Database db(":memory:", quiet_options());
    // A double-quoted word is read as an identifier, not as a string literal, so "abc" fails as an
    // unknown column.
    EXPECT_EQ(error_message([&] { db.execute("SELECT \"abc\""); }),
              "Failed to prepare statement: no such column: abc");
    // execute_raw reports the same refusal under its own message prefix.
    EXPECT_THAT(error_message([&] { db.execute_raw("CREATE TABLE t (x TEXT CHECK (x <> \"abc\"))"); }),
                HasSubstr("Failed to execute SQL: "));
}

TEST(DatabaseLifecycle, ForeignKeysAreEnabled) {
    Database db(":memory:", quiet_options());
    EXPECT_EQ(db.query_integer("PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace corvane
