#ifndef CORVANE_SRC_DATABASE_GUARDS_H
#define CORVANE_SRC_DATABASE_GUARDS_H

#include <string>

#include "database/database_impl.h"

namespace corvane {

// The checks an element, metadata or report operation runs before it reads or writes anything.
// `operation` is the public operation's bare name, so every refusal reads "Cannot <operation>: ...".

// Refuses when no schema is loaded or the schema holds no table of that exact name (any table
// passes, not only a collection).
void require_collection(const Database::Impl& impl, const std::string& collection, const char* operation);

// Refuses when no schema is loaded, the table is missing, or the table lacks the column.
void require_column(const Database::Impl& impl, const std::string& table, const std::string& column,
                    const char* operation);

}  // namespace corvane

#endif
