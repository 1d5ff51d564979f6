#ifndef CORVANE_CSV_OPTIONS_H
#define CORVANE_CSV_OPTIONS_H

#include "corvane/export.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace corvane {

// How export_csv and import_csv translate cells. A plain value; nothing is checked.
struct CORVANE_EXPORT CSVOptions {
    // Per column, label tables under free-form keys (the key only gathers labels), each mapping a
    // label to the integer stored in the database. Import reads a non-numeric integer cell as the
    // labels spelled so, else those equal but for letter case (refusing labels of two values);
    // export writes the bytewise first label that reads back, and refuses a value none does.
    std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>>
        enum_labels;
    // A strftime/get_time format for date-time cells; empty means the fixed forms
    // "%Y-%m-%dT%H:%M:%S" (always stored) and "%Y-%m-%d %H:%M:%S". Export refuses a timestamp the
    // format would not give back.
    std::string date_time_format;
};

}  // namespace corvane

#endif
