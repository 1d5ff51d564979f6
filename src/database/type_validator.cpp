/*
 * Checks the kind of a value's variant against a column's declared DataType and throws on a
 * mismatch, looking at the content only to reject NaN. validate_scalar and validate_array look up
 * the type in the schema. They pass validate_value a subject naming the column or the array index,
 * and validate_value builds the error text with data_type_to_string.
 */
#include "database/type_validator.h"

#include <cmath>
#include <stdexcept>

namespace corvane {

const char* data_type_to_string(DataType type) {
    switch (type) {
        case DataType::INTEGER:
            return "INTEGER";
        case DataType::REAL:
            return "REAL";
        case DataType::TEXT:
            return "TEXT";
        case DataType::DATE_TIME:
            return "DATE_TIME";
    }
    // Reached only for a value outside the four enumerators, since every case returns.
    throw std::runtime_error("Cannot data_type_to_string: unknown data type " +
                             std::to_string(static_cast<int32_t>(type)));
}

void TypeValidator::validate_value(const std::string& operation, const std::string& subject, DataType expected,
                                   const Value& value) {
    // Null fits every column; an integer also fits REAL, and text fits INTEGER and DATE_TIME
    // whatever it says, since the engine keeps such values as given.
    const char* got = nullptr;
    if (std::holds_alternative<int64_t>(value)) {
        if (expected == DataType::TEXT || expected == DataType::DATE_TIME) {
            got = "INTEGER";
        }
    } else if (const auto* real = std::get_if<double>(&value)) {
        if (expected != DataType::REAL) {
            got = "REAL";
        } else if (std::isnan(*real)) {
            // The engine would store it as null, and a vector read would then close the gap.
            throw std::runtime_error("Cannot " + operation + ": " + subject +
                                     " is NaN, which the database cannot store");
        }
    } else if (std::holds_alternative<std::string>(value)) {
        if (expected == DataType::REAL) {
            got = "TEXT";
        }
    }
    // Any other alternative of the variant passes every branch untouched and is accepted.
    if (got != nullptr) {
        throw std::runtime_error("Cannot " + operation + ": type mismatch for " + subject + ": expected " +
                                 data_type_to_string(expected) + ", got " + got);
    }
}

void TypeValidator::validate_scalar(const std::string& operation, const std::string& table, const std::string& column,
                                    const Value& value) const {
    const DataType type = schema_->get_data_type(table, column);
    validate_value(operation, "column '" + column + "'", type, value);
}

void TypeValidator::validate_array(const std::string& operation, const std::string& table, const std::string& column,
                                   const std::vector<Value>& values) const {
    const DataType type = schema_->get_data_type(table, column);
    for (size_t i = 0; i < values.size(); ++i) {
        // The third element, for example, is named "array 'x' index 2".
        validate_value(operation, "array '" + column + "' index " + std::to_string(i), type, values[i]);
    }
}

}  // namespace corvane
