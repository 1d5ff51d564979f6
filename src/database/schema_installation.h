#ifndef CORVANE_SRC_DATABASE_SCHEMA_INSTALLATION_H
#define CORVANE_SRC_DATABASE_SCHEMA_INSTALLATION_H

#include <memory>

#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/type_validator.h"

namespace corvane {

// A schema and the type validator that refers to it; they are only ever replaced together.
struct InstalledSchema {
    std::unique_ptr<Schema> schema;
    std::unique_ptr<TypeValidator> type_validator;
};

// Loads the catalogue on the database's connection, validates it and installs it with a new type
// validator. Returns the pair it replaced (empty when none was loaded), so that a caller whose
// transaction then fails can put it back. A failure installs nothing.
InstalledSchema install_schema(Database::Impl& impl);

// Puts back a pair returned by install_schema.
void restore_schema(Database::Impl& impl, InstalledSchema previous);

}  // namespace corvane

#endif
