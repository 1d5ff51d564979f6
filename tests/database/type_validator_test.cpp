/*
 * Tests TypeValidator, data_type_to_string and the require_collection and require_column guards.
 * Value-level cases call the static validate_value directly. Schema-level cases use a schema built
 * from SQL, so declared column types decide the check. The guards read the schema held by
 * DatabaseImpl and refuse when none is loaded. Mismatch errors start with "Cannot <operation>:",
 * while unknown tables and columns in the validator throw plain messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/database.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/type_validator.h"
#include "schema_fixtures.h"
#include "test_support.h"

namespace corvane {
namespace {

using test::error_message;
using test::quiet_options;
using test::schema_from_sql;

// Null passes for every type, and an integer passes as INTEGER or REAL. A real passes only as
// REAL. Text passes as INTEGER, TEXT and DATE_TIME but not as REAL, even "1.5"; DATE_TIME text is
// not parsed, so "not a date" passes.
TEST(TypeValidator, AcceptanceByKindOfValue) {
    struct Case {
        Value value;
        DataType expected;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {nullptr, DataType::INTEGER, nullptr},
        {nullptr, DataType::REAL, nullptr},
        {nullptr, DataType::TEXT, nullptr},
        {nullptr, DataType::DATE_TIME, nullptr},
        {int64_t{3}, DataType::INTEGER, nullptr},
        {int64_t{3}, DataType::REAL, nullptr},
        {int64_t{3}, DataType::TEXT, "expected TEXT, got INTEGER"},
        {int64_t{3}, DataType::DATE_TIME, "expected DATE_TIME, got INTEGER"},
        {2.5, DataType::INTEGER, "expected INTEGER, got REAL"},
        {2.5, DataType::REAL, nullptr},
        {2.5, DataType::TEXT, "expected TEXT, got REAL"},
        {2.5, DataType::DATE_TIME, "expected DATE_TIME, got REAL"},
        {std::string("abc"), DataType::INTEGER, nullptr},
        {std::string("1.5"), DataType::REAL, "expected REAL, got TEXT"},
        {std::string("abc"), DataType::TEXT, nullptr},
        {std::string("not a date"), DataType::DATE_TIME, nullptr},
    };
    for (const auto& c : cases) {
        // index() is the variant alternative held, used only to tell rows apart in the trace.
        SCOPED_TRACE(std::string(data_type_to_string(c.expected)) + " " + std::to_string(c.value.index()));
        const auto check = [&] { TypeValidator::validate_value("create_element", "column 'x'", c.expected, c.value); };
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(check());
        } else {
            EXPECT_EQ(error_message(check),
                      std::string("Cannot create_element: type mismatch for column 'x': ") + c.refusal);
        }
    }
}

class TypeValidatorOnSchema : public ::testing::Test {
protected:
    Schema schema = schema_from_sql(
        "CREATE TABLE Plant (id INTEGER PRIMARY KEY, count INTEGER, label TEXT);"
        "CREATE TABLE Plant_vector_values (id INTEGER, vector_index INTEGER, \"values\" REAL);");
    // Declared after schema, so it is initialised from the already built schema.
    TypeValidator validator{schema};
};

// The expected type comes from the column's declaration. An unknown column or table throws a
// message without the "Cannot" prefix.
TEST_F(TypeValidatorOnSchema, Scalars) {
    validator.validate_scalar("create_element", "Plant", "count", int64_t{1});
    EXPECT_EQ(error_message([&] { validator.validate_scalar("create_element", "Plant", "count", 2.5); }),
              "Cannot create_element: type mismatch for column 'count': expected INTEGER, got REAL");
    EXPECT_EQ(error_message([&] { validator.validate_scalar("update_element", "Plant", "weight", nullptr); }),
              "Column 'weight' not found in table 'Plant'");
    EXPECT_EQ(error_message([&] { validator.validate_scalar("update_element", "Tree", "count", nullptr); }),
              "Table not found in schema: Tree");
}

// The error names the zero-based index of the first bad element, here "x" at index 2. Null
// elements and integers are accepted in a REAL array, and an empty array passes.
TEST_F(TypeValidatorOnSchema, Arrays) {
    EXPECT_EQ(error_message([&] {
                  validator.validate_array("update_element", "Plant_vector_values", "values",
                                           {1.0, 2.0, std::string("x"), int64_t{4}, std::string("y")});
              }),
              "Cannot update_element: type mismatch for array 'values' index 2: expected REAL, got TEXT");
    validator.validate_array("update_element", "Plant_vector_values", "values", {});
    validator.validate_array("update_element", "Plant_vector_values", "values", {1.0, int64_t{2}, nullptr});
    // The column is looked up even when there is nothing to check.
    EXPECT_EQ(error_message([&] { validator.validate_array("create_element", "Plant_vector_values", "other", {}); }),
              "Column 'other' not found in table 'Plant_vector_values'");
}

// Out-of-range enum values throw with their integer value shown, negative ones included.
TEST(TypeValidator, DataTypeTexts) {
    EXPECT_STREQ(data_type_to_string(DataType::INTEGER), "INTEGER");
    EXPECT_STREQ(data_type_to_string(DataType::REAL), "REAL");
    EXPECT_STREQ(data_type_to_string(DataType::TEXT), "TEXT");
    EXPECT_STREQ(data_type_to_string(DataType::DATE_TIME), "DATE_TIME");
    EXPECT_EQ(error_message([] { data_type_to_string(static_cast<DataType>(4)); }),
              "Cannot data_type_to_string: unknown data type 4");
    EXPECT_EQ(error_message([] { data_type_to_string(static_cast<DataType>(-1)); }),
              "Cannot data_type_to_string: unknown data type -1");
}

class Guards : public ::testing::Test {
protected:
    Database db{":memory:", quiet_options()};

    // Until load runs, impl().schema holds nothing and the guards refuse. load rebuilds the schema
    // from whatever the SQL created.
    void load(const std::string& sql) {
        db.execute_raw(sql);
        db.impl().schema = std::make_unique<Schema>(Schema::from_database(db.impl().db));
    }
};

TEST_F(Guards, RefuseWithoutSchema) {
    EXPECT_EQ(error_message([&] { require_collection(db.impl(), "Anything", "read_scalar_integers"); }),
              "Cannot read_scalar_integers: no schema loaded");
    EXPECT_EQ(error_message([&] { require_column(db.impl(), "Plant", "x", "read_scalar_floats"); }),
              "Cannot read_scalar_floats: no schema loaded");
}

// require_collection accepts any table of the schema, compared case-sensitively. require_column
// tells a missing table apart from a missing column, and column names are case-sensitive too
// ("Label").
TEST_F(Guards, CollectionAndColumnChecks) {
    load("CREATE TABLE Plant (id INTEGER PRIMARY KEY, label TEXT);"
         "CREATE TABLE Plant_vector_costs (id INTEGER, vector_index INTEGER, cost REAL);");
    require_collection(db.impl(), "Plant", "read_scalar_integers");
    // Any table of the schema passes, group tables included.
    require_collection(db.impl(), "Plant_vector_costs", "read_scalar_integers");
    EXPECT_EQ(error_message([&] { require_collection(db.impl(), "plant", "create_element"); }),
              "Cannot create_element: collection not found: plant");

    require_column(db.impl(), "Plant_vector_costs", "cost", "read_vector_floats");
    EXPECT_EQ(error_message([&] { require_column(db.impl(), "Plant", "weight", "read_scalar_floats"); }),
              "Cannot read_scalar_floats: column 'weight' not found in table 'Plant'");
    EXPECT_EQ(error_message([&] { require_column(db.impl(), "Tree", "weight", "read_scalar_floats"); }),
              "Cannot read_scalar_floats: table not found: Tree");
    EXPECT_EQ(error_message([&] { require_column(db.impl(), "Plant", "Label", "read_scalar_strings"); }),
              "Cannot read_scalar_strings: column 'Label' not found in table 'Plant'");
}

}  // namespace
}  // namespace corvane
