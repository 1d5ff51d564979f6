#ifndef CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_WRITE_H
#define CORVANE_SRC_TIMESERIES_CSV_CSV_IMPORT_WRITE_H

#include <string>
#include <vector>

#include "timeseries_csv/csv_import_state.h"

// The writes of import_csv, once the file has been read and checked.
namespace corvane {

// A file without data rows; no transaction.
void write_header_only(CsvImport& import);
// The writes of a file with data rows, inside the import's transaction.
void write_scalar_rows(CsvImport& import);
void write_group_rows(CsvImport& import);
// A group file's row (of the header's width) as the values written for it, by plan position, before
// any stored spelling is put back.
void read_group_row(const CsvImport& import, const std::vector<std::string>& row, std::vector<Value>& params);

}  // namespace corvane

#endif
