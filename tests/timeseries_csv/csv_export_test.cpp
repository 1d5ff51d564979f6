/*
 * Checks export_csv of the Plant collection against exact expected text, and checks how each kind
 * of output path is opened and written. The first tests compare the whole CSV text, with enum
 * labels, date formats and groups, and the messages for each refusal. The other tests call
 * export_csv on symlinks, hard links, devices, FIFOs, pipes, sockets, standard output and
 * descriptor entries. They compare contents, inodes, modes and directory entry counts against text
 * that export_text made from the same rows. FailingTemporary swaps the temporary_file_open_call
 * hook for one scope. Forked children keep descriptor changes, setuid and blocking opens away from
 * the test process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "csv_fixture.h"
#include "database/replaced_file.h"

namespace corvane::test {
namespace {

class CsvExportTest : public CsvTest {
protected:
    // The rows cover the cases the export must handle: a label with a space, a note with a comma
    // and quotes, a note with a carriage return and a semicolon, a NULL status, a date with a
    // space instead of T, a plant whose parent is itself, and group rows inserted out of key
    // order.
    void SetUp() override {
        CsvTest::SetUp();
        db->execute_raw(R"sql(
            INSERT INTO Supplier (id, label) VALUES (1, 'Acme'), (2, 'Bolt');
            INSERT INTO Plant (id, label, capacity, status, note, date_built, supplier_id, parent_id) VALUES
                (1, 'North', 3.25, 2, 'New York', '2024-03-05T10:00:00', 2, NULL),
                (2, 'South Bay', 1000001.5, 7, 'a,"b"', '2024-03-05 10:00:00', NULL, 1),
                (3, 'East', 0.1, NULL, '"x"', '2024-03-06T00:00:00', 1, 3),
                (4, 'West', 1e20, 1, 'c' || char(13) || 'd;e', NULL, NULL, NULL);
            INSERT INTO Plant_vector_costs VALUES
                (2, 2, 0.30000000000000004, 5, NULL), (2, 1, 100000, NULL, 1), (1, 1, 0.0001, 1, 2),
                (3, 1, -2.5e-7, NULL, NULL);
            INSERT INTO Plant_time_series_output VALUES
                (2, '2024-01-02T00:00:00', 1.5), (1, '2024-01-02T00:00:00', 2), (2, '2024-01-01T00:00:00', 3);
        )sql");
    }

    // Status 1 reads as Open and 2 as Closed. Status 7 has no label and stays a number in the
    // expected text. The format puts the day before the month and contains a space.
    static CSVOptions labelled_options() {
        CSVOptions options;
        options.enum_labels["status"]["first"]["Open"] = 1;
        options.enum_labels["status"]["second"]["Closed"] = 2;
        options.date_time_format = "%d/%m/%Y %H:%M";
        return options;
    }
};

// A space is enough to quote a cell: "New York" and "2024-03-05 10:00:00" are quoted, while North
// and the T-form dates are not. 1e20 prints as 1e+20, NULL gives an empty cell, and East's
// parent_id is its own label.
TEST_F(CsvExportTest, WritesScalarsByteForByte) {
    // References become labels, doubles keep every digit they need, quoting covers everything
    // that would split or change a cell.
    EXPECT_EQ(export_text(),
              "sep=,\n"
              "label,capacity,status,note,date_built,supplier_id,parent_id\n"
              "North,3.25,2,\"New York\",2024-03-05T10:00:00,Bolt,\n"
              "\"South Bay\",1000001.5,7,\"a,\"\"b\"\"\",\"2024-03-05 10:00:00\",,North\n"
              "East,0.1,,\"\"\"x\"\"\",2024-03-06T00:00:00,Acme,East\n"
              "West,1e+20,1,\"c\rd;e\",,,\n");
}

TEST_F(CsvExportTest, AppliesEnumLabelsAndTheDateFormat) {
    // Every formatted date has a space between date and time, so all of them are quoted. West's
    // status 1 becomes Open.
    EXPECT_EQ(export_text("", labelled_options()),
              "sep=,\n"
              "label,capacity,status,note,date_built,supplier_id,parent_id\n"
              "North,3.25,Closed,\"New York\",\"05/03/2024 10:00\",Bolt,\n"
              "\"South Bay\",1000001.5,7,\"a,\"\"b\"\"\",\"05/03/2024 10:00\",,North\n"
              "East,0.1,,\"\"\"x\"\"\",\"06/03/2024 00:00\",Acme,East\n"
              "West,1e+20,Open,\"c\rd;e\",,,\n");
}

TEST_F(CsvExportTest, WritesGroupsWithLabelsInTheirOrder) {
    // Rows come out ordered by plant id, then vector_index. Plant 2's rows were inserted as index
    // 2 then 1 but print as 1 then 2. The id column and backup_id show labels: backup 1 is Acme
    // and backup 2 is Bolt. -2.5e-7 prints as -2.5e-07.
    EXPECT_EQ(export_text("costs"),
              "sep=,\n"
              "id,vector_index,cost,level,backup_id\n"
              "North,1,0.0001,1,Bolt\n"
              "\"South Bay\",1,100000,,Acme\n"
              "\"South Bay\",2,0.30000000000000004,5,\n"
              "East,1,-2.5e-07,,\n");
    CSVOptions options;
    // In a time-series group the date format applies to date_time. A date-only format drops the
    // midnight time, and rows follow id, then date.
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
    // The target's parent directories do not exist yet, so the next check can see that the failed
    // call created them.
    const std::string nested = dir.file("new/deeper/out.csv");
    EXPECT_EQ(error_message([&] { db->export_csv("Nope", "", nested, {}); }),
              "Cannot export_csv: collection not found: Nope");
    // The directory is made before anything is checked.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "deeper"));
    // The collection exists here, so the group lookup is what fails. Its message names both the
    // group and the collection.
    EXPECT_EQ(error_message([&] { db->export_csv("Plant", "nope", nested, {}); }),
              "Cannot export_csv: group not found: 'nope' in collection 'Plant'");
    // The path is an existing directory, so the export gets as far as opening and fails there,
    // with a "Failed to" message instead of "Cannot".
    EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", dir.path().string(), {}); }),
              "Failed to export_csv: could not open file: " + dir.path().string());

    // A database opened without a schema is refused before any collection lookup.
    Database bare(":memory:", quiet_options());
    EXPECT_EQ(error_message([&] { bare.export_csv("Plant", "", nested, {}); }), "Cannot export_csv: no schema loaded");
}

// lstat reports a symlink itself, not its target. On failure the check fails, but the zeroed
// struct is still returned.
struct stat file_status(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// directory_iterator skips "." and "..", so the count is only the real names in the directory.
size_t directory_entries(const std::filesystem::path& directory) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                              std::filesystem::directory_iterator()));
}

// The folder ends with exactly ten names: named, link, dangling, fresh, narrow, first, second,
// null, fifo and stdout. The final count of 10 therefore rules out any leftover temporary file.
TEST_F(CsvExportTest, ReplacesOnlyARegularFileAndKeepsItsModeLinksAndName) {
    const std::string expected = export_text();
    const auto folder = dir.path() / "targets";

    // A link is written through to the file it names, existing or not; the link stays.
    const std::string named = write_file(folder / "named.csv", "old");
    // The link target is relative, so it resolves inside the folder. The export must write
    // named.csv and leave link.csv a symlink.
    std::filesystem::create_symlink("named.csv", folder / "link.csv");
    // The target does not exist, so writing through the link creates fresh.csv next to it.
    std::filesystem::create_symlink("fresh.csv", folder / "dangling.csv");
    db->export_csv("Plant", "", (folder / "link.csv").string(), {});
    db->export_csv("Plant", "", (folder / "dangling.csv").string(), {});
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.csv"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.csv"));
    EXPECT_EQ(read_file(named), expected);
    EXPECT_EQ(read_file(folder / "fresh.csv"), expected);

    // The replaced file keeps its permission bits.
    const std::string narrow = write_file(folder / "narrow.csv", "old");
    // Masking st_mode with 07777 keeps the permission, set-id and sticky bits and drops the
    // file-type bits.
    ASSERT_EQ(::chmod(narrow.c_str(), 0640), 0);
    db->export_csv("Plant", "", narrow, {});
    EXPECT_EQ(file_status(narrow).st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(narrow), expected);
    // And its owner, where the user may give it back (root may).
    if (::geteuid() == 0) {
        // Giving a file to another owner needs privilege, which is why this block runs only for an
        // effective uid of 0.
        ASSERT_EQ(::chown(narrow.c_str(), 65534, 65534), 0);
        db->export_csv("Plant", "", narrow, {});
        EXPECT_EQ(file_status(narrow).st_uid, 65534u);
        EXPECT_EQ(file_status(narrow).st_gid, 65534u);
        EXPECT_EQ(read_file(narrow), expected);
    }

    // A file with a second name is written in place, so both names see the new text.
    const std::string first = write_file(folder / "first.csv", "old");
    std::filesystem::create_hard_link(first, folder / "second.csv");
    // An unchanged inode shows the export wrote the existing file rather than renaming a new one
    // over it, which would have cut the link to second.csv.
    const ino_t inode = file_status(first).st_ino;
    db->export_csv("Plant", "", first, {});
    EXPECT_EQ(file_status(first).st_ino, inode);
    EXPECT_EQ(read_file(folder / "second.csv"), expected);

    // A character device stays one.
    const std::string device = (folder / "null").string();
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    db->export_csv("Plant", "", device, {});
    // The node must still be a character device after the export, so it was not replaced by a
    // regular file.
    EXPECT_TRUE(S_ISCHR(file_status(device).st_mode));

    // A FIFO's reader gets the whole text, also through a link as /dev/stdout would be.
    const std::string fifo = (folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("fifo", folder / "stdout");
    for (const auto& name : {fifo, (folder / "stdout").string()}) {
        // The text is far smaller than the pipe's buffer, so it waits there for this reader.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        db->export_csv("Plant", "", name, {});
        std::string received;
        char chunk[4096];
        // The loop ends when read returns 0, which happens once the export has closed its end and
        // the buffered text is drained.
        for (ssize_t got; (got = ::read(reader, chunk, sizeof(chunk))) > 0;) {
            received.append(chunk, static_cast<size_t>(got));
        }
        ::close(reader);
        EXPECT_EQ(received, expected) << name;
        EXPECT_TRUE(S_ISFIFO(file_status(fifo).st_mode));
    }
    // Without a reader the export is refused instead of waiting for one.
    EXPECT_EQ(status_in_child([&] {
                  return error_message([&] { db->export_csv("Plant", "", fifo, {}); }) ==
                                 "Failed to export_csv: could not open file: " + fifo
                             ? 0
                             : 1;
              }),
              0);
    // Nothing but the named files: no temporary file is left behind.
    EXPECT_EQ(directory_entries(folder), 10u);
}

// Makes creating the temporary file fail with `error` while it lives.
class FailingTemporary {
public:
    // The previous hook is saved before fail is installed, and the destructor puts it back.
    // failure is static because fail is a plain function pointer with no captured state, so only
    // one instance should be live at a time.
    explicit FailingTemporary(int error) : saved_(temporary_file_open_call) {
        failure = error;
        temporary_file_open_call = &fail;
    }
    ~FailingTemporary() { temporary_file_open_call = saved_; }
    FailingTemporary(const FailingTemporary&) = delete;
    FailingTemporary& operator=(const FailingTemporary&) = delete;

private:
    // fail has the same shape as the open call it replaces. It sets errno and returns -1 without
    // touching the file system.
    static int fail(const char*, int, mode_t) {
        errno = failure;
        return -1;
    }
    static inline int failure = 0;
    int (*saved_)(const char*, int, mode_t);
};

TEST_F(CsvExportTest, ATemporaryThatCannotBeMadeLeavesTheTargetUnlessTheDirectoryForbidsIt) {
    const std::string expected = export_text();
    const auto folder = dir.path() / "temporary";
    const std::string existing = (folder / "old.csv").string();
    const std::string missing = (folder / "new.csv").string();
    // A full disk, a broken one, no descriptor left, a quota: the old file stays as it was.
    for (const int error : {ENOSPC, EIO, EMFILE, EDQUOT}) {
        SCOPED_TRACE(error);
        write_file(existing, "old");
        const FailingTemporary failing(error);
        EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", existing, {}); }),
                  "Failed to export_csv: could not write file: " + existing);
        EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", missing, {}); }),
                  "Failed to export_csv: could not write file: " + missing);
        EXPECT_EQ(read_file(existing), "old");
        EXPECT_EQ(directory_entries(folder), 1u);
    }
    // A directory the user may not write to: the file is written in place; a new one cannot be made.
    for (const int error : {EACCES, EPERM}) {
        SCOPED_TRACE(error);
        write_file(existing, "old");
        const ino_t inode = file_status(existing).st_ino;
        const FailingTemporary failing(error);
        db->export_csv("Plant", "", existing, {});
        EXPECT_EQ(read_file(existing), expected);
        EXPECT_EQ(file_status(existing).st_ino, inode);
        EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", missing, {}); }),
                  "Failed to export_csv: could not open file: " + missing);
        EXPECT_EQ(directory_entries(folder), 1u);
    }
}

// The WITH RECURSIVE query adds 3991 plants, ids 10 to 4000, each with a 100-character note. The
// text is then well beyond what a pipe or socket buffer holds.
TEST_F(CsvExportTest, StandardOutputThatIsAPipeOrASocketGetsTheWholeText) {
    // More text than a pipe or a socket buffers, so a writer that does not wait for the reader
    // loses some.
    db->execute_raw(
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO Plant (id, label, note) SELECT i, 'plant ' || i, printf('%.100c', 'x') FROM n;");
    const std::string expected = export_text();
    const std::string link = dir.file("to-stdout");
    std::filesystem::create_symlink("/dev/stdout", link);
    // The child points both descriptors 1 and 2 at the channel, so each of these five spellings
    // reaches the parent's read end.
    const std::vector<std::string> paths = {"/dev/stdout", "/dev/stderr", "/proc/self/fd/1", "/dev/fd/2", link};
    for (const bool socket : {false, true}) {
        // A descriptor that does not block is the caller's choice: the export waits for room in it.
        for (const bool blocking : {true, false}) {
            SCOPED_TRACE(std::string(socket ? "socket" : "pipe") + (blocking ? "" : ", not blocking"));
            int channel[2];
            ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) : ::pipe(channel), 0);
            // Flushing stdio first keeps buffered output from being copied into the child and
            // written twice.
            std::fflush(nullptr);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::alarm(5);
                ::dup2(channel[1], 1);
                ::dup2(channel[1], 2);
                ::close(channel[0]);
                ::close(channel[1]);
                // Descriptors 1 and 2 are duplicates of one open file description, so setting
                // O_NONBLOCK through 1 also applies to 2.
                if (!blocking) {
                    ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
                }
                // Each failed export counts once, and the count becomes the child's exit status,
                // so the parent's check for 0 means all five exports succeeded.
                int failures = 0;
                for (const auto& path : paths) {
                    try {
                        db->export_csv("Plant", "", path, {});
                    } catch (...) {
                        ++failures;
                    }
                }
                ::_exit(failures);
            }
            ::close(channel[1]);
            // The parent closed its own write end just above. Without that, the read loop would
            // never see end-of-file after the child exits.
            std::string received;
            char chunk[4096];
            for (ssize_t got; (got = ::read(channel[0], chunk, sizeof(chunk))) > 0;) {
                received.append(chunk, static_cast<size_t>(got));
            }
            ::close(channel[0]);
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            std::string all;
            // Five full copies of the text are expected, one for each path, in the order of paths.
            for (size_t i = 0; i < paths.size(); ++i) {
                all += expected;
            }
            // EXPECT_TRUE keeps a failure message to the two sizes instead of printing megabytes
            // of text.
            EXPECT_TRUE(received == all) << received.size() << " bytes of " << all.size();
        }
    }
}

bool write_text(int descriptor, const std::string& text) {
    // A short write counts as a failure, so true means every byte of text went out in one call.
    return ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// `prog > out.txt` and `prog >> out.txt`: what the program wrote before and after the export stays
// in place around the text, whatever spelling of the descriptor the export was given.
TEST_F(CsvExportTest, StandardOutputThatIsAFileIsWrittenAtItsOwnOffset) {
    const std::string expected = export_text();
    const std::string link = dir.file("to-stdout");
    std::filesystem::create_symlink("/dev/stdout", link);
    for (const int mode : {O_TRUNC, O_APPEND}) {
        SCOPED_TRACE(mode == O_TRUNC ? "fresh" : "appending");
        const std::string output = write_file(dir.path() / "stdout.txt", "before\n");
        const ino_t inode = file_status(output).st_ino;
        const size_t entries = directory_entries(dir.path());
        // The file's own descriptor in the child is the lowest free one: the next one here.
        const int free_descriptor = ::fcntl(0, F_DUPFD, 3);
        ASSERT_GE(free_descriptor, 0);
        ::close(free_descriptor);
        // The child works in its own descriptor listing, where "1" and "./1" name standard output.
        const std::vector<std::string> paths = {"/dev/stdout", "/dev/stderr", "/proc/self/fd/1",
                                                "/dev/fd/" + std::to_string(free_descriptor), link, "1", "./2"};
        EXPECT_EQ(status_in_child([&] {
                      const int file = ::open(output.c_str(), O_WRONLY | mode);
                      // Exit status 2 marks a setup step that failed, and 3 a short write of head
                      // or tail, so the status shows which step went wrong.
                      if (file != free_descriptor || ::dup2(file, 1) != 1 || ::dup2(file, 2) != 2 ||
                          ::chdir("/proc/self/fd") != 0) {
                          return 2;
                      }
                      for (const auto& path : paths) {
                          if (!write_text(1, "head\n")) {
                              return 3;
                          }
                          // The export must write at the descriptor's current offset. Writing from
                          // offset 0 would overwrite the head written just before.
                          db->export_csv("Plant", "", path, {});
                          if (!write_text(2, "tail\n")) {
                              return 3;
                          }
                      }
                      return 0;
                  }),
                  0);
        // With O_TRUNC the opening "before" line is cut away; with O_APPEND it stays. For O_APPEND
        // the file should hold "before\n" followed by seven copies of head, text and tail.
        std::string all = mode == O_APPEND ? "before\n" : "";
        for (size_t i = 0; i < paths.size(); ++i) {
            all += "head\n" + expected + "tail\n";
        }
        EXPECT_EQ(read_file(output), all);
        // The same inode and the same entry count show that standard output's file was written in
        // place, with no temporary file beside it.
        EXPECT_EQ(file_status(output).st_ino, inode);
        EXPECT_EQ(directory_entries(dir.path()), entries);
    }
}

// A descriptor entry that is no descriptor of this process open for writing is never written
// through: one not open, one open only for reading. Another process's entry opens the file it
// names, which is written in place like any file with other names.
TEST_F(CsvExportTest, AnEntryOfNoWritableDescriptorOfThisProcessIsNotWrittenThrough) {
    const std::string expected = export_text();
    const std::string input = write_file(dir.path() / "input.txt", "read only");
    const int reading = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    // Duplicating and then closing gives a descriptor number that is known to be free.
    const int closed = ::fcntl(reading, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    ::close(closed);
    // Two entries name no descriptor, because the number is closed. The other two name a
    // descriptor open only for reading. All four must fail to open, and input.txt keeps its text.
    for (const auto& path : {"/proc/self/fd/" + std::to_string(closed), "/dev/fd/" + std::to_string(closed),
                             "/proc/self/fd/" + std::to_string(reading), "/dev/fd/" + std::to_string(reading)}) {
        EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", path, {}); }),
                  "Failed to export_csv: could not open file: " + path);
    }
    EXPECT_EQ(read_file(input), "read only");

    // The parent's descriptor `reading` names input.txt; the child's descriptor of that number
    // names another file, which must stay as it is.
    const std::string parent_entry = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(reading);
    const std::string other = write_file(dir.path() / "other.txt", "other");
    EXPECT_EQ(status_in_child([&] {
                  const int file = ::open(other.c_str(), O_WRONLY);
                  // The child opens other.txt on the same descriptor number. Resolving the number
                  // in the child's own table would therefore write other.txt, which must stay
                  // "other".
                  if (file < 0 || ::dup2(file, reading) != reading) {
                      return 2;
                  }
                  db->export_csv("Plant", "", parent_entry, {});
                  return 0;
              }),
              0);
    ::close(reading);
    EXPECT_EQ(read_file(input), expected);
    EXPECT_EQ(read_file(other), "other");
}

TEST_F(CsvExportTest, WritesInPlaceInADirectoryItCannotWriteTo) {
    const std::string expected = export_text();
    const auto folder = dir.path() / "locked";
    const std::string path = write_file(folder / "out.csv", "old");
    // The parent directory becomes 0755 so another user can reach the folder. The file becomes
    // writable by anyone, and the folder itself is read-only.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    // As a user who may write the file but not its directory (root may write anywhere).
    const int status = status_in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 2;
        }
        db->export_csv("Plant", "", path, {});
        return 0;
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), expected);
}

TEST_F(CsvExportTest, RefusesTheOpenDatabaseFileByIdentity) {
    const std::string database = dir.file("study.db");
    const std::string before = read_file(database);
    std::filesystem::create_symlink("study.db", dir.path() / "alias.db");
    std::filesystem::create_hard_link(database, dir.path() / "second.db");
    // The paths name the database directly, through a symlink, through a hard link, and with a
    // "./" segment. The hard link shares no name with study.db, so only the file's identity can
    // match it.
    for (const auto& path : {database, dir.file("alias.db"), dir.file("second.db"), dir.file("./study.db")}) {
        EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", path, {}); }),
                  "Cannot export_csv: the path names the open database file: " + path);
    }
    // EXPECT_TRUE avoids printing the binary database contents if the check fails.
    EXPECT_TRUE(read_file(database) == before);
    EXPECT_EQ(db->query_integer("SELECT COUNT(*) FROM Plant"), 4);
}

TEST_F(CsvExportTest, AFailedExportLeavesNoTemporaryFile) {
    const auto folder = dir.path() / "failing";
    const std::string path = write_file(folder / "out.csv", "old");
    // A BLOB in plant 3's note makes the export fail partway through the rows.
    db->execute_raw("UPDATE Plant SET note = x'00ff' WHERE id = 3");
    EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", path, {}); }),
              "Cannot export_csv: value X'00FF' in column note of table Plant does not read back: a cell cannot hold a "
              "BLOB");
    EXPECT_EQ(read_file(path), "old");
    // The old text and the single entry in the folder show that a failed export leaves neither a
    // changed target nor a temporary file behind.
    EXPECT_EQ(directory_entries(folder), 1u);
}

TEST_F(CsvExportTest, ReportsAWriteErrorOfATargetWrittenInPlace) {
    const std::string full = dir.file("full");
    // A character device is written in place, and the expected message shows that writes to this
    // one fail.
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    EXPECT_EQ(error_message([&] { db->export_csv("Plant", "", full, {}); }),
              "Failed to export_csv: could not write file: " + full);
    EXPECT_TRUE(S_ISCHR(file_status(full).st_mode));
}

TEST_F(CsvExportTest, AFailedWriteThrowsAndKeepsTheOldFile) {
    // The WITH RECURSIVE query adds 2991 plants, ids 10 to 3000, each with a 100-character note,
    // so the text is far past the 64 KiB limit set below.
    db->execute_raw(
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO Plant (id, label, note) SELECT i, 'plant ' || i, printf('%.100c', 'x') FROM n;");
    const std::string path = write_file(dir.path() / "limited" / "out.csv", "old");

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which would end the process. Ignoring the signal
    // makes the write fail with an error instead.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string message = error_message([&] { db->export_csv("Plant", "", path, {}); });
    // The limit and the handler are restored before the expectations, so later tests can write
    // large files again.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(message, "Failed to export_csv: could not write file: " + path);
    EXPECT_EQ(read_file(path), "old");
    // One entry means only out.csv remains, with no partial temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "limited"),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace corvane::test
