#include "timeseries_csv/csv_import_state.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

#include "database/database_impl.h"
#include "database/statement.h"
#include "timeseries_csv/csv_cells.h"

namespace corvane {

namespace {

[[noreturn]] void refuse(const std::string& reason) {
    throw std::runtime_error("Cannot import_csv: " + reason);
}

const LabelEntry* refusing_twins(const LabelEntry* found, std::string_view label, const std::string& table) {
    if (found != nullptr && !found->twins.empty()) {
        refuse("label '" + std::string(label) + "' matches more than one element of collection '" + table +
               "' once surrounding blanks are ignored");
    }
    return found;
}

}  // namespace

const LabelEntry* find_label(const LabelMap& labels, std::string_view label, const std::string& table) {
    return refusing_twins(labels.find(label), label, table);
}

const LabelEntry* find_label(const LabelMap& labels, std::string_view label, const std::string& table, size_t& next) {
    return refusing_twins(labels.find(label, next), label, table);
}

void LabelMap::add(std::string_view stored, Value value, bool cut) {
    const std::string_view trimmed = trim_cell(stored);
    untrimmed_ = untrimmed_ || cut || trimmed.size() != stored.size();
    entries_.push_back(LabelEntry{std::string(trimmed), std::move(value), {}, false});
}

void LabelMap::finish() {
    if (untrimmed_) {
        build_index();
    }
}

void LabelMap::build_index() const {
    indexed_ = true;
    index_.reserve(entries_.size());
    // Labels are UNIQUE as stored, so entries can share a key only when blanks were trimmed.
    auto& entries = entries_;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto [found, added] = index_.try_emplace(entries[i].label, i);
        if (!added) {
            entries[found->second].twins.push_back(entries[i].value);
            entries[i].folded = true;
        }
    }
}

const LabelEntry* LabelMap::find(std::string_view label, size_t& next) const {
    // The entry after the last one found, that one again (group files repeat a label), or the
    // first (the next pass over the file has begun).
    for (const size_t guess : {next, next == 0 ? 0 : next - 1, size_t{0}}) {
        if (guess < entries_.size() && entries_[guess].label == label && !entries_[guess].folded) {
            next = guess + 1;
            return &entries_[guess];
        }
    }
    if (!indexed_) {
        build_index();
    }
    const auto found = index_.find(label);
    if (found == index_.end()) {
        return nullptr;
    }
    next = found->second + 1;
    return &entries_[found->second];
}

LabelMap trimmed_label_map(Database& database, const std::string& table, const std::string& column) {
    const std::string from = " FROM " + quote_identifier(table) + " WHERE label IS NOT NULL";
    LabelMap map;
    map.reserve(static_cast<size_t>(database.query_integer("SELECT count(*)" + from).value_or(0)));
    Statement rows(database.impl().db, "SELECT label, " + quote_identifier(column) + from + " ORDER BY rowid");
    const StatementReset reset_on_exit(rows);
    while (rows.step()) {
        // A label stored as a number or a blob is no text a file could give.
        if (sqlite3_column_type(rows.handle(), 0) != SQLITE_TEXT) {
            continue;
        }
        Value value = rows.column_value(1);
        if (std::holds_alternative<std::nullptr_t>(value)) {
            continue;
        }
        // Up to a first zero byte, as every text the library reads; a label cut there may equal
        // another, so the twins are looked for at once, whatever order the labels are asked in.
        const auto* label = reinterpret_cast<const char*>(sqlite3_column_text(rows.handle(), 0));
        const std::string_view cut(label);
        map.add(cut, std::move(value), cut.size() != static_cast<size_t>(sqlite3_column_bytes(rows.handle(), 0)));
    }
    map.finish();
    return map;
}

std::string_view CsvImport::trim_view(const std::string& text) {
    return trim_cell(text);
}

void CsvImport::refuse_changed() const {
    refuse("the file changed while it was being read: " + path);
}

CsvPass::CsvPass(const CsvImport& import) : import_(import), reader_(import.file, import.read_options) {
    std::vector<std::string> header;
    if (!import.file.unchanged() || !reader_.next_row(header) || header != import.header) {
        import.refuse_changed();
    }
}

bool CsvPass::next_row(std::vector<std::string>& row) {
    if (reader_.next_row(row)) {
        if (++rows_ > import_.row_count || row.size() != import_.header.size()) {
            import_.refuse_changed();
        }
        return true;
    }
    if (rows_ != import_.row_count || reader_.digest() != import_.digest || !import_.file.unchanged()) {
        import_.refuse_changed();
    }
    return false;
}

}  // namespace corvane
