#ifndef CORVANE_SRC_DATABASE_IDENTIFIER_H
#define CORVANE_SRC_DATABASE_IDENTIFIER_H

#include <string>

#include "corvane/schema.h"

namespace corvane {

// Not empty, and only ASCII letters, digits and '_'. A name checked by this rule is still quoted
// when it enters SQL text: a word like Order or Group is a valid name but a keyword to the engine.
bool is_valid_identifier(const std::string& name);

// The name with its ASCII letters in lower case, every other byte as it is: the engine's own
// folding of names, whatever the process's locale.
std::string ascii_lower_case(const std::string& name);

// Names as the engine compares them: ASCII letters without regard to case. The catalogue hands
// out names with their quotes already removed.
bool same_identifier(const std::string& a, const std::string& b);

// The declared table or column that a name written in SQL denotes (a foreign key's target
// `REFERENCES fuel(ID)` reaches the table Fuel and its column id), or null. The engine allows no
// two names of one kind that differ only in letter case, so there is at most one.
const TableDefinition* find_declared_table(const Schema& schema, const std::string& name);
const ColumnDefinition* find_declared_column(const TableDefinition& table, const std::string& name);

// A foreign key's parent table and the column its values are matched against (the parent's `id`
// when the key names none), as declared; either is null when the schema has no such thing.
struct ForeignKeyTarget {
    const TableDefinition* table = nullptr;
    const ColumnDefinition* column = nullptr;
};
ForeignKeyTarget find_foreign_key_target(const Schema& schema, const ForeignKeyDefinition& key);

}  // namespace corvane

#endif
