#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "database/database_impl.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_import.h"

namespace corvane {

namespace {

const std::string duplicates_message = "Cannot import_csv: There are duplicate entries in the CSV file.";

// Runs `write`; a unique-constraint failure is reported as duplicate entries. The caller's
// transaction handler rolls back.
template <typename Write>
void reporting_duplicates(Write&& write) {
    try {
        write();
    } catch (const std::exception& error) {
        if (std::string_view(error.what()).find("UNIQUE constraint") != std::string_view::npos) {
            throw std::runtime_error(duplicates_message);
        }
        throw;
    }
}

// A label the checking pass found; only a file changed since then can lack it.
const Value& referenced_value(const CsvImport& import, const LabelMap& labels, const std::string& table,
                              std::string_view label) {
    const LabelEntry* found = find_label(labels, label, table);
    if (found == nullptr) {
        import.refuse_changed();
    }
    return found->value;
}

// The text held by `value`, made text if it is not: its storage is reused row after row.
std::string& text_of(Value& value) {
    if (auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return value.emplace<std::string>();
}

// A non-empty cell of an ordinary column as the value it is stored as.
void set_typed_value(const CsvImport& import, const CsvColumn& column, std::string_view cell, Value& value) {
    if (column.timestamp) {
        normalize_timestamp_into(text_of(value), cell, import.options.date_time_format);
    } else if (column.type == DataType::INTEGER) {
        if (const auto number = read_integer(cell)) {
            value = *number;
        } else {
            value = resolve_enum_label(std::string(cell), column.name, import.options);
        }
    } else if (column.type == DataType::REAL) {
        const auto number = read_real(cell);
        if (!number) {
            throw std::runtime_error("Cannot import_csv: Invalid float value '" + std::string(cell) +
                                     "' for column '" + column.name + "'.");
        }
        value = *number;
    } else {
        text_of(value).assign(cell);
    }
}

// Cells arrive trimmed, so text is bound as it stands. The value outlives the step, and the
// statement is reset (its bindings cleared) right after, so the engine need not copy it.
void bind_value(Statement& statement, int position, const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (sqlite3_bind_text64(statement.handle(), position, text->data(), text->size(), SQLITE_STATIC,
                                SQLITE_UTF8) == SQLITE_OK) {
            return;
        }
    }
    statement.bind(position, value);
}

// Steps `statement` to its end (a row, if it gives one, left readable until `reset`).
struct BoundRun {
    explicit BoundRun(Statement& statement) : statement(statement) {}
    ~BoundRun() { statement.reset(); }
    BoundRun(const BoundRun&) = delete;
    BoundRun& operator=(const BoundRun&) = delete;
    Statement& statement;
};

void run_bound(Statement& statement, const std::vector<Value>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        bind_value(statement, static_cast<int>(i + 1), params[i]);
    }
    const BoundRun reset_on_exit(statement);
    while (statement.step()) {
    }
}

std::string placeholders(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += i == 0 ? "?" : ", ?";
    }
    return text;
}

// A removal follows the schema's ON DELETE rules, as delete_element's does, while the new rows
// take ids above every id the collection held, so no new element inherits a removed one's.
// Nothing when the largest id leaves no room above it.
std::optional<int64_t> first_new_id(Database& database, const std::string& collection) {
    int64_t highest = database.query_integer("SELECT max(id) FROM " + quote_identifier(collection)).value_or(0);
    if (database.query_integer("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").value_or(0) > 0) {
        const auto sequence =
            database.query_integer("SELECT seq FROM sqlite_sequence WHERE name = ?", {Value{collection}});
        highest = std::max(highest, sequence.value_or(0));
    }
    if (highest == std::numeric_limits<int64_t>::max()) {
        return std::nullopt;
    }
    return highest + 1;
}

}  // namespace

void write_header_only(CsvImport& import) {
    Database& database = import.database;
    const std::string sql = "DELETE FROM " + quote_identifier(import.table.name);
    // A scalar file without rows removes every element, as delete_element would: with foreign
    // keys on, so group rows go with their elements. A group table is simply emptied.
    database.execute_raw(import.table.is_group ? "PRAGMA foreign_keys = OFF" : "PRAGMA foreign_keys = ON");
    try {
        database.execute_raw(sql);
        database.execute_raw("PRAGMA foreign_keys = ON");
    } catch (const std::exception&) {
        database.execute_raw("PRAGMA foreign_keys = ON");
        throw;
    }
}

void write_group_rows(CsvImport& import) {
    Database& database = import.database;
    const std::string table = quote_identifier(import.table.name);
    std::string column_list;
    for (size_t i = 0; i < import.columns.size(); ++i) {
        column_list += (i == 0 ? "" : ", ") + quote_identifier(import.columns[i]);
    }
    const std::string insert_sql =
        "INSERT INTO " + table + " (" + column_list + ") VALUES (" + placeholders(import.columns.size()) + ")";

    reporting_duplicates([&] {
        database.execute_raw("DELETE FROM " + table);
        Statement insert(database.impl().db, insert_sql);
        CsvPass pass(import);
        std::vector<std::string> row;
        std::vector<Value> params(import.columns.size());
        while (pass.next_row(row)) {
            for (size_t i = 0; i < import.plan.size(); ++i) {
                const CsvColumn& column = import.plan[i];
                const std::string_view cell = import.cell(row, i);
                if (column.name == "id") {
                    params[i] = referenced_value(import, import.labels, import.collection, cell);
                } else if (cell.empty()) {
                    params[i] = nullptr;
                } else if (column.name == "vector_index") {
                    const auto index = read_integer(cell);
                    if (!index) {
                        import.refuse_changed();
                    }
                    params[i] = *index;
                } else if (column.referenced != nullptr) {
                    params[i] = referenced_value(import, *column.referenced, column.key->to_table, cell);
                } else {
                    set_typed_value(import, column, cell, params[i]);
                }
            }
            run_bound(insert, params);
        }
    });
}

namespace {

// A UNIQUE index (or constraint) of the collection over columns the file gives, as positions in
// the import's plan, with the statement that finds who else holds a value of it.
struct UniqueIndex {
    std::vector<size_t> columns;
    std::unique_ptr<Statement> holder;
};

// Where a cycle's element steps aside in one column: NULL, or a blob of its id, which no file
// value equals and no other row holds.
enum class Aside { NONE, NULL_VALUE, ID_BLOB };

// The unique indexes whose order matters: not the one on the label alone, which the file cannot
// change but for surrounding blanks, nor those holding "id", which no two rows share, nor those
// holding a self-reference, which is set after every row. Expression parts are not known here.
std::vector<UniqueIndex> unique_indexes(const CsvImport& import) {
    sqlite3* db = import.database.impl().db;
    const std::string table = quote_identifier(import.collection);
    std::vector<UniqueIndex> indexes;
    for (const auto& index : Schema::query_indexes(db, import.collection)) {
        if (!index.unique || index.primary_key || index.columns.empty() ||
            index.columns == std::vector<std::string>{"label"}) {
            continue;
        }
        UniqueIndex unique;
        std::string condition;
        for (const auto& name : index.columns) {
            const auto found = std::find(import.columns.begin(), import.columns.end(), name);
            const auto position = static_cast<size_t>(found - import.columns.begin());
            if (found == import.columns.end() || import.plan[position].self_reference) {
                unique.columns.clear();
                break;
            }
            unique.columns.push_back(position);
            condition += quote_identifier(name) + " = ? AND ";
        }
        if (unique.columns.empty()) {
            continue;
        }
        unique.holder =
            std::make_unique<Statement>(db, "SELECT id FROM " + table + " WHERE " + condition + "id <> ? LIMIT 1");
        indexes.push_back(std::move(unique));
    }
    return indexes;
}

// One kept element of the file with its final values and which of them differ from the stored ones.
struct KeptRow {
    int64_t id = 0;
    std::string label;
    std::vector<Value> values;
    std::vector<char> changed;
    // While it waits: the element that holds a value it takes.
    int64_t waiting_on = 0;
};

// Writes the kept elements in place, each column only where its value changes, so an unchanged
// element is not written at all. An element that takes a UNIQUE value another kept element still
// holds waits until that one has moved on; elements left waiting on one another in a cycle (a
// swap) are freed by one of them stepping aside in the cycle's columns, which it alone does.
class KeptRows {
public:
    KeptRows(CsvImport& import, std::vector<size_t> written, const std::vector<int64_t>& kept)
        : import_(import), db_(import.database.impl().db), table_(quote_identifier(import.collection)),
          written_(std::move(written)), indexes_(unique_indexes(import)) {
        std::string comparisons;
        for (size_t i = 0; i < written_.size(); ++i) {
            comparisons +=
                (i == 0 ? "" : ", ") + quote_identifier(import.columns[written_[i]]) + " IS ? COLLATE BINARY";
        }
        compare_ = std::make_unique<Statement>(db_, "SELECT " + comparisons + " FROM " + table_ + " WHERE id = ?");
        if (!indexes_.empty()) {
            pending_.insert(kept.begin(), kept.end());
            for (const auto& [table, definition] : import.database.impl().schema->tables) {
                for (const auto& key : definition.foreign_keys) {
                    if (key.to_table == import.collection) {
                        referenced_.insert(key.to_column);
                    }
                }
            }
        }
    }

    // Whether a new element may take a value before every kept one has been written.
    bool orders_values() const { return !indexes_.empty(); }

    // The next kept element of the file.
    void offer(KeptRow& row) {
        if (!compare(row)) {
            settle(row.id);
            return;
        }
        if (indexes_.empty()) {
            write(row);
            return;
        }
        attempt(std::move(row));
        row = KeptRow{};
    }

    // Every kept element has been offered: the ones still waiting wait on one another.
    void finish() {
        size_t next = 0;
        while (!waiting_.empty() && next < arrival_.size()) {
            const int64_t start = arrival_[next];
            if (waiting_.count(start) == 0) {
                ++next;
                continue;
            }
            // Follow who waits on whom to an element of the cycle.
            std::unordered_set<int64_t> seen;
            int64_t id = start;
            while (seen.insert(id).second && waiting_.count(waiting_.at(id).waiting_on) > 0) {
                id = waiting_.at(id).waiting_on;
            }
            KeptRow& row = waiting_.at(id);
            // An element steps aside once; a cycle it does not break is left to the engine.
            if (seen.count(row.waiting_on) == 0 || !stepped_aside_.insert(id).second || !step_aside(row)) {
                KeptRow taken = take(id);
                write(taken);
                settle(id);
            } else {
                release(id);
            }
        }
    }

private:
    // Reads which final values differ from the stored ones, as the engine compares them (the
    // column's affinity applied, letter case counting); false when none does.
    bool compare(KeptRow& row) {
        for (size_t i = 0; i < written_.size(); ++i) {
            bind_value(*compare_, static_cast<int>(i + 1), row.values[written_[i]]);
        }
        sqlite3_bind_int64(compare_->handle(), static_cast<int>(written_.size() + 1), row.id);
        const BoundRun reset_on_exit(*compare_);
        if (!compare_->step()) {
            throw std::runtime_error("Cannot import_csv: element " + row.label + " could not be updated.");
        }
        row.changed.assign(import_.plan.size(), 0);
        bool any = false;
        for (size_t i = 0; i < written_.size(); ++i) {
            if (sqlite3_column_int(compare_->handle(), static_cast<int>(i)) == 0) {
                row.changed[written_[i]] = 1;
                any = true;
            }
        }
        return any;
    }

    bool changes(const KeptRow& row, const UniqueIndex& index) const {
        return std::any_of(index.columns.begin(), index.columns.end(), [&](size_t c) { return row.changed[c] != 0; });
    }

    // A kept element of the file not yet written that holds a value `row` takes.
    std::optional<int64_t> pending_holder(const KeptRow& row) {
        for (auto& index : indexes_) {
            if (!changes(row, index)) {
                continue;
            }
            Statement& holder = *index.holder;
            for (size_t i = 0; i < index.columns.size(); ++i) {
                bind_value(holder, static_cast<int>(i + 1), row.values[index.columns[i]]);
            }
            sqlite3_bind_int64(holder.handle(), static_cast<int>(index.columns.size() + 1), row.id);
            const BoundRun reset_on_exit(holder);
            if (holder.step()) {
                const int64_t id = sqlite3_column_int64(holder.handle(), 0);
                if (pending_.count(id) > 0) {
                    return id;
                }
            }
        }
        return std::nullopt;
    }

    void attempt(KeptRow&& row) {
        if (const auto holder = pending_holder(row)) {
            row.waiting_on = *holder;
            waiters_[*holder].push_back(row.id);
            if (arrived_.insert(row.id).second) {
                arrival_.push_back(row.id);
            }
            const int64_t id = row.id;
            waiting_.insert_or_assign(id, std::move(row));
            return;
        }
        write(row);
        settle(row.id);
    }

    KeptRow take(int64_t id) {
        auto node = waiting_.extract(id);
        return std::move(node.mapped());
    }

    // `id` holds its final values, or gave up its old ones: whoever waited on it tries again.
    void settle(int64_t id) {
        if (pending_.erase(id) > 0) {
            release(id);
        }
    }

    void release(int64_t holder) {
        std::vector<int64_t> freed{holder};
        while (!freed.empty()) {
            const auto found = waiters_.find(freed.back());
            freed.pop_back();
            if (found == waiters_.end()) {
                continue;
            }
            const std::vector<int64_t> ids = std::move(found->second);
            waiters_.erase(found);
            for (const int64_t id : ids) {
                KeptRow row = take(id);
                if (const auto next = pending_holder(row)) {
                    row.waiting_on = *next;
                    waiters_[*next].push_back(id);
                    waiting_.emplace(id, std::move(row));
                    continue;
                }
                write(row);
                if (pending_.erase(id) > 0) {
                    freed.push_back(id);
                }
            }
        }
    }

    Aside aside_for(size_t column) const {
        const CsvColumn& planned = import_.plan[column];
        if (planned.key != nullptr) {
            return planned.not_null ? Aside::NONE : Aside::NULL_VALUE;
        }
        // NULL passes most rules, but a reference would follow the column to NULL and stay there;
        // a blob of the id keeps a cascading reference attached.
        const bool referenced = referenced_.count(planned.name) > 0;
        return planned.not_null || referenced ? Aside::ID_BLOB : Aside::NULL_VALUE;
    }

    // Sets one column of every unique index `row` changes to a value no other row holds.
    bool step_aside(KeptRow& row) {
        std::string assignments;
        for (const auto& index : indexes_) {
            if (!changes(row, index)) {
                continue;
            }
            for (const size_t column : index.columns) {
                const Aside aside = aside_for(column);
                if (import_.plan[column].name == "label" || aside == Aside::NONE) {
                    continue;
                }
                const std::string name = quote_identifier(import_.columns[column]);
                if (assignments.find(name + " = ") == std::string::npos) {
                    assignments += (assignments.empty() ? "" : ", ") + name +
                                   (aside == Aside::NULL_VALUE ? " = NULL" : " = CAST(id AS BLOB)");
                }
                // The final write puts it back.
                row.changed[column] = 1;
                break;
            }
        }
        if (assignments.empty()) {
            return false;
        }
        Statement aside(db_, "UPDATE " + table_ + " SET " + assignments + " WHERE id = ?");
        run_bound(aside, {Value{row.id}});
        return true;
    }

    // The changed columns of `row`, and nothing else.
    void write(const KeptRow& row) {
        std::string key(row.changed.begin(), row.changed.end());
        auto& statement = updates_[key];
        if (!statement) {
            std::string assignments;
            for (const size_t c : written_) {
                if (row.changed[c] != 0) {
                    assignments += (assignments.empty() ? "" : ", ") + quote_identifier(import_.columns[c]) + " = ?";
                }
            }
            statement = std::make_unique<Statement>(db_, "UPDATE " + table_ + " SET " + assignments + " WHERE id = ?");
        }
        int position = 0;
        for (const size_t c : written_) {
            if (row.changed[c] != 0) {
                bind_value(*statement, ++position, row.values[c]);
            }
        }
        sqlite3_bind_int64(statement->handle(), position + 1, row.id);
        {
            const BoundRun reset_on_exit(*statement);
            while (statement->step()) {
            }
        }
        // The transaction holds the write lock since the ids were read; a row that is not there,
        // or a trigger that skipped it, must not pass for a written row.
        if (sqlite3_changes64(db_) != 1) {
            throw std::runtime_error("Cannot import_csv: element " + row.label + " could not be updated.");
        }
    }

    CsvImport& import_;
    sqlite3* db_;
    std::string table_;
    // Plan positions of the columns written here: all but self-references.
    std::vector<size_t> written_;
    std::vector<UniqueIndex> indexes_;
    std::unique_ptr<Statement> compare_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> updates_;
    // Columns of the collection that a foreign key of some table refers to.
    std::unordered_set<std::string> referenced_;
    // Kept elements not yet holding their final values.
    std::unordered_set<int64_t> pending_;
    std::unordered_map<int64_t, KeptRow> waiting_;
    std::unordered_map<int64_t, std::vector<int64_t>> waiters_;
    // Waiting elements in the order they first waited, to break cycles in file order.
    std::vector<int64_t> arrival_;
    std::unordered_set<int64_t> arrived_;
    std::unordered_set<int64_t> stepped_aside_;
};

}  // namespace

void write_scalar_rows(CsvImport& import) {
    if (import.duplicate_label) {
        throw std::runtime_error(duplicates_message);
    }
    Database& database = import.database;
    sqlite3* db = database.impl().db;
    const std::string& collection = import.collection;
    const std::string table = quote_identifier(collection);

    std::string insert_columns = "id";
    std::vector<size_t> self_references;
    std::vector<size_t> written;
    for (size_t i = 0; i < import.columns.size(); ++i) {
        insert_columns += ", " + quote_identifier(import.columns[i]);
        (import.plan[i].self_reference ? self_references : written).push_back(i);
    }
    const size_t label_index = static_cast<size_t>(
        std::find(import.columns.begin(), import.columns.end(), "label") - import.columns.begin());

    // Foreign keys are on: removals cascade and are refused where a reference forbids them. Every
    // reference the file makes is to an element that exists (checked above) or, for
    // self-references, is set once every row is in place.
    reporting_duplicates([&] {
        std::optional<int64_t> next_id = first_new_id(database, collection);

        std::vector<int64_t> removed;
        std::vector<int64_t> kept;
        const auto& entries = import.labels.entries();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].folded) {
                continue;
            }
            (import.named[i] != 0 ? kept : removed).push_back(std::get<int64_t>(entries[i].value));
            // Stored twins are never named (the check refused that): all of them go.
            for (const Value& twin : entries[i].twins) {
                removed.push_back(std::get<int64_t>(twin));
            }
        }
        std::sort(removed.begin(), removed.end());
        if (!removed.empty()) {
            std::string ids = "[";
            for (const int64_t id : removed) {
                ids += (ids.size() == 1 ? "" : ",") + std::to_string(id);
            }
            ids += "]";
            // References to a leaving element are let go first, so that removing it neither takes
            // an element with it nor is refused; the file states every self-reference anew.
            for (const size_t column : self_references) {
                const std::string name = quote_identifier(import.columns[column]);
                const std::string target = quote_identifier(referenced_column(*import.plan[column].key));
                database.execute("UPDATE " + table + " SET " + name + " = NULL WHERE " + name + " IN (SELECT " +
                                     target + " FROM " + table + " WHERE id IN (SELECT value FROM json_each(?)))",
                                 {Value{ids}});
            }
            Statement remove(db, "DELETE FROM " + table + " WHERE id = ?");
            for (const int64_t id : removed) {
                run_bound(remove, {Value{id}});
            }
        }

        KeptRows kept_rows(import, written, kept);
        Statement insert(db, "INSERT INTO " + table + " (" + insert_columns + ") VALUES (" +
                                 placeholders(import.columns.size() + 1) + ")");
        // With nothing removed, the engine's own numbering (one above the largest id, or above its
        // sequence) gives the same fresh ids, and appends faster.
        const bool engine_numbers = removed.empty();
        // Self-references: the file's labels with their ids, and each row's own id.
        std::unordered_map<std::string, int64_t> file_ids;
        std::vector<int64_t> own_ids;
        const auto insert_new = [&](const std::string& label, std::vector<Value>& params) {
            int64_t id = 0;
            if (!next_id) {
                throw std::runtime_error("Cannot import_csv: collection " + collection +
                                         " has no id left above its largest for a new element.");
            }
            if (engine_numbers) {
                params.front() = nullptr;
                run_bound(insert, params);
                id = sqlite3_last_insert_rowid(db);
            } else {
                id = (*next_id)++;
                params.front() = id;
                run_bound(insert, params);
            }
            if (!self_references.empty()) {
                file_ids.emplace(label, id);
            }
            return id;
        };

        // New elements wait for every kept one when a kept one may give up a value they take.
        std::vector<std::pair<std::string, std::vector<Value>>> new_rows;
        // Rows added after the kept ones, by their place in `own_ids`.
        std::vector<size_t> new_positions;
        std::vector<std::vector<std::string>> references(self_references.size());
        CsvPass pass(import);
        std::vector<std::string> row;
        KeptRow kept_row;
        std::vector<Value> params(import.columns.size() + 1);
        while (pass.next_row(row)) {
            const std::string_view label = import.cell(row, label_index);
            const LabelEntry* stored = find_label(import.labels, label, collection);
            // Kept elements are updated in place: their ids and group rows stay. New ones are
            // inserted with the id in front.
            std::vector<Value>& values = stored != nullptr ? kept_row.values : params;
            const size_t first = stored != nullptr ? 0 : 1;
            values.resize(import.columns.size() + first);
            for (size_t i = 0; i < import.plan.size(); ++i) {
                const CsvColumn& column = import.plan[i];
                const std::string_view cell = import.cell(row, i);
                Value& value = values[first + i];
                if (column.self_reference) {
                    value = nullptr;
                } else if (cell.empty()) {
                    value = nullptr;
                } else if (column.referenced != nullptr) {
                    value = referenced_value(import, *column.referenced, column.key->to_table, cell);
                } else {
                    set_typed_value(import, column, cell, value);
                }
            }
            for (size_t slot = 0; slot < self_references.size(); ++slot) {
                references[slot].emplace_back(import.cell(row, self_references[slot]));
            }
            if (stored != nullptr) {
                kept_row.id = std::get<int64_t>(stored->value);
                kept_row.label.assign(label);
                if (!self_references.empty()) {
                    file_ids.emplace(std::string(label), kept_row.id);
                    own_ids.push_back(kept_row.id);
                }
                kept_rows.offer(kept_row);
            } else if (kept_rows.orders_values()) {
                new_rows.emplace_back(std::string(label), params);
                if (!self_references.empty()) {
                    new_positions.push_back(own_ids.size());
                    own_ids.push_back(0);
                }
            } else {
                const int64_t id = insert_new(std::string(label), params);
                if (!self_references.empty()) {
                    own_ids.push_back(id);
                }
            }
        }
        kept_rows.finish();
        for (size_t i = 0; i < new_rows.size(); ++i) {
            const int64_t id = insert_new(new_rows[i].first, new_rows[i].second);
            if (!self_references.empty()) {
                own_ids[new_positions[i]] = id;
            }
        }

        // Each self-reference as the file gives it, written only where it differs.
        for (size_t slot = 0; slot < self_references.size(); ++slot) {
            const CsvColumn& column = import.plan[self_references[slot]];
            // A reference stores the column it names; to "id" that is the id itself.
            const std::string target_column = referenced_column(*column.key);
            const std::string value = target_column == "id" ? "?1"
                                                            : "(SELECT " + quote_identifier(target_column) + " FROM " +
                                                                  table + " WHERE id = ?1)";
            const std::string name = quote_identifier(column.name);
            Statement update(db, "UPDATE " + table + " SET " + name + " = " + value + " WHERE id = ?2 AND " + name +
                                     " IS NOT " + value + " COLLATE BINARY");
            Statement clear(db, "UPDATE " + table + " SET " + name + " = NULL WHERE id = ? AND " + name +
                                    " IS NOT NULL");
            for (size_t i = 0; i < own_ids.size(); ++i) {
                const std::string& label = references[slot][i];
                if (label.empty()) {
                    run_bound(clear, {Value{own_ids[i]}});
                    continue;
                }
                const auto target = file_ids.find(label);
                if (target == file_ids.end()) {
                    throw std::runtime_error("Cannot import_csv: Could not find an existing element from collection " +
                                             collection + " with label " + label +
                                             ".\nCreate the element before referencing it.");
                }
                run_bound(update, {Value{target->second}, Value{own_ids[i]}});
            }
        }
    });
}

}  // namespace corvane
