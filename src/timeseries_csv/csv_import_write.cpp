#include <sqlite3.h>

#include <algorithm>
#include <cmath>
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
    // ABORT overrides a schema's own conflict clause: REPLACE or IGNORE would drop a row the file
    // gives, where a value given twice must refuse the file.
    const std::string insert_sql =
        "INSERT OR ABORT INTO " + table + " (" + column_list + ") VALUES (" + placeholders(import.columns.size()) + ")";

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

// A UNIQUE rule of the collection as the engine reports it: an index, or a constraint's.
struct UniqueRule {
    // Plan positions of its plain columns; `plain` is false when it has other parts too (an
    // expression, the rowid, a column the file does not give).
    std::vector<size_t> columns;
    std::vector<std::string> collations;
    bool plain = true;
    bool partial = false;
};

// Every UNIQUE rule but the primary key and the one on the label alone, which the file cannot
// change but for surrounding blanks. Read from the engine's catalogue, whatever the names.
std::vector<UniqueRule> unique_rules(const CsvImport& import) {
    sqlite3* db = import.database.impl().db;
    Statement indexes(db, "SELECT name, partial FROM pragma_index_list(?) WHERE \"unique\" AND origin <> 'pk'");
    Statement parts(db, "SELECT cid, name, coll FROM pragma_index_xinfo(?) WHERE key ORDER BY seqno");
    indexes.bind(1, Value{import.collection});
    std::vector<UniqueRule> rules;
    while (indexes.step()) {
        UniqueRule rule;
        rule.partial = sqlite3_column_int(indexes.handle(), 1) != 0;
        const auto name = std::get<std::string>(indexes.column_value(0));
        sqlite3_bind_text64(parts.handle(), 1, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
        const StatementReset reset_parts(parts);
        bool label_only = true;
        while (parts.step()) {
            const auto column = parts.column_value(1);
            const auto* text = std::get_if<std::string>(&column);
            const auto found = text == nullptr || sqlite3_column_int(parts.handle(), 0) < 0
                                   ? import.columns.end()
                                   : std::find(import.columns.begin(), import.columns.end(), *text);
            label_only = label_only && text != nullptr && *text == "label";
            if (found == import.columns.end()) {
                rule.plain = false;
                continue;
            }
            rule.columns.push_back(static_cast<size_t>(found - import.columns.begin()));
            rule.collations.push_back(std::get<std::string>(parts.column_value(2)));
        }
        if (!label_only) {
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

// A UNIQUE value the engine refused, as opposed to any other failure.
bool unique_refusal(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// The kinds of temporary value an element may step aside to in one column, tried in this order:
// NULL, a blob of its id (which no file value equals), then a number or a text of its own that no
// row holds. An index expression may turn one kind into a value some row holds (NULL into 0 under
// coalesce, a blob into a text under lower, or back into the element's own value), so where the
// engine refuses one kind, or it leaves the value held, the next kind follows.
enum class Aside { NULL_VALUE, ID_BLOB, NUMBER, TEXT };

// One element's writes of one phase: its final values, and which of them differ from the stored.
struct RowWrite {
    int64_t id = 0;
    std::string label;
    std::vector<Value> values;
    std::vector<char> changed;
    // Plan positions of columns a later phase changes: they may step aside in this one.
    std::vector<size_t> later_changes;
    // While it waits on a look-up: the element whose value it takes; 0 once the engine refused it.
    int64_t holder = 0;
    // Listed in the order elements first waited.
    bool listed = false;
    bool stepped_aside = false;
    // The schema's refusal of its last temporary, while it has stepped aside in none.
    std::string aside_refusal;
};

// Writes elements in place, each column only where its value changes, so an unchanged element is
// not written at all. The engine alone says whether a UNIQUE value is free. Where a rule is plain
// enough to look up who holds a value exactly, an element waits for that holder without trying,
// which keeps long shifts linear, and a refusal no holder explains is a value given twice. Any
// other refused element waits to the end. There, in at most one round per kind of temporary, every
// waiting element steps aside in the columns it changes, all of them are written with their final
// values, and the ones refused try once more. What the engine still refuses gives a value twice.
class OrderedWrites {
public:
    // `written`: the plan positions this phase writes, `later`: those a later phase writes;
    // `pending`: the ids it may write, any of which may still hold a value another takes.
    OrderedWrites(CsvImport& import, std::vector<size_t> written, const std::vector<size_t>& later,
                  const std::vector<int64_t>& pending, const std::vector<UniqueRule>& rules)
        : import_(import), db_(import.database.impl().db), table_(quote_identifier(import.collection)),
          written_(std::move(written)) {
        compare_ = std::make_unique<Statement>(db_, comparison_sql());
        std::vector<char> in_phase(import.plan.size(), 0);
        for (const size_t c : written_) {
            in_phase[c] = 1;
        }

        std::unordered_set<std::string> referenced;
        for (const auto& [table, definition] : import.database.impl().schema->tables) {
            for (const auto& key : definition.foreign_keys) {
                if (key.to_table == import.collection) {
                    referenced.insert(key.to_column);
                }
            }
        }
        asides_.resize(import.plan.size());
        const auto may_step_aside = [&](size_t c) {
            if (asides_[c].empty() && import.plan[c].name != "label") {
                asides_[c] = aside_kinds(import.plan[c], referenced);
                levels_ = std::max(levels_, asides_[c].size());
            }
        };
        for (const UniqueRule& rule : rules) {
            const bool exact = rule.plain && !rule.partial &&
                               std::all_of(rule.columns.begin(), rule.columns.end(), [&](size_t c) { return in_phase[c]; });
            // A plain rule over none of this phase's columns is one its writes cannot break.
            const bool untouched = rule.plain && !rule.partial &&
                                   std::none_of(rule.columns.begin(), rule.columns.end(), [&](size_t c) { return in_phase[c]; });
            every_rule_exact_ = every_rule_exact_ && (exact || untouched);
            // What else a rule reads is not known here: any column of the phase may free it.
            for (const size_t c : rule.plain && !rule.partial ? rule.columns : written_) {
                if (in_phase[c] != 0) {
                    may_step_aside(c);
                }
            }
            // A rule over a column of a later phase as well may hold this one up until that
            // column steps aside.
            for (const size_t c : later) {
                if (std::find(rule.columns.begin(), rule.columns.end(), c) != rule.columns.end()) {
                    may_step_aside(c);
                    later_in_rules_ = true;
                }
            }
            if (!exact) {
                continue;
            }
            std::string condition;
            for (size_t i = 0; i < rule.columns.size(); ++i) {
                condition += quote_identifier(import.columns[rule.columns[i]]) + " = ? COLLATE " +
                             quote_identifier(rule.collations[i]) + " AND ";
            }
            lookups_.push_back({rule.columns, std::make_unique<Statement>(db_, "SELECT id FROM " + table_ + " WHERE " +
                                                                                   condition + "id <> ? LIMIT 1")});
        }
        // Only a look-up makes an element wait for another.
        if (!lookups_.empty()) {
            pending_.insert(pending.begin(), pending.end());
        }
    }

    // Whether an element should say which columns of a later phase it changes.
    bool later_in_rules() const { return later_in_rules_; }

    // The next element of the file: written now, or waiting.
    void offer(RowWrite& row) {
        if (later_in_rules_ && !row.later_changes.empty()) {
            later_.push_back({row.id, row.later_changes});
        }
        if (!compare(row)) {
            settle(row.id);
            drain();
            return;
        }
        if (try_row(row)) {
            drain();
            return;
        }
        park(std::move(row));
        row = RowWrite{};
    }

    // Every element has been offered. The ones still waiting step aside and are written, round by
    // round, each round with the next kind of temporary; each round costs a few writes of every
    // waiting element, so a file takes time linear in its rows whatever its order and its rules.
    void finish() {
        std::vector<int64_t> waiting;
        for (const int64_t id : order_) {
            if (rows_.count(id) > 0) {
                waiting.push_back(id);
            }
        }
        if (waiting.empty()) {
            return;
        }
        // A value may also be held up by a column a later phase changes, of any element.
        for (auto& [id, columns] : later_) {
            RowWrite bystander;
            bystander.id = id;
            bystander.changed.assign(import_.plan.size(), 0);
            bystander.later_changes = std::move(columns);
            step_aside(bystander, 0);
        }
        for (size_t level = 0; level < levels_ && !waiting.empty(); ++level) {
            find_free_numbers();
            bool moved = false;
            for (const int64_t id : waiting) {
                moved = step_aside(rows_.at(id), level) || moved;
            }
            // The kinds from this one on were all tried: another round would change nothing.
            if (!moved) {
                break;
            }
            std::vector<int64_t> refused = write_all(waiting);
            if (refused.size() < waiting.size() && !refused.empty()) {
                refused = write_all(refused);
            }
            waiting.swap(refused);
        }
        for (const int64_t id : waiting) {
            const RowWrite& row = rows_.at(id);
            // Nothing could free what the schema refused as a temporary.
            if (!row.stepped_aside && !row.aside_refusal.empty()) {
                throw std::runtime_error(row.aside_refusal);
            }
        }
        if (!waiting.empty()) {
            throw std::runtime_error(duplicates_message);
        }
    }

private:
    struct Lookup {
        std::vector<size_t> columns;
        std::unique_ptr<Statement> holder;
    };

    static std::vector<Aside> aside_kinds(const CsvColumn& column, const std::unordered_set<std::string>& referenced) {
        // A reference can only let go: any other value must name an element.
        if (column.key != nullptr) {
            return column.not_null ? std::vector<Aside>{} : std::vector<Aside>{Aside::NULL_VALUE};
        }
        // NULL passes most rules, but a reference would follow the column to NULL and stay there;
        // the other kinds are the element's own, so a cascading reference comes back with it.
        std::vector<Aside> kinds;
        if (!column.not_null && referenced.count(column.name) == 0) {
            kinds.push_back(Aside::NULL_VALUE);
        }
        kinds.push_back(Aside::ID_BLOB);
        const bool number = column.type == DataType::INTEGER || column.type == DataType::REAL;
        kinds.push_back(number && !column.timestamp ? Aside::NUMBER : Aside::TEXT);
        return kinds;
    }

    // Whether each final value differs from the stored one, as the engine compares them (the
    // column's affinity applied, letter case counting). A reference that already names the
    // element the file's label names is the same under the referenced column's own collation and
    // affinity, as the engine's key check compares it.
    std::string comparison_sql() const {
        std::string tests;
        for (size_t i = 0; i < written_.size(); ++i) {
            const CsvColumn& column = import_.plan[written_[i]];
            const std::string parameter = "?" + std::to_string(i + 1);
            const std::string stored = "R." + quote_identifier(import_.columns[written_[i]]);
            std::string test = stored + " IS " + parameter + " COLLATE BINARY";
            if (column.key != nullptr) {
                // CASE looks the referenced row up only when the bytes differ.
                const std::string target = "P." + quote_identifier(referenced_column(*column.key));
                test = "CASE WHEN " + test + " THEN 1 ELSE EXISTS (SELECT 1 FROM " +
                       quote_identifier(column.key->to_table) + " AS P WHERE " + target + " = " + stored + " AND " +
                       target + " IS " + parameter + " COLLATE BINARY) END";
            }
            tests += (i == 0 ? "" : ", ") + test;
        }
        return "SELECT " + tests + " FROM " + table_ + " AS R WHERE R.id = ?" + std::to_string(written_.size() + 1);
    }

    // Reads which final values differ from the stored ones; false when none does.
    bool compare(RowWrite& row) {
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

    // An element not yet holding its final values that holds a value `row` takes, where a rule
    // tells exactly.
    std::optional<int64_t> pending_holder(const RowWrite& row) {
        for (auto& lookup : lookups_) {
            if (std::none_of(lookup.columns.begin(), lookup.columns.end(), [&](size_t c) { return row.changed[c]; })) {
                continue;
            }
            Statement& holder = *lookup.holder;
            for (size_t i = 0; i < lookup.columns.size(); ++i) {
                bind_value(holder, static_cast<int>(i + 1), row.values[lookup.columns[i]]);
            }
            sqlite3_bind_int64(holder.handle(), static_cast<int>(lookup.columns.size() + 1), row.id);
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

    // Writes `row` unless a look-up says whom it waits on; true when written.
    bool try_row(RowWrite& row) {
        if (const auto holder = pending_holder(row)) {
            row.holder = *holder;
            return false;
        }
        row.holder = 0;
        if (!write(row)) {
            // Every rule looked up exactly, and no one who may still give the value up holds it:
            // an element that keeps it does, and the file gives it twice.
            if (every_rule_exact_) {
                throw std::runtime_error(duplicates_message);
            }
            return false;
        }
        settle(row.id);
        return true;
    }

    void park(RowWrite&& row) {
        const int64_t id = row.id;
        if (!row.listed) {
            row.listed = true;
            order_.push_back(id);
        }
        if (row.holder != 0) {
            waiters_[row.holder].push_back(id);
        }
        rows_.insert_or_assign(id, std::move(row));
    }

    // `id` holds its final values: whoever waited on it tries again.
    void settle(int64_t id) {
        if (pending_.erase(id) == 0) {
            return;
        }
        const auto found = waiters_.find(id);
        if (found == waiters_.end()) {
            return;
        }
        for (const int64_t waiter : found->second) {
            ready_.emplace_back(waiter, id);
        }
        waiters_.erase(found);
    }

    // The waiters of every element written try again; a waiter that waits elsewhere by now is
    // passed over.
    void drain() {
        while (!ready_.empty()) {
            const auto [id, holder] = ready_.back();
            ready_.pop_back();
            const auto found = rows_.find(id);
            if (found == rows_.end() || found->second.holder != holder) {
                continue;
            }
            auto node = rows_.extract(found);
            if (!try_row(node.mapped())) {
                park(std::move(node.mapped()));
            }
        }
    }

    // Writes each of `ids` with its final values; the ones the engine refuses, in order.
    std::vector<int64_t> write_all(const std::vector<int64_t>& ids) {
        std::vector<int64_t> refused;
        for (const int64_t id : ids) {
            const auto found = rows_.find(id);
            if (write(found->second)) {
                rows_.erase(found);
            } else {
                refused.push_back(id);
            }
        }
        return refused;
    }

    // For each column that may step aside to a number: one that, added to an element's id, gives
    // a value above every number the column holds and every id, which a blob of an id may stand
    // for under an index expression. Nothing where that would leave the exact integers.
    void find_free_numbers() {
        free_numbers_.assign(import_.plan.size(), std::nullopt);
        for (size_t c = 0; c < asides_.size(); ++c) {
            if (std::find(asides_[c].begin(), asides_[c].end(), Aside::NUMBER) == asides_[c].end()) {
                continue;
            }
            const std::string column = quote_identifier(import_.columns[c]);
            Statement range(db_, "SELECT (SELECT max(" + column + ") FROM " + table_ + " WHERE typeof(" + column +
                                     ") IN ('integer', 'real')), min(id), max(id) FROM " + table_);
            range.step();
            const auto number = [&](int i) -> std::optional<double> {
                if (sqlite3_column_type(range.handle(), i) == SQLITE_NULL) {
                    return std::nullopt;
                }
                return sqlite3_column_double(range.handle(), i);
            };
            constexpr double exact_limit = 9007199254740992.0;  // 2^53
            const double lowest_id = number(1).value_or(0);
            const double highest = std::max(std::floor(number(0).value_or(0)), number(2).value_or(0));
            const double offset = highest + 1 - lowest_id;
            if (offset + number(2).value_or(0) < exact_limit && highest > -exact_limit) {
                free_numbers_[c] = static_cast<int64_t>(offset);
            }
        }
    }

    // Sets each column `row` changes that a UNIQUE rule may read, and each it changes in a later
    // phase, to a temporary of the kind `level` names (or the last one the column has), else of
    // the next kinds; the row's final write puts them right. True when the engine took one.
    bool step_aside(RowWrite& row, size_t level) {
        std::vector<size_t> columns;
        for (const size_t c : written_) {
            if (row.changed[c] != 0 && !asides_[c].empty()) {
                columns.push_back(c);
            }
        }
        for (const size_t c : row.later_changes) {
            if (!asides_[c].empty()) {
                columns.push_back(c);
            }
        }
        std::string previous;
        for (; !columns.empty() && level < levels_; ++level) {
            std::string assignments;
            std::vector<int64_t> numbers;
            bool available = true;
            for (const size_t c : columns) {
                const Aside kind = asides_[c][std::min(level, asides_[c].size() - 1)];
                std::string value = "CAST(id AS BLOB)";
                if (kind == Aside::NULL_VALUE) {
                    value = "NULL";
                } else if (kind == Aside::TEXT) {
                    value = "char(26) || id";
                } else if (kind == Aside::NUMBER) {
                    available = available && free_numbers_[c].has_value();
                    numbers.push_back(free_numbers_[c].value_or(0));
                    value = "? + id";
                }
                assignments += (assignments.empty() ? "" : ", ") + quote_identifier(import_.columns[c]) + " = " + value;
            }
            if (!available || assignments == previous) {
                continue;
            }
            previous = assignments;
            auto& statement = aside_statements_[assignments];
            if (!statement) {
                statement =
                    std::make_unique<Statement>(db_, "UPDATE OR ABORT " + table_ + " SET " + assignments + " WHERE id = ?");
            }
            int position = 0;
            for (const int64_t number : numbers) {
                sqlite3_bind_int64(statement->handle(), ++position, number);
            }
            sqlite3_bind_int64(statement->handle(), position + 1, row.id);
            const Step step = run_update(*statement);
            if (step == Step::DONE && sqlite3_changes64(db_) == 1) {
                row.stepped_aside = true;
                return true;
            }
            if (step == Step::REFUSED) {
                row.aside_refusal = refusal_;
            }
        }
        return false;
    }

    // How the engine took an update. A refused one is undone, as ABORT undoes a statement.
    enum class Step { DONE, UNIQUE_REFUSED, REFUSED };

    // Steps an update; a failure other than a refused constraint throws. The engine's message of
    // a refusal is kept in `refusal_`.
    Step run_update(Statement& statement) {
        const BoundRun reset_on_exit(statement);
        const int rc = sqlite3_step(statement.handle());
        if (rc == SQLITE_DONE) {
            return Step::DONE;
        }
        refusal_ = "Failed to execute statement: " + engine_message(db_);
        if ((rc & 0xff) != SQLITE_CONSTRAINT) {
            throw std::runtime_error(refusal_);
        }
        return unique_refusal(db_) ? Step::UNIQUE_REFUSED : Step::REFUSED;
    }

    // The changed columns of `row`, and nothing else; false when a UNIQUE value is not free. ABORT
    // overrides a schema's own conflict clause, so REPLACE or IGNORE never deletes or skips a row.
    bool write(const RowWrite& row) {
        std::string key(row.changed.begin(), row.changed.end());
        auto& statement = updates_[key];
        if (!statement) {
            std::string assignments;
            for (const size_t c : written_) {
                if (row.changed[c] != 0) {
                    assignments += (assignments.empty() ? "" : ", ") + quote_identifier(import_.columns[c]) + " = ?";
                }
            }
            statement = std::make_unique<Statement>(db_, "UPDATE OR ABORT " + table_ + " SET " + assignments +
                                                             " WHERE id = ?");
        }
        int position = 0;
        for (const size_t c : written_) {
            if (row.changed[c] != 0) {
                bind_value(*statement, ++position, row.values[c]);
            }
        }
        sqlite3_bind_int64(statement->handle(), position + 1, row.id);
        const Step step = run_update(*statement);
        if (step == Step::REFUSED) {
            throw std::runtime_error(refusal_);
        }
        if (step == Step::UNIQUE_REFUSED) {
            return false;
        }
        // The transaction holds the write lock since the ids were read; a row that is not there,
        // or a trigger that skipped it, must not pass for a written row.
        if (sqlite3_changes64(db_) != 1) {
            throw std::runtime_error("Cannot import_csv: element " + row.label + " could not be updated.");
        }
        return true;
    }

    CsvImport& import_;
    sqlite3* db_;
    std::string table_;
    std::vector<size_t> written_;
    std::unique_ptr<Statement> compare_;
    std::vector<Lookup> lookups_;
    // By plan position: the kinds of temporary a column steps aside to; none for columns no
    // UNIQUE rule may read.
    std::vector<std::vector<Aside>> asides_;
    size_t levels_ = 0;
    std::vector<std::optional<int64_t>> free_numbers_;
    bool later_in_rules_ = false;
    // Whether the look-ups tell of every rule this phase's writes may break.
    bool every_rule_exact_ = true;
    // Elements with the columns a later phase changes.
    std::vector<std::pair<int64_t, std::vector<size_t>>> later_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> updates_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> aside_statements_;
    // Elements not yet holding their final values.
    std::unordered_set<int64_t> pending_;
    // Elements offered and not yet written: the one list of what is left to write.
    std::unordered_map<int64_t, RowWrite> rows_;
    std::unordered_map<int64_t, std::vector<int64_t>> waiters_;
    // Waiters of a settled element, with that element: stale once the waiter waits elsewhere.
    std::vector<std::pair<int64_t, int64_t>> ready_;
    // Waiting elements in the order they first waited.
    std::vector<int64_t> order_;
    std::string refusal_;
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

        const std::vector<UniqueRule> rules = unique_rules(import);
        OrderedWrites kept_rows(import, written, self_references, kept, rules);
        // Where a UNIQUE rule holds a self-reference beside other columns, a kept element tells
        // which self-references the file changes (by the label they lead to), so that it can
        // step aside in them too before they are written.
        std::vector<std::unique_ptr<Statement>> stored_references;
        if (kept_rows.later_in_rules()) {
            for (const size_t column : self_references) {
                const std::string name = quote_identifier(import.columns[column]);
                const std::string target = quote_identifier(referenced_column(*import.plan[column].key));
                stored_references.push_back(std::make_unique<Statement>(
                    db, "SELECT trim(P.label, ' ' || char(9, 10, 13)) FROM " + table + " C JOIN " + table + " P ON P." +
                            target + " = C." + name + " WHERE C.id = ? LIMIT 1"));
            }
        }
        Statement insert(db, "INSERT OR ABORT INTO " + table + " (" + insert_columns + ") VALUES (" +
                                 placeholders(import.columns.size() + 1) + ")");
        // With nothing removed, the engine's own numbering (one above the largest id, or above its
        // sequence) gives the same fresh ids, and appends faster.
        const bool engine_numbers = removed.empty();
        // Self-references: the file's labels with their ids, and each row's own id and label.
        std::unordered_map<std::string, int64_t> file_ids;
        std::vector<int64_t> own_ids;
        std::vector<std::string> own_labels;
        const auto insert_new = [&](const std::string& label, std::vector<Value>& params) {
            if (!next_id) {
                throw std::runtime_error("Cannot import_csv: collection " + collection +
                                         " has no id left above its largest for a new element.");
            }
            params.front() = engine_numbers ? Value{nullptr} : Value{*next_id};
            run_bound(insert, params);
            const int64_t id = sqlite3_last_insert_rowid(db);
            next_id = id < std::numeric_limits<int64_t>::max() ? std::optional<int64_t>(id + 1) : std::nullopt;
            if (!self_references.empty()) {
                file_ids.emplace(label, id);
            }
            return id;
        };

        // New elements wait for every kept one when a kept one may give up a value they take.
        const bool new_rows_wait = !rules.empty();
        std::vector<std::pair<std::string, std::vector<Value>>> new_rows;
        // Rows added after the kept ones, by their place in `own_ids`.
        std::vector<size_t> new_positions;
        std::vector<std::vector<std::string>> references(self_references.size());
        CsvPass pass(import);
        std::vector<std::string> row;
        RowWrite kept_row;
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
            if (!self_references.empty()) {
                own_labels.emplace_back(label);
            }
            if (stored != nullptr) {
                kept_row.id = std::get<int64_t>(stored->value);
                kept_row.label.assign(label);
                kept_row.later_changes.clear();
                for (size_t slot = 0; slot < stored_references.size(); ++slot) {
                    Statement& read = *stored_references[slot];
                    sqlite3_bind_int64(read.handle(), 1, kept_row.id);
                    const BoundRun reset_on_exit(read);
                    const Value stored_label = read.step() ? read.column_value(0) : Value{};
                    const auto* text = std::get_if<std::string>(&stored_label);
                    if ((text == nullptr ? std::string() : *text) != references[slot].back()) {
                        kept_row.later_changes.push_back(self_references[slot]);
                    }
                }
                if (!self_references.empty()) {
                    file_ids.emplace(std::string(label), kept_row.id);
                    own_ids.push_back(kept_row.id);
                }
                kept_rows.offer(kept_row);
            } else if (new_rows_wait) {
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
        if (self_references.empty()) {
            return;
        }

        // Each self-reference as the file gives it, once every element is in place, written the
        // same way: only where it differs, a UNIQUE one after whoever gives its value up.
        std::vector<std::unique_ptr<Statement>> targets;
        for (const size_t column : self_references) {
            // A reference stores the column it names; to "id" that is the id itself.
            const std::string target = referenced_column(*import.plan[column].key);
            targets.push_back(target == "id" ? nullptr
                                             : std::make_unique<Statement>(db, "SELECT " + quote_identifier(target) +
                                                                                   " FROM " + table + " WHERE id = ?"));
        }
        OrderedWrites references_written(import, self_references, {}, own_ids, rules);
        RowWrite reference_row;
        for (size_t i = 0; i < own_ids.size(); ++i) {
            reference_row.id = own_ids[i];
            reference_row.label = own_labels[i];
            reference_row.values.assign(import.columns.size(), Value{});
            for (size_t slot = 0; slot < self_references.size(); ++slot) {
                const std::string& label = references[slot][i];
                if (label.empty()) {
                    continue;
                }
                const auto target = file_ids.find(label);
                if (target == file_ids.end()) {
                    throw std::runtime_error("Cannot import_csv: Could not find an existing element from collection " +
                                             collection + " with label " + label +
                                             ".\nCreate the element before referencing it.");
                }
                Value& value = reference_row.values[self_references[slot]];
                if (targets[slot] == nullptr) {
                    value = target->second;
                    continue;
                }
                Statement& read = *targets[slot];
                sqlite3_bind_int64(read.handle(), 1, target->second);
                const BoundRun reset_on_exit(read);
                value = read.step() ? read.column_value(0) : Value{};
            }
            references_written.offer(reference_row);
        }
        references_written.finish();
    });
}

}  // namespace corvane
