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
        auto statement =
            try_prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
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
