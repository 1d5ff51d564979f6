#include "timeseries_csv/ordered_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "database/database_impl.h"
#include "timeseries_csv/csv_tables.h"

namespace corvane {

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

namespace {

// An index's SQL taken apart: the text between the parentheses of its column list, that list's
// parts (each without ASC or DESC) and its WHERE clause (without the keyword). Empty parts where
// the text has no such list.
struct IndexText {
    std::string list;
    std::vector<std::string> parts;
    std::string where;
};

bool word_at_end(const std::string& text, const char* word) {
    const size_t length = std::char_traits<char>::length(word);
    if (text.size() <= length) {
        return false;
    }
    const size_t at = text.size() - length;
    const char before = text[at - 1];
    return (std::isspace(static_cast<unsigned char>(before)) != 0 || before == ')') &&
           std::equal(text.begin() + static_cast<long>(at), text.end(), word,
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// From the first '(' outside quotes and comments to its match, split at the commas between.
IndexText index_text(const std::string& sql) {
    size_t depth = 0;
    size_t open = std::string::npos;
    size_t part_start = 0;
    IndexText text;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            // A doubled quote inside is one quote: the scan closes and reopens over it.
            i = sql.find(close, i + 1);
            if (i == std::string::npos) {
                return {};
            }
        } else if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
            if (i == std::string::npos) {
                return {};
            }
        } else if (sql.compare(i, 2, "/*") == 0) {
            i = sql.find("*/", i + 2);
            if (i == std::string::npos) {
                return {};
            }
            ++i;
        } else if (c == '(') {
            if (depth++ == 0) {
                open = i;
                part_start = i + 1;
            }
        } else if (c == ',' && depth == 1) {
            text.parts.push_back(trimmed(sql.substr(part_start, i - part_start)));
            part_start = i + 1;
        } else if (c == ')') {
            if (depth == 0) {
                return {};
            }
            if (--depth == 0) {
                text.parts.push_back(trimmed(sql.substr(part_start, i - part_start)));
                text.list = sql.substr(open + 1, i - open - 1);
                for (auto& part : text.parts) {
                    for (const char* order : {"asc", "desc"}) {
                        if (word_at_end(part, order)) {
                            part = trimmed(part.substr(0, part.size() - std::char_traits<char>::length(order)));
                        }
                    }
                }
                const std::string tail = trimmed(sql.substr(i + 1));
                if (tail.size() > 5 && std::equal(tail.begin(), tail.begin() + 5, "where", [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == b;
                    }) && (std::isspace(static_cast<unsigned char>(tail[5])) != 0 || tail[5] == '(')) {
                    text.where = tail.substr(5);
                }
                return text;
            }
        }
    }
    return {};
}

// A connection to an empty database of its own, closed on every path.
class ScratchDatabase {
public:
    ScratchDatabase() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~ScratchDatabase() { sqlite3_close(db_); }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    bool run(const std::string& sql) const {
        return db_ != nullptr && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// For each rule, given as the list of its key parts, the plan positions of the columns whose
// change changes its key. The engine tells: in a database of its own, the collection's table
// gets one plain index per rule over the rule's key alone, without its WHERE, and the program
// of an update of each column shows which of them it rewrites. That follows expressions and
// generated columns (a VIRTUAL or STORED column over another) as the engine itself does.
// Nothing where the engine could not compile it.
std::optional<std::vector<std::vector<size_t>>> key_reads(const CsvImport& import,
                                                          const std::vector<std::string>& key_lists) {
    sqlite3* db = import.database.impl().db;
    Statement definition(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ? COLLATE NOCASE");
    definition.bind(1, Value{import.collection});
    if (!definition.step()) {
        return std::nullopt;
    }
    const Value table_sql = definition.column_value(0);
    const auto* create_table = std::get_if<std::string>(&table_sql);
    const ScratchDatabase scratch;
    if (create_table == nullptr || !scratch.run("PRAGMA foreign_keys = OFF") || !scratch.run(*create_table)) {
        return std::nullopt;
    }
    const std::string table = quote_identifier(import.collection);
    for (size_t r = 0; r < key_lists.size(); ++r) {
        if (key_lists[r].empty() ||
            !scratch.run("CREATE INDEX " + quote_identifier("key_" + std::to_string(r)) + " ON " + table + "(" +
                         key_lists[r] + ")")) {
            return std::nullopt;
        }
    }
    std::unordered_map<int64_t, size_t> rule_of_root;
    {
        Statement roots(scratch.handle(), "SELECT rootpage, name FROM sqlite_schema WHERE type = 'index'");
        while (roots.step()) {
            const std::string name = std::get<std::string>(roots.column_value(1));
            if (name.rfind("key_", 0) == 0) {
                rule_of_root[sqlite3_column_int64(roots.handle(), 0)] = std::stoul(name.substr(4));
            }
        }
    }
    std::vector<std::vector<size_t>> reads(key_lists.size());
    for (size_t c = 0; c < import.columns.size(); ++c) {
        const std::string column = quote_identifier(import.columns[c]);
        // ABORT, so that no REPLACE clause of the schema makes the update rewrite every index.
        Statement program(scratch.handle(),
                          "EXPLAIN UPDATE OR ABORT " + table + " SET " + column + " = " + column);
        std::vector<char> seen(key_lists.size(), 0);
        while (program.step()) {
            const auto* opcode = reinterpret_cast<const char*>(sqlite3_column_text(program.handle(), 1));
            if (opcode == nullptr || std::string_view(opcode) != "OpenWrite") {
                continue;
            }
            const auto found = rule_of_root.find(sqlite3_column_int64(program.handle(), 3));
            if (found != rule_of_root.end() && seen[found->second] == 0) {
                seen[found->second] = 1;
                reads[found->second].push_back(c);
            }
        }
    }
    return reads;
}

}  // namespace

// Every UNIQUE rule but the primary key and the one on the label alone, which the file cannot
// change but for surrounding blanks. Read from the engine's catalogue, whatever the names.
std::vector<UniqueRule> unique_rules(const CsvImport& import) {
    sqlite3* db = import.database.impl().db;
    Statement indexes(db, "SELECT L.name, L.partial, S.sql FROM pragma_index_list(?) AS L LEFT JOIN sqlite_schema AS S "
                          "ON S.type = 'index' AND S.name = L.name WHERE L.\"unique\" AND L.origin <> 'pk'");
    Statement parts(db, "SELECT cid, name, coll FROM pragma_index_xinfo(?) WHERE key ORDER BY seqno");
    indexes.bind(1, Value{import.collection});
    std::vector<UniqueRule> rules;
    // Each rule's key parts as an index's column list.
    std::vector<std::string> key_lists;
    while (indexes.step()) {
        UniqueRule rule;
        rule.partial = sqlite3_column_int(indexes.handle(), 1) != 0;
        const auto name = std::get<std::string>(indexes.column_value(0));
        const Value index_sql = indexes.column_value(2);
        sqlite3_bind_text64(parts.handle(), 1, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
        const StatementReset reset_parts(parts);
        bool label_only = true;
        bool expression = false;
        std::string key_list;
        while (parts.step()) {
            const auto column = parts.column_value(1);
            const auto* text = std::get_if<std::string>(&column);
            expression = expression || text == nullptr;
            if (text != nullptr) {
                key_list += (key_list.empty() ? "" : ", ") + quote_identifier(*text);
            }
            rule.key_parts.push_back(text == nullptr ? std::string() : quote_identifier(*text));
            rule.key_collations.push_back(std::get<std::string>(parts.column_value(2)));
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
            // An expression's text, and a WHERE clause, are only in the index's own SQL.
            const auto* sql = std::get_if<std::string>(&index_sql);
            const IndexText text = sql == nullptr ? IndexText{} : index_text(*sql);
            if (expression) {
                key_list = text.list;
                rule.key_parts = text.parts.size() == rule.key_parts.size() ? text.parts : std::vector<std::string>{};
            }
            rule.where = rule.partial ? text.where : std::string();
            if (rule.partial && rule.where.empty()) {
                rule.key_parts.clear();
            }
            key_lists.push_back(std::move(key_list));
            rules.push_back(std::move(rule));
        }
    }
    const auto reads = rules.empty() ? std::nullopt : key_reads(import, key_lists);
    for (size_t r = 0; r < rules.size(); ++r) {
        if (reads) {
            rules[r].key_columns = (*reads)[r];
        } else {
            for (size_t c = 0; c < import.columns.size(); ++c) {
                rules[r].key_columns.push_back(c);
            }
        }
    }
    return rules;
}

namespace {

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

}  // namespace

class OrderedWrites::State {
public:
    // `written`: the plan positions this phase writes, `later`: those a later phase writes;
    // `pending`: the ids it may write, any of which may still hold a value another takes.
    State(CsvImport& import, std::vector<size_t> written, const std::vector<size_t>& later,
                  const std::vector<int64_t>& pending, const std::vector<UniqueRule>& rules)
        : import_(import), db_(import.database.impl().db), table_(quote_identifier(import.collection)),
          written_(std::move(written)) {
        compare_ = std::make_unique<Statement>(db_, comparison_sql());
        std::vector<char> in_phase(import.plan.size(), 0);
        for (const size_t c : written_) {
            in_phase[c] = 1;
        }

        const std::unordered_set<std::string> referenced =
            referenced_columns(*import.database.impl().schema, import.collection);
        asides_.resize(import.plan.size());
        free_numbers_.assign(import.plan.size(), std::nullopt);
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
            // Only a column its key reads may free a value; one that only its WHERE reads is
            // written with the rest of the row, and a row refused for it tries once more.
            for (const size_t c : rule.key_columns) {
                if (in_phase[c] != 0) {
                    may_step_aside(c);
                }
            }
            // A rule over a column of a later phase as well may hold this one up until that
            // column steps aside.
            for (const size_t c : later) {
                if (std::find(rule.key_columns.begin(), rule.key_columns.end(), c) != rule.key_columns.end()) {
                    may_step_aside(c);
                    later_in_rules_ = true;
                }
            }
            if (!exact) {
                if (!untouched) {
                    add_refusal_lookup(rule, in_phase);
                }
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
        if (!lookups_.empty() || !refusal_lookups_.empty()) {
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

    // Every element has been offered. What still waits is written as long as the writes make
    // progress: first every element no one pending is known to hold up tries again; where none
    // goes in, each element others wait on steps aside, one per cycle, and its waiters follow it
    // at once; where that frees nothing and some element waits on no one known, every one steps
    // aside.
    // Each pass costs a write or a look-up of every waiting element, and each either writes one
    // or spends a kind of temporary of one, so a shift, a rotation or swaps take one pass.
    void finish() {
        if (rows_.empty()) {
            return;
        }
        find_free_numbers();
        // A value may also be held up by a column a later phase changes, of any element.
        for (auto& [id, columns] : later_) {
            RowWrite bystander;
            bystander.id = id;
            bystander.changed.assign(import_.plan.size(), 0);
            bystander.later_changes = std::move(columns);
            step_aside(bystander);
        }
        while (!rows_.empty()) {
            const bool wrote = retry_unblocked();
            // Where no one is known to hold up an element still refused, passes that each write
            // only the next link of a chain would cost as many passes as links: those elements
            // step aside at once instead.
            if (wrote && !any_unblocked()) {
                continue;
            }
            find_free_numbers();
            if (step_aside_held() || step_aside_unblocked() || wrote) {
                continue;
            }
            break;
        }
        for (const int64_t id : order_) {
            const auto found = rows_.find(id);
            // A column that never took a temporary could not free what the row needs.
            if (found != rows_.end() && !found->second.aside_refusal.empty()) {
                throw std::runtime_error(found->second.aside_refusal);
            }
        }
        if (!rows_.empty()) {
            throw std::runtime_error(duplicates_message);
        }
    }

private:
    struct Lookup {
        // Plan positions of the columns its rule's key reads.
        std::vector<size_t> columns;
        std::unique_ptr<Statement> holder;
    };

    // Under a rule no plain look-up tells, who holds the key a row would have: the engine reads
    // the rule's own key parts and WHERE over the stored row with the changed values in place,
    // so an expression, a collation or a partial rule counts as in the index itself. None where
    // the key reads what that row cannot give (a generated column, the rowid): the engine cannot
    // compile the look-up, and a refused element then waits to the end.
    void add_refusal_lookup(const UniqueRule& rule, const std::vector<char>& in_phase) {
        if (rule.key_parts.empty() ||
            std::any_of(rule.key_parts.begin(), rule.key_parts.end(), [](const std::string& p) { return p.empty(); })) {
            return;
        }
        std::string row_sql;
        {
            Statement columns(db_, "SELECT name FROM pragma_table_xinfo(?) WHERE hidden = 0");
            columns.bind(1, Value{import_.collection});
            while (columns.step()) {
                const std::string name = std::get<std::string>(columns.column_value(0));
                const std::string column = quote_identifier(name);
                std::string value = "S." + column;
                const auto found = std::find(import_.columns.begin(), import_.columns.end(), name);
                if (found != import_.columns.end() && in_phase[static_cast<size_t>(found - import_.columns.begin())]) {
                    const auto position = static_cast<size_t>(
                        std::find(written_.begin(), written_.end(), static_cast<size_t>(found - import_.columns.begin())) -
                        written_.begin());
                    value = "CASE WHEN ?" + std::to_string(2 + 2 * position) + " THEN ?" +
                            std::to_string(3 + 2 * position) + " ELSE S." + column + " END";
                }
                row_sql += (row_sql.empty() ? "" : ", ") + value + " AS " + column;
            }
        }
        std::string held;
        std::string wanted;
        for (size_t i = 0; i < rule.key_parts.size(); ++i) {
            held += (i == 0 ? "(" : ", (") + rule.key_parts[i] + ") COLLATE " + quote_identifier(rule.key_collations[i]);
            wanted += (i == 0 ? "(" : ", (") + rule.key_parts[i] + ")";
        }
        const std::string where = rule.where.empty() ? std::string() : " WHERE (" + rule.where + ")";
        const std::string new_key = "SELECT " + wanted + " FROM (SELECT " + row_sql + " FROM " + table_ +
                                    " AS S WHERE S.id = ?1)" + where;
        // Compiled alone first: a name the row does not give would otherwise be read from the
        // holder's side.
        sqlite3_stmt* alone = nullptr;
        const int rc = sqlite3_prepare_v2(db_, new_key.c_str(), -1, &alone, nullptr);
        sqlite3_finalize(alone);
        if (rc != SQLITE_OK) {
            return;
        }
        const std::string sql = "SELECT H.id FROM " + table_ + " AS H WHERE H.id <> ?1" +
                                (rule.where.empty() ? "" : " AND (" + rule.where + ")") + " AND (" + held + ") = (" +
                                new_key + ") LIMIT 1";
        sqlite3_stmt* check = nullptr;
        const int compiled = sqlite3_prepare_v2(db_, sql.c_str(), -1, &check, nullptr);
        sqlite3_finalize(check);
        if (compiled == SQLITE_OK) {
            refusal_lookups_.push_back({rule.key_columns, std::make_unique<Statement>(db_, sql)});
        }
    }

    // The element not yet holding its final values that holds a key `row` takes under a rule no
    // plain look-up tells, once the engine has refused `row`.
    std::optional<int64_t> refusing_holder(RowWrite& row) {
        for (auto& lookup : refusal_lookups_) {
            Statement& holder = *lookup.holder;
            sqlite3_bind_int64(holder.handle(), 1, row.id);
            for (size_t i = 0; i < written_.size(); ++i) {
                const size_t c = written_[i];
                sqlite3_bind_int(holder.handle(), static_cast<int>(2 + 2 * i), row.changed[c] != 0 ? 1 : 0);
                if (row.changed[c] != 0) {
                    bind_value(holder, static_cast<int>(3 + 2 * i), row.values[c]);
                }
            }
            const BoundRun reset_on_exit(holder);
            if (holder.step()) {
                const int64_t id = sqlite3_column_int64(holder.handle(), 0);
                if (pending_.count(id) > 0) {
                    row.holder_key = &lookup.columns;
                    return id;
                }
            }
        }
        return std::nullopt;
    }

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
    std::optional<int64_t> pending_holder(RowWrite& row) {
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
                    row.holder_key = &lookup.columns;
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
        row.holder_key = nullptr;
        if (!write(row)) {
            // Every rule looked up exactly, and no one who may still give the value up holds it:
            // an element that keeps it does, and the file gives it twice.
            if (every_rule_exact_) {
                throw std::runtime_error(duplicates_message);
            }
            row.holder = refusing_holder(row).value_or(0);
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

    // The waiting elements in the order they first waited, dropping the written ones.
    std::vector<int64_t> still_waiting() {
        order_.erase(std::remove_if(order_.begin(), order_.end(), [&](int64_t id) { return rows_.count(id) == 0; }),
                     order_.end());
        return order_;
    }

    // Every waiting element that waits on no one still pending tries again; true when one went in.
    bool retry_unblocked() {
        bool written = false;
        for (const int64_t id : still_waiting()) {
            const auto found = rows_.find(id);
            if (found == rows_.end() || (found->second.holder != 0 && pending_.count(found->second.holder) > 0)) {
                continue;
            }
            auto node = rows_.extract(found);
            if (try_row(node.mapped())) {
                written = true;
                drain();
            } else {
                park(std::move(node.mapped()));
            }
        }
        return written;
    }

    // Each waiting element that another waits on steps aside, and its waiters try again at once:
    // in a cycle the first one steps aside and the rest follow it. True when one stepped aside.
    bool step_aside_held() {
        bool moved = false;
        for (const int64_t id : still_waiting()) {
            const auto found = rows_.find(id);
            const auto waiting = waiters_.find(id);
            if (found == rows_.end() || waiting == waiters_.end()) {
                continue;
            }
            // The first time in every column it may, so that the kinds are chosen for all of
            // them together (a CHECK over two of them); after that only in the columns the keys
            // its waiters want read: another column's further kind frees nothing for them.
            std::vector<char> wanted(import_.plan.size(), 0);
            bool waited_on = false;
            bool any_key = false;
            for (const int64_t waiter : waiting->second) {
                const auto row = rows_.find(waiter);
                if (row == rows_.end() || row->second.holder != id) {
                    continue;
                }
                waited_on = true;
                if (row->second.holder_key == nullptr) {
                    any_key = true;
                    continue;
                }
                for (const size_t c : *row->second.holder_key) {
                    wanted[c] = 1;
                }
            }
            const bool first = found->second.aside_levels.empty();
            if (!waited_on || !step_aside(found->second, any_key || first ? nullptr : &wanted)) {
                continue;
            }
            moved = true;
            for (const int64_t waiter : waiting->second) {
                ready_.emplace_back(waiter, id);
            }
            waiters_.erase(waiting);
            drain();
        }
        return moved;
    }

    // Whether a waiting element waits on no one still pending.
    bool any_unblocked() const {
        return std::any_of(rows_.begin(), rows_.end(), [&](const auto& entry) {
            return entry.second.holder == 0 || pending_.count(entry.second.holder) == 0;
        });
    }

    // Where some waiting element waits on no one known, whoever holds it up may be any of them:
    // each steps aside, and all try again. Where every one waits on a known holder, those that
    // could step aside did, and a further kind would free nothing.
    bool step_aside_unblocked() {
        if (!any_unblocked()) {
            return false;
        }
        bool moved = false;
        for (const int64_t id : still_waiting()) {
            moved = step_aside(rows_.at(id)) || moved;
        }
        return moved;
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

    // Sets each column `row` changes that a UNIQUE rule's key reads, and each it changes in a later
    // phase, to a temporary of the next kind it has not tried (the last one a column has stands
    // for the kinds after it); the row's final write puts them right. Kind by kind: all in one
    // write where the schema takes that, else each column alone, so that one for which the schema
    // refuses this kind holds none of the others up; the ones refused go on to the next kind. True
    // when the engine took one. The schema's refusal of a column that has taken none yet is kept
    // in `aside_refusal`.
    // `only`: by plan position, the columns that may step aside; all where none is given.
    bool step_aside(RowWrite& row, const std::vector<char>* only = nullptr) {
        std::vector<size_t> columns;
        for (const size_t c : written_) {
            if (row.changed[c] != 0 && !asides_[c].empty() && (only == nullptr || (*only)[c] != 0)) {
                columns.push_back(c);
            }
        }
        for (const size_t c : row.later_changes) {
            if (!asides_[c].empty() && (only == nullptr || (*only)[c] != 0)) {
                columns.push_back(c);
            }
        }
        row.took_temporary.resize(import_.plan.size(), 0);
        row.aside_levels.resize(import_.plan.size(), 0);
        row.column_refusals.resize(import_.plan.size());
        bool moved = false;
        std::string refusal;
        for (size_t level = 0; level < levels_ && !columns.empty(); ++level) {
            // A column whose kinds are all tried is done; one that took a kind goes on after it.
            columns.erase(std::remove_if(columns.begin(), columns.end(),
                                         [&](size_t c) { return level > 0 && level >= asides_[c].size(); }),
                          columns.end());
            std::vector<size_t> now;
            std::vector<size_t> later;
            for (const size_t c : columns) {
                (row.aside_levels[c] <= level ? now : later).push_back(c);
            }
            if (now.empty()) {
                continue;
            }
            const auto took = [&](size_t c) {
                row.took_temporary[c] = 1;
                row.aside_levels[c] = level + 1;
                moved = true;
            };
            const auto refused = [&](size_t c) {
                later.push_back(c);
                if (!refusal.empty()) {
                    row.column_refusals[c] = refusal;
                }
            };
            if (aside_at(row, now, level, refusal)) {
                std::for_each(now.begin(), now.end(), took);
            } else if (now.size() == 1) {
                refused(now[0]);
            } else {
                for (const size_t c : now) {
                    if (aside_at(row, {c}, level, refusal)) {
                        took(c);
                    } else {
                        refused(c);
                    }
                }
            }
            columns.swap(later);
        }
        // What is left has tried every kind.
        for (const size_t c : columns) {
            row.aside_levels[c] = levels_;
        }
        row.aside_refusal.clear();
        for (size_t c = 0; c < row.column_refusals.size() && row.aside_refusal.empty(); ++c) {
            if (row.took_temporary[c] == 0) {
                row.aside_refusal = row.column_refusals[c];
            }
        }
        return moved;
    }

    // One write of temporaries of the kind `level` names to `columns` of `row`; true when the
    // engine took it. `refusal`: the schema's refusal, where it refused one for other than a key.
    bool aside_at(const RowWrite& row, const std::vector<size_t>& columns, size_t level, std::string& refusal) {
        refusal.clear();
        std::string assignments;
        std::vector<int64_t> numbers;
        for (const size_t c : columns) {
            const Aside kind = asides_[c][std::min(level, asides_[c].size() - 1)];
            std::string value = "CAST(id AS BLOB)";
            if (kind == Aside::NULL_VALUE) {
                value = "NULL";
            } else if (kind == Aside::TEXT) {
                value = "char(26) || id";
            } else if (kind == Aside::NUMBER) {
                if (!free_numbers_[c]) {
                    return false;
                }
                numbers.push_back(*free_numbers_[c]);
                value = "? + id";
            }
            assignments += (assignments.empty() ? "" : ", ") + quote_identifier(import_.columns[c]) + " = " + value;
        }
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
            return true;
        }
        if (step == Step::REFUSED) {
            refusal = refusal_;
        }
        return false;
    }

    // How the engine took an update. A refused one is undone, as ABORT undoes a statement.
    enum class Step { DONE, UNIQUE_REFUSED, REFUSED };

    // Steps an update; a failure other than a refused constraint throws, and so does a refusal
    // that ended the transaction. The engine's message of a refusal is kept in `refusal_`.
    Step run_update(Statement& statement) {
        const BoundRun reset_on_exit(statement);
        const int rc = sqlite3_step(statement.handle());
        if (rc == SQLITE_DONE) {
            return Step::DONE;
        }
        refusal_ = "Failed to execute statement: " + engine_message(db_);
        // A trigger's RAISE(ROLLBACK) ends the import's transaction with the statement: whatever
        // followed would be written outside it, so the import ends here, with nothing changed.
        if ((rc & 0xff) != SQLITE_CONSTRAINT || sqlite3_get_autocommit(db_) != 0) {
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
    // Who holds a refused row's key under the other rules, where the engine can tell.
    std::vector<Lookup> refusal_lookups_;
    // By plan position: the kinds of temporary a column steps aside to; none for columns no
    // UNIQUE rule's key reads.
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

OrderedWrites::OrderedWrites(CsvImport& import, std::vector<size_t> written, const std::vector<size_t>& later,
                             const std::vector<int64_t>& pending, const std::vector<UniqueRule>& rules)
    : state_(std::make_unique<State>(import, std::move(written), later, pending, rules)) {}

OrderedWrites::~OrderedWrites() = default;

bool OrderedWrites::later_in_rules() const { return state_->later_in_rules(); }

void OrderedWrites::offer(RowWrite& row) { state_->offer(row); }

void OrderedWrites::finish() { state_->finish(); }

}  // namespace corvane
