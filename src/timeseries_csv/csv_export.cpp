#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvane/database.h"
#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/identifier.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_document.h"
#include "timeseries_csv/csv_import_state.h"
#include "timeseries_csv/csv_tables.h"
#include "timeseries_csv/timestamp_cells.h"

namespace corvane {

namespace {

// A reference column whose stored value is written where no element's label stands for it.
struct StoredReference {
    // The column's place in the header and the select list.
    size_t position = 0;
    // The referenced table and column, as declared.
    std::pair<std::string, std::string> target;
    // The stored cell, and the label of the element joined to it (empty where none is joined).
    std::string stored;
    std::string label;
};

// The query of an export: the header, the select list and what types every header column.
struct ExportQuery {
    std::vector<std::string> header;
    std::vector<std::string> select;
    // Typed by csv_column_type, as the import types them.
    const TableDefinition* definition = nullptr;
    std::map<std::string, DataType> group_types;
    bool is_group = false;
    std::string joins;
    std::vector<StoredReference> references;
    // Every header column a foreign key holds: the import reads its cells as labels of elements,
    // never as enum labels or timestamps.
    std::set<std::string> reference_columns;
};

// True when no two rows of `table` hold equal values in `column`, compared as the column
// compares them: the table's rowid (an INTEGER PRIMARY KEY with no index of its own) or the only
// key column of a complete UNIQUE index in the column's own collation. A join on any other column
// (one part of a composite key, say) could match several rows and repeat a line of the file.
bool distinct_in_column(sqlite3* db, const TableDefinition& table, const std::string& column) {
    const char* collation = nullptr;
    int primary_key = 0;
    if (sqlite3_table_column_metadata(db, "main", table.name.c_str(), column.c_str(), nullptr, &collation, nullptr,
                                      &primary_key, nullptr) != SQLITE_OK) {
        return false;
    }
    if (primary_key != 0) {
        size_t key_columns = 0;
        for (const auto& [name, definition] : table.columns) {
            key_columns += definition.primary_key ? 1 : 0;
        }
        const bool key_index = std::any_of(table.indexes.begin(), table.indexes.end(),
                                           [](const IndexDefinition& index) { return index.primary_key; });
        if (key_columns == 1 && !key_index) {
            return true;
        }
    }
    Statement unique(db,
                     "SELECT 1 FROM pragma_index_list(?1) AS l WHERE l.\"unique\" AND NOT l.partial AND "
                     "(SELECT count(*) FROM pragma_index_xinfo(l.name) WHERE key) = 1 AND "
                     "EXISTS (SELECT 1 FROM pragma_index_xinfo(l.name) WHERE key AND name = ?2 COLLATE NOCASE "
                     "AND coll = ?3 COLLATE NOCASE)");
    unique.bind_all({table.name, column, std::string(collation != nullptr ? collation : "BINARY")});
    return unique.step();
}

// A reference is written as the label of the element whose referenced column holds the stored
// value, so that import, which reads a label and stores that element's value, takes the file
// back; where no element is joined the stored value is the cell, and the read-back rule
// (RowRenderer::append_reference) refuses it unless it is the label of the element holding it.
std::string referenced_label(sqlite3* db, const Schema& schema, const TableDefinition& table,
                             const std::string& alias, const std::string& column, ExportQuery& query) {
    const std::string cell = alias + "." + quote_identifier(column);
    for (const auto& key : table.foreign_keys) {
        if (key.from_column != column) {
            continue;
        }
        query.reference_columns.insert(column);
        // The key may spell its target in another letter case, which the engine ignores.
        const TableDefinition* target = find_declared_table(schema, key.to_table);
        if (target == nullptr || !target->has_column("label")) {
            return cell;
        }
        StoredReference& reference = query.references.emplace_back();
        reference.position = query.select.size();
        reference.target = referenced_target(schema, key);
        reference.stored = cell;
        const std::string& referenced = reference.target.second;
        if (!distinct_in_column(db, *target, referenced)) {
            return cell;
        }
        std::string joined = "R";
        joined += std::to_string(query.select.size());
        query.joins.append(" LEFT JOIN ").append(quote_identifier(target->name)).append(" ").append(joined);
        // The stored value is matched as the engine's own key check matches it: the unary plus
        // leaves the referenced column's affinity and collation to decide.
        query.joins.append(" ON ").append(joined).append(".").append(quote_identifier(referenced));
        query.joins.append(" = +").append(cell);
        reference.label = joined + ".label";
        return "COALESCE(" + reference.label + ", " + cell + ")";
    }
    return cell;
}

ExportQuery scalar_query(Database& database, const Schema& schema, const std::string& collection) {
    ExportQuery query;
    const TableDefinition& table = *schema.get_table(collection);
    for (const auto& column : table_column_names(database, collection)) {
        if (column != "id") {
            query.header.push_back(column);
        }
    }
    query.definition = &table;
    for (const auto& column : query.header) {
        query.select.push_back(referenced_label(database.impl().db, schema, table, "T", column, query));
    }
    return query;
}

ExportQuery group_query(Database& database, const Schema& schema, const std::string& collection,
                        const std::string& group, const CsvTable& target, std::string& ordering) {
    ExportQuery query;
    const TableDefinition& table = *schema.get_table(target.name);
    const GroupMetadata metadata = csv_group_metadata(database, target, collection, group);
    query.definition = &table;
    query.group_types = group_type_map(metadata);
    query.is_group = true;
    query.header.push_back("id");
    query.select.push_back("C.label");
    for (const auto& column : table_column_names(database, target.name)) {
        if (column != "id") {
            query.header.push_back(column);
            query.select.push_back(referenced_label(database.impl().db, schema, table, "G", column, query));
        }
    }
    ordering = group_row_order(target.kind, metadata.dimension_column);
    return query;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        joined += (i == 0 ? "" : ", ") + parts[i];
    }
    return joined;
}

// How each header column's cells are rendered, and what is known of how they read back.
struct ColumnRendering {
    const std::string* column = nullptr;
    const std::string* table = nullptr;
    CsvColumnType type;
    // A group's id, written as its element's label, which the import reads as such.
    bool element_label = false;
    // A label of an element of the collection: a group's id or a scalar label. The import finds
    // the element among the collection's labels trimmed.
    bool names_element = false;
    // A reference: the cell is a label of an element of `target`.
    const StoredReference* reference = nullptr;
    // The column's labels, and per value that has some the label written (nullptr: none reads
    // back, and the value is refused).
    std::optional<EnumLabelIndex> labels;
    std::unordered_map<int64_t, const std::string*> written_labels;
    // Under a format, the cells of the stored timestamps seen to read back: every distinct one in
    // a standard timestamp's shape, and the last of any other text (blank or padded, say).
    TimestampCells timestamp_cells;
    bool has_last_timestamp = false;
    std::string last_timestamp;
    std::string last_timestamp_cell;
    // Per distinct stored reference (its storage class and text), seen to read back.
    std::unordered_set<std::string> references;
};

// A text with each zero byte shown as \0: a message is read up to its first zero byte.
std::string shown_text(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
    }
    return shown;
}

std::string shown(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return "'" + shown_text(*text) + "'";
    }
    if (const auto* integer = std::get_if<int64_t>(&value)) {
        return std::to_string(*integer);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        std::string text;
        append_double(text, *real);
        return text;
    }
    return "NULL";
}

[[noreturn]] void refuse_cell(const ColumnRendering& rendering, const Value& stored, std::string_view cell,
                              const std::string& read) {
    throw std::runtime_error("Cannot export_csv: value " + shown(stored) + " in column " + *rendering.column +
                             " of table " + *rendering.table + " does not read back: the cell '" +
                             shown_text(cell) + "' is read as " + read);
}

// A cell holding a zero byte is refused by the import's reader whatever its column.
void require_no_zero_byte(const ColumnRendering& rendering, const Value& stored, std::string_view cell) {
    if (holds_zero_byte(cell)) {
        refuse_cell(rendering, stored, cell, "nothing (it holds a zero byte, which a cell cannot hold)");
    }
}

// What the import makes of an empty cell: NULL, unless its column is NOT NULL.
void require_empty_reads_back(const ColumnRendering& rendering, const Value& stored, std::string_view cell,
                              Value& read) {
    try {
        read_empty_cell(*rendering.column, rendering.type, read);
    } catch (const std::runtime_error& error) {
        refuse_cell(rendering, stored, cell, std::string("nothing (") + error.what() + ")");
    }
}

// A BLOB has no text a cell could give.
[[noreturn]] void refuse_blob(const ColumnRendering& rendering, const void* bytes, int size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown = "X'";
    const auto* data = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < size && i < 32; ++i) {
        shown.push_back(digits[data[i] >> 4]);
        shown.push_back(digits[data[i] & 15]);
    }
    shown += size > 32 ? "...'" : "'";
    throw std::runtime_error("Cannot export_csv: value " + shown + " in column " + *rendering.column + " of table " +
                             *rendering.table + " does not read back: a cell cannot hold a BLOB");
}

// A trimmed text and the text import_csv makes of it: the same, or, for a timestamp, its other
// standard form (the 'T' for the space).
bool same_text(std::string_view stored, std::string_view read, bool timestamp) {
    if (stored == read) {
        return true;
    }
    return timestamp && stored.size() == 19 && read.size() == 19 && stored[10] == ' ' && read[10] == 'T' &&
           stored.substr(0, 10) == read.substr(0, 10) && stored.substr(11) == read.substr(11);
}

// The one read-back rule: `cell`, written for `stored`, goes through the import's own reader with
// the same options (its zero-byte and NOT NULL rules included), and must come back as the stored
// value, but for the documented exceptions (an empty or blank text comes back as NULL, surrounding
// blanks are trimmed, the two standard timestamp forms become one). Refuses otherwise, naming the
// value and what it would become.
void require_read_back(const ColumnRendering& rendering, const Value& stored, std::string_view cell,
                       const CSVOptions& options, Value& read) {
    require_no_zero_byte(rendering, stored, cell);
    const std::string_view trimmed = trim_cell(cell);
    const auto* stored_text = std::get_if<std::string>(&stored);
    if (trimmed.empty()) {
        if (stored_text == nullptr || !trim_cell(*stored_text).empty()) {
            refuse_cell(rendering, stored, cell, "NULL");
        }
        require_empty_reads_back(rendering, stored, cell, read);
        return;
    }
    try {
        read_cell(trimmed, *rendering.column, rendering.type, rendering.labels ? &*rendering.labels : nullptr,
                  options.date_time_format, read);
    } catch (const std::runtime_error& error) {
        refuse_cell(rendering, stored, cell, std::string("nothing (") + error.what() + ")");
    }
    bool same = false;
    if (stored_text != nullptr) {
        const auto* text = std::get_if<std::string>(&read);
        same = text != nullptr && same_text(trim_cell(*stored_text), *text, rendering.type.timestamp);
    } else if (const auto* integer = std::get_if<int64_t>(&stored)) {
        // A number is the same number, whichever of the two kinds the reader makes of it.
        same = (std::holds_alternative<int64_t>(read) && std::get<int64_t>(read) == *integer) ||
               (std::holds_alternative<double>(read) && std::get<double>(read) == static_cast<double>(*integer) &&
                static_cast<double>(*integer) < 9223372036854775808.0 &&
                static_cast<int64_t>(static_cast<double>(*integer)) == *integer);
    } else if (const auto* real = std::get_if<double>(&stored)) {
        same = (std::holds_alternative<double>(read) && std::get<double>(read) == *real) ||
               (std::holds_alternative<int64_t>(read) && static_cast<double>(std::get<int64_t>(read)) == *real &&
                *real < 9223372036854775808.0 && static_cast<int64_t>(*real) == std::get<int64_t>(read));
    }
    if (!same) {
        refuse_cell(rendering, stored, cell, shown(read));
    }
}

// Per value that has labels, the label written for it: the bytewise first of its labels that
// reads back, so that neither map order nor the host decides; nullptr where none does. Each label
// is read once through the column's index.
std::unordered_map<int64_t, const std::string*> written_labels(const EnumLabelGroups& labels,
                                                               const ColumnRendering& rendering,
                                                               const CSVOptions& options) {
    std::unordered_map<int64_t, const std::string*> written;
    Value read;
    for (const auto& [group_key, group] : labels) {
        for (const auto& [label, value] : group) {
            const std::string*& chosen = written.try_emplace(value, nullptr).first->second;
            if (chosen != nullptr && *chosen <= label) {
                continue;
            }
            try {
                require_read_back(rendering, Value{value}, label, options, read);
                chosen = &label;
            } catch (const std::runtime_error&) {
            }
        }
    }
    return written;
}

std::vector<ColumnRendering> column_renderings(const ExportQuery& query, const CSVOptions& options,
                                               const std::string& table, const std::string& collection) {
    static const std::string label_column = "label";
    std::vector<ColumnRendering> columns(query.header.size());
    for (size_t i = 0; i < query.header.size(); ++i) {
        const std::string& name = query.header[i];
        ColumnRendering& rendering = columns[i];
        rendering.column = &name;
        rendering.table = &table;
        rendering.type = csv_column_type(query.group_types, *query.definition, name, query.is_group);
        if (query.is_group && i == 0) {
            // The cells are the collection's labels: a refusal names them where they are stored.
            rendering.element_label = true;
            rendering.names_element = true;
            rendering.column = &label_column;
            rendering.table = &collection;
            continue;
        }
        rendering.names_element = !query.is_group && name == label_column;
        if (query.reference_columns.count(name) != 0) {
            for (const auto& reference : query.references) {
                if (reference.position == i) {
                    rendering.reference = &reference;
                }
            }
            continue;
        }
        const auto labels = options.enum_labels.find(name);
        if (labels != options.enum_labels.end()) {
            rendering.labels.emplace(labels->second);
            rendering.written_labels = written_labels(labels->second, rendering, options);
        }
    }
    return columns;
}

// The labels of a referenced table as the import matches a cell against them (trimmed), each with
// the value its element holds in the referenced column. A blob counts as NULL: both differ from
// any stored value the export writes.
using HeldValues = std::unordered_multimap<std::string, Value>;

HeldValues held_values(sqlite3* db, const std::string& table, const std::string& column) {
    HeldValues held;
    Statement rows(db, "SELECT label, " + quote_identifier(column) + " FROM " + quote_identifier(table) +
                           " WHERE label IS NOT NULL");
    while (rows.step()) {
        const auto* label = reinterpret_cast<const char*>(sqlite3_column_text(rows.handle(), 0));
        held.emplace(std::string(trim_cell(label != nullptr ? label : "")),
                     sqlite3_column_type(rows.handle(), 1) == SQLITE_BLOB ? Value{} : rows.column_value(1));
    }
    return held;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void append_integer(std::string& out, int64_t value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, written.ptr);
}

// Renders the rows of a query, checking each cell by the read-back rule as it goes. Answers that
// cost a parse are kept per distinct value (never dropped), so each is worked out once.
class RowRenderer {
public:
    RowRenderer(Database& database, const std::string& collection, std::vector<ColumnRendering>& columns,
                const CSVOptions& options)
        : database_(database), db_(database.impl().db), collection_(collection), columns_(columns),
          options_(options) {}

    // Appends the row's cells, separated by commas, to `out`.
    void append_row(const Statement& statement, std::string& out) {
        sqlite3_stmt* handle = statement.handle();
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) {
                out.push_back(',');
            }
            const int column = static_cast<int>(i);
            ColumnRendering& rendering = columns_[i];
            const int type = sqlite3_column_type(handle, column);
            if (rendering.reference != nullptr && type != SQLITE_NULL) {
                append_reference(statement, column, rendering, out);
                continue;
            }
            switch (type) {
                case SQLITE_NULL:
                    append_null_cell(rendering);
                    break;
                case SQLITE_INTEGER:
                    append_integer_cell(sqlite3_column_int64(handle, column), rendering, out);
                    break;
                case SQLITE_FLOAT:
                    append_real_cell(sqlite3_column_double(handle, column), rendering, out);
                    break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
                    const auto size = static_cast<size_t>(sqlite3_column_bytes(handle, column));
                    append_text_cell({text, size}, rendering, out);
                    break;
                }
                default:
                    refuse_blob(rendering, sqlite3_column_blob(handle, column), sqlite3_column_bytes(handle, column));
            }
        }
    }

private:
    // An empty cell, which a NOT NULL column refuses and which names no element.
    void append_null_cell(const ColumnRendering& rendering) {
        if (rendering.element_label) {
            refuse_cell(rendering, Value{}, "", "the label of no element of " + collection_);
        }
        if (rendering.type.not_null) {
            require_empty_reads_back(rendering, Value{}, "", read_);
        }
    }

    // The import looks a label up among the collection's labels trimmed, and refuses one that
    // stands for more than one of them ('a' and 'a '), even where that other element has no row in
    // the file. Such twins need a stored label with surrounding blanks or a zero byte: a scalar
    // file writes every label, so the labels are read as the import reads them once it meets one;
    // a group file may not, so the collection's labels are looked over first.
    void require_one_element(const ColumnRendering& rendering, std::string_view label) {
        if (!collection_labels_) {
            if (rendering.element_label && !labels_scanned_) {
                scan_collection_labels();
            } else if (!rendering.element_label && may_have_twins(label)) {
                read_collection_labels();
            }
            if (!collection_labels_) {
                return;
            }
        }
        if (!has_twins_) {
            return;
        }
        std::string failure;
        try {
            find_label(*collection_labels_, trim_cell(label), collection_);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        if (!failure.empty()) {
            refuse_cell(rendering, Value{std::string(label)}, label, "nothing (" + failure + ")");
        }
    }

    static bool may_have_twins(std::string_view label) {
        return (!label.empty() && (is_blank(label.front()) || is_blank(label.back()))) || holds_zero_byte(label);
    }

    void scan_collection_labels() {
        labels_scanned_ = true;
        Statement labels(db_, "SELECT label FROM " + quote_identifier(collection_));
        while (labels.step()) {
            sqlite3_stmt* handle = labels.handle();
            if (sqlite3_column_type(handle, 0) != SQLITE_TEXT) {
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
            if (may_have_twins({text, static_cast<size_t>(sqlite3_column_bytes(handle, 0))})) {
                read_collection_labels();
                return;
            }
        }
    }

    void read_collection_labels() {
        collection_labels_.emplace(trimmed_label_map(database_, collection_, "id"));
        const auto& entries = collection_labels_->entries();
        has_twins_ = std::any_of(entries.begin(), entries.end(),
                                 [](const LabelEntry& entry) { return !entry.twins.empty(); });
    }

    // An integer column without labels reads every decimal integer back as itself: no look needed.
    void append_integer_cell(int64_t value, ColumnRendering& rendering, std::string& out) {
        if (!rendering.written_labels.empty()) {
            if (const auto found = rendering.written_labels.find(value); found != rendering.written_labels.end()) {
                if (found->second == nullptr) {
                    throw std::runtime_error("Cannot export_csv: value " + std::to_string(value) + " in column " +
                                             *rendering.column + " of table " + *rendering.table +
                                             " has no label in enum_labels that reads back as it");
                }
                append_csv_cell(out, *found->second);
                return;
            }
        }
        const size_t start = out.size();
        append_integer(out, value);
        if (!plain_integers(rendering)) {
            require_read_back(rendering, Value{value}, std::string_view(out).substr(start), options_, read_);
        }
    }

    static bool plain_integers(const ColumnRendering& rendering) {
        return rendering.element_label || (rendering.type.type == DataType::INTEGER && !rendering.type.timestamp);
    }

    // A double is written in its shortest exact text, which a REAL column reads back as itself.
    void append_real_cell(double value, ColumnRendering& rendering, std::string& out) {
        const size_t start = out.size();
        append_double(out, value);
        if (!(rendering.type.type == DataType::REAL && !rendering.type.timestamp) && !rendering.element_label) {
            require_read_back(rendering, Value{value}, std::string_view(out).substr(start), options_, read_);
        }
    }

    void append_text_cell(std::string_view text, ColumnRendering& rendering, std::string& out) {
        if (rendering.names_element) {
            require_one_element(rendering, text);
        }
        // A text column reads a text back trimmed, which the rule allows; only an empty or
        // blank-edged text (read as NULL where it is blank) or one holding a zero byte needs a look.
        if (rendering.element_label || (rendering.type.type == DataType::TEXT && !rendering.type.timestamp)) {
            if (text.empty() || is_blank(text.front()) || is_blank(text.back()) || holds_zero_byte(text)) {
                stored_.emplace<std::string>(text);
                if (rendering.element_label) {
                    require_no_zero_byte(rendering, stored_, text);
                } else {
                    require_read_back(rendering, stored_, text, options_, read_);
                }
            }
            append_csv_cell(out, text);
            return;
        }
        if (rendering.type.timestamp) {
            if (!options_.date_time_format.empty()) {
                append_csv_cell(out, formatted_timestamp(text, rendering));
                return;
            }
            // The reader's own quick path: a valid 'T' form reads back as itself.
            if (is_standard_timestamp(text)) {
                out.append(text);
                return;
            }
        }
        stored_.emplace<std::string>(text);
        require_read_back(rendering, stored_, text, options_, read_);
        append_csv_cell(out, text);
    }

    // The cell of a stored timestamp under the format (the stored text where it is no standard
    // timestamp), formatted and read back once per distinct stored text in a timestamp's shape,
    // once per run of equal values for any other. A refused value is never kept.
    std::string_view formatted_timestamp(std::string_view text, ColumnRendering& rendering) {
        if (const std::optional<uint64_t> key = TimestampCells::key_of(text)) {
            if (const auto kept = rendering.timestamp_cells.find(*key)) {
                return *kept;
            }
            const std::string& cell = checked_timestamp_cell(text, rendering);
            rendering.timestamp_cells.add(*key, cell);
            return cell;
        }
        if (rendering.has_last_timestamp && rendering.last_timestamp == text) {
            return rendering.last_timestamp_cell;
        }
        // Forgotten first: a value refused below must not pass as the last one seen.
        rendering.has_last_timestamp = false;
        rendering.last_timestamp_cell = checked_timestamp_cell(text, rendering);
        rendering.last_timestamp.assign(text);
        rendering.has_last_timestamp = true;
        return rendering.last_timestamp_cell;
    }

    // The stored timestamp in the format, refused unless it reads back; valid until the next call.
    const std::string& checked_timestamp_cell(std::string_view text, ColumnRendering& rendering) {
        auto* stored = std::get_if<std::string>(&stored_);
        stored = stored != nullptr ? stored : &stored_.emplace<std::string>();
        stored->assign(text);
        if (!format_timestamp_into(cell_, *stored, options_.date_time_format)) {
            cell_.assign(text);
        }
        require_read_back(rendering, stored_, cell_, options_, read_);
        return cell_;
    }

    // A reference is written as the label joined to it, else as stored; the import reads the cell
    // as the label of an element and stores that element's value, which must be the stored one.
    void append_reference(const Statement& statement, int column, ColumnRendering& rendering, std::string& out) {
        sqlite3_stmt* handle = statement.handle();
        const StoredReference& reference = *rendering.reference;
        // The stored value first: reading a cell as text may convert it in place.
        const int stored_column = static_cast<int>(columns_.size()) + 2 * reference_index(rendering);
        const bool joined = sqlite3_column_int(handle, stored_column + 1) != 0;
        if (sqlite3_column_type(handle, stored_column) == SQLITE_BLOB) {
            refuse_blob(rendering, sqlite3_column_blob(handle, stored_column),
                        sqlite3_column_bytes(handle, stored_column));
        }
        const Value stored = statement.column_value(stored_column);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
        const std::string_view cell(text, static_cast<size_t>(sqlite3_column_bytes(handle, column)));
        append_csv_cell(out, cell);
        std::string key(1, static_cast<char>('0' + stored.index() + (joined ? 8 : 0)));
        key += shown(stored);
        key.push_back('\0');
        key.append(cell);
        if (rendering.references.count(key) != 0) {
            return;
        }
        require_no_zero_byte(rendering, stored, cell);
        const std::string_view label = trim_cell(cell);
        if (label.empty()) {
            refuse_cell(rendering, stored, cell, "NULL");
        }
        auto found = held_.find(reference.target);
        if (found == held_.end()) {
            found = held_.emplace(reference.target, held_values(db_, reference.target.first, reference.target.second))
                        .first;
        }
        const auto [first, last] = found->second.equal_range(std::string(label));
        if (first == last) {
            refuse_cell(rendering, stored, cell, "the label of no element of " + reference.target.first);
        }
        // A joined label names the element the engine matched to the stored value; another
        // element with that label would make it ambiguous. A stored value written as it stands
        // must be held by the element it names.
        if (joined && std::next(first) != last) {
            refuse_cell(rendering, stored, cell, "the label of more than one element of " + reference.target.first);
        }
        for (auto held = first; !joined && held != last; ++held) {
            if (held->second != stored) {
                refuse_cell(rendering, stored, cell,
                            "the label of an element of " + reference.target.first + " that holds " +
                                shown(held->second));
            }
        }
        rendering.references.insert(std::move(key));
    }

    int reference_index(const ColumnRendering& rendering) const {
        int index = 0;
        for (const auto& other : columns_) {
            if (&other == &rendering) {
                return index;
            }
            index += other.reference != nullptr ? 1 : 0;
        }
        return index;
    }

    Database& database_;
    sqlite3* db_;
    const std::string& collection_;
    std::vector<ColumnRendering>& columns_;
    const CSVOptions& options_;
    Value stored_;
    Value read_;
    std::string cell_;
    std::map<std::pair<std::string, std::string>, HeldValues> held_;
    // The collection's labels as the import reads them, read only when some may be twins.
    bool labels_scanned_ = false;
    bool has_twins_ = false;
    std::optional<LabelMap> collection_labels_;
};

// Streams the rows of `query` into the file: a "sep=," line, the header, one line per row, each
// cell checked as it is written. A file replaced by rename is untouched by a refusal; a target
// written in place is checked whole in a pass of its own before its first byte is written.
void write_csv_file(Database& database, const std::string& collection, const std::string& query,
                    const std::vector<std::string>& header, std::vector<ColumnRendering>& columns,
                    const CSVOptions& options, const std::string& path) {
    sqlite3* db = database.impl().db;
    RowRenderer renderer(database, collection, columns, options);
    CsvFileWriter file(path, "export_csv");
    if (file.in_place()) {
        Statement check(db, query);
        std::string discarded;
        while (check.step()) {
            discarded.clear();
            renderer.append_row(check, discarded);
        }
    }
    std::string& out = file.buffer();
    out += "sep=,\n";
    for (size_t i = 0; i < header.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        append_csv_cell(out, header[i]);
    }
    out.push_back('\n');
    Statement statement(db, query);
    while (statement.step()) {
        renderer.append_row(statement, out);
        out.push_back('\n');
        file.flush_if_full();
    }
    file.commit();
}

// SQL for the cell of `column` (of the group table, as G) as the file gives it back: a reference
// as the value of the one element its spelling names, found as the engine's key check finds it
// (else the spelling itself), with `parent` set to the referenced table; any other cell as the
// import reads it.
std::string read_back_sql(const std::map<std::string, const ForeignKeyDefinition*>& keys, const ExportQuery& query,
                          const std::string& column, std::string& parent) {
    const std::string cell = "G." + quote_identifier(column);
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& entry) {
        return sqlite3_stricmp(entry.first.c_str(), column.c_str()) == 0;
    });
    if (key != keys.end() && query.reference_columns.count(key->first) != 0) {
        const std::string target = quote_identifier(referenced_column(*key->second));
        parent = key->second->to_table;
        return "coalesce((SELECT CASE WHEN count(*) = 1 THEN max(" + target + ") END FROM " +
               quote_identifier(key->second->to_table) + " WHERE " + target + " = +" + cell + "), " + cell + ")";
    }
    parent.clear();
    return cell_as_read_back(cell,
                             csv_column_type(query.group_types, *query.definition, column, query.is_group).timestamp);
}

// The refusal of a value that reads back as another row's under a UNIQUE rule.
[[noreturn]] void refuse_read_twice(const TableDefinition& table, const std::string& column, const std::string& parent,
                                    const Value& value) {
    const std::string reads_as = parent.empty() ? "it reads as the value of another row"
                                                : "it names the element of " + parent + " that another row names";
    throw std::runtime_error("Cannot export_csv: value " + shown(value) + " in column " + column + " of table " +
                             table.name + " does not read back: " + reads_as +
                             ", so the file gives one value twice under a UNIQUE rule");
}

// A group's import judges a UNIQUE rule on the values its file gives, a reference by the value of
// the element it names, before any stored spelling is put back: two rows spelling one zone 'ABC'
// and 'abc' are one value given twice there, and so are 'x' and 'x ' (blanks are trimmed) or two
// forms of one timestamp. The engine judges the rows so read as that rule does, in a copy with the
// table's declared types and the rule's collations; a rule whose cells all read back as stored is
// judged by the table itself. A rule with a WHERE or an expression is judged by
// refuse_read_twice_by_rules.
void refuse_named_twice(sqlite3* db, const TableDefinition& table, const ExportQuery& query) {
    const std::map<std::string, const ForeignKeyDefinition*> keys = foreign_key_map(table);
    Statement indexes(db, "SELECT name FROM pragma_index_list(?1) WHERE \"unique\" AND NOT partial");
    indexes.bind(1, Value{table.name});
    std::vector<std::string> rules;
    while (indexes.step()) {
        rules.push_back(std::get<std::string>(indexes.column_value(0)));
    }
    Statement parts(db, "SELECT cid, name, coll FROM pragma_index_xinfo(?1) WHERE key ORDER BY seqno");
    static const std::string copy = "temp.corvane_export_named";
    for (const std::string& rule : rules) {
        parts.bind(1, Value{rule});
        std::string columns;
        std::string select;
        std::string not_null;
        std::string differs;
        // Per column of the rule: its name, and the table a reference of it names an element of.
        std::vector<std::pair<std::string, std::string>> cells;
        bool plain = true;
        bool has_reference = false;
        while (parts.step()) {
            const Value name = parts.column_value(1);
            const auto* column = std::get_if<std::string>(&name);
            if (column == nullptr || sqlite3_column_int(parts.handle(), 0) < 0) {
                plain = false;
                break;
            }
            const char* declared = nullptr;
            if (sqlite3_table_column_metadata(db, "main", table.name.c_str(), column->c_str(), &declared, nullptr,
                                              nullptr, nullptr, nullptr) != SQLITE_OK) {
                plain = false;
                break;
            }
            const std::string at = std::to_string(cells.size());
            const std::string cell = "G." + quote_identifier(*column);
            std::string parent;
            const std::string read = read_back_sql(keys, query, *column, parent);
            if (!parent.empty()) {
                has_reference = true;
            } else {
                differs += " OR " + cell + " IS NOT " + read;
            }
            cells.emplace_back(*column, parent);
            columns += ", s" + at + ", c" + at + " " +
                       (declared == nullptr || *declared == '\0' ? std::string() : quote_identifier(declared)) +
                       " COLLATE " + quote_identifier(std::get<std::string>(parts.column_value(2)));
            select += ", " + cell + ", " + read;
            not_null += " AND c" + at + " IS NOT NULL";
        }
        parts.reset();
        if (!plain) {
            continue;
        }
        if (!has_reference) {
            // Every cell reads back as stored: the table's own rule holds the values distinct.
            Statement any(db, "SELECT EXISTS (SELECT 1 FROM " + quote_identifier(table.name) + " AS G WHERE 0" +
                                  differs + ")");
            if (!any.step() || sqlite3_column_int(any.handle(), 0) == 0) {
                continue;
            }
        }
        const auto drop = [db] {
            sqlite3_exec(db, ("DROP TABLE IF EXISTS " + copy).c_str(), nullptr, nullptr, nullptr);
        };
        drop();
        Statement(db, "CREATE TABLE " + copy + " (" + columns.substr(2) + ")").step();
        std::string group;
        std::string on;
        std::string shown_cells;
        std::string respelled;
        for (size_t c = 0; c < cells.size(); ++c) {
            const std::string name = "c" + std::to_string(c);
            group += (c == 0 ? "" : ", ") + name;
            on += (c == 0 ? "" : " AND ") + ("N." + name) + " = D." + name;
            shown_cells += ", N.s" + std::to_string(c);
            respelled += ", N.s" + std::to_string(c) + " IS NOT N.c" + std::to_string(c);
        }
        // NULLs are distinct, as the rule holds them. Of the rows given twice, the first cell that
        // reads back as another value is shown.
        try {
            Statement(db, "INSERT INTO " + copy + " SELECT " + select.substr(2) + " FROM " +
                              quote_identifier(table.name) + " AS G").step();
            Statement twice(db, "SELECT " + shown_cells.substr(2) + respelled + " FROM " + copy +
                                    " AS N JOIN (SELECT " + group + " FROM " + copy + " WHERE 1" + not_null +
                                    " GROUP BY " + group + " HAVING count(*) > 1 LIMIT 1) AS D ON " + on +
                                    " ORDER BY N.rowid");
            std::optional<std::pair<size_t, Value>> found;
            while (!found && twice.step()) {
                for (size_t c = 0; c < cells.size() && !found; ++c) {
                    if (sqlite3_column_int(twice.handle(), static_cast<int>(cells.size() + c)) != 0) {
                        found.emplace(c, twice.column_value(static_cast<int>(c)));
                    }
                }
            }
            if (found) {
                const auto& [column, parent] = cells[found->first];
                refuse_read_twice(table, column, parent, found->second);
            }
        } catch (...) {
            drop();
            throw;
        }
        drop();
    }
}

// A UNIQUE rule with a WHERE or an expression is judged by the rule itself, as the import's writes
// meet it: the rows as the file gives them back go into a table of the same name, columns,
// declared types and collations, under the rule's own statement, in a database of the export's
// own (a temporary file: memory stays flat, and nothing is added to the caller's connection). Rows
// that read back as stored go first, so a row given twice is one that does not, and its first
// such cell is shown. A rule the side database cannot build (a function or collation of the
// caller's own, a generated column) is left to the import.
void refuse_read_twice_by_rules(sqlite3* db, const TableDefinition& table, const ExportQuery& query) {
    Statement rules(db, "SELECT M.sql FROM pragma_index_list(?1) AS I JOIN sqlite_schema AS M ON M.type = 'index' "
                        "AND M.name = I.name WHERE I.\"unique\" AND M.sql IS NOT NULL AND (I.partial OR EXISTS "
                        "(SELECT 1 FROM pragma_index_xinfo(I.name) WHERE key AND cid = -2))");
    rules.bind(1, Value{table.name});
    std::vector<std::string> statements;
    while (rules.step()) {
        statements.push_back(std::get<std::string>(rules.column_value(0)));
    }
    if (statements.empty()) {
        return;
    }
    const std::map<std::string, const ForeignKeyDefinition*> keys = foreign_key_map(table);
    Statement columns(db, "SELECT name, hidden FROM pragma_table_xinfo(?1) ORDER BY cid");
    columns.bind(1, Value{table.name});
    std::string definition;
    std::string read;
    std::string stored;
    std::string differs;
    std::string parameters;
    std::vector<std::pair<std::string, std::string>> cells;
    while (columns.step()) {
        if (sqlite3_column_int(columns.handle(), 1) != 0) {
            return;
        }
        const std::string column = std::get<std::string>(columns.column_value(0));
        const char* declared = nullptr;
        const char* collation = nullptr;
        if (sqlite3_table_column_metadata(db, "main", table.name.c_str(), column.c_str(), &declared, &collation,
                                          nullptr, nullptr, nullptr) != SQLITE_OK) {
            return;
        }
        std::string parent;
        const std::string value = read_back_sql(keys, query, column, parent);
        const std::string cell = "G." + quote_identifier(column);
        definition += (cells.empty() ? "" : ", ") + quote_identifier(column) + " " +
                      (declared == nullptr || *declared == '\0' ? std::string() : quote_identifier(declared)) +
                      " COLLATE " + quote_identifier(collation == nullptr ? "BINARY" : collation);
        read += (cells.empty() ? "" : ", ") + value;
        parameters += cells.empty() ? "?" : ", ?";
        stored += ", " + cell;
        differs += ", " + cell + " IS NOT " + value;
        cells.emplace_back(column, parent);
    }
    const std::string any_differs = "max(0" + differs + ")";
    Statement any(db, "SELECT EXISTS (SELECT 1 FROM " + quote_identifier(table.name) + " AS G WHERE " + any_differs +
                          ")");
    if (!any.step() || sqlite3_column_int(any.handle(), 0) == 0) {
        return;
    }
    sqlite3* side = nullptr;
    const int opened = sqlite3_open_v2("", &side, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> close_on_exit(side, sqlite3_close_v2);
    if (opened != SQLITE_OK ||
        sqlite3_exec(side, ("CREATE TABLE " + quote_identifier(table.name) + " (" + definition + ")").c_str(),
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error("Failed to export_csv: " + engine_message(side));
    }
    for (const std::string& statement : statements) {
        // A rule the side database cannot read (SQLITE_ERROR: no such function or collation) is
        // left to the import; a disk that fails is an error.
        const int created = sqlite3_exec(side, statement.c_str(), nullptr, nullptr, nullptr);
        if (created != SQLITE_OK) {
            if ((created & 0xff) == SQLITE_ERROR) {
                continue;
            }
            throw std::runtime_error("Failed to export_csv: " + engine_message(side));
        }
        Statement rows(db, "SELECT " + read + stored + differs + " FROM " + quote_identifier(table.name) +
                               " AS G ORDER BY " + any_differs);
        Statement insert(side, "INSERT INTO " + quote_identifier(table.name) + " VALUES (" + parameters + ")");
        while (rows.step()) {
            for (size_t c = 0; c < cells.size(); ++c) {
                sqlite3_bind_value(insert.handle(), static_cast<int>(c + 1),
                                   sqlite3_column_value(rows.handle(), static_cast<int>(c)));
            }
            const int stepped = sqlite3_step(insert.handle());
            sqlite3_reset(insert.handle());
            if (stepped == SQLITE_DONE) {
                continue;
            }
            if ((stepped & 0xff) != SQLITE_CONSTRAINT) {
                throw std::runtime_error("Failed to export_csv: " + engine_message(side));
            }
            for (size_t c = 0; c < cells.size(); ++c) {
                if (sqlite3_column_int(rows.handle(), static_cast<int>(2 * cells.size() + c)) != 0) {
                    refuse_read_twice(table, cells[c].first, cells[c].second,
                                      rows.column_value(static_cast<int>(cells.size() + c)));
                }
            }
            break;
        }
        if (sqlite3_exec(side, ("DELETE FROM " + quote_identifier(table.name)).c_str(), nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            throw std::runtime_error("Failed to export_csv: " + engine_message(side));
        }
        // One rule at a time: drop its index, whatever it is named.
        Statement indexes(side, "SELECT name FROM sqlite_schema WHERE type = 'index'");
        std::vector<std::string> names;
        while (indexes.step()) {
            names.push_back(std::get<std::string>(indexes.column_value(0)));
        }
        indexes.reset();
        for (const std::string& name : names) {
            sqlite3_exec(side, ("DROP INDEX " + quote_identifier(name)).c_str(), nullptr, nullptr, nullptr);
        }
    }
}

// The export would overwrite the database it reads from; the file is compared by identity, so no
// other spelling or link reaches it either.
void refuse_database_file(const Database::Impl& impl, const std::string& path) {
    const char* database_file = sqlite3_db_filename(impl.db, "main");
    struct stat database {};
    struct stat target {};
    if (database_file != nullptr && *database_file != '\0' && ::stat(database_file, &database) == 0 &&
        ::stat(path.c_str(), &target) == 0 && database.st_dev == target.st_dev && database.st_ino == target.st_ino) {
        throw std::runtime_error("Cannot export_csv: the path names the open database file: " + path);
    }
}

}  // namespace

void Database::export_csv(const std::string& collection, const std::string& group, const std::string& path,
                          const CSVOptions& options) {
    Impl& impl = *impl_;
    const std::filesystem::path target(path);
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path());
    }
    require_collection(impl, collection, "export_csv");
    const Schema& schema = *impl.schema;
    const CsvTable table = find_csv_table(schema, collection, group, "export_csv");

    std::string from;
    std::string ordering = " ORDER BY T.rowid";
    ExportQuery query;
    if (!table.is_group) {
        query = scalar_query(*this, schema, collection);
        from = quote_identifier(collection) + " T" + query.joins;
    } else {
        query = group_query(*this, schema, collection, group, table, ordering);
        from = quote_identifier(table.name) + " G JOIN " + quote_identifier(collection) + " C ON C.id = G.id" +
               query.joins;
    }
    refuse_database_file(impl, path);
    if (table.is_group) {
        refuse_named_twice(impl.db, *schema.get_table(table.name), query);
        refuse_read_twice_by_rules(impl.db, *schema.get_table(table.name), query);
    }
    std::vector<ColumnRendering> renderings = column_renderings(query, options, table.name, collection);
    // The stored value of each reference follows the header's cells, for the read-back rule.
    std::vector<std::string> select = query.select;
    for (const auto& rendering : renderings) {
        if (rendering.reference != nullptr) {
            const StoredReference& reference = *rendering.reference;
            select.push_back(reference.stored);
            select.push_back(reference.label.empty() ? "0" : reference.label + " IS NOT NULL");
        }
    }
    write_csv_file(*this, collection, "SELECT " + join(select) + " FROM " + from + ordering, query.header,
                   renderings, options, path);
}

}  // namespace corvane
