/*
 * Tests select_agents and rename_agents on an expression over a file. Selections keep the order
 * asked for, renames apply all pairs at once and keep values in place, and each refusal names the
 * label at fault and leaves the operand as built. Also checks first_duplicate_label against a
 * pairwise scan, and where the label check falls in validate_metadata.
 */
#include <functional>
#include <limits>

#include "corvane/expression_aggregation.h"
#include "expression/label_checks.h"
#include "expression_test_support.h"

namespace corvane::test {
namespace {

using Renames = std::vector<std::pair<std::string, std::string>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class LabelNodes : public testing::Test {
protected:
    TempDir dir;
    const BinaryMetadata metadata = plain_metadata({{"s", 2}}, {"a", "b", "c"});
    // Record s = 1 holds a, b, c = 1, 2, NaN and s = 2 holds 4, -0.0, 6, so a mixed-up label or a
    // zero's lost sign shows under expect_same_bits.
    const Expression operand{BinaryFile(make_file(dir.file("in"), metadata, {1, 2, nan, 4, -0.0, 6}))};

    // Each call overwrites the same output base before reading it back.
    std::vector<double> saved(const Expression& expression) {
        expression.save(dir.file("out"));
        return record_values(dir.file("out"));
    }
};

TEST_F(LabelNodes, SelectionKeepsTheListedLabelsInTheListedOrder) {
    const struct {
        std::vector<std::string> labels;
        std::vector<double> expected;
    } cases[] = {
        {{"c", "a"}, {nan, 1, 6, 4}},
        {{"c", "b", "a"}, {nan, 2, 1, 6, -0.0, 4}},
        {{"b"}, {2, -0.0}},
    };
    for (const auto& c : cases) {
        const Expression selected = operand.select_agents(c.labels);
        EXPECT_EQ(selected.metadata().labels, c.labels);
        EXPECT_EQ(selected.metadata().dimensions, metadata.dimensions);
        expect_same_bits(saved(selected), c.expected);
    }
}

TEST_F(LabelNodes, RenamingChangesNamesInPlaceAndKeepsValues) {
    const struct {
        Renames renames;
        std::vector<std::string> labels;
    } cases[] = {
        {{{"a", "x"}}, {"x", "b", "c"}},
        {{{"a", "b"}, {"b", "a"}}, {"b", "a", "c"}},
        {{{"c", "c"}}, {"a", "b", "c"}},
        {{}, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        const Expression renamed = operand.rename_agents(c.renames);
        EXPECT_EQ(renamed.metadata().labels, c.labels);
        expect_same_bits(saved(renamed), {1, 2, nan, 4, -0.0, 6});
    }
}

TEST_F(LabelNodes, RefusalsNameTheOffendingLabel) {
    // The first missing label in list order is named, here x. The repeated key a is reported
    // although the missing z comes before its second use, so keys are checked for repeats first.
    // Renaming onto a label that keeps its name counts as a duplicate label.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { operand.select_agents({"a", "x", "y"}); }, "Cannot select_agents: label not found: 'x'"},
        {[&] { operand.select_agents({"A"}); }, "Cannot select_agents: label not found: 'A'"},
        {[&] { operand.select_agents({}); }, "Number of labels must be positive, got 0"},
        {[&] { operand.select_agents({"b", "a", "b"}); }, "Label names must be unique, duplicate: 'b'"},
        {[&] { operand.rename_agents({{"a", "x"}, {"z", "q"}, {"a", "y"}}); },
         "Cannot rename_agents: duplicate key 'a'"},
        {[&] { operand.rename_agents({{"a", "x"}, {"z", "q"}}); }, "Cannot rename_agents: label not found: 'z'"},
        {[&] { operand.rename_agents({{"a", "b"}}); }, "Label names must be unique, duplicate: 'b'"},
        {[&] { operand.rename_agents({{"a", "x"}, {"b", "x"}}); }, "Label names must be unique, duplicate: 'x'"},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(error_message(call), message);
    }
    EXPECT_EQ(operand.metadata(), metadata);
}

// Label checks hash instead of comparing pairs, and still name what the pairwise scan names.
TEST(LabelChecks, ReportTheFirstDuplicateOfThePairwiseScan) {
    const struct {
        std::vector<std::string> labels;
        const char* duplicate;  // empty: none
    } cases[] = {
        {{"a", "b", "b", "a"}, "a"},
        {{"x", "y", "z", "y"}, "y"},
        {{"", "q", ""}, ""},
        {{"p", "q"}, nullptr},
        {{}, nullptr},
    };
    // In a, b, b, a the answer is a, not b: the scan takes the earliest label with a later copy,
    // however near together the copies of another label sit. The empty string counts as a label.
    for (const auto& c : cases) {
        const std::string* found = first_duplicate_label(c.labels);
        if (c.duplicate == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, c.duplicate);
        }
    }
    // The checks before the labels' still come first.
    BinaryMetadata metadata = plain_metadata({{"d", 1}, {"d", 2}}, {"a", "a"});
    EXPECT_EQ(error_message([&] { validate_metadata(metadata); }), "Dimension names must be unique, duplicate: 'd'");
    metadata.dimensions[1].name = "e";
    EXPECT_EQ(error_message([&] { validate_metadata(metadata); }), "Label names must be unique, duplicate: 'a'");
    metadata.labels = {"a", "b"};
    metadata.version = "2";
    EXPECT_EQ(error_message([&] { validate_metadata(metadata); }), "Incompatible file version: expected 1, got 2");
}

TEST(LabelChecks, ManyLabelsAreSelectedInReverseAndRenamed) {
    TempDir dir;
    std::vector<std::string> labels;
    // Two thousand labels on one record: the reversed selection reverses the values, and each
    // label gains a prime.
    for (int i = 0; i < 2000; ++i) {
        labels.push_back("agent" + std::to_string(i));
    }
    std::vector<double> values = sequence(labels.size());
    const Expression operand{BinaryFile(make_file(dir.file("in"), plain_metadata({{"s", 1}}, labels), values))};
    const std::vector<std::string> reversed(labels.rbegin(), labels.rend());
    const Expression selected = operand.select_agents(reversed);
    Renames renames;
    for (const auto& label : labels) {
        renames.emplace_back(label, label + "'");
    }
    const Expression renamed = selected.rename_agents(renames);
    EXPECT_EQ(renamed.metadata().labels.front(), "agent1999'");
    renamed.save(dir.file("out"));
    expect_same_bits(record_values(dir.file("out")), std::vector<double>(values.rbegin(), values.rend()));
}

}  // namespace
}  // namespace corvane::test
