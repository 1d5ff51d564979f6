#ifndef CORVANE_SRC_ELEMENTS_LOADED_SCHEMA_H
#define CORVANE_SRC_ELEMENTS_LOADED_SCHEMA_H

#include <stdexcept>
#include <string>

#include "corvane/schema.h"
#include "database/database_impl.h"

namespace corvane {

// The loaded schema, for the operations that need one but name no table to check.
inline const Schema& loaded_schema(const Database::Impl& impl, const char* operation) {
    if (!impl.schema) {
        throw std::runtime_error(std::string("Cannot ") + operation + ": no schema loaded");
    }
    return *impl.schema;
}

}  // namespace corvane

#endif
