// The tour of binary data files: metadata described in code, a file written record by record and
// read back, its records walked in file order, and both CSV conversions. README.md and
// docs/binary-files.md quote this file.
#include <corvane/binary_file.h>
#include <corvane/binary_metadata.h>
#include <corvane/csv_converter.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tour.h"

namespace {

void write_and_read() {
    corvane::BinaryMetadata metadata;
    metadata.add_time_dimension("month", 12, "monthly");
    metadata.add_dimension("scenario", 2);
    metadata.initial_datetime = corvane::DateTime{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
    metadata.labels = {"north", "south"};
    metadata.unit = "m3/s";
    metadata.version = "1";

    corvane::BinaryFile file = corvane::BinaryFile::open_file("inflows", 'w', metadata);  // inflows.cvn, .toml
    file.write({12.5, 7.0}, {{"month", 3}, {"scenario", 2}});
    file.close();
    corvane::BinaryFile reader = corvane::BinaryFile::open_file("inflows", 'r');
    std::vector<double> march = reader.read({{"month", 3}, {"scenario", 2}}, false);
    corvane::CSVConverter::bin_to_csv("inflows", true);  // inflows.csv, with a date column

    tour::expect(march == std::vector<double>{12.5, 7.0}, "March of scenario 2 read back");
    tour::expect(tour::same_lines(tour::file_text("inflows.toml"), R"toml(
dimension_sizes = [ 12, 2 ]
dimensions = [ 'month', 'scenario' ]
frequencies = [ 'monthly' ]
initial_datetime = '2024-01-01T00:00:00'
labels = [ 'north', 'south' ]
time_dimensions = [ 'month' ]
unit = 'm3/s'
version = '1'
)toml"), "the metadata file");
    tour::expect(std::isnan(reader.read({{"month", 1}, {"scenario", 1}}, true)[0]), "an unwritten record missing");
    tour::expect(tour::file_text("inflows.csv").rfind("date,scenario,north,south\n2024-01-01,1,null,null\n", 0) == 0,
                 "the CSV form with dates");
}

void walk_in_file_order() {
    // The metadata may as well come from the text of a side file.
    const corvane::BinaryMetadata metadata = corvane::BinaryMetadata::from_toml_content(R"toml(
        dimensions = ['month', 'day']
        dimension_sizes = [2, 31]
        time_dimensions = ['month', 'day']
        frequencies = ['monthly', 'daily']
        initial_datetime = '2024-01-30T00:00:00'
        labels = ['inflow']
        unit = 'm3/s'
        version = '1'
    )toml");

    corvane::BinaryFile file = corvane::BinaryFile::open_file("daily", 'w', metadata);
    const corvane::BinaryMetadata& stored = file.get_metadata();  // initial values derived: month 1, day 30
    corvane::DimensionValues coordinates;
    int64_t records = 0;
    for (auto record = corvane::first_dimensions(stored); !record.empty();
         record = corvane::next_dimensions(stored, record).value_or(std::vector<int64_t>{})) {
        for (size_t i = 0; i < record.size(); ++i) {
            coordinates[stored.dimensions[i].name] = record[i];
        }
        file.write({static_cast<double>(++records)}, coordinates);
    }
    file.close();
    // 2 days of January from the 30th, then the 29 days of February 2024: 31 records.

    tour::expect(records == 31, "31 records from 30 January to 29 February 2024");
    tour::expect(stored.dimensions[1].time_properties->initial_value == 30, "the day starting at 30");
}

void csv_round_trip() {
    const corvane::BinaryMetadata metadata = corvane::BinaryMetadata::from_toml_content(R"toml(
        dimensions = ['scenario', 'block']
        dimension_sizes = [2, 3]
        initial_datetime = '2024-01-01T00:00:00'
        labels = ['demand']
        unit = 'MW'
        version = '1'
    )toml");
    corvane::BinaryFile::open_file("demand", 'w', metadata).close();  // every value missing

    std::ofstream("demand.csv") << "scenario,block,demand\n1,1,10\n1,2,11\n1,3,12\n2,1,20\n2,2,21\n2,3,null\n";
    corvane::CSVConverter::csv_to_bin("demand");  // checks the whole file against demand.toml first
    corvane::BinaryFile demand = corvane::BinaryFile::open_file("demand", 'r');
    std::vector<double> peak = demand.read({{"scenario", 2}, {"block", 2}}, false);  // {21}

    tour::expect(peak == std::vector<double>{21.0}, "the value of scenario 2, block 2");
}

}  // namespace

int main(int argc, char** argv) {
    return tour::run(argc, argv, "binary_files", [] {
        write_and_read();
        walk_in_file_order();
        csv_round_trip();
    });
}
