/*
 * Checks BinaryMetadata::from_element, which builds metadata from an Element of named scalars and
 * arrays instead of from TOML text. Types are checked key by key in a fixed order, and a failure
 * gives a "Cannot from_element" message. Once the types pass, the same value checks as the TOML
 * reader apply, with the same messages. full_element() is the baseline that every refusal case
 * changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "binary_test_support.h"
#include "corvane/binary_metadata.h"
#include "corvane/element.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::text;

// Holds the same entries as the default TOML document of the file tests, plus an extra key the
// builder skips.
Element full_element() {
    Element element;
    element.set("dimensions", {"scenario", "month", "day"})
        .set("dimension_sizes", {int64_t{2}, int64_t{2}, int64_t{31}})
        .set("time_dimensions", {"month", "day"})
        .set("frequencies", {"monthly", "daily"})
        .set("initial_datetime", "2021-01-30T00:00:00")
        .set("unit", "MW")
        .set("labels", {"a", "b"})
        .set("version", "1")
        .set("ignored", int64_t{5});
    return element;
}

TEST(MetadataFromElement, BuildsWhatTheSameDocumentReadsAs) {
    const BinaryMetadata metadata = BinaryMetadata::from_element(full_element());
    // Building from the element must equal writing that metadata to TOML and reading it back, so
    // both entry points derive the same parents and initial values.
    EXPECT_EQ(metadata, BinaryMetadata::from_toml_content(metadata.to_toml()));
    ASSERT_EQ(metadata.dimensions.size(), 3u);
    EXPECT_EQ(metadata.dimensions[2].time_properties->initial_value, 30);
    EXPECT_EQ(metadata.dimensions[2].time_properties->parent_dimension_index, 1);
    EXPECT_EQ(metadata.labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(metadata.unit, "MW");

    // time_dimensions and frequencies may be left out altogether and unit may be empty. The
    // space-separated datetime is normalised as the TOML reader does it.
    Element without_time;
    without_time.set("dimensions", {"scenario"})
        .set("dimension_sizes", {int64_t{2}})
        .set("initial_datetime", "2020-01-01 06:00:00")
        .set("unit", "")
        .set("labels", {"a"})
        .set("version", "1");
    const BinaryMetadata no_time = BinaryMetadata::from_element(without_time);
    EXPECT_EQ(no_time.number_of_time_dimensions(), 0);
    EXPECT_EQ(text(no_time.initial_datetime), "2020-01-01T06:00:00");
}

TEST(MetadataFromElement, RefusalsInKeyOrder) {
    struct Case {
        const char* what;
        std::function<void(Element&)> change;
        std::string message;
    };
    // Cases follow the order keys are checked: dimensions, dimension_sizes, time_dimensions,
    // frequencies, initial_datetime, unit, labels, version. The first case breaks both ends, and
    // only the missing dimensions are reported. Unlike the TOML reader, a size of 2.0 is refused
    // here, and an array where a scalar belongs counts as missing.
    const Case cases[] = {
        {"no dimensions, bad version",
         [](Element& e) {
             e = Element{};
             e.set("version", int64_t{1});
         },
         "Cannot from_element: missing array 'dimensions'"},
        {"dimension names as integers", [](Element& e) { e.set("dimensions", {int64_t{1}}); },
         "Cannot from_element: array 'dimensions' must contain strings"},
        {"no sizes",
         [](Element& e) {
             Element copy;
             copy.set("dimensions", {"a"});
             e = copy;
         },
         "Cannot from_element: missing array 'dimension_sizes'"},
        {"integral float size", [](Element& e) { e.set("dimension_sizes", std::vector<double>{2.0}); },
         "Cannot from_element: array 'dimension_sizes' must contain integers"},
        {"text size", [](Element& e) { e.set("dimension_sizes", {"2"}); },
         "Cannot from_element: array 'dimension_sizes' must contain integers"},
        {"integer time dimension", [](Element& e) { e.set("time_dimensions", {int64_t{1}}); },
         "Cannot from_element: array 'time_dimensions' must contain strings"},
        {"float frequency", [](Element& e) { e.set("frequencies", std::vector<double>{1.0}); },
         "Cannot from_element: array 'frequencies' must contain strings"},
        {"initial datetime as an array",
         [](Element& e) {
             Element copy = full_element();
             // clear() removes every key, so this element holds only the three set here, with
             // initial_datetime given as an array.
             copy.clear();
             copy.set("dimensions", {"a"}).set("dimension_sizes", {int64_t{1}}).set("initial_datetime", {"x"});
             e = copy;
         },
         "Cannot from_element: missing scalar 'initial_datetime'"},
        {"null initial datetime", [](Element& e) { e.set_null("initial_datetime"); },
         "Cannot from_element: scalar 'initial_datetime' must be a string"},
        {"float unit", [](Element& e) { e.set("unit", 1.5); }, "Cannot from_element: scalar 'unit' must be a string"},
        {"labels as a scalar",
         [](Element& e) {
             Element copy;
             copy.set("dimensions", {"a"})
                 .set("dimension_sizes", {int64_t{1}})
                 .set("initial_datetime", "2020-01-01T00:00:00")
                 .set("unit", "")
                 .set("labels", "a");
             e = copy;
         },
         "Cannot from_element: missing array 'labels'"},
        {"integer version", [](Element& e) { e.set("version", int64_t{1}); },
         "Cannot from_element: scalar 'version' must be a string"},
        // Checks beyond types are the reader's.
        {"version 2", [](Element& e) { e.set("version", "2"); }, "Incompatible file version: expected 1, got 2"},
        {"date alone", [](Element& e) { e.set("initial_datetime", "2021-01-30"); },
         "Failed to parse initial_datetime: 2021-01-30"},
        {"short sizes", [](Element& e) { e.set("dimension_sizes", {int64_t{2}}); },
         "Error building metadata from toml: dimension_sizes has 1 entries for 3 dimensions"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh full element. Every refusal, whatever its message, is
        // catchable as std::runtime_error.
        Element element = full_element();
        c.change(element);
        EXPECT_THROW(BinaryMetadata::from_element(element), std::runtime_error) << c.what;
        EXPECT_EQ(error_message([&] { BinaryMetadata::from_element(element); }), c.message) << c.what;
    }
}

}  // namespace
}  // namespace corvane
