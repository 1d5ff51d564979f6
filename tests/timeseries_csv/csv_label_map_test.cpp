#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "timeseries_csv/csv_import_state.h"

namespace corvane::test {
namespace {

struct StoredLabel {
    std::string text;
    bool cut = false;
};

std::string without_blanks(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) {
        ++first;
    }
    while (last > first && blank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// Labels of a table in rowid order, distinct as stored; with `untrimmed`, some with blanks around
// them or cut, which may equal another once trimmed.
std::vector<StoredLabel> draw_labels(std::mt19937_64& random, bool untrimmed) {
    std::vector<StoredLabel> labels;
    const size_t count = 20 + random() % 200;
    for (size_t i = 0; i < count; ++i) {
        StoredLabel label{"zone " + std::to_string(random() % (count * 2)), false};
        if (untrimmed && random() % 5 == 0) {
            label.text = std::string(random() % 2 == 0 ? " " : "\t") + label.text + (random() % 2 == 0 ? "\r\n" : "");
        }
        if (untrimmed && random() % 15 == 0) {
            label.cut = true;
        }
        bool stored_twice = false;
        for (const StoredLabel& earlier : labels) {
            stored_twice = stored_twice || earlier.text == label.text;
        }
        if (!stored_twice) {
            labels.push_back(label);
        }
    }
    return labels;
}

// Each look-up, from any place, in any order of places and labels, finds the first stored label
// that is the same once trimmed, with the values of the others as its twins; as a walk through
// every label in turn against a table of the labels.
TEST(CsvLabelMapTest, EveryPlaceFindsWhatAWalkThroughTheLabelsFinds) {
    std::mt19937_64 random(4417);
    for (int round = 0; round < 200; ++round) {
        const bool untrimmed = round % 2 == 1;
        const std::vector<StoredLabel> stored = draw_labels(random, untrimmed);
        LabelMap map;
        for (size_t i = 0; i < stored.size(); ++i) {
            map.add(stored[i].text, Value{static_cast<int64_t>(i)}, stored[i].cut);
        }
        map.finish();
        const auto expect = [&](const std::string& label, const LabelEntry* found) {
            std::vector<int64_t> same;
            for (size_t i = 0; i < stored.size(); ++i) {
                if (without_blanks(stored[i].text) == label) {
                    same.push_back(static_cast<int64_t>(i));
                }
            }
            if (same.empty()) {
                ASSERT_EQ(found, nullptr) << label;
                return;
            }
            ASSERT_NE(found, nullptr) << label;
            EXPECT_EQ(found->label, label);
            EXPECT_EQ(std::get<int64_t>(found->value), same.front()) << label;
            ASSERT_EQ(found->twins.size(), same.size() - 1) << label;
            for (size_t t = 0; t + 1 < same.size(); ++t) {
                EXPECT_EQ(std::get<int64_t>(found->twins[t]), same[t + 1]) << label;
            }
        };
        // Places of three columns and the map's own; each walks the labels in turn, with repeats,
        // a new pass from the first, a jump and a label no element has.
        std::vector<size_t> places(3, 0);
        std::vector<size_t> walks(4, 0);
        for (int step = 0; step < 600; ++step) {
            const size_t who = random() % walks.size();
            size_t& walk = walks[who];
            switch (random() % 10) {
                case 0:
                    walk = 0;
                    break;
                case 1:
                    walk = random() % stored.size();
                    break;
                case 2:
                case 3:
                    break;
                default:
                    walk = (walk + 1) % stored.size();
                    break;
            }
            const std::string label =
                random() % 25 == 0 ? "zone " + std::to_string(stored.size() * 3) : without_blanks(stored[walk].text);
            const LabelEntry* found = who < places.size() ? map.find(label, places[who]) : map.find(label);
            expect(label, found);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace corvane::test
