#ifndef CORVANE_SRC_DATABASE_TYPE_VALIDATOR_H
#define CORVANE_SRC_DATABASE_TYPE_VALIDATOR_H

#include <string>
#include <vector>

#include "corvane/result.h"
#include "corvane/schema.h"

namespace corvane {

// Refuses values that do not fit the declared type of the column they are meant for. It decides
// by the kind of the value alone, never by its content, and converts nothing.
class TypeValidator {
public:
    // The schema is not owned; the validator is replaced together with it.
    explicit TypeValidator(const Schema& schema) : schema_(&schema) {}

    // Throws "Cannot <operation>: type mismatch for <subject>: expected <type>, got <kind>", and
    // "Cannot <operation>: <subject> is NaN, which the database cannot store".
    static void validate_value(const std::string& operation, const std::string& subject, DataType expected,
                               const Value& value);
    // The column's type comes from the schema, whose look-up errors pass through.
    void validate_scalar(const std::string& operation, const std::string& table, const std::string& column,
                         const Value& value) const;
    // Stops at the first refused element. The column is looked up even for an empty list.
    void validate_array(const std::string& operation, const std::string& table, const std::string& column,
                        const std::vector<Value>& values) const;

private:
    const Schema* schema_;
};

// "INTEGER", "REAL", "TEXT" or "DATE_TIME"; throws for any other value.
const char* data_type_to_string(DataType type);

}  // namespace corvane

#endif
