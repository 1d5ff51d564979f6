#include "timeseries_csv/stored_spellings.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include "database/database_impl.h"
#include "timeseries_csv/csv_import_write.h"
#include "timeseries_csv/csv_tables.h"
#include "timeseries_csv/ordered_writes.h"

namespace corvane {

namespace {

// Distinct spellings remembered per reference; a spelling pushed out is asked again.
constexpr size_t cache_size = 1024;

constexpr const char* temporary_table = "temp.corvane_stored_spellings";
// The file's rows from the first one out of step on, and their pairs with the stored rows.
constexpr const char* file_table = "temp.corvane_file_keys";
constexpr const char* pairs_table = "temp.corvane_spelling_pairs";

bool in_step_enabled = true;
bool engine_judges_every_key = false;

// One cell of a key, held past the step that read it; its buffer is reused from key to key.
struct KeyCell {
    int type = SQLITE_NULL;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;

    void assign(sqlite3_value* cell) {
        type = sqlite3_value_type(cell);
        if (type == SQLITE_INTEGER) {
            integer = sqlite3_value_int64(cell);
        } else if (type == SQLITE_FLOAT) {
            real = sqlite3_value_double(cell);
        } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
            const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(cell))
                                                   : sqlite3_value_blob(cell);
            bytes.assign(static_cast<const char*>(data), static_cast<size_t>(sqlite3_value_bytes(cell)));
        }
    }

    // The same storage class and the same value: bytes alike, numbers equal.
    bool holds(sqlite3_value* cell) const {
        if (sqlite3_value_type(cell) != type) {
            return false;
        }
        switch (type) {
            case SQLITE_NULL:
                return true;
            case SQLITE_INTEGER:
                return sqlite3_value_int64(cell) == integer;
            case SQLITE_FLOAT:
                // 0.0 and -0.0 are one key to the engine.
                return sqlite3_value_double(cell) == real;
            default: {
                const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(cell))
                                                       : sqlite3_value_blob(cell);
                const auto size = static_cast<size_t>(sqlite3_value_bytes(cell));
                return size == bytes.size() && (size == 0 || std::memcmp(data, bytes.data(), size) == 0);
            }
        }
    }

    void bind(Statement& statement, int at) const {
        switch (type) {
            case SQLITE_INTEGER:
                sqlite3_bind_int64(statement.handle(), at, integer);
                break;
            case SQLITE_FLOAT:
                sqlite3_bind_double(statement.handle(), at, real);
                break;
            case SQLITE_TEXT:
                sqlite3_bind_text64(statement.handle(), at, bytes.data(), bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            case SQLITE_BLOB:
                sqlite3_bind_blob64(statement.handle(), at, bytes.data(), bytes.size(), SQLITE_STATIC);
                break;
            default:
                sqlite3_bind_null(statement.handle(), at);
                break;
        }
    }
};

// Registered on the import's connection while the pairing reads its stream. The engine holds a
// slot of its own, which outlives the pairing, and frees it with the function: should the function
// outlast the pairing (dropping it is refused while another statement of the connection runs), a
// call finds no owner and fails.
constexpr const char* named_function = "corvane_named_spelling";

struct NamedSlot {
    void* owner = nullptr;
};

class NamedFunction {
public:
    using Call = void (*)(sqlite3_context*, int, sqlite3_value**);
    NamedFunction(sqlite3* db, void* owner, Call call) : db_(db), slot_(new NamedSlot{owner}) {
        if (sqlite3_create_function_v2(db, named_function, 2, SQLITE_UTF8, slot_, call, nullptr, nullptr,
                                       [](void* slot) { delete static_cast<NamedSlot*>(slot); }) != SQLITE_OK) {
            throw std::runtime_error("Failed to import_csv: " + engine_message(db));
        }
    }
    ~NamedFunction() {
        slot_->owner = nullptr;
        sqlite3_create_function_v2(db_, named_function, 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    NamedFunction(const NamedFunction&) = delete;
    NamedFunction& operator=(const NamedFunction&) = delete;

private:
    sqlite3* db_;
    NamedSlot* slot_;
};

// ", ?" once for each of `count` more parameters.
std::string placeholders(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += ", ?";
    }
    return text;
}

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

}  // namespace

void StoredSpellings::set_in_step_for_tests(bool in_step) { in_step_enabled = in_step; }

void StoredSpellings::set_engine_judges_every_key_for_tests(bool every_key) { engine_judges_every_key = every_key; }

StoredSpellings::StoredSpellings(CsvImport& import, const std::string& table)
    : import_(import), table_(table), db_(import.database.impl().db) {
    const GroupTableType kind = import.table.kind;
    const bool is_set = kind == GroupTableType::SET;
    std::string dimension;
    if (kind == GroupTableType::TIME_SERIES) {
        dimension = csv_group_metadata(import.database, import.table, import.collection, import.group).dimension_column;
    }
    // Each column's declared type, which gives a copy of it the same affinity.
    std::vector<std::string> declarations;
    for (size_t i = 0; i < import.plan.size(); ++i) {
        const CsvColumn& column = import.plan[i];
        const char* declared = nullptr;
        const char* collation = nullptr;
        int primary_key = 0;
        if (sqlite3_table_column_metadata(db_, "main", import.table.name.c_str(), import.columns[i].c_str(), &declared,
                                          &collation, nullptr, &primary_key, nullptr) != SQLITE_OK) {
            throw std::runtime_error("Failed to import_csv: " + engine_message(db_));
        }
        declarations.push_back(declared == nullptr || *declared == '\0' ? std::string() : quote_identifier(declared));
        const bool in_key = is_set || column.name == "id" ||
                            (kind == GroupTableType::VECTOR && column.name == "vector_index") ||
                            (kind == GroupTableType::TIME_SERIES && (column.name == dimension || primary_key != 0));
        if (column.referenced != nullptr) {
            Reference reference;
            reference.param = i;
            reference.column = import.columns[i];
            reference.in_key = in_key;
            references_.push_back(std::move(reference));
        } else if (in_key) {
            identity_.push_back(i);
            // The copy's key columns compare as the table's: the same declared type (so affinity)
            // and collation.
            identity_declarations_.push_back(declarations.back());
            identity_collations_.push_back(quote_identifier(collation == nullptr ? "BINARY" : collation));
        }
    }
    if (references_.empty()) {
        return;
    }
    // Columns k<i>: the row's key as the file reads it back; s<r>: each reference as stored.
    std::string columns;
    std::string select;
    for (size_t k = 0; k < identity_.size(); ++k) {
        const std::string number = std::to_string(k);
        columns += (k == 0 ? "k" : ", k") + number + " " + identity_declarations_[k] + " COLLATE " +
                   identity_collations_[k];
        select += (k == 0 ? "" : ", ") +
                  cell_as_read_back("G." + quote_identifier(import.columns[identity_[k]]), import.plan[identity_[k]].timestamp);
    }
    // Every row is copied once one may hold a reference spelled otherwise than the value it
    // names, so that the copy stays in step with the file; whether it is, the cache asks as the
    // file's rows are met.
    std::string may_be_respelled;
    std::string spelling_columns;
    std::string spelling_select;
    for (size_t r = 0; r < references_.size(); ++r) {
        Reference& reference = references_[r];
        const CsvColumn& column = import.plan[reference.param];
        const ForeignKeyDefinition& key = *column.key;
        const std::string target = quote_identifier(referenced_column(key));
        const std::string stored = "G." + quote_identifier(reference.column);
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
        reference.named_prefix =
            "(SELECT CASE WHEN count(*) = 1 THEN max(" + target + ") END FROM " + parent + " WHERE " + target + " = +";
        reference.named_suffix = ")";
        reference.cache.resize(cache_size);
        row_.emplace_back();
        const std::string number = std::to_string(r);
        spelling_columns += ", s" + number;
        spelling_select += ", " + stored;
        // typeof() names sort 'blob' < 'integer' < 'null' < 'real' < 'text': past 'null' are a
        // real and a text, in one comparison where the scan of a group of ids meets every row.
        may_be_respelled += std::string(r == 0 ? "" : " OR ") + "typeof(" + stored + ")" +
                            (to_id ? " > 'null'" : " IN ('integer', 'real', 'text')");
    }
    // A scan in storage order tells the usual case, where nothing is copied, faster than the
    // copy's scan in key order would.
    Statement any(db_, "SELECT EXISTS (SELECT 1 FROM " + table + " AS G WHERE " + may_be_respelled + ")");
    if (!any.step() || sqlite3_column_int(any.handle(), 0) == 0) {
        return;
    }
    const GroupTableType order = import.table.kind;
    sqlite3_exec(db_, "DROP TABLE IF EXISTS temp.corvane_stored_spellings", nullptr, nullptr, nullptr);
    // A key of no column but the references' (a set of references only) reads as nothing.
    const std::string key_columns = columns.empty() ? "" : columns + ", ";
    const std::string key_select = select.empty() ? "" : select + ", ";
    execute(db_, std::string("CREATE TABLE ") + temporary_table + " (" + key_columns + spelling_columns.substr(2) + ")");
    created_ = true;
    execute(db_, std::string("INSERT INTO ") + temporary_table + " SELECT " + key_select + spelling_select.substr(2) +
                     " FROM " + table + " AS G" + group_row_order(order, dimension));
    std::string key_names;
    for (size_t k = 0; k < identity_.size(); ++k) {
        key_names += "k" + std::to_string(k) + ", ";
    }
    cursor_sql_ = "SELECT rowid, " + key_names + spelling_columns.substr(2) + " FROM " + temporary_table +
                  " ORDER BY rowid";
    copied_ = sqlite3_changes64(db_);
    if (copied_ != 0) {
        prepare_named_rules(declarations);
    }
}

// The UNIQUE rules that read a reference, where a kept spelling could hide a value given twice. A
// rule of whole columns is judged as the file names each row, by an index of the same columns and
// collations over those values alone; any other (a WHERE, an expression, the rowid) by the table
// once written, spelled as the file names it (check_named_values).
void StoredSpellings::prepare_named_rules(const std::vector<std::string>& declarations) {
    Statement indexes(db_, "SELECT name, partial FROM pragma_index_list(?1) WHERE \"unique\"");
    indexes.bind(1, Value{import_.table.name});
    std::vector<std::pair<std::string, bool>> unique_indexes;
    while (indexes.step()) {
        unique_indexes.emplace_back(std::get<std::string>(indexes.column_value(0)),
                                    sqlite3_column_int(indexes.handle(), 1) != 0);
    }
    Statement parts(db_, "SELECT cid, name, coll FROM pragma_index_xinfo(?1) WHERE key ORDER BY seqno");
    for (const auto& [index, partial] : unique_indexes) {
        std::vector<size_t> positions;
        std::vector<std::string> collations;
        bool plain = !partial;
        bool reads_reference = false;
        {
            const StatementReset reset_parts(parts);
            parts.bind(1, Value{index});
            while (parts.step()) {
                const Value name = parts.column_value(1);
                const auto* text = std::get_if<std::string>(&name);
                const auto found =
                    text == nullptr || sqlite3_column_int(parts.handle(), 0) < 0
                        ? import_.columns.end()
                        : std::find_if(import_.columns.begin(), import_.columns.end(), [&](const std::string& column) {
                              return sqlite3_stricmp(column.c_str(), text->c_str()) == 0;
                          });
                if (found == import_.columns.end()) {
                    // An expression may read any reference.
                    plain = false;
                    reads_reference = true;
                    continue;
                }
                const auto position = static_cast<size_t>(found - import_.columns.begin());
                positions.push_back(position);
                collations.push_back(std::get<std::string>(parts.column_value(2)));
                reads_reference = reads_reference || import_.plan[position].referenced != nullptr;
            }
        }
        if (!reads_reference) {
            continue;
        }
        if (!plain) {
            for (Reference& reference : references_) {
                reference.in_unique_rule = true;
            }
            continue;
        }
        const std::string rule_table = "temp.corvane_named_rule_" + std::to_string(named_rules_.size());
        std::string columns;
        std::string key;
        for (size_t c = 0; c < positions.size(); ++c) {
            const std::string column = "c" + std::to_string(c);
            columns += (c == 0 ? "" : ", ") + column + " " + declarations[positions[c]];
            key += (c == 0 ? "" : ", ") + column + " COLLATE " + quote_identifier(collations[c]);
        }
        sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + rule_table).c_str(), nullptr, nullptr, nullptr);
        // Its key is the rule: one tree to write per row. A row with a NULL there is not written,
        // as the rule holds NULLs distinct.
        execute(db_, "CREATE TABLE " + rule_table + " (" + columns + ", PRIMARY KEY (" + key + ")) WITHOUT ROWID");
        NamedRule rule;
        rule.table = rule_table;
        rule.positions = positions;
        rule.columns = columns;
        rule.key = key;
        named_rules_.push_back(std::move(rule));
        named_rules_.back().insert = std::make_unique<Statement>(
            db_, "INSERT INTO " + rule_table + " VALUES (?" + placeholders(positions.size() - 1) + ")");
    }
}

// A row as the file names it, before any spelling is put back, into each rule's index.
void StoredSpellings::judge_named(const std::vector<Value>& params) {
    for (NamedRule& rule : named_rules_) {
        if (std::any_of(rule.positions.begin(), rule.positions.end(), [&](size_t position) {
                return std::holds_alternative<std::nullptr_t>(params[position]);
            })) {
            continue;
        }
        if (paired_ && rule.later == nullptr) {
            rule.later_table = rule.table + "_later";
            sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + rule.later_table).c_str(), nullptr, nullptr, nullptr);
            execute(db_, "CREATE TABLE " + rule.later_table + " (" + rule.columns + ")");
            rule.later = std::make_unique<Statement>(
                db_, "INSERT INTO " + rule.later_table + " VALUES (?" + placeholders(rule.positions.size() - 1) + ")");
        }
        Statement& insert = paired_ ? *rule.later : *rule.insert;
        const BoundRun reset_on_exit(insert);
        for (size_t c = 0; c < rule.positions.size(); ++c) {
            bind_value(insert, static_cast<int>(c + 1), params[rule.positions[c]]);
        }
        while (insert.step()) {
        }
    }
}

StoredSpellings::~StoredSpellings() {
    cursor_.reset();
    pairs_.reset();
    for (NamedRule& rule : named_rules_) {
        rule.insert.reset();
        sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + rule.table).c_str(), nullptr, nullptr, nullptr);
        if (rule.later != nullptr) {
            rule.later.reset();
            sqlite3_exec(db_, ("DROP TABLE IF EXISTS " + rule.later_table).c_str(), nullptr, nullptr, nullptr);
        }
    }
    for (Reference& reference : references_) {
        reference.probe.reset();
    }
    // Inside the import's transaction: a rollback takes the tables away as well.
    if (created_) {
        sqlite3_exec(db_, "DROP TABLE IF EXISTS temp.corvane_stored_spellings", nullptr, nullptr, nullptr);
    }
    if (paired_) {
        for (const char* name : {"corvane_file_keys", "corvane_spelling_pairs"}) {
            sqlite3_exec(db_, ("DROP TABLE IF EXISTS temp." + std::string(name)).c_str(), nullptr, nullptr, nullptr);
        }
    }
}

std::string StoredSpellings::named_sql(const Reference& reference, const std::string& cell) const {
    return reference.named_prefix + cell + reference.named_suffix;
}

// Through the column's value, read once: a database is used from one thread at a time, and each
// column call would take the connection's lock again.
void StoredSpellings::read_spellings(sqlite3_stmt* row, int first) {
    for (size_t r = 0; r < references_.size(); ++r) {
        read_spelling(row_[r], sqlite3_column_value(row, first + static_cast<int>(r)));
    }
}

void StoredSpellings::read_spelling(Spelling& spelling, sqlite3_value* cell) {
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

// named_function(r, spelling): what the stored spelling of reference r names, NULL for NULL.
void StoredSpellings::name_in_sql(sqlite3_context* context, int, sqlite3_value** arguments) {
    auto* owner = static_cast<StoredSpellings*>(static_cast<NamedSlot*>(sqlite3_user_data(context))->owner);
    if (owner == nullptr) {
        sqlite3_result_error(context, "corvane_named_spelling is for import_csv alone", -1);
        return;
    }
    StoredSpellings& self = *owner;
    const auto r = static_cast<size_t>(sqlite3_value_int64(arguments[0]));
    if (sqlite3_value_type(arguments[1]) == SQLITE_NULL || r >= self.row_.size()) {
        sqlite3_result_null(context);
        return;
    }
    try {
        self.read_spelling(self.row_[r], arguments[1]);
        const Value& value = self.named(r).value;
        if (const auto* integer = std::get_if<int64_t>(&value)) {
            sqlite3_result_int64(context, *integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
            sqlite3_result_double(context, *real);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            sqlite3_result_text64(context, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            sqlite3_result_null(context);
        }
    } catch (const std::exception& error) {
        sqlite3_result_error(context, error.what(), -1);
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

// The cursor's row is the file's row when its key is the file's exactly, a reference of the key
// by the value it names: then the engine, whose comparison the pairing uses, says so too.
bool StoredSpellings::in_step(sqlite3_stmt* row, const std::vector<Value>& params) {
    for (size_t k = 0; k < identity_.size(); ++k) {
        if (!holds(row, static_cast<int>(k + 1), params[identity_[k]])) {
            return false;
        }
    }
    for (size_t r = 0; r < references_.size(); ++r) {
        if (!references_[r].in_key) {
            continue;
        }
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
        references_[r].respelled = true;
        switch (spelling.type) {
            case SQLITE_INTEGER:
                value = spelling.integer;
                break;
            case SQLITE_FLOAT:
                value = spelling.real;
                break;
            default:
                // A text the file gave is replaced in its own buffer: no allocation per row.
                if (auto* text = std::get_if<std::string>(&value)) {
                    text->assign(spelling.bytes);
                } else {
                    value.emplace<std::string>(spelling.bytes);
                }
                break;
        }
    }
}

void StoredSpellings::keep_stored(std::vector<Value>& params) {
    if (copied_ == 0) {
        return;
    }
    ++rows_;
    judge_named(params);
    if (!paired_) {
        if (in_step_enabled) {
            if (cursor_ == nullptr) {
                cursor_ = std::make_unique<Statement>(db_, cursor_sql_);
                cursor_on_row_ = cursor_->step();
            }
            // Every stored row met: none is left for this row or any after it.
            if (!cursor_on_row_) {
                return;
            }
            sqlite3_stmt* row = cursor_->handle();
            read_spellings(row, static_cast<int>(1 + identity_.size()));
            if (in_step(row, params)) {
                keep_from(params);
                done_ = sqlite3_column_int64(row, 0);
                cursor_on_row_ = cursor_->step();
                return;
            }
        }
        cursor_.reset();
        pair_by_key();
    }
    if (pair_row_ == rows_) {
        read_spellings(pairs_->handle(), 1);
        keep_from(params);
        pair_row_ = pairs_->step() ? sqlite3_column_int64(pairs_->handle(), 0) : 0;
    }
}

// The rest of the file is read once more into a table of its keys. The engine then gives both
// sides in one sorted stream, by key in the key columns' own collations, a key's rows of the file
// before its stored ones, each side in order; whether a row shares the key of the one before it,
// it says too. So the k-th row of the file of a key takes the k-th stored row of that key, in one
// pass whatever the order of the file, holding only the file rows of the key in hand. What a
// stored reference of the key names is asked in the stream itself, through the cache.
void StoredSpellings::pair_by_key() {
    paired_ = true;
    for (const char* name : {"corvane_file_keys", "corvane_spelling_pairs"}) {
        sqlite3_exec(db_, ("DROP TABLE IF EXISTS temp." + std::string(name)).c_str(), nullptr, nullptr, nullptr);
    }
    const std::string done = std::to_string(done_);
    std::string file_columns = "file_row INTEGER PRIMARY KEY";
    std::string file_keys;
    std::string stored_keys;
    std::string order;
    std::string same;
    // Per key column: whether bytes that differ may still compare equal as texts.
    std::vector<bool> text_may_match;
    int position = 1;
    const auto add_key = [&](const std::string& column, const std::string& stored, const std::string& collation) {
        const std::string collate = collation.empty() ? "" : " COLLATE " + collation;
        file_keys += ", " + column;
        stored_keys += ", " + stored + " AS " + column;
        order += column + collate + ", ";
        same += (same.empty() ? "" : " AND ") + std::string("?") + std::to_string(position) + " IS ?" +
                std::to_string(position + 1) + collate;
        position += 2;
        text_may_match.push_back(!collation.empty() && sqlite3_stricmp(collation.c_str(), "\"BINARY\"") != 0);
    };
    for (size_t k = 0; k < identity_.size(); ++k) {
        const std::string column = "k" + std::to_string(k);
        file_columns += ", " + column + " " + identity_declarations_[k] + " COLLATE " + identity_collations_[k];
        add_key(column, "S." + column, identity_collations_[k]);
    }
    std::string spellings;
    std::string null_spellings;
    std::string stream_spellings;
    std::string pair_columns = "file_row";
    std::vector<size_t> key_references;
    for (size_t r = 0; r < references_.size(); ++r) {
        const std::string number = std::to_string(r);
        spellings += ", S.s" + number;
        null_spellings += ", NULL AS s" + number;
        stream_spellings += ", s" + number;
        pair_columns += ", s" + number;
        if (references_[r].in_key) {
            file_columns += ", n" + number;
            add_key("n" + number, std::string(named_function) + "(" + number + ", S.s" + number + ")", "");
            key_references.push_back(r);
        }
    }
    const size_t key_count = identity_.size() + key_references.size();
    execute(db_, std::string("CREATE TABLE ") + file_table + " (" + file_columns + ")");
    {
        Statement insert(db_, std::string("INSERT INTO ") + file_table + " VALUES (?" + placeholders(key_count) + ")");
        CsvPass pass(import_);
        std::vector<std::string> row;
        std::vector<Value> values(import_.columns.size());
        for (int64_t number = 1; pass.next_row(row); ++number) {
            if (number < rows_) {
                continue;
            }
            read_group_row(import_, row, values);
            const BoundRun reset_on_exit(insert);
            sqlite3_bind_int64(insert.handle(), 1, number);
            int at = 2;
            for (const size_t i : identity_) {
                bind_value(insert, at++, values[i]);
            }
            for (const size_t r : key_references) {
                bind_value(insert, at++, values[references_[r].param]);
            }
            while (insert.step()) {
            }
        }
    }
    execute(db_, std::string("CREATE TABLE ") + pairs_table + " (" + pair_columns + ")");
    {
        // The function lives while the stream is read: it asks the cache of this object.
        const NamedFunction function(db_, this, &StoredSpellings::name_in_sql);
        Statement stream(db_, "SELECT 0 AS side, file_row AS ord" + file_keys + null_spellings + " FROM " + file_table +
                                  " UNION ALL SELECT 1, S.rowid" + stored_keys + spellings + " FROM " +
                                  temporary_table + " AS S WHERE S.rowid > " + done + " ORDER BY " + order +
                                  "side, ord");
        Statement same_key(db_, "SELECT " + same);
        Statement insert(db_, std::string("INSERT INTO ") + pairs_table + " VALUES (?" +
                                  placeholders(references_.size()) + ")");
        sqlite3_stmt* row = stream.handle();
        const int first_key = 2;
        // The key of the group in hand, as its first row gave it.
        std::vector<KeyCell> group(key_count);
        bool in_group = false;
        // The file's rows of the key in hand, and the next one a stored row goes to.
        std::vector<int64_t> waiting;
        size_t next = 0;
        while (stream.step()) {
            // Bytes alike are the same key; bytes unlike are another key unless a collation or
            // two storage classes leave the engine to say.
            bool same_group = in_group;
            bool ask = false;
            for (size_t k = 0; k < key_count && same_group; ++k) {
                sqlite3_value* cell = sqlite3_column_value(row, first_key + static_cast<int>(k));
                const KeyCell& held = group[k];
                const int type = sqlite3_value_type(cell);
                if (held.holds(cell)) {
                    continue;
                }
                if (!engine_judges_every_key &&
                    (type == SQLITE_NULL || held.type == SQLITE_NULL ||
                     (type == held.type && (type != SQLITE_TEXT || !text_may_match[k])))) {
                    same_group = false;
                } else {
                    ask = true;
                }
            }
            if (same_group && ask) {
                const BoundRun reset_on_exit(same_key);
                for (size_t k = 0; k < key_count; ++k) {
                    group[k].bind(same_key, static_cast<int>(2 * k + 1));
                    sqlite3_bind_value(same_key.handle(), static_cast<int>(2 * k + 2),
                                       sqlite3_column_value(row, first_key + static_cast<int>(k)));
                }
                same_group = same_key.step() && sqlite3_column_int(same_key.handle(), 0) != 0;
            }
            if (!same_group) {
                for (size_t k = 0; k < key_count; ++k) {
                    group[k].assign(sqlite3_column_value(row, first_key + static_cast<int>(k)));
                }
                waiting.clear();
                next = 0;
                in_group = true;
            }
            const int64_t ord = sqlite3_column_int64(row, 1);
            if (sqlite3_column_int(row, 0) == 0) {
                waiting.push_back(ord);
                continue;
            }
            if (next == waiting.size()) {
                continue;
            }
            const BoundRun reset_on_exit(insert);
            sqlite3_bind_int64(insert.handle(), 1, waiting[next++]);
            for (size_t r = 0; r < references_.size(); ++r) {
                sqlite3_bind_value(insert.handle(), static_cast<int>(r + 2),
                                   sqlite3_column_value(row, first_key + static_cast<int>(key_count + r)));
            }
            while (insert.step()) {
            }
        }
    }
    execute(db_, "DROP TABLE temp.corvane_file_keys");
    pairs_ = std::make_unique<Statement>(db_, std::string("SELECT * FROM ") + pairs_table + " ORDER BY file_row");
    pair_row_ = pairs_->step() ? sqlite3_column_int64(pairs_->handle(), 0) : 0;
}

// The rows as the file names them, checked by the table's own rules, with no trigger to see them,
// and then put back as written.
void StoredSpellings::check_named_values() {
    for (NamedRule& rule : named_rules_) {
        if (rule.later != nullptr) {
            execute(db_, "INSERT INTO " + rule.table + " SELECT * FROM " + rule.later_table + " ORDER BY " + rule.key);
        }
    }
    std::string set;
    std::string differs;
    for (const Reference& reference : references_) {
        if (!reference.in_unique_rule || !reference.respelled) {
            continue;
        }
        const std::string cell = "G." + quote_identifier(reference.column);
        const std::string named = "coalesce(" + named_sql(reference, cell) + ", " + cell + ")";
        set += (set.empty() ? "" : ", ") + quote_identifier(reference.column) + " = " + named;
        differs += (differs.empty() ? "" : " OR ") + cell + " IS NOT " + named;
    }
    if (set.empty()) {
        return;
    }
    execute(db_, "SAVEPOINT corvane_named_values");
    int triggers = 1;
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    std::string refusal;
    try {
        execute(db_, "UPDATE OR ABORT " + table_ + " AS G SET " + set + " WHERE " + differs);
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, triggers, nullptr);
    execute(db_, "ROLLBACK TO corvane_named_values");
    execute(db_, "RELEASE corvane_named_values");
    // Only a value given twice concerns the file; the engine's other rules judged what it wrote.
    if (refusal.find("UNIQUE constraint") != std::string::npos) {
        throw std::runtime_error(duplicates_message);
    }
}

}  // namespace corvane
