#include "timeseries_csv/stored_spellings.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <variant>

#include "database/database_impl.h"
#include "timeseries_csv/csv_tables.h"
#include "timeseries_csv/ordered_writes.h"

namespace corvane {

namespace {

// Distinct spellings remembered per reference; a spelling pushed out is asked again.
constexpr size_t cache_size = 1024;

constexpr const char* temporary_table = "temp.corvane_stored_spellings";

void execute(sqlite3* db, const std::string& sql) {
    Statement statement(db, sql);
    while (statement.step()) {
    }
}

// A cell as the engine stored it: text whole, even past a zero byte; a blob as NULL, since no cell
// of a file can give one back.
Value stored_value(sqlite3_stmt* row, int column) {
    switch (sqlite3_column_type(row, column)) {
        case SQLITE_INTEGER:
            return Value{static_cast<int64_t>(sqlite3_column_int64(row, column))};
        case SQLITE_FLOAT:
            return Value{sqlite3_column_double(row, column)};
        case SQLITE_TEXT:
            return Value{std::string(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                                     static_cast<size_t>(sqlite3_column_bytes(row, column)))};
        default:
            return Value{};
    }
}

// Whether the cell holds `value` itself: the same storage class and the same value, as the
// engine's IS with equal typeof() tells.
bool holds(sqlite3_stmt* row, int column, const Value& value) {
    sqlite3_value* cell = sqlite3_column_value(row, column);
    const int type = sqlite3_value_type(cell);
    if (std::holds_alternative<std::nullptr_t>(value)) {
        return type == SQLITE_NULL;
    }
    if (const auto* integer = std::get_if<int64_t>(&value)) {
        return type == SQLITE_INTEGER && sqlite3_value_int64(cell) == *integer;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return type == SQLITE_FLOAT && sqlite3_value_double(cell) == *real;
    }
    const auto& text = std::get<std::string>(value);
    if (type != SQLITE_TEXT) {
        return false;
    }
    const auto* bytes = sqlite3_value_text(cell);
    return static_cast<size_t>(sqlite3_value_bytes(cell)) == text.size() &&
           (text.empty() || std::memcmp(bytes, text.data(), text.size()) == 0);
}

// A stored key cell as the file's cell for it reads back: the export writes it only where it reads
// back as stored but for the documented exceptions (surrounding blanks trimmed, an empty text read
// as NULL, a spaced timestamp read in the T form), so the key is matched in that form.
std::string key_as_read(const CsvColumn& column, const std::string& stored) {
    const std::string text = "CASE WHEN typeof(" + stored + ") = 'text' THEN nullif(trim(" + stored +
                             ", ' ' || char(9) || char(13) || char(10)), '') ELSE " + stored + " END";
    if (!column.timestamp) {
        return text;
    }
    return "(SELECT CASE WHEN typeof(t) = 'text' AND length(t) = 19 AND substr(t, 11, 1) = ' ' THEN substr(t, 1, 10) "
           "|| 'T' || substr(t, 12) ELSE t END FROM (SELECT " + text + " AS t))";
}

}  // namespace

StoredSpellings::StoredSpellings(CsvImport& import, const std::string& table) : db_(import.database.impl().db) {
    is_set_ = import.table.kind == GroupTableType::SET;
    is_vector_ = import.table.kind == GroupTableType::VECTOR;
    std::string dimension;
    if (import.table.kind == GroupTableType::TIME_SERIES) {
        dimension = csv_group_metadata(import.database, import.table, import.collection, import.group).dimension_column;
    }
    std::vector<size_t> reference_params;
    for (size_t i = 0; i < import.plan.size(); ++i) {
        const CsvColumn& column = import.plan[i];
        if (column.referenced != nullptr) {
            reference_params.push_back(i);
        } else if (column.name == "id" || column.name == "vector_index" || column.name == dimension || is_set_) {
            identity_.push_back(i);
        }
    }
    if (reference_params.empty()) {
        return;
    }
    // Columns k<i>: the row's key as the file reads it back; s<r>: each reference as stored. No
    // declared type, so values keep their storage class and texts compare bytewise.
    std::string columns;
    std::string select;
    for (size_t k = 0; k < identity_.size(); ++k) {
        const CsvColumn& column = import.plan[identity_[k]];
        const std::string stored = "G." + quote_identifier(import.columns[identity_[k]]);
        columns.append(k == 0 ? "k" : ", k").append(std::to_string(k));
        // The file gives an id and a vector_index only as integers, which no other form of a
        // stored value could match.
        select += (k == 0 ? "" : ", ") +
                  (column.name == "id" || column.name == "vector_index" ? stored : key_as_read(column, stored));
    }
    // Every row is copied once one may hold a reference spelled otherwise than the value it
    // names, so that the copy stays in step with the file; whether it is, the cache asks as the
    // file's rows are met.
    std::string may_be_respelled;
    for (size_t r = 0; r < reference_params.size(); ++r) {
        const CsvColumn& column = import.plan[reference_params[r]];
        const ForeignKeyDefinition& key = *column.key;
        const std::string target = quote_identifier(referenced_column(key));
        const std::string stored = "G." + quote_identifier(import.columns[reference_params[r]]);
        Reference reference;
        reference.param = reference_params[r];
        // A collection's id is its rowid, always an integer: only a text or a real there is
        // spelled otherwise.
        const bool to_id = import.database.impl().schema->is_collection(column.referenced_table) &&
                           sqlite3_stricmp(referenced_column(key).c_str(), "id") == 0;
        // The value the spelling names where exactly one element holds it, as the engine's own
        // comparison with the referenced column finds it; a bound value takes the column's
        // affinity and collation as a stored one does.
        const std::string parent = quote_identifier(key.to_table);
        reference.probe_sql =
            "SELECT CASE WHEN count(*) = 1 THEN max(" + target + ") END FROM " + parent + " WHERE " + target + " = ?1";
        // The spelling is named with its table: a column of the referenced table may be called
        // the same.
        reference.named_sql = "(SELECT CASE WHEN count(*) = 1 THEN max(" + target + ") END FROM " + parent +
                              " WHERE " + target + " = +corvane_stored_spellings.s" + std::to_string(r) + ")";
        reference.cache.resize(cache_size);
        references_.push_back(std::move(reference));
        row_.emplace_back();
        columns.append(columns.empty() ? "s" : ", s").append(std::to_string(r));
        select += (select.empty() ? "" : ", ") + stored;
        may_be_respelled += std::string(r == 0 ? "" : " OR ") + "typeof(" + stored + ") IN " +
                            (to_id ? "('text', 'real')" : "('integer', 'real', 'text')");
    }
    // A scan in storage order tells the usual case, where nothing is copied, faster than the
    // copy's scan in key order would.
    Statement any(db_, "SELECT EXISTS (SELECT 1 FROM " + table + " AS G WHERE " + may_be_respelled + ")");
    if (!any.step() || sqlite3_column_int(any.handle(), 0) == 0) {
        return;
    }
    const GroupTableType kind = import.table.kind;
    sqlite3_exec(db_, "DROP TABLE IF EXISTS temp.corvane_stored_spellings", nullptr, nullptr, nullptr);
    execute(db_, std::string("CREATE TABLE ") + temporary_table + " (" + columns + ")");
    created_ = true;
    execute(db_, std::string("INSERT INTO ") + temporary_table + " SELECT " + select + " FROM " + table + " AS G" +
                     group_row_order(kind, dimension));
    copied_ = sqlite3_changes64(db_);
    if (copied_ == 0) {
        return;
    }
    cursor_ = std::make_unique<Statement>(db_, "SELECT rowid, " + columns + " FROM " + temporary_table +
                                                   " WHERE rowid > ?1 ORDER BY rowid");
    if (!is_vector_) {
        take_ = std::make_unique<Statement>(db_, std::string("DELETE FROM ") + temporary_table + " WHERE rowid = ?1");
    }
}

StoredSpellings::~StoredSpellings() {
    cursor_.reset();
    find_.reset();
    take_.reset();
    for (Reference& reference : references_) {
        reference.probe.reset();
    }
    if (created_) {
        // Inside the import's transaction: a rollback takes the table away as well.
        sqlite3_exec(db_, "DROP TABLE IF EXISTS temp.corvane_stored_spellings", nullptr, nullptr, nullptr);
    }
}

// Through the column's value, read once: a database is used from one thread at a time, and each
// column call would take the connection's lock again.
void StoredSpellings::read_spellings(sqlite3_stmt* row) {
    for (size_t r = 0; r < references_.size(); ++r) {
        Spelling& spelling = row_[r];
        sqlite3_value* cell = sqlite3_column_value(row, static_cast<int>(1 + identity_.size() + r));
        spelling.type = sqlite3_value_type(cell);
        spelling.named = nullptr;
        switch (spelling.type) {
            case SQLITE_INTEGER:
                spelling.integer = sqlite3_value_int64(cell);
                spelling.bytes = {reinterpret_cast<const char*>(&spelling.integer), sizeof spelling.integer};
                break;
            case SQLITE_FLOAT:
                spelling.real = sqlite3_value_double(cell);
                spelling.bytes = {reinterpret_cast<const char*>(&spelling.real), sizeof spelling.real};
                break;
            case SQLITE_TEXT:
                spelling.bytes = {reinterpret_cast<const char*>(sqlite3_value_text(cell)),
                                  static_cast<size_t>(sqlite3_value_bytes(cell))};
                break;
            case SQLITE_BLOB:
                spelling.bytes = {static_cast<const char*>(sqlite3_value_blob(cell)),
                                  static_cast<size_t>(sqlite3_value_bytes(cell))};
                break;
            default:
                spelling.bytes = {};
                break;
        }
    }
}

const StoredSpellings::Named& StoredSpellings::named(size_t r) {
    Spelling& spelling = row_[r];
    if (spelling.named != nullptr) {
        return *spelling.named;
    }
    Reference& reference = references_[r];
    Named& entry = reference.cache[(std::hash<std::string_view>{}(spelling.bytes) + static_cast<size_t>(spelling.type)) %
                                   cache_size];
    if (!(entry.filled && entry.type == spelling.type && entry.bytes == spelling.bytes)) {
        if (reference.probe == nullptr) {
            reference.probe = std::make_unique<Statement>(db_, reference.probe_sql);
        }
        Statement& probe = *reference.probe;
        const BoundRun reset_on_exit(probe);
        switch (spelling.type) {
            case SQLITE_INTEGER:
                sqlite3_bind_int64(probe.handle(), 1, spelling.integer);
                break;
            case SQLITE_FLOAT:
                sqlite3_bind_double(probe.handle(), 1, spelling.real);
                break;
            case SQLITE_TEXT:
                sqlite3_bind_text64(probe.handle(), 1, spelling.bytes.data(), spelling.bytes.size(), SQLITE_STATIC,
                                    SQLITE_UTF8);
                break;
            case SQLITE_BLOB:
                sqlite3_bind_blob64(probe.handle(), 1, spelling.bytes.data(), spelling.bytes.size(), SQLITE_STATIC);
                break;
            default:
                break;
        }
        probe.step();
        entry.value = stored_value(probe.handle(), 0);
        entry.type = spelling.type;
        entry.bytes.assign(spelling.bytes);
        entry.filled = true;
    }
    spelling.named = &entry;
    return entry;
}

bool StoredSpellings::matches(sqlite3_stmt* row, const std::vector<Value>& params) {
    for (size_t k = 0; k < identity_.size(); ++k) {
        if (!holds(row, static_cast<int>(k + 1), params[identity_[k]])) {
            return false;
        }
    }
    if (!is_set_) {
        return true;
    }
    // A set row is its values: a reference by the value it names.
    for (size_t r = 0; r < references_.size(); ++r) {
        const Value& value = params[references_[r].param];
        if (row_[r].type == SQLITE_NULL) {
            if (!std::holds_alternative<std::nullptr_t>(value)) {
                return false;
            }
        } else if (named(r).value != value) {
            return false;
        }
    }
    return true;
}

bool StoredSpellings::same(const Spelling& spelling, const Value& value) {
    switch (spelling.type) {
        case SQLITE_INTEGER:
            return std::holds_alternative<int64_t>(value) && std::get<int64_t>(value) == spelling.integer;
        case SQLITE_FLOAT:
            return std::holds_alternative<double>(value) &&
                   std::memcmp(&std::get<double>(value), &spelling.real, sizeof spelling.real) == 0;
        case SQLITE_TEXT:
            return std::holds_alternative<std::string>(value) && std::get<std::string>(value) == spelling.bytes;
        default:
            return false;
    }
}

void StoredSpellings::keep_from(std::vector<Value>& params) {
    for (size_t r = 0; r < references_.size(); ++r) {
        Value& value = params[references_[r].param];
        const Spelling& spelling = row_[r];
        if (std::holds_alternative<std::nullptr_t>(value) || spelling.type == SQLITE_NULL ||
            spelling.type == SQLITE_BLOB || same(spelling, value) || named(r).value != value) {
            continue;
        }
        switch (spelling.type) {
            case SQLITE_INTEGER:
                value = spelling.integer;
                break;
            case SQLITE_FLOAT:
                value = spelling.real;
                break;
            default:
                value.emplace<std::string>(spelling.bytes);
                break;
        }
    }
}

void StoredSpellings::keep_stored(std::vector<Value>& params) {
    if (copied_ == 0) {
        return;
    }
    Statement& cursor = *cursor_;
    if (state_ == CursorState::STOPPED) {
        cursor.reset();
        sqlite3_bind_int64(cursor.handle(), 1, done_);
        state_ = cursor.step() ? CursorState::ON_ROW : CursorState::AT_END;
    }
    if (state_ == CursorState::ON_ROW) {
        read_spellings(cursor.handle());
        if (matches(cursor.handle(), params)) {
            keep_from(params);
            done_ = sqlite3_column_int64(cursor.handle(), 0);
            if (!cursor.step()) {
                state_ = CursorState::AT_END;
            }
            return;
        }
    }
    // Past the last row, only rows a jump passed over are left to find.
    if (state_ != CursorState::AT_END || passed_over_) {
        look_up(params);
    }
}

// The look-up by key, with its index. A set row's key holds the values its references name,
// which the engine then works out for every row left at once, as it did for each spelling.
void StoredSpellings::prepare_look_up() {
    std::string keys;
    std::string match;
    int position = 1;
    const auto add_key = [&](const std::string& column) {
        const std::string param = std::string("?").append(std::to_string(position++));
        keys += (keys.empty() ? "" : ", ") + column;
        match += (match.empty() ? "" : " AND ") + column + " IS " + param + " AND typeof(" + column + ") = typeof(" +
                 param + ")";
    };
    for (size_t k = 0; k < identity_.size(); ++k) {
        add_key(std::string("k").append(std::to_string(k)));
    }
    // Read as the cursor reads: the rowid, the row's key, its spellings.
    std::string read = "SELECT rowid, " + keys;
    std::string named;
    for (size_t r = 0; r < references_.size(); ++r) {
        const std::string number = std::to_string(r);
        read.append(", s").append(number);
        if (is_set_) {
            execute(db_, std::string("ALTER TABLE ") + temporary_table + " ADD COLUMN n" + number);
            named += (named.empty() ? "n" : ", n") + number + " = " + references_[r].named_sql;
            add_key(std::string("n").append(number));
        }
    }
    if (!named.empty()) {
        execute(db_, std::string("UPDATE ") + temporary_table + " SET " + named);
    }
    execute(db_, "CREATE INDEX temp.corvane_stored_spellings_key ON corvane_stored_spellings (" + keys + ")");
    if (!is_vector_) {
        match.append(" AND rowid > ?").append(std::to_string(position));
    }
    find_ = std::make_unique<Statement>(db_, read + " FROM " + temporary_table + " WHERE " + match + " ORDER BY rowid");
}

// A row of the file out of step with the stored ones: its own looked up by key. Rows given twice
// take the stored ones in turn; a vector file never gives a key twice (its indexes run 1, 2, 3
// for each element), so there the cursor may jump ahead to the row found.
void StoredSpellings::look_up(std::vector<Value>& params) {
    if (state_ == CursorState::ON_ROW) {
        cursor_->reset();
        state_ = CursorState::STOPPED;
    }
    if (find_ == nullptr) {
        prepare_look_up();
    }
    Statement& find = *find_;
    int64_t found = 0;
    {
        const BoundRun reset_on_exit(find);
        int position = 1;
        for (const size_t i : identity_) {
            bind_value(find, position++, params[i]);
        }
        if (is_set_) {
            for (const Reference& reference : references_) {
                bind_value(find, position++, params[reference.param]);
            }
        }
        if (!is_vector_) {
            sqlite3_bind_int64(find.handle(), position, done_);
        }
        while (found == 0 && find.step()) {
            read_spellings(find.handle());
            if (matches(find.handle(), params)) {
                keep_from(params);
                found = sqlite3_column_int64(find.handle(), 0);
            }
        }
    }
    if (found == 0) {
        return;
    }
    if (is_vector_) {
        if (found > done_ && state_ != CursorState::AT_END) {
            passed_over_ = true;
            done_ = found;
        }
        return;
    }
    const BoundRun reset_take(*take_);
    sqlite3_bind_int64(take_->handle(), 1, found);
    while (take_->step()) {
    }
}

}  // namespace corvane
