#ifndef CORVANE_SRC_DATABASE_SCRIPT_H
#define CORVANE_SRC_DATABASE_SCRIPT_H

#include <string>

#include "database/database_impl.h"

namespace corvane {

// Runs a schema or migration script inside the transaction its caller began, as execute_raw
// does ("Failed to execute SQL: " and the engine's message on failure), but refuses any statement
// that would begin or end a transaction: the caller's transaction must stay the one that commits
// or rolls back the whole script.
void run_script(Database::Impl& impl, const std::string& script);

}  // namespace corvane

#endif
