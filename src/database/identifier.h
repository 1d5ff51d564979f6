#ifndef CORVANE_SRC_DATABASE_IDENTIFIER_H
#define CORVANE_SRC_DATABASE_IDENTIFIER_H

#include <string>
#include <string_view>

#include "corvane/schema.h"

namespace corvane {

// Not empty, and only ASCII letters, digits and '_'. A name checked by this rule is still quoted
// when it enters SQL text: a word like Order or Group is a valid name but a keyword to the engine.
bool is_valid_identifier(const std::string& name);

// A byte with ASCII letters in lower case, every other byte as it is: the engine's own folding,
// whatever the process's locale (a Latin-1 locale's tolower would fold bytes from 0x80 too).
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name with its ASCII letters in lower case, every other byte as it is.
std::string ascii_lower_case(const std::string& name);

// Texts equal but for the case of ASCII letters: the one comparison without case of the library,
// for names and labels alike.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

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
