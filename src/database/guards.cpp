/*
 * Runs the checks an operation makes before touching data, each refusing with a runtime_error that
 * reads "Cannot <operation>: ...". Both checks first go through loaded_schema, so a missing schema
 * is reported before any table or column lookup.
 */
#include "database/guards.h"

#include <stdexcept>

#include "corvane/schema.h"

namespace corvane {

namespace {

// The shared first step: with no schema loaded, every check refuses here with the same message.
const Schema& loaded_schema(const Database::Impl& impl, const char* operation) {
    if (!impl.schema) {
        throw std::runtime_error(std::string("Cannot ") + operation + ": no schema loaded");
    }
    return *impl.schema;
}

}  // namespace

void require_collection(const Database::Impl& impl, const std::string& collection, const char* operation) {
    if (!loaded_schema(impl, operation).has_table(collection)) {
        throw std::runtime_error(std::string("Cannot ") + operation + ": collection not found: " + collection);
    }
}

void require_column(const Database::Impl& impl, const std::string& table, const std::string& column,
                    const char* operation) {
    // A null definition stands for a missing table, checked before its column so the message names
    // the right failure.
    const TableDefinition* definition = loaded_schema(impl, operation).get_table(table);
    if (definition == nullptr) {
        throw std::runtime_error(std::string("Cannot ") + operation + ": table not found: " + table);
    }
    if (!definition->has_column(column)) {
        throw std::runtime_error(std::string("Cannot ") + operation + ": column '" + column + "' not found in table '" +
                                 table + "'");
    }
}

}  // namespace corvane
