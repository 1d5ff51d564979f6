#ifndef CORVANE_SRC_DATABASE_SCRIPT_H
#define CORVANE_SRC_DATABASE_SCRIPT_H

#include <cstddef>
#include <optional>
#include <string>

#include "database/database_impl.h"

namespace corvane {

// Runs a schema or migration script inside the transaction its caller began, as execute_raw
// does ("Failed to execute SQL: " and the engine's message on failure), but refuses any statement
// that would begin or end a transaction: the caller's transaction must stay the one that commits
// or rolls back the whole script.
void run_script(Database::Impl& impl, const std::string& script);

// The offset, counted from 0, of the first zero byte of a script. The engine reads a script only
// up to it, so the statements after it would be skipped without a word; callers refuse such a
// script before anything of it runs.
std::optional<size_t> zero_byte_offset(const std::string& script);

}  // namespace corvane

#endif
