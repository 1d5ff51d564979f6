#ifndef CORVANE_ATTRIBUTE_METADATA_H
#define CORVANE_ATTRIBUTE_METADATA_H

#include "corvane/export.h"

#include <optional>
#include <string>
#include <vector>

#include "corvane/schema.h"

namespace corvane {

// One column of a collection or group table, as the loaded schema describes it.
struct CORVANE_EXPORT ScalarMetadata {
    std::string name;
    DataType data_type = DataType::INTEGER;
    // Also true for an INTEGER primary key, which can never hold NULL although it is not declared so.
    bool not_null = false;
    bool primary_key = false;
    // The DEFAULT clause as the catalogue gives it, quotes included.
    std::optional<std::string> default_value;
    // Filled for the columns of a scalar listing only; group value columns never carry them.
    bool is_foreign_key = false;
    std::optional<std::string> references_collection;
    std::optional<std::string> references_column;
};

// One vector, set or time-series group of a collection and its value columns.
struct CORVANE_EXPORT GroupMetadata {
    std::string group_name;
    // Only time-series groups have one; empty for vector and set groups.
    std::string dimension_column;
    std::vector<ScalarMetadata> value_columns;
};

}  // namespace corvane

#endif
