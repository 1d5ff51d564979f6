// The tour of expressions: two binary data files combined lazily (a threshold per scenario broadcast
// over the months), a dimension folded away, labels folded, selected and renamed, and each result
// saved as a new file. README.md and docs/expressions.md quote this file.
#include <corvane/aggregation_operation.h>
#include <corvane/binary_file.h>
#include <corvane/binary_metadata.h>
#include <corvane/expression.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tour.h"

namespace {

// Monthly inflows of two rivers in two scenarios, and one threshold per scenario.
void write_inputs() {
    corvane::BinaryFile inflows = corvane::BinaryFile::open_file(
        "inflows", 'w', corvane::BinaryMetadata::from_toml_content(R"toml(
            dimensions = ['month', 'scenario']
            dimension_sizes = [12, 2]
            time_dimensions = ['month']
            frequencies = ['monthly']
            initial_datetime = '2024-01-01T00:00:00'
            labels = ['north', 'south']
            unit = 'm3/s'
            version = '1'
        )toml"));
    for (int64_t month = 1; month <= 12; ++month) {
        for (int64_t scenario = 1; scenario <= 2; ++scenario) {
            inflows.write({static_cast<double>(month), 10.0 * static_cast<double>(scenario)},
                          {{"month", month}, {"scenario", scenario}});
        }
    }
    inflows.close();

    corvane::BinaryFile thresholds = corvane::BinaryFile::open_file(
        "thresholds", 'w', corvane::BinaryMetadata::from_toml_content(R"toml(
            dimensions = ['scenario']
            dimension_sizes = [2]
            initial_datetime = '2024-01-01T00:00:00'
            labels = ['limit']
            unit = 'm3/s'
            version = '1'
        )toml"));
    thresholds.write({6.0}, {{"scenario", 1}});
    thresholds.write({15.0}, {{"scenario", 2}});
    thresholds.close();
}

void spill() {
    corvane::Expression inflow{corvane::BinaryFile("inflows")};
    corvane::Expression threshold{corvane::BinaryFile("thresholds")};  // one value per scenario
    corvane::Expression spill = corvane::ifelse(inflow > threshold, inflow - threshold, 0.0 * inflow);
    spill.aggregate("month", corvane::AggregationOperation::SUM).save("yearly_spill");

    // Scenario 1 (threshold 6): north spills 1 + 2 + ... + 6 from July on, south 4 a month.
    // Scenario 2 (threshold 15): north never spills, south 5 a month.
    corvane::BinaryFile result = corvane::BinaryFile::open_file("yearly_spill", 'r');
    tour::expect(result.read({{"scenario", 1}}, false) == std::vector<double>{21.0, 48.0}, "the spill of scenario 1");
    tour::expect(result.read({{"scenario", 2}}, false) == std::vector<double>{0.0, 60.0}, "the spill of scenario 2");
}

void labels() {
    corvane::Expression inflow{corvane::BinaryFile("inflows")};
    corvane::Expression total = inflow.aggregate_agents(corvane::AggregationOperation::SUM);  // label "sum"
    corvane::Expression south = inflow.select_agents({"south"}).rename_agents({{"south", "river"}});
    corvane::Expression share = inflow / inflow.aggregate("month", corvane::AggregationOperation::MAX);
    total.save("total");
    south.save("south");
    share.save("share");

    tour::expect(total.metadata().labels == std::vector<std::string>{"sum"}, "one label named sum");
    tour::expect(south.metadata().labels == std::vector<std::string>{"river"}, "south renamed river");
    corvane::BinaryFile shares = corvane::BinaryFile::open_file("share", 'r');
    tour::expect(shares.read({{"month", 6}, {"scenario", 1}}, false) == std::vector<double>{0.5, 1.0},
                 "June's share of the year's largest inflow");
}

}  // namespace

int main(int argc, char** argv) {
    return tour::run(argc, argv, "expressions", [] {
        write_inputs();
        spill();
        labels();
    });
}
