#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/database.h"
#include "corvane/schema.h"
#include "database/database_impl.h"
#include "database/guards.h"
#include "database/identifier.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_document.h"
#include "timeseries_csv/csv_tables.h"

namespace corvane {

namespace {

using LabelGroups = EnumLabelGroups;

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

// The query of an export: the header, the select list and the type of every header column.
struct ExportQuery {
    std::vector<std::string> header;
    std::vector<std::string> select;
    std::map<std::string, DataType> types;
    std::string joins;
    std::vector<StoredReference> references;
    // Every header column a foreign key holds: the import reads its cells as labels of elements,
    // never as enum labels or timestamps.
    std::set<std::string> reference_columns;
    // A vector's vector_index, which the import reads as a number only.
    bool numbers_only_index = false;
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
// back; a value no element holds is written as stored, which import refuses rather than dropping
// (unless it reads as a label: see refuse_stored_references_read_as_labels).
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
    for (const auto& column : database.list_scalar_attributes(collection)) {
        query.types[column.name] = column.data_type;
    }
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
    for (const auto& column : metadata.value_columns) {
        query.types[column.name] = column.data_type;
    }
    query.types["id"] = DataType::TEXT;
    if (!metadata.dimension_column.empty()) {
        // Only a dimension column named "date_..." is re-formatted.
        query.types[metadata.dimension_column] =
            is_date_column(metadata.dimension_column) ? DataType::DATE_TIME : DataType::TEXT;
    }
    query.header.push_back("id");
    query.select.push_back("C.label");
    for (const auto& column : table_column_names(database, target.name)) {
        if (column != "id") {
            query.header.push_back(column);
            query.select.push_back(referenced_label(database.impl().db, schema, table, "G", column, query));
        }
    }
    query.numbers_only_index = target.kind == GroupTableType::VECTOR;
    switch (target.kind) {
        case GroupTableType::VECTOR:
            ordering = " ORDER BY G.id, G.vector_index";
            break;
        case GroupTableType::SET:
            ordering = " ORDER BY G.id";
            break;
        default:
            ordering = " ORDER BY G.id, G." + quote_identifier(metadata.dimension_column);
            break;
    }
    return query;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        joined += (i == 0 ? "" : ", ") + parts[i];
    }
    return joined;
}

// Whether import_csv, with the same labels, reads `label` back as `value`: its trimmed text must
// not read as another number, nor as a label of another value or of several.
bool label_reads_back(const std::string& label, int64_t value, const LabelGroups& labels) {
    const std::string_view cell = trim_cell(label);
    if (cell.empty()) {
        return false;
    }
    if (const auto number = read_integer(cell)) {
        return *number == value;
    }
    const LabelReading reading = read_enum_label(cell, labels);
    return reading.kind == LabelReading::Kind::VALUE && reading.value == value;
}

// Per value that has labels, the label written for it: the bytewise first of its labels that
// reads back, so that neither map order nor the host decides; nullptr where none does.
std::unordered_map<int64_t, const std::string*> written_labels(const LabelGroups& labels, bool reads_labels) {
    std::unordered_map<int64_t, std::vector<const std::string*>> by_value;
    for (const auto& [group_key, group] : labels) {
        for (const auto& [label, value] : group) {
            by_value[value].push_back(&label);
        }
    }
    std::unordered_map<int64_t, const std::string*> written;
    for (auto& [value, candidates] : by_value) {
        std::sort(candidates.begin(), candidates.end(),
                  [](const std::string* a, const std::string* b) { return *a < *b; });
        const std::string* chosen = nullptr;
        for (const std::string* label : candidates) {
            if (reads_labels && label_reads_back(*label, value, labels)) {
                chosen = label;
                break;
            }
        }
        written.emplace(value, chosen);
    }
    return written;
}

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Checked timestamps kept per column; past this many, each further one is checked where it stands.
constexpr size_t kept_timestamps = size_t{1} << 16;

// How each header column's cells are rendered.
struct ColumnRendering {
    const std::string* column = nullptr;
    const std::string* table = nullptr;
    // Per value that has labels, the label written (nullptr: none reads back, the value is refused).
    std::unordered_map<int64_t, const std::string*> labels;
    bool unreadable_labels = false;
    bool reformat_timestamps = false;
    // Stored timestamps with the cells written for them, each seen to read back.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> timestamps;

    // Cells that must be seen to read back before the file is opened.
    bool checked() const { return unreadable_labels || reformat_timestamps; }
};

std::vector<ColumnRendering> column_renderings(const ExportQuery& query, const CSVOptions& options,
                                               const std::string& table) {
    std::vector<ColumnRendering> columns(query.header.size());
    for (size_t i = 0; i < query.header.size(); ++i) {
        const std::string& name = query.header[i];
        columns[i].column = &name;
        columns[i].table = &table;
        if (query.reference_columns.count(name) != 0) {
            continue;
        }
        const auto labels = options.enum_labels.find(name);
        if (labels != options.enum_labels.end()) {
            const bool reads_labels = !(query.numbers_only_index && name == "vector_index");
            columns[i].labels = written_labels(labels->second, reads_labels);
            columns[i].unreadable_labels =
                std::any_of(columns[i].labels.begin(), columns[i].labels.end(),
                            [](const auto& entry) { return entry.second == nullptr; });
        }
        const auto type = query.types.find(name);
        columns[i].reformat_timestamps = !options.date_time_format.empty() && type != query.types.end() &&
                                         type->second == DataType::DATE_TIME;
    }
    return columns;
}

// The label written for an integer, nullptr for none; refuses a value whose labels none reads back.
const std::string* enum_label(int64_t value, const ColumnRendering& rendering) {
    if (rendering.labels.empty()) {
        return nullptr;
    }
    const auto found = rendering.labels.find(value);
    if (found == rendering.labels.end()) {
        return nullptr;
    }
    if (found->second == nullptr) {
        throw std::runtime_error("Cannot export_csv: value " + std::to_string(value) + " in column " +
                                 *rendering.column + " of table " + *rendering.table +
                                 " has no label in enum_labels that reads back as it");
    }
    return found->second;
}

// The cell written for a stored timestamp; refuses one that would not read back under the format.
std::string_view timestamp_cell(std::string_view stored, ColumnRendering& rendering, const CSVOptions& options) {
    if (const auto kept = rendering.timestamps.find(stored); kept != rendering.timestamps.end()) {
        return kept->second;
    }
    std::string text(stored);
    ExportedTimestamp exported = export_timestamp(text, options.date_time_format);
    if (!exported.reads_back) {
        throw std::runtime_error("Cannot export_csv: timestamp '" + text + "' in column " + *rendering.column +
                                 " of table " + *rendering.table + " does not read back under date_time_format '" +
                                 options.date_time_format + "'");
    }
    if (rendering.timestamps.size() >= kept_timestamps) {
        rendering.timestamps.clear();
    }
    return rendering.timestamps.emplace(std::move(text), std::move(exported.text)).first->second;
}

void append_integer(std::string& out, int64_t value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, written.ptr);
}

// The text of a result cell of storage class `type` as the file holds it, before quoting; text
// made here is kept in `scratch`. NULL is empty text. (Every call into the engine takes the
// connection's lock, so the caller's look at the type is reused.)
std::string_view cell_text(const Statement& statement, int column, int type, ColumnRendering& rendering,
                           const CSVOptions& options, std::string& scratch) {
    sqlite3_stmt* handle = statement.handle();
    switch (type) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER: {
            const int64_t value = sqlite3_column_int64(handle, column);
            if (const std::string* label = enum_label(value, rendering)) {
                return *label;
            }
            scratch.clear();
            append_integer(scratch, value);
            return scratch;
        }
        case SQLITE_FLOAT:
            scratch.clear();
            append_double(scratch, sqlite3_column_double(handle, column));
            return scratch;
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
            const auto size = static_cast<size_t>(sqlite3_column_bytes(handle, column));
            if (rendering.reformat_timestamps) {
                return timestamp_cell({text, size}, rendering, options);
            }
            return {text, size};
        }
        default:
            statement.column_value(column);  // refuses the BLOB with the library's message
            return {};
    }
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

// The import reads every reference cell as a label, so a stored value written as it is would come
// back as a reference to the element labelled with its text. That is refused, before the file is
// opened, unless the element holds that very value; a value no label matches is written as stored
// and refused by the import instead.
void refuse_stored_references_read_as_labels(sqlite3* db, const ExportQuery& query, const std::string& from,
                                             std::vector<ColumnRendering>& renderings,
                                             const CSVOptions& options, const std::string& table) {
    if (query.references.empty()) {
        return;
    }
    std::string select;
    std::string written_as_stored;
    for (const auto& reference : query.references) {
        const std::string stored_written =
            reference.label.empty() ? reference.stored + " IS NOT NULL"
                                    : "(" + reference.label + " IS NULL AND " + reference.stored + " IS NOT NULL)";
        select += (select.empty() ? "" : ", ") + reference.stored + ", " + stored_written;
        written_as_stored += (written_as_stored.empty() ? "" : " OR ") + stored_written;
    }
    Statement rows(db, "SELECT " + select + " FROM " + from + " WHERE " + written_as_stored);
    std::map<std::pair<std::string, std::string>, HeldValues> labels;
    std::string scratch;
    while (rows.step()) {
        for (size_t i = 0; i < query.references.size(); ++i) {
            const StoredReference& reference = query.references[i];
            const int column = static_cast<int>(2 * i);
            if (sqlite3_column_int(rows.handle(), column + 1) == 0) {
                continue;
            }
            const std::string_view text = cell_text(rows, column, sqlite3_column_type(rows.handle(), column),
                                                    renderings[reference.position], options, scratch);
            const std::string_view label = trim_cell(text);
            if (label.empty()) {
                continue;
            }
            const std::pair<std::string, std::string>& target = reference.target;
            auto found = labels.find(target);
            if (found == labels.end()) {
                found = labels.emplace(target, held_values(db, target.first, target.second)).first;
            }
            const Value stored = rows.column_value(column);
            const auto [first, last] = found->second.equal_range(std::string(label));
            for (auto held = first; held != last; ++held) {
                if (held->second != stored) {
                    throw std::runtime_error("Cannot export_csv: reference '" + std::string(text) + "' in column " +
                                             query.header[reference.position] + " of table " + table +
                                             " would be read back as the label of an element of " + target.first +
                                             " that does not hold it");
                }
            }
        }
    }
}

// A label or a formatted timestamp is written only where the import, with the same options, reads
// it back as the stored value. Every cell that could fail is seen before the file is opened, each
// distinct timestamp formatted and read once (the write below finds it kept).
void refuse_cells_that_do_not_read_back(sqlite3* db, const ExportQuery& query, const std::string& from,
                                        const std::string& ordering, std::vector<ColumnRendering>& renderings,
                                        const CSVOptions& options) {
    std::vector<size_t> checked;
    std::string select;
    for (size_t i = 0; i < renderings.size(); ++i) {
        if (renderings[i].checked()) {
            select += (checked.empty() ? "" : ", ") + query.select[i];
            checked.push_back(i);
        }
    }
    if (checked.empty()) {
        return;
    }
    Statement rows(db, "SELECT " + select + " FROM " + from + ordering);
    std::string scratch;
    while (rows.step()) {
        for (size_t i = 0; i < checked.size(); ++i) {
            const int column = static_cast<int>(i);
            cell_text(rows, column, sqlite3_column_type(rows.handle(), column), renderings[checked[i]], options,
                      scratch);
        }
    }
}

// Streams the rows of `statement` into the file: a "sep=," line, the header, one line per row.
void write_csv_file(Statement& statement, const std::vector<std::string>& header,
                    std::vector<ColumnRendering>& columns, const CSVOptions& options,
                    const std::string& path) {
    CsvFileWriter file(path, "export_csv");
    std::string& out = file.buffer();
    out += "sep=,\n";
    for (size_t i = 0; i < header.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        append_csv_cell(out, header[i]);
    }
    out.push_back('\n');

    sqlite3_stmt* handle = statement.handle();
    std::string scratch;
    while (statement.step()) {
        for (size_t i = 0; i < header.size(); ++i) {
            if (i > 0) {
                out.push_back(',');
            }
            // Numbers need no quotes: they go straight into the line, as cell_text spells them.
            const int column = static_cast<int>(i);
            const int type = sqlite3_column_type(handle, column);
            switch (type) {
                case SQLITE_NULL:
                    break;
                case SQLITE_INTEGER: {
                    const int64_t value = sqlite3_column_int64(handle, column);
                    if (const std::string* label = enum_label(value, columns[i])) {
                        append_csv_cell(out, *label);
                    } else {
                        append_integer(out, value);
                    }
                    break;
                }
                case SQLITE_FLOAT:
                    append_double(out, sqlite3_column_double(handle, column));
                    break;
                default:
                    append_csv_cell(out, cell_text(statement, column, type, columns[i], options, scratch));
                    break;
            }
        }
        out.push_back('\n');
        file.flush_if_full();
    }
    file.commit();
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
    std::vector<ColumnRendering> renderings = column_renderings(query, options, table.name);
    refuse_stored_references_read_as_labels(impl.db, query, from, renderings, options, table.name);
    refuse_cells_that_do_not_read_back(impl.db, query, from, ordering, renderings, options);
    Statement statement(impl.db, "SELECT " + join(query.select) + " FROM " + from + ordering);
    write_csv_file(statement, query.header, renderings, options, path);
}

}  // namespace corvane
