#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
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

using LabelGroups = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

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

// How each header column's cells are rendered.
struct ColumnRendering {
    const LabelGroups* labels = nullptr;
    bool reformat_timestamps = false;
};

std::vector<ColumnRendering> column_renderings(const ExportQuery& query, const CSVOptions& options) {
    std::vector<ColumnRendering> columns(query.header.size());
    for (size_t i = 0; i < query.header.size(); ++i) {
        const auto labels = options.enum_labels.find(query.header[i]);
        if (labels != options.enum_labels.end()) {
            columns[i].labels = &labels->second;
        }
        const auto type = query.types.find(query.header[i]);
        columns[i].reformat_timestamps = !options.date_time_format.empty() && type != query.types.end() &&
                                         type->second == DataType::DATE_TIME;
    }
    return columns;
}

const std::string* enum_label(int64_t value, const LabelGroups* labels) {
    if (labels != nullptr) {
        for (const auto& [group_key, group] : *labels) {
            for (const auto& [label, label_value] : group) {
                if (label_value == value) {
                    return &label;
                }
            }
        }
    }
    return nullptr;
}

void append_integer(std::string& out, int64_t value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, written.ptr);
}

// The text of a result cell of storage class `type` as the file holds it, before quoting; text
// made here is kept in `scratch`. NULL is empty text. (Every call into the engine takes the
// connection's lock, so the caller's look at the type is reused.)
std::string_view cell_text(const Statement& statement, int column, int type, const ColumnRendering& rendering,
                           const CSVOptions& options, std::string& scratch) {
    sqlite3_stmt* handle = statement.handle();
    switch (type) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER: {
            const int64_t value = sqlite3_column_int64(handle, column);
            if (const std::string* label = enum_label(value, rendering.labels)) {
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
                if (auto formatted = format_timestamp(std::string(text, size), options.date_time_format)) {
                    scratch = std::move(*formatted);
                    return scratch;
                }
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
                                             const std::vector<ColumnRendering>& renderings,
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

// Streams the rows of `statement` into the file: a "sep=," line, the header, one line per row.
void write_csv_file(Statement& statement, const std::vector<std::string>& header,
                    const std::vector<ColumnRendering>& columns, const CSVOptions& options,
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
                    if (const std::string* label = enum_label(value, columns[i].labels)) {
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
    const std::vector<ColumnRendering> renderings = column_renderings(query, options);
    refuse_stored_references_read_as_labels(impl.db, query, from, renderings, options, table.name);
    Statement statement(impl.db, "SELECT " + join(query.select) + " FROM " + from + ordering);
    write_csv_file(statement, query.header, renderings, options, path);
}

}  // namespace corvane
