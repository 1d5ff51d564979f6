/*
 * Tests Expression::save end to end. It copies records into a new file pair, leaves NaN wherever
 * the record order writes no value, and refuses any output that names an input under another
 * spelling, a symlink or a hard link. The inputs that nodes list through collect_input_files are
 * opened around each save and closed again, both on success and on every failure. A failing record
 * leaves behind the side file, the runs finished before it, and NaN elsewhere.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "expression_test_support.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Asks the root for every input file in the tree, so the checks reach files held by nodes of any
// kind.
std::vector<BinaryFile*> inputs_of(const Expression& expression) {
    std::vector<BinaryFile*> files;
    expression.root->collect_input_files(files);
    return files;
}

void expect_inputs_closed(const Expression& expression) {
    for (BinaryFile* file : inputs_of(expression)) {
        EXPECT_FALSE(file->is_open()) << file->get_file_path();
    }
}

TEST(ExpressionSave, BareFileCopiesRecordsAndKeepsNaNWhereTheCalendarHasNoRecord) {
    TempDir dir;
    // Months of 2023 by day: positions past a month's end are never written by the record order.
    const BinaryMetadata metadata =
        read_back({{"month", 12, "monthly"}, {"day", 31, "daily"}}, "2023-01-01T00:00:00", {"a", "b"});
    // 365 records of two labels make 730 values counted from 1, with a NaN and a negative zero
    // placed in records 2 and 3.
    std::vector<double> values = sequence(365 * 2);
    values[3] = nan;
    values[4] = -0.0;
    const Expression expression{BinaryFile(make_file(dir.file("in"), metadata, values))};
    expression.save(dir.file("out"));

    expect_inputs_closed(expression);
    EXPECT_EQ(BinaryMetadata::from_toml_file(dir.file("out")), metadata);
    expect_same_bits(record_values(dir.file("out")), values);
    // 31 * 12 positions of 2 values, 365 records written: the 7 missing days stay NaN.
    EXPECT_EQ(fs::file_size(dir.file("out.cvn")), 31u * 12 * 2 * 8);
    const std::string bytes = read_file(dir.file("out.cvn"));
    uint64_t february_30 = 0;
    // February 30 is day index 29 of the second month, so position 31 + 29 = 60; times 2 values
    // times 8 bytes gives the offset of its first label's value.
    std::memcpy(&february_30, bytes.data() + (31 + 29) * 2 * 8, sizeof february_30);
    EXPECT_EQ(february_30, 0x7FF8000000000000u);
}

TEST(ExpressionSave, CopiesAFileOfManyRunsWrittenInSeveralPieces) {
    TempDir dir;
    // Runs of 1,000 to 6,553 records of 10 values, more than one write's worth together.
    const std::vector<std::string> labels = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    // Values count up from 1, so any piece written at the wrong offset, or written twice, shows as
    // a mismatch.
    for (const int64_t t : {1'000, 20'000}) {
        const BinaryMetadata metadata = plain_metadata({{"s", 3}, {"t", t}}, labels);
        const std::vector<double> values = sequence(static_cast<size_t>(3 * t * 10));
        const Expression expression{BinaryFile(make_file(dir.file("in"), metadata, values))};
        expression.save(dir.file("out"));
        expect_same_bits(record_values(dir.file("out")), values);
    }
}

TEST(ExpressionSave, TreeWithoutFilesWritesTheConstantEverywhere) {
    TempDir dir;
    const Expression constant(std::make_shared<ExpressionScalar>(2.5, plain_metadata({{"s", 3}}, {"a", "b"})));
    constant.save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), std::vector<double>(6, 2.5));
}

TEST(ExpressionSave, RefusesEveryOutputThatIsAnInput) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    const std::string input = make_file(dir.file("sub/in"), plain_metadata({{"s", 2}}, {"a"}), {1, 2});
    const Expression expression{BinaryFile(input)};
    const std::string original = read_file(input + ".cvn");

    // Each link reaches the input under another name: a directory symlink, a symlink to the data
    // file, a hard link to the side file, and a .cvn symlink whose target is the input's .toml, so
    // writing that data file would overwrite the input's side file.
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "linked");
    fs::create_directories(dir.path() / "other");
    fs::create_symlink(input + ".cvn", dir.file("other/data_link.cvn"));
    fs::create_hard_link(input + ".toml", dir.file("other/side_link.toml"));
    fs::create_symlink(input + ".toml", dir.file("other/cross.cvn"));
    const fs::path cwd = fs::current_path();
    // Relative outputs resolve against the working directory, which moves into the temporary
    // directory here and is restored after the loop.
    fs::current_path(dir.path());
    const std::vector<std::string> outputs = {
        input,
        "sub/in",
        "./sub/in",
        dir.file("other/../sub/in"),
        dir.file("linked/in"),
        dir.file("other/data_link"),
        dir.file("other/side_link"),
        dir.file("other/cross"),
    };
    for (const auto& output : outputs) {
        // Every spelling is reported under the input path exactly as the leaf was given it.
        EXPECT_EQ(error_message([&] { expression.save(output); }),
                  "Cannot save: output path collides with input file '" + input + "'")
            << output;
    }
    fs::current_path(cwd);
    EXPECT_EQ(error_message([&] { expression.save(""); }), "Cannot save: output path is empty");
    // Neither the input nor anything its links reach was written through.
    EXPECT_EQ(read_file(input + ".cvn"), original);
    EXPECT_EQ(read_file(dir.file("other/data_link.cvn")), original);
    expect_inputs_closed(expression);
    expression.save(dir.file("other/fine"));
    expect_same_bits(record_values(dir.file("other/fine")), {1, 2});
}

TEST(ExpressionSave, LeavesShareAFileOnlyWhenTheyOpenTheSameFiles) {
    // "L" links to the directory "b" beside b.cvn, while L.cvn and L.toml are files of their own:
    // the base paths resolve alike, the files they name do not.
    TempDir dir;
    const BinaryMetadata metadata = plain_metadata({{"s", 2}}, {"a"});
    const std::string b = make_file(dir.file("b"), metadata, {1, 2});
    const std::string link = make_file(dir.file("L"), metadata, {10, 20});
    fs::create_directory(dir.path() / "b");
    fs::create_directory_symlink(dir.path() / "b", dir.path() / "L");

    (Expression(BinaryFile(link)) - Expression(BinaryFile(b))).save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), {9, 18});
    // Nor is saving to L, or writing L while b is open for writing, a collision with b.
    (Expression(BinaryFile(b)) * 3.0).save(link);
    expect_same_bits(record_values(link), {3, 6});
    // Another spelling of b's files is still b.
    fs::create_directory_symlink(dir.path(), dir.path() / "again");
    (Expression(BinaryFile(b)) + Expression(BinaryFile(dir.file("again/b")))).save(dir.file("sum"));
    expect_same_bits(record_values(dir.file("sum")), {2, 4});
    // With b held open for writing, opening L for writing still succeeds, so write registration
    // also tells files apart rather than base paths.
    BinaryFile writer = BinaryFile::open_file(b, 'w', metadata);
    BinaryFile::open_file(link, 'w', metadata).close();
    writer.close();
}

TEST(ExpressionSave, RefusesAnInputWhoseSideFileChangedSinceTheLeafWasBuilt) {
    TempDir dir;
    const std::string input = make_file(dir.file("in"), plain_metadata({{"s", 2}}, {"a"}), {1, 2});
    const Expression expression{BinaryFile(input)};
    // Same data size, other shape: two labels on one position instead of one label on two.
    make_file(input, plain_metadata({{"s", 1}}, {"a", "b"}), {1, 2});
    EXPECT_EQ(error_message([&] { expression.save(dir.file("out")); }),
              "Cannot save: metadata of input file '" + input + "' changed since the expression was built");
    EXPECT_FALSE(fs::exists(dir.file("out.toml")));
    expect_inputs_closed(expression);
}

TEST(ExpressionSave, ReportsEveryFailureToWriteTheOutput) {
    TempDir dir;
    const Expression expression{BinaryFile(make_file(dir.file("in"), plain_metadata({{"s", 2}}, {"a"}), {1, 2}))};
    // The missing directory makes the side file unwritable, so the error comes from the metadata
    // write.
    EXPECT_EQ(error_message([&] { expression.save(dir.file("missing/out")); }),
              "Failed to write metadata file: " + dir.file("missing/out") + ".toml");
    expect_inputs_closed(expression);

    // Every write to /dev/full fails. A full side file fails the metadata write, while a full data
    // file fails only after it, so the side file is written first.
    fs::create_symlink("/dev/full", dir.file("full_side.toml"));
    EXPECT_EQ(error_message([&] { expression.save(dir.file("full_side")); }),
              "Failed to write metadata file: " + dir.file("full_side") + ".toml");
    fs::create_symlink("/dev/full", dir.file("full.cvn"));
    EXPECT_EQ(error_message([&] { expression.save(dir.file("full")); }),
              "Failed to write data file: " + dir.file("full") + ".cvn");
    expect_inputs_closed(expression);
}

TEST(ExpressionSave, AFailingRecordLeavesTheSideFileTheRunsWrittenBeforeItAndMissingValuesElsewhere) {
    TempDir dir;
    // Runs go along the last dimension, so the runs of s = 1 and 2 are written when s = 3 fails;
    // the output was never filled when created, so the rest is filled on the way out.
    const BinaryMetadata metadata = plain_metadata({{"s", 5}, {"t", 2}}, {"a"});
    const Expression input{BinaryFile(make_file(dir.file("in"), metadata, sequence(10)))};
    // Record 6 in file order is s = 3, t = 2; every other record adds 10 to the input's values 1
    // through 10.
    auto failing = std::make_shared<FunctionNode>(metadata, [](const auto& c) {
        if (c[0] == 3 && c[1] == 2) {
            throw std::runtime_error("record 6 failed");
        }
        return std::vector<double>{10.0};
    });
    const Expression expression = input + Expression(failing);
    EXPECT_EQ(error_message([&] { expression.save(dir.file("out")); }), "record 6 failed");
    expect_inputs_closed(expression);
    EXPECT_EQ(BinaryMetadata::from_toml_file(dir.file("out")), expression.metadata());
    // s = 1 and s = 2 give 1 + 10 through 4 + 10. The s = 3 run holds the failing record and is
    // not written, not even its first value, 15, yet the file still spans all 10 values.
    expect_same_bits(record_values(dir.file("out")), {11, 12, 13, 14, nan, nan, nan, nan, nan, nan});
    EXPECT_EQ(fs::file_size(dir.file("out.cvn")), 10u * 8);
    // The registration was released: the same path can be written again.
    BinaryFile::open_file(dir.file("out"), 'w', expression.metadata()).close();
}

// A node of another kind that reads a file of its own.
class OwnFileNode : public ExpressionNode {
public:
    explicit OwnFileNode(const std::string& path) : metadata_(BinaryMetadata::from_toml_file(path)), file_(path) {}
    const BinaryMetadata& metadata() const override { return metadata_; }
    void compute_row(const std::vector<int64_t>& coordinates, std::vector<double>& row) const override {
        // Reads the record at the first coordinate alone, as the file has only the dimension s.
        row = file_.read({{"s", coordinates.at(0)}}, true);
    }
    void collect_input_files(std::vector<BinaryFile*>& files) const override { files.push_back(&file_); }

private:
    BinaryMetadata metadata_;
    // Mutable because the const methods compute_row and collect_input_files need a non-const file
    // to read from and to hand out.
    mutable BinaryFile file_;
};

TEST(ExpressionSave, OpensAndClosesFilesListedByOtherKindsOfNode) {
    TempDir dir;
    const std::string path = make_file(dir.file("in"), plain_metadata({{"s", 2}}, {"a"}), {1, 2});
    // The same file is read through both kinds of node, so each record is squared: 1 * 1 and 2 *
    // 2.
    const Expression expression = Expression(std::make_shared<OwnFileNode>(path)) * Expression(BinaryFile(path));
    expression.save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), {1, 4});
    expect_inputs_closed(expression);
}

TEST(ExpressionSave, OutputOpenForWritingFailsAfterOpeningTheInputsAndClosesThem) {
    TempDir dir;
    const BinaryMetadata metadata = plain_metadata({{"s", 2}}, {"a"});
    const Expression expression{BinaryFile(make_file(dir.file("in"), metadata, {1, 2}))};
    BinaryFile writer = BinaryFile::open_file(dir.file("out"), 'w', metadata);
    // The output is already open for writing, so save fails when opening it, after it has opened
    // the inputs, which must be closed again.
    EXPECT_EQ(error_message([&] { expression.save(dir.file("out")); }),
              "Cannot open_file: file is already open for writing: " + dir.file("out"));
    expect_inputs_closed(expression);
    writer.close();

    BinaryFile input_writer = BinaryFile::open_file(dir.file("in"), 'w', metadata);
    // An input that is open for writing fails the save as well, and the error is named by the
    // input's path.
    EXPECT_EQ(error_message([&] { expression.save(dir.file("out")); }),
              "Cannot open_file: file is already open for writing: " + dir.file("in"));
}

}  // namespace
}  // namespace corvane::test
