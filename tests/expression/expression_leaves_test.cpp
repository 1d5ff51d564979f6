/*
 * Tests the leaf nodes. A file leaf is built from a BinaryFile path: it reads the side metadata
 * file at once, but reads the data file only while that file is open. A scalar leaf needs no input
 * files at all. Rows are read with compute_row at one-based coordinates into a vector the caller
 * owns.
 */
#include <cmath>
#include <limits>

#include "expression_test_support.h"

namespace corvane::test {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ExpressionLeaves, FileLeafNeedsTheSideFileButNotTheDataFile) {
    TempDir dir;
    EXPECT_EQ(error_message([&] { Expression(BinaryFile(dir.file("none"))); }),
              "Metadata file not found: " + dir.file("none") + ".toml");

    // Only the .toml side file exists here. Construction succeeds, and the missing data file only
    // matters when save needs it.
    write_file(dir.file("meta_only.toml"), plain_metadata({{"stage", 2}}, {"a"}).to_toml());
    const Expression expression{BinaryFile(dir.file("meta_only"))};
    EXPECT_EQ(expression.metadata().dimensions.at(0).name, "stage");
    EXPECT_EQ(error_message([&] { expression.save(dir.file("out")); }), "File not found: " + dir.file("meta_only"));
}

TEST(ExpressionLeaves, HandlesShareTheirLeafAndEachConstructionMakesItsOwn) {
    TempDir dir;
    const BinaryFile file(make_file(dir.file("a"), plain_metadata({{"stage", 2}}, {"a"}), {1, 2}));
    const Expression first(file);
    const Expression second(file);
    const Expression copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
    // Each construction gives its own leaf holding its own BinaryFile, so two constructions from
    // one file give two roots and two file objects, neither of them the caller's. Copying an
    // Expression shares the root.
    EXPECT_NE(first.root, second.root);
    EXPECT_EQ(first.root, copy.root);

    std::vector<BinaryFile*> files;
    first.root->collect_input_files(files);
    second.root->collect_input_files(files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0], files[1]);
    EXPECT_NE(files[0], &file);
    EXPECT_EQ(files[0]->get_file_path(), dir.file("a"));
}

TEST(ExpressionLeaves, ScalarFillsOneCopyPerLabelWhateverTheCoordinates) {
    const ExpressionScalar scalar(-0.0, plain_metadata({{"stage", 4}}, {"a", "b", "c"}));
    std::vector<double> row(7, 1.0);
    // Coordinate 99 lies beyond stage's size of 4 and is not checked. The row of seven entries is
    // cut to one entry per label, each keeping the sign of -0.0.
    scalar.compute_row({99}, row);
    expect_same_bits(row, {-0.0, -0.0, -0.0});
    std::vector<BinaryFile*> files;
    scalar.collect_input_files(files);
    EXPECT_TRUE(files.empty());
}

TEST(ExpressionLeaves, FileLeafReadsRecordsOutsideASaveOnlyWhileItsFileIsOpen) {
    TempDir dir;
    const std::string path = make_file(dir.file("a"), plain_metadata({{"stage", 2}}, {"a", "b"}), {1, nan, -0.0, 4});
    const ExpressionFile leaf(path);
    std::vector<double> row;
    EXPECT_EQ(error_message([&] { leaf.compute_row({1}, row); }), "File is not open: " + path);

    std::vector<BinaryFile*> files;
    leaf.collect_input_files(files);
    // The file is opened through the leaf's own BinaryFile, found by collect_input_files, and only
    // then can compute_row read. Values come back one per label with NaN and -0.0 intact.
    files.at(0)->open('r');
    leaf.compute_row({2}, row);
    expect_same_bits(row, {-0.0, 4});
    leaf.compute_row({1}, row);
    expect_same_bits(row, {1, nan});
    EXPECT_EQ(error_message([&] { leaf.compute_row({3}, row); }), "Dimension 'stage' value 3 is out of bounds [1, 2]");
    EXPECT_EQ(error_message([&] { leaf.compute_row({1, 1}, row); }), "Expected 1 dimensions, got 2");
    files[0]->close();
}

}  // namespace
}  // namespace corvane::test
