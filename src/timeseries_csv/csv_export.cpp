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
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"
#include "timeseries_csv/csv_document.h"
#include "timeseries_csv/csv_tables.h"

namespace corvane {

namespace {

using LabelGroups = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

// The query of an export: the header, the select list and the type of every header column.
struct ExportQuery {
    std::vector<std::string> header;
    std::vector<std::string> select;
    std::map<std::string, DataType> types;
    std::string joins;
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
// back; a value no element holds is written as stored, which import refuses rather than dropping.
std::string referenced_label(sqlite3* db, const Schema& schema, const TableDefinition& table,
                             const std::string& alias, const std::string& column, ExportQuery& query) {
    const std::string cell = alias + "." + quote_identifier(column);
    for (const auto& key : table.foreign_keys) {
        if (key.from_column != column) {
            continue;
        }
        const TableDefinition* target = schema.get_table(key.to_table);
        const std::string referenced = referenced_column(key);
        if (target == nullptr || !target->has_column("label") || !distinct_in_column(db, *target, referenced)) {
            return cell;
        }
        std::string joined = "R";
        joined += std::to_string(query.select.size());
        query.joins.append(" LEFT JOIN ").append(quote_identifier(key.to_table)).append(" ").append(joined);
        // The stored value is matched as the engine's own key check matches it: the unary plus
        // leaves the referenced column's affinity and collation to decide.
        query.joins.append(" ON ").append(joined).append(".").append(quote_identifier(referenced));
        query.joins.append(" = +").append(cell);
        return "COALESCE(" + joined + ".label, " + cell + ")";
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

void append_integer_cell(std::string& out, int64_t value, const LabelGroups* labels) {
    if (labels != nullptr) {
        for (const auto& [group_key, group] : *labels) {
            for (const auto& [label, label_value] : group) {
                if (label_value == value) {
                    append_csv_cell(out, label);
                    return;
                }
            }
        }
    }
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, written.ptr);
}

void append_text_cell(std::string& out, std::string_view text, const ColumnRendering& rendering,
                      const CSVOptions& options) {
    if (rendering.reformat_timestamps) {
        if (auto formatted = format_timestamp(std::string(text), options.date_time_format)) {
            append_csv_cell(out, *formatted);
            return;
        }
    }
    append_csv_cell(out, text);
}

// Streams the rows of `statement` into the file: a "sep=," line, the header, one line per row.
void write_csv_file(Statement& statement, const std::vector<std::string>& header,
                    const std::map<std::string, DataType>& types, const CSVOptions& options,
                    const std::string& path) {
    std::vector<ColumnRendering> columns(header.size());
    for (size_t i = 0; i < header.size(); ++i) {
        const auto labels = options.enum_labels.find(header[i]);
        if (labels != options.enum_labels.end()) {
            columns[i].labels = &labels->second;
        }
        const auto type = types.find(header[i]);
        columns[i].reformat_timestamps = !options.date_time_format.empty() && type != types.end() &&
                                         type->second == DataType::DATE_TIME;
    }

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
    while (statement.step()) {
        for (size_t i = 0; i < header.size(); ++i) {
            if (i > 0) {
                out.push_back(',');
            }
            const int column = static_cast<int>(i);
            switch (sqlite3_column_type(handle, column)) {
                case SQLITE_NULL:
                    break;
                case SQLITE_INTEGER:
                    append_integer_cell(out, sqlite3_column_int64(handle, column), columns[i].labels);
                    break;
                case SQLITE_FLOAT:
                    append_double(out, sqlite3_column_double(handle, column));
                    break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
                    const auto size = static_cast<size_t>(sqlite3_column_bytes(handle, column));
                    append_text_cell(out, std::string_view(text, size), columns[i], options);
                    break;
                }
                default:
                    statement.column_value(column);  // refuses the BLOB with the library's message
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

    std::string sql;
    ExportQuery query;
    if (!table.is_group) {
        query = scalar_query(*this, schema, collection);
        sql = "SELECT " + join(query.select) + " FROM " + quote_identifier(collection) + " T" + query.joins +
              " ORDER BY T.rowid";
    } else {
        std::string ordering;
        query = group_query(*this, schema, collection, group, table, ordering);
        sql = "SELECT " + join(query.select) + " FROM " + quote_identifier(table.name) + " G JOIN " +
              quote_identifier(collection) + " C ON C.id = G.id" + query.joins + ordering;
    }
    refuse_database_file(impl, path);
    Statement statement(impl.db, sql);
    write_csv_file(statement, query.header, query.types, options, path);
}

}  // namespace corvane
