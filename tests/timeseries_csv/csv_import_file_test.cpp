#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "csv_fixture.h"
#include "timeseries_csv/csv_document.h"

// How import_csv reads its file: once opened, through one descriptor, whatever happens to the path
// or the bytes meanwhile. Reads are intercepted through the reader's read call.
namespace corvane::test {
namespace {

const std::string costs_header = "id,vector_index,cost,level,backup_id\n";
const std::string scalar_header = "label,capacity,status,note,date_built,supplier_id,parent_id\n";

// Every read of an import goes through `before` (given the read's number, from 1, and offset),
// then the real call unless `before` returns false, which fails the read with EIO.
class InterceptedReads {
public:
    explicit InterceptedReads(std::function<bool(int, int64_t)> before) {
        active_ = this;
        before_ = std::move(before);
        saved_ = csv_read_call;
        csv_read_call = &InterceptedReads::read;
    }
    ~InterceptedReads() {
        csv_read_call = saved_;
        active_ = nullptr;
    }
    int calls() const { return calls_; }

private:
    static long read(int descriptor, void* buffer, size_t size, int64_t offset) {
        InterceptedReads& self = *active_;
        if (!self.before_(++self.calls_, offset)) {
            errno = EIO;
            return -1;
        }
        return self.saved_(descriptor, buffer, size, offset);
    }

    static inline InterceptedReads* active_ = nullptr;
    std::function<bool(int, int64_t)> before_;
    long (*saved_)(int, void*, size_t, int64_t) = nullptr;
    int calls_ = 0;
};

class CsvImportFileTest : public CsvTest {
protected:
    static constexpr const char* content = R"sql(
        INSERT INTO Supplier (id, label) VALUES (1, 'Acme');
        INSERT INTO Plant (id, label, capacity) VALUES (1, 'North', 1.5), (2, 'South', 2.5);
        INSERT INTO Plant_vector_costs (id, vector_index, cost) VALUES (1, 1, 10), (2, 1, 20);
    )sql";

    void SetUp() override {
        CsvTest::SetUp();
        db->execute_raw(content);
    }

    std::vector<std::string> plants() { return rows("SELECT id, label, capacity FROM Plant ORDER BY id"); }
    std::vector<std::string> costs() { return rows("SELECT count(*), sum(cost) FROM Plant_vector_costs"); }

    // A vector file larger than the reader's 1 MiB buffer, so every pass takes several reads.
    std::string large_costs_file() {
        std::string text = costs_header;
        for (int index = 1; index <= 40000; ++index) {
            const std::string number = std::to_string(index);
            text.append("North,").append(number).append(",1.25,,\nSouth,").append(number).append(",2.5,,\n");
        }
        return csv("costs.csv", text);
    }
};

TEST_F(CsvImportFileTest, AReadErrorInAnyPassFailsTheImportAndChangesNothing) {
    const std::string costs_file = large_costs_file();
    std::string scalar_text = scalar_header;
    for (int index = 0; index < 30000; ++index) {
        scalar_text.append("P").append(std::to_string(index)).append(",1.5,7,some note text,,Acme,\n");
    }
    scalar_text += "North,3,,,,,\nSouth,4,,,,,\n";
    const std::string scalar_file = csv("plants.csv", scalar_text);

    const std::vector<std::pair<std::string, std::string>> imports = {{"costs", costs_file}, {"", scalar_file}};
    Database copy = Database::from_schema(dir.file("copy.db"), dir.file("schema.sql"), quiet_options());
    copy.execute_raw(content);
    for (const auto& [group, path] : imports) {
        SCOPED_TRACE(group);
        int total = 0;
        {
            // The reads of a whole import, counted on a copy of the database.
            InterceptedReads counting([](int, int64_t) { return true; });
            copy.import_csv("Plant", group, path, {});
            total = counting.calls();
        }
        ASSERT_GE(total, 8);
        // The first read that fails is in turn each of the import's reads, in every pass.
        for (int failing = 1; failing <= total; ++failing) {
            SCOPED_TRACE(failing);
            InterceptedReads failure([failing](int call, int64_t) { return call < failing; });
            EXPECT_EQ(error_message([&, &group = group, &path = path] { db->import_csv("Plant", group, path, {}); }),
                      "Cannot import_csv: could not read file: " + path);
            EXPECT_EQ(plants(), (std::vector<std::string>{"1|North|1.5", "2|South|2.5"}));
            EXPECT_EQ(costs(), (std::vector<std::string>{"2|30"}));
            EXPECT_TRUE(foreign_keys_on());
            EXPECT_FALSE(db->in_transaction());
        }
    }
}

TEST_F(CsvImportFileTest, AFileRenamedOverThePathMidImportIsNeverSeen) {
    const std::string path = large_costs_file();
    const std::string other = csv("other.csv", costs_header + "North,1,99,,\n");
    // Between any two reads, as export_csv replaces a file.
    bool renamed = false;
    InterceptedReads rename_once([&](int call, int64_t) {
        if (call == 4 && !renamed) {
            std::filesystem::rename(other, path);
            renamed = true;
        }
        return true;
    });
    db->import_csv("Plant", "costs", path, {});
    EXPECT_TRUE(renamed);
    EXPECT_EQ(costs(), (std::vector<std::string>{"80000|150000"}));
}

TEST_F(CsvImportFileTest, AFileChangedInPlaceBetweenPassesIsRefused) {
    // Every pass starts reading at offset 0: the inspection twice, then the first pass, the
    // checking pass and the writing pass. The change comes before the checking or the writing
    // pass. Where the size stays, the modification time is put back too, so that only what the
    // passes read can tell.
    const std::string original = costs_header + "North,1,1.5,,\nSouth,1,2.5,,\nSouth,2,3.5,,\n";
    std::string narrower = costs_header + "North,1\nSouth\nSouth,2,3.5,,\n";
    narrower += std::string(original.size() - narrower.size() - 1, ' ') + "\n";
    std::string fewer = costs_header + "North,1,1.5,,\n";
    fewer += std::string(original.size() - fewer.size() - 1, ' ') + "\n";
    std::string other_values = original;
    other_values.replace(other_values.find("1.5"), 3, "9.5");
    std::string other_label = original;
    other_label.replace(other_label.find("North"), 5, "Ghost");
    std::string appended = original + "North,2,1,,\n";

    for (const auto& replacement : {narrower, fewer, other_values, other_label, appended}) {
        for (int pass = 4; pass <= 5; ++pass) {
            SCOPED_TRACE(replacement + std::to_string(pass));
            const std::string path = csv("in.csv", original);
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            int starts = 0;
            InterceptedReads change([&](int, int64_t offset) {
                if (offset == 0 && ++starts == pass) {
                    std::FILE* file = std::fopen(path.c_str(), "r+b");
                    std::fwrite(replacement.data(), 1, replacement.size(), file);
                    std::fclose(file);
                    if (replacement.size() == original.size()) {
                        const struct timespec times[2] = {before.st_atim, before.st_mtim};
                        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
                    }
                }
                return true;
            });
            const std::string message = error_message([&] { db->import_csv("Plant", "costs", path, {}); });
            EXPECT_EQ(starts, pass);
            EXPECT_EQ(message, "Cannot import_csv: the file changed while it was being read: " + path);
            EXPECT_EQ(costs(), (std::vector<std::string>{"2|30"}));
            EXPECT_FALSE(db->in_transaction());
        }
    }
}

// Run in a child with an alarm, so that a hang fails the test instead of stalling the suite.
void expect_refused_in_time(Database& db, const std::string& path, const std::string& message) {
    EXPECT_EXIT(
        {
            ::alarm(10);
            std::fputs(error_message([&] { db.import_csv("Plant", "costs", path, {}); }).c_str(), stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr(message));
}

TEST_F(CsvImportFileTest, OnlyRegularFilesAreRead) {
    const std::string fifo = dir.file("fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_refused_in_time(*db, fifo, "Cannot import_csv: not a regular file: " + fifo);
    expect_refused_in_time(*db, "/dev/zero", "Cannot import_csv: not a regular file: /dev/zero");
    expect_refused_in_time(*db, dir.path().string(), "Cannot import_csv: not a regular file: " + dir.path().string());
    EXPECT_EQ(costs(), (std::vector<std::string>{"2|30"}));
    // A link to a regular file is read as the file.
    const std::string link = dir.file("link.csv");
    std::filesystem::create_symlink(csv("in.csv", costs_header + "North,1,7,,\n"), link);
    db->import_csv("Plant", "costs", link, {});
    EXPECT_EQ(costs(), (std::vector<std::string>{"1|7"}));
}

}  // namespace
}  // namespace corvane::test
