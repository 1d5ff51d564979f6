#ifndef CORVANE_SCHEMA_VALIDATOR_H
#define CORVANE_SCHEMA_VALIDATOR_H

#include "corvane/export.h"

#include <string>
#include <vector>

#include "corvane/schema.h"

namespace corvane {

// Decides whether a loaded schema follows the table conventions of a study database. It reads the
// schema only, stops at the first broken rule and throws "Failed to validate schema: <reason>".
class CORVANE_EXPORT SchemaValidator {
public:
    // The schema is not owned: keep it alive and unchanged while the validator is used.
    explicit SchemaValidator(const Schema& schema) : schema_(&schema) {}

    // Every check below, in this order.
    void validate();

    void validate_configuration_exists();
    void validate_collection_names();
    void validate_collection(const std::string& table);
    void validate_vector_table(const std::string& table);
    void validate_set_table(const std::string& table);
    void validate_time_series_files_table(const std::string& table);
    void validate_no_duplicate_attributes();
    void validate_foreign_keys();

    [[noreturn]] void validation_error(const std::string& message);

private:
    const Schema* schema_;
    // The collection tables in name order, as of the last validate().
    std::vector<std::string> collections;
};

}  // namespace corvane

#endif
