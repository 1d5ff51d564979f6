#include "corvane/schema.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "database/identifier.h"
#include "database/statement.h"

namespace corvane {

bool is_valid_identifier(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '_') {
            return false;
        }
    }
    return true;
}

std::string ascii_lower_case(const std::string& name) {
    std::string lowered = name;
    for (char& c : lowered) {
        c = ascii_lower(c);
    }
    return lowered;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool same_identifier(const std::string& a, const std::string& b) {
    return equal_ignoring_ascii_case(a, b);
}

const TableDefinition* find_declared_table(const Schema& schema, const std::string& name) {
    if (const TableDefinition* exact = schema.get_table(name)) {
        return exact;
    }
    for (const auto& [declared, table] : schema.tables) {
        if (same_identifier(declared, name)) {
            return &table;
        }
    }
    return nullptr;
}

const ColumnDefinition* find_declared_column(const TableDefinition& table, const std::string& name) {
    if (const ColumnDefinition* exact = table.get_column(name)) {
        return exact;
    }
    for (const auto& [declared, column] : table.columns) {
        if (same_identifier(declared, name)) {
            return &column;
        }
    }
    return nullptr;
}

ForeignKeyTarget find_foreign_key_target(const Schema& schema, const ForeignKeyDefinition& key) {
    ForeignKeyTarget target;
    target.table = find_declared_table(schema, key.to_table);
    if (target.table != nullptr) {
        target.column = find_declared_column(*target.table, key.to_column.empty() ? "id" : key.to_column);
    }
    return target;
}

namespace {

// Null when the engine refuses the text; the caller decides whether that is an error.
std::unique_ptr<Statement> try_prepare(sqlite3* db, const std::string& sql) {
    try {
        return std::make_unique<Statement>(db, sql);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

// Steps once. A failed step throws: a catalogue list cut short would be validated and installed
// as if it were the whole truth.
bool next_row(sqlite3* db, Statement& statement, const std::string& what) {
    const int rc = sqlite3_step(statement.handle());
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw std::runtime_error("Failed to " + what + ": " + engine_message(db));
}

std::optional<std::string> text_cell(const Statement& statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), column));
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

// Refuses a name outside the identifier rule, then prepares "PRAGMA <pragma>("<table>")"; null
// when the engine refuses the statement.
std::unique_ptr<Statement> prepare_table_pragma(sqlite3* db, const std::string& pragma, const std::string& table,
                                                const std::string& subject) {
    if (!is_valid_identifier(table)) {
        throw std::runtime_error("Cannot query " + subject + ": invalid table name: " + table);
    }
    return try_prepare(db, "PRAGMA " + pragma + "(" + quote_identifier(table) + ")");
}

bool flag_cell(const Statement& statement, int column) {
    return sqlite3_column_int(statement.handle(), column) != 0;
}

bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

DataType data_type_from_declaration(const std::string& declared) {
    if (declared == "INTEGER") {
        return DataType::INTEGER;
    }
    if (declared == "REAL") {
        return DataType::REAL;
    }
    if (declared == "TEXT") {
        return DataType::TEXT;
    }
    if (declared == "DATE_TIME") {
        return DataType::DATE_TIME;
    }
    throw std::runtime_error("Unknown data type: " + declared);
}

// The engine's refusal of `sql` when it compiles it, or the empty text when it accepts it. The
// statement is never run.
std::string compile_refusal(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    std::string refusal = rc == SQLITE_OK ? std::string() : engine_message(db);
    sqlite3_finalize(statement);
    return refusal;
}

// Marks the keys whose parent key the engine cannot find: neither the parent's primary key nor a
// UNIQUE index over exactly the referenced columns in their own collations. The engine looks for
// it when it compiles a write and then refuses every write to the table (and to the parent), so
// its own verdict is taken, from statements compiled and never run. The table-wide check names
// the parent; a write of one column compiles only the keys that hold that column, which tells
// the keys apart.
void mark_missing_parent_keys(sqlite3* db, const std::string& table, std::vector<ForeignKeyDefinition>& keys) {
    if (keys.empty()) {
        return;
    }
    // The engine's message quotes the names as the identifier helper does.
    const std::string mismatch = "foreign key mismatch - " + quote_identifier(table) + " referencing ";
    const std::string verdict = compile_refusal(db, "PRAGMA main.foreign_key_check(" + quote_identifier(table) + ")");
    if (!begins_with(verdict, mismatch)) {
        return;
    }
    bool pinned = false;
    for (auto& key : keys) {
        const std::string column = quote_identifier(key.from_column);
        const std::string refusal =
            compile_refusal(db, "UPDATE main." + quote_identifier(table) + " SET " + column + " = " + column);
        if (refusal == mismatch + quote_identifier(key.to_table)) {
            key.parent_key_found = false;
            pinned = true;
        }
    }
    // With enforcement off a write compiles no key at all: every key to the named parent is held
    // responsible.
    if (!pinned) {
        for (auto& key : keys) {
            if (verdict == mismatch + quote_identifier(key.to_table)) {
                key.parent_key_found = false;
            }
        }
    }
}

std::vector<std::string> query_index_columns(sqlite3* db, const std::string& index) {
    std::vector<std::string> columns;
    auto statement = try_prepare(db, "PRAGMA index_info(" + quote_identifier(index) + ")");
    if (!statement) {
        return columns;
    }
    while (next_row(db, *statement, "query columns of index '" + index + "'")) {
        if (auto name = text_cell(*statement, 2)) {
            columns.push_back(std::move(*name));
        }
    }
    return columns;
}

}  // namespace

Schema Schema::from_database(sqlite3* db) {
    Schema schema;
    schema.load_from_database(db);
    return schema;
}

void Schema::load_from_database(sqlite3* db) {
    std::vector<std::string> names;
    {
        // The engine reserves the names that begin with "sqlite_", in any letter case; LIKE ignores
        // the case too, and the '_' is escaped so that it stands for itself (SQLiteRun is a user's).
        auto statement = try_prepare(
            db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
        if (!statement) {
            throw std::runtime_error("Failed to query table names");
        }
        while (next_row(db, *statement, "query table names")) {
            if (auto name = text_cell(*statement, 0)) {
                names.push_back(std::move(*name));
            }
        }
    }

    for (const auto& name : names) {
        TableDefinition table;
        table.name = name;
        for (auto& column : query_columns(db, name)) {
            table.column_order.push_back(column.name);
            const std::string key = column.name;
            table.columns.insert_or_assign(key, std::move(column));
        }
        table.foreign_keys = query_foreign_keys(db, name);
        table.indexes = query_indexes(db, name);
        tables.insert_or_assign(name, std::move(table));
    }
}

std::vector<ColumnDefinition> Schema::query_columns(sqlite3* db, const std::string& table) {
    auto statement = prepare_table_pragma(db, "table_info", table, "columns");
    if (!statement) {
        throw std::runtime_error("Failed to query columns for table: " + table);
    }
    std::vector<ColumnDefinition> columns;
    while (next_row(db, *statement, "query columns for table '" + table + "'")) {
        ColumnDefinition column;
        column.name = text_cell(*statement, 1).value_or("");
        column.type = data_type_from_declaration(text_cell(*statement, 2).value_or(""));
        column.not_null = flag_cell(*statement, 3);
        column.primary_key = flag_cell(*statement, 5);
        column.default_value = text_cell(*statement, 4);
        if (column.type == DataType::TEXT && begins_with(column.name, "date_")) {
            column.type = DataType::DATE_TIME;
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

std::vector<ForeignKeyDefinition> Schema::query_foreign_keys(sqlite3* db, const std::string& table) {
    auto statement = prepare_table_pragma(db, "foreign_key_list", table, "foreign keys");
    if (!statement) {
        throw std::runtime_error("Failed to query foreign keys for table: " + table);
    }
    std::vector<ForeignKeyDefinition> foreign_keys;
    while (next_row(db, *statement, "query foreign keys for table '" + table + "'")) {
        ForeignKeyDefinition key;
        key.from_column = text_cell(*statement, 3).value_or("");
        key.to_table = text_cell(*statement, 2).value_or("");
        key.to_column = text_cell(*statement, 4).value_or("");
        key.on_update = text_cell(*statement, 5).value_or("");
        key.on_delete = text_cell(*statement, 6).value_or("");
        foreign_keys.push_back(std::move(key));
    }
    mark_missing_parent_keys(db, table, foreign_keys);
    return foreign_keys;
}

std::vector<IndexDefinition> Schema::query_indexes(sqlite3* db, const std::string& table) {
    std::vector<IndexDefinition> indexes;
    auto statement = prepare_table_pragma(db, "index_list", table, "indexes");
    if (!statement) {
        return indexes;
    }
    while (next_row(db, *statement, "query indexes for table '" + table + "'")) {
        IndexDefinition index;
        index.name = text_cell(*statement, 1).value_or("");
        if (!is_valid_identifier(index.name)) {
            continue;
        }
        index.unique = flag_cell(*statement, 2);
        index.primary_key = text_cell(*statement, 3).value_or("") == "pk";
        index.partial = flag_cell(*statement, 4);
        index.columns = query_index_columns(db, index.name);
        indexes.push_back(std::move(index));
    }
    return indexes;
}

DataType Schema::get_data_type(const std::string& table, const std::string& column) const {
    const TableDefinition* definition = get_table(table);
    if (definition == nullptr) {
        throw std::runtime_error("Table not found in schema: " + table);
    }
    const ColumnDefinition* found = definition->get_column(column);
    if (found == nullptr) {
        throw std::runtime_error("Column '" + column + "' not found in table '" + table + "'");
    }
    return found->type;
}

const ColumnDefinition* TableDefinition::get_column(const std::string& column) const {
    const auto found = columns.find(column);
    return found == columns.end() ? nullptr : &found->second;
}

bool TableDefinition::has_column(const std::string& column) const {
    return columns.find(column) != columns.end();
}

std::optional<DataType> TableDefinition::get_data_type(const std::string& column) const {
    const ColumnDefinition* found = get_column(column);
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->type;
}

}  // namespace corvane
