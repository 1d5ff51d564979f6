/*
 * Tests Element on its own, without a database. Scalars and arrays sit in two separate maps keyed
 * by name and iterated in byte order. Each setter returns the element so calls chain, and the
 * value's C++ type picks the stored alternative. to_string prints a brace-delimited block that
 * leaves out empty sections. Null C strings are refused before anything changes.
 */
#include "corvane/element.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane {
namespace {

// With both maps empty, no section header is printed, only the opening and closing lines.
TEST(ElementTest, NewElementIsEmptyAndRendersAsTwoLines) {
    const Element element;
    EXPECT_FALSE(element.has_scalars());
    EXPECT_FALSE(element.has_arrays());
    EXPECT_EQ(element.to_string(), "Element {\n}");
}

TEST(ElementTest, RendersScalarsAndArraysInNameOrder) {
    Element element;
    // capacity is set after label but printed first, because output follows name order and not
    // insertion order; doubles print with six decimals, as in 1.5 → 1.500000.
    element.set("label", "Plant 1").set("capacity", int64_t{10}).set("costs", std::vector<double>{1.5, 2.0});
    EXPECT_EQ(element.to_string(),
              "Element {\n"
              "  scalars:\n"
              "    capacity: 10\n"
              "    label: \"Plant 1\"\n"
              "  arrays:\n"
              "    costs: [1.500000, 2.000000]\n"
              "}");
}

TEST(ElementTest, SettersStoreTheMatchingAlternative) {
    Element element;
    // The plain int 3 is stored as int64_t, and a C string is stored as std::string. Braced lists
    // of int64_t or of C strings become arrays, just as the matching std::vector overloads do.
    element.set("i", int64_t{-7})
        .set("n", 3)
        .set("d", 2.5)
        .set("s", std::string("text"))
        .set("c", "chars")
        .set_null("z")
        .set("vi", std::vector<int64_t>{1, 2})
        .set("vd", std::vector<double>{0.5})
        .set("vs", std::vector<std::string>{"a", "b"})
        .set("li", {int64_t{4}, int64_t{5}})
        .set("lc", {"x", "y"});

    const auto& scalars = element.scalars();
    EXPECT_EQ(scalars.at("i"), Value{int64_t{-7}});
    EXPECT_EQ(scalars.at("n"), Value{int64_t{3}});
    EXPECT_EQ(scalars.at("d"), Value{2.5});
    EXPECT_EQ(scalars.at("s"), Value{std::string("text")});
    EXPECT_EQ(scalars.at("c"), Value{std::string("chars")});
    EXPECT_EQ(scalars.at("z"), Value{nullptr});

    const auto& arrays = element.arrays();
    EXPECT_EQ(arrays.at("vi"), (std::vector<Value>{int64_t{1}, int64_t{2}}));
    EXPECT_EQ(arrays.at("vd"), (std::vector<Value>{0.5}));
    EXPECT_EQ(arrays.at("vs"), (std::vector<Value>{std::string("a"), std::string("b")}));
    EXPECT_EQ(arrays.at("li"), (std::vector<Value>{int64_t{4}, int64_t{5}}));
    EXPECT_EQ(arrays.at("lc"), (std::vector<Value>{std::string("x"), std::string("y")}));
}

TEST(ElementTest, SettingANameAgainReplacesItsWholeValue) {
    Element element;
    // The second set replaces the integer with a double, so one name's type can change between
    // calls.
    element.set("a", int64_t{1}).set("a", 2.5);
    EXPECT_EQ(element.scalars().at("a"), Value{2.5});
    // set_null replaces the stored double with a null Value, which prints as the bare word null.
    element.set_null("a");
    EXPECT_EQ(element.to_string(), "Element {\n  scalars:\n    a: null\n}");

    element.set("v", {int64_t{1}, int64_t{2}, int64_t{3}}).set("v", {int64_t{7}});
    EXPECT_EQ(element.arrays().at("v"), (std::vector<Value>{int64_t{7}}));
}

TEST(ElementTest, ScalarAndArrayOfOneNameAreIndependent) {
    Element element;
    // The same name can hold a scalar and an array at once; each map counts one entry and both
    // sections print it.
    element.set("a", int64_t{1}).set("a", {int64_t{1}, int64_t{2}});
    EXPECT_EQ(element.scalars().size(), 1u);
    EXPECT_EQ(element.arrays().size(), 1u);
    EXPECT_EQ(element.to_string(), "Element {\n  scalars:\n    a: 1\n  arrays:\n    a: [1, 2]\n}");
}

TEST(ElementTest, EmptyArrayIsStillAnArray) {
    Element element;
    // An empty vector still creates an entry, so has_arrays is true and it prints as [].
    element.set("a", std::vector<double>{});
    EXPECT_TRUE(element.has_arrays());
    EXPECT_FALSE(element.has_scalars());
    EXPECT_EQ(element.to_string(), "Element {\n  arrays:\n    a: []\n}");
}

TEST(ElementTest, NamesAreOrderedByteWise) {
    Element element;
    // Ordering compares bytes, so uppercase sorts before lowercase: 'B' (0x42) comes before 'a'
    // (0x61) and 'b'.
    element.set("b", int64_t{1}).set("B", int64_t{2}).set("a", int64_t{3});
    std::vector<std::string> names;
    for (const auto& [name, value] : element.scalars()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(element.to_string(), "Element {\n  scalars:\n    B: 2\n    a: 3\n    b: 1\n}");
}

TEST(ElementTest, StringsAreRenderedUnescaped) {
    Element element;
    // Embedded quotes and the newline are copied into the output verbatim, so the rendering cannot
    // be reliably parsed back.
    element.set("s", "say \"hi\"\nbye");
    EXPECT_EQ(element.to_string(), "Element {\n  scalars:\n    s: \"say \"hi\"\nbye\"\n}");
}

// Doubles print in the fixed %f style with six decimals: 1e-9 rounds to 0.000000, 0.1234567 rounds
// to 0.123457, and infinity and NaN print as inf and nan.
TEST(ElementTest, NumbersRenderLikeTheCLibrary) {
    const struct {
        Value value;
        std::string text;
    } cases[] = {
        {int64_t{-7}, "-7"},
        {1e-9, "0.000000"},
        {-0.5, "-0.500000"},
        {0.1234567, "0.123457"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) {
        Element element;
        // The held alternative is dispatched on so that set receives the int64_t or the double
        // overload and not a Value.
        if (const auto* integer = std::get_if<int64_t>(&c.value)) {
            element.set("x", *integer);
        } else {
            element.set("x", std::get<double>(c.value));
        }
        EXPECT_EQ(element.to_string(), "Element {\n  scalars:\n    x: " + c.text + "\n}");
    }
}

TEST(ElementTest, ClearEmptiesBothMapsAndAllowsRefilling) {
    Element element;
    element.set("a", int64_t{1}).set("b", {"x"});
    // clear empties both maps together, and the element stays usable for new sets afterwards.
    element.clear();
    EXPECT_FALSE(element.has_scalars());
    EXPECT_FALSE(element.has_arrays());
    element.set("c", 1.0);
    EXPECT_EQ(element.scalars().size(), 1u);
}

TEST(ElementTest, NullCStringIsRefusedAndLeavesTheElementUnchanged) {
    Element element;
    element.set("name", "kept").set("tags", {"a", "b"});
    const std::string before = element.to_string();

    const char* missing = nullptr;
    EXPECT_THROW(element.set("name", missing), std::logic_error);
    EXPECT_THROW(element.set("other", missing), std::logic_error);
    // A null found in the second list entry still rejects the whole call, so the existing "tags"
    // array keeps its old contents.
    EXPECT_THROW(element.set("tags", {"c", missing}), std::logic_error);
    // No entry named "fresh" is created either; the to_string comparison below proves that none of
    // the four calls changed anything.
    EXPECT_THROW(element.set("fresh", {missing}), std::logic_error);
    EXPECT_EQ(element.to_string(), before);
}

}  // namespace
}  // namespace corvane
